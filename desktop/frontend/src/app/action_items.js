// Main page: the Action items page (the member's own items grouped by urgency) and the check-off,
// edit and drop every surface shares. Changes show at once and are rolled back exactly when the
// service refuses them.

let actionItemsCache = [];
let actionItemsLoaded = false;
let actionItemsSeq = 0;
let actionFilter = { status: 'open', overdue: false };
let actionOpenId = null;
let actionEditId = null;
// The items the page shows after its filters, in their order (what a bulk selection may pick).
let actionItemsShown = [];

function liveActionItems(items) {
  return (Array.isArray(items) ? items : []).filter((item) => item && item.status !== 'dropped');
}

function openActionCount(items) {
  return items.filter((item) => item.status !== 'done').length;
}

function isOverdue(item, now) {
  return item.status !== 'done' && dueEndMs(item.due_at) < (now == null ? Date.now() : now);
}

function actionsHost() {
  const section = $('section.view[data-view="actions"]');
  if (!section) return null;
  let host = $('.actions-page', section);
  if (!host) {
    host = el('div', { class: 'actions-page' },
      el('header', { class: 'list-head' }, el('h1', { text: 'Action items' })),
      el('div', { id: 'actions-bar', class: 'filter-bar' }),
      el('div', { class: 'actions-body' }, el('div', { id: 'actions-list', class: 'actions-list' }), el('aside', { id: 'actions-sources', class: 'actions-sources' })));
    fill(section, host);
  }
  return host;
}

async function refreshActionItems() {
  if (!getToken()) return;
  const seq = ++actionItemsSeq;
  const token = getToken();
  const body = await readOkOrNull('/api/desktop/v1/action-items');
  if (seq !== actionItemsSeq || token !== getToken()) return;
  if (!body || !Array.isArray(body.action_items)) {
    if (!actionItemsLoaded && actionsHost()) renderLoadFailure($('#actions-list'), 'your action items', refreshActionItems);
    return;
  }
  actionItemsCache = liveActionItems(body.action_items);
  actionItemsLoaded = true;
  setNavCount(openActionCount(actionItemsCache));
  renderActionItemsView();
  renderHomeOwed();
}

function ownerText(item) {
  if (typeof item.owner_text === 'string' && item.owner_text) return item.owner_text;
  if (typeof item.owner_label === 'string' && item.owner_label) return item.owner_label;
  if (item.owner && item.owner.name) return item.owner.name;
  return 'You';
}

function ownedByMember(item) {
  const text = ownerText(item);
  if (text === 'You') return true;
  return !!(item.owner && meMemberId && item.owner.id === meMemberId && !item.owner_text && !item.owner_label);
}

function renderActionItemsView() {
  const host = actionsHost();
  if (!host || !actionItemsLoaded) return;
  const content = host.closest('.content');
  const scroll = content ? content.scrollTop : 0;
  const now = Date.now();
  const items = actionItemsCache;
  const open = items.filter((item) => item.status !== 'done');
  const done = items.filter((item) => item.status === 'done');
  const overdue = open.filter((item) => isOverdue(item, now));
  if (actionFilter.status === 'done') actionFilter.overdue = false;
  const bar = $('#actions-bar');
  const segment = (value, label, count) =>
    el('button', { type: 'button', class: 'filter-chip', 'aria-pressed': String(actionFilter.status === value), onclick: () => {
      actionFilter.status = value;
      if (value === 'done') actionFilter.overdue = false;
      renderActionItemsView();
    } }, label + ' ', el('span', { class: 'count', text: String(count) }));
  const passes = (item) =>
    (actionFilter.status === 'all' || (actionFilter.status === 'done' ? item.status === 'done' : item.status !== 'done')) &&
    (!actionFilter.overdue || isOverdue(item, now));
  const shown = items.filter(passes).sort((a, b) => dueEndMs(a.due_at) - dueEndMs(b.due_at));
  actionItemsShown = shown;
  const selecting = aiSelecting('list');
  fillKeepingFocus(bar,
    shown.length > 1 || selecting ? el('button', { type: 'button', class: 'filter-chip', id: 'actions-select', 'aria-pressed': String(selecting), text: 'Select', onclick: () => enterSelect('list') }) : null,
    actionFilter.overdue ? el('button', { type: 'button', class: 'link-button', text: 'Clear all', onclick: () => {
      actionFilter = { status: 'all', overdue: false };
      renderActionItemsView();
    } }) : null,
    actionFilter.status !== 'done' && overdue.length
      ? el('button', { type: 'button', class: 'filter-chip overdue', 'aria-pressed': String(actionFilter.overdue), onclick: () => {
        actionFilter.overdue = !actionFilter.overdue;
        renderActionItemsView();
      } }, 'Overdue ', el('span', { class: 'count', text: String(overdue.length) }))
      : null,
    el('span', { class: 'segment' }, segment('open', 'In progress', open.length), segment('done', 'Completed', done.length), segment('all', 'All', items.length)),
  );
  const list = $('#actions-list');
  const bulk = selecting ? aiBulkBarHtml() : null;
  if (!shown.length) {
    if (!open.length && actionFilter.status !== 'done' && !actionFilter.overdue)
      fillKeepingFocus(list, bulk, el('div', { class: 'empty-state' }, el('h2', { text: 'Nothing owed by you' }), el('p', { text: 'Everything you committed to is done. kivo will nudge you when that changes.' })));
    else fillKeepingFocus(list, bulk, el('p', { class: 'empty-line', text: items.length ? 'Nothing matches these filters.' : 'No action items yet — they appear as kivo extracts them from your meetings.' }));
  } else {
    const weekAhead = now + 7 * 86400000;
    const groups = [
      ['Overdue', shown.filter((item) => isOverdue(item, now))],
      ['This week', shown.filter((item) => item.status !== 'done' && !isOverdue(item, now) && dueDay(item.due_at) && dueDay(item.due_at).getTime() <= weekAhead)],
      ['Later', shown.filter((item) => item.status !== 'done' && !isOverdue(item, now) && !(dueDay(item.due_at) && dueDay(item.due_at).getTime() <= weekAhead))],
      ['Completed', shown.filter((item) => item.status === 'done')],
    ];
    keepCommentDrafts(list, () => fillKeepingFocus(list, bulk,
      ...groups
        .filter(([, rows]) => rows.length)
        .map(([title, rows]) =>
          el('section', { class: 'action-group' },
            el('h3', { class: 'day-heading' }, title + ' ', el('span', { class: 'count', text: String(rows.length) })),
            el('ul', { class: 'action-rows' }, rows.map((item) => actionRow(item, now))))),
    ));
  }
  renderActionSources(open);
  if (content) content.scrollTop = scroll;
}

