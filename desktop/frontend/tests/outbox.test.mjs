// The capture outbox: queueing into the encrypted store, draining to the service in order under
// the right member, quarantining refusals, the review list, and recovering stored captures.
//
// The backend's capture store is an in-memory Map answering the store commands, so each test sees
// exactly what the page asks of the store. The page starts signed out (no pass of its own runs) and
// the test signs in and runs every recovery and drain pass itself; the page clock is paused, so the
// 30 s drain timer never fires.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { captureStore, UNREADABLE } from './capture_store_fake.mjs';
import { eventually, pauseClock, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// Every capture a test makes carries this in its transcript; it reaches local storage only for a
// capture the store did not take.
const SECRET = 'secret words';

const capture = (id, extra = {}) => ({
  client_capture_uuid: id,
  kind: 'note',
  visibility: 'private',
  title: 'Notes ' + id,
  ended_at: '2026-12-01T10:00:00Z',
  transcript_jsonl: JSON.stringify({ speaker: 'me', text: SECRET + ' of ' + id, at: 1 }),
  ...extra,
});
const stub = (id, extra = {}) => ({ sealed: true, client_capture_uuid: id, kind: 'note', visibility: 'private', title: 'Notes ' + id, ...extra });

async function openOutboxPage(s, storage = {}) {
  const p = await h.openPage({
    answers: s.answers,
    storage: Object.fromEntries(Object.entries(storage).map(([key, value]) => [key, JSON.stringify(value)])),
    beforeLoad: ({ page }) => page.clock.install(),
  });
  await pauseClock(p);
  await p.page.evaluate(() => {
    window.__hooks = [];
    outboxHooks.removePendingRow = (uuid) => window.__hooks.push(['removePendingRow', uuid]);
    outboxHooks.captureDelivered = (uuid, answer) => window.__hooks.push(['captureDelivered', uuid, answer && answer.id ? 'meeting' : null]);
    outboxHooks.captureSafe = (uuid) => window.__hooks.push(['captureSafe', uuid]);
  });
  return p;
}

// Signs in without a hand-off (nothing is queued yet that a hand-off would bind) and learns the
// member from /me.
async function signIn(p, member = 'u-ada', { learn = true } = {}) {
  const token = h.service.tokenFor(member);
  await p.page.evaluate(async ([t, learnMember]) => {
    tokenCache = t;
    hideSignin();
    if (learnMember) await refreshMe();
  }, [token, learn]);
}

const seed = (p, key, value) => p.page.evaluate(([k, v]) => localStorage.setItem(k, JSON.stringify(v)), [key, value]);
const read = (p, key) => p.page.evaluate((k) => JSON.parse(localStorage.getItem(k) || 'null'), key);
const outbox = async (p) => (await read(p, 'kivo.outbox')) ?? [];
const deadLetter = async (p) => (await read(p, 'kivo.outbox.failed')) ?? [];
const drain = (p) => p.page.evaluate(() => drainOutbox());
const sent = () => h.service.requests('captures', 'POST').map((request) => request.body.client_capture_uuid);
const syncText = (p) => p.page.textContent('#sync-status');
const hooks = (p) => p.page.evaluate(() => window.__hooks);
const events = () => h.service.requests('telemetry', 'POST').map((request) => request.body);
const storeCalls = (p, command) => p.commands(command).map((call) => call.args.uuid);

async function assertNothingInTheClear(p, ...except) {
  const everything = await p.page.evaluate(() => JSON.stringify({ ...localStorage }));
  const words = [...everything.matchAll(new RegExp(SECRET + ' of ([\\w-]+)', 'g'))].map((m) => m[1]);
  assert.deepEqual([...new Set(words)].sort(), except.sort(), 'transcripts in local storage: ' + everything);
}

// Local storage refuses writes of the queue until turned off again.
function outboxFull(p, full) {
  return p.page.evaluate((on) => {
    if (on) {
      window.__setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'kivo.outbox') throw new DOMException('full', 'QuotaExceededError');
        return window.__setItem.call(this, key, value);
      };
    } else {
      Storage.prototype.setItem = window.__setItem;
    }
  }, full);
}

