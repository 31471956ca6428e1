// Main page: the end of a composer's life. Saving (stop the take, build the final record, let the
// last checkpoint land, queue it in the outbox), "Stop and summarise", throwing a capture away with
// its stored checkpoint, keeping the backend's quit guard told whether unsaved capture work exists,
// answering a quit while something is unsaved, and the capture banner and the tray's recording row.

let savingNote = false;
let savingMemberGen = 0;
let saveInFlight = null;
let lastNoteSaveFailed = false;
let lastSaveLanded = '';
// A save waiting behind the previous member's save, for this member's composer: {uuid, gen}.
let saveQueuedBehind = null;
// "Stop and summarise": the capture to open once its upload lands, until the deadline.
let finishTarget = null;
let pendingDeletions = 0;
let quitRunning = false;
let lastTrayRecording;
const discardedCaptureIds = new Set();
// Optimistic rows of saved captures not yet delivered, shown at the top of the meetings list.
const pendingCaptureRows = new Map();

const DISCARD_FAILED_MESSAGE =
  'kivo couldn’t remove a recording you threw away from this Mac. If it comes back after kivo restarts, throw it away again.';

// ---- The unsaved flag ----------------------------------------------------------------------------

// Work a quit must not drop: recorded or typed and not stored yet, on its way into the store or out
// of it, and a capture on its way to the service (quitting in the middle of its upload leaves it
// unmarked in the store, and the next start would send it a second time).
function unsavedCaptureWork() {
  return (
    composerUnsaved ||
    draining ||
    (composerOpen && !!composerText().notes.trim()) ||
    putAwayPending.length > 0 ||
    putAwayWriting > 0 ||
    heldStopCaptures.size > 0 ||
    pendingDeletions > 0
  );
}

// Tells the backend's quit guard whether unsaved capture work exists; a boolean argument sets the
// composer's own flag first.
let unsavedSent = null;
function syncUnsavedCapture(flag) {
  if (typeof flag === 'boolean') composerUnsaved = flag;
  const unsaved = unsavedCaptureWork();
  if (!bridge() || unsaved === unsavedSent) return;
  unsavedSent = unsaved;
  invoke('set_capture_unsaved', { unsaved }).catch(() => {
    unsavedSent = null;
  });
}

// stop_capture marks the backend's unsaved flag whenever it answers a take, whatever became of the
// take here: once a stop has settled, the page's own answer goes to the backend again.
function afterCaptureStopped() {
  unsavedSent = null;
  syncUnsavedCapture();
}

// ---- The backend's copy ----------------------------------------------------------------------------

// The backend keeps a copy of the captures this page has not saved, so that what was recorded and
// typed survives this page and the program: when the program is told to end, the page's process
// ends, or a quit finds the page unable to answer, the backend completes the copy with the running
// take's lines and stores it, and the next start sends it. The copy follows the composer at most
// DRAFT_MIRROR_MS behind, and each mirror sends only what changed since the last one (the head of
// the record, an edit of the typed notes, the takes that finished since, the take's state), so a
// long transcript is sent once however much the member types, and a key typed in a long note
// costs about that key. After a mirror failed (lost, or refused by the backend) the whole copy is
// sent again at once, not at the member's next change, and again less often while it keeps failing
// (a whole copy may be long). Once a capture is safe without the copy (in the store, queued whole,
// delivered, or thrown away) the page says so at once, and never mirrors it again.
const DRAFT_MIRROR_MS = 100;
const DRAFT_MIRROR_RETRY_MAX_MS = 10000;
let draftMirrorTimer = null;
// Mirrors that failed in a row; the next try waits DRAFT_MIRROR_MS doubled for each but the first.
let mirrorFailures = 0;
// What the backend holds of the composer's capture: {uuid, head (JSON text), notes (the raw notes
// text), notesAt, takes (the take objects sent, in order), state (JSON text)}; null when it holds
// nothing of it.
let mirrored = null;
const copiesGone = new Set();

