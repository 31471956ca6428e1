// AI fluency, goals and the year in review: enrol, scan, upload only the summary, team share; a
// goals 409 keeps the note and retries with a new key; a slide that is not a PNG is never shown.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, pauseClock, startHarness } from './harness.mjs';
import { escapeConfirmDialog, offlineOnce, openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';
import { openStories } from './stories_fixture.mjs';
import { growthState, sampleGrowth } from '../../../tools/fake-service/growth.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const scan = {
  available_tools: ['claude-code', 'codex'],
  aggregate: { tools: ['claude-code'], sessions_count: 12, active_days: 6, period_start: '2026-11-14', period_end: '2026-12-14', profile: { archetype: 'Pair', muscle: 'Leverage', working_style: 'Steady', peak_hour: 0 } },
  withheld: { raw_messages: 80, source_files: 14, code_diffs: 9, prompt_count: 40 },
  insights: { archetype: 'Pair', muscle: 'Leverage', working_style: 'Steady', peak_hour: 0, steering_pct: 0, cryptic_prompt: 'fix it like before' },
};

test('AI fluency: turn on, scan, upload only the aggregate, share with the team; the last tool stays ticked', async () => {
  h.service.reset();
  const g = h.service.growth;
  const p = await openStories(h, { caps: { ai_fluency: true }, answers: { ai_fluency_scan: () => scan } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="fluency"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('fluency'));
  await p.page.click('[data-fluency="enrol"]');
  await p.page.click('[data-fluency="scan"]');
  await p.page.waitForSelector('text=Upload to Kivo');
  assert.match(await p.page.textContent('.fluency-insights'), /12am/);
  assert.match(await p.page.textContent('.fluency-insights'), /0%/);
  await p.page.click('[data-fluency="upload"]');
  await p.page.waitForSelector('#fluency-status >> text=/Shared with Kivo, which is reflecting on it now/');
  assert.deepEqual(g.fluency.sessions, [scan.aggregate]);
  await p.page.click('[data-fluency="team"]');
  await eventually(() => g.fluency.teamShares.length, 'team share');
  assert.deepEqual(g.fluency.teamShares, ['POST']);

  await p.page.click('[data-fluency="scan"]').catch(() => {});
  await p.page.click('[data-fluency-tool="claude-code"]');
  await eventually(() => p.commands('ai_fluency_scan').some((c) => c.args.tools.length === 1), 'a narrowed scan');
  await p.page.waitForSelector('[data-fluency-tool="codex"]:not([disabled])');
  await p.page.click('[data-fluency-tool="codex"]');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(await p.page.evaluate(() => fluency.selectedTools), ['codex'], 'the last tool stays ticked');
  await p.page.click('[data-fluency-tool="claude-code"]');
  await eventually(() => p.page.evaluate(() => fluency.selectedTools.length === 0), 'back to all tools');
  await p.close();
});

test('AI fluency: the restored last upload offers the re-scan its words ask for, and a re-scan shows the local preview', async (t) => {
  h.service.reset();
  const g = h.service.growth;
  const fresh = g.fluency;
  g.fluency = sampleGrowth(growthState()).fluency;
  t.after(() => (g.fluency = fresh));
  const p = await openStories(h, { caps: { ai_fluency: true }, answers: { ai_fluency_scan: () => scan } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="fluency"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('fluency'));
  await p.page.waitForSelector('text=Your last shared profile — Re-scan to refresh it from this week\'s work.');
  assert.deepEqual(await p.page.locator('.fluency-card-main button').allTextContents(), ['Re-scan', 'Clear']);
  assert.equal(await p.page.locator('.fluency-preview').count(), 0);
  await p.page.click('.fluency-card-main >> text=Re-scan');
  await p.page.waitForSelector('text=Upload to Kivo');
  assert.equal(p.commands('ai_fluency_scan').length, 1);
  assert.equal(await p.page.locator('text=Your last shared profile').count(), 0);
  await p.close();
});

test('turning AI fluency off asks with the shared dialog: Cancel first, Escape keeps it on, the action deletes', async () => {
  h.service.reset();
  h.service.growth.fluency.enrolled = false; // the case before leaves the member enrolled
  const p = await openStories(h, { caps: { ai_fluency: true }, answers: { ai_fluency_scan: () => scan } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="fluency"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('fluency'));
  await p.page.click('[data-fluency="enrol"]');
  await p.page.waitForSelector('[data-fluency="off"]:not([disabled])');
  const deletes = () => h.service.requests('ai-fluency/enrollment', 'DELETE').length;
  await p.page.click('[data-fluency="off"]');
  assert.deepEqual(await escapeConfirmDialog(p, () => p.page.click('[data-fluency="off"]')), {
    title: 'Turn off AI fluency?', destructive: true, focused: 'cancel', backdrop: 'rgba(0, 0, 0, 0.4)', covers: true, dimmed: true, trapped: true, gone: true, entered: true,
  });
  assert.equal(deletes(), 0, 'Enter and Escape deleted nothing');
  await p.page.click('[data-fluency="off"]');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(() => deletes() === 1, 'the DELETE');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('goals: a 409 keeps the typed note, reloads, and the retry carries a new idempotency key', async () => {
  h.service.reset();
  const g = h.service.growth;
  g.conflictOnce = true;
  const p = await openStories(h, { caps: { goals: true } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="goals"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('goals'));
  await p.page.click('[data-goal-open="g1"]');
  // A form without a message to show shows nothing in its place.
  assert.doesNotMatch(await p.page.textContent('.goal-form'), /null|undefined/);
  await p.page.click('input[value="yellow"]');
  await p.page.fill('#goal-note', 'Waiting on the index rebuild.');
  await p.page.click('.goal-form button[type="submit"]');
  await p.page.waitForSelector('text=Someone updated this a moment ago.');
  assert.equal(await p.page.inputValue('#goal-note'), 'Waiting on the index rebuild.');
  await p.page.click('.goal-form button[type="submit"]');
  await eventually(() => g.goalUpdates.length === 2, 'the retry');
  assert.notEqual(g.goalUpdates[0].key, g.goalUpdates[1].key);
  assert.deepEqual({ ...g.goalUpdates[1], key: undefined }, { health: 'yellow', note: 'Waiting on the index rebuild.', value: null, key: undefined, based_on: null, period: '2026-12' });
  await p.page.waitForSelector('.goal-row .chip >> text=At risk');

  // A goals 403 hides the item without an error.
  h.service.script({ method: 'GET', path: 'goals', status: 403 });
  await p.page.evaluate(() => loadGoals());
  await eventually(() => p.page.evaluate(() => currentView() === 'home'), 'moved Home');
  assert.equal(await p.page.$('.toast-error'), null);
  await p.close();
});

test('goals from the keyboard: the form opens on its answers, arrows choose without losing the focus, Cancel hands it back to the button', async () => {
  h.service.reset();
  const p = await openStories(h, { caps: { goals: true } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="goals"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('goals'));
  const focused = () => p.page.evaluate(() => {
    const at = document.activeElement;
    return at.dataset.goalOpen ? 'button ' + at.dataset.goalOpen : at.dataset.goalHealth ? 'answer ' + at.value + (at.checked ? ' chosen' : '') : at.tagName;
  });
  await p.page.focus('[data-goal-open="g1"]');
  await p.page.keyboard.press('Enter');
  const answers = await p.page.$$eval('.goal-form input[data-goal-health]', (nodes) => nodes.map((node) => node.value));
  const chosen = await p.page.$eval('.goal-form', (form) => form.querySelector('input[data-goal-health]:checked')?.value);
  const start = chosen ?? answers[0];
  assert.equal(await focused(), 'answer ' + start + (chosen ? ' chosen' : ''));
  await p.page.keyboard.press('ArrowDown');
  const next = answers[(answers.indexOf(start) + 1) % answers.length];
  assert.equal(await focused(), 'answer ' + next + ' chosen');
  await p.page.focus('.goal-form [data-goal-cancel]');
  await p.page.keyboard.press('Enter');
  assert.equal(await focused(), 'button g1');
  await p.close();
});

test('year in review: a PNG slide is shown, a slide that is not a PNG never is', async () => {
  h.service.reset();
  const p = await openStories(h);
  const urls = await p.page.evaluate(async () => {
    await refreshRipples(true);
    return [await ripplesSlideUrl(0), await ripplesSlideUrl(1)];
  });
  assert.match(urls[0], /^data:image\/png;base64,iVBORw0KGgo/);
  assert.equal(urls[1], null);
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('#ripples-slide img');
  // Back and Next stop at the ends; a deck without a PDF offers only the web story, and no stray text.
  const moves = () => p.page.evaluate(() => ({ back: document.getElementById('ripples-back').disabled, next: document.getElementById('ripples-next').disabled }));
  assert.deepEqual(await moves(), { back: true, next: false });
  assert.equal(await p.page.textContent('#ripples-handoff'), 'Share or thank someone');
  const places = () => p.page.evaluate(() => ['#ripples-back', '#ripples-next'].map((css) => {
    const box = document.querySelector(css).getBoundingClientRect();
    return [Math.round(box.left), Math.round(box.top)];
  }));
  const placed = await places();
  await p.page.click('#ripples-viewer >> text=Next');
  await p.page.waitForSelector('#ripples-slide >> text=Couldn’t put your story together.');
  assert.equal(await p.page.$('#ripples-slide img'), null);
  assert.deepEqual(await moves(), { back: false, next: true }, 'the last slide failed: only Back');
  assert.deepEqual(await places(), placed, 'Back and Next stay under the pointer from slide to slide');
  await p.page.click('#ripples-back');
  await p.page.waitForSelector('#ripples-slide img');
  assert.deepEqual(await moves(), { back: true, next: false });
  await p.page.evaluate(() => {
    ripples.data.download = true;
    ripplesPaintHandOff();
  });
  assert.equal(await p.page.textContent('#ripples-handoff'), 'Share or thank someoneDownload PDF');
  await p.close();
});

test('year in review keeps its keys when the button pressed goes off: Enter on Next to the end, then the arrows and Escape', async () => {
  h.service.reset();
  const p = await openStories(h);
  await p.page.evaluate(() => switchView('home'));
  await p.page.waitForSelector('#home-ripples [data-ripples-view]');
  await p.page.focus('#home-ripples [data-ripples-view]');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#ripples-slide img');
  const inViewer = () => p.page.evaluate(() => document.getElementById('ripples-viewer')?.contains(document.activeElement) ?? false);
  // Next, pressed with the keyboard, reaches the last slide and goes off under the focus.
  await p.page.focus('#ripples-next');
  await p.page.keyboard.press('Enter');
  await p.page.waitForSelector('#ripples-count >> text=2 of 2');
  assert.equal(await p.page.isDisabled('#ripples-next'), true);
  assert.equal(await inViewer(), true, 'the focus stays in the viewer');
  await p.page.keyboard.press('ArrowLeft');
  await p.page.waitForSelector('#ripples-count >> text=1 of 2');
  // Space on a button presses that button, not the next slide.
  await p.page.focus('#ripples-viewer >> text=Close');
  await p.page.keyboard.press('Space');
  assert.equal(await p.page.$('#ripples-viewer'), null, 'Space pressed Close');
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('#ripples-slide img');
  await p.page.click('#ripples-viewer >> text=Next');
  await p.page.waitForSelector('#ripples-count >> text=2 of 2');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.$('#ripples-viewer'), null, 'Escape closed it');
  assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.ripplesView !== undefined), true, 'the focus back on View');
  await p.close();
});

test('year in review viewer: drawing, then the slides; keys move; after 60 polls it is slow; a failed open offers Try again', async () => {
  h.service.reset();
  const g = h.service.growth;
  const ready = g.ripples;
  g.ripples = { ...ready, writing: true, deck: { ...ready.deck, status: 'making' } };
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }) });
  await p.page.evaluate(() => refreshRipples(true));
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('[data-ripples-state="drawing"] >> text=It’s writing a few cards about your year too. This takes a minute or two.');
  assert.equal(h.service.requests('ripples/open', 'POST').length, 1);

  // The deck lands: the next poll shows the first slide; the right arrow goes on, Escape closes.
  g.ripples = ready;
  await p.page.clock.runFor(3100);
  await p.page.waitForSelector('#ripples-slide img');
  assert.equal(await p.page.textContent('#ripples-count'), '1 of 2');
  // (The stand-in's second slide is deliberately not a PNG.)
  await p.page.keyboard.press('ArrowRight');
  await p.page.waitForSelector('#ripples-count >> text=2 of 2');
  await p.page.waitForSelector('[data-ripples-state="failed"]');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.$('#ripples-viewer'), null);

  // A deck that never finishes: after 60 polls the viewer says so and stops asking.
  g.ripples = { ...ready, writing: false, deck: { ...ready.deck, key: 'd2', status: 'making' } };
  await p.page.evaluate(() => refreshRipples(true));
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('[data-ripples-state="drawing"] >> text=This takes about a minute.');
  const slow = () => p.page.evaluate(() => !!document.querySelector('[data-ripples-state="slow"]'));
  for (let i = 0; i < 70 && !(await slow()); i++) {
    const before = h.service.requests('ripples', 'GET').length;
    await p.page.clock.runFor(3100);
    await eventually(async () => h.service.requests('ripples', 'GET').length > before || (await slow()), 'a poll');
    // Let the poll's answer be painted before the clock moves on.
    await eventually(() => p.page.evaluate(() => !!ripples.pollTimer || !!document.querySelector('[data-ripples-state="slow"]')), 'the next poll planned');
  }
  assert.equal(await p.page.evaluate(() => ripples.polls), 60);
  await p.page.waitForSelector('[data-ripples-state="slow"] >> text=Your story is taking a while.');
  const asked = h.service.requests('ripples', 'GET').length;
  await p.page.clock.runFor(30000);
  assert.equal(h.service.requests('ripples', 'GET').length, asked);
  await p.page.keyboard.press('Escape');

  h.service.script({ method: 'POST', path: 'ripples/open', status: 500 });
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('[data-ripples-state="failed"] >> text=Couldn’t put your story together.');
  const opens = h.service.requests('ripples/open', 'POST').length;
  g.ripples = ready;
  await p.page.evaluate(() => {
    ripples.index = 0;
  });
  await p.page.click('[data-ripples-retry]');
  await p.page.waitForSelector('#ripples-slide img');
  assert.equal(h.service.requests('ripples/open', 'POST').length, opens + 1);
  await p.close();
});