test('queueing: the store first, a stub in the queue; without the store the whole record is queued', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  const enqueue = (id) => p.page.evaluate((c) => enqueue(c), capture(id));
  const cases = [
    { id: 'stored', store: 'takes', result: { queued: true, durable: true }, entry: stub('stored', { ended_at: '2026-12-01T10:00:00Z' }) },
    { id: 'refused', store: 'refuses', result: { queued: true, durable: false }, entry: capture('refused') },
    { id: 'rejected', store: 'rejects', result: { queued: true, durable: false }, entry: capture('rejected') },
    { id: 'no-room', store: 'takes', full: true, result: { queued: false, durable: true },
      toast: 'This computer is out of room for queued captures, so this one is held on disk instead of the upload queue. It’s safe — reopen Kivo once you’re back online and it will sync.' },
    { id: 'nowhere', store: 'refuses', full: true, result: { queued: false, durable: false },
      toast: 'Kivo couldn’t save this capture — there’s no room left on this computer and the secure store is unavailable. Your notes are still open here: free up disk space, then save again.' },
  ];
  for (const c of cases) {
    await p.page.evaluate(() => document.querySelector('#toasts').replaceChildren());
    s.available = c.store === 'takes';
    if (c.store === 'rejects') {
      const original = p.bridge.table.store_capture;
      p.bridge.table.store_capture = () => {
        throw 'poisoned lock: another task failed inside';
      };
      assert.deepEqual(await enqueue(c.id), c.result, c.id);
      p.bridge.table.store_capture = original;
    } else if (c.full) {
      await outboxFull(p, true);
      assert.deepEqual(await enqueue(c.id), c.result, c.id);
      await outboxFull(p, false);
    } else {
      assert.deepEqual(await enqueue(c.id), c.result, c.id);
    }
    const queue = await outbox(p);
    if (c.entry) assert.deepEqual(queue.at(-1), c.entry, c.id);
    else assert.ok(!queue.some((e) => e.client_capture_uuid === c.id), c.id + ' is not queued');
    await eventually(async () => (await p.page.locator('#toasts .toast-text').allTextContents()).join('|') === (c.toast ?? ''), c.id + ' toast');
  }
  // Only what the store did not take is in the clear, and it survives the page.
  await assertNothingInTheClear(p, 'refused', 'rejected');
  // Stored or queued whole, a capture needs no other copy: only the one that is nowhere keeps it.
  assert.deepEqual((await hooks(p)).filter(([name]) => name === 'captureSafe').map(([, id]) => id), ['stored', 'refused', 'rejected', 'no-room']);
  assert.equal(s.state('stored'), 'pending');
  assert.equal(s.state('no-room'), 'pending', 'held on disk');
  await eventually(() => events().filter((e) => e.event === 'desktop_outbox_write_failed').length === 2, 'write failures reported');
  assert.deepEqual(
    events().filter((e) => e.event === 'desktop_outbox_write_failed').map((e) => e.properties),
    [{ kind: 'note', queued: 3, durable: true }, { kind: 'note', queued: 3, durable: false }],
  );
  assert.equal(events().filter((e) => e.event === 'desktop_capture_store_unavailable').length, 3);
  await p.close();
});

test('a pass reads stubs back from the store, sends whole records as they are, and drops what nothing is left of', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  // The stub's member stamp wins over the one sealed inside the payload.
  s.put('sealed', capture('sealed'));
  s.available = false;
  await p.page.evaluate((c) => enqueue(c), capture('in-the-clear'));
  s.available = true;
  await p.page.evaluate(() => (window.__hooks = []));
  const queue = await outbox(p);
  await seed(p, 'kivo.outbox', [
    stub('sealed', { owner_user_id: 'u-ada' }),
    stub('delivered-before-a-crash'),
    ...queue,
    // An earlier build queued this stub of a copy it held in its page's memory.
    stub('lost-with-an-earlier-page', { sealed: false, memory: true }),
  ]);
  const warnings = [];
  p.page.on('console', (message) => message.type() === 'warning' && warnings.push(message.text()));

  await drain(p);
  assert.deepEqual(sent(), ['sealed', 'in-the-clear']);
  const bodies = h.service.requests('captures', 'POST').map((r) => r.body);
  assert.equal(bodies[0].owner_user_id, 'u-ada');
  assert.equal(bodies[0].transcript_jsonl, capture('sealed').transcript_jsonl);
  assert.equal(bodies[1].transcript_jsonl, capture('in-the-clear').transcript_jsonl);
  assert.deepEqual(await outbox(p), []);
  assert.equal(s.state('sealed'), null, 'marked uploaded and deleted');
  assert.deepEqual(storeCalls(p, 'mark_capture_uploaded').sort(), ['delivered-before-a-crash', 'in-the-clear', 'sealed']);
  const lostCalls = p.bridge.calls.filter((call) => call.args?.uuid === 'lost-with-an-earlier-page');
  assert.deepEqual(lostCalls, [], 'a lost memory copy settles nothing in the store');
  assert.ok(warnings.includes('[kivo] capture lost-with-an-earlier-page was held in memory and is gone'));
  assert.deepEqual(await hooks(p), [
    ['removePendingRow', 'sealed'], ['captureDelivered', 'sealed', 'meeting'],
    ['removePendingRow', 'in-the-clear'], ['captureDelivered', 'in-the-clear', 'meeting'],
  ]);
  assert.equal(await syncText(p), 'Synced');
  await eventually(() => events().some((e) => e.event === 'desktop_outbox_stub_settled'), 'the settled stub reported');
  await eventually(() => events().some((e) => e.event === 'desktop_outbox_depth' && e.properties.depth === 0), 'the depth reported');
  await assertNothingInTheClear(p);
  await p.close();
});

