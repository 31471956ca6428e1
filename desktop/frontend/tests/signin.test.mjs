// Sign-in, the bearer token and sign-out in a real browser against the fake service.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import { eventually, startHarness, visitSignIn } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

async function signIn(p, provider = '#signin-slack') {
  await p.page.click(provider);
  const url = await eventually(() => p.bridge.opened.at(-1), 'the browser hand-off');
  const payload = await visitSignIn(url, h.service);
  await p.emit('auth-token', payload);
  await eventually(() => p.commands('store_auth_token').length, 'the token store');
  return { url, payload };
}

test('a signed-out start shows the gate and tells the tray there is nothing to show', async () => {
  const p = await h.openPage({ answers: { set_meeting_reminders: () => null, set_tray_title: () => null } });
  assert.equal(await p.page.isVisible('#signin-gate'), true);
  await eventually(() => p.commands('set_tray_title').length, 'the title cleared');
  assert.deepEqual(p.commands('set_tray_agenda')[0]?.args, { items: [], more: 0, signedIn: false });
  assert.deepEqual(p.commands('set_meeting_reminders').map((c) => c.args), [{ reminders: [] }]);
  assert.deepEqual(p.commands('set_tray_title').map((c) => c.args), [{ title: null }]);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('sign-in hands off with the PKCE challenge, and the matching link signs in', async () => {
  h.service.reset();
  const p = await h.openPage();
  const { url } = await signIn(p);
  const sent = new URL(url);
  assert.equal(sent.origin + sent.pathname, h.service.origin + '/desktop/signin');
  assert.equal(sent.searchParams.get('ccm'), 'S256');
  assert.match(sent.searchParams.get('n'), /^[0-9a-f]{32}$/);
  const exchange = h.service.requests('token/exchange')[0].body;
  assert.match(exchange.code_verifier, /^[0-9a-f]{64}$/);
  const challenge = createHash('sha256').update(exchange.code_verifier).digest('base64url');
  assert.equal(sent.searchParams.get('cc'), challenge);

  const store = p.commands('store_auth_token')[0].args;
  assert.equal(h.service.state.tokens.get(store.token), 'u-ada');
  assert.equal(await p.page.isHidden('#signin-gate'), true);
  await eventually(async () => (await p.page.textContent('#member-name')) === 'Ada Lovelace', 'the member name');
  // Nonce and verifier are single use; the bearer is never in local storage.
  const kept = await p.page.evaluate(() => ({ ...localStorage }));
  assert.equal(kept['kivo.auth_nonce'], undefined);
  assert.equal(kept['kivo.auth_verifier'], undefined);
  assert.equal(kept['kivo.token'], undefined);
  assert.ok(!JSON.stringify(kept).includes(store.token));
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('after Sign in with …, the gate says to continue in the browser, or that it did not open, and copies the link', async () => {
  // [the opener fails, the line the gate shows]
  const cases = [
    [false, 'Continue in your browser. Kivo signs you in as soon as you’re done there.'],
    [true, 'Kivo couldn’t open your browser. Copy the sign-in link and open it in your browser to continue.'],
  ];
  for (const [fails, line] of cases) {
    const p = await h.openPage();
    await p.page.evaluate((failing) => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => {
        window.__copied.push(text);
      };
      if (failing) window.kivo.opener.openUrl = () => Promise.reject('no browser');
      else {
        const real = window.kivo.opener.openUrl;
        window.kivo.opener.openUrl = (url) => {
          window.__opened = url;
          return real(url);
        };
      }
    }, fails);
    assert.equal(await p.page.isVisible('#signin-waiting'), false);
    const cardTop = () => p.page.evaluate(() => document.querySelector('#signin-gate .gate-card').getBoundingClientRect().top);
    const top = await cardTop();
    await p.page.click('#signin-slack');
    await p.page.waitForSelector('#signin-waiting:not([hidden])');
    assert.equal(await p.page.textContent('#signin-waiting-text'), line);
    // The card grows downwards: the buttons stay where the pointer pressed them.
    assert.equal(await cardTop(), top);
    await p.page.click('#signin-copy');
    const copied = await eventually(() => p.page.evaluate(() => window.__copied[0]), 'the copied link');
    assert.match(copied, /\/desktop\/signin\?n=[0-9a-f]{32}&cc=[\w-]+&ccm=S256$/);
    if (!fails) assert.equal(copied, await p.page.evaluate(() => window.__opened), 'the link the browser got');
    await eventually(async () => (await p.page.locator('.toast-text', { hasText: 'Sign-in link copied.' }).count()) === 1, 'the copied toast');
    await p.close();
  }
});

test('a link whose state is not this device\'s is refused and the pending sign-in survives', async () => {
  const p = await h.openPage();
  await p.page.click('#signin-slack');
  const url = await eventually(() => p.bridge.opened.at(-1), 'the browser hand-off');
  const real = await visitSignIn(url, h.service);
  await p.emit('auth-token', { code: real.code, state: 'f'.repeat(32) });
  await eventually(async () => (await p.page.textContent('#signin-error')) === 'That sign-in didn’t match this device — sign in again.', 'the refusal');
  assert.equal(p.commands('store_auth_token').length, 0);
  // The member's own link still completes.
  await p.emit('auth-token', real);
  await eventually(() => p.commands('store_auth_token').length, 'the token store');
  await p.close();
});

test('a link waiting from start-up is taken once', async () => {
  h.service.reset();
  const p = await h.openPage();
  const first = p.commands('take_pending_auth').length;
  assert.equal(first, 1);
  await p.close();
});

test('a 401 for the current bearer shows the gate; sign-out revokes and clears in order', async () => {
  h.service.reset();
  const token = h.service.tokenFor('u-ada');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 4 }) } });
  await eventually(async () => (await p.page.textContent('#member-name')) === 'Ada Lovelace', 'the member');
  await p.page.click('#account-button');
  await p.page.click('[data-action="logout"]');
  await eventually(() => h.service.requests('token/revoke').length, 'the revoke');
  assert.equal(h.service.requests('token/revoke')[0].bearer, token);
  assert.equal(await p.page.isVisible('#signin-gate'), true);
  const clear = p.commands('clear_auth_token').at(-1).args;
  assert.ok(clear.seq > 4, 'the clear is newer than the stored sequence');
  assert.deepEqual(p.commands('set_call_detection').at(-1).args, { enabled: false });
  await p.close();

  const fresh = h.service.tokenFor('u-ada');
  const q = await h.openPage({ answers: { load_auth_token: () => ({ token: fresh, seq: 1 }) } });
  await eventually(async () => (await q.page.textContent('#member-name')) === 'Ada Lovelace', 'the member');
  h.service.script({ path: 'meetings/wizard-link', status: 401 });
  await q.page.click('#new-meeting');
  await eventually(async () => (await q.page.textContent('#signin-error')) === 'Your session expired — reconnect.', 'the gate');
  await q.close();
});

