// Folders and spaces: the sidebar's spaces, a space page with its folders, dragging a meeting onto
// a folder, a folder's pages and person filter, the folder menu, the colour rolled back on failure,
// the add-to-folder dialog and the emoji picker served from the page's own files.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { dialogKeyboard, escapeConfirmDialog, offlineOnce, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const folderOf = (member, name) => h.service.library.members[member].folders.find((f) => f.name === name);

async function openSpace(p, key) {
  await eventually(() => p.page.isVisible(`#spaces [data-space="${key}"]`), 'the spaces');
  await p.page.click(`#spaces [data-space="${key}"]`);
  await eventually(async () => (await p.page.locator('#space-folders .folder-row').count()) > 0, 'the folders pane');
}

// The sidebar entries lit after each step: exactly one at a time.
const litRail = (p) => p.page.$$eval('#rail [aria-current="page"]', (items) => items.map((item) => item.dataset.nav || 'space:' + item.dataset.space));

test('the sidebar leads back to Home and lights one entry at a time, a space only while its page shows', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#spaces'), 'the spaces');
  assert.deepEqual(await litRail(p), ['home'], 'Home lit from the start');
  // The open rail shows every name, so no item repeats its own in a tooltip over the next one.
  assert.deepEqual(await p.page.$$eval('#rail .rail-item[title]', (items) => items.map((item) => item.title)), []);
  const steps = [
    ['[data-nav="actions"]', 'actions', ['actions']],
    ['[data-nav="home"]', 'home', ['home']],
    ["section.recent .pane-head .link-button", "meetings", ["home"]],
    ['#brand', 'home', ['home']],
    ['#spaces [data-space="shared"]', 'meetings', ['space:shared']],
    ['[data-nav="library"]', 'templates', ['library']],
    ['#spaces [data-space="private"]', 'meetings', ['space:private']],
    ['#captures-list .meeting-row', 'detail', ['home']],
    ['#detail-back', 'meetings', ['space:private']],
    // A folder lights its space alone, while it loads and once it has.
    ['#space-folders .folder-row', 'folder', ['space:private'], 'section[data-view="folder"] h1.folder-name'],
    ['.folder-up', 'meetings', ['space:private']],
    ['[data-nav="home"]', 'home', ['home']],
  ];
  for (const [target, view, lit, loaded] of steps) {
    await eventually(() => p.page.isVisible(target), target);
    await p.page.click(target);
    await eventually(async () => (await p.page.evaluate(() => currentView())) === view, view + ' after ' + target);
    assert.deepEqual(await litRail(p), lit, 'lit after ' + target);
    if (!loaded) continue;
    await p.page.waitForSelector(loaded);
    assert.deepEqual(await litRail(p), lit, 'lit once ' + loaded + ' shows');
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the workspace page lists the meetings shared with everyone as meeting rows: readable ones open, a recap link opens the browser, others are off', async () => {
  const items = [
    { id: workspaceMeetings(h).find((m) => m.has_capture && m.visibility === 'workspace').id, title: 'Quarterly review', captured_at: '2026-12-01T10:00:00Z', readable: true, url: null },
    { id: 'sw-2', title: 'Board update', captured_at: '2026-12-02T10:00:00Z', readable: false, url: 'https://kivo.example/r/sw-2' },
    { id: 'sw-3', title: 'Offsite plan', captured_at: '2026-12-03T10:00:00Z', readable: false, url: null },
  ];
  h.service.script({ method: 'GET', path: 'meetings/shared-with-workspace', status: 200, body: { items }, times: 0 });
  const p = await openSignedIn(h);
  await openSpace(p, 'workspace');
  await p.page.waitForSelector('.workspace-shared .meeting-row');
  const rows = await p.page.$$eval('.workspace-shared .meeting-row', (nodes) => nodes.map((row) => ({
    title: row.querySelector('.meeting-title').textContent,
    tile: !!row.querySelector('.row-tile'),
    time: row.querySelector('.row-date').textContent !== '',
    focusable: row.tabIndex === 0,
    off: row.getAttribute('aria-disabled') === 'true',
  })));
  assert.deepEqual(rows, [
    { title: 'Quarterly review', tile: true, time: true, focusable: true, off: false },
    { title: 'Board update', tile: true, time: true, focusable: true, off: false },
    { title: 'Offsite plan', tile: true, time: true, focusable: false, off: true },
  ]);
  await p.page.focus('.workspace-shared .meeting-row >> nth=1');
  await p.page.keyboard.press('Enter');
  await eventually(() => p.bridge.opened.includes('https://kivo.example/r/sw-2'), 'the recap in the browser');
  await p.page.click('.workspace-shared .meeting-row >> nth=2');
  assert.equal(await p.page.evaluate(() => currentView()), 'meetings', 'a row that opens nothing stays');
  await p.page.click('.workspace-shared .meeting-row >> nth=0');
  await eventually(async () => (await p.page.evaluate(() => String(detailMeetingId))) === items[0].id, 'the meeting opened');
  h.service.reset();
  await p.close();
});

