// The stand-in's sample workspace over its HTTPS routes: the feed and its older pages, search,
// recaps written after a capture lands and kept across restarts, recurrence labels, edits that
// conflict, bulk limits and scripted statuses.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeService } from './server.mjs';
import { apiCaller, atPinnedClocks } from './test_client.mjs';
import { buildWorkspaceData } from './workspace-data.mjs';
import { sampleMembers } from './sample-data.mjs';
import { createWorkspace, recapOfCapture } from './workspace.mjs';

let service;
let call;
before(async () => {
  service = await startFakeService({ recapDelayMs: 300 });
  call = apiCaller(service, service.tokenFor('u-ada'));
});
after(() => service?.close());

// The meeting once its recap run has ended (the stand-in writes it `recapDelayMs` after the capture
// lands): read again until it is no longer queued or running.
async function settledMeeting(id) {
  for (const end = Date.now() + 30000; ;) {
    const meeting = (await call('GET', 'meetings/' + id)).body;
    if (!['queued', 'running'].includes(meeting.summary_status) || Date.now() > end) return meeting;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}


test('the feed, its older pages and the search reach every meeting of three months exactly once', async () => {
  const feed = (await call('GET', 'timeline')).body;
  const upcoming = feed.items.filter((row) => row.upcoming);
  assert.ok(upcoming.length >= 8, 'a week of upcoming meetings');
  assert.ok(new Set(upcoming.map((row) => new URL(row.conference_url).hostname)).size >= 5, 'several meeting apps');
  const seen = new Set(feed.items.map((row) => row.id));
  let cursor = feed.past_before;
  assert.ok(cursor, 'more than the window');
  while (cursor) {
    const page = (await call('GET', 'timeline?before=' + encodeURIComponent(cursor))).body;
    for (const row of page.items) {
      assert.ok(!seen.has(row.id), 'no row twice');
      seen.add(row.id);
    }
    cursor = page.past_before;
  }
  const all = service.workspace.of('u-ada').meetings;
  assert.equal(seen.size, all.length);
  // Three months of past meetings: 107 to 115 of them, by the weekday and the hour.
  assert.ok(all.filter((m) => Date.parse(m.captured_at) < Date.now()).length >= 100);
  assert.ok(all.some((m) => m.kind === 'note' && m.visibility === 'private'));

  const first = (await call('GET', 'timeline?q=' + encodeURIComponent('stand-up'))).body;
  assert.equal(first.items.length, 25);
  assert.equal(first.search.next_page, 2);
  const second = (await call('GET', 'timeline?q=stand-up&page=2')).body;
  assert.ok(second.items.every((row) => /stand-up/i.test(row.title)));
});

test('a saved capture gets its recap a moment later, on the meeting it was recorded into', async () => {
  const target = (await call('GET', 'brief')).body.meetings[0];
  const line = (text, at) => JSON.stringify({ speaker: 'me', text, at });
  const saved = await call('POST', 'captures', {
    client_capture_uuid: 'cap-workspace-1',
    meeting_id: target.id,
    title: target.title,
    transcript_jsonl: [line('We ship on Friday.', 1), line('Grace owns the deck.', 5)].join('\n'),
    duration_seconds: 9,
  });
  assert.equal(saved.body.id, target.id);
  const waiting = (await call('GET', 'meetings/' + target.id)).body;
  assert.ok(['queued', 'running'].includes(waiting.summary_status));
  const done = await settledMeeting(target.id);
  assert.equal(done.summary_status, 'done');
  assert.match(done.summary.tldr, /We ship on Friday/);
  const transcript = (await call('GET', `meetings/${target.id}/transcript`)).body;
  assert.deepEqual(transcript.utterances.map((u) => u.text), ['We ship on Friday.', 'Grace owns the deck.']);
});

test('a recording with no words has an empty transcript; with no notes either, no recap', async () => {
  const meetings = (await call('GET', 'brief')).body.meetings;
  const blank = [JSON.stringify({ speaker: 'me', text: '  ', at: 1 }), 'not json'].join('\n');
  // [what was sent, into a sample meeting or a new note, the recap status]
  const cases = [
    [{ transcript_jsonl: '' }, meetings[1].id, 'nothing_heard'],
    [{ transcript_jsonl: blank }, null, 'nothing_heard'],
    [{ transcript_jsonl: '', notes: '- call Grace' }, meetings[2].id, 'done'],
  ];
  for (const [index, [sent, meetingId, status]] of cases.entries()) {
    const saved = await call('POST', 'captures', { client_capture_uuid: `cap-silent-${index}`, title: 'Quiet', duration_seconds: 30, ...sent, ...(meetingId ? { meeting_id: meetingId } : {}) });
    const id = saved.body.id;
    const transcript = (await call('GET', `meetings/${id}/transcript`)).body;
    assert.deepEqual([transcript.utterances, transcript.paragraphs], [[], []], `case ${index}: no line credited to anyone`);
    const meeting = await settledMeeting(id);
    assert.equal(meeting.summary_status, status, `case ${index}`);
    if (status === 'nothing_heard') assert.equal(meeting.summary, null, `case ${index}`);
    else assert.deepEqual(meeting.summary.themes.map((t) => t.title), ['Your notes'], `case ${index}`);
  }
});

test('a capture saved without a title is named from its recap once the recap is written', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const recapDelayMs = 4000;
  const workspace = createWorkspace({ members: sampleMembers(), recapDelayMs });
  t.after(() => workspace.close());
  const heard = (...texts) => texts.map((text, at) => JSON.stringify({ speaker: 'me', text, at })).join('\n');
  const titleOf = (id) => workspace.of('u-ada').byId.get(id).title;
  const listed = (id) => workspace.handle('GET', 'timeline', new URL('https://localhost/api/desktop/v1/timeline'), 'u-ada').body.items.find((row) => row.id === id)?.title;
  const opened = (id) => workspace.handle('GET', `meetings/${id}`, new URL(`https://localhost/api/desktop/v1/meetings/${id}`), 'u-ada').body.title;
  // [what was sent, the name once the recap is written]
  const cases = [
    [{ transcript_jsonl: heard('we have a problem. See you tomorrow.') }, 'We have a problem'],
    [{ notes: '- call Grace about the deck\n- book the room' }, 'Call Grace about the deck'],
    [{ transcript_jsonl: heard('Before we start I want to go through every open question from the launch review one by one.') }, 'Before we start I want to go through every open question…'],
    [{ title: 'Board prep', transcript_jsonl: heard('We ship on Friday.') }, 'Board prep'],
    [{ title: '   ', transcript_jsonl: heard('We ship on Friday.') }, 'We ship on Friday'],
    [{ transcript_jsonl: '' }, 'Untitled capture'],
  ];
  const saved = (sent, i, options) =>
    workspace.captureSaved('u-ada', `m-named-${i}`, { client_capture_uuid: `cap-named-${i}`, duration_seconds: 30, ...sent }, options);
  cases.forEach(([sent], i) => saved(sent, i));
  cases.forEach(([sent], i) => assert.equal(titleOf(`m-named-${i}`), sent.title?.trim() || 'Untitled capture', `case ${i}: before its recap`));
  t.mock.timers.tick(recapDelayMs);
  cases.forEach(([, name], i) => assert.deepEqual([titleOf(`m-named-${i}`), listed(`m-named-${i}`), opened(`m-named-${i}`)], [name, name, name], `case ${i}`));

  // A capture the member renamed before its recap keeps that name, and a later recap renames nothing.
  saved(cases[0][0], 'renamed');
  workspace.of('u-ada').byId.get('m-named-renamed').title = 'Ada’s call';
  t.mock.timers.tick(recapDelayMs);
  workspace.handle('POST', 'meetings/m-named-0/summary', null, 'u-ada', null);
  workspace.of('u-ada').byId.get('m-named-1').title = 'Deck follow-up';
  workspace.handle('POST', 'meetings/m-named-1/summary', null, 'u-ada', null);
  t.mock.timers.tick(recapDelayMs);
  assert.deepEqual(['renamed', 0, 1].map((i) => titleOf(`m-named-${i}`)), ['Ada’s call', 'We have a problem', 'Deck follow-up']);

  // Read back at a restart, a kept capture is named at once, as its recap is written at once.
  cases.forEach(([sent, name], i) => {
    saved(sent, `kept-${i}`, { atOnce: true });
    assert.equal(titleOf(`m-named-kept-${i}`), name, `kept case ${i}`);
  });
});

