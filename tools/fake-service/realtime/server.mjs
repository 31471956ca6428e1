// A stand-in for the realtime speech-to-text websocket, for end-to-end runs of kivo-desktop.
//
// It speaks the protocol the desktop client uses: the client offers the subprotocols "realtime" and
// "openai-insecure-api-key.<credential>"; it sends input_audio_buffer.append (base64 PCM16, 24 kHz
// mono), input_audio_buffer.commit and input_audio_buffer.clear; each commit is acknowledged with
// input_audio_buffer.committed and transcribed with a delta and a completed event.
// With --recognize, each commit is transcribed from the audio received (PocketSphinx, see
// recognizer.mjs): one delta per word, then the completed event; otherwise with the scripted text.
// With --keep-audio DIR, the audio of each commit is written to DIR/<commit number>.pcm (the
// samples as received, 16-bit little-endian) before the commit is answered, so a test can check
// what reached the service.
//
//   KIVO_FAKE_REALTIME_CREDENTIAL=ek_... node server.mjs [--port 0]
//                   [--tls-cert server.pem --tls-key server.key]
//                   [--transcript "heard {n}"] [--refuse-commits 1,3] [--fail-commits 2]
//                   [--handshake-delay-ms 0] [--silent] [--recognize] [--keep-audio DIR]
//
// The credential a client must offer comes from the environment, never from the command line,
// where every local user can read it; the stand-in does not start without one.
//
// It prints "listening <port>" once it accepts connections. Lines on standard input steer it:
//   drop          close every socket without a close frame
//   silent on|off stop or resume answering commits
//   stall on|off  stop or resume reading from sockets accepted from now on
//   send <json>   send a raw event to every socket
//   stats         print {"handshakes","refused","commits","samples","close_frames"} as one line
// It listens on the loopback address alone, on 127.0.0.1 and ::1 (loopback.mjs).

import { createServer as createHttps } from 'node:https';
import { createServer as createHttp } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

import { listenOnLoopback, listenProblem } from '../loopback.mjs';
import { SpeechRecognizer, deltasOf } from './recognizer.mjs';

function parseArgs(argv) {
  const options = {
    port: 0,
    credential: process.env.KIVO_FAKE_REALTIME_CREDENTIAL ?? '',
    transcript: 'heard {n}',
    refuse: new Set(),
    fail: new Set(),
    handshakeDelayMs: 0,
    silent: false,
    recognize: false,
    keepAudio: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const next = () => argv[++i];
    switch (arg) {
      case '--port': options.port = Number(next()); break;
      case '--tls-cert': options.cert = next(); break;
      case '--tls-key': options.key = next(); break;
      case '--transcript': options.transcript = next(); break;
      case '--refuse-commits': next().split(',').forEach((n) => options.refuse.add(Number(n))); break;
      case '--fail-commits': next().split(',').forEach((n) => options.fail.add(Number(n))); break;
      case '--handshake-delay-ms': options.handshakeDelayMs = Number(next()); break;
      case '--silent': options.silent = true; break;
      case '--recognize': options.recognize = true; break;
      case '--keep-audio': options.keepAudio = next(); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
if (!options.credential) {
  process.stderr.write('realtime stand-in: KIVO_FAKE_REALTIME_CREDENTIAL names no credential\n');
  process.exit(2);
}
const stats = { handshakes: 0, refused: 0, commits: 0, samples: 0, close_frames: 0 };
let silent = options.silent;
let stall = false;
const sockets = new Set();

const tls = options.cert ? { cert: readFileSync(options.cert), key: readFileSync(options.key) } : null;
const createServer = () => (tls ? createHttps(tls) : createHttp());

const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has('realtime') ? 'realtime' : false),
});

function upgrade(request, socket, head) {
  const offered = String(request.headers['sec-websocket-protocol'] || '')
    .split(',')
    .map((p) => p.trim());
  if (!offered.includes('realtime') || !offered.includes(`openai-insecure-api-key.${options.credential}`)) {
    stats.refused++;
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  setTimeout(() => {
    wss.handleUpgrade(request, socket, head, (ws) => wss.emit('connection', ws, request));
  }, options.handshakeDelayMs);
}

function send(ws, event) {
  if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(event));
}