test('a meeting shared with everyone from its menu reads so, and the workspace page lists it first; stopping takes it off', async () => {
  h.service.reset();
  const meeting = workspaceMeetings(h).findLast((m) => m.has_capture && m.visibility === 'workspace' && !m.everyone && m.is_owner !== false);
  const p = await openSignedIn(h);
  const share = async (key, words) => {
    await p.page.evaluate((id) => openCapture(id), meeting.id);
    await eventually(async () => (await p.page.evaluate(() => String(detailMeetingId))) === meeting.id && p.page.isVisible('#detail-menu-button'), 'the meeting');
    await p.page.click('#detail-menu-button');
    await p.page.click(`[data-menu="${key}"]`);
    if (key === 'everyone') await p.page.click('.modal-layer [data-action="confirm"]');
    await eventually(async () => (await toasts(p)).includes(words), words);
    await eventually(async () => (await p.page.textContent('.who-can-see')).includes('Plus everyone in Analytical Engines') === (key === 'everyone'), 'who can see this, read again');
  };
  const listed = async () => {
    await p.page.click('[data-nav="home"]');
    await openSpace(p, 'workspace');
    // The page shows the last list (or none) until the service answers: read the answered one.
    await eventually(() => p.page.evaluate(() => workspaceShared.fresh && !workspaceShared.loading && !!document.querySelector('.workspace-shared')), 'the list read afresh');
    return p.page.$$eval('.workspace-shared .meeting-title', (nodes) => nodes.map((node) => node.textContent));
  };
  await share('everyone', 'Everyone in Analytical Engines can read this meeting now.');
  assert.equal((await listed())[0], meeting.title);
  await p.page.click('.workspace-shared .meeting-row >> nth=0');
  await eventually(async () => (await p.page.evaluate(() => String(detailMeetingId))) === meeting.id, 'the shared meeting opened from the list');
  await share('everyone-stop', 'Only the people on this meeting can read it now.');
  assert.ok(!(await listed()).includes(meeting.title));
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the workspace page reads its meetings shared with everyone again each time it shows, keeping the last list until the answer', async () => {
  h.service.reset();
  const row = (id, title) => ({ id, title, captured_at: '2026-12-01T10:00:00Z', readable: false, url: 'https://kivo.example/r/' + id });
  const p = await openSignedIn(h);
  const titles = () => p.page.$$eval('.workspace-shared .meeting-title', (nodes) => nodes.map((node) => node.textContent));
  const reads = () => h.service.requests('meetings/shared-with-workspace').length;
  // [how the page shows again, what the service answers then]
  const visits = [
    ['the sidebar', [row('sw-1', 'Quarterly review')]],
    ['the sidebar after Home', [row('sw-1', 'Quarterly review'), row('sw-2', 'Board update')]],
    ['Back from a meeting', [row('sw-2', 'Board update')]],
  ];
  for (const [index, [how, items]] of visits.entries()) {
    h.service.script({ method: 'GET', path: 'meetings/shared-with-workspace', status: 200, body: { items } });
    if (how === 'Back from a meeting') {
      await p.page.evaluate((id) => openCapture(id), workspaceMeetings(h)[0].id);
      await p.page.waitForFunction(() => currentView() === 'detail');
      await p.page.click('#detail-back');
    } else {
      if (index) await p.page.click('[data-nav="home"]');
      await openSpace(p, 'workspace');
    }
    await eventually(async () => (await titles()).join() === items.map((item) => item.title).join(), how);
    assert.equal(reads(), index + 1, how + ': one read each time');
  }
  h.service.reset();
  await p.close();
});

