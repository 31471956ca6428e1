// Recording from the main page: the first-run explanation, the transcription session handed to the
// engine, the refusals, stuck starts, session refreshes, crash-safe checkpoints, stopping a take
// (with the live lines as the fallback), takes on the capture's clock and the capture record.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { captureStore } from './capture_store_fake.mjs';
import { calls, fakeEngine, hear, line, openCapturePage, startNote, toasts } from './capture_fixture.mjs';
import { eventually, startHarness } from './harness.mjs';
import { dialogKeyboard } from './meetings_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const refusals = (p) => calls(p, 'capture_log').map((args) => args.reason);
const sheetShown = (p) => p.page.evaluate(() => !document.getElementById('capture-sheet').hidden);

test('the first recording explains what it listens to (no permission to ask on Linux), then starts the engine with the service’s session', async () => {
  h.service.reset();
  const p = await openCapturePage(h, { primed: false, storage: { 'kivo.micPreference': 'system' } });
  await p.page.click('#new-note');
  await eventually(async () => !(await p.page.locator('#permission-gate').isHidden()), 'the explanation');
  assert.match(await p.page.textContent('#permission-gate'), /What Kivo listens to/);
  assert.deepEqual(refusals(p), ['permission_primer']);
  assert.equal(p.engine.starts.length, 0);

  await p.page.click('#permission-continue');
  await p.page.waitForFunction(() => editorRecording === true);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.permission_primed')), '1');
  const [mint] = h.service.requests('realtime/transcription-session', 'POST');
  assert.deepEqual(mint.body, { language: 'en' });
  const [session] = p.engine.starts;
  assert.match(session.value, /^ek_/);
  assert.equal(session.model, 'gpt-4o-transcribe');
  for (const [key, value] of Object.entries({
    speaker_names: false, speaker_names_teams: false, speaker_names_on: false, separate_speakers_on: false,
    shared_screens_on: false, shared_screens_zoom_call: false, meeting_link: false, mic_preference: 'system',
  })) assert.equal(session[key], value, key);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.micAutoSelectAllowed')), '1');
  assert.ok(await sheetShown(p));
  assert.equal(await p.page.textContent('#capture-stop'), 'Stop');
  assert.ok(await p.page.locator('#capture-record').isHidden());
  assert.deepEqual(calls(p, 'set_tray_recording').at(-1).recording.title, 'Untitled note');
  // The sheet names an untitled capture as its row in the meetings list and the sync review will.
  assert.equal(await p.page.getAttribute('#capture-title', 'placeholder'), 'Untitled capture');
  assert.deepEqual(p.problems, []);
  await p.close();
});

// Under the two things it listens to, the explanation says who can read a recording, in the
// audience words' first-run line: the service's when it serves one, and a plain sentence when the
// served words have none or a blank one.
test('the explanation carries the audience words’ first-run line', async () => {
  const cases = [
    { name: 'none served', served: null, line: 'Kivo takes notes in your meetings. Everything starts private to you.' },
    { name: 'served', served: 'Recordings start private to you.', line: 'Recordings start private to you.' },
    { name: 'served blank', served: '  ', line: 'Kivo takes notes in your meetings. Everything starts private to you.' },
  ];
  for (const c of cases) {
    h.service.reset();
    if (c.served !== null) {
      h.service.script({ method: 'GET', path: 'meetings/audience-copy', status: 200, times: 0, body: { workspace: 'Analytical Engines', copy: { version: 6, copy: { firstrun: c.served } } } });
    }
    const p = await openCapturePage(h, { primed: false });
    await eventually(() => p.page.evaluate(() => audienceWorkspace === 'Analytical Engines'), c.name + ': the audience words');
    await p.page.click('#new-note');
    await eventually(async () => !(await p.page.locator('#permission-gate').isHidden()), c.name + ': the explanation');
    assert.equal(await p.page.textContent('#permission-gate .permission-list + p'), c.line, c.name);
    await p.close();
  }
  h.service.reset();
});

