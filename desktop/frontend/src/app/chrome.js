// Main page chrome: toasts, appearance, page zoom, the update card and What's new.

const TOAST_TTL_MS = 6000;
const MAX_TOASTS = 3;

function removeToast(toast) {
  if (toast && toast.parentNode) toast.remove();
}

// tone "error" (default; stays until dismissed) or "info" (ages out after ttl).
function notify(message, tone, action, ttl) {
  const host = $('#toasts');
  if (!host) return null;
  const kind = tone === 'info' ? 'info' : 'error';
  const toast = el(
    'div',
    { class: 'toast toast-' + kind, role: kind === 'info' ? 'status' : 'alert', 'aria-live': kind === 'info' ? 'polite' : 'assertive' },
    el('p', { class: 'toast-text', text: message }),
  );
  if (action && action.label && typeof action.run === 'function') {
    toast.append(
      el('button', {
        type: 'button',
        class: 'toast-action',
        text: action.label,
        onclick: () => {
          removeToast(toast);
          action.run();
        },
      }),
    );
  }
  toast.append(el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Dismiss', text: '×', onclick: () => removeToast(toast) }));
  host.append(toast);
  if (kind === 'info') setTimeout(() => removeToast(toast), ttl || TOAST_TTL_MS);
  const toasts = $$('.toast', host);
  for (const old of toasts.slice(0, Math.max(0, toasts.length - MAX_TOASTS))) old.remove();
  return toast;
}

function notifyError(message) {
  return notify(message, 'error');
}

function attachToastActions(toast, buttons) {
  if (!toast) return;
  const row = el('div', { class: 'toast-actions' });
  for (const button of buttons || [])
    row.append(el('button', { type: 'button', text: button.label, onclick: () => { removeToast(toast); button.run(); } }));
  toast.insertBefore(row, toast.querySelector('.toast-close'));
}

// ---- Appearance -------------------------------------------------------------------------------

function storedTheme() {
  const value = store.get('kivo.theme');
  return value === 'light' || value === 'dark' ? value : null;
}

function systemTheme() {
  return window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

function applyTheme(theme, remember) {
  const mode = theme === 'light' ? 'light' : 'dark';
  document.documentElement.dataset.theme = mode;
  const item = $('#menu-appearance');
  if (item) {
    item.textContent = mode === 'dark' ? 'Light appearance' : 'Dark appearance';
    item.setAttribute('aria-pressed', mode === 'dark' ? 'true' : 'false');
    item.setAttribute('aria-label', mode === 'dark' ? 'Switch to light appearance' : 'Switch to dark appearance');
  }
  if (remember) store.set('kivo.theme', mode);
  if (bridge()) invoke('set_window_theme', { theme: mode }).catch(() => {});
}

// ---- Zoom -------------------------------------------------------------------------------------

const ZOOM_MIN = 0.8;
const ZOOM_MAX = 1.6;
const ZOOM_STEP = 0.1;
let zoomLevel = 1;
let zoomToast = null;

function clampZoom(level) {
  const number = Number(level);
  if (!Number.isFinite(number)) return 1;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(number * 10) / 10));
}

function applyZoom(level, remember) {
  zoomLevel = clampZoom(level);
  document.documentElement.style.zoom = String(zoomLevel);
  document.documentElement.dataset.zoom = String(zoomLevel);
  if (remember) {
    store.set('kivo.zoom', String(zoomLevel));
    removeToast(zoomToast);
    zoomToast = notify(zoomLevel === 1 ? 'Zoom reset to 100%' : 'Zoom ' + Math.round(zoomLevel * 100) + '%', 'info');
  }
}

function nudgeZoom(step) {
  applyZoom(step === 0 ? 1 : zoomLevel + step, true);
}

function restoreZoom() {
  // Absent, not a number or not positive: 1.
  const stored = Number(store.get('kivo.zoom'));
  applyZoom(Number.isFinite(stored) && stored > 0 ? stored : 1, false);
}

// Handles a zoom key; true when the key was a zoom key (its default is then suppressed).
function handleZoomKey(event) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return false;
  let step = null;
  if (event.key === '=' || event.key === '+' || event.code === 'NumpadAdd') step = ZOOM_STEP;
  else if (event.key === '-' || event.key === '_' || event.code === 'NumpadSubtract') step = -ZOOM_STEP;
  else if (event.key === '0') step = 0;
  if (step === null) return false;
  event.preventDefault();
  nudgeZoom(step);
  return true;
}

