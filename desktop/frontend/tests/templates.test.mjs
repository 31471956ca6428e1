// Meeting templates: the outline a template seeds, the tiles' initials, which composer text a
// template may replace, the slash menu at the caret, and the Templates view with its library.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { openSignedIn } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('outlines and tile initials', async () => {
  const p = await openSignedIn(h);
  const outlines = await p.page.evaluate(() => [
    [],
    ['Wins', 'Blockers'],
    [{ title: 'Check-in', prompts: ['How are you?', ' '] }, { title: '', prompts: [] }, { title: 'Talking  POINTS', prompts: [] }],
    [{ title: '', prompts: [] }],
    [{ title: '', prompts: ['Only a prompt'] }],
  ].map(agendaSeed));
  assert.deepEqual(outlines, [
    '',
    '# Wins\n\n# Blockers\n\n# Talking points\n',
    '# Check-in\n- How are you?\n\n# Talking  POINTS\n',
    '',
    '- Only a prompt\n\n# Talking points\n',
  ]);
  const initials = await p.page.evaluate(() => ['1:1', 'Team sync', 'Retro', '', '30/60/90 plan', '2024 review', 'é-mail triage'].map(templateInitials));
  assert.deepEqual(initials, ['1:1', 'TS', 'RE', '·', '30/', '202', 'ÉT']);
  await p.close();
});

test('a template replaces only text that a template wrote', async () => {
  const p = await openSignedIn(h);
  await p.page.evaluate(() => refreshTemplates());
  await eventually(() => p.page.evaluate(() => templatesLoaded), 'the templates');
  const steps = await p.page.evaluate(() => {
    const seen = [];
    openEditor('note', false);
    applyTemplate('tpl-ws-1on1');
    seen.push(composerText());
    applyTemplate('tpl-lib-kickoff'); // both still the first template's: swapped
    seen.push(composerText());
    setComposerText('My own title', null);
    applyTemplate('tpl-lib-standup'); // the typed title stays
    seen.push(composerText());
    setComposerText(null, composerText().notes + 'my words');
    applyTemplate('tpl-ws-1on1'); // the typed notes stay
    seen.push(composerText());
    return seen.map(({ title, notes }) => [title, notes.split('\n')[0]]);
  });
  assert.deepEqual(steps, [
    ['1:1', '# Check-in'],
    ['Project kickoff', '# Goals'],
    ['My own title', '# Yesterday'],
    ['My own title', '# Yesterday'],
  ]);
  await p.close();
});

test('the slash menu opens only at the start of a line and inserts the outline at the caret', async () => {
  // The page's first load of the templates never answers, whenever the page asks.
  h.service.script({ path: 'templates', hang: true });
  const p = await openSignedIn(h);
  await p.page.evaluate(() => openEditor('note', false));
  await p.page.click('#capture-notes');
  await p.page.keyboard.type('/');
  await eventually(() => p.page.isVisible('.slash-menu'), 'the menu while loading');
  assert.equal(await p.page.textContent('.slash-menu'), 'Templates are still loading…');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('.slash-menu').count(), 0);
  await p.page.evaluate(() => refreshTemplates());
  await eventually(() => p.page.evaluate(() => templatesLoaded), 'the templates');
  await p.page.fill('#capture-notes', 'agenda /1:1');
  await p.page.keyboard.press('End');
  await p.page.keyboard.type('x');
  assert.equal(await p.page.locator('.slash-menu').count(), 0, 'not in the middle of a line');
  await p.page.fill('#capture-notes', 'First line\n');
  await p.page.focus('#capture-notes');
  await p.page.keyboard.press('Control+End');
  await p.page.keyboard.type('/1:1');
  await eventually(() => p.page.isVisible('.slash-menu .slash-item'), 'the match');
  assert.deepEqual(await p.page.$$eval('.slash-menu .slash-item', (nodes) => nodes.map((n) => n.textContent)), ['1:1']);
  await p.page.keyboard.press('Backspace');
  await p.page.keyboard.press('Backspace');
  await p.page.keyboard.press('Backspace');
  await p.page.keyboard.type('nomatch');
  assert.equal(await p.page.textContent('.slash-menu'), 'No template matches');
  await p.page.fill('#capture-notes', 'First line\n');
  await p.page.keyboard.press('Control+End');
  await p.page.keyboard.type('/');
  await eventually(async () => (await p.page.locator('.slash-menu .slash-item').count()) === 7, 'every template');
  await p.page.keyboard.press('ArrowUp'); // wraps to the last
  await p.page.keyboard.press('Enter');
  const after = await p.page.evaluate(() => {
    const notes = document.querySelector('#capture-notes');
    return { value: notes.value, caret: notes.selectionStart, template: editorTemplateId, focused: document.activeElement === notes };
  });
  assert.equal(after.value, 'First line\n# Yesterday\n\n# Today\n\n# Blockers\n\n# Talking points\n');
  assert.equal(after.caret, after.value.length);
  assert.equal(after.template, 'tpl-lib-standup');
  assert.equal(after.focused, true);
  assert.equal(await p.page.locator('.slash-menu').count(), 0);
  await p.close();
});

test('the Templates view: yours, the workspace, the library by category, and a first load that fails', async () => {
  // The page's loads fail until the member retries, whenever the page makes its first one.
  h.service.script({ path: 'templates', status: 500, times: 2 });
  const p = await openSignedIn(h);
  await p.page.evaluate(() => switchView('templates'));
  await eventually(() => p.page.isVisible('section[data-view="templates"] .load-failure'), 'the failure card');
  await p.page.click('section[data-view="templates"] .load-failure button');
  await eventually(() => p.page.isVisible('.templates-library'), 'the library');
  assert.deepEqual(await p.page.$$eval('.templates-mine .template-name', (n) => n.map((x) => x.textContent)), ['Team sync']);
  assert.equal(await p.page.textContent('.templates-shared .count'), '2 templates');
  assert.equal(await p.page.textContent('.templates-library .count'), '4 starter agendas');
  assert.deepEqual(await p.page.$$eval('.template-group h3', (n) => n.map((x) => x.textContent)), ['Team rituals', 'Planning', 'Hiring']);
  assert.deepEqual(await p.page.$$eval('.templates-shared .template-tile', (n) => n.map((x) => x.className)), ['template-tile tint-plum', 'template-tile tint-mint']);
  await p.page.click('.templates-library [data-category="hiring"]');
  assert.deepEqual(await p.page.$$eval('.template-group', (n) => n.map((x) => x.dataset.category)), ['hiring']);
  // A failed reload keeps the library on screen.
  h.service.script({ path: 'templates', status: 500 });
  await p.page.evaluate(() => refreshTemplates());
  assert.equal(await p.page.isVisible('.templates-library'), true);
  assert.equal(await p.page.locator('.load-failure').count(), 0);
  await p.page.click('#templates-build');
  await eventually(() => p.bridge.opened.some((url) => url.endsWith('/me/templates')), 'the build page');
  await p.close();
});
