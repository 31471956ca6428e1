// The meeting detail: opening (only the last open paints), the header, the menu's gates, Join,
// recording into a meeting, the Summary tab's edits, conflicts, history and copies, and waiting
// for the recap.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { line, openCapturePage } from './capture_fixture.mjs';
import { eventually as settle, startHarness } from './harness.mjs';
import { openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what, ms = 20000) => settle(check, what, ms);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const recapped = () => workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.versions.length === 1 && m.series_id && m.action_items.length);

async function openDetail(p, id) {
  await p.page.evaluate((key) => openCapture(key), id);
  await eventually(async () => (await p.page.evaluate(() => detailMeetingId)) === id && (await p.page.isVisible('.detail-title')), 'the meeting');
}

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
  }));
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
  await p.page.screenshot({ path: '/tmp/kivo-detail-recap.png' });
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

test('Summary: edits by path, a 409 keeps the member\'s words, history preview, restore and undo', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = recapped();
  await openDetail(p, meeting.id);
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
    return { all: recapCopyText('all'), plainString: normaliseRecap('just text'), count: recapChangeCount(normaliseRecap({ decisions: ['a'], themes: [{ title: 't', points: ['p'] }] }), normaliseRecap({ themes: [{ title: 't', points: ['p', 'q'] }] })) };
  });
  assert.equal(seen.all, [
    'Planning', 'Ship it.', 'Decisions\n- Go', 'Open questions\n- Who?', 'Action items\n- Send deck (Ada, due Oct 5, 2026)',
    'Topics discussed\n\nPlain topic\n\nLaunch (Ada)\n- Flag first (Bo)\n  - a\n- loose',
  ].join('\n\n'));
  assert.equal(seen.plainString.tldr, 'just text');
  assert.equal(seen.count, 2);
  await p.close();
});
