// The sample workspace a member of the stand-in service sees after signing in: about 120 past
// meetings over three months (recurring series, one-off calls and private notes), recaps with
// sections, owners and history, transcripts of 2-6 speakers (one over an hour), agenda sections,
// talking points, action items with owners and due dates, comments, a week of upcoming meetings on
// several meeting apps, and nudges. Everything is built from a fixed seed relative to `now`, so a
// test sees the same workspace on every run.

const DAY_MS = 86400000;
const MIN_MS = 60000;

export const COLLEAGUES = [
  { id: 'u-grace', name: 'Grace Hopper', email: 'grace@engines.example' },
  { id: 'u-alan', name: 'Alan Turing', email: 'alan@engines.example' },
  { id: 'u-katherine', name: 'Katherine Johnson', email: 'katherine@engines.example' },
  { id: 'u-linus', name: 'Linus Pauling', email: 'linus@engines.example' },
  { id: 'u-margaret', name: 'Margaret Hamilton', email: 'margaret@engines.example' },
  { id: 'u-edsger', name: 'Edsger Dijkstra', email: 'edsger@engines.example' },
  { id: 'u-barbara', name: 'Barbara Liskov', email: 'barbara@engines.example' },
  { id: 'u-donald', name: 'Donald Knuth', email: 'donald@engines.example' },
  { id: 'u-frances', name: 'Frances Allen', email: 'frances@engines.example' },
  { id: 'u-john', name: 'John Backus', email: 'john@engines.example' },
  { id: 'u-radia', name: 'Radia Perlman', email: 'radia@engines.example' },
  { id: 'u-ken', name: 'Ken Thompson', email: 'ken@engines.example' },
];
const GUESTS = [
  { name: 'Priya Raman', email: 'priya@northwind.example' },
  { name: 'Tomás Ortega', email: 'tomas@contoso.example' },
  { name: 'Mei Chen', email: 'mei@fabrikam.example' },
  { name: 'Olu Adeyemi', email: 'olu@tailspin.example' },
];

export const CALL_LINKS = {
  zoom: (n) => `https://engines.zoom.us/j/${81230000000 + n}?pwd=kivo${n}`,
  meet: (n) => `https://meet.google.com/kiv-${String(1000 + n).slice(-4)}-abc`,
  teams: (n) => `https://teams.microsoft.com/l/meetup-join/19%3ameeting_${n}%40thread.v2/0`,
  slack: (n) => `https://app.slack.com/huddle/T0KIVO/C0${n}`,
  webex: (n) => `https://engines.webex.com/meet/room${n}`,
  other: (n) => `https://whereby.com/engines-${n}`,
};

// Seeded random numbers (mulberry32): the same workspace on every run.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function seedOf(text) {
  let h = 2166136261;
  for (const ch of String(text)) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
  return h;
}

const pick = (rnd, list) => list[Math.floor(rnd() * list.length)];

// Draws from `list` as a person would write: no entry twice until every one has come up, and
// after that none of the last `spacing` drawn again at once. Each draw takes one number of `rnd`,
// as pick does.
function drawer(rnd, list, spacing = 0) {
  let left = [];
  const recent = [];
  return () => {
    if (!left.length) left = [...list];
    const fresh = left.filter((item) => !recent.includes(item));
    const from = fresh.length ? fresh : left;
    const item = from[Math.floor(rnd() * from.length)];
    left.splice(left.indexOf(item), 1);
    recent.push(item);
    if (recent.length > spacing) recent.shift();
    return item;
  };
}
const iso = (ms) => new Date(ms).toISOString();
export const initialsOf = (name) =>
  String(name || '')
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => word[0].toUpperCase())
    .join('');

// Local midnight of the day `days` after the one `ms` falls on, plus `hours` (fractional hours
// allowed). Days are the member's own, as the page shows them: the stand-in runs beside the page.
function dayAt(ms, days, hours) {
  const day = new Date(ms);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() + days).getTime() + Math.round(hours * 60) * MIN_MS;
}

