// The stand-in's library routes over HTTPS: folders kept across a restart, paging a folder of
// thousands of meetings, recap drafts that become ready after polls, the recap link (and the page it
// opens) and renames.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { readRunKey, signLink } from './run-key.mjs';
import { startFakeService } from './server.mjs';
import { apiCaller } from './test_client.mjs';

const stateDir = mkdtempSync(path.join(os.tmpdir(), 'kivo-library-'));
after(() => rmSync(stateDir, { recursive: true, force: true }));


test('a filed meeting and a renamed one are still there after the stand-in restarts', async () => {
  let service = await startFakeService({ stateDir, clean: true });
  const bearer = service.tokenFor('u-ada');
  let call = apiCaller(service, bearer);
  const meeting = service.workspace.of('u-ada').meetings.find((m) => m.has_capture && m.kind !== 'note');
  const made = await call('POST', 'folders', { name: 'Board', space: 'private', icon: null, description: null });
  assert.equal(made.status, 201);
  const folderId = made.body.folder.id;
  assert.deepEqual((await call('POST', `folders/${folderId}/items`, { meeting_id: meeting.id })).body, { added: 1 });
  assert.deepEqual((await call('POST', `folders/${folderId}/items`, { meeting_id: meeting.id })).body, { added: 0 }, 'filing twice adds nothing');
  assert.equal((await call('PATCH', `meetings/${meeting.id}`, { title: 'Renamed board meeting' })).status, 200);
  await service.close();

  service = await startFakeService({ stateDir, port: 0 });
  call = apiCaller(service, bearer);
  const folder = (await call('GET', `folders/${folderId}`)).body;
  assert.deepEqual(folder.items.map((row) => row.id), [meeting.id]);
  assert.equal(folder.items[0].title, 'Renamed board meeting');
  const spaces = (await call('GET', 'folders')).body.spaces;
  assert.deepEqual(spaces.map((s) => s.key), ['private', 'shared', 'workspace']);
  assert.ok(spaces[0].folders.some((f) => f.id === folderId && f.count === 1));
  await service.close();
});

test('a folder of 5,000 meetings comes a page at a time and refuses the next one', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  const ids = service.workspace.of('u-ada').meetings.map((m) => m.id);
  const folderId = (await call('POST', 'folders', { name: 'Everything', space: 'private' })).body.folder.id;
  const folder = service.library.members['u-ada'].folders.find((f) => f.id === folderId);
  folder.items = Array.from({ length: 5000 }, (_, i) => ({ meeting_id: ids[i % ids.length], added_by: 'Ada' }));
  const first = (await call('GET', `folders/${folderId}`)).body;
  assert.equal(first.folder.count, 5000);
  assert.equal(first.next_page, 2);
  const last = (await call('GET', `folders/${folderId}?page=100`)).body;
  assert.equal(last.next_page, null);
  folder.items = Array.from({ length: 5000 }, () => ({ meeting_id: ids[0], added_by: 'Ada' }));
  const refused = await call('POST', `folders/${folderId}/items`, { meeting_id: ids[1] });
  assert.equal(refused.status, 422);
  await service.close();
});

test('a folder lists its meetings newest first, whatever order they were filed in', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  try {
    const recorded = service.workspace.of('u-ada').meetings.filter((m) => m.has_capture);
    const launch = (await call('GET', 'folders')).body.spaces.flatMap((s) => s.folders).find((f) => f.name === 'Launch');
    const folderId = (await call('POST', 'folders', { name: 'Mixed', space: 'private' })).body.folder.id;
    for (const m of [recorded[5], recorded[40], recorded[0], recorded[20]]) await call('POST', `folders/${folderId}/items`, { meeting_id: m.id });
    for (const id of [launch.id, folderId]) {
      const { items } = (await call('GET', `folders/${id}`)).body;
      const times = items.map((row) => Date.parse(row.captured_at));
      assert.ok(times.length >= 3, id);
      assert.deepEqual(times, [...times].sort((a, b) => b - a), `folder ${id} is newest first`);
    }
  } finally {
    await service.close();
  }
});

test('shared notes compare lengths that differ by what the difference says', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  try {
    const shared = [];
    for (const m of service.workspace.of('u-ada').meetings.filter((x) => x.has_capture && x.kind !== 'note').slice(0, 12)) {
      const notes = (await call('GET', `meetings/${m.id}`)).body.shared_notes;
      if (notes) shared.push({ m, notes });
    }
    assert.ok(shared.length >= 2, 'some meetings have Grace\'s notes');
    for (const { m, notes } of shared) {
      const answer = (await call('GET', `meetings/${m.id}/other-notes/${notes.other_notes[0].owner_meeting_id}`)).body;
      const more = Number(/Grace recorded (\d+) more minutes/.exec(answer.differences.find((d) => d.kind === 'coverage').text)[1]);
      assert.equal(answer.theirs.minutes - answer.mine.minutes, more, m.title);
      assert.equal(notes.other_notes[0].minutes, answer.theirs.minutes, 'the chip and the comparison agree');
      assert.equal(answer.theirs.decisions.filter((d) => d.only_theirs).length, 1, 'one decision only in Grace’s');
    }
  } finally {
    await service.close();
  }
});

