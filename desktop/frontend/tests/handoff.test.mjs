// Switching members: unsent captures stay stamped as their owner's and are never sent under the
// next member's bearer.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness, visitSignIn } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const capture = (id) => ({ client_capture_uuid: id, kind: 'note', visibility: 'private', title: 'Notes ' + id, ended_at: '2026-12-01T10:00:00Z', transcript_jsonl: '' });
const outbox = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.outbox') || '[]'));

test('the first member\'s captures stay theirs across a switch and are sent only when they return', async () => {
  h.service.reset();
  const ada = h.service.tokenFor('u-ada');
  let stored = ada;
  // The service is down for Ada's session, so her two captures stay queued.
  h.service.script({ method: 'POST', path: 'captures', status: 503, times: 0 });
  const p = await h.openPage({
    answers: { load_auth_token: () => ({ token: stored, seq: 1 }) },
    storage: { 'kivo.outbox': JSON.stringify([capture('cap-1'), capture('cap-2')]) },
  });
  await eventually(async () => (await p.page.textContent('#member-name')) === 'Ada Lovelace', 'Ada');
  await eventually(() => h.service.requests('captures', 'POST').length, 'a failed send');

  await p.page.click('#account-button');
  await p.page.click('[data-action="logout"]');
  await eventually(async () => (await outbox(p)).every((e) => e.owner_user_id === 'u-ada'), 'the stamps');
  h.service.reset();

  // Grace signs in on the same computer: her drain sends nothing of Ada's.
  h.service.state.signInAs = 'u-grace';
  await p.page.click('#signin-slack');
  const payload = await visitSignIn(await eventually(() => p.bridge.opened.at(-1), 'the hand-off'), h.service);
  await p.emit('auth-token', payload);
  await eventually(async () => (await p.page.textContent('#member-name')) === 'Grace Hopper', 'Grace');
  await p.page.evaluate(() => drainOutbox());
  assert.deepEqual(h.service.requests('captures', 'POST'), []);
  assert.equal((await outbox(p)).length, 2);

  // Ada signs in again: both go, under her bearer.
  h.service.state.signInAs = 'u-ada';
  stored = null;
  await p.page.evaluate(async (token) => applyToken(token), h.service.tokenFor('u-ada'));
  await eventually(async () => (await outbox(p)).length === 0, 'the drain');
  const sent = h.service.requests('captures', 'POST');
  assert.deepEqual(sent.map((e) => [e.member, e.body.client_capture_uuid]).sort(), [['u-ada', 'cap-1'], ['u-ada', 'cap-2']]);
  await p.close();
});

test('a capture queued before anyone was known is bound to its session, then claimed by its member', async () => {
  h.service.reset();
  const first = h.service.tokenFor('u-ada');
  h.service.script({ method: 'GET', path: 'me', status: 503, times: 0 });
  h.service.script({ method: 'POST', path: 'captures', status: 503, times: 0 });
  const p = await h.openPage({
    answers: { load_auth_token: () => ({ token: first, seq: 1 }) },
    storage: { 'kivo.outbox': JSON.stringify([capture('cap-early')]) },
  });
  await eventually(() => h.service.requests('captures', 'POST').length, 'a failed send');
  await p.page.evaluate(() => logout());
  const [entry] = await outbox(p);
  assert.equal(entry.owner_user_id, undefined);
  assert.match(entry.owner_session, /^[0-9a-f]{16}$/);
  h.service.reset();

  await p.page.evaluate(async (token) => applyToken(token), h.service.tokenFor('u-ada'));
  await eventually(async () => (await outbox(p)).length === 0, 'the claimed capture to go');
  const claim = h.service.requests('captures/claim-sessions', 'POST')[0];
  assert.equal(claim.body.fingerprints.length, 1);
  assert.equal(h.service.requests('captures', 'POST')[0].member, 'u-ada');
  await p.close();
});

// A sealed entry is a stub whose capture waits in the encrypted store; a plain one carries the
// whole capture. `refuse` decides which writes of the queue fail for want of room.
const sealedStub = (id) => ({ client_capture_uuid: id, sealed: true, kind: 'note', title: 'Notes ' + id, ended_at: '2026-12-01T10:00:00Z' });
const SESSION = 'abcdefabcdefabcd';
const NO_ROOM_CASES = [
  { name: 'a plain capture is held', queue: [capture('cap-x')], refuse: 'every', queued: ['cap-x'], held: ['cap-x'] },
  // The smaller queue without the sealed stub fits: the stub leaves the queue (its capture stays in
  // the store) and nothing needs holding.
  { name: 'a sealed capture leaves a queue that then fits', queue: [sealedStub('cap-s'), capture('cap-x')], refuse: 'larger', queued: ['cap-x'], held: [] },
  // Not even the smaller queue fits: the queue on disk still lists the sealed stub unstamped, so it
  // is held with the plain one.
  { name: 'with no write at all, the sealed capture is held too', queue: [sealedStub('cap-s'), capture('cap-x')], refuse: 'every', queued: ['cap-s', 'cap-x'], held: ['cap-s', 'cap-x'] },
];

test('with no room to stamp at a hand-off, unbound captures leave the queue or are held, and the member is told', async () => {
  for (const c of NO_ROOM_CASES) {
    const p = await h.openPage({ storage: { 'kivo.outbox': JSON.stringify(c.queue) } });
    const result = await p.page.evaluate(({ session, refuse, limit }) => {
      const original = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'kivo.outbox' && (refuse === 'every' || value.length > limit)) throw new DOMException('full', 'QuotaExceededError');
        return original.call(this, key, value);
      };
      try {
        return stampOutboxOwner('', session, true);
      } finally {
        Storage.prototype.setItem = original;
      }
    }, { session: SESSION, refuse: c.refuse, limit: JSON.stringify(c.queue.filter((entry) => !entry.sealed).map((entry) => ({ ...entry, owner_session: SESSION }))).length });
    assert.equal(result, true, c.name + ': the queue or the hold reached the disk');
    assert.deepEqual((await outbox(p)).map((entry) => entry.client_capture_uuid).sort(), c.queued, c.name);
    assert.deepEqual(await p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.outbox.held') || '[]').sort()), c.held, c.name);
    assert.match(await p.page.textContent('#toasts'), /This computer is out of room for queued captures/, c.name);
    // Whatever is still queued without a stamp is never offered to the drain.
    const drainable = await p.page.evaluate(() => readOutbox().filter((entry) => !entry.owner_session && !heldOutbox().has(entry.client_capture_uuid)).length);
    assert.equal(drainable, 0, c.name);
    await p.close();
  }
});
