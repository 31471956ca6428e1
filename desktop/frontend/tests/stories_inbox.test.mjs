// Story sources inbox: signing the store in with generations, the consent check that may delete
// notes, the word list's age, and the rows: filters, groups, the seen rule, ticks, skip and un-skip,
// the shelf, the drawer, editing, the seed form and the shortcuts.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness, testNow } from './harness.mjs';
import { escapeConfirmDialog } from './meetings_fixture.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const openInbox = async (p) => {
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('.stories-sources');
};
const noteIds = (p) => p.page.$$eval('[data-note-row]', (rows) => rows.map((row) => row.dataset.noteRow));
const seenIds = (p) => p.commands('story_sources_mark_seen').flatMap((c) => c.args.ids);

test('only the newest sign-in is adopted, and a sign-out outranks an earlier sign-in', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('mine')]);
  const signIn = backend.answers.story_sources_sign_in;
  let release;
  const p = await openStories(h, { backend });
  await eventually(() => p.commands('story_sources_refresh').length, 'the first sign-in');
  // The first of two sign-ins answers late; the second answers at once.
  let calls = 0;
  p.bridge.table.story_sources_sign_in = async (args) => {
    const slow = ++calls === 1;
    if (slow) await new Promise((resolve) => (release = resolve));
    return { ...signIn(args), notes: [note(slow ? 'late' : 'fresh')], badge: 1 };
  };
  const caps = { stories: true, story_sources: true };
  await p.page.evaluate((record) => {
    window.__slowSignIn = storiesSyncSources(record);
  }, { id: 'u-old', tenant_id: 't-1', capabilities: caps });
  await eventually(() => calls === 1, 'the slow sign-in asked');
  await p.page.evaluate((record) => storiesSyncSources(record), { id: 'u-ada', tenant_id: 't-1', capabilities: caps });
  release();
  await p.page.evaluate(() => window.__slowSignIn);
  assert.deepEqual(await p.page.evaluate(() => stories.sources.owner), { tenantId: 't-1', memberId: 'u-ada' });
  assert.ok(!(await p.page.evaluate(() => stories.sources.snap.notes.map((n) => n.id))).includes('late'));

  // A sign-out takes a newer generation than every sign-in before it.
  const before = await p.page.evaluate(() => storiesSourcesGeneration);
  await p.page.evaluate(() => storiesSourcesSignOut());
  const out = p.commands('story_sources_sign_out').at(-1);
  assert.ok(out.args.generation > before);
  assert.equal(await p.page.evaluate(() => stories.sources.owner), null);
  await p.close();
});

test('the withdrawal clean-up runs only on a consent answer that says so; anything else is unknown and deletes nothing', async () => {
  const cases = [
    { name: 'unparseable body', raw: '{"granted": fal', withdraws: false },
    { name: 'empty body', raw: '', withdraws: false },
    { name: 'object without the fields', raw: '{"ready": false}', withdraws: false },
    { name: 'needs renewal', consent: { granted: false, desktop_source_enabled: true, needs_renewal: true }, withdraws: false },
    { name: 'workspace switch off only', consent: { granted: true, desktop_source_enabled: true, ready: false }, withdraws: false },
    { name: 'consent withdrawn', consent: { granted: false, desktop_source_enabled: true }, withdraws: true },
    { name: 'desktop source off', consent: { granted: true, desktop_source_enabled: false }, withdraws: true },
  ];
  const base = h.service.stories.consent;
  for (const c of cases) {
    h.service.reset();
    h.service.stories.consentRaw = c.raw ?? null;
    h.service.stories.consent = { ...base, ready: false, ...(c.consent ?? {}) };
    const p = await openStories(h, { backend: sourcesBackend([note('kept')]), caps: { story_sources: false } });
    await eventually(() => h.service.requests('stories/consent', 'GET').length, c.name + ': the check');
    // A clean-up is awaited; a check that must delete nothing is awaited until the page has read
    // its answer (the verdict it keeps, known or not), which is when a clean-up would have begun.
    if (c.withdraws) await eventually(() => p.commands('story_sources_withdraw').length, c.name + ': the clean-up');
    else await eventually(() => p.page.evaluate(() => !!stories.sources && (stories.sources.consentUnknown || !!stories.sources.consent)), c.name + ': the answer read');
    const withdrawn = p.commands('story_sources_withdraw');
    assert.equal(withdrawn.length, c.withdraws ? 1 : 0, c.name);
    if (c.withdraws) assert.deepEqual(withdrawn[0].args, { tenantId: 't-1', memberId: 'u-ada' });
    if (c.raw !== undefined) {
      await openInbox(p);
      await p.page.waitForSelector('text=/couldn’t check whether notes from this computer are still on/');
    }
    await p.close();
  }
  h.service.stories.consentRaw = null;
  h.service.stories.consent = base;
});

