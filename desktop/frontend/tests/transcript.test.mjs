// The Transcript tab: paragraphs and times, naming a speaker, word fixes in order with the
// whole-word rule, undo, and the plain text that copies and downloads.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { addMeeting, openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';

const eventually = (check, what, ms) => settle(check, what, ms);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function openTranscript(p, meeting) {
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'transcript' }), meeting.id);
  await eventually(async () => (await p.page.locator('#detail-pane-transcript .transcript-line').count()) > 0, 'the transcript');
}

test('times, the whole-word rule, the plain text and the file name', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => ({
    times: [transcriptTimestamp(3725), transcriptTimestamp(245), transcriptTimestamp(-3), transcriptTimestamp(undefined)],
    words: ['New   York is big', 'newyorker', 'in new york.', 'Über-new york'].map((text) => wordFixPattern('new york').test(text)),
    unicode: [wordFixPattern('Zoë').test('zoë said'), wordFixPattern('Zoë').test('Zoëy said')],
    text: transcriptPlainText({ paragraphs: [{ speaker: 'ada lovelace', text: 'Hi', at: 65 }, { speaker: '', text: 'Bye' }, { speaker: 'the 3am crew_2', text: 'up at 3am' }, { speaker: "o'neil", text: 'x' }] }),
    files: [transcriptFileName('Q3 / Plan: v2'), transcriptFileName('///'), transcriptFileName('')],
    unnamed: ['Them', ' room ', '', 'Ada'].map(isUnnamedSpeaker),
  }));
  assert.deepEqual(seen.times, ['1:02:05', '4:05', '0:00', '']);
  assert.deepEqual(seen.words, [true, false, true, true]);
  assert.deepEqual(seen.unicode, [true, false]);
  assert.equal(seen.text, "[1:05] Ada Lovelace: Hi\nBye\nThe 3am Crew_2: up at 3am\nO'Neil: x\n");
  assert.deepEqual(seen.files, ['Q3-Plan-v2-transcript.txt', 'transcript-transcript.txt', 'transcript-transcript.txt']);
  assert.deepEqual(seen.unnamed, [true, true, true, false]);
  await p.close();
});

test('an hour-long transcript paints; naming "Them" on every line sends line null and repaints', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const long = workspaceMeetings(h).find((m) => m.title === 'Quarterly planning offsite');
  await openTranscript(p, long);
  const count = await p.page.locator('.transcript-line').count();
  assert.ok(count > 100, String(count));
  assert.match(await p.page.textContent('.transcript-line:last-child .fine'), /^1:\d\d:\d\d$/);
  const index = await p.page.$$eval('.transcript-line', (rows) => rows.findIndex((row) => row.querySelector('.speaker').textContent === 'Them'));
  await p.page.click(`.transcript-line[data-index="${index}"] .speaker`);
  await p.page.fill('.transcript-form input[type="text"]', 'Ilvaren Dovrel');
  await p.page.click('.transcript-form .button.primary');
  await eventually(() => h.service.requests(`meetings/${long.id}/speakers`, 'PATCH').length === 1, 'the rename');
  assert.deepEqual(h.service.requests(`meetings/${long.id}/speakers`, 'PATCH')[0].body, { from: 'Them', to: 'Ilvaren Dovrel', line: null });
  await eventually(async () => !(await p.page.$$eval('.speaker', (nodes) => nodes.some((n) => n.textContent === 'Them'))), 'the repaint');
  assert.match((await p.page.locator('.toast-text').allTextContents()).join(), /Named Ilvaren Dovrel\. Kivo is updating the notes to match\./);
  await p.close();
});

