// The Ask panel and the search dropdown against the stand-in's sample workspace: scopes and
// threads, the starter recipe, lead splitting, failures as turns, late answers, the dropdown's rows,
// its debounced server search and its keys.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const askBodies = () => h.service.requests('ask', 'POST').map((entry) => entry.body);
const turns = (p) => p.page.locator('#ask-body .ask-turn');

test('Ctrl+J opens the panel only when signed in, and the panel remembers its open state', async () => {
  h.service.reset();
  const out = await h.openPage();
  await out.page.keyboard.press('Control+j');
  assert.equal(await out.page.isHidden('#ask-panel'), true);
  await out.close();

  const p = await openSignedIn(h);
  await p.page.keyboard.press('Control+j');
  await p.page.waitForSelector('#ask-panel:not([hidden])');
  assert.equal(await p.page.textContent('#ask-scope'), 'All meetings');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'ask-input');
  assert.equal(await p.page.evaluate(() => sessionStorage.getItem('kivo.ask_open')), '1');
  assert.match(await p.page.textContent('#ask-body'), /Ask about your meetings.*Every answer links to the meetings it came from\./);
  await eventually(() => h.service.requests('telemetry').some((e) => e.body?.event === 'desktop_ask_panel_opened'), 'telemetry');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('#ask-panel'), true);
  assert.equal(await p.page.evaluate(() => sessionStorage.getItem('kivo.ask_open')), '0');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the first starter is sent as the open_todos recipe only when its text is exact', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await p.page.click('.ask-try >> nth=0');
  await eventually(() => askBodies().length === 1, 'the starter');
  assert.equal(askBodies()[0].recipe, 'open_todos');
  assert.equal(askBodies()[0].question, undefined);
  assert.equal(typeof askBodies()[0].timezone, 'string');
  await p.page.fill('#ask-input', 'list my open to-dos');
  await p.page.press('#ask-input', 'Enter');
  await eventually(() => askBodies().length === 2, 'the typed question');
  assert.deepEqual([askBodies()[1].question, askBodies()[1].recipe], ['list my open to-dos', undefined]);
  await eventually(async () => (await turns(p).count()) === 2 && (await p.page.locator('.ask-turn[data-status="done"]').count()) === 2, 'both answers');
  // The question shows with its first letter upper-cased; the history keeps both, newest first.
  assert.equal(await p.page.textContent('.ask-turn >> nth=1 >> .ask-q'), 'List my open to-dos');
  assert.deepEqual(await p.page.evaluate(() => askPast.map((e) => e.question)), ['list my open to-dos', 'List my open to-dos']);
  await p.close();
});

test('an answer shows its lead, safe body, citation cards and two follow-ups', async () => {
  h.service.reset();
  const meetings = workspaceMeetings(h);
  h.service.script({
    method: 'POST', path: 'ask', status: 200,
    body: {
      answer: 'We **agreed** to ship Friday. <img src=x onerror="window.__pwned=1">\n- **QA** signs off\n- Docs follow',
      citations: [{ meeting_id: meetings[0].id, title: '<b>Launch</b> review', date: '2026-10-20T10:00:00Z', snippet: '<i>ship</i> Friday' }, { meeting_id: meetings[1].id, title: '', date: 'x', snippet: '' }],
      follow_ups: ['Who owns QA?', ' ', 'When is the retro?', 'Third one'],
    },
  });
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await p.page.fill('#ask-input', 'what did we decide');
  await p.page.click('#ask-send');
  await p.page.waitForSelector('.ask-turn[data-status="done"]');
  assert.equal(await p.page.textContent('.ask-lead'), 'We agreed to ship Friday.');
  const body = await p.page.innerHTML('.ask-turn .answer-body');
  assert.match(body, /&lt;img src=x onerror=/);
  assert.match(body, /<li><strong>QA<\/strong> signs off<\/li>/);
  assert.equal(await p.page.textContent('.ask-turn .slot-label'), 'From 2 meetings');
  assert.deepEqual(await p.page.locator('.source-title').allTextContents(), ['<b>Launch</b> review', 'Untitled meeting']);
  assert.deepEqual(await p.page.locator('.ask-next .chip-button').allTextContents(), ['Who owns QA?', 'When is the retro?']);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.page.click('.source-card >> nth=0');
  await eventually(async () => (await p.page.evaluate(() => currentView())) === 'detail', 'the cited meeting');
  await p.close();
});

