// Every view of the main window in both themes, at the window's default size and at its minimum
// size (with the sidebar open and collapsed): a screenshot of each goes to a folder for a person to
// look at; nothing on screen may spill out of the box that holds it or be cut by it (headlines,
// titles, placeholders, initials), every text stands at least 4.5:1 from its background, and no
// control keeps the engine's own look.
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
// Each screen of the main window and how to reach it; every one is drawn once its answers landed.
const SCREENS = {
  home: (page) => page.evaluate(() => switchView('home')),
  meetings: (page) => page.evaluate(() => switchView('meetings')),
  // Meetings drawn as not recorded, which the list shows dimmed.
  'meetings-not-recorded': async (page) => {
    await page.evaluate(() => switchView('meetings'));
    await page.click('[data-chips="recorded"] [data-value="not"]');
    // Home lists rows too, hidden behind this view: at some hours one of them is not recorded.
    await page.waitForSelector('section[data-view="meetings"] .meeting-row.not-recorded');
  },
  series: async (page) => {
    await page.evaluate(() => switchView('meetings'));
    await page.click('[data-chips="recorded"] [data-value="all"]');
    await page.waitForSelector('#series-chip:not([hidden])');
    if ((await page.getAttribute('#series-chip', 'aria-pressed')) !== 'true') await page.click('#series-chip');
    await page.waitForSelector('.series-row');
  },
  'series-hub': async (page) => {
    await page.evaluate(() => openSeriesHub(seriesList[0].id, 1));
    await page.waitForSelector('section[data-view="series"] .meeting-title');
  },
  actions: (page) => page.evaluate(() => switchView('actions')),
  detail: async (page) => {
    await page.evaluate(() => openCapture(String(capturesCache.find((row) => row.has_summary).id)));
    await page.waitForFunction(() => currentView() === 'detail' && !!document.querySelector('#detail-pane-summary .recap-lead, #detail-pane-summary .recap-status'));
  },
  // A meeting of a series, with its strip of the series' meetings.
  'detail-series': async (page) => {
    await page.evaluate(() => openCapture(String(capturesCache.find((row) => row.has_summary && row.is_recurring).id)));
    await page.waitForSelector('.series-strip .series-pill.current');
  },
  // Naming a speaker from the Details pane, with the names offered.
  'transcript-naming': async (page) => {
    await page.evaluate(() => openCapture(String(capturesCache.find((row) => row.has_capture && row.attendees.length >= 3).id)));
    await page.waitForSelector('#detail-unnamed li button');
    await page.click('#detail-unnamed li button');
    await page.waitForSelector('.name-suggestions:not([hidden]) .people-result');
  },
  // A word fix proposed by an answer of the meeting's Ask box.
  'ask-word-fix': async (page) => {
    const word = await page.evaluate(() => [...document.querySelectorAll('.stored-line')].map((s) => s.textContent.match(/\b[a-z]{6,}\b/)).find(Boolean)[0]);
    await page.click('.transcript-form button:has-text("Cancel")');
    await page.evaluate(() => selectDetailTab('summary'));
    const before = await page.locator('.meeting-ask .chat-word-fix').count();
    await page.fill('.meeting-ask .chat-input', word + ' should be Ilvaren');
    await page.press('.meeting-ask .chat-input', 'Enter');
    await page.waitForFunction((n) => document.querySelectorAll('.meeting-ask .chat-word-fix').length > n, before);
    await page.evaluate(() => [...document.querySelectorAll('.meeting-ask .chat-word-fix')].at(-1).scrollIntoView({ block: 'center' }));
  },
  // Moving a meeting: the page's own date lists and a time in the member's clock.
  reschedule: async (page) => {
    const upcoming = h.service.workspace.of('u-ada').meetings.find((m) => m.scheduled && Date.parse(m.captured_at) > Date.now());
    await page.evaluate((id) => openCapture(id), upcoming.id);
    await page.waitForFunction((id) => currentView() === 'detail' && detailMeeting && String(detailMeeting.id) === id && detailMeeting.actions, upcoming.id);
    await page.evaluate(() => handleMeetingMenu('reschedule'));
    await page.waitForSelector('.dialog .date-field');
  },
  ask: async (page) => {
    await page.evaluate(() => document.querySelector('.modal-layer [data-action="cancel"]')?.click());
    await page.evaluate(() => switchView('home'));
    if (await page.isHidden('#ask-panel')) await page.click('#ask-pill');
    await page.waitForSelector('#ask-input');
  },
  templates: async (page) => {
    await page.evaluate(() => setAskOpen(false));
    await page.evaluate(() => switchView('templates'));
    await page.waitForSelector('.templates-library');
  },
  recipes: async (page) => {
    await page.evaluate(() => switchView('recipes'));
    await page.waitForSelector('section[data-view="recipes"] .recipe-card');
  },
  'recipe-editor': async (page) => {
    await page.evaluate(() => switchView('recipes'));
    await page.evaluate(() => openRecipeEditor(null));
    await page.waitForSelector('.recipe-editor');
  },
  library: async (page) => {
    await page.evaluate(() => (typeof closeRecipeDialog === 'function' ? closeRecipeDialog() : null));
    await page.evaluate(() => switchView('library'));
  },
};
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

