// Main page: one meeting. Opening it (only the last one asked for ever paints), the toolbar with
// its tabs and ⋮ menu, the header, the series strip, the Details pane, Join, and recording into
// the meeting. The panes' contents are drawn by their own files (Summary, Transcript, Agenda).

let detailMeetingId = null;
let detailOpeningId = null;
let openCaptureSeq = 0;
let detailViewState = { meetingId: null, tab: null, scrollTop: 0 };
let detailMeeting = null;
let detailTps = [];
let detailActions = [];
let detailSections = [];
let detailSummary = null;
let detailTitle = '';
let detailSummaryEdit = null;
let detailSummaryStatus = null;
let detailRecordingReview = null;
let detailNothingHeard = '';
let detailSources = [];
let detailAttendees = [];
let pendingSeq = 0;
let detailTab = null;
let menuActionRunning = false;
let seriesStripFolded = false;

const DETAIL_TABS = { agenda: 'Agenda', prep: 'Prep', summary: 'Summary', transcript: 'Transcript', share: 'Share' };
const LIVE_SUMMARY = new Set(['queued', 'running', 'failed', 'nothing_heard', 'catching_up']);

function detailHost() {
  const section = $('section.view[data-view="detail"]');
  if (!section) return null;
  let host = $('.detail', section);
  if (!host) {
    const empty = $('.empty-state', section);
    if (empty) empty.remove();
    host = el('div', { class: 'detail' });
    section.append(host);
  }
  return host;
}

function sortedSections(sections) {
  return (Array.isArray(sections) ? sections : [])
    .map((section, index) => ({ section, index }))
    .sort((a, b) => (Number(a.section.position) || 0) - (Number(b.section.position) || 0) || a.index - b.index)
    .map((entry) => entry.section);
}

function setDetailModel(meeting) {
  detailMeeting = meeting;
  detailMeetingId = String(meeting.id);
  detailTitle = String(meeting.title || '');
  detailTps = Array.isArray(meeting.talking_points) ? meeting.talking_points.slice() : [];
  detailSections = sortedSections(meeting.sections);
  detailActions = liveActionItems(meeting.action_items);
  detailSummary = meeting.summary == null ? null : meeting.summary;
  detailSummaryEdit = meeting.summary_edit || null;
  detailSummaryStatus = meeting.summary_status || null;
  detailRecordingReview = meeting.recording_review || null;
  detailNothingHeard = typeof meeting.nothing_heard === 'string' ? meeting.nothing_heard : '';
  detailSources = Array.isArray(meeting.sources) ? meeting.sources : [];
  detailAttendees = Array.isArray(meeting.attendees) ? meeting.attendees : [];
}

// The tab a meeting opens on when the member has no tab of their own there yet.
function defaultDetailTab(meeting) {
  const actions = meeting.actions || {};
  if (actions.is_scheduled) return 'agenda';
  if (recapHasText(meeting.summary) || LIVE_SUMMARY.has(meeting.summary_status)) return 'summary';
  if (meeting.transcript_available) return 'transcript';
  return 'agenda';
}

function detailTabOrder(meeting) {
  return meeting.actions && meeting.actions.is_scheduled ? ['agenda', 'prep', 'summary', 'transcript', 'share'] : ['summary', 'transcript', 'agenda', 'prep', 'share'];
}

// Whether the meeting is on screen and no other is being opened: an answer for it may redraw it.
function detailShowing(id) {
  return currentView() === 'detail' && detailMeetingId === String(id) && detailOpeningId === String(id);
}

function detailScroller() {
  const host = detailHost();
  return host ? host.closest('.content') || host : null;
}

