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
import path from 'node:path';
import { after, test } from 'node:test';

import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { endProgramEnv, installBrowser, programPids, startStandIn, until, withinLimit } from './program_env.mjs';
import {
  KEPT_LINE, QUIT_LINES, captureLog, count, endCase, exitCode, expectUploads, folders, kill, openToOthers, pageProcessPids,
  program, quitFromTray, recordWithNotes, start, stopDriver, webEnginePids, capturePosts,
} from './quit_fixture.mjs';

const CREDENTIAL = 'ek_e2e_quit_flow';
const RUNS = Number(process.env.KIVO_QUIT_FLOW_RUNS || 1);

// Whatever the member's session set, Kivo keeps its files to itself.
process.umask(0o000);

let env;
let panel;
after(async () => {
  panel?.stop();
  if (env) await endProgramEnv(env);
});

// How each case ends the recording program; `line` is the quit line the capture log gets once.
const CASES = [
  { name: "the tray's Quit", quit: () => quitFromTray(panel) },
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
      const pages = pageProcessPids(pid);
      assert.ok(pages.length > 0, 'a web process runs');
      for (const each of pages) kill(each, 'SIGKILL');
      // Kivo stores what the page left and stops the engine; the page, loaded again, sends it (the
      // automation session does not outlive the page's process).
      await until('the capture to be kept from the backend', () => count(captureLog(), KEPT_LINE) > logged, 30000);
      await until('the page loaded again to send it', () => capturePosts(env, uuid).length > 0, 60000);
      await quitFromTray(panel);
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
        await withinLimit(170_000, () => quitWhileRecording(c, statusFile));
      } finally {
        await endCase(env);
      }
    });
  }
}

// One case: record with played speech and a typed note, quit the way the case says, and find the
// capture, words and note, at the service after the next start.
async function quitWhileRecording(c, statusFile) {
  await start(env, panel, statusFile);
  const notes = `notes typed before ${c.name}`;
  const uuid = await recordWithNotes(env, notes);

  const pids = programPids(program);
  assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
  const logBefore = captureLog();
  await c.quit(pids[0], uuid);
  await until('the program to end', () => programPids(program).length === 0, 30000);
  const ended = Date.now();
  assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
  const logged = captureLog().slice(logBefore.length);
  if (c.line) assert.equal(count(logged, c.line), 1, `the quit line once:\n${logged}`);
  assert.equal(count(logged, "[quit] frontend didn't finish saving in time"), 0, logged);
  if (c.kept) assert.equal(count(logged, KEPT_LINE), 1, logged);

  // The driver's session ended with the program; the next start sends what the quit kept.
  await stopDriver(env);
  await start(env, panel, `${statusFile}-again`);
  // The page's save at the quit starts its upload at once; Kivo may end before the answer is
  // settled (seen on two busy cores: the POST 100-300 ms before the end, the same again from the
  // next page's queue). The service is idempotent on the capture's client id.
  await expectUploads(env, uuid, notes, 1, { interruptedAt: ended });
  assert.deepEqual(folders().flatMap(openToOthers), [], 'every folder 0700 and every file 0600');
}