test('transient refusals keep the order until the twentieth, which steps over the capture for that pass', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  s.put('first', capture('first'));
  s.put('second', capture('second'));
  await seed(p, 'kivo.outbox', [stub('first'), stub('second')]);
  h.service.script({ method: 'POST', path: 'captures', status: 500, times: 20 });

  await drain(p);
  assert.deepEqual(sent(), ['first']);
  assert.equal(await syncText(p), 'Syncing… 2');
  for (let pass = 2; pass <= 19; pass++) await drain(p);
  assert.deepEqual(sent(), Array(19).fill('first'), 'nineteen failures keep the queue waiting');
  assert.deepEqual((await outbox(p)).map((e) => e.client_capture_uuid), ['first', 'second']);

  await drain(p);
  assert.deepEqual(sent().slice(19), ['first', 'second'], 'the twentieth failure lets the next capture through');
  assert.deepEqual((await outbox(p)).map((e) => e.client_capture_uuid), ['first']);
  assert.equal(s.state('first'), 'pending', 'never dropped');

  await drain(p);
  assert.deepEqual(sent().slice(21), ['first'], 'tried first again, and delivered');
  assert.deepEqual(await outbox(p), []);
  await eventually(() => events().filter((e) => e.event === 'desktop_sync_failed').length === 20, 'failures reported');
  assert.deepEqual(events().find((e) => e.event === 'desktop_sync_failed').properties, { status: 500, kind: 'note' });
  await p.close();
});

test('a terminal refusal is quarantined with its reason, the next capture goes in the same pass, and Retry sync sends it', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  s.put('refused', capture('refused'));
  s.put('next', capture('next'));
  await seed(p, 'kivo.outbox', [stub('refused'), stub('next')]);
  h.service.script({ method: 'POST', path: 'captures', status: 409, body: { error: 'conflict', message: 'transcript_exists' } });

  await drain(p);
  assert.deepEqual(sent(), ['refused', 'next']);
  assert.deepEqual(await outbox(p), []);
  assert.equal(s.state('refused'), 'failed', 'kept encrypted as failed');
  const [entry] = await deadLetter(p);
  assert.deepEqual({ ...entry, at: typeof entry.at }, { client_capture_uuid: 'refused', kind: 'note', status: 409, detail: 'transcript_exists', at: 'string' });
  await eventually(async () => (await p.page.textContent('#toasts')).includes(
    'Kivo couldn’t accept that capture. It’s kept on this computer — open “couldn’t sync” to recover the transcript.'), 'the toast');
  assert.equal(await syncText(p), 'Synced · 1 couldn’t sync');
  assert.equal(await p.page.getAttribute('#sync-status', 'title'), 'View captures that couldn’t sync');
  assert.deepEqual((await hooks(p)).filter(([name]) => name === 'removePendingRow').map(([, id]) => id), ['refused', 'next']);

  await p.page.click('#sync-status');
  const row = p.page.locator('#failed-captures .failed-capture');
  await row.waitFor();
  assert.equal(await row.locator('.failed-title').textContent(), 'Notes refused');
  assert.equal(await row.locator('.failed-reason').textContent(), 'That meeting already has a different recording, so this one wasn’t attached.');

  await row.locator('[data-action="retry"]').click();
  await eventually(async () => (await p.page.textContent('#failed-captures')).includes('Nothing here — every capture has synced.'), 'the empty text');
  await eventually(() => sent().length === 3, 'the retried capture sent');
  assert.equal(sent()[2], 'refused');
  await eventually(async () => (await syncText(p)) === 'Synced', 'synced');
  assert.deepEqual(await deadLetter(p), []);
  assert.equal(s.state('refused'), null);
  await eventually(() => events().some((e) => e.event === 'desktop_capture_quarantined' && e.properties.status === 409), 'quarantine reported');
  await assertNothingInTheClear(p);
  await p.close();
});

