// The end of a composer: saving into the store and the outbox, Stop and summarise, throwing a
// capture away with its checkpoint, and the banner that says what records. A quit while work is
// unsaved and members changing mid-capture are in capture_quit.test.mjs.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { captureStore } from './capture_store_fake.mjs';
import { backendCopies, calls, fakeEngine, hear, line, openCapturePage, outbox, startNote, toasts, unsavedFlag } from './capture_fixture.mjs';
import { eventually, startHarness } from './harness.mjs';
import { escapeConfirmDialog } from './meetings_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const sheetShown = (p) => p.page.evaluate(() => !document.getElementById('capture-sheet').hidden);

test('Stop saves the capture sealed in the store, sends it once and closes the composer with a fresh id', async () => {
  h.service.reset();
  const store = captureStore();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { store, engine });
  await startNote(p);
  await p.page.fill('#capture-title', 'Design review');
  await p.page.fill('#capture-notes', 'ship it');
  const id = await p.page.evaluate(() => editorCaptureUuid);
  engine.result = {
    transcript_jsonl: [line('me', 'Ready?', 1), line('them', 'Yes.', 2)].join('\n'),
    duration_seconds: 95,
    speakers: ['me', 'them'],
    diagnostics: { dropped_ms: 3 },
  };
  // Typed notes are unsaved work too.
  await eventually(() => unsavedFlag(p) === true, 'the quit guard knows');
  await p.page.click('#capture-stop');
  await eventually(async () => (await toasts(p)).includes('Got it — 2 minutes, 2 voices. Writing it up…'), 'the saved toast');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload');
  const [post] = h.service.requests('captures', 'POST');
  assert.equal(post.member, 'u-ada');
  assert.equal(post.body.client_capture_uuid, id);
  assert.equal(post.body.title, 'Design review');
  assert.equal(post.body.notes, 'ship it');
  assert.equal(post.body.owner_user_id, 'u-ada');
  assert.equal(post.body.transcript_jsonl, engine.result.transcript_jsonl);
  assert.equal(post.body.capture_diagnostics.dropped_ms, 3);
  await eventually(() => store.state(id) === null, 'the store row marked uploaded');
  assert.deepEqual(await outbox(p), []);
  assert.equal(await sheetShown(p), false);
  assert.notEqual(await p.page.evaluate(() => editorCaptureUuid), id);
  assert.equal(unsavedFlag(p), false);
  assert.equal(await p.page.evaluate(() => lastSaveLanded), 'queued');
  await eventually(async () => (await p.page.textContent('#sync-status')) === 'Synced', 'synced');
  assert.equal(await p.page.locator('#pending-captures li').count(), 0, 'the optimistic row went with the upload');
  await p.close();
});

