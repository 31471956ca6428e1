// The temporary HOME every test runs with (tools/test-env/home), the private desktop session of the
// end-to-end tests (tools/test-env/run) and how both end, and the guards of the C++ test programs
// and the page and end-to-end harnesses, which fail a test that would write into the caller's own
// HOME. Needs KIVO_HOME_GUARD_PROBE (a test program that links the C++ guard).

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wrapper = path.join(here, 'home');
const session = path.join(here, 'run');
const probe = process.env.KIVO_HOME_GUARD_PROBE;

const run = (file, args, env) => new Promise((resolve) => {
  execFile(file, args, { env, timeout: 30000 }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
});

test('a command runs with a HOME and XDG folders of its own, removed when it ends, and keeps its exit code', async () => {
  const script = 'printf "%s\\n" "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$KIVO_TEST_CALLER_HOME"; stat -c %a "$XDG_RUNTIME_DIR" "$HOME"; exit 7';
  const ended = await run(wrapper, ['sh', '-c', script], { ...process.env, HOME: '/caller/home', KIVO_TEST_CALLER_HOME: '' });
  assert.equal(ended.code, 7, ended.stderr);
  const [home, data, config, state, cache, runtime, caller, runtimeMode, homeMode] = ended.stdout.trim().split('\n');
  assert.ok(home.startsWith(path.join(process.env.TMPDIR ?? tmpdir(), 'kivo-test-home.')), home);
  assert.deepEqual([data, config, state, cache], ['.local/share', '.config', '.local/state', '.cache'].map((p) => path.join(home, p)));
  assert.equal(path.dirname(runtime), path.dirname(home));
  assert.deepEqual([caller, runtimeMode, homeMode], ['/caller/home', '700', '700']);
  assert.equal(existsSync(path.dirname(home)), false, 'the folders are gone');
});

// Whether process `pid` still runs (a zombie has ended).
function runs(pid) {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'latin1'));
  } catch {
    return false;
  }
}

// A process the command leaves behind that writes into the session's folder while it lives, as
// PulseAudio does for a moment after `pulseaudio --kill` has returned. `marker` is the variable that
// names the session's folder; with `hidden` the writer drops it, so the session cannot know it.
function leaveWriter(pidFile, marker, hidden) {
  const writer = 'n=0; while [ -d "$1" ]; do : > "$1/late.$n" 2>/dev/null; n=$((n + 1)); done';
  const start = hidden ? `env -u ${marker} sh -c '${writer}' writer "$HOME"` : `sh -c '${writer}' writer "$HOME"`;
  return `${start} </dev/null >/dev/null 2>&1 & echo $! > ${pidFile}; while [ ! -e "$HOME/late.100" ]; do sleep 0.01; done; echo "$HOME"; exit 5`;
}

test('what a session leaves running is ended before its folder goes; a folder that still cannot go is reported and the exit code kept', async (t) => {
  const outside = mkdtempSync(path.join(tmpdir(), 'kivo-session-end-'));
  const pids = [];
  t.after(() => {
    for (const pid of pids) if (runs(pid)) process.kill(pid, 'SIGKILL');
    rmSync(outside, { recursive: true, force: true });
  });
  // A writer that hid from the session can lose the race to the removal on a busy machine, so where
  // the folder must still be there to go, `rm` also refuses it (as it did when the writer won).
  const refusing = path.join(outside, 'bin');
  mkdirSync(refusing);
  writeFileSync(path.join(refusing, 'rm'), `#!/bin/sh
for last; do :; done
case "$last" in */kivo-test-*) echo "rm: cannot remove '$last/late.0': Directory not empty" >&2; exit 1 ;; esac
exec /bin/rm "$@"
`, { mode: 0o755 });
  // [the wrapper, the variable naming its folder]
  const wrappers = [[wrapper, 'KIVO_TEST_HOME_ROOT'], [session, 'KIVO_TEST_ENV_ROOT']];
  for (const [file, marker] of wrappers) {
    for (const hidden of [false, true]) {
      const pidFile = path.join(outside, `writer-${pids.length}`);
      const env = { ...process.env, KIVO_TEST_AUDIO: '0', ...(hidden ? { PATH: `${refusing}:${process.env.PATH}` } : {}) };
      const ended = await run(file, ['sh', '-c', leaveWriter(pidFile, marker, hidden)], env);
      const writer = Number(readFileSync(pidFile, 'utf8'));
      pids.push(writer);
      const what = `${path.basename(file)}${hidden ? ', a writer that hid from the session' : ''}: ${ended.stderr}`;
      assert.equal(ended.code, 5, what);
      const home = ended.stdout.trim();
      if (hidden) {
        assert.match(ended.stderr, /test-env: warning: the folder .* was not removed/, what);
        assert.equal(runs(writer), true, `the session could not know the writer: ${what}`);
        process.kill(writer, 'SIGKILL');
        while (runs(writer)) await new Promise((resolve) => setTimeout(resolve, 20));
        rmSync(path.dirname(home), { recursive: true, force: true });
      } else {
        assert.doesNotMatch(ended.stderr, /test-env: warning|cannot remove/, what);
        assert.equal(runs(writer), false, `the writer has ended: ${what}`);
        assert.equal(existsSync(home), false, `the folder is gone: ${what}`);
      }
    }
  }
});

test('a test program and a harness refuse to run with the caller\'s own HOME', async (t) => {
  assert.ok(probe, 'KIVO_HOME_GUARD_PROBE names the probe program');
  const caller = mkdtempSync(path.join(tmpdir(), 'kivo-caller-home-'));
  const elsewhere = mkdtempSync(path.join(tmpdir(), 'kivo-other-home-'));
  t.after(() => {
    rmSync(caller, { recursive: true, force: true });
    rmSync(elsewhere, { recursive: true, force: true });
  });
  const base = { PATH: process.env.PATH, KIVO_TEST_CALLER_HOME: caller };
  // [the environment, the name the refusal gives, or null when the test may run]
  const cases = [
    [{ ...base, HOME: elsewhere }, null],
    [{ ...base, HOME: caller }, 'HOME'],
    [{ ...base, HOME: `${caller}/sub/..` }, 'HOME'],
    [{ ...base, HOME: elsewhere, XDG_DATA_HOME: path.join(caller, '.local/share') }, 'XDG_DATA_HOME'],
    [{ ...base, HOME: elsewhere, XDG_STATE_HOME: path.join(caller, '.local/state') }, 'XDG_STATE_HOME'],
    [{ ...base, HOME: path.join(elsewhere, 'inside'), KIVO_TEST_CALLER_HOME: elsewhere }, 'HOME'],
    [{ PATH: process.env.PATH, KIVO_TEST_CALLER_HOME: caller }, 'HOME is not set'],
    [{ ...base, HOME: elsewhere, KIVO_TEST_CALLER_HOME: '/' }, null],
  ];
  const guards = [
    ['the C++ guard', probe, []],
    ['the harness guard', process.execPath, ['-e', `import(${JSON.stringify(path.join(here, 'home_guard.mjs'))}).catch((e) => { console.error(e.message); process.exit(1); })`]],
  ];
  for (const [env, refusal] of cases) {
    for (const [guard, file, args] of guards) {
      const ended = await run(file, args, env);
      const what = `${guard} with ${JSON.stringify(env)}`;
      if (refusal === null) assert.equal(ended.code, 0, `${what}: ${ended.stdout}${ended.stderr}`);
      else {
        assert.notEqual(ended.code, 0, what);
        assert.match(ended.stdout + ended.stderr, new RegExp(refusal), what);
      }
    }
  }
});
