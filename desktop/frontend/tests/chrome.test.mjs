// The page's chrome: platform words, zoom, toasts, the update card and What's new.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, startHarness } from './harness.mjs';
import { openCapturePage, startNote } from './capture_fixture.mjs';
import { dialogKeyboard, openSignedIn, toasts, workspaceMeetings } from './meetings_fixture.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

test('platform words: this Mac becomes this PC as the table says, member words stay', async () => {
  const p = await h.openPage();
  const cases = [
    ['Saved on this Mac.', 'Saved on this PC.'],
    ['this Machine stays', 'this Machine stays'],
    ['Press ⌘K to search', 'Press Ctrl+K to search'],
    ['Quit with ⌘Q', 'Quit with Alt+F4'],
    ['Open System Settings → General → Login Items', 'Open Settings › Apps › Startup'],
    ['Kivo for Mac and Your Mac’s mic', 'Kivo for Windows and Your PC’s mic'],
    ['New note (⌥Space)', 'New note (Ctrl+Shift+Space)'],
  ];
  for (const [mac, windows] of cases) assert.equal(await p.page.evaluate((t) => KivoPlatformCopy.translate(t, 'windows', {}), mac), windows);
  assert.equal(await p.page.evaluate(() => KivoPlatformCopy.translate('New note (⌥Space)', 'windows', { hotkey: false })), 'New note');
  assert.equal(await p.page.evaluate(() => KivoPlatformCopy.translate('this Mac', 'macos', {})), 'this Mac');

  // On Linux the backend still reports "windows"; the member reads Linux words, including in the
  // Windows edition's own texts.
  const linux = [
    ['Saved on this Mac.', 'Saved on this computer.'],
    ['Quit with ⌘Q', 'Quit with Ctrl+Q'],
    ['Open System Settings › Privacy & Security › Microphone', 'Open Settings › Sound'],
    ['Same as Windows', 'Same as system'],
    ['Turn on access in Settings › Privacy & security › Microphone.', 'Turn on access in Settings › Sound.'],
    [
      'Kivo can’t hear your microphone. Check that microphone access is on for desktop apps in Settings › Privacy & security › Microphone, and that the right input is chosen in Settings › System › Sound.',
      'Kivo can’t hear your microphone. Check that the right input is chosen in Settings › Sound.',
    ],
    ['The stop hook isn’t available on Windows yet.', 'The stop hook isn’t available on Linux yet.'],
    ['Kept on this PC', 'Kept on this computer'],
    ['Windows Media stays', 'Windows Media stays'],
    // A terminal, a click, and no permission the system never asks for.
    ['Run this once in Terminal:', 'Run this once in a terminal:'],
    ['See exactly what would upload — nothing leaves your Mac until you tap Upload', 'See exactly what would upload — nothing leaves your computer until you click Upload'],
    ['Most meetings first · tap to filter', 'Most meetings first · click to filter'],
    ['Two permissions and kivo can listen for you', 'What Kivo listens to'],
    ['A tapestry of taps, a laptop', 'A tapestry of clicks, a laptop'],
    // The backend's own texts, as it stores and sends them.
    ['Claude Code isn\'t installed on this Mac.', 'Claude Code isn\'t installed on this computer.'],
    ['That account can\'t use Story sources on this Mac.', 'That account can\'t use Story sources on this computer.'],
    ['This export is over 2 GB, more than kivo reads on this Mac. Nothing was added.', 'This export is over 2 GB, more than Kivo reads on this computer. Nothing was added.'],
  ];
  for (const [text, expected] of linux) assert.equal(await p.page.evaluate((t) => KivoPlatformCopy.translate(t, 'linux', {}), text), expected);
  // Every phrase of the table is rewritten, inside a sentence, for both word sets.
  const everyRow = await p.page.evaluate(() =>
    KivoPlatformCopy.PHRASES.flatMap(([mac, windows, linux]) =>
      [['windows', windows], ['linux', linux]].map(([platform, to]) => [
        KivoPlatformCopy.translate('Before ' + mac + ' after', platform, {}),
        'Before ' + to.replace(/^kivo/, 'Kivo') + ' after',
      ])));
  for (const [got, expected] of everyRow) assert.equal(got, expected);
  const words = await p.page.evaluate(() => [
    KivoPlatformCopy.wordsFor('windows', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'),
    KivoPlatformCopy.wordsFor('windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)'),
    document.documentElement.dataset.platform,
  ]);
  assert.deepEqual(words, ['linux', 'windows', 'windows']);

  // Added later, through the observer: copy is rewritten, verbatim and typed text is not.
  await p.page.evaluate(() => {
    const host = document.createElement('div');
    host.id = 'probe';
    host.innerHTML =
      '<p class="copy" title="Only on this Mac">Stored on this Mac</p>' +
      '<h3 class="meeting-title">Roadmap for this Mac</h3>' +
      '<div data-verbatim><span>Notes from your Mac</span></div>' +
      '<textarea placeholder="Type on this Mac">typed on this Mac</textarea>';
    document.body.append(host);
  });
  await eventually(async () => (await p.page.textContent('#probe .copy')) === 'Stored on this computer', 'the rewrite');
  const seen = await p.page.evaluate(() => ({
    title: document.querySelector('#probe .copy').title,
    meeting: document.querySelector('#probe .meeting-title').textContent,
    verbatim: document.querySelector('#probe [data-verbatim]').textContent,
    typed: document.querySelector('#probe textarea').value,
    placeholder: document.querySelector('#probe textarea').placeholder,
  }));
  assert.deepEqual(seen, {
    title: 'Only on this computer',
    meeting: 'Roadmap for this Mac',
    verbatim: 'Notes from your Mac',
    typed: 'typed on this Mac',
    placeholder: 'Type on this computer',
  });
  assert.equal(await p.page.getAttribute('#search', 'placeholder'), 'Search meetings (Ctrl+K)');
  await p.close();
});

test('zoom: keys step by a tenth within 0.8..1.6, and the stored level is clamped at start', async () => {
  const p = await h.openPage();
  for (let i = 0; i < 8; i++) await p.page.keyboard.press('Control+Equal');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.zoom')), '1.6');
  assert.match(await p.page.textContent('#toasts'), /Zoom 160%/);
  assert.equal((await p.page.$$('.toast')).length, 1, 'one zoom toast replaces the last');
  await p.page.keyboard.press('Control+0');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.zoom')), '1');
  assert.match(await p.page.textContent('#toasts'), /Zoom reset to 100%/);
  await p.page.keyboard.press('Control+Alt+Equal');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.zoom')), '1');
  await p.close();
  for (const [stored, expected] of [['3', '1.6'], ['0', '1'], ['abc', '1'], ['0.84', '0.8']]) {
    const q = await h.openPage({ storage: { 'kivo.zoom': stored } });
    assert.equal(await q.page.evaluate(() => document.documentElement.dataset.zoom), expected, `stored ${stored}`);
    await q.close();
  }
});

test('toasts: at most three; an error stays, the oldest goes', async () => {
  const p = await h.openPage();
  await p.page.evaluate(() => {
    notify('one');
    notify('two');
    notify('three');
    notify('four');
  });
  assert.deepEqual(await p.page.$$eval('.toast-text', (n) => n.map((x) => x.textContent)), ['two', 'three', 'four']);
  assert.equal(await p.page.$eval('.toast', (t) => t.getAttribute('role')), 'alert');
  await p.close();
});

// Errors stay until dismissed, so where they stand matters: at the smallest window they leave the
// notes sheet's foot (Pause listening, Stop) clear, and a toast with two actions keeps its sentence
// readable.
test('toasts keep out of the notes sheet\'s foot and give a two-action sentence the width', async () => {
  const p = await openCapturePage(h);
  await p.page.setViewportSize({ width: 760, height: 560 });
  await startNote(p);
  await p.page.evaluate(() => {
    notify('Kivo can’t hear your microphone. Check that the right input is chosen in Settings › Sound.', 'error', { label: 'Check mic', run: () => {} });
    const toast = notify('Kivo’s notetaker is joining Team stand-up. Record on this computer too?', 'info', null, 60000);
    toast.insertBefore(el('button', { type: 'button', class: 'toast-action', text: 'Record too' }), toast.querySelector('.toast-close'));
    toast.insertBefore(el('button', { type: 'button', class: 'toast-action', text: 'Not now' }), toast.querySelector('.toast-close'));
  });
  const seen = await p.page.evaluate(() => {
    const foot = document.querySelector('.capture-foot').getBoundingClientRect();
    const host = document.querySelector('#toasts').getBoundingClientRect();
    const texts = [...document.querySelectorAll('#toasts .toast-text')].map((text) => Math.round(text.getBoundingClientRect().width));
    return { clear: host.bottom <= foot.top, texts };
  });
  assert.equal(seen.clear, true, 'the toasts stand above the sheet\'s foot');
  for (const width of seen.texts) assert.ok(width >= 200, `a toast's sentence is ${width} px wide`);
  await p.close();
});

test('update-status events drive the card, the menu item and the toasts', async () => {
  const p = await h.openPage();
  const status = (s) => p.emit('update-status', { current_version: '1.46.0', manual: false, error: null, notes: null, ...s });
  await status({ state: 'downloading', version: '1.47.0' });
  assert.equal(await p.page.textContent('#update-card'), 'Downloading Kivo 1.47.0…');
  assert.equal(await p.page.isDisabled('#update-card'), true);
  assert.equal(await p.page.textContent('#menu-check-updates'), 'Downloading update…');
  await status({ state: 'ready', version: '1.47.0' });
  assert.equal(await p.page.textContent('#update-card'), 'Restart to update to 1.47.0');
  await status({ state: 'idle', error: 'The service could not be reached.' });
  assert.equal(await p.page.isHidden('#update-card'), true);
  assert.equal((await p.page.$$('.toast')).length, 0, 'a background error shows no toast');
  await status({ state: 'up_to_date', manual: true });
  assert.match(await p.page.textContent('#toasts'), /You’re on the latest version \(1\.46\.0\)\./);
  await status({ state: 'available', version: '1.47.0', manual: true, notes: '## New\n- **Faster.** <b>bold</b>' });
  await p.page.waitForSelector('#update-modal');
  assert.equal(await p.page.textContent('#update-modal .badge'), 'Ready to install · 1.47.0');
  assert.equal(await p.page.textContent('#update-modal h2'), 'What’s new in Kivo 1.47');
  assert.equal(await p.page.locator('#update-modal .release-notes b').count(), 0, 'notes are escaped');
  await p.page.click('#update-modal .button.primary');
  await eventually(() => p.commands('install_update').length, 'install_update');
  await p.emit('update-restart-blocked');
  assert.match(await p.page.textContent('#toasts'), /Finish your notes first/);
  assert.ok(p.commands('update_status').length === 1, 'asked once, after the listener');
  await p.close();
});

test('What\'s new shows once for a new version and to a signed-in member who has seen none, not after a first sign-in, never after a downgrade', async () => {
  const token = h.service.tokenFor('u-ada');
  const signedIn = { load_auth_token: () => ({ token, seq: 1 }) };
  const p = await h.openPage({ answers: signedIn, storage: { 'kivo.release_notes_seen': '1.45.0' } });
  await p.page.waitForSelector('#update-modal');
  assert.equal(await p.page.textContent('#update-modal .badge'), 'Updated to 1.46.0');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.release_notes_seen')), '1.46.0');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.$('#update-modal'), null);
  await p.page.evaluate(() => maybeShowWhatsNew());
  assert.equal(await p.page.$('#update-modal'), null, 'once per run');
  await p.close();

  const downgrade = await h.openPage({ answers: signedIn, storage: { 'kivo.release_notes_seen': '1.47.0' } });
  await downgrade.page.evaluate(() => maybeShowWhatsNew());
  assert.equal(await downgrade.page.$('#update-modal'), null);
  await downgrade.close();

  // A member signed in from an earlier run (the token outlived the page's storage) who has seen
  // no version yet is shown this one's notes, and the version is recorded.
  const unseen = await h.openPage({
    answers: signedIn,
    beforeLoad: ({ page }) => page.addInitScript(() => localStorage.removeItem('kivo.release_notes_seen')),
  });
  await unseen.page.waitForSelector('#update-modal');
  assert.equal(await unseen.page.textContent('#update-modal .badge'), 'Updated to 1.46.0');
  assert.equal(await unseen.page.evaluate(() => localStorage.getItem('kivo.release_notes_seen')), '1.46.0');
  await unseen.close();

  // The same with a sign-in in this run: the version is recorded and nothing shows.
  const fresh = await h.openPage({ storage: { 'kivo.release_notes_seen': '' } });
  await fresh.page.evaluate((token) => {
    signedInThisSession = true;
    tokenCache = token;
    return maybeShowWhatsNew();
  }, token);
  assert.equal(await fresh.page.$('#update-modal'), null);
  assert.equal(await fresh.page.evaluate(() => localStorage.getItem('kivo.release_notes_seen')), '1.46.0');
  await fresh.close();

  const q = await h.openPage();
  assert.equal(await q.page.evaluate(() => [versionNewer('1.10.0', '1.9.5'), versionNewer('1.2', '1.2.0')].join()), 'true,false');
  await q.close();
});

test('appearance: the stored theme applies and the menu item toggles it', async () => {
  const token = h.service.tokenFor('u-grace');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) }, storage: { 'kivo.theme': 'light' } });
  assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await p.page.textContent('#menu-appearance'), 'Dark appearance');
  await p.page.click('#account-button');
  await p.page.click('#menu-appearance');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.theme')), 'dark');
  assert.deepEqual(p.commands('set_window_theme').at(-1).args, { theme: 'dark' });
  await p.close();
});

