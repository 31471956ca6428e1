// Main page: what the tray knows of the member's meetings. The page keeps the upcoming meetings
// from the service's brief, derives the tray menu's agenda rows and the meeting reminders from
// them and pushes both to the backend; it answers what the tray sends back, and asks before
// recording a call that the service's notetaker joins too.

const TRAY_MAX_ROWS = 10;
const TRAY_JOIN_SOON_MS = 600000;
const TRAY_NO_END_GRACE_MS = 120000;
const TRAY_MAX_LIVE_MS = 43200000;
const JOIN_ASK_MS = 900000;
const TRAY_BRIEF_POLL_MS = 300000;
const TRAY_REPUSH_MS = 30000;
const TRAY_RECONCILE_DEBOUNCE_MS = 10000;
const TRAY_STALE_DEBOUNCE_MS = 60000;
const JOIN_ASK_TOAST_MS = 60000;

let trayMeetings = [];
let trayServerMore = 0;
let joinAsk = null;
let joinAskSeq = 0;
let joinAskToast = null;
let lastTrayReconcile = -Infinity;
let lastTrayStale = -Infinity;
let traySwitching = false;

function meetingNotetakerOn(meeting) {
  return !!meeting && (meeting.notetaker === true || !!(meeting.actions && meeting.actions.notetaker_on === true));
}

function trayMeeting(id) {
  return trayMeetings.find((meeting) => meeting && String(meeting.id) === String(id)) || null;
}

function notetakerOnFor(id) {
  return meetingNotetakerOn(trayMeeting(id));
}

// ---- The agenda rows and reminders ----------------------------------------------------------

function trayEndOf(meeting) {
  const start = parseMs(meeting.starts_at);
  const end = parseMs(meeting.ends_at);
  const natural = !Number.isNaN(end) && end > start ? end : start + TRAY_NO_END_GRACE_MS;
  return Math.min(natural, start + TRAY_MAX_LIVE_MS);
}

function trayCountdown(ms) {
  if (ms <= 30000) return 'now';
  const m = Math.round(ms / 60000);
  if (m < 60) return 'in ' + m + 'm';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return 'in ' + h + 'h' + (rest ? ' ' + rest + 'm' : '');
}

function trayTimeLeft(ms) {
  const m = Math.max(1, Math.round(ms / 60000));
  if (m < 60) return m + 'm left';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return h + 'h' + (rest ? ' ' + rest + 'm' : '') + ' left';
}

function trayLiveMeetings(now) {
  return trayMeetings.filter((meeting) => meeting && !Number.isNaN(parseMs(meeting.starts_at)) && trayEndOf(meeting) > now);
}

function trayGroupLabel(meeting, now, nextTodayStart) {
  const start = parseMs(meeting.starts_at);
  if (start <= now) {
    const end = parseMs(meeting.ends_at);
    return !Number.isNaN(end) && end > now ? 'Now · ' + trayTimeLeft(end - now) : 'Now';
  }
  const days = daysFromToday(start, new Date(now));
  if (days === 0) return start === nextTodayStart ? 'Starts ' + trayCountdown(start - now) : 'Today';
  if (days === 1) return 'Tomorrow';
  return formatDate(start, 'weekdayDay');
}

function trayAgendaItems(now) {
  const at = now == null ? Date.now() : now;
  const rows = trayLiveMeetings(at).slice(0, TRAY_MAX_ROWS);
  const ahead = rows.map((meeting) => parseMs(meeting.starts_at)).filter((start) => start > at);
  const nextStart = ahead.length ? ahead[0] : null;
  const nextTodayStart = ahead.find((start) => daysFromToday(start, new Date(at)) === 0) ?? null;
  return rows.map((meeting) => {
    const start = parseMs(meeting.starts_at);
    const end = parseMs(meeting.ends_at);
    const app = meetingApp(meeting.conference_url);
    const clock = clockTime(start);
    return {
      id: String(meeting.id),
      title: String(meeting.title || '').trim() || 'Untitled meeting',
      time: clock ? clock + (!Number.isNaN(end) && end > start ? ' – ' + clockTime(end) : '') : '',
      group: trayGroupLabel(meeting, at, nextTodayStart),
      app: app ? app.key : '',
      join_url: app ? String(meeting.conference_url).trim() : '',
      now: start <= at,
      next: start === nextStart,
      soon: start > at && start - at <= TRAY_JOIN_SOON_MS,
      notetaker: meetingNotetakerOn(meeting),
    };
  });
}

