// Main page: the Ask panel (questions over all meetings, a folder, a series or the meeting on
// screen, one thread per scope) and a meeting's own Ask box.
//
// Answers are the service AI's words: they are drawn through the safe markdown and the sanitiser,
// titles and snippets as text. A thread keeps its turns for the life of the page; a late answer
// lands only while its turn is still in its thread (so "New" drops it) and the member is the same.

const ASK_TRIES = ['List my open to-dos', 'Summarize this week', 'What did we decide?', 'What’s still open from last time?'];
const ASK_TRY_RECIPE = { 'List my open to-dos': 'open_todos' };
const MEETING_ASK_RECIPES = ['What did we decide?', 'Write a TL;DR', 'Draft the follow-up email', 'What’s still open from last time?'];
const ASK_PAST_MAX = 30;
const ASK_OPEN_KEY = 'kivo.ask_open';
const ASK_COPIED_MS = 1500;

const ALL_SCOPE = Object.freeze({ kind: 'all', id: null, name: '' });

let askOpen = false;
let askScope = ALL_SCOPE;
let askOrigin = ALL_SCOPE;
let askThreads = new Map();
let askPast = [];
let askMenu = null; // 'scope' | 'history' | null
let askGen = 0;
let meetingAsk = null; // {meetingId, box, thread, input, busy}

function askScopeKey(scope) {
  return scope.kind === 'all' ? 'all' : scope.kind + ':' + scope.id;
}

function askScopeLabel(scope) {
  if (scope.kind === 'all') return 'All meetings';
  if (scope.kind === 'meeting') return 'This meeting';
  return scope.name || (scope.kind === 'folder' ? 'This folder' : 'This series');
}

function askWhat(scope) {
  return scope.kind === 'folder' ? 'this folder' : scope.kind === 'series' ? 'this series' : 'your meetings';
}

function askThread(scope) {
  const key = askScopeKey(scope);
  if (!askThreads.has(key)) askThreads.set(key, []);
  return askThreads.get(key);
}

function sessionFlag(value) {
  try {
    window.sessionStorage.setItem(ASK_OPEN_KEY, value);
  } catch {
    // The open state is a convenience; a failure to keep it is ignored.
  }
}

// The scope of what the screen shows: a meeting whose Ask box can move into the panel, a loaded
// folder, a series whose payload allows asking, else all meetings.
function screenAskScope() {
  const view = currentView();
  if (view === 'detail' && meetingAsk && detailShowing(meetingAsk.meetingId)) return { kind: 'meeting', id: meetingAsk.meetingId, name: '' };
  if (view === 'folder' && typeof folderAskScope === 'function') {
    const folder = folderAskScope();
    if (folder && folder.id != null) return { kind: 'folder', id: String(folder.id), name: folder.name || '' };
  }
  if (view === 'series' && typeof seriesAskScope === 'function') {
    const series = seriesAskScope();
    if (series && series.id != null && series.can_ask) return { kind: 'series', id: String(series.id), name: series.title || '' };
  }
  return ALL_SCOPE;
}

// Where the focus was when the panel opened; closing the panel gives it back.
let askOpener = null;

function setAskOpen(open, options) {
  const opts = options || {};
  if (open && !getToken()) return;
  const panel = $('#ask-panel');
  askOpen = !!open;
  panel.hidden = !askOpen;
  $('#app').classList.toggle('ask-open', askOpen);
  sessionFlag(askOpen ? '1' : '0');
  if (!askOpen) {
    const hadFocus = panel.contains(document.activeElement);
    askMenu = null;
    parkMeetingAsk();
    if (hadFocus) giveFocusBack(askOpener);
    return;
  }
  if (!panel.contains(document.activeElement)) askOpener = document.activeElement;
  askOrigin = screenAskScope();
  askScope = askOrigin;
  renderAskPanel();
  if (!opts.quiet) focusAskInput();
  telemetry('desktop_ask_panel_opened', { scope: askScope.kind });
}

// The panel and the search's results never stand side by side: opening or closing the panel (Ctrl+J
// with the results open) closes them.
function toggleAsk() {
  if (typeof closeSearchForViewSwitch === 'function') closeSearchForViewSwitch();
  setAskOpen(!askOpen);
}
const toggleAskPanel = toggleAsk;