test('preferences: one change per press while busy; a failed write shows the re-read state and the error', async () => {
  let enabled = false;
  let release;
  const p = await h.openPage({
    answers: {
      login_startup_status: () => ({ supported: true, enabled, requires_approval: false, status_unknown: false }),
      set_login_startup: () =>
        new Promise((resolve, reject) => {
          release = () => {
            enabled = true; // the system changed, yet the call reports a failure
            reject('Could not write the autostart entry.');
          };
        }),
    },
  });
  await p.page.keyboard.press('Control+Comma');
  await eventually(async () => (await p.page.textContent('#pref-login-switch')) === 'Off', 'the state');
  await p.page.click('#pref-login-switch');
  await p.page.click('#pref-login-switch', { force: true });
  await eventually(() => release, 'the write');
  assert.equal(p.commands('set_login_startup').length, 1);
  release();
  await eventually(async () => (await p.page.textContent('#pref-login-switch')) === 'On', 'the re-read');
  assert.equal(await p.page.textContent('#pref-login-status'), 'Couldn’t change start on login. Could not write the autostart entry.');
  await p.page.keyboard.press('Control+Comma');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pref-done');
  await p.close();

  const unsupported = await h.openPage({ answers: { login_startup_status: () => ({ supported: false, enabled: false, requires_approval: false, status_unknown: false }) } });
  await unsupported.page.evaluate(() => openDesktopPreferences());
  await eventually(async () => (await unsupported.page.textContent('#pref-login-status')).startsWith('This copy cannot register'), 'the text');
  assert.equal(await unsupported.page.isDisabled('#pref-login-switch'), true);
  await unsupported.close();
});

