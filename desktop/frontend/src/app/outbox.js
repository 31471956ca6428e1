// Main page: the queue of finished captures waiting to reach the service (local storage
// `kivo.outbox`), read back from the encrypted capture store when sealed, and sent only under the
// member each capture belongs to.

const OUTBOX_STUB_FIELDS = ['client_capture_uuid', 'kind', 'visibility', 'title', 'ended_at', 'owner_user_id',
  'owner_session', 'meeting_id'];
const TERMINAL_STATUSES = new Set([400, 403, 404, 409, 413, 422]);
const MAX_DRAIN_ATTEMPTS_BEFORE_SKIP = 20;
const drainFailures = new Map();
let draining = false;

function readOutbox() {
  const entries = store.json('kivo.outbox', []);
  return Array.isArray(entries) ? entries : [];
}

function writeOutbox(entries) {
  return store.set('kivo.outbox', JSON.stringify(entries));
}

function outboxStub(capture) {
  const stub = { sealed: true };
  for (const field of OUTBOX_STUB_FIELDS) if (capture[field] !== undefined) stub[field] = capture[field];
  return stub;
}

function setSync(state) {
  const line = $('#sync-status');
  if (!line) return;
  const waiting = readOutbox().length;
  line.dataset.state = state;
  line.textContent = state === 'pending' && waiting ? 'Syncing ' + waiting + '…' : 'Synced';
}

// Whether the entry may be sent under the bearer signed in now.
function sendableNow(entry, key) {
  if (entry.owner_user_id) return entry.owner_user_id === meMemberId;
  if (entry.owner_session && entry.owner_session !== key) return false;
  return !heldOutbox().has(entry.client_capture_uuid);
}

async function recoverPendingCaptures() {
  if (!bridge()) return;
  try {
    const rows = await invoke('pending_captures');
    if (!Array.isArray(rows) || !rows.length) return;
    const entries = readOutbox();
    const known = new Set(entries.map((entry) => entry && entry.client_capture_uuid));
    for (const failed of store.json('kivo.outbox.failed', []) || [])
      known.add(failed && (failed.client_capture_uuid || (failed.capture && failed.capture.client_capture_uuid)));
    const key = currentSessionKey();
    let added = 0;
    for (const row of rows) {
      let capture;
      try {
        capture = JSON.parse(row.payload);
      } catch {
        continue;
      }
      const id = capture && capture.client_capture_uuid;
      if (!id || known.has(id)) continue;
      if (!capture.owner_user_id && (!key || capture.owner_session !== key)) {
        if (!meMemberId || !claimedSessions.has(capture.owner_session)) continue;
        capture.owner_user_id = meMemberId;
      }
      entries.push(outboxStub(capture));
      known.add(id);
      added++;
    }
    if (added && writeOutbox(entries)) {
      setSync('pending');
      telemetry('desktop_capture_recovered', { depth: added });
    }
  } catch {
    // Recovery ends quietly; the next pass tries again.
  }
}

async function hydrateOutboxItem(entry) {
  if (!entry.sealed) return { capture: entry };
  const payload = await invoke('load_capture', { uuid: entry.client_capture_uuid });
  if (payload === null) return { capture: null };
  if (typeof payload !== 'string') throw new Error('capture store unavailable');
  try {
    const capture = JSON.parse(payload);
    if (entry.owner_user_id) capture.owner_user_id = entry.owner_user_id;
    return { capture };
  } catch {
    return { capture: null };
  }
}

function removeOutboxEntry(index, id) {
  const entries = readOutbox();
  let at = entries[index] && entries[index].client_capture_uuid === id ? index : -1;
  if (at < 0) at = entries.findIndex((entry) => entry && entry.client_capture_uuid === id);
  if (at >= 0) {
    entries.splice(at, 1);
    writeOutbox(entries);
  }
}

function settleDurable(id, command) {
  if (bridge()) invoke(command, { uuid: id }).catch(() => {});
}

async function quarantine(capture, status, detail) {
  const failed = store.json('kivo.outbox.failed', []);
  const list = Array.isArray(failed) ? failed : [];
  list.push({
    client_capture_uuid: capture.client_capture_uuid,
    kind: capture.kind,
    status,
    detail,
    at: new Date().toISOString(),
  });
  if (bridge()) invoke('mark_capture_failed', { uuid: capture.client_capture_uuid }).catch(() => {});
  console.warn('[kivo] capture ' + capture.client_capture_uuid + ' rejected (' + status + '): ' + (detail || 'no detail'));
  return store.set('kivo.outbox.failed', JSON.stringify(list.slice(-50)));
}

async function drainOutbox() {
  if (draining || !getToken() || !readOutbox().length) return;
  draining = true;
  const bearer = getToken();
  const startLength = readOutbox().length;
  setSync('pending');
  try {
    if (readOutbox().some((entry) => entry && entry.owner_user_id) && !meMemberId) {
      await refreshMe();
      if (!meMemberId) {
        telemetry('desktop_drain_deferred_no_identity');
        return;
      }
    }
    let index = 0;
    for (;;) {
      const entries = readOutbox();
      if (index >= entries.length || getToken() !== bearer) break;
      const entry = entries[index];
      const id = entry && entry.client_capture_uuid;
      if (!entry || !sendableNow(entry, memberSessionKey(bearer))) {
        index++;
        continue;
      }
      let item;
      try {
        item = await hydrateOutboxItem(entry);
      } catch {
        break;
      }
      if (getToken() !== bearer) break;
      if (!item.capture) {
        telemetry('desktop_outbox_stub_settled');
        removeOutboxEntry(index, id);
        continue;
      }
      let response;
      try {
        response = await api('/api/desktop/v1/captures', { method: 'POST', body: JSON.stringify(item.capture) });
      } catch {
        break;
      }
      const kind = item.capture.kind;
      if (response.ok) {
        telemetry('desktop_capture_synced', { status: response.status, kind });
        settleDurable(id, 'mark_capture_uploaded');
      } else if (TERMINAL_STATUSES.has(response.status)) {
        let detail = '';
        try {
          detail = String(((await response.json()) || {}).message || '');
        } catch {
          detail = '';
        }
        if (!(await quarantine(item.capture, response.status, detail))) break;
        notify('kivo couldn’t accept that capture. It’s kept on this Mac — open “couldn’t sync” to recover the transcript.');
        telemetry('desktop_capture_quarantined', { status: response.status, kind });
      } else {
        telemetry('desktop_sync_failed', { status: response.status, kind });
        const failures = (drainFailures.get(id) || 0) + 1;
        drainFailures.delete(id);
        drainFailures.set(id, failures);
        if (drainFailures.size > 200) drainFailures.delete(drainFailures.keys().next().value);
        if (failures < MAX_DRAIN_ATTEMPTS_BEFORE_SKIP) break;
        index++;
        continue;
      }
      drainFailures.delete(id);
      removeOutboxEntry(index, id);
    }
  } finally {
    const left = readOutbox().length;
    setSync(left ? 'pending' : 'ok');
    telemetry('desktop_outbox_depth', { depth: left });
    draining = false;
    if (left < startLength) refreshSignedInViews(['meetings']);
  }
}