// The composer's capture in the parts the backend keeps: the record as a save would build it now,
// without its transcript and its typed notes (the finished takes' texts and the raw notes travel
// apart, with where the notes go: the record's notes field or the first transcript line), the
// running take's lines (the engine has those) and the end time (the backend's, when it stores it);
// null when nothing is unsaved.
function captureDraftParts() {
  const takeRunning = editorRecording || recordingStopping;
  const { title, notes } = composerText();
  if (!takeRunning && !(composerOpen && (recordedSegments.length || title.trim() || notes.trim()))) return null;
  const snapshot = composerSnapshot();
  const bare = { ...snapshot, runningSeconds: null, liveHints: [], takes: snapshot.takes.map((take) => ({ ...take, transcript_jsonl: '' })) };
  const head = buildCaptureRecord(bare, title, '', [], true);
  applyOwnerStamp(head, editorCaptureOwner());
  delete head.transcript_jsonl;
  delete head.ended_at;
  return {
    uuid: head.client_capture_uuid,
    head,
    notes,
    notesAt: captureNotesCapability ? 'notes' : 'line',
    takes: snapshot.takes,
    state: { take_running: takeRunning, take_offset_seconds: takeOffsetSeconds },
  };
}

// The edit that turns the notes `before` into `after`: the UTF-16 range [from, to) of `before` and
// the text that replaces it. The ends the two share are measured by the engine's own string
// comparison in blocks that double, so a key typed anywhere in a long note costs a compare of
// memory and never a character-by-character walk or a copy of the note. An end never falls between
// the two halves of a surrogate pair: the backend keeps the text as UTF-8, where a half is nothing.
function notesEdit(before, after) {
  const shortest = Math.min(before.length, after.length);
  let from = sharedLength(shortest, (at, n) => before.slice(at, at + n) === after.slice(at, at + n));
  let tail = sharedLength(shortest - from, (at, n) =>
    before.slice(before.length - at - n, before.length - at) === after.slice(after.length - at - n, after.length - at));
  const high = (text, at) => at >= 0 && at < text.length && (text.charCodeAt(at) & 0xfc00) === 0xd800;
  const low = (text, at) => at >= 0 && at < text.length && (text.charCodeAt(at) & 0xfc00) === 0xdc00;
  if (high(after, from - 1) && (low(before, from) || low(after, from))) from--;
  if (tail > 0 && low(after, after.length - tail) && (high(before, before.length - tail - 1) || high(after, after.length - tail - 1))) tail--;
  return { from, to: before.length - tail, text: after.slice(from, after.length - tail) };
}

// How many leading units of `limit` pass `same(at, n)` (units [at, at + n) are shared): blocks that
// double while they pass, then halving inside the first that does not.
function sharedLength(limit, same) {
  let at = 0;
  let size = 64;
  while (at < limit) {
    let n = Math.min(size, limit - at);
    if (same(at, n)) {
      at += n;
      size *= 2;
      continue;
    }
    while (n > 1) {
      const half = n >> 1;
      if (same(at, half)) {
        at += half;
        n -= half;
      } else {
        n = half;
      }
    }
    return at;
  }
  return limit;
}