function actionRow(item, now) {
  const id = String(item.id);
  const isOpen = actionOpenId === id;
  const owner = ownerText(item);
  const meta = [
    item.meeting_title || '',
    ownedByMember(item) ? '' : owner,
    item.created_at ? 'added ' + formatDay(item.created_at) : '',
    Array.isArray(item.comments) && item.comments.length ? item.comments.length + ' comment' + (item.comments.length === 1 ? '' : 's') : '',
  ].filter(Boolean).join(' · ');
  let due = 'No due date';
  if (item.status === 'done') due = 'Done' + (item.done_at ? ' ' + formatDay(item.done_at) : '');
  else if (item.due_at) due = 'Due ' + formatDue(item.due_at);
  const faceName = item.for_colleague && item.for_colleague.name ? item.for_colleague.name : !ownedByMember(item) && item.owner && owner === item.owner.name ? owner : '';
  const selecting = aiSelecting('list');
  const row = el('li', { class: 'action-row action-item' + (isOpen ? ' open' : '') + (isOverdue(item, now) ? ' overdue' : '') + (item.pending ? ' pending' : '') + (selecting && aiSelect.ids.has(id) ? ' picked' : ''), dataset: { id } },
    selecting
      ? aiPickHtml(item)
      : el('input', { type: 'checkbox', class: 'check', checked: item.status === 'done', 'aria-label': 'Done: ' + plainBody(item), dataset: { actionCheck: id }, onclick: (event) => event.stopPropagation(), onchange: () => toggleActionItem(item.id) }),
    faceName ? faceEl(faceName, item.for_colleague ? item.for_colleague.avatar_url : item.owner && item.owner.avatar_url, 'small') : el('span', { class: 'quiet-dot', 'aria-hidden': 'true' }),
    el('div', { class: 'action-main' },
      actionEditId === id ? actionEditor(item) : richBlock(item, 'action-body'),
      el('p', { class: 'fine person-name', text: meta })),
    el('span', { class: 'action-due', text: due }));
  row.addEventListener('click', (event) => {
    // A click in the open row's thread (its field, a comment) is for the thread, not the row.
    if (event.target.closest('button, input, textarea, a, .action-editor, .comments')) return;
    if (selecting) {
      if (!item.pending) togglePick(id);
      return;
    }
    if (isOpen && event.target.closest('.action-body')) {
      actionEditOpen(id);
      return;
    }
    actionOpenId = isOpen ? null : id;
    renderActionItemsView();
  });
  if (isOpen && actionEditId !== id && !selecting) {
    row.append(commentsHtml(item.comments || [], 'action-items', id, actionCommentHost),
      el('div', { class: 'action-tools' },
        el('button', { type: 'button', class: 'button', text: 'Reassign', dataset: { reassign: id }, onclick: () => actionReassign(row, item) }),
        item.meeting_id && item.meeting_readable ? el('button', { type: 'button', class: 'button', text: 'Open meeting', onclick: () => openCapture(String(item.meeting_id)) }) : null,
        actionMenu(id)));
  }
  return row;
}

