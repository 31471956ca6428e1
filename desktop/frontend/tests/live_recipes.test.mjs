// Live recipes while a capture records, with the page's clock under the test's control: what is
// held and what is posted, the opt-in by first question, how each post failure is handled, the caps
// on held words (which never reach storage), standalone questions, being away, quotes and keeping.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, startHarness } from './harness.mjs';
import { hear, openCapturePage, startNote } from './capture_fixture.mjs';
import { workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what) => settle(check, what);

let h;
let meetingId;
before(async () => {
  h = await startHarness();
  meetingId = workspaceMeetings(h)[0].id;
});
after(() => h?.close());

const posts = () => h.service.requests(`meetings/${meetingId}/live`, 'POST');
const live = (p, what) => p.page.evaluate(what);

async function recordMeeting(p) {
  await p.page.evaluate((id) => recordIntoMeeting(id, 'Launch review'), meetingId);
  await p.page.waitForFunction(() => editorRecording === true && !!liveRecipes && !!liveRecipes.state);
  await p.page.evaluate(() => showCaptureSheet());
}

async function optIn(p, on = true) {
  await p.page.evaluate((value) => api(apiRoute`recipes/live/opt-in`, { method: 'POST', body: JSON.stringify({ on: value }) }), on);
}

async function hearMany(p, count, text = (i) => 'line ' + i) {
  await p.page.evaluate(([n, texts]) => {
    for (let i = 0; i < n; i++) liveRecipesNoteFinal('them:Grace', texts[i]);
  }, [count, Array.from({ length: count }, (_, i) => text(i))]);
}

