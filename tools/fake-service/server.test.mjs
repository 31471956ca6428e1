// The fake service itself: PKCE checked, scripted answers, the request log, idempotent captures.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { inflateSync } from 'node:zlib';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { RUN_KEY_HEADER, readRunKey, signLink } from './run-key.mjs';
import { startFakeService } from './server.mjs';
import { apiCaller } from './test_client.mjs';

let service;
let ca;
let runKey;
before(async () => {
  service = await startFakeService();
  ca = readFileSync(service.certPath);
  runKey = readRunKey(service.runKeyFile);
});
after(() => service?.close());

// A request that trusts only the stand-in's certificate (so it also proves the certificate names
// localhost). It sends the run's key, as the run's own helpers do, unless `key` says otherwise
// (false: none; a text: that one).
function request(method, route, { body, bearer, timeoutMs = 2000, to = service, key = true } = {}) {
  const sentKey = key === true ? (to === service ? runKey : readRunKey(to.runKeyFile)) : key;
  return new Promise((resolve) => {
    const req = https.request(to.origin + route, {
      method,
      ca: to === service ? ca : readFileSync(to.certPath),
      // A connection of its own, never one the stand-in may be closing (test_client.mjs says why).
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        ...(bearer ? { Authorization: 'Bearer ' + bearer } : {}),
        ...(sentKey ? { [RUN_KEY_HEADER]: sentKey } : {}),
      },
      timeout: timeoutMs,
    }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: /json/.test(res.headers['content-type'] ?? '') && text ? JSON.parse(text) : text }));
    });
    req.on('timeout', () => {
      req.destroy();
      resolve({ status: 'timeout' });
    });
    req.on('error', (error) => resolve({ status: 'error', error: error.code }));
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

async function signIn(member = 'u-ada') {
  service.state.signInAs = member;
  const verifier = randomBytes(32).toString('hex');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const page = await request('GET', `/desktop/signin?n=abc&cc=${challenge}&ccm=S256`);
  const link = new URL(page.headers.location);
  assert.equal(link.protocol, 'kivo-desktop:');
  assert.equal(link.searchParams.get('state'), 'abc');
  return { code: link.searchParams.get('code'), verifier };
}

test('what a member\'s data passes through asks for the run\'s key; the other pages stay open', async () => {
  const meeting = service.workspace.of('u-ada').meetings.find((m) => m.visibility === 'workspace' && m.summary_status === 'done');
  const now = Math.floor(Date.now() / 1000);
  const signIn = `/desktop/signin?n=abc&cc=${'c'.repeat(43)}&ccm=S256`;
  const signed = (route, expires = now + 600) => signLink(runKey, route, expires);
  // [route, what the request brings, status]
  const cases = [
    ['/__fake/log', { key: false }, 401],
    ['/__fake/log', { key: 'f'.repeat(64) }, 403],
    ['/__fake/log', {}, 200],
    [signed('/__fake/log'), { key: false }, 403],
    ['/__fake/last-sign-in', { key: false }, 401],
    [signIn, { key: false }, 401],
    [signIn, { key: 'f'.repeat(64) }, 403],
    [signIn, {}, 302],
    [signed(signIn), { key: false }, 302],
    [signed(signIn, now - 1), { key: false }, 403],
    [signed(signIn, now + 3600), { key: false }, 403],
    [signed('/desktop/signin?n=other&cc=x&ccm=S256').replace('n=other', 'n=abc'), { key: false }, 403],
    ['/desktop/signin/microsoft?n=abc&cc=x&ccm=S256', { key: false }, 401],
    ['/me/week', { key: false }, 401],
    [signed('/me/week'), { key: false }, 200],
    [`/r/${encodeURIComponent(meeting.id)}`, { key: false }, 401],
    [signed(`/r/${encodeURIComponent(meeting.id)}`), { key: false }, 200],
    ['/me/settings', { key: false }, 200],
    ['/api/desktop/v1/me', { key: false }, 401],
  ];
  for (const [route, how, status] of cases) {
    const answer = await request('GET', route, how);
    assert.equal(answer.status, status, `${route} with ${JSON.stringify(how)}`);
  }
  // Nothing of the member's shows in a refusal.
  const refused = await request('GET', '/__fake/log', { key: false });
  assert.deepEqual(refused.body, { error: 'unauthorized' });
});

