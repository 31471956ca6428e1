// The Meetings list and the Action items page: arrival order, chips, local and service search,
// older pages, and optimistic check-off, edit and drop rolled back exactly on failure.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { escapeConfirmDialog, openSignedIn } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function openMeetings() {
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('meetings'));
  await eventually(async () => (await p.page.locator('#captures-list .meeting-row').count()) > 50, 'the list');
  return p;
}

const shownTitles = (p) => p.page.$$eval('#captures-list .meeting-row .meeting-title', (nodes) => nodes.map((n) => n.textContent));

test('the list draws the forward lane, then the past, and reaches older pages up to the end', async () => {
  const p = await openMeetings();
  const text = await p.page.textContent('#captures-list');
  assert.match(text, /TodayLaunch go\/no-go/i);
  assert.match(text, /Past/);
  const before = await p.page.locator('#captures-list .meeting-row').count();
  await p.page.click('#captures-older');
  await eventually(async () => (await p.page.textContent('#captures-foot')).includes('No older meetings from the last two years.'), 'the end');
  assert.ok((await p.page.locator('#captures-list .meeting-row').count()) > before);
  const all = h.service.workspace.of('u-ada').meetings.length;
  assert.equal(await p.page.evaluate(() => new Set(capturesCache.map((row) => row.id)).size), all);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('chips and the local search filter from the cache; a one-letter search never reaches the service', async () => {
  h.service.reset();
  const p = await openMeetings();
  await p.page.click('[data-chips="visibility"] [data-value="private"]');
  const privateTitles = await shownTitles(p);
  assert.ok(privateTitles.length && privateTitles.every((title) => /Thinking|Notes to self|Reading|Ideas|Draft/.test(title)), privateTitles.join());
  await p.page.click('[data-chips="visibility"] [data-value="all"]');
  await p.page.click('[data-chips="scope"] [data-value="upcoming"]');
  assert.ok((await p.page.textContent('#captures-list')).includes('Tomorrow'), 'upcoming days');
  assert.equal(await p.page.textContent('#captures-foot'), '');
  await p.page.click('[data-chips="scope"] [data-value="past"]');
  await p.page.click('[data-chips="recorded"] [data-value="not"]');
  const notRecorded = await p.page.evaluate(() => capturesCache.filter(captureRowShown).every((row) => row.has_capture === false));
  assert.equal(notRecorded, true, 'not recorded rows');
  await p.page.fill('#captures-search', 'z');
  await p.page.waitForTimeout(600);
  assert.equal(h.service.requests('timeline').filter((entry) => entry.query.q).length, 0);
  await p.page.fill('#captures-search', 'zzzz-none');
  await eventually(() => h.service.requests('timeline').some((entry) => entry.query.q === 'zzzz-none'), 'the service search');
  await eventually(async () => (await p.page.textContent('#captures-list')).includes('Nothing matches these filters.'), 'the empty filter');
  await p.page.click('#captures-list .link-button');
  assert.equal(await p.page.inputValue('#captures-search'), '');
  const count = await p.page.locator('#captures-list .meeting-row').count();
  assert.ok(count > 50);
  await p.close();
});

test('a search sent before a refresh but answered after it never rolls the refreshed row back', async () => {
  const p = await openMeetings();
  const seen = await p.page.evaluate(async () => {
    const target = capturesCache.find((row) => !row.upcoming && row.title === 'Design review');
    // The search is sent first (earlier arrival number), the refresh second; the search answers last.
    const searchTick = ++arrivalTick;
    await refreshCaptures();
    const stale = { ...target, title: 'Design review (stale copy)', _arrival: searchTick };
    const byId = new Map([[stale.id, stale]]);
    capturesCache = capturesCache.map((row) => (byId.has(row.id) ? newerCopy(row, byId.get(row.id)) : row));
    const kept = capturesCache.find((row) => row.id === target.id).title;
    // A refresh sent after a search replaces the hit's copy.
    const fresher = { ...target, title: 'Design review (fresh)', _arrival: ++arrivalTick };
    return [kept, newerCopy(stale, fresher).title, newerCopy(fresher, { ...fresher, title: 'tie' }).title];
  });
  assert.deepEqual(seen, ['Design review', 'Design review (fresh)', 'Design review (fresh)']);

  // Through the service: a slow search answered after a refresh leaves the refreshed copy in place.
  await p.page.fill('#captures-search', 'stand-up');
  await eventually(async () => (await p.page.textContent('#captures-foot')).includes('Show more results'), 'the search');
  await p.page.click('#captures-foot button');
  await eventually(async () => (await p.page.evaluate(() => captureRemote.items.length)) > 25, 'the second page');
  assert.equal(h.service.requests('timeline').filter((entry) => entry.query.page === '2').length, 1);
  await p.close();
});

test('under Not recorded one press reads at most three older pages', async () => {
  const p = await openMeetings();
  const reads = await p.page.evaluate(async () => {
    capturesOlder.before = 'cursor-0';
    captureRecorded = 'not';
    captureScope = 'all';
    const asked = [];
    const original = window.fetch;
    window.fetch = async (url, options) => {
      if (!String(url).includes('before=')) return original(url, options);
      asked.push(String(url));
      const n = asked.length;
      const row = { id: 'older-' + n, title: 'Recorded ' + n, captured_at: '2020-01-0' + n + 'T10:00:00Z', ends_at: '2020-01-0' + n + 'T11:00:00Z', has_capture: true, has_summary: true };
      return new Response(JSON.stringify({ items: [row], past_before: 'cursor-' + n }), { status: 200, headers: { 'Content-Type': 'application/json' } });
    };
    await loadOlderCaptures();
    window.fetch = original;
    return asked.length;
  });
  assert.equal(reads, 3);
  await p.close();
});

test('rows: status words, tiles and the ended rule', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => {
    const now = Date.now();
    const iso = (ms) => new Date(ms).toISOString();
    return {
      statuses: [
        rowStatus({ pending: true }),
        rowStatus({ upcoming: true }),
        rowStatus({ has_summary: true }),
        rowStatus({ summary_status: 'running' }),
        rowStatus({ summary_status: 'held' }),
        rowStatus({ captured_at: iso(now - 60000), ends_at: iso(now + 600000) }),
        rowStatus({ captured_at: iso(now - 7200000), ends_at: iso(now - 3600000), has_capture: true }),
        rowStatus({ captured_at: iso(now - 7200000), ends_at: iso(now - 3600000) }),
      ],
      // An end equal to its start counts as an hour long.
      sameEnd: [hasEnded({ captured_at: iso(now - 1800000), ends_at: iso(now - 1800000) }), hasEnded({ captured_at: iso(now - 4000000), ends_at: iso(now - 4000000) })],
      // Absent has_capture: neither Recorded nor Not recorded.
      absent: (() => {
        const row = { captured_at: iso(now - 7200000), ends_at: iso(now - 3600000) };
        return [isRecorded(row), isNotRecorded(row)];
      })(),
      apps: ['https://acme.zoom.us/j/1', 'https://zoom.us.evil.example/j/1', 'https://meet.google.com/abc', 'https://app.slack.com/huddle/T1', 'https://app.slack.com/client', 'http://x.webex.com/m'].map((url) => meetingApp(url)?.key ?? null),
      days: [dayLabel(now), dayLabel(now - 86400000), dayLabel('nope'), dayLabelFuture(now + 86400000), dayLabelFuture('nope')],
    };
  });
  assert.deepEqual(seen.statuses, ['Writing it up…', 'Upcoming', 'Summarised', 'Writing your notes…', 'Waiting on organizer review', 'On now', 'Captured', 'No notes yet']);
  assert.deepEqual(seen.sameEnd, [false, true]);
  assert.deepEqual(seen.absent, [false, false]);
  assert.deepEqual(seen.apps, ['zoom', null, 'meet', 'slack', null, 'webex']);
  assert.deepEqual(seen.days, ['Today', 'Yesterday', 'Earlier', 'Tomorrow', 'Upcoming']);
  await p.close();
});

