// Sharing a meeting: the recap link on the Share tab (on, audience, rotate, off, invited people
// through the debounced people search), a non-owner's view, late answers for another meeting,
// renaming in place and deleting with the service's refusal.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { offlineOnce, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const recorded = (member = 'u-ada') => workspaceMeetings(h, member).filter((m) => m.has_capture && m.kind !== 'note' && m.attendees.some((a) => !a.is_me && a.user_id));

async function openShareTab(p, id) {
  await p.page.evaluate((key) => openCapture(key), id);
  await eventually(async () => (await p.page.evaluate(() => detailMeetingId)) === id && (await p.page.isVisible('#detail-tab-share')), 'the meeting');
  await p.page.click('#detail-tab-share');
  await eventually(() => p.page.isVisible('.recap-link h3'), 'the recap link');
}

test('the owner turns the link on, changes who can open it, rotates it and turns it off', async () => {
  const p = await openSignedIn(h);
  const meeting = recorded()[0];
  await openShareTab(p, meeting.id);
  assert.equal(await p.page.textContent('#detail-share-line'), 'Off');
  await p.page.click('#share-recap-on');
  await eventually(() => p.page.isVisible('#share-copy'), 'the link');
  const first = await p.page.inputValue('.link-row input');
  assert.equal(await p.page.textContent('#detail-share-line'), 'On · only people invited');
  await p.page.click('[data-audience="public"]');
  await eventually(async () => (await p.page.getAttribute('[data-audience="public"]', 'aria-checked')) === 'true', 'the audience');
  assert.equal(await p.page.textContent('#detail-share-line'), 'On · anyone with the link');
  // The chosen audience is drawn as chosen, as a lit filter chip is; the others are not.
  const looks = await p.page.evaluate(() => {
    const paint = (node) => getComputedStyle(node).backgroundColor + ' ' + getComputedStyle(node).color;
    const lit = document.createElement('button');
    lit.className = 'filter-chip';
    lit.setAttribute('aria-pressed', 'true');
    document.querySelector('.recap-link').append(lit);
    const chosen = paint(lit);
    lit.remove();
    return [...document.querySelectorAll('[data-audience]')].map((chip) => [chip.dataset.audience, paint(chip) === chosen]);
  });
  assert.deepEqual(looks, [['invited', false], ['workspace', false], ['public', true]]);
  assert.equal(await p.page.isVisible('#share-people-search'), false, 'the invited people only for the invited audience');
  await p.page.click('#share-rotate');
  await eventually(async () => (await p.page.inputValue('.link-row input')) !== first, 'a new address');
  await p.page.click('#share-off');
  await eventually(() => p.page.isVisible('#share-recap-on'), 'the link off');
  const sent = h.service.log.filter((r) => r.route.startsWith(`meetings/${meeting.id}/share`) && r.method !== 'GET').map((r) => `${r.method} ${r.route.slice(r.route.indexOf('/share'))} ${JSON.stringify(r.body)}`);
  assert.deepEqual(sent, ['POST /share null', 'PUT /share {"audience":"public"}', 'POST /share/rotate null', 'DELETE /share null']);
  // Each change re-reads who can see the meeting (the last read may still be on its way).
  await eventually(() => h.service.requests(`meetings/${meeting.id}`, 'GET').length >= 5, 'a read after each change');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the people search waits for a pause in typing, leaves out the invited, and sends the whole list', async () => {
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  const meeting = recorded()[1];
  await openShareTab(p, meeting.id);
  await p.page.click('#share-recap-on');
  await eventually(() => p.page.isVisible('#share-people-search'), 'the search');
  h.service.reset();
  // The page's clock stands still from here on, so only runFor moves it.
  await pauseClock(p);
  await p.page.type('#share-people-search', 'engines');
  await p.page.clock.runFor(239);
  assert.equal(h.service.requests(`meetings/${meeting.id}/share/people`).length, 0);
  await p.page.clock.runFor(2);
  await eventually(() => p.page.isVisible('.people-results .person-result'), 'the results');
  assert.deepEqual(h.service.requests(`meetings/${meeting.id}/share/people`).map((r) => r.query.q), ['engines']);
  const names = await p.page.$$eval('.people-results .person-name', (nodes) => nodes.map((n) => n.textContent));
  await p.page.click('.people-results .person-result');
  await eventually(async () => (await p.page.locator('.invited-people li').count()) === 1, 'one invited');
  const firstId = h.service.requests(`meetings/${meeting.id}/share/invited`, 'PUT')[0].body.user_ids[0];
  await p.page.type('#share-people-search', 'engines');
  await p.page.clock.runFor(241);
  await eventually(() => p.page.isVisible('.people-results .person-result'), 'the results again');
  const again = await p.page.$$eval('.people-results .person-name', (nodes) => nodes.map((n) => n.textContent));
  assert.ok(!again.includes(names[0]), 'the invited person is left out');
  await p.page.click('.people-results .person-result');
  await eventually(async () => (await p.page.locator('.invited-people li').count()) === 2, 'two invited');
  await p.page.click(`.invited-people [aria-label="Remove ${names[0]}"]`);
  await eventually(async () => (await p.page.locator('.invited-people li').count()) === 1, 'one left');
  const lists = h.service.requests(`meetings/${meeting.id}/share/invited`, 'PUT').map((r) => r.body.user_ids);
  assert.equal(lists[1].length, 2);
  assert.deepEqual(lists[2], lists[1].filter((id) => id !== firstId));
  await p.close();
});

