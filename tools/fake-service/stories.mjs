// Stories routes of the stand-in service (/api/desktop/v1/stories/...): the copy map, story lists and
// snapshots, the weekly claim and mute, consent, the redaction word list, held and skipped seeds and
// work-note uploads. What the member sends becomes a story idea, an idea told becomes a draft, and
// a draft approved is posted, each moving to its list. Tests read and change `service.stories`
// directly; scripted answers (service.script) still win over these.

import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

import { testNow } from '../test-env/pinned_clock.mjs';

// The member's past writing the voice card offers: release notes as a person writes them.
export const SAMPLE_RELEASE_NOTES = [
  'Recordings now keep going when the network drops, and catch up once it is back.',
  'Search finds words said in a meeting as well as its title.',
  'The meeting list opens about twice as fast in large workspaces.',
  'We fixed the reminder that fired twice after a calendar change,',
  'and the tray shows the next meeting in your own time zone.',
  'Thanks to everyone who sent a report from the beta; most of these came from you.',
].join(' ');

// The page's own built-in copy map, which a service serves at the same version or newer.
export function builtInStoriesCopy() {
  const script = readFileSync(new URL('../../desktop/frontend/public/stories-copy.js', import.meta.url), 'utf8');
  return vm.runInNewContext(`${script}\n;KIVO_STORIES_COPY`);
}

// `now`: the service's clock (ms since the epoch), which stamps what changes.
export function storiesState({ now = testNow } = {}) {
  return {
    now,
    copy: null, // {version, copy} served at GET copy, or null for a 404
    lists: { ideas: [], drafts: [], posted: [], archived: [] },
    nextPage: null,
    snapshots: new Map(), // story id -> snapshot
    created: [],
    weekly: { muted_until: null, claims: [], sent: [], answer: { granted: true, by: 'desktop', counts: { ideas: 0, held: 0 } } },
    consent: {
      ready: true, desktop_available: true, desktop_source_enabled: true, granted: true, needs_renewal: false,
      copy: 'kivo reads your coding sessions on this Mac and keeps cleaned-up notes here until you send them.',
      renewal_copy: 'The terms changed.', current_version: 3, version: 3, capture_prompts_enabled: false,
    },
    consentRaw: null, // a raw body to answer GET consent with instead of the object
    // The workspace word list as the desktop reads it: each blocked word is the SHA-256 of the salt,
    // a colon and the lower-cased word. It blocks the client name "Globex".
    terms: {
      version: 'v1', salt: 'stand-in', max_ngram: 1, keep_code_paths: false,
      terms: [{ hash: createHash('sha256').update('stand-in:globex').digest('hex'), action: 'block' }],
    },
    signals: { held: [], skipped: [] },
    uploads: [], // every POST work-notes body
    sentHashes: new Set(), // every note hash taken, so a repeat is a duplicate
    rollups: new Map(), // roll-up id -> the story it made, so a retried roll-up makes no second one
    nextStory: 1, // numbers the stories the stand-in makes from what was sent
    refuseOnce: [], // hashes the next upload refuses with 422
    signalConfirms: [],
    answerSaves: [], // every POST interview/answer body, in arrival order
    answerRounds: [], // every POST answers body
    // Composer: where a story can post, what a posted story can be shared to, and every request.
    channels: [{ id: 'C-team', label: '#team-builds' }, { id: 'C-stories', label: '#stories', central: true }],
    shareTargets: [{ id: 'C-eng', label: '#engineering' }],
    channelRefusal: null, // a message that GET channels answers with 403 instead of the list
    checksPending: 0, // how many post requests answer 202 while the checks run
    posts: [], // every POST post body
    actions: [], // every other composer action: {id, action, body}
    voice: {
      rules: [{ id: 'r-1', text: 'No exclamation marks' }], samples: [],
      suggestions: [{ id: 'g-1', text: 'Lead with the result', because: 'You moved the result up in two drafts.' }],
      past_writing: [{ key: 'pw-1', label: 'Release notes, November', text: SAMPLE_RELEASE_NOTES }],
      limits: { rule_chars: 200, sample_chars: 1500 },
    },
    voiceCalls: [], // every voice change: {method, path, body}
    voiceRefusal: null, // a message the next voice change answers with 422
  };
}

