// Main page: the member's per-computer recording choices. Whether far-side speakers may be named
// from what Zoom or Teams shows as speaking (the operator switches each app on or off with every
// transcription session; the member decides for this computer), and which microphone to record
// from. Reading names needs a permission this platform's engine does not have: the backend answers
// the names commands with fixed refusals, so names never start here, but the choices are kept and
// travel with every session.

const ZOOM_GRANT_POLL_MS = 3000;
const ZOOM_GRANT_MAX_TRIES = 60;
const NAMES_SNOOZE_MS = 7 * 24 * 60 * 60 * 1000;
const NAMES_WAIT_TOAST_MS = 180000;
const MAX_LIVE_SPEAKER_HINTS = 10000;

let zoomNamesOpAllowed = false;
let teamsNamesAllowed = false;
let namesApps = [];
let zoomNamesAllowed = false;
let zoomNamesActive = false;
let liveSpeakerHints = [];
let speakerNamesSeq = 0;
let speakerNamesOffPending = 0;
let speakerNamesChain = Promise.resolve();
let namesStartedWithout = false;
const grantWait = { timer: null, tries: 0, gen: 0, toast: null };
let namesOfferToast = null;
let recordingPlatform = '';

function namesReadableHere() {
  const platform = recordingPlatform || '';
  return (platform === '' || platform === 'macos') && !/iPhone|Android/.test(navigator.userAgent);
}

function zoomAgreed() {
  const zoom = store.get('kivo.speakerNamesZoom');
  if (zoom === '1') return true;
  if (zoom === '0') return false;
  return store.get('kivo.zoomSpeakerNames') === '1';
}

function zoomWithheld() {
  return store.get('kivo.speakerNamesZoom') === '0';
}

function teamsAgreed() {
  return store.get('kivo.speakerNamesTeams') === '1';
}

function namesSwitch() {
  const value = store.get('kivo.zoomSpeakerNames');
  return value === '1' || value === '0' ? value : null;
}

function appWords(apps) {
  const zoom = apps.includes('zoom');
  const teams = apps.includes('teams');
  if (zoom && teams) return 'Zoom or Teams';
  return teams ? 'Teams' : 'Zoom';
}

function operatorApps() {
  const apps = [];
  if (zoomNamesOpAllowed) apps.push('zoom');
  if (teamsNamesAllowed) apps.push('teams');
  return apps;
}

// The session's operator switches, kept for this recording and for the next one's preferences.
function recordOperatorSwitches(session) {
  zoomNamesOpAllowed = session.speaker_names === true;
  teamsNamesAllowed = session.speaker_names_teams === true;
  zoomNamesAllowed = zoomNamesOpAllowed || teamsNamesAllowed;
  namesApps = [];
  if (zoomNamesOpAllowed && !zoomWithheld()) namesApps.push('zoom');
  if (teamsNamesAllowed && (namesSwitch() === null || teamsAgreed())) namesApps.push('teams');
  const readable = namesReadableHere();
  store.set('kivo.speakerNamesAllowed', JSON.stringify({ zoom: readable && zoomNamesOpAllowed, teams: readable && teamsNamesAllowed }));
  store.set('kivo.micAutoSelectAllowed', session.mic_auto_select === true ? '1' : '0');
  syncMicPicker();
}

function speakerNameSessionFields() {
  return {
    speaker_names: namesApps.includes('zoom'),
    speaker_names_teams: namesApps.includes('teams'),
    speaker_names_on: zoomNamesAllowed && namesSwitch() === '1',
  };
}

// Calls of set_speaker_names run one after another in the order asked; only the newest request's
// answer may mark names active.
function requestSpeakerNames(on) {
  const seq = ++speakerNamesSeq;
  if (!on) speakerNamesOffPending++;
  const run = speakerNamesChain.then(async () => {
    const answer = await invokeIsTrue('set_speaker_names', { on });
    if (!on) speakerNamesOffPending = Math.max(0, speakerNamesOffPending - 1);
    return seq === speakerNamesSeq && answer;
  });
  speakerNamesChain = run.then(() => {}, () => {});
  return run;
}

function stopGrantWait() {
  if (grantWait.timer) clearInterval(grantWait.timer);
  grantWait.timer = null;
  grantWait.tries = 0;
  grantWait.gen++;
  if (grantWait.toast) removeToast(grantWait.toast);
  grantWait.toast = null;
}

function namesStarted(apps) {
  stopGrantWait();
  zoomNamesActive = true;
  notify('Naming speakers from ' + appWords(apps) + '.', 'info');
  renderZoomNames();
}

