// Story sources rows: how the snapshot's notes and the held seeds become rows, the filters and the
// day groups, the seen rule (nothing unseen can be sent), ticks and ranges, Skip, Un-skip, Delete
// now, the reading drawer, editing, the seed form and the single-key shortcuts.
'use strict';

const STORIES_SEEN_MS = 500;
const STORIES_SEEN_FLUSH_MS = 120;
const STORIES_SECONDS_PER_ITEM = 10;
const STORIES_SOURCE_ORDER = ['Claude Code', 'Codex', 'Claude', 'ChatGPT', 'PR', 'You', 'Agent'];
const STORIES_LABELS = [
  'The problem', 'What I did', 'What happened', 'What I set out to do', 'What was built', 'Why it mattered',
  'How it ended', 'The result', 'Result', 'What changed', 'Commits', 'One decision', 'What I decided',
  'What others can reuse', 'Along the way', 'What I asked for along the way', 'What I asked for', 'Open questions', 'Files touched',
];
// Longer labels first, so "What I asked for along the way" is not read as "What I asked for".
const STORIES_LABEL_RE = new RegExp('^(' + [...STORIES_LABELS].sort((a, b) => b.length - a.length).join('|') + '):\\s?');
const STORIES_WHY_ORDER = ['Why it mattered', 'The problem', 'What I set out to do', 'What happened', 'What I did', 'What was built'];
const STORIES_SECTION_OF = {
  'What happened': 'What I did', 'What I set out to do': 'What I did', 'What was built': 'What I did',
  'What I decided': 'One decision', Result: 'The result', 'How it ended': 'The result',
};
const STORIES_KEY_WORDS = ['provider_token', 'jwt', 'private_key', 'url_credentials', 'long_hex', 'high_entropy'];
const STORIES_REDACTION_WORDS = {
  email: 'email address', link: 'link', home_path: 'home-folder path', code_path: 'code path',
  glossary_replace: 'replaced name', glossary_block: 'private name',
};
const STORIES_SHORTCUTS_KEY = 'kivo.stories.shortcuts';

// ---- Which rows ------------------------------------------------------------------------------------------------

function storiesLocalNotes() {
  const src = stories.sources;
  return src && src.ready && src.snap && Array.isArray(src.snap.notes) ? src.snap.notes : [];
}

function storiesAllNotes() {
  const src = stories.sources;
  const held = src && src.held && Array.isArray(src.held.held) ? src.held.held : [];
  return storiesLocalNotes().concat(held);
}

function storiesShelf() {
  const src = stories.sources;
  const local = src && src.ready && src.snap && Array.isArray(src.snap.skipped) ? src.snap.skipped : [];
  const held = src && src.held && Array.isArray(src.held.skipped) ? src.held.skipped : [];
  return local.concat(held);
}

function storiesNoteById(id) {
  return storiesAllNotes().find((note) => note.id === id) || storiesShelf().find((note) => note.id === id) || null;
}

function storiesSourceLabel(note) {
  if (note.source_label) return note.source_label;
  return note.source === 'mcp_seed' ? 'Agent' : 'Claude Code';
}

function storiesIsChatRow(note) {
  const label = storiesSourceLabel(note);
  return !!note.held || label === 'Claude' || label === 'ChatGPT';
}

function storiesLocalMidnight(date, daysBack) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() - (daysBack || 0)).getTime();
}

function storiesTimeBounds(filter, now) {
  if (filter.when === 'week') {
    const weekday = (now.getDay() + 6) % 7;
    return [storiesLocalMidnight(now, weekday), Infinity];
  }
  if (filter.when === '30d') return [storiesLocalMidnight(now, 30), Infinity];
  if (filter.when === '90d') return [storiesLocalMidnight(now, 90), Infinity];
  if (filter.when === 'custom') {
    const parse = (text, end) => {
      const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
      if (!match) return end ? Infinity : -Infinity;
      const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
      return end ? day.getTime() + 86399999 : day.getTime();
    };
    return [parse(filter.from, false), parse(filter.to, true)];
  }
  return null;
}

// Client-side only: never logged or sent.
function storiesFilterNotes(notes, filter, now) {
  const words = String(filter.q || '').toLowerCase().split(/\s+/).filter(Boolean);
  const bounds = storiesTimeBounds(filter, now || new Date());
  return notes.filter((note) => {
    if (words.length) {
      const hay = [note.title, note.text, note.project, storiesSourceLabel(note), note.reference].filter(Boolean).join(' ').toLowerCase();
      if (!words.every((word) => hay.includes(word))) return false;
    }
    if (filter.project === '__none' ? !!note.project : filter.project && note.project !== filter.project) return false;
    if (filter.source && storiesSourceLabel(note) !== filter.source) return false;
    if (bounds) {
      const at = Date.parse(note.occurred_at);
      if (!Number.isFinite(at) || at < bounds[0] || at > bounds[1]) return false;
    }
    return true;
  });
}