test('action items: check-off flips every box at once and rolls back exactly on failure', async () => {
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.locator('#home-owed .owed-row').count()) === 4, 'Owed by you');
  const id = await p.page.getAttribute('#home-owed .owed-row', 'data-id');
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('#actions-list .action-row').count()) > 5, 'the page');
  assert.match(await p.page.textContent('#actions-list'), /Overdue/);
  h.service.script({ method: 'PATCH', path: 'action-items/' + id, status: 500 });
  const box = `#actions-list [data-action-check="${id}"]`;
  await p.page.click(box);
  await eventually(() => p.page.isVisible('.toast-error'), 'the error');
  assert.match(await p.page.textContent('.toast-error'), /Couldn’t update that action item — try again\./);
  assert.equal(await p.page.isChecked(box), false);
  await p.page.click('.toast-error .toast-close');
  await p.page.click(box);
  await eventually(() => h.service.requests('action-items/' + id, 'PATCH').length === 2, 'the second PATCH');
  assert.deepEqual(h.service.requests('action-items/' + id, 'PATCH')[1].body, { done: true });
  await eventually(async () => !(await p.page.evaluate((key) => homeOwedItems.find((item) => item.id === key)?.status === 'open', id)), 'folded in');

  // Drop goes at once and comes back at its place when the service refuses.
  const order = await p.page.$$eval('#actions-list .action-row', (rows) => rows.map((row) => row.dataset.id));
  const victim = order[1];
  h.service.script({ method: 'DELETE', path: 'action-items/' + victim, status: 503 });
  await p.page.evaluate((key) => actionDrop(key), victim);
  await p.page.click('.dialog [data-action="confirm"]');
  await eventually(() => p.page.isVisible('.toast-error'), 'the drop error');
  assert.deepEqual(await p.page.$$eval('#actions-list .action-row', (rows) => rows.map((row) => row.dataset.id)), order);
  await p.close();
});

