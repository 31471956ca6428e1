// Recipes against the stand-in: the catalogue cache and its retry pause (page clock), the "/" picker,
// runs in a meeting's Ask box with the before-run agenda pick and the kind of meeting, the Recipes
// view with its tabs, detail, copy, share, delete and the editor.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { dialogKeyboard, escapeConfirmDialog, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const catalogueLoads = (moment) => h.service.requests('recipes', 'GET').filter((e) => (e.query.moment ?? '') === moment && !e.query.meeting_id).length;

// The page has the answer of its last catalogue load (its cache entry holds no request in flight):
// only then may the clock move, or the entry would be stamped with the later time.
const catalogueSettled = (p, moment) => p.page.waitForFunction((key) => !!recipesCache.get(key) && !recipesCache.get(key).promise, moment);

test('the catalogue is cached for 5 minutes and a failed load waits 30 s however much the member types', async () => {
  h.service.reset();
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  await eventually(() => catalogueLoads('across') === 1, 'the start-up load');
  await catalogueSettled(p, 'across');
  await pauseClock(p);
  await p.page.evaluate(() => loadRecipes('across'));
  assert.equal(catalogueLoads('across'), 1);
  await p.page.clock.runFor(5 * 60_000);
  await p.page.evaluate(() => loadRecipes('across'));
  assert.equal(catalogueLoads('across'), 2);

  // The panel's picker reads the across-meeting list; once stale, a failed load is retried only after 30 s.
  await p.page.clock.runFor(5 * 60_000);
  h.service.script({ method: 'GET', path: 'recipes', status: 500 });
  await p.page.click('#ask-pill');
  await p.page.fill('#ask-input', '/');
  await eventually(() => catalogueLoads('across') === 3, 'the failing load');
  await catalogueSettled(p, 'across');
  for (const text of ['/w', '/we', '/wee']) {
    await p.page.fill('#ask-input', text);
    await catalogueSettled(p, 'across');
  }
  assert.equal(catalogueLoads('across'), 3);
  assert.equal(await p.page.isHidden('.recipe-picker'), true);
  await p.page.clock.runFor(29_000);
  await p.page.fill('#ask-input', '/week');
  await catalogueSettled(p, 'across');
  assert.equal(catalogueLoads('across'), 3);
  await p.page.clock.runFor(1_001);
  await p.page.fill('#ask-input', '/weekl');
  await p.page.waitForSelector('.recipe-picker:not([hidden])');
  assert.equal(catalogueLoads('across'), 4);
  await p.close();
});

test('picker matches: featured first, names that start before names that contain, then descriptions', async () => {
  const p = await openSignedIn(h);
  const recipes = [
    { key: 'a', name: 'Churn check', description: 'x' },
    { key: 'b', name: 'Weekly digest', description: 'x', featured: true },
    { key: 'c', name: 'Big checklist', description: 'x' },
    { key: 'd', name: 'Risks', description: 'a quick check of risks' },
    ...Array.from({ length: 8 }, (_, i) => ({ key: 'n' + i, name: 'Note ' + i })),
  ];
  const cases = [
    ['/', ['b', 'a', 'c', 'd', 'n0', 'n1', 'n2', 'n3']],
    ['/ch', ['a', 'c', 'd']],
    ['/CHECK ', ['a', 'c', 'd']],
    ['/big', ['c']],
    ['/ch/x', []],
    ['/ch\nx', []],
    ['ch', []],
    ['/' + 'x'.repeat(60), []],
    ['/' + 'x'.repeat(61), []],
  ];
  for (const [text, keys] of cases) {
    const got = await p.page.evaluate(([r, t]) => recipeMatches(r, t).map((x) => x.key), [recipes, text]);
    assert.deepEqual(got, keys, JSON.stringify(text));
  }
  assert.equal(await p.page.evaluate(() => RECIPE_SLASH.test('/' + 'x'.repeat(60))), true);
  await p.close();
});

