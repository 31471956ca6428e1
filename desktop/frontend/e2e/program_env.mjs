// What an end-to-end test of the real kivo-desktop needs around it, inside tools/test-env/run:
// waiting, helper processes, the realtime stand-in, the member's browser for sign-in, speech into
// the private PulseAudio, and the program opened against the service stand-in.

import { AsyncLocalStorage } from 'node:async_hooks';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { makeLocalhostCertificate } from '../../../tools/fake-service/certificate.mjs';
import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { endProcesses, pidsUsing, programPids } from '../../../tools/e2e/processes.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const realtimeServer = path.resolve(here, '../../../tools/fake-service/realtime/server.mjs');

// What the test waits for now (the innermost `until`), for a case that passes its own limit to say.
const waits = [];
export const currentWait = () => waits.at(-1) ?? null;

// The case each piece of asynchronous work belongs to (withinLimit): one given up on is marked, and
// whatever it still does fails at its next wait or action instead of acting on the next case. Every
// action of a case goes through here: the waits, the pauses, the driver's session, helper processes,
// speech, signals and the tray.
const caseContext = new AsyncLocalStorage();
export function stopIfGivenUp() {
  const running = caseContext.getStore();
  if (running?.givenUp) throw new Error('this case was given up on; it does nothing more');
}

// A pause of `ms` within a case: a case given up on meanwhile goes no further.
export async function pause(ms) {
  stopIfGivenUp();
  await sleep(ms);
  stopIfGivenUp();
}

// `target` (a driver's session, a tray panel) whose every method first checks that its case was
// not given up on.
export function guardActions(target) {
  return new Proxy(target, {
    get(object, name, receiver) {
      const value = Reflect.get(object, name, receiver);
      if (typeof value !== 'function') return value;
      return (...args) => {
        stopIfGivenUp();
        return value.apply(object, args);
      };
    },
  });
}

// Checks `check` every 100 ms until it answers something other than undefined, null or false, and
// answers that. A check that does not answer is not waited for past the time left, so a stuck peer
// (a driver that never replies) ends the wait with its name instead of holding the test.
export async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  const wait = { what, since: Date.now() };
  waits.push(wait);
  let last;
  try {
    for (;;) {
      stopIfGivenUp();
      let timer;
      try {
        const left = Math.max(end - Date.now(), 1000);
        last = await Promise.race([
          check(),
          new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('a check did not answer in time')), left))),
        ]);
        if (last !== undefined && last !== null && last !== false) return last;
      } catch (error) {
        last = error;
      } finally {
        clearTimeout(timer);
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
      await sleep(100);
    }
  } finally {
    waits.splice(waits.indexOf(wait), 1);
  }
}

