// The recorder pill window: the capsule, the live lines, the hover panel, the alert toast, and the
// prompt mode that asks the join question. Time runs on Playwright's clock, paused at T0.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';

const T0 = Date.UTC(2026, 2, 3, 9, 0, 0);
const STARTED = T0 - 65_000; // a take that began a minute and five seconds before T0

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// Answers of the commands the recorder window may call.
function pillAnswers() {
  return {
    set_recorder_size: () => null,
    focus_main_window: () => null,
    set_recorder_indicator: () => null,
    recorder_prompt_answered: () => null,
    open_sound_input_settings: () => null,
  };
}

// Opens recorder.html; `ask` puts it in prompt mode as the shell's init script does, `before`
// runs in the page before its own scripts.
async function openPill({ answers = {}, storage = {}, ask, before: early } = {}) {
  const p = await h.openPage({
    page: 'recorder.html',
    waitReady: false,
    answers: { ...pillAnswers(), ...answers },
    storage,
    beforeLoad: async ({ page, context }) => {
      // The clock runs from install until the pause; a minute leaves room for a busy machine.
      await page.clock.install({ time: T0 - 60_000 });
      await page.clock.pauseAt(T0);
      if (ask !== undefined)
        await context.addInitScript((question) => {
          window.__KIVO_RECORDER_MODE = 'prompt';
          window.__KIVO_RECORD_ASK = question;
        }, ask);
      if (early) await context.addInitScript(early);
    },
  });
  await eventually(() => p.bridge.emits.some((e) => e.name === 'recorder-ready'), 'recorder-ready');
  p.sizes = () => p.commands('set_recorder_size').map((c) => c.args.size);
  p.emitted = (name) => p.bridge.emits.filter((e) => e.name === name);
  p.visible = (selector) => p.page.isVisible(selector);
  // A sync from the main page, with whatever it opened drawn.
  p.sync = async (fields) => {
    await p.emit('recorder-sync', { startedAt: STARTED, pausedMs: 0, pausedAt: 0, transport: 'live', alert: null, screenReading: false, ...fields });
    await settled(p);
  };
  return p;
}

// Lets answers already given reach the page: the bridge answers in order, so once a new call is
// answered every earlier answer has been handled.
const settled = (p) => p.page.evaluate(() => window.kivo.invoke('app_platform').catch(() => {}));

// The rows the panel shows: [label or '', words, classes].
const rows = (p) =>
  p.page.$$eval('#lines .row', (list) =>
    list.map((row) => ({
      label: row.querySelector('.label')?.textContent ?? '',
      words: row.querySelector('.words').firstChild.textContent,
      mine: row.classList.contains('mine'),
      faded: row.classList.contains('faded'),
      typing: !!row.querySelector('.typing'),
    })),
  );
const words = async (p) => (await rows(p)).map((r) => r.words);

const noAudio = (fields) => ({ kind: 'no-audio', title: 'No audio since 9:58', body: 'Kivo is still listening. Check your mic is on and unmuted.', mic: true, id: 7, nudge: true, ...fields });

