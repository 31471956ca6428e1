// The sanitizer build's leak suppressions (cmake/lsan.supp) hide the blocks the system libraries
// keep for the life of the process, and nothing of Kivo's own: the probe (cmake/sanitizer_probe.cpp)
// opens the display, draws text, grows GLib's quark table and runs a JavaScript context, and ends
// with no leak reported; when it also loses a string it made with g_strdup, that one leak is
// reported, with the function that lost it. Needs KIVO_SANITIZER_PROBE and an X display.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

const probe = process.env.KIVO_SANITIZER_PROBE;

test('the system libraries\' lifelong blocks are left out of the leak report, a leak of Kivo\'s own through g_strdup is in it', () => {
  assert.ok(probe, 'KIVO_SANITIZER_PROBE names the probe');
  const clean = spawnSync(probe, [], { encoding: 'utf8', timeout: 120000 });
  assert.equal(clean.status, 0, clean.stderr);
  assert.doesNotMatch(clean.stderr, /LeakSanitizer/, clean.stderr);

  const leaking = spawnSync(probe, ['leak'], { encoding: 'utf8', timeout: 120000 });
  assert.notEqual(leaking.status, 0, leaking.stderr);
  assert.match(leaking.stderr, /ERROR: LeakSanitizer: detected memory leaks/, leaking.stderr);
  assert.match(leaking.stderr, /in g_strdup /, leaking.stderr);
  assert.match(leaking.stderr, /leak_a_string_of_our_own/, leaking.stderr);
  assert.match(leaking.stderr, /SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in 1 allocation\(s\)\./, leaking.stderr);
});
