// Main page: folders and spaces. The sidebar lists the member's spaces (My notes, Shared, the
// workspace); a space opens the Meetings list scoped to it with its folders on top; a folder opens
// its own view with its meetings, paged, and the people in them. Meetings are filed by dragging a
// row onto a folder of a space page, or from a meeting's "Add to folder".
//
// The service decides every access question; the page only draws what it is sent. Every answer is
// checked against the member generation (`folderGen`) and, for the open folder, the sequence number
// (`folderSeq`) current when its request started, so a late answer never lands on the wrong view.

const FOLDER_DRAG_TYPE = 'application/x-kivo-meeting';
const FOLDER_FOCUS_REFRESH_MS = 60000;
const FOLDER_ICONS = [
  ['folder', 'Folder', '▭'],
  ['star', 'Star', '☆'],
  ['briefcase', 'Briefcase', '⧉'],
  ['users', 'People', '⚇'],
  ['rocket', 'Rocket', '➶'],
  ['lightbulb', 'Idea', '✧'],
  ['target', 'Target', '◎'],
  ['flag', 'Flag', '⚑'],
];
const FOLDER_COLORS = [['coral', 'Coral'], ['amber', 'Amber'], ['mint', 'Mint'], ['sky', 'Sky'], ['plum', 'Plum'], ['sand', 'Sand']];
const PERSON_TINTS = ['coral', 'amber', 'mint', 'sky', 'plum'];
const FOLDER_WRITE_FAILED = 'That didn’t work. Try again.';

let folderSpaces = null; // null: not loaded or folders are off for the member
let folderCurrent = null;
let folderPerson = null;
let folderSeq = 0;
let folderLastRefresh = 0;
let folderGen = 0;
let folderUpSpace = null;
let folderMoreLoading = false;
// The meetings shared with everyone: the last answer (`items`), whose session it was (`key`), and
// whether it was read since the space page last showed (`fresh`), so that each arrival reads it
// again while the last answer stays on screen.
let workspaceShared = { key: null, items: null, fresh: false, loading: false };

// Words from the audience copy; the workspace is the one the spaces name.
function folderT(key, vars) {
  return audienceT(key, { workspace: workspaceLabel() || undefined, ...(vars || {}) });
}

function spaceByKey(key) {
  return (folderSpaces || []).find((space) => space.key === key) || null;
}

function workspaceLabel() {
  const space = spaceByKey('workspace');
  return (space && space.label) || audienceWorkspace || '';
}

function spaceName(key) {
  if (key === 'private') return 'My notes';
  if (key === 'shared') return 'Shared';
  return workspaceLabel() || 'Workspace';
}

// A space as the sidebar names it.
function spaceLabel(space) {
  return space.key === 'workspace' ? space.label || spaceName('workspace') : spaceName(space.key);
}

function folderColor(value) {
  return FOLDER_COLORS.some(([key]) => key === value) ? value : 'coral';
}

function folderIconNode(icon, color) {
  const known = FOLDER_ICONS.find(([key]) => key === (icon || 'folder'));
  const node = el('span', { class: 'folder-icon tint-' + folderColor(color), 'aria-hidden': 'true', dataset: { icon: known ? known[0] : 'emoji' } });
  node.textContent = known ? known[2] : String(icon);
  return node;
}

function meetingsCount(n) {
  return n === 1 ? '1 meeting' : n + ' meetings';
}

// The tint of a person: h = (h × 31 + the first UTF-16 unit of each code point) mod 2^32.
function personTint(key) {
  let h = 0;
  for (const character of String(key || '')) h = (Math.imul(h, 31) + character.charCodeAt(0)) >>> 0;
  return PERSON_TINTS[h % PERSON_TINTS.length];
}

async function readJson(response) {
  try {
    return (await response.json()) || {};
  } catch {
    return {};
  }
}

