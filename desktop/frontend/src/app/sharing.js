// Main page: sharing a meeting's recap through a link, the people search, renaming a meeting in
// place and deleting it.
//
// The recap link's state is the service's: each load of the Share tab makes a fresh state object,
// and an answer that lands when another state is current is dropped, so one meeting's tab never
// shows, or copies, another meeting's link. Hiding the owner's controls from others is a courtesy;
// the service checks every change.

const SHARE_AUDIENCES = [
  ['invited', 'Only people invited'],
  ['workspace', 'Anyone in your workspace'],
  ['public', 'Anyone with the link'],
];
const PEOPLE_SEARCH_DEBOUNCE_MS = 240;
const COPIED_MS = 1500;

let noteShareState = null;

function shareAudienceLabel(audience) {
  const found = SHARE_AUDIENCES.find(([key]) => key === audience);
  return found ? found[1] : '';
}

function sharePane() {
  return $('#detail-pane-share');
}

function shareBox() {
  const pane = sharePane();
  if (!pane) return null;
  let box = $('.recap-link', pane);
  if (!box) {
    box = el('section', { class: 'recap-link', 'aria-label': 'Recap link' });
    pane.append(box);
  }
  return box;
}

// The Details line: "On · <audience>", "Off · only you" on a private meeting, else "Off".
function shareLineText(data, meeting) {
  if (data && data.active) {
    const label = shareAudienceLabel(data.audience);
    return label ? 'On · ' + label.toLowerCase() : 'On';
  }
  return meeting && audienceOf(meeting) === 'private' ? 'Off · only you' : 'Off';
}

async function renderMeetingShare(meetingId) {
  const state = { id: String(meetingId), data: null };
  noteShareState = state;
  const box = shareBox();
  if (box) box.replaceChildren();
  let answer = null;
  try {
    const response = await api(apiRoute`meetings/${meetingId}/share`);
    answer = response.ok ? await response.json().catch(() => null) : null;
  } catch {
    answer = null;
  }
  if (noteShareState !== state) return;
  if (!answer || typeof answer !== 'object') {
    const empty = shareBox();
    if (empty) empty.replaceChildren();
    return;
  }
  state.data = answer;
  paintNoteShare();
}

function paintNoteShare() {
  const state = noteShareState;
  const box = shareBox();
  if (!state || !state.data || !box || String(detailMeetingId) !== state.id) return;
  const data = state.data;
  const line = $('#detail-share-line');
  if (line) line.textContent = shareLineText(data, detailMeeting);
  const manages = data.can_manage !== false;
  const path = (suffix) => apiRoute`meetings/${state.id}` + suffix;
  if (!data.active) {
    fill(box,
      el('h3', { text: 'Share recap' }),
      el('p', { class: 'fine', text: 'Anyone who can open the link sees the full recap — the summary, the transcript, and the action items. You choose who can open it.' }),
      manages ? el('button', { type: 'button', class: 'button primary', id: 'share-recap-on', text: 'Share recap', onclick: () => shareAction('POST', path('/share')) }) : null);
    return;
  }
  const url = typeof data.url === 'string' ? data.url : '';
  const copy = el('button', { type: 'button', class: 'button', id: 'share-copy', text: 'Copy link', onclick: () => copyRecapLink(state, copy) });
  const parts = [
    el('h3', { text: 'Share recap' }),
    el('div', { class: 'link-row' }, el('input', { type: 'text', class: 'field', readonly: true, value: url, 'aria-label': 'Recap link' }), copy),
    el('p', { class: 'fine', text: 'Anyone who can open this link sees the full recap.' + (manages ? ' You choose who can open it below.' : '') }),
  ];
  if (!manages) {
    const label = shareAudienceLabel(data.audience);
    parts.push(el('p', { class: 'fine', text: (label ? 'Access: ' + label + '. ' : '') + 'Only the meeting owner can change who can open this link.' }));
    fill(box, parts);
    return;
  }
  parts.push(el('h4', { text: 'Who can open this link' }),
    el('div', { class: 'chip-row', role: 'radiogroup', 'aria-label': 'Who can open this link' }, SHARE_AUDIENCES.map(([key, label]) => el('button', {
      type: 'button',
      role: 'radio',
      class: 'filter-chip',
      dataset: { audience: key },
      'aria-checked': data.audience === key ? 'true' : 'false',
      text: label,
      onclick: () => {
        if (data.audience !== key) shareAction('PUT', path('/share'), { audience: key });
      },
    }))));
  if (data.audience === 'invited') parts.push(invitedPeople(state, path));
  parts.push(el('div', { class: 'dialog-buttons' },
    el('button', { type: 'button', class: 'button', id: 'share-off', text: 'Turn off link', onclick: () => shareAction('DELETE', path('/share')) }),
    el('button', { type: 'button', class: 'button', id: 'share-rotate', text: 'Rotate link', onclick: () => shareAction('POST', path('/share/rotate')) })));
  fill(box, parts);
}

