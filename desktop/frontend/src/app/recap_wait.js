// Main page: waiting for a meeting's recap. While the member has the meeting open the page checks
// it again on a gentle backoff and repaints the moment the recap lands or fails; it never paints
// over a form being typed in, a meeting the member left, or for a member who signed out. Also the
// Summary pane's Try again, approve, wrong-call and undo buttons.

const SUMMARY_POLL_MS = [3000, 4000, 5000, 8000, 10000];
const SUMMARY_POLL_FAST_MS = 360000;
const SUMMARY_POLL_MAX_MS = 1500000;
const SUMMARY_FETCH_TIMEOUT_MS = 20000;
const SUMMARY_LATE_RETRIES = 10;
const CATCHING_UP_POLL_MS = 60000;
const CATCHING_UP_POLL_MAX_MS = 43200000;
const WATCHED_STATUSES = new Set(['queued', 'running', 'catching_up']);

let summaryWatch = null;
let summaryRunGen = 0;
let pendingSummaryRepaint = null;

function watchSession() {
  return { gen: memberSessionGen, token: getToken() };
}

function sameSession(session) {
  return session.gen === memberSessionGen && session.token === getToken();
}

// The wait before the next check: 3, 4, 5, 8 then 10 s (checks at 3, 6, 10, 15, 23, 33, 43 s…),
// a minute once the fast phase is over or for a slow watch.
function summaryPollDelay(watch, now) {
  if (watch.slow || now - watch.started >= SUMMARY_POLL_FAST_MS) return CATCHING_UP_POLL_MS;
  return SUMMARY_POLL_MS[Math.max(0, Math.min(watch.n - 1, SUMMARY_POLL_MS.length - 1))];
}

function watchSummary(id, options) {
  const opts = options || {};
  const meetingId = String(id);
  if (!opts.slow) {
    summaryRunGen++;
    if (detailMeetingId === meetingId && detailSummaryStatus !== 'queued') {
      detailSummaryStatus = 'running';
      if (detailMeeting) detailMeeting.summary_status = 'running';
    }
    if (pendingSummaryRepaint && pendingSummaryRepaint.id === meetingId) dropSummaryRepaint();
  }
  if (summaryWatch && summaryWatch.id === meetingId) {
    if (summaryWatch.slow && !opts.slow) {
      summaryWatch.slow = false;
      Object.assign(summaryWatch, { started: Date.now(), n: 0, misses: 0 });
      scheduleSummaryCheck(summaryWatch, SUMMARY_POLL_MS[0]);
    } else if (!opts.slow) {
      Object.assign(summaryWatch, { started: Date.now(), n: 0, misses: 0 });
    }
    return;
  }
  stopWatchingSummary();
  summaryWatch = { id: meetingId, timer: null, started: Date.now(), n: 0, slow: !!opts.slow, misses: 0, session: watchSession() };
  scheduleSummaryCheck(summaryWatch, opts.slow && !opts.soon ? CATCHING_UP_POLL_MS : SUMMARY_POLL_MS[0]);
}

function scheduleSummaryCheck(watch, delay) {
  clearTimeout(watch.timer);
  watch.timer = setTimeout(() => checkSummary(watch), delay);
}

function stopWatchingSummary() {
  if (summaryWatch) clearTimeout(summaryWatch.timer);
  summaryWatch = null;
}

// A meeting read with a time limit: a hang counts as no answer.
async function readMeetingWithin(id, ms) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    const response = await api(apiRoute`meetings/${id}`, { signal: controller.signal });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

async function checkSummary(watch) {
  if (summaryWatch !== watch) return;
  if (!detailShowing(watch.id)) {
    stopWatchingSummary();
    return;
  }
  const ticket = openCaptureSeq;
  const meeting = await readMeetingWithin(watch.id, SUMMARY_FETCH_TIMEOUT_MS);
  if (summaryWatch !== watch) return;
  if (!sameSession(watch.session) || !detailShowing(watch.id)) {
    stopWatchingSummary();
    return;
  }
  if (meeting) {
    if (watch.slow && meeting.summary_status !== 'catching_up') {
      watch.slow = false;
      Object.assign(watch, { started: Date.now(), n: 0, misses: 0 });
    }
    // Misses count since the last answer: a check that did answer starts the count again.
    watch.misses = 0;
    if (ticket === openCaptureSeq && !WATCHED_STATUSES.has(meeting.summary_status)) {
      stopWatchingSummary();
      if (meeting.summary_status === 'done') notify('Your notes are ready.', 'info');
      repaintFromAnswer(watch.id, meeting);
      return;
    }
  } else {
    watch.misses++;
  }
  watch.n++;
  const now = Date.now();
  const limit = watch.slow ? CATCHING_UP_POLL_MAX_MS : SUMMARY_POLL_MAX_MS;
  if (now - watch.started > limit && (meeting || watch.misses > SUMMARY_LATE_RETRIES)) {
    stopWatchingSummary();
    return;
  }
  scheduleSummaryCheck(watch, summaryPollDelay(watch, now));
}

