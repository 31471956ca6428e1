// The meeting detail: opening (only the last open paints), the header, the menu's gates, Join,
// recording into a meeting, the Summary tab's edits, conflicts, history and copies, and waiting
// for the recap.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { line, openCapturePage } from './capture_fixture.mjs';
import { chooseDate, eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { addMeeting, dialogKeyboard, escapeConfirmDialog, openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what, ms) => settle(check, what, ms);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// The workspace is drawn afresh from today's date, so the pick asks for everything the tests edit.
const recapped = () => workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.versions.length === 1 && m.series_id && m.action_items.length && m.summary.decisions.length);

async function openDetail(p, id) {
  await p.page.evaluate((key) => openCapture(key), id);
  await eventually(async () => (await p.page.evaluate(() => detailMeetingId)) === id && (await p.page.isVisible('.detail-title')), 'the meeting');
}

test('a recap that holds nothing is no recap: the header does not say Summarised and the meeting opens on its transcript', async () => {
  const p = await openSignedIn(h);
  const base = recapped();
  // [name, summary, whether it says something]
  const cases = [
    ['an empty object', {}, false],
    ['every field empty', { tldr: '', decisions: [], open_questions: [], themes: [], sentiment_note: '' }, false],
    ['blank words and a topic with nothing in it', { tldr: '  ', decisions: [' '], themes: [{ title: '', points: [] }] }, false],
    ['none', null, false],
    ['a decision alone', { tldr: '', decisions: ['Ship on Friday'] }, true],
    ['a topic title alone', { themes: [{ title: 'Pricing', points: [] }] }, true],
    ['the mood alone', { sentiment_note: 'Upbeat' }, true],
    ['a text', 'We agreed to ship.', true],
  ];
  for (const [name, summary, says] of cases) {
    const meeting = addMeeting(h, base, { id: base.id + '-recap-' + cases.findIndex((c) => c[0] === name), summary, summary_status: 'done' });
    await openDetail(p, meeting.id);
    assert.deepEqual({
      summarised: await p.page.locator('.detail-meta .chip', { hasText: 'Summarised' }).count(),
      tab: await p.page.getAttribute('[role="tab"][aria-selected="true"]', 'data-tab'),
    }, { summarised: says ? 1 : 0, tab: says ? 'summary' : 'transcript' }, name);
  }
  await p.close();
});

test('opening A then B before A answers paints only B; titles are set as text', async () => {
  const p = await openSignedIn(h);
  const [a, b] = workspaceMeetings(h).filter((m) => m.summary_status === 'done');
  h.service.script({ method: 'GET', path: 'meetings/' + a.id, hang: true });
  await p.page.evaluate(([first, second]) => {
    openCapture(first);
    openCapture(second);
  }, [a.id, b.id]);
  await eventually(async () => (await p.page.textContent('.detail-title')) === b.title, 'B');
  await p.page.waitForTimeout(200);
  assert.equal(await p.page.evaluate(() => detailMeetingId), b.id);
  // A meeting read from elsewhere: its markup stays text.
  await p.page.evaluate((meeting) => openCapture(meeting.id, { ...meeting, title: '<img src=x onerror="window.__pwned=1">' }), { id: b.id, summary_status: 'done', summary: 'x' });
  assert.equal(await p.page.textContent('.detail-title'), '<img src=x onerror="window.__pwned=1">');
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('every destructive confirmation of a meeting starts on Cancel: Enter and Escape change nothing', async () => {
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.is_owner && m.has_capture && m.sections.length && m.action_items.length > 1);
  await openDetail(p, meeting.id);
  const writes = () => h.service.log.filter((r) => r.method !== 'GET' && r.route !== 'telemetry').length;
  const cases = [
    ['Delete this meeting?', async () => {
      await p.page.click('#detail-menu-button');
      await p.page.click('[data-menu="delete"]');
    }],
    ['Remove this series?', () => p.page.evaluate(() => handleMeetingMenu('remove-series'))],
    ['Delete this section?', () => p.page.evaluate(() => deleteSection(detailSections[0]))],
    ['Drop 1 action item?', async () => {
      if (!(await p.page.isVisible('.bulk-bar'))) {
        await p.page.evaluate(() => selectDetailTab('agenda'));
        await p.page.click('#ai-select');
        await p.page.evaluate(() => togglePick(String(detailActions[0].id)));
      }
      await p.page.click('.bulk-bar .button.danger');
    }],
    ['Not this meeting?', () => p.page.evaluate(() => rejectRecording())],
    ['Delete this template?', () => p.page.evaluate(() => deleteRecapTemplate({ key: 'board-memo', name: 'Board memo' }, () => {}))],
  ];
  for (const [title, open] of cases) {
    const before = writes();
    await open();
    const dialog = await escapeConfirmDialog(p, open);
    assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.entered, dialog.trapped, dialog.gone], [title, true, 'cancel', true, true, true], title);
    assert.equal(writes(), before, title + ': nothing sent');
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('header facts, tabs, gates and the recording rules', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => ({
    lengths: [59, 3900, 7200].map((s) => detailLength({ sources: [{ is_canonical: true, duration_seconds: s }] })),
    tabs: [defaultDetailTab({ actions: { is_scheduled: true } }), defaultDetailTab({ summary_status: 'running' }), defaultDetailTab({ transcript_available: true }), defaultDetailTab({})],
    series: seriesChip({ series_id: 's', captured_at: '2026-10-29T10:00:00', actions: { series_cadence: 'Weekly' } }),
    onNow: [meetingIsOn({ captured_at: new Date(Date.now() + 86400000).toISOString() }), meetingIsOn({ captured_at: new Date(Date.now() + 300000).toISOString() })],
    privacy: [
      recordingStaysPrivate({ readers: { audience: 'private', count: 1 } }),
      recordingStaysPrivate({ readers: { audience: 'shared', count: 3 } }),
      audienceConfirm({ readers: { audience: 'shared', count: 3 } }),
    ],
    nonOwner: meetingMenuItems({ is_owner: false, readers: { audience: 'private' }, actions: {} }).map((item) => item.key),
    privateOwner: meetingMenuItems({ is_owner: true, readers: { audience: 'private' }, actions: { can_record_more: true } }).map((item) => item.label),
    meta: detailMeta({ captured_at: '2026-10-29T10:00:00', sources: [{ is_canonical: true, duration_seconds: 3900 }] }),
    // The recording list: a recording that heard nothing counts no speaker.
    sources: [
      sourcesList([{ label: 'This Mac', duration_seconds: 40, speaker_count: 2 }], false),
      sourcesList([{ label: 'This Mac', duration_seconds: 40, speaker_count: 1 }], true),
    ].map((list) => list.querySelector('.fine').textContent),
  }));
  assert.deepEqual(seen.sources, ['1 min · 2 speakers', '1 min']);
  assert.equal(seen.meta, 'Thu 29 Oct · 10:00 · 1 h 5 min');
  assert.deepEqual(seen.lengths, ['1 min', '1 h 5 min', '2 h']);
  assert.deepEqual(seen.tabs, ['agenda', 'summary', 'transcript', 'agenda']);
  assert.equal(seen.series, 'Weekly · Thursdays');
  assert.deepEqual(seen.onNow, [false, true]);
  assert.deepEqual(seen.privacy.slice(0, 2), [true, false]);
  assert.match(seen.privacy[2], /^2 people on this meeting will be able to read your transcript/);
  assert.deepEqual(seen.nonOwner, ['add-to-folder']);
  assert.deepEqual(seen.privateOwner, ['Record more on this Mac', 'Rename', 'Share with the people on this meeting', 'Add to folder…', 'Delete']);

  // A scheduled meeting opens on its Agenda; the menu offers what its gates allow; Escape closes it.
  const scheduled = workspaceMeetings(h).find((m) => m.scheduled && m.title === 'Sprint planning');
  await openDetail(p, scheduled.id);
  assert.equal(await p.page.getAttribute('[role="tab"][aria-selected="true"]', 'data-tab'), 'agenda');
  await p.page.click('#detail-menu-button');
  const items = await p.page.$$eval('.detail-menu [role="menuitem"]', (nodes) => nodes.map((n) => n.textContent));
  assert.ok(items.includes('Reschedule…') && items.includes('Skip this occurrence') && items.includes('Send invites'), items.join());
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('.detail-menu'), true);
  await p.page.keyboard.press('ArrowRight');
  await p.page.focus('[role="tab"][aria-selected="true"]');
  await p.page.keyboard.press('End');
  assert.equal(await p.page.getAttribute('[role="tab"][aria-selected="true"]', 'data-tab'), 'share');
  await p.close();
});

