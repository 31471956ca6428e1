// The stand-in service's library routes: folders and spaces (with paged folders of up to 5,000
// meetings and folder rules), meeting templates and the template library, recap templates and
// recap drafts, the recap link and its people search, renaming and deleting a meeting, series
// hubs, and shared notes with copy requests.
//
//   const library = libraryState();                       plain data, kept across restarts
//   libraryRoute(library, workspace, method, route, url, member, body) -> {status, body} | null
//
// Folder and link state lives in `library` (plain JSON) so a stand-in started with a state folder
// finds a filed meeting again after a restart. Meeting ids come from the member's workspace, which
// is rebuilt the same way on every start.

const FOLDER_PAGE = 50;
const FOLDER_MAX = 5000;
const SERIES_PAGE = 8;
const DRAFT_POLLS_UNTIL_READY = 2;

const ok = (body) => ({ status: 200, body });
const created = (body) => ({ status: 201, body });
const gone = () => ({ status: 204, body: null });
const missing = () => ({ status: 404, body: { error: 'not_found', message: 'not_found' } });
const bad = (message) => ({ status: 422, body: { error: 'unprocessable', message } });

const WORKSPACE_LABEL = 'Analytical Engines';
const ICON_KEYS = new Set(['folder', 'star', 'briefcase', 'users', 'rocket', 'lightbulb', 'target', 'flag']);
const COLORS = new Set(['coral', 'amber', 'mint', 'sky', 'plum', 'sand']);

export function libraryState() {
  return { members: {}, nextId: 1 };
}

// Meeting templates: the member's own, the workspace's and the service's library by category.
const TEMPLATES = [
  { id: 'tpl-mine-standup', name: 'Team sync', description: 'Our Monday sync.', duration_minutes: 30, scope: 'mine', sections: [{ title: 'Wins', prompts: ['What shipped?'] }, { title: 'Blockers', prompts: ['Who needs help?'] }] },
  { id: 'tpl-ws-1on1', name: '1:1', description: 'Manager one-on-one.', duration_minutes: 30, scope: 'workspace', sections: [{ title: 'Check-in', prompts: ['How are you doing?'] }, { title: 'Growth', prompts: ['What do you want to learn next?'] }, { title: 'Talking Points', prompts: [] }] },
  { id: 'tpl-ws-retro', name: 'Sprint retro', description: 'What went well and what did not.', duration_minutes: 45, scope: 'workspace', sections: ['Went well', 'Could be better', 'Actions'] },
  { id: 'tpl-lib-interview', name: 'Candidate interview', description: 'A structured interview.', duration_minutes: 60, scope: 'library', category: 'hiring', category_label: 'Hiring', category_blurb: 'Interviews and debriefs that stay fair.', sections: [{ title: 'Intro', prompts: ['Walk me through your last role.'] }, { title: 'Deep dive', prompts: ['Tell me about a hard bug.'] }] },
  { id: 'tpl-lib-debrief', name: 'Hiring debrief', description: 'Decide together.', duration_minutes: 30, scope: 'library', category: 'hiring', category_label: 'Hiring', category_blurb: 'Interviews and debriefs that stay fair.', sections: [{ title: 'Signals', prompts: ['Strongest signal?'] }] },
  { id: 'tpl-lib-kickoff', name: 'Project kickoff', description: 'Start a project with shared goals.', duration_minutes: 45, scope: 'library', category: 'planning', category_label: 'Planning', category_blurb: 'Kickoffs, roadmaps and reviews.', sections: [{ title: 'Goals', prompts: ['What does done look like?'] }, { title: 'Risks', prompts: [] }] },
  { id: 'tpl-lib-standup', name: 'Daily stand-up', description: 'Fifteen minutes, three questions.', duration_minutes: 15, scope: 'library', category: 'team', category_label: 'Team rituals', category_blurb: 'The meetings a team runs every week.', sections: [{ title: 'Yesterday', prompts: [] }, { title: 'Today', prompts: [] }, { title: 'Blockers', prompts: [] }] },
];
const CATEGORY_ORDER = ['team', 'planning', 'hiring'];

