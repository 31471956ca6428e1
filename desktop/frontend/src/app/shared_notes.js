// Main page: shared notes. When two members recorded the same meeting, the owner (A) can share
// their notes with the other (B); B compares them with their own and may ask for a copy; A approves
// (optionally with A's typed notes) or declines. Every state is the service's: the profile carries
// the sidebar card and badges, each meeting its chip, request card and Details rows. Nothing changes
// on the page before the service confirms, except a dismissed card, which goes at once.
//
// Words for a person are never guessed: without a pronoun the first name stands in every form.

const SN_TOAST_MS = 7000;
const SN_NOTE_MAX = 280;
const SN_SPEAKER_TINTS = ['coral', 'sky', 'plum', 'mint'];

let sharedNotesSide = null;
let detailSharedNotes = null;
let detailSharedMeeting = null;
let sharedNotesCompareClose = null;
let sharedNotesGen = 0;

// ---- Words -------------------------------------------------------------------------------------------

const PRONOUNS = {
  her: { subject: 'she', object: 'her', possessive: 'her', own: 'hers', plural: false },
  his: { subject: 'he', object: 'him', possessive: 'his', own: 'his', plural: false },
  their: { subject: 'they', object: 'them', possessive: 'their', own: 'theirs', plural: true },
};

function personWords(person) {
  const p = person && typeof person === 'object' ? person : {};
  const first = String(p.first_name || p.name || 'Someone').trim() || 'Someone';
  const pronoun = PRONOUNS[p.possessive];
  if (pronoun) return { first, ...pronoun };
  return { first, subject: first, object: first, possessive: first + '’s', own: first + '’s', plural: false };
}

// A verb agreeing with the subject: "they approve", "she approves", "Sam approves".
function agree(words, verb) {
  return words.plural ? verb : verb + 's';
}

function cap(text) {
  const value = String(text || '');
  return value.charAt(0).toUpperCase() + value.slice(1);
}

function snClock(value) {
  const ms = parseMs(value);
  return Number.isNaN(ms) ? '' : clockTime(ms);
}

function snToast(text) {
  const toast = notify('✓ ' + text, 'info', null, SN_TOAST_MS);
  if (toast) toast.classList.add('toast-tick');
}

// ---- Calls -----------------------------------------------------------------------------------------------

function snSession() {
  return { gen: sharedNotesGen, token: getToken() };
}

function snCurrent(session) {
  return session.gen === sharedNotesGen && session.token === getToken();
}

