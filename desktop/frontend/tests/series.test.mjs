// The series hub: the Meetings list's Series filter, going back to where the hub was opened from,
// occurrence tags and paging, ticking items (not in a removed series) and the reading failures.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { offlineOnce, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const inDays = (days) => new Date(Date.now() + days * 86400000).toISOString();

function hub(overrides = {}) {
  return {
    title: 'Weekly sync',
    cadence_label: 'Weekly',
    is_paused: false,
    is_removed: false,
    can_ask: true,
    people: [{ name: 'Ada Lovelace', is_organizer: true, is_external: false }, { name: 'Priya Raman', is_organizer: false, is_external: true }],
    next: { id: 'occ-next', starts_at: inDays(3), conference_url: null },
    open_items: [{ id: 'item-1', body: 'Send the deck', body_html: '<b>Send</b> the deck', owner_label: null, owner: { name: 'Grace Hopper' }, due_at: '2020-01-02', overdue: true, meeting_id: 'occ-done', meeting_title: null }],
    decisions: [],
    occurrences: {
      data: [
        { id: 'occ-later', title: 'Weekly sync', starts_at: inDays(10), status: 'scheduled', has_summary: false },
        { id: 'occ-next', title: 'Weekly sync', starts_at: inDays(3), status: 'scheduled', has_summary: false },
        { id: 'occ-done', title: '', starts_at: inDays(-4), status: 'completed', has_summary: true },
        { id: 'occ-off', title: 'Weekly sync', starts_at: inDays(-11), status: 'cancelled', has_summary: false },
        { id: 'occ-miss', title: 'Weekly sync', starts_at: inDays(-18), status: 'missed', has_summary: false },
      ],
      page: 1,
      last_page: 3,
      total: 13,
    },
    ...overrides,
  };
}

test('the Series filter lists the series, and goes back to all when the last one disappears', async () => {
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('meetings'));
  await eventually(() => p.page.isVisible('#series-chip'), 'the Series chip');
  const chips = () => p.page.evaluate(() => ({
    lit: [...document.querySelectorAll('.meetings .filter-chip[aria-pressed="true"]')].filter((c) => !c.closest('[hidden]')).map((c) => c.id || c.closest('[data-chips]').dataset.chips + ':' + c.dataset.value),
    rows: [...document.querySelectorAll('.meetings [data-chips]')].filter((r) => !r.hidden).map((r) => r.dataset.chips),
  }));
  assert.deepEqual(await chips(), { lit: ['visibility:all', 'scope:all', 'recorded:all'], rows: ['visibility', 'scope', 'recorded'] });
  await p.page.click('#series-chip');
  const titles = await p.page.$$eval('.series-row .meeting-title', (n) => n.map((x) => x.textContent));
  assert.ok(titles.length > 0 && titles.every(Boolean), titles.join());
  // The Series chip is the visibility row's one lit chip, and the time and recorded rows go.
  assert.deepEqual(await chips(), { lit: ['series-chip'], rows: ['visibility'] });
  await p.page.click('[data-chips="visibility"] [data-value="all"]');
  assert.deepEqual(await chips(), { lit: ['visibility:all', 'scope:all', 'recorded:all'], rows: ['visibility', 'scope', 'recorded'] });
  await eventually(async () => (await p.page.locator('#captures-list .meeting-row').count()) > 0, 'the meetings for All');
  await p.page.click('#series-chip');
  h.service.script({ path: 'series', status: 200, body: { series: [] } });
  await p.page.evaluate(() => refreshSeriesNav());
  await eventually(() => p.page.isHidden('#series-chip'), 'the chip hidden');
  assert.equal(await p.page.evaluate(() => seriesFilterOn), false);
  assert.ok((await p.page.locator('#captures-list .meeting-row').count()) > 0, 'the meetings again');
  await p.close();
});

