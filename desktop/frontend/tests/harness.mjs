// Page-test harness: the front end's pages as the build makes them (scripts joined, integrity
// attributes written), served with the same content security policy, in Debian's Chromium driven by
// playwright-core, with a recording stand-in for the desktop bridge and the local fake service.
//
//   const h = await startHarness();              // browser, asset server and fake service
//   startHarness({ service: h.service, browser: h.browser })   // another origin, same peers
//   const page = await h.openPage({ answers });  // index.html with a fresh bridge and storage
//   page.bridge.calls, page.emit(name, payload), page.problems (console errors, refusals)
//   page.close() fails the test when the page threw a ReferenceError (a call to a name no script
//   defines) or handed null or undefined to the DOM's own append and its kin (shown as text)
//   openPage({ beforeLoad: async ({ page, context }) => ... }) runs before the first navigation
//   openPage({ locale: 'en-US' }) the member's locale (en-GB unless given)
//   (page.clock.install, init scripts that stand for the shell's own)
//   await h.close();

import { createServer } from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

// Chromium keeps its profile and certificate store in HOME: never the caller's own.
import '../../../tools/test-env/home_guard.mjs';

import { buildConfig } from '../tools/generate_app_config.mjs';
import { RUN_KEY_HEADER, readRunKey } from '../../../tools/fake-service/run-key.mjs';
import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { clockPinned, restartPinnedClock, testNow } from '../../../tools/test-env/pinned_clock.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const CONTENT_TYPES = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  woff2: 'font/woff2',
  svg: 'image/svg+xml',
  md: 'text/markdown; charset=utf-8',
  json: 'application/json',
};

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Pages of one site share a renderer process, so a case's page joins the one the file's earlier
  // cases used instead of starting a process of its own (most of what opening a page costs).
  '--process-per-site',
];