test('the word list is handed over again once it is 30 minutes old', async () => {
  h.service.reset();
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 9, 0, 0) }) });
  await eventually(() => p.commands('story_sources_set_terms').length, 'the first hand-over');
  assert.deepEqual(p.commands('story_sources_set_terms')[0].args, { terms: h.service.stories.terms, tenantId: 't-1', memberId: 'u-ada' });
  const at = await p.page.evaluate(() => stories.sources.termsAt);
  await p.page.clock.setSystemTime(new Date(at + 29 * 60000));
  await p.page.evaluate(() => storiesSourcesScan());
  assert.equal(p.commands('story_sources_set_terms').length, 1);
  await p.page.clock.setSystemTime(new Date(at + 31 * 60000));
  await p.page.evaluate(() => storiesSourcesScan());
  assert.equal(p.commands('story_sources_set_terms').length, 2);
  await p.close();
});

// The day groups read "Tue 20 Oct" whatever the member's locale; the provenance line tells a
// screen reader whether a project is a code project or a Claude or ChatGPT Project.
test('day groups keep the British form in every locale, and the provenance names the kind of project', async () => {
  h.service.reset();
  const backend = sourcesBackend([
    note('code', { project: 'kivo', occurred_at: '2026-10-20T09:00:00Z', merged: { into: 'main', at: '2026-10-20T10:00:00Z' } }),
    note('chat', { source_label: 'Claude', project: 'Planning', occurred_at: '2026-09-01T09:00:00Z' }),
    note('none', { project: '', occurred_at: '2026-09-01T10:00:00Z' }),
  ]);
  const p = await openStories(h, { backend, locale: 'en-US' });
  await openInbox(p);
  assert.deepEqual(await p.page.$$eval('.stories-day', (days) => days.map((d) => d.textContent)), ['Tue 20 Oct', 'Tue 1 Sep']);
  const spoken = (id) => p.page.$eval(`[data-note-row="${id}"] .stories-prov`, (prov) => [...prov.querySelectorAll('.visually-hidden')].map((s) => s.textContent + s.nextSibling?.textContent));
  assert.deepEqual(await spoken('code'), ['Code project kivo']);
  assert.equal(await p.page.textContent('[data-note-row="code"] .stories-prov'), 'Claude Code session · Code project kivo · merged into main on Oct 20 · Oct 20');
  assert.deepEqual(await spoken('chat'), ['Project Planning']);
  assert.deepEqual(await spoken('none'), []);
  await p.close();
});

