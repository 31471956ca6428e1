// Pop-up menus stay inside the column they open in, whatever the window's size and wherever their
// control stands in its row.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const SIZES = { default: { width: 1360, height: 860 }, minimum: { width: 760, height: 560 } };

// How far the open menu runs past the content column or the window, in pixels (0 when inside).
const overflow = (p, selector) =>
  p.page.evaluate((menuSelector) => {
    const menu = document.querySelector(menuSelector).getBoundingClientRect();
    const column = document.querySelector('#content').getBoundingClientRect();
    const left = Math.max(column.left, 0);
    const right = Math.min(column.right, window.innerWidth);
    const bottom = Math.min(column.bottom, window.innerHeight);
    return Math.max(0, left - menu.left, menu.right - right, menu.bottom - bottom, Math.max(column.top, 0) - menu.top);
  }, selector);

test('the Rewrite menu of every editable recap stays inside the content column at both sizes', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meetings = workspaceMeetings(h).filter((m) => m.summary && m.summary_status === 'done' && m.is_owner !== false);
  assert.ok(meetings.length >= 2);
  for (const [sizeName, size] of Object.entries(SIZES)) {
    await p.page.setViewportSize(size);
    for (const meeting of meetings) {
      await p.page.evaluate((id) => openCapture(id, null, { tab: 'summary' }), meeting.id);
      await eventually(() => p.page.isVisible('#recap-rewrite'), 'the recap of ' + meeting.title);
      await p.page.click('#recap-rewrite');
      await eventually(() => p.page.isVisible('.rewrite-menu .rewrite-pick'), 'the templates');
      assert.equal(await overflow(p, '.rewrite-menu'), 0, `${meeting.title} at ${sizeName}`);
      await p.page.keyboard.press('Escape');
      await eventually(async () => (await p.page.locator('.rewrite-menu').count()) === 0, 'the menu closed');
    }
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});