const KIVO_RECAP_TEMPLATES = [
  { key: 'kivo:general', name: 'General', description: '', sections: [{ title: 'TL;DR', guidance: '' }, { title: 'Decisions', guidance: '' }], instructions: '', source: 'kivo' },
  { key: 'kivo:sales', name: 'Sales call', description: 'Needs, objections and next steps.', sections: [{ title: 'Needs', guidance: 'What the buyer needs.' }], instructions: '', source: 'kivo' },
  { key: 'ws:eng-review', name: 'Engineering review', description: '', sections: [{ title: 'Design', guidance: '' }, { title: 'Risks', guidance: '' }], instructions: '', source: 'workspace' },
];

function nextId(library, prefix) {
  return `${prefix}-${(library.nextId++).toString(36).padStart(3, '0')}`;
}

function memberOf(library, ws) {
  const id = ws.member.id;
  if (!library.members[id]) {
    const sample = ws.meetings.filter((m) => m.kind !== 'note' && m.has_capture).slice(0, 3).map((m) => m.id);
    library.members[id] = {
      folders: [
        { id: nextId(library, 'f'), name: 'Launch', icon: 'rocket', color: 'amber', description: 'Everything about the launch.', space: 'workspace', items: sample.map((meeting_id) => ({ meeting_id, added_by: 'Grace Hopper' })), rules: {} },
        { id: nextId(library, 'f'), name: 'Reading notes', icon: '', color: 'sky', description: '', space: 'private', items: [], rules: {} },
        { id: nextId(library, 'f'), name: 'Hiring loop', icon: '🧭', color: 'plum', description: '', space: 'shared', role_label: 'Can edit', items: [], rules: {} },
      ],
      recapTemplates: [],
      drafts: {},
      links: {},
      renamed: {},
      deleted: [],
      keptMeetings: [],
      copyRequests: {},
    };
  }
  return library.members[id];
}

function spaceLabel(key) {
  return key === 'private' ? 'My notes' : key === 'shared' ? 'Shared' : WORKSPACE_LABEL;
}

// ---- Folders -------------------------------------------------------------------------------------

function folderRow(folder) {
  return { id: folder.id, name: folder.name, icon: folder.icon, color: folder.color, count: folder.items.length };
}

function spaces(mine) {
  return ['private', 'shared', 'workspace'].map((key) => ({ key, label: spaceLabel(key), folders: mine.folders.filter((f) => f.space === key).map(folderRow) }));
}

// A folder lists its meetings newest first, by when they took place (the page says so), whatever
// the order they were filed in.
function folderPage(ws, mine, folder, page, rowOf) {
  const start = (page - 1) * FOLDER_PAGE;
  const when = (entry) => Date.parse(ws.byId.get(entry.meeting_id)?.captured_at ?? '') || 0;
  const slice = [...folder.items].sort((a, b) => when(b) - when(a)).slice(start, start + FOLDER_PAGE);
  const items = [];
  for (const entry of slice) {
    const m = ws.byId.get(entry.meeting_id);
    if (!m) continue;
    items.push({
      ...rowOf(m),
      added_by: entry.added_by,
      visibility_note: m.visibility === 'private' ? 'Only you can open this meeting.' : 'People on the meeting can open it.',
      can_remove: true,
      attendee_user_ids: m.attendees.filter((a) => a.user_id).map((a) => a.user_id),
    });
  }
  const counts = new Map();
  for (const entry of folder.items) {
    const m = ws.byId.get(entry.meeting_id);
    for (const a of m ? m.attendees : []) {
      const key = a.user_id || a.name;
      const seen = counts.get(key) ?? { user_id: a.user_id ?? null, name: a.name, meetings: 0 };
      seen.meetings++;
      counts.set(key, seen);
    }
  }
  const others = folder.items.filter((entry) => entry.added_by && entry.added_by !== ws.member.display).length;
  return {
    folder: {
      id: folder.id,
      name: folder.name,
      icon: folder.icon,
      color: folder.color,
      description: folder.description,
      space: folder.space,
      role_label: folder.role_label ?? null,
      count: folder.items.length,
      can_manage: true,
      can_change_space: folder.space !== 'shared',
      can_make_private: folder.space === 'workspace',
    },
    items,
    people: [...counts.values()],
    next_page: start + FOLDER_PAGE < folder.items.length ? page + 1 : null,
    others_item_count: others,
  };
}

