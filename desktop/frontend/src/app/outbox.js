// Main page: the queue of finished captures waiting to reach the service (local storage
// `kivo.outbox`), read back from the encrypted capture store when sent, and sent only under the
// member each capture belongs to. Captures the service refuses for good go to the dead-letter list
// (`kivo.outbox.failed`), where the member can retry, copy or dismiss them.
//
// While the encrypted store holds a capture the queue keeps only a sealed stub of it. A capture the
// store did not take is queued whole, in the clear, so that a crash or a restart cannot lose it
// (the web view's local storage is the member's alone: 0600 files in 0700 folders); the next
// recovery seals it into the store once the store takes it. The same holds for the dead-letter
// list. Entries an earlier build queued as stubs of copies held in its memory are gone with it.

const OUTBOX_STUB_FIELDS = ['client_capture_uuid', 'kind', 'visibility', 'title', 'ended_at', 'owner_user_id',
  'owner_session', 'meeting_id'];
const TERMINAL_STATUSES = new Set([400, 403, 404, 409, 413, 422]);
const MAX_DRAIN_ATTEMPTS_BEFORE_SKIP = 20;
const MAX_DRAIN_FAILURE_COUNTS = 200;
const DEAD_LETTER_CAP = 50;
// A remembered discard whose row a non-empty listing no longer shows is forgotten after this long
// (a checkpoint write queued before the discard may still land).
const DISCARD_FORGET_MS = 60000;

// The store's answer for a row that exists but no longer decrypts (it moved the row aside).
const CAPTURE_UNREADABLE = 'That capture can’t be opened on this device, so Kivo set it aside and kept it.';
const OUTBOX_FULL_DURABLE_MESSAGE =
  'This Mac is out of room for queued captures, so this one is held on disk instead of the upload queue. It’s safe — reopen kivo once you’re back online and it will sync.';
const OUTBOX_FULL_NOWHERE_MESSAGE =
  'kivo couldn’t save this capture — there’s no room left on this Mac and the secure store is unavailable. Your notes are still open here: free up disk space, then save again.';
const QUARANTINED_MESSAGE =
  'kivo couldn’t accept that capture. It’s kept on this Mac — open “couldn’t sync” to recover the transcript.';

// Consecutive transient failures per client capture id, in insertion order; not persisted.
const drainFailures = new Map();
let draining = false;
// Resolves when the drain under way ends (a quit lets it finish).
let drainSettled = Promise.resolve();

// The capture flow (loaded later) fills these in; every call from here goes through them.
const outboxHooks = {
  waitForCaptureWrites: () => Promise.resolve(),
  chainCaptureWrite: (task) => Promise.resolve().then(task),
  retryPutAway: () => Promise.resolve(),
  knownCaptureIds: () => [],
  removePendingRow: (uuid) => {},
  captureDelivered: (uuid, answer) => {},
  // The capture is safe without any other copy of it: in the store, or queued whole.
  captureSafe: (uuid) => {},
  // A drain started or ended (a quit waits for one under way).
  drainingChanged: () => {},
};

function callOutboxHook(name, ...args) {
  try {
    return outboxHooks[name](...args);
  } catch (error) {
    console.warn('[kivo] outbox hook', name, error);
    return undefined;
  }
}

function captureId(capture) {
  return capture && typeof capture.client_capture_uuid === 'string' ? capture.client_capture_uuid : '';
}

// Dead-letter entries of older builds carry their id only inside the inline capture.
function deadLetterId(entry) {
  if (!entry || typeof entry !== 'object') return '';
  return captureId(entry) || captureId(entry.capture);
}

function parseCapture(payload) {
  if (typeof payload !== 'string') return null;
  try {
    const capture = JSON.parse(payload);
    return capture && typeof capture === 'object' && !Array.isArray(capture) ? capture : null;
  } catch {
    return null;
  }
}

function readOutbox() {
  const entries = store.json('kivo.outbox', []);
  return Array.isArray(entries) ? entries : [];
}

function writeOutbox(entries) {
  return store.set('kivo.outbox', JSON.stringify(entries));
}

function readFailed() {
  const entries = store.json('kivo.outbox.failed', []);
  return Array.isArray(entries) ? entries : [];
}

function writeFailed(entries) {
  return store.set('kivo.outbox.failed', JSON.stringify(entries));
}

