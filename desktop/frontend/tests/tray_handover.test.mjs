// What the page hands the tray: agenda rows and reminders from the brief, their timing words,
// the re-push and poll, the join question, and the empty hand-over at sign-out.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { fakeEngine, openCapturePage } from './capture_fixture.mjs';
import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { openSignedIn } from './meetings_fixture.mjs';

const eventually = (check, what, ms) => settle(check, what, ms);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('agenda rows: drop-out times, the cap of ten with more, headings, countdowns and apps', async () => {
  const p = await openSignedIn(h);
  const seen = await p.page.evaluate(() => {
    const now = new Date(2026, 6, 30, 9, 0).getTime();
    const at = (minutes) => new Date(now + minutes * 60000).toISOString();
    trayMeetings = [
      { id: 1, title: 'No end', starts_at: at(-1) },
      // Twenty hours long, started thirteen hours ago: gone twelve hours after its start.
      { id: 2, title: 'Long', starts_at: at(-13 * 60), ends_at: at(7 * 60) },
      { id: 3, title: ' Started ', starts_at: at(-5), ends_at: at(65), conference_url: 'https://us02web.zoom.us/j/1' },
      { id: 4, title: 'Next', starts_at: at(40), ends_at: at(70), conference_url: 'https://example.com/call', notetaker: true },
      { id: 5, starts_at: at(120) },
      { id: 6, title: 'Tomorrow', starts_at: new Date(2026, 6, 31, 10, 0).toISOString() },
      { id: 7, title: 'Later', starts_at: new Date(2026, 7, 4, 10, 0).toISOString() },
    ];
    trayServerMore = 3;
    const rows = trayAgendaItems(now);
    return {
      rows: rows.map((row) => [row.id, row.title, row.group, row.app, row.join_url, row.now, row.next, row.soon, row.notetaker]),
      noEndGone: trayAgendaItems(now + 3 * 60000).some((row) => row.id === '1'),
      longGone: (() => {
        trayMeetings = [{ id: 9, starts_at: at(-12 * 60 - 1), ends_at: at(8 * 60) }];
        return trayAgendaItems(now).length;
      })(),
      twelve: (() => {
        trayMeetings = Array.from({ length: 12 }, (_, i) => ({ id: i, title: 'm' + i, starts_at: at(30 + i) }));
        trayServerMore = 3;
        return [trayAgendaItems(now).length, trayMoreCount(now)];
      })(),
      countdowns: [29000, 89 * 60000, 120 * 60000, 40 * 60000].map(trayCountdown),
      left: [12 * 60000, 65 * 60000, 120 * 60000, 10000].map(trayTimeLeft),
    };
  });
  assert.deepEqual(seen.rows, [
    ['1', 'No end', 'Now', '', '', true, false, false, false],
    ['3', 'Started', 'Now · 1h 5m left', 'zoom', 'https://us02web.zoom.us/j/1', true, false, false, false],
    ['4', 'Next', 'Starts in 40m', '', '', false, true, false, true],
    ['5', 'Untitled meeting', 'Today', '', '', false, false, false, false],
    ['6', 'Tomorrow', 'Tomorrow', '', '', false, false, false, false],
    ['7', 'Later', 'Tue 4 Aug', '', '', false, false, false, false],
  ]);
  assert.equal(seen.noEndGone, false);
  assert.equal(seen.longGone, 0);
  assert.deepEqual(seen.twelve, [10, 5]);
  assert.deepEqual(seen.countdowns, ['now', 'in 1h 29m', 'in 2h', 'in 40m']);
  assert.deepEqual(seen.left, ['12m left', '1h 5m left', '2h left', '1m left']);
  await p.close();
});

test('reminders keep any web link, and their body names the app and the notetaker', async () => {
  const p = await openSignedIn(h);
  await eventually(() => p.commands('set_meeting_reminders').length > 0, 'the first push');
  await p.page.evaluate(() => pushTrayAgenda([
    { id: 'a', title: 'Unknown app', starts_at: '2026-07-30T10:00:00Z', conference_url: 'HTTPS://whereby.com/x' },
    { id: 'b', title: '', starts_at: '2026-07-30T11:00:00Z', ends_at: 'nope', conference_url: 'https://meet.google.com/abc', notetaker: true },
    { id: 'c', title: 'No link', starts_at: '2026-07-30T12:00:00Z' },
    { id: 'd', title: 'Bad start', starts_at: 'soon' },
  ], 0));
  const reminders = p.commands('set_meeting_reminders').at(-1).args.reminders;
  assert.deepEqual(reminders.map((r) => [r.id, r.title, r.join_url, r.body, r.ends_at_ms]), [
    ['a', 'Unknown app', 'HTTPS://whereby.com/x', 'Starting now. Join and kivo starts recording.', 0],
    ['b', 'Your meeting', 'https://meet.google.com/abc', 'Starting now on Google Meet. kivo’s notetaker is joining.', 0],
    ['c', 'No link', '', 'Starting now — open kivo to capture notes.', 0],
  ]);
  await p.close();
});

