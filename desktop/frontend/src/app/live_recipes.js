// Main page: live recipes while a capture records. "Ask about this meeting…" answers from the call so
// far; for a capture into a meeting, that meeting's "during" recipes run as chips.
//
// The member's words are held in memory only, capped at LIVE_QUEUE_MAX lines and LIVE_HELD_CHARS
// characters (the oldest go first), never written to any storage, and dropped when the capture
// stops. For a meeting, final lines are posted to the service's short-lived live buffer only after
// the member opted in; a standalone capture sends its lines only with a question.

const LIVE_FLUSH_MS = 10 * 1000;
const LIVE_POLL_MS = 15 * 1000;
const LIVE_BATCH_MAX = 200;
const LIVE_QUEUE_MAX = 1500;
const LIVE_HELD_CHARS = 200000;
const LIVE_CHIPS_MAX = 5;
const LIVE_SUGGEST_KEY = 'suggest_question';
const LIVE_ASK_HISTORY = 4;
const LIVE_AWAY_MS = 2 * 60 * 1000;
const LIVE_AWAY_MAX_MINUTES = 60;
const LIVE_FLUSH_ROUNDS = 9;
const LIVE_LINE_MAX = 2000;
const LIVE_SPEAKER_MAX = 80;
const LIVE_QUESTION_MAX = 1000;
const LIVE_INPUT_MAX = 300;
const LIVE_EARLIER_ANSWER_MAX = 4000;
const LIVE_QUOTE_HIGHLIGHT_MS = 1600;

const LIVE_ASK_CONSENT = 'Your first question turns on live answers for the meetings you record: kivo reads the live transcript and answers only you. Nothing is saved unless you Keep it. You can turn this off in Recipes.';
const LIVE_ASK_STANDALONE_NOTE = 'kivo reads what this capture has heard only when you ask. Nothing is saved.';
const LIVE_COVERAGE = { covered: ['✓', 'Covered'], partial: ['◐', 'Came up, not settled'], open: ['○', 'Not yet'] };

let liveRecipes = null;
let liveRecipesGen = 0;
let liveRecipesKnown = { enabled: false, optedIn: false, seen: false };

function newLiveState(meetingId) {
  return {
    meetingId: meetingId ? String(meetingId) : null, standalone: !meetingId, state: null,
    held: [], heldChars: 0, batch: [], sentUpTo: 0, blocked: false, flushing: false, flushPromise: null,
    busy: false, note: '', error: '', kept: new Set(), showAll: false, dismissed: null,
    awaySince: 0, awayMinutes: 0, optInGen: 0, flushTimer: null, pollTimer: null, input: '',
  };
}

