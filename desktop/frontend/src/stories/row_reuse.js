// Putting a freshly drawn pane in place without throwing away the inbox rows that did not change.
// Every render builds the whole pane anew; swapping it in wholesale makes the engine restyle and
// re-lay-out every row of a long inbox, which is most of the cost of a redraw. Here a row that reads
// exactly as before (same attributes, same text, node for node) keeps its live node, and so do the
// few containers that lead down to rows and the plain headings between them; every other node is the
// new one, as a plain swap would give.
'use strict';

// The containers on the way down to rows are matched by tag and these attributes, in order.
const STORIES_REUSE_KEYS = ['id', 'class', 'data-theme'];

function storiesPlacePane(section, pane) {
  const old = section.firstElementChild;
  const rows = new Map();
  if (old && section.childNodes.length === 1 && storiesSameContainer(old, pane) && old.dataset.screen === pane.dataset.screen)
    for (const row of old.querySelectorAll('li[data-note-row]')) rows.set(row.dataset.noteRow, row);
  if (!rows.size) {
    section.replaceChildren(pane);
    storiesRowsSettle();
    return;
  }
  // Only the ancestors of new rows are walked; anything else is swapped whole.
  const path = new Set();
  for (const row of pane.querySelectorAll('li[data-note-row]'))
    for (let node = row.parentElement; node && !path.has(node); node = node.parentElement) path.add(node);
  storiesReuseInto(old, pane, path, rows);
  storiesRowsSettle();
}

function storiesSameContainer(a, b) {
  return a.tagName === b.tagName && STORIES_REUSE_KEYS.every((name) => a.getAttribute(name) === b.getAttribute(name));
}

function storiesReuseInto(old, next, path, rows) {
  for (const { name } of [...old.attributes]) if (!next.hasAttribute(name)) old.removeAttribute(name);
  for (const { name, value } of next.attributes) if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  const kept = [];
  let from = old.firstElementChild;
  for (const child of [...next.childNodes]) {
    const id = child.nodeType === Node.ELEMENT_NODE && child.tagName === 'LI' ? child.dataset.noteRow : undefined;
    if (id !== undefined) {
      const live = rows.get(id);
      rows.delete(id);
      kept.push(live && live.parentNode === old && storiesSameRow(live, child) ? live : child);
      continue;
    }
    const container = path.has(child);
    if (!container && !storiesPlainPart(child, next)) {
      kept.push(child);
      continue;
    }
    let match = from;
    while (match && !(container ? storiesSameContainer(match, child) : match.tagName === child.tagName)) match = match.nextElementSibling;
    if (!match || (!container && !match.isEqualNode(child))) {
      kept.push(child);
      continue;
    }
    from = match.nextElementSibling;
    if (container) storiesReuseInto(match, child, path, rows);
    kept.push(match);
  }
  const keep = new Set(kept);
  for (const child of [...old.childNodes]) if (!keep.has(child)) child.remove();
  let at = old.firstChild;
  for (const node of kept) {
    if (node === at) at = at.nextSibling;
    else old.insertBefore(node, at);
  }
}

// Day headings and a theme's heading, line and buttons: plain markup with no field and nothing
// listening on it, so an old one that reads the same can stay.
function storiesPlainPart(child, parent) {
  if (child.nodeType !== Node.ELEMENT_NODE) return false;
  return (child.tagName === 'H4' || parent.hasAttribute('data-theme')) && !child.querySelector('input, select, textarea');
}

// Same markup; a tick box's state lives in a property the markup does not show, so it is carried over.
function storiesSameRow(live, fresh) {
  if (!live.isEqualNode(fresh)) return false;
  const boxes = live.querySelectorAll('input');
  const fresher = fresh.querySelectorAll('input');
  boxes.forEach((box, i) => {
    if (box.checked !== fresher[i].checked) box.checked = fresher[i].checked;
  });
  return true;
}

// ---- Drawing a row once ------------------------------------------------------------------------------------

// Rows drawn on the last render and on this one, by note id: everything the drawing read, and a
// detached copy of what it drew. A row whose inputs did not change is that copy, lent to the new
// pane instead of drawn again; whether the live row is kept is still decided on the markup. A lent
// copy that went into the page belongs to the page from then on, so the store takes a copy of it.
let storiesRowsDrawn = new Map();
let storiesRowsDrawing = new Map();
let storiesRowsLent = [];

function storiesRowsStartRender() {
  // A drawing that never reached the page (it failed half way) gives its lent copies back too.
  storiesRowsSettle();
  if (!storiesRowsDrawing.size) return;
  storiesRowsDrawn = storiesRowsDrawing;
  storiesRowsDrawing = new Map();
}

function storiesDrawRowOnce(note, order, draw) {
  const inbox = stories.sources.inbox;
  const inputs = JSON.stringify([note, storiesIsSeen(note), inbox.cursor === note.id, inbox.drawer === note.id, inbox.selected.has(note.id),
    order, storiesT('row.needs_eye'), storiesT('inbox.not_read_sr'), storiesT('row.skip')]);
  const drawn = storiesRowsDrawing.get(note.id) || storiesRowsDrawn.get(note.id);
  if (drawn && drawn.inputs === inputs) {
    storiesRowsDrawing.set(note.id, drawn);
    // The same id twice in one list gets a second node.
    if (drawn.lent) return drawn.row.cloneNode(true);
    drawn.lent = true;
    storiesRowsLent.push(drawn);
    return drawn.row;
  }
  const row = draw(note, order);
  storiesRowsDrawing.set(note.id, { inputs, row: row.cloneNode(true), lent: false });
  return row;
}

// Once the new pane is in place: lent copies left in the thrown-away pane come back detached.
function storiesRowsSettle() {
  for (const drawn of storiesRowsLent) {
    if (drawn.row.isConnected) drawn.row = drawn.row.cloneNode(true);
    else drawn.row.remove();
    drawn.lent = false;
  }
  storiesRowsLent = [];
}
