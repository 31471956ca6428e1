// What a recording shows while it runs: the live transcript's blocks, the transport state and its
// alerts, problem notifications for a member behind the call, the engine's warnings, Copy, the
// speaker-names toggle and what the recorder pill is told.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { calls, hear, line, openCapturePage, startNote, toasts } from './capture_fixture.mjs';
import { eventually, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const blocks = (p) =>
  p.page.$$eval('#live-transcript .lt-block', (nodes) =>
    nodes.map((node) => (node.classList.contains('lt-partial') ? 'partial ' + node.dataset.item + ': ' : 'final: ') + node.querySelector('.lt-text').textContent));
const delta = (p, item, text, speaker = 'them') => p.emit('capture-partial-delta', { item_id: item, speaker, delta: text });
const problems = (p) => calls(p, 'notify_capture_problem');
const withdrawn = (p) => calls(p, 'clear_capture_problem').map((args) => args.key);

test('partial text streams per item, and each final takes its own item’s place above what still streams', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  await delta(p, 'a', 'Hello');
  await delta(p, 'b', 'Other');
  await delta(p, 'a', ' there');
  assert.deepEqual(await blocks(p), ['partial a: Hello there', 'partial b: Other']);
  await hear(p, 'them', 'Hello there, everyone.', 1, 'a');
  assert.deepEqual(await blocks(p), ['final: Hello there, everyone.', 'partial b: Other']);
  await p.emit('capture-partial-retired', { item_id: 'b' });
  await delta(p, 'c', 'Still talking');
  await hear(p, 'me', 'My turn.', 4, 'd');
  assert.deepEqual(await blocks(p), ['final: Hello there, everyone.', 'final: My turn.', 'partial c: Still talking']);
  // A reconnect replays under new item ids: what streamed so far goes.
  await p.emit('capture-state', { state: 'reconnecting', message: '' });
  assert.deepEqual(await blocks(p), ['final: Hello there, everyone.', 'final: My turn.']);
  await p.close();
});

test('a long finished sentence starts a new paragraph: 161 characters ending in a full stop, not 160', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  for (const [length, expected] of [[160, 1], [161, 2]]) {
    await p.page.evaluate(() => ltResetFinals());
    const sentence = 'x'.repeat(length - 1) + '.';
    await hear(p, 'them', sentence, 1);
    await hear(p, 'them', 'Next.', 2);
    assert.equal((await blocks(p)).length, expected, length + ' characters');
  }
  // Another speaker always starts a new block; the same speaker mid-sentence continues.
  await p.page.evaluate(() => ltResetFinals());
  await hear(p, 'them', 'So the plan', 1);
  await hear(p, 'them', 'is simple.', 2);
  await hear(p, 'me', 'Good.', 3);
  assert.deepEqual(await blocks(p), ['final: So the plan is simple.', 'final: Good.']);
  await p.close();
});

test('the transport: reconnecting is quiet, offline is told once per entry, the sheet carries the stop', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.click('#capture-hide');
  const before = problems(p).length;
  await p.emit('capture-state', { state: 'reconnecting', message: 'Reconnecting…' });
  assert.deepEqual(await toasts(p), []);
  assert.equal(problems(p).length, before);

  await p.emit('capture-state', { state: 'offline', message: 'Kivo lost its connection.' });
  await p.emit('capture-state', { state: 'offline', message: 'Kivo lost its connection.' });
  assert.deepEqual(await toasts(p), ['Kivo lost its connection.']);
  const [stopped] = problems(p).slice(before);
  assert.equal(stopped.delaySecs, 0);
  assert.match(stopped.title, /^Transcript stopped at \d{1,2}:\d\d$/);
  assert.equal(stopped.body, 'kivo lost its connection. Your notes are safe.');

  await p.emit('capture-state', { state: 'live', message: '' });
  assert.ok(withdrawn(p).includes(stopped.key), 'back to live withdraws the stopped-transcript notification');
  await p.emit('capture-state', { state: 'offline', message: 'Kivo lost its connection.' });
  assert.equal((await toasts(p)).filter((t) => t === 'Kivo lost its connection.').length, 2, 'told again after a change');

  await p.page.click('#banner-open');
  assert.equal(await p.page.textContent('#capture-alert-body'), 'Kivo lost its connection. Your notes are safe.');
  await p.emit('capture-state', { state: 'unavailable', message: 'Transcription is unavailable right now.' });
  assert.equal(await p.page.textContent('#capture-alert-body'), 'Transcription is unavailable. Kivo is still recording and catches up when it’s back.');
  assert.equal((await toasts(p)).filter((t) => t.startsWith('Transcription is unavailable right now')).length, 0, 'no toast while the sheet shows');
  await p.close();
});

