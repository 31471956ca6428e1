// Stories page tests: a signed-in member with Stories on, and a small stand-in for the backend's
// Story-sources commands (the notes, the shelf, seen and read marks) answering through the bridge.

import { createHash } from 'node:crypto';

import { testNow } from './harness.mjs';

export const textHash = (title, text) => createHash('sha256').update(title + '\n' + text, 'utf8').digest('hex');

export function note(id, fields = {}) {
  const title = fields.title ?? 'Note ' + id;
  const text = fields.text ?? 'What I did: worked on ' + id;
  return {
    id, source: 'desktop_note', source_label: 'Claude Code', title, text, summary: {}, eye: [], needs_eye: false,
    other_repo: false, project: 'kivo', reference: null, merged: null, occurred_at: '2026-12-14T09:00:00Z',
    previewed_at: null, previewed_hash: null, text_hash: textHash(title, text), written_by: null, sections: null,
    ...fields, ...(fields.text !== undefined || fields.title !== undefined ? { text_hash: textHash(title, text) } : {}),
  };
}

// The backend's Story-sources commands over an in-memory store.
export function sourcesBackend(initial = []) {
  const store = {
    notes: initial.map((n) => ({ ...n })), skipped: [], restored: false, signedIn: null, generation: 0,
    agents: { claude: false, codex: false }, // what the agents probe found
  };
  const snapshot = () => ({
    signed_in: !!store.signedIn, terms_loaded: true, badge: store.notes.length, notes: store.notes.map((n) => ({ ...n })),
    skipped: store.skipped.map((n) => ({ ...n })), room: 100, capacity: 100, restored: store.restored,
    claude_available: store.agents.claude, codex_available: store.agents.codex,
  });
  const find = (id) => store.notes.find((n) => n.id === id);
  const answers = {
    set_tray_stories: () => null,
    set_tray_story_sources: () => null,
    story_sources_sign_in: ({ generation, tenantId, memberId }) => {
      if (generation < store.generation) throw 'A newer sign-in is already in place.';
      store.generation = generation;
      store.signedIn = { tenantId, memberId };
      return snapshot();
    },
    story_sources_sign_out: ({ generation }) => {
      store.generation = Math.max(store.generation, generation);
      store.signedIn = null;
      return null;
    },
    story_sources_set_terms: () => snapshot(),
    story_sources_refresh: () => snapshot(),
    story_sources_list: () => snapshot(),
    story_sources_mark_seen: ({ ids }) => {
      for (const id of ids) if (find(id)) find(id).previewed_at = '2026-12-14T10:00:00Z';
      return snapshot();
    },
    story_sources_mark_read: ({ items }) => {
      const read = [];
      for (const { id, hash } of items) {
        const n = find(id);
        if (n && n.text_hash === hash) {
          n.previewed_hash = hash;
          read.push(id);
        }
      }
      return { read, snapshot: snapshot() };
    },
    story_sources_skip: ({ ids }) => {
      for (const id of ids) {
        const at = store.notes.findIndex((n) => n.id === id);
        if (at >= 0) store.skipped.push({ ...store.notes.splice(at, 1)[0], skipped_at: Math.floor(testNow() / 1000) });
      }
      return snapshot();
    },
    story_sources_unskip: ({ ids }) => {
      const cleared = [];
      for (const id of ids) {
        const at = store.skipped.findIndex((n) => n.id === id);
        if (at < 0) cleared.push(id);
        else store.notes.push(store.skipped.splice(at, 1)[0]);
      }
      return { cleared, snapshot: snapshot() };
    },
    story_sources_delete_now: ({ id }) => {
      store.skipped = store.skipped.filter((n) => n.id !== id);
      return snapshot();
    },
    story_sources_edit: ({ id, title, text }) => {
      const n = find(id);
      if (!n) throw 'That note is gone.';
      Object.assign(n, { title, text, text_hash: textHash(title, text) });
      return snapshot();
    },
    story_sources_save_seed: ({ title, whatHappened }) => {
      store.notes.push(note('seed-' + store.notes.length, { title, text: 'What happened: ' + whatHappened, source: 'mcp_seed', source_label: 'You' }));
      return null;
    },
    story_sources_withdraw: () => {
      store.notes = [];
      store.skipped = [];
      store.withdrawn = (store.withdrawn ?? 0) + 1;
      return snapshot();
    },
    story_sources_ack_restored: () => {
      store.restored = false;
      return snapshot();
    },
    story_text_hash: ({ title, body }) => textHash(title, body),
    story_sources_confirm: ({ ids }) => {
      const confirmed = [];
      const refused = [];
      for (const id of ids) {
        const n = find(id);
        if (n && n.previewed_hash === n.text_hash) confirmed.push(id);
        else refused.push({ id, reason: 'unread' });
      }
      return { outcome: { confirmed, refused }, snapshot: snapshot() };
    },
    story_sources_upload_payload: ({ ids }) => ({
      notes: ids.map((id) => {
        const n = find(id);
        return { hash: id, source: n.source, title: n.title, body: n.text, occurred_at: n.occurred_at, redaction_summary: n.summary, previewed_at: n.previewed_at };
      }),
      refused: [],
    }),
    story_sources_mark_uploaded: ({ ids }) => {
      store.notes = store.notes.filter((n) => !ids.includes(n.id));
      return snapshot();
    },
    story_sources_untick: () => snapshot(),
    story_sidecar_status: () => null,
  };
  return { store, answers, snapshot };
}

