// KIVO_TEST_NOW: the page harness and the service stand-in start their clocks at the same pinned
// local time, a case's own clock still wins, and a mistyped value stops the run.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

// The clock is read when its module first loads, so the setting comes before the harness does
// (whatever the run itself was given).
process.env.TZ = 'Asia/Tokyo';
process.env.KIVO_TEST_NOW = '2026-12-17T23:59:30';
const PINNED = new Date(2026, 11, 17, 23, 59, 30).getTime();
const { parsePinnedStart, restartPinnedClock, testNow } = await import('../../../tools/test-env/pinned_clock.mjs');
const { startHarness } = await import('./harness.mjs');
const { apiCaller } = await import('../../../tools/fake-service/test_client.mjs');

// Seconds the browser and the stand-in may take to start; far less than a real clock's distance
// from the pinned one would be at any hour but this one.
const SLACK_MS = 120_000;
const nearPinned = (ms, what) => assert.ok(ms >= PINNED && ms < PINNED + SLACK_MS, `${what}: ${new Date(ms).toString()}`);

let h;
let firstCaseEnded;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

test('KIVO_TEST_NOW reads as a local date and time, and nothing else passes', () => {
  assert.equal(parsePinnedStart('2026-12-17T23:59:00'), new Date(2026, 11, 17, 23, 59).getTime());
  assert.equal(parsePinnedStart('2026-12-18T00:01'), new Date(2026, 11, 18, 0, 1).getTime());
  for (const unset of [undefined, '']) assert.equal(parsePinnedStart(unset), null);
  // A date alone reads as UTC midnight and a zone would ignore TZ: neither is the local time meant.
  for (const wrong of ['2026-12-17', '2026-12-17T23:59:00Z', '2026-12-17T23:59:00+09:00', '2026-13-01T00:00:00', 'tomorrow'])
    assert.throws(() => parsePinnedStart(wrong), /KIVO_TEST_NOW/, wrong);
});

test('the run\'s clock runs on from the pinned start, and goes back to it when told', async () => {
  restartPinnedClock();
  await new Promise((resolve) => setTimeout(resolve, 50));
  const ran = testNow();
  assert.ok(ran >= PINNED + 50, new Date(ran).toString());
  restartPinnedClock();
  const back = testNow();
  assert.ok(back >= PINNED && back < ran, new Date(back).toString());
});

test('the page and the stand-in start at the pinned time', async () => {
  nearPinned(testNow(), 'the run');
  const p = await h.openPage();
  const [pageNow, zone] = await p.page.evaluate(() => [Date.now(), Intl.DateTimeFormat().resolvedOptions().timeZone]);
  nearPinned(pageNow, 'the page');
  assert.equal(zone, 'Asia/Tokyo');
  // A second page of the same case goes on from the first one's time.
  const second = await h.openPage({ locale: 'de-DE' });
  assert.ok((await second.page.evaluate(() => Date.now())) >= pageNow);
  await second.close();
  await p.close();

  const call = apiCaller(h.service, h.service.tokenFor('u-ada'));
  const made = await call('POST', 'stories', { title: 'Pinned' });
  assert.equal(made.status, 201);
  const drafts = await call('GET', 'stories?state=drafts');
  nearPinned(Date.parse(drafts.body.stories.find((row) => row.title === 'Pinned').updated_at), 'the stand-in');
  firstCaseEnded = testNow();
});

test('the next case starts at the pinned time again, in the context the last one left', async () => {
  const start = testNow();
  assert.ok(start >= PINNED && start < firstCaseEnded, new Date(start).toString());
  const q = await h.openPage();
  const at = await q.page.evaluate(() => Date.now());
  // Less than the last case took, which opened two pages and more: the kept context was set back.
  assert.ok(at >= start && at < firstCaseEnded, new Date(at).toString());
  await q.close();
});

test("a case's own clock wins, and one installed without a time keeps the pinned day", async () => {
  const own = new Date(2025, 0, 1, 12, 0).getTime();
  const p = await h.openPage({ beforeLoad: ({ page }) => page.clock.install({ time: own }) });
  const at = await p.page.evaluate(() => Date.now());
  assert.ok(at >= own && at < own + SLACK_MS, new Date(at).toString());
  await p.close();

  const q = await h.openPage({ beforeLoad: ({ page }) => page.clock.install() });
  nearPinned(await q.page.evaluate(() => Date.now()), 'a clock installed without a time');
  await q.page.clock.runFor(60_000);
  assert.equal(await q.page.evaluate(() => new Date().getDate()), 18, 'the installed clock moves on from the pinned time');
  await q.close();
});