test('a 404 on the folders route hides the spaces; an offline moment keeps them', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#spaces'), 'the spaces');
  assert.deepEqual(await p.page.$$eval('#spaces .space-item .rail-label', (nodes) => nodes.map((n) => n.textContent)), ['My notes', 'Shared', 'Analytical Engines']);
  await offlineOnce(p, 'GET', 'folders');
  await p.page.evaluate(() => refreshFolders());
  assert.equal(await p.page.evaluate(() => typeof window.fetch === 'function' && !String(window.fetch).includes('Failed to fetch')), true, 'the lost connection was met');
  assert.equal(await p.page.isVisible('#spaces'), true);
  h.service.script({ path: 'folders', status: 404 });
  await p.page.evaluate(() => refreshFolders());
  await eventually(async () => !(await p.page.isVisible('#spaces')), 'the spaces hidden');
  await p.close();
});

test('dropping a meeting on a folder files it once, and a second drop says it is already in', async () => {
  const p = await openSignedIn(h);
  await openSpace(p, 'private');
  assert.equal(await p.page.textContent('.meetings .list-head h1'), 'My notes');
  assert.equal(await p.page.isHidden('[data-chips="visibility"]'), true);
  await eventually(async () => (await p.page.locator('#captures-list .meeting-row').count()) > 0, 'private meetings');
  const id = await p.page.getAttribute('#captures-list .meeting-row', 'data-id');
  const target = '#space-folders .folder-row:has-text("Reading notes")';
  await p.page.dragAndDrop(`#captures-list .meeting-row[data-id="${id}"]`, target);
  await eventually(async () => (await toasts(p)).includes('Added to Reading notes.'), 'the added toast');
  await eventually(async () => (await p.page.getAttribute(target, 'aria-label')) === 'Reading notes, 1 meeting', 'the count');
  await p.page.dragAndDrop(`#captures-list .meeting-row[data-id="${id}"]`, target);
  await eventually(async () => (await toasts(p)).includes('Already in Reading notes.'), 'the already-in toast');
  assert.deepEqual(h.service.requests(`folders/${folderOf('u-ada', 'Reading notes').id}/items`, 'POST').map((r) => r.body), [{ meeting_id: id }, { meeting_id: id }]);

  // Another sidebar destination leaves the space page with its filters.
  await p.page.click('[data-nav="home"]');
  assert.equal(await p.page.evaluate(() => [currentView(), captureSpace, captureFilter].join()), 'home,,all');
  await p.page.evaluate(() => switchView('meetings'));
  assert.equal(await p.page.textContent('.meetings .list-head h1'), 'Meetings');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a folder pages without repeating rows, and a person filter says when no loaded row has them', async () => {
  const p = await openSignedIn(h, { member: 'u-grace' });
  await openSpace(p, 'workspace');
  const folder = folderOf('u-grace', 'Launch');
  const meetings = workspaceMeetings(h, 'u-grace');
  // Sixty meetings without Katherine, then one with her on the second page.
  const without = meetings.filter((m) => !m.attendees.some((a) => a.user_id === 'u-katherine')).slice(0, 60);
  const withHer = meetings.find((m) => m.attendees.some((a) => a.user_id === 'u-katherine'));
  folder.items = [...without, withHer].map((m) => ({ meeting_id: m.id, added_by: 'Grace Hopper' }));
  await p.page.click('#space-folders .folder-row:has-text("Launch")');
  await eventually(async () => (await p.page.locator('.folder-list .meeting-row').count()) === 50, 'the first page');
  assert.equal(await p.page.textContent('.folder-head .chip'), 'Analytical Engines folder');
  await p.page.click('.person-chip:has-text("Katherine")');
  assert.equal(await p.page.textContent('.folder-list .empty-line'), 'None of the meetings shown so far include Katherine Johnson.');
  assert.equal(await p.page.isVisible('#folder-more'), true);
  await p.page.click('.person-chip:has-text("Katherine")');
  // The next page starts with a row the first page already had.
  h.service.script({ path: `folders/${folder.id}`, body: { items: [{ ...(await p.page.evaluate(() => folderCurrent.items[0])) }, { id: withHer.id, title: withHer.title, captured_at: withHer.captured_at, attendee_user_ids: ['u-katherine'] }], next_page: null }, status: 200 });
  await p.page.click('#folder-more');
  await eventually(async () => (await p.page.locator('.folder-list .meeting-row').count()) === 51, 'the second page');
  assert.equal(await p.page.isVisible('#folder-more'), false);
  await p.close();
});