// The local date of `ms` as YYYY-MM-DD.
const localDate = (ms) => {
  const day = new Date(ms);
  return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
};

const TOPICS = {
  standup: ['Release train', 'Outbox retries', 'Flaky sign-in test', 'On-call hand-over', 'Crash reports'],
  oneonone: ['Career goals', 'Feedback on the launch', 'Hiring loop', 'Workload', 'Conference talk'],
  design: ['Recorder pill', 'Home layout', 'Empty states', 'Dark theme contrast', 'Onboarding copy'],
  planning: ['Sprint goals', 'Carry-over', 'Capacity', 'Bug budget', 'Dependencies on platform'],
  allhands: ['Quarter results', 'New office', 'Benefits update', 'Roadmap preview'],
  customer: ['Pricing questions', 'SSO rollout', 'Data retention', 'Transcript accuracy', 'Renewal timeline'],
  interview: ['System design', 'Past projects', 'Team fit', 'Questions from the candidate'],
  note: ['Ideas', 'Follow-ups', 'Reading list'],
};
const POINTS = [
  'Agreed to ship behind a flag first',
  'Needs one more review pass from security',
  'Numbers look better than last month',
  'Waiting on the vendor for a date',
  'Will pair on it on Thursday',
  'Keep the current behaviour for older servers',
  'Write the migration note before Friday',
  'Move the check to the nightly job',
  'Ask legal about the retention wording',
  'Draft the announcement for the all-hands',
  'Split the work into two smaller releases',
  'Grace checks the numbers with finance',
  'The old dashboard goes away at the end of the quarter',
  'Support gets a short guide before the rollout',
  'Two customers asked for the same export',
  'The design needs one more round with real data',
  'Keep the beta list closed until the fix lands',
  'Most of the delay came from the review queue',
  'Try the new on-call rota for a month',
  'Nobody has capacity for the rewrite this sprint',
];
const DECISIONS = [
  'Ship the beta to the design partners next week',
  'Keep the weekly release cadence',
  'Drop the legacy export format in the next major version',
  'Hire one more engineer for the platform team',
  'Run the pilot with two customers first',
  'Move the stand-up to 9:30',
];
const QUESTIONS = [
  'Who owns the Windows installer now?',
  'Do we need a separate consent line for guests?',
  'Can the vendor hit the end-of-month date?',
  'Is the new pricing page ready for review?',
];
const ACTIONS = [
  'Send the revised deck to the team',
  'Book the usability sessions',
  'Write up the incident timeline',
  'Review the pull request for the outbox',
  'Share the pricing draft with finance',
  'Follow up with the vendor about the contract',
  'Update the onboarding checklist',
  'Schedule the retro',
  'Collect feedback from the pilot customers',
  'Fix the flaky sign-in test',
];
// What people say in a meeting. Each saying takes the meeting's own words (its topics, points,
// actions, decisions and questions, and the names of the people in it), so a transcript talks
// about its meeting and even a long one rarely says the same sentence twice.
const SAYINGS = [
  'Let us start with {topic}.',
  'On {topic}: {point}.',
  '{person}, where are we with {topic}?',
  'From my side: {point}.',
  'I looked at {topic} again: {point}.',
  'The numbers on {topic} moved by about {percent} percent since last {period}.',
  'Could you {action}, {person}?',
  'I can {action}, but not before {day}.',
  'So for {topic}, we agreed: {decision}.',
  'A question for {person} about {topic}: {question}',
  'Good question; my guess is this: {point}.',
  'Let me share my screen so everyone sees where {topic} stands.',
  'I would rather {action} first and watch the dashboards for a week.',
  'We heard about {topic} from {few} customers this {period}.',
  'I will write that down: {action} by {day}.',
  'Sorry, you cut out for a second: could you say the part about {topic} again?',
  'Agreed, {person} takes the follow-up on {topic}.',
  'Does anyone object if we {decision}, given {topic}?',
  'Okay, that covers {topic}, so on to the next item.',
  'One more thing on {topic}: {point}.',
  'I am not sure about that, given what we said last time: {point}.',
  'Honestly, {topic} took longer than we planned this {period}.',
  'If we {action} now, {topic} gets easier for everyone.',
  'Quick check before we move on: is {topic} still on track for {day}?',
  '{person} made a good point about {topic} earlier.',
  'Can we take {topic} offline, since it needs {person} in the room?',
  'The short version on {topic}: {point}.',
  'Let me push back a little on {topic}.',
  'I think {person} should {action}.',
  'Thanks, {person}, that helps with {topic}.',
  'One more thing: Dovrel from the partner team joins us for {topic} next time.',
];
const PERIODS = ['week', 'month', 'sprint', 'quarter'];
const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'the end of the month', 'the next release', 'the offsite'];

