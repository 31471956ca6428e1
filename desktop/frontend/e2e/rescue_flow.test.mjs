// A recording survives what ends Kivo or its page from outside, and is sent exactly once, or never
// when the member threw it away: a logout (Kivo, its web engine and its X server ended at once; the
// same with the sound server and the stand-ins too), the page's process killed right after Save and
// right after throwing the capture away, a capture store that refuses the rescued recording until a
// later quit, and a page killed again while it loads. Each case records played speech with a typed
// note, then looks at the service after the next start, for 10 s past the first upload.
//
//   tools/test-env/run node --test desktop/frontend/e2e/rescue_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { endProgramEnv, installBrowser, programPids, startRealtime, startStandIn, until, withinLimit } from './program_env.mjs';
import {
  captureLog, count, dataFolder, endCase, exitCode, expectUploads, kill, pageProcessPids, program, quitFromTray, recordWithNotes,
  start, startXServer, stopDriver, webEnginePids,
} from './quit_fixture.mjs';

const CREDENTIAL = 'ek_e2e_rescue_flow';
const KEPT_OPEN = '[quit] a recording could not be stored on disk, so Kivo stays open';

let env;
let panel;
const xServers = [];
after(async () => {
  for (const x of xServers) x.stop();
  panel?.stop();
  if (env) await endProgramEnv(env);
});

async function setUp() {
  if (env) return;
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
  panel = new Panel(process.env.KIVO_TRAY_PANEL_PROBE);
  await panel.line((l) => l.event === 'ready');
  // The stand-in keeps its tokens on disk, so that one started again still knows the member.
  const stateDir = path.join(process.env.KIVO_TEST_ENV_ROOT, 'rescue-flow-service');
  env = await startStandIn('rescue-flow-', { stateDir }, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
  installBrowser(env.dir, program);
}

// The private sound server of tools/test-env/run, ended and started again the same way.
const pulseArgs = ['-n', '--daemonize=yes', '--exit-idle-time=-1', '--disallow-exit',
  '-L', 'module-null-sink sink_name=spk', '-L', 'module-null-sink sink_name=mic', '-L', 'module-native-protocol-unix'];
// This session's sound server (other sessions run theirs side by side).
const pulsePids = () =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'pulseaudio' &&
          readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`KIVO_TEST_ENV_ROOT=${process.env.KIVO_TEST_ENV_ROOT}`);
      } catch {
        return false;
      }
    })
    .map(Number);
async function startPulse() {
  await until('the ended sound server to be gone', () => pulsePids().length === 0, 30000);
  execFileSync('pulseaudio', pulseArgs, { stdio: 'ignore' });
  await until('the sound server', () => {
    try {
      execFileSync('pactl', ['info'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  });
  execFileSync('pactl', ['set-default-sink', 'spk']);
  execFileSync('pactl', ['set-default-source', 'mic.monitor']);
}

// The stand-ins ended as a logout ends them, and started again on the same ports.
async function endStandIns() {
  kill(env.realtime.pid, 'SIGTERM');
  await env.service.close();
}
async function restartStandIns() {
  const port = Number(new URL(env.serviceOptions.realtimeUrl).port);
  env.realtime = await startRealtime(env.certificate, CREDENTIAL, 'quit flow line {n}', port);
  env.pastServices = [...(env.pastServices ?? []), env.service];
  env.service = await startFakeService({ ...env.serviceOptions, port: env.service.port, certificate: env.certificate });
}

// Holds the capture store's write lock from another process until released, so that every write of
// Kivo's is refused as a full or broken disk would refuse it.
async function lockCaptureStore() {
  const child = spawn('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('BEGIN EXCLUSIVE')
print('locked', flush=True)
sys.stdin.read()
`, path.join(dataFolder(), 'captures.sqlite')], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the lock ended (${code})`)));
  });
  return () => child.stdin.end();
}

// Kills the page's process and answers once the program has loaded a new one.
async function killPage(pid) {
  const before = pageProcessPids(pid);
  assert.ok(before.length > 0, 'a web process runs');
  for (const each of before) kill(each, 'SIGKILL');
  return before;
}

