// Recording, saving and syncing end to end in the real kivo-desktop, driven through WebKitWebDriver
// inside a private desktop session (tools/test-env/run: Xvfb, private D-Bus with the keyring,
// private PulseAudio whose "mic" sink's monitor is the default input and "spk" the default
// output). Speech is made by espeak-ng and played into those sinks; the realtime stand-in
// transcribes every committed segment as "launch review line <n>" (one test uses a second one that
// recognises the words said, as scripts/run starts it); the service stand-in takes the
// sign-in, mints transcription sessions for the realtime stand-in and receives the captures. Sign-in
// goes through the system browser: a stand-in browser registered as the desktop's https handler
// follows the sign-in page to its kivo-desktop:// link and hands it to the program by a second
// launch.
//
//   tools/test-env/run node --test desktop/frontend/e2e/capture_flow.test.mjs
//   with KIVO_DESKTOP, KIVO_X11_PROBE and KIVO_NOTIFICATION_SERVER set (CTest sets them)
//
// With KIVO_TEST_KEYRING=0 the session has no Secret Service: the capture store keeps its key in
// a file, and a sign-in does not outlive the program.

import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { makeLocalhostCertificate } from '../../../tools/fake-service/certificate.mjs';
import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, programPids as runningPrograms, startChild, startRealtime as startRealtimeStandIn, stopChild, trustStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const probe = process.env.KIVO_X11_PROBE;
const notificationServer = process.env.KIVO_NOTIFICATION_SERVER;

const CREDENTIAL = 'ek_e2e_capture_flow';
const NO_KEYRING = process.env.KIVO_TEST_KEYRING === '0';
const KEY_IN_FILE_NOTICE = 'No keyring is running, so Kivo keeps the key of your saved captures in a file that only your account can read: file permissions alone protect it. When a keyring runs, Kivo moves the key into it.';
const HEARD = /launch review line \d+/g; // the realtime stand-in's line texts, in running text
const TRANSCRIPT_EXISTS = 'That meeting already has a different recording, so this one wasn’t attached.';
// A lone 1920 x 1080 screen: the pill hangs 16 px past the right edge, vertically centred.
const PILL = { x: 1920 - 84 + 16, y: (1080 - 106) / 2, width: 84, height: 106 };

let dir;
let certificate;
let realtime;
let service;
let notifications;
let driver;
let session;

// --- helper processes ------------------------------------------------------------------------

// The scripted stand-in answers every segment with "launch review line <n>"; with `recognize` it
// transcribes what it hears instead, as scripts/run starts it.
async function startRealtime({ recognize = false } = {}) {
  const child = await startRealtimeStandIn(certificate, CREDENTIAL, recognize ? null : 'launch review line {n}');
  // {"handshakes","refused","commits","samples","close_frames"} as the stand-in counts them now.
  child.stats = async () => {
    const seen = child.lines.length;
    child.stdin.write('stats\n');
    const line = await until('the realtime stand-in stats', () => child.lines.slice(seen).find((l) => l.line.startsWith('{')));
    return JSON.parse(line.line);
  };
  return child;
}

async function startNotifications() {
  const child = startChild(notificationServer, []);
  child.events = () => child.lines.map((l) => ({ ...JSON.parse(l.line), at: l.at }));
  await until('the notification stand-in to own its name', () => child.events().some((e) => e.event === 'ready') || child.exitCode !== null);
  assert.equal(child.exitCode, null, 'the notification stand-in owns org.freedesktop.Notifications');
  return child;
}

let browserLog = () => '';

// Speech files, made once per phrase and voice.
const spoken = new Map();
async function speak(phrase, device, voice = 'en') {
  let file = spoken.get(voice + phrase);
  if (!file) {
    file = path.join(dir, `speech-${spoken.size}.wav`);
    execFileSync('espeak-ng', ['-v', voice, '-w', file, phrase]);
    spoken.set(voice + phrase, file);
  }
  await promisify(execFile)('paplay', [`--device=${device}`, file]);
}

function findWindow(title) {
  try {
    return JSON.parse(execFileSync(probe, ['find', title], { encoding: 'utf8' }));
  } catch {
    return undefined;
  }
}

function focusedWindow() {
  return JSON.parse(execFileSync(probe, ['focused'], { encoding: 'utf8' }));
}