// The recurring series: on `weekdays` (0 Sunday to 6 Saturday, local days), every `every` weeks,
// or, `monthly`, on the third of those weekdays of each month; their labels are made from that
// schedule (recurrenceOf), so a label always names the days its meetings fall on.
export const SERIES = [
  { key: 'standup', title: 'Team stand-up', cadence: '3 times a week', hour: 9.5, minutes: 15, app: 'meet', people: 5, weekdays: [1, 3, 5], recorded: 0.8 },
  { key: 'oneonone', title: '1:1 with Grace', cadence: 'Weekly', hour: 14, minutes: 30, app: 'zoom', people: 1, weekdays: [2], recorded: 0.9, with: ['u-grace'] },
  { key: 'design', title: 'Design review', cadence: 'Weekly', hour: 15, minutes: 60, app: 'teams', people: 4, weekdays: [4], recorded: 0.85 },
  { key: 'planning', title: 'Sprint planning', cadence: 'Every 2 weeks', hour: 10, minutes: 60, app: 'zoom', people: 6, weekdays: [1], every: 2, recorded: 1 },
  // Open to the whole workspace, so the workspace space has meetings to show.
  { key: 'allhands', title: 'All hands', cadence: 'Monthly', hour: 16, minutes: 45, app: 'webex', people: 10, weekdays: [4], monthly: true, recorded: 1, everyone: true },
];
const WEEKDAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
// Weeks of the every-N-weeks series count from this many days before today.
const FIRST_DAY = -92;

export function recurrenceOf(series) {
  if (series.monthly) return `Monthly on the third ${WEEKDAY_NAMES[series.weekdays[0]]}`;
  const days = series.weekdays.map((d) => WEEKDAY_NAMES[d]);
  if (days.join() === 'Monday,Tuesday,Wednesday,Thursday,Friday') return 'Every weekday';
  const named = days.length > 1 ? `${days.slice(0, -1).join(', ')} and ${days.at(-1)}` : days[0];
  return `${series.every ? `Every ${series.every} weeks` : 'Weekly'} on ${named}`;
}

// Whether the series meets on day `d` (days from today; `dayMs` its local midnight).
function seriesMeets(series, d, dayMs) {
  if (series.monthly) return series.weekdays.includes(new Date(dayMs).getDay()) && Math.ceil(new Date(dayMs).getDate() / 7) === 3;
  return series.weekdays.includes(new Date(dayMs).getDay()) && (!series.every || Math.floor((d - FIRST_DAY) / 7) % series.every === 0);
}
const ONE_OFFS = [
  { key: 'customer', titles: ['Northwind onboarding call', 'Contoso renewal', 'Fabrikam pilot check-in', 'Tailspin security review', 'Northwind SSO follow-up'], app: 'zoom', guests: true },
  { key: 'interview', titles: ['Interview: senior engineer', 'Interview: product designer', 'Interview: data analyst'], app: 'meet' },
  { key: 'design', titles: ['Pricing page workshop', 'Roadmap review: this Mac release', 'Incident review: outbox stall', 'Quarterly planning offsite'], app: 'teams' },
  { key: 'customer', titles: ['Partner huddle', 'Webex demo for Olu'], app: 'slack' },
];
const NOTE_TITLES = ['Thinking about Q3 hiring', 'Notes to self: launch checklist', 'Reading: on writing well', 'Ideas for the offsite', 'Draft: feedback for Alan'];

