// Shared notes: the words for a person by pronoun, the sidebar card, the compare sheet with its
// tabs and footer, asking for a copy, approving with the owner's typed notes, requests counted once,
// and answers from a previous session never drawn.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { addMeeting, dialogKeyboard, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';
import { sharedNotesForMeeting } from '../../../tools/fake-service/library.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const withOtherNotes = () => {
  const ws = h.service.workspace.of('u-ada');
  return workspaceMeetings(h).filter((m) => sharedNotesForMeeting(h.service.library, ws, m));
};

test('the words for a person follow the pronoun, and the first name stands in without one', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => {
    const people = [
      { name: 'Alex Kim', possessive: 'their' },
      { name: 'Grace Hopper', first_name: 'Grace', possessive: 'her' },
      { name: 'Ken Thompson', possessive: 'his' },
      { name: 'Sam Lee' },
      {},
    ];
    return people.map((person) => {
      const words = personWords(person);
      return [words.first, words.subject, words.object, words.possessive, words.own, words.subject + ' ' + agree(words, 'approve')].join('|');
    });
  });
  assert.deepEqual(seen, [
    'Alex Kim|they|them|their|theirs|they approve',
    'Grace|she|her|her|hers|she approves',
    'Ken Thompson|he|him|his|his|he approves',
    'Sam Lee|Sam Lee|Sam Lee|Sam Lee’s|Sam Lee’s|Sam Lee approves',
    'Someone|Someone|Someone|Someone’s|Someone’s|Someone approves',
  ]);
  const cards = await p.page.evaluate(() => [
    { kind: 'shared', count: 3, person: { name: 'Grace Hopper', first_name: 'Grace', possessive: 'her' }, meeting_title: 'Launch' },
    { kind: 'shared', count: 1, person: { name: 'Sam' }, meeting_title: null },
    { kind: 'asked', person: { name: 'Alex', possessive: 'their' }, meeting_title: 'Launch' },
    { kind: 'asked', person: { name: 'Sam' }, meeting_title: 'Launch' },
    { kind: 'declined', person: { name: 'Ken', possessive: 'his' } },
    { kind: 'withdrawn', person: { name: 'Ken' } },
  ].map((card) => {
    const text = sharedNotesCardText(card);
    return text ? text.title + ' / ' + text.body : null;
  }));
  assert.deepEqual(cards, [
    '3 people shared notes / Newest: Grace, for Launch. See how their notes compare with yours.',
    'Sam shared Sam’s notes / Sam recorded this meeting too. See how Sam’s notes compare with yours.',
    'Alex asked to use your notes / For Launch. They can already read them; approving gives them their own copy.',
    'Sam asked to use your notes / For Launch. Sam can already read them; approving gives Sam a copy.',
    'Ken declined / Your notes stay as they are. You can still read his.',
    null,
  ]);
  await p.close();
});

