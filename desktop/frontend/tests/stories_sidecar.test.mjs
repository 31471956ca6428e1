// The agent setup card: the registration lines survive a real shell and a real TOML reader, and the
// switches act only through the backend's commands.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openStories } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const status = (fields = {}) => ({
  path: '/opt/kivo/kivo-desktop-mcp', server_name: 'kivo-stories', claude: 'registered', codex: 'missing',
  claude_command: 'added', codex_command: null, hook: 'off', codex_instructions: 'off', ...fields,
});

async function mount(p, hookOff = false) {
  await p.page.evaluate((off) => {
    let host = document.getElementById('card-under-test');
    if (!host) {
      host = document.createElement('div');
      host.id = 'card-under-test';
      document.body.append(host);
    }
    host.dataset.hookOff = off ? 'true' : 'false';
    return renderSidecarHelp(host);
  }, hookOff);
}

test('the Claude Code line survives /bin/sh and the Codex lines parse with a TOML reader', async () => {
  const p = await openStories(h);
  const paths = [
    '/opt/kivo/kivo-desktop-mcp',
    "/home/a b/it's $HOME `x` \"q\" \\n/kivo-desktop-mcp",
    'C:\\Program Files\\Kivo\\kivo-desktop-mcp.exe',
    '/tmp/odd\tname\u0001\u007f/ünï/kivo',
  ];
  for (const path of paths) {
    const [claude, codex] = await p.page.evaluate((s) => [sidecarClaudeLine(s), sidecarCodexLines(s)], status({ path }));
    assert.ok(claude.startsWith('claude mcp add --scope user kivo-stories -- '));
    const args = execFileSync('/bin/sh', ['-c', claude.replace(/^claude /, "printf '%s\\0' ")]).toString('utf8').split('\0').slice(0, -1);
    assert.deepEqual(args, ['mcp', 'add', '--scope', 'user', 'kivo-stories', '--', path]);
    const parsed = JSON.parse(execFileSync('python3', ['-c', 'import sys, tomllib, json; print(json.dumps(tomllib.loads(sys.stdin.read())))'], { input: codex.join('\n') + '\n' }).toString());
    assert.deepEqual(parsed, { mcp_servers: { 'kivo-stories': { command: path } } });
  }
  const plain = await p.page.evaluate(() => sidecarClaudeLine({ server_name: 'kivo-stories', path: '/opt/kivo/kivo-desktop-mcp' }));
  assert.equal(plain, 'claude mcp add --scope user kivo-stories -- /opt/kivo/kivo-desktop-mcp');
  const spaced = await p.page.evaluate(() => sidecarClaudeLine({ server_name: 'kivo-stories', path: '/opt/my kivo/mcp' }));
  assert.equal(spaced, "claude mcp add --scope user kivo-stories -- '/opt/my kivo/mcp'");
  await p.close();
});

test('the card draws each agent, refuses the hook on this platform in place of its button, and keeps the other switches', async () => {
  const windowsRefusal = 'The Claude Code stop hook isn’t available on Windows yet. Your /story-seed command and the kivo-stories tools work as usual.';
  // The backend's refusal carries the Windows word; the member reads the Linux one.
  const shownRefusal = 'The Claude Code stop hook isn’t available on Linux yet. Your /story-seed command and the kivo-stories tools work as usual.';
  let current = status({ hook: 'something-new', claude_app_present: true, claude_app: 'missing' });
  const p = await openStories(h, {
    answers: {
      story_sidecar_status: () => current,
      story_sidecar_set: ({ feature, on }) => {
        if (feature === 'hook' && on) throw windowsRefusal;
        current = { ...current, [feature]: on ? (feature === 'claude_app' ? 'registered' : 'on') : 'off' };
        return null;
      },
    },
  });
  await mount(p);
  const card = '#card-under-test';
  assert.match(await p.page.textContent(card), /Run this once in a terminal:/);
  assert.equal(await p.page.textContent(`${card} [data-sidecar-line="claude"]`), 'claude mcp add --scope user kivo-stories -- /opt/kivo/kivo-desktop-mcp');
  assert.match(await p.page.textContent(card), /\/story-seed is added\./);
  assert.equal(await p.page.textContent(`${card} [data-sidecar-switch="hook"]`), 'Turn on');
  assert.equal(await p.page.$(`${card} [data-sidecar-switch="codex_instructions"]`), null, 'no Codex switch while Codex is not registered and the switch is off');
  await p.page.click(`${card} [data-sidecar-switch="hook"]`);
  await p.page.waitForSelector(`${card} [data-sidecar-error="switch:hook"]`);
  assert.equal(await p.page.textContent(`${card} [data-sidecar-error="switch:hook"]`), shownRefusal);
  await p.page.click(`${card} [data-sidecar-switch="claude_app"]`);
  await eventually(async () => (await p.page.textContent(`${card} [data-sidecar-switch="claude_app"]`)) === 'Remove from the Claude app', 'the app switch');
  assert.deepEqual(p.commands('story_sidecar_set').at(-1).args, { feature: 'claude_app', on: true });
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.sidecarSwitch), 'claude_app');
  assert.equal(await p.page.textContent('#stories-announce'), 'Kivo in the Claude app is on.');
  assert.equal(await p.page.textContent(`${card} [data-sidecar-error="switch:hook"]`), shownRefusal, 'the refusal stays until Check again');

  // The workspace switched the ask off, but the hook is still in Claude Code's settings.
  current = status({ hook: 'elsewhere' });
  await p.page.click(`${card} [data-sidecar-check]`);
  await mount(p, true);
  assert.match(await p.page.textContent(card), /couldn’t take it out of Claude Code’s settings/);
  await p.page.click(`${card} [data-sidecar-switch="hook"]`);
  await eventually(() => p.commands('story_sidecar_set').some((c) => c.args.feature === 'hook' && c.args.on === false), 'taken out');
  assert.equal(await p.page.$(`${card} [data-sidecar-agent="claude_app"]`), null, 'a build without claude_app_present shows no Claude app block');
  // The Claude app does not run on Linux: without its folder the card offers no install.
  current = status({ claude_app_present: false, claude_app: 'missing' });
  await mount(p);
  assert.equal(await p.page.$(`${card} [data-sidecar-agent="claude_app"]`), null, 'no Claude app row on Linux without the app');
  assert.doesNotMatch(await p.page.textContent(card), /Install the Claude app/);

  current = null;
  await mount(p);
  assert.match(await p.page.textContent(card), /This is set up from Kivo for Linux\./);
  current = status({ path: '' });
  await mount(p);
  assert.match(await p.page.textContent(card), /doesn’t include the story-seed helper/);
  await p.close();
});
