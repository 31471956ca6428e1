// Main page: the toolbar's search dropdown. "Ask kivo" is always its first row, so a query becomes a
// question with one key; then the matching meetings (the loaded list, plus the service's hits for
// the same query once they arrive), a way into the Meetings list, and the recipe hint.

const SEARCH_SERVER_MIN = 2;
const SEARCH_DEBOUNCE_MS = 250;

let searchSelected = 0;
let searchSeq = 0;
let searchHits = { needle: '', items: [] };
let searchTimer = null;
let searchOpen = false;

function searchBox() {
  return $('#search');
}

function searchDropdown() {
  let list = $('#search-dropdown');
  if (!list) {
    list = el('div', { id: 'search-dropdown', class: 'search-dropdown', role: 'listbox', hidden: true });
    searchBox().insertAdjacentElement('afterend', list);
  }
  return list;
}

function searchRowName(row) {
  const people = Array.isArray(row.attendees) ? row.attendees.map((a) => (typeof a === 'string' ? a : a && (a.name || a.email)) || '') : [];
  return [row.title || '', ...people].join(' ').toLowerCase();
}

// The meetings that match a query: the loaded list, then the service's hits for the same query.
function searchMatches(query, now) {
  const needle = query.trim().toLowerCase();
  const pool = [...(typeof capturesCache !== 'undefined' ? capturesCache : [])];
  if (needle && searchHits.needle === needle) pool.push(...searchHits.items);
  const seen = new Set();
  const rows = [];
  for (const row of pool) {
    if (!row || row.pending || row.id == null || seen.has(String(row.id))) continue;
    seen.add(String(row.id));
    if (needle ? !searchRowName(row).includes(needle) : !hasEnded(row, now)) continue;
    rows.push(row);
  }
  rows.sort((a, b) => (parseMs(b.captured_at) || 0) - (parseMs(a.captured_at) || 0));
  return rows.slice(0, needle ? 6 : 4);
}

// The rows in order: [{kind, row?}] with the Ask row first.
function searchRows(query) {
  const meetings = searchMatches(query, Date.now());
  const rows = [{ kind: 'ask' }, ...meetings.map((row) => ({ kind: 'meeting', row }))];
  if (query.trim() && meetings.length) rows.push({ kind: 'all' });
  return { rows, meetings };
}

function renderSearch() {
  if (!searchOpen) return;
  const query = searchBox().value;
  const { rows, meetings } = searchRows(query);
  if (searchSelected >= rows.length) searchSelected = 0;
  const option = (index, cls, ...children) => el('div', {
    role: 'option', class: 'search-row ' + cls, id: 'search-row-' + index, 'aria-selected': index === searchSelected ? 'true' : 'false',
    onmousedown: (event) => { event.preventDefault(); chooseSearchRow(rows[index]); },
  }, ...children);
  const nodes = [];
  rows.forEach((entry, index) => {
    if (entry.kind === 'ask') {
      nodes.push(option(index, 'search-ask', el('strong', { text: 'Ask kivo' }), el('span', { class: 'fine', 'data-verbatim': !!query.trim(), text: query.trim() || 'Ask anything about your meetings' })));
      nodes.push(el('p', { class: 'slot-label', text: 'Meetings' }));
      if (!meetings.length) nodes.push(el('p', { class: 'fine search-none', text: query.trim() ? 'No meetings match. Ask kivo instead.' : 'Your recent meetings show up here.' }));
    } else if (entry.kind === 'meeting') {
      nodes.push(option(index, 'search-meeting', el('span', { 'data-verbatim': true, text: entry.row.title || 'Untitled meeting' }), el('span', { class: 'fine', text: ' ' + formatDay(new Date(parseMs(entry.row.captured_at))) })));
    } else nodes.push(option(index, 'search-all', 'See every match in Meetings'));
  });
  nodes.push(el('p', { class: 'fine search-hint', text: 'Type / to run a recipe' }));
  fill(searchDropdown(), nodes).hidden = false;
  searchBox().setAttribute('aria-activedescendant', 'search-row-' + searchSelected);
}

// From a meeting or a series hub the search starts on Home, so that its Ask row asks across all
// meetings, not the one on screen.
function focusMeetingSearch() {
  if (!getToken()) return;
  const view = currentView();
  if (view === 'detail' || view === 'series') switchView('home');
  const box = searchBox();
  if (!searchOpen) {
    box.value = '';
    searchSelected = 0;
    searchOpen = true;
  }
  box.focus();
  renderSearch();
}

