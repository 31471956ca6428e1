// The stand-in service's Ask, recipe and live-recipe routes. Answers are written from the member's
// sample workspace (meetings, recaps, action items), so citations name real meetings; live answers
// read the utterances posted during the capture, which live only in memory, as the service's live
// buffer does.
//
//   const ask = askState();
//   askRoute(ask, workspace, method, route, url, member, body) -> {status, body} | null

import { randomBytes } from 'node:crypto';

import { testNow } from '../test-env/pinned_clock.mjs';

const ok = (body) => ({ status: 200, body });
const created = (body) => ({ status: 201, body });
const missing = () => ({ status: 404, body: { error: 'not_found', message: 'not_found' } });
const bad = (message) => ({ status: 422, body: { error: 'unprocessable', message } });
const newId = (prefix) => prefix + '-' + randomBytes(5).toString('hex');

const LIVE_BATCH_MAX = 200;
const LIVE_BUFFER_MAX = 5000;

// The catalogue every member starts from: the service's own recipes, two the workspace shares and
// one of the member's own (shared), plus a proposal waiting for review.
function baseRecipes(memberName) {
  return [
    { key: 'open_todos', name: 'Open to-dos', description: 'Every action item still open, grouped by meeting.', moment: 'across', source: 'system', featured: true, used: 3, handler: 'open_todos' },
    { key: 'weekly_digest', name: 'Weekly digest', description: 'What happened across this week’s meetings.', moment: 'across', source: 'system', featured: true, used: 1, prompt: 'Summarise this week’s meetings in five bullets. Lead with decisions.' },
    { key: 'decisions_log', name: 'Decisions log', description: 'Every decision, newest first, with who made it.', moment: 'across', source: 'system', used: 0, prompt: 'List the decisions made, newest first, with the meeting and the people who made them.' },
    { key: 'tldr', name: 'TL;DR', description: 'The meeting in three lines.', moment: 'after', source: 'system', featured: true, used: 7, prompt: 'Write a three-line TL;DR of this meeting.' },
    { key: 'follow_up_email', name: 'Follow-up email', description: 'A short e-mail to everyone who was there.', moment: 'after', source: 'system', used: 2, prompt: 'Draft a follow-up e-mail: what we decided, who does what, by when.' },
    { key: 'prep_points', name: 'Prep points', description: 'What to raise, from the last meetings of this series.', moment: 'before', source: 'system', used: 0, prompt: 'From the earlier meetings of this series, list what is still open and worth raising.' },
    { key: 'coverage_check', name: 'Coverage check', description: 'Has the agenda been covered yet?', moment: 'during', source: 'system', featured: true, used: 0, prompt: 'Check which agenda points the call has covered.' },
    { key: 'what_did_i_miss', name: 'What did I miss?', description: 'The last few minutes in two lines.', moment: 'during', source: 'system', used: 0, prompt: 'Summarise the last few minutes.' },
    { key: 'suggest_question', name: 'Suggest a question', description: 'A question that settles an open point.', moment: 'during', source: 'system', input_label: 'Topic', used: 0, prompt: 'Suggest one question that would settle this point.' },
    { key: 'churn_signals', name: 'Churn signals', description: 'Risks a customer raised across calls.', moment: 'across', source: 'workspace', made_by: 'Grace Hopper', used: 4, prompt_hidden: true, can_copy: false },
    { key: 'hiring_loop', name: 'Hiring loop notes', description: 'Interview feedback in the panel’s format.', moment: 'after', source: 'workspace', made_by: 'Alan Turing', used: 1, prompt: 'Write interview feedback: strengths, concerns, hire or not.' },
    { key: 'my_standup', name: 'My stand-up', description: 'Yesterday, today, blockers.', moment: 'across', source: 'workspace', mine: true, share_state: 'shared', made_by: memberName, used: 5, prompt: 'Write my stand-up from yesterday’s meetings: done, next, blockers.' },
    { key: 'board_update', name: 'Board update', description: 'A draft for the monthly board note.', moment: 'across', source: 'personal', mine: true, share_state: 'waiting', made_by: memberName, used: 0, prompt: 'Draft the board update from this month’s meetings.' },
  ].map((recipe) => ({ can_copy: true, link_key: recipe.key, ...recipe }));
}

