// A throw-away certificate for https://localhost, made with the system's openssl when the stand-in
// starts. The folder is private (0700); the key never leaves it. Made in a folder of its own
// (own-folder.mjs) when the caller names none; remove() takes that one away, and a folder the
// caller named stays for the caller.

import { execFileSync } from 'node:child_process';
import { readFileSync, chmodSync } from 'node:fs';
import path from 'node:path';

import { makeOwnFolder } from './own-folder.mjs';

export function makeLocalhostCertificate(folder) {
  const own = folder ? null : makeOwnFolder('kivo-fake-service-');
  const dir = folder ?? own.dir;
  chmodSync(dir, 0o700);
  const key = path.join(dir, 'localhost.key');
  const cert = path.join(dir, 'localhost.pem');
  execFileSync('/usr/bin/openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '7', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
    '-addext', 'basicConstraints=critical,CA:FALSE',
    '-addext', 'extendedKeyUsage=serverAuth',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  chmodSync(key, 0o600);
  return { dir, keyPath: key, certPath: cert, key: readFileSync(key), cert: readFileSync(cert), remove: () => own?.remove() };
}
