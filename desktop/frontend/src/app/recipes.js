// Main page: recipes, the ready-made questions the service owns. The catalogue cache, the "/"
// picker of every Ask box, running a recipe, and the run card (answer, sources, follow-ups).
//
// The page keeps no list of its own: it draws what the service returns. A catalogue load never
// fails outward (a refused or failed load reads as recipes off), and is not retried for 30 s, so
// typing in a box never hammers the service. Every asynchronous result is tied to `recipesGen`,
// which moves at sign-out and on a switch of member.

const RECIPES_TTL_MS = 5 * 60 * 1000;
const RECIPES_RETRY_MS = 30 * 1000;
const RECIPE_SLASH = /^\/[^\r\n/]{0,60}$/;
const RECIPE_PICKER_MAX = 8;
const RECIPE_CHIPS_MAX = 4;
const RECIPE_FOLLOW_UP_MAX = 1000;
const RECIPE_COPIED_MS = 1500;

const RECIPES_OFF = Object.freeze({
  enabled: false, mayAuthor: false, recipes: [], moment: null, reviewsMemberRecipes: false,
  authorableMoments: [], authorableOutputs: [], authorablePacks: [], pack: null,
});

let recipesCache = new Map();
let recipesGen = 0;
const recipePickers = new WeakMap();

function labelPairs(object) {
  if (!object || typeof object !== 'object' || Array.isArray(object)) return [];
  return Object.entries(object).filter(([, label]) => typeof label === 'string' && label).map(([value, label]) => ({ value, label }));
}

function normaliseRecipes(body) {
  if (!body || typeof body !== 'object') return RECIPES_OFF;
  const recipes = (Array.isArray(body.recipes) ? body.recipes : [])
    .filter((r) => r && typeof r.key === 'string' && r.key && typeof r.name === 'string' && r.name);
  const payload = {
    enabled: body.enabled === true,
    mayAuthor: body.may_author === true,
    recipes,
    moment: typeof body.moment === 'string' ? body.moment : null,
    reviewsMemberRecipes: body.reviews_member_recipes === true,
    authorableMoments: labelPairs(body.authorable_moments),
    authorableOutputs: labelPairs(body.authorable_outputs),
    authorablePacks: labelPairs(body.authorable_packs),
    pack: null,
  };
  if (body.pack && typeof body.pack === 'object') {
    payload.pack = {
      current: typeof body.pack.current === 'string' && body.pack.current ? body.pack.current : 'general',
      choices: labelPairs(body.pack.choices),
      suggestCustomer: body.pack.suggest_customer === true,
    };
  }
  return payload.enabled ? payload : { ...RECIPES_OFF };
}

function recipeMeetingKey(meetingId) {
  return 'meeting:' + String(meetingId);
}

function recipesCatalogueRoute(key) {
  if (!key) return apiRoute`recipes`;
  if (key.startsWith('meeting:')) return apiRoute`recipes?meeting_id=${key.slice(8)}`;
  return apiRoute`recipes?moment=${key}`;
}

// The catalogue of one cache key; never fails, answers RECIPES_OFF instead.
function loadRecipesPayload(key) {
  const cacheKey = key || '';
  const token = getToken();
  if (!token) return Promise.resolve(RECIPES_OFF);
  const held = recipesCache.get(cacheKey);
  if (held && held.token === token) {
    if (held.promise) return held.promise;
    if (Date.now() - held.at < RECIPES_TTL_MS) return Promise.resolve(held.payload);
  }
  const gen = recipesGen;
  const promise = (async () => {
    let payload = RECIPES_OFF;
    let failed = true;
    try {
      const response = await api(recipesCatalogueRoute(cacheKey));
      if (response.ok) {
        payload = normaliseRecipes(await response.json());
        failed = false;
      }
    } catch {
      payload = RECIPES_OFF;
    }
    if (gen !== recipesGen || getToken() !== token) {
      if (recipesCache.get(cacheKey) === entry) recipesCache.delete(cacheKey);
      return RECIPES_OFF;
    }
    // A failed load lives only 30 s, so the next try waits that long however much the member types.
    const at = failed ? Date.now() - RECIPES_TTL_MS + RECIPES_RETRY_MS : Date.now();
    recipesCache.set(cacheKey, { at, token, payload });
    return payload;
  })();
  const entry = { token, promise };
  recipesCache.set(cacheKey, entry);
  return promise;
}

