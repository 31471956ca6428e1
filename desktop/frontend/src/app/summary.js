// Main page: the Summary tab of an open meeting. The recap the service wrote, edited in place by
// the lines' paths into a draft that saves as a new version for everyone; History lists, previews
// and restores versions; any section, or the whole notes, copies as plain text.

let recapEdit = null;
let recapParked = {};
let recapSaving = false;
let recapRestoring = false;
let recapGen = 0;
let recapHistory = null;
let recapPreview = null;

// ---- The recap's one shape ------------------------------------------------------------------

function normaliseRecap(raw) {
  const text = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
  const recap = { tldr: '', decisions: [], open_questions: [], themes: [], sentiment_note: '' };
  if (typeof raw === 'string') {
    recap.tldr = raw;
    return recap;
  }
  if (!raw || typeof raw !== 'object') return recap;
  recap.tldr = text(raw.tldr || raw.overview || '');
  recap.decisions = (Array.isArray(raw.decisions) ? raw.decisions : []).map((d) => (d && typeof d === 'object' ? text(d.text || d.decision || '') : text(d)));
  recap.open_questions = (Array.isArray(raw.open_questions) ? raw.open_questions : []).filter((q) => typeof q === 'string');
  for (const theme of Array.isArray(raw.themes) ? raw.themes : []) {
    if (typeof theme === 'string') {
      if (theme.trim()) recap.themes.push({ title: theme, owner: '', points: [] });
      continue;
    }
    if (!theme || typeof theme !== 'object') continue;
    recap.themes.push({
      title: text(theme.title || theme.theme || ''),
      owner: text(theme.owner || ''),
      points: (Array.isArray(theme.points) ? theme.points : []).map((point) =>
        typeof point === 'string'
          ? { text: point, owner: '', subpoints: [] }
          : { text: text(point && point.text), owner: text(point && point.owner), subpoints: (Array.isArray(point && point.subpoints) ? point.subpoints : []).map(text) }),
    });
  }
  recap.sentiment_note = text(raw.sentiment_note || '');
  return recap;
}

const fold = (value) => String(value == null ? '' : value).replace(/\s+/g, ' ').trim();

// A topic as it saves, or null when it has neither a title nor a point.
function cleanTheme(theme) {
  const points = theme.points
    .map((point) => ({ text: fold(point.text), owner: fold(point.owner), subpoints: point.subpoints.map(fold).filter(Boolean) }))
    .filter((point) => point.text || point.subpoints.length);
  const title = fold(theme.title);
  return title || points.length ? { title, owner: fold(theme.owner), points } : null;
}

function cleanRecap(recap) {
  return {
    tldr: fold(recap.tldr),
    decisions: recap.decisions.map(fold).filter(Boolean),
    open_questions: recap.open_questions.map(fold).filter(Boolean),
    themes: recap.themes.map(cleanTheme).filter(Boolean),
    sentiment_note: fold(recap.sentiment_note),
  };
}

// A recap is empty when it has no TL;DR, decision, question, topic (a title or a point) or mood.
function recapEmpty(recap) {
  return !fold(recap.tldr) && !recap.decisions.some((d) => fold(d)) && !recap.open_questions.some((q) => fold(q)) && !recap.themes.some((theme) => cleanTheme(theme)) && !fold(recap.sentiment_note);
}

// Whether a meeting's summary as the service sent it (a text, a recap object or none) says anything.
function recapHasText(summary) {
  return !recapEmpty(normaliseRecap(summary));
}

// Lines of both recaps as kind-and-text; matching lines cancel; each kind counts the larger of
// the lines added and removed. This runs at every keystroke, so the lines both recaps hold in the
// same place at the start and at the end of each kind cancel first, compared as they are; only
// the lines between (most often the one being typed) are folded and matched.
function recapChangeCount(base, draft) {
  const lines = (recap) => {
    const themes = [];
    const points = [];
    const subs = [];
    for (const theme of recap.themes) {
      themes.push(theme);
      for (const point of theme.points) {
        points.push(point);
        for (const sub of point.subpoints) subs.push(sub);
      }
    }
    return {
      tldr: fold(recap.tldr) ? [recap.tldr] : [],
      mood: fold(recap.sentiment_note) ? [recap.sentiment_note] : [],
      decision: recap.decisions,
      question: recap.open_questions,
      theme: themes,
      point: points,
      sub: subs,
    };
  };
  const same = {
    theme: (a, b) => a.title === b.title && a.owner === b.owner,
    point: (a, b) => a.text === b.text && a.owner === b.owner,
  };
  const folded = {
    theme: (theme) => fold(theme.title) + '|' + fold(theme.owner),
    point: (point) => fold(point.text) + '|' + fold(point.owner),
  };
  const before = lines(base);
  const after = lines(draft);
  let total = 0;
  for (const kind of Object.keys(before)) {
    const [x, y] = [before[kind], after[kind]];
    const equal = same[kind] || ((a, b) => a === b);
    const keyOf = folded[kind] || fold;
    let start = 0;
    while (start < x.length && start < y.length && equal(x[start], y[start])) start++;
    let [endX, endY] = [x.length, y.length];
    while (endX > start && endY > start && equal(x[endX - 1], y[endY - 1])) {
      endX--;
      endY--;
    }
    const remaining = new Map();
    for (let i = start; i < endX; i++) {
      const key = keyOf(x[i]);
      remaining.set(key, (remaining.get(key) || 0) + 1);
    }
    let added = 0;
    for (let i = start; i < endY; i++) {
      const key = keyOf(y[i]);
      if (remaining.get(key)) remaining.set(key, remaining.get(key) - 1);
      else added++;
    }
    let removed = 0;
    for (const count of remaining.values()) removed += count;
    total += Math.max(added, removed);
  }
  return total;
}

// ---- Paths ------------------------------------------------------------------------------------