test('the backend keeps a copy of the unsaved capture, sent as what changed, and dropped at once when it is stored', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  const copy = () => backendCopies(p).get(id);
  const lastMessage = () => calls(p, 'keep_capture_draft').at(-1).draft;
  await startNote(p);
  const id = await p.page.evaluate(() => editorCaptureUuid);
  // At once when the take starts: the engine alone has its lines.
  assert.deepEqual(
    { running: copy().take_running, offset: copy().take_offset_seconds, id: copy().head.client_capture_uuid, takes: copy().takes },
    { running: true, offset: 0, id, takes: [] },
  );
  await p.page.fill('#capture-title', 'Design review');
  await p.page.fill('#capture-notes', 'ship it');
  await p.page.clock.runFor(100);
  assert.equal(copy().notes, 'ship it');
  assert.equal(copy().notes_at, 'notes', 'the service has a notes field');
  assert.equal(copy().head.notes, undefined, 'the notes travel apart');
  assert.equal(copy().head.title, 'Design review');
  assert.equal(copy().head.transcript_jsonl, undefined);
  assert.deepEqual(copy().head.speakers, []);
  assert.equal(copy().head.owner_user_id, 'u-ada');
  assert.equal(copy().head.ended_at, undefined);

  // A finished take joins the takes; the next take starts where it ended.
  engine.result = { transcript_jsonl: line('me', 'First take.', 1), duration_seconds: 40, speakers: ['me'] };
  await p.page.evaluate(() => stopRecording());
  await p.page.clock.runFor(100);
  assert.equal(copy().take_running, false);
  assert.deepEqual(copy().takes, [line('me', 'First take.', 1)]);
  assert.equal(copy().head.duration_seconds, 40);
  await p.page.click('#capture-record');
  await p.page.waitForFunction(() => editorRecording === true);
  assert.deepEqual({ running: copy().take_running, offset: copy().take_offset_seconds }, { running: true, offset: 40 });

  const sent = calls(p, 'keep_capture_draft').length;
  await p.page.clock.runFor(1000);
  assert.equal(calls(p, 'keep_capture_draft').length, sent, 'nothing changed, nothing sent');
  // Typing sends the notes' edit alone: the head and the takes already sent stay where they are.
  await p.page.fill('#capture-notes', 'ship it on Friday');
  await p.page.clock.runFor(100);
  assert.deepEqual(lastMessage(), { uuid: id, notes_edit: { from: 7, to: 7, text: ' on Friday' } });
  assert.equal(copy().notes, 'ship it on Friday');

  engine.result = { transcript_jsonl: line('me', 'Second take.', 2), duration_seconds: 5, speakers: ['me'] };
  await p.page.click('#capture-stop');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload');
  await p.page.clock.runFor(100);
  assert.equal(backendCopies(p).get(id), 'gone', 'saved: nothing left for the backend to keep');
  // Gone once the capture is in the store, before its upload was marked done.
  const order = () =>
    p.bridge.calls
      .filter((call) => (call.command === 'keep_capture_draft' && call.args.draft.gone) || ['store_capture', 'mark_capture_uploaded'].includes(call.command))
      .map((call) => (call.command !== 'keep_capture_draft' ? call.command : call.args.draft.delivered ? 'delivered' : 'gone'));
  // The service has the body; its answer reaches the page in its own time.
  await eventually(() => order().includes('delivered'), 'the delivery settled');
  // Its delivery is said too: a copy the backend kept for an earlier page clears only that way.
  assert.deepEqual(order().slice(-4), ['store_capture', 'gone', 'mark_capture_uploaded', 'delivered']);
  await p.close();
});

// The backend's own reading of the mirror (capture_mirror_probe, which CTest names): keep_capture_draft
// through the command's own body, and the records it would store from what it kept.
function mirrorProbe() {
  const program = process.env.KIVO_CAPTURE_MIRROR_PROBE;
  assert.ok(program, 'needs KIVO_CAPTURE_MIRROR_PROBE (CTest sets it)');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (text) => waiting.shift()(JSON.parse(text)));
  const ask = (request) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(JSON.stringify(request) + '\n');
    });
  return {
    settled: () => waiting.length === 0,
    async keep(args) {
      const answer = await ask({ args });
      if (answer.error) throw answer.error;
      return null;
    },
    store: async (endedAt) => (await ask({ store: endedAt })).records,
    close: () => child.stdin.end(),
  };
}

// A composer whose take finished, mirrored into the probe, with the notes field focused. While
// `bridge.drop` is above 0, each mirror is lost on its way (the backend never sees it).
async function mirroredComposer(probe, bridge = { drop: 0 }) {
  const engine = fakeEngine();
  const p = await openCapturePage(h, {
    engine,
    answers: {
      keep_capture_draft: (args) => {
        if (bridge.drop > 0) {
          bridge.drop--;
          throw 'the bridge dropped it';
        }
        return probe.keep(args);
      },
    },
  });
  await startNote(p);
  engine.result = { transcript_jsonl: line('them', 'Shall we start?', 2), duration_seconds: 30, speakers: ['them'] };
  await p.page.evaluate(() => stopRecording());
  await p.page.fill('#capture-title', 'Weekly');
  await p.page.focus('#capture-notes');
  return p;
}

const notesField = (p) => p.page.evaluate(() => document.getElementById('capture-notes').value);
const select = (p, from, to = from) =>
  p.page.evaluate(([a, b]) => document.getElementById('capture-notes').setSelectionRange(a, b), [from, to]);