// A connection the stand-in keeps after an answer is ended once it has been idle for the keep-alive
// time; a client that reuses it after the event loop was held that long (a long case on a busy
// machine) writes into a closing connection and fails with ECONNRESET. So the test clients never
// reuse one: every request is a handshake of its own.
test('the test clients open a connection of their own for every request', async () => {
  let handshakes = 0;
  const count = () => handshakes++;
  for (const server of service.servers) server.on('secureConnection', count);
  try {
    const call = apiCaller(service, service.tokenFor('u-ada'));
    // [client, one request]
    const cases = [
      ['apiCaller', () => call('GET', 'brief')],
      ['request', () => request('GET', '/api/desktop/v1/brief', { bearer: service.tokenFor('u-ada') })],
    ];
    for (const [client, once] of cases) {
      const before = handshakes;
      for (let i = 0; i < 3; i++) assert.equal((await once()).status, 200, client);
      assert.equal(handshakes - before, 3, `${client}: one connection a request`);
    }
  } finally {
    for (const server of service.servers) server.off('secureConnection', count);
  }
});

test('the run\'s key is read from a file only its owner can read', async () => {
  const folder = mkdtempSync(path.join(tmpdir(), 'kivo-run-key-test-'));
  try {
    const file = path.join(folder, 'run-key');
    writeFileSync(file, 'a'.repeat(64) + '\n', { mode: 0o644 });
    await assert.rejects(startFakeService({ runKeyFile: file }), /can be read by other users/);
    chmodSync(file, 0o600);
    const keyed = await startFakeService({ runKeyFile: file });
    try {
      assert.equal((await request('GET', '/__fake/log', { to: keyed, key: 'a'.repeat(64) })).status, 200);
    } finally {
      await keyed.close();
    }
    assert.ok(statSync(file).isFile(), 'a key the caller named stays for the caller');
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('what a stand-in makes for itself lies in the runtime folder and goes when its program ends, closed or not', async () => {
  const runtime = mkdtempSync(path.join(tmpdir(), 'kivo-own-folders-'));
  try {
    const started = `const { startFakeService } = await import(${JSON.stringify(new URL('./server.mjs', import.meta.url).href)});
      const service = await startFakeService();
      console.log(JSON.stringify([service.runKeyFile, service.certDir]));`;
    const cases = [
      ['closed', 'await service.close();'],
      ['left open, exiting', 'process.exit(0);'],
      ['left open, failing', 'throw new Error("the test program failed");'],
    ];
    for (const [how, end] of cases) {
      const seen = await new Promise((resolve) => {
        execFile(process.execPath, ['--input-type=module', '-e', `${started}\n${end}`], { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, timeout: 20000 },
          (error, stdout) => resolve(stdout));
      });
      const folders = JSON.parse(seen.split('\n')[0]).map((file) => (file.endsWith('run-key') ? path.dirname(file) : file));
      for (const folder of folders) assert.equal(path.dirname(folder), runtime, `${how}: ${folder} in the runtime folder`);
      assert.deepEqual(readdirSync(runtime), [], `${how}: nothing left`);
    }
  } finally {
    rmSync(runtime, { recursive: true, force: true });
  }
});

test('the token exchange checks the PKCE verifier and each code works once', async () => {
  const { code, verifier } = await signIn();
  const wrong = await request('POST', '/api/desktop/v1/token/exchange', { body: { code, code_verifier: 'f'.repeat(64) } });
  assert.equal(wrong.status, 400);
  const again = await signIn();
  const ok = await request('POST', '/api/desktop/v1/token/exchange', { body: { code: again.code, code_verifier: again.verifier } });
  assert.equal(ok.status, 200);
  const replay = await request('POST', '/api/desktop/v1/token/exchange', { body: { code: again.code, code_verifier: again.verifier } });
  assert.equal(replay.status, 400);
  const me = await request('GET', '/api/desktop/v1/me', { bearer: ok.body.token });
  assert.equal(me.body.id, 'u-ada');
  await request('POST', '/api/desktop/v1/token/revoke', { bearer: ok.body.token });
  assert.equal((await request('GET', '/api/desktop/v1/me', { bearer: ok.body.token })).status, 401);
  const guest = await signIn('u-guest');
  const refused = await request('POST', '/api/desktop/v1/token/exchange', { body: { code: guest.code, code_verifier: guest.verifier } });
  assert.deepEqual([refused.status, refused.body], [403, { reason: 'guest' }]);
  service.state.signInAs = 'u-ada';
});

test('scripted answers per route, then the real one again', async () => {
  const bearer = service.tokenFor('u-ada');
  const cases = [
    [{ status: 401 }, 401],
    [{ status: 403, guest: true }, 403],
    [{ status: 409 }, 409],
    [{ status: 413 }, 413],
    [{ status: 422 }, 422],
    [{ status: 429 }, 429],
    [{ status: 503 }, 503],
    [{ drop: true }, 'error'],
    [{ hang: true }, 'timeout'],
  ];
  for (const [script, expected] of cases) {
    service.script({ method: 'POST', path: 'captures', ...script });
    // Only the hung answer is waited for briefly: the others may be slow on a busy machine.
    const answer = await request('POST', '/api/desktop/v1/captures', { bearer, body: { client_capture_uuid: 'x' }, timeoutMs: script.hang ? 300 : 15000 });
    assert.equal(answer.status, expected, JSON.stringify(script));
    if (script.guest) assert.deepEqual(answer.body, { reason: 'guest' });
  }
  assert.equal((await request('GET', '/api/desktop/v1/me', { bearer })).status, 200, 'other routes unaffected');
});

test('captures are idempotent by client id; claim-sessions answers only the caller\'s fingerprints', async () => {
  service.reset();
  const ada = service.tokenFor('u-ada');
  const grace = service.tokenFor('u-grace');
  const first = await request('POST', '/api/desktop/v1/captures', { bearer: ada, body: { client_capture_uuid: 'c-1', kind: 'note' } });
  const second = await request('POST', '/api/desktop/v1/captures', { bearer: ada, body: { client_capture_uuid: 'c-1', kind: 'note' } });
  assert.equal(first.status, 201);
  assert.equal(second.body.id, first.body.id);
  const sha = (t) => createHash('sha256').update(t).digest('hex');
  const claim = await request('POST', '/api/desktop/v1/captures/claim-sessions', { bearer: ada, body: { fingerprints: [sha(ada), sha(grace)] } });
  assert.deepEqual(claim.body.mine, [sha(ada)]);
  const session = await request('POST', '/api/desktop/v1/realtime/transcription-session', { bearer: ada, body: {} });
  assert.match(session.body.ws_url, /^wss:\/\/localhost:\d+\//);
  assert.deepEqual(service.requests('captures', 'POST').map((e) => e.member), ['u-ada', 'u-ada']);
});

test('a stand-in with a state folder keeps tokens, captures and revocations across restarts; clean forgets them', async () => {
  const stateDir = mkdtempSync(path.join(tmpdir(), 'kivo-fake-state-'));
  const certificate = { key: readFileSync(path.join(service.certDir, 'localhost.key')), cert: ca, certPath: service.certPath, dir: service.certDir };
  try {
    let first = await startFakeService({ certificate, stateDir });
    const kept = first.tokenFor('u-grace');
    const revoked = first.tokenFor('u-ada');
    assert.equal((await request('POST', '/api/desktop/v1/captures', { to: first, bearer: kept, body: { client_capture_uuid: 'c-kept' } })).status, 201);
    await request('POST', '/api/desktop/v1/token/revoke', { to: first, bearer: revoked });
    await first.close();
    assert.equal(statSync(stateDir).mode & 0o777, 0o700);

    const second = await startFakeService({ certificate, stateDir });
    assert.equal((await request('GET', '/api/desktop/v1/me', { to: second, bearer: kept })).body.id, 'u-grace');
    assert.equal((await request('GET', '/api/desktop/v1/me', { to: second, bearer: revoked })).status, 401);
    const again = await request('POST', '/api/desktop/v1/captures', { to: second, bearer: kept, body: { client_capture_uuid: 'c-kept' } });
    assert.equal(again.body.duplicate, true);
    await second.close();

    // A state file that does not read is set aside, not lost, and the stand-in starts clean.
    writeFileSync(path.join(stateDir, 'state.json'), '{not json');
    const third = await startFakeService({ certificate, stateDir });
    assert.equal((await request('GET', '/api/desktop/v1/me', { to: third, bearer: kept })).status, 401);
    assert.equal(readFileSync(path.join(stateDir, 'state.json.unreadable'), 'utf8'), '{not json');
    await third.close();

    first = await startFakeService({ certificate, stateDir });
    const token = first.tokenFor('u-ada');
    await request('POST', '/api/desktop/v1/telemetry', { to: first, bearer: token, body: {} });
    await first.close();
    const clean = await startFakeService({ certificate, stateDir, clean: true });
    assert.equal((await request('GET', '/api/desktop/v1/me', { to: clean, bearer: token })).status, 401);
    await clean.close();
  } finally {
    rmSync(stateDir, { recursive: true, force: true });
  }
});

test('a capture is a meeting at once, its recap made of what was said and typed, and it stays one across restarts', async () => {
  const stateDir = mkdtempSync(path.join(tmpdir(), 'kivo-fake-state-'));
  const certificate = { key: readFileSync(path.join(service.certDir, 'localhost.key')), cert: ca, certPath: service.certPath, dir: service.certDir };
  const line = (text, at) => JSON.stringify({ speaker: 'me', text, at });
  const capture = {
    client_capture_uuid: 'c-spoken',
    kind: 'note',
    title: 'Launch check',
    transcript_jsonl: [line('We ship on Friday. The deck is late.', 1), line('we need more testers', 6)].join('\n'),
    notes: '- call Grace\n- book the room',
    duration_seconds: 12,
  };
  const meetingOf = async (to, bearer, id) => {
    const feed = (await request('GET', '/api/desktop/v1/timeline', { to, bearer })).body;
    return { row: feed.items.find((row) => row.id === id), meeting: (await request('GET', `/api/desktop/v1/meetings/${id}`, { to, bearer })).body };
  };
  try {
    const first = await startFakeService({ certificate, stateDir, recapDelayMs: 60000 });
    const bearer = first.tokenFor('u-ada');
    const saved = await request('POST', '/api/desktop/v1/captures', { to: first, bearer, body: capture });
    assert.equal(saved.status, 201);
    assert.equal((await meetingOf(first, bearer, saved.body.id)).row?.title, 'Launch check', 'on the feed at once');
    await first.close();

    const second = await startFakeService({ certificate, stateDir, recapDelayMs: 60000 });
    const { row, meeting } = await meetingOf(second, bearer, saved.body.id);
    assert.equal(row?.title, 'Launch check', 'still on the feed after a restart');
    assert.equal(meeting.summary_status, 'done');
    assert.equal(meeting.summary.tldr, 'We ship on Friday. The deck is late. we need more testers');
    assert.deepEqual(meeting.summary.decisions, []);
    assert.deepEqual(meeting.summary.open_questions, []);
    assert.deepEqual(meeting.summary.themes.map((t) => t.title), ['We ship on Friday.', 'The deck is late.', 'we need more testers', 'Your notes']);
    assert.deepEqual(meeting.summary.themes.at(-1).points.map((p) => p.text), ['call Grace', 'book the room']);
    const again = await request('POST', '/api/desktop/v1/captures', { to: second, bearer, body: capture });
    assert.equal(again.body.duplicate, true);
    assert.equal(second.workspace.of('u-ada').meetings.filter((m) => m.id === saved.body.id).length, 1, 'one meeting, not two');
    await second.close();
  } finally {
    rmSync(stateDir, { recursive: true, force: true });
  }
});

test('the sample member reaches Story sources once it gives its consent, which it has not at first and keeps across restarts', async () => {
  const stateDir = mkdtempSync(path.join(tmpdir(), 'kivo-fake-state-'));
  const certificate = { key: readFileSync(path.join(service.certDir, 'localhost.key')), cert: ca, certPath: service.certPath, dir: service.certDir };
  try {
    const first = await startFakeService({ certificate, stateDir, sampleMember: true });
    const bearer = first.tokenFor('u-ada');
    const me = (await request('GET', '/api/desktop/v1/me', { to: first, bearer })).body;
    assert.deepEqual([me.capabilities.stories, me.capabilities.story_sources], [true, false]);
    // The stand-in serves roll-ups, so its member sorts the inbox by themes of work too.
    assert.equal(me.capabilities.story_rollups, true);
    // The program files Story sources under these two ids and takes only ULIDs; the member's
    // meetings and action items name the member by the same id.
    for (const id of [me.tenant_id, me.id]) assert.match(id, /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/);
    const mine = first.workspace.of('u-ada').meetings.flatMap((m) => m.attendees).filter((a) => a.is_me);
    assert.ok(mine.length > 0 && mine.every((a) => a.user_id === me.id));
    const consent = (await request('GET', '/api/desktop/v1/stories/consent', { to: first, bearer })).body;
    assert.deepEqual([consent.granted, consent.version], [false, null]);
    await request('PUT', '/api/desktop/v1/stories/consent', { to: first, bearer, body: { version: 3 } });
    assert.equal((await request('GET', '/api/desktop/v1/me', { to: first, bearer })).body.capabilities.story_sources, true);
    await first.close();

    const second = await startFakeService({ certificate, stateDir, sampleMember: true });
    const again = (await request('GET', '/api/desktop/v1/me', { to: second, bearer })).body;
    assert.deepEqual([again.capabilities.story_sources, again.id, again.tenant_id], [true, me.id, me.tenant_id]);
    assert.equal((await request('GET', '/api/desktop/v1/stories/consent', { to: second, bearer })).body.version, 3);
    await second.close();
  } finally {
    rmSync(stateDir, { recursive: true, force: true });
  }
});

test('the sample member has AI fluency and goals on, filled with sample data, and the service\'s own Stories copy map', async () => {
  const certificate = { key: readFileSync(path.join(service.certDir, 'localhost.key')), cert: ca, certPath: service.certPath, dir: service.certDir };
  const sample = await startFakeService({ certificate, sampleMember: true });
  const plain = await startFakeService({ certificate });
  try {
    const bearer = sample.tokenFor('u-ada');
    const get = (route, to = sample, token = bearer) => request('GET', `/api/desktop/v1/${route}`, { to, bearer: token });
    const me = (await get('me')).body;
    assert.deepEqual([me.capabilities.ai_fluency, me.capabilities.goals], [true, true]);
    const fluency = (await get('ai-fluency/enrollment')).body;
    assert.deepEqual([fluency.available, fluency.enrolled], [true, true]);
    assert.ok(fluency.last_upload.profile.archetype && fluency.last_upload.tools.length, 'a profile to show before any local scan');
    const goals = (await get('goals')).body;
    assert.ok(goals.goals.length >= 3);
    assert.equal(goals.needs_update, goals.goals.filter((g) => !g.updated).length);
    assert.ok(goals.goals.some((g) => g.numeric) && goals.goals.some((g) => g.supports), 'every kind of row');
    const open = goals.goals.find((g) => !g.updated);
    const saved = await request('POST', `/api/desktop/v1/goals/${open.id}/update`, { to: sample, bearer, body: { health: 'green', note: null, value: null, key: 'k-1', based_on: null, period: goals.cycle.period.key } });
    assert.equal(saved.body.goals.needs_update, goals.needs_update - 1);

    const copy = (await get('stories/copy')).body;
    assert.equal(copy.version, 18);
    assert.equal(copy.copy['inbox.title'], 'Story sources');
    // A stand-in started for a test serves no copy map unless the test sets one.
    assert.equal((await get('stories/copy', plain, plain.tokenFor('u-ada'))).status, 404);
  } finally {
    await sample.close();
    await plain.close();
  }
});

test('every address Kivo opens in a browser answers with a page of the stand-in\'s own', async () => {
  // [address, where Kivo opens it, the page's heading]
  const cases = [
    ['/me/integrations', 'the account menu, the vault chip, the calendar hint', 'Integrations'],
    ['/me/settings', 'the account menu, the tray', 'Settings'],
    ['/me/guide', 'the account menu', 'Guide'],
    ['/me/report', 'the account menu', 'Report a problem'],
    ['/me/templates', 'Templates: Build one', 'Templates'],
    ['/download', 'an update this machine cannot install', 'Download kivo'],
    ['/me/meetings/recipes?recipe=my_standup', 'a recipe\'s Copy link', 'Recipe'],
    ['/me/week', 'Home: Your week', 'Your week'],
    ['/desktop/wizard?to=new', 'the meeting scheduler', null],
    ['/me/goals', 'Goals: the web page of the sample member\'s goals', 'Goals'],
    ['/ripples/2026/story?t=signed', 'Your 2026: Share or thank someone', 'Your 2026'],
    ['/ripples/2026/ripples-2026.pdf?t=signed', 'Your 2026: Download PDF', 'Your 2026 as a PDF'],
  ];
  for (const [address, where, heading] of cases) {
    const page = await request('GET', address);
    assert.equal(page.status, 200, `${address} (${where})`);
    assert.match(page.headers['content-type'], /^text\/html/, address);
    if (heading) assert.ok(page.body.includes(`<h1>${heading}</h1>`), `${address}: ${page.body}`);
  }
  // A copied recipe link names its recipe, as text.
  assert.ok((await request('GET', '/me/meetings/recipes?recipe=my_standup')).body.includes('“my_standup”'));
  assert.ok((await request('GET', '/me/meetings/recipes?recipe=%3Cb%3E')).body.includes('“&lt;b&gt;”'));
  // Anything else is still not found.
  assert.equal((await request('GET', '/me/nothing')).status, 404);
});

test('the sample member\'s year in review is ready, and every slide of its deck is a PNG with words on it', async () => {
  const certificate = { key: readFileSync(path.join(service.certDir, 'localhost.key')), cert: ca, certPath: service.certPath, dir: service.certDir };
  const sample = await startFakeService({ certificate, sampleMember: true });
  try {
    const bearer = sample.tokenFor('u-ada');
    const ripples = (await request('GET', '/api/desktop/v1/ripples', { to: sample, bearer })).body;
    assert.equal(ripples.available, true);
    assert.equal(ripples.deck.status, 'ready');
    assert.ok(ripples.deck.slides.length >= 3);
    // Its links lead to the stand-in's own pages.
    const story = (await request('GET', '/api/desktop/v1/ripples/link?to=story', { to: sample, bearer })).body;
    assert.equal(story.url, `${sample.origin}/ripples/2026/story?t=signed`);
    const goals = (await request('GET', '/api/desktop/v1/goals', { to: sample, bearer })).body;
    assert.equal(goals.web_url, `${sample.origin}/me/goals`);
    const bytesOf = (route) => new Promise((resolve, reject) => {
      https.get(sample.origin + route, { ca, headers: { Authorization: 'Bearer ' + bearer, Accept: 'image/png' } }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, bytes: Buffer.concat(parts) }));
      }).on('error', reject);
    });
    for (let index = 0; index < ripples.deck.slides.length; index++) {
      const { status, bytes } = await bytesOf(`/api/desktop/v1/ripples/slides/${index}?key=${encodeURIComponent(ripples.deck.key)}`);
      assert.equal(status, 200, `slide ${index}`);
      assert.deepEqual([...bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], `slide ${index} is a PNG`);
      // Its pixels: more than the one colour of a bare card.
      const data = [];
      for (let at = 8; at < bytes.length;) {
        const length = bytes.readUInt32BE(at);
        if (bytes.toString('latin1', at + 4, at + 8) === 'IDAT') data.push(bytes.subarray(at + 8, at + 8 + length));
        at += 12 + length;
      }
      const pixels = inflateSync(Buffer.concat(data));
      const width = bytes.readUInt32BE(16);
      const colours = new Set();
      for (let row = 0; row < pixels.length; row += 1 + width * 3)
        for (let x = 0; x < width; x += 3) colours.add(pixels.readUIntBE(row + 1 + x * 3, 3));
      assert.ok(colours.size >= 2, `slide ${index} has words on it`);
    }
  } finally {
    await sample.close();
  }
});

