// Earlier work and chat exports: the banner's window and estimate, the dialog's estimate per choice,
// the import run, picking an export and reading it with progress that stops at 99 % until done.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function openInbox(answers) {
  h.service.reset();
  const p = await openStories(h, { backend: sourcesBackend([note('a')]), answers });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  return p;
}

test('the banner follows the When filter, caps a custom start at 90 days, and says when the inbox is full', async () => {
  let answer = { sessions: 3, prs: 2, other_repo_prs: 0, total: 5, room: 40, gh: 'ok' };
  const p = await openInbox({ story_sources_import_estimate: () => answer });
  const old = new Date(Date.now() - 200 * 86400000);
  const day = `${old.getFullYear()}-${String(old.getMonth() + 1).padStart(2, '0')}-${String(old.getDate()).padStart(2, '0')}`;
  await p.page.evaluate((from) => {
    Object.assign(stories.sources.inbox.filter, { when: 'custom', from });
    storiesRender();
  }, day);
  await eventually(() => p.commands('story_sources_import_estimate').length, 'the estimate');
  assert.deepEqual(p.commands('story_sources_import_estimate')[0].args, { days: 90, sessions: true, prs: true, otherRepos: false });
  await p.page.waitForSelector('.stories-earlier-banner >> text=/About 5 older pieces of work from .* aren’t in your inbox yet\\./');
  assert.equal(await p.page.getAttribute('[data-earlier-bring]', 'data-earlier-bring'), '90');

  answer = { sessions: 0, prs: 0, other_repo_prs: 0, total: 0, room: 0, gh: 'ok' };
  await p.page.evaluate(() => {
    stories.sources.inbox.filter.when = '30d';
    storiesRender();
  });
  await p.page.waitForSelector('.stories-earlier-banner >> text=Your inbox is full. Sort some, then bring in more.');
  assert.equal(await p.page.$('[data-earlier-bring]'), null);
  await p.close();
});

test('the dialog asks a new estimate for each choice and runs the import with what was chosen', async () => {
  const p = await openInbox({
    story_sources_import_estimate: ({ otherRepos }) => (otherRepos ? { sessions: 4, prs: 9, other_repo_prs: 5, total: 13, room: 50, gh: 'ok' } : { sessions: 4, prs: 4, other_repo_prs: 0, total: 8, room: 50, gh: 'ok' }),
    story_sources_import: () => ({ outcome: { added: 8, more: true, gh: 'missing' }, snapshot: null }),
  });
  await p.page.click('[data-earlier-open]');
  await p.page.waitForSelector('#stories-earlier-foot >> text=About 8 items · your inbox has room for 50 more');
  assert.match(await p.page.$eval('.stories-earlier-dialog', (sheet) => getComputedStyle(sheet).boxShadow), /rgba\(0, 0, 0, 0\.4\) 0px 0px 0px \d{4,}px/, 'the page around it is dimmed');
  // Each source is a line of its own, its note beside it, rather than one run-on line.
  const lines = await p.page.$$eval('.stories-earlier-dialog fieldset:nth-of-type(2) > .stories-check', (rows) => rows.map((row) => {
    const box = row.getBoundingClientRect();
    return { top: box.top, bottom: box.bottom };
  }));
  assert.equal(lines.length, 3);
  for (let i = 1; i < lines.length; i++) assert.ok(lines[i].top >= lines[i - 1].bottom, JSON.stringify(lines));
  await p.page.click('[data-earlier-choice="onlyMine"]');
  await p.page.waitForSelector('#stories-earlier-foot >> text=About 13 items · your inbox has room for 50 more');
  assert.match(await p.page.textContent('.stories-earlier-dialog'), /5 from other projects\./);
  await p.page.click('[data-earlier-days="7"]');
  await eventually(() => p.commands('story_sources_import_estimate').some((c) => c.args.days === 7), 'a new estimate');
  await p.page.waitForSelector('[data-earlier-run] >> text=Bring in 13');
  await p.page.click('[data-earlier-run]');
  await eventually(() => p.commands('story_sources_import').length, 'the run');
  assert.deepEqual(p.commands('story_sources_import')[0].args, { days: 7, sessions: true, prs: true, otherRepos: true, tenantId: 't-1', memberId: 'u-ada' });
  await p.page.waitForSelector('.stories-notice >> text=Brought in 8 from your earlier work. There’s more: bring in older when you’re ready. Install the GitHub CLI (gh) to bring in merged pull requests too.');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.earlierDays')), '7');
  await p.close();
});

