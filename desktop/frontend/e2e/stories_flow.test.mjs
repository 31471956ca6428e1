// Story sources end to end in the real kivo-desktop, driven through WebKitWebDriver inside a
// private desktop session: the member signs in and switches on notes from this machine in the
// page; a coding agent (the official MCP SDK client) saves a seed through the real
// kivo-desktop-mcp; the seed shows in the inbox cleaned up; the member rewrites the client's name,
// reads the note in the confirm sheet and sends it; the service stand-in receives exactly that
// text, and the secret planted in the seed never reaches it.
//
//   tools/test-env/run node --test desktop/frontend/e2e/stories_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_DESKTOP_MCP set (CTest sets them)

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, startStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const companion = process.env.KIVO_DESKTOP_MCP;
const TENANT = '01HZX3K4M5N6P7Q8R9S0T1V2W3';
const MEMBER = '01HZX3K4M5N6P7Q8R9S0T1V2W4';
// Planted in the seed: an OpenAI-style key the cleaning must take out, and the client name the
// stand-in's word list blocks until the member rewrites it.
const SECRET = 'sk-e2eCanary7f3k2Q9xLmN4pR8sT1vW';
const CLIENT = 'Globex';

let dir;
let service;
let driver;
let session;

function dataFolder() {
  return path.join(process.env.XDG_DATA_HOME, 'team.kivo.desktop');
}

// The member the stand-in signs in: a workspace with Stories on, whose desktop source the service
// reports as on exactly while the member's consent is given.
function storiesMember() {
  const record = service.members['u-ada'];
  record.id = MEMBER;
  record.tenant_id = TENANT;
  record.capabilities.stories = true;
  Object.defineProperty(record.capabilities, 'story_sources', {
    enumerable: true,
    get: () => service.stories.consent.ready === true,
  });
  service.stories.consent = {
    ...service.stories.consent, ready: false, granted: false, desktop_source_enabled: false, version: null,
  };
}

// Everything the page sent the stand-in, as one text.
function everythingSent() {
  return JSON.stringify(service.log.map((entry) => entry.body ?? null));
}

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  assert.ok(companion, 'KIVO_DESKTOP_MCP names the companion');
  assert.ok(process.env.KIVO_TEST_ENV_INSIDE, 'runs inside tools/test-env/run (it writes the desktop\'s https handler)');
  ({ dir, service } = await startStandIn('stories-flow-'));
  storiesMember();
  installBrowser(dir, program);
  driver = await startDriver();
  session = await openProgram(driver, program, service.origin);
}, { timeout: 90000 });

after(() => endProgramEnv({ session, driver, service, dir }));

const page = (script, args = []) => session.execute(script, args);
// Finds and clicks again when a redraw replaced the element between the two.
const click = (css) => until(css, async () => {
  await session.click(await session.find(css));
  return true;
});
// Library, then its Story sources button: opening the inbox refreshes it.
async function openInbox() {
  await click('[data-nav="library"]');
  await until('the Story sources button', () => page(`const b = document.querySelector('[data-story-tool="sources"]'); return !!b && !b.hidden && b.offsetParent !== null;`));
  await click('[data-story-tool="sources"]');
  await until('the inbox to load', () => page("return stories.screen === 'sources' && !stories.sources.loading;"));
}

test('the member signs in and switches on notes from this machine', { timeout: 90000 }, async () => {
  await until('the sign-in gate', () => page("return !document.querySelector('#signin-gate').hidden;"));
  await click('#signin-slack');
  await until('the sign-in to finish', () =>
    page("return typeof getToken === 'function' && !!getToken() && document.querySelector('#signin-gate').hidden;"), 30000);
  await until('Stories to switch on', () => page('return stories.enabled === true && !!stories.sources.owner;'));
  await openInbox();
  await click('[data-consent="on"]');
  const [put] = await until('the consent PUT', () => {
    const found = service.requests('stories/consent', 'PUT');
    return found.length ? found : null;
  });
  assert.equal(put.body.version, service.stories.consent.current_version);
  assert.equal(put.body.capture_prompts, true);
  // The page signs the store in as ready again, which tells the companion whose seeds to keep.
  await until('the switch file', () => existsSync(path.join(dataFolder(), 'stories-sources.enabled')), 30000);
  await until('the consent card to go', () => page(`return stories.sources.ready === true && !document.querySelector('[data-consent="on"]');`), 30000);
});

