// SIGTERM (a logout) and SIGINT (Ctrl+C in the terminal) end the real kivo-desktop the way the
// tray's Quit does, with a recording running: the recording stops and is kept with the typed notes,
// the program exits 0, and the capture reaches the service (at the latest when Kivo starts again).
// What Kivo wrote stays private to the member however loose the umask it was started with.
//
//   tools/test-env/run node --test desktop/frontend/e2e/quit_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { lstatSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, programPids, signInThroughBrowser, speak, startStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const CREDENTIAL = 'ek_e2e_quit_flow';
const QUIT_LINES = { SIGTERM: '[quit] asked to end (SIGTERM) — quitting', SIGINT: '[quit] interrupted (SIGINT) — quitting' };

// Whatever the member's session set, Kivo keeps its files to itself.
process.umask(0o000);

let env;
after(() => env && endProgramEnv(env));

const stateFolder = () => path.join(process.env.HOME, '.local', 'state', 'team.kivo.desktop');
const folders = () => [path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop'), stateFolder(), path.join(process.env.XDG_CACHE_HOME, 'team.kivo.desktop')];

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

// The program as the driver starts it, through a wrapper that keeps its exit code.
function wrapper(statusFile) {
  const file = path.join(env.dir, `kivo-desktop-${path.basename(statusFile)}`);
  writeFileSync(file, `#!/bin/sh\n'${program}' "$@"\necho $? > '${statusFile}'\n`, { mode: 0o755 });
  return file;
}

async function start(statusFile) {
  env.driver = await startDriver();
  env.session = await openProgram(env.driver, wrapper(statusFile), env.service.origin);
}

const capturePosts = (uuid) => env.service.requests('captures', 'POST').filter((entry) => entry.body?.client_capture_uuid === uuid);

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} with a recording running quits as the tray's Quit does: the recording and the notes are kept, exit 0`, { timeout: 180000 }, async () => {
    if (!env) {
      assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE, 'needs KIVO_DESKTOP inside tools/test-env/run');
      env = await startStandIn('quit-flow-', {}, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
      installBrowser(env.dir, program);
    }
    const statusFile = path.join(env.dir, `status-${signal}`);
    await start(statusFile);
    const session = env.session;
    // A later start restores the sign-in from the keyring a moment after the page loads.
    const signedIn = "return typeof getToken === 'function' && !!getToken();";
    await until('the sign-in or its gate', () => session.execute("return (typeof getToken === 'function' && !!getToken()) || document.querySelector('#signin-gate')?.hidden === false;"));
    if (!(await session.execute(signedIn))) await signInThroughBrowser(session);

    await session.click(await session.find('#new-note'));
    await until('the recording to start', async () => {
      if (await session.execute("return !document.querySelector('#permission-gate').hidden;"))
        await session.click(await session.find('#permission-continue'));
      return session.execute('return editorRecording === true;');
    }, 30000);
    const uuid = await session.execute('return editorCaptureUuid;');
    const notes = `notes typed before ${signal}`;
    await session.execute("setComposerText(null, arguments[0]); document.querySelector('#capture-notes').dispatchEvent(new Event('input', { bubbles: true })); return true;", [notes]);
    await speak(env.dir, 'Good morning everyone, we ship the launch on Friday.', 'mic');
    await until('a final line', () => session.execute("return document.querySelectorAll('#live-transcript .lt-block.lt-final').length > 0;"), 30000);

    const pids = programPids(program);
    assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
    process.kill(pids[0], signal);
    await until('the program to end', () => programPids(program).length === 0, 30000);
    // The wrapper's shell creates the file before it writes the code: empty is not written yet.
    await until('its exit code', () => {
      try {
        return readFileSync(statusFile, 'utf8').trim() || null;
      } catch {
        return null;
      }
    }).then((code) => assert.equal(code, '0'));
    assert.ok(readFileSync(path.join(stateFolder(), 'capture.log'), 'utf8').includes(QUIT_LINES[signal]));

    // The driver's session ended with the program; the next start sends what the quit kept.
    await env.driver.stop();
    env.session = null;
    await start(path.join(env.dir, `status-${signal}-again`));
    const [post] = await until('the kept capture to reach the service', () => (capturePosts(uuid).length ? capturePosts(uuid) : null), 60000);
    assert.equal(post.body.notes, notes);
    assert.match(post.body.transcript_jsonl, /quit flow line \d+/);
    assert.equal(capturePosts(uuid).length, 1);

    assert.deepEqual(folders().flatMap(openToOthers), [], 'every folder 0700 and every file 0600');
    await env.session.close();
    await env.driver.stop();
    env.session = null;
    env.driver = null;
    for (const pid of programPids(program)) process.kill(pid, 'SIGTERM');
    await until('the program to end', () => programPids(program).length === 0, 30000);
  });
}