function folderRoutes(library, ws, method, route, url, body, rowOf) {
  const mine = memberOf(library, ws);
  if (route === 'folders') {
    if (method === 'GET') return ok({ spaces: spaces(mine) });
    if (method !== 'POST') return null;
    const name = String(body?.name ?? '').trim().slice(0, 80);
    if (!name) return bad('Give the folder a name.');
    const space = ['private', 'shared', 'workspace'].includes(body?.space) ? body.space : 'private';
    const icon = typeof body?.icon === 'string' ? body.icon.slice(0, 16) : '';
    const folder = { id: nextId(library, 'f'), name, icon, color: 'coral', description: String(body?.description ?? '').slice(0, 500), space, items: [], rules: {} };
    mine.folders.push(folder);
    return created({ folder: { id: folder.id, space } });
  }
  const match = /^folders\/([^/]+)(\/items(?:\/([^/]+))?|\/rules)?$/.exec(route);
  if (!match) return null;
  const folder = mine.folders.find((f) => f.id === decodeURIComponent(match[1]));
  if (!folder) return missing();
  if (!match[2]) {
    if (method === 'GET') return ok(folderPage(ws, mine, folder, Math.max(1, Number(url.searchParams.get('page')) || 1), rowOf));
    if (method === 'DELETE') {
      mine.folders = mine.folders.filter((f) => f !== folder);
      return gone();
    }
    if (method !== 'PATCH') return null;
    if (typeof body?.name === 'string') {
      const name = body.name.trim().slice(0, 80);
      if (!name) return bad('Give the folder a name.');
      folder.name = name;
    }
    if (body && 'icon' in body) folder.icon = typeof body.icon === 'string' && (ICON_KEYS.has(body.icon) || [...body.icon].length <= 2) ? body.icon : '';
    if (body && 'description' in body) folder.description = String(body.description ?? '').slice(0, 500);
    if (typeof body?.color === 'string') folder.color = COLORS.has(body.color) ? body.color : 'coral';
    if (body?.space === 'workspace' || body?.space === 'private') {
      if (body.space === 'private') folder.items = folder.items.filter((entry) => !entry.added_by || entry.added_by === ws.member.display);
      folder.space = body.space;
    }
    return ok({});
  }
  if (match[2] === '/rules') {
    if (method !== 'PUT') return null;
    folder.rules[String(body?.meeting_id ?? '')] = !!body?.on;
    return ok({});
  }
  if (match[3] !== undefined) {
    if (method !== 'DELETE') return null;
    const meetingId = decodeURIComponent(match[3]);
    folder.items = folder.items.filter((entry) => entry.meeting_id !== meetingId);
    return gone();
  }
  if (method !== 'POST') return null;
  const meetingId = String(body?.meeting_id ?? '');
  if (!ws.byId.has(meetingId)) return bad('That meeting isn’t yours to file.');
  if (folder.items.some((entry) => entry.meeting_id === meetingId)) return ok({ added: 0 });
  if (folder.items.length >= FOLDER_MAX) return bad('This folder is full.');
  folder.items.unshift({ meeting_id: meetingId, added_by: ws.member.display });
  return created({ added: 1 });
}

function meetingFolders(library, ws, m) {
  const mine = memberOf(library, ws);
  return ok({
    folders: mine.folders.map((f) => ({ id: f.id, name: f.name, space: f.space, in: f.items.some((entry) => entry.meeting_id === m.id), can_remove: f.space !== 'shared', auto_add: !!f.rules[m.id] })),
    workspace_label: WORKSPACE_LABEL,
    is_series: !!m.series_id,
    can_use_workspace: true,
    is_private: m.visibility === 'private',
  });
}

// ---- The recap link ----------------------------------------------------------------------------

const linkPath = (meetingId, link) => `${encodeURIComponent(meetingId)}-${link.rotation}`;

function linkOf(mine, m, origin) {
  if (!mine.links[m.id]) mine.links[m.id] = { active: false, audience: 'invited', invited: [], rotation: 0 };
  const link = mine.links[m.id];
  return {
    active: link.active,
    audience: link.audience,
    url: link.active ? `${origin}/r/${linkPath(m.id, link)}` : null,
    invited: link.invited,
    can_manage: m.is_owner !== false,
  };
}