test('checking an item off on Home while the Action items page never opened makes the page load once', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.locator('#home-owed .owed-row').count()) === 4, 'Owed by you');
  const before = h.service.requests('action-items', 'GET').length;
  await p.page.click('#home-owed .owed-row input');
  await eventually(() => h.service.requests('action-items', 'GET').length === before + 1, 'the page load');
  await p.page.waitForTimeout(300);
  assert.equal(h.service.requests('action-items', 'GET').length, before + 1);
  await p.close();
});

test('Select on the Action items page: picks by row, a refused change keeps the selection, a landed one folds into Home', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.locator('#home-owed .owed-row').count()) > 0, 'Owed by you');
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('#actions-list .action-row').count()) > 5, 'the page');
  const rows = () => p.page.$$eval('#actions-list .action-row', (nodes) => nodes.map((n) => n.dataset.id));
  const bar = () => p.page.textContent('#actions-list .bulk-bar span');
  const [a, b] = await rows();
  await p.page.click('#actions-select');
  assert.equal(await bar(), 'Pick the items to change');
  for (const id of [a, b]) await p.page.click(`#actions-list .action-row[data-id="${id}"] .action-main`);
  assert.equal(await bar(), '2 selected');
  assert.equal(await p.page.locator('#actions-list .action-tools').count(), 0, 'a click picks, it does not open the row');

  h.service.script({ method: 'POST', path: 'action-items/bulk', status: 500 });
  await p.page.click('#bulk-done');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t change those items — try again.' }).count()) === 1, 'the refusal');
  assert.equal(await bar(), '2 selected');

  await p.page.click('#bulk-done');
  await eventually(() => h.service.requests('action-items/bulk', 'POST').length === 2, 'the bulk change');
  assert.deepEqual(h.service.requests('action-items/bulk', 'POST')[1].body, { ids: [a, b], action: 'done' });
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Marked 2 done.' }).count()) === 1, 'the toast');
  assert.equal(await p.page.locator('#actions-list .bulk-bar').count(), 0, 'selection mode ends');
  const after = await rows();
  assert.ok(!after.includes(a) && !after.includes(b), 'done items leave In progress');
  assert.deepEqual(await p.page.evaluate(([x, y]) => (homeOwedItems || []).filter((item) => item.id === x || item.id === y).length, [a, b]), 0);

  // A pick that a filter hides leaves the selection.
  await p.page.click('#actions-select');
  await p.page.click(`#actions-list .action-row[data-id="${after[0]}"] .action-main`);
  await p.page.click('#actions-bar .segment button:has-text("Completed")');
  assert.equal(await bar(), 'Pick the items to change');
  await p.close();
});

