// scripts/run started while the member's Kivo already runs, against the real kivo-desktop inside a
// private desktop session (tools/test-env/run): it hands its launch to the running program, which
// shows its window, and starts nothing else; while another scripts/run is still building or
// starting Kivo it says which. Nothing here reaches the steps after those checks (the setup, the stand-ins, the build).
//
//   node --test scripts_run_e2e.test.mjs   with KIVO_DESKTOP, KIVO_X11_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { programPids, until } from '../../desktop/frontend/e2e/program_env.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = process.env.KIVO_DESKTOP;
const probe = process.env.KIVO_X11_PROBE;
const socket = path.join(process.env.XDG_RUNTIME_DIR, 'team.kivo.desktop.instance');
const started = [];
const madeFolders = [];

after(() => {
  for (const child of started) child.kill('SIGKILL');
  for (const folder of madeFolders) rmSync(folder, { recursive: true, force: true });
});

function mainWindow() {
  try {
    return JSON.parse(execFileSync(probe, ['find', 'Kivo'], { encoding: 'utf8' }));
  } catch {
    return undefined;
  }
}

// Runs a command of the checkout to its end: its exit code and what it said on standard error.
function run(command, args, env = {}) {
  return new Promise((resolve) => {
    execFile(command, args, { cwd: root, env: { ...process.env, ...env } }, (error, _stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stderr }));
  });
}

// scripts/run finds the program in its build folder: the one CTest built.
const scriptsRun = (env = {}) => run(path.join(root, 'scripts/run'), [], { KIVO_RUN_BUILD_DIR: path.resolve(path.dirname(program), '..'), ...env });

test('with no Kivo running, the hand-off launches nothing and lets scripts/run go on', async () => {
  assert.ok(program && probe, 'KIVO_DESKTOP and KIVO_X11_PROBE name the programs');
  const none = await run('node', ['tools/run/hand-to-running-kivo.mjs', program]);
  assert.deepEqual([none.code, none.stderr], [3, '']);
  assert.deepEqual(programPids(program), []);
  assert.equal(existsSync(socket), false, 'no Kivo was started');
});

test('a second scripts/run shows the running Kivo\'s window and starts nothing else', async () => {
  // Kivo makes itself the handler of its links at start with xdg-mime, run from a keeper process
  // of its own; a slow one keeps that keeper while the second run hands over, which is not a
  // second Kivo.
  const slow = mkdtempSync(path.join(os.tmpdir(), 'slow-xdg-mime-'));
  madeFolders.push(slow);
  writeFileSync(path.join(slow, 'xdg-mime'), '#!/bin/sh\nsleep 5\nexec /usr/bin/xdg-mime "$@"\n', { mode: 0o755 });
  const kivo = spawn(program, [], { stdio: 'ignore', env: { ...process.env, PATH: `${slow}:${process.env.PATH}` } });
  started.push(kivo);
  try {
    await until('the main window', () => mainWindow()?.viewable === true, 60000);
    execFileSync(probe, ['close', String(mainWindow().id)]);
    await until('the window to hide', () => mainWindow()?.viewable === false);

    const second = await scriptsRun();
    assert.deepEqual([second.code, second.stderr], [0, 'scripts/run: Kivo is already running; showing its window\n']);
    await until('the window to come back', () => mainWindow()?.viewable === true);
    assert.deepEqual(programPids(program), [kivo.pid], 'one kivo-desktop runs');
    assert.equal(existsSync(path.join(process.env.XDG_STATE_HOME, 'kivo-run', 'run.pid')), false, 'the second run went no further');
  } finally {
    // Ended here whatever failed, so that the next case finds no Kivo running.
    kivo.kill('SIGTERM');
    await until('Kivo to end', () => kivo.exitCode !== null || kivo.signalCode !== null);
  }
});

test('while another scripts/run is building or starting Kivo, a second one says which and ends', async () => {
  // A process whose command line is scripts/run's, named in run.pid as the running one names itself.
  const other = spawn('bash', ['-c', 'exec -a scripts/run sleep 60']);
  started.push(other);
  await until('the other run', () => existsSync(`/proc/${other.pid}/cmdline`));
  const folder = path.join(process.env.XDG_STATE_HOME, 'kivo-run');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  // [what the other run does, what the second says]
  const cases = [
    ['building', 'scripts/run: another scripts/run is building Kivo: its window shows once it is built\n'],
    ['starting', 'scripts/run: another scripts/run is starting Kivo: its window shows when it is ready\n'],
  ];
  for (const [step, said] of cases) {
    writeFileSync(path.join(folder, 'run.pid'), `${other.pid} ${step}\n`);
    const second = await scriptsRun();
    assert.deepEqual([second.code, second.stderr], [1, said], step);
    assert.equal(readFileSync(path.join(folder, 'run.pid'), 'utf8'), `${other.pid} ${step}\n`, 'the running one stays named');
  }
  other.kill();
});
