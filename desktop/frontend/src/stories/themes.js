// Themes of work: the inbox's To sort list laid out by theme. The pane groups the cards itself with a
// fixed text-similarity clustering (the same rules as the service's grouping on the web, down to
// which characters count as spaces), with no AI and nothing sent anywhere. A theme is a suggestion:
// every card is still read before it goes.
'use strict';

const STORIES_THEME_LINK = [0.12, 0.35];
const STORIES_THEME_FLOOR = 0.3;
const STORIES_THEME_MAX = 40;
const STORIES_SPACES = '\t\n\u000b\f\r \u00a0\u0085\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff';
const STORIES_SPACE_RE = new RegExp('[' + STORIES_SPACES + ']');
const STORIES_SPACE_RUN_RE = new RegExp('[' + STORIES_SPACES + ']+', 'g');
const STORIES_URL_RE = new RegExp('https?:[^' + STORIES_SPACES + ']*', 'g');
const STORIES_STOP_WORDS = new Set((
  'a an and are as at be but by for from has have in into is it its of on or that the their them then there these this to was were ' +
  'what when which while who will with without not no one two new now more most so than out up via per each every only own same also ' +
  'can could should would may might just any all our your my we you they he she him her his us me make made makes use used uses using ' +
  'get got gets set sets keep keeps kept read reads tell tells told say says said show shows shown add adds added take takes taken stay ' +
  'stays come comes back way ways work works first last next other others still even once never always after before over under again ' +
  'where why how did does do done being been fix fixes fixed pull request merged merge dev main promote wave part problem built result ' +
  'asked decided happened changed mattered reuse along').split(' '));

function storiesCodePoints(text) {
  return Array.from(String(text || ''));
}

function storiesStem(word) {
  const n = storiesCodePoints(word).length;
  if (n > 5 && word.endsWith('ing')) return word.slice(0, -3);
  if (n > 4 && word.endsWith('ies')) return word.slice(0, -3) + 'y';
  if (n > 4 && word.endsWith('es') && !word.endsWith('ses')) return word.slice(0, -1);
  if (n > 3 && word.endsWith('s') && !word.endsWith('ss')) return word.slice(0, -1);
  if (n > 5 && word.endsWith('ed')) return word.slice(0, -2);
  return word;
}

function storiesWords(text) {
  const lower = String(text || '').toLowerCase().replace(STORIES_URL_RE, ' ');
  const words = [];
  for (const word of lower.split(/[^\p{L}\p{N}]+/u)) {
    if ((word.length <= 4 && storiesCodePoints(word).length <= 2) || /[0-9]/.test(word) || STORIES_STOP_WORDS.has(word)) continue;
    const stem = storiesStem(word);
    if (!STORIES_STOP_WORDS.has(stem)) words.push(stem);
  }
  return words;
}

function storiesGist(text) {
  const kept = String(text || '').split('\n').filter((line) => !/^(What I asked for|The result|Result)(?![\p{L}\p{N}_])/u.test(line)).join(' ');
  // 400 UTF-16 units or fewer are 400 code points or fewer.
  return kept.length <= 400 ? kept : storiesCodePoints(kept).slice(0, 400).join('');
}

function storiesProblem(text) {
  for (const line of String(text || '').split('\n')) {
    if (!line.startsWith('The problem: ')) continue;
    const value = line.slice('The problem: '.length).trim();
    return storiesCodePoints(value).length >= 20 ? { key: storiesCodePoints(value.toLowerCase()).slice(0, 80).join(''), text: value } : null;
  }
  return null;
}

