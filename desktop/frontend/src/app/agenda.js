// Main page: a meeting's agenda (talking points in sections), its action items, comment threads,
// bulk changes and the Prep tab. Every change shows at once in the open meeting's model, only the
// affected list is redrawn, the write goes to the service, and a refused write restores the model
// exactly as it was (a deleted row comes back at its old index).

const AI_BULK_CHUNK = 100;
const SECTION_TITLE_MAX = 120;
const GENERAL_BUCKET = 'talking points';

let aiSelect = { scope: '', meetingId: null, ids: new Set() };
let agendaOpenRow = null;
let tpComposerBucket = null;
// What the member is typing outlives a redraw of the agenda: the open talking-point composer
// ("tp:" and its bucket), the action-item composer ("ai") and the new-section field ("section")
// are the same elements after it, with their text, their undo history and any add still on its
// way. They belong to one meeting.
let agendaKept = { meetingId: null, nodes: new Map() };
// The talking point or action item whose body is being edited in place.
let agendaEditId = null;

function nextPendingId() {
  pendingSeq += 1;
  return 'pending-' + pendingSeq;
}

function isGeneralBucket(section) {
  return String(section.title || '').replace(/\s+/g, ' ').trim().toLowerCase() === GENERAL_BUCKET;
}

// The write protocol: the caller has changed the model and redrawn; a refusal rolls back.
// `current` says whether the rollback still belongs on screen; by default, while the same meeting
// is open.
async function detailWrite(path, options, rollback, repaint, failure, current) {
  const meetingId = detailMeetingId;
  const stillShown = current || (() => detailMeetingId === meetingId);
  try {
    const response = await api(path, options);
    if (!response.ok) throw new Error('refused');
    if (response.status === 204) return {};
    return await response.json().catch(() => ({}));
  } catch {
    if (!stillShown()) return false;
    rollback();
    repaint();
    notify(navigator.onLine === false ? 'Offline — couldn’t save.' : failure || 'Couldn’t save — try again.');
    return false;
  }
}

// ---- Painting -----------------------------------------------------------------------------------

function paintAgendaPane() {
  const pane = $('#detail-pane-agenda');
  if (!pane) return;
  if (agendaKept.meetingId !== detailMeetingId) {
    agendaKept = { meetingId: detailMeetingId, nodes: new Map() };
    tpComposerBucket = null;
  }
  const scroller = detailScroller();
  const scroll = scroller ? scroller.scrollTop : 0;
  const focused = [...agendaKept.nodes.values()].find((node) => node.contains(document.activeElement));
  keepCommentDrafts(pane, () => fill(pane,
    el('section', { class: 'agenda' }, el('h2', { text: 'Agenda' }), el('div', { id: 'agenda-sections' }, agendaSectionsHtml())),
    el('section', { class: 'agenda-actions' }, el('h2', { text: 'Action items' }), el('div', { id: 'agenda-actions' }, actionItemsHtml()))));
  // A composer whose bucket is no longer drawn is not reopened.
  for (const [key, node] of agendaKept.nodes) {
    if (!key.startsWith('tp:') || node.isConnected) continue;
    agendaKept.nodes.delete(key);
    if (key === 'tp:' + tpComposerBucket) tpComposerBucket = null;
  }
  if (focused && focused.isConnected) caretAtEnd(focused);
  if (scroller) scroller.scrollTop = scroll;
}

// The element kept under `key` for the open meeting, made by `make` the first time.
function keptAgendaNode(key, make) {
  if (agendaKept.meetingId !== detailMeetingId) return make();
  let node = agendaKept.nodes.get(key);
  if (!node) {
    node = make();
    agendaKept.nodes.set(key, node);
  }
  return node;
}

// Moving a field in the page takes its focus away: the member's caret comes back at the end.
function caretAtEnd(node) {
  const region = $('.rich-region', node);
  if (region) {
    region.focus();
    restoreRange(endOf(region));
    return;
  }
  const field = $('input', node);
  if (!field) return;
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
}

// Runs a repaint of `root` and puts back any comment the member was typing.
function keepCommentDrafts(root, repaint) {
  const drafts = new Map($$('.comment-input', root).filter((field) => field.value.trim()).map((field) => [field.dataset.row, field.value]));
  repaint();
  for (const [row, value] of drafts) {
    const field = $('.comment-input[data-row="' + CSS.escape(row) + '"]', root);
    if (field) field.value = value;
  }
}

const repaintAgenda = paintAgendaPane;
const repaintActions = paintAgendaPane;

function sortedTps(points) {
  return points
    .map((point, index) => ({ point, index }))
    .sort((a, b) => (Number(a.point.position) || 0) - (Number(b.point.position) || 0) || String(a.point.created_at || '').localeCompare(String(b.point.created_at || '')) || a.index - b.index)
    .map((entry) => entry.point);
}

function bucketPoints(sectionId) {
  return detailTps.filter((point) => (point.section_id || '') === (sectionId || ''));
}