test('Enter runs the picked recipe; a full name typed in any case runs on a closed picker', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await p.page.fill('#ask-input', '/');
  await p.page.waitForSelector('.recipe-picker:not([hidden])');
  assert.equal(await p.page.locator('.recipe-option').count(), 6);
  await p.page.press('#ask-input', 'ArrowDown');
  await p.page.press('#ask-input', 'Enter');
  await eventually(() => h.service.requests('recipes/run', 'POST').length === 1, 'the picked run');
  assert.equal(h.service.requests('recipes/run', 'POST')[0].body.recipe, 'weekly_digest');
  assert.equal(await p.page.inputValue('#ask-input'), '');
  await p.page.evaluate(() => {
    const input = document.getElementById('ask-input');
    input.value = '/DECISIONS LOG';
    document.getElementById('ask-form').requestSubmit();
  });
  await eventually(() => h.service.requests('recipes/run', 'POST').length === 2, 'the typed run');
  assert.equal(h.service.requests('recipes/run', 'POST')[1].body.recipe, 'decisions_log');
  assert.equal(h.service.requests('ask', 'POST').length, 0);
  await p.close();
});

test('recipe failures read in the service’s words, else by status', async () => {
  const p = await openSignedIn(h);
  const cases = [
    [500, { message: '  The recipe is paused.  ' }, 'The recipe is paused.'],
    [429, null, 'That is a lot of recipes in a row. Try again in a little while.'],
    [0, null, 'You’re offline. Reconnect to run a recipe.'],
    [502, { message: '' }, 'Couldn’t run that just now. Try again in a moment.'],
  ];
  for (const [status, body, text] of cases) assert.equal(await p.page.evaluate(([s, b]) => recipeErrorText(s, b), [status, body]), text);
  await p.close();
});

test('signing out while a run is on its way drops its answer', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/api/desktop/v1/recipes/run', async (route) => {
    await held;
    await route.continue();
  });
  await p.page.waitForSelector('.ask-recipes .recipe-row');
  await p.page.click('.ask-recipes .recipe-row >> nth=0');
  await p.page.waitForSelector('.ask-turn[data-status="thinking"]');
  await p.page.evaluate(() => recipesReset());
  release();
  await eventually(() => h.service.requests('recipes/run', 'POST').length === 1, 'the run');
  await p.page.waitForTimeout(200);
  assert.deepEqual(await p.page.evaluate(() => [askThreads.size, document.querySelectorAll('.run-card').length]), [0, 0]);
  await p.close();
});

test('a meeting’s box runs recipes for that meeting, picks agenda points and sets the kind of meeting', async () => {
  h.service.reset();
  const meeting = workspaceMeetings(h).find((m) => Date.parse(m.captured_at) < Date.now() && m.summary);
  const p = await openSignedIn(h);
  await p.page.evaluate((id) => openMeetingDetail(id), meeting.id);
  await p.page.waitForSelector('.meeting-ask .chat-recipes .recipe-chip');
  await p.page.waitForSelector('.chat-pack .pack-choices');
  assert.match(await p.page.textContent('.chat-pack'), /This meeting is.*This looks like a customer call\. Pick Customer call for account recipes\./);

  await p.page.fill('.chat-input', '/prep');
  await p.page.waitForSelector('.meeting-ask .recipe-picker:not([hidden])');
  await p.page.press('.chat-input', 'Enter');
  await p.page.waitForSelector('.meeting-ask .run-agenda');
  assert.equal(h.service.requests('recipes/run', 'POST')[0].body.meeting_id, meeting.id);
  assert.equal(await p.page.locator('.run-agenda input[type=checkbox]:checked').count(), 3);
  for (const box of await p.page.locator('.run-agenda input[type=checkbox]').all()) await box.uncheck();
  await p.page.click('text=Add to agenda');
  assert.equal(await p.page.textContent('.run-note'), 'Tick the points you want first.');
  await p.page.locator('.run-agenda input[type=checkbox]').nth(1).check();
  const point = await p.page.locator('.run-agenda .agenda-pick span').nth(1).textContent();
  assert.ok(!(await p.page.textContent('#detail-pane-agenda')).includes(point));
  await p.page.click('text=Add to agenda');
  await eventually(async () => (await p.page.textContent('.run-note')) === 'Added 1 point to the agenda.', 'the added point');
  // The Agenda tab shows the point without the meeting being opened again.
  await eventually(async () => (await p.page.$$eval('#detail-pane-agenda .tp-body', (rows) => rows.map((row) => row.textContent))).includes(point), 'the point on the agenda');
  await p.page.click('text=Add to agenda');
  await eventually(async () => (await p.page.textContent('.run-note')) === 'Those are already on the agenda.', 'nothing new');

  // A before-run that may not go on an agenda is a plain answer.
  h.service.script({ method: 'POST', path: 'recipes/run', status: 200, body: { run: { id: 'r1', moment: 'before', can_add_to_agenda: false, items: [{ text: 'x' }], body_markdown: 'Plain **answer**' } } });
  await p.page.fill('.chat-input', '/prep');
  await p.page.waitForSelector('.meeting-ask .recipe-picker:not([hidden])');
  await p.page.press('.chat-input', 'Enter');
  await eventually(async () => (await p.page.locator('.chat-answer strong').allTextContents()).includes('answer'), 'the plain answer');
  assert.equal(await p.page.locator('.run-agenda').count(), 1);

  const loads = h.service.requests('recipes', 'GET').filter((e) => e.query.meeting_id === meeting.id).length;
  await p.page.click('.pack-choices button:has-text("Customer call")');
  await eventually(() => h.service.requests('recipes/pack', 'POST').length === 1, 'the kind');
  assert.deepEqual(h.service.requests('recipes/pack', 'POST')[0].body, { meeting_id: meeting.id, pack: 'customer_call' });
  await eventually(() => h.service.requests('recipes', 'GET').filter((e) => e.query.meeting_id === meeting.id).length > loads, 'the list again');
  await p.page.waitForSelector('.pack-choices button[aria-pressed="true"]:has-text("Customer call")');
  await p.close();
});

