// Keeps the stand-in service's state (accounts, issued tokens, saved captures, ...) in a folder of
// its own, so that a restarted stand-in still knows the member a running desktop signed in as.
//
// The state is one JSON file, written whole after every change (atomically: a temporary file
// renamed over the old one) and read at start. Maps and Sets keep their kind; every other value is
// plain JSON. `clean` forgets what an earlier run left.

import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const FILE = 'state.json';

function encode(value) {
  if (value instanceof Map) return { $map: [...value].map(([key, item]) => [key, encode(item)]) };
  if (value instanceof Set) return { $set: [...value].map(encode) };
  if (Array.isArray(value)) return value.map(encode);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, encode(item)]));
  return value;
}

function decode(value) {
  if (Array.isArray(value)) return value.map(decode);
  if (value && typeof value === 'object') {
    if (Array.isArray(value.$map)) return new Map(value.$map.map(([key, item]) => [key, decode(item)]));
    if (Array.isArray(value.$set)) return new Set(value.$set.map(decode));
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, decode(item)]));
  }
  return value;
}

// Restores `parts` (named objects whose own keys are the state, e.g. {state, members}) from the
// folder and answers `save()`, which writes them back. A file that does not read is set aside as
// state.json.unreadable and the stand-in starts clean.
export function keepStateIn(folder, parts, { clean = false } = {}) {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  chmodSync(folder, 0o700);
  const file = path.join(folder, FILE);
  if (clean) rmSync(file, { force: true });
  if (existsSync(file)) {
    try {
      const saved = JSON.parse(readFileSync(file, 'utf8'));
      for (const [name, target] of Object.entries(parts))
        for (const [key, value] of Object.entries(saved[name] ?? {})) target[key] = decode(value);
    } catch (error) {
      process.stderr.write(`fake service: ${file} does not read (${error.message}); starting clean\n`);
      renameSync(file, `${file}.unreadable`);
    }
  }
  return {
    file,
    save() {
      const text = JSON.stringify(Object.fromEntries(Object.entries(parts).map(([name, target]) => [name, encode(target)])));
      const temporary = `${file}.${process.pid}.tmp`;
      writeFileSync(temporary, text, { mode: 0o600 });
      renameSync(temporary, file);
    },
  };
}