function readPath(recap, path) {
  const [kind, a, b, c] = path.split(':');
  if (kind === 'tldr') return recap.tldr;
  if (kind === 'mood') return recap.sentiment_note;
  if (kind === 'decision') return recap.decisions[a];
  if (kind === 'question') return recap.open_questions[a];
  if (kind === 'theme') return recap.themes[a] && recap.themes[a].title;
  if (kind === 'point') return recap.themes[a] && recap.themes[a].points[b] && recap.themes[a].points[b].text;
  if (kind === 'sub') return recap.themes[a] && recap.themes[a].points[b] && recap.themes[a].points[b].subpoints[c];
  return '';
}

function writePath(recap, path, value) {
  const [kind, a, b, c] = path.split(':');
  if (kind === 'tldr') recap.tldr = value;
  else if (kind === 'mood') recap.sentiment_note = value;
  else if (kind === 'decision') recap.decisions[a] = value;
  else if (kind === 'question') recap.open_questions[a] = value;
  else if (kind === 'theme') recap.themes[a].title = value;
  else if (kind === 'point') recap.themes[a].points[b].text = value;
  else if (kind === 'sub') recap.themes[a].points[b].subpoints[c] = value;
}

function removePath(recap, path) {
  const [kind, a, b, c] = path.split(':').map((part, index) => (index ? Number(part) : part));
  if (kind === 'decision') recap.decisions.splice(a, 1);
  else if (kind === 'question') recap.open_questions.splice(a, 1);
  else if (kind === 'theme') recap.themes.splice(a, 1);
  else if (kind === 'point') recap.themes[a].points.splice(b, 1);
  else if (kind === 'sub') recap.themes[a].points[b].subpoints.splice(c, 1);
  else if (kind === 'theme-owner') recap.themes[a].owner = '';
  else if (kind === 'point-owner') recap.themes[a].points[b].owner = '';
}

// A copy of a recap in its one shape that can be changed apart from it (texts are shared: they
// never change in place). Faster than a structured clone on a recap of many lines.
function copyRecap(recap) {
  return {
    tldr: recap.tldr,
    decisions: recap.decisions.slice(),
    open_questions: recap.open_questions.slice(),
    themes: recap.themes.map((theme) => ({ title: theme.title, owner: theme.owner, points: theme.points.map((point) => ({ text: point.text, owner: point.owner, subpoints: point.subpoints.slice() })) })),
    sentiment_note: recap.sentiment_note,
  };
}

// The recap everyone reads, in its one shape: made once per answer (a long recap is costly to
// walk), and never changed in place (a draft is a copy of it).
let liveRecapMade = { from: undefined, recap: null };
function liveRecap() {
  if (liveRecapMade.from !== detailSummary) liveRecapMade = { from: detailSummary, recap: normaliseRecap(detailSummary) };
  return liveRecapMade.recap;
}

function recapDraftFor(id) {
  if (!recapEdit || recapEdit.id !== id) {
    const base = liveRecap();
    recapEdit = { id, baseId: detailSummaryEdit ? detailSummaryEdit.summary_id || null : null, base, draft: copyRecap(base), stale: false };
  }
  return recapEdit.draft;
}

function shownRecap() {
  return recapEdit && recapEdit.id === detailMeetingId ? recapEdit.draft : liveRecap();
}

function canEditRecap() {
  return !!(detailSummaryEdit && detailSummaryEdit.can_edit) && !recapRestoring && !recapPreview;
}

// Opening another meeting parks an edit that changes something; coming back picks it up, marked
// stale when the recap moved on meanwhile.
function parkRecapEdit(id) {
  if (recapEdit && recapEdit.id === id && recapChangeCount(recapEdit.base, recapEdit.draft)) recapParked[id] = recapEdit;
  if (recapEdit && recapEdit.id === id) recapEdit = null;
  recapPreview = null;
}

function unparkRecapEdit(id) {
  const parked = recapParked[id];
  if (!parked || (recapEdit && recapEdit.id === id)) return;
  delete recapParked[id];
  const current = detailSummaryEdit ? detailSummaryEdit.summary_id || null : null;
  recapEdit = { ...parked, stale: parked.stale || parked.baseId !== current };
}

// ---- Painting ---------------------------------------------------------------------------------

function paintSummaryPane(id, focusPath) {
  const pane = $('#detail-pane-summary');
  if (!pane || detailMeetingId !== String(id)) return;
  unparkRecapEdit(detailMeetingId);
  const recap = recapPreview ? recapPreview.recap : shownRecap();
  if (focusPath) revealRecapPath(focusPath, recap);
  const parts = [];
  if (detailMeeting && detailMeeting.rejection && typeof rejectionNotice === 'function') parts.push(rejectionNotice(detailMeeting.rejection));
  if (recapPreview) {
    parts.push(el('div', { class: 'banner preview-bar' },
      el('span', { text: 'Previewing ' + recapPreview.label + '. This isn’t the version everyone reads.' }),
      el('button', { type: 'button', class: 'button', text: 'Back to current', onclick: () => {
        recapPreview = null;
        paintSummaryPane(detailMeetingId);
      } }),
      el('button', { type: 'button', class: 'button primary', text: 'Restore ' + recapPreview.label, onclick: () => restoreRecapVersion(recapPreview.versionId, recapPreview.label) })));
  }
  if (typeof recapDraftOpenFor === 'function' && recapDraftOpenFor(detailMeetingId) && !recapPreview) {
    parts.push(recapDraftPane());
    fill(pane, parts);
    return;
  }
  const editing = canEditRecap();
  if (recapEmpty(recap) && !(editing && detailSummaryStatus === 'done')) {
    parts.push(summaryStatusBlock());
  } else {
    if (detailRecordingReview && detailRecordingReview.held && typeof reviewBlock === 'function') parts.push(reviewBlock(true));
    parts.push(recapBody(recap, editing));
  }
  if (!recapPreview) parts.push(energyTapHtml());
  fill(pane, parts);
  syncRecapSaveBar();
  if (typeof paintMeetingAskModes === 'function') paintMeetingAskModes();
  if (focusPath) {
    const field = $('[data-path="' + CSS.escape(focusPath) + '"]', pane);
    if (field) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }
}

