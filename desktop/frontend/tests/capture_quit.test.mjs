// How a capture ends when the member does not save it: a quit while work is unsaved, the page
// loaded again after its process ended, a store that refused it, and members signing in and out
// mid-capture.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { captureStore } from './capture_store_fake.mjs';
import { backendCopies, calls, fakeEngine, hear, line, openCapturePage, outbox, startNote, toasts, unsavedFlag } from './capture_fixture.mjs';
import { eventually, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('a quit while work is unsaved saves first, and stays open when it cannot within ten seconds', async () => {
  const cases = [
    { name: 'nothing unsaved', recording: false, quits: true },
    { name: 'a recording saves, then quits', recording: true, quits: true },
    {
      name: 'a save that takes too long',
      recording: true,
      hang: true,
      message: 'Kivo didn’t quit — your notes are still saving. Try again in a moment.',
    },
  ];
  for (const c of cases) {
    h.service.reset();
    const engine = fakeEngine();
    const p = await openCapturePage(h, { engine });
    if (c.recording) {
      await startNote(p);
      engine.result = { transcript_jsonl: line('me', 'Before quitting.', 1), duration_seconds: 2, speakers: ['me'] };
      if (c.hang) engine.stopGate = new Promise(() => {});
    }
    await p.emit('quit-requested', null);
    if (c.hang) {
      await eventually(async () => (await toasts(p)).includes('Saving your notes before Kivo quits…'), c.name + ': saving');
      await p.page.clock.runFor(10_000);
      await eventually(() => calls(p, 'cancel_quit').length === 1, c.name + ': cancelled');
      await eventually(async () => (await toasts(p)).includes(c.message), c.name + ': told');
      assert.equal(calls(p, 'quit_app').length, 0, c.name);
    } else {
      await eventually(() => calls(p, 'quit_app').length === 1, c.name + ': quits');
      assert.equal(calls(p, 'cancel_quit').length, 0, c.name);
      if (c.recording) {
        // Saved once before quitting: sent, or still queued for the next start.
        await p.page.waitForFunction(() => !draining);
        assert.equal(h.service.requests('captures', 'POST').length + (await outbox(p)).length, 1, c.name + ': saved first');
      }
    }
    await p.close();
  }
});

test('a quit lets an upload under way finish before it quits, within its ten seconds', async () => {
  h.service.reset();
  // The service takes the capture but does not answer.
  h.service.script({ method: 'POST', path: 'captures', hang: true, times: 0 });
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  engine.result = { transcript_jsonl: line('me', 'Before quitting.', 1), duration_seconds: 2, speakers: ['me'] };
  await p.emit('quit-requested', null);
  await eventually(() => h.service.requests('captures', 'POST').length === 1, 'the upload under way');
  await p.page.clock.runFor(5000);
  assert.equal(calls(p, 'quit_app').length, 0, 'not while the upload may still land');
  await p.page.clock.runFor(6000);
  await eventually(() => calls(p, 'quit_app').length === 1, 'quits at its deadline all the same');
  await p.close();
});

test('a quit saves notes typed into a composer that never recorded, and a title alone is not saved', async () => {
  for (const c of [
    { name: 'typed notes', notes: 'ideas for Friday', posts: 1 },
    { name: 'a title alone', title: 'Standup', posts: 0 },
  ]) {
    h.service.reset();
    const p = await openCapturePage(h);
    await p.page.evaluate(() => openEditor('note', false));
    if (c.title) await p.page.fill('#capture-title', c.title);
    if (c.notes) await p.page.fill('#capture-notes', c.notes);
    await eventually(() => unsavedFlag(p) === c.posts > 0, c.name + ': the quit guard knows');
    await p.emit('quit-requested', null);
    await eventually(() => calls(p, 'quit_app').length === 1, c.name + ': quits');
    await p.page.waitForFunction(() => !draining);
    const posts = h.service.requests('captures', 'POST');
    assert.equal(posts.length + (await outbox(p)).length, c.posts, c.name);
    if (posts.length) assert.equal(posts[0].body.notes, c.notes);
    await p.close();
  }
});

test('a quit the backend refuses over a recording it could not store says why and lets the member quit anyway', async () => {
  const refusal = 'A recording Kivo kept couldn’t be stored on this computer because another program is holding Kivo’s capture store, and no folder on this computer took a sealed copy, so it’s only in Kivo’s memory. Stay open: Kivo keeps it and tries again every 30 seconds — close that program and it’s stored. Quit anyway: the recording is lost.';
  for (const choice of ['Stay open', 'Quit anyway']) {
    const quits = [];
    const p = await openCapturePage(h, {
      answers: {
        quit_app: (args) => {
          quits.push(args ?? {});
          if (!args?.anyway) throw refusal;
          return null;
        },
      },
    });
    await p.emit('quit-requested', null);
    await eventually(() => calls(p, 'cancel_quit').length === 1, choice + ': the watchdog stands down');
    const dialog = p.page.locator('.modal-layer [role="alertdialog"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Quit without storing a recording?');
    // The backend's words alone: they say where the recording is and what each button does, so
    // the page promises no other place.
    assert.equal(await dialog.locator('p').first().textContent(), refusal);
    // The focus starts on staying open: Enter never quits over a recording.
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Stay open');
    await dialog.getByRole('button', { name: choice }).click();
    await p.page.waitForFunction(() => !document.querySelector('.modal-layer'));
    await eventually(() => quits.length === (choice === 'Quit anyway' ? 2 : 1), choice);
    assert.deepEqual(quits.at(-1), choice === 'Quit anyway' ? { anyway: true } : {});
    await p.close();
  }
});

test('the page loaded again after its process ended during a recording says what became of it', async () => {
  for (const c of [
    { stored: true, says: /^Kivo’s window stopped unexpectedly while you were recording, so the recording stopped at .+\. What was recorded was kept and is being sent\.$/ },
    // Not stored: the backend's words, the cause as a quit would say it.
    {
      stored: false,
      kept: 'What was recorded is sealed on this computer, but it couldn’t be stored yet because another program is holding Kivo’s capture store. Close that program and Kivo will store it; until then it stays sealed, also if Kivo quits.',
      says: /^Kivo’s window stopped unexpectedly while you were recording, so the recording stopped at .+\. What was recorded is sealed on this computer, but it couldn’t be stored yet because another program is holding Kivo’s capture store\. Close that program and Kivo will store it; until then it stays sealed, also if Kivo quits\.$/,
    },
  ]) {
    const p = await openCapturePage(h, { answers: { capture_rescue_notice: () => ({ stopped_at: '2026-12-16T07:30:00Z', stored: c.stored, ...(c.kept ? { kept: c.kept } : {}) }) } });
    await eventually(async () => (await toasts(p)).some((text) => c.says.test(text)), String(c.stored));
    await p.close();
  }
});

test('a capture the store refused is queued whole and safe: the backend drops its copy, so a quit quits without asking', async () => {
  const cases = [
    { name: 'the service refuses for now', service: { status: 503 } },
    { name: 'the service cannot be reached', service: { drop: true } },
  ];
  for (const c of cases) {
    h.service.reset();
    h.service.script({ method: 'POST', path: 'captures', times: 0, ...c.service });
    const store = captureStore();
    store.available = false;
    // The backend refuses a quit while it keeps a copy of a capture that the store would not take.
    let p;
    const refusal = 'kivo didn’t quit — a recording it kept couldn’t be stored on this computer because the disk is full, and quitting would lose it. Free up some disk space, then try again.';
    const quitApp = (args) => {
      const kept = [...backendCopies(p).values()].some((copy) => copy !== 'gone');
      if (kept && !args?.anyway) throw refusal;
      return null;
    };
    p = await openCapturePage(h, { store, answers: { quit_app: quitApp } });
    await startNote(p);
    await p.page.fill('#capture-notes', 'typed while it ran');
    p.engine.result = { transcript_jsonl: line('me', 'Not in the store.', 1), duration_seconds: 2, speakers: ['me'] };
    await p.page.click('#capture-stop');
    // (A dropped connection may be tried once more by the browser itself.)
    await eventually(() => h.service.requests('captures', 'POST').length >= 1, c.name + ': the failed upload');
    await p.page.waitForFunction(() => !draining);
    const [entry] = await outbox(p);
    assert.match(entry.transcript_jsonl, /Not in the store\./, c.name);
    assert.equal(entry.notes, 'typed while it ran', c.name);
    assert.notEqual(entry.sealed, true, c.name);
    assert.equal(unsavedFlag(p), false, c.name + ': nothing is left only in this page');
    assert.equal(backendCopies(p).get(entry.client_capture_uuid), 'gone', c.name + ': the queue holds it whole');

    await p.emit('quit-requested', null);
    await eventually(() => calls(p, 'quit_app').length === 1, c.name + ': quits');
    assert.deepEqual(calls(p, 'quit_app'), [{}], c.name + ': without asking');
    assert.equal(calls(p, 'cancel_quit').length, 0, c.name);
    assert.equal(await p.page.locator('.modal-layer').count(), 0, c.name + ': no question');
    await p.close();
  }
});

test('a save or a quit during a stop the page began itself waits for the take: nothing without it is stored, sent or called safe', async () => {
  for (const act of ['Save', 'a quit']) {
    h.service.reset();
    const store = captureStore();
    const engine = fakeEngine();
    const p = await openCapturePage(h, { store, engine });
    await startNote(p);
    const id = await p.page.evaluate(() => editorCaptureUuid);
    await p.page.fill('#capture-notes', 'typed during the call');
    let release;
    engine.stopGate = new Promise((resolve) => (release = resolve));
    const heard = line('them', 'Please stop recording now.', 3);
    engine.result = { transcript_jsonl: heard, duration_seconds: 40, speakers: ['them'] };
    // The other party takes back their yes: the page stops the recording by itself, and the speech
    // service is slow to finish.
    h.service.script({ method: 'POST', path: 'realtime/transcription-session', status: 403, body: { reason: 'needs_opt_in', message: 'Grace took back her yes.' } });
    await p.emit('capture-session-needed', null);
    await eventually(() => engine.stops === 1, act + ': the page stops the take');
    if (act === 'Save') await p.page.click('#capture-stop');
    else await p.emit('quit-requested', null);
    await p.page.clock.runFor(3000);
    assert.equal(h.service.requests('captures', 'POST').length, 0, act + ': nothing sent while the take is stopping');
    release();
    await eventually(() => h.service.requests('captures', 'POST').length === 1, act + ': the upload');
    const [post] = h.service.requests('captures', 'POST');
    assert.equal(post.body.client_capture_uuid, id, act);
    assert.equal(post.body.transcript_jsonl, heard, act + ': with the take');
    assert.equal(post.body.notes, 'typed during the call', act);
    assert.equal(post.body.duration_seconds, 40, act);
    // Every record stored holds the take, and the backend's copy goes only after one is.
    const order = p.bridge.calls
      .filter((call) => ((call.command === 'store_capture' && call.args.uuid === id) || call.args?.draft?.uuid === id || call.command === 'quit_app'))
      .map((call) => (call.command === 'store_capture' ? (call.args.payload.includes('Please stop recording now.') ? 'stored with the take' : 'stored without it') : call.command === 'keep_capture_draft' ? (call.args.draft.gone ? 'gone' : null) : call.command))
      .filter(Boolean);
    const expected = ['stored with the take', 'gone'];
    if (act === 'a quit') {
      await eventually(() => calls(p, 'quit_app').length === 1, act + ': quits');
      expected.push('quit_app');
      order.push('quit_app');
    }
    assert.deepEqual(order.filter((step, at) => order.indexOf(step) === at), expected, act);
    await p.close();
  }
});

test('a new member signing in mid-recording: the recording is put away as the first member’s, never sent as the second’s', async () => {
  h.service.reset();
  h.service.script({ method: 'POST', path: 'captures', status: 503, times: 0 });
  const store = captureStore();
  const p = await openCapturePage(h, { store });
  await startNote(p);
  await p.page.fill('#capture-title', 'Ada’s call');
  const id = await p.page.evaluate(() => editorCaptureUuid);
  await hear(p, 'me', 'Ada speaking.', 1);
  // The engine finalised one more line at the stop than the page had been told of.
  let release;
  p.engine.stopGate = new Promise((resolve) => (release = resolve));
  p.engine.result = { transcript_jsonl: [line('me', 'Ada speaking.', 1), line('me', 'Last words before the switch.', 3)].join('\n'), duration_seconds: 4, speakers: ['me'] };
  await p.page.evaluate((token) => applyToken(token), h.service.tokenFor('u-grace'));
  await p.page.waitForFunction(() => meMemberId === 'u-grace');
  assert.equal(p.engine.stops, 1);
  // What the page had seen is on disk at once, while the stop finishes.
  await eventually(() => store.state(id) === 'pending', 'the put-away stored');
  assert.match(JSON.parse(store.rows.get(id).payload).transcript_jsonl, /Ada speaking\./);
  release();
  await eventually(() => /Last words before the switch\./.test(JSON.parse(store.rows.get(id).payload).transcript_jsonl), 'the final lines kept');
  const stored = JSON.parse(store.rows.get(id).payload);
  assert.equal(stored.owner_user_id, 'u-ada');
  assert.equal(stored.transcript_jsonl.split('\n').length, 2, 'each line once');
  await p.page.waitForFunction(() => heldStopCaptures.size === 0 && putAwayWriting === 0);
  assert.equal((await outbox(p)).filter((e) => e.client_capture_uuid === id).length, 1, 'queued once');
  assert.equal(await p.page.evaluate(() => editorRecording), false);
  assert.notEqual(await p.page.evaluate(() => editorCaptureUuid), id);
  assert.equal(await p.page.inputValue('#capture-title'), '');
  await p.page.evaluate(() => drainOutbox());
  assert.ok(h.service.requests('captures', 'POST').every((r) => r.member !== 'u-grace'), 'nothing sent under Grace');
  assert.ok((await outbox(p)).some((e) => e.client_capture_uuid === id && e.owner_user_id === 'u-ada'));
  await p.close();
});

test('a stopped take\'s messages belong to its member: signing out takes them away, and signing in again shows none', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  await p.page.fill('#capture-notes', 'Pricing stays as it is.');
  // The engine heard nothing: the stop says so.
  engine.result = { transcript_jsonl: '', duration_seconds: 2, speakers: [] };
  await p.page.evaluate(() => signOut());
  await p.page.waitForFunction(() => !savingNote && !document.getElementById('signin-gate').hidden);
  assert.ok(!(await toasts(p)).includes('Recording produced no transcript.'));
  await p.page.evaluate((token) => applyToken(token), h.service.tokenFor('u-ada'));
  await p.page.waitForFunction(() => document.getElementById('signin-gate').hidden);
  assert.ok(!(await toasts(p)).includes('Recording produced no transcript.'));
  // Said to the member who is still signed in, it stays to be read.
  await startNote(p);
  await p.page.click('#capture-stop');
  await eventually(async () => (await toasts(p)).includes('Recording produced no transcript.'), 'the message');
  await p.close();
});

test('signing out while recording saves the notes first', async () => {
  h.service.reset();
  const engine = fakeEngine();
  const p = await openCapturePage(h, { engine });
  await startNote(p);
  engine.result = { transcript_jsonl: line('me', 'Last words.', 1), duration_seconds: 2, speakers: ['me'] };
  await p.page.evaluate(() => signOut());
  await p.page.waitForFunction(() => !savingNote && !document.getElementById('signin-gate').hidden);
  const queue = await outbox(p);
  const sent = h.service.requests('captures', 'POST');
  assert.equal(sent.length + queue.length, 1, 'saved once, sent or queued for Ada');
  if (queue.length) assert.equal(queue[0].owner_user_id, 'u-ada');
  assert.ok(!(await p.page.locator('#signin-gate').isHidden()));
  await p.close();
});

// The banner's words and buttons against the colour actually behind them: the contrast ratio of
// each text's colour with the nearest painted background up its ancestors.