// Opens a meeting. Only the answer for the last open ever paints; re-opening the meeting on screen
// keeps the member's tab and scroll position.
async function openCapture(id, read, options) {
  const meetingId = String(id);
  const opts = options || {};
  const ticket = ++openCaptureSeq;
  const sameMeeting = detailMeetingId === meetingId && currentView() === 'detail';
  if (sameMeeting) {
    const scroller = detailScroller();
    detailViewState = { meetingId, tab: detailTab, scrollTop: scroller ? scroller.scrollTop : 0 };
  }
  detailOpeningId = meetingId;
  if (typeof dropSummaryRepaint === 'function') dropSummaryRepaint();
  if (typeof summaryWatch !== 'undefined' && summaryWatch && summaryWatch.id !== meetingId) stopWatchingSummary();
  const session = memberSessionGen;
  switchView('detail');
  let meeting = read && typeof read === 'object' ? read : null;
  if (!meeting) {
    if (!sameMeeting) fill(detailHost(), el('p', { class: 'detail-loading', text: 'Loading…' }));
    let failure = '';
    try {
      const response = await api(apiRoute`meetings/${meetingId}`);
      if (response.ok) meeting = await response.json();
      else failure = 'Couldn’t load this meeting.';
    } catch {
      failure = 'Offline — reconnect to read this.';
    }
    if (ticket !== openCaptureSeq || session !== memberSessionGen) return;
    if (!meeting) {
      if (!sameMeeting) fill(detailHost(), el('p', { class: 'detail-error', role: 'alert', text: failure || 'Couldn’t load this meeting.' }));
      return;
    }
  }
  if (ticket !== openCaptureSeq || session !== memberSessionGen) return;
  if (meeting.id == null) meeting.id = meetingId;
  if (detailMeetingId && detailMeetingId !== meetingId && typeof parkRecapEdit === 'function') parkRecapEdit(detailMeetingId);
  setDetailModel(meeting);
  drawDetail();
  const keepTab = sameMeeting || (detailViewState.meetingId === meetingId && opts.keepPlace);
  const order = detailTabOrder(meeting);
  const wanted = opts.tab && order.includes(opts.tab) ? opts.tab : keepTab && detailViewState.tab ? detailViewState.tab : defaultDetailTab(meeting);
  selectDetailTab(wanted, { focus: false });
  if (keepTab) {
    const scroller = detailScroller();
    if (scroller) scroller.scrollTop = detailViewState.scrollTop;
  }
  if (meeting.summary_status === 'queued' || meeting.summary_status === 'running') watchSummary(meetingId);
  else if (meeting.summary_status === 'catching_up') watchSummary(meetingId, { slow: true });
  if (meeting.transcript_available && typeof renderTranscript === 'function') renderTranscript(meetingId);
  if (typeof recapMeetingOpened === 'function') recapMeetingOpened(meetingId);
}

// The capture flow opens a just-saved capture on its Summary tab.
function openMeetingDetail(id, options) {
  return openCapture(id, null, options);
}
const openNote = openCapture;
const openMeeting = openCapture;

function selectDetailTab(tab, options) {
  const order = detailTabOrder(detailMeeting || {});
  const chosen = order.includes(tab) ? tab : order[0];
  detailTab = chosen;
  for (const button of $$('.detail-tabs [role="tab"]')) {
    const on = button.dataset.tab === chosen;
    button.setAttribute('aria-selected', String(on));
    button.tabIndex = on ? 0 : -1;
    if (on && options && options.focus) button.focus();
  }
  for (const pane of $$('.detail-pane')) pane.hidden = pane.dataset.pane !== chosen;
  if (chosen === 'prep' && typeof renderPrep === 'function' && detailMeetingId) renderPrep(detailMeetingId);
}

// ---- Drawing ----------------------------------------------------------------------------------

function detailLength(meeting) {
  const sources = Array.isArray(meeting.sources) ? meeting.sources : [];
  const source = sources.find((s) => s && s.is_canonical) || sources[0];
  const seconds = source ? Number(source.duration_seconds) : NaN;
  if (!Number.isFinite(seconds) || seconds <= 0) return '';
  const m = Math.max(1, Math.round(seconds / 60));
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return h + ' h' + (rest ? ' ' + rest + ' min' : '');
}

function seriesChip(meeting) {
  const inSeries = !!meeting.series_id || (Array.isArray(meeting.series_instances) && meeting.series_instances.length > 1);
  if (!inSeries) return '';
  const cadence = meeting.actions && meeting.actions.series_cadence;
  if (!cadence) return 'Recurring';
  const start = parseMs(meeting.captured_at);
  if ((cadence === 'Weekly' || cadence === 'Every 2 weeks') && !Number.isNaN(start)) return cadence + ' · ' + formatDate(start, 'englishWeekday') + 's';
  return cadence;
}

// The start's day, its clock time and the length, each apart: "Thu 30 Oct · 14:00 · 45 min".
function detailMeta(meeting) {
  const start = parseMs(meeting.captured_at);
  const when = Number.isNaN(start) ? [] : [formatDate(start, 'weekdayDay'), formatDate(start, 'clock')];
  return [...when, detailLength(meeting)].filter(Boolean).join(' · ');
}

