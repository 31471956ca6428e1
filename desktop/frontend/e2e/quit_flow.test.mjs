// Quitting the real kivo-desktop while it records keeps the recording, with its words and the typed
// notes, however the quit arrives: the tray's Quit, SIGTERM or SIGINT to Kivo alone, SIGINT to its
// whole process group (a terminal's Ctrl+C, which ends the web engine's processes too), SIGTERM to
// Kivo and its web engine at once (a logout), and a quit after the page's process died. The program
// exits 0 and the capture reaches the service once, at the latest when Kivo starts again. What Kivo
// wrote stays private to the member however loose the umask it was started with.
//
//   tools/test-env/run node --test desktop/frontend/e2e/quit_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE set (CTest sets them); KIVO_QUIT_FLOW_RUNS=N runs
//   every case N times in a row

import assert from 'node:assert/strict';
import { lstatSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, programPids, signInThroughBrowser, speak, startStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const CREDENTIAL = 'ek_e2e_quit_flow';
const QUIT_LINES = { SIGTERM: '[quit] asked to end (SIGTERM) — quitting', SIGINT: '[quit] interrupted (SIGINT) — quitting' };
const KEPT_LINE = '[capture] kept the recording the page could not save';
const RUNS = Number(process.env.KIVO_QUIT_FLOW_RUNS || 1);

// Whatever the member's session set, Kivo keeps its files to itself.
process.umask(0o000);

let env;
let panel;
after(async () => {
  panel?.stop();
  if (env) await endProgramEnv(env);
});

const stateFolder = () => path.join(process.env.HOME, '.local', 'state', 'team.kivo.desktop');
const folders = () => [path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop'), stateFolder(), path.join(process.env.XDG_CACHE_HOME, 'team.kivo.desktop')];
const captureLog = () => {
  try {
    return readFileSync(path.join(stateFolder(), 'capture.log'), 'utf8');
  } catch {
    return '';
  }
};
const count = (text, part) => text.split(part).length - 1;

// Every folder and file under `folder` that is open to anyone but the member: [path, mode] pairs.
function openToOthers(folder) {
  const found = [];
  const stat = lstatSync(folder);
  if (stat.isSymbolicLink()) return found;
  const wanted = stat.isDirectory() ? 0o700 : 0o600;
  if ((stat.mode & 0o777) !== wanted) found.push([folder, (stat.mode & 0o777).toString(8)]);
  if (stat.isDirectory()) for (const name of readdirSync(folder)) found.push(...openToOthers(path.join(folder, name)));
  return found;
}

// The web engine's processes the program started (their names are cut to 15 characters).
function webEnginePids(parent) {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        return ppid === parent && name.startsWith('WebKit');
      } catch {
        return false;
      }
    })
    .map(Number);
}

