// Main page: whose unsent captures are whose. Owner stamps on queued captures, the hand-off when
// the bearer changes, learning the member from /me, and claiming captures of ended sessions.

let meMemberId = '';
let meRecord = null;
let claimedSessions = new Set();
let askedSessions = new Set();
let memberSessionGen = 0;
let heldIds = null;

const OUT_OF_ROOM_MESSAGE =
  'This Mac is out of room for queued captures, so some that haven’t synced are held here and won’t upload to this account. Nothing has been deleted.';

// Member-specific state of other views registers a reset here; each runs at every hand-off.
const memberResetHooks = [];
function onMemberReset(reset) {
  memberResetHooks.push(reset);
}
// Consumers of the member record (/me) register here.
const memberRecordHooks = [];
function onMemberRecord(consume) {
  memberRecordHooks.push(consume);
}
// Views that refresh after sign-in register by name ('meetings', 'home', 'templates', 'recipes').
const signedInRefreshers = {};
function refreshSignedInViews(names) {
  for (const name of names || Object.keys(signedInRefreshers)) {
    const refresh = signedInRefreshers[name];
    if (typeof refresh === 'function') {
      try {
        refresh();
      } catch (error) {
        console.warn('[kivo] refresh', name, error);
      }
    }
  }
}
// The capture flow takes part in the hand-off (saving, putting a recording away) through this hook.
let captureHandOff = null;

function heldOutbox() {
  if (!heldIds) {
    const stored = store.json('kivo.outbox.held', []);
    heldIds = new Set(Array.isArray(stored) ? stored.filter((id) => typeof id === 'string') : []);
  }
  return heldIds;
}

function holdOutbox(uuids) {
  const held = heldOutbox();
  for (const id of uuids) held.add(id);
  return store.set('kivo.outbox.held', JSON.stringify([...held]));
}

function stampOutboxOwner(ownerId, session, handOff) {
  if (!ownerId && !session) return true;
  const entries = readOutbox();
  if (!entries.length) return true;
  const held = heldOutbox();
  const unbound = [];
  let changed = false;
  for (const entry of entries) {
    if (!entry || entry.owner_user_id) continue;
    if (entry.owner_session && entry.owner_session !== session) continue;
    if (held.has(entry.client_capture_uuid)) continue;
    if (!entry.owner_session) unbound.push(entry);
    if (ownerId) {
      entry.owner_user_id = ownerId;
      changed = true;
    } else if (!entry.owner_session) {
      entry.owner_session = session;
      changed = true;
    }
  }
  if (!changed || writeOutbox(entries)) return true;
  if (!handOff || !unbound.length) return true;
  notify(OUT_OF_ROOM_MESSAGE);
  // Sealed captures stay in the store, where recovery never queues an unowned one for another
  // session, so they may leave the queue; what is left is tried again with its stamps.
  const smaller = entries.filter((entry) => !(unbound.includes(entry) && entry.sealed));
  if (smaller.length < entries.length && writeOutbox(smaller)) return true;
  // Nothing could be written, so the queue on disk still lists every unbound entry without a stamp,
  // the sealed ones too: all of them are held, or the next member's drain would send them.
  return holdOutbox(unbound.map((entry) => entry.client_capture_uuid));
}

function stampQueuedOwner(uuid, ownerId) {
  if (!ownerId) return;
  const entries = readOutbox();
  const entry = entries.find((item) => item && item.client_capture_uuid === uuid);
  if (!entry || entry.owner_user_id) return;
  entry.owner_user_id = ownerId;
  writeOutbox(entries);
}

function clearIdentity() {
  meMemberId = '';
  meRecord = null;
  claimedSessions = new Set();
  askedSessions = new Set();
  paintMember(null);
}

// The hand-off: runs before the new bearer is stored and before its first wait, so no drain pass
// can read the new bearer with the old identity. True when every queued capture is safe.
function releaseMemberSession() {
  const outgoingKey = currentSessionKey();
  if (typeof captureHandOff === 'function') {
    try {
      captureHandOff(outgoingKey, meMemberId);
    } catch (error) {
      console.warn('[kivo] capture hand-off', error);
    }
  }
  memberSessionGen++;
  let safe = true;
  try {
    safe = stampOutboxOwner(meMemberId, outgoingKey || 'none-' + uuid(), true);
  } catch {
    safe = false;
  }
  clearIdentity();
  resetGranolaImport();
  for (const reset of memberResetHooks) {
    try {
      reset();
    } catch (error) {
      console.warn('[kivo] member reset', error);
    }
  }
  return safe;
}

async function applyToken(token) {
  if (!releaseMemberSession()) bearerThisRunOnly = true;
  await setToken(token);
  hideSignin();
  if (typeof syncCallDetection === 'function') syncCallDetection();
  refreshSignedInViews();
  // Home's refresh also sets the Action items badge: a sign-in runs it whichever view shows.
  if (currentView() !== 'home' && typeof refreshHome === 'function') refreshHome();
  refreshMe();
  recoverPendingCaptures().then(() => drainOutbox());
  syncTraySignedIn();
}