// Text that its box cuts: a placeholder or a one-line field wider than its field, a headline
// field whose words run past its box, text clipped without an ellipsis, a title squeezed into a
// box narrower than a few words, and initials wider than their circle.
function cutTextInPage() {
  const found = [];
  const describe = (el) =>
    el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.classList.length ? '.' + [...el.classList].join('.') : '');
  const shown = (el) => {
    if (el.closest('[hidden], .visually-hidden')) return false;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const canvas = document.createElement('canvas').getContext('2d');
  const widthOf = (text, el) => {
    const style = getComputedStyle(el);
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return canvas.measureText(text).width;
  };
  const inner = (el) => {
    const style = getComputedStyle(el);
    return {
      width: el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      height: el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
      line: parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.3,
    };
  };
  for (const field of document.querySelectorAll('input:not([type]), input[type=text], input[type=search], input[type=email], textarea')) {
    if (!shown(field)) continue;
    const box = inner(field);
    const text = field.value || field.placeholder;
    if (!text) continue;
    const width = widthOf(text, field);
    if (field.tagName === 'INPUT') {
      if (width > box.width + 1) found.push(`${describe(field)}: "${text}" is ${Math.round(width)}px in a ${Math.round(box.width)}px field`);
    } else if (field.value ? field.scrollHeight > field.clientHeight + 1 : Math.ceil(width / box.width) * box.line > box.height + 2) {
      found.push(`${describe(field)}: "${text}" runs past its ${Math.round(box.height)}px box`);
    }
  }
  for (const el of document.querySelectorAll('body *')) {
    if (el.closest('svg, script, style') || !shown(el) || el.children.length) continue;
    const text = el.textContent.trim();
    if (!text) continue;
    const style = getComputedStyle(el);
    if (style.overflowX !== 'visible' && style.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1 && el.tagName !== 'TEXTAREA')
      found.push(`${describe(el)}: "${text.slice(0, 40)}" is cut without an ellipsis`);
    if (el.matches('.face, .avatar')) {
      // The letters fit inside the circle, and the next face in a row covers none of them.
      const width = widthOf(text, el);
      if (width > el.clientWidth - 2) found.push(`${describe(el)}: "${text}" is wider than its circle`);
      const next = el.nextElementSibling;
      if (next && next.matches('.face, .avatar')) {
        const box = el.getBoundingClientRect();
        const letters = box.left + (box.width + width) / 2;
        if (next.getBoundingClientRect().left < letters) found.push(`${describe(next)} covers the initials "${text}"`);
      }
      continue;
    }
    // The member's own name in the sidebar's foot is never cut: it has the well's width to itself.
    if (el.id === 'member-name' && el.scrollWidth > el.clientWidth + 1) found.push(`${describe(el)}: "${text}" is cut`);
    const title = el.matches('h1, h2, h3, h4, .meeting-title, .detail-title, .template-name, .recipe-card-name, .series-title');
    const words = text.split(/\s+/);
    if (title && words.length > 1 && el.getBoundingClientRect().height > inner(el).line * 1.5 && el.clientWidth < Math.min(160, widthOf(text, el)))
      found.push(`${describe(el)}: "${text.slice(0, 40)}" is squeezed into ${el.clientWidth}px`);
  }
  return found;
}