const PACKS = { general: 'General', customer_call: 'Customer call', one_on_one: 'One-on-one', interview: 'Interview' };
const MOMENTS = { before: 'Before', during: 'During', after: 'After', across: 'Across' };
const OUTPUTS = { markdown: 'Notes', email: 'E-mail', checklist: 'Checklist' };

// `now`: the service's clock (ms since the epoch), which says which meetings are past.
export function askState({ now = testNow } = {}) {
  return { members: new Map(), now };
}

function memberState(state, member, ws) {
  if (!state.members.has(member)) {
    state.members.set(member, {
      recipes: baseRecipes(ws.member.display),
      runs: [],
      optedIn: false,
      liveEnabled: true,
      live: new Map(), // meeting id -> {lines, turns, kept}
      packs: new Map(),
      reviews: true,
      now: state.now,
    });
  }
  return state.members.get(member);
}

const pastMeetings = (ws, now) =>
  ws.meetings.filter((m) => Date.parse(m.captured_at) <= now() && m.summary).sort((a, b) => Date.parse(b.captured_at) - Date.parse(a.captured_at));

function citation(m, snippet) {
  return { meeting_id: m.id, title: m.title, date: m.captured_at, snippet };
}

function scopeMeetings(ws, body, now) {
  let pool = pastMeetings(ws, now);
  if (body?.series_id) pool = pool.filter((m) => m.series_id === body.series_id);
  return pool;
}

function openItems(ws, pool) {
  const items = [];
  for (const m of pool) for (const item of m.action_items ?? []) if (item.status === 'open') items.push({ m, item });
  return items;
}

const plain = (text) => String(text ?? '').replace(/<[^>]*>/g, '');

// An answer over the scope's meetings: the recap lines that share a word with the question.
function answerQuestion(ws, body, now) {
  const question = String(body?.question ?? '').trim();
  const pool = scopeMeetings(ws, body, now);
  const words = question.toLowerCase().split(/\W+/).filter((w) => w.length > 3);
  const scored = pool
    .map((m) => {
      const text = [m.title, m.summary?.tldr, ...(m.summary?.decisions ?? [])].join(' ').toLowerCase();
      return { m, score: words.filter((w) => text.includes(w)).length };
    })
    .sort((a, b) => b.score - a.score);
  const top = scored.slice(0, 3).map((s) => s.m);
  const decided = /decid/i.test(question);
  const lines = top.map((m) => `- **${m.title}**: ${decided && m.summary.decisions?.length ? m.summary.decisions[0] : m.summary.tldr}`);
  const lead = decided ? `Here is what was decided across ${top.length} meetings.` : `Across your meetings, ${top.length} speak to that.`;
  return {
    answer: `${lead}\n${lines.join('\n')}`,
    citations: top.map((m) => citation(m, m.summary.decisions?.[0] ?? m.summary.tldr)),
    follow_ups: ['Who owns the next steps?', 'What is still open?', 'When do we meet next?'],
  };
}

function todosAnswer(ws, body, now) {
  const items = openItems(ws, scopeMeetings(ws, body, now)).slice(0, 8);
  const lines = items.map(({ m, item }) => `- ${plain(item.body_html || item.body)} (${m.title})`);
  const meetings = [...new Map(items.map(({ m }) => [m.id, m])).values()];
  return {
    answer: items.length ? `You have ${items.length} open to-dos.\n${lines.join('\n')}` : 'You have no open to-dos. Nice.',
    lead: items.length ? `You have ${items.length} open to-dos.` : undefined,
    citations: meetings.map((m) => citation(m, 'Open action items')),
    follow_ups: ['Which of these are overdue?'],
  };
}