function attendeesFor(rnd, count, member, fixed, guests) {
  const people = [];
  for (const id of fixed || []) people.push(COLLEAGUES.find((c) => c.id === id));
  const pool = COLLEAGUES.filter((c) => c.id !== member.id && !people.includes(c));
  while (people.length < count && pool.length) people.push(pool.splice(Math.floor(rnd() * pool.length), 1)[0]);
  if (guests) people.push(pick(rnd, GUESTS));
  return [
    { user_id: member.id, name: member.display, email: member.email, avatar_url: null, is_me: true, initials: initialsOf(member.display) },
    ...people.map((p) => ({ user_id: p.id ?? null, name: p.name, email: p.email, avatar_url: null, is_me: false, initials: initialsOf(p.name) })),
  ];
}

// A recap of a meeting on `topics`, with owners taken from its people.
// No topic, point or decision comes up twice in one recap.
export function makeRecap(rnd, topics, people) {
  const names = people.map((p) => p.name);
  const themes = [];
  const topic = drawer(rnd, topics);
  const point = drawer(rnd, POINTS);
  const decision = drawer(rnd, DECISIONS);
  const count = Math.min(topics.length, 2 + Math.floor(rnd() * 2));
  for (let i = 0; i < count; i++) {
    const points = [];
    for (let j = 0; j < 2 + Math.floor(rnd() * 2); j++)
      points.push({ text: point(), owner: rnd() < 0.4 ? pick(rnd, names) : null, subpoints: rnd() < 0.3 ? [point()] : [] });
    themes.push({ title: topic(), owner: rnd() < 0.3 ? pick(rnd, names) : null, points });
  }
  return {
    tldr: `The group went through ${themes.map((t) => t.title.toLowerCase()).join(', ')} and agreed on next steps.`,
    decisions: rnd() < 0.8 ? [decision()].concat(rnd() < 0.4 ? [decision()] : []) : [],
    open_questions: rnd() < 0.5 ? [pick(rnd, QUESTIONS)] : [],
    themes,
    sentiment_note: pick(rnd, ['Focused and upbeat.', 'A little tense around the deadline.', 'Relaxed, lots of laughter.', 'Productive.']),
  };
}

// The words a meeting's transcript is made of: its recap's, its agenda's and its people's, with
// the sample pools for what it lacks.
export function meetingWords(m) {
  const recap = m.summary && typeof m.summary === 'object' ? m.summary : {};
  const themes = Array.isArray(recap.themes) ? recap.themes : [];
  const own = (list, pool) => (list.length >= 3 ? list : [...list, ...pool]);
  return {
    topics: own([...themes.map((t) => t.title), ...m.sections.map((x) => x.title)].filter(Boolean), m.topics ?? TOPICS[m.kind === 'note' ? 'note' : 'planning']),
    points: own([...themes.flatMap((t) => t.points.map((point) => point.text)), ...m.talking_points.map((point) => point.body)].filter(Boolean), POINTS),
    actions: own(m.action_items.map((item) => item.body).filter(Boolean), ACTIONS),
    decisions: own((recap.decisions ?? []).filter((d) => typeof d === 'string'), DECISIONS),
    questions: own((recap.open_questions ?? []).filter((q) => typeof q === 'string'), QUESTIONS),
  };
}

// A phrase of a list as the middle of a sentence: its first letter small, unless it starts a
// name or an abbreviation ("SSO rollout", "Grace checks the numbers").
function inSentence(text, names) {
  const first = String(text).split(/\s+/)[0];
  if (names.has(first) || /^[A-Z0-9][A-Z0-9]/.test(first)) return String(text).replace(/[.?!]$/, '');
  return (String(text)[0].toLowerCase() + String(text).slice(1)).replace(/[.?!]$/, '');
}

