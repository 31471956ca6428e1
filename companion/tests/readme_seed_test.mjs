// The README's command that saves a story seed without a coding agent, run as it stands (only the
// program's path moved to the build's) in a home whose Story sources are on: the program answers
// that the seed is saved, and the desktop side lists it from the member's queue.
//
// usage: node readme_seed_test.mjs <kivo-desktop-mcp> <kivo_seed_queue_dump>

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const [program, queueDump] = process.argv.slice(2).map((arg) => path.resolve(arg));
const readme = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../README.md');

// The indented lines under the README's "A story seed without a coding agent".
function readmeCommand() {
  const text = fs.readFileSync(readme, 'utf8');
  const start = text.indexOf('**A story seed without a coding agent.**');
  assert.ok(start >= 0, 'the README has its story-seed command');
  const lines = text.slice(start).split('\n');
  const first = lines.findIndex((line) => line.startsWith('    '));
  const end = lines.findIndex((line, i) => i > first && !line.startsWith('    '));
  return lines.slice(first, end).map((line) => line.trim()).join('\n');
}

test('the README\'s story-seed command saves a seed the desktop program lists', () => {
  assert.ok(program && queueDump, 'usage: readme_seed_test.mjs <program> <queue dump>');
  const command = readmeCommand();
  assert.ok(command.includes('build-run/desktop/kivo-desktop-mcp'), command);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-readme-seed-'));
  try {
    // Story sources on for one member, as the desktop program leaves it once the member agreed.
    const tenant = '01JF3E28JT97KB6CQ643DZVMXX';
    const member = '01JFM9S346Q3D25VT4F5V37E3S';
    const data = path.join(home, '.local', 'share', 'team.kivo.desktop');
    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(data, 'stories-sources.enabled'), `${tenant}/${member}\n`);

    const output = execFileSync('bash', ['-c', 'set -euo pipefail\n' + command.replaceAll('build-run/desktop/kivo-desktop-mcp', program)], {
      cwd: home, env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' }, encoding: 'utf8',
    });
    const replies = output.trim().split('\n').map((line) => JSON.parse(line));
    const saved = replies.find((reply) => reply.id === 2);
    assert.deepEqual(saved.result, { content: [{ type: 'text', text: 'Saved on this computer. Review it in Kivo → Story sources.' }], isError: false });

    const title = /"title":"([^"]+)"/.exec(command)[1];
    const listed = execFileSync(queueDump, [path.join(data, 'story-seeds', tenant, member)], { encoding: 'utf8' })
      .trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(listed.map(({ seed }) => [seed.title, seed.agent]), [[title, 'claude-code']]);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