test('a silent microphone: no alert or notification while paused; on resume both, cleared by my next words', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.click('#capture-pause');
  assert.equal(await p.page.textContent('#capture-pause'), 'Resume listening');
  assert.ok(await p.page.locator('#capture-paused-label').isVisible());
  await p.emit('capture-warning', { kind: 'mic-unavailable', message: 'Kivo can’t hear your microphone.' });
  assert.deepEqual(problems(p), []);
  assert.ok(await p.page.locator('#capture-alert').isHidden());

  await p.page.click('#capture-pause');
  assert.equal(await p.page.textContent('#capture-alert-body'), 'Kivo can’t hear your microphone.');
  assert.match(await p.page.textContent('#capture-alert-title'), /^No audio since \d{1,2}:\d\d$/);
  assert.ok(await p.page.locator('#capture-check-mic').isVisible());
  const [asked] = problems(p);
  assert.equal(asked.delaySecs, 60);
  assert.match(asked.key, /^me:\d+$/);

  await hear(p, 'me', 'Can you hear me now?', 30);
  assert.ok(await p.page.locator('#capture-alert').isHidden());
  assert.deepEqual(withdrawn(p).filter((key) => key === asked.key).length, 1);

  // The call's silence waits for the engine's own recovery, and is kept among the call-side toasts.
  await p.page.click('#capture-hide');
  await p.emit('capture-warning', { kind: 'system-audio-silent', message: 'Kivo can’t hear the call.' });
  assert.ok((await toasts(p)).includes('Kivo can’t hear the call.'));
  await hear(p, 'me', 'Hello?', 40);
  assert.equal(await p.page.evaluate(() => !!captureAlerts.them), true);
  await p.emit('capture-warning', { kind: 'system-audio-recovered', message: 'Kivo hears the call again.' });
  assert.equal(await p.page.evaluate(() => !!captureAlerts.them), false);
  assert.ok(!(await toasts(p)).includes('Kivo can’t hear the call.'), 'the call-side toast goes');
  await p.close();
});

test('a silence warning belongs to its own recording: its time, one place on screen, and gone with the take or the member', async () => {
  const p = await openCapturePage(h);
  const micWords = 'Kivo can’t hear your microphone.';
  const callWords = 'Kivo can’t hear the call.';
  const warn = (kind, message) => p.emit('capture-warning', { kind, message });
  const silences = async () => (await toasts(p)).filter((text) => text === micWords || text === callWords);
  const now = () => p.page.evaluate(() => clockTime(Date.now()));
  const title = () => p.page.evaluate(() => captureAlertCopy(activeCaptureAlert())?.title ?? null);
  // A first recording hears words, is saved, and the next one starts ten minutes later.
  await startNote(p);
  await hear(p, 'me', 'Words of the first recording.', 1);
  p.engine.result = { transcript_jsonl: line('me', 'Words of the first recording.', 1), duration_seconds: 5, speakers: ['me'] };
  await p.page.click('#capture-stop');
  await p.page.waitForFunction(() => document.getElementById('capture-sheet').hidden);
  await p.page.clock.runFor(10 * 60_000);
  await startNote(p);
  const started = await now();
  await p.page.clock.runFor(2 * 60_000);
  await p.page.click('#capture-hide');
  await warn('mic-unavailable', micWords);
  assert.equal(await title(), 'No audio since ' + started, 'counted from this recording, not the last one');
  assert.deepEqual(await silences(), [micWords]);
  // Opened, the sheet's banner says it: the toast does not say it a second time.
  await p.page.click('#banner-open');
  assert.equal(await p.page.textContent('#capture-alert-body'), micWords);
  assert.deepEqual(await silences(), []);
  // Hidden again, a repeat is a toast once more, and my own words clear both.
  await p.page.click('#capture-hide');
  await warn('mic-unavailable', micWords);
  assert.deepEqual(await silences(), [micWords]);
  await hear(p, 'me', 'Back again.', 130);
  assert.deepEqual(await silences(), []);
  // Stop takes the microphone's toast; the call's stays to be read after the call, until the
  // member signs out.
  await warn('mic-unavailable', micWords);
  await warn('system-audio-silent', callWords);
  assert.deepEqual(await silences(), [micWords, callWords]);
  p.engine.result = { transcript_jsonl: line('me', 'Back again.', 130), duration_seconds: 200, speakers: ['me'] };
  await p.page.click('#banner-stop');
  await p.page.waitForFunction(() => !editorRecording && !savingNote);
  assert.deepEqual(await silences(), [callWords]);
  await p.page.evaluate(() => signOut());
  await p.page.waitForFunction(() => !document.getElementById('signin-gate').hidden);
  assert.deepEqual(await silences(), []);
  await p.close();
});

