// What the Story-sources end-to-end tests put in their temporary home.

import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';

// A git repository at `repo` on branch main with `origin` as its origin, for a member whose
// sessions ran there.
export function makeRepo(repo, origin) {
  mkdirSync(repo, { recursive: true });
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], { stdio: 'ignore' });
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 'member@example.com');
  git('config', 'user.name', 'Member');
  git('remote', 'add', 'origin', origin);
}
