// Story composer: one story of the Stories pane, drawn for the mode the service reports. The service
// decides everything about a story; the pane keeps only what the member is in the middle of (the
// text being typed), saves it after a pause, and opens a comparison when another device changed it.
'use strict';

const STORIES_POLL_MS = 3000;
const STORIES_SAVE_DEBOUNCE_MS = 1500;
const STORIES_EDITABLE_STATES = new Set(['draft', 'ready', 'posted_editing']);

function storiesComposerReset() {
  if (stories.saveTimer) clearTimeout(stories.saveTimer);
  stories.saveTimer = null;
  stories.body = '';
  stories.version = null;
  stories.editing = false;
  stories.conflict = null;
  stories.comparing = false;
  stories.saving = null;
  stories.saveState = '';
  stories.storyNotice = '';
  stories.storyError = false;
  stories.claims = new Set();
  stories.claimsSeed = null;
  stories.claimsSeeded = new Set();
  stories.channels = null;
  stories.share = null;
  stories.rewriteOpen = false;
  stories.rewriteDraft = '';
  stories.gapOpen = null;
  stories.gapDraft = '';
  stories.dictationOffer = null;
  if (typeof storiesInterviewReset === 'function') storiesInterviewReset();
}

function storiesStoryId() {
  return stories.screen === 'story' ? stories.storyId : null;
}

function storiesAdoptStory(snap) {
  const id = snap && (snap.story ? snap.story.id : snap.id);
  if (id == null) return;
  storiesComposerReset();
  stories.storyId = String(id);
  stories.screen = 'story';
  storiesAdopt(snap, true);
  if (currentView() !== 'stories') switchView('stories');
}

// The service's text replaces the local text only when fresh, or when the member is neither editing
// nor in a conflict: work in progress is never overwritten.
function storiesAdopt(snap, fresh) {
  const before = stories.snap;
  stories.snap = snap;
  if (typeof storiesInterviewAdopt === 'function') storiesInterviewAdopt(before, snap);
  if (typeof storiesClaimsAdopt === 'function') storiesClaimsAdopt(snap);
  const story = snap.story || {};
  if (fresh || (!stories.editing && !stories.conflict)) {
    stories.body = typeof snap.body === 'string' ? snap.body : '';
    stories.version = story.working_version != null ? story.working_version : null;
  }
  storiesStopPoll();
  if (snap.poll) {
    const id = stories.storyId;
    stories.pollTimer = setTimeout(() => {
      if (storiesStoryId() === id && currentView() === 'stories') storiesLoadStory(id, true);
    }, STORIES_POLL_MS);
  }
  if (stories.editing && !fresh && before && before.mode === snap.mode) {
    storiesPaintStoryStatus();
    if (typeof storiesRepaintBar === 'function') storiesRepaintBar();
    return;
  }
  storiesRender();
}

async function storiesLoadStory(id, polling) {
  if (!polling) storiesLoadCopy();
  const answer = await storiesRequest('/' + storiesPathId(id), 'GET');
  if (storiesStoryId() !== id) return;
  if (answer.status === 404) {
    stories.notice = 'That story isn’t here any more.';
    storiesOpen(stories.tab || null);
    return;
  }
  if (!answer.ok) {
    if (!polling) {
      stories.storyError = true;
      storiesRender();
    }
    return;
  }
  stories.storyError = false;
  storiesAdopt(answer.data, false);
}

function storiesStoryStatus() {
  if (stories.conflict) return 'Not saved · this changed on another device';
  if (stories.saveState) return stories.saveState;
  const snap = stories.snap || {};
  if (snap.mode === 'compose' && snap.compose && snap.compose.status) return snap.compose.status;
  if (snap.mode === 'interview' && typeof storiesInterviewStatus === 'function') return storiesInterviewStatus(snap);
  if (snap.mode === 'posted' && snap.posted && snap.posted.retracting) return storiesT('posted.retracting');
  if (snap.mode === 'posted') return snap.status || 'Posted to ' + ((snap.posted && snap.posted.channel_label) || 'its channel');
  return (snap.story && snap.story.state_label) || snap.status || '';
}

function storiesPaintStoryStatus() {
  const line = $('#stories-story-status');
  if (line) line.textContent = storiesStoryStatus();
}

