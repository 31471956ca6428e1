// Rewriting a recap: the rewrite menu, a draft polled on the page's clock until it is ready or
// given up on, the side-by-side and changes views, accepting picked changes, a recap that moved on
// meanwhile, and the member's own recap templates.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

let nextMeeting = 0;
const editable = () => workspaceMeetings(h).filter((m) => m.summary && m.summary_status === 'done' && m.is_owner !== false)[nextMeeting++];

async function openRecap(p, meeting) {
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'summary' }), meeting.id);
  await eventually(() => p.page.isVisible('#recap-rewrite'), 'the recap');
}

async function rewriteAs(p, name) {
  await p.page.click('#recap-rewrite');
  await eventually(() => p.page.isVisible('.rewrite-menu .rewrite-pick'), 'the templates');
  await p.page.click(`.rewrite-menu .rewrite-pick:has-text("${name}")`);
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(() => p.page.isVisible('.draft-pane'), 'the draft');
}

test('unsaved hand edits refuse a rewrite and send nothing', async () => {
  const p = await openSignedIn(h);
  await openRecap(p, editable());
  await p.page.fill('[data-path="tldr"]', 'My own edit.');
  await p.page.dispatchEvent('[data-path="tldr"]', 'input');
  h.service.reset();
  await p.page.click('#recap-rewrite');
  await eventually(async () => (await toasts(p)).includes('Save or discard your changes to the recap first.'), 'the refusal');
  assert.equal(await p.page.locator('.rewrite-menu').count(), 0);
  assert.equal(h.service.log.filter((r) => r.route.includes('/summary/drafts')).length, 0);
  await p.close();
});

test('a rewrite is polled until ready, and accepting two of five changes sends those two', async () => {
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  const meeting = editable();
  await pauseClock(p);
  await openRecap(p, meeting);
  await p.page.click('#recap-rewrite');
  await eventually(() => p.page.isVisible('.rewrite-menu h4'), 'the groups');
  assert.deepEqual(await p.page.$$eval('.rewrite-menu h4', (n) => n.map((x) => x.textContent)), ['Rewrite as', 'Workspace']);
  assert.match(await p.page.textContent('.rewrite-menu'), /Engineering reviewDesign, Risks/);
  await p.page.click('#recap-rewrite');
  assert.equal(await p.page.locator('.rewrite-menu').count(), 0, 'a second press closes it');
  await rewriteAs(p, 'Sales call');
  const [ask] = h.service.requests(`meetings/${meeting.id}/summary/drafts`, 'POST');
  assert.deepEqual(ask.body, { mode: 'rewrite', template: 'kivo:sales', length: 'standard', request: '', keep_edits: true });
  assert.equal(await p.page.textContent('.draft-pane h3'), 'Kivo is rewriting the recap as Sales call…');
  const polls = () => h.service.requests(`meetings/${meeting.id}/summary/drafts/current`).length;
  const before = polls();
  await p.page.clock.runFor(2499);
  assert.equal(polls(), before, 'no poll before 2.5 s');
  await p.page.clock.runFor(1);
  await eventually(() => polls() === before + 1, 'the first poll');
  await eventually(() => p.page.evaluate(() => !!(recapDraftState && recapDraftState.timer)), 'the next poll to be due');
  await p.page.clock.runFor(2500);
  await eventually(() => p.page.isVisible('.draft-bar'), 'the ready draft');
  assert.match(await p.page.textContent('.draft-bar'), /Kivo’s Sales call rewrite/);
  assert.match(await p.page.textContent('.draft-side'), /Proposed · Sales call/);
  await p.page.click('.draft-bar [data-view="changes"]');
  assert.equal(await p.page.locator('.draft-change').count(), 5);
  await p.page.click('[data-change-id="c2"] [data-pick="accept"]');
  await p.page.click('[data-change-id="c4"] [data-pick="accept"]');
  await p.page.click('[data-change-id="c1"] [data-pick="accept"]');
  await p.page.click('[data-change-id="c1"] [data-pick="accept"]'); // pressed again: no choice
  await p.page.click('[data-change-id="c3"] [data-pick="keep"]');
  assert.equal(await p.page.textContent('#draft-accept-picked'), 'Accept 2 picked');
  await p.page.click('#draft-accept-picked');
  await eventually(async () => (await toasts(p)).includes('Accepted. Everyone in this meeting now sees the new version.'), 'accepted');
  const [accept] = h.service.log.filter((r) => r.route.endsWith('/accept'));
  assert.deepEqual(accept.body, { changes: ['c2', 'c4'] });
  assert.equal(await p.page.locator('.draft-pane').count(), 0);
  await p.close();
});

