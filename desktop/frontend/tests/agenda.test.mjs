// Agenda, talking points, action items, comments, bulk changes and Prep inside an open meeting:
// optimistic writes that roll back exactly, and bulk changes in chunks of 100.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { chooseDate, eventually as settle, startHarness } from './harness.mjs';
import { openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what, ms) => settle(check, what, ms);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function openAgenda(p, meeting) {
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'agenda' }), meeting.id);
  await eventually(async () => (await p.page.locator('#detail-pane-agenda .agenda-card').count()) > 0, 'the agenda');
}

const pointIds = (p) => p.page.$$eval('#detail-pane-agenda .tp-row', (rows) => rows.map((row) => row.dataset.id));

test('adding a talking point shows it at once and takes the saved row; a refused delete puts it back at its place', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.scheduled && m.talking_points.length >= 2 && !m.sections.length);
  await openAgenda(p, meeting);
  await p.page.click('#detail-pane-agenda .agenda-card .link-button');
  await p.page.click('.rich-composer .rich-region');
  await p.page.keyboard.type('Decide the <launch> date');
  await p.page.click('.agenda-card .rich-composer .button.primary');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/talking-points`, 'POST').length === 1, 'the add');
  assert.match(h.service.requests(`meetings/${meeting.id}/talking-points`, 'POST')[0].body.body, /Decide the &lt;launch&gt; date/);
  await eventually(async () => !(await pointIds(p)).some((id) => id.startsWith('pending-')), 'the saved row');
  assert.equal(await p.page.textContent('.agenda-card .rich-composer .rich-region'), '');

  const before = await pointIds(p);
  const victim = before[1];
  h.service.script({ method: 'DELETE', path: 'talking-points/' + victim, status: 500 });
  await p.page.hover(`.tp-row[data-id="${victim}"]`);
  await p.page.click(`.tp-row[data-id="${victim}"] .row-tools button:text("Delete")`);
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t delete that talking point — try again.' }).count()) === 1, 'the failure');
  assert.deepEqual(await pointIds(p), before);
  await p.close();
});

// What a member sees in each of the agenda's composers, by the selector of its whole composer.
const COMPOSERS = [
  { what: 'talking point', composer: '.agenda-card .rich-composer', field: '.rich-region', add: '.button.primary', route: (m) => `meetings/${m.id}/talking-points` },
  { what: 'action item', composer: '.agenda-actions .rich-composer', field: '.rich-region', add: '.button.primary', route: (m) => `meetings/${m.id}/action-items` },
  { what: 'section', composer: '.add-section', field: 'input', add: 'button[type="submit"]', route: (m) => `meetings/${m.id}/sections` },
];
const typed = (p, c) => p.page.$eval(`${c.composer} ${c.field}`, (node) => (node.matches('input') ? node.value : node.textContent).replace(/\u00a0/g, ' '));

test('every composer keeps what is typed: across a repaint, after a refused add, and when typing goes on during a slow add', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.scheduled && m.talking_points.length >= 1 && !m.sections.length);
  await openAgenda(p, meeting);
  await p.page.click('#detail-pane-agenda .agenda-card .link-button');
  for (const c of COMPOSERS) {
    // A repaint (another row opened, the list redrawn) keeps the text and the caret at its end.
    await p.page.click(`${c.composer} ${c.field}`);
    await p.page.keyboard.type('Half');
    await p.page.evaluate(() => paintAgendaPane());
    await p.page.keyboard.type(' typed');
    assert.equal(await typed(p, c), 'Half typed', `${c.what}: a repaint`);

    // A refused add says so and keeps the text for a retry.
    h.service.script({ method: 'POST', path: c.route(meeting), status: 500 });
    await p.page.click(`${c.composer} ${c.add}`);
    await eventually(() => h.service.requests(c.route(meeting), 'POST').length === 1, `${c.what}: the refused add`);
    await eventually(async () => (await p.page.locator('#detail-pane-agenda .pending').count()) === 0, `${c.what}: the rollback`);
    assert.equal(await typed(p, c), 'Half typed', `${c.what}: a refused add`);

    // A slow add: what is typed while it is on its way stays once it lands, without the words sent.
    const held = [];
    const url = new RegExp('/api/desktop/v1/' + c.route(meeting) + '$');
    await p.page.route(url, (route) => held.push(route));
    await p.page.click(`${c.composer} ${c.add}`);
    await eventually(() => held.length === 1, `${c.what}: the slow add`);
    await p.page.click(`${c.composer} ${c.field}`);
    await p.page.keyboard.press('End');
    await p.page.keyboard.type(' and more');
    await held[0].continue();
    await eventually(async () => (await p.page.locator('#detail-pane-agenda .pending').count()) === 0 && h.service.requests(c.route(meeting), 'POST').length === 2, `${c.what}: the add landed`);
    await p.page.unroute(url);
    assert.equal((await typed(p, c)).trim(), 'and more', `${c.what}: typing during a slow add`);

    // An add that lands with the text as it was sent empties the composer.
    await p.page.click(`${c.composer} ${c.add}`);
    await eventually(async () => h.service.requests(c.route(meeting), 'POST').length === 3 && (await typed(p, c)) === '', `${c.what}: emptied`);

    // Words changed while the add was on its way are not the words sent: all of them stay.
    await p.page.click(`${c.composer} ${c.field}`);
    await p.page.keyboard.type('Draft');
    await p.page.route(url, (route) => held.push(route));
    await p.page.click(`${c.composer} ${c.add}`);
    await eventually(() => held.length === 2, `${c.what}: the second slow add`);
    await p.page.click(`${c.composer} ${c.field}`);
    await p.page.keyboard.press('Home');
    await p.page.keyboard.type('New ');
    await held[1].continue();
    await eventually(async () => (await p.page.locator('#detail-pane-agenda .pending').count()) === 0 && h.service.requests(c.route(meeting), 'POST').length === 4, `${c.what}: the second add landed`);
    await p.page.unroute(url);
    assert.equal(await typed(p, c), 'New Draft', `${c.what}: changed while on its way`);
    await p.page.$eval(`${c.composer} ${c.field}`, (node) => (node.matches('input') ? (node.value = '') : (node.innerHTML = '')));
  }
  const sent = COMPOSERS.map((c) => h.service.requests(c.route(meeting), 'POST').slice(1, 3).map((e) => e.body.body ?? e.body.title));
  assert.deepEqual(sent.map((bodies) => bodies.map((body) => body.replace(/<[^>]+>/g, '').replace(/&nbsp;/g, ' ').trim())), COMPOSERS.map(() => ['Half typed', 'and more']));

  // A reply field empties as its comment is sent; a refused comment comes back into it.
  const point = meeting.talking_points[0];
  const row = `.tp-row[data-id="${point.id}"]`;
  await p.page.click(`${row} .tp-main .fine`);
  await p.page.fill(`${row} .comment-input`, 'Can we move this up?');
  h.service.script({ method: 'POST', path: `talking-points/${point.id}/comments`, status: 500 });
  await p.page.press(`${row} .comment-input`, 'Enter');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t post that comment — try again.' }).count()) === 1, 'the refused comment');
  assert.equal(await p.page.inputValue(`${row} .comment-input`), 'Can we move this up?');
  // A click on a comment (to select its words) leaves the thread open.
  await p.page.press(`${row} .comment-input`, 'Enter');
  await eventually(async () => (await p.page.locator(`${row} .comment:not(.pending)`).count()) > 0, 'the comment');
  await p.page.click(`${row} .comment-body`);
  assert.ok(await p.page.isVisible(`${row} .comment-input`), 'the thread after a click on a comment');
  await p.close();
});

test('talking points and action items show the faces of the people they name', async () => {
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.scheduled && !m.sections.length);
  await openAgenda(p, meeting);
  const photo = 'https://example.org/ada.png';
  const faces = await p.page.evaluate((url) => {
    detailSections = [];
    detailTps = [
      { id: 'raised', body: 'a', author: 'Ada Lovelace', author_avatar_url: url },
      { id: 'initials', body: 'b', author: 'Grace Hopper', author_avatar_url: null },
      { id: 'older', body: 'c' },
    ];
    detailActions = [
      { id: 'colleague', body: 'd', status: 'open', owner: { id: 'u1', name: 'Ada Lovelace' }, for_colleague: { name: 'Alan Turing', avatar_url: null } },
      { id: 'own', body: 'e', status: 'open', owner: { id: 'u1', name: 'Ada Lovelace', avatar_url: url } },
      { id: 'waiting', body: 'f', status: 'open', owner: { id: 'u2', name: 'Grace Hopper' }, owner_text: 'Waiting on Grace Hopper' },
      { id: 'nobody', body: 'g', status: 'open' },
    ];
    paintAgendaPane();
    return Object.fromEntries([...document.querySelectorAll('#detail-pane-agenda [data-id]')].map((row) => {
      const face = row.querySelector('.tp-main .face');
      return [row.dataset.id, face ? (face.querySelector('img') ? face.querySelector('img').getAttribute('src') : face.textContent) : null];
    }));
  }, photo);
  assert.deepEqual(faces, { raised: photo, initials: 'GH', older: null, colleague: 'AT', own: photo, waiting: null, nobody: null });
  await p.close();
});

test('a section titled like the general bucket makes the unsectioned card "Other talking points"; moves stay in their bucket', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => {
    detailMeetingId = 'x';
    detailSections = [{ id: 's1', title: '  Talking   POINTS ', position: 0 }, { id: 's2', title: 'Risks', position: 1 }];
    detailTps = [{ id: 'a', section_id: 's2', position: 0, body: 'a' }, { id: 'b', section_id: null, position: 0, body: 'b' }];
    const titles = agendaSectionsHtml().filter((node) => node.classList.contains('agenda-card')).map((card) => card.querySelector('.section-title').textContent);
    detailTps = [{ id: 'a', section_id: 's2', position: 0, body: 'a' }];
    const without = agendaSectionsHtml().filter((node) => node.classList.contains('agenda-card')).length;
    return { titles, without, general: isGeneralBucket(detailSections[0]) };
  });
  assert.deepEqual(seen.titles, ['  Talking   POINTS ', 'Risks', 'Other talking points']);
  assert.equal(seen.without, 2);
  assert.equal(seen.general, true);
  await p.close();
});

test('renaming a section in place: Escape puts the title back, Enter saves the trimmed title, which the meeting holds after a reload', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.scheduled && m.sections.length);
  const section = meeting.sections[0];
  await openAgenda(p, meeting);
  const card = `.agenda-card[data-section="${section.id}"]`;
  const rename = () => p.page.locator(`${card} .section-tools button`, { hasText: 'Rename' }).click();
  await rename();
  await p.page.fill(`${card} input[aria-label="Section title"]`, 'Not this');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.textContent(`${card} .section-title`), section.title);
  await rename();
  assert.equal(await p.page.locator('.modal-layer').count(), 0);
  await p.page.fill(`${card} input[aria-label="Section title"]`, '   ');
  await p.page.keyboard.press('Enter');
  await p.page.fill(`${card} input[aria-label="Section title"]`, '  Go-live checks ');
  await p.page.keyboard.press('Enter');
  await eventually(() => h.service.requests(`sections/${section.id}`, 'PATCH').length === 1, 'the rename');
  assert.deepEqual(h.service.requests(`sections/${section.id}`, 'PATCH').map((entry) => entry.body), [{ title: 'Go-live checks' }]);
  assert.equal(await p.page.textContent(`${card} .section-title`), 'Go-live checks');
  await p.page.reload();
  await p.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await openAgenda(p, meeting);
  assert.equal(await p.page.textContent(`${card} .section-title`), 'Go-live checks');
  await p.close();
});

test('250 picked items go as 100, 100 and 50; a failure in the third keeps the first two applied', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(async () => {
    detailMeetingId = 'bulk';
    detailActions = Array.from({ length: 250 }, (_, i) => ({ id: 'i' + i, body: 'item ' + i, status: 'open' }));
    const sizes = [];
    const original = window.fetch;
    window.fetch = async (url, options) => {
      if (!String(url).endsWith('/action-items/bulk')) return original(url, options);
      const body = JSON.parse(options.body);
      sizes.push(body.ids.length);
      if (sizes.length === 3) return new Response('{}', { status: 500 });
      return new Response(JSON.stringify({ updated: body.ids.map((id) => ({ id, status: 'done' })), dropped: [], skipped: [] }), { status: 200 });
    };
    await runBulk('done', detailActions.map((item) => item.id));
    window.fetch = original;
    return { sizes, done: detailActions.filter((item) => item.status === 'done').length, toast: [...document.querySelectorAll('.toast-text')].map((n) => n.textContent).at(-1) };
  });
  assert.deepEqual(seen.sizes, [100, 100, 50]);
  assert.equal(seen.done, 200);
  assert.equal(seen.toast, 'Couldn’t change those items — try again.');

  const skipped = await p.page.evaluate(async () => {
    detailActions = [{ id: 'a', status: 'open' }, { id: 'b', status: 'open' }, { id: 'c', status: 'open' }];
    const original = window.fetch;
    window.fetch = async (url, options) =>
      String(url).endsWith('/action-items/bulk') ? new Response(JSON.stringify({ updated: [], dropped: [], skipped: ['a', 'b', 'c'] }), { status: 200 }) : original(url, options);
    await runBulk('drop', ['a', 'b', 'c']);
    window.fetch = original;
    const toast = [...document.querySelectorAll('.toast')].at(-1);
    return [toast.querySelector('.toast-text').textContent, toast.classList.contains('toast-error')];
  });
  assert.deepEqual(skipped, ['Dropped 0. 3 couldn’t be changed.', true]);
  await p.close();
});

test('action items and comments through the service; Prep adds a question to the agenda', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.title === 'Customer call: Northwind');
  await openAgenda(p, meeting);
  await p.page.click('.agenda-actions .rich-region');
  await p.page.keyboard.type('Send the SSO timeline');
  await p.page.click('.agenda-actions .rich-composer .button.primary');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/action-items`, 'POST').length === 1, 'the action item');
  await eventually(async () => (await p.page.locator('.ai-row:not(.pending)').count()) === 1, 'the saved item');
  await p.page.click('.ai-row .tp-main .fine');
  await p.page.fill('.ai-row .comment-input', 'I can take this one.');
  await p.page.keyboard.press('Enter');
  await eventually(() => h.service.log.some((e) => e.method === 'POST' && /^action-items\/[^/]+\/comments$/.test(e.route)), 'the comment');
  await eventually(async () => (await p.page.textContent('.ai-row .comment-list')).includes('I can take this one.'), 'the thread');

  await p.page.click('[role="tab"][data-tab="prep"]');
  await eventually(async () => (await p.page.textContent('#detail-pane-prep')).includes('Worth asking'), 'prep');
  await p.page.click('#detail-pane-prep .link-button');
  await eventually(async () => (await p.page.textContent('#detail-pane-prep .link-button')) === 'Added', 'added');
  const added = h.service.requests(`meetings/${meeting.id}/talking-points`, 'POST').at(-1).body;
  assert.deepEqual(added, { body: '<p>Which identity provider do they use?</p>' });
  await p.close();
});