function storiesStoryScreen() {
  const wrap = el('div', { class: 'stories-story' }, storiesBackPill());
  if (stories.storyError) {
    wrap.append(storiesLoadFailure('this story', 'story'));
    return wrap;
  }
  const snap = stories.snap;
  if (!snap) {
    wrap.append(el('p', { class: 'stories-loading', text: 'Loading…' }));
    return wrap;
  }
  const story = snap.story || {};
  const title = (story.title || 'Your story') + (stories.conflict && !stories.comparing ? ' · Two versions' : '');
  wrap.append(el('h2', { class: 'story-item', text: title }),
    el('p', { id: 'stories-story-status', class: 'hint', role: 'status', text: storiesStoryStatus() }));
  if (story.compose_error) wrap.append(el('p', { class: 'stories-error', text: story.compose_error }, ' ', el('button', { type: 'button', class: 'link-button', 'data-story-action': 'retry', text: 'Try again' })));
  if (story.post_error) wrap.append(el('p', { class: 'stories-error', text: story.post_error }));
  if (stories.storyNotice) wrap.append(el('p', { class: 'stories-notice', role: 'status', text: stories.storyNotice }));
  if (stories.conflict) {
    const banner = el('div', { class: 'stories-consent', role: 'alert' }, el('p', { text: 'You edited this on another device.' }),
      el('div', { class: 'stories-form-foot' },
        el('button', { type: 'button', class: 'button', 'data-conflict': 'compare', text: 'Compare versions' }),
        el('button', { type: 'button', class: 'button', 'data-conflict': 'mine', text: 'Keep this version' }),
        el('button', { type: 'button', class: 'button', 'data-conflict': 'theirs', text: 'Use the other one' })));
    if (stories.comparing) {
      banner.append(el('div', { class: 'stories-compare' },
        el('section', {}, el('h4', { text: 'This device' }), el('pre', { class: 'story-item', text: stories.body })),
        el('section', {}, el('h4', { text: 'The other version' }), el('pre', { class: 'story-item', text: stories.conflict.body }))));
    }
    wrap.append(banner);
  }
  if (snap.mode === 'interview' && typeof storiesInterviewHtml === 'function') {
    wrap.append(storiesInterviewHtml());
  } else if (STORIES_EDITABLE_STATES.has(story.state) && snap.mode === 'compose') {
    const editor = el('div', {}, el('label', { for: 'stories-editor', class: 'visually-hidden', text: 'Your story' }),
      el('textarea', { id: 'stories-editor', class: 'stories-editor', rows: '14', 'data-story-editor': '1', 'data-verbatim': true }, stories.body));
    wrap.append(storiesComposeHtml(editor));
  } else if (snap.mode === 'posting') {
    wrap.append(el('p', { class: 'hint', text: snap.status || 'Posting…' }));
  } else if (snap.mode === 'posted' && typeof storiesPostedHtml === 'function') {
    wrap.append(storiesPostedHtml());
  } else if (snap.mode === 'retracted') {
    wrap.append(el('p', { text: storiesT('posted.retracted') }));
  } else {
    const other = typeof storiesModeHtml === 'function' ? storiesModeHtml() : null;
    if (other) wrap.append(other);
    else if (snap.body) wrap.append(el('div', { class: 'stories-story-body story-item', text: snap.body }));
  }
  return wrap;
}

function storiesFallbackFocus(section) {
  return stories.editing ? $('#stories-editor', section) : null;
}

function storiesComposerInput(event) {
  if (typeof storiesInterviewInput === 'function' && storiesInterviewInput(event)) return true;
  if (typeof storiesComposeInput === 'function' && storiesComposeInput(event)) return true;
  if (!event.target.dataset.storyEditor) return false;
  stories.body = event.target.value;
  stories.editing = true;
  stories.saveState = 'Saving…';
  storiesPaintStoryStatus();
  if (stories.saveTimer) clearTimeout(stories.saveTimer);
  stories.saveTimer = setTimeout(() => storiesFlushSave(), STORIES_SAVE_DEBOUNCE_MS);
  return true;
}

async function storiesFlushSave(force) {
  if (stories.saving) await stories.saving;
  if (stories.saveTimer) clearTimeout(stories.saveTimer);
  stories.saveTimer = null;
  const snap = stories.snap;
  const id = stories.storyId;
  if (!snap || (stories.conflict && !force)) return false;
  if (!STORIES_EDITABLE_STATES.has((snap.story || {}).state)) return true;
  if (!force && stories.body === snap.body) {
    stories.saveState = '';
    storiesPaintStoryStatus();
    return true;
  }
  const body = stories.body;
  let done;
  stories.saving = new Promise((resolve) => (done = resolve));
  const answer = await storiesRequest('/' + storiesPathId(id) + '/working', 'PATCH', { body, base_version: stories.version });
  stories.saving = null;
  done();
  if (storiesStoryId() !== id) return false;
  if (answer.ok) {
    if (answer.data.version != null) stories.version = answer.data.version;
    stories.snap = { ...stories.snap, body };
    stories.saveState = 'Saved · just now';
    storiesPaintStoryStatus();
    return true;
  }
  if (answer.status === 409 && answer.data.error === 'stale') {
    stories.conflict = { body: answer.data.server_body || '', version: answer.data.server_version };
    stories.saveState = '';
    storiesRender();
    return false;
  }
  stories.saveState = '';
  stories.storyNotice = storiesMessage(answer.data);
  storiesRender();
  return false;
}

async function storiesComposerClick(event, target) {
  const d = target.dataset;
  if (typeof storiesInterviewClick === 'function' && storiesInterviewClick(target)) return undefined;
  if (typeof storiesComposeClick === 'function' && (await storiesComposeClick(target))) return undefined;
  if (typeof storiesChannelsClick === 'function' && (await storiesChannelsClick(target))) return undefined;
  if (typeof storiesModeClick === 'function' && (await storiesModeClick(target))) return undefined;
  if (stories.screen === 'voice' && typeof storiesVoiceClick === 'function') return storiesVoiceClick(target);
  if (d.soundsLike) return storiesSoundsLike(d.soundsLike === 'yes');
  if (d.storiesRetry === 'story') return storiesLoadStory(stories.storyId);
  if (d.conflict === 'compare') {
    stories.comparing = !stories.comparing;
    storiesRender();
  } else if (d.conflict === 'mine' && stories.conflict) {
    stories.version = stories.conflict.version;
    stories.conflict = null;
    stories.comparing = false;
    await storiesFlushSave(true);
    storiesLoadStory(stories.storyId);
  } else if (d.conflict === 'theirs' && stories.conflict) {
    stories.body = stories.conflict.body;
    stories.version = stories.conflict.version;
    stories.conflict = null;
    stories.comparing = false;
    stories.editing = false;
    storiesLoadStory(stories.storyId);
  } else if (d.storyAction === 'retry') {
    await storiesAct('/retry');
  }
}
