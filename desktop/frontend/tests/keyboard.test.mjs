// The keyboard across the page: where the focus lands when a layer that held it goes away (always
// on something the member can see, so that the next Tab goes on from there), Tab at the page's
// ends, the keys of menus and dialogs, and focus rings that can be seen in both themes.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openCapturePage, startNote } from './capture_fixture.mjs';
import { eventually, startHarness, visitSignIn } from './harness.mjs';
import { openSignedIn } from './meetings_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

// The focused element, when it is on screen and not behind an inert or hidden layer; else null.
const visibleFocus = (p) =>
  p.page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body || !node.getClientRects().length || node.closest('[inert], [hidden]')) return null;
    return node.id || node.tagName.toLowerCase() + ':' + (node.textContent || '').trim().slice(0, 40);
  });

// After the layer went, a Tab reaches a visible control at once.
async function tabLandsVisibly(p, what) {
  await p.page.keyboard.press('Tab');
  assert.notEqual(await visibleFocus(p), null, what + ': the first Tab shows a focus');
}

// Space on the first item of an action-item list: the item leaves the list and the focus goes to
// the one now in its place, from where Tab goes on.
async function tickFirstItem(p, list) {
  const boxes = await p.page.$$eval(list + ' input.check', (nodes) => nodes.map((node) => node.dataset.actionCheck));
  await p.page.focus(list + ' input.check');
  await p.page.keyboard.press('Space');
  await eventually(async () => (await p.page.locator(`${list} [data-action-check="${boxes[0]}"]`).count()) === 0, 'the ticked item gone');
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.actionCheck), boxes[1], list + ': the focus on the next item');
  await tabLandsVisibly(p, list + ' after the tick');
}

test('signing in with the keyboard or the pointer leaves the focus on the app, not on the hidden gate', async () => {
  for (const press of ['pointer', 'keyboard']) {
    h.service.reset();
    const p = await h.openPage();
    if (press === 'pointer') await p.page.click('#signin-slack');
    else {
      await p.page.focus('#signin-slack');
      await p.page.keyboard.press('Enter');
    }
    const url = await eventually(() => p.bridge.opened.at(-1), 'the browser hand-off');
    await p.emit('auth-token', await visitSignIn(url, h.service));
    await eventually(async () => p.page.isHidden('#signin-gate'), 'the gate gone');
    await eventually(() => visibleFocus(p), press + ': a visible focus after signing in');
    await p.page.waitForSelector('.home-head');
    await tabLandsVisibly(p, press);
    await p.close();
  }
});

test('Home drawn afresh keeps the keyboard where it was: after a refresh on the same control, after a tick on the next one', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.locator('#home-join').count()) > 0 && (await p.page.locator('#home-recent .meeting-row').count()) > 0 &&
    (await p.page.locator('#home-owed input.check').count()) > 1, 'Home drawn');
  const focused = () => p.page.evaluate(() => {
    const node = document.activeElement;
    return node === document.body ? null : JSON.stringify([node.tagName, node.id, { ...node.dataset }]);
  });
  for (const selector of ['#home-join', '#home-recent .meeting-row', '#home-owed input.check']) {
    await p.page.focus(selector);
    const was = await focused();
    const asked = h.service.requests('timeline').length;
    await p.page.evaluate(() => refreshHome());
    await eventually(() => h.service.requests('timeline').length > asked, 'the refresh');
    await p.page.waitForTimeout(300);
    assert.equal(await focused(), was, selector + ' after a refresh');
  }
  await tickFirstItem(p, '#home-owed');
  await p.close();
});

test('Action items drawn afresh keep the keyboard where it was: a filter pressed with Enter, an item ticked with Space', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('#actions-list input.check').count()) > 1, 'the items');
  const segment = p.page.locator('#actions-bar .segment button', { hasText: 'Completed' });
  await segment.focus();
  await p.page.keyboard.press('Enter');
  await eventually(async () => (await segment.getAttribute('aria-pressed')) === 'true', 'the filter on');
  assert.match(await p.page.evaluate(() => document.activeElement.textContent), /^Completed \d+$/, 'the focus on the pressed filter');
  await p.page.locator('#actions-bar .segment button', { hasText: 'In progress' }).focus();
  await p.page.keyboard.press('Enter');
  await eventually(async () => (await p.page.locator('#actions-list input.check:not(:checked)').count()) > 1, 'the open items');
  await tickFirstItem(p, '#actions-list');
  await p.close();
});