test('start: recorder-ready once even when a registration or the platform fails; theme follows storage and the system', async () => {
  const p = await openPill({
    answers: {
      app_platform: () => {
        throw 'no platform';
      },
    },
    before: () => {
      const listen = window.kivo.event.listen;
      window.kivo.event.listen = (name, handler) => (name === 'recorder-hover' ? Promise.reject('refused') : listen(name, handler));
    },
  });
  await p.page.clock.runFor(5000);
  assert.equal(p.emitted('recorder-ready').length, 1);
  assert.deepEqual(p.emitted('recorder-ready')[0].payload, {});
  await p.sync({});
  assert.match(await p.page.getAttribute('#pill', 'aria-label'), /Kivo is listening/, 'the other listeners stand');
  assert.deepEqual(p.problems, []);
  await p.close();

  // No stored theme: the system's preference, and its changes.
  const q = await openPill({ before: () => {} });
  await q.page.emulateMedia({ colorScheme: 'light' });
  await eventually(async () => (await q.page.evaluate(() => document.documentElement.dataset.theme)) === 'light', 'light');
  await q.page.emulateMedia({ colorScheme: 'dark' });
  await eventually(async () => (await q.page.evaluate(() => document.documentElement.dataset.theme)) === 'dark', 'dark');
  // A stored theme wins, and its change in another window follows.
  await q.page.evaluate(() => {
    localStorage.setItem('kivo.theme', 'light');
    window.dispatchEvent(new StorageEvent('storage', { key: 'kivo.theme' }));
  });
  assert.equal(await q.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await q.page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await q.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await q.close();
});

test('capsule: the tooltip and label table, the held look, the alert mark and the level bars', async () => {
  const p = await openPill();
  const capsule = () =>
    p.page.evaluate(() => ({
      title: document.getElementById('capsule').title,
      label: document.getElementById('pill').getAttribute('aria-label'),
      held: document.getElementById('capsule').classList.contains('held'),
      bars: !document.getElementById('bars').hidden,
      alert: !document.getElementById('alert-mark').hidden,
    }));
  const cases = [
    [{ transport: 'live' }, 'Kivo is listening · open notes', false],
    [{ transport: 'reconnecting' }, 'Reconnecting · still recording · open notes', true],
    [{ transport: 'offline' }, 'Offline · still recording · open notes', true],
    [{ transport: 'unavailable' }, 'Transcription unavailable · still recording · open notes', true],
    [{ transport: 'sideways' }, 'Kivo is listening · open notes', false],
    [{ transport: 'live', pausedAt: T0 - 5000 }, 'Paused · open notes', true],
    [{ transport: 'offline', pausedAt: T0 - 5000 }, 'Paused · open notes', true],
    [{ transport: 'offline', alert: { kind: 'error', title: 'Transcript stopped at 9:58', body: '…', id: 3, nudge: false } }, 'Transcript stopped · click for details', true],
    [{ pausedAt: T0 - 5000, alert: noAudio({ nudge: false }) }, 'No audio · click for details', true],
    [{ alert: { kind: 'warning', title: 'x', id: 4 } }, 'Kivo is listening · open notes', false],
  ];
  for (const [sync, text, held] of cases) {
    await p.sync(sync);
    const seen = await capsule();
    assert.deepEqual(seen, { title: text, label: text, held, bars: !sync.alert || sync.alert.kind === 'warning', alert: !!sync.alert && sync.alert.kind !== 'warning' }, JSON.stringify(sync));
  }

  // The engine's transport counts at once, without waiting for the main page.
  await p.sync({ transport: 'live' });
  await p.emit('capture-state', { state: 'offline', message: 'lost' });
  assert.equal((await capsule()).title, 'Offline · still recording · open notes');

  for (const [level, opacity] of [[0.5, 0.775], [1, 1], [3, 1], [-2, 0.55], ['0.9', 0.55], [null, 0.55], [0, 0.55]]) {
    await p.emit('capture-level', level);
    const seen = await p.page.$$eval('#bars .bar', (bars) => bars.map((b) => Number(b.style.opacity)));
    assert.deepEqual(seen.map((o) => o.toFixed(3)), Array(3).fill(opacity.toFixed(3)), `level ${level}`);
  }
  await p.close();
});

test('live lines: the backlog, then live finals without a line twice; the last three rows, labels, bubbles and the partial row', async () => {
  const p = await openPill();
  await p.sync({});
  await p.emit('recorder-hover', { inside: true });
  await p.page.waitForSelector('#panel', { state: 'visible' });
  assert.equal(await p.page.textContent('#lines'), 'Listening. What’s said shows up here.');

  // A live final arrives before the main page's backlog, which already holds it.
  await p.emit('capture-partial', { text: ' Third point. ', speaker: 'me', at: 3, item_id: 'i3' });
  await p.emit('recorder-transcript', {
    lines: [
      { speaker: 'them', text: 'First point.' },
      { speaker: 'them', text: '   ' },
      { speaker: 'them:Ada Lovelace', text: 'Second point.' },
      { speaker: 'me', text: 'Third point.' },
    ],
  });
  assert.deepEqual(await words(p), ['First point.', 'Second point.', 'Third point.']);
  await p.emit('capture-partial', { text: 'Fourth.', speaker: '', at: 4, item_id: 'i4' });
  await p.emit('capture-partial', { text: 'Fifth.', speaker: '', at: 5, item_id: 'i5' });
  await p.emit('capture-partial', { text: '   ', speaker: 'them', at: 6, item_id: 'i6' });
  assert.deepEqual(await rows(p), [
    { label: '', words: 'Third point.', mine: true, faded: true, typing: false },
    { label: 'Them', words: 'Fourth.', mine: false, faded: false, typing: false },
    { label: '', words: 'Fifth.', mine: false, faded: false, typing: false },
  ]);

  // Streaming text: one partial line per item, replaced by its final.
  await p.emit('capture-partial-delta', { delta: 'Sixth', speaker: 'them:Grace', item_id: 'i7' });
  await p.emit('capture-partial-delta', { delta: ' point', speaker: 'them:Grace', item_id: 'i7' });
  await p.emit('capture-partial-delta', { delta: '', speaker: 'them:Grace', item_id: 'i8' });
  assert.deepEqual((await rows(p)).at(-1), { label: 'Grace', words: 'Sixth point', mine: false, faded: false, typing: true });
  await p.emit('capture-partial-retired', { item_id: 'i99' });
  assert.equal((await rows(p)).length, 4, 'another item retiring leaves the partial line');
  await p.emit('capture-partial-delta', { delta: 'Other', speaker: 'me', item_id: 'i8' });
  assert.deepEqual((await rows(p)).at(-1), { label: '', words: 'Other', mine: true, faded: false, typing: true });
  await p.emit('capture-partial', { text: 'Other words.', speaker: 'me', at: 7, item_id: 'i8' });
  assert.deepEqual(await words(p), ['Fourth.', 'Fifth.', 'Other words.']);
  assert.equal(await p.page.$('#lines .typing'), null);

  // A retirement without an item, and a reconnect, drop the partial line.
  for (const drop of [
    () => p.emit('capture-partial-retired', {}),
    () => p.emit('capture-state', { state: 'reconnecting', message: null }),
    () => p.emit('capture-state', { state: 'unavailable', message: 'down' }),
  ]) {
    await p.emit('capture-partial-delta', { delta: 'Streaming', speaker: 'them', item_id: 'i9' });
    assert.equal((await rows(p)).length, 4);
    await drop();
    assert.deepEqual(await words(p), ['Fourth.', 'Fifth.', 'Other words.']);
  }
  await p.emit('capture-partial-delta', { delta: 'Kept', speaker: 'them', item_id: 'i10' });
  await p.emit('capture-state', { state: 'offline', message: 'lost' });
  assert.equal((await words(p)).at(-1), 'Kept', 'offline keeps the partial line');

  // At most sixty finals, the oldest dropped; transcript words are never rewritten.
  const lines = Array.from({ length: 70 }, (_, i) => ({ speaker: 'them', text: `Line ${i} on this Mac` }));
  await p.emit('recorder-transcript', { lines });
  assert.equal(await p.page.evaluate(() => pill.finals.length), 60);
  assert.equal(await p.page.evaluate(() => pill.finals[0].text), 'Line 10 on this Mac');
  for (let i = 0; i < 5; i++) await p.emit('capture-partial', { text: `Live ${i}`, speaker: 'them', item_id: `l${i}` });
  assert.equal(await p.page.evaluate(() => pill.finals.length), 60);
  await p.emit('capture-partial-retired', {});
  await p.emit('recorder-transcript', { lines: lines.slice(0, 2) });
  assert.deepEqual(await words(p), ['Line 0 on this Mac', 'Line 1 on this Mac']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('hover panel: drawn once the resize answered and only if still wanted; a failed resize still opens; closing waits 250 ms', async () => {
  let release = null;
  let fail = false;
  const p = await openPill({
    answers: {
      set_recorder_size: () => {
        if (fail) throw 'no window';
        return new Promise((resolve) => {
          release = resolve;
        });
      },
    },
  });
  await p.sync({});
  await p.emit('recorder-hover', { inside: true });
  await eventually(() => release, 'the resize');
  assert.deepEqual(p.sizes(), ['transcript']);
  assert.equal(await p.visible('#panel'), false, 'not before the window grew');
  release();
  await p.page.waitForSelector('#panel', { state: 'visible' });

  // Closed and opened again before the resize answered, then closed: nothing is drawn.
  release = null;
  await p.emit('recorder-hover', { inside: false });
  assert.equal(await p.visible('#panel'), false);
  await eventually(() => release, 'the pill size');
  release();
  release = null;
  await p.emit('recorder-hover', { inside: true });
  await eventually(() => release, 'the transcript size');
  const late = release;
  await p.emit('recorder-hover', { inside: false });
  late();
  await settled(p);
  assert.equal(await p.visible('#panel'), false);
  assert.deepEqual(p.sizes(), ['transcript', 'pill', 'transcript', 'pill']);

  // A resize that fails still opens the panel.
  fail = true;
  await p.page.hover('#capsule');
  await p.page.waitForSelector('#panel', { state: 'visible' });
  // Moving from the capsule onto the panel keeps it; leaving both closes it 250 ms later.
  await p.page.hover('#panel');
  await p.page.clock.runFor(1000);
  assert.equal(await p.visible('#panel'), true);
  await p.page.mouse.move(5, 5);
  await p.page.clock.runFor(249);
  assert.equal(await p.visible('#panel'), true);
  await p.page.clock.runFor(1);
  assert.equal(await p.visible('#panel'), false);

  // Keyboard focus opens it.
  await p.page.keyboard.press('Tab');
  await p.page.waitForSelector('#panel', { state: 'visible' });

  // The panel shows the take's running time without its pauses, repainted every second.
  const now = await p.page.evaluate(() => Date.now());
  await p.sync({ startedAt: now - 65_000, pausedMs: 5_000 });
  assert.equal(await p.page.textContent('#elapsed'), '1:00');
  await p.page.clock.runFor(2000);
  assert.equal(await p.page.textContent('#elapsed'), '1:01', 'the last repaint, less than a second ago');
  await p.sync({ startedAt: now - 65_000, pausedMs: 5_000, pausedAt: now + 2000 });
  assert.equal(await p.page.textContent('#elapsed'), '1:02');
  await p.page.clock.runFor(3000);
  assert.equal(await p.page.textContent('#elapsed'), '1:02', 'a running pause stops the time');
  await p.close();
});

test('alert standing: hover opens nothing, a click toggles the toast; Escape, Dismiss and the alert clearing close it', async () => {
  const p = await openPill();
  await p.sync({ alert: noAudio({ nudge: false, body: 'Saved on this Mac.' }) });
  assert.equal(await p.visible('#toast'), false, 'no nudge: it waits for a click');
  await p.emit('recorder-hover', { inside: true });
  await p.page.hover('#capsule');
  assert.deepEqual(p.sizes(), []);
  assert.equal(await p.visible('#panel'), false);

  await p.page.click('#pill');
  await p.page.waitForSelector('#toast', { state: 'visible' });
  assert.equal(await p.page.textContent('#toast-title'), 'No audio since 9:58');
  assert.equal(await p.page.textContent('#toast-body'), 'Saved on this computer.', 'platform words apply to the copy');
  assert.deepEqual(p.sizes(), ['prompt']);
  await p.page.click('#pill');
  assert.equal(await p.visible('#toast'), false);
  assert.deepEqual(p.sizes(), ['prompt', 'pill']);
  assert.equal(p.commands('focus_main_window').length, 0, 'a click with an alert never opens the notes');

  const cases = [
    [noAudio({ nudge: false }), true],
    [noAudio({ nudge: false, mic: false }), false],
    [noAudio({ nudge: false, mic: undefined }), true],
    [{ kind: 'error', title: 'Transcript stopped at 9:58', body: 'Kivo lost its connection. Your notes are safe.', id: 8, nudge: false, mic: true }, false],
  ];
  for (const [alert, mic] of cases) {
    await p.sync({ alert });
    await p.page.click('#pill');
    await p.page.waitForSelector('#toast', { state: 'visible' });
    assert.equal(await p.visible('#toast-mic'), mic, JSON.stringify(alert));
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#toast'), false);
  }

  await p.sync({ alert: noAudio({ nudge: false }) });
  await p.page.click('#pill');
  await p.page.waitForSelector('#toast', { state: 'visible' });
  await p.page.click('#toast-mic');
  await p.page.click('#toast-open');
  await eventually(() => p.commands('focus_main_window').length === 1, 'Open notes');
  assert.equal(p.commands('open_sound_input_settings').length, 1);
  assert.equal(await p.visible('#toast'), true, 'nothing in it ends the capture or closes it');
  await p.page.click('#toast-dismiss');
  assert.equal(await p.visible('#toast'), false);

  await p.page.click('#pill');
  await p.page.waitForSelector('#toast', { state: 'visible' });
  await p.sync({ alert: null });
  assert.equal(await p.visible('#toast'), false, 'the alert cleared');
  assert.equal(p.sizes().at(-1), 'pill');
  await p.page.click('#pill');
  await eventually(() => p.commands('focus_main_window').length === 2, 'a plain click opens the notes');
  assert.deepEqual(p.emitted('recorder-stop-requested'), []);
  await p.close();
});

test('a new alert opens by itself once per recording, across a reopened pill; a new recording starts with no shown ids', async () => {
  const shown = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.recorder.alertShown')));
  const p = await openPill();
  await p.sync({ alert: noAudio() });
  await p.page.waitForSelector('#toast', { state: 'visible' });
  assert.deepEqual(await shown(p), { startedAt: STARTED, ids: [7] });
  await p.page.click('#toast-dismiss');
  await p.sync({ alert: noAudio(), transport: 'reconnecting' });
  assert.equal(await p.visible('#toast'), false, 'the same alert stays dismissed');

  // The toast repainted with another alert marks that one too.
  await p.sync({ alert: noAudio({ id: 8 }) });
  await p.page.waitForSelector('#toast', { state: 'visible' });
  await p.sync({ alert: noAudio({ id: 9, title: 'No audio since 9:59' }) });
  assert.equal(await p.page.textContent('#toast-title'), 'No audio since 9:59');
  assert.deepEqual((await shown(p)).ids, [7, 8, 9]);
  const stored = JSON.stringify(await shown(p));
  await p.close();

  // The pill closes and opens again (a new page, the same local storage).
  const again = await openPill({ storage: { 'kivo.recorder.alertShown': stored } });
  for (const id of [7, 9]) {
    await again.sync({ alert: noAudio({ id }) });
    assert.equal(await again.visible('#toast'), false, `alert ${id} was shown in this recording`);
  }
  for (const alert of [noAudio({ id: 10, nudge: false }), noAudio({ id: 0 }), noAudio({ id: null })]) {
    await again.sync({ alert });
    assert.equal(await again.visible('#toast'), false, JSON.stringify(alert));
  }
  // A new recording: the same id opens again, and the list restarts.
  await again.sync({ startedAt: STARTED + 3_600_000, alert: noAudio({ id: 7 }) });
  await again.page.waitForSelector('#toast', { state: 'visible' });
  assert.deepEqual(await shown(again), { startedAt: STARTED + 3_600_000, ids: [7] });
  await again.close();

  // At most the last fifty ids are kept.
  const many = JSON.stringify({ startedAt: STARTED, ids: Array.from({ length: 50 }, (_, i) => 100 + i) });
  const full = await openPill({ storage: { 'kivo.recorder.alertShown': many } });
  await full.sync({ alert: noAudio({ id: 200 }) });
  await full.page.waitForSelector('#toast', { state: 'visible' });
  const kept = (await shown(full)).ids;
  assert.deepEqual([kept.length, kept[0], kept.at(-1)], [50, 101, 200]);
  await full.close();

  // Without local storage the ids are remembered for this pill.
  const blind = await openPill({
    before: () => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new DOMException('denied', 'SecurityError');
        },
      });
    },
  });
  await blind.sync({ alert: noAudio({ id: 11 }) });
  await blind.page.waitForSelector('#toast', { state: 'visible' });
  await blind.page.click('#toast-dismiss');
  await blind.sync({ alert: noAudio({ id: 11 }) });
  assert.equal(await blind.visible('#toast'), false);
  assert.deepEqual(blind.problems, []);
  await blind.close();
});

