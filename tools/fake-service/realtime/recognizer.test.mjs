// The realtime stand-in in --recognize mode: speech made by espeak-ng and sent as the desktop
// client sends it comes back as the words that were said, a delta per word, then the final text.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

import { deltasOf } from './recognizer.mjs';

const server = fileURLToPath(new URL('./server.mjs', import.meta.url));
let dir;
let child;
let port;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'kivo-recognizer-'));
  child = spawn(process.execPath, [server, '--recognize'], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, KIVO_FAKE_REALTIME_CREDENTIAL: 'ek_words' },
  });
  port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the stand-in exited (${code})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });
});

after(() => {
  child?.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// 24 kHz mono 16-bit PCM of a phrase, as the client's mixer produces it.
function speech(phrase, name) {
  const wav = path.join(dir, `${name}.wav`);
  const raw = path.join(dir, `${name}.raw`);
  execFileSync('espeak-ng', ['-v', 'en-us', '-w', wav, phrase]);
  execFileSync('sox', [wav, '-r', '24000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
  return readFileSync(raw);
}

function connect() {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/v1/realtime`, ['realtime', 'openai-insecure-api-key.ek_words']);
  ws.events = [];
  ws.on('message', (data) => ws.events.push(JSON.parse(data.toString('utf8'))));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Waits for the events `check` picks out. A slow decoder only makes this take longer: the bound is the
// test's own time-out.
function until(ws, check) {
  return new Promise((resolve) => {
    const look = () => {
      const found = check(ws.events);
      if (found) {
        ws.off('message', look);
        resolve(found);
      }
    };
    ws.on('message', look);
    look();
  });
}

function sendSpeech(ws, pcm) {
  // Chunks of at most 2 s, as the client's outbox cuts them.
  for (let at = 0; at < pcm.length; at += 96000)
    ws.send(JSON.stringify({ type: 'input_audio_buffer.append', audio: pcm.subarray(at, at + 96000).toString('base64') }));
}

const completedOf = (events) => events.filter((e) => e.type === 'conversation.item.input_audio_transcription.completed');

test('espeak-ng speech comes back as the words that were said, per commit and in order', { timeout: 300000 }, async () => {
  const ws = await connect();
  // Each segment is answered before the next one is sent, so however slowly the decoder runs, what
  // a transcript holds can come only from its own segment. The phrases are ones the model hears the
  // same through noise and small changes of level and timing: a longer sentence such as "the meeting
  // starts at ten" came back as other words on another processor, whose floating point differs.
  sendSpeech(ws, speech('hello world', 'first'));
  ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  await until(ws, (events) => completedOf(events).length === 1);
  // Audio that a clear abandons is not heard in the next segment.
  sendSpeech(ws, speech('sprint planning', 'dropped'));
  ws.send(JSON.stringify({ type: 'input_audio_buffer.clear' }));
  sendSpeech(ws, speech('see you tomorrow', 'second'));
  ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  const completed = await until(ws, (events) => (completedOf(events).length === 2 ? completedOf(events) : null));
  ws.close();
  assert.deepEqual(completed.map((e) => e.item_id), ['item_1', 'item_2']);
  const [first, second] = completed.map((e) => e.transcript);
  assert.match(first, /\bhello\b.*\bworld\b/, first);
  assert.match(second, /\bsee you tomorrow\b/, second);
  assert.doesNotMatch(second, /sprint|planning/, second);
  for (const event of completed) {
    const deltas = ws.events.filter((e) => e.type === 'conversation.item.input_audio_transcription.delta' && e.item_id === event.item_id);
    assert.ok(deltas.length > 1, 'a delta per word');
    assert.equal(deltas.map((e) => e.delta).join(''), event.transcript);
    const committed = ws.events.findIndex((e) => e.type === 'input_audio_buffer.committed' && e.item_id === event.item_id);
    assert.ok(committed >= 0 && committed < ws.events.indexOf(deltas[0]), 'committed comes before the deltas');
  }
});

test('a microphone\'s faint noise, cleared between utterances, leaves the next one heard as it was said', { timeout: 120000 }, async () => {
  // What a microphone in a quiet room gives while nobody speaks (repeatable noise: sox -R), which
  // the client clears, then the README's speech recipe over the same noise, committed.
  const raw = (name) => path.join(dir, `${name}.raw`);
  const toRaw = ['-r', '24000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw'];
  execFileSync('sox', ['-R', '-n', ...toRaw, raw('quiet'), 'synth', '1.3', 'pinknoise', 'vol', '-60dB']);
  const said = path.join(dir, 'said.wav');
  execFileSync('bash', ['-c', `espeak-ng -v en-us+klatt -s 175 --stdout "We have a problem. See you tomorrow." | sox - ${said} pad 0.5`]);
  const under = path.join(dir, 'under.wav');
  const seconds = execFileSync('soxi', ['-D', said], { encoding: 'utf8' }).trim();
  execFileSync('sox', ['-R', '-n', '-r', '22050', '-c', '1', under, 'synth', seconds, 'pinknoise', 'vol', '-60dB']);
  execFileSync('sox', ['-R', '-m', said, under, ...toRaw, raw('spoken')]);

  const ws = await connect();
  sendSpeech(ws, readFileSync(raw('quiet')));
  ws.send(JSON.stringify({ type: 'input_audio_buffer.clear' }));
  sendSpeech(ws, readFileSync(raw('spoken')));
  ws.send(JSON.stringify({ type: 'input_audio_buffer.commit' }));
  const [completed] = await until(ws, (events) => (completedOf(events).length === 1 ? completedOf(events) : null));
  ws.close();
  assert.equal(completed.transcript, 'we have a problem see you tomorrow');
});

test('deltas are the words with the space before them', () => {
  const cases = [['', []], ['hello', ['hello']], ['hello world  now', ['hello', ' world', '  now']]];
  for (const [text, expected] of cases) {
    assert.deepEqual(deltasOf(text), expected);
    assert.equal(deltasOf(text).join(''), text);
  }
});
