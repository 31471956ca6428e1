// Main page: what every meetings surface shares: meeting apps and call links, who can read a
// meeting (the audience words), day labels, the meeting row, the load-failure card and the rail's
// Action items count.

// ---- Meeting apps -------------------------------------------------------------------------------

const MEETING_APPS = [
  { key: 'zoom', name: 'Zoom', match: (host) => hostIn(host, 'zoom.us') || hostIn(host, 'zoomgov.com') },
  { key: 'meet', name: 'Google Meet', match: (host) => host === 'meet.google.com' },
  { key: 'teams', name: 'Microsoft Teams', match: (host) => hostIn(host, 'teams.microsoft.com') || host === 'teams.live.com' },
  { key: 'slack', name: 'Slack', match: (host, path) => hostIn(host, 'slack.com') && path.startsWith('/huddle') },
  { key: 'webex', name: 'Webex', match: (host) => hostIn(host, 'webex.com') },
];

// The host is the domain itself or one of its subdomains ("zoom.us.evil.example" is neither).
function hostIn(host, domain) {
  return host === domain || host.endsWith('.' + domain);
}

function meetingApp(url) {
  if (!isWebLink(url)) return null;
  let parsed;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  const host = parsed.hostname.toLowerCase();
  return MEETING_APPS.find((app) => app.match(host, parsed.pathname)) || null;
}

function joinTitle(url) {
  const app = meetingApp(url);
  return app ? 'Join on ' + app.name : 'Open the meeting link';
}

// The app's logo for a Join button, or nothing for an unknown app.
function joinMark(url) {
  const app = meetingApp(url);
  return app ? el('img', { class: 'app-logo', src: 'meeting-apps/' + app.key + '.svg', alt: '', width: 14, height: 14 }) : null;
}

// A call link opens in the meeting app's own app where the backend can, else in the browser.
async function openCallLink(url) {
  if (!isWebLink(url)) return;
  if (bridge()) {
    try {
      await invoke('open_call_link', { url: url.trim() });
      return;
    } catch {
      // Falls back to the browser.
    }
  }
  await openExternal(url.trim());
}

// ---- Who can read a meeting ---------------------------------------------------------------------

