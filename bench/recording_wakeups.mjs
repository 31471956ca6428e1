// CPU and wake-ups of a recording, whole process: the capture engine (capture_probe) records the
// microphone and the call audio through a private PulseAudio with two 48 kHz null sinks and
// transcribes to the realtime stand-in over a local websocket. Speech-like noise plays into both
// sinks. After a short settling time the script reads the probe's /proc counters for the measured
// span: utime + stime as a share of one core, and voluntary context switches of all its threads
// per second (each one a wake-up). Goal: at most 0.5 % of one core over 60 s.
//
//   node bench/recording_wakeups.mjs [PROBE] [SECONDS]
//
// PROBE defaults to build/desktop/capture/capture_probe, SECONDS to 60. Run outside a test
// session, it starts one (tools/test-env/run) for the private PulseAudio. KIVO_BENCH_SILENT=1
// records silence; KIVO_BENCH_PERF=FILE records a perf profile of the probe over the span.

import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const probe = resolve(process.argv[2] ?? join(root, 'build/desktop/capture/capture_probe'));
const seconds = Number(process.argv[3] ?? 60);

if (!process.env.KIVO_TEST_ENV_INSIDE) {
  const run = spawnSync(join(root, 'tools/test-env/run'),
    [process.execPath, fileURLToPath(import.meta.url), probe, String(seconds)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;

function firstLine(child, pattern) {
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = line.match(pattern);
      if (match) resolveLine(match);
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnfile} ended (${code}) before ${pattern}`)));
  });
}

// utime + stime in seconds and voluntary context switches summed over the live threads.
function counters(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
  let switches = 0;
  const byThread = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      const n = Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]);
      switches += n;
      byThread[`${status.match(/^Name:\s+(.*)$/m)[1]}/${task}`] = n;
    } catch {
      // the thread ended between the listing and the read
    }
  }
  return { cpu, switches, byThread };
}

// Noise shaped in bursts, like speech, as 48 kHz stereo 16-bit PCM for pacat.
function noise(secondsOfAudio) {
  const frames = 48000 * secondsOfAudio;
  const buffer = Buffer.alloc(frames * 4);
  let seed = 12345;
  for (let i = 0; i < frames; i++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const burst = Math.floor(i / 24000) % 3 !== 2 ? 6000 : 0;
    const v = Math.round(((seed / 0x7fffffff) * 2 - 1) * burst);
    buffer.writeInt16LE(v, i * 4);
    buffer.writeInt16LE(v, i * 4 + 2);
  }
  return buffer;
}

function player(sink) {
  const child = spawn('pacat', ['--playback', '-d', sink, '--rate=48000', '--channels=2',
    '--format=s16le', '--latency-msec=200'], { stdio: ['pipe', 'ignore', 'ignore'] });
  const chunk = noise(3);
  const feed = () => { if (child.stdin.write(chunk)) setImmediate(feed); };
  child.stdin.on('drain', feed);
  child.stdin.on('error', () => {});
  feed();
  return child;
}

const server = spawn(process.execPath, [join(root, 'tools/fake-service/realtime/server.mjs'),
  '--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: 'ek_test' } });
const [, port] = await firstLine(server, /^listening (\d+)/);
const players = process.env.KIVO_BENCH_SILENT ? [] : [player('spk'), player('mic')];

const recorder = spawn(probe, [`ws://127.0.0.1:${port}/v1/realtime`],
  { stdio: ['pipe', 'pipe', 'ignore'] });
await firstLine(recorder, /^(live|failed.*)$/).then(([line]) => {
  if (line !== 'live') throw new Error(`the recording did not start: ${line}`);
});
await new Promise((r) => setTimeout(r, 3000));

const profiler = process.env.KIVO_BENCH_PERF
  ? spawn('perf', ['record', '--call-graph', process.env.KIVO_BENCH_PERF_GRAPH ?? 'fp', '-o', process.env.KIVO_BENCH_PERF, '-p', String(recorder.pid),
    '--', 'sleep', String(seconds)], { stdio: 'ignore' })
  : null;
const before = counters(recorder.pid);
const startedAt = process.hrtime.bigint();
await new Promise((r) => setTimeout(r, seconds * 1000));
const after = counters(recorder.pid);
const elapsed = Number(process.hrtime.bigint() - startedAt) / 1e9;

if (profiler) await new Promise((r) => profiler.on('exit', r));
recorder.stdin.end('stop\n');
await new Promise((r) => recorder.on('exit', r));
for (const child of [...players, server]) child.kill();

const cpuShare = ((after.cpu - before.cpu) / elapsed) * 100;
const wakeups = (after.switches - before.switches) / elapsed;
const perThread = Object.entries(after.byThread)
  .map(([name, n]) => `${name} ${((n - (before.byThread[name] ?? 0)) / elapsed).toFixed(1)}/s`);
console.log(`recording two 48 kHz sources for ${elapsed.toFixed(1)} s: ` +
  `${cpuShare.toFixed(3)} % of one core, ${wakeups.toFixed(1)} wake-ups/s (${perThread.join(', ')})` +
  ` (goal: at most 0.5 %)`);