test('not now on the explanation, or Escape, starts nothing, leaves nothing open and gives the focus back to New note', async () => {
  const p = await openCapturePage(h, { primed: false });
  const focused = () => p.page.evaluate(() => document.activeElement?.id ?? null);
  await p.page.click('#new-note');
  await p.page.click('#permission-not-now');
  assert.ok(await p.page.locator('#permission-gate').isHidden());
  assert.equal(await focused(), 'new-note');
  assert.equal(await sheetShown(p), false);
  assert.equal(p.engine.starts.length, 0);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.permission_primed')), null);
  // With the keyboard: Tab stays on its two buttons, and Escape is Not now.
  await p.page.focus('#new-note');
  await p.page.keyboard.press('Enter');
  const { focus, ...keys } = await dialogKeyboard(p, '#permission-gate');
  assert.deepEqual(keys, { startsInside: true, trapped: true, gone: true });
  assert.equal(await focused(), 'new-note', 'Escape hands the focus to New note, not the view');
  assert.equal(await sheetShown(p), false);
  assert.equal(p.engine.starts.length, 0);
  await p.close();
});

test('every refusal to start is told to the member and logged by its reason only', async () => {
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  const cases = [
    {
      name: 'the service cannot mint a session',
      script: { method: 'POST', path: 'realtime/transcription-session', status: 500 },
      toast: 'Couldn’t start transcription — check your connection.',
      reason: 'mint_failed',
    },
    {
      name: 'the person has not said yes',
      script: { method: 'POST', path: 'realtime/transcription-session', status: 403, body: { reason: 'needs_opt_in', message: 'Ask Lin first.' } },
      toast: 'Ask Lin first.',
      reason: 'needs_opt_in',
    },
    {
      name: 'the same without a message',
      script: { method: 'POST', path: 'realtime/transcription-session', status: 403, body: { reason: 'needs_opt_in' } },
      toast: 'This conversation isn’t recorded unless the person it’s with says yes on the meeting page.',
      reason: 'needs_opt_in',
    },
    {
      name: 'the engine refuses',
      engineError: 'Couldn\'t start transcription — connection timed out.',
      toast: 'Couldn\'t start transcription — connection timed out.',
      reason: 'engine_refused',
    },
  ];
  for (const c of cases) {
    h.service.reset();
    if (c.script) h.service.script(c.script);
    engine.startError = c.engineError ?? null;
    const before = refusals(p).length;
    await p.page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
    await p.page.click('#new-note');
    await eventually(async () => (await toasts(p)).includes(c.toast), c.name + ': ' + c.toast);
    await p.page.waitForFunction(() => !recordingStarting);
    assert.deepEqual(refusals(p).slice(before), [c.reason], c.name);
    assert.equal(await p.page.evaluate(() => editorRecording), false, c.name);
    assert.equal(await sheetShown(p), false, c.name + ': nothing typed, the sheet closes again');
  }
  engine.startError = null;

  // A second New note while recording surfaces the running capture and starts nothing.
  h.service.reset();
  await startNote(p);
  await p.page.click('#capture-hide');
  assert.equal(await sheetShown(p), false);
  const starts = engine.starts.length;
  await p.page.click('#new-note');
  await eventually(async () => (await toasts(p)).includes('You’re already taking notes — here they are.'), 'the running capture');
  assert.ok(await sheetShown(p));
  assert.equal(engine.starts.length, starts);
  assert.equal(refusals(p).at(-1), 'already_recording');
  // Telemetry carries the reasons, never a title.
  const refused = h.service.requests('telemetry', 'POST').filter((r) => r.body.event === 'desktop_capture_refused');
  assert.ok(refused.every((r) => Object.keys(r.body.properties).join() === 'reason'));
  await p.close();
});