function drawDetail() {
  const meeting = detailMeeting;
  const host = detailHost();
  const order = detailTabOrder(meeting);
  const tabs = el('div', { class: 'detail-tabs', role: 'tablist', 'aria-label': 'Meeting' },
    order.map((key) => el('button', {
      type: 'button',
      role: 'tab',
      class: key === 'share' ? 'tab share-tab' : 'tab',
      id: 'detail-tab-' + key,
      'aria-controls': 'detail-pane-' + key,
      dataset: { tab: key },
      text: DETAIL_TABS[key],
      onclick: () => selectDetailTab(key, { focus: true }),
    })));
  tabs.addEventListener('keydown', (event) => {
    const index = order.indexOf(detailTab);
    let next = null;
    if (event.key === 'ArrowRight') next = order[(index + 1) % order.length];
    else if (event.key === 'ArrowLeft') next = order[(index - 1 + order.length) % order.length];
    else if (event.key === 'Home') next = order[0];
    else if (event.key === 'End') next = order[order.length - 1];
    if (!next) return;
    event.preventDefault();
    selectDetailTab(next, { focus: true });
  });
  const menu = meetingMenu(meeting);
  const series = seriesChip(meeting);
  const hasRecap = recapHasText(meeting.summary);
  const actions = meeting.actions || {};
  const canJoin = isWebLink(meeting.conference_url) && (actions.can_join !== undefined ? !!actions.can_join : !!actions.is_scheduled);
  fill(host,
    el('div', { class: 'detail-toolbar' }, tabs, menu),
    el('div', { class: 'detail-body' },
      el('div', { class: 'detail-main' },
        el('header', { class: 'detail-head' },
          el('p', { class: 'detail-meta' },
            el('span', { text: detailMeta(meeting) }),
            hasRecap ? el('span', { class: 'chip', text: 'Summarised' }) : null,
            el('span', { class: 'chip', text: audienceLabel(meeting) }),
            series && meeting.series_id && typeof openSeriesHub === 'function'
              ? el('button', { type: 'button', class: 'chip recurrence', id: 'detail-series', title: 'Open the series', text: series, onclick: () => openSeriesHub(String(meeting.series_id), 1) })
              : series ? el('span', { class: 'chip recurrence', text: series }) : null),
          meeting.is_owner !== false
            ? el('h1', {
              class: 'meeting-title detail-title editable', tabindex: '0', title: 'Rename', text: detailTitle.trim() || 'Untitled meeting',
              onclick: () => editNote(String(meeting.id), detailTitle),
              onkeydown: (event) => {
                if (event.key === 'Enter') editNote(String(meeting.id), detailTitle);
              },
            })
            : el('h1', { class: 'meeting-title detail-title', text: detailTitle.trim() || 'Untitled meeting' }),
          headerPeople(meeting),
          notetakerSwitchHtml(meeting),
          copyLinkButton(meeting),
          canJoin
            ? el('button', { type: 'button', class: 'button primary', id: 'detail-join', title: joinTitle(meeting.conference_url), onclick: () => joinFromDetail() }, joinMark(meeting.conference_url), 'Join')
            : null),
        detailBanners(meeting),
        seriesStrip(meeting),
        order.map((key) => el('section', { class: 'detail-pane', id: 'detail-pane-' + key, role: 'tabpanel', 'aria-labelledby': 'detail-tab-' + key, dataset: { pane: key }, hidden: true }))),
      el('aside', { class: 'detail-side', 'aria-label': 'Details' }, detailsPane(meeting))),
  );
  scrollSeriesStrip();
  paintSummaryPane(detailMeetingId);
  paintTranscriptPlaceholder(meeting);
  if (typeof paintAgendaPane === 'function') paintAgendaPane();
  paintSharePane(meeting);
  if (typeof wireMeetingGoal === 'function') wireMeetingGoal(detailMeetingId);
  if (typeof renderPrep === 'function') renderPrep(detailMeetingId);
  mountMeetingAsk(meeting);
  if (typeof placeSharedNotes === 'function') placeSharedNotes(meeting);
}

// What the Transcript tab and the Details pane say while a held recording has no transcript.
const HELD_RECORDING_LINE = 'This recording is being reviewed. If it’s the right one, its transcript will appear here.';

function heldWithoutTranscript(meeting) {
  return !meeting.transcript_available && !!(detailRecordingReview && detailRecordingReview.held);
}

function paintTranscriptPlaceholder(meeting) {
  const pane = $('#detail-pane-transcript');
  if (!pane) return;
  const text = meeting.transcript_available
    ? 'Loading transcript…'
    : heldWithoutTranscript(meeting)
      ? HELD_RECORDING_LINE
      : 'No transcript yet. It shows up here once this meeting is recorded.';
  fill(pane, el('p', { class: 'empty-line', text }));
}

function paintSharePane(meeting) {
  const pane = $('#detail-pane-share');
  if (!pane) return;
  fill(pane, el('h2', { text: audienceLabel(meeting) }), whoCanSee(meeting));
  if (typeof renderMeetingShare === 'function') renderMeetingShare(meeting.id);
}

function headerPeople(meeting) {
  const actions = meeting.actions || {};
  if (!(meeting.series_id || actions.is_scheduled)) return null;
  const people = detailAttendees.filter((person) => attendeeName(person));
  if (!people.length) return null;
  const names = people.map((person) => attendeeName(person) + (person.is_me ? ' (you)' : ''));
  const line = names.length <= 4 ? names.join(', ') : names.slice(0, 3).join(', ') + ' +' + (names.length - 3) + ' more';
  return el('div', { class: 'detail-people' },
    el('span', { class: 'faces' }, people.slice(0, 5).map((person) => faceEl(attendeeName(person), person.avatar_url, 'small')), people.length > 5 ? el('span', { class: 'fine', text: '+' + (people.length - 5) }) : null),
    el('span', { class: 'person-name', text: line }));
}