test('Join opens the call through the backend; a meeting tomorrow records nothing', async () => {
  const p = await openSignedIn(h, { answers: { open_call_link: () => null } });
  const tomorrow = workspaceMeetings(h).find((m) => m.scheduled && m.title === 'Team stand-up');
  await openDetail(p, tomorrow.id);
  await p.page.click('#detail-join');
  await eventually(() => p.commands('open_call_link').length === 1, 'the call');
  assert.equal(p.commands('open_call_link')[0].args.url, tomorrow.conference_url);
  await p.page.waitForTimeout(200);
  assert.equal(await p.page.evaluate(() => editorRecording || recordingStarting), false);
  await p.close();
});

test('record into a meeting: the saved capture lands on it and the page waits for the recap', async () => {
  h.service.reset();
  const p = await openCapturePage(h, { paused: false, answers: { open_call_link: () => null } });
  const target = workspaceMeetings(h).find((m) => m.title === 'Customer call: Northwind');
  await openDetail(p, target.id);
  await p.page.evaluate(() => handleMeetingMenu('record'));
  // A shared meeting with others on it asks first.
  await p.page.click('.dialog [data-action="confirm"]');
  await eventually(() => p.page.evaluate(() => editorRecording), 'recording');
  assert.equal(p.engine.starts.length, 1);
  assert.equal(h.service.requests('realtime/transcription-session').at(-1).body.meeting_id, target.id);
  p.engine.result = { transcript_jsonl: [line('me', 'We ship the beta on Friday.', 1), line('them', 'Grace owns the deck.', 4)].join('\n'), duration_seconds: 8, speakers: ['me', 'them'] };
  await p.page.evaluate(() => saveNote());
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload');
  const sent = h.service.requests('captures', 'POST')[0].body;
  assert.equal(sent.meeting_id, target.id);
  assert.equal(sent.joins_shared, true);
  await openDetail(p, target.id);
  assert.match(await p.page.textContent('#detail-pane-summary'), /Writing your notes…/);
  // The member may edit this recap, so its lines are fields.
  await eventually(async () => (await p.page.locator('[data-path="tldr"]').count()) && (await p.page.inputValue('[data-path="tldr"]')).includes('We ship the beta on Friday.'), 'the recap', 30000);
  assert.ok((await p.page.locator('.toast-text', { hasText: 'Your notes are ready.' }).count()) === 1);
  await p.close();
});

test('the watch checks at 3, 6, 10, 15, 23, 33, 43 s and then every 10 s, and a minute once slow', async () => {
  const p = await openSignedIn(h);
  const times = await p.page.evaluate(() => {
    const watch = { n: 0, started: 0, slow: false };
    let at = 3000;
    const out = [at];
    for (let i = 0; i < 8; i++) {
      watch.n++;
      at += summaryPollDelay(watch, at);
      out.push(at / 1000);
    }
    out[0] = 3;
    return { out, late: summaryPollDelay({ n: 3, started: 0, slow: false }, 400000), slow: summaryPollDelay({ n: 0, started: 0, slow: true }, 1000) };
  });
  assert.deepEqual(times.out, [3, 6, 10, 15, 23, 33, 43, 53, 63]);
  assert.equal(times.late, 60000);
  assert.equal(times.slow, 60000);
  await p.close();
});

test('past its window the watch gives up after more than 10 checks without an answer since the last answer', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = recapped();
  await openDetail(p, meeting.id);
  const checks = await p.page.evaluate(async (id) => {
    window.readMeetingWithin = async () => window.__answer;
    const check = async (w, answer) => {
      window.__answer = answer;
      await checkSummary(w);
      clearTimeout(w.timer);
    };
    watchSummary(id);
    const w = summaryWatch;
    clearTimeout(w.timer);
    // Eight misses early on, then an answer that is still writing.
    for (let i = 0; i < 8; i++) await check(w, null);
    await check(w, { id, summary_status: 'running' });
    w.started = Date.now() - 1600000;
    let made = 0;
    while (summaryWatch === w && made < 30) {
      await check(w, null);
      made++;
    }
    return made;
  }, meeting.id);
  assert.equal(checks, 11);
  await p.close();
});

test('Summary: edits by path, a 409 keeps the member\'s words, history preview, restore and undo', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = recapped();
  await openDetail(p, meeting.id);
  // The toolbar is the page's own words: it takes the product's name as every other line does.
  await eventually(async () => /^Written by Kivo/.test(await p.page.textContent('.recap-toolbar .fine')), 'the version line');
  assert.match(await p.page.textContent('.recap-toolbar .fine'), / · click any line to change it, type @ to give it an owner$/);
  await p.page.fill('[data-path="tldr"]', 'We agreed to ship on Friday.');
  await p.page.fill('[data-path="tldr"]', meeting.summary.tldr);
  assert.equal(await p.page.isHidden('#recap-save-bar'), true, 'typed back to what it was');
  await p.page.fill('[data-path="tldr"]', 'We agreed to ship on Friday.');
  await p.page.fill('[data-path="decision:0"]', 'Ship on Friday');
  assert.equal(await p.page.textContent('#recap-save-bar span'), 'Unsaved changes · 2');
  await p.page.click('#recap-save');
  await eventually(() => h.service.requests('meetings/' + meeting.id + '/summary', 'PATCH').length === 1, 'the PATCH');
  const patch = h.service.requests('meetings/' + meeting.id + '/summary', 'PATCH')[0].body;
  assert.equal(patch.base_summary_id, meeting.id + '-v1');
  assert.equal(patch.summary.tldr, 'We agreed to ship on Friday.');
  assert.deepEqual(patch.summary.decisions[0], 'Ship on Friday');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Saved. Everyone in this meeting now sees your version.' }).count()) === 1, 'saved');

  // Someone else saves first: the member's words stay, the bar says so.
  h.service.script({ method: 'PATCH', path: 'meetings/' + meeting.id + '/summary', status: 409, body: { error: 'changed', message: 'Grace saved first.' } });
  await p.page.fill('[data-path="tldr"]', 'My own words.');
  await p.page.click('#recap-save');
  await eventually(async () => (await p.page.textContent('#recap-save-bar')).includes('Someone saved a newer version.'), 'the stale bar');
  assert.equal(await p.page.inputValue('[data-path="tldr"]'), 'My own words.');
  assert.match((await p.page.locator('.toast-error .toast-text').allTextContents()).join(), /Grace saved first\. Your changes weren’t saved\./);
  await p.page.click('#recap-save-bar button');
  await eventually(async () => (await p.page.inputValue('[data-path="tldr"]')) === 'We agreed to ship on Friday.', 'the latest');

  // History: two versions, preview the first, restore it, undo the restore.
  await p.page.click('#recap-history');
  await eventually(async () => (await p.page.locator('.version').count()) === 2, 'the versions');
  assert.match(await p.page.textContent('.version'), /v2 · Current/);
  await p.page.click('.version:nth-child(2) button:text("Preview")');
  await eventually(async () => (await p.page.textContent('#detail-pane-summary')).includes('Previewing v1'), 'the preview');
  await p.page.click('.preview-bar .button.primary');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Restored v1. Everyone in this meeting now reads it.' }).count()) === 1, 'restored');
  assert.equal(await p.page.inputValue('[data-path="tldr"]'), meeting.versions.at(-1).summary.tldr);
  await p.page.click('.toast:has-text("Restored v1") .toast-action');
  await eventually(async () => (await p.page.inputValue('[data-path="tldr"]')) === 'We agreed to ship on Friday.', 'undone');
  await p.close();
});