test('the review list: rows from the store and from older inline entries, copy, dismiss, a retry with nowhere to go', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await signIn(p);
  const lines = [JSON.stringify({ speaker: 'them', text: 'Hello there' }), JSON.stringify({ text: 'No speaker' }), 'not a line'].join('\n');
  s.put('in-store', capture('in-store', { title: 'Budget on this Mac', transcript_jsonl: lines }), 'failed');
  const inline = { client_capture_uuid: 'inline', kind: 'note', title: '', transcript_jsonl: JSON.stringify({ speaker: 'me', text: 'legacy words' }) };
  await seed(p, 'kivo.outbox.failed', [
    { client_capture_uuid: 'in-store', kind: 'note', status: 413, detail: '', at: '2026-12-01T10:00:00Z' },
    { kind: 'note', status: 404, detail: 'not_found', at: '2026-12-01T10:00:00Z', capture: inline },
    { client_capture_uuid: 'orphan', kind: 'note', status: 422, detail: '', at: '2026-12-01T10:00:00Z' },
  ]);
  await p.page.evaluate(() => setSync('ok'));
  assert.equal(await syncText(p), 'Synced · 3 couldn’t sync');

  await p.page.click('#sync-status');
  const rows = p.page.locator('#failed-captures .failed-capture');
  await eventually(async () => (await rows.count()) === 2, 'two rows');
  // The orphan's failed row is gone from the store, so it was pruned before the list was drawn.
  assert.equal((await deadLetter(p)).length, 2);
  assert.equal(await syncText(p), 'Synced · 2 couldn’t sync');
  const stored = rows.nth(0);
  const older = rows.nth(1);
  assert.equal(await stored.locator('.failed-title').textContent(), 'Budget on this Mac', 'the member’s title is never rewritten');
  assert.equal(await stored.locator('.failed-reason').textContent(), 'The recording was too large to upload.');
  assert.ok(await stored.locator('.failed-created').count());
  assert.equal(await older.locator('.failed-title').textContent(), 'Untitled capture');
  assert.equal(await older.locator('.failed-reason').textContent(), 'The meeting it belonged to no longer exists.');

  await stored.locator('[data-action="copy"]').click();
  await eventually(async () => (await stored.locator('[data-action="copy"]').textContent()) === 'Copied', 'copied');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'them: Hello there\nNo speaker\nnot a line');

  // Neither the store nor the queue takes the older capture: the entry stays, holding the only copy.
  s.available = false;
  await outboxFull(p, true);
  const retry = older.locator('[data-action="retry"]');
  await retry.click();
  await eventually(async () => (await retry.textContent()) === 'Retry sync' && !(await retry.isDisabled()), 'the button back');
  assert.equal((await deadLetter(p)).length, 2);
  await outboxFull(p, false);
  s.available = true;

  await stored.locator('[data-action="dismiss"]').click();
  await eventually(async () => (await rows.count()) === 1, 'the dismissed row gone');
  assert.deepEqual(storeCalls(p, 'discard_capture'), ['in-store']);
  assert.equal(s.state('in-store'), null);
  assert.deepEqual(storeCalls(p, 'mark_capture_uploaded'), []);
  await rows.nth(0).locator('[data-action="dismiss"]').click();
  await eventually(async () => (await p.page.textContent('#failed-captures')).includes('Nothing here — every capture has synced.'), 'the empty text');
  assert.deepEqual(await deadLetter(p), []);
  assert.equal(await syncText(p), 'Synced');
  await eventually(() => events().some((e) => e.event === 'desktop_dead_letter_pruned' && e.properties.dropped === 1), 'the prune reported');
  await p.page.click('#failed-captures [data-action="done"]');
  assert.equal(await p.page.locator('#failed-captures').count(), 0);
  await p.close();
});

