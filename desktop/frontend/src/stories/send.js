// Sending story sources: the confirm sheet where every note is read in full as it will go, the
// reading measure, the 10-second countdown the member can undo, and the upload in chunks of 20.
// The pane uploads only what the backend hands back from story_sources_upload_payload, never a
// payload of its own making.
'use strict';

const STORIES_SEND_CHUNK = 20;
const STORIES_ROLLUP_MAX = 40;
const STORIES_COUNTDOWN_MS = 10000;
const STORIES_PART_MAX = 600;
const STORIES_PART_RATIO = 0.6;
const STORIES_PART_MS = 300;
const STORIES_PART_BUCKETS = 20;
const STORIES_PART_LOOK_MS = 310;
const STORIES_PART_SCROLL_MS = 50;
const STORIES_DRAWER_MEASURE_MS = 100;
const STORIES_PREVIEW_BODY_MAX = 4200;
const STORIES_PREVIEW_CLAIMS_MAX = 6;
const STORIES_ULID_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
const STORIES_UNREACHABLE = 'Couldn’t reach kivo. Nothing was lost: your ticks are kept for when you’re back.';
const STORIES_PREPARE_FAILED = 'Couldn’t prepare your notes — try again.';
const STORIES_CUT_RE = /‹redacted›|\[link\]|\[path\]|\[client\]/g;

// ---- Parts ---------------------------------------------------------------------------------------------------

// Marked spans (look-here spans and the spots the cleaning took out), in UTF-16 offsets.
function storiesMarkedSpans(note) {
  const spans = (note.eye || []).map((span) => ({ start: span.start, end: span.end }));
  for (const match of String(note.text || '').matchAll(STORIES_CUT_RE)) spans.push({ start: match.index, end: match.index + match[0].length });
  return spans;
}

function storiesIsLowSurrogate(text, index) {
  const unit = text.charCodeAt(index);
  return unit >= 0xdc00 && unit <= 0xdfff && index > 0 && (text.charCodeAt(index - 1) & 0xfc00) === 0xd800;
}

// Where a line longer than a part is cut: after the last sentence end past a third of the window,
// else at the last space past a third, else at the window's end; never inside a marked span that
// starts inside the piece, never between the halves of a surrogate pair.
function storiesCutAt(text, from, spans) {
  const limit = from + STORIES_PART_MAX;
  const third = from + Math.floor(STORIES_PART_MAX / 3);
  const window = text.slice(from, limit);
  let cut = -1;
  for (const end of ['. ', '? ', '! ']) {
    const at = window.lastIndexOf(end);
    if (at >= 0 && from + at + 1 > third) cut = Math.max(cut, from + at + 1);
  }
  if (cut < 0) {
    const space = window.lastIndexOf(' ');
    if (space >= 0 && from + space > third) cut = from + space;
  }
  if (cut < 0) cut = limit;
  for (const span of spans) if (span.start > from && span.start < cut && span.end > cut) cut = span.start;
  if (storiesIsLowSurrogate(text, cut)) cut -= 1;
  return cut;
}

function storiesPreviewParts(text, spans) {
  const source = String(text || '');
  const parts = [];
  let current = null;
  let offset = 0;
  for (const line of source.split('\n')) {
    const start = offset;
    const end = start + line.length;
    offset = end + 1;
    if (!line.trim()) continue;
    if (line.length > STORIES_PART_MAX) {
      if (current) parts.push(current);
      current = null;
      let from = start;
      while (from < end) {
        if (end - from <= STORIES_PART_MAX) {
          parts.push({ start: from, end });
          break;
        }
        let cut = storiesCutAt(source, from, spans || []);
        if (cut <= from) cut = from + STORIES_PART_MAX;
        parts.push({ start: from, end: cut });
        from = cut;
        while (from < end && source[from] === ' ') from += 1;
      }
      continue;
    }
    if (current && end - current.start <= STORIES_PART_MAX) current.end = end;
    else {
      if (current) parts.push(current);
      current = { start, end };
    }
  }
  if (current) parts.push(current);
  if (!parts.length) parts.push({ start: 0, end: source.length });
  return parts;
}

function storiesUlid(now, random) {
  let time = Math.floor(now === undefined ? Date.now() : now);
  let head = '';
  for (let i = 0; i < 10; i++) {
    head = STORIES_ULID_ALPHABET[time % 32] + head;
    time = Math.floor(time / 32);
  }
  const bytes = random || (() => {
    const b = new Uint8Array(10);
    window.crypto.getRandomValues(b);
    return b;
  })();
  let bits = '';
  for (const byte of bytes) bits += byte.toString(2).padStart(8, '0');
  let tail = '';
  for (let i = 0; i < 80; i += 5) tail += STORIES_ULID_ALPHABET[parseInt(bits.slice(i, i + 5), 2)];
  return head + tail;
}

// ---- Reading --------------------------------------------------------------------------------------------------------

function storiesReadAsItIs(note) {
  return !!note && !!note.previewed_hash && note.previewed_hash === note.text_hash;
}

function storiesReadyToSend(ids) {
  const byId = new Map(storiesAllNotes().map((note) => [note.id, note]));
  return ids.filter((id) => storiesReadAsItIs(byId.get(id)));
}