test('Summary: a Copy per topic; Copy summary and a topic\'s Copy come and go as their lines are typed; the template chip reads General and opens Rewrite only for an editor', async () => {
  h.service.reset();
  const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.summary && m.summary.themes.length >= 2 && m.is_owner !== false);
  const p = await openSignedIn(h, { beforeLoad: ({ context }) => context.grantPermissions(['clipboard-read', 'clipboard-write']) });
  await openDetail(p, meeting.id);
  await p.page.waitForSelector('[data-path="theme:1"]');

  // The template chip: an editor's opens the Rewrite menu and says General when no template is
  // set; a reader's is a label, and there is none without a template.
  const chip = (edit) => p.page.evaluate((changes) => {
    detailSummaryEdit = { ...detailSummaryEdit, ...changes };
    paintSummaryPane(detailMeetingId);
    const node = document.querySelector('.recap-toolbar .chip');
    return node ? [node.textContent, node.tagName] : null;
  }, edit);
  const template = meeting.summary_edit?.template ?? { key: 'general', name: 'General' };
  assert.deepEqual(await chip({ can_edit: false, template: { key: 'sales', name: 'Sales call' } }), ['Template Sales call', 'SPAN']);
  assert.deepEqual(await chip({ can_edit: false, template: null }), null);
  assert.deepEqual(await chip({ can_edit: true, template: null }), ['Template General', 'BUTTON']);
  await p.page.click('#recap-template');
  await eventually(() => p.page.isVisible('.rewrite-menu .rewrite-pick'), 'the Rewrite menu');
  await p.page.click('#recap-template');
  assert.equal(await p.page.locator('.rewrite-menu').count(), 0, 'a second press closes it');
  await chip({ can_edit: true, template });

  const visible = (selector) => p.page.$$eval(`#detail-pane-summary ${selector}`, (nodes) => nodes.filter((node) => !node.hidden).length);
  const topics = meeting.summary.themes.length;
  assert.equal(await visible('.topic-head [data-copy-topic]'), topics);
  assert.equal(await visible('[data-copy="tldr"]'), 1);
  const second = meeting.summary.themes[1];
  await p.page.click('.topic-head [data-copy-topic="1"]');
  const copied = await p.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied.split('\n')[0], second.title + (second.owner ? ` (${second.owner})` : ''));
  assert.deepEqual(copied.split('\n').filter((line) => line.startsWith('- ')).map((line) => line.slice(2).replace(/ \(.*\)$/, '')), second.points.map((point) => point.text));

  // Emptying the TL;DR hides Copy summary; a word brings it back.
  await p.page.fill('[data-path="tldr"]', '');
  assert.equal(await visible('[data-copy="tldr"]'), 0);
  await p.page.fill('[data-path="tldr"]', 'Back again');
  assert.equal(await visible('[data-copy="tldr"]'), 1);
  // Emptying every line of the first topic hides its Copy alone; a point typed back shows it.
  const first = meeting.summary.themes[0];
  const lines = ['theme:0', ...first.points.flatMap((point, i) => ['point:0:' + i, ...point.subpoints.map((_, j) => `sub:0:${i}:${j}`)])];
  for (const path of lines) await p.page.fill(`[data-path="${path}"]`, '  ');
  assert.equal(await visible('.topic-head [data-copy-topic="0"]'), 0);
  assert.equal(await visible('.topic-head [data-copy-topic]'), topics - 1);
  await p.page.fill('[data-path="point:0:0"]', 'Typed back');
  assert.equal(await visible('.topic-head [data-copy-topic="0"]'), 1);
  await p.close();
});

// A recap the member may edit, with two decisions or more, a topic and no open question yet, open
// in its meeting: `body(p, meeting)` runs on it, and the workspace gets its questions back after.
async function onRecapWithoutQuestions(body) {
  h.service.reset();
  const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.summary && m.summary.decisions.length >= 2 && m.summary.themes.length && m.is_owner !== false);
  const questions = meeting.summary.open_questions;
  meeting.summary.open_questions = [];
  const p = await openSignedIn(h);
  try {
    await openDetail(p, meeting.id);
    await p.page.waitForSelector('[data-path="decision:1"]');
    await body(p, meeting);
  } finally {
    meeting.summary.open_questions = questions;
    await p.close();
  }
}

test('Summary while editing: each line keeps its remove control beside it, and "or an open question" stands beside "Add a decision"', async () => {
  await onRecapWithoutQuestions(async (p) => {
    const seen = await p.page.evaluate(() => {
      const box = (node) => node.getBoundingClientRect();
      const lines = [0, 1].map((i) => {
        const field = document.querySelector(`[data-path="decision:${i}"]`);
        const remove = field.parentElement.querySelector('.icon-button.remove');
        const f = box(field);
        const r = box(remove);
        return { beside: r.left >= f.right - 1 && r.top < f.bottom && r.bottom > f.top, height: box(field.closest('li')).height - f.height };
      });
      const add = [...document.querySelectorAll('.recap-section .link-button')].find((b) => b.textContent === 'Add a decision');
      const or = [...document.querySelectorAll('.link-button')].find((b) => b.textContent === 'or an open question');
      return { lines, sameLine: !!or && Math.abs(box(or).top - box(add).top) < 2 && or.closest('.recap-section') === add.closest('.recap-section') };
    });
    assert.deepEqual(seen.lines.map((line) => line.beside), [true, true]);
    assert.ok(seen.lines.every((line) => line.height <= 4), JSON.stringify(seen.lines));
    assert.equal(seen.sameLine, true);
  });
});

test('Summary while editing: each section\'s count follows every line typed, added or removed', async () => {
  await onRecapWithoutQuestions(async (p, meeting) => {
    const counts = () => p.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#detail-pane-summary .recap-section h3')]
      .filter((head) => head.querySelector('.count') && !head.closest('.recap-actions'))
      .map((head) => [head.firstChild.textContent.trim(), Number(head.querySelector('.count').textContent)])));
    const decisions = meeting.summary.decisions.length;
    const topics = meeting.summary.themes.length;
    assert.deepEqual(await counts(), { Decisions: decisions, 'Topics discussed': topics });
    const button = (text) => p.page.click(`#detail-pane-summary .link-button:text-is("${text}")`);
    // [what the member does, the counts after it]
    const steps = [
      [() => button('Add a decision'), { Decisions: decisions, 'Topics discussed': topics }],
      [() => p.page.keyboard.type('Ship on Friday'), { Decisions: decisions + 1, 'Topics discussed': topics }],
      [() => button('or an open question'), { Decisions: decisions + 1, 'Open questions': 0, 'Topics discussed': topics }],
      [() => p.page.keyboard.type('Who signs off?'), { Decisions: decisions + 1, 'Open questions': 1, 'Topics discussed': topics }],
      [() => p.page.fill('[data-path="decision:0"]', ''), { Decisions: decisions, 'Open questions': 1, 'Topics discussed': topics }],
      [() => p.page.fill('[data-path="decision:0"]', 'Back again'), { Decisions: decisions + 1, 'Open questions': 1, 'Topics discussed': topics }],
      [async () => {
        await p.page.hover('[data-path="decision:1"]');
        await p.page.click('[data-path="decision:1"] + .remove');
      }, { Decisions: decisions, 'Open questions': 1, 'Topics discussed': topics }],
      [() => button('Add a topic'), { Decisions: decisions, 'Open questions': 1, 'Topics discussed': topics }],
      [() => p.page.keyboard.type('Hiring'), { Decisions: decisions, 'Open questions': 1, 'Topics discussed': topics + 1 }],
    ];
    for (const [index, [act, after]] of steps.entries()) {
      await act();
      assert.deepEqual(await counts(), after, 'step ' + index);
    }
  });
});