test('reasons shown for refusals', async () => {
  const p = await h.openPage();
  const cases = [
    [409, 'transcript_exists', 'That meeting already has a different recording, so this one wasn’t attached.'],
    [400, 'transcript_exists', 'That meeting already has a different recording, so this one wasn’t attached.'],
    [413, '', 'The recording was too large to upload.'],
    [400, 'too_large', 'The recording was too large to upload.'],
    [404, 'needs_opt_in', 'The meeting it belonged to no longer exists.'],
    [403, 'needs_opt_in', 'This is a confidential conversation and the person it’s with didn’t say yes to recording it, so it can’t be saved to the meeting.'],
    [403, '', 'You no longer have access to that meeting.'],
    [422, 'invalid capture', 'kivo couldn’t read this capture.'],
    [400, 'bad kind', 'kivo rejected it — bad kind'],
    [400, '', 'kivo rejected it.'],
    [0, 'unreadable', 'kivo couldn’t open this capture on this Mac, so it was set aside and kept.'],
  ];
  for (const [status, detail, text] of cases)
    assert.equal(await p.page.evaluate(([a, b]) => failedReasonText(a, b), [status, detail]), text, `${status} ${detail}`);
  await p.close();
});

test('the sync line says the service did not answer, never "Synced", until it answers again', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  const ask = async (hang) => {
    const ended = p.page.evaluate(() => api('/api/desktop/v1/me').then(() => 'answered', () => 'failed'));
    if (hang) {
      // A request that gets no answer at all counts as not answered once its minute is up.
      await eventually(() => h.service.requests('me', 'GET').length === 1, 'asked');
      await p.page.clock.runFor(60_000);
    }
    return ended;
  };
  // [what the service does (every time: the browser tries a dropped request again), what the
  // page's request ends with, the line, with one capture waiting]
  const cases = [
    [{ drop: true, times: 0 }, 'failed', 'Couldn’t reach Kivo', 'Couldn’t reach Kivo · 1 waiting'],
    [{ hang: true }, 'failed', 'Couldn’t reach Kivo', 'Couldn’t reach Kivo · 1 waiting'],
    [{ status: 500 }, 'answered', 'Synced', 'Syncing… 1'],
    [null, 'answered', 'Synced', 'Syncing… 1'],
  ];
  for (const [scripted, ended, line, waitingLine] of cases) {
    await seed(p, 'kivo.outbox', []);
    h.service.reset();
    if (scripted) h.service.script({ method: 'GET', path: 'me', ...scripted });
    assert.equal(await ask(scripted?.hang), ended, JSON.stringify(scripted));
    await p.page.evaluate(() => setSync('ok'));
    assert.equal(await syncText(p), line, JSON.stringify(scripted));
    await seed(p, 'kivo.outbox', [stub('waiting')]);
    await p.page.evaluate(() => setSync('pending'));
    assert.equal(await syncText(p), waitingLine, JSON.stringify(scripted));
    if (ended === 'failed') assert.equal(await p.page.getAttribute('#sync-status', 'data-state'), 'error');
  }
  // The line changes as soon as the answer does, without waiting for the next repaint.
  await seed(p, 'kivo.outbox', []);
  await p.page.evaluate(() => setSync('ok'));
  h.service.script({ method: 'GET', path: 'me', drop: true, times: 0 });
  await ask();
  assert.equal(await syncText(p), 'Couldn’t reach Kivo');
  h.service.reset();
  await ask();
  assert.equal(await syncText(p), 'Synced');
  await p.close();
});

test('a request waits a minute for its answer, longer as it sends more, or what its caller asks', async () => {
  const p = await openOutboxPage(captureStore());
  await signIn(p);
  // [the request, how long it waits for an answer (ms)]
  const cases = [
    [{}, 60_000],
    // 320 KiB to send: ten seconds more, as over a slow line.
    [{ method: 'POST', body: 'x'.repeat(320 * 1024) }, 70_000],
    [{ method: 'POST', body: '{}', answerWithinMs: 20_000 }, 20_000],
  ];
  for (const [options, waits] of cases) {
    h.service.reset();
    h.service.script({ path: 'me', hang: true });
    const what = JSON.stringify({ ...options, body: options.body?.length });
    await p.page.evaluate((o) => {
      window.__ended = null;
      api('/api/desktop/v1/me', o).then(() => (window.__ended = 'answered'), (error) => (window.__ended = error.message));
    }, options);
    await eventually(() => h.service.requests('me').length === 1, what + ': asked');
    await p.page.clock.runFor(waits - 1);
    assert.equal(await p.page.evaluate(() => window.__ended), null, what + ': still waiting');
    await p.page.clock.runFor(1);
    await eventually(() => p.page.evaluate(() => window.__ended === 'the service did not answer'), what + ': not answered');
  }
  await p.close();
});