test('the chrome\'s dialogs hold the keyboard: focus inside, Tab kept in, Enter on the focused button, Escape closes, focus given back', async () => {
  const p = await openSignedIn(h);
  await p.page.waitForSelector('#account-button');
  // Preferences from the account menu, with the pointer: Enter presses Done, not the rail behind.
  await p.page.click('#user-well');
  await p.page.click('#account-menu [data-action="preferences"]');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pref-done');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.locator('#preferences').count(), 0);
  assert.equal(await p.page.evaluate(() => document.getElementById('app').classList.contains('rail-collapsed')), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'account-button');

  const cases = [
    ['Preferences from the account menu', '#preferences .dialog', async () => {
      await p.page.click('#user-well');
      await p.page.click('#account-menu [data-action="preferences"]');
    }, 'account-button'],
    ['Preferences by Ctrl+,', '#preferences .dialog', async () => {
      await p.page.focus('#new-note');
      await p.page.keyboard.press('Control+Comma');
    }, 'new-note'],
    ['What’s new from the version pill', '#update-modal .dialog', async () => {
      await p.page.waitForSelector('#whats-new:not([hidden])');
      await p.page.focus('#whats-new');
      await p.page.keyboard.press('Enter');
    }, 'whats-new'],
    ['the captures that couldn’t sync', '#failed-captures', async () => {
      await p.page.focus('#new-note');
      await p.page.evaluate(() => showFailedCaptures());
    }, 'new-note'],
  ];
  for (const [name, dialog, open, back] of cases) {
    await open();
    // A click on the backdrop leaves the focus behind the dialog: Tab brings it back in.
    if (name.endsWith('Ctrl+,')) await p.page.mouse.click(5, 5);
    const seen = await dialogKeyboard(p, dialog);
    assert.deepEqual(seen, { startsInside: !name.endsWith('Ctrl+,'), trapped: true, gone: true, focus: back }, name);
  }
  await p.close();
});