function storiesReading(note) {
  const inbox = stories.sources.inbox;
  let track = inbox.reading.get(note.id);
  if (!track || track.hash !== note.text_hash) {
    track = { hash: note.text_hash, got: new Set() };
    inbox.reading.set(note.id, track);
  }
  return track;
}

// `drawnHash`: the hash of the text the reader drew (the sheet's own when left out).
async function storiesMarkRead(note, drawnHash) {
  const src = stories.sources;
  const confirm = src.inbox.confirm;
  const hash = drawnHash || (confirm && confirm.shown[note.id]);
  if (!hash) return;
  if (hash !== note.text_hash) {
    storiesRender();
    return;
  }
  if (note.held) {
    src.inbox.heldRead.set(note.id, hash);
    if (hash === note.text_hash) note.previewed_hash = hash;
  } else {
    const result = await storiesSourcesInvoke('story_sources_mark_read', { items: [{ id: note.id, hash }] });
    if (stories.sources !== src) return;
    if (!(result.ok && result.out && Array.isArray(result.out.read) && result.out.read.includes(note.id))) return;
    const fresh = storiesNoteById(note.id);
    if (fresh && !fresh.previewed_hash) fresh.previewed_hash = hash;
  }
  storiesPaintConfirmProgress();
}

function storiesPartRead(noteId, index) {
  const src = stories.sources;
  const confirm = src && src.inbox.confirm;
  if (!confirm) return;
  const note = storiesNoteById(noteId);
  if (!note) return;
  if (confirm.shown[note.id] !== note.text_hash) {
    storiesRender();
    return;
  }
  const track = storiesReading(note);
  if (track.got.has(index)) return;
  track.got.add(index);
  const total = storiesPreviewParts(note.text, storiesMarkedSpans(note)).length;
  const counter = $('[data-parts-count="' + CSS.escape(note.id) + '"]');
  if (counter) counter.textContent = storiesT('confirm.parts_read', { read: track.got.size, total });
  const part = $('[data-part="' + CSS.escape(note.id) + ':' + index + '"]');
  if (part) part.classList.add('read');
  if (track.got.size >= total) storiesMarkRead(note);
}

// Each part keeps, for each twentieth of its height, how long that slice has been on screen. A
// look adds the time since the previous look to every slice that was in view then.
function storiesLookAtParts() {
  const inbox = stories.sources && stories.sources.inbox;
  if (!inbox || !inbox.confirm) return;
  const body = $('.stories-confirm-body');
  if (!body) return;
  const box = body.getBoundingClientRect();
  const foot = $('.stories-confirm-foot');
  const bottom = Math.min(box.bottom, foot ? foot.getBoundingClientRect().top : box.bottom);
  const now = performance.now();
  let onScreen = false;
  for (const part of $$('.stories-part:not(.read)', body)) {
    const key = part.dataset.part;
    const tracks = inbox.partTracks || (inbox.partTracks = new Map());
    let track = tracks.get(key);
    if (!track) tracks.set(key, (track = { slices: new Array(STORIES_PART_BUCKETS).fill(0), range: null, at: now }));
    storiesAddSliceTime(track, now);
    const rect = part.getBoundingClientRect();
    const top = Math.max(rect.top, box.top);
    const end = Math.min(rect.bottom, bottom);
    track.range = rect.height > 0 && end > top ? [(top - rect.top) / rect.height, (end - rect.top) / rect.height] : null;
    track.at = now;
    if (track.range) onScreen = true;
    const enough = track.slices.filter((ms) => ms >= STORIES_PART_MS).length;
    if (enough >= Math.ceil(STORIES_PART_RATIO * STORIES_PART_BUCKETS)) {
      const [id, index] = storiesPartKey(key);
      storiesPartRead(id, index);
    }
  }
  if (inbox.partTimer) clearTimeout(inbox.partTimer);
  inbox.partTimer = onScreen ? setTimeout(storiesLookAtParts, STORIES_PART_LOOK_MS) : null;
}

// Adds the time since the last look to every twentieth of a track that lay in view then.
function storiesAddSliceTime(track, now) {
  if (!track.range) return;
  const elapsed = now - track.at;
  for (let i = 0; i < STORIES_PART_BUCKETS; i++) {
    const middle = (i + 0.5) / STORIES_PART_BUCKETS;
    if (middle >= track.range[0] && middle <= track.range[1]) track.slices[i] += elapsed;
  }
}

// Reading a note in the drawer counts as reading it in the sheet. While the drawer shows an unread
// note (no edit open), each drawn block keeps the time each twentieth of it was on screen, keyed by
// the text offsets it draws, so a redraw of the same text keeps what was read. Called after every
// render of the inbox.
function storiesWatchDrawer() {
  const src = stories.sources;
  const inbox = src && src.inbox;
  if (!inbox) return;
  const note = inbox.drawer ? storiesNoteById(inbox.drawer) : null;
  const body = $('#stories-drawer-body');
  const measuring = !!note && !!body && !(src.editing && src.editing.id === note.id) && !storiesReadAsItIs(note);
  const was = inbox.drawerRead;
  if (measuring && was && was.id === note.id && was.hash === note.text_hash) {
    was.body = body;
    for (const track of was.tracks.values()) track.range = null;
    return;
  }
  if (was) clearInterval(was.timer);
  inbox.drawerRead = measuring
    ? { id: note.id, hash: note.text_hash, body, tracks: new Map(), marking: false, timer: setInterval(storiesDrawerLook, STORIES_DRAWER_MEASURE_MS) }
    : null;
}