const CASES = [
  {
    name: 'a logout: SIGTERM to Kivo, its web engine and its X server at once',
    ownDisplay: true,
    uploads: 1,
    async act({ pid, x }) {
      for (const each of [pid, ...webEnginePids(pid), x.pid]) kill(each, 'SIGTERM');
    },
  },
  {
    name: 'a logout that also ends the sound server and the stand-ins',
    ownDisplay: true,
    uploads: 1,
    async act({ pid, x }) {
      for (const each of [pid, ...webEnginePids(pid), x.pid, ...pulsePids()]) kill(each, 'SIGTERM');
      await endStandIns();
      await until('the program to end', () => programPids(program).length === 0, 30000);
      await startPulse();
      await restartStandIns();
    },
  },
  {
    name: "the page's process killed right after Save",
    uploads: 1,
    async act({ pid }) {
      await env.session.click(await env.session.find('#capture-stop'));
      await killPage(pid);
      await quitOnceSettled(pid);
    },
  },
  {
    name: "the page's process killed right after the capture was thrown away",
    uploads: 0,
    async act({ pid }) {
      const session = env.session;
      await session.execute('cancelNote(); return true;');
      await session.click(await until('the confirmation', () => session.find('#confirm-discard [data-action="confirm"]')));
      await killPage(pid);
      await quitOnceSettled(pid);
    },
  },
  {
    name: 'a store that refuses the rescued recording: the reloaded page asks at a quit, and the next quit stores it',
    uploads: 1,
    async act({ pid }) {
      const release = await lockCaptureStore();
      try {
        const refused = count(captureLog(), KEPT_OPEN);
        await killPage(pid);
        await until('the store to refuse the rescued recording', () => count(captureLog(), KEPT_OPEN) > refused, 30000);
        await until('the page to load again', () => pageProcessPids(pid).length > 0, 30000);
        // The tray's Quit goes to the reloaded page, whose quit the backend refuses while the
        // recording is only in memory: Kivo stays open and says so again.
        const asked = count(captureLog(), KEPT_OPEN);
        await sleep(3000);
        await quitFromTray(panel);
        await until('the quit to be refused', () => count(captureLog(), KEPT_OPEN) > asked, 30000);
        await sleep(2000);
        assert.deepEqual(programPids(program), [pid], 'Kivo stays open');
      } finally {
        release();
      }
      await sleep(1000);
      await quitFromTray(panel);
    },
  },
  {
    name: "the page's process killed twice, 200 ms apart, while recording",
    uploads: 1,
    async act({ pid }) {
      await killPage(pid);
      await sleep(200);
      for (const each of pageProcessPids(pid)) kill(each, 'SIGKILL');
      await until('the page to be loaded again after a pause', () => captureLog().includes('[kivo] loading the page again in 1 s'), 30000);
      await quitOnceSettled(pid);
    },
  },
];

// Quits from the tray once the page runs again (its process is new; the driver's session ended
// with the old one).
async function quitOnceSettled(pid) {
  await until('the page to load again', () => pageProcessPids(pid).length > 0, 60000);
  await sleep(3000);
  assert.deepEqual(programPids(program), [pid], 'Kivo survived the page');
  await quitFromTray(panel);
}

for (const [index, c] of CASES.entries()) {
  test(`a recording survives ${c.name}: sent ${c.uploads === 1 ? 'exactly once' : 'never'}`, { timeout: 240000 }, async () => {
    await setUp();
    const statusFile = path.join(env.dir, `status-${index}`);
    try {
      await withinLimit(230_000, () => rescue(c, statusFile));
    } finally {
      await endCase(env);
    }
  });
}

async function rescue(c, statusFile) {
  const x = c.ownDisplay ? await startXServer(env.dir) : null;
  if (x) xServers.push(x);
  await start(env, panel, statusFile, { x });
  const notes = `notes typed before ${c.name}`;
  const uuid = await recordWithNotes(env, notes);
  const pids = programPids(program);
  assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
  await c.act({ pid: pids[0], x, uuid });
  await until('the program to end', () => programPids(program).length === 0, 60000);
  if (!c.ownDisplay) assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
  await stopDriver(env);

  await start(env, panel, `${statusFile}-again`);
  await expectUploads(env, uuid, notes, c.uploads);
}