const lastDraft = (p) => calls(p, 'keep_capture_draft').at(-1).draft;

// Runs the mirror and waits for the backend's answer.
async function mirrorNow(p, probe) {
  await p.page.clock.runFor(100);
  await eventually(() => probe.settled(), 'the backend’s answer');
}

// The record the backend would store now holds what the page's own save would build.
async function backendHoldsPageRecord(p, probe, what) {
  const record = await p.page.evaluate(() => {
    const { title, notes } = composerText();
    return applyOwnerStamp(buildCaptureRecord(composerSnapshot(), title, notes, null), editorCaptureOwner());
  });
  const stored = (await probe.store(record.ended_at))[record.client_capture_uuid];
  assert.ok(stored, what + ': stored');
  assert.deepEqual(Object.keys(stored), Object.keys(record), what + ': the fields in the page’s order');
  // The long texts first, so that a difference does not print a megabyte.
  for (const key of ['notes', 'transcript_jsonl']) {
    assert.ok(stored[key] === record[key], `${what}: ${key} differs (${String(stored[key]).length} and ${String(record[key]).length} characters)`);
    delete stored[key];
    delete record[key];
  }
  assert.deepEqual(stored, record, what);
}

test('a key typed in a long note sends about that key, and after every kind of edit the backend’s record is the page’s own', async () => {
  const probe = mirrorProbe();
  const p = await mirroredComposer(probe);
  // About a MiB of notes in two- and three-byte letters and emoji, with white space at both ends that
  // the record trims (U+0085 is not white space to JavaScript, U+FEFF is).
  const paragraph = 'Décisions du jour: ship the €5 plan 😀, review the 🎉 launch, then 會議記錄.\n';
  const long = '\u0085  ' + paragraph.repeat(Math.ceil((1 << 20) / paragraph.length)) + ' \u00a0\ufeff\n';
  await p.page.evaluate((notes) => {
    captureNotesCapability = false;
    setComposerText(null, notes);
    document.getElementById('capture-notes').dispatchEvent(new Event('input', { bubbles: true }));
  }, long);
  await mirrorNow(p, probe);
  const whole = lastDraft(p).notes_edit;
  // Compared apart, so that a difference does not print a megabyte.
  assert.ok(whole && whole.from === 0 && whole.to === 0 && whole.text === long, 'the whole note, as an edit of the empty notes');
  await backendHoldsPageRecord(p, probe, 'the whole note as the first line');

  // Each step finds its place in the notes as they are by then, past their middle. After the first
  // key, the page cuts the note to whole paragraphs of about 64 KiB (with the same white space at
  // its ends), which spans several of the backend's pieces and keeps typing in the field quick.
  const after = (now, text) => now.indexOf(text, now.length >> 1);
  const steps = [
    { name: 'a letter typed in the middle', key: true, act: async (now) => (await select(p, after(now, ' ')), p.page.keyboard.type('é')) },
    {
      name: 'the notes rewritten by the page itself',
      act: () =>
        p.page.evaluate(() => {
          const notes = document.getElementById('capture-notes');
          const text = notes.value;
          const body = text.slice(text.indexOf('\n', 5000) + 1, text.indexOf('\n', 5000 + 64 * 1024) + 1);
          setComposerText(null, '\u0085  Template:\n' + body + ' \u00a0\ufeff\n');
          notes.dispatchEvent(new Event('input', { bubbles: true }));
        }),
    },
    { name: 'an emoji typed at the start', key: true, act: async () => (await select(p, 0), p.page.keyboard.type('🎉')) },
    { name: 'a letter typed at the end', key: true, act: async (now) => (await select(p, now.length), p.page.keyboard.type('!')) },
    { name: 'an emoji deleted with Backspace', key: true, act: async (now) => (await select(p, after(now, '😀') + 2), p.page.keyboard.press('Backspace')) },
    // Both emoji begin with the same high half: the edit takes the whole pair.
    { name: 'an emoji typed over one of the same block', key: true, act: async (now) => (await select(p, after(now, '🎉'), after(now, '🎉') + 2), p.page.keyboard.type('🎊')) },
    { name: 'a word selected and typed over', key: true, act: async (now) => (await select(p, after(now, 'review'), after(now, 'review') + 6), p.page.keyboard.type('read')) },
    { name: 'a selection deleted forward', key: true, act: async (now) => (await select(p, after(now, 'ship'), after(now, 'ship') + 20), p.page.keyboard.press('Delete')) },
    { name: 'white space at the start deleted', key: true, act: async () => (await select(p, 3, 5), p.page.keyboard.press('Backspace')) },
    { name: 'a large block pasted', act: async (now) => (await select(p, after(now, '\n') + 1), p.page.keyboard.insertText('Pasted 📋 block, ünïcödé.\n'.repeat(1000))) },
  ];
  for (const step of steps) {
    const before = await notesField(p);
    await step.act(before);
    assert.notEqual(await notesField(p), before, step.name + ': the notes changed');
    await mirrorNow(p, probe);
    const draft = lastDraft(p);
    assert.deepEqual(Object.keys(draft).sort(), ['notes_edit', 'uuid'], step.name);
    if (step.key) assert.ok(JSON.stringify(draft).length < 1024, `${step.name}: ${JSON.stringify(draft).length} bytes sent`);
    await backendHoldsPageRecord(p, probe, step.name);
  }

  // The service gains a notes field: the notes move there, without being sent again.
  await p.page.evaluate(() => {
    captureNotesCapability = true;
    mirrorCaptureDraft(true);
  });
  await eventually(() => probe.settled(), 'the backend’s answer');
  assert.deepEqual(Object.keys(lastDraft(p)).sort(), ['notes_at', 'uuid']);
  await backendHoldsPageRecord(p, probe, 'the notes in the notes field');
  await p.close();
  probe.close();
});