test('a failed brief leaves the tray as it was; two stale asks 20 s apart cause one reconcile', async () => {
  h.service.reset();
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  await eventually(() => p.commands('set_meeting_reminders').length > 0, 'the first push');
  await pauseClock(p);
  await p.page.evaluate(() => switchView('meetings'));
  const pushes = p.commands('set_meeting_reminders').length;
  h.service.script({ path: 'brief', status: 500 });
  const briefs = h.service.requests('brief').length;
  await p.emit('tray-stale');
  await eventually(() => h.service.requests('brief').length === briefs + 1, 'the reconcile');
  await p.page.clock.runFor(20000);
  await p.emit('tray-stale');
  await p.page.waitForTimeout(300);
  assert.equal(h.service.requests('brief').length, briefs + 1);
  assert.equal(p.commands('set_meeting_reminders').length, pushes);
  // The 30 s tick pushes the agenda again from the cache, with no request.
  const agendas = p.commands('set_tray_agenda').length;
  await p.page.clock.runFor(30000);
  await eventually(() => p.commands('set_tray_agenda').length > agendas, 'the re-push');
  assert.equal(h.service.requests('brief').length, briefs + 1);
  await p.close();
});

test('the join question: ttl from the end, the closed-question toast, and a yes that records', async () => {
  const engine = fakeEngine();
  const p = await openSignedIn(h, { answers: { ...engine.answers, ask_record_meeting: () => null, clear_record_ask: () => null } });
  await eventually(() => p.commands('set_tray_agenda').length > 0, 'the agenda');
  const ran = await p.page.evaluate(() => {
    window.__ran = 0;
    askBeforeRecordingJoined('m1', ' Standup ', () => window.__ran++, new Date(Date.now() + 300000).toISOString());
    return document.querySelector('.call-prompt .toast-text').textContent;
  });
  assert.equal(ran, 'kivo’s notetaker is joining Standup. Record on this Mac too?');
  const ask = p.commands('ask_record_meeting').at(-1).args;
  assert.equal(ask.ttlSecs, 300);
  assert.equal(ask.sub, 'Record on this Mac too?');
  await p.emit('call-take-notes', { ask: ask.key });
  await eventually(() => p.page.evaluate(() => window.__ran === 1), 'the yes');
  // A yes after the question closed records nothing and says so.
  await p.emit('call-take-notes', { ask: ask.key });
  await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'That question had closed, so nothing was recorded.' }).count()) === 1, 'the closed toast');
  assert.equal(await p.page.evaluate(() => window.__ran), 1);
  await p.close();
});

test('tray-join-meeting asks first when the notetaker joins; sign-out pushes an empty agenda, no reminders and no title', async () => {
  const engine = fakeEngine();
  const p = await openSignedIn(h, { answers: { ...engine.answers, ask_record_meeting: () => null, clear_record_ask: () => null, set_tray_title: () => null } });
  await eventually(() => p.commands('set_meeting_reminders').length > 0, 'the agenda');
  await p.emit('tray-join-meeting', await p.page.evaluate(() => trayMeetings.find((m) => m.notetaker).id));
  await eventually(() => p.commands('ask_record_meeting').length === 1, 'the question');
  assert.equal(engine.starts.length, 0);

  await p.page.evaluate(() => signOut());
  await eventually(() => p.commands('set_tray_title').length > 0, 'the cleared title');
  assert.deepEqual(p.commands('set_tray_agenda').at(-1).args, { items: [], more: 0, signedIn: false });
  assert.deepEqual(p.commands('set_meeting_reminders').at(-1).args, { reminders: [] });
  assert.deepEqual(p.commands('set_tray_title').at(-1).args, { title: null });
  await p.close();
});

test('the tray\'s view requests open the view they name, as the backend sends them', async () => {
  const p = await openSignedIn(h);
  // [payload, the view after it]: "+N more" sends "home", Action items "actions".
  const cases = [['home', 'home'], ['actions', 'actions'], ['home', 'home'], [null, 'actions'], ['home', 'home'], ['no-such-view', 'home'], [{ view: 'meetings' }, 'meetings']];
  for (const [payload, view] of cases) {
    await p.emit('tray-open', payload);
    assert.equal(await p.page.evaluate(() => currentView()), view, 'after ' + JSON.stringify(payload));
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the tray switches a recording into another meeting: the first is saved, the second records into its meeting', async () => {
  const p = await openCapturePage(h, { answers: { notify_recording_switched: () => null, set_call_end_carry: () => null } });
  await eventually(() => p.page.evaluate(() => trayMeetings.length >= 2), 'the agenda');
  const [first, second] = await p.page.evaluate(() => trayMeetings.slice(0, 2).map((m) => m.id));
  await p.emit('tray-now-meeting', first);
  await eventually(() => p.page.evaluate((id) => editorRecording && editorTargetMeetingId === id, first), 'recording into the first');
  assert.equal(p.engine.starts.length, 1);
  // The same meeting again only shows the running notes.
  await p.emit('tray-now-meeting', first);
  assert.equal(p.engine.starts.length, 1);

  await p.emit('tray-now-meeting', second);
  await eventually(() => p.page.evaluate((id) => editorRecording && editorTargetMeetingId === id, second), 'recording into the second');
  assert.equal(p.engine.stops, 1);
  assert.equal(p.engine.starts.length, 2);
  const stored = p.commands('store_capture').map((call) => JSON.parse(call.args.payload));
  assert.equal(stored.length, 1, 'the first recording was saved');
  assert.equal(JSON.stringify(stored[0]).includes(JSON.stringify(first)), true, 'the saved capture names the first meeting');
  assert.deepEqual(p.problems, []);
  await p.close();
});
