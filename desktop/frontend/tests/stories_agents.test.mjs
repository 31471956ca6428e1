// Grouping the inbox and writing a card up with the member's coding agent: the one-time agreement,
// the calls in the backend's reply shapes, the stored grouping laid out first, and answers that
// arrive after a withdrawal.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend, textHash } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const THEMES_KEY = 'kivo.stories.themes.t-1.u-ada';
const seen = (id, fields = {}) => ({ ...note(id, fields), previewed_at: '2026-12-14T09:00:00Z' });
const cards = () => [
  seen('a', { title: 'Streamed the billing export' }),
  seen('b', { title: 'Cached the tax tables' }),
  seen('c', { title: 'Renamed the settings page' }),
];

// An answer the test releases when it chooses.
function held() {
  const gate = {};
  gate.promise = new Promise((resolve, reject) => Object.assign(gate, { resolve, reject }));
  return gate;
}

async function openWith(notes, { answers = {}, storage } = {}) {
  const backend = sourcesBackend(notes);
  backend.store.agents.claude = true;
  const p = await openStories(h, {
    backend, answers, storage, caps: { story_rollups: true },
    beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }),
  });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  return p;
}

test('grouping with Claude Code: asked once, named themes kept and laid out first, then offered again', async () => {
  const gate = held();
  const p = await openWith(cards(), { answers: { story_sources_group_themes: () => gate.promise } });
  await p.page.waitForSelector('.stories-band >> text=Let your Claude Code find the themes in your work and name what each one achieved.');
  await p.page.click('[data-group-agent]');
  await p.page.waitForSelector('.stories-band >> text=Group your work with your Claude Code? It sends each card’s title and a few lines from it to Anthropic');
  assert.equal(p.commands('story_sources_group_themes').length, 0);
  await p.page.click('[data-agree-yes="group"]');
  await p.page.waitForSelector('.stories-band >> text=Claude Code is grouping your work. This takes about half a minute.');
  assert.deepEqual(p.commands('story_sources_group_themes')[0].args, { ids: ['a', 'b', 'c'], tenantId: 't-1', memberId: 'u-ada', agent: 'claude' });
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.claudeGroupOk.t-1.u-ada')), 'yes');

  gate.resolve([
    { name: 'Faster money pages', value: 'Billing runs in minutes', ids: ['a', 'b'] },
    { name: '', value: 'nameless', ids: ['a', 'c'] },
    { name: 'Just one', value: '', ids: ['c'] },
  ]);
  await p.page.waitForSelector('.stories-notice >> text=Claude Code found 1 theme. Read its cards, then tell it as one story.');
  const theme = await p.page.$eval('.stories-theme', (node) => ({ name: node.querySelector('h4').textContent, text: node.textContent }));
  assert.equal(theme.name, 'Faster money pages');
  assert.match(theme.text, /Billing runs in minutes/);
  assert.match(theme.text, /2 pieces of work · 14 Dec · grouped by Claude Code/);
  const kept = JSON.parse(await p.page.evaluate((k) => localStorage.getItem(k), THEMES_KEY));
  assert.equal(kept.by, 'claude');
  assert.deepEqual(kept.themes, [{ name: 'Faster money pages', value: 'Billing runs in minutes', ids: ['a', 'b'] }]);
  await p.page.waitForSelector('.stories-band >> text=Claude Code grouped these on 14 Dec. 1 card came in since.');
  assert.equal(await p.page.textContent('[data-group-agent]'), 'Group again');
  await p.close();
});

test('a grouping that finishes after the member switched notes off is not kept', async () => {
  const gate = held();
  const p = await openWith(cards(), {
    answers: { story_sources_group_themes: () => gate.promise },
    storage: { 'kivo.stories.claudeGroupOk.t-1.u-ada': 'yes' },
  });
  await p.page.click('[data-group-agent]');
  await eventually(() => p.commands('story_sources_group_themes').length, 'grouping');
  await p.page.evaluate(() => storiesSourcesWithdrawFor(stories.sources.owner));
  gate.resolve([{ name: 'Late', value: '', ids: ['a', 'b'] }]);
  await eventually(() => p.page.evaluate(() => !stories.sources.inbox.grouping), 'grouping over');
  assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), THEMES_KEY), null);
  assert.doesNotMatch(await p.page.evaluate(() => stories.sources.notice), /found/);
  await p.close();
});

test('writing a card up: offered only for this machine’s own notes, asked once, and read again after', async () => {
  const gate = held();
  const notes = [...cards(), seen('s', { title: 'A seed', written_by: 'agent', written_by_agent: 'claude-code', source: 'mcp_seed' })];
  const p = await openWith(notes, { answers: { story_sources_write_up: () => gate.promise } });
  await p.page.click('[data-open-note="s"]');
  await p.page.waitForSelector('#stories-drawer');
  assert.equal(await p.page.$('[data-writeup]'), null, 'an agent already wrote this one');

  await p.page.click('[data-open-note="a"]');
  await p.page.click('[data-writeup="a"]');
  await p.page.waitForSelector('#stories-drawer >> text=Write this up with your Claude Code? It sends this card’s text to Anthropic');
  await p.page.click('[data-agree-yes="writeup"]');
  await p.page.waitForSelector('[data-writeup="a"] >> text=Writing it up…');
  assert.equal(await p.page.isDisabled('[data-drawer-send="a"]'), true, 'the drawer waits for the agent');
  assert.deepEqual(p.commands('story_sources_write_up')[0].args, { id: 'a', tenantId: 't-1', memberId: 'u-ada', agent: 'claude' });

  const written = 'What I did: streamed the export so it never holds the whole file.';
  const a = p.backend.store.notes.find((n) => n.id === 'a');
  Object.assign(a, { text: written, text_hash: textHash(a.title, written), written_by: 'agent', written_by_agent: 'claude-code' });
  gate.resolve(p.backend.snapshot());
  await p.page.waitForSelector('.stories-notice >> text=Claude Code wrote this card up. Read it again before you send it.');
  assert.match(await p.page.textContent('#stories-drawer-body'), /never holds the whole file/);
  assert.equal(await p.page.$('[data-writeup="a"]'), null);
  await p.close();
});

test('a failed write-up shows the backend’s sentence and leaves the card as it was', async () => {
  const p = await openWith(cards(), {
    storage: { 'kivo.stories.claudeWriteupOk.t-1.u-ada': 'yes' },
    answers: { story_sources_write_up: () => { throw 'Claude Code couldn\'t write this one up. Your card is unchanged.'; } },
  });
  await p.page.click('[data-open-note="b"]');
  await p.page.click('[data-writeup="b"]');
  await p.page.waitForSelector('.stories-notice >> text=Your card is unchanged.');
  assert.equal(await p.page.textContent('[data-writeup="b"]'), 'Write it up with Claude Code');
  assert.equal(await p.page.evaluate(() => document.activeElement && document.activeElement.dataset.writeup), 'b');
  await p.close();
});
