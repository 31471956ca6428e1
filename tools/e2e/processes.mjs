// The program's processes that this test started. End-to-end tests run side by side, each in its
// own private desktop session (tools/test-env/run), so a process counts only when it runs this
// build's program file and belongs to this test's session: its environment names the session's
// folder. Outside a session every instance of the program counts.

import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';

function inThisSession(pid, root) {
  if (!root) return true;
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`KIVO_TEST_ENV_ROOT=${root}`);
  } catch {
    return false;
  }
}

// The pids of this test's running instances of `program` (an exited child waiting to be reaped has
// no program file left, so it is not counted).
export function programPids(program, root = process.env.KIVO_TEST_ENV_ROOT) {
  const target = realpathSync(program);
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === target;
      } catch {
        return false;
      }
    })
    .filter((pid) => inThisSession(pid, root))
    .map(Number);
}
