// Dictating an interview answer: what has to be true before the microphone opens (the first-run
// explanation of what kivo listens to, an engine that does not need a restart, a transcription
// session), what the member sees when a start fails, and a meeting recording taking the engine.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { dictationLive, openInterviewStory, PRIMED } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const transcript = (...phrases) => ({ transcript_jsonl: phrases.map((text) => JSON.stringify({ text })).join('\n') });

test('the first dictation explains what kivo listens to; Continue starts it, Not now starts nothing', async () => {
  for (const [choice, starts] of [['#permission-not-now', 0], ['#permission-continue', 1]]) {
    h.service.reset();
    const p = await openInterviewStory(h, 's-dic-1', { answers: { start_capture: () => null, stop_capture: () => transcript() } });
    await p.page.click('[data-dictate="start"]');
    await p.page.waitForSelector('#permission-gate:not([hidden]) >> text=Microphone');
    assert.equal(p.commands('start_capture').length, 0, 'the microphone stays closed while the explanation is up');
    assert.deepEqual(p.commands('capture_log').map((c) => c.args.reason), ['mic_permission']);
    await p.page.click(choice);
    if (starts) await dictationLive(p);
    else await p.page.waitForSelector('[data-dictate="start"]');
    assert.equal(p.commands('start_capture').length, starts, choice);
    if (starts) assert.equal(p.commands('start_capture')[0].args.session.sources, 'mic_only');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.permission_primed')), starts ? '1' : null);
    // The meeting composer never opened for a dictation's explanation.
    assert.equal(await p.page.evaluate(() => composerOpen), false);
    await p.close();
  }
});

test('a meeting recording that runs, starts or is still stopping holds the engine: dictation is refused', async () => {
  h.service.reset();
  const p = await openInterviewStory(h, 's-dic-5', { storage: PRIMED, answers: { start_capture: () => null } });
  const holds = [
    ['recording', () => { editorRecording = true; }, () => { editorRecording = false; }],
    ['starting', () => { recordingStarting = true; startPhase = 'engine'; }, () => { recordingStarting = false; startPhase = ''; }],
    ['stopping', () => { recordingStopping = true; }, () => { recordingStopping = false; }],
  ];
  for (const [name, hold, release] of holds) {
    await p.page.evaluate(hold);
    await p.page.click('[data-dictate="start"]');
    await p.page.waitForSelector('.stories-notice >> text=Finish your recording first, then dictate.');
    assert.equal(p.commands('start_capture').length, 0, name);
    await p.page.evaluate(release);
    await p.page.evaluate(() => {
      stories.storyNotice = '';
      storiesRender();
    });
  }
  await p.close();
});

test('a capture engine that needs a restart offers the restart instead of dictating', async () => {
  h.service.reset();
  const p = await openInterviewStory(h, 's-dic-2', { storage: PRIMED, answers: { capture_needs_restart: () => true, restart_to_update: () => null } });
  await p.page.click('[data-dictate="start"]');
  await p.page.waitForSelector('text=kivo needs to restart before it can listen again.');
  assert.equal(p.commands('start_capture').length, 0);
  assert.equal(h.service.requests('realtime/transcription-session', 'POST').length, 0, 'no session is asked for');
  assert.deepEqual(p.commands('capture_log').map((c) => c.args.reason), ['restart_needed']);
  await p.page.click('[data-dictate="restart"]');
  await eventually(() => p.commands('restart_to_update').length === 1, 'the restart');
  // Another story starts without the offer.
  await p.page.evaluate(() => storiesOpen('drafts'));
  await p.page.evaluate(() => storiesOpen('story', { id: 's-dic-2' }));
  await p.page.waitForSelector('#stories-answer');
  assert.equal(await p.page.$('[data-dictate="restart"]'), null);
  await p.close();
});