async function loadRecipes(key) {
  return (await loadRecipesPayload(key)).recipes;
}

// The cached recipes of a key without asking the service; null when not loaded or stale.
function cachedRecipes(key) {
  const held = recipesCache.get(key || '');
  if (!held || held.promise || held.token !== getToken() || Date.now() - held.at >= RECIPES_TTL_MS) return null;
  return held.payload.recipes;
}

function orderRecipes(recipes) {
  const list = Array.isArray(recipes) ? recipes : [];
  return [...list.filter((r) => r.featured), ...list.filter((r) => !r.featured)];
}

function recipeMatches(recipes, text) {
  if (!RECIPE_SLASH.test(String(text || ''))) return [];
  const query = String(text).slice(1).trim().toLowerCase();
  const ordered = orderRecipes(recipes);
  if (!query) return ordered.slice(0, RECIPE_PICKER_MAX);
  const name = (r) => r.name.toLowerCase();
  const starts = ordered.filter((r) => name(r).startsWith(query));
  const inside = ordered.filter((r) => !name(r).startsWith(query) && name(r).includes(query));
  const described = ordered.filter((r) => !name(r).includes(query) && String(r.description || '').toLowerCase().includes(query));
  return [...starts, ...inside, ...described].slice(0, RECIPE_PICKER_MAX);
}

function recipeErrorText(status, answer) {
  const message = answer && typeof answer.message === 'string' ? answer.message.trim() : '';
  if (message) return message;
  if (status === 429) return 'That is a lot of recipes in a row. Try again in a little while.';
  if (!status) return 'You’re offline. Reconnect to run a recipe.';
  return 'Couldn’t run that just now. Try again in a moment.';
}