test('rows: why line, provenance, pills, filters and day groups', async () => {
  h.service.reset();
  const now = new Date(testNow());
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 9).toISOString();
  const backend = sourcesBackend([
    note('a', { title: 'Login fix', text: 'The problem: flaky login\nWhat happened: retried the token refresh', occurred_at: today, summary: { jwt: 1, email: 2 } }),
    note('b', { title: 'Seed from agent', source: 'mcp_seed', source_label: 'Agent', project: '', text: 'Why it mattered: saved an hour', occurred_at: today }),
    note('c', { title: 'Merged PR', source_label: 'PR', text: 'What was built: a cache', occurred_at: '2026-10-20T09:00:00Z', needs_eye: true }),
    note('d', { title: 'No time', text: 'just a line', occurred_at: 'not a time', other_repo: true }),
  ]);
  const p = await openStories(h, { backend });
  await openInbox(p);
  assert.deepEqual(await p.page.$$eval('.stories-day', (days) => days.map((d) => d.textContent)), ['Today', 'Tue 20 Oct', 'Earlier']);
  const row = (id) => p.page.$eval(`[data-note-row="${id}"]`, (r) => ({
    why: r.querySelector('.stories-why').textContent, prov: r.querySelector('.stories-prov').textContent,
    pills: [...r.querySelectorAll('.stories-pills .chip')].map((c) => c.textContent),
  }));
  assert.deepEqual(await row('a'), { why: 'flaky login', prov: `Claude Code session · Code project kivo · ${new Date(today).toLocaleDateString('en-GB', { day: 'numeric', month: 'short' })}`, pills: ['Took out 1 key', 'Took out 2 email addresses'] });
  assert.equal((await row('b')).why, 'saved an hour');
  assert.match((await row('b')).prov, /^Written by your agent · No project · /);
  assert.deepEqual((await row('c')).pills, ['Needs your eye']);
  assert.match((await row('c')).prov, /^Code project kivo · merged 20 Oct$/);
  assert.equal(await p.page.isDisabled('[data-tick="c"]'), true);
  await p.page.fill('[data-filter="q"]', 'LOGIN token');
  assert.deepEqual(await noteIds(p), ['a']);
  await p.page.fill('[data-filter="q"]', '');
  await p.page.selectOption('[data-filter="project"]', '__none');
  assert.deepEqual(await noteIds(p), ['b']);
  assert.equal(await p.page.textContent('[data-clear-filter="project"]'), 'Project: No project ×');
  await p.page.selectOption('[data-filter="project"]', '');
  await p.page.selectOption('[data-filter="source"]', 'PR');
  assert.deepEqual(await noteIds(p), ['c']);
  await p.page.selectOption('[data-filter="when"]', 'week');
  await p.page.waitForSelector('text=No matches');
  await p.page.click('[data-clear-filters]');
  assert.equal((await noteIds(p)).length, 4);
  await p.close();
});

test('"Select the n you’ve seen" stays on one line beside the hint at the smallest window', async () => {
  h.service.reset();
  const p = await openStories(h, { backend: sourcesBackend([note('n0')]) });
  await p.page.setViewportSize({ width: 760, height: 560 });
  await openInbox(p);
  await p.page.waitForSelector('[data-select-seen]');
  const lines = await p.page.evaluate(() => {
    // The tools as they stand while no row has been seen yet: the button and the hint beside it.
    const tools = document.querySelector('.stories-list-tools');
    const button = tools.querySelector('[data-select-seen]');
    button.classList.remove('keeps-place');
    if (!tools.querySelector('.hint')) tools.append(el('p', { class: 'hint', text: 'Scroll to a note or open it to select it. Nothing you haven’t seen can be sent.' }));
    const words = document.createRange();
    words.selectNodeContents(button);
    return new Set([...words.getClientRects()].map((rect) => Math.round(rect.top))).size;
  });
  assert.equal(lines, 1);
  await p.close();
});

