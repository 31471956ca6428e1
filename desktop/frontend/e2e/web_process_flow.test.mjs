// The page's process dying while the web engine is still starting it. The engine then ends the whole
// program from within (it reads the new process's id from a socket and treats a process that died
// before it wrote one as fatal; nothing in the program can catch that), so Kivo keeps what is unsaved
// and starts again in its own place: the same process, a fresh window and tray icon, and the
// recording it kept sent once. The first case fails when Kivo ends instead; the second when the new
// start handles again the sign-in link the first run was started with (the member, signed in, would
// be told that the sign-in did not match this device).
//
//   tools/test-env/run node --test desktop/frontend/e2e/web_process_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { setImmediate as turn } from 'node:timers/promises';

import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, guardActions, installBrowser, openProgram, programPids, startStandIn, until, withinLimit } from './program_env.mjs';
import {
  captureLog, capturePosts, count, endCase, exitCode, expectUploads, kill, program, quitFromTray, recordWithNotes, start, stopDriver,
} from './quit_fixture.mjs';

const CREDENTIAL = 'ek_e2e_web_process_flow';
const STARTED_AGAIN = 'kept what is unsaved, then starting Kivo again';

const envs = [];
let panel;
after(async () => {
  panel?.stop();
  for (const env of envs) await endProgramEnv(env);
});

// The tray panel both cases watch for the program's icons.
async function trayPanel() {
  if (!panel) {
    panel = new Panel(process.env.KIVO_TRAY_PANEL_PROBE);
    await panel.line((l) => l.event === 'ready');
  }
  return panel;
}

// The program's page processes that still run, read from its threads' lists of children: quick
// enough to find a new one while the engine is still starting it.
function pagePids(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(' ').filter(Boolean).map(Number)) {
      try {
        const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
        if (name.startsWith('WebKitWebProces') && state !== 'Z') found.push(child);
      } catch {
        // gone meanwhile
      }
    }
  }
  return found;
}

// Kills the next page process the program starts, the moment it appears.
async function killNextPage(pid, killed) {
  const end = Date.now() + 60000;
  for (;;) {
    const next = pagePids(pid).filter((each) => !killed.has(each));
    if (next.length) {
      for (const each of next) {
        kill(each, 'SIGKILL');
        killed.add(each);
      }
      return;
    }
    if (!programPids(program).includes(pid)) throw new Error(`Kivo ended; its log:\n${captureLog()}`);
    if (Date.now() > end) throw new Error('the program loaded no page again');
    await turn();
  }
}

// Kills the program's page process, then each page it loads again as soon as it appears, until one
// dies while the engine is still starting it and Kivo starts again in its place; resolves once the
// new start's tray icon is there.
async function startAgainInPlace(pid) {
  const startedAgain = () => count(captureLog(), STARTED_AGAIN);
  const before = startedAgain();
  const panelBefore = panel.lines.length;
  const killed = new Set(pagePids(pid));
  for (const each of killed) kill(each, 'SIGKILL');
  for (let tries = 0; tries < 3 && startedAgain() === before; tries++) {
    await killNextPage(pid, killed);
    await until('the engine to give up on the page, or the page to load again', () =>
      startedAgain() > before || pagePids(pid).some((each) => !killed.has(each)) || !programPids(program).includes(pid), 30000);
    assert.deepEqual(programPids(program), [pid], `Kivo runs on; its log:\n${captureLog()}`);
  }
  assert.equal(startedAgain(), before + 1, 'a kill landed while the engine was starting the page\'s process');
  await panel.line((l) => l.event === 'registered', { from: panelBefore, timeoutMs: 30000 });
}

// A driver's session on the page of program `pid` after it started again in its place: the new
// start keeps the --automation and the automation address the first driver gave the program.
async function sessionAfterStartAgain(pid) {
  const address = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((each) => each.startsWith('WEBKIT_INSPECTOR_SERVER='));
  assert.ok(address, 'the program was started by the driver with an automation address');
  const driver = await startDriver({ target: address.slice(address.indexOf('=') + 1) });
  const session = guardActions(await driver.newSession({ binary: program }));
  await until('the page to load again', () => session.execute("return document.documentElement.dataset.ready === 'true';"), 60000);
  return { driver, session };
}

