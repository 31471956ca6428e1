// Main page: what a recording hears and whether anything is wrong. The live transcript on the
// capture sheet (final lines merged into paragraphs, partial text streaming in), the transport state,
// one alert per fault (a stopped transcript, a silent microphone, a silent call), the desktop
// notifications for problems while the window is behind the call, toasts for the engine's warnings,
// Copy of the transcript so far, and what the recorder pill is told.

const LT_MAX_BLOCKS = 300;
const LT_PARAGRAPH_GAP_SECONDS = 1.5;
const LT_PARAGRAPH_MAX_SECONDS = 60;
const LT_PARAGRAPH_MAX_CHARS = 600;
const LT_SPEECH_CHARS_PER_SECOND = 15;
const LT_CONTINUE_MAX_CHARS = 160;
const LT_PIN_SLACK_PX = 40;
const NO_AUDIO_BANNER_DELAY_S = 60;
const PILL_MAX_LINES = 60;

const NO_AUDIO_WARNINGS = {
  'mic-muted': 'me',
  'mic-unavailable': 'me',
  'system-audio-silent': 'them',
  'system-audio-digital-silence': 'them',
};
const MIC_INFO_WARNINGS = new Set(['mic-switched-builtin', 'mic-muted', 'mic-recovered']);
const CAPTURE_WARNING_TITLES = {
  'transcription-gap': 'Part of this call isn’t in the transcript',
  'transcription-failed': 'Part of this call isn’t in the transcript',
  'transcription-tail': 'Part of this call isn’t in the transcript',
  'transcription-unavailable': 'Transcription is unavailable',
  'transcription-catching-up': 'kivo will finish the transcript',
  'system-audio-recoverable': 'kivo can’t hear the call',
};

let captureTransport = 'live';
const captureAlerts = { error: null, me: null, them: null };
let captureAlertSeq = Date.now();
let lastHeardAt = 0;
let quietFrom = 0;
let problemBanners = true;
const captureProblemKeys = { error: '', me: '', them: '' };
let captureWarningKeys = [];
let callUnheardToasts = [];
// The microphone's silence toasts still on screen: they go when the microphone is heard again, when
// the take starts or stops, and when the sheet's banner shows the same words.
let micUnheardToasts = [];
// Every final line of the capture, kept apart from the drawn blocks so Copy has them all.
let ltFinals = [];
let copyResetTimer = null;

// ---- Sheet visibility ----------------------------------------------------------------------------

function captureSheetShown() {
  const sheet = $('#capture-sheet');
  return !!sheet && !sheet.hidden;
}

function showCaptureSheet() {
  const sheet = $('#capture-sheet');
  if (!sheet) return;
  composerOpen = true;
  sheet.hidden = false;
  document.documentElement.classList.add('composing');
  renderCaptureSheet();
  syncCaptureBanner();
}

function hideCaptureSheet() {
  const sheet = $('#capture-sheet');
  if (sheet) sheet.hidden = true;
  document.documentElement.classList.remove('composing');
  syncCaptureBanner();
}

// Hide notes: only while recording or starting; the banner takes the sheet's place.
function foldLiveNotes() {
  if (!editorRecording && !recordingStarting) return;
  hideCaptureSheet();
}

// ---- Live transcript -----------------------------------------------------------------------------

function transcriptHost() {
  return $('#live-transcript');
}

function speakerLabel(speaker) {
  if (speaker === 'me') return 'You';
  if (speaker === 'them') return 'Them';
  if (typeof speaker === 'string' && speaker.startsWith('them:')) return speaker.slice(5);
  return String(speaker || '');
}

function pinnedToBottom(host) {
  return host.scrollHeight - host.scrollTop - host.clientHeight <= LT_PIN_SLACK_PX;
}

function followIfPinned(host, pinned) {
  if (pinned) host.scrollTop = host.scrollHeight;
}

function trimBlocks(host) {
  const blocks = $$('.lt-block', host);
  for (const old of blocks.slice(0, Math.max(0, blocks.length - LT_MAX_BLOCKS))) old.remove();
}

function partialBlock(host, itemId) {
  return $$('.lt-partial', host).find((block) => block.dataset.item === String(itemId));
}

