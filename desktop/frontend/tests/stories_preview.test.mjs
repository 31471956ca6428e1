// The member's coding agent in the inbox and the story preview of a roll-up: which agent acts, the
// one-time agreement per member and agent, writing the story on this machine, editing it, and what
// the roll-up then carries to the service.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const STORY_OK = 'kivo.stories.claudeStoryOk.t-1.u-ada';

const readNote = (id, fields = {}) => {
  const made = note(id, fields);
  return { ...made, previewed_at: '2026-12-14T09:00:00Z', previewed_hash: made.text_hash };
};

// Opens the inbox with read notes, the agents the probe found, and a scripted draft_story.
async function openWith(notes, { agents = { claude: true }, draft, storage } = {}) {
  h.service.reset();
  h.service.stories.uploads.length = 0;
  const backend = sourcesBackend(notes);
  Object.assign(backend.store.agents, agents);
  const p = await openStories(h, {
    backend,
    caps: { story_rollups: true },
    answers: draft ? { story_sources_draft_story: draft } : {},
    storage,
    beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }),
  });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  return p;
}

async function openRollup(p, title = '') {
  await p.page.evaluate((t) => storiesOpenConfirm(storiesAllNotes().map((n) => n.id), { rollup: true, title: t }), title);
  await p.page.waitForSelector('.stories-confirm');
}

// A draft_story answer the test releases when it chooses.
function heldAnswer() {
  let release;
  const answer = new Promise((resolve, reject) => {
    release = { resolve, reject };
  });
  return { draft: () => answer, release };
}

test('which agent acts: the only one here, the member’s pick, else the one with more cards (ties to Claude Code)', async () => {
  const p = await openWith([readNote('a')], { agents: {} });
  const cases = [
    { here: [], picked: null, tools: [], want: null },
    { here: ['codex'], picked: 'claude', tools: [], want: 'codex' },
    { here: ['claude', 'codex'], picked: null, tools: ['Codex', 'Codex', 'Codex', 'Claude Code', 'Claude Code', 'Claude Code'], want: 'claude' },
    { here: ['claude', 'codex'], picked: null, tools: ['Codex', 'Codex', 'Claude Code'], want: 'codex' },
    { here: ['claude', 'codex'], picked: 'claude', tools: ['Codex', 'Codex', 'Claude Code'], want: 'claude' },
  ];
  for (const c of cases) {
    const got = await p.page.evaluate((c) => {
      const snap = stories.sources.snap;
      snap.claude_available = c.here.includes('claude');
      snap.codex_available = c.here.includes('codex');
      snap.notes = c.tools.map((tool, i) => ({ id: 'n' + i, source_label: tool, text: '', title: '' }));
      const key = 'kivo.stories.agent.t-1.u-ada';
      if (c.picked) localStorage.setItem(key, c.picked);
      else localStorage.removeItem(key);
      return storiesAgent();
    }, c);
    assert.equal(got, c.want, JSON.stringify(c));
  }
  await p.close();
});

test('the agent writes the story after one agreement; the member edits it and the roll-up carries both texts', async () => {
  const held = heldAnswer();
  const p = await openWith([readNote('a'), readNote('b')], { draft: held.draft });
  await openRollup(p);
  assert.equal(await p.page.textContent('[for="stories-confirm-title-field"]'), 'Story title (optional)');
  await p.page.click('[data-preview-write]');
  await p.page.waitForSelector('.stories-ask >> text=Write the story with your Claude Code? It sends these cards’ text to Anthropic through your Claude Code');
  await p.page.click('[data-agree-no="story"]');
  assert.equal(await p.page.$('.stories-ask'), null);
  assert.equal(p.commands('story_sources_draft_story').length, 0, 'nothing runs without the agreement');

  await p.page.click('[data-preview-write]');
  await p.page.click('[data-agree-yes="story"]');
  await p.page.waitForSelector('.stories-preview >> text=Claude Code is writing your story. This usually takes under a minute.');
  assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), STORY_OK), 'yes');
  assert.equal(await p.page.isDisabled('[data-confirm-send]'), true, 'Send waits for the agent');
  assert.deepEqual(p.commands('story_sources_draft_story')[0].args, { ids: ['a', 'b'], extras: [], theme: '', tenantId: 't-1', memberId: 'u-ada', agent: 'claude' });

  held.release.resolve({ title: 'Faster exports', body: 'We made exports fast.\n\nBoth notes helped.', claims: ['exports fast', 'not in the text', '  ', 7] });
  await p.page.waitForSelector('[data-preview-body]');
  assert.equal(await p.page.inputValue('[data-confirm-title]'), 'Faster exports');
  assert.equal(await p.page.textContent('[for="stories-confirm-title-field"]'), 'Story title');
  await p.page.fill('[data-preview-body]', 'We made exports fast. I checked every number.');
  await p.page.click('[data-confirm-send]');
  await p.page.clock.runFor(10500);
  await p.page.waitForSelector('#stories-toast-text >> text=Sent 2');
  const [upload] = h.service.stories.uploads;
  assert.equal(upload.rollup.title, 'Faster exports');
  assert.deepEqual(upload.rollup.story, {
    body: 'We made exports fast. I checked every number.',
    generated: 'We made exports fast.\n\nBoth notes helped.',
    claims: ['exports fast'],
    by: 'claude',
  });
  assert.equal(upload.rollup.storyCards, undefined, 'the cards’ hashes stay on this machine');
  await p.close();
});