test('year in review Home card: shown with its cover until the member hides this year, per member', async () => {
  h.service.reset();
  h.service.growth.ripples = { ...h.service.growth.ripples, opened: false, subtitle: 'Twelve months in five slides' };
  const p = await openStories(h);
  await p.page.evaluate(() => switchView('home'));
  await p.page.waitForSelector('#home-ripples .ripples-card');
  assert.equal(await p.page.textContent('#home-ripples h3'), 'Your 2026 is ready');
  assert.equal(await p.page.textContent('#home-ripples [data-ripples-view]'), 'View');
  await p.page.waitForSelector('#home-ripples .ripples-tile img[src^="data:image/png;base64,"]');
  await p.page.click('#home-ripples [aria-label="Hide your Ripples from Home"]');
  assert.equal(await p.page.isHidden('#home-ripples'), true);
  assert.deepEqual(await p.page.evaluate(() => [localStorage.getItem('kivo.ripples.hidden.u-ada'), localStorage.getItem('kivo.ripples.hidden.u-grace')]), ['2026', null]);
  // Next year's card shows again.
  h.service.growth.ripples = { ...h.service.growth.ripples, year: 2027, title: 'Your 2027' };
  await p.page.evaluate(() => refreshRipples(true));
  await p.page.waitForSelector('#home-ripples h3 >> text=Your 2027 is ready');
  await p.close();
});