// One live request: {ok, status, body, message}.
async function liveCall(path, method, body) {
  let response;
  try {
    response = await api(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    return { ok: false, status: 0, body: null, message: '' };
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch {
    answer = null;
  }
  const message = answer && typeof answer.message === 'string' ? answer.message.trim() : '';
  return { ok: response.ok && !!answer, status: response.status, body: answer, message };
}

function liveErrorText(result) {
  return recipeErrorText(result.status, result.message ? { message: result.message } : null);
}

function normaliseLiveState(body) {
  const b = body && typeof body === 'object' ? body : {};
  return {
    enabled: b.enabled === true,
    opted_in: b.opted_in === true,
    live: b.live === true,
    recipes: (Array.isArray(b.recipes) ? b.recipes : []).filter((r) => r && typeof r.key === 'string' && r.key && typeof r.name === 'string' && r.name),
    turns: (Array.isArray(b.turns) ? b.turns : []).filter((t) => t && t.id != null),
  };
}

// ---- Start and stop ----------------------------------------------------------------------------

function clearLiveTimers(s) {
  clearInterval(s.flushTimer);
  clearInterval(s.pollTimer);
  s.flushTimer = null;
  s.pollTimer = null;
}

function liveRecipesStart(meetingId) {
  if (!getToken() || (liveRecipes && liveRecipes.meetingId === String(meetingId))) return;
  liveRecipesStop();
  const s = newLiveState(meetingId);
  liveRecipes = s;
  s.flushTimer = setInterval(() => liveRecipesFlush(), LIVE_FLUSH_MS);
  s.pollTimer = setInterval(() => {
    if (!s.state || !livePanel().hidden) liveRecipesLoad();
  }, LIVE_POLL_MS);
  liveRecipesLoad();
}

function liveRecipesStartStandalone() {
  if (!getToken()) return;
  liveRecipesStop();
  const s = newLiveState(null);
  liveRecipes = s;
  s.pollTimer = setInterval(() => {
    if (!s.state) liveRecipesLoad();
  }, LIVE_POLL_MS);
  liveRecipesLoad();
}

// Ends everything of the capture: held and queued lines are dropped, never sent.
function liveRecipesStop() {
  liveRecipesGen++;
  if (liveRecipes) clearLiveTimers(liveRecipes);
  liveRecipes = null;
  const panel = $('#live-recipes');
  if (panel) fill(panel).hidden = true;
  const form = $('#live-ask-form');
  if (form) form.hidden = true;
}

// ---- Lines -------------------------------------------------------------------------------------

function liveSpeakerName(speaker) {
  // Names read as the sidebar shows them: an all-lower-case name is capitalised.
  const name = displayName(speaker === 'me' ? (meRecord && meRecord.name) || 'You' : speakerLabel(speaker));
  return String(name || '').slice(0, LIVE_SPEAKER_MAX);
}

function liveRecipesNoteFinal(speaker, text) {
  const s = liveRecipes;
  const words = String(text == null ? '' : text).trim();
  if (!s || !editorRecording || (s.state && !s.state.enabled) || !words) return;
  const line = { speaker: liveSpeakerName(speaker), text: words.slice(0, LIVE_LINE_MAX), at: Date.now() };
  s.held.push(line);
  s.heldChars += line.text.length;
  while (s.held.length > 1 && (s.held.length > LIVE_QUEUE_MAX || s.heldChars > LIVE_HELD_CHARS)) s.heldChars -= s.held.shift().text.length;
  if (s.standalone || s.blocked || (s.state && !s.state.opted_in)) return;
  s.batch.push(line);
  if (s.batch.length > LIVE_QUEUE_MAX) s.batch.splice(0, s.batch.length - LIVE_QUEUE_MAX);
}

// Posts the next batch of up to 200 lines; answers whether the service accepted it.
function liveRecipesFlush() {
  const s = liveRecipes;
  if (!s || !s.meetingId || s.flushing || !s.batch.length) return Promise.resolve(false);
  if (!editorRecording || s.blocked || (s.state && !(s.state.live && s.state.opted_in))) {
    s.batch = [];
    return Promise.resolve(false);
  }
  if (!s.state) return Promise.resolve(false);
  const lines = s.batch.splice(0, LIVE_BATCH_MAX);
  const gen = liveRecipesGen;
  s.flushing = true;
  s.flushPromise = (async () => {
    const result = await liveCall(apiRoute`meetings/${s.meetingId}/live`, 'POST', { utterances: lines });
    s.flushing = false;
    s.flushPromise = null;
    if (gen !== liveRecipesGen || liveRecipes !== s) return false;
    if (result.status >= 200 && result.status < 300) {
      s.sentUpTo = Math.max(s.sentUpTo, ...lines.map((line) => line.at));
      return true;
    }
    if (result.status === 403) {
      s.blocked = true;
      s.batch = [];
      liveRecipesLoad();
    } else if (!(result.status >= 400 && result.status < 500)) {
      // Unreachable or failing: the lines go back in front and wait for the next post.
      s.batch = [...lines, ...s.batch].slice(-LIVE_QUEUE_MAX);
    }
    return false;
  })();
  return s.flushPromise;
}

// Posts everything queued before an ask; stops at the first post that is not accepted.
async function liveRecipesFlushNow() {
  const s = liveRecipes;
  if (!s) return;
  if (s.flushPromise) await s.flushPromise;
  for (let round = 0; round < LIVE_FLUSH_ROUNDS && liveRecipes === s && s.batch.length; round++) {
    if (!(await liveRecipesFlush())) return;
  }
}

// ---- Loading the state ---------------------------------------------------------------------------

async function liveRecipesLoad() {
  const s = liveRecipes;
  if (!s) return;
  const gen = liveRecipesGen;
  const optInGen = s.optInGen;
  const result = await liveCall(s.meetingId ? apiRoute`meetings/${s.meetingId}/live/recipes` : apiRoute`live/ask`, 'GET');
  if (gen !== liveRecipesGen || liveRecipes !== s || optInGen !== s.optInGen) return;
  let state;
  if (result.ok) state = normaliseLiveState(result.body);
  else if (result.status >= 400 && result.status < 500) state = normaliseLiveState({});
  else return;
  if (s.standalone) {
    state.live = true;
    state.turns = s.state ? s.state.turns : [];
    clearInterval(s.pollTimer);
    s.pollTimer = null;
  }
  if (state.opted_in && !(s.state && s.state.opted_in)) s.blocked = false;
  liveRecipesKnown = { enabled: state.enabled, optedIn: state.opted_in, seen: true };
  s.state = state;
  if (s.meetingId && !state.opted_in) s.batch = [];
  if (!state.enabled) {
    s.held = [];
    s.heldChars = 0;
  }
  renderLiveRecipes();
}

// ---- Asking, chips and keeping -------------------------------------------------------------------

function liveTurnText(turn) {
  const output = turn.output || {};
  const parts = [typeof output.body_markdown === 'string' ? output.body_markdown : ''];
  for (const item of Array.isArray(output.items) ? output.items : []) if (item && item.text) parts.push('- ' + item.text);
  return parts.filter(Boolean).join('\n').slice(0, LIVE_EARLIER_ANSWER_MAX);
}

function liveTimezone(request) {
  const zone = localTimezone();
  if (zone) request.timezone = zone;
  return request;
}

function addLiveTurn(s, turn) {
  if (turn && turn.id != null && !s.state.turns.some((t) => t.id === turn.id)) s.state.turns.push(turn);
}

async function liveRecipesAsk(text) {
  const s = liveRecipes;
  if (!s || s.busy) return;
  let question = String(text == null ? '' : text).trim();
  if (!question) question = s.awayMinutes ? 'Catch me up on the last ' + s.awayMinutes + ' minutes.' : 'What did I miss?';
  question = question.slice(0, LIVE_QUESTION_MAX);
  if (!s.state || !s.state.enabled) return;
  s.busy = true;
  s.error = '';
  s.note = '';
  s.awayMinutes = 0;
  s.dismissed = null;
  renderLiveRecipes();
  const gen = liveRecipesGen;
  const current = () => gen === liveRecipesGen && liveRecipes === s;
  if (s.meetingId && !s.state.opted_in) {
    s.optInGen++;
    const switched = await liveCall(apiRoute`recipes/live/opt-in`, 'POST', { on: true });
    if (!current()) return;
    if (!(switched.ok && switched.body.opted_in === true)) {
      s.busy = false;
      s.error = switched.message || 'Couldn’t turn that on just now. Try again in a moment.';
      renderLiveRecipes();
      return;
    }
    s.optInGen++;
    s.state.opted_in = true;
    s.blocked = false;
    liveRecipesKnown = { ...liveRecipesKnown, optedIn: true };
    s.batch = s.held.filter((line) => line.at > s.sentUpTo).slice(-LIVE_QUEUE_MAX);
  }
  let result;
  if (s.standalone) {
    const turns = s.state.turns.filter((t) => t.question && liveTurnText(t)).slice(-LIVE_ASK_HISTORY)
      .map((t) => ({ question: t.question, answer: liveTurnText(t) }));
    result = await liveCall(apiRoute`live/ask`, 'POST', liveTimezone({ question, lines: s.held.slice(), turns }));
  } else {
    await liveRecipesFlushNow();
    if (!current()) return;
    result = await liveCall(apiRoute`meetings/${s.meetingId}/live/ask`, 'POST', liveTimezone({ question }));
  }
  if (!current()) return;
  s.busy = false;
  if (!result.ok) s.error = result.status === 429 ? 'That’s a lot of questions in a row. Try again in a little while.' : liveErrorText(result);
  else addLiveTurn(s, result.body.turn);
  renderLiveRecipes();
  if (s.meetingId) liveRecipesLoad();
}

async function liveRecipesRun(recipeKey, input) {
  const s = liveRecipes;
  if (!s || !s.meetingId || s.busy) return;
  s.busy = true;
  s.error = '';
  s.dismissed = null;
  renderLiveRecipes();
  const request = liveTimezone({ recipe: recipeKey });
  const extra = String(input || '').trim().slice(0, LIVE_INPUT_MAX);
  if (extra) request.input = extra;
  const gen = liveRecipesGen;
  await liveRecipesFlushNow();
  if (gen !== liveRecipesGen || liveRecipes !== s) return;
  const result = await liveCall(apiRoute`meetings/${s.meetingId}/live/recipes/run`, 'POST', request);
  if (gen !== liveRecipesGen || liveRecipes !== s) return;
  s.busy = false;
  if (!result.ok) s.error = liveErrorText(result);
  else {
    addLiveTurn(s, result.body.turn);
    liveRecipesLoad();
  }
  renderLiveRecipes();
}

async function liveRecipesKeep(turnId, toChat) {
  const s = liveRecipes;
  if (!s || !s.meetingId) return;
  const request = { turn_id: turnId };
  if (toChat) request.to_chat = true;
  const gen = liveRecipesGen;
  const result = await liveCall(apiRoute`meetings/${s.meetingId}/live/recipes/keep`, 'POST', request);
  if (gen !== liveRecipesGen || liveRecipes !== s) return;
  if (!result.ok) s.error = liveErrorText(result);
  else {
    s.kept.add(turnId);
    s.note = toChat ? 'Kept, and added to this meeting’s Ask anything.' : 'Kept. You’ll find it in Recipe history.';
    liveRecipesLoad();
  }
  renderLiveRecipes();
}

// The member's own switch, from the Recipes view.
async function liveRecipesSetOptIn(on) {
  const s = liveRecipes;
  const member = memberSessionGen;
  const gen = liveRecipesGen;
  if (s) {
    s.busy = true;
    s.optInGen++;
    renderLiveRecipes();
  }
  const result = await liveCall(apiRoute`recipes/live/opt-in`, 'POST', { on: !!on });
  if (member !== memberSessionGen) return;
  if (result.ok) liveRecipesKnown = { ...liveRecipesKnown, optedIn: result.body.opted_in === true };
  if (s && liveRecipes === s && gen === liveRecipesGen) {
    s.busy = false;
    if (!result.ok) s.error = liveErrorText(result);
    else if (s.state) {
      s.state.opted_in = result.body.opted_in === true;
      if (s.state.opted_in) s.blocked = false;
      else s.batch = [];
    }
    renderLiveRecipes();
    liveRecipesLoad();
  } else if (!result.ok) notify(liveErrorText(result));
  if (currentView() === 'recipes' && typeof drawRecipesView === 'function') drawRecipesView();
}

// ---- Quotes and being away -----------------------------------------------------------------------

function normaliseQuote(text) {
  return String(text == null ? '' : text).toLowerCase()
    .replace(/["“”]/g, '')
    .replace(/[‘’]/g, "'")
    .replace(/…|\.\.\./g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/^[\s.,;:!?']+|[\s.,;:!?']+$/g, '');
}

function liveRecipesShowQuote(quote) {
  const wanted = normaliseQuote(quote);
  const line = wanted ? $$('#live-transcript .lt-text').find((node) => normaliseQuote(node.textContent).includes(wanted)) : null;
  if (!line) {
    if (liveRecipes) {
      liveRecipes.note = 'That line has scrolled out of the live view.';
      renderLiveRecipes();
    }
    return;
  }
  const still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  line.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'center' });
  line.classList.add('quote-found');
  setTimeout(() => line.classList.remove('quote-found'), LIVE_QUOTE_HIGHLIGHT_MS);
}

function liveAwayStart() {
  if (liveRecipes && editorRecording && !liveRecipes.awaySince) liveRecipes.awaySince = Date.now();
}

function liveAwayEnd() {
  const s = liveRecipes;
  if (!s || !s.awaySince) return;
  const away = Date.now() - s.awaySince;
  s.awaySince = 0;
  if (away >= LIVE_AWAY_MS) s.awayMinutes = Math.min(LIVE_AWAY_MAX_MINUTES, Math.ceil(away / 60000));
}

// ---- Drawing -------------------------------------------------------------------------------------

function livePanel() {
  let panel = $('#live-recipes');
  if (!panel) {
    panel = el('section', { id: 'live-recipes', class: 'live-recipes', 'aria-label': 'Live answers', hidden: true });
    const input = el('input', { type: 'text', id: 'live-ask-input', class: 'live-ask-input', maxlength: String(LIVE_QUESTION_MAX), placeholder: 'Ask about this meeting…', 'aria-label': 'Ask about this meeting', 'data-verbatim': true });
    const form = el('form', { id: 'live-ask-form', class: 'live-ask-form', hidden: true }, input, el('button', { type: 'submit', id: 'live-ask-send', class: 'button', text: 'Ask' }));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const text = input.value;
      input.value = '';
      liveRecipesAsk(text);
    });
    const transcript = $('#live-transcript');
    transcript.insertAdjacentElement('afterend', panel);
    panel.insertAdjacentElement('afterend', form);
  }
  return panel;
}

