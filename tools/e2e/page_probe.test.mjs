// The configured main window through the real shell, driven by WebKitWebDriver.
// Needs KIVO_PAGE_PROBE (the probe program) and runs inside tools/test-env/run.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startFakeService } from '../fake-service/server.mjs';
import { closeWindowByTitle, startDriver } from './webdriver.mjs';

const probe = process.env.KIVO_PAGE_PROBE;
let driver;
let session;
let service;

before(async () => {
  assert.ok(probe, 'KIVO_PAGE_PROBE names the probe program');
  // The local service stand-in with a fresh self-signed certificate, trusted as a development run
  // trusts it (scripts/run); the probe is built for the default https://localhost:8443 origin.
  service = await startFakeService({ port: 0 });
  process.env.KIVO_DEV_TRUSTED_CERT = service.certPath;
  driver = await startDriver();
  session = await driver.newSession({ binary: probe });
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await service?.close();
});

test('the page reaches the local service over its development certificate', async () => {
  const answer = await session.executeAsync(
    `const done = arguments[0];
     fetch(${JSON.stringify(service.origin)} + '/api/v1/me').then((r) => done(r.status), (e) => done(String(e)));`,
  );
  assert.equal(typeof answer, 'number', `the fetch failed: ${answer}`);
});

test('the main window shows the configured page at its configured size', async () => {
  assert.equal(await session.title(), 'Kivo');
  const rect = await session.windowRect();
  assert.equal(rect.width, 1360);
  assert.equal(rect.height, 860);
  await session.setWindowRect({ width: 300, height: 200 });
  const shrunk = await session.windowRect();
  assert.ok(shrunk.width >= 760 && shrunk.height >= 560, `shrunk to ${JSON.stringify(shrunk)}`);
});

test('the hashed script runs and the inline one does not', async () => {
  await session.waitFor("return document.documentElement.dataset.ready === 'true' || undefined;");
  const seen = await session.execute(
    'const d = document.documentElement.dataset; return { hashed: d.hashedScript || null, inline: d.inlineScript || null };',
  );
  assert.deepEqual(seen, { hashed: 'ran', inline: null });
  // The version pill shows "v1.46.0"; its accessible label carries the whole word.
  assert.equal(await session.execute('return document.getElementById("version").textContent;'), 'Version 1.46.0');
});

test('the bridge answers and refuses as the page sees it', async () => {
  assert.deepEqual(await session.invoke('app_platform'), { value: 'windows' });
  assert.deepEqual(await session.invoke('echo', { tenantId: 'x', n: 1 }), { value: { tenantId: 'x', n: 1 } });
  assert.deepEqual(await session.invoke('App_platform'), { error: 'Command App_platform not found' });
  const opened = await session.executeAsync(
    `const done = arguments[0];
     window.kivo.opener.openUrl('file:///etc/passwd').then(() => done('opened'), (error) => done(error));`,
  );
  assert.equal(opened, 'Only http and https links can be opened.');
});

test('events emitted by a page reach the listening page', async () => {
  const payload = await session.nextEvent('probe-event', () =>
    session.execute("return window.kivo.event.emit('probe-event', { n: 42 }).then(() => true);"),
  );
  assert.deepEqual(payload, { n: 42 });
});

test('closing the window goes through the close request, which the program may turn into hiding', async () => {
  assert.deepEqual(await session.invoke('main_visible'), { value: true });
  assert.equal(await closeWindowByTitle('Kivo'), true);
  // The probe hides its main window instead of closing it, so the page lives on.
  await session.waitFor("return window.kivo.invoke('main_visible').then((shown) => (shown ? undefined : 'hidden'));");
  assert.equal(await closeWindowByTitle('Kivo'), false, 'no shown window is left to close');
  assert.deepEqual(await session.invoke('show_main'), { value: true });
  assert.deepEqual(await session.invoke('main_visible'), { value: true });
});

test('the main page gets every stylesheet, font and script it names', async () => {
  const seen = await session.executeAsync(
    `const done = arguments[0];
     document.fonts.ready.then(() => done({
       sheets: [...document.querySelectorAll('link[rel=stylesheet]')].filter((link) => !link.sheet).map((link) => link.href),
       fonts: [...document.fonts].filter((font) => font.status !== 'loaded').map((font) => font.family),
       scripts: ['storiesMergeCopy', 'switchView'].filter((name) => typeof window[name] !== 'function'),
       words: document.getElementById('search').placeholder,
     }));`,
  );
  assert.deepEqual(seen, { sheets: [], fonts: [], scripts: [], words: 'Search meetings (Ctrl+K)' });
});