function outboxStub(capture) {
  const stub = { sealed: true };
  for (const field of OUTBOX_STUB_FIELDS) if (capture[field] !== undefined) stub[field] = capture[field];
  return stub;
}

// The queue entry of a capture: a sealed stub when the store holds it, else the whole record.
function outboxEntry(capture, durable) {
  return durable ? outboxStub(capture) : { ...capture };
}

// An earlier build's stub of a copy it held in its page's memory: nothing is left of it here.
function isMemoryStub(entry) {
  return !!entry && entry.memory === true && entry.sealed !== true && entry.transcript_jsonl === undefined;
}

// A stub's member stamp is authoritative over the stored payload's: a hand-off stamps the stub
// after the payload was sealed.
function withStubOwner(capture, entry) {
  return entry.owner_user_id ? { ...capture, owner_user_id: entry.owner_user_id } : { ...capture };
}

// True when the encrypted store took the capture (false too without the desktop bridge).
function storeCapture(capture) {
  return invokeIsTrue('store_capture', { uuid: captureId(capture), payload: JSON.stringify(capture) });
}

function settleDurable(uuid, command) {
  if (bridge()) invoke(command, { uuid }).catch(() => {});
}

// Store first, queue second: local storage may be out of room, and the store then still holds it.
async function enqueue(capture) {
  const id = captureId(capture);
  const durable = await storeCapture(capture);
  // In the store now: the backend's copy goes before the upload can start.
  if (durable) callOutboxHook('captureSafe', id);
  if (!durable) telemetry('desktop_capture_store_unavailable', { kind: capture.kind });
  const entries = readOutbox();
  const depth = entries.length;
  entries.push(outboxEntry(capture, durable));
  if (!writeOutbox(entries)) {
    telemetry('desktop_outbox_write_failed', { kind: capture.kind, queued: depth, durable });
    notify(durable ? OUTBOX_FULL_DURABLE_MESSAGE : OUTBOX_FULL_NOWHERE_MESSAGE);
    return { queued: false, durable };
  }
  // Queued whole, it survives a crash and a restart as the store would keep it: the backend's copy
  // goes too (else a quit would ask to keep a copy that nothing needs).
  if (!durable) callOutboxHook('captureSafe', id);
  return { queued: true, durable };
}

// Queues the whole record of a capture the store did not take (a put-away take), in place of an
// earlier whole record of it, as enqueue would; false when the queue could not be written.
function queueCaptureInClear(capture) {
  const id = captureId(capture);
  const entries = readOutbox();
  const at = entries.findIndex((entry) => captureId(entry) === id && entry && entry.sealed !== true);
  if (at >= 0) entries[at] = outboxEntry(capture, false);
  else entries.push(outboxEntry(capture, false));
  const written = writeOutbox(entries);
  if (written) {
    callOutboxHook('captureSafe', id);
    setSync('pending');
  }
  return written;
}

// Moves captures queued in the clear into the store. Each entry is replaced by the stub of its
// current form, so stamps written meanwhile survive; an entry the store refuses stays as it is.
async function sealPlaintextOutbox() {
  if (!bridge()) return;
  for (const entry of readOutbox()) {
    if (!entry || typeof entry !== 'object' || entry.sealed === true) continue;
    if (entry.transcript_jsonl === undefined || entry.transcript_jsonl === null) continue;
    const id = captureId(entry);
    if (!(await storeCapture(entry))) continue;
    callOutboxHook('captureSafe', id);
    const current = readOutbox();
    const at = current.findIndex((item) => item && item.sealed !== true && captureId(item) === id);
    if (at < 0) continue;
    current[at] = outboxStub(current[at]);
    writeOutbox(current);
  }
}

// What a queue entry sends: {capture}; {capture: null} when nothing is left (the store no longer
// holds it); {gone} for an earlier build's copy lost with its page; {unreadable} when the store set
// the row aside ('aside') or its payload is not a capture ('invalid'). Throws when the store is
// unavailable.
async function hydrateOutboxItem(entry) {
  const id = captureId(entry);
  if (isMemoryStub(entry)) {
    console.warn('[kivo] capture ' + id + ' was held in memory and is gone');
    return { capture: null, gone: true };
  }
  if (entry.sealed !== true) return { capture: entry };
  let payload;
  try {
    payload = await invoke('load_capture', { uuid: id });
  } catch (error) {
    if (errorText(error) === CAPTURE_UNREADABLE) return { capture: null, unreadable: 'aside' };
    throw error;
  }
  if (payload === null) return { capture: null };
  if (typeof payload !== 'string') throw new Error('capture store unavailable');
  const capture = parseCapture(payload);
  if (!capture) return { capture: null, unreadable: 'invalid' };
  return { capture: withStubOwner(capture, entry) };
}