function kill(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

// The program as the driver starts it: the leader of a process group of its own (as in a
// terminal, where its web engine's processes share the group), through a wrapper that keeps its
// exit code.
function wrapper(statusFile) {
  const file = path.join(env.dir, `kivo-desktop-${path.basename(statusFile)}`);
  writeFileSync(file, `#!/bin/sh\nsetsid --wait '${program}' "$@"\necho $? > '${statusFile}'\n`, { mode: 0o755 });
  return file;
}

async function start(statusFile) {
  const registered = panel.lines.length;
  env.driver = await startDriver();
  env.session = await openProgram(env.driver, wrapper(statusFile), env.service.origin);
  await panel.line((l) => l.event === 'registered', { from: registered, timeoutMs: 30000 });
  // A later start restores the sign-in from the keyring a moment after the page loads.
  const session = env.session;
  await until('the sign-in or its gate', () => session.execute("return (typeof getToken === 'function' && !!getToken()) || document.querySelector('#signin-gate')?.hidden === false;"), 60000);
  // The gate may show for a moment before the sign-in comes back from the keyring.
  const restored = () => session.execute("return typeof getToken === 'function' && !!getToken();");
  if (!(await until('the sign-in to come back', restored, 5000).catch(() => false))) await signInThroughBrowser(session);
}

async function stopDriver() {
  await env.driver?.stop();
  env.driver = null;
  env.session = null;
}

// Ends what a case left running, so that a case that failed half-way leaves the next a clean start.
async function endCase() {
  await env.session?.close().catch(() => {});
  await stopDriver().catch(() => {});
  for (const pid of programPids(program)) kill(pid, 'SIGTERM');
  await until('the program to end', () => programPids(program).length === 0, 30000).catch(() => {
    for (const pid of programPids(program)) kill(pid, 'SIGKILL');
  });
}

const capturePosts = (uuid) => env.service.requests('captures', 'POST').filter((entry) => entry.body?.client_capture_uuid === uuid);
const exitCode = (statusFile) => {
  try {
    // The wrapper's shell creates the file before it writes the code: empty is not written yet.
    return readFileSync(statusFile, 'utf8').trim() || null;
  } catch {
    return null;
  }
};

// Clicks the tray's Quit. With nothing left to save the program may end before it answers the
// panel's click, which the panel reports as a click without a reply.
async function quitFromTray() {
  try {
    await panel.click('Quit Kivo');
  } catch (error) {
    if (!/NoReply|disconnected/.test(error.message)) throw error;
  }
}

// How each case ends the recording program; `line` is the quit line the capture log gets once.
const CASES = [
  { name: "the tray's Quit", quit: () => quitFromTray() },
  { name: 'SIGTERM to Kivo alone', line: QUIT_LINES.SIGTERM, quit: (pid) => kill(pid, 'SIGTERM') },
  { name: 'SIGINT to Kivo alone', line: QUIT_LINES.SIGINT, quit: (pid) => kill(pid, 'SIGINT') },
  {
    name: "SIGINT to Kivo's process group, as a terminal's Ctrl+C sends it",
    line: QUIT_LINES.SIGINT,
    kept: true,
    quit: (pid) => {
      assert.ok(webEnginePids(pid).length > 0, 'the web engine runs in the group');
      kill(-pid, 'SIGINT');
    },
  },
  {
    name: 'SIGTERM to Kivo and its web engine at once, as a logout sends it',
    line: QUIT_LINES.SIGTERM,
    kept: true,
    quit: (pid) => {
      const engine = webEnginePids(pid);
      assert.ok(engine.length > 0, 'the web engine runs');
      for (const each of [pid, ...engine]) kill(each, 'SIGTERM');
    },
  },
  {
    name: "the page's process dies while recording, then the tray's Quit",
    kept: true,
    quit: async (pid, uuid) => {
      const logged = count(captureLog(), KEPT_LINE);
      const pages = webEnginePids(pid).filter((each) => readFileSync(`/proc/${each}/comm`, 'utf8').startsWith('WebKitWebProces'));
      assert.ok(pages.length > 0, 'a web process runs');
      for (const each of pages) kill(each, 'SIGKILL');
      // Kivo stores what the page left and stops the engine; the page, loaded again, sends it (the
      // automation session does not outlive the page's process).
      await until('the capture to be kept from the backend', () => count(captureLog(), KEPT_LINE) > logged, 30000);
      await until('the page loaded again to send it', () => capturePosts(uuid).length > 0, 60000);
      await quitFromTray();
    },
  },
];

for (let run = 1; run <= RUNS; run++) {
  for (const [index, c] of CASES.entries()) {
    test(`quit while recording, ${c.name}: the recording and the notes are kept, exit 0${RUNS > 1 ? ` (run ${run})` : ''}`, { timeout: 180000 }, async () => {
      if (!env) {
        assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
        panel = new Panel(process.env.KIVO_TRAY_PANEL_PROBE);
        await panel.line((l) => l.event === 'ready');
        env = await startStandIn('quit-flow-', {}, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
        installBrowser(env.dir, program);
      }
      const statusFile = path.join(env.dir, `status-${run}-${index}`);
      try {
        await quitWhileRecording(c, statusFile);
      } finally {
        await endCase();
      }
    });
  }
}

// One case: record with played speech and a typed note, quit the way the case says, and find the
// capture, words and note, at the service after the next start.
async function quitWhileRecording(c, statusFile) {
  await start(statusFile);
  const session = env.session;

  await session.click(await session.find('#new-note'));
  await until('the recording to start', async () => {
    if (await session.execute("return !document.querySelector('#permission-gate').hidden;"))
      await session.click(await session.find('#permission-continue'));
    return session.execute('return editorRecording === true;');
  }, 30000);
  const uuid = await session.execute('return editorCaptureUuid;');
  const notes = `notes typed before ${c.name}`;
  await session.execute("setComposerText(null, arguments[0]); document.querySelector('#capture-notes').dispatchEvent(new Event('input', { bubbles: true })); return true;", [notes]);
  await speak(env.dir, 'Good morning everyone, we ship the launch on Friday.', 'mic');
  await until('a final line', () => session.execute("return document.querySelectorAll('#live-transcript .lt-block.lt-final').length > 0;"), 30000);

  const pids = programPids(program);
  assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
  const logBefore = captureLog();
  await c.quit(pids[0], uuid);
  await until('the program to end', () => programPids(program).length === 0, 30000);
  assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
  const logged = captureLog().slice(logBefore.length);
  if (c.line) assert.equal(count(logged, c.line), 1, `the quit line once:\n${logged}`);
  assert.equal(count(logged, "[quit] frontend didn't finish saving in time"), 0, logged);
  if (c.kept) assert.equal(count(logged, KEPT_LINE), 1, logged);

  // The driver's session ended with the program; the next start sends what the quit kept.
  await stopDriver();
  await start(`${statusFile}-again`);
  const [post] = await until('the kept capture to reach the service', () => (capturePosts(uuid).length ? capturePosts(uuid) : null), 60000);
  assert.equal(post.body.notes, notes);
  assert.match(post.body.transcript_jsonl, /quit flow line \d+/);
  assert.equal(capturePosts(uuid).length, 1);
  assert.deepEqual(folders().flatMap(openToOthers), [], 'every folder 0700 and every file 0600');
}
