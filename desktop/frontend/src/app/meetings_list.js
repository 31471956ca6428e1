// Main page: the Meetings list (the service's timeline, filtered on the page by chips and a title
// search, with older pages and a service-side search past the feed's window).
//
// Overlapping answers are ordered by when their request was sent, never by when they arrive: every
// row carries the number of the request that brought it (`_arrival`), and where two copies of one
// meeting meet, the copy from the later request wins.

const CAPTURE_SEARCH_MIN = 2;
const CAPTURE_SEARCH_DEBOUNCE_MS = 250;
const OLDER_FILTERED_PAGES = 3;

let capturesCache = [];
let capturesLoaded = false;
let captureFilter = 'all';
let captureScope = 'all';
let captureRecorded = 'all';
let captureSearch = '';
let captureSpace = null;
let capturesOlder = { before: null, loaded: false, loading: false, failed: false };
let captureRemote = { q: '', items: [], nextPage: null, loading: false, failed: false };
let arrivalTick = 0;
let capturesFeedSeq = 0;
let capturesOlderSeq = 0;
let captureRemoteSeq = 0;
let captureSearchTimer = null;
let earlierTodayOpen = false;

function stampArrival(rows, tick) {
  for (const row of rows) if (row && typeof row === 'object') row._arrival = tick;
  return rows;
}

// The copy from the request sent last; a tie keeps the copy already held.
function newerCopy(held, fresh) {
  if (!held) return fresh;
  if (!fresh) return held;
  return (fresh._arrival || 0) > (held._arrival || 0) ? fresh : held;
}

function heldCopies() {
  const held = new Map();
  for (const row of [...capturesCache, ...captureRemote.items]) {
    if (!row || row.pending) continue;
    held.set(row.id, newerCopy(held.get(row.id), row));
  }
  return held;
}

function meetingsHost() {
  const section = $('section.view[data-view="meetings"]');
  if (!section) return null;
  let host = $('.meetings', section);
  if (!host) {
    const empty = $('.empty-state', section);
    if (empty) empty.remove();
    const chipRow = (name, chips) =>
      el('div', { class: 'chip-row', role: 'group', dataset: { chips: name } },
        chips.map(([value, label, key]) => el('button', {
          type: 'button',
          class: 'filter-chip',
          dataset: { value },
          'aria-pressed': 'false',
          onclick: () => setCaptureChip(name, value),
        }, key ? el('span', { dataset: { audienceKey: key }, text: audienceT(key) }) : label)));
    host = el('div', { class: 'meetings' },
      el('header', { class: 'list-head' },
        el('h1', { text: 'Meetings' }),
        el('input', { type: 'search', id: 'captures-search', class: 'search', placeholder: 'Search your meetings…', 'aria-label': 'Search your meetings', autocomplete: 'off', oninput: onCaptureSearchInput })),
      el('div', { class: 'chips' },
        chipRow('visibility', [['all', 'All', 'filter.all'], ['private', 'Private', 'filter.private'], ['shared', 'Shared', 'filter.shared']]),
        chipRow('scope', [['all', 'All time'], ['upcoming', 'Upcoming'], ['past', 'Past']]),
        chipRow('recorded', [['all', 'All'], ['recorded', 'Recorded'], ['not', 'Not recorded']])),
      el('div', { id: 'captures-list', class: 'captures-list' }),
      el('div', { id: 'captures-foot', class: 'list-foot' }));
    section.append(host);
  }
  return host;
}

function setCaptureChip(name, value) {
  if (name === 'visibility') {
    captureFilter = value;
    // Another visibility chip leaves the series list.
    if (typeof seriesFilterOn === 'boolean') seriesFilterOn = false;
  }
  else if (name === 'scope') captureScope = value;
  else captureRecorded = value;
  renderCapturesView();
}

function onCaptureSearchInput(event) {
  const value = event.target.value;
  clearTimeout(captureSearchTimer);
  captureSearchTimer = setTimeout(() => {
    captureSearchTimer = null;
    captureSearch = value.trim().toLowerCase();
    if (captureSearch.length >= CAPTURE_SEARCH_MIN) {
      searchCapturesRemote(captureSearch, 1);
    } else {
      captureRemoteSeq++;
      captureRemote = { q: '', items: [], nextPage: null, loading: false, failed: false };
    }
    renderCapturesView();
  }, CAPTURE_SEARCH_DEBOUNCE_MS);
}

// ---- Fetching -----------------------------------------------------------------------------------