test('New note never replaces a composer whose work exists only there', async () => {
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  const cases = [
    {
      name: 'typed notes',
      setUp: async () => {
        await p.page.evaluate(() => openEditor('note', false));
        await p.page.fill('#capture-notes', 'draft agenda');
      },
    },
    {
      name: 'a recorded take',
      setUp: async () => {
        await startNote(p);
        engine.result = { transcript_jsonl: line('me', 'Kept.', 1), duration_seconds: 3, speakers: ['me'] };
        await p.page.evaluate(() => stopRecording());
      },
    },
  ];
  for (const c of cases) {
    await c.setUp();
    const id = await p.page.evaluate(() => editorCaptureUuid);
    await p.page.evaluate(() => hideCaptureSheet());
    await p.page.evaluate(() => startNewNote());
    assert.equal(await p.page.evaluate(() => editorCaptureUuid), id, c.name);
    assert.equal(await sheetShown(p), true, c.name + ': the composer shows');
    assert.equal(refusals(p).at(-1), 'unsaved_note', c.name);
    await p.page.evaluate(() => discardNote());
  }
  await p.close();
});

test('a start stuck in its preparation for two minutes is cleared by the next New note, which proceeds', async () => {
  h.service.reset();
  // The backend never answers the first start's question (a request to the service has its own
  // time limit).
  let asked = 0;
  const p = await openCapturePage(h, { answers: { capture_needs_restart: () => (asked++ ? false : new Promise(() => {})) } });
  await p.page.click('#new-note');
  await eventually(() => asked === 1, 'the start under way');
  await p.page.evaluate(() => document.getElementById('new-note').click());
  await eventually(async () => (await toasts(p)).includes('You’re already taking notes — here they are.'), 'refused while starting');
  assert.equal(refusals(p).at(-1), 'start_in_flight');

  await p.page.clock.runFor(120_000);
  await p.page.evaluate(() => document.getElementById('new-note').click());
  await p.page.waitForFunction(() => editorRecording === true);
  assert.ok(refusals(p).includes('stale_start'));
  assert.equal(p.engine.starts.length, 1);
  await p.close();
});

test('New note when the service does not answer: the start gives up with words, typed notes save, and × never speaks of a recording', async () => {
  h.service.reset();
  h.service.script({ method: 'POST', path: 'realtime/transcription-session', hang: true, times: 2 });
  const p = await openCapturePage(h);
  const status = () => p.page.textContent('#capture-status');
  const mintGaveUp = 'Couldn’t start transcription — check your connection.';

  // Nothing typed: × closes at once, with no question about a recording that never began.
  await p.page.click('#new-note');
  await eventually(() => h.service.requests('realtime/transcription-session', 'POST').length === 1, 'the first mint');
  await p.page.click('#capture-discard');
  assert.equal(await p.page.locator('.modal-layer').count(), 0, 'no question');
  assert.equal(await sheetShown(p), false);
  await p.page.clock.runFor(20_000);
  await p.page.waitForFunction(() => !recordingStarting);
  assert.equal(p.engine.starts.length, 0, 'the engine never starts for a thrown-away start');

  await p.page.click('#new-note');
  await eventually(() => h.service.requests('realtime/transcription-session', 'POST').length === 2, 'the second mint');
  assert.equal(await status(), 'Starting…');
  await p.page.fill('#capture-notes', 'typed while it starts');
  await p.page.click('#capture-discard');
  assert.equal(await p.page.textContent('#confirm-discard p'), 'You’ll lose your typed notes. There’s no undo — nothing has been saved yet.');
  await p.page.click('#confirm-discard button:not(.danger)');

  // The service never answers: the start gives up with words after 20 s.
  await p.page.clock.runFor(19_999);
  assert.equal(await status(), 'Starting…');
  assert.equal(await p.page.isDisabled('#capture-stop'), true, 'no save while a start is under way');
  await p.page.clock.runFor(1);
  await eventually(async () => (await toasts(p)).includes(mintGaveUp), 'told');
  assert.equal(refusals(p).at(-1), 'mint_failed');
  assert.equal(await status(), '');
  assert.equal(await sheetShown(p), true, 'the typed notes stay');
  // What the page could not get is the line's to say, never "Synced".
  assert.equal(await p.page.textContent('#sync-status'), 'Couldn’t reach Kivo');

  await p.page.click('#capture-stop');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the notes saved and sent');
  assert.equal(h.service.requests('captures', 'POST')[0].body.notes, 'typed while it starts');
  await eventually(async () => (await p.page.textContent('#sync-status')) === 'Synced', 'answered again');
  // The start thrown away at first never stops a later one.
  await p.page.click('#new-note');
  await p.page.waitForFunction(() => editorRecording === true, null, { timeout: 5000 }).catch(() => {});
  assert.deepEqual([p.engine.starts.length, p.engine.stops, await p.page.evaluate(() => editorRecording)], [1, 0, true]);
  await p.close();
});