function storiesDrawerLook() {
  const inbox = stories.sources && stories.sources.inbox;
  const measure = inbox && inbox.drawerRead;
  if (!measure) return;
  const note = storiesNoteById(measure.id);
  if (!note || note.text_hash !== measure.hash || !measure.body.isConnected || storiesReadAsItIs(note)) {
    storiesWatchDrawer();
    return;
  }
  const box = measure.body.getBoundingClientRect();
  const now = performance.now();
  for (const block of $$('[data-from][data-to]', measure.body)) {
    const from = Number(block.dataset.from);
    const to = Number(block.dataset.to);
    const key = from + ':' + to;
    let track = measure.tracks.get(key);
    if (!track) measure.tracks.set(key, (track = { from, to, slices: new Array(STORIES_PART_BUCKETS).fill(0), range: null, at: now }));
    storiesAddSliceTime(track, now);
    const rect = block.getBoundingClientRect();
    const top = Math.max(rect.top, box.top);
    const end = Math.min(rect.bottom, box.bottom);
    track.range = rect.height > 0 && end > top ? [(top - rect.top) / rect.height, (end - rect.top) / rect.height] : null;
    track.at = now;
  }
  if (measure.marking) return;
  // A sheet part is read when most of its sample points (the middles of its twentieths, as text
  // offsets) lie in block slices seen long enough; offsets no block draws count as seen.
  const blocks = [...measure.tracks.values()];
  const parts = storiesPreviewParts(note.text, storiesMarkedSpans(note));
  const reading = storiesReading(note);
  parts.forEach((part, index) => {
    if (reading.got.has(index)) return;
    let seen = 0;
    for (let i = 0; i < STORIES_PART_BUCKETS; i++) {
      const at = part.start + ((i + 0.5) / STORIES_PART_BUCKETS) * (part.end - part.start);
      const block = blocks.find((b) => at >= b.from && at < b.to);
      if (!block) {
        seen++;
        continue;
      }
      const slice = Math.min(STORIES_PART_BUCKETS - 1, Math.floor(((at - block.from) / (block.to - block.from)) * STORIES_PART_BUCKETS));
      if (block.slices[slice] >= STORIES_PART_MS) seen++;
    }
    if (seen >= Math.ceil(STORIES_PART_RATIO * STORIES_PART_BUCKETS)) reading.got.add(index);
  });
  storiesDrawerMarkRead(note, measure, parts.length);
}

// Once every part of the drawer's note is read, the note is marked read as the drawer drew it.
function storiesDrawerMarkRead(note, measure, partCount) {
  if (storiesReading(note).got.size < partCount || measure.marking) return;
  measure.marking = true;
  storiesMarkRead(note, measure.hash).finally(() => {
    measure.marking = false;
  });
}

function storiesPartKey(key) {
  const at = key.lastIndexOf(':');
  return [key.slice(0, at), Number(key.slice(at + 1))];
}

function storiesStopPartObservers() {
  const inbox = stories.sources && stories.sources.inbox;
  if (!inbox) return;
  if (inbox.partObserver) inbox.partObserver.disconnect();
  inbox.partObserver = null;
  if (inbox.partTimer) clearTimeout(inbox.partTimer);
  inbox.partTimer = null;
  if (inbox.partTracks) for (const track of inbox.partTracks.values()) track.range = null;
}

function storiesObserveParts() {
  const inbox = stories.sources.inbox;
  storiesStopPartObservers();
  const body = $('.stories-confirm-body');
  if (!body || typeof IntersectionObserver !== 'function') return;
  const foot = $('.stories-confirm-foot');
  const thresholds = Array.from({ length: STORIES_PART_BUCKETS + 1 }, (_, i) => i / STORIES_PART_BUCKETS);
  const observer = new IntersectionObserver(() => storiesLookAtParts(), {
    root: body, rootMargin: '0px 0px -' + (foot ? Math.round(foot.offsetHeight) : 0) + 'px 0px', threshold: thresholds,
  });
  inbox.partObserver = observer;
  for (const part of $$('.stories-part:not(.read)', body)) observer.observe(part);
  let last = 0;
  body.addEventListener('scroll', () => {
    const now = performance.now();
    if (now - last < STORIES_PART_SCROLL_MS) return;
    last = now;
    storiesLookAtParts();
  }, { passive: true });
}

function storiesSendFocus(event) {
  if (!event.target.closest) return;
  const block = event.target.closest('#stories-drawer-body [data-from][data-to]');
  if (block) {
    storiesDrawerBlockRead(Number(block.dataset.from), Number(block.dataset.to));
    return;
  }
  const part = event.target.closest('.stories-part');
  if (!part) return;
  const [id, index] = storiesPartKey(part.dataset.part);
  storiesPartRead(id, index);
}