function makeRun(ms, ws, recipe, body) {
  const pool = body?.meeting_id ? ws.meetings.filter((m) => m.id === body.meeting_id) : scopeMeetings(ws, body, ms.now).slice(0, 3);
  const m = pool[0];
  const run = {
    id: newId('run'),
    recipe_key: recipe.key,
    recipe_name: recipe.name,
    title: m ? (pool.length > 1 ? `${pool.length} meetings` : m.title) : 'Your meetings',
    moment: recipe.moment,
    can_add_to_agenda: recipe.moment === 'before',
    created_at: new Date(ms.now()).toISOString(),
    citations: pool.filter((x) => x.summary).map((x) => citation(x, x.summary.tldr)),
    turns: [],
    meeting_id: body?.meeting_id ?? null,
  };
  if (recipe.key === 'open_todos') {
    const items = openItems(ws, pool);
    run.items = items.slice(0, 10).map(({ item }) => ({ text: plain(item.body_html || item.body), owner: item.owner?.name ?? null }));
    run.body_markdown = items.length ? `**${items.length} open** across your meetings.` : 'Nothing open.';
  } else if (recipe.key === 'follow_up_email') {
    run.email_subject = `Follow-up: ${m?.title ?? 'our meeting'}`;
    run.body_markdown = `Hi all,\n\nThanks for the time today. ${m?.summary?.tldr ?? ''}\n\n- ${m?.summary?.decisions?.[0] ?? 'Next steps to follow.'}`;
  } else if (recipe.moment === 'before') {
    run.body_markdown = 'Worth raising, from the earlier meetings:';
    run.items = [
      { text: 'Confirm the launch date', owner: null },
      { text: 'Who owns the migration runbook', owner: 'Grace Hopper' },
      { text: 'Budget for the pilot', owner: null },
    ];
  } else {
    run.body_markdown = pool.map((x) => `- **${x.title}**: ${x.summary?.tldr ?? 'No recap yet.'}`).join('\n') || 'Nothing to go on yet.';
  }
  ms.runs.unshift(run);
  return run;
}

// ---- Live recipes ------------------------------------------------------------------------------

function liveOf(ms, meetingId) {
  if (!ms.live.has(meetingId)) ms.live.set(meetingId, { lines: [], turns: [], kept: new Set() });
  return ms.live.get(meetingId);
}

function liveTurn(now, lines, question, recipe, input) {
  const recent = lines.slice(-6);
  const quotes = recent.slice(-2).map((line) => ({ speaker: line.speaker, at: line.at, text: line.text }));
  const turn = { id: newId('turn'), created_at: new Date(now()).toISOString() };
  if (recipe) turn.recipe_name = recipe.name;
  else turn.question = question;
  if (recipe?.key === 'coverage_check') {
    const said = lines.map((l) => l.text.toLowerCase()).join(' ');
    const points = ['Launch date', 'Budget', 'Owners'];
    turn.output = {
      output: 'coverage',
      body_markdown: 'Where the agenda stands so far:',
      items: points.map((text) => ({ text, status: said.includes(text.toLowerCase()) ? 'covered' : said.includes(text.split(' ')[0].toLowerCase().slice(0, 4)) ? 'partial' : 'open' })),
      quotes,
    };
    return turn;
  }
  const heard = recent.length ? recent.map((l) => `- ${l.speaker}: ${l.text}`).join('\n') : '- Nothing has been said yet.';
  const intro = recipe?.key === 'suggest_question' ? `Try asking: “What would settle ${input || 'this'}?”` : recent.length === 1 ? 'From the last line of the call:' : `From the last ${recent.length} lines of the call:`;
  turn.output = { output: 'markdown', body_markdown: `${intro}\n${heard}`, items: [], quotes };
  return turn;
}