test('other warnings: a notification titled by kind for the member behind the call, and a toast', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.click('#capture-hide');
  const cases = [
    ['transcription-gap', 'Part of this call isn’t in the transcript'],
    ['transcription-unavailable', 'Transcription is unavailable'],
    ['transcription-catching-up', 'kivo will finish the transcript'],
    ['something-new', 'Check your recording'],
  ];
  for (const [kind, title] of cases) {
    await p.emit('capture-warning', { kind, message: 'About ' + kind });
    const asked = problems(p).at(-1);
    assert.equal(asked.title, title, kind);
    assert.equal(asked.body, 'About ' + kind);
    assert.equal(asked.delaySecs, 0);
    assert.match(asked.key, new RegExp('^warning:' + kind + ':\\d+$'));
  }
  await p.emit('capture-warning', { kind: 'transcription-gap', message: '' });
  assert.equal(problems(p).length, cases.length, 'a warning without a message is ignored');
  // Every warning notification of the recording is withdrawn when the take ends.
  p.engine.result = { transcript_jsonl: '', duration_seconds: 1, speakers: [] };
  await p.page.evaluate(() => stopRecording());
  for (const asked of problems(p)) assert.ok(withdrawn(p).includes(asked.key), asked.key);
  await p.close();
});

test('Copy takes every final line in speaking order, joined into paragraphs, even past the drawn 300 blocks', async () => {
  const p = await openCapturePage(h);
  const paragraphs = await p.page.evaluate(() => [
    liveTranscriptText([
      { speaker: 'them', text: 'Second.', at: 5 },
      { speaker: 'them', text: 'First.', at: 4 },
      { speaker: 'them:lin park', text: 'Named.', at: 30 },
      { speaker: 'me', text: 'Mine.', at: 31 },
      { speaker: 'me', text: 'Much later.', at: 200 },
      { speaker: 'me', text: 'Untimed.' },
    ]),
    liveTranscriptText([]),
  ]);
  assert.equal(paragraphs[0], 'Them: First. Second.\nLin Park: Named.\nYou: Mine.\nYou: Much later. Untimed.\n');
  assert.equal(paragraphs[1], '');

  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await startNote(p);
  await p.page.click('#capture-copy');
  assert.ok((await toasts(p)).includes('Nothing to copy yet — the transcript fills in as people talk.'));
  for (let i = 0; i < 400; i++) await hear(p, i % 2 ? 'them' : 'me', 'Line ' + i + '.', i * 10);
  assert.equal((await blocks(p)).length, 300);
  await p.page.click('#capture-copy');
  await eventually(async () => (await p.page.textContent('#capture-copy')) === 'Copied', 'copied');
  const copied = await p.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied.split('\n').length, 401);
  assert.ok(copied.startsWith('You: Line 0.\nThem: Line 1.\n'));
  await p.page.clock.runFor(1_500);
  assert.equal(await p.page.textContent('#capture-copy'), 'Copy');
  await p.close();
});