// A folder write: {ok, body} or {ok: false, message} in the service's words.
async function folderWrite(method, path, body) {
  let response;
  try {
    response = await api(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    return { ok: false, message: FOLDER_WRITE_FAILED };
  }
  const answer = await readJson(response);
  if (!response.ok) return { ok: false, status: response.status, message: typeof answer.message === 'string' && answer.message ? answer.message : FOLDER_WRITE_FAILED };
  return { ok: true, body: answer };
}

// ---- The sidebar's spaces ------------------------------------------------------------------------

async function refreshFolders() {
  if (!getToken()) return;
  const gen = folderGen;
  folderLastRefresh = Date.now();
  let response;
  try {
    response = await api('/api/desktop/v1/folders');
  } catch {
    return;
  }
  if (gen !== folderGen) return;
  if (response.status === 403 || response.status === 404) {
    folderSpaces = null;
    paintSpacesSide();
    return;
  }
  if (!response.ok) return;
  const body = await readJson(response);
  if (gen !== folderGen || !Array.isArray(body.spaces)) return;
  folderSpaces = body.spaces.filter((space) => space && typeof space.key === 'string').map((space) => ({ ...space, folders: Array.isArray(space.folders) ? space.folders : [] }));
  paintSpacesSide();
  if (captureSpace && currentView() === 'meetings') renderCapturesView();
}

// The space the sidebar lights: the open space page's, or the open folder's (before the folder has
// loaded, the space it was opened from).
function currentSpaceKey() {
  if (currentView() === 'folder') return folderCurrent ? folderCurrent.folder.space : folderUpSpace;
  return captureSpace && currentView() === 'meetings' ? captureSpace.key : null;
}

function paintSpacesSide() {
  const side = $('#spaces');
  if (!side) return;
  if (!folderSpaces) {
    side.hidden = true;
    side.replaceChildren();
    return;
  }
  const current = currentSpaceKey();
  fill(side,
    el('h2', { class: 'rail-heading', text: 'Spaces' }),
    el('ul', { class: 'rail-nav' }, folderSpaces.map((space) => el('li', {},
      el('button', {
        type: 'button',
        class: 'rail-item space-item',
        dataset: { space: space.key },
        'aria-current': space.key === current ? 'page' : null,
        onclick: () => openFolderSpace(space.key),
      }, el('span', { class: 'rail-label', text: spaceLabel(space) }))))));
  side.hidden = false;
  // The light may have moved between Meetings and a space (a folder that loaded, a space page left).
  paintRailCurrent(currentView());
  if (typeof paintSharedNotesBadges === 'function') paintSharedNotesBadges();
}

// ---- A space page --------------------------------------------------------------------------------

function openFolderSpace(key) {
  captureSpace = { key };
  // A space page has no visibility chips, so nothing there could take the series list away.
  if (typeof seriesFilterOn === 'boolean') seriesFilterOn = false;
  captureFilter = key === 'private' ? 'private' : key === 'shared' ? 'shared' : 'everyone';
  captureRecorded = 'all';
  switchView('meetings');
  paintSpacesSide();
}

// Leaves a space page: the list goes back to every meeting and all filters.
function clearCaptureSpace() {
  if (!captureSpace) return;
  captureSpace = null;
  captureFilter = 'all';
  captureRecorded = 'all';
  if (currentView() === 'meetings') renderCapturesView();
  paintSpacesSide();
}

function spaceSubLine(key) {
  const sub = key === 'workspace' ? folderT('space.workspace.sub') : key === 'shared' ? folderT('space.shared.sub') : folderT('space.private.sub');
  return sub + '. ' + folderT('folder.hint');
}

// Called whenever the Meetings list draws: the title, the sub-line and the Folders pane follow the
// open space page.
function renderSpaceFolders(host) {
  const title = $('.list-head h1', host);
  const visibility = $('[data-chips="visibility"]', host);
  let sub = $('.space-sub', host);
  let pane = $('#space-folders', host);
  if (!sub) {
    sub = el('p', { class: 'subtitle space-sub' });
    $('.list-head', host).after(sub);
  }
  if (!pane) {
    pane = el('section', { id: 'space-folders', class: 'space-folders', 'aria-label': 'Folders' });
    $('#captures-list', host).before(pane);
  }
  if (!captureSpace) {
    title.textContent = 'Meetings';
    sub.textContent = folderT('meetings.sub');
    if (visibility) visibility.hidden = false;
    pane.hidden = true;
    pane.replaceChildren();
    return;
  }
  const key = captureSpace.key;
  const space = spaceByKey(key);
  title.textContent = key === 'workspace' ? (space && space.label) || 'Meetings' : space ? spaceName(key) : 'Meetings';
  sub.textContent = spaceSubLine(key);
  if (visibility) visibility.hidden = true;
  pane.hidden = false;
  const folders = space ? space.folders : [];
  fill(pane,
    el('header', { class: 'pane-head' },
      el('h2', {}, 'Folders ', el('span', { class: 'count', text: String(folders.length) })),
      el('button', { type: 'button', class: 'button', id: 'new-folder', text: 'New folder', onclick: () => openNewFolderDialog(key) })),
    folders.length
      ? el('ul', { class: 'folder-rows' }, folders.map(folderRowNode))
      : el('p', { class: 'empty-line', text: 'No folders yet. Make one to keep these meetings in order.' }),
    key === 'workspace' ? sharedWithWorkspacePane() : null);
}

function folderRowNode(folder) {
  const count = Number(folder.count) || 0;
  const row = el('li', {
    class: 'folder-row',
    role: 'button',
    tabindex: '0',
    dataset: { folderId: String(folder.id) },
    'aria-label': (folder.name || 'Folder') + ', ' + meetingsCount(count),
    onclick: () => openFolder(folder.id),
    onkeydown: (event) => {
      if (event.key === 'Enter') openFolder(folder.id);
    },
    ondragover: (event) => {
      if (!Array.from(event.dataTransfer.types || []).includes(FOLDER_DRAG_TYPE)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      row.classList.add('drop-target');
    },
    ondragleave: () => row.classList.remove('drop-target'),
    ondrop: (event) => {
      row.classList.remove('drop-target');
      const id = event.dataTransfer.getData(FOLDER_DRAG_TYPE);
      if (!id) return;
      event.preventDefault();
      fileMeetingInFolder(folder, id);
    },
  },
  folderIconNode(folder.icon, folder.color),
  el('span', { class: 'folder-name', text: folder.name || 'Folder' }),
  count > 0 ? el('span', { class: 'count', text: String(count) }) : null);
  return row;
}

function sharedWithWorkspacePane() {
  const box = el('div', { class: 'workspace-shared' }, el('h3', { text: folderT('space.workspace.sub') }));
  const paint = (items) => {
    if (!items.length) {
      box.append(el('p', { class: 'fine', text: folderT('folder.hint') }));
      return;
    }
    // Rows drawn as every other meeting list draws its rows: a tile, the title, the time.
    box.append(el('ul', { class: 'meeting-rows' }, items.map((item) => {
      const readable = item.readable === true;
      const link = !readable && isWebLink(item.url) ? item.url.trim() : null;
      const opens = readable || !!link;
      return el('li', {
        class: 'meeting-row shared-row' + (opens ? '' : ' disabled'),
        role: opens ? 'button' : null,
        tabindex: opens ? '0' : null,
        'aria-disabled': opens ? null : 'true',
        onclick: opens ? () => (readable ? openCapture(String(item.id)) : openExternal(link)) : null,
      },
      el('span', { class: 'row-tile tile-calendar', 'aria-hidden': 'true' }),
      el('span', { class: 'row-main' }, el('span', { class: 'row-title' }, el('span', { class: 'meeting-title', text: item.title || 'Untitled meeting' }))),
      el('span', { class: 'row-right' }, el('span', { class: 'row-date', text: item.captured_at ? formatTime(item.captured_at) : '' })));
    })));
  };
  const key = currentSessionKey();
  const held = workspaceShared.key === key ? workspaceShared.items : null;
  if (held) paint(held);
  if ((held && workspaceShared.fresh) || workspaceShared.loading) return box;
  const gen = folderGen;
  workspaceShared.loading = true;
  readOkOrNull('/api/desktop/v1/meetings/shared-with-workspace').then((body) => {
    if (gen !== folderGen) return;
    workspaceShared.loading = false;
    if (!body) {
      // No answer keeps what is shown until the page shows again.
      if (workspaceShared.key === key) workspaceShared.fresh = true;
      return;
    }
    workspaceShared = { key, items: Array.isArray(body.items) ? body.items : [], fresh: true, loading: false };
    // The page may have been drawn again meanwhile: the list on screen takes the answer.
    const shown = $('.workspace-shared');
    if (shown) shown.replaceWith(sharedWithWorkspacePane());
  });
  return box;
}

// The space page reads its list of meetings shared with everyone again each time it shows.
const meetingsArrivalBeforeSpaces = viewArrivals.meetings;
viewArrivals.meetings = () => {
  workspaceShared.fresh = false;
  meetingsArrivalBeforeSpaces();
};

// ---- Drag and drop ---------------------------------------------------------------------------------

// A meeting row becomes draggable when pressed, unless it is still syncing or only readable as a
// recap on the web.
function wireMeetingDrag() {
  document.addEventListener('pointerdown', (event) => {
    const row = event.target instanceof Element ? event.target.closest('.meeting-row[data-id]') : null;
    if (!row || row.draggable) return;
    if (row.classList.contains('pending') || row.dataset.recapOnly === '1') return;
    row.draggable = true;
  }, true);
  document.addEventListener('dragstart', (event) => {
    const row = event.target instanceof Element ? event.target.closest('.meeting-row[data-id]') : null;
    if (!row || !row.draggable || !event.dataTransfer) return;
    event.dataTransfer.setData(FOLDER_DRAG_TYPE, row.dataset.id);
    event.dataTransfer.effectAllowed = 'copy';
  });
}

async function fileMeetingInFolder(folder, meetingId) {
  const gen = folderGen;
  const result = await folderWrite('POST', apiRoute`folders/${folder.id}/items`, { meeting_id: meetingId });
  if (gen !== folderGen) return;
  if (!result.ok) {
    notify(result.message);
    return;
  }
  const name = folder.name || 'the folder';
  notify(Number(result.body.added) === 0 ? 'Already in ' + name + '.' : 'Added to ' + name + '.', 'info');
  await refreshFolders();
  if (gen === folderGen && currentView() === 'folder' && folderCurrent && String(folderCurrent.folder.id) === String(folder.id)) openFolder(folder.id);
}

// ---- The folder view -------------------------------------------------------------------------------

function folderHost() {
  return $('section.view[data-view="folder"]');
}

function folderUpButton() {
  const key = folderCurrent ? folderCurrent.folder.space : folderUpSpace;
  const listed = key && spaceByKey(key);
  return el('button', {
    type: 'button',
    class: 'link-button folder-up',
    text: listed ? (key === 'workspace' ? listed.label || spaceName(key) : spaceName(key)) : 'All meetings',
    onclick: () => (listed ? openFolderSpace(key) : (clearCaptureSpace(), switchView('meetings'))),
  });
}

async function openFolder(id) {
  const same = folderCurrent && String(folderCurrent.folder.id) === String(id);
  if (!same) {
    folderPerson = null;
    folderUpSpace = captureSpace ? captureSpace.key : folderCurrent ? folderCurrent.folder.space : null;
  }
  const seq = ++folderSeq;
  const gen = folderGen;
  const shown = same && currentView() === 'folder';
  if (!same) folderCurrent = null;
  switchView('folder');
  const host = folderHost();
  if (!shown) fill(host, folderUpButton(), el('p', { class: 'empty-line', text: 'Loading…' }));
  let response;
  try {
    response = await api(apiRoute`folders/${id}`);
  } catch {
    if (seq === folderSeq && gen === folderGen) fill(host, folderUpButton(), el('p', { class: 'empty-line', text: 'You’re offline. Reconnect to open this folder.' }));
    return;
  }
  if (seq !== folderSeq || gen !== folderGen) return;
  if (!response.ok) {
    folderCurrent = null;
    fill(host, folderUpButton(), el('p', { class: 'empty-line', text: 'This folder isn’t available.' }));
    if (response.status === 404) refreshFolders();
    return;
  }
  const body = await readJson(response);
  if (seq !== folderSeq || gen !== folderGen) return;
  if (!body.folder) {
    fill(host, folderUpButton(), el('p', { class: 'empty-line', text: 'This folder isn’t available.' }));
    return;
  }
  folderCurrent = { ...body, items: Array.isArray(body.items) ? body.items : [], people: Array.isArray(body.people) ? body.people : [] };
  folderMoreLoading = false;
  drawFolder();
  paintSpacesSide();
  askFollowView();
}

// The Ask panel asks over the folder on screen once it has loaded.
function folderAskScope() {
  return folderCurrent ? { id: folderCurrent.folder.id, name: folderCurrent.folder.name || '' } : null;
}

function folderSpaceTag(folder) {
  if (folder.space === 'workspace') return folderT('space.workspace.folder');
  if (folder.space === 'shared') return folder.role_label ? 'Shared · ' + folder.role_label : 'Shared folder';
  return 'My notes · only you';
}

function firstName(name) {
  return String(name || '').trim().split(/\s+/)[0] || '';
}

function rowIncludes(row, person) {
  if (Array.isArray(row.attendee_user_ids) && person.user_id) return row.attendee_user_ids.map(String).includes(String(person.user_id));
  const wanted = String(person.name || '').toLowerCase();
  return (Array.isArray(row.attendees) ? row.attendees : []).some((a) => {
    const values = typeof a === 'string' ? [a] : [a && a.name, a && a.email];
    return values.some((value) => value && String(value).toLowerCase() === wanted);
  });
}

function drawFolder() {
  const host = folderHost();
  if (!folderCurrent || !host) return;
  const { folder, items } = folderCurrent;
  const count = Number.isFinite(Number(folder.count)) ? Number(folder.count) : items.length;
  const rows = folderPerson ? items.filter((row) => rowIncludes(row, folderPerson)) : items;
  fill(host,
    folderUpButton(),
    el('header', { class: 'folder-head' },
      el('p', { class: 'fine' }, el('span', { class: 'chip', text: folderSpaceTag(folder) }), ' ' + meetingsCount(count)),
      el('div', { class: 'folder-title' },
        folder.can_manage
          ? el('button', { type: 'button', class: 'folder-tile', 'aria-label': 'Folder colour', onclick: (event) => openColorSwatches(event.currentTarget) }, folderIconNode(folder.icon, folder.color))
          : folderIconNode(folder.icon, folder.color),
        el('h1', { class: 'folder-name', text: folder.name || 'Folder' }),
        folderMenu(folder)),
      folder.description ? el('p', { class: 'subtitle', text: folder.description }) : null),
    folderPeoplePane(count),
    el('section', { class: 'folder-list' },
      el('header', { class: 'pane-head' },
        el('h2', {}, folderPerson ? 'With ' + firstName(folderPerson.name) : 'Meetings', ' ', el('span', { class: 'count', text: String(rows.length) })),
        el('span', { class: 'legend fine', text: '● Recorded · ○ Not recorded' }),
        el('span', { class: 'fine', text: 'Newest first' })),
      folderRowsNode(rows),
      folderCurrent.next_page
        ? el('button', { type: 'button', class: 'button', id: 'folder-more', disabled: folderMoreLoading, text: folderMoreLoading ? 'Loading…' : 'Show more', onclick: loadMoreFolder })
        : null));
}

function folderRowsNode(rows) {
  if (!rows.length) {
    if (folderPerson) return el('p', { class: 'empty-line', text: 'None of the meetings shown so far include ' + folderPerson.name + '.' });
    if (!folderCurrent.next_page) return el('p', { class: 'empty-line', text: 'Nothing here yet. Use Add to folder in a meeting’s ⋮ menu, or drag a meeting onto this folder on its space’s page.' });
    return null;
  }
  const list = el('ul', { class: 'meeting-rows' });
  for (const row of rows) {
    const node = timelineRow(row, {});
    ($('.row-right', node) || node).append(folderRowMenu(row));
    list.append(node);
  }
  return list;
}

function folderRowMenu(row) {
  const menu = el('div', { class: 'menu', role: 'menu', hidden: true },
    row.added_by ? el('p', { class: 'fine', text: 'Added by ' + row.added_by }) : null,
    row.visibility_note ? el('p', { class: 'fine', text: row.visibility_note }) : null,
    row.can_remove ? el('button', { type: 'button', role: 'menuitem', text: 'Take out of folder', onclick: () => takeOutOfFolder(row.id) }) : null);
  const trigger = el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Meeting in folder', 'aria-haspopup': 'menu', text: '⋯', onclick: () => (menu.hidden = !menu.hidden) });
  return el('span', { class: 'menu-wrap', onclick: (event) => event.stopPropagation() }, trigger, menu);
}

async function takeOutOfFolder(meetingId) {
  if (!folderCurrent) return;
  const id = folderCurrent.folder.id;
  const result = await folderWrite('DELETE', apiRoute`folders/${id}/items/${meetingId}`);
  if (!result.ok) {
    notify(result.message);
    return;
  }
  notify('Taken out of the folder.', 'info');
  await refreshFolders();
  openFolder(id);
}

function folderPeoplePane(total) {
  const me = String(meMemberId || '');
  const people = folderCurrent.people
    .map((person, index) => ({ person, index }))
    .filter(({ person }) => !(me && person.user_id && String(person.user_id) === me))
    .sort((a, b) => (Number(b.person.meetings) || 0) - (Number(a.person.meetings) || 0) || a.index - b.index)
    .map(({ person }) => person);
  if (!people.length) return null;
  const of = total || folderCurrent.items.length;
  return el('section', { class: 'folder-people' },
    el('header', { class: 'pane-head' }, el('h2', { text: 'People' }), el('span', { class: 'fine', text: 'Most meetings first · tap to filter' }),
      folderPerson ? el('button', { type: 'button', class: 'link-button', text: 'Show everyone', onclick: () => setFolderPerson(null) }) : null),
    el('ul', { class: 'people-chips' }, people.map((person) => {
      const chosen = folderPerson && folderPerson.key === (person.user_id || person.name);
      const meetings = Number(person.meetings) || 0;
      return el('li', {},
        el('button', {
          type: 'button',
          class: 'person-chip',
          'aria-pressed': chosen ? 'true' : 'false',
          title: (person.name || '') + ' · in ' + meetings + ' of ' + of + ' meetings',
          onclick: () => setFolderPerson(chosen ? null : person),
        },
        el('span', { class: 'avatar tint-' + personTint(person.user_id || person.name), text: initialsOf(person.name) || '·' }),
        el('span', { class: 'count', text: String(meetings) }),
        el('span', { class: 'person-name', text: firstName(person.name) })));
    })));
}

function setFolderPerson(person) {
  folderPerson = person ? { key: person.user_id || person.name, user_id: person.user_id || null, name: person.name || '' } : null;
  drawFolder();
}

async function loadMoreFolder() {
  if (folderMoreLoading || !folderCurrent || !folderCurrent.next_page) return;
  const seq = folderSeq;
  const gen = folderGen;
  const id = folderCurrent.folder.id;
  const page = folderCurrent.next_page;
  folderMoreLoading = true;
  drawFolder();
  let response;
  try {
    response = await api(apiRoute`folders/${id}` + '?page=' + encodeURIComponent(page));
  } catch {
    if (seq !== folderSeq || gen !== folderGen) return;
    folderMoreLoading = false;
    drawFolder();
    notify('You’re offline. Reconnect to load more.');
    return;
  }
  if (seq !== folderSeq || gen !== folderGen) return;
  const body = response.ok ? await readJson(response) : null;
  if (seq !== folderSeq || gen !== folderGen) return;
  folderMoreLoading = false;
  if (!body) {
    drawFolder();
    notify('Couldn’t load more. Try again.');
    return;
  }
  const known = new Set(folderCurrent.items.map((row) => String(row.id)));
  for (const row of Array.isArray(body.items) ? body.items : []) {
    if (known.has(String(row.id))) continue;
    known.add(String(row.id));
    folderCurrent.items.push(row);
  }
  folderCurrent.next_page = body.next_page || null;
  drawFolder();
}

// ---- The folder menu -----------------------------------------------------------------------------

function folderMenuItems(folder) {
  const items = [];
  if (folder.can_manage) items.push(['edit', 'Edit folder'], ['color', 'Folder colour']);
  if (folder.can_change_space && folder.space !== 'workspace') items.push(['to-workspace', 'Move to the workspace']);
  const makePrivate = Object.prototype.hasOwnProperty.call(folder, 'can_make_private') ? !!folder.can_make_private : !!folder.can_change_space && folder.space === 'workspace';
  if (makePrivate) items.push(['to-private', 'Move to My notes']);
  if (folder.can_manage) items.push(['delete', 'Delete folder']);
  return items;
}

function folderMenu(folder) {
  const items = folderMenuItems(folder);
  if (!items.length) return null;
  const list = el('div', { class: 'menu', role: 'menu', hidden: true },
    items.map(([key, label]) => el('button', {
      type: 'button',
      role: 'menuitem',
      class: key === 'delete' ? 'danger' : '',
      dataset: { folderMenu: key },
      text: label,
      onclick: () => {
        // The focus goes back to ⋮ first, so that a dialog the item opens returns it there.
        close(true);
        runFolderMenu(key, trigger);
      },
    })));
  const trigger = el('button', { type: 'button', class: 'icon-button', id: 'folder-menu-button', 'aria-haspopup': 'menu', 'aria-label': 'Folder menu', text: '⋮' });
  const wrap = el('div', { class: 'menu-wrap' }, trigger, list);
  const close = wirePopupMenu(wrap, trigger, list);
  return wrap;
}

function runFolderMenu(key, trigger) {
  if (!folderCurrent) return;
  const folder = folderCurrent.folder;
  const id = folder.id;
  const after = async (result) => {
    if (!result.ok) {
      notify(result.message);
      return;
    }
    await refreshFolders();
    openFolder(id);
  };
  if (key === 'edit') {
    openFolderDialog({
      title: 'Edit folder',
      intro: null,
      action: 'Save',
      initial: folder,
      submit: async (fields) => after(await folderWrite('PATCH', apiRoute`folders/${id}`, { name: fields.name, icon: fields.icon, description: fields.description })),
    });
  } else if (key === 'color') {
    openColorSwatches(trigger);
  } else if (key === 'to-workspace') {
    const label = workspaceLabel() || 'your workspace';
    openConfirmModal('Move this folder to the workspace?', 'Everyone in ' + label + ' will see this folder’s name and description. Meetings stay as private as they are.', 'Move it', false,
      async () => after(await folderWrite('PATCH', apiRoute`folders/${id}`, { space: 'workspace' })));
  } else if (key === 'to-private') {
    const others = Number(folderCurrent.others_item_count) || 0;
    const tail = others === 1 ? ' 1 meeting someone else added will be taken out.' : others > 1 ? ' ' + others + ' meetings other people added will be taken out.' : '';
    openConfirmModal('Move this folder to My notes?', 'Only you will see it.' + tail, 'Move it', false,
      async () => after(await folderWrite('PATCH', apiRoute`folders/${id}`, { space: 'private' })));
  } else if (key === 'delete') {
    openConfirmModal('Delete this folder?', 'The meetings stay exactly where they are. Only the folder goes.', 'Delete folder', true, async () => {
      const result = await folderWrite('DELETE', apiRoute`folders/${id}`);
      if (!result.ok) {
        notify(result.message);
        return;
      }
      const space = folder.space;
      for (const entry of folderSpaces || []) entry.folders = entry.folders.filter((f) => String(f.id) !== String(id));
      folderCurrent = null;
      paintSpacesSide();
      await refreshFolders();
      if (spaceByKey(space)) openFolderSpace(space);
      else {
        clearCaptureSpace();
        switchView('meetings');
      }
    });
  }
}

// Paints a colour everywhere the folder is drawn.
function paintFolderColor(id, color) {
  if (folderCurrent && String(folderCurrent.folder.id) === String(id)) folderCurrent.folder.color = color;
  for (const space of folderSpaces || []) for (const folder of space.folders) if (String(folder.id) === String(id)) folder.color = color;
  drawFolder();
  if (captureSpace && currentView() === 'meetings') renderCapturesView();
}

function openColorSwatches(anchor) {
  if (!folderCurrent || $('.color-swatches')) return;
  const id = folderCurrent.folder.id;
  const before = folderColor(folderCurrent.folder.color);
  const close = () => {
    box.remove();
    document.removeEventListener('keydown', onKey, true);
  };
  const onKey = (event) => {
    if (event.key !== 'Escape') return;
    event.stopPropagation();
    close();
  };
  const box = el('div', { class: 'color-swatches', role: 'menu', 'aria-label': 'Folder colour' },
    FOLDER_COLORS.map(([key, label]) => el('button', {
      type: 'button',
      role: 'menuitemradio',
      class: 'swatch tint-' + key,
      'aria-checked': key === before ? 'true' : 'false',
      'aria-label': label,
      dataset: { color: key },
      onclick: async () => {
        close();
        if (key === before) return;
        paintFolderColor(id, key);
        const result = await folderWrite('PATCH', apiRoute`folders/${id}`, { color: key });
        if (!result.ok) {
          paintFolderColor(id, before);
          notify(result.message === FOLDER_WRITE_FAILED ? 'Couldn’t change the colour. Try again.' : result.message);
        }
      },
    })));
  document.addEventListener('keydown', onKey, true);
  (anchor && anchor.parentElement ? anchor.parentElement : folderHost()).append(box);
  const first = $('button', box);
  if (first) first.focus();
}

// ---- New and edited folders ------------------------------------------------------------------

function openNewFolderDialog(space) {
  const intro = space === 'workspace'
    ? 'Everyone in the workspace will see this folder. A folder never shares a meeting: people only see the meetings in it they can already open.'
    : space === 'shared'
      ? 'Only you will see this folder until you share it. Choose who sees it from the folder’s Access tab on the web.'
      : 'Only you will see this folder.';
  openFolderDialog({
    title: 'New folder',
    intro,
    action: 'Make folder',
    initial: {},
    submit: async (fields) => {
      const result = await folderWrite('POST', '/api/desktop/v1/folders', { name: fields.name, space, icon: fields.icon || null, description: fields.description || null });
      if (!result.ok) {
        notify(result.message === FOLDER_WRITE_FAILED ? 'Couldn’t make that folder.' : result.message);
        return;
      }
      await refreshFolders();
      if (result.body.folder && result.body.folder.id !== undefined) openFolder(result.body.folder.id);
    },
  });
}

function openFolderDialog({ title, intro, action, initial, submit }) {
  let icon = initial.icon || '';
  const preview = el('span', { class: 'icon-preview' });
  const showIcon = () => fill(preview, folderIconNode(icon, initial.color));
  showIcon();
  const name = el('input', { type: 'text', class: 'field', maxlength: '80', 'aria-label': 'Folder name', placeholder: 'Folder name', value: initial.name || '' });
  const description = el('textarea', { class: 'field', maxlength: '500', 'aria-label': 'Description', placeholder: 'Description (optional). kivo never reads it when you ask about the folder.' });
  description.value = initial.description || '';
  const picker = iconPicker((value) => {
    icon = value;
    showIcon();
  });
  const body = el('div', { class: 'folder-dialog' }, intro ? el('p', { text: intro }) : null, el('div', { class: 'icon-field' }, preview, picker), name, description);
  openActionModal(title, body, action, async () => {
    const trimmed = name.value.trim();
    if (!trimmed) return false;
    await submit({ name: trimmed.slice(0, 80), icon, description: description.value.trim().slice(0, 500) });
    return true;
  }, { fields: true, required: 'Give the folder a name.' });
}

function iconPicker(pick) {
  const panel = el('div', { class: 'icon-panel' });
  const tabs = el('div', { class: 'chip-row', role: 'tablist' });
  const showIcons = () => fill(panel, el('div', { class: 'icon-grid' }, FOLDER_ICONS.map(([key, label, glyph]) =>
    el('button', { type: 'button', class: 'icon-choice', 'aria-label': label, title: label, dataset: { icon: key }, text: glyph, onclick: () => pick(key) }))));
  const showEmoji = () => {
    fill(panel, el('p', { class: 'fine', text: 'Loading…' }));
    loadEmojiPicker().then(() => {
      const element = document.createElement('emoji-picker');
      element.setAttribute('data-source', 'emoji-picker/data.json');
      element.classList.add(document.documentElement.dataset.theme === 'light' ? 'light' : 'dark');
      element.addEventListener('emoji-click', (event) => pick(event.detail && event.detail.unicode ? event.detail.unicode : ''));
      fill(panel, element);
    }, () => fill(panel, el('p', { class: 'fine', text: 'The emoji picker didn’t load. Pick an icon instead.' })));
  };
  const tab = (label, show) => el('button', {
    type: 'button', role: 'tab', class: 'filter-chip', text: label,
    onclick: (event) => {
      for (const other of $$('[role="tab"]', tabs)) other.setAttribute('aria-selected', String(other === event.currentTarget));
      show();
    },
  });
  tabs.append(tab('Icons', showIcons), tab('Emoji', showEmoji), el('button', { type: 'button', class: 'link-button', text: 'Use default', onclick: () => pick('') }));
  showIcons();
  return el('div', { class: 'icon-picker' }, tabs, panel);
}

// The emoji picker is a web component shipped with the page. It loads from the page's own files the
// first time the tab opens: the page carries its script tags, with their integrity, inside a
// template, so the page's script policy admits them and nothing is fetched from the network.
let emojiPickerLoading = null;

function loadEmojiPicker() {
  if (window.customElements && window.customElements.get('emoji-picker')) return Promise.resolve();
  if (emojiPickerLoading) return emojiPickerLoading;
  const template = $('#emoji-picker-scripts');
  const sources = template ? Array.from(template.content.querySelectorAll('script')) : [];
  if (!sources.length) return Promise.reject(new Error('no emoji picker'));
  const load = (source) => new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.type = 'module';
    if (source.integrity) script.integrity = source.integrity;
    script.src = source.getAttribute('src');
    script.onload = resolve;
    script.onerror = reject;
    document.head.append(script);
  });
  emojiPickerLoading = sources.reduce((chain, source) => chain.then(() => load(source)), Promise.resolve())
    .then(() => window.customElements.whenDefined('emoji-picker'))
    .catch((error) => {
      emojiPickerLoading = null;
      throw error;
    });
  return emojiPickerLoading;
}