// Built-in audience words; the service may send newer ones once per sign-in.
const KIVO_MEETINGS_AUDIENCE_COPY = {
  version: 6,
  copy: {
    'audience.private': 'Private · only you',
    'audience.private.short': 'Private',
    'audience.shared.short': 'Shared',
    'audience.shared.alone': 'Shared · nobody else on it yet',
    'audience.shared.one': 'Shared with {name}',
    'audience.shared.two': 'Shared with {name} and {other}',
    'audience.shared.many': {
      one: 'Shared with {name} and 1 other',
      other: 'Shared with {name} and {n} others',
    },
    'audience.everyone': 'Everyone in {workspace}',
    'audience.everyone.short': 'Everyone',
    'who.title': 'Who can see this',
    'who.you': 'You',
    'who.only_you': 'Only you',
    'who.link.workspace': 'Anyone in {workspace} with the recap link',
    'who.link.invited': 'People you invited with the recap link',
    'who.link.public': 'Anyone with the recap link',
    'who.hiring': 'The hiring team for this role',
    'who.notes': 'Your typed notes are only ever yours.',
    'who.everyone': 'Plus everyone in {workspace}',
    'filter.aria': 'Who can see',
    'filter.all': 'All',
    'filter.private': 'Private',
    'filter.shared': 'Shared',
    'filter.everyone': 'Everyone',
    'merge.title': 'Merge into a shared meeting',
    'merge.target': 'Merge into',
    'merge.none': 'No shared meetings to merge into yet. A meeting has to be on your calendar, or shared with the people on it, before you can merge a private recording into it.',
    'merge.description': 'Copies this recording onto the shared meeting you pick and re-summarises it, handy when the kivo bot missed the call or you logged it twice. Your private copy stays here.',
    'merge.confirm': {
      one: '1 person on this meeting will be able to read your transcript. Your typed notes stay private.',
      other: '{n} people on this meeting will be able to read your transcript. Your typed notes stay private.',
    },
    'merge.confirm.alone': 'No one else is on this meeting yet, so only you can read your transcript there. Your typed notes stay private.',
    'merge.confirm.everyone': 'Everyone in {workspace} will be able to read your transcript. Your typed notes stay private.',
    'assign.private': {
      one: 'This meeting is private, so its action items stay with you. Share it with the 1 other person on it to assign items to them.',
      other: 'This meeting is private, so its action items stay with you. Share it with the {n} other people on it to assign items to them.',
    },
    'assign.private.alone': 'This meeting is private, so its action items stay with you.',
    'assign.private.merged': 'This private copy is merged into a shared meeting. Assign its action items there.',
    'space.private.sub': 'Only you',
    'space.shared.sub': 'You and people you choose',
    'space.workspace.sub': 'Everyone in {workspace}',
    'space.workspace.folder': '{workspace} folder',
    'folder.hint': 'Folders sort meetings; they don\'t change who can see them.',
    'folder.note.private': 'Only you can see this folder.',
    'folder.note.shared': 'People you share this folder with see it, and only the meetings they can already read.',
    'folder.note.private_link': 'Anyone with the link sees this folder, and only the meetings they can already read.',
    'folder.note.recap': 'Adding a meeting here doesn\'t share its recap.',
    'folder.private_meeting': 'Still only you can read it; the folder just keeps it in order.',
    'share.who': 'Who can read it',
    'meetings.sub': 'Every meeting you can open.',
    'promote.title': 'Share with the people on this meeting?',
    'promote.body': 'The people on this meeting will be able to read its recap and transcript. Your typed notes stay private.',
    'promote.action': 'Share',
    'promote.button': 'Share with the people on this meeting',
    'attach.title': 'Record into this shared meeting?',
    'attach.action': 'Record',
    'record.live.notice': 'Recording into this meeting. The people on it will be able to read the transcript.',
    'everyone.action': 'Share with {workspace}',
    'everyone.confirm': {
      one: 'Everyone in {workspace} (1 person) will be able to read this meeting\u2019s recap and transcript. Typed notes stay private.',
      other: 'Everyone in {workspace} ({n} people) will be able to read this meeting\u2019s recap and transcript. Typed notes stay private.',
    },
    'everyone.stop': 'Stop sharing with {workspace}',
    'everyone.shared': 'Everyone in {workspace} can read this meeting now.',
    'everyone.stopped': 'Only the people on this meeting can read it now.',
    // No built-in words: until the service fills it, the first-run screen says its own line.
    'firstrun': '',
  },
};
let audienceCopy = { version: KIVO_MEETINGS_AUDIENCE_COPY.version, copy: { ...KIVO_MEETINGS_AUDIENCE_COPY.copy } };
let audienceWorkspace = '';
let audienceCopyLoadedFor = '';