function agendaSectionsHtml() {
  const cards = [];
  const general = detailSections.find((section) => isGeneralBucket(section) && !section.pending);
  detailSections.forEach((section, index) => cards.push(sectionCard(section, section.title || 'Talking points', index)));
  const loose = bucketPoints('');
  if (!detailSections.length || loose.length) cards.push(sectionCard(null, general ? 'Other talking points' : 'Talking points', -1));
  cards.push(keptAgendaNode('section', newSectionForm));
  return cards;
}

// Once the section lands the field keeps only what was typed after the send; words changed
// meanwhile all stay.
function newSectionForm() {
  const title = el('input', { type: 'text', class: 'field', maxlength: SECTION_TITLE_MAX, placeholder: 'Add a section', 'aria-label': 'Add a section', id: 'new-section-title' });
  const add = el('button', { type: 'submit', class: 'button', text: 'Add section' });
  return el('form', { class: 'add-section', onsubmit: async (event) => {
    event.preventDefault();
    const sent = title.value;
    if (!sent.trim() || add.disabled) return;
    add.disabled = true;
    const landed = await addSection(sent.trim());
    add.disabled = false;
    if (landed && title.value.startsWith(sent)) title.value = title.value.slice(sent.length).trimStart();
  } }, title, add);
}

function sectionCard(section, title, index) {
  const id = section ? String(section.id) : '';
  const points = bucketPoints(id);
  const last = detailSections.length - 1;
  return el('div', { class: 'agenda-card' + (section && section.pending ? ' pending' : ''), dataset: { section: id } },
    el('header', { class: 'pane-head' },
      el('h3', { class: 'section-title', text: title }),
      section && !section.pending
        ? el('span', { class: 'section-tools' },
          el('button', { type: 'button', class: 'icon-button', text: 'Rename', onclick: () => renameSectionInPlace(section) }),
          index > 0 ? el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Move up', text: '↑', onclick: () => moveSection(section, 'up') }) : null,
          index < last ? el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Move down', text: '↓', onclick: () => moveSection(section, 'down') }) : null,
          el('button', { type: 'button', class: 'icon-button danger', text: 'Delete', onclick: () => deleteSection(section) }))
        : null),
    points.length
      ? el('ul', { class: 'tp-rows' }, points.map((point, i) => tpRow(point, i, points.length)))
      : el('p', { class: 'empty-line', text: 'No talking points yet. Add one below, or take one from the Prep tab.' }),
    tpComposerBucket === id ? keptAgendaNode('tp:' + id, () => richComposer('Add a talking point…', (html) => addTalkingPoint(detailMeetingId, id, html), () => {
      tpComposerBucket = null;
      agendaKept.nodes.delete('tp:' + id);
      paintAgendaPane();
    })) : el('button', { type: 'button', class: 'link-button', text: 'New talking point', onclick: () => {
      tpComposerBucket = id;
      paintAgendaPane();
      const region = $('.agenda-card[data-section="' + CSS.escape(id) + '"] .rich-region');
      if (region) region.focus();
    } }));
}

function tpRow(point, index, count) {
  const id = String(point.id);
  const open = agendaOpenRow === id;
  const row = el('li', { class: 'tp-row' + (point.pending ? ' pending' : '') + (open ? ' open' : ''), dataset: { id } },
    el('input', { type: 'checkbox', class: 'check', checked: point.status === 'done', disabled: !!point.pending, 'aria-label': 'Done: ' + plainBody(point), onchange: () => tickTalkingPoint(point) }),
    el('div', { class: 'tp-main' },
      agendaEditId === id ? talkingPointEditor(point) : richBlock(point, 'tp-body'),
      el('p', { class: 'fine person-name' },
        // Whoever raised the point; a payload without an author at all shows no face.
        Object.prototype.hasOwnProperty.call(point, 'author') ? faceEl(point.author || '', point.author_avatar_url, 'small') : null,
        point.author ? point.author + ' · ' : '',
        point.carried_over ? el('span', { class: 'chip', text: 'Carried over' }) : null,
        point.created_at ? ' ' + formatDay(point.created_at) : '',
        point.comments && point.comments.length ? ' · ' + point.comments.length + ' comment' + (point.comments.length === 1 ? '' : 's') : '')),
    point.pending ? null : el('span', { class: 'row-tools' },
      el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Move up', text: '↑', disabled: index === 0, onclick: () => moveTalkingPoint(point, -1) }),
      el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Move down', text: '↓', disabled: index === count - 1, onclick: () => moveTalkingPoint(point, 1) }),
      el('button', { type: 'button', class: 'icon-button', text: 'Edit', onclick: () => openAgendaEdit(id) }),
      el('button', { type: 'button', class: 'icon-button', text: 'Delete', onclick: () => deleteTalkingPoint(point) })));
  row.addEventListener('click', (event) => {
    // A click in the open row's thread (a comment, its field) is for the thread, not the row.
    if (event.target.closest('button, input, a, textarea, [contenteditable], .rich-editor, .comments')) return;
    agendaOpenRow = open ? null : id;
    paintAgendaPane();
  });
  if (open) row.append(commentsHtml(point.comments || [], 'talking-points', id));
  return row;
}