test('a participant who is not the owner copies the link without controls and without telling the service', async () => {
  const p = await openSignedIn(h, { beforeLoad: ({ context }) => context.grantPermissions(['clipboard-read', 'clipboard-write']) });
  const meeting = recorded()[2];
  h.service.script({ method: 'GET', path: `meetings/${meeting.id}/share`, status: 200, body: { active: true, audience: 'workspace', url: 'https://localhost/r/shared', invited: [], can_manage: false } });
  await openShareTab(p, meeting.id);
  assert.match(await p.page.textContent('.recap-link'), /Access: Anyone in your workspace\. Only the meeting owner can change who can open this link\./);
  assert.equal(await p.page.locator('[data-audience], #share-off, #share-rotate').count(), 0);
  await p.page.click('#share-copy');
  await eventually(async () => (await p.page.textContent('#share-copy')) === 'Copied', 'copied');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'https://localhost/r/shared');
  assert.equal(h.service.requests(`meetings/${meeting.id}/share/copied`).length, 0);
  await p.close();
});

test('a link that answers after another meeting opened is never shown there', async () => {
  const p = await openSignedIn(h);
  const [a, b] = recorded().slice(3, 5);
  await p.page.evaluate(([first]) => {
    const real = api;
    api = async (path, options) => {
      const response = await real(path, options);
      if (path.endsWith(`/meetings/${first}/share`)) await new Promise((resolve) => setTimeout(resolve, 400));
      return response;
    };
  }, [a.id]);
  h.service.script({ method: 'GET', path: `meetings/${a.id}/share`, status: 200, body: { active: true, audience: 'public', url: 'https://localhost/r/first', invited: [] } });
  await p.page.evaluate((id) => openCapture(id), a.id);
  await eventually(() => p.page.evaluate((id) => detailMeetingId === id, a.id), 'the first meeting');
  await openShareTab(p, b.id);
  await p.page.waitForTimeout(600);
  assert.equal(await p.page.locator('.link-row input').count(), 0);
  assert.match(await p.page.textContent('.recap-link'), /Share recap/);
  await p.close();
});

test('a refused or offline change keeps the link and says why', async () => {
  const p = await openSignedIn(h);
  const meeting = recorded()[5];
  await openShareTab(p, meeting.id);
  for (const [status, text] of [[500, 'Couldn’t update sharing — try again.'], [null, 'Offline — couldn’t update sharing.']]) {
    if (status) h.service.script({ method: 'POST', path: `meetings/${meeting.id}/share`, status });
    else await offlineOnce(p, 'POST', `meetings/${meeting.id}/share`);
    await p.page.click('#share-recap-on');
    await eventually(async () => (await toasts(p)).includes(text), text);
    assert.equal(await p.page.isVisible('#share-recap-on'), true);
  }
  await p.close();
});

