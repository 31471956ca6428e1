// Main page start-up: runs once when the markup is ready, in a fixed order.

// The saved zoom applies before anything paints.
restoreZoom();
applyTheme(storedTheme() || systemTheme(), false);

const PORTAL_LINKS = { integrations: '/me/integrations', settings: '/me/settings', guide: '/me/guide', report: '/me/report' };

function applyRailCollapsed(collapsed) {
  $('#app').classList.toggle('rail-collapsed', collapsed);
  const brand = $('#brand');
  brand.setAttribute('aria-label', collapsed ? 'Expand sidebar' : 'Meetings');
  brand.title = collapsed ? 'Expand sidebar' : 'Meetings';
  const toggle = $('#rail-collapse');
  toggle.setAttribute('aria-label', collapsed ? 'Expand sidebar' : 'Collapse sidebar');
  toggle.title = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
  // A collapsed rail shows icons alone, so each says its name on hover; an open one shows the
  // names already, and a tooltip repeating one would only cover the item below it.
  for (const item of $$('.rail-item[data-nav]')) {
    if (collapsed) item.title = item.querySelector('.rail-label').textContent;
    else item.removeAttribute('title');
  }
}

function setRailCollapsed(collapsed) {
  applyRailCollapsed(collapsed);
  store.set('kivo.rail_collapsed', collapsed ? '1' : '0');
}

function wireKeys() {
  document.addEventListener('keydown', (event) => {
    if (handleZoomKey(event)) return;
    if (railScrollKey(event)) return;
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const key = event.key.toLowerCase();
    if (key === 'k') {
      event.preventDefault();
      focusMeetingSearch();
    } else if (key === 'j' && getToken()) {
      event.preventDefault();
      toggleAsk();
    }
  });
}

// The sidebar keeps the focus after a click on it, and it does not scroll itself: the keys that
// scroll a page (PageUp, PageDown, Ctrl+Home, Ctrl+End) pressed there scroll the view beside it.
function railScrollKey(event) {
  const target = event.target;
  if (!(target instanceof Element) || !target.closest('#rail') || target.closest('input, textarea, select, [contenteditable]')) return false;
  if (event.altKey || event.shiftKey || event.metaKey) return false;
  const content = $('#content');
  if (!content) return false;
  const page = Math.max(40, content.clientHeight * 0.9);
  const to = {
    PageDown: event.ctrlKey ? null : content.scrollTop + page,
    PageUp: event.ctrlKey ? null : content.scrollTop - page,
    End: event.ctrlKey ? content.scrollHeight : null,
    Home: event.ctrlKey ? 0 : null,
  }[event.key];
  if (to === null || to === undefined) return false;
  event.preventDefault();
  content.scrollTop = to;
  return true;
}

function wireLinks() {
  // The page never navigates away: every link click is the page's own. Web links open in the system
  // browser; any other address (mailto:, file:, one relative to the page) is refused with words, as
  // the web view would otherwise replace the whole app with it.
  document.addEventListener('click', (event) => {
    const anchor = event.target.closest && event.target.closest('a[href]');
    if (!anchor) return;
    // A link whose own handler already took the click (and opened it) is not opened a second time.
    if (event.defaultPrevented) return;
    event.preventDefault();
    openExternal(anchor.getAttribute('href') || '');
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const row = event.target;
    if (row && row.getAttribute && row.getAttribute('role') === 'button' && row === document.activeElement && row.tagName !== 'BUTTON') {
      event.preventDefault();
      row.click();
    }
  });
}

function onBackendEvent(name, handler) {
  return listen(name, (payload) => {
    try {
      handler(payload);
    } catch (error) {
      console.warn('[kivo] event', name, error);
    }
  });
}

// Backend events whose features come later register their handlers here by name.
const backendEventHandlers = {};
const BACKEND_EVENTS = [
  'capture-partial', 'capture-partial-retired', 'capture-partial-delta', 'capture-state', 'capture-warning',
  'capture-session-needed', 'capture-provider-refusal', 'quit-requested', 'recorder-stop-requested',
  'recorder-ready', 'hotkey-new-note', 'tray-new-note', 'tray-open', 'tray-now-meeting', 'tray-join-meeting',
  'tray-open-meeting', 'tray-stale', 'tray-open-recording', 'tray-open-settings', 'tray-open-desktop-preferences',
  'call-take-notes', 'call-not-now',
];