function focusAskInput() {
  const input = askScope.kind === 'meeting' && meetingAsk ? meetingAsk.input : $('#ask-input');
  if (input) input.focus();
}

// Called after a view draws: the origin follows the screen; the scope follows only when the screen
// changed, so a redraw keeps the member's pick.
function askFollowView() {
  if (!askOpen) return;
  const next = screenAskScope();
  if (askScopeKey(next) !== askScopeKey(askOrigin)) askScope = next;
  askOrigin = next;
  renderAskPanel();
}

function setAskScope(scope) {
  askScope = scope;
  askMenu = null;
  renderAskPanel();
}

// ---- Drawing -------------------------------------------------------------------------------------

function askPanelSkeleton() {
  const panel = $('#ask-panel');
  if ($('#ask-body', panel)) return panel;
  const input = el('textarea', { id: 'ask-input', class: 'ask-input', rows: '2', maxlength: '2000', 'aria-label': 'Ask', 'data-verbatim': true });
  const send = el('button', { type: 'submit', id: 'ask-send', class: 'button primary', text: 'Ask' });
  const form = el('form', { id: 'ask-form', class: 'ask-form' }, input, send);
  input.addEventListener('input', () => send.classList.toggle('active', !!input.value.trim()));
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && !event.defaultPrevented) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (recipePickerTakeSubmit(input, (recipe) => runRecipeAsk(recipe))) return;
    const text = input.value;
    if (!text.trim()) return;
    input.value = '';
    send.classList.remove('active');
    askSend(text);
  });
  fill(panel,
    el('header', { class: 'ask-head' },
      el('button', { type: 'button', id: 'ask-scope', class: 'chip-button', 'aria-haspopup': 'menu', onclick: () => toggleAskMenu('scope') }),
      el('span', { class: 'ask-head-gap' }),
      el('button', { type: 'button', id: 'ask-history', class: 'icon-button', 'aria-haspopup': 'menu', title: 'Recent questions', text: 'History', onclick: () => toggleAskMenu('history') }),
      el('button', { type: 'button', id: 'ask-new', class: 'icon-button', text: 'New', onclick: () => newAskThread() }),
      el('button', { type: 'button', id: 'ask-close', class: 'icon-button', 'aria-label': 'Close', text: '×', onclick: () => setAskOpen(false) })),
    el('div', { id: 'ask-menu', class: 'menu ask-menu', role: 'menu', hidden: true }),
    el('div', { id: 'ask-body', class: 'ask-body', 'aria-live': 'polite' }),
    form);
  wireRecipePicker(input, 'across', (recipe) => runRecipeAsk(recipe));
  return panel;
}

function toggleAskMenu(which) {
  askMenu = askMenu === which ? null : which;
  renderAskMenu();
}

function renderAskMenu() {
  const menu = $('#ask-menu');
  if (!menu) return;
  menu.hidden = !askMenu;
  if (askMenu === 'scope') {
    const scopes = askOrigin.kind === 'all' ? [ALL_SCOPE] : [ALL_SCOPE, askOrigin];
    fill(menu, scopes.map((scope) => el('button', {
      type: 'button', role: 'menuitem', 'aria-checked': askScopeKey(scope) === askScopeKey(askScope) ? 'true' : 'false',
      text: askScopeLabel(scope), onclick: () => setAskScope(scope),
    })));
  } else if (askMenu === 'history') {
    fill(menu, askPast.length
      ? askPast.map((entry) => el('button', { type: 'button', role: 'menuitem', onclick: () => askAgain(entry.question) },
        el('span', { 'data-verbatim': true, text: entry.question }), el('span', { class: 'fine', text: ' · ' + entry.label })))
      : el('p', { class: 'fine', text: 'Questions you ask show up here.' }));
  } else menu.replaceChildren();
}

function askAgain(question) {
  askMenu = null;
  renderAskMenu();
  if (askScope.kind === 'meeting' && meetingAsk) {
    meetingAsk.input.value = question;
    meetingAsk.input.focus();
    return;
  }
  askSend(question);
}