test('a guest is refused with the guest message, in this platform\'s words', async () => {
  const p = await h.openPage();
  h.service.state.signInAs = 'u-guest';
  try {
    await p.page.click('#signin-slack');
    const url = await eventually(() => p.bridge.opened.at(-1), 'the hand-off');
    await p.emit('auth-token', await visitSignIn(url, h.service));
    await eventually(async () => (await p.page.textContent('#signin-error'))?.startsWith('Kivo for Linux is for full members'), 'the guest message');
  } finally {
    h.service.state.signInAs = 'u-ada';
  }
  await p.close();
});

test('token writes carry rising sequence numbers; a stale answer is retried once with a newer one', async () => {
  let applied = 9; // the backend kept counting from an earlier page
  const p = await h.openPage({
    answers: {
      load_auth_token: () => ({ token: null, seq: 0 }),
      store_auth_token: ({ seq }) => (seq <= applied ? { stored: false, stale: true, seq: applied } : ((applied = seq), { stored: true, stale: false, seq })),
    },
  });
  await signIn(p);
  await eventually(() => p.commands('store_auth_token').length === 2, 'the retry');
  const [first, second] = p.commands('store_auth_token').map((c) => c.args.seq);
  assert.ok(first <= 9 && second > 9, `sequences ${first}, ${second}`);
  assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.token')), null);
  await p.close();
});