// ---- Updates and What's new -------------------------------------------------------------------

let updateState = null;
let whatsNewShown = false;
let whatsNewTimer = null;
const installedNotesCache = new Map();
let updateModal = null;

// True while a recording runs or the capture notes are open; the capture flow sets this hook.
let captureBusyHook = null;
function captureBusy() {
  return typeof captureBusyHook === 'function' ? !!captureBusyHook() : false;
}

function versionNewer(a, b) {
  const parts = (version) => String(version || '').split('.').map((part) => (/^\d+$/.test(part) ? Number(part) : 0));
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = left[i] || 0;
    const y = right[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

function majorMinor(version) {
  return String(version || '').split('.').slice(0, 2).join('.');
}

function parseReleaseNotes(markdown) {
  const blocks = [];
  for (const raw of String(markdown || '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const heading = /^#{1,3} (.*)$/.exec(line);
    if (heading) {
      blocks.push({ type: 'heading', text: heading[1].replace(/\*\*/g, '') });
      continue;
    }
    const bullet = /^[-*]\s+(.*)$/.exec(line);
    if (bullet) {
      const lead = /^\*\*(.+?)\*\*\s*(.*)$/.exec(bullet[1]);
      blocks.push(
        lead
          ? { type: 'bullet', lead: lead[1].replace(/\*\*/g, ''), text: lead[2].replace(/\*\*/g, '') }
          : { type: 'bullet', lead: '', text: bullet[1].replace(/\*\*/g, '') },
      );
      continue;
    }
    blocks.push({ type: 'paragraph', text: line.replace(/\*\*/g, '') });
  }
  return blocks;
}

// Release notes as escaped markup: the notes come from the build or the update feed, and none of
// their text is ever interpreted as HTML.
function releaseNotesHtml(markdown) {
  const blocks = parseReleaseNotes(markdown);
  if (!blocks.length) return '<p>Fixes and improvements to keep kivo running smoothly.</p>';
  let html = '';
  let inList = false;
  for (const block of blocks) {
    if (block.type === 'bullet' && !inList) {
      html += '<ul>';
      inList = true;
    } else if (block.type !== 'bullet' && inList) {
      html += '</ul>';
      inList = false;
    }
    if (block.type === 'heading') html += '<h3>' + escapeHtml(block.text) + '</h3>';
    else if (block.type === 'paragraph') html += '<p>' + escapeHtml(block.text) + '</p>';
    else html += '<li>' + (block.lead ? '<strong>' + escapeHtml(block.lead) + '</strong> ' : '') + escapeHtml(block.text) + '</li>';
  }
  if (inList) html += '</ul>';
  return html;
}

async function installedReleaseNotes(version) {
  if (!version) return '';
  if (installedNotesCache.has(version)) return installedNotesCache.get(version);
  let text = '';
  try {
    const response = await fetch('release-notes/' + encodeURIComponent(version) + '.md');
    text = response.ok ? await response.text() : '';
  } catch {
    text = '';
  }
  installedNotesCache.set(version, text);
  return text;
}

function updatePending() {
  return !!updateState && ['available', 'downloading', 'ready'].includes(updateState.state);
}

async function syncWhatsNewPill() {
  const button = $('#whats-new');
  if (!button) return;
  const notes = appVersion ? await installedReleaseNotes(appVersion) : '';
  button.hidden = updatePending() || !notes;
}

function syncCheckUpdatesItem(state) {
  const item = $('#menu-check-updates');
  if (!item) return;
  if (state === 'checking') {
    item.textContent = 'Checking for updates…';
    item.disabled = true;
  } else if (state === 'downloading') {
    item.textContent = 'Downloading update…';
    item.disabled = true;
  } else {
    item.textContent = 'Check for updates';
    item.disabled = false;
  }
}

function paintUpdateCard() {
  const card = $('#update-card');
  if (!card) return;
  const state = updateState && updateState.state;
  const version = (updateState && updateState.version) || '';
  card.hidden = !['ready', 'available', 'downloading'].includes(state);
  card.disabled = state === 'downloading';
  card.dataset.state = state || 'idle';
  card.textContent =
    state === 'ready'
      ? 'Restart to update to ' + version
      : state === 'available'
        ? 'Install kivo ' + version
        : state === 'downloading'
          ? 'Downloading kivo ' + version + '…'
          : '';
}

function handleUpdateStatus(status) {
  if (!status || typeof status.state !== 'string') return;
  updateState = status;
  paintUpdateCard();
  syncWhatsNewPill();
  syncCheckUpdatesItem(status.state);
  if (!status.manual) return;
  if (typeof status.error === 'string' && status.error) {
    notify(status.error, 'error');
    return;
  }
  const version = status.version || '';
  switch (status.state) {
    case 'up_to_date':
      notify('You’re on the latest version (' + (status.current_version || appVersion || '') + ').', 'info');
      break;
    case 'downloading':
      notify('Downloading kivo ' + version + '…', 'info');
      break;
    case 'idle':
      notify('kivo is already checking for updates. Try again in a moment.', 'info');
      break;
    case 'ready':
    case 'available':
      if (!captureBusy()) openUpdateModal('available');
      else if (status.state === 'ready') notify('kivo ' + version + ' is ready — restart to update.', 'info');
      else notify('kivo ' + version + ' is available — install it from the sidebar.', 'info');
      break;
    case 'unsupported':
      notify('Opening the download page in your browser…', 'info');
      openExternal(API_BASE + '/download');
      break;
    default:
      break;
  }
}

function closeUpdateModal() {
  if (!updateModal) return;
  const { layer, returnFocus } = updateModal;
  updateModal = null;
  layer.remove();
  giveFocusBack(returnFocus);
}

async function openUpdateModal(mode, version, notes) {
  if (updateModal) return;
  const available = mode === 'available';
  const shownVersion = version || (available ? updateState && updateState.version : appVersion) || '';
  let text = notes;
  if (text === undefined || text === null) text = available ? (updateState && updateState.notes) || '' : await installedReleaseNotes(shownVersion);
  if (updateModal) return;
  const needsInstall = !updateState || updateState.state !== 'ready';
  const returnFocus = document.activeElement;
  const body = el('div', { class: 'release-notes' });
  body.innerHTML = releaseNotesHtml(text);
  const buttons = el('div', { class: 'dialog-buttons' });
  let primary;
  if (available) {
    buttons.append(el('button', { type: 'button', class: 'button', text: 'Later', onclick: closeUpdateModal }));
    primary = el('button', {
      type: 'button',
      class: 'button primary',
      text: needsInstall ? 'Install update' : 'Restart to update',
      onclick: () => {
        closeUpdateModal();
        invoke(needsInstall ? 'install_update' : 'restart_to_update').catch(() => {});
      },
    });
  } else {
    primary = el('button', { type: 'button', class: 'button primary', text: 'Got it', onclick: closeUpdateModal });
  }
  buttons.append(primary);
  const dialog = el(
    'div',
    { class: 'dialog whats-new', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'whats-new-title' },
    el('span', { class: 'badge', text: available ? 'Ready to install · ' + shownVersion : 'Updated to ' + shownVersion }),
    el('h2', { id: 'whats-new-title', text: 'What’s new in kivo ' + majorMinor(shownVersion) }),
    el('p', {
      class: 'subtitle',
      text: !available
        ? 'You’re on the latest version. Here’s what changed.'
        : needsInstall
          ? 'Install it when you’re between meetings; your notes are safe.'
          : 'Downloaded in the background. It goes in when kivo restarts, so restart when you’re between meetings; your notes are safe.',
    }),
    body,
    buttons,
  );
  const layer = el('div', { class: 'modal-layer', id: 'update-modal' }, dialog);
  layer.addEventListener('click', (event) => {
    if (event.target === layer) closeUpdateModal();
  });
  holdDialogKeys(layer, dialog, closeUpdateModal);
  updateModal = { layer, returnFocus };
  document.body.append(layer);
  primary.focus();
}

async function maybeShowWhatsNew() {
  if (whatsNewShown || !appVersion || !getToken()) return;
  const seen = store.get('kivo.release_notes_seen');
  if (seen === appVersion) return;
  // A member who signed in during this run (a fresh install) is not shown the notes, nor is one
  // whose seen version is as new as the running one (a downgrade); a member already signed in
  // who has seen no version yet is shown them.
  if (signedInThisSession || (seen && !versionNewer(appVersion, seen))) {
    store.set('kivo.release_notes_seen', appVersion);
    return;
  }
  if (captureBusy()) {
    clearTimeout(whatsNewTimer);
    whatsNewTimer = setTimeout(maybeShowWhatsNew, 30000);
    return;
  }
  const notes = await installedReleaseNotes(appVersion);
  if (!notes) {
    store.set('kivo.release_notes_seen', appVersion);
    return;
  }
  if (whatsNewShown || captureBusy()) return;
  whatsNewShown = true;
  store.set('kivo.release_notes_seen', appVersion);
  openUpdateModal('installed', appVersion, notes);
}

// ---- Platform ---------------------------------------------------------------------------------

function osName() {
  const platform = document.documentElement.dataset.platform;
  return platform === 'windows' ? 'Windows' : platform === 'linux' ? 'Linux' : 'macOS';
}

async function applyPlatformChrome() {
  const root = document.documentElement;
  let platform = /Windows/i.test(navigator.userAgent) ? 'windows' : /Linux/i.test(navigator.userAgent) ? 'linux' : 'macos';
  root.dataset.platform = platform;
  let hotkey = true;
  if (bridge()) {
    try {
      const answer = await invoke('app_platform');
      if (typeof answer === 'string' && answer) platform = answer;
    } catch {
      // The user agent's guess stands.
    }
    root.dataset.platform = platform;
    try {
      hotkey = (await invoke('new_note_hotkey_live')) !== false;
    } catch {
      hotkey = true;
    }
  }
  // Speaker names cannot be read from meeting apps on this platform.
  applyNamesPlatform(platform);
  KivoPlatformCopy.install(KivoPlatformCopy.wordsFor(platform), document, { hotkey });
}

// ---- Account menu and shell wiring ------------------------------------------------------------

function closeAccountMenu(returnFocus) {
  const menu = $('#account-menu');
  if (!menu || menu.hidden) return;
  menu.hidden = true;
  $('#account-button').setAttribute('aria-expanded', 'false');
  if (returnFocus) $('#account-button').focus();
}

function toggleAccountMenu() {
  const menu = $('#account-menu');
  if (!menu.hidden) {
    closeAccountMenu(false);
    return;
  }
  menu.hidden = false;
  $('#account-button').setAttribute('aria-expanded', 'true');
  const first = $$('[role="menuitem"]', menu).find((item) => !item.hidden && !item.disabled);
  if (first) first.focus();
}

let shellChromeWired = false;

function wireShellChrome() {
  if (shellChromeWired) return;
  shellChromeWired = true;
  const well = $('#user-well');
  well.addEventListener('click', (event) => {
    if (event.target.closest('#sync-status')) return;
    if (event.target.closest('#account-menu')) return;
    toggleAccountMenu();
  });
  document.addEventListener('click', (event) => {
    if (!event.target.closest('#user-well')) closeAccountMenu(false);
  });
  $('#account-menu').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeAccountMenu(true);
    else moveInMenu($('#account-menu'), event);
  });
  $('#account-menu').addEventListener('click', (event) => {
    const item = event.target.closest('[role="menuitem"]');
    if (!item) return;
    const action = item.dataset.action;
    // An item that leaves the member where they were gives the focus back to the account button
    // (Preferences when its dialog closes): the item that held it is gone with the menu.
    closeAccountMenu(action === 'preferences' || action === 'appearance' || action === 'check-updates');
    if (action === 'preferences') openDesktopPreferences();
    else if (action === 'check-updates') {
      syncCheckUpdatesItem('checking');
      invoke('check_for_updates').catch(() => syncCheckUpdatesItem(updateState && updateState.state));
    } else if (action === 'appearance') applyTheme(document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark', true);
    else if (action === 'logout') signOut();
    else if (action === 'granola-import') openGranolaImport();
    else if (action === 'fluency') switchView('fluency');
    else if (action === 'goals') switchView('goals');
  });
  $('#whats-new').addEventListener('click', () => openUpdateModal('installed'));
  $('#update-card').addEventListener('click', () => {
    const state = updateState && updateState.state;
    if (state === 'ready' || state === 'available') openUpdateModal('available');
  });
  for (const tab of $$('[data-library-tab]')) tab.addEventListener('click', () => openLibrary(tab.dataset.libraryTab));
}