function renderAskPanel() {
  if (!askOpen) return;
  const panel = askPanelSkeleton();
  $('#ask-scope', panel).textContent = askScopeLabel(askScope);
  renderAskMenu();
  const body = $('#ask-body', panel);
  const form = $('#ask-form', panel);
  if (askScope.kind === 'meeting' && meetingAsk) {
    form.hidden = true;
    if (meetingAsk.box.parentNode !== body) fill(body, meetingAsk.box);
    return;
  }
  parkMeetingAsk();
  form.hidden = false;
  const thread = askThread(askScope);
  const input = $('#ask-input', panel);
  input.placeholder = thread.length ? 'Ask a follow-up…' : 'Ask about ' + askWhat(askScope) + '…';
  if (!thread.length) {
    const recipes = el('div', { class: 'ask-recipes', hidden: true });
    fill(body, el('div', { class: 'ask-empty' },
      el('h2', { text: 'Ask about ' + askWhat(askScope) }),
      el('p', { class: 'fine', text: 'Every answer links to the meetings it came from.' }),
      el('p', { class: 'slot-label', text: 'Try asking' }),
      el('div', { class: 'ask-tries' }, ASK_TRIES.map((text) => el('button', { type: 'button', class: 'chip-button ask-try', text, onclick: () => askSend(text) }))),
      recipes));
    registerRecipeSlot('ask-panel', { key: () => 'across', host: recipes, rows: true, run: (recipe) => runRecipeAsk(recipe) });
    return;
  }
  fill(body, thread.map((turn) => askTurnNode(turn)));
  body.scrollTop = body.scrollHeight;
}

function askTurnNode(turn) {
  const node = el('div', { class: 'ask-turn', dataset: { status: turn.status } }, el('p', { class: 'ask-q', 'data-verbatim': true, text: turn.q }));
  if (turn.status === 'thinking') {
    node.append(el('p', { class: 'ask-reading', text: turn.reading + '…' }));
    return node;
  }
  if (turn.error) {
    node.append(el('p', { class: 'ask-error', role: 'alert', text: turn.error }));
    return node;
  }
  if (turn.run) {
    node.append(recipeRunHtml(turn.run, 'panel', { hideFollowUp: true }), askRunActions(turn));
    return node;
  }
  const sources = Array.isArray(turn.sources) ? turn.sources : [];
  const copy = el('button', { type: 'button', class: 'link-button', text: 'Copy' });
  copy.addEventListener('click', () => copyWithFeedback(copy, askAnswerText(turn), 'Couldn’t copy that. Select the text instead.'));
  appendPresent(node,
    turn.lead ? el('p', { class: 'ask-lead', 'data-verbatim': true, text: turn.lead }) : null,
    turn.body ? markdownBlock(turn.body) : null,
    sources.length ? el('p', { class: 'slot-label', text: sources.length === 1 ? 'From 1 meeting' : 'From ' + sources.length + ' meetings' }) : null,
    sources.length ? el('div', { class: 'ask-sources' }, sourceCards(sources)) : null,
    el('div', { class: 'ask-actions' }, copy),
    turn.next && turn.next.length
      ? el('div', { class: 'ask-next' }, el('p', { class: 'slot-label', text: 'Ask next' }),
        turn.next.map((text) => el('button', { type: 'button', class: 'chip-button', 'data-verbatim': true, text, onclick: () => askSend(text) })))
      : null);
  return node;
}

function askRunActions(turn) {
  const copy = el('button', { type: 'button', class: 'link-button', text: 'Copy' });
  copy.addEventListener('click', () => copyWithFeedback(copy, askAnswerText(turn), 'Couldn’t copy that. Select the text instead.'));
  const actions = el('div', { class: 'ask-actions' }, copy);
  if (turn.run.id) {
    const save = el('button', { type: 'button', class: 'link-button', text: turn.saved ? 'Saved to My notes' : 'Save to My notes', disabled: turn.saved });
    save.addEventListener('click', async () => {
      save.disabled = true;
      const gen = recipesGen;
      const result = await recipeRequest(apiRoute`recipes/runs/${turn.run.id}/save-to-notes`, {});
      if (gen !== recipesGen) return;
      if (result.error) {
        save.disabled = false;
        notify(result.error);
        return;
      }
      turn.saved = true;
      save.textContent = 'Saved to My notes';
      notify('Saved to My notes.', 'info');
    });
    actions.append(save);
  }
  return actions;
}

function askAnswerText(turn) {
  if (turn.run) {
    const parts = [];
    if (turn.run.email_subject) parts.push('Subject: ' + turn.run.email_subject);
    parts.push(turn.run.body_markdown || turn.run.text || '');
    return parts.filter(Boolean).join('\n\n');
  }
  return [turn.lead, turn.body].filter(Boolean).join('\n\n');
}

