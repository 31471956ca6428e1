// Recorder pill window: the capsule that floats at the screen's edge while a capture records, its
// hover panel with the last transcript lines, the alert toast, and the prompt mode that asks the
// join question. The main page owns the recording; this page draws what the main page tells it
// ("recorder-sync", "recorder-transcript") and what it hears of the engine's live events itself.
//
// The window keeps its right edge and vertical centre when it is resized, so a card is drawn only
// after the resize it needs was answered (or failed), and only if it is still meant to be open.
// Every command and emit may fail (a preview without the bridge, a window being closed): failures
// are ignored and the pill keeps showing its last known state.
'use strict';

const MAX_LINES = 60;
const SHOWN_ROWS = 3;
const MAX_SHOWN_ALERTS = 50;
const REPAINT_MS = 1000;
const CLOSE_DELAY_MS = 250;
const DRAG_THRESHOLD_PX = 3;
const PROMPT_FOLD_MS = 10000;
const PROMPT_GIVE_UP_MS = 60000;
const START_WAIT_MS = 10000;
const ALERT_SHOWN_KEY = 'kivo.recorder.alertShown';
const TRANSPORTS = ['live', 'reconnecting', 'offline', 'unavailable'];

const pill = {
  mode: window.__KIVO_RECORDER_MODE === 'prompt' ? 'prompt' : 'recording',
  recordAsk: null,
  sync: { startedAt: 0, pausedMs: 0, pausedAt: 0, transport: 'live', alert: null },
  finals: [],
  partial: null,
  open: false,
  toastOpen: false,
  hovered: false,
};

// ---- Small helpers --------------------------------------------------------------------------

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function bridge() {
  return window.kivo && typeof window.kivo.invoke === 'function' ? window.kivo : null;
}

// Both answer a promise that never rejects: the pill has nothing to do with a failure.
function invoke(command, args) {
  const b = bridge();
  if (!b) return Promise.resolve(undefined);
  try {
    return Promise.resolve(b.invoke(command, args || {})).catch(() => undefined);
  } catch {
    return Promise.resolve(undefined);
  }
}

// Resolves true only when the event was delivered.
function emit(name, payload) {
  const b = bridge();
  if (!b || !b.event) return Promise.resolve(false);
  try {
    return Promise.resolve(b.event.emit(name, payload)).then(
      () => true,
      () => false,
    );
  } catch {
    return Promise.resolve(false);
  }
}