test('Summary in a narrow column: an action item\'s due date wraps as one piece, and the two copies wrap together', async () => {
  h.service.reset();
  const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.summary && m.summary.tldr && m.action_items.some((item) => item.due_at && item.status !== 'done'));
  const p = await openSignedIn(h);
  await openDetail(p, meeting.id);
  await p.page.waitForSelector('.recap-actions .owed-row');
  // Every window width, 10 px at a time: each squeezes the columns and the toolbar differently.
  for (let width = 760; width <= 1360; width += 10) {
    await p.page.setViewportSize({ width, height: 860 });
    const seen = await p.page.evaluate(() => {
      const lines = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      };
      const dues = [...document.querySelectorAll('.recap-actions .owed-row .fine')].filter((node) => /due/.test(node.textContent));
      const copies = [...document.querySelectorAll('.recap-toolbar .button.copy')].map((node) => Math.round(node.getBoundingClientRect().top));
      return { dues: dues.length, whole: dues.every((node) => lines(node) === 1), copiesTogether: new Set(copies).size === 1, copies: copies.length };
    });
    assert.deepEqual(seen, { dues: seen.dues || 1, whole: true, copiesTogether: true, copies: 2 }, 'at ' + width + ' px');
  }
  await p.close();
});

// Chromium sizes the fields itself (field-sizing); the web engine Kivo ships in may not, and the
// page then sizes them: both ways are tried.
for (const engineSizes of [true, false]) {
  test(`Summary fields show every line of their text when the window narrows or widens (${engineSizes ? 'the engine sizes them' : 'the page sizes them'})`, async () => {
    h.service.reset();
    const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.summary && (m.summary.tldr || '').length > 60);
    const withoutFieldSizing = async ({ page }) =>
      page.addInitScript(() => {
        const supports = CSS.supports.bind(CSS);
        CSS.supports = (...args) => (String(args[0]).includes('field-sizing') ? false : supports(...args));
        document.addEventListener('DOMContentLoaded', () => {
          const style = document.createElement('style');
          style.textContent = 'textarea.recap-field { field-sizing: fixed !important; }';
          document.head.append(style);
        });
      });
    const p = await openSignedIn(h, { beforeLoad: engineSizes ? undefined : withoutFieldSizing });
    await openDetail(p, meeting.id);
    await p.page.waitForSelector('textarea[data-path="tldr"]');
    const fields = () =>
      p.page.evaluate(() => {
        const all = [...document.querySelectorAll('#detail-pane-summary textarea.recap-field')];
        return { count: all.length, hidden: all.filter((field) => field.scrollHeight > field.clientHeight + 1).map((field) => field.dataset.path) };
      });
    for (const width of [1360, 760, 1360]) {
      await p.page.setViewportSize({ width, height: 860 });
      await eventually(async () => (await fields()).hidden.length === 0, 'every line in view at ' + width + ' px');
      assert.ok((await fields()).count > 1, 'the recap is edited in fields');
      // No field keeps the extra lines of a narrower window either, once refitted (the page refits
      // a field when it sees its width change, after the layout).
      const spare = () =>
        p.page.evaluate(() => {
          const field = document.querySelector('textarea[data-path="tldr"]');
          const [height, set] = [field.clientHeight, field.style.height];
          field.style.height = '0';
          const needed = field.scrollHeight;
          field.style.height = set;
          return height - needed;
        });
      await eventually(async () => (await spare()) <= 1, 'the headline keeps no empty lines at ' + width + ' px');
    }
    await p.close();
  });
}

