// The README's recipe for letting Kivo hear speech, played as the README says: its two commands
// run as they stand (only their file moved into this test's folder) into the virtual microphone
// "kivo-mic" of a PulseAudio server, set up by scripts/run's own tools/run/virtual-microphone,
// recorded by Kivo's own capture path (capture_probe: devices, mixer, resampler, segmenter and
// realtime client) and transcribed by the realtime stand-in's recogniser.
//
// The recogniser is approximate, so the test first measures it: the recipe's own audio, as Kivo
// would send it over the microphone's faint room noise, decoded offline. What it hears there is its
// own error, and the only difference from the written words a try may show. Anything else is audio
// lost or changed on the way: 200 ms cut before "see you" is heard as "we have a problem to
// tomorrow", 200 ms cut at a segment's start as "have a problem see you tomorrow". Every try
// must also reach the service as one whole segment, with no audio dropped, spilled or replayed,
// and the room noise must keep the microphone from ever going exactly silent, as a real one never
// does, or Kivo warns that it can't hear it.
//
//   KIVO_CAPTURE_PROBE=build/desktop/capture/capture_probe node --test tools/fake-service/realtime/speech_recipe.test.mjs
//   (CTest sets it)

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { endProcesses } from '../../e2e/processes.mjs';
import { SpeechRecognizer } from './recognizer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const virtualMicrophone = path.join(here, '../../run/virtual-microphone');
const probe = process.env.KIVO_CAPTURE_PROBE;
const TRIES = 3;
const OFFLINE_TRIES = 3;
const RATE = 24000; // what Kivo sends: 16-bit mono PCM at 24 kHz
const TO_RAW = ['-r', String(RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw'];
// Kivo commits a segment once its speech has paused this long (the segmenter's shortest pause).
const COMMIT_PAUSE_SECONDS = 0.6;
// Speech is louder than this (RMS of 10 ms, as a share of full scale: about -40 dBFS); the room
// noise (about -66 dBFS) never is.
const SPEECH_LEVEL = 0.01;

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

// The seconds from the first to the last 10 ms of speech in 16-bit PCM at 24 kHz: audio lost
// anywhere inside the speech makes it shorter.
function speechSeconds(pcm) {
  const window = RATE / 100;
  const loud = [];
  for (let at = 0; at + 2 * window <= pcm.length; at += 2 * window) {
    let sum = 0;
    for (let i = 0; i < window; i++) sum += pcm.readInt16LE(at + 2 * i) ** 2;
    if (Math.sqrt(sum / window) / 32768 > SPEECH_LEVEL) loud.push(at / (2 * window));
  }
  return loud.length ? (loud.at(-1) + 1 - loud[0]) / 100 : 0;
}

const words = (text) => text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean).join(' ');

// How many words must be put in, taken out or changed to turn one hearing into the other.
function wordDistance(a, b) {
  const x = a.split(' ').filter(Boolean);
  const y = b.split(' ').filter(Boolean);
  let row = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const next = [i];
    for (let j = 1; j <= y.length; j++) {
      next.push(Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1)));
    }
    row = next;
  }
  return row[y.length];
}

let dir;
let env;
let pulse;
let roomNoise;
let realtime;
let realtimePort;
let kept; // the folder where the stand-in keeps each commit's audio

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
  kept = path.join(dir, 'committed');
  mkdirSync(kept);
  realtime = spawn(process.execPath, [path.join(here, 'server.mjs'), '--recognize', '--keep-audio', kept], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: 'ek_test' },
  });
  realtime.lines = linesOf(realtime);
  realtimePort = Number(/^listening (\d+)$/.exec(await realtime.lines.waitFor(/^listening \d+$/))[1]);
});