function listen(name, handler) {
  const b = bridge();
  if (!b || !b.event) return Promise.resolve();
  return Promise.resolve()
    .then(() => b.event.listen(name, (message) => handler(message ? message.payload : undefined)))
    .catch(() => undefined);
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function finiteNumber(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// ---- State from the main page and the engine ------------------------------------------------

// The main page's alert copy, or null for anything that is not one of its two kinds.
function alertCopy(value) {
  if (!value || typeof value !== 'object') return null;
  if (value.kind !== 'no-audio' && value.kind !== 'error') return null;
  return {
    kind: value.kind,
    title: text(value.title),
    body: text(value.body),
    mic: value.mic,
    id: value.id,
    nudge: value.nudge,
  };
}

function mergeSync(payload) {
  if (!payload || typeof payload !== 'object') return;
  const sync = pill.sync;
  if ('startedAt' in payload) sync.startedAt = finiteNumber(payload.startedAt);
  if ('pausedMs' in payload) sync.pausedMs = finiteNumber(payload.pausedMs);
  if ('pausedAt' in payload) sync.pausedAt = finiteNumber(payload.pausedAt);
  if ('transport' in payload && typeof payload.transport === 'string') sync.transport = payload.transport;
  if ('alert' in payload) sync.alert = alertCopy(payload.alert);
}

// The alert that counts: only the recording pill shows one.
function standingAlert() {
  return pill.mode === 'recording' ? pill.sync.alert : null;
}

function transport() {
  return TRANSPORTS.includes(pill.sync.transport) ? pill.sync.transport : 'live';
}

function isHeld() {
  return transport() !== 'live' || pill.sync.pausedAt !== 0;
}

function trimmedLine(line) {
  if (!line || typeof line !== 'object') return null;
  const words = text(line.text).trim();
  return words ? { speaker: text(line.speaker), text: words } : null;
}

function addFinal(line) {
  pill.finals.push(line);
  if (pill.finals.length > MAX_LINES) pill.finals.splice(0, pill.finals.length - MAX_LINES);
}

function onCapturePartial(payload) {
  const item = payload && payload.item_id;
  if (!item || (pill.partial && pill.partial.item === item)) pill.partial = null;
  const line = trimmedLine(payload);
  if (line) addFinal(line);
  paintLines();
}

function onCapturePartialDelta(payload) {
  const delta = payload ? text(payload.delta) : '';
  if (!delta) return;
  const item = payload.item_id;
  if (!pill.partial || pill.partial.item !== item) pill.partial = { item, speaker: text(payload.speaker), text: '' };
  pill.partial.text += delta;
  paintLines();
}

function onCapturePartialRetired(payload) {
  const item = payload && payload.item_id;
  if (pill.partial && (!item || pill.partial.item === item)) pill.partial = null;
  paintLines();
}

function onRecorderTranscript(payload) {
  if (!payload || !Array.isArray(payload.lines)) return;
  pill.finals = payload.lines.map(trimmedLine).filter(Boolean).slice(-MAX_LINES);
  paintLines();
}

function onCaptureState(payload) {
  const state = payload && typeof payload.state === 'string' ? payload.state : null;
  if (!state) return;
  pill.sync.transport = state;
  // The socket's replay comes back under new item ids.
  if (state === 'reconnecting' || state === 'unavailable') pill.partial = null;
  repaint();
}

function onCaptureLevel(payload) {
  const level = typeof payload === 'number' && Number.isFinite(payload) ? Math.min(1, Math.max(0, payload)) : 0;
  const opacity = String(0.55 + level * 0.45);
  for (const bar of document.querySelectorAll('#bars .bar')) bar.style.opacity = opacity;
}

function onRecorderSync(payload) {
  mergeSync(payload);
  // A capture started (for example from the main window) answers the join question.
  if (pill.mode === 'prompt' && pill.sync.startedAt !== 0) becomeRecordingPill();
  repaint();
  openNewAlert();
}

// ---- Shown alerts ---------------------------------------------------------------------------

// Alerts whose toast already opened, per recording (its startedAt). Kept in local storage so that
// a pill closed and opened again never pushes the same alert twice; this copy stands in when the
// storage cannot be used.
let shownInMemory = { startedAt: 0, ids: [] };

function shownAlerts() {
  const startedAt = pill.sync.startedAt;
  const ids = [];
  let stored = null;
  try {
    stored = JSON.parse(storageGet(ALERT_SHOWN_KEY) || 'null');
  } catch {
    stored = null;
  }
  if (stored && stored.startedAt === startedAt && Array.isArray(stored.ids)) ids.push(...stored.ids);
  if (shownInMemory.startedAt === startedAt) for (const id of shownInMemory.ids) if (!ids.includes(id)) ids.push(id);
  return ids.slice(-MAX_SHOWN_ALERTS);
}

function alertShown(id) {
  return shownAlerts().some((shown) => String(shown) === String(id));
}

function markAlertShown(id) {
  if (!id || alertShown(id)) return;
  const entry = { startedAt: pill.sync.startedAt, ids: [...shownAlerts(), id].slice(-MAX_SHOWN_ALERTS) };
  shownInMemory = entry;
  storageSet(ALERT_SHOWN_KEY, JSON.stringify(entry));
}

// ---- Window size and the cards ----------------------------------------------------------------

// Resolves once the backend answered, whether or not the resize succeeded.
function requestSize(size) {
  return invoke('set_recorder_size', { size });
}

let panelGeneration = 0;
let toastGeneration = 0;
let closeTimer = null;

function panelCard() {
  return document.getElementById(pill.mode === 'prompt' ? 'prompt-card' : 'panel');
}

function hideCards() {
  document.getElementById('panel').hidden = true;
  document.getElementById('prompt-card').hidden = true;
}

// Opens or closes the hover panel (the question card in prompt mode).
function setOpen(on) {
  cancelClose();
  // A standing alert has the toast instead: hovering opens nothing.
  if (on && standingAlert()) return;
  if (on === pill.open) return;
  pill.open = on;
  const generation = ++panelGeneration;
  if (!on) {
    hideCards();
    if (!pill.toastOpen) requestSize('pill');
    return;
  }
  paintPanel();
  requestSize(pill.mode === 'prompt' ? 'prompt' : 'transcript').then(() => {
    if (generation !== panelGeneration || !pill.open) return;
    hideCards();
    panelCard().hidden = false;
  });
}

function scheduleClose() {
  cancelClose();
  closeTimer = setTimeout(() => {
    closeTimer = null;
    setOpen(false);
  }, CLOSE_DELAY_MS);
}

function cancelClose() {
  if (closeTimer !== null) clearTimeout(closeTimer);
  closeTimer = null;
}

// The alert the toast was last painted with.
let toastAlert = null;

function paintToast(alert) {
  document.getElementById('toast-title').textContent = alert.title;
  document.getElementById('toast-body').textContent = alert.body;
  document.getElementById('toast-mic').hidden = !(alert.kind === 'no-audio' && alert.mic !== false);
  const changed = !toastAlert || String(toastAlert.id) !== String(alert.id);
  toastAlert = alert;
  if (changed && !document.getElementById('toast').hidden) markAlertShown(alert.id);
}

function openToast() {
  const alert = standingAlert();
  if (!alert) return;
  pill.toastOpen = true;
  if (pill.open) setOpen(false);
  paintToast(alert);
  const generation = ++toastGeneration;
  requestSize('prompt').then(() => {
    if (generation !== toastGeneration || !pill.toastOpen) return;
    document.getElementById('toast').hidden = false;
    markAlertShown(toastAlert.id);
  });
}

function closeToast() {
  if (!pill.toastOpen) return;
  pill.toastOpen = false;
  ++toastGeneration;
  document.getElementById('toast').hidden = true;
  if (!pill.open) requestSize('pill');
}

// After each recorder-sync: a new alert opens its toast by itself, once per recording.
function openNewAlert() {
  const alert = standingAlert();
  if (!alert || alert.nudge === false || pill.toastOpen) return;
  if (!alert.id || alertShown(alert.id)) return;
  openToast();
}

// ---- Painting -----------------------------------------------------------------------------

const PILL_LABELS = {
  paused: 'Paused · open notes',
  live: 'kivo is listening · open notes',
  reconnecting: 'Reconnecting · still recording · open notes',
  offline: 'Offline · still recording · open notes',
  unavailable: 'Transcription unavailable · still recording · open notes',
};

function pillLabel() {
  const alert = standingAlert();
  if (alert) return alert.kind === 'no-audio' ? 'No audio · click for details' : 'Transcript stopped · click for details';
  if (pill.sync.pausedAt !== 0) return PILL_LABELS.paused;
  return PILL_LABELS[transport()];
}

function speakerLabel(speaker) {
  if (speaker === 'me') return 'You';
  if (speaker === 'them' || speaker === '') return 'Them';
  if (speaker.startsWith('them:')) return speaker.slice(5) || 'Them';
  return speaker;
}

function elapsedText() {
  const { startedAt, pausedMs, pausedAt } = pill.sync;
  if (!startedAt) return '';
  const now = Date.now();
  const ms = Math.max(0, now - startedAt - pausedMs - (pausedAt ? Math.max(0, now - pausedAt) : 0));
  const seconds = Math.floor(ms / 1000);
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return (h ? h + ':' + two(m) : String(m)) + ':' + two(seconds % 60);
}

function paintLines() {
  const host = document.getElementById('lines');
  const rows = pill.finals.slice(-SHOWN_ROWS).map((line) => ({ ...line, partial: false }));
  const faded = rows.length === SHOWN_ROWS;
  if (pill.partial && pill.partial.text) rows.push({ speaker: pill.partial.speaker, text: pill.partial.text, partial: true });
  if (!rows.length) {
    host.replaceChildren(el('p', { class: 'empty', text: 'Listening. What’s said shows up here.' }));
    return;
  }
  let previous = null;
  host.replaceChildren(
    ...rows.map((row, index) => {
      const mine = row.speaker === 'me';
      const label = speakerLabel(row.speaker);
      const showLabel = !mine && label !== previous;
      previous = mine ? null : label;
      // Transcript words are the speakers' own: never rewritten by the platform words.
      const words = el('span', { class: 'words', 'data-verbatim': true, text: row.text });
      if (row.partial) words.append(el('span', { class: 'typing', 'aria-hidden': 'true' }, el('span'), el('span'), el('span')));
      const classes = ['row', 'transcript-line', mine ? 'mine' : 'theirs', row.partial ? 'partial' : '', faded && index === 0 ? 'faded' : ''];
      return el(
        'div',
        { class: classes.filter(Boolean).join(' ') },
        showLabel ? el('span', { class: 'label', 'data-verbatim': true, text: label }) : null,
        words,
      );
    }),
  );
}

function paintPrompt() {
  const ask = pill.recordAsk;
  document.getElementById('prompt-question').textContent = ask ? ask.question : '';
  const sub = document.getElementById('prompt-sub');
  sub.textContent = ask ? ask.sub : '';
  sub.hidden = !sub.textContent;
  document.getElementById('prompt-take').textContent = (ask && ask.take) || 'Take notes';
}

function paintElapsed() {
  document.getElementById('elapsed').textContent = elapsedText();
  document.getElementById('panel-dot').classList.toggle('held', isHeld());
}

function paintPanel() {
  if (pill.mode === 'prompt') {
    paintPrompt();
    return;
  }
  paintElapsed();
  paintLines();
}

function paintCapsule() {
  const capsule = document.getElementById('capsule');
  const main = document.getElementById('pill');
  const record = document.getElementById('pill-record');
  const alert = standingAlert();
  document.getElementById('recorder').dataset.mode = pill.mode;
  if (pill.mode === 'prompt') {
    capsule.classList.remove('held');
    capsule.title = 'Looks like you’re in a call' + ' — take notes?';
    main.setAttribute('aria-label', 'Open kivo');
    main.removeAttribute('title');
    record.hidden = false;
    const take = (pill.recordAsk && pill.recordAsk.take) || 'Take notes';
    record.setAttribute('aria-label', take);
    record.title = take;
  } else {
    const label = pillLabel();
    capsule.classList.toggle('held', isHeld());
    capsule.title = label;
    main.setAttribute('aria-label', label);
    main.title = label;
    record.hidden = true;
  }
  document.getElementById('bars').hidden = pill.mode === 'prompt' || !!alert;
  document.getElementById('alert-mark').hidden = !alert;
}

function repaint() {
  paintCapsule();
  paintPanel();
  const alert = standingAlert();
  if (pill.toastOpen) {
    if (alert) paintToast(alert);
    else closeToast();
  }
  if (alert && pill.open) setOpen(false);
}

// ---- Prompt mode --------------------------------------------------------------------------

let foldTimer = null;
let giveUpTimer = null;
let startWaitTimer = null;

function validAsk(value) {
  let ask = value;
  if (typeof ask === 'string') {
    try {
      ask = JSON.parse(ask);
    } catch {
      return null;
    }
  }
  if (!ask || typeof ask !== 'object' || typeof ask.question !== 'string' || !ask.question) return null;
  return { question: ask.question, sub: text(ask.sub), take: text(ask.take), key: text(ask.key) };
}

function stopPromptTimers() {
  clearTimeout(foldTimer);
  clearTimeout(giveUpTimer);
  foldTimer = giveUpTimer = null;
}

function openPrompt(payload) {
  const ask = validAsk(payload);
  if (ask) pill.recordAsk = ask;
  paintCapsule();
  paintPrompt();
  setOpen(true);
  stopPromptTimers();
  foldTimer = setTimeout(() => {
    foldTimer = null;
    if (!pill.hovered) setOpen(false);
  }, PROMPT_FOLD_MS);
  giveUpTimer = setTimeout(() => {
    giveUpTimer = null;
    closeWindow();
  }, PROMPT_GIVE_UP_MS);
}

function closeWindow() {
  invoke('set_recorder_indicator', { visible: false });
}

function becomeRecordingPill() {
  stopPromptTimers();
  invoke('recorder_prompt_answered');
  setOpen(false);
  pill.mode = 'recording';
}

function takeNotes() {
  if (pill.mode !== 'prompt') return;
  const key = pill.recordAsk && pill.recordAsk.key;
  emit('call-take-notes', key ? { ask: key } : {});
  becomeRecordingPill();
  repaint();
  clearTimeout(startWaitTimer);
  startWaitTimer = setTimeout(() => {
    startWaitTimer = null;
    if (pill.sync.startedAt === 0) invoke('focus_main_window');
  }, START_WAIT_MS);
}

function notNow() {
  if (pill.mode !== 'prompt') return;
  emit('call-not-now', {}).then((delivered) => {
    if (delivered) closeWindow();
  });
}

// ---- Pointer, keyboard and the buttons ----------------------------------------------------------

function openNotes() {
  invoke('focus_main_window');
}

// Bringing the main window forward closes the pill, and an event still in flight would be lost
// with it: the main window comes forward only once the stop request was delivered.
function stopAndSummarise() {
  emit('recorder-stop-requested', {}).then((delivered) => {
    if (delivered) openNotes();
  });
}

function capsuleClick() {
  if (pill.mode === 'recording' && standingAlert()) {
    if (pill.toastOpen) closeToast();
    else openToast();
    return;
  }
  openNotes();
}

// A press that moves more than DRAG_THRESHOLD_PX in either direction moves the window instead of
// clicking.
let press = null;
let swallowClick = false;

function wirePointer() {
  const capsule = document.getElementById('capsule');
  capsule.addEventListener('pointerdown', (event) => {
    swallowClick = false;
    press = event.button === 0 ? { x: event.clientX, y: event.clientY, dragging: false } : null;
  });
  document.addEventListener('pointermove', (event) => {
    if (!press || press.dragging) return;
    // The release may have happened outside the window.
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(event.clientX - press.x) <= DRAG_THRESHOLD_PX && Math.abs(event.clientY - press.y) <= DRAG_THRESHOLD_PX) return;
    press.dragging = true;
    swallowClick = true;
    const b = bridge();
    if (b && b.window && typeof b.window.startDragging === 'function') {
      try {
        Promise.resolve(b.window.startDragging()).catch(() => {});
      } catch {
        // The window stays where it is.
      }
    }
  });
  document.addEventListener('pointerup', () => {
    press = null;
  });
  document.addEventListener('pointercancel', () => {
    press = null;
  });
  capsule.addEventListener('click', (event) => {
    if (swallowClick) {
      swallowClick = false;
      event.preventDefault();
      return;
    }
    if (event.target.closest('#pill-record')) takeNotes();
    else capsuleClick();
  });

  capsule.addEventListener('pointerenter', () => {
    pill.hovered = true;
    setOpen(true);
  });
  for (const id of ['panel', 'prompt-card', 'toast']) {
    const card = document.getElementById(id);
    card.addEventListener('pointerenter', () => {
      pill.hovered = true;
      cancelClose();
    });
    card.addEventListener('pointerleave', () => {
      pill.hovered = false;
      scheduleClose();
    });
  }
  capsule.addEventListener('pointerleave', () => {
    pill.hovered = false;
    scheduleClose();
  });

  // Keyboard focus inside the page opens; focus leaving the page schedules the close.
  document.addEventListener('focusin', (event) => {
    let keyboard = false;
    try {
      keyboard = event.target.matches(':focus-visible');
    } catch {
      keyboard = false;
    }
    cancelClose();
    if (keyboard) setOpen(true);
  });
  document.addEventListener('focusout', (event) => {
    if (!event.relatedTarget && !pill.hovered) scheduleClose();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && pill.toastOpen) closeToast();
  });

  document.getElementById('panel-open').addEventListener('click', openNotes);
  document.getElementById('panel-stop').addEventListener('click', stopAndSummarise);
  document.getElementById('toast-open').addEventListener('click', openNotes);
  document.getElementById('toast-dismiss').addEventListener('click', closeToast);
  document.getElementById('toast-mic').addEventListener('click', () => invoke('open_sound_input_settings'));
  document.getElementById('prompt-take').addEventListener('click', takeNotes);
  document.getElementById('prompt-not-now').addEventListener('click', notNow);
}

