// Stories pane: the frame of the Stories view. The capability gate, the one request function, the
// shared copy map, navigation between the pane's screens, the story lists and the new-story form,
// the countdown toast and the live regions, the weekly nudge, and the wiring of events and timers.
// The service is the only source of truth for a story; the pane keeps only what the member is in
// the middle of.
'use strict';

const STORIES_COPY_RETRY_MS = 900000;
const STORIES_WEEKLY_RETRY_MS = 900000;
const STORIES_WEEKLY_MAX_ASKS = 4;
const STORIES_OFFLINE_MESSAGE = 'kivo didn’t answer. Nothing is lost — try again.';
const STORIES_OFF_MESSAGE = 'Stories is off for your workspace. Your drafts are kept.';
const STORIES_FALLBACK_MESSAGE = 'That didn’t work — try again.';
const STORIES_TABS = ['ideas', 'drafts', 'posted', 'archived'];
const STORIES_TAB_NAMES = { ideas: 'Ideas', drafts: 'Drafts', posted: 'Posted', archived: 'Archived' };
const STORIES_EMPTY_LISTS = {
  ideas: 'No story ideas yet. Tell a story when something’s worth it.',
  drafts: 'Nothing in progress. Tell a story when something’s worth it.',
  posted: 'Your posted stories will live here.',
  archived: 'Nothing archived. Stories you archive and ideas you set aside land here, and nothing in here is deleted.',
};

function storiesEmptyState() {
  return {
    enabled: false, screen: 'list', tab: null, list: null, listError: false, page: 1, storyId: null, snap: null,
    notice: '', focusNext: null, pollTimer: null, trayLabel: undefined,
    copy: null, copyLoading: null, copyTries: 0, copyRetryAt: 0, copyDone: false,
    newTitle: '', newNotes: '', newError: '', newBusy: false, listSeq: 0,
    weeklyMute: null, weekly: null,
  };
}

let stories = storiesEmptyState();
let storiesCopySession = 0;
stories.sources = null; // the Story sources state, filled by the inbox

// ---- Words ----------------------------------------------------------------------------------------

function storiesCopyMap() {
  return (stories.copy && stories.copy.copy) || KIVO_STORIES_COPY.copy;
}

function storiesT(key, vars) {
  const v = vars || {};
  let value = storiesCopyMap()[key];
  if (value === undefined) value = KIVO_STORIES_COPY.copy[key];
  if (value === undefined) return key;
  if (value && typeof value === 'object') value = v.n === 1 && typeof value.one === 'string' ? value.one : value.other;
  if (typeof value !== 'string') return key;
  return value.replace(/\{(\w+)\}/g, (whole, name) => (Object.prototype.hasOwnProperty.call(v, name) ? String(v[name]) : whole));
}

// The served map, once per session when it answers; a failure is tried once more, no sooner than
// 15 minutes after the first try, and never a third time.
function storiesLoadCopy() {
  if (stories.copyDone) return Promise.resolve(true);
  if (stories.copyLoading) return stories.copyLoading;
  if (stories.copyTries >= 2 || (stories.copyTries === 1 && Date.now() < stories.copyRetryAt)) return Promise.resolve(false);
  const session = storiesCopySession;
  if (stories.copyTries === 0) stories.copyRetryAt = Date.now() + STORIES_COPY_RETRY_MS;
  stories.copyTries += 1;
  stories.copyLoading = storiesRequest('/copy', 'GET').then((answer) => {
    if (session !== storiesCopySession) return false;
    stories.copyLoading = null;
    if (!answer.ok) return false;
    stories.copy = storiesMergeCopy(KIVO_STORIES_COPY, answer.data);
    stories.copyDone = true;
    storiesRedrawIfIdle();
    return true;
  });
  return stories.copyLoading;
}

// ---- Requests -------------------------------------------------------------------------------------

// Never throws: {ok, status, data}. A 403 "stories_unavailable" turns the pane off.
async function storiesRequest(path, method, body) {
  const answer = await apiJson('stories' + (path || ''), method, body);
  if (answer.status === 0) return { ok: false, status: 0, data: { message: STORIES_OFFLINE_MESSAGE } };
  const data = answer.data;
  if (answer.status === 403 && data.error === 'stories_unavailable') {
    notify(typeof data.message === 'string' && data.message ? data.message : STORIES_OFF_MESSAGE, 'info');
    storiesApplyCapability(false);
  }
  return answer;
}

