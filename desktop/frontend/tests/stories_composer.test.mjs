// The story composer: a fresh snapshot never overwrites what the member is typing, the text is saved
// after a pause, and a save refused as stale opens the comparison of both versions.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { escapeConfirmDialog } from './meetings_fixture.mjs';
import { openStories } from './stories_fixture.mjs';
import { SAMPLE_RELEASE_NOTES, storiesState } from '../../../tools/fake-service/stories.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('typing survives a poll, autosave sends the base version, and a stale save opens Compare', async () => {
  h.service.reset();
  const s = h.service.stories;
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }) });
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => storiesOpen('new'));
  await p.page.fill('#stories-new-title', 'Faster builds');
  await p.page.fill('#stories-new-notes', 'We cut the build.');
  await p.page.click('.stories-new button[type="submit"]');
  await p.page.waitForSelector('#stories-editor');
  const id = s.created.length ? 's-' + s.created.length : null;
  assert.equal(await p.page.inputValue('#stories-editor'), 'We cut the build.');
  // The editor spans the composer, not a bare text area's default twenty columns.
  const [editorWidth, composerWidth] = await p.page.evaluate(() => {
    const editor = document.getElementById('stories-editor');
    return [editor.getBoundingClientRect().width, editor.closest('.stories-compose').getBoundingClientRect().width];
  });
  assert.equal(editorWidth, composerWidth);

  await p.page.click('#stories-editor');
  await p.page.keyboard.press('End');
  await p.page.keyboard.type(' From nine minutes to three.');
  await p.page.evaluate(() => document.getElementById('stories-editor').setSelectionRange(3, 6));
  // A poll answers with the service's older text while the member types: nothing moves.
  await p.page.evaluate((snapId) => storiesAdopt({ story: { id: snapId, title: 'Faster builds', state: 'draft', working_version: 1 }, mode: 'compose', body: 'We cut the build.', compose: { status: 'Draft' } }, false), id);
  assert.equal(await p.page.inputValue('#stories-editor'), 'We cut the build. From nine minutes to three.');
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]), ['stories-editor', 3, 6]);

  await p.page.clock.runFor(1600);
  await eventually(() => (s.saves || []).length === 1, 'the autosave');
  assert.deepEqual(s.saves[0], { body: 'We cut the build. From nine minutes to three.', base_version: 1 });
  await p.page.waitForSelector('#stories-story-status >> text=Saved · just now');

  // Another device changes the text; the next save is refused as stale.
  const snap = s.snapshots.get(id);
  snap.body = 'Builds are faster now.';
  snap.story.working_version = 7;
  await p.page.keyboard.type('!');
  await p.page.clock.runFor(1600);
  await p.page.waitForSelector('text=You edited this on another device.');
  assert.equal(await p.page.textContent('#stories-story-status'), 'Not saved · this changed on another device');
  await p.page.click('[data-conflict="compare"]');
  const mine = await p.page.evaluate(() => stories.body);
  assert.equal(mine, 'We ! the build. From nine minutes to three.', 'the typing replaced the kept selection');
  assert.deepEqual(await p.page.$$eval('.stories-compare pre', (pres) => pres.map((x) => x.textContent)), [mine, 'Builds are faster now.']);
  await p.page.click('[data-conflict="theirs"]');
  await eventually(async () => (await p.page.inputValue('#stories-editor')) === 'Builds are faster now.', 'the other version');
  await p.close();
});

// The stand-in keeps its Stories state across resets: each case starts from a fresh one.
function freshStories() {
  h.service.reset();
  return Object.assign(h.service.stories, storiesState());
}

// A compose snapshot with two claims, one gap and one more thing left that the bar names.
function composeSnap(id, fields = {}) {
  const { compose = {}, ...rest } = fields;
  return {
    story: { id, title: 'Faster builds', state: 'draft', working_version: 4, current_revision_id: 'rev-1' },
    mode: 'compose', body: 'Builds take three minutes. CI is green.', poll: false,
    channel: { id: 'C-team', label: '#team' }, channel_choosable: true,
    compose: {
      status: 'Draft',
      paragraphs: [{ sentences: [
        { parts: [{ type: 'lead', text: 'Builds' }, { type: 'text', text: ' take three minutes.' }], claim: 'h-three' },
        { parts: [{ type: 'text', text: 'CI is green.' }], claim: 'h-green' },
      ] }],
      claims: [{ hash: 'h-three', text: 'Builds take three minutes.' }, { hash: 'h-green', text: 'CI is green.' }],
      readiness: { count: '0 of 2 checked', left: [
        { kind: 'claims', label: 'Check 2 claims', hint: 'Make sure each one is true.' },
        { kind: 'title', label: 'Add a title' },
      ] },
      approve_label: 'Approve and post',
      ...compose,
    },
    ...rest,
  };
}