test('the card opens the compare sheet; its tabs, differences and the ask for a copy', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#shared-notes-slot .shared-notes-card'), 'the card');
  assert.equal(await p.page.textContent('#shared-notes-slot strong'), 'Grace shared her notes');
  await p.page.click('#shared-notes-slot .shared-notes-card .button');
  await eventually(() => p.page.isVisible('.sn-compare'), 'the compare sheet');
  assert.equal(await p.page.textContent('.sn-compare h2'), 'Your notes and Grace’s');
  // Close stands at the sheet's top right corner, not beside the title.
  const corner = await p.page.evaluate(() => {
    const sheet = document.querySelector('.sn-compare').getBoundingClientRect();
    const close = document.querySelector('.sn-compare .pane-head [aria-label="Close"]').getBoundingClientRect();
    return Math.round(sheet.right - close.right);
  });
  assert.ok(corner < 48, `Close is ${corner}px from the sheet's right edge`);
  assert.deepEqual(await p.page.$$eval('.sn-differences li', (n) => n.map((x) => x.textContent)), ['Grace recorded 3 more minutes.', 'One decision only in Grace’s.']);
  assert.match(await p.page.textContent('[data-side="theirs"]'), /Hire a second designer\.Only in Grace’s/);
  await p.page.click('.sn-compare [data-tab="transcript"]');
  assert.deepEqual(await p.page.$$eval('[data-side="theirs"] .sn-transcript > li', (n) => n.map((x) => x.textContent)),
    ['Grace Hopper 0:02 Before you joined…Only in Grace’s', 'Your capture starts here', 'them 1:15 Let us start.']);
  assert.equal(await p.page.textContent('.sn-foot p'), 'Grace owns these notes. Nothing in your kivo changes until she approves.'.replace('kivo', 'Kivo'));
  await p.page.click('.sn-foot .button.primary');
  await eventually(() => p.page.isVisible('.sn-ask'), 'the ask dialog');
  assert.match(await p.page.textContent('.sn-ask'), /Grace owns these notes, so she decides\./);
  await p.page.fill('.sn-ask textarea', '  Mine missed the start.  ');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await toasts(p)).includes('✓ Request sent. You’ll see Grace’s answer here.'), 'sent');
  const [sent] = h.service.log.filter((r) => r.route.endsWith('/request'));
  assert.deepEqual(sent.body, { message: 'Mine missed the start.' });
  assert.equal(await p.page.locator('.sn-compare').count(), 0);
  await p.close();
});

test('the compare sheet says when the other notes were shared: today at a time, else on a day at a time', async () => {
  const p = await openSignedIn(h);
  const meeting = withOtherNotes()[0];
  const owner = sharedNotesForMeeting(h.service.library, h.service.workspace.of('u-ada'), meeting).other_notes[0].owner_meeting_id;
  const compare = new RegExp(`/meetings/${meeting.id}/other-notes/${owner}$`);
  // Today is the page's own (its clock, not this process's, says which day it is); the other day is
  // far from midnight in any time zone, so that its date is the same wherever the test runs.
  const now = await p.page.evaluate(() => new Date().toISOString());
  for (const [at, day] of [[now, 'today'], ['2026-10-20T12:00:00Z', 'Tue 20 Oct']]) {
    await p.page.route(compare, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), shared_at: at } });
    });
    await p.page.evaluate(([id, from]) => openSharedNotesCompare(id, from), [meeting.id, owner]);
    await eventually(() => p.page.isVisible('.sn-compare'), 'the compare sheet');
    const clock = await p.page.evaluate((value) => new Date(value).toLocaleTimeString('en-GB', { hour: 'numeric', minute: '2-digit' }), at);
    assert.match(await p.page.textContent('[data-side="theirs"] > p.fine'), new RegExp(`^Shared with you · Zoom \\d+ min · shared ${day} at ${clock}$`));
    assert.doesNotMatch(await p.page.textContent('[data-side="mine"] > p.fine'), /shared/);
    await p.page.keyboard.press('Escape');
    await eventually(async () => (await p.page.locator('.sn-compare').count()) === 0, 'closed');
    await p.page.unroute(compare);
  }
  await p.close();
});

test('the sidebar card shows whole, or folds to its title and Compare in a short window, never cut in a scroll of its own', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#shared-notes-slot .shared-notes-card'), 'the card');
  // [the window, whether the Recording row takes room in the sidebar too, whether the words show]
  const cases = [
    [{ width: 1360, height: 860 }, false, true],
    [{ width: 1360, height: 860 }, true, true],
    [{ width: 760, height: 560 }, false, false],
    [{ width: 760, height: 560 }, true, false],
  ];
  for (const [size, recording, words] of cases) {
    await p.page.setViewportSize(size);
    await p.page.evaluate((on) => (document.getElementById('rail-recording').hidden = !on), recording);
    const seen = await p.page.evaluate(() => {
      const slot = document.getElementById('shared-notes-slot');
      const card = slot.querySelector('.shared-notes-card');
      const reachable = (node) => {
        const box = node.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === node;
      };
      return {
        scrolls: slot.scrollHeight > slot.clientHeight + 1,
        title: reachable(card.querySelector('strong')),
        compare: reachable(card.querySelector('.button')),
        words: card.querySelector('p').getClientRects().length > 0,
      };
    });
    assert.deepEqual(seen, { scrolls: false, title: true, compare: true, words }, `${size.width}x${size.height}${recording ? ' while recording' : ''}`);
  }
  await p.close();
});

