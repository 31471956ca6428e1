// The Stories words this program draws come from the copy map: a newer map the service sends
// rewords them. The service here words each key as "⟦key⟧", so a test sees where every drawn text
// comes from; a text written into the page's code would show its own words instead.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';
import { builtInStoriesCopy, storiesState } from '../../../tools/fake-service/stories.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const mark = (key) => '⟦' + key + '⟧';

// Every text a screen shows, the screen-reader-only ones and accessible names included.
const shown = (p) => p.page.evaluate(() => document.body.textContent + ' ' +
  [...document.querySelectorAll('[aria-label]')].map((node) => node.getAttribute('aria-label')).join(' ') + ' ' +
  ((stories.sources && stories.sources.notice) || ''));

// The keys of `keys` whose marked words the page does not show now.
async function unshown(p, keys) {
  const words = await shown(p);
  return keys.filter((key) => !words.includes(mark(key)));
}

// A service one version ahead of the built-in map, wording every built-in key as "⟦key⟧" (plural
// pairs keep their shape), and a page signed in to it with Stories on.
function serveMarkedCopy() {
  const builtIn = builtInStoriesCopy();
  const copy = Object.fromEntries(Object.keys(builtIn.copy).map((key) => [key, { one: mark(key), other: mark(key) }]));
  Object.assign(h.service.stories, storiesState(), { copy: { version: builtIn.version + 1, copy } });
}

async function openMarked(options) {
  serveMarkedCopy();
  const p = await openStories(h, options);
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  return p;
}

// Opens a screen, which asks for the served map, and waits for the map's words.
async function openScreen(p, open, selector) {
  await p.page.evaluate(open);
  await p.page.waitForSelector(selector);
  await eventually(() => p.page.evaluate(() => !!stories.copy && stories.copy.version > KIVO_STORIES_COPY.version), 'the served words');
  await p.page.evaluate(() => storiesRender());
}

const seen = (id, fields) => ({ ...note(id, fields), previewed_at: '2026-12-14T09:00:00Z' });