function trayMoreCount(now) {
  const over = Math.max(0, trayLiveMeetings(now == null ? Date.now() : now).length - TRAY_MAX_ROWS);
  return over + (Number.isFinite(trayServerMore) && trayServerMore > 0 ? trayServerMore : 0);
}

function tickTray() {
  if (!bridge()) return;
  invoke('set_tray_agenda', { items: trayAgendaItems(), more: trayMoreCount(), signedIn: !!getToken() }).catch(() => {});
}

function reminderJoinUrl(meeting) {
  const url = typeof meeting.conference_url === 'string' ? meeting.conference_url.trim() : '';
  return /^https?:\/\//i.test(url) ? url : '';
}

function reminderBody(meeting) {
  const link = reminderJoinUrl(meeting);
  if (!link) return 'Starting now — open kivo to capture notes.';
  const app = meetingApp(link);
  return (app ? 'Starting now on ' + app.name + '.' : 'Starting now.') + ' ' + (meetingNotetakerOn(meeting) ? 'kivo’s notetaker is joining.' : 'Join and kivo starts recording.');
}

function pushMeetingReminders() {
  if (!bridge()) return;
  const reminders = [];
  for (const meeting of trayMeetings) {
    if (!meeting || meeting.id == null || !meeting.starts_at) continue;
    const start = parseMs(meeting.starts_at);
    if (Number.isNaN(start)) continue;
    const end = parseMs(meeting.ends_at);
    reminders.push({
      id: String(meeting.id),
      title: String(meeting.title || '').trim() || 'Your meeting',
      body: reminderBody(meeting),
      join_url: reminderJoinUrl(meeting),
      notetaker: meetingNotetakerOn(meeting),
      starts_at_ms: start,
      ends_at_ms: Number.isNaN(end) ? 0 : end,
    });
  }
  invoke('set_meeting_reminders', { reminders }).catch(() => {});
}

function pushTrayAgenda(meetings, more) {
  trayMeetings = Array.isArray(meetings) ? meetings : [];
  trayServerMore = Number.isFinite(more) ? more : 0;
  tickTray();
  pushMeetingReminders();
}

async function refreshTrayBrief() {
  if (!getToken()) return;
  const token = getToken();
  try {
    const body = await readOk('/api/desktop/v1/brief');
    if (!body || token !== getToken()) return;
    pushTrayAgenda(Array.isArray(body.meetings) ? body.meetings : [], body.more);
  } catch {
    // The cached agenda stays: the tray keeps counting down offline.
  }
}

// One reconcile runs Home's refresh or the tray's poll, never both, so two brief answers cannot
// land out of order.
function reconcileTrayNow() {
  if (currentView() === 'home') refreshHome();
  else refreshTrayBrief();
}

function reconcileOnFocus() {
  const now = Date.now();
  if (now - lastTrayReconcile < TRAY_RECONCILE_DEBOUNCE_MS) return;
  lastTrayReconcile = now;
  reconcileTrayNow();
}

function handleTrayStale() {
  const now = Date.now();
  if (now - lastTrayStale < TRAY_STALE_DEBOUNCE_MS) return;
  lastTrayStale = now;
  reconcileTrayNow();
}

function clearTrayState() {
  trayMeetings = [];
  answerJoinAsk(false);
  trayServerMore = 0;
  if (!bridge()) return;
  // After the member-reset hooks the bearer is gone (sign-out) or already the next member's.
  Promise.resolve().then(() => {
    invoke('set_tray_agenda', { items: [], more: 0, signedIn: !!getToken() }).catch(() => {});
    invoke('set_meeting_reminders', { reminders: [] }).catch(() => {});
    invoke('set_tray_title', { title: null }).catch(() => {});
  });
}

function menuBarMeetingShown() {
  return store.get('kivo.menuBarMeeting') !== '0';
}

function syncMenuBarMeeting() {
  if (bridge()) invoke('set_tray_title_shown', { shown: menuBarMeetingShown() }).catch(() => {});
}

function setMenuBarMeetingShown(shown) {
  store.set('kivo.menuBarMeeting', shown ? '1' : '0');
  syncMenuBarMeeting();
}