test('the sample workspace reads as written by people: nothing said or listed twice in one place', async () => {
  const repeats = (list) => list.filter((item, index) => list.indexOf(item) !== index);
  const sentences = (text) => text.split(/(?<=[.?!])\s+/);
  for (const member of ['u-ada', 'u-grace']) {
    const memberCall = apiCaller(service, service.tokenFor(member));
    for (const m of service.workspace.of(member).meetings) {
      const where = `${m.title} (${m.id})`;
      const recaps = [m.summary, ...m.versions.map((v) => v.summary)].filter(Boolean);
      for (const recap of recaps) {
        assert.deepEqual(repeats(recap.themes.map((t) => t.title)), [], `${where}: topics`);
        assert.deepEqual(repeats(recap.themes.flatMap((t) => t.points.flatMap((p) => [p.text, ...p.subpoints]))), [], `${where}: bullets`);
        assert.deepEqual(repeats(recap.decisions ?? []), [], `${where}: decisions`);
      }
      assert.deepEqual(repeats(m.talking_points.map((p) => p.body)), [], `${where}: talking points`);
      for (const p of m.talking_points) assert.ok(p.body_html.startsWith(`<p>${p.body}`), `${where}: a talking point says one thing`);
      assert.deepEqual(repeats(m.action_items.map((item) => item.body)), [], `${where}: action items`);
      if (!m.has_capture) continue;
      const transcript = (await memberCall('GET', `meetings/${m.id}/transcript`)).body;
      for (const p of transcript.paragraphs) assert.deepEqual(repeats(sentences(p.text)), [], `${where}: a paragraph`);
      transcript.utterances.forEach((u, i) => assert.notEqual(u.text, transcript.utterances[i + 1]?.text, `${where}: line ${i}`));
    }
  }
});

