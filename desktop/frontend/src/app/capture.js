// Main page: the capture composer. One composer session is one capture with one upload identity:
// its title, typed notes and takes (each start of the engine after a Stop is a new take). This
// file opens the composer, obtains a transcription session from the service, starts and stops the
// backend's capture engine, keeps the session fresh, pauses, writes crash-safe checkpoints into the
// encrypted capture store and builds the capture record that is stored and uploaded. Saving,
// discarding and quitting are in save.js; the live transcript and alerts in live.js.
//
// Everything runs on the page's one event loop: the guards are generations and flags, never locks.

const START_STALE_MS = 120000;
// A transcription session the service has not begun to give within this long is not coming: the
// start gives up and says so, instead of showing "Starting…" until the member acts.
const SESSION_MINT_ANSWER_MS = 20000;
const MINTED_SESSION_MAX_AGE_MS = 60000;
const CHECKPOINT_MS = 20000;
const OPEN_AFTER_SYNC_MS = 60000;
const QUIT_JS_DEADLINE_MS = 10000;
const MAX_SPEAKER_HINTS = 10000;

const CAPTURE_REFUSAL_REASONS = new Set([
  'already_recording', 'start_in_flight', 'stale_start', 'stop_in_flight', 'save_in_flight', 'switch_in_flight',
  'unsaved_note', 'permission_primer', 'mint_failed', 'engine_refused', 'mic_permission', 'restart_needed',
  'needs_opt_in',
]);

const ALREADY_TAKING_NOTES = 'You’re already taking notes — here they are.';
const FINISHING_TEXTS = {
  stop_in_flight: 'Still finishing the last recording — give it a moment.',
  save_in_flight: 'Still saving your last notes — give it a moment.',
};
const STARTING_TEXT = 'Still starting your last recording — give it a moment.';
const ZOOM_APP_ID = 'us.zoom.xos';

// The composer session.
let editorCaptureUuid = uuid();
let editorKind = 'note';
let editorSession = '';
let editorOwnerId = '';
let editorVisibility = 'private';
let editorAttendees = [];
let editorTargetMeetingId = null;
let editorStaysPrivate = false;
let editorJoinsShared = false;
let editorAudienceKey = '';
let editorMeetingLink = false;
let editorZoomCall = false;
let editorTemplateId = '';
let editorStartedAt = 0;
let takeOffsetSeconds = 0;
let recordedSegments = [];
let recordedDiagnostics = [];
let composerOpen = false;
let composerUnsaved = false;

// The take.
let editorRecording = false;
let recordingStarting = false;
let recordingStopping = false;
let stoppingMemberGen = 0;
let editorPaused = false;
let recStart = 0;
let pausedAccum = 0;
let pausedAt = 0;
let startGeneration = 0;
let startPhase = '';
let recordingStartingAt = 0;
let startingMeetingId = null;
let recordingCancelRequested = false;
let liveFinals = [];
let checkpointDirty = false;
let checkpointWrite = Promise.resolve();
let checkpointTimer = null;
let sessionRefreshTimer = null;
let namesWithdrawnDuringTake = false;

// Whether the service understands typed notes as their own field (the member record's capability).
let captureNotesCapability = false;
// A session minted ahead of a switch to another meeting: {meetingId, at, session}.
let mintedSwitchSession = null;

function monotonicNow() {
  return performance.now();
}

function noteCaptureRefusal(reason) {
  if (!CAPTURE_REFUSAL_REASONS.has(reason)) return;
  telemetry('desktop_capture_refused', { reason });
  if (bridge()) invoke('capture_log', { reason }).catch(() => {});
}

// ---- The composer's owner ------------------------------------------------------------------------

function bindEditorCapture() {
  editorCaptureUuid = uuid();
  editorSession = currentSessionKey() || 'none-' + uuid();
  editorOwnerId = meMemberId;
}

// Whose this capture is: in the session it started in, the member signed in now; after the bearer
// changed, the member learnt for it, else its session.
function editorCaptureOwner() {
  const ownerId = editorSession === currentSessionKey() ? meMemberId || editorOwnerId : editorOwnerId;
  return ownerId ? { owner_user_id: ownerId } : { owner_session: editorSession || 'none-' + uuid() };
}

function applyOwnerStamp(record, stamp) {
  delete record.owner_user_id;
  delete record.owner_session;
  if (stamp.owner_user_id) record.owner_user_id = stamp.owner_user_id;
  else if (stamp.owner_session) record.owner_session = stamp.owner_session;
  return record;
}

// ---- Start guards --------------------------------------------------------------------------------

