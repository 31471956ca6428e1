// Main page: the Details pane's People, and the editor that says who was in the meeting so the
// notes and action items credit the right people. The draft survives a repaint of the meeting (the
// notes landing) and, while open, holds back a full repaint of the meeting.

const PEOPLE_SEARCH_DELAY_MS = 240;
const PEOPLE_SHOWN = 8;
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// { meetingId, seeds, query, saving }
let peopleEdit = null;
let peopleSearchTimer = null;
let peopleSearchTerm = '';

function seedLabel(seed) {
  return String(seed.name || seed.email || 'Someone');
}

function sameSeed(a, b) {
  if (a.user_id && b.user_id) return String(a.user_id) === String(b.user_id);
  if (a.email && b.email) return String(a.email).toLowerCase() === String(b.email).toLowerCase();
  return false;
}

// Adds a seed unless it is already in the draft; answers whether it was added.
function addPeopleSeed(seed) {
  if (!peopleEdit || peopleEdit.seeds.some((held) => sameSeed(held, seed))) return false;
  peopleEdit.seeds.push(seed);
  return true;
}

function detailPeopleHtml(meeting) {
  const people = meeting.people || {};
  const canEdit = !!people.can_edit;
  const attendees = detailAttendees;
  if (!canEdit && !attendees.length) return el('div', { id: 'detail-people' });
  const editing = canEdit && peopleEdit && peopleEdit.meetingId === String(meeting.id);
  const shown = attendees.slice(0, PEOPLE_SHOWN);
  const others = attendees.length - shown.length;
  return el('div', { id: 'detail-people', class: 'detail-people-box' },
    el('div', { class: 'pane-head' },
      el('h3', { text: 'People' }),
      canEdit && !editing ? el('button', { type: 'button', class: 'link-button', id: 'people-edit', text: attendees.length ? 'Edit' : 'Add people', onclick: () => openPeopleEditor(meeting) }) : null),
    editing
      ? peopleEditorHtml()
      : attendees.length
        ? el('ul', { class: 'people-list' },
          shown.map((person) => el('li', {}, faceEl(attendeeName(person) || 'Guest', person.avatar_url, 'small'), el('span', { class: 'person-name', text: attendeeName(person) || 'Guest' }), person.is_me ? el('span', { class: 'fine', text: ' You' }) : null)),
          others > 0 ? el('li', { class: 'fine', text: 'and ' + others + ' more' }) : null)
        : el('p', { class: 'fine', text: 'Nobody listed. Add who was in the meeting so the notes credit the right people.' }));
}

function repaintPeopleBox() {
  const box = $('#detail-people');
  if (box && detailMeeting) box.replaceWith(detailPeopleHtml(detailMeeting));
}

function openPeopleEditor(meeting) {
  const seeds = meeting.people && Array.isArray(meeting.people.seeds) ? meeting.people.seeds : [];
  peopleEdit = { meetingId: String(meeting.id), seeds: seeds.map((seed) => ({ ...seed })), query: '', saving: false };
  repaintPeopleBox();
  const field = $('#people-search');
  if (field) field.focus();
}

function closePeopleEditor() {
  clearTimeout(peopleSearchTimer);
  peopleEdit = null;
  repaintPeopleBox();
}

function peopleEditorHtml() {
  const draft = peopleEdit;
  const frozen = draft.saving;
  const results = el('ul', { class: 'people-results', role: 'listbox', hidden: true });
  const field = el('input', { type: 'text', class: 'field', id: 'people-search', placeholder: 'Add a name or email…', 'aria-label': 'Add a name or email…', value: draft.query, disabled: frozen });
  const save = el('button', { type: 'button', class: 'button primary', id: 'people-save', text: frozen ? 'Saving…' : 'Save', disabled: frozen, onclick: () => savePeople(draft) });
  const chips = el('div', { class: 'people-chips' }, draft.seeds.map((seed, index) =>
    el('span', { class: 'chip person-name' }, seedLabel(seed),
      el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Remove ' + seedLabel(seed), text: '×', disabled: frozen, onclick: () => {
        draft.seeds.splice(index, 1);
        repaintPeopleBox();
      } }))));
  const pick = (seed) => {
    addPeopleSeed(seed);
    draft.query = '';
    repaintPeopleBox();
    const again = $('#people-search');
    if (again) again.focus();
  };
  field.addEventListener('input', () => {
    draft.query = field.value;
    clearTimeout(peopleSearchTimer);
    peopleSearchTimer = setTimeout(() => searchPeopleFor(draft, field.value, results, pick), PEOPLE_SEARCH_DELAY_MS);
  });
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      const text = field.value.trim();
      if (EMAIL_SHAPE.test(text)) pick({ email: text, name: '' });
    }
  });
  const editor = el('div', { class: 'people-editor' }, chips, field, results,
    el('p', { class: 'fine', text: 'kivo updates the action items and the notes to match.' }),
    el('div', { class: 'editor-buttons' }, el('button', { type: 'button', class: 'button', text: 'Cancel', disabled: frozen, onclick: closePeopleEditor }), save));
  editor.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !draft.saving) {
      event.stopPropagation();
      closePeopleEditor();
    }
  });
  return editor;
}

async function searchPeopleFor(draft, text, results, pick) {
  const term = text.trim();
  peopleSearchTerm = term;
  if (!term) {
    results.replaceChildren();
    results.hidden = true;
    return;
  }
  const body = await readOkOrNull('/api/desktop/v1/people?q=' + encodeURIComponent(term));
  // A slower answer for text the member has since changed is dropped.
  if (!body || peopleSearchTerm !== term || peopleEdit !== draft || !Array.isArray(body.people)) return;
  const found = body.people.filter((person) => person && !draft.seeds.some((seed) => sameSeed(seed, { user_id: person.id, email: person.email })));
  fill(results, found.length
    ? found.map((person) => el('li', {},
      el('button', { type: 'button', role: 'option', class: 'people-result', onclick: () => pick({ user_id: person.id, name: person.name || '' }) },
        el('span', { class: 'person-name', text: person.name || person.email || 'Someone' }),
        person.email ? el('span', { class: 'fine', text: ' ' + person.email }) : null)))
    : el('li', { class: 'fine', text: 'No matches' }));
  results.hidden = false;
}

async function savePeople(draft) {
  const id = draft.meetingId;
  draft.saving = true;
  repaintPeopleBox();
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/promote`, { method: 'POST', body: JSON.stringify({ attendees: draft.seeds }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (!response || !response.ok) {
    draft.saving = false;
    if (peopleEdit === draft) repaintPeopleBox();
    notify((answer && answer.message) || 'Couldn’t save who was in the meeting — check your connection and try again.');
    return;
  }
  // The draft is spent even when the member has moved on.
  if (peopleEdit === draft) peopleEdit = null;
  const notes = answer && answer.notes;
  notify(notes === 'queued'
    ? 'Saved. kivo is updating the action items and notes to match.'
    : notes === 'limited'
      ? 'Saved, and the action items follow. The notes will pick it up the next time kivo rewrites them.'
      : 'Saved.', 'info');
  if (detailShowing(id)) openCapture(id, null, { keepPlace: true });
  if (notes === 'queued') watchSummary(id);
}

onMemberReset(() => {
  clearTimeout(peopleSearchTimer);
  peopleEdit = null;
  peopleSearchTerm = '';
});