test('seen: focus sees a row at once, "Select the n you’ve seen" and shift ranges never take unseen, eye or other-repo rows', async () => {
  h.service.reset();
  const many = Array.from({ length: 14 }, (_, i) => note('n' + String(i).padStart(2, '0'), { occurred_at: `2026-12-${String(14 - i).padStart(2, '0')}T09:00:00Z` }));
  many[1].needs_eye = true;
  many[2].other_repo = true;
  const backend = sourcesBackend(many);
  const p = await openStories(h, { backend });
  await openInbox(p);
  await eventually(() => seenIds(p).includes('n00'), 'rows in view are seen');
  assert.ok(!seenIds(p).includes('n13'), 'a row far below is not seen');
  await p.page.focus('[data-open-note="n13"]');
  await eventually(() => seenIds(p).includes('n13'), 'the focused row');
  // Tick the first row, then shift-tick the last: only seen, tickable rows between come along.
  await p.page.evaluate(() => storiesRender());
  await p.page.click('[data-tick="n00"]');
  await p.page.click('[data-tick="n13"]', { modifiers: ['Shift'] });
  const ticked = await p.page.evaluate(() => [...stories.sources.inbox.selected].sort());
  const seen = new Set(await p.page.evaluate(() => storiesAllNotes().filter(storiesIsSeen).map((n) => n.id)));
  for (const id of ticked) assert.ok(seen.has(id) && id !== 'n01', id + ' ticked');
  assert.ok(!ticked.includes('n01'));
  await p.page.click('[data-clear-ticks]');
  const before = await p.page.evaluate(() => storiesSeenCandidates().map((n) => n.id));
  assert.ok(!before.includes('n01') && !before.includes('n02'));
  await p.page.click('[data-select-seen]');
  const selected = await p.page.evaluate(() => [...stories.sources.inbox.selected]);
  // More rows may have come into view and been seen meanwhile; none of the excluded kinds is ever taken.
  for (const id of before) assert.ok(selected.includes(id), id);
  assert.ok(!selected.includes('n01') && !selected.includes('n02'));
  const seenNow = new Set(await p.page.evaluate(() => storiesAllNotes().filter(storiesIsSeen).map((n) => n.id)));
  for (const id of selected) assert.ok(seenNow.has(id), id + ' is seen');
  assert.match(await p.page.textContent('.stories-selection'), new RegExp(`${selected.length} selected`));
  await p.close();
});

test('skip, undo from the toast, the shelf\'s day count, delete for good, and an already-cleared un-skip', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('a', { previewed_at: '2026-12-14T09:00:00Z' }), note('b')]);
  const p = await openStories(h, { backend });
  await openInbox(p);
  await p.page.click('[data-skip="a"]');
  await p.page.waitForSelector('#stories-toast-text >> text=Skipped 1');
  assert.equal(await p.page.textContent('#stories-toast-live'), 'Skipped 1. You can undo.');
  await p.page.click('[data-toast-act="unskip"]');
  await eventually(async () => (await noteIds(p)).includes('a'), 'back in the inbox');
  assert.equal(await p.page.isHidden('#stories-toast'), true);

  await p.page.click('[data-skip="a"]');
  await p.page.click('[data-inbox-view="skipped"]');
  await p.page.waitForSelector('[data-shelf-row="a"] >> text=gone in 30 days');
  const days = await p.page.evaluate(() => {
    const now = Date.now();
    return [
      storiesDaysLeft({ skipped_at: (now - 29.5 * 86400000) / 1000 }, now),
      storiesDaysLeft({}, now),
      storiesDaysLeft({ clears_at: new Date(now + 1.2 * 86400000).toISOString() }, now),
      storiesDaysLeft({ clears_at: new Date(now - 86400000).toISOString() }, now),
    ];
  });
  assert.deepEqual(days, [1, 30, 2, 0]);
  await p.page.click('[data-delete-ask="a"]');
  await p.page.waitForSelector('text=Delete for good?');
  await p.page.click('[data-delete-yes="a"]');
  await p.page.waitForSelector('text=Nothing skipped.');
  assert.deepEqual(p.commands('story_sources_delete_now').at(-1).args, { id: 'a' });

  // The backend already cleared it: the un-skip settles and says so.
  p.bridge.table.story_sources_unskip = () => {
    throw 'This one was already cleared.';
  };
  await p.page.evaluate(() => {
    stories.sources.inbox.lastSkipped = ['gone'];
    return storiesSourcesUnskip(['gone']);
  });
  assert.deepEqual(await p.page.evaluate(() => stories.sources.inbox.lastSkipped), []);
  await p.page.waitForSelector('.stories-notice >> text=This one was already cleared.');
  await p.close();
});