test('a bearer the credential store refuses stays with the backend, so no notice says to sign in again; only an unreachable backend keeps it for this run', async () => {
  const cases = [
    { what: 'refused by the credential store', store: ({ seq }) => ({ stored: false, stale: false, seq }), notice: false },
    { what: 'the command failed', store: () => { throw 'the token store broke off'; }, notice: true },
  ];
  for (const c of cases) {
    h.service.reset();
    const p = await h.openPage({ answers: { store_auth_token: c.store } });
    await signIn(p);
    await eventually(() => h.service.log.some((e) => e.route === 'telemetry' && e.body.event === 'desktop_token_keychain_unavailable'), 'the telemetry');
    const toasts = (await p.page.textContent('#toasts')) || '';
    assert.equal(toasts.includes('couldn’t save your sign-in on this computer'), c.notice, c.what);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('kivo.token')), null, c.what);
    assert.equal(await p.page.isHidden('#signin-gate'), true, 'still signed in: ' + c.what);
    await p.close();
  }
});

test('a bearer an older installation left in local storage moves to the credential store', async () => {
  const token = h.service.tokenFor('u-grace');
  const p = await h.openPage({ storage: { 'kivo.token': token } });
  await eventually(() => p.commands('store_auth_token').some((c) => c.args.token === token), 'the move');
  await eventually(async () => (await p.page.evaluate(() => localStorage.getItem('kivo.token'))) === null, 'the removal');
  await p.close();
});

test('the origin override is honoured only in a build pointed at the stand-in, and only as an https origin', async () => {
  const cases = [
    { override: 'https://localhost:9999', expect: 'https://localhost:9999' },
    { override: 'https://localhost:9999/', expect: 'https://localhost:9999' },
    { override: 'http://localhost:9999', expect: 'https://localhost:8443' },
    { override: 'https://localhost:9999/api', expect: 'https://localhost:8443' },
  ];
  for (const c of cases) {
    const p = await h.openPage({ apiOverride: false, storage: { 'kivo.api_base': c.override } });
    assert.equal(await p.page.evaluate(() => API_BASE), c.expect, c.override);
    await p.close();
  }
  const release = await startHarness({ service: h.service, browser: h.browser, builtInOrigin: 'https://kivo.example.com' });
  try {
    const p = await release.openPage({ apiOverride: false, storage: { 'kivo.api_base': 'https://localhost:9999' } });
    assert.equal(await p.page.evaluate(() => API_BASE), 'https://kivo.example.com');
    await p.close();
  } finally {
    await release.close();
  }
});

test('the member record is shown as text, never as markup', async () => {
  h.service.members['u-ada'].name = '<img src=x onerror="document.title=1">ada';
  try {
    const token = h.service.tokenFor('u-ada');
    const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
    await eventually(async () => (await p.page.textContent('#member-name'))?.includes('<img'), 'the name');
    assert.equal(await p.page.locator('#member img').count(), 0);
    await p.close();
  } finally {
    h.service.members['u-ada'].name = 'ada lovelace';
  }
});

test('a sign-in that completes while the stored token is still being read wins', async () => {
  let releaseRead;
  const old = h.service.tokenFor('u-grace');
  const p = await h.openPage({
    waitReady: false,
    answers: { load_auth_token: () => new Promise((resolve) => (releaseRead = () => resolve({ token: old, seq: 3 }))) },
  });
  await eventually(() => releaseRead, 'the read to start');
  await p.page.evaluate(() => startSignin(SIGNIN_PATHS.slack));
  await p.emit('auth-token', await visitSignIn(await eventually(() => p.bridge.opened.at(-1), 'the hand-off'), h.service));
  await eventually(() => p.commands('store_auth_token').length, 'the first store');
  const fresh = p.commands('store_auth_token')[0].args.token;
  releaseRead();
  await p.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await eventually(() => p.commands('store_auth_token').length === 2, 'the store written again');
  const again = p.commands('store_auth_token')[1].args;
  assert.equal(again.token, fresh);
  assert.ok(again.seq > 3, `sequence ${again.seq} is newer than the backend's`);
  assert.equal(await p.page.evaluate(() => getToken()), fresh);
  await p.close();
});

test('session proofs keep the newest 50; signing in again with a known bearer makes it the newest', async () => {
  const p = await h.openPage();
  const keys = await p.page.evaluate(async () => {
    for (let i = 0; i < 51; i++) await rememberSessionProof('bearer-' + i);
    await rememberSessionProof('bearer-1');
    return Object.keys(JSON.parse(localStorage.getItem('kivo.session.proofs')));
  });
  assert.equal(keys.length, 50);
  const key = (t) => p.page.evaluate((x) => memberSessionKey(x), t);
  assert.equal(keys.includes(await key('bearer-0')), false, 'the oldest went');
  assert.equal(keys.at(-1), await key('bearer-1'));
  assert.match(await key('bearer-1'), /^[0-9a-f]{16}$/);
  await p.close();
});