test('from the shell, a port another program holds on either loopback address ends the stand-ins with one line that names it', async () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const run = (script, args) => new Promise((resolve) => {
    execFile(process.execPath, [path.join(here, script), ...args], {
      timeout: 20000,
      env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: 'ek_port' },
    }, (error, stdout, stderr) => resolve({ code: error?.code ?? 0, stderr }));
  });
  // "localhost" is both addresses: a program on ::1 alone would get Kivo's requests as surely as
  // one on 127.0.0.1.
  for (const address of ['127.0.0.1', '::1']) {
    const held = https.createServer();
    await new Promise((resolve) => held.listen(0, address, resolve));
    const port = held.address().port;
    try {
      const cases = [
        ['server.mjs', ['--port', String(port)], `fake service: cannot listen on port ${port}: another program is using it\n`],
        ['realtime/server.mjs', ['--port', String(port)], `realtime stand-in: cannot listen on port ${port}: another program is using it\n`],
      ];
      for (const [script, args, line] of cases) {
        const ended = await run(script, args);
        assert.deepEqual([ended.code, ended.stderr], [1, line], `${script} with ${address} taken`);
      }
    } finally {
      held.close();
    }
  }
});

test('a stand-in on a port of its choosing answers on both loopback addresses', async () => {
  const both = await startFakeService();
  try {
    assert.deepEqual(both.servers.map((server) => server.address().address), ['127.0.0.1', '::1']);
    assert.ok(both.servers.every((server) => server.address().port === both.port));
  } finally {
    await both.close();
  }
});