// A drawer block that takes keyboard or screen-reader focus reads at once every sheet part whose
// text it overlaps, as a focused part of the sheet does.
function storiesDrawerBlockRead(from, to) {
  const inbox = stories.sources && stories.sources.inbox;
  const measure = inbox && inbox.drawerRead;
  if (!measure) return;
  const note = storiesNoteById(measure.id);
  if (!note || note.text_hash !== measure.hash) return;
  const parts = storiesPreviewParts(note.text, storiesMarkedSpans(note));
  const reading = storiesReading(note);
  parts.forEach((part, index) => {
    if (part.start < to && part.end > from) reading.got.add(index);
  });
  storiesDrawerMarkRead(note, measure, parts.length);
}

// ---- The sheet -------------------------------------------------------------------------------------------------------

function storiesIsSeed(note) {
  if (note.held || note.source === 'mcp_seed') return true;
  if (String(note.written_by || '').includes('agent')) return true;
  const sections = note.sections;
  if (sections && typeof sections === 'object') return Object.values(sections).some((value) => typeof value === 'string' && value.trim());
  return false;
}

function storiesOpenConfirm(ids, options) {
  const src = stories.sources;
  const opts = options || {};
  // One send at a time: no second sheet while the last one counts down or goes.
  if (storiesSendLocked(src)) return;
  const notes = storiesAllNotes();
  // A note opened in the drawer is seen from that moment, though its mark may still be on its way:
  // it is sent now, so that it lands before the sheet can send anything.
  const seenHere = storiesSeenHere(src.inbox);
  if (src.inbox.seenQueue.size) storiesFlushSeen(src);
  const sendable = storiesSendable(ids, notes, seenHere);
  if (!sendable.length) {
    src.notice = 'Open or scroll to a note before you send it. Nothing goes that you haven’t seen.';
    storiesRender();
    return;
  }
  const byId = new Map(notes.map((note) => [note.id, note]));
  const draftNow = typeof opts.draftNow === 'boolean' ? opts.draftNow : sendable.some((id) => storiesIsSeed(byId.get(id)));
  const rollup = !!opts.rollup && sendable.length <= STORIES_ROLLUP_MAX;
  const kept = opts.retry && opts.rollupPart ? opts.rollupPart : null;
  const section = storiesSection();
  const active = document.activeElement;
  const opener = section && active && section.contains(active) ? storiesFocusKey(active) : null;
  src.inbox.confirm = {
    ids: sendable, left: ids.length - sendable.length, rollup,
    title: kept ? kept.title || '' : opts.title || '', titleTouched: false,
    rollupId: kept ? kept.id : null, draftNow, shown: {},
    preview: kept && kept.story && kept.storyCards ? { phase: 'ready', ...kept.story, cards: kept.storyCards } : null,
    previewAsk: null, previewError: '',
    opener: opener ? (opener.id ? '#' + CSS.escape(opener.id) : storiesFindSelector(opener)) : null,
  };
  stories.focusNext = '.stories-confirm';
  storiesRender();
}

// `giveBack`: the sheet was cancelled, so the focus returns to the control that opened it.
function storiesCloseConfirm(giveBack) {
  const src = stories.sources;
  if (!src) return;
  const opener = src.inbox.confirm && src.inbox.confirm.opener;
  src.inbox.confirm = null;
  if (giveBack && opener) stories.focusNext = opener;
  storiesStopPartObservers();
}

function storiesConfirmLede(notes, rollup) {
  const local = notes.some((note) => !note.held);
  const held = notes.some((note) => note.held);
  return [
    storiesT(rollup ? 'confirm.lede_rollup' : 'confirm.lede_send'),
    storiesT(local && held ? 'confirm.cleaned_mixed' : held ? 'confirm.cleaned_held' : 'confirm.cleaned_mac'),
    storiesT('confirm.your_ok'),
  ].join(' ');
}

function storiesConfirmProgress(notes) {
  const read = notes.filter(storiesReadAsItIs).length;
  const n = notes.length;
  if (read === n) return storiesT('confirm.ready', { n });
  if (n === 1) return storiesT('confirm.read_one');
  const last = storiesT('confirm.read_last', { n: n - read });
  return storiesT('confirm.read_progress', { read, n, last });
}

function storiesConfirmNotes() {
  const confirm = stories.sources.inbox.confirm;
  const byId = new Map(storiesAllNotes().map((note) => [note.id, note]));
  return confirm.ids.map((id) => byId.get(id)).filter(Boolean);
}

// Repainted in place: a redraw would lose the sheet's scroll.
function storiesPaintConfirmProgress() {
  const src = stories.sources;
  const confirm = src && src.inbox.confirm;
  if (!confirm) return;
  const notes = storiesConfirmNotes();
  const line = $('#stories-confirm-progress');
  if (line) line.textContent = storiesConfirmProgress(notes);
  const all = notes.length > 0 && notes.every(storiesReadAsItIs);
  const send = $('[data-confirm-send]');
  if (send) send.disabled = !all || !!(confirm.preview && confirm.preview.phase === 'writing');
  for (const note of notes) {
    const item = $('[data-confirm-note="' + CSS.escape(note.id) + '"]');
    if (item) item.classList.toggle('read', storiesReadAsItIs(note));
  }
  if (all && !src.inbox.saidAllRead) {
    src.inbox.saidAllRead = true;
    storiesAnnounce(notes.length === 1 ? 'Read. You can send it.' : 'All ' + notes.length + ' read. You can send them.');
  }
}