test('a meeting capture holds lines until the first question opts in, then posts them and asks', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p, false);
  await recordMeeting(p);
  assert.match(await p.page.textContent('#live-recipes'), /Your first question turns on live answers/);
  assert.match(await p.page.getAttribute('#live-ask-input', 'title'), /^Your first question/);
  await hear(p, 'them', 'We should fix the launch date.', 1);
  await hear(p, 'me', 'Agreed, and the budget too.', 2);
  await p.page.clock.runFor(30_000);
  assert.equal(posts().length, 0);
  assert.equal(await live(p, () => liveRecipes.held.length), 2);

  await p.page.fill('#live-ask-input', 'what did we say about the budget?');
  await p.page.press('#live-ask-input', 'Enter');
  await p.page.waitForSelector('#live-recipes .live-turn');
  assert.equal(h.service.requests('recipes/live/opt-in', 'POST').at(-1).body.on, true);
  // The member's name as the sidebar writes it, though the profile has it in lower case.
  assert.deepEqual(posts().map((e) => e.body.utterances.map((u) => [u.speaker, u.text])), [[['Them', 'We should fix the launch date.'], ['Ada Lovelace', 'Agreed, and the budget too.']]]);
  const ask = h.service.requests(`meetings/${meetingId}/live/ask`, 'POST');
  assert.equal(ask.length, 1);
  assert.ok(h.service.log.indexOf(posts()[0]) < h.service.log.indexOf(ask[0]), 'lines are posted before the question');
  assert.match(await p.page.textContent('.live-turn'), /what did we say about the budget\?.*Only you see this.*Agreed, and the budget too\./);
  assert.deepEqual((await p.page.locator('.live-quote .fine').allTextContents()).map((line) => line.split(' · ')[0]), ['Them', 'Ada Lovelace']);
  // Chips show once opted in; later lines go on the next 10 s post.
  await p.page.waitForSelector('.live-chips [data-recipe="coverage_check"]');
  await hear(p, 'them', 'One more thing.', 3);
  await p.page.clock.runFor(10_000);
  await eventually(() => posts().length === 2, 'the timed post');
  assert.deepEqual(posts()[1].body.utterances.map((u) => u.text), ['One more thing.']);
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('a 503 keeps the batch in front, a 422 drops it and a 403 stops posting', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p);
  await recordMeeting(p);
  const route = `meetings/${meetingId}/live`;
  await hearMany(p, 250);
  h.service.script({ method: 'POST', path: route, status: 503 });
  await p.page.clock.runFor(10_000);
  await eventually(() => posts().length === 1, 'the failing post');
  await p.page.waitForFunction(() => !liveRecipes.flushing);
  assert.equal(posts()[0].body.utterances.length, 200);
  assert.deepEqual(await live(p, () => [liveRecipes.batch.length, liveRecipes.batch[0].text, liveRecipes.batch[249].text]), [250, 'line 0', 'line 249']);
  await p.page.clock.runFor(10_000);
  await eventually(() => posts().length === 2, 'the retry');
  await p.page.waitForFunction(() => !liveRecipes.flushing);
  assert.equal(posts()[1].body.utterances[0].text, 'line 0');
  assert.equal(await live(p, () => liveRecipes.batch.length), 50);

  h.service.script({ method: 'POST', path: route, status: 422 });
  await p.page.clock.runFor(10_000);
  await eventually(() => posts().length === 3, 'the refused post');
  await p.page.waitForFunction(() => !liveRecipes.flushing);
  assert.equal(await live(p, () => liveRecipes.batch.length), 0);

  await hearMany(p, 3);
  await optIn(p, false); // the service now refuses this member's lines
  await p.page.clock.runFor(10_000);
  await eventually(() => posts().length === 4, 'the forbidden post');
  await p.page.waitForFunction(() => liveRecipes.blocked && liveRecipes.batch.length === 0);
  await hearMany(p, 3);
  await p.page.clock.runFor(30_000);
  assert.equal(posts().length, 4);
  assert.equal(await live(p, () => liveRecipes.batch.length), 0);
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('held words stay within 1,500 lines and 200,000 characters and never reach storage', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p);
  await recordMeeting(p);
  const cases = [
    { count: 1600, text: (i) => 'secret words ' + i, lines: 1500, first: 'secret words 100' },
    { count: 101, text: (i) => String(i).padEnd(2000, 'x'), lines: 100, first: '1'.padEnd(2000, 'x') },
    { count: 1, text: () => 'y'.repeat(5000), lines: 1, first: 'y'.repeat(2000) },
  ];
  for (const c of cases) {
    await p.page.evaluate(() => { liveRecipes.held = []; liveRecipes.heldChars = 0; liveRecipes.batch = []; });
    await hearMany(p, c.count, c.text);
    const held = await live(p, () => ({ n: liveRecipes.held.length, first: liveRecipes.held[0].text, chars: liveRecipes.held.reduce((sum, l) => sum + l.text.length, 0), counted: liveRecipes.heldChars, batch: liveRecipes.batch.length }));
    assert.equal(held.n, c.lines, `${c.count} lines`);
    assert.equal(held.first, c.first);
    assert.ok(held.chars <= 200000 || held.n === 1);
    assert.equal(held.counted, held.chars);
    assert.ok(held.batch <= 1500);
  }
  const stored = await p.page.evaluate(() => {
    const all = [];
    for (const area of [localStorage, sessionStorage]) for (let i = 0; i < area.length; i++) all.push(area.key(i) + '=' + area.getItem(area.key(i)));
    return all.join('\n');
  });
  assert.doesNotMatch(stored, /secret words|xxxxxxxxxx|yyyyyyyyyy/);
  // Stopping drops everything held and queued without sending it.
  const before = posts().length;
  await p.page.evaluate(() => stopRecording());
  assert.equal(await live(p, () => liveRecipes), null);
  await p.page.clock.runFor(30_000);
  assert.equal(posts().length, before);
  await p.close();
});