// ---- Asking --------------------------------------------------------------------------------------

// The lead of an answer: the shortest sentence of 9 to 201 characters that starts its first line,
// unless that line is a list item. The body is everything after it.
function askSplitLead(answer) {
  const text = String(answer == null ? '' : answer).trim();
  const newline = text.indexOf('\n');
  const first = newline < 0 ? text : text.slice(0, newline);
  const rest = newline < 0 ? '' : text.slice(newline + 1);
  if (/^(?:[-*•]|\d+[.)])\s/.test(first)) return { lead: '', body: text };
  for (let end = 9; end <= Math.min(201, first.length); end++) {
    if (!/[.!?]/.test(first[end - 1])) continue;
    if (end < first.length && !/\s/.test(first[end])) continue;
    const lead = first.slice(0, end).replace(/\*\*/g, '');
    return { lead, body: (first.slice(end) + (rest ? '\n' + rest : '')).trim() };
  }
  return { lead: '', body: text };
}

function capitalise(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

function askScopeFields(scope) {
  if (scope.kind === 'folder') return { folder_id: scope.id };
  if (scope.kind === 'series') return { series_id: scope.id };
  return {};
}

function redrawIfShowing(thread) {
  if (askOpen && askScope.kind !== 'meeting' && askThread(askScope) === thread) renderAskPanel();
}

// Whether a finished turn may still land: its thread still holds it and nobody signed out.
function turnStillWanted(thread, turn, gen) {
  return gen === askGen && thread.includes(turn);
}

async function askSend(text, recipeKey) {
  const scope = askScope;
  if (!String(text || '').trim() || scope.kind === 'meeting') return;
  const thread = askThread(scope);
  const last = thread[thread.length - 1];
  if (!recipeKey && last && last.status === 'done' && last.run && last.run.id) {
    askFollowUp(thread, last, text);
    return;
  }
  const recipe = recipeKey || ASK_TRY_RECIPE[text] || null;
  const turn = { q: capitalise(text), status: 'thinking', reading: scope.kind === 'folder' ? 'Reading this folder' : scope.kind === 'series' ? 'Reading this series' : 'Reading your meetings' };
  thread.push(turn);
  askPast = [{ question: text, scope, label: askScopeLabel(scope) }, ...askPast.filter((entry) => entry.question !== text)].slice(0, ASK_PAST_MAX);
  redrawIfShowing(thread);
  telemetry('desktop_ask_across', { scope: scope.kind });
  const request = {};
  const zone = localTimezone();
  if (zone) request.timezone = zone;
  if (recipe) request.recipe = recipe;
  else request.question = text.trim();
  Object.assign(request, askScopeFields(scope));
  const gen = askGen;
  let status = 0;
  let body = null;
  try {
    const response = await api(apiRoute`ask`, { method: 'POST', body: JSON.stringify(request) });
    status = response.status;
    body = response.ok ? await response.json().catch(() => null) : null;
  } catch {
    status = 0;
  }
  if (!turnStillWanted(thread, turn, gen)) return;
  turn.status = 'done';
  if (!body || typeof body.answer !== 'string') {
    turn.error = status === 429 ? 'That’s a lot of questions at once. Try again shortly.'
      : status === 0 ? 'You’re offline. Reconnect to ask.' : 'Couldn’t answer just now. Try again in a moment.';
  } else {
    const given = typeof body.lead === 'string' ? body.lead.trim() : '';
    const split = given ? { lead: given, body: body.answer } : askSplitLead(body.answer);
    turn.lead = split.lead;
    turn.body = split.body;
    turn.sources = Array.isArray(body.citations) ? body.citations : [];
    turn.next = (Array.isArray(body.follow_ups) ? body.follow_ups : []).filter((f) => typeof f === 'string' && f.trim()).slice(0, 2);
  }
  redrawIfShowing(thread);
}

// A recipe run over the panel's scope.
async function runRecipeAsk(recipe) {
  const scope = askScope;
  if (scope.kind === 'meeting') {
    if (meetingAsk) runRecipeInMeeting(meetingAsk.meetingId, recipe);
    return;
  }
  const thread = askThread(scope);
  const turn = { q: '/' + recipe.name, status: 'thinking', reading: 'Reading ' + askWhat(scope) };
  thread.push(turn);
  redrawIfShowing(thread);
  const gen = askGen;
  const rGen = recipesGen;
  const result = await runRecipe(recipe.key, askScopeFields(scope));
  if (rGen !== recipesGen || !turnStillWanted(thread, turn, gen)) return;
  turn.status = 'done';
  if (result.run) {
    turn.run = result.run;
    turn.saved = false;
  } else turn.error = result.error;
  redrawIfShowing(thread);
}

// A follow-up of the last recipe run: not kept in the history and not counted.
async function askFollowUp(thread, runTurn, text) {
  const turn = { q: capitalise(text), status: 'thinking', reading: 'Thinking' };
  thread.push(turn);
  redrawIfShowing(thread);
  const gen = askGen;
  const request = { question: text.trim() };
  const zone = localTimezone();
  if (zone) request.timezone = zone;
  const result = await recipeRequest(apiRoute`recipes/runs/${runTurn.run.id}/follow-up`, request);
  if (!turnStillWanted(thread, turn, gen)) return;
  if (result.run) {
    thread.splice(thread.indexOf(turn), 1);
    runTurn.run = result.run;
  } else {
    turn.status = 'done';
    turn.error = result.error;
  }
  redrawIfShowing(thread);
}

function newAskThread() {
  if (askScope.kind === 'meeting') {
    if (meetingAsk) meetingAsk.thread.replaceChildren();
    return;
  }
  askThreads.set(askScopeKey(askScope), []);
  renderAskPanel();
}

// ---- A meeting's own Ask box -----------------------------------------------------------------------

// Moves the meeting's box back beside the meeting when the panel stops showing it.
function parkMeetingAsk() {
  if (!meetingAsk) return;
  const side = $('#detail-pane-ask-slot');
  if (side && meetingAsk.box.parentNode !== side) side.append(meetingAsk.box);
}

function setMeetingAskBusy(busy) {
  if (!meetingAsk) return;
  meetingAsk.busy = busy;
  // A word fix under an answer keeps its own state: it is not part of the box's question.
  for (const control of $$('button', meetingAsk.box)) if (!control.closest('.chat-word-fix')) control.disabled = busy;
}

// A meeting's stored thread, oldest first: an answer keeps the word fix it proposed, and what the
// member decided about it.
function chatThreadHtml(messages, meetingId) {
  return (Array.isArray(messages) ? messages : []).filter((m) => m && typeof m.content === 'string').map((m) => {
    if (m.role !== 'assistant') return el('p', { class: 'chat-question', 'data-verbatim': true, text: m.content });
    return el('div', { class: 'chat-answer' }, markdownBlock(m.content), m.word_fix ? chatWordFixHtml(meetingId, m.id, m.word_fix) : null);
  });
}

// Called after a meeting draws: builds its Ask box in the detail's side pane. A redraw of the same
// meeting keeps the thread on screen (answers to change requests are not stored with the chat).
function mountMeetingAsk(meeting) {
  const host = $('.detail-side');
  if (!host || !meeting) return;
  const meetingId = String(meeting.id);
  const kept = meetingAsk && meetingAsk.meetingId === meetingId ? [...meetingAsk.thread.childNodes] : null;
  const thread = el('div', { class: 'chat-thread' }, kept || chatThreadHtml(meeting.chat, meetingId));
  const input = el('input', { type: 'text', class: 'chat-input', 'data-verbatim': true });
  const send = el('button', { type: 'submit', class: 'button' });
  const form = el('form', { class: 'chat-form' }, input, send);
  const recipes = el('div', { class: 'chat-recipes', hidden: true });
  const packs = el('div', { class: 'chat-pack' });
  const modes = el('div', { class: 'chat-modes' });
  const box = el('section', { class: 'meeting-ask', dataset: { meeting: meetingId } },
    el('h2', { text: 'Ask anything' }), thread,
    el('div', { class: 'chat-starters' }, MEETING_ASK_RECIPES.map((text) => el('button', { type: 'button', class: 'chip-button', text, onclick: () => runAskRecipe(text) }))),
    recipes, packs, modes, form);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (recipePickerTakeSubmit(input, (recipe) => runRecipeInMeeting(meetingId, recipe))) return;
    if (meetingAskMode(state) === 'change') proposeFromMeetingAsk(meetingId);
    else askNote(meetingId);
  });
  const state = { meetingId, box, thread, input, send, modes, busy: false, packs, change: null };
  meetingAsk = state;
  recapChangeReplyHook = meetingAskChangeReply;
  paintMeetingAskModes();
  let slot = $('#detail-pane-ask-slot');
  if (!slot) {
    slot = el('div', { id: 'detail-pane-ask-slot' });
    host.append(slot);
  }
  fill(slot, box);
  // In Change mode the text is an instruction to the writer, never a recipe.
  wireRecipePicker(input, () => (meetingAskMode(state) === 'change' ? null : recipeMeetingKey(meetingId)), (recipe) => runRecipeInMeeting(meetingId, recipe));
  registerRecipeSlot('meeting', { key: () => recipeMeetingKey(meetingId), host: recipes, rows: false, run: (recipe) => runRecipeInMeeting(meetingId, recipe) });
  paintMeetingPacks(meetingId);
  askFollowView();
}