after(async () => {
  // PulseAudio writes into its runtime folder as it ends: every process this test started is ended
  // and waited for before the folder goes.
  await endProcesses([realtime?.pid, roomNoise, pulse?.pid].filter(Boolean));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// What the recogniser itself hears of the recipe's audio, decoded offline as Kivo would send it:
// at 24 kHz, over fresh room noise each time (pink noise at the virtual microphone's own level),
// followed by the pause that ends a segment.
async function ownHearings(wav) {
  const noiseLevel = /pinknoise vol (\S+)/.exec(readFileSync(virtualMicrophone, 'utf8'))?.[1];
  assert.ok(noiseLevel, 'the virtual microphone names the level of its room noise');
  const padded = path.join(dir, 'offline.wav');
  const noise = path.join(dir, 'offline-noise.wav');
  const raw = path.join(dir, 'offline.raw');
  execFileSync('sox', [wav, padded, 'pad', '0', String(COMMIT_PAUSE_SECONDS + 0.1)]);
  const seconds = execFileSync('soxi', ['-D', padded], { encoding: 'utf8' }).trim();
  const rate = execFileSync('soxi', ['-r', padded], { encoding: 'utf8' }).trim();
  const recognizer = new SpeechRecognizer();
  const hearings = new Set();
  try {
    await recognizer.ready;
    for (let i = 0; i < OFFLINE_TRIES; i++) {
      execFileSync('sox', ['-n', '-r', rate, '-c', '1', noise, 'synth', seconds, 'pinknoise', 'vol', noiseLevel]);
      execFileSync('sox', ['-m', padded, noise, ...TO_RAW, raw]);
      recognizer.append(readFileSync(raw));
      hearings.add(words(await recognizer.commit()));
    }
  } finally {
    recognizer.close();
  }
  return hearings;
}

// The drop counters of a recording's diagnostics, and what each must read here.
const WHOLE = {
  segments_committed: 1, // the recipe's sentences pause for less than a commit's pause
  segments_forced: 0,
  mic_dropped_seconds: 0,
  system_dropped_seconds: 0,
  backlog_dropped_seconds: 0,
  spilled_seconds: 0,
  replayed_seconds: 0,
  reconnects: 0,
  lines_dropped: 0,
  bleed_dropped: 0,
  failed_segments: 0,
  rejected_commits: 0,
  stranded_tail: 0,
};

test('the README\'s speech recipe, played into the virtual microphone, comes back through Kivo\'s capture path whole and heard as the recogniser hears it offline, and the microphone is never silent', { timeout: 240000 }, async () => {
  const { commands, spoken } = readmeRecipe();
  const wav = path.join(dir, 'hello.wav');
  const recipe = commands.map((line) => line.replaceAll('/tmp/hello.wav', wav));
  execFileSync('bash', ['-c', ['set -euo pipefail', recipe[0]].join('\n')], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const own = await ownHearings(wav);
  const recipeSpeech = speechSeconds(execFileSync('sox', [wav, ...TO_RAW, '-'], { maxBuffer: 1 << 26 }));
  assert.ok(recipeSpeech > 1, `the recipe speaks: ${recipeSpeech} s`);

  const script = ['set -euo pipefail', ...recipe].join('\n');
  const silentSeconds = [];
  const warnings = [];
  const tries = []; // what each try heard and how its audio went, for the failure's message
  const seen = new Set();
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
    // The whole seconds the microphone gave exact silence: five in a row bring the warning.
    const diagnostics = JSON.parse((await recording.events.waitFor(/^diagnostics /)).slice('diagnostics '.length));
    silentSeconds.push(diagnostics.mic_zero_seconds);
    // What reached the service, commit by commit.
    const committed = readdirSync(kept).filter((name) => !seen.has(name)).sort((a, b) => parseInt(a, 10) - parseInt(b, 10));
    committed.forEach((name) => seen.add(name));
    const segments = committed.map((name) => readFileSync(path.join(kept, name)))
      .map((pcm) => ({ seconds: pcm.length / 2 / RATE, speech_seconds: speechSeconds(pcm) }));
    const counters = Object.fromEntries(Object.keys(WHOLE).map((key) => [key, diagnostics[key]]));
    tries.push({ heard: words(lines.map((line) => line.text).join(' ')), segments, counters, committed_seconds: diagnostics.committed_seconds });
    warnings.push(...recording.events.seen.filter((line) => line.startsWith('event capture-warning ')));
  }
  const report = JSON.stringify({ spoken, own: [...own], recipe_speech_seconds: recipeSpeech, tries });
  assert.deepEqual(silentSeconds, Array(TRIES).fill(0));
  assert.deepEqual(warnings, []);
  for (const { segments, counters, committed_seconds } of tries) {
    assert.deepEqual(counters, WHOLE, `nothing dropped: ${report}`);
    assert.equal(segments.length, 1, `one segment reached the service: ${report}`);
    // Kivo's own count of what it committed is what the service received.
    const received = segments.reduce((sum, { seconds }) => sum + seconds, 0);
    assert.equal(committed_seconds, Math.floor(received), `committed as counted: ${report}`);
    const [{ seconds, speech_seconds }] = segments;
    assert.ok(seconds >= recipeSpeech + COMMIT_PAUSE_SECONDS, `the segment holds the speech and the pause that ended it: ${report}`);
    // A 10 ms window at either end may fall under the speech level on its own; audio lost is more.
    assert.ok(speech_seconds >= recipeSpeech - 0.03, `the speech arrived whole: ${report}`);
  }
  // The room noise is drawn afresh for every hearing, and with it the approximate recogniser may
  // change a word ("a" for "that"), or, once in a while, run a few together ("whichever" for "we
  // have a") though every sample arrived (checked above). Audio lost or garbled on the way changes
  // every try alike.
  const misheard = tries.filter(({ heard }) => ![...own].some((mine) => wordDistance(mine, heard) <= 1));
  assert.ok(misheard.length <= 1, `heard as the recogniser hears the recipe itself: ${report}`);
});