test('a send the note is not ready for looks switched off, not just ignores the click', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('eye', { text: 'What I did: talked to [client]', needs_eye: true, eye: [{ start: 21, end: 29 }] })]);
  const p = await openStories(h, { backend });
  await openInbox(p);
  await p.page.click('[data-open-note="eye"]');
  const looks = (css) => p.page.$eval(css, (b) => [b.disabled, getComputedStyle(b).opacity, getComputedStyle(b).cursor]);
  const [disabled, opacity, cursor] = await looks('[data-drawer-send="eye"]');
  assert.equal(disabled, true);
  assert.ok(Number(opacity) < 1, `opacity ${opacity}`);
  assert.equal(cursor, 'default');
  assert.deepEqual((await looks('[data-edit="eye"]')).slice(1), ['1', 'pointer'], 'an enabled button stays as it was');
  await p.close();
});

test('the drawer reads, edits and moves; the seed form saves; shortcuts tick and skip, and can be turned off', async () => {
  h.service.reset();
  const backend = sourcesBackend([
    note('a', { title: 'First', text: 'What happened: A\nWhat others can reuse: the retry helper\nWhy it mattered: B', occurred_at: '2026-12-14T10:00:00Z', eye: [{ start: 15, end: 16 }] }),
    note('b', { title: 'Second', occurred_at: '2026-12-14T09:00:00Z' }),
  ]);
  const p = await openStories(h, { backend });
  await openInbox(p);
  await p.page.click('[data-open-note="a"]');
  await p.page.waitForSelector('#stories-drawer');
  assert.deepEqual(await p.page.$$eval('.stories-drawer-block h4', (hs) => hs.map((x) => x.textContent)), ['What I did', 'Why it mattered', 'What others can reuse']);
  assert.equal(await p.page.textContent('.stories-mark-eye'), 'A');
  await p.page.keyboard.press('j');
  await p.page.waitForSelector('#stories-drawer h3 >> text=Second');
  await p.page.click('[data-edit="b"]');
  await p.page.fill('#stories-edit-title', 'Second, sharper');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isVisible('#stories-drawer'), true, 'Escape leaves the edit, not the drawer');
  await p.page.click('[data-edit="b"]');
  await p.page.fill('#stories-edit-title', 'Second, sharper');
  await p.page.click('.stories-edit button[type="submit"]');
  await p.page.waitForSelector('#stories-drawer h3 >> text=Second, sharper');
  assert.equal(p.commands('story_sources_edit').at(-1).args.title, 'Second, sharper');
  await p.page.keyboard.press('Escape');
  await p.page.waitForSelector('#stories-drawer', { state: 'detached' });

  await p.page.focus('[data-open-note="a"]');
  await p.page.keyboard.press('x');
  assert.deepEqual(await p.page.evaluate(() => [...stories.sources.inbox.selected]), ['a']);
  await p.page.keyboard.press('s');
  await eventually(() => p.commands('story_sources_skip').length, 'the skip key');
  assert.deepEqual(p.commands('story_sources_skip')[0].args, { ids: ['a'] });
  await p.page.click('[data-shortcuts="off"]');
  await p.page.focus('[data-open-note="b"]');
  await p.page.keyboard.press('s');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(p.commands('story_sources_skip').length, 1);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.shortcuts')), 'off');

  await p.page.click('.stories-where > summary');
  await p.page.click('[data-seed-open]');
  await p.page.fill('#stories-seed-title', 'Paired on the deploy');
  await p.page.fill('#stories-seed-what', 'We fixed the rollback.');
  await p.page.click('.stories-seed button[type="submit"]');
  await p.page.waitForSelector('text=/Saved on this computer\. It is in your inbox: open it, then send it when you are ready\./');
  assert.deepEqual(p.commands('story_sources_save_seed').at(-1).args, { title: 'Paired on the deploy', whatHappened: 'We fixed the rollback.', whyItMattered: '' });
  await p.close();
});