// The box asks, or proposes changes to the recap: the switch shows only while the member may
// edit the meeting's recap, and the box asks whenever it is hidden.
function meetingAskMode(state) {
  return state && !state.modes.hidden && askModeFor(state.meetingId) === 'change' ? 'change' : 'ask';
}

// Draws the mode switch again; the recap pane calls this as the recap or the member's rights change.
function paintMeetingAskModes() {
  const box = meetingAsk;
  if (!box) return;
  const node = askModesNode(box.meetingId, () => paintMeetingAskModes());
  fill(box.modes, node);
  box.modes.hidden = !node;
  const settings = askModeSettings(meetingAskMode(box));
  box.input.placeholder = settings.placeholder;
  box.input.setAttribute('aria-label', settings.placeholder);
  box.input.maxLength = settings.max;
  box.send.textContent = settings.button;
}

async function proposeFromMeetingAsk(meetingId) {
  const box = meetingAsk;
  if (!box || box.meetingId !== meetingId || box.busy) return;
  const text = box.input.value.trim();
  if (!text) return;
  // The writer may answer before the request returns: that answer follows the question.
  const change = { replies: [] };
  box.change = change;
  setMeetingAskBusy(true);
  const gen = askGen;
  const taken = await proposeRecapChange(meetingId, text);
  if (gen !== askGen || meetingAsk !== box) return;
  box.change = null;
  setMeetingAskBusy(false);
  if (taken) {
    box.input.value = '';
    box.thread.append(el('p', { class: 'chat-question', 'data-verbatim': true, text: text.slice(0, 500) }));
  }
  for (const reply of change.replies) appendChangeReply(box, reply);
}