function liveTurnCard(s, turn) {
  const output = turn.output || {};
  const title = turn.question || turn.recipe_name || 'Recipe';
  const items = Array.isArray(output.items) ? output.items.filter((item) => item && item.text) : [];
  const quotes = Array.isArray(output.quotes) ? output.quotes.filter((q) => q && q.text) : [];
  const kept = s.kept.has(turn.id) || turn.kept === true;
  return el('article', { class: 'live-turn', dataset: { turn: String(turn.id) } },
    el('header', { class: 'run-head' }, el('h3', { 'data-verbatim': true, text: title }), el('span', { class: 'fine', text: 'Only you see this' }),
      el('button', { type: 'button', class: 'icon-button live-dismiss', 'aria-label': 'Dismiss', text: '×', onclick: () => { s.dismissed = turn.id; renderLiveRecipes(); } })),
    output.body_markdown ? markdownBlock(output.body_markdown) : null,
    output.output === 'coverage'
      ? el('ul', { class: 'live-coverage' }, items.map((item) => {
        const [mark, label] = LIVE_COVERAGE[item.status] || LIVE_COVERAGE.open;
        return el('li', { dataset: { status: LIVE_COVERAGE[item.status] ? item.status : 'open' } },
          el('span', { class: 'coverage-mark', title: label, 'aria-label': label, text: mark }), ' ', el('span', { 'data-verbatim': true, text: item.text }),
          item.status === 'covered' ? null : ' ',
          item.status === 'covered' ? null : el('button', { type: 'button', class: 'link-button', text: 'Suggest a question', disabled: s.busy, onclick: () => liveRecipesRun(LIVE_SUGGEST_KEY, item.text) }));
      }))
      : items.length ? el('ul', {}, items.map((item) => el('li', { 'data-verbatim': true, text: item.text }))) : null,
    quotes.map((q) => el('button', { type: 'button', class: 'live-quote', onclick: () => liveRecipesShowQuote(q.text) },
      el('span', { class: 'fine', 'data-verbatim': true, text: displayName(q.speaker) + ' · ' + clockTime(Number(q.at) || q.at) }),
      el('span', { 'data-verbatim': true, text: q.text }))),
    s.meetingId
      ? (kept ? el('p', { class: 'fine live-kept', text: 'Kept' })
        : el('div', { class: 'ask-actions' },
          el('button', { type: 'button', class: 'link-button', text: 'Keep', onclick: () => liveRecipesKeep(turn.id, false) }),
          el('button', { type: 'button', class: 'link-button', text: 'Keep in chat', onclick: () => liveRecipesKeep(turn.id, true) })))
      : null);
}