async function refreshCaptures() {
  if (!getToken()) return;
  const seq = ++capturesFeedSeq;
  const token = getToken();
  const tick = ++arrivalTick;
  const body = await readOkOrNull('/api/desktop/v1/timeline');
  if (seq !== capturesFeedSeq || token !== getToken()) return;
  if (!body || !Array.isArray(body.items)) {
    if (!capturesLoaded && meetingsHost()) {
      renderLoadFailure($('#captures-list'), 'your meetings', refreshCaptures);
      $('#captures-foot').replaceChildren();
    }
    return;
  }
  const held = heldCopies();
  const fresh = stampArrival(body.items.filter((row) => row && row.id != null), tick).map((row) => newerCopy(row, held.get(row.id)));
  if (capturesOlder.loaded || capturesOlder.loading) {
    const ids = new Set(fresh.map((row) => row.id));
    const pastStarts = fresh.filter((row) => !isForwardLane(row)).map((row) => parseMs(row.captured_at)).filter((ms) => !Number.isNaN(ms));
    const oldest = pastStarts.length ? Math.min(...pastStarts) : Infinity;
    const kept = capturesCache.filter((row) => !ids.has(row.id) && !row.pending && !isForwardLane(row) && !(parseMs(row.captured_at) > oldest));
    capturesCache = [...fresh, ...kept];
  } else {
    capturesCache = fresh;
    capturesOlder.before = body.past_before || null;
  }
  capturesLoaded = true;
  renderCapturesView();
}

// The rows a filter would show (every chip as it stands), for deciding whether to read on.
function olderPageShows(rows) {
  return rows.some((row) => captureRowShown(row));
}

async function loadOlderCaptures() {
  if (!capturesOlder.before || capturesOlder.loading) return;
  const seq = ++capturesOlderSeq;
  const token = getToken();
  const hadFocus = document.activeElement && document.activeElement.id === 'captures-older';
  capturesOlder.loading = true;
  capturesOlder.failed = false;
  renderCapturesView();
  let pages = 0;
  let firstNew = null;
  while (capturesOlder.before && pages < OLDER_FILTERED_PAGES) {
    pages++;
    const tick = ++arrivalTick;
    const body = await readOkOrNull('/api/desktop/v1/timeline?before=' + encodeURIComponent(capturesOlder.before));
    if (seq !== capturesOlderSeq || token !== getToken()) return;
    if (!body || !Array.isArray(body.items)) {
      capturesOlder.failed = true;
      break;
    }
    const ids = new Set(capturesCache.map((row) => row.id));
    const added = stampArrival(body.items.filter((row) => row && row.id != null && !ids.has(row.id)), tick);
    capturesCache = capturesCache.concat(added);
    capturesOlder.before = body.past_before || null;
    capturesOlder.loaded = true;
    if (!firstNew) firstNew = added.find((row) => captureRowShown(row)) || null;
    if (captureRecorded === 'all' || olderPageShows(added)) break;
  }
  capturesOlder.loading = false;
  renderCapturesView();
  if (hadFocus && !$('#captures-older')) {
    const target = (firstNew && $('.meeting-row[data-id="' + CSS.escape(String(firstNew.id)) + '"]')) || $('#captures-list');
    if (target) {
      if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
      // The first added row takes the button's place; it scrolls only as far as it must to show.
      target.focus({ preventScroll: true });
      target.scrollIntoView({ block: 'nearest' });
    }
  } else if (hadFocus && $('#captures-older')) $('#captures-older').focus();
}

async function searchCapturesRemote(text, page) {
  const seq = ++captureRemoteSeq;
  const token = getToken();
  if (page === 1) captureRemote = { q: text, items: [], nextPage: null, loading: true, failed: false };
  else captureRemote.loading = true;
  captureRemote.failed = false;
  renderCapturesView();
  const tick = ++arrivalTick;
  const body = await readOkOrNull('/api/desktop/v1/timeline?q=' + encodeURIComponent(text) + (page > 1 ? '&page=' + encodeURIComponent(page) : ''));
  if (seq !== captureRemoteSeq || token !== getToken()) return;
  captureRemote.loading = false;
  if (!body || !Array.isArray(body.items)) {
    captureRemote.failed = true;
    renderCapturesView();
    return;
  }
  const hits = stampArrival(body.items.filter((row) => row && row.id != null), tick);
  // The cache always holds the newest copy, so clearing the search never brings a stale one back.
  const byId = new Map(hits.map((row) => [row.id, row]));
  capturesCache = capturesCache.map((row) => (row.pending || !byId.has(row.id) ? row : newerCopy(row, byId.get(row.id))));
  captureRemote.items = captureRemote.items.concat(hits);
  captureRemote.nextPage = body.search && Number.isFinite(Number(body.search.next_page)) && body.search.next_page ? Number(body.search.next_page) : null;
  renderCapturesView();
}