function meetingAskChangeReply(meetingId, text) {
  const box = meetingAsk;
  if (!box || box.meetingId !== String(meetingId)) return;
  if (box.change) box.change.replies.push(text);
  else appendChangeReply(box, text);
}

// The reply quotes the writer's own words: drawn like any answer, through the sanitiser.
function appendChangeReply(box, text) {
  box.thread.append(markdownBlock(text, 'chat-answer'));
}

function runAskRecipe(text) {
  if (!meetingAsk) return;
  meetingAsk.input.value = text;
  meetingAsk.box.querySelector('form').requestSubmit();
}

function meetingAskExchange(question) {
  const answer = el('div', { class: 'chat-answer pending', text: '…' });
  meetingAsk.thread.append(el('p', { class: 'chat-question', 'data-verbatim': true, text: question }), answer);
  return answer;
}

async function askNote(meetingId) {
  const box = meetingAsk;
  if (!box || box.meetingId !== meetingId || box.busy) return;
  const question = box.input.value.trim();
  if (!question) return;
  box.input.value = '';
  const answer = meetingAskExchange(question);
  setMeetingAskBusy(true);
  const gen = askGen;
  const request = { question };
  const zone = localTimezone();
  if (zone) request.timezone = zone;
  let status = 0;
  let body = null;
  try {
    const response = await api(apiRoute`meetings/${meetingId}/chat`, { method: 'POST', body: JSON.stringify(request) });
    status = response.status;
    body = response.ok ? await response.json().catch(() => ({})) : null;
  } catch {
    status = 0;
  }
  if (gen !== askGen || meetingAsk !== box) return;
  setMeetingAskBusy(false);
  answer.classList.remove('pending');
  if (body) {
    fill(answer, markdownBlock(typeof body.answer === 'string' && body.answer ? body.answer : 'No answer.'));
    if (body.word_fix) answer.append(chatWordFixHtml(meetingId, body.message_id, body.word_fix) || '');
  } else {
    answer.textContent = status === 429 ? 'A lot of questions at once — try again shortly.' : status === 0 ? 'Offline — reconnect to ask.' : 'Couldn’t answer just now.';
  }
}

