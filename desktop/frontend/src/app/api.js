// Main page: the service origin, the member's bearer token and the request wrapper.
//
// The bearer lives in memory and, through the backend, in the system's credential store; when the
// credential store refuses it, the backend keeps it in its private token file instead, so the
// member stays signed in at the next start. The page never writes it to local storage. Only when
// the backend cannot be reached at all is it kept for this run only, and the member is told they
// will sign in again next time.

// The built-in service origin is written into the page at build time.
const BUILT_IN_API_BASE = (() => {
  const meta = document.querySelector('meta[name="kivo-service-origin"]');
  const value = meta ? meta.getAttribute('content') || '' : '';
  return /^https:\/\//.test(value) ? value.replace(/\/+$/, '') : 'https://localhost:8443';
})();

// A development build is one built against the local service stand-in (a loopback origin); only
// there may `kivo.api_base` point the page at another origin. A release build ignores it, so
// nothing written into local storage can redirect the member's bearer.
function isDevelopmentBuild(builtIn) {
  try {
    const host = new URL(builtIn).hostname;
    return host === 'localhost' || host === '127.0.0.1' || host === '[::1]';
  } catch {
    return false;
  }
}

function resolveApiBase(override, builtIn) {
  if (!isDevelopmentBuild(builtIn) || typeof override !== 'string') return builtIn;
  const value = override.trim().replace(/\/+$/, '');
  return /^https:\/\/[A-Za-z0-9.-]+(:[0-9]+)?$/.test(value) ? value : builtIn;
}

const API_BASE = resolveApiBase(store.get('kivo.api_base'), BUILT_IN_API_BASE);

const JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json' };
const GUEST_MESSAGE =
  'kivo for Mac is for full members of your workspace. As a guest, you can still use kivo for your meetings in Slack or Teams and on the web.';
const TOKEN_RUN_ONLY_MESSAGE =
  'kivo couldn’t save your sign-in on this Mac, so you’ll need to sign in again the next time you open kivo.';

let tokenCache; // undefined: not read in yet; null: signed out; else the bearer
let tokenGeneration = 0;
let bearerThisRunOnly = false;
let signedInThisSession = false;
let appVersion = null;
let tokenRunOnlyTold = false;

function getToken() {
  return typeof tokenCache === 'string' && tokenCache ? tokenCache : null;
}

// 16 lowercase hex digits naming a bearer without storing it: FNV-1a and a second multiplicative
// hash over the bearer's UTF-16 code units.
function memberSessionKey(bearer) {
  if (!bearer) return '';
  let first = 0x811c9dc5;
  let second = 0x9747b28c;
  for (let i = 0; i < bearer.length; i++) {
    const unit = bearer.charCodeAt(i);
    first = Math.imul(first ^ unit, 0x01000193) >>> 0;
    second = Math.imul(second ^ unit, 0x5bd1e995) >>> 0;
  }
  return first.toString(16).padStart(8, '0') + second.toString(16).padStart(8, '0');
}

function currentSessionKey() {
  return memberSessionKey(getToken() || '');
}

const MAX_SESSION_PROOFS = 50;

async function rememberSessionProof(token) {
  try {
    const key = memberSessionKey(token);
    if (!key) return;
    const proof = await sha256Hex(token);
    const proofs = store.json('kivo.session.proofs', {});
    const current = proofs && typeof proofs === 'object' && !Array.isArray(proofs) ? proofs : {};
    // A known bearer signing in again becomes the newest entry, so an active session's proof is
    // never the first to be dropped.
    const keys0 = Object.keys(current);
    if (current[key] === proof && keys0[keys0.length - 1] === key) return;
    delete current[key];
    current[key] = proof;
    const keys = Object.keys(current);
    for (const old of keys.slice(0, Math.max(0, keys.length - MAX_SESSION_PROOFS))) delete current[old];
    store.set('kivo.session.proofs', JSON.stringify(current));
  } catch {
    // The proofs stay as they were.
  }
}

function tokenKeptForThisRunOnly() {
  telemetry('desktop_token_keychain_unavailable');
  if (!tokenRunOnlyTold) {
    tokenRunOnlyTold = true;
    notify(TOKEN_RUN_ONLY_MESSAGE, 'info', null, 12000);
  }
}

async function setToken(token) {
  rememberSessionProof(token);
  if (bearerThisRunOnly) {
    clearToken();
    tokenCache = token;
    return;
  }
  tokenCache = token;
  const gen = ++tokenGeneration;
  if (!bridge()) {
    tokenKeptForThisRunOnly();
    return;
  }
  await storeBearer(token, gen, true);
}

async function storeBearer(token, gen, mayRetry) {
  let answer = null;
  try {
    answer = await invoke('store_auth_token', { token, seq: gen });
  } catch {
    answer = null;
  }
  if (gen !== tokenGeneration) return;
  if (answer && answer.stale === true) {
    // The backend applied a newer sequence (a page reload started counting again): catch up once.
    if (!mayRetry) return;
    tokenGeneration = Math.max(tokenGeneration, Number(answer.seq) || 0);
    await storeBearer(token, ++tokenGeneration, false);
    return;
  }
  store.remove('kivo.token');
  // Not stored: the credential store refused it and the backend kept it in its token file.
  if (!answer) tokenKeptForThisRunOnly();
  else if (answer.stored !== true) telemetry('desktop_token_keychain_unavailable');
}