test('the compare sheet keeps its place, its height, its foot and its tabs while its tabs change what it holds, at both window sizes', async () => {
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    const p = await openSignedIn(h);
    await p.page.setViewportSize(size);
    await eventually(() => p.page.isVisible('#shared-notes-slot .shared-notes-card'), 'the card');
    await p.page.click('#shared-notes-slot .shared-notes-card .button');
    await eventually(() => p.page.isVisible('.sn-compare [data-tab="items"]'), 'the compare sheet');
    const places = [];
    for (const tab of ['summary', 'items', 'transcript', 'summary']) {
      await p.page.click(`.sn-compare [data-tab="${tab}"]`);
      places.push(await p.page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const tabs = [...document.querySelectorAll('.sn-compare [role="tab"]')].map((node) => Math.round(node.getBoundingClientRect().left) + '/' + Math.round(node.getBoundingClientRect().width));
        return JSON.stringify({ tabs: Math.round(box('.sn-compare [role="tablist"]').top), height: Math.round(box('.sn-compare').height), foot: Math.round(box('.sn-compare .sn-foot').top), each: tabs });
      }));
    }
    assert.equal(new Set(places).size, 1, `at ${size.width} px: ${places.join(' | ')}`);
    await p.close();
  }
});

// The meeting of the sidebar card in a series of `count` meetings a week apart, whatever series
// the sample data gives it (or none); the series the case made goes when `run` ends.
async function inLongSeries(count, run) {
  const meeting = withOtherNotes()[0];
  const was = meeting.series_id;
  if (!was) meeting.series_id = 's-compare-strip';
  const start = Date.parse(meeting.captured_at);
  const added = Array.from({ length: count }, (_, i) => addMeeting(h, meeting, {
    id: `compare-strip-${i}`, has_capture: false, summary: null,
    captured_at: new Date(start + (i + 1) * 7 * 86400000).toISOString(), ends_at: new Date(start + (i + 1) * 7 * 86400000 + 1800000).toISOString(),
  }));
  try {
    await run();
  } finally {
    const ws = h.service.workspace.of('u-ada');
    ws.meetings.splice(0, ws.meetings.length, ...ws.meetings.filter((m) => !added.includes(m)));
    for (const m of added) ws.byId.delete(m.id);
    meeting.series_id = was;
  }
}

// The web engine draws an overlay scrollbar's indicator above everything for a moment after its
// area appears or scrolls (detail.css): the strip gets its scrollbar only when the member reaches
// for it, never as a dialog opens over it or closes.
test('the meeting\'s series strip has no scrollbar under the compare sheet nor after it closes, until the member reaches for it, and keeps its place', async () => {
  await inLongSeries(12, async () => {
    const p = await openSignedIn(h);
    await p.page.setViewportSize({ width: 760, height: 560 });
    await eventually(() => p.page.isVisible('#shared-notes-slot .shared-notes-card'), 'the card');
    await p.page.click('#shared-notes-slot .shared-notes-card .button');
    await eventually(() => p.page.isVisible('.sn-compare [data-tab="items"]'), 'the compare sheet');
    const strip = () => p.page.evaluate(() => {
      const pills = document.querySelector('#series-pills');
      return pills && { overflow: getComputedStyle(pills).overflowX, left: pills.scrollLeft, wider: pills.scrollWidth > pills.clientWidth };
    });
    const under = await strip();
    assert.ok(under && under.wider, 'the meeting behind the sheet has a strip that scrolls');
    assert.equal(under.overflow, 'hidden');
    await p.page.keyboard.press('Escape');
    await eventually(async () => (await p.page.locator('.sn-compare').count()) === 0, 'the sheet closed');
    assert.deepEqual(await strip(), under, 'after the sheet');
    await p.page.hover('#series-pills .series-pill');
    assert.deepEqual(await strip(), { ...under, overflow: 'auto' }, 'the pointer over it');
    await p.close();
  });
  await inLongSeries(12, async () => {
    const p = await openSignedIn(h);
    await p.page.setViewportSize({ width: 760, height: 560 });
    await p.page.evaluate((id) => openCapture(id), withOtherNotes()[0].id);
    await eventually(() => p.page.isVisible('#series-pills'), 'the strip');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('#series-pills')).overflowX), 'hidden');
    await p.page.focus('#series-pills .series-pill');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('#series-pills')).overflowX), 'auto', 'the focus in it');
    await p.close();
  });
});