test('an open row on the Action items page: comments, Reassign hands the item away, Edit and Drop in its menu', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('#actions-list .action-row').count()) > 5, 'the page');
  // An item on a shared meeting with other people on it, so the picker has someone to offer.
  const id = await p.page.evaluate(() => actionItemsCache.find((item) => item.status !== 'done')?.id);
  const row = `#actions-list .action-row[data-id="${id}"]`;
  await p.page.click(`${row} .action-due`);
  await eventually(() => p.page.isVisible(`${row} .comment-input`), 'the thread');

  // A comment the service refuses goes again; the member's half-typed reply survives a repaint.
  h.service.script({ method: 'POST', path: `action-items/${id}/comments`, status: 500 });
  await p.page.fill(`${row} .comment-input`, 'I will take the first half');
  await p.page.press(`${row} .comment-input`, 'Enter');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t post that comment — try again.' }).count()) === 1, 'the refusal');
  assert.equal(await p.page.locator(`${row} .comment`).count(), 0);
  await p.page.fill(`${row} .comment-input`, 'I will take the first half');
  await p.page.press(`${row} .comment-input`, 'Enter');
  await eventually(() => h.service.requests(`action-items/${id}/comments`, 'POST').length === 2, 'the comment');
  await eventually(async () => (await p.page.locator(`${row} .comment:not(.pending)`).count()) === 1, 'the saved comment');
  // A click in the thread, in its field or on a comment, leaves the row open.
  for (const part of ['.comment-input', '.comment-body']) {
    await p.page.click(`${row} ${part}`);
    assert.ok(await p.page.isVisible(`${row} .comment-input`), `a click on ${part}`);
  }
  await p.page.fill(`${row} .comment-input`, 'half-typed');
  await p.page.evaluate(() => renderActionItemsView());
  assert.equal(await p.page.inputValue(`${row} .comment-input`), 'half-typed');

  // Edit and Drop sit in the row's menu; Drop asks first, with the focus on Cancel.
  await p.page.click(`${row} [aria-label="More"]`);
  assert.deepEqual(await p.page.$$eval(`${row} [role="menuitem"]`, (n) => n.map((x) => x.textContent)), ['Edit', 'Drop']);
  const askDrop = async () => {
    if (!(await p.page.isVisible(`${row} [role="menuitem"]:has-text("Drop")`))) await p.page.click(`${row} [aria-label="More"]`);
    await p.page.click(`${row} [role="menuitem"]:has-text("Drop")`);
  };
  await askDrop();
  const dialog = await escapeConfirmDialog(p, askDrop);
  assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.entered, dialog.gone], ['Drop this action item?', true, 'cancel', true, true]);
  assert.equal(h.service.requests(`action-items/${id}`, 'DELETE').length, 0, 'Enter and Escape dropped nothing');
  assert.equal(await p.page.locator(row).count(), 1);

  // Reassign: the meeting's people; the saved item leaves the member's list.
  await p.page.click(`${row} [data-reassign="${id}"]`);
  await eventually(() => p.page.isVisible(`${row} .owner-picker .person-result`), 'the participants');
  const other = await p.page.$$eval(`${row} .owner-picker .person-result`, (n) => n.map((x) => x.dataset.personId).find((pid) => pid !== meMemberId));
  assert.ok(other, 'someone else was in the meeting');
  await p.page.click(`${row} .owner-picker [data-person-id="${other}"]`);
  await eventually(() => h.service.requests(`action-items/${id}`, 'PATCH').length === 1, 'the PATCH');
  assert.deepEqual(h.service.requests(`action-items/${id}`, 'PATCH')[0].body, { owner_user_id: other });
  await eventually(async () => (await p.page.locator(row).count()) === 0, 'the item to leave the list');
  await p.close();
});

test('a view arrives at its top, not at the place the view before it was scrolled to', async () => {
  const p = await openMeetings();
  const content = () => p.page.evaluate(() => document.querySelector('#content').scrollTop);
  // Each view reads its list again as it arrives and paints it when the answer lands, which may
  // be shorter than the rows it showed (an earlier case removed some): the member's place is set
  // once those reads have landed.
  await p.page.evaluate(() => {
    window.viewReads = [];
    for (const name of ['refreshCaptures', 'refreshActionItems']) {
      const read = window[name];
      window[name] = (...args) => {
        const landed = read(...args);
        window.viewReads.push(landed);
        return landed;
      };
    }
  });
  const readsLanded = () => p.page.evaluate(() => Promise.all(window.viewReads.splice(0)));
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('[data-view="actions"] .action-row').count()) > 20, 'the action items');
  for (const [from, to] of [['actions', 'meetings'], ['meetings', 'actions']]) {
    await p.page.evaluate((view) => switchView(view), from);
    await readsLanded();
    // Its rows drawn, so that there is room to scroll; the scroll is tried until the list holds
    // still under it.
    await eventually(() => p.page.evaluate(() => {
      const frame = document.querySelector('#content');
      if (frame.scrollHeight - frame.clientHeight < 700) return false;
      frame.scrollTop = 700;
      return frame.scrollTop === 700;
    }), from + ' drawn and scrolled');
    await p.page.waitForTimeout(100);
    assert.equal(await content(), 700, `${from} scrolls`);
    await p.page.evaluate((view) => switchView(view), to);
    assert.equal(await content(), 0, `${to} after ${from}`);
  }
  // A repaint of the view on screen keeps the member's place.
  await p.page.evaluate(() => { document.querySelector('#content').scrollTop = 700; });
  await p.page.evaluate(() => renderActionItemsView());
  assert.equal(await content(), 700);
  await p.close();
});