test('the folder menu follows the flags, and a refused colour goes back', async () => {
  const p = await openSignedIn(h);
  const menus = await p.page.evaluate(() => [
    { can_manage: true, can_change_space: true, space: 'private' },
    { can_manage: false, can_change_space: true, space: 'workspace' },
    { can_manage: false, can_change_space: true, space: 'workspace', can_make_private: false },
    { can_manage: false, can_change_space: false, space: 'shared' },
  ].map((folder) => folderMenuItems(folder).map(([, label]) => label)));
  assert.deepEqual(menus, [
    ['Edit folder', 'Folder colour', 'Move to the workspace', 'Delete folder'],
    ['Move to My notes'],
    [],
    [],
  ]);
  await openSpace(p, 'private');
  await p.page.click('#space-folders .folder-row:has-text("Reading notes")');
  await eventually(() => p.page.isVisible('.folder-tile'), 'the folder');
  const folder = folderOf('u-ada', 'Reading notes');
  h.service.script({ method: 'PATCH', path: `folders/${folder.id}`, status: 500, body: {} });
  await p.page.click('.folder-tile');
  await p.page.click('.color-swatches [data-color="plum"]');
  await eventually(async () => (await toasts(p)).includes('Couldn’t change the colour. Try again.'), 'the refusal');
  assert.equal(await p.page.getAttribute('.folder-tile .folder-icon', 'class'), 'folder-icon tint-sky');
  assert.equal(folder.color, 'sky');
  await p.close();
});

test('the folder menu from the keyboard: it opens on its first item, arrows move, Escape closes it back to ⋮, a click outside closes it', async () => {
  const p = await openSignedIn(h);
  await openSpace(p, 'private');
  await p.page.click('#space-folders .folder-row:has-text("Reading notes")');
  await eventually(() => p.page.isVisible('#folder-menu-button'), 'the folder');
  const focused = () => p.page.evaluate(() => document.activeElement.dataset.folderMenu || document.activeElement.id);
  const open = () => p.page.isVisible('#folder-menu-button + [role="menu"]');
  await p.page.focus('#folder-menu-button');
  await p.page.keyboard.press('Enter');
  assert.equal(await focused(), 'edit');
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'color');
  await p.page.keyboard.press('ArrowUp');
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'delete', 'round from the first to the last');
  await p.page.keyboard.press('Escape');
  assert.deepEqual([await open(), await focused()], [false, 'folder-menu-button']);
  await p.page.click('#folder-menu-button');
  await p.page.click('.folder-head .folder-name');
  assert.equal(await open(), false, 'a click outside');
  await p.close();
});

test('the person tint follows the code-point hash', async () => {
  const p = await openSignedIn(h);
  const tints = ['coral', 'amber', 'mint', 'sky', 'plum'];
  const expected = (key) => {
    let hash = 0n;
    for (const character of key) hash = (hash * 31n + BigInt(character.charCodeAt(0))) % 2n ** 32n;
    return tints[Number(hash % 5n)];
  };
  const keys = ['u-ada', 'Grace Hopper', 'Tomás Ortega', '😀 emoji', 'a'.repeat(40)];
  assert.deepEqual(await p.page.evaluate((list) => list.map(personTint), keys), keys.map(expected));
  await p.close();
});