test('year in review hand-offs: a signed link opens in the browser; no link, or one that is not a web address, says so', async () => {
  h.service.reset();
  const g = h.service.growth;
  const ready = g.ripples;
  g.ripples = { ...ready, download: true };
  g.links.length = 0;
  const p = await openStories(h);
  await p.page.evaluate(() => refreshRipples(true));
  await p.page.evaluate(() => openRipples());
  await p.page.waitForSelector('#ripples-slide img');
  const lastToast = (kind) => p.page.evaluate((k) => [...document.querySelectorAll('.toast-' + k + ' .toast-text')].at(-1)?.textContent ?? null, kind);

  const cases = [
    { button: 'Share or thank someone', to: 'story', opened: 'https://kivo.example/ripples/2026/story?t=signed', info: 'Opening your story in your browser…' },
    { button: 'Download PDF', to: 'download', opened: 'https://kivo.example/ripples/2026/ripples-2026.pdf?t=signed', info: 'Downloading your story in your browser…' },
    { button: 'Share or thank someone', to: 'story', script: { status: 500 }, error: 'Couldn’t open that — check your connection.' },
    { button: 'Download PDF', to: 'download', script: { status: 200, body: {} }, error: 'Couldn’t open that — check your connection.' },
    { button: 'Share or thank someone', to: 'story', script: { status: 200, body: { url: 'javascript:alert(1)' } }, error: 'Couldn’t open that — check your connection.' },
  ];
  for (const c of cases) {
    const name = c.button + (c.script ? ' answered ' + JSON.stringify(c.script) : '');
    if (c.script) h.service.script({ method: 'GET', path: 'ripples/link', ...c.script });
    const asked = h.service.requests('ripples/link', 'GET').length;
    const opened = p.bridge.opened.length;
    await p.page.click('#ripples-handoff >> text=' + c.button);
    await eventually(async () => (await lastToast(c.error ? 'error' : 'info')) === (c.error ?? c.info), name);
    assert.equal(h.service.requests('ripples/link', 'GET').length, asked + 1, name);
    assert.deepEqual(p.bridge.opened.slice(opened), c.opened ? [c.opened] : [], name);
    if (!c.script) assert.equal(g.links.at(-1), c.to, name);
    await p.page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  }

  // The PDF is offered only when the service offers one and the deck is ready.
  for (const [payload, offered] of [[{ ...ready, download: false }, false], [{ ...ready, download: true, deck: { ...ready.deck, status: 'making' } }, false], [{ ...ready, download: true }, true]]) {
    await p.page.evaluate((data) => ripplesViewerAdopt(data), payload);
    assert.equal(!!(await p.page.$('#ripples-handoff [data-ripples-link="download"]')), offered, JSON.stringify(payload.deck.status) + ' download ' + payload.download);
    assert.ok(await p.page.$('#ripples-handoff [data-ripples-link="story"]'));
  }

  // A link that arrives after the member signed out is dropped: nothing opens, nothing is said.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/ripples/link*', async (route) => {
    await held;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url: 'https://kivo.example/ripples/2026/story?t=signed' }) });
  });
  const opened = p.bridge.opened.length;
  const answered = p.page.waitForResponse('**/ripples/link*');
  await p.page.click('#ripples-handoff >> text=Share or thank someone');
  await p.page.evaluate(() => signOut());
  release();
  await answered;
  await p.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(p.bridge.opened.length, opened);
  assert.equal(await p.page.$('.toast >> text=Opening your story in your browser…'), null);
  assert.equal(await p.page.$('.toast >> text=Couldn’t open that — check your connection.'), null);
  g.ripples = ready;
  await p.close();
});