function clearToken() {
  tokenCache = null;
  const seq = ++tokenGeneration;
  store.remove('kivo.token');
  if (bridge()) invoke('clear_auth_token', { seq }).catch(() => {});
}

async function hydrateToken() {
  // A bearer an older installation left in local storage is moved out of it.
  const legacy = store.get('kivo.token');
  if (!bridge()) {
    tokenCache = null;
    if (legacy) {
      store.remove('kivo.token');
      await setToken(legacy);
    }
    return;
  }
  const before = tokenGeneration;
  let answer = null;
  try {
    answer = await invoke('load_auth_token');
  } catch {
    answer = null;
  }
  const moved = tokenGeneration !== before;
  const seq = answer && Number.isFinite(Number(answer.seq)) ? Number(answer.seq) : 0;
  tokenGeneration = Math.max(tokenGeneration, seq);
  if (moved) {
    // A sign-in or sign-out happened during the read: write the newer state again.
    if (getToken()) await setToken(getToken());
    else clearToken();
    return;
  }
  if (answer && typeof answer.token === 'string' && answer.token) {
    tokenCache = answer.token;
    rememberSessionProof(answer.token);
    store.remove('kivo.token');
    return;
  }
  if (legacy) {
    await setToken(legacy);
    store.remove('kivo.token');
    telemetry('desktop_token_migrated_to_keychain');
    return;
  }
  tokenCache = null;
}

function requestHeaders(bearer, extra) {
  const headers = { ...JSON_HEADERS };
  if (bearer) headers.Authorization = 'Bearer ' + bearer;
  if (appVersion) headers['x-kivo-desktop-version'] = appVersion;
  return Object.assign(headers, extra || {});
}

// A request the service has not begun to answer within this long counts as not answered, as one
// without a connection does: its caller hears a failure instead of waiting for ever. A request
// that sends a body has longer, as at REQUEST_SLOW_UPLOAD_BYTES_PER_S (a long capture over a slow
// line). A caller may ask for a shorter limit (`answerWithinMs`).
const REQUEST_ANSWER_MS = 60000;
const REQUEST_SLOW_UPLOAD_BYTES_PER_S = 32 * 1024;

function requestAnswerMs(opts) {
  if (typeof opts.answerWithinMs === 'number' && opts.answerWithinMs > 0) return opts.answerWithinMs;
  const sent = typeof opts.body === 'string' ? opts.body.length : 0;
  return REQUEST_ANSWER_MS + Math.ceil((sent / REQUEST_SLOW_UPLOAD_BYTES_PER_S) * 1000);
}

// Whether the page's latest request to the service got no answer at all (no connection, not the
// service's own certificate, or none within its time). The sync line then says so instead of
// "Synced".
let serviceUnanswered = false;

function noteServiceAnswered(answered) {
  if (serviceUnanswered !== answered) return;
  serviceUnanswered = !answered;
  setSync();
}

// Fetches a service path with the member's bearer. 401 and guest refusals fail the call and act on
// the page only when the bearer that was sent is still the current one.
async function api(path, options) {
  const { answerWithinMs, signal, ...opts } = options || {};
  const sent = getToken();
  // The caller's own signal still ends the request, the answer's body included.
  const controller = new AbortController();
  if (signal) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener('abort', () => controller.abort(), { once: true });
  }
  let unanswered = false;
  const limit = setTimeout(() => {
    unanswered = true;
    controller.abort();
  }, requestAnswerMs({ answerWithinMs, body: opts.body }));
  let response;
  try {
    response = await fetch(API_BASE + path, { ...opts, signal: controller.signal, headers: requestHeaders(sent, opts.headers) });
  } catch (error) {
    noteServiceAnswered(false);
    throw unanswered ? new Error('the service did not answer') : error;
  } finally {
    clearTimeout(limit);
  }
  noteServiceAnswered(true);
  if (response.status === 401) {
    if (getToken() === sent) showSignin('Your session expired — reconnect.');
    throw new Error('unauthorized');
  }
  if (response.status === 403) {
    let guest = false;
    try {
      const body = await response.clone().json();
      guest = !!body && body.reason === 'guest';
    } catch {
      guest = false;
    }
    if (guest) {
      if (getToken() === sent) {
        clearToken();
        showSignin(GUEST_MESSAGE);
      }
      throw new Error('guest');
    }
  }
  return response;
}

// Content-free usage report: kinds, statuses, counts and flags only.
function telemetry(event, properties) {
  const bearer = getToken();
  if (!bearer) return;
  try {
    fetch(API_BASE + '/api/desktop/v1/telemetry', {
      method: 'POST',
      keepalive: true,
      headers: requestHeaders(bearer),
      body: JSON.stringify({ event, properties: properties || {} }),
    }).catch(() => {});
  } catch {
    // Telemetry never affects the page.
  }
}

let lastProviderRefusalAt = -Infinity;

function reportProviderRefusal(refusal) {
  const bearer = getToken();
  const now = Date.now();
  if (!bearer || now - lastProviderRefusalAt < 600000) return;
  lastProviderRefusalAt = now;
  const cut = (value) => String(value == null ? '' : value).slice(0, 64);
  try {
    fetch(API_BASE + '/api/desktop/v1/realtime/provider-refusal', {
      method: 'POST',
      keepalive: true,
      headers: requestHeaders(bearer),
      body: JSON.stringify({ provider: 'openai', type: cut(refusal && refusal.type), code: cut(refusal && refusal.code) }),
    }).catch(() => {});
  } catch {
    // Ignored.
  }
}