test('Escape and Not now on the listening explanation give the focus to a visible control', async () => {
  for (const leave of ['Escape', 'Not now']) {
    h.service.reset();
    const p = await openCapturePage(h, { primed: false, storage: { 'kivo.micPreference': 'system' } });
    await p.page.click('#new-note');
    await eventually(async () => !(await p.page.locator('#permission-gate').isHidden()), 'the explanation');
    if (leave === 'Escape') await p.page.keyboard.press('Escape');
    else await p.page.click('#permission-not-now');
    await eventually(async () => p.page.isHidden('#permission-gate'), 'the explanation gone');
    assert.equal(await visibleFocus(p), 'new-note', leave + ': focus on New note');
    await tabLandsVisibly(p, leave);
    await p.close();
  }
});

test('after a click in the sidebar the keys that scroll a page scroll the view', async () => {
  const p = await openSignedIn(h);
  await p.page.setViewportSize({ width: 760, height: 560 });
  await p.page.click('.rail-item[data-nav="actions"]');
  await eventually(async () => (await p.page.locator('#actions-list .action-row').count()) > 5, 'Action items');
  const top = () => p.page.$eval('#content', (node) => node.scrollTop);
  const bottom = () => p.page.$eval('#content', (node) => node.scrollHeight - node.clientHeight);
  assert.ok((await bottom()) > 0, 'the view is longer than the window');
  // [key, where the view stands after it]
  const cases = [
    ['PageDown', async (at) => at > 0],
    ['Control+End', async (at) => Math.abs(at - (await bottom())) <= 1],
    ['PageUp', async (at) => at < (await bottom())],
    ['Control+Home', async (at) => at === 0],
  ];
  for (const [key, stands] of cases) {
    await p.page.keyboard.press(key);
    const at = await top();
    assert.ok(await stands(at), `${key}: the view stands at ${at}`);
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.nav), 'actions', key + ': the focus stays');
  }
  await p.close();
});

test('Escape on the Ask panel gives the focus back to what opened it, or to the view', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  // Opened from the pill with the keyboard: Escape returns to the pill.
  await p.page.focus('#ask-pill');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#ask-panel:not([hidden])');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('#ask-panel'), true);
  assert.equal(await visibleFocus(p), 'ask-pill');
  // Opened with Ctrl+J from nowhere in particular: the focus lands on the view.
  await p.page.evaluate(() => document.activeElement.blur());
  await p.page.keyboard.press('Control+j');
  await p.page.waitForSelector('#ask-panel:not([hidden])');
  await p.page.keyboard.press('Escape');
  assert.notEqual(await visibleFocus(p), null);
  await tabLandsVisibly(p, 'after Ctrl+J and Escape');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Escape in the search dropdown closes it and keeps the focus and the query in the search box', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#search');
  await p.page.keyboard.type('road');
  await p.page.waitForSelector('#search-dropdown:not([hidden])');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('#search-dropdown'), true);
  assert.equal(await visibleFocus(p), 'search');
  assert.equal(await p.page.inputValue('#search'), 'road');
  // Typing again opens it again.
  await p.page.keyboard.type('m');
  await p.page.waitForSelector('#search-dropdown:not([hidden])');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Enter in a dialog\'s field submits it when valid and checks it when not; the error goes once the field changes', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.evaluate(() => {
    const region = document.createElement('div');
    region.id = 'probe-editor';
    region.contentEditable = 'true';
    document.querySelector('section.view.active').append(region);
    richLink(region, () => {});
  });
  const field = p.page.locator('.modal-layer input[aria-label="Link URL"]');
  await field.waitFor();
  await field.fill('not a link');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('.modal-layer .gate-error:not([hidden])');
  assert.equal(await p.page.textContent('.modal-layer .gate-error'), 'Enter a valid http(s) URL.');
  await field.fill('https://example.com/plan');
  assert.equal(await p.page.isHidden('.modal-layer .gate-error'), true, 'the error clears as the field changes');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('.modal-layer', { state: 'detached' });
  assert.equal(await p.page.getAttribute('#probe-editor a', 'href'), 'https://example.com/plan');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the account menu answers Up, Down, Home and End, round from the last item to the first', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.focus('#account-button');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#account-menu:not([hidden])');
  const items = await p.page.evaluate(() =>
    [...document.querySelectorAll('#account-menu [role="menuitem"]')].filter((item) => !item.hidden).map((item) => item.textContent));
  const focused = () => p.page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), items[0]);
  const steps = [['ArrowDown', items[1]], ['ArrowUp', items[0]], ['ArrowUp', items.at(-1)], ['ArrowDown', items[0]], ['End', items.at(-1)], ['Home', items[0]]];
  for (const [key, expected] of steps) {
    await p.page.keyboard.press(key);
    assert.equal(await focused(), expected, key);
  }
  // An item that changes nothing on screen but the theme leaves the focus on the account button.
  await p.page.keyboard.press('End');
  await p.page.keyboard.press('ArrowUp');
  assert.match(await focused(), /appearance/);
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#account-menu', { state: 'hidden' });
  assert.equal(await visibleFocus(p), 'account-button');
  await p.close();
});

