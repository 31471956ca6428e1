import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addIntegrity, asciiScript, capabilityPermissions, contentSecurityPolicy, scriptHash } from './generate_app_config.mjs';

test('script hashes are sha256 in base64', () => {
  assert.equal(scriptHash(Buffer.from('')), 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=');
});

test('integrity attributes follow the referenced script, replacing stale ones', () => {
  const hashes = new Map([
    ['/app.js', 'sha256-A'],
    ['/emoji/picker.js', 'sha256-B'],
  ]);
  const cases = [
    ['/index.html', '<script src="app.js"></script>', '<script src="app.js" integrity="sha256-A"></script>'],
    ['/index.html', "<script defer src='./app.js?v=2'>", '<script defer src=\'./app.js?v=2\' integrity="sha256-A">'],
    ['/index.html', '<script src="/app.js" integrity="sha256-old">', '<script src="/app.js" integrity="sha256-A">'],
    ['/pages/x.html', '<script src="../emoji/picker.js">', '<script src="../emoji/picker.js" integrity="sha256-B">'],
    ['/index.html', '<script>inline()</script>', '<script>inline()</script>'],
    ['/index.html', '<script src="https://cdn.example/x.js">', '<script src="https://cdn.example/x.js">'],
  ];
  for (const [page, html, expected] of cases) assert.equal(addIntegrity(page, html, hashes), expected);
  assert.throws(() => addIntegrity('/index.html', '<script src="missing.js">', hashes), /missing\.js/);
});

test('the policy lists scripts by hash only and the deployment origins', () => {
  const policy = contentSecurityPolicy({
    hashes: ['sha256-A', 'sha256-B'],
    serviceOrigin: 'https://app.kivo.team',
    serviceDomain: 'kivo.team',
    speechOrigin: 'wss://speech.example',
  });
  assert.equal(
    policy,
    "default-src 'self'; script-src 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
      "img-src 'self' data: https:; connect-src 'self' https://app.kivo.team https://*.kivo.team " +
      'https://localhost:* wss://speech.example',
  );
});

test('the capability grants 114 built-in commands', () => {
  const permissions = capabilityPermissions();
  assert.equal(permissions.length, 114);
  assert.equal(new Set(permissions).size, 114);
  assert.ok(permissions.includes('plugin:opener|open_url'));
  assert.ok(!permissions.includes('plugin:window|close'));
});

test('scripts are written in ASCII and still mean what they said', () => {
  const cases = [
    ['a string', '"It’s done — 3 × 2"'],
    ['a template', '`Saving… ${1 + 1} · ok`'],
    ['a regular expression', '/^[–—]+$/.test("—–")'],
    ['a character outside the basic plane', '["🔗".length, /^[🔗😀]$/u.test("😀")]'],
    ['a comment', '1 // café ’\n'],
    ['an escaped backslash before it', '"\\\\’"'],
  ];
  for (const [name, source] of cases) {
    const written = asciiScript(source, 'case.js');
    assert.match(written, /^[\x00-\x7f]*$/, name);
    assert.deepEqual(new Function(`return (${written});`)(), new Function(`return (${source});`)(), name);
  }
  assert.throws(() => asciiScript('"\\’"', 'case.js'), /case\.js: a backslash before/);
});