function liveRoutes(ms, ws, method, route, body) {
  if (route === 'live/ask') {
    if (method === 'GET') return ok({ enabled: ms.liveEnabled, opted_in: ms.optedIn });
    if (method === 'POST') {
      if (!ms.liveEnabled) return { status: 403, body: { error: 'forbidden', message: 'Live recipes are off for your workspace.' } };
      const lines = Array.isArray(body?.lines) ? body.lines : [];
      return ok({ turn: liveTurn(ms.now, lines, String(body?.question ?? ''), null) });
    }
  }
  const match = /^meetings\/([^/]+)\/live(\/.*)?$/.exec(route);
  if (!match) return null;
  const meetingId = decodeURIComponent(match[1]);
  const m = ws.byId.get(meetingId);
  if (!m) return missing();
  const rest = match[2] ?? '';
  const live = liveOf(ms, meetingId);
  if (method === 'POST' && rest === '') {
    if (!ms.liveEnabled || !ms.optedIn) return { status: 403, body: { error: 'forbidden', message: 'Live recipes are not on for you.' } };
    const lines = body?.utterances;
    if (!Array.isArray(lines) || lines.length > LIVE_BATCH_MAX) return bad('utterances must be a list of at most 200 lines');
    for (const line of lines) {
      if (typeof line?.text !== 'string') return bad('every utterance needs text');
      live.lines.push({ speaker: String(line.speaker ?? ''), text: line.text, at: Number(line.at) || ms.now() });
    }
    live.lines.splice(0, Math.max(0, live.lines.length - LIVE_BUFFER_MAX));
    return ok({ accepted: lines.length });
  }
  const during = ms.recipes.filter((r) => r.moment === 'during');
  if (method === 'GET' && rest === '/recipes') {
    return ok({ enabled: ms.liveEnabled, opted_in: ms.optedIn, live: true, recipes: ms.liveEnabled ? during : [], turns: live.turns.map((t) => ({ ...t, kept: live.kept.has(t.id) })) });
  }
  if (!ms.liveEnabled || !ms.optedIn) return { status: 403, body: { error: 'forbidden', message: 'Turn on live answers first.' } };
  if (method === 'POST' && rest === '/recipes/run') {
    const recipe = during.find((r) => r.key === body?.recipe);
    if (!recipe) return missing();
    const turn = liveTurn(ms.now, live.lines, '', recipe, typeof body?.input === 'string' ? body.input : '');
    live.turns.push(turn);
    return ok({ turn });
  }
  if (method === 'POST' && rest === '/ask') {
    const turn = liveTurn(ms.now, live.lines, String(body?.question ?? ''), null);
    live.turns.push(turn);
    return ok({ turn });
  }
  if (method === 'POST' && rest === '/recipes/keep') {
    const turn = live.turns.find((t) => t.id === body?.turn_id);
    if (!turn) return missing();
    live.kept.add(turn.id);
    return ok({ kept: true, to_chat: body?.to_chat === true });
  }
  return null;
}

// ---- Recipes ----------------------------------------------------------------------------------

function catalogue(ms, url) {
  const moment = url.searchParams.get('moment');
  const meetingId = url.searchParams.get('meeting_id');
  const payload = {
    enabled: true,
    may_author: true,
    reviews_member_recipes: ms.reviews,
    authorable_moments: MOMENTS,
    authorable_outputs: OUTPUTS,
    authorable_packs: PACKS,
  };
  if (meetingId) {
    const pack = ms.packs.get(meetingId) ?? 'general';
    const fits = ms.recipes.filter((r) => r.moment === 'after' || r.moment === 'before');
    return ok({ ...payload, moment: 'after', recipes: fits, pack: { current: pack, choices: PACKS, suggest_customer: pack !== 'customer_call' } });
  }
  return ok({ ...payload, recipes: moment ? ms.recipes.filter((r) => r.moment === moment) : ms.recipes });
}

function editorFields(body) {
  const name = String(body?.name ?? '').trim();
  const instructions = String(body?.instructions ?? '').trim();
  if (!name || name.length > 60) return { error: 'Give the recipe a name of at most 60 characters.' };
  if (!instructions || instructions.length > 4000) return { error: 'Write a prompt of at most 4,000 characters.' };
  if (!MOMENTS[body?.moment]) return { error: 'Pick when the recipe runs.' };
  return { name, prompt: instructions, moment: body.moment, description: body?.description ?? null, pack: body?.pack ?? null, output: body?.output ?? 'markdown' };
}

