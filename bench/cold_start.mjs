// Cold start of kivo-desktop to its page's load event, beside cold_start_minimal (the smallest
// GTK3 + WebKitGTK program showing the same page) and cold_start_minimal --tiny (a bare WebKitGTK
// window with a one-line page). Goals: kivo-desktop's median within 1.1 times the minimal
// program's and within 1.3 times the bare window's. Then kivo-desktop's CPU over 10 s of idle after start: goal none apart from its
// own timers.
//
// Both programs are started the same way, by WebKitWebDriver (tools/e2e/webdriver.mjs), and timed
// the same way: from just before the session request (which launches the program) to the page's
// load event, read from the page's own navigation timing (performance.timeOrigin +
// loadEventEnd, wall clock) so polling adds nothing; the time WebDriver first sees
// document.readyState == 'complete' is printed too. Runs alternate between the programs after one
// warm-up run of each that is not counted.
//
// Run inside the private desktop session:
//   tools/test-env/run node bench/cold_start.mjs <kivo-desktop> <cold_start_minimal> [runs=5] [baseline]
// where baseline is another kivo-desktop build (an earlier one, say) timed in the same rounds, so a
// change is measured against the same load on a shared machine.

import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { startDriver } = await import(path.join(here, '..', 'tools', 'e2e', 'webdriver.mjs'));

const [kivoArg, minimalArg, runsArg, baselineArg] = process.argv.slice(2);
if (!kivoArg || !minimalArg) {
  console.error('usage: node cold_start.mjs <kivo-desktop> <cold_start_minimal> [runs=5] [baseline kivo-desktop]');
  process.exit(2);
}
if (!process.env.KIVO_TEST_ENV_INSIDE) {
  console.error('run inside tools/test-env/run (private X server, D-Bus and HOME)');
  process.exit(2);
}
const programs = {
  'kivo-desktop': { binary: path.resolve(kivoArg), args: [] },
  minimal: { binary: path.resolve(minimalArg), args: [] },
  bare: { binary: path.resolve(minimalArg), args: ['--tiny'] },
};
if (baselineArg) programs.baseline = { binary: path.resolve(baselineArg), args: [] };
const runs = Number(runsArg ?? 5);
const idleSeconds = 10;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// --- processes ---