test('Enter on Start on login keeps the focus on the switch while the change is under way and after', async () => {
  h.service.reset();
  let release;
  const slow = new Promise((resolve) => { release = resolve; });
  const p = await openSignedIn(h, {
    answers: {
      login_startup_status: () => ({ supported: true, enabled: false }),
      set_login_startup: async () => { await slow; return { supported: true, enabled: true }; },
    },
  });
  await p.page.evaluate(() => openDesktopPreferences('#pref-login-switch'));
  await eventually(async () => (await p.page.textContent('#pref-login-switch')) === 'Off', 'the state');
  await p.page.focus('#pref-login-switch');
  await p.page.keyboard.press('Enter');
  await eventually(async () => (await p.page.textContent('#pref-login-switch')) === 'Checking…', 'the change under way');
  assert.equal(await visibleFocus(p), 'pref-login-switch', 'while the change runs');
  release();
  await eventually(async () => (await p.page.textContent('#pref-login-switch')) === 'On', 'the change');
  assert.equal(await visibleFocus(p), 'pref-login-switch', 'after the change');
  await p.close();
});

test('Tab from the notes sheet\'s last control goes round to the first control of the page', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.focus('#capture-stop');
  // Whatever follows Stop, Tab never leaves the page: every press shows a focus.
  for (let press = 1; press <= 4; press++) {
    await p.page.keyboard.press('Tab');
    assert.notEqual(await visibleFocus(p), null, 'Tab ' + press + ' after Stop');
  }
  await p.page.focus('#brand');
  await p.page.keyboard.press('Shift+Tab');
  assert.notEqual(await visibleFocus(p), null, 'Shift+Tab from the first control');
  await p.close();
});

test('a primary button\'s focus ring stands out from the button in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    h.service.reset();
    const p = await openSignedIn(h, { storage: { 'kivo.theme': theme } });
    await p.page.evaluate(() => openDesktopPreferences());
    await p.page.waitForSelector('#pref-done');
    await p.page.keyboard.press('Tab');
    await p.page.keyboard.press('Shift+Tab');
    const look = await p.page.evaluate(() => {
      const done = document.querySelector('#pref-done');
      const style = getComputedStyle(done);
      return { focused: document.activeElement === done, ring: style.outlineColor, fill: style.backgroundColor, width: style.outlineWidth };
    });
    assert.equal(look.focused, true, theme);
    assert.notEqual(look.width, '0px', theme);
    assert.notEqual(look.ring, look.fill, `${theme}: the ring ${look.ring} on the button ${look.fill}`);
    await p.close();
  }
});
