// Growth routes of the stand-in service: AI-fluency enrolment and sessions, goals with their update
// (409 once when asked) and a meeting's goal link, and the year in review with its slides (a PNG,
// and a deliberate non-PNG) and its signed links to the web story and the PDF.
// Tests read and change `service.growth` directly.

import { slidePng } from './ripples-slides.mjs';

// A slide-sized PNG in one colour, so the viewer shows a slide of a real slide's shape.
const SLIDE_PNG = slidePng([94, 92, 230]);

export function growthState() {
  return {
    fluency: { available: true, enrolled: false, team_share: false, team_view_available: true, sessions: [], teamShares: [] },
    goals: {
      framing: { one: 'goal', many: 'goals', a: 'a goal' },
      cycle: { name: 'H1 2027', period: { label: 'December', key: '2026-12' } },
      goals: [{ id: 'g1', title: 'Ship search v2', measure: 'p95 under 200 ms', updated: false, health: null, can_update: true, numeric: false }],
      needs_update: 1, can_set: true, web_url: 'https://example.invalid/goals',
      health_choices: [{ value: 'green', label: 'On track' }, { value: 'yellow', label: 'At risk' }, { value: 'red', label: 'Behind' }],
      note_max: 500,
    },
    goalUpdates: [],
    goalLinks: [], // every PUT meetings/{id}/goal: {meeting, goal_id}
    conflictOnce: false,
    ripples: { available: true, year: 2026, member: 'u-ada', title: 'Your 2026', opened: false, writing: false, deck: { key: 'd1', status: 'ready', slides: [{ label: 'One' }, { label: 'Two' }] } },
    slides: [SLIDE_PNG, Buffer.from('<html>not a png</html>')],
    links: [], // every GET ripples/link `to`, in arrival order
  };
}

// The sample member scripts/run serves: enrolled in AI fluency with a profile shared from an earlier
// upload (so the view shows it before any local scan), and a cycle of goals in every state a row can
// show: updated, waiting for an update, numeric, and one that supports a team goal.
export function sampleGrowth(g, now = Date.now()) {
  const day = (offset) => new Date(now + offset * 86400000).toISOString().slice(0, 10);
  const month = new Date(now).toLocaleString('en-US', { month: 'long' });
  const periodKey = new Date(now).toISOString().slice(0, 7);
  g.fluency = {
    ...g.fluency,
    enrolled: true,
    enrolled_at: new Date(now - 40 * 86400000).toISOString(),
    last_upload: {
      tools: ['Claude Code', 'Codex', 'git'],
      sessions_count: 46,
      active_days: 17,
      period_start: day(-40),
      period_end: day(-10),
      profile: {
        archetype: 'The Delegator',
        archetype_blurb: 'You hand whole tasks to the agent and step in at the checkpoints that matter.',
        muscle: 'Leverage',
        working_style: 'Plans first, then lets it run',
        avg_prompt_words: 38,
        prompts_per_session: 6.4,
        steering_pct: 22,
        peak_hour: 15,
        night_owl: false,
        commit_count: 58,
      },
    },
  };
  g.goals = {
    ...g.goals,
    cycle: { name: 'H1 goals', period: { label: month, key: periodKey } },
    goals: [
      { id: 'g1', title: 'Ship search v2', measure: 'p95 under 200 ms on the search page', updated: true, health: 'green', last: { label: 'On track, this month' }, supports: { label: 'Team goal', title: 'Make kivo feel instant' }, can_update: true, numeric: false },
      { id: 'g2', title: 'Cut the desktop build to five minutes', measure: 'Minutes for a clean build on CI', updated: false, health: null, last: { label: 'At risk, last month' }, can_update: true, numeric: true, unit: 'minutes', based_on: 'u-7' },
      { id: 'g3', title: 'Mentor two new engineers', measure: 'Both ship a change on their own', updated: false, health: null, last: { label: 'On track, last month' }, supports: { label: 'Team goal', title: 'Grow the platform team' }, can_update: true, numeric: false },
      { id: 'g4', title: 'Write the outbox retry guide', measure: 'Published and linked from the runbook', updated: true, health: 'yellow', last: { label: 'At risk, this month' }, can_update: true, numeric: false },
    ],
    needs_update: 2,
  };
  // Her year in review, ready, with slides that say something (the tests' deck holds a slide that
  // is deliberately not a PNG).
  const year = new Date(now).getFullYear();
  const deck = [
    [[94, 92, 230], 'Your ' + year, 'Ada Lovelace, a year of meetings'],
    [[36, 110, 160], '146 meetings', 'about 212 hours with your team'],
    [[150, 70, 140], 'Busiest: October', '23 meetings in one month'],
    [[30, 120, 90], '38 done', 'action items you closed this year'],
    [[170, 90, 40], 'Thank you, Grace', 'Grace Hopper was in 41 of your meetings'],
  ];
  g.ripples = {
    available: true, year, member: 'u-ada', title: 'Your ' + year, subtitle: 'Your year in meetings, in five slides', opened: false, writing: false, download: true,
    deck: { key: 'ada-' + year, status: 'ready', slides: deck.map(([, headline]) => ({ label: headline })) },
  };
  g.slides = deck.map(([colour, headline, line]) => slidePng(colour, headline, line));
  return g;
}