export const ME_CAPS = { stories: true, story_sources: true, story_connector: false, story_rollups: false };

// Opens the page signed in as Ada with Stories on.
export async function openStories(h, { caps = {}, answers = {}, backend, me = {}, beforeLoad, storage, locale } = {}) {
  const token = h.service.tokenFor('u-ada');
  const ada = h.service.members['u-ada'];
  ada.tenant_id = 't-1';
  ada.capabilities = { ...ada.capabilities, ...ME_CAPS, ...caps };
  Object.assign(ada, me);
  const b = backend ?? sourcesBackend();
  const p = await h.openPage({
    answers: { load_auth_token: () => ({ token, seq: 1 }), ...b.answers, ...answers },
    beforeLoad,
    storage,
    locale,
  });
  p.backend = b;
  return p;
}

// The first-run explanation of what kivo listens to has been accepted on this machine.
export const PRIMED = { 'kivo.permission_primed': '1' };

// A story in its interview on the stand-in, the first of three questions already answered.
export function interviewStory(h, id) {
  const s = h.service.stories;
  s.answerSaves.length = 0;
  s.answerRounds.length = 0;
  s.snapshots.set(id, {
    story: { id, title: 'Faster exports', state: 'draft', working_version: 1 },
    mode: 'interview', poll: false,
    interview: {
      count: 3,
      turns: [
        { id: 'q1', question: 'What did you ship?', answer: 'A streaming export.' },
        { id: 'q2', question: 'Who noticed?', answer: '' },
        { id: 'q3', question: 'What would you do again?', answer: '' },
      ],
    },
  });
  s.lists.drafts = [{ id, title: 'Faster exports', state: 'draft', updated_at: '2026-12-14T09:00:00Z' }];
}

// Waits until a dictation has the engine: its Stop button shows from the moment it starts asking.
export const dictationLive = (p) => p.page.waitForFunction(() => storiesDictation?.phase === 'live');

// Opens the page on that interview (options as for openStories).
export async function openInterviewStory(h, id, options = {}) {
  interviewStory(h, id);
  const p = await openStories(h, options);
  await p.page.waitForFunction(() => stories.enabled);
  await p.page.evaluate((storyId) => storiesOpen('story', { id: storyId }), id);
  await p.page.waitForSelector('#stories-answer');
  return p;
}