// Hands the backend what changed in the composer: at once with `now`, else within DRAFT_MIRROR_MS
// (many changes in a row make one call).
function mirrorCaptureDraft(now) {
  if (!bridge()) return;
  if (!now) {
    if (!draftMirrorTimer) draftMirrorTimer = setTimeout(() => mirrorCaptureDraft(true), DRAFT_MIRROR_MS);
    return;
  }
  if (draftMirrorTimer) clearTimeout(draftMirrorTimer);
  draftMirrorTimer = null;
  const parts = captureDraftParts();
  if (!parts || copiesGone.has(parts.uuid)) return;
  const fresh = !mirrored || mirrored.uuid !== parts.uuid;
  const before = fresh ? { uuid: parts.uuid, head: '', notes: null, notesAt: '', takes: [], state: '' } : mirrored;
  const draft = { uuid: parts.uuid };
  const head = JSON.stringify(parts.head);
  if (head !== before.head) draft.head = parts.head;
  // Whole in a capture's first message (and after a failed one), else as an edit.
  if (fresh) draft.notes = parts.notes;
  else if (parts.notes !== before.notes) draft.notes_edit = notesEdit(before.notes, parts.notes);
  if (parts.notesAt !== before.notesAt) draft.notes_at = parts.notesAt;
  let from = 0;
  while (from < before.takes.length && from < parts.takes.length && before.takes[from] === parts.takes[from]) from++;
  if (from < before.takes.length || from < parts.takes.length) {
    draft.takes_from = from;
    draft.takes = parts.takes.slice(from).map((take) => String(take.transcript_jsonl || ''));
  }
  const state = JSON.stringify(parts.state);
  if (state !== before.state) Object.assign(draft, parts.state);
  if (Object.keys(draft).length === 1) return;
  mirrored = { uuid: parts.uuid, head, notes: parts.notes, notesAt: parts.notesAt, takes: parts.takes.slice(), state };
  invoke('keep_capture_draft', { draft }).then(
    () => {
      mirrorFailures = 0;
    },
    (error) => {
      console.warn('[kivo] keep_capture_draft', error);
      // Until the whole copy lands the backend holds less than the member sees: it goes again now,
      // in place of any change waiting.
      if (mirrored && mirrored.uuid === parts.uuid) mirrored = null;
      mirrorFailures++;
      if (draftMirrorTimer) clearTimeout(draftMirrorTimer);
      const wait = Math.min(DRAFT_MIRROR_MS * 2 ** (mirrorFailures - 1), DRAFT_MIRROR_RETRY_MAX_MS);
      draftMirrorTimer = setTimeout(() => mirrorCaptureDraft(true), wait);
    },
  );
}

// The capture `id` is safe without the backend's copy: stored, queued whole (the queue outlives a
// crash and a restart), delivered or thrown away. Said at once, before its upload or its removal
// starts, so that the backend can never store it again.
// A delivery says so: what went up may be an older version than a copy the backend kept for an
// earlier page, which only its own delivery clears.
function captureCopyGone(id, delivered) {
  if (!id) return;
  if (delivered && bridge()) {
    copiesGone.add(id);
    invoke('keep_capture_draft', { draft: { uuid: id, gone: true, delivered: true } }).catch(() => {});
    return;
  }
  if (copiesGone.has(id)) return;
  copiesGone.add(id);
  if (mirrored && mirrored.uuid === id) mirrored = null;
  if (bridge()) invoke('keep_capture_draft', { draft: { uuid: id, gone: true } }).catch(() => {});
}

// ---- Saving --------------------------------------------------------------------------------------

function saveNote() {
  if (startInFlight()) {
    notify('Still getting ready — one moment…', 'info');
    return Promise.resolve(false);
  }
  if (savingNote && savingMemberGen !== memberSessionGen) {
    // The previous member's save is still running: this one waits for it.
    const gen = memberSessionGen;
    const id = editorCaptureUuid;
    const waiting = { uuid: id, gen };
    saveQueuedBehind = waiting;
    return saveInFlight.then(() => {}, () => {}).then(() => {
      if (saveQueuedBehind === waiting) saveQueuedBehind = null;
      if (gen !== memberSessionGen || id !== editorCaptureUuid) return true;
      return saveNote();
    });
  }
  if (savingNote && saveInFlight) return saveInFlight;
  savingNote = true;
  savingMemberGen = memberSessionGen;
  const gen = memberSessionGen;
  renderCaptureSheet();
  const run = saveCaptureAs()
    .catch((error) => {
      console.warn('[kivo] save', error);
      return false;
    })
    .then((ok) => {
      if (gen === memberSessionGen) lastNoteSaveFailed = !ok;
      return ok;
    })
    .finally(() => {
      if (saveInFlight === run) {
        savingNote = false;
        saveInFlight = null;
      }
      renderCaptureSheet();
    });
  saveInFlight = run;
  return run;
}

function durationWords(seconds) {
  if (seconds < 60) return 'under a minute';
  const minutes = Math.round(seconds / 60);
  return minutes + (minutes === 1 ? ' minute' : ' minutes');
}