function pageOf(list, page) {
  const size = 20;
  const start = (page - 1) * size;
  return { rows: list.slice(start, start + size), next: list.length > start + size ? page + 1 : null };
}

export function storiesRoute(s, method, route, url, body, send, response) {
  const rest = route === 'stories' ? '' : route.slice('stories/'.length);
  const json = (status, value) => send(response, status, value);
  if (method === 'GET' && rest === 'copy') return s.copy ? json(200, s.copy) : json(404, { error: 'not_found' });
  if (rest === '' && method === 'GET') {
    const tab = url.searchParams.get('state') || (s.lists.drafts.length ? 'drafts' : 'ideas');
    const page = Number(url.searchParams.get('page') || 1);
    const { rows, next } = pageOf(s.lists[tab] || [], page);
    return json(200, { tab, stories: rows, page, next_page: next });
  }
  if (rest === '' && method === 'POST') {
    if (!body || typeof body.title !== 'string' || !body.title.trim())
      return json(422, { errors: { title: ['Give your story a title.'] } });
    const id = 's-' + (s.created.length + 1);
    const snap = draftSnapshot(id, body.title, body.notes || '');
    s.created.push(body);
    s.snapshots.set(id, snap);
    s.lists.drafts.unshift({ id, title: body.title, state: 'draft', updated_at: new Date(s.now()).toISOString() });
    return json(201, snap);
  }
  const act = /^([^/]+)\/(tell|not-a-story|unarchive|reopen)$/.exec(rest);
  if (act && method === 'POST') {
    const id = decodeURIComponent(act[1]);
    const all = Object.values(s.lists).flat();
    if (!all.some((row) => row.id === id)) return json(404, { message: 'That story is gone.' });
    s.lastAction = { id, action: act[2] };
    const snap = s.snapshots.get(id);
    if (snap) moveStory(s, snap, act[2]);
    return json(200, snap ?? { ok: true });
  }
  const working = /^([^/]+)\/working$/.exec(rest);
  if (working && method === 'PATCH') {
    const snap = s.snapshots.get(decodeURIComponent(working[1]));
    if (!snap) return json(404, {});
    s.saves = (s.saves || []).concat([body]);
    if (body.base_version !== snap.story.working_version)
      return json(409, { error: 'stale', server_body: snap.body, server_version: snap.story.working_version });
    snap.body = body.body;
    snap.story.working_version += 1;
    return json(200, { version: snap.story.working_version });
  }
  const interview = /^([^/]+)\/(interview\/answer|answers)$/.exec(rest);
  if (interview && method === 'POST') {
    const snap = s.snapshots.get(decodeURIComponent(interview[1]));
    if (!snap) return json(404, { message: 'That story is gone.' });
    if (interview[2] === 'answers') {
      s.answerRounds.push(body);
      Object.assign(snap, { mode: 'drafting', poll: false });
      return json(200, snap);
    }
    s.answerSaves.push(body);
    const turn = ((snap.interview && snap.interview.turns) || []).find((t) => t.id === (body && body.turn_id));
    if (!turn) return json(422, { message: 'That question is gone.' });
    turn.answer = body.answer;
    return json(200, { ok: true });
  }
  if (rest === 'voice' || rest.startsWith('voice/')) return voiceRoute(s, method, rest.slice('voice'.length), body, json);
  const composed = /^([^/]+)\/(post|checkpoint|channels|share-targets|channel|share|retract|edit-posted|discard-edit|flags\/accept|sounds-like|retry|ask-more|rewrite|fix-notes|missing|missing\/drop|archive|rollup\/leave-out|offers\/[^/]+\/(?:use|keep-mine))$/.exec(rest);
  if (composed) return composeRoute(s, method, decodeURIComponent(composed[1]), composed[2], body, json);
  const one = /^([^/]+)$/.exec(rest);
  if (one && method === 'GET' && s.snapshots.has(decodeURIComponent(one[1]))) return json(200, s.snapshots.get(decodeURIComponent(one[1])));
  if (rest === 'weekly' && method === 'GET') return json(200, { muted_until: s.weekly.muted_until });
  if (rest === 'weekly/mute') {
    s.weekly.muted_until = method === 'POST' ? new Date(s.now() + 28 * 86400000).toISOString() : null;
    return json(200, { muted_until: s.weekly.muted_until });
  }
  if (rest === 'weekly/claim' && method === 'POST') {
    s.weekly.claims.push(body);
    return json(200, s.weekly.answer);
  }
  if (rest === 'weekly/sent' && method === 'POST') {
    s.weekly.sent.push(body);
    return json(204);
  }
  if (rest === 'consent') {
    if (method === 'GET' && s.consentRaw !== null) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(s.consentRaw);
      return undefined;
    }
    if (method === 'PUT') {
      s.consent = {
        ...s.consent, ready: true, granted: true, desktop_source_enabled: true, needs_renewal: false,
        version: body && body.version, capture_prompts_enabled: body && body.capture_prompts !== undefined ? !!body.capture_prompts : s.consent.capture_prompts_enabled,
      };
    } else if (method === 'DELETE') {
      s.consent = { ...s.consent, ready: false, granted: false, desktop_source_enabled: false };
    }
    return json(200, s.consent);
  }
  if (rest === 'redaction-terms' && method === 'GET') return json(200, s.terms);
  if (rest === 'signals' && method === 'GET') {
    const status = url.searchParams.get('status') === 'skipped' ? 'skipped' : 'held';
    return json(200, { signals: s.signals[status] });
  }
  const signal = /^signals\/([^/]+)(?:\/(dismiss|restore|confirm))?$/.exec(rest);
  if (signal) {
    const id = decodeURIComponent(signal[1]);
    const find = (list) => s.signals[list].findIndex((row) => String(row.id) === id);
    const move = (from, to, stamp) => {
      const at = find(from);
      if (at < 0) return false;
      const [row] = s.signals[from].splice(at, 1);
      s.signals[to].push({ ...row, skipped_at: stamp });
      return true;
    };
    if (method === 'DELETE') {
      for (const list of ['held', 'skipped']) {
        const at = find(list);
        if (at >= 0) {
          s.signals[list].splice(at, 1);
          return json(204);
        }
      }
      return json(404, { message: 'Already cleared.' });
    }
    if (signal[2] === 'dismiss') return move('held', 'skipped', new Date(s.now()).toISOString()) ? json(200, {}) : json(404, {});
    if (signal[2] === 'restore') return move('skipped', 'held', undefined) ? json(200, {}) : json(404, {});
    if (signal[2] === 'confirm') {
      const at = find('held');
      if (at < 0) return json(404, {});
      s.signalConfirms.push({ id, body });
      const [row] = s.signals.held.splice(at, 1);
      storyFromSources(s, row.title, [heldSignal(row)]);
      return json(200, { draft_deferred: false });
    }
  }
  if (rest === 'work-notes' && method === 'POST') {
    s.uploads.push(body);
    const notes = Array.isArray(body && body.notes) ? body.notes : [];
    const refused = notes.filter((note) => s.refuseOnce.includes(note.hash)).map((note) => ({ hash: note.hash }));
    if (refused.length) {
      s.refuseOnce = s.refuseOnce.filter((hash) => !refused.some((r) => r.hash === hash));
      return json(422, { message: 'Two notes still hold something private. They wait in your inbox.', notes: refused });
    }
    const fresh = notes.filter((note) => !s.sentHashes.has(note.hash));
    const answer = { accepted: fresh.map((note) => note.hash), duplicates: notes.filter((note) => !fresh.includes(note)).map((note) => note.hash), draft_deferred: [] };
    for (const note of fresh) s.sentHashes.add(note.hash);
    if (body.rollup) {
      const held = (Array.isArray(body.rollup.inbox_items) ? body.rollup.inbox_items : []).map((item) => takeHeld(s, item.id)).filter(Boolean);
      const left_out = (body.rollup.inbox_items || []).filter((item) => !held.some((row) => String(row.id) === String(item.id))).map((item) => ({ id: item.id, reason: 'not_held' }));
      let made = s.rollups.get(body.rollup.id);
      const created = !made;
      if (!made) {
        const sources = [...notes.map(noteSignal), ...held.map(heldSignal)];
        made = storyFromSources(s, body.rollup.title || sources[0]?.title || 'Untitled story', sources, body.rollup.story?.body);
        s.rollups.set(body.rollup.id, made.story.id);
      } else made = s.snapshots.get(made);
      const installed = !!body.rollup.story && made.mode === 'compose';
      answer.rollup = { created, story_installed: installed, story_id: installed ? made.story.id : null, draft_deferred: false, inbox_items: { left_out } };
    } else {
      for (const note of fresh) storyFromSources(s, note.title, [noteSignal(note)]);
    }
    return json(200, answer);
  }
  return json(404, { error: 'not_found', message: 'not_found' });
}