test('a standalone capture never posts lines; its question carries every held line and four earlier answers', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.waitForFunction(() => !!liveRecipes && !!liveRecipes.state);
  assert.equal(await p.page.getAttribute('#live-ask-input', 'title'), 'kivo reads what this capture has heard only when you ask. Nothing is saved.');
  await hear(p, 'them', 'The pilot starts in March.', 1);
  for (let i = 0; i < 5; i++) {
    await p.page.fill('#live-ask-input', 'question ' + i);
    await p.page.press('#live-ask-input', 'Enter');
    await eventually(() => h.service.requests('live/ask', 'POST').length === i + 1, 'question ' + i);
    await p.page.waitForFunction(() => !liveRecipes.busy);
  }
  await p.page.clock.runFor(60_000);
  assert.equal(h.service.log.filter((e) => /\/live$/.test(e.route)).length, 0);
  const last = h.service.requests('live/ask', 'POST').at(-1).body;
  assert.deepEqual(last.lines.map((l) => l.text), ['The pilot starts in March.']);
  assert.deepEqual(last.turns.map((t) => t.question), ['question 0', 'question 1', 'question 2', 'question 3']);
  // One line heard: the answer says so in the singular.
  assert.match(last.turns[0].answer, /^From the last line of the call:/);
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('an empty question after being away asks for a catch-up of the minutes away, at most 60', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.waitForFunction(() => !!liveRecipes && !!liveRecipes.state);
  for (const [awayMs, question] of [[3 * 60_000, 'Catch me up on the last 3 minutes.'], [90 * 60_000, 'Catch me up on the last 60 minutes.'], [60_000, 'What did I miss?']]) {
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.page.clock.runFor(awayMs);
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const count = h.service.requests('live/ask', 'POST').length;
    await p.page.click('#live-ask-send');
    await eventually(() => h.service.requests('live/ask', 'POST').length === count + 1, question);
    assert.equal(h.service.requests('live/ask', 'POST').at(-1).body.question, question);
    await p.page.waitForFunction(() => !liveRecipes.busy);
  }
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('chips run during recipes with their input, coverage marks suggest questions, and turns can be kept or dismissed', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p);
  await recordMeeting(p);
  await hear(p, 'them', 'The budget is settled.', 1);
  await p.page.waitForSelector('.live-chips [data-recipe="coverage_check"]');
  await p.page.fill('#live-recipe-input', 'pricing');
  await p.page.click('.live-chips [data-recipe="suggest_question"]');
  await eventually(() => h.service.requests(`meetings/${meetingId}/live/recipes/run`, 'POST').length === 1, 'the chip');
  assert.deepEqual(h.service.requests(`meetings/${meetingId}/live/recipes/run`, 'POST')[0].body.input, 'pricing');
  await p.page.waitForFunction(() => !liveRecipes.busy);
  await p.page.click('.live-chips [data-recipe="coverage_check"]');
  await p.page.waitForSelector('.live-coverage');
  // The stand-in's buffer outlives a page, so earlier tests' lines may cover more than the budget.
  const marks = await p.page.locator('.live-coverage .coverage-mark').allTextContents();
  assert.equal(marks[1], '✓');
  assert.equal(await p.page.locator('.live-coverage button:has-text("Suggest a question")').count(), marks.filter((m) => m !== '✓').length);
  const open = await p.page.textContent('.live-coverage li:has(button) >> nth=0 >> [data-verbatim]');
  // The point and the offer read as two things, to the eye and to a screen reader.
  assert.equal((await p.page.textContent('.live-coverage li:has(button) >> nth=0')).replace(/^\S+\s/, ''), open + ' Suggest a question');
  await p.page.click('.live-coverage li:has(button) >> nth=0 >> button');
  await eventually(() => h.service.requests(`meetings/${meetingId}/live/recipes/run`, 'POST').length === 3, 'the suggestion');
  assert.deepEqual(h.service.requests(`meetings/${meetingId}/live/recipes/run`, 'POST')[2].body, { recipe: 'suggest_question', timezone: h.service.requests(`meetings/${meetingId}/live/recipes/run`, 'POST')[2].body.timezone, input: open });
  await p.page.waitForFunction(() => !liveRecipes.busy);
  await p.page.click('.live-turn button:has-text("Keep in chat")');
  await p.page.waitForSelector('.live-kept');
  assert.equal(await p.page.textContent('.live-status'), 'Kept, and added to this meeting’s Ask anything.');
  assert.equal(h.service.requests(`meetings/${meetingId}/live/recipes/keep`, 'POST')[0].body.to_chat, true);
  // Dismissing hides the newest answer until a newer one arrives.
  await p.page.click('.live-dismiss');
  assert.equal(await p.page.locator('.live-turn').count(), 0);
  await p.page.fill('#live-ask-input', 'anything else?');
  await p.page.press('#live-ask-input', 'Enter');
  await p.page.waitForSelector('.live-turn');
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('quotes are found in the live transcript despite case, quote marks and end punctuation', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.waitForFunction(() => !!liveRecipes && !!liveRecipes.state);
  await hear(p, 'them', 'We’ll “ship” it on Friday... if QA agrees.', 1);
  const cases = [
    ['we\'ll ship it on friday', true],
    ['"Ship" it on Friday  if QA agrees!', true],
    ['  ...We’ll ship it.', true],
    ['we will ship it', false],
  ];
  for (const [quote, found] of cases) {
    await p.page.evaluate(() => { liveRecipes.note = ''; });
    await p.page.evaluate((q) => liveRecipesShowQuote(q), quote);
    const note = await p.page.evaluate(() => liveRecipes.note);
    assert.equal(note === '', found, quote);
  }
  assert.equal(await p.page.locator('#live-transcript .quote-found').count(), 1);
  await p.page.clock.runFor(1600);
  assert.equal(await p.page.locator('#live-transcript .quote-found').count(), 0);
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('stopping the capture while a question is on its way drops its answer', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await startNote(p);
  await p.page.waitForFunction(() => !!liveRecipes && !!liveRecipes.state);
  h.service.script({ method: 'POST', path: 'live/ask', hang: true });
  await p.page.fill('#live-ask-input', 'slow question');
  await p.page.press('#live-ask-input', 'Enter');
  await eventually(() => h.service.requests('live/ask', 'POST').length === 1, 'the question');
  await p.page.evaluate(() => stopRecording());
  assert.equal(await p.page.isHidden('#live-recipes'), true);
  assert.equal(await p.page.isHidden('#live-ask-form'), true);
  await p.close();
});

test('the Recipes view\'s live switch: the box beside its words, and a click opts in', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await p.page.evaluate(() => {
    liveRecipesKnown = { enabled: true, optedIn: false, seen: true };
    switchView('recipes');
  });
  await p.page.waitForSelector('#live-recipes-opt-in');
  const row = await p.page.evaluate(() => {
    const box = document.querySelector('#live-recipes-opt-in').getBoundingClientRect();
    const words = document.querySelector('.live-switch strong').getBoundingClientRect();
    return { gap: Math.round(words.left - box.right), sameLine: Math.abs(words.top - box.top) < box.height };
  });
  assert.ok(row.gap >= 0 && row.gap <= 24 && row.sameLine, `the words stand beside the box: ${JSON.stringify(row)}`);
  await p.page.click('.live-switch strong');
  await eventually(() => h.service.requests('recipes/live/opt-in', 'POST').at(-1)?.body.on === true, 'the opt-in');
  await p.close();
});

test('a live answer\'s head: the question takes the width and "Only you see this" stands beside the dismiss control', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p);
  await recordMeeting(p);
  await hear(p, 'them', 'We should fix the launch date.', 1);
  await p.page.fill('#live-ask-input', 'what did we decide?');
  await p.page.press('#live-ask-input', 'Enter');
  await p.page.waitForSelector('.live-turn .run-head');
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    await p.page.setViewportSize(size);
    const head = await p.page.evaluate(() => {
      const box = (css) => document.querySelector('.live-turn .run-head ' + css).getBoundingClientRect();
      const [question, only, close] = [box('h3'), box('.fine'), box('.live-dismiss')];
      const middle = (r) => r.top + r.height / 2;
      return { besideClose: close.left - only.right >= 0 && close.left - only.right <= 12, sameLine: Math.abs(middle(only) - middle(question)) <= 4 };
    });
    assert.deepEqual(head, { besideClose: true, sameLine: true }, `at ${size.width} px`);
  }
  await p.page.evaluate(() => stopRecording());
  await p.close();
});