// One recipe request: {run} for a run, {ok, body} for another success, else {error, status}.
async function recipeRequest(path, body, method) {
  let response;
  try {
    response = await api(path, { method: method || 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    return { error: recipeErrorText(0, null), status: 0 };
  }
  let answer = null;
  try {
    answer = response.status === 204 ? null : await response.json();
  } catch {
    answer = null;
  }
  if (!response.ok) return { error: recipeErrorText(response.status, answer), status: response.status };
  if (answer && answer.run && typeof answer.run === 'object') return { run: answer.run };
  return { ok: true, body: answer };
}

function runRecipe(key, scope) {
  const request = { recipe: key, ...(scope || {}) };
  const zone = localTimezone();
  if (zone) request.timezone = zone;
  return recipeRequest(apiRoute`recipes/run`, request);
}

// ---- The run card --------------------------------------------------------------------------------

function markdownBlock(text, cls) {
  const block = el('div', { class: cls || 'answer-body', 'data-verbatim': true });
  block.innerHTML = sanitizeRichHtml(miniMarkdown(text));
  return block;
}

function sourceDate(value) {
  const ms = parseMs(value);
  if (!Number.isFinite(ms)) return '';
  return formatDate(ms, 'day');
}

// Citation cards: each opens its meeting.
function sourceCards(citations) {
  const list = Array.isArray(citations) ? citations.filter((c) => c && typeof c === 'object') : [];
  return list.map((c) =>
    el('button', {
      type: 'button', class: 'source-card', dataset: { meeting: String(c.meeting_id ?? '') },
      onclick: () => { if (c.meeting_id != null) openMeetingDetail(String(c.meeting_id)); },
    },
    el('span', { class: 'source-title', 'data-verbatim': true, text: c.title || 'Untitled meeting' }),
    el('span', { class: 'source-date', text: sourceDate(c.date) }),
    c.snippet ? el('span', { class: 'source-snippet', 'data-verbatim': true, text: String(c.snippet) }) : null));
}

function runItems(items) {
  const list = (Array.isArray(items) ? items : []).filter((item) => item && typeof item.text === 'string' && item.text);
  if (!list.length) return null;
  return el('ul', { class: 'run-items', 'data-verbatim': true },
    list.map((item) => el('li', {}, el('span', { text: item.text }), item.owner ? [' ', el('span', { class: 'chip run-owner', text: item.owner })] : null)));
}

function beforeRunPicks(run) {
  return run && run.moment === 'before' && run.id && run.can_add_to_agenda !== false
    && Array.isArray(run.items) && run.items.some((item) => item && typeof item.text === 'string' && item.text);
}

// The before-run agenda pick: one ticked box per point and "Add to agenda".
function agendaPick(run, meetingId) {
  const boxes = run.items.map((item, index) =>
    item && item.text ? el('label', { class: 'agenda-pick' }, el('input', { type: 'checkbox', checked: true, dataset: { index: String(index) } }), el('span', { 'data-verbatim': true, text: item.text })) : null);
  const note = el('p', { class: 'run-note', role: 'status' });
  const gen = recipesGen;
  const add = el('button', { type: 'button', class: 'button', text: 'Add to agenda' });
  add.addEventListener('click', async () => {
    const indexes = $$('input[type=checkbox]', add.parentNode).filter((box) => box.checked).map((box) => Number(box.dataset.index));
    if (!indexes.length) {
      note.textContent = 'Tick the points you want first.';
      return;
    }
    add.disabled = true;
    const result = await recipeRequest(apiRoute`recipes/runs/${run.id}/agenda`, { indexes });
    if (gen !== recipesGen) return;
    add.disabled = false;
    const added = result.body && Number.isFinite(result.body.added) ? result.body.added : null;
    if (result.error) note.textContent = result.error;
    else if (added === 0) note.textContent = 'Those are already on the agenda.';
    else if (added !== null) {
      note.textContent = 'Added ' + added + (added === 1 ? ' point' : ' points') + ' to the agenda.';
      refreshDetailAgenda(meetingId);
    }
  });
  return el('div', { class: 'run-agenda' }, boxes, add, note);
}

// Re-reads the open meeting and, when the same meeting is still showing, replaces the talking
// points and sections the agenda draws from and redraws it.
async function refreshDetailAgenda(meetingId) {
  const body = await readOkOrNull(apiRoute`meetings/${meetingId}`);
  if (!body || typeof detailShowing !== 'function' || !detailShowing(meetingId) || typeof detailMeeting !== 'object' || !detailMeeting) return;
  detailMeeting.talking_points = body.talking_points;
  detailMeeting.sections = body.sections;
  detailTps = Array.isArray(body.talking_points) ? body.talking_points.slice() : [];
  detailSections = sortedSections(body.sections);
  if (typeof paintAgendaPane === 'function') paintAgendaPane();
}

function runOutput(run, options) {
  if (options.meetingId && beforeRunPicks(run)) return [markdownBlock(run.body_markdown || ''), agendaPick(run, options.meetingId)];
  const parts = [];
  if (run.email_subject) parts.push(el('p', { class: 'run-subject' }, el('strong', { text: 'Subject: ' }), el('span', { 'data-verbatim': true, text: run.email_subject })));
  if (run.body_markdown) parts.push(markdownBlock(run.body_markdown));
  const items = runItems(run.items);
  if (items) parts.push(items);
  if (parts.length) return parts;
  return [run.text ? markdownBlock(run.text) : el('p', { class: 'fine', text: 'Nothing to show for this one.' })];
}

// A run: heading, output, sources, follow-up turns and, unless hidden, the follow-up box and the
// close control. `options`: {hideFollowUp, onClose, onRun(run) when a follow-up returns, meetingId,
// stillShowing() (whether this place still shows this run)}.
function recipeRunHtml(run, place, options) {
  const opts = options || {};
  const heading = '/' + (run.recipe_name || 'Recipe') + (run.title ? ' · ' + run.title : '');
  const turns = (Array.isArray(run.turns) ? run.turns : []).filter((t) => t && typeof t.content === 'string');
  const conversation = el('div', { class: 'run-turns' },
    turns.map((t) => (t.role === 'assistant' ? markdownBlock(t.content, 'run-turn assistant') : el('p', { class: 'run-turn mine', 'data-verbatim': true, text: t.content }))));
  const sources = sourceCards(run.citations);
  const card = el('article', { class: 'run-card', dataset: { run: String(run.id || ''), place: place || '' } },
    el('header', { class: 'run-head' },
      el('h3', { 'data-verbatim': true, text: heading }),
      opts.hideFollowUp || !opts.onClose ? null : el('button', { type: 'button', class: 'icon-button run-close', 'aria-label': 'Close', text: '×', onclick: () => opts.onClose() })),
    el('div', { class: 'run-output' }, runOutput(run, opts)),
    sources.length ? el('div', { class: 'run-sources' }, sources) : null,
    conversation);
  if (!opts.hideFollowUp && run.id) card.append(followUpBox(run, conversation, opts));
  return card;
}

function followUpBox(run, conversation, opts) {
  const input = el('input', { type: 'text', class: 'run-follow-up', placeholder: 'Ask a follow-up…', maxlength: String(RECIPE_FOLLOW_UP_MAX), 'aria-label': 'Ask a follow-up' });
  let waiting = false;
  const form = el('form', { class: 'run-follow-up-form' }, input, el('button', { type: 'submit', class: 'button', text: 'Ask' }));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const question = input.value.trim().slice(0, RECIPE_FOLLOW_UP_MAX);
    if (!question || waiting) return;
    waiting = true;
    input.value = '';
    const thinking = el('p', { class: 'run-turn thinking', text: 'Thinking…' });
    conversation.append(el('p', { class: 'run-turn mine', 'data-verbatim': true, text: question }), thinking);
    const gen = recipesGen;
    const request = { question };
    const zone = localTimezone();
    if (zone) request.timezone = zone;
    const result = await recipeRequest(apiRoute`recipes/runs/${run.id}/follow-up`, request);
    waiting = false;
    if (gen !== recipesGen) return;
    const showing = typeof opts.stillShowing === 'function' ? opts.stillShowing() : true;
    if (result.run && showing && typeof opts.onRun === 'function') opts.onRun(result.run);
    else thinking.textContent = result.error || 'Couldn’t run that just now. Try again in a moment.';
  });
  return form;
}

