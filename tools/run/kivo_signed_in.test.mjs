// tools/run/kivo-signed-in, which decides whether scripts/run tells how to sign in: against the real
// Secret Service (gnome-keyring, inside tools/test-env/run) and the service stand-in.
//
//   tools/test-env/run node --test kivo_signed_in.test.mjs   (CTest runs it so)

import assert from 'node:assert/strict';
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startFakeService } from '../fake-service/server.mjs';
import { apiCaller } from '../fake-service/test_client.mjs';

const check = path.join(path.dirname(fileURLToPath(import.meta.url)), 'kivo-signed-in');
const entry = ['service', 'com.kivo.desktop.auth', 'account', 'bearer'];

let service;
before(async () => {
  service = await startFakeService();
});
after(() => service?.close());

// What Kivo keeps, as Kivo keeps it: the token alone under its entry; null takes it away (there may
// be none to take, which secret-tool answers with a failure).
function keep(token) {
  if (token === null) spawnSync('secret-tool', ['clear', ...entry]);
  else execFileSync('secret-tool', ['store', '--label=Kivo (com.kivo.desktop.auth)', ...entry], { input: token });
}

const signedIn = () => new Promise((resolve) => execFile(check, [service.origin, service.certPath], (error) => resolve(!error)));

test('signed in only with a token in the keyring that the stand-in still takes', async () => {
  const taken = service.tokenFor('u-ada');
  const revoked = service.tokenFor('u-ada');
  await apiCaller(service, revoked)('POST', 'token/revoke');
  // [what the keyring holds, signed in]
  const cases = [
    [null, false],
    [taken, true],
    ['kvt_' + '0'.repeat(48), false],
    [revoked, false],
    ['kvt_"quoted\\token', false],
  ];
  for (const [token, expected] of cases) {
    keep(token);
    assert.equal(await signedIn(), expected, String(token));
  }
});