function detailBanners(meeting) {
  const banners = [];
  if (meeting.merged_into && meeting.merged_into.title) {
    const when = meeting.merged_into.merged_at ? ' on ' + formatTime(meeting.merged_into.merged_at) : '';
    banners.push(el('p', { class: 'banner' }, 'Merged into ', el('strong', { class: 'meeting-title', text: meeting.merged_into.title }), when + '. This private copy is still yours — delete it from the ⋮ menu whenever you like.'));
  }
  for (const merged of Array.isArray(meeting.merged_captures) ? meeting.merged_captures : [])
    banners.push(el('p', { class: 'banner' }, 'Your private recording ', el('strong', { class: 'meeting-title', text: merged.title || '' }), ' was merged into this meeting. ',
      el('button', { type: 'button', class: 'link-button', text: 'Open it', onclick: () => openCapture(String(merged.id)) })));
  for (const own of Array.isArray(meeting.own_recordings) ? meeting.own_recordings : [])
    banners.push(el('p', { class: 'banner' }, 'You recorded this meeting on your Mac', own.title ? el('span', {}, ' as ', el('strong', { class: 'meeting-title', text: own.title })) : null, '. Only you can read it. ',
      el('button', { type: 'button', class: 'link-button', text: 'Open it', onclick: () => openCapture(String(own.id)) })));
  banners.push(linkSuggestionHtml(meeting));
  return banners.some(Boolean) ? el('div', { class: 'detail-banners' }, banners) : null;
}

// The service writes an instance's day as US English short weekday, month and day ("Thu, Oct 30"):
// the current instance reads "Today" when its label is today's written that way.
function seriesTodayLabel(now) {
  return new Date(now).toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric' });
}

const SERIES_LABEL_MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const SERIES_LABEL_WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

// The day a service label names ("Thu, Oct 30"): it carries no year, so the year is the one that
// puts the day nearest `near` (one whose weekday matches the label's when it names one).
function seriesLabelDay(label, near) {
  const match = /^(?:([A-Za-z]{3})[a-z]*\.?,?\s+)?([A-Za-z]{3})[a-z]*\.?\s+(\d{1,2})$/.exec(String(label || '').trim());
  const month = match ? SERIES_LABEL_MONTHS.indexOf(match[2].toLowerCase()) : -1;
  if (month < 0) return null;
  const weekday = match[1] ? SERIES_LABEL_WEEKDAYS.indexOf(match[1].toLowerCase()) : -1;
  const base = new Date(near);
  const days = [-1, 0, 1].map((step) => new Date(base.getFullYear() + step, month, Number(match[3])));
  const fitting = days.filter((day) => day.getMonth() === month && (weekday < 0 || day.getDay() === weekday));
  const pool = fitting.length ? fitting : days.filter((day) => day.getMonth() === month);
  if (!pool.length) return null;
  return pool.reduce((best, day) => (Math.abs(day - base) < Math.abs(best - base) ? day : best));
}

// A service time label ("9:00 AM") in the member's clock.
function seriesLabelTime(label) {
  const match = /^(\d{1,2}):(\d{2})\s*([AaPp])\.?[Mm]\.?$/.exec(String(label || '').trim());
  if (!match) return label || '';
  const hour = (Number(match[1]) % 12) + (match[3].toLowerCase() === 'p' ? 12 : 0);
  return formatDate(new Date(2026, 0, 1, hour, Number(match[2])), 'clock');
}

function seriesStrip(meeting) {
  const instances = Array.isArray(meeting.series_instances) ? meeting.series_instances : [];
  const hub = meeting.series_id != null && meeting.series_id !== '' && typeof openSeriesHub === 'function';
  if (instances.length < 2 && !hub) return null;
  const today = seriesTodayLabel(Date.now());
  const current = instances.find((instance) => instance.is_current);
  const start = parseMs(meeting.captured_at);
  // The service writes its labels in US English; the strip writes them as the rest of the page
  // writes dates and times, in the member's own style.
  const near = Number.isNaN(start) ? Date.now() : start;
  const dayText = (instance) => {
    const day = seriesLabelDay(instance.label_date, near);
    return day ? formatDate(day, 'weekdayDay') : instance.label_date || '';
  };
  // The meeting on screen has its own start: its time is written from it, from its label only when
  // the start is unknown.
  const currentTime = formatDate(start, 'clock') || (current ? seriesLabelTime(current.label_time) : '');
  // No scrollbar until the member reaches for the strip (detail.css says why).
  const reached = (event) => event.currentTarget.classList.remove('quiet');
  const pills = el('div', {
    class: 'series-pills quiet', id: 'series-pills', hidden: seriesStripFolded, onpointerenter: reached, onfocusin: reached,
  }, instances.map((instance) => {
    let word = seriesLabelTime(instance.label_time);
    if (instance.is_current) word = (instance.label_date === today ? 'Today' : 'This one') + ' · ' + currentTime;
    else if (instance.recorded || instance.has_summary) word = 'Recorded';
    else if (!instance.is_past) word = 'Upcoming';
    return el('button', {
      type: 'button',
      class: 'series-pill' + (instance.is_current ? ' current' : ''),
      'aria-current': instance.is_current ? 'true' : null,
      onclick: () => !instance.is_current && openCapture(String(instance.id)),
    }, el('span', { text: dayText(instance) }), el('span', { class: 'fine', text: word }));
  }));
  const fold = el('button', {
    type: 'button', class: 'icon-button series-fold', id: 'series-fold', 'aria-controls': 'series-pills', 'aria-expanded': String(!seriesStripFolded),
    'aria-label': seriesStripFolded ? 'Show the meetings of this series' : 'Hide the meetings of this series', text: seriesStripFolded ? '▸' : '▾',
    onclick: () => {
      seriesStripFolded = !seriesStripFolded;
      const strip = $('.series-strip');
      if (strip && detailMeeting) {
        strip.replaceWith(seriesStrip(detailMeeting));
        scrollSeriesStrip();
      }
    },
  });
  return el('div', { class: 'series-strip' },
    el('div', { class: 'series-strip-head' },
      fold,
      el('h3', { text: 'This series' }),
      el('span', { class: 'fine', text: instances.length + ' meetings · this one ' + (current ? dayText(current) : '') }),
      hub ? el('button', { type: 'button', class: 'link-button', id: 'series-open', text: 'Open series', onclick: () => openSeriesHub(String(meeting.series_id), 1) }) : null),
    pills);
}