// Comments on the page live on its own cache and repaint the page; nothing here depends on the
// meeting the detail view last showed.
const actionCommentHost = { list: () => actionItemsCache, redraw: () => renderActionItemsView(), current: () => true };

function actionMenu(id) {
  const list = el('div', { class: 'menu', role: 'menu', hidden: true },
    el('button', { type: 'button', role: 'menuitem', text: 'Edit', onclick: () => actionEditOpen(id) }),
    el('button', { type: 'button', role: 'menuitem', class: 'danger', text: 'Drop', onclick: () => actionDrop(id) }));
  const trigger = el('button', { type: 'button', class: 'icon-button', 'aria-haspopup': 'menu', 'aria-label': 'More', text: '⋯' });
  const host = el('span', { class: 'menu-host' }, trigger, list);
  wirePopupMenu(host, trigger, list);
  return host;
}

// The meeting's participants in the owner picker; the saved item folds in, and one handed to
// someone else leaves the member's list.
function actionReassign(row, item) {
  openOwnerPicker(row, item.id, (ownerId) => patchActionItem(item.id, { owner_user_id: ownerId }));
}

// A body as sanitised rich text inside its own element.
function richBlock(item, className) {
  const block = el('div', { class: className + ' rich', 'data-verbatim': '' });
  block.innerHTML = richBody(item);
  return block;
}

// The day of a source meeting: when the meetings list knows it, its time; else the day its first
// open item was added, which follows the meeting.
function actionSourceDay(entry) {
  const row = typeof capturesCache !== 'undefined' ? capturesCache.find((meeting) => String(meeting.id) === String(entry.id)) : null;
  const at = row && !Number.isNaN(parseMs(row.captured_at)) ? row.captured_at : entry.firstAdded;
  return at ? formatDay(at) : '';
}

function renderActionSources(open) {
  const host = $('#actions-sources');
  const counts = new Map();
  for (const item of open) {
    if (!item.meeting_id) continue;
    const entry = counts.get(item.meeting_id) || { id: item.meeting_id, title: item.meeting_title, readable: item.meeting_readable, count: 0, firstAdded: null };
    entry.count++;
    if (item.created_at && (!entry.firstAdded || parseMs(item.created_at) < parseMs(entry.firstAdded))) entry.firstAdded = item.created_at;
    counts.set(item.meeting_id, entry);
  }
  const rows = [...counts.values()].sort((a, b) => b.count - a.count).slice(0, 12);
  if (!rows.length) {
    host.replaceChildren();
    return;
  }
  // Meetings of a series share a title: those rows also name their day, so that they can be told apart.
  const titleUses = new Map();
  for (const entry of rows) titleUses.set(entry.title || '', (titleUses.get(entry.title || '') || 0) + 1);
  fillKeepingFocus(host,
    el('h3', { text: 'From meetings' }),
    el('ul', { class: 'source-rows' }, rows.map((entry) =>
      el('li', {
        class: entry.readable ? 'opens' : '',
        role: entry.readable ? 'button' : null,
        tabindex: entry.readable ? '0' : null,
        onclick: entry.readable ? () => openCapture(String(entry.id)) : null,
      }, el('span', { class: 'meeting-title', text: entry.title || 'A private meeting' }),
      titleUses.get(entry.title || '') > 1 ? el('span', { class: 'source-day fine', text: actionSourceDay(entry) }) : null,
      el('span', { class: 'count', text: String(entry.count) })))),
    el('p', { class: 'fine', text: 'Checking one off here updates the meeting it came from.' }),
  );
}

// ---- Check-off, edit and drop -----------------------------------------------------------------

function findActionItem(id) {
  const key = String(id);
  return (
    actionItemsCache.find((item) => String(item.id) === key) ||
    (homeOwedItems || []).find((item) => String(item.id) === key) ||
    (typeof detailActions !== 'undefined' ? detailActions.find((item) => String(item.id) === key) : null) ||
    null
  );
}

function flipChecks(id, done) {
  for (const box of $$('[data-action-check="' + CSS.escape(String(id)) + '"]')) box.checked = done;
}

async function toggleActionItem(id) {
  const item = findActionItem(id);
  if (!item) return;
  const done = item.status !== 'done';
  flipChecks(id, done);
  let saved = null;
  try {
    const response = await api(apiRoute`action-items/${id}`, { method: 'PATCH', body: JSON.stringify({ done }) });
    if (response.ok) saved = await response.json().catch(() => ({}));
  } catch {
    saved = null;
  }
  if (!saved) {
    flipChecks(id, !done);
    notify('Couldn’t update that action item — try again.');
    return;
  }
  applyActionItemToCache({ id, status: done ? 'done' : 'open', ...saved });
}