test('a fix shows its offer and undoes; transcript writes run one at a time in order', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.summary_status === 'done' && m.transcript_seconds > 600 && m.transcript_seconds < 3600);
  await openTranscript(p, meeting);
  await p.page.click('#fix-word');
  await p.page.fill('[aria-label="Heard as"]', 'dashboards');
  await p.page.fill('[aria-label="Should be"]', 'Dashboards');
  await p.page.click('#fix-submit');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/transcript/fixes`, 'POST').length === 1, 'the first fix');
  await eventually(async () => (await p.page.textContent('#detail-pane-transcript')).includes('Changed “dashboards” to “Dashboards”'), 'the offer');
  await p.page.click('.fix-offer .link-button');
  await eventually(() => h.service.log.some((e) => e.method === 'DELETE' && e.route.startsWith(`meetings/${meeting.id}/transcript/fixes/`)), 'the undo');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Fix taken off.' }).count()) === 1, 'undone');

  // Queue order: the second waits for the first even when the first is slow.
  const order = await p.page.evaluate(async () => {
    const seen = [];
    const slow = () => new Promise((resolve) => setTimeout(() => { seen.push('first'); resolve(); }, 200));
    queueWordFix(slow);
    await queueWordFix(async () => seen.push('second'));
    queueWordFix(async () => { throw new Error('x'); });
    await queueWordFix(async () => seen.push('after a failure'));
    return seen;
  });
  assert.deepEqual(order, ['first', 'second', 'after a failure']);
  await p.close();
});

test('download goes through save_transcript; copy reads Copied', async () => {
  const p = await openSignedIn(h, { answers: { save_transcript: ({ filename }) => '/home/ada/Downloads/' + filename } });
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.title === 'Team stand-up');
  await openTranscript(p, meeting);
  await p.page.click('#transcript-download');
  await eventually(() => p.commands('save_transcript').length === 1, 'the save');
  const args = p.commands('save_transcript')[0].args;
  assert.equal(args.filename, 'Team-stand-up-transcript.txt');
  assert.match(args.text, /^\[0:02\] /);
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Saved to Downloads as /home/ada/Downloads/Team-stand-up-transcript.txt' }).count()) === 1, 'the toast');
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.page.click('#transcript-copy');
  await eventually(async () => (await p.page.textContent('#transcript-copy')) === 'Copied', 'Copied');
  await p.close();
});

// Selects `[start, end)` of the text of the stored line at `line`, or from one line into another
// paragraph, then lets the selection settle at once instead of waiting for the pause.
async function selectWords(p, { line, start, end, toLine }) {
  return p.page.evaluate(([a, s, e, b]) => {
    const first = document.querySelector(`.stored-line[data-line="${a}"]`).firstChild;
    const last = b == null ? first : document.querySelector(`.stored-line[data-line="${b}"]`).firstChild;
    const range = document.createRange();
    range.setStart(first, s);
    range.setEnd(last, Math.min(e, last.length));
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    clearTimeout(fixPillTimer);
    settleFixSelection();
    return !!document.querySelector('.fix-pill');
  }, [line, start, end, toLine]);
}

test('"Fix spelling" shows only for a short selection inside one stored line and sends that line as `within`', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.title === 'Team stand-up');
  await openTranscript(p, meeting);
  const lines = await p.page.$$eval('.stored-line', (spans) => spans.map((span) => ({ line: Number(span.dataset.line), text: span.textContent, paragraph: Number(span.closest('.transcript-line').dataset.index) })));
  assert.ok(lines.length > 3, 'one span per stored line');
  const [a, , , b] = lines.filter((entry, i, all) => all.findIndex((other) => other.paragraph === entry.paragraph) === i);
  const long = lines.find((entry) => entry.text.length > 70);

  const cases = [
    { what: 'across two paragraphs', range: { line: a.line, start: 0, end: 4, toLine: b.line }, pill: false },
    { what: 'longer than 60 characters', range: { line: long.line, start: 0, end: 70 }, pill: false },
    { what: 'only blanks', range: { line: a.line, start: a.text.indexOf(' '), end: a.text.indexOf(' ') + 1 }, pill: false },
    { what: 'a word in one line', range: { line: a.line, start: 0, end: a.text.indexOf(' ') }, pill: true },
  ];
  for (const c of cases) assert.equal(await selectWords(p, c.range), c.pill, c.what);

  // Scrolling hides it.
  await p.page.evaluate(() => document.dispatchEvent(new Event('scroll')));
  assert.equal(await p.page.locator('.fix-pill').count(), 0);
  // On a busy machine a late redraw of the meeting can land between the selection and the press
  // and take the selection with it: select and press again until the form is open.
  await eventually(async () => {
    if (await selectWords(p, cases[3].range)) await p.page.click('.fix-pill', { timeout: 2000 }).catch(() => {});
    return (await p.page.locator('[aria-label="Heard as"]').count()) === 1;
  }, 'the fix form');
  const word = a.text.slice(0, a.text.indexOf(' '));
  assert.equal(await p.page.inputValue('[aria-label="Heard as"]'), word);
  await p.page.fill('[aria-label="Should be"]', 'Ilvaren');
  await p.page.click('#fix-submit');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/transcript/fixes`, 'POST').length === 1, 'the fix');
  const body = h.service.requests(`meetings/${meeting.id}/transcript/fixes`, 'POST')[0].body;
  assert.equal(body.from, word);
  assert.equal(body.within, a.line);
  assert.equal(body.lines, undefined, 'every line unless "Just this part" is chosen');
  await p.close();
});