// The strip opens scrolled to the meeting on screen.
function scrollSeriesStrip() {
  const pills = $('#series-pills');
  const current = pills && !pills.hidden ? $('.series-pill.current', pills) : null;
  if (!current) return;
  pills.scrollLeft = Math.max(0, current.offsetLeft - pills.offsetLeft - (pills.clientWidth - current.offsetWidth) / 2);
}

function whoCanSee(meeting) {
  const readers = meeting.readers || {};
  if (!Array.isArray(readers.people)) return null;
  return el('div', { class: 'who-can-see' },
    el('h3', { text: readers.title || audienceT('who.title') }),
    el('ul', {}, readers.people.map((person) => el('li', { class: 'person-name' }, person.name || '', person.is_me ? el('span', { class: 'fine', text: ' (you)' }) : null))),
    readerExtras(meeting).map((line) => el('p', { class: 'fine', text: line })),
    el('p', { class: 'fine', text: readers.notes || audienceT('who.notes') }));
}

function detailsPane(meeting) {
  const start = parseMs(meeting.captured_at);
  const share = meeting.share || {};
  const rows = [
    ['When', Number.isNaN(start) ? '' : formatDate(start, 'weekdayDayTime')],
    ['Length', detailLength(meeting)],
    ['Space', (audienceOf(meeting) === 'private' ? '🔒 ' : '') + audienceLabel(meeting)],
    ['Template', meeting.summary_edit && meeting.summary_edit.template && meeting.summary_edit.template.name ? meeting.summary_edit.template.name : ''],
    ['Share link', share.active ? 'On' : audienceOf(meeting) === 'private' ? 'Off · only you' : 'Off'],
  ].filter(([, value]) => value);
  return el('div', { class: 'details' },
    el('h2', { text: 'Details' }),
    el('dl', {}, rows.flatMap(([label, value]) => [el('dt', { text: label }), el('dd', { text: value, id: label === 'Share link' ? 'detail-share-line' : null })])),
    whoCanSee(meeting),
    el('h3', { text: 'Recording' }),
    sourcesList(detailSources, meeting.summary_status === 'nothing_heard'),
    detailSources.length > 1 ? el('p', { class: 'fine', text: 'Captured from ' + detailSources.length + ' sources. The canonical one drives the summary.' }) : null,
    heldWithoutTranscript(meeting) ? el('p', { class: 'fine held-recording', text: HELD_RECORDING_LINE }) : null,
    detailPeopleHtml(meeting),
    typeof unnamedSpeakersHtml === 'function' ? unnamedSpeakersHtml() : null,
    typeof meetingGoalHtml === 'function' ? meetingGoalHtml(meeting.goal) : null,
    el('h3', { text: 'Prep' }),
    el('p', { class: 'fine', id: 'detail-prep-line', text: 'Checking for a prep brief…' }));
}

// `heardNothing`: the meeting's recording heard no speech. Its one source then counts no speaker:
// a capture that heard nothing is sent with the member as its only speaker, which nobody said.
function sourcesList(sources, heardNothing) {
  if (!sources.length) return el('p', { class: 'fine', text: 'No recording captured yet.' });
  const countSpeakers = !(heardNothing && sources.length === 1);
  return el('ul', { class: 'sources' }, sources.map((source) => {
    const seconds = Number(source.duration_seconds);
    const speakers = Number(source.speaker_count);
    const meta = [
      Number.isFinite(seconds) ? Math.max(1, Math.round(seconds / 60)) + ' min' : '',
      countSpeakers && Number.isFinite(speakers) && speakers > 0 ? speakers + (speakers === 1 ? ' speaker' : ' speakers') : '',
      source.captured_at ? 'captured ' + formatTime(source.captured_at) : '',
    ].filter(Boolean).join(' · ');
    return el('li', {}, el('span', { text: source.label || source.provider || 'Capture' }), source.is_canonical ? el('span', { class: 'chip', text: 'Canonical' }) : null, el('span', { class: 'fine', text: meta }));
  }));
}

