// End-to-end tests of the real kivo-desktop, driven through WebKitWebDriver inside a private desktop
// session (tools/test-env/run: Xvfb, a private D-Bus, gnome-keyring's Secret Service, temporary HOME).
//
//   node --test shell_e2e.test.mjs   with KIVO_DESKTOP, KIVO_X11_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test, before, after } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { programPids } from '../../../tools/e2e/processes.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';

const program = process.env.KIVO_DESKTOP;
const probe = process.env.KIVO_X11_PROBE;

async function waitFor(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

let webDriver;
let driver;

// Starts the program in a new session and waits for its page.
async function startProgram() {
  driver = await webDriver.newSession({ binary: program });
  await waitFor('the page', () => driver.execute('return document.documentElement.dataset.ready === "true";'));
}

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  webDriver = await startDriver();
  await startProgram();
});

after(async () => {
  await driver?.close();
  await webDriver?.stop();
});

function window(title = 'Kivo') {
  try {
    return JSON.parse(execFileSync(probe, ['find', title], { encoding: 'utf8' }));
  } catch {
    return undefined;
  }
}

// What a second launch says on the terminal as it hands over to the running program.
const HANDED_OVER = '[kivo] Kivo is already running; showing its window\n';

function secondLaunch(args) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(program, args, { stdio: ['ignore', 'inherit', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('exit', (code) => resolve({ code, stderr, ms: Date.now() - started }));
  });
}

test('the main window opens on the embedded page', async () => {
  assert.equal(await driver.title(), 'Kivo');
  const main = window();
  assert.ok(main, 'a top-level window titled "Kivo"');
  assert.deepEqual([main.width, main.height], [1360, 860]);
  assert.deepEqual([main.min_width, main.min_height], [760, 560]);
  assert.equal(await driver.execute('return location.origin + location.pathname;'), 'kivo://app/index.html');
  assert.equal(await driver.execute('return document.documentElement.dataset.hashedScript;'), 'ran');
  assert.equal(await driver.execute('return document.documentElement.dataset.inlineScript ?? null;'), null);
  assert.equal(await driver.execute('return document.getElementById("version").textContent;'), 'Version 1.46.0');
});

test('unknown commands and mistyped arguments get the bridge refusals', async () => {
  assert.deepEqual(await driver.invoke('app_platform'), { value: 'windows' });
  assert.deepEqual(await driver.invoke('update_status'), { value: null });
  assert.deepEqual(await driver.invoke('stop_capture'), { error: 'not recording' });
  const stories = await driver.invoke('story_sources_list');
  assert.equal(stories.value?.signed_in, false);
  assert.deepEqual(await driver.invoke('App_platform'), { error: 'Command App_platform not found' });
  assert.deepEqual(await driver.invoke('set_capture_unsaved', { unsaved: 'yes' }), {
    error: 'invalid args `unsaved` for command `set_capture_unsaved`: invalid type: string "yes", expected a boolean',
  });
  assert.deepEqual(await driver.invoke('set_capture_unsaved', {}), {
    error:
      'invalid args `unsaved` for command `set_capture_unsaved`: command set_capture_unsaved missing required key unsaved',
  });
  assert.deepEqual(await driver.invoke('store_auth_token', { token: 't', seq: -1 }), {
    error: 'invalid args `seq` for command `store_auth_token`: invalid value: integer `-1`, expected u64',
  });
});

test('a second launch with a sign-in link hands it to the running program and exits at once', async () => {
  await driver.run(async () => {
    window.__signIns = [];
    await window.kivo.event.listen('auth-token', (event) => window.__signIns.push(event.payload));
  });
  const second = await secondLaunch(['kivo-desktop://auth?code=abc&state=xyz']);
  assert.deepEqual([second.code, second.stderr], [0, HANDED_OVER]);
  assert.ok(second.ms < 5000, `the second launch took ${second.ms} ms`);
  const heard = await waitFor('the auth-token event', () => driver.execute('return window.__signIns.length ? window.__signIns : null;'));
  assert.deepEqual(heard, [{ code: 'abc', state: 'xyz' }]);
  // The page handles the event and then drops the buffered copy; nothing is left for a later take.
  await waitFor('the buffered sign-in to be taken', async () => (await driver.invoke('take_pending_auth')).value === null);
});

test('closing the main window hides it and a second launch brings it back', async () => {
  const main = window();
  execFileSync(probe, ['close', String(main.id)]);
  await waitFor('the window to hide', () => window()?.viewable === false);
  const second = await secondLaunch([]);
  assert.deepEqual([second.code, second.stderr], [0, HANDED_OVER]);
  await waitFor('the window to come back', () => window()?.viewable === true);
  assert.deepEqual(await driver.invoke('app_platform'), { value: 'windows' });
});

test('a dribbling client and an oversized launch never make a second instance', async () => {
  const socketPath = join(process.env.XDG_RUNTIME_DIR, 'team.kivo.desktop.instance');
  assert.ok(existsSync(socketPath));
  const dribbler = createConnection(socketPath);
  await new Promise((resolve, reject) => dribbler.once('connect', resolve).once('error', reject));
  let closedBy = null;
  dribbler.on('close', () => {
    closedBy ??= 'instance';
  });
  dribbler.on('error', () => {});
  const timer = setInterval(() => dribbler.write('{'), 300);
  try {
    // Three 100 KB arguments: about 300 KB once encoded, over what a launch may hand over.
    const big = 'x'.repeat(100_000);
    const oversized = await secondLaunch([big, big, big]);
    assert.equal(oversized.code, 1);
    assert.match(oversized.stderr, /already running, but this launch's command line is too large/);

    // The dribbler is still connected; a plain launch is served beside it.
    const plain = await secondLaunch([]);
    assert.equal(plain.code, 0, plain.stderr);
    assert.ok(plain.ms < 5000, `the second launch took ${plain.ms} ms`);
    assert.ok(existsSync(socketPath), 'the running instance keeps its socket');

    // The dribbler is cut off at its deadline although it keeps sending.
    await waitFor('the dribbler to be cut off', () => closedBy === 'instance', 15000);
  } finally {
    clearInterval(timer);
    dribbler.destroy();
  }
  assert.deepEqual(await driver.invoke('app_platform'), { value: 'windows' });
  assert.equal(programPids(program).length, 1, 'one kivo-desktop runs');
});

test('the bearer token survives a restart in the Secret Service', async () => {
  assert.deepEqual(await driver.invoke('store_auth_token', { token: 'tok-e2e', seq: 1 }), {
    value: { seq: 1, stale: false, stored: true },
  });
  await driver.invoke('quit_app').catch(() => {});
  await driver.close();
  // The program quit; a new session starts it again.
  await waitFor('the first program to end', () => window() === undefined);
  await startProgram();
  assert.deepEqual(await driver.invoke('load_auth_token'), { value: { seq: 0, token: 'tok-e2e' } });
  const secret = execFileSync('secret-tool', ['lookup', 'service', 'com.kivo.desktop.auth'], { encoding: 'utf8' });
  assert.equal(secret, 'tok-e2e');
  // Nowhere else: no file under the temporary HOME holds the token in the clear.
  const search = spawnSync('grep', ['-rl', '--', 'tok-e2e', process.env.HOME], { encoding: 'utf8' });
  assert.equal(search.status, 1, `files holding the token: ${search.stdout}`);
});
