// Drives a program built on our GTK/WebKitGTK shell through WebKitWebDriver (Debian's
// webkit2gtk-driver) with plain W3C WebDriver over HTTP (Node's fetch). The driver starts the
// program itself with --automation; the program then hands its main web view to the session, so a
// test can read the page, click, and call the bridge as the page does.
//
// Run tests inside tools/test-env/run (Xvfb, private D-Bus with the keyring, temporary HOME): the
// driver and the program it starts inherit that environment.
//
//   import { startDriver } from '../../tools/e2e/webdriver.mjs';
//   const driver = await startDriver();
//   const session = await driver.newSession({ binary: '/path/kivo-desktop' });
//   assert.equal(await session.title(), 'Kivo');
//   assert.deepEqual(await session.invoke('app_platform'), { value: 'windows' });
//   await session.close();
//   await driver.stop();

import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { createServer } from 'node:net';

// The program and its web engine keep their data in HOME: never the caller's own.
import '../test-env/home_guard.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class WebDriverError extends Error {
  constructor(status, error, message) {
    super(`${error}: ${message}`);
    this.status = status;
    this.error = error;
  }
}

// No request of the driver waits longer: a program that stopped answering (or a driver stuck on it)
// fails the call with its name instead of holding the test until the runner gives up on it.
const REQUEST_LIMIT_MS = 90_000;

async function request(base, method, path, body) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
    });
  } catch (error) {
    if (error?.name === 'TimeoutError') throw new WebDriverError(0, 'timeout', `the driver did not answer ${method} ${path} within ${REQUEST_LIMIT_MS / 1000} s`);
    throw error;
  }
  const text = await response.text();
  const data = text ? JSON.parse(text) : {};
  if (!response.ok)
    throw new WebDriverError(response.status, data.value?.error ?? 'http', data.value?.message ?? text);
  return data.value;
}

// Asks the shown window titled `title` to close as its close button does (a WM_DELETE_WINDOW
// message), so the program's close handling runs; resolves true when such a window was found.
// `tool` is the kivo_x11_close_window program (KIVO_X11_CLOSE_WINDOW in CTest).
export async function closeWindowByTitle(title, tool = process.env.KIVO_X11_CLOSE_WINDOW) {
  try {
    await promisify(execFile)(tool, [title]);
    return true;
  } catch (error) {
    if (error.code === 1) return false;
    throw error;
  }
}

// Starts WebKitWebDriver on a free local port; resolves once it answers /status. With `target` (the
// "host:port" a running program's web engine serves automation on, its WEBKIT_INSPECTOR_SERVER)
// the driver's sessions open on that program instead of starting one.
export async function startDriver({ driverPath = 'WebKitWebDriver', timeoutMs = 20000, target = null } = {}) {
  const port = await freePort();
  const args = [`--port=${port}`, '--host=127.0.0.1', ...(target ? [`--target=${target}`] : [])];
  const child = spawn(driverPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    try {
      const status = await request(base, 'GET', '/status');
      if (status.ready !== false) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`WebKitWebDriver did not start: ${log}`);
    }
    await sleep(100);
  }
  return new Driver(base, child, () => log);
}

export class Driver {
  constructor(base, child, log) {
    this.base = base;
    this.child = child;
    this.log = log;
  }