test('a space of the sidebar shows its meetings, never the series list the Meetings chip left on', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#spaces [data-space="workspace"]'), 'the spaces');
  for (const space of ['private', 'shared', 'workspace']) {
    await p.page.click('[data-nav="home"]');
    await p.page.evaluate(() => switchView('meetings'));
    await eventually(() => p.page.isVisible('#series-chip'), 'the Series chip');
    await p.page.click('#series-chip');
    await p.page.waitForSelector('#captures-list .series-row');
    await p.page.click(`#spaces [data-space="${space}"]`);
    await p.page.waitForSelector('#space-folders:not([hidden])');
    assert.equal(await p.page.locator('#captures-list .series-row').count(), 0, space + ' shows no series');
    assert.equal(await p.page.evaluate(() => seriesFilterOn), false, space);
  }
  await p.close();
});

test('the Series list puts the series meeting soonest first, then the paused and the quiet ones', async () => {
  const series = [
    { id: 's-quiet', title: 'Quiet', cadence_label: 'Monthly', is_paused: false, next_at: null },
    { id: 's-later', title: 'Later', cadence_label: 'Weekly', is_paused: false, next_at: inDays(6) },
    { id: 's-paused', title: 'Paused', cadence_label: 'Weekly', is_paused: true, next_at: inDays(1) },
    { id: 's-soon', title: 'Soon', cadence_label: 'Daily', is_paused: false, next_at: inDays(0.5) },
  ];
  h.service.script({ path: 'series', status: 200, body: { series }, times: 0 });
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('meetings'));
  await eventually(() => p.page.isVisible('#series-chip'), 'the Series chip');
  await p.page.click('#series-chip');
  assert.deepEqual(await p.page.$$eval('.series-row .meeting-title', (n) => n.map((x) => x.textContent)), ['Soon', 'Later', 'Quiet', 'Paused']);
  await p.page.click('[data-chips="visibility"] [data-value="all"]');
  await p.close();
  h.service.reset();
});

test('a hub opened from a meeting goes back to where the meeting was opened from', async () => {
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.series_id);
  await p.page.evaluate(() => switchView('actions'));
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await eventually(() => p.page.isVisible('#detail-series'), 'the series chip');
  await p.page.click('#detail-series');
  await eventually(() => p.page.isVisible('.series-head'), 'the hub');
  assert.equal(await p.page.textContent('#series-back'), 'Action items');
  const [read] = h.service.requests(`series/${meeting.series_id}`);
  assert.equal(read.query.page, '1');
  assert.ok(read.query.timezone, 'the time zone is sent');
  await p.page.click('#series-back');
  assert.equal(await p.page.evaluate(() => currentView()), 'actions');
  await p.close();
});

test('a meeting shows its whole series in the strip, as the hub counts it; back from a renamed one, the hub shows the new title on its tab', async (t) => {
  const p = await openSignedIn(h);
  const series = workspaceMeetings(h).filter((m) => m.series_id === 'series-allhands').sort((a, b) => Date.parse(a.captured_at) - Date.parse(b.captured_at));
  const oldest = series[0];
  const title = oldest.title;
  t.after(() => (oldest.title = title));
  // The oldest of the series, as a folder of old meetings would open it: every one is in its strip.
  await p.page.evaluate((id) => openCapture(id), oldest.id);
  await p.page.waitForSelector('.series-strip .series-pill.current');
  assert.equal(await p.page.locator('.series-strip .series-pill').count(), series.length);
  assert.match(await p.page.textContent('.series-strip'), new RegExp(series.length + ' meetings'));
  await p.page.click('#series-open');
  await p.page.waitForSelector('.series-head');
  assert.match(await p.page.textContent('section[data-view="series"]'), new RegExp('Meetings in this series\\s*' + series.length));

  // From the hub's People tab to one of its meetings, renamed there, and Back.
  await p.page.click('.series-head [data-tab="people"]');
  await p.page.click('.series-head [data-tab="notes"]');
  await p.page.click(`section[data-view="series"] .occurrence[data-id="${oldest.id}"]`);
  await p.page.waitForFunction((id) => currentView() === 'detail' && String(detailMeetingId) === id, oldest.id);
  await p.page.click('.meeting-title.detail-title');
  await p.page.fill('.title-edit', 'All hands, September');
  await p.page.press('.title-edit', 'Enter');
  await eventually(() => oldest.title === 'All hands, September', 'the rename');
  await p.page.click('#detail-back');
  await p.page.waitForSelector('section[data-view="series"] >> text=All hands, September');
  assert.equal(await p.page.textContent('.series-head h1'), 'All hands, September');
  assert.deepEqual(await p.page.$$eval('.series-head [role="tab"]', (tabs) => tabs.map((tab) => tab.getAttribute('aria-selected'))), ['true', 'false']);
  assert.equal(await p.page.getAttribute('[data-nav="home"]', 'aria-current'), 'page');
  await p.close();
});