function renderLiveRecipes() {
  const s = liveRecipes;
  const panel = livePanel();
  const form = $('#live-ask-form');
  if (!s || !s.state || !s.state.enabled) {
    fill(panel).hidden = true;
    form.hidden = true;
    return;
  }
  const extra = $('#live-recipe-input', panel);
  const keepFocus = extra && document.activeElement === extra;
  if (extra) s.input = extra.value;
  const status = el('p', { class: s.error && !s.busy ? 'live-status live-error' : 'live-status', role: 'status', text: s.busy ? 'Listening back…' : s.error || s.note });
  form.hidden = !s.state.live;
  const input = $('#live-ask-input', form);
  input.title = s.standalone ? LIVE_ASK_STANDALONE_NOTE : s.state.opted_in ? '' : LIVE_ASK_CONSENT;
  $('#live-ask-send', form).disabled = s.busy;
  if (!s.state.live) {
    fill(panel, el('p', { class: 'fine', text: 'This meeting isn’t on right now. You can ask about it while it is.' }), status).hidden = false;
    return;
  }
  const newest = s.state.turns[s.state.turns.length - 1];
  const nodes = [status];
  if (s.meetingId && !s.state.opted_in) nodes.push(el('p', { class: 'fine live-consent', text: LIVE_ASK_CONSENT }));
  if (newest && newest.id !== s.dismissed) nodes.push(liveTurnCard(s, newest));
  if (s.meetingId && s.state.opted_in && s.state.recipes.length) {
    const ordered = orderRecipes(s.state.recipes);
    const shown = s.showAll ? ordered : ordered.slice(0, LIVE_CHIPS_MAX);
    const withInput = shown.find((r) => r.input_label);
    const field = withInput ? el('input', { type: 'text', id: 'live-recipe-input', maxlength: String(LIVE_INPUT_MAX), placeholder: withInput.input_label + ' (optional)', 'aria-label': withInput.input_label + ' (optional)', 'data-verbatim': true }) : null;
    if (field) field.value = s.input;
    nodes.push(el('div', { class: 'live-chips' },
      shown.map((recipe) => el('button', {
        type: 'button', class: 'chip-button', disabled: s.busy, 'data-verbatim': true, text: recipe.name, dataset: { recipe: recipe.key },
        onclick: () => {
          const typed = recipe.input_label && field ? field.value : '';
          if (recipe.input_label) s.input = '';
          liveRecipesRun(recipe.key, typed);
        },
      })),
      ordered.length > LIVE_CHIPS_MAX ? el('button', { type: 'button', class: 'link-button', text: s.showAll ? 'Fewer' : 'More (' + (ordered.length - LIVE_CHIPS_MAX) + ')', onclick: () => { s.showAll = !s.showAll; renderLiveRecipes(); } }) : null),
    field);
  }
  fill(panel, nodes).hidden = false;
  if (keepFocus) $('#live-recipe-input', panel)?.focus();
}

// The Recipes view's switch: shown once a live panel learned that the workspace has live recipes on.
function liveRecipesSwitch() {
  if (!liveRecipesKnown.seen || !liveRecipesKnown.enabled) return null;
  const box = el('input', { type: 'checkbox', id: 'live-recipes-opt-in', checked: liveRecipesKnown.optedIn, onchange: (event) => liveRecipesSetOptIn(event.target.checked) });
  return el('label', { class: 'pref-row live-switch' }, box,
    el('span', {}, el('strong', { text: 'Live recipes during your meetings' }),
      el('span', { class: 'pref-help', text: ' While you record a meeting, kivo can answer from what is being said. The live words are never saved.' })));
}

window.addEventListener('blur', liveAwayStart);
window.addEventListener('focus', liveAwayEnd);
onMemberReset(() => {
  liveRecipesStop();
  liveRecipesKnown = { enabled: false, optedIn: false, seen: false };
});