  // Starts `binary` with `args` (plus --automation) and opens a session on its main web view.
  async newSession({ binary, args = [] }) {
    const value = await request(this.base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    });
    return new Session(this.base, value.sessionId, value.capabilities);
  }

  // Stops the driver. A program it started and that outlives it inherits the driver's output
  // pipes; letting go of our ends keeps such a program from holding this process open.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await Promise.race([exited, sleep(3000).then(() => this.child.kill('SIGKILL'))]);
    }
    this.child.stdout?.destroy();
    this.child.stderr?.destroy();
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  title() {
    return this.command('GET', '/title');
  }
  // {x, y, width, height} of the window in CSS pixels.
  windowRect() {
    return this.command('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }
  // WebDriver's "close window": the program's close handling runs, but the session counts the
  // window as gone even when the program only hid it; use closeWindowByTitle to keep driving it.
  closeWindow() {
    return this.command('DELETE', '/window');
  }
  windowHandles() {
    return this.command('GET', '/window/handles');
  }
  switchToWindow(handle) {
    return this.command('POST', '/window', { handle });
  }
  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }
  // `script` gets its arguments and, last, the callback that ends it: arguments[arguments.length - 1].
  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }
  async find(css) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: css });
    return element[ELEMENT];
  }
  displayed(element) {
    return this.command('GET', `/element/${element}/displayed`);
  }
  click(element) {
    return this.command('POST', `/element/${element}/click`, {});
  }
  // Presses the mouse on the element's centre and lets it go `holdMs` later, as a slow hand does.
  pressAndRelease(element, holdMs) {
    const origin = { [ELEMENT]: element };
    return this.command('POST', '/actions', {
      actions: [{
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pause', duration: holdMs },
          { type: 'pointerUp', button: 0 },
        ],
      }],
    });
  }
  text(element) {
    return this.command('GET', `/element/${element}/text`);
  }
  sendKeys(element, text) {
    return this.command('POST', `/element/${element}/value`, { text });
  }

  // Calls the bridge as the page does: {value} when the command answered, {error} with the text
  // the page would see when it was refused.
  invoke(command, args = {}) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.kivo.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error }));`,
      [command, args],
    );
  }

  // Runs `fn` (a function, or its source text) in the page with `args` and resolves with what its
  // promise resolves to; a rejection in the page rejects with the page's error text.
  async run(fn, ...args) {
    const answer = await this.executeAsync(
      `const done = arguments[arguments.length - 1];
       const fn = (${String(fn)});
       Promise.resolve().then(() => fn(...Array.from(arguments).slice(0, -1))).then(
         (value) => done({ value: value === undefined ? null : value }),
         (error) => done({ error: String(error && error.message ? error.message : error) }));`,
      args,
    );
    if (answer && 'error' in answer) throw new Error(`in the page: ${answer.error}`);
    return answer.value;
  }

  // Starts collecting every payload of `event` into the page's window.__kivoE2e[event]; read them
  // with heard(event).
  async record(event) {
    await this.execute(
      `const name = arguments[0];
       window.__kivoE2e = window.__kivoE2e || {};
       if (window.__kivoE2e[name]) return true;
       window.__kivoE2e[name] = [];
       return window.kivo.event.listen(name, (e) => window.__kivoE2e[name].push(e.payload)).then(() => true);`,
      [event],
    );
  }
  heard(event) {
    return this.execute('return (window.__kivoE2e && window.__kivoE2e[arguments[0]]) || [];', [event]);
  }

  // Resolves with the first payload of `event` after listening starts; `trigger` (optional) runs
  // once the page listens.
  async nextEvent(event, trigger) {
    await this.execute(
      `const name = arguments[0];
       window.__kivoE2e = window.__kivoE2e || {};
       window.__kivoE2e[name] = [];
       return window.kivo.event.listen(name, (e) => window.__kivoE2e[name].push(e.payload)).then(() => true);`,
      [event],
    );
    if (trigger) await trigger();
    return this.waitFor(`const seen = window.__kivoE2e[arguments[0]]; return seen.length ? seen[0] : undefined;`, [
      event,
    ]);
  }

  // Polls `script` until it returns something other than undefined or null.
  async waitFor(script, args = [], { timeoutMs = 15000, intervalMs = 50 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.execute(script, args);
      if (value !== undefined && value !== null) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await sleep(intervalMs);
    }
  }

  // Ends the session; the driver stops the program.
  // Ends the session. A program that does not quit when asked can leave the request open, so the
  // wait is bounded: the caller's driver.stop() then ends the driver and what it started.
  async close(timeoutMs = 10000) {
    let timer;
    try {
      await Promise.race([
        request(this.base, 'DELETE', `/session/${this.id}`),
        new Promise((resolve) => {
          timer = setTimeout(resolve, timeoutMs);
        }),
      ]);
    } catch {
      // the program may already be gone
    } finally {
      clearTimeout(timer);
    }
  }
}