test('a running recording gets a fresh session at 60% of its lifetime, and when the engine asks', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  const periods = await p.page.evaluate(() => [0, -5, 'x', undefined, 30, 49, 1800, 10_000].map((ttl) => sessionRefreshSeconds(ttl)));
  assert.deepEqual(periods, [360, 360, 360, 360, 30, 30, 600, 600]);

  await startNote(p); // the stand-in's sessions live 1,800 s
  await p.page.clock.runFor(599_000);
  assert.equal(p.engine.refreshes.length, 0);
  await p.page.clock.runFor(1_000);
  await eventually(() => p.engine.refreshes.length === 1, 'the periodic refresh');
  assert.deepEqual(Object.keys(p.engine.refreshes[0]).sort(), ['model', 'value', 'ws_url']);
  await p.emit('capture-session-needed', null);
  await eventually(() => p.engine.refreshes.length === 2, 'the refresh the engine asked for');
  assert.notEqual(p.engine.refreshes[0].value, p.engine.refreshes[1].value);

  // The person withdrew their yes: the take is stopped and the member told.
  h.service.script({ method: 'POST', path: 'realtime/transcription-session', status: 403, body: { reason: 'needs_opt_in' } });
  await p.emit('capture-session-needed', null);
  await eventually(
    async () => (await toasts(p)).includes('The person this conversation is with took back their yes to recording it, so Kivo stopped.'),
    'the withdrawal',
  );
  await p.page.waitForFunction(() => editorRecording === false);
  assert.equal(p.engine.stops, 1);
  await p.close();
});

test('checkpoints store what was heard every 20 s, only when something new arrived, and retry a failed write', async () => {
  h.service.reset();
  const store = captureStore();
  const p = await openCapturePage(h, { store });
  await startNote(p);
  await p.page.fill('#capture-title', 'Standup');
  const id = await p.page.evaluate(() => editorCaptureUuid);
  const writes = () => calls(p, 'store_capture').length;

  await hear(p, 'me', 'Morning all.', 1.5);
  await hear(p, 'them', 'Hi there.', 3.25);
  await p.page.clock.runFor(19_000);
  assert.equal(writes(), 0);
  await p.page.clock.runFor(1_000);
  await eventually(() => store.state(id) === 'pending', 'the checkpoint');
  const checkpoint = JSON.parse(store.rows.get(id).payload);
  assert.equal(checkpoint.title, 'Standup');
  assert.equal(checkpoint.owner_user_id, 'u-ada');
  assert.equal(checkpoint.transcript_jsonl, [line('me', 'Morning all.', 1.5), line('them', 'Hi there.', 3.25)].join('\n'));
  assert.deepEqual(checkpoint.speakers, ['me', 'them']);
  assert.equal(checkpoint.speaker_hints, undefined);

  await p.page.clock.runFor(20_000);
  assert.equal(writes(), 1, 'nothing new, nothing written');

  store.available = false;
  await hear(p, 'me', 'Next item.', 9);
  await p.page.clock.runFor(20_000);
  await eventually(() => writes() === 2, 'the failed write');
  store.available = true;
  await p.page.clock.runFor(20_000);
  await eventually(() => writes() === 3, 'the retry');
  assert.match(JSON.parse(store.rows.get(id).payload).transcript_jsonl, /Next item\./);
  await p.close();
});