test('a meeting’s goal link: the pick is sent with the id as it came; a refusal or a lost connection puts the old one back', async () => {
  h.service.reset();
  const g = h.service.growth;
  g.goalLinks.length = 0;
  const meeting = workspaceMeetings(h).find((m) => m.summary_status === 'done');
  meeting.goal = { label: 'Goal this moves', none: 'No goal', goal_id: null, options: [{ id: 7, title: 'Ship search v2' }, { id: 'g-2', title: 'Hire two engineers' }] };
  const p = await openSignedIn(h);
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await p.page.waitForSelector('#meeting-goal-select');
  assert.equal(await p.page.textContent('#meeting-goal-h'), 'Goal this moves');
  assert.equal(await p.page.textContent('#meeting-goal-note'), 'Only you see this.');
  const note = () => p.page.textContent('#meeting-goal-note');

  // [pick, scripted answer, note, the choice after, what the service received]
  const cases = [
    ['7', null, 'Linked. Only you see this.', '7', { meeting: meeting.id, goal_id: 7 }],
    ['g-2', { status: 403 }, 'Couldn’t save that. Try again.', '7', null],
    ['g-2', 'offline', 'You’re offline. Try again when you’re back.', '7', null],
    ['', null, 'Not linked.', '', { meeting: meeting.id, goal_id: null }],
  ];
  for (const [pick, script, says, after, received] of cases) {
    if (script === 'offline') await offlineOnce(p, 'PUT', 'meetings/' + meeting.id + '/goal');
    else if (script) h.service.script({ method: 'PUT', path: 'meetings/' + meeting.id + '/goal', ...script });
    const before = g.goalLinks.length;
    await p.page.selectOption('#meeting-goal-select', pick);
    await eventually(async () => (await note()) === says, says);
    assert.equal(await p.page.inputValue('#meeting-goal-select'), after, says);
    assert.equal(await p.page.isDisabled('#meeting-goal-select'), false, says);
    assert.deepEqual(g.goalLinks.slice(before), received ? [received] : [], says);
  }
  // A meeting without goals to pick shows no link.
  delete meeting.goal;
  const other = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.id !== meeting.id);
  await p.page.evaluate((id) => openCapture(id), other.id);
  await p.page.waitForSelector('.detail-title >> text=' + other.title);
  assert.equal(await p.page.$('#meeting-goal'), null);
  await p.close();
});