// Folds a saved item into Home's snapshot and the page's cache (`removedId` for a removal).
function applyActionItemToCache(item, removedId) {
  const id = String(item ? item.id : removedId);
  const handedAway = item && item.owner && item.owner.id && meMemberId && item.owner.id !== meMemberId;
  const goes = !item || item.status === 'dropped' || handedAway;
  if (homeOwedItems) {
    const index = homeOwedItems.findIndex((held) => String(held.id) === id);
    if (goes) {
      if (index >= 0) homeOwedItems.splice(index, 1);
    } else if (index >= 0) homeOwedItems[index] = { ...homeOwedItems[index], ...item };
  }
  if (actionItemsLoaded) {
    const index = actionItemsCache.findIndex((held) => String(held.id) === id);
    if (index < 0) {
      if (!goes) refreshActionItems();
    } else if (goes) actionItemsCache.splice(index, 1);
    else {
      const held = actionItemsCache[index];
      actionItemsCache[index] = { ...held, ...item, meeting_id: held.meeting_id, meeting_title: held.meeting_title, meeting_readable: held.meeting_readable };
    }
  } else if (!goes) {
    refreshActionItems();
  }
  const counted = actionItemsLoaded ? actionItemsCache : homeOwedItems;
  if (counted) setNavCount(openActionCount(counted));
  renderActionItemsView();
  renderHomeOwed();
}

function actionEditOpen(id) {
  actionEditId = String(id);
  actionOpenId = String(id);
  renderActionItemsView();
  const field = $('.action-editor textarea');
  if (field) field.focus();
}

function actionEditor(item) {
  const text = el('textarea', { class: 'field', rows: 2, 'aria-label': 'Action item' });
  text.value = plainBody(item) === 'item' ? '' : plainBody(item);
  const date = dateField({ value: item.due_at ? String(item.due_at).slice(0, 10) : '', label: 'Due date', optional: true });
  const editor = el('div', { class: 'action-editor' }, text, date,
    el('div', { class: 'editor-buttons' },
      el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: () => {
        actionEditId = null;
        renderActionItemsView();
      } }),
      el('button', { type: 'button', class: 'button primary', text: 'Save', onclick: () => {
        const fields = { due_at: date.value || null };
        if (text.value.trim()) fields.body = '<p>' + escapeHtml(text.value.trim()) + '</p>';
        actionEditId = null;
        patchActionItem(item.id, fields);
      } })));
  editor.addEventListener('click', (event) => event.stopPropagation());
  return editor;
}

async function patchActionItem(id, fields) {
  try {
    const response = await api(apiRoute`action-items/${id}`, { method: 'PATCH', body: JSON.stringify(fields) });
    if (!response.ok) {
      notify('Couldn’t save that change — try again.');
      renderActionItemsView();
      return false;
    }
    const saved = await response.json().catch(() => ({}));
    applyActionItemToCache({ id, ...fields, ...saved });
    return true;
  } catch {
    notify('Offline — couldn’t save.');
    renderActionItemsView();
    return false;
  }
}

function actionDrop(id) {
  openConfirmModal('Drop this action item?', 'It leaves your list. This doesn’t notify anyone.', 'Drop it', true, async () => {
    const index = actionItemsCache.findIndex((item) => String(item.id) === String(id));
    if (index < 0) return;
    const [item] = actionItemsCache.splice(index, 1);
    const homeIndex = homeOwedItems ? homeOwedItems.findIndex((held) => String(held.id) === String(id)) : -1;
    const homeItem = homeIndex >= 0 ? homeOwedItems.splice(homeIndex, 1)[0] : null;
    actionOpenId = null;
    setNavCount(openActionCount(actionItemsCache));
    renderActionItemsView();
    renderHomeOwed();
    let ok = false;
    try {
      ok = (await api(apiRoute`action-items/${id}`, { method: 'DELETE' })).ok;
    } catch {
      ok = false;
    }
    if (ok) return;
    actionItemsCache.splice(Math.min(index, actionItemsCache.length), 0, item);
    if (homeItem) homeOwedItems.splice(Math.min(homeIndex, homeOwedItems.length), 0, homeItem);
    setNavCount(openActionCount(actionItemsCache));
    renderActionItemsView();
    renderHomeOwed();
    notify('Couldn’t drop that item — try again.');
  });
}

viewArrivals.actions = () => {
  actionsHost();
  renderActionItemsView();
  refreshActionItems();
};
onMemberReset(() => {
  actionItemsSeq++;
  actionItemsCache = [];
  actionItemsLoaded = false;
  actionOpenId = null;
  actionEditId = null;
  actionItemsShown = [];
  actionFilter = { status: 'open', overdue: false };
  const list = $('#actions-list');
  if (list) list.replaceChildren();
});