test('Check mic opens the sound settings, or says where they are', async () => {
  const p = await openCapturePage(h, { answers: { open_sound_input_settings: () => { throw 'no settings app'; } } });
  await startNote(p);
  await p.emit('capture-warning', { kind: 'mic-unavailable', message: 'Kivo can’t hear your microphone.' });
  await p.page.click('#capture-check-mic');
  await eventually(async () => (await toasts(p)).includes('Open Settings › Sound to check your mic.'), 'the platform’s words');
  await p.close();
});

test('the recorder pill is told the state when it is ready, and its Stop saves the capture', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await hear(p, 'me', 'For the pill.', 1);
  await p.page.click('#capture-pause');
  p.bridge.emits.length = 0;
  await p.emit('recorder-ready', {});
  const byName = Object.fromEntries(p.bridge.emits.map((e) => [e.name, e.payload]));
  const recStart = await p.page.evaluate(() => recStart);
  assert.deepEqual(Object.keys(byName).sort(), ['recorder-switch', 'recorder-sync', 'recorder-transcript']);
  assert.equal(byName['recorder-sync'].startedAt, recStart);
  assert.equal(byName['recorder-sync'].transport, 'live');
  assert.ok(byName['recorder-sync'].pausedAt > 0);
  assert.equal(byName['recorder-sync'].alert, null);
  assert.equal(byName['recorder-sync'].screenReading, false);
  assert.deepEqual(byName['recorder-transcript'], { lines: [{ speaker: 'me', text: 'For the pill.' }] });
  assert.equal(byName['recorder-switch'], null);

  // An alert reaches the pill with its copy.
  await p.page.click('#capture-pause');
  await p.emit('capture-state', { state: 'offline', message: '' });
  const sync = p.bridge.emits.filter((e) => e.name === 'recorder-sync').at(-1).payload;
  assert.equal(sync.transport, 'offline');
  assert.equal(sync.alert.kind, 'error');
  assert.equal(sync.alert.nudge, true);

  p.engine.result = { transcript_jsonl: line('me', 'For the pill.', 1), duration_seconds: 3, speakers: ['me'] };
  await p.emit('recorder-stop-requested', {});
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the save from the pill');
  assert.deepEqual(calls(p, 'set_recorder_indicator').at(-1), { visible: false });
  await p.close();
});

test('speaker names: no toggle unless the operator allows an app; on this platform it waits, then gives up', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  assert.ok(await p.page.locator('#capture-names').isHidden());
  p.engine.result = { transcript_jsonl: '', duration_seconds: 1, speakers: [] };
  await p.page.evaluate(() => stopRecording());

  h.service.reset();
  h.service.script({
    method: 'POST',
    path: 'realtime/transcription-session',
    status: 200,
    body: { value: 'ek_names', model: 'm', ws_url: 'wss://localhost/x', session_ttl_seconds: 600, speaker_names: true, mic_auto_select: false },
  });
  await p.page.click('#capture-record');
  await p.page.waitForFunction(() => editorRecording === true);
  assert.equal(p.engine.starts.at(-1).speaker_names, true);
  assert.equal(await p.page.textContent('#capture-names'), 'Name speakers from Zoom');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.speakerNamesAllowed')), '{"zoom":false,"teams":false}');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.micAutoSelectAllowed')), '0');

  await p.page.click('#capture-names');
  await eventually(async () => (await p.page.textContent('#capture-names')) === 'Waiting for macOS permission…', 'the wait');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.zoomSpeakerNames')), '1');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.speakerNamesZoom')), '1');
  for (let i = 0; i < 61; i++) await p.page.clock.runFor(3_000);
  await eventually(async () => (await p.page.textContent('#capture-names')) === 'Name speakers from Zoom', 'the wait gives up');
  assert.ok(calls(p, 'accessibility_trusted').length <= 60);

  // The microphone picker is hidden where the operator does not allow the automatic choice.
  await p.page.evaluate(() => openDesktopPreferences());
  assert.ok(await p.page.locator('#pref-mic-row').isHidden());
  await p.close();
});