// Answers false only when the member's work exists nowhere but the composer.
async function saveCaptureAs() {
  // Owner, words and id are fixed before the first wait, so a hand-off meanwhile cannot change whose
  // this capture is.
  const stamp = editorCaptureOwner();
  const gen = memberSessionGen;
  const id = editorCaptureUuid;
  const entry = { uuid: id, owner: stamp.owner_user_id || '', session: stamp.owner_session || editorSession };
  savesInFlight.push(entry);
  try {
    let { title, notes } = composerText();
    title = title.trim();
    notes = notes.trim();

    // A stop under way, however it began (the page stops the take itself when the other party
    // withdraws consent), is waited for like the save's own: a record built before its take
    // arrives would replace the fuller copies of it with one that lacks it.
    const stopping = editorRecording ? stopRecording({ saving: true }) : recordingStopping ? stopSettled : null;
    if (stopping) {
      const kept = await stopping;
      if (gen !== memberSessionGen) {
        await waitForCaptureWrites();
        return kept || !putAwayPending.some((pending) => pending.client_capture_uuid === id);
      }
      if (discardedCaptureIds.has(id) || id !== editorCaptureUuid) return true;
      if (!kept && !title && !notes && !recordedSegments.length) {
        closeComposer();
        syncUnsavedCapture(false);
        captureCopyGone(id);
        return true;
      }
    }

    if (gen !== memberSessionGen && !entry.owner) return true;

    const record = buildCaptureRecord(composerSnapshot(), title, notes, null);
    if (!record) {
      closeComposer();
      syncUnsavedCapture(false);
      discardCheckpoint(id);
      return true;
    }
    if (entry.owner) record.owner_user_id = entry.owner;
    else record.owner_session = entry.session;

    disarmCheckpoints();
    await waitForCaptureWrites();
    if (discardedCaptureIds.has(id)) return true;

    const outcome = await enqueue(record);
    if (entry.owner && !record.owner_user_id) stampQueuedOwner(id, entry.owner);
    if (!outcome || (!outcome.queued && !outcome.durable)) return false;
    if (gen !== memberSessionGen) return true;

    lastSaveLanded = outcome.queued ? 'queued' : 'disk';
    if (editorCaptureUuid === id) {
      recordedSegments = [];
      recordedDiagnostics = [];
      editorCaptureUuid = uuid();
      setComposerText('', '');
      ltResetFinals();
      closeComposer();
    }
    syncUnsavedCapture(false);
    setSync('pending');
    addPendingCaptureRow(record);
    if (currentView() === 'home') refreshSignedInViews(['home']);
    if (outcome.queued) {
      const seconds = Number(record.duration_seconds) || 0;
      const voices = (record.speakers || []).length;
      // While the service does not answer nothing is being written up: the toast says when it will be.
      const next = serviceUnanswered ? 'kivo writes it up as soon as it can reach the service.' : 'Writing it up…';
      notify(
        seconds === 0 ? 'Saved. ' + next : 'Got it — ' + durationWords(seconds) + (voices > 1 ? ', ' + voices + ' voices' : '') + '. ' + next,
        'info',
      );
      drainOutbox();
    }
    return true;
  } finally {
    const at = savesInFlight.indexOf(entry);
    if (at >= 0) savesInFlight.splice(at, 1);
  }
}

// "Stop and summarise": save, and open the meeting when its upload lands within a minute.
function finishCapture() {
  const id = editorCaptureUuid;
  finishTarget = { uuid: id, deadline: Date.now() + OPEN_AFTER_SYNC_MS };
  return saveNote().then((ok) => {
    if (!ok && finishTarget && finishTarget.uuid === id) finishTarget = null;
    return ok;
  });
}