function storiesByNewest(notes) {
  return [...notes].sort((a, b) => {
    const x = String(a.occurred_at || '');
    const y = String(b.occurred_at || '');
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

function storiesVisibleNotes() {
  const src = stories.sources;
  if (!src) return [];
  return storiesByNewest(storiesFilterNotes(storiesAllNotes(), src.inbox.filter));
}

function storiesFiltersActive(filter) {
  return !!(filter.q || filter.project || filter.source || filter.when);
}

const STORIES_WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const STORIES_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A day group's label: "Today", "Yesterday", else the local day in one fixed British form ("Mon 20
// Oct") whatever the member's locale, so the groups read the same on the web and here.
function storiesDayLabel(date, now) {
  const day = storiesLocalMidnight(date);
  const today = storiesLocalMidnight(now);
  if (day === today) return 'Today';
  if (day === storiesLocalMidnight(now, 1)) return 'Yesterday';
  return STORIES_WEEKDAYS[date.getDay()] + ' ' + date.getDate() + ' ' + STORIES_MONTHS[date.getMonth()];
}

function storiesGroupByDay(notes, now) {
  const groups = [];
  const byLabel = new Map();
  const earlier = [];
  for (const note of notes) {
    const at = new Date(note.occurred_at);
    if (!note.occurred_at || Number.isNaN(at.getTime())) {
      earlier.push(note);
      continue;
    }
    const label = storiesDayLabel(at, now || new Date());
    if (!byLabel.has(label)) {
      const group = { label, notes: [] };
      byLabel.set(label, group);
      groups.push(group);
    }
    byLabel.get(label).notes.push(note);
  }
  if (earlier.length) groups.push({ label: 'Earlier', notes: earlier });
  return groups;
}

function storiesListOrder() {
  const visible = storiesVisibleNotes();
  if (typeof storiesThemesOn === 'function' && storiesThemesOn(visible)) return storiesThemeOrder(visible);
  return visible;
}

// ---- What a row says ----------------------------------------------------------------------------------------------

// A text on one line, at most `max` characters, cut after a whole word (or a whole character when
// a word runs long) and ending in "…" when cut.
function storiesClip(text, max) {
  const flat = Array.from(String(text || '').replace(/\s+/g, ' ').trim());
  if (flat.length <= max) return flat.join('');
  const kept = flat.slice(0, max - 1).join('');
  const space = kept.lastIndexOf(' ');
  return (space > kept.length * 0.6 ? kept.slice(0, space) : kept).replace(/[\s.,;:!?]+$/, '') + '…';
}

function storiesNoteWhy(text) {
  const lines = String(text || '').split('\n');
  const labelled = new Map();
  for (const line of lines) {
    const match = STORIES_LABEL_RE.exec(line);
    if (match && !labelled.has(match[1])) labelled.set(match[1], line.slice(match[0].length));
  }
  for (const label of STORIES_WHY_ORDER) if (labelled.has(label)) return storiesClip(labelled.get(label), 160);
  const first = lines.find((line) => line.trim()) || '';
  return storiesClip(first, 160);
}

function storiesProvenanceLead(note) {
  const label = storiesSourceLabel(note);
  if (note.held) return note.label || 'From ' + label;
  if (note.source === 'mcp_seed') return label === 'Agent' ? storiesT('row.by_agent') : storiesT('row.by', { name: label });
  if (String(note.written_by || '').includes('agent') && (note.written_by_agent === 'claude-code' || note.written_by_agent === 'codex'))
    return storiesT('row.by', { name: note.written_by_agent === 'codex' ? 'Codex' : 'Claude Code' });
  if (label === 'You') return storiesT('row.by_you');
  if (label === 'PR') return '';
  return label + ' session';
}

// The provenance line as children for el(): project, reference and branch names are the member's
// own words (a repository called "kivo" stays "kivo"), so they sit in verbatim spans that the
// platform-word pass leaves alone. A screen reader hears which kind of project it is: a Claude or
// ChatGPT Project, or a code project.
function storiesProvenance(note) {
  const theirs = (text) => el('span', { 'data-verbatim': '', text });
  const parts = [];
  const lead = storiesProvenanceLead(note);
  if (lead) parts.push(lead);
  const kind = storiesIsChatRow(note) ? 'Project ' : 'Code project ';
  parts.push(note.project ? [el('span', { class: 'visually-hidden', text: kind }), theirs(note.project)] : 'No project');
  if (note.reference) parts.push(theirs(note.reference));
  const pr = storiesSourceLabel(note) === 'PR';
  if (!pr && note.merged && typeof note.merged === 'object') {
    const day = storiesShortDate(note.merged.at);
    parts.push(note.merged.into ? ['merged into ', theirs(note.merged.into), day ? ' on ' + day : ''] : 'merged');
  }
  const day = storiesShortDate(note.occurred_at);
  if (day) parts.push((pr ? 'merged ' : '') + day);
  // One flat list: a part made of several pieces (a project, a merge line) is spread out.
  return parts.flatMap((part, i) => (i ? [' · ', part] : [part])).flat();
}

function storiesAttentionWord(category) {
  if (STORIES_KEY_WORDS.includes(category)) return 'key';
  if (category === 'glossary_block') return 'private name';
  if (category === 'email') return 'email address';
  return null;
}

function storiesCounted(count, word) {
  if (count === 1) return count + ' ' + word;
  return count + ' ' + word + (word.endsWith('s') ? 'es' : 's');
}

function storiesPills(note) {
  const pills = [];
  if (note.needs_eye) pills.push({ text: storiesT('row.needs_eye'), hint: 'A name your workspace keeps private is marked [client]. Rewrite that spot (Edit) before you send it.', eye: true });
  else if (note.other_repo) pills.push({ text: storiesT('row.needs_eye'), hint: 'From a repo none of your sessions on this Mac touched. Read it before you send it.', eye: true });
  const sums = new Map();
  for (const [category, count] of Object.entries(note.summary || {})) {
    const word = storiesAttentionWord(category);
    if (word && Number(count) > 0) sums.set(word, (sums.get(word) || 0) + Number(count));
  }
  for (const [word, count] of sums) pills.push({ text: 'Took out ' + storiesCounted(count, word) });
  return pills;
}

function storiesRedactionLine(summary) {
  const sums = new Map();
  for (const [category, count] of Object.entries(summary || {})) {
    if (!(Number(count) > 0)) continue;
    const word = STORIES_REDACTION_WORDS[category] || (STORIES_KEY_WORDS.includes(category) ? 'key or token' : 'detail');
    sums.set(word, (sums.get(word) || 0) + Number(count));
  }
  if (!sums.size) return 'Nothing needed taking out';
  return 'Took out ' + [...sums].map(([word, count]) => storiesCounted(count, word)).join(' · ');
}

function storiesReviewHeader(n) {
  if (!n) return storiesT('inbox.empty');
  const minutes = Math.max(1, Math.ceil((n * STORIES_SECONDS_PER_ITEM) / 60));
  return storiesT('inbox.count', { count: n, n: minutes });
}

// ---- Seen and ticks -------------------------------------------------------------------------------------------------

function storiesIsSeen(note) {
  if (!note) return false;
  if (note.held) return stories.sources.inbox.heldSeen.has(note.id) || !!note.previewed_at;
  return !!note.previewed_at;
}

function storiesTickable(note) {
  return !!note && note.needs_eye !== true;
}

function storiesSelection() {
  const src = stories.sources;
  if (!src) return [];
  const visible = new Set(storiesVisibleNotes().map((note) => note.id));
  return [...src.inbox.selected].filter((id) => visible.has(id));
}

// `seenHere`: ids the member has seen whose mark is still on its way to the backend.
function storiesSendable(ids, notes, seenHere) {
  const byId = new Map((notes || storiesAllNotes()).map((note) => [note.id, note]));
  return ids.filter((id) => {
    const note = byId.get(id);
    return note && (storiesIsSeen(note) || (!!seenHere && seenHere.has(id))) && storiesTickable(note);
  });
}

function storiesSeenCandidates() {
  const inbox = stories.sources.inbox;
  return storiesVisibleNotes().filter((note) => storiesIsSeen(note) && storiesTickable(note) && !note.other_repo && !inbox.selected.has(note.id));
}

function storiesSelectAllSeen() {
  const inbox = stories.sources.inbox;
  for (const note of storiesSeenCandidates()) inbox.selected.add(note.id);
  storiesRender();
}

// Drops ticks of rows that left the inbox.
function storiesPruneTicks() {
  const src = stories.sources;
  const live = new Set(storiesAllNotes().map((note) => note.id));
  for (const id of [...src.inbox.selected]) if (!live.has(id)) src.inbox.selected.delete(id);
}

// Marks a row seen: a held row in this panel's memory at once, a local note through one batched
// command, flushed 120 ms after the last addition.
function storiesMarkSeen(id) {
  const src = stories.sources;
  if (!src) return;
  const note = storiesNoteById(id);
  if (!note || storiesIsSeen(note)) return;
  if (note.held) {
    src.inbox.heldSeen.add(id);
    note.previewed_at = new Date().toISOString();
    storiesPatchSeen(id);
    return;
  }
  const inbox = src.inbox;
  inbox.seenQueue.add(id);
  if (inbox.seenFlush) clearTimeout(inbox.seenFlush);
  inbox.seenFlush = setTimeout(() => storiesFlushSeen(src), STORIES_SEEN_FLUSH_MS);
}

async function storiesFlushSeen(src) {
  const inbox = src.inbox;
  if (inbox.seenFlush) clearTimeout(inbox.seenFlush);
  inbox.seenFlush = null;
  const ids = [...inbox.seenQueue];
  inbox.seenQueue.clear();
  if (!ids.length) return;
  for (const id of ids) inbox.seenSending.add(id);
  const result = await storiesSourcesInvoke('story_sources_mark_seen', { ids });
  for (const id of ids) inbox.seenSending.delete(id);
  if (!result.ok || stories.sources !== src) return;
  for (const id of ids) storiesPatchSeen(id);
}

// The local notes the member has seen whose mark has not come back yet: queued or on its way.
function storiesSeenHere(inbox) {
  return new Set([...inbox.seenQueue, ...inbox.seenSending]);
}

// Patched in place, never by a redraw: the dot goes and the tick box is enabled.
function storiesPatchSeen(id) {
  const row = $('[data-note-row="' + CSS.escape(id) + '"]');
  if (!row) return;
  const note = storiesNoteById(id);
  if (!note || !storiesIsSeen(note)) return;
  row.classList.remove('unseen');
  const dot = $('.stories-dot', row);
  if (dot) dot.remove();
  const sr = $('.stories-unread-sr', row);
  if (sr) sr.remove();
  const box = $('input[data-tick]', row);
  if (box && storiesTickable(note)) box.disabled = false;
  const select = $('[data-select-seen]');
  if (select) {
    // As the list draws it: with nothing to select it keeps its place, unseen, so the rows below
    // never move up.
    const n = storiesSeenCandidates().length;
    select.classList.toggle('keeps-place', !n);
    select.disabled = !n;
    if (n) select.removeAttribute('aria-hidden');
    else select.setAttribute('aria-hidden', 'true');
    select.textContent = storiesT('inbox.select_seen', { n });
  }
}

function storiesStopObservers() {
  const src = stories.sources;
  if (!src || !src.inbox) return;
  const inbox = src.inbox;
  if (inbox.observer) inbox.observer.disconnect();
  inbox.observer = null;
  for (const timer of inbox.seenTimers.values()) clearTimeout(timer);
  inbox.seenTimers.clear();
  inbox.seenRatio.clear();
  if (typeof storiesStopPartObservers === 'function') storiesStopPartObservers();
}

function storiesObserveUnseen() {
  const src = stories.sources;
  const inbox = src.inbox;
  storiesStopObservers();
  if (typeof IntersectionObserver !== 'function') return;
  const rows = $$('.stories-note.unseen');
  if (!rows.length) return;
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const id = entry.target.dataset.noteRow;
      inbox.seenRatio.set(id, entry.intersectionRatio);
      if (entry.intersectionRatio >= 0.5) {
        if (inbox.seenTimers.has(id)) continue;
        inbox.seenTimers.set(id, setTimeout(() => {
          inbox.seenTimers.delete(id);
          const row = entry.target;
          if (inbox.observer !== observer || !row.isConnected || stories.screen !== 'sources') return;
          if ((inbox.seenRatio.get(id) || 0) < 0.5) return;
          storiesMarkSeen(id);
          observer.unobserve(row);
        }, STORIES_SEEN_MS));
      } else if (inbox.seenTimers.has(id)) {
        clearTimeout(inbox.seenTimers.get(id));
        inbox.seenTimers.delete(id);
      }
    }
  }, { threshold: [0, 0.5, 1] });
  inbox.observer = observer;
  for (const row of rows) observer.observe(row);
}