test('a dialog opened with the pointer shows the focus ring from the first Tab on, both ways round', async () => {
  const p = await openSignedIn(h);
  await p.page.waitForSelector('#account-button');
  for (const key of ['Tab', 'Shift+Tab']) {
    await p.page.click('#user-well');
    await p.page.click('#account-menu [data-action="preferences"]');
    await p.page.waitForSelector('#preferences .dialog');
    await p.page.keyboard.press(key);
    assert.deepEqual(await p.page.evaluate(() => ({ inside: !!document.activeElement.closest('#preferences'), ring: document.activeElement.matches(':focus-visible') })), { inside: true, ring: true }, key);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, document.activeElement.matches(':focus-visible')]), ['account-button', true], key + ', then Escape');
  }
  await p.close();
});

test('preferences: each microphone choice reads on one line beside its own button, at both window sizes', async () => {
  const p = await h.openPage();
  await p.page.evaluate(() => openDesktopPreferences());
  for (const size of [{ width: 1360, height: 860 }, { width: 760, height: 560 }]) {
    await p.page.setViewportSize(size);
    const options = await p.page.$$eval('#preferences .pref-option', (labels) => labels.map((label) => {
      const words = document.createRange();
      words.selectNodeContents(label);
      words.setStartAfter(label.querySelector('input'));
      const lines = [...words.getClientRects()].filter((r) => r.width > 0);
      const button = label.querySelector('input').getBoundingClientRect();
      const middle = button.top + button.height / 2;
      return {
        text: words.toString().trim(),
        lines: lines.length,
        beside: lines.length > 0 && middle >= lines[0].top && middle <= lines[0].bottom && button.right <= lines[0].left,
      };
    }));
    assert.deepEqual(options, [
      { text: 'Automatic', lines: 1, beside: true },
      { text: 'Same as system', lines: 1, beside: true },
    ], `${size.width} x ${size.height}`);
  }
  await p.close();
});

