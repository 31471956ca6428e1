// Main page: Home. A greeting, the Up next card beside the Today rail, Recent meetings with its
// scope, Owed by you and the nudge line, drawn from four answers fetched together; the same brief
// feeds the tray.

const HOME_AGENDA_MAX = 5;
const HOME_RECENT_MAX = 6;
const HOME_OWED_MAX = 4;
const HOME_REFRESH_MS = 120000;

let homeTimelineItems = [];
let homeOwedItems = null;
let homeStreamLoaded = false;
let homeScope = '';
let homeBriefMeetings = null;
let homeBriefWeek = null;
let homeGen = 0;

function homeRoot() {
  const section = $('section.view[data-view="home"]');
  if (!section) return null;
  if (!$('.home', section)) {
    fill(section,
      el('div', { class: 'home' },
        el('header', { class: 'home-head' },
          el('p', { class: 'home-date', id: 'home-date' }),
          el('h1', { class: 'home-greeting', id: 'home-greeting' })),
        el('p', { class: 'home-nudge', id: 'home-nudge', role: 'button', tabindex: '0', hidden: true, onclick: () => switchView('actions') }),
        el('div', { class: 'home-ripples', id: 'home-ripples', hidden: true }),
        el('div', { class: 'home-top' },
          el('div', { class: 'home-card up-next', id: 'home-up-next' }),
          el('div', { class: 'home-card today-rail', id: 'home-today' })),
        el('div', { class: 'home-week', id: 'home-week', hidden: true }),
        el('div', { class: 'home-bottom' },
          el('section', { class: 'home-pane recent' },
            el('header', { class: 'pane-head' },
              el('h2', { text: 'Recent meetings' }),
              el('div', { class: 'segment', role: 'group', 'aria-label': 'Who can see' },
                el('button', { type: 'button', dataset: { scope: 'private' }, 'aria-pressed': 'false', onclick: () => setHomeScope('private') }, el('span', { dataset: { audienceKey: 'filter.private' }, text: audienceT('filter.private') })),
                el('button', { type: 'button', dataset: { scope: 'shared' }, 'aria-pressed': 'false', onclick: () => setHomeScope('shared') }, el('span', { dataset: { audienceKey: 'filter.shared' }, text: audienceT('filter.shared') }))),
              el('button', { type: 'button', class: 'link-button', text: 'All meetings', onclick: homeAllMeetings })),
            el('div', { id: 'home-recent' })),
          el('section', { class: 'home-pane owed' },
            el('header', { class: 'pane-head' },
              el('h2', { text: 'Owed by you' }),
              el('button', { type: 'button', class: 'link-button', id: 'home-owed-all', hidden: true, onclick: () => switchView('actions') })),
            el('div', { id: 'home-owed' })))),
    );
    renderUpNext();
    renderTodayRail();
  }
  return section;
}

// "All meetings": the list with the recorded filter back on All and no space. A space page leaves
// with its visibility filter, which the list's chips neither show nor clear: Home may have been
// reached from a space page without the sidebar (through the tray, say).
function homeAllMeetings() {
  clearCaptureSpace();
  captureRecorded = 'all';
  switchView('meetings');
}

function memberFirstName() {
  const record = meRecord || {};
  let name = typeof record.first_name === 'string' && record.first_name.trim() ? record.first_name.trim() : String(record.name || '').trim().split(/\s+/)[0] || '';
  if (name && name === name.toLowerCase()) name = name.replace(/(^|\s)(\S)/g, (m, space, ch) => space + ch.toUpperCase());
  return name;
}

function greetingText(now) {
  const hour = now.getHours();
  const part = hour < 12 ? 'morning' : hour < 17 ? 'afternoon' : 'evening';
  const name = memberFirstName();
  return 'Good ' + part + (name ? ', ' + name : '');
}

function paintGreeting() {
  if (!homeRoot()) return;
  const now = new Date();
  $('#home-date').textContent = formatDate(now, 'longDay');
  $('#home-greeting').textContent = greetingText(now);
}

