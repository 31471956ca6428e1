// Main page: "@" gives a recap topic or point an owner. Typing "@" and a few letters at the end of
// the line lists the meeting's people and the owners the recap already names; a pick takes the
// "@" and the letters off the line and sets the owner.

const OWNER_PICK_MAX = 6;
const OWNER_MENTION = /(^|\s)@([^\s@]{0,40})$/;

// { field, path, options: [{name, group, typed}], index, list }
let ownerPick = null;

function ownerPickOptions(typed) {
  const letters = typed.toLowerCase();
  const seen = new Set();
  const options = [];
  const offer = (name, group) => {
    const clean = String(name || '').replace(/\s+/g, ' ').trim();
    const key = clean.toLowerCase();
    if (!clean || seen.has(key)) return;
    seen.add(key);
    const matches = !letters || key.startsWith(letters) || key.split(' ').some((word) => word.startsWith(letters));
    if (matches) options.push({ name: clean, group });
  };
  for (const person of detailAttendees) offer(attendeeName(person), 'In this meeting');
  for (const theme of shownRecap().themes) {
    offer(theme.owner, 'Named in this recap');
    for (const point of theme.points) offer(point.owner, 'Named in this recap');
  }
  const kept = options.slice(0, OWNER_PICK_MAX);
  if (typed && !kept.some((option) => option.name.toLowerCase() === letters)) kept.push({ name: typed, group: 'Use this name', typed: true });
  return kept;
}

function closeOwnerPick() {
  if (ownerPick && ownerPick.list) ownerPick.list.remove();
  ownerPick = null;
}

function drawOwnerPick() {
  const pick = ownerPick;
  const list = el('div', { class: 'owner-pick menu', role: 'listbox', 'aria-label': 'Owner' });
  let group = '';
  pick.options.forEach((option, index) => {
    if (!option.typed && option.group !== group) {
      group = option.group;
      list.append(el('p', { class: 'fine', text: group }));
    }
    list.append(el('div', {
      role: 'option',
      class: 'owner-option' + (index === pick.index ? ' active' : ''),
      'aria-selected': String(index === pick.index),
      text: option.typed ? 'Use “' + option.name + '”' : option.name,
      // A pointer press picks without leaving the line.
      onmousedown: (event) => {
        event.preventDefault();
        pickOwner(index);
      },
    }));
  });
  if (pick.list) pick.list.replaceWith(list);
  else pick.field.after(list);
  pick.list = list;
}

function updateOwnerPick(field, path) {
  const mention = OWNER_MENTION.exec(field.value);
  if (!mention) {
    if (ownerPick && ownerPick.field === field) closeOwnerPick();
    return;
  }
  const options = ownerPickOptions(mention[2]);
  if (ownerPick && ownerPick.field !== field) closeOwnerPick();
  ownerPick = { field, path, options, index: 0, list: ownerPick ? ownerPick.list : null };
  drawOwnerPick();
}

function pickOwner(index) {
  const pick = ownerPick;
  const option = pick && pick.options[index];
  if (!option) return;
  closeOwnerPick();
  const draft = recapDraftFor(detailMeetingId);
  const text = pick.field.value.replace(OWNER_MENTION, '$1').trimEnd();
  writePath(draft, pick.path, text);
  const [kind, a, b] = pick.path.split(':').map((part, i) => (i ? Number(part) : part));
  if (kind === 'theme') draft.themes[a].owner = option.name;
  else draft.themes[a].points[b].owner = option.name;
  paintSummaryPane(detailMeetingId, pick.path);
}

// Wired before the line's own keys, so that Enter and Escape act on an open list first.
function wireOwnerPick(field, path) {
  field.addEventListener('input', () => updateOwnerPick(field, path));
  field.addEventListener('blur', () => {
    if (ownerPick && ownerPick.field === field) closeOwnerPick();
  });
  field.addEventListener('keydown', (event) => {
    const pick = ownerPick;
    if (!pick || pick.field !== field || event.isComposing) return;
    const count = pick.options.length;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      pick.index = (pick.index + (event.key === 'ArrowDown' ? 1 : count - 1)) % count;
      drawOwnerPick();
    } else if (event.key === 'Enter' || event.key === 'Tab') {
      pickOwner(pick.index);
    } else if (event.key === 'Escape') {
      closeOwnerPick();
    } else return;
    event.preventDefault();
    event.stopImmediatePropagation();
  });
}

onMemberReset(closeOwnerPick);