function storiesConfirmNoteHtml(note) {
  const confirm = stories.sources.inbox.confirm;
  confirm.shown[note.id] = note.text_hash;
  const spans = storiesMarkedSpans(note);
  const parts = storiesPreviewParts(note.text, spans);
  const track = storiesReading(note);
  const text = String(note.text || '');
  const item = el('article', { class: 'stories-confirm-note' + (storiesReadAsItIs(note) ? ' read' : ''), 'data-confirm-note': note.id },
    el('h4', { class: 'story-item', text: note.title || 'Untitled note' }),
    note.held ? el('p', { class: 'stories-prov', text: note.label }) : null,
    el('p', { class: 'stories-prov', text: storiesRedactionLine(note.summary) }));
  if (parts.length > 1)
    item.append(el('p', { class: 'hint', 'data-parts-count': note.id, text: storiesT('confirm.parts_read', { read: track.got.size, total: parts.length }) }));
  parts.forEach((part, index) => {
    const done = storiesReadAsItIs(note) || track.got.has(index);
    const block = el('div', { class: 'stories-part story-item' + (done ? ' read' : ''), tabindex: '0', 'data-part': note.id + ':' + index });
    storiesMarkText(block, text.slice(part.start, part.end), part.start, spans.filter((s) => s.end > part.start && s.start < part.end));
    item.append(block);
  });
  return item;
}

function storiesConfirmHtml() {
  const src = stories.sources;
  const confirm = src.inbox.confirm;
  if (!confirm) return null;
  src.inbox.saidAllRead = false;
  const notes = storiesConfirmNotes();
  const n = notes.length;
  const sheet = el('div', { class: 'stories-confirm', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'stories-confirm-title', tabindex: '-1' });
  const body = el('div', { class: 'stories-confirm-body' },
    el('h3', { id: 'stories-confirm-title', text: storiesT(confirm.rollup ? 'confirm.title_rollup' : 'confirm.title_send', { n }) }),
    el('p', { class: 'subtitle', text: storiesConfirmLede(notes, confirm.rollup) }));
  if (confirm.rollup) {
    const ready = confirm.preview && confirm.preview.phase === 'ready';
    body.append(el('label', { for: 'stories-confirm-title-field', text: storiesT(ready ? 'confirm.title_label' : 'confirm.title_label_optional') }),
      el('input', { id: 'stories-confirm-title-field', type: 'text', maxlength: '160', value: confirm.title, placeholder: storiesT('confirm.title_placeholder'), 'data-confirm-title': '1', 'data-verbatim': true }));
    if (typeof storiesPreviewHtml === 'function') {
      const preview = storiesPreviewHtml(confirm, notes);
      if (preview) body.append(preview);
    }
    if (confirm.previewError) body.append(el('p', { class: 'stories-error', role: 'alert', text: confirm.previewError }));
  }
  body.append(...notes.map(storiesConfirmNoteHtml));
  if (confirm.left > 0)
    body.append(el('p', { class: 'hint', text: confirm.left + ' you haven’t seen yet ' + (confirm.left === 1 ? 'is' : 'are') + ' left out.' }));
  if (typeof src.draftOnSend === 'boolean') {
    body.append(el('label', { class: 'stories-check' },
      el('input', { type: 'checkbox', 'data-draft-now': '1', checked: confirm.draftNow ? true : null }), ' ', storiesT('draft_now.label')),
    el('p', { class: 'hint', text: storiesT('draft_now.hint', { n }) }));
  }
  const all = n > 0 && notes.every(storiesReadAsItIs);
  const writing = !!(confirm.preview && confirm.preview.phase === 'writing');
  sheet.append(body, el('footer', { class: 'stories-confirm-foot' },
    el('p', { id: 'stories-confirm-progress', class: 'hint', 'aria-live': 'off', text: storiesConfirmProgress(notes) }),
    el('button', { type: 'button', class: 'button', 'data-confirm-cancel': '1', text: storiesT('confirm.cancel') }),
    el('button', { type: 'button', class: 'button primary', 'data-confirm-send': '1', disabled: !all || writing || null,
      text: confirm.rollup ? storiesT('confirm.send_rollup') : storiesT('confirm.send', { n }) })));
  return sheet;
}

function storiesSendClick(event, target) {
  const src = stories.sources;
  const confirm = src.inbox.confirm;
  const d = target.dataset;
  if (d.confirmCancel) {
    storiesCloseConfirm(true);
    storiesRender();
  } else if (d.confirmSend) storiesConfirmSend();
  else if (d.draftNow && confirm) confirm.draftNow = target.checked;
  else if (typeof storiesPreviewClick === 'function' && storiesPreviewClick(event, target)) return true;
  else return false;
  return true;
}

