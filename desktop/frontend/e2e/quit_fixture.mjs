// What the end-to-end tests of quitting and of rescuing a recording share: the real kivo-desktop
// started as the leader of a process group of its own (as in a terminal) through a wrapper that
// keeps its exit code, signed in against the stand-ins, a recording with played speech and a typed
// note, the processes a case ends, and the uploads the stand-in saw.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { writeXCookie } from '../../../tools/e2e/x_cookie.mjs';
import { openProgram, pause, programPids, signInThroughBrowser, speak, stopIfGivenUp, until } from './program_env.mjs';

export const program = process.env.KIVO_DESKTOP;
export const QUIT_LINES = {
  SIGTERM: '[quit] asked to end (SIGTERM) — quitting',
  SIGINT: '[quit] interrupted (SIGINT) — quitting',
};
export const KEPT_LINE = '[capture] kept the recording the page could not save';

const stateFolder = () => path.join(process.env.HOME, '.local', 'state', 'team.kivo.desktop');
export const dataFolder = () => path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop');
const cacheFolder = () => path.join(process.env.XDG_CACHE_HOME, 'team.kivo.desktop');
export const folders = () => [dataFolder(), stateFolder(), cacheFolder()];
// The capture log; on a small disk of its own (smallHomeDisk), as the program inside sees it.
export const captureLog = (disk = null) => {
  try {
    return readFileSync(`${disk ? `/proc/${disk.pid}/root` : ''}${path.join(stateFolder(), 'capture.log')}`, 'utf8');
  } catch {
    return '';
  }
};
export const count = (text, part) => text.split(part).length - 1;

// Every folder and file under `folder` that is open to anyone but the member: [path, mode] pairs.
export function openToOthers(folder) {
  const found = [];
  const stat = lstatSync(folder);
  if (stat.isSymbolicLink()) return found;
  const wanted = stat.isDirectory() ? 0o700 : 0o600;
  if ((stat.mode & 0o777) !== wanted) found.push([folder, (stat.mode & 0o777).toString(8)]);
  if (stat.isDirectory()) for (const name of readdirSync(folder)) found.push(...openToOthers(path.join(folder, name)));
  return found;
}

function processStat(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return {
    name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
    ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]),
  };
}

// The web engine's processes the program started (their names are cut to 15 characters).
export function webEnginePids(parent) {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        const { name, ppid } = processStat(pid);
        return ppid === parent && name.startsWith('WebKit');
      } catch {
        return false;
      }
    })
    .map(Number);
}

// The page's own process (the web process, not the network one).
export const pageProcessPids = (parent) =>
  webEnginePids(parent).filter((each) => readFileSync(`/proc/${each}/comm`, 'utf8').startsWith('WebKitWebProces'));

