// Main page: the view switch, the Library header and the sidebar's vault chip.

let detailOrigin = 'meetings';
let libraryTab = 'templates';

const LIBRARY_TABS = {
  templates: 'Reusable agendas. Build your own, borrow one the workspace shares, or start from kivo’s library.',
  recipes: 'Prompts you can run on your meetings. Type / in any Ask box to run one.',
  ideas: 'Things worth telling your team about, waiting for you.',
  drafts: 'Stories you’re still shaping.',
  posted: 'Stories you’ve shared with your team.',
};
const STORY_TABS = new Set(['ideas', 'drafts', 'posted']);
const ORIGIN_LABELS = {
  home: 'Meetings',
  meetings: 'All meetings',
  actions: 'Action items',
  templates: 'Library',
  recipes: 'Library',
  fluency: 'AI fluency',
  goals: 'Goals',
  stories: 'Stories',
  folder: 'Folder',
  series: 'Series',
};

// Hooks later features set: each view refreshes or draws itself on arrival, and may name the label
// of its Back button (an open folder, a series, a space).
const viewArrivals = {};
let backLabelHook = null;
let leavingStoriesHook = null;
let hideCaptureSheetHook = null;
let storiesCapabilityOn = false;
let recipesEnabled = false;

function currentView() {
  return $('#app').dataset.view;
}

function libraryTabAvailable(tab) {
  if (!(tab in LIBRARY_TABS)) return false;
  if (tab === 'recipes') return recipesEnabled;
  if (STORY_TABS.has(tab)) return storiesCapabilityOn;
  return true;
}

function openLibrary(tab) {
  let target = tab || libraryTab;
  if (!libraryTabAvailable(target)) target = 'templates';
  libraryTab = target;
  if (STORY_TABS.has(target) && typeof openStoriesTab === 'function') openStoriesTab(target);
  else switchView(STORY_TABS.has(target) ? 'stories' : target);
  syncLibraryHead();
}

function syncLibraryHead() {
  const view = currentView();
  const head = $('#library-head');
  const inLibrary = view === 'templates' || view === 'recipes' || view === 'stories';
  head.hidden = !inLibrary;
  if (!inLibrary) return;
  // Story sources and Voice are tools beside the tabs: while one shows, no tab is lit.
  const screen = view === 'stories' && typeof stories === 'object' && stories ? stories.screen : null;
  const tool = screen === 'sources' || screen === 'voice';
  const tab = tool ? null : view === 'stories' ? (STORY_TABS.has(libraryTab) ? libraryTab : 'ideas') : view;
  for (const button of $$('[data-library-tab]')) {
    button.hidden = !libraryTabAvailable(button.dataset.libraryTab);
    button.setAttribute('aria-selected', button.dataset.libraryTab === tab ? 'true' : 'false');
  }
  if (typeof storiesMarkTools === 'function' && typeof stories === 'object' && stories) storiesMarkTools();
  const subtitle = $('#library-subtitle');
  subtitle.textContent = (tab && LIBRARY_TABS[tab]) || '';
  subtitle.hidden = !subtitle.textContent;
}

// The sidebar entry a view belongs to: Meetings is Home, and the meetings list, a series, a folder
// and a meeting opened from them sit under it.
function railDestination(view) {
  if (view === 'meetings' || view === 'series' || view === 'folder') return 'home';
  if (view === 'templates' || view === 'recipes' || view === 'stories') return 'library';
  if (view === 'detail') return detailOrigin === 'actions' ? 'actions' : 'home';
  return view;
}