// ---- Add to folder (a meeting's menu) ----------------------------------------------------------

function folderSpaceName(key, label) {
  if (key === 'private') return 'My notes';
  if (key === 'shared') return 'Shared';
  return label || 'Workspace';
}

async function openAddToFolderModal(meetingId) {
  const gen = folderGen;
  const body = await readOkOrNull(apiRoute`meetings/${meetingId}/folders`);
  if (gen !== folderGen) return;
  if (!body || !Array.isArray(body.folders)) {
    notify('Couldn’t load your folders. Try again.');
    return;
  }
  const label = typeof body.workspace_label === 'string' && body.workspace_label ? body.workspace_label : 'Workspace';
  const series = !!body.is_series;
  const rows = body.folders.map((folder) => {
    const box = el('input', { type: 'checkbox', checked: !!folder.in, disabled: !!folder.in && !folder.can_remove, dataset: { folderId: String(folder.id) } });
    const future = series ? el('input', { type: 'checkbox', checked: !!folder.auto_add, disabled: !box.checked }) : null;
    box.addEventListener('change', () => {
      if (future) future.disabled = !box.checked;
      syncNote();
    });
    return { folder, box, future };
  });
  const newName = el('input', { type: 'text', class: 'field', maxlength: '80', placeholder: 'New folder name', 'aria-label': 'New folder name' });
  const where = body.can_use_workspace
    ? el('select', { class: 'field', 'aria-label': 'Where the new folder goes' },
      el('option', { value: 'private', text: 'Just me (My notes)' }),
      el('option', { value: 'workspace', text: folderT('space.workspace.sub', { workspace: label }) }))
    : null;
  const newFuture = series ? el('input', { type: 'checkbox' }) : null;
  const note = el('p', { class: 'fine', hidden: true, text: folderT('folder.private_meeting') });
  const syncNote = () => {
    const show = !!body.is_private && !!body.can_use_workspace &&
      (rows.some((row) => row.box.checked && row.folder.space !== 'private') || (!!newName.value.trim() && !!where && where.value === 'workspace'));
    note.hidden = !show;
  };
  newName.addEventListener('input', syncNote);
  if (where) where.addEventListener('change', syncNote);
  const content = el('div', { class: 'add-to-folder' },
    rows.length
      ? el('ul', { class: 'folder-checks' }, rows.map(({ folder, box, future }) => el('li', {},
        el('label', {}, box, ' ', el('span', { text: folder.name || 'Folder' }), ' ', el('span', { class: 'fine', text: folderSpaceName(folder.space, label) })),
        future ? el('label', { class: 'fine' }, future, ' Future meetings too') : null)))
      : el('p', { class: 'fine', text: 'No folders yet. Name one below.' }),
    newName,
    where,
    newFuture ? el('label', { class: 'fine' }, newFuture, ' Also add future meetings of this series to the new folder') : null,
    note);
  syncNote();
  openActionModal('Add to folder', content, 'Save', () => {
    saveMeetingFolders(meetingId, gen, rows, { name: newName.value.trim(), space: where ? where.value : 'private', future: newFuture ? newFuture.checked : false, series });
    return true;
  }, { fields: true });
}