test('the People editor adds, removes and saves the whole list; a refusal keeps the draft', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.summary && m.attendees.filter((x) => !x.is_me).length >= 2);
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await eventually(async () => (await p.page.locator('#people-edit').count()) === 1, 'People');
  assert.equal(await p.page.textContent('#people-edit'), 'Edit');
  await p.page.click('#people-edit');
  const chips = () => p.page.$$eval('.people-chips .chip', (nodes) => nodes.map((n) => n.firstChild.textContent));
  const first = (await chips())[0];
  await p.page.click(`.people-chips [aria-label="Remove ${first}"]`);
  assert.ok(!(await chips()).includes(first));

  // The workspace search offers people not in the list; a pick adds them.
  await p.page.fill('#people-search', first.slice(0, 3));
  await eventually(async () => (await p.page.locator('.people-result').count()) > 0, 'search results');
  await p.page.click('.people-result');
  assert.ok((await chips()).includes(first));
  // An address shaped like an e-mail is added once, however often it is entered.
  for (const text of ['guest@example.org', 'Guest@Example.org', 'not an email'])
    await p.page.fill('#people-search', text).then(() => p.page.press('#people-search', 'Enter'));
  assert.equal((await chips()).filter((c) => c.toLowerCase() === 'guest@example.org').length, 1);
  assert.ok(!(await chips()).includes('not an email'));
  const draft = await chips();

  // The notes landing while the editor is open: the draft stays, and the full repaint waits for
  // the editor to close.
  await p.page.evaluate(() => repaintFromAnswer(detailMeetingId, { ...detailMeeting }));
  assert.deepEqual(await chips(), draft);
  assert.equal(await p.page.evaluate(() => pendingSummaryRepaint !== null), true, 'the repaint is held');

  h.service.script({ method: 'POST', path: `meetings/${meeting.id}/promote`, status: 422, body: { message: 'Only the organizer can change this.' } });
  await p.page.click('#people-save');
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Only the organizer can change this.' }).count()) === 1, 'the refusal');
  assert.deepEqual(await chips(), draft);
  assert.equal(await p.page.isEnabled('#people-save'), true);

  await p.page.click('#people-save');
  await eventually(() => h.service.requests(`meetings/${meeting.id}/promote`, 'POST').length === 2, 'the save');
  const sent = h.service.requests(`meetings/${meeting.id}/promote`, 'POST')[1].body.attendees;
  assert.equal(sent.length, draft.length);
  assert.ok(sent.some((seed) => seed.email === 'guest@example.org' && !seed.user_id));
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Saved, and the action items follow.' }).count()) === 1, 'saved');
  await eventually(async () => (await p.page.locator('.people-editor').count()) === 0, 'the editor closes');
  await eventually(() => p.page.evaluate(() => pendingSummaryRepaint === null), 'no repaint stays held');
  await p.close();
});

test('the Details pane names unnamed speakers; naming suggests the names known to be there, then the workspace’s people a moment later', async () => {
  h.service.reset();
  const ws = h.service.workspace.of('u-ada');
  const meeting = workspaceMeetings(h).find((m) => m.has_capture && m.is_owner !== false && m.attendees.length > 3 && m.transcript_seconds < 3600);
  const names = meeting.attendees.map((a) => a.name);
  const stranger = ws.meetings.flatMap((m) => m.attendees).find((a) => !a.is_me && a.email && !names.includes(a.name));
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  await p.page.evaluate((id) => openCapture(id), meeting.id);
  await eventually(async () => (await p.page.locator('#detail-unnamed li').count()) > 0, 'the unnamed speakers');
  const { labels, first } = await p.page.evaluate(() => {
    const paragraphs = transcriptParagraphs(detailTranscript);
    const unnamed = paragraphs.map((x, i) => [String(x.speaker).trim(), i]).filter(([label]) => isUnnamedSpeaker(label));
    return { labels: [...new Set(unnamed.map(([label]) => label.toLowerCase()))], first: unnamed[0][1] };
  });
  const rows = await p.page.$$eval('#detail-unnamed li', (nodes) => nodes.map((n) => [n.querySelector('.face').textContent, n.querySelector('.person-name').textContent.toLowerCase(), n.querySelector('button').textContent]));
  assert.deepEqual(rows, labels.map((label) => ['?', label, 'Name']), 'one row per distinct unnamed label');

  // "Name" switches to the Transcript tab and opens the form under that speaker's first paragraph.
  await p.page.click('#detail-unnamed li button');
  assert.equal(await p.page.evaluate(() => detailTab), 'transcript');
  assert.equal(await p.page.evaluate(() => Number(document.querySelector('.transcript-form').previousElementSibling.dataset.index)), first);
  assert.equal(await p.page.inputValue('.transcript-form input[type="text"]'), '');
  const shown = () => p.page.$$eval('.name-suggestions:not([hidden]) .people-result', (n) => n.map((x) => [x.querySelector('.person-name').textContent, x.querySelector('.fine')?.textContent ?? null]));
  // On focus, every known name (at most six) other than the label itself.
  const known = [...new Set(names)].filter((n) => n.toLowerCase() !== 'them');
  assert.deepEqual(await shown(), known.slice(0, 6).map((n) => [n, null]));

  // From here on only the test moves the page's clock.
  await pauseClock(p);
  const searches = () => h.service.requests('people', 'GET').length;
  await p.page.fill('.transcript-form input[type="text"]', stranger.name.slice(0, 1));
  await p.page.clock.runFor(1000);
  assert.equal(searches(), 0, 'one character never asks the workspace');
  const typed = stranger.name.slice(0, 3).toLowerCase();
  await p.page.fill('.transcript-form input[type="text"]', typed);
  const matching = known.filter((n) => n.toLowerCase().includes(typed)).slice(0, 6);
  assert.deepEqual(await shown(), matching.map((n) => [n, null]));
  await p.page.clock.runFor(199);
  assert.equal(searches(), 0);
  await p.page.clock.runFor(2);
  await eventually(() => searches() === 1, 'the workspace search');
  assert.equal(h.service.requests('people', 'GET')[0].query.q, typed);
  await eventually(async () => (await shown()).some(([n]) => n === stranger.name), 'the workspace’s people');
  const after = await shown();
  assert.deepEqual(after.slice(0, matching.length), matching.map((n) => [n, null]), 'the known names first');
  assert.deepEqual(after.find(([n]) => n === stranger.name), [stranger.name, stranger.email]);
  const folded = after.map(([n]) => n.toLowerCase());
  assert.equal(new Set(folded).size, folded.length, 'nobody twice');

  // Picking fills the field.
  await p.page.click(`.name-suggestions .people-result:has-text("${stranger.name}")`);
  assert.equal(await p.page.inputValue('.transcript-form input[type="text"]'), stranger.name);
  assert.equal(await p.page.isHidden('.name-suggestions'), true);
  await p.page.click('.transcript-form button:has-text("Cancel")');
  await p.close();
});