test('occurrence tags, paging and the items of a hub', async () => {
  const p = await openSignedIn(h);
  h.service.script({ path: 'series/s-1', status: 200, body: hub() });
  await p.page.evaluate(() => openSeriesHub('s-1', 1));
  await eventually(() => p.page.isVisible('.series-occurrences'), 'the hub');
  const tags = await p.page.$$eval('.occurrence-tag', (n) => n.map((x) => x.textContent));
  assert.deepEqual(tags, ['Upcoming', 'Next', 'Recorded', 'Cancelled', 'Not recorded']);
  // Each day number carries its month, as the member's locale writes it.
  const days = await p.page.$$eval('.occurrence-day', (nodes) => nodes.map((n) => [n.firstChild.textContent, n.querySelector('.occurrence-month')?.textContent ?? null]));
  const expected = await p.page.evaluate((starts) => starts.map((iso) => {
    const at = new Date(iso);
    return [String(at.getDate()).padStart(2, '0'), new Intl.DateTimeFormat(undefined, { month: 'short' }).format(at)];
  }), hub().occurrences.data.map((o) => o.starts_at));
  assert.deepEqual(days, expected);
  assert.match(await p.page.textContent('.series-occurrences'), /Untitled meeting/);
  assert.match(await p.page.textContent('.series-head'), /Weekly · 2 people/);
  assert.match(await p.page.textContent('.series-item'), /Grace Hopper · Overdue · 2 Jan 2020/);
  assert.equal(await p.page.innerHTML('.series-item .rich-body'), '<b>Send</b> the deck');
  assert.equal(await p.page.isDisabled('#series-newer'), true);
  h.service.script({ path: 'series/s-1', status: 200, body: hub({ occurrences: { data: [], page: 3, last_page: 3, total: 13 } }) });
  await p.page.click('#series-older');
  await eventually(async () => (await p.page.textContent('.pager')).includes('Page 3 of 3'), 'the last page');
  assert.equal(await p.page.isDisabled('#series-older'), true);
  assert.match(await p.page.textContent('.series-occurrences'), /No meetings here yet\./);
  assert.equal(h.service.requests('series/s-1').at(-1).query.page, '2', 'Older asks for the next page');
  await p.page.click('.series-head [data-tab="people"]');
  assert.match(await p.page.textContent('.series-people'), /Ada LovelaceOrganizer.*Priya RamanGuest/);
  await p.close();
});

test('ticking an item: a failure keeps it, a success removes it, a removed series has no ticks', async () => {
  const p = await openSignedIn(h);
  const item = workspaceMeetings(h).flatMap((m) => m.action_items).find((entry) => entry.status === 'open');
  h.service.script({ path: 'series/s-2', status: 200, body: hub({ open_items: [{ ...hub().open_items[0], id: item.id }] }), times: 2 });
  await p.page.evaluate(() => openSeriesHub('s-2', 1));
  await eventually(() => p.page.isVisible('.series-item input'), 'the item');
  h.service.script({ method: 'PATCH', path: `action-items/${item.id}`, status: 500 });
  await p.page.click('.series-item input');
  await eventually(async () => (await toasts(p)).includes('Couldn’t tick that off just now. Try again in a moment.'), 'the failure');
  assert.equal(await p.page.isEnabled('.series-item input'), true);
  await p.page.click('.series-item input');
  await eventually(async () => (await p.page.locator('.series-item').count()) === 0, 'the item gone');
  assert.match(await p.page.textContent('.series-items'), /Nothing open across this series\. Lovely\./);
  assert.equal(item.status, 'done');

  h.service.script({ path: 'series/s-3', status: 200, body: hub({ is_removed: true, is_paused: true }) });
  await p.page.evaluate(() => openSeriesHub('s-3', 1));
  await eventually(() => p.page.isVisible('.series-item input'), 'the removed hub');
  assert.equal(await p.page.isDisabled('.series-item input'), true);
  assert.deepEqual(await p.page.$$eval('.series-head .chip', (n) => n.map((x) => x.textContent)), ['Series', 'Removed']);
  assert.match(await p.page.textContent('.series-notes'), /This series was removed, so it’s read only/);
  await p.close();
});