test('renaming sends one request for a real change, nothing for the same title or spaces, and rolls back on failure', async () => {
  const p = await openSignedIn(h);
  const meeting = recorded()[6];
  await p.page.evaluate((key) => openCapture(key), meeting.id);
  await eventually(() => p.page.isVisible('.detail-title'), 'the meeting');
  const route = `meetings/${meeting.id}`;
  h.service.reset();
  for (const typed of [meeting.title, '   ']) {
    await p.page.click('.detail-title');
    await p.page.fill('.title-edit', typed);
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.textContent('.detail-title'), meeting.title);
  }
  await p.page.click('.detail-title');
  await p.page.fill('.title-edit', 'Quarterly plan');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.textContent('.detail-title'), meeting.title);
  assert.equal(h.service.requests(route, 'PATCH').length, 0);

  await p.page.click('.detail-title');
  await p.page.fill('.title-edit', '  Quarterly plan  ');
  await p.page.keyboard.press('Enter');
  await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
  await eventually(() => h.service.requests(route, 'PATCH').length === 1, 'the rename');
  assert.deepEqual(h.service.requests(route, 'PATCH')[0].body, { title: 'Quarterly plan' });
  assert.equal(await p.page.textContent('.detail-title'), 'Quarterly plan');
  assert.equal(await p.page.evaluate((id) => capturesCache.find((row) => row.id === id)?.title ?? detailTitle, meeting.id), 'Quarterly plan');

  h.service.script({ method: 'PATCH', path: route, status: 500 });
  await p.page.click('.detail-title');
  await p.page.fill('.title-edit', 'Never saved');
  await p.page.keyboard.press('Enter');
  await eventually(async () => (await toasts(p)).includes('Couldn’t rename — try again.'), 'the refusal');
  assert.equal(await p.page.textContent('.detail-title'), 'Quarterly plan');
  await p.close();
});

test('a meeting opened from a series hub renames by its own title, the hidden hub’s heading aside', async () => {
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('meetings'));
  await eventually(() => p.page.isVisible('#series-chip'), 'the Series chip');
  await p.page.click('#series-chip');
  await p.page.click('#captures-list .series-row');
  await p.page.waitForSelector('section[data-view="series"] .occurrence');
  const id = await p.page.evaluate(() => seriesHubData.occurrences.data.find((o) => o.status === 'completed').id);
  await p.page.click(`section[data-view="series"] .occurrence[data-id="${id}"]`);
  await eventually(async () => (await p.page.evaluate(() => detailMeetingId)) === id, 'the meeting');
  const title = 'section[data-view="detail"] .detail-title';
  await p.page.waitForSelector(title + '.editable');
  h.service.reset();
  await p.page.click(title);
  await p.page.fill('.title-edit', 'Renamed from the series');
  await p.page.keyboard.press('Enter');
  await eventually(() => h.service.requests(`meetings/${id}`, 'PATCH').length === 1, 'the rename');
  assert.equal(await p.page.textContent(title), 'Renamed from the series');
  assert.notEqual(await p.page.textContent('section[data-view="series"] .detail-title'), 'Renamed from the series');
  await p.close();
});

