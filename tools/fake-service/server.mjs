// Local stand-in for the Kivo service: the desktop API under /api/desktop/v1/ over HTTPS on
// localhost, the sign-in pages, sample data, scriptable answers per route and a request log.
//
// In a test:   const service = await startFakeService();   ... service.origin, service.log,
//              service.script({ path: 'me', status: 401 }), await service.close()
// Options: port, certificate (from certificate.mjs) or certDir, runKeyFile (the run's key, a 0600
// file; a fresh one in a private folder of the stand-in's own otherwise, named by
// service.runKeyFile), signInAs, realtimeUrl (the ws_url of minted transcription sessions) and
// realtimeCredential (their fixed credential, for a realtime stand-in given the same one; a fresh
// random one per session otherwise), stateDir
// (a folder that keeps accounts, tokens, captures and Stories across restarts; `clean` forgets
// them; a capture kept there is a meeting of its member's workspace again at start) and
// sampleMember (the member u-ada as the shell's stand-in serves it: Stories on, reaching Story
// sources once its consent, not given at first, is given, with the service's copy map, and telling
// several notes as one story (the roll-ups this stand-in serves); AI fluency and goals on, filled
// with sample data).
// From a shell: node tools/fake-service/server.mjs [--port 8443] [--realtime-url wss://...]
//               [--run-key-file FILE] [--state-dir DIR] [--clean]
// with the realtime credential in KIVO_FAKE_REALTIME_CREDENTIAL (never on the command line, where
// every local user can read it); without --run-key-file it makes a key and names its file.
//
// What a member's data passes through asks for the run's key (run-key.mjs): the control routes
// below (the header only), the sign-in pages, recap links and the member's week (the header or a
// signed link); without it they answer 401, with a wrong or expired one 403. The API asks for a
// bearer, which only a sign-in gives. The other pages stay open.
//
// Control routes (same origin, for tests driven from outside the process, with the run's key):
//   GET  /__fake/log              the request log (API routes only)
//   POST /__fake/script           {method?, path, status?, body?, times?, hang?, drop?}
//   POST /__fake/reset            forget the log and the scripts
//   POST /__fake/sign-in-as       {member}: who the next sign-in is
//   GET  /__fake/last-sign-in     {code, state} of the last sign-in page visit
//   GET  /__fake/captures         the captures received, oldest first: their names as the service
//                                 gives them, recap status, typed notes and heard lines
//                                 (tools/run/received.mjs prints them)
//
// Pages a browser opens: the sign-in pages, a recap link (/r/...), the member's week (/me/week), and
// a small page for every other address Kivo opens in a browser (web-pages.mjs).

import { createHash, randomBytes } from 'node:crypto';
import https from 'node:https';
import path from 'node:path';

import { makeLocalhostCertificate } from './certificate.mjs';
import { listenOnLoopback, listenProblem } from './loopback.mjs';
import { makeRunKey, readRunKey, runKeyCheck } from './run-key.mjs';
import { keepStateIn } from './persistence.mjs';
import { sampleMembers } from './sample-data.mjs';
import { createWorkspace, heardLines } from './workspace.mjs';
import { growthRoute, growthState, sampleGrowth } from './growth.mjs';
import { builtInStoriesCopy, storiesRoute, storiesState } from './stories.mjs';
import { askRoute, askState } from './ask.mjs';
import { libraryRoute, libraryState, recapLinkPage, sharedNotesForMeeting, sharedNotesProfile } from './library.mjs';
import { webPage } from './web-pages.mjs';
import { testNow } from '../test-env/pinned_clock.mjs';

const API = '/api/desktop/v1/';
// The ids of the sample member that scripts/run serves (option sampleMember).
const SAMPLE_STORIES_IDS = { tenant: '01JF3E28JT97KB6CQ643DZVMXX', member: '01JFM9S346Q3D25VT4F5V37E3S' };

const DEFAULT_BODIES = {
  401: { error: 'unauthorized' },
  403: { error: 'forbidden' },
  404: { error: 'not_found', message: 'not_found' },
  409: { error: 'conflict', message: 'transcript_exists' },
  413: { error: 'too_large', message: 'too_large' },
  422: { error: 'unprocessable', message: 'invalid capture' },
  429: { error: 'rate_limited' },
};

const base64Url = (buffer) => buffer.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const sha256Hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// The pages a browser opens that show a member's data; they take a signed link as well as the key.
const isMemberPage = (pathname) =>
  pathname === '/desktop/signin' || pathname === '/desktop/signin/microsoft' || pathname === '/me/week' || pathname.startsWith('/r/');