async function runRecipeInMeeting(meetingId, recipe) {
  const box = meetingAsk;
  if (!box || box.meetingId !== meetingId || box.busy) return;
  const answer = meetingAskExchange('/' + recipe.name);
  setMeetingAskBusy(true);
  const gen = recipesGen;
  const result = await runRecipe(recipe.key, { meeting_id: meetingId });
  if (gen !== recipesGen || meetingAsk !== box) return;
  setMeetingAskBusy(false);
  answer.classList.remove('pending');
  if (result.error) {
    answer.textContent = result.error;
    return;
  }
  const run = result.run;
  if (beforeRunPicks(run)) fill(answer, runOutput(run, { meetingId }));
  else fill(answer, markdownBlock(run.text || run.body_markdown || 'No answer.'));
}

// "This meeting is": the kind of meeting, which picks the recipes that fit it.
async function paintMeetingPacks(meetingId) {
  const box = meetingAsk;
  const gen = recipesGen;
  const payload = await loadRecipesPayload(recipeMeetingKey(meetingId));
  if (gen !== recipesGen || meetingAsk !== box || !payload.pack || !payload.pack.choices.length) return;
  const pack = payload.pack;
  const choices = pack.choices.map((choice) => el('button', {
    type: 'button', class: 'chip-button', 'aria-pressed': choice.value === pack.current ? 'true' : 'false', text: choice.label,
    onclick: () => choosePack(meetingId, choice.value),
  }));
  fill(box.packs, el('p', { class: 'slot-label', text: 'This meeting is' }), el('div', { class: 'pack-choices' }, choices),
    pack.suggestCustomer && pack.current !== 'customer_call' ? el('p', { class: 'fine', text: 'This looks like a customer call. Pick Customer call for account recipes.' }) : null);
}

async function choosePack(meetingId, pack) {
  const box = meetingAsk;
  for (const choice of $$('.pack-choices button', box.packs)) choice.disabled = true;
  const gen = recipesGen;
  const result = await recipeRequest(apiRoute`recipes/pack`, { meeting_id: meetingId, pack });
  if (gen !== recipesGen || meetingAsk !== box) return;
  if (result.error) {
    notify(result.error);
    for (const choice of $$('.pack-choices button', box.packs)) choice.disabled = false;
    return;
  }
  recipesCache.delete(recipeMeetingKey(meetingId));
  paintMeetingPacks(meetingId);
  fillRecipeSlots();
}

// ---- Reset ---------------------------------------------------------------------------------------

// Answers are the leaving member's own: everything goes at sign-out and on a switch of member.
function resetAskState() {
  askGen++;
  askThreads = new Map();
  askPast = [];
  askScope = ALL_SCOPE;
  askOrigin = ALL_SCOPE;
  askMenu = null;
  if (meetingAsk) meetingAsk.box.remove();
  meetingAsk = null;
  askOpen = false;
  const panel = $('#ask-panel');
  if (panel) {
    panel.hidden = true;
    panel.replaceChildren();
  }
  $('#app').classList.remove('ask-open');
  sessionFlag('0');
}

function wireAsk() {
  $('#ask-pill').addEventListener('click', () => toggleAsk());
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !askOpen || event.defaultPrevented) return;
    if ($('.modal-layer') || ($('#search-dropdown') && !$('#search-dropdown').hidden) || !$('#account-menu').hidden) return;
    if (askMenu) {
      askMenu = null;
      renderAskMenu();
      return;
    }
    setAskOpen(false);
  });
}

// At start-up a panel left open in this window session opens again, without taking the focus.
function wireAskReopen() {
  let stored = null;
  try {
    stored = window.sessionStorage.getItem(ASK_OPEN_KEY);
  } catch {
    stored = null;
  }
  if (stored === '1' && getToken()) setAskOpen(true, { quiet: true });
}