function actionItemsHtml() {
  const selecting = aiSelecting('detail');
  const rows = detailActions.map((item) => {
    const id = String(item.id);
    const picked = selecting && aiSelect.ids.has(id);
    const owner = item.owner_text || item.owner_label || (item.owner && item.owner.name) || 'Unassigned';
    const face = actionItemFace(item, owner);
    const dates = [item.created_at ? formatDay(item.created_at) : '', item.status === 'done' && item.done_at ? 'done ' + formatDay(item.done_at) : item.due_at ? 'due ' + formatDue(item.due_at) : ''].filter(Boolean).join(' · ');
    const row = el('li', { class: 'ai-row action-item' + (item.pending ? ' pending' : '') + (picked ? ' picked' : ''), dataset: { id } },
      selecting
        ? aiPickHtml(item)
        : el('input', { type: 'checkbox', class: 'check', checked: item.status === 'done', disabled: !!item.pending, 'aria-label': 'Done: ' + plainBody(item), dataset: { actionCheck: id }, onchange: () => toggleDetailAction(item.id) }),
      el('div', { class: 'tp-main' },
        agendaEditId === id && !selecting ? actionItemEditor(item) : richBlock(item, 'tp-body'),
        el('p', { class: 'fine person-name' }, face ? faceEl(face.name || '', face.avatar_url, 'small') : null, owner, item.carried_over ? el('span', { class: 'chip', title: 'Carried over from the previous meeting', text: 'Carried over' }) : null, dates ? ' · ' + dates : '',
          item.comments && item.comments.length ? ' · ' + item.comments.length + ' comment' + (item.comments.length === 1 ? '' : 's') : '')),
      item.pending || selecting ? null : el('span', { class: 'row-tools' },
        el('button', { type: 'button', class: 'icon-button', text: 'Edit', onclick: () => openAgendaEdit(id) }),
        typeof aiReassignOpen === 'function' ? el('button', { type: 'button', class: 'icon-button', dataset: { reassign: id }, text: 'Reassign', onclick: () => aiReassignOpen(item.id) }) : null,
        el('button', { type: 'button', class: 'icon-button', text: 'Drop', onclick: () => dropDetailAction(item) })));
    row.addEventListener('click', (event) => {
      if (event.target.closest('button, input, a, textarea, [contenteditable], .rich-editor, .comments')) return;
      if (selecting) {
        if (!item.pending) togglePick(id);
        return;
      }
      agendaOpenRow = agendaOpenRow === id ? null : id;
      paintAgendaPane();
    });
    if (agendaOpenRow === id && !selecting) row.append(commentsHtml(item.comments || [], 'action-items', id));
    return row;
  });
  return [
    detailActions.length ? el('ul', { class: 'ai-rows' }, rows) : el('p', { class: 'empty-line', text: 'No action items yet.' }),
    selecting ? aiBulkBarHtml() : keptAgendaNode('ai', () => richComposer('Add an action item…', (html) => addDetailAction(html))),
    !selecting && detailActions.length > 1 ? el('button', { type: 'button', class: 'link-button', id: 'ai-select', text: 'Select', onclick: () => enterSelect('detail') }) : null,
  ];
}

// Whose face an action item shows: the colleague it is for, else its owner when the owner line
// names the owner; otherwise nobody (a line such as "Waiting on …" is not one person).
function actionItemFace(item, ownerLine) {
  if (item.for_colleague && typeof item.for_colleague === 'object') return item.for_colleague;
  if (item.owner && item.owner.name && ownerLine === item.owner.name) return item.owner;
  return null;
}

// ---- Editing a row in place ---------------------------------------------------------------

function openAgendaEdit(id) {
  agendaEditId = id;
  paintAgendaPane();
  const region = $('#detail-pane-agenda .rich-editor .rich-region');
  if (region) {
    region.focus();
    document.getSelection().collapse(region, region.childNodes.length);
  }
}

function closeAgendaEdit() {
  agendaEditId = null;
  paintAgendaPane();
}

function seedHtml(row) {
  return row.body_html || (row.body ? '<p>' + escapeHtml(row.body) + '</p>' : '');
}

function talkingPointEditor(point) {
  return richEditor(seedHtml(point), (html) => {
    if (!html) return;
    saveTalkingPoint(point, html);
  }, closeAgendaEdit);
}

// Marks the row pending with the new body and PATCHes it; a refusal puts the old row back.
async function saveTalkingPoint(point, html) {
  const meetingId = detailMeetingId;
  const before = { ...point };
  agendaEditId = null;
  Object.assign(point, { body_html: html, pending: true });
  paintAgendaPane();
  const saved = await detailWrite(apiRoute`talking-points/${point.id}`, { method: 'PATCH', body: JSON.stringify({ body: html }) },
    () => replaceRow(detailTps, point, before), paintAgendaPane);
  if (saved === false || detailMeetingId !== meetingId) return false;
  replaceRow(detailTps, point, saved && saved.id ? saved : { ...point, pending: false });
  paintAgendaPane();
  return true;
}

function replaceRow(list, row, next) {
  const index = list.indexOf(row);
  if (index >= 0) list[index] = next;
}