test('a press moving more than 3 px moves the window and swallows the click; up to 3 px it is a click', async () => {
  const p = await openPill();
  await p.sync({});
  const box = await p.page.locator('#pill').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const cases = [
    [2, 0, false],
    [0, -2, false],
    [3, 3, false],
    [4, 0, true],
    [0, 4, true],
    [-4, 1, true],
  ];
  for (const [dx, dy, drags] of cases) {
    const before = { drags: p.bridge.calls.filter((c) => c.kind === 'window').length, focus: p.commands('focus_main_window').length };
    await p.page.mouse.move(x, y);
    await p.page.mouse.down();
    await p.page.mouse.move(x + dx, y + dy);
    await p.page.mouse.up();
    await settled(p);
    const after = { drags: p.bridge.calls.filter((c) => c.kind === 'window').length, focus: p.commands('focus_main_window').length };
    assert.deepEqual([after.drags - before.drags, after.focus - before.focus], drags ? [1, 0] : [0, 1], `moved ${dx},${dy}`);
  }
  assert.deepEqual(p.bridge.calls.find((c) => c.kind === 'window'), { kind: 'window', name: 'startDragging' });
  await p.close();
});

test('Open notes focuses the main window; Stop and summarise emits first and focuses only once that was delivered', async () => {
  const p = await openPill({
    before: () => {
      const emit = window.kivo.event.emit;
      window.kivo.event.emit = (name, payload) => {
        if (name !== 'recorder-stop-requested') return emit(name, payload);
        return new Promise((resolve, reject) => {
          window.__deliverStop = () => emit(name, payload).then(resolve);
          window.__loseStop = () => reject('window closed');
        });
      };
    },
  });
  await p.sync({});
  await p.emit('recorder-hover', { inside: true });
  await p.page.waitForSelector('#panel', { state: 'visible' });
  await p.page.click('#panel-open');
  await eventually(() => p.commands('focus_main_window').length === 1, 'Open notes');

  await p.page.click('#panel-stop');
  await p.page.evaluate(() => window.__loseStop());
  await p.page.click('#panel-stop');
  await p.page.clock.runFor(1000);
  assert.equal(p.commands('focus_main_window').length, 1, 'not before the stop request was delivered');
  await p.page.evaluate(() => window.__deliverStop());
  await eventually(() => p.commands('focus_main_window').length === 2, 'focus after the stop');
  assert.deepEqual(p.emitted('recorder-stop-requested'), [{ name: 'recorder-stop-requested', payload: {} }]);
  await p.close();
});