function storiesMessage(data, fallback) {
  const d = data && typeof data === 'object' ? data : {};
  if (typeof d.message === 'string' && d.message) return d.message;
  if (d.errors && typeof d.errors === 'object') {
    const first = Object.values(d.errors)[0];
    if (Array.isArray(first) && typeof first[0] === 'string' && first[0]) return first[0];
  }
  return fallback || STORIES_FALLBACK_MESSAGE;
}

// Ids in request paths are always encoded here, once.
function storiesPathId(id) {
  return encodeURIComponent(String(id));
}

// ---- The gate and the reset ---------------------------------------------------------------------------

function storiesApplyCapability(on) {
  const was = stories.enabled;
  stories.enabled = !!on;
  storiesCapabilityOn = stories.enabled;
  for (const tool of $$('[data-story-tool]')) tool.hidden = !stories.enabled;
  if (typeof syncLibraryHead === 'function') syncLibraryHead();
  if (bridge()) invoke('set_tray_stories', { enabled: stories.enabled }).catch(() => {});
  if (!stories.enabled) {
    storiesSetTrayLabel(null);
    if (was) {
      storiesSourcesSignOut();
      storiesStopPoll();
      if (currentView() === 'stories') switchView('home');
    }
  }
}

function storiesStopPoll() {
  if (stories.pollTimer) clearTimeout(stories.pollTimer);
  stories.pollTimer = null;
}

function storiesReset() {
  storiesStopPoll();
  if (typeof storiesComposerReset === 'function') storiesComposerReset();
  const keep = { trayLabel: stories.trayLabel };
  const wasEnabled = stories.enabled;
  stories = Object.assign(storiesEmptyState(), keep, { enabled: wasEnabled });
  stories.sources = null;
  storiesCopySession += 1;
  storiesSourcesSignOut();
  storiesApplyCapability(false);
}

function storiesSetTrayLabel(label) {
  if (stories.trayLabel === label) return;
  stories.trayLabel = label;
  if (bridge()) invoke('set_tray_story_sources', { label }).catch(() => {});
}

// ---- Navigation ---------------------------------------------------------------------------------------

function storiesOpen(target, options) {
  if (!stories.enabled) return;
  if (typeof storiesEndDictation === 'function') storiesEndDictation(true);
  if (target !== 'sources') storiesLeaveInbox();
  // The back pill names where it returns, fixed as a screen opens: a list that answers later, or
  // a story that moves to another tab meanwhile, does not rename it.
  // Opened from another Library tab (Templates, Recipes), the pill says "Library" and returns to
  // that tab.
  const fromTab = (target === 'sources' || target === 'voice') && ['templates', 'recipes'].includes(currentView());
  const fromList = stories.screen === 'list';
  if (target === 'sources' || target === 'voice' || target === 'story') {
    if (fromTab) stories.back = { tab: null, library: currentView(), label: 'Library' };
    else if (fromList || !stories.back) stories.back = { tab: stories.tab, label: STORIES_TAB_NAMES[stories.tab] || 'Library' };
  } else stories.back = null;
  if (STORIES_TABS.includes(target)) {
    stories.screen = 'list';
    stories.tab = target;
    stories.page = 1;
    if (target !== 'archived') libraryTab = target;
  } else if (target === 'new') {
    stories.screen = 'new';
    stories.focusNext = '#stories-new-title';
  } else if (target === 'voice') {
    stories.screen = 'voice';
    stories.voiceReturn = options && options.story ? options.story : null;
  } else if (target === 'sources') {
    stories.screen = 'sources';
  } else if (target === 'story') {
    const id = options && options.id != null ? String(options.id) : null;
    if (id !== stories.storyId || stories.screen !== 'story') {
      if (typeof storiesComposerReset === 'function') storiesComposerReset();
      stories.snap = null;
    }
    stories.screen = 'story';
    stories.storyId = id;
  } else {
    stories.screen = 'list';
    stories.tab = null;
    stories.page = 1;
  }
  if (currentView() === 'stories') {
    storiesShow();
    if (typeof syncLibraryHead === 'function') syncLibraryHead();
  } else switchView('stories');
}

function openStoriesTab(tab) {
  if (!stories.enabled) {
    switchView('stories');
    return;
  }
  storiesOpen(tab);
}

function storiesLeaveInbox() {
  if (typeof storiesCountdownCancel === 'function') storiesCountdownCancel();
  if (typeof storiesStopObservers === 'function') storiesStopObservers();
}

function storiesShow() {
  storiesMarkTools();
  if (!stories.enabled) {
    storiesRender();
    return;
  }
  if (stories.screen === 'sources') storiesLoadSources();
  else if (stories.screen === 'story' && typeof storiesLoadStory === 'function') storiesLoadStory(stories.storyId);
  else if (stories.screen === 'voice' && typeof storiesLoadVoice === 'function') storiesLoadVoice();
  else if (stories.screen === 'list') storiesLoadList();
  else storiesRender();
}