async function openComposed(snap, shows = '.stories-compose') {
  const s = freshStories();
  s.snapshots.set(snap.story.id, snap);
  const p = await openStories(h, { beforeLoad: ({ page }) => page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) }) });
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate((id) => storiesOpen('story', { id }), snap.story.id);
  await p.page.waitForSelector(shows);
  return { p, s };
}

test('readiness counts the member’s ticks and only an empty list allows approval', async () => {
  const { p } = await openComposed(composeSnap('s-1'));
  // [ticked hashes, conflict open, extra left items, expected count, expected labels, ready]
  const cases = [
    [[], false, [], '0 of 2 checked', ['Check 2 claims', 'Add a title'], false],
    [['h-three'], false, [], '1 of 2 checked', ['Check 1 claim', 'Add a title'], false],
    [['h-three', 'h-green'], false, [], '2 of 2 checked', ['Add a title'], false],
    [['h-three', 'h-green'], true, [], '2 of 2 checked', ['Add a title', 'Choose a version'], false],
    [['h-three', 'h-green', 'h-gone'], false, 'none', '2 of 2 checked', [], true],
  ];
  for (const [ticked, conflict, extra, count, labels, ready] of cases) {
    const got = await p.page.evaluate(([t, c, e]) => {
      stories.claims = new Set(t);
      stories.conflict = c ? { body: 'x', version: 9 } : null;
      if (e === 'none') stories.snap.compose.readiness.left = stories.snap.compose.readiness.left.filter((i) => i.kind === 'claims');
      const r = storiesReadiness();
      return { count: r.count, labels: r.left.map((i) => i.label), ready: r.ready };
    }, [ticked, conflict, extra]);
    assert.deepEqual(got, { count, labels, ready }, JSON.stringify(ticked) + ' conflict ' + conflict);
  }
  // A count without the "N of M checked" shape is shown as the service wrote it.
  assert.equal(await p.page.evaluate(() => {
    stories.snap.compose.readiness.count = '2 things left, 1 of them big';
    return storiesReadiness().count;
  }), '2 things left, 1 of them big');
  await p.close();
});

test('ticking facts in the page updates the bar; seeded ticks come back once and a reworded claim loses its tick', async () => {
  const { p } = await openComposed(composeSnap('s-2', { compose: { readiness: { count: '0 of 2 checked', left: [{ kind: 'claims', label: 'Check 2 claims', hint: 'Make sure each one is true.' }] } } }));
  assert.equal(await p.page.textContent('.story-claims .hint'), 'Make sure each one is true.');
  assert.equal(await p.page.textContent('.story-draft strong'), 'Builds', 'a lead-in is bold');
  assert.equal(await p.page.textContent('.stories-bar-count'), '0 of 2 checked');
  assert.equal(await p.page.isDisabled('[data-compose="approve"]'), true);
  await p.page.check('[data-claim-tick="h-three"]');
  assert.equal(await p.page.textContent('.stories-bar-count'), '1 of 2 checked');
  assert.equal(await p.page.getAttribute('.story-claim[data-claim="h-three"]', 'class'), 'story-sentence story-claim is-ticked');
  await p.page.check('[data-claim-tick="h-green"]');
  assert.equal(await p.page.isDisabled('[data-compose="approve"]'), false);

  const adopt = (compose) => p.page.evaluate((c) => {
    const snap = structuredClone(stories.snap);
    Object.assign(snap.compose, c);
    storiesAdopt(snap, false);
    return [...stories.claims].sort();
  }, compose);
  // The service rewords "CI is green.": that tick goes.
  assert.deepEqual(await adopt({ claims: [{ hash: 'h-three', text: 'Builds take three minutes.' }, { hash: 'h-green2', text: 'CI is all green.' }] }), ['h-three']);
  await p.page.uncheck('[data-claim-tick="h-three"]');
  // A failed post's approval seeds its ticks once; the member's untick then sticks.
  const failed = { claims_confirmed_for: 'post-1', claims_confirmed: ['h-three', 'h-green2'] };
  assert.deepEqual(await adopt(failed), ['h-green2', 'h-three']);
  await p.page.uncheck('[data-claim-tick="h-three"]');
  assert.deepEqual(await adopt(failed), ['h-green2']);
  // A newer approval takes back the seeded tick the member never touched and seeds its own.
  assert.deepEqual(await adopt({ claims_confirmed_for: 'post-2', claims_confirmed: ['h-three'] }), ['h-three']);
  await p.close();
});