const ASK = { question: 'Record Weekly sync here too?', sub: 'It started 2 minutes ago.', take: 'Record', key: 'ask-1' };

test('prompt: the card, Take notes with its key becomes the recording pill and brings the main window forward after 10 s', async () => {
  const p = await openPill({ ask: ASK });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  assert.deepEqual(
    await p.page.evaluate(() => ({
      question: document.getElementById('prompt-question').textContent,
      sub: document.getElementById('prompt-sub').textContent,
      take: document.getElementById('prompt-take').textContent,
      notNow: document.getElementById('prompt-not-now').textContent,
      title: document.getElementById('capsule').title,
      mark: document.getElementById('pill').getAttribute('aria-label'),
    })),
    {
      question: ASK.question,
      sub: ASK.sub,
      take: 'Record',
      notNow: 'Not now',
      title: 'Looks like you’re in a call — take notes?',
      mark: 'Open Kivo',
    },
  );
  assert.deepEqual(p.sizes(), ['prompt']);

  await p.page.click('#prompt-take');
  await eventually(() => p.commands('recorder_prompt_answered').length === 1, 'the answer');
  assert.deepEqual(p.emitted('call-take-notes').map((e) => e.payload), [{ ask: 'ask-1' }]);
  assert.equal(await p.page.getAttribute('#recorder', 'data-mode'), 'recording');
  assert.equal(await p.visible('#prompt-card'), false);
  assert.equal(p.sizes().at(-1), 'pill');
  assert.equal(await p.page.getAttribute('#capsule', 'title'), 'Kivo is listening · open notes');
  await p.page.clock.runFor(9_999);
  assert.equal(p.commands('focus_main_window').length, 0);
  await p.page.clock.runFor(1);
  await eventually(() => p.commands('focus_main_window').length === 1, 'the main window');
  // No longer a prompt: its give-up and a new question do nothing.
  await p.emit('recorder-prompt', { ...ASK, question: 'Another?' });
  await p.page.clock.runFor(60_000);
  assert.deepEqual(p.commands('set_recorder_indicator'), []);
  assert.equal(await p.visible('#prompt-card'), false);
  await p.close();

  // The capsule's record button, a question without a key or take, and a capture starting in time.
  const q = await openPill({ ask: { question: 'Take notes for this call?', sub: '', take: '', key: '' } });
  await q.page.waitForSelector('#prompt-card', { state: 'visible' });
  assert.equal(await q.page.textContent('#prompt-take'), 'Take notes');
  assert.equal(await q.visible('#prompt-sub'), false);
  await q.page.click('#pill-record');
  await eventually(() => q.emitted('call-take-notes').length === 1, 'the answer');
  assert.deepEqual(q.emitted('call-take-notes')[0].payload, {});
  await q.page.clock.runFor(4_000);
  await q.sync({ startedAt: T0 + 4_000 });
  await q.page.clock.runFor(10_000);
  assert.equal(q.commands('focus_main_window').length, 0, 'the capture started');
  await q.close();
});