// Saves in order, and stops at once when the member changes underneath.
async function saveMeetingFolders(meetingId, gen, rows, fresh) {
  const fail = (result) => notify(result.message === FOLDER_WRITE_FAILED ? 'Couldn’t save your folders.' : result.message);
  const steps = [];
  if (fresh.name) {
    const made = await folderWrite('POST', '/api/desktop/v1/folders', { name: fresh.name.slice(0, 80), space: fresh.space, icon: null, description: null });
    if (gen !== folderGen) return;
    if (!made.ok) return fail(made);
    const id = made.body.folder && made.body.folder.id;
    steps.push({ folder: { id, in: false, can_remove: true, auto_add: false }, ticked: true, future: fresh.future });
  }
  for (const row of rows) steps.push({ folder: row.folder, ticked: row.box.checked, future: row.future ? row.future.checked : null });
  for (const step of steps) {
    const { folder, ticked } = step;
    let result = null;
    if (ticked && !folder.in) result = await folderWrite('POST', apiRoute`folders/${folder.id}/items`, { meeting_id: meetingId });
    else if (!ticked && folder.in && folder.can_remove) result = await folderWrite('DELETE', apiRoute`folders/${folder.id}/items/${meetingId}`);
    if (gen !== folderGen) return;
    if (result && !result.ok) return fail(result);
    if (fresh.series && ticked && step.future !== null && step.future !== !!folder.auto_add) {
      result = await folderWrite('PUT', apiRoute`folders/${folder.id}/rules`, { meeting_id: meetingId, on: step.future });
      if (gen !== folderGen) return;
      if (!result.ok) return fail(result);
    }
  }
  notify('Folders saved.', 'info');
  refreshFolders();
}