test('typed notes are summarised in a handful of their lines, however long the note; what was said in a few topics', () => {
  const lines = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  // A note of 201,648 lines (about 20 MiB), the member typing as they went.
  const long = lines(201648, (i) => `- ${i}: we went through the numbers again and agreed to ship behind a flag first`).join('\n');
  const spoken = lines(200000, (i) => ({ speaker: 'me', text: `Sentence ${i} was said. And so was its echo ${i}.`, at: i }));
  // [what was said, what was typed, the points of "Your notes"]
  const cases = [
    [[], '- call Grace\n- book the room\n\n- call Grace', ['call Grace', 'book the room']],
    [[], long, ['0:', '40329:', '80659:', '120988:', '161318:', '201647:']],
    [[], 'x'.repeat(50000), ['x'.repeat(199) + '…']],
    [spoken, '', null],
  ];
  for (const [said, typed, points] of cases) {
    const recap = recapOfCapture(said, typed);
    const notes = recap.themes.find((t) => t.title === 'Your notes');
    if (points === null) assert.equal(notes, undefined);
    else assert.deepEqual(notes.points.map((p) => (p.text.length > 20 && !p.text.endsWith('…') ? p.text.split(' ')[0] : p.text)), points);
    assert.ok(recap.themes.length <= 9, 'eight topics heard at most, and the notes');
    assert.ok(recap.themes.every((t) => t.title.length <= 200 && t.points.every((p) => p.text.length <= 200)), 'no line longer than a line');
    assert.ok(recap.tldr.length <= 240);
  }
});

// Saves eight notes of the minutes before `now` in no particular order, then reads the feed: what
// is ahead soonest first, what has begun newest first, the notes among them newest first.
async function assertFeedOrder(call, now, label) {
  const minutes = [3, 7, 1, 8, 2, 6, 4, 5];
  for (const k of minutes) {
    const at = new Date(now - k * 60000).toISOString();
    await call('POST', 'captures', { client_capture_uuid: 'cap-today-' + k, kind: 'note', title: `Today ${k} min ago`, started_at: at, ended_at: at, duration_seconds: 3 });
  }
  const items = (await call('GET', 'timeline')).body.items;
  const starts = (rows) => rows.map((row) => Date.parse(row.captured_at));
  const ahead = starts(items.filter((row) => row.upcoming));
  const begun = starts(items.filter((row) => !row.upcoming));
  assert.deepEqual(ahead, [...ahead].sort((a, b) => a - b), `${label}: ahead: soonest first`);
  assert.deepEqual(begun, [...begun].sort((a, b) => b - a), `${label}: begun: newest first`);
  assert.deepEqual(items.filter((row) => /^Today \d min ago$/.test(row.title)).map((row) => row.title), [1, 2, 3, 4, 5, 6, 7, 8].map((k) => `Today ${k} min ago`), label);
  return items;
}