test('a seed the agent saves shows in the inbox cleaned up', { timeout: 90000 }, async () => {
  const transport = new StdioClientTransport({ command: companion, env: { ...process.env }, stderr: 'pipe' });
  const client = new Client({ name: 'claude-code', version: '1.0.0' });
  await client.connect(transport);
  try {
    const saved = await client.callTool({
      name: 'save_story_seed',
      arguments: {
        title: 'Faster billing export',
        what_happened: `Moved the ${CLIENT} billing export to a streaming writer; the test key ${SECRET} was in the old config.`,
        why_it_mattered: 'The nightly export finishes in four minutes instead of forty.',
        via: 'ask',
      },
    });
    assert.equal(saved.isError, false, JSON.stringify(saved));
  } finally {
    await client.close();
  }

  // Opening the inbox again refreshes it, which takes in the queued seed.
  await openInbox();
  const row = await until('the seed in the inbox', async () => {
    const found = await page("const n = (stories.sources.snap && stories.sources.snap.notes || []).find((x) => x.title === 'Faster billing export'); return n && document.querySelector('[data-note-row]') ? n : null;");
    if (found) return found;
    throw new Error(await page('return JSON.stringify({ screen: stories.screen, ready: stories.sources.ready, notice: stories.sources.notice, snap: stories.sources.snap });'));
  }, 30000);
  assert.equal(row.source, 'mcp_seed');
  assert.equal(row.needs_eye, true, 'the client name waits for the member');
  assert.match(row.text, /the \[client\] billing export/);
  assert.match(row.text, /the test key ‹redacted› was/);
  const shown = await page(`return document.querySelector('section.view[data-view="stories"]').textContent;`);
  for (const text of [row.text, shown]) {
    assert.ok(!text.includes(SECRET), 'the key never shows');
    assert.ok(!text.includes(CLIENT), 'the client name never shows');
  }
  // Nothing left the machine while the note was made.
  assert.ok(!service.requests('stories/work-notes', 'POST').length);
});

test('the member rewrites it, reads it, and sends exactly that', { timeout: 90000 }, async () => {
  const id = await page("return stories.sources.snap.notes.find((x) => x.title === 'Faster billing export').id;");
  await click(`[data-open-note="${id}"]`);
  await click(`[data-edit="${id}"]`);
  const edited = await until('the edit form', () => page(`const field = document.querySelector('#stories-edit-text');
    if (!field) return null;
    field.value = field.value.replace('[client]', 'a customer');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return field.value;`));
  assert.ok(!edited.includes('[client]'));
  await click('form[data-stories-form="edit"] button[type="submit"]');
  const note = await until('the edit to be kept', () =>
    page('const n = stories.sources.snap.notes.find((x) => x.id === arguments[0]); return n && !n.needs_eye && !stories.sources.editing ? n : null;', [id]));
  assert.match(note.text, /a customer billing export/);

  await click(`[data-drawer-send="${id}"]`);
  // The sheet shows the note whole; Send opens once it has been in view long enough to count as read.
  await until('the note to be read', () => page("const b = document.querySelector('[data-confirm-send]'); return b && !b.disabled;"), 30000);
  const sheet = await page("return document.querySelector('.stories-confirm').textContent;");
  assert.ok(sheet.includes('a customer billing export'));
  await click('[data-confirm-send]');
  await until('the countdown', () => page("return stories.sources.inbox.countdown && stories.sources.inbox.countdown.phase === 'counting';"));
  assert.equal(service.requests('stories/work-notes', 'POST').length, 0, 'nothing goes during the countdown');
  // Run the countdown out now rather than waiting its ten seconds.
  await page(`const countdown = stories.sources.inbox.countdown;
    clearTimeout(countdown.timer);
    storiesCountdownFire(stories.sources, countdown);`);
  const [post] = await until('the upload', () => {
    const found = service.requests('stories/work-notes', 'POST');
    return found.length ? found : null;
  }, 30000);
  await until('the sent toast', () => page("return stories.sources.inbox.countdown === null || stories.sources.inbox.countdown.phase === 'sent';"));

  assert.equal(post.body.notes.length, 1);
  const [sent] = post.body.notes;
  assert.equal(sent.title, 'Faster billing export');
  assert.equal(sent.body, note.text, 'the service gets the text the member read');
  assert.equal(post.body.consent_version, service.stories.consent.current_version);
  assert.equal(service.requests('stories/work-notes', 'POST').length, 1);
  const all = everythingSent();
  assert.ok(!all.includes(SECRET), 'the planted key never reaches the service');
  assert.ok(!all.includes(CLIENT), 'the client name never reaches the service');
  await until('the note to leave the inbox', () =>
    page('return !stories.sources.snap.notes.some((x) => x.id === arguments[0]);', [id]), 30000);
});