// ---- Sign-out and a switch of member -----------------------------------------------------------

function resetFolderState() {
  folderGen++;
  folderSeq++;
  folderPerson = null;
  folderSpaces = null;
  folderCurrent = null;
  folderLastRefresh = 0;
  folderMoreLoading = false;
  workspaceShared = { key: null, items: null, fresh: false, loading: false };
  paintSpacesSide();
  captureSpace = null;
  captureFilter = 'all';
  captureRecorded = 'all';
  const host = folderHost();
  if (host) fill(host, el('p', { class: 'empty-line', text: 'Pick a folder from the sidebar.' }));
  for (const layer of $$('.modal-layer')) if ($('.folder-dialog, .add-to-folder', layer)) layer.remove();
  for (const box of $$('.color-swatches')) box.remove();
}

function wireFolders() {
  wireMeetingDrag();
  // Any other sidebar destination leaves a space page.
  const rail = $('#rail');
  if (rail) rail.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-nav], #brand') : null;
    if (target) clearCaptureSpace();
  }, true);
  window.addEventListener('focus', () => {
    if (getToken() && Date.now() - folderLastRefresh >= FOLDER_FOCUS_REFRESH_MS) refreshFolders();
  });
  const earlierBack = backLabelHook;
  backLabelHook = (origin) => {
    if (origin === 'folder' && folderCurrent) return folderCurrent.folder.name || 'Folder';
    // The meetings list scoped to a space returns to that space's page.
    const space = origin === 'meetings' && captureSpace ? spaceByKey(captureSpace.key) : null;
    if (space) return spaceLabel(space);
    return typeof earlierBack === 'function' ? earlierBack(origin) : null;
  };
}

wireFolders();
onMemberRecord(() => refreshFolders());
onMemberReset(resetFolderState);
signedInRefreshers.folders = () => refreshFolders();