async function refreshHome() {
  if (!getToken()) return;
  const gen = ++homeGen;
  const session = currentSessionKey();
  paintGreeting();
  try {
    const [timeline, nudges, actions, brief] = await Promise.all([
      readOkOrNull('/api/desktop/v1/timeline'),
      readOkOrNull('/api/desktop/v1/nudges'),
      readOkOrNull('/api/desktop/v1/action-items'),
      readOkOrNull('/api/desktop/v1/brief'),
    ]);
    if (gen !== homeGen || session !== currentSessionKey()) return;
    if (timeline && Array.isArray(timeline.items)) homeTimelineItems = timeline.items;
    if (actions && Array.isArray(actions.action_items)) {
      homeOwedItems = actions.action_items.filter((item) => item && item.status !== 'dropped');
      setNavCount(homeOwedItems.filter((item) => item.status !== 'done').length);
      renderHomeOwed();
    }
    if (brief) {
      const meetings = Array.isArray(brief.meetings) ? brief.meetings : [];
      homeBriefMeetings = meetings.slice(0, HOME_AGENDA_MAX);
      homeBriefWeek = brief.week && typeof brief.week === 'object' ? brief.week : null;
      renderUpNext();
      renderTodayRail();
      renderWeekLine();
      if (typeof pushTrayAgenda === 'function') pushTrayAgenda(meetings, brief.more);
    } else briefNeverAnswered();
    if (timeline && Array.isArray(timeline.items)) {
      homeStreamLoaded = true;
      renderStream();
    } else if (!homeStreamLoaded && homeRoot()) {
      renderLoadFailure($('#home-recent'), 'your meetings', refreshHome);
    }
    if (nudges && Array.isArray(nudges.nudges)) renderNudge(nudges.nudges);
    if (typeof refreshRipples === 'function') refreshRipples();
  } catch {
    // Offline: the page stays as it is, save a card still waiting for its first answer.
    if (gen === homeGen && session === currentSessionKey()) briefNeverAnswered();
  }
}

// A brief that has never answered leaves the empty card rather than one loading for ever.
function briefNeverAnswered() {
  if (homeBriefMeetings !== null) return;
  homeBriefMeetings = [];
  renderUpNext();
  renderTodayRail();
}

// ---- Up next ------------------------------------------------------------------------------------

function startsInLabel(startMs, now) {
  const m = Math.max(0, Math.round((startMs - now) / 60000));
  if (m < 1) return 'starting now';
  if (m < 60) return 'in ' + m + ' min';
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return 'in ' + h + ' h' + (rest ? ' ' + rest + ' min' : '');
}

function meetingIsOnNow(meeting, now) {
  const start = parseMs(meeting.starts_at);
  if (Number.isNaN(start) || start > now) return false;
  const end = parseMs(meeting.ends_at);
  return Number.isNaN(end) || now < end;
}

function timelineCopy(id) {
  return homeTimelineItems.find((row) => String(row.id) === String(id)) || null;
}

function briefAttendees(meeting) {
  const list = Array.isArray(meeting.attendees) ? meeting.attendees : [];
  return list
    .map((person) => (typeof person === 'string' ? { name: person } : { name: attendeeName(person), initials: person && person.initials }))
    .filter((person) => person.name);
}

function peopleLine(people) {
  const names = people.map((person) => person.name);
  if (names.length === 1) return names[0] + ' and you';
  if (names.length === 2) return names.join(', ') + ' and you';
  return names[0] + ', ' + names[1] + ' and ' + (names.length - 2) + ' more';
}

// The prep well's heading and lines, or null when the brief gives none.
function briefWell(brief) {
  const clean = (list) => (Array.isArray(list) ? list : []).map((entry) => String(typeof entry === 'object' && entry ? entry.body || '' : entry || '').trim()).filter(Boolean);
  if (typeof brief === 'string') return brief.trim() ? { title: 'Your brief', lines: [brief.trim()] } : null;
  if (!brief || typeof brief !== 'object') return null;
  const points = clean(brief.open_talking_points).slice(0, 3);
  if (points.length) return { title: 'Carried over from last time', lines: points };
  if (typeof brief.headline === 'string' && brief.headline.trim()) return { title: 'Your brief', lines: [brief.headline.trim()] };
  const questions = clean(brief.suggested_questions).slice(0, 2);
  return questions.length ? { title: 'Worth asking', lines: questions } : null;
}