// Opens the dropdown as focusing the box does, keeping what was typed.
function reopenSearchWith(typed) {
  focusMeetingSearch();
  if (!searchOpen) return;
  searchBox().value = typed;
}

function closeSearch() {
  searchOpen = false;
  clearTimeout(searchTimer);
  searchTimer = null;
  searchSeq++;
  const list = $('#search-dropdown');
  if (list) {
    list.hidden = true;
    list.replaceChildren();
  }
}

// A view switch closes the search and empties its box; a box left focused would take keystrokes
// that open nothing, so it lets the focus go.
function closeSearchForViewSwitch() {
  const box = searchBox();
  if (!searchOpen && !(box && box.value)) return;
  closeSearch();
  box.value = '';
  if (document.activeElement === box) box.blur();
}

function scheduleServerSearch(query) {
  clearTimeout(searchTimer);
  searchTimer = null;
  const needle = query.trim().toLowerCase();
  if (needle.length < SEARCH_SERVER_MIN) return;
  searchTimer = setTimeout(async () => {
    searchTimer = null;
    const seq = ++searchSeq;
    const body = await readOkOrNull(apiRoute`timeline?q=${needle}`);
    if (seq !== searchSeq || !body || !Array.isArray(body.items)) return;
    searchHits = { needle, items: body.items };
    renderSearch();
  }, SEARCH_DEBOUNCE_MS);
}

function chooseSearchRow(entry) {
  const query = searchBox().value;
  closeSearch();
  searchBox().value = '';
  if (!entry) return;
  if (entry.kind === 'meeting') {
    openMeetingDetail(String(entry.row.id));
    return;
  }
  if (entry.kind === 'all') {
    switchView('meetings');
    const box = $('#captures-search');
    if (box) {
      box.value = query;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return;
  }
  const text = query.trim();
  if (!askOpen) setAskOpen(true, { quiet: !!text });
  else if (!text) focusAskInput();
  if (!text) return;
  if (askScope.kind === 'meeting' && meetingAsk) {
    meetingAsk.input.value = text;
    meetingAsk.box.querySelector('form').requestSubmit();
    return;
  }
  if (RECIPE_SLASH.test(text)) {
    const wanted = text.slice(1).trim().toLowerCase();
    const recipes = cachedRecipes('across') || [];
    const recipe = recipes.find((r) => r.name.toLowerCase() === wanted) || recipeMatches(recipes, text)[0];
    if (recipe) {
      runRecipeAsk(recipe);
      return;
    }
  }
  askSend(text);
}

function wireSearch() {
  const box = searchBox();
  box.setAttribute('autocomplete', 'off');
  box.addEventListener('focus', () => { if (!searchOpen) focusMeetingSearch(); });
  // Escape closes the dropdown but leaves the focus in the box: a click on it opens it again.
  box.addEventListener('click', () => { if (!searchOpen) focusMeetingSearch(); });
  box.addEventListener('input', () => {
    // The box keeps the focus after a row was chosen: typing in it again searches again.
    if (!searchOpen) reopenSearchWith(box.value);
    if (!searchOpen) return;
    searchSelected = 0;
    renderSearch();
    scheduleServerSearch(box.value);
  });
  box.addEventListener('keydown', (event) => {
    if (!searchOpen || event.isComposing) return;
    const { rows } = searchRows(box.value);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      searchSelected = (searchSelected + (event.key === 'ArrowDown' ? 1 : rows.length - 1)) % rows.length;
      renderSearch();
    } else if (event.key === 'Enter') {
      const pick = event.ctrlKey || event.metaKey ? rows.find((entry) => entry.kind === 'meeting') : rows[searchSelected];
      chooseSearchRow(pick);
    } else if (event.key === 'Escape') {
      // The dropdown closes; the box keeps the focus and what was typed, and typing again reopens it.
      closeSearch();
    } else return;
    event.preventDefault();
    event.stopPropagation();
  });
  document.addEventListener('mousedown', (event) => {
    if (searchOpen && event.target !== box && !event.target.closest('#search-dropdown')) closeSearch();
  });
}

function resetSearchState() {
  searchHits = { needle: '', items: [] };
  closeSearch();
  const box = searchBox();
  if (box) box.value = '';
}

onMemberReset(resetSearchState);