async function openAccessibilitySettings() {
  try {
    await invoke('open_accessibility_settings');
  } catch {
    notify('Couldn’t open System Settings. Open it yourself: Privacy & Security › Accessibility (Device Control and Data Access on newer macOS).');
  }
}

function startGrantWait(apps) {
  stopGrantWait();
  const gen = grantWait.gen;
  grantWait.toast = notify(
    'Allow kivo in System Settings › Privacy & Security › Accessibility (Device Control and Data Access on newer macOS). Speaker names start as soon as you do.',
    'info',
    { label: 'Open Settings', run: openAccessibilitySettings },
    NAMES_WAIT_TOAST_MS,
  );
  grantWait.timer = setInterval(async () => {
    if (gen !== grantWait.gen) return;
    grantWait.tries++;
    if (!editorRecording || namesSwitch() !== '1' || grantWait.tries > ZOOM_GRANT_MAX_TRIES) {
      stopGrantWait();
      renderZoomNames();
      return;
    }
    const trusted = await invokeIsTrue('accessibility_trusted');
    if (gen !== grantWait.gen || !trusted) return;
    if (await requestSpeakerNames(true)) {
      if (gen === grantWait.gen) namesStarted(apps);
    }
  }, ZOOM_GRANT_POLL_MS);
  renderZoomNames();
}

// Saves a yes in an order that never leaves a Teams-only yes readable as consent for Zoom.
function saveNamesConsent(named, allowed) {
  const withdrawnBefore = namesSwitch() !== '1';
  const writes = [];
  if (named.includes('zoom') && allowed.includes('zoom')) writes.push(['kivo.speakerNamesZoom', '1']);
  else if (!zoomAgreed() || withdrawnBefore) writes.push(['kivo.speakerNamesZoom', '0']);
  if (named.includes('teams') && allowed.includes('teams')) writes.push(['kivo.speakerNamesTeams', '1']);
  else if (withdrawnBefore) writes.push(['kivo.speakerNamesTeams', null]);
  writes.push(['kivo.zoomSpeakerNames', '1']);
  for (const [key, value] of writes) {
    const ok = value === null ? store.remove(key) : store.set(key, value);
    if (!ok) {
      notify('Couldn’t save that on this Mac, so speaker names stay off. Try again.');
      return false;
    }
  }
  return true;
}

async function turnOnZoomNames(named) {
  const allowed = operatorApps();
  const before = namesApps.slice();
  if (!saveNamesConsent(named, allowed)) return;
  const readable = allowed.filter((app) => named.includes(app) && before.includes(app));
  const later = allowed.filter((app) => named.includes(app) && !before.includes(app));
  if (later.length) {
    namesStartedWithout = true;
    notify(appWords(later) + ' names start from your next recording.', 'info');
  }
  if (!readable.length) {
    invoke('request_accessibility').catch(() => {});
    renderZoomNames();
    return;
  }
  const trusted = await invokeIsTrue('request_accessibility');
  if (trusted && (await requestSpeakerNames(true))) {
    namesStarted(readable);
    return;
  }
  if (editorRecording && namesSwitch() === '1') startGrantWait(readable);
}

function turnOffZoomNames() {
  store.set('kivo.zoomSpeakerNames', '0');
  stopGrantWait();
  zoomNamesActive = false;
  namesStartedWithout = false;
  liveSpeakerHints = [];
  for (const take of recordedSegments) delete take.speaker_hints;
  if (editorRecording) {
    namesWithdrawnDuringTake = true;
    requestSpeakerNames(false);
  } else {
    speakerNamesSeq++;
  }
  renderZoomNames();
}

// At each start of a recording.
async function syncZoomNames() {
  if (!bridge() || !editorRecording || !zoomNamesAllowed || /iPhone|Android/.test(navigator.userAgent)) {
    renderZoomNames();
    return;
  }
  namesStartedWithout = false;
  if (namesSwitch() === '1' && namesApps.length) {
    if (await requestSpeakerNames(true)) namesStarted(namesApps);
    else if (editorRecording) startGrantWait(namesApps);
    return;
  }
  const snoozed = Number(store.get('kivo.zoomSpeakerNamesSnoozedUntil')) || 0;
  if (namesSwitch() !== null || Date.now() < snoozed) return;
  const running = await invokeIsTrue('meeting_app_running', { zoom: namesApps.includes('zoom'), teams: namesApps.includes('teams') });
  if (!running || !editorRecording) return;
  const apps = namesApps.slice();
  namesOfferToast = notify(
    'Name who’s speaking? kivo can read the names ' + appWords(apps) + ' shows, so the notes say who said what instead of “Them”.',
    'info',
    null,
    NAMES_WAIT_TOAST_MS,
  );
  attachToastActions(namesOfferToast, [
    { label: 'Name speakers', run: () => turnOnZoomNames(apps) },
    { label: 'Not now', run: () => store.set('kivo.zoomSpeakerNamesSnoozedUntil', String(Date.now() + NAMES_SNOOZE_MS)) },
  ]);
}

