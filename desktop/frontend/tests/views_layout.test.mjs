// Every view of the main window in both themes, at the window's default size and at its minimum
// size (with the sidebar open and collapsed): a screenshot of each goes to a folder for a person to
// look at, and nothing on screen may spill out of the box that holds it.
//
// The folder is $KIVO_SCREENSHOT_DIR, else kivo-screenshots/views in the system's temporary folder;
// the test prints it.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

// The main window's sizes as the shell makes it.
const SIZES = { default: { width: 1360, height: 860 }, minimum: { width: 760, height: 560 } };
const VIEWS = ['home', 'meetings', 'actions', 'library'];
const folder = path.resolve(process.env.KIVO_SCREENSHOT_DIR ?? path.join(tmpdir(), 'kivo-screenshots', 'views'));

let h;
before(async () => {
  mkdirSync(folder, { recursive: true });
  h = await startHarness();
});
after(() => h?.close());

// What spills in the page as it stands: elements wider or taller than their box where that box
// neither clips nor scrolls, elements that stick out of a parent that does not clip them, and a
// page wider than the window. Popups that place themselves (absolute or fixed) are left out.
function overflowsInPage() {
  const found = [];
  const describe = (el) =>
    el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.classList.length ? '.' + [...el.classList].join('.') : '');
  const shown = (el) => {
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const clips = (style, axis) => style['overflow' + axis] !== 'visible';
  const placed = (el) => {
    for (let at = el; at && at !== document.body; at = at.parentElement) {
      const position = getComputedStyle(at).position;
      if (position === 'absolute' || position === 'fixed') return true;
    }
    return false;
  };
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('svg, [hidden], script, style, .visually-hidden') || !shown(el) || placed(el)) continue;
    const style = getComputedStyle(el);
    if (style.display === 'inline') continue;
    if (!clips(style, 'X') && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0)
      found.push(`${describe(el)}: content ${el.scrollWidth}px wide in ${el.clientWidth}px`);
    if (!clips(style, 'Y') && el.scrollHeight > el.clientHeight + 1 && el.clientHeight > 0)
      found.push(`${describe(el)}: content ${el.scrollHeight}px tall in ${el.clientHeight}px`);
    const parent = el.parentElement;
    if (!parent || parent === document.body) continue;
    const outer = getComputedStyle(parent);
    const box = el.getBoundingClientRect();
    const frame = parent.getBoundingClientRect();
    if (!clips(outer, 'X') && (box.right > frame.right + 1 || box.left < frame.left - 1))
      found.push(`${describe(el)}: sticks out of ${describe(parent)} (${Math.round(box.left)}..${Math.round(box.right)} in ${Math.round(frame.left)}..${Math.round(frame.right)})`);
  }
  if (document.documentElement.scrollWidth > window.innerWidth + 1)
    found.push(`the page is ${document.documentElement.scrollWidth}px wide in a ${window.innerWidth}px window`);
  return found;
}

async function openSignedIn(theme, collapsed) {
  const token = h.service.tokenFor('u-ada');
  return h.openPage({
    answers: { load_auth_token: () => ({ token, seq: 1 }) },
    storage: { 'kivo.theme': theme, 'kivo.rail_collapsed': collapsed ? '1' : '0' },
  });
}

async function look(p, name, size) {
  await p.page.setViewportSize(size);
  await p.page.evaluate(() => document.fonts.ready);
  await p.page.screenshot({ path: path.join(folder, name + '.png') });
  return (await p.page.evaluate(overflowsInPage)).map((problem) => `${name}: ${problem}`);
}

test('each view in both themes, at the default and the minimum window size, spills nothing', { timeout: 180000 }, async (t) => {
  t.diagnostic(`screenshots in ${folder}`);
  const problems = [];
  for (const theme of ['light', 'dark']) {
    for (const collapsed of [false, true]) {
      const p = await openSignedIn(theme, collapsed);
      // Wait for the member's name, so the footer is drawn as a signed-in member sees it.
      await p.page.waitForFunction(() => !document.querySelector('#member').hidden);
      for (const view of VIEWS) {
        await p.page.evaluate((v) => switchView(v), view);
        for (const [sizeName, size] of Object.entries(SIZES)) {
          if (collapsed && sizeName === 'default') continue;
          problems.push(...(await look(p, `${view}-${theme}-${sizeName}${collapsed ? '-collapsed' : ''}`, size)));
        }
      }
      await p.close();
    }
    const signedOut = await h.openPage({ storage: { 'kivo.theme': theme } });
    for (const [sizeName, size] of Object.entries(SIZES)) problems.push(...(await look(signedOut, `signin-${theme}-${sizeName}`, size)));
    await signedOut.close();
  }
  assert.deepEqual(problems, []);
});

