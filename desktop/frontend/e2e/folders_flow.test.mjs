// Folders end to end in the real kivo-desktop, driven through WebKitWebDriver inside a private
// desktop session: sign in, open My notes from the sidebar, drag a meeting onto a folder of the
// space page, then quit the program, start it again and find the meeting in that folder.
//
//   tools/test-env/run node --test desktop/frontend/e2e/folders_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeLocalhostCertificate } from '../../../tools/fake-service/certificate.mjs';
import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, programPids, trustStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;

let dir;
let service;
let driver;
let session;
let filed = null;

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  assert.ok(process.env.KIVO_TEST_ENV_INSIDE, 'runs inside tools/test-env/run (it writes the desktop\'s https handler)');
  dir = mkdtempSync(path.join(process.env.KIVO_TEST_ENV_ROOT ?? tmpdir(), 'folders-flow-'));
  mkdirSync(path.join(dir, 'certificate'));
  const certificate = makeLocalhostCertificate(path.join(dir, 'certificate'));
  service = await startFakeService({ port: 0, certificate, stateDir: path.join(dir, 'service') });
  installBrowser(dir, program);
  trustStandIn(certificate, service);
  driver = await startDriver();
  session = await openProgram(driver, program, service.origin);
}, { timeout: 90000 });

after(() => endProgramEnv({ session, driver, service, dir }));

const readingNotes = () => service.library.members['u-ada'].folders.find((f) => f.name === 'Reading notes');
const FOLDER_ROW = '#space-folders .folder-row[aria-label^="Reading notes"]';

// The sidebar and the space page redraw as answers arrive; a click that meets a redrawn node
// finds it again.
function clickWhenShown(what, css, timeoutMs = 30000) {
  return until(what, async () => {
    await session.click(await session.find(css));
    return true;
  }, timeoutMs);
}

async function openMyNotes() {
  await clickWhenShown('the spaces in the sidebar', '#spaces [data-space="private"]');
  await until('the space page', () => session.execute('return !!document.querySelector(arguments[0]) && document.querySelectorAll("#captures-list .meeting-row").length > 0;', [FOLDER_ROW]), 30000);
}

test('a meeting dragged onto a folder of My notes is filed there', { timeout: 90000 }, async () => {
  await until('the sign-in gate', () => session.execute("return !document.querySelector('#signin-gate').hidden;"));
  await session.click(await session.find('#signin-slack'));
  await until('the sign-in to finish', () =>
    session.execute("return typeof getToken === 'function' && !!getToken() && document.querySelector('#signin-gate').hidden;"), 30000);
  await openMyNotes();
  filed = await session.execute('return document.querySelector("#captures-list .meeting-row[data-id]").dataset.id;');
  // The page's own drag events, as a pointer drag makes them: press, start, over and drop.
  await session.execute(`const row = document.querySelector('#captures-list .meeting-row[data-id="' + arguments[0] + '"]');
    const target = document.querySelector(arguments[1]);
    const transfer = new DataTransfer();
    row.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: transfer }));
    target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: transfer }));
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
    row.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: transfer }));`, [filed, FOLDER_ROW]);
  await until('the added toast', () => session.execute("return [...document.querySelectorAll('#toasts .toast-text')].some((n) => n.textContent === 'Added to Reading notes.');"));
  assert.deepEqual(readingNotes().items.map((entry) => entry.meeting_id), [filed]);
  await until('the folder count', () => session.execute('return document.querySelector(arguments[0]).getAttribute("aria-label") === "Reading notes, 1 meeting";', [FOLDER_ROW]));
});

test('after the program restarts the meeting is still in the folder', { timeout: 90000 }, async () => {
  assert.ok(filed, 'a meeting was filed');
  await session.close();
  session = null;
  await driver.stop();
  // Closing the window leaves the program in the tray; a program still running would take the
  // next launch as a second instance, so it is asked to end, then ended.
  for (const pid of programPids(program)) process.kill(pid, 'SIGTERM');
  await until('the program to end', () => programPids(program).length === 0, 10000).catch(() => {
    for (const pid of programPids(program)) process.kill(pid, 'SIGKILL');
  });
  await until('the program to be gone', () => programPids(program).length === 0);
  driver = await startDriver();
  session = await openProgram(driver, program, service.origin);
  await until('the kept sign-in', () => session.execute("return typeof getToken === 'function' && !!getToken();"), 30000);
  await openMyNotes();
  await clickWhenShown('the folder row', FOLDER_ROW);
  await until('the folder', () => session.execute('return document.querySelector(".folder-head .folder-name")?.textContent === "Reading notes";'), 30000);
  const ids = await until('the folder rows', () => session.execute('const ids = [...document.querySelectorAll(".folder-list .meeting-row")].map((n) => n.dataset.id); return ids.length ? ids : null;'));
  assert.deepEqual(ids, [filed]);
});

test('the new-folder dialog loads the emoji picker from the program itself', { timeout: 60000 }, async () => {
  await openMyNotes();
  await clickWhenShown('New folder', '#new-folder');
  await clickWhenShown('the Emoji tab', '.icon-picker [role="tab"]:nth-child(2)');
  await until('the emoji picker', () => session.execute("return !!customElements.get('emoji-picker') && !!document.querySelector('.icon-panel emoji-picker');"), 30000);
  assert.equal(await session.execute("return document.querySelector('.icon-panel').textContent.includes('didn’t load');"), false);
});