// ---- The "/" picker --------------------------------------------------------------------------------

// Wires the picker of one input: `moment` names its catalogue key (a function may answer null
// while the box takes no recipes), `onPick(recipe)` runs a pick.
function wireRecipePicker(input, moment, onPick) {
  if (recipePickers.has(input)) return recipePickers.get(input);
  const list = el('ul', { class: 'recipe-picker', role: 'listbox', hidden: true });
  input.insertAdjacentElement('afterend', list);
  const picker = { input, list, moment, onPick, matches: [], active: 0, open: false };
  const close = () => {
    picker.open = false;
    picker.matches = [];
    list.hidden = true;
    list.replaceChildren();
  };
  const draw = () => {
    fill(list, picker.matches.map((recipe, index) =>
      el('li', {
        role: 'option', class: 'recipe-option', 'aria-selected': index === picker.active ? 'true' : 'false',
        onmousedown: (event) => { event.preventDefault(); pick(recipe); },
      },
      el('span', { class: 'recipe-option-name', 'data-verbatim': true, text: '/' + recipe.name }),
      recipe.description ? el('span', { class: 'recipe-option-blurb', 'data-verbatim': true, text: recipe.description }) : null)));
    list.hidden = false;
    picker.open = true;
  };
  const pick = (recipe) => {
    close();
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    onPick(recipe);
  };
  picker.close = close;
  picker.pick = pick;
  input.addEventListener('input', async () => {
    const text = input.value;
    const key = pickerKey(picker);
    if (!RECIPE_SLASH.test(text) || !key) {
      close();
      return;
    }
    const recipes = await loadRecipes(key);
    if (input.value !== text) return;
    picker.matches = recipeMatches(recipes, text);
    picker.active = 0;
    if (picker.matches.length) draw();
    else close();
  });
  input.addEventListener('keydown', (event) => {
    if (!picker.open || event.isComposing) return;
    const count = picker.matches.length;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      picker.active = (picker.active + (event.key === 'ArrowDown' ? 1 : count - 1)) % count;
      draw();
    } else if (event.key === 'Enter' || event.key === 'Tab') {
      pick(picker.matches[picker.active]);
    } else if (event.key === 'Escape') {
      close();
    } else return;
    event.preventDefault();
    event.stopPropagation();
  });
  input.addEventListener('blur', close);
  recipePickers.set(input, picker);
  return picker;
}

function pickerKey(picker) {
  return typeof picker.moment === 'function' ? picker.moment() : picker.moment;
}

