// The stand-in service's meetings routes: timeline, brief, nudges, action items, meetings with their
// recap, history, transcript, agenda and comments, and the recap the service writes a few seconds
// after a capture lands. Each member's workspace is built on first use and then kept, so writes
// stick for the life of the service.
//
//   const workspace = createWorkspace({ members, now, recapDelayMs, origin });
//   workspace.handle(method, route, url, member, body) -> {status, body} | null (not a workspace route)
//   workspace.captureSaved(member, meetingId, capture)    a capture landed: write its recap soon
//   workspace.of(member)                                   the member's data, for tests
//   workspace.weekPage(member)                             {status, html} of the member's week
// `origin()` gives the service's own origin, which the links it hands out point at.

import { buildWorkspaceData, initialsOf, makeRecap, makeTranscript, meetingWords } from './workspace-data.mjs';
import { testNow } from '../test-env/pinned_clock.mjs';

const FEED_PAST = 100;
const OLDER_PAGE = 40;
const SEARCH_PAGE = 25;
const LIVE = new Set(['queued', 'running', 'catching_up']);
const ENERGY_OPTIONS = [
  { value: 'drained', label: 'Drained' },
  { value: 'steady', label: 'Steady' },
  { value: 'energised', label: 'Energised' },
];

const ok = (body) => ({ status: 200, body });
const created = (body) => ({ status: 201, body });
const missing = () => ({ status: 404, body: { error: 'not_found', message: 'not_found' } });
const bad = (message) => ({ status: 422, body: { error: 'unprocessable', message } });
const escape = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

// The most points the recap makes of the member's typed notes, and the longest a point is: a long
// note is summarised in a handful of its lines, as the service's writer does, never line by line.
const NOTE_POINTS_MAX = 6;
const NOTE_POINT_CHARS = 200;

const clip = (text, most) => (text.length > most ? text.slice(0, most - 1).trimEnd() + '…' : text);

// A capture saved without a title is called this until its recap is written, which names it.
const UNTITLED = 'Untitled capture';
const NAME_CHARS = 60;
const NOTES_TOPIC = 'Your notes';

// The points of the typed notes: every line of a short note; of a longer one, as many lines as
// the recap takes, spread over the whole note from its first line to its last.
function notePoints(notes) {
  const lines = [];
  for (const line of String(notes ?? '').split('\n')) {
    const text = line.replace(/^\s*(?:[-*•]|\d+[.)])\s+/, '').trim();
    if (text) lines.push(text);
  }
  const distinct = [...new Set(lines)];
  const picked = distinct.length <= NOTE_POINTS_MAX
    ? distinct
    : Array.from({ length: NOTE_POINTS_MAX }, (_, i) => distinct[Math.round((i * (distinct.length - 1)) / (NOTE_POINTS_MAX - 1))]);
  return picked.map((text) => clip(text, NOTE_POINT_CHARS));
}

// The recap of a recording, made only from what was said and typed: each sentence heard becomes a
// topic, the member's typed notes a topic of their own, and nothing is decided that nobody said.
export function recapOfCapture(lines, notes = '') {
  const sentences = new Set();
  for (const line of lines ?? []) {
    for (const sentence of String(line.text).split(/(?<=[.!?])\s+/)) {
      const text = sentence.trim();
      if (text) sentences.add(text);
      if (sentences.size >= 8) break;
    }
    if (sentences.size >= 8) break;
  }
  const heard = [...sentences];
  const points = notePoints(notes);
  const themes = heard.map((title) => ({ title: clip(title, NOTE_POINT_CHARS), owner: null, points: [] }));
  if (points.length) themes.push({ title: NOTES_TOPIC, owner: null, points: points.map((text) => ({ text, owner: null, subpoints: [] })) });
  const said = heard.slice(0, 3).join(' ');
  return {
    tldr: said ? clip(said, 240) : points.length ? points[0] : 'Nothing was heard in this recording.',
    decisions: [],
    open_questions: [],
    themes,
    sentiment_note: '',
  };
}

// The lines a capture's transcript holds words in ({speaker, text, at}, `at` in seconds from the
// start), of the JSON lines the desktop sends; a line that does not read or says nothing is left out.
export function heardLines(transcriptJsonl) {
  return String(transcriptJsonl ?? '')
    .split('\n')
    .map((line) => {
      try {
        return JSON.parse(line);
      } catch {
        return null;
      }
    })
    .filter((l) => l && typeof l.text === 'string' && l.text.trim());
}

// The name a recap gives a capture that came without one, as the service's writer names it: the
// first thing said, else the first of the typed notes, in a few words. Null when the recap holds
// neither.
export function nameFromRecap(recap) {
  const themes = recap?.themes ?? [];
  const said = themes.find((t) => t.title && t.title !== NOTES_TOPIC)?.title;
  const typed = themes.find((t) => t.title === NOTES_TOPIC)?.points?.[0]?.text;
  let name = String(said ?? typed ?? '').replace(/\s+/g, ' ').replace(/[\s.,;:!…]+$/u, '').trim();
  if (!name) return null;
  if (name.length > NAME_CHARS) {
    const cut = name.slice(0, NAME_CHARS - 1);
    const space = cut.lastIndexOf(' ');
    name = (space > NAME_CHARS / 2 ? cut.slice(0, space) : cut).replace(/[\s.,;:!]+$/u, '') + '…';
  }
  return name[0].toLocaleUpperCase('en-US') + name.slice(1);
}