// Lights one sidebar entry: a space page lights its space instead of Meetings, and leaving it by any
// path puts the light back.
function paintRailCurrent(view) {
  const space = typeof currentSpaceKey === 'function' ? currentSpaceKey() : null;
  const destination = space ? null : railDestination(view);
  for (const item of $$('[data-nav]')) {
    if (item.dataset.nav === destination) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  for (const item of $$('#spaces [data-space]')) {
    if (item.dataset.space === space) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
}

// A Back button is named after where it returns: the open folder, series or space when the origin
// shows one, else the origin's own name.
function backLabel(origin) {
  const custom = typeof backLabelHook === 'function' ? backLabelHook(origin) : null;
  return custom || ORIGIN_LABELS[origin] || 'All meetings';
}

function switchView(view) {
  if (view === 'library') {
    openLibrary();
    return;
  }
  const section = $('section.view[data-view="' + view + '"]');
  if (!section) return;
  const from = currentView();
  if (view === 'detail' && from !== 'detail') detailOrigin = from;
  if (from === 'stories' && view !== 'stories' && typeof leavingStoriesHook === 'function') leavingStoriesHook();
  if (typeof hideCaptureSheetHook === 'function') hideCaptureSheetHook();
  for (const other of $$('section.view')) {
    const active = other === section;
    other.hidden = !active;
    other.classList.toggle('active', active);
  }
  $('#app').dataset.view = view;
  // The views share one scrolling column: a view arrives at its top, not where the last one was
  // left (a meeting that re-opens itself puts its own place back once painted).
  if (view !== from) $('#content').scrollTop = 0;
  paintRailCurrent(view);
  syncLibraryHead();
  if (view === 'detail') $('#detail-back').textContent = backLabel(detailOrigin);
  const arrive = viewArrivals[view];
  if (typeof arrive === 'function') {
    try {
      arrive();
    } catch (error) {
      console.warn('[kivo] view', view, error);
    }
  }
  // Whatever switched the view (the sidebar, the tray, a notification, a link), the search
  // dropdown belongs to the screen that was left.
  if (typeof closeSearchForViewSwitch === 'function') closeSearchForViewSwitch();
  if (typeof askFollowView === 'function') askFollowView();
}

const DWELN_TIP_DAYS_MS = 14 * 24 * 60 * 60 * 1000;
let dwelnDismissedThisRun = false;

function paintDwelnSide(dweln) {
  const slot = $('#dweln-slot');
  if (!slot) return;
  slot.replaceChildren();
  if (!dweln || typeof dweln !== 'object' || !dweln.eligible) return;
  const href = BUILT_IN_WEB_ORIGIN() + '/me/integrations';
  const savingOff = dweln.save_available === true && !dweln.saving;
  const link = (cls, text) =>
    el('a', { class: 'dweln-chip ' + cls, href, onclick: (event) => { event.preventDefault(); openExternal(href); } },
      el('img', { src: 'dweln-mark.svg', alt: '' }), text);
  if (dweln.connected && savingOff) slot.append(link('amber', '· Saving off'));
  else if (dweln.connected) slot.append(link('green', '· Connected'));
  else {
    const dismissedAt = Number(store.get('kivo.dweln_tip_dismissed_at'));
    if (dwelnDismissedThisRun || (Number.isFinite(dismissedAt) && Date.now() - dismissedAt < DWELN_TIP_DAYS_MS)) return;
    slot.append(
      link('connect', 'Connect'),
      el('button', {
        type: 'button', class: 'dweln-dismiss', 'aria-label': 'Dismiss',  text: '×',
        onclick: () => {
          if (!store.set('kivo.dweln_tip_dismissed_at', String(Date.now()))) dwelnDismissedThisRun = true;
          slot.replaceChildren();
        },
      }),
    );
  }
}

// The service's web pages share the API's origin.
function BUILT_IN_WEB_ORIGIN() {
  return API_BASE;
}

// The member record's parts this frame draws: the vault chip and the account menu's entries that
// the member's capabilities allow.
function paintMemberCapabilities(record) {
  const capabilities = (record && record.capabilities) || {};
  const show = { 'granola-import': capabilities.granola_import === true, fluency: capabilities.ai_fluency === true, goals: capabilities.goals === true };
  for (const [action, shown] of Object.entries(show)) {
    const item = $('#account-menu [data-action="' + action + '"]');
    if (item) item.hidden = !shown;
  }
}

onMemberRecord((record) => {
  paintDwelnSide(record.dweln);
  paintMemberCapabilities(record);
});
onMemberReset(() => {
  paintDwelnSide(null);
  paintMemberCapabilities(null);
});