test('failed questions become error turns and the thread stays usable', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  const cases = [
    { script: { status: 500 }, text: 'Couldn’t answer just now. Try again in a moment.' },
    { script: { status: 429 }, text: 'That’s a lot of questions at once. Try again shortly.' },
    { offline: true, text: 'You’re offline. Reconnect to ask.' },
    { script: { status: 200, body: { answer: 42 } }, text: 'Couldn’t answer just now. Try again in a moment.' },
  ];
  for (const [index, c] of cases.entries()) {
    if (c.offline) await p.page.route('**/api/desktop/v1/ask', (route) => route.abort('internetdisconnected'), { times: 1 });
    else h.service.script({ method: 'POST', path: 'ask', ...c.script });
    await p.page.fill('#ask-input', 'question ' + index);
    await p.page.press('#ask-input', 'Enter');
    await eventually(async () => (await p.page.locator('.ask-error').count()) === index + 1, c.text);
    assert.equal(await p.page.textContent(`.ask-turn >> nth=${index} >> .ask-error`), c.text);
  }
  h.service.script({ method: 'POST', path: 'ask', status: 200, body: { answer: 'Nothing new since Friday.' } });
  await p.page.fill('#ask-input', 'and now?');
  await p.page.press('#ask-input', 'Enter');
  await eventually(async () => (await p.page.locator('.ask-lead').count()) === 1, 'a working answer after the failures');
  // An answer without a body, sources or follow-ups draws nothing for the parts it lacks.
  assert.doesNotMatch(await p.page.textContent('.ask-turn:has(.ask-lead)'), /null|undefined/);
  await p.close();
});

test('the lead is split off the first line by its rules', async () => {
  const p = await openSignedIn(h);
  const cases = [
    ['Short. We shipped the beta on time. Then more.', 'Short. We shipped the beta on time.', 'Then more.'],
    ['We shipped it! And then\n- one', 'We shipped it!', 'And then\n- one'],
    ['- first item\n- second', '', '- first item\n- second'],
    ['1) numbered first', '', '1) numbered first'],
    ['No end mark here', '', 'No end mark here'],
    ['Version 1.2 is out today.', 'Version 1.2 is out today.', ''],
    ['Ok. Yes.', '', 'Ok. Yes.'],
    ['**Bold** lead is here. Rest', 'Bold lead is here.', 'Rest'],
    ['x'.repeat(205) + '.', '', 'x'.repeat(205) + '.'],
  ];
  for (const [answer, lead, body] of cases) {
    assert.deepEqual(await p.page.evaluate((a) => askSplitLead(a), answer), { lead, body }, answer);
  }
  await p.close();
});

test('scopes follow the screen, each keeps its own thread, and New drops a late answer', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  // A folder view stands in with its scope hook: opening there scopes the panel to it.
  await p.page.evaluate(() => {
    window.folderAskScope = () => ({ id: 'f1', name: 'Launch' });
    switchView('folder');
  });
  await p.page.click('#ask-pill');
  assert.equal(await p.page.textContent('#ask-scope'), 'Launch');
  assert.match(await p.page.textContent('#ask-body'), /Ask about this folder/);
  await p.page.fill('#ask-input', 'folder question');
  await p.page.press('#ask-input', 'Enter');
  await eventually(() => askBodies().length === 1, 'the folder question');
  assert.equal(askBodies()[0].folder_id, 'f1');
  // Picking All meetings sticks across a redraw of the same folder; Home re-scopes.
  await p.page.click('#ask-scope');
  await p.page.click('#ask-menu [role=menuitem] >> text=All meetings');
  assert.equal(await p.page.textContent('#ask-scope'), 'All meetings');
  await p.page.evaluate(() => switchView('folder'));
  assert.equal(await p.page.textContent('#ask-scope'), 'All meetings');
  await p.page.evaluate(() => switchView('home'));
  await p.page.evaluate(() => switchView('folder'));
  assert.equal(await p.page.textContent('#ask-scope'), 'Launch');
  assert.equal(await turns(p).count(), 1);

  // A late answer to an emptied thread is not shown.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/api/desktop/v1/ask', async (route) => {
    await held;
    await route.continue();
  });
  await p.page.fill('#ask-input', 'slow one');
  await p.page.press('#ask-input', 'Enter');
  await p.page.waitForSelector('.ask-turn[data-status="thinking"]');
  await p.page.click('#ask-new');
  release();
  await eventually(() => askBodies().length === 2, 'the slow question');
  await p.page.waitForTimeout(200);
  assert.equal(await turns(p).count(), 0);
  assert.match(await p.page.textContent('#ask-body'), /Ask about this folder/);
  await p.close();
});