// Another application takes the input focus (there is no window manager to do it), so the
// program's windows lose it. Resolves with the child; stopping it gives the focus back to nobody.
async function focusAnotherApp() {
  const child = startChild(probe, ['focus-other', 'Other app']);
  await until('the other window to hold the focus', () => child.lines.length > 0 || child.exitCode !== null);
  assert.ok(child.lines.length > 0, 'the other window took the input focus');
  return child;
}

// --- the service ------------------------------------------------------------------------------

function postJson(url, body, bearer) {
  return new Promise((resolve, reject) => {
    const request = https.request(url, {
      method: 'POST',
      ca: certificate.cert,
      // A connection of its own, never one the stand-in may be closing after its keep-alive time.
      agent: false,
      headers: { 'content-type': 'application/json', authorization: `Bearer ${bearer}` },
    }, (response) => {
      let text = '';
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null }));
    });
    request.on('error', reject);
    request.end(JSON.stringify(body));
  });
}

function capturePosts(uuid) {
  return service.requests('captures', 'POST').filter((entry) => entry.body && entry.body.client_capture_uuid === uuid);
}

function transcriptLines(capture) {
  return String(capture.transcript_jsonl || '').split('\n').filter((line) => line && line !== '{}').map((line) => JSON.parse(line));
}

// --- the program ------------------------------------------------------------------------------

async function openProgram() {
  const opened = await driver.newSession({ binary: program });
  await until('the page to load', () => opened.execute("return document.documentElement.dataset.ready === 'true';"), 30000);
  return opened;
}