function endsSentence(text) {
  return /[.!?…]["'”’)\]]?$/.test(text);
}

function finalBlock(speaker, text) {
  const block = el('div', { class: 'lt-block lt-final' + (speaker === 'me' ? ' lt-mine' : ''), dataset: { speaker } });
  if (speaker !== 'me') block.append(el('span', { class: 'lt-speaker', text: speakerLabel(speaker) }));
  block.append(el('p', { class: 'lt-text transcript-line', text }));
  return block;
}

function ltAppendFinal(speaker, text, itemId, at) {
  const words = String(text || '').trim();
  if (words) {
    lastHeardAt = Date.now();
    if (speaker === 'me') clearCaptureAlert('no-audio', 'me');
    ltFinals.push({ speaker, text: words, at: typeof at === 'number' && Number.isFinite(at) ? at : undefined });
    liveRecipesNoteFinal(speaker, words);
  }
  const host = transcriptHost();
  if (!host) return;
  const pinned = pinnedToBottom(host);
  if (itemId !== undefined && itemId !== null) {
    const partial = partialBlock(host, itemId);
    if (partial) partial.remove();
  }
  if (!words) return;
  const firstPartial = $('.lt-partial', host);
  const above = firstPartial ? firstPartial.previousElementSibling : host.lastElementChild;
  if (above && above.classList.contains('lt-final') && above.dataset.speaker === speaker) {
    const textNode = $('.lt-text', above);
    const current = textNode.textContent;
    if (!(endsSentence(current) && [...current].length > LT_CONTINUE_MAX_CHARS)) {
      textNode.textContent = current + ' ' + words;
      followIfPinned(host, pinned);
      return;
    }
  }
  const block = finalBlock(speaker, words);
  if (firstPartial) host.insertBefore(block, firstPartial);
  else host.append(block);
  trimBlocks(host);
  followIfPinned(host, pinned);
}

function ltAppendDelta(speaker, delta, itemId) {
  const host = transcriptHost();
  if (!host) return;
  const pinned = pinnedToBottom(host);
  let block = partialBlock(host, itemId);
  if (!block) {
    block = el('div', { class: 'lt-block lt-partial' + (speaker === 'me' ? ' lt-mine' : ''), dataset: { item: String(itemId), speaker: String(speaker || '') } });
    if (speaker !== 'me') block.append(el('span', { class: 'lt-speaker', text: speakerLabel(speaker) }));
    block.append(el('p', { class: 'lt-text transcript-line' }));
    host.append(block);
  }
  const textNode = $('.lt-text', block);
  textNode.textContent += delta;
  trimBlocks(host);
  followIfPinned(host, pinned);
}

function ltRetirePartial(itemId) {
  const host = transcriptHost();
  const block = host && partialBlock(host, itemId);
  if (block) block.remove();
}

function ltClearPartials() {
  const host = transcriptHost();
  if (host) for (const block of $$('.lt-partial', host)) block.remove();
}

function ltResetFinals() {
  ltFinals = [];
  // "No audio since" counts from this capture's own last words, never an earlier recording's.
  lastHeardAt = 0;
  const host = transcriptHost();
  if (host) host.replaceChildren();
}

// ---- Engine events -------------------------------------------------------------------------------

function onCapturePartial(payload) {
  if (captureDetaching > 0 || !payload || typeof payload !== 'object') return;
  const text = typeof payload.text === 'string' ? payload.text : '';
  const at = typeof payload.at === 'number' && Number.isFinite(payload.at) ? payload.at : undefined;
  if (editorRecording && text.trim()) {
    liveFinals.push({ speaker: payload.speaker, text: text.trim(), at: at === undefined ? takeOffsetSeconds : at + takeOffsetSeconds });
    checkpointDirty = true;
  }
  if (text.trim() && (editorRecording || captureSheetShown()))
    ltAppendFinal(liveSpeakerKey(payload.speaker, at), text, payload.item_id, at === undefined ? undefined : at + takeOffsetSeconds);
  else if (payload.item_id !== undefined) ltRetirePartial(payload.item_id);
}

function onCapturePartialDelta(payload) {
  if (captureDetaching > 0 || !payload || typeof payload.delta !== 'string' || !payload.delta) return;
  if (editorRecording || captureSheetShown()) ltAppendDelta(payload.speaker, payload.delta, payload.item_id);
}

function onCapturePartialRetired(payload) {
  if (captureDetaching > 0 || !payload) return;
  ltRetirePartial(payload.item_id);
}

function onCaptureState(payload) {
  if (captureDetaching > 0 || !payload) return;
  const state = String(payload.state || '');
  if (state === 'reconnecting' || state === 'unavailable') ltClearPartials();
  setCaptureTransport(state, typeof payload.message === 'string' ? payload.message : '');
}

// ---- Transport and alerts ------------------------------------------------------------------------

function alertSince() {
  return lastHeardAt || recStart || Date.now();
}

function setCaptureTransport(state, message) {
  const previous = captureTransport;
  if (state === 'live' && previous !== 'live') quietFrom = Date.now();
  captureTransport = state;
  if (state === 'live') {
    clearCaptureAlert('error');
    rebannerStandingSilences();
  } else if (state === 'offline' || state === 'unavailable') {
    unbannerCaptureProblems(['me', 'them']);
    if (!(captureAlerts.error && captureAlerts.error.transport === state))
      setCaptureAlert({ kind: 'error', transport: state, since: alertSince() });
    if (!captureSheetShown() && message && previous !== state) notify(message, 'info');
  }
  renderCaptureSheet();
  syncRecorderPill();
}

function alertSlot(alert) {
  return alert.kind === 'error' ? 'error' : alert.source === 'them' ? 'them' : 'me';
}

function setCaptureAlert(alert) {
  alert.id = ++captureAlertSeq;
  const slot = alertSlot(alert);
  captureAlerts[slot] = alert;
  bannerCaptureProblem(slot, alert);
  renderCaptureSheet();
  syncRecorderPill();
}

function clearCaptureAlert(kind, source) {
  const slots = kind === 'error' ? ['error'] : source ? [source] : ['me', 'them'];
  if (slots.includes('me')) removeMicUnheardToasts();
  if (slots.every((slot) => !captureAlerts[slot])) return;
  for (const slot of slots) captureAlerts[slot] = null;
  unbannerCaptureProblems(slots);
  renderCaptureSheet();
  syncRecorderPill();
}

function removeCallUnheardToasts(offersOnly) {
  callUnheardToasts = callUnheardToasts.filter((entry) => {
    if (offersOnly && !entry.offer) return true;
    removeToast(entry.toast);
    return false;
  });
}

function removeMicUnheardToasts() {
  for (const toast of micUnheardToasts) removeToast(toast);
  micUnheardToasts = [];
}

// At every start and stop of a take.
function resetCaptureAlerts({ stopping } = {}) {
  removeCallUnheardToasts(!!stopping);
  removeMicUnheardToasts();
  unbannerCaptureProblems(['error', 'me', 'them']);
  if (bridge()) for (const key of captureWarningKeys) invoke('clear_capture_problem', { key }).catch(() => {});
  captureWarningKeys = [];
  captureAlerts.error = null;
  captureAlerts.me = null;
  captureAlerts.them = null;
  renderCaptureSheet();
}

function activeCaptureAlert() {
  if (!editorRecording) return null;
  if (captureAlerts.error) return captureAlerts.error;
  if (editorPaused) return null;
  return captureAlerts.me || captureAlerts.them || null;
}

function captureAlertCopy(alert) {
  if (!alert) return null;
  const at = clockTime(alert.since || Date.now());
  const nudge = problemBanners && alert.warning !== 'mic-muted';
  if (alert.kind === 'no-audio') {
    return {
      kind: 'no-audio',
      title: 'No audio since ' + at,
      body: alert.message || 'kivo is still listening. Check your mic is on and unmuted.',
      mic: alert.source === 'me',
      id: alert.id,
      nudge,
    };
  }
  return {
    kind: 'error',
    title: 'Transcript stopped at ' + at,
    body:
      alert.transport === 'unavailable'
        ? 'Transcription is unavailable. kivo is still recording and catches up when it’s back.'
        : 'kivo lost its connection. Your notes are safe.',
    mic: false,
    id: alert.id,
    nudge,
  };
}

// ---- Problem notifications (the member is behind the call app) ----------------------------------

function bannerCaptureProblem(slot, alert) {
  const key = slot + ':' + alert.id;
  if (captureProblemKeys[slot] === key) return;
  unbannerCaptureProblems([slot]);
  if (!problemBanners || !editorRecording || !bridge() || alert.warning === 'mic-muted') return;
  const silence = alert.kind === 'no-audio';
  if (silence && (editorPaused || !(captureTransport === 'live' || captureTransport === 'reconnecting'))) return;
  const copy = captureAlertCopy(alert);
  captureProblemKeys[slot] = key;
  invoke('notify_capture_problem', {
    key,
    title: copy.title,
    body: copy.body,
    delaySecs: silence ? NO_AUDIO_BANNER_DELAY_S : 0,
  }).catch(() => {});
}

function unbannerCaptureProblems(slots) {
  for (const slot of slots) {
    const key = captureProblemKeys[slot];
    if (!key) continue;
    captureProblemKeys[slot] = '';
    if (bridge()) invoke('clear_capture_problem', { key }).catch(() => {});
  }
}

function rebannerStandingSilences() {
  for (const slot of ['me', 'them']) if (captureAlerts[slot]) bannerCaptureProblem(slot, captureAlerts[slot]);
}

function bannerCaptureWarning(kind, message) {
  if (!editorRecording || !bridge() || !problemBanners || !message) return;
  const key = 'warning:' + (kind || 'other') + ':' + recStart;
  captureWarningKeys.push(key);
  invoke('notify_capture_problem', {
    key,
    title: CAPTURE_WARNING_TITLES[kind] || 'Check your recording',
    body: message,
    delaySecs: 0,
  }).catch(() => {});
}

function onCaptureWarning(payload) {
  if (!payload || typeof payload !== 'object') return;
  const kind = typeof payload.kind === 'string' ? payload.kind : '';
  const message = typeof payload.message === 'string' ? payload.message : '';
  if (!message) return;
  if (kind) telemetry('desktop_capture_warning', { warning: kind });
  if (kind === 'system-audio-recovered') {
    removeCallUnheardToasts(false);
    clearCaptureAlert('no-audio', 'them');
    return;
  }
  const source = NO_AUDIO_WARNINGS[kind];
  if (source && editorRecording) {
    if (!captureAlerts[source]) setCaptureAlert({ kind: 'no-audio', source, warning: kind, message, since: alertSince() });
    if (captureSheetShown()) return;
  }
  if (kind === 'mic-recovered') clearCaptureAlert('no-audio', 'me');
  if (MIC_INFO_WARNINGS.has(kind)) {
    notify(message, 'info');
    return;
  }
  if (!source) bannerCaptureWarning(kind, message);
  const toast = notify(message);
  if (source === 'them' && toast) callUnheardToasts.push({ toast, offer: false });
  if (source === 'me' && toast) micUnheardToasts.push(toast);
}

// ---- The sheet -----------------------------------------------------------------------------------

function renderCaptureSheet() {
  mirrorCaptureDraft();
  const sheet = $('#capture-sheet');
  if (!sheet) return;
  const alert = activeCaptureAlert();
  const copy = captureAlertCopy(alert);
  sheet.classList.toggle('recording', editorRecording);
  sheet.classList.toggle('starting', recordingStarting);
  sheet.classList.toggle('paused', editorRecording && editorPaused);
  sheet.classList.toggle('alert', !!alert);
  const dot = $('#capture-dot');
  if (dot) dot.dataset.state = !editorRecording ? 'idle' : alert ? 'alert' : editorPaused ? 'paused' : 'live';
  const pausedLabel = $('#capture-paused-label');
  if (pausedLabel) pausedLabel.hidden = !(editorRecording && editorPaused);
  const pause = $('#capture-pause');
  if (pause) {
    pause.hidden = !editorRecording;
    setText(pause, editorPaused ? 'Resume listening' : 'Pause listening');
  }
  const visibility = $('#capture-visibility');
  setText(visibility, editorVisibility === 'workspace' ? 'Shared' : 'Private');
  const banner = $('#capture-alert');
  if (banner) {
    banner.hidden = !copy;
    setText($('#capture-alert-title'), copy ? copy.title : '');
    setText($('#capture-alert-body'), copy ? copy.body : '');
    $('#capture-check-mic').hidden = !(copy && copy.kind === 'no-audio' && copy.mic);
  }
  // A silence's banner carries the words its toast said while the sheet was hidden: one is enough.
  if (!sheet.hidden && alert && alert.kind === 'no-audio') {
    if (alert.source === 'me') removeMicUnheardToasts();
    else removeCallUnheardToasts(false);
  }
  const record = $('#capture-record');
  if (record) {
    record.hidden = editorRecording || recordingStarting;
    setText(record, recordedSegments.length ? 'Record again' : 'Record');
  }
  const stop = $('#capture-stop');
  if (stop) {
    setText(stop, editorRecording ? 'Stop' : 'Save');
    stop.disabled = savingNote || recordingStarting;
    stop.setAttribute('aria-busy', savingNote ? 'true' : 'false');
  }
  const hide = $('#capture-hide');
  if (hide) hide.hidden = !(editorRecording || recordingStarting);
  const status = $('#capture-status');
  setText(status, recordingStarting ? 'Starting…' : editorRecording ? (editorPaused ? '' : 'Listening') : '');
  renderZoomNames();
}

async function openSoundInputSettings() {
  try {
    await invoke('open_sound_input_settings');
  } catch {
    notify('Open System Settings › Sound › Input to check your mic.', 'info');
  }
}

// ---- Copy ----------------------------------------------------------------------------------------

function codePoints(text) {
  return [...text].length;
}

// The finals in start order: runs of timed lines are sorted by time (stable); an untimed line keeps
// its place and splits the runs.
function finalsInStartOrder(finals) {
  const ordered = [];
  let run = [];
  const flush = () => {
    run.sort((a, b) => a.at - b.at);
    ordered.push(...run);
    run = [];
  };
  for (const line of finals) {
    if (typeof line.at === 'number') run.push(line);
    else {
      flush();
      ordered.push(line);
    }
  }
  flush();
  return ordered;
}

function capitaliseWords(text) {
  return String(text).replace(/(^|\s)(\S)/gu, (match, space, letter) => space + letter.toUpperCase());
}

function liveTranscriptText(finals) {
  const paragraphs = [];
  let open = null;
  let previous = null;
  for (const line of finalsInStartOrder(finals)) {
    let joins = !!open && open.speaker === line.speaker && codePoints(open.text) + 1 + codePoints(line.text) <= LT_PARAGRAPH_MAX_CHARS;
    if (joins && typeof line.at === 'number' && previous && typeof previous.at === 'number') {
      const previousEnd = previous.at + codePoints(previous.text) / LT_SPEECH_CHARS_PER_SECOND;
      if (line.at > previousEnd + LT_PARAGRAPH_GAP_SECONDS) joins = false;
      if (line.at < previous.at - LT_PARAGRAPH_GAP_SECONDS) joins = false;
      if (typeof open.start === 'number' && line.at - open.start > LT_PARAGRAPH_MAX_SECONDS) joins = false;
    }
    if (joins) {
      open.text += ' ' + line.text;
    } else {
      open = { speaker: line.speaker, text: line.text, start: typeof line.at === 'number' ? line.at : undefined };
      paragraphs.push(open);
    }
    previous = line;
  }
  if (!paragraphs.length) return '';
  return paragraphs.map((paragraph) => capitaliseWords(speakerLabel(paragraph.speaker)) + ': ' + paragraph.text).join('\n') + '\n';
}

function copyThroughSelection(text) {
  const area = el('textarea', { class: 'visually-hidden', 'aria-hidden': 'true' });
  area.value = text;
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Falls back to a hidden selection.
  }
  return copyThroughSelection(text);
}

