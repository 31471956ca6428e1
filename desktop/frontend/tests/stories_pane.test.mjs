// The Stories pane: the copy map's merge rule and load limits, the capability gate, the story lists
// with their row actions, the new-story form and the weekly nudge.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('a served copy map counts only from the built-in version up, and never with a placeholder nothing fills', async () => {
  const p = await openStories(h);
  const result = await p.page.evaluate(() => {
    const builtIn = { version: 18, copy: { a: 'Sent {n}', b: 'Hello', c: { one: 'one', other: '{n} things' } } };
    const older = storiesMergeCopy(builtIn, { version: 17, copy: { b: 'Howdy' } });
    const newer = storiesMergeCopy(builtIn, { version: 19, copy: { a: 'Sent {n} of {count}', b: 'Howdy', c: { other: '{n} items' } } });
    const broken = [storiesMergeCopy(builtIn, { version: '19', copy: { b: 'x' } }), storiesMergeCopy(builtIn, { version: 19, copy: ['x'] })];
    stories.copy = { version: 19, copy: { plural: { other: '{n} left' }, greet: 'Hi {name}, {who}' } };
    const words = [storiesT('no.such.key'), storiesT('plural', { n: 1 }), storiesT('greet', { name: 'Ada' }), storiesT('countdown.seconds', { n: 1 })];
    stories.copy = null;
    return { older, newer, broken, words };
  });
  assert.deepEqual(result.older, { version: 18, copy: { a: 'Sent {n}', b: 'Hello', c: { one: 'one', other: '{n} things' } } });
  assert.deepEqual(result.newer, { version: 19, copy: { a: 'Sent {n}', b: 'Howdy', c: { other: '{n} items' } } });
  for (const merged of result.broken) assert.equal(merged.copy.b, 'Hello');
  assert.deepEqual(result.words, ['no.such.key', '1 left', 'Hi Ada, {who}', '1 second']);
  await p.close();
});

test('the served copy map is asked at most twice a session, the second time 15 minutes after the first', async () => {
  h.service.stories.copy = null;
  const start = new Date(2026, 11, 14, 9, 0, 0);
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: start }) });
  h.service.reset();
  const asks = () => h.service.requests('stories/copy', 'GET').length;
  await p.page.evaluate(() => storiesLoadCopy());
  const first = await p.page.evaluate(() => Date.now());
  await p.page.evaluate(() => storiesLoadCopy());
  assert.equal(asks(), 1);
  await p.page.clock.setSystemTime(new Date(first + 14 * 60000));
  await p.page.evaluate(() => storiesLoadCopy());
  assert.equal(asks(), 1);
  h.service.stories.copy = { version: 19, copy: { 'inbox.title': 'Your work notes' } };
  await p.page.clock.setSystemTime(new Date(first + 15 * 60000 + 1000));
  assert.equal(await p.page.evaluate(() => storiesLoadCopy()), true);
  assert.equal(asks(), 2);
  assert.equal(await p.page.evaluate(() => storiesT('inbox.title')), 'Your work notes');
  await p.page.evaluate(() => storiesLoadCopy());
  assert.equal(asks(), 2);
  h.service.stories.copy = null;
  await p.close();
});

test('the gate shows the story tabs and tools, the lists act on rows, and a stories_unavailable refusal moves the member Home', async () => {
  h.service.reset();
  const s = h.service.stories;
  s.lists.ideas = [{ id: 'i/1', title: 'Moved the build to ninja', state: 'candidate', provenance: 'a meeting on Tuesday' }];
  s.lists.archived = [{ id: 'a1', title: 'Old tale', state: 'archived', bring_back: 'unarchive' }];
  const p = await openStories(h);
  await eventually(() => p.commands('set_tray_stories').some((c) => c.args.enabled === true), 'the tray told');
  await p.page.click('[data-nav="library"]');
  await p.page.click('[data-library-tab="ideas"]');
  await p.page.waitForSelector('text=Moved the build to ninja');
  assert.equal(await p.page.isVisible('[data-story-tool="sources"]'), true);
  assert.equal(await p.page.textContent('.stories-row-from'), 'From a meeting on Tuesday');

  await p.page.click('[data-story-act="not-a-story"]');
  await eventually(() => h.service.requests('stories/i%2F1/not-a-story', 'POST').length, 'the encoded action');
  await p.page.waitForSelector('#stories-toast:not([hidden])');
  assert.equal(await p.page.textContent('#stories-toast-text'), 'Set aside as not a story');
  assert.match(await p.page.textContent('#stories-toast-live'), /“Moved the build to ninja” isn’t a story, so it’s set aside\. Nothing was deleted\. You can undo\./);
  await p.page.click('[data-toast-act="reopen"]');
  await eventually(() => h.service.requests('stories/i%2F1/reopen', 'POST').length, 'the undo');
  await eventually(() => p.page.isHidden('#stories-toast'), 'the toast closes once the idea is back');

  await p.page.click('[data-stories-open="archived"]');
  await p.page.click('[data-story-act="unarchive"]');
  await p.page.waitForSelector('text=“Old tale” is back in your drafts.');

  await p.page.click('[data-library-tab="drafts"]');
  await p.page.click('[data-stories-open="new"]');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'stories-new-title');
  await p.page.fill('#stories-new-notes', 'Cut the build from 9 to 3 minutes.');
  assert.equal(await p.page.isDisabled('.stories-new button[type="submit"]'), true);
  await p.page.fill('#stories-new-title', 'Faster builds');
  await p.page.click('.stories-new button[type="submit"]');
  await eventually(() => s.created.length, 'the new story');
  assert.deepEqual(s.created.at(-1), { title: 'Faster builds', notes: 'Cut the build from 9 to 3 minutes.' });

  h.service.script({ method: 'GET', path: 'stories', status: 403, body: { error: 'stories_unavailable', message: 'Stories is paused.' } });
  await p.page.evaluate(() => storiesOpen('ideas'));
  await eventually(async () => (await p.page.evaluate(() => currentView())) === 'home', 'moved Home');
  assert.equal(await p.page.isHidden('[data-library-tab="ideas"]'), true);
  await p.page.waitForSelector('.toast >> text=Stories is paused.');
  assert.ok(p.commands('set_tray_stories').at(-1).args.enabled === false);
  await p.close();
});

