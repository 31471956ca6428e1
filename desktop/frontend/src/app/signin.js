// Main page: the sign-in gate, sign-in with a one-time code and PKCE over the kivo-desktop://auth
// link, sign-out, and the two hand-offs to the service's web pages (scheduler, Granola import).

const SIGNIN_PATHS = { slack: '/desktop/signin', microsoft: '/desktop/signin/microsoft' };

let signinGateKeysHeld = false;

// The gate is a dialog over the whole app: while it shows, the app behind it takes no focus, no
// pointer and no keys (Tab goes round the gate's own buttons), so nothing of a signed-out app can
// be reached or opened from under it.
function showSignin(message) {
  const gate = $('#signin-gate');
  if (!gate) return;
  gate.hidden = false;
  setAppBehindGateInert(true);
  if (!signinGateKeysHeld) {
    // Escape has nothing to close: the gate stays until a sign-in.
    holdDialogKeys(gate, $('.gate-card', gate) || gate, () => {});
    signinGateKeysHeld = true;
  }
  const line = $('#signin-error');
  if (line) {
    line.hidden = !message;
    line.textContent = message || '';
  }
  if (message) showSigninWaiting(null);
  if (!gate.contains(document.activeElement)) $('#signin-slack').focus();
}

function hideSignin() {
  const gate = $('#signin-gate');
  const hadFocus = !!gate && !gate.hidden && (gate.contains(document.activeElement) || document.activeElement === document.body);
  if (gate) gate.hidden = true;
  setAppBehindGateInert(false);
  showSigninWaiting(null);
  // The gate's button held the focus: it lands on the app the member now sees.
  if (hadFocus) giveFocusBack(null);
}

function setAppBehindGateInert(on) {
  for (const part of $$('#app > *')) if (!part.classList.contains('gate')) part.inert = on;
}

// The link of the sign-in under way, for "Copy the sign-in link"; null when none is.
let signinLink = null;

// While the browser has the sign-in, the gate says so and offers its link to copy (a browser that
// did not open, or another browser the member prefers).
function showSigninWaiting(link, opened) {
  signinLink = link;
  const box = $('#signin-waiting');
  if (!box) return;
  box.hidden = !link;
  if (!link) return;
  $('#signin-waiting-text').textContent = opened
    ? 'Continue in your browser. Kivo signs you in as soon as you’re done there.'
    : 'Kivo couldn’t open your browser. Copy the sign-in link and open it in your browser to continue.';
}

async function copySigninLink() {
  if (!signinLink) return;
  if (await copyText(signinLink)) notify('Sign-in link copied. Open it in your browser to continue.', 'info');
  else notify('Couldn’t copy the link. Try again.');
}

// Opens the sign-in page in the system browser; false when it could not be opened.
async function openSigninPage(url) {
  const b = bridge();
  if (b && b.opener && typeof b.opener.openUrl === 'function') {
    try {
      await b.opener.openUrl(url);
      return true;
    } catch {
      return false;
    }
  }
  openExternal(url);
  return true;
}