// A story in compose mode: its working text and the revision that approving it posts.
function draftSnapshot(id, title, body) {
  return {
    story: { id, title, state: 'draft', section: 'drafts', state_label: 'Draft', working_version: 1, current_revision_id: 'rev-1' },
    mode: 'compose',
    body,
    poll: false,
    // No status of its own: once posted, the page says where it went.
    status: null,
    compose: { status: 'Draft' },
  };
}

const noteSignal = (note) => ({ id: String(note.hash), label: note.source === 'mcp_seed' ? 'Seed from your agent' : 'Note from this Mac', title: String(note.title ?? ''), text: String(note.body ?? '') });
const heldSignal = (row) => ({ id: String(row.id), label: row.via === 'chatgpt' ? 'Written by ChatGPT' : 'Written by Claude', title: String(row.title ?? ''), text: String(row.body ?? '') });

function takeHeld(s, id) {
  const at = s.signals.held.findIndex((row) => String(row.id) === String(id));
  return at < 0 ? null : s.signals.held.splice(at, 1)[0];
}

// A story made of what the member sent: an idea of its sources, or, with a story already written
// (a roll-up's preview), a draft of that text.
function storyFromSources(s, title, sources, written) {
  const id = 'idea-' + s.nextStory++;
  const snap = written
    ? { ...draftSnapshot(id, title, written), signals: sources }
    : {
        story: { id, title, state: 'candidate', section: 'ideas', state_label: 'Idea', working_version: 1, current_revision_id: null },
        mode: 'idea', poll: false, status: 'Idea', body: '', signals: sources, can_leave_out: sources.length > 1,
      };
  s.snapshots.set(id, snap);
  placeRow(s, snap, written ? 'drafts' : 'ideas', { provenance: sources.length > 1 ? `${sources.length} notes you sent` : 'a note you sent' });
  return snap;
}