// Runs one case's `body` within `limitMs`; past it, fails with what the case was waiting for (the
// test runner's own time-out says only that time ran out).
export async function withinLimit(limitMs, body) {
  let timer;
  const started = Date.now();
  const running = { givenUp: false };
  try {
    return await Promise.race([
      caseContext.run(running, body),
      new Promise((_, reject) => {
        timer = setTimeout(() => {
          running.givenUp = true;
          const wait = currentWait();
          const waiting = wait ? `${wait.what} (for ${Math.round((Date.now() - wait.since) / 1000)} s)` : 'no named wait (a driver or helper call)';
          reject(new Error(`the case passed its limit of ${Math.round(limitMs / 1000)} s after ${Math.round((Date.now() - started) / 1000)} s, waiting for ${waiting}`));
        }, limitMs);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

export const children = new Set();

// A child whose standard output is read line by line; `lines` keeps every line with its arrival time.
export function startChild(file, args, { stdin = 'ignore', env = process.env } = {}) {
  stopIfGivenUp();
  const child = spawn(file, args, { stdio: [stdin, 'pipe', 'inherit'], env });
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => child.lines.push({ line, at: Date.now() }));
  return child;
}

// Asks a helper process to end, and kills it when it has not within 5 s.
export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// The realtime stand-in over TLS, transcribing every committed segment as `transcript` ("{n}"
// numbered), or, when `transcript` is null, recognising the words it hears.
export async function startRealtime(certificate, credential, transcript, port = 0) {
  const child = startChild(process.execPath, [
    realtimeServer, '--port', String(port), '--tls-cert', certificate.certPath, '--tls-key', certificate.keyPath,
    ...(transcript == null ? ['--recognize'] : ['--transcript', transcript]),
  ], { stdin: 'pipe', env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: credential } });
  const listening = await until('the realtime stand-in', () => child.lines.map((l) => /^listening (\d+)$/.exec(l.line)).find(Boolean));
  child.port = Number(listening[1]);
  return child;
}

// The member's browser: the desktop's https handler runs this script, which follows the sign-in
// page's redirect and opens the kivo-desktop:// link by launching the program with it.
export function installBrowser(dir, program) {
  const log = path.join(dir, 'browser.log');
  const script = path.join(dir, 'browser');
  writeFileSync(script, `#!/bin/sh
echo "open $1" >> '${log}'
link=$(/usr/bin/curl -ks -o /dev/null -D - "$1" | tr -d '\\r' | sed -n 's/^[Ll]ocation: //p')
echo "link $link" >> '${log}'
[ -n "$link" ] && exec '${program}' "$link"
`, { mode: 0o755 });
  const applications = path.join(process.env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(path.join(applications, 'kivo-e2e-browser.desktop'), `[Desktop Entry]
Type=Application
Name=Test browser
Exec=${script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
`);
  writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'), `[Default Applications]
x-scheme-handler/http=kivo-e2e-browser.desktop
x-scheme-handler/https=kivo-e2e-browser.desktop
`);
  return () => {
    try {
      return readFileSync(log, 'utf8');
    } catch {
      return '';
    }
  };
}

// Plays a phrase made by espeak-ng into a PulseAudio sink ("mic" is the default input's source).
export async function speak(dir, phrase, device) {
  stopIfGivenUp();
  const file = path.join(dir, `speech-${Buffer.from(phrase).toString('hex').slice(0, 40)}.wav`);
  execFileSync('espeak-ng', ['-w', file, phrase], { timeout: 30000 });
  await promisify(execFile)('paplay', [`--device=${device}`, file], { timeout: 30000 });
  stopIfGivenUp();
}

// Opens the program through WebKitWebDriver, with `args` on its command line, and points its page
// at the service stand-in (a development build takes the origin from local storage at load).
export async function openProgram(driver, program, serviceOrigin, args = []) {
  stopIfGivenUp();
  const session = guardActions(await driver.newSession({ binary: program, args }));
  await until('the page to load', () => session.execute("return document.documentElement.dataset.ready === 'true';"), 30000);
  await session.execute("localStorage.setItem('kivo.api_base', arguments[0]); setTimeout(() => location.reload(), 0); return true;", [serviceOrigin]);
  await until('the page to load against the stand-in', () =>
    session.execute("return typeof API_BASE !== 'undefined' && API_BASE === arguments[0] && document.documentElement.dataset.ready === 'true';", [serviceOrigin]));
  return session;
}

// Signs in with Slack through the member's browser (installBrowser) and waits for the page to hold
// the bearer.
export async function signInThroughBrowser(session) {
  await until('the sign-in gate', () => session.execute("return !document.querySelector('#signin-gate').hidden;"));
  await session.click(await session.find('#signin-slack'));
  await until('the sign-in to finish', () =>
    session.execute("return typeof getToken === 'function' && !!getToken() && document.querySelector('#signin-gate').hidden;"), 30000);
}

// Opens a meeting and records into it from its menu: the meeting has other readers, so the page
// asks first, and the first recording explains the permissions.
export async function recordIntoMeetingFromMenu(session, meeting) {
  await session.execute('openCapture(arguments[0]);', [meeting.id]);
  await until('the meeting', async () => (await session.execute("return document.querySelector('.detail-title')?.textContent;")) === meeting.title);
  await session.execute("handleMeetingMenu('record');");
  await session.click(await until('the confirm', () => session.find('.dialog [data-action="confirm"]')));
  await until('the recording to start', async () => {
    if (await session.execute("return !document.querySelector('#permission-gate').hidden;"))
      await session.click(await session.find('#permission-continue'));
    return session.execute('return editorRecording === true;');
  }, 30000);
}

// This test's running instances of this build's program.
export { programPids };

// Lets the program the driver starts from now on (it inherits this environment) reach the
// stand-in: its backend and its web view trust the stand-in's certificate, and the links it opens
// to the stand-in carry the run key's signature, as scripts/run sets up.
export function trustStandIn(certificate, service) {
  process.env.SSL_CERT_FILE = certificate.certPath;
  process.env.KIVO_DEV_TRUSTED_CERT = certificate.certPath;
  process.env.KIVO_DEV_SERVICE_KEY_FILE = service.runKeyFile;
}

// A private folder and a localhost certificate the program trusts, and the service stand-in over
// TLS with `serviceOptions`; with `realtime` ({credential, transcript}) also the realtime stand-in
// the service hands out in its transcription sessions. End it with endProgramEnv.
export async function startStandIn(prefix, serviceOptions = {}, realtime = null) {
  const dir = mkdtempSync(path.join(process.env.KIVO_TEST_ENV_ROOT ?? tmpdir(), prefix));
  mkdirSync(path.join(dir, 'certificate'));
  const certificate = makeLocalhostCertificate(path.join(dir, 'certificate'));
  let child = null;
  if (realtime) {
    child = await startRealtime(certificate, realtime.credential, realtime.transcript);
    serviceOptions = { realtimeUrl: `wss://localhost:${child.port}/v1/realtime`, realtimeCredential: realtime.credential, ...serviceOptions };
  }
  const service = await startFakeService({ port: 0, certificate, ...serviceOptions });
  trustStandIn(certificate, service);
  return { dir, certificate, service, realtime: child, serviceOptions };
}

// Ends every running instance of `program`: SIGTERM, then SIGKILL for any left after 5 s. Closing
// the main window only hides it to the tray, so the driver ends the program when the session
// closes; a driver that gave up on a slow close (a loaded machine) leaves it running, holding the
// driver's output pipe and so this test process open. The test output says when that happened.
async function endPrograms(program) {
  const pids = programPids(program);
  if (!pids.length) return;
  console.log(`# ${path.basename(program)} still ran after its session closed (${pids.join(', ')}); ending it`);
  await endProcesses(pids);
}

// The stand-ins (startStandIn, with `realtime`), then the program opened through a fresh driver and
// signed in through the member's browser. `prepare(service)` runs before the program opens. Resolves
// with {dir, service, driver, session} for endProgramEnv; a failure part-way ends what had started.
export async function startSignedInProgram(prefix, realtime, prepare = () => {}) {
  const program = process.env.KIVO_DESKTOP;
  if (!program || !process.env.KIVO_TEST_ENV_INSIDE)
    throw new Error('needs KIVO_DESKTOP and tools/test-env/run (it writes the desktop\'s https handler)');
  const env = await startStandIn(prefix, {}, realtime);
  try {
    await prepare(env.service);
    installBrowser(env.dir, program);
    env.driver = await startDriver();
    env.session = await openProgram(env.driver, program, env.service.origin);
    await signInThroughBrowser(env.session);
    return env;
  } catch (error) {
    await endProgramEnv(env);
    throw error;
  }
}

// Closes the program's session, the driver, any instance of `program` still running, every helper
// process and the stand-in, then removes the private folder; each part may be missing when start-up
// stopped early. Every step is bounded, so a stuck peer cannot hold the test run open.
export async function endProgramEnv({ session, driver, program = process.env.KIVO_DESKTOP, service, dir }) {
  await session?.close();
  await driver?.stop();
  if (program) await endPrograms(program);
  await Promise.all([...children].map(stopChild));
  if (service) await Promise.race([service.close(), sleep(5000)]);
  if (!dir) return;
  // What the case started may still write into its folder after the program has gone (the member's
  // browser appending to its log, a late launch of the program handing over a link): each such
  // process is ended and waited for before the folder goes. A folder that still cannot go is
  // reported and fails nothing.
  await endProcesses(pidsUsing(dir));
  try {
    rmSync(dir, { recursive: true, force: true });
  } catch (error) {
    console.log(`# warning: the case's folder was not removed: ${error.message}`);
  }
}