test('the compare sheet takes the focus; Enter does nothing, Escape closes the dialog over it first, then the sheet', async () => {
  const p = await openSignedIn(h);
  h.service.library.members['u-ada'].copyRequests = {}; // the case before asked Grace for her notes
  const asked = () => h.service.log.filter((r) => r.route.endsWith('/request')).length;
  const askedBefore = asked();
  await eventually(() => p.page.isVisible('#shared-notes-slot .shared-notes-card'), 'the card');
  const compareButton = '#shared-notes-slot .shared-notes-card .button';
  const open = async () => {
    await p.page.focus(compareButton);
    await p.page.keyboard.press('Enter');
    await eventually(() => p.page.isVisible('.sn-compare'), 'the compare sheet');
  };
  const sheets = () => p.page.evaluate(() => [document.querySelectorAll('.sn-compare').length, document.querySelectorAll('.sn-ask').length]);
  await open();
  assert.equal(await p.page.evaluate(() => document.activeElement?.classList.contains('sn-compare')), true, 'the sheet has the focus');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await sheets(), [1, 0], 'Enter on the sheet itself does nothing');
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await sheets(), [0, 0]);
  assert.equal(await p.page.evaluate((selector) => document.activeElement === document.querySelector(selector), compareButton), true, 'the focus is back on Compare');
  // Tab and Shift+Tab go round the sheet's own controls.
  await open();
  assert.deepEqual(await dialogKeyboard(p, '.sn-compare'), { startsInside: true, trapped: true, gone: true, focus: 'Compare' });
  // After a tab was pressed, and with the ask dialog over the sheet.
  await open();
  await p.page.click('.sn-compare [data-tab="transcript"]');
  await p.page.click('.sn-foot .button.primary');
  await eventually(() => p.page.isVisible('.sn-ask'), 'the ask dialog');
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await sheets(), [1, 0], 'the dialog over the sheet goes first');
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await sheets(), [0, 0]);
  assert.equal(asked(), askedBefore, 'nothing asked');
  await p.close();
});

test('without copy_enabled there is Keep mine and Done but no ask', async () => {
  const p = await openSignedIn(h, { member: 'u-grace' });
  const ws = h.service.workspace.of('u-grace');
  const meeting = workspaceMeetings(h, 'u-grace').find((m) => sharedNotesForMeeting(h.service.library, ws, m));
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await eventually(() => p.page.isVisible('.sn-chip'), 'the chip');
  const compare = `meetings/${meeting.id}/other-notes/owner-${meeting.id}`;
  const answer = { owner: { name: 'Sam Lee' }, meeting: { title: 'x', starts_at: null }, differences: [{ kind: 'same', text: 'Same length.' }], mine: {}, theirs: {}, request: null, copy_enabled: false };
  h.service.script({ path: compare, status: 200, body: answer });
  await p.page.click('.sn-chip');
  await eventually(() => p.page.isVisible('.sn-compare'), 'the sheet');
  assert.deepEqual(await p.page.$$eval('.sn-differences li', (n) => n.map((x) => x.textContent)), ['Same length.']);
  assert.equal(await p.page.textContent('.sn-foot p'), 'Sam Lee owns these notes. Nothing in your Kivo changes.');
  assert.deepEqual(await p.page.$$eval('.sn-foot button', (n) => n.map((x) => x.textContent)), ['Keep mine', 'Done']);
  await p.page.click('.sn-compare [data-tab="summary"]');
  assert.match(await p.page.textContent('[data-side="mine"]'), /No summary yet\.Decisions 0No decisions\./);
  await p.page.click('.sn-foot button:has-text("Keep mine")');
  await eventually(async () => (await toasts(p)).includes('✓ Kept your notes. Sam Lee’s stay under Other notes.'), 'kept');
  await p.close();
});