test('identity first: with a stamped capture queued and no member known, a pass sends nothing at all', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  h.service.script({ method: 'GET', path: 'me', status: 503, times: 0 });
  await signIn(p, 'u-ada', { learn: false });
  s.put('stamped', capture('stamped'));
  s.put('unstamped', capture('unstamped'));
  await seed(p, 'kivo.outbox', [stub('stamped', { owner_user_id: 'u-ada' }), stub('unstamped')]);

  await drain(p);
  assert.equal(h.service.requests('me', 'GET').length, 1, '/me was asked');
  assert.deepEqual(sent(), []);
  assert.deepEqual(storeCalls(p, 'load_capture'), []);
  assert.equal(await syncText(p), 'Syncing… 2');
  await eventually(() => events().some((e) => e.event === 'desktop_drain_deferred_no_identity'), 'the deferral reported');
  await p.close();
});

test('a pass steps over captures that are not this member’s and sends the rest in order', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  const key = await p.page.evaluate(() => currentSessionKey());
  const entries = [
    [stub('grace', { owner_user_id: 'u-grace' }), false],
    [stub('mine', { owner_user_id: 'u-ada' }), true],
    [stub('other-session', { owner_session: 'ffffffffffffffff' }), false],
    [stub('this-session', { owner_session: key }), true],
    [stub('held'), false],
    [stub('held-but-mine', { owner_user_id: 'u-ada' }), true],
    [stub('anyone'), true],
  ];
  for (const [entry] of entries) s.put(entry.client_capture_uuid, capture(entry.client_capture_uuid));
  await p.page.evaluate(() => holdOutbox(['held', 'held-but-mine']));
  await seed(p, 'kivo.outbox', entries.map(([entry]) => entry));

  await drain(p);
  assert.deepEqual(sent(), entries.filter(([, go]) => go).map(([entry]) => entry.client_capture_uuid));
  assert.deepEqual((await outbox(p)).map((e) => e.client_capture_uuid), ['grace', 'other-session', 'held']);
  assert.equal(await syncText(p), 'Syncing… 3');
  await p.close();
});

test('an unreadable capture is quarantined, never settled as delivered, and the pass goes on', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  s.put('set-aside', capture('set-aside'), 'pending', { unreadable: true });
  s.put('not-json', '{"client_capture_uuid": "not-json", trunc');
  s.put('fine', capture('fine'));
  await seed(p, 'kivo.outbox', [stub('set-aside'), stub('not-json'), stub('fine')]);

  await drain(p);
  assert.deepEqual(sent(), ['fine']);
  assert.deepEqual(await outbox(p), []);
  assert.deepEqual((await deadLetter(p)).map(({ client_capture_uuid, kind, status, detail }) => [client_capture_uuid, kind, status, detail]), [
    ['set-aside', 'note', 0, 'unreadable'],
    ['not-json', 'note', 0, 'unreadable'],
  ]);
  assert.deepEqual(storeCalls(p, 'mark_capture_uploaded'), ['fine']);
  assert.deepEqual(storeCalls(p, 'mark_capture_failed'), ['not-json']);
  assert.equal(s.state('not-json'), 'failed');
  await eventually(async () => (await p.page.textContent('#toasts')).includes(UNREADABLE), 'the member told');
  await eventually(() => events().filter((e) => e.event === 'desktop_capture_quarantined').length === 2, 'reported');
  assert.deepEqual(events().find((e) => e.event === 'desktop_capture_quarantined').properties, { status: 0, kind: 'note' });

  await p.page.click('#sync-status');
  const row = p.page.locator('#failed-captures .failed-capture[data-uuid="not-json"]');
  await row.waitFor();
  assert.equal(await row.locator('.failed-reason').textContent(), 'Kivo couldn’t open this capture on this computer, so it was set aside and kept.');
  await p.close();
});

test('a store that cannot be read ends the pass with everything queued', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  s.put('first', capture('first'));
  await seed(p, 'kivo.outbox', [stub('first'), stub('second')]);
  s.available = false;
  await drain(p);
  assert.deepEqual(sent(), []);
  assert.deepEqual((await outbox(p)).map((e) => e.client_capture_uuid), ['first', 'second']);
  assert.deepEqual(await deadLetter(p), []);
  assert.deepEqual(p.commands('mark_capture_uploaded'), []);
  await p.close();
});