// The stored lines and paragraphs of a transcript: `seconds` long, spoken by `speakers`, about
// the meeting's own `words` (meetingWords). A sentence is said again only when no new one comes
// up in a few tries.
export function makeTranscript(seed, seconds, speakers, words = meetingWords({ summary: null, sections: [], talking_points: [], action_items: [], kind: 'meeting' })) {
  const rnd = random(seed);
  const names = new Set([...COLLEAGUES, ...GUESTS].map((p) => p.name.split(' ')[0]));
  const people = speakers.filter((name) => !/^(them|me|room)$/i.test(name)).map((name) => name.split(' ')[0]);
  const fill = {
    topic: () => inSentence(pick(rnd, words.topics), names),
    point: () => inSentence(pick(rnd, words.points), names),
    action: () => inSentence(pick(rnd, words.actions), names),
    decision: () => inSentence(pick(rnd, words.decisions), names),
    question: () => inSentence(pick(rnd, words.questions), names) + '?',
    person: (speaker) => {
      const others = people.filter((name) => name !== speaker.split(' ')[0]);
      return others.length ? pick(rnd, others) : 'everyone';
    },
    percent: () => String(3 + Math.floor(rnd() * 38)),
    few: () => String(2 + Math.floor(rnd() * 8)),
    period: () => pick(rnd, PERIODS),
    day: () => pick(rnd, DAYS),
  };
  // A sentence not said yet, if one comes up in a few tries; never one of the paragraph it joins.
  const said = new Set();
  const sentence = (speaker, paragraph) => {
    for (let tries = 0; ; tries++) {
      const text = pick(rnd, SAYINGS).replace(/\{(\w+)\}/g, (_, name) => fill[name](speaker));
      const fresh = text[0].toUpperCase() + text.slice(1);
      if (paragraph.includes(fresh) || (said.has(fresh) && tries < 20)) continue;
      said.add(fresh);
      return fresh;
    }
  };
  const utterances = [];
  const paragraphs = [];
  let at = 2;
  let current = null;
  while (at < seconds) {
    const speaker = current && rnd() < 0.35 ? current.speaker : pick(rnd, speakers);
    const joins = current && current.speaker === speaker && current.lines[1] - current.lines[0] < 3;
    const before = joins ? current.text : '';
    const first = sentence(speaker, before);
    const text = rnd() < 0.35 ? first + ' ' + sentence(speaker, before + ' ' + first) : first;
    const index = utterances.length;
    utterances.push({ speaker, text, at });
    if (joins) {
      current.text += ' ' + text;
      current.lines[1] = index;
    } else {
      current = { speaker, text, at, lines: [index, index] };
      paragraphs.push(current);
    }
    at += 6 + Math.floor(rnd() * 14);
  }
  return { utterances, paragraphs };
}