test('the feed lists what is ahead soonest first, then today\'s and the past newest first', async () => {
  await assertFeedOrder(call, Date.now(), 'now');
  // Around midnight, east and west of UTC, with the next meeting recorded a few minutes before it
  // starts: "today" is the member's local day, and a meeting begun early is not in the past.
  await atPinnedClocks(async ({ label, now }) => {
    const pinned = await startFakeService({ recapDelayMs: 60000, now: () => now });
    try {
      const pinnedCall = apiCaller(pinned, pinned.tokenFor('u-ada'));
      const next = (await pinnedCall('GET', 'brief')).body.meetings.find((m) => Date.parse(m.starts_at) > now);
      const early = new Date(now).toISOString();
      await pinnedCall('POST', 'captures', { client_capture_uuid: 'cap-early', meeting_id: next.id, title: next.title, started_at: early, ended_at: early, duration_seconds: 3 });
      const items = await assertFeedOrder(pinnedCall, now, label);
      const localDay = (ms) => new Date(ms).toDateString();
      const wrongDay = items.filter((row) => row.today !== (localDay(Date.parse(row.captured_at)) === localDay(now)));
      assert.deepEqual(wrongDay.map((row) => `${row.title} ${row.captured_at} today: ${row.today}`), [], `${label}: today by the local day`);
    } finally {
      await pinned.close();
    }
  });
});

test('a transcript talks about its own meeting, and a long one rarely says a sentence twice', async () => {
  const sentences = (utterances) => utterances.flatMap((u) => u.text.split(/(?<=[.?!])\s+/));
  let longest = [];
  for (const m of service.workspace.of('u-ada').meetings.filter((x) => x.has_capture && !x.captureLines)) {
    const said = sentences((await call('GET', `meetings/${m.id}/transcript`)).body.utterances);
    const where = `${m.title} (${m.id}, ${said.length} sentences)`;
    assert.ok(new Set(said).size >= 0.85 * said.length, `${where}: ${new Set(said).size} distinct`);
    const topics = (m.summary?.themes ?? []).map((t) => t.title.toLowerCase());
    if (topics.length) assert.ok(said.some((x) => topics.some((topic) => x.toLowerCase().includes(topic))), `${where}: about its topics`);
    if (said.length > longest.length) longest = said;
  }
  assert.ok(longest.length > 300, 'an hour or more');
  assert.ok(new Set(longest).size > 300, `the longest says ${new Set(longest).size} different sentences`);
});

test('the meeting on now is today\'s at every hour, just after midnight too', () => {
  for (const [hour, minute] of [[0, 3], [0, 9], [10, 0], [23, 59]]) {
    const now = new Date(2026, 11, 16, hour, minute, 30).getTime();
    const onNow = buildWorkspaceData({ id: 'u-ada', name: 'ada lovelace' }, now).meetings.find((m) => m.title === 'Launch go/no-go');
    const start = Date.parse(onNow.captured_at);
    const at = `${hour}:${minute}`;
    assert.ok(start <= now && Date.parse(onNow.ends_at) > now, `${at}: on now`);
    assert.equal(new Date(start).getDate(), 16, `${at}: today`);
  }
});

test('a note dated a moment ahead of the service by the client\'s clock is in the past of the feed', async () => {
  const ahead = new Date(Date.now() + 5000).toISOString();
  const saved = await call('POST', 'captures', { client_capture_uuid: 'cap-ahead-1', title: 'Clock ahead', started_at: ahead, ended_at: ahead, duration_seconds: 3 });
  const row = (await call('GET', 'timeline')).body.items.find((item) => item.id === saved.body.id);
  assert.equal(row.upcoming, false);
});