function storiesHide() {
  storiesLeaveInbox();
  storiesStopPoll();
  if (typeof storiesLeaveAnswer === 'function') storiesLeaveAnswer();
}

// A tool is lit only while its screen shows: the pane keeps its screen when the member moves to
// another Library tab, and the tool must not stay lit there.
function storiesMarkTools() {
  const showing = currentView() === 'stories';
  for (const tool of $$('[data-story-tool]')) {
    const pressed = showing && ((tool.dataset.storyTool === 'sources' && stories.screen === 'sources') ||
      (tool.dataset.storyTool === 'voice' && stories.screen === 'voice'));
    tool.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  }
}

function storiesBackLabel() {
  if (stories.screen === 'voice' && stories.voiceReturn) return stories.voiceReturn.title || 'Your story';
  if (stories.back) return stories.back.label;
  return STORIES_TAB_NAMES[stories.tab] || 'Library';
}

function storiesBackPill() {
  return el('button', { type: 'button', class: 'pill stories-back', 'data-stories-back': '1', text: '← ' + storiesBackLabel() });
}

// ---- Lists ----------------------------------------------------------------------------------------------

async function storiesLoadList() {
  storiesStopPoll();
  const seq = ++stories.listSeq;
  const query = [];
  if (stories.tab) query.push('state=' + encodeURIComponent(stories.tab));
  if (stories.page > 1) query.push('page=' + stories.page);
  if (!stories.list) storiesRender();
  const answer = await storiesRequest(query.length ? '?' + query.join('&') : '', 'GET');
  if (seq !== stories.listSeq || stories.screen !== 'list') return;
  if (!answer.ok) {
    stories.listError = true;
    storiesRender();
    return;
  }
  stories.listError = false;
  stories.list = answer.data;
  if (!stories.tab && STORIES_TABS.includes(answer.data.tab)) stories.tab = answer.data.tab;
  if (stories.tab && stories.tab !== 'archived') libraryTab = stories.tab;
  if (typeof syncLibraryHead === 'function') syncLibraryHead();
  storiesRender();
}

// Dates as the rest of the page writes them ("20 Oct", "Oct").
const STORIES_DATE_STYLES = { day: 'day', month: 'month' };

function storiesDateText(date, kind) {
  return formatDate(date, STORIES_DATE_STYLES[kind || 'day']);
}

function storiesShortDate(iso) {
  const date = new Date(iso);
  if (!iso || Number.isNaN(date.getTime())) return '';
  return storiesDateText(date);
}

function storiesListRow(story) {
  const kind = story.state === 'candidate' ? 'idea' : stories.tab === 'posted' ? 'posted' : 'draft';
  const actions = el('div', { class: 'stories-row-actions' });
  if (story.state === 'candidate') {
    actions.append(
      el('button', { type: 'button', class: 'button', 'data-story-act': 'tell', 'data-id': story.id, text: 'Tell it' }),
      el('button', { type: 'button', class: 'button', 'data-story-act': 'not-a-story', 'data-id': story.id, text: 'Not a story' }),
    );
  } else if (stories.tab === 'archived' && (story.bring_back === 'unarchive' || story.bring_back === 'reopen')) {
    actions.append(el('button', { type: 'button', class: 'button', 'data-story-act': story.bring_back, 'data-id': story.id, text: 'Bring it back' }));
  } else {
    actions.append(el('span', { class: 'stories-row-date', text: storiesShortDate(story.updated_at) }));
  }
  return el('li', { class: 'stories-row', 'data-story-open': story.id, tabindex: '0', role: 'button' },
    el('span', { class: 'stories-tile stories-tile-' + kind, 'aria-hidden': 'true' }),
    el('div', { class: 'stories-row-main' },
      el('span', { class: 'stories-row-title story-item', text: story.title || 'Untitled story' }),
      story.provenance ? el('span', { class: 'stories-row-from story-item', text: 'From ' + story.provenance }) : null,
      story.status ? el('span', { class: 'stories-row-status' + (story.status_tone === 'danger' ? ' danger' : ''), text: story.status }) : null),
    actions);
}