test('the inbox, its themes, the agent band, the agreements and the write-up read their words from the copy map', async () => {
  h.service.reset();
  const backend = sourcesBackend([
    seen('s1', { title: 'Search index warmup on boot', text: 'What I did: tuned the search index warmup' }),
    seen('s2', { title: 'Search index warmup retries', text: 'What I did: tuned the search index warmup' }),
    seen('x1', { title: 'Seed', source: 'mcp_seed', source_label: 'Agent', text: 'What happened: a seed' }),
    seen('x2', { title: 'Mine', source_label: 'You', text: 'What happened: wrote it myself' }),
    seen('x3', { title: 'Written up', written_by: 'agent', written_by_agent: 'codex', text: 'What happened: an agent wrote it' }),
  ]);
  backend.store.agents.claude = true;
  backend.store.agents.codex = true;
  const owner = '.t-1.u-ada';
  const storage = {
    ['kivo.stories.themes' + owner]: JSON.stringify({ at: Date.UTC(2026, 11, 14), by: 'claude', themes: [{ name: 'Warmup', value: 'Faster boots', ids: ['s1', 's2'] }] }),
    ['kivo.stories.claudeWriteupOk' + owner]: 'yes',
    ['kivo.stories.codexGroupOk' + owner]: 'yes',
    ['kivo.stories.claudeStoryOk' + owner]: 'yes',
  };
  const p = await openMarked({ backend, storage, caps: { story_rollups: true } });
  await openScreen(p, () => storiesOpen('sources'), '.stories-theme');

  const screens = [
    ['the inbox by theme', () => {}, ['inbox.count', 'themes.group_label', 'themes.count', 'themes.by_claude', 'themes.tell', 'themes.select', 'themes.skip',
      'themes.alone', 'themes.grouped', 'themes.new_since', 'themes.group_again', 'agent.use_codex', 'row.by', 'row.by_agent', 'row.by_you',
      'writeup.setting_h', 'writeup.setting', 'writeup.setting_withdraw', 'themes.setting_h_codex', 'themes.setting_codex', 'themes.setting_withdraw',
      'preview.setting_h', 'preview.setting']],
    ['the band before a grouping', () => localStorage.removeItem('kivo.stories.themes.t-1.u-ada'), ['themes.group_lede', 'themes.group_cta']],
    ['the grouping question', () => Object.assign(stories.sources.inbox, { groupAsk: true, groupAskAgent: 'claude' }), ['themes.ask', 'themes.ask_yes', 'themes.ask_no']],
    ['Codex grouping', () => Object.assign(stories.sources.inbox, { groupAsk: false, grouping: 'codex' }), ['themes.grouping_codex']],
    ['the drawer', () => Object.assign(stories.sources.inbox, { grouping: false, drawer: 'x2' }), ['writeup.cta']],
    ['the write-up question', () => Object.assign(stories.sources.inbox, { writeupAsk: 'x2', writeupAskAgent: 'claude' }), ['writeup.ask', 'writeup.ask_yes', 'writeup.ask_no']],
    ['a write-up running', () => Object.assign(stories.sources.inbox, { writeupAsk: null, writingUp: 'x2' }), ['writeup.busy']],
    ['taking grouping back', () => (stories.sources.inbox.writingUp = null, storiesForgetAgreement('group', 'codex')), ['themes.withdrawn_codex']],
    ['taking write-ups back', () => storiesForgetAgreement('writeup', 'claude'), ['writeup.withdrawn']],
    ['taking stories back', () => storiesForgetAgreement('story', 'claude'), ['preview.withdrawn']],
    ['a theme told unread', () => storiesTellTheme({ ids: ['gone-1', 'gone-2'] }), ['themes.read_first']],
  ];
  for (const [what, change, keys] of screens) {
    await p.page.evaluate(`(${change})(); storiesRender();`);
    assert.deepEqual(await unshown(p, keys), [], what);
  }
  // Nothing to group: the list says so in the map's words.
  const alone = await p.page.evaluate(() => storiesThemesHtml(['x1', 'x3'].map(storiesNoteById)).textContent);
  assert.ok(alone.includes(mark('themes.none_found')), alone);

  // The agents' answers: grouping and writing up, in their agent's words.
  const notices = [];
  p.bridge.table.story_sources_group_themes = () => [{ name: 'Warmup', value: '', ids: ['s1', 's2'] }];
  await p.page.evaluate(() => storiesAgree('group', 'claude'));
  await p.page.evaluate(() => storiesGroupThemes('claude'));
  notices.push(await p.page.evaluate(() => stories.sources.notice));
  p.bridge.table.story_sources_group_themes = () => [];
  await p.page.evaluate(() => storiesAgree('group', 'codex'));
  await p.page.evaluate(() => storiesGroupThemes('codex'));
  notices.push(await p.page.evaluate(() => stories.sources.notice));
  p.bridge.table.story_sources_write_up = () => backend.answers.story_sources_list();
  await p.page.evaluate(() => storiesAgree('writeup', 'codex'));
  await p.page.evaluate(() => storiesWriteUp('x2', 'codex'));
  notices.push(await p.page.evaluate(() => stories.sources.notice));
  assert.deepEqual(notices, [mark('themes.done'), mark('themes.none_codex'), mark('writeup.done_codex')]);
  await p.close();
});

test('the story preview of a roll-up reads its words from the copy map', async () => {
  h.service.reset();
  const backend = sourcesBackend([seen('s1', { title: 'One' }), seen('s2', { title: 'Two' })]);
  backend.store.agents.claude = true;
  const p = await openMarked({ backend, caps: { story_rollups: true }, storage: { 'kivo.stories.claudeStoryOk.t-1.u-ada': 'yes' } });
  await openScreen(p, () => storiesOpen('sources'), '[data-note-row]');
  await p.page.evaluate(() => storiesOpenConfirm(['s1', 's2'], { rollup: true }));
  await p.page.waitForSelector('.stories-preview');
  const screens = [
    ['no preview yet', () => {}, ['preview.h', 'preview.lede', 'preview.cta']],
    ['the question', () => (stories.sources.inbox.confirm.previewAsk = 'claude'), ['preview.ask', 'preview.ask_yes', 'preview.ask_no']],
    ['writing', () => Object.assign(stories.sources.inbox.confirm, { previewAsk: null, preview: { phase: 'writing', by: 'claude' } }), ['preview.busy']],
    ['ready', () => (stories.sources.inbox.confirm.preview = { phase: 'ready', by: 'claude', body: 'We shipped.', generated: 'We shipped.', claims: [], title: '', cards: {} }),
      ['preview.by', 'preview.again', 'preview.drop']],
  ];
  for (const [what, change, keys] of screens) {
    await p.page.evaluate(`(${change})(); storiesRender();`);
    assert.deepEqual(await unshown(p, keys), [], what);
  }
  // An agent that answers with no story.
  p.bridge.table.story_sources_draft_story = () => ({ title: '', body: '  ', claims: [] });
  await p.page.evaluate(() => storiesWriteStory('claude'));
  assert.equal(await p.page.evaluate(() => stories.sources.inbox.confirm.previewError), mark('preview.empty'));
  await p.close();
});