test('a stop that fails keeps the lines the live panel already had, and says how many', async () => {
  const cases = [
    {
      name: 'two lines heard',
      lines: [['me', 'First point.', 2], ['them', 'Agreed.', 4]],
      toast: 'No audio was captured. Turn on microphone access for desktop apps in Settings › Sound, then record again. Kivo kept the 2 lines it had already transcribed.',
      sent: true,
    },
    {
      name: 'one line heard',
      lines: [['me', 'Only this.', 1]],
      toast: 'No audio was captured. Turn on microphone access for desktop apps in Settings › Sound, then record again. Kivo kept the 1 line it had already transcribed.',
      sent: true,
    },
    {
      name: 'nothing heard',
      lines: [],
      toast: 'No audio was captured. Turn on microphone access for desktop apps in Settings › Sound, then record again. Your typed note is still here.',
      sent: false,
    },
  ];
  for (const c of cases) {
    h.service.reset();
    const engine = fakeEngine();
    engine.stopError = 'No audio was captured. Turn on microphone access for desktop apps in Settings › Privacy & security › Microphone, then record again.';
    const p = await openCapturePage(h, { engine });
    await startNote(p);
    for (const [speaker, text, at] of c.lines) await hear(p, speaker, text, at);
    const id = await p.page.evaluate(() => editorCaptureUuid);
    await p.page.click('#capture-stop');
    await eventually(async () => (await toasts(p)).includes(c.toast), c.name);
    if (c.sent) {
      await eventually(() => h.service.requests('captures', 'POST').length === 1, c.name + ': the save');
      const [post] = h.service.requests('captures', 'POST');
      assert.equal(post.body.client_capture_uuid, id);
      assert.equal(post.body.transcript_jsonl, c.lines.map(([s, t, a]) => line(s, t, a)).join('\n'));
    } else {
      await p.page.waitForFunction(() => !savingNote);
      assert.equal(await sheetShown(p), false, 'nothing typed: the sheet closes');
      assert.deepEqual(h.service.requests('captures', 'POST'), []);
    }
    await p.close();
  }
});

test('a second take follows the first on the capture’s clock', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  engine.result = { transcript_jsonl: [line('me', 'One.', 1), line('them', 'Two.', 20)].join('\n'), duration_seconds: 30, speakers: ['me', 'them'] };
  assert.equal(await p.page.evaluate(() => stopRecording()), true);
  assert.equal(await p.page.textContent('#capture-record'), 'Record again');
  await p.page.click('#capture-record');
  await p.page.waitForFunction(() => editorRecording === true);
  await hear(p, 'me', 'Three.', 2);
  assert.deepEqual(await p.page.evaluate(() => liveFinals), [{ speaker: 'me', text: 'Three.', at: 32 }]);
  engine.result = { transcript_jsonl: line('me', 'Three.', 2), duration_seconds: 12, speakers: ['me'] };
  await p.page.click('#capture-stop');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the save');
  const [post] = h.service.requests('captures', 'POST');
  assert.equal(post.body.transcript_jsonl, [line('me', 'One.', 1), line('them', 'Two.', 20), line('me', 'Three.', 32)].join('\n'));
  assert.equal(post.body.duration_seconds, 42);
  assert.deepEqual(post.body.speakers, ['me', 'them']);
  await p.close();
});