function invitedPeople(state, path) {
  const invited = Array.isArray(state.data.invited) ? state.data.invited : [];
  const ids = invited.map((person) => String(person.id));
  const input = el('input', { type: 'search', class: 'field', id: 'share-people-search', placeholder: 'Search people to invite…', 'aria-label': 'Search people to invite…', autocomplete: 'off' });
  const results = el('ul', { class: 'people-results', hidden: true });
  wirePeopleSearch(input, results, {
    route: (term) => apiRoute`meetings/${state.id}/share/people` + '?q=' + encodeURIComponent(term),
    filter: (person) => !ids.includes(String(person.id)),
    pick: (person) => shareAction('PUT', path('/share/invited'), { user_ids: [...ids, String(person.id)] }),
    hideWhenEmpty: true,
  });
  return el('div', { class: 'invited' },
    invited.length
      ? el('ul', { class: 'invited-people' }, invited.map((person) => el('li', {},
        el('span', { class: 'person-name', text: person.name || '' }),
        el('button', {
          type: 'button',
          class: 'icon-button',
          'aria-label': 'Remove ' + (person.name || ''),
          text: '×',
          onclick: () => shareAction('PUT', path('/share/invited'), { user_ids: ids.filter((id) => id !== String(person.id)) }),
        }))))
      : el('p', { class: 'fine', text: 'No one invited yet — search below.' }),
    input,
    results);
}

async function shareAction(method, path, fields) {
  const state = noteShareState;
  if (!state) return;
  let response;
  try {
    response = await api(path, { method, body: fields === undefined ? undefined : JSON.stringify(fields) });
  } catch {
    notify('Offline — couldn’t update sharing.');
    return;
  }
  if (!response.ok) {
    notify('Couldn’t update sharing — try again.');
    return;
  }
  const answer = await response.json().catch(() => null);
  if (noteShareState !== state || !answer || typeof answer !== 'object') return;
  state.data = answer;
  paintNoteShare();
  refreshWhoCanSee(state.id);
}

// Re-reads who can see the open meeting; a failure keeps the old list.
async function refreshWhoCanSee(meetingId) {
  const meeting = await readOkOrNull(apiRoute`meetings/${meetingId}`);
  if (!meeting || String(detailMeetingId) !== String(meetingId) || !detailMeeting) return;
  detailMeeting.readers = meeting.readers;
  const old = $('.who-can-see', sharePane() || document);
  const fresh = whoCanSee(detailMeeting);
  if (old && fresh) old.replaceWith(fresh);
}

// The owner hands out the link: tell the service first (best effort), then copy.
async function copyRecapLink(state, button) {
  const url = state.data && typeof state.data.url === 'string' ? state.data.url : '';
  if (!url) return;
  if (state.data.can_manage !== false) noteLinkShared(state.id, url);
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return;
  try {
    await navigator.clipboard.writeText(url);
  } catch {
    return;
  }
  button.textContent = 'Copied';
  setTimeout(() => {
    button.textContent = 'Copy link';
  }, COPIED_MS);
}

function noteLinkShared(meetingId, url) {
  api(apiRoute`meetings/${meetingId}/share/copied`, { method: 'POST', body: JSON.stringify({ url }) }).catch(() => {});
}