function renderUpNext() {
  const card = $('#home-up-next');
  if (!card) return;
  // Until the brief first answers, the card claims nothing: an empty card here would say the
  // calendar is empty, and its link would be gone again by the time it is reached.
  if (homeBriefMeetings === null) {
    fillKeepingFocus(card, el('p', { class: 'chip', text: 'Up next' }), el('p', { class: 'fine', text: 'Loading…' }));
    card.setAttribute('aria-busy', 'true');
    delete card.dataset.empty;
    return;
  }
  card.removeAttribute('aria-busy');
  const meeting = homeBriefMeetings[0];
  if (!meeting) {
    fillKeepingFocus(card,
      el('p', { class: 'chip', text: 'Up next' }),
      el('h2', { text: 'Nothing on your calendar yet.' }),
      el('p', {},
        el('a', { href: BUILT_IN_WEB_ORIGIN() + '/me/integrations', text: 'Connect your calendar' }),
        ' or press ⌥Space to start a note.')),
    card.dataset.empty = 'true';
    return;
  }
  delete card.dataset.empty;
  const now = Date.now();
  const start = parseMs(meeting.starts_at);
  const end = parseMs(meeting.ends_at);
  const onNow = meetingIsOnNow(meeting, now);
  let chip = 'On now';
  if (!onNow) chip = 'Up next · ' + (!Number.isNaN(start) && daysFromToday(start) === 0 ? startsInLabel(start, now) : dayLabelFuture(start));
  const app = meetingApp(meeting.conference_url);
  const facts = [
    Number.isNaN(start) ? '' : clockTime(start) + (!Number.isNaN(end) && end > start ? ' – ' + clockTime(end) : ''),
    app ? app.name : '',
  ].filter(Boolean).join(' · ');
  const copy = timelineCopy(meeting.id);
  const series = copy && copy.is_recurring ? copy.recurrence || 'Recurring' : '';
  const people = briefAttendees(meeting);
  const well = briefWell(meeting.brief);
  const notetaker = meetingNotetakerOn(meeting);
  fillKeepingFocus(card,
    el('div', { class: 'up-next-chips' }, el('span', { class: 'chip' + (onNow ? ' chip-live' : ''), text: chip }), series ? el('span', { class: 'chip recurrence', text: series }) : null),
    el('h2', { class: 'meeting-title', text: String(meeting.title || '').trim() || 'Untitled meeting' }),
    el('p', { class: 'up-next-facts', text: facts }),
    people.length
      ? el('div', { class: 'up-next-people' },
        el('span', { class: 'faces' }, people.slice(0, 3).map((person) => {
          const face = faceEl(person.name, null, 'small');
          if (person.initials) face.textContent = String(person.initials);
          return face;
        })),
        el('span', { class: 'person-name', text: peopleLine(people) }))
      : null,
    well
      ? el('div', { class: 'brief-well' },
        el('h3', { text: well.title }),
        el('ul', {}, well.lines.map((line) => el('li', { 'data-verbatim': '', text: line }))),
        el('p', { class: 'fine' }, 'Powered by ', el('img', { src: 'dweln-mark.svg', alt: '', width: 12, height: 12 }), ' dweln vault'))
      : null,
    el('div', { class: 'up-next-buttons' },
      el('button', { type: 'button', class: 'button primary', id: 'home-join', onclick: () => joinUpNext(meeting) }, joinMark(meeting.conference_url), 'Join'),
      el('button', { type: 'button', class: 'button', text: 'Open agenda', onclick: () => meeting.id && openCapture(String(meeting.id)) })),
    el('p', { class: 'fine', text: notetaker ? 'kivo’s notetaker is joining · kivo asks before recording here too' : 'kivo starts notes when you join' }),
  );
}