test('the dead-letter list keeps the newest 50 but never evicts the only copy of a capture; the prune keeps them too', async () => {
  const s = captureStore();
  const p = await openOutboxPage(s);
  const plain = (id) => ({ client_capture_uuid: id, kind: 'note', status: 500, detail: '', at: '2026-12-01T10:00:00Z' });
  const inline = (id) => ({ ...plain(id), capture: { client_capture_uuid: id, title: 'old', transcript_jsonl: 'legacy words' } });
  const quarantine = (id) => p.page.evaluate((c) => quarantine(c, 400, 'bad'), capture(id));

  await seed(p, 'kivo.outbox.failed', [inline('i1'), inline('i2'), ...Array.from({ length: 48 }, (_, n) => plain('p' + n))]);
  s.available = false;
  assert.equal(await quarantine('not-in-the-store'), true);
  let list = await deadLetter(p);
  assert.equal(list.length, 50);
  assert.deepEqual(list.slice(0, 3).map((e) => e.client_capture_uuid ?? e.capture.client_capture_uuid), ['i1', 'i2', 'p1'], 'the oldest other entry went');
  // The store did not take it: the dead-letter entry keeps it whole.
  assert.deepEqual({ ...list.at(-1), at: 0 },
    { client_capture_uuid: 'not-in-the-store', kind: 'note', status: 400, detail: 'bad', at: 0, capture: capture('not-in-the-store') });
  await assertNothingInTheClear(p, 'not-in-the-store');

  await seed(p, 'kivo.outbox.failed', Array.from({ length: 49 }, (_, n) => inline('only' + n)));
  assert.equal(await quarantine('one-more'), true);
  assert.equal(await quarantine('and-another'), true);
  list = await deadLetter(p);
  assert.equal(list.length, 51, 'only copies are never evicted');
  assert.ok(list.every((e) => e.capture));

  // The prune keeps inline copies, entries without an id and the store's failed rows.
  s.available = true;
  s.put('failed-in-store', capture('failed-in-store'), 'failed');
  await seed(p, 'kivo.outbox.failed', [
    inline('old-inline'),
    { kind: 'note', status: 400, detail: '', at: '2026-12-01T10:00:00Z' },
    plain('failed-in-store'),
    plain('gone-from-store'),
    { ...plain('memory-copy-lost'), memory: true },
    { ...plain('one-more'), capture: capture('one-more') },
  ]);
  await signIn(p, 'u-ada', { learn: false });
  await p.page.evaluate(() => pruneOrphanedFailures());
  list = await deadLetter(p);
  assert.deepEqual(list.map((e) => e.client_capture_uuid ?? e.capture?.client_capture_uuid ?? null), ['old-inline', null, 'failed-in-store', 'one-more']);
  await eventually(() => events().some((e) => e.event === 'desktop_dead_letter_pruned' && e.properties.dropped === 2), 'the prune reported');
  await p.close();
});

test('recovery queues stored captures this member may send, honours discards and skips known ids', async () => {
  h.service.reset();
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  const key = await p.page.evaluate(() => currentSessionKey());
  const now = await p.page.evaluate(() => Date.now());
  await p.page.evaluate(() => {
    claimedSessions.add('aaaaaaaaaaaaaaaa');
    outboxHooks.knownCaptureIds = () => ['recording'];
  });
  await seed(p, 'kivo.discardedCaptures', [
    { uuid: 'thrown-away', at: now },
    { uuid: 'long-gone', at: now - 61000 },
    { uuid: 'just-thrown', at: now - 1000 },
  ]);

  // An empty listing proves nothing: no discard is forgotten.
  await p.page.evaluate(() => recoverPendingCaptures());
  assert.equal((await read(p, 'kivo.discardedCaptures')).length, 3);

  const rows = [
    ['this-session', { owner_session: key }],
    ['mine', { owner_user_id: 'u-ada' }],
    ['graces', { owner_user_id: 'u-grace' }],
    ['no-stamp', {}],
    ['claimed-session', { owner_session: 'aaaaaaaaaaaaaaaa' }],
    ['unclaimed-session', { owner_session: 'bbbbbbbbbbbbbbbb' }],
    ['queued', { owner_user_id: 'u-ada' }],
    ['dead-lettered', { owner_user_id: 'u-ada' }],
    ['recording', { owner_user_id: 'u-ada' }],
    ['thrown-away', { owner_user_id: 'u-ada' }],
  ];
  for (const [id, stamps] of rows) s.put(id, capture(id, stamps));
  s.put('broken', 'not json');
  s.rows.set('mine-again', { ...s.rows.get('mine'), created_at: 1 });
  await seed(p, 'kivo.outbox', [stub('queued', { owner_user_id: 'u-ada' })]);
  await seed(p, 'kivo.outbox.failed', [{ client_capture_uuid: 'dead-lettered', kind: 'note', status: 400, detail: '', at: '' }]);

  await p.page.evaluate(() => recoverPendingCaptures());
  assert.deepEqual(await outbox(p), [
    stub('queued', { owner_user_id: 'u-ada' }),
    stub('this-session', { ended_at: '2026-12-01T10:00:00Z', owner_session: key }),
    stub('mine', { ended_at: '2026-12-01T10:00:00Z', owner_user_id: 'u-ada' }),
    stub('graces', { ended_at: '2026-12-01T10:00:00Z', owner_user_id: 'u-grace' }),
    stub('claimed-session', { ended_at: '2026-12-01T10:00:00Z', owner_user_id: 'u-ada', owner_session: 'aaaaaaaaaaaaaaaa' }),
  ]);
  assert.deepEqual(storeCalls(p, 'discard_capture'), ['thrown-away']);
  assert.equal(s.state('thrown-away'), null);
  assert.deepEqual((await read(p, 'kivo.discardedCaptures')).map((d) => d.uuid), ['just-thrown']);
  assert.equal(s.state('no-stamp'), 'pending', 'left in the store, unqueued');
  assert.equal(await syncText(p), 'Syncing… 5 · 1 couldn’t sync');
  await eventually(() => events().some((e) => e.event === 'desktop_capture_recovered' && e.properties.depth === 4), 'recovery reported');
  await assertNothingInTheClear(p);
  await p.close();
});