function actionItemEditor(item) {
  const date = dateField({ value: item.due_at ? String(item.due_at).slice(0, 10) : '', label: 'Due date', optional: true });
  return richEditor(seedHtml(item), (html) => {
    const fields = { due_at: date.value || null };
    const patch = { due_at: date.value ? date.value + 'T00:00:00+00:00' : null };
    if (html) {
      fields.body = html;
      patch.body_html = html;
    }
    agendaEditId = null;
    saveActionItem(item.id, fields, patch);
  }, closeAgendaEdit, el('label', { class: 'field-label' }, 'Due date', date));
}

// Applies `patch` to the open meeting's item at once and PATCHes `fields`; the saved item replaces
// it, and a refusal restores the item exactly as it was.
async function saveActionItem(id, fields, patch) {
  const meetingId = detailMeetingId;
  const item = detailActions.find((held) => String(held.id) === String(id));
  if (!item) return false;
  const before = { ...item };
  const pending = { ...item, ...patch, pending: true };
  replaceRow(detailActions, item, pending);
  paintAgendaPane();
  const saved = await detailWrite(apiRoute`action-items/${id}`, { method: 'PATCH', body: JSON.stringify(fields) },
    () => replaceRow(detailActions, pending, before), paintAgendaPane);
  if (saved === false || detailMeetingId !== meetingId) return false;
  const next = saved && saved.id ? { ...saved, comments: saved.comments || pending.comments } : { ...pending, pending: false };
  replaceRow(detailActions, pending, next);
  paintAgendaPane();
  paintSummaryPane(detailMeetingId);
  // The member's own items and those the Action items page holds follow (an item handed to the
  // member joins it, one handed away leaves it).
  const mine = next.owner && meMemberId && next.owner.id === meMemberId;
  if (mine || actionItemsCache.some((held) => String(held.id) === String(id))) applyActionItemToCache(next);
  return true;
}

// ---- Talking points ---------------------------------------------------------------------------

async function addTalkingPoint(meetingId, sectionId, html) {
  if (meetingId !== detailMeetingId) return false;
  const bucket = sectionId || null;
  const temp = nextPendingId();
  detailTps.push({
    id: temp, body: '', body_html: sanitizeRichHtml(html), status: 'open', section_id: bucket,
    position: bucketPoints(bucket || '').length, created_at: new Date().toISOString(), comments: [],
    author: meRecord && meRecord.name ? displayName(meRecord.name) : 'You', author_avatar_url: null, pending: true,
  });
  paintAgendaPane();
  const saved = await detailWrite(apiRoute`meetings/${meetingId}/talking-points`, { method: 'POST', body: JSON.stringify(bucket ? { body: html, section_id: bucket } : { body: html }) },
    () => (detailTps = detailTps.filter((point) => point.id !== temp)), paintAgendaPane, 'Couldn’t add that talking point — try again.');
  if (saved === false || detailMeetingId !== meetingId) return false;
  const index = detailTps.findIndex((point) => point.id === temp);
  if (index >= 0) detailTps[index] = saved && saved.id ? saved : { ...detailTps[index], pending: false };
  paintAgendaPane();
  return true;
}

function deleteTalkingPoint(point) {
  const index = detailTps.indexOf(point);
  detailTps.splice(index, 1);
  paintAgendaPane();
  detailWrite(apiRoute`talking-points/${point.id}`, { method: 'DELETE' }, () => detailTps.splice(index, 0, point), paintAgendaPane, 'Couldn’t delete that talking point — try again.');
}

async function tickTalkingPoint(point) {
  const before = point.status;
  point.status = before === 'done' ? 'open' : 'done';
  try {
    const response = await api(apiRoute`talking-points/${point.id}`, { method: 'PATCH', body: JSON.stringify({ status: point.status }) });
    if (response.ok) return;
    point.status = before;
    paintAgendaPane();
    notify('Couldn’t update that talking point.');
  } catch {
    point.status = before;
    paintAgendaPane();
    notify('Offline — couldn’t update.');
  }
}

async function moveTalkingPoint(point, step) {
  const bucket = bucketPoints(point.section_id || '');
  const index = bucket.indexOf(point);
  const target = index + step;
  if (target < 0 || target >= bucket.length) return;
  const previous = detailTps.map((p) => ({ ...p }));
  bucket.splice(index, 1);
  bucket.splice(target, 0, point);
  bucket.forEach((p, i) => (p.position = i));
  detailTps = sortedTps(detailTps);
  paintAgendaPane();
  const results = await Promise.all(bucket.map((p) => api(apiRoute`talking-points/${p.id}`, { method: 'PATCH', body: JSON.stringify({ position: p.position }) }).then((r) => r.ok, () => false)));
  if (results.every(Boolean)) return;
  detailTps = previous;
  paintAgendaPane();
  notify('Couldn’t reorder — try again.');
}

// ---- Sections ---------------------------------------------------------------------------------