async function serveAssets({ serviceOrigin }) {
  const { assets, policy } = buildConfig({
    frontend,
    'service-origin': serviceOrigin,
    'speech-origin': serviceOrigin.replace(/^https:/, 'wss:'),
  });
  const server = createServer((request, response) => {
    const key = new URL(request.url, 'http://127.0.0.1').pathname;
    const content = assets.get(key);
    if (!content) {
      response.writeHead(404, { 'Content-Security-Policy': policy });
      response.end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(key).slice(1)] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    response.end(content);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}`, policy };
}

// The DOM's own append and its kin write a null or undefined child as the text "null" or
// "undefined" (the page's `appendPresent`, which `el` uses, skips them), so each such call is
// reported.
const NULL_CHILD = '[null child]';
function nullChildGuard(marker) {
  const kin = [
    [Element.prototype, ['append', 'prepend', 'replaceChildren', 'before', 'after', 'replaceWith']],
    [DocumentFragment.prototype, ['append', 'prepend', 'replaceChildren']],
    [CharacterData.prototype, ['before', 'after', 'replaceWith']],
  ];
  for (const [proto, names] of kin) {
    for (const name of names) {
      const original = proto[name];
      proto[name] = function (...nodes) {
        if (nodes.some((node) => node === null || node === undefined)) {
          const caller = (new Error().stack || '').split('\n')[2] || '';
          console.error(`${marker} ${name} was given ${nodes.map((node) => (node === null || node === undefined ? String(node) : 'a node')).join(', ')} ${caller.trim()}`);
        }
        return original.apply(this, nodes);
      };
    }
  }
}

// The stand-in for the shell's bridge, defined before the page's scripts as the shell's is. Every
// call goes to the test through one binding; events come back through window.__kivoDeliver.
function bridgeShim() {
  const listeners = new Map();
  let nextId = 1;
  const call = (kind, name, args) =>
    window.__kivoBridge({ kind, name, args: args === undefined ? {} : args }).then((answer) => {
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer ? answer.value : undefined;
    });
  window.__kivoDeliver = (name, payload) => {
    for (const handler of listeners.get(name)?.values() ?? []) handler({ event: name, payload });
  };
  window.kivo = {
    invoke: (command, args) => call('invoke', command, args),
    event: {
      listen(name, handler) {
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return Promise.resolve(() => listeners.get(name)?.delete(id));
      },
      emit: (name, payload) => call('emit', name, payload),
    },
    app: { getVersion: () => call('version', 'getVersion') },
    opener: { openUrl: (url) => call('open', 'openUrl', { url }) },
    window: { startDragging: () => call('window', 'startDragging') },
  };
}

// Backend answers every test starts from: a signed-out machine whose credential store works.
export function defaultAnswers() {
  let applied = 0;
  return {
    app_platform: () => 'windows',
    new_note_hotkey_live: () => true,
    load_auth_token: () => ({ token: null, seq: applied }),
    store_auth_token: ({ seq }) => {
      if (seq <= applied) return { stored: false, stale: true, seq: applied };
      applied = seq;
      return { stored: true, stale: false, seq };
    },
    clear_auth_token: ({ seq }) => {
      if (seq > applied) applied = seq;
      return applied;
    },
    take_pending_auth: () => null,
    start_slack_auth: () => {
      throw 'unsupported';
    },
    pending_captures: () => [],
    update_status: () => null,
  };
}

// The clock the pages start from (the wall clock unless KIVO_TEST_NOW pins it): a case that works
// out what a page shows today reads it, not this process's Date.
export { testNow };

// Pages open in this process, whichever harness opened them: none open means the next one starts a case.
let openPages = 0;

// Under KIVO_TEST_NOW every case starts at the pinned time, not only a file's first minute: the run's
// clock (the stand-in's, and the one a case reads through testNow to work out what the page shows)
// goes back to it before each case.
if (clockPinned) beforeEach(() => restartPinnedClock());

export async function startHarness(options = {}) {
  const service = options.service ?? (await startFakeService());
  const serviceOrigin = options.builtInOrigin ?? 'https://localhost:8443';
  const assets = await serveAssets({ serviceOrigin });
  // A file's cases share one browser; a second harness in the same file may borrow it too.
  const browser = options.browser ?? (await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS }));

  // One browser context per locale is shared by the file's cases, one case at a time: each case
  // gets a page of its own (its own bindings, init scripts, clock, routes and listeners) and starts
  // from empty storage. A keeper page holds the site's renderer process between cases; it is opened
  // when the first case's page closes and the context stays, so a context that a case retires never
  // pays for one (opening it is a good part of what a fresh context costs on a busy machine). A case
  // that reaches for the context itself (permissions, context-wide scripts, the clock, which
  // Playwright keeps per context) retires it when it closes; a page opened while another case's page
  // is still open gets a context of its own, as before.
  const shared = new Map();
  const contextOptions = (locale) => ({ ignoreHTTPSErrors: true, viewport: { width: 1360, height: 860 }, locale });

  // With KIVO_TEST_NOW set, every context's clock starts at the run's clock (where the stand-in's
  // is) and runs on; a context kept from an earlier case is set to it as a case opens its first
  // page. A case
  // that installs a clock of its own keeps its time; one that installs without a time gets the
  // run's instead of the wall clock's, so the page and the stand-in still agree on the day.
  // `onClockCall` hears every clock call a case makes.
  const setPinnedTime = new WeakMap();
  async function newContext(locale, onClockCall = () => {}) {
    const context = await browser.newContext(contextOptions(locale));
    if (clockPinned) {
      await context.clock.install({ time: testNow() });
      setPinnedTime.set(context, context.clock.setSystemTime.bind(context.clock));
    }
    for (const name of ['install', 'setFixedTime', 'setSystemTime', 'pauseAt', 'fastForward', 'runFor', 'resume']) {
      const original = context.clock[name].bind(context.clock);
      context.clock[name] = (...args) => {
        onClockCall();
        if (name === 'install' && clockPinned && args[0]?.time === undefined) args = [{ ...args[0], time: testNow() }];
        return original(...args);
      };
    }
    return context;
  }

  async function leaseContext(locale) {
    let pool = shared.get(locale);
    if (pool && pool.leased) return null;
    if (pool && pool.tainted) {
      shared.delete(locale);
      await pool.context.close();
      pool = null;
    }
    if (!pool) {
      const made = { context: null, leased: false, tainted: false, kept: false };
      // page.clock is the context's clock, and an installed one stays for every later page.
      made.context = await newContext(locale, () => {
        made.tainted = true;
      });
      shared.set(locale, made);
      pool = made;
    }
    pool.leased = true;
    return pool;
  }

  // `locale` is the member's: the page writes every date and time in it (British English unless a
  // test says otherwise, so that expected texts do not depend on the machine's own language).
  async function openPage({ answers = {}, storage = {}, version = '1.46.0', page: pageName = 'index.html', apiOverride = true, waitReady = true, beforeLoad, locale = 'en-GB' } = {}) {
    const caseStarts = openPages === 0;
    openPages++;
    const pool = await leaseContext(locale);
    const context = pool ? pool.context : await newContext(locale);
    if (clockPinned && caseStarts) await setPinnedTime.get(context)?.(testNow());
    const contextOf = () => {
      if (pool) pool.tainted = true;
      return context;
    };
    const page = await context.newPage();
    const table = { ...defaultAnswers(), ...answers };
    const bridge = { calls: [], emits: [], opened: [], table };
    const problems = [];
    await page.exposeBinding('__kivoBridge', async (_source, { kind, name, args }) => {
      if (kind === 'version') return { value: version };
      if (kind === 'open') {
        bridge.opened.push(args.url);
        return { value: null };
      }
      if (kind === 'window') {
        bridge.calls.push({ kind, name });
        return { value: null };
      }
      if (kind === 'emit') {
        bridge.emits.push({ name, payload: args });
        return { value: null };
      }
      bridge.calls.push({ command: name, args });
      const answer = table[name];
      if (answer === undefined) return { error: `Command ${name} not found` };
      try {
        return { value: (await (typeof answer === 'function' ? answer(args) : answer)) ?? null };
      } catch (error) {
        return { error: typeof error === 'string' ? error : String(error?.message ?? error) };
      }
    });
    await page.addInitScript(bridgeShim);
    await page.addInitScript(nullChildGuard, NULL_CHILD);
    // What's new has been seen for this version unless a test says otherwise. The first document of
    // the page starts from this storage alone (an earlier case's page left its own in the context);
    // a reload keeps what the page wrote since.
    const seeded = {
      'kivo.release_notes_seen': version,
      ...(apiOverride ? { 'kivo.api_base': service.origin } : {}),
      ...storage,
    };
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, seeded);
    const nullChildren = [];
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      if (message.text().startsWith(NULL_CHILD)) nullChildren.push(message.text().slice(NULL_CHILD.length + 1));
      problems.push('console: ' + message.text() + ' ' + (message.location()?.url ?? ''));
    });
    // A name the page calls but no script defines stops that handler where it stands, so a test
    // that never looks at `problems` still fails on it when it closes the page.
    const undefinedNames = [];
    page.on('pageerror', (error) => {
      problems.push('page error: ' + error.message);
      if (error.name === 'ReferenceError') undefinedNames.push(error.message);
    });
    page.on('requestfailed', (request) => problems.push('refused: ' + request.url() + ' ' + request.failure()?.errorText));
    if (beforeLoad) await beforeLoad({ page, get context() { return contextOf(); } });
    await page.goto(`${assets.base}/${pageName}`);
    if (pageName === 'index.html' && waitReady) await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    return {
      page,
      get context() {
        return contextOf();
      },
      bridge,
      problems,
      emit: (name, payload) => page.evaluate(([n, p]) => window.__kivoDeliver(n, p), [name, payload]),
      commands: (name) => bridge.calls.filter((call) => call.command === name),
      async close() {
        openPages--;
        if (!pool) await context.close();
        else if (pool.tainted) {
          await page.close();
          pool.leased = false;
          if (shared.get(locale) === pool) shared.delete(locale);
          await context.close();
        } else {
          // The keeper opens while this page still holds the renderer, so the process stays.
          if (!pool.kept) {
            pool.kept = true;
            await (await context.newPage()).goto(`${assets.base}/dweln-mark.svg`);
          }
          await page.close();
          pool.leased = false;
        }
        if (undefinedNames.length) throw new Error('the page called what no script defines: ' + undefinedNames.join('; '));
        if (nullChildren.length) throw new Error('the page wrote "null" or "undefined" as text: ' + [...new Set(nullChildren)].join('; '));
      },
    };
  }

  return {
    service,
    browser,
    assets,
    openPage,
    async close() {
      for (const pool of shared.values()) await pool.context.close();
      shared.clear();
      if (!options.browser) await browser.close();
      await new Promise((resolve) => assets.server.close(resolve));
      if (!options.service) await service.close();
    },
  };
}

// Polls `check` until it answers something truthy (a page or a service settles asynchronously).
// The bound only turns a condition that never comes into a failure: like Playwright's own waits it
// is generous, so that a slow or busy machine only makes a test take longer.
export async function eventually(check, what = 'condition', timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Stops the page's installed clock (page.clock.install lets it run on with the wall clock) a moment
// ahead, so that from here on only the test moves it: a busy machine cannot add seconds of its own
// between two steps of a test that counts time. The clock runs on while the moment is read, so on a
// slow machine it may already be past when the pause arrives: then a later one is taken.
export async function pauseClock(p) {
  for (;;) {
    try {
      await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 1000));
      return;
    } catch (error) {
      if (!/to the past/.test(String(error?.message))) throw error;
    }
  }
}

// What the system browser does with a sign-in URL that the shell opened for the page (the shell
// signs it with the run's key; this sends the key itself): `service` answers with the desktop
// link, whose code and state the shell hands to the page as the auth-token event.
export function visitSignIn(url, service) {
  const headers = { [RUN_KEY_HEADER]: readRunKey(service.runKeyFile) };
  return new Promise((resolve, reject) => {
    https
      // A connection of its own, never one the stand-in may be closing after its keep-alive time.
      .get(url, { rejectUnauthorized: false, headers, agent: false }, (response) => {
        response.resume();
        const link = new URL(response.headers.location);
        resolve({ code: link.searchParams.get('code'), state: link.searchParams.get('state') });
      })
      .on('error', reject);
  });
}

// Chooses a date ("YYYY-MM-DD", or "" to clear an optional one) in the page's date chooser, as a
// member does: the day, the month and the year from their lists.
export async function chooseDate(p, chooser, date) {
  const [year, month, day] = date ? date.split('-').map((part) => String(Number(part))) : ['', '', ''];
  for (const [part, value] of [['day', day], ['month', month], ['year', year]]) await p.page.selectOption(`${chooser} [data-date-part="${part}"]`, value);
}
