// The goal a meeting relates to, chosen in the meeting's side panel. Only the member sees the
// link. A change is sent at once; a refusal or a lost connection puts the previous choice back.
'use strict';

// The side panel's section for the meeting's `goal` field, or null when there is nothing to pick.
function meetingGoalHtml(field) {
  const options = field && Array.isArray(field.options) ? field.options.filter((o) => o && o.id != null) : [];
  if (!options.length) return null;
  const current = field.goal_id == null ? '' : String(field.goal_id);
  return el('section', { class: 'meeting-goal', id: 'meeting-goal' },
    el('h3', { id: 'meeting-goal-h', text: field.label || 'Goal' }),
    el('select', { id: 'meeting-goal-select', 'aria-labelledby': 'meeting-goal-h', 'data-previous': current },
      el('option', { value: '', text: field.none || 'None', selected: current === '' ? true : null }),
      // The id goes back to the service as it came (a number stays a number).
      options.map((o) => el('option', { value: String(o.id), 'data-goal-id': JSON.stringify(o.id), text: o.title || '', selected: String(o.id) === current ? true : null }))),
    el('p', { class: 'fine', id: 'meeting-goal-note', role: 'status', text: field.note || 'Only you see this.' }));
}

function wireMeetingGoal(meetingId) {
  const select = $('#meeting-goal-select');
  if (!select) return;
  select.addEventListener('change', async () => {
    const previous = select.dataset.previous;
    const chosen = select.value;
    const option = select.selectedOptions[0];
    const goalId = chosen && option && option.dataset.goalId ? JSON.parse(option.dataset.goalId) : null;
    const bearer = getToken();
    select.disabled = true;
    const answer = await apiJson('meetings/' + pathId(meetingId) + '/goal', 'PUT', { goal_id: goalId });
    // The panel may belong to another meeting, or another member, by now.
    if (getToken() !== bearer || !select.isConnected) return;
    select.disabled = false;
    const note = $('#meeting-goal-note');
    if (answer.ok) {
      select.dataset.previous = chosen;
      if (note) note.textContent = chosen ? 'Linked. Only you see this.' : 'Not linked.';
      return;
    }
    select.value = previous;
    if (note) note.textContent = answer.status === 0 ? 'You’re offline. Try again when you’re back.' : 'Couldn’t save that. Try again.';
  });
}