// After a section write: the answer's ordered list and the points it re-filed.
function applySectionAnswer(answer) {
  if (!answer || typeof answer !== 'object') return;
  if (Array.isArray(answer.sections)) detailSections = sortedSections(answer.sections);
  if (Array.isArray(answer.placements)) {
    const byId = new Map(answer.placements.map((place) => [String(place.id), place]));
    for (const point of detailTps) {
      const place = byId.get(String(point.id));
      if (place) Object.assign(point, { section_id: place.section_id, position: place.position });
    }
    detailTps = detailTps.map((point, index) => ({ point, index })).sort((a, b) => (Number(a.point.position) || 0) - (Number(b.point.position) || 0) || a.index - b.index).map((entry) => entry.point);
  }
}

// Answers whether the section landed on the meeting still open.
async function addSection(title) {
  const meetingId = detailMeetingId;
  const temp = nextPendingId();
  detailSections.push({ id: temp, title: title.slice(0, SECTION_TITLE_MAX), position: detailSections.length + 1, pending: true });
  paintAgendaPane();
  const answer = await detailWrite(apiRoute`meetings/${meetingId}/sections`, { method: 'POST', body: JSON.stringify({ title }) },
    () => (detailSections = detailSections.filter((section) => section.id !== temp)), paintAgendaPane, 'Couldn’t add that section — try again.');
  if (answer === false || detailMeetingId !== meetingId) return false;
  if (Array.isArray(answer.sections)) applySectionAnswer(answer);
  else detailSections = sortedSections(detailSections.map((section) => (section.id === temp ? { ...answer, pending: false } : section)));
  if (answer.placements) applySectionAnswer({ placements: answer.placements });
  paintAgendaPane();
  return true;
}

// Rename in place: the card's title becomes a field; Enter saves a non-empty trimmed title and
// Escape puts the card back as it was.
function renameSectionInPlace(section) {
  const card = $('.agenda-card[data-section="' + CSS.escape(String(section.id)) + '"]');
  const heading = card && card.querySelector('.section-title');
  if (!heading) return;
  const field = el('input', { type: 'text', class: 'field section-title-field', maxlength: SECTION_TITLE_MAX, value: section.title || '', 'aria-label': 'Section title', onkeydown: (event) => {
    if (event.isComposing) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      paintAgendaPane();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const title = field.value.trim();
      if (title) renameSection(section, title);
    }
  } });
  heading.replaceWith(field);
  field.focus();
  field.select();
}

function renameSection(section, title) {
  const before = section.title;
  section.title = title;
  paintAgendaPane();
  detailWrite(apiRoute`sections/${section.id}`, { method: 'PATCH', body: JSON.stringify({ title }) }, () => (section.title = before), paintAgendaPane, 'Couldn’t rename that section — try again.')
    .then((answer) => {
      if (answer) {
        applySectionAnswer(answer);
        paintAgendaPane();
      }
    });
}

async function moveSection(section, direction) {
  const previous = detailSections.map((s) => ({ ...s }));
  const index = detailSections.indexOf(section);
  const other = direction === 'up' ? index - 1 : index + 1;
  if (other < 0 || other >= detailSections.length) return;
  [detailSections[index], detailSections[other]] = [detailSections[other], detailSections[index]];
  detailSections.forEach((s, i) => (s.position = i));
  paintAgendaPane();
  const answer = await detailWrite(apiRoute`sections/${section.id}`, { method: 'PATCH', body: JSON.stringify({ direction }) }, () => (detailSections = previous), paintAgendaPane, 'Couldn’t move that section — try again.');
  if (answer) {
    applySectionAnswer(answer);
    paintAgendaPane();
  }
}

function deleteSection(section) {
  openConfirmModal('Delete this section?', 'Its talking points aren’t deleted — they move to the Talking points list.', 'Delete section', true, async () => {
    const sections = detailSections.slice();
    const points = detailTps.map((point) => ({ ...point }));
    const general = detailSections.find((s) => s !== section && isGeneralBucket(s) && !s.pending);
    detailSections = detailSections.filter((s) => s !== section);
    for (const point of detailTps) if (String(point.section_id) === String(section.id)) point.section_id = general ? general.id : null;
    paintAgendaPane();
    const answer = await detailWrite(apiRoute`sections/${section.id}`, { method: 'DELETE' }, () => {
      detailSections = sections;
      detailTps = points;
    }, paintAgendaPane, 'Couldn’t delete that section — try again.');
    if (answer) {
      applySectionAnswer(answer);
      paintAgendaPane();
    }
  });
}

// ---- Action items ---------------------------------------------------------------------------

async function addDetailAction(html) {
  const meetingId = detailMeetingId;
  const temp = nextPendingId();
  const name = meRecord && meRecord.name ? meRecord.name : '';
  detailActions.push({ id: temp, body: '', body_html: sanitizeRichHtml(html), status: 'open', owner: name ? { id: '', name } : null, created_at: new Date().toISOString(), comments: [], pending: true });
  paintAgendaPane();
  const saved = await detailWrite(apiRoute`meetings/${meetingId}/action-items`, { method: 'POST', body: JSON.stringify({ body: html }) },
    () => (detailActions = detailActions.filter((item) => item.id !== temp)), paintAgendaPane, 'Couldn’t add that action item — try again.');
  if (saved === false || detailMeetingId !== meetingId) return false;
  const index = detailActions.findIndex((item) => item.id === temp);
  if (index >= 0) detailActions[index] = saved && saved.id ? saved : { ...detailActions[index], pending: false };
  paintAgendaPane();
  return true;
}