test('a request listed twice is one, and approving sends the typed-notes choice', async () => {
  const p = await openSignedIn(h);
  const mine = h.service.library.members['u-ada'];
  mine.copyRequests['cr-one'] = { id: 'cr-one', meeting_id: 'x', status: 'pending', message: '', created_at: new Date().toISOString() };
  const requester = { name: 'Alex Kim', possessive: 'their' };
  const found = await p.page.evaluate((person) => {
    setDetailSharedNotes({
      id: 'x',
      summary: { decisions: ['a', 'b'] },
      action_items: [{ status: 'open' }, { status: 'dropped' }],
      shared_notes: {
        copy_enabled: true,
        pending_requests: [{ id: 'cr-one', status: 'pending', requester: person, requester_minutes: 41.6, requester_saves: true, message: 'Please' }],
        shared_with: [{ person, request: { id: 'cr-one', status: 'pending' } }, { person: { name: 'Ken' }, request: { id: 'cr-old', status: 'declined' } }],
      },
    });
    const all = [sharedNotesPendingRequest('cr-one'), sharedNotesPendingRequest('cr-old'), sharedNotesPendingRequest()];
    return { ids: all.map((r) => (r ? r.id : null)), card: sharedNotesRequestCardNode().textContent };
  }, requester);
  assert.deepEqual(found.ids, ['cr-one', null, 'cr-one']);
  assert.match(found.card, /^Alex Kim asked to use your notes as their ownThey recorded 42 min of this meeting and can already read yours\. If you approve, they get a copy of your notes as they are now, saved to their vault\.“Please”/);
  await p.page.evaluate(() => openSharedNotesApprove(sharedNotesPendingRequest()));
  await eventually(() => p.page.isVisible('.sn-approve'), 'the approve dialog');
  assert.match(await p.page.textContent('.sn-approve'), /They get a snapshot as of now, saved to their vault\./);
  assert.match(await p.page.textContent('.sn-approve'), /Summary, decisions and action items 2 decisions · 1 item/);
  await p.page.focus('.sn-approve .toggle');
  await p.page.keyboard.press('Space');
  assert.equal(await p.page.getAttribute('.sn-approve .toggle', 'aria-checked'), 'true');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await toasts(p)).some((t) => t.startsWith('✓ Approved. Alex Kim now has a copy as of ')), 'approved');
  const [approve] = h.service.log.filter((r) => r.route === 'notes-copy-requests/cr-one/approve');
  assert.deepEqual(approve.body, { include_owner_typed_notes: true });
  await p.close();
});

test('signing out while the compare sheet loads shows nothing afterwards', async () => {
  const p = await openSignedIn(h);
  const meeting = withOtherNotes()[0];
  await p.page.evaluate(() => {
    const real = api;
    api = async (path, options) => {
      const response = await real(path, options);
      if (path.includes('/other-notes/')) await new Promise((resolve) => (window.__release = resolve));
      return response;
    };
  });
  await p.page.evaluate(([id, owner]) => { openSharedNotesCompare(id, owner); }, [meeting.id, `owner-${meeting.id}`]);
  await eventually(() => p.page.evaluate(() => typeof window.__release === 'function'), 'the compare read');
  await p.page.evaluate(() => {
    sharedNotesReset();
    window.__release();
  });
  await p.page.waitForTimeout(300);
  assert.equal(await p.page.locator('.sn-compare').count(), 0);
  await p.close();
});