test('the member record draws the vault chip and the allowed account entries; a dismissed chip stays away', async () => {
  const token = h.service.tokenFor('u-ada'); // eligible, not connected, Granola import allowed
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  await eventually(() => p.page.$('#dweln-slot .dweln-chip.connect'), 'the Connect chip');
  assert.equal(await p.page.getAttribute('#dweln-slot a', 'href'), h.service.origin + '/me/integrations');
  const hiddenItems = () => p.page.$$eval('#account-menu [data-action]', (items) => items.filter((i) => i.hidden).map((i) => i.dataset.action));
  assert.deepEqual(await hiddenItems(), ['fluency', 'goals']);
  await p.page.click('#dweln-slot .dweln-dismiss');
  assert.equal(await p.page.$('#dweln-slot .dweln-chip'), null);
  const dismissedAt = await p.page.evaluate(() => localStorage.getItem('kivo.dweln_tip_dismissed_at'));
  await p.close();

  const again = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) }, storage: { 'kivo.dweln_tip_dismissed_at': dismissedAt } });
  await eventually(async () => (await again.page.textContent('#member-name')) === 'Ada Lovelace', 'the member');
  assert.equal(await again.page.$('#dweln-slot .dweln-chip'), null);
  await again.close();

  const grace = h.service.tokenFor('u-grace'); // connected with saving on
  const q = await h.openPage({ answers: { load_auth_token: () => ({ token: grace, seq: 1 }) } });
  await eventually(() => q.page.$('#dweln-slot .dweln-chip.green'), 'the Connected chip');
  assert.equal(await q.page.textContent('#dweln-slot .dweln-chip'), '· Connected');
  assert.equal(await q.page.$('#dweln-slot .dweln-dismiss'), null);
  await q.close();
});