async function toggleDetailAction(id) {
  const item = detailActions.find((held) => String(held.id) === String(id));
  if (!item) return;
  const before = item.status;
  item.status = before === 'done' ? 'open' : 'done';
  flipChecks(id, item.status === 'done');
  const saved = await detailWrite(apiRoute`action-items/${id}`, { method: 'PATCH', body: JSON.stringify({ done: item.status === 'done' }) },
    () => (item.status = before), () => {
      paintAgendaPane();
      paintSummaryPane(detailMeetingId);
    }, 'Couldn’t update that action item — try again.');
  if (saved === false) return;
  if (saved && saved.status) item.status = saved.status;
  const mine = saved && saved.owner && meMemberId && saved.owner.id === meMemberId;
  if (mine || actionItemsCache.some((held) => String(held.id) === String(id))) applyActionItemToCache({ ...item, ...saved });
  paintSummaryPane(detailMeetingId);
}

function dropDetailAction(item) {
  const index = detailActions.indexOf(item);
  detailActions.splice(index, 1);
  paintAgendaPane();
  detailWrite(apiRoute`action-items/${item.id}`, { method: 'DELETE' }, () => detailActions.splice(index, 0, item), paintAgendaPane, 'Couldn’t drop that item — try again.')
    .then((answer) => answer !== false && applyActionItemToCache(null, item.id));
}

// ---- Comments ---------------------------------------------------------------------------------