// A submit asks the picker first; true when a recipe ran instead of a question.
function recipePickerTakeSubmit(input, run) {
  const picker = recipePickers.get(input);
  const key = picker ? pickerKey(picker) : 'across';
  if (!key) return false;
  let recipe = null;
  if (picker && picker.open && picker.matches.length) recipe = picker.matches[picker.active];
  else if (RECIPE_SLASH.test(input.value)) {
    const recipes = cachedRecipes(key) || [];
    const query = input.value.slice(1).trim().toLowerCase();
    recipe = recipes.find((r) => r.name.toLowerCase() === query) || recipeMatches(recipes, input.value)[0] || null;
  }
  if (!recipe) return false;
  if (picker) picker.close();
  input.value = '';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  (run || (picker && picker.onPick))(recipe);
  return true;
}

// ---- Recipe rows in Ask boxes -------------------------------------------------------------------

// Places that show recipes register a filler: {key(), host, run(recipe), rows (bool)}.
const recipeSlots = new Map();

function recipeChipsHtml(recipes, run, asRows) {
  return orderRecipes(recipes).slice(0, RECIPE_CHIPS_MAX).map((recipe) =>
    el('button', { type: 'button', class: asRows ? 'recipe-row' : 'chip-button recipe-chip', dataset: { recipe: recipe.key }, onclick: () => run(recipe) },
      el('span', { class: 'recipe-name', 'data-verbatim': true, text: (asRows ? '' : '/') + recipe.name }),
      asRows && recipe.description ? el('span', { class: 'recipe-blurb', 'data-verbatim': true, text: recipe.description }) : null));
}

function paintRecipeSlot(slot, recipes) {
  if (!slot.host.isConnected) return;
  const list = recipes || [];
  slot.host.hidden = !list.length;
  fill(slot.host, list.length ? el('p', { class: 'slot-label', text: 'Recipes' }) : null, recipeChipsHtml(list, slot.run, slot.rows));
}

function fillRecipeSlots() {
  const gen = recipesGen;
  for (const [name, slot] of recipeSlots) {
    if (!slot.host.isConnected) {
      recipeSlots.delete(name);
      continue;
    }
    const key = slot.key();
    const cached = cachedRecipes(key);
    if (cached) paintRecipeSlot(slot, cached);
    else loadRecipes(key).then((recipes) => { if (gen === recipesGen && slot.key() === key) paintRecipeSlot(slot, recipes); });
  }
}

function registerRecipeSlot(name, slot) {
  recipeSlots.set(name, slot);
  fillRecipeSlots();
}

// At start-up, after a sign-in and when the window regains the focus while signed in.
async function refreshRecipeSurfaces() {
  if (!getToken()) return;
  const gen = recipesGen;
  const payload = await loadRecipesPayload('across');
  if (gen !== recipesGen) return;
  recipesEnabled = payload.enabled;
  syncLibraryHead();
  fillRecipeSlots();
  if (currentView() === 'recipes') {
    if (recipesEnabled) renderRecipesView();
    else switchView('home');
  }
}

function recipesReset() {
  recipesGen++;
  recipesCache = new Map();
  recipesEnabled = false;
  syncLibraryHead();
  for (const slot of recipeSlots.values()) if (slot.host.isConnected) fill(slot.host).hidden = true;
  for (const picker of $$('.recipe-picker')) {
    picker.hidden = true;
    picker.replaceChildren();
  }
  if (typeof resetRecipesView === 'function') resetRecipesView();
  if (typeof liveRecipesStop === 'function') liveRecipesStop();
  if (typeof resetAskState === 'function') resetAskState();
}

// Copies text: the clipboard, else a hidden selection. True when it worked.
function copyWithFeedback(button, text, failure) {
  copyText(text).then((copied) => {
    if (!copied) {
      notify(failure);
      return;
    }
    const label = button.textContent;
    button.textContent = button.dataset.copiedLabel || 'Copied';
    setTimeout(() => { button.textContent = label; }, RECIPE_COPIED_MS);
  });
}

signedInRefreshers.recipes = () => refreshRecipeSurfaces();
onMemberReset(recipesReset);
window.addEventListener('focus', () => { if (getToken()) refreshRecipeSurfaces(); });
