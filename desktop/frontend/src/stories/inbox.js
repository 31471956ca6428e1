// Story sources inbox: points the backend's work-notes store at the signed-in member, keeps the
// workspace word list and the consent state current, loads the held seeds, paints the badge and the
// tray row, and draws the inbox screen with its consent card. The notes, their redaction, their seen
// time, the shelf and the ticks live in the backend; the pane draws the snapshot every command
// returns and sends the member's choices back.
'use strict';

const STORIES_TERMS_MAX_AGE_MS = 1800000;
const STORIES_SOURCES_REFRESH_MS = 120000;
const STORIES_HELD_PREFIX = 'held-';
const STORIES_CONSENT_UNKNOWN = 'kivo couldn’t check whether notes from this Mac are still on, so nothing was changed. It tries again shortly.';
const STORIES_SWITCHED_OFF = 'Notes from this Mac are off. Anything not sent was deleted.';
const STORIES_REFRESH_CUT_SHORT = 'Checking your recent work took too long, so Kivo stopped. It reads the rest next time.';

let storiesSourcesGeneration = 0;

function storiesInboxState() {
  return {
    view: 'sort', group: 'theme', selected: new Set(), anchor: null, cursor: null, drawer: null,
    filter: { q: '', project: '', source: '', when: '', from: '', to: '' },
    lastSkipped: [], asking: null,
    seenTimers: new Map(), seenRatio: new Map(), seenQueue: new Set(), seenSending: new Set(), seenFlush: null, observer: null,
    heldSeen: new Set(), heldRead: new Map(),
    confirm: null, countdown: null, reading: new Map(),
    announced: null,
  };
}

function storiesSourcesEmpty() {
  return {
    owner: null, snap: null, ready: false, consent: null, consentUnknown: false, consentFailed: false,
    rollups: false, draftOnSend: null, weeklySlot: false, hookOff: false, connector: false,
    held: null, termsAt: 0, notice: '', noticeIdeas: false, busy: false, editing: null, seedForm: false,
    focus: null, bearer: null, loading: false, inbox: storiesInboxState(), whereOpen: false,
  };
}

function storiesSrc() {
  if (!stories.sources) stories.sources = storiesSourcesEmpty();
  return stories.sources;
}

function storiesSameOwner(a, b) {
  return !!a && !!b && a.tenantId === b.tenantId && a.memberId === b.memberId;
}

function storiesIsSnapshot(value) {
  return !!value && typeof value === 'object' && Array.isArray(value.notes) && 'badge' in value;
}

function storiesAdoptSnapshot(out) {
  const snap = out && typeof out === 'object' && storiesIsSnapshot(out.snapshot) ? out.snapshot : storiesIsSnapshot(out) ? out : null;
  if (snap) storiesSrc().snap = snap;
  return snap;
}

// One Story-sources command: adopts a returned snapshot, repaints the badge and words a failure.
async function storiesSourcesInvoke(command, args) {
  const src = storiesSrc();
  try {
    const out = await invoke(command, args || {});
    if (stories.sources !== src) return { ok: false, out: null, stale: true };
    storiesAdoptSnapshot(out);
    storiesPaintSourcesBadge();
    return { ok: true, out };
  } catch (error) {
    const text = typeof error === 'string' ? error : error && error.message;
    if (stories.sources === src) src.notice = typeof text === 'string' && text ? text : STORIES_FALLBACK_MESSAGE;
    return { ok: false, out: null, error: typeof text === 'string' ? text : '' };
  }
}

// ---- Signing the store in and out -------------------------------------------------------------------------

