// The story composer: a fresh snapshot never overwrites what the member is typing, the text is saved
// after a pause, and a save refused as stale opens the comparison of both versions.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openStories } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('typing survives a poll, autosave sends the base version, and a stale save opens Compare', async () => {
  h.service.reset();
  const s = h.service.stories;
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }) });
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => storiesOpen('new'));
  await p.page.fill('#stories-new-title', 'Faster builds');
  await p.page.fill('#stories-new-notes', 'We cut the build.');
  await p.page.click('.stories-new button[type="submit"]');
  await p.page.waitForSelector('#stories-editor');
  const id = s.created.length ? 's-' + s.created.length : null;
  assert.equal(await p.page.inputValue('#stories-editor'), 'We cut the build.');

  await p.page.click('#stories-editor');
  await p.page.keyboard.press('End');
  await p.page.keyboard.type(' From nine minutes to three.');
  await p.page.evaluate(() => document.getElementById('stories-editor').setSelectionRange(3, 6));
  // A poll answers with the service's older text while the member types: nothing moves.
  await p.page.evaluate((snapId) => storiesAdopt({ story: { id: snapId, title: 'Faster builds', state: 'draft', working_version: 1 }, mode: 'compose', body: 'We cut the build.', compose: { status: 'Draft' } }, false), id);
  assert.equal(await p.page.inputValue('#stories-editor'), 'We cut the build. From nine minutes to three.');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['stories-editor', 3, 6]);

  await p.page.clock.runFor(1600);
  await eventually(() => (s.saves || []).length === 1, 'the autosave');
  assert.deepEqual(s.saves[0], { body: 'We cut the build. From nine minutes to three.', base_version: 1 });
  await p.page.waitForSelector('#stories-story-status >> text=Saved · just now');

  // Another device changes the text; the next save is refused as stale.
  const snap = s.snapshots.get(id);
  snap.body = 'Builds are faster now.';
  snap.story.working_version = 7;
  await p.page.keyboard.type('!');
  await p.page.clock.runFor(1600);
  await p.page.waitForSelector('text=You edited this on another device.');
  assert.equal(await p.page.textContent('#stories-story-status'), 'Not saved · this changed on another device');
  await p.page.click('[data-conflict="compare"]');
  const mine = await p.page.evaluate(() => stories.body);
  assert.equal(mine, 'We ! the build. From nine minutes to three.', 'the typing replaced the kept selection');
  assert.deepEqual(await p.page.$$eval('.stories-compare pre', (pres) => pres.map((x) => x.textContent)), [mine, 'Builds are faster now.']);
  await p.page.click('[data-conflict="theirs"]');
  await eventually(async () => (await p.page.inputValue('#stories-editor')) === 'Builds are faster now.', 'the other version');
  await p.close();
});