test('New meeting opens the scheduler link in the browser; a failure says so', async () => {
  h.service.reset();
  const token = h.service.tokenFor('u-ada');
  const p = await h.openPage({ answers: { load_auth_token: () => ({ token, seq: 1 }) } });
  await p.page.click('#new-meeting');
  await eventually(() => p.bridge.opened.includes(h.service.origin + '/desktop/wizard'), 'the scheduler');
  await eventually(async () => (await p.page.textContent('#toasts')).includes('Scheduling in your browser…'), 'the toast');
  await eventually(() => h.service.log.some((e) => e.route === 'telemetry' && e.body.event === 'desktop_schedule_wizard_opened'), 'telemetry');
  h.service.script({ path: 'meetings/wizard-link', status: 503 });
  await p.page.click('#new-meeting');
  await eventually(async () => (await p.page.textContent('#toasts')).includes('Couldn’t open the scheduler — check your connection.'), 'the failure');
  await p.close();
});

test('the sign-in gate holds the keyboard over an app it makes inert; a sign-in opens the view at its top', async () => {
  h.service.reset();
  const p = await h.openPage();
  await p.page.waitForSelector('#whats-new:not([hidden])');
  const focused = () => p.page.evaluate(() => ({ inGate: !!document.activeElement?.closest('#signin-gate'), id: document.activeElement?.id ?? '' }));
  // The gate takes the focus as it shows; Tab and Shift+Tab, more often than it has buttons, stay
  // on them, and Escape leaves it standing.
  assert.deepEqual(await focused(), { inGate: true, id: 'signin-slack' });
  const seen = [];
  for (const key of [...Array(14).fill('Tab'), ...Array(6).fill('Shift+Tab'), 'Escape']) {
    await p.page.keyboard.press(key);
    seen.push((await focused()).inGate);
  }
  assert.ok(seen.every(Boolean), `the focus left the gate: ${seen.join()}`);
  assert.equal(await p.page.isVisible('#signin-gate'), true);
  // Nothing behind it can be reached: not by the focus, not by Enter.
  const behind = await p.page.evaluate(() => {
    document.getElementById('whats-new').focus();
    return { focused: document.activeElement?.id ?? '', inert: ['#rail', '#main', '#ask-panel'].map((css) => document.querySelector(css).inert) };
  });
  assert.deepEqual(behind, { focused: 'signin-slack', inert: [true, true, true] });
  await p.page.keyboard.press('Enter');
  await eventually(() => p.bridge.opened.length === 1, 'Enter pressed Sign in with Slack');
  assert.equal(await p.page.locator('#update-modal').count(), 0, 'What’s new did not open');
  await p.emit('auth-token', await visitSignIn(p.bridge.opened[0], h.service));
  await p.page.waitForSelector('#signin-gate', { state: 'hidden' });
  assert.deepEqual(await p.page.evaluate(() => ['#rail', '#main', '#ask-panel'].map((css) => document.querySelector(css).inert)), [false, false, false]);

  // Home scrolled down when the session expires: the next sign-in shows it from its top.
  await p.page.waitForSelector('#home-recent .meeting-row');
  await p.page.evaluate(() => document.getElementById('content').scrollTo(0, 600));
  assert.ok(await p.page.evaluate(() => document.getElementById('content').scrollTop) > 0, 'Home scrolls');
  h.service.script({ path: 'meetings/wizard-link', status: 401 });
  await p.page.click('#new-meeting');
  await p.page.waitForSelector('#signin-gate:not([hidden])');
  const handedOff = p.bridge.opened.length;
  await p.page.click('#signin-slack');
  await eventually(() => p.bridge.opened.length > handedOff, 'the second hand-off');
  await p.emit('auth-token', await visitSignIn(p.bridge.opened.at(-1), h.service));
  await p.page.waitForSelector('#signin-gate', { state: 'hidden' });
  assert.equal(await p.page.evaluate(() => currentView()), 'home');
  assert.equal(await p.page.evaluate(() => document.getElementById('content').scrollTop), 0);
  assert.deepEqual(p.problems.filter((line) => !line.includes('(Unauthorized)')), []);
  await p.close();
});
