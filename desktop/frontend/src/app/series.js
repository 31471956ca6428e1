// Main page: recurring series. The Meetings list offers a "Series" filter listing the series the
// member is on; a series opens its hub: the next meeting, every occurrence a page at a time, the
// open action items across the series, the decisions log and the people. What the member may see
// is the service's decision; late answers are dropped by sequence number.

const SERIES_STATUS_LABELS = { scheduled: 'Scheduled', live: 'Live', completed: 'Done', cancelled: 'Cancelled', missed: 'Missed' };

let seriesList = [];
let seriesHubId = null;
let seriesHubData = null;
let seriesHubTab = 'notes';
let seriesHubSeq = 0;
let seriesNavSeq = 0;
let seriesOrigin = 'meetings';
let seriesFilterOn = false;

function seriesTime(value) {
  const ms = parseMs(value);
  return Number.isNaN(ms) ? '' : formatDate(ms, 'weekdayDayTime');
}

async function refreshSeriesNav() {
  const token = getToken();
  if (!token) return;
  const seq = ++seriesNavSeq;
  const body = await readOkOrNull('/api/desktop/v1/series');
  if (seq !== seriesNavSeq || getToken() !== token) return;
  seriesList = seriesSoonestFirst(body && Array.isArray(body.series) ? body.series.filter((entry) => entry && entry.id != null) : []);
  if (!seriesList.length) seriesFilterOn = false;
  if (currentView() === 'meetings') renderCapturesView();
}

// The series whose next meeting comes soonest first; paused ones and those with nothing coming up
// follow in the service's order.
function seriesSoonestFirst(list) {
  const next = (entry) => {
    const ms = entry.is_paused ? NaN : parseMs(entry.next_at);
    return Number.isNaN(ms) ? Infinity : ms;
  };
  return [...list].sort((a, b) => (next(a) === next(b) ? 0 : next(a) < next(b) ? -1 : 1));
}

// The Meetings list's "Series" chip, and the series in place of the meetings while it is on
// (answers true then, so the list draws nothing over them).
function paintSeriesFilter(host) {
  const chips = $('.chips', host);
  if (!chips) return false;
  let chip = $('#series-chip', chips);
  if (!chip) {
    chip = el('button', { type: 'button', class: 'filter-chip', id: 'series-chip', 'aria-pressed': 'false', text: 'Series', onclick: () => {
      seriesFilterOn = !seriesFilterOn;
      renderCapturesView();
    } });
    // It is one of the visibility chips: lit, it is the row's only lit chip.
    ($('[data-chips="visibility"]', chips) || chips).append(chip);
  }
  chip.hidden = !seriesList.length;
  chip.setAttribute('aria-pressed', String(seriesFilterOn));
  // A series has no time or recording of its own: those rows go while the series show.
  for (const row of $$('[data-chips="scope"], [data-chips="recorded"]', chips)) row.hidden = seriesFilterOn;
  if (!seriesFilterOn) return false;
  for (const other of $$('[data-chips="visibility"] .filter-chip:not(#series-chip)', chips)) other.setAttribute('aria-pressed', 'false');
  fill($('#captures-list', host), seriesListNode());
  fill($('#captures-foot', host));
  return true;
}

function seriesListNode() {
  if (!seriesList.length) return el('p', { class: 'empty-line', text: 'No recurring series yet. A meeting that repeats on your calendar shows up here.' });
  return el('ul', { class: 'series-rows meeting-rows' }, seriesList.map((entry) => {
    const line = [entry.cadence_label, entry.is_paused ? 'Paused' : ''].filter(Boolean).join(' · ');
    const next = !entry.is_paused && entry.next_at ? 'Next ' + seriesTime(entry.next_at) : '';
    return el('li', { class: 'series-row meeting-row', role: 'button', tabindex: '0', dataset: { seriesId: String(entry.id) }, onclick: () => openSeriesHub(entry.id, 1) },
      el('span', { class: 'row-main' }, el('span', { class: 'meeting-title', text: entry.title || 'Untitled series' }), el('span', { class: 'fine', text: line })),
      next ? el('span', { class: 'row-date', text: next }) : null);
  }));
}

// ---- The hub ---------------------------------------------------------------------------------

function seriesHost() {
  return $('section.view[data-view="series"]');
}

function seriesBack() {
  return el('button', { type: 'button', class: 'link-button', id: 'series-back', text: backLabel(seriesOrigin), onclick: () => switchView(seriesOrigin) });
}