test('views: one active at a time; a meeting opened from Action items marks it and labels Back', async () => {
  const token = h.service.tokenFor('u-ada');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  const rail = () => p.page.evaluate(() => ({
    current: [...document.querySelectorAll('[data-nav][aria-current="page"]')].map((item) => item.dataset.nav),
    titles: [...document.querySelectorAll('.rail-item[data-nav]')].map((item) => item.title),
  }));
  // Home is lit from the start; an open rail names its items without tooltips.
  assert.deepEqual(await rail(), { current: ['home'], titles: ['', '', ''] });
  await p.page.click('[data-nav="actions"]');
  await p.page.evaluate(() => switchView('detail'));
  const seen = await p.page.evaluate(() => ({
    view: document.getElementById('app').dataset.view,
    active: [...document.querySelectorAll('section.view')].filter((s) => !s.hidden).map((s) => s.dataset.view),
    current: document.querySelector('[data-nav][aria-current="page"]').dataset.nav,
    back: document.getElementById('detail-back').textContent,
  }));
  assert.deepEqual(seen, { view: 'detail', active: ['detail'], current: 'actions', back: 'Action items' });
  await p.page.click('#detail-back');
  assert.equal(await p.page.evaluate(() => document.getElementById('app').dataset.view), 'actions');
  await p.page.click('[data-nav="library"]');
  assert.equal(await p.page.textContent('#library-subtitle'), 'Reusable agendas. Build your own, borrow one the workspace shares, or start from Kivo’s library.');
  await p.page.click('#rail-collapse');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.rail_collapsed')), '1');
  assert.deepEqual((await rail()).titles, ['Meetings', 'Action items', 'Library'], 'a collapsed rail names its icons');
  await p.page.click('#brand');
  assert.equal(await p.page.evaluate(() => document.getElementById('app').classList.contains('rail-collapsed')), false);
  assert.equal(await p.page.evaluate(() => document.getElementById('app').dataset.view), 'templates', 'expanding does not navigate');
  assert.deepEqual(p.problems, []);
  await p.close();
});