test('after a mirror fails the page sends the notes whole at once, not at the next key, and nothing typed is lost', async () => {
  const cases = [
    {
      // The backend's copy lost five letters behind the page's back: the page's next key lands past
      // its end, and the backend refuses it.
      name: 'an edit the backend refuses',
      fault: ({ probe, id }) => probe.keep({ draft: { uuid: id, notes_edit: { from: 0, to: 5, text: '' } } }).catch(() => {}),
    },
    {
      // A message the backend could not read (a record field of the wrong kind) carried an edit it
      // never applied: the page's next edit, sent before it heard, may build on it.
      name: 'a message the backend cannot read',
      fault: ({ probe, id }) =>
        probe.keep({ draft: { uuid: id, head: { title: 5 }, notes_edit: { from: 0, to: 0, text: 'x' } } }).then(
          () => assert.fail('a record field of the wrong kind is refused'),
          () => {},
        ),
    },
    { name: 'a mirror lost on its way', fault: ({ bridge }) => (bridge.drop = 1) },
  ];
  for (const c of cases) {
    const probe = mirrorProbe();
    const bridge = { drop: 0 };
    const p = await mirroredComposer(probe, bridge);
    const id = await p.page.evaluate(() => editorCaptureUuid);
    await p.page.keyboard.type('Agenda 😀');
    await mirrorNow(p, probe);
    await c.fault({ probe, bridge, id });
    await p.page.keyboard.type('!');
    await mirrorNow(p, probe);
    await eventually(() => p.page.evaluate(() => mirrored === null), `${c.name}: the page heard of the failure`);
    // No further key: the whole notes follow by themselves.
    await mirrorNow(p, probe);
    assert.equal(lastDraft(p).notes, 'Agenda 😀!', `${c.name}: sent whole`);
    await backendHoldsPageRecord(p, probe, c.name);
    await p.page.keyboard.press('Backspace');
    await mirrorNow(p, probe);
    assert.deepEqual(lastDraft(p).notes_edit, { from: 9, to: 10, text: '' }, `${c.name}: edits again`);
    await backendHoldsPageRecord(p, probe, c.name + ', then an edit');
    await p.close();
    probe.close();
  }
});

