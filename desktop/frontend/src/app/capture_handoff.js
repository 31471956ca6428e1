// Main page: the capture composer's share of a member hand-off. When the bearer changes, a running
// recording is stopped and stored as its member's checkpoint ("put away"), stopped work is saved
// for the member who made it, and saves or Stops that settle afterwards keep their captures for
// that member, never for whoever signed in next.

// While above zero every capture-engine event is ignored and no recording starts.
let captureDetaching = 0;
// Put-away snapshots neither the store nor the queue has taken yet (kept in memory and retried),
// and writes in flight.
let putAwayPending = [];
let putAwayWriting = 0;
// Captures whose Stop settled after a hand-off and were kept for their member, until stored.
const heldStopCaptures = new Set();
// The stamps of saves still running: {uuid, owner, session}.
const savesInFlight = [];
// A start the hand-off asked to cancel keeps the engine quiet until it fails or its Stop settles.
let detachedStartPending = false;
let putAwayRetry = null;

const PUT_AWAY_FAILED_MESSAGE =
  'The recording left running on this Mac couldn’t be stored yet. kivo will keep trying while it’s open.';

function releaseDetachedStart() {
  if (!detachedStartPending) return;
  detachedStartPending = false;
  captureDetaching = Math.max(0, captureDetaching - 1);
}

// Every save in flight with no owner and this session joins the queue as this member's.
function promoteSaveOwners(session, ownerId) {
  if (!ownerId) return;
  for (const save of savesInFlight) if (!save.owner && save.session === session) save.owner = ownerId;
}

// The composer's record stamped for its member, holding everything recorded so far (a put-away
// carries no speaker names).
function putAwayRecord(snapshot, title, notes, liveLines, stamp) {
  const record = buildCaptureRecord(snapshot, title, notes, liveLines);
  if (!record) return null;
  delete record.speaker_hints;
  return applyOwnerStamp(record, stamp);
}

// A Stop that settled after members changed: its take joins the composer state it was stopped
// with, and the whole capture is put away for the member who recorded it.
function putAwayHeldTake(hold, take, diagnostics) {
  const snapshot = { ...hold.snapshot, takes: hold.snapshot.takes.slice(), diagnostics: hold.snapshot.diagnostics.slice() };
  if (diagnostics && typeof diagnostics === 'object') snapshot.diagnostics.push(diagnostics);
  if (take) snapshot.takes.push(take);
  snapshot.runningSeconds = null;
  const record = putAwayRecord(snapshot, hold.title, hold.notes, [], hold.stamp);
  if (!record) {
    heldStopCaptures.delete(hold.uuid);
    return;
  }
  heldStopCaptures.add(record.client_capture_uuid);
  putAwaySnapshot(record);
}

// `interim`: what the page had seen of a take whose stop has not answered yet, stored at once for
// safety; the stop's answer replaces it, and only that one is queued and said safe.
function putAwaySnapshot(snapshot, interim = false) {
  putAwayWriting++;
  syncUnsavedCapture();
  return chainCaptureWrite(async () => {
    if (interim) {
      await storeCapture(snapshot);
      return;
    }
    if (await persistPutAway(snapshot)) {
      heldStopCaptures.delete(snapshot.client_capture_uuid);
    } else {
      putAwayPending = putAwayPending.filter((pending) => pending.client_capture_uuid !== snapshot.client_capture_uuid);
      putAwayPending.push(snapshot);
      notify(PUT_AWAY_FAILED_MESSAGE);
    }
  }).finally(() => {
    putAwayWriting--;
    syncUnsavedCapture();
  });
}

// Into the encrypted store, then into the queue as recovery would queue it. When the store does not
// take it, it is queued whole, as a save the store refused is; when the queue cannot take it
// either, it stays in memory and is retried.
async function persistPutAway(snapshot) {
  if (await storeCapture(snapshot)) {
    captureCopyGone(snapshot.client_capture_uuid);
    queueStoredCapture(snapshot);
    return true;
  }
  return queueCaptureInClear(snapshot);
}

// One retry at a time; a second caller waits on the running one.
function retryPutAway() {
  if (putAwayRetry) return putAwayRetry;
  if (!putAwayPending.length) return Promise.resolve();
  putAwayRetry = (async () => {
    for (const snapshot of putAwayPending.slice()) {
      if (await persistPutAway(snapshot)) {
        putAwayPending = putAwayPending.filter((pending) => pending !== snapshot);
        heldStopCaptures.delete(snapshot.client_capture_uuid);
      }
    }
  })().finally(() => {
    putAwayRetry = null;
    syncUnsavedCapture();
  });
  return putAwayRetry;
}