test('a transcript of 12,000 paragraphs draws 5,000, folds the rest under its count, and draws more on request or up to a form', async () => {
  h.service.reset();
  const base = workspaceMeetings(h).find((m) => m.has_capture && m.is_owner !== false && m.summary_status === 'done');
  const long = Array(3000).fill('a very long line').join(' ');
  const captureLines = Array.from({ length: 12000 }, (_, i) => ({
    speaker: i === 11000 ? 'Them' : i % 2 ? 'Grace Hopper' : 'Alan Turing',
    text: i === 3 ? long : `Line ${i} of the meeting.`,
    at: i * 5,
  }));
  const meeting = addMeeting(h, base, { id: 'm-long-transcript', captureLines, transcript_seconds: 60000 });
  const p = await openSignedIn(h);
  await openTranscript(p, meeting);
  const seen = () => p.page.evaluate(() => ({
    rows: document.querySelectorAll('#detail-pane-transcript .transcript-line').length,
    fold: document.querySelector('#detail-pane-transcript .transcript-fold')?.textContent ?? null,
    focus: document.activeElement?.closest('.transcript-form') ? 'the form' : document.activeElement?.textContent,
  }));
  await eventually(async () => (await seen()).rows === 5000, 'the first 5,000 paragraphs');
  assert.equal((await seen()).fold, '7,000 more paragraphs Show more');

  // A paragraph too long to lay out at once shows a part at a time.
  const longLine = () => p.page.evaluate(() => {
    const text = document.querySelector('.transcript-line[data-index="3"] .line-text');
    return [text.firstChild.textContent.length, text.querySelector('.long-text-rest')?.textContent ?? null];
  });
  assert.deepEqual(await longLine(), [20000, '… 30,999 more characters Show more']);
  for (const after of [[40000, '… 10,999 more characters Show more'], [long.length, null]]) {
    await p.page.click('.transcript-line[data-index="3"] .long-text-rest button');
    assert.deepEqual(await longLine(), after);
  }

  await p.page.click('#detail-pane-transcript .transcript-fold button');
  await eventually(async () => (await seen()).rows === 10000, 'the next 5,000');
  assert.deepEqual(await seen(), { rows: 10000, fold: '2,000 more paragraphs Show more', focus: 'Show more' });

  // Naming the one unnamed speaker, whose only paragraph is folded, draws up to it and opens the form there.
  await p.page.click('#detail-unnamed li button');
  await eventually(async () => (await p.page.locator('.transcript-form').count()) === 1, 'the form');
  assert.equal(await p.page.evaluate(() => Number(document.querySelector('.transcript-form').previousElementSibling.dataset.index)), 11000);
  assert.deepEqual(await seen(), { rows: 11001, fold: '999 more paragraphs Show more', focus: 'the form' });
  assert.deepEqual(p.problems, []);
  await p.close();
});