test('the panel asks over the folder or series on screen once it has loaded', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await eventually(() => p.page.evaluate(() => !!folderSpaces), 'the spaces');
  const folderId = await p.page.evaluate(() => folderSpaces.flatMap((space) => space.folders).find((f) => f.name === 'Launch').id);
  await p.page.evaluate((id) => openFolder(id), folderId);
  await eventually(async () => (await p.page.textContent('#ask-scope')) === 'Launch', 'the folder scope');
  await p.page.fill('#ask-input', 'what is left before launch?');
  await p.page.press('#ask-input', 'Enter');
  await eventually(() => askBodies().length === 1, 'the folder question');
  assert.equal(askBodies()[0].folder_id, folderId);
  assert.equal(askBodies()[0].series_id, undefined);

  const meeting = workspaceMeetings(h).find((m) => m.series_id);
  await p.page.evaluate((id) => openSeriesHub(id, 1), meeting.series_id);
  await eventually(() => p.page.evaluate(() => !!seriesHubData), 'the hub');
  const title = await p.page.evaluate(() => seriesHubData.title);
  await eventually(async () => (await p.page.textContent('#ask-scope')) === title, 'the series scope');
  assert.match(await p.page.textContent('#ask-body'), /Ask about this series/);
  await p.page.fill('#ask-input', 'what keeps coming up?');
  await p.page.press('#ask-input', 'Enter');
  await eventually(() => askBodies().length === 2, 'the series question');
  assert.deepEqual([askBodies()[1].series_id, askBodies()[1].folder_id], [meeting.series_id, undefined]);

  // A series the member may not ask about leaves the panel on all meetings.
  await p.page.route('**/api/desktop/v1/series/**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), can_ask: false } });
  });
  await p.page.evaluate(() => {
    switchView('home');
    switchView('series');
  });
  await eventually(() => p.page.evaluate(() => seriesHubData.can_ask === false), 'the hub read again');
  assert.equal(await p.page.textContent('#ask-scope'), 'All meetings');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a recipe from the panel runs over its scope, takes follow-ups and saves to My notes', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await p.page.waitForSelector('.ask-recipes .recipe-row');
  await p.page.fill('#ask-input', '/weekly');
  await p.page.waitForSelector('.recipe-picker:not([hidden]) .recipe-option');
  await p.page.press('#ask-input', 'Enter');
  await p.page.waitForSelector('.ask-turn[data-status="done"] .run-card');
  assert.equal(askBodies().length, 0);
  assert.equal(h.service.requests('recipes/run', 'POST')[0].body.recipe, 'weekly_digest');
  assert.equal(await p.page.textContent('.ask-turn .ask-q'), '/Weekly digest');
  // A typed question after a run is that run's follow-up.
  await p.page.fill('#ask-input', 'and the risks?');
  await p.page.press('#ask-input', 'Enter');
  await eventually(async () => (await p.page.locator('.run-turn.assistant').count()) === 1, 'the follow-up');
  assert.equal(askBodies().length, 0);
  assert.equal(await turns(p).count(), 1);
  await p.page.click('text=Save to My notes');
  await p.page.waitForSelector('button:has-text("Saved to My notes")[disabled]');
  await p.close();
});

