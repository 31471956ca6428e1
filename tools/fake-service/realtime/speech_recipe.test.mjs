// The README's recipe for letting Kivo hear speech, played as the README says: its two commands
// run as they stand (only their file moved into this test's folder) into the virtual microphone
// "kivo-mic" of a PulseAudio server, set up by scripts/run's own tools/run/virtual-microphone,
// recorded by Kivo's own capture path (capture_probe: devices, mixer, resampler, segmenter and
// realtime client) and transcribed by the realtime stand-in's recogniser. Every try must reach the
// service whole (no audio dropped on the way) and the words must come back as written over the
// microphone's faint room noise; the recogniser is approximate and the noise differs each time, so
// one try in three may mishear a word, never more. That noise must keep the microphone from ever
// going exactly silent, as a real one never does, or Kivo warns that it can't hear it.
//
//   KIVO_CAPTURE_PROBE=build/desktop/capture/capture_probe node --test tools/fake-service/realtime/speech_recipe.test.mjs
//   (CTest sets it)

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const virtualMicrophone = path.join(here, '../../run/virtual-microphone');
const probe = process.env.KIVO_CAPTURE_PROBE;
const TRIES = 3;

// The indented lines under the README's "Letting Kivo hear speech".
function readmeRecipe() {
  const readme = readFileSync(path.join(here, '../../../README.md'), 'utf8');
  const start = readme.indexOf('**Letting Kivo hear speech**');
  assert.ok(start >= 0, 'the README has its speech recipe');
  const lines = readme.slice(start).split('\n');
  const first = lines.findIndex((line) => line.startsWith('    '));
  const end = lines.findIndex((line, i) => i > first && !line.startsWith('    '));
  const commands = lines.slice(first, end).map((line) => line.trim());
  const spoken = /"([^"]+)"/.exec(commands[0])?.[1];
  assert.ok(spoken, `a sentence to speak in ${commands[0]}`);
  return { commands, spoken };
}

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean).join(' ');

let dir;
let env;
let pulse;
let roomNoise;
let realtime;
let realtimePort;

// Lines of a child's output as they come; `waitFor` resolves with the `count`-th line that matches.
function linesOf(child, stream = child.stdout) {
  const seen = [];
  const waiters = [];
  createInterface({ input: stream }).on('line', (line) => {
    seen.push(line);
    for (const waiter of waiters.splice(0)) if (!waiter(line)) waiters.push(waiter);
  });
  return {
    seen,
    waitFor(pattern, count = 1) {
      const found = seen.filter((line) => pattern.test(line));
      if (found.length >= count) return Promise.resolve(found[count - 1]);
      let left = count - found.length;
      return new Promise((resolve, reject) => {
        child.once('exit', (code) => reject(new Error(`exited (${code}) before ${pattern}: ${seen.join(' | ')}`)));
        waiters.push((line) => pattern.test(line) && --left === 0 && (resolve(line), true));
      });
    },
  };
}

before(async () => {
  assert.ok(probe, 'KIVO_CAPTURE_PROBE names the capture probe');
  dir = mkdtempSync(path.join(tmpdir(), 'kivo-speech-recipe-'));
  const runtime = path.join(dir, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  mkdirSync(path.join(dir, 'home'));
  // A sound server of this test's own, which every command below reaches and no other.
  env = {
    ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: path.join(runtime, 'pulse'),
    PULSE_SERVER: `unix:${path.join(runtime, 'pulse', 'native')}`,
  };
  delete env.DISPLAY;
  pulse = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '-L', 'module-native-protocol-unix'], { env, stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try {
      execFileSync('pactl', ['info'], { env, stdio: 'ignore' });
      break;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  // The virtual microphone (and speaker) as scripts/run makes them.
  roomNoise = Number(execFileSync(virtualMicrophone, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim());

  // The capture probe offers the credential "ek_test".
  realtime = spawn(process.execPath, [path.join(here, 'server.mjs'), '--recognize'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: 'ek_test' },
  });
  realtime.lines = linesOf(realtime);
  realtimePort = Number(/^listening (\d+)$/.exec(await realtime.lines.waitFor(/^listening \d+$/))[1]);
});

after(() => {
  realtime?.kill();
  try {
    if (roomNoise) process.kill(roomNoise);
  } catch {
    // The noise had ended already.
  }
  pulse?.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the README\'s speech recipe, played into the virtual microphone, comes back through Kivo\'s capture path as written, and the microphone is never silent', { timeout: 240000 }, async () => {
  const { commands, spoken } = readmeRecipe();
  const wav = path.join(dir, 'hello.wav');
  const script = ['set -euo pipefail', ...commands.map((line) => line.replaceAll('/tmp/hello.wav', wav))].join('\n');
  const heard = [];
  const silentSeconds = [];
  const warnings = [];
  const tries = []; // what each try heard and how its audio went, for the failure's message
  for (let i = 0; i < TRIES; i++) {
    // A recording of its own each time: a fresh connection, so a fresh recogniser.
    const recording = spawn(probe, [`ws://127.0.0.1:${realtimePort}/v1/realtime`], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    recording.lines = linesOf(recording);
    recording.events = linesOf(recording, recording.stderr);
    await recording.lines.waitFor(/^live$/);
    // A second of recording with nothing played, as a member's New note begins: a bare null sink
    // gives exact zeros here, and Kivo clears what it sent of it before the words come.
    await recording.events.waitFor(/^event capture-level /, 8);
    execFileSync('bash', ['-c', script], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    // The silence after the sentences ends the segment; its words come as the recogniser gets to
    // them (slowly on a busy machine), and then the recording stops, as a member would stop it.
    await recording.events.waitFor(/^event capture-partial /);
    recording.stdin.write('stop\n');
    await recording.lines.waitFor(/^end$/);
    const lines = recording.lines.seen.filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
    heard.push(lines.map((line) => line.text).join(' '));
    // The whole seconds the microphone gave exact silence: five in a row bring the warning.
    const diagnostics = JSON.parse((await recording.events.waitFor(/^diagnostics /)).slice('diagnostics '.length));
    silentSeconds.push(diagnostics.mic_zero_seconds);
    const { segments_committed, mic_dropped_seconds, backlog_dropped_seconds, spilled_seconds } = diagnostics;
    tries.push({ lines: lines.map((line) => line.text), segments_committed, mic_dropped_seconds, backlog_dropped_seconds, spilled_seconds });
    warnings.push(...recording.events.seen.filter((line) => line.startsWith('event capture-warning ')));
  }
  assert.deepEqual(silentSeconds, Array(TRIES).fill(0));
  assert.deepEqual(warnings, []);
  const report = JSON.stringify(tries);
  for (const { mic_dropped_seconds, backlog_dropped_seconds } of tries)
    assert.deepEqual({ mic_dropped_seconds, backlog_dropped_seconds }, { mic_dropped_seconds: 0, backlog_dropped_seconds: 0 }, report);
  assert.ok(heard.every((text) => words(text) !== ''), `every try heard the sentence: ${report}`);
  const misheard = heard.map(words).filter((text) => text !== words(spoken));
  assert.ok(misheard.length <= 1, `heard as written on all tries but one at most: ${report}`);
});