// Back is named after the place it returns to: the space, folder or series the meeting was opened
// from, not the kind of view.
test('views: Back on a meeting names the space, folder or series it returns to', async () => {
  const token = h.service.tokenFor('u-ada');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  await p.page.waitForFunction(() => capturesLoaded && seriesList.length > 0 && !!folderSpaces);
  const firstRow = (host) => p.page.evaluate((css) => document.querySelector(css).dataset.id, host + ' .meeting-row[data-id]');
  const cases = [
    { from: 'the meetings list', open: () => p.page.evaluate(() => switchView('meetings')), rows: '#captures-list', back: 'All meetings', returns: 'meetings' },
    { from: 'My notes', open: () => p.page.evaluate(() => openFolderSpace('private')), rows: '#captures-list', back: 'My notes', returns: 'meetings' },
    { from: 'the workspace’s space', open: () => p.page.evaluate(() => openFolderSpace('workspace')), rows: '#captures-list', back: 'Analytical Engines', returns: 'meetings' },
    {
      from: 'a folder',
      open: async () => {
        await p.page.evaluate(() => openFolder(folderSpaces.flatMap((space) => space.folders).find((folder) => folder.count > 0).id));
        await p.page.waitForSelector('section[data-view="folder"] .meeting-row[data-id]');
      },
      rows: 'section[data-view="folder"]',
      back: () => p.page.evaluate(() => folderCurrent.folder.name),
      returns: 'folder',
    },
    {
      from: 'a series hub',
      open: async () => {
        await p.page.evaluate(() => openSeriesHub(seriesList[0].id, 1));
        await p.page.waitForSelector('section[data-view="series"] .meeting-row[data-id]');
      },
      rows: 'section[data-view="series"]',
      back: () => p.page.evaluate(() => seriesHubData.title),
      returns: 'series',
    },
  ];
  for (const c of cases) {
    await p.page.evaluate(() => switchView('home'));
    await c.open();
    await eventually(() => p.page.$(c.rows + ' .meeting-row[data-id]'), 'rows in ' + c.from);
    const id = await firstRow(c.rows);
    await p.page.evaluate((meeting) => openCapture(meeting), id);
    const back = typeof c.back === 'function' ? await c.back() : c.back;
    assert.ok(back, c.from);
    assert.equal(await p.page.textContent('#detail-back'), back, c.from);
    await p.page.click('#detail-back');
    assert.equal(await p.page.evaluate(() => currentView()), c.returns, c.from);
    await p.page.evaluate(() => clearCaptureSpace());
  }
  // A series opened from a space's meeting names that space on its own Back, at once: the hub
  // last drawn stays on screen while it reloads (held here), and its Back is already the new one.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await p.page.route('**/api/desktop/v1/series/**', async (route) => {
    await held;
    await route.continue();
  });
  await p.page.evaluate(() => openFolderSpace('private'));
  await p.page.evaluate(() => openSeriesHub(seriesList[0].id, 1));
  await p.page.waitForSelector('section[data-view="series"] .series-head');
  assert.equal(await p.page.textContent('#series-back'), 'My notes');
  release();
  await p.close();
});

// The search dropdown closes on every view switch, whatever made it: the tray, a notification
// opening a meeting, a link of the page taken with the keyboard.
test('views: a view switch from the tray, a notification or a link closes the search', async () => {
  const token = h.service.tokenFor('u-ada');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  await p.page.waitForFunction(() => capturesLoaded);
  const meeting = await p.page.evaluate(() => String(capturesCache.find((row) => row.has_summary).id));
  const switches = {
    'the tray’s Action items': () => p.emit('tray-open', 'actions'),
    'a reminder’s meeting': () => p.emit('tray-open-meeting', meeting),
    'Home’s All meetings link': () => p.page.evaluate(() => document.querySelector('section.recent .pane-head .link-button').click()),
  };
  for (const [name, change] of Object.entries(switches)) {
    await p.page.evaluate(() => switchView('home'));
    await p.page.focus('#search');
    await p.page.keyboard.type('sync');
    await p.page.waitForSelector('#search-dropdown:not([hidden])');
    const before = await p.page.evaluate(() => currentView());
    await change();
    await eventually(async () => (await p.page.evaluate(() => currentView())) !== before, name + ' switched the view');
    assert.deepEqual(await p.page.evaluate(() => ({
      open: !document.querySelector('#search-dropdown').hidden,
      text: document.querySelector('#search').value,
      focused: document.activeElement === document.querySelector('#search'),
    })), { open: false, text: '', focused: false }, name);
  }
  await p.close();
});

test('the recorder and call-banner pages load cleanly and follow the stored appearance', async () => {
  for (const page of ['recorder.html', 'call-banner.html']) {
    const p = await h.openPage({ page, storage: { 'kivo.theme': 'light' } });
    await p.page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await p.page.evaluate(() => {
      localStorage.setItem('kivo.theme', 'dark');
      window.dispatchEvent(new StorageEvent('storage', { key: 'kivo.theme' }));
    });
    assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), 'dark', page);
    assert.deepEqual(p.problems, [], page);
    await p.close();
  }
});