test('the channel list is read when opened, a pick is sent, and approval posts the revision on screen', async () => {
  const { p, s } = await openComposed(composeSnap('s-3', { channel: null, compose: { readiness: { count: '0 of 2 checked', left: [{ kind: 'claims', label: 'Check 2 claims' }] } } }));
  assert.equal(await p.page.textContent('[data-channels="toggle"]'), 'Choose a channel');
  await p.page.click('[data-channels="toggle"]');
  await p.page.waitForSelector('[data-channel-pick="C-stories"]');
  assert.deepEqual(await p.page.$$eval('[data-channel-pick]', (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')])),
    [['#team-builds', 'false'], ['#stories' + 'workspace story channel', 'false']], 'nothing is preselected; the central one is tagged');
  await p.page.click('[data-channel-pick="C-team"]');
  await eventually(async () => (await p.page.textContent('[data-channels="toggle"]')) === '#team-builds', 'the picked channel');
  assert.equal(await p.page.$('[data-channel-pick]'), null, 'the list closes');
  assert.deepEqual(s.actions.at(-1), { id: 's-3', action: 'channel', body: { channel_id: 'C-team' } });

  await p.page.check('[data-claim-tick="h-three"]');
  await p.page.check('[data-claim-tick="h-green"]');
  // The checks of this revision have not landed: the page says so and polls.
  s.checksPending = 1;
  await p.page.click('[data-compose="approve"]');
  await p.page.waitForSelector('.stories-notice >> text=Checking… (approve unlocks when done)');
  const gets = () => p.page.evaluate(() => stories.pollTimer !== null);
  assert.equal(await gets(), true, 'polling while the checks run');
  s.snapshots.get('s-3').poll = false;
  await p.page.clock.runFor(3100);
  await eventually(async () => !(await gets()), 'polling stops once the checks land');
  await p.page.click('[data-compose="approve"]');
  await p.page.waitForSelector('.stories-posted');
  assert.deepEqual(s.posts.at(-1), { revision_id: 'rev-1', working_version: 4, channel_id: 'C-team', claims_confirmed: ['h-three', 'h-green'] });
  assert.equal(await p.page.textContent('#stories-story-status'), 'Posted to #team-builds');
  // While it comes down, the status says so and nothing more is offered on it.
  await p.page.evaluate(() => storiesAdopt({ ...stories.snap, status: 'Posted', posted: { ...stories.snap.posted, retracting: true } }, true));
  assert.equal(await p.page.textContent('#stories-story-status'), 'Taking it down from Slack…');
  assert.equal(await p.page.$('[data-posted="retract"]'), null);
  await p.page.evaluate(() => storiesLoadStory(stories.storyId, true));
  await p.page.waitForSelector('#stories-story-status >> text=Posted to #team-builds');

  // Share to another channel: list, one-tap confirmation, then only the id goes.
  await p.page.click('[data-share="toggle"]');
  await p.page.click('[data-share-pick="C-eng"]');
  await p.page.click('[data-share="again"]');
  await p.page.click('[data-share-pick="C-eng"]');
  assert.equal(await p.page.textContent('.stories-share-confirm [data-share-to]'), 'Share to #engineering');
  await p.page.click('.stories-share-confirm [data-share-to]');
  await p.page.waitForSelector('text=Sharing to #engineering');
  assert.deepEqual(s.actions.at(-1), { id: 's-3', action: 'share', body: { channel_id: 'C-eng' } });
  assert.equal(await p.page.textContent('[data-share-to="C-stories"]'), 'Share to #stories');

  // Retract asks first; Cancel sends nothing.
  await p.page.click('[data-posted="retract"]');
  assert.equal(await p.page.textContent('.modal-layer .dialog p'), 'It comes down from #team-builds for everyone, along with any shares of it.');
  await p.page.click('.modal-layer [data-action="cancel"]');
  assert.equal(s.actions.filter((a) => a.action === 'retract').length, 0);
  await p.page.click('[data-posted="retract"]');
  const dialog = await escapeConfirmDialog(p, () => p.page.click('[data-posted="retract"]'));
  assert.deepEqual([dialog.title, dialog.destructive, dialog.focused, dialog.dimmed, dialog.trapped, dialog.gone, dialog.entered], ['Take this story down?', true, 'cancel', true, true, true, true]);
  assert.equal(s.actions.filter((a) => a.action === 'retract').length, 0, 'Enter and Escape sent nothing');
  await p.page.click('[data-posted="retract"]');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await p.page.waitForSelector('text=You took this story down from Slack.');
  await p.close();
});

test('the channel picker says what it cannot list, and older services only name the channel', async () => {
  // [channels, refusal, snapshot fields, expected text]
  const cases = [
    [[], null, {}, "There's no channel to post to yet. Join a team or project channel in Slack, then try again."],
    [null, 'Connect Slack first.', {}, 'Connect Slack first.'],
    [null, null, { channel_choosable: undefined }, 'Posts to the Stories channel'],
    [null, null, { channel_choosable: false, channel: { id: 'C-a', label: '#a' } }, 'Updates the post in #a'],
  ];
  for (const [channels, refusal, fields, text] of cases) {
    const snap = composeSnap('s-4', { channel: null, ...fields });
    if (fields.channel_choosable === undefined && 'channel_choosable' in fields) delete snap.channel_choosable;
    const { p, s } = await openComposed(snap);
    if (channels) s.channels = channels;
    s.channelRefusal = refusal;
    if (await p.page.$('[data-channels="toggle"]')) await p.page.click('[data-channels="toggle"]');
    await p.page.waitForSelector('.stories-channel >> text=' + text);
    await p.close();
  }
});

test('Your voice: rules, samples and past writing change the card; an edited suggestion refused keeps its text', async () => {
  const s = freshStories();
  const p = await openStories(h);
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => storiesOpen('voice'));
  await p.page.waitForSelector('.stories-voice >> text=No exclamation marks');
  assert.equal(await p.page.textContent('.stories-voice >> text=No samples yet.'), 'No samples yet.');
  // The card is laid out: the sample box spans its section, and the suggestion's
  // buttons stand apart.
  const layout = await p.page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const sample = document.querySelector('[data-voice-field="sample"]');
    const keep = box(document.querySelector('[data-suggestion-keep]'));
    const edit = box(document.querySelector('[data-suggestion-edit]'));
    return { sample: box(sample).width, section: box(sample.closest('section')).width, gap: edit.left - keep.right };
  });
  assert.equal(layout.sample, layout.section, JSON.stringify(layout));
  assert.ok(layout.gap >= 4, JSON.stringify(layout));
  const preview = await p.page.textContent('[data-voice-writing="pw-1"] >> xpath=preceding-sibling::p');
  // Past writing shows at most its first 220 characters, cut after a whole word and marked as cut.
  const full = SAMPLE_RELEASE_NOTES;
  assert.ok(preview.length <= 220 && preview.length > 180, preview);
  assert.ok(preview.endsWith('…') && full.startsWith(preview.slice(0, -1)) && /[\s.]/.test(full[preview.length - 1]), preview);
  assert.equal(await p.page.getAttribute('[data-voice-field="rule"]', 'maxlength'), '200');

  // [what the member does, the request it sends, text that then shows]
  const steps = [
    [() => p.page.fill('[data-voice-field="rule"]', '  Shorter sentences  ').then(() => p.page.click('[data-voice-add="rule"]')),
      { method: 'POST', path: '/rules', body: { text: 'Shorter sentences' } }, '.stories-voice-list >> text=Shorter sentences'],
    [() => p.page.fill('[data-voice-field="rule"]', 'Plain words').then(() => p.page.press('[data-voice-field="rule"]', 'Enter')),
      { method: 'POST', path: '/rules', body: { text: 'Plain words' } }, '.stories-voice-list >> text=Plain words'],
    [() => p.page.fill('[data-voice-field="sample"]', 'We shipped it on Friday.').then(() => p.page.click('[data-voice-add="sample"]')),
      { method: 'POST', path: '/samples', body: { text: 'We shipped it on Friday.' } }, '.stories-voice-list >> text=We shipped it on Friday.'],
    [() => p.page.click('[data-voice-remove="r-1"]'), { method: 'DELETE', path: '/r-1', body: null }, null],
    [() => p.page.click('[data-voice-writing="pw-1"]'), { method: 'POST', path: '/writing', body: { keys: ['pw-1'] } }, null],
  ];
  for (const [act, call, shows] of steps) {
    const before = s.voiceCalls.length;
    await act();
    await eventually(() => s.voiceCalls.length === before + 1, call.path);
    assert.deepEqual(s.voiceCalls.at(-1), { body: undefined, ...call });
    if (shows) await p.page.waitForSelector(shows);
  }
  await eventually(async () => !(await p.page.$('text=No exclamation marks')), 'the removed rule goes');
  assert.equal(await p.page.inputValue('[data-voice-field="rule"]'), '', 'an added rule clears its field');

  await p.page.click('[data-suggestion-edit="g-1"]');
  assert.equal(await p.page.inputValue('[data-voice-field="suggestion"]'), 'Lead with the result');
  await p.page.fill('[data-voice-field="suggestion"]', 'Lead with the number');
  s.voiceRefusal = 'Rules are 200 characters at most.';
  await p.page.click('[data-suggestion-save="g-1"]');
  await p.page.waitForSelector('.stories-voice-edit >> text=Rules are 200 characters at most.');
  assert.equal(await p.page.inputValue('[data-voice-field="suggestion"]'), 'Lead with the number');
  await p.page.click('[data-suggestion-save="g-1"]');
  await p.page.waitForSelector('.stories-notice >> text=Kept. Your next draft will follow it.');
  assert.deepEqual(s.voiceCalls.at(-1), { method: 'POST', path: '/suggestions/g-1/keep', body: { text: 'Lead with the number' } });
  await p.close();
});