test('the search dropdown lists Ask kivo first, searches the server after a pause and keeps only the newest answer', async () => {
  h.service.reset();
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  await eventually(async () => (await p.page.evaluate(() => capturesCache.length)) > 0, 'the loaded meetings');
  await p.page.keyboard.press('Control+k');
  await p.page.waitForSelector('#search-dropdown:not([hidden])');
  assert.equal(await p.page.textContent('.search-row >> nth=0'), 'Ask KivoAsk anything about your meetings');
  assert.equal(await p.page.locator('.search-meeting').count(), 4);
  assert.equal(await p.page.textContent('.search-hint'), 'Type / to run a recipe');

  // The page's clock stands still from here on, so only runFor moves it.
  await pauseClock(p);
  await p.page.keyboard.type('s');
  await p.page.clock.runFor(1000);
  assert.equal(h.service.requests('timeline').filter((e) => e.query.q !== undefined).length, 0);
  await p.page.keyboard.type('tand');
  await p.page.clock.runFor(100);
  await p.page.keyboard.type('-up');
  await p.page.clock.runFor(249);
  assert.equal(h.service.requests('timeline').filter((e) => e.query.q !== undefined).length, 0);
  await p.page.clock.runFor(2);
  await eventually(() => h.service.requests('timeline').filter((e) => e.query.q !== undefined).length === 1, 'one server search');
  assert.equal(h.service.requests('timeline').find((e) => e.query.q !== undefined).query.q, 'stand-up');
  assert.ok((await p.page.locator('.search-meeting').count()) <= 6);
  assert.equal(await p.page.textContent('.search-all'), 'See every match in Meetings');

  // Down cycles through the rows; Up from the Ask row wraps to the last.
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await p.page.getAttribute('.search-all', 'aria-selected'), 'true');
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await p.page.getAttribute('.search-ask', 'aria-selected'), 'true');
  // Enter on the Ask row asks the query in the panel.
  await p.page.keyboard.press('Enter');
  await eventually(() => askBodies().length === 1, 'the asked query');
  assert.equal(askBodies()[0].question, 'stand-up');
  assert.equal(await p.page.isHidden('#search-dropdown'), true);
  await p.close();
});

test('sign-out empties every thread and the history and closes the panel', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.click('#ask-pill');
  await p.page.fill('#ask-input', 'private question');
  await p.page.press('#ask-input', 'Enter');
  await p.page.waitForSelector('.ask-turn[data-status="done"]');
  await p.page.evaluate(() => resetAskState());
  assert.equal(await p.page.isHidden('#ask-panel'), true);
  assert.deepEqual(await p.page.evaluate(() => [askThreads.size, askPast.length, document.getElementById('ask-panel').textContent]), [0, 0, '']);
  await p.close();
});

test('in the smallest window the open panel floats over the page instead of squeezing it to a sliver', async () => {
  const p = await openSignedIn(h);
  const layout = () => p.page.evaluate(() => {
    const [main, panel] = ['#main', '#ask-panel'].map((css) => document.querySelector(css).getBoundingClientRect());
    return { main: Math.round(main.width), panelRight: Math.round(panel.right), panelWidth: Math.round(panel.width) };
  });
  await p.page.evaluate(() => switchView('library'));
  for (const [size, floats] of [[{ width: 1360, height: 860 }, false], [{ width: 760, height: 560 }, true]]) {
    await p.page.setViewportSize(size);
    await p.page.evaluate(() => setAskOpen(false));
    const closed = await layout();
    await p.page.evaluate(() => setAskOpen(true, { quiet: true }));
    const open = await layout();
    assert.equal(open.panelRight, size.width, `${size.width}px: the panel sits at the window's right edge`);
    assert.equal(open.panelWidth, 380);
    // Beside the page in a wide window; over it, leaving the page its width, in a narrow one.
    assert.equal(open.main, floats ? closed.main : closed.main - 380, `${size.width}px: ${JSON.stringify({ closed, open })}`);
  }
  await p.close();
});