// Puts a story's row at the top of `tab`, out of every other list.
function placeRow(s, snap, tab, fields = {}) {
  const id = snap.story.id;
  let row = { id, title: snap.story.title };
  for (const list of Object.values(s.lists)) {
    const at = list.findIndex((r) => r.id === id);
    if (at >= 0) row = list.splice(at, 1)[0];
  }
  const state = { ideas: 'candidate', drafts: 'draft', posted: 'posted', archived: snap.story.state }[tab];
  s.lists[tab].unshift({ ...row, ...fields, state, updated_at: new Date(s.now()).toISOString() });
}

// The list rows' actions on a story the stand-in holds: telling an idea drafts it from its sources,
// "not a story" sets it aside, and bringing one back returns it to where it came from.
function moveStory(s, snap, action) {
  if (action === 'tell' && snap.mode === 'idea') {
    const text = (snap.signals ?? []).map((signal) => [signal.title, signal.text].filter(Boolean).join('\n')).join('\n\n');
    Object.assign(snap, draftSnapshot(snap.story.id, snap.story.title, text), { signals: snap.signals });
    placeRow(s, snap, 'drafts');
  } else if (action === 'not-a-story') {
    Object.assign(snap, { mode: 'dismissed', poll: false });
    snap.story.state = 'dismissed';
    placeRow(s, snap, 'archived', { bring_back: 'reopen' });
  } else if (action === 'reopen' && snap.story.state === 'dismissed') {
    Object.assign(snap, { mode: 'idea', poll: false });
    Object.assign(snap.story, { state: 'candidate', section: 'ideas' });
    placeRow(s, snap, 'ideas', { bring_back: undefined });
  } else if (action === 'unarchive' && snap.story.state === 'archived') {
    Object.assign(snap, { mode: 'compose', bring_back: undefined, poll: false });
    Object.assign(snap.story, { state: 'draft', section: 'drafts' });
    placeRow(s, snap, 'drafts', { bring_back: undefined });
  }
}