// The guard for the member's own actions: a start stuck in its preparation for START_STALE_MS is
// cleared here (its attempt stands down if it ever wakes).
function startInFlight() {
  if (!recordingStarting) return false;
  if (startPhase === 'prep' && monotonicNow() - recordingStartingAt >= START_STALE_MS) {
    noteCaptureRefusal('stale_start');
    recordingStarting = false;
    startPhase = '';
    startingMeetingId = null;
    recordingCancelRequested = false;
    startGeneration++;
    return false;
  }
  return true;
}

// The passive check: a start that is not stuck. Clears nothing.
function startUnderWay() {
  return recordingStarting && !(startPhase === 'prep' && monotonicNow() - recordingStartingAt >= START_STALE_MS);
}

// This member's last capture is still finishing: its Stop has not settled, or its save has not
// reached the queue (or waits behind the previous member's save for this very composer).
function captureFinishing() {
  if (recordingStopping && stoppingMemberGen === memberSessionGen) return 'stop_in_flight';
  if (savingNote && savingMemberGen === memberSessionGen) return 'save_in_flight';
  if (saveQueuedBehind && saveQueuedBehind.uuid === editorCaptureUuid && saveQueuedBehind.gen === memberSessionGen)
    return 'save_in_flight';
  return null;
}

function refuseIfCaptureBusy(join) {
  let reason = null;
  if (editorRecording) reason = 'already_recording';
  else if (startInFlight()) reason = 'start_in_flight';
  else if (captureDetaching > 0) reason = 'stop_in_flight';
  else reason = captureFinishing();
  if (!reason) return false;
  syncCaptureBanner();
  if (join && join.id && (reason === 'already_recording' || reason === 'start_in_flight')) {
    const running = reason === 'already_recording' ? editorTargetMeetingId : startingMeetingId;
    if (running && running === join.id) return true;
  }
  noteCaptureRefusal(reason);
  const text =
    reason === 'already_recording' ? ALREADY_TAKING_NOTES : reason === 'start_in_flight' ? STARTING_TEXT : FINISHING_TEXTS[reason];
  notify(text, 'info');
  if (join && bridge()) invoke('notify_record_failed', { meetingId: String(join.id || ''), title: String(join.title || '') }).catch(() => {});
  return true;
}

// ---- Opening a composer --------------------------------------------------------------------------

function resetComposer(kind) {
  editorKind = kind === 'meeting' ? 'meeting' : 'note';
  editorVisibility = editorKind === 'meeting' ? 'workspace' : 'private';
  editorAttendees = [];
  editorTargetMeetingId = null;
  editorStaysPrivate = false;
  editorJoinsShared = false;
  editorAudienceKey = '';
  editorMeetingLink = false;
  editorZoomCall = false;
  editorTemplateId = '';
  if (typeof forgetTemplateSeed === 'function') forgetTemplateSeed();
  editorStartedAt = 0;
  takeOffsetSeconds = 0;
  // The previous composer's take times belong to it: a composer whose start fails never dates its
  // record or the tray's row with them.
  recStart = 0;
  pausedAccum = 0;
  pausedAt = 0;
  captureTransport = 'live';
  clearComposerWork();
}

// The composer's takes, words, live transcript and alerts go; its identity stays.
function clearComposerWork() {
  recordedSegments = [];
  recordedDiagnostics = [];
  liveFinals = [];
  composerUnsaved = false;
  setComposerText('', '');
  ltResetFinals();
  resetCaptureAlerts({ stopping: false });
}

function openEditor(kind, autoRecord) {
  if (editorRecording || startInFlight()) {
    noteCaptureRefusal(editorRecording ? 'already_recording' : 'start_in_flight');
    showCaptureSheet();
    notify(ALREADY_TAKING_NOTES, 'info');
    return false;
  }
  const finishing = captureFinishing();
  if (finishing) {
    noteCaptureRefusal(finishing);
    notify(FINISHING_TEXTS[finishing], 'info');
    return false;
  }
  resetComposer(kind);
  bindEditorCapture();
  syncUnsavedCapture(false);
  composerOpen = true;
  composerOpenedFrom = document.activeElement;
  showCaptureSheet();
  const title = $('#capture-title');
  const notes = $('#capture-notes');
  if (title && !title.value.trim()) title.focus();
  else if (notes) notes.focus();
  if (autoRecord) startRecording().then(closeSheetIfStartFailed, closeSheetIfStartFailed);
  return true;
}

// A start that did not take leaves nothing behind: the sheet closes again when nothing records or
// starts, the permission explanation is not up, and nothing was typed or kept.
function closeSheetIfStartFailed() {
  if (editorRecording || recordingStarting || permissionPrimerShown()) return;
  const { title, notes } = composerText();
  if (title.trim() || notes.trim() || recordedSegments.length) return;
  closeComposer();
}

function closeComposer() {
  composerOpen = false;
  hideCaptureSheet();
}