// The page of occurrences the open hub shows.
let seriesHubPage = 1;

function openSeriesHub(id, page) {
  const from = currentView();
  if (from !== 'series') {
    const origin = from === 'detail' ? detailOrigin : from;
    seriesOrigin = origin && origin !== 'series' && origin !== 'detail' ? origin : 'meetings';
  }
  if (String(seriesHubId) !== String(id)) {
    seriesHubTab = 'notes';
    seriesHubData = null;
  }
  seriesHubId = String(id);
  seriesHubPage = Math.max(1, Number(page) || 1);
  // The view's arrival reads the hub.
  switchView('series');
}

// Every arrival reads the open hub again, on its page and tab: coming back from one of its meetings
// (renamed, recorded, ticked meanwhile) shows the series as it is now. The hub still on screen
// stays while it reloads, but its Back names where this arrival came from at once.
viewArrivals.series = () => {
  const back = $('#series-back', seriesHost());
  if (back) back.replaceWith(seriesBack());
  if (seriesHubId != null) loadSeriesHub(seriesHubId, seriesHubPage);
};

async function loadSeriesHub(id, page) {
  const seq = ++seriesHubSeq;
  const host = seriesHost();
  if (!seriesHubData) fill(host, seriesBack(), el('p', { class: 'empty-line', text: 'Loading…' }));
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const path = apiRoute`series/${id}` + '?page=' + page + (zone ? '&timezone=' + encodeURIComponent(zone) : '');
  let response = null;
  let body = null;
  try {
    response = await api(path);
    body = response.ok ? await response.json().catch(() => null) : null;
  } catch {
    response = null;
  }
  if (seq !== seriesHubSeq) return;
  if (!body) {
    const text = !response ? 'Offline. Reconnect to open this series.' : response.status === 404 ? 'This series isn’t available to you.' : 'Couldn’t load this series.';
    fill(host, seriesBack(), el('p', { class: 'empty-line', text }));
    return;
  }
  seriesHubData = body;
  drawSeriesHub();
  askFollowView();
}

// The Ask panel asks over the series on screen when its payload allows it.
function seriesAskScope() {
  if (!seriesHubData || seriesHubId == null) return null;
  return { id: seriesHubId, title: seriesHubData.title || '', can_ask: !!seriesHubData.can_ask };
}

function occurrenceTag(occurrence, hub) {
  if (occurrence.status === 'live') return 'Live';
  const start = parseMs(occurrence.starts_at);
  if (!Number.isNaN(start) && daysFromToday(start) === 0) return 'Today';
  if (occurrence.has_summary) return 'Recorded';
  if (occurrence.status === 'scheduled') return hub.next && String(hub.next.id) === String(occurrence.id) ? 'Next' : 'Upcoming';
  if (occurrence.status === 'cancelled') return 'Cancelled';
  return 'Not recorded';
}

function drawSeriesHub() {
  const hub = seriesHubData;
  const host = seriesHost();
  if (!hub || !host) return;
  const people = Array.isArray(hub.people) ? hub.people : [];
  const tabs = el('div', { class: 'detail-tabs', role: 'tablist' }, [['notes', 'Notes'], ['people', 'People']].map(([key, label]) => el('button', {
    type: 'button', role: 'tab', class: 'tab', dataset: { tab: key }, 'aria-selected': String(seriesHubTab === key), text: label,
    onclick: () => {
      seriesHubTab = key;
      drawSeriesHub();
    },
  })));
  const head = el('header', { class: 'series-head' },
    el('p', { class: 'detail-meta' },
      el('span', { class: 'chip', text: 'Series' }),
      hub.is_paused && !hub.is_removed ? el('span', { class: 'chip', text: 'Paused' }) : null,
      hub.is_removed ? el('span', { class: 'chip', text: 'Removed' }) : null,
      el('span', { text: [hub.cadence_label, people.length + (people.length === 1 ? ' person' : ' people')].filter(Boolean).join(' · ') })),
    el('h1', { class: 'detail-title', text: hub.title || 'Untitled series' }),
    el('span', { class: 'faces' }, people.slice(0, 6).map((person) => faceEl(person.name || '', null, 'small'))),
    tabs);
  fill(host, seriesBack(), head, seriesHubTab === 'people' ? seriesPeople(people) : seriesNotes(hub));
  fillSeriesRecipes(hub);
}