test('the member record arriving late moves the backend’s notes where the page’s own save puts them', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  const id = await p.page.evaluate(() => editorCaptureUuid);
  // Before the record said the service keeps typed notes apart, they were the transcript's first line.
  await p.page.evaluate(() => {
    captureNotesCapability = false;
    mirrorCaptureDraft(true);
  });
  await p.page.fill('#capture-notes', 'typed before the record came');
  await p.page.clock.runFor(100);
  assert.equal(backendCopies(p).get(id).notes_at, 'line');
  await p.page.evaluate(() => refreshMe());
  await p.page.clock.runFor(100);
  assert.equal(backendCopies(p).get(id).notes_at, 'notes');
  await p.close();
});

test('mirrors that keep failing are sent again less and less often, and whole once one lands', async () => {
  const probe = mirrorProbe();
  const bridge = { drop: 0 };
  const p = await mirroredComposer(probe, bridge);
  await p.page.keyboard.type('plan');
  await mirrorNow(p, probe);
  bridge.drop = 4;
  const sent = () => calls(p, 'keep_capture_draft').length;
  const before = sent();
  await p.page.keyboard.type('!');
  // The key's own wait, then a whole copy after each failure: 100, 200, 400 and 800 ms later.
  const gaps = [100, 100, 200, 400, 800];
  for (const [i, gap] of gaps.entries()) {
    await p.page.clock.runFor(gap - 1);
    assert.equal(sent(), before + i, 'not before its time: mirror ' + (i + 1));
    await p.page.clock.runFor(1);
    await eventually(() => sent() === before + i + 1, 'mirror ' + (i + 1));
    if (i < gaps.length - 1) await eventually(() => p.page.evaluate((n) => mirrorFailures === n, i + 1), 'failure ' + (i + 1) + ' heard');
  }
  await eventually(() => probe.settled(), 'the backend’s answer');
  assert.equal(lastDraft(p).notes, 'plan!');
  await backendHoldsPageRecord(p, probe, 'after the tries');
  await p.page.clock.runFor(5000);
  assert.equal(sent(), before + gaps.length, 'nothing more once one landed');
  await p.close();
  probe.close();
});

test('throwing a capture away drops the backend’s copy before the checkpoint is deleted, and a title alone is never kept', async () => {
  const store = captureStore();
  const p = await openCapturePage(h, { store });
  await startNote(p);
  const id = await p.page.evaluate(() => editorCaptureUuid);
  await hear(p, 'me', 'Never mind.', 1);
  await p.page.evaluate(() => discardNote());
  await eventually(() => calls(p, 'discard_capture').length === 1, 'the deletion');
  const order = p.bridge.calls
    .filter((call) => (call.command === 'keep_capture_draft' && call.args.draft.gone) || call.command === 'discard_capture')
    .map((call) => call.command);
  assert.deepEqual(order, ['keep_capture_draft', 'discard_capture']);
  assert.equal(backendCopies(p).get(id), 'gone');
  await p.page.clock.runFor(1000);
  assert.equal(backendCopies(p).get(id), 'gone', 'never mirrored again');
  await p.close();
});