test('prompt: folds after 10 s unless hovered, gives up after 60 s; a new question replaces it and restarts both', async () => {
  const p = await openPill({ ask: ASK });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  await p.page.clock.runFor(9_999);
  assert.equal(await p.visible('#prompt-card'), true);
  await p.page.clock.runFor(1);
  assert.equal(await p.visible('#prompt-card'), false);
  assert.deepEqual(p.sizes(), ['prompt', 'pill']);

  // Hovered when the fold is due: it stays.
  await p.emit('recorder-prompt', { question: 'Record Design review here too?', sub: '', take: 'Record', key: 'ask-2' });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  assert.equal(await p.page.textContent('#prompt-question'), 'Record Design review here too?');
  await p.emit('recorder-hover', { inside: true });
  await p.page.clock.runFor(10_000);
  assert.equal(await p.visible('#prompt-card'), true);
  await p.emit('recorder-hover', { inside: false });
  await p.emit('recorder-prompt', { question: '', sub: 'ignored', take: 'x', key: 'bad' });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  assert.equal(await p.page.textContent('#prompt-question'), 'Record Design review here too?', 'an empty question changes nothing');

  // The give-up counts from the last question (T0 + 10 s).
  await p.page.clock.runFor(59_999);
  assert.deepEqual(p.commands('set_recorder_indicator'), []);
  await p.page.clock.runFor(1);
  await eventually(() => p.commands('set_recorder_indicator').length === 1, 'the give-up');
  assert.deepEqual(p.commands('set_recorder_indicator')[0].args, { visible: false });
  assert.deepEqual(p.emitted('call-not-now'), []);
  await p.close();
});