function storiesSendInput(event) {
  const confirm = stories.sources.inbox.confirm;
  if (!confirm) return;
  if (event.target.dataset.confirmTitle) {
    confirm.title = event.target.value;
    confirm.titleTouched = true;
  } else if (event.target.dataset.previewBody && confirm.preview) {
    confirm.preview.body = event.target.value;
    event.target.rows = storiesPreviewRows(event.target.value);
  }
}

// ---- Send, countdown and upload -------------------------------------------------------------------------------------

function storiesCutCodePoints(text, max) {
  return Array.from(String(text || '')).slice(0, max).join('');
}

function storiesPreviewPayload(preview) {
  const body = storiesCutCodePoints(String(preview.body || '').trim(), STORIES_PREVIEW_BODY_MAX);
  if (!body) return false;
  const generated = storiesCutCodePoints(String(preview.generated || '').trim(), STORIES_PREVIEW_BODY_MAX);
  const claims = (Array.isArray(preview.claims) ? preview.claims : [])
    .filter((claim) => typeof claim === 'string' && claim.trim() && generated.includes(claim)).slice(0, STORIES_PREVIEW_CLAIMS_MAX);
  return { body, generated, claims, by: preview.by === 'codex' ? 'codex' : 'claude' };
}

async function storiesConfirmSend() {
  const src = stories.sources;
  const confirm = src.inbox.confirm;
  if (!confirm) return;
  const notes = storiesConfirmNotes();
  if (!notes.length || !notes.every(storiesReadAsItIs)) {
    storiesPaintConfirmProgress();
    return;
  }
  if (confirm.preview && confirm.preview.phase === 'writing') return;
  let story = null;
  let storyCards = null;
  let title = confirm.title.trim();
  if (confirm.rollup && confirm.preview && confirm.preview.phase === 'ready') {
    const cards = confirm.preview.cards || {};
    const changed = Object.keys(cards).length !== notes.length || notes.some((note) => cards[note.id] !== note.text_hash);
    if (changed) {
      confirm.preview = null;
      confirm.previewError = storiesT('preview.cards_changed');
      storiesRender();
      return;
    }
    story = storiesPreviewPayload(confirm.preview);
    if (!title) title = String(confirm.preview.title || '').trim();
    if (!story || !title) {
      confirm.previewError = storiesT(!story ? 'preview.empty' : 'preview.title_needed');
      storiesRender();
      return;
    }
    storyCards = cards;
  }
  const rollup = confirm.rollup
    ? { id: confirm.rollupId || storiesUlid(), title: title ? title.slice(0, 160) : '', story, storyCards }
    : null;
  const draftNow = typeof src.draftOnSend === 'boolean' ? confirm.draftNow : undefined;
  const ids = confirm.ids.slice();
  storiesCloseConfirm();
  storiesCountdownStart(ids, rollup, draftNow);
}

function storiesCountdownCancel(silent) {
  const src = stories.sources;
  const countdown = src && src.inbox && src.inbox.countdown;
  if (!countdown || countdown.phase !== 'counting') return;
  clearTimeout(countdown.timer);
  clearInterval(countdown.tick);
  src.inbox.countdown = null;
  if (storiesToastState && storiesToastState.phase === 'counting') storiesToastShow(null);
  if (!silent && stories.screen === 'sources') storiesRedrawIfIdle();
}

function storiesCountdownStart(ids, rollup, draftNow) {
  const src = stories.sources;
  storiesCountdownCancel(true);
  const endsAt = Date.now() + STORIES_COUNTDOWN_MS;
  const countdown = { phase: 'counting', ids, count: ids.length, rollup, draftNow, endsAt, ms: STORIES_COUNTDOWN_MS, timer: null, tick: null, storyId: null };
  src.inbox.countdown = countdown;
  const toast = { phase: 'counting', count: ids.length, ms: STORIES_COUNTDOWN_MS, left: STORIES_COUNTDOWN_MS };
  storiesToastShow(toast);
  countdown.tick = setInterval(() => {
    if (storiesToastState !== toast) return;
    toast.left = Math.max(0, endsAt - Date.now());
    storiesToastShow(toast);
  }, 1000);
  countdown.timer = setTimeout(() => storiesCountdownFire(src, countdown), STORIES_COUNTDOWN_MS);
  storiesRender();
}

async function storiesCountdownFire(src, countdown) {
  clearInterval(countdown.tick);
  if (stories.sources !== src || src.inbox.countdown !== countdown) return;
  if (stories.screen !== 'sources' || currentView() !== 'stories') {
    storiesCountdownCancel(true);
    return;
  }
  countdown.phase = 'sending';
  storiesToastShow({ phase: 'sending', count: countdown.count });
  const result = await storiesSourcesSend(countdown.ids, countdown.rollup, countdown.draftNow);
  if (stories.sources !== src || src.inbox.countdown !== countdown) return;
  if (!result) {
    src.inbox.countdown = null;
    storiesToastShow(null);
    storiesRedrawIfIdle();
    return;
  }
  countdown.phase = result.phase;
  countdown.storyId = result.storyId;
  countdown.failed = result.failed.length;
  storiesToastShow({
    phase: result.phase, count: result.sent.length, sent: result.sent.length, failed: result.failed.length,
    storyId: result.storyId, ids: result.failed, rollup: countdown.rollup, draftNow: countdown.draftNow,
  });
  storiesRedrawIfIdle();
}