test('a story list and a tool\'s screen stand apart from the controls around them', async () => {
  h.service.reset();
  const s = h.service.stories;
  s.lists.ideas = [{ id: 'i1', title: 'Moved the build to ninja', state: 'candidate' }, { id: 'i2', title: 'Cut the flaky tests', state: 'candidate' }];
  const p = await openStories(h);
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  const gap = (upper, lower) => p.page.evaluate(([a, b]) => document.querySelector(b).getBoundingClientRect().top - document.querySelector(a).getBoundingClientRect().bottom, [upper, lower]);
  await p.page.evaluate(() => openLibrary('ideas'));
  await p.page.waitForSelector('.stories-list .stories-row');
  assert.ok((await gap('[data-stories-open="new"]', '.stories-list')) >= 8, 'Tell a story and the first card');
  assert.ok((await gap('.stories-list', '[data-stories-open="archived"]')) >= 8, 'the list and Archived');
  for (const tool of ['sources', 'voice']) {
    await p.page.click(`[data-story-tool="${tool}"]`);
    await p.page.waitForSelector('.stories-back');
    assert.ok((await gap('.story-tools', '.stories-back')) >= 8, tool + ': the tools and the back pill');
  }
  await p.close();
});

test('Story sources: the back pill, the heading with Bring in earlier work, and the search row stand apart, at both window sizes', async () => {
  h.service.reset();
  const p = await openStories(h, { backend: sourcesBackend([note('a')]) });
  await p.page.waitForFunction(() => stories.enabled && !!stories.sources.owner);
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-earlier-open]');
  const gap = (upper, lower) => p.page.evaluate(([a, b]) => Math.round(document.querySelector(b).getBoundingClientRect().top - document.querySelector(a).getBoundingClientRect().bottom), [upper, lower]);
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    await p.page.setViewportSize(size);
    // [what sits above, what sits below]
    for (const [upper, lower] of [['.stories-back', '.stories-sources-head'], ['[data-earlier-open]', '.stories-filters']]) {
      const apart = await gap(upper, lower);
      assert.ok(apart >= 8, `${upper} and ${lower} at ${size.width} px: ${apart}px apart`);
    }
  }
  await p.close();
});

