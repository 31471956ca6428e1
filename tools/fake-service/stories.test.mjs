// The stand-in's Stories routes as a member's work moves through them: notes sent become ideas, an
// idea told becomes a draft, and a draft approved at the revision it shows is posted.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFakeService } from './server.mjs';
import { apiCaller } from './test_client.mjs';

let service;
let call;
before(async () => {
  service = await startFakeService();
  call = apiCaller(service, service.tokenFor('u-ada'));
});
after(() => service?.close());

const note = (hash, title, source = 'desktop_note') => ({
  hash, source, title, body: `${title}, in a few lines.`, occurred_at: '2026-12-14T09:00:00Z', redaction_summary: {}, previewed_at: '2026-12-14T10:00:00Z',
});
const titles = async (tab) => (await call('GET', `stories?state=${tab}`)).body.stories.map((row) => row.title);
// Approves a story at the revision and working version it shows, as the page does.
async function approve(id) {
  const shown = (await call('GET', `stories/${id}`)).body;
  return call('POST', `stories/${id}/post`, { revision_id: shown.story.current_revision_id ?? null, working_version: shown.story.working_version, channel_id: '', claims_confirmed: [] });
}

test('notes sent become ideas, one each, a repeat is a duplicate; a told idea is a draft that approving posts', async () => {
  const sent = await call('POST', 'stories/work-notes', { consent_version: 3, notes: [note('n-1', 'Faster builds'), note('n-2', 'Streaming export', 'mcp_seed')] });
  assert.deepEqual([sent.status, sent.body.accepted, sent.body.duplicates], [200, ['n-1', 'n-2'], []]);
  const repeat = await call('POST', 'stories/work-notes', { consent_version: 3, notes: [note('n-1', 'Faster builds')] });
  assert.deepEqual([repeat.body.accepted, repeat.body.duplicates], [[], ['n-1']]);
  assert.deepEqual(await titles('ideas'), ['Streaming export', 'Faster builds']);

  const row = (await call('GET', 'stories?state=ideas')).body.stories[1];
  assert.equal(row.state, 'candidate');
  const idea = (await call('GET', `stories/${row.id}`)).body;
  assert.equal(idea.mode, 'idea');
  assert.deepEqual(idea.signals.map((s) => [s.title, s.text]), [['Faster builds', 'Faster builds, in a few lines.']]);

  const told = await call('POST', `stories/${row.id}/tell`, {});
  assert.deepEqual([told.status, told.body.mode], [200, 'compose']);
  assert.match(told.body.body, /Faster builds, in a few lines\./);
  assert.deepEqual([await titles('ideas'), await titles('drafts')], [['Streaming export'], ['Faster builds']]);

  const posted = await approve(row.id);
  assert.deepEqual([posted.status, posted.body.mode, posted.body.status], [200, 'posted', null], 'no status left from the idea');
  assert.deepEqual([await titles('drafts'), await titles('posted')], [[], ['Faster builds']]);
});

test('a new story posts the revision it shows, after saves too; an older revision is refused', async () => {
  const made = await call('POST', 'stories', { title: 'Cut the build', notes: 'From nine minutes to three.' });
  assert.equal(made.status, 201);
  const id = made.body.story.id;
  assert.ok(made.body.story.current_revision_id, 'a revision to approve');
  const stale = await call('POST', `stories/${id}/post`, { revision_id: null, working_version: 1, channel_id: '', claims_confirmed: [] });
  assert.deepEqual([stale.status, stale.body.message], [422, 'That draft changed. Look it over again.']);
  const saved = await call('PATCH', `stories/${id}/working`, { body: 'From nine minutes to three, on every branch.', base_version: 1 });
  assert.equal(saved.body.version, 2);
  const posted = await approve(id);
  assert.deepEqual([posted.status, posted.body.posted.body], [200, 'From nine minutes to three, on every branch.']);
  assert.ok((await titles('posted')).includes('Cut the build'));
});

test('a roll-up is one idea of its notes and held seeds, made once however often it is sent; with a written story it is a draft', async () => {
  service.stories.signals.held.push({ id: 41, title: 'Held seed', body: 'Saved from Claude.', via: 'claude' });
  const rollup = { id: '01JRZ0000000000000000000AA', title: 'This week', inbox_items: [{ id: 41, previewed_hash: 'x' }, { id: 99, previewed_hash: 'y' }] };
  const first = await call('POST', 'stories/work-notes', { consent_version: 3, notes: [note('r-1', 'One'), note('r-2', 'Two')], rollup });
  assert.deepEqual(first.body.rollup.inbox_items.left_out, [{ id: 99, reason: 'not_held' }], 'a seed no longer held is left out');
  assert.equal(first.body.rollup.created, true);
  const again = await call('POST', 'stories/work-notes', { consent_version: 3, notes: [note('r-1', 'One'), note('r-2', 'Two')], rollup });
  assert.equal(again.body.rollup.created, false);
  const ideas = (await call('GET', 'stories?state=ideas')).body.stories.filter((row) => row.title === 'This week');
  assert.equal(ideas.length, 1);
  const idea = (await call('GET', `stories/${ideas[0].id}`)).body;
  assert.deepEqual(idea.signals.map((s) => s.title), ['One', 'Two', 'Held seed']);
  assert.equal(idea.can_leave_out, true);

  const written = await call('POST', 'stories/work-notes', {
    consent_version: 3, notes: [note('w-1', 'Three'), note('w-2', 'Four')],
    rollup: { id: '01JRZ0000000000000000000BB', title: 'Previewed', story: { body: 'We did three and four.', generated: 'We did three and four.', claims: [], by: 'claude' } },
  });
  assert.equal(written.body.rollup.story_installed, true);
  const draft = (await call('GET', `stories/${written.body.rollup.story_id}`)).body;
  assert.deepEqual([draft.mode, draft.body], ['compose', 'We did three and four.']);
  assert.ok((await titles('drafts')).includes('Previewed'));
});

test('a held seed confirmed on its own becomes an idea', async () => {
  service.stories.signals.held.push({ id: 7, title: 'From ChatGPT', body: 'Planned the migration.', via: 'chatgpt' });
  assert.equal((await call('POST', 'stories/signals/7/confirm', { previewed_hash: 'h' })).status, 200);
  const row = (await call('GET', 'stories?state=ideas')).body.stories.find((r) => r.title === 'From ChatGPT');
  assert.deepEqual((await call('GET', `stories/${row.id}`)).body.signals, [{ id: '7', label: 'Written by ChatGPT', title: 'From ChatGPT', text: 'Planned the migration.' }]);
});

test('the voice card\'s past writing reads as a person wrote it: no sentence twice', async () => {
  const card = (await call('GET', 'stories/voice')).body;
  for (const writing of card.past_writing) {
    const sentences = writing.text.split(/(?<=[.?!])\s+/);
    assert.ok(sentences.length >= 3 && writing.text.length > 220, writing.label);
    assert.equal(new Set(sentences).size, sentences.length, writing.label);
  }
});