test('side by side, and a version previewed from History, show the whole recap: open questions, the mood, owners and sub-points', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = editable();
  await openRecap(p, meeting);
  const now = { tldr: 'As it stands', decisions: ['Ship on Friday'], open_questions: ['Who signs off?'], themes: [{ title: 'Launch', owner: 'Ada Lovelace', points: [{ text: 'Flag first', owner: 'Bo Chen', subpoints: ['Staging only'] }] }], sentiment_note: 'Upbeat.' };
  const proposed = { tldr: 'As rewritten', decisions: ['Ship on Monday'], open_questions: ['Who pays?'], themes: [{ title: 'Launch', owner: 'Cy Diaz', points: [{ text: 'Flag first', owner: 'Di Evans', subpoints: ['Production too'] }] }], sentiment_note: 'Tense.' };
  const words = (recap) => [recap.tldr, recap.decisions[0], recap.open_questions[0], recap.themes[0].owner, recap.themes[0].points[0].owner, recap.themes[0].points[0].subpoints[0], recap.sentiment_note];
  const shows = (text, recap) => words(recap).filter((word) => !text.includes(word));
  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/summary/drafts`, status: 200, body: { draft: { id: 'd-side', mode: 'rewrite', status: 'ready', template: { key: 'kivo:sales', name: 'Sales call' }, length: 'standard', proposed, changes: [{ id: 'c1', kind: 'tldr', action: 'change', before: now.tldr, after: proposed.tldr }] } } });
  await p.page.evaluate(([id, recap]) => {
    detailSummary = recap;
    return requestRecapDraft(id, 'rewrite', { template: 'kivo:sales', length: 'standard', request: '', keep_edits: true });
  }, [meeting.id, now]);
  await eventually(() => p.page.isVisible('.draft-side'), 'side by side');
  const [mine, theirs] = await p.page.$$eval('.draft-side > section', (columns) => columns.map((column) => column.textContent));
  assert.deepEqual(shows(mine, now), [], 'Now misses these');
  assert.deepEqual(shows(theirs, proposed), [], 'Proposed misses these');
  assert.match(theirs, /^Proposed · Sales call/);

  await p.page.click('#draft-discard');
  h.service.script({ method: 'GET', path: `meetings/${meeting.id}/summary/versions/v-old`, status: 200, body: { summary: proposed } });
  await p.page.evaluate(() => useRecapVersion('v-old', 'v1'));
  await eventually(async () => (await p.page.textContent('#detail-pane-summary')).includes('Previewing v1'), 'the preview');
  assert.deepEqual(shows(await p.page.textContent('#detail-pane-summary'), proposed), [], 'the preview misses these');
  await p.close();
});

test('History keeps the focus on its Close button once the versions are in; Escape closes it and gives the focus back to History', async () => {
  const p = await openSignedIn(h);
  await openRecap(p, editable());
  await p.page.focus('#recap-history');
  await p.page.keyboard.press('Enter');
  await eventually(() => p.page.isVisible('#recap-history-panel .versions'), 'the versions');
  const focused = () => p.page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('aria-label'));
  assert.equal(await focused(), 'Close');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.locator('#recap-history-panel').count(), 0);
  assert.equal(await focused(), 'recap-history');
  await p.close();
});

test('a draft still queued after 6 minutes gives up with Try again', async () => {
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  const meeting = editable();
  await pauseClock(p);
  await openRecap(p, meeting);
  await rewriteAs(p, 'General');
  const draft = await p.page.evaluate(() => recapDraftState.draft);
  h.service.script({ path: `meetings/${meeting.id}/summary/drafts/current`, status: 200, body: { draft }, times: 0 });
  // The clock moves on only once the page has answered a poll and waits for the next one.
  const waiting = () => p.page.evaluate(() => !!(recapDraftState && recapDraftState.timer));
  for (let elapsed = 0; elapsed < 360000; elapsed += 2500) {
    await eventually(waiting, 'the next poll to be due');
    await p.page.clock.runFor(2500);
  }
  await eventually(waiting, 'the next poll to be due');
  assert.equal(await p.page.textContent('.draft-pane h3'), 'Kivo is rewriting the recap as General…');
  await p.page.clock.runFor(2500);
  await eventually(async () => (await p.page.textContent('.draft-pane h3')) === 'Kivo couldn’t finish this one.', 'given up');
  assert.ok(await p.page.isVisible('.draft-pane button:has-text("Try again")'));
  await p.close();
});

test('a recap saved by someone else meanwhile makes the draft stale and both accepts disabled', async () => {
  const p = await openSignedIn(h);
  const meeting = editable();
  await openRecap(p, meeting);
  await rewriteAs(p, 'General');
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await eventually(() => p.page.isVisible('#draft-accept-all'), 'ready');
  meeting.versions.unshift({ id: 'someone-else', summary: meeting.summary, source: 'edit', created_at: new Date().toISOString() });
  await p.page.click('.draft-bar [data-view="changes"]');
  await p.page.click('[data-change-id="c1"] [data-pick="accept"]');
  await p.page.click('#draft-accept-all');
  await eventually(() => p.page.isVisible('.draft-pane .banner'), 'the stale line');
  assert.equal(await p.page.textContent('.draft-pane .banner'), 'The recap changed since Kivo started, so this can’t be accepted. Try again to start from the latest.');
  assert.equal(await p.page.isDisabled('#draft-accept-all'), true);
  assert.equal(await p.page.isDisabled('#draft-accept-picked'), true);
  await p.close();
});

test('the recap template editor caps sections, needs a name and a section, then opens the rewrite', async () => {
  const p = await openSignedIn(h);
  const meeting = editable();
  await openRecap(p, meeting);
  await p.page.click('#recap-rewrite');
  await eventually(() => p.page.isVisible('#rewrite-new-template'), 'the menu');
  await p.page.click('#rewrite-new-template');
  for (let i = 0; i < 10; i++) await p.page.click('#recap-template-add');
  assert.equal(await p.page.locator('.section-row').count(), 10);
  assert.equal(await p.page.textContent('.recap-template-editor p.fine[hidden], .recap-template-editor p.fine:not([hidden]):has-text("Up to")'), 'Up to 10 sections.');
  assert.equal(await p.page.isVisible('text=Up to 10 sections.'), true);
  await p.page.click('.modal-layer [data-action="confirm"]');
  assert.equal(await p.page.textContent('.recap-template-editor .gate-error'), 'Give it a name.');
  await p.page.fill('.recap-template-editor [aria-label="Name"]', 'Board memo');
  await p.page.click('.modal-layer [data-action="confirm"]');
  assert.equal(await p.page.textContent('.recap-template-editor .gate-error'), 'Add at least one section.');
  await p.page.fill('.section-row >> nth=0 >> .section-title', 'Headline');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(async () => (await p.page.textContent('.modal-layer h2').catch(() => '')) === 'Rewrite as Board memo', 'the rewrite options');
  const [saved] = h.service.requests('recap-templates', 'POST');
  assert.deepEqual(saved.body.sections, [{ title: 'Headline', guidance: '' }]);
  await p.close();
});

test('a change request from the Ask box starts on the changes view and answers the thread once', async () => {
  const p = await openSignedIn(h);
  const meeting = editable();
  await openRecap(p, meeting);
  const modes = await p.page.evaluate((id) => {
    const seen = [askModeFor(id)];
    setAskMode(id, 'change');
    seen.push(askModeFor(id), askModeFor('another'), askModeFor(id));
    return { seen, settings: askModeSettings('change'), node: askModesNode(id).textContent };
  }, meeting.id);
  assert.deepEqual(modes.seen, ['ask', 'change', 'ask', 'ask']);
  assert.deepEqual(modes.settings, { placeholder: 'Tell kivo what to change in the recap…', max: 500, button: 'Propose' });
  assert.equal(modes.node, 'AskChange recap');
  await p.page.evaluate(() => {
    window.__replies = [];
    recapChangeReplyHook = (id, text) => window.__replies.push(text);
  });
  assert.equal(await p.page.evaluate((id) => proposeRecapChange(id, '   '), meeting.id), false);
  assert.equal(await p.page.evaluate((id) => proposeRecapChange(id, '  Drop the jokes  '), meeting.id), true);
  assert.deepEqual(h.service.log.filter((r) => r.route.endsWith('/summary/drafts') && r.method === 'POST').at(-1).body, { mode: 'change', request: 'Drop the jokes' });
  assert.equal(await p.page.textContent('.draft-pane h3'), 'Kivo is working on your changes…');
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await eventually(() => p.page.isVisible('.draft-changes'), 'the changes view');
  await p.page.evaluate(() => showRecapDraft(recapDraftState.id, recapDraftState.draft));
  assert.deepEqual(await p.page.evaluate(() => window.__replies), ['Here’s what I’d change, above.\nI left out “Remove the jokes”: There were none in the recap.']);
  assert.match(await p.page.textContent('.draft-bar'), /5 changes proposed1 left out · nothing changes until you acceptKeep it as it isAccept all/);
  await p.close();
});

test('the Ask box in Change recap mode proposes to the writer, not to Ask, and its answer joins the thread once', async () => {
  const p = await openSignedIn(h);
  const meeting = editable();
  await openRecap(p, meeting);
  const box = '.meeting-ask';
  const chats = () => h.service.log.filter((r) => r.route === `meetings/${meeting.id}/chat` && r.method === 'POST');
  const proposals = () => h.service.log.filter((r) => r.route === `meetings/${meeting.id}/summary/drafts` && r.method === 'POST');
  const looks = () => p.page.$eval(box, (node) => {
    const input = node.querySelector('.chat-input');
    return [input.placeholder, input.maxLength, node.querySelector('.chat-form [type=submit]').textContent,
      node.querySelector('[data-ask-mode][aria-checked="true"]').dataset.askMode];
  });
  assert.deepEqual(await looks(), ['Ask about this meeting…', 1000, 'Ask', 'ask']);
  await p.page.click(`${box} [data-ask-mode="change"]`);
  assert.deepEqual(await looks(), ['Tell kivo what to change in the recap…', 500, 'Propose', 'change']);

  // A refusal keeps the text in the box and adds nothing to the thread.
  const before = await p.page.locator(`${box} .chat-thread > *`).count();
  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/summary/drafts`, status: 503, body: { message: 'The writer is busy.' } });
  await p.page.fill(`${box} .chat-input`, '  Drop the jokes  ');
  await p.page.press(`${box} .chat-input`, 'Enter');
  await eventually(async () => (await toasts(p)).includes('The writer is busy.'), 'the refusal');
  assert.equal(await p.page.inputValue(`${box} .chat-input`), '  Drop the jokes  ');
  assert.equal(await p.page.locator(`${box} .chat-thread > *`).count(), before);

  await p.page.press(`${box} .chat-input`, 'Enter');
  await eventually(() => proposals().length === 2, 'the change request');
  assert.deepEqual(proposals()[1].body, { mode: 'change', request: 'Drop the jokes' });
  await eventually(async () => (await p.page.inputValue(`${box} .chat-input`)) === '', 'the box emptied');
  assert.equal(await p.page.textContent(`${box} .chat-thread > :last-child`), 'Drop the jokes');
  assert.equal(chats().length, 0);

  // A change that starts with "/" is an instruction, not a recipe: no picker, no run.
  await p.page.fill(`${box} .chat-input`, '/TL;DR');
  await p.page.press(`${box} .chat-input`, 'Enter');
  await eventually(() => proposals().length === 3, 'the slash change request');
  assert.deepEqual(proposals()[2].body, { mode: 'change', request: '/TL;DR' });
  assert.equal(await p.page.isVisible(`${box} .recipe-picker`), false);
  assert.equal(h.service.log.filter((r) => r.route.endsWith('recipes/run')).length, 0);

  // The writer's answer lands once in the thread, however often the draft is shown.
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await p.page.evaluate(() => pollRecapDraft(recapDraftState));
  await eventually(() => p.page.isVisible('.draft-changes'), 'the changes view');
  await p.page.evaluate(() => showRecapDraft(recapDraftState.id, recapDraftState.draft));
  const replies = () => p.page.$$eval(`${box} .chat-answer`, (nodes) => nodes.map((n) => n.textContent).filter((t) => t.includes('I’d change')));
  assert.equal((await replies()).length, 1);
  assert.match((await replies())[0], /I left out “Remove the jokes”: There were none in the recap\./);

  // Re-opening the meeting keeps the mode and the thread; back in Ask mode the box asks.
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'summary' }), meeting.id);
  await eventually(async () => (await replies()).length === 1 && (await looks())[3] === 'change', 'the kept box');
  await p.page.click(`${box} [data-ask-mode="ask"]`);
  await p.page.fill(`${box} .chat-input`, 'Who spoke most?');
  await p.page.press(`${box} .chat-input`, 'Enter');
  await eventually(() => chats().length === 1, 'the question');
  assert.equal(proposals().length, 3);
  // Only the scripted refusal shows up on the console.
  assert.deepEqual(p.problems.filter((line) => !line.includes('status of 503')), []);
  await p.close();
});

test('the Ask box offers no Change recap mode on a meeting without a recap', async () => {
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => !m.summary && m.is_owner !== false);
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await eventually(() => p.page.isVisible('.meeting-ask .chat-input'), 'the Ask box');
  assert.equal(await p.page.locator('.meeting-ask [data-ask-mode]').count(), 0);
  assert.equal(await p.page.getAttribute('.meeting-ask .chat-input', 'placeholder'), 'Ask about this meeting…');
  await p.close();
});

test('the Rewrite menu stays inside the window at its default and its minimum size', async () => {
  const p = await openSignedIn(h);
  await openRecap(p, editable());
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    await p.page.setViewportSize(size);
    await p.page.click('#recap-rewrite');
    await eventually(() => p.page.isVisible('.rewrite-menu .rewrite-pick'), 'the templates');
    const box = await p.page.$eval('.rewrite-menu', (node) => node.getBoundingClientRect().toJSON());
    assert.ok(box.left >= 0 && box.right <= size.width, `${size.width}px: the menu spans ${box.left}–${box.right}`);
    await p.page.keyboard.press('Escape');
    await eventually(async () => (await p.page.locator('.rewrite-menu').count()) === 0, 'the menu to close');
  }
  await p.close();
});