// A row's comment thread. `host` names the list that holds the row, its redraw and whether a
// refused write still belongs on screen; the meeting's own lists by default.
function commentsHtml(comments, kind, rowId, host) {
  const field = el('textarea', { class: 'field comment-input', rows: 1, placeholder: comments.length ? 'Reply' : 'Add a comment', 'aria-label': comments.length ? 'Reply' : 'Add a comment', dataset: { row: rowId } });
  const send = () => {
    const text = field.value.trim();
    if (!text) {
      field.focus();
      return;
    }
    field.value = '';
    postComment(kind, rowId, text, host);
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });
  return el('div', { class: 'comments' },
    el('ul', { class: 'comment-list' }, comments.map((comment) => el('li', { class: 'comment' + (comment.pending ? ' pending' : '') },
      faceEl(comment.author || 'Former member', comment.author_avatar_url, 'small'),
      el('div', {},
        el('p', { class: 'fine' }, el('strong', { class: 'person-name', text: comment.author || 'Former member' }), ' ' + formatTime(comment.created_at)),
        richBlock(comment, 'comment-body')),
      comment.can_delete && !comment.pending ? el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Delete comment', text: '×', onclick: () => removeComment(kind, rowId, comment, host) }) : null))),
    el('div', { class: 'comment-form' }, field, el('button', { type: 'button', class: 'button', text: comments.length ? 'Reply' : 'Comment', onclick: send })));
}

function commentHost(kind, host) {
  return host || { list: () => (kind === 'talking-points' ? detailTps : detailActions), redraw: paintAgendaPane, current: null };
}

function commentRow(kind, rowId, host) {
  return host.list().find((row) => String(row.id) === String(rowId)) || null;
}

async function postComment(kind, rowId, text, owner) {
  const host = commentHost(kind, owner);
  const row = commentRow(kind, rowId, host);
  if (!row) return;
  if (!Array.isArray(row.comments)) row.comments = [];
  const temp = { id: nextPendingId(), body: text, body_html: '', author: meRecord && meRecord.name ? displayName(meRecord.name) : 'You', created_at: new Date().toISOString(), pending: true };
  row.comments.push(temp);
  host.redraw();
  const saved = await detailWrite(apiRoute`${kind}/${rowId}/comments`, { method: 'POST', body: JSON.stringify({ body: text }) },
    () => (row.comments = row.comments.filter((comment) => comment !== temp)), host.redraw, 'Couldn’t post that comment — try again.', host.current);
  if (saved === false) {
    restoreCommentDraft(rowId, text);
    return;
  }
  const index = row.comments.indexOf(temp);
  if (index >= 0) row.comments[index] = saved && saved.id ? saved : { ...temp, pending: false };
  host.redraw();
}

// A comment that could not be posted goes back into its reply field for a retry (the field was
// emptied when it was sent), unless the member has typed something new there since.
function restoreCommentDraft(rowId, text) {
  for (const field of $$('.comment-input[data-row="' + CSS.escape(String(rowId)) + '"]')) if (!field.value.trim()) field.value = text;
}

function removeComment(kind, rowId, comment, owner) {
  const host = commentHost(kind, owner);
  const row = commentRow(kind, rowId, host);
  if (!row) return;
  const index = row.comments.indexOf(comment);
  row.comments.splice(index, 1);
  host.redraw();
  const route = kind === 'talking-points' ? apiRoute`talking-point-comments/${comment.id}` : apiRoute`action-item-comments/${comment.id}`;
  detailWrite(route, { method: 'DELETE' }, () => row.comments.splice(index, 0, comment), host.redraw, 'Couldn’t delete that comment — try again.', host.current);
}

// ---- Bulk changes -----------------------------------------------------------------------------

function aiSelecting(scope) {
  if (aiSelect.scope !== scope) return false;
  return scope !== 'detail' || aiSelect.meetingId === detailMeetingId;
}

// The items a scope shows (the Action items page's after its filters) and its redraw.
function aiScopeItems(scope) {
  return scope === 'detail' ? detailActions : actionItemsShown;
}

function repaintBulkSurfaces() {
  paintAgendaPane();
  renderActionItemsView();
}

function enterSelect(scope) {
  if (aiSelect.scope === scope) {
    leaveSelect();
    return;
  }
  aiSelect = { scope, meetingId: scope === 'detail' ? detailMeetingId : null, ids: new Set() };
  repaintBulkSurfaces();
}

function leaveSelect() {
  aiSelect = { scope: '', meetingId: null, ids: new Set() };
  repaintBulkSurfaces();
}

function togglePick(id) {
  if (aiSelect.ids.has(id)) aiSelect.ids.delete(id);
  else aiSelect.ids.add(id);
  repaintBulkSurfaces();
}

function aiPickHtml(item) {
  const id = String(item.id);
  return el('input', { type: 'checkbox', class: 'check pick', checked: aiSelect.ids.has(id), disabled: !!item.pending, 'aria-label': 'Pick: ' + plainBody(item), onclick: (event) => event.stopPropagation(), onchange: () => togglePick(id) });
}

function aiBulkBarHtml() {
  const items = aiScopeItems(aiSelect.scope);
  const shown = items.filter((item) => !item.pending).map((item) => String(item.id));
  // A pick that a filter has hidden leaves the selection.
  for (const id of [...aiSelect.ids]) if (!shown.includes(id)) aiSelect.ids.delete(id);
  const picked = items.filter((item) => aiSelect.ids.has(String(item.id)));
  const allDone = picked.length > 0 && picked.every((item) => item.status === 'done');
  const every = shown.length > 0 && shown.every((id) => aiSelect.ids.has(id));
  const n = picked.length;
  return el('div', { class: 'bulk-bar', role: 'toolbar' },
    el('span', { text: n ? n + ' selected' : 'Pick the items to change' }),
    el('button', { type: 'button', class: 'link-button', text: every ? 'Select none' : 'Select all', onclick: () => {
      aiSelect.ids = every ? new Set() : new Set(shown);
      repaintBulkSurfaces();
    } }),
    el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: leaveSelect }),
    el('button', { type: 'button', class: 'button danger', text: 'Drop', disabled: !n, onclick: () =>
      openConfirmModal('Drop ' + n + ' action item' + (n === 1 ? '' : 's') + '?', 'They leave your lists, and kivo stops nudging about them. This doesn’t notify anyone.', 'Drop', true, () => runBulk('drop', [...aiSelect.ids])) }),
    el('button', { type: 'button', class: 'button primary', id: 'bulk-done', text: allDone ? 'Reopen' : 'Mark done', disabled: !n, onclick: () => runBulk(allDone ? 'open' : 'done', [...aiSelect.ids]) }));
}

// Folds a bulk change into every surface that holds the items: the meeting's list, the Action
// items page and Home's owed items (which also shed items now done); each is redrawn once.
function foldBulkResults(updated, dropped, reopened) {
  const droppedSet = new Set(dropped);
  const byId = new Map(updated.map((item) => [String(item.id), item]));
  const merge = (list) => list.filter((item) => !droppedSet.has(String(item.id))).map((item) => (byId.has(String(item.id)) ? { ...item, ...byId.get(String(item.id)) } : item));
  detailActions = merge(detailActions);
  if (actionItemsLoaded) {
    const unseen = updated.some((item) => !actionItemsCache.some((held) => String(held.id) === String(item.id)));
    actionItemsCache = merge(actionItemsCache);
    setNavCount(openActionCount(actionItemsCache));
    if (unseen) refreshActionItems();
  }
  if (homeOwedItems) homeOwedItems = merge(homeOwedItems).filter((item) => item.status !== 'done');
  if (reopened && typeof refreshHome === 'function') refreshHome();
  paintSummaryPane(detailMeetingId);
  renderHomeOwed();
}