function recipeRoutes(ms, ws, method, route, body, url) {
  if (method === 'GET' && route === 'recipes') return catalogue(ms, url);
  if (method === 'POST' && route === 'recipes') {
    const fields = editorFields(body);
    if (fields.error) return bad(fields.error);
    const recipe = { key: newId('mine'), ...fields, source: 'personal', mine: true, made_by: ws.member.display, used: 0, can_copy: true };
    recipe.link_key = recipe.key;
    ms.recipes.push(recipe);
    return created({ recipe });
  }
  if (method === 'POST' && route === 'recipes/run') {
    const recipe = ms.recipes.find((r) => r.key === body?.recipe);
    if (!recipe) return missing();
    recipe.used = (recipe.used ?? 0) + 1;
    return ok({ run: makeRun(ms, ws, recipe, body) });
  }
  if (method === 'POST' && route === 'recipes/pack') {
    if (!PACKS[body?.pack]) return bad('unknown pack');
    ms.packs.set(String(body?.meeting_id), body.pack);
    return ok({ ok: true });
  }
  if (method === 'POST' && route === 'recipes/live/opt-in') {
    ms.optedIn = body?.on === true;
    return ok({ opted_in: ms.optedIn });
  }
  if (method === 'GET' && route === 'recipes/runs') return ok({ runs: ms.runs.map(({ id, recipe_name, title, created_at }) => ({ id, recipe_name, title, created_at })) });
  let match = /^recipes\/runs\/([^/]+)(\/.*)?$/.exec(route);
  if (match) {
    const run = ms.runs.find((r) => r.id === decodeURIComponent(match[1]));
    if (!run) return missing();
    const rest = match[2] ?? '';
    if (method === 'GET' && rest === '') return ok({ run });
    if (method === 'DELETE' && rest === '') {
      ms.runs.splice(ms.runs.indexOf(run), 1);
      return { status: 204, body: null };
    }
    if (method === 'POST' && rest === '/follow-up') {
      const question = String(body?.question ?? '').trim();
      if (!question) return bad('Ask something first.');
      run.turns.push({ role: 'user', content: question }, { role: 'assistant', content: `On **${run.title}**: ${run.citations[0]?.snippet ?? 'there is nothing more to add.'}` });
      return ok({ run });
    }
    if (method === 'POST' && rest === '/save-to-notes') return ok({ saved: true });
    if (method === 'POST' && rest === '/agenda') {
      const indexes = Array.isArray(body?.indexes) ? body.indexes.filter((i) => Number.isInteger(i) && run.items?.[i]) : [];
      const m = ws.byId.get(run.meeting_id);
      let added = 0;
      for (const i of indexes) {
        if (m && !m.talking_points.some((p) => plain(p.body_html || p.body) === run.items[i].text)) {
          m.talking_points.push({ id: ws.nextId('tp'), body: run.items[i].text, body_html: '', status: 'open', section_id: null, position: m.talking_points.length, created_at: new Date(ms.now()).toISOString(), carried_over: false, author: ws.member.display, author_avatar_url: null, comments: [] });
          added++;
        }
      }
      return ok({ added });
    }
    return null;
  }
  match = /^recipes\/([^/]+)(\/.*)?$/.exec(route);
  if (!match) return null;
  const key = decodeURIComponent(match[1]);
  const recipe = ms.recipes.find((r) => r.key === key);
  if (!recipe) return missing();
  const rest = match[2] ?? '';
  if (method === 'GET' && rest === '') return ok({ recipe: { ...recipe, pack_label: recipe.pack ? PACKS[recipe.pack] : null } });
  if (method === 'POST' && rest === '/copy') {
    if (recipe.can_copy === false) return { status: 403, body: { error: 'forbidden', message: 'This recipe can’t be copied.' } };
    const copy = { ...recipe, key: newId('mine'), name: `${recipe.name} (copy)`.slice(0, 60), source: 'personal', mine: true, share_state: undefined, made_by: ws.member.display, used: 0, featured: false, handler: undefined };
    copy.link_key = copy.key;
    ms.recipes.push(copy);
    return created({ recipe: copy });
  }
  if (!recipe.mine) return { status: 403, body: { error: 'forbidden', message: 'Only the recipe’s author can change it.' } };
  if (method === 'POST' && rest === '/propose') {
    recipe.share_state = ms.reviews ? 'waiting' : 'shared';
    return ok({ proposed: ms.reviews });
  }
  if (method === 'DELETE' && rest === '/share') {
    const was = recipe.share_state === 'shared' || recipe.share_state === 'waiting';
    delete recipe.share_state;
    return ok({ stopped: was });
  }
  if (method === 'DELETE' && rest === '') {
    ms.recipes.splice(ms.recipes.indexOf(recipe), 1);
    return { status: 204, body: null };
  }
  if (method === 'PATCH' && rest === '') {
    const fields = editorFields(body);
    if (fields.error) return bad(fields.error);
    Object.assign(recipe, fields);
    return ok({ recipe });
  }
  return null;
}

