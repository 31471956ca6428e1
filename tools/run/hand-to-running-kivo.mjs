// Hands a launch to the member's running Kivo, for scripts/run: when a kivo-desktop already runs in
// this member's session, a second scripts/run shows its window instead of starting the stand-ins,
// a screen and a second program beside it.
//
//   node tools/run/hand-to-running-kivo.mjs PROGRAM [ARGS...]
//
// A running kivo-desktop listens on a socket in the member's runtime folder
// ($XDG_RUNTIME_DIR/team.kivo.desktop.instance, or $TMPDIR/team.kivo.desktop-UID/ without one) and
// takes the command line of any later launch of the program, which then ends. When something
// listens there, PROGRAM is launched with ARGS to hand them over through that hand-off, and this
// says so: exit 0. When nothing listens, nothing is launched: exit 3, so that scripts/run goes on
// and starts Kivo itself. When the running Kivo does not take the launch, its reason is passed on:
// exit 1. The probe connects and closes without sending anything, which a running Kivo drops.

import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import path from 'node:path';

const IDENTIFIER = 'team.kivo.desktop';

function instanceSocket(env) {
  const absolute = (name) => (env[name] && path.isAbsolute(env[name]) ? env[name] : null);
  const runtime = absolute('XDG_RUNTIME_DIR');
  const folder = runtime ?? path.join(absolute('TMPDIR') ?? '/tmp', `${IDENTIFIER}-${process.getuid()}`);
  return path.join(folder, `${IDENTIFIER}.instance`);
}

function listens(socket) {
  return new Promise((resolve) => {
    const probe = connect(socket);
    probe.once('connect', () => {
      probe.end();
      resolve(true);
    });
    probe.once('error', () => resolve(false));
  });
}

const [program, ...args] = process.argv.slice(2);
if (!program) {
  process.stderr.write('usage: node tools/run/hand-to-running-kivo.mjs PROGRAM [ARGS...]\n');
  process.exit(2);
}
if (!(await listens(instanceSocket(process.env)))) process.exit(3);

// Without a display: the hand-off needs none, and should the running Kivo end in between, this
// launch fails at the display instead of starting a Kivo without scripts/run's stand-ins.
const env = { ...process.env };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const launch = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
let said = '';
launch.stderr.on('data', (chunk) => (said += chunk));
const code = await new Promise((resolve) => {
  launch.once('error', () => resolve(null));
  launch.once('close', resolve);
});
if (code === 0) {
  process.stderr.write('scripts/run: Kivo is already running; showing its window\n');
  process.exit(0);
}
process.stderr.write(said || `scripts/run: ${program} did not start\n`);
process.exit(1);
