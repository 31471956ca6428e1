// The end-to-end harness itself: a case given up on at its limit does nothing more, so that it can
// never act on the case that runs after it.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { until, withinLimit } from './program_env.mjs';
import { kill } from './quit_fixture.mjs';

test('a case past its limit fails with what it waited for, and stops at its next wait or action', async () => {
  const acted = [];
  let stopped = null;
  const abandoned = withinLimit(300, async () => {
    try {
      await until('a peer that never answers', () => false, 60_000);
    } catch (error) {
      stopped = error.message;
      return;
    }
    acted.push('after the wait');
  });
  await assert.rejects(abandoned, /passed its limit of 0 s .* waiting for a peer that never answers/);
  await until('the given-up wait to stop', () => stopped, 5000);
  assert.match(stopped, /given up/);
  assert.deepEqual(acted, []);

  // An action of a given-up case is refused too, while the next case acts freely.
  let refused = null;
  const late = withinLimit(100, async () => {
    await sleep(300);
    try {
      kill(process.pid, 0);
    } catch (error) {
      refused = error.message;
    }
  });
  await assert.rejects(late, /passed its limit/);
  await withinLimit(5000, async () => kill(process.pid, 0));
  await until('the late action', () => refused, 5000);
  assert.match(refused, /given up/);
});