function shareRoutes(library, ws, m, method, rest, url, body, peopleOf, origin) {
  const mine = memberOf(library, ws);
  const link = () => linkOf(mine, m, origin);
  const state = () => mine.links[m.id];
  link();
  if (rest === '/share') {
    if (method === 'GET') return ok(link());
    if (method === 'POST') state().active = true;
    else if (method === 'DELETE') state().active = false;
    else if (method === 'PUT') {
      if (!['invited', 'workspace', 'public'].includes(body?.audience)) return bad('Pick who can open the link.');
      state().audience = body.audience;
    } else return null;
    return ok(link());
  }
  if (rest === '/share/rotate' && method === 'POST') {
    state().rotation++;
    return ok(link());
  }
  if (rest === '/share/invited' && method === 'PUT') {
    const ids = Array.isArray(body?.user_ids) ? body.user_ids.map(String) : [];
    const everyone = peopleOf('');
    state().invited = ids.map((id) => ({ id, name: everyone.find((p) => p.id === id)?.name ?? id }));
    return ok(link());
  }
  if (rest === '/share/people' && method === 'GET') return ok({ people: peopleOf(String(url.searchParams.get('q') ?? '')) });
  if (rest === '/share/copied' && method === 'POST') return gone();
  return null;
}

// ---- Recap drafts --------------------------------------------------------------------------------

function proposedChanges(m) {
  const tldr = m.summary?.tldr ?? '';
  return [
    { id: 'c1', kind: 'tldr', action: 'change', before: tldr, after: `${tldr} Shorter.`.trim() },
    { id: 'c2', kind: 'decision', action: 'add', before: null, after: 'Ship on Thursday.' },
    { id: 'c3', kind: 'open_question', action: 'remove', before: 'Who owns QA?', after: null },
    { id: 'c4', kind: 'point', action: 'add', before: null, after: { text: 'Book the venue', owner: 'Grace Hopper' }, topic: 'Logistics' },
    { id: 'c5', kind: 'theme', action: 'change', before: { title: 'Budget', owner: null, points: [1, 2] }, after: { title: 'Budget and hiring', owner: 'Alan Turing', points: [1, 2, 3] } },
  ];
}

function draftRoutes(library, ws, m, method, rest, body, newVersion) {
  const mine = memberOf(library, ws);
  if (rest === '' && method === 'POST') {
    const mode = body?.mode === 'change' ? 'change' : 'rewrite';
    const request = String(body?.request ?? '').slice(0, mode === 'change' ? 500 : 500);
    if (mode === 'change' && !request.trim()) return bad('Tell kivo what to change.');
    const template = mode === 'rewrite' ? [...KIVO_RECAP_TEMPLATES, ...mine.recapTemplates].find((t) => t.key === body?.template) ?? { key: 'kivo:general', name: 'General' } : null;
    const draft = {
      id: nextId(library, 'd'),
      mode,
      status: 'queued',
      template: template ? { key: template.key, name: template.name } : null,
      length: ['short', 'standard', 'detailed'].includes(body?.length) ? body.length : 'standard',
      request,
      keep_edits: body?.keep_edits !== false,
      proposed: null,
      changes: [],
      skipped: [],
      reply: null,
      base: m.versions[0]?.id ?? null,
      polls: 0,
    };
    mine.drafts[m.id] = draft;
    return created({ draft: publicDraft(draft) });
  }
  if (rest === '/current' && method === 'GET') {
    const draft = mine.drafts[m.id];
    if (!draft) return ok({ draft: null });
    if (draft.status === 'queued' && ++draft.polls >= DRAFT_POLLS_UNTIL_READY) {
      draft.status = 'ready';
      draft.changes = proposedChanges(m);
      draft.proposed = { ...(m.summary ?? {}), tldr: `${m.summary?.tldr ?? ''} (rewritten as ${draft.template?.name ?? 'General'})`.trim() };
      if (draft.mode === 'change') {
        draft.skipped = [{ request: 'Remove the jokes', reason: 'There were none in the recap.' }];
        draft.reply = null;
      }
    }
    return ok({ draft: publicDraft(draft) });
  }
  const match = /^\/([^/]+)(\/accept)?$/.exec(rest);
  if (!match) return null;
  const draft = mine.drafts[m.id];
  if (!draft || draft.id !== decodeURIComponent(match[1])) return missing();
  if (!match[2] && method === 'DELETE') {
    delete mine.drafts[m.id];
    return gone();
  }
  if (match[2] && method === 'POST') {
    if (draft.status !== 'ready') return bad('This draft isn’t ready yet.');
    if ((m.versions[0]?.id ?? null) !== draft.base) return { status: 409, body: { error: 'changed', message: 'The recap changed since kivo started.' } };
    delete mine.drafts[m.id];
    const picked = Array.isArray(body?.changes) ? new Set(body.changes.map(String)) : null;
    const summary = { ...(m.summary ?? {}), tldr: picked && !picked.has('c1') ? m.summary?.tldr ?? '' : draft.proposed?.tldr ?? m.summary?.tldr ?? '' };
    return newVersion(ws, m, summary, draft.mode === 'rewrite' ? 'rewrite' : 'change');
  }
  return null;
}

