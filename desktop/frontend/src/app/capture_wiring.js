// Main page: wires the capture flow into the page at start-up: the sheet's and the banner's
// controls and keys, the engine's events, the hooks other parts of the page call, and the outbox's
// view of the composer.

// The longest the typed notes may grow by a paste. The web view lays a text field out again whole
// at every edit, so its cost follows the field's length, not the edit's: on a busy machine about a
// second for a paste or a key at this length, minutes for a paste of megabytes, with every key
// typed meanwhile dropped. Taking a long paste in pieces would not help, since each piece costs
// what the whole field does; so a paste past this is refused and the window stays responsive.
const NOTES_PASTE_MAX_CHARS = 200000;

function refuseOverlongPaste(event, field) {
  const pasted = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
  const replaced = Math.abs((field.selectionEnd || 0) - (field.selectionStart || 0));
  if (field.value.length - replaced + pasted.length <= NOTES_PASTE_MAX_CHARS) return;
  event.preventDefault();
  notify('That paste would make your notes too long to edit — notes hold up to ' + NOTES_PASTE_MAX_CHARS.toLocaleString('en-US') + ' characters.');
}

function wireCaptureControls() {
  const on = (selector, handler) => {
    const node = $(selector);
    if (node) node.addEventListener('click', handler);
  };
  on('#new-note', () => startNewNote());
  on('#capture-record', () => startRecording());
  on('#capture-stop', () => saveNote());
  on('#capture-pause', () => togglePauseRecording());
  on('#capture-hide', () => foldLiveNotes());
  on('#capture-copy', () => copyLiveTranscript());
  on('#capture-discard', () => cancelNote());
  on('#capture-check-mic', () => openSoundInputSettings());
  on('#capture-names', () => toggleZoomNames());
  on('#banner-open', () => showCaptureSheet());
  on('#banner-pause', () => togglePauseRecording());
  on('#banner-stop', () => finishCapture());
  on('#banner-discard', () => cancelNote());
  on('#rail-recording', () => showCaptureSheet());
  const title = $('#capture-title');
  if (title) title.addEventListener('input', () => syncCaptureBanner());
  const notes = $('#capture-notes');
  if (notes) notes.addEventListener('paste', (event) => refuseOverlongPaste(event, notes));
  if (notes)
    notes.addEventListener('input', () => {
      mirrorCaptureDraft();
      // Typed notes are work a quit must not drop.
      syncUnsavedCapture();
    });
  const sheet = $('#capture-sheet');
  if (sheet) {
    sheet.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !event.altKey) {
        event.preventDefault();
        finishCapture();
      } else if (event.key === 'Escape' && (editorRecording || recordingStarting)) {
        event.preventDefault();
        foldLiveNotes();
      }
    });
  }
}

function wireCaptureFlow() {
  wireCaptureControls();

  captureHandOff = releaseCaptureForHandOff;
  captureBusyHook = () => editorRecording || recordingStarting || composerOpen;
  hideCaptureSheetHook = () => {
    if (editorRecording || recordingStarting) hideCaptureSheet();
  };
  saveCaptureBeforeSignOut = async () => {
    const unsaved =
      editorRecording || recordingStarting || recordedSegments.length > 0 || captureSheetShown() || savingNote || lastNoteSaveFailed;
    if (!unsaved) return { ok: true };
    if (startInFlight()) return { ok: false, starting: true };
    return { ok: await saveNote() };
  };
  onMemberRecord((record) => {
    captureNotesCapability = !!(record && record.capabilities && record.capabilities.capture_notes === true);
    // Where the typed notes go in the record may have changed: the backend's copy follows.
    mirrorCaptureDraft();
  });
  onMemberReset(() => {
    captureNotesCapability = false;
  });

  outboxHooks.waitForCaptureWrites = waitForCaptureWrites;
  outboxHooks.chainCaptureWrite = chainCaptureWrite;
  outboxHooks.retryPutAway = retryPutAway;
  outboxHooks.knownCaptureIds = () => {
    const ids = [...heldStopCaptures, ...discardedCaptureIds];
    if (editorRecording || recordingStarting || savingNote || recordingStopping) ids.push(editorCaptureUuid);
    return ids;
  };
  outboxHooks.removePendingRow = removePendingCaptureRow;
  outboxHooks.captureDelivered = captureDelivered;
  outboxHooks.captureSafe = captureCopyGone;
  outboxHooks.drainingChanged = () => syncUnsavedCapture();

  const handlers = {
    'capture-partial': onCapturePartial,
    'capture-partial-delta': onCapturePartialDelta,
    'capture-partial-retired': onCapturePartialRetired,
    'capture-state': onCaptureState,
    'capture-warning': onCaptureWarning,
    'capture-session-needed': () => {
      if (captureDetaching === 0) pushFreshTranscriptionSession();
    },
    'quit-requested': () => handleQuitRequested(),
    'recorder-ready': onRecorderReady,
    'recorder-stop-requested': onRecorderStopRequested,
    'hotkey-new-note': () => {
      telemetry('desktop_hotkey_used');
      if (!captureSheetShown()) startNewNote();
    },
    'tray-new-note': () => {
      if (!captureSheetShown()) startNewNote();
    },
    'tray-open-recording': () => {
      if (editorRecording || recordingStarting || composerOpen) showCaptureSheet();
    },
  };
  Object.assign(backendEventHandlers, handlers);
  renderCaptureSheet();
  syncCaptureBanner();
}