test('a story\'s channel, its posted view and its waiting screens read their words from the copy map', async () => {
  h.service.reset();
  const snap = {
    story: { id: 's-1', title: 'Faster builds', state: 'posted', working_version: 4, current_revision_id: 'rev-1' },
    mode: 'posted', body: 'We shipped.', poll: false, channel: { id: 'C-team', label: '#team' }, channel_choosable: true,
    posted: {
      body: 'We shipped.', channel_label: '#team', permalink: 'https://chat.example/p/1', can_share: true, central_share: { id: 'C-all', label: '#stories' },
      replies: [{ name: 'Grace', text: 'Nice' }], reply_count: 3, more_replies: 2, reactions: [],
    },
  };
  const p = await openMarked({});
  h.service.stories.snapshots.set('s-1', snap);
  await openScreen(p, () => storiesOpen('story', { id: 's-1' }), '.stories-posted');
  const compose = { status: 'Draft', paragraphs: [], claims: [], readiness: { count: '', left: [] }, approve_label: 'Approve' };
  const screens = [
    ['posted', () => {}, ['posted.view', 'posted.thread_heading', 'posted.more_replies', 'channel.share_to']],
    ['sharing to another channel', () => (stories.share = { loading: false, channels: [{ id: 'c1', label: '#x' }], error: '', picked: 'c1' }), ['channel.share_to']],
    ['coming down', () => storiesAdopt({ ...stories.snap, posted: { ...stories.snap.posted, retracting: true } }, true), ['posted.retracting']],
    ['taken down', () => storiesAdopt({ ...stories.snap, mode: 'retracted' }, true), ['posted.retracted']],
    ['the channel picker', (c) => {
      stories.share = null;
      storiesAdopt({ ...stories.snap, story: { ...stories.snap.story, state: 'draft' }, mode: 'compose', channel: null, compose: c }, true);
      stories.channels = { loading: false, channels: [{ id: 'C-all', label: '#stories', central: true }], error: '', picked: null };
    }, ['channel.post_to', 'channel.choose', 'channel.pick_hint', 'channel.central']],
    ['no channel to pick', () => (stories.channels = { loading: false, channels: [], error: '', picked: null }), ['channel.none']],
    ['the draft being written', () => (stories.channels = null, storiesAdopt({ ...stories.snap, mode: 'drafting' }, true)), ['state.drafting']],
    ['questions being thought of', () => storiesAdopt({ ...stories.snap, mode: 'interview', interview: { turns: [], count: 0 } }, true), ['state.questions_pending']],
  ];
  for (const [what, change, keys] of screens) {
    await p.page.evaluate(`(${change})(${JSON.stringify(compose)}); storiesRender();`);
    assert.deepEqual(await unshown(p, keys), [], what);
  }
  await p.close();
});

test('the set-aside toast, held seeds, a failed held verb and a full inbox read their words from the copy map', async () => {
  h.service.reset();
  const p = await openMarked({});
  await openScreen(p, () => storiesOpen('sources'), '.stories-sources');
  const got = await p.page.evaluate(async () => {
    storiesToastShow({ phase: 'dismissed', title: 'Faster builds', count: 1, id: 's-1' });
    const toast = [document.getElementById('stories-toast-text').textContent, document.getElementById('stories-toast-live').textContent];
    storiesToastShow(null);
    const inbox = stories.sources.inbox;
    const labels = [(await storiesHeldRow({ id: '1', via: 'claude', title: 't', body: 'b' }, inbox)).label,
      (await storiesHeldRow({ id: '2', via: 'ChatGPT', title: 't', body: 'b' }, inbox)).label];
    const request = storiesRequest;
    storiesRequest = async () => ({ ok: false, status: 0, data: {} });
    await storiesHeldAct('held-1', 'dismiss');
    storiesRequest = request;
    return { toast, labels, held: stories.sources.notice, full: storiesExportNotice({ vendor: 'claude', added: 0, full: true, more: false, short: 0, unreadable: 0 }) };
  });
  assert.deepEqual(got, {
    toast: [mark('ideas.set_aside_short'), mark('ideas.set_aside') + ' ' + mark('countdown.can_undo')],
    labels: [mark('row.by_claude'), mark('row.by_chatgpt')],
    held: mark('inbox.held_failed'),
    full: mark('refusal.inbox_full'),
  });
  await p.close();
});