// The words for a key: `one` when n is 1, placeholders filled from `vars`, unknown ones left.
function audienceT(key, vars) {
  const values = vars || {};
  let text = audienceCopy.copy[key];
  if (text === undefined) return key;
  if (text && typeof text === 'object') text = values.n === 1 && text.one !== undefined ? text.one : text.other;
  return String(text == null ? '' : text).replace(/\{(\w+)\}/g, (whole, name) => {
    if (name === 'workspace') return values.workspace || audienceWorkspace || 'your workspace';
    return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}

async function loadAudienceCopy() {
  const token = getToken();
  if (!token || audienceCopyLoadedFor === token) return;
  audienceCopyLoadedFor = token;
  try {
    const response = await api('/api/desktop/v1/meetings/audience-copy');
    if (!response.ok || getToken() !== token) return;
    const body = await response.json();
    if (typeof body.workspace === 'string') audienceWorkspace = body.workspace;
    // The Stories merge rule: an older or malformed map keeps the built-in words, and a served text
    // that needs a placeholder the built-in one lacks is left out (nothing here would fill it).
    audienceCopy = storiesMergeCopy(KIVO_MEETINGS_AUDIENCE_COPY, body.copy);
    paintAudienceWords();
  } catch {
    // The built-in words stay.
  }
}

// Elements marked with an audience key take the current words, always as text.
function paintAudienceWords(root) {
  for (const node of $$('[data-audience-key]', root)) node.textContent = audienceT(node.dataset.audienceKey);
}

function audienceOf(meeting) {
  const readers = meeting && meeting.readers;
  const audience = readers && readers.audience;
  if (audience === 'private' || audience === 'shared' || audience === 'everyone') return audience;
  if (meeting && typeof meeting.visibility === 'string') return meeting.visibility === 'private' ? 'private' : 'shared';
  return meeting && meeting.kind === 'meeting' ? 'shared' : 'private';
}

function audienceLabel(meeting) {
  const label = meeting && meeting.readers && meeting.readers.label;
  if (typeof label === 'string' && label) return label;
  return audienceOf(meeting) === 'private' ? audienceT('audience.private') : audienceT('audience.shared.short');
}

function audienceOthers(meeting) {
  const count = Number(meeting && meeting.readers && meeting.readers.count);
  return Number.isFinite(count) && count > 0 ? count - 1 : 0;
}

function readerExtras(meeting) {
  const extra = meeting && meeting.readers && meeting.readers.extra;
  return Array.isArray(extra) ? extra.filter((line) => typeof line === 'string' && line.trim()) : [];
}

// What a recording joining this meeting would expose, as one paragraph.
function audienceConfirm(meeting) {
  const extras = readerExtras(meeting);
  const others = audienceOthers(meeting);
  if (audienceOf(meeting) === 'everyone') {
    const everyone = audienceT('who.everyone');
    return [audienceT('merge.confirm.everyone'), ...extras.filter((line) => line !== everyone)].join(' ');
  }
  if (!others && extras.length) return [...extras, audienceT('who.notes')].join(' ');
  return [others ? audienceT('merge.confirm', { n: others }) : audienceT('merge.confirm.alone'), ...extras].join(' ');
}

// ---- Days, states and the meeting row ---------------------------------------------------------

function startOfLocalDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

function daysFromToday(value, now) {
  const ms = parseMs(value);
  if (Number.isNaN(ms)) return NaN;
  const today = startOfLocalDay(now || new Date()).getTime();
  return Math.round((startOfLocalDay(new Date(ms)).getTime() - today) / 86400000);
}

// "Today", "Yesterday", else the short day ("Mon 14 Jul"); "Earlier" when unreadable.
function dayLabel(value, now) {
  const days = daysFromToday(value, now);
  if (Number.isNaN(days)) return 'Earlier';
  if (days === 0) return 'Today';
  if (days === -1) return 'Yesterday';
  return formatDate(parseMs(value), 'weekdayDay');
}

// "Today", "Tomorrow", else the short date; "Upcoming" when unreadable.
function dayLabelFuture(value, now) {
  const days = daysFromToday(value, now);
  if (Number.isNaN(days)) return 'Upcoming';
  if (days === 0) return 'Today';
  if (days === 1) return 'Tomorrow';
  return formatDate(parseMs(value), 'weekdayDay');
}

const ENDED_STATUSES = new Set(['completed', 'cancelled', 'missed']);
const RECORDED_STATUSES = new Set(['queued', 'running', 'failed', 'held', 'skipped', 'nothing_heard', 'catching_up']);

function hasEnded(row, now) {
  if (row.upcoming) return false;
  if (ENDED_STATUSES.has(row.status)) return true;
  const end = parseMs(row.ends_at);
  if (Number.isNaN(end)) return true;
  const start = parseMs(row.captured_at);
  const effectiveEnd = !Number.isNaN(start) && end <= start ? start + 3600000 : end;
  return (now == null ? Date.now() : now) >= effectiveEnd;
}

function isForwardLane(row) {
  return !!(row.upcoming || row.today);
}

function isRecorded(row) {
  return !!(row.pending || row.has_summary || row.has_capture === true || RECORDED_STATUSES.has(row.summary_status));
}

// Drawn as not recorded: the service says there is no capture, and nothing else says otherwise.
function isNotRecorded(row) {
  return row.has_capture === false && !isRecorded(row) && hasEnded(row);
}

function rowStatus(row) {
  if (row.pending) return 'Writing it up…';
  if (row.upcoming) return 'Upcoming';
  if (row.has_summary) return 'Summarised';
  switch (row.summary_status) {
    case 'queued':
    case 'running':
      return 'Writing your notes…';
    case 'failed':
      return 'Notes didn’t finish — open to try again';
    case 'held':
      return 'Waiting on organizer review';
    case 'skipped':
      return 'Nothing to summarise';
    case 'nothing_heard':
      return 'Nothing was heard';
    case 'catching_up':
      return 'Finishing the transcript';
    default:
      break;
  }
  if (!hasEnded(row)) return 'On now';
  if (row.has_capture === true) return 'Captured';
  if (row.has_capture === false) return '';
  return 'No notes yet';
}

function attendeeName(person) {
  if (typeof person === 'string') return person;
  if (!person || typeof person !== 'object') return '';
  return String(person.name || person.email || '');
}

function initialsOf(name) {
  return String(name || '')
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => Array.from(word)[0].toUpperCase())
    .join('');
}

// A face: the photo when it is an https image, else initials.
function faceEl(name, avatarUrl, extraClass) {
  const node = el('span', { class: 'face' + (extraClass ? ' ' + extraClass : ''), 'aria-hidden': 'true' });
  if (typeof avatarUrl === 'string' && /^https:\/\//i.test(avatarUrl)) node.append(el('img', { src: avatarUrl, alt: '' }));
  else node.textContent = initialsOf(name) || '·';
  return node;
}

// Meeting rows. `options.date`: "time" (clock), "date" (clock today, else the day label), else
// the local date and time. Every title and name is set as text.
function timelineRows(rows, options) {
  const opts = options || {};
  const list = el('ul', { class: 'meeting-rows' });
  for (const row of rows) list.append(timelineRow(row, opts));
  return list;
}

function timelineRow(row, opts) {
  const names = (Array.isArray(row.attendees) ? row.attendees : []).map(attendeeName).filter(Boolean);
  const status = rowStatus(row);
  const notRecorded = isNotRecorded(row);
  const ahead = !hasEnded(row);
  const tile = notRecorded ? 'hollow' : isRecorded(row) ? 'wave' : ahead ? 'calendar' : row.kind === 'note' ? 'pen' : 'calendar';
  const who = names.slice(0, 3).join(' · ') + (names.length > 3 ? ' +' + (names.length - 3) : '');
  const sub = [who, status].filter(Boolean).join(' · ');
  const item = el('li', {
    class: 'meeting-row' + (notRecorded ? ' not-recorded' : '') + (row.pending ? ' pending' : ''),
    role: row.pending ? null : 'button',
    tabindex: row.pending ? null : '0',
    dataset: { id: String(row.id) },
  },
  el('span', { class: 'row-tile tile-' + tile, 'aria-hidden': 'true' }),
  el('span', { class: 'row-main' },
    el('span', { class: 'row-title' },
      el('span', { class: 'meeting-title', text: row.title || 'Untitled meeting' }),
      row.is_recurring && row.recurrence ? el('span', { class: 'chip recurrence', text: row.recurrence }) : null),
    el('span', { class: 'row-sub' }, names.length ? faceEl(names[0], row.partner_avatar_url, 'small') : null, el('span', { class: 'person-name', text: sub }))),
  );
  if (isWebLink(row.recap_url)) item.dataset.recapOnly = '1';
  const joinable = (row.joinable !== undefined ? !!row.joinable : row.kind === 'meeting' && !!row.upcoming) && isWebLink(row.conference_url);
  const right = el('span', { class: 'row-right' });
  if (joinable) {
    const soon = parseMs(row.captured_at) - Date.now() <= 600000;
    right.append(el('button', {
      type: 'button',
      class: 'button join' + (soon ? ' join-soon' : ''),
      title: joinTitle(row.conference_url),
      onclick: (event) => {
        event.stopPropagation();
        openCallLink(row.conference_url);
      },
    }, joinMark(row.conference_url), 'Join'));
  }
  right.append(el('span', { class: 'row-date', text: rowDate(row, opts.date) }));
  const open = rowOpenCount(row);
  if (open > 0) right.append(el('span', { class: 'row-open', text: open + ' open' }));
  item.append(right);
  if (!row.pending) {
    item.addEventListener('click', () => {
      if (isWebLink(row.recap_url)) openExternal(row.recap_url.trim());
      else if (typeof openCapture === 'function') openCapture(row.id);
    });
  }
  return item;
}

function rowDate(row, form) {
  const ms = parseMs(row.captured_at);
  if (Number.isNaN(ms)) return '';
  if (form === 'time') return clockTime(ms);
  if (form === 'date') return daysFromToday(ms) === 0 ? clockTime(ms) : dayLabel(ms);
  return formatTime(ms);
}

// ---- Long lists ---------------------------------------------------------------------------------

// Long lists draw what fits the first screens at once and the rest in chunks after the first paint;
// a newer paint of the same list drops the chunks still queued for the older one.
const FIRST_PAINT_ROWS = 60;
const LATER_ROWS_CHUNK = 400;
const deferredPaints = new Map();

function deferRows(key, jobs) {
  const gen = (deferredPaints.get(key) || 0) + 1;
  deferredPaints.set(key, gen);
  let next = 0;
  const step = () => {
    if (deferredPaints.get(key) !== gen) return;
    const end = Math.min(jobs.length, next + LATER_ROWS_CHUNK);
    for (; next < end; next++) jobs[next]();
    if (next < jobs.length) setTimeout(step, 0);
  };
  if (jobs.length) setTimeout(step, 0);
}

// ---- The load-failure card and the rail count ------------------------------------------------

function renderLoadFailure(host, what, retry) {
  const offline = navigator.onLine === false;
  fill(host,
    el('div', { class: 'load-failure', role: 'alert' },
      el('h3', { text: 'Couldn’t load ' + what }),
      el('p', { text: offline ? 'You’re offline. Your captures are safe on this Mac and will sync when you reconnect.' : 'kivo didn’t answer. Nothing is lost — try again.' }),
      el('button', { type: 'button', class: 'button', text: 'Try again', onclick: () => retry() })),
  );
}

function setNavCount(count) {
  const item = $('[data-nav="actions"]');
  if (!item) return;
  let badge = $('.nav-count', item);
  if (!count) {
    if (badge) badge.remove();
    return;
  }
  if (!badge) {
    badge = el('span', { class: 'nav-count' });
    item.append(' ', badge);
  }
  badge.textContent = String(count);
}

// Reads a service answer: the parsed body of a 2xx, else null (never an empty list).
async function readOk(path) {
  const response = await api(path);
  if (!response.ok) return null;
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// The same, with no answer at all (offline) read as null too.
async function readOkOrNull(path) {
  try {
    return await readOk(path);
  } catch {
    return null;
  }
}

// The service's audience words, asked once per sign-in (a later call for the same bearer does nothing).
signedInRefreshers.audience = () => loadAudienceCopy();
onMemberReset(() => {
  audienceCopyLoadedFor = '';
  audienceWorkspace = '';
  audienceCopy = { version: KIVO_MEETINGS_AUDIENCE_COPY.version, copy: { ...KIVO_MEETINGS_AUDIENCE_COPY.copy } };
  setNavCount(0);
});

// ---- Dialogs ------------------------------------------------------------------------------------

// Whether the member's last input was a key rather than the pointer. Focus that the page moves for
// a member at the keyboard (Tab kept inside a dialog, a closed dialog giving the focus back) shows
// its ring, as focus moved by Tab itself does; after the pointer it shows none.
let lastInputByKey = false;
document.addEventListener('keydown', () => { lastInputByKey = true; }, true);
document.addEventListener('pointerdown', () => { lastInputByKey = false; }, true);

function focusForKeys(node, options) {
  node.focus(lastInputByKey ? { ...options, focusVisible: true } : options);
}

// A closed layer gives the focus back to the control that opened it, when that is still on screen
// and can take it; otherwise to the view on screen, so that the next Tab goes on from a place the
// member can see instead of from a focus that vanished with the layer. The view itself, not its
// heading: a view redraws its contents (a sign-in fills Home), and a focused node that is redrawn
// away drops the focus again.
function giveFocusBack(node) {
  if (canTakeFocus(node)) {
    focusForKeys(node);
    return;
  }
  const view = $('section.view.active:not([hidden])') || $('section.view:not([hidden])');
  if (!view) return;
  // Focusable by script only: a place to stand, not a Tab stop.
  if (!view.hasAttribute('tabindex')) view.setAttribute('tabindex', '-1');
  view.focus({ preventScroll: true });
}

function canTakeFocus(node) {
  return !!node && node !== document.body && typeof node.focus === 'function' && node.isConnected &&
    node.getClientRects().length > 0 && !node.closest('[inert], [hidden]');
}

// The keyboard of every dialog on the page: while its layer shows and no other stands over it,
// Escape closes it, Enter ticks a check box as Space does, and Tab and Shift+Tab go round its own
// controls, never to the page behind. A control inside that handles a key itself (a list that
// closes on Escape) keeps it; a focus that fell out of the dialog (a click on the backdrop, a
// pressed control that went away) is brought back by Tab, and Escape still closes. The listener on
// the document leaves with the layer.
function holdDialogKeys(layer, dialog, close) {
  const covered = () => $$('.modal-layer').some((other) => other !== layer && layer.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING);
  const onKey = (event) => {
    if (!layer.isConnected) {
      document.removeEventListener('keydown', onKey);
      return;
    }
    if (event.defaultPrevented || layer.hidden || covered()) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === 'Tab') {
      keepTabInside(event, dialog);
    } else if (event.key === 'Enter' && event.target instanceof HTMLInputElement && event.target.type === 'checkbox' && dialog.contains(event.target)) {
      event.preventDefault();
      event.target.click();
    }
  };
  document.addEventListener('keydown', onKey);
}

function keepTabInside(event, dialog) {
  const focusable = $$('button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex="0"]', dialog)
    .filter((node) => node.getClientRects().length > 0);
  if (!focusable.length) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const inside = dialog.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    last.focus({ focusVisible: true });
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    first.focus({ focusVisible: true });
  }
}

// A modal with a title, a message or body, Cancel and the action. The focus stays inside while it
// is open and returns where it was; a confirm lands on Cancel, never on the action. `submit` may
// answer false (or a promise of false) to keep the dialog open with its `required` line.
function openActionModal(title, body, buttonText, submit, options) {
  const opts = options || {};
  const before = document.activeElement;
  const titleId = 'modal-title-' + Math.random().toString(36).slice(2, 8);
  const required = el('p', { class: 'gate-error', role: 'alert', hidden: true, text: opts.required || '' });
  const action = el('button', { type: 'button', class: 'button ' + (opts.danger ? 'danger' : 'primary'), 'data-action': 'confirm', text: buttonText });
  const cancel = el('button', { type: 'button', class: 'button', 'data-action': 'cancel', text: opts.cancel || 'Cancel' });
  const dialog = el('div', { class: 'dialog', role: opts.danger || !opts.fields ? 'alertdialog' : 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
    el('h2', { id: titleId, text: title }),
    typeof body === 'string' ? el('p', { text: body }) : body,
    required,
    el('div', { class: 'dialog-buttons' }, cancel, action));
  const layer = el('div', { class: 'modal-layer' }, dialog);
  const close = () => {
    if (!layer.isConnected) return;
    layer.remove();
    giveFocusBack(before);
    if (typeof opts.onClose === 'function') opts.onClose();
  };
  cancel.addEventListener('click', close);
  action.addEventListener('click', async () => {
    action.disabled = true;
    let answer;
    try {
      answer = await submit(dialog);
    } finally {
      action.disabled = false;
    }
    if (answer === false) {
      required.hidden = !opts.required;
      return;
    }
    close();
  });
  if (opts.fields) {
    // Enter in a one-line field submits, as the action would (and the check answers as it does);
    // a field that handles Enter itself (a list it picks from) keeps it.
    dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing || event.defaultPrevented) return;
      const target = event.target;
      if (!(target instanceof HTMLInputElement) || ['checkbox', 'radio', 'button', 'submit'].includes(target.type)) return;
      event.preventDefault();
      if (!action.disabled) action.click();
    });
    // The line that said what was wrong goes as soon as the member changes what was wrong.
    dialog.addEventListener('input', () => {
      required.hidden = true;
    });
  }
  holdDialogKeys(layer, dialog, close);
  document.body.append(layer);
  const field = opts.fields ? $('input, select, textarea', dialog) : null;
  (field || cancel).focus();
  return { close, dialog };
}

