// Paint speed of the meetings surfaces in the built page, in Debian's Chromium (the page-test
// harness: same scripts, integrity attributes and content security policy, the local stand-in):
//   - first paint of the Meetings list holding 1,000 rows,
//   - first paint of a three-hour transcript of about 5,000 paragraphs,
//   - a whole Home refresh (four requests to the stand-in, then every pane drawn).
// Goal: each within one 100 ms frame budget. Each figure is the median of `runs` (after one
// warm-up), timed inside the page from the call to the end of the layout it forces.
//
//   node bench/meetings_paint.mjs [runs=7]

import { startHarness } from '../desktop/frontend/tests/harness.mjs';
import { openSignedIn } from '../desktop/frontend/tests/meetings_fixture.mjs';

const runs = Number(process.argv[2] ?? 7);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

const h = await startHarness();
const p = await openSignedIn(h);
await p.page.waitForFunction(() => homeStreamLoaded === true, null, { timeout: 60000 });

async function measure(name, body) {
  const times = [];
  for (let i = 0; i <= runs; i++) {
    const ms = await p.page.evaluate(body);
    if (i > 0) times.push(ms);
  }
  const value = median(times);
  console.log(`${name.padEnd(46)} median ${value.toFixed(1)} ms  (min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)})  ${value <= 100 ? 'within' : 'OVER'} 100 ms`);
  return value;
}

// 1,000 meeting rows of every kind, the feed answered once.
await p.page.evaluate(() => {
  switchView('meetings');
  const now = Date.now();
  window.__benchRows = Array.from({ length: 1000 }, (_, i) => {
    const start = now - i * 3 * 3600000 + 86400000;
    return {
      id: 'bench-' + i,
      kind: i % 7 === 0 ? 'note' : 'meeting',
      title: 'Meeting number ' + i + (i % 5 ? ' about the roadmap' : ''),
      captured_at: new Date(start).toISOString(),
      ends_at: new Date(start + 1800000).toISOString(),
      upcoming: start > now,
      today: false,
      has_summary: i % 3 === 0,
      has_capture: i % 4 !== 1,
      summary_status: i % 3 === 0 ? 'done' : null,
      attendees: ['Grace Hopper', 'Alan Turing', 'Ada Lovelace', 'Edsger Dijkstra'].slice(0, 1 + (i % 4)),
      is_recurring: i % 6 === 0,
      recurrence: i % 6 === 0 ? 'Weekly on Monday' : null,
      conference_url: 'https://engines.zoom.us/j/' + i,
      open_count: i % 9,
      visibility: i % 7 === 0 ? 'private' : 'workspace',
    };
  });
});
const list = await measure('Meetings list, 1,000 rows: first paint', () => {
  capturesCache = window.__benchRows.slice();
  capturesLoaded = true;
  $('#captures-list').replaceChildren();
  const t0 = performance.now();
  renderCapturesView();
  void document.body.getBoundingClientRect().height;
  return performance.now() - t0;
});

// A three-hour transcript: 5,000 paragraphs of one or two lines.
const meeting = h.service.workspace.of('u-ada').meetings.find((m) => m.has_capture);
await p.page.evaluate((id) => openCapture(id, null, { tab: 'transcript' }), meeting.id);
await p.page.waitForFunction(() => detailTranscript !== null, null, { timeout: 60000 });
await p.page.evaluate(() => {
  const speakers = ['Ada Lovelace', 'Grace Hopper', 'Them', 'Alan Turing'];
  const utterances = [];
  const paragraphs = [];
  for (let i = 0; i < 5000; i++) {
    const text = 'Paragraph ' + i + ': we went through the numbers again and agreed to ship behind a flag first.';
    utterances.push({ speaker: speakers[i % 4], text });
    paragraphs.push({ speaker: speakers[i % 4], text, at: i * 2.16, lines: [i, i] });
  }
  window.__benchTranscript = { ...detailTranscript, utterances, paragraphs };
});
const transcript = await measure('Transcript, 5,000 paragraphs: first paint', () => {
  detailTranscript = window.__benchTranscript;
  $('#detail-pane-transcript').replaceChildren();
  const t0 = performance.now();
  paintTranscript();
  void document.body.getBoundingClientRect().height;
  return performance.now() - t0;
});

// Home: the four answers from the stand-in and every pane drawn.
await p.page.evaluate(() => switchView('home'));
const home = await measure('Home refresh (four requests + drawing)', async () => {
  const t0 = performance.now();
  await refreshHome();
  void document.body.getBoundingClientRect().height;
  return performance.now() - t0;
});

console.log(JSON.stringify({ list_ms: +list.toFixed(1), transcript_ms: +transcript.toFixed(1), home_ms: +home.toFixed(1), runs }));
await p.close();
await h.close();
