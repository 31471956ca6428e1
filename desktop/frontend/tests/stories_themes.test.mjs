// Themes of work: the pane's own deterministic clustering, and the inbox laid out by theme.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
let p;
before(async () => {
  h = await startHarness();
  p = await openStories(h);
});
after(async () => {
  await p?.close();
  await h?.close();
});

const run = (fn, arg) => p.page.evaluate(fn, arg);

test('words: stop words, digits, links and the stemmer', async () => {
  const words = await run(() => [
    storiesWords('Fixing the flaky logins: https://x.io/a?b=1 retries, caches, passes; v2 and 404 builds were merged'),
    ['running', 'parties', 'caches', 'classes', 'glass', 'tests', 'jumped', 'bed'].map(storiesStem),
  ]);
  assert.deepEqual(words[0], ['flaky', 'login', 'retry', 'cache', 'passe', 'build']);
  assert.deepEqual(words[1], ['runn', 'party', 'cache', 'classe', 'glass', 'test', 'jump', 'bed']);
});

test('likeness: projects, a shared problem, shared references and time apart', async () => {
  const cases = await run(() => {
    const card = (id, fields) => ({ id, title: fields.title ?? 'Title ' + id, text: fields.text ?? '', project: fields.project ?? 'kivo', occurred_at: fields.at ?? '2026-12-01T10:00:00Z', reference: fields.reference ?? '' });
    const pair = (a, b, extra = []) => {
      const cards = storiesPrepareCards([a, b, ...extra]);
      return storiesLikeness(cards[0], cards[1]);
    };
    // The shared problem line sits past the 400 code points of the gist, so only the problem rule links them.
    const problem = 'The problem: deploys hung for twenty minutes on every release';
    const textA = 'What I did: ' + 'alpha '.repeat(70) + '\n' + problem;
    const textB = 'What I did: ' + 'gamma '.repeat(70) + '\n' + problem;
    return {
      otherProjects: pair(card('a', { title: 'Cache warmup for search', project: 'web' }), card('b', { title: 'Cache warmup for search', project: 'api' })),
      sameProblem: pair(card('a', { title: 'Alpha', text: textA }), card('b', { title: 'Beta', text: textB })),
      shortProblem: pair(card('a', { title: 'Alpha', text: 'The problem: it was not done' }), card('b', { title: 'Beta', text: 'The problem: it was not done' })),
      sharedRef: pair(card('a', { title: 'Alpha', text: 'see #1234' }), card('b', { title: 'Beta', text: 'after #1234' })),
      ownRef: pair(card('a', { title: 'Alpha', text: 'see #1234', reference: 'PR #1234' }), card('b', { title: 'Beta', text: 'after #1234' })),
      fortyDays: pair(card('a', { title: 'Alpha', text: textA }), card('b', { title: 'Beta', text: textB, at: '2026-10-22T09:00:00Z' })),
      twentyDays: pair(card('a', { title: 'Alpha', text: textA }), card('b', { title: 'Beta', text: textB, at: '2026-11-11T09:00:00Z' })),
      noProject: pair(card('a', { title: 'Alpha', text: textA }), card('b', { title: 'Beta', text: textB, project: '' })),
    };
  });
  assert.equal(cases.otherProjects, 0);
  assert.equal(cases.sameProblem, 0.9);
  assert.equal(cases.shortProblem, 0);
  assert.ok(Math.abs(cases.sharedRef - 0.3) < 1e-9);
  assert.equal(cases.ownRef, 0);
  assert.ok(Math.abs(cases.fortyDays - cases.sameProblem * 0.3) < 1e-9);
  assert.ok(Math.abs(cases.twentyDays - cases.sameProblem * 0.6) < 1e-9);
  assert.ok(Math.abs(cases.noProject - cases.sameProblem * 0.8) < 1e-9);
});

test('grouping: deterministic themes that never join two named projects, with names, keys and order', async () => {
  const result = await run(() => {
    const card = (id, title, project, at, text = '') => ({ id, title, project, occurred_at: at, text });
    const cards = [
      card('w1', 'Search index warmup on boot', 'web', '2026-12-10T10:00:00Z', 'What I did: warmed the search index cache'),
      card('w2', 'Search index warmup retries', 'web', '2026-12-11T10:00:00Z', 'What I did: retried the search index warmup'),
      card('a1', 'Search index warmup on boot', 'api', '2026-12-10T10:00:00Z', 'What I did: warmed the search index cache'),
      card('n1', 'Search index warmup logging', '', '2026-12-12T10:00:00Z', 'What I did: logged the search index warmup'),
      card('p1', 'Billing export', 'billing', '2026-12-05T10:00:00Z', 'The problem: invoices exported twice to the ledger every night. It cost us.'),
      card('p2', 'Ledger cleanup', 'billing', '2026-12-06T10:00:00Z', 'The problem: invoices exported twice to the ledger every night. It cost us.'),
      card('z1', 'Unrelated photo upload', 'web', '2026-12-01T10:00:00Z', 'What I did: resized avatars'),
    ];
    const first = storiesThemes(cards);
    const again = storiesThemes(cards.slice().reverse());
    return { first, again: storiesThemes(cards), reversedIds: again.themes.map((t) => [...t.ids].sort()), key: storiesThemeKey(['b', 'a']) };
  });
  assert.deepEqual(result.first, result.again);
  const themes = result.first.themes;
  for (const theme of themes) {
    const projects = new Set(theme.ids.map((id) => ({ w1: 'web', w2: 'web', a1: 'api', p1: 'billing', p2: 'billing', z1: 'web' })[id]).filter(Boolean));
    assert.ok(projects.size <= 1, theme.ids.join(','));
  }
  const billing = themes.find((t) => t.ids.includes('p1'));
  assert.deepEqual([...billing.ids].sort(), ['p1', 'p2']);
  assert.equal(billing.name, 'invoices exported twice to the ledger every night.');
  const web = themes.find((t) => t.ids.includes('w1'));
  assert.ok(web.ids.includes('w2') && !web.ids.includes('a1'));
  assert.equal(themes[0], web, 'the newest theme first');
  assert.ok(result.first.alone.includes('z1'));
  // h = ((h * 33) ^ c) mod 2^32 over "a|b", from 5381.
  let h0 = 5381;
  for (const c of 'a|b') h0 = (Math.imul(h0, 33) ^ c.charCodeAt(0)) >>> 0;
  assert.equal(result.key, 't' + h0.toString(36));
});