// New note from the button, the global shortcut and the tray.
async function startNewNote() {
  const gen = memberSessionGen;
  if (saveInFlight) await saveInFlight.catch(() => {});
  if (recordingStopping && stopSettled) await stopSettled.catch(() => {});
  if (gen !== memberSessionGen) return false;
  // Recorded takes, a failed save, or notes typed into the open composer exist only there.
  const typedNotes = composerOpen && !!composerText().notes.trim();
  if (!editorRecording && !recordingStarting && (recordedSegments.length || lastNoteSaveFailed || typedNotes)) {
    noteCaptureRefusal('unsaved_note');
    showCaptureSheet();
    return false;
  }
  return openEditor('note', true);
}

function joinCapture(title, kind, callAppId) {
  if (refuseIfCaptureBusy()) return false;
  if (!openEditor(kind === 'note' ? 'note' : 'meeting', false)) return false;
  hideCaptureSheet();
  setComposerText(String(title || ''), null);
  editorZoomCall = callAppId === ZOOM_APP_ID;
  startRecording().then(() => syncCaptureBanner(), () => syncCaptureBanner());
  return true;
}

// ---- The permission explanation ------------------------------------------------------------------

function permissionPrimerShown() {
  const gate = $('#permission-gate');
  return !!gate && !gate.hidden;
}

// What Continue does instead of starting a recording (a dictation that asked first), or null.
let permissionPrimerThen = null;
// Where the focus was when the explanation showed; "Not now" gives it back, or, when the sheet it
// was in closed, to what opened the composer (New note).
let permissionPrimerReturn = null;
// What had the focus when the composer opened.
let composerOpenedFrom = null;
let permissionGateKeysHeld = false;

