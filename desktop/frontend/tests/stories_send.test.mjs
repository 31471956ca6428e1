// Sending story sources: parts cut on UTF-16 units, the reading gate, the 10-second countdown whose
// Undo sends nothing, chunks of 20 and a 422 that unticks the refused notes and posts the rest.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, pauseClock, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// Notes the member has already seen and read as they are.
const readNotes = (n) => Array.from({ length: n }, (_, i) => {
  const made = note('r' + String(i).padStart(2, '0'), { occurred_at: `2026-12-14T${String(9 + (i % 10)).padStart(2, '0')}:00:00Z` });
  return { ...made, previewed_at: '2026-12-14T09:00:00Z', previewed_hash: made.text_hash };
});

async function openWith(notes, options = {}) {
  h.service.reset();
  h.service.stories.uploads.length = 0;
  const p = await openStories(h, {
    backend: sourcesBackend(notes),
    beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }),
    ...options,
  });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  return p;
}

async function confirmAll(p, options = {}) {
  await p.page.evaluate((opts) => storiesOpenConfirm(storiesAllNotes().map((n) => n.id), opts), options);
  // The page around the sheet is dimmed, to every edge of the window. The sheet is read afresh on
  // each try: the pane redraws on every reply from the host, and a replaced sheet has no style.
  const [dim, reach] = await eventually(() => p.page.evaluate(() => {
    const sheet = document.querySelector('.stories-confirm');
    const shadow = sheet && sheet.isConnected ? getComputedStyle(sheet).boxShadow : '';
    return shadow ? [shadow, Math.max(innerWidth, innerHeight)] : null;
  }), 'the confirm sheet');
  assert.match(dim, new RegExp('rgba\\(0, 0, 0, 0\\.4\\) 0px 0px 0px ' + reach + 'px'));
}

test('parts: lines gathered up to 600 units, long lines cut at a sentence, never inside a marked span or a surrogate pair', async () => {
  const p = await openWith([]).catch(async () => null) ?? (await openStories(h));
  const cases = await p.page.evaluate(() => {
    const slice = (text, parts) => parts.map((part) => text.slice(part.start, part.end));
    const a = 'short one\n\nshort two';
    const sentence = 'x'.repeat(300) + '. ' + 'y'.repeat(400);
    const emoji = 'a'.repeat(599) + '😀' + 'b'.repeat(50);
    const marked = 'w '.repeat(150) + 'z'.repeat(500);
    const span = [{ start: 250, end: 420 }];
    return {
      gathered: slice(a, storiesPreviewParts(a, [])),
      sentence: storiesPreviewParts(sentence, []).map((p) => [p.start, p.end]),
      emoji: slice(emoji, storiesPreviewParts(emoji, [])).map((t) => [t.length, t.codePointAt(t.length - 1) > 0xffff || /[\uD800-\uDBFF]$/.test(t)]),
      spanCut: storiesPreviewParts(marked, span).map((p) => [p.start, p.end]),
      empty: storiesPreviewParts('', []),
      ulid: [storiesUlid(0, new Uint8Array(10)), /^[0-9A-HJKMNP-TV-Z]{26}$/.test(storiesUlid())],
    };
  });
  assert.deepEqual(cases.gathered, ['short one\n\nshort two']);
  assert.deepEqual(cases.sentence, [[0, 301], [302, 702]]);
  assert.equal(cases.emoji[0][0], 599, 'the cut moves back off the low surrogate');
  assert.equal(cases.emoji[0][1], false);
  assert.equal(cases.emoji[1][0], 52);
  assert.equal(cases.spanCut[0][1], 250, 'a cut inside a marked span moves to its start');
  assert.deepEqual(cases.empty, [{ start: 0, end: 0 }]);
  assert.deepEqual(cases.ulid, ['0'.repeat(26), true]);
  await p.close();
});

test('Send stays off until every part is read; focusing a part reads it and the backend keeps the hash', async () => {
  const unread = { ...note('u1', { text: 'What I did: ' + 'long words here. '.repeat(60) }), previewed_at: '2026-12-14T09:00:00Z' };
  const p = await openWith([unread]);
  // Time stands still, so nothing is read by being in view: only focus reads here.
  await pauseClock(p);
  await confirmAll(p);
  assert.equal(await p.page.isDisabled('[data-confirm-send]'), true);
  assert.equal(await p.page.textContent('#stories-confirm-progress'), 'Scroll through it to read it before you send.');
  const parts = await p.page.$$('.stories-part');
  assert.equal(parts.length, 2);
  assert.equal(await p.page.textContent('[data-parts-count="u1"]'), '0 of 2 parts read');
  for (const part of parts) await part.focus();
  await eventually(() => p.commands('story_sources_mark_read').length, 'marked read');
  assert.deepEqual(p.commands('story_sources_mark_read')[0].args.items, [{ id: 'u1', hash: unread.text_hash }]);
  await eventually(() => p.page.isEnabled('[data-confirm-send]'), 'Send on');
  assert.equal(await p.page.textContent('#stories-confirm-progress'), 'Read. Ready to send.');
  await p.close();
});