function readDiscards() {
  const entries = store.json('kivo.discardedCaptures', []);
  return Array.isArray(entries) ? entries.filter((item) => item && typeof item.uuid === 'string' && item.uuid) : [];
}

// Remembers a capture the member threw away until its stored copy is deleted; false when the list
// could not be written.
function rememberDiscard(id) {
  const entries = readDiscards().filter((item) => item.uuid !== id);
  entries.push({ uuid: id, at: Date.now() });
  return store.set('kivo.discardedCaptures', JSON.stringify(entries));
}

function forgetDiscards(ids) {
  if (!ids.size) return;
  const entries = store.json('kivo.discardedCaptures', []);
  if (!Array.isArray(entries)) return;
  const kept = entries.filter((item) => !(item && ids.has(item.uuid)));
  if (kept.length) store.set('kivo.discardedCaptures', JSON.stringify(kept));
  else store.remove('kivo.discardedCaptures');
}

// Deletes the stored copies of captures the member threw away. Answers every id that counts as
// discarded: a capture the member threw away is never queued again.
async function settleDiscards(listing) {
  const listed = new Set(listing.map((row) => row && row.client_capture_uuid).filter((id) => typeof id === 'string'));
  const now = Date.now();
  const forget = new Set();
  const deletions = [];
  for (const item of readDiscards()) {
    if (listed.has(item.uuid)) {
      deletions.push(
        Promise.resolve()
          .then(() => outboxHooks.chainCaptureWrite(() => invoke('discard_capture', { uuid: item.uuid })))
          .then(() => forget.add(item.uuid), (error) => console.warn('[kivo] discard capture', item.uuid, error)),
      );
    } else if (listing.length && !(now - Number(item.at) <= DISCARD_FORGET_MS)) {
      // An empty listing proves nothing: the store answers empty when it could not open.
      forget.add(item.uuid);
    }
  }
  const discarded = new Set(readDiscards().map((item) => item.uuid));
  await Promise.all(deletions);
  forgetDiscards(forget);
  for (const item of readDiscards()) discarded.add(item.uuid);
  return discarded;
}

// May this member queue a stored capture? One without a member stamp belongs to the session that
// stamped it; another session's becomes this member's only once that session is proven theirs.
// Answers the capture to queue (stamped when claimed), or null.
function claimableCapture(capture, key) {
  if (capture.owner_user_id || (key && capture.owner_session === key)) return capture;
  if (!meMemberId || !claimedSessions.has(capture.owner_session)) return null;
  return { ...capture, owner_user_id: meMemberId };
}

// Brings captures the store holds but the queue lacks back into the queue.
async function recoverPendingCaptures() {
  if (!bridge()) return;
  try {
    await outboxHooks.waitForCaptureWrites();
    await outboxHooks.retryPutAway();
    await sealPlaintextOutbox();
    const rows = await invoke('pending_captures');
    const listing = Array.isArray(rows) ? rows : [];
    const discarded = await settleDiscards(listing);
    if (!listing.length) return;
    const entries = readOutbox();
    const known = new Set(entries.map(captureId));
    for (const failed of readFailed()) known.add(deadLetterId(failed));
    const busy = callOutboxHook('knownCaptureIds');
    for (const id of Array.isArray(busy) ? busy : []) known.add(id);
    const key = currentSessionKey();
    let added = 0;
    for (const row of listing) {
      const capture = parseCapture(row && row.payload);
      const id = captureId(capture);
      if (!id || known.has(id) || discarded.has(id)) continue;
      const queued = claimableCapture(capture, key);
      if (!queued) continue;
      entries.push(outboxStub(queued));
      known.add(id);
      added++;
    }
    if (!added || !writeOutbox(entries)) return;
    setSync('pending');
    telemetry('desktop_capture_recovered', { depth: added });
  } catch (error) {
    console.warn('[kivo] capture recovery', error);
  }
}