const signedIn = (session) => session.execute("return typeof getToken === 'function' && !!getToken();");
const signinGate = (session) => session.execute("return { shown: !document.querySelector('#signin-gate').hidden, says: document.querySelector('#signin-error').hidden ? '' : document.querySelector('#signin-error').textContent };");

test("the page's process killed while recording, and the next one killed while the engine starts it: Kivo starts again in its place and sends the recording once", { timeout: 300000 }, async () => {
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
  await trayPanel();
  const env = await startStandIn('web-process-flow-', {}, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
  envs.push(env);
  installBrowser(env.dir, program);
  const statusFile = path.join(env.dir, 'status');
  try {
    await withinLimit(290_000, async () => {
      await start(env, panel, statusFile);
      const typed = 'notes typed before the page was lost twice';
      const uuid = await recordWithNotes(env, typed);
      const [pid] = programPids(program);
      await startAgainInPlace(pid);

      // The same process with a fresh window and tray icon, whose page sends the recording it kept.
      await until('the kept recording to reach the service', () => capturePosts(env, uuid).length > 0, 60000);
      assert.deepEqual(programPids(program), [pid]);
      await quitFromTray(panel);
      await until('the program to end', () => programPids(program).length === 0, 60000);
      assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
      await stopDriver(env);

      await start(env, panel, `${statusFile}-again`);
      await expectUploads(env, uuid, typed, 1);
    });
  } finally {
    await endCase(env);
  }
});

test("started by a sign-in link, the page's process killed while the engine starts the next: Kivo starts again signed in, and the link is not handled again", { timeout: 160000 }, async () => {
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
  await trayPanel();
  const env = await startStandIn('web-process-signin-');
  envs.push(env);
  // The member's browser follows the sign-in page to its kivo-desktop:// link and opens nothing: the
  // link is kept for Kivo's next start, as when the member quit Kivo before finishing in the browser.
  const browserLog = installBrowser(env.dir, '/bin/true');
  const statusFile = path.join(env.dir, 'status');
  let again = null;
  try {
    await withinLimit(150_000, async () => {
      // A sign-in begun in Kivo (the page keeps its nonce and verifier), then Kivo quit.
      const registered = panel.lines.length;
      env.driver = await startDriver();
      env.session = await openProgram(env.driver, program, env.service.origin);
      await panel.line((l) => l.event === 'registered', { from: registered, timeoutMs: 30000 });
      // A bearer an earlier case left in the keyring is signed out first.
      const first = await until('the sign-in or its gate', async () =>
        ((await signedIn(env.session)) && 'signed in') || ((await signinGate(env.session)).shown && 'gate'), 60000);
      if (first === 'signed in') await env.session.execute('signOut(); return true;');
      await until('the sign-in gate', async () => (await signinGate(env.session)).shown, 30000);
      await env.session.click(await env.session.find('#signin-slack'));
      const link = await until('the sign-in link', () => /^link (kivo-desktop:\/\/auth\?\S+)$/m.exec(browserLog())?.[1], 30000);
      await quitFromTray(panel);
      await until('the program to end', () => programPids(program).length === 0, 60000);
      await stopDriver(env);

      // Kivo started by the link: the page signs in with it.
      await start(env, panel, statusFile, { args: [link] });
      assert.equal(env.service.requests('token/exchange', 'POST').length, 1, 'the link signed the member in');
      const [pid] = programPids(program);
      assert.ok(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(link), 'the link is on the program\'s command line');

      await startAgainInPlace(pid);
      assert.deepEqual(programPids(program), [pid]);
      again = await sessionAfterStartAgain(pid);
      assert.equal(await signedIn(again.session), true, `signed in after the new start; its log:\n${captureLog()}`);
      assert.deepEqual(await signinGate(again.session), { shown: false, says: '' });
      assert.equal(env.service.requests('token/exchange', 'POST').length, 1, 'the link was not exchanged again');

      await quitFromTray(panel);
      await until('the program to end', () => programPids(program).length === 0, 60000);
      assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
    });
  } finally {
    await again?.session.close().catch(() => {});
    await again?.driver.stop();
    await endCase(env);
  }
});
