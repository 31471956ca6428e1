// Growth routes of the stand-in service: AI-fluency enrolment and sessions, goals with their update
// (409 once when asked) and a meeting's goal link, and the year in review with its slides (a PNG,
// and a deliberate non-PNG) and its signed links to the web story and the PDF.
// Tests read and change `service.growth` directly.

import { crc32, deflateSync } from 'node:zlib';

// A slide-sized PNG in one colour, so the viewer shows a slide of a real slide's shape.
function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const check = Buffer.alloc(4);
    check.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, check]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

const SLIDE_PNG = solidPng(540, 675, [94, 92, 230]);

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
    return send(response, 200, { url: 'https://kivo.example/ripples/2026/' + (to === 'download' ? 'ripples-2026.pdf' : 'story') + '?t=signed' });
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