// The hub's recipe rows: the across-meeting recipes, run over this series in the Ask panel. Only a
// series the member may ask about has them, since a run anywhere else would read other meetings.
function fillSeriesRecipes(hub) {
  const host = $('#series-recipes');
  if (!host || typeof registerRecipeSlot !== 'function') return;
  const scope = seriesAskScope();
  if (!hub.can_ask || !scope) return;
  registerRecipeSlot('series', { key: () => 'across', host, rows: true, run: (recipe) => runSeriesRecipe(scope, recipe) });
}

function runSeriesRecipe(scope, recipe) {
  if (String(seriesHubId) !== String(scope.id)) return;
  const series = { kind: 'series', id: String(scope.id), name: scope.title || '' };
  if (!askOpen) setAskOpen(true, { quiet: true });
  if (!askOpen) return;
  if (askScopeKey(askScope) !== askScopeKey(series)) setAskScope(series);
  runRecipeAsk(recipe);
}

function seriesPeople(people) {
  return el('section', { class: 'series-people' }, el('h2', { text: 'People' }),
    people.length
      ? el('ul', { class: 'people-list' }, people.map((person) => el('li', {}, faceEl(person.name || '', null, 'small'), el('span', { class: 'person-name', text: person.name || '' }),
        person.is_organizer ? el('span', { class: 'chip', text: 'Organizer' }) : person.is_external ? el('span', { class: 'chip', text: 'Guest' }) : null)))
      : el('p', { class: 'fine', text: 'No one is on this series yet.' }));
}

function seriesNotes(hub) {
  const next = hub.is_removed
    ? el('p', { class: 'banner', text: 'This series was removed, so it’s read only. Open one of its meetings to restore it.' })
    : hub.next
      ? el('div', { class: 'series-next' }, el('h2', { text: 'Next up' }), el('span', { text: seriesTime(hub.next.starts_at) }),
        el('button', { type: 'button', class: 'button', text: 'Open', onclick: () => openCapture(String(hub.next.id)) }),
        isWebLink(hub.next.conference_url) ? el('button', { type: 'button', class: 'button primary', text: 'Join', onclick: () => openCallLink(hub.next.conference_url) }) : null)
      : el('p', { class: 'fine', text: 'Nothing coming up in this series right now.' });
  return el('div', { class: 'series-notes' }, next, el('section', { class: 'series-recipes', id: 'series-recipes', hidden: true }), seriesOccurrences(hub), seriesItems(hub), seriesDecisions(hub));
}

const SERIES_MONTH = new Intl.DateTimeFormat(undefined, { month: 'short' });

function seriesOccurrences(hub) {
  const occ = hub.occurrences || {};
  const rows = Array.isArray(occ.data) ? occ.data : [];
  const page = Number(occ.page) || 1;
  const last = Number(occ.last_page) || 1;
  return el('section', { class: 'series-occurrences' },
    el('h2', {}, 'Meetings in this series ', el('span', { class: 'count', text: String(Number(occ.total) || 0) })),
    rows.length
      ? el('ul', { class: 'meeting-rows' }, rows.map((occurrence) => {
        const ms = parseMs(occurrence.starts_at);
        const day = Number.isNaN(ms) ? '' : String(new Date(ms).getDate()).padStart(2, '0');
        // A series runs across months: the day number carries its month beneath it.
        const month = Number.isNaN(ms) ? '' : SERIES_MONTH.format(new Date(ms));
        const meta = [SERIES_STATUS_LABELS[occurrence.status] || '', occurrence.has_summary ? 'Has notes' : ''].filter(Boolean).join(' · ');
        return el('li', { class: 'meeting-row occurrence', role: 'button', tabindex: '0', dataset: { id: String(occurrence.id) }, onclick: () => openCapture(String(occurrence.id)) },
          el('span', { class: 'occurrence-day' }, day, month ? el('span', { class: 'occurrence-month', text: month }) : null),
          el('span', { class: 'row-main' }, el('span', { class: 'meeting-title', text: occurrence.title || 'Untitled meeting' }), el('span', { class: 'fine', text: [Number.isNaN(ms) ? '' : clockTime(ms), meta].filter(Boolean).join(' · ') })),
          el('span', { class: 'chip occurrence-tag', text: occurrenceTag(occurrence, hub) }));
      }))
      : el('p', { class: 'fine', text: 'No meetings here yet.' }),
    last > 1
      ? el('div', { class: 'pager' },
        el('button', { type: 'button', class: 'button', id: 'series-newer', text: 'Newer', disabled: page <= 1, onclick: () => openSeriesHub(seriesHubId, page - 1) }),
        el('span', { class: 'fine', text: 'Page ' + page + ' of ' + last }),
        el('button', { type: 'button', class: 'button', id: 'series-older', text: 'Older', disabled: page >= last, onclick: () => openSeriesHub(seriesHubId, page + 1) }))
      : null);
}