test('the collapsed sidebar keeps an icon for each destination and a full-size expand control', async () => {
  const p = await openSignedIn('dark', true);
  await p.page.setViewportSize(SIZES.minimum);
  const rail = await p.page.evaluate(() => ({
    width: document.querySelector('#rail').getBoundingClientRect().width,
    // The destinations; the spaces under them, which also come as rail items once they load, are
    // hidden while the sidebar is collapsed.
    icons: [...document.querySelectorAll('.rail-item[data-nav]')].map((item) => {
      const icon = item.querySelector('.rail-icon').getBoundingClientRect();
      return { nav: item.dataset.nav, icon: icon.width > 0 && icon.height > 0, title: item.title };
    }),
    toggle: (({ width, height }) => ({ width, height }))(document.querySelector('#rail-collapse').getBoundingClientRect()),
    label: document.querySelector('#rail-collapse').getAttribute('aria-label'),
    spacesShown: document.querySelector('#spaces').getClientRects().length > 0,
  }));
  assert.equal(rail.width, 56);
  assert.deepEqual(rail.icons, [
    { nav: 'home', icon: true, title: 'Meetings' },
    { nav: 'actions', icon: true, title: 'Action items' },
    { nav: 'library', icon: true, title: 'Library' },
  ]);
  assert.ok(rail.toggle.width >= 24 && rail.toggle.height >= 24, JSON.stringify(rail.toggle));
  assert.equal(rail.label, 'Expand sidebar');
  assert.equal(rail.spacesShown, false);
  await p.page.click('#rail-collapse');
  assert.equal(await p.page.evaluate(() => document.querySelector('#rail').getBoundingClientRect().width), 232);
  await p.close();
});

test('the Stories views in both themes, at the default and the minimum window size, spill nothing', { timeout: 180000 }, async () => {
  const notes = ['a', 'b', 'c'].map((id, i) => ({
    ...note(id, { title: `Streamed the billing export, part ${i + 1}`, text: 'The problem: the export held every row in memory\nWhat I did: streamed it a page at a time. '.repeat(3) }),
    previewed_at: '2026-12-14T09:00:00Z',
  }));
  h.service.stories.snapshots.set('s-layout', {
    story: { id: 's-layout', title: 'Faster exports', state: 'draft', working_version: 1 }, mode: 'interview', poll: false,
    interview: { count: 2, turns: [{ id: 'q1', question: 'What did you ship, and who noticed first?', answer: '' }, { id: 'q2', question: 'Why now?', answer: '' }] },
  });
  const screens = {
    inbox: (page) => page.evaluate(() => storiesOpen('sources')),
    drawer: (page) => page.evaluate(() => storiesOpenDrawer('a')),
    confirm: (page) => page.evaluate(() => storiesOpenConfirm(['a', 'b'], { rollup: true })),
    interview: (page) => page.evaluate(() => storiesOpen('story', { id: 's-layout' })),
    // The engine answers that it needs a restart, so Dictate offers one.
    'dictate-restart': async (page) => {
      await page.click('[data-dictate="start"]');
      await page.waitForSelector('[data-dictate="restart"]');
    },
    'year-in-review': async (page) => {
      await page.evaluate(async () => {
        await refreshRipples(true);
        openRipples();
      });
      await page.waitForSelector('#ripples-slide img');
    },
  };
  const problems = [];
  for (const theme of ['light', 'dark']) {
    const backend = sourcesBackend(notes);
    backend.store.agents.claude = true;
    h.service.growth.ripples = { ...h.service.growth.ripples, download: true };
    const p = await openStories(h, { backend, caps: { story_rollups: true }, storage: { 'kivo.theme': theme }, answers: { capture_needs_restart: () => true } });
    await p.page.waitForFunction(() => stories.enabled && !!stories.sources.owner);
    for (const [name, show] of Object.entries(screens)) {
      await show(p.page);
      await p.page.waitForFunction(() => !document.querySelector('section.view[data-view="stories"] .stories-loading'));
      await p.page.waitForTimeout(100);
      for (const [sizeName, size] of Object.entries(SIZES)) problems.push(...(await look(p, `stories-${name}-${theme}-${sizeName}`, size)));
    }
    await p.close();
  }
  assert.deepEqual(problems, []);
});