function base64Url(bytes) {
  let binary = '';
  for (const b of new Uint8Array(bytes)) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function errorText(error) {
  if (typeof error === 'string') return error;
  return error && error.message ? error.message : String(error);
}

async function startSignin(path) {
  const nonce = randomHex(16) || 'n' + Date.now().toString(36) + Math.random().toString(36).slice(2, 12);
  store.set('kivo.auth_nonce', nonce);
  const verifier = window.crypto && window.crypto.subtle ? randomHex(32) : null;
  if (!verifier) {
    showSignin(
      'This device is missing the secure crypto kivo needs to sign in. Update ' + osName() + ' and kivo, then try again.',
    );
    return;
  }
  store.set('kivo.auth_verifier', verifier);
  const challenge = base64Url(await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  const url =
    API_BASE +
    path +
    '?n=' +
    encodeURIComponent(nonce) +
    '&cc=' +
    encodeURIComponent(challenge) +
    '&ccm=S256';
  if (bridge()) {
    try {
      const answer = await invoke('start_slack_auth', { url });
      if (answer && answer.code) {
        await handleAuthPayload(answer);
        return;
      }
    } catch (error) {
      if (errorText(error) === 'cancelled') return;
    }
  }
  const opened = await openSigninPage(url);
  const line = $('#signin-error');
  if (line) line.hidden = true;
  showSigninWaiting(url, opened);
}

async function handleAuthPayload(payload) {
  if (!payload || typeof payload.code !== 'string' || !payload.code.trim()) return;
  const nonce = store.get('kivo.auth_nonce');
  if (!nonce || payload.state !== nonce) {
    // A stray or replayed link: the member's own pending sign-in keeps its nonce and verifier.
    showSignin('That sign-in didn’t match this device — sign in again.');
    return;
  }
  const verifier = store.get('kivo.auth_verifier');
  if (!verifier) {
    showSignin('That sign-in couldn’t be completed on this device — sign in again.');
    return;
  }
  store.remove('kivo.auth_nonce');
  store.remove('kivo.auth_verifier');
  let response;
  try {
    response = await fetch(API_BASE + '/api/desktop/v1/token/exchange', {
      method: 'POST',
      headers: { ...JSON_HEADERS },
      body: JSON.stringify({ code: payload.code.trim(), code_verifier: verifier }),
    });
  } catch {
    showSignin('Couldn’t reach kivo to finish signing in — check your connection and try again.');
    return;
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 403 && body && body.reason === 'guest') {
    showSignin(GUEST_MESSAGE);
    return;
  }
  if (!response.ok) {
    showSignin('That sign-in expired — sign in again.');
    return;
  }
  if (!body || typeof body.token !== 'string' || !body.token) {
    showSignin('That sign-in couldn’t be completed — sign in again.');
    return;
  }
  signedInThisSession = true;
  await applyToken(body.token);
}

// Sign-out hooks a later feature may set: the capture flow saves open notes first and answers
// {ok, message}; ok false keeps the member signed in.
let saveCaptureBeforeSignOut = null;

async function signOut() {
  if (typeof saveCaptureBeforeSignOut === 'function') {
    const outcome = await saveCaptureBeforeSignOut();
    if (outcome && outcome.ok === false) {
      notify(
        outcome.starting
          ? 'The recording is still starting, so you’re still signed in. Try again in a moment.'
          : 'Your notes couldn’t be saved yet, so you’re still signed in. Try Save again first.',
      );
      return;
    }
  }
  const bearer = getToken();
  if (bearer) {
    try {
      fetch(API_BASE + '/api/desktop/v1/token/revoke', { method: 'POST', headers: requestHeaders(bearer) }).catch(
        () => {},
      );
    } catch {
      // The revoke's outcome is ignored.
    }
  }
  logout();
}

let focusRefreshArmed = false;

function armFocusRefresh(run) {
  if (focusRefreshArmed) return;
  focusRefreshArmed = true;
  window.addEventListener(
    'focus',
    () => {
      focusRefreshArmed = false;
      run();
    },
    { once: true },
  );
}

async function wizardLink(query) {
  const response = await api('/api/desktop/v1/meetings/wizard-link' + (query || ''));
  if (!response.ok) throw new Error('wizard-link ' + response.status);
  const body = await response.json();
  if (!body || typeof body.url !== 'string' || !/^https?:\/\//.test(body.url)) throw new Error('no url');
  return body.url;
}

async function openNewMeeting() {
  if (!getToken()) {
    showSignin();
    return;
  }
  const progress = notify('Opening the scheduler…', 'info');
  try {
    const url = await wizardLink('');
    telemetry('desktop_schedule_wizard_opened');
    await openExternal(url);
    armFocusRefresh(() => refreshSignedInViews(['meetings', 'home']));
    removeToast(progress);
    notify('Scheduling in your browser…', 'info');
  } catch {
    removeToast(progress);
    notify('Couldn’t open the scheduler — check your connection.');
  }
}

let granolaGen = 0;
let granolaChip = null;

async function openGranolaImport() {
  if (!getToken()) {
    showSignin();
    return;
  }
  try {
    const url = await wizardLink('?to=granola_import');
    await openExternal(url);
    const gen = ++granolaGen;
    window.addEventListener('focus', () => pollGranolaImport(gen), { once: true });
  } catch {
    notify('Couldn’t open the Granola import. Check your connection.');
  }
}

async function pollGranolaImport(gen) {
  if (gen !== granolaGen || !getToken()) return;
  let run = null;
  try {
    const response = await api('/api/desktop/v1/imports/granola/latest');
    if (response.ok) run = ((await response.json()) || {}).run || null;
  } catch {
    run = null;
  }
  if (gen !== granolaGen || !run) return;
  if (run.active) {
    const count = (Number(run.imported) || 0) + (Number(run.updated) || 0);
    if (!granolaChip) {
      granolaChip = el('div', { class: 'status-chip', role: 'status' });
      const host = $('#toasts');
      if (host) host.append(granolaChip);
    }
    granolaChip.textContent = 'Importing from Granola: ' + count + ' in so far';
    setTimeout(() => pollGranolaImport(gen), 5000);
    return;
  }
  resetGranolaImport();
  refreshSignedInViews(['meetings', 'home']);
}

function resetGranolaImport() {
  granolaGen++;
  if (granolaChip) granolaChip.remove();
  granolaChip = null;
}