test('the saved toast words the length and the voices, and never promises a write-up the service cannot answer', async () => {
  const p = await openCapturePage(h, { member: null });
  const words = await p.page.evaluate(() => [0, 59, 60, 89, 90, 3600].map((s) => durationWords(s)));
  assert.deepEqual(words, ['under a minute', 'under a minute', '1 minute', '1 minute', '2 minutes', '60 minutes']);
  await p.close();

  // [name, whether the service answers, what the recording heard, the toast]
  const cases = [
    ['answered, nothing recorded', true, null, 'Saved. Writing it up…'],
    ['unanswered, nothing recorded', false, null, 'Saved. Kivo writes it up as soon as it can reach the service.'],
    ['unanswered, two voices', false, { transcript_jsonl: [line('me', 'Hi.', 1), line('them', 'Hello.', 2)].join('\n'), duration_seconds: 130, speakers: ['me', 'them'] },
      'Got it — 2 minutes, 2 voices. Kivo writes it up as soon as it can reach the service.'],
  ];
  for (const [name, answers, heard, said] of cases) {
    h.service.reset();
    const engine = fakeEngine();
    const q = await openCapturePage(h, { engine });
    if (heard) {
      engine.result = heard;
      await startNote(q);
    } else {
      await q.page.evaluate(() => openEditor('note', false));
      await q.page.fill('#capture-notes', 'Pricing stays.');
    }
    if (!answers) {
      // The service stops answering, and the sync line says so before the save.
      await q.page.route(/\/api\/desktop\/v1\//, (route) => route.abort('connectionrefused'));
      await q.page.evaluate(() => api('/api/desktop/v1/me').catch(() => null));
      await eventually(async () => /Couldn’t reach/i.test(await q.page.textContent('#sync-status')), name + ': the sync line');
    }
    await q.page.click('#capture-stop');
    await eventually(async () => (await toasts(q)).includes(said), name + ': ' + said);
    await q.close();
  }
});

test('saving a recording that heard nothing speaks of it only when nothing else was kept', async () => {
  const noTranscript = 'Recording produced no transcript.';
  const cases = [
    { name: 'typed notes', notes: 'Pricing stays as it is.', said: 'Saved. Writing it up…', sent: 1 },
    { name: 'a title', title: 'Pricing', said: 'Saved. Writing it up…', sent: 1 },
    { name: 'nothing else', said: noTranscript, sent: 0 },
  ];
  for (const c of cases) {
    h.service.reset();
    const engine = fakeEngine();
    const p = await openCapturePage(h, { engine });
    await startNote(p);
    if (c.title) await p.page.fill('#capture-title', c.title);
    if (c.notes) await p.page.fill('#capture-notes', c.notes);
    engine.result = { transcript_jsonl: '', duration_seconds: 3, speakers: [], diagnostics: { heard_mic_segments: 0 } };
    await p.page.click('#capture-stop');
    await eventually(async () => (await toasts(p)).includes(c.said), c.name + ': ' + c.said);
    await p.page.waitForFunction(() => !savingNote);
    await eventually(() => h.service.requests('captures', 'POST').length === c.sent, c.name + ': sent');
    if (c.said !== noTranscript) assert.ok(!(await toasts(p)).includes(noTranscript), c.name + ': no word of a failure');
    assert.equal(await sheetShown(p), false, c.name);
    await p.close();
  }
});

test('Stop and summarise opens the meeting when its upload lands within a minute', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  engine.result = { transcript_jsonl: line('me', 'Summary please.', 1), duration_seconds: 4, speakers: ['me'] };
  await p.page.focus('#capture-notes');
  await p.page.keyboard.press('Control+Enter');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload');
  await eventually(async () => (await p.page.evaluate(() => currentView())) === 'detail', 'the meeting opens');
  await p.close();
});

test('a save that neither the store nor the queue took answers false and keeps the composer open', async () => {
  const store = captureStore();
  const p = await openCapturePage(h, { store });
  await p.page.click('#new-note');
  await p.page.waitForFunction(() => editorRecording);
  p.engine.result = { transcript_jsonl: line('me', 'Keep me.', 1), duration_seconds: 2, speakers: ['me'] };
  await p.page.fill('#capture-title', 'Precious');
  store.available = false;
  const answer = await p.page.evaluate(() => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'kivo.outbox') throw new DOMException('full', 'QuotaExceededError');
      return original.call(this, key, value);
    };
    return saveNote().finally(() => (Storage.prototype.setItem = original));
  });
  assert.equal(answer, false);
  assert.ok(await sheetShown(p));
  assert.equal(await p.page.inputValue('#capture-title'), 'Precious');
  assert.equal(await p.page.evaluate(() => recordedSegments.length), 1);
  assert.equal(unsavedFlag(p), true);
  assert.equal(await p.page.evaluate(() => lastNoteSaveFailed), true);
  await p.close();
});