test('a part taller than the sheet is not read by a glance at its top, only by scrolling through it', async () => {
  const tall = { ...note('t1', { text: 'What I did: ' + 'a long careful sentence about the work '.repeat(14) }), previewed_at: '2026-12-14T09:00:00Z' };
  const p = await openWith([tall]);
  await p.page.setViewportSize({ width: 300, height: 330 });
  await pauseClock(p);
  await confirmAll(p);
  const heights = await p.page.evaluate(() => [document.querySelector('.stories-part').offsetHeight, document.querySelector('.stories-confirm-body').clientHeight]);
  assert.ok(heights[0] > 2.5 * heights[1], 'the part is far taller than the sheet: ' + heights);
  await p.page.evaluate(() => document.querySelector('.stories-part').scrollIntoView({ block: 'start' }));
  for (let i = 0; i < 6; i++) await p.page.clock.runFor(400);
  assert.equal(p.commands('story_sources_mark_read').length, 0, 'a glance at the top reads nothing');
  for (let step = 0; step < 30; step++) {
    await p.page.evaluate(() => {
      document.querySelector('.stories-confirm-body').scrollTop += 25;
    });
    await p.page.clock.runFor(400);
  }
  await eventually(() => p.commands('story_sources_mark_read').length, 'read by scrolling through');
  await p.close();
});

test('45 read notes go after the countdown as 20, 20 and 5; Undo and leaving the view send nothing', async () => {
  const p = await openWith(readNotes(45));
  // The countdown's seconds are counted: only the test moves the clock.
  await pauseClock(p);
  await confirmAll(p);
  assert.equal(await p.page.textContent('[data-confirm-send]'), 'Send 45 to Kivo');
  await p.page.click('[data-confirm-send]');
  await p.page.waitForSelector('#stories-toast-text >> text=Sending 45 in 10 seconds');
  assert.equal(await p.page.textContent('#stories-toast-live'), 'Sending 45 in 10 seconds. You can undo.');
  await p.page.clock.runFor(3000);
  assert.equal(await p.page.textContent('#stories-toast-text'), 'Sending 45 in 7 seconds');
  await p.page.click('[data-toast-act="undo"]');
  await p.page.clock.runFor(12000);
  assert.equal(h.service.stories.uploads.length, 0);

  await confirmAll(p);
  await p.page.click('[data-confirm-send]');
  await p.page.evaluate(() => switchView('home'));
  await p.page.clock.runFor(12000);
  assert.equal(h.service.stories.uploads.length, 0);

  await p.page.evaluate(() => storiesOpen('sources'));
  await confirmAll(p);
  await p.page.click('[data-confirm-send]');
  await p.page.clock.runFor(10500);
  await eventually(() => p.page.evaluate(() => document.querySelector('#stories-toast-text').textContent === 'Sent 45'), 'sent');
  assert.deepEqual(h.service.stories.uploads.map((u) => u.notes.length), [20, 20, 5]);
  assert.deepEqual(h.service.stories.uploads[0].notes[0], {
    hash: 'r00', source: 'desktop_note', title: 'Note r00', body: 'What I did: worked on r00', occurred_at: '2026-12-14T09:00:00Z', redaction_summary: {}, previewed_at: '2026-12-14T09:00:00Z',
  });
  assert.equal(h.service.stories.uploads[0].consent_version, 3);
  assert.equal(p.commands('story_sources_mark_uploaded').length, 3);
  await p.close();
});

