// The tray of the real kivo-desktop as a desktop panel sees it: a stand-in panel (the
// tray_panel_probe program) owns the StatusNotifierWatcher on the private session bus, the program
// starts through WebKitWebDriver, the agenda is pushed through the bridge as the page pushes it, and
// the icon's menu is read back over com.canonical.dbusmenu.
//
//   node --test tray_e2e.test.mjs   inside tools/test-env/run, with KIVO_DESKTOP and
//                                    KIVO_TRAY_PANEL_PROBE set (CTest sets them)

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { startDriver } from '../../../tools/e2e/webdriver.mjs';

const program = process.env.KIVO_DESKTOP;
const probePath = process.env.KIVO_TRAY_PANEL_PROBE;

// What a panel shows: dbusmenu marks a mnemonic with "_" and writes an underscore as "__".
const shown = (label) => label.replace(/_(_?)/g, '$1');
const visibleRows = (menu) => menu.rows.filter((row) => row.visible);

let panel;
let driver;
let session;

before(async () => {
  assert.ok(program, 'KIVO_DESKTOP names the program');
  assert.ok(probePath, 'KIVO_TRAY_PANEL_PROBE names the panel probe');
  panel = new Panel(probePath);
  await panel.line((l) => l.event === 'ready');
  driver = await startDriver();
  session = await driver.newSession({ binary: program });
  await session.waitFor('return document.documentElement.dataset.ready === "true" || undefined;');
});

after(async () => {
  await session?.close();
  await driver?.stop();
  panel?.stop();
});

test('the program registers its icon with the panel as "kivo-tray"', async () => {
  const registered = await panel.line((l) => l.event === 'registered');
  assert.ok(registered.bus, 'the icon names its bus connection');
  const menu = await panel.menu();
  assert.equal(menu.id, 'kivo-tray');
  assert.equal(menu.status, 'Active');
  // The panel names it "Kivo" and finds its image: an icon name inside the given theme folder.
  assert.equal(menu.title, 'Kivo');
  assert.equal(menu.icon_name, 'team.kivo.desktop');
  assert.ok(existsSync(path.join(menu.icon_theme_path, 'hicolor/256x256/apps/team.kivo.desktop.png')), JSON.stringify(menu));
  assert.ok(visibleRows(menu).length > 0, 'the icon has a menu from the start');
});

test('the agenda pushed through the bridge shows in the icon menu', async () => {
  const items = [
    { id: 'm0', title: 'Design crit', time: '9:30', group: 'Now', now: true, app: 'zoom', join_url: 'https://zoom.us/j/100' },
    { id: 'm1', title: 'R&D sync', time: '10:00', group: 'Today' },
    {
      id: 'm2',
      title: 'snake_case review',
      time: '11:30',
      group: 'Today',
      app: 'zoom',
      join_url: 'https://zoom.us/j/123',
    },
  ];
  assert.deepEqual(await session.invoke('set_tray_agenda', { items, more: 2, signedIn: true }), { value: null });

  const menu = await panel.menuWhen((m) => m.rows.some((row) => shown(row.label) === 'R&D sync'));
  const rows = visibleRows(menu).map((row) => ({ label: shown(row.label), type: row.type, enabled: row.enabled }));
  assert.deepEqual(rows.slice(0, 9), [
    // The meeting on now: two rows under its title, the first joins it (and takes notes), the
    // second opens it.
    { label: 'Now', type: 'standard', enabled: false },
    { label: 'Design crit', type: 'standard', enabled: true },
    { label: 'Design crit', type: 'standard', enabled: true },
    { label: '', type: 'separator', enabled: true },
    { label: 'Today', type: 'standard', enabled: false },
    { label: 'R&D sync', type: 'standard', enabled: true },
    { label: 'snake_case review', type: 'standard', enabled: true },
    { label: 'Join on Zoom', type: 'standard', enabled: true },
    { label: '2 more coming up…', type: 'standard', enabled: true },
  ]);
  // The underscore travels escaped, so the panel does not take it for a mnemonic.
  assert.ok(menu.rows.some((row) => row.label === 'snake__case review'));
  // X11 cannot keep a window out of a screen share, so the menu does not offer it.
  assert.deepEqual(visibleRows(menu).filter((row) => /screen share/i.test(shown(row.label))), []);
});

test('the overflow row opens Home and Action items opens its list, in the page', async () => {
  const view = () => session.execute('return currentView();');
  await panel.menuWhen((m) => m.rows.some((row) => shown(row.label) === '2 more coming up…'));
  // [the row, the view it opens]: the page starts on the view it landed on, so each row moves it.
  for (const [label, expected] of [['Action items', 'actions'], ['2 more coming up…', 'home'], ['Action items', 'actions']]) {
    const row = visibleRows(await panel.menu()).find((r) => shown(r.label) === label);
    assert.ok(row, 'the menu has ' + label);
    await panel.click(row.label);
    await session.waitFor(`return currentView() === ${JSON.stringify(expected)} || undefined;`);
    assert.equal(await view(), expected, 'after ' + label);
  }
});

test('the menu follows a sign-out and a sign-in from the page at once', async () => {
  const signInRow = (menu) => visibleRows(menu).some((row) => /^Sign in to Kivo/.test(shown(row.label)));
  await session.execute('logout(); return true;');
  await panel.menuWhen((m) => signInRow(m));
  await session.execute("applyToken('kvt_e2e_tray'); return true;");
  await panel.menuWhen((m) => !signInRow(m));
});

test('a refused push reaches the page as an error and leaves the menu as it was', async () => {
  const before = visibleRows(await panel.menu());
  const refused = await session.invoke('set_tray_agenda', { items: [{ title: 'No id' }] });
  assert.match(refused.error ?? '', /missing field `id`/);
  assert.deepEqual(visibleRows(await panel.menu()), before);
});