// Composer actions answer the fresh snapshot, 202 while the checks of a revision run, or 409 "stale"
// when the working version the page sent is not the service's.
function composeRoute(s, method, id, action, body, json) {
  const snap = s.snapshots.get(id);
  if (!snap) return json(404, { message: 'That story is gone.' });
  const stale = () => json(409, { error: 'stale', server_body: snap.body, server_version: snap.story.working_version });
  if (method === 'GET' && (action === 'channels' || action === 'share-targets')) {
    if (s.channelRefusal) return json(403, { message: s.channelRefusal });
    return json(200, { channels: action === 'channels' ? s.channels : s.shareTargets });
  }
  if (action === 'channel' && method === 'PUT') {
    const channel = s.channels.find((c) => c.id === (body && body.channel_id));
    if (!channel) return json(422, { message: 'You can’t post to that channel.' });
    snap.channel = { id: channel.id, label: channel.label };
    s.actions.push({ id, action, body });
    return json(200, snap);
  }
  if (method !== 'POST') return json(405, { message: 'not_allowed' });
  if (action === 'post') {
    s.posts.push(body);
    if (s.checksPending > 0) {
      s.checksPending -= 1;
      snap.poll = true;
      return json(202, {});
    }
    if (body.working_version !== snap.story.working_version) return stale();
    if (body.revision_id !== snap.story.current_revision_id) return json(422, { message: 'That draft changed. Look it over again.' });
    Object.assign(snap, { mode: 'posted', poll: false });
    Object.assign(snap.story, { state: 'posted', section: 'posted', state_label: 'Posted' });
    placeRow(s, snap, 'posted');
    snap.posted = {
      body: snap.body, channel_label: snap.channel ? snap.channel.label : null, permalink: 'https://slack.example/archives/p1',
      replies: [], reply_count: 0, reactions: [], shares: [], can_share: true,
      central_share: { id: 'C-stories', label: '#stories' }, retracting: false, ask_sounds_like: true,
    };
    return json(200, snap);
  }
  if (action === 'checkpoint' && body.working_version !== snap.story.working_version) return stale();
  s.actions.push({ id, action, body });
  if (action === 'share') {
    const target = [...s.shareTargets, ...s.channels].find((c) => c.id === (body && body.channel_id));
    if (!target) return json(422, { message: 'You can’t share to that channel.' });
    snap.posted.shares.push({ label: target.label, pending: true });
  }
  if (action === 'archive') {
    Object.assign(snap, { mode: 'archived', bring_back: 'unarchive', poll: false });
    snap.story.state = 'archived';
    placeRow(s, snap, 'archived', { bring_back: 'unarchive' });
  }
  if (action === 'retract') {
    Object.assign(snap, { mode: 'retracted' });
    snap.story.state = 'retracted';
  }
  return json(200, snap);
}

// The voice card: every change answers the new card.
function voiceRoute(s, method, path, body, json) {
  const v = s.voice;
  if (method === 'GET' && path === '') return json(200, v);
  s.voiceCalls.push({ method, path, body });
  if (s.voiceRefusal) {
    const message = s.voiceRefusal;
    s.voiceRefusal = null;
    return json(422, { message });
  }
  const text = body && typeof body.text === 'string' ? body.text : '';
  const nextId = (prefix) => prefix + '-' + (s.voiceCalls.length + 10);
  if (method === 'POST' && path === '/rules') v.rules.push({ id: nextId('r'), text });
  else if (method === 'POST' && path === '/samples') v.samples.push({ id: nextId('m'), text });
  else if (method === 'POST' && path === '/writing') {
    for (const key of (body && body.keys) || []) {
      const past = v.past_writing.find((p) => p.key === key);
      if (past) v.samples.push({ id: nextId('m'), text: past.text });
    }
  } else if (method === 'DELETE' && /^\/[^/]+$/.test(path)) {
    const id = decodeURIComponent(path.slice(1));
    v.rules = v.rules.filter((r) => r.id !== id);
    v.samples = v.samples.filter((r) => r.id !== id);
  } else {
    const m = /^\/suggestions\/([^/]+)\/(keep|dismiss)$/.exec(path);
    if (!m || method !== 'POST') return json(404, { message: 'not_found' });
    const at = v.suggestions.findIndex((g) => g.id === decodeURIComponent(m[1]));
    if (at < 0) return json(404, { message: 'That suggestion is gone.' });
    const [kept] = v.suggestions.splice(at, 1);
    if (m[2] === 'keep') v.rules.push({ id: nextId('r'), text: text || kept.text });
  }
  return json(200, v);
}
