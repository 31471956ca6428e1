// The X authority cookie of a test's own X server: a server started with `-auth FILE` lets in only
// the programs that present the cookie in FILE (their XAUTHORITY), so no other local user can see
// or type into the test's windows. The one entry is a wildcard (family 0xffff, no address, no
// display number), so it can be written before the server names its display.

import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';

function field(bytes) {
  const length = Buffer.alloc(2);
  length.writeUInt16BE(bytes.length);
  return Buffer.concat([length, bytes]);
}

// Writes a fresh cookie into `file` (0600); answers `file`.
export function writeXCookie(file) {
  const family = Buffer.from([0xff, 0xff]);
  const entry = Buffer.concat([family, field(Buffer.alloc(0)), field(Buffer.alloc(0)),
    field(Buffer.from('MIT-MAGIC-COOKIE-1')), field(randomBytes(16))]);
  writeFileSync(file, entry, { mode: 0o600, flag: 'wx' });
  return file;
}