test('a web link opens the browser once, whether or not it has its own handler', async () => {
  const token = h.service.tokenFor('u-ada'); // eligible for the vault, not connected
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  const links = {
    'the vault’s Connect chip': { show: () => {}, css: '#dweln-slot .dweln-chip.connect', url: '/me/integrations' },
    'Build one in Templates': { show: () => p.page.evaluate(() => switchView('templates')), css: '#templates-build', url: '/me/templates' },
    'a plain link of the page': {
      show: () => p.page.evaluate(() => document.querySelector('#main').prepend(el('a', { id: 'plain-link', href: 'https://example.com/plain', text: 'plain' }))),
      css: '#plain-link',
      url: 'https://example.com/plain',
    },
  };
  for (const [name, link] of Object.entries(links)) {
    await link.show();
    await p.page.waitForSelector(link.css);
    p.bridge.opened.length = 0;
    await p.page.click(link.css);
    await p.page.waitForTimeout(100);
    assert.deepEqual(p.bridge.opened.map((url) => url.endsWith(link.url)), [true], name);
  }
  await p.close();
});

test('the page hands the browser only web links; any other scheme is refused in the page, in the words of a link that could not open', async () => {
  const p = await openSignedIn(h);
  const browser = 'Couldn’t open that link — copy it into your browser.';
  // [the link, whether the browser gets it, what the member is told when it does not]
  const cases = [
    ['https://example.com/recap', true],
    ['HTTP://example.com/upper', true],
    ['mailto:ada@example.com', false, 'Couldn’t open that email link — write to ada@example.com from your email program.'],
    ['MAILTO:grace%40example.com?subject=Recap', false, 'Couldn’t open that email link — write to grace@example.com from your email program.'],
    ['mailto:', false, 'Couldn’t open that email link — write from your email program instead.'],
    ['file:///etc/passwd', false, browser],
    ['javascript:alert(1)', false, browser],
    ['kivo-desktop://auth?code=x&state=y', false, browser],
    ['ftp://example.com/notes.txt', false, browser],
    ['', false, browser],
  ];
  for (const [url, opens, told] of cases) {
    p.bridge.opened.length = 0;
    await p.page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((toast) => toast.remove()));
    await p.page.evaluate((link) => openExternal(link), url);
    assert.deepEqual({ opened: p.bridge.opened, told: await toasts(p) }, { opened: opens ? [url] : [], told: opens ? [] : [told] }, url);
  }
  await p.close();
});

test('a click on a link to anything but the web keeps the page and says why: a talking point’s mailto link, and file, relative, ftp and own-scheme links', async () => {
  // Any participant can write a mailto link into a talking point; the sanitiser keeps it.
  const meeting = workspaceMeetings(h).find((m) => m.talking_points.length >= 1);
  const point = meeting.talking_points[0];
  const written = point.body_html;
  point.body_html = '<p>Ask <a href="mailto:ada@example.com">Ada</a> before Friday</p>';
  const p = await openSignedIn(h);
  try {
    await p.page.evaluate((id) => openCapture(id, null, { tab: 'agenda' }), meeting.id);
    const mail = `#detail-pane-agenda .tp-row[data-id="${point.id}"] .tp-body a`;
    await p.page.waitForSelector(mail);
    // What the web view does with a click whose default went through: it leaves for the address.
    await p.page.evaluate(() => window.addEventListener('click', (event) => (window.__leftFor = event.defaultPrevented ? null : event.target.closest('a')?.href)));
    const page = p.page.url();
    const browser = 'Couldn’t open that link — copy it into your browser.';
    const links = [['the talking point’s mailto link', mail, 'Couldn’t open that email link — write to ada@example.com from your email program.']];
    for (const href of ['file:///etc/passwd', 'elsewhere.html', '#top', 'ftp://example.com/notes.txt', 'kivo-desktop://auth?code=x&state=y']) {
      const id = 'link-' + links.length;
      await p.page.evaluate(([id, href]) => document.querySelector('#detail-pane-agenda').prepend(el('a', { id, href, text: href })), [id, href]);
      links.push([href, '#' + id, browser]);
    }
    for (const [name, css, told] of links) {
      p.bridge.opened.length = 0;
      await p.page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((toast) => toast.remove()));
      await p.page.click(css);
      assert.deepEqual({
        left: await p.page.evaluate(() => window.__leftFor ?? null),
        at: p.page.url(),
        opened: p.bridge.opened,
        told: await toasts(p),
      }, { left: null, at: page, opened: [], told: [told] }, name);
    }
  } finally {
    point.body_html = written;
    await p.close();
  }
});