// Stops a running recording (or a start in flight) for a hand-off: what was heard is stored as the
// outgoing member's checkpoint, and the composer starts over with a fresh capture id.
function detachLiveCapture() {
  if (editorRecording) {
    const text = composerText();
    const snapshot = composerSnapshot();
    const stamp = editorCaptureOwner();
    const finals = liveFinals.slice();
    const seconds = snapshot.runningSeconds || 0;
    const offset = takeOffsetSeconds;
    // What the page has seen goes to disk at once; the engine's answer to the stop (its final
    // lines, which may hold words no live event carried yet) replaces it under the same id.
    const seen = putAwayRecord(snapshot, text.title, text.notes, finals, stamp);
    const hold = { uuid: snapshot.uuid, snapshot: { ...snapshot, runningSeconds: null, liveHints: [] }, title: text.title, notes: text.notes, stamp };
    heldStopCaptures.add(hold.uuid);
    if (seen) putAwaySnapshot(seen, true);
    const fallback = () => (finals.length ? takeFromFinals(finals, seconds) : null);
    editorRecording = false;
    captureDetaching++;
    invoke('stop_capture')
      .then(
        (answer) => {
          const result = answer && typeof answer === 'object' ? answer : {};
          cancelFollowUps(result);
          putAwayHeldTake(hold, emptyTranscript(result.transcript_jsonl) ? fallback() : shiftedTake(result, offset, false), result.diagnostics);
        },
        () => putAwayHeldTake(hold, fallback(), null),
      )
      .finally(() => {
        captureDetaching = Math.max(0, captureDetaching - 1);
        afterCaptureStopped();
      });
  }
  if (recordingStarting) {
    recordingCancelRequested = true;
    if (!detachedStartPending) {
      detachedStartPending = true;
      captureDetaching++;
    }
  }
  editorPaused = false;
  pausedAt = 0;
  disarmCheckpoints();
  disarmSessionRefresh();
  resetZoomNames();
  invoke('set_recorder_indicator', { visible: false }).catch(() => {});
  editorCaptureUuid = uuid();
  emptyComposer();
}

function emptyComposer() {
  clearComposerWork();
  closeComposer();
  renderCaptureSheet();
}

// The hand-off hook: runs inside the hand-off, before the member session generation moves and
// before the first wait, with the outgoing session key and member id.
function releaseCaptureForHandOff(outgoingKey, memberId) {
  mintedSwitchSession = null;
  // A Stop still finishing for this composer keeps the member's words as they are now.
  if (stopHold && !stopHold.frozen) {
    const text = composerText();
    stopHold.title = text.title;
    stopHold.notes = text.notes;
  }
  const stoppedWorkUnsaved =
    !editorRecording && !recordingStarting && (recordedSegments.length > 0 || lastNoteSaveFailed || savingNote || recordingStopping);
  if (stoppedWorkUnsaved) {
    // A save started now fixes its owner, words and transcript before its first wait, so it persists
    // as the outgoing member's (bound to the outgoing session when the member is not known).
    if (!savingNote && !recordingStopping && recordedSegments.length) saveNote();
    emptyComposer();
    syncUnsavedCapture(false);
  }
  if (editorSession === outgoingKey && memberId) editorOwnerId = memberId;
  if (stopHold) {
    heldStopCaptures.add(stopHold.uuid);
    stopHold.stamp = editorCaptureOwner();
    stopHold.frozen = true;
  }
  promoteSaveOwners(outgoingKey, memberId);
  if (editorRecording || recordingStarting) detachLiveCapture();
  if (recordingStopping && stopSettled) {
    // The engine's last events belong to the member who left.
    captureDetaching++;
    stopSettled.finally(() => {
      captureDetaching = Math.max(0, captureDetaching - 1);
    });
  }
  lastNoteSaveFailed = false;
  syncUnsavedCapture();
}

// /me proved the member of this session: the editor's capture and its saves become theirs.
function claimEditorCapture(session, memberId) {
  if (!memberId || !session) return;
  if (editorSession === session && editorOwnerId !== memberId) {
    editorOwnerId = memberId;
    if (editorRecording) checkpointDirty = true;
  }
  promoteSaveOwners(session, memberId);
}