test('a recap saved on a stale base is refused with "changed"; history and restore follow the versions', async () => {
  const id = service.workspace.of('u-ada').meetings.find((m) => m.summary_status === 'done' && m.versions.length === 1).id;
  const meeting = (await call('GET', 'meetings/' + id)).body;
  const base = meeting.summary_edit.summary_id;
  const edited = { ...meeting.summary, tldr: 'Edited once.' };
  const first = await call('PATCH', `meetings/${id}/summary`, { base_summary_id: base, summary: edited });
  assert.equal(first.status, 200);
  const stale = await call('PATCH', `meetings/${id}/summary`, { base_summary_id: base, summary: { ...edited, tldr: 'Edited twice.' } });
  assert.equal(stale.status, 409);
  assert.equal(stale.body.error, 'changed');
  const versions = (await call('GET', `meetings/${id}/summary/versions`)).body.versions;
  assert.deepEqual(versions.map((v) => [v.source, v.current]), [['edit', true], ['first', false]]);
  assert.equal((await call('POST', `meetings/${id}/summary/versions/${versions[0].id}/restore`, { base_summary_id: versions[0].id })).status, 422);
  const restored = await call('POST', `meetings/${id}/summary/versions/${versions[1].id}/restore`, { base_summary_id: versions[0].id });
  assert.equal(restored.status, 200);
  assert.equal(restored.body.summary.tldr, meeting.summary.tldr);
});

test('the meeting menu\'s actions change the meeting: everyone reads it (and the workspace lists it), it moves, it is skipped, its invites go', async () => {
  // Their own member, so the other tests' workspace stays as it was.
  const own = apiCaller(service, service.tokenFor('u-grace'));
  const meetings = service.workspace.of('u-grace').meetings;
  const get = async (id) => (await own('GET', 'meetings/' + id)).body;
  const row = async (id) => (await own('GET', 'timeline')).body.items.find((r) => r.id === id);
  const listed = async () => (await own('GET', 'meetings/shared-with-workspace')).body.items;

  const shared = meetings.findLast((m) => m.visibility === 'workspace' && m.has_capture && !m.everyone && m.attendees.length > 2);
  assert.equal((await own('POST', `meetings/${shared.id}/share-with-workspace`)).status, 200);
  let meeting = await get(shared.id);
  assert.deepEqual([meeting.readers.audience, meeting.readers.label, meeting.workspace_share.can_share, meeting.workspace_share.can_unshare], ['everyone', 'Everyone in Analytical Engines', false, true]);
  assert.equal((await row(shared.id)).readers.audience, 'everyone');
  assert.deepEqual((await listed())[0], { id: shared.id, title: shared.title, captured_at: shared.captured_at, readable: true, url: null }, 'the latest share first');
  assert.equal((await own('DELETE', `meetings/${shared.id}/share-with-workspace`)).status, 200);
  meeting = await get(shared.id);
  assert.deepEqual([meeting.readers.audience, meeting.workspace_share.can_share, meeting.workspace_share.can_unshare], ['shared', true, false]);
  assert.ok(!(await listed()).some((item) => item.id === shared.id));
  const note = meetings.find((m) => m.visibility === 'private');
  assert.equal((await own('POST', `meetings/${note.id}/share-with-workspace`)).status, 422, 'a private note is shared with its people first');

  // Moved to the day after tomorrow at 15:00, keeping its length; the brief follows.
  const ahead = (await own('GET', 'brief')).body.meetings.find((m) => !m.title.includes('stand-up') && Date.parse(m.starts_at) > Date.now());
  const length = Date.parse(ahead.ends_at) - Date.parse(ahead.starts_at);
  const when = new Date(Date.now() + 2 * 86400000);
  when.setHours(15, 0, 0, 0);
  assert.equal((await own('POST', `meetings/${ahead.id}/reschedule`, { starts_at: when.toISOString() })).status, 200);
  meeting = await get(ahead.id);
  assert.deepEqual([meeting.captured_at, Date.parse(meeting.ends_at) - Date.parse(meeting.captured_at)], [when.toISOString(), length]);
  assert.equal((await own('GET', 'brief')).body.meetings.find((m) => m.id === ahead.id).starts_at, when.toISOString());
  assert.equal((await own('POST', `meetings/${ahead.id}/reschedule`, { starts_at: 'soon' })).status, 422);

  // Skipped: off the brief, behind the member on the feed, no longer skippable.
  const occurrence = meetings.find((m) => m.scheduled && m.series_id && Date.parse(m.captured_at) > Date.now());
  assert.equal((await get(occurrence.id)).actions.can_skip, true);
  await own('POST', `meetings/${occurrence.id}/skip`);
  assert.ok(!(await own('GET', 'brief')).body.meetings.some((m) => m.id === occurrence.id));
  assert.deepEqual([(await row(occurrence.id)).upcoming, (await row(occurrence.id)).status, (await get(occurrence.id)).actions.can_skip], [false, 'cancelled', false]);

  // Invites sent: the meeting is on the calendar.
  const invited = meetings.find((m) => m.scheduled && !m.skipped && Date.parse(m.captured_at) > Date.now());
  assert.equal((await get(invited.id)).actions.can_send_invites, true);
  await own('POST', `meetings/${invited.id}/send-invites`);
  const { actions } = await get(invited.id);
  assert.deepEqual([actions.can_send_invites, actions.calendar_event_linked, actions.can_unlink_calendar], [false, true, true]);
});