test('the Recipes view: tabs and counts, search by credit, run, history and the detail’s actions', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => recipesEnabled), 'recipes on');
  await p.page.evaluate(() => openLibrary('recipes'));
  await p.page.waitForSelector('[data-recipes-tab="kivo"]');
  const counts = await p.page.locator('.recipes-tabs [role=tab]').allTextContents();
  assert.deepEqual(counts, ['From Kivo9', 'Your workspace3', 'Your recipes2', 'Recipe history']);
  assert.deepEqual(await p.page.locator('.recipe-group h2').allTextContents(), ['Featured', 'Before a meeting', 'During a meeting', 'After a meeting', 'Across meetings']);
  await p.page.click('[data-recipes-tab="workspace"]');
  await p.page.fill('#recipes-search', 'grace hop');
  assert.deepEqual(await p.page.locator('.recipe-card-name').allTextContents(), ['Churn signals']);
  await p.page.fill('#recipes-search', 'zzz');
  assert.equal(await p.page.textContent('#recipes-shelf'), 'Nothing matches “zzz”. Try another word, or look in the other tabs.');
  await p.page.fill('#recipes-search', '');

  await p.page.click('[data-recipes-tab="kivo"]');
  await p.page.click('.recipe-card[data-recipe="weekly_digest"] button:has-text("Run")');
  await p.page.waitForSelector('#recipes-run .run-card');
  await p.page.click('[data-recipes-tab="history"]');
  await eventually(async () => (await p.page.locator('.recipe-history-row').count()) > 0, 'the run in the history');
  assert.match(await p.page.textContent('.recipe-history-row >> nth=0'), /^Weekly digest/);

  // A removed recipe toasts; the member's own offers Edit, Stop sharing and Delete.
  h.service.script({ method: 'GET', path: 'recipes/tldr', status: 404 });
  await p.page.evaluate(() => openRecipeDetail('tldr'));
  await eventually(async () => (await toasts(p)).includes('That recipe isn’t available any more.'), 'the removed recipe');
  await p.page.evaluate(() => openRecipeDetail('my_standup'));
  await p.page.waitForSelector('.recipe-detail');
  assert.deepEqual(await p.page.locator('.recipe-detail .dialog-buttons button').allTextContents(), ['Run across my meetings', 'Edit', 'Stop sharing', 'Delete', 'Close']);
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Close');
  // With the keyboard: opened from its card's View, Tab stays in, Escape closes and gives the focus back.
  await p.page.keyboard.press('Escape');
  await p.page.click('[data-recipes-tab="kivo"]');
  await p.page.focus('.recipe-card[data-recipe="tldr"] button:has-text("View")');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await dialogKeyboard(p, '.recipe-detail'), { startsInside: true, trapped: true, gone: true, focus: 'View' });
  await p.page.evaluate(() => openRecipeDetail('my_standup'));
  await p.page.waitForSelector('.recipe-detail');
  await p.page.click('.recipe-detail button:has-text("Stop sharing")');
  await p.page.click('.dialog [data-action=confirm]');
  await eventually(async () => (await toasts(p)).includes('It’s just yours again.'), 'stopped sharing');

  // A service recipe with a handler has no prompt, and can be copied into the editor.
  await p.page.evaluate(() => openRecipeDetail('open_todos'));
  await p.page.waitForSelector('.recipe-detail');
  assert.match(await p.page.textContent('.recipe-detail'), /There’s no prompt for this one/);
  assert.match(await p.page.textContent('.recipe-detail .recipe-tags'), /Made by Kivo/);
  await p.page.click('.recipe-detail button:has-text("Copy to my recipes")');
  await p.page.waitForSelector('.recipe-editor');
  assert.match(await toasts(p).then((t) => t.join('|')), /Copied to your recipes/);
  assert.equal(await p.page.inputValue('.recipe-editor input[name=name]'), 'Open to-dos (copy)');
  await p.page.click('.dialog [data-action=cancel]');
  await eventually(() => p.page.evaluate(() => recipesTab === 'mine'), 'the mine tab');

  // Deleting a recipe or a kept answer asks first, with the focus on Cancel: Enter and Escape keep it.
  const deletes = () => h.service.log.filter((r) => r.method === 'DELETE' && r.route.startsWith('recipes/')).length;
  const cases = [
    ['Delete this recipe?', async () => {
      await p.page.evaluate(() => openRecipeDetail('my_standup'));
      await p.page.click('.recipe-detail button:has-text("Delete")');
    }],
    ['Delete this answer?', async () => {
      await p.page.click('[data-recipes-tab="history"]');
      await p.page.click('.recipe-history-row >> nth=0');
      await p.page.click('#recipes-run .link-button.danger');
    }],
  ];
  for (const [title, open] of cases) {
    const before = deletes();
    await open();
    const dialog = await escapeConfirmDialog(p, open);
    assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.entered, dialog.gone], [title, true, 'cancel', true, true], title);
    assert.equal(deletes(), before, title);
  }
  await p.close();
});

