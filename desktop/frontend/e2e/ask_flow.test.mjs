// Ask and live recipes end to end in the real kivo-desktop, driven through WebKitWebDriver inside a
// private desktop session: a question asked across all meetings shows the stand-in's answer with its
// citations, and during a recording into a meeting with spoken audio a live recipe answers from the
// lines the page posted.
//
//   tools/test-env/run node --test desktop/frontend/e2e/ask_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { liveBuffer } from '../../../tools/fake-service/ask.mjs';
import { endProgramEnv, recordIntoMeetingFromMenu, speak, startSignedInProgram, until } from './program_env.mjs';

const CREDENTIAL = 'ek_e2e_ask_flow';

let dir;
let service;
let driver;
let session;

before(async () => {
  ({ dir, service, driver, session } = await startSignedInProgram('ask-flow-', { credential: CREDENTIAL, transcript: 'the budget is settled for the launch {n}' }));
}, { timeout: 120000 });

after(() => endProgramEnv({ session, driver, service, dir }));

test('a question asked across all meetings shows the answer with its citations', { timeout: 60000 }, async () => {
  await session.click(await session.find('#ask-pill'));
  await until('the panel', () => session.execute("return !document.querySelector('#ask-panel').hidden && document.querySelector('#ask-scope').textContent;"));
  assert.equal(await session.execute("return document.querySelector('#ask-scope').textContent;"), 'All meetings');
  await session.execute(`const input = document.querySelector('#ask-input');
    input.value = 'What did we decide about the release?';
    input.dispatchEvent(new Event('input', { bubbles: true }));`);
  await session.click(await session.find('#ask-send'));
  const [asked] = await until('the question at the service', () => {
    const found = service.requests('ask', 'POST');
    return found.length ? found : null;
  });
  assert.equal(asked.body.question, 'What did we decide about the release?');
  const answer = await until('the answer', () => session.execute(`const turn = document.querySelector('.ask-turn[data-status="done"]');
    return turn ? { lead: turn.querySelector('.ask-lead')?.textContent, from: turn.querySelector('.slot-label')?.textContent,
      titles: [...turn.querySelectorAll('.source-title')].map((n) => n.textContent), ids: [...turn.querySelectorAll('.source-card')].map((n) => n.dataset.meeting) } : null;`), 30000);
  assert.match(answer.lead, /^Here is what was decided across \d meetings\.$/);
  assert.equal(answer.from, `From ${answer.ids.length} meetings`);
  const meetings = service.workspace.of('u-ada').byId;
  assert.ok(answer.ids.length > 0);
  for (const [index, id] of answer.ids.entries()) assert.equal(answer.titles[index], meetings.get(id).title);
  // A citation opens its meeting.
  await session.click(await session.find('.source-card'));
  await until('the cited meeting', async () => (await session.execute("return document.querySelector('.detail-title')?.textContent;")) === meetings.get(answer.ids[0]).title);
  await session.execute('setAskOpen(false);');
});

test('during a recording into a meeting, a live recipe answers from what was said', { timeout: 150000 }, async () => {
  const target = service.workspace.of('u-ada').meetings.find((m) => m.title === 'Customer call: Northwind');
  await recordIntoMeetingFromMenu(session, target);
  await session.execute('showCaptureSheet();');
  await until('the live ask field', () => session.execute("return !document.querySelector('#live-ask-form').hidden;"), 30000);
  await speak(dir, 'Good morning everyone, the budget is settled for the launch.', 'mic');
  await until('a final line', () => session.execute("return document.querySelectorAll('#live-transcript .lt-block.lt-final').length > 0;"), 30000);

  // The first question turns live answers on and posts what was heard before it is asked.
  await session.execute(`const input = document.querySelector('#live-ask-input');
    input.value = 'What is settled?';
    document.querySelector('#live-ask-form').requestSubmit();`);
  await until('the posted lines', () => liveBuffer(service.ask, 'u-ada', target.id).length > 0, 30000);
  assert.match(liveBuffer(service.ask, 'u-ada', target.id).map((l) => l.text).join(' '), /budget is settled/);
  await until('the answer turn', () => session.execute("return document.querySelector('#live-recipes .live-turn h3')?.textContent === 'What is settled?';"), 30000);

  // Then a during recipe runs as a chip and its turn shows the call's words.
  // The chips are drawn again as answers land: a chip found just before a redraw is gone by the
  // click, and is looked up again.
  await until('a click on the chip', async () => {
    const chip = await session.find('#live-recipes [data-recipe="coverage_check"]');
    if (!chip) return false;
    try {
      await session.click(chip);
      return true;
    } catch (error) {
      if (/stale element/.test(String(error?.message))) return false;
      throw error;
    }
  }, 30000);
  const turn = await until('the recipe turn', () => session.execute(`const card = document.querySelector('#live-recipes .live-turn');
    return card && card.querySelector('h3').textContent === 'Coverage check' ? card.textContent : null;`), 30000);
  assert.match(turn, /Only you see this/);
  assert.match(turn, /✓\s*Budget/);
  assert.match(turn, /budget is settled/);
  assert.equal(service.requests(`meetings/${target.id}/live/recipes/run`, 'POST').at(-1).body.recipe, 'coverage_check');
  await session.execute('saveNote();');
  await until('the live panel to end', () => session.execute('return liveRecipes === null;'), 30000);
});