test('an export: only the newest pick is shown, unlinked projects send null, progress stops at 99 % until the answer', async () => {
  const picks = [];
  let finish;
  const p = await openInbox({
    story_sources_import_estimate: () => ({ sessions: 0, prs: 0, other_repo_prs: 0, total: 0, room: 50, gh: 'ok' }),
    story_sources_export_pick: () => new Promise((resolve) => picks.push(resolve)),
    story_sources_export_import: () => new Promise((resolve) => (finish = resolve)),
  });
  await p.page.click('[data-earlier-open]');
  await p.page.click('[data-export-pick]');
  await eventually(() => picks.length === 1, 'the first pick');
  await p.page.evaluate(() => {
    storiesExportPick();
  });
  await eventually(() => picks.length === 2, 'the second pick');
  picks[1]({ name: 'second.zip', info: { vendor: 'claude', format: 'zip', projects: [{ id: 'p1', name: 'Roadmap' }], projects_linked: false }, error: null, keep: 30, room: 50 });
  await p.page.waitForSelector('text=/second\\.zip · Claude export/');
  picks[0]({ name: 'first.zip', info: { vendor: 'chatgpt', projects: [] }, keep: 30, room: 50 });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(await p.page.$('text=/first\\.zip/'), null);
  assert.match(await p.page.textContent('.stories-export'), /doesn’t say which Project each chat was in/);

  await p.page.click('[data-export-run]');
  await eventually(() => p.commands('story_sources_export_import').length, 'the export run');
  const args = p.commands('story_sources_export_import')[0].args;
  assert.equal(args.projects, null);
  assert.equal(args.includeUnfiled, true);
  assert.equal(args.to - args.from > 89 * 86400, true);
  await p.emit('story-export-progress', { read: 30, total: 100 });
  await p.emit('story-export-progress', { read: 10, total: 100 });
  assert.equal(await p.page.textContent('#stories-export-pct'), 'Reading your export… 30%');
  await p.emit('story-export-progress', { read: 100, total: 100 });
  assert.equal(await p.page.textContent('#stories-export-pct'), 'Reading your export… 99%');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isVisible('.stories-earlier-dialog'), true, 'Escape does not close a dialog that is reading');
  finish({ outcome: { vendor: 'claude', added: 1, short: 2, unreadable: 1 }, snapshot: null });
  await p.page.waitForSelector('.stories-notice >> text=Brought in 1 chat from your Claude export. 2 shorter chats were left out (under 5 messages from you). 1 chat couldn’t be read and was skipped.');
  await p.close();
});

test('the pick shows how far it has read a large export, and an import cut short says the rest waits', async () => {
  let pickDone;
  const p = await openInbox({
    story_sources_import_estimate: () => ({ sessions: 2, prs: 3, other_repo_prs: 0, total: 5, room: 50, gh: 'ok' }),
    story_sources_export_pick: () => new Promise((resolve) => (pickDone = resolve)),
    story_sources_import: () => ({ outcome: { added: 3, more: true, cut_short: true, gh: 'ok' }, snapshot: null }),
  });
  await p.page.click('[data-earlier-open]');
  await p.page.click('[data-export-pick]');
  await eventually(() => !!pickDone, 'the pick');
  assert.equal(await p.page.$('#stories-export-pick-bar'), null, 'no bar while the file dialog is open');
  // The import's own reports do not move the pick's bar.
  await p.emit('story-export-progress', { read: 80, total: 100 });
  assert.equal(await p.page.$('#stories-export-pick-bar'), null);
  await p.emit('story-export-progress', { read: 40, total: 100, step: 'pick' });
  await p.page.waitForSelector('#stories-export-pick-pct >> text=Reading your export… 40%');
  await p.emit('story-export-progress', { read: 100, total: 100, step: 'pick' });
  assert.equal(await p.page.textContent('#stories-export-pick-pct'), 'Reading your export… 99%');
  assert.equal(await p.page.getAttribute('#stories-export-pick-bar', 'value'), '99');
  pickDone({ name: 'big.zip', info: { vendor: 'claude', format: 'zip', projects: [], projects_linked: false }, error: null, keep: 30, room: 50 });
  await p.page.waitForSelector('text=/big\\.zip · Claude export/');
  assert.equal(await p.page.$('#stories-export-pick-bar'), null);

  await p.page.click('[data-export-back]');
  await p.page.waitForSelector('[data-earlier-run] >> text=Bring in 5');
  await p.page.click('[data-earlier-run]');
  await p.page.waitForSelector('.stories-notice >> text=Brought in 3 from your earlier work. Reading took too long, so Kivo stopped: bring in again for the rest.');
  await p.close();
});