test('the editor keeps typed text after a failed save, reports a failed share and checks its fields', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => recipesEnabled), 'recipes on');
  await p.page.evaluate(() => openLibrary('recipes'));
  await p.page.click('#recipes-new');
  await p.page.waitForSelector('.recipe-editor');
  assert.equal(await p.page.locator('.recipe-editor input[name=moment]:checked').getAttribute('value'), 'after');
  await p.page.click('.dialog [data-action=confirm]');
  assert.equal(await p.page.textContent('.dialog .gate-error'), 'Give it a name, pick when it runs and write the prompt.');

  h.service.script({ method: 'POST', path: 'recipes', status: 422, body: { message: 'That name is taken.' } });
  await p.page.fill('.recipe-editor input[name=name]', 'Investor update');
  await p.page.fill('.recipe-editor textarea', 'Lead with revenue.');
  await p.page.check('.recipe-editor input[name=share]');
  await p.page.click('.dialog [data-action=confirm]');
  await eventually(async () => (await toasts(p)).includes('That name is taken.'), 'the refusal');
  await p.page.waitForSelector('.recipe-editor');
  assert.equal(await p.page.inputValue('.recipe-editor textarea'), 'Lead with revenue.');
  assert.equal(await p.page.isChecked('.recipe-editor input[name=share]'), true);

  await p.page.route('**/api/desktop/v1/recipes/*/propose', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ message: 'Reviews are paused.' }) }));
  await p.page.click('.dialog [data-action=confirm]');
  await eventually(async () => (await toasts(p)).includes('Saved, but not shared: Reviews are paused.'), 'the failed share');
  const saved = h.service.requests('recipes', 'POST').at(-1).body;
  assert.deepEqual(saved, { name: 'Investor update', moment: 'after', instructions: 'Lead with revenue.', description: null, pack: null, output: 'markdown' });
  await eventually(() => p.page.evaluate(() => recipesTab === 'mine'), 'the mine tab');
  await p.close();
});