// The shared confirmation as a promise: true when the member pressed the action, false when they
// cancelled (Cancel or Escape). { title, text, confirm, cancel, destructive }.
function confirmDialog(options) {
  const o = options || {};
  return new Promise((resolve) => {
    let confirmed = false;
    openActionModal(o.title || '', o.text || '', o.confirm || 'OK', () => {
      confirmed = true;
      return true;
    }, { danger: !!o.destructive, cancel: o.cancel, onClose: () => resolve(confirmed) });
  });
}

function openConfirmModal(title, message, buttonText, danger, action) {
  return openActionModal(title, message, buttonText, () => {
    action();
    return true;
  }, { danger });
}

// A row's open action items: the service's count, else those of the meeting the page holds.
function rowOpenCount(row) {
  if (row.open_count != null && row.open_count !== '' && Number.isFinite(Number(row.open_count))) return Number(row.open_count);
  const id = String(row.id);
  const held = new Map();
  for (const item of [...(homeOwedItems || []), ...(actionItemsLoaded ? actionItemsCache : [])]) {
    if (item && item.meeting_id != null && String(item.meeting_id) === id && item.status !== 'done' && item.status !== 'dropped') held.set(String(item.id), item);
  }
  return held.size;
}

// Replaces a node's children, skipping absent ones (replaceChildren would print them as "null").
function fill(node, ...children) {
  node.replaceChildren(...children.flat().filter((child) => child !== null && child !== undefined && child !== false));
  return node;
}