test('grouping again after cards changed gives what grouping from nothing gives', async () => {
  const results = await run(() => {
    const topics = ['search index warmup', 'billing ledger export', 'avatar upload resize', 'deploy rollback script', 'login token refresh'];
    const cards = Array.from({ length: 40 }, (_, i) => ({
      id: 'c' + i, title: topics[i % 5] + ' ' + ['fix', 'cleanup'][i % 2], project: ['web', 'api', ''][i % 3],
      text: 'The problem: the ' + topics[i % 5] + ' kept failing under load\nWhat I did: reworked it #' + (100 + (i % 7)),
      reference: i % 4 ? null : '#' + (100 + (i % 7)), occurred_at: '2026-11-' + String(1 + (i % 28)).padStart(2, '0') + 'T10:00:00Z',
    }));
    const changes = {
      'a title': (list) => list.map((c, i) => (i === 3 ? { ...c, title: 'billing ledger export speed-up' } : c)),
      'a text': (list) => list.map((c, i) => (i === 3 ? { ...c, text: 'The problem: the avatar upload resize kept failing under load' } : c)),
      'a reference': (list) => list.map((c, i) => (i === 5 ? { ...c, reference: '#103' } : c)),
      'a card gone': (list) => list.slice(1),
      'cards added': (list) => list.concat(list.slice(0, 10).map((c) => ({ ...c, id: c.id + '-new' }))),
      'a shorter list': (list) => list.slice(0, 12),
      'a longer list': (list) => list.concat(list.map((c) => ({ ...c, id: c.id + '-b' }))),
    };
    const out = {};
    for (const [name, change] of Object.entries(changes)) {
      storiesThemes(cards);
      const changed = change(cards);
      const again = storiesThemes(changed);
      storiesCardWordsBefore = new Map();
      storiesCardWordsNow = new Map();
      storiesThemeBuffers = [];
      out[name] = { again, fresh: storiesThemes(changed) };
    }
    return out;
  });
  for (const [name, { again, fresh }] of Object.entries(results)) assert.deepEqual(again, fresh, name);
  assert.ok(results['a title'].fresh.themes.length > 1, 'the cards make themes');
});

test('names are cleaned and cut to 80 code points', async () => {
  const names = await run(() => [
    storiesThemeName('Promote dev → main:   Faster   builds (#4512)'),
    storiesThemeName('😀'.repeat(90)),
    storiesThemeName('Short'),
  ]);
  assert.equal(names[0], 'Faster builds');
  assert.equal(Array.from(names[1]).length, 80);
  assert.ok(names[1].endsWith('…'));
  assert.equal(names[2], 'Short');
});

test('the inbox lays seen cards out by theme with a one-tap roll-up', async () => {
  h.service.reset();
  const seen = (id, title, at) => ({ ...note(id, { title, text: 'What I did: tuned the search index warmup', occurred_at: at }), previewed_at: at });
  const backend = sourcesBackend([
    seen('s1', 'Search index warmup on boot', '2026-10-21T10:00:00Z'),
    seen('s2', 'Search index warmup retries', '2026-10-26T10:00:00Z'),
    seen('x1', 'Avatar resize', '2026-10-22T10:00:00Z'),
  ]);
  backend.store.notes[2].text = 'What I did: resized avatars';
  const q = await openStories(h, { backend, caps: { story_rollups: true } });
  await eventually(() => q.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await q.page.evaluate(() => storiesOpen('sources'));
  await q.page.waitForSelector('.stories-theme');
  assert.match(await q.page.textContent('.stories-theme .hint'), /^2 pieces of work · 21–26 Oct$/);
  assert.equal(await q.page.textContent('.stories-themes > h4.stories-day'), 'On their own');
  await q.page.click('[data-theme-tell]');
  await q.page.waitForSelector('.stories-confirm');
  assert.equal(await q.page.textContent('#stories-confirm-title'), 'Tell these 2 as one story?');
  assert.equal(await q.page.inputValue('[data-confirm-title]'), 'Search index warmup on boot');
  await q.page.keyboard.press('Escape');
  await q.page.click('[data-group="day"]');
  await q.page.waitForSelector('.stories-theme', { state: 'detached' });
  await q.close();
});