export function createWorkspace({ members, now = testNow, recapDelayMs = 4000, origin = () => 'https://localhost' } = {}) {
  const spaces = new Map();
  const timers = new Set();

  function of(memberId) {
    if (!spaces.has(memberId)) {
      const data = buildWorkspaceData(members[memberId] ?? { id: memberId, name: 'You' }, now());
      data.byId = new Map(data.meetings.map((m) => [m.id, m]));
      data.transcripts = new Map();
      data.rejections = new Map();
      spaces.set(memberId, data);
    }
    return spaces.get(memberId);
  }

  function later(ms, fn) {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  }

  // ---- Views of a meeting ----------------------------------------------------------------------

  const startMs = (m) => Date.parse(m.captured_at);
  const endMs = (m) => Date.parse(m.ends_at);
  // A recorded meeting is behind the member even when the client's clock, which dates the capture,
  // runs a moment ahead of the service's.
  const isUpcoming = (m) => !m.has_capture && !m.skipped && startMs(m) > now();
  // The member's day is the local one: the sample meetings are laid out on the local calendar, and
  // the service dates "today" by the member's own time zone, not by UTC.
  const sameDay = (a, b) => new Date(a).toDateString() === new Date(b).toDateString();
  const startOfToday = () => new Date(now()).setHours(0, 0, 0, 0);

  function readersOf(ws, m) {
    const others = m.attendees.filter((a) => !a.is_me);
    if (m.visibility === 'private') return { audience: 'private', label: 'Private · only you', count: 1, people: [{ name: ws.member.display, is_me: true }], extra: [] };
    if (m.everyone) {
      return {
        audience: 'everyone',
        label: 'Everyone in Analytical Engines',
        count: others.length + 1,
        people: m.attendees.map((a) => ({ name: a.name, is_me: !!a.is_me })),
        extra: ['Plus everyone in Analytical Engines'],
      };
    }
    return {
      audience: 'shared',
      label: others.length ? `Shared · ${others.length + 1} people` : 'Shared',
      count: others.length + 1,
      people: m.attendees.map((a) => ({ name: a.name, is_me: !!a.is_me })),
      extra: [],
    };
  }

  function liveItems(m) {
    return m.action_items.filter((item) => item.status !== 'dropped');
  }

  function timelineRow(ws, m) {
    const upcoming = isUpcoming(m);
    return {
      id: m.id,
      kind: m.kind,
      title: m.title,
      captured_at: m.captured_at,
      ends_at: m.ends_at,
      upcoming,
      today: sameDay(startMs(m), now()),
      status: upcoming ? null : m.status,
      has_summary: !!m.summary && m.summary_status === 'done',
      summary_status: m.summary_status,
      has_capture: m.has_capture,
      attendees: m.attendees.filter((a) => !a.is_me).map((a) => a.name),
      partner_avatar_url: null,
      is_recurring: m.is_recurring,
      recurrence: m.recurrence,
      joinable: upcoming || endMs(m) > now(),
      conference_url: m.conference_url ?? null,
      open_count: liveItems(m).filter((item) => item.status === 'open').length,
      readers: readersOf(ws, m),
      visibility: m.visibility,
    };
  }

  function summaryEdit(m) {
    const current = m.versions[0];
    return {
      can_edit: m.is_owner !== false,
      summary_id: current ? current.id : null,
      template: { key: 'general', name: current?.template || 'General', auto: true },
      edited_by: current && current.source !== 'first' ? current.by : null,
      edited_at: current && current.source !== 'first' ? current.created_at : null,
      source: current ? current.source : null,
    };
  }

  function meetingPayload(ws, m) {
    // The whole series, oldest first, as its hub counts it, whichever meeting it is opened from.
    const series = m.series_id ? ws.meetings.filter((x) => x.series_id === m.series_id).sort((a, b) => startMs(a) - startMs(b)) : [];
    const seconds = m.transcript_seconds;
    return {
      id: m.id,
      title: m.title,
      kind: m.kind,
      captured_at: m.captured_at,
      ends_at: m.ends_at,
      visibility: m.visibility,
      is_owner: m.is_owner !== false,
      readers: readersOf(ws, m),
      summary: m.summary,
      summary_status: m.summary_status,
      summary_edit: summaryEdit(m),
      sources: m.has_capture
        ? [{ label: 'kivo desktop', provider: 'desktop', is_canonical: true, duration_seconds: seconds, speaker_count: Math.min(6, m.attendees.length), captured_at: m.captured_at }]
        : [],
      attendees: m.attendees.map(({ name, avatar_url, is_me, email, user_id, initials }) => ({ name, avatar_url, is_me, email, user_id, initials })),
      people: { can_edit: m.is_owner !== false, seeds: m.attendees.filter((a) => !a.is_me).map((a) => (a.user_id ? { user_id: a.user_id, name: a.name } : { email: a.email, name: a.name })) },
      talking_points: m.talking_points,
      sections: m.sections,
      action_items: m.action_items,
      chat: (m.chat ?? []).map((x) => ({ ...x, word_fix: x.word_fix ? { ...x.word_fix } : null })),
      conference_url: m.conference_url ?? null,
      series_id: m.series_id,
      // The labels in the member's local time, in US English as the page compares the day with
      // today: "Thu, Oct 30" and "9:00 AM".
      series_instances: series.map((x) => ({
        id: x.id,
        label_date: new Date(startMs(x)).toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric' }),
        label_time: new Date(startMs(x)).toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' }),
        is_current: x === m,
        recorded: x.has_capture,
        has_summary: !!x.summary,
        is_past: !isUpcoming(x),
      })),
      merged_into: null,
      merged_captures: [],
      own_recordings: [],
      link_suggestion: m.link_suggestion ?? null,
      share: { can_share: m.visibility !== 'private', active: false, url: null, audience: 'invited', can_manage: true },
      workspace_share: { can_share: m.is_owner !== false && m.visibility !== 'private' && !m.everyone, can_unshare: m.is_owner !== false && !!m.everyone, everyone: 42 },
      transcript_available: m.has_capture && !!seconds,
      recording_review: m.review ?? null,
      rejection: m.rejection ?? null,
      energy: m.has_capture && m.is_owner !== false ? { options: ENERGY_OPTIONS, noted: m.energyNoted ?? null } : null,
      recording_stays_private: m.visibility === 'private',
      recording_of: null,
      audience_key: m.visibility === 'private' ? 'private' : 'shared',
      live_notice: null,
      notetaker: !!m.notetaker,
      brief: m.brief,
      goal: m.goal ?? null,
      actions: {
        is_scheduled: !!m.scheduled && isUpcoming(m),
        can_join: !!m.conference_url && (isUpcoming(m) || endMs(m) > now()),
        can_record_more: m.has_capture,
        has_series: !!m.series_id,
        is_organizer: m.is_owner !== false,
        bot_recording_enabled: !!m.notetaker,
        capture_av_enabled: false,
        series_cadence: m.cadence ?? null,
        can_send_bot: !!m.conference_url && isUpcoming(m),
        can_send_invites: !!m.scheduled && isUpcoming(m) && !m.calendarLinked,
        can_reschedule: !!m.scheduled && isUpcoming(m),
        can_change_template: m.has_capture,
        can_skip: !!m.series_id && isUpcoming(m),
        can_link_calendar: false,
        can_unlink_calendar: !!m.calendarLinked,
        can_resync: !!m.calendarLinked && isUpcoming(m),
        can_remove_series: false,
        can_restore_series: false,
        calendar_event_linked: !!m.calendarLinked,
        notetaker_on: !!m.notetaker,
      },
    };
  }

  function briefMeeting(m) {
    return {
      id: m.id,
      title: m.title,
      starts_at: m.captured_at,
      ends_at: m.ends_at,
      conference_url: m.conference_url ?? null,
      attendees: m.attendees.filter((a) => !a.is_me).map((a) => ({ name: a.name, initials: initialsOf(a.name) })),
      brief: m.brief,
      notetaker: !!m.notetaker,
      actions: { notetaker_on: !!m.notetaker },
    };
  }

  function ownItems(ws) {
    const items = [];
    for (const m of ws.meetings)
      for (const item of m.action_items)
        if (item.status !== 'dropped' && item.owner && item.owner.id === ws.member.id) items.push(listItem(m, item));
    return items;
  }

  const listItem = (m, item) => ({ ...item, meeting_id: m.id, meeting_title: m.title, meeting_readable: true });

  function findItem(ws, id) {
    for (const m of ws.meetings) {
      const item = m.action_items.find((x) => x.id === id);
      if (item) return { m, item };
    }
    return null;
  }

  function findPoint(ws, id) {
    for (const m of ws.meetings) {
      const point = m.talking_points.find((x) => x.id === id);
      if (point) return { m, point };
    }
    return null;
  }

  function findSection(ws, id) {
    for (const m of ws.meetings) {
      const section = m.sections.find((x) => x.id === id);
      if (section) return { m, section };
    }
    return null;
  }

  function placements(m) {
    return m.talking_points.map((p) => ({ id: p.id, section_id: p.section_id, position: p.position }));
  }

  function transcriptOf(ws, m) {
    if (!ws.transcripts.has(m.id)) {
      const speakers = m.attendees.slice(0, 6).map((a) => a.name);
      if (speakers.length > 2) speakers[speakers.length - 1] = 'Them';
      // A recording's transcript is what it heard, nothing when it heard no words; only a sample
      // meeting nobody recorded into gets sample lines.
      const made = m.captureLines ? fromCapture(m.captureLines) : makeTranscript([...m.id].reduce((a, c) => a * 31 + c.charCodeAt(0), 7), m.transcript_seconds, speakers.length > 1 ? speakers : [...speakers, 'Them'], meetingWords(m));
      ws.transcripts.set(m.id, { ...made, fixes: [], revision: 1, hidden: [] });
    }
    return ws.transcripts.get(m.id);
  }

  function fromCapture(lines) {
    const utterances = lines.map((l) => ({ speaker: l.speaker === 'me' ? 'Me' : l.speaker === 'them' ? 'Them' : l.speaker, text: l.text, at: l.at }));
    return { utterances, paragraphs: utterances.map((u, i) => ({ speaker: u.speaker, text: u.text, at: u.at, lines: [i, i] })) };
  }

  function transcriptPayload(ws, m) {
    const t = transcriptOf(ws, m);
    return {
      utterances: t.utterances.map(({ speaker, text }) => ({ speaker, text })),
      paragraphs: t.paragraphs,
      recorded_in_person: false,
      speaker_names_tip: false,
      speaker_edit: { can_edit: m.is_owner !== false, suggestions: m.attendees.map((a) => a.name) },
      word_fix: { can_edit: m.is_owner !== false, fixes: t.fixes, notes_offer: !!m.summary, revision: t.revision, hidden: t.hidden },
    };
  }

  // The words as heard, as whole words in any script and case, with any white space between them.
  function heardPattern(from, flags) {
    return new RegExp(`(?<![\\p{L}\\p{N}])${from.split(/\s+/).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s+')}(?![\\p{L}\\p{N}])`, flags);
  }

  function applyFix(ws, t, from, to, scope) {
    const pattern = heardPattern(from, 'giu');
    let changed = 0;
    t.utterances.forEach((u, i) => {
      if (scope && !scope.includes(i)) return;
      const next = u.text.replace(pattern, to);
      if (next !== u.text) {
        changed++;
        u.text = next;
      }
    });
    const fix = { id: ws.nextId('fx'), from, to, every_line: !scope };
    t.fixes.push(fix);
    rebuildParagraphs(t);
    return { fix, changed };
  }

  // How many stored lines of a recorded meeting show the words as heard (the Ask route proposes a
  // fix only for words the transcript holds).
  function linesShowing(ws, m, from) {
    if (!m.has_capture) return 0;
    const pattern = heardPattern(from, 'iu');
    return transcriptOf(ws, m).utterances.filter((u) => pattern.test(u.text)).length;
  }

  function rebuildParagraphs(t) {
    for (const p of t.paragraphs) {
      p.speaker = t.utterances[p.lines[0]].speaker;
      p.text = t.utterances.slice(p.lines[0], p.lines[1] + 1).map((u) => u.text).join(' ');
    }
    t.revision++;
  }

  // The recap of a meeting is written `recapDelayMs` after a run starts. A recording with neither
  // words nor typed notes gets none: the service says it heard nothing.
  function runRecap(ws, m, { atOnce = false } = {}) {
    if (m.captureLines && !m.captureLines.length && !m.captureNotes.trim()) {
      m.summary = null;
      m.summary_status = 'nothing_heard';
      return;
    }
    if (atOnce) {
      m.summary = recapOfCapture(m.captureLines, m.captureNotes);
      m.versions.unshift({ id: `${m.id}-v${m.versions.length + 1}`, source: 'first', by: null, template: 'General', created_at: m.ends_at, summary: m.summary });
      m.summary_status = 'done';
      nameFromItsRecap(m);
      return;
    }
    m.summary_status = 'queued';
    later(Math.min(1000, recapDelayMs / 2), () => {
      if (m.summary_status === 'queued') m.summary_status = 'running';
    });
    later(recapDelayMs, () => {
      const rnd = (() => {
        let x = 7;
        return () => ((x = (x * 48271) % 2147483647) / 2147483647);
      })();
      const recap = m.captureLines ? recapOfCapture(m.captureLines, m.captureNotes) : makeRecap(rnd, ['What was said', 'Next steps'], m.attendees);
      const version = { id: `${m.id}-v${m.versions.length + 1}`, source: 'first', by: null, template: 'General', created_at: new Date(now()).toISOString(), summary: recap };
      m.versions.unshift(version);
      m.summary = recap;
      m.summary_status = 'done';
      nameFromItsRecap(m);
    });
  }

  // A capture that came without a title takes the name its first recap gives it, unless the member
  // named it meanwhile; a name it has is never changed by a later recap.
  function nameFromItsRecap(m) {
    if (!m.untitled) return;
    m.untitled = false;
    if (m.title !== UNTITLED) return;
    m.title = nameFromRecap(m.summary) ?? UNTITLED;
  }

  // `atOnce` (a capture kept from an earlier run, read back at start) writes its recap now.
  function captureSaved(memberId, meetingId, capture, { atOnce = false } = {}) {
    const ws = of(memberId);
    let m = ws.byId.get(meetingId);
    const lines = heardLines(capture?.transcript_jsonl);
    const seconds = Math.max(1, Math.round(Number(capture?.duration_seconds) || 0));
    if (!m) {
      const startedAt = capture?.started_at ?? new Date(now()).toISOString();
      m = {
        id: meetingId,
        kind: capture?.visibility === 'workspace' ? 'meeting' : 'note',
        visibility: capture?.visibility === 'workspace' ? 'workspace' : 'private',
        title: String(capture?.title ?? '').trim() || UNTITLED,
        untitled: !String(capture?.title ?? '').trim(),
        captured_at: startedAt,
        ends_at: capture?.ended_at ?? startedAt,
        attendees: [{ user_id: ws.member.id, name: ws.member.display, email: ws.member.email, avatar_url: null, is_me: true, initials: initialsOf(ws.member.display) }],
        is_owner: true,
        series_id: null,
        is_recurring: false,
        recurrence: null,
        status: 'completed',
        summary: null,
        sections: [],
        talking_points: [],
        action_items: [],
        versions: [],
        brief: null,
        notetaker: false,
      };
      ws.meetings.push(m);
      ws.byId.set(m.id, m);
    }
    m.has_capture = true;
    m.transcript_seconds = seconds;
    m.captureLines = lines;
    m.captureNotes = typeof capture?.notes === 'string' ? capture.notes : '';
    ws.transcripts.delete(m.id);
    runRecap(ws, m, { atOnce });
  }

  // ---- Routes ----------------------------------------------------------------------------------

  function timeline(ws, url) {
    const q = url.searchParams.get('q');
    const rows = ws.meetings.map((m) => timelineRow(ws, m));
    // As the service lists them: what is ahead soonest first, then today's that have begun and the
    // past newest first (the past's window and pages leave today's out). The past is what started
    // before today: a meeting recorded ahead of its start (joined a few minutes early, just before
    // midnight) has begun though its day has not, and is listed with today's, newest first.
    const sinceToday = startOfToday();
    const ahead = rows.filter((r) => r.upcoming).sort((a, b) => startMs(a) - startMs(b));
    const begunToday = rows.filter((r) => !r.upcoming && startMs(r) >= sinceToday).sort((a, b) => startMs(b) - startMs(a));
    const past = rows.filter((r) => !r.upcoming && startMs(r) < sinceToday).sort((a, b) => startMs(b) - startMs(a));
    if (q !== null) {
      const needle = q.trim().toLowerCase();
      const page = Math.max(1, Number(url.searchParams.get('page')) || 1);
      const hits = rows.filter((r) => r.title.toLowerCase().includes(needle)).sort((a, b) => startMs(b) - startMs(a));
      const items = hits.slice((page - 1) * SEARCH_PAGE, page * SEARCH_PAGE);
      return ok({ items, search: { q, next_page: hits.length > page * SEARCH_PAGE ? page + 1 : null } });
    }
    const before = url.searchParams.get('before');
    if (before !== null) {
      const cut = Date.parse(before);
      const older = past.filter((r) => startMs(r) < cut);
      const items = older.slice(0, OLDER_PAGE);
      return ok({ items, past_before: older.length > OLDER_PAGE ? items[items.length - 1].captured_at : null });
    }
    const window = past.slice(0, FEED_PAST);
    return ok({ items: [...ahead, ...begunToday, ...window], past_before: past.length > FEED_PAST ? window[window.length - 1].captured_at : null });
  }

  const upcomingOf = (ws) => ws.meetings.filter((m) => m.scheduled && !m.skipped && endMs(m) > now()).sort((a, b) => startMs(a) - startMs(b));

  function brief(ws) {
    const upcoming = upcomingOf(ws);
    const sent = upcoming.slice(0, 12);
    return ok({
      meetings: sent.map(briefMeeting),
      more: upcoming.length - sent.length,
      week: { line: `${upcoming.length} meetings this week, ${upcoming.filter((m) => m.notetaker).length} with the notetaker.`, url: `${origin()}/me/week` },
    });
  }

  // The page "Your week" opens in the browser: the meetings ahead, by day.
  function weekPage(memberId) {
    const ws = of(memberId);
    const rows = upcomingOf(ws).map((m) => {
      const when = new Date(startMs(m)).toLocaleString('en-US', { weekday: 'long', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
      return `<li>${escape(when)} · ${escape(m.title)}${m.notetaker ? ' · notetaker' : ''}</li>`;
    });
    return { status: 200, html: `<!doctype html><meta charset="utf-8"><title>Your week · kivo</title>\n<h1>Your week</h1>\n<ul>${rows.join('')}</ul>` };
  }

  function newVersion(ws, m, summary, source) {
    const version = { id: `${m.id}-v${m.versions.length + 1}-${ws.nextId('e')}`, source, by: ws.member.display, template: m.versions[0]?.template || 'General', created_at: new Date(now()).toISOString(), summary };
    m.versions.unshift(version);
    m.summary = summary;
    m.summary_status = 'done';
    return ok({ summary, summary_edit: summaryEdit(m) });
  }

  function summaryRoutes(ws, m, method, rest, body) {
    if (method === 'PATCH' && rest === '') {
      if (!body || typeof body.summary !== 'object') return bad('summary missing');
      if ((body.base_summary_id ?? null) !== (m.versions[0]?.id ?? null))
        return { status: 409, body: { error: 'changed', message: 'Someone saved this recap after you started.' } };
      return newVersion(ws, m, body.summary, 'edit');
    }
    if (method === 'POST' && rest === '') {
      if (LIVE.has(m.summary_status)) return { status: 409, body: { error: 'running' } };
      m.review = null;
      runRecap(ws, m);
      return { status: 202, body: { status: 'queued' } };
    }
    if (method === 'GET' && rest === '/versions') {
      return ok({ versions: m.versions.map((v, i) => ({ id: v.id, source: v.source, by: v.by, template: v.template, created_at: v.created_at, current: i === 0 })) });
    }
    const version = /^\/versions\/([^/]+)(\/restore)?$/.exec(rest);
    if (version) {
      const found = m.versions.find((v) => v.id === version[1]);
      if (!found) return missing();
      if (method === 'GET' && !version[2]) return ok({ summary: found.summary });
      if (method === 'POST' && version[2]) {
        if (m.versions[0] === found) return { status: 422, body: { error: 'current', message: 'That version is already current.' } };
        if ((body?.base_summary_id ?? null) !== m.versions[0]?.id) return { status: 409, body: { error: 'changed', message: 'This recap changed meanwhile. Here is the latest.' } };
        return newVersion(ws, m, structuredClone(found.summary), 'restore');
      }
    }
    return null;
  }

  function transcriptRoutes(ws, m, method, rest, body) {
    if (!m.has_capture) return missing();
    const t = transcriptOf(ws, m);
    // A write answers the whole transcript, and its fix list, revision and recap offer as a fix does.
    const answer = (extra) => {
      const payload = transcriptPayload(ws, m);
      const { fixes, notes_offer, revision, hidden } = payload.word_fix;
      return ok({ ...payload, fixes, notes_offer, revision, hidden, ...extra });
    };
    if (method === 'GET' && rest === '/transcript') return answer({});
    if (method === 'PATCH' && rest === '/speakers') {
      const from = String(body?.from ?? '');
      const to = String(body?.to ?? '').trim() || 'Them';
      const lines = Array.isArray(body?.lines) ? body.lines : null;
      t.utterances.forEach((u, i) => {
        if ((lines ? lines.includes(i) : true) && u.speaker.toLowerCase() === from.toLowerCase()) u.speaker = to;
      });
      rebuildParagraphs(t);
      const notes = m.summary ? 'queued' : null;
      if (notes) runRecap(ws, m);
      return ok({ utterances: t.utterances, paragraphs: t.paragraphs, notes });
    }
    if (method === 'POST' && rest === '/transcript/fixes') {
      const from = String(body?.from ?? '').trim();
      const to = String(body?.to ?? '').trim();
      if (!from || !to) return bad('Type the words as heard and what they should be.');
      if (body?.revision != null && body.revision !== t.revision) return { status: 409, body: { error: 'changed', message: 'The transcript changed. Try again.' } };
      return answer(applyFix(ws, t, from, to, Array.isArray(body?.lines) ? body.lines : null));
    }
    const proposed = /^\/chat\/([^/]+)\/word-fix$/.exec(rest);
    if (method === 'POST' && proposed) {
      const message = (m.chat ?? []).find((x) => x.id === decodeURIComponent(proposed[1]));
      if (!message?.word_fix) return missing();
      if (message.word_fix.status !== 'proposed') return { status: 409, body: { error: 'decided', message: 'That fix was already answered.' } };
      if (body?.apply !== true) {
        message.word_fix.status = 'declined';
        return answer({});
      }
      message.word_fix.status = 'applied';
      return answer(applyFix(ws, t, message.word_fix.from, message.word_fix.to, null));
    }
    const undo = /^\/transcript\/fixes\/([^/]+)$/.exec(rest);
    if (method === 'DELETE' && undo) {
      const index = t.fixes.findIndex((f) => f.id === undo[1]);
      if (index < 0) return missing();
      const [fix] = t.fixes.splice(index, 1);
      for (const u of t.utterances) u.text = u.text.split(fix.to).join(fix.from);
      rebuildParagraphs(t);
      return answer({});
    }
    if (method === 'POST' && rest === '/transcript/fixes/notes') {
      if (!m.summary) return ok({ notes: null });
      runRecap(ws, m);
      return ok({ notes: 'queued' });
    }
    return null;
  }

  function agendaRoutes(ws, method, route, body) {
    let match;
    if ((match = /^talking-points\/([^/]+)$/.exec(route))) {
      const found = findPoint(ws, match[1]);
      if (!found) return missing();
      if (method === 'DELETE') {
        found.m.talking_points.splice(found.m.talking_points.indexOf(found.point), 1);
        return { status: 204 };
      }
      if (method === 'PATCH') {
        if (typeof body?.body === 'string') Object.assign(found.point, { body_html: body.body, body: '' });
        if (body?.status === 'done' || body?.status === 'open') found.point.status = body.status;
        if (Number.isInteger(body?.position)) found.point.position = body.position;
        return ok(found.point);
      }
    }
    if ((match = /^sections\/([^/]+)$/.exec(route))) {
      const found = findSection(ws, match[1]);
      if (!found) return missing();
      const { m, section } = found;
      if (method === 'DELETE') {
        m.sections.splice(m.sections.indexOf(section), 1);
        for (const p of m.talking_points) if (p.section_id === section.id) p.section_id = null;
      } else if (method === 'PATCH' && typeof body?.title === 'string') {
        section.title = body.title.slice(0, 120);
      } else if (method === 'PATCH' && (body?.direction === 'up' || body?.direction === 'down')) {
        const sorted = [...m.sections].sort((a, b) => a.position - b.position);
        const i = sorted.indexOf(section);
        const j = body.direction === 'up' ? i - 1 : i + 1;
        if (j >= 0 && j < sorted.length) [sorted[i], sorted[j]] = [sorted[j], sorted[i]];
        sorted.forEach((s, k) => (s.position = k));
      } else return null;
      return ok({ sections: [...m.sections].sort((a, b) => a.position - b.position), placements: placements(m) });
    }
    if ((match = /^(talking-points|action-items)\/([^/]+)\/comments$/.exec(route)) && method === 'POST') {
      const found = match[1] === 'talking-points' ? findPoint(ws, match[2]) : findItem(ws, match[2]);
      if (!found) return missing();
      const text = String(body?.body ?? '').trim();
      if (!text) return bad('A comment needs some text.');
      const row = found.point ?? found.item;
      const comment = { id: ws.nextId('c'), body: text, body_html: `<p>${escape(text)}</p>`, author: ws.member.display, author_avatar_url: null, created_at: new Date(now()).toISOString(), can_delete: true };
      row.comments.push(comment);
      return created(comment);
    }
    if ((match = /^(talking-point|action-item)-comments\/([^/]+)$/.exec(route)) && method === 'DELETE') {
      for (const m of ws.meetings)
        for (const row of [...m.talking_points, ...m.action_items]) {
          const i = row.comments.findIndex((c) => c.id === match[2]);
          if (i >= 0) {
            row.comments.splice(i, 1);
            return { status: 204 };
          }
        }
      return missing();
    }
    return null;
  }

  function actionItemRoutes(ws, method, route, body) {
    if (method === 'GET' && route === 'action-items') return ok({ action_items: ownItems(ws) });
    if (method === 'POST' && route === 'action-items/bulk') {
      const ids = Array.isArray(body?.ids) ? body.ids : [];
      if (ids.length > 100) return bad('At most 100 items at once.');
      const updated = [];
      const dropped = [];
      const skipped = [];
      for (const id of ids) {
        const found = findItem(ws, id);
        if (!found || found.item.status === 'dropped') {
          skipped.push(id);
          continue;
        }
        if (body.action === 'drop') {
          found.item.status = 'dropped';
          dropped.push(id);
        } else if (body.action === 'done' || body.action === 'open') {
          found.item.status = body.action;
          found.item.done_at = body.action === 'done' ? new Date(now()).toISOString() : null;
          updated.push(listItem(found.m, found.item));
        } else skipped.push(id);
      }
      return ok({ updated, dropped, skipped });
    }
    const match = /^action-items\/([^/]+)$/.exec(route);
    if (!match) return null;
    const found = findItem(ws, match[1]);
    if (!found || found.item.status === 'dropped') return missing();
    if (method === 'DELETE') {
      found.item.status = 'dropped';
      return { status: 204 };
    }
    if (method === 'PATCH') {
      const item = found.item;
      if (typeof body?.done === 'boolean') {
        item.status = body.done ? 'done' : 'open';
        item.done_at = body.done ? new Date(now()).toISOString() : null;
      }
      if (body && 'due_at' in body) item.due_at = body.due_at ? String(body.due_at).slice(0, 10) + 'T00:00:00+00:00' : null;
      if (typeof body?.body === 'string' && body.body.trim()) Object.assign(item, { body: body.body.replace(/<[^>]*>/g, ''), body_html: body.body });
      if (typeof body?.owner_user_id === 'string') {
        const person = found.m.attendees.find((a) => a.user_id === body.owner_user_id);
        item.owner = { id: body.owner_user_id, name: person?.name ?? body.owner_user_id, avatar_url: null };
        item.owner_text = null;
      }
      return ok(listItem(found.m, item));
    }
    return null;
  }

  function meetingRoutes(ws, method, route, body) {
    const match = /^meetings\/([^/]+)(\/.*)?$/.exec(route);
    if (!match) return null;
    if (match[1] === 'audience-copy' && method === 'GET') return ok({ workspace: 'Analytical Engines', copy: {} });
    const m = ws.byId.get(decodeURIComponent(match[1]));
    if (!m) return missing();
    const rest = match[2] ?? '';
    if (method === 'GET' && rest === '') return ok(meetingPayload(ws, m));
    if (rest === '/summary' || rest.startsWith('/summary/')) return summaryRoutes(ws, m, method, rest.slice('/summary'.length), body);
    if (rest === '/transcript' || rest === '/speakers' || rest.startsWith('/transcript/') || /^\/chat\/[^/]+\/word-fix$/.test(rest)) return transcriptRoutes(ws, m, method, rest, body);
    if (method === 'POST' && rest === '/talking-points') {
      const point = {
        id: ws.nextId('tp'),
        body: '',
        body_html: String(body?.body ?? ''),
        status: 'open',
        section_id: body?.section_id ?? null,
        position: m.talking_points.filter((p) => (p.section_id ?? null) === (body?.section_id ?? null)).length,
        created_at: new Date(now()).toISOString(),
        carried_over: false,
        author: ws.member.display,
        author_avatar_url: null,
        comments: [],
      };
      m.talking_points.push(point);
      return created(point);
    }
    if (method === 'POST' && rest === '/sections') {
      const title = String(body?.title ?? '').trim().slice(0, 120);
      if (!title) return bad('A section needs a title.');
      const section = { id: ws.nextId('s'), title, position: m.sections.length };
      m.sections.push(section);
      return created({ ...section, sections: m.sections, placements: placements(m) });
    }
    if (method === 'POST' && rest === '/action-items') {
      const item = {
        id: ws.nextId('ai'),
        body: String(body?.body ?? '').replace(/<[^>]*>/g, ''),
        body_html: String(body?.body ?? ''),
        status: 'open',
        owner: { id: ws.member.id, name: ws.member.display, avatar_url: null },
        owner_text: null,
        owner_label: null,
        for_colleague: null,
        due_at: null,
        done_at: null,
        created_at: new Date(now()).toISOString(),
        carried_over: false,
        comments: [],
      };
      m.action_items.push(item);
      return created(listItem(m, item));
    }
    if (rest === '/prep') {
      if (method === 'POST') {
        m.prepReady = true;
        return { status: 202, body: {} };
      }
      const ready = !!(m.brief || m.prepReady);
      const brief = typeof m.brief === 'object' && m.brief ? m.brief : { headline: `Prep for ${m.title}`, suggested_questions: ['What changed since last time?'], open_talking_points: m.talking_points.filter((p) => p.status === 'open').map((p) => ({ body: p.body || '' })), unresolved_action_items: [], shared_context: [] };
      return ok({ ready, brief: ready ? brief : null });
    }
    if (method === 'POST' && rest === '/recording/reject') {
      m.review = null;
      m.rejection = { id: ws.nextId('rj'), by: ws.member.display };
      return created({ rejection: m.rejection });
    }
    if (method === 'POST' && /^\/recording\/rejections\/[^/]+\/undo$/.test(rest)) {
      m.rejection = null;
      m.review = { held: true, can_review: true, content_hash: 'hash-' + m.id };
      m.summary_status = 'held';
      return ok({});
    }
    if (method === 'GET' && rest === '/calendar-candidates') {
      const events = ws.meetings.filter((x) => x.scheduled && isUpcoming(x) && x !== m).slice(0, 5);
      return ok({ events: events.map((x) => ({ id: 'ev-' + x.id, label: `${x.title} · ${x.captured_at.slice(0, 16).replace('T', ' ')}` })) });
    }
    if (method === 'POST' && rest === '/energy') {
      const option = ENERGY_OPTIONS.find((o) => o.value === body?.energy);
      if (!option) return bad('Pick one of the options.');
      m.energyNoted = `You felt ${option.label.toLowerCase()} after this one.`;
      return ok({ energy: { noted: m.energyNoted } });
    }
    if (rest === '/link-event' && (method === 'POST' || method === 'DELETE')) {
      const target = m.link_suggestion?.id ?? null;
      m.link_suggestion = null;
      if (method === 'DELETE') return { status: 204 };
      return ok({ message: body?.share ? 'Shared into the meeting.' : 'Linked.', target_id: body?.share ? target : null });
    }
    if (rest === '/share-with-workspace' && (method === 'POST' || method === 'DELETE')) {
      if (m.is_owner === false) return { status: 403, body: { error: 'forbidden', message: 'Only the meeting’s owner can change who reads it.' } };
      if (method === 'POST' && m.visibility === 'private') return bad('Share it with the people on it first.');
      m.everyone = method === 'POST';
      m.everyoneAt = m.everyone ? new Date(now()).toISOString() : null;
      return ok({});
    }
    if (method === 'POST' && rest === '/reschedule') {
      const start = Date.parse(body?.starts_at);
      if (Number.isNaN(start)) return bad('Pick a time for the meeting.');
      const length = endMs(m) - startMs(m);
      m.captured_at = new Date(start).toISOString();
      m.ends_at = new Date(start + length).toISOString();
      return ok({ message: 'Done.' });
    }
    if (method === 'POST' && rest === '/skip') {
      m.skipped = true;
      m.status = 'cancelled';
      return ok({ message: 'Done.' });
    }
    if (method === 'POST' && rest === '/send-invites') {
      m.calendarLinked = true;
      return ok({ message: 'Done.' });
    }
    if (method === 'POST' && /^\/(promote|bot|change-template|link-calendar|merge-into|remove-series|restore-series|unlink-calendar|resync|send-bot|energy|link-event)$/.test(rest)) {
      if (rest === '/promote' && Array.isArray(body?.attendees)) {
        m.attendees = [m.attendees[0], ...body.attendees.map((s) => ({ user_id: s.user_id ?? null, name: s.name || s.email || 'Someone', email: s.email ?? null, avatar_url: null, is_me: false, initials: initialsOf(s.name || s.email) }))];
        return ok({ notes: m.summary ? 'limited' : null });
      }
      if (rest === '/bot') m.notetaker = !!body?.bot_recording_enabled;
      return ok({ message: 'Done.' });
    }
    return null;
  }

  function handle(method, route, url, memberId, body) {
    const ws = of(memberId);
    if (method === 'GET' && route === 'timeline') return timeline(ws, url);
    if (method === 'GET' && route === 'brief') return brief(ws);
    if (method === 'GET' && route === 'nudges') return ok({ nudges: ws.nudges });
    if (method === 'GET' && route === 'templates') return ok({ templates: [{ id: 'tpl-general', name: 'General' }, { id: 'tpl-1on1', name: 'One-on-one' }] });
    if (method === 'GET' && route === 'people') {
      const q = String(url.searchParams.get('q') ?? '').toLowerCase();
      const people = ws.meetings.flatMap((m) => m.attendees).filter((a, i, all) => !a.is_me && a.name.toLowerCase().includes(q) && all.findIndex((b) => b.name === a.name) === i);
      return ok({ people: people.slice(0, 10).map((a) => ({ id: a.user_id, name: a.name, email: a.email })) });
    }
    if (route === 'action-items' || route.startsWith('action-items/')) {
      const answer = actionItemRoutes(ws, method, route, body);
      if (answer) return answer;
    }
    return agendaRoutes(ws, method, route, body) ?? meetingRoutes(ws, method, route, body);
  }

  function peopleOf(ws, q) {
    const term = String(q ?? '').toLowerCase();
    const people = ws.meetings.flatMap((m) => m.attendees).filter((a, i, all) => !a.is_me && a.user_id && `${a.name} ${a.email ?? ''}`.toLowerCase().includes(term) && all.findIndex((b) => b.user_id === a.user_id) === i);
    return people.slice(0, 10).map((a) => ({ id: a.user_id, name: a.name, email: a.email }));
  }

  return {
    handle,
    captureSaved,
    of,
    weekPage,
    // What other stand-in modules draw with, so their rows and versions match this module's own.
    helpers: { rowOf: timelineRow, newVersion, peopleOf, now, linesShowing, origin },
    close() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    },
  };
}