function publicDraft(draft) {
  const { base, polls, ...shown } = draft;
  return shown;
}

function recapTemplateRoutes(library, ws, method, route, body) {
  const mine = memberOf(library, ws);
  if (route === 'recap-templates' && method === 'GET') return ok({ templates: [...KIVO_RECAP_TEMPLATES, ...mine.recapTemplates] });
  const match = /^recap-templates(?:\/([^/]+))?$/.exec(route);
  if (!match) return null;
  const read = () => {
    const name = String(body?.name ?? '').trim().slice(0, 80);
    const sections = (Array.isArray(body?.sections) ? body.sections : []).slice(0, 10).map((s) => ({ title: String(s?.title ?? '').slice(0, 80), guidance: String(s?.guidance ?? '').slice(0, 240) })).filter((s) => s.title);
    if (!name) return bad('Give it a name.');
    if (!sections.length) return bad('Add at least one section.');
    return { name, description: String(body?.description ?? '').slice(0, 240), sections, instructions: String(body?.instructions ?? '').slice(0, 1000) };
  };
  if (!match[1] && method === 'POST') {
    const fields = read();
    if (fields.status) return fields;
    const template = { key: `me:${nextId(library, 't')}`, ...fields, source: 'personal' };
    mine.recapTemplates.push(template);
    return created({ template });
  }
  const template = mine.recapTemplates.find((t) => t.key === decodeURIComponent(match[1] ?? ''));
  if (!template) return missing();
  if (method === 'DELETE') {
    mine.recapTemplates = mine.recapTemplates.filter((t) => t !== template);
    return gone();
  }
  if (method === 'PATCH') {
    const fields = read();
    if (fields.status) return fields;
    Object.assign(template, fields);
    return ok({ template });
  }
  return null;
}

// ---- Series --------------------------------------------------------------------------------------

function seriesRoutes(ws, method, route, url, now) {
  const bySeries = new Map();
  for (const m of ws.meetings) if (m.series_id) (bySeries.get(m.series_id) ?? bySeries.set(m.series_id, []).get(m.series_id)).push(m);
  const upcoming = (list) => list.filter((m) => Date.parse(m.captured_at) > now()).sort((a, b) => Date.parse(a.captured_at) - Date.parse(b.captured_at))[0] ?? null;
  if (route === 'series' && method === 'GET') {
    return ok({ series: [...bySeries].map(([id, list]) => ({ id, title: list[0].title, cadence_label: list[0].recurrence ?? 'Weekly', is_paused: false, next_at: upcoming(list)?.captured_at ?? null })) });
  }
  const match = /^series\/([^/]+)$/.exec(route);
  if (!match || method !== 'GET') return null;
  const list = bySeries.get(decodeURIComponent(match[1]));
  if (!list) return missing();
  const sorted = [...list].sort((a, b) => Date.parse(b.captured_at) - Date.parse(a.captured_at));
  const lastPage = Math.max(1, Math.ceil(sorted.length / SERIES_PAGE));
  const page = Math.min(lastPage, Math.max(1, Number(url.searchParams.get('page')) || 1));
  const next = upcoming(list);
  const people = new Map();
  for (const m of list) for (const a of m.attendees) if (!people.has(a.name)) people.set(a.name, { name: a.name, is_organizer: !!a.is_me, is_external: !a.user_id });
  const status = (m) => (Date.parse(m.captured_at) > now() ? 'scheduled' : m.has_capture ? 'completed' : 'missed');
  return ok({
    title: list[0].title,
    cadence_label: list[0].recurrence ?? 'Weekly',
    is_paused: false,
    is_removed: false,
    can_ask: true,
    people: [...people.values()],
    next: next ? { id: next.id, starts_at: next.captured_at, conference_url: next.conference_url ?? null } : null,
    open_items: list.flatMap((m) => m.action_items.filter((item) => item.status === 'open').map((item) => ({ id: item.id, body: item.body, body_html: item.body_html, owner_label: item.owner_label ?? null, owner: item.owner, due_at: item.due_at, overdue: !!item.due_at && Date.parse(item.due_at) < now(), meeting_id: m.id, meeting_title: m.title }))),
    decisions: sorted.filter((m) => m.summary && Array.isArray(m.summary.decisions) && m.summary.decisions.length).map((m) => ({ meeting_id: m.id, title: m.title, starts_at: m.captured_at, decisions: m.summary.decisions.map((d) => (typeof d === 'string' ? d : d.text ?? '')) })),
    occurrences: {
      data: sorted.slice((page - 1) * SERIES_PAGE, page * SERIES_PAGE).map((m) => ({ id: m.id, title: m.title, starts_at: m.captured_at, status: status(m), has_summary: !!m.summary })),
      page,
      last_page: lastPage,
      total: sorted.length,
    },
  });
}