test('a member without author rights sees no Your recipes tab; a confirmation left open across a switch of member sends nothing', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => recipesEnabled), 'recipes on');
  await p.page.evaluate(() => openLibrary('recipes'));
  await p.page.waitForSelector('[data-recipes-tab="mine"]');
  await p.page.evaluate(() => {
    recipesTab = 'mine';
    recipesPayloadShown = { ...recipesPayloadShown, mayAuthor: false };
    drawRecipesView();
  });
  assert.equal(await p.page.locator('[data-recipes-tab="mine"]').count(), 0);
  assert.equal(await p.page.locator('#recipes-new').count(), 0);
  assert.equal(await p.page.evaluate(() => recipesTab), 'kivo');

  await p.page.evaluate(() => renderRecipesView());
  await p.page.evaluate(() => openRecipeDetail('board_update'));
  await p.page.waitForSelector('.recipe-detail');
  await p.page.click('.recipe-detail button:has-text("Delete")');
  await p.page.waitForSelector('.dialog [data-action=confirm]');
  await p.page.evaluate(() => { memberSessionGen++; });
  await p.page.click('.dialog [data-action=confirm]');
  await p.page.waitForTimeout(200);
  assert.equal(h.service.requests('recipes/board_update', 'DELETE').length, 0);
  await p.close();
});

test('each Recipes tab keeps its label and count on one line at the window’s minimum size, the count apart from the label', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => recipesEnabled), 'recipes on');
  await p.page.setViewportSize({ width: 760, height: 560 });
  await p.page.evaluate(() => openLibrary('recipes'));
  await p.page.waitForSelector('[data-recipes-tab="history"]');
  const gaps = await p.page.$$eval('.recipes-tabs [role=tab] .badge', (badges) => badges.map((badge) => {
    const words = document.createRange();
    words.selectNodeContents(badge.parentElement.firstChild);
    return badge.getBoundingClientRect().left - words.getBoundingClientRect().right;
  }));
  assert.ok(gaps.length === 3 && gaps.every((gap) => gap >= 4), JSON.stringify(gaps));
  const lines = await p.page.$$eval('.recipes-tabs [role=tab]', (tabs) => Object.fromEntries(tabs.map((tab) => {
    const range = document.createRange();
    range.selectNodeContents(tab);
    // On one line every piece of the label overlaps every other top to bottom.
    const boxes = [...range.getClientRects()].filter((box) => box.width > 0);
    return [tab.dataset.recipesTab, Math.max(...boxes.map((box) => box.top)) < Math.min(...boxes.map((box) => box.bottom))];
  })));
  assert.deepEqual(lines, { kivo: true, workspace: true, mine: true, history: true });
  await p.close();
});

test('a run\'s items show their owner apart from the words, and its Delete says what it deletes, inside the answer\'s card, in the danger colour', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.page.evaluate(() => recipesEnabled), 'recipes on');
  await p.page.evaluate(() => openLibrary('recipes'));
  await p.page.waitForSelector('#recipes-run', { state: 'attached' });
  await p.page.evaluate(() => showRecipeViewRun({ id: 'run-1', recipe_name: 'Open to-dos', items: [{ text: 'Send the deck to the team', owner: 'Ada Lovelace' }] }));
  const item = await p.page.evaluate(() => {
    const li = document.querySelector('#recipes-run .run-items li');
    const words = li.firstElementChild.getBoundingClientRect();
    const owner = li.querySelector('.run-owner');
    return { text: li.textContent, gap: owner.getBoundingClientRect().left - words.right, chip: getComputedStyle(owner).borderRadius !== '0px' };
  });
  assert.equal(item.text, 'Send the deck to the team Ada Lovelace');
  assert.ok(item.gap >= 4 && item.chip, JSON.stringify(item));
  assert.equal(await p.page.getAttribute('#recipes-run .run-forget', 'title'), 'Delete this answer from your recipe history');
  assert.equal(await p.page.textContent('#recipes-run .run-forget'), 'Delete');
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    await p.page.setViewportSize(size);
    const forget = await p.page.evaluate(() => {
      const button = document.querySelector('#recipes-run .run-forget');
      const card = document.querySelector('#recipes-run .run-card').getBoundingClientRect();
      const box = button.getBoundingClientRect();
      const probe = document.createElement('span');
      probe.style.color = 'var(--error)';
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return { inCard: box.top >= card.top && box.bottom <= card.bottom && box.left >= card.left && box.right <= card.right, danger: getComputedStyle(button).color === danger };
    });
    assert.deepEqual(forget, { inCard: true, danger: true }, `at ${size.width} px`);
  }
  await p.close();
});
