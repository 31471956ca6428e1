// A throw-away certificate for https://localhost, made with the system's openssl when the stand-in
// starts. The folder is private (0700); the key never leaves it.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export function makeLocalhostCertificate(folder) {
  const dir = folder ?? mkdtempSync(path.join(tmpdir(), 'kivo-fake-service-'));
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
  return { dir, keyPath: key, certPath: cert, key: readFileSync(key), cert: readFileSync(cert) };
}