// ---- Shared notes ------------------------------------------------------------------------------

const GRACE = { name: 'Grace Hopper', first_name: 'Grace', initials: 'GH', possessive: 'her' };

// Grace started recording a few minutes before the member joined the call ("Before you joined…"
// in her transcript), so hers is that much longer than the member's.
const GRACE_EARLY_MINUTES = 3;
const minutesOf = (m) => Math.round((m.transcript_seconds || 0) / 60);
const graceMinutesOf = (m) => minutesOf(m) + GRACE_EARLY_MINUTES;

function sharedNotesOf(library, ws, m) {
  const mine = memberOf(library, ws);
  const eligible = m.has_capture && m.kind !== 'note' && m.visibility !== 'private' && ws.meetings.filter((x) => x.has_capture && x.kind !== 'note').indexOf(m) % 5 === 1;
  if (!eligible || mine.keptMeetings.includes(m.id)) return null;
  const request = Object.values(mine.copyRequests).find((r) => r.meeting_id === m.id) ?? null;
  const shownRequest = request ? { id: request.id, status: request.status } : null;
  return {
    chip: { kind: request?.status === 'pending' ? 'waiting' : 'available', person: GRACE, tone: 'sky', owner_meeting_id: `owner-${m.id}`, request_id: request?.id ?? null },
    copy_enabled: true,
    pending_requests: [],
    pending_request: null,
    shared_with: [],
    other_notes: [{ owner: GRACE, owner_meeting_id: `owner-${m.id}`, minutes: graceMinutesOf(m), request: shownRequest }],
    copy: null,
  };
}

function compareAnswer(library, ws, m) {
  const mine = memberOf(library, ws);
  const request = Object.values(mine.copyRequests).find((r) => r.meeting_id === m.id) ?? null;
  const lines = (m.summary?.decisions ?? []).map((d) => (typeof d === 'string' ? d : d.text ?? ''));
  return {
    owner: GRACE,
    meeting: { title: m.title, starts_at: m.captured_at },
    differences: [{ kind: 'coverage', text: `Grace recorded ${GRACE_EARLY_MINUTES} more minutes.` }, { kind: 'decisions', text: 'One decision only in Grace’s.' }],
    mine: { source: 'kivo desktop', minutes: minutesOf(m), summary: { tldr: m.summary?.tldr ?? '' }, decisions: lines.map((text) => ({ text, only_theirs: false })), items: [], transcript: [{ speaker: 'You', at: 12, text: 'Let us start.', only_theirs: false }] },
    theirs: { source: 'Zoom', minutes: graceMinutesOf(m), summary: { tldr: `Grace’s take: ${m.summary?.tldr ?? ''}` }, decisions: [...lines.map((text) => ({ text, only_theirs: false })), { text: 'Hire a second designer.', only_theirs: true }], items: [{ text: 'Send the deck', owner: 'Grace Hopper', owner_added: false, due_at: null, only_theirs: true }], transcript: [{ speaker: 'Grace Hopper', at: 2, text: 'Before you joined…', only_theirs: true }, { speaker: 'them', at: 75, text: 'Let us start.', only_theirs: false }], capture_starts_marker_at: 1 },
    shared_at: m.ends_at,
    request: request ? { id: request.id, status: request.status, created_at: request.created_at } : null,
    copy_enabled: true,
  };
}

function otherNotesRoutes(library, ws, m, method, rest, body, now) {
  const match = /^\/other-notes\/([^/]+)(\/(dismiss-card|keep|request))?$/.exec(rest);
  if (!match) return null;
  if (decodeURIComponent(match[1]) !== `owner-${m.id}` || !sharedNotesOf(library, ws, m)) return missing();
  const mine = memberOf(library, ws);
  if (!match[3] && method === 'GET') return ok(compareAnswer(library, ws, m));
  if (method !== 'POST') return null;
  if (match[3] === 'dismiss-card') return gone();
  if (match[3] === 'keep') {
    mine.keptMeetings.push(m.id);
    return ok({});
  }
  const message = String(body?.message ?? '').slice(0, 280);
  const id = nextId(library, 'cr');
  mine.copyRequests[id] = { id, meeting_id: m.id, status: 'pending', message, created_at: new Date(now()).toISOString() };
  return created({ request: { id, status: 'pending' } });
}

