// The stand-ins belong to the member who started them: whatever a member's data passes through
// asks for the run's key, a random text kept in a file only that member can read (0600). Programs
// of the run (test helpers, scripts/run) send it as the header X-Kivo-Run-Key. A browser cannot add
// a header, so the links Kivo opens to the stand-in carry a signature instead: the parameter
// "kivo-run=EXPIRES.SIGNATURE" appended to the link, where SIGNATURE is the hex HMAC-SHA256 under
// the key of EXPIRES (Unix seconds), a line feed and the link's path and query before it. A signed
// link shows up in the browser's command line, where other local users can read it; it opens that
// one page until it expires and gives nothing else: a sign-in link's code is bound to Kivo's PKCE
// challenge, useless without the verifier only Kivo holds.

import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { lstatSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { makeOwnFolder } from './own-folder.mjs';

export const RUN_KEY_HEADER = 'x-kivo-run-key';
export const LINK_PARAMETER = 'kivo-run';
// The longest a signed link may still have to live: Kivo signs for ten minutes (the time to get
// past the browser's certificate warning); one that claims more was not signed by Kivo.
const LONGEST_LINK_SECONDS = 15 * 60;

// Reads the key from `file`, which must be a plain file of this user's that no one else can read.
export function readRunKey(file) {
  const info = lstatSync(file);
  if (!info.isFile()) throw new Error(`the run key ${file} is not a plain file`);
  if (typeof process.getuid === 'function' && info.uid !== process.getuid()) throw new Error(`the run key ${file} belongs to another user`);
  if (info.mode & 0o077) throw new Error(`the run key ${file} can be read by other users (make it 0600)`);
  const key = readFileSync(file, 'utf8').trim();
  if (key.length < 32) throw new Error(`the run key ${file} is too short`);
  return key;
}

// A fresh key in `file` (0600), or in a folder of its own (own-folder.mjs) when no file is named;
// remove() takes that folder away, and a named file stays for the caller.
export function makeRunKey(file) {
  const folder = file ? null : makeOwnFolder('kivo-run-key-');
  const target = file ?? path.join(folder.dir, 'run-key');
  const key = randomBytes(32).toString('hex');
  writeFileSync(target, key + '\n', { mode: 0o600, flag: 'wx' });
  return { key, file: target, remove: () => folder?.remove() };
}

const signatureOf = (key, expires, pathAndQuery) => createHmac('sha256', key).update(`${expires}\n${pathAndQuery}`).digest('hex');

// `pathAndQuery` ("/desktop/signin?n=…") with its signature appended, valid until `expires`.
export function signLink(key, pathAndQuery, expires) {
  return `${pathAndQuery}${pathAndQuery.includes('?') ? '&' : '?'}${LINK_PARAMETER}=${expires}.${signatureOf(key, expires, pathAndQuery)}`;
}

function sameText(a, b) {
  const left = Buffer.from(String(a));
  const right = Buffer.from(String(b));
  return left.length === right.length && timingSafeEqual(left, right);
}

// What a request brings: 'key' (the header holds the key), 'link' (a signed link that has not
// expired), 'none' (neither) or 'wrong' (a header or signature that does not match, or a link that
// expired). `rawUrl` is the request's path and query as sent; `nowSeconds` the current time.
export function runKeyCheck(key, headers, rawUrl, nowSeconds, { links = false } = {}) {
  const sent = headers[RUN_KEY_HEADER];
  if (sent !== undefined) return sameText(sent, key) ? 'key' : 'wrong';
  const match = new RegExp(`[?&]${LINK_PARAMETER}=(\\d{1,12})\\.([0-9a-f]{64})$`).exec(rawUrl);
  if (!match) return rawUrl.includes(`${LINK_PARAMETER}=`) ? 'wrong' : 'none';
  if (!links) return 'wrong';
  const expires = Number(match[1]);
  if (expires < nowSeconds || expires - nowSeconds > LONGEST_LINK_SECONDS) return 'wrong';
  return sameText(match[2], signatureOf(key, match[1], rawUrl.slice(0, match.index))) ? 'link' : 'wrong';
}
