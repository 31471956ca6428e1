// Opening the meeting of a 20 MiB typed note (200,000 lines), in the built page in Debian's
// Chromium (the page-test harness: same scripts, integrity attributes, content security policy and
// the local stand-in), as its recap came to be:
//   - a recap of 200,000 points, one per line of the note (how the stand-in once summarised it),
//   - the same meeting with a recap of 20 points.
// Both carry the note read out as a transcript of 200,000 lines, which loads as the meeting opens.
// For each: the time to first paint (from the open to the frame after the meeting is drawn; the
// median of `runs`, each opened afresh from Home), of which the answer's arrival; the longest task
// the page ran in the open and the transcript's drawing (clicks wait that long); and memory: the
// page process's peak resident size and the script heap once everything is drawn, beside the
// note's size. Goal: the first paint of the 200,000-point meeting within 2x of the 20-point one,
// and memory a small multiple of the text. Each case runs in a browser of its own, so a peak is
// that case's. Last, the floor under any page: the 200,000-point meeting's answer, written
// beforehand and served as it is over plain HTTP, fetched and read in the same browser with no
// page around it.
//
//   node bench/meeting_open.mjs [runs=5]

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = path.join(here, '..', 'desktop', 'frontend', 'tests');
const { startHarness } = await import(path.join(tests, 'harness.mjs'));
const { addMeeting, openSignedIn, workspaceMeetings } = await import(path.join(tests, 'meetings_fixture.mjs'));

const runs = Number(process.argv[2] ?? 5);
const LINES = 200000;
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (bytes) => (bytes / 1048576).toFixed(1) + ' MiB';

// The note: 200,000 lines of about 105 characters.
const WORDS = ['the numbers', 'the release train', 'the vendor date', 'the outbox retries', 'the pricing page', 'the on-call rota', 'the migration note', 'the design files'];
const noteLines = Array.from({ length: LINES }, (_, i) => `${i + 1}. We went through ${WORDS[i % WORDS.length]} again and agreed to look at ${WORDS[(i * 7 + 3) % WORDS.length]} next week.`);
const noteBytes = noteLines.reduce((sum, line) => sum + Buffer.byteLength(line) + 1, 0);

// Resident sizes of the browser's page processes, from the kernel: the peak and the current.
async function pageProcesses(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  const sizes = processInfo.filter((p) => p.type === 'renderer').map((p) => {
    const status = readFileSync(`/proc/${p.id}/status`, 'utf8');
    const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0) * 1024;
    return { peak: kib('VmHWM'), now: kib('VmRSS') };
  });
  return { peak: Math.max(...sizes.map((s) => s.peak)), now: Math.max(...sizes.map((s) => s.now)) };
}

async function measure(points) {
  const h = await startHarness();
  const base = workspaceMeetings(h).find((m) => m.summary_status === 'done' && m.has_capture && m.is_owner !== false);
  const summary = {
    tldr: 'The typed notes of the planning week.',
    decisions: [],
    open_questions: [],
    themes: [{ title: 'Your notes', owner: null, points: noteLines.slice(0, points).map((text) => ({ text, owner: null, subpoints: [] })) }],
    sentiment_note: '',
  };
  const captureLines = noteLines.map((text, i) => ({ speaker: 'me', text, at: i * 3 }));
  const meeting = addMeeting(h, base, { id: 'bench-note-' + points, summary, versions: [{ id: 'bench-v1', source: 'first', by: null, template: 'General', created_at: base.ends_at, summary }], captureLines, transcript_seconds: LINES * 3 });
  const p = await openSignedIn(h);
  await p.page.waitForFunction(() => homeStreamLoaded === true, null, { timeout: 60000 });
  const before = await pageProcesses(h.browser);
  await p.page.evaluate(() => {
    // When the page has the meeting's answer read: its parse ends the answer's part of the open.
    const json = Response.prototype.json;
    Response.prototype.json = async function () {
      const value = await json.call(this);
      if (/\/meetings\/bench-note-\d+$/.test(this.url)) window.__parsed = performance.now();
      return value;
    };
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: 'longtask' });
  });
  // What an earlier open left behind is collected before each open, so that its collection does not
  // land in the next one's time.
  const cdp = await p.context.newCDPSession(p.page);
  const paints = [];
  const arrivals = [];
  const parses = [];
  for (let i = 0; i < runs; i++) {
    await p.page.evaluate(() => switchView('home'));
    await cdp.send('HeapProfiler.collectGarbage');
    const [paint, arrival, parsed] = await p.page.evaluate(async (id) => {
      performance.clearResourceTimings();
      const t0 = performance.now();
      await openCapture(id);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const answer = performance.getEntriesByType('resource').find((entry) => entry.name.endsWith('/meetings/' + id));
      return [performance.now() - t0, answer ? answer.responseEnd - t0 : NaN, window.__parsed - t0];
    }, meeting.id);
    paints.push(paint);
    arrivals.push(arrival);
    parses.push(parsed);
    // The transcript arrives and its rows are drawn in the background: wait until they are all in.
    await p.page.waitForFunction((id) => detailTranscript && detailTranscript.meetingId === id &&
      document.querySelectorAll('#detail-pane-transcript .transcript-line').length === transcriptWindowEnd(transcriptParagraphs(detailTranscript)), meeting.id, { timeout: 600000, polling: 100 });
  }
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const heap = await p.page.evaluate(() => ({
    nodes: document.getElementsByTagName('*').length,
    longest: window.__longest,
    points: document.querySelectorAll('#detail-pane-summary .topic li:not(.list-fold)').length,
    rows: document.querySelectorAll('#detail-pane-transcript .transcript-line').length,
  }));
  heap.used = usedSize;
  const after = await pageProcesses(h.browser);
  const floor = points === LINES ? await answerAlone(h.browser, await p.page.evaluate(async (id) => (await api(apiRoute`meetings/${id}`)).text(), meeting.id)) : null;
  await p.close();
  await h.close();
  return { points, paint: median(paints), arrival: median(arrivals), parsed: median(parses), before, after, heap, floor };
}