test('a failed or empty run keeps the previous preview with the reason; a card changed since is dropped at Send', async () => {
  const answers = [
    { body: 'First story.', title: 'One', claims: [] },
    'Claude Code isn\'t installed on this Mac.',
    { body: '   ', title: 'x' },
  ];
  const p = await openWith([readNote('a'), readNote('b')], {
    storage: { [STORY_OK]: 'yes' },
    draft: () => {
      const next = answers.shift();
      if (typeof next === 'string') throw next;
      return next;
    },
  });
  await openRollup(p, 'A theme’s name');
  await p.page.fill('[data-confirm-title]', 'My week');
  await p.page.click('[data-preview-write]');
  await p.page.waitForSelector('[data-preview-body]');
  assert.equal(await p.page.inputValue('[data-confirm-title]'), 'My week', 'a title the member typed stays');
  // The backend's sentence as the page shows it, in Linux words.
  for (const reason of ['Claude Code isn\'t installed on this computer.', 'The story is empty. Write it again, or leave the preview out and Kivo drafts it after you send.']) {
    await p.page.click('[data-preview-write]');
    await eventually(() => p.page.evaluate(() => document.querySelector('.stories-confirm .stories-error')?.textContent), 'the reason');
    assert.equal(await p.page.textContent('.stories-confirm .stories-error'), reason);
    assert.equal(await p.page.inputValue('[data-preview-body]'), 'First story.');
  }

  // The backend re-cleans card b: it reads as new text, which the member reads again.
  await p.page.evaluate(async () => {
    const b = stories.sources.snap.notes.find((n) => n.id === 'b');
    b.text = 'What I did: worked on b, cleaned again';
    b.text_hash = 'f'.repeat(64);
    b.previewed_hash = b.text_hash;
    storiesRender();
  });
  await p.page.click('[data-confirm-send]');
  await p.page.waitForSelector('.stories-confirm .stories-error >> text=A card changed since the story was written, so the story may not match what you send. Write it again, or send without it.');
  assert.equal(await p.page.$('[data-preview-body]'), null);
  assert.equal(h.service.stories.uploads.length, 0);
  await p.close();
});

test('agreements are listed under Where notes come from and taken back one by one', async () => {
  const p = await openWith([readNote('a'), readNote('b')], {
    agents: { claude: true, codex: true },
    storage: { [STORY_OK]: 'yes', 'kivo.stories.codexGroupOk.t-1.u-ada': 'yes', 'kivo.stories.codexStoryOk.t-9.u-other': 'yes' },
  });
  await p.page.evaluate(() => {
    stories.sources.whereOpen = true;
    storiesRender();
  });
  const listed = await p.page.$$eval('.stories-agreement h4', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(listed, ['Stories written with Claude Code', 'Grouping with Codex'], 'another account’s agreement is not listed');
  assert.match(await p.page.textContent('.stories-agreement:nth-child(2) p'), /sends your cards’ titles and a few lines from each to OpenAI through your Codex/);
  await p.page.click('[data-agree-forget="group"][data-agent="codex"]');
  await p.page.waitForSelector('.stories-notice >> text=Grouping with Codex will ask you first again.');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.codexGroupOk.t-1.u-ada')), null);
  assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), STORY_OK), 'yes');

  // With both agents the preview offers the other one; switching closes an open question.
  await openRollup(p);
  await p.page.click('.stories-confirm [data-agent-switch="codex"]');
  await p.page.click('[data-preview-write]');
  await p.page.waitForSelector('.stories-ask >> text=Write the story with your Codex? It sends these cards’ text to OpenAI through your Codex');
  await p.page.click('.stories-confirm [data-agent-switch="claude"]');
  assert.equal(await p.page.$('.stories-ask'), null);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.stories.agent.t-1.u-ada')), 'claude');
  await p.close();
});

test('the agents probe finishing lists again, so the preview appears', async () => {
  const p = await openWith([readNote('a'), readNote('b')], { agents: {} });
  await openRollup(p);
  assert.equal(await p.page.$('.stories-preview'), null, 'no agent, no preview');
  await p.page.click('[data-confirm-cancel]');
  p.backend.store.agents.codex = true;
  const listed = p.commands('story_sources_list').length;
  await p.emit('story-sources-agents', null);
  await eventually(() => p.commands('story_sources_list').length > listed, 'listed again');
  await openRollup(p);
  await p.page.waitForSelector('.stories-preview >> text=Write the story with Codex');
  await p.close();
});