async function storiesSyncSources(me) {
  const src = storiesSrc();
  const caps = (me && me.capabilities) || {};
  src.ready = stories.enabled && caps.story_sources === true;
  src.rollups = caps.story_rollups === true;
  src.draftOnSend = typeof caps.story_draft_on_send === 'boolean' ? caps.story_draft_on_send : null;
  src.weeklySlot = caps.story_weekly_slot === true;
  src.hookOff = caps.story_seed_hook === false;
  src.connector = stories.enabled && caps.story_connector === true;
  if (!stories.enabled || !me || me.tenant_id == null || me.id == null) {
    storiesSourcesSignOut();
    return;
  }
  const generation = ++storiesSourcesGeneration;
  const bearer = getToken();
  const owner = { tenantId: String(me.tenant_id), memberId: String(me.id) };
  let out;
  try {
    out = await invoke('story_sources_sign_in', {
      tenantId: owner.tenantId, memberId: owner.memberId, ready: src.ready, generation, hook: caps.story_seed_hook !== false,
    });
  } catch {
    return;
  }
  if (getToken() !== bearer || generation !== storiesSourcesGeneration || stories.sources !== src) return;
  storiesAdoptSnapshot(out);
  if (!storiesSameOwner(src.owner, owner)) {
    src.held = null;
    src.owner = owner;
  }
  src.bearer = bearer;
  if (src.ready) {
    await storiesSourcesScan();
    await storiesLoadHeld();
  } else {
    await storiesSourcesForgetIfWithdrawn();
    if (src.connector) await storiesLoadHeld();
    else src.held = null;
  }
  storiesPaintSourcesBadge();
  // The inbox may be open: switching notes on signs the store in again, and its first scan lands here.
  if (stories.screen === 'sources') storiesRedrawIfIdle();
  storiesWeeklyCheck();
}

function storiesSourcesSignOut() {
  if (typeof storiesThemesBump === 'function') storiesThemesBump();
  const old = stories.sources;
  if (old && old.inbox) {
    if (typeof storiesCountdownCancel === 'function') storiesCountdownCancel(true);
    if (typeof storiesStopObservers === 'function') storiesStopObservers();
    if (storiesToastState) storiesToastShow(null);
  }
  stories.sources = storiesSourcesEmpty();
  const generation = ++storiesSourcesGeneration;
  if (bridge()) invoke('story_sources_sign_out', { generation }).catch(() => {});
  storiesPaintSourcesBadge();
}

// Whether a consent answer says, in so many words, that the member's notes must go. Anything that
// is not a consent object with those fields is unknown, and unknown never deletes anything.
function storiesConsentVerdict(consent) {
  if (!consent || typeof consent !== 'object' || Array.isArray(consent)) return 'unknown';
  if (consent.needs_renewal === true) return 'keep';
  if (consent.granted === true && consent.desktop_source_enabled === true) return 'keep';
  if (consent.granted === false || consent.desktop_source_enabled === false) return 'withdrawn';
  return 'unknown';
}

