// The test run's clock: the wall clock, unless KIVO_TEST_NOW pins where it starts.
//
//   KIVO_TEST_NOW=2026-12-17T23:59:00 TZ=Asia/Tokyo node --test desktop/frontend/tests/home.test.mjs
//
// The value is a local date and time (read in the zone TZ names), without a zone of its own. The
// clock starts there when this module is first loaded and runs on at the wall clock's pace, so every
// reader in the process (the page harness for each browser context, the service stand-in, a test
// that works out what the page should show) agrees on the same instant. The page harness sets it
// back to the start before each case, so that every case, not only a file's first minute, runs at
// the pinned hour. A mistyped value stops the run rather than silently testing at
// the wall clock. tools/test-env/clock-sweep runs the page and
// stand-in tests at the hours and zones where a day boundary shows.

const LOCAL_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?$/;

export function parsePinnedStart(text) {
  if (text === undefined || text === '') return null;
  const start = LOCAL_DATE_TIME.test(text) ? new Date(text).getTime() : NaN;
  if (Number.isNaN(start)) throw new Error(`KIVO_TEST_NOW must be a local date and time such as 2026-12-17T23:59:00, not "${text}"`);
  return start;
}

const pinnedStart = parsePinnedStart(process.env.KIVO_TEST_NOW);
let offsetMs = pinnedStart === null ? 0 : pinnedStart - Date.now();

// True when KIVO_TEST_NOW set the clock.
export const clockPinned = pinnedStart !== null;

// Milliseconds since the epoch on the run's clock.
export function testNow() {
  return Date.now() + offsetMs;
}

// Sets the run's clock back to the pinned start (nothing when it is the wall clock).
export function restartPinnedClock() {
  if (pinnedStart !== null) offsetMs = pinnedStart - Date.now();
}