test('the tray\'s Save as story seed brings the seed form into view with its title focused; a skip drops the saved-seed notice', async () => {
  h.service.reset();
  const notes = Array.from({ length: 30 }, (_, i) => note('n' + String(i).padStart(2, '0'), { occurred_at: `2026-12-14T${String(9 + (i % 10)).padStart(2, '0')}:00:00Z` }));
  const p = await openStories(h, { backend: sourcesBackend(notes) });
  await openInbox(p);
  await p.page.evaluate(() => switchView('home'));
  await p.emit('tray-save-story-seed', null);
  await p.page.waitForSelector('#stories-seed-title');
  const seen = await p.page.evaluate(() => {
    const field = document.getElementById('stories-seed-title');
    const box = field.getBoundingClientRect();
    const content = document.getElementById('content').getBoundingClientRect();
    return { focused: document.activeElement === field, inView: box.top >= content.top && box.bottom <= content.bottom };
  });
  assert.deepEqual(seen, { focused: true, inView: true });

  await p.page.fill('#stories-seed-title', 'Paired on the deploy');
  await p.page.fill('#stories-seed-what', 'We fixed the rollback.');
  await p.page.click('.stories-seed button[type="submit"]');
  await p.page.waitForSelector('.stories-notice >> text=/Saved on this computer\\./');
  await p.page.click('[data-skip="n00"]');
  await eventually(() => p.commands('story_sources_skip').length === 1, 'the skip');
  await eventually(async () => !(await p.page.isVisible('text=/Saved on this computer\\./')), 'the notice gone');
  await p.close();
});

// Switching on signs the store in again, and its first scan finds the member's sessions while the
// inbox is open: the rows show without the member leaving and coming back.
test('the notes the first scan after switching on finds show in the open inbox', async () => {
  h.service.reset();
  const base = h.service.stories.consent;
  h.service.stories.consent = { ...base, ready: false, granted: false, desktop_source_enabled: false };
  const backend = sourcesBackend([]);
  const refresh = backend.answers.story_sources_refresh;
  backend.answers.story_sources_refresh = (args) => {
    if (backend.store.signedIn) backend.store.notes = [note('found')];
    return refresh(args);
  };
  const p = await openStories(h, { backend, caps: { story_sources: false } });
  await openInbox(p);
  await p.page.waitForSelector('[data-consent="on"]');
  h.service.members['u-ada'].capabilities.story_sources = true;
  await p.page.click('[data-consent="on"]');
  await p.page.waitForSelector('[data-note-row="found"]');
  assert.equal(await p.page.textContent('[data-inbox-view="sort"]'), 'To sort 1');
  // One note and no themes: the list's tools hold only the hint, never a stray word. The row counts
  // as seen once it has been in view a moment, which a busy machine may reach before this read.
  assert.match(await p.page.innerText('.stories-list-tools'), /^(Select the 1 you’ve seen\n\n)?Scroll to a note or open it to select it\. Nothing you haven’t seen can be sent\.$/);
  h.service.stories.consent = base;
  await p.close();
});

test('an empty inbox says so and offers earlier work, with no word about selecting notes', async () => {
  h.service.reset();
  const p = await openStories(h, { backend: sourcesBackend([]) });
  await openInbox(p);
  await p.page.waitForSelector('.stories-inbox .empty-state h3');
  assert.equal(await p.page.textContent('.stories-inbox .empty-state h3'), 'Nothing to sort');
  assert.ok(await p.page.isVisible('.stories-inbox .empty-state [data-earlier-open]'), 'Bring in earlier work');
  assert.equal(await p.page.innerText('.stories-list-tools'), '');
  await p.close();
});

test('a seed an agent saves while the inbox is open shows at the next two-minute refresh', async () => {
  h.service.reset();
  // The backend's refresh takes up what waits in the seed queue.
  const queued = [];
  const backend = sourcesBackend([note('mine')]);
  const refresh = backend.answers.story_sources_refresh;
  backend.answers.story_sources_refresh = (args) => {
    backend.store.notes.push(...queued.splice(0));
    return refresh(args);
  };
  const p = await openStories(h, { backend, beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 9, 0, 0) }) });
  await openInbox(p);
  await p.page.waitForSelector('[data-note-row="mine"]');
  queued.push(note('seed', { source: 'mcp_seed', title: 'Fixed the flaky upload test' }));
  await p.page.clock.runFor(110_000);
  assert.deepEqual(await noteIds(p), ['mine']);
  await p.page.clock.runFor(10_000);
  await p.page.waitForSelector('[data-note-row="seed"]');
  await p.close();
});