test('the Library header lights no tab on Story sources and Voice, and the back pill keeps the name of where it returns', async () => {
  h.service.reset();
  const p = await openStories(h);
  await eventually(() => p.commands('set_tray_stories').some((c) => c.args.enabled === true), 'the tray told');
  await p.page.click('[data-nav="library"]');
  await p.page.click('[data-library-tab="drafts"]');
  const head = () => p.page.evaluate(() => ({
    lit: [...document.querySelectorAll('[data-library-tab][aria-selected="true"]')].map((b) => b.dataset.libraryTab),
    subtitle: document.getElementById('library-subtitle').hidden ? null : document.getElementById('library-subtitle').textContent,
    back: document.querySelector('.stories-back')?.textContent ?? null,
    tools: [...document.querySelectorAll('[data-story-tool][aria-pressed="true"]')].map((b) => b.dataset.storyTool),
  }));
  await eventually(async () => (await head()).lit.join() === 'drafts', 'Drafts lit');
  assert.equal((await head()).subtitle, 'Stories you’re still shaping.');
  // [the tool, what the header shows on it]
  for (const tool of ['sources', 'voice']) {
    await p.page.click(`[data-story-tool="${tool}"]`);
    await p.page.waitForSelector('.stories-back');
    assert.deepEqual(await head(), { lit: [], subtitle: null, back: '← Drafts', tools: [tool] }, tool);
  }

  // A tab that changes underneath (a list answering late) does not rename the pill.
  await p.page.evaluate(() => {
    stories.tab = 'posted';
    storiesRender();
  });
  assert.equal((await head()).back, '← Drafts');
  await p.page.click('.stories-back');
  await eventually(async () => (await head()).lit.join() === 'drafts', 'back on Drafts');
  // Leaving a tool for another tab of the Library puts its light out.
  await p.page.click('[data-story-tool="sources"]');
  await p.page.waitForSelector('.stories-back');
  await p.page.click('[data-library-tab="recipes"]');
  await eventually(async () => (await head()).lit.join() === 'recipes', 'Recipes lit');
  assert.deepEqual((await head()).tools, []);
  // Opened from a tab outside the stories (Recipes, Templates), a tool's pill says "Library" and
  // goes back to that tab.
  for (const tab of ['recipes', 'templates']) {
    await p.page.click(`[data-library-tab="${tab}"]`);
    await eventually(async () => (await head()).lit.join() === tab, tab + ' lit');
    await p.page.click('[data-story-tool="sources"]');
    await p.page.waitForSelector('.stories-back');
    assert.equal((await head()).back, '← Library', tab);
    await p.page.click('.stories-back');
    await eventually(async () => (await head()).lit.join() === tab, 'back on ' + tab);
  }
  await p.close();
});

test('the weekly nudge is claimed only on Friday afternoon, once a week on this machine', async () => {
  h.service.reset();
  const weekly = h.service.stories.weekly;
  weekly.claims.length = 0;
  weekly.sent.length = 0;
  weekly.answer = { granted: true, by: 'desktop', counts: { ideas: 0, held: 0 } };
  const friday = new Date(2026, 11, 18, 13, 59, 0);
  const notified = [];
  const backend = sourcesBackend([note('pr1', { source_label: 'PR' }), note('pr2', { source_label: 'PR' })]);
  const p = await openStories(h, {
    backend,
    caps: { story_weekly_slot: true },
    answers: { story_notifications_allowed: () => true, story_weekly_notify: ({ body }) => notified.push(body) },
    beforeLoad: ({ page }) => page.clock.install({ time: friday }),
  });
  await eventually(() => p.commands('story_sources_refresh').length, 'signed in');
  await p.page.evaluate(() => storiesWeeklyCheck());
  assert.equal(weekly.claims.length, 0);
  await p.page.clock.setSystemTime(new Date(2026, 11, 18, 14, 0, 0));
  await p.page.evaluate(() => storiesWeeklyCheck());
  await eventually(() => weekly.sent.length, 'the nudge sent');
  assert.deepEqual(weekly.claims, [{ iso_week: '2026-W51' }]);
  assert.deepEqual(notified, ['You shipped 2 things. A minute to go through them?']);
  assert.deepEqual(weekly.sent, [{ iso_week: '2026-W51' }]);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.weekly.t-1.u-ada')), '2026-W51');
  await p.page.clock.setSystemTime(new Date(2026, 11, 18, 17, 30, 0));
  await p.page.evaluate(() => storiesWeeklyCheck());
  assert.equal(weekly.claims.length, 1);
  assert.deepEqual(await p.page.evaluate(() => [storiesIsoWeek(new Date(2027, 0, 1)), storiesIsoWeek(new Date(2026, 0, 1)), storiesIsoWeek(new Date(2024, 11, 30))]),
    ['2026-W53', '2026-W01', '2025-W01']);
  await p.close();
});

test('a claim nobody holds yet is asked again after 15 minutes, at most four times that week', async () => {
  h.service.reset();
  const weekly = h.service.stories.weekly;
  weekly.claims.length = 0;
  weekly.answer = { granted: false, by: null };
  const at = new Date(2026, 11, 18, 14, 5, 0);
  const p = await openStories(h, {
    backend: sourcesBackend([note('n1')]),
    caps: { story_weekly_slot: true },
    answers: { story_notifications_allowed: () => null, story_weekly_notify: () => null },
    beforeLoad: ({ page }) => page.clock.install({ time: at }),
  });
  await eventually(() => weekly.claims.length === 1, 'the first claim after sign-in');
  for (let minutes = 5; minutes <= 80; minutes += 5) {
    await p.page.clock.setSystemTime(new Date(at.getTime() + minutes * 60000));
    await p.page.evaluate(() => storiesWeeklyCheck());
    await eventually(() => p.page.evaluate(() => !stories.weekly || !stories.weekly.busy), 'the claim settles');
  }
  assert.equal(weekly.claims.length, 4);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.weekly.t-1.u-ada')), '2026-W51');
  weekly.answer = { granted: true, by: 'desktop', counts: { ideas: 0, held: 0 } };
  await p.close();
});