// "X should be Y", "X should read Y", "X is actually Y" (quotes optional): the words heard and the fix.
function misheardWords(question) {
  const found = /^(?:fix\s+)?["“‘']?(.{1,60}?)["”’']?\s+(?:should be|should read|is actually|is really)\s+["“‘']?(.{1,80}?)["”’']?[.!?]*$/i.exec(question);
  if (!found) return null;
  const from = found[1].trim();
  const to = found[2].trim();
  return from && to && from.toLowerCase() !== to.toLowerCase() ? { from, to } : null;
}

export function askRoute(state, workspace, method, route, url, member, body) {
  const ws = workspace.of(member);
  const ms = memberState(state, member, ws);
  if (method === 'POST' && route === 'ask') {
    if (body?.recipe === 'open_todos') return ok(todosAnswer(ws, body, state.now));
    if (body?.recipe) {
      const recipe = ms.recipes.find((r) => r.key === body.recipe);
      return recipe ? ok({ ...answerQuestion(ws, { ...body, question: recipe.name }, state.now) }) : missing();
    }
    if (typeof body?.question !== 'string' || !body.question.trim()) return bad('Ask a question.');
    return ok(answerQuestion(ws, body, state.now));
  }
  const chat = /^meetings\/([^/]+)\/chat$/.exec(route);
  if (chat && method === 'POST') {
    const m = ws.byId.get(decodeURIComponent(chat[1]));
    if (!m) return missing();
    const question = String(body?.question ?? '').trim();
    if (!question) return bad('Ask a question.');
    // A question that says a word was misheard ("Dovrel should be Ilvaren") gets a proposed fix,
    // when the member may fix this transcript and it holds those words.
    const misheard = misheardWords(question);
    const lines = misheard && m.is_owner !== false ? workspace.helpers.linesShowing(ws, m, misheard.from) : 0;
    const word_fix = lines ? { status: 'proposed', from: misheard.from, to: misheard.to } : null;
    const answer = word_fix
      ? `The transcript has **${misheard.from}** on ${lines === 1 ? '1 line' : `${lines} lines`}. If that should read **${misheard.to}**, I can fix it everywhere.`
      : m.summary ? `In **${m.title}**: ${m.summary.tldr}` : 'This meeting has no recap yet.';
    const message_id = newId('msg');
    m.chat = m.chat ?? [];
    m.chat.push({ id: newId('msg'), role: 'user', content: question }, { id: message_id, role: 'assistant', content: answer, word_fix });
    return ok({ answer, message_id, word_fix });
  }
  if (route === 'recipes' || route.startsWith('recipes/')) return recipeRoutes(ms, ws, method, route, body, url);
  return liveRoutes(ms, ws, method, route, body);
}

// For tests: what the live buffer of a meeting holds, and the switches.
export function liveBuffer(state, member, meetingId) {
  return state.members.get(member)?.live.get(meetingId)?.lines ?? [];
}