test('in the smallest window, answers scroll inside the sheet, a problem warning reads whole, and the notes, Stop and the sidebar\'s foot stay within reach', async () => {
  h.service.reset();
  const p = await openCapturePage(h);
  await optIn(p);
  await recordMeeting(p);
  await hearMany(p, 12, (i) => 'We went over point ' + i + ' of the launch plan in some detail.');
  const questions = ['what did we decide about the launch?', 'who owns the budget?', 'what is still open?'];
  for (const [n, question] of questions.entries()) {
    await p.page.fill('#live-ask-input', question);
    await p.page.press('#live-ask-input', 'Enter');
    await eventually(() => h.service.requests(`meetings/${meetingId}/live/ask`, 'POST').length === n + 1, 'question ' + n);
    await p.page.waitForFunction(() => !liveRecipes.busy);
  }
  await p.page.waitForSelector('.live-turn');
  await p.page.setViewportSize({ width: 760, height: 560 });
  // The engine's two longest warnings, each taking room in the sheet while it stands: the
  // microphone's (with Check mic beside it), then the call's, once my own words clear the first.
  const cases = [
    ['mic-unavailable', 'Kivo can’t hear your microphone, so your side of the conversation isn’t being transcribed. Check that the right input is chosen in Settings › Sound.', true],
    ['system-audio-silent', 'Can’t hear the other side of the call — only your microphone is being recorded. Kivo listens to the sound your computer plays on your default output; if the call plays through another device, choose it as the output in Settings › Sound, then record again.', false],
  ];
  for (const [kind, message, checkMic] of cases) {
    if (kind === 'system-audio-silent') await hear(p, 'me', 'I can talk again.', 40);
    await p.emit('capture-warning', { kind, message });
    await p.page.waitForFunction((words) => document.getElementById('capture-alert-body').textContent === words, message);
    const selectors = ['#capture-notes', '#capture-stop', '#capture-pause', '#live-ask-input', ...(checkMic ? ['#capture-check-mic'] : [])];
    const reach = await p.page.evaluate((list) => {
      const sheet = document.getElementById('capture-sheet').getBoundingClientRect();
      return list.map((selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        const inside = box.top >= sheet.top && box.bottom <= sheet.bottom;
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return [selector, inside && !!hit && hit.closest(selector) !== null];
      });
    }, selectors);
    assert.deepEqual(reach, selectors.map((selector) => [selector, true]), kind);
    // The warning's words wrap at their whole length inside the sheet: no line cut off, no
    // ellipsis, no box of its own to scroll.
    const warning = await p.page.evaluate(() => {
      const sheet = document.getElementById('capture-sheet').getBoundingClientRect();
      const alert = document.getElementById('capture-alert');
      const words = document.getElementById('capture-alert-body');
      return {
        scrolls: alert.scrollHeight > alert.clientHeight + 1,
        cut: words.scrollHeight > words.clientHeight + 1 || getComputedStyle(words).webkitLineClamp !== 'none',
        inSheet: alert.getBoundingClientRect().bottom <= sheet.bottom,
      };
    });
    assert.deepEqual(warning, { scrolls: false, cut: false, inSheet: true }, kind);
  }
  // The answers themselves scroll in their own box rather than being cut.
  const answers = await p.page.evaluate(() => {
    const panel = document.getElementById('live-recipes');
    return { scrolls: panel.scrollHeight > panel.clientHeight, overflow: getComputedStyle(panel).overflowY };
  });
  assert.deepEqual(answers, { scrolls: true, overflow: 'auto' });
  // With the notes hidden, the sidebar's Recording row, its spaces and its foot all fit the window.
  await p.page.click('#capture-hide');
  const rail = await p.page.evaluate(() => {
    const inWindow = (selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return box.top >= 0 && box.bottom <= innerHeight;
    };
    return { recording: inWindow('#rail-recording'), account: inWindow('#account-button'), overflows: document.getElementById('rail').scrollHeight > innerHeight };
  });
  assert.deepEqual(rail, { recording: true, account: true, overflows: false });
  await p.page.click('#banner-stop');
  await p.page.waitForFunction(() => !editorRecording);
  await p.close();
});