// ---- Filtering and painting ---------------------------------------------------------------------

function captureChipsAllow(row) {
  if (captureSpace && captureSpace.filter && !captureSpace.filter(row)) return false;
  if (captureFilter === 'private' || captureFilter === 'shared' || captureFilter === 'everyone') {
    if (audienceOf(row) !== captureFilter) return false;
  }
  if (captureScope === 'upcoming' && hasEnded(row)) return false;
  if (captureScope === 'past' && !hasEnded(row)) return false;
  if (captureRecorded === 'recorded' && !isRecorded(row)) return false;
  if (captureRecorded === 'not' && !isNotRecorded(row)) return false;
  return true;
}

function captureRowShown(row) {
  if (!captureChipsAllow(row)) return false;
  return !captureSearch || String(row.title || '').toLowerCase().includes(captureSearch);
}

function captureFiltersOn() {
  return captureFilter !== 'all' || captureScope !== 'all' || captureRecorded !== 'all' || !!captureSearch || !!captureSpace;
}

function renderCapturesView() {
  const host = meetingsHost();
  if (!host) return;
  if (typeof renderSpaceFolders === 'function') renderSpaceFolders(host);
  if (typeof paintSeriesFilter === 'function' && paintSeriesFilter(host)) return;
  for (const row of $$('[data-chips]', host)) {
    const current = row.dataset.chips === 'visibility' ? captureFilter : row.dataset.chips === 'scope' ? captureScope : captureRecorded;
    for (const chip of $$('.filter-chip', row)) chip.setAttribute('aria-pressed', String(chip.dataset.value === current));
  }
  const list = $('#captures-list');
  const foot = $('#captures-foot');
  if (!capturesLoaded && !captureRemote.q) return;
  const shown = capturesCache.filter(captureRowShown);
  const remoteOn = captureRemote.q && captureRemote.q === captureSearch;
  if (remoteOn) {
    const ids = new Set(shown.map((row) => row.id));
    const cached = new Map(capturesCache.map((row) => [row.id, row]));
    for (const hit of captureRemote.items) {
      if (ids.has(hit.id)) continue;
      const row = cached.get(hit.id) || hit;
      if (!captureChipsAllow(row)) continue;
      ids.add(hit.id);
      shown.push(row);
    }
  }
  const scrollTop = list.parentElement ? list.closest('.content')?.scrollTop : 0;
  // A redraw that keeps the scroll place paints at once every row that was already on the page and
  // the next screenfuls: a shorter first paint would clamp the place and throw the member upwards.
  const firstPaint = scrollTop ? $$('.meeting-row', list).length + FIRST_PAINT_ROWS : FIRST_PAINT_ROWS;
  if (remoteOn && captureRemote.loading && !shown.length) {
    fill(list, el('p', { class: 'empty-line', text: 'Searching all your meetings…' }));
  } else {
    fill(list, renderTimeline(shown, firstPaint));
  }
  fill(foot, remoteOn ? searchFooter() : olderFooter());
  const content = list.closest('.content');
  if (content && scrollTop) content.scrollTop = scrollTop;
}

function searchFooter() {
  if (captureRemote.loading) return el('p', { class: 'fine', text: 'Searching older meetings…' });
  if (captureRemote.failed)
    return el('p', { class: 'fine' }, 'Couldn’t search older meetings. ',
      el('button', { type: 'button', class: 'link-button', text: 'Try again', onclick: () => searchCapturesRemote(captureRemote.q, 1) }));
  if (captureRemote.nextPage)
    return el('button', { type: 'button', class: 'button', text: 'Show more results', onclick: () => searchCapturesRemote(captureRemote.q, captureRemote.nextPage) });
  return document.createTextNode('');
}

function olderFooter() {
  if (!capturesLoaded || captureScope === 'upcoming') return document.createTextNode('');
  if (capturesOlder.loading) return el('p', { class: 'fine', text: 'Loading older meetings…' });
  if (capturesOlder.failed)
    return el('p', { class: 'fine' }, 'Couldn’t load older meetings. ', el('button', { type: 'button', class: 'link-button', text: 'Try again', onclick: loadOlderCaptures }));
  if (capturesOlder.before) return el('button', { type: 'button', class: 'button', id: 'captures-older', text: 'Show older meetings', onclick: loadOlderCaptures });
  return el('p', { class: 'fine', text: 'No older meetings from the last two years.' });
}