test('a 422 naming two of twenty unticks those two and posts the other eighteen once more', async () => {
  const p = await openWith(readNotes(20));
  h.service.stories.refuseOnce = ['r03', 'r07'];
  const handedOver = p.commands('story_sources_set_terms').length;
  await confirmAll(p);
  await p.page.click('[data-confirm-send]');
  await p.page.clock.runFor(10500);
  await eventually(() => p.page.evaluate(() => /need another look/.test(document.querySelector('#stories-toast-text').textContent)), 'partial');
  assert.equal(await p.page.textContent('#stories-toast-text'), '18 sent · 2 need another look');
  assert.deepEqual(h.service.stories.uploads.map((u) => u.notes.length), [20, 18]);
  assert.ok(!h.service.stories.uploads[1].notes.some((n) => n.hash === 'r03' || n.hash === 'r07'));
  assert.deepEqual(p.commands('story_sources_untick').map((c) => c.args.id).sort(), ['r03', 'r07']);
  await p.page.waitForSelector('.stories-notice >> text=Two notes still hold something private. They wait in your inbox.');
  // The page may also hand the list over on its own first scan, which a fast page reaches late.
  assert.ok(p.commands('story_sources_set_terms').length > handedOver, 'the word list is fetched afresh');
  await p.close();
});

test('a roll-up carries its id and title, and Send again keeps the id', async () => {
  const p = await openWith(readNotes(3));
  h.service.script({ method: 'POST', path: 'stories/work-notes', status: 500, body: { message: 'Service trouble.' } });
  await confirmAll(p, { rollup: true });
  await p.page.fill('[data-confirm-title]', 'What I shipped');
  await p.page.click('[data-confirm-send]');
  await p.page.clock.runFor(10500);
  await p.page.waitForSelector('#stories-toast-text >> text=Couldn’t send. Your ticks are kept.');
  const first = h.service.stories.uploads.length ? null : h.service.requests('stories/work-notes', 'POST')[0].body.rollup;
  assert.equal(first.title, 'What I shipped');
  assert.match(first.id, /^[0-9A-HJKMNP-TV-Z]{26}$/);
  await p.page.click('[data-toast-act="send-again"]');
  await p.page.click('[data-confirm-send]');
  await p.page.clock.runFor(10500);
  await p.page.waitForSelector('#stories-toast-text >> text=Sent 3');
  assert.equal(h.service.stories.uploads[0].rollup.id, first.id);
  assert.equal(h.service.stories.uploads[0].notes.length, 3);
  await p.close();
});

// A note taller than the drawer, open in a short window, with the page's clock stopped.
async function openLongInDrawer(id) {
  const long = { ...note(id, { text: 'What I did: ' + 'a long careful sentence about the work '.repeat(30) + '\nWhy it mattered: ' + 'the team could ship on time again '.repeat(10) }), previewed_at: '2026-12-14T09:00:00Z' };
  const p = await openWith([long]);
  await p.page.setViewportSize({ width: 1000, height: 420 });
  await pauseClock(p);
  await p.page.click(`[data-open-note="${id}"]`);
  await p.page.waitForSelector('#stories-drawer-body');
  return { p, long };
}

test('reading a note in the drawer reads it for the sheet: scrolled through it counts, a glance at its top does not', async () => {
  const { p, long } = await openLongInDrawer('d1');
  const [tall, shown] = await p.page.evaluate(() => [document.getElementById('stories-drawer-body').scrollHeight, document.getElementById('stories-drawer-body').clientHeight]);
  assert.ok(tall > 2 * shown, 'the note is taller than the drawer: ' + [tall, shown]);
  for (let i = 0; i < 10; i++) await p.page.clock.runFor(100);
  assert.equal(p.commands('story_sources_mark_read').length, 0, 'the top alone reads nothing');
  for (let step = 0; step < 60; step++) {
    await p.page.evaluate(() => {
      document.getElementById('stories-drawer-body').scrollTop += 20;
    });
    await p.page.clock.runFor(400);
  }
  await eventually(() => p.commands('story_sources_mark_read').length, 'read in the drawer');
  assert.deepEqual(p.commands('story_sources_mark_read')[0].args.items, [{ id: 'd1', hash: long.text_hash }]);
  // The sheet opens with the note read: Send is on at once.
  await confirmAll(p);
  await eventually(() => p.page.isEnabled('[data-confirm-send]'), 'Send on');
  assert.equal(await p.page.textContent('#stories-confirm-progress'), 'Read. Ready to send.');
  await p.close();
});