test('search opened from a meeting or a series hub starts on Home, and its Ask row asks across all meetings', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.series_id);
  const screens = {
    'a meeting': async () => {
      await p.page.evaluate((key) => openCapture(key), meeting.id);
      await eventually(async () => (await p.page.evaluate(() => [currentView(), String(detailMeetingId)])).join() === 'detail,' + meeting.id && (await p.page.isVisible('section[data-view="detail"] .detail-title')), 'the meeting');
    },
    'a series hub': async () => {
      await p.page.evaluate((id) => openSeriesHub(id, 1), meeting.series_id);
      await p.page.waitForSelector('.series-head');
    },
  };
  const opens = {
    'Ctrl+K': () => p.page.keyboard.press('Control+k'),
    'a click on the search box': () => p.page.click('#search'),
  };
  for (const [where, show] of Object.entries(screens)) {
    for (const [how, open] of Object.entries(opens)) {
      await show();
      await open();
      await p.page.waitForSelector('#search-dropdown:not([hidden])');
      assert.equal(await p.page.evaluate(() => currentView()), 'home', `${how} from ${where}`);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'search', `${how} from ${where}`);
      await p.page.keyboard.press('Escape');
    }
  }
  // The Ask row then asks over all meetings.
  await screens['a meeting']();
  await p.page.keyboard.press('Control+k');
  await p.page.keyboard.type('what did we decide about pricing');
  await p.page.keyboard.press('Enter');
  await eventually(() => h.service.requests('ask', 'POST').length === 1, 'the question');
  const [asked] = h.service.requests('ask', 'POST');
  assert.equal(asked.body.question, 'what did we decide about pricing');
  assert.equal(asked.body.folder_id, undefined);
  assert.equal(asked.body.series_id, undefined);
  assert.equal(h.service.requests(`meetings/${meeting.id}/chat`, 'POST').length, 0);
  await p.close();
});

test('after a row was chosen, typing in the search box that kept the focus searches again', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.evaluate(() => capturesCache.length)) > 0, 'the loaded meetings');
  // [the row chosen, by its keys after the query]
  const choices = {
    'a meeting': ['hands', ['Control+Enter']],
    'See every match in Meetings': ['hands', ['ArrowUp', 'Enter']],
    'Ask Kivo': ['hands', ['Enter']],
  };
  for (const [row, [query, keys]] of Object.entries(choices)) {
    await p.page.evaluate(() => switchView('home'));
    await p.page.keyboard.press('Control+k');
    await p.page.keyboard.type(query);
    for (const key of keys) await p.page.keyboard.press(key);
    await p.page.waitForSelector('#search-dropdown', { state: 'hidden' });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'search', row);
    await p.page.keyboard.type('stand');
    await p.page.waitForSelector('#search-dropdown:not([hidden])');
    assert.deepEqual(await p.page.evaluate(() => ({ query: document.getElementById('search').value, ask: document.querySelector('.search-ask .fine').textContent })), { query: 'stand', ask: 'stand' }, row);
    await p.page.keyboard.press('Escape');
  }
  await p.close();
});