function answerCommit(ws, number, samples, heard) {
  const itemId = `item_${number}`;
  send(ws, { type: 'input_audio_buffer.committed', item_id: itemId, previous_item_id: null });
  if (options.refuse.has(number)) {
    send(ws, {
      type: 'conversation.item.input_audio_transcription.failed',
      item_id: itemId,
      error: { type: 'insufficient_quota', code: 'insufficient_quota', message: 'quota exceeded', param: null },
    });
    return;
  }
  if (options.fail.has(number)) {
    send(ws, {
      type: 'conversation.item.input_audio_transcription.failed',
      item_id: itemId,
      error: { type: 'server_error', code: 'audio_unintelligible', message: 'failed', param: null },
    });
    return;
  }
  if (heard) {
    heard.then((text) => {
      for (const delta of deltasOf(text))
        send(ws, { type: 'conversation.item.input_audio_transcription.delta', item_id: itemId, content_index: 0, delta });
      send(ws, { type: 'conversation.item.input_audio_transcription.completed', item_id: itemId, content_index: 0, transcript: text });
    }, (error) => {
      process.stderr.write(`realtime stand-in: ${error.message}\n`);
      send(ws, {
        type: 'conversation.item.input_audio_transcription.failed',
        item_id: itemId,
        error: { type: 'server_error', code: 'transcription_failed', message: 'the recogniser stopped', param: null },
      });
    });
    return;
  }
  const text = options.transcript.replace('{n}', String(number)).replace('{samples}', String(samples));
  send(ws, { type: 'conversation.item.input_audio_transcription.delta', item_id: itemId, content_index: 0, delta: text.slice(0, 5) });
  send(ws, { type: 'conversation.item.input_audio_transcription.completed', item_id: itemId, content_index: 0, transcript: text });
}

wss.on('connection', (ws) => {
  stats.handshakes++;
  sockets.add(ws);
  let segmentSamples = 0;
  let segmentAudio = []; // kept only with --keep-audio
  const recognizer = options.recognize ? new SpeechRecognizer() : null;
  if (stall) ws._socket.pause();
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let event;
    try {
      event = JSON.parse(data.toString('utf8'));
    } catch {
      send(ws, { type: 'error', error: { type: 'invalid_request_error', code: 'invalid_json', message: 'not JSON', param: null } });
      return;
    }
    switch (event.type) {
      case 'input_audio_buffer.append': {
        const bytes = Buffer.from(String(event.audio || ''), 'base64');
        segmentSamples += Math.floor(bytes.length / 2);
        stats.samples += Math.floor(bytes.length / 2);
        recognizer?.append(bytes);
        if (options.keepAudio) segmentAudio.push(bytes);
        break;
      }
      case 'input_audio_buffer.clear':
        segmentSamples = 0;
        segmentAudio = [];
        recognizer?.clear();
        break;
      case 'input_audio_buffer.commit': {
        if (segmentSamples === 0) {
          send(ws, {
            type: 'error',
            error: { type: 'invalid_request_error', code: 'input_audio_buffer_commit_empty', message: 'buffer empty', param: null },
          });
          break;
        }
        const number = ++stats.commits;
        const samples = segmentSamples;
        segmentSamples = 0;
        if (options.keepAudio) writeFileSync(path.join(options.keepAudio, `${number}.pcm`), Buffer.concat(segmentAudio));
        segmentAudio = [];
        // The recogniser closes its utterance even when the answer is held back.
        const heard = recognizer?.commit();
        heard?.catch(() => {});
        if (!silent) answerCommit(ws, number, samples, heard);
        break;
      }
      default:
        break;
    }
  });
  ws.on('close', (code) => {
    sockets.delete(ws);
    recognizer?.close();
    if (code !== 1006) stats.close_frames++;
  });
  ws.on('error', () => {
    sockets.delete(ws);
    recognizer?.close();
  });
});

createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, ...rest] = line.trim().split(' ');
  const argument = rest.join(' ');
  if (command === 'drop') {
    for (const ws of sockets) ws.terminate();
    sockets.clear();
  } else if (command === 'silent') {
    silent = argument === 'on';
  } else if (command === 'stall') {
    stall = argument === 'on';
  } else if (command === 'send') {
    for (const ws of sockets) if (ws.readyState === ws.OPEN) ws.send(argument);
  } else if (command === 'stats') {
    process.stdout.write(`${JSON.stringify(stats)}\n`);
  }
}).on('close', () => process.exit(0));

// A port that cannot be listened on ends the stand-in with one line that names it.
listenOnLoopback(createServer, options.port).then((servers) => {
  for (const server of servers) server.on('upgrade', upgrade);
  process.stdout.write(`listening ${servers[0].address().port}\n`);
}, (error) => {
  process.stderr.write(`realtime stand-in: cannot listen on port ${options.port}: ${listenProblem(error)}\n`);
  process.exit(1);
});
