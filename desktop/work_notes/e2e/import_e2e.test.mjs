// Bringing in earlier work in the real kivo-desktop, driven through WebKitWebDriver inside a
// private desktop session (tools/test-env/run). The home holds Claude Code transcripts of work in a
// real git repository, a stand-in `gh` leads PATH and answers the search and the reads of merged
// pull requests, and a Claude chat export lies in Downloads. The page's bridge runs the estimate
// and the import, then the export is picked through the real file chooser (typed into with xdotool)
// and imported with progress events; every note comes out with the blocked client word replaced,
// and running either import again adds nothing.
//
//   tools/test-env/run node --test desktop/work_notes/e2e/import_e2e.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { makeRepo } from './home_fixture.mjs';

const program = process.env.KIVO_DESKTOP;
const home = process.env.HOME;
const account = { tenantId: '01HZX3K4M5N6P7Q8R9S0T1V2W3', memberId: '01HZX3K4M5N6P7Q8R9S0T1V2W4' };
const day = 86400;
const nowSecs = () => Math.floor(Date.now() / 1000);
const utc = (secs) => new Date(secs * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
const exportPath = path.join(home, 'Downloads', 'claude-export.zip');

let driver;
let session;

// `gh` answers the merged-pull-request search from search.json and `pr view URL` from
// view-NUMBER.json, as the real one prints them.
function ghStandIn() {
  const bin = path.join(home, 'gh-bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(
    path.join(bin, 'gh'),
    `#!/bin/sh
D='${bin}'
case "$1 $2" in
"search prs") cat "$D/search.json" ;;
"pr view") f="$D/view-$(basename "$3").json"; [ -f "$f" ] && cat "$f" || exit 1 ;;
*) exit 1 ;;
esac
`,
  );
  chmodSync(path.join(bin, 'gh'), 0o755);
  const pr = (n, repo = 'acme/app') => `https://github.com/${repo}/pull/${n}`;
  const merged = (n, closed, repo) => ({
    number: n, title: 't', url: pr(n, repo), closedAt: utc(closed), repository: { nameWithOwner: repo ?? 'acme/app' },
  });
  const now = nowSecs();
  writeFileSync(
    path.join(bin, 'search.json'),
    JSON.stringify([merged(1, now - day), merged(2, now - 2 * day), merged(7, now - day, 'other/lib')]),
  );
  const titles = { 1: 'Retry the acme billing export', 2: 'Show acme export failures to the member' };
  for (const [n, title] of Object.entries(titles)) {
    writeFileSync(
      path.join(bin, `view-${n}.json`),
      JSON.stringify({
        number: Number(n), title, body: 'The acme export now retries after a time-out.', baseRefName: 'main',
        headRefName: `feature-${n}`, mergedAt: utc(now - Number(n) * day), url: pr(n),
      }),
    );
  }
  process.env.PATH = `${bin}:${process.env.PATH}`;
}

function sessionsFixture() {
  const repo = path.join(home, 'work', 'app');
  makeRepo(repo, 'git@github.com:acme/app.git');
  const folder = path.join(home, '.claude', 'projects', '-work-app');
  mkdirSync(folder, { recursive: true });
  // One session worth a note, and one with too few prompts that is only remembered.
  for (const [name, prompts, age] of [['long', 6, 2 * day], ['short', 3, 3 * day]]) {
    const lines = [];
    for (let i = 0; i < prompts; i++) {
      lines.push({
        type: 'user', cwd: repo, gitBranch: `work-${name}`, timestamp: `2026-12-01T10:0${i}:00Z`, uuid: `${name}${i}`,
        message: { role: 'user', content: `please make the acme export step ${i} write csv files` },
      });
    }
    lines.push({
      type: 'assistant', cwd: repo, gitBranch: `work-${name}`, timestamp: '2026-12-01T10:59:00Z',
      message: { role: 'assistant', content: [{ type: 'text', text: 'The acme export writes CSV now.' }] },
    });
    const file = path.join(folder, `${name}.jsonl`);
    writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    const modified = new Date((nowSecs() - age) * 1000);
    utimesSync(file, modified, modified);
  }
}

// A Claude export in its real layout: conversations.json (a `chat_messages` list per chat),
// projects.json and users.json, zipped with deflate.
function exportFixture() {
  const created = utc(nowSecs() - 3 * day);
  const chat = (uuid, prompts) => ({
    uuid, name: `Chat ${uuid}`, created_at: created, updated_at: created,
    chat_messages: Array.from({ length: prompts }, (_, i) => [
      { uuid: `${uuid}-h${i}`, sender: 'human', text: `Help me tidy the acme billing export, step ${i}`, created_at: created },
      { uuid: `${uuid}-a${i}`, sender: 'assistant', content: [{ type: 'text', text: `Done ${i}` }], created_at: created },
    ]).flat(),
  });
  // A long chat with one ask: about 9 MiB of answers that do not compress far, so reading the
  // export reports its progress twice (every 4 MiB).
  const long = chat('c4', 1);
  for (let i = 0; i < 200; i++) {
    long.chat_messages.push({
      uuid: `c4-x${i}`, sender: 'assistant', created_at: created,
      content: [{ type: 'text', text: randomBytes(34000).toString('base64') }],
    });
  }
  const members = {
    'conversations.json': JSON.stringify([chat('c1', 6), chat('c2', 7), chat('c3', 2), long]),
    'projects.json': '[]',
    'users.json': '[{"uuid":"u1"}]',
  };
  mkdirSync(path.dirname(exportPath), { recursive: true });
  const made = spawnSync(
    'python3',
    ['-c', `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in json.load(sys.stdin).items():
        z.writestr(name, data)`, exportPath],
    { input: JSON.stringify(members), maxBuffer: 64 * 1024 * 1024 },
  );
  assert.equal(made.status, 0, String(made.stderr));
}

async function invoke(command, args) {
  const answer = await session.invoke(command, args);
  assert.ok(!('error' in answer), `${command}: ${answer.error}`);
  return answer.value;
}

function assertRedacted(notes) {
  assert.ok(notes.length > 0);
  for (const note of notes) assert.doesNotMatch(`${note.title}\n${note.text}`, /acme/i, JSON.stringify(note));
}

const chooserTitle = 'Choose your Claude or ChatGPT export';
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 20000 }).trim();
const chooserShown = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', chooserTitle]).status === 0;

