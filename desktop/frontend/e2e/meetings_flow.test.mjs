// The meetings half of the page end to end in the real kivo-desktop, driven through WebKitWebDriver
// inside a private desktop session: the sign-in gate keeps the keyboard, sign in through the system
// browser, Home shows Up next from the service stand-in's workspace, a meeting's recap is edited
// (the stand-in receives the PATCH), dialogs opened with the pointer show the focus where the keys
// move it, a recording with spoken audio is made into a meeting, stopped and summarised, and the
// meeting waits and then shows the recap the stand-in wrote.
//
//   tools/test-env/run node --test desktop/frontend/e2e/meetings_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, recordIntoMeetingFromMenu, signInThroughBrowser, speak, startStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const CREDENTIAL = 'ek_e2e_meetings_flow';

let dir;
let service;
let driver;
let session;
let browserLog = () => '';

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  assert.ok(process.env.KIVO_TEST_ENV_INSIDE, 'runs inside tools/test-env/run (it writes the desktop\'s https handler)');
  ({ dir, service } = await startStandIn('meetings-flow-', { recapDelayMs: 4000 }, { credential: CREDENTIAL, transcript: 'we ship the launch on friday {n}' }));
  browserLog = installBrowser(dir, program);
  driver = await startDriver();
  session = await openProgram(driver, program, service.origin);
}, { timeout: 90000 });

after(() => endProgramEnv({ session, driver, service, dir }));

const text = (css) => session.execute('const n = document.querySelector(arguments[0]); return n ? n.textContent : null;', [css]);
// Presses keys as the member does (WebDriver's codes: Tab, Escape), one after the other.
const KEYS = { Tab: '\uE004', Escape: '\uE00C' };
const press = (...keys) => session.command('POST', '/actions', {
  actions: [{ type: 'key', id: 'keyboard', actions: keys.flatMap((key) => [{ type: 'keyDown', value: KEYS[key] }, { type: 'keyUp', value: KEYS[key] }]) }],
});
// Where the focus is: whether inside `css`, and whether the engine draws its ring.
const focus = (css) => session.execute("const at = document.activeElement; return { inside: !!at.closest(arguments[0]), id: at.id, ring: at.matches(':focus-visible') };", [css]);

test('sign in and Home shows Up next from the service', { timeout: 60000 }, async () => {
  // Signed out, Tab goes round the gate's own buttons, never to the app behind it.
  await until('the sign-in gate', () => session.execute("return !document.querySelector('#signin-gate').hidden;"));
  for (let i = 0; i < 12; i++) {
    await press('Tab');
    assert.equal((await focus('#signin-gate')).inside, true, 'Tab ' + (i + 1));
  }
  await signInThroughBrowser(session);
  assert.match(browserLog(), /^link kivo-desktop:\/\/auth\?code=/m);
  await until('Up next', async () => (await text('#home-up-next .meeting-title')) === 'Launch go/no-go', 30000);
  assert.ok((await session.execute("return document.querySelectorAll('#home-recent .meeting-row').length;")) > 0);
});

test('a recap edited in place reaches the service', { timeout: 60000 }, async () => {
  const meeting = service.workspace.of('u-ada').meetings.find((m) => m.summary_status === 'done' && m.versions.length === 1);
  await session.execute('openCapture(arguments[0]);', [meeting.id]);
  await until('the recap', () => session.execute("return !!document.querySelector('[data-path=\"tldr\"]');"));
  await session.execute(`const field = document.querySelector('[data-path="tldr"]');
    field.value = 'Edited on the desktop.';
    field.dispatchEvent(new Event('input', { bubbles: true }));`);
  await session.click(await session.find('#recap-save'));
  const [patch] = await until('the PATCH', () => {
    const found = service.requests(`meetings/${meeting.id}/summary`, 'PATCH');
    return found.length ? found : null;
  });
  assert.equal(patch.body.summary.tldr, 'Edited on the desktop.');
  assert.equal(patch.body.base_summary_id, `${meeting.id}-v1`);
});

test('a dialog opened with the pointer rings the focus that Tab moves, and Escape gives the focus back to ⋮ with its ring', { timeout: 60000 }, async () => {
  try {
    await session.execute("switchView('home');");
    await session.click(await session.find('#user-well'));
    await session.click(await until('the account menu', () => session.find('#account-menu [data-action="preferences"]')));
    await until('Preferences', () => session.execute("return document.activeElement.id === 'pref-done';"));
    await press('Tab');
    assert.deepEqual(await focus('#preferences'), { inside: true, id: 'pref-login-switch', ring: true });
    await press('Escape');
    const meeting = service.workspace.of('u-ada').meetings.find((m) => m.has_capture && m.kind !== 'note');
    await session.execute('openCapture(arguments[0]);', [meeting.id]);
    await session.click(await until('the meeting menu', () => session.find('#detail-menu-button')));
    await session.click(await session.find('.detail-menu [data-menu="add-to-folder"]'));
    await until('Add to folder', () => session.execute("return !!document.querySelector('.modal-layer .add-to-folder');"));
    await press('Escape');
    assert.deepEqual(await focus('#detail-menu-button'), { inside: true, id: 'detail-menu-button', ring: true });
  } finally {
    // No dialog stays open over the next case.
    while (await session.execute("return !!document.querySelector('.modal-layer');")) await press('Escape');
  }
});

test('recording into a meeting: spoken audio, Stop, and the recap the service wrote', { timeout: 120000 }, async () => {
  const target = service.workspace.of('u-ada').meetings.find((m) => m.title === 'Customer call: Northwind');
  await recordIntoMeetingFromMenu(session, target);
  assert.equal(await session.execute('return editorTargetMeetingId;'), target.id);
  await speak(dir, 'Good morning everyone, we ship the launch on Friday.', 'mic');
  await until('a final line', () => session.execute("return document.querySelectorAll('#live-transcript .lt-block.lt-final').length > 0;"), 30000);
  await session.execute('saveNote();');
  const [post] = await until('the capture on the meeting', () => {
    const found = service.requests('captures', 'POST').filter((entry) => entry.body && entry.body.meeting_id === target.id);
    return found.length ? found : null;
  }, 30000);
  assert.match(post.body.transcript_jsonl, /we ship the launch on friday/);
  await session.execute("openCapture(arguments[0], null, { tab: 'summary' });", [target.id]);
  await until('the waiting view or the recap', () => session.execute("return !!document.querySelector('#detail-pane-summary .recap-status, [data-path=\"tldr\"]');"));
  const tldr = await until('the recap', () =>
    session.execute("const f = document.querySelector('[data-path=\"tldr\"]'); return f && f.value.includes('we ship the launch on friday') ? f.value : null;"), 60000);
  assert.ok(!tldr.startsWith('You talked about'), tldr);
  // The recap is made of what was said: no decision that nobody spoke of.
  assert.deepEqual(target.summary.decisions, []);
});