function dayGroups(rows, label, into, budget) {
  let current = null;
  let list = null;
  for (const row of rows) {
    const day = label(row.captured_at);
    if (day !== current) {
      current = day;
      into.append(el('h3', { class: 'day-heading', text: day }));
      list = el('ul', { class: 'meeting-rows' });
      into.append(list);
    }
    const target = list;
    if (budget.left > 0) {
      budget.left--;
      target.append(timelineRow(row, {}));
    } else budget.later.push(() => target.append(timelineRow(row, {})));
  }
}

// Sorting reads each start once, not once per comparison.
function sortedByStart(rows, newestFirst) {
  return rows
    .map((row) => ({ row, at: parseMs(row.captured_at) || 0 }))
    .sort((a, b) => (newestFirst ? b.at - a.at : a.at - b.at))
    .map((entry) => entry.row);
}

function renderTimeline(rows, firstPaint = FIRST_PAINT_ROWS) {
  const out = el('div', { class: 'timeline' });
  const budget = { left: firstPaint, later: [] };
  const done = () => {
    deferRows('captures', budget.later);
    return out;
  };
  if (!rows.length) {
    if (captureFiltersOn() && (capturesLoaded || captureRemote.q))
      out.append(el('p', { class: 'empty-line' }, 'Nothing matches these filters. ', el('button', { type: 'button', class: 'link-button', text: 'Clear them', onclick: () => clearCaptureFilters() })));
    else out.append(el('p', { class: 'empty-line' }, 'Your meetings show up here — ', el('strong', { text: 'press ⌥Space' }), ' to make your first.'));
    return out;
  }
  if (captureScope === 'past') {
    dayGroups(sortedByStart(rows, true), dayLabel, out, budget);
    return done();
  }
  if (captureScope === 'upcoming') {
    dayGroups(sortedByStart(rows, false), dayLabelFuture, out, budget);
    return done();
  }
  const forward = rows.filter(isForwardLane);
  const past = rows.filter((row) => !isForwardLane(row));
  const endedToday = sortedByStart(forward.filter((row) => hasEnded(row)), true);
  const ahead = sortedByStart(forward.filter((row) => !hasEnded(row)), false);
  if (endedToday.length) {
    const summarised = endedToday.filter((row) => row.has_summary).length;
    const fold = el('details', { class: 'earlier-today', open: earlierTodayOpen || !!captureSearch },
      el('summary', { text: 'Earlier today · ' + endedToday.length + (summarised ? ' · ' + summarised + ' summarised' : '') }),
      timelineRows(endedToday, { date: 'time' }));
    fold.addEventListener('toggle', () => {
      if (!captureSearch) earlierTodayOpen = fold.open;
    });
    out.append(fold);
  }
  dayGroups(ahead, dayLabelFuture, out, budget);
  if (forward.length && past.length) out.append(el('div', { class: 'past-divider', role: 'separator', text: 'Past' }));
  dayGroups(past, dayLabel, out, budget);
  return done();
}

// ---- Changes from elsewhere ---------------------------------------------------------------------

function dropCapture(id) {
  capturesCache = capturesCache.filter((row) => String(row.id) !== String(id));
  captureRemote.items = captureRemote.items.filter((row) => String(row.id) !== String(id));
  renderCapturesView();
}

function resetCapturesOlder() {
  capturesOlderSeq++;
  capturesOlder = { before: null, loaded: false, loading: false, failed: false };
}

function clearCaptureFilters() {
  captureSpace = null;
  captureSearch = '';
  const box = $('#captures-search');
  if (box) box.value = '';
  captureRemoteSeq++;
  captureRemote = { q: '', items: [], nextPage: null, loading: false, failed: false };
  captureFilter = 'all';
  captureScope = 'all';
  captureRecorded = 'all';
  renderCapturesView();
}

function resetMemberMeetingsState() {
  clearTimeout(captureSearchTimer);
  captureSearchTimer = null;
  captureSearch = '';
  captureRecorded = 'all';
  captureRemoteSeq++;
  captureRemote = { q: '', items: [], nextPage: null, loading: false, failed: false };
  resetCapturesOlder();
  capturesFeedSeq++;
  capturesCache = [];
  capturesLoaded = false;
  const box = $('#captures-search');
  if (box) box.value = '';
  const list = $('#captures-list');
  if (list) list.replaceChildren();
  const foot = $('#captures-foot');
  if (foot) foot.replaceChildren();
}

const refreshNotes = refreshCaptures;
const refreshMeetings = refreshCaptures;

viewArrivals.meetings = () => {
  meetingsHost();
  renderCapturesView();
  refreshCaptures();
};
signedInRefreshers.meetings = () => refreshCaptures();
onMemberReset(resetMemberMeetingsState);