// ---- Drawing ------------------------------------------------------------------------------------------------------------

function storiesNoteRow(note, order) {
  return storiesDrawRowOnce(note, order, storiesDrawNoteRow);
}

function storiesDrawNoteRow(note, order) {
  const inbox = stories.sources.inbox;
  const seen = storiesIsSeen(note);
  const tickable = storiesTickable(note);
  const row = el('li', {
    class: 'stories-note' + (seen ? '' : ' unseen') + (inbox.cursor === note.id ? ' cursor' : '') + (inbox.drawer === note.id ? ' open' : ''),
    'data-note-row': note.id,
  });
  const box = el('input', {
    type: 'checkbox', 'data-tick': note.id, checked: inbox.selected.has(note.id) ? true : null,
    disabled: !tickable ? true : null, 'aria-label': 'Select ' + (note.title || 'note'),
    'aria-describedby': !tickable ? 'stories-eye-hint' : null,
  });
  const pills = storiesPills(note);
  row.append(box,
    el('div', { class: 'stories-note-main' },
      el('button', { type: 'button', class: 'stories-note-title story-item', 'data-open-note': note.id, 'data-order': String(order) },
        seen ? null : el('span', { class: 'stories-dot', 'aria-hidden': 'true' }),
        note.title || 'Untitled note',
        seen ? null : el('span', { class: 'visually-hidden stories-unread-sr', text: storiesT('inbox.not_read_sr') })),
      el('p', { class: 'stories-why story-item', text: storiesNoteWhy(note.text) }),
      el('p', { class: 'stories-prov' }, storiesProvenance(note)),
      pills.length ? el('div', { class: 'stories-pills' }, pills.map((pill) =>
        el('span', { class: 'chip' + (pill.eye ? ' warn' : ''), title: pill.hint || null, text: pill.text }))) : null),
    el('button', { type: 'button', class: 'button', 'data-skip': note.id, text: storiesT('row.skip') }));
  return row;
}

function storiesOption(value, label, current) {
  return el('option', { value, selected: value === current ? true : null, text: label });
}

function storiesProjectMenu(notes, current) {
  const code = new Set();
  const chat = new Set();
  for (const note of notes) if (note.project && !storiesIsChatRow(note)) code.add(note.project);
  for (const note of notes) if (note.project && storiesIsChatRow(note) && !code.has(note.project)) chat.add(note.project);
  const menu = el('select', { 'data-filter': 'project', 'aria-label': storiesT('filter.project') }, storiesOption('', storiesT('filter.any_project'), current));
  for (const project of [...code].sort()) menu.append(storiesOption(project, project, current));
  if (chat.size) menu.append(el('optgroup', { label: 'Claude and ChatGPT Projects' }, [...chat].sort().map((p) => storiesOption(p, p, current))));
  menu.append(storiesOption('__none', storiesT('filter.no_project'), current));
  return menu;
}

function storiesSourceMenu(notes, current) {
  const present = new Set(notes.map(storiesSourceLabel));
  const labels = STORIES_SOURCE_ORDER.filter((label) => present.has(label)).concat([...present].filter((l) => !STORIES_SOURCE_ORDER.includes(l)).sort());
  return el('select', { 'data-filter': 'source', 'aria-label': storiesT('filter.source') },
    storiesOption('', storiesT('filter.any_source'), current), labels.map((label) => storiesOption(label, label, current)));
}

const STORIES_WHEN = [['', 'filter.any_time'], ['week', 'filter.when_week'], ['30d', 'filter.when_30'], ['90d', 'filter.when_90'], ['custom', 'filter.when_custom']];

