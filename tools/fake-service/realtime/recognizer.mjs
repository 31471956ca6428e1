// Transcribes what the realtime stand-in receives with a real offline recogniser: CMU PocketSphinx
// and its US English model (Debian's python3-pocketsphinx and pocketsphinx-en-us), run as a child
// process per connection by recognizer.py. Audio is fed as it arrives; a commit resolves with the
// words heard since the previous commit or clear.

import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const SCRIPT = fileURLToPath(new URL('./recognizer.py', import.meta.url));
const PYTHON = '/usr/bin/python3';
const MODEL = '/usr/share/pocketsphinx/model/en-us';

function frame(kind, payload = Buffer.alloc(0)) {
  const header = Buffer.alloc(5);
  header.write(kind, 0, 'latin1');
  header.writeUInt32BE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

export class SpeechRecognizer {
  constructor({ onFailure } = {}) {
    this.waiting = []; // resolvers of sent commits, oldest first
    this.failed = false;
    this.child = spawn(PYTHON, [SCRIPT], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, KIVO_SPEECH_MODEL: MODEL } });
    this.ready = new Promise((resolve) => (this.markReady = resolve));
    const fail = (reason) => {
      if (this.failed) return;
      this.failed = true;
      this.markReady();
      for (const { reject } of this.waiting.splice(0)) reject(new Error(reason));
      onFailure?.(reason);
    };
    this.child.on('error', (error) => fail(`recogniser did not start: ${error.message}`));
    this.child.on('exit', (code, signal) => fail(`recogniser stopped (${signal ?? code})`));
    this.child.stdin.on('error', () => {});
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (message.ready) this.markReady();
      else if (typeof message.final === 'string') this.waiting.shift()?.resolve(message.final);
    });
  }

  // `pcm`: 16-bit little-endian mono samples at 24 kHz, as the client sends them.
  append(pcm) {
    if (!this.failed && pcm.length) this.child.stdin.write(frame('A', pcm));
  }

  commit() {
    if (this.failed) return Promise.reject(new Error('recogniser stopped'));
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(frame('C'));
    });
  }

  clear() {
    if (!this.failed) this.child.stdin.write(frame('X'));
  }

  close() {
    this.failed = true;
    this.child.stdin.end();
    this.child.kill();
  }
}

// The words of a transcript as the deltas a streaming service would send: each word with the
// space before it, so that the deltas joined give the transcript back.
export function deltasOf(transcript) {
  return transcript.match(/\s*\S+\s*$|\s*\S+/g) ?? [];
}
