// Main page: handing an action item to someone who was in the meeting. The picker lists the
// meeting's participants (filtered on the page as the member types); a private meeting lists only
// its owner, so the picker says why and offers to share the meeting with the people on it.

// Opens the picker under a row; `save(id, name)` runs with the picked person.
async function openOwnerPicker(row, itemId, save) {
  if (!row || $('.owner-picker', row)) return;
  const filter = el('input', { type: 'search', class: 'field', placeholder: 'Assign to a participant…', 'aria-label': 'Assign to a participant…', autocomplete: 'off' });
  const list = el('ul', { class: 'owner-list' }, el('li', { class: 'fine', text: 'Loading participants…' }));
  const foot = el('div', { class: 'owner-foot' });
  const picker = el('div', { class: 'owner-picker', onclick: (event) => event.stopPropagation() }, filter, list, foot);
  row.append(picker);
  filter.focus();
  const roster = await readOkOrNull(apiRoute`action-items/${itemId}/owners`);
  if (!picker.isConnected) return;
  if (!roster) {
    fill(list, el('li', { class: 'fine', text: 'Offline — couldn’t load participants.' }));
    return;
  }
  const people = Array.isArray(roster.people) ? roster.people : [];
  const draw = () => {
    if (!people.length) {
      fill(list, el('li', { class: 'fine', text: 'No participants on this meeting yet.' }));
      return;
    }
    const wanted = filter.value.trim().toLowerCase();
    const shown = people.filter((person) => ((person.name || '') + ' ' + (person.email || '')).toLowerCase().includes(wanted));
    fill(list, shown.length
      ? shown.map((person) => el('li', {}, el('button', {
        type: 'button', class: 'person-result', dataset: { personId: String(person.id) },
        onclick: () => {
          picker.remove();
          save(String(person.id), person.name || '');
        },
      }, el('span', { class: 'person-name', text: person.name || '' }), person.email ? el('span', { class: 'fine', text: ' ' + person.email }) : null)))
      : el('li', { class: 'fine', text: 'No one on this meeting matches.' }));
  };
  filter.addEventListener('input', draw);
  draw();
  if (roster.private && roster.meeting_id != null) {
    const others = Number(roster.others) || 0;
    if (roster.can_share === false) foot.append(el('p', { class: 'fine', text: audienceT('assign.private.merged') }));
    else if (others === 0) foot.append(el('p', { class: 'fine', text: audienceT('assign.private.alone') }));
    else {
      foot.append(el('p', { class: 'fine', text: audienceT('assign.private', { n: others }) }),
        el('button', {
          type: 'button', class: 'button', text: audienceT('promote.button'),
          onclick: () => openConfirmModal(audienceT('promote.title'), roster.share_confirm || audienceT('promote.body'), audienceT('promote.action'), false, async () => {
            if (await shareMeetingFromPicker(String(roster.meeting_id), roster)) picker.remove();
          }),
        }));
    }
  }
}

async function shareMeetingFromPicker(meetingId, roster) {
  let response;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${meetingId}/promote`, { method: 'POST', body: JSON.stringify({ visibility: 'workspace', ...shareModeFor(roster) }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    notify('Offline — couldn’t share that meeting.');
    return false;
  }
  if (!response.ok) {
    notify((answer && answer.message) || 'Couldn’t share that meeting — try again.');
    return false;
  }
  if (answer && answer.target_id != null) {
    notify((answer.message || 'Shared.') + ' Reassign its action items there.', 'info');
    openCapture(String(answer.target_id));
  } else {
    notify(answer && answer.notes === 'queued' ? 'Shared. kivo is re-reading the action items; reassign them once they’re back.' : 'Shared. Open Reassign again to pick who takes it.', 'info');
    if (detailMeetingId === meetingId && currentView() === 'detail') openCapture(meetingId, null, { keepPlace: true });
  }
  if (typeof refreshActionItems === 'function') refreshActionItems();
  reconcileTrayNow();
  return true;
}

// The meeting's action list: the new owner shows at once, then the saved item settles it (an
// edit of the item like any other, with its failure text).
function aiReassignOpen(itemId) {
  const row = $('.ai-row[data-id="' + CSS.escape(String(itemId)) + '"]');
  const item = detailActions.find((held) => String(held.id) === String(itemId));
  if (!row || !item) return;
  openOwnerPicker(row, item.id, (id, name) => saveActionItem(item.id, { owner_user_id: id }, { owner: { id, name }, owner_text: null, owner_label: null }));
}