// The outbox delivered a capture (2xx); `answer` is the service's JSON or null.
function captureDelivered(id, answer) {
  captureCopyGone(id, true);
  removePendingCaptureRow(id);
  if (!finishTarget || finishTarget.uuid !== id) return;
  const target = finishTarget;
  finishTarget = null;
  if (Date.now() > target.deadline || !answer || typeof answer.id !== 'string' || !answer.id) return;
  if (typeof openMeetingDetail === 'function') openMeetingDetail(answer.id, { tab: 'summary' });
  else switchView('detail');
}

// ---- Optimistic rows -----------------------------------------------------------------------------

function addPendingCaptureRow(record) {
  pendingCaptureRows.set(record.client_capture_uuid, {
    title: record.title || 'Untitled capture',
    kind: record.visibility === 'workspace' ? 'meeting' : 'note',
    at: record.ended_at,
  });
  renderPendingCaptureRows();
}

function removePendingCaptureRow(id) {
  if (pendingCaptureRows.delete(id)) renderPendingCaptureRows();
}

function renderPendingCaptureRows() {
  const list = $('#pending-captures');
  if (!list) return;
  list.replaceChildren();
  for (const [id, row] of [...pendingCaptureRows].reverse()) {
    const when = new Date(row.at);
    list.append(
      el('li', { class: 'pending-capture', dataset: { uuid: id, kind: row.kind } },
        el('span', { class: 'meeting-title', text: row.title }),
        el('span', { class: 'pending-capture-meta', text: (Number.isNaN(when.getTime()) ? '' : clockTime(when.getTime()) + ' · ') + 'Syncing…' })),
    );
  }
  list.hidden = pendingCaptureRows.size === 0;
}

// ---- Throwing away -------------------------------------------------------------------------------

// The stored checkpoint of a thrown-away capture is deleted behind every write already queued, so
// an older checkpoint can never land after the deletion. Until it lands the id is remembered on disk
// (recovery deletes it at the next start) and counts as unsaved work.
function discardCheckpoint(id) {
  captureCopyGone(id);
  disarmCheckpoints();
  discardedCaptureIds.add(id);
  const remembered = rememberDiscard(id);
  pendingDeletions++;
  syncUnsavedCapture();
  if (editorCaptureUuid === id) editorCaptureUuid = uuid();
  if (!bridge()) {
    pendingDeletions--;
    forgetDiscards(new Set([id]));
    return Promise.resolve();
  }
  return chainCaptureWrite(() => invoke('discard_capture', { uuid: id }))
    .then(
      () => forgetDiscards(new Set([id])),
      () => {
        if (!remembered) notify(DISCARD_FAILED_MESSAGE);
      },
    )
    .finally(() => {
      pendingDeletions--;
      syncUnsavedCapture();
    });
}

function discardNote() {
  const id = editorCaptureUuid;
  if (recordingStarting) recordingCancelRequested = true;
  if (editorRecording) {
    editorRecording = false;
    captureDetaching++;
    invoke('stop_capture')
      .catch(() => {})
      .finally(() => {
        captureDetaching = Math.max(0, captureDetaching - 1);
        afterCaptureStopped();
      });
  }
  if (finishTarget && finishTarget.uuid === id) finishTarget = null;
  editorPaused = false;
  pausedAt = 0;
  disarmSessionRefresh();
  resetZoomNames();
  invoke('set_recorder_indicator', { visible: false }).catch(() => {});
  discardCheckpoint(id);
  emptyComposer();
  syncUnsavedCapture(false);
}

// "6 seconds" under a minute, else the minutes rounded ("1 minute", "12 minutes").
function recordedSpan(ms) {
  const plural = (n, unit) => n + ' ' + unit + (n === 1 ? '' : 's');
  if (ms < 59500) return plural(Math.max(1, Math.round(ms / 1000)), 'second');
  return plural(Math.round(ms / 60000), 'minute');
}

function atRiskList() {
  const { notes } = composerText();
  const parts = [];
  if (editorRecording) {
    parts.push('the ' + recordedSpan(activeElapsedMs()) + ' recorded so far');
  } else if (recordedSegments.length || recordingStopping) {
    // A start under way has recorded nothing yet.
    parts.push('the recording');
  }
  if (notes.trim()) parts.push('your typed notes');
  return parts.join(' and ');
}