function seriesItems(hub) {
  const items = Array.isArray(hub.open_items) ? hub.open_items : [];
  return el('section', { class: 'series-items' },
    el('h2', {}, 'Open action items ', el('span', { class: 'count', text: String(items.length) })),
    items.length
      ? el('ul', { class: 'action-rows' }, items.map((item) => {
        const body = el('span', { class: 'rich-body' });
        body.innerHTML = richBody(item);
        const due = item.due_at ? (item.overdue ? 'Overdue · ' : 'Due ') + formatDue(item.due_at) : '';
        const owner = item.owner_label || (item.owner && item.owner.name) || 'Unassigned';
        return el('li', { class: 'series-item', dataset: { itemId: String(item.id) } },
          el('input', {
            type: 'checkbox', 'aria-label': 'Done', disabled: !!hub.is_removed, title: hub.is_removed ? 'Read only while the series is removed' : null,
            onchange: (event) => tickSeriesItem(item, event.currentTarget),
          }),
          el('span', { class: 'row-main' }, body, el('span', { class: 'fine', text: [owner, due].filter(Boolean).join(' · ') })),
          el('button', { type: 'button', class: 'link-button', text: item.meeting_title || 'Open the meeting', onclick: () => openCapture(String(item.meeting_id)) }));
      }))
      : el('p', { class: 'fine', text: 'Nothing open across this series. Lovely.' }));
}

function seriesDecisions(hub) {
  const groups = Array.isArray(hub.decisions) ? hub.decisions : [];
  return el('section', { class: 'series-decisions' },
    el('h2', { text: 'Decisions' }),
    groups.length
      ? groups.map((group) => {
        const ms = parseMs(group.starts_at);
        return el('div', { class: 'decision-group' },
          el('button', { type: 'button', class: 'link-button', onclick: () => openCapture(String(group.meeting_id)) },
            el('span', { class: 'meeting-title', text: group.title || 'Untitled meeting' }), Number.isNaN(ms) ? '' : ' · ' + formatDate(ms, 'dayYear')),
          el('ul', {}, (Array.isArray(group.decisions) ? group.decisions : []).map((text) => el('li', { text: String(text) }))));
      })
      : el('p', { class: 'fine', text: 'No decisions noted yet. They show up here once a meeting in this series has notes.' }));
}

async function tickSeriesItem(item, box) {
  if (seriesHubData && seriesHubData.is_removed) return;
  const hubId = seriesHubId;
  box.disabled = true;
  let saved = false;
  try {
    const response = await api(apiRoute`action-items/${item.id}`, { method: 'PATCH', body: JSON.stringify({ done: true }) });
    saved = response.ok;
  } catch {
    saved = false;
  }
  if (!saved) {
    box.disabled = false;
    box.checked = false;
    notify('Couldn’t tick that off just now. Try again in a moment.');
    return;
  }
  if (seriesHubId !== hubId || !seriesHubData) return;
  seriesHubData.open_items = seriesHubData.open_items.filter((entry) => String(entry.id) !== String(item.id));
  drawSeriesHub();
}

function seriesReset() {
  seriesHubSeq++;
  seriesNavSeq++;
  seriesHubId = null;
  seriesHubData = null;
  seriesHubTab = 'notes';
  seriesHubPage = 1;
  seriesList = [];
  seriesFilterOn = false;
  const chip = $('#series-chip');
  if (chip) chip.hidden = true;
  const host = seriesHost();
  if (host) host.replaceChildren();
}

// A meeting opened from a hub goes back to it under the series' title.
const seriesEarlierBack = backLabelHook;
backLabelHook = (origin) => {
  if (origin === 'series' && seriesHubData) return seriesHubData.title || 'Untitled series';
  return typeof seriesEarlierBack === 'function' ? seriesEarlierBack(origin) : null;
};

onMemberRecord(() => refreshSeriesNav());
onMemberReset(seriesReset);