// How long the answer's bytes take to arrive and be read when nothing else is done: no service
// writing it, no page drawing it.
async function answerAlone(browser, text) {
  const body = Buffer.from(text);
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': request.url === '/' ? 'text/html' : 'application/json' });
    response.end(request.url === '/' ? '<!doctype html><title>answer</title>' : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const arrivals = [];
  const reads = [];
  for (let i = 0; i < runs; i++) {
    const [arrival, read] = await page.evaluate(async (n) => {
      const t0 = performance.now();
      const answer = await (await fetch('/answer-' + n)).text();
      const t1 = performance.now();
      JSON.parse(answer);
      return [t1 - t0, performance.now() - t0];
    }, i);
    arrivals.push(arrival);
    reads.push(read);
  }
  await page.close();
  server.close();
  return { bytes: body.length, arrival: median(arrivals), read: median(reads) };
}

const small = await measure(20);
const large = await measure(LINES);
console.log(`The note: ${LINES.toLocaleString('en-GB')} lines, ${mib(noteBytes)}; the transcript holds it once, the 200,000-point recap once more.`);
for (const r of [small, large]) {
  console.log(`${(r.points.toLocaleString('en-GB') + ' points').padEnd(15)} first paint median ${r.paint.toFixed(0)} ms: the answer arrived after ${r.arrival.toFixed(0)} ms, ` +
    `was read by ${r.parsed.toFixed(0)} ms, and the page drew in ${(r.paint - r.parsed).toFixed(0)} ms; the longest task ${r.heap.longest.toFixed(0)} ms`);
  console.log(`${''.padEnd(15)} drawn: ${r.heap.points} points, ${r.heap.rows} transcript paragraphs, ${r.heap.nodes} elements; ` +
    `page process peak ${mib(r.after.peak)} (${mib(r.before.now)} before the open), script heap ${mib(r.heap.used)} once drawn`);
}
const ratio = large.paint / small.paint;
const drawRatio = (large.paint - large.parsed) / (small.paint - small.parsed);
console.log(`first paint: ${ratio.toFixed(2)}x the 20-point meeting (goal: at most 2x), ${ratio <= 2 ? 'within' : 'OVER'}; ` +
  `the drawing once the answer is read: ${drawRatio.toFixed(2)}x, ${drawRatio <= 2 ? 'within' : 'OVER'}`);
console.log(`the answer alone (${mib(large.floor.bytes)}, written beforehand, plain HTTP, no page): arrived after ${large.floor.arrival.toFixed(0)} ms and was read by ${large.floor.read.toFixed(0)} ms, ` +
  `${(large.floor.read / small.paint).toFixed(2)}x the 20-point meeting's whole open before anything is drawn`);
console.log(`peak memory: ${mib(large.after.peak - large.before.now)} over the page before the open, ` +
  `${((large.after.peak - large.before.now) / noteBytes).toFixed(1)}x the note (which the recap and the transcript's lines and paragraphs hold three times)`);
console.log(JSON.stringify({ runs, note_bytes: noteBytes, small, large, ratio: +ratio.toFixed(2), draw_ratio: +drawRatio.toFixed(2) }));