// The banner's discard and the sheet's close.
function cancelNote() {
  // What would be lost: nothing while only a start is under way (it has recorded nothing yet, and it
  // stands down when it lands), so nothing is asked then.
  const lost = atRiskList();
  if (!lost) {
    if (savingNote && savingMemberGen === memberSessionGen && saveInFlight) {
      const id = editorCaptureUuid;
      saveInFlight.then(() => {
        if (id === editorCaptureUuid && composerOpen) discardNote();
      }, () => {});
      return;
    }
    discardNote();
    return;
  }
  confirmDiscard(lost);
}

// The open "Throw this capture away?" dialog, if any.
let discardDialog = null;

function closeConfirmDiscard() {
  if (discardDialog) discardDialog.close();
  discardDialog = null;
}

// The page's one confirmation dialog: its focus starts on Cancel, so Enter never throws work away.
function confirmDiscard(list) {
  closeConfirmDiscard();
  const id = editorCaptureUuid;
  const gen = memberSessionGen;
  const confirm = async () => {
    if (saveInFlight) await saveInFlight.catch(() => {});
    if (id === editorCaptureUuid && gen === memberSessionGen && composerOpen) discardNote();
    else if (gen === memberSessionGen) notify('That capture had already been saved or closed, so nothing was thrown away.', 'info');
  };
  const dialog = openActionModal('Throw this capture away?',
    'You’ll lose ' + (list || 'the recording') + '. There’s no undo — nothing has been saved yet.', 'Discard it', () => {
      confirm();
      return true;
    }, {
      danger: true,
      onClose: () => {
        if (discardDialog === dialog) discardDialog = null;
      },
    });
  dialog.dialog.parentElement.id = 'confirm-discard';
  discardDialog = dialog;
}

// ---- Quitting ------------------------------------------------------------------------------------

// A quit while something is unsaved, answered once at a time and always within
// QUIT_JS_DEADLINE_MS: the work is saved and the program quits, or the quit is cancelled (the
// backend's watchdog stands down) and the member is told why.
async function handleQuitRequested() {
  if (quitRunning) return;
  quitRunning = true;
  const began = Date.now();
  let waited = 0;
  const remaining = () => QUIT_JS_DEADLINE_MS - Math.max(Date.now() - began, waited);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms)).then(() => (waited += ms));
  const within = (promise) => {
    const left = remaining();
    if (left <= 0) return Promise.resolve({ timedOut: true });
    let timer;
    const started = Date.now();
    return Promise.race([
      promise.then((value) => ({ value }), () => ({ value: false })),
      new Promise((resolve) => (timer = setTimeout(() => resolve({ timedOut: true }), left))),
    ]).finally(() => {
      clearTimeout(timer);
      waited += Date.now() - started;
    });
  };
  const stayOpen = (message) => {
    invoke('cancel_quit').catch(() => {});
    notify(message);
  };
  try {
    const pollStart = Date.now();
    while (startUnderWay() && Date.now() - pollStart < 5000 && remaining() > 0) await pause(200);
    if (startUnderWay()) {
      stayOpen('kivo didn’t quit — the recording is still starting. Try again in a moment.');
      return;
    }
    const typedNotes = composerOpen && !!composerText().notes.trim();
    // A stop under way brings a take to save: the save waits for it.
    if (editorRecording || recordingStopping || recordedSegments.length || savingNote || typedNotes) {
      notify('Saving your notes before kivo quits…', 'info');
      const saved = await within(saveNote());
      if (saved.timedOut) {
        stayOpen('kivo didn’t quit — your notes are still saving. Try again in a moment.');
        return;
      }
      if (saved.value === false) {
        stayOpen('kivo didn’t quit — your notes couldn’t be saved yet. Copy them somewhere safe, or try Save again.');
        return;
      }
    }
    while (recordingStopping && remaining() > 0) await pause(200);
    if (recordingStopping) {
      stayOpen('kivo didn’t quit — a recording is still stopping. Try again in a moment.');
      return;
    }
    const landed = await within(waitForCaptureWrites().then(() => retryPutAway()));
    const unstored = putAwayPending.length > 0 || putAwayWriting > 0 || heldStopCaptures.size > 0;
    if (landed.timedOut && pendingDeletions > 0 && !unstored) {
      stayOpen('kivo didn’t quit — it’s still removing a recording you threw away. Try again in a moment.');
      return;
    }
    if (landed.timedOut || unstored) {
      stayOpen('kivo didn’t quit — a recording left on this Mac couldn’t be stored yet. Free up some disk space, then try again.');
      return;
    }
    // An upload under way finishes first: quitting in its middle leaves its capture unmarked in the
    // store, and the next start would send it a second time.
    if (draining) await within(drainSettled);
    // Refused while the store will not take a recording the backend kept: the member decides.
    try {
      await invoke('quit_app');
    } catch (error) {
      await askToQuitAnyway(errorText(error));
    }
  } finally {
    quitRunning = false;
  }
}

