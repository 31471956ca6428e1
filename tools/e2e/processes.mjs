// The processes that this test started. End-to-end tests run side by side, each in its own private
// desktop session (tools/test-env/run), so a process counts only when it belongs to this test's
// session: its environment names the session's folder. Outside a session every process counts.

import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

function inThisSession(pid, root) {
  if (!root) return true;
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`KIVO_TEST_ENV_ROOT=${root}`);
  } catch {
    return false;
  }
}

const allPids = () => readdirSync('/proc').filter((name) => /^\d+$/.test(name));

// The parent of process `pid`, or null when it has ended.
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

// The pids of this test's running instances of `program` (an exited child waiting to be reaped has
// no program file left, so it is not counted). A child of a running instance is not one: the
// program forks a keeper for each program it runs (xdg-mime at start, say), which keeps the
// program's file until the program it runs has ended.
export function programPids(program, root = process.env.KIVO_TEST_ENV_ROOT) {
  const target = realpathSync(program);
  const pids = allPids()
    .filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === target;
      } catch {
        return false;
      }
    })
    .filter((pid) => inThisSession(pid, root))
    .map(Number);
  return pids.filter((pid) => !pids.includes(parentOf(pid)));
}

// Whether process `pid` still runs; a zombie has ended (only its parent's wait is left).
export function processRuns(pid) {
  try {
    return !/^\d+ \(.*\) Z /s.test(readFileSync(`/proc/${pid}/stat`, 'latin1'));
  } catch {
    return false;
  }
}

// Waits until none of `pids` runs, for at most `ms`; answers those still running.
export async function waitForEnd(pids, ms) {
  const end = Date.now() + ms;
  let left = pids.filter(processRuns);
  while (left.length && Date.now() < end) {
    await sleep(20);
    left = left.filter(processRuns);
  }
  return left;
}

// Ends `pids` (SIGTERM, then SIGKILL for any still running after `ms`) and waits until they are
// gone, so that nothing they do lands after the caller goes on (a folder removed, say).
export async function endProcesses(pids, ms = 5000) {
  const signal = (pid, name) => {
    try {
      process.kill(pid, name);
    } catch {
      // already gone
    }
  };
  pids.forEach((pid) => signal(pid, 'SIGTERM'));
  const left = await waitForEnd(pids, ms);
  left.forEach((pid) => signal(pid, 'SIGKILL'));
  await waitForEnd(left, 2000);
}

// The pids of this test's processes, other than this one, that use `folder`: run from it, hold a
// file in it open, or name it on their command line (a script that lives there, a file to write).
export function pidsUsing(folder, root = process.env.KIVO_TEST_ENV_ROOT) {
  const inside = (file) => file === folder || file.startsWith(folder + path.sep);
  return allPids()
    .filter((pid) => Number(pid) !== process.pid && inThisSession(pid, root) && processRuns(pid))
    .filter((pid) => {
      try {
        if (inside(readlinkSync(`/proc/${pid}/cwd`))) return true;
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').some((arg) => arg.includes(folder))) return true;
        return readdirSync(`/proc/${pid}/fd`).some((fd) => {
          try {
            return inside(readlinkSync(`/proc/${pid}/fd/${fd}`));
          } catch {
            return false;
          }
        });
      } catch {
        return false;
      }
    })
    .map(Number);
}
