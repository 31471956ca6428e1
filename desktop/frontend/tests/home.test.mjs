// Home: the greeting, Up next, the Today rail, Recent meetings, Owed by you and the nudge, drawn
// from four answers fetched together, and what happens when some of them fail.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually as settle, pauseClock, startHarness } from './harness.mjs';
import { line, openCapturePage, startNote } from './capture_fixture.mjs';
import { openSignedIn } from './meetings_fixture.mjs';

// The machine may be busy: answers get a generous while to land.
const eventually = (check, what) => settle(check, what);

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const upNextTitle = (p) => p.page.textContent('#home-up-next .meeting-title');

test('Home draws every pane from one refresh of four requests and hands the brief to the tray', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next');
  // The name comes with the member's own record, which may answer after the home panes.
  await eventually(async () => /^Good (morning|afternoon|evening), Ada$/.test(await p.page.textContent('#home-greeting')), 'the greeting with the name');
  assert.equal(await p.page.textContent('#home-up-next .chip'), 'On now');
  assert.match(await p.page.textContent('#home-up-next'), /Donald Knuth, Edsger Dijkstra and 2 more/);
  assert.match(await p.page.textContent('#home-today'), /Now · Launch go\/no-go is on/);
  assert.equal(await p.page.locator('#home-recent .meeting-row').count(), 6);
  assert.equal(await p.page.locator('#home-owed .owed-row').count(), 4);
  assert.match(await p.page.textContent('#home-nudge'), /You promised Grace the revised deck on Tuesday\. \+1 more/);
  assert.match(await p.page.textContent('[data-nav="actions"] .nav-count'), /^\d+$/);
  // Home's four, and the Meetings list's own refresh at start-up.
  const routes = h.service.log.filter((entry) => ['timeline', 'nudges', 'action-items', 'brief'].includes(entry.route)).map((entry) => entry.route);
  assert.deepEqual(routes.sort(), ['action-items', 'brief', 'nudges', 'timeline', 'timeline']);
  const pushed = p.commands('set_tray_agenda').at(-1).args;
  assert.equal(pushed.signedIn, true);
  assert.equal(pushed.items[0].title, 'Launch go/no-go');
  assert.equal(p.commands('set_meeting_reminders').at(-1).args.reminders.length, 11);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Home refreshes every two minutes while it shows, and asks nothing while another view does', async () => {
  const p = await openSignedIn(h, { beforeLoad: ({ page }) => page.clock.install() });
  await pauseClock(p);
  const nudges = () => h.service.requests('nudges', 'GET').length;
  await eventually(() => nudges() > 0, 'the first refresh');
  await eventually(async () => (await p.page.locator('#home-recent .meeting-row').count()) > 0, 'Home drawn');
  // The tick started with the page, a moment before the clock stopped: each two minutes from here
  // hold exactly one of its refreshes.
  const first = nudges();
  for (const n of [1, 2]) {
    await p.page.clock.runFor(120000);
    await eventually(() => nudges() >= first + n, `refresh ${n}`);
    assert.equal(nudges(), first + n, `one refresh in two minutes (${n})`);
  }
  await p.page.evaluate(() => switchView('actions'));
  await p.page.clock.runFor(240000);
  assert.equal(nudges(), first + 2, 'nothing for Home while another view shows');
  await p.close();
});

test('a failed brief keeps the card and the tray; a stream that never loaded shows the failure card', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next');
  const pushes = p.commands('set_tray_agenda').length;
  h.service.script({ path: 'brief', status: 500 });
  h.service.script({ path: 'action-items', status: 503 });
  const badge = await p.page.textContent('[data-nav="actions"] .nav-count');
  await p.page.evaluate(() => refreshHome());
  await eventually(() => h.service.requests('brief').length === 2, 'the second brief');
  await p.page.waitForTimeout(100);
  assert.equal(await upNextTitle(p), 'Launch go/no-go');
  assert.equal(p.commands('set_tray_agenda').length, pushes);
  assert.equal(await p.page.textContent('[data-nav="actions"] .nav-count'), badge);
  await p.close();

  // Start-up may refresh Home more than once and only the newest answer counts, so the timeline
  // fails until the card is up, then answers again for the retry.
  h.service.script({ path: 'timeline', status: 500, times: 1000 });
  const q = await openSignedIn(h);
  await eventually(() => q.page.isVisible('#home-recent .load-failure'), 'the failure card');
  assert.match(await q.page.textContent('#home-recent .load-failure'), /Couldn’t load your meetings.*Kivo didn’t answer/);
  h.service.reset();
  await q.page.click('#home-recent .load-failure button');
  await eventually(async () => (await q.page.locator('#home-recent .meeting-row').count()) === 6, 'the retry');
  await q.close();
});