// The quit stays open (the watchdog stands down) while the member reads why; "Quit anyway" quits at
// once. The backend's reason says where the recording is and what each answer does.
async function askToQuitAnyway(reason) {
  invoke('cancel_quit').catch(() => {});
  const anyway = await confirmDialog({
    title: 'Quit without storing a recording?',
    text: reason || 'kivo couldn’t store a recording it kept on this Mac.',
    confirm: 'Quit anyway',
    cancel: 'Stay open',
    destructive: true,
  });
  if (!anyway) return;
  await invoke('quit_app', { anyway: true }).catch((error) => notify(errorText(error) || 'kivo didn’t quit. Try again in a moment.'));
}

// After this page's process ended during a recording, the page loaded again says what happened to it.
async function showCaptureRescueNotice() {
  if (!bridge()) return;
  let notice = null;
  try {
    notice = await invoke('capture_rescue_notice');
  } catch {
    return;
  }
  if (!notice || typeof notice !== 'object') return;
  const at = Date.parse(notice.stopped_at);
  const when = Number.isNaN(at) ? '' : ' at ' + clockTime(at);
  notify(
    'kivo’s window stopped unexpectedly while you were recording, so the recording stopped' + when + '. ' +
      (notice.stored
        ? 'What was recorded was kept and is being sent.'
        : notice.kept || 'What was recorded is kept, but this Mac couldn’t store it yet. kivo will keep trying.'),
  );
}

// ---- Banner, rail row and tray row ---------------------------------------------------------------

function syncCaptureBanner() {
  const showing = editorRecording && !captureSheetShown();
  document.documentElement.classList.toggle('capturing', editorRecording);
  // Paused or recording, every place says the same as the sheet: the banner's dot and the rail's
  // row take the state, and the row its word.
  const state = editorPaused ? 'paused' : 'recording';
  const banner = $('#capture-banner');
  if (banner) {
    banner.hidden = !showing;
    banner.dataset.state = state;
    if (showing) {
      const title = composerText().title.trim() || 'this meeting';
      setText($('#banner-lead'), editorPaused ? 'Paused on' : 'Taking notes on');
      setText($('#banner-title'), title);
      setText($('#banner-line'), editorPaused
        ? 'Nothing is being recorded until you resume'
        : 'Started when you joined · everyone sees the consent line');
      setText($('#banner-pause'), editorPaused ? 'Resume' : 'Pause');
    }
  }
  const row = $('#rail-recording');
  if (row) {
    row.hidden = !showing;
    row.dataset.state = state;
    setText(row, editorPaused ? 'Paused' : 'Recording');
  }
  syncTrayRecording();
  mirrorCaptureDraft();
}

function syncTrayRecording() {
  const recording = editorRecording
    ? { title: composerText().title.trim() || 'Untitled note', since: clockTime(recStart || Date.now()), meeting_id: editorTargetMeetingId || '' }
    : null;
  const key = JSON.stringify(recording);
  if (key === lastTrayRecording) return;
  lastTrayRecording = key;
  if (bridge()) invoke('set_tray_recording', { recording }).catch(() => {});
}