export function kill(pid, signal) {
  stopIfGivenUp();
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

// The program as the driver starts it, through a wrapper that keeps its exit code in `statusFile`
// and what it wrote to standard error beside it (programStderr); `x` ({display, xauthority}) puts
// it on another X display than the session's, `enter` (a process id) into that process's mount
// namespace, `vars` ({NAME: value}) into its environment.
function wrapper(env, statusFile, x, enter, vars) {
  const file = path.join(env.dir, `kivo-desktop-${path.basename(statusFile)}`);
  const screen = x ? `DISPLAY='${x.display}' XAUTHORITY='${x.xauthority}' ` : '';
  const set = Object.entries(vars).map(([name, value]) => `${name}='${value}' `).join('');
  const into = enter ? `nsenter -t ${enter} -m -- ` : '';
  writeFileSync(file, `#!/bin/sh\n${screen}${set}setsid --wait ${into}'${program}' "$@" 2>>'${statusFile}.stderr'\nstatus=$?\ndate +%s%3N > '${statusFile}.ended'\necho $status > '${statusFile}'\n`, { mode: 0o755 });
  return file;
}

// When the program the wrapper ran ended, Unix milliseconds; null while it runs.
export const endedAt = (statusFile) => {
  try {
    return Number(readFileSync(`${statusFile}.ended`, 'utf8').trim()) || null;
  } catch {
    return null;
  }
};

// Starts the program with `args` on its command line, waits for its tray icon on `panel`, and signs
// in (or waits for the sign-in kept in the keyring, or given by a link in `args`, to come back).
export async function start(env, panel, statusFile, { x, enter, vars = {}, args = [] } = {}) {
  stopIfGivenUp();
  const registered = panel.lines.length;
  env.driver = await startDriver();
  env.session = await openProgram(env.driver, wrapper(env, statusFile, x, enter, vars), env.service.origin, args);
  await panel.line((l) => l.event === 'registered', { from: registered, timeoutMs: 30000 });
  const session = env.session;
  await until('the sign-in or its gate', () => session.execute("return (typeof getToken === 'function' && !!getToken()) || document.querySelector('#signin-gate')?.hidden === false;"), 60000);
  // The gate may show for a moment before the sign-in comes back from the keyring.
  const restored = () => session.execute("return typeof getToken === 'function' && !!getToken();");
  // A sign-in link on the command line signs in by itself, in the time the exchange takes: a sign-in
  // begun in the browser meanwhile would replace the one the link answers.
  if (args.some((arg) => String(arg).startsWith('kivo-desktop://'))) {
    await until('the link to sign in', restored, 60000);
    return;
  }
  if (!(await until('the sign-in to come back', restored, 5000).catch(() => false))) await signInThroughBrowser(session);
}

export async function stopDriver(env) {
  await env.driver?.stop();
  env.driver = null;
  env.session = null;
}

// Ends what a case left running, so that a case that failed half-way leaves the next a clean start.
export async function endCase(env) {
  await env.session?.close().catch(() => {});
  await stopDriver(env).catch(() => {});
  for (const pid of programPids(program)) kill(pid, 'SIGTERM');
  await until('the program to end', () => programPids(program).length === 0, 30000).catch(() => {
    for (const pid of programPids(program)) kill(pid, 'SIGKILL');
  });
}

export const programStderr = (statusFile) => {
  try {
    return readFileSync(`${statusFile}.stderr`, 'utf8');
  } catch {
    return '';
  }
};

export const exitCode = (statusFile) => {
  try {
    // The wrapper's shell creates the file before it writes the code: empty is not written yet.
    return readFileSync(statusFile, 'utf8').trim() || null;
  } catch {
    return null;
  }
};

// Clicks the tray's Quit. With nothing left to save the program may end before it answers the
// panel's click, which the panel reports as a click without a reply.
export async function quitFromTray(panel) {
  stopIfGivenUp();
  try {
    await panel.click('Quit Kivo');
  } catch (error) {
    if (!/NoReply|disconnected/.test(error.message)) throw error;
  }
}

// New note, a typed note, and `speech` played into the microphone until its line is final.
// Answers the capture's id and the note.
export async function recordWithNotes(env, notes, speech = 'Good morning everyone, we ship the launch on Friday.') {
  const session = env.session;
  await session.click(await session.find('#new-note'));
  await until('the recording to start', async () => {
    if (await session.execute("return !document.querySelector('#permission-gate').hidden;"))
      await session.click(await session.find('#permission-continue'));
    return session.execute('return editorRecording === true;');
  }, 30000);
  const uuid = await session.execute('return editorCaptureUuid;');
  await session.execute("setComposerText(null, arguments[0]); document.querySelector('#capture-notes').dispatchEvent(new Event('input', { bubbles: true })); return true;", [notes]);
  await speak(env.dir, speech, 'mic');
  await until('a final line', () => session.execute("return document.querySelectorAll('#live-transcript .lt-block.lt-final').length > 0;"), 30000);
  return uuid;
}

// The uploads of capture `uuid` the stand-in saw (every service the case ran, when it restarted one).
export const capturePosts = (env, uuid) =>
  [...(env.pastServices ?? []), env.service]
    .flatMap((service) => service.requests('captures', 'POST'))
    .filter((entry) => entry.body?.client_capture_uuid === uuid);

// After a restart: the capture reaches the service `expected` times (0 or 1) with its words and
// note, and no second upload comes within 10 s of the first (or of the restart, for none).
// `interruptedAt`: the moment the page's process was killed, or Kivo ended. An upload already
// under way then may go again, the same, from the next page's queue: nothing can tell the queue
// whether a request cut off with its page landed, and the service keeps one capture per client id.
// Only that one resend passes.
export async function expectUploads(env, uuid, notes, expected, { interruptedAt } = {}) {
  if (expected) {
    const [post] = await until('the kept capture to reach the service', () => (capturePosts(env, uuid).length ? capturePosts(env, uuid) : null), 60000);
    assert.equal(post.body.notes, notes);
    assert.match(post.body.transcript_jsonl, /quit flow line \d+/);
  }
  await pause(10_000);
  const posts = capturePosts(env, uuid);
  const [first, again] = posts;
  if (expected === 1 && posts.length === 2 && interruptedAt && first.at <= interruptedAt &&
      JSON.stringify(again.body) === JSON.stringify(first.body)) {
    console.log(`# the upload under way when the page or Kivo ended (${interruptedAt - first.at} ms before) went again, the same, from the next page's queue`);
    return;
  }
  assert.equal(posts.length, expected, `uploads of ${uuid}: ${JSON.stringify(posts.map((post) => ({ at: interruptedAt ? post.at - interruptedAt : post.at, notes: post.body.notes, transcript: post.body.transcript_jsonl })))}`);
}

// A small disk of its own for the data, state and cache folders, as on a member's machine where
// they share one file system: a tmpfs in a mount namespace that a holder process keeps, bound over
// the three folders, which the program enters (start's `enter`). {pid, fill(), free(), stop()};
// null where this machine does not allow a mount namespace.
export async function smallHomeDisk(megabytes = 64) {
  stopIfGivenUp();
  const mountPoint = mkdtempSync(path.join(process.env.KIVO_TEST_ENV_ROOT, 'small-disk-'));
  for (const folder of folders()) mkdirSync(folder, { recursive: true, mode: 0o700 });
  const holder = spawn('unshare', ['-m', '--propagation', 'private', '--', 'sh', '-c',
    'mount -t tmpfs -o size="$1"m,mode=0700 tmpfs "$2" && mkdir -m 0700 "$2/data" "$2/state" "$2/cache" && ' +
    'mount --bind "$2/data" "$3" && mount --bind "$2/state" "$4" && mount --bind "$2/cache" "$5" && ' +
    'echo ready && exec sleep 100000', 'sh', String(megabytes), mountPoint, ...folders()],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  const ready = await new Promise((resolve) => {
    createInterface({ input: holder.stdout }).once('line', () => resolve(true));
    holder.once('exit', () => resolve(false));
  });
  if (!ready) return null;
  const inside = (args) => {
    stopIfGivenUp();
    return spawnSync('nsenter', ['-t', String(holder.pid), '-m', '--', ...args], { stdio: 'ignore' });
  };
  const filler = path.join(dataFolder(), 'filler');
  return {
    pid: holder.pid,
    // Writes until the disk is full (dd then fails with "No space left on device"), to its last
    // page, so that no new file fits.
    fill: () => {
      inside(['dd', 'if=/dev/zero', `of=${filler}`, 'bs=1M']);
      inside(['dd', 'if=/dev/zero', `of=${filler}-tail`, 'bs=4K']);
    },
    free: () => inside(['rm', '-f', filler, `${filler}-tail`]),
    stop: () => kill(holder.pid, 'SIGKILL'),
  };
}

// The data folder on a FUSE mount whose daemon can be stopped, as a FUSE home's can: bindfs passes
// every call through to the folder itself, in a mount namespace a holder process keeps, which the
// program enters (start's `enter`). stall() stops the daemon (SIGSTOP), so every call into the folder
// from then on waits for it. stop() ends the daemon (the calls still waiting fail) and the holder,
// and leaves the folder as the daemon last wrote it, seen as it is by everything outside.
// {pid, stall(), stop()}, or {why} where this machine cannot mount a FUSE file system.
export async function stoppableDataFolder() {
  stopIfGivenUp();
  assert.ok(spawnSync('bindfs', ['--version'], { stdio: 'ignore' }).status === 0, 'bindfs is missing: scripts/setup installs it');
  // Inside the namespace this empty folder shows the data folder, so that the FUSE mount over the
  // data folder has something beneath it to pass the calls to.
  const beneath = mkdtempSync(path.join(process.env.KIVO_TEST_ENV_ROOT, 'fuse-beneath-'));
  mkdirSync(dataFolder(), { recursive: true, mode: 0o700 });
  const holder = spawn('unshare', ['-m', '--propagation', 'private', '--', 'sh', '-c',
    'mount --bind "$2" "$1" && { bindfs -f -o nonempty "$1" "$2" & daemon=$!; } && ' +
    'until mountpoint -q "$2"; do kill -0 $daemon || exit 1; sleep 0.1; done && ' +
    'echo "$daemon" && exec sleep 100000', 'sh', beneath, dataFolder()],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let refusal = '';
  holder.stderr.on('data', (chunk) => (refusal += chunk));
  const daemon = await new Promise((resolve) => {
    createInterface({ input: holder.stdout }).once('line', (line) => resolve(Number(line)));
    holder.once('exit', () => resolve(null));
  });
  if (!daemon) {
    rmSync(beneath, { recursive: true, force: true });
    // Only a machine that refuses the device or the mount skips; any other failure is the test's.
    assert.match(refusal, /not permitted|permission denied|\/dev\/fuse|no such device/i, `the FUSE mount failed: ${refusal}`);
    return { why: `this machine cannot mount a FUSE file system: ${refusal.trim()}` };
  }
  return {
    pid: holder.pid,
    stall: () => kill(daemon, 'SIGSTOP'),
    stop: async () => {
      const gone = new Promise((resolve) => (holder.exitCode !== null || holder.signalCode !== null ? resolve() : holder.once('exit', resolve)));
      kill(daemon, 'SIGKILL');
      kill(holder.pid, 'SIGKILL');
      await gone;
      rmSync(beneath, { recursive: true, force: true });
    },
  };
}

// Removes what Kivo keeps in the runtime folder, as a logout empties it (the session's sound server
// and keyring, which a real logout ends too, are left to the test).
export function emptyRuntimeFolder() {
  stopIfGivenUp();
  for (const name of readdirSync(process.env.XDG_RUNTIME_DIR))
    if (/kivo/.test(name)) rmSync(path.join(process.env.XDG_RUNTIME_DIR, name), { recursive: true, force: true });
}

// An X server of its own, for a case that ends it, behind a cookie kept in `folder`:
// {display, xauthority, pid, stop()}.
export async function startXServer(folder) {
  const xauthority = writeXCookie(path.join(folder, `Xauthority-${Date.now()}`));
  const child = spawn('Xvfb', ['-displayfd', '3', '-auth', xauthority, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdio[3] }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it named its display`)));
  });
  return {
    display: `:${number.trim()}`,
    xauthority,
    pid: child.pid,
    stop: () => kill(child.pid, 'SIGKILL'),
  };
}