function syncCallDetection() {
  if (!bridge()) return;
  const muted = store.json('kivo.callDetectMuted', []);
  const ids = (Array.isArray(muted) ? muted : []).filter((id) => typeof id === 'string' && /^[A-Za-z0-9.-]{1,200}$/.test(id)).slice(-100);
  invoke('set_call_detection', { enabled: !!getToken() && store.get('kivo.callDetect') !== '0', muted: ids }).catch(() => {});
}

// ---- The join question ------------------------------------------------------------------------

function joinAskQuestion(title) {
  const clean = String(title || '').trim();
  return clean ? 'kivo’s notetaker is joining ' + clean : 'kivo’s notetaker is joining this call';
}

function liveJoinAsk() {
  if (joinAsk && Date.now() >= joinAsk.until) {
    joinAsk = null;
    removeJoinAskToast();
  }
  return joinAsk;
}

function removeJoinAskToast() {
  if (joinAskToast) joinAskToast.remove();
  joinAskToast = null;
}

function askBeforeRecordingJoined(id, title, record, endsAt) {
  const now = Date.now();
  const end = parseMs(endsAt);
  const until = Math.min(now + JOIN_ASK_MS, Number.isNaN(end) ? Infinity : end);
  joinAsk = { id: String(id), title: String(title || ''), record, until, key: String(id) + ':' + ++joinAskSeq };
  promptJoinAsk();
  if (bridge())
    invoke('ask_record_meeting', {
      question: joinAskQuestion(title),
      sub: 'Record on this Mac too?',
      take: 'Record too',
      key: joinAsk.key,
      ttlSecs: Math.max(1, Math.round((until - now) / 1000)),
    }).catch(() => {});
}