test('a meeting’s answer that proposes a word fix: a failure gives the buttons back, Fix it fixes the transcript, Not now leaves it, and the stored thread keeps both', async () => {
  h.service.reset();
  const ws = h.service.workspace.of('u-ada');
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.summary && m.is_owner !== false && m.title === 'Team stand-up');
  const p = await openSignedIn(h);
  try {
    await p.page.evaluate((id) => openCapture(id, null, { tab: 'transcript' }), meeting.id);
    await eventually(async () => (await p.page.locator('.stored-line').count()) > 0, 'the transcript');
    // Two words the transcript holds, as whole words.
    const words = await p.page.$$eval('.stored-line', (spans) => [...new Set(spans.flatMap((s) => s.textContent.match(/\b[a-z]{6,}\b/g) ?? []))]);
    const [heard, other] = words;
    const ask = async (question) => {
      const before = await p.page.locator('.meeting-ask .chat-word-fix').count();
      await p.page.fill('.meeting-ask .chat-input', question);
      await p.page.press('.meeting-ask .chat-input', 'Enter');
      await eventually(async () => (await p.page.locator('.meeting-ask .chat-word-fix').count()) === before + 1, 'the proposal');
      return p.page.locator('.meeting-ask .chat-word-fix').last();
    };
    const fixRoute = () => h.service.log.filter((e) => e.method === 'POST' && /^meetings\/[^/]+\/chat\/[^/]+\/word-fix$/.test(e.route));

    const first = await ask(`${heard} should be Ilvaren`);
    assert.equal(await first.locator('p').first().textContent(), `Heard as “${heard}”, should be “Ilvaren”.`);
    assert.deepEqual(await first.locator('button').allTextContents(), ['Fix it', 'Not now']);
    // The box takes the next question while the proposal waits.
    assert.equal(await p.page.isEnabled('.meeting-ask .chat-form [type=submit]'), true);

    const messageId = h.service.workspace.of('u-ada').byId.get(meeting.id).chat.at(-1).id;
    h.service.script({ method: 'POST', path: `meetings/${meeting.id}/chat/${messageId}/word-fix`, status: 503, body: { message: 'The transcript is busy. Try again in a moment.' } });
    await first.locator('text=Fix it').click();
    await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'The transcript is busy. Try again in a moment.' }).count()) === 1, 'the failure');
    assert.equal(await first.locator('text=Fix it').isEnabled(), true);
    assert.equal(await first.locator('text=Not now').isEnabled(), true);

    await first.locator('text=Fix it').click();
    await eventually(async () => (await first.textContent()).includes('Fixed in the transcript.'), 'the decided line');
    assert.deepEqual(fixRoute().at(-1).body, { apply: true });
    assert.equal(await first.locator('text=Fix it').count(), 0);
    // The transcript on screen takes the fix and offers it as a fix of its own.
    await eventually(async () => (await p.page.textContent('#detail-pane-transcript')).includes(`Changed “${heard}” to “Ilvaren”`), 'the offer');
    assert.ok((await p.page.$$eval('.stored-line', (s) => s.map((x) => x.textContent).join(' '))).includes('Ilvaren'));
    assert.match(await p.page.textContent('.fix-list summary'), /Words you fixed \(1\)/);

    // Updating the recap from the chat removes every offer: the chat's and the transcript bar's.
    h.service.script({ method: 'POST', path: `meetings/${meeting.id}/transcript/fixes/notes`, status: 200, body: { notes: 'limited' } });
    await first.locator('.recap-offer').click();
    await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Saved. The notes pick up the fix the next time kivo rewrites them.' }).count()) === 1, 'the recap update');
    assert.equal(await p.page.locator('.chat-word-fix .recap-offer').count(), 0);
    assert.equal(await p.page.locator('.fix-offer').count(), 0);

    const second = await ask(`“${other}” should be Dovrel`);
    await second.locator('text=Not now').click();
    await eventually(async () => (await second.textContent()).includes('Left as it was.'), 'left');
    assert.doesNotMatch(await second.textContent(), /null|undefined/, 'no recap offer, and nothing in its place');
    assert.deepEqual(fixRoute().at(-1).body, { apply: false });

    // A proposal answered elsewhere meanwhile: the 409 takes the buttons away.
    const third = await ask(`${other} should be Vellum`);
    h.service.workspace.of('u-ada').byId.get(meeting.id).chat.at(-1).word_fix.status = 'declined';
    await third.locator('text=Fix it').click();
    await eventually(async () => (await third.locator('button').count()) === 0, 'the buttons gone');
    assert.equal(await p.page.locator('.toast-text', { hasText: 'That fix was already answered.' }).count(), 1);

    // A question that proposes nothing has no fix; the stored thread keeps what was decided.
    const other2 = workspaceMeetings(h).find((m) => m.has_capture && m.id !== meeting.id);
    await p.page.evaluate((id) => openCapture(id), other2.id);
    await eventually(() => p.page.evaluate((id) => detailMeetingId === id && !!document.querySelector('.meeting-ask'), other2.id), 'another meeting');
    await p.page.evaluate((id) => openCapture(id), meeting.id);
    await eventually(async () => (await p.page.locator('.meeting-ask .chat-word-fix').count()) === 3, 'the stored thread');
    assert.deepEqual(await p.page.locator('.meeting-ask .chat-word-fix-done').allTextContents(), ['Fixed in the transcript.', 'Left as it was.', 'Left as it was.']);
    assert.equal(await p.page.locator('.meeting-ask .chat-word-fix button').count(), 0);
    assert.equal(await p.page.locator('.meeting-ask .chat-answer').count(), 3);
  } finally {
    delete ws.byId.get(meeting.id).chat;
    ws.transcripts.delete(meeting.id);
    await p.close();
  }
});

test('Ctrl+J with the search results open closes them as the panel opens', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.keyboard.press('Control+k');
  await p.page.keyboard.type('launch');
  await p.page.waitForSelector('#search-dropdown:not([hidden])');
  await p.page.keyboard.press('Control+j');
  await p.page.waitForSelector('#ask-panel:not([hidden])');
  assert.deepEqual(await p.page.evaluate(() => ({ results: !document.getElementById('search-dropdown').hidden, query: document.getElementById('search').value, focus: document.activeElement.id })),
    { results: false, query: '', focus: 'ask-input' });
  await p.close();
});