// At the end of a recording.
function resetZoomNames() {
  stopGrantWait();
  if (namesOfferToast) removeToast(namesOfferToast);
  namesOfferToast = null;
  speakerNamesSeq++;
  zoomNamesActive = false;
  liveSpeakerHints = [];
  renderZoomNames();
}

// A yes given outside a recording (the call banner, the transcript's notes).
function agreeSpeakerNames(named) {
  if (!namesReadableHere()) return false;
  const last = store.json('kivo.speakerNamesAllowed', { zoom: true, teams: false }) || {};
  const allowed = [];
  if (last.zoom) allowed.push('zoom');
  if (last.teams) allowed.push('teams');
  if (!saveNamesConsent(named, allowed)) return false;
  store.remove('kivo.zoomSpeakerNamesSnoozedUntil');
  invoke('request_accessibility').catch(() => {});
  return true;
}

function zoomNamesNextTime() {
  const allowed = operatorApps();
  return namesSwitch() === '1' && allowed.length > 0 && allowed.every((app) => (app === 'zoom' ? zoomAgreed() : teamsAgreed())) && namesStartedWithout;
}

function renderZoomNames() {
  const toggle = $('#capture-names');
  if (!toggle) return;
  const shown = editorRecording && zoomNamesAllowed && !/iPhone|Android/.test(navigator.userAgent);
  toggle.hidden = !shown;
  if (!shown) return;
  const allowedWords = appWords(operatorApps());
  const waiting = namesSwitch() === '1' && !!grantWait.timer;
  const nextTime = !zoomNamesActive && !waiting && zoomNamesNextTime();
  let label = 'Name speakers from ' + allowedWords;
  let tip = 'Read who ' + allowedWords + ' shows as speaking, so the notes name each person.';
  if (zoomNamesActive) {
    label = 'Speaker names on';
    tip = 'kivo is reading who ' + allowedWords + ' shows as speaking. Click to stop.';
  } else if (waiting) {
    label = 'Waiting for macOS permission…';
  } else if (nextTime) {
    label = 'Speaker names from next recording';
    tip = 'kivo will read who ' + allowedWords + ' shows as speaking from your next recording. Click to stop.';
  }
  toggle.textContent = label;
  toggle.title = tip;
  toggle.setAttribute('aria-pressed', zoomNamesActive || nextTime ? 'true' : 'false');
  toggle.dataset.mode = zoomNamesActive ? 'active' : waiting ? 'waiting' : nextTime ? 'next' : 'off';
}

function toggleZoomNames() {
  const toggle = $('#capture-names');
  const mode = toggle ? toggle.dataset.mode : 'off';
  if (mode === 'active' || mode === 'waiting' || mode === 'next') turnOffZoomNames();
  else turnOnZoomNames(operatorApps());
}

// A "them" line while names are active is labelled with the name shown at that moment.
function liveSpeakerKey(speaker, at) {
  if (!zoomNamesActive || speaker !== 'them' || typeof at !== 'number') return speaker;
  let name = null;
  for (const hint of liveSpeakerHints) if (typeof hint.at === 'number' && hint.at <= at + 0.5) name = hint.name;
  return name ? 'them:' + name : speaker;
}

// ---- Microphone ----------------------------------------------------------------------------------

function micPref() {
  return store.get('kivo.micPreference') === 'system' ? 'system' : 'auto';
}

function setMicPref(value) {
  store.set('kivo.micPreference', value === 'system' ? 'system' : 'auto');
}

function micPickerAllowed() {
  return store.get('kivo.micAutoSelectAllowed') !== '0' && !/iPhone|Android/.test(navigator.userAgent);
}

function syncMicPicker() {
  const row = $('#pref-mic-row');
  if (!row) return;
  row.hidden = !micPickerAllowed();
  const choice = micPref();
  for (const option of $$('input[name="pref-mic"]', row)) option.checked = option.value === choice;
}

// At start-up, once the platform is known: names are switched off where they cannot be read.
function applyNamesPlatform(platform) {
  recordingPlatform = platform || '';
  if (!namesReadableHere()) store.set('kivo.speakerNamesAllowed', JSON.stringify({ zoom: false, teams: false }));
}