function storiesFilterBar() {
  const src = stories.sources;
  const filter = src.inbox.filter;
  const off = !(src.ready || src.connector);
  const notes = storiesAllNotes();
  const bar = el('div', { class: 'stories-filters', role: 'search' },
    el('input', { type: 'search', 'data-filter': 'q', value: filter.q, placeholder: storiesT('filter.search'), 'aria-label': storiesT('filter.search'), disabled: off || null }),
    storiesProjectMenu(notes, filter.project),
    storiesSourceMenu(notes, filter.source),
    el('select', { 'data-filter': 'when', 'aria-label': storiesT('filter.when') }, STORIES_WHEN.map(([v, k]) => storiesOption(v, storiesT(k), filter.when))));
  if (filter.when === 'custom') {
    // Work notes are of past work: the dates look back from today.
    const today = storiesLocalDay(new Date());
    bar.append(el('span', { class: 'date-line' }, 'From ', dateField({ value: filter.from, max: today, label: 'From', optional: true, dataset: { filter: 'from' } })),
      el('span', { class: 'date-line' }, 'To ', dateField({ value: filter.to, max: today, label: 'To', optional: true, dataset: { filter: 'to' } })));
  }
  for (const control of $$('select', bar)) control.disabled = off;
  const chips = [];
  if (filter.project) chips.push(['project', storiesT('filter.project'), filter.project === '__none' ? storiesT('filter.no_project') : filter.project]);
  if (filter.source) chips.push(['source', storiesT('filter.source'), filter.source]);
  if (filter.when) {
    const day = (text) => (dueDay(text) ? formatDay(dueDay(text)) : '…');
    const value = filter.when === 'custom' ? day(filter.from) + ' – ' + day(filter.to) : storiesT(STORIES_WHEN.find((w) => w[0] === filter.when)[1]);
    chips.push(['when', storiesT('filter.when'), value]);
  }
  if (chips.length || filter.q) {
    bar.append(el('div', { class: 'stories-chips' },
      chips.map(([key, name, value]) => el('button', { type: 'button', class: 'chip', 'data-clear-filter': key, 'aria-label': 'Remove ' + name + ' filter' }, storiesT('filter.chip', { name, value }), ' ×')),
      el('button', { type: 'button', class: 'link-button', 'data-clear-filters': '1', text: storiesT('filter.clear_all') })));
  }
  return bar;
}

function storiesClearFilters() {
  const src = stories.sources;
  if (src) src.inbox.filter = { q: '', project: '', source: '', when: '', from: '', to: '' };
}

// While a send is busy, counting down or sending, nothing else may start one or move its notes.
function storiesSendLocked(src) {
  const countdown = src.inbox.countdown;
  return !!(src.busy || (countdown && (countdown.phase === 'counting' || countdown.phase === 'sending')));
}

function storiesSelectionBar() {
  const src = stories.sources;
  const inbox = src.inbox;
  if (!inbox.selected.size) return null;
  const shown = storiesSelection();
  const hidden = inbox.selected.size - shown.length;
  const locked = storiesSendLocked(src);
  const offline = navigator.onLine === false;
  const paused = !(src.ready || src.connector);
  const sendOff = locked || !shown.length || offline || paused;
  const bar = el('div', { class: 'stories-selection', role: 'region', 'aria-label': 'Selection' },
    el('span', { text: storiesT('selection.count', { n: inbox.selected.size }) }));
  if (hidden > 0) {
    bar.append(el('span', { text: '· ' + storiesT('selection.hidden', { n: hidden }) }),
      el('button', { type: 'button', class: 'link-button', 'data-clear-filters': '1', disabled: locked || null, text: storiesT('selection.show_them') }),
      el('button', { type: 'button', class: 'link-button', 'data-clear-hidden': '1', disabled: locked || null, text: storiesT('selection.clear_hidden') }));
  }
  bar.append(el('button', { type: 'button', class: 'link-button', 'data-clear-ticks': '1', disabled: locked || null, text: storiesT('selection.clear') }),
    el('button', { type: 'button', class: 'button', 'data-skip-ticked': '1', disabled: locked || !shown.length || null, text: storiesT('selection.skip') }));
  if (src.rollups) {
    const tooMany = shown.length > STORIES_ROLLUP_MAX;
    bar.append(el('button', { type: 'button', class: 'button', 'data-rollup': '1', disabled: sendOff || tooMany || null, text: storiesT('rollup.action') }));
    if (tooMany) bar.append(el('span', { class: 'hint', text: storiesT('rollup.too_many', { max: STORIES_ROLLUP_MAX }) }));
  }
  bar.append(el('button', { type: 'button', class: 'button primary', 'data-send-ticked': '1', disabled: sendOff || null, text: storiesT('selection.send', { n: shown.length }) }));
  if (offline) bar.append(el('span', { class: 'hint', text: storiesT('selection.offline') }));
  else if (paused) bar.append(el('span', { class: 'hint', text: storiesT('selection.paused') }));
  return bar;
}

function storiesShelfHtml() {
  const src = stories.sources;
  const inbox = src.inbox;
  const shelf = storiesShelf();
  const wrap = el('div', { class: 'stories-shelf' }, el('p', { class: 'subtitle', text: storiesT('shelf.promise_mac') }));
  if (shelf.some((row) => row.held)) wrap.append(el('p', { class: 'subtitle', text: storiesT('shelf.promise_held') }));
  if (!shelf.length) {
    wrap.append(el('p', { class: 'stories-empty', text: storiesT('shelf.empty') }));
    return wrap;
  }
  wrap.append(el('ul', { class: 'stories-list' }, shelf.map((note) => {
    const meta = [];
    if (note.held) meta.push(note.label);
    if (note.skip_reason === 'upkeep') meta.push('Looks like upkeep');
    if (note.skip_reason === 'setup_text') meta.push('Setup text, not your work');
    if (note.skipped_at) meta.push(storiesT('shelf.skipped_on', { day: storiesShortDate(new Date(note.skipped_at * 1000).toISOString()) }));
    const left = storiesDaysLeft(note, Date.now());
    meta.push(storiesT('shelf.gone_in', { n: left }));
    const actions = inbox.asking === note.id
      ? [el('span', { text: storiesT('row.delete_ask') }),
        el('button', { type: 'button', class: 'button danger', 'data-delete-yes': note.id, text: storiesT('row.delete') }),
        el('button', { type: 'button', class: 'button', 'data-delete-keep': note.id, text: storiesT('row.keep') })]
      : [el('button', { type: 'button', class: 'button', 'data-unskip': note.id, text: storiesT('shelf.unskip') }),
        el('button', { type: 'button', class: 'button', 'data-delete-ask': note.id, text: storiesT('row.delete_now') })];
    return el('li', { class: 'stories-shelf-row', 'data-shelf-row': note.id },
      el('div', {}, el('span', { class: 'story-item', text: note.title || 'Untitled note' }), el('p', { class: 'stories-prov', text: meta.filter(Boolean).join(' · ') })),
      el('div', { class: 'stories-row-actions' }, actions));
  })));
  return wrap;
}

function storiesDaysLeft(note, now) {
  const day = 86400000;
  const clears = note.clears_at ? Date.parse(note.clears_at) : NaN;
  let left;
  if (Number.isFinite(clears)) left = Math.ceil((clears - now) / day);
  else if (note.skipped_at) left = 30 - Math.floor((now - note.skipped_at * 1000) / day);
  else left = 30;
  return Math.max(0, left);
}

