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
  const payload = await visitSignIn(await eventually(() => p.bridge.opened.at(-1), 'the hand-off'));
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

test('with no room to stamp at a hand-off, unbound captures are held and the member is told', async () => {
  const p = await h.openPage({ storage: { 'kivo.outbox': JSON.stringify([capture('cap-x')]) } });
  const result = await p.page.evaluate(() => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'kivo.outbox') throw new DOMException('full', 'QuotaExceededError');
      return original.call(this, key, value);
    };
    try {
      return stampOutboxOwner('', 'abcdefabcdefabcd', true);
    } finally {
      Storage.prototype.setItem = original;
    }
  });
  assert.equal(result, true, 'the hold reached the disk');
  assert.deepEqual(await p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.outbox.held'))), ['cap-x']);
  assert.match(await p.page.textContent('#toasts'), /This computer is out of room for queued captures/);
  await p.close();
});