test('throwing a capture away deletes its checkpoint after the write in flight, and it never comes back', async () => {
  h.service.reset();
  const store = captureStore();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const order = [];
  const p = await openCapturePage(h, {
    store,
    answers: {
      store_capture: async (args) => {
        order.push('store');
        await held;
        return store.answers.store_capture(args);
      },
      discard_capture: (args) => {
        order.push('discard');
        return store.answers.discard_capture(args);
      },
    },
  });
  await startNote(p);
  const id = await p.page.evaluate(() => editorCaptureUuid);
  await hear(p, 'me', 'Never mind.', 1);
  await p.page.clock.runFor(20_000);
  await eventually(() => order.length === 1, 'the checkpoint write');

  await p.page.click('#capture-discard');
  // Under a minute the confirmation counts seconds, not a rounded-up minute.
  const lose = /^You’ll lose the (\d+) seconds recorded so far\. There’s no undo — nothing has been saved yet\.$/.exec(
    await p.page.textContent('#confirm-discard p'),
  );
  assert.ok(lose && Number(lose[1]) >= 20 && Number(lose[1]) <= 22, lose?.[0]);
  await p.page.click('#confirm-discard [data-action="confirm"]');
  assert.equal(await sheetShown(p), false);
  assert.equal(p.engine.stops, 1);
  assert.deepEqual(await p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.discardedCaptures')).map((d) => d.uuid)), [id]);
  assert.equal(unsavedFlag(p), true, 'a deletion still pending counts as unsaved');
  release();
  await eventually(() => order.join() === 'store,discard', 'the deletion after the write');
  assert.equal(store.state(id), null);
  await eventually(async () => (await p.page.evaluate(() => localStorage.getItem('kivo.discardedCaptures'))) === null, 'forgotten');
  assert.equal(unsavedFlag(p), false);
  await p.page.evaluate(() => recoverPendingCaptures());
  assert.deepEqual(await outbox(p), []);
  await p.close();
});

test('after a recording is thrown away the backend no longer counts unsaved work', async () => {
  // The backend's flag as the backend keeps it: every stop that answers a take sets it.
  let backendUnsaved = false;
  const engine = fakeEngine();
  const stop = engine.answers.stop_capture;
  engine.answers.stop_capture = async () => {
    const answer = await stop();
    backendUnsaved = true;
    return answer;
  };
  engine.answers.set_capture_unsaved = ({ unsaved }) => {
    backendUnsaved = unsaved;
    return null;
  };
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  await hear(p, 'me', 'Scratch that.', 1);
  await p.page.click('#capture-discard');
  await p.page.click('#confirm-discard [data-action="confirm"]');
  await eventually(() => engine.stops === 1, 'the stop');
  await eventually(() => backendUnsaved === false, 'the flag back to false after the stop settled');
  await p.close();
});

test('the discard confirmation counts recorded minutes only, and names typed notes', async () => {
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.clock.runFor(90_000);
  await p.page.click('#capture-pause');
  await p.page.clock.runFor(5 * 60_000);
  await p.page.fill('#capture-notes', 'half a thought');
  await p.page.click('#capture-discard');
  assert.equal(
    await p.page.textContent('#confirm-discard p'),
    'You’ll lose the 2 minutes recorded so far and your typed notes. There’s no undo — nothing has been saved yet.',
  );
  await p.page.click('#confirm-discard button:not(.danger)');
  assert.equal(await p.page.evaluate(() => editorRecording), true, 'Cancel keeps recording');
  // It is the page's one confirmation: the focus starts on Cancel, so Enter (as Escape) keeps it all.
  await p.page.click('#capture-discard');
  const dialog = await escapeConfirmDialog(p, () => p.page.click('#capture-discard'));
  assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.dimmed, dialog.trapped, dialog.gone, dialog.entered],
    ['Throw this capture away?', true, 'cancel', true, true, true, true]);
  assert.equal(await p.page.evaluate(() => editorRecording && !document.getElementById('capture-sheet').hidden), true, 'still recording, the notes open');
  assert.equal(await p.page.inputValue('#capture-notes'), 'half a thought');
  assert.deepEqual(calls(p, 'discard_capture'), []);
  await p.close();
});