function storiesInboxBody(loading) {
  const src = stories.sources;
  const inbox = src.inbox;
  storiesPruneTicks();
  storiesRowsStartRender();
  const frag = el('div', { class: 'stories-inbox' });
  if (inbox.view === 'sort') frag.append(storiesFilterBar());
  const all = storiesAllNotes();
  frag.append(el('div', { class: 'stories-tabs', role: 'tablist' },
    el('button', { type: 'button', role: 'tab', 'data-inbox-view': 'sort', 'aria-selected': inbox.view === 'sort' ? 'true' : 'false', text: storiesT('inbox.tab_sort') + ' ' + all.length }),
    el('button', { type: 'button', role: 'tab', 'data-inbox-view': 'skipped', 'aria-selected': inbox.view === 'skipped' ? 'true' : 'false', text: storiesT('inbox.tab_skipped') + ' ' + storiesShelf().length })));
  const banner = inbox.view === 'sort' && src.ready && typeof storiesEarlierBanner === 'function' ? storiesEarlierBanner() : null;
  if (banner) frag.append(banner);
  // The selection's bar stands under the list, held at the pane's foot: a tick never moves the
  // rows under the pointer that made it.
  const bar = storiesSelectionBar();
  if (inbox.view === 'skipped') {
    frag.append(storiesShelfHtml());
    if (bar) frag.append(bar);
    return frag;
  }
  const visible = storiesVisibleNotes();
  const candidates = storiesSeenCandidates().length;
  const tools = el('div', { class: 'stories-list-tools' });
  const groupSwitch = typeof storiesGroupSwitch === 'function' ? storiesGroupSwitch() : null;
  if (groupSwitch) tools.append(groupSwitch);
  // With nothing left to select the button keeps its place, unseen: the rows below never move up
  // under the pointer that ticked the last one.
  tools.append(el('button', { type: 'button', class: 'link-button' + (candidates ? '' : ' keeps-place'), 'data-select-seen': '1', disabled: !candidates || null, 'aria-hidden': candidates ? null : 'true', text: storiesT('inbox.select_seen', { n: candidates }) }));
  if (visible.length && !visible.some(storiesIsSeen) && !inbox.selected.size)
    tools.append(el('p', { class: 'hint', text: 'Scroll to a note or open it to select it. Nothing you haven’t seen can be sent.' }));
  frag.append(tools, el('p', { id: 'stories-eye-hint', class: 'visually-hidden', text: 'Rewrite the [client] spot first.' }));
  if (loading) {
    frag.append(el('ul', { class: 'stories-list', 'aria-busy': 'true' }, [0, 1, 2].map(() => el('li', { class: 'stories-note placeholder' }))));
  } else if (!all.length) {
    frag.append(el('div', { class: 'empty-state' }, el('h3', { text: storiesT('inbox.empty') }), el('p', { text: storiesT('inbox.empty_mac') }),
      src.ready && typeof storiesEarlierButton === 'function' ? storiesEarlierButton() : null));
  } else if (!visible.length) {
    frag.append(el('div', { class: 'empty-state' }, el('h3', { text: storiesT('inbox.no_matches') }), el('p', { text: storiesT('inbox.no_matches_hint') }),
      el('button', { type: 'button', class: 'button', 'data-clear-filters': '1', text: storiesT('inbox.clear_filters') })));
  } else if (typeof storiesThemesOn === 'function' && storiesThemesOn(visible)) {
    frag.append(storiesThemesHtml(visible));
  } else {
    let order = 0;
    for (const group of storiesGroupByDay(visible)) {
      frag.append(el('h4', { class: 'stories-day', text: group.label }),
        el('ul', { class: 'stories-list' }, group.notes.map((note) => storiesNoteRow(note, order++))));
    }
  }
  if (bar) frag.append(bar);
  if (all.length) {
    const off = store.get(STORIES_SHORTCUTS_KEY) === 'off';
    frag.append(el('p', { class: 'hint stories-keys' }, off ? storiesT('inbox.shortcuts_off') : storiesT('inbox.shortcuts_on'), ' ',
      el('button', { type: 'button', class: 'link-button', 'data-shortcuts': off ? 'on' : 'off', text: off ? 'Turn them on' : 'Turn off shortcuts' })));
  }
  const drawer = storiesDrawerHtml();
  if (drawer) frag.append(drawer);
  if (typeof storiesConfirmHtml === 'function') {
    const sheet = storiesConfirmHtml();
    if (sheet) frag.append(sheet);
  }
  if (typeof storiesEarlierDialog === 'function') {
    const dialog = storiesEarlierDialog();
    if (dialog) frag.append(dialog);
  }
  return frag;
}

// ---- The drawer and editing ----------------------------------------------------------------------------------------------

function storiesNoteSections(text, eye) {
  const blocks = [];
  let reuse = null;
  let offset = 0;
  for (const line of String(text || '').split('\n')) {
    const start = offset;
    offset += line.length + 1;
    if (!line.trim()) continue;
    const match = STORIES_LABEL_RE.exec(line);
    const block = match
      ? { heading: STORIES_SECTION_OF[match[1]] || match[1], body: line.slice(match[0].length), start: start + match[0].length, end: start + line.length }
      : { heading: null, body: line, start, end: start + line.length };
    if (match && match[1] === 'What others can reuse') reuse = block;
    else blocks.push(block);
  }
  if (reuse) blocks.push(reuse);
  return blocks.map((block) => {
    // Each block takes the focus, so a member who reads with the keyboard reads the note block by block.
    const p = el('p', { class: 'story-item', tabindex: '0', 'data-from': String(block.start), 'data-to': String(block.end) });
    storiesMarkText(p, block.body, block.start, eye);
    return el('section', { class: 'stories-drawer-block' }, block.heading ? el('h4', { text: block.heading }) : null, p);
  });
}

// Writes text with the "look here" spans and the cleaned-up spots marked, as text nodes only.
function storiesMarkText(node, text, base, eye) {
  const spans = (eye || []).map((span) => [span.start - base, span.end - base]).filter(([s, e]) => e > 0 && s < text.length);
  const marks = [];
  for (const [s, e] of spans) marks.push([Math.max(0, s), Math.min(text.length, e), 'eye']);
  for (const match of text.matchAll(/‹redacted›|\[link\]|\[path\]|\[client\]/g)) marks.push([match.index, match.index + match[0].length, 'cut']);
  marks.sort((a, b) => a[0] - b[0]);
  let at = 0;
  for (const [s, e, kind] of marks) {
    if (s < at) continue;
    if (s > at) node.append(text.slice(at, s));
    node.append(el('mark', { class: 'stories-mark-' + kind, text: text.slice(s, e) }));
    at = e;
  }
  if (at < text.length) node.append(text.slice(at));
}