test('until the brief first answers, Up next and Today claim no empty calendar; a brief that never answers leaves the empty card', async () => {
  const cards = (p) => p.page.evaluate(() => ({
    upNext: document.querySelector('#home-up-next').innerText.replace(/\s+/g, ' ').trim(),
    links: document.querySelectorAll('#home-up-next a').length,
    today: document.querySelector('#home-today').innerText.replace(/\s+/g, ' ').trim(),
  }));
  // The card's chip is as wide as its words, not stretched across the card.
  const chipFits = async (p) => p.page.evaluate(() => {
    const card = document.querySelector('#home-up-next');
    return card.querySelector('.chip').getBoundingClientRect().width < card.getBoundingClientRect().width / 3;
  });
  h.service.reset();
  h.service.script({ path: 'brief', hang: true, times: 1000 });
  const p = await openSignedIn(h);
  await eventually(() => h.service.requests('brief').length > 0 && p.page.isVisible('#home-up-next'), 'Home asking for the brief');
  assert.deepEqual(await cards(p), { upNext: 'Up next Loading…', links: 0, today: 'Today Loading…' });
  assert.equal(await chipFits(p), true, 'the loading card\'s chip');
  h.service.reset();
  await p.page.evaluate(() => refreshHome());
  await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next once the brief answers');
  assert.equal(await p.page.getAttribute('#home-up-next', 'aria-busy'), null);
  await p.close();

  h.service.script({ path: 'brief', status: 500, times: 1000 });
  const q = await openSignedIn(h);
  await eventually(async () => /Nothing on your calendar yet\./.test((await cards(q)).upNext), 'the empty card');
  const seen = await cards(q);
  assert.equal(seen.links, 1);
  assert.match(seen.today, /^Today No meetings/);
  assert.equal(await chipFits(q), true, 'the empty card\'s chip');
  h.service.reset();
  await q.close();
});

test('labels, people, owed order, the scope and the week line follow their rules', async () => {
  const p = await openSignedIn(h);
  await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next');
  const seen = await p.page.evaluate(() => {
    const now = Date.parse('2026-05-04T10:00:00');
    return {
      labels: [startsInLabel(now + 20000, now), startsInLabel(now + 30000, now), startsInLabel(now + 38 * 60000, now), startsInLabel(now + 125 * 60000, now), startsInLabel(now + 120 * 60000, now)],
      onNow: meetingIsOnNow({ starts_at: new Date(now - 600000).toISOString() }, now),
      people: [peopleLine([{ name: 'Ann' }]), peopleLine([{ name: 'Ann' }, { name: 'Bo' }]), peopleLine([{ name: 'Ann' }, { name: 'Bo' }, { name: 'Cy' }])],
      wells: [briefWell('  '), briefWell({ open_talking_points: [{ body: ' a ' }, 'b', ''], headline: 'h' }), briefWell({ suggested_questions: ['q1', 'q2', 'q3'] })],
    };
  });
  assert.deepEqual(seen.labels, ['starting now', 'in 1 min', 'in 38 min', 'in 2 h 5 min', 'in 2 h']);
  assert.equal(seen.onNow, true);
  assert.deepEqual(seen.people, ['Ann and you', 'Ann, Bo and you', 'Ann, Bo and 1 more']);
  assert.deepEqual(seen.wells, [null, { title: 'Carried over from last time', lines: ['a', 'b'] }, { title: 'Worth asking', lines: ['q1', 'q2'] }]);

  // Five open items, two overdue and one without a date: overdue first (earliest first), then due next.
  const day = (offset) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return d.toISOString().slice(0, 10) + 'T00:00:00+00:00';
  };
  const rows = await p.page.evaluate((items) => {
    homeOwedItems = items;
    renderHomeOwed();
    return { rows: [...document.querySelectorAll('#home-owed .owed-row')].map((row) => row.dataset.id), all: document.querySelector('#home-owed-all').textContent };
  }, [
    { id: 'none', body: 'n', status: 'open', due_at: null },
    { id: 'later', body: 'l', status: 'open', due_at: day(9) },
    { id: 'old', body: 'o', status: 'open', due_at: day(-5) },
    { id: 'soon', body: 's', status: 'open', due_at: day(2) },
    { id: 'late', body: 'a', status: 'open', due_at: day(-1) },
    { id: 'done', body: 'd', status: 'done', due_at: day(-9) },
  ]);
  assert.deepEqual(rows, { rows: ['old', 'late', 'soon', 'later'], all: 'All 5' });

  // Recent meetings keeps the feed's order (its forward lane, then the past), less what is ahead.
  const recent = await p.page.evaluate(() => {
    const kept = homeTimelineItems;
    const at = (hours) => new Date(Date.now() - hours * 3600000).toISOString();
    homeTimelineItems = [
      { id: 'r-morning', title: 'This morning', captured_at: at(5), today: true, visibility: 'private' },
      { id: 'r-soon', title: 'Later today', captured_at: at(-2), upcoming: true, visibility: 'private' },
      { id: 'r-now', title: 'Just saved', captured_at: at(0.1), today: true, visibility: 'private' },
      { id: 'r-undated', title: 'No time', visibility: 'private' },
      { id: 'r-yesterday', title: 'Yesterday', captured_at: at(30), visibility: 'private' },
    ];
    renderStream();
    const order = [...document.querySelectorAll('#home-recent .meeting-row .meeting-title')].map((node) => node.textContent);
    homeTimelineItems = kept;
    renderStream();
    return order;
  });
  assert.deepEqual(recent, ['This morning', 'Just saved', 'No time', 'Yesterday']);

  // No shared meeting in the stream: the scope says so and offers Show all.
  await p.page.evaluate(() => {
    homeTimelineItems = homeTimelineItems.filter((row) => row.upcoming || row.visibility === 'private');
    setHomeScope('shared');
  });
  assert.match(await p.page.textContent('#home-recent'), /No recent meetings shared yet\. Show all/);
  await p.page.click('#home-recent .link-button');
  assert.ok((await p.page.locator('#home-recent .meeting-row').count()) > 0);

  // The week line needs a web link.
  const week = await p.page.evaluate(() => {
    homeBriefWeek = { line: 'Busy week', url: 'javascript:alert(1)' };
    renderWeekLine();
    const hidden = document.querySelector('#home-week').hidden;
    homeBriefWeek = { line: 'Busy week', url: 'https://example.com/week' };
    renderWeekLine();
    return [hidden, document.querySelector('#home-week').hidden];
  });
  assert.deepEqual(week, [true, false]);
  await p.close();
});