function storiesReferences(note) {
  const own = /#(\d+)/.exec(String(note.reference || ''));
  const refs = new Set();
  for (const match of String(note.text || '').matchAll(/#(\d{3,})/g)) if (!own || match[1] !== own[1]) refs.add(match[1]);
  return refs;
}

function storiesTermCounts(note) {
  const counts = new Map();
  const add = (sequence, weight) => {
    for (let i = 0; i < sequence.length; i++) {
      counts.set(sequence[i], (counts.get(sequence[i]) || 0) + weight);
      if (i + 1 < sequence.length) {
        const pair = sequence[i] + '_' + sequence[i + 1];
        counts.set(pair, (counts.get(pair) || 0) + weight);
      }
    }
  };
  add(storiesWords(note.title), 2);
  add(storiesWords(storiesGist(note.text)), 1);
  return counts;
}

function storiesThemeName(text) {
  let name = String(text || '');
  name = name.replace(/^Promote \S+ → \S+:\s*/, '');
  name = name.replace(/\s*\([^()]*#\d+\)\s*$/, '');
  name = name.replace(STORIES_SPACE_RUN_RE, ' ').trim();
  const points = storiesCodePoints(name);
  return points.length > 80 ? points.slice(0, 79).join('') + '…' : name;
}

function storiesThemeKey(ids) {
  const joined = [...ids].sort().join('|');
  let h = 5381;
  for (let i = 0; i < joined.length; i++) h = (Math.imul(h, 33) ^ joined.charCodeAt(i)) >>> 0;
  return 't' + h.toString(36);
}

// Likeness of two prepared cards, before any merging.
function storiesLikeness(a, b) {
  if (a.project && b.project && a.project !== b.project) return 0;
  // Both cards' terms are sorted ids, so the dot product is one merge walk.
  let dot = 0;
  const at = a.terms;
  const bt = b.terms;
  for (let x = 0, y = 0; x < at.length && y < bt.length;) {
    if (at[x] === bt[y]) dot += a.values[x++] * b.values[y++];
    else if (at[x] < bt[y]) x++;
    else y++;
  }
  if (a.problem && b.problem && a.problem.key === b.problem.key) dot = Math.max(dot, 0.9);
  for (const ref of a.refs) {
    if (b.refs.has(ref)) {
      dot += 0.3;
      break;
    }
  }
  if (!a.project || !b.project) dot *= 0.8;
  const apart = Math.abs(a.time - b.time);
  if (apart > 30 * 86400000) dot *= 0.3;
  else if (apart > 14 * 86400000) dot *= 0.6;
  return dot;
}

// What a card's own words come to depends on its title, text and reference alone. Grouping runs
// again whenever the list changes, but most cards did not: their words are kept from the run before.
let storiesCardWordsBefore = new Map();
let storiesCardWordsNow = new Map();

function storiesCardWords(note) {
  const fields = [note.title, note.text, note.reference].map((field) => String(field || ''));
  const key = fields.map((field) => field.length + ':' + field).join('');
  let words = storiesCardWordsNow.get(key) || storiesCardWordsBefore.get(key);
  if (!words) words = { problem: storiesProblem(note.text), refs: storiesReferences(note), counts: storiesTermCounts(note) };
  storiesCardWordsNow.set(key, words);
  return words;
}

function storiesPrepareCards(notes) {
  storiesCardWordsBefore = storiesCardWordsNow;
  storiesCardWordsNow = new Map();
  const cards = notes.map((note) => {
    const time = Date.parse(note.occurred_at);
    return { note, id: note.id, project: note.project || '', time: Number.isFinite(time) ? time : 0, ...storiesCardWords(note) };
  });
  const spread = new Map();
  const termIds = new Map();
  for (const card of cards) {
    for (const term of card.counts.keys()) {
      spread.set(term, (spread.get(term) || 0) + 1);
      if (!termIds.has(term)) termIds.set(term, termIds.size);
    }
  }
  const n = cards.length;
  for (const card of cards) {
    let length = 0;
    const weights = [];
    for (const [term, count] of card.counts) {
      const df = spread.get(term);
      if (df < 2) continue;
      const weight = (1 + Math.log(count)) * Math.log(1 + n / df);
      weights.push({ id: termIds.get(term), weight });
      length += weight * weight;
    }
    length = Math.sqrt(length) || 1;
    weights.sort((x, y) => x.id - y.id);
    card.terms = weights.map((term) => term.id);
    card.values = weights.map((term) => term.weight / length);
  }
  return cards;
}

function storiesThemeThreshold(n) {
  return Math.min(STORIES_THEME_LINK[1], Math.max(STORIES_THEME_LINK[0], STORIES_THEME_LINK[0] + ((60 - n) / 45) * 0.23));
}

// Kept for lists of up to 400 cards (under 4 MB); a longer list gets its own tables each run.
const STORIES_THEME_KEPT_CELLS = 400 * 400;
let storiesThemeBuffers = [];

// Three n-by-n tables, the first cleared.
function storiesThemeTables(n) {
  const cells = n * n;
  if (cells > STORIES_THEME_KEPT_CELLS) return [0, 1, 2].map(() => new Float64Array(cells));
  if (!storiesThemeBuffers.length || storiesThemeBuffers[0].length < cells) storiesThemeBuffers = [0, 1, 2].map(() => new Float64Array(cells));
  const tables = storiesThemeBuffers.map((buffer) => buffer.subarray(0, cells));
  tables[0].fill(0);
  return tables;
}

// The pane's own grouping: {themes: [{key, name, value, ids, by}], alone: [ids]}.
function storiesThemes(notes) {
  const cards = storiesPrepareCards(notes);
  const n = cards.length;
  // Each n-by-n table is one flat buffer (cell i * n + j), and the buffers are kept from run to
  // run: making n small ones, or three large ones each time, costs more than the grouping itself.
  const [like, sum, strongest] = storiesThemeTables(n);
  for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) like[i * n + j] = like[j * n + i] = storiesLikeness(cards[i], cards[j]);
  const threshold = storiesThemeThreshold(n);
  // Cross sums and strongest likeness between live groups, kept up to date on every merge, so a
  // pass over the pairs costs one look per pair.
  sum.set(like);
  strongest.set(like);
  const members = cards.map((_, i) => [i]);
  // A group's named project, or '' while it has none.
  const project = cards.map((card) => card.project);
  // Only groups whose strongest cross likeness reaches the floor can merge, so each group keeps the
  // list of those; merging joins the lists. Equal scores go to the pair met first in card order.
  const near = cards.map(() => new Set());
  for (let i = 0; i < n; i++) for (let j = i + 1; j < n; j++) if (strongest[i * n + j] >= STORIES_THEME_FLOOR) (near[i].add(j), near[j].add(i));
  // Each live group's best partner among its near groups with a larger index (the score, then the
  // smaller partner). A merge changes only the pairs that take in one of the two merged groups, so
  // only the merged group and its near groups look again, not every pair.
  const partner = new Int32Array(n).fill(-1);
  const partnerScore = new Float64Array(n);
  const lookAgain = (i) => {
    let best = -1;
    let bestScore = -1;
    for (const j of near[i]) {
      if (j <= i) continue;
      if (members[i].length + members[j].length > STORIES_THEME_MAX) continue;
      if (project[i] && project[j] && project[i] !== project[j]) continue;
      const score = sum[i * n + j] / (members[i].length * members[j].length);
      if (score > bestScore || (score === bestScore && j < best)) {
        bestScore = score;
        best = j;
      }
    }
    partner[i] = best;
    partnerScore[i] = bestScore;
  };
  let live = cards.map((_, i) => i);
  for (const i of live) lookAgain(i);
  for (;;) {
    let bestScore = -1;
    let bestI = -1;
    let bestJ = -1;
    for (const i of live) {
      const j = partner[i];
      if (j < 0) continue;
      const score = partnerScore[i];
      if (score > bestScore || (score === bestScore && (i < bestI || (i === bestI && j < bestJ)))) {
        bestScore = score;
        bestI = i;
        bestJ = j;
      }
    }
    if (bestI < 0 || bestScore < threshold) break;
    const i = bestI;
    const j = bestJ;
    for (const k of live) {
      if (k === i || k === j) continue;
      sum[i * n + k] = sum[k * n + i] = sum[i * n + k] + sum[j * n + k];
      strongest[i * n + k] = strongest[k * n + i] = Math.max(strongest[i * n + k], strongest[j * n + k]);
    }
    for (const k of near[j]) {
      if (k === i) continue;
      near[k].delete(j);
      near[k].add(i);
      near[i].add(k);
    }
    near[i].delete(j);
    members[i] = members[i].concat(members[j]);
    project[i] = project[i] || project[j];
    live = live.filter((k) => k !== j);
    lookAgain(i);
    for (const k of near[i]) lookAgain(k);
  }
  const groups = live.map((i) => members[i]);
  const themes = [];
  const alone = [];
  for (const group of groups) {
    if (group.length < 2) {
      alone.push(cards[group[0]].id);
      continue;
    }
    const ids = group.map((index) => cards[index].id);
    themes.push({ key: storiesThemeKey(ids), name: storiesThemeTitle(group, cards, like), value: '', ids, by: 'kivo', newest: Math.max(...group.map((index) => cards[index].time)) });
  }
  themes.sort((a, b) => b.newest - a.newest);
  return { themes: themes.map(({ newest, ...theme }) => theme), alone };
}

function storiesThemeTitle(group, cards, like) {
  const problems = new Map();
  for (const index of group) {
    const problem = cards[index].problem;
    if (!problem) continue;
    const entry = problems.get(problem.key) || { count: 0, text: problem.text };
    entry.count += 1;
    problems.set(problem.key, entry);
  }
  let shared = null;
  for (const entry of problems.values()) if (!shared || entry.count > shared.count) shared = entry;
  if (shared && shared.count * 2 >= group.length) {
    const end = /[.!?] /.exec(shared.text);
    return storiesThemeName(end ? shared.text.slice(0, end.index + 1) : shared.text);
  }
  let best = null;
  for (const index of group) {
    let score = 0;
    for (const other of group) if (other !== index) score += like[index * cards.length + other];
    if (/^Promote \S+ →/.test(cards[index].note.title || '')) score -= 1;
    const id = cards[index].id;
    if (!best || score > best.score || (score === best.score && id < best.id)) best = { score, id, title: cards[index].note.title };
  }
  return storiesThemeName(best.title);
}

// ---- Laying the list out by theme --------------------------------------------------------------------------

let storiesThemesMemo = { input: null, result: null };

// The agent's last grouping first (when there is one), then the pane's own grouping of the rest.
function storiesThemesFor(visible) {
  const stored = typeof storiesStoredGrouping === 'function' ? storiesStoredGrouping() : null;
  const input = (stored ? stored.by + '@' + stored.at + '\n' : '') + visible.map((note) => note.id + ':' + (note.text_hash || note.title)).join('\n');
  if (storiesThemesMemo.input === input) return storiesThemesMemo.result;
  const agentThemes = stored ? storiesAgentThemes(visible) : [];
  const placed = new Set(agentThemes.flatMap((theme) => theme.ids));
  const own = storiesThemes(placed.size ? visible.filter((note) => !placed.has(note.id)) : visible);
  const result = agentThemes.length ? { ...own, themes: agentThemes.concat(own.themes) } : own;
  storiesThemesMemo = { input, result };
  return result;
}

function storiesThemesOn(visible) {
  const src = stories.sources;
  return !!src && src.rollups && src.inbox.group !== 'day' && visible.length >= 2;
}

function storiesThemeOrder(visible) {
  const byId = new Map(visible.map((note) => [note.id, note]));
  const { themes } = storiesThemesFor(visible);
  const placed = new Set();
  const order = [];
  for (const theme of themes) for (const id of theme.ids) if (byId.has(id)) (order.push(byId.get(id)), placed.add(id));
  for (const note of visible) if (!placed.has(note.id)) order.push(note);
  return order;
}

function storiesThemeSpan(notes) {
  const times = notes.map((note) => new Date(note.occurred_at)).filter((date) => !Number.isNaN(date.getTime())).sort((a, b) => a - b);
  if (!times.length) return '';
  const first = times[0];
  const last = times[times.length - 1];
  const day = (d) => d.getDate();
  const month = (d) => storiesDateText(d, 'month');
  if (first.toDateString() === last.toDateString()) return day(first) + ' ' + month(first);
  if (month(first) === month(last)) return day(first) + '–' + day(last) + ' ' + month(last);
  return day(first) + ' ' + month(first) + ' – ' + day(last) + ' ' + month(last);
}

function storiesThemeTickable(ids) {
  return ids.map(storiesNoteById).filter((note) => note && storiesIsSeen(note) && storiesTickable(note) && !note.other_repo);
}

function storiesGroupSwitch() {
  const src = stories.sources;
  const visible = storiesVisibleNotes();
  if (!src.rollups || visible.length < 2) return null;
  const theme = src.inbox.group !== 'day';
  return el('div', { class: 'stories-group-switch', role: 'group', 'aria-label': storiesT('themes.group_label') },
    el('button', { type: 'button', class: 'button', 'data-group': 'theme', 'aria-pressed': theme ? 'true' : 'false', text: storiesT('themes.by_theme') }),
    el('button', { type: 'button', class: 'button', 'data-group': 'day', 'aria-pressed': theme ? 'false' : 'true', text: storiesT('themes.by_day') }));
}

function storiesThemesHtml(visible) {
  const src = stories.sources;
  const { themes } = storiesThemesFor(visible);
  const wrap = el('div', { class: 'stories-themes' });
  const band = typeof storiesGroupBand === 'function' ? storiesGroupBand() : null;
  if (band) wrap.append(band);
  const placed = new Set();
  let order = 0;
  const countdown = src.inbox.countdown;
  const tellOff = src.busy || (countdown && (countdown.phase === 'counting' || countdown.phase === 'sending')) ||
    navigator.onLine === false || !(src.ready || src.connector);
  for (const theme of themes) {
    const notes = theme.ids.map((id) => visible.find((note) => note.id === id)).filter(Boolean);
    if (notes.length < 2) continue;
    for (const note of notes) placed.add(note.id);
    const line = [storiesT('themes.count', { n: notes.length }), storiesThemeSpan(notes)];
    if (theme.by === 'claude') line.push(storiesT('themes.by_claude'));
    if (theme.by === 'codex') line.push(storiesT('themes.by_codex'));
    wrap.append(el('section', { class: 'stories-theme', 'data-theme': theme.key },
      el('h4', { class: 'story-item', text: theme.name }),
      theme.value ? el('p', { class: 'story-item', text: theme.value }) : null,
      el('p', { class: 'hint', text: line.filter(Boolean).join(' · ') }),
      el('div', { class: 'stories-row-actions' },
        el('button', { type: 'button', class: 'button', 'data-theme-tell': theme.key, disabled: tellOff || null, text: storiesT('themes.tell') }),
        el('button', { type: 'button', class: 'button', 'data-theme-select': theme.key, text: storiesT('themes.select') }),
        el('button', { type: 'button', class: 'button', 'data-theme-skip': theme.key, text: storiesT('themes.skip') })),
      el('ul', { class: 'stories-list' }, notes.map((note) => storiesNoteRow(note, order++)))));
  }
  const rest = visible.filter((note) => !placed.has(note.id));
  if (rest.length) {
    wrap.append(el('h4', { class: 'stories-day', text: storiesT(placed.size ? 'themes.alone' : 'themes.none_found') }),
      el('ul', { class: 'stories-list' }, rest.map((note) => storiesNoteRow(note, order++))));
  }
  return wrap;
}

function storiesThemeById(key) {
  return storiesThemesFor(storiesVisibleNotes()).themes.find((theme) => theme.key === key) || null;
}

function storiesTellTheme(theme) {
  const src = stories.sources;
  const cards = storiesThemeTickable(theme.ids);
  if (storiesSendable(cards.map((note) => note.id)).length < 2) {
    src.notice = storiesT('themes.read_first');
    storiesRender();
    return;
  }
  storiesOpenConfirm(cards.map((note) => note.id), { rollup: true, title: theme.name });
}

function storiesThemesClick(event, target) {
  const src = stories.sources;
  const d = target.dataset;
  if (d.group) {
    src.inbox.group = d.group;
    storiesRender();
    return true;
  }
  const key = d.themeTell || d.themeSelect || d.themeSkip;
  if (!key) return false;
  const theme = storiesThemeById(key);
  if (!theme) return true;
  if (d.themeTell) storiesTellTheme(theme);
  else if (d.themeSelect) {
    for (const note of storiesThemeTickable(theme.ids)) src.inbox.selected.add(note.id);
    storiesRender();
  } else storiesSourcesSkip(theme.ids);
  return true;
}

// Bumped by every withdrawal and sign-out: a grouping that finishes after either is not kept.
let storiesGroupingGeneration = 0;

function storiesThemesBump() {
  storiesGroupingGeneration++;
  storiesThemesMemo = { input: null, result: null };
}