function summaryStatusBlock() {
  if (detailRecordingReview && detailRecordingReview.held && typeof reviewBlock === 'function') return reviewBlock(false);
  const status = detailSummaryStatus;
  if (status === 'queued' || status === 'running')
    return el('div', { class: 'recap-status' }, el('h3', { text: 'Writing your notes…' }),
      el('p', { text: 'kivo is turning the conversation into a recap and action items. It usually takes under a minute and shows up here on its own — you can keep working.' }));
  if (status === 'failed')
    return el('div', { class: 'recap-status' },
      el('p', {}, 'kivo couldn’t write the recap this time. The transcript is safe under ', el('button', { type: 'button', class: 'link-button', text: 'Transcript', onclick: () => selectDetailTab('transcript') }), '.'),
      el('button', { type: 'button', class: 'button', id: 'summary-retry', text: 'Try again', onclick: (event) => retrySummary(event.currentTarget) }));
  if (status === 'held' && typeof reviewBlock === 'function') return reviewBlock(false);
  if (status === 'nothing_heard' || status === 'catching_up')
    return el('p', { class: 'recap-status', text: detailNothingHeard || 'kivo didn’t hear any speech in this recording, so there’s nothing to summarise.' });
  if (detailSources.length)
    return el('p', { class: 'recap-status' }, 'No recap was generated for this capture. The full transcript is under ',
      el('button', { type: 'button', class: 'link-button', text: 'Transcript', onclick: () => selectDetailTab('transcript') }), ' — and you can still ask kivo about the meeting below.');
  return el('p', { class: 'recap-status', text: 'No summary yet — kivo writes the recap once this meeting is captured.' });
}

function recapVersionLine(edit) {
  if (!edit) return 'Written by kivo';
  const who = edit.edited_by ? String(edit.edited_by) : '';
  const when = edit.edited_at ? ' · ' + formatTime(edit.edited_at) : '';
  if (edit.source === 'rewrite') return 'Rewritten by kivo' + (who ? ' for ' + who : '') + when;
  if (edit.source === 'change') return 'Changed by kivo' + (who ? ' for ' + who : '') + when;
  if (edit.source === 'restore') return 'Restored' + (who ? ' by ' + who : '') + when;
  if (who) return 'Edited by ' + who + when;
  return 'Written by kivo';
}

const RECAP_FIELDS_SIZE_THEMSELVES = typeof CSS !== 'undefined' && CSS.supports('field-sizing', 'content');

// The fields' heights are their texts', borders included (a box is sized border to border). All
// heights are let go first and measured after, so fitting many fields costs one layout, not one
// per field.
function fitRecapFields(fields) {
  for (const field of fields) field.style.height = 'auto';
  const heights = fields.map((field) => field.scrollHeight + field.offsetHeight - field.clientHeight);
  fields.forEach((field, index) => {
    field.style.height = heights[index] + 'px';
  });
}

function fitRecapField(field) {
  fitRecapFields([field]);
}

// Fields drawn in one paint are fitted together in the next frame.
let recapFieldsToFit = new Set();
function fitRecapFieldSoon(field) {
  if (!recapFieldsToFit.size)
    requestAnimationFrame(() => {
      const fields = [...recapFieldsToFit].filter((node) => node.isConnected);
      recapFieldsToFit = new Set();
      fitRecapFields(fields);
    });
  recapFieldsToFit.add(field);
}

// A field's text wraps anew when its column narrows or widens (the window, the sidebar, the
// Details pane moving under the meeting): its height follows, so no line hides below it. Only a
// change of width refits, so the height set here does not call it again.
let recapFieldObserver = null;
function recapFieldWidths() {
  if (!recapFieldObserver) {
    const widths = new WeakMap();
    recapFieldObserver = new ResizeObserver((entries) => {
      const narrowed = [];
      for (const entry of entries) {
        // A field a repaint took away is let go (it reports a width of 0 as it leaves).
        if (!entry.target.isConnected) {
          recapFieldObserver.unobserve(entry.target);
          continue;
        }
        const width = Math.round(entry.contentRect.width);
        if (widths.get(entry.target) === width) continue;
        widths.set(entry.target, width);
        narrowed.push(entry.target);
      }
      fitRecapFields(narrowed);
    });
  }
  return recapFieldObserver;
}

function recapLine(path, value, editing, placeholder, className) {
  if (!editing) return longTextNode('span', { class: className || '', 'data-verbatim': '' }, value);
  // A field that wraps, so a long headline or point shows whole; it grows a line at a time and
  // takes no line break (Enter leaves it).
  const field = el('textarea', { class: 'recap-field ' + (className || ''), rows: '1', placeholder: placeholder || '', 'aria-label': placeholder || 'Recap line', 'data-verbatim': '', dataset: { path } });
  field.value = value || '';
  if (!RECAP_FIELDS_SIZE_THEMSELVES) {
    field.addEventListener('input', () => fitRecapField(field));
    fitRecapFieldSoon(field);
    recapFieldWidths().observe(field);
  }
  if (/^(theme|point):/.test(path)) wireOwnerPick(field, path);
  field.addEventListener('input', () => {
    writePath(recapDraftFor(detailMeetingId), path, field.value.replace(/[\r\n]+/g, ' '));
    syncRecapSaveBar();
    syncRecapCounts();
    syncRecapCopies();
  });
  field.addEventListener('keydown', (event) => {
    if ((event.key === 'Enter' && !event.isComposing) || event.key === 'Escape') {
      event.preventDefault();
      field.blur();
    }
  });
  return field;
}

