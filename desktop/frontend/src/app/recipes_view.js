// Main page: the Recipes view (the service's recipes, the workspace's and the member's own, a
// search, the member's recipe history and a run panel), the recipe detail dialog and the editor.
// Everything drawn comes from the service; late answers are dropped by sequence number and member.

const RECIPE_TABS = [
  ['kivo', 'From kivo'],
  ['workspace', 'Your workspace'],
  ['mine', 'Your recipes'],
  ['history', 'Recipe history'],
];
const RECIPE_MOMENTS = [
  ['before', 'Before a meeting', 'Run from a meeting’s Ask box before it starts'],
  ['during', 'During a meeting', 'Live, while you record a meeting'],
  ['after', 'After a meeting', 'Turn one meeting into something you can use'],
  ['across', 'Across meetings', 'See what runs through many of them'],
];
const RECIPE_MOMENT_LABELS = { before: 'Before', during: 'During', after: 'After', across: 'Across' };
const RECIPE_MOMENT_HINTS = {
  before: 'Run it on a meeting that hasn’t happened yet.',
  during: 'Run it while a meeting is on.',
  after: 'Run it on one meeting once it’s over.',
  across: 'Run it across a series, a folder or all your meetings.',
};
const RECIPE_SHARE_TAGS = { shared: 'Shared with everyone', waiting: 'Waiting for review', off: 'Turned off by an admin' };
const RECIPE_NAME_MAX = 60;
const RECIPE_PROMPT_MAX = 4000;
const RECIPE_BLURB_MAX = 200;

let recipesTab = 'kivo';
let recipesSearch = '';
let recipesPayloadShown = null;
let recipesHistoryShown = [];
let recipeViewSeq = 0;
let recipeViewRunSeq = 0;
let recipeRunPanel = null; // the panel's node while open
let recipeDialog = null;

function recipesHost() {
  return $('section.view[data-view="recipes"]');
}