test('the consent card switches notes on, and switching off asks first, then deletes what was not sent', async () => {
  h.service.reset();
  const base = h.service.stories.consent;
  h.service.stories.consent = { ...base, ready: false, granted: false, desktop_source_enabled: false };
  const backend = sourcesBackend([note('kept')]);
  const p = await openStories(h, { backend, caps: { story_sources: false } });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-consent="on"]');
  h.service.members['u-ada'].capabilities.story_sources = true;
  await p.page.click('[data-consent="on"]');
  await eventually(() => h.service.requests('stories/consent', 'PUT').length, 'the PUT');
  assert.deepEqual(h.service.requests('stories/consent', 'PUT')[0].body, { version: 3, capture_prompts: true });
  await eventually(() => p.commands('story_sources_sign_in').some((c) => c.args.ready === true), 'signed in as ready');

  backend.store.notes = [note('unsent')];
  await p.page.evaluate(() => storiesLoadSources());
  await p.page.waitForSelector('[data-note-row="unsent"]');
  await p.page.click('.stories-where > summary');
  await p.page.click('.stories-where [data-consent="off"]');
  const dialog = await escapeConfirmDialog(p, () => p.page.click('.stories-where [data-consent="off"]'));
  assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.dimmed, dialog.trapped, dialog.gone, dialog.entered], ['Switch off notes from this computer?', true, 'cancel', true, true, true, true]);
  assert.equal(h.service.requests('stories/consent', 'DELETE').length, 0, 'Enter and Escape switched nothing off');
  await p.page.click('.stories-where [data-consent="off"]');
  await p.page.waitForSelector('.modal-layer .dialog');
  const withdrawnBefore = p.commands('story_sources_withdraw').length;
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(() => h.service.requests('stories/consent', 'DELETE').length, 'the DELETE');
  await eventually(() => p.commands('story_sources_withdraw').length > withdrawnBefore, 'the clean-up');
  await p.page.waitForSelector('text=/Notes from this computer are off\\. Anything not sent was deleted\\./');
  h.service.stories.consent = base;
  await p.close();
});

test('the service’s own consent copy takes the Linux words, as the page’s copy does', async () => {
  h.service.reset();
  const base = h.service.stories.consent;
  h.service.stories.consent = { ...base, ready: false, granted: false, desktop_source_enabled: false, copy: 'kivo reads your coding sessions on this Mac and cleans them up before you see them.' };
  const p = await openStories(h, { backend: sourcesBackend([]), caps: { story_sources: false } });
  await openInbox(p);
  await p.page.waitForSelector('[data-consent="on"]');
  await eventually(async () => (await p.page.textContent('.stories-sources')).includes('Kivo reads your coding sessions on this computer and cleans them up'), 'the Linux words');
  assert.match(await p.page.textContent('[data-consent="on"]'), /Switch on notes from this computer/);
  h.service.stories.consent = base;
  await p.close();
});

test('the drawer heads the member’s own prompts as theirs, apart from a decision', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('a', { title: 'First', text: 'What I did: streamed the export\nWhat I asked for: keep the old flag\nWhat I decided: one page at a time' })]);
  const p = await openStories(h, { backend });
  await openInbox(p);
  await p.page.click('[data-open-note="a"]');
  await p.page.waitForSelector('#stories-drawer');
  assert.deepEqual(await p.page.$$eval('.stories-drawer-block h4', (hs) => hs.map((x) => x.textContent)), ['What I did', 'What I asked for', 'One decision']);
  await p.close();
});

test('a refresh cut short by its deadline keeps what it read and says the rest comes next time', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('read')]);
  const refresh = backend.answers.story_sources_refresh;
  backend.answers.story_sources_refresh = (args) => ({ ...refresh(args), cut_short: true });
  const p = await openStories(h, { backend });
  await openInbox(p);
  await p.page.waitForSelector('[data-note-row="read"]');
  await p.page.waitForSelector('.stories-notice >> text=Checking your recent work took too long, so Kivo stopped. It reads the rest next time.');
  await p.close();
});