test('recovery seals captures queued in the clear when the store takes them', async () => {
  const s = captureStore();
  const p = await openOutboxPage(s);
  s.available = false;
  await p.page.evaluate((c) => enqueue(c), capture('in-the-clear'));
  await p.page.evaluate(() => (window.__hooks = []));
  const legacy = { client_capture_uuid: 'legacy', kind: 'note', title: 'Older build', transcript_jsonl: 'legacy words', owner_session: 'cccccccccccccccc' };
  const noTranscript = { client_capture_uuid: 'no-transcript', kind: 'note', title: 'Typed only' };
  // A hand-off stamped the entry after it was queued; the stamp survives the seal.
  const queue = await outbox(p);
  queue[0].owner_user_id = 'u-ada';
  await seed(p, 'kivo.outbox', [legacy, ...queue, noTranscript]);

  // The store still refuses: the entries stay as they are, nothing is lost (a restart included).
  await p.page.evaluate(() => recoverPendingCaptures());
  assert.deepEqual((await outbox(p))[0], legacy);
  assert.deepEqual((await outbox(p))[1], { ...capture('in-the-clear'), owner_user_id: 'u-ada' });

  s.available = true;
  await p.page.evaluate(() => recoverPendingCaptures());
  assert.deepEqual(await outbox(p), [
    { sealed: true, client_capture_uuid: 'legacy', kind: 'note', title: 'Older build', owner_session: 'cccccccccccccccc' },
    stub('in-the-clear', { ended_at: '2026-12-01T10:00:00Z', owner_user_id: 'u-ada' }),
    noTranscript,
  ]);
  assert.equal(JSON.parse(s.rows.get('legacy').payload).transcript_jsonl, 'legacy words');
  assert.equal(JSON.parse(s.rows.get('in-the-clear').payload).owner_user_id, 'u-ada');
  // In the store now: the backend's own copy of it may go.
  assert.deepEqual((await hooks(p)).filter(([name]) => name === 'captureSafe'), [['captureSafe', 'legacy'], ['captureSafe', 'in-the-clear']]);
  assert.ok(!(await p.page.evaluate(() => JSON.stringify({ ...localStorage }))).includes('legacy words'));
  await assertNothingInTheClear(p);
  await p.close();
});

test('a capture just stored is queued once, as recovery would', async () => {
  const s = captureStore();
  const p = await openOutboxPage(s);
  await signIn(p);
  const key = await p.page.evaluate(() => currentSessionKey());
  const stored = [
    capture('put-away', { owner_session: key }),
    capture('put-away', { owner_session: key }),
    capture('other-session', { owner_session: 'dddddddddddddddd' }),
    capture('someone', { owner_user_id: 'u-grace' }),
  ];
  for (const c of stored) await p.page.evaluate((record) => queueStoredCapture(record), c);
  assert.deepEqual((await outbox(p)).map((e) => e.client_capture_uuid), ['put-away', 'someone']);
  assert.ok((await outbox(p)).every((e) => e.sealed === true));
  assert.equal(await syncText(p), 'Syncing… 2');
  await p.close();
});