// Text whose colour stands less than 4.5:1 from the colour behind it (an ancestor's opacity dims
// both alike; placeholders, disabled controls and text hidden from view are left out).
function lowContrastInPage() {
  const found = [];
  const parse = (value) => {
    const numbers = (value.match(/[\d.]+/g) || []).map(Number);
    if (value.startsWith('color(srgb')) return { r: numbers[0] * 255, g: numbers[1] * 255, b: numbers[2] * 255, a: numbers[3] ?? 1 };
    return { r: numbers[0], g: numbers[1], b: numbers[2], a: numbers[3] ?? 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const [R, G, B] = [r, g, b].map((c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  const backdrop = (el) => {
    const layers = [];
    for (let at = el; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.backgroundImage !== 'none' && !style.backgroundImage.includes('gradient')) return null;
      const colour = parse(style.backgroundColor);
      if (colour.a > 0) layers.push(colour);
      if (colour.a >= 1) break;
    }
    let base = parse(getComputedStyle(document.body).backgroundColor);
    for (const layer of layers.reverse()) base = over(layer, base);
    return base;
  };
  const describe = (el) =>
    el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.classList.length ? '.' + [...el.classList].join('.') : '');
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.nodeValue.trim() || !el || seen.has(el)) continue;
    seen.add(el);
    if (el.closest('svg, script, style, [hidden], .visually-hidden, :disabled, [aria-disabled="true"], mark')) continue;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    const box = el.getBoundingClientRect();
    if (!box.width || !box.height || box.bottom < 0 || box.top > innerHeight) continue;
    const behind = backdrop(el);
    if (!behind) continue;
    let opacity = 1;
    for (let at = el; at; at = at.parentElement) opacity *= Number(getComputedStyle(at).opacity);
    if (opacity < 0.5) continue;
    const text = over({ ...parse(style.color), a: parse(style.color).a * opacity }, behind);
    const [light, dark] = [luminance(text), luminance(behind)].sort((a, b) => b - a);
    const ratio = (light + 0.05) / (dark + 0.05);
    if (ratio < 4.5) found.push(`${describe(el)}: "${node.nodeValue.trim().slice(0, 30)}" stands ${ratio.toFixed(1)}:1 from its background`);
  }
  return found;
}

// Controls the engine draws itself rather than the page: a check box, radio button or list box
// with the engine's own look, a list without its arrow, a date written as the engine's numbers, a
// search field with the engine's clear mark, a button or fieldset with its bevelled border, a field
// that stays white in the dark theme.
function unstyledControlsInPage() {
  const found = [];
  const describe = (el) =>
    el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.classList.length ? '.' + [...el.classList].join('.') : '') + (el.type ? `[${el.type}]` : '');
  const dark = document.documentElement.dataset.theme === 'dark';
  // The fields whose engine-drawn clear mark a style rule of the page hides.
  const searchMarkHidden = [];
  const walk = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules) walk(rule.cssRules);
      if (!rule.selectorText || rule.style.display !== 'none') continue;
      for (const selector of rule.selectorText.split(/,(?![^(]*\))/))
        if (selector.includes('::-webkit-search-cancel-button')) searchMarkHidden.push(selector.replace('::-webkit-search-cancel-button', '').trim() || '*');
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  for (const el of document.querySelectorAll('input, select, textarea, button, fieldset')) {
    if (el.closest('[hidden], .visually-hidden') || el.type === 'hidden' || el.type === 'file') continue;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden' || !el.getClientRects().length) continue;
    if ((el.matches('select, input[type=checkbox], input[type=radio]')) && style.appearance !== 'none') found.push(`${describe(el)}: drawn by the engine`);
    // A list drawn by the page shows its own arrow, clear of its text.
    if (el.matches('select') && (style.backgroundImage === 'none' || parseFloat(style.paddingRight) < 20)) found.push(`${describe(el)}: a list without its arrow`);
    if (el.matches('input[type=date], input[type=datetime-local], input[type=month]')) found.push(`${describe(el)}: the engine's numeric date`);
    if (el.matches('input[type=number]') && style.appearance !== 'textfield') found.push(`${describe(el)}: the engine's step arrows`);
    if (el.matches('input[type=search]') && !searchMarkHidden.some((selector) => el.matches(selector))) found.push(`${describe(el)}: the engine's clear mark`);
    if (['outset', 'inset', 'groove', 'ridge'].includes(style.borderTopStyle)) found.push(`${describe(el)}: the engine's ${style.borderTopStyle} border`);
    if (dark && el.matches('input, select, textarea')) {
      const [r, g, b] = (style.backgroundColor.match(/[\d.]+/g) || []).map(Number);
      if (r + g + b > 600) found.push(`${describe(el)}: white in the dark theme`);
    }
  }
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
  const problems = [
    ...(await p.page.evaluate(overflowsInPage)),
    ...(await p.page.evaluate(cutTextInPage)),
    ...(await p.page.evaluate(lowContrastInPage)),
    ...(await p.page.evaluate(unstyledControlsInPage)),
  ];
  return problems.map((problem) => `${name}: ${problem}`);
}