function storiesDrawerHtml() {
  const src = stories.sources;
  const inbox = src.inbox;
  if (!inbox.drawer) return null;
  const note = storiesNoteById(inbox.drawer);
  const modal = window.innerWidth < 900;
  const drawer = el('aside', {
    class: 'stories-drawer' + (modal ? ' modal' : ''), id: 'stories-drawer', tabindex: '-1',
    role: modal ? 'dialog' : 'complementary', 'aria-modal': modal ? 'true' : null, 'aria-label': note ? note.title : 'Note',
  });
  if (!note) {
    drawer.append(el('p', { text: storiesT('refusal.already_cleared') }),
      el('button', { type: 'button', class: 'button', 'data-drawer-close': '1', text: 'Back to the list' }));
    return drawer;
  }
  const chips = [el('span', { class: 'chip' }, storiesProvenance(note))];
  if (note.needs_eye) chips.push(el('span', { class: 'chip warn', text: 'Needs your eye: rewrite the [client] spot' }));
  else if (note.other_repo) chips.push(el('span', { class: 'chip warn', text: 'Needs your eye: from a repo none of your sessions touched' }));
  chips.push(el('span', { class: 'chip', text: storiesRedactionLine(note.summary) }));
  const editing = src.editing && src.editing.id === note.id;
  drawer.append(el('header', { class: 'stories-drawer-head' },
    el('h3', { class: 'story-item', text: note.title || 'Untitled note' }),
    el('button', { type: 'button', class: 'icon-button', 'data-drawer-close': '1', 'aria-label': 'Close', text: '×' })),
  el('div', { class: 'stories-pills' }, chips));
  if (editing) {
    const max = note.source === 'mcp_seed' ? 4200 : 2000;
    drawer.append(el('form', { class: 'stories-edit', 'data-stories-form': 'edit' },
      el('label', { for: 'stories-edit-title', text: 'Title' }),
      el('input', { id: 'stories-edit-title', type: 'text', maxlength: '160', value: src.editing.title, 'data-edit-field': 'title', 'data-verbatim': true }),
      el('label', { for: 'stories-edit-text', text: 'Note' }),
      el('textarea', { id: 'stories-edit-text', maxlength: String(max), rows: '12', 'data-edit-field': 'text', 'data-verbatim': true }, src.editing.text),
      el('div', { class: 'stories-form-foot' },
        el('button', { type: 'button', class: 'button', 'data-edit-cancel': '1', text: 'Cancel' }),
        el('button', { type: 'submit', class: 'button primary', text: 'Save' }))));
  } else {
    drawer.append(el('div', { class: 'stories-drawer-body', id: 'stories-drawer-body' }, storiesNoteSections(note.text, note.eye)));
  }
  const order = storiesListOrder();
  const index = order.findIndex((row) => row.id === note.id);
  drawer.append(el('footer', { class: 'stories-drawer-foot' },
    el('button', { type: 'button', class: 'button', 'data-drawer-move': '-1', disabled: index <= 0 || null, 'aria-label': 'Previous note', text: '↑' }),
    el('button', { type: 'button', class: 'button', 'data-drawer-move': '1', disabled: index < 0 || index >= order.length - 1 || null, 'aria-label': 'Next note', text: '↓' }),
    el('button', { type: 'button', class: 'button', 'data-drawer-skip': note.id, text: storiesT('row.skip') }),
    note.held ? null : el('button', { type: 'button', class: 'button', 'data-edit': note.id, text: 'Edit' }),
    typeof storiesWriteupButton === 'function' ? storiesWriteupButton(note) : null,
    el('button', { type: 'button', class: 'button primary', 'data-drawer-send': note.id, disabled: note.needs_eye || null, text: storiesT('row.send') })));
  // While the agent writes this card up, the drawer's other actions wait; while a send counts down
  // or runs, Skip and Send wait as the selection bar's do (a second sheet would send it twice).
  if (inbox.writingUp) for (const button of drawer.querySelectorAll('.stories-drawer-foot button')) button.disabled = true;
  if (storiesSendLocked(src)) for (const button of drawer.querySelectorAll('[data-drawer-send], [data-drawer-skip]')) button.disabled = true;
  return drawer;
}

function storiesOpenDrawer(id) {
  const inbox = stories.sources.inbox;
  inbox.drawer = id;
  inbox.cursor = id;
  storiesMarkSeen(id);
  stories.focusNext = '#stories-drawer';
  storiesRender();
}

// ---- Verbs ------------------------------------------------------------------------------------------------------------------

function storiesSplitIds(ids) {
  const local = [];
  const held = [];
  for (const id of ids) (String(id).startsWith(STORIES_HELD_PREFIX) ? held : local).push(id);
  return { local, held };
}

function storiesHeldSignal(id) {
  const note = storiesNoteById(id);
  return note && note.signalId != null ? note.signalId : String(id).slice(STORIES_HELD_PREFIX.length);
}

// A held-seed verb: 'ok', 'cleared' (404) or a failure whose words become the notice.
async function storiesHeldAct(id, verb) {
  const signal = storiesPathId(storiesHeldSignal(id));
  const answer = verb === 'delete'
    ? await storiesRequest('/signals/' + signal, 'DELETE')
    : await storiesRequest('/signals/' + signal + '/' + verb, 'POST', {});
  if (answer.ok) return 'ok';
  if (answer.status === 404) return 'cleared';
  stories.sources.notice = answer.status === 0 ? storiesT('inbox.held_failed') : storiesMessage(answer.data);
  return 'failed';
}

async function storiesSourcesSkip(ids) {
  const src = stories.sources;
  const { local, held } = storiesSplitIds(ids);
  let skipped = [];
  let commandOk = true;
  if (local.length) {
    const result = await storiesSourcesInvoke('story_sources_skip', { ids: local });
    commandOk = result.ok;
    if (result.ok) skipped = skipped.concat(local);
  }
  const heldDone = [];
  for (const id of held) if ((await storiesHeldAct(id, 'dismiss')) === 'ok') heldDone.push(id);
  if (held.length) await storiesLoadHeld();
  if (stories.sources !== src) return;
  skipped = skipped.concat(heldDone);
  if (skipped.length && (commandOk || heldDone.length)) {
    for (const id of skipped) src.inbox.selected.delete(id);
    src.inbox.lastSkipped = skipped;
    if (skipped.includes(src.inbox.drawer)) src.inbox.drawer = null;
    storiesForgetSeedNotice(src);
    const counting = src.inbox.countdown && src.inbox.countdown.phase === 'counting';
    if (!counting) storiesToastShow({ phase: 'skipped', count: skipped.length, ids: skipped });
  }
  storiesRender();
}

async function storiesSourcesUnskip(ids, fromToast) {
  const src = stories.sources;
  const { local, held } = storiesSplitIds(ids);
  const settled = new Set();
  let cleared = false;
  let failure = '';
  if (local.length) {
    const result = await storiesSourcesInvoke('story_sources_unskip', { ids: local });
    if (result.ok) {
      const done = result.out && Array.isArray(result.out.cleared) ? result.out.cleared : [];
      for (const id of local) settled.add(id);
      if (done.length) cleared = true;
    } else if (result.error === storiesT('refusal.already_cleared') || result.error === 'This one was already cleared.') {
      for (const id of local) settled.add(id);
      cleared = true;
    } else failure = src.notice;
  }
  for (const id of held) {
    const outcome = await storiesHeldAct(id, 'restore');
    if (outcome === 'ok' || outcome === 'cleared') settled.add(id);
    if (outcome === 'cleared') cleared = true;
    if (outcome === 'failed') failure = src.notice;
  }
  if (held.length) await storiesLoadHeld();
  if (stories.sources !== src) return;
  src.inbox.lastSkipped = src.inbox.lastSkipped.filter((id) => !settled.has(id));
  if (failure) src.notice = failure;
  else src.notice = cleared ? storiesT('refusal.already_cleared') : '';
  const toast = storiesToastState;
  if (toast && toast.phase === 'skipped') {
    toast.ids = toast.ids.filter((id) => !settled.has(id));
    if (!toast.ids.length) storiesToastShow(null);
  }
  storiesRender();
}