test('a note whose start failed is dated when it was made, never by the last recording', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  const now = () => p.page.evaluate(() => Date.now());
  engine.result = { transcript_jsonl: line('me', 'Earlier.', 1), duration_seconds: 60, speakers: ['me'] };
  await startNote(p);
  await p.page.click('#capture-stop');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the first recording sent');
  // The service has it, but the clock may move on only once its answer is in: a request still
  // unanswered when a minute passes on the page's clock counts as not answered, and the recording
  // would go again after this note.
  await eventually(() => calls(p, 'mark_capture_uploaded').length === 1, 'the first recording delivered');

  // Fifteen minutes later the service does not answer the next start; the member types while it
  // starts, the start gives up, and the member saves anyway.
  await p.page.clock.runFor(15 * 60_000);
  h.service.script({ method: 'POST', path: 'realtime/transcription-session', hang: true });
  const opened = await now();
  await p.page.click('#new-note');
  await eventually(() => h.service.requests('realtime/transcription-session', 'POST').length === 2, 'the second mint');
  await p.page.fill('#capture-notes', 'typed while it started');
  await p.page.clock.runFor(20_000);
  await p.page.waitForFunction(() => !recordingStarting);
  await p.page.click('#capture-stop');
  await eventually(() => h.service.requests('captures', 'POST').length === 2, 'the note sent');
  const started = Date.parse(h.service.requests('captures', 'POST')[1].body.started_at);
  assert.ok(started >= opened && started <= (await now()), `started_at ${new Date(started).toISOString()} is this note's own`);
  assert.deepEqual(await p.page.evaluate(() => [recStart, activeElapsedMs()]), [0, 0], 'no take of an earlier composer counts');

  // The tray's row shows the new take's own start from its first push.
  await p.page.clock.runFor(7 * 60_000);
  const pushes = calls(p, 'set_tray_recording').length;
  await startNote(p);
  const since = await p.page.evaluate(() => clockTime(Date.now()));
  const rows = calls(p, 'set_tray_recording').slice(pushes).map((args) => args.recording?.since);
  assert.deepEqual(rows, [since]);
  await p.close();
});

test('a paste that would make the notes too long to edit is refused in one sentence, and the keys after it land', async () => {
  const p = await openCapturePage(h);
  const refused = 'That paste would make your notes too long to edit — notes hold up to 200,000 characters.';
  await p.page.evaluate(() => openEditor('note', false));
  // [name, notes already there, [selection start, end], characters pasted, taken]
  const cases = [
    ['a page of text', 0, [0, 0], 5_000, true],
    ['exactly up to the limit', 150_000, [150_000, 150_000], 50_000, true],
    ['one past it', 150_000, [150_000, 150_000], 50_001, false],
    ['replacing most of what is there', 190_000, [0, 180_000], 150_000, true],
    ['twenty megabytes', 0, [0, 0], 20 * 1024 * 1024, false],
  ];
  for (const [name, had, [from, to], length, taken] of cases) {
    await p.page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((toast) => toast.remove()));
    const prevented = await p.page.evaluate(({ had, from, to, length }) => {
      const field = document.getElementById('capture-notes');
      field.value = 'n'.repeat(had);
      field.focus();
      field.setSelectionRange(from, to);
      const data = new DataTransfer();
      data.setData('text/plain', 'p'.repeat(length));
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
      field.dispatchEvent(event);
      return event.defaultPrevented;
    }, { had, from, to, length });
    assert.deepEqual({ prevented, told: await toasts(p) }, { prevented: !taken, told: taken ? [] : [refused] }, name);
  }
  // The window never stalled: what is typed next is all there.
  await p.page.evaluate(() => {
    const field = document.getElementById('capture-notes');
    field.value = 'kept';
    field.setSelectionRange(4, 4);
  });
  await p.page.keyboard.type(' and typed');
  assert.equal(await p.page.inputValue('#capture-notes'), 'kept and typed');
  await p.close();
});