// Sends the ids in requests of at most 100; results that landed are applied even when a later
// request fails.
async function runBulk(action, ids) {
  const updated = [];
  const dropped = [];
  let skipped = 0;
  let message = '';
  let requests = 0;
  let failed = false;
  for (let i = 0; i < ids.length; i += AI_BULK_CHUNK) {
    requests++;
    try {
      const response = await api('/api/desktop/v1/action-items/bulk', { method: 'POST', body: JSON.stringify({ ids: ids.slice(i, i + AI_BULK_CHUNK), action }) });
      if (!response.ok) throw new Error('refused');
      const answer = await response.json().catch(() => ({}));
      if (Array.isArray(answer.updated)) updated.push(...answer.updated);
      if (Array.isArray(answer.dropped)) dropped.push(...answer.dropped.map(String));
      if (Array.isArray(answer.skipped)) skipped += answer.skipped.length;
      if (typeof answer.message === 'string' && answer.message) message = answer.message;
    } catch {
      failed = true;
      break;
    }
  }
  foldBulkResults(updated, dropped, action === 'open' && updated.length > 0);
  if (failed) {
    repaintBulkSurfaces();
    notify('Couldn’t change those items — try again.');
    return;
  }
  aiSelect = { scope: '', meetingId: null, ids: new Set() };
  repaintBulkSurfaces();
  const k = updated.length + dropped.length;
  let text = message && requests === 1 ? message : action === 'done' ? 'Marked ' + k + ' done.' : action === 'open' ? 'Reopened ' + k + '.' : 'Dropped ' + k + '.';
  if (!(message && requests === 1) && skipped) text += ' ' + skipped + ' couldn’t be changed.';
  notify(text, skipped && !k ? 'error' : 'info');
}

// ---- Prep -------------------------------------------------------------------------------------

async function renderPrep(meetingId) {
  const pane = $('#detail-pane-prep');
  if (!pane) return;
  fill(pane, el('p', { class: 'empty-line', text: 'Loading prep…' }));
  let answer = null;
  let text = '';
  try {
    const response = await api(apiRoute`meetings/${meetingId}/prep`);
    if (response.ok) answer = await response.json();
    else text = 'Prep isn’t available right now.';
  } catch {
    text = 'Offline — reconnect to load prep.';
  }
  if (detailMeetingId !== meetingId) return;
  const line = $('#detail-prep-line');
  if (!answer) {
    fill(pane, el('p', { class: 'empty-line', text }));
    return;
  }
  const brief = answer.ready && answer.brief ? answer.brief : null;
  if (line) line.textContent = brief ? 'Powered by dweln vault · Brief ready · prep for this meeting is on the Prep tab' : 'No prep brief yet. Generate one on the Prep tab.';
  if (!brief) {
    fill(pane, el('p', { text: 'No prep yet. Generate a dweln-grounded brief for this meeting.' }), el('button', { type: 'button', class: 'button', text: 'Generate prep', onclick: (event) => generatePrep(meetingId, event.currentTarget) }));
    return;
  }
  const texts = (list) => (Array.isArray(list) ? list : []).map((entry) => String(entry && typeof entry === 'object' ? entry.body || '' : entry || '').trim()).filter(Boolean);
  const questions = texts(brief.suggested_questions);
  const listOf = (title, items) => (items.length ? el('section', { class: 'prep-section' }, el('h3', { text: title }), el('ul', {}, items.map((item) => el('li', { 'data-verbatim': '', text: item })))) : null);
  const actions = (Array.isArray(brief.unresolved_action_items) ? brief.unresolved_action_items : [])
    .filter((item) => item && String(item.body || '').trim())
    .map((item) => String(item.body).trim() + (item.owner_first_name ? ' — ' + item.owner_first_name : ''));
  fill(pane,
    el('section', { class: 'prep-section' },
      el('h3', { text: questions.length ? 'Worth asking' : 'Prep' }),
      brief.headline ? el('p', { 'data-verbatim': '', text: String(brief.headline) }) : null,
      el('ul', {}, questions.map((question) => el('li', {}, el('span', { 'data-verbatim': '', text: question }), ' ',
        el('button', { type: 'button', class: 'link-button', text: 'Add to agenda', onclick: async (event) => {
          const button = event.currentTarget;
          button.disabled = true;
          const added = await addTalkingPoint(meetingId, '', '<p>' + escapeHtml(question) + '</p>');
          if (added) button.textContent = 'Added';
          else button.disabled = false;
        } })))),
      el('p', { class: 'fine', text: 'Briefed by dweln' })),
    listOf('Still open from last time', texts(brief.open_talking_points)),
    listOf('Open action items', actions),
    listOf('Context you may want handy', texts(brief.shared_context)),
    el('button', { type: 'button', class: 'button', text: 'Refresh prep', onclick: (event) => generatePrep(meetingId, event.currentTarget) }));
}

async function generatePrep(meetingId, button) {
  button.textContent = 'Generating…';
  button.disabled = true;
  telemetry('desktop_prep_generated', {});
  try {
    await api(apiRoute`meetings/${meetingId}/prep`, { method: 'POST' });
  } catch {
    // The tab is drawn again either way.
  }
  setTimeout(() => {
    if (detailMeetingId === meetingId) renderPrep(meetingId);
  }, 3000);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && aiSelect.scope && !$('.modal-layer')) leaveSelect();
});
onMemberReset(() => {
  aiSelect = { scope: '', meetingId: null, ids: new Set() };
  agendaOpenRow = null;
  tpComposerBucket = null;
  agendaKept = { meetingId: null, nodes: new Map() };
  agendaEditId = null;
});