function storiesListHtml() {
  const wrap = el('div', { class: 'stories-list-screen' });
  if (stories.tab === 'archived') {
    wrap.append(storiesBackPill(), el('h2', { text: 'Archived' }),
      el('p', { class: 'subtitle', text: 'Stories you archived and ideas you said weren’t stories. Only you can see them.' }));
  } else {
    wrap.append(el('div', { class: 'stories-list-head' },
      el('button', { type: 'button', class: 'button primary', 'data-stories-open': 'new', text: 'Tell a story' })));
  }
  if (stories.notice) wrap.append(el('p', { class: 'stories-notice', role: 'status', text: stories.notice }));
  if (stories.listError) {
    wrap.append(storiesLoadFailure('your stories', 'list'));
    return wrap;
  }
  if (!stories.list) {
    wrap.append(el('p', { class: 'stories-loading', text: 'Loading…' }));
    return wrap;
  }
  const rows = Array.isArray(stories.list.stories) ? stories.list.stories : [];
  if (!rows.length) wrap.append(el('p', { class: 'stories-empty', text: STORIES_EMPTY_LISTS[stories.tab] || STORIES_EMPTY_LISTS.ideas }));
  else wrap.append(el('ul', { class: 'stories-list' }, rows.map(storiesListRow)));
  const pager = el('div', { class: 'stories-pager' });
  if (stories.page > 1) pager.append(el('button', { type: 'button', class: 'button', 'data-stories-page': String(stories.page - 1), text: 'Newer' }));
  if (stories.list.next_page) pager.append(el('button', { type: 'button', class: 'button', 'data-stories-page': String(stories.list.next_page), text: 'Older' }));
  if (pager.childNodes.length) wrap.append(pager);
  if (stories.tab !== 'archived') wrap.append(el('button', { type: 'button', class: 'link-button', 'data-stories-open': 'archived', text: 'Archived' }));
  return wrap;
}

// The shared load-failure card: what failed and a retry.
function storiesLoadFailure(what, retry) {
  return el('div', { class: 'load-failure', role: 'alert' },
    el('p', { text: 'Couldn’t load ' + what + '.' }),
    el('button', { type: 'button', class: 'button', 'data-stories-retry': retry, text: 'Try again' }));
}

async function storiesListAction(action, id) {
  const title = ((stories.list && stories.list.stories) || []).find((s) => String(s.id) === String(id));
  const answer = await storiesRequest('/' + storiesPathId(id) + '/' + action, 'POST', {});
  if (!answer.ok) {
    stories.notice = storiesMessage(answer.data);
  } else if (action === 'tell') {
    storiesOpen('story', { id });
    return;
  } else if (action === 'not-a-story') {
    storiesToastShow({ phase: 'dismissed', id, title: title ? title.title : '' });
  } else {
    stories.notice = '“' + (title ? title.title : '') + '” is back in your ' + (action === 'unarchive' ? 'drafts' : 'ideas') + '.';
  }
  storiesLoadList();
}

// ---- The new-story form -----------------------------------------------------------------------------

function storiesNewHtml() {
  return el('form', { class: 'stories-new', 'data-stories-form': 'new' },
    storiesBackPill(),
    el('h2', { text: 'Tell a story' }),
    el('p', { class: 'subtitle', text: 'What did you do? kivo asks a couple of short questions, then drafts it in your words. Nothing posts until you approve it.' }),
    el('label', { for: 'stories-new-title', text: 'Title' }),
    el('input', { id: 'stories-new-title', type: 'text', maxlength: '160', required: true, value: stories.newTitle, 'data-stories-field': 'newTitle', 'data-verbatim': true }),
    el('label', { for: 'stories-new-notes', text: 'What happened?' }),
    el('textarea', { id: 'stories-new-notes', maxlength: '4200', 'data-stories-field': 'newNotes', 'data-verbatim': true }, stories.newNotes),
    stories.newError ? el('p', { class: 'stories-error', role: 'alert', text: stories.newError }) : null,
    el('div', { class: 'stories-form-foot' },
      el('button', { type: 'button', class: 'button', 'data-stories-back': '1', text: 'Cancel' }),
      el('button', { type: 'submit', class: 'button primary', disabled: stories.newBusy || !stories.newTitle.trim(), text: 'Start' })));
}

async function storiesSubmitNew() {
  const title = stories.newTitle.trim();
  if (!title || stories.newBusy) return;
  stories.newBusy = true;
  stories.newError = '';
  storiesRender();
  const answer = await storiesRequest('', 'POST', { title, notes: stories.newNotes });
  stories.newBusy = false;
  if (!answer.ok) {
    stories.newError = storiesMessage(answer.data);
    storiesRender();
    return;
  }
  stories.newTitle = '';
  stories.newNotes = '';
  if (typeof storiesAdoptStory === 'function') storiesAdoptStory(answer.data);
  else storiesOpen('drafts');
}

