// The story interview: it opens on the first unanswered question, saves answers one after another
// so an older save never overwrites a newer edit, clears emptied answers before the round goes,
// and "Save and leave" keeps everything for Drafts.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openStories } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// A story in its interview on the stand-in, the first question already answered.
function interviewStory(id) {
  const s = h.service.stories;
  s.answerSaves.length = 0;
  s.answerRounds.length = 0;
  s.snapshots.set(id, {
    story: { id, title: 'Faster exports', state: 'draft', working_version: 1 },
    mode: 'interview', poll: false,
    interview: {
      count: 3,
      turns: [
        { id: 'q1', question: 'What did you ship?', answer: 'A streaming export.' },
        { id: 'q2', question: 'Who noticed?', answer: '' },
        { id: 'q3', question: 'What would you do again?', answer: '' },
      ],
    },
  });
  s.lists.drafts = [{ id, title: 'Faster exports', state: 'draft', updated_at: '2026-12-14T09:00:00Z' }];
}

async function openInterview(id) {
  interviewStory(id);
  const p = await openStories(h);
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate((storyId) => storiesOpen('story', { id: storyId }), id);
  await p.page.waitForSelector('#stories-answer');
  return p;
}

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

test('dictation: microphone only, phrases appended live, the final transcript wins, refused while recording', async () => {
  interviewStory('s-int-5');
  const stops = [];
  const p = await openStories(h, {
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
  await p.page.waitForSelector('[data-dictate="stop"]');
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