test('a recap of 20,000 points draws a part, folds the rest under its count and shows more; a point added at the end shows; a save keeps every point', async () => {
  h.service.reset();
  const base = recapped();
  const long = Array(3000).fill('a very long line').join(' ');
  const points = Array.from({ length: 20000 }, (_, i) => ({ text: i === 1 ? long : `Typed line ${i}`, owner: null, subpoints: [] }));
  const summary = { tldr: 'A long note', decisions: ['Ship it'], open_questions: [], themes: [{ title: 'Your notes', owner: null, points }, { title: 'Next steps', owner: null, points: ['One', 'Two', 'Three'].map((text) => ({ text, owner: null, subpoints: [] })) }], sentiment_note: '' };
  const meeting = addMeeting(h, base, { id: 'm-long-recap', summary, versions: [{ id: 'm-long-recap-v1', source: 'first', by: null, template: 'General', created_at: base.ends_at, summary }] });
  const p = await openSignedIn(h);
  await openDetail(p, meeting.id);
  const seen = () => p.page.evaluate(() => {
    const pane = document.querySelector('#detail-pane-summary');
    return {
      first: pane.querySelectorAll('.topic:first-of-type > ul > li:not(.list-fold)').length,
      second: [...pane.querySelectorAll('.topic:nth-of-type(2) > ul > li')].map((li) => li.querySelector('textarea, span').value ?? li.textContent),
      folds: [...pane.querySelectorAll('.list-fold')].map((fold) => fold.textContent),
      focus: document.activeElement?.textContent || document.activeElement?.dataset.path,
    };
  });
  let now = await seen();
  assert.deepEqual([now.first, now.second, now.folds], [50, ['One', 'Two', 'Three'], ['19,950 more points Show 200 more']]);
  await p.page.click('#detail-pane-summary .list-fold button');
  now = await seen();
  assert.deepEqual([now.first, now.folds, now.focus], [250, ['19,750 more points Show 200 more'], 'Show 200 more'], 'more on request, the focus kept on the fold');

  // A point added to the folded topic shows at its end, with the focus in it; the save sends every point.
  await p.page.click('#detail-pane-summary .topic:first-of-type > button.link-button');
  now = await seen();
  assert.deepEqual([now.first, now.focus], [251, 'point:0:20000']);
  await p.page.keyboard.type('Call Grace');
  assert.match(await p.page.textContent('#recap-save-bar'), /Unsaved changes · 1/);
  await p.page.click('#recap-save');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/summary`, 'PATCH').length === 1, 'the save');
  const saved = h.service.requests(`meetings/${meeting.id}/summary`, 'PATCH')[0].body.summary.themes[0].points.map((point) => point.text);
  assert.deepEqual([saved.length, saved[1] === long, saved[19999], saved[20000]], [20001, true, 'Typed line 19999', 'Call Grace']);

  // A reader sees the same fold (what was unfolded stays so only while the meeting is open), and a
  // line too long to lay out at once a part at a time.
  meeting.is_owner = false;
  await openDetail(p, base.id);
  await openDetail(p, meeting.id);
  now = await seen();
  assert.deepEqual([now.first, now.folds], [50, ['19,951 more points Show 200 more']]);
  const longLine = () => p.page.evaluate(() => {
    const line = document.querySelectorAll('#detail-pane-summary .topic:first-of-type > ul > li')[1];
    return [line.querySelector('.point > span > span').textContent.length, line.querySelector('.long-text-rest')?.textContent ?? null];
  });
  assert.deepEqual(await longLine(), [20000, '… 30,999 more characters Show more']);
  for (const after of [[40000, '… 10,999 more characters Show more'], [long.length, null]]) {
    await p.page.click('#detail-pane-summary .topic:first-of-type .long-text-rest button');
    assert.deepEqual(await longLine(), after);
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('plain-text copies and the recap shapes', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => {
    detailTitle = 'Planning';
    detailMeetingId = 'x';
    detailSummary = {
      tldr: '  Ship   it. ',
      decisions: [{ text: 'Go' }, ''],
      open_questions: ['Who?', 3],
      themes: ['Plain topic', { title: 'Launch', owner: 'Ada', points: [{ text: 'Flag first', owner: 'Bo', subpoints: ['a'] }, { text: '', subpoints: ['loose'] }] }],
    };
    detailActions = [{ body: 'Send deck', body_html: '<p>Send <b>deck</b></p>', status: 'open', owner: { name: 'Ada' }, due_at: '2026-10-05T00:00:00+00:00' }];
    recapEdit = null;
    // [before, after, the change count]
    const base = { tldr: 'T', decisions: ['a', 'b', 'c'], themes: [{ title: 't', owner: 'Ada', points: ['p', 'q', 'r'] }] };
    const counts = [
      [{ decisions: ['a'], themes: [{ title: 't', points: ['p'] }] }, { themes: [{ title: 't', points: ['p', 'q'] }] }, 2],
      [base, base, 0],
      [base, { ...base, decisions: ['c', 'a', 'b'] }, 0],
      [base, { ...base, tldr: '  T ', decisions: ['a ', ' b', 'c'] }, 0],
      [base, { ...base, themes: [{ title: 't', owner: 'Ada', points: ['p', 'Q', 'R'] }] }, 2],
      [base, { ...base, decisions: ['a', 'c'], themes: [{ title: 't', owner: 'Ada', points: ['p', 'q', 'r', 's'] }] }, 2],
      [base, { ...base, themes: [{ title: 't', owner: 'Bo', points: ['p', 'q', 'r'] }] }, 1],
      [base, { ...base, decisions: ['a', 'b', 'c', 'b'] }, 1],
    ].map(([before, after]) => recapChangeCount(normaliseRecap(before), normaliseRecap(after)));
    return { all: recapCopyText('all'), plainString: normaliseRecap('just text'), counts };
  });
  assert.equal(seen.all, [
    'Planning', 'Ship it.', 'Decisions\n- Go', 'Open questions\n- Who?', 'Action items\n- Send deck (Ada, due Oct 5, 2026)',
    'Topics discussed\n\nPlain topic\n\nLaunch (Ada)\n- Flag first (Bo)\n  - a\n- loose',
  ].join('\n\n'));
  assert.equal(seen.plainString.tldr, 'just text');
  assert.deepEqual(seen.counts, [2, 0, 0, 0, 2, 2, 1, 1]);
  await p.close();
});

test('"@" on a recap point lists the meeting\'s people first and the typed letters last; a pick sets the owner', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = recapped();
  const person = meeting.attendees.find((a) => !a.is_me);
  const letters = person.name.split(' ')[1].slice(0, 2).toLowerCase();
  await openDetail(p, meeting.id);
  await p.page.click('[role="tab"][data-tab="summary"]');
  const field = '[data-path="point:0:0"]';
  const options = () => p.page.$$eval('.owner-pick [role="option"]', (nodes) => nodes.map((n) => n.textContent));
  const typeAtEnd = async (text) => {
    await p.page.focus(field);
    await p.page.evaluate((f) => document.querySelector(f).setSelectionRange(9999, 9999), field);
    await p.page.keyboard.type(text);
  };

  const before = await p.page.inputValue(field);
  await typeAtEnd(' @' + letters);
  const shown = await options();
  assert.equal(shown[0], person.name, shown.join());
  assert.equal(shown.at(-1), `Use “${letters}”`);
  // Up wraps to the last option; Down comes back to the first.
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await p.page.textContent('.owner-pick [aria-selected="true"]'), `Use “${letters}”`);
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.locator('.owner-pick').count(), 0);
  assert.equal(await p.page.inputValue(field), before.trimEnd());
  assert.equal(await p.page.evaluate(() => recapEdit.draft.themes[0].points[0].owner), person.name);
  assert.equal(await p.page.evaluate((f) => document.activeElement === document.querySelector(f), field), true, 'the cursor is back in the line');
  // "@" right after a letter is an address, not a mention.
  await typeAtEnd(' mail@' + letters);
  assert.equal(await p.page.locator('.owner-pick').count(), 0);
  await p.close();
});

const toastSays = (p, text) => eventually(async () => (await p.page.locator('.toast-text', { hasText: text }).count()) > 0, text);

test('Merge offers only shared meetings and asks for a pick; Link calendar reads the candidates of an encoded id', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const own = workspaceMeetings(h).find((m) => m.visibility === 'private' && m.has_capture && m.transcript_seconds && m.is_owner !== false);
  await openDetail(p, own.id);
  await p.page.click('#detail-menu-button');
  await p.page.click('.detail-menu [data-menu="merge"]');
  await eventually(async () => (await p.page.locator('.dialog select').count()) === 1, 'the picker');
  const offered = await p.page.$$eval('.dialog select option', (nodes) => nodes.slice(1).map((n) => n.value));
  const privateIds = new Set(workspaceMeetings(h).filter((m) => m.visibility === 'private').map((m) => m.id));
  assert.ok(offered.length > 0 && offered.every((id) => !privateIds.has(id)), 'no private meeting is offered');
  await p.page.click('.dialog [data-action="confirm"]');
  assert.equal(await p.page.textContent('.dialog .gate-error'), 'Choose a meeting.');
  await p.page.selectOption('.dialog select', offered[0]);
  assert.match(await p.page.textContent('.dialog .merge-who'), /read your transcript/);
  await p.page.click('.dialog [data-action="confirm"]');
  await eventually(() => h.service.requests(`meetings/${own.id}/merge-into`, 'POST').length === 1, 'the merge');
  assert.deepEqual(h.service.requests(`meetings/${own.id}/merge-into`, 'POST')[0].body, { target_meeting_id: offered[0] });

  // Link calendar: an id with a slash stays one path segment; none found says how to connect one.
  await p.page.evaluate(() => openCapture('m/1', { id: 'm/1', title: 'Odd', actions: { can_link_calendar: true } }));
  await p.page.click('#detail-menu-button');
  await p.page.click('.detail-menu [data-menu="link-calendar"]');
  await eventually(async () => (await p.page.locator('.dialog').count()) === 1, 'the dialog');
  assert.match(await p.page.textContent('.dialog'), /No upcoming events found\. Connect your Google or Outlook calendar/);
  assert.equal(h.service.requests('meetings/m%2F1/calendar-candidates', 'GET').length, 1);
  await p.page.click('.dialog [data-action="cancel"]');
  const real = workspaceMeetings(h).find((m) => m.has_capture && m.visibility !== 'private');
  await p.page.evaluate((id) => openCapture(id, { id, title: 'Linked', actions: { can_link_calendar: true } }), real.id);
  await p.page.click('#detail-menu-button');
  await p.page.click('.detail-menu [data-menu="link-calendar"]');
  await eventually(async () => (await p.page.locator('.dialog select option').count()) > 1, 'the events');
  const event = await p.page.$eval('.dialog select option:nth-child(2)', (n) => n.value);
  await p.page.selectOption('.dialog select', event);
  await p.page.click('.dialog [data-action="confirm"]');
  await eventually(() => h.service.requests(`meetings/${real.id}/link-calendar`, 'POST').length === 1, 'the link');
  assert.deepEqual(h.service.requests(`meetings/${real.id}/link-calendar`, 'POST')[0].body, { calendar_event_id: event });
  await p.close();
});

test('Reschedule asks with the page\'s own date lists and a time in the member\'s clock, from one hour ahead', async () => {
  h.service.reset();
  // A meeting as the service draws one the member may reschedule.
  const upcoming = { id: 'm-reschedule', title: 'Planning', actions: { is_scheduled: true, can_reschedule: true } };
  // [locale, the default time as its clock writes it, a time of the list, the time picked]
  const cases = [
    ['en-GB', '15:19', '9:45', '09:45'],
    ['en-US', '3:19 PM', '9:45 AM', '09:45'],
  ];
  for (const [locale, shown, offered, picked] of cases) {
    const p = await openSignedIn(h, { locale, beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 16, 14, 19, 30) }) });
    await pauseClock(p);
    await p.page.evaluate((meeting) => openCapture(meeting.id, meeting), upcoming);
    await p.page.click('#detail-menu-button');
    await p.page.click('.detail-menu [data-menu="reschedule"]');
    await p.page.waitForSelector('.dialog .date-field');
    assert.equal(await p.page.locator('.dialog input[type="datetime-local"], .dialog input[type="date"], .dialog input[type="time"]').count(), 0, locale);
    const chosen = await p.page.evaluate(() => {
      const list = document.querySelector('.dialog [data-time-part="time"]');
      return { date: document.querySelector('.dialog .date-field').value, time: list.value, text: list.selectedOptions[0].textContent, texts: [...list.options].map((o) => o.textContent) };
    });
    assert.deepEqual([chosen.date, chosen.time, chosen.text], ['2026-12-16', '15:19', shown], locale);
    assert.ok(chosen.texts.includes(offered), locale);
    await chooseDate(p, '.dialog .date-field', '2026-12-18');
    await p.page.selectOption('.dialog [data-time-part="time"]', picked);
    await p.page.click('.dialog [data-action="confirm"]');
    await eventually(() => h.service.requests(`meetings/${upcoming.id}/reschedule`, 'POST').length === 1, 'the reschedule');
    const expected = await p.page.evaluate(() => new Date(2026, 11, 18, 9, 45).toISOString());
    assert.deepEqual(h.service.requests(`meetings/${upcoming.id}/reschedule`, 'POST')[0].body, { starts_at: expected }, locale);
    h.service.reset();
    await p.close();
  }
});

test('Reschedule holds the keyboard and gives the focus back to ⋮: with its ring after a key, without after the pointer', async () => {
  const upcoming = { id: 'm-reschedule', title: 'Planning', actions: { is_scheduled: true, can_reschedule: true } };
  const p = await openSignedIn(h);
  await p.page.evaluate((meeting) => openCapture(meeting.id, meeting), upcoming);
  const open = async () => {
    await p.page.click('#detail-menu-button');
    await p.page.click('.detail-menu [data-menu="reschedule"]');
    await p.page.waitForSelector('.dialog .date-field');
  };
  await open();
  assert.deepEqual(await dialogKeyboard(p, '.modal-layer .dialog'), { startsInside: true, trapped: true, gone: true, focus: 'detail-menu-button' });
  assert.equal(await p.page.evaluate(() => document.activeElement.matches(':focus-visible')), true, 'Escape: the ring shows');
  await open();
  await p.page.click('.modal-layer [data-action="cancel"]');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.matches(':focus-visible')]), ['detail-menu-button', false], 'Cancel pressed with the pointer');
  assert.equal(h.service.requests('meetings/m-reschedule/reschedule', 'POST').length, 0);
  await p.close();
});

test('the link suggestion shares into the meeting it names after asking; a refusal hands both buttons back', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const stray = workspaceMeetings(h).find((m) => m.visibility === 'private' && m.has_capture);
  const target = workspaceMeetings(h).find((m) => m.visibility !== 'private' && m.has_capture);
  stray.link_suggestion = { id: target.id, title: '<b>Board</b> sync', exact: false, shares: true, starts_at: target.captured_at, confirm: 'The board will read it.' };
  await openDetail(p, stray.id);
  assert.match(await p.page.textContent('.link-suggestion'), /^This looks like <b>Board<\/b> sync at /);
  const buttons = '.link-suggestion button';
  assert.deepEqual(await p.page.$$eval(buttons, (n) => n.map((b) => b.textContent)), ['Share into this meeting', 'Not this meeting']);

  h.service.script({ method: 'POST', path: `meetings/${stray.id}/link-event`, status: 500, body: {} });
  await p.page.click(`${buttons}:text("Share into this meeting")`);
  assert.equal(await p.page.textContent('.dialog p'), 'The board will read it.');
  await p.page.click('.dialog [data-action="confirm"]');
  await toastSays(p, 'That didn’t work.');
  assert.deepEqual(await p.page.$$eval(buttons, (n) => n.map((b) => [b.textContent, b.disabled])), [['Share into this meeting', false], ['Not this meeting', false]]);

  await p.page.click(`${buttons}:text("Share into this meeting")`);
  await p.page.click('.dialog [data-action="confirm"]');
  await eventually(async () => (await p.page.evaluate(() => detailMeetingId)) === target.id, 'the meeting it belongs to opens');
  assert.deepEqual(h.service.requests(`meetings/${stray.id}/link-event`, 'POST').at(-1).body, { target_meeting_id: target.id, share: true });
  await p.close();
});

test('an answer that lands after the member left the meeting never takes them back; one that finds it on screen re-opens it', async () => {
  const p = await openSignedIn(h);
  const [meeting, other] = workspaceMeetings(h).filter((m) => m.is_owner && m.has_capture);
  const route = (path) => new RegExp('/api/desktop/v1/meetings/' + meeting.id + '/' + path + '$');
  // Each way an answer re-opens the meeting (or opens the one it names), with the request it waits on.
  const cases = [
    { what: 'a lifecycle action', path: 'resync', method: 'POST', answer: { message: 'Re-synced.' } },
    { what: 'a share that names another meeting', path: 'promote', method: 'POST', answer: { target_id: other.id } },
    { what: 'sharing with the workspace', path: 'share-with-workspace', method: 'POST', answer: {} },
    { what: 'linking a suggestion', path: 'link-event', method: 'POST', answer: { message: 'Linked.' } },
    { what: 'linking into another meeting', path: 'link-event', method: 'POST', answer: { target_id: other.id } },
    { what: 'dismissing a suggestion', path: 'link-event', method: 'DELETE', answer: {} },
    { what: 'saving the people', path: 'promote', method: 'POST', answer: { notes: 'done' } },
  ];
  const start = ([what, id, otherId]) => {
    const button = document.createElement('button');
    const runs = {
      'a lifecycle action': () => runMeetingAction(id, 'resync'),
      'a share that names another meeting': () => runMeetingAction(id, 'promote', { visibility: 'workspace' }),
      'sharing with the workspace': () => shareWithWorkspace(id, true),
      'linking a suggestion': () => linkSuggested(detailMeeting, { id: otherId }, false, button, [button]),
      'linking into another meeting': () => linkSuggested(detailMeeting, { id: otherId }, true, button, [button]),
      'dismissing a suggestion': () => dismissSuggestion(detailMeeting, button, [button]),
      'saving the people': () => savePeople({ meetingId: id, seeds: [] }),
    };
    window.__late = runs[what]();
  };
  for (const leave of [true, false]) {
    for (const c of leave ? cases : cases.slice(0, 1)) {
      await openDetail(p, meeting.id);
      const held = [];
      await p.page.route(route(c.path), (r) => (r.request().method() === c.method ? held.push(r) : r.continue()));
      await p.page.evaluate(start, [c.what, meeting.id, other.id]);
      await eventually(() => held.length === 1, `${c.what}: the request`);
      if (leave) await p.page.evaluate(() => switchView('home'));
      const opens = h.service.requests('meetings/' + meeting.id, 'GET').length;
      await held[0].fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(c.answer) });
      await p.page.evaluate(() => window.__late);
      await p.page.unroute(route(c.path));
      if (leave) assert.equal(await p.page.evaluate(() => currentView()), 'home', c.what);
      else await eventually(() => h.service.requests('meetings/' + meeting.id, 'GET').length > opens, `${c.what}: re-opened in place`);
    }
  }
  await p.close();
});

test('energy tap, Copy link and the Notetaker switch', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const meeting = recapped();
  await openDetail(p, meeting.id);
  await p.page.click('[role="tab"][data-tab="summary"]');
  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/energy`, status: 503 });
  await p.page.click('.energy-tap [data-energy="steady"]');
  await eventually(async () => p.page.isEnabled('.energy-tap [data-energy="steady"]'), 'the buttons come back');
  await p.page.click('.energy-tap [data-energy="steady"]');
  await eventually(async () => (await p.page.locator('.energy-noted').count()) === 1, 'noted');
  assert.equal(await p.page.textContent('.energy-noted'), 'You felt steady after this one.');
  assert.deepEqual(h.service.requests(`meetings/${meeting.id}/energy`, 'POST').at(-1).body, { energy: 'steady' });

  // Copy link without a live link asks the service for one, then copies it.
  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/share`, status: 500 });
  await p.page.click('#detail-copy-link');
  await toastSays(p, 'Couldn’t make a link. Try again in a moment.');
  await p.page.click('#detail-copy-link');
  await toastSays(p, 'Link copied. Who can open it: only people invited.');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), `${h.service.origin}/r/${meeting.id}-0`);
  await p.page.click('#detail-copy-link');
  assert.equal(h.service.requests(`meetings/${meeting.id}/share`, 'POST').length, 2, 'a live link is copied without asking again');
  // Each copy of the member's own link tells the service it was handed out.
  await eventually(() => h.service.requests(`meetings/${meeting.id}/share/copied`, 'POST').length === 2, 'the hand-outs reported');
  assert.deepEqual(h.service.requests(`meetings/${meeting.id}/share/copied`, 'POST')[0].body, { url: `${h.service.origin}/r/${meeting.id}-0` });

  // The switch of a scheduled series meeting: only the organizer flips it.
  const scheduled = workspaceMeetings(h).find((m) => m.scheduled && m.series_id && Date.parse(m.captured_at) > Date.now());
  for (const organizer of [false, true]) {
    await p.page.evaluate(([id, org]) => openCapture(id, { id, title: 'Weekly', series_id: 's', actions: { is_scheduled: true, has_series: true, is_organizer: org, bot_recording_enabled: false } }), [scheduled.id, organizer]);
    assert.equal(await p.page.textContent('#detail-notetaker'), 'Notetaker off');
    assert.equal(await p.page.isDisabled('#detail-notetaker'), !organizer);
    if (!organizer) assert.equal(await p.page.getAttribute('#detail-notetaker', 'title'), 'Only the organizer can change this for the series.');
  }
  await p.page.click('#detail-notetaker');
  await eventually(() => h.service.requests(`meetings/${scheduled.id}/bot`, 'POST').length === 1, 'the bot action');
  assert.deepEqual(h.service.requests(`meetings/${scheduled.id}/bot`, 'POST')[0].body, { bot_recording_enabled: true, capture_av_enabled: false });
  await p.close();
});

test('in a narrow window with the sidebar open, or beside Ask, the Details pane goes under the meeting instead of squeezing it', async () => {
  const p = await openSignedIn(h);
  await openDetail(p, recapped().id);
  const boxes = () => p.page.evaluate(() => {
    const box = (css) => document.querySelector(css).getBoundingClientRect();
    const [main, side] = [box('.detail-main'), box('.detail-side')];
    const [first, second] = [...document.querySelectorAll('.recap-columns > *')].map((column) => column.getBoundingClientRect());
    return { mainWidth: main.width, sideBelow: side.top >= main.bottom, sameLeft: side.left === main.left, recapStacked: second.top >= first.bottom };
  });
  // Ask open at the default size leaves the page about 750 pixels.
  for (const [size, ask, stacked] of [
    [{ width: 1360, height: 860 }, false, false],
    [{ width: 760, height: 560 }, false, true],
    [{ width: 1360, height: 860 }, true, true],
  ]) {
    await p.page.setViewportSize(size);
    await p.page.evaluate((open) => setAskOpen(open, { quiet: true }), ask);
    const found = await boxes();
    const what = `${size.width}px${ask ? ' with Ask' : ''}`;
    assert.equal(found.sideBelow && found.sameLeft, stacked, `${what}: ${JSON.stringify(found)}`);
    // The recap's two columns (decisions beside action items) stack only in the narrow window.
    assert.equal(found.recapStacked, size.width < 960, `${what}: ${JSON.stringify(found)}`);
    assert.ok(found.mainWidth > (ask ? 600 : 400), `${what}: the meeting is ${found.mainWidth}px wide`);
  }
  await p.close();
});

test('the built-in audience words hold every key the service may refine, each with words of its own', async () => {
  const keys = ('audience.private audience.private.short audience.shared.short audience.shared.alone audience.shared.one audience.shared.two ' +
    'audience.shared.many audience.everyone audience.everyone.short who.title who.you who.only_you who.link.workspace who.link.invited ' +
    'who.link.public who.hiring who.notes who.everyone filter.aria filter.all filter.private filter.shared filter.everyone space.private.sub ' +
    'space.shared.sub space.workspace.sub space.workspace.folder folder.hint folder.note.private folder.note.shared folder.note.private_link ' +
    'folder.note.recap folder.private_meeting merge.title merge.target merge.none merge.description merge.confirm merge.confirm.alone ' +
    'merge.confirm.everyone share.who meetings.sub promote.title promote.body promote.action promote.button assign.private ' +
    'assign.private.alone assign.private.merged attach.title attach.action record.live.notice everyone.action everyone.confirm ' +
    'everyone.stop everyone.shared everyone.stopped firstrun').split(' ');
  assert.equal(keys.length, 58);
  const p = await h.openPage();
  const seen = await p.page.evaluate((all) => ({
    version: KIVO_MEETINGS_AUDIENCE_COPY.version,
    keys: Object.keys(KIVO_MEETINGS_AUDIENCE_COPY.copy).sort(),
    unworded: all.filter((key) => !audienceT(key, { n: 2, name: 'Grace', other: 'Alan' }).trim() || audienceT(key, { n: 2 }) === key),
  }), keys);
  // The first-run line has words only when the service serves them; the first-run screen has its own.
  assert.deepEqual(seen, { version: 6, keys: [...keys].sort(), unworded: ['firstrun'] });
  await p.close();
});

// Where the words of a date are fixed, a German locale changes none of them.
test('fixed date words hold in any locale: the series weekday, a copied due date, a due day', async () => {
  const p = await h.openPage({ locale: 'de-DE' });
  const seen = await p.page.evaluate(() => {
    detailTitle = 'Planning';
    detailMeetingId = 'x';
    detailSummary = { tldr: 'Ship it.' };
    detailActions = [{ body: 'Send deck', status: 'open', due_at: '2026-10-05T00:00:00+00:00' }];
    recapEdit = null;
    return {
      series: seriesChip({ series_id: 's', captured_at: '2026-10-29T10:00:00', actions: { series_cadence: 'Every 2 weeks' } }),
      copied: recapCopyText('actions'),
      due: [formatDue('2026-10-20', new Date(2026, 5, 1)), formatDue('2027-01-15', new Date(2026, 5, 1))],
    };
  });
  assert.deepEqual(seen, { series: 'Every 2 weeks · Thursdays', copied: 'Action items\n- Send deck (due Oct 5, 2026)', due: ['20 Oct', '15 Jan 2027'] });
  await p.close();
});

// A recording held for review has no transcript to show yet: the Details pane says so beside the
// Transcript tab, and only while both hold.
test('a held recording without a transcript is named as being reviewed in Details and on the Transcript tab', async () => {
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done');
  const line = 'This recording is being reviewed. If it’s the right one, its transcript will appear here.';
  const cases = [
    { name: 'held, no transcript', review: { held: true, can_review: false }, transcript: false, shown: true },
    { name: 'held, with a transcript', review: { held: true, can_review: false }, transcript: true, shown: false },
    { name: 'not held', review: null, transcript: false, shown: false },
  ];
  for (const c of cases) {
    await p.page.evaluate(([id, review, transcript]) => openCapture(id, {
      id, title: 'Held call', summary_status: 'held', recording_review: review, transcript_available: transcript,
      sources: [{ label: 'This Mac', is_canonical: true, duration_seconds: 600 }],
    }), [meeting.id, c.review, c.transcript]);
    await p.page.waitForSelector('.detail-side .details');
    const seen = await p.page.evaluate(() => ({
      details: document.querySelector('.detail-side').textContent,
      transcript: document.querySelector('#detail-pane-transcript').textContent,
    }));
    assert.equal(seen.details.includes(line), c.shown, c.name + ': ' + seen.details);
    if (!c.transcript) assert.equal(seen.transcript.includes(line), c.shown, c.name + ': ' + seen.transcript);
  }
  await p.close();
});

// The service's audience words join the built-in ones by the Stories rule: a newer map's words
// count, except one that needs a placeholder nothing here fills; an older map changes nothing.
test('served audience words: a newer map refines the words, a new placeholder is left out, an older map is ignored', async () => {
  const served = (version) => ({
    workspace: 'Analytical Engines',
    copy: {
      version,
      copy: {
        'who.title': 'Who reads this',
        'who.everyone': 'And all of {workspace}',
        'who.notes': 'Your notes stay yours, {member}.',
        'merge.confirm': { one: '1 colleague will read it.', other: '{n} colleagues will read it.' },
      },
    },
  });
  const cases = [
    { version: 7, expected: ['Who reads this', 'And all of Analytical Engines', 'Your typed notes are only ever yours.', '2 colleagues will read it.', '1 colleague will read it.'] },
    { version: 5, expected: ['Who can see this', 'Plus everyone in Analytical Engines', 'Your typed notes are only ever yours.', '2 people on this meeting will be able to read your transcript. Your typed notes stay private.', '1 person on this meeting will be able to read your transcript. Your typed notes stay private.'] },
  ];
  for (const c of cases) {
    h.service.reset();
    h.service.script({ method: 'GET', path: 'meetings/audience-copy', status: 200, body: served(c.version), times: 0 });
    const p = await openSignedIn(h);
    await eventually(() => p.page.evaluate(() => audienceWorkspace === 'Analytical Engines'), 'the served words');
    const seen = await p.page.evaluate(() => [audienceT('who.title'), audienceT('who.everyone'), audienceT('who.notes'), audienceT('merge.confirm', { n: 2 }), audienceT('merge.confirm', { n: 1 })]);
    assert.deepEqual(seen, c.expected, 'version ' + c.version);
    await p.close();
  }
  h.service.reset();
});

// A label has no year: it is the year that puts the day nearest the meeting, with the label's weekday.
test('the series strip reads the service’s day and time labels, across a new year too', async () => {
  const p = await h.openPage();
  const days = await p.page.evaluate(() => [
    ['Thu, Oct 30', new Date(2025, 9, 30)],
    ['Fri, Jan 2', new Date(2025, 11, 30)],
    ['Tue, Dec 30', new Date(2026, 0, 2)],
    ['Oct 30', new Date(2025, 9, 1)],
    ['Someday', new Date(2025, 9, 1)],
  ].map(([label, near]) => {
    const day = seriesLabelDay(label, near.getTime());
    return day ? [day.getFullYear(), day.getMonth() + 1, day.getDate()].join('-') : null;
  }));
  assert.deepEqual(days, ['2025-10-30', '2026-1-2', '2025-12-30', '2025-10-30', null]);
  const times = await p.page.evaluate(() => ['9:00 AM', '12:15 PM', '12:05 AM', '7:30 pm', 'noon'].map(seriesLabelTime));
  assert.deepEqual(times, ['9:00', '12:15', '0:05', '19:30', 'noon']);
  await p.close();
});

test('the series strip: Today by the page’s clock, the pill words, opened on the current pill, folding and Open series', async () => {
  h.service.reset();
  // The page's clock reads Thursday 30 October 2025, 08:00.
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2025, 9, 30, 8, 0) }) });
  const days = ['Thu, Sep 4', 'Thu, Sep 11', 'Thu, Sep 18', 'Thu, Sep 25', 'Thu, Oct 2', 'Thu, Oct 9', 'Thu, Oct 16', 'Thu, Oct 23', 'Thu, Oct 30', 'Thu, Nov 6', 'Thu, Nov 13', 'Thu, Nov 20'];
  const instances = (current) => days.map((label_date, i) => ({
    id: 'inst-' + i, label_date, label_time: '9:00 AM', is_current: i === current,
    recorded: i === 3, has_summary: i === 5, is_past: i <= current,
  }));
  const [meeting] = workspaceMeetings(h);
  const show = (current, extra = {}) => p.page.evaluate(([id, list, more]) => openCapture(id, { id, title: 'Weekly sync', series_id: 's-strip', series_instances: list, ...more }), [meeting.id, instances(current), extra]);
  const pills = () => p.page.$$eval('.series-pill', (nodes) => nodes.map((n) => n.querySelector('.fine').textContent));

  await show(8);
  await eventually(() => p.page.isVisible('.series-strip'), 'the strip');
  // The service's US English labels are written in the member's style (British here), as every
  // other date and time on the page is.
  assert.match(await p.page.textContent('.series-strip-head'), /This series.*12 meetings · this one Thu 30 Oct.*Open series/);
  const words = await pills();
  assert.equal(words[8], 'Today · 9:00');
  assert.deepEqual([words[3], words[5], words[0], words[9]], ['Recorded', 'Recorded', '9:00', 'Upcoming']);
  const dates = await p.page.$$eval('.series-pill > span:first-child', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(dates, await p.page.evaluate((labels) => labels.map((label) => {
    const [, month, day] = /(\w{3}) (\d+)$/.exec(label);
    return formatDate(new Date(2025, ['Sep', 'Oct', 'Nov'].indexOf(month) + 8, Number(day)), 'weekdayDay');
  }), days));
  // The strip opens scrolled to the meeting on screen.
  const placed = () => p.page.evaluate(() => {
    const strip = document.querySelector('#series-pills').getBoundingClientRect();
    const pill = document.querySelector('.series-pill.current').getBoundingClientRect();
    return { scrolled: document.querySelector('#series-pills').scrollLeft > 0, inside: pill.left >= strip.left - 1 && pill.right <= strip.right + 1 };
  });
  assert.deepEqual(await placed(), { scrolled: true, inside: true });

  // A meeting whose start is known writes the time as the rest of the screen does (the member's
  // British clock here), not in the service's label style.
  await show(8, { captured_at: new Date(2025, 9, 30, 14, 30).toISOString() });
  await eventually(async () => (await pills())[8] === 'Today · 14:30', 'the time in the member’s style');

  // Another day's meeting of the series reads "This one".
  await show(10);
  await eventually(async () => (await pills())[10] === 'This one · 9:00', 'This one');
  assert.deepEqual(await placed(), { scrolled: true, inside: true });

  // Folding hides the pills and stays folded as another meeting opens; unfolding scrolls again.
  await p.page.click('#series-fold');
  assert.equal(await p.page.isHidden('#series-pills'), true);
  assert.equal(await p.page.getAttribute('#series-fold', 'aria-expanded'), 'false');
  await show(8);
  await eventually(async () => (await p.page.textContent('.series-strip-head')).includes('this one Thu 30 Oct'), 'the next meeting');
  assert.equal(await p.page.isHidden('#series-pills'), true);
  await p.page.click('#series-fold');
  assert.equal(await p.page.isVisible('#series-pills'), true);
  assert.deepEqual(await placed(), { scrolled: true, inside: true });

  // A series hub with one instance still shows the strip, for "Open series"; none at all shows none.
  await show(0, { series_instances: instances(0).slice(0, 1) });
  await eventually(async () => (await p.page.locator('.series-pill').count()) === 1, 'one pill');
  await show(0, { series_id: null, series_instances: instances(0).slice(0, 1) });
  await eventually(async () => (await p.page.locator('.series-strip').count()) === 0, 'no strip');

  await show(8);
  await eventually(() => p.page.isVisible('#series-open'), 'Open series');
  await p.page.click('#series-open');
  await eventually(() => h.service.requests('series/s-strip').length === 1, 'the hub');
  assert.equal(await p.page.evaluate(() => currentView()), 'series');
  await p.close();
});