test('the title field stands where the heading stood, so the first press on Open series after a rename opens the hub', async (t) => {
  const meeting = workspaceMeetings(h).find((m) => m.series_id && m.is_owner !== false && m.has_capture);
  const title = meeting.title;
  t.after(() => (meeting.title = title));
  // [how the rename ends, the window]: Enter first, or the press on Open series itself.
  const cases = [
    ['Enter', { width: 1360, height: 860 }],
    ['the press', { width: 1360, height: 860 }],
    ['the press', { width: 760, height: 560 }],
  ];
  for (const [ending, size] of cases) {
    const p = await openSignedIn(h);
    await p.page.setViewportSize(size);
    await p.page.evaluate((key) => openCapture(key), meeting.id);
    await p.page.waitForSelector('#series-open');
    await p.page.evaluate(() => document.getElementById('series-open').scrollIntoView({ block: 'center' }));
    const heading = await p.page.locator('.detail-title').boundingBox();
    const open = await p.page.locator('#series-open').boundingBox();
    await p.page.click('.detail-title');
    const field = await p.page.locator('.title-edit').boundingBox();
    assert.equal(field.height, heading.height, `${ending} at ${size.width} px: the field is as tall as the heading`);
    assert.equal((await p.page.locator('#series-open').boundingBox()).y, open.y, `${ending} at ${size.width} px: Open series stays`);
    await p.page.fill('.title-edit', 'Renamed by ' + ending);
    if (ending === 'Enter') await p.page.keyboard.press('Enter');
    await p.page.mouse.click(open.x + open.width / 2, open.y + open.height / 2);
    assert.equal(await p.page.evaluate(() => currentView()), 'series', `${ending} at ${size.width} px`);
    await eventually(() => meeting.title === 'Renamed by ' + ending, 'the rename');
    await p.close();
  }
});

test('deleting answers 409 with the kept text, and a real delete leaves for the list', async () => {
  const p = await openSignedIn(h);
  const [kept, gone] = recorded().slice(7, 9);
  const cases = [
    { meeting: kept, script: { status: 409 }, text: 'This conversation has a Velmora record, so it’s kept.', view: 'detail' },
    { meeting: kept, script: 'offline', text: 'Offline — couldn’t delete. Reconnect and retry.', view: 'detail' },
    { meeting: gone, script: null, text: null, view: 'meetings' },
  ];
  for (const c of cases) {
    await p.page.evaluate((key) => openCapture(key), c.meeting.id);
    await eventually(() => p.page.isVisible('#detail-menu-button'), 'the meeting');
    if (c.script === 'offline') await offlineOnce(p, 'DELETE', `meetings/${c.meeting.id}`);
    else if (c.script) h.service.script({ method: 'DELETE', path: `meetings/${c.meeting.id}`, ...c.script });
    await p.page.click('#detail-menu-button');
    await p.page.click('[data-menu="delete"]');
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.action), 'cancel');
    await p.page.click('.modal-layer [data-action="confirm"]');
    if (c.text) await eventually(async () => (await toasts(p)).includes(c.text), c.text);
    await eventually(() => p.page.evaluate((view) => currentView() === view, c.view), c.view);
  }
  assert.equal(await p.page.evaluate((id) => capturesCache.some((row) => row.id === id), gone.id), false);
  assert.ok(!workspaceMeetings(h).some((m) => m.id === gone.id));
  await p.close();
});