// ---- The ⋮ menu ---------------------------------------------------------------------------------

// Items in their order, each present only when its gate flag says so (every endpoint re-checks).
function meetingMenuItems(meeting) {
  const a = meeting.actions || {};
  const owner = meeting.is_owner !== false;
  const isPrivate = audienceOf(meeting) === 'private';
  const noSources = !(Array.isArray(meeting.sources) && meeting.sources.length);
  const items = [];
  if (a.can_record_more) items.push({ key: 'record', label: 'Record more on this Mac' });
  else if (a.is_scheduled && noSources) items.push({ key: 'record', label: 'Record on this Mac' });
  if (owner) items.push({ key: 'rename', label: 'Rename' });
  if (owner && isPrivate && !meeting.merged_into) items.push({ key: 'promote', label: audienceT('promote.button') });
  if (owner && isPrivate && meeting.transcript_available && !meeting.recording_of) items.push({ key: 'merge', label: audienceT('merge.title') + '…' });
  const ws = meeting.workspace_share || {};
  if (ws.can_share) items.push({ key: 'everyone', label: audienceT('everyone.action') + '…' });
  if (ws.can_unshare) items.push({ key: 'everyone-stop', label: audienceT('everyone.stop') });
  if (a.send_bot && typeof a.send_bot === 'object') items.push({ key: 'send-bot', label: a.send_bot.label || 'Send kivo to record', disabled: !a.send_bot.enabled, hint: a.send_bot.enabled ? '' : a.send_bot.disabled_reason || '' });
  else if (a.can_send_bot) items.push({ key: 'send-bot', label: 'Send kivo to record' });
  const flagged = [
    ['can_send_invites', 'send-invites', 'Send invites'],
    ['can_reschedule', 'reschedule', 'Reschedule…'],
    ['can_change_template', 'change-template', 'Change template…'],
    ['can_skip', 'skip', 'Skip this occurrence'],
    ['can_link_calendar', 'link-calendar', 'Link calendar event…'],
    ['can_unlink_calendar', 'unlink-calendar', 'Unlink calendar event'],
    ['can_resync', 'resync', 'Re-sync to calendar'],
  ];
  for (const [flag, key, label] of flagged) if (a[flag]) items.push({ key, label });
  if (a.has_series && a.is_organizer && !a.is_scheduled) items.push({ key: 'bot', label: a.bot_recording_enabled ? '● kivo bot: on' : '○ kivo bot: off' });
  if (a.can_remove_series) items.push({ key: 'remove-series', label: 'Remove series', danger: true });
  if (a.can_restore_series) items.push({ key: 'restore-series', label: 'Restore series' });
  items.push({ key: 'add-to-folder', label: 'Add to folder…' });
  if (owner) items.push({ key: 'delete', label: 'Delete', danger: true });
  return items;
}