// `fill` for a pane that is drawn afresh while the member may be on it with the keyboard (Home's
// panes on every refresh, the Action items list on every filter and tick). A focused control that
// goes with the old drawing hands the focus to its counterpart in the new one: the same control
// (same id, or same kind, data and words) when it is drawn again, else the control now standing in
// its place, else the view; never to nothing, so the next Tab goes on from where the member was.
function fillKeepingFocus(node, ...children) {
  const before = document.activeElement;
  if (!before || before === document.body || !node.contains(before)) return fill(node, ...children);
  const old = paneControls(node);
  const mark = { id: before.id, kind: controlKind(before), at: Math.max(0, old.indexOf(before)) };
  fill(node, ...children);
  if (before.isConnected) return node;
  const now = paneControls(node);
  const same = mark.id ? now.find((control) => control.id === mark.id) : now.find((control) => controlKind(control) === mark.kind);
  const stand = same || now[Math.min(mark.at, now.length - 1)];
  if (stand) focusForKeys(stand, { preventScroll: true });
  else giveFocusBack(null);
  return node;
}

function paneControls(node) {
  return $$('button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex="0"]', node)
    .filter((control) => control.getClientRects().length > 0);
}

// What a control is, less the figures in its words: a filter's count or a row's time may change
// with the drawing that the control outlives.
function controlKind(node) {
  const words = (node.getAttribute('aria-label') || node.textContent).trim().replace(/\d+/g, '#');
  return [node.tagName, node.getAttribute('type') || '', node.getAttribute('role') || '', JSON.stringify({ ...node.dataset }), words].join('|');
}