function copyRequestRoutes(library, ws, method, route, now) {
  const match = /^notes-copy-requests\/([^/]+)(\/(dismiss|decline|approve))?$/.exec(route);
  if (!match) return null;
  const mine = memberOf(library, ws);
  const request = mine.copyRequests[decodeURIComponent(match[1])];
  if (!request) return missing();
  if (!match[3] && method === 'DELETE') {
    delete mine.copyRequests[request.id];
    return gone();
  }
  if (method !== 'POST') return null;
  if (match[3] === 'dismiss') return gone();
  request.status = match[3] === 'approve' ? 'approved' : 'declined';
  return ok({ request: { id: request.id, status: request.status, resolved_at: new Date(now()).toISOString() } });
}

// ---- Who may take an action item -----------------------------------------------------------------

// A private meeting lists only its owner; its other people are counted so the page can offer to
// share the meeting with them.
function ownerRoster(ws, itemId) {
  const m = ws.meetings.find((x) => x.action_items.some((item) => String(item.id) === itemId));
  if (!m) return missing();
  const isPrivate = m.visibility === 'private';
  const people = m.attendees.filter((a) => a.user_id && (!isPrivate || a.is_me)).map((a) => ({ id: a.user_id, name: a.name, email: a.email }));
  return ok({
    people,
    private: isPrivate,
    ...(isPrivate && m.is_owner !== false ? { meeting_id: m.id } : {}),
    others: m.attendees.filter((a) => !a.is_me).length,
    can_share: true,
  });
}

// ---- Entry -----------------------------------------------------------------------------------------

// `helpers`: {rowOf(ws, m), newVersion(ws, m, summary, source), peopleOf(ws, q), now(), origin()}
// from the workspace, so folder rows and accepted drafts look exactly as the workspace's own.
export function libraryRoute(library, ws, helpers, method, route, url, body) {
  const now = helpers.now;
  const mine = memberOf(library, ws);
  for (const id of mine.deleted) ws.byId.delete(id);
  if (mine.deleted.length) ws.meetings = ws.meetings.filter((m) => ws.byId.has(m.id));
  for (const [id, title] of Object.entries(mine.renamed)) if (ws.byId.has(id)) ws.byId.get(id).title = title;

  if (route === 'folders' || route.startsWith('folders/')) return folderRoutes(library, ws, method, route, url, body, (m) => helpers.rowOf(ws, m));
  if (route === 'templates' && method === 'GET') return ok({ templates: TEMPLATES, category_order: CATEGORY_ORDER });
  if (route === 'recap-templates' || route.startsWith('recap-templates/')) return recapTemplateRoutes(library, ws, method, route, body);
  if (route === 'series' || route.startsWith('series/')) return seriesRoutes(ws, method, route, url, now);
  if (route.startsWith('notes-copy-requests/')) return copyRequestRoutes(library, ws, method, route, now);
  const owners = /^action-items\/([^/]+)\/owners$/.exec(route);
  if (owners && method === 'GET') return ownerRoster(ws, decodeURIComponent(owners[1]));
  // The meetings shared with everyone, the latest share first. Of the sample ones every other is
  // one the member reads only through its recap page; one the member shared they open in Kivo.
  if (route === 'meetings/shared-with-workspace' && method === 'GET') {
    const shared = ws.meetings.filter((m) => m.everyone && m.visibility !== 'private').sort((a, b) => Date.parse(b.everyoneAt ?? b.captured_at) - Date.parse(a.everyoneAt ?? a.captured_at));
    return ok({ items: shared.slice(0, 6).map((m, i) => {
      const readable = !!m.everyoneAt || i % 2 === 0;
      return { id: m.id, title: m.title, captured_at: m.captured_at, readable, url: readable ? null : `${helpers.origin()}/r/${encodeURIComponent(m.id)}` };
    }) });
  }
  const match = /^meetings\/([^/]+)(\/.*)?$/.exec(route);
  if (!match) return null;
  const m = ws.byId.get(decodeURIComponent(match[1]));
  if (!m) return null;
  const rest = match[2] ?? '';
  if (rest === '') {
    if (method === 'PATCH' && typeof body?.title === 'string') {
      const title = body.title.trim().slice(0, 200);
      if (!title) return bad('A meeting needs a title.');
      m.title = title;
      mine.renamed[m.id] = title;
      return ok({ id: m.id, title });
    }
    if (method === 'DELETE') {
      if (m.velmora) return { status: 409, body: { error: 'kept', message: 'kept' } };
      mine.deleted.push(m.id);
      ws.byId.delete(m.id);
      ws.meetings = ws.meetings.filter((x) => x !== m);
      for (const folder of mine.folders) folder.items = folder.items.filter((entry) => entry.meeting_id !== m.id);
      return gone();
    }
    return null;
  }
  if (rest === '/folders' && method === 'GET') return meetingFolders(library, ws, m);
  if (rest === '/share' || rest.startsWith('/share/')) return shareRoutes(library, ws, m, method, rest, url, body, (q) => helpers.peopleOf(ws, q), helpers.origin());
  if (rest.startsWith('/summary/drafts')) return draftRoutes(library, ws, m, method, rest.slice('/summary/drafts'.length), body, helpers.newVersion);
  if (rest.startsWith('/other-notes/')) return otherNotesRoutes(library, ws, m, method, rest, body, now);
  return null;
}