function joinUpNext(meeting) {
  const link = isWebLink(meeting.conference_url) ? meeting.conference_url.trim() : '';
  if (link) openCallLink(link);
  const title = String(meeting.title || '').trim();
  const id = meeting.id != null ? String(meeting.id) : '';
  const run = () => {
    if (id) recordIntoMeeting(id, title, link, { fromJoin: !!link });
    else joinCapture(title, 'meeting');
  };
  if (id && meetingNotetakerOn(meeting)) askBeforeRecordingJoined(id, title, run, meeting.ends_at);
  else run();
}

// ---- The Today rail -----------------------------------------------------------------------------

function renderTodayRail() {
  const rail = $('#home-today');
  if (!rail) return;
  if (homeBriefMeetings === null) {
    fillKeepingFocus(rail, el('header', { class: 'pane-head' }, el('h2', { text: 'Today' })), el('p', { class: 'fine', text: 'Loading…' }));
    rail.setAttribute('aria-busy', 'true');
    return;
  }
  rail.removeAttribute('aria-busy');
  const meetings = homeBriefMeetings;
  const now = Date.now();
  const today = meetings.filter((m) => !Number.isNaN(parseMs(m.starts_at)) && daysFromToday(m.starts_at) === 0);
  const later = meetings.filter((m) => !today.includes(m));
  const list = el('ol', { class: 'rail-list' });
  const nowIndex = today.findIndex((m) => parseMs(m.starts_at) > now);
  const on = today.find((m) => parseMs(m.starts_at) <= now && parseMs(m.ends_at) > now);
  const next = nowIndex >= 0 ? today[nowIndex] : null;
  let nowText = 'Now · nothing else on today';
  if (on) nowText = 'Now · ' + (String(on.title || '').trim() || 'a meeting') + ' is on';
  else if (next) nowText = 'Now · ' + startsInLabel(parseMs(next.starts_at), now).replace(/^in /, '') + ' until your next meeting';
  const nowMarker = el('li', { class: 'now-marker' }, el('span', { class: 'rail-time', text: clockTimeUnmarked(now) }), el('span', { text: nowText }));
  today.forEach((meeting, index) => {
    if (index === nowIndex) list.append(nowMarker);
    list.append(railLine(meeting, false));
  });
  if (nowIndex < 0) list.append(nowMarker);
  let lastDay = null;
  for (const meeting of later) {
    const start = parseMs(meeting.starts_at);
    const day = Number.isNaN(start) ? 'Later' : dayLabelFuture(start);
    if (day !== lastDay) list.append(el('li', { class: 'rail-day', text: day }));
    lastDay = day;
    list.append(railLine(meeting, true));
  }
  fillKeepingFocus(rail,
    el('header', { class: 'pane-head' }, el('h2', { text: 'Today' }), el('span', { class: 'fine', text: today.length ? today.length + (today.length === 1 ? ' meeting' : ' meetings') : 'No meetings' })),
    list,
  );
}

// The rail writes today's times without the AM/PM mark; a later day's line keeps it, since nothing
// beside it says which half of the day it means.
function railLine(meeting, later) {
  const start = parseMs(meeting.starts_at);
  const copy = timelineCopy(meeting.id);
  const people = briefAttendees(meeting);
  const app = meetingApp(meeting.conference_url);
  const meta = [
    copy && copy.is_recurring ? copy.recurrence || '' : '',
    people.length ? people[0].name + (people.length > 1 ? ' +' + (people.length - 1) : '') : '',
    app ? app.name : '',
  ].filter(Boolean).join(' · ');
  return el('li', {
    class: 'rail-line' + (later ? ' later' : ''),
    role: 'button',
    tabindex: '0',
    onclick: () => meeting.id != null && openCapture(String(meeting.id)),
  },
  el('span', { class: 'rail-time', text: later ? clockTime(start) : clockTimeUnmarked(start) }),
  el('span', { class: 'rail-what' }, el('span', { class: 'meeting-title', text: String(meeting.title || '').trim() || 'Untitled meeting' }), el('span', { class: 'fine person-name', text: meta })));
}

