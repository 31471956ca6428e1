// The end-to-end harness itself: a case given up on at its limit does nothing more, so that it can
// never act on the case that runs after it.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { guardActions, pause, speak, startChild, until, withinLimit } from './program_env.mjs';
import { kill, quitFromTray } from './quit_fixture.mjs';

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

  // Every action of a given-up case is refused too, while the next case acts freely.
  const session = guardActions({ execute: async () => 'ran', click: async () => 'clicked' });
  const panel = { click: async () => 'clicked' };
  const actions = {
    'a signal': async () => kill(process.pid, 0),
    'a pause': () => pause(1),
    "the driver's session": () => session.execute('return 1;'),
    'a helper process': async () => startChild('true', []),
    'speech': () => speak('/nonexistent', 'a word', 'mic'),
    "the tray's Quit": () => quitFromTray(panel),
  };
  for (const [name, act] of Object.entries(actions)) {
    let refused = null;
    const late = withinLimit(100, async () => {
      await sleep(300);
      try {
        await act();
      } catch (error) {
        refused = error.message;
      }
    });
    await assert.rejects(late, /passed its limit/);
    await until(`the late action (${name})`, () => refused, 5000);
    assert.match(refused, /given up/, name);
  }
  assert.equal(await withinLimit(5000, () => session.click()), 'clicked');
  await withinLimit(5000, async () => kill(process.pid, 0));
});
