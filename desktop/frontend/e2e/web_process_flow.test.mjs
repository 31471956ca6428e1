// The page's process dying while the web engine is still starting it. The engine then ends the whole
// program from within (it reads the new process's id from a socket and treats a process that died
// before it wrote one as fatal; nothing in the program can catch that), so Kivo keeps what is unsaved
// and starts again in its own place: the same process, a fresh window and tray icon, and the
// recording it kept sent once. The case fails when Kivo ends instead.
//
//   tools/test-env/run node --test desktop/frontend/e2e/web_process_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { setImmediate as turn } from 'node:timers/promises';

import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { endProgramEnv, installBrowser, programPids, startStandIn, until, withinLimit } from './program_env.mjs';
import {
  captureLog, capturePosts, count, endCase, exitCode, expectUploads, kill, program, quitFromTray, recordWithNotes, start, stopDriver,
} from './quit_fixture.mjs';

const CREDENTIAL = 'ek_e2e_web_process_flow';
const STARTED_AGAIN = 'kept what is unsaved, then starting Kivo again';

let env;
let panel;
after(async () => {
  panel?.stop();
  if (env) await endProgramEnv(env);
});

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

test("the page's process killed while recording, and the next one killed while the engine starts it: Kivo starts again in its place and sends the recording once", { timeout: 300000 }, async () => {
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
  panel = new Panel(process.env.KIVO_TRAY_PANEL_PROBE);
  await panel.line((l) => l.event === 'ready');
  env = await startStandIn('web-process-flow-', {}, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
  installBrowser(env.dir, program);
  const statusFile = path.join(env.dir, 'status');
  try {
    await withinLimit(290_000, async () => {
      await start(env, panel, statusFile);
      const typed = 'notes typed before the page was lost twice';
      const uuid = await recordWithNotes(env, typed);
      const [pid] = programPids(program);
      const startedAgain = () => count(captureLog(), STARTED_AGAIN);
      const before = startedAgain();

      // Each page the program loads again is killed as soon as it appears, until one dies while the
      // engine is still starting it.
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

      // The same process with a fresh window and tray icon, whose page sends the recording it kept.
      await panel.line((l) => l.event === 'registered', { from: panelBefore, timeoutMs: 30000 });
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