function storiesSendAgain(toast) {
  const live = new Set(storiesAllNotes().map((note) => note.id));
  const ids = (toast.ids || []).filter((id) => live.has(id));
  storiesToastShow(null);
  if (stories.sources) stories.sources.inbox.countdown = null;
  storiesOpenConfirm(ids, { retry: true, rollup: !!toast.rollup, rollupPart: toast.rollup, draftNow: toast.draftNow });
}

function storiesHitsNotice(refused) {
  const sums = {};
  for (const refusal of refused) for (const [category, count] of Object.entries(refusal.hits || {})) sums[category] = (sums[category] || 0) + Number(count || 0);
  return storiesRedactionLine(sums) + ' on another look. Read the marked spots, then send again.';
}

async function storiesPostWorkNotes(body) {
  return storiesRequest('/work-notes', 'POST', body);
}

// Sends the notes as they are read; answers {phase, sent, failed, storyId} or null when the send
// ended without a result (another send was busy, or the member or the bearer changed meanwhile).
async function storiesSourcesSend(ids, rollup, draftNow) {
  const src = stories.sources;
  if (!src || !src.owner || src.busy) return null;
  const owner = src.owner;
  const bearer = getToken();
  const gone = () => stories.sources !== src || getToken() !== bearer || !storiesSameOwner(src.owner, owner);
  const failed = new Set();
  const sent = new Set();
  const keptBack = [];
  let storyId = null;
  let storyNotUsed = false;
  let notice = '';
  const ready = new Set(storiesReadyToSend(ids));
  for (const id of ids) if (!ready.has(id)) failed.add(id);
  const finish = () => {
    if (gone()) return null;
    for (const id of sent) src.inbox.selected.delete(id);
    // A sent note leaves the inbox, and the drawer that showed it closes with it.
    if (sent.has(src.inbox.drawer)) src.inbox.drawer = null;
    if (sent.size) storiesForgetSeedNotice(src);
    if (!notice && storyNotUsed && sent.size) notice = storiesT('preview.not_used');
    if (!notice && keptBack.length) {
      notice = storiesT('draft_now.deferred', { n: keptBack.length });
      src.noticeIdeas = true;
    }
    if (notice) src.notice = notice;
    src.busy = false;
    const phase = sent.size && !failed.size ? 'sent' : sent.size ? 'partial' : 'failed';
    return { phase, sent: [...sent], failed: [...failed], storyId };
  };
  if (!ready.size) return finish();
  const byId = new Map(storiesAllNotes().map((note) => [note.id, note]));
  const { local, held } = storiesSplitIds([...ready]);
  src.busy = true;
  src.notice = '';
  src.noticeIdeas = false;
  let items = [];
  if (local.length) {
    let confirmed;
    try {
      confirmed = await invoke('story_sources_confirm', { ids: local, tenantId: owner.tenantId, memberId: owner.memberId });
    } catch (error) {
      if (gone()) return null;
      for (const id of local) failed.add(id);
      notice = (typeof error === 'string' && error) || STORIES_PREPARE_FAILED;
      confirmed = null;
    }
    if (gone()) return null;
    if (confirmed) {
      storiesAdoptSnapshot(confirmed);
      const outcome = confirmed.outcome || {};
      const refused = Array.isArray(outcome.refused) ? outcome.refused : [];
      for (const refusal of refused) failed.add(refusal.id);
      if (refused.some((r) => r.hits && Object.keys(r.hits).length)) notice = storiesHitsNotice(refused);
      else if (refused.some((r) => r.reason === 'unread')) notice = storiesT('refusal.changed_since_read');
      const ok = Array.isArray(outcome.confirmed) ? outcome.confirmed : [];
      if (ok.length) {
        let payload = null;
        try {
          payload = await invoke('story_sources_upload_payload', { ids: ok, tenantId: owner.tenantId, memberId: owner.memberId });
        } catch {
          payload = null;
        }
        if (gone()) return null;
        if (!payload || !Array.isArray(payload.notes)) {
          for (const id of ok) failed.add(id);
          notice = STORIES_PREPARE_FAILED;
        } else {
          for (const id of payload.refused || []) failed.add(id);
          items = payload.notes;
        }
      }
    }
  }
  const heldItems = held.map((id) => ({ id, signal: byId.get(id).signalId, hash: byId.get(id).previewed_hash }));
  const consentVersion = src.consent && src.consent.current_version != null ? src.consent.current_version : 0;
  const groups = [];
  if (rollup) {
    if (items.length || heldItems.length) groups.push(items);
  } else for (let i = 0; i < items.length; i += STORIES_SEND_CHUNK) groups.push(items.slice(i, i + STORIES_SEND_CHUNK));
  // An upload item's hash is the note's identity on both sides: the id the inbox knows it by.
  const idOf = (hash) => hash;
  let stop = false;
  for (let g = 0; g < groups.length && !stop; g++) {
    let group = groups[g];
    let refusedOnce = false;
    for (;;) {
      const body = { consent_version: consentVersion, notes: group };
      if (rollup) {
        body.rollup = { id: rollup.id };
        if (rollup.title) body.rollup.title = rollup.title;
        if (rollup.story && !failed.size) body.rollup.story = rollup.story;
        else if (rollup.story) storyNotUsed = true;
        if (heldItems.length) body.rollup.inbox_items = heldItems.map((h) => ({ id: h.signal, previewed_hash: h.hash }));
      }
      if (draftNow !== undefined) body.draft_now = draftNow;
      const answer = await storiesPostWorkNotes(body);
      if (gone()) return null;
      if (answer.status === 422 && !refusedOnce) {
        const named = Array.isArray(answer.data.notes) ? answer.data.notes.map((n) => n && n.hash).filter(Boolean) : [];
        if (named.some((hash) => String(hash).startsWith('rollup:'))) {
          for (const item of group) failed.add(idOf(item.hash));
          for (const h of heldItems) failed.add(h.id);
          notice = storiesMessage(answer.data);
          stop = true;
          break;
        }
        if (named.length) {
          refusedOnce = true;
          for (const hash of named) {
            await storiesSourcesInvoke('story_sources_untick', { id: hash });
            failed.add(idOf(hash));
            src.inbox.selected.delete(idOf(hash));
          }
          src.termsAt = 0;
          if (rollup && rollup.story) {
            rollup.story = null;
            storyNotUsed = true;
          }
          notice = storiesMessage(answer.data);
          const drop = new Set(named);
          group = group.filter((item) => !drop.has(item.hash));
          if (!group.length && !(rollup && heldItems.length)) break;
          continue;
        }
      }
      if (!answer.ok) {
        for (let rest = g; rest < groups.length; rest++) for (const item of rest === g ? group : groups[rest]) failed.add(idOf(item.hash));
        for (const h of heldItems) failed.add(h.id);
        notice = answer.status === 0 ? STORIES_UNREACHABLE : storiesMessage(answer.data);
        if (answer.status === 403 || answer.status === 409) {
          src.consent = null;
          src.ready = false;
          storiesSourcesForgetIfWithdrawn();
        }
        stop = true;
        break;
      }
      const data = answer.data || {};
      const taken = [...(data.accepted || []), ...(data.duplicates || [])];
      if (taken.length) {
        const marked = await storiesSourcesInvoke('story_sources_mark_uploaded', { ids: taken, tenantId: owner.tenantId, memberId: owner.memberId });
        if (gone()) return null;
        if (!marked.ok) {
          for (const item of group) failed.add(idOf(item.hash));
          stop = true;
          break;
        }
      }
      const takenSet = new Set(taken);
      for (const item of group) if (takenSet.has(item.hash)) sent.add(idOf(item.hash));
      const roll = data.rollup || {};
      if (rollup) {
        if (roll.draft_deferred === true) keptBack.push(rollup.id);
        if (roll.story_installed === true && roll.story_id) storyId = roll.story_id;
        else if (roll.created && rollup.story) storyNotUsed = true;
        const leftOut = new Map(((roll.inbox_items && roll.inbox_items.left_out) || []).map((row) => [row.id, row.reason]));
        for (const h of heldItems) {
          if (!leftOut.has(h.signal)) sent.add(h.id);
          else if (leftOut.get(h.signal) === 'not_held') {
            src.inbox.selected.delete(h.id);
            notice = storiesT('refusal.already_cleared');
          } else {
            failed.add(h.id);
            if (leftOut.get(h.signal) === 'changed_since_read') {
              src.inbox.heldRead.delete(h.id);
              notice = storiesT('refusal.changed_since_read');
            }
          }
        }
      } else for (const hash of data.draft_deferred || []) keptBack.push(hash);
      break;
    }
  }
  if (!rollup && !stop) {
    for (let i = 0; i < heldItems.length; i++) {
      const h = heldItems[i];
      const body = { previewed_hash: h.hash };
      if (draftNow !== undefined) body.draft_now = draftNow;
      const answer = await storiesRequest('/signals/' + storiesPathId(h.signal) + '/confirm', 'POST', body);
      if (gone()) return null;
      if (answer.ok) {
        sent.add(h.id);
        if (answer.data.draft_deferred === true) keptBack.push(h.id);
        continue;
      }
      failed.add(h.id);
      if (answer.status === 409 && answer.data.error === 'changed_since_read') {
        src.inbox.heldRead.delete(h.id);
        notice = storiesMessage(answer.data, storiesT('refusal.changed_since_read'));
      } else if (answer.status === 404) notice = storiesT('refusal.already_cleared');
      else if (answer.status === 0) {
        notice = STORIES_UNREACHABLE;
        for (const rest of heldItems.slice(i + 1)) failed.add(rest.id);
        break;
      } else notice = storiesMessage(answer.data);
    }
  } else if (stop) for (const h of heldItems) if (!sent.has(h.id)) failed.add(h.id);
  if (heldItems.length) await storiesLoadHeld();
  if (src.termsAt === 0 && src.ready) await storiesSourcesScan();
  return finish();
}