test('titles and names from the service are set as text', async () => {
  const p = await openSignedIn(h);
  await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next');
  const html = await p.page.evaluate(() => {
    homeBriefMeetings = [{ id: 'x', title: '<img src=x onerror="window.__pwned=1">', starts_at: new Date(Date.now() + 3600000).toISOString(), attendees: [{ name: '<b>Eve</b>' }], brief: '<script>window.__pwned=1</script>' }];
    renderUpNext();
    renderTodayRail();
    return document.querySelector('#home-up-next').innerHTML;
  });
  assert.ok(!html.includes('<img src=x') && !html.includes('<b>Eve') && html.includes('&lt;b&gt;Eve'));
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

// The greeting's date and the Up next card follow the member's locale; the Today rail writes
// today's times without the AM/PM mark (a later day's line keeps it, in the locale's form) and due
// days are British English with three-letter months, whatever the locale.
test('Home’s dates: the locale’s where it is free, the fixed forms where the words are fixed', async () => {
  const cases = [
    { locale: 'en-US', clock: /^\d{1,2}:\d\d\s?[AP]M$/ },
    { locale: 'en-GB', clock: /^\d{1,2}:\d\d$/ },
    { locale: 'de-DE', clock: /^\d{1,2}:\d\d$/ },
  ];
  for (const { locale, clock } of cases) {
    h.service.reset();
    const p = await openSignedIn(h, { locale });
    await eventually(async () => (await upNextTitle(p)) === 'Launch go/no-go', 'Up next');
    const seen = await p.page.evaluate(() => {
      const year = new Date().getFullYear();
      const today = new Date();
      const local = [today.getFullYear(), String(today.getMonth() + 1).padStart(2, '0'), String(today.getDate()).padStart(2, '0')].join('-');
      homeOwedItems = [
        { id: 'today', body: 'a', status: 'open', due_at: local + 'T00:00:00+00:00' },
        { id: 'next-year', body: 'b', status: 'open', due_at: (year + 1) + '-01-15T00:00:00+00:00' },
        { id: 'long-ago', body: 'c', status: 'open', due_at: '2020-01-02' },
      ];
      renderHomeOwed();
      return {
        date: document.querySelector('#home-date').textContent,
        expected: new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long' }).format(new Date()),
        rail: [...document.querySelectorAll('#home-today .rail-time')].filter((time) => !time.closest('.later')).map((time) => time.textContent),
        later: [...document.querySelectorAll('#home-today .rail-line.later .rail-time')].map((time) => time.textContent),
        september: formatDay(new Date(year, 8, 25)) + ' / ' + formatDay(new Date(year - 1, 8, 25)),
        card: document.querySelector('#home-up-next .up-next-facts').textContent.split(' · ')[0].split(' – '),
        due: [...document.querySelectorAll('#home-owed .owed-row .fine')].map((node) => node.textContent),
        dueExpected: [
          'Due ' + new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' }).format(today).replace('Sept', 'Sep'),
          'Due 15 Jan ' + (year + 1),
          'Overdue · was due 2 Jan 2020',
        ],
      };
    });
    assert.equal(seen.date, seen.expected, locale);
    assert.ok(seen.rail.length >= 2, `${locale}: ${JSON.stringify(seen.rail)}`);
    for (const time of seen.rail) assert.match(time, /^\d{1,2}:\d\d$/, `${locale}: the rail ${JSON.stringify(seen.rail)}`);
    assert.ok(seen.later.length >= 1, `${locale}: later lines`);
    for (const time of seen.later) assert.match(time, clock, `${locale}: a later day's line ${JSON.stringify(seen.later)}`);
    assert.equal(seen.september, `25 Sep / 25 Sep ${new Date().getFullYear() - 1}`, locale);
    assert.equal(seen.card.length, 2, `${locale}: ${JSON.stringify(seen.card)}`);
    for (const time of seen.card) assert.match(time, clock, `${locale}: the card ${JSON.stringify(seen.card)}`);
    assert.deepEqual(seen.due, [seen.dueExpected[2], seen.dueExpected[0], seen.dueExpected[1]], locale);
    await p.close();
  }
});

test('the Action items badge comes back with a new sign-in, whichever view shows', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  const badge = () => p.page.evaluate(() => document.querySelector('[data-nav="actions"] .nav-count')?.textContent ?? null);
  await eventually(async () => /^\d+$/.test((await badge()) ?? ''), 'the badge');
  const count = await badge();
  for (const view of ['home', 'meetings']) {
    await p.page.evaluate((v) => switchView(v), view);
    await p.page.evaluate(() => signOut());
    await eventually(async () => (await badge()) === null, 'no badge signed out');
    await p.page.evaluate((token) => applyToken(token), h.service.tokenFor('u-ada'));
    await eventually(async () => (await badge()) === count, 'the badge after signing in on ' + view);
  }
  await p.close();
});

// Records a note titled `title` from Home, as a member does, and stops it: the page saves it.
async function recordNoteOnHome(title) {
  h.service.reset();
  const p = await openCapturePage(h);
  await eventually(async () => (await p.page.locator('#home-recent .meeting-row').count()) > 0, 'Recent meetings');
  await startNote(p);
  await p.page.fill('#capture-title', title);
  p.engine.result = { transcript_jsonl: line('me', 'We agreed to ship on Friday.', 1), duration_seconds: 64, speakers: ['me'] };
  await p.page.click('#capture-stop');
  return p;
}

test('a note saved while Home shows joins Recent meetings once the service has it, without leaving Home', async () => {
  const p = await recordNoteOnHome('Fresh from the microphone');
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload');
  await eventually(async () => (await p.page.textContent('#home-recent')).includes('Fresh from the microphone'), 'the new note on Home');
  assert.equal(await p.page.evaluate(() => currentView()), 'home');
  await p.close();
});

test('a new note on Home follows its recap: "Writing your notes…" until the recap lands, then the row says so, without leaving Home', async () => {
  const p = await recordNoteOnHome('Notes being written');
  const row = () => p.page.evaluate(() => [...document.querySelectorAll('#home-recent .meeting-row')].find((node) => node.textContent.includes('Notes being written'))?.textContent ?? '');
  await eventually(async () => (await row()).includes('Writing your notes…'), 'the new note, its recap being written');
  const meeting = h.service.workspace.of('u-ada').meetings.find((m) => m.title === 'Notes being written');
  await eventually(() => meeting.summary_status === 'done', 'the recap, on the service');
  const reads = () => h.service.requests('timeline', 'GET').filter((entry) => !Object.keys(entry.query).length).length;
  const before = reads();
  // Only the page's clock moves the checks: the first comes 3 s after the row was drawn.
  await p.page.clock.runFor(3000);
  await eventually(async () => (await row()).includes('Summarised'), 'the row, once the recap landed');
  assert.equal(reads(), before + 1);
  assert.equal(await p.page.evaluate(() => currentView()), 'home');
  // Nothing is being written any more: no more reads until Home's own refresh.
  await p.page.clock.runFor(60000);
  assert.equal(reads(), before + 1);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Owed by you and From meetings name a meeting by its title, and From meetings tells a series’ meetings apart by their day', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(async () => (await p.page.locator('#home-owed .owed-row').count()) > 0, 'Owed by you');
  const owed = await p.page.evaluate(() => {
    homeOwedItems = [
      { id: 'titled', body: 'a', status: 'open', due_at: null, meeting_id: String(homeTimelineItems.find((row) => !row.upcoming).id), meeting_title: 'Weekly sync', created_at: '2020-01-02T10:00:00Z' },
      { id: 'bare', body: 'b', status: 'open', due_at: null },
    ];
    renderHomeOwed();
    return [...document.querySelectorAll('#home-owed .owed-row .fine')].map((node) => node.textContent);
  });
  assert.deepEqual(owed, ['No due date · Weekly sync', 'No due date']);
  await p.page.evaluate(() => switchView('actions'));
  await eventually(async () => (await p.page.locator('#actions-sources li').count()) > 0, 'From meetings');
  // Each row: the title (or "A private meeting") and the count of its open items; meetings that
  // share a title (a series) also name their day, so that they can be told apart.
  const sources = await p.page.evaluate(() => {
    const open = [
      { id: 'a1', status: 'open', meeting_id: 'm-mon', meeting_title: 'Team stand-up', created_at: '2031-03-03T10:00:00Z' },
      { id: 'a2', status: 'open', meeting_id: 'm-mon', meeting_title: 'Team stand-up', created_at: '2031-03-03T09:30:00Z' },
      { id: 'a3', status: 'open', meeting_id: 'm-tue', meeting_title: 'Team stand-up', created_at: '2031-03-04T10:00:00Z' },
      { id: 'a4', status: 'open', meeting_id: 'm-plan', meeting_title: 'Planning', created_at: '2031-03-05T10:00:00Z' },
      { id: 'a5', status: 'open', meeting_id: 'm-x', meeting_title: '', created_at: '2031-03-05T10:00:00Z' },
    ];
    renderActionSources(open);
    return [...document.querySelectorAll('#actions-sources li')].map((row) => [...row.children].map((child) => child.textContent));
  });
  assert.deepEqual(sources, [
    ['Team stand-up', '3 Mar 2031', '2'],
    ['Team stand-up', '4 Mar 2031', '1'],
    ['Planning', '1'],
    ['A private meeting', '1'],
  ]);
  await p.close();
});

// Home can show while a space page is still the list's place: the tray opens Home without the
// sidebar. "All meetings" then lists every meeting, not the space's share of them.
test('Home’s All meetings leaves a space page reached without the sidebar, and its visibility filter', async () => {
  h.service.reset();
  const p = await openSignedIn(h);
  await eventually(() => p.page.isVisible('#spaces [data-space="workspace"]'), 'the spaces');
  await p.page.click('#spaces [data-space="workspace"]');
  await eventually(() => p.page.evaluate(() => currentView() === 'meetings' && capturesLoaded), 'the workspace page');
  const inSpace = await p.page.locator('#captures-list .meeting-row').count();
  await p.page.evaluate(() => (captureRecorded = 'recorded'));
  p.emit('tray-open', 'home');
  await eventually(() => p.page.evaluate(() => currentView() === 'home'), 'Home');
  await p.page.click('section.recent .pane-head .link-button');
  await eventually(() => p.page.evaluate(() => currentView() === 'meetings'), 'the Meetings list');
  const seen = await p.page.evaluate(() => ({
    state: [captureSpace, captureFilter, captureRecorded],
    lit: [...document.querySelectorAll('[data-chips="visibility"] .filter-chip[aria-pressed="true"]')].map((chip) => chip.dataset.value),
    chipsShown: !document.querySelector('[data-chips="visibility"]').hidden,
    heading: document.querySelector('.meetings .list-head h1').textContent,
    all: capturesCache.filter(captureRowShown).length,
    everyone: capturesCache.filter((row) => audienceOf(row) === 'everyone').length,
  }));
  assert.deepEqual(seen.state, [null, 'all', 'all']);
  assert.deepEqual(seen.lit, ['all']);
  assert.equal(seen.chipsShown, true);
  assert.equal(seen.heading, 'Meetings');
  assert.ok(seen.all > seen.everyone && seen.all > inSpace, JSON.stringify({ ...seen, inSpace }));
  await p.close();
});
