// Stories pane speed in Chromium, on the page as the build makes it: the inbox's own grouping of 200
// cards into themes (goal: under 50 ms) and a full re-render of an inbox of 200 rows (goal: under
// 50 ms), with nothing changed and after one row was ticked. Prints the median, the fastest and the
// slowest of each over the runs (the fastest says most on a busy machine).
//
//   node bench/stories_pane.mjs [runs=15]

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = path.join(here, '..', 'desktop', 'frontend', 'tests');
const { startHarness, eventually } = await import(path.join(tests, 'harness.mjs'));
const { note, openStories, sourcesBackend } = await import(path.join(tests, 'stories_fixture.mjs'));

const runs = Number(process.argv[2] ?? 15);
const topics = ['search index warmup', 'billing ledger export', 'avatar upload resize', 'deploy rollback script', 'login token refresh',
  'flaky browser tests', 'database migration locks', 'metrics dashboard alerts', 'onboarding email copy', 'cache invalidation rules'];
const projects = ['web', 'api', 'billing', ''];
const cards = Array.from({ length: 200 }, (_, i) => {
  const topic = topics[i % topics.length];
  const day = String(1 + (i % 28)).padStart(2, '0');
  return {
    ...note('n' + String(i).padStart(3, '0'), {
      title: `${topic} ${['fix', 'follow-up', 'cleanup', 'speed-up'][i % 4]} ${i}`,
      text: `The problem: the ${topic} kept failing under load\nWhat I did: reworked the ${topic} path and added checks #${1000 + (i % 37)}\nWhy it mattered: fewer pages at night`,
      project: projects[i % projects.length],
      occurred_at: `2026-11-${day}T10:00:00Z`,
      summary: i % 5 === 0 ? { email: 1, jwt: 1 } : {},
    }),
    previewed_at: i % 3 ? '2026-12-01T10:00:00Z' : null,
  };
});

const h = await startHarness();
const p = await openStories(h, { backend: sourcesBackend(cards), caps: { story_rollups: true } });
await eventually(() => p.page.evaluate(() => stories.enabled && !!stories.sources.owner), 'Stories on', 30000);
await p.page.evaluate(() => storiesOpen('sources'));
await p.page.waitForSelector('[data-note-row]');

const measured = await p.page.evaluate((n) => {
  const notes = storiesAllNotes();
  const clustering = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    storiesThemes(notes);
    clustering.push(performance.now() - start);
  }
  const render = {};
  for (const group of ['day', 'theme']) {
    stories.sources.inbox.group = group;
    const times = [];
    for (let i = 0; i < n; i++) {
      storiesThemesBump();
      const start = performance.now();
      storiesRender();
      document.body.getBoundingClientRect(); // include style and layout
      times.push(performance.now() - start);
    }
    render[group] = times;
  }
  // The usual redraw: the member ticks or unticks one row and the rest read as before.
  stories.sources.inbox.group = 'day';
  const ticked = [];
  for (let i = 0; i < n; i++) {
    const id = notes[(i * 7) % notes.length].id;
    const selected = stories.sources.inbox.selected;
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    const start = performance.now();
    storiesRender();
    document.body.getBoundingClientRect();
    ticked.push(performance.now() - start);
  }
  render.ticked = ticked;
  return { clustering, render, rows: document.querySelectorAll('[data-note-row]').length, themes: storiesThemes(notes).themes.length };
}, runs);

const stat = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, fastest ${sorted[0].toFixed(1)} ms, slowest ${sorted.at(-1).toFixed(1)} ms`;
};
console.log(`themes clustering of 200 cards (${measured.themes} themes): ${stat(measured.clustering)} (goal < 50 ms)`);
console.log(`inbox re-render of ${measured.rows} rows by day: ${stat(measured.render.day)} (goal < 50 ms)`);
console.log(`inbox re-render of ${measured.rows} rows by theme (grouping included): ${stat(measured.render.theme)} (goal < 50 ms)`);
console.log(`inbox re-render of ${measured.rows} rows by day after one tick: ${stat(measured.render.ticked)} (goal < 50 ms)`);
await p.close();
await h.close();