// The workspace of one member.
export function buildWorkspaceData(memberRecord, now) {
  const member = {
    id: memberRecord.id,
    display: String(memberRecord.name || 'You').replace(/\b\w/g, (c) => c.toUpperCase()),
    email: `${String(memberRecord.first_name || 'me').toLowerCase()}@engines.example`,
  };
  const rnd = random(seedOf(member.id));
  const meetings = [];
  let n = 0;
  const nextId = (prefix) => `${prefix}-${(++n).toString(36).padStart(3, '0')}`;
  // A meeting's id comes from what it is (its series or kind and its day, or for an upcoming
  // meeting its title and start), not from how many came before it: a capture recorded into a
  // meeting names it by id, and after a restart at another hour or day that id must name the same
  // meeting or none, never another one.
  const meetingIds = new Set();
  function meetingId(prefix, key) {
    const base = `${prefix}-${seedOf(key).toString(36).padStart(7, '0')}`;
    let id = base;
    for (let i = 2; meetingIds.has(id); i++) id = `${base}-${i}`;
    meetingIds.add(id);
    return id;
  }

  function meeting({ key, ...fields }) {
    const m = {
      id: meetingId(fields.kind === 'note' ? 'n' : 'm', key),
      kind: 'meeting',
      visibility: 'workspace',
      is_owner: true,
      series_id: null,
      is_recurring: false,
      recurrence: null,
      status: null,
      summary: null,
      summary_status: null,
      has_capture: false,
      transcript_seconds: 0,
      sections: [],
      talking_points: [],
      action_items: [],
      versions: [],
      notetaker: false,
      brief: null,
      ...fields,
    };
    meetings.push(m);
    return m;
  }

  function record(m, rnd2, topics) {
    m.topics = topics;
    m.has_capture = true;
    m.transcript_seconds = Math.max(120, Math.round((Date.parse(m.ends_at) - Date.parse(m.captured_at)) / 1000 - rnd2() * 60));
    const roll = rnd2();
    if (roll < 0.04) m.summary_status = 'failed';
    else if (roll < 0.06) m.summary_status = 'nothing_heard';
    else {
      m.summary_status = 'done';
      m.summary = makeRecap(rnd2, topics, m.attendees);
      m.versions = [{ id: `${m.id}-v1`, source: 'first', by: null, template: 'General', created_at: m.ends_at, summary: m.summary }];
      if (rnd2() < 0.25) {
        const edited = structuredClone(m.summary);
        edited.tldr = edited.tldr.replace('agreed on next steps', 'agreed who owns each next step');
        m.versions.unshift({ id: `${m.id}-v2`, source: 'edit', by: pick(rnd2, m.attendees).name, template: 'General', created_at: iso(Date.parse(m.ends_at) + 3600000), summary: edited });
        m.summary = edited;
      }
    }
  }

  // A meeting's talking points, each once; a point's text and its formatted text say the same.
  function agenda(m, rnd2, topics, past) {
    const sectionCount = rnd2() < 0.5 ? 2 : 0;
    for (let i = 0; i < sectionCount; i++) m.sections.push({ id: nextId('s'), title: i === 0 ? 'Updates' : topics[0], position: i });
    const points = 2 + Math.floor(rnd2() * 3);
    const point = drawer(rnd2, POINTS);
    for (let i = 0; i < points; i++) {
      const author = pick(rnd2, m.attendees);
      const section = sectionCount ? m.sections[i % sectionCount].id : null;
      const body = point();
      m.talking_points.push({
        id: nextId('tp'),
        body,
        body_html: `<p>${body}${rnd2() < 0.3 ? ' — <strong>decide today</strong>' : ''}</p>`,
        status: past && rnd2() < 0.6 ? 'done' : 'open',
        section_id: section,
        position: m.talking_points.filter((t) => t.section_id === section).length,
        created_at: iso(Date.parse(m.captured_at) - DAY_MS),
        carried_over: rnd2() < 0.15,
        author: author.name,
        author_avatar_url: null,
        comments: rnd2() < 0.3 ? [comment(m.attendees, rnd2, m.captured_at)] : [],
      });
    }
    const action = drawer(rnd2, ACTIONS);
    for (let i = 0; i < (past ? Math.floor(rnd2() * 4) : 0); i++) {
      const owner = rnd2() < 0.55 ? m.attendees[0] : pick(rnd2, m.attendees.slice(1).length ? m.attendees.slice(1) : m.attendees);
      const done = rnd2() < 0.35;
      const dueIn = rnd2() < 0.2 ? null : Math.round(rnd2() * 24 - 8);
      const due = dueIn === null ? null : localDate(dayAt(now, dueIn, 0)) + 'T00:00:00+00:00';
      m.action_items.push({
        id: nextId('ai'),
        body: action(),
        body_html: null,
        status: done ? 'done' : 'open',
        owner: owner.user_id ? { id: owner.user_id, name: owner.name, avatar_url: null } : null,
        owner_text: owner.user_id ? null : `Waiting on ${owner.name}`,
        owner_label: null,
        for_colleague: null,
        due_at: due,
        done_at: done ? iso(Date.parse(m.ends_at) + DAY_MS) : null,
        created_at: m.ends_at,
        carried_over: false,
        comments: rnd2() < 0.2 ? [comment(m.attendees, rnd2, m.ends_at)] : [],
      });
      m.action_items[m.action_items.length - 1].body_html = `<p>${m.action_items[m.action_items.length - 1].body}</p>`;
    }
  }

  function comment(people, rnd2, at) {
    const author = pick(rnd2, people);
    const body = pick(rnd2, ['Agreed.', 'I can take this one.', 'Linking the doc here later.', 'Let us revisit next week.']);
    return { id: nextId('c'), body, body_html: `<p>${body}</p>`, author: author.name, author_avatar_url: null, created_at: iso(Date.parse(at) + 3600000), can_delete: !!author.is_me };
  }

  // Past: the series, one-off meetings and private notes of the last three months.
  let offsiteHeld = false;
  for (let d = FIRST_DAY; d <= 0; d++) {
    const dayMs = dayAt(now, d, 0);
    const weekday = new Date(dayMs).getDay();
    for (const series of SERIES) {
      if (!seriesMeets(series, d, dayMs)) continue;
      const startMs = dayAt(now, d, series.hour);
      if (startMs >= now) continue;
      const r = random(seedOf(series.key + d));
      const m = meeting({
        key: series.key + localDate(dayMs),
        title: series.title,
        captured_at: iso(startMs),
        ends_at: iso(startMs + series.minutes * MIN_MS),
        series_id: 'series-' + series.key,
        everyone: !!series.everyone,
        is_recurring: true,
        recurrence: recurrenceOf(series),
        cadence: series.cadence,
        app: series.app,
        conference_url: CALL_LINKS[series.app](n),
        attendees: attendeesFor(r, series.people, member, series.with),
        status: 'completed',
      });
      if (r() < series.recorded) record(m, r, TOPICS[series.key]);
      agenda(m, r, TOPICS[series.key], true);
    }
    if (weekday !== 0 && weekday !== 6 && d < 0) {
      const r = random(seedOf('oneoff' + d));
      const long = !offsiteHeld && d >= -22;
      if (long || r() < 0.42) {
        offsiteHeld ||= long;
        const kind = long ? ONE_OFFS[2] : pick(r, ONE_OFFS);
        const title = long ? 'Quarterly planning offsite' : pick(r, kind.titles.filter((t) => t !== 'Quarterly planning offsite'));
        const startMs = dayAt(now, d, 11 + Math.floor(r() * 5));
        const minutes = long ? 75 : 30 + Math.floor(r() * 3) * 15;
        const m = meeting({
          key: 'oneoff' + localDate(dayMs),
          title,
          captured_at: iso(startMs),
          ends_at: iso(startMs + minutes * MIN_MS),
          app: kind.app,
          conference_url: CALL_LINKS[kind.app](n),
          attendees: attendeesFor(r, long ? 5 : 1 + Math.floor(r() * 3), member, null, kind.guests),
          status: 'completed',
        });
        record(m, r, TOPICS[kind.key]);
        if (long) {
          m.transcript_seconds = 75 * 60;
          m.summary_status = 'done';
          if (!m.summary) m.summary = makeRecap(r, TOPICS.planning, m.attendees);
        }
        agenda(m, r, TOPICS[kind.key], true);
      }
      if (r() < 0.16) {
        const startMs = dayAt(now, d, 18 + r());
        const m = meeting({
          key: 'note' + localDate(dayMs),
          kind: 'note',
          visibility: 'private',
          title: pick(r, NOTE_TITLES),
          captured_at: iso(startMs),
          ends_at: iso(startMs + 10 * MIN_MS),
          attendees: attendeesFor(r, 0, member),
          status: 'completed',
        });
        record(m, r, TOPICS.note);
      }
    }
  }

  // Upcoming: one meeting on now, two more today, and the next week; a series' meetings fall on its
  // own days (its `occurrence`-th meeting from now). The design review has nothing coming up.
  const upcoming = [
    { title: 'Launch go/no-go', offset: -10, minutes: 30, app: 'zoom', people: 4, notetaker: true },
    { title: 'Customer call: Northwind', offset: 40, minutes: 45, app: 'meet', people: 2, guests: true, brief: 'object' },
    { title: 'Hiring sync', offset: 180, minutes: 45, app: 'teams', people: 3 },
    { series: 'standup', occurrence: 1 },
    { title: 'Partner huddle', day: 1, hour: 13, minutes: 30, app: 'slack', people: 2 },
    { series: 'oneonone', occurrence: 1, brief: 'text' },
    { title: 'Vendor demo', day: 2, hour: 16, minutes: 45, app: 'webex', people: 3, notetaker: true },
    { series: 'planning', occurrence: 1 },
    { title: 'Coffee with the new hires', day: 4, hour: 11, minutes: 30, app: 'other', people: 3 },
    { title: 'Roadmap sync', day: 5, hour: 15, minutes: 45, app: 'teams', people: 5 },
    { series: 'standup', occurrence: 2 },
  ];
  const nextOf = (series, occurrence) => {
    let seen = 0;
    for (let d = 0; ; d++) {
      const startMs = dayAt(now, d, series.hour);
      if (startMs >= now && seriesMeets(series, d, dayAt(now, d, 0)) && ++seen === occurrence) return startMs;
    }
  };
  // The meeting on now began at most ten minutes ago but never yesterday: just after midnight it
  // began at midnight, so that it is today's whatever the hour.
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  for (const entry of upcoming) {
    const series = SERIES.find((s) => s.key === entry.series);
    const u = series ? { title: series.title, minutes: series.minutes, app: series.app, people: series.people, with: series.with, ...entry } : entry;
    const r = random(seedOf('up' + u.title + (u.occurrence ?? u.day ?? u.offset)));
    const startMs = series
      ? nextOf(series, u.occurrence)
      : u.day
        ? dayAt(now, u.day, u.hour)
        : Math.max(Math.floor(now / MIN_MS) * MIN_MS + u.offset * MIN_MS, u.offset < 0 ? midnight : -Infinity);
    const m = meeting({
      key: 'up' + u.title + iso(startMs),
      title: u.title,
      captured_at: iso(startMs),
      ends_at: iso(startMs + u.minutes * MIN_MS),
      app: u.app,
      conference_url: CALL_LINKS[u.app](n),
      attendees: attendeesFor(r, u.people, member, u.with, u.guests),
      scheduled: true,
      notetaker: !!u.notetaker,
      series_id: series ? 'series-' + series.key : null,
      is_recurring: !!series,
      recurrence: series ? recurrenceOf(series) : null,
      cadence: series ? series.cadence : null,
    });
    agenda(m, r, TOPICS[series ? series.key : 'customer'], false);
    if (u.brief === 'object')
      m.brief = {
        headline: 'Northwind wants SSO before renewal',
        open_talking_points: [{ body: 'Confirm the SSO rollout date' }, { body: 'Share the retention policy' }],
        suggested_questions: ['Which identity provider do they use?', 'Who signs off on the renewal?'],
      };
    if (u.brief === 'text') m.brief = 'Grace asked to talk about the conference talk and the hiring loop.';
  }

  meetings.sort((a, b) => Date.parse(a.captured_at) - Date.parse(b.captured_at));
  const nudges = [
    { id: 'nudge-1', body: 'You promised Grace the revised deck on Tuesday.' },
    { id: 'nudge-2', body: null },
  ];
  return { member, meetings, nudges, nextId };
}