test('prompt: Not now emits, and only once delivered closes the window', async () => {
  const p = await openPill({
    ask: ASK,
    before: () => {
      const emit = window.kivo.event.emit;
      let first = true;
      window.kivo.event.emit = (name, payload) => {
        if (name !== 'call-not-now') return emit(name, payload);
        if (first) {
          first = false;
          return Promise.reject('window closing');
        }
        return new Promise((resolve) => {
          window.__deliver = () => emit(name, payload).then(resolve);
        });
      };
    },
  });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  await p.page.click('#prompt-not-now');
  await p.page.click('#prompt-not-now');
  await settled(p);
  assert.deepEqual(p.commands('set_recorder_indicator'), [], 'a lost answer closes nothing');
  await p.page.evaluate(() => window.__deliver());
  await eventually(() => p.commands('set_recorder_indicator').length === 1, 'the close');
  assert.deepEqual(p.emitted('call-not-now'), [{ name: 'call-not-now', payload: {} }]);
  assert.deepEqual(p.commands('set_recorder_indicator')[0].args, { visible: false });
  assert.deepEqual(p.emitted('call-take-notes'), []);
  await p.close();
});

test('prompt: a capture started from the main window turns it into the recording pill at the next recorder-sync', async () => {
  const p = await openPill({ ask: ASK });
  await p.page.waitForSelector('#prompt-card', { state: 'visible' });
  await p.sync({ startedAt: 0 });
  assert.equal(await p.page.getAttribute('#recorder', 'data-mode'), 'prompt');
  await p.sync({ startedAt: T0, alert: noAudio({ nudge: false }) });
  assert.equal(await p.page.getAttribute('#recorder', 'data-mode'), 'recording');
  await eventually(() => p.commands('recorder_prompt_answered').length === 1, 'the answer');
  assert.equal(await p.visible('#prompt-card'), false);
  assert.equal(await p.visible('#pill-record'), false);
  assert.equal(await p.page.getAttribute('#capsule', 'title'), 'No audio · click for details');
  assert.deepEqual(p.emitted('call-take-notes'), []);
  await p.page.clock.runFor(60_000);
  assert.deepEqual(p.commands('set_recorder_indicator'), [], 'the prompt timers stopped');
  await p.close();
});