// Ticks, drops and bulk-ticks the member's own items through `call`. The items' order follows the
// day (what is due first), so the item ticked in bulk is one still listed, never the one just dropped.
async function assertActionItems(call, label) {
  const items = (await call('GET', 'action-items')).body.action_items;
  assert.ok(items.length > 10 && items.every((item) => item.owner.id === 'u-ada' && item.meeting_title), label);
  const open = items.find((item) => item.status === 'open');
  assert.equal((await call('PATCH', 'action-items/' + open.id, { done: true })).body.status, 'done', label);
  assert.equal((await call('DELETE', 'action-items/' + open.id)).status, 204, label);
  assert.ok(!(await call('GET', 'action-items')).body.action_items.some((item) => item.id === open.id), label);
  assert.equal((await call('POST', 'action-items/bulk', { ids: Array.from({ length: 101 }, (_, i) => 'x' + i), action: 'done' })).status, 422, label);
  const kept = items.find((item) => item.id !== open.id);
  const bulk = (await call('POST', 'action-items/bulk', { ids: [kept.id, 'missing'], action: 'done' })).body;
  assert.deepEqual([bulk.updated.length, bulk.skipped.length], [1, 1], label);
}

test('action items: own items only, check-off and drop stick, bulk takes at most 100 ids', async () => {
  await assertActionItems(call, 'now');
  await atPinnedClocks(async ({ label, now }) => {
    const pinned = await startFakeService({ now: () => now });
    try {
      await assertActionItems(apiCaller(pinned, pinned.tokenFor('u-ada')), label);
    } finally {
      await pinned.close();
    }
  });
});

test('statuses are scriptable per route for the workspace routes too', async () => {
  service.script({ path: 'brief', status: 500 });
  service.script({ method: 'PATCH', path: 'action-items/nope', status: 429 });
  assert.equal((await call('GET', 'brief')).status, 500);
  assert.equal((await call('GET', 'brief')).status, 200);
  assert.equal((await call('PATCH', 'action-items/nope', { done: true })).status, 429);
});