test('Your voice: a redraw keeps the field being typed in, and Add pressed again and again adds one sample', async () => {
  const s = freshStories();
  const p = await openStories(h);
  await eventually(() => p.page.evaluate(() => stories.enabled), 'Stories on');
  await p.page.evaluate(() => storiesOpen('voice'));
  await p.page.waitForSelector('[data-voice-field="sample"]');
  await p.page.click('[data-voice-field="sample"]');
  await p.page.keyboard.type('We shipped it');
  // A redraw that would put the focus on a button (a focus asked for by an earlier step) lands
  // while the member types: the next keys still go to the field, at the caret.
  await p.page.evaluate(() => {
    stories.focusNext = '[data-voice-add="sample"]';
    storiesRender();
  });
  await p.page.keyboard.type(' on Friday');
  assert.equal(await p.page.inputValue('[data-voice-field="sample"]'), 'We shipped it on Friday');
  assert.equal(s.voiceCalls.length, 0, 'the spaces pressed nothing');

  // Add pressed again while the first is on its way sends one sample.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/voice/samples', async (route) => {
    await held;
    await route.continue();
  });
  for (let i = 0; i < 3; i++) await p.page.click('[data-voice-add="sample"]');
  release();
  await p.page.waitForSelector('.stories-voice-list >> text=We shipped it on Friday');
  assert.equal(await p.page.inputValue('[data-voice-field="sample"]'), '');
  // The same words once more, right after: still one sample, and the field clears.
  await p.page.fill('[data-voice-field="sample"]', 'We shipped it on Friday ');
  await p.page.click('[data-voice-add="sample"]');
  await eventually(async () => (await p.page.inputValue('[data-voice-field="sample"]')) === '', 'the field clears');
  assert.deepEqual(s.voiceCalls, [{ method: 'POST', path: '/samples', body: { text: 'We shipped it on Friday' } }]);
  assert.equal(await p.page.locator('.stories-voice-list >> text=We shipped it on Friday').count(), 1);
  await p.close();
});