test('reading a note in the drawer with the keyboard: each block that takes the focus reads the parts it overlaps', async () => {
  const { p, long } = await openLongInDrawer('k1');
  const focusedBlock = () => p.page.evaluate(() => document.activeElement.closest('#stories-drawer-body [data-from]')?.dataset.from ?? null);
  const tabToBlock = async (after) => {
    for (let i = 0; i < 12; i++) {
      await p.page.keyboard.press('Tab');
      const at = await focusedBlock();
      if (at !== null && at !== after) return at;
    }
    assert.fail('no block of the drawer took the focus after ' + after);
  };
  // No time passes on the page's clock: the focus alone reads.
  const first = await tabToBlock(null);
  assert.equal(p.commands('story_sources_mark_read').length, 0, 'the first block leaves the second part unread');
  await tabToBlock(first);
  await eventually(() => p.commands('story_sources_mark_read').length, 'read through the focus');
  assert.deepEqual(p.commands('story_sources_mark_read')[0].args.items, [{ id: 'k1', hash: long.text_hash }]);
  await p.close();
});

test('Send to Kivo pressed as soon as the drawer shows an unseen note opens the sheet: the opened note is seen', async () => {
  const unseen = readNotes(2).map(({ previewed_at, ...rest }) => rest);
  const p = await openWith(unseen);
  // Time stands still: the batched mark of the opened note has not gone when Send is pressed.
  await pauseClock(p);
  await p.page.click('[data-open-note="r00"]');
  await p.page.click('[data-drawer-send="r00"]');
  await p.page.waitForSelector('.stories-confirm');
  assert.deepEqual(await p.page.evaluate(() => stories.sources.inbox.confirm.ids), ['r00']);
  assert.ok(p.commands('story_sources_mark_seen').some((call) => call.args.ids.includes('r00')), 'the mark went at the press');
  assert.equal(await p.page.evaluate(() => stories.sources.notice), '');
  await p.close();
});

test('Send to Kivo from the drawer closes the drawer with the sent note, here and after leaving the view', async () => {
  const p = await openWith(readNotes(2));
  await pauseClock(p);
  await p.page.click('[data-open-note="r00"]');
  await p.page.waitForSelector('#stories-drawer');
  // While the send counts down, the drawer neither sends nor skips its note a second time, and no
  // second sheet opens for it; Undo hands both back.
  const drawerVerbs = () => p.page.$$eval('#stories-drawer [data-drawer-send], #stories-drawer [data-drawer-skip]', (nodes) => nodes.map((n) => n.disabled));
  const sendFromDrawer = async () => {
    await p.page.click('[data-drawer-send="r00"]');
    await p.page.waitForSelector('.stories-confirm');
    await p.page.click('[data-confirm-send]');
    await p.page.waitForSelector('#stories-toast-text >> text=Sending 1 in 10 seconds');
  };
  await sendFromDrawer();
  assert.deepEqual(await drawerVerbs(), [true, true]);
  await p.page.evaluate(() => storiesOpenConfirm(['r00'], {}));
  assert.equal(await p.page.$('.stories-confirm'), null, 'no second sheet during the countdown');
  await p.page.click('[data-toast-act="undo"]');
  await eventually(async () => (await drawerVerbs()).join() === 'false,false', 'the verbs back after Undo');
  await sendFromDrawer();
  await p.page.clock.runFor(10500);
  await eventually(() => h.service.stories.uploads.length === 1, 'sent');
  await eventually(() => p.page.evaluate(() => !document.getElementById('stories-drawer')), 'the drawer closed');
  await p.page.evaluate(() => switchView('home'));
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row="r01"]');
  assert.equal(await p.page.$('#stories-drawer'), null, 'no drawer on "already cleared"');
  await p.close();
});

test('the sheet holds the keyboard and gives the focus back to the Send that opened it: with its ring after Escape, without after a pointer Cancel', async () => {
  const p = await openWith(readNotes(2));
  for (const id of ['r00', 'r01']) await p.page.click(`[data-tick="${id}"]`);
  // [how the sheet is left, whether the ring shows on Send after]
  const cases = [['Escape', true], ['Cancel', false]];
  for (const [how, ring] of cases) {
    await p.page.click('[data-send-ticked]');
    await p.page.waitForSelector('.stories-confirm');
    const inside = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await p.page.keyboard.press(key);
      inside.push(await p.page.evaluate(() => !!document.activeElement.closest('.stories-confirm')));
    }
    assert.ok(inside.every(Boolean), how + ': Tab left the sheet');
    if (how === 'Escape') await p.page.keyboard.press('Escape');
    else await p.page.click('[data-confirm-cancel]');
    await p.page.waitForSelector('.stories-confirm', { state: 'detached' });
    assert.deepEqual(await p.page.evaluate(() => [document.activeElement.dataset.sendTicked ?? null, document.activeElement.matches(':focus-visible')]), ['1', ring], how);
  }
  assert.equal(h.service.stories.uploads.length, 0);
  await p.close();
});