test('each view in both themes, at the default and the minimum window size, spills nothing', { timeout: 400000 }, async (t) => {
  t.diagnostic(`screenshots in ${folder}`);
  const problems = [];
  for (const theme of ['light', 'dark']) {
    for (const collapsed of [false, true]) {
      const p = await openSignedIn(theme, collapsed);
      // Wait for the member's name, so the footer is drawn as a signed-in member sees it.
      await p.page.waitForFunction(() => !document.querySelector('#member').hidden);
      await p.page.waitForFunction(() => capturesLoaded && seriesList.length > 0);
      for (const [view, show] of Object.entries(SCREENS)) {
        await show(p.page);
        await p.page.waitForTimeout(100);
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
  // Opened again in the smallest window, it takes less of the width than in a wide one.
  await p.page.click('#rail-collapse');
  assert.equal(await p.page.evaluate(() => document.querySelector('#rail').getBoundingClientRect().width), 200);
  await p.page.setViewportSize(SIZES.default);
  assert.equal(await p.page.evaluate(() => document.querySelector('#rail').getBoundingClientRect().width), 232);
  await p.close();
});

const FLUENCY_SCAN = {
  available_tools: ['claude-code', 'codex'],
  aggregate: { tools: ['claude-code'], sessions_count: 12, active_days: 6, period_start: '2026-11-14', period_end: '2026-12-14', profile: { archetype: 'Pair', muscle: 'Leverage', working_style: 'Steady', peak_hour: 9 } },
  withheld: { raw_messages: 80, source_files: 14, code_diffs: 9, prompt_count: 40 },
  insights: { archetype: 'Pair', muscle: 'Leverage', working_style: 'Steady', peak_hour: 9, steering_pct: 12, cryptic_prompt: 'fix it like before' },
};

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
    // The When filter on a range of the member's own dates.
    'inbox-dates': async (page) => {
      await page.selectOption('[data-filter="when"]', 'custom');
      await page.waitForSelector('.stories-filters .date-field');
    },
    // A chat export picked in "Bring in earlier work", with its dates and projects.
    'chat-export': async (page) => {
      await page.selectOption('[data-filter="when"]', '');
      await page.click('[data-earlier-open]');
      await page.click('[data-export-pick]');
      await page.waitForSelector('.stories-export .date-field');
    },
    drawer: async (page) => {
      await page.evaluate(() => {
        stories.sources.inbox.earlier = null;
        storiesOpenDrawer('a');
      });
    },
    confirm: (page) => page.evaluate(() => storiesOpenConfirm(['a', 'b'], { rollup: true })),
    interview: (page) => page.evaluate(() => storiesOpen('story', { id: 's-layout' })),
    // The engine answers that it needs a restart, so Dictate offers one.
    'dictate-restart': async (page) => {
      await page.click('[data-dictate="start"]');
      await page.waitForSelector('[data-dictate="restart"]');
    },
    // AI fluency with a scan to read, and a goal with its update form open.
    fluency: async (page) => {
      await page.waitForFunction(() => !document.querySelector('#account-menu [data-action="fluency"]').hidden);
      await page.evaluate(() => switchView('fluency'));
      // The stand-in remembers the first theme's turn-on.
      await page.waitForSelector('[data-fluency="enrol"], [data-fluency="scan"]');
      if (await page.$('[data-fluency="enrol"]')) await page.click('[data-fluency="enrol"]');
      if (!(await page.$('.fluency-insights'))) await page.click('[data-fluency="scan"]');
      await page.waitForSelector('.fluency-insights');
    },
    goals: async (page) => {
      await page.waitForFunction(() => !document.querySelector('#account-menu [data-action="goals"]').hidden);
      await page.evaluate(() => switchView('goals'));
      await page.waitForSelector('[data-goal-open="g1"], .goal-form');
      if (!(await page.$('.goal-form'))) await page.click('[data-goal-open="g1"]');
      await page.waitForSelector('.goal-form');
    },
    'year-in-review': async (page) => {
      await page.evaluate(async () => {
        await refreshRipples(true);
        openRipples();
      });
      await page.waitForSelector('#ripples-slide img');
    },
  };
  // The goal whose form opens stands in numbers, so the form shows its number field.
  h.service.growth.goals.goals[0] = { ...h.service.growth.goals.goals[0], numeric: true, unit: 'ms' };
  const problems = [];
  for (const theme of ['light', 'dark']) {
    const backend = sourcesBackend(notes);
    backend.store.agents.claude = true;
    h.service.growth.ripples = { ...h.service.growth.ripples, download: true };
    const p = await openStories(h, {
      backend,
      caps: { story_rollups: true, ai_fluency: true, goals: true },
      storage: { 'kivo.theme': theme },
      answers: {
        capture_needs_restart: () => true,
        ai_fluency_scan: () => FLUENCY_SCAN,
        story_sources_import_estimate: () => ({ sessions: 4, prs: 2, other_repo_prs: 0, total: 6, room: 50, gh: 'ok' }),
        story_sources_export_pick: () => ({ name: 'claude-export-2026.zip', info: { vendor: 'claude', format: 'zip', projects: [{ id: 'p1', name: 'Roadmap' }, { id: 'p2', name: 'Billing' }], projects_linked: true }, error: null, keep: 30, room: 50 }),
      },
    });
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
