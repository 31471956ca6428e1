// Imported by the test harnesses that start a browser or the program: a test file that runs with
// the caller's own HOME, or an XDG folder inside it, fails at once instead of writing there. CTest
// runs each test with folders of its own (tools/test-env/home, which names the caller's HOME in
// KIVO_TEST_CALLER_HOME).

import { realpathSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const resolved = (folder) => {
  try {
    return realpathSync(folder);
  } catch {
    return path.resolve(folder);
  }
};

// Whether `folder` is `home` or lies inside it (a HOME that is the root folder tells nothing).
function liesIn(folder, home) {
  const inner = resolved(folder);
  const outer = resolved(home);
  if (inner === outer) return true;
  if (outer === path.parse(outer).root) return false;
  const rest = path.relative(outer, inner);
  return rest !== '' && !rest.startsWith('..') && !path.isAbsolute(rest);
}

export function refuseCallerHome(env = process.env) {
  if (!env.HOME) throw new Error('HOME is not set: run the tests through ctest, which gives each a temporary one');
  const home = env.KIVO_TEST_CALLER_HOME || os.userInfo().homedir;
  for (const name of ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME']) {
    if (env[name] && liesIn(env[name], home))
      throw new Error(`${name} is ${env[name]}, in the caller's own HOME ${home}: run the tests through ctest, which gives each a temporary HOME (tools/test-env/home)`);
  }
}

refuseCallerHome();