// An action: the answer's body on success; null after a failure (told) or a change of member.
async function sharedNotesCall(method, path, body) {
  const session = snSession();
  let response;
  try {
    response = await api(path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (error) {
    if (!snCurrent(session)) return null;
    if (error && (error.message === 'unauthorized' || error.message === 'guest')) return null;
    notify('Offline — couldn’t do that.');
    return null;
  }
  if (!snCurrent(session)) return null;
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) {
    notify((answer && answer.message) || 'That didn’t work.');
    return null;
  }
  return answer || {};
}

// Reopens the meeting when it is on screen and re-reads the profile for the card and badges.
async function sharedNotesRefresh() {
  const session = snSession();
  if (detailSharedMeeting && detailMeetingId === String(detailSharedMeeting.id) && currentView() === 'detail') openCapture(detailMeetingId, null, { keepPlace: true });
  const me = await readOkOrNull('/api/desktop/v1/me');
  if (me && snCurrent(session)) paintSharedNotesSide(me.shared_notes || null);
}

// ---- The sidebar card and badges ---------------------------------------------------------------

function sharedNotesCardText(card) {
  const words = personWords(card.person);
  const title = card.meeting_title || 'this meeting';
  if (card.kind === 'shared') {
    const count = Number(card.count) || 0;
    if (count > 1) return { title: count + ' people shared notes', body: 'Newest: ' + words.first + ', for ' + title + '. See how their notes compare with yours.', button: 'Compare' };
    return { title: words.first + ' shared ' + words.possessive + ' notes', body: cap(words.subject) + ' recorded ' + title + ' too. See how ' + words.possessive + ' notes compare with yours.', button: 'Compare' };
  }
  if (card.kind === 'asked') {
    const gives = PRONOUNS[card.person && card.person.possessive] ? 'approving gives ' + words.object + ' ' + words.possessive + ' own copy.' : 'approving gives ' + words.object + ' a copy.';
    return { title: words.first + ' asked to use your notes', body: 'For ' + title + '. ' + cap(words.subject) + ' can already read them; ' + gives, button: 'Review' };
  }
  if (card.kind === 'approved') return { title: words.first + ' approved', body: cap(words.possessive) + ' notes are now yours for ' + title + ', saved to your vault.', button: null };
  if (card.kind === 'declined') return { title: words.first + ' declined', body: 'Your notes stay as they are. You can still read ' + words.own + '.', button: null };
  if (card.kind === 'expired') return { title: words.first + ' didn’t answer', body: 'Nothing changed. You can ask again.', button: null };
  return null;
}

function paintSharedNotesSide(part) {
  sharedNotesSide = part && typeof part === 'object' ? part : null;
  const slot = $('#shared-notes-slot');
  if (slot) {
    slot.replaceChildren();
    const card = sharedNotesSide && sharedNotesSide.card;
    const text = card ? sharedNotesCardText(card) : null;
    if (text) slot.append(sharedNotesCardNode(card, text));
  }
  paintSharedNotesBadges();
}

function sharedNotesCardNode(card, text) {
  const node = el('div', { class: 'shared-notes-card', dataset: { kind: card.kind } },
    el('button', { type: 'button', class: 'icon-button card-dismiss', 'aria-label': 'Dismiss', text: '×', onclick: () => dismissSharedNotesCard(card) }),
    el('strong', { text: text.title }),
    el('p', { class: 'fine', text: text.body }),
    text.button ? el('button', { type: 'button', class: 'button', text: text.button, onclick: () => (card.kind === 'shared' ? compareFromCard(card) : reviewFromCard(card)) }) : null);
  return node;
}

async function dismissSharedNotesCard(card) {
  const slot = $('#shared-notes-slot');
  if (slot) slot.replaceChildren();
  if (sharedNotesSide) sharedNotesSide = { ...sharedNotesSide, card: null };
  const path = card.kind === 'shared'
    ? apiRoute`meetings/${card.meeting_id}/other-notes/${card.owner_meeting_id}/dismiss-card`
    : apiRoute`notes-copy-requests/${card.request_id}/dismiss`;
  await sharedNotesCall('POST', path);
  const session = snSession();
  const me = await readOkOrNull('/api/desktop/v1/me');
  if (me && snCurrent(session)) paintSharedNotesSide(me.shared_notes || null);
}

async function compareFromCard(card) {
  const session = snSession();
  await openCapture(String(card.meeting_id));
  if (snCurrent(session) && detailMeetingId === String(card.meeting_id)) openSharedNotesCompare(String(card.meeting_id), String(card.owner_meeting_id));
}

async function reviewFromCard(card) {
  const session = snSession();
  await openCapture(String(card.meeting_id));
  if (!snCurrent(session) || detailMeetingId !== String(card.meeting_id) || !detailSharedNotes || !detailSharedNotes.copy_enabled) return;
  const request = sharedNotesPendingRequest(card.request_id);
  if (request) openSharedNotesApprove(request);
}

function setBadge(host, count, title) {
  if (!host) return;
  let badge = $('.sn-badge', host);
  if (!count) {
    if (badge) badge.remove();
    return;
  }
  if (!badge) {
    badge = el('span', { class: 'nav-count sn-badge' });
    host.append(badge);
  }
  badge.textContent = String(count);
  badge.title = title;
}

function paintSharedNotesBadges() {
  const part = sharedNotesSide || {};
  const shared = Number(part.shared_badge) || 0;
  const requests = Number(part.requests_badge) || 0;
  setBadge($('#spaces [data-space="shared"]'), shared, 'Someone shared notes from a meeting you recorded');
  setBadge($('#brand'), requests, requests === 1 ? '1 request waiting for you' : requests + ' requests waiting for you');
}

// ---- A meeting's parts -------------------------------------------------------------------------------

function setDetailSharedNotes(meeting) {
  detailSharedMeeting = meeting || null;
  detailSharedNotes = meeting && meeting.shared_notes && typeof meeting.shared_notes === 'object' ? meeting.shared_notes : null;
}

function requestPending(request) {
  return !!request && request.status === 'pending';
}

// The pending requests of A's side, each once: `pending_request` first, then `pending_requests`,
// then those under `shared_with`.
function sharedNotesPendingRequest(id) {
  const part = detailSharedNotes || {};
  const found = [];
  const add = (request) => {
    if (requestPending(request) && !found.some((known) => String(known.id) === String(request.id))) found.push(request);
  };
  add(part.pending_request);
  for (const request of Array.isArray(part.pending_requests) ? part.pending_requests : []) add(request);
  for (const row of Array.isArray(part.shared_with) ? part.shared_with : []) if (row && row.request) add({ ...row.request, requester: row.request.requester || row.person });
  if (id != null) return found.find((request) => String(request.id) === String(id)) || null;
  return found[0] || null;
}

function sharedNotesChipNode() {
  const chip = detailSharedNotes && detailSharedNotes.chip;
  if (!chip) return null;
  const words = personWords(chip.person);
  const texts = {
    available: words.first + '’s notes available',
    waiting: 'Waiting for ' + words.first + ' to approve',
    asked: words.first + ' asked to use these',
    has_copy: words.first + ' has a copy',
    copy: 'Copy of ' + words.first + '’s notes',
  };
  const text = texts[chip.kind];
  if (!text) return null;
  const tone = chip.tone === 'sky' || chip.tone === 'amber' ? ' tone-' + chip.tone : '';
  const meetingId = detailMeetingId;
  if ((chip.kind === 'available' || chip.kind === 'waiting') && chip.owner_meeting_id)
    return el('button', { type: 'button', class: 'chip sn-chip' + tone, text, onclick: () => openSharedNotesCompare(meetingId, String(chip.owner_meeting_id)) });
  const asked = chip.kind === 'asked' && detailSharedNotes.copy_enabled ? sharedNotesPendingRequest(chip.request_id) : null;
  if (asked) return el('button', { type: 'button', class: 'chip sn-chip' + tone, text, onclick: () => openSharedNotesApprove(asked) });
  return el('span', { class: 'chip sn-chip' + tone, text });
}

function sharedNotesRequestCardNode() {
  if (!detailSharedNotes || !detailSharedNotes.copy_enabled) return null;
  const request = sharedNotesPendingRequest();
  if (!request) return null;
  const words = personWords(request.requester);
  const minutes = Math.round(Number(request.requester_minutes) || 0);
  const body = cap(words.subject) + (minutes > 0 ? ' recorded ' + minutes + ' min of this meeting and' : '') + ' can already read yours. If you approve, ' +
    words.subject + ' ' + agree(words, 'get') + ' a copy of your notes as they are now' + (request.requester_saves ? ', saved to ' + words.possessive + ' vault.' : '.');
  return el('section', { class: 'sn-request-card banner' },
    el('strong', { text: words.first + ' asked to use your notes as ' + words.possessive + ' own' }),
    el('p', { text: body }),
    request.message ? el('blockquote', { text: '“' + request.message + '”' }) : null,
    el('div', { class: 'dialog-buttons' },
      el('button', { type: 'button', class: 'button', text: 'Decline', onclick: () => declineSharedNotesRequest(request, null) }),
      el('button', { type: 'button', class: 'button primary', text: 'Review and approve', onclick: () => openSharedNotesApprove(request) })),
    request.created_at ? el('p', { class: 'fine', text: snClock(request.created_at) }) : null);
}

function sharedNotesDetailsNode() {
  const part = detailSharedNotes;
  if (!part) return null;
  const meetingId = detailMeetingId;
  const sections = [];
  const others = Array.isArray(part.other_notes) ? part.other_notes : [];
  if (others.length && !part.copy) {
    sections.push(el('h3', { text: 'Other notes' }), el('ul', { class: 'sn-rows' }, others.map((row) => {
      const words = personWords(row.owner);
      const open = () => openSharedNotesCompare(meetingId, String(row.owner_meeting_id));
      let line;
      let action;
      if (requestPending(row.request)) {
        line = 'Request sent at ' + snClock(row.request.created_at) + ' · waiting';
        action = part.copy_enabled
          ? el('button', { type: 'button', class: 'link-button', text: 'Withdraw', onclick: () => withdrawSharedNotesRequest(row.request.id, null) })
          : el('button', { type: 'button', class: 'link-button', text: 'Open', onclick: open });
      } else {
        const minutes = Math.round(Number(row.minutes) || 0);
        line = row.request && row.request.status === 'declined' ? words.first + ' declined · you can still read them' : 'Shared with you' + (minutes > 0 ? ' · ' + minutes + ' min' : '');
        action = el('button', { type: 'button', class: 'link-button', text: 'Open', onclick: open });
      }
      return el('li', {}, el('span', { class: 'person-name', text: (row.owner && row.owner.name) || words.first }), el('span', { class: 'fine', text: line }), action);
    })));
  }
  const sharedWith = Array.isArray(part.shared_with) ? part.shared_with : [];
  if (sharedWith.length) {
    sections.push(el('h3', { text: 'Shared with' }), el('ul', { class: 'sn-rows' }, sharedWith.map((row) => {
      const words = personWords(row.person);
      const request = row.request;
      let line = 'Can read';
      let action = null;
      if (requestPending(request)) {
        line = 'Asked to use these as ' + words.possessive + ' notes';
        if (part.copy_enabled) action = el('button', { type: 'button', class: 'link-button', text: 'Review', onclick: () => openSharedNotesApprove({ ...request, requester: request.requester || row.person }) });
      } else if (request && request.status === 'approved') line = request.resolved_at ? 'Has a copy as of ' + snClock(request.resolved_at) : 'Has a copy';
      else if (request && request.status === 'declined') line = 'Can read · you declined ' + words.possessive + ' request';
      return el('li', {}, el('span', { class: 'person-name', text: (row.person && row.person.name) || words.first }), el('span', { class: 'fine', text: line }), action);
    })));
  }
  return sections.length ? el('div', { class: 'sn-details' }, sections) : null;
}

function sharedNotesCopyNodes() {
  const copy = detailSharedNotes && detailSharedNotes.copy;
  if (!copy) return null;
  const words = personWords(copy.owner);
  const at = parseMs(copy.copied_at);
  const typed = String(copy.owner_typed_notes || '');
  return {
    sources: el('ul', { class: 'sources sn-copy-sources' },
      el('li', {}, el('span', { text: words.first + '’s notes' }), el('span', { class: 'chip', text: 'Canonical' }),
        el('span', { class: 'fine', text: Number.isNaN(at) ? 'Copy · saved to your vault' : 'Copy as of ' + snClock(copy.copied_at) + ' · saved to your vault' })),
      el('li', { class: 'removed' }, el('s', { text: 'On-device capture' }), el('span', { class: 'fine', text: 'Removed from your vault' }))),
    head: el('section', { class: 'sn-copy banner' },
      el('p', { text: 'Copy of ' + words.first + '’s notes as of ' + (Number.isNaN(at) ? '' : formatDate(at, 'weekdayDayTime')) + ' · ' + words.possessive + ' later edits don’t change it' }),
      typed.trim()
        ? el('div', { class: 'sn-typed' }, el('h3', { text: words.first + '’s typed notes' }), el('p', { class: 'fine', text: 'Included by ' + words.first + ' when ' + words.subject + ' approved' }),
          typed.split(/\n+/).filter((line) => line.trim()).map((line) => el('p', { text: line })))
        : null),
  };
}

// Places this feature's parts on the drawn meeting page.
function placeSharedNotes(meeting) {
  setDetailSharedNotes(meeting);
  if (!detailSharedNotes) return;
  const meta = $('.detail-meta');
  const chip = sharedNotesChipNode();
  if (meta && chip) meta.append(chip);
  const head = $('.detail-head');
  const card = sharedNotesRequestCardNode();
  if (head && card) head.after(card);
  const details = $('.detail-side .details');
  const rows = sharedNotesDetailsNode();
  const recording = details ? $$('h3', details).find((node) => node.textContent === 'Recording') : null;
  if (rows && recording) recording.before(rows);
  const copy = sharedNotesCopyNodes();
  if (copy) {
    const sources = details ? $('.sources', details) || (recording && recording.nextElementSibling) : null;
    if (sources) sources.replaceWith(copy.sources);
    const summary = $('#detail-pane-summary');
    if (summary) summary.before(copy.head);
  }
}

// ---- The compare sheet ---------------------------------------------------------------------------

function compareAt(at) {
  if (typeof at === 'number' && Number.isFinite(at)) {
    const seconds = Math.max(0, Math.floor(at));
    return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
  }
  return at == null ? '' : String(at);
}

async function openSharedNotesCompare(meetingId, ownerMeetingId) {
  const session = snSession();
  let response;
  try {
    response = await api(apiRoute`meetings/${meetingId}/other-notes/${ownerMeetingId}`);
  } catch (error) {
    if (snCurrent(session) && !(error && (error.message === 'unauthorized' || error.message === 'guest'))) notify('Offline — couldn’t open these notes.');
    return;
  }
  if (!snCurrent(session)) return;
  const answer = await response.json().catch(() => ({}));
  if (!snCurrent(session)) return;
  if (!response.ok) {
    notify((answer && answer.message) || 'Couldn’t open these notes.');
    return;
  }
  if (sharedNotesCompareClose) sharedNotesCompareClose();
  drawCompareSheet(meetingId, ownerMeetingId, answer);
}

// When the other notes were shared: "shared today at 14:05", or "shared Tue 20 Oct at 14:05".
function sharedAtText(value) {
  const ms = parseMs(value);
  if (Number.isNaN(ms)) return '';
  const today = new Date(ms).toDateString() === new Date().toDateString();
  return 'shared ' + (today ? 'today' : formatDate(ms, 'weekdayDay')) + ' at ' + clockTime(ms);
}

// `sharedAt`: the second column's time of sharing.
function compareColumn(side, words, theirs, tab, speakerTint, sharedAt) {
  const data = side || {};
  const only = (row) => (theirs && row.only_theirs ? el('span', { class: 'chip sn-only', text: 'Only in ' + words.first + '’s' }) : null);
  const minutes = Math.round(Number(data.minutes) || 0);
  const meta = [[data.source, minutes > 0 ? minutes + ' min' : ''].filter(Boolean).join(' '), theirs ? sharedAtText(sharedAt) : ''].filter(Boolean).join(' · ');
  const parts = [el('h3', { text: theirs ? words.first + '’s notes' : 'Your notes' }), el('p', { class: 'fine', text: (theirs ? 'Shared with you' : 'Yours') + (meta ? ' · ' + meta : '') })];
  if (tab === 'summary') {
    const decisions = Array.isArray(data.decisions) ? data.decisions : [];
    parts.push(el('p', { text: (data.summary && data.summary.tldr) || 'No summary yet.' }),
      el('h4', {}, 'Decisions ', el('span', { class: 'count', text: String(decisions.length) })),
      decisions.length ? el('ul', {}, decisions.map((row) => el('li', {}, row.text || '', only(row)))) : el('p', { class: 'fine', text: 'No decisions.' }));
  } else if (tab === 'items') {
    const items = Array.isArray(data.items) ? data.items : [];
    parts.push(items.length
      ? el('ul', {}, items.map((row) => el('li', {}, el('span', { text: row.text || '' }), ' ', el('span', { class: 'fine', text: (row.owner || 'No owner named') + (row.due_at ? ' · due ' + formatDue(row.due_at) : '') }), only(row))))
      : el('p', { class: 'fine', text: 'No action items.' }));
  } else {
    const lines = Array.isArray(data.transcript) ? data.transcript : [];
    const marker = theirs ? Number(data.capture_starts_marker_at) : NaN;
    const list = el('ol', { class: 'sn-transcript' });
    lines.forEach((row, index) => {
      if (index === marker) list.append(el('li', { class: 'sn-marker', role: 'separator', text: 'Your capture starts here' }));
      const speaker = !row.speaker || row.speaker === 'them' ? 'them' : row.speaker;
      list.append(el('li', { dataset: { tint: speakerTint(speaker) } },
        el('span', { class: 'speaker', text: speaker }), ' ', el('span', { class: 'fine sn-at', text: compareAt(row.at) }), ' ', el('span', { text: row.text || '' }), only(row)));
    });
    parts.push(lines.length ? list : el('p', { class: 'fine', text: 'No transcript.' }));
  }
  return el('section', { class: 'sn-column', dataset: { side: theirs ? 'theirs' : 'mine' } }, parts);
}

function drawCompareSheet(meetingId, ownerMeetingId, answer) {
  const words = personWords(answer.owner);
  const meeting = answer.meeting || {};
  const start = parseMs(meeting.starts_at);
  let tab = 'summary';
  const body = el('div', { class: 'sn-body' });
  const tints = new Map();
  const speakerTint = (speaker) => {
    if (speaker === 'them') return '';
    if (!tints.has(speaker)) tints.set(speaker, SN_SPEAKER_TINTS[tints.size % SN_SPEAKER_TINTS.length]);
    return tints.get(speaker);
  };
  // Named speakers take their colours by first appearance across both columns.
  for (const side of [answer.mine, answer.theirs]) for (const row of (side && Array.isArray(side.transcript) ? side.transcript : [])) if (row.speaker && row.speaker !== 'them') speakerTint(row.speaker);
  const paint = () => fill(body,
    compareColumn(answer.mine, words, false, tab, speakerTint),
    compareColumn(answer.theirs, words, true, tab, speakerTint, answer.shared_at));
  const tabs = el('div', { class: 'detail-tabs', role: 'tablist' }, [['summary', 'Summary'], ['items', 'Action items'], ['transcript', 'Transcript']].map(([key, label]) => el('button', {
    type: 'button', role: 'tab', class: 'tab', dataset: { tab: key }, 'aria-selected': String(key === tab), text: label,
    onclick: (event) => {
      tab = key;
      for (const other of $$('[role="tab"]', tabs)) other.setAttribute('aria-selected', String(other === event.currentTarget));
      paint();
    },
  })));
  const differences = Array.isArray(answer.differences) ? answer.differences : [];
  const real = differences.filter((row) => row && row.kind !== 'same');
  const diffRows = real.length ? real.slice(0, 3) : [{ text: (differences[0] && differences[0].text) || 'No differences in length, speakers, decisions or action items' }];
  const layer = el('div', { class: 'modal-layer sn-layer' });
  const before = document.activeElement;
  const close = () => {
    if (!layer.isConnected) return;
    layer.remove();
    if (sharedNotesCompareClose === close) sharedNotesCompareClose = null;
    giveFocusBack(before);
  };
  const sheet = el('div', { class: 'dialog sn-compare', role: 'dialog', 'aria-modal': 'true', tabindex: '-1', 'aria-label': 'Your notes and ' + words.first + '’s' },
    el('header', { class: 'pane-head' },
      el('div', {}, el('h2', { text: 'Your notes and ' + words.first + '’s' }),
        el('p', { class: 'fine', text: [meeting.title || '', Number.isNaN(start) ? '' : formatDate(start, 'weekdayDayTime')].filter(Boolean).join(' · ') })),
      el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Close', text: '×', onclick: close })),
    tabs,
    el('div', { class: 'sn-differences' }, el('h3', { text: 'What’s different in ' + words.first + '’s' }), el('ul', {}, diffRows.map((row) => el('li', { text: row.text || '' })))),
    body,
    compareFooter(meetingId, ownerMeetingId, answer, words, close));
  layer.append(sheet);
  layer.addEventListener('click', (event) => {
    if (event.target === layer) close();
  });
  // Escape closes the sheet wherever the focus is (a pressed control that went away leaves it on
  // the page), unless a dialog stands over the sheet: that one closes first.
  holdDialogKeys(layer, sheet, close);
  document.body.append(layer);
  sharedNotesCompareClose = close;
  paint();
  sheet.focus();
}

function compareFooter(meetingId, ownerMeetingId, answer, words, close) {
  const request = answer.request || null;
  const status = request && ['pending', 'approved', 'declined'].includes(request.status) ? request.status : null;
  const done = el('button', { type: 'button', class: 'button', text: 'Done', onclick: close });
  const foot = (line, ...buttons) => el('footer', { class: 'dialog-buttons sn-foot' }, el('p', { class: 'fine', text: line }), buttons);
  if (status === 'pending') {
    return foot('Request sent at ' + snClock(request.created_at) + '. Waiting for ' + words.first + '.',
      answer.copy_enabled ? el('button', { type: 'button', class: 'button', text: 'Withdraw request', onclick: () => withdrawSharedNotesRequest(request.id, close) }) : null, done);
  }
  if (status === 'declined') return foot(words.first + ' declined. Your notes stay as they are.', done);
  if (status === 'approved') return foot(words.first + ' approved. These are now your notes.', done);
  const keep = el('button', {
    type: 'button', class: 'button', text: 'Keep mine',
    onclick: async () => {
      keep.disabled = true;
      const result = await sharedNotesCall('POST', apiRoute`meetings/${meetingId}/other-notes/${ownerMeetingId}/keep`);
      if (!result) {
        keep.disabled = false;
        return;
      }
      close();
      snToast('Kept your notes. ' + words.first + '’s stay under Other notes.');
      sharedNotesRefresh();
    },
  });
  if (answer.copy_enabled) {
    return foot(words.first + ' owns these notes. Nothing in your kivo changes until ' + words.subject + ' ' + agree(words, 'approve') + '.', keep,
      el('button', { type: 'button', class: 'button primary', text: 'Ask ' + words.first + ' to use these as my notes', onclick: () => openSharedNotesAsk(meetingId, ownerMeetingId, answer, close) }));
  }
  return foot(words.first + ' owns these notes. Nothing in your kivo changes.', keep, done);
}

async function withdrawSharedNotesRequest(requestId, closeSheet) {
  const result = await sharedNotesCall('DELETE', apiRoute`notes-copy-requests/${requestId}`);
  if (!result) return;
  snToast('Request withdrawn. Nothing changed.');
  if (closeSheet) closeSheet();
  sharedNotesRefresh();
}

// ---- Asking, approving and declining ---------------------------------------------------------------

function openSharedNotesAsk(meetingId, ownerMeetingId, answer, closeSheet) {
  const words = personWords(answer.owner);
  const mine = Math.round(Number(answer.mine && answer.mine.minutes) || 0);
  const note = el('textarea', { class: 'field', maxlength: String(SN_NOTE_MAX), 'aria-label': 'Add a note for ' + words.first + ' (optional)', placeholder: 'Add a note for ' + words.first + ' (optional)' });
  const body = el('div', { class: 'sn-ask' },
    el('p', { text: words.first + ' owns these notes, so ' + words.subject + ' ' + agree(words, 'decide') + '. Nothing changes in your kivo or your vault until ' + words.subject + ' ' + agree(words, 'approve') + '.' }),
    el('h3', { text: 'If ' + words.first + ' approves' }),
    el('ul', {},
      el('li', { text: 'Your notes become a copy of ' + words.own + ', as they are when ' + words.subject + ' ' + agree(words, 'approve') + '. ' + cap(words.possessive) + ' later edits won’t change it.' }),
      el('li', { text: 'That copy is saved to your vault.' }),
      mine > 0 ? el('li', { text: 'Your ' + mine + '-min recording is removed from your vault.' }) : null,
      el('li', { text: cap(words.possessive) + ' own typed notes come across only if ' + words.subject + ' ' + agree(words, 'choose') + ' to include them.' })),
    note,
    el('p', { class: 'fine', text: 'You can withdraw this any time before ' + words.subject + ' ' + agree(words, 'answer') + '.' }));
  const modal = openActionModal('Ask ' + words.first + ' to use ' + words.possessive + ' notes as yours?', body, 'Send request', async () => {
    const message = note.value.trim().slice(0, SN_NOTE_MAX);
    const result = await sharedNotesCall('POST', apiRoute`meetings/${meetingId}/other-notes/${ownerMeetingId}/request`, message ? { message } : {});
    if (!result) return false;
    if (closeSheet) closeSheet();
    snToast('Request sent. You’ll see ' + words.first + '’s answer here.');
    sharedNotesRefresh();
    return true;
  }, { fields: true });
  const cancel = $('[data-action="cancel"]', modal.dialog);
  if (cancel) cancel.textContent = 'Back';
}

function openSharedNotesApprove(request) {
  const words = personWords(request.requester);
  const meeting = detailSharedMeeting || {};
  const decisions = meeting.summary && Array.isArray(meeting.summary.decisions) ? meeting.summary.decisions.length : 0;
  const items = Array.isArray(meeting.action_items) ? meeting.action_items.filter((item) => item.status !== 'dropped').length : 0;
  const counts = [decisions ? decisions + (decisions === 1 ? ' decision' : ' decisions') : '', items ? items + (items === 1 ? ' item' : ' items') : ''].filter(Boolean).join(' · ');
  let include = false;
  const toggle = el('span', {
    class: 'toggle', role: 'switch', tabindex: '0', 'aria-checked': 'false', 'aria-label': 'Include my own notes',
    onclick: () => flip(),
    onkeydown: (event) => {
      if (event.key === ' ' || event.key === 'Enter') {
        event.preventDefault();
        flip();
      }
    },
  });
  const flip = () => {
    include = !include;
    toggle.setAttribute('aria-checked', String(include));
  };
  const length = typeof detailLength === 'function' && detailSharedMeeting ? detailLength(detailSharedMeeting) : '';
  const body = el('div', { class: 'sn-approve' },
    el('p', { text: cap(words.subject) + ' ' + agree(words, 'get') + ' a snapshot as of now' + (request.requester_saves ? ', saved to ' + words.possessive + ' vault' : '') + '. Edits you make later stay with you.' }),
    request.message ? el('blockquote', { text: '“' + request.message + '”' }) : null,
    el('ul', {},
      el('li', {}, el('strong', { text: 'Transcript' }), length ? ' ' + length : ''),
      el('li', {}, el('strong', { text: 'Summary, decisions and action items' }), counts ? ' ' + counts : '')),
    el('label', { class: 'sn-include' }, toggle, ' Include my own notes ', el('span', { class: 'fine', text: 'The notes you typed beside the transcript. Off unless you tick it.' })),
    el('p', { class: 'fine', text: 'Declining changes nothing. ' + cap(words.subject) + ' can still read your notes.' }));
  const modal = openActionModal('Give ' + words.first + ' a copy of your notes?', body, 'Approve', async () => {
    decline.disabled = true;
    const result = await sharedNotesCall('POST', apiRoute`notes-copy-requests/${request.id}/approve`, { include_owner_typed_notes: include });
    decline.disabled = false;
    if (!result) return false;
    const at = result.request && result.request.resolved_at ? result.request.resolved_at : new Date().toISOString();
    snToast('Approved. ' + words.first + ' now has a copy as of ' + snClock(at) + '.');
    sharedNotesRefresh();
    return true;
  });
  const decline = el('button', { type: 'button', class: 'button', text: 'Decline', onclick: () => declineSharedNotesRequest(request, modal) });
  const cancel = $('[data-action="cancel"]', modal.dialog);
  if (cancel) cancel.replaceWith(decline);
  // A press on the backdrop closes the dialog and leaves the request pending.
  const layer = modal.dialog.parentElement;
  layer.addEventListener('click', (event) => {
    if (event.target === layer) modal.close();
  });
}

async function declineSharedNotesRequest(request, modal) {
  const buttons = modal ? $$('button', modal.dialog) : [];
  for (const button of buttons) button.disabled = true;
  const result = await sharedNotesCall('POST', apiRoute`notes-copy-requests/${request.id}/decline`);
  for (const button of buttons) button.disabled = false;
  if (!result) return;
  if (modal) modal.close();
  snToast('Declined. ' + personWords(request.requester).first + ' can still read your notes.');
  sharedNotesRefresh();
}

function sharedNotesReset() {
  sharedNotesGen++;
  if (sharedNotesCompareClose) sharedNotesCompareClose();
  for (const layer of $$('.modal-layer')) if ($('.sn-ask, .sn-approve', layer)) layer.remove();
  detailSharedNotes = null;
  detailSharedMeeting = null;
  paintSharedNotesSide(null);
}

onMemberRecord((record) => paintSharedNotesSide(record && record.shared_notes ? record.shared_notes : null));
onMemberReset(sharedNotesReset);
