#!/usr/bin/env node
// Lists what the service stand-in received: each capture it holds, oldest first, with the name the
// service gave it, its recap's state, the member's typed notes and the lines it heard.
//
//   tools/run/received.mjs                       the stand-in of the scripts/run that runs now
//   tools/run/received.mjs --origin URL --run-key-file FILE --cacert FILE
//                                                 any stand-in (server.mjs prints all three)
//
// It asks the stand-in's control route, which wants the run's key: scripts/run names its stand-in
// in a file of its own 0700 folder ($XDG_STATE_HOME/kivo-run/stand-in.json, gone when the run
// ends), and the key is read from the run's 0600 file, never taken on the command line.

import { readFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { RUN_KEY_HEADER, readRunKey } from '../fake-service/run-key.mjs';

const USAGE = 'usage: tools/run/received.mjs [--origin URL --run-key-file FILE --cacert FILE]';

// The stand-in named on the command line, else the one the running scripts/run named.
function standIn(argv, env) {
  const named = {};
  for (let i = 0; i < argv.length; i += 2) {
    const option = { '--origin': 'origin', '--run-key-file': 'runKeyFile', '--cacert': 'certificate' }[argv[i]];
    if (!option || argv[i + 1] === undefined) throw new Error(USAGE);
    named[option] = argv[i + 1];
  }
  if (Object.keys(named).length) {
    if (Object.keys(named).length !== 3) throw new Error(USAGE);
    return named;
  }
  const stateHome = env.XDG_STATE_HOME && path.isAbsolute(env.XDG_STATE_HOME) ? env.XDG_STATE_HOME : path.join(os.homedir(), '.local/state');
  const file = path.join(stateHome, 'kivo-run', 'stand-in.json');
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    throw new Error('no scripts/run is running: start it first, or name a stand-in with --origin, --run-key-file and --cacert');
  }
  const { origin, run_key_file: runKeyFile, certificate } = JSON.parse(text);
  return { origin, runKeyFile, certificate };
}

function fetchCaptures({ origin, runKeyFile, certificate }) {
  const key = readRunKey(runKeyFile);
  const ca = readFileSync(certificate);
  return new Promise((resolve, reject) => {
    const request = https.get(new URL('/__fake/captures', origin), { ca, headers: { [RUN_KEY_HEADER]: key } }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => {
        if (response.statusCode !== 200) reject(new Error(`the stand-in at ${origin} answered ${response.statusCode}`));
        else resolve(JSON.parse(text).captures);
      });
    });
    request.on('error', (error) => reject(new Error(`the stand-in at ${origin} does not answer (${error.code ?? error.message})`)));
  });
}

const clock = (iso) => {
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? null : new Date(ms).toLocaleString('en-GB', { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
};
const offset = (seconds) => {
  const whole = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
};

// The listing, as lines of text.
function describeCaptures(captures, origin) {
  const out = [`${captures.length === 1 ? '1 capture' : `${captures.length} captures`} on the stand-in at ${origin}`];
  for (const c of captures) {
    const facts = [
      [c.kind, c.visibility].filter(Boolean).join(', '),
      clock(c.started_at),
      c.duration_seconds != null ? `${c.duration_seconds} s` : null,
      c.deleted ? 'deleted by the member' : `recap ${c.summary_status ?? 'none'}`,
    ].filter(Boolean);
    out.push('', `${c.title ?? 'Untitled capture'} · ${facts.join(' · ')}`, `  capture ${c.client_capture_uuid}, meeting ${c.meeting_id}, member ${c.member}`);
    const notes = c.notes.split('\n').filter((line) => line.trim());
    out.push(notes.length ? '  notes:' : '  notes: none');
    for (const line of notes) out.push(`    ${line}`);
    out.push(c.heard.length ? '  heard:' : '  heard: nothing');
    for (const line of c.heard) out.push(`    ${offset(line.at)} ${line.speaker}: ${line.text}`);
  }
  return out;
}

try {
  const where = standIn(process.argv.slice(2), process.env);
  const captures = await fetchCaptures(where);
  process.stdout.write(describeCaptures(captures, where.origin).join('\n') + '\n');
} catch (error) {
  process.stderr.write(`received: ${error.message}\n`);
  process.exit(1);
}