// Picks `file` in the program's file chooser once it shows: the location field takes the path, and
// Return accepts it (again while the field's completion holds the first one). A slow chooser (a
// sanitizer build's) can miss the first keys while its location field opens, so the path is typed
// afresh over the field's whole text each round.
async function chooseInFileDialog(file) {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const window = xdotool('search', '--sync', '--onlyvisible', '--name', chooserTitle).split('\n')[0];
  xdotool('windowfocus', '--sync', window);
  for (let round = 0; round < 5 && chooserShown(); round++) {
    xdotool('key', '--clearmodifiers', 'ctrl+l');
    await pause(300 * (round + 1));
    xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('type', '--delay', '10', file);
    // Return only once the field has taken every key: on an early one the chooser opens what the
    // field holds so far.
    await pause(1500);
    for (let presses = 0; presses < 4 && chooserShown(); presses++) {
      xdotool('key', 'Return');
      await pause(300);
    }
  }
  assert.equal(chooserShown(), false, 'the file chooser took the path');
}

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  ghStandIn();
  sessionsFixture();
  exportFixture();
  driver = await startDriver();
  session = await driver.newSession({ binary: program });
  await invoke('story_sources_sign_in', { ...account, ready: true, generation: 1 });
  const hash = createHash('sha256').update('s:acme').digest('hex');
  await invoke('story_sources_set_terms', {
    ...account,
    terms: { version: 'v1', salt: 's', max_ngram: 1, terms: [{ hash, action: 'block' }], keep_code_paths: false },
  });
}, { timeout: 60000 });

after(async () => {
  await session?.close();
  await driver?.stop();
});

const choices = { days: 30, sessions: true, prs: true, otherRepos: false };

test('the estimate counts sessions and merged pull requests, then the import brings them in once', async () => {
  const estimate = await invoke('story_sources_import_estimate', choices);
  assert.deepEqual(estimate, { sessions: 2, prs: 2, other_repo_prs: 1, total: 4, room: 200, gh: 'ok' });

  const { outcome, snapshot } = await invoke('story_sources_import', { ...choices, ...account });
  assert.equal(outcome.gh, 'ok');
  assert.equal(outcome.prs, 2);
  assert.equal(outcome.sessions, 1);
  assert.equal(outcome.added, 3);
  assert.equal(outcome.other_repo_prs, 1);
  assert.equal(outcome.total, 4);
  assert.equal(outcome.more, false);
  assert.equal(outcome.room, 197);
  assert.equal(snapshot.notes.length, 3);
  assertRedacted(snapshot.notes);
  assert.deepEqual(snapshot.notes.filter((n) => n.source_label === 'PR').map((n) => n.reference).sort(), ['PR #1', 'PR #2']);

  const again = await invoke('story_sources_import', { ...choices, ...account });
  assert.equal(again.outcome.added, 0);
  assert.deepEqual(again.snapshot.notes.map((n) => n.id).sort(), snapshot.notes.map((n) => n.id).sort());
  assert.equal((await invoke('story_sources_import_estimate', choices)).total, 0);
});

test('a chat export picked in the file chooser becomes redacted notes, with progress on the page', async () => {
  await session.execute(
    `window.__pick = null;
     window.kivo.invoke('story_sources_export_pick', {}).then(
       (value) => { window.__pick = { value }; }, (error) => { window.__pick = { error: String(error) }; });`,
  );
  await chooseInFileDialog(exportPath);
  const picked = await session.waitFor('return window.__pick;', [], { timeoutMs: 30000 });
  assert.ok(!('error' in picked), picked.error);
  assert.equal(picked.value.name, 'claude-export.zip');
  assert.equal(picked.value.error, null);
  assert.equal(picked.value.info.vendor, 'claude');
  assert.equal(picked.value.room, 197);

  await session.record('story-export-progress');
  const window = { from: nowSecs() - 30 * day, to: nowSecs(), projects: null, includeUnfiled: true, ...account };
  const { outcome, export_error: exportError, snapshot } = await invoke('story_sources_export_import', window);
  assert.equal(exportError, null);
  assert.equal(outcome.vendor, 'claude');
  assert.equal(outcome.added, 2);
  assert.equal(outcome.short, 2);
  assert.equal(outcome.unreadable, 0);
  assert.equal(snapshot.notes.length, 5);
  assertRedacted(snapshot.notes);

  const progress = await session.waitFor(
    `const heard = window.__kivoE2e['story-export-progress']; return heard.length >= 2 ? heard : undefined;`,
  );
  assert.equal(progress.length, 2, JSON.stringify(progress));
  for (const { read, total } of progress) assert.ok(read >= 4194304 && read <= total, JSON.stringify(progress));

  const again = await invoke('story_sources_export_import', window);
  assert.equal(again.outcome.added, 0);
  assert.equal(again.snapshot.notes.length, 5);
});