async function storiesSourcesForgetIfWithdrawn() {
  const src = storiesSrc();
  if (src.ready || !src.owner) return;
  const owner = src.owner;
  const bearer = getToken();
  const answer = await storiesRequest('/consent', 'GET');
  if (!answer.ok || getToken() !== bearer || stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
  const verdict = storiesConsentVerdict(answer.raw === '' ? null : answer.data);
  if (verdict === 'unknown') {
    src.consentUnknown = true;
    src.notice = STORIES_CONSENT_UNKNOWN;
    return;
  }
  src.consentUnknown = false;
  src.consent = answer.data;
  if (verdict === 'withdrawn') await storiesSourcesWithdrawFor(owner);
}

async function storiesSourcesWithdrawFor(owner) {
  if (typeof storiesThemesBump === 'function') storiesThemesBump();
  if (typeof storiesThemesForget === 'function') storiesThemesForget(owner);
  return storiesSourcesInvoke('story_sources_withdraw', { tenantId: owner.tenantId, memberId: owner.memberId });
}

// ---- Scanning ---------------------------------------------------------------------------------------------

async function storiesSourcesScan() {
  const src = storiesSrc();
  if (!src.ready) return;
  const owner = src.owner;
  const stale = !src.snap || src.snap.terms_loaded === false || Date.now() - src.termsAt > STORIES_TERMS_MAX_AGE_MS;
  if (stale && owner) {
    const bearer = getToken();
    const terms = await storiesRequest('/redaction-terms', 'GET');
    if (getToken() !== bearer || stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
    if (!terms.ok) {
      if (terms.status === 403) src.ready = false;
      return;
    }
    try {
      const out = await invoke('story_sources_set_terms', { terms: terms.data, tenantId: owner.tenantId, memberId: owner.memberId });
      if (stories.sources !== src) return;
      storiesAdoptSnapshot(out);
    } catch {
      return;
    }
    src.termsAt = Date.now();
  }
  if (!src.consent) {
    const consent = await storiesRequest('/consent', 'GET');
    if (stories.sources !== src) return;
    if (consent.ok && storiesConsentVerdict(consent.data) !== 'unknown') src.consent = consent.data;
  }
  try {
    const out = await invoke('story_sources_refresh', { prompts: !!(src.consent && src.consent.capture_prompts_enabled) });
    if (stories.sources === src) {
      storiesAdoptSnapshot(out);
      // The refresh's deadline passed: what it read is in, the rest waits for the next refresh.
      if (out && out.cut_short === true) src.notice = STORIES_REFRESH_CUT_SHORT;
    }
  } catch {
    // The last list stays.
  }
  storiesPaintSourcesBadge();
}

async function storiesSourcesTick() {
  const src = storiesSrc();
  if (src.ready) {
    await storiesSourcesScan();
    await storiesLoadHeld();
  } else if (src.connector) {
    await storiesLoadHeld();
  } else if (src.consentUnknown) {
    await storiesSourcesForgetIfWithdrawn();
  }
  if (stories.screen === 'sources') storiesRedrawIfIdle();
  storiesWeeklyCheck();
}

// ---- Opening the inbox --------------------------------------------------------------------------------------

async function storiesLoadSources() {
  storiesStopPoll();
  const src = storiesSrc();
  storiesLoadCopy();
  storiesLoadWeeklyMute();
  src.loading = true;
  src.consentFailed = false;
  storiesRender();
  const answer = await storiesRequest('/consent', 'GET');
  if (stories.sources !== src) return;
  if (!answer.ok) {
    src.loading = false;
    src.consentFailed = true;
    storiesRender();
    return;
  }
  if (storiesConsentVerdict(answer.data) === 'unknown' && !('ready' in answer.data)) {
    src.consentUnknown = true;
    src.notice = STORIES_CONSENT_UNKNOWN;
  } else {
    src.consentUnknown = false;
    src.consent = answer.data;
    src.ready = stories.enabled && answer.data.ready === true;
  }
  if (src.ready) {
    await storiesSourcesScan();
    await storiesLoadHeld();
  } else {
    if (bridge()) await storiesSourcesInvoke('story_sources_list');
    if (src.connector) await storiesLoadHeld();
  }
  if (stories.sources !== src) return;
  src.loading = false;
  if (stories.screen === 'sources' && currentView() === 'stories') storiesRender();
}

// ---- Held seeds -----------------------------------------------------------------------------------------------

async function storiesTextHash(title, body) {
  try {
    const hex = await invoke('story_text_hash', { title, body });
    if (typeof hex === 'string' && /^[0-9a-f]{64}$/.test(hex)) return hex;
  } catch {
    // The webview hashes the same text.
  }
  return sha256Hex(String(title) + '\n' + String(body));
}

async function storiesHeldRow(row, inbox) {
  const via = String(row.via || '').toLowerCase();
  const id = STORIES_HELD_PREFIX + row.id;
  const title = typeof row.title === 'string' ? row.title : '';
  const text = typeof row.body === 'string' ? row.body : '';
  const hash = await storiesTextHash(title, text);
  const read = inbox.heldRead.get(id);
  const skipped = row.skipped_at ? Date.parse(row.skipped_at) : NaN;
  return {
    id, held: true, source: 'held', signalId: row.id, via,
    source_label: via === 'chatgpt' ? 'ChatGPT' : 'Claude',
    label: row.label || storiesT(via === 'chatgpt' ? 'row.by_chatgpt' : 'row.by_claude'),
    title, text, project: row.project || '',
    occurred_at: row.received_at || row.occurred_at || '',
    summary: row.removed && typeof row.removed === 'object' && !Array.isArray(row.removed) ? row.removed : {},
    eye: [], needs_eye: false, written_by: row.written_by || 'agent', sections: row.sections || null,
    previewed_at: inbox.heldSeen.has(id) ? new Date().toISOString() : null,
    text_hash: hash, previewed_hash: read === hash ? hash : null,
    skipped_at: Number.isFinite(skipped) ? Math.floor(skipped / 1000) : null,
    clears_at: row.expires_at || row.clears_at || null,
  };
}

async function storiesLoadHeld() {
  const src = storiesSrc();
  if (!src.owner || !(src.ready || src.connector)) return;
  const owner = src.owner;
  const bearer = getToken();
  const [held, skipped] = await Promise.all([
    storiesRequest('/signals?status=held', 'GET'),
    storiesRequest('/signals?status=skipped', 'GET'),
  ]);
  if (getToken() !== bearer || stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
  const inbox = src.inbox;
  const map = async (answer, previous) => {
    if (!answer.ok || !Array.isArray(answer.data.signals)) return previous || [];
    return Promise.all(answer.data.signals.filter((row) => row && row.id != null).map((row) => storiesHeldRow(row, inbox)));
  };
  const before = src.held || { held: [], skipped: [] };
  const next = { held: await map(held, before.held), skipped: await map(skipped, before.skipped) };
  if (stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
  src.held = next;
  const live = new Map([...next.held, ...next.skipped].map((row) => [row.id, row.text_hash]));
  for (const [id, hash] of inbox.heldRead) if (live.get(id) !== hash) inbox.heldRead.delete(id);
  storiesPaintSourcesBadge();
}

// ---- The badge and the tray row ---------------------------------------------------------------------------------

function storiesPaintSourcesBadge() {
  const src = stories.sources;
  const local = src && src.snap ? Number(src.snap.badge) || 0 : 0;
  const held = src && src.held && Array.isArray(src.held.held) ? src.held.held.length : 0;
  const n = local + held;
  storiesSetTrayLabel(stories.enabled && n > 0 ? storiesT('tray.sources', { n }) : null);
  for (const tool of $$('[data-story-tool="sources"]')) {
    let badge = $('.stories-badge', tool);
    if (!n) {
      if (badge) badge.remove();
      tool.setAttribute('aria-label', 'Story sources');
      continue;
    }
    if (!badge) tool.append((badge = el('span', { class: 'stories-badge', 'aria-hidden': 'true' })));
    badge.textContent = String(n);
    tool.setAttribute('aria-label', 'Story sources, ' + n + ' ' + (n === 1 ? 'note' : 'notes') + ' waiting');
  }
}

// ---- Consent ------------------------------------------------------------------------------------------------------

async function storiesSourcesConsent(method, body) {
  const src = storiesSrc();
  const answer = await storiesRequest('/consent', method, body);
  if (stories.sources !== src) return;
  if (!answer.ok) {
    src.notice = storiesMessage(answer.data);
    storiesRender();
    return;
  }
  src.consent = answer.data;
  src.consentUnknown = false;
  src.ready = stories.enabled && answer.data.ready === true;
  if (method === 'DELETE') {
    if (src.owner) {
      const result = await storiesSourcesWithdrawFor(src.owner);
      if (!result.ok) {
        storiesRender();
        return;
      }
    }
    if (src.snap) src.snap = { ...src.snap, notes: [], badge: 0, terms_loaded: false };
    src.notice = STORIES_SWITCHED_OFF;
  } else {
    if (body && body.capture_prompts !== undefined && src.ready) src.notice = src.notice || '';
    if (typeof refreshMe === 'function') await refreshMe();
  }
  storiesPaintSourcesBadge();
  storiesRender();
}

function storiesAskSwitchOff() {
  confirmDialog({
    title: 'Switch off notes from this Mac?',
    text: 'kivo stops reading your sessions and agent seeds. Notes you haven’t sent are deleted from this Mac, and ones you sent but never told are deleted from kivo.',
    confirm: 'Switch off', destructive: true,
  }).then((yes) => {
    if (yes) storiesSourcesConsent('DELETE');
  });
}

function storiesKeptCount() {
  const src = storiesSrc();
  return src.snap && Array.isArray(src.snap.notes) ? src.snap.notes.length : 0;
}

// The consent card "Notes from this Mac", or null when the sources are ready.
function storiesSourcesHtml() {
  const src = storiesSrc();
  const consent = src.consent;
  if (src.ready) return null;
  const card = el('section', { class: 'stories-consent', 'aria-labelledby': 'stories-consent-h' },
    el('h3', { id: 'stories-consent-h', text: 'Notes from this Mac' }));
  if (!consent) {
    card.append(el('p', { text: src.consentUnknown ? STORIES_CONSENT_UNKNOWN : 'Loading…' }));
    return card;
  }
  if (consent.desktop_available === false) {
    card.append(el('p', { text: 'Your workspace hasn’t switched on notes from your Mac yet.' }));
    return card;
  }
  // The service's own copy: written with the Mac's words like the page's, so it takes the platform words.
  const service = (text) => (typeof text === 'string' && text ? el('p', { class: 'stories-service-copy', text }) : null);
  if (consent.needs_renewal === true) {
    appendPresent(card, service(consent.renewal_copy), service(consent.copy));
    const kept = storiesKeptCount();
    if (kept) card.append(el('p', { text: 'Your ' + kept + (kept === 1 ? ' note stays' : ' notes stay') + ' on this Mac until you decide. Nothing is read or sent meanwhile.' }));
    card.append(el('div', { class: 'stories-form-foot' },
      el('button', { type: 'button', class: 'button primary', 'data-consent': 'renew', text: 'Agree and keep them on' }),
      el('button', { type: 'button', class: 'button', 'data-consent': 'off', text: 'Switch off' })));
    return card;
  }
  appendPresent(card, service(consent.copy),
    el('button', { type: 'button', class: 'button primary', 'data-consent': 'on', text: 'Switch on notes from this Mac' }));
  return card;
}

async function storiesConsentAct(kind) {
  const src = storiesSrc();
  const version = src.consent ? src.consent.current_version : undefined;
  if (kind === 'off') return storiesAskSwitchOff();
  if (kind === 'on') return storiesSourcesConsent('PUT', { version, capture_prompts: true });
  if (kind === 'renew') {
    await storiesSourcesConsent('PUT', { version, capture_prompts: !!(src.consent && src.consent.capture_prompts_enabled) });
    if (stories.sources === src && src.ready) {
      src.notice = 'Thanks. kivo reads them again.';
      storiesRender();
    }
  }
}

// "Where notes come from": the consent line, the weekly nudge, the agreements, the agent card host
// and the seed form.
function storiesWhereHtml() {
  const src = storiesSrc();
  const open = src.seedForm || src.whereOpen;
  const details = el('details', { class: 'stories-where', open: open ? true : null, 'data-where': '1' },
    el('summary', { text: 'Where notes come from' }));
  // Redraws come often (a tick, a refresh); the section stays as the member left it.
  details.addEventListener('toggle', () => {
    src.whereOpen = details.open;
  });
  if (src.ready && src.consent) {
    details.append(
      el('p', { text: 'Notes from this Mac are on (you agreed to version ' + (src.consent.version != null ? src.consent.version : src.consent.current_version) + ').' }),
      el('label', { class: 'stories-check' },
        el('input', { type: 'checkbox', 'data-consent-prompts': '1', checked: src.consent.capture_prompts_enabled ? true : null }),
        ' Ask me when a coding session ends (at most three times a day)'),
      el('p', {}, el('button', { type: 'button', class: 'link-button', 'data-consent': 'off', text: 'Switch off and delete notes not yet sent' })));
  }
  const weekly = storiesWeeklySetting();
  if (weekly) details.append(weekly);
  if (typeof storiesAgreementsHtml === 'function') {
    const agreements = storiesAgreementsHtml();
    if (agreements) details.append(agreements);
  }
  const host = el('div', { class: 'stories-sidecar-host', id: 'stories-sidecar-host', 'data-hook-off': src.hookOff ? 'true' : 'false' });
  if (typeof sidecarDrawLast === 'function') sidecarDrawLast(host);
  details.append(host);
  if (typeof storiesSeedFormHtml === 'function') details.append(storiesSeedFormHtml());
  return details;
}

// ---- The screen ------------------------------------------------------------------------------------------------------

function storiesSourcesScreen() {
  const src = storiesSrc();
  const wrap = el('div', { class: 'stories-sources' }, storiesBackPill());
  if (src.consentFailed) {
    wrap.append(el('h2', { text: storiesT('inbox.title') }), storiesLoadFailure('your story sources', 'sources'));
    return wrap;
  }
  const card = storiesSourcesHtml();
  const showInbox = !card || src.connector;
  const head = el('div', { class: 'stories-sources-head' }, el('h2', { text: storiesT('inbox.title') }));
  wrap.append(head);
  if (!showInbox) {
    wrap.append(el('p', { class: 'subtitle', text: 'Notes from your coding sessions and your agents, cleaned up on this Mac. Nothing leaves it until you read a note and send it.' }));
    if (src.notice) wrap.append(el('p', { class: 'stories-notice', role: 'status', text: src.notice }));
    wrap.append(card);
    return wrap;
  }
  const loading = !src.snap && !src.held;
  head.append(el('span', { class: 'stories-count', id: 'stories-count', text: loading ? 'Loading your notes…' : storiesReviewHeader(storiesVisibleNotes().length) }));
  if (src.ready && typeof storiesEarlierButton === 'function') head.append(storiesEarlierButton());
  if (src.notice) wrap.append(el('p', { class: 'stories-notice', role: 'status', text: src.notice }));
  if (card) wrap.append(card);
  if (src.noticeIdeas) wrap.append(el('button', { type: 'button', class: 'button', 'data-stories-open': 'ideas', text: 'Open my ideas' }));
  wrap.append(storiesInboxBody(loading));
  wrap.append(storiesWhereHtml());
  return wrap;
}

function storiesAfterInboxRender() {
  const src = storiesSrc();
  const host = $('#stories-sidecar-host');
  if (host && typeof renderSidecarHelp === 'function') renderSidecarHelp(host);
  if (typeof storiesAfterRowsRender === 'function') storiesAfterRowsRender();
  if (src.snap && src.snap.restored === true) {
    src.notice = 'Your notes file was damaged; we restored the last good copy.';
    src.snap = { ...src.snap, restored: false };
    invoke('story_sources_ack_restored').then((out) => {
      if (stories.sources === src) storiesAdoptSnapshot(out);
      storiesRedrawIfIdle();
    }, () => {});
    storiesRender();
  }
}

// ---- Events and the refresh timer ---------------------------------------------------------------------------------

function storiesWireSources() {
  if (typeof storiesWireEarlier === 'function') storiesWireEarlier();
  if (typeof storiesWireAgents === 'function') storiesWireAgents();
  setInterval(() => {
    storiesSourcesTick();
  }, STORIES_SOURCES_REFRESH_MS);
  listen('story-sources-open', (payload) => {
    if (!stories.enabled) return;
    const src = storiesSrc();
    const id = payload && typeof payload === 'object' ? payload.id : typeof payload === 'string' ? payload : null;
    if (!id && !src.ready) {
      storiesOpen('ideas');
      return;
    }
    if (id && typeof storiesRevealNote === 'function') storiesRevealNote(id);
    storiesOpen('sources');
  });
  listen('tray-save-story-seed', () => {
    if (!stories.enabled) {
      storiesToast(STORIES_OFF_MESSAGE);
      return;
    }
    storiesSrc().seedForm = true;
    stories.focusNext = '#stories-seed-title';
    storiesOpen('sources');
    // The form sits below the inbox: bring it into view with its first field ready.
    const field = $('#stories-seed-title');
    if (field) {
      field.scrollIntoView({ block: 'center' });
      field.focus({ preventScroll: true });
    }
  });
  const redraw = () => {
    if (stories.screen === 'sources') storiesRedrawIfIdle();
  };
  window.addEventListener('online', redraw);
  window.addEventListener('offline', redraw);
}