test('a start that fails says why and leaves the field as it was', async () => {
  const cases = [
    {
      name: 'no transcription session',
      script: { method: 'POST', path: 'realtime/transcription-session', status: 503 },
      say: 'Couldn’t start dictation — check your connection.',
    },
    {
      name: 'the engine refuses with its own words',
      start: () => {
        throw 'Couldn\'t start transcription — connection timed out.';
      },
      say: 'Couldn\'t start transcription — connection timed out.',
    },
    {
      name: 'the engine refuses without words',
      start: () => {
        throw '';
      },
      say: 'Couldn’t start dictation — try again.',
    },
  ];
  for (const c of cases) {
    h.service.reset();
    if (c.script) h.service.script(c.script);
    const p = await openInterviewStory(h, 's-dic-3', { storage: PRIMED, answers: { start_capture: c.start ?? (() => null) } });
    await p.page.fill('#stories-answer', 'Mostly finance');
    await p.page.click('[data-dictate="start"]');
    const notice = () => p.page.evaluate(() => document.querySelector('.stories-notice')?.textContent ?? '');
    await eventually(async () => (await notice()) === c.say, c.name + ': ' + c.say).catch(async (error) => {
      throw new Error(error.message + ' — the notice reads: ' + (await notice()));
    });
    assert.equal(await p.page.inputValue('#stories-answer'), 'Mostly finance', c.name);
    assert.ok(await p.page.$('[data-dictate="start"]'), c.name + ': Dictate is offered again');
    assert.equal(p.commands('stop_capture').length, 0, c.name);
    await p.close();
  }
});

test('Stop pressed while the engine is still starting ends the capture it began and keeps the field as it was', async () => {
  h.service.reset();
  let answerStart;
  const starting = new Promise((resolve) => (answerStart = resolve));
  const p = await openInterviewStory(h, 's-dic-6', {
    storage: PRIMED,
    answers: { start_capture: () => starting, stop_capture: () => transcript('never kept') },
  });
  await p.page.fill('#stories-answer', 'Mostly finance');
  await p.page.click('[data-dictate="start"]');
  await eventually(() => p.commands('start_capture').length === 1, 'the start asked for');
  await p.page.click('[data-dictate="stop"]');
  assert.equal(p.commands('stop_capture').length, 0, 'nothing to stop before the engine answers');
  answerStart(null);
  await eventually(() => p.commands('stop_capture').length === 1, 'the capture it began ended');
  await p.page.waitForSelector('[data-dictate="start"]');
  assert.equal(await p.page.inputValue('#stories-answer'), 'Mostly finance');
  await p.close();
});

test('a meeting recording starting while dictating ends the dictation first and keeps its words', async () => {
  h.service.reset();
  const engine = [];
  const p = await openInterviewStory(h, 's-dic-4', {
    storage: PRIMED,
    answers: {
      // The engine holds one capture at a time, as the real one does.
      start_capture: () => {
        if (engine.at(-1) === 'start') throw 'already recording';
        engine.push('start');
        return null;
      },
      stop_capture: () => {
        engine.push('stop');
        return transcript('the whole board');
      },
      capture_log: () => null,
    },
  });
  await p.page.click('[data-dictate="start"]');
  await dictationLive(p);
  const started = await p.page.evaluate(() => startRecording());
  assert.equal(started, true, 'the recording got the engine');
  assert.deepEqual(engine, ['start', 'stop', 'start']);
  const [dictation, meeting] = p.commands('start_capture');
  assert.equal(dictation.args.session.sources, 'mic_only');
  assert.notEqual(meeting.args.session.sources, 'mic_only');
  assert.equal(await p.page.evaluate(() => stories.answers.q2), 'the whole board');
  assert.ok(await p.page.$('[data-dictate="start"]'), 'the pane no longer says it is listening');
  await p.close();
});

test('leaving the Stories view ends a dictation and saves the answer on screen with its words', async () => {
  h.service.reset();
  const p = await openInterviewStory(h, 's-dic-6', { storage: PRIMED, answers: { start_capture: () => null, stop_capture: () => transcript('the support team', 'on Monday') } });
  // It opens on the first question without an answer, the second.
  await p.page.waitForFunction(() => stories.step === 1);
  await p.page.fill('#stories-answer', 'Noticed by');
  await p.page.click('[data-dictate="start"]');
  await dictationLive(p);
  await p.page.evaluate(() => switchView('home'));
  // The typed words went when the field lost the focus to Dictate; the dictated ones go now.
  await eventually(() => h.service.stories.answerSaves.some((body) => body.answer === 'Noticed by the support team on Monday'), 'the answer saved');
  assert.deepEqual(h.service.stories.answerSaves.at(-1), { turn_id: 'q2', answer: 'Noticed by the support team on Monday' });
  assert.equal(p.commands('stop_capture').length, 1);
  await p.close();
});