async function invoke(command, args) {
  const answer = await session.invoke(command, args);
  if ('error' in answer) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

async function storeLists(uuid) {
  const pending = await invoke('pending_captures');
  const failed = await invoke('failed_captures');
  return {
    pending: pending.some((row) => row.client_capture_uuid === uuid),
    failed: failed.some((row) => row.client_capture_uuid === uuid),
  };
}

function syncLine() {
  return session.execute("return document.querySelector('#sync-status').textContent.trim();");
}

// What the live transcript shows as final lines, as the stand-in's line texts.
async function liveLines() {
  const text = await session.execute(
    "return [...document.querySelectorAll('#live-transcript .lt-block.lt-final')].map((b) => b.textContent).join(' ');",
  );
  return text.match(HEARD) ?? [];
}

// Opens a note composer that records at once and answers the composer's client capture id once it
// records. The permission explanation shows only on an installation's first recording (the first
// page test checks it); a test run alone answers it here.
async function recordNote() {
  await session.click(await session.find('#new-note'));
  await until('the recording to start', async () => {
    if (await session.execute("return !document.querySelector('#permission-gate').hidden;"))
      await session.click(await session.find('#permission-continue'));
    return session.execute('return editorRecording === true;');
  });
  return session.execute('return editorCaptureUuid;');
}

// Plays a phrase into the microphone and waits until the live transcript shows a final line that
// was not there before; answers every final line shown.
async function speakAndHear(phrase = 'Good morning everyone, let us go through the launch plan.') {
  const before = (await liveLines()).length;
  await speak(phrase, 'mic');
  return until('a final line in the live transcript', async () => {
    const lines = await liveLines();
    return lines.length > before ? lines : null;
  });
}

async function stopAndSave() {
  await session.click(await session.find('#capture-stop'));
  await until('the recording to stop', () => session.execute('return editorRecording === false;'));
}

// Stops a recording started with recordNote: the composer saves what it has (a silent note with no
// title saves nothing); the sheet closes once the capture is queued and the queue empties once the
// service has it, so no upload is left to meet a later test's scripted answers.
async function stopRecordingAndSettle() {
  await stopAndSave();
  await until('the composer to close with nothing left to send', () =>
    session.execute("return document.querySelector('#capture-sheet').hidden && readOutbox().length === 0;"));
}

// --- set-up -------------------------------------------------------------------------------------

before(async () => {
  assert.ok(program && probe && notificationServer, 'KIVO_DESKTOP, KIVO_X11_PROBE and KIVO_NOTIFICATION_SERVER name the programs');
  assert.ok(process.env.KIVO_TEST_ENV_INSIDE, 'runs inside tools/test-env/run (it writes the desktop\'s https handler)');
  dir = mkdtempSync(path.join(process.env.KIVO_TEST_ENV_ROOT ?? tmpdir(), 'capture-flow-'));
  mkdirSync(path.join(dir, 'certificate'));
  certificate = makeLocalhostCertificate(path.join(dir, 'certificate'));
  realtime = await startRealtime();
  service = await startFakeService({
    port: 0,
    certificate,
    realtimeUrl: `wss://localhost:${realtime.port}/v1/realtime`,
    realtimeCredential: CREDENTIAL,
  });
  notifications = await startNotifications();
  browserLog = installBrowser(dir, program);
  trustStandIn(certificate, service);
  driver = await startDriver();
  session = await openProgram();
  // The build's service origin is https://localhost:8443; a development build takes the stand-in's
  // from local storage at load.
  await session.execute("localStorage.setItem('kivo.api_base', arguments[0]); setTimeout(() => location.reload(), 0); return true;", [service.origin]);
  await until('the page to load against the stand-in', () =>
    session.execute("return typeof API_BASE !== 'undefined' && API_BASE === arguments[0] && document.documentElement.dataset.ready === 'true';", [service.origin]));
}, { timeout: 90000 });

after(() => endProgramEnv({ session, driver, service, dir }));

// --- tests --------------------------------------------------------------------------------------

async function signIn() {
  await until('the sign-in gate', () => session.execute("return !document.querySelector('#signin-gate').hidden;"));
  await session.click(await session.find('#signin-slack'));
  await until('the sign-in to finish', () =>
    session.execute("return typeof getToken === 'function' && !!getToken() && document.querySelector('#signin-gate').hidden;"), 30000);
}

test('signing in goes through the system browser and the kivo-desktop link', { timeout: 60000 }, async () => {
  await signIn();
  const log = browserLog();
  assert.match(log, new RegExp(`^open ${service.origin}/desktop/signin\\?`, 'm'), log);
  assert.match(log, /^link kivo-desktop:\/\/auth\?code=/m, log);
  assert.equal(service.requests('token/exchange', 'POST').length, 1);
});

test('the program records call audio through the realtime stand-in over TLS', { timeout: 60000 }, async () => {
  // The page tests below speak into the microphone; this one plays into the default output, whose
  // monitor is the call side, and drives the backend alone.
  await session.record('capture-partial');
  const minted = await postJson(`${service.origin}/api/desktop/v1/realtime/transcription-session`, {}, service.tokenFor('u-ada'));
  assert.equal(minted.status, 200);
  assert.equal(await invoke('start_capture', { session: minted.body }), null);
  await speak('Sounds good, I have the numbers for the launch ready here.', 'spk');
  const heard = await until('a final line', async () => {
    const lines = await session.heard('capture-partial');
    return lines.find((line) => /^launch review line \d+$/.test(line.text ?? ''));
  });
  const result = await invoke('stop_capture');
  assert.equal(heard.speaker, 'them');
  assert.ok(transcriptLines(result).some((line) => line.text === heard.text && line.speaker === 'them'), result.transcript_jsonl);
  const stats = await realtime.stats();
  assert.equal(stats.refused, 0, 'the minted credential is the one the realtime stand-in expects');
  assert.ok(stats.handshakes >= 1);
});

test('speech played into the call is transcribed by the recognising stand-in as the words said', { timeout: 90000 }, async () => {
  const recognizer = await startRealtime({ recognize: true });
  let started = false;
  try {
    await session.record('capture-partial');
    await session.record('capture-partial-delta');
    const minted = await postJson(`${service.origin}/api/desktop/v1/realtime/transcription-session`, {}, service.tokenFor('u-ada'));
    const live = { ...minted.body, ws_url: `wss://localhost:${recognizer.port}/v1/realtime` };
    assert.equal(await invoke('start_capture', { session: live }), null);
    started = true;
    // The US English voice, which the recogniser's US English model follows best.
    await speak('Hello world. The meeting starts at ten.', 'spk', 'en-us');
    const heard = await until('a recognised line', async () => {
      const lines = await session.heard('capture-partial');
      // Which words come back after the program's capture path varies from run to run (the
      // recogniser's own test checks the words themselves); here the line must be the recogniser's,
      // not the scripted stand-in's, and hold words.
      return lines.find((line) => !/launch review line/.test(line.text ?? '') && /\b[a-z]+\b.*\b[a-z]+\b/i.test(line.text ?? ''));
    }, 45000).catch(async (error) => {
      const lines = (await session.heard('capture-partial')).map((line) => line.text);
      throw new Error(`${error.message}; lines ${JSON.stringify(lines)}; stand-in ${JSON.stringify(await recognizer.stats())}`);
    });
    const deltas = await session.heard('capture-partial-delta');
    assert.equal(heard.speaker, 'them');
    assert.ok(deltas.some((d) => d.item_id === heard.item_id), 'words streamed before the final line');
  } finally {
    if (started) await invoke('stop_capture');
    await stopChild(recognizer);
  }
});

test('a recorded note is saved, sent once and settled in the store', { timeout: 90000 }, async () => {
  // The first recording of an installation explains the permissions first.
  await session.click(await session.find('#new-note'));
  await until('the permission explanation', async () => session.displayed(await session.find('#permission-gate')));
  await session.click(await session.find('#permission-continue'));
  await until('the recording to start', () => session.execute('return editorRecording === true;'));
  assert.equal(await session.execute("return localStorage.getItem('kivo.permission_primed');"), '1');
  const uuid = await session.execute('return editorCaptureUuid;');
  assert.ok(await session.displayed(await session.find('#capture-sheet')));
  const postsBefore = service.requests('captures', 'POST').length;

  const heard = await speakAndHear();
  await stopAndSave();

  const [post] = await until('the capture to reach the service', () => capturePosts(uuid).length ? capturePosts(uuid) : null);
  const texts = transcriptLines(post.body).map((line) => line.text);
  assert.ok(texts.length && texts.every((text) => /^launch review line \d+$/.test(text)), post.body.transcript_jsonl);
  for (const line of heard) assert.ok(texts.includes(line), `"${line}" was shown live but not sent: ${texts}`);
  await until('the store to let the capture go', async () => {
    const listed = await storeLists(uuid);
    return !listed.pending && !listed.failed;
  });
  assert.equal(await invoke('load_capture', { uuid }), null);
  await until('the sync line to settle', async () => (await syncLine()) === 'Synced');
  // Another pass sends nothing more.
  await session.run(() => drainOutbox());
  assert.equal(service.requests('captures', 'POST').length - postsBefore, 1);
});

test('a capture the service refuses with 5xx waits and goes out once the service recovers', { timeout: 90000 }, async () => {
  service.script({ method: 'POST', path: 'captures', status: 503, times: 0 });
  const uuid = await recordNote();
  await speakAndHear();
  await stopAndSave();

  await until('the refused upload', () => capturePosts(uuid).length > 0);
  await until('the sync line to show it waiting', async () => (await syncLine()) === 'Syncing… 1');
  assert.deepEqual(await storeLists(uuid), { pending: true, failed: false });

  service.reset(); // forgets the 5xx script (and the request log)
  await session.run(() => drainOutbox());
  await until('the capture to reach the service', () => capturePosts(uuid).length === 1);
  await until('the store to let the capture go', async () => !(await storeLists(uuid)).pending);
  await until('the sync line to settle', async () => (await syncLine()) === 'Synced');
  assert.equal(capturePosts(uuid).length, 1);
});

test('a recording killed mid-way comes back from its last checkpoint and is sent once', { timeout: 120000 }, async () => {
  const uuid = await recordNote();
  const heard = await speakAndHear();
  await session.run(() => runCheckpoint());
  const row = await until('the checkpoint in the store', async () =>
    (await invoke('pending_captures')).find((r) => r.client_capture_uuid === uuid));
  const checkpointed = transcriptLines(JSON.parse(row.payload)).map((line) => line.text);
  for (const line of heard) assert.ok(checkpointed.includes(line), `"${line}" was shown live but not checkpointed: ${checkpointed}`);

  const pids = runningPrograms(program);
  assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  await until('the program to die', () => runningPrograms(program).length === 0);
  assert.equal(capturePosts(uuid).length, 0, 'nothing was sent before the crash');

  // The driver's session died with the program; a fresh driver starts it again.
  await driver.stop();
  driver = await startDriver();
  session = await openProgram();
  // Without a keyring the sign-in outlives the program in its private token file, as it does in
  // the keyring: the recovered capture goes up with no sign-in.
  if (NO_KEYRING) {
    const tokenFile = path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop', 'kivo.token');
    assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
  }
  const [post] = await until('the recovered capture to reach the service', () => capturePosts(uuid).length ? capturePosts(uuid) : null, 30000);
  assert.deepEqual(transcriptLines(post.body).map((line) => line.text), checkpointed);
  await until('the store to let the capture go', async () => !(await storeLists(uuid)).pending);
  await session.run(() => drainOutbox());
  assert.equal(capturePosts(uuid).length, 1);
});

test('without a keyring the store keeps its key in a private file and says so once', { skip: !NO_KEYRING }, async () => {
  const keyFile = path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop', 'capture-store.key');
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  const told = notifications.events().filter((e) => e.event === 'notify' && e.body === KEY_IN_FILE_NOTICE);
  assert.equal(told.length, 1, 'told once, across the restart');
});

test('losing the focus while recording shows the recorder pill; focusing the main window hides it', { timeout: 60000 }, async () => {
  await invoke('focus_main_window');
  await until('the main window to hold the focus', () => focusedWindow().title === 'Kivo');
  await recordNote();
  // While the main window keeps the focus there is no pill.
  assert.equal(focusedWindow().title, 'Kivo');
  assert.ok(!findWindow('Recording')?.viewable, 'no recorder window while the main window is in front');
  const other = await focusAnotherApp();
  try {
    const pill = await until('the recorder window', () => findWindow('Recording')?.viewable && findWindow('Recording'));
    assert.deepEqual({ x: pill.x, y: pill.y, width: pill.width, height: pill.height }, PILL);
    await invoke('focus_main_window');
    await until('the recorder window to go', () => !findWindow('Recording')?.viewable);
  } finally {
    await stopChild(other);
    await stopRecordingAndSettle();
  }
});

test('a press on Stop stops the recording even when the sheet redraws before the button is let go', { timeout: 60000 }, async () => {
  await invoke('focus_main_window');
  await recordNote();
  // Bringing the main window forward redraws the sheet while the button is held down, as when a
  // test (or a member) presses Stop just after the tray opened the recording.
  await session.execute("setTimeout(() => window.kivo.invoke('focus_main_window'), 100); return true;");
  await session.pressAndRelease(await session.find('#capture-stop'), 800);
  await until('the recording to stop', () => session.execute('return editorRecording === false;'), 5000);
  await until('the composer to close with nothing left to send', () =>
    session.execute("return document.querySelector('#capture-sheet').hidden && readOutbox().length === 0;"));
});

test('a capture problem is announced after its delay unless it is cleared first', { timeout: 60000 }, async () => {
  await invoke('focus_main_window');
  await recordNote();
  const other = await focusAnotherApp();
  try {
    // Cleared at once: nothing arrives, even well after its delay.
    const seen = notifications.events().length;
    await invoke('notify_capture_problem', { key: 'e2e:cleared', title: 'Cleared problem', body: 'Never shown.', delaySecs: 3 });
    await invoke('clear_capture_problem', { key: 'e2e:cleared' });
    await sleep(5000);
    assert.deepEqual(notifications.events().slice(seen).filter((e) => e.event === 'notify'), []);

    const asked = Date.now();
    await invoke('notify_capture_problem', {
      key: 'e2e:shown', title: 'No audio since 10:04', body: 'kivo is still listening. Check your mic is on and unmuted.', delaySecs: 1,
    });
    const shown = await until('the notification', () => notifications.events().slice(seen).find((e) => e.event === 'notify'), 15000);
    assert.deepEqual({ summary: shown.summary, body: shown.body }, {
      summary: 'No audio since 10:04', body: 'kivo is still listening. Check your mic is on and unmuted.',
    });
    assert.ok(shown.at - asked >= 1000, `shown ${shown.at - asked} ms after it was asked for`);
  } finally {
    await stopChild(other);
    await invoke('focus_main_window');
    await stopRecordingAndSettle();
  }
});

test('a 409 "transcript_exists" lands in the review list with its reason', { timeout: 90000 }, async () => {
  service.script({ method: 'POST', path: 'captures', status: 409, body: { error: 'conflict', message: 'transcript_exists' } });
  const uuid = await recordNote();
  await speakAndHear();
  await stopAndSave();

  await until('the refused upload', () => capturePosts(uuid).length > 0);
  await until('the sync line to count it', async () => (await syncLine()).endsWith('1 couldn’t sync'));
  assert.deepEqual(await storeLists(uuid), { pending: false, failed: true });
  await session.click(await session.find('#sync-status'));
  await until('the review list', async () => session.displayed(await session.find('#failed-captures')));
  const reasons = await session.execute(
    "return [...document.querySelectorAll('#failed-captures .failed-reason')].map((r) => r.textContent.trim());",
  );
  assert.deepEqual(reasons, [TRANSCRIPT_EXISTS]);
});