test('a hub that cannot be read says why', async () => {
  const p = await openSignedIn(h);
  const cases = [
    [() => h.service.script({ path: 'series/s-x', status: 404 }), 'This series isn’t available to you.'],
    [() => h.service.script({ path: 'series/s-x', status: 500 }), 'Couldn’t load this series.'],
    [() => offlineOnce(p, 'GET', 'series/s-x?page=1&timezone=' + encodeURIComponent(Intl.DateTimeFormat().resolvedOptions().timeZone)), 'Offline. Reconnect to open this series.'],
  ];
  for (const [arrange, text] of cases) {
    await arrange();
    await p.page.evaluate(() => openSeriesHub('s-x', 1));
    await eventually(async () => (await p.page.textContent('section[data-view="series"] .empty-line')) === text, text);
  }
  await p.close();
});

test('the hub’s recipe rows run over the series in the Ask panel; a series Ask cannot read has none', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  h.service.script({ path: 'series/s-4', status: 200, body: hub() });
  await p.page.evaluate(() => openSeriesHub('s-4', 1));
  await eventually(() => p.page.isVisible('#series-recipes .recipe-row'), 'the recipe rows');
  const rows = await p.page.$$eval('#series-recipes .recipe-row', (n) => n.map((x) => [x.querySelector('.recipe-name').textContent, x.querySelector('.recipe-blurb')?.textContent ?? '']));
  assert.equal(await p.page.textContent('#series-recipes .slot-label'), 'Recipes');
  // The across-meeting recipes, featured first, at most four.
  assert.deepEqual(rows.map(([name]) => name), ['Open to-dos', 'Weekly digest', 'Decisions log', 'Churn signals']);
  assert.ok(rows.every(([, blurb]) => blurb), 'each row has its description');
  await p.page.click('#series-recipes .recipe-row >> nth=1');
  await eventually(() => h.service.requests('recipes/run', 'POST').length === 1, 'the run');
  assert.deepEqual(h.service.requests('recipes/run', 'POST')[0].body.series_id, 's-4');
  assert.equal(h.service.requests('recipes/run', 'POST')[0].body.recipe, 'weekly_digest');
  assert.equal(await p.page.isVisible('#ask-panel'), true);
  assert.equal(await p.page.textContent('#ask-scope'), 'Weekly sync');
  await eventually(async () => (await p.page.textContent('#ask-body')).includes('/Weekly digest'), 'the run in the panel');

  // Picking All meetings in the panel, then a row: the row still runs over the series.
  await p.page.click('#ask-scope');
  await p.page.click('#ask-menu [role="menuitem"]:has-text("All meetings")');
  await p.page.click('#series-recipes .recipe-row >> nth=2');
  await eventually(() => h.service.requests('recipes/run', 'POST').length === 2, 'the second run');
  assert.equal(h.service.requests('recipes/run', 'POST')[1].body.series_id, 's-4');
  assert.equal(await p.page.textContent('#ask-scope'), 'Weekly sync');

  h.service.script({ path: 'series/s-5', status: 200, body: hub({ can_ask: false }) });
  await p.page.evaluate(() => openSeriesHub('s-5', 1));
  await eventually(async () => (await p.page.evaluate(() => seriesHubId)) === 's-5' && (await p.page.isVisible('.series-occurrences')), 'the other hub');
  assert.equal(await p.page.isHidden('#series-recipes'), true);
  assert.equal(await p.page.locator('#series-recipes .recipe-row').count(), 0);
  await p.close();
});