async function storiesDeleteNow(id) {
  const src = stories.sources;
  src.inbox.asking = null;
  if (String(id).startsWith(STORIES_HELD_PREFIX)) {
    const outcome = await storiesHeldAct(id, 'delete');
    if (outcome === 'cleared') src.notice = storiesT('refusal.already_cleared');
    await storiesLoadHeld();
  } else {
    await storiesSourcesInvoke('story_sources_delete_now', { id });
  }
  storiesRender();
}

async function storiesSaveEdit() {
  const src = stories.sources;
  const edit = src.editing;
  if (!edit) return;
  const result = await storiesSourcesInvoke('story_sources_edit', { id: edit.id, title: edit.title, text: edit.text });
  if (result.ok) {
    src.editing = null;
    stories.focusNext = '#stories-drawer';
  }
  storiesRender();
}

function storiesSeedFormHtml() {
  const src = stories.sources;
  if (!src.seedForm) return el('button', { type: 'button', class: 'button', 'data-seed-open': '1', text: 'Save a story seed' });
  const seed = src.seed || (src.seed = { title: '', what: '', why: '' });
  return el('form', { class: 'stories-seed', 'data-stories-form': 'seed' },
    el('h4', { text: 'Save a story seed' }),
    el('label', { for: 'stories-seed-title', text: 'Title' }),
    el('input', { id: 'stories-seed-title', type: 'text', maxlength: '120', required: true, value: seed.title, 'data-seed-field': 'title', 'data-verbatim': true }),
    el('label', { for: 'stories-seed-what', text: 'What happened?' }),
    el('textarea', { id: 'stories-seed-what', maxlength: '2000', required: true, 'data-seed-field': 'what', 'data-verbatim': true }, seed.what),
    el('label', { for: 'stories-seed-why', text: 'Why it mattered (optional)' }),
    el('textarea', { id: 'stories-seed-why', maxlength: '1000', 'data-seed-field': 'why', 'data-verbatim': true }, seed.why),
    el('div', { class: 'stories-form-foot' },
      el('button', { type: 'button', class: 'button', 'data-seed-cancel': '1', text: 'Cancel' }),
      el('button', { type: 'submit', class: 'button primary', text: 'Save seed' })));
}

const STORIES_SEED_SAVED = 'Saved on this Mac. It is in your inbox: open it, then send it when you are ready.';

// The note about a just-saved seed is stale once the member has sent or skipped notes.
function storiesForgetSeedNotice(src) {
  if (src.notice === STORIES_SEED_SAVED) src.notice = '';
}

async function storiesSaveSeed() {
  const src = stories.sources;
  const seed = src.seed || {};
  if (!String(seed.title || '').trim() || !String(seed.what || '').trim()) return;
  const result = await storiesSourcesInvoke('story_sources_save_seed', { title: seed.title, whatHappened: seed.what, whyItMattered: seed.why || '' });
  if (result.ok) {
    src.seedForm = false;
    src.seed = null;
    src.notice = STORIES_SEED_SAVED;
  }
  storiesRender();
}

function storiesRevealNote(id) {
  const src = storiesSrc();
  const inbox = src.inbox;
  inbox.view = 'sort';
  const note = storiesNoteById(id);
  if (note && !storiesVisibleNotes().some((row) => row.id === id)) storiesClearFilters();
  inbox.cursor = id;
  src.focus = id;
}

// ---- Events from the screen ---------------------------------------------------------------------------------------------------

function storiesTick(id, on, shift) {
  const inbox = stories.sources.inbox;
  const note = storiesNoteById(id);
  if (!note || !storiesTickable(note)) return;
  if (shift && inbox.anchor) {
    const order = storiesListOrder();
    const a = order.findIndex((row) => row.id === inbox.anchor);
    const b = order.findIndex((row) => row.id === id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a < b ? [a, b] : [b, a];
      for (const row of order.slice(from, to + 1)) {
        if (row.id !== id && !(storiesIsSeen(row) && storiesTickable(row))) continue;
        if (on) inbox.selected.add(row.id);
        else inbox.selected.delete(row.id);
      }
    }
  }
  if (!storiesIsSeen(note)) storiesMarkSeen(id);
  if (on) inbox.selected.add(id);
  else inbox.selected.delete(id);
  inbox.anchor = id;
  inbox.cursor = id;
}

function storiesInboxClick(event, target) {
  if (stories.screen !== 'sources' || !stories.sources) return false;
  const src = stories.sources;
  const inbox = src.inbox;
  const d = target.dataset;
  if (d.storiesRetry === 'sources') storiesLoadSources();
  else if (d.consent) storiesConsentAct(d.consent);
  else if (d.tick) {
    storiesTick(d.tick, target.checked, event.shiftKey);
    storiesRender();
  } else if (d.openNote) storiesOpenDrawer(d.openNote);
  else if (d.skip) storiesSourcesSkip([d.skip]);
  else if (d.drawerSkip) {
    const order = storiesListOrder();
    const index = order.findIndex((row) => row.id === d.drawerSkip);
    const next = order[index + 1] || null;
    storiesSourcesSkip([d.drawerSkip]).then(() => {
      if (next && stories.sources === src) storiesOpenDrawer(next.id);
    });
  } else if (d.inboxView) {
    inbox.view = d.inboxView;
    inbox.selected.clear();
    inbox.drawer = null;
    inbox.asking = null;
    storiesRender();
  } else if (d.clearFilters) {
    storiesClearFilters();
    storiesRender();
  } else if (d.clearFilter) {
    inbox.filter[d.clearFilter] = '';
    if (d.clearFilter === 'when') inbox.filter.from = inbox.filter.to = '';
    storiesRender();
  } else if (d.clearHidden) {
    const shown = new Set(storiesSelection());
    for (const id of [...inbox.selected]) if (!shown.has(id)) inbox.selected.delete(id);
    storiesRender();
  } else if (d.clearTicks) {
    inbox.selected.clear();
    storiesRender();
  } else if (d.skipTicked) storiesSourcesSkip(storiesSelection());
  else if (d.sendTicked) storiesOpenConfirm(storiesSelection(), {});
  else if (d.rollup) storiesOpenConfirm(storiesSelection(), { rollup: true });
  else if (d.drawerSend) storiesOpenConfirm([d.drawerSend], {});
  else if (d.selectSeen) storiesSelectAllSeen();
  else if (d.unskip) storiesSourcesUnskip([d.unskip]);
  else if (d.deleteAsk) {
    inbox.asking = d.deleteAsk;
    storiesRender();
  } else if (d.deleteKeep) {
    inbox.asking = null;
    storiesRender();
  } else if (d.deleteYes) storiesDeleteNow(d.deleteYes);
  else if (d.drawerClose) {
    inbox.drawer = null;
    src.editing = null;
    storiesRender();
  } else if (d.drawerMove) storiesMoveCursor(Number(d.drawerMove), true);
  else if (d.edit) {
    const note = storiesNoteById(d.edit);
    if (note) src.editing = { id: note.id, title: note.title || '', text: note.text || '' };
    stories.focusNext = '#stories-edit-title';
    storiesRender();
  } else if (d.editCancel) {
    src.editing = null;
    stories.focusNext = '#stories-drawer';
    storiesRender();
  } else if (d.seedOpen) {
    src.seedForm = true;
    stories.focusNext = '#stories-seed-title';
    storiesRender();
  } else if (d.seedCancel) {
    src.seedForm = false;
    src.seed = null;
    storiesRender();
  } else if (d.shortcuts) {
    store.set(STORIES_SHORTCUTS_KEY, d.shortcuts === 'off' ? 'off' : 'on');
    storiesRender();
  } else if (d.consentPrompts) {
    storiesSourcesConsent('PUT', { version: src.consent && src.consent.current_version, capture_prompts: target.checked });
  } else if (typeof storiesSendClick === 'function' && storiesSendClick(event, target)) return true;
  else if (typeof storiesThemesClick === 'function' && storiesThemesClick(event, target)) return true;
  else if (typeof storiesAgentsClick === 'function' && storiesAgentsClick(event, target)) return true;
  else if (typeof storiesEarlierClick === 'function' && storiesEarlierClick(event, target)) return true;
  else return false;
  return true;
}

