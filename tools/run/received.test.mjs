// tools/run/received.mjs against a real service stand-in: it lists the captures the stand-in took,
// with their names, notes and heard lines, finds the stand-in scripts/run names, and gets nothing
// from the control route without the run's key.
//
//   node --test received.test.mjs

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startFakeService } from '../fake-service/server.mjs';
import { apiCaller } from '../fake-service/test_client.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'received.mjs');
let service;
let folder;
let named;
let meetings;

// The stand-in read back from its kept state, as scripts/run starts it again: each capture's recap is
// written, and one that came without a title is named from it.
before(async () => {
  folder = mkdtempSync(path.join(os.tmpdir(), 'kivo-received-'));
  const stateDir = path.join(folder, 'service-state');
  const first = await startFakeService({ stateDir });
  const bearer = first.tokenFor('u-ada');
  const line = (speaker, text, at) => JSON.stringify({ speaker, text, at });
  const captures = [
    { client_capture_uuid: 'cap-1', kind: 'meeting', visibility: 'workspace', title: 'Board prep', started_at: '2026-12-16T09:00:00Z', ended_at: '2026-12-16T09:01:05Z', duration_seconds: 65, notes: '- call Grace\n\n- book the room', transcript_jsonl: [line('me', 'We have a problem.', 1.5), line('them', 'See you tomorrow.', 62)].join('\n') },
    { client_capture_uuid: 'cap-2', kind: 'note', visibility: 'private', started_at: '2026-12-16T10:00:00Z', duration_seconds: 9, transcript_jsonl: line('me', 'we ship on Friday. Grace owns the deck.', 2) },
    { client_capture_uuid: 'cap-3', kind: 'note', visibility: 'private', started_at: '2026-12-16T10:30:00Z', duration_seconds: 3, transcript_jsonl: '' },
    { client_capture_uuid: 'cap-4', kind: 'note', visibility: 'private', title: 'Gone', started_at: '2026-12-16T11:00:00Z', duration_seconds: 4, transcript_jsonl: line('me', 'Scratch that.', 0) },
  ];
  try {
    const call = apiCaller(first, bearer);
    for (const capture of captures) assert.equal((await call('POST', 'captures', capture)).status, 201);
  } finally {
    await first.close();
  }
  service = await startFakeService({ stateDir });
  named = ['--origin', service.origin, '--run-key-file', service.runKeyFile, '--cacert', service.certPath];
  meetings = [...service.state.captures.values()].map((c) => c.meetingId);
  assert.equal((await apiCaller(service, bearer)('DELETE', `meetings/${meetings[3]}`)).status, 204);
});

after(async () => {
  await service?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

function received(args, env = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [script, ...args], { env: { ...process.env, TZ: 'UTC', ...env } }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

const listing = () => [
  `4 captures on the stand-in at ${service.origin}`,
  '',
  'Board prep · meeting, workspace · Wed 16 Dec, 09:00 · 65 s · recap done',
  `  capture cap-1, meeting ${meetings[0]}, member u-ada`,
  '  notes:',
  '    - call Grace',
  '    - book the room',
  '  heard:',
  '    0:01 me: We have a problem.',
  '    1:02 them: See you tomorrow.',
  '',
  'We ship on Friday · note, private · Wed 16 Dec, 10:00 · 9 s · recap done',
  `  capture cap-2, meeting ${meetings[1]}, member u-ada`,
  '  notes: none',
  '  heard:',
  '    0:02 me: we ship on Friday. Grace owns the deck.',
  '',
  'Untitled capture · note, private · Wed 16 Dec, 10:30 · 3 s · recap nothing_heard',
  `  capture cap-3, meeting ${meetings[2]}, member u-ada`,
  '  notes: none',
  '  heard: nothing',
  '',
  'Gone · note, private · Wed 16 Dec, 11:00 · 4 s · deleted by the member',
  `  capture cap-4, meeting ${meetings[3]}, member u-ada`,
  '  notes: none',
  '  heard:',
  '    0:00 me: Scratch that.',
  '',
].join('\n');

test('lists every capture the stand-in took, from a stand-in named on the command line or by scripts/run', async () => {
  const stateHome = path.join(folder, 'state');
  mkdirSync(path.join(stateHome, 'kivo-run'), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(stateHome, 'kivo-run', 'stand-in.json'), JSON.stringify({ origin: service.origin, run_key_file: service.runKeyFile, certificate: service.certPath }), { mode: 0o600 });
  // [how the stand-in is found, the environment]
  const cases = [
    [named, {}],
    [[], { XDG_STATE_HOME: stateHome }],
  ];
  for (const [args, env] of cases) {
    const run = await received(args, env);
    assert.deepEqual(run, { code: 0, stdout: listing(), stderr: '' }, JSON.stringify(env));
  }
});

test('says what is missing when no stand-in is named or it refuses the key', async () => {
  const wrongKey = path.join(folder, 'wrong-key');
  writeFileSync(wrongKey, 'f'.repeat(64) + '\n', { mode: 0o600 });
  // [arguments, the environment, what it says]
  const cases = [
    [[], { XDG_STATE_HOME: path.join(folder, 'nothing-runs') }, 'received: no scripts/run is running: start it first, or name a stand-in with --origin, --run-key-file and --cacert\n'],
    [['--origin', service.origin], {}, 'received: usage: tools/run/received.mjs [--origin URL --run-key-file FILE --cacert FILE]\n'],
    [named.map((arg) => (arg === service.runKeyFile ? wrongKey : arg)), {}, `received: the stand-in at ${service.origin} answered 403\n`],
  ];
  for (const [args, env, said] of cases) assert.deepEqual(await received(args, env), { code: 1, stdout: '', stderr: said });
});

test('the control route that lists captures asks for the run\'s key', async () => {
  const status = (headers) => new Promise((resolve, reject) => {
    https.get(`${service.origin}/__fake/captures`, { ca: readFileSync(service.certPath), headers }, (response) => {
      response.resume();
      resolve(response.statusCode);
    }).on('error', reject);
  });
  assert.deepEqual([await status({}), await status({ 'x-kivo-run-key': 'not the key' })], [401, 403]);
});