function recapEdits(mutate, focusPath) {
  mutate(recapDraftFor(detailMeetingId));
  paintSummaryPane(detailMeetingId, focusPath);
}

// A line of a list with its remove control beside it, not wrapped under the line's full-width field.
function recapItem(line, remove) {
  return remove ? el('div', { class: 'recap-item' }, line, remove) : line;
}

function removeButton(path) {
  return el('button', { type: 'button', class: 'icon-button remove', 'aria-label': 'Remove', text: '×', onclick: () => recapEdits((draft) => removePath(draft, path)) });
}

function ownerChip(owner, path, editing) {
  if (!owner) return null;
  return el('span', { class: 'chip owner person-name' }, owner, editing ? el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Clear owner', text: '×', onclick: () => recapEdits((draft) => removePath(draft, path)) }) : null);
}

// `marks`: the data marks that `syncRecapCopies` finds it by, and `hidden`.
function copyButton(label, text, marks) {
  const { hidden, ...dataset } = marks || {};
  return el('button', {
    type: 'button',
    class: 'button copy',
    text: label,
    hidden: !!hidden,
    dataset,
    onclick: (event) => copyPlain(event.currentTarget, text()),
  });
}

// The toolbar's template: its name, or "General" for an editor when none is set; for an editor it
// opens the Rewrite menu.
function recapTemplateChip(edit, editing) {
  const name = edit && edit.template && edit.template.name ? edit.template.name : editing ? 'General' : '';
  if (!name) return null;
  if (!editing || recapPreview || typeof openRewriteMenu !== 'function') return el('span', { class: 'chip', text: 'Template ' + name });
  return el('span', { class: 'menu-wrap' }, el('button', { type: 'button', class: 'chip recap-template', id: 'recap-template', 'aria-haspopup': 'menu', text: 'Template ' + name, onclick: (event) => openRewriteMenu(event.currentTarget) }));
}

// ---- Long recaps -------------------------------------------------------------------------------

// A list of the recap (decisions, open questions, action items, topics, a topic's points, a
// point's details) draws its first lines and folds the rest under a count with "Show more"; the
// pane draws about RECAP_PANE_LINES lines in all until the member asks for more, and a fold never
// hides fewer than RECAP_FOLD_MIN lines. A list is named by the path of its lines without their
// index ("point:2" for the points of the third topic). What the member unfolded, and the lines
// added at the end of a folded list, stay shown for the open meeting.
const RECAP_LIST_FIRST = 50;
const RECAP_LIST_MORE = 200;
const RECAP_PANE_LINES = 400;
const RECAP_FOLD_MIN = 5;
let recapFolds = { id: null, lists: new Map() }; // list -> {head, tail}: lines shown at each end

function recapFoldsOf(id) {
  if (recapFolds.id !== id) recapFolds = { id, lists: new Map() };
  return recapFolds.lists;
}

// A long line weighs as much as the lines it would fill.
const recapLineWeight = (line) => 1 + Math.floor(String((line && (line.text ?? line.title)) ?? line ?? '').length / 2000);

// Which lines of a list show: [0, head) and [tailFrom, length); `budget.left` is what the pane
// has left to draw, which a list the member never unfolded draws from.
function recapWindow(key, lines, budget) {
  const length = lines.length;
  const kept = recapFoldsOf(detailMeetingId).get(key);
  if (kept) {
    const head = Math.min(kept.head, length);
    return { key, head, tailFrom: Math.max(head, length - kept.tail), length };
  }
  let head = 0;
  while (head < length && head < RECAP_LIST_FIRST && budget.left > 0) budget.left -= recapLineWeight(lines[head++]);
  if (length - head < RECAP_FOLD_MIN) head = length;
  return { key, head, tailFrom: length, length };
}

// The rows of a list as its window shows them, its fold between its two ends.
function recapWindowRows(window, lines, draw, fold) {
  const rows = [];
  const add = (index) => {
    const row = draw(lines[index], index);
    if (row) row.dataset.foldRow = window.key + ':' + index;
    rows.push(row);
  };
  for (let i = 0; i < window.head; i++) add(i);
  if (window.tailFrom > window.head) rows.push(fold(window));
  for (let i = window.tailFrom; i < window.length; i++) add(i);
  return rows;
}

function recapFold(tag, one, many) {
  return (window) => {
    const hidden = window.tailFrom - window.head;
    return foldRow(tag, { dataset: { fold: window.key } }, countOf(hidden, 'more ' + one, 'more ' + many), 'Show ' + Math.min(RECAP_LIST_MORE, hidden).toLocaleString('en-GB') + ' more', () => showMoreRecap(window));
  };
}

// Shows the next lines of a folded list. The focus stays with the list: on its fold while lines
// remain hidden, else on the first line it brought.
function showMoreRecap(window) {
  const lists = recapFoldsOf(detailMeetingId);
  lists.set(window.key, { head: window.head + RECAP_LIST_MORE, tail: window.length - window.tailFrom });
  paintSummaryPane(detailMeetingId);
  const pane = $('#detail-pane-summary');
  const fold = pane && $('[data-fold="' + CSS.escape(window.key) + '"] button', pane);
  const row = pane && $('[data-fold-row="' + CSS.escape(window.key + ':' + window.head) + '"]', pane);
  if (fold) fold.focus();
  else if (row) {
    const field = $('textarea', row);
    if (field) field.focus();
    else {
      row.tabIndex = -1;
      row.focus();
    }
  }
}

// A line about to be focused (one just added at the end of its list) shows, with the topic and
// point it is in, however far down a folded list it lies.
function revealRecapPath(path, recap) {
  const [kind, ...at] = path.split(':');
  const index = at.map(Number);
  const reveal = (key, i, length) => {
    const lists = recapFoldsOf(detailMeetingId);
    const kept = lists.get(key) || { head: Math.min(length, RECAP_LIST_FIRST), tail: 0 };
    if (i >= kept.head && i < length - kept.tail) lists.set(key, { head: kept.head, tail: length - i });
  };
  if (kind === 'decision') reveal('decision', index[0], recap.decisions.length);
  else if (kind === 'question') reveal('question', index[0], recap.open_questions.length);
  if (!['theme', 'point', 'sub'].includes(kind) || !recap.themes[index[0]]) return;
  reveal('theme', index[0], recap.themes.length);
  const topic = recap.themes[index[0]];
  if (kind === 'theme' || !topic.points[index[1]]) return;
  reveal('point:' + index[0], index[1], topic.points.length);
  if (kind === 'sub') reveal('sub:' + index[0] + ':' + index[1], index[2], topic.points[index[1]].subpoints.length);
}

// The recap as the pane draws it. `beside`: one side of a comparison (a rewrite's "Now" and
// "Proposed"): the whole recap, read-only, without the toolbar, copies, action items or save bar.
function recapBody(recap, editing, beside) {
  const copies = !recapPreview && !beside;
  const budget = { left: RECAP_PANE_LINES };
  const counts = recapCounts(recap);
  const edit = detailSummaryEdit;
  // The lead's AI line carries its own verbatim mark; the toolbar beside it is the page's words.
  const lead = el('div', { class: 'recap-lead' },
    editing || fold(recap.tldr) ? recapLine('tldr', recap.tldr, editing, 'TL;DR', 'tldr') : null,
    beside ? null : el('div', { class: 'recap-toolbar' },
      recapTemplateChip(edit, editing),
      el('span', { class: 'fine', text: recapVersionLine(edit) + (editing ? ' · click any line to change it, type @ to give it an owner' : '') }),
      editing && !recapPreview ? el('button', { type: 'button', class: 'link-button', id: 'recap-history', text: 'History', onclick: (event) => openRecapHistory(event.currentTarget) }) : null,
      editing && !recapPreview && typeof openRewriteMenu === 'function' ? el('span', { class: 'menu-wrap' }, el('button', { type: 'button', class: 'link-button', id: 'recap-rewrite', 'aria-haspopup': 'menu', text: 'Rewrite ▾', onclick: (event) => openRewriteMenu(event.currentTarget) })) : null,
      // The two copies wrap together: Copy notes never stands alone on a row of its own.
      // Copy summary and each topic's Copy show only while there is something to copy, also as
      // the member types (`syncRecapCopies`).
      copies ? el('span', { class: 'recap-copies' },
        copyButton('Copy summary', () => fold(shownRecap().tldr), { copy: 'tldr', hidden: !fold(recap.tldr) }),
        copyButton('Copy notes', () => recapCopyText('all'))) : null),
    !beside && summaryProvenance() ? el('p', { class: 'fine', text: summaryProvenance() }) : null);
  const list = (kind, items, title, addLabel, placeholder, one, many) => {
    if (!editing && !items.some((item) => fold(item))) return null;
    const what = kind === 'decision' ? 'decisions' : 'questions';
    return el('section', { class: 'recap-section recap' },
      el('h3', {}, title + ' ', el('span', { class: 'count', dataset: { recapCount: kind }, text: String(counts[kind]) }),
        copies && items.some((item) => fold(item)) ? copyButton('Copy', () => recapCopyText(what)) : null),
      el('ul', {}, recapWindowRows(recapWindow(kind, items, budget), items, (item, index) => (editing || fold(item) ? el('li', {}, recapItem(recapLine(kind + ':' + index, item, editing, placeholder), editing ? removeButton(kind + ':' + index) : null)) : null), recapFold('li', one, many))),
      editing ? el('p', { class: 'recap-adds' },
        el('button', { type: 'button', class: 'link-button', text: addLabel, onclick: () => recapEdits((draft) => (kind === 'decision' ? draft.decisions : draft.open_questions).push(''), kind + ':' + items.length) }),
        // While there is no open question, its first one is added from beside "Add a decision".
        kind === 'decision' && !recap.open_questions.length ? [' ', el('button', { type: 'button', class: 'link-button', text: 'or an open question', onclick: () => recapEdits((draft) => draft.open_questions.push(''), 'question:0') })] : null) : null);
  };
  const decisions = list('decision', recap.decisions, 'Decisions', 'Add a decision', 'A decision', 'decision', 'decisions');
  const questions = recap.open_questions.length ? list('question', recap.open_questions, 'Open questions', 'Add an open question', 'An open question', 'open question', 'open questions') : null;
  const topics = editing || recap.themes.length
    ? el('section', { class: 'recap-section recap topics' },
      el('h3', {}, 'Topics discussed ', el('span', { class: 'count', dataset: { recapCount: 'theme' }, text: String(counts.theme) }), copies && recap.themes.length ? copyButton('Copy', () => recapCopyText('topics')) : null),
      recapWindowRows(recapWindow('theme', recap.themes, budget), recap.themes, (theme, t) => el('div', { class: 'topic' },
        el('div', { class: 'topic-head' }, recapLine('theme:' + t, theme.title, editing, 'Topic', 'topic-title'), ownerChip(theme.owner, 'theme-owner:' + t, editing),
          copies ? copyButton('Copy', () => topicCopyText(shownRecap().themes[t]), { copyTopic: String(t), hidden: !topicHasText(theme) }) : null,
          editing ? removeButton('theme:' + t) : null),
        el('ul', {}, recapWindowRows(recapWindow('point:' + t, theme.points, budget), theme.points, (point, p) => el('li', {},
          el('div', { class: 'point' }, recapLine('point:' + t + ':' + p, point.text, editing, 'A point'), ownerChip(point.owner, 'point-owner:' + t + ':' + p, editing), editing ? removeButton('point:' + t + ':' + p) : null),
          point.subpoints.length ? el('ul', {}, recapWindowRows(recapWindow('sub:' + t + ':' + p, point.subpoints, budget), point.subpoints, (sub, s) => el('li', {}, recapItem(recapLine('sub:' + t + ':' + p + ':' + s, sub, editing, 'A detail'), editing ? removeButton('sub:' + t + ':' + p + ':' + s) : null)), recapFold('li', 'detail', 'details'))) : null), recapFold('li', 'point', 'points'))),
        editing ? el('button', { type: 'button', class: 'link-button', text: 'Add a point', onclick: () => recapEdits((draft) => draft.themes[t].points.push({ text: '', owner: '', subpoints: [] }), 'point:' + t + ':' + theme.points.length) }) : null), recapFold('div', 'topic', 'topics')),
      editing ? el('button', { type: 'button', class: 'link-button', text: 'Add a topic', onclick: () => recapEdits((draft) => draft.themes.push({ title: '', owner: '', points: [] }), 'theme:' + recap.themes.length) }) : null)
    : null;
  const mood = editing || fold(recap.sentiment_note) ? el('section', { class: 'recap-section recap mood' }, el('h3', { text: 'Mood' }), recapLine('mood', recap.sentiment_note, editing, 'How the meeting felt')) : null;
  return el('div', { class: 'recap-body' },
    lead,
    recapPreview || beside ? decisions : el('div', { class: 'recap-columns' }, decisions, recapActionsSection(budget)),
    questions,
    topics,
    mood,
    beside ? null : el('div', { class: 'recap-save-bar', id: 'recap-save-bar', hidden: true }));
}

// A section's count is what it would save: lines with words, and topics with a title or a point
// (as cleanRecap keeps them, counted without making the cleaned copy: this runs at every keystroke).
function recapCounts(recap) {
  const words = (value) => /\S/.test(value == null ? '' : String(value));
  const count = (lines) => {
    let n = 0;
    for (const line of lines) if (words(line)) n++;
    return n;
  };
  let theme = 0;
  for (const topic of recap.themes) if (words(topic.title) || topic.points.some((point) => words(point.text) || point.subpoints.some(words))) theme++;
  return { decision: count(recap.decisions), question: count(recap.open_questions), theme };
}

// Copy summary and the topics' Copy buttons follow every keystroke: each shows while its text is
// not empty.
function syncRecapCopies() {
  const recap = shownRecap();
  const summary = $('#detail-pane-summary [data-copy="tldr"]');
  if (summary) summary.hidden = !fold(recap.tldr);
  for (const button of $$('#detail-pane-summary [data-copy-topic]')) {
    const theme = recap.themes[Number(button.dataset.copyTopic)];
    button.hidden = !(theme && topicHasText(theme));
  }
}

// The counts follow every keystroke, not only a repaint.
function syncRecapCounts() {
  const counts = recapCounts(shownRecap());
  for (const node of $$('#detail-pane-summary [data-recap-count]')) node.textContent = String(counts[node.dataset.recapCount]);
}

function recapActionsSection(budget) {
  const now = Date.now();
  return el('section', { class: 'recap-section recap-actions' },
    el('h3', {}, 'Action items ', el('span', { class: 'count', text: String(detailActions.length) }), detailActions.length ? copyButton('Copy', () => recapCopyText('actions')) : null),
    el('ul', { class: 'owed-list' }, recapWindowRows(recapWindow('action', detailActions, budget), detailActions, (item) => {
      const owner = item.owner_text || item.owner_label || (item.owner && item.owner.name) || 'Unassigned';
      const end = dueEndMs(item.due_at);
      const due = item.status !== 'done' && end !== Infinity ? '· ' + (end < now ? 'overdue, was due ' : 'due ') + formatDue(item.due_at) : '';
      return el('li', { class: 'owed-row action-item', dataset: { id: String(item.id) } },
        el('input', { type: 'checkbox', class: 'check', checked: item.status === 'done', 'aria-label': 'Done: ' + plainBody(item), dataset: { actionCheck: String(item.id) }, onchange: () => (typeof toggleDetailAction === 'function' ? toggleDetailAction(item.id) : toggleActionItem(item.id)) }),
        el('span', {}, plainBody(item), ' ', owner !== 'Unassigned' ? el('span', { class: 'chip person-name', text: owner }) : null, due ? ' ' : null, due ? el('span', { class: 'fine due-meta', text: due }) : null));
    }, recapFold('li', 'action item', 'action items'))),
    el('button', { type: 'button', class: 'link-button', text: 'Add or change an item on the Agenda tab', onclick: () => selectDetailTab('agenda') }));
}

function summaryProvenance() {
  if (detailSources.length < 2) return '';
  const source = detailSources.find((s) => s.is_canonical) || detailSources[0];
  return 'Summarised from ' + (source.label || source.provider || 'a capture') + ' — the highest-fidelity of ' + detailSources.length + ' captures.';
}

function syncRecapSaveBar() {
  const bar = $('#recap-save-bar');
  if (!bar) return;
  const edit = recapEdit && recapEdit.id === detailMeetingId ? recapEdit : null;
  const count = edit ? recapChangeCount(edit.base, edit.draft) : 0;
  if (!edit || (!count && !edit.stale)) {
    bar.hidden = true;
    return;
  }
  bar.hidden = false;
  if (edit.stale) {
    fill(bar, el('span', { text: 'Someone saved a newer version. Yours isn’t saved.' }),
      el('button', { type: 'button', class: 'button', text: 'Discard and load the latest', onclick: discardRecapEdit }));
    return;
  }
  fill(bar, el('span', { text: 'Unsaved changes · ' + count }),
    el('button', { type: 'button', class: 'button', text: 'Discard', onclick: discardRecapEdit }),
    el('button', { type: 'button', class: 'button primary', id: 'recap-save', text: recapSaving ? 'Saving…' : 'Save for everyone', disabled: recapSaving, onclick: saveRecapEdit }));
}

function discardRecapEdit() {
  const stale = recapEdit && recapEdit.stale;
  const id = detailMeetingId;
  delete recapParked[id];
  recapEdit = null;
  if (stale) openCapture(id, null, { keepPlace: true });
  else paintSummaryPane(id);
}

// Makes an answer's recap the version everyone reads.
function adoptRecap(answer) {
  detailSummary = answer.summary;
  if (answer.summary_edit) detailSummaryEdit = answer.summary_edit;
  detailSummaryStatus = 'done';
  if (detailMeeting) {
    detailMeeting.summary = detailSummary;
    detailMeeting.summary_edit = detailSummaryEdit;
    detailMeeting.summary_status = 'done';
  }
}

async function saveRecapEdit() {
  const id = detailMeetingId;
  const edit = recapEdit && recapEdit.id === id ? recapEdit : null;
  if (!edit || recapSaving || edit.stale || !recapChangeCount(edit.base, edit.draft)) return;
  const cleaned = cleanRecap(edit.draft);
  if (!cleaned.tldr && !cleaned.decisions.length && !cleaned.open_questions.length && !cleaned.themes.length) {
    notify('A recap needs at least a TL;DR, a decision, an open question or a topic.');
    return;
  }
  const gen = recapGen;
  const sentDraft = copyRecap(edit.draft);
  const previousId = edit.baseId;
  recapSaving = true;
  syncRecapSaveBar();
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/summary`, { method: 'PATCH', body: JSON.stringify({ base_summary_id: edit.baseId, summary: cleaned }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  recapSaving = false;
  if (gen !== recapGen) return;
  if (detailMeetingId !== id) {
    syncRecapSaveBar();
    return;
  }
  if (response && response.ok) {
    adoptRecap(answer);
    // Anything typed while the save was on its way stays as a new draft on the new version.
    const typedSince = recapEdit && recapChangeCount(sentDraft, recapEdit.draft) ? recapEdit.draft : null;
    recapEdit = null;
    if (typedSince) {
      recapDraftFor(id);
      recapEdit.draft = typedSince;
    }
    paintSummaryPane(id);
    if (recapHistory) openRecapHistory(recapHistory.opener);
    notify('Saved. Everyone in this meeting now sees your version.', 'info', previousId ? { label: 'Undo', run: () => restoreRecapVersion(previousId, null, true) } : null);
    return;
  }
  if (response && response.status === 409 && answer.error === 'changed') {
    if (recapEdit) recapEdit.stale = true;
    syncRecapSaveBar();
    notify((answer.message || 'Someone saved this recap after you started.') + ' Your changes weren’t saved. Copy what you need, then Discard to see the latest.');
    return;
  }
  syncRecapSaveBar();
  notify((answer && answer.message) || 'Couldn’t save the recap. Check your connection and try again.');
}

// ---- History ----------------------------------------------------------------------------------

function versionWhat(version) {
  const who = version.by || 'someone';
  if (version.source === 'edit') return 'Edited by ' + who;
  if (version.source === 'rewrite') return 'Rewritten by kivo for ' + who + (version.template ? ' as ' + version.template : '');
  if (version.source === 'change') return 'Changed by kivo for ' + who;
  if (version.source === 'restore') return 'Restored by ' + who;
  return version.template ? 'Written by kivo as ' + version.template : 'Written by kivo from the transcript';
}

function closeRecapHistory() {
  const panel = $('#recap-history-panel');
  if (panel) panel.remove();
  const opener = recapHistory && recapHistory.opener;
  recapHistory = null;
  if (opener && document.contains(opener)) opener.focus();
}

async function openRecapHistory(opener) {
  const id = detailMeetingId;
  let panel = $('#recap-history-panel');
  if (!panel) {
    panel = el('aside', { class: 'history-panel', id: 'recap-history-panel', role: 'dialog', 'aria-label': 'Recap history' });
    panel.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeRecapHistory();
    });
    detailHost().append(panel);
  }
  recapHistory = { id, opener };
  const head = el('header', { class: 'pane-head' }, el('h2', { text: 'Recap history' }), el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Close', text: '×', onclick: closeRecapHistory }));
  fill(panel, head, el('p', { class: 'fine', text: 'Everyone in the meeting reads the top version.' }), el('p', { text: 'Loading…' }));
  $('button', head).focus();
  const body = await readOkOrNull(apiRoute`meetings/${id}/summary/versions`);
  if (!recapHistory || recapHistory.id !== id || detailMeetingId !== id) return;
  const versions = body && Array.isArray(body.versions) ? body.versions : null;
  const list = !versions
    ? el('p', { text: 'Couldn’t load the history. Try again in a moment.' })
    : !versions.length
      ? el('p', { text: 'No versions yet.' })
      : el('ol', { class: 'versions' }, versions.map((version, index) => {
        const label = 'v' + (versions.length - index);
        return el('li', { class: 'version' },
          el('strong', { text: label + (version.current ? ' · Current' : '') }),
          el('span', { class: 'fine', text: versionWhat(version) + (version.created_at ? ' · ' + formatTime(version.created_at) : '') }),
          version.current ? null : el('span', { class: 'version-buttons' },
            el('button', { type: 'button', class: 'button', text: 'Preview', onclick: () => useRecapVersion(version.id, label) }),
            el('button', { type: 'button', class: 'button', text: 'Restore', onclick: () => restoreRecapVersion(version.id, label) })));
      }));
  // Only what is under the head is drawn again: a head taken out and put back would take the focus
  // from its Close button, and the panel's Escape would then reach nothing.
  if (head.parentNode !== panel) return;
  while (head.nextSibling) head.nextSibling.remove();
  panel.append(el('p', { class: 'fine', text: 'Everyone in the meeting reads the top version.' }), list);
}

function draftChangesSomething() {
  return !!(recapEdit && recapEdit.id === detailMeetingId && recapChangeCount(recapEdit.base, recapEdit.draft));
}

async function useRecapVersion(versionId, label) {
  if (draftChangesSomething()) {
    notify('Save or discard your changes to the recap first.');
    return;
  }
  const id = detailMeetingId;
  const body = await readOkOrNull(apiRoute`meetings/${id}/summary/versions/${versionId}`);
  if (detailMeetingId !== id) return;
  if (!body) {
    notify('Couldn’t open that version. Try again in a moment.');
    return;
  }
  recapPreview = { versionId, label, recap: normaliseRecap(body.summary) };
  selectDetailTab('summary');
  paintSummaryPane(id);
}

async function restoreRecapVersion(versionId, label, isUndo) {
  if (draftChangesSomething()) {
    notify('Save or discard your changes to the recap first.');
    return;
  }
  if (recapRestoring) return;
  const id = detailMeetingId;
  const gen = recapGen;
  const previousId = detailSummaryEdit ? detailSummaryEdit.summary_id : null;
  recapRestoring = true;
  paintSummaryPane(id);
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/summary/versions/${versionId}/restore`, { method: 'POST', body: JSON.stringify({ base_summary_id: previousId }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  recapRestoring = false;
  if (gen !== recapGen || detailMeetingId !== id) return;
  if (response && response.ok) {
    adoptRecap(answer);
    recapPreview = null;
    paintSummaryPane(id);
    if (recapHistory) openRecapHistory(recapHistory.opener);
    const text = isUndo ? 'Undone. The recap is back to how it was.' : 'Restored ' + (label || 'that version') + '. Everyone in this meeting now reads it.';
    notify(text, 'info', previousId ? { label: 'Undo', run: () => restoreRecapVersion(previousId, null, true) } : null);
    return;
  }
  paintSummaryPane(id);
  if (response && response.status === 422 && answer.error === 'current') notify('That version is already the one everyone reads.', 'info');
  else if (response && response.status === 409) {
    notify(answer.message || 'This recap changed meanwhile. Here is the latest.');
    openCapture(id, null, { keepPlace: true });
  } else notify((answer && answer.message) || 'Couldn’t restore that version. Try again in a moment.');
}

// ---- Plain-text copies ----------------------------------------------------------------------


const ownedText = (text, owner) => text + (owner ? ' (' + owner + ')' : '');

// One topic as plain text: its title with its owner, its points as bullets and their sub-points
// indented under them (a blank point's sub-points are bullets of their own); empty when the topic
// holds nothing.
function topicCopyText(theme) {
  const kept = cleanTheme(theme);
  if (!kept) return '';
  const lines = kept.title ? [ownedText(kept.title, kept.owner)] : [];
  for (const point of kept.points) {
    if (point.text) lines.push('- ' + ownedText(point.text, point.owner));
    for (const sub of point.subpoints) lines.push((point.text ? '  - ' : '- ') + sub);
  }
  return lines.join('\n');
}

// Whether a topic copies as anything (its Copy button shows): as topicCopyText, without making the
// text, and stopping at the first word, so a topic of 200,000 points costs a glance.
function topicHasText(theme) {
  return !!fold(theme.title) || theme.points.some((point) => fold(point.text) || point.subpoints.some((sub) => fold(sub)));
}

function recapCopyText(what) {
  const recap = cleanRecap(shownRecap());
  const bullets = (title, items) => (items.length ? [title, ...items.map((item) => '- ' + item)].join('\n') : '');
  const actions = detailActions.length
    ? ['Action items', ...detailActions.map((item) => {
      const extra = [];
      const owner = item.owner_text || item.owner_label || (item.owner && item.owner.name) || '';
      if (owner) extra.push(owner);
      const day = dueDay(item.due_at);
      if (day && item.status !== 'done') extra.push('due ' + formatDate(day, 'americanDayYear'));
      if (item.status === 'done') extra.push('done');
      return '- ' + fold(htmlText(item.body_html || escapeHtml(item.body || '')).replace(/\n/g, ' ')) + (extra.length ? ' (' + extra.join(', ') + ')' : '');
    })].join('\n')
    : '';
  const topics = recap.themes.length ? 'Topics discussed\n\n' + recap.themes.map(topicCopyText).join('\n\n') : '';
  const sections = {
    summary: recap.tldr,
    decisions: bullets('Decisions', recap.decisions),
    questions: bullets('Open questions', recap.open_questions),
    actions,
    topics,
  };
  if (what !== 'all') return sections[what] || '';
  return [fold(detailTitle), sections.summary, sections.decisions, sections.questions, sections.actions, sections.topics].filter(Boolean).join('\n\n');
}

// Copies text: the clipboard, else a selection copy; the button reads "Copied" for a moment.
async function copyPlain(button, text, failure) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    const area = el('textarea', { class: 'visually-hidden' });
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      copied = document.execCommand('copy');
    } catch {
      copied = false;
    }
    area.remove();
  }
  if (!copied) {
    notify(failure || 'Couldn’t copy that. Select the text and copy it instead.');
    return false;
  }
  if (button) {
    const label = button.textContent;
    button.textContent = 'Copied';
    setTimeout(() => {
      button.textContent = label;
    }, 1500);
  }
  return true;
}

function resetRecapEditState() {
  recapEdit = null;
  recapParked = {};
  recapSaving = false;
  recapRestoring = false;
  recapPreview = null;
  recapGen++;
  closeRecapHistory();
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 's' || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
  if (currentView() !== 'detail' || !draftChangesSomething()) return;
  event.preventDefault();
  saveRecapEdit();
});
onMemberReset(resetRecapEditState);
