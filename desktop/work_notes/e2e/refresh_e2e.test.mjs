// Story sources in the real kivo-desktop, driven through WebKitWebDriver inside a private desktop
// session (tools/test-env/run: Xvfb, private D-Bus, temporary HOME). The home holds a Claude Code
// transcript of work in a real git repository, and stand-in `claude` and `codex` programs lead
// PATH: the agents probe at start-up finds both, and a refresh turns the session into a note whose
// client word the workspace's word list blocks.
//
//   tools/test-env/run node --test desktop/work_notes/e2e/refresh_e2e.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { makeRepo } from './home_fixture.mjs';

const program = process.env.KIVO_DESKTOP;
const home = process.env.HOME;
const account = { tenantId: '01HZX3K4M5N6P7Q8R9S0T1V2W3', memberId: '01HZX3K4M5N6P7Q8R9S0T1V2W4' };

let driver;
let session;

function agentStandIns() {
  const bin = path.join(home, 'agent-bin');
  mkdirSync(bin, { recursive: true });
  for (const [name, version] of [['claude', '2.0.14 (Claude Code)'], ['codex', 'codex-cli 0.50.0']]) {
    writeFileSync(path.join(bin, name), `#!/bin/sh\necho '${version}'\n`);
    chmodSync(path.join(bin, name), 0o755);
  }
  // Codex counts as signed in with an auth file in its home.
  mkdirSync(path.join(home, '.codex'), { recursive: true });
  writeFileSync(path.join(home, '.codex', 'auth.json'), '{"tokens":{}}');
  // A relative entry first: it must never be searched.
  process.env.PATH = `agent-bin::${bin}:${process.env.PATH}`;
}

function sessionFixture(branch = 'main', name = 'session.jsonl') {
  const repo = path.join(home, 'work', 'app');
  if (branch === 'main') makeRepo(repo, 'git@github.com:acme/app.git');
  const lines = [];
  for (let i = 0; i < 6; i++) {
    lines.push({
      type: 'user', cwd: repo, gitBranch: branch, timestamp: `2026-12-01T10:0${i}:00Z`, uuid: `u${i}`,
      message: { role: 'user', content: `please make the acme export step ${i} write csv files` },
    });
  }
  lines.push({
    type: 'assistant', cwd: repo, gitBranch: branch, timestamp: '2026-12-01T10:59:00Z',
    message: { role: 'assistant', content: [{ type: 'text', text: 'The acme export writes CSV now.' }] },
  });
  const folder = path.join(home, '.claude', 'projects', '-work-app');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, name);
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  const anHourAgo = new Date(Date.now() - 3600 * 1000);
  utimesSync(file, anHourAgo, anHourAgo);
}

async function invoke(command, args) {
  const answer = await session.invoke(command, args);
  assert.ok(!('error' in answer), `${command}: ${answer.error}`);
  return answer.value;
}

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  agentStandIns();
  sessionFixture();
  // gh, where installed, is signed out: the private home holds no gh configuration, and no token
  // reaches the program.
  for (const name of ['GH_TOKEN', 'GITHUB_TOKEN', 'GH_CONFIG_DIR']) delete process.env[name];
  driver = await startDriver();
  session = await driver.newSession({ binary: program });
}, { timeout: 60000 });

after(async () => {
  await session?.close();
  await driver?.stop();
});

test('the agents probe at start-up finds both agents', async () => {
  await invoke('story_sources_sign_in', { ...account, ready: true, generation: 1 });
  const deadline = Date.now() + 30000;
  let list;
  do {
    list = await invoke('story_sources_list');
    if (list.claude_available && list.codex_available) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  } while (Date.now() < deadline);
  assert.equal(list.claude_available, true);
  assert.equal(list.codex_available, true);
});

test('a refresh turns the session into a redacted note', async () => {
  const hash = createHash('sha256').update('s:acme').digest('hex');
  await invoke('story_sources_set_terms', {
    ...account,
    terms: { version: 'v1', salt: 's', max_ngram: 1, terms: [{ hash, action: 'block' }], keep_code_paths: false },
  });
  const snapshot = await invoke('story_sources_refresh', { prompts: false });
  assert.equal(snapshot.notes.length, 1, JSON.stringify(snapshot.notes));
  const [note] = snapshot.notes;
  assert.equal(note.project, 'app');
  assert.equal(note.tool, 'Claude Code');
  assert.match(note.text, /\[client\]/);
  assert.doesNotMatch(`${note.title}\n${note.text}`, /acme/i);
  // A second refresh finds nothing new.
  const again = await invoke('story_sources_refresh', { prompts: false });
  assert.deepEqual(again.notes.map((n) => n.id), [note.id]);
});

// gh that is installed but not signed in looks no pull request up: a session on a feature branch
// becomes a note at once instead of waiting on the pending shelf.
test('with gh signed out, a session on a feature branch becomes a note at once', async () => {
  sessionFixture('feature/export', 'feature.jsonl');
  const snapshot = await invoke('story_sources_refresh', { prompts: false });
  assert.equal(snapshot.notes.length, 2, JSON.stringify(snapshot.notes));
  assert.ok(snapshot.notes.every((n) => n.project === 'app'));
});
