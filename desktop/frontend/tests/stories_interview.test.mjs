// The story interview: it opens on the first unanswered question, saves answers one after another
// so an older save never overwrites a newer edit, clears emptied answers before the round goes,
// and "Save and leave" keeps everything for Drafts.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { dictationLive, interviewStory, openInterviewStory, openStories, PRIMED } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const openInterview = (id) => openInterviewStory(h, id);

test('opens on the first unanswered question; Next and Back keep each answer and save the one left', async () => {
  const p = await openInterview('s-int-1');
  const s = h.service.stories;
  assert.equal(await p.page.textContent('.stories-interview .hint'), '2 of 3');
  assert.equal(await p.page.textContent('label[for="stories-answer"]'), 'Who noticed?');
  assert.equal(await p.page.textContent('#stories-story-status'), 'Answering questions');
  await p.page.fill('#stories-answer', 'The finance team.');
  await p.page.click('[data-interview="next"]');
  await p.page.waitForSelector('label[for="stories-answer"] >> text=What would you do again?');
  await eventually(() => s.answerSaves.length === 1, 'the answer left is saved');
  assert.deepEqual(s.answerSaves[0], { turn_id: 'q2', answer: 'The finance team.' });
  await p.page.click('[data-interview="back"]');
  assert.equal(await p.page.inputValue('#stories-answer'), 'The finance team.');
  await p.page.click('[data-interview="next"]');
  await p.page.waitForSelector('[data-interview="draft"]');
  assert.equal(s.answerSaves.length, 1, 'an unchanged answer is not sent again');
  await p.close();
});

test('saves of one answer go one at a time, each with the text as it is when its turn comes', async () => {
  const p = await openInterview('s-int-2');
  const s = h.service.stories;
  let release;
  const first = new Promise((resolve) => (release = resolve));
  let held = 0;
  await p.page.route('**/interview/answer', async (route) => {
    if (held++ === 0) await first;
    await route.continue();
  });
  await p.page.fill('#stories-answer', 'Fin');
  await p.page.evaluate(() => { storiesSaveAnswer('q2'); });
  await eventually(() => held === 1, 'the first save on its way');
  await p.page.fill('#stories-answer', 'Finance, then the CFO.');
  await p.page.evaluate(() => { storiesSaveAnswer('q2'); });
  await p.page.fill('#stories-answer', 'Finance, then the whole board.');
  await p.page.evaluate(() => { storiesSaveAnswer('q2'); });
  release();
  assert.equal(await p.page.evaluate(() => stories.answerQueue.q2), true, 'the queue settles');
  // The second save sends the newest text; the third finds it saved already and sends nothing.
  assert.deepEqual(s.answerSaves.map((b) => b.answer), ['Fin', 'Finance, then the whole board.']);
  assert.equal(s.snapshots.get('s-int-2').interview.turns[1].answer, 'Finance, then the whole board.', 'the newest edit is what the service keeps');
  await p.close();
});

test('Draft it clears an emptied answer on the service first, then sends the answers that hold words', async () => {
  const p = await openInterview('s-int-3');
  const s = h.service.stories;
  await p.page.click('[data-interview="back"]');
  await p.page.fill('#stories-answer', '  ');
  await p.page.click('[data-interview="next"]');
  await p.page.fill('#stories-answer', '  Finance.  ');
  await p.page.click('[data-interview="next"]');
  await p.page.fill('#stories-answer', 'Stream everything.');
  await p.page.click('[data-interview="draft"]');
  await eventually(() => s.answerRounds.length === 1, 'the round');
  assert.deepEqual(s.answerSaves.find((b) => b.turn_id === 'q1'), { turn_id: 'q1', answer: '  ' });
  assert.deepEqual(s.answerRounds[0], { answers: [{ turn_id: 'q2', answer: 'Finance.' }, { turn_id: 'q3', answer: 'Stream everything.' }] });
  await eventually(() => p.page.evaluate(() => stories.snap.mode === 'drafting'), 'drafting');
  await p.close();
});

test('Save and leave saves every answer and opens Drafts; Skip sends an empty round', async () => {
  const p = await openInterview('s-int-4');
  const s = h.service.stories;
  await p.page.fill('#stories-answer', 'Support.');
  await p.page.click('[data-interview="leave"]');
  await p.page.waitForSelector('.stories-notice >> text=Saved. Your answers are waiting in Drafts.');
  assert.deepEqual(s.answerSaves, [{ turn_id: 'q2', answer: 'Support.' }]);
  assert.equal(await p.page.evaluate(() => [stories.screen, stories.tab].join(' ')), 'list drafts');

  await p.page.evaluate(() => storiesOpen('story', { id: 's-int-4' }));
  await p.page.waitForSelector('#stories-answer');
  assert.equal(await p.page.textContent('.stories-interview .hint'), '3 of 3', 'the saved answer counts as answered');
  await p.page.click('[data-interview="skip"]');
  await eventually(() => s.answerRounds.length === 1, 'the round');
  assert.deepEqual(s.answerRounds[0], { answers: [] });
  await p.close();
});