function showPermissionPrimer(then) {
  const gate = $('#permission-gate');
  if (!gate) return;
  permissionPrimerThen = typeof then === 'function' ? then : null;
  if (gate.hidden) permissionPrimerReturn = { focused: document.activeElement, opener: composerOpenedFrom };
  const firstRun = audienceT('firstrun').trim() || 'kivo takes notes in your meetings. Everything starts private to you.';
  gate.replaceChildren(
    el('div', { class: 'gate-card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'permission-title' },
      el('h1', { id: 'permission-title', text: 'Two permissions and kivo can listen for you' }),
      el('ul', { class: 'permission-list' },
        el('li', {}, el('strong', { text: 'Microphone' }), ' ', el('span', { text: 'So kivo hears your side of the room.' })),
        el('li', {}, el('strong', { text: 'Call audio' }), ' ',
          el('span', { text: 'So kivo hears everyone else on the call — no screen access needed, and nothing is recorded until you press record.' }))),
      el('p', { text: firstRun }),
      el('p', { class: 'fine', text: 'Participants see a consent line before capture starts.' }),
      el('button', { type: 'button', id: 'permission-continue', class: 'button primary wide', text: 'Continue', onclick: acceptPermissionPrimer }),
      el('button', { type: 'button', id: 'permission-not-now', class: 'button wide', text: 'Not now', onclick: hidePermissionPrimer })),
  );
  // Escape is "Not now"; Tab stays on the two buttons.
  if (!permissionGateKeysHeld) holdDialogKeys(gate, gate, hidePermissionPrimer);
  permissionGateKeysHeld = true;
  gate.hidden = false;
  $('#permission-continue').focus();
}

function hidePermissionPrimer() {
  const gate = $('#permission-gate');
  if (gate) gate.hidden = true;
  const then = permissionPrimerThen;
  permissionPrimerThen = null;
  if (!then) closeSheetIfStartFailed();
  const back = permissionPrimerReturn || {};
  permissionPrimerReturn = null;
  const opener = canTakeFocus(back.opener) ? back.opener : $('#new-note');
  giveFocusBack(canTakeFocus(back.focused) ? back.focused : opener);
}

function acceptPermissionPrimer() {
  store.set('kivo.permission_primed', '1');
  const gate = $('#permission-gate');
  if (gate) gate.hidden = true;
  const then = permissionPrimerThen;
  permissionPrimerThen = null;
  if (then) then();
  else startRecording().then(closeSheetIfStartFailed, closeSheetIfStartFailed);
}

// ---- Transcription sessions ----------------------------------------------------------------------

function pageLanguageCode() {
  const language = String(navigator.language || '').split('-')[0];
  return /^[a-z]{2}$/.test(language) ? language : '';
}

class SessionMintError extends Error {
  constructor(code, message) {
    super(code);
    this.code = code;
    this.serviceMessage = message || '';
  }
}

async function fetchTranscriptionSession(meetingId) {
  const body = {};
  const language = pageLanguageCode();
  if (language) body.language = language;
  if (meetingId) body.meeting_id = meetingId;
  const response = await api('/api/desktop/v1/realtime/transcription-session', {
    method: 'POST',
    body: JSON.stringify(body),
    answerWithinMs: SESSION_MINT_ANSWER_MS,
  });
  if (response.status === 403) {
    let refusal = null;
    try {
      refusal = await response.json();
    } catch {
      refusal = null;
    }
    if (refusal && refusal.reason === 'needs_opt_in')
      throw new SessionMintError('needs-opt-in', typeof refusal.message === 'string' ? refusal.message : '');
  }
  if (!response.ok) throw new SessionMintError('transcription-unavailable');
  return await response.json();
}

// How often a running recording gets a fresh session: 60% of its lifetime, between 30 s and 600 s.
function sessionRefreshSeconds(ttl) {
  const seconds = typeof ttl === 'number' && Number.isFinite(ttl) && ttl > 0 ? ttl : 600;
  return Math.min(600, Math.max(30, Math.round(seconds * 0.6)));
}

function armSessionRefresh(ttl) {
  disarmSessionRefresh();
  sessionRefreshTimer = setInterval(() => pushFreshTranscriptionSession(), sessionRefreshSeconds(ttl) * 1000);
}

function disarmSessionRefresh() {
  if (sessionRefreshTimer) clearInterval(sessionRefreshTimer);
  sessionRefreshTimer = null;
}

async function pushFreshTranscriptionSession() {
  if (!bridge()) return;
  const id = editorCaptureUuid;
  try {
    const session = await fetchTranscriptionSession(editorTargetMeetingId);
    if (editorCaptureUuid !== id) return;
    await invoke('refresh_capture_session', { session: { value: session.value, model: session.model, ws_url: session.ws_url } });
  } catch (error) {
    if (error && error.code === 'needs-opt-in' && editorCaptureUuid === id && editorRecording) {
      notify(error.serviceMessage || 'The person this conversation is with took back their yes to recording it, so kivo stopped.');
      stopRecording();
    }
  }
}

// ---- Starting ------------------------------------------------------------------------------------

async function startRecording() {
  if (bridge() && store.get('kivo.permission_primed') !== '1') {
    noteCaptureRefusal('permission_primer');
    showPermissionPrimer();
    return false;
  }
  if (refuseIfCaptureBusy()) return false;
  // Any recording that starts closes an open question about recording a joined call.
  if (typeof answerJoinAsk === 'function') answerJoinAsk(false);
  recordingStarting = true;
  startPhase = 'prep';
  recordingStartingAt = monotonicNow();
  startingMeetingId = editorTargetMeetingId;
  const gen = ++startGeneration;
  const current = () => gen === startGeneration;
  telemetry('desktop_capture_started', { kind: editorKind || 'note' });
  renderCaptureSheet();
  try {
    // A Stories dictation holding the engine ends first; its words stay in its answer field.
    if (typeof storiesEndDictation === 'function') {
      await storiesEndDictation();
      if (!current()) return false;
    }
    if (bridge()) {
      const restart = await invokeIsTrue('capture_needs_restart');
      if (!current()) return false;
      if (restart) {
        noteCaptureRefusal('restart_needed');
        return false;
      }
    }

    let session;
    if (!bridge()) {
      session = { value: '', model: '', ws_url: '' };
    } else {
      const minted = mintedSwitchSession;
      mintedSwitchSession = null;
      if (minted && minted.meetingId === editorTargetMeetingId && Date.now() - minted.at < MINTED_SESSION_MAX_AGE_MS) {
        session = minted.session;
      } else {
        try {
          session = await fetchTranscriptionSession(editorTargetMeetingId);
        } catch (error) {
          if (!current()) return false;
          if (error && error.code === 'needs-opt-in') {
            noteCaptureRefusal('needs_opt_in');
            notify(error.serviceMessage || 'This conversation isn’t recorded unless the person it’s with says yes on the meeting page.');
          } else {
            noteCaptureRefusal('mint_failed');
            notify('Couldn’t start transcription — check your connection.');
          }
          return false;
        }
        if (!current()) return false;
      }
    }
    if (!session || typeof session !== 'object') session = {};

    recordOperatorSwitches(session);
    const engineSession = {
      ...session,
      ...speakerNameSessionFields(),
      separate_speakers_on: false,
      shared_screens_on: false,
      shared_screens_zoom_call: editorZoomCall,
      meeting_link: editorMeetingLink,
      mic_preference: micPref(),
    };

    startPhase = 'engine';
    const takeUuid = editorCaptureUuid;
    try {
      await invoke('start_capture', { session: engineSession });
    } catch (error) {
      releaseDetachedStart();
      if (!current()) return false;
      noteCaptureRefusal('engine_refused');
      notify(errorText(error) || 'Couldn’t start recording — try again.');
      return false;
    }
    if (recordingCancelRequested || !current() || takeUuid !== editorCaptureUuid) {
      // Thrown away (or handed off) while the engine started: stop it and keep nothing.
      recordingCancelRequested = false;
      invoke('stop_capture')
        .catch(() => {})
        .finally(() => {
          releaseDetachedStart();
          afterCaptureStopped();
        });
      return false;
    }

    // The take's start is set with the flag, so that nothing that reads it while recording (the
    // tray's row, the pill, a checkpoint) sees an earlier take's.
    recStart = Date.now();
    editorRecording = true;
    if (editorTargetMeetingId) liveRecipesStart(editorTargetMeetingId);
    else liveRecipesStartStandalone();
    editorPaused = false;
    pausedAccum = 0;
    pausedAt = 0;
    namesWithdrawnDuringTake = false;
    liveFinals = [];
    checkpointDirty = false;
    armCheckpoints();
    if (!editorStartedAt) editorStartedAt = recStart;
    takeOffsetSeconds = recordedSegments.reduce((sum, take) => sum + (Number(take.duration_seconds) || 0), 0);
    problemBanners = session.problem_banners !== false;
    quietFrom = recStart;
    syncZoomNames();
    resetCaptureAlerts({ stopping: false });
    ltResetFinals();
    setCaptureTransport('live', '');
    armSessionRefresh(session.session_ttl_seconds);
    mirrorCaptureDraft(true);
    renderCaptureSheet();
    syncCaptureBanner();
    syncRecorderPill();
    return true;
  } finally {
    if (current()) {
      recordingStarting = false;
      startPhase = '';
      startingMeetingId = null;
      // A cancel asked of this start ends with it: it must never stop the member's next start.
      recordingCancelRequested = false;
      renderCaptureSheet();
    }
  }
}

// ---- Pause ---------------------------------------------------------------------------------------

function activeElapsedMs() {
  if (!recStart) return 0;
  const now = Date.now();
  const running = pausedAt ? now - pausedAt : 0;
  return Math.max(0, now - recStart - pausedAccum - running);
}

function togglePauseRecording() {
  if (!editorRecording) return;
  if (!editorPaused) {
    editorPaused = true;
    pausedAt = Date.now();
    unbannerCaptureProblems(['me', 'them']);
    invoke('pause_capture').catch(() => {});
    telemetry('desktop_capture_paused');
  } else {
    const now = Date.now();
    pausedAccum += now - pausedAt;
    pausedAt = 0;
    editorPaused = false;
    quietFrom = now;
    rebannerStandingSilences();
    invoke('resume_capture').catch(() => {});
    telemetry('desktop_capture_resumed');
  }
  renderCaptureSheet();
  syncRecorderPill();
  syncCaptureBanner();
}

// ---- Stopping a take -----------------------------------------------------------------------------

// The stop under way, however it began (Stop, a save, the other party's withdrawn consent):
// resolves with whether it kept a take.
let stopSettled = null;
// What a Stop that is still finishing will be saved with if members change before the engine
// answers (the composer as it was, its owner and the take's offset).
let stopHold = null;

function transcriptLines(jsonl) {
  const lines = [];
  for (const line of String(jsonl || '').split('\n')) {
    if (!line.trim() || line.trim() === '{}') continue;
    try {
      const parsed = JSON.parse(line);
      if (parsed && typeof parsed === 'object') lines.push(parsed);
    } catch {
      // A line that does not parse is left out of a shifted take.
    }
  }
  return lines;
}

function distinctSpeakers(lines) {
  const speakers = [];
  for (const line of lines) if (line && typeof line.speaker === 'string' && !speakers.includes(line.speaker)) speakers.push(line.speaker);
  return speakers;
}

// A take made from the final lines the live panel had received (already on the capture's clock).
function takeFromFinals(finals, seconds) {
  const sorted = finals.slice().sort((a, b) => (a.at || 0) - (b.at || 0));
  return {
    transcript_jsonl: sorted.map((line) => JSON.stringify({ speaker: line.speaker, text: line.text, at: line.at })).join('\n'),
    speakers: distinctSpeakers(sorted),
    duration_seconds: seconds,
  };
}

// The engine's take moved onto the capture's clock.
function shiftedTake(result, offset, keepHints) {
  const lines = transcriptLines(result.transcript_jsonl).map((line) =>
    typeof line.at === 'number' ? { ...line, at: line.at + offset } : line);
  const take = {
    transcript_jsonl: lines.map((line) => JSON.stringify(line)).join('\n'),
    speakers: Array.isArray(result.speakers) && result.speakers.length ? result.speakers.slice() : distinctSpeakers(lines),
    duration_seconds: Number(result.duration_seconds) || 0,
  };
  if (keepHints && Array.isArray(result.speaker_hints) && result.speaker_hints.length)
    take.speaker_hints = result.speaker_hints.map((hint) => (typeof hint.at === 'number' ? { ...hint, at: hint.at + offset } : hint));
  return take;
}

// What a stopped take tells the member belongs to that member's capture: it goes when they sign
// out, so the next sign-in never shows a message about a capture it cannot see.
const takeToasts = new Set();

function notifyTake(message) {
  const toast = notify(message);
  if (toast) takeToasts.add(toast);
}

onMemberReset(() => {
  for (const toast of takeToasts) removeToast(toast);
  takeToasts.clear();
});

function emptyTranscript(text) {
  const value = String(text || '').trim();
  return !value || value === '{}';
}

// `saving`: the stop is a save's, which goes on with whatever else the composer holds.
async function stopRecording({ saving = false } = {}) {
  recordingStopping = true;
  stoppingMemberGen = memberSessionGen;
  let settle;
  stopSettled = new Promise((resolve) => (settle = resolve));
  let kept = false;
  try {
    kept = await stopTake(saving);
    return kept;
  } finally {
    recordingStopping = false;
    stopHold = null;
    settle(kept);
    stopSettled = null;
    renderCaptureSheet();
    syncCaptureBanner();
    afterCaptureStopped();
  }
}

// The body of stopRecording: true only when a take with a usable transcript was kept.
async function stopTake(saving) {
  disarmSessionRefresh();
  disarmCheckpoints();
  const fallback = liveFinals.slice();
  editorRecording = false;
  liveRecipesStop();
  if (pausedAt) {
    pausedAccum += Date.now() - pausedAt;
    pausedAt = 0;
  }
  editorPaused = false;
  const seconds = Math.round(activeElapsedMs() / 1000);
  resetZoomNames();
  syncCaptureBanner();
  invoke('set_recorder_indicator', { visible: false }).catch(() => {});
  resetCaptureAlerts({ stopping: true });
  const uuidAtStop = editorCaptureUuid;
  const offset = takeOffsetSeconds;
  const keepHints = !namesWithdrawnDuringTake;
  const gen = memberSessionGen;
  if (bridge()) {
    const text = composerText();
    stopHold = {
      uuid: uuidAtStop,
      snapshot: composerSnapshot(),
      stamp: editorCaptureOwner(),
      title: text.title,
      notes: text.notes,
      offset,
      frozen: false,
    };
  }
  renderCaptureSheet();

  let result;
  try {
    result = await invoke('stop_capture');
  } catch (error) {
    ltClearPartials();
    const message = errorText(error) || 'Recording failed';
    if (gen !== memberSessionGen) {
      if (stopHold && !discardedCaptureIds.has(uuidAtStop) && fallback.length)
        putAwayHeldTake(stopHold, takeFromFinals(fallback, seconds), null);
      else heldStopCaptures.delete(uuidAtStop);
      return false;
    }
    if (discardedCaptureIds.has(uuidAtStop) || uuidAtStop !== editorCaptureUuid) return false;
    if (fallback.length) {
      recordedSegments.push(takeFromFinals(fallback, seconds));
      syncUnsavedCapture(true);
      const count = fallback.length;
      notifyTake(message + ' kivo kept the ' + count + ' line' + (count === 1 ? '' : 's') + ' it had already transcribed.');
      return true;
    }
    notifyTake(message + ' Your typed note is still here.');
    return false;
  }
  ltClearPartials();
  const answer = result && typeof result === 'object' ? result : {};
  cancelFollowUps(answer);
  if (gen !== memberSessionGen) {
    if (stopHold && !discardedCaptureIds.has(uuidAtStop)) {
      const take = emptyTranscript(answer.transcript_jsonl) ? (fallback.length ? takeFromFinals(fallback, seconds) : null) : shiftedTake(answer, offset, false);
      putAwayHeldTake(stopHold, take, answer.diagnostics);
    } else {
      heldStopCaptures.delete(uuidAtStop);
    }
    return false;
  }
  if (discardedCaptureIds.has(uuidAtStop) || uuidAtStop !== editorCaptureUuid) return false;
  if (answer.diagnostics && typeof answer.diagnostics === 'object') recordedDiagnostics.push(answer.diagnostics);
  if (emptyTranscript(answer.transcript_jsonl)) {
    // A save that keeps the title, the typed notes or an earlier take says what became of them; a
    // lasting error about a take that heard nothing would contradict it.
    if (!(saving && composerHoldsWork())) notifyTake('Recording produced no transcript.');
    return false;
  }
  recordedSegments.push(shiftedTake(answer, offset, keepHints));
  syncUnsavedCapture(true);
  return true;
}

// Follow-up ids (catch-up, speaker separation, screen frames) are never set by this platform's
// engine; a stray one is cancelled so that nothing waits on it.
function cancelFollowUps(answer) {
  if (!bridge()) return;
  if (typeof answer.catch_up_id === 'string' && answer.catch_up_id) invoke('cancel_catchup', { id: answer.catch_up_id }).catch(() => {});
}

// ---- Checkpoints ---------------------------------------------------------------------------------

// Store writes (checkpoints, the final save, put-aways and deletions of thrown-away captures) run
// one after another on this chain, so the newest snapshot is always the last to reach the store and
// a deletion is never overtaken by an older write.
function chainCaptureWrite(task) {
  const run = checkpointWrite.then(task, task);
  checkpointWrite = run.then(() => {}, () => {});
  return run;
}

function waitForCaptureWrites() {
  return checkpointWrite;
}

function armCheckpoints() {
  disarmCheckpoints();
  if (bridge()) checkpointTimer = setInterval(runCheckpoint, CHECKPOINT_MS);
}

function disarmCheckpoints() {
  if (checkpointTimer) clearInterval(checkpointTimer);
  checkpointTimer = null;
}

// One checkpoint: when new final lines arrived, the record of everything so far replaces the
// previous one in the store (it upserts by capture id). A failed write is retried at the next tick.
function runCheckpoint() {
  if (!editorRecording || !bridge() || !checkpointDirty) return Promise.resolve(false);
  const text = composerText();
  const record = buildCapture(editorKind, text.title, text.notes, liveFinals);
  if (!record) return Promise.resolve(false);
  checkpointDirty = false;
  delete record.speaker_hints;
  applyOwnerStamp(record, editorCaptureOwner());
  return chainCaptureWrite(() =>
    storeCapture(record).then((stored) => {
      if (!stored) checkpointDirty = true;
      return stored;
    }),
  );
}

// ---- The capture record --------------------------------------------------------------------------

function composerText() {
  const title = $('#capture-title');
  const notes = $('#capture-notes');
  return { title: title ? title.value : '', notes: notes ? notes.value : '' };
}

function setComposerText(title, notes) {
  const titleField = $('#capture-title');
  const notesField = $('#capture-notes');
  if (titleField && title !== null) titleField.value = title;
  if (notesField && notes !== null) notesField.value = notes;
}

function composerHoldsWork() {
  const text = composerText();
  return !!(text.title.trim() || text.notes.trim() || recordedSegments.length);
}

// Everything of the composer that goes into its record, as plain values (a snapshot survives the
// composer being emptied or replaced).
function composerSnapshot() {
  return {
    uuid: editorCaptureUuid,
    kind: editorKind,
    visibility: editorVisibility,
    attendees: editorAttendees.slice(),
    meetingId: editorTargetMeetingId,
    staysPrivate: editorStaysPrivate,
    joinsShared: editorJoinsShared,
    audienceKey: editorAudienceKey,
    templateId: editorTemplateId,
    startedAt: editorStartedAt || (editorRecording ? recStart : 0),
    takes: recordedSegments.slice(),
    diagnostics: recordedDiagnostics.slice(),
    runningSeconds: editorRecording ? Math.round(activeElapsedMs() / 1000) : null,
    liveHints: editorRecording && !namesWithdrawnDuringTake ? liveSpeakerHints.slice() : [],
  };
}

function buildCapture(kind, title, body, liveLines, state) {
  const snapshot = state || composerSnapshot();
  return buildCaptureRecord({ ...snapshot, kind: kind || snapshot.kind }, title, body, liveLines);
}

function jsonLine(line) {
  return JSON.stringify({ speaker: line.speaker, text: line.text, at: line.at });
}

// `draft`: the record as the backend keeps it while the capture is unsaved (see captureDraftParts):
// only the lines that exist, with no stand-in transcript and no stand-in speaker, never none.
function buildCaptureRecord(snapshot, rawTitle, rawNotes, liveLines, draft) {
  const title = String(rawTitle || '').trim();
  const notes = String(rawNotes || '').trim();
  const takes = snapshot.takes || [];
  const live = Array.isArray(liveLines) ? liveLines : [];
  const parts = [];
  if (notes && !captureNotesCapability) parts.push(JSON.stringify({ speaker: 'me', text: notes, at: 0 }));
  for (const take of takes) {
    const text = String(take.transcript_jsonl || '').trim();
    if (text && text !== '{}') parts.push(text);
  }
  for (const line of live) parts.push(jsonLine(line));
  let transcript = parts.join('\n');
  if (!transcript && !draft) {
    if (!title && !notes) return null;
    transcript = notes || (snapshot.diagnostics || []).length ? '{}' : JSON.stringify({ speaker: 'me', text: title, at: 0 });
  }

  const speakers = [];
  const addSpeaker = (speaker) => {
    if (typeof speaker === 'string' && speaker && !speakers.includes(speaker)) speakers.push(speaker);
  };
  for (const take of takes) for (const speaker of take.speakers || []) addSpeaker(speaker);
  for (const line of live) addSpeaker(line.speaker);

  let duration = takes.reduce((sum, take) => sum + (Number(take.duration_seconds) || 0), 0);
  if (live.length && typeof snapshot.runningSeconds === 'number') duration += snapshot.runningSeconds;

  const record = {
    client_capture_uuid: snapshot.uuid || uuid(),
    kind: snapshot.kind === 'meeting' ? 'meeting' : 'note',
    visibility: snapshot.visibility === 'workspace' ? 'workspace' : 'private',
    attendees: (snapshot.attendees || []).slice(),
    title,
    transcript_jsonl: transcript,
    speakers: speakers.length || draft ? speakers : ['me'],
    duration_seconds: duration,
    started_at: new Date(snapshot.startedAt || Date.now()).toISOString(),
    ended_at: new Date().toISOString(),
  };
  if (snapshot.meetingId) {
    record.meeting_id = snapshot.meetingId;
    if (snapshot.staysPrivate) record.stays_private = true;
    if (snapshot.joinsShared) {
      record.joins_shared = true;
      record.audience_key = snapshot.audienceKey;
    }
  }
  if (notes && captureNotesCapability) record.notes = notes;
  if (snapshot.templateId) record.meeting_template_id = snapshot.templateId;
  const hints = [];
  for (const take of takes) for (const hint of take.speaker_hints || []) hints.push(hint);
  if (live.length) for (const hint of snapshot.liveHints || []) hints.push({ ...hint, until: duration });
  if (hints.length) record.speaker_hints = hints.slice(0, MAX_SPEAKER_HINTS);
  const diagnostics = mergeCaptureDiagnostics(snapshot.diagnostics || []);
  if (diagnostics) record.capture_diagnostics = diagnostics;
  return record;
}

// ---- Merged diagnostics --------------------------------------------------------------------------

const DIAGNOSTIC_PEAK_KEYS = new Set([
  'mic_gated_peak_e4', 'system_gated_peak_e4', 'threshold_peak_e4', 'stranded_tail', 'merge_short_segments',
  'split_refused', 'mic_warned', 'system_warned', 'split_on_speakers', 'aec_engaged', 'aec_fell_back',
  'tap_recovery', 'mic_recovery', 'mic_auto_select', 'mic_pref_system', 'tap_autostart_off', 'clamshell',
  'process_input_muted', 'mic_device_muted', 'tap_first_callback_ms', 'call_end_measured', 'call_end_holders',
  'call_end_call_apps', 'call_end_tie_broken', 'call_end_tied', 'update_staged', 'bundle_replaced',
  'speaker_turn_cuts',
]);
// Level keys and the segment counts that weigh them.
const DIAGNOSTIC_LEVEL_KEYS = {
  empty_mic_level_e4: 'empty_mic_segments',
  empty_system_level_e4: 'empty_system_segments',
  heard_mic_level_e4: 'heard_mic_segments',
  heard_system_level_e4: 'heard_system_segments',
};

function mergeCaptureDiagnostics(list) {
  const takes = (list || []).filter((item) => item && typeof item === 'object' && !Array.isArray(item));
  if (!takes.length) return null;
  const merged = { takes: takes.length };
  const levels = {};
  let erle = null;
  let erleSeen = false;
  let inPersonSeen = false;
  let inPersonTakes = 0;
  for (const take of takes) {
    for (const [key, value] of Object.entries(take)) {
      if (key === 'takes') continue;
      if (typeof value === 'string') {
        merged[key] = value;
        continue;
      }
      if (typeof value !== 'number' || !Number.isFinite(value)) continue;
      if (key === 'aec_erle_db') {
        erleSeen = true;
        if (value === 0 && take.aec_engaged !== 1) continue;
        erle = erle === null ? value : Math.min(erle, value);
      } else if (key === 'in_person') {
        inPersonSeen = true;
        if (value === 1) inPersonTakes++;
      } else if (key in DIAGNOSTIC_LEVEL_KEYS) {
        const weights = (levels[key] = levels[key] || { logSum: 0, weight: 0 });
        const segments = Number(take[DIAGNOSTIC_LEVEL_KEYS[key]]) || 0;
        if (value > 0 && segments > 0) {
          weights.logSum += segments * Math.log(value);
          weights.weight += segments;
        }
      } else if (DIAGNOSTIC_PEAK_KEYS.has(key)) {
        merged[key] = key in merged ? Math.max(merged[key], value) : value;
      } else {
        merged[key] = (typeof merged[key] === 'number' ? merged[key] : 0) + value;
      }
    }
  }
  if (erleSeen) merged.aec_erle_db = erle === null ? 0 : erle;
  for (const [key, { logSum, weight }] of Object.entries(levels))
    merged[key] = weight > 0 ? Math.round(Math.exp(logSum / weight)) : 0;
  if (inPersonSeen) {
    merged.in_person = inPersonTakes > 0 ? 1 : 0;
    merged.in_person_takes = inPersonTakes;
  }
  if (appVersion) merged.app_version = appVersion;
  const language = pageLanguageCode();
  if (language) merged.mac_language = language;
  return merged;
}