async function wireBackendEvents() {
  if (!bridge()) return;
  backendEventHandlers['capture-provider-refusal'] = (payload) => reportProviderRefusal(payload);
  backendEventHandlers['tray-open'] = (payload) => {
    // The tray names the view as a plain string ("home", "actions"); an object with `view` is read too.
    const named = typeof payload === 'string' ? payload : payload && (payload.view || payload.name);
    const view = named || 'actions';
    if ($('section.view[data-view="' + view + '"]')) switchView(view);
  };
  backendEventHandlers['tray-open-settings'] = () => openExternal(API_BASE + PORTAL_LINKS.settings);
  backendEventHandlers['tray-open-desktop-preferences'] = () => openDesktopPreferences();
  const pending = BACKEND_EVENTS.map((name) =>
    onBackendEvent(name, (payload) => {
      const handler = backendEventHandlers[name];
      if (typeof handler === 'function') handler(payload);
    }),
  );
  pending.push(onBackendEvent('update-restart-blocked', () =>
    notify('Finish your notes first — kivo will update the next time it restarts.', 'info')));
  await onBackendEvent('update-status', handleUpdateStatus);
  invoke('update_status').catch(() => {});
  await Promise.all(pending);
  invoke('clear_record_ask').catch(() => {});
}

async function wireSignin() {
  $('#signin-slack').addEventListener('click', () => startSignin(SIGNIN_PATHS.slack));
  $('#signin-microsoft').addEventListener('click', () => startSignin(SIGNIN_PATHS.microsoft));
  $('#signin-copy').addEventListener('click', () => copySigninLink());
  if (!bridge()) return;
  await listen('auth-token', async (payload) => {
    await handleAuthPayload(payload);
    invoke('take_pending_auth').catch(() => {});
  });
  try {
    const waiting = await invoke('take_pending_auth');
    if (waiting) await handleAuthPayload(waiting);
  } catch {
    // Nothing waiting.
  }
}

async function start() {
  // The end-to-end tests check that this hashed script ran.
  document.documentElement.dataset.hashedScript = 'ran';
  await applyPlatformChrome();
  wireLoginStartup();
  if (bridge()) invoke('set_tray_title_shown', { shown: store.get('kivo.menuBarMeeting') !== '0' }).catch(() => {});
  for (const link of $$('[data-portal]')) {
    const path = PORTAL_LINKS[link.dataset.portal];
    if (!path) continue;
    link.href = API_BASE + path;
    link.title = 'Opens ' + link.textContent.trim() + ' in your browser';
  }
  for (const item of $$('[data-nav]')) item.addEventListener('click', () => switchView(item.dataset.nav));
  wireKeys();
  wireShellChrome();
  applyRailCollapsed(store.get('kivo.rail_collapsed') === '1');
  $('#rail-collapse').addEventListener('click', () => setRailCollapsed(!$('#app').classList.contains('rail-collapsed')));
  $('#brand').addEventListener('click', () => {
    if ($('#app').classList.contains('rail-collapsed')) setRailCollapsed(false);
    else switchView('home');
  });
  $('#detail-back').addEventListener('click', () => switchView(detailOrigin));
  $('#new-meeting').addEventListener('click', () => openNewMeeting());
  wireLinks();
  wireSearch();
  wireMenus();
  wirePageTabWrap();
  wireAsk();
  wireCaptureFlow();
  wireTrayHandover();
  await wireSignin();
  await wireBackendEvents();

  // Reads the program's version; fills the version pill and may offer What's new.
  const b = bridge();
  if (b && b.app && typeof b.app.getVersion === 'function') {
    b.app.getVersion().then((version) => {
      appVersion = String(version);
      $('#version-number').textContent = appVersion;
      $('#version').textContent = 'Version ' + appVersion;
      syncWhatsNewPill();
      maybeShowWhatsNew();
    }, () => {});
  }

  await hydrateToken();
  if (!getToken()) {
    showSignin();
    // Nobody is signed in: the tray drops any agenda, reminders and title an earlier run left.
    clearTrayState();
  } else {
    hideSignin();
    wireAskReopen();
    refreshSignedInViews();
    refreshMe();
    recoverPendingCaptures().then(() => drainOutbox());
    pruneOrphanedFailures();
  }
  showCaptureRescueNotice();
  setSync('ok');
  if (typeof syncCallDetection === 'function') syncCallDetection();

  setInterval(() => drainOutbox(), 30000);
  setInterval(() => {
    const view = currentView();
    if (view === 'home') refreshSignedInViews(['home']);
    else if (view === 'meetings' && getToken()) refreshSignedInViews(['meetings']);
  }, HOME_REFRESH_MS);
  document.documentElement.dataset.ready = 'true';
}

// The page's scripts are deferred, so the browser fetches them side by side; they run in order once
// the document is parsed, and DOMContentLoaded follows the last. Start waits for it, so that every
// script has run, unless it has already passed.
if (document.readyState === 'complete' || performance.getEntriesByType('navigation')[0]?.domContentLoadedEventStart > 0) start();
else document.addEventListener('DOMContentLoaded', start, { once: true });