function renderWeekLine() {
  const host = $('#home-week');
  if (!host) return;
  const week = homeBriefWeek;
  const line = week && typeof week.line === 'string' ? week.line.trim() : '';
  if (!line || !isWebLink(week.url)) {
    host.hidden = true;
    host.replaceChildren();
    return;
  }
  host.hidden = false;
  fillKeepingFocus(host,
    el('strong', { text: 'Your week' }), ' ', el('span', { 'data-verbatim': '', text: line }), ' ',
    el('button', { type: 'button', class: 'link-button', text: 'Open →', onclick: () => openExternal(week.url.trim()) }),
  );
}

// ---- Recent meetings ----------------------------------------------------------------------------

function setHomeScope(scope) {
  homeScope = homeScope === scope ? '' : scope;
  renderStream();
}

function renderStream() {
  const host = $('#home-recent');
  if (!host) return;
  for (const button of $$('.home .segment [data-scope]')) button.setAttribute('aria-pressed', String(button.dataset.scope === homeScope));
  // In the feed's own order.
  const past = homeTimelineItems.filter((row) => !row.upcoming);
  const shown = past.filter((row) => !homeScope || audienceOf(row) === homeScope).slice(0, HOME_RECENT_MAX);
  followHomeRecaps(shown);
  if (!past.length) {
    const granola = meRecord && meRecord.capabilities && meRecord.capabilities.granola_import === true;
    fillKeepingFocus(host,
      el('div', { class: 'first-use' },
        el('p', { text: 'Press Join on the meeting above, or ⌥Space then Record. Jot a few notes if you like; kivo writes up the rest.' }),
        granola ? el('button', { type: 'button', class: 'button', text: 'Import from Granola', onclick: () => openGranolaImport() }) : null),
    );
    return;
  }
  if (!shown.length) {
    fillKeepingFocus(host,
      el('p', { class: 'empty-line' }, 'No recent meetings ' + homeScope + ' yet. ',
        el('button', { type: 'button', class: 'link-button', text: 'Show all', onclick: () => setHomeScope(homeScope) })),
    );
    return;
  }
  fillKeepingFocus(host, timelineRows(shown, { date: 'date' }));
}

// A row whose recap is being written follows it as the meeting's own view does: while Home is on
// screen and one of its rows reads "Writing your notes…", the feed is read again on the recap's
// backoff (after 3, 4, 5, 8, then every 10 s; every minute after six minutes; for at most 25
// minutes) and the rows are drawn from the answer. Leaving Home stops it; coming back starts it again.
let homeRecapWatch = null;

function followHomeRecaps(rows) {
  const writing = rows.some((row) => row.summary_status === 'queued' || row.summary_status === 'running');
  if (!writing || currentView() !== 'home') {
    stopHomeRecapWatch();
    return;
  }
  if (homeRecapWatch) return;
  const watch = { timer: null, started: Date.now(), n: 0, slow: false, session: currentSessionKey() };
  homeRecapWatch = watch;
  watch.timer = setTimeout(() => checkHomeRecaps(watch), SUMMARY_POLL_MS[0]);
}

function stopHomeRecapWatch() {
  if (homeRecapWatch) clearTimeout(homeRecapWatch.timer);
  homeRecapWatch = null;
}