function bannerContrast(selectors = ['#banner-lead', '#banner-title', '#banner-line', '#banner-open', '#banner-pause', '#banner-stop', '#banner-discard']) {
  const rgb = (text) => text.match(/[\d.]+/g).map(Number);
  const luminance = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const behind = (el) => {
    for (let at = el; at; at = at.parentElement) {
      const colour = rgb(getComputedStyle(at).backgroundColor);
      if (colour.length < 4 || colour[3] > 0) return colour;
    }
    return [255, 255, 255];
  };
  return selectors.map((selector) => {
    const el = document.querySelector(selector);
    const [a, b] = [luminance(rgb(getComputedStyle(el).color)), luminance(behind(el))].sort((x, y) => y - x);
    return [selector, Math.round(((a + 0.05) / (b + 0.05)) * 10) / 10];
  });
}

test('the capture banner says what records, whole at the minimum size, and its words and buttons stand out in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    const p = await openCapturePage(h, { storage: { 'kivo.theme': theme } });
    await startNote(p);
    await p.page.fill('#capture-title', 'Roadmap sync');
    await p.page.click('#capture-hide');
    assert.ok(await p.page.locator('#capture-banner').isVisible());
    assert.equal((await p.page.textContent('#capture-banner .capture-banner-text')).replace(/\s+/g, ' ').trim(),
      'Taking notes on Roadmap sync Started when you joined · everyone sees the consent line');
    const faint = (await p.page.evaluate(bannerContrast)).filter(([, ratio]) => ratio < 3);
    assert.deepEqual(faint, [], `${theme}: text that does not stand out from the banner`);
    // At the window's minimum size the words still show whole; the buttons make room.
    await p.page.setViewportSize({ width: 760, height: 560 });
    const cut = await p.page.$$eval('#capture-banner .capture-banner-text p', (lines) =>
      lines.filter((line) => line.scrollWidth > line.clientWidth + 1).map((line) => line.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(cut, [], `${theme}: banner lines cut off at the minimum size`);
    await p.close();
  }
});

test('a paused capture says "Paused" in amber everywhere it shows, and resumed, recording in red again', async () => {
  // What each place shows: its words and the colour that marks the state (a dot, or the row's own).
  const places = () =>
    p.page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const row = document.getElementById('rail-recording');
      // The row is a dot in the collapsed rail, else words in white on the state's colour or in it.
      const collapsed = document.querySelector('.app').classList.contains('rail-collapsed');
      const rowColour = collapsed || style('#rail-recording').color === 'rgb(255, 255, 255)' ? style('#rail-recording').backgroundColor : style('#rail-recording').color;
      return {
        sheet: document.getElementById('capture-sheet').hidden ? null : [document.getElementById('capture-paused-label').hidden ? 'Listening' : 'Paused', style('#capture-dot').backgroundColor],
        banner: document.getElementById('capture-banner').hidden ? null : [document.getElementById('banner-lead').textContent, style('.capture-banner-dot').backgroundColor],
        row: row.hidden ? null : [row.textContent, rowColour],
      };
    });
  const colour = (name) => p.page.evaluate((n) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  }, name);
  let p;
  for (const theme of ['light', 'dark']) {
    p = await openCapturePage(h, { storage: { 'kivo.theme': theme } });
    await startNote(p);
    const [amber, red] = [await colour('--amber'), await colour('--recording')];
    await p.page.click('#capture-pause');
    assert.deepEqual((await places()).sheet, ['Paused', amber], theme + ': the sheet');
    await p.page.click('#capture-hide');
    assert.deepEqual(await places(), { sheet: null, banner: ['Paused on', amber], row: ['Paused', amber] }, theme + ': paused');
    // The row's words stand out from the rail behind them.
    const faint = (await p.page.evaluate(bannerContrast, ['#rail-recording'])).filter(([, ratio]) => ratio < 3);
    assert.deepEqual(faint, [], theme + ': the paused row');
    await p.page.click('#rail-collapse');
    assert.deepEqual((await places()).row, ['Paused', amber], theme + ': the collapsed row');
    await p.page.click('#rail-collapse');
    await p.page.click('#banner-pause');
    assert.deepEqual(await places(), { sheet: null, banner: ['Taking notes on', red], row: ['Recording', red] }, theme + ': recording again');
    await p.close();
  }
});