// An editor the member is typing in holds back a full repaint of the meeting.
function detailEditorOpen(id) {
  if (typeof transcriptEditorOpen === 'function' && transcriptEditorOpen(id)) return true;
  return !!(typeof peopleEdit !== 'undefined' && peopleEdit && peopleEdit.meetingId === String(id));
}

function repaintFromAnswer(id, meeting) {
  if (detailEditorOpen(id)) {
    setDetailModel(meeting);
    paintSummaryPane(id);
    holdSummaryRepaint(id);
    return;
  }
  openCapture(id, meeting, { keepPlace: true });
}

function holdSummaryRepaint(id) {
  dropSummaryRepaint();
  const pane = detailHost();
  if (!pane) return;
  const hold = { id: String(id), session: watchSession(), runGen: summaryRunGen, observer: null };
  hold.observer = new MutationObserver(() => {
    if (pendingSummaryRepaint !== hold) return;
    if (!detailShowing(hold.id) || !sameSession(hold.session) || summaryRunGen !== hold.runGen) {
      dropSummaryRepaint();
      return;
    }
    if (detailEditorOpen(hold.id)) return;
    dropSummaryRepaint();
    refreshDetailIfReachable(hold);
  });
  hold.observer.observe(pane, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  pendingSummaryRepaint = hold;
}

async function refreshDetailIfReachable(hold) {
  const ticket = openCaptureSeq;
  const meeting = await readMeetingWithin(hold.id, SUMMARY_FETCH_TIMEOUT_MS);
  if (!meeting || ticket !== openCaptureSeq || summaryRunGen !== hold.runGen || !detailShowing(hold.id) || !sameSession(hold.session)) return;
  if (detailEditorOpen(hold.id)) {
    holdSummaryRepaint(hold.id);
    return;
  }
  openCapture(hold.id, meeting, { keepPlace: true });
}

function dropSummaryRepaint() {
  if (pendingSummaryRepaint && pendingSummaryRepaint.observer) pendingSummaryRepaint.observer.disconnect();
  pendingSummaryRepaint = null;
}

function resumeSummaryWatch() {
  if (!detailMeetingId || !detailShowing(detailMeetingId) || summaryWatch || pendingSummaryRepaint || document.visibilityState !== 'visible') return;
  if (detailSummaryStatus === 'queued' || detailSummaryStatus === 'running') watchSummary(detailMeetingId);
  else if (detailSummaryStatus === 'catching_up') watchSummary(detailMeetingId, { slow: true, soon: true });
}

// ---- Try again, approve, reject and undo ----------------------------------------------------

async function retrySummary(button) {
  const id = detailMeetingId;
  const label = button ? button.textContent : '';
  if (button) {
    button.textContent = 'Starting…';
    button.disabled = true;
  }
  const hash = detailRecordingReview && detailRecordingReview.content_hash;
  let status = 0;
  try {
    const response = await api(apiRoute`meetings/${id}/summary`, { method: 'POST', body: hash ? JSON.stringify({ content_hash: hash }) : undefined });
    status = response.status;
  } catch {
    status = 0;
  }
  if (detailMeetingId !== id) return;
  if (status === 202 || status === 409) {
    detailRecordingReview = null;
    detailSummaryStatus = 'running';
    if (detailMeeting) {
      detailMeeting.summary_status = 'running';
      detailMeeting.recording_review = null;
    }
    paintSummaryPane(id);
    watchSummary(id);
    return;
  }
  if (button) {
    button.textContent = label;
    button.disabled = false;
  }
  if (status === 403) notify('Only the organizer or the meeting owner can approve this recording.');
  else if (status === 412) {
    notify('This recording just changed. Have another look before you approve it.');
    openCapture(id, null, { keepPlace: true });
  } else if (status === 429) notify('kivo has retried this recap a few times already — give it a few minutes.');
  else notify('Couldn’t start the recap — check your connection and try again.');
}

function purgeWords(review) {
  const ms = parseMs(review && review.purge_at);
  if (Number.isNaN(ms)) return 'in a few days';
  return 'on ' + formatDate(ms, 'longDay');
}

function rejectRecording() {
  const id = detailMeetingId;
  const review = detailRecordingReview || {};
  const keepsNotes = !!review.keeps_current_notes;
  const message = (keepsNotes ? 'kivo takes this recording off the meeting and keeps the current notes exactly as they are.' : 'kivo takes this recording off the meeting and writes no notes from it.') +
    ' Nobody can open the recording from now on, and it is deleted for good ' + purgeWords(review) + '. You can undo this until then.';
  openConfirmModal(keepsNotes ? 'Wrong call?' : 'Not this meeting?', message, 'Take it off this meeting', true, async () => {
    let response = null;
    let answer = {};
    try {
      response = await api(apiRoute`meetings/${id}/recording/reject`, { method: 'POST', body: JSON.stringify(review.content_hash ? { content_hash: review.content_hash } : {}) });
      answer = await response.json().catch(() => ({}));
    } catch {
      response = null;
    }
    if (response && response.status === 201) {
      notify('Recording removed from this meeting.', 'info');
      openCapture(id, null, { keepPlace: true });
    } else if (response && response.status === 412) {
      notify('This recording just changed. Have another look before you decide.');
      openCapture(id, null, { keepPlace: true });
    } else notify(answer.message || 'Couldn’t remove the recording — check your connection and try again.');
  });
}

async function undoRecordingRejection(rejection) {
  const id = detailMeetingId;
  if (!rejection || !rejection.id) return;
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/recording/rejections/${rejection.id}/undo`, { method: 'POST' });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (response && response.ok) {
    notify('The recording is back on hold. It still needs a decision.', 'info');
    openCapture(id, null, { keepPlace: true });
  } else notify(answer.message || 'Couldn’t put the recording back — check your connection and try again.');
}

function reviewBlock(withRecap) {
  const review = detailRecordingReview || {};
  if (!review.can_review)
    return el('div', { class: 'banner review' }, 'This recording is being reviewed: the people kivo heard didn’t match who was invited, so it’s set aside while the organizer checks it. If it’s the right one, its notes will appear here.');
  return el('div', { class: 'banner review' },
    el('p', { text: 'kivo held this recording: the people it heard didn’t match who was invited, so it may be a different call. Nobody else on the invite can read it yet. If it’s the right one, approve it and kivo writes the notes from it. If it isn’t, say so and kivo takes it off this meeting.' }),
    withRecap ? el('p', { text: 'Approving replaces the current recap and the action items kivo wrote with notes from this recording. Any item someone has already changed stays.' }) : null,
    el('div', { class: 'editor-buttons' },
      el('button', { type: 'button', class: 'button primary', text: 'Approve and write the notes', onclick: (event) => retrySummary(event.currentTarget) }),
      el('button', { type: 'button', class: 'button', text: withRecap ? 'Wrong call, keep the current notes' : 'Not this meeting', onclick: rejectRecording })));
}

function rejectionNotice(rejection) {
  const who = rejection.by_me ? 'You' : rejection.by || 'A reviewer';
  const what = rejection.kept_notes ? 'the wrong call, so the current notes stay as they are' : 'not this meeting, so no notes were written from it';
  return el('div', { class: 'banner' },
    el('strong', { text: 'Recording removed from this meeting.' }), ' ',
    el('span', { text: who + ' marked the held recording as ' + what + '. Nobody can open it, and kivo deletes it for good ' + purgeWords(rejection) + '.' }), ' ',
    el('button', { type: 'button', class: 'link-button', text: 'Undo, put it back on hold', onclick: () => undoRecordingRejection(rejection) }));
}

window.addEventListener('focus', resumeSummaryWatch);
document.addEventListener('visibilitychange', resumeSummaryWatch);
onMemberReset(() => {
  stopWatchingSummary();
  dropSummaryRepaint();
});
