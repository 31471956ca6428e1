// Story sources inbox redraws: a redraw keeps the rows that did not change, and after any change of
// state it must leave exactly the page a redraw from nothing would draw, tick boxes included.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { note, openStories, sourcesBackend } from './stories_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const notes = [
  note('a', { title: 'Billing ledger export fix', text: 'The problem: the billing ledger export kept failing under load\nWhat I did: reworked the export', project: 'billing', occurred_at: '2026-12-14T09:00:00Z', previewed_at: '2026-12-14T09:30:00Z' }),
  note('b', { title: 'Billing ledger export follow-up', text: 'The problem: the billing ledger export kept failing under load\nWhat I did: added checks', project: 'billing', occurred_at: '2026-12-13T09:00:00Z' }),
  note('c', { title: 'Login token refresh', text: 'What I did: the login token refresh now retries', project: 'web', occurred_at: '2026-12-12T09:00:00Z', previewed_at: '2026-12-12T10:00:00Z', summary: { email: 2, jwt: 1 } }),
  note('d', { title: 'Private client name', text: 'What I did: talked to [client]', project: 'web', occurred_at: '2026-12-12T08:00:00Z', needs_eye: true, previewed_at: '2026-12-12T10:00:00Z' }),
  note('e', { title: 'Flaky browser tests', text: 'What I did: fixed the flaky browser tests', project: '', occurred_at: '2026-12-01T09:00:00Z' }),
];

// Each change runs in the page, then the inbox is redrawn over the live rows.
const changes = [
  { name: 'nothing changed', change: () => {}, keeps: ['a', 'b', 'c', 'd', 'e'] },
  { name: 'a row ticked', change: () => stories.sources.inbox.selected.add('a'), keeps: ['b', 'c', 'd', 'e'] },
  { name: 'a row unticked', change: () => stories.sources.inbox.selected.delete('a') },
  {
    name: 'a tick box clicked that the state never took',
    change: () => {
      document.querySelector('[data-note-row="c"] input[data-tick]').checked = true;
    },
  },
  { name: 'the cursor moved', change: () => (stories.sources.inbox.cursor = 'b') },
  {
    name: 'a title edited',
    change: () => {
      const snap = stories.sources.snap;
      stories.sources.snap = { ...snap, notes: snap.notes.map((n) => (n.id === 'c' ? { ...n, title: 'Login token refresh, again' } : n)) };
    },
  },
  {
    name: 'a row marked seen in place first',
    change: () => {
      storiesNoteById('b').previewed_at = '2026-12-14T11:00:00Z';
      storiesPatchSeen('b');
    },
  },
  {
    name: 'a row moved to the top',
    change: () => {
      const snap = stories.sources.snap;
      stories.sources.snap = { ...snap, notes: snap.notes.map((n) => (n.id === 'e' ? { ...n, occurred_at: '2026-12-14T12:00:00Z' } : n)) };
    },
  },
  { name: 'a filter narrowed the list', change: () => (stories.sources.inbox.filter.q = 'billing') },
  { name: 'the filter cleared', change: () => (stories.sources.inbox.filter.q = '') },
  { name: 'laid out by theme', change: () => (stories.sources.inbox.group = 'theme') },
  { name: 'back to days', change: () => (stories.sources.inbox.group = 'day') },
  {
    name: 'a row gone',
    change: () => {
      const snap = stories.sources.snap;
      stories.sources.snap = { ...snap, notes: snap.notes.filter((n) => n.id !== 'a') };
    },
  },
  { name: 'the skipped tab', change: () => (stories.sources.inbox.view = 'skipped') },
  { name: 'back to sorting', change: () => (stories.sources.inbox.view = 'sort') },
];