test('a meeting question that says a word was misheard proposes a fix the transcript holds, answered once', async () => {
  const bearer = service.tokenFor('u-ada');
  const meeting = service.workspace.of('u-ada').meetings.find((m) => m.has_capture && m.is_owner !== false && m.title === 'Quarterly planning offsite');
  const chat = (question) => request('POST', `/api/desktop/v1/meetings/${meeting.id}/chat`, { bearer, body: { question } });
  try {
    const cases = [
      ['Dovrel should be Ilvaren', { status: 'proposed', from: 'Dovrel', to: 'Ilvaren' }],
      ['“dovrel” is actually “Ilvaren”.', { status: 'proposed', from: 'dovrel', to: 'Ilvaren' }],
      ['Zzyzx should be Ilvaren', null],
      ['What did we decide?', null],
    ];
    for (const [question, proposal] of cases) {
      const answer = await chat(question);
      assert.equal(answer.status, 200, question);
      assert.deepEqual(answer.body.word_fix, proposal, question);
    }
    const proposed = service.workspace.of('u-ada').byId.get(meeting.id).chat.find((m) => m.word_fix);
    const route = `/api/desktop/v1/meetings/${meeting.id}/chat/${proposed.id}/word-fix`;
    const fixed = await request('POST', route, { bearer, body: { apply: true } });
    assert.equal(fixed.status, 200);
    assert.deepEqual({ from: fixed.body.fix.from, to: fixed.body.fix.to }, { from: 'Dovrel', to: 'Ilvaren' });
    assert.ok(fixed.body.changed > 0 && fixed.body.utterances.every((u) => !/\bDovrel\b/i.test(u.text)));
    assert.equal((await request('POST', route, { bearer, body: { apply: true } })).status, 409);
    const stored = (await request('GET', `/api/desktop/v1/meetings/${meeting.id}`, { bearer })).body.chat;
    assert.deepEqual(stored.filter((m) => m.word_fix).map((m) => m.word_fix.status), ['applied', 'proposed']);
  } finally {
    delete service.workspace.of('u-ada').byId.get(meeting.id).chat;
    service.workspace.of('u-ada').transcripts.delete(meeting.id);
  }
});