// Queues the stub of a capture just stored, as recovery would.
function queueStoredCapture(capture) {
  const id = captureId(capture);
  if (!id) return false;
  const queued = claimableCapture(capture, currentSessionKey());
  if (!queued) return false;
  const entries = readOutbox();
  if (entries.some((entry) => captureId(entry) === id)) {
    setSync('pending');
    return true;
  }
  entries.push(outboxStub(queued));
  const written = writeOutbox(entries);
  setSync('pending');
  return written;
}

// Whether the entry may be sent under the bearer signed in now.
function sendableNow(entry, key) {
  if (entry.owner_user_id) return entry.owner_user_id === meMemberId;
  if (entry.owner_session && entry.owner_session !== key) return false;
  return !heldOutbox().has(entry.client_capture_uuid);
}

// The queue may have changed during the awaits: remove at the walked position when it still holds
// this id, else wherever this id is.
function removeOutboxEntry(index, id) {
  const entries = readOutbox();
  let at = entries[index] && captureId(entries[index]) === id ? index : -1;
  if (at < 0) at = entries.findIndex((entry) => captureId(entry) === id);
  if (at < 0) return;
  entries.splice(at, 1);
  writeOutbox(entries);
}

function countDrainFailure(id) {
  const failures = (drainFailures.get(id) || 0) + 1;
  if (!drainFailures.has(id) && drainFailures.size >= MAX_DRAIN_FAILURE_COUNTS)
    drainFailures.delete(drainFailures.keys().next().value);
  drainFailures.set(id, failures);
  return failures;
}

