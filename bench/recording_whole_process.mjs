// CPU and wake-ups of a recording in the whole program: kivo-desktop signed in to the service
// stand-in records into a meeting (microphone and call audio through a private PulseAudio, noise
// shaped like speech playing into both) and transcribes to the realtime stand-in. After 12 s of
// settling (the recording's first seconds open its page) the script reads /proc over the measured
// span for the kivo-desktop process and, separately, for each of its WebKit helper processes (the
// pages' web processes and the network process): the scheduler's run time as a share of one core
// (utime + stime beside it) and voluntary context switches per second, with the busiest threads of
// each. Beside them, over the same span and on the same audio, the floor (recording_floor,
// built next to the program's build): the same two sources collected on the same clock through the
// same audio layer and each tick's audio sent to the same stand-in, and nothing else.
//
//   node bench/recording_whole_process.mjs [PROGRAM] [SECONDS]
//
// PROGRAM defaults to build/desktop/kivo-desktop, SECONDS to 60. Run outside a test session, it
// starts one (tools/test-env/run: Xvfb, D-Bus with a keyring, PulseAudio). Needs WebKitWebDriver.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const program = resolve(process.argv[2] ?? join(root, 'build/desktop/kivo-desktop'));
const seconds = Number(process.argv[3] ?? 60);
const SETTLE_SECONDS = 12;
const floorProgram = join(dirname(program), '..', 'bench', 'recording_floor');

if (!process.env.KIVO_TEST_ENV_INSIDE) {
  const run = spawnSync(join(root, 'tools/test-env/run'),
    [process.execPath, fileURLToPath(import.meta.url), program, String(seconds)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const { startDriver } = await import('../tools/e2e/webdriver.mjs');
const env = await import('../desktop/frontend/e2e/program_env.mjs');
const { makeLocalhostCertificate } = await import('../tools/fake-service/certificate.mjs');
const { startFakeService } = await import('../tools/fake-service/server.mjs');

const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;
const CREDENTIAL = 'ek_bench_whole_process';

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { name: text.slice(text.indexOf('(') + 1, close), ppid: Number(fields[1]),
    cpu: (Number(fields[11]) + Number(fields[12])) / ticksPerSecond };
}

// A task's time on a processor in seconds, as the scheduler measured it (to the nanosecond).
function runTime(task) {
  return Number(readFileSync(`/proc/${task}/schedstat`, 'utf8').split(' ')[0]) / 1e9;
}

// utime + stime of the process, the scheduler's run time of its live threads, and each live
// thread's name, voluntary context switches and run time. utime and stime are sampled at the
// timer tick: a thread that wakes briefly in step with the tick is charged whole ticks, so for a
// program that wakes a few times a second they can read well above what it ran. The run time is
// exact; both are printed.
function counters(pid) {
  const threads = {};
  let run = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      const ran = runTime(`${pid}/task/${task}`);
      threads[`${status.match(/^Name:\s+(.*)$/m)[1]}/${task}`] = {
        switches: Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]),
        cpu: ran,
      };
      run += ran;
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return { cpu: stat(pid).cpu, run, threads };
}

// The program and the WebKit helpers it started (children or grandchildren).
function processes(programPid) {
  const found = new Map([[programPid, 'kivo-desktop']]);
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
  for (let round = 0; round < 3; round++) {
    for (const pid of all) {
      try {
        const s = stat(pid);
        if (!found.has(pid) && found.has(s.ppid) && s.name.startsWith('WebKit')) found.set(pid, s.name);
      } catch {
        // gone
      }
    }
  }
  return found;
}