test('add to folder keeps a folder it may not leave, and saves adds and removals in order', async () => {
  const p = await openSignedIn(h, { member: 'u-grace' });
  await eventually(() => p.page.isVisible('#spaces'), 'the spaces');
  const meeting = workspaceMeetings(h, 'u-grace').find((m) => m.has_capture && m.kind !== 'note');
  const folders = h.service.library.members['u-grace'].folders;
  const hiring = folders.find((f) => f.name === 'Hiring loop');
  const launch = folders.find((f) => f.name === 'Launch');
  const reading = folders.find((f) => f.name === 'Reading notes');
  hiring.items.push({ meeting_id: meeting.id, added_by: 'Alan' });
  launch.items.push({ meeting_id: meeting.id, added_by: 'Alan' });
  await p.page.evaluate((id) => openAddToFolderModal(id), meeting.id);
  await eventually(() => p.page.isVisible('.add-to-folder'), 'the dialog');
  assert.equal(await p.page.isDisabled(`.add-to-folder input[data-folder-id="${hiring.id}"]`), true);
  await p.page.uncheck(`.add-to-folder input[data-folder-id="${launch.id}"]`);
  await p.page.check(`.add-to-folder input[data-folder-id="${reading.id}"]`);
  await p.page.fill('.add-to-folder input[aria-label="New folder name"]', 'Offsite');
  h.service.reset();
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await toasts(p)).includes('Folders saved.'), 'saved');
  const writes = h.service.log.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${r.route.replace(/f-[0-9a-z]+/g, 'F')}`);
  assert.deepEqual(writes, ['POST folders', 'POST folders/F/items', 'DELETE folders/F/items/' + meeting.id, 'POST folders/F/items']);
  assert.ok(!launch.items.some((e) => e.meeting_id === meeting.id));
  assert.ok(reading.items.some((e) => e.meeting_id === meeting.id));
  await p.close();
});

test('add to folder from the meeting menu: a tick moves nothing, Enter ticks a box, Tab stays inside, Escape gives ⋮ its focus back with its ring', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.kind !== 'note' && m.series_id);
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await p.page.waitForSelector('#detail-menu-button');
  await p.page.click('#detail-menu-button');
  await p.page.click('.detail-menu [data-menu="add-to-folder"]');
  await p.page.waitForSelector('.add-to-folder input[data-folder-id]');
  const box = '.add-to-folder input[data-folder-id]:not(:checked):not(:disabled) >> nth=0';
  const id = await p.page.getAttribute(box, 'data-folder-id');
  const mine = `.add-to-folder input[data-folder-id="${id}"]`;
  const place = () => p.page.evaluate((css) => {
    const dialog = document.querySelector('.modal-layer .dialog').getBoundingClientRect();
    return { top: dialog.top, height: dialog.height, box: document.querySelector(css).getBoundingClientRect().top };
  }, mine);
  const before = await place();
  // [how the box is ticked or unticked, whether it is ticked after]
  const steps = [
    [() => p.page.click(mine), true],
    [() => p.page.click(mine), false],
    [async () => {
      await p.page.focus(mine);
      await p.page.keyboard.press('Enter');
    }, true],
    [() => p.page.keyboard.press('Enter'), false],
  ];
  for (const [index, [tick, ticked]] of steps.entries()) {
    await tick();
    assert.equal(await p.page.isChecked(mine), ticked, 'step ' + index);
    assert.deepEqual(await place(), before, 'step ' + index + ': the dialog and its rows stay put');
  }
  assert.equal(await p.page.locator('.modal-layer .dialog').count(), 1, 'Enter on a box neither saves nor closes');
  assert.deepEqual(await dialogKeyboard(p, '.modal-layer .dialog'), { startsInside: true, trapped: true, gone: true, focus: 'detail-menu-button' });
  assert.equal(await p.page.evaluate(() => document.activeElement.matches(':focus-visible')), true, 'the ring shows on ⋮');
  assert.equal(h.service.log.filter((r) => r.method !== 'GET').length, 0);
  await p.close();
});

test('a member switch while add to folder saves stops the remaining writes', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#spaces'), 'the spaces');
  const meeting = workspaceMeetings(h).filter((m) => m.has_capture && m.kind !== 'note')[10];
  await p.page.evaluate((id) => openAddToFolderModal(id), meeting.id);
  await eventually(() => p.page.isVisible('.add-to-folder'), 'the dialog');
  const boxes = await p.page.$$('.add-to-folder input[type="checkbox"]:not(:checked):not([disabled])');
  assert.ok(boxes.length >= 2, 'several writes to make');
  for (const box of boxes) await box.check();
  // The first write's answer is held until the member has changed.
  await p.page.evaluate(() => {
    const real = api;
    api = async (path, options) => {
      const response = await real(path, options);
      if (options && options.method === 'POST' && !window.__held) {
        window.__held = true;
        await new Promise((resolve) => (window.__release = resolve));
      }
      return response;
    };
  });
  h.service.reset();
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(() => p.page.evaluate(() => typeof window.__release === 'function'), 'the first write');
  await p.page.evaluate(() => {
    resetFolderState();
    window.__release();
  });
  await p.page.waitForTimeout(300);
  assert.equal(h.service.log.filter((r) => r.method !== 'GET').length, 1);
  assert.ok(!(await toasts(p)).includes('Folders saved.'));
  await p.close();
});

test('a new folder needs a name; the emoji tab loads the picker from the page itself', async () => {
  const p = await openSignedIn(h, { member: 'u-grace' });
  await openSpace(p, 'workspace');
  await p.page.click('#new-folder');
  assert.match(await p.page.textContent('.folder-dialog'), /Everyone in the workspace will see this folder/);
  await p.page.click('.modal-layer [data-action="confirm"]');
  assert.equal(await p.page.textContent('.modal-layer .gate-error'), 'Give the folder a name.');
  await p.page.click('.icon-picker [role="tab"]:has-text("Emoji")');
  await eventually(() => p.page.evaluate(() => !!customElements.get('emoji-picker') && !!document.querySelector('.icon-panel emoji-picker')), 'the emoji picker');
  await p.page.evaluate(() => document.querySelector('.icon-panel emoji-picker').dispatchEvent(new CustomEvent('emoji-click', { detail: { unicode: '🦊' } })));
  await p.page.fill('.folder-dialog input[aria-label="Folder name"]', 'Foxes');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await p.page.textContent('.folder-head .folder-name').catch(() => '')) === 'Foxes', 'the new folder open');
  assert.deepEqual(h.service.requests('folders', 'POST').at(-1).body, { name: 'Foxes', space: 'workspace', icon: '🦊', description: null });
  assert.deepEqual(p.problems.filter((line) => !/emoji-picker\/data\.json/.test(line)), []);
  await p.close();
});

test('editing, moving and deleting a folder from its menu', async () => {
  const p = await openSignedIn(h);
  await openSpace(p, 'workspace');
  const folder = folderOf('u-ada', 'Launch');
  folder.items.push({ meeting_id: workspaceMeetings(h)[0].id, added_by: 'Alan Turing' });
  await p.page.click('#space-folders .folder-row:has-text("Launch")');
  await eventually(() => p.page.isVisible('#folder-menu-button'), 'the folder');
  await p.page.click('#folder-menu-button');
  await p.page.click('[data-folder-menu="edit"]');
  await p.page.fill('.folder-dialog input[aria-label="Folder name"]', 'Launch week');
  await p.page.click('.folder-dialog [data-icon="flag"]');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await p.page.textContent('.folder-head .folder-name')) === 'Launch week', 'the new name');
  assert.deepEqual(h.service.requests(`folders/${folder.id}`, 'PATCH').at(-1).body, { name: 'Launch week', icon: 'flag', description: 'Everything about the launch.' });

  await p.page.click('#folder-menu-button');
  await p.page.click('[data-folder-menu="to-private"]');
  assert.match(await p.page.textContent('.modal-layer .dialog'), /Only you will see it\. (1 meeting someone else added will be taken out|\d+ meetings other people added will be taken out)\./);
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await p.page.textContent('.folder-head .chip')) === 'My notes · only you', 'moved');
  assert.equal(await p.page.textContent('.folder-up'), 'My notes');

  const askDelete = async () => {
    await p.page.click('#folder-menu-button');
    await p.page.click('[data-folder-menu="delete"]');
  };
  await askDelete();
  const dialog = await escapeConfirmDialog(p, askDelete);
  assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.entered, dialog.gone], ['Delete this folder?', true, 'cancel', true, true]);
  assert.equal(h.service.requests(`folders/${folder.id}`, 'DELETE').length, 0, 'Enter and Escape deleted nothing');
  await askDelete();
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await p.page.evaluate(() => currentView())) === 'meetings', 'the space page');
  assert.equal(await p.page.textContent('.meetings .list-head h1'), 'My notes');
  assert.equal(await p.page.locator('#space-folders .folder-row:has-text("Launch week")').count(), 0);
  assert.ok(!h.service.library.members['u-ada'].folders.includes(folder));
  await p.close();
});