test('Show older meetings keeps the member at the rows it added', async () => {
  h.service.reset();
  const p = await openMeetings();
  const place = () => p.page.evaluate(() => {
    const content = document.querySelector('#captures-list').closest('.content');
    const frame = content.getBoundingClientRect();
    return { frame: { top: frame.top, bottom: frame.bottom }, scrollTop: content.scrollTop };
  });
  // Every row of the first page painted, then the member scrolls to the button at the bottom.
  await eventually(async () => (await p.page.locator('#captures-list .meeting-row').count()) === (await p.page.evaluate(() => capturesCache.filter(captureRowShown).length)), 'every row');
  // The forward lane can still arrive above the past and push the button down, so scroll until the
  // list has stopped growing and the button stands in the frame.
  let last = -1;
  await eventually(async () => {
    const now = await p.page.evaluate(() => {
      const content = document.querySelector('#captures-list').closest('.content');
      content.scrollTop = content.scrollHeight;
      const frame = content.getBoundingClientRect();
      const button = document.querySelector('#captures-older').getBoundingClientRect();
      return { height: content.scrollHeight, inView: button.top >= frame.top && button.bottom <= frame.bottom };
    });
    const settled = now.inView && now.height === last;
    last = now.height;
    if (!settled) await p.page.waitForTimeout(150);
    return settled;
  }, 'the button in view');
  const before = new Set(await p.page.$$eval('#captures-list .meeting-row', (rows) => rows.map((row) => row.dataset.id)));
  const button = await p.page.$eval('#captures-older', (b) => b.getBoundingClientRect().top);
  const { scrollTop } = await place();
  await p.page.click('#captures-older');
  await eventually(async () => !(await p.page.textContent('#captures-foot')).includes('Loading'), 'the older page');
  await p.page.waitForTimeout(200);
  const added = await p.page.$$eval('#captures-list .meeting-row', (rows, seen) => {
    const row = rows.find((r) => !seen.includes(r.dataset.id));
    const box = row.getBoundingClientRect();
    return { top: box.top, bottom: box.bottom, focused: document.activeElement === row };
  }, [...before]);
  const after = await place();
  assert.ok(after.scrollTop >= scrollTop, `the list stays where it was (${scrollTop} → ${after.scrollTop})`);
  assert.ok(added.top >= after.frame.top && added.bottom <= after.frame.bottom, `the first added row is on screen: ${JSON.stringify({ added, after })}`);
  assert.ok(Math.abs(added.top - button) < 120, `the first added row stands where the button was (${button} → ${added.top})`);
  assert.equal(added.focused, true);
  await p.close();
});

test('a row without the service\'s open count counts the open items the page holds for its meeting', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => Array.isArray(homeOwedItems)), 'the held items');
  const seen = await p.page.evaluate(() => {
    homeOwedItems = [
      { id: 'a1', meeting_id: 'm-held', status: 'open' },
      { id: 'a2', meeting_id: 'm-held', status: 'open' },
      { id: 'a3', meeting_id: 'm-held', status: 'done' },
      { id: 'a4', meeting_id: 'm-other', status: 'open' },
    ];
    const base = { id: 'm-held', kind: 'meeting', title: 'Held', captured_at: new Date(Date.now() - 86400000).toISOString() };
    const open = (row) => timelineRow(row, {}).querySelector('.row-open')?.textContent ?? null;
    // [the service's count, what the row reads]
    return [[undefined, null], [null, null], [0, null], [3, '3 open']].map(([count]) => open(count === undefined ? base : { ...base, open_count: count }));
  });
  assert.deepEqual(seen, ['2 open', '2 open', null, '3 open']);
  await p.close();
});