async function readJsonBody(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// One drain pass: sends queued captures in order, one at a time, under the bearer it started with.
async function drainOutbox() {
  try {
    await outboxHooks.retryPutAway();
  } catch (error) {
    console.warn('[kivo] put-away retry', error);
  }
  if (draining || !getToken() || !readOutbox().length) return;
  draining = true;
  let settle;
  drainSettled = new Promise((resolve) => (settle = resolve));
  callOutboxHook('drainingChanged');
  const bearer = getToken();
  const startLength = readOutbox().length;
  try {
    setSync('pending');
    await drainPass(bearer);
  } catch (error) {
    console.warn('[kivo] drain', error);
  } finally {
    const left = readOutbox().length;
    setSync(left ? 'pending' : 'ok');
    telemetry('desktop_outbox_depth', { depth: left });
    draining = false;
    settle();
    callOutboxHook('drainingChanged');
    // Sent captures are meetings of the service now: the lists on screen show them at once (Home
    // refreshes only while it shows).
    if (left < startLength) refreshSignedInViews(['meetings', 'home']);
  }
}

async function drainPass(bearer) {
  // Identity first: a capture stamped with a member is never sent before the member is known, and
  // nothing is sent at all until then (fail closed).
  if (readOutbox().some((entry) => entry && entry.owner_user_id) && !meMemberId) {
    await refreshMe();
    if (getToken() !== bearer) return;
    if (!meMemberId) {
      telemetry('desktop_drain_deferred_no_identity');
      return;
    }
  }
  const key = memberSessionKey(bearer);
  let index = 0; // entries stepped over so far
  for (;;) {
    if (getToken() !== bearer) return;
    const entries = readOutbox();
    if (index >= entries.length) return;
    const entry = entries[index];
    if (!entry || typeof entry !== 'object' || !sendableNow(entry, key)) {
      index++;
      continue;
    }
    const id = captureId(entry);
    let item;
    try {
      item = await hydrateOutboxItem(entry);
    } catch {
      return; // the store is unavailable: everything stays queued
    }
    // Nothing is awaited between this check and the request.
    if (getToken() !== bearer) return;
    if (item.gone) {
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
      continue;
    }
    if (item.unreadable) {
      if (!(await setAsideUnreadable(entry, item.unreadable))) return;
      callOutboxHook('removePendingRow', id);
      notify(CAPTURE_UNREADABLE);
      telemetry('desktop_capture_quarantined', { status: 0, kind: entry.kind });
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
      continue;
    }
    if (!item.capture) {
      telemetry('desktop_outbox_stub_settled');
      settleDurable(id, 'mark_capture_uploaded');
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
      continue;
    }
    let response;
    try {
      response = await api('/api/desktop/v1/captures', { method: 'POST', body: JSON.stringify(item.capture) });
    } catch {
      return; // offline, or the sign-in gate after a 401: the entry stays queued
    }
    const kind = item.capture.kind;
    if (response.ok) {
      const answer = await readJsonBody(response);
      telemetry('desktop_capture_synced', { status: response.status, kind });
      settleDurable(id, 'mark_capture_uploaded');
      callOutboxHook('removePendingRow', id);
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
      callOutboxHook('captureDelivered', id, answer);
      continue;
    }
    if (TERMINAL_STATUSES.has(response.status)) {
      const body = await readJsonBody(response);
      const detail = body && typeof body.message === 'string' ? body.message : '';
      if (!(await quarantine(item.capture, response.status, detail))) return;
      callOutboxHook('removePendingRow', id);
      notify(QUARANTINED_MESSAGE);
      telemetry('desktop_capture_quarantined', { status: response.status, kind });
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
      continue;
    }
    telemetry('desktop_sync_failed', { status: response.status, kind });
    // Below the limit the pass ends, so this capture is tried first again and the order is kept;
    // from then on it no longer holds up the captures behind it.
    if (countDrainFailure(id) < MAX_DRAIN_ATTEMPTS_BEFORE_SKIP) return;
    index++;
  }
}

// An entry that is the only copy of its capture is never evicted by the cap; the oldest others go
// first, and when only such entries remain the list may grow past the cap.
function onlyCopyOfCapture(entry) {
  return !!entry && typeof entry === 'object' && !!entry.capture;
}

function capDeadLetter(list) {
  let excess = list.length - DEAD_LETTER_CAP;
  if (excess <= 0) return list;
  return list.filter((entry) => {
    if (excess > 0 && !onlyCopyOfCapture(entry)) {
      excess--;
      return false;
    }
    return true;
  });
}

// Appends a dead-letter entry in place of any earlier one of the same capture.
function appendDeadLetter(entry) {
  const id = deadLetterId(entry);
  const list = readFailed().filter((item) => !id || deadLetterId(item) !== id);
  list.push(entry);
  return writeFailed(capDeadLetter(list));
}

// Keeps a refused capture as failed: in the store when it takes it, else whole in the dead-letter
// entry. False when the dead-letter list could not be written (the capture then stays queued).
async function quarantine(capture, status, detail) {
  const id = captureId(capture);
  let retained = await storeCapture(capture);
  if (retained) {
    try {
      await invoke('mark_capture_failed', { uuid: id });
    } catch {
      retained = false;
    }
  }
  const entry = { client_capture_uuid: id, kind: capture.kind, status, detail: detail || '', at: new Date().toISOString() };
  if (!retained) entry.capture = capture;
  console.warn('[kivo] capture ' + id + ' rejected (' + status + '): ' + (detail || 'no detail'));
  return appendDeadLetter(entry);
}

// A sealed capture the store cannot give back as a capture: set aside as failed, never settled as
// delivered.
async function setAsideUnreadable(entry, how) {
  const id = captureId(entry);
  if (how === 'invalid' && bridge()) {
    try {
      await invoke('mark_capture_failed', { uuid: id });
    } catch (error) {
      console.warn('[kivo] mark capture failed', id, error);
    }
  }
  console.warn('[kivo] capture ' + id + ' can’t be read back from the store (' + how + ')');
  return appendDeadLetter({ client_capture_uuid: id, kind: entry.kind, status: 0, detail: 'unreadable', at: new Date().toISOString() });
}

function failedReasonText(status, detail) {
  if (status === 0 && detail === 'unreadable') return 'kivo couldn’t open this capture on this Mac, so it was set aside and kept.';
  if (detail === 'transcript_exists') return 'That meeting already has a different recording, so this one wasn’t attached.';
  if (status === 413 || detail === 'too_large') return 'The recording was too large to upload.';
  if (status === 404) return 'The meeting it belonged to no longer exists.';
  if (detail === 'needs_opt_in')
    return 'This is a confidential conversation and the person it’s with didn’t say yes to recording it, so it can’t be saved to the meeting.';
  if (status === 403) return 'You no longer have access to that meeting.';
  if (status === 422) return 'kivo couldn’t read this capture.';
  return detail ? 'kivo rejected it — ' + detail : 'kivo rejected it.';
}

async function failedStoreRows() {
  if (!bridge()) return [];
  try {
    const rows = await invoke('failed_captures');
    return Array.isArray(rows) ? rows : [];
  } catch {
    return [];
  }
}

// Puts a failed capture back at the end of the queue (storing it again makes its row pending).
async function retryFailure(uuid) {
  const entry = readFailed().find((item) => deadLetterId(item) === uuid);
  let capture = (entry && entry.capture) || null;
  if (!capture) {
    const row = (await failedStoreRows()).find((item) => item && item.client_capture_uuid === uuid);
    capture = row ? parseCapture(row.payload) : null;
  }
  if (!capture) return false;
  const result = await enqueue(capture);
  // Neither queued nor stored: the dead-letter entry may hold the only copy.
  if (!result.queued && !result.durable) return false;
  writeFailed(readFailed().filter((item) => deadLetterId(item) !== uuid));
  return true;
}

async function dismissFailure(uuid) {
  writeFailed(readFailed().filter((item) => deadLetterId(item) !== uuid));
  // Not mark_capture_uploaded, which leaves a failed row alone.
  if (bridge()) {
    try {
      await invoke('discard_capture', { uuid });
    } catch (error) {
      console.warn('[kivo] discard capture', uuid, error);
    }
  }
  setSync('ok');
}

// Drops dead-letter entries whose failed row the store no longer holds (it deletes failed rows 30
// days after they failed). Without an answer from the store nothing is dropped.
async function pruneOrphanedFailures() {
  if (!bridge() || !readFailed().length) return;
  const before = new Set(readFailed().map((entry) => JSON.stringify(entry)));
  let rows;
  try {
    rows = await invoke('failed_captures');
  } catch {
    return;
  }
  if (!Array.isArray(rows)) return;
  const failedIds = new Set(rows.map((row) => row && row.client_capture_uuid));
  const list = readFailed();
  // Entries added while the store answered were not in its view, so they stay.
  const kept = list.filter((entry) => {
    const id = deadLetterId(entry);
    if (!id || failedIds.has(id) || onlyCopyOfCapture(entry)) return true;
    return !before.has(JSON.stringify(entry));
  });
  const dropped = list.length - kept.length;
  if (!dropped || !writeFailed(kept)) return;
  telemetry('desktop_dead_letter_pruned', { dropped });
  setSync('ok');
}

let syncLineWired = false;
// The state the line was last painted with, for a repaint that changes nothing else.
let syncLineState = 'ok';

function setSync(state = syncLineState) {
  syncLineState = state;
  const line = $('#sync-status');
  if (!line) return;
  if (!syncLineWired) {
    syncLineWired = true;
    line.addEventListener('click', () => {
      if (readFailed().length) showFailedCaptures();
    });
  }
  const waiting = readOutbox().length;
  const failed = readFailed().length;
  const pending = state === 'pending' || waiting > 0;
  let text = pending ? 'Syncing… ' + waiting : 'Synced';
  // Nothing is synced while the service does not answer: the line says that instead.
  if (serviceUnanswered) text = 'Couldn’t reach kivo' + (waiting ? ' · ' + waiting + ' waiting' : '');
  if (failed) text += ' · ' + failed + ' couldn’t sync';
  line.textContent = text;
  line.dataset.state = failed || serviceUnanswered ? 'error' : pending ? 'pending' : 'ok';
  line.classList.toggle('sync-pending', pending && !serviceUnanswered);
  line.classList.toggle('sync-error', failed > 0 || serviceUnanswered);
  line.disabled = !failed;
  if (failed) line.title = 'View captures that couldn’t sync';
  else if (serviceUnanswered) line.title = 'kivo’s service didn’t answer. Check your connection; kivo keeps trying.';
  else line.removeAttribute('title');
}

// ---- The review list of captures that couldn't sync -------------------------------------------

const failedReview = { layer: null, returnFocus: null };

// A transcript as the member reads it: "speaker: text" a line.
function transcriptText(capture) {
  const jsonl = capture && typeof capture.transcript_jsonl === 'string' ? capture.transcript_jsonl : '';
  if (!jsonl) return '';
  return jsonl
    .split('\n')
    .map((line) => {
      let segment;
      try {
        segment = JSON.parse(line);
      } catch {
        return line;
      }
      if (!segment || typeof segment !== 'object' || typeof segment.text !== 'string') return line;
      return segment.speaker ? segment.speaker + ': ' + segment.text : segment.text;
    })
    .join('\n');
}

function closeFailedCaptures() {
  const { layer, returnFocus } = failedReview;
  if (!layer) return;
  failedReview.layer = null;
  layer.remove();
  if (returnFocus && typeof returnFocus.focus === 'function' && returnFocus.isConnected) returnFocus.focus();
}

function failedCreatedText(createdAt) {
  const ms = Number(createdAt);
  if (!Number.isFinite(ms) || ms <= 0) return '';
  try {
    return formatDate(ms, 'dayYearTime');
  } catch {
    return '';
  }
}

function failedCaptureRow(item, list) {
  const capture = item.capture;
  const title = capture && typeof capture.title === 'string' && capture.title.trim() ? capture.title : '';
  const created = failedCreatedText(item.createdAt);
  const entry = item.entry || {};
  const retry = el('button', { type: 'button', class: 'button', dataset: { action: 'retry' }, text: 'Retry sync' });
  const copy = el('button', { type: 'button', class: 'button', dataset: { action: 'copy' }, text: 'Copy transcript' });
  const dismiss = el('button', { type: 'button', class: 'button', dataset: { action: 'dismiss' }, text: 'Dismiss' });
  const row = el(
    'li',
    { class: 'failed-capture', dataset: { uuid: item.id } },
    title ? el('strong', { class: 'failed-title', 'data-verbatim': true, text: title }) : el('strong', { class: 'failed-title', text: 'Untitled capture' }),
    created ? el('span', { class: 'failed-created', text: created }) : null,
    el('p', { class: 'failed-reason', text: failedReasonText(entry.status, entry.detail) }),
    el('div', { class: 'failed-actions' }, retry, copy, dismiss),
  );
  const removeRow = () => {
    row.remove();
    if (!$('.failed-capture', list)) list.replaceWith(failedEmptyText());
  };
  retry.addEventListener('click', async () => {
    retry.disabled = true;
    retry.textContent = 'Retrying…';
    let ok = false;
    try {
      ok = await retryFailure(item.id);
    } catch (error) {
      console.warn('[kivo] retry sync', item.id, error);
    }
    if (!ok) {
      retry.disabled = false;
      retry.textContent = 'Retry sync';
      return;
    }
    removeRow();
    setSync('pending');
    drainOutbox();
  });
  copy.addEventListener('click', async () => {
    if (await copyText(transcriptText(capture))) copy.textContent = 'Copied';
  });
  dismiss.addEventListener('click', async () => {
    dismiss.disabled = true;
    await dismissFailure(item.id);
    removeRow();
  });
  return row;
}

function failedEmptyText() {
  return el('p', { class: 'failed-empty', text: 'Nothing here — every capture has synced.' });
}

// The rows: every failed row of the store, and every dead-letter entry whose capture is held
// inline and which the store lacks.
async function failedCaptureItems() {
  const rows = await failedStoreRows();
  const list = readFailed();
  const entries = new Map();
  for (const entry of list) {
    const id = deadLetterId(entry);
    if (id) entries.set(id, entry);
  }
  const items = [];
  const seen = new Set();
  for (const row of rows) {
    const id = row && typeof row.client_capture_uuid === 'string' ? row.client_capture_uuid : '';
    if (!id || seen.has(id)) continue;
    seen.add(id);
    items.push({ id, capture: parseCapture(row.payload), createdAt: row.created_at, entry: entries.get(id) });
  }
  for (const entry of list) {
    const id = deadLetterId(entry);
    const capture = entry && entry.capture;
    if (!id || seen.has(id) || !capture) continue;
    seen.add(id);
    items.push({ id, capture, createdAt: null, entry });
  }
  return items;
}

async function showFailedCaptures() {
  await pruneOrphanedFailures();
  const items = await failedCaptureItems();
  const returnFocus = failedReview.layer ? failedReview.returnFocus : document.activeElement;
  closeFailedCaptures();
  const list = el('ul', { class: 'failed-captures-list' });
  for (const item of items) list.append(failedCaptureRow(item, list));
  const done = el('button', { type: 'button', class: 'button primary', dataset: { action: 'done' }, text: 'Done', onclick: closeFailedCaptures });
  const dialog = el(
    'div',
    { class: 'dialog failed-captures', id: 'failed-captures', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'failed-captures-title' },
    el('h2', { id: 'failed-captures-title', text: 'Captures that couldn’t sync' }),
    items.length ? list : failedEmptyText(),
    el('div', { class: 'dialog-buttons' }, done),
  );
  const layer = el('div', { class: 'modal-layer' }, dialog);
  holdDialogKeys(layer, dialog, closeFailedCaptures);
  failedReview.layer = layer;
  failedReview.returnFocus = returnFocus;
  document.body.append(layer);
  done.focus();
}