test('the owner picker: one per row, finds people by e-mail, and hands the item over; a refused hand-over puts the owner back', async () => {
  const p = await openSignedIn(h);
  const meeting = recorded().find((m) => m.action_items.some((item) => item.status === 'open') && m.attendees.filter((a) => !a.is_me && a.user_id).length >= 2);
  const item = meeting.action_items.find((entry) => entry.status === 'open');
  const other = meeting.attendees.find((a) => !a.is_me && a.user_id);
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'agenda' }), meeting.id);
  await eventually(() => p.page.isVisible(`.ai-row[data-id="${item.id}"]`), 'the action item');
  const words = () => p.page.$eval(`.ai-row[data-id="${item.id}"] .tp-main`, (node) => Math.round(node.getBoundingClientRect().left));
  const wordsBefore = await words();
  await p.page.hover(`.ai-row[data-id="${item.id}"]`);
  await p.page.click(`[data-reassign="${item.id}"]`);
  await p.page.hover(`.ai-row[data-id="${item.id}"]`);
  await p.page.click(`[data-reassign="${item.id}"]`);
  await eventually(() => p.page.isVisible('.owner-picker .person-result'), 'the participants');
  assert.equal(await p.page.locator('.owner-picker').count(), 1);
  // The picker opens under the item's words; the words and the check-off box stay where they were.
  assert.equal(await words(), wordsBefore);
  assert.equal(await p.page.$eval('.owner-picker', (node) => Math.round(node.getBoundingClientRect().left)), wordsBefore);
  await p.page.fill('.owner-picker input', other.email.slice(0, 5).toUpperCase());
  assert.deepEqual(await p.page.$$eval('.owner-picker .person-name', (n) => n.map((x) => x.textContent)), [other.name]);
  await p.page.fill('.owner-picker input', 'nobody-here');
  assert.equal(await p.page.textContent('.owner-list'), 'No one on this meeting matches.');
  await p.page.fill('.owner-picker input', '');
  // A refused hand-over says so as any refused edit of the item does, and the owner comes back.
  const owner = () => p.page.textContent(`.ai-row[data-id="${item.id}"] .tp-main .fine`);
  const ownerBefore = await owner();
  h.service.script({ method: 'PATCH', path: `action-items/${item.id}`, status: 500 });
  await p.page.click(`.owner-picker [data-person-id="${other.user_id}"]`);
  await eventually(async () => (await toasts(p)).includes('Couldn’t save — try again.'), 'the refusal');
  await eventually(async () => (await owner()) === ownerBefore, 'the owner back');
  await p.page.hover(`.ai-row[data-id="${item.id}"]`);
  await p.page.click(`[data-reassign="${item.id}"]`);
  await eventually(() => p.page.isVisible('.owner-picker .person-result'), 'the participants again');
  await p.page.click(`.owner-picker [data-person-id="${other.user_id}"]`);
  assert.match(await p.page.textContent(`.ai-row[data-id="${item.id}"]`), new RegExp(other.name));
  await eventually(() => h.service.requests(`action-items/${item.id}`, 'PATCH').length === 2, 'the PATCH');
  assert.deepEqual(h.service.requests(`action-items/${item.id}`, 'PATCH').map((entry) => entry.body), [{ owner_user_id: other.user_id }, { owner_user_id: other.user_id }]);
  assert.equal(await p.page.locator('.owner-picker').count(), 0);
  await p.close();
});

test('a private meeting explains why and shares with its people; the share mode follows the roster', async () => {
  const p = await openSignedIn(h);
  const modes = await p.page.evaluate(() => [{}, { share_target_id: '' }, { share_target_id: 'm-9' }].map((roster) => shareModeFor(roster)));
  assert.deepEqual(modes, [{}, { share_mode: 'standalone' }, { share_mode: 'merge', share_into: 'm-9' }]);
  const meeting = recorded().find((m) => m.action_items.some((item) => item.status === 'open'));
  const item = meeting.action_items.find((entry) => entry.status === 'open');
  const me = meeting.attendees.find((a) => a.is_me);
  h.service.script({ path: `action-items/${item.id}/owners`, status: 200, body: { people: [{ id: me.user_id, name: me.name, email: me.email }], private: true, meeting_id: meeting.id, others: 2, can_share: true, share_target_id: '' } });
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'agenda' }), meeting.id);
  await eventually(() => p.page.isVisible(`.ai-row[data-id="${item.id}"]`), 'the action item');
  await p.page.hover(`.ai-row[data-id="${item.id}"]`);
  await p.page.click(`[data-reassign="${item.id}"]`);
  await eventually(() => p.page.isVisible('.owner-foot button'), 'the share offer');
  assert.equal(await p.page.textContent('.owner-foot p'), 'This meeting is private, so its action items stay with you. Share it with the 2 other people on it to assign items to them.');
  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/promote`, status: 200, body: { notes: 'queued' } });
  await p.page.click('.owner-foot button');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await toasts(p)).includes('Shared. Kivo is re-reading the action items; reassign them once they’re back.'), 'the queued toast');
  assert.deepEqual(h.service.requests(`meetings/${meeting.id}/promote`, 'POST')[0].body, { visibility: 'workspace', share_mode: 'standalone' });
  await p.close();
});