export function growthRoute(g, method, route, url, body, send, response) {
  if (route === 'ai-fluency/enrollment') {
    if (method === 'POST') g.fluency.enrolled = true;
    if (method === 'DELETE') g.fluency.enrolled = false;
    return send(response, 200, { ...g.fluency, sessions: undefined, teamShares: undefined });
  }
  if (route === 'ai-fluency/sessions' && method === 'POST') {
    g.fluency.sessions.push(body);
    return send(response, 202, {});
  }
  if (route === 'ai-fluency/team-share') {
    g.fluency.team_share = method === 'POST';
    g.fluency.teamShares.push(method);
    return send(response, 200, {});
  }
  if (route === 'goals' && method === 'GET') return send(response, 200, g.goals);
  const update = /^goals\/([^/]+)\/update$/.exec(route);
  if (update && method === 'POST') {
    g.goalUpdates.push(body);
    if (g.conflictOnce) {
      g.conflictOnce = false;
      return send(response, 409, { message: 'Someone updated this a moment ago.' });
    }
    const goal = g.goals.goals.find((x) => x.id === decodeURIComponent(update[1]));
    Object.assign(goal, { updated: true, health: body.health });
    g.goals.needs_update = g.goals.goals.filter((x) => !x.updated).length;
    return send(response, 200, { goals: g.goals, message: 'Saved.' });
  }
  const goalLink = /^meetings\/([^/]+)\/goal$/.exec(route);
  if (goalLink && method === 'PUT') {
    g.goalLinks.push({ meeting: decodeURIComponent(goalLink[1]), goal_id: body ? body.goal_id : undefined });
    return send(response, 200, {});
  }
  if (route === 'ripples' && method === 'GET') return send(response, 200, g.ripples);
  if (route === 'ripples/open' && method === 'POST') return send(response, 200, { ...g.ripples, opened: true });
  if (route === 'ripples/link' && method === 'GET') {
    const to = url.searchParams.get('to');
    g.links.push(to);
    if (to !== 'story' && to !== 'download') return send(response, 422, { message: 'Unknown link.' });
    return send(response, 200, { url: (g.linkBase ?? 'https://kivo.example') + '/ripples/2026/' + (to === 'download' ? 'ripples-2026.pdf' : 'story') + '?t=signed' });
  }
  const slide = /^ripples\/slides\/(\d+)$/.exec(route);
  if (slide && method === 'GET') {
    if (url.searchParams.get('key') !== g.ripples.deck.key) return send(response, 409, {});
    const bytes = g.slides[Number(slide[1])];
    if (!bytes) return send(response, 404, {});
    response.writeHead(200, { 'Content-Type': 'image/png' });
    response.end(bytes);
    return undefined;
  }
  return send(response, 404, { error: 'not_found' });
}