async function copyLiveTranscript() {
  const text = liveTranscriptText(ltFinals);
  if (!text) {
    notify('Nothing to copy yet — the transcript fills in as people talk.', 'info');
    return;
  }
  if (!(await copyText(text))) {
    notify('Couldn’t copy the transcript.');
    return;
  }
  const button = $('#capture-copy');
  if (button) {
    button.textContent = 'Copied';
    clearTimeout(copyResetTimer);
    copyResetTimer = setTimeout(() => (button.textContent = 'Copy'), 1500);
  }
  telemetry('desktop_live_transcript_copied');
}

// ---- The recorder pill ---------------------------------------------------------------------------

function emitToWindows(name, payload) {
  const b = bridge();
  if (!b || !b.event || typeof b.event.emit !== 'function') return Promise.resolve();
  return b.event.emit(name, payload).catch(() => {});
}

function syncRecorderPill() {
  if (!editorRecording) return;
  const alert = activeCaptureAlert();
  emitToWindows('recorder-sync', {
    startedAt: recStart,
    pausedMs: pausedAccum,
    pausedAt: pausedAt || 0,
    transport: captureTransport,
    alert: alert ? captureAlertCopy(alert) : null,
    screenReading: false,
  });
}

function syncRecorderTranscript() {
  if (!editorRecording) return;
  const lines = liveFinals.slice(-PILL_MAX_LINES).map((line) => ({ speaker: liveSpeakerKey(line.speaker, line.at), text: line.text }));
  emitToWindows('recorder-transcript', { lines });
}

function onRecorderReady() {
  syncRecorderPill();
  syncRecorderTranscript();
  emitToWindows('recorder-switch', null);
}

function onRecorderStopRequested() {
  if (editorRecording) finishCapture();
}

// Another member never meets the last one's warnings about a recording.
onMemberReset(() => {
  removeMicUnheardToasts();
  removeCallUnheardToasts(false);
});
