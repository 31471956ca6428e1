// A private (0700) folder for what a stand-in makes for itself when its caller names none: its
// run key, its certificate. It lies under $XDG_RUNTIME_DIR when that names an absolute folder (a
// test session's goes with the session, however the stand-in's process ends), else in the
// temporary folder. It is removed when the process exits, so a program that never closes its
// stand-in leaves nothing behind; remove() takes it away sooner.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const left = new Set();
process.on('exit', () => {
  for (const folder of left) rmSync(folder, { recursive: true, force: true });
});

export function makeOwnFolder(prefix) {
  const runtime = process.env.XDG_RUNTIME_DIR;
  const parent = runtime && path.isAbsolute(runtime) && existsSync(runtime) ? runtime : tmpdir();
  const dir = mkdtempSync(path.join(parent, prefix));
  left.add(dir);
  return {
    dir,
    remove() {
      left.delete(dir);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