test('AI fluency status is read again when the window gains focus, at most every five minutes, only while offered; sign-out hides the items', async () => {
  for (const offered of [true, false]) {
    h.service.reset();
    const p = await openStories(h, { caps: { ai_fluency: offered, goals: offered }, beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }) });
    const reads = () => h.service.requests('ai-fluency/enrollment', 'GET').length;
    const focus = () => p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await eventually(() => p.page.evaluate((o) => !!meMemberId && fluencyCapable === o, offered), 'the member record applied');
    await pauseClock(p);
    const start = reads();
    await focus();
    if (offered) await eventually(() => reads() === start + 1, 'read on focus');
    await focus();
    await p.page.clock.fastForward(299000);
    await focus();
    await p.page.clock.runFor(1);
    assert.equal(reads(), start + (offered ? 1 : 0), 'not again within five minutes');
    await p.page.clock.fastForward(2000);
    await focus();
    if (offered) await eventually(() => reads() === start + 2, 'read again after five minutes');
    else assert.equal(reads(), start, 'never read while not offered');
    // Signing out hides both items and stops the reads until the next member's record says otherwise.
    await p.page.evaluate(() => signOut());
    assert.deepEqual(await p.page.evaluate(() => ['fluency', 'goals'].map((a) => document.querySelector('#account-menu [data-action="' + a + '"]').hidden)), [true, true]);
    const out = reads();
    await p.page.clock.fastForward(301000);
    await focus();
    await p.page.clock.runFor(1);
    assert.equal(reads(), out);
    await p.close();
  }
});

test('AI fluency: a scan cut short by its deadline shows its profile and says it leaves work out', async () => {
  h.service.reset();
  h.service.growth.fluency.enrolled = false; // an earlier case may leave the member enrolled
  const p = await openStories(h, { caps: { ai_fluency: true }, answers: { ai_fluency_scan: () => ({ ...scan, cut_short: true }) } });
  await eventually(() => p.page.evaluate(() => !document.querySelector('#account-menu [data-action="fluency"]').hidden), 'the menu item');
  await p.page.evaluate(() => switchView('fluency'));
  await p.page.click('[data-fluency="enrol"]');
  await p.page.click('[data-fluency="scan"]');
  await p.page.waitForSelector('text=Upload to Kivo');
  await p.page.waitForSelector('#fluency-status >> text=The scan took too long and stopped early, so this profile leaves out some of your work. Scan again to try for all of it.');
  await p.close();
});
