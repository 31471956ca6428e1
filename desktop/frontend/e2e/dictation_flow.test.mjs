// Dictating a story interview answer end to end in the real kivo-desktop, driven through
// WebKitWebDriver inside a private desktop session with speech on its private PulseAudio: the
// first dictation explains what kivo listens to, the capture engine transcribes the microphone,
// and stopping puts the spoken words after what the member had typed. Nothing is uploaded as a
// capture; the answer reaches the service only when the member moves on.
//
//   tools/test-env/run node --test desktop/frontend/e2e/dictation_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { endProgramEnv, speak, startSignedInProgram, until } from './program_env.mjs';

const CREDENTIAL = 'ek_e2e_dictation_flow';
const STORY = 's-e2e-dictation';

let dir;
let service;
let driver;
let session;

before(async () => {
  ({ dir, service, driver, session } = await startSignedInProgram('dictation-flow-', { credential: CREDENTIAL, transcript: 'the finance team noticed first' }, (standIn) => {
    standIn.members['u-ada'].capabilities.stories = true;
    standIn.stories.snapshots.set(STORY, {
      story: { id: STORY, title: 'Faster exports', state: 'draft', working_version: 1 },
      mode: 'interview', poll: false,
      interview: { count: 2, turns: [{ id: 'q1', question: 'Who noticed?', answer: '' }, { id: 'q2', question: 'What next?', answer: '' }] },
    });
  }));
}, { timeout: 120000 });

after(() => endProgramEnv({ session, driver, service, dir }));

const page = (script, args = []) => session.execute(script, args);

test('a dictated answer lands after the typed words, and only the answer reaches the service', { timeout: 150000 }, async () => {
  await until('Stories on', () => page('return stories.enabled === true;'), 30000);
  await page("storiesOpen('story', { id: arguments[0] });", [STORY]);
  await until('the question', () => page("return document.querySelector('label[for=\"stories-answer\"]')?.textContent === 'Who noticed?';"), 30000);
  await page(`const field = document.querySelector('#stories-answer');
    field.value = 'Mostly';
    field.dispatchEvent(new Event('input', { bubbles: true }));`);

  // The mixer's level events say when the microphone's audio reaches it: words spoken before that
  // would go to a capture that is not listening yet.
  await page("window.heardLevels = 0; listen('capture-level', () => { window.heardLevels += 1; }); return true;");
  await session.click(await session.find('[data-dictate="start"]'));
  await until('the listening explanation', () => page("return !document.querySelector('#permission-gate').hidden;"));
  await session.click(await session.find('#permission-continue'));
  await until('listening', () => page("return !!document.querySelector('[data-dictate=\"stop\"]');"), 30000);

  await until('the microphone in the mix', () => page('return window.heardLevels > 0;'), 30000);
  await speak(dir, 'The finance team noticed first.', 'mic');
  await until('a phrase in the field', () => page("return document.querySelector('#stories-answer').value.includes('noticed first');"), 30000);
  await session.click(await session.find('[data-dictate="stop"]'));
  await until('Dictate again', () => page("return !!document.querySelector('[data-dictate=\"start\"]');"), 30000);
  const answer = await page("return document.querySelector('#stories-answer').value;");
  assert.match(answer, /^Mostly the finance team noticed first/);

  // Nothing of the dictation was stored or uploaded as a capture.
  assert.equal(service.requests('captures', 'POST').length, 0);
  assert.equal(await page('return editorRecording || composerOpen;'), false);

  await session.click(await session.find('[data-interview="next"]'));
  await until('the answer saved', () => service.stories.answerSaves.length === 1, 30000);
  assert.deepEqual(service.stories.answerSaves[0], { turn_id: 'q1', answer });
});