test('the rich toolbar: order, Code, Quote, Link, Undo and Redo write tags; the active formats show', async () => {
  const p = await openSignedIn(h);
  await p.page.evaluate(() => {
    const host = document.createElement('div');
    host.id = 'rich-host';
    document.body.append(host);
    host.append(richComposer('Add a talking point…', async () => true));
  });
  const titles = await p.page.$$eval('#rich-host .rich-toolbar > *', (nodes) => nodes.map((n) => n.getAttribute('title') || '|'));
  assert.deepEqual(titles, ['Bold', 'Italic', 'Underline', 'Strikethrough', 'Code', 'Quote', 'Bullet list', 'Numbered list', 'Link', '|', 'Undo', 'Redo']);

  // Puts `text` in the region and selects [start, end) of it (a caret when they are equal).
  const setUp = (text, start, end) => p.page.evaluate(([t, s, e]) => {
    const region = document.querySelector('#rich-host .rich-region');
    region.focus();
    region.textContent = t;
    const range = document.createRange();
    range.setStart(region.firstChild, s);
    range.setEnd(region.firstChild, e);
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, [text, start, end]);
  const html = async () => (await p.page.innerHTML('#rich-host .rich-region')).replace(/&nbsp;/g, ' ');
  const press = (format) => p.page.click(`#rich-host [data-format="${format}"]`);

  const cases = [
    { what: 'Code escapes the selection', text: 'run a<b> now', sel: [4, 8], format: 'code', expect: /run <code>a&lt;b&gt;<\/code> now/ },
    { what: 'Code without a selection does nothing', text: 'plain', sel: [2, 2], format: 'code', expect: /^plain$/ },
    { what: 'Quote makes a block quote', text: 'a quote', sel: [0, 1], format: 'quote', expect: /^<blockquote>a quote<\/blockquote>$/ },
    { what: 'Bold writes a tag, not a styled span', text: 'loud', sel: [0, 4], format: 'bold', expect: /^<b>loud<\/b>$/ },
  ];
  for (const c of cases) {
    await setUp(c.text, ...c.sel);
    await press(c.format);
    assert.match(await html(), c.expect, c.what);
  }
  assert.equal(await p.page.getAttribute('#rich-host [data-format="bold"]', 'aria-pressed'), 'true', 'Bold shows active at the caret');
  await press('undo');
  assert.equal(await html(), 'loud');
  await press('redo');
  assert.equal(await html(), '<b>loud</b>');

  // Link: only http(s) addresses; the dialog stays open otherwise.
  await setUp('the docs', 4, 8);
  await press('link');
  await p.page.fill('.dialog [aria-label="Link URL"]', 'javascript:alert(1)');
  await p.page.click('.dialog [data-action="confirm"]');
  assert.equal(await p.page.textContent('.dialog .gate-error'), 'Enter a valid http(s) URL.');
  await p.page.fill('.dialog [aria-label="Link URL"]', 'HTTPS://example.org/a');
  await p.page.click('.dialog [data-action="confirm"]');
  assert.equal(await p.page.locator('.dialog').count(), 0);
  assert.equal(await html(), 'the <a href="HTTPS://example.org/a">docs</a>');
  // With no selection the address is its own linked text.
  await setUp('see', 3, 3);
  await press('link');
  await p.page.fill('.dialog [aria-label="Link URL"]', 'https://example.org/?a=1&b="2"');
  await p.page.click('.dialog [data-action="confirm"]');
  assert.equal(await html(), 'see<a href="https://example.org/?a=1&amp;b=&quot;2&quot;">https://example.org/?a=1&amp;b="2"</a>');
  await p.close();
});

test('editing a talking point and an action item in place; a refusal restores the row exactly', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.talking_points.length >= 1 && m.action_items.filter((i) => i.status !== 'dropped').length >= 1);
  await openAgenda(p, meeting);
  const point = meeting.talking_points[0];
  const row = `.tp-row[data-id="${point.id}"]`;
  const tool = async (scope, name) => {
    await p.page.hover(scope);
    await p.page.click(`${scope} .row-tools button:text("${name}")`);
  };
  const replaceWith = async (scope, text) => {
    await p.page.click(`${scope} .rich-editor .rich-region`);
    await p.page.keyboard.press('Control+A');
    if (text) await p.page.keyboard.type(text);
    else await p.page.keyboard.press('Delete');
  };

  const oldText = await p.page.textContent(`${row} .tp-body`);
  h.service.script({ method: 'PATCH', path: 'talking-points/' + point.id, status: 500 });
  await tool(row, 'Edit');
  await replaceWith(row, 'Agree the <rollout> plan');
  await p.page.click(`${row} .rich-editor .button.primary`);
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t save — try again.' }).count()) === 1, 'the refusal');
  assert.equal(await p.page.textContent(`${row} .tp-body`), oldText);

  await tool(row, 'Edit');
  await replaceWith(row, 'Agree the <rollout> plan');
  await p.page.click(`${row} .rich-editor .button.primary`);
  await eventually(() => h.service.requests('talking-points/' + point.id, 'PATCH').length === 2, 'the edit');
  assert.match(h.service.requests('talking-points/' + point.id, 'PATCH')[1].body.body, /Agree the &lt;rollout&gt; plan/);
  await eventually(async () => (await p.page.textContent(`${row} .tp-body`)) === 'Agree the <rollout> plan' && !(await p.page.locator(`${row}.pending`).count()), 'the saved row');

  // An action item: the body goes only when the editor holds text; the date goes either way.
  const item = meeting.action_items.find((i) => i.status !== 'dropped');
  const itemRow = `.ai-row[data-id="${item.id}"]`;
  const cases = [
    { text: 'Ship the beta', date: '2026-10-20', body: true, due: '2026-10-20' },
    { text: '', date: '', body: false, due: null },
  ];
  for (const [n, c] of cases.entries()) {
    await tool(itemRow, 'Edit');
    await replaceWith(itemRow, c.text);
    await chooseDate(p, `${itemRow} [aria-label="Due date"]`, c.date);
    await p.page.click(`${itemRow} .rich-editor .button.primary`);
    await eventually(() => h.service.requests('action-items/' + item.id, 'PATCH').length === n + 1, 'the item edit');
    const sent = h.service.requests('action-items/' + item.id, 'PATCH')[n].body;
    assert.equal(sent.due_at, c.due);
    assert.equal('body' in sent, c.body, JSON.stringify(sent));
  }
  await eventually(async () => !(await p.page.locator(`${itemRow}.pending`).count()), 'saved');
  const shown = await p.page.textContent(`${itemRow} .tp-main`);
  assert.ok(shown.includes('Ship the beta') && !shown.includes('due '), shown);
  h.service.script({ method: 'PATCH', path: 'action-items/' + item.id, status: 500 });
  await tool(itemRow, 'Edit');
  await chooseDate(p, `${itemRow} [aria-label="Due date"]`, '2027-01-02');
  await p.page.click(`${itemRow} .rich-editor .button.primary`);
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Couldn’t save — try again.' }).count()) >= 1 && !(await p.page.locator(`${itemRow}.pending`).count()), 'rolled back');
  assert.equal(await p.page.textContent(`${itemRow} .tp-main`), shown);
  await p.close();
});