const refusalPage = (status) =>
  `<!doctype html><meta charset="utf-8"><title>kivo</title><p>${status === 401
    ? 'This page of the Kivo service stand-in belongs to the member who started it. Open it from Kivo, whose links carry the run’s signature.'
    : 'This link is not signed for this run of the stand-in, or it has expired. Open it again from Kivo.'}</p>`;

export async function startFakeService(options = {}) {
  const runKey = options.runKeyFile ? { key: readRunKey(options.runKeyFile), file: options.runKeyFile, remove() {} } : makeRunKey();
  const certificate = options.certificate ?? makeLocalhostCertificate(options.certDir);
  const members = sampleMembers();
  const state = {
    signInAs: options.signInAs ?? 'u-ada',
    codes: new Map(), // code -> {challenge, member, used}
    tokens: new Map(), // bearer -> member id
    revoked: new Set(),
    fingerprints: new Map(), // sha256 hex of a bearer -> member id
    captures: new Map(), // client capture id -> {meeting id, member, body}
    granola: { active: false, imported: 0, updated: 0 },
    lastSignIn: null,
  };
  let origin = '';
  // The meetings a member holds, their recaps, transcripts and agendas (options: now, recapDelayMs).
  // The service's clock: the test's own when it gives one, else the run's (KIVO_TEST_NOW may pin it).
  const now = options.now ?? testNow;
  const workspace = createWorkspace({ members, now, recapDelayMs: options.recapDelayMs, origin: () => origin });
  const library = libraryState(); // folders, links, drafts, copy requests
  const stories = storiesState({ now });
  // The sample member as scripts/run serves it: Stories on, and Story sources reachable once the
  // member gives the consent the stand-in starts without.
  if (options.sampleMember)
    stories.consent = { ...stories.consent, ready: false, granted: false, desktop_source_enabled: false, version: null };
  const kept = options.stateDir ? keepStateIn(options.stateDir, { state, members, library, stories }, { clean: options.clean }) : null;
  // The service's copy map is the service's, not the member's: an earlier run's kept one never wins.
  if (options.sampleMember) stories.copy = builtInStoriesCopy();
  // Story sources name a member's folders after the workspace and member ids, which the service
  // gives as ULIDs, so the sample member served for them carries such ids (set on the record as
  // restored; its workspace is built from it on first use).
  if (options.sampleMember && members['u-ada']) {
    Object.assign(members['u-ada'], { id: SAMPLE_STORIES_IDS.member, tenant_id: SAMPLE_STORIES_IDS.tenant });
    Object.assign(members['u-ada'].capabilities, { stories: true, story_rollups: true, ai_fluency: true, goals: true });
  }
  // What the member recorded in earlier runs is part of their workspace again, its recap written.
  for (const [, capture] of state.captures) workspace.captureSaved(capture.member, capture.meetingId, capture.body, { atOnce: true });
  const log = [];
  let scripts = [];
  const held = new Set();

  function send(response, status, body, headers = {}) {
    const text = body === undefined || body === null ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    response.writeHead(status, {
      ...(typeof body === 'string' ? { 'Content-Type': 'text/html; charset=utf-8' } : { 'Content-Type': 'application/json' }),
      ...headers,
    });
    response.end(text);
  }

  function memberOf(request) {
    const match = /^Bearer (.+)$/.exec(request.headers.authorization ?? '');
    if (!match || state.revoked.has(match[1])) return null;
    return state.tokens.get(match[1]) ?? null;
  }

  function takeScript(method, route) {
    const index = scripts.findIndex((s) => s.path === route && (!s.method || s.method === method));
    if (index < 0) return null;
    const script = scripts[index];
    if (script.times > 0 && --script.times === 0) scripts.splice(index, 1);
    return script;
  }

  function mintToken(member) {
    const token = 'kvt_' + randomBytes(24).toString('hex');
    state.tokens.set(token, member);
    state.fingerprints.set(sha256Hex(token), member);
    return token;
  }

  async function readBody(request) {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  function signInPage(url, response) {
    const nonce = url.searchParams.get('n');
    const challenge = url.searchParams.get('cc');
    if (!nonce || !challenge || url.searchParams.get('ccm') !== 'S256') {
      send(response, 400, '<p>This sign-in link is missing its challenge.</p>');
      return;
    }
    const code = 'code_' + randomBytes(16).toString('hex');
    state.codes.set(code, { challenge, member: state.signInAs, used: false });
    state.lastSignIn = { code, state: nonce, provider: url.pathname.endsWith('/microsoft') ? 'microsoft' : 'slack' };
    const link = `kivo-desktop://auth?code=${encodeURIComponent(code)}&state=${encodeURIComponent(nonce)}`;
    response.writeHead(302, { Location: link, 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<p><a href="${link}">Open Kivo</a> to finish signing in.</p>`);
  }

  async function api(method, route, url, request, response, body) {
    if (method === 'POST' && route === 'token/exchange') {
      const grant = body && typeof body.code === 'string' ? state.codes.get(body.code) : null;
      if (!grant || grant.used || typeof body.code_verifier !== 'string') return send(response, 400, { error: 'invalid_grant' });
      grant.used = true;
      if (base64Url(createHash('sha256').update(body.code_verifier, 'utf8').digest()) !== grant.challenge)
        return send(response, 400, { error: 'invalid_grant', message: 'code_verifier does not match' });
      if (members[grant.member]?.guest) return send(response, 403, { reason: 'guest' });
      return send(response, 200, { token: mintToken(grant.member) });
    }
    const member = memberOf(request);
    if (!member) return send(response, 401, DEFAULT_BODIES[401]);
    const record = members[member];
    if (method === 'POST' && route === 'token/revoke') {
      state.revoked.add(/^Bearer (.+)$/.exec(request.headers.authorization)[1]);
      return send(response, 204);
    }
    if (method === 'GET' && route === 'me') {
      const { guest, ...me } = record;
      if (options.sampleMember && me.capabilities?.stories) me.capabilities = { ...me.capabilities, story_sources: stories.consent.ready === true };
      return send(response, 200, { ...me, shared_notes: sharedNotesProfile(library, workspace.of(member)) });
    }
    if (method === 'POST' && (route === 'telemetry' || route === 'realtime/provider-refusal')) return send(response, 204);
    if (method === 'POST' && route === 'realtime/transcription-session') {
      return send(response, 200, {
        value: options.realtimeCredential ?? 'ek_' + randomBytes(12).toString('hex'),
        model: 'gpt-4o-transcribe',
        ws_url: options.realtimeUrl ?? `${origin.replace(/^https:/, 'wss:')}/v1/realtime`,
        session_ttl_seconds: 1800,
        speaker_names: false,
        speaker_names_teams: false,
        speaker_separation: false,
        shared_screens: false,
        mic_auto_select: true,
        problem_banners: true,
      });
    }
    if (method === 'POST' && route === 'captures') {
      const id = body && body.client_capture_uuid;
      if (typeof id !== 'string' || !id) return send(response, 422, DEFAULT_BODIES[422]);
      const existing = state.captures.get(id);
      if (existing) return send(response, 200, { id: existing.meetingId, duplicate: true });
      const meetingId = body.meeting_id || 'm-' + randomBytes(6).toString('hex');
      state.captures.set(id, { meetingId, member, body });
      workspace.captureSaved(member, meetingId, body);
      return send(response, 201, { id: meetingId });
    }
    if (method === 'POST' && route === 'captures/claim-sessions') {
      const fingerprints = Array.isArray(body?.fingerprints) ? body.fingerprints : [];
      return send(response, 200, { mine: fingerprints.filter((f) => state.fingerprints.get(f) === member) });
    }
    if (method === 'GET' && route === 'meetings/wizard-link') {
      const to = url.searchParams.get('to');
      return send(response, 200, { url: `${origin}/desktop/wizard${to ? '?to=' + encodeURIComponent(to) : ''}` });
    }
    if (method === 'GET' && route === 'imports/granola/latest') return send(response, 200, { run: { ...state.granola } });
    if (route === 'stories' || route.startsWith('stories/')) return storiesRoute(service.stories, method, route, url, body, send, response);
    if (/^(ai-fluency|goals|ripples)(\/|$)|^meetings\/[^/]+\/goal$/.test(route)) return growthRoute(service.growth, method, route, url, body, send, response);
    const asked = askRoute(service.ask, workspace, method, route, url, member, body);
    if (asked) return send(response, asked.status, asked.body);
    const shelf = libraryRoute(library, workspace.of(member), workspace.helpers, method, route, url, body);
    if (shelf) return send(response, shelf.status, shelf.body);
    const answer = workspace.handle(method, route, url, member, body);
    const opened = method === 'GET' && answer?.status === 200 && /^meetings\/[^/]+$/.test(route) ? workspace.of(member).byId.get(answer.body.id) : null;
    if (opened) answer.body.shared_notes = sharedNotesForMeeting(library, workspace.of(member), opened);
    if (answer) return send(response, answer.status, answer.body);
    return send(response, 404, DEFAULT_BODIES[404]);
  }

  async function control(method, route, response, body) {
    if (method === 'GET' && route === 'log') return send(response, 200, log);
    if (method === 'POST' && route === 'reset') {
      log.length = 0;
      scripts = [];
      return send(response, 204);
    }
    if (method === 'POST' && route === 'script') {
      service.script(body ?? {});
      return send(response, 204);
    }
    if (method === 'POST' && route === 'sign-in-as') {
      if (!members[body?.member]) return send(response, 400, { error: 'unknown member' });
      state.signInAs = body.member;
      return send(response, 204);
    }
    if (method === 'GET' && route === 'last-sign-in') return send(response, 200, state.lastSignIn);
    if (method === 'GET' && route === 'captures') return send(response, 200, { captures: receivedCaptures() });
    return send(response, 404, DEFAULT_BODIES[404]);
  }

  // What the stand-in holds of each capture it took, in the order they came: the meeting it is
  // (gone when the member deleted it), named as the member now sees it.
  function receivedCaptures() {
    return [...state.captures].map(([id, { meetingId, member, body }]) => {
      const meeting = workspace.of(member).byId.get(meetingId);
      return {
        client_capture_uuid: id,
        meeting_id: meetingId,
        member,
        title: meeting?.title ?? (String(body?.title ?? '').trim() || null),
        kind: body?.kind ?? null,
        visibility: body?.visibility ?? null,
        started_at: body?.started_at ?? null,
        ended_at: body?.ended_at ?? null,
        duration_seconds: body?.duration_seconds ?? null,
        deleted: !meeting,
        summary_status: meeting?.summary_status ?? null,
        notes: typeof body?.notes === 'string' ? body.notes : '',
        heard: heardLines(body?.transcript_jsonl).map(({ speaker, text, at }) => ({ speaker, text, at })),
      };
    });
  }

  // The run's key, for what a member's data passes through: null when the request may go on, else
  // the refusal sent.
  function refusedWithoutKey(request, response, url) {
    const control = url.pathname.startsWith('/__fake/');
    if (!control && !isMemberPage(url.pathname)) return false;
    const seconds = Math.floor((options.now ?? Date.now)() / 1000);
    const check = runKeyCheck(runKey.key, request.headers, request.url, seconds, { links: !control });
    if (check === 'key' || check === 'link') return false;
    const status = check === 'none' ? 401 : 403;
    send(response, status, control ? DEFAULT_BODIES[status] : refusalPage(status));
    return true;
  }

  async function handle(request, response) {
    const url = new URL(request.url, origin);
    const method = request.method ?? 'GET';
    // The pages are served from another origin (kivo://app), so the API answers cross-origin calls.
    const cors = {
      'Access-Control-Allow-Origin': request.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
      'Access-Control-Allow-Headers': 'Content-Type, Accept, Authorization, x-kivo-desktop-version',
      'Access-Control-Max-Age': '600',
      Vary: 'Origin',
    };
    for (const [name, value] of Object.entries(cors)) response.setHeader(name, value);
    if (method === 'OPTIONS') return send(response, 204);
    if (refusedWithoutKey(request, response, url)) return undefined;
    if (url.pathname.startsWith('/__fake/')) return control(method, url.pathname.slice(8), response, await readBody(request));
    if (method === 'GET' && (url.pathname === '/desktop/signin' || url.pathname === '/desktop/signin/microsoft'))
      return signInPage(url, response);
    if (method === 'GET' && url.pathname === '/desktop/wizard') return send(response, 200, '<p>Scheduler</p>');
    if (method === 'GET' && (url.pathname.startsWith('/r/') || url.pathname === '/me/week')) {
      const page = url.pathname === '/me/week'
        ? workspace.weekPage(state.signInAs)
        : recapLinkPage(library, Object.keys(members).filter((id) => !members[id].guest).map((id) => workspace.of(id)), url.pathname.slice(3));
      return send(response, page.status, page.html);
    }
    const page = method === 'GET' ? webPage(url) : null;
    if (page) return send(response, page.status, page.html);
    if (!url.pathname.startsWith(API)) return send(response, 404, DEFAULT_BODIES[404]);

    const route = url.pathname.slice(API.length);
    const body = await readBody(request);
    const bearer = /^Bearer (.+)$/.exec(request.headers.authorization ?? '')?.[1] ?? null;
    log.push({
      at: Date.now(),
      method,
      route,
      query: Object.fromEntries(url.searchParams),
      bearer,
      member: memberOf(request),
      version: request.headers['x-kivo-desktop-version'] ?? null,
      body,
    });
    const script = takeScript(method, route);
    if (script) {
      if (script.hang) {
        held.add(response);
        response.on('close', () => held.delete(response));
        return undefined;
      }
      if (script.drop) return request.socket.destroy();
      const status = script.status ?? 500;
      const scriptedBody = script.body !== undefined ? script.body : script.guest ? { reason: 'guest' } : (DEFAULT_BODIES[status] ?? { error: 'scripted' });
      return send(response, status, scriptedBody);
    }
    await api(method, route, url, request, response, body);
    if (kept && method !== 'GET') kept.save();
  }

  const tls = { key: certificate.key, cert: certificate.cert };
  const servers = await listenOnLoopback(
    () => https.createServer(tls, (q, r) => handle(q, r).catch(() => send(r, 500, { error: 'fake service failed' }))),
    options.port ?? 0,
  ).catch((error) => {
    if (!options.certificate) certificate.remove();
    runKey.remove();
    throw error;
  });
  const port = servers[0].address().port;
  origin = `https://localhost:${port}`;
  if (options.upgrade) for (const server of servers) server.on('upgrade', options.upgrade);

  const service = {
    origin,
    port,
    certPath: certificate.certPath,
    certDir: certificate.dir,
    runKeyFile: runKey.file,
    log,
    state,
    members,
    servers,
    stories,
    growth: options.sampleMember ? sampleGrowth(growthState(), now()) : growthState(),
    ask: askState({ now }),
    // Scripts the next `times` answers (0: every answer) of a route: a status with an optional body
    // (`guest: true` gives the guest refusal), `hang` (never answers) or `drop` (cuts the connection).
    script({ method, path: route, status, body, times = 1, hang = false, drop = false, guest = false }) {
      const clean = String(route ?? '').replace(/^\/?(api\/desktop\/v1\/)?/, '').replace(/^\//, '');
      scripts.push({ method: method ? method.toUpperCase() : null, path: clean, status, body, times, hang, drop, guest });
    },
    reset() {
      log.length = 0;
      scripts = [];
    },
    requests(route, method) {
      return log.filter((entry) => entry.route === route && (!method || entry.method === method));
    },
    // Mints a bearer for a member directly (as a completed sign-in would).
    tokenFor(member) {
      return mintToken(member);
    },
    workspace,
    library,
    async close() {
      workspace.close();
      for (const response of held) response.destroy();
      await Promise.all(servers.map((server) => new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      })));
      // A certificate made in a folder of its own goes with the stand-in; one kept in a folder the
      // caller named stays for the caller.
      if (!options.certificate) certificate.remove();
      runKey.remove();
    },
  };
  // The sample member's links lead to the stand-in's own pages, not to an address that answers nothing.
  if (options.sampleMember) {
    service.growth.linkBase = origin;
    service.growth.goals.web_url = `${origin}/me/goals`;
  }
  return service;
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (name === 'clean') args.clean = true;
    else args[name] = argv[++i];
  }
  return args;
}

if (import.meta.url === `file://${process.argv[1]}` || process.argv[1] === path.resolve(new URL(import.meta.url).pathname)) {
  const args = parseArgs(process.argv.slice(2));
  const port = Number(args.port ?? process.env.KIVO_FAKE_SERVICE_PORT ?? 8443);
  const service = await startFakeService({
    port,
    realtimeUrl: args['realtime-url'] ?? process.env.KIVO_FAKE_REALTIME_URL,
    certDir: args['cert-dir'],
    signInAs: args['sign-in-as'],
    realtimeCredential: process.env.KIVO_FAKE_REALTIME_CREDENTIAL || undefined,
    runKeyFile: args['run-key-file'] ?? process.env.KIVO_FAKE_SERVICE_KEY_FILE,
    stateDir: args['state-dir'],
    clean: Boolean(args.clean),
    sampleMember: true,
  }).catch((error) => {
    // One line that names the port, not a stack trace.
    if (error.syscall === 'listen' || error.code === 'EADDRINUSE' || error.code === 'EACCES')
      process.stderr.write(`fake service: cannot listen on port ${port}: ${listenProblem(error)}\n`);
    else process.stderr.write(`fake service: ${error.message}\n`);
    process.exit(1);
  });
  process.stdout.write(`kivo fake service on ${service.origin} (certificate ${service.certPath}, run key ${service.runKeyFile})\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