// The page a recap link opens (`path`: what follows /r/): the meeting's recap while its link is on,
// or, for a meeting open to the whole workspace, under its own id. The stand-in has no browser
// sign-in, so it shows who the link is for instead of asking. {status, html}.
export function recapLinkPage(library, workspaces, path) {
  const escape = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  for (const ws of workspaces) {
    const links = library.members[ws.member.id]?.links ?? {};
    const shared = Object.entries(links).find(([id, link]) => link.active && linkPath(id, link) === path);
    const m = shared ? ws.byId.get(shared[0]) : ws.meetings.find((x) => x.visibility === 'workspace' && encodeURIComponent(x.id) === path);
    if (!m) continue;
    const audience = shared ? { invited: 'Only people invited', workspace: `Anyone in ${WORKSPACE_LABEL}`, public: 'Anyone with the link' }[shared[1].audience] : `Anyone in ${WORKSPACE_LABEL}`;
    const summary = m.summary ?? {};
    const list = (title, items) => (items.length ? `<h2>${title}</h2><ul>${items.map((t) => `<li>${escape(t)}</li>`).join('')}</ul>` : '');
    const html = [
      `<!doctype html><meta charset="utf-8"><title>${escape(m.title)} · kivo</title>`,
      `<h1>${escape(m.title)}</h1>`,
      `<p>${escape(new Date(m.captured_at).toLocaleString('en-US', { dateStyle: 'full', timeStyle: 'short' }))} · shared by ${escape(ws.member.display)} · ${escape(audience)}</p>`,
      summary.tldr ? `<p>${escape(summary.tldr)}</p>` : '<p>The recap is not written yet.</p>',
      list('Decisions', (summary.decisions ?? []).map((d) => (typeof d === 'string' ? d : d.text ?? ''))),
      list('Action items', m.action_items.filter((item) => item.status !== 'dropped').map((item) => item.body)),
    ].join('\n');
    return { status: 200, html };
  }
  return { status: 404, html: '<!doctype html><meta charset="utf-8"><title>kivo</title><p>This link is off, or a newer one replaced it.</p>' };
}

// The shared-notes part a meeting answer carries, and the profile's card and badges.
export function sharedNotesForMeeting(library, ws, m) {
  return sharedNotesOf(library, ws, m);
}

export function sharedNotesProfile(library, ws) {
  const mine = memberOf(library, ws);
  const first = ws.meetings.find((m) => sharedNotesOf(library, ws, m));
  const approved = Object.values(mine.copyRequests).find((r) => r.status !== 'pending');
  const card = approved
    ? { kind: approved.status, person: GRACE, meeting_title: ws.byId.get(approved.meeting_id)?.title ?? null, meeting_id: approved.meeting_id, request_id: approved.id }
    : first
      ? { kind: 'shared', person: GRACE, meeting_title: first.title, count: 1, meeting_id: first.id, owner_meeting_id: `owner-${first.id}` }
      : null;
  return { card, shared_badge: first ? 1 : 0, requests_badge: 0 };
}