// A people search under a field: each keystroke restarts the timer; an empty term empties the
// results; a failed search leaves them as they were.
function wirePeopleSearch(input, results, options) {
  let timer = null;
  let seq = 0;
  const draw = (people) => {
    fill(results, people.length
      ? people.map((person) => el('li', {},
        el('button', {
          type: 'button',
          class: 'person-result',
          onclick: () => options.pick({ id: person.id, name: person.name }),
        }, el('span', { class: 'person-name', text: person.name || '' }), person.email ? el('span', { class: 'fine', text: ' ' + person.email }) : null)))
      : el('li', { class: 'fine', text: 'No matches' }));
    results.hidden = false;
  };
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const term = input.value.trim();
      const mine = ++seq;
      if (!term) {
        results.replaceChildren();
        if (options.hideWhenEmpty) results.hidden = true;
        return;
      }
      const body = await readOkOrNull(options.route(term));
      if (mine !== seq || !body || !Array.isArray(body.people)) return;
      draw(body.people.filter((person) => !options.filter || options.filter(person)));
    }, PEOPLE_SEARCH_DEBOUNCE_MS);
  });
}

// ---- Rename -------------------------------------------------------------------------------------

// The open meeting's own heading (a series hub, hidden or not, has a title of the same look).
function meetingHeading() {
  return $('section.view[data-view="detail"] .meeting-title.detail-title');
}

function storedTitle(meetingId, fallback) {
  const row = capturesCache.find((entry) => String(entry.id) === String(meetingId));
  if (row && typeof row.title === 'string') return row.title;
  const heading = meetingHeading();
  if (heading && String(detailMeetingId) === String(meetingId)) return heading.textContent;
  return String(fallback || '').trim();
}

function patchCachedTitle(meetingId, title) {
  for (const row of [...capturesCache, ...captureRemote.items]) if (String(row.id) === String(meetingId)) row.title = title;
  if (String(detailMeetingId) === String(meetingId)) {
    detailTitle = title;
    if (detailMeeting) detailMeeting.title = title;
  }
}

function editNote(meetingId, menuTitle) {
  const heading = meetingHeading();
  if (!heading || String(detailMeetingId) !== String(meetingId) || $('.title-edit')) return;
  const before = storedTitle(meetingId, menuTitle);
  const field = el('input', { type: 'text', class: 'field title-edit', maxlength: '200', 'aria-label': 'Meeting title', value: before });
  let done = false;
  const restore = (text) => {
    heading.textContent = text.trim() || 'Untitled meeting';
    if (field.isConnected) field.replaceWith(heading);
  };
  const commit = async () => {
    if (done) return;
    done = true;
    const title = field.value.trim().slice(0, 200);
    if (!title || title === before.trim()) {
      restore(before);
      return;
    }
    restore(title);
    patchCachedTitle(meetingId, title);
    let saved = false;
    try {
      const response = await api(apiRoute`meetings/${meetingId}`, { method: 'PATCH', body: JSON.stringify({ title }) });
      saved = response.ok;
    } catch {
      saved = false;
    }
    if (saved) return;
    patchCachedTitle(meetingId, before);
    if (String(detailMeetingId) === String(meetingId)) heading.textContent = before.trim() || 'Untitled meeting';
    notify('Couldn’t rename — try again.');
  };
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      commit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      done = true;
      restore(before);
    }
  });
  field.addEventListener('blur', () => commit());
  field.style.height = heading.getBoundingClientRect().height + 'px';
  heading.replaceWith(field);
  field.focus();
  field.select();
}

// ---- Delete -------------------------------------------------------------------------------------

function deleteNoteDesktop(meetingId) {
  openConfirmModal('Delete this meeting?', 'This removes the meeting and its notes for you. This can’t be undone.', 'Delete', true, async () => {
    let response;
    try {
      response = await api(apiRoute`meetings/${meetingId}`, { method: 'DELETE' });
    } catch {
      notify('Offline — couldn’t delete. Reconnect and retry.');
      return;
    }
    if (response.status === 409) {
      notify('This conversation has a Velmora record, so it’s kept.');
      return;
    }
    if (!response.ok) {
      notify('Couldn’t delete that meeting — try again.');
      return;
    }
    dropCapture(meetingId);
    refreshCaptures();
    switchView('meetings');
  });
}

onMemberReset(() => {
  noteShareState = null;
});