test('Archive asks first, saves the typed answer, then archives; a refusal keeps the interview and the words', async () => {
  const s = h.service.stories;
  const cases = [
    { name: 'archived', id: 's-int-6', script: null, archived: true },
    { name: 'the service refuses the archive', id: 's-int-7', script: { path: 'stories/s-int-7/archive', status: 403, body: { message: 'Only the author can archive this story.' } }, archived: false, notice: 'Only the author can archive this story.' },
    // Leaving the field for Archive tries the save once, and the archive tries it again.
    { name: 'the answer cannot be saved', id: 's-int-8', script: { path: 'stories/s-int-8/interview/answer', status: 422, body: { message: 'That answer is too long.' }, times: 2 }, archived: false, notice: 'That answer is too long.', noRequest: true },
  ];
  for (const c of cases) {
    const p = await openInterview(c.id);
    s.actions.length = 0;
    const archives = () => h.service.requests('stories/' + c.id + '/archive', 'POST').length;

    // Cancel sends nothing.
    await p.page.click('[data-interview="archive"]');
    assert.equal(await p.page.textContent('.modal-layer .dialog p'),
      'It leaves your drafts, with the answers you have typed. Nothing is deleted, and you can bring it back from Archived.', c.name);
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Cancel', c.name);
    await p.page.click('.modal-layer [data-action="cancel"]');
    assert.equal(archives(), 0, c.name);

    if (c.script) h.service.script({ method: 'POST', ...c.script });
    await p.page.fill('#stories-answer', 'The finance team.');
    await p.page.click('[data-interview="archive"]');
    await p.page.click('.modal-layer [data-action="confirm"]');
    if (c.archived) {
      await p.page.waitForSelector('text=Archived. It’s kept here, off your drafts. Nothing was deleted.');
      assert.deepEqual(s.answerSaves, [{ turn_id: 'q2', answer: 'The finance team.' }], 'the answer is saved before the archive');
      assert.deepEqual(s.actions, [{ id: c.id, action: 'archive', body: {} }]);
    } else {
      await p.page.waitForSelector('.stories-notice >> text=' + c.notice);
      assert.equal(await p.page.inputValue('#stories-answer'), 'The finance team.', c.name);
      assert.equal(archives(), c.noRequest ? 0 : 1, c.name);
      assert.equal(s.snapshots.get(c.id).mode, 'interview', c.name);
    }
    await p.close();
  }
});

test('dictation: microphone only, phrases appended live, the final transcript wins, refused while recording', async () => {
  interviewStory(h, 's-int-5');
  const stops = [];
  const p = await openStories(h, {
    storage: PRIMED,
    answers: {
      start_capture: () => null,
      stop_capture: () => {
        stops.push(1);
        return { transcript_jsonl: '{"text":"the finance team"}\n{"text":"and the board"}\n' };
      },
    },
  });
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => storiesOpen('story', { id: 's-int-5' }));
  await p.page.fill('#stories-answer', 'Mostly');
  await p.page.click('[data-dictate="start"]');
  await dictationLive(p);
  const [start] = p.commands('start_capture');
  assert.equal(start.args.session.sources, 'mic_only', 'sound played on the machine is never transcribed');
  await p.emit('capture-partial', { text: 'the finance' });
  await p.emit('capture-partial', { text: 'team' });
  assert.equal(await p.page.inputValue('#stories-answer'), 'Mostly the finance team');
  // Next stops the dictation; its words stay with the question they were spoken for.
  await p.page.click('[data-interview="next"]');
  await p.page.waitForSelector('label[for="stories-answer"] >> text=What would you do again?');
  assert.equal(stops.length, 1);
  // (Leaving the field for Dictate saved "Mostly" first.)
  await eventually(() => h.service.stories.answerSaves.length === 2, 'saved');
  assert.deepEqual(h.service.stories.answerSaves[1], { turn_id: 'q2', answer: 'Mostly the finance team and the board' });

  await p.page.evaluate(() => {
    editorRecording = true;
  });
  await p.page.click('[data-dictate="start"]');
  await p.page.waitForSelector('.stories-notice >> text=Finish your recording first, then dictate.');
  assert.equal(p.commands('start_capture').length, 1);
  await p.page.evaluate(() => {
    editorRecording = false;
  });
  await p.close();
});