test('the capture record: a title alone, a recording that heard nothing, typed notes and the owner', async () => {
  const p = await openCapturePage(h, { member: null });
  const records = await p.page.evaluate(() => {
    const base = { uuid: 'c-1', kind: 'note', visibility: 'private', attendees: [], takes: [], diagnostics: [], startedAt: 0 };
    const heardNothing = { ...base, takes: [{ transcript_jsonl: '{}', speakers: [], duration_seconds: 5 }], diagnostics: [{ heard_mic_segments: 0 }] };
    const out = {};
    captureNotesCapability = false;
    out.titleOnly = buildCaptureRecord(base, '  Plan  ', '', null);
    out.nothing = buildCaptureRecord(base, '', '', null);
    out.heardNothing = buildCaptureRecord(heardNothing, 'Call', '', null);
    out.legacyNotes = buildCaptureRecord(base, 'Call', 'buy milk', null);
    captureNotesCapability = true;
    out.notes = buildCaptureRecord(base, 'Call', 'buy milk', null);
    out.meeting = buildCaptureRecord({ ...base, kind: 'meeting', visibility: 'workspace', meetingId: 'm-1', joinsShared: true, audienceKey: 'aud' }, '', 'x', null);
    return out;
  });
  assert.equal(records.titleOnly.transcript_jsonl, JSON.stringify({ speaker: 'me', text: 'Plan', at: 0 }));
  assert.equal(records.titleOnly.title, 'Plan');
  assert.deepEqual(records.titleOnly.speakers, ['me']);
  assert.equal(records.nothing, null);
  assert.equal(records.heardNothing.transcript_jsonl, '{}');
  assert.equal(records.heardNothing.duration_seconds, 5);
  assert.equal(records.legacyNotes.transcript_jsonl, JSON.stringify({ speaker: 'me', text: 'buy milk', at: 0 }));
  assert.equal(records.legacyNotes.notes, undefined);
  assert.equal(records.notes.transcript_jsonl, '{}');
  assert.equal(records.notes.notes, 'buy milk');
  assert.equal(records.meeting.meeting_id, 'm-1');
  assert.equal(records.meeting.joins_shared, true);
  assert.equal(records.meeting.audience_key, 'aud');
  assert.equal(records.meeting.visibility, 'workspace');
  // Without any bearer the capture is bound to a session that matches nobody.
  const owner = await p.page.evaluate(() => {
    bindEditorCapture();
    return editorCaptureOwner();
  });
  assert.match(owner.owner_session, /^none-/);
  await p.close();
});

test('diagnostics of several takes merge: texts overwritten, peaks kept, levels averaged by segments', async () => {
  const p = await openCapturePage(h, { member: null });
  const merged = await p.page.evaluate(() =>
    mergeCaptureDiagnostics([
      { engine: 'a', dropped_ms: 10, mic_warned: 1, aec_erle_db: 0, aec_engaged: 0, heard_mic_level_e4: 100, heard_mic_segments: 1, in_person: 0, note: null },
      { engine: 'b', dropped_ms: 5, mic_warned: 0, aec_erle_db: 12, aec_engaged: 1, heard_mic_level_e4: 10_000, heard_mic_segments: 3, in_person: 1 },
      { dropped_ms: 1, aec_erle_db: 0, aec_engaged: 1, heard_mic_level_e4: 0, heard_mic_segments: 9, empty_mic_level_e4: 0 },
    ]));
  assert.equal(merged.takes, 3);
  assert.equal(merged.engine, 'b');
  assert.equal(merged.dropped_ms, 16);
  assert.equal(merged.mic_warned, 1);
  assert.equal(merged.aec_erle_db, 0, 'a 0 counts from a take whose canceller was engaged');
  assert.equal(merged.heard_mic_level_e4, Math.round(Math.exp((1 * Math.log(100) + 3 * Math.log(10_000)) / 4)));
  assert.equal(merged.empty_mic_level_e4, 0);
  assert.equal(merged.in_person, 1);
  assert.equal(merged.in_person_takes, 1);
  assert.equal(merged.app_version, '1.46.0');
  assert.equal(merged.mac_language, 'en');
  assert.equal('note' in merged, false);
  const unengaged = await p.page.evaluate(() => mergeCaptureDiagnostics([{ aec_erle_db: 0, aec_engaged: 0 }, { aec_erle_db: 7, aec_engaged: 1 }]));
  assert.equal(unengaged.aec_erle_db, 7);
  assert.equal(await p.page.evaluate(() => mergeCaptureDiagnostics([])), null);
  await p.close();
});