function storiesInboxInput(event) {
  const src = stories.sources;
  if (!src || stories.screen !== 'sources') return;
  const t = event.target;
  if (t.dataset.filter === 'q') {
    src.inbox.filter.q = t.value;
    storiesRender();
  } else if (t.dataset.editField && src.editing) src.editing[t.dataset.editField] = t.value;
  else if (t.dataset.seedField) {
    src.seed = src.seed || { title: '', what: '', why: '' };
    src.seed[t.dataset.seedField] = t.value;
  } else if (typeof storiesSendInput === 'function') storiesSendInput(event);
}

function storiesInboxChange(event) {
  const src = stories.sources;
  if (!src || stories.screen !== 'sources') return;
  const t = event.target;
  if (typeof storiesEarlierChange === 'function' && storiesEarlierChange(event)) return;
  if (t.dataset.filter && t.dataset.filter !== 'q') {
    src.inbox.filter[t.dataset.filter] = t.value;
    storiesRender();
  }
}

function storiesInboxSubmit(form) {
  if (form === 'edit') storiesSaveEdit();
  else if (form === 'seed') storiesSaveSeed();
}

// Focus counts as seeing: a row that takes focus is seen at once.
function storiesInboxFocus(event) {
  const src = stories.sources;
  if (!src || stories.screen !== 'sources') return;
  const row = event.target.closest && event.target.closest('[data-note-row]');
  if (row) {
    src.inbox.cursor = row.dataset.noteRow;
    storiesMarkSeen(row.dataset.noteRow);
  }
  if (typeof storiesSendFocus === 'function') storiesSendFocus(event);
}

function storiesMoveCursor(step, withDrawer) {
  const inbox = stories.sources.inbox;
  const order = storiesListOrder();
  if (!order.length) return;
  let index = order.findIndex((row) => row.id === (inbox.drawer || inbox.cursor));
  index = index < 0 ? 0 : Math.max(0, Math.min(order.length - 1, index + step));
  inbox.cursor = order[index].id;
  if (withDrawer || inbox.drawer) {
    storiesOpenDrawer(inbox.cursor);
    return;
  }
  stories.focusNext = '[data-open-note="' + CSS.escape(inbox.cursor) + '"]';
  storiesMarkSeen(inbox.cursor);
  storiesRender();
}

function storiesModalOpen() {
  const src = stories.sources;
  return !!(src.inbox.confirm || (typeof storiesEarlierOpen === 'function' && storiesEarlierOpen()) || src.editing);
}

function storiesInboxKey(event) {
  const src = stories.sources;
  if (!src || stories.screen !== 'sources') return;
  const inbox = src.inbox;
  if (event.key === 'Escape') {
    if (inbox.confirm) storiesCloseConfirm(true);
    else if (typeof storiesEarlierEscape === 'function' && storiesEarlierEscape()) return;
    else if (src.editing) {
      src.editing = null;
      stories.focusNext = '#stories-drawer';
    } else if (inbox.drawer) inbox.drawer = null;
    else return;
    event.preventDefault();
    storiesRender();
    return;
  }
  if (event.key === 'Tab') {
    const modal = $('.stories-confirm, .stories-earlier-dialog, .stories-drawer.modal');
    if (modal) storiesTrapTab(event, modal);
    return;
  }
  if (event.ctrlKey || event.altKey || event.metaKey || store.get(STORIES_SHORTCUTS_KEY) === 'off' || storiesModalOpen()) return;
  const t = event.target;
  const textField = t.matches('textarea, select, [contenteditable="true"]') || (t.matches('input') && t.type !== 'checkbox');
  if (textField || !t.closest('.stories-list, .stories-drawer, .stories-themes')) return;
  const key = event.key;
  if (key === 'j' || key === 'k') storiesMoveCursor(key === 'j' ? 1 : -1, false);
  else if (key === 'x' && inbox.cursor) {
    storiesTick(inbox.cursor, !inbox.selected.has(inbox.cursor), false);
    stories.focusNext = '[data-open-note="' + CSS.escape(inbox.cursor) + '"]';
    storiesRender();
  } else if (key === 's' && inbox.cursor) {
    const order = storiesListOrder();
    const index = order.findIndex((row) => row.id === inbox.cursor);
    const next = order[index + 1] || order[index - 1] || null;
    inbox.cursor = next ? next.id : null;
    if (next) stories.focusNext = '[data-open-note="' + CSS.escape(next.id) + '"]';
    storiesSourcesSkip([order[index] ? order[index].id : inbox.cursor]);
  } else if (key === 'u') {
    if (inbox.countdown && inbox.countdown.phase === 'counting') storiesCountdownCancel();
    else if (inbox.lastSkipped.length) storiesSourcesUnskip(inbox.lastSkipped);
  } else if (key === 'Enter' && inbox.cursor && !t.matches('button')) storiesOpenDrawer(inbox.cursor);
  else return;
  event.preventDefault();
}

function storiesTrapTab(event, modal) {
  const items = $$('button:not([disabled]), input:not([disabled]), textarea, select, [tabindex="0"]', modal);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    last.focus({ focusVisible: true });
    event.preventDefault();
  } else if (!event.shiftKey && document.activeElement === last) {
    first.focus({ focusVisible: true });
    event.preventDefault();
  }
}

// After every render of the inbox: observe, announce and focus.
function storiesAfterRowsRender() {
  const src = stories.sources;
  const inbox = src.inbox;
  storiesObserveUnseen();
  if (typeof storiesObserveParts === 'function') storiesObserveParts();
  if (typeof storiesWatchDrawer === 'function') storiesWatchDrawer();
  const count = storiesReviewHeader(storiesVisibleNotes().length);
  const shown = storiesSelection().length;
  const hidden = inbox.selected.size - shown;
  const selection = inbox.selected.size
    ? storiesT('selection.count', { n: inbox.selected.size }) + (hidden ? ', ' + storiesT('selection.hidden', { n: hidden }) : '')
    : '';
  const said = inbox.announced;
  inbox.announced = { count, selection };
  if (said) {
    if (said.selection !== selection) storiesAnnounce(selection || storiesT('selection.cleared'));
    else if (said.count !== count) storiesAnnounce(count);
  }
  if (src.focus) {
    const row = $('[data-note-row="' + CSS.escape(src.focus) + '"]');
    src.focus = null;
    if (row) {
      row.scrollIntoView({ block: 'center' });
      const title = $('[data-open-note]', row);
      if (title) title.focus();
    }
  }
}