async function checkHomeRecaps(watch) {
  if (homeRecapWatch !== watch) return;
  if (currentView() !== 'home' || watch.session !== currentSessionKey()) {
    stopHomeRecapWatch();
    return;
  }
  const gen = homeGen;
  const timeline = await readOkOrNull('/api/desktop/v1/timeline');
  if (homeRecapWatch !== watch) return;
  if (currentView() !== 'home' || watch.session !== currentSessionKey()) {
    stopHomeRecapWatch();
    return;
  }
  watch.n++;
  // A whole refresh sent since then draws the rows itself.
  if (gen === homeGen && timeline && Array.isArray(timeline.items)) {
    homeTimelineItems = timeline.items;
    homeStreamLoaded = true;
    renderStream();
    if (homeRecapWatch !== watch) return;
  }
  const now = Date.now();
  if (now - watch.started > SUMMARY_POLL_MAX_MS) {
    stopHomeRecapWatch();
    return;
  }
  watch.timer = setTimeout(() => checkHomeRecaps(watch), summaryPollDelay(watch, now));
}

// ---- Owed by you and the nudge -----------------------------------------------------------------

function renderHomeOwed() {
  const host = $('#home-owed');
  if (!host) return;
  const items = homeOwedItems || (typeof actionItemsLoaded !== 'undefined' && actionItemsLoaded ? actionItemsCache : null);
  if (!items) return;
  const open = items.filter((item) => item.status !== 'done');
  const sorted = open.slice().sort((a, b) => dueEndMs(a.due_at) - dueEndMs(b.due_at));
  const all = $('#home-owed-all');
  all.hidden = !open.length;
  all.textContent = 'All ' + open.length;
  if (!open.length) {
    fillKeepingFocus(host, el('p', { class: 'empty-line', text: 'Nothing owed by you. Everything you committed to is done.' }));
    return;
  }
  const now = Date.now();
  fillKeepingFocus(host,
    el('ul', { class: 'owed-list' },
      sorted.slice(0, HOME_OWED_MAX).map((item) => {
        const end = dueEndMs(item.due_at);
        let due = 'No due date' + (item.meeting_title ? ' · ' + item.meeting_title : '');
        if (end !== Infinity) due = (end < now ? 'Overdue · was due ' : 'Due ') + formatDue(item.due_at);
        const readable = item.meeting_id && item.meeting_readable;
        return el('li', { class: 'owed-row action-item' + (end < now ? ' overdue' : ''), dataset: { id: String(item.id) } },
          el('input', { type: 'checkbox', class: 'check', 'aria-label': 'Done: ' + plainBody(item), dataset: { actionCheck: String(item.id) }, onchange: () => toggleActionItem(item.id) }),
          el('span', {
            class: 'owed-text' + (readable ? ' opens' : ''),
            role: readable ? 'button' : null,
            tabindex: readable ? '0' : null,
            onclick: readable ? () => openCapture(String(item.meeting_id)) : null,
          }, el('span', { text: plainBody(item) }), el('span', { class: 'fine', text: due })));
      })),
  );
}

function renderNudge(nudges) {
  const line = $('#home-nudge');
  if (!line) return;
  if (!nudges.length) {
    line.hidden = true;
    return;
  }
  const first = nudges[0] && typeof nudges[0].body === 'string' && nudges[0].body.trim() ? nudges[0].body.trim() : '';
  const text =
    (first || nudges.length + ' commitment' + (nudges.length === 1 ? '' : 's') + ' need your attention') +
    (nudges.length > 1 ? ' +' + (nudges.length - 1) + ' more' : '');
  fill(line, el('span', { 'data-verbatim': '', text }), ' ', el('span', { class: 'link-button', text: 'Review →' }));
  line.hidden = false;
}

function resetHomeState() {
  homeGen++;
  stopHomeRecapWatch();
  homeTimelineItems = [];
  homeOwedItems = null;
  homeStreamLoaded = false;
  homeBriefMeetings = null;
  homeBriefWeek = null;
  const owed = $('#home-owed');
  if (owed) owed.replaceChildren();
  const recent = $('#home-recent');
  if (recent) recent.replaceChildren();
  renderUpNext();
  renderTodayRail();
}

viewArrivals.home = () => {
  homeRoot();
  refreshHome();
};
signedInRefreshers.home = () => {
  if (currentView() === 'home') refreshHome();
};
onMemberRecord(() => paintGreeting());
onMemberReset(resetHomeState);