// Noise in bursts like speech, 48 kHz stereo 16-bit, played into a sink by pacat.
function player(sink) {
  const frames = 48000 * 3;
  const chunk = Buffer.alloc(frames * 4);
  let seed = 12345;
  for (let i = 0; i < frames; i++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const v = Math.round(((seed / 0x7fffffff) * 2 - 1) * (Math.floor(i / 24000) % 3 !== 2 ? 6000 : 0));
    chunk.writeInt16LE(v, i * 4);
    chunk.writeInt16LE(v, i * 4 + 2);
  }
  const child = spawn('pacat', ['--playback', '-d', sink, '--rate=48000', '--channels=2',
    '--format=s16le', '--latency-msec=200'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const feed = () => { if (child.stdin.write(chunk)) setImmediate(feed); };
  child.stdin.on('drain', feed);
  child.stdin.on('error', () => {});
  feed();
  return child;
}

const dir = mkdtempSync(join(process.env.KIVO_TEST_ENV_ROOT ?? tmpdir(), 'recording-bench-'));
mkdirSync(join(dir, 'certificate'));
const certificate = makeLocalhostCertificate(join(dir, 'certificate'));
const realtime = await env.startRealtime(certificate, CREDENTIAL, 'line {n}');
const service = await startFakeService({ port: 0, certificate,
  realtimeUrl: `wss://localhost:${realtime.port}/v1/realtime`, realtimeCredential: CREDENTIAL });
env.trustStandIn(certificate, service);
env.installBrowser(dir, program);
const driver = await startDriver();
let session;
const players = [];
let floor;
try {
  session = await env.openProgram(driver, program, service.origin);
  await env.signInThroughBrowser(session);
  const meeting = service.workspace.of('u-ada').meetings.find((m) => m.title === 'Customer call: Northwind');
  await env.recordIntoMeetingFromMenu(session, meeting);
  players.push(player('spk'), player('mic'));
  // The floor, beside the program on the same audio: the same two sources collected on the same
  // clock through the same audio layer, each tick's audio sent to the same stand-in on the same
  // kind of socket, and nothing else.
  if (existsSync(floorProgram))
    floor = spawn(floorProgram, [String(SETTLE_SECONDS + seconds + 10), `wss://localhost:${realtime.port}/v1/realtime`,
      CREDENTIAL], { stdio: ['ignore', 'ignore', 'inherit'] });
  // The page that opens with the recording keeps the main thread busy for several seconds (the
  // meeting loads, its transcript pane starts); the span measures the recording itself after that.
  await new Promise((r) => setTimeout(r, SETTLE_SECONDS * 1000));

  const [programPid] = env.programPids(program);
  const measured = processes(programPid);
  if (floor) measured.set(floor.pid, 'the floor (collecting and sending alone)');
  const before = new Map([...measured.keys()].map((pid) => [pid, counters(pid)]));
  const startedAt = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = Number(process.hrtime.bigint() - startedAt) / 1e9;
  for (const [pid, name] of measured) {
    let after;
    try {
      after = counters(pid);
    } catch {
      console.log(`${name} (${pid}) ended during the span`);
      continue;
    }
    const was = before.get(pid);
    const perThread = Object.entries(after.threads)
      .map(([thread, n]) => {
        const old = was.threads[thread] ?? { switches: 0, cpu: 0 };
        return [thread, (n.switches - old.switches) / elapsed, ((n.cpu - old.cpu) / elapsed) * 100];
      })
      .filter(([, rate, share]) => rate >= 0.5 || share >= 0.05)
      .sort((a, b) => b[2] - a[2] || b[1] - a[1]);
    const wakeups = perThread.reduce((sum, [, rate]) => sum + rate, 0);
    console.log(`${name} (${pid}) while recording two 48 kHz sources for ${elapsed.toFixed(1)} s: ` +
      `${(((after.run - was.run) / elapsed) * 100).toFixed(3)} % of one core run ` +
      `(${(((after.cpu - was.cpu) / elapsed) * 100).toFixed(3)} % in tick-sampled utime + stime), ` +
      `${wakeups.toFixed(1)} wake-ups/s ` +
      `(${perThread.slice(0, 8).map(([t, r, c]) => `${t} ${r.toFixed(1)}/s ${c.toFixed(2)} %`).join(', ')})`);
  }
} finally {
  for (const child of players) child.kill();
  floor?.kill();
  await env.endProgramEnv({ session, driver, service, dir });
}