function childrenOf(pid) {
  const result = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return result;
  }
  for (const tid of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (text) result.push(...text.split(/\s+/).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return result;
}

function descendantsOf(pid) {
  const all = [];
  const queue = childrenOf(pid);
  while (queue.length) {
    const next = queue.shift();
    all.push(next);
    queue.push(...childrenOf(next));
  }
  return all;
}

// {name, ticks} of a process (user + system CPU), or null once it is gone.
function cpuOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // fields[0] is field 3 (state): utime is field 14, stime field 15.
    return { name, ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

async function waitGone(pids, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (pids.some((pid) => cpuOf(pid)) && Date.now() < deadline) await sleep(50);
  for (const pid of pids) {
    if (cpuOf(pid)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

// --- launch to load ---

async function startOnce(driver, { binary, args }) {
  const before = new Set(descendantsOf(driver.child.pid));
  const launched = Date.now();
  const launchedPrecise = process.hrtime.bigint();
  const session = await driver.newSession({ binary, args });
  let seenComplete;
  try {
    for (;;) {
      const state = await session.execute('return document.readyState');
      if (state === 'complete') {
        seenComplete = Number(process.hrtime.bigint() - launchedPrecise) / 1e6;
        break;
      }
      if (Number(process.hrtime.bigint() - launchedPrecise) / 1e6 > 30000)
        throw new Error(`${binary}: the page did not finish loading in 30 s`);
      await sleep(5);
    }
    const loadAt = await session.execute(
      `const [entry] = performance.getEntriesByType('navigation');
       return performance.timeOrigin + (entry ? entry.loadEventEnd : performance.timing.loadEventEnd - performance.timeOrigin);`,
    );
    return { load: loadAt - launched, seenComplete };
  } finally {
    const started = descendantsOf(driver.child.pid).filter((pid) => !before.has(pid));
    await session.close();
    await waitGone(started);
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(0)} ms`;

const driver = await startDriver();
const times = Object.fromEntries(Object.keys(programs).map((name) => [name, []]));
try {
  for (const program of Object.values(programs)) await startOnce(driver, program); // warm-up
  for (let i = 0; i < runs; i++)
    for (const [name, program] of Object.entries(programs)) times[name].push(await startOnce(driver, program));
} finally {
  await driver.stop();
}

console.log(`launch to load event, median of ${runs} runs (WebKitWebDriver launches both):`);
for (const [name, list] of Object.entries(times)) {
  console.log(
    `  ${name.padEnd(13)} ${ms(median(list.map((t) => t.load)))}` +
      `  (readyState complete seen at ${ms(median(list.map((t) => t.seenComplete)))};` +
      ` runs: ${list.map((t) => t.load.toFixed(0)).join(', ')})`,
  );
}
for (const program of baselineArg ? ['kivo-desktop', 'baseline'] : ['kivo-desktop']) {
  for (const [reference, goal] of [['minimal', 1.1], ['bare', 1.3]]) {
    const ratio = median(times[program].map((t) => t.load)) / median(times[reference].map((t) => t.load));
    console.log(`  ratio ${program} / ${reference}: ${ratio.toFixed(2)} (goal: at most ${goal.toFixed(2)})` +
      ` ${ratio <= goal ? 'met' : 'NOT met'}`);
  }
}

// --- idle CPU after start ---

// Starts `binary` directly (no automation), lets it settle, then samples the CPU ticks of it and of
// its web processes once a second for idleSeconds.
async function idleCpu(binary, args, settleMs) {
  const child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'ignore'] });
  try {
    await sleep(settleMs);
    const pids = [child.pid, ...descendantsOf(child.pid)];
    const first = new Map(pids.map((pid) => [pid, cpuOf(pid)]));
    const perSecond = [];
    let previous = pids.reduce((sum, pid) => sum + (cpuOf(pid)?.ticks ?? 0), 0);
    for (let s = 0; s < idleSeconds; s++) {
      await sleep(1000);
      const now = pids.reduce((sum, pid) => sum + (cpuOf(pid)?.ticks ?? 0), 0);
      perSecond.push(now - previous);
      previous = now;
    }
    const rows = pids.map((pid) => {
      const start = first.get(pid);
      const end = cpuOf(pid);
      return { pid, name: end?.name ?? start?.name ?? '?', ticks: end && start ? end.ticks - start.ticks : 0 };
    });
    return { alive: child.exitCode === null, rows, perSecond };
  } finally {
    const all = [child.pid, ...descendantsOf(child.pid)];
    child.kill('SIGTERM');
    await waitGone(all);
  }
}

const settleMs = Math.max(3000, 3 * median(times['kivo-desktop'].map((t) => t.load)));
console.log(`\nidle CPU over ${idleSeconds} s, from ${ms(settleMs)} after launch (1 tick = ${1000 / ticksPerSecond} ms):`);
for (const [name, binary, args] of [
  ['kivo-desktop', programs['kivo-desktop'].binary, []],
  ['minimal', programs.minimal.binary, ['--automation']], // --automation: stays open after the load event
]) {
  const { alive, rows, perSecond } = await idleCpu(binary, args, settleMs);
  const total = rows.reduce((sum, row) => sum + row.ticks, 0);
  console.log(
    `  ${name.padEnd(13)} ${total} ticks = ${ms((total * 1000) / ticksPerSecond)} CPU` +
      ` (${((100 * total) / (idleSeconds * ticksPerSecond)).toFixed(2)} % of one core)` +
      `${alive ? '' : ' [exited before sampling]'}; per second: ${perSecond.join(' ')}`,
  );
  for (const row of rows) console.log(`    ${String(row.pid).padStart(7)} ${row.name.padEnd(16)} ${row.ticks} ticks`);
}