test('a posted story reads with the line breaks of its draft', async () => {
  const snap = composeSnap('s-6', { mode: 'posted', posted: { body: 'We shipped.\n\nThen we measured it.\n- nine minutes down to three', channel_label: '#team', can_share: false } });
  snap.story.state = 'posted';
  const { p } = await openComposed(snap, '.stories-posted');
  const lines = await p.page.evaluate(() => {
    const body = document.querySelector('.stories-posted .stories-story-body');
    const range = document.createRange();
    range.selectNodeContents(body);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 3);
  await p.close();
});

test('"Not quite" on a posted story opens Your voice asking what felt off, for that story; its two answers stand apart', async () => {
  const snap = composeSnap('s-5', { mode: 'posted', posted: { body: 'We shipped.', channel_label: '#team', ask_sounds_like: true, can_share: false } });
  snap.story.state = 'posted';
  const { p, s } = await openComposed(snap, '.stories-posted');
  const apart = await p.page.evaluate(() => {
    const [yes, no] = ['yes', 'no'].map((answer) => document.querySelector(`[data-sounds-like="${answer}"]`).getBoundingClientRect());
    return no.left - yes.right;
  });
  assert.ok(apart >= 6, `Yes and Not quite stand ${apart}px apart`);
  await p.page.click('[data-sounds-like="no"]');
  await p.page.waitForSelector('text=What felt off?');
  assert.deepEqual(s.actions.at(-1), { id: 's-5', action: 'sounds-like', body: { yes: false } });
  await p.page.fill('[data-voice-field="felt"]', 'Too formal');
  await p.page.click('[data-voice-add="felt"]');
  await p.page.waitForSelector('text=Thanks. kivo will write the next one with that in mind.');
  assert.deepEqual(s.voiceCalls.at(-1), { method: 'POST', path: '/rules', body: { text: 'Too formal', story_id: 's-5' } });
  assert.equal(await p.page.$('text=What felt off?'), null, 'the form closes');
  await p.close();
});

test('text-dependent actions save first and send what the member typed; Archive asks first', async () => {
  const snap = composeSnap('s-6', { compose: {
    gaps: ['How long did builds take before?'], can_ask_more: true,
    writing_notes: { words: 7, findings: [{ label: 'Passive', text: 'was cut', hint: 'Say who cut it.' }] },
  } });
  snap.compose.paragraphs[0].sentences.push({ parts: [{ type: 'gap', gap: 0 }] });
  const { p, s } = await openComposed(snap);
  assert.equal(await p.page.textContent('.story-notes .hint'), '7 words · 1 note');

  // The gap form keeps its draft across a redraw; a blank answer sends nothing.
  await p.page.click('[data-gap="0"]');
  assert.equal(await p.page.textContent('label[for="stories-gap"]'), 'Missing: How long did builds take before?');
  await p.page.click('[data-compose="gap-add"]');
  await p.page.fill('#stories-gap', 'Nine minutes.');
  await p.page.evaluate(() => storiesRender());
  assert.equal(await p.page.inputValue('#stories-gap'), 'Nine minutes.');
  await p.page.click('[data-compose="gap-add"]');
  await eventually(() => s.actions.length === 1, 'the gap answer');
  assert.deepEqual(s.actions[0].body, { question: 'How long did builds take before?', answer: 'Nine minutes.' });
  await eventually(async () => !(await p.page.$('#stories-gap')), 'the gap form closes');

  // Edit, type, then Done: the text is saved before the checkpoint names its version.
  await p.page.click('[data-compose="edit"]');
  await p.page.fill('#stories-editor', 'Builds take three minutes now.');
  await p.page.click('[data-compose="done"]');
  await eventually(() => s.actions.length === 2, 'the checkpoint');
  assert.deepEqual(s.saves.at(-1), { body: 'Builds take three minutes now.', base_version: 4 });
  assert.deepEqual(s.actions[1], { id: 's-6', action: 'checkpoint', body: { working_version: 5 } });

  await p.page.click('[data-compose="rewrite-open"]');
  await p.page.fill('#stories-rewrite', 'Shorter');
  await p.page.click('[data-compose="rewrite"]');
  await p.page.waitForSelector('text=Rewriting. Keep working; it will be offered here when it is ready.');
  assert.deepEqual(s.actions.at(-1).body, { instruction: 'Shorter' });

  await p.page.click('[data-compose="archive"]');
  assert.equal(await p.page.textContent('.modal-layer .dialog p'), 'It leaves your drafts. Nothing is deleted, and you can bring it back from Archived.');
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await p.page.click('.modal-layer [data-action="confirm"]');
  await eventually(() => s.actions.at(-1).action === 'archive', 'the archive');
  await p.close();
});

test('each compose button sends its request with the body the service expects', async () => {
  const snap = composeSnap('s-7', { compose: {
    offer: { id: 'o/1' }, can_ask_more: true,
    flags: [{ key: 'k1', label: 'Vague', note: 'Say how much.', hash: 'f-1', kind: 'vague' }],
    writing_notes: { words: 3, findings: [{ label: 'Long', text: 'x', hint: 'y' }] },
  } });
  snap.compose.paragraphs[0].flags = [{ key: 'k1' }];
  snap.story.compose_error = 'The draft did not finish.';
  const { p, s } = await openComposed(snap);
  // [button, action path, body]
  const cases = [
    ['[data-flag-accept="f-1"]', 'flags/accept', { hash: 'f-1', kind: 'vague' }],
    ['[data-offer-use]', 'offers/o%2F1/use', { working_version: 4 }],
    ['[data-offer-keep]', 'offers/o%2F1/keep-mine', {}],
    ['[data-compose="ask-more"]', 'ask-more', {}],
    ['[data-compose="fix-notes"]', 'fix-notes', {}],
    ['[data-story-action="retry"]', 'retry', {}],
  ];
  for (const [button, action, body] of cases) {
    const before = h.service.requests('stories/s-7/' + action, 'POST').length;
    await p.page.click(button);
    await eventually(() => h.service.requests('stories/s-7/' + action, 'POST').length === before + 1, action);
    assert.deepEqual(s.actions.at(-1).body, body, action);
  }
  await p.close();
});

test('ideas, dismissed and archived stories offer their way back', async () => {
  const idea = composeSnap('s-8', { mode: 'idea', can_leave_out: true, signals: [{ id: 'sig/1', label: 'Claude Code', title: 'Cache', text: 'Cached the deps.' }] });
  const { p, s } = await openComposed(idea, '.stories-mode');
  await p.page.click('[data-leave-out="sig/1"]');
  await p.page.waitForSelector('text=Left out. It’s back where it came from.');
  assert.deepEqual(s.actions.at(-1), { id: 's-8', action: 'rollup/leave-out', body: { signal_id: 'sig/1' } });
  // [snapshot fields, the text shown, the button, the request it sends]
  const cases = [
    [{ mode: 'idea' }, 'Where this came from', 'Tell it', 'tell'],
    [{ mode: 'dismissed' }, 'You said this one isn’t a story.', 'Bring it back', 'reopen'],
    [{ mode: 'archived', bring_back: 'unarchive', body: '' }, 'Your answers so far are kept with it.', 'Bring it back', 'unarchive'],
  ];
  for (const [fields, shows, button, action] of cases) {
    await p.page.evaluate((f) => storiesAdopt({ ...stories.snap, ...f }, true), fields);
    await p.page.waitForSelector('.stories-mode >> text=' + shows);
    const before = h.service.requests('stories/s-8/' + action, 'POST').length;
    await p.page.click('.stories-mode button:text-is("' + button + '")');
    await eventually(() => h.service.requests('stories/s-8/' + action, 'POST').length === before + 1, action);
  }
  // An expired idea starts again as a new story with the same title and no notes.
  await p.page.evaluate(() => storiesAdopt({ ...stories.snap, mode: 'archived', bring_back: null }, true));
  await p.page.click('[data-start-fresh]');
  await p.page.waitForSelector('#stories-editor');
  assert.deepEqual(s.created.at(-1), { title: 'Faster builds', notes: '' });
  await p.close();
});