test('a draft is queued, turns ready after polls, and accepting on a moved recap answers 409', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  const m = service.workspace.of('u-ada').meetings.find((x) => x.summary);
  const asked = await call('POST', `meetings/${m.id}/summary/drafts`, { mode: 'rewrite', template: 'kivo:sales', length: 'short', request: '', keep_edits: true });
  assert.equal(asked.body.draft.status, 'queued');
  assert.equal(asked.body.draft.template.name, 'Sales call');
  let current = (await call('GET', `meetings/${m.id}/summary/drafts/current`)).body.draft;
  assert.equal(current.status, 'queued');
  current = (await call('GET', `meetings/${m.id}/summary/drafts/current`)).body.draft;
  assert.equal(current.status, 'ready');
  assert.equal(current.changes.length, 5);
  m.versions.unshift({ id: 'someone-else', summary: m.summary });
  const refused = await call('POST', `meetings/${m.id}/summary/drafts/${current.id}/accept`, { changes: ['c1', 'c2'] });
  assert.equal(refused.status, 409);
  assert.equal(refused.body.error, 'changed');
  await service.close();
});

test('the recap link turns on, rotates, changes audience and keeps the invited people', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  const m = service.workspace.of('u-ada').meetings.find((x) => x.has_capture && x.attendees.some((a) => !a.is_me && a.user_id));
  assert.equal((await call('GET', `meetings/${m.id}/share`)).body.active, false);
  const on = (await call('POST', `meetings/${m.id}/share`)).body;
  const rotated = (await call('POST', `meetings/${m.id}/share/rotate`)).body;
  assert.notEqual(on.url, rotated.url);
  assert.equal((await call('PUT', `meetings/${m.id}/share`, { audience: 'public' })).body.audience, 'public');
  assert.equal((await call('PUT', `meetings/${m.id}/share`, { audience: 'everyone' })).status, 422);
  const person = (await call('GET', `meetings/${m.id}/share/people?q=`)).body.people[0];
  const invited = (await call('PUT', `meetings/${m.id}/share/invited`, { user_ids: [person.id] })).body.invited;
  assert.deepEqual(invited, [{ id: person.id, name: person.name }]);
  await service.close();
});

// What a browser gets for a link the stand-in handed out, opened from Kivo, which signs it with the
// run's key: {status, text}.
function open(service, link) {
  const url = new URL(link);
  const signed = url.origin + signLink(readRunKey(service.runKeyFile), url.pathname + url.search, Math.floor(Date.now() / 1000) + 600);
  return new Promise((resolve, reject) => {
    // A connection of its own, never one the stand-in may be closing (test_client.mjs says why).
    https.get(signed, { ca: readFileSync(service.certPath), agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    }).on('error', reject);
  });
}

test('a recap link and the week page point at the stand-in itself, port included, and open there while on', async () => {
  const service = await startFakeService();
  const call = apiCaller(service, service.tokenFor('u-ada'));
  try {
    const m = service.workspace.of('u-ada').meetings.find((x) => x.summary_status === 'done' && x.visibility !== 'private');
    const on = (await call('POST', `meetings/${m.id}/share`)).body;
    assert.ok(on.url.startsWith(`${service.origin}/r/`), on.url);
    const page = await open(service, on.url);
    assert.equal(page.status, 200);
    assert.ok(page.text.includes(m.title.replace(/&/g, '&amp;')) && page.text.includes('Only people invited'), page.text);
    const rotated = (await call('POST', `meetings/${m.id}/share/rotate`)).body;
    assert.deepEqual([(await open(service, on.url)).status, (await open(service, rotated.url)).status], [404, 200], 'the old address goes');
    await call('DELETE', `meetings/${m.id}/share`);
    assert.equal((await open(service, rotated.url)).status, 404, 'a link turned off opens nothing');

    const week = (await call('GET', 'brief')).body.week;
    assert.equal(week.url, `${service.origin}/me/week`);
    const weekPage = await open(service, week.url);
    assert.equal(weekPage.status, 200);
    assert.ok(weekPage.text.includes('Your week') && weekPage.text.includes('Launch go/no-go'), weekPage.text);
    for (const row of (await call('GET', 'meetings/shared-with-workspace')).body.items.filter((item) => item.url))
      assert.equal((await open(service, row.url)).status, 200, row.url);
  } finally {
    await service.close();
  }
});
