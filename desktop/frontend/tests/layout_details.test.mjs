// Small layout promises that screenshots showed broken: nothing moves under the pointer when a
// tab or a tick is chosen, a chip is as wide as its word, a box stands on its label's line, and a
// narrow row cuts its chip before its title.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openSignedIn, workspaceMeetings } from './meetings_fixture.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const boxes = (p, selector) =>
  p.page.$$eval(selector, (nodes) => nodes.map((node) => {
    const box = node.getBoundingClientRect();
    return { left: Math.round(box.left), top: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) };
  }));

test('choosing a Library tab moves no tab', async () => {
  h.service.reset();
  // Signed in with Stories on, so that the Library has its story tabs beside Templates.
  const p = await openStories(h, { backend: sourcesBackend([note('a1')]) });
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => openLibrary('templates'));
  const tabs = await p.page.$$eval('.library-tabs button:not([hidden])', (nodes) => nodes.map((node) => node.dataset.libraryTab));
  assert.ok(tabs.length >= 3, tabs.join());
  const first = JSON.stringify(await boxes(p, '.library-tabs button:not([hidden])'));
  for (const tab of tabs) {
    await p.page.click(`.library-tabs [data-library-tab="${tab}"]`);
    assert.equal(JSON.stringify(await boxes(p, '.library-tabs button:not([hidden])')), first, tab);
  }
  await p.close();
});

test('a narrow row of Recent meetings cuts its series chip, on one line and with an ellipsis, before its title', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await p.page.setViewportSize({ width: 760, height: 560 });
  await p.page.waitForSelector('.meeting-row .chip.recurrence');
  const rows = await p.page.$$eval('section.view.active .meeting-row', (nodes) => nodes.filter((row) => row.querySelector('.chip.recurrence')).map((row) => {
    const title = row.querySelector('.meeting-title');
    const chip = row.querySelector('.chip.recurrence');
    return { title: title.textContent, whole: title.scrollWidth <= title.clientWidth, chipLines: chip.getBoundingClientRect().height / title.getBoundingClientRect().height };
  }));
  assert.ok(rows.length >= 1);
  for (const row of rows) {
    assert.equal(row.whole, true, `${row.title}: the title is whole`);
    assert.ok(row.chipLines < 1.5, `${row.title}: the chip is ${row.chipLines.toFixed(1)} title lines high`);
  }
  // A chip too long for what is left ends in an ellipsis, not cut through a word: its text is laid
  // out in the chip's own box, which must be one that draws the ellipsis.
  const cut = await p.page.$eval('section.view.active .meeting-row .chip.recurrence', (chip) => {
    chip.textContent = 'Weekly on Monday, Tuesday, Wednesday, Thursday and Friday, every week of the year';
    const text = document.createRange();
    text.selectNodeContents(chip);
    const style = getComputedStyle(chip);
    return { clipped: text.getBoundingClientRect().width > chip.clientWidth, display: style.display, ending: style.textOverflow };
  });
  assert.equal(cut.clipped, true, 'the long chip is cut');
  assert.deepEqual({ display: cut.display, ending: cut.ending }, { display: 'block', ending: 'ellipsis' });
  await p.close();
});

test('the Canonical chip in a meeting\'s details is as wide as its word', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h).find((m) => m.has_capture);
  assert.ok(meeting, 'a meeting with a canonical source');
  await p.page.evaluate((id) => openCapture(id, null, { tab: 'details' }), meeting.id);
  await eventually(() => p.page.isVisible('.sources .chip'), 'the sources');
  const [chip] = await boxes(p, '.sources .chip');
  const [row] = await boxes(p, '.sources li');
  assert.ok(chip.width < row.width / 2, `the chip is ${chip.width} px in a ${row.width} px row`);
  await p.close();
});

test('Add to folder: each box stands on its label\'s line', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const meeting = workspaceMeetings(h)[0];
  await p.page.evaluate((id) => openAddToFolderModal(id), meeting.id);
  await p.page.waitForSelector('.folder-checks input[type="checkbox"]');
  const offsets = await p.page.$$eval('.folder-checks label:has(span)', (labels) => labels.map((label) => {
    const box = label.querySelector('input').getBoundingClientRect();
    const text = label.querySelector('span').getBoundingClientRect();
    return Math.round((box.top + box.bottom) / 2 - (text.top + text.bottom) / 2);
  }));
  for (const offset of offsets) assert.ok(Math.abs(offset) <= 1, `a box ${offset} px off its label's middle`);
  await p.close();
});

test('ticking a Story-sources note leaves the rows where they were', async () => {
  h.service.reset();
  const backend = sourcesBackend([note('a1'), note('a2'), note('a3')]);
  const p = await openStories(h, { backend });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row="a3"]');
  const before = await boxes(p, '[data-note-row]');
  await p.page.click('[data-tick="a2"]');
  await p.page.waitForSelector('.stories-selection');
  assert.deepEqual(await boxes(p, '[data-note-row]'), before);
  await p.close();
});