// A recipe call: the parsed body of a 2xx, else {error}.
async function recipeCall(path, method, body) {
  let response;
  try {
    response = await api(path, { method: method || 'GET', body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    return { error: 'You’re offline. Reconnect and try again.', status: 0 };
  }
  let answer = null;
  try {
    answer = response.status === 204 ? {} : await response.json();
  } catch {
    answer = {};
  }
  if (response.ok) return answer || {};
  const message = answer && typeof answer.message === 'string' ? answer.message.trim() : '';
  return { error: message || 'That didn’t work. Try again in a moment.', status: response.status };
}

function recipeTabsOf(recipe) {
  if (recipe.mine) return recipe.share_state === 'shared' ? ['mine', 'workspace'] : ['mine'];
  if (recipe.source === 'workspace') return ['workspace'];
  if (recipe.source === 'personal') return ['mine'];
  return ['kivo'];
}

function recipeByLine(recipe) {
  if (recipe.mine) return 'Yours';
  if (recipe.made_by) return recipe.made_by;
  if (recipe.source === 'system' || recipe.source === 'operator') return 'kivo';
  return recipe.source_label || '';
}

function recipeUseCount(recipe) {
  const used = Number(recipe.used) || 0;
  if (used <= 0) return '';
  return used === 1 ? 'Used once this month' : 'Used ' + used + ' times this month';
}

function availableRecipeTabs(payload) {
  return RECIPE_TABS.filter(([key]) => key !== 'mine' || payload.mayAuthor);
}

async function renderRecipesView() {
  const host = recipesHost();
  if (!host || !getToken()) return;
  const seq = ++recipeViewSeq;
  const member = memberSessionGen;
  if (!recipesPayloadShown) fill(host, el('p', { class: 'fine', text: 'Loading…' }));
  const [payload, history] = await Promise.all([loadRecipesPayload(''), recipeCall(apiRoute`recipes/runs`)]);
  if (seq !== recipeViewSeq || member !== memberSessionGen) return;
  recipesPayloadShown = payload;
  recipesHistoryShown = !history.error && Array.isArray(history.runs) ? history.runs : [];
  drawRecipesView();
}

function drawRecipesView() {
  const host = recipesHost();
  const payload = recipesPayloadShown;
  if (!host || !payload) return;
  if (!payload.enabled) {
    fill(host, el('div', { class: 'empty-state' }, el('p', { text: 'Recipes aren’t switched on for your workspace.' })));
    return;
  }
  const tabs = availableRecipeTabs(payload);
  if (!tabs.some(([key]) => key === recipesTab)) recipesTab = 'kivo';
  const tabRow = el('div', { class: 'recipes-tabs', role: 'tablist' }, tabs.map(([key, label]) => {
    const count = key === 'history' ? null : payload.recipes.filter((r) => recipeTabsOf(r).includes(key)).length;
    return el('button', { type: 'button', role: 'tab', dataset: { recipesTab: key }, 'aria-selected': key === recipesTab ? 'true' : 'false', onclick: () => setRecipesTab(key) },
      label, count === null ? null : el('span', { class: 'badge', text: String(count) }));
  }));
  const search = recipesTab === 'history' ? null : el('input', {
    type: 'search', id: 'recipes-search', class: 'search', placeholder: 'Search recipes', 'aria-label': 'Search recipes', value: recipesSearch,
    oninput: (event) => filterRecipesShelf(event.target.value),
  });
  if (search) search.value = recipesSearch;
  const panel = recipeRunPanel || el('div', { id: 'recipes-run', class: 'recipes-run', hidden: true });
  recipeRunPanel = panel;
  fill(host,
    el('header', { class: 'recipes-head' }, tabRow,
      el('p', { class: 'fine', text: 'Type / in any Ask box to run one' }),
      search,
      payload.mayAuthor ? el('button', { type: 'button', id: 'recipes-new', class: 'button primary', text: 'New recipe', onclick: () => openRecipeEditor(null, null) }) : null),
    panel,
    liveRecipesSwitch(),
    el('div', { id: 'recipes-shelf', class: 'recipes-shelf' }));
  drawRecipesShelf();
}

function setRecipesTab(tab) {
  recipesTab = tab;
  drawRecipesView();
}

function filterRecipesShelf(text) {
  recipesSearch = String(text || '');
  drawRecipesShelf();
}

function recipeCard(recipe) {
  const tag = recipe.mine && RECIPE_SHARE_TAGS[recipe.share_state];
  const byline = [recipeByLine(recipe), recipeUseCount(recipe)].filter(Boolean).join(' · ');
  return el('article', { class: 'recipe-card', dataset: { recipe: recipe.key } },
    el('button', { type: 'button', class: 'link-button recipe-card-name', 'data-verbatim': true, text: recipe.name, onclick: () => openRecipeDetail(recipe.key) }),
    recipe.description ? el('p', { class: 'recipe-blurb', 'data-verbatim': true, text: recipe.description }) : null,
    el('p', { class: 'recipe-tags' },
      tag ? el('span', { class: 'badge', text: tag }) : null,
      RECIPE_MOMENT_LABELS[recipe.moment] ? el('span', { class: 'badge', text: RECIPE_MOMENT_LABELS[recipe.moment] }) : null,
      byline ? el('span', { class: 'fine', 'data-verbatim': !!recipe.made_by && !recipe.mine, text: byline }) : null),
    recipe.moment === 'across'
      ? el('button', { type: 'button', class: 'button', text: 'Run', onclick: () => runRecipeInView(recipe) })
      : el('button', { type: 'button', class: 'button', text: 'View', onclick: () => openRecipeDetail(recipe.key) }));
}

function drawRecipesShelf() {
  const shelf = $('#recipes-shelf');
  if (!shelf || !recipesPayloadShown) return;
  if (recipesTab === 'history') {
    fill(shelf, el('h2', { text: 'Recipe history' }), el('p', { class: 'fine', text: 'Only you see these' }),
      recipesHistoryShown.length
        ? recipesHistoryShown.map((run) => el('button', { type: 'button', class: 'recipe-history-row', dataset: { run: String(run.id) }, onclick: () => openRecipeRun(run.id) },
          el('span', { 'data-verbatim': true, text: run.recipe_name || 'Recipe' }),
          run.title ? el('span', { class: 'fine', 'data-verbatim': true, text: ' ' + run.title }) : null,
          el('span', { class: 'fine', text: ' ' + formatDate(parseMs(run.created_at), 'dayYear') })))
        : el('p', { class: 'empty-state', text: 'Answers from the recipes you run show up here, so you can pick a conversation back up.' }));
    return;
  }
  const needle = recipesSearch.trim().toLowerCase();
  const recipes = orderRecipes(recipesPayloadShown.recipes).filter((r) => recipeTabsOf(r).includes(recipesTab)
    && (!needle || [r.name, r.description, r.made_by].some((text) => String(text || '').toLowerCase().includes(needle))));
  if (!recipes.length) {
    const empty = needle ? 'Nothing matches “' + recipesSearch.trim() + '”. Try another word, or look in the other tabs.'
      : recipesTab === 'workspace' ? 'Nobody has shared a recipe yet. Got a prompt that works for you? Write it under Your recipes and share it with everyone.'
        : recipesTab === 'mine' ? 'You haven’t written a recipe yet. Use New recipe, or open any recipe and copy it to make it your own.'
          : 'No recipes to show yet.';
    fill(shelf, el('p', { class: 'empty-state', 'data-verbatim': !!needle, text: empty }));
    return;
  }
  const groups = [];
  if (recipesTab === 'kivo' && !needle) {
    const featured = recipes.filter((r) => r.featured);
    if (featured.length) groups.push(['Featured', 'Good places to start', featured]);
  }
  for (const [moment, title, blurb] of RECIPE_MOMENTS) {
    const inMoment = recipes.filter((r) => r.moment === moment);
    if (inMoment.length) groups.push([title, blurb, inMoment]);
  }
  fill(shelf, groups.map(([title, blurb, list]) => el('section', { class: 'recipe-group' },
    el('h2', { text: title }), el('p', { class: 'fine', text: blurb }), el('div', { class: 'recipe-cards' }, list.map(recipeCard)))));
}

// ---- The run panel -----------------------------------------------------------------------------

function closeRecipeRun() {
  recipeViewRunSeq++;
  if (recipeRunPanel) {
    recipeRunPanel.hidden = true;
    recipeRunPanel.replaceChildren();
  }
}

function showRecipeViewRun(run) {
  if (!recipeRunPanel) return;
  const seq = recipeViewRunSeq;
  const forget = el('button', { type: 'button', class: 'link-button danger run-forget', text: 'Delete', title: 'Delete this answer from your recipe history', 'aria-label': 'Delete this answer from your recipe history', onclick: () => forgetRecipeRun(run.id) });
  const card = recipeRunHtml(run, 'view', {
    onClose: closeRecipeRun,
    onRun: (next) => showRecipeViewRun(next),
    stillShowing: () => seq === recipeViewRunSeq && recipeRunPanel.dataset.run === String(run.id),
  });
  // Delete belongs to the answer: it stands in the answer's card, at its foot.
  if (run.id) card.append(el('div', { class: 'run-foot' }, forget));
  fill(recipeRunPanel, card).hidden = false;
  recipeRunPanel.dataset.run = String(run.id || '');
}

function runPanelMessage(name, text) {
  fill(recipeRunPanel,
    el('header', { class: 'run-head' }, el('h3', { 'data-verbatim': true, text: '/' + name }),
      el('button', { type: 'button', class: 'icon-button run-close', 'aria-label': 'Close', text: '×', onclick: closeRecipeRun })),
    el('p', { class: 'fine', text })).hidden = false;
  recipeRunPanel.dataset.run = '';
}

async function runRecipeInView(recipe) {
  if (!recipeRunPanel) return;
  const seq = ++recipeViewRunSeq;
  const gen = recipesGen;
  runPanelMessage(recipe.name, 'Reading your meetings…');
  const result = await runRecipe(recipe.key, {});
  if (seq !== recipeViewRunSeq || gen !== recipesGen) return;
  if (result.error) {
    runPanelMessage(recipe.name, result.error);
    return;
  }
  showRecipeViewRun(result.run);
  renderRecipesView();
}

async function openRecipeRun(id) {
  if (!recipeRunPanel) return;
  const seq = ++recipeViewRunSeq;
  const gen = recipesGen;
  fill(recipeRunPanel, el('p', { class: 'fine', text: 'Loading…' })).hidden = false;
  const answer = await recipeCall(apiRoute`recipes/runs/${id}`);
  if (seq !== recipeViewRunSeq || gen !== recipesGen) return;
  if (answer.error || !answer.run) runPanelMessage('Recipe', answer.error || 'That didn’t work. Try again in a moment.');
  else showRecipeViewRun(answer.run);
}

function forgetRecipeRun(id) {
  guardedConfirm('Delete this answer?', 'It comes off your recipe history. This can’t be undone.', 'Delete', true, async () => {
    const answer = await recipeCall(apiRoute`recipes/runs/${id}`, 'DELETE');
    if (answer.error) {
      notify(answer.error);
      return;
    }
    closeRecipeRun();
    renderRecipesView();
  });
}

// A confirmation that sends nothing when the member changed before its button was pressed.
function guardedConfirm(title, message, button, danger, action) {
  const member = memberSessionGen;
  const gen = recipesGen;
  recipeDialog = openConfirmModal(title, message, button, danger, () => {
    if (member === memberSessionGen && gen === recipesGen) action();
  });
}

function closeRecipeDialog() {
  if (recipeDialog) recipeDialog.close();
  recipeDialog = null;
}

// ---- Detail ------------------------------------------------------------------------------------

async function openRecipeDetail(key) {
  const gen = recipesGen;
  const answer = await recipeCall(apiRoute`recipes/${key}`);
  if (gen !== recipesGen) return;
  if (answer.error) {
    notify(answer.status === 404 ? 'That recipe isn’t available any more.' : answer.error);
    return;
  }
  const recipe = answer.recipe || {};
  const before = document.activeElement;
  closeRecipeDialog();
  const actions = [];
  const act = (label, run, cls) => el('button', { type: 'button', class: 'button' + (cls ? ' ' + cls : ''), text: label, onclick: () => { close(); run(); } });
  if (recipe.moment === 'across') actions.push(act('Run across my meetings', () => runRecipeInView(recipe)));
  if (recipe.mine) {
    const reviews = recipesPayloadShown ? recipesPayloadShown.reviewsMemberRecipes : true;
    actions.push(act('Edit', () => openRecipeEditor(recipe, null)));
    if (!recipe.share_state || (recipe.share_state === 'waiting' && !reviews)) actions.push(act('Share with everyone', () => shareRecipe(recipe)));
    if (recipe.share_state === 'shared' || recipe.share_state === 'waiting') actions.push(act('Stop sharing', () => stopSharingRecipe(recipe)));
    actions.push(act('Delete', () => deleteRecipe(recipe), 'danger'));
  } else if (recipe.can_copy) actions.push(act('Copy to my recipes', () => copyRecipe(recipe)));
  const closeButton = el('button', { type: 'button', class: 'button', text: 'Close', onclick: () => close() });
  const linkButton = el('button', { type: 'button', class: 'link-button', text: 'Copy link' });
  linkButton.dataset.copiedLabel = 'Link copied';
  linkButton.addEventListener('click', () => copyWithFeedback(linkButton, API_BASE + '/me/meetings/recipes?recipe=' + encodeURIComponent(recipe.link_key || recipe.key), 'Couldn’t copy that.'));
  const byline = !recipe.mine && !recipe.made_by && (recipe.source === 'system' || recipe.source === 'operator') ? 'Made by kivo' : recipeByLine(recipe);
  let prompt;
  if (recipe.handler) prompt = el('p', { class: 'fine', text: 'There’s no prompt for this one. kivo pulls it straight from your open action items, so it’s quick and it doesn’t use AI.' });
  else if (recipe.prompt_hidden) prompt = el('p', { class: 'fine', text: 'This recipe was written by people in this workspace, so its prompt is only shown to them. You can still run it.' });
  else {
    const copy = el('button', { type: 'button', class: 'link-button', text: 'Copy' });
    copy.addEventListener('click', () => copyWithFeedback(copy, String(recipe.prompt || ''), 'Couldn’t copy that.'));
    prompt = el('div', { class: 'recipe-prompt' }, el('p', { class: 'slot-label' }, 'Prompt ', copy),
      el('pre', { 'data-verbatim': true, text: String(recipe.prompt || '') }),
      el('p', { class: 'fine', text: 'kivo adds its own ground rules on top of every prompt: it only reads meetings you can open, never makes things up, and only you see the answer.' }));
  }
  const dialog = el('div', { class: 'dialog recipe-detail', role: 'dialog', 'aria-modal': 'true', 'aria-label': recipe.name || 'Recipe' },
    el('h2', { 'data-verbatim': true, text: recipe.name || 'Recipe' }),
    recipe.description ? el('p', { class: 'subtitle', 'data-verbatim': true, text: recipe.description }) : null,
    el('p', { class: 'recipe-tags' }, [RECIPE_MOMENT_LABELS[recipe.moment], recipe.pack_label, byline, recipeUseCount(recipe), recipe.mine ? RECIPE_SHARE_TAGS[recipe.share_state] : null]
      .filter(Boolean).map((text) => el('span', { class: 'badge', 'data-verbatim': text === recipe.made_by || text === recipe.pack_label, text }))),
    linkButton, prompt,
    el('div', { class: 'dialog-buttons' }, actions, closeButton));
  const layer = el('div', { class: 'modal-layer' }, dialog);
  const close = () => {
    if (!layer.isConnected) return;
    layer.remove();
    if (recipeDialog && recipeDialog.dialog === dialog) recipeDialog = null;
    giveFocusBack(before);
  };
  holdDialogKeys(layer, dialog, close);
  document.body.append(layer);
  recipeDialog = { close, dialog };
  closeButton.focus();
}

async function copyRecipe(recipe) {
  const answer = await recipeCall(apiRoute`recipes/${recipe.key}/copy`, 'POST', {});
  if (answer.error) return notify(answer.error);
  notify('Copied to your recipes. Change it however you like.', 'info');
  recipesTab = 'mine';
  recipesChanged();
  openRecipeEditor(answer.recipe || null, null);
}

function shareRecipe(recipe) {
  const reviews = recipesPayloadShown ? recipesPayloadShown.reviewsMemberRecipes : true;
  const message = (reviews ? 'A Meetings admin looks at it first. Then everyone in your workspace can see it, use it and copy it, with your name on it.' : 'Everyone in your workspace can see it, use it and copy it, with your name on it.')
    + ' They get the prompt, never your answers.';
  guardedConfirm('Share this recipe with your workspace?', message, 'Share', false, async () => {
    const answer = await recipeCall(apiRoute`recipes/${recipe.key}/propose`, 'POST', {});
    if (answer.error) return notify(answer.error);
    notify(answer.proposed ? 'Sent for review. An admin will take a look.' : 'Shared. Everyone in your workspace can use it now.', 'info');
    recipesChanged();
  });
}

function stopSharingRecipe(recipe) {
  guardedConfirm('Stop sharing this recipe?', 'It comes off your workspace. You keep your own copy, and anyone who copied it keeps theirs.', 'Stop sharing', false, async () => {
    const answer = await recipeCall(apiRoute`recipes/${recipe.key}/share`, 'DELETE');
    if (answer.error) return notify(answer.error);
    notify(answer.stopped === false ? 'It wasn’t on your workspace.' : 'It’s just yours again.', 'info');
    recipesChanged();
  });
}

function deleteRecipe(recipe) {
  const shared = recipe.share_state === 'shared' || recipe.share_state === 'waiting';
  guardedConfirm('Delete this recipe?', (shared ? 'It comes off your workspace too. ' : '') + 'Answers you kept stay in your history.', 'Delete', true, async () => {
    const answer = await recipeCall(apiRoute`recipes/${recipe.key}`, 'DELETE');
    if (answer.error) return notify(answer.error);
    notify('Recipe deleted.', 'info');
    recipesChanged();
  });
}

function recipesChanged() {
  recipesCache = new Map();
  renderRecipesView();
  fillRecipeSlots();
}

// ---- Editor ------------------------------------------------------------------------------------

function pairChoice(name, pairs, current) {
  return el('select', { name }, pairs.map((pair) => el('option', { value: pair.value, selected: pair.value === current, text: pair.label })));
}

function openRecipeEditor(recipe, draft) {
  closeRecipeDialog();
  const payload = recipesPayloadShown || RECIPES_OFF;
  const values = { name: '', moment: '', instructions: '', description: '', pack: '', output: 'markdown', share: false, ...(recipe ? { name: recipe.name, moment: recipe.moment, instructions: recipe.prompt || '', description: recipe.description || '', pack: recipe.pack || '', output: recipe.output || 'markdown' } : {}), ...(draft || {}) };
  const moments = payload.authorableMoments.length ? payload.authorableMoments : [{ value: 'after', label: 'After' }];
  const offered = (value) => moments.some((m) => m.value === value);
  const moment = offered(values.moment) ? values.moment : offered('after') ? 'after' : moments[0].value;
  const name = el('input', { type: 'text', name: 'name', maxlength: String(RECIPE_NAME_MAX), placeholder: 'Investor update', 'data-verbatim': true });
  name.value = values.name;
  const prompt = el('textarea', { name: 'instructions', rows: '6', maxlength: String(RECIPE_PROMPT_MAX), placeholder: 'Turn this meeting into a short update for my manager. Lead with what changed. Leave out anything we are still discussing.', 'data-verbatim': true });
  prompt.value = values.instructions;
  const blurb = el('input', { type: 'text', name: 'description', maxlength: String(RECIPE_BLURB_MAX), 'data-verbatim': true });
  blurb.value = values.description;
  const share = el('input', { type: 'checkbox', name: 'share', checked: !!values.share });
  const body = el('div', { class: 'recipe-editor' },
    el('label', {}, 'Recipe name', name),
    el('fieldset', {}, el('legend', { text: 'Made for' }), moments.map((m) => el('label', { class: 'moment-choice' },
      el('input', { type: 'radio', name: 'moment', value: m.value, checked: m.value === moment }), ' ' + m.label,
      RECIPE_MOMENT_HINTS[m.value] ? el('span', { class: 'fine', text: ' ' + RECIPE_MOMENT_HINTS[m.value] }) : null))),
    el('label', {}, 'Prompt', prompt),
    el('p', { class: 'fine', text: 'Say what you want back, who it is for and how long it should be. Say what to leave out, too. kivo only reads meetings you can already open.' }),
    recipe ? null : el('label', { class: 'share-choice' }, share, ' Share with my workspace',
      el('span', { class: 'fine', text: ' ' + (payload.reviewsMemberRecipes ? 'An admin looks at it first. Then everyone can use it and copy it, with your name on it.' : 'Everyone in your workspace can use it and copy it, with your name on it. Never your answers.') })),
    el('details', {}, el('summary', { text: 'More options' }),
      el('label', {}, 'One line on what it does (optional)', blurb),
      el('label', {}, 'For which kind of meeting', pairChoice('pack', [{ value: '', label: 'Any meeting' }, ...payload.authorablePacks], values.pack)),
      el('label', {}, 'How the answer looks', pairChoice('output', payload.authorableOutputs.length ? payload.authorableOutputs : [{ value: 'markdown', label: 'Markdown' }], values.output))));
  const read = (dialog) => ({
    name: name.value,
    moment: ($('input[name=moment]:checked', dialog) || {}).value || '',
    instructions: prompt.value,
    description: blurb.value,
    pack: $('select[name=pack]', dialog).value,
    output: $('select[name=output]', dialog).value,
    share: share.checked,
  });
  const member = memberSessionGen;
  recipeDialog = openActionModal(recipe ? 'Edit recipe' : 'New recipe', body, recipe ? 'Save' : 'Save recipe', (dialog) => {
    const typed = read(dialog);
    if (!typed.name.trim() || !typed.instructions.trim() || !typed.moment) return false;
    saveRecipe(recipe, typed, member);
    return true;
  }, { fields: true, required: 'Give it a name, pick when it runs and write the prompt.' });
}

async function saveRecipe(recipe, typed, member) {
  const fields = {
    name: typed.name.trim().slice(0, RECIPE_NAME_MAX),
    moment: typed.moment,
    instructions: typed.instructions.trim().slice(0, RECIPE_PROMPT_MAX),
    description: typed.description.trim() ? typed.description.trim().slice(0, RECIPE_BLURB_MAX) : null,
    pack: typed.pack || null,
    output: typed.output || 'markdown',
  };
  const answer = recipe ? await recipeCall(apiRoute`recipes/${recipe.key}`, 'PATCH', fields) : await recipeCall(apiRoute`recipes`, 'POST', fields);
  if (member !== memberSessionGen) return;
  if (answer.error) {
    notify(answer.error);
    openRecipeEditor(recipe, typed);
    return;
  }
  let message = recipe ? 'Saved.' : 'Saved to your recipes.';
  const saved = answer.recipe || {};
  if (!recipe && typed.share && saved.key) {
    const shared = await recipeCall(apiRoute`recipes/${saved.key}/propose`, 'POST', {});
    if (shared.error) message = 'Saved, but not shared: ' + shared.error;
    else message = shared.proposed ? 'Saved. An admin will look at it before your workspace sees it.' : 'Saved and shared with your workspace.';
  }
  notify(message, 'info');
  recipesTab = 'mine';
  recipesChanged();
}

function resetRecipesView() {
  recipeViewSeq++;
  recipeViewRunSeq++;
  recipesTab = 'kivo';
  recipesSearch = '';
  recipesPayloadShown = null;
  recipesHistoryShown = [];
  recipeRunPanel = null;
  closeRecipeDialog();
  for (const layer of $$('.modal-layer')) if ($('.recipe-editor, .recipe-detail', layer)) layer.remove();
  const host = recipesHost();
  if (host) fill(host, el('div', { class: 'empty-state' }, el('p', { text: 'No recipes yet.' })));
}

viewArrivals.recipes = () => renderRecipesView();