// ---- The toast and the live region --------------------------------------------------------------------

let storiesToastState = null;

function storiesToastHost() {
  let host = $('#stories-toast');
  if (host) return host;
  host = el('div', { id: 'stories-toast', class: 'stories-toast', hidden: true },
    el('div', { class: 'visually-hidden', id: 'stories-toast-live', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' }),
    el('div', { class: 'stories-toast-row' },
      el('span', { id: 'stories-toast-text', class: 'stories-toast-text' }),
      el('span', { id: 'stories-toast-actions', class: 'stories-toast-actions' })),
    el('div', { class: 'stories-toast-bar', id: 'stories-toast-bar' }));
  ($('#main') || document.body).append(host);
  return host;
}

function storiesSeconds(ms) {
  const n = Math.max(0, Math.ceil(ms / 1000));
  return storiesT('countdown.seconds', { n });
}

// Each phase only sets the text of a node that stays, so a screen reader hears every phase once.
function storiesToastShow(state) {
  storiesToastState = state;
  const host = storiesToastHost();
  if (!state) {
    host.hidden = true;
    $('#stories-toast-text').textContent = '';
    $('#stories-toast-live').textContent = '';
    $('#stories-toast-actions').replaceChildren();
    return;
  }
  host.hidden = false;
  const n = state.count;
  let visible = '';
  let spoken = '';
  const actions = [];
  if (state.phase === 'counting') {
    const seconds = storiesSeconds(state.left);
    visible = storiesT('countdown.counting', { n, seconds });
    if (!state.spoken) spoken = storiesT('countdown.counting_sr', { n, seconds: storiesSeconds(state.ms) });
    actions.push(['undo', storiesT('countdown.undo')]);
  } else if (state.phase === 'sending') {
    visible = spoken = storiesT('countdown.sending');
  } else if (state.phase === 'sent') {
    visible = storiesT('countdown.sent', { n });
    spoken = visible + '.';
    actions.push(state.storyId ? ['open-draft', storiesT('countdown.open_draft')] : ['view-ideas', storiesT('countdown.view_ideas')]);
  } else if (state.phase === 'partial') {
    visible = storiesT('countdown.partial', { n: state.failed, sent: state.sent, again: state.failed });
    spoken = visible.replace(/ · /g, '. ');
    actions.push(['show-them', storiesT('selection.show_them')]);
  } else if (state.phase === 'failed') {
    visible = spoken = storiesT('countdown.failed');
    actions.push(['send-again', storiesT('countdown.send_again')]);
  } else if (state.phase === 'skipped') {
    visible = storiesT('countdown.skipped', { n });
    spoken = storiesT('countdown.skipped_sr', { n });
    actions.push(['unskip', storiesT('countdown.undo')]);
  } else if (state.phase === 'dismissed') {
    visible = storiesT('ideas.set_aside_short');
    spoken = storiesT('ideas.set_aside', { title: state.title || '' }) + ' ' + storiesT('countdown.can_undo');
    actions.push(['reopen', storiesT('countdown.undo')]);
  }
  if (state.phase !== 'counting' && state.phase !== 'sending') actions.push(['dismiss', storiesT('countdown.dismiss')]);
  $('#stories-toast-text').textContent = visible;
  if (spoken) $('#stories-toast-live').textContent = spoken;
  if (state.phase === 'counting') state.spoken = true;
  const bar = $('#stories-toast-bar');
  bar.hidden = state.phase !== 'counting';
  if (state.phase === 'counting') bar.style.width = Math.max(0, Math.min(100, (state.left / state.ms) * 100)) + '%';
  const key = actions.map((a) => a[0]).join(',');
  const row = $('#stories-toast-actions');
  if (row.dataset.key !== key) {
    row.dataset.key = key;
    row.replaceChildren(...actions.map(([act, label]) => el('button', { type: 'button', class: 'button', 'data-toast-act': act, text: label })));
  }
}

async function storiesToastAction(act) {
  const state = storiesToastState;
  if (!state) return;
  if (act === 'dismiss') storiesToastShow(null);
  else if (act === 'undo' && typeof storiesCountdownCancel === 'function') storiesCountdownCancel();
  else if (act === 'view-ideas') {
    storiesToastShow(null);
    storiesOpen('ideas');
  } else if (act === 'open-draft') {
    storiesToastShow(null);
    storiesOpen('story', { id: state.storyId });
  } else if (act === 'show-them' && typeof storiesClearFilters === 'function') {
    storiesClearFilters();
    storiesRender();
  } else if (act === 'send-again' && typeof storiesSendAgain === 'function') storiesSendAgain(state);
  else if (act === 'unskip' && typeof storiesSourcesUnskip === 'function') storiesSourcesUnskip(state.ids, true);
  else if (act === 'reopen') {
    const answer = await storiesRequest('/' + storiesPathId(state.id) + '/reopen', 'POST', {});
    if (!answer.ok) {
      stories.notice = storiesMessage(answer.data);
      storiesRender();
      return;
    }
    if (storiesToastState === state) storiesToastShow(null);
    if (stories.screen === 'list') storiesLoadList();
  }
}

function storiesAnnounce(text) {
  let node = $('#stories-announce');
  if (!node) {
    node = el('div', { id: 'stories-announce', class: 'visually-hidden', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' });
    document.body.append(node);
  }
  if (node.textContent !== text) node.textContent = text;
}

function storiesToast(message) {
  notify(message, 'info');
}

// ---- The weekly nudge -------------------------------------------------------------------------------------

// ISO-8601 week of a local date: the week's year is that of its Thursday.
function storiesIsoWeek(date) {
  const day = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  const weekday = (day.getDay() + 6) % 7; // Monday 0
  day.setDate(day.getDate() - weekday + 3);
  const year = day.getFullYear();
  const firstThursday = new Date(year, 0, 4);
  const firstWeekday = (firstThursday.getDay() + 6) % 7;
  firstThursday.setDate(firstThursday.getDate() - firstWeekday + 3);
  const week = 1 + Math.round((day - firstThursday) / (7 * 86400000));
  return year + '-W' + String(week).padStart(2, '0');
}

function storiesWeeklyKey(owner) {
  return 'kivo.stories.weekly.' + owner.tenantId + '.' + owner.memberId;
}

function storiesInWeeklyWindow(now) {
  return now.getDay() === 5 && now.getHours() >= 14 && now.getHours() <= 17;
}

async function storiesWeeklyCheck() {
  const src = stories.sources;
  if (!stories.enabled || !src || !src.weeklySlot || !src.owner) return;
  const now = new Date();
  if (!storiesInWeeklyWindow(now)) return;
  const week = storiesIsoWeek(now);
  const owner = src.owner;
  const key = storiesWeeklyKey(owner);
  if (store.get(key) === week) return;
  const ownerKey = owner.tenantId + '.' + owner.memberId;
  if (!stories.weekly || stories.weekly.week !== week || stories.weekly.owner !== ownerKey)
    stories.weekly = { week, owner: ownerKey, asks: 0, triedAt: 0, busy: false };
  const attempt = stories.weekly;
  if (attempt.busy || (attempt.triedAt && Date.now() - attempt.triedAt < STORIES_WEEKLY_RETRY_MS)) return;
  if (navigator.onLine === false) return;
  const localCount = storiesLocalNotes().length;
  const heldCount = src.held && Array.isArray(src.held.held) ? src.held.held.length : 0;
  if (!localCount && !heldCount) return;
  attempt.busy = true;
  attempt.triedAt = Date.now();
  try {
    let allowed = null;
    try {
      allowed = await invoke('story_notifications_allowed');
    } catch {
      allowed = null;
    }
    if (allowed === false) return;
    const bearer = getToken();
    const answer = await storiesRequest('/weekly/claim', 'POST', { iso_week: week });
    if (getToken() !== bearer || !stories.sources || !storiesSameOwner(stories.sources.owner, owner)) return;
    if (answer.status === 0 || answer.status >= 500) return;
    attempt.asks += 1;
    const data = answer.data || {};
    if (data.granted !== true) {
      if (answer.ok && data.by === null && attempt.asks < STORIES_WEEKLY_MAX_ASKS) return;
      store.set(key, week);
      return;
    }
    store.set(key, week);
    const counts = data.counts || {};
    const service = (Number(counts.ideas) || 0) + (Number(counts.held) || 0);
    const local = storiesLocalNotes();
    const total = service + local.length;
    if (!total) return;
    const shipped = service === 0 && local.every((note) => note.source_label === 'PR');
    const body = storiesT(shipped ? 'weekly.shipped' : 'weekly.sort', { n: total });
    try {
      await invoke('story_weekly_notify', { body });
    } catch {
      return;
    }
    await storiesRequest('/weekly/sent', 'POST', { iso_week: week });
  } finally {
    attempt.busy = false;
  }
}

async function storiesLoadWeeklyMute() {
  const answer = await storiesRequest('/weekly', 'GET');
  if (!answer.ok) return;
  stories.weeklyMute = { muted_until: answer.data.muted_until || null };
  storiesRedrawIfIdle();
}

async function storiesWeeklyMute(on) {
  const answer = await storiesRequest('/weekly/mute', on ? 'POST' : 'DELETE');
  if (!answer.ok) {
    if (stories.sources) stories.sources.notice = storiesMessage(answer.data);
  } else {
    stories.weeklyMute = { muted_until: answer.data.muted_until || null };
    if (stories.sources) stories.sources.notice = storiesT(on ? 'weekly.muted_done' : 'weekly.unmuted_done');
  }
  storiesRender();
}

function storiesWeeklySetting() {
  if (!stories.weeklyMute) return null;
  const until = stories.weeklyMute.muted_until;
  const date = until ? new Date(until) : null;
  const muted = date && !Number.isNaN(date.getTime());
  return el('div', { class: 'stories-weekly' },
    el('h4', { text: storiesT('weekly.heading') }),
    el('p', { text: muted ? storiesT('weekly.muted_until', { date: storiesDateText(date) }) : storiesT('weekly.about') }),
    el('button', { type: 'button', class: 'button', 'data-weekly-mute': muted ? 'off' : 'on', text: storiesT(muted ? 'weekly.unmute' : 'weekly.mute') }));
}

// ---- Rendering ----------------------------------------------------------------------------------------------

function storiesSection() {
  return $('section.view[data-view="stories"]');
}

function storiesFocusKey(node) {
  if (!node || node === document.body) return null;
  if (node.id) return { id: node.id };
  const data = Object.entries(node.dataset || {});
  if (!data.length) return null;
  return { tag: node.tagName, data };
}

function storiesFindFocus(root, key) {
  if (!key) return null;
  if (key.id) return document.getElementById(key.id);
  const found = $$(storiesFindSelector(key), root);
  return found[key.index] || found[0] || null;
}

function storiesRenderScreen() {
  if (!stories.enabled) return el('div', { class: 'empty-state' }, el('p', { text: 'No stories yet.' }));
  if (stories.screen === 'sources' && typeof storiesSourcesScreen === 'function') return storiesSourcesScreen();
  if (stories.screen === 'new') return storiesNewHtml();
  if (stories.screen === 'story' && typeof storiesStoryScreen === 'function') return storiesStoryScreen();
  if (stories.screen === 'voice' && typeof storiesVoiceScreen === 'function') return storiesVoiceScreen();
  return storiesListHtml();
}

// Every render replaces the pane's markup (inbox rows that did not change keep their nodes); focus,
// caret and selection are found again afterwards.
function storiesRender() {
  const section = storiesSection();
  if (!section) return;
  const active = document.activeElement;
  const inside = active && section.contains(active);
  const typing = inside && storiesTypingField(active);
  let key = null;
  let caret = null;
  if (inside) {
    key = storiesFocusKey(active);
    if (key && key.data) key.index = $$(storiesFindSelector(key), section).indexOf(active);
    if ('selectionStart' in active) {
      try {
        caret = [active.selectionStart, active.selectionEnd];
      } catch {
        caret = null;
      }
    }
  }
  const pane = el('div', { id: 'stories-pane', class: 'stories-pane', 'data-screen': stories.screen }, storiesRenderScreen());
  if (typeof storiesPlacePane === 'function') storiesPlacePane(section, pane);
  else section.replaceChildren(pane);
  const asked = stories.focusNext;
  stories.focusNext = null;
  // A field the member is typing in keeps the focus and its caret whatever the redraw, so that the
  // next keys never land on a button drawn in its place.
  let target = typing ? storiesFindFocus(section, key) : null;
  if (!target && asked) target = typeof asked === 'string' ? $(asked, section) : asked;
  else if (!target && inside) {
    target = storiesFindFocus(section, key);
    if (!target && typeof storiesFallbackFocus === 'function') target = storiesFallbackFocus(section);
  }
  if (target && typeof target.focus === 'function') {
    focusForKeys(target, { preventScroll: true });
    if (caret && 'setSelectionRange' in target) {
      try {
        target.setSelectionRange(caret[0], caret[1]);
      } catch {
        // Not a text field.
      }
    }
  }
  if (stories.screen === 'sources' && typeof storiesAfterInboxRender === 'function') storiesAfterInboxRender();
}

function storiesTypingField(node) {
  if (node.isContentEditable || node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(node.type);
}

function storiesFindSelector(key) {
  return key.tag.toLowerCase() + key.data.map(([name, value]) =>
    '[data-' + name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()) + '="' + CSS.escape(value) + '"]').join('');
}

// Redraws on an answer that arrives in the background, unless the member is editing something.
function storiesRedrawIfIdle() {
  if (currentView() !== 'stories') return;
  const src = stories.sources;
  if (src && (src.editing || (src.inbox && src.inbox.confirm))) return;
  if (stories.screen === 'story' && stories.editing) return;
  storiesRender();
}

// ---- Wiring -------------------------------------------------------------------------------------------------

function storiesOnClick(event) {
  const target = event.target.closest('button, [data-story-open], a, input[type="checkbox"], input[type="radio"]');
  if (!target) return;
  const d = target.dataset;
  if (d.storiesBack) return storiesGoBack();
  if (d.storiesOpen) return storiesOpen(d.storiesOpen === 'default' ? null : d.storiesOpen);
  if (d.storiesRetry === 'list') return storiesLoadList();
  if (d.storiesPage) {
    stories.page = Number(d.storiesPage) || 1;
    return storiesLoadList();
  }
  if (d.storyAct) {
    event.stopPropagation();
    return storiesListAction(d.storyAct, d.id);
  }
  if (d.weeklyMute) return storiesWeeklyMute(d.weeklyMute === 'on');
  if (d.storyOpen) return storiesOpen('story', { id: d.storyOpen });
  if (typeof storiesInboxClick === 'function' && storiesInboxClick(event, target)) return;
  if (typeof storiesComposerClick === 'function') storiesComposerClick(event, target);
}

function storiesGoBack() {
  if (stories.screen === 'voice' && stories.voiceReturn) return storiesOpen('story', { id: stories.voiceReturn.id });
  if (stories.back && stories.back.library && typeof openLibrary === 'function') return openLibrary(stories.back.library);
  storiesOpen(stories.back ? stories.back.tab || null : stories.tab || null);
}

function storiesOnInput(event) {
  const field = event.target.dataset && event.target.dataset.storiesField;
  if (field === 'newTitle' || field === 'newNotes') {
    stories[field] = event.target.value;
    if (field === 'newTitle') {
      const start = $('.stories-new button[type="submit"]');
      if (start) start.disabled = stories.newBusy || !stories.newTitle.trim();
    }
    return;
  }
  if (typeof storiesComposerInput === 'function' && stories.screen === 'story' && storiesComposerInput(event)) return;
  if (typeof storiesVoiceInput === 'function' && stories.screen === 'voice' && storiesVoiceInput(event)) return;
  if (typeof storiesInboxInput === 'function') storiesInboxInput(event);
}

function storiesWire() {
  const section = storiesSection();
  if (!section) return;
  viewArrivals.stories = storiesShow;
  leavingStoriesHook = storiesHide;
  section.addEventListener('click', storiesOnClick);
  section.addEventListener('input', storiesOnInput);
  section.addEventListener('change', (event) => {
    if (typeof storiesInboxChange === 'function') storiesInboxChange(event);
  });
  section.addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.target.dataset.storiesForm;
    if (form === 'new') storiesSubmitNew();
    else if (typeof storiesInboxSubmit === 'function') storiesInboxSubmit(form, event.target);
  });
  section.addEventListener('keydown', (event) => {
    if (event.target.matches && event.target.matches('[data-story-open]') && event.key === 'Enter') {
      storiesOpen('story', { id: event.target.dataset.storyOpen });
      return;
    }
    if (typeof storiesVoiceKey === 'function' && stories.screen === 'voice' && storiesVoiceKey(event)) return;
    if (typeof storiesInboxKey === 'function') storiesInboxKey(event);
  });
  section.addEventListener('focusin', (event) => {
    if (typeof storiesInboxFocus === 'function') storiesInboxFocus(event);
  });
  document.addEventListener('click', (event) => {
    const button = event.target.closest('[data-toast-act]');
    if (button) storiesToastAction(button.dataset.toastAct);
  });
  for (const tool of $$('[data-story-tool]')) tool.addEventListener('click', () => storiesOpen(tool.dataset.storyTool));
  window.addEventListener('focus', () => storiesWeeklyCheck());
  onMemberRecord((record) => {
    const caps = (record && record.capabilities) || {};
    storiesApplyCapability(caps.stories === true);
    if (typeof storiesSyncSources === 'function') storiesSyncSources(record);
  });
  onMemberReset(() => storiesReset());
  listen('tray-tell-story', () => {
    if (!stories.enabled) storiesToast(STORIES_OFF_MESSAGE);
    else storiesOpen('new');
  });
  if (typeof storiesWireSources === 'function') storiesWireSources();
}