// ---- Start ----------------------------------------------------------------------------------

function applyTheme() {
  let theme = storageGet('kivo.theme');
  if (theme !== 'light' && theme !== 'dark')
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  document.documentElement.dataset.theme = theme;
}

function followTheme() {
  applyTheme();
  window.addEventListener('storage', (event) => {
    if (event.key === 'kivo.theme' || event.key === null) applyTheme();
  });
  const query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
  if (query && typeof query.addEventListener === 'function') query.addEventListener('change', applyTheme);
}

async function installPlatformWords() {
  let platform = /Windows/i.test(navigator.userAgent) ? 'windows' : /Linux/i.test(navigator.userAgent) ? 'linux' : 'macos';
  const answer = await invoke('app_platform');
  if (typeof answer === 'string' && answer) platform = answer;
  document.documentElement.dataset.platform = platform;
  KivoPlatformCopy.install(KivoPlatformCopy.wordsFor(platform), document, {});
}

async function start() {
  followTheme();
  if (pill.mode === 'prompt') pill.recordAsk = validAsk(window.__KIVO_RECORD_ASK);
  wirePointer();
  repaint();
  setInterval(() => {
    paintCapsule();
    paintElapsed();
  }, REPAINT_MS);
  await installPlatformWords();
  await Promise.allSettled([
    listen('recorder-sync', onRecorderSync),
    listen('recorder-transcript', onRecorderTranscript),
    // Always null here: the countdown card it would open belongs to call detection.
    listen('recorder-switch', () => {}),
    listen('recorder-prompt', (payload) => {
      if (pill.mode === 'prompt') openPrompt(payload);
    }),
    listen('recorder-hover', (payload) => {
      const inside = !!(payload && payload.inside);
      pill.hovered = inside;
      setOpen(inside);
    }),
    listen('capture-partial', onCapturePartial),
    listen('capture-partial-delta', onCapturePartialDelta),
    listen('capture-partial-retired', onCapturePartialRetired),
    listen('capture-state', onCaptureState),
    listen('capture-level', onCaptureLevel),
  ]);
  emit('recorder-ready', {});
  if (pill.mode === 'prompt') openPrompt(null);
}

start();