function meetingMenu(meeting) {
  const items = meetingMenuItems(meeting);
  if (!items.length) return null;
  const trigger = el('button', { type: 'button', class: 'icon-button', id: 'detail-menu-button', 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-label': 'More', text: '⋮' });
  const list = el('div', { class: 'menu detail-menu', role: 'menu', hidden: true },
    items.map((item) => el('button', {
      type: 'button',
      role: 'menuitem',
      class: item.danger ? 'danger' : '',
      disabled: !!item.disabled,
      title: item.hint || null,
      dataset: { menu: item.key },
      text: item.label,
      onclick: () => {
        // The focus goes back to ⋮ first, so that a dialog the item opens returns it there.
        close(true);
        handleMeetingMenu(item.key);
      },
    })));
  const wrap = el('div', { class: 'menu-wrap' }, trigger, list);
  const close = wirePopupMenu(wrap, trigger, list);
  return wrap;
}

function shareModeFor(meeting) {
  if (!meeting || !Object.prototype.hasOwnProperty.call(meeting, 'share_target_id')) return {};
  return meeting.share_target_id ? { share_mode: 'merge', share_into: meeting.share_target_id } : { share_mode: 'standalone' };
}

const MENU_CONFIRMS = {
  'send-invites': ['Send calendar invites?', 'Adds the meeting to your calendar and invites the participants.', 'Send invites'],
  skip: ['Skip this occurrence?', 'Cancels just this one meeting. The recurring series keeps running.', 'Skip it'],
  'unlink-calendar': ['Unlink calendar event?', 'The kivo meeting stays; calendar edits just won’t sync until you link it again.', 'Unlink'],
  resync: ['Re-sync to calendar?', 'Recreates the calendar event and re-invites the participants.', 'Re-sync'],
};

function handleMeetingMenu(key) {
  const meeting = detailMeeting;
  if (!meeting) return;
  const id = String(meeting.id);
  const a = meeting.actions || {};
  if (key === 'record') {
    recordWithConfirm(meeting, false);
  } else if (key === 'rename') {
    editNote(id, meeting.title || '');
  } else if (key === 'add-to-folder') {
    openAddToFolderModal(id);
  } else if (key === 'delete') {
    deleteNoteDesktop(id);
  } else if (key === 'promote') {
    openConfirmModal(audienceT('promote.title'), meeting.share_confirm || audienceT('promote.body'), audienceT('promote.action'), false, () =>
      runMeetingAction(id, 'promote', { visibility: 'workspace', ...shareModeFor(meeting) }));
  } else if (key === 'everyone') {
    const n = Number(meeting.workspace_share && meeting.workspace_share.everyone) || 0;
    openConfirmModal(audienceT('everyone.action') + '?', audienceT('everyone.confirm', { n }), audienceT('everyone.action'), false, () => shareWithWorkspace(id, true));
  } else if (key === 'everyone-stop') {
    shareWithWorkspace(id, false);
  } else if (key === 'send-bot') {
    const bot = a.send_bot || {};
    openConfirmModal((bot.label || 'Send kivo to record') + '?', bot.description || 'Sends the kivo notetaker into the call to record it and write the notes. It joins within a minute or so.', bot.confirm_label || 'Send kivo', false, () =>
      runMeetingAction(id, 'send-bot'));
  } else if (key === 'reschedule') {
    // One hour from now, on the member's own clock, in the page's date and time lists.
    const hour = new Date(Date.now() + 3600000);
    const local = new Date(hour.getTime() - hour.getTimezoneOffset() * 60000).toISOString();
    const day = dateField({ value: local.slice(0, 10), label: 'New start date' });
    const time = timeField({ value: local.slice(11, 16), label: 'New start time' });
    openActionModal('Reschedule meeting', el('div', { class: 'field-label', role: 'group', 'aria-label': 'New start time' }, 'New start time', el('span', { class: 'date-time' }, day, time)), 'Reschedule', () => {
      const [year, month, date] = day.value.split('-').map(Number);
      const [hours, minutes] = time.value.split(':').map(Number);
      if (!day.value || !time.value) return false;
      runMeetingAction(id, 'reschedule', { starts_at: new Date(year, month - 1, date, hours, minutes).toISOString() });
      return true;
    }, { fields: true, required: 'Pick a time first.' });
  } else if (key === 'merge') {
    openMergeModal(meeting);
  } else if (key === 'link-calendar') {
    openLinkCalendarModal(id);
  } else if (key === 'change-template') {
    openTemplatePicker(id);
  } else if (key === 'remove-series') {
    const body = a.calendar_event_linked
      ? 'Every instance hides in kivo. The calendar event you linked stays on your calendar; kivo just stops following it. No kivo data is lost.'
      : 'Every instance hides in kivo and the calendar event is removed. Restoring the series re-adds it — no kivo data is lost.';
    openConfirmModal('Remove this series?', body, 'Remove series', true, () => runMeetingAction(id, 'remove-series'));
  } else if (key === 'bot') {
    runMeetingAction(id, 'bot', { bot_recording_enabled: !a.bot_recording_enabled, capture_av_enabled: !!a.capture_av_enabled });
  } else if (MENU_CONFIRMS[key]) {
    const [title, body, action] = MENU_CONFIRMS[key];
    openConfirmModal(title, body, action, false, () => runMeetingAction(id, key));
  } else {
    runMeetingAction(id, key);
  }
}

async function openTemplatePicker(id) {
  let templates = [];
  const body = await readOkOrNull('/api/desktop/v1/templates');
  if (body && Array.isArray(body.templates)) templates = body.templates;
  const select = el('select', { class: 'field', 'aria-label': 'Template' },
    el('option', { value: '', text: 'Select a template…' }),
    templates.map((template) => el('option', { value: String(template.id), text: template.name || '' })));
  openActionModal('Change template', select, 'Apply', () => {
    if (!select.value) return false;
    runMeetingAction(id, 'change-template', { meeting_template_id: select.value });
    return true;
  }, { fields: true, required: 'Choose a template.' });
}

async function shareWithWorkspace(id, share) {
  try {
    const response = await api(apiRoute`meetings/${id}/share-with-workspace`, { method: share ? 'POST' : 'DELETE' });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      notify(body.message || 'That didn’t work.');
      return;
    }
    notify(audienceT(share ? 'everyone.shared' : 'everyone.stopped'), 'info');
    if (detailShowing(id)) openCapture(id);
  } catch {
    notify('Offline — couldn’t do that.');
  }
}

async function runMeetingAction(id, action, body) {
  if (menuActionRunning) return;
  menuActionRunning = true;
  const working = notify('Working…', 'info');
  try {
    const response = await api(apiRoute`meetings/${id}/${action}`, { method: 'POST', body: JSON.stringify(body || {}) });
    const answer = await response.json().catch(() => ({}));
    if (working) working.remove();
    notify(answer.message || (response.ok ? 'Done.' : 'That didn’t work.'), response.ok ? 'info' : 'error');
    if (!response.ok) return;
    // An answer that lands after the member moved on never takes them back to the meeting.
    if (action === 'merge-into') dropCapture(id);
    if (action === 'promote' && answer.target_id && String(answer.target_id) !== id) {
      dropCapture(id);
      if (detailShowing(id)) openCapture(String(answer.target_id));
    } else if (detailShowing(id)) {
      openCapture(id);
    }
    reconcileTrayNow();
  } catch {
    if (working) working.remove();
    notify('Offline — couldn’t do that.');
  } finally {
    menuActionRunning = false;
  }
}

// ---- Join and recording into a meeting ------------------------------------------------------

// On from 10 minutes before the start to the end (or an hour after the start without an end).
function meetingIsOn(meeting, now) {
  const at = now == null ? Date.now() : now;
  const start = parseMs(meeting.captured_at || meeting.starts_at);
  if (Number.isNaN(start)) return false;
  const end = parseMs(meeting.ends_at);
  return at >= start - 600000 && at < (Number.isNaN(end) ? start + 3600000 : end);
}

function recordingStaysPrivate(meeting) {
  if (meeting.recording_stays_private === true) return true;
  if (readerExtras(meeting).length) return false;
  const audience = audienceOf(meeting);
  if (audience === 'private') return true;
  return audience !== 'everyone' && audienceOthers(meeting) === 0;
}

// Records into the meeting, first asking when the recording would reach others.
function recordWithConfirm(meeting, fromJoin) {
  const id = String(meeting.id);
  const link = isWebLink(meeting.conference_url) ? meeting.conference_url.trim() : '';
  const start = (extra) => withLiveNotice(meeting, recordIntoMeeting(id, detailTitle, link, { fromJoin, ...extra }));
  if (recordingStaysPrivate(meeting)) {
    start({ staysPrivate: meeting.recording_stays_private === true || audienceOf(meeting) === 'private' });
    return;
  }
  openConfirmModal(audienceT('attach.title'), audienceConfirm(meeting), audienceT('attach.action'), false, () =>
    start({ joinsShared: true, audienceKey: meeting.audience_key || '' }));
}

async function withLiveNotice(meeting, started) {
  const outcome = await started;
  if (editorRecording && typeof meeting.live_notice === 'string' && meeting.live_notice) notify(meeting.live_notice, 'info', null, 3600000);
  return outcome;
}

function joinFromDetail() {
  const meeting = detailMeeting;
  if (!meeting) return;
  openCallLink(meeting.conference_url);
  if (!meetingIsOn(meeting)) return;
  const run = () => recordWithConfirm(meeting, true);
  if (meetingNotetakerOn(meeting)) askBeforeRecordingJoined(String(meeting.id), detailTitle, run, meeting.ends_at);
  else run();
}

// Opens a fresh meeting capture bound to this meeting and starts recording; the saved capture
// lands on the meeting. Answers whether recording began.
async function recordIntoMeeting(id, title, link, options) {
  const opts = options || {};
  const meetingId = String(id);
  if (refuseIfCaptureBusy(opts.fromJoin ? { id: meetingId, title: String(title || '') } : null)) return false;
  if (!openEditor('meeting', false)) return false;
  hideCaptureSheet();
  editorTargetMeetingId = meetingId;
  editorStaysPrivate = !!opts.staysPrivate;
  editorJoinsShared = !!opts.joinsShared;
  editorAudienceKey = opts.joinsShared ? String(opts.audienceKey || '') : '';
  editorMeetingLink = isWebLink(link);
  const app = meetingApp(link);
  editorZoomCall = !!app && app.key === 'zoom';
  editorVisibility = 'workspace';
  setComposerText(String(title || ''), null);
  telemetry('desktop_record_into_meeting');
  const generation = startGeneration + 1;
  const started = await startRecording();
  if (startGeneration !== generation && !editorRecording) return 'superseded';
  if (!editorRecording) {
    syncCaptureBanner();
    if (opts.fromJoin && !recordingStarting && bridge()) invoke('notify_record_failed', { meetingId, title: String(title || '') }).catch(() => {});
  }
  return started;
}

onMemberReset(() => {
  openCaptureSeq++;
  detailMeetingId = null;
  detailOpeningId = null;
  detailMeeting = null;
  detailViewState = { meetingId: null, tab: null, scrollTop: 0 };
  const host = $('section.view[data-view="detail"] .detail');
  if (host) host.replaceChildren();
});