function logout() {
  if (!releaseMemberSession()) bearerThisRunOnly = true;
  clearToken();
  if (bridge()) invoke('set_call_detection', { enabled: false }).catch(() => {});
  showSignin();
  syncTraySignedIn();
}

// The tray menu follows a sign-in or sign-out at once: the agenda's own push when the page has one,
// else an empty agenda with the signed-in flag (a new sign-in has no agenda yet; a sign-out drops it).
function syncTraySignedIn() {
  if (!bridge()) return;
  if (typeof tickTray === 'function') tickTray();
  else invoke('set_tray_agenda', { items: [], signedIn: !!getToken() }).catch(() => {});
}

function displayName(name) {
  const text = String(name || '').trim();
  if (/[A-Z]/.test(text)) return text;
  return text.replace(/(^|[\s-])(\p{Ll})/gu, (match, start, letter) => start + letter.toUpperCase());
}

function paintMember(record) {
  const block = $('#member');
  if (!block) return;
  if (!record) {
    block.hidden = true;
    return;
  }
  block.hidden = false;
  const name = displayName(record.name);
  $('#member-name').textContent = name;
  const avatar = $('#member-avatar');
  const initials = (typeof record.initials === 'string' && record.initials.trim()) || name.charAt(0).toUpperCase();
  avatar.replaceChildren();
  const fallback = () => avatar.replaceChildren(el('span', { class: 'initials', text: initials }));
  if (typeof record.avatar_url === 'string' && /^https:\/\//.test(record.avatar_url)) {
    avatar.append(el('img', { src: record.avatar_url, alt: '', onerror: fallback }));
  } else {
    fallback();
  }
}

async function refreshMe() {
  const bearer = getToken();
  if (!bearer) return;
  let record = null;
  try {
    const response = await api('/api/desktop/v1/me');
    if (response.ok) record = await response.json();
  } catch {
    record = null;
  }
  if (getToken() !== bearer) return;
  if (!record || typeof record.name !== 'string') {
    paintMember(null);
    return;
  }
  meRecord = record;
  meMemberId = record.id === undefined || record.id === null ? '' : String(record.id);
  claimSessionCaptures(bearer);
  claimEndedSessions(bearer);
  for (const consume of memberRecordHooks) {
    try {
      consume(record);
    } catch (error) {
      console.warn('[kivo] member record', error);
    }
  }
  paintMember(record);
  maybeShowWhatsNew();
}

function claimSessionCaptures(token) {
  const key = memberSessionKey(token);
  if (!meMemberId || !key) return;
  claimEditorCapture(key, meMemberId);
  stampOutboxOwner(meMemberId, key, false);
}

function unclaimedSession(item, currentKey, proofs) {
  return !!item && !item.owner_user_id && typeof item.owner_session === 'string' &&
    item.owner_session !== currentKey && typeof proofs[item.owner_session] === 'string';
}

async function claimEndedSessions(token) {
  const key = memberSessionKey(token);
  const member = meMemberId;
  if (!member || !key) return;
  const proofs = store.json('kivo.session.proofs', {}) || {};
  const sessions = new Set();
  const held = heldOutbox();
  for (const entry of readOutbox())
    if (unclaimedSession(entry, key, proofs) && !held.has(entry.client_capture_uuid)) sessions.add(entry.owner_session);
  if (bridge()) {
    try {
      const rows = await invoke('pending_captures');
      for (const row of Array.isArray(rows) ? rows : []) {
        try {
          const capture = JSON.parse(row.payload);
          if (unclaimedSession(capture, key, proofs)) sessions.add(capture.owner_session);
        } catch {
          // An unreadable payload is skipped.
        }
      }
    } catch {
      // A failing listing is skipped.
    }
  }
  const ask = [...sessions].filter((session) => !askedSessions.has(session)).slice(0, 50);
  if (!ask.length || getToken() !== token) return;
  for (const session of ask) askedSessions.add(session);
  let mine = null;
  try {
    const response = await api('/api/desktop/v1/captures/claim-sessions', {
      method: 'POST',
      body: JSON.stringify({ fingerprints: ask.map((session) => proofs[session]) }),
    });
    if (response.ok) mine = ((await response.json()) || {}).mine;
  } catch {
    mine = null;
  }
  if (!Array.isArray(mine)) {
    for (const session of ask) askedSessions.delete(session);
    return;
  }
  if (getToken() !== token || meMemberId !== member) return;
  const proven = new Set(mine);
  for (const session of ask) if (proven.has(proofs[session])) claimedSessions.add(session);
  const entries = readOutbox();
  let changed = false;
  for (const entry of entries) {
    if (entry && !entry.owner_user_id && claimedSessions.has(entry.owner_session) && !held.has(entry.client_capture_uuid)) {
      entry.owner_user_id = member;
      changed = true;
    }
  }
  if (changed) writeOutbox(entries);
  await recoverPendingCaptures();
  drainOutbox();
}