function promptJoinAsk() {
  const ask = liveJoinAsk();
  if (!ask) return;
  if (joinAskToast && joinAskToast.isConnected && joinAskToast.dataset.meeting === ask.id) return;
  removeJoinAskToast();
  const host = $('#toasts');
  if (!host) return;
  const key = ask.key;
  const toast = el('div', { class: 'toast toast-info call-prompt', role: 'alertdialog', dataset: { meeting: ask.id } },
    el('p', { class: 'toast-text', text: joinAskQuestion(ask.title) + '. Record on this Mac too?' }),
    el('button', { type: 'button', class: 'toast-action', text: 'Record too', onclick: () => answerJoinAsk(true, key) }),
    el('button', { type: 'button', class: 'toast-action', text: 'Not now', onclick: () => answerJoinAsk(false, key) }),
    el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Dismiss', text: '×', onclick: () => answerJoinAsk(false, key) }));
  host.append(toast);
  joinAskToast = toast;
  setTimeout(() => {
    if (joinAskToast === toast) removeJoinAskToast();
  }, JOIN_ASK_TOAST_MS);
}

function answerJoinAsk(yes, key) {
  const ask = liveJoinAsk();
  const inForce = ask && (!key || ask.key === key) ? ask : null;
  if (yes && !inForce) {
    if (ask) {
      removeJoinAskToast();
      promptJoinAsk();
      return;
    }
    notify('That question had closed, so nothing was recorded. Press Record if you still want notes.', 'info');
    if (bridge()) invoke('set_recorder_indicator', { visible: false }).catch(() => {});
    return;
  }
  if (!inForce) return;
  joinAsk = null;
  removeJoinAskToast();
  if (bridge()) invoke('clear_record_ask').catch(() => {});
  if (yes) {
    inForce.record();
    return;
  }
  if (!editorRecording && !recordingStarting && bridge()) invoke('set_recorder_indicator', { visible: false }).catch(() => {});
}

// ---- Take notes in a meeting from the tray ----------------------------------------------------

async function trayRecordInto(id, joined) {
  const meetingId = String(id);
  const cached = trayMeeting(meetingId) || {};
  const title = String(cached.title || '').trim();
  const link = isWebLink(cached.conference_url) ? cached.conference_url.trim() : '';
  const failed = () => {
    if (joined && bridge()) invoke('notify_record_failed', { meetingId, title }).catch(() => {});
  };
  if (editorRecording && editorTargetMeetingId === meetingId) {
    if (!joined) {
      showCaptureSheet();
      syncCaptureBanner();
    }
    return;
  }
  let reason = null;
  if (startInFlight()) reason = 'start_in_flight';
  else if (recordingStopping) reason = 'stop_in_flight';
  else if (savingNote) reason = 'save_in_flight';
  else if (traySwitching) reason = 'switch_in_flight';
  if (reason) {
    if (reason === 'start_in_flight' && startingMeetingId === meetingId) return;
    noteCaptureRefusal(reason);
    if (joined) failed();
    else notify('Still getting ready — one moment…', 'info');
    return;
  }
  let savedTitle = '';
  let landed = '';
  const wasRecording = editorRecording;
  const previous = wasRecording && editorTargetMeetingId ? trayMeeting(editorTargetMeetingId) : null;
  const previousLink = previous && isWebLink(previous.conference_url) ? previous.conference_url : '';
  if (editorRecording) {
    savedTitle = composerText().title.trim();
    const token = getToken();
    const running = editorCaptureUuid;
    if (bridge()) {
      traySwitching = true;
      try {
        const session = await fetchTranscriptionSession(meetingId);
        mintedSwitchSession = { meetingId, at: Date.now(), session };
      } catch {
        mintedSwitchSession = null;
      } finally {
        traySwitching = false;
      }
      if (token !== getToken() || !editorRecording || editorCaptureUuid !== running) {
        mintedSwitchSession = null;
        return;
      }
    }
    const saved = await saveNote();
    landed = lastSaveLanded || '';
    if (!saved || editorRecording || recordedSegments.length) {
      showCaptureSheet();
      if (joined) {
        if (bridge()) invoke('notify_switch_failed', { savedTitle }).catch(() => {});
      } else {
        notify((savedTitle || 'Your notes') + ' couldn’t be saved, so ' + (title || 'this meeting') + ' wasn’t recorded. They’re still here.');
      }
      return;
    }
  } else if (composerOpen && (composerText().title.trim() || composerText().notes.trim() || recordedSegments.length)) {
    noteCaptureRefusal('unsaved_note');
    if (joined) failed();
    else {
      showCaptureSheet();
      notify('Save or discard this note first.', 'info');
    }
    return;
  }
  if (wasRecording && bridge()) {
    const before = meetingApp(previousLink);
    const after = meetingApp(link);
    invoke('set_call_end_carry', { carry: !!before && !!after && before.key === after.key }).catch(() => {});
  }
  const outcome = await recordIntoMeeting(meetingId, title, link, { fromJoin: !!joined });
  if (outcome === 'superseded') return;
  if (!editorRecording) {
    if (!(recordingStarting && startingMeetingId === meetingId)) failed();
    return;
  }
  if (joined && bridge()) {
    invoke('set_recorder_indicator', { visible: true }).catch(() => {});
    if (wasRecording) invoke('notify_recording_switched', { meetingId, savedTitle, title, queued: landed === 'queued' }).catch(() => {});
  }
}

function onTrayJoinMeeting(id) {
  if (id == null) return;
  const meeting = trayMeeting(id);
  const run = () => trayRecordInto(id, true);
  if (meeting && meetingNotetakerOn(meeting) && !editorRecording && !recordingStarting) {
    askBeforeRecordingJoined(String(id), meeting.title, run, meeting.ends_at);
  } else run();
}

// Start-up: the tray's handlers, and with the desktop bridge the brief poll and the re-push.
function wireTrayHandover() {
  Object.assign(backendEventHandlers, {
    'tray-now-meeting': (id) => id != null && trayRecordInto(id, false),
    'tray-join-meeting': onTrayJoinMeeting,
    'tray-open-meeting': (id) => (id != null && id !== '' ? openCapture(String(id)) : switchView('home')),
    'tray-stale': handleTrayStale,
    'call-take-notes': (payload) => answerJoinAsk(true, payload && payload.ask),
    'call-not-now': () => answerJoinAsk(false),
  });
  window.addEventListener('focus', reconcileOnFocus);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') reconcileOnFocus();
  });
  if (!bridge()) return;
  refreshTrayBrief();
  setInterval(tickTray, TRAY_REPUSH_MS);
  setInterval(refreshTrayBrief, TRAY_BRIEF_POLL_MS);
}

onMemberReset(clearTrayState);