test('a recording kept across a restart at another hour or day stays on its own meeting, at the time it was recorded', async () => {
  const stateDir = mkdtempSync(path.join(tmpdir(), 'kivo-workspace-state-'));
  // A Wednesday at 09:00: the stand-up at 09:30 is still ahead, so a restart later that day or the
  // next has more meetings behind it than the first start had.
  const recordedAt = new Date(2026, 11, 16, 9, 0).getTime();
  const line = (text, at) => JSON.stringify({ speaker: 'me', text, at });
  let first = await startFakeService({ stateDir, recapDelayMs: 60000, now: () => recordedAt });
  const bearer = first.tokenFor('u-ada');
  let call = apiCaller(first, bearer);
  const meetings = first.workspace.of('u-ada').meetings;
  const onNow = meetings.find((m) => m.title === 'Launch go/no-go');
  const yesterday = meetings.filter((m) => m.title === 'Team stand-up' && Date.parse(m.captured_at) < recordedAt).at(-1);
  const targets = [onNow, yesterday].map((m, i) => ({
    id: m.id, title: m.title, captured_at: m.captured_at,
    body: { client_capture_uuid: `cap-kept-${i}`, meeting_id: m.id, title: m.title, visibility: 'workspace', started_at: m.captured_at, ended_at: new Date(recordedAt).toISOString(), transcript_jsonl: line('We ship on Friday.', 1), duration_seconds: 30 },
  }));
  for (const target of targets) assert.equal((await call('POST', 'captures', target.body)).status, 201);
  await first.close();
  let again = null;
  try {
    for (const restartAt of [new Date(2026, 11, 16, 12, 0).getTime(), new Date(2026, 11, 17, 8, 0).getTime()]) {
      again = await startFakeService({ stateDir, recapDelayMs: 60000, now: () => restartAt });
      call = apiCaller(again, bearer);
      const feed = (await call('GET', 'timeline')).body.items;
      const when = new Date(restartAt).toString();
      for (const target of targets) {
        const meeting = (await call('GET', `meetings/${target.id}`)).body;
        assert.deepEqual([meeting.title, meeting.captured_at, meeting.summary_status], [target.title, target.captured_at, 'done'], `${when}: ${target.title}`);
      }
      const ahead = feed.filter((row) => row.has_capture && Date.parse(row.captured_at) > restartAt);
      assert.deepEqual(ahead.map((row) => row.title), [], `${when}: nothing recorded lies ahead`);
      await again.close();
      again = null;
    }
  } finally {
    await again?.close();
    rmSync(stateDir, { recursive: true, force: true });
  }
});

test('a series\' label names the days its meetings fall on, working days all, in the member\'s time zone, ahead and behind', () => {
  const names = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
  const labelFits = (label, start) => {
    if (label === 'Every weekday') return start.getDay() >= 1 && start.getDay() <= 5;
    if (label.startsWith('Monthly on the third ')) return label.endsWith(names[start.getDay()]) && Math.ceil(start.getDate() / 7) === 3;
    return label.includes(names[start.getDay()]);
  };
  const zone = process.env.TZ;
  try {
    for (const tz of ['UTC', 'Australia/Sydney', 'America/Los_Angeles']) {
      process.env.TZ = tz;
      // A Monday before the stand-up, a Thursday afternoon and a Sunday night.
      for (const now of [new Date(2026, 11, 14, 7, 0), new Date(2026, 11, 17, 16, 0), new Date(2026, 11, 20, 23, 30)]) {
        const meetings = buildWorkspaceData({ id: 'u-ada', name: 'ada lovelace' }, now.getTime()).meetings.filter((m) => m.recurrence);
        const labels = new Map();
        for (const m of meetings) {
          const start = new Date(m.captured_at);
          assert.ok(labelFits(m.recurrence, start), `${tz} ${now}: ${m.title} "${m.recurrence}" on ${start}`);
          assert.ok(start.getDay() >= 1 && start.getDay() <= 5, `${tz} ${now}: ${m.title} on a working day, not ${start}`);
          labels.set(m.series_id, [...new Set([...(labels.get(m.series_id) ?? []), m.recurrence])]);
        }
        assert.ok([...labels.values()].every((list) => list.length === 1), 'one label a series');
        assert.ok(meetings.filter((m) => m.scheduled).length >= 4, 'the series meet ahead too');
      }
    }
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});

// Ask and Stories read the service's clock, not the machine's: a service on a clock years away
// still finds its past meetings and stamps what changes at its own time.
test('Ask and Stories go by the clock the service was given', async () => {
  const now = new Date(2031, 4, 14, 10, 0).getTime();
  const pinned = await startFakeService({ now: () => now });
  try {
    const call = apiCaller(pinned, pinned.tokenFor('u-ada'));
    const asked = await call('POST', 'ask', { question: 'What did we decide about the launch?' });
    assert.equal(asked.status, 200);
    assert.ok(asked.body.citations.length > 0, JSON.stringify(asked.body));
    for (const cited of asked.body.citations) assert.ok(Date.parse(cited.date) <= now, cited.date);
    assert.equal((await call('POST', 'stories', { title: 'Then' })).status, 201);
    const drafts = (await call('GET', 'stories?state=drafts')).body.stories;
    assert.equal(drafts.find((row) => row.title === 'Then').updated_at, new Date(now).toISOString());
  } finally {
    await pinned.close();
  }
});
