// A link to anything but the web never replaces the app, in the real kivo-desktop driven through
// WebKitWebDriver: a talking point's mailto link (as the service sends it) and a file link, clicked
// with the pointer, are refused by the page in words; a script that sends the page to such an
// address is kept in place by the shell. Each time the page that was there stays, with its state.
//
//   tools/test-env/run node --test desktop/frontend/e2e/links_flow.test.mjs
//   with KIVO_DESKTOP set (CTest sets it)

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startDriver } from '../../../tools/e2e/webdriver.mjs';
import { endProgramEnv, installBrowser, openProgram, signInThroughBrowser, startStandIn, until } from './program_env.mjs';

const program = process.env.KIVO_DESKTOP;
const REFUSED = 'Couldn’t open that link — copy it into your browser.';
const KEPT = /^\[kivo\] the page stays: it was kept from leaving for a [a-z]+: address$/gm;

let env;
let stderrFile;
let meeting;
let point;

before(async () => {
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE, 'needs KIVO_DESKTOP inside tools/test-env/run');
  env = await startStandIn('links-flow-');
  // Any participant can write a mailto link into a talking point; the service sends it as written.
  meeting = env.service.workspace.of('u-ada').meetings.find((m) => m.talking_points.length >= 1);
  point = meeting.talking_points[0];
  point.body_html = '<p>Ask <a href="mailto:ada@example.com">Ada</a> before Friday</p>';
  installBrowser(env.dir, program);
  // The program as the driver starts it, with what it says on standard error kept in a file.
  stderrFile = path.join(env.dir, 'kivo-desktop.stderr');
  const wrapper = path.join(env.dir, 'kivo-desktop');
  writeFileSync(wrapper, `#!/bin/sh\nexec '${program}' "$@" 2>>'${stderrFile}'\n`, { mode: 0o755 });
  env.driver = await startDriver();
  env.session = await openProgram(env.driver, wrapper, env.service.origin);
  await signInThroughBrowser(env.session);
}, { timeout: 120000 });

after(() => env && endProgramEnv(env));

const keptLines = () => {
  try {
    return readFileSync(stderrFile, 'utf8').match(KEPT) ?? [];
  } catch {
    return [];
  }
};

// Marks the page that is there now; `stays()` answers whether that same page is still there, at its
// own address, or what is there instead.
async function markPage(mark) {
  const address = await env.session.execute('window.__kivoLinksMark = arguments[0]; return location.href;', [mark]);
  return async () => {
    const now = await env.session.execute('return { mark: window.__kivoLinksMark ?? null, address: location.href, text: document.body ? document.body.innerText.slice(0, 200) : "" };');
    return now.mark === mark && now.address === address ? true : now;
  };
}

test('a mailto link in a talking point and a file link, clicked: the page refuses them in words and stays', { timeout: 90000 }, async () => {
  const session = env.session;
  await session.execute("openCapture(arguments[0], null, { tab: 'agenda' }); return true;", [meeting.id]);
  const body = `#detail-pane-agenda .tp-row[data-id="${point.id}"] .tp-body`;
  await until('the talking point with its mailto link', () => session.execute('return !!document.querySelector(arguments[0]);', [body + ' a[href^="mailto:"]']), 30000);
  // A file link cannot come from the service (the sanitiser drops it), so it is put beside the other.
  await session.execute("document.querySelector(arguments[0]).append(el('a', { id: 'file-link', href: 'file:///etc/passwd', text: ' the file' })); return true;", [body]);
  const links = [
    ['the mailto link', body + ' a[href^="mailto:"]', 'Couldn’t open that email link — write to ada@example.com from your email program.'],
    ['the file link', '#file-link', REFUSED],
  ];
  for (const [name, css, refusal] of links) {
    await session.execute("document.querySelectorAll('#toasts .toast').forEach((toast) => toast.remove()); return true;");
    const stays = await markPage(name);
    await session.click(await session.find(css));
    const told = () => session.execute("return Array.from(document.querySelectorAll('#toasts .toast-text'), (t) => t.textContent);");
    // The page's words, or the page gone.
    await until(`${name}: the refusal or another page`, async () => (await stays()) !== true || (await told()).length > 0, 15000);
    assert.equal(await stays(), true, name);
    assert.deepEqual(await told(), [refusal], name);
  }
});

test('a script that sends the page to a file, a mailto or a web address: the page stays', { timeout: 90000 }, async () => {
  // The engine refuses a file address in the page itself; the shell refuses the others. Each list is
  // followed in turn, two timer turns apart (the engine deals with a location change first), and the
  // shell's refusal of the last address marks the moment the whole list was dealt with.
  for (const addresses of [['file:///', 'mailto:ada@example.com'], ['https://example.com/elsewhere']]) {
    const stays = await markPage(addresses.join(' '));
    const before = keptLines().length;
    const last = `a ${new URL(addresses.at(-1)).protocol} address`;
    await env.session.execute(`
      const follow = (left) => {
        if (!left.length) return;
        location.href = left[0];
        setTimeout(() => setTimeout(() => follow(left.slice(1)), 0), 0);
      };
      setTimeout(() => follow(arguments[0]), 0);
      return true;`, [addresses]);
    await until(`${addresses}: the shell's refusal or another page`, async () => keptLines().slice(before).some((line) => line.endsWith(last)) || (await stays()) !== true, 15000);
    assert.equal(await stays(), true, addresses.join(' '));
  }
});