// The pane as it reads once the platform-word pass has run, with every tick box's state. The first
// draw leaves the agent set-up card's host empty until the backend has answered its status, which on
// a busy machine can take a while, so that wait comes first; a host that never fills, or empties
// again, fails with what the page reported instead of a markup difference.
const paneNow = async (p, when) => {
  const pane = await p.page.evaluate(async () => {
    for (let waited = 0; waited < 60000 && document.querySelector('#stories-sidecar-host:empty'); waited += 10)
      await new Promise((resolve) => setTimeout(resolve, 10));
    await new Promise((resolve) => setTimeout(resolve));
    const section = storiesSection();
    return {
      empty: !!document.querySelector('#stories-sidecar-host:empty'),
      html: section.innerHTML,
      ticks: [...section.querySelectorAll('input[data-tick]')].map((box) => box.dataset.tick + ':' + box.checked),
    };
  });
  if (pane.empty) {
    const asked = p.bridge.calls.filter((call) => call.command === 'story_sidecar_status').length;
    assert.fail(`${when}: the agent card never drew (its status asked ${asked} times); the page reported ${JSON.stringify(p.problems)}`);
  }
  return pane;
};

test('a redraw after any change leaves the page a redraw from nothing would, and keeps the rows that did not change', async () => {
  // Rows are marked seen here by hand only: a row that stays in view for half a second would be marked
  // seen on its own, and on a busy machine that can land between the two draws compared.
  const beforeLoad = ({ context }) =>
    context.addInitScript(() => {
      window.IntersectionObserver = class {
        observe() {}
        unobserve() {}
        disconnect() {}
      };
    });
  const p = await openStories(h, { backend: sourcesBackend(notes), caps: { story_rollups: true }, beforeLoad });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  for (const c of changes) {
    await p.page.evaluate(() => {
      window.__rowsBefore = new Map([...document.querySelectorAll('[data-note-row]')].map((row) => [row.dataset.noteRow, row]));
    });
    await p.page.evaluate(c.change);
    const { kept, cardGone } = await p.page.evaluate(() => {
      storiesRender();
      return {
        kept: [...document.querySelectorAll('[data-note-row]')].filter((row) => window.__rowsBefore.get(row.dataset.noteRow) === row).map((row) => row.dataset.noteRow),
        cardGone: !!document.querySelector('#stories-sidecar-host:empty'),
      };
    });
    if (c.keeps) assert.deepEqual(kept.sort(), c.keeps, c.name + ': rows kept');
    assert.equal(cardGone, false, c.name + ': the agent card stays through the redraw');
    const redrawn = await paneNow(p, c.name + ', redrawn');
    await p.page.evaluate(() => {
      storiesSection().replaceChildren();
      storiesRowsDrawn = new Map();
      storiesRowsDrawing = new Map();
      storiesRender();
    });
    const fresh = await paneNow(p, c.name + ', drawn afresh');
    assert.deepEqual(redrawn.ticks, fresh.ticks, c.name + ': tick boxes');
    assert.equal(redrawn.html, fresh.html, c.name + ': markup');
  }
  await p.close();
});

test('a redraw in the background leaves “Where notes come from” open and the focus on the agent card’s button', async () => {
  const status = { path: '/opt/kivo/kivo-desktop-mcp', server_name: 'kivo-stories', claude: 'registered', codex: 'missing', claude_command: 'added', hook: 'off', codex_instructions: 'off' };
  const p = await openStories(h, { backend: sourcesBackend(notes), caps: { story_rollups: true }, answers: { story_sidecar_status: () => status } });
  await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on');
  await p.page.evaluate(() => storiesOpen('sources'));
  await p.page.waitForSelector('[data-note-row]');
  await p.page.click('.stories-where summary');
  await p.page.waitForSelector('#stories-sidecar-host [data-sidecar-check]');
  await p.page.focus('#stories-sidecar-host [data-sidecar-check]');
  const focused = await p.page.evaluate(async () => {
    storiesRedrawIfIdle();
    const onRedraw = document.activeElement.dataset.sidecarCheck === '1' && document.querySelector('.stories-where').open;
    // The redraw asks the status again; the answer reads the same, so the card stays as it is.
    await renderSidecarHelp(document.getElementById('stories-sidecar-host'));
    return [onRedraw, document.activeElement.dataset.sidecarCheck === '1'];
  });
  assert.deepEqual(focused, [true, true]);
  await p.close();
});
