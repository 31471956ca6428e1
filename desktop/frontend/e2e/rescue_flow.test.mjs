// A recording survives what ends Kivo or its page from outside, and is sent exactly once, whole, or
// never when the member threw it away: a logout (Kivo, its web engine and its X server ended at
// once; the same with the sound server and the stand-ins too), the page's process killed right after
// Save and right after throwing the capture away, a capture store that refuses after the page's
// checkpoint (its lock held across the next start, or a full disk under the data, state and cache
// folders with the runtime folder emptied as a logout does) before a SIGTERM, a hung page and a
// locked store at the tray's Quit, a store write that never returns before a SIGTERM (with the
// member typing, pressing Stop and quitting from the tray meanwhile, and the same with the data
// folder on a FUSE mount whose daemon stopped), a page killed again while it loads, and a crash (SIGKILL) before and after the page's checkpoint. Each case records played
// speech with a typed note, then looks at the service after the next start, for 10 s past the first
// upload.
//
//   tools/test-env/run node --test desktop/frontend/e2e/rescue_flow.test.mjs
//   with KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE set (CTest sets them); KIVO_QUIT_FLOW_RUNS=N runs
//   every case N times

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { existsSync, rmSync, writeFileSync } from 'node:fs';

import { startFakeService } from '../../../tools/fake-service/server.mjs';
import { Panel } from '../../../tools/e2e/tray_panel.mjs';
import { endProgramEnv, installBrowser, pause, programPids, speak, startRealtime, startStandIn, stopIfGivenUp, until, withinLimit } from './program_env.mjs';
import {
  captureLog, capturePosts, count, dataFolder, emptyRuntimeFolder, endCase, endedAt, exitCode, expectUploads, folders, kill, pageProcessPids, program, quitFromTray,
  recordWithNotes, smallHomeDisk, start, startXServer, stopDriver, stoppableDataFolder, webEnginePids,
} from './quit_fixture.mjs';

const CREDENTIAL = 'ek_e2e_rescue_flow';
// Written once the store refused what the page left and the copy was sealed on disk.
const SEALED = /\[capture\] recording \S+ was sealed into (.+?) until the next start: the capture store refused it/g;
const sealings = (log) => [...log.matchAll(SEALED)].map((match) => match[1]);

let env;
let panel;
const xServers = [];
after(async () => {
  for (const x of xServers) x.stop();
  panel?.stop();
  if (env) await endProgramEnv(env);
});

async function setUp() {
  if (env) return;
  assert.ok(program && process.env.KIVO_TEST_ENV_INSIDE && process.env.KIVO_TRAY_PANEL_PROBE, 'needs KIVO_DESKTOP and KIVO_TRAY_PANEL_PROBE inside tools/test-env/run');
  panel = new Panel(process.env.KIVO_TRAY_PANEL_PROBE);
  await panel.line((l) => l.event === 'ready');
  // The stand-in keeps its tokens on disk, so that one started again still knows the member.
  const stateDir = path.join(process.env.KIVO_TEST_ENV_ROOT, 'rescue-flow-service');
  env = await startStandIn('rescue-flow-', { stateDir }, { credential: CREDENTIAL, transcript: 'quit flow line {n}' });
  installBrowser(env.dir, program);
}

// The private sound server of tools/test-env/run, ended and started again the same way.
const pulseArgs = ['-n', '--daemonize=yes', '--exit-idle-time=-1', '--disallow-exit',
  '-L', 'module-null-sink sink_name=spk', '-L', 'module-null-sink sink_name=mic', '-L', 'module-native-protocol-unix'];
// This session's sound server (other sessions run theirs side by side).
const pulsePids = () =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'pulseaudio' &&
          readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`KIVO_TEST_ENV_ROOT=${process.env.KIVO_TEST_ENV_ROOT}`);
      } catch {
        return false;
      }
    })
    .map(Number);
async function startPulse() {
  await until('the ended sound server to be gone', () => pulsePids().length === 0, 30000);
  execFileSync('pulseaudio', pulseArgs, { stdio: 'ignore' });
  await until('the sound server', () => {
    try {
      execFileSync('pactl', ['info'], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  });
  execFileSync('pactl', ['set-default-sink', 'spk']);
  execFileSync('pactl', ['set-default-source', 'mic.monitor']);
}

// The stand-ins ended as a logout ends them, and started again on the same ports.
async function endStandIns() {
  kill(env.realtime.pid, 'SIGTERM');
  await env.service.close();
}
async function restartStandIns() {
  const port = Number(new URL(env.serviceOptions.realtimeUrl).port);
  env.realtime = await startRealtime(env.certificate, CREDENTIAL, 'quit flow line {n}', port);
  env.pastServices = [...(env.pastServices ?? []), env.service];
  env.service = await startFakeService({ ...env.serviceOptions, port: env.service.port, certificate: env.certificate });
}

// Holds the capture store's write lock from another process until released, so that every write of
// Kivo's is refused as a full or broken disk would refuse it. Reads go on, as they do beside a
// program that writes to the file.
async function lockCaptureStore() {
  stopIfGivenUp();
  const child = spawn('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('BEGIN IMMEDIATE')
print('locked', flush=True)
sys.stdin.read()
`, path.join(dataFolder(), 'captures.sqlite')], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the lock ended (${code})`)));
  });
  return () => child.stdin.end();
}

// Whether the capture store holds a row of capture `uuid` (read from another process), on the
// program's small disk when it has one (read inside its mount namespace: SQLite resolves the links of
// a /proc/<pid>/root path back into this one).
function storeHolds(uuid, disk) {
  stopIfGivenUp();
  const read = ['python3', '-c', `
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
print(db.execute('SELECT COUNT(*) FROM captures WHERE client_capture_uuid = ?', (sys.argv[2],)).fetchone()[0])
`, path.join(dataFolder(), 'captures.sqlite'), uuid];
  const [file, ...args] = disk ? ['nsenter', '-t', String(disk.pid), '-m', '--', ...read] : read;
  return Number(execFileSync(file, args, { encoding: 'utf8' }).trim()) > 0;
}

// Kills the page's process and answers once the program has loaded a new one.
let pageKilledAt = null;
async function killPage(pid) {
  const before = pageProcessPids(pid);
  assert.ok(before.length > 0, 'a web process runs');
  for (const each of before) kill(each, 'SIGKILL');
  pageKilledAt = Date.now();
  return before;
}

const CASES = [
  {
    // A crash, the out-of-memory killer or a power cut: nothing at all runs on the way out, and
    // before the page's first checkpoint nothing of the capture is in the store. What its journal
    // held two seconds before the kill reaches the service after the next start.
    name: "a crash (SIGKILL) before the page's first checkpoint",
    uploads: 1,
    anyExit: true,
    act: ({ pid }) => crash(pid),
  },
  {
    name: 'a crash (SIGKILL) after the checkpoint, with more typed and heard after it',
    uploads: 1,
    words: 2,
    anyExit: true,
    async act(run) {
      const more = await moreAfterCheckpoint(run);
      await crash(run.pid);
      return more;
    },
  },
  {
    name: 'a logout: SIGTERM to Kivo, its web engine and its X server at once',
    ownDisplay: true,
    uploads: 1,
    async act({ pid, x }) {
      for (const each of [pid, ...webEnginePids(pid), x.pid]) kill(each, 'SIGTERM');
    },
  },
  {
    name: 'a logout that also ends the sound server and the stand-ins',
    ownDisplay: true,
    uploads: 1,
    async act({ pid, x }) {
      for (const each of [pid, ...webEnginePids(pid), x.pid, ...pulsePids()]) kill(each, 'SIGTERM');
      await endStandIns();
      await until('the program to end', () => programPids(program).length === 0, 30000);
      await startPulse();
      await restartStandIns();
    },
  },
  {
    name: "the page's process killed right after Save",
    uploads: 1,
    // Its upload may already be under way when the page dies.
    pageKilledMidUpload: true,
    async act({ pid }) {
      await env.session.click(await env.session.find('#capture-stop'));
      await killPage(pid);
      await quitOnceSettled(pid);
    },
  },
  {
    name: "the page's process killed right after the capture was thrown away",
    uploads: 0,
    async act({ pid }) {
      const session = env.session;
      await session.execute('cancelNote(); return true;');
      await session.click(await until('the confirmation', () => session.find('#confirm-discard [data-action="confirm"]')));
      await killPage(pid);
      await quitOnceSettled(pid);
    },
  },
  {
    // The page's 20 s checkpoint reached the store, then another program took the store's lock
    // and the service stopped answering: the copy sealed when the page was lost is newer than the
    // checkpoint, and only it may reach the service, when Kivo starts again while the lock is still
    // held.
    name: 'a store locked after the checkpoint, a page loss, a SIGTERM and a restart with the lock still held, released 30 s later',
    uploads: 1,
    words: 2,
    act: (run) => refusedAfterCheckpoint(run, async () => {
      const release = await lockCaptureStore();
      env.service.script({ method: 'POST', path: 'captures', status: 503, times: 0 });
      run.cleanup = release;
      run.beforeRestart = () => env.service.reset();
      run.afterRestart = async () => {
        await pause(30_000);
        release();
      };
    }),
  },
  {
    // Data, state and cache share one file system, as on a member's machine, and it is full; the
    // runtime folder is emptied as a logout empties it before the next start.
    name: 'a full home after the checkpoint, a page loss and a SIGTERM, the runtime folder emptied and space freed before the restart',
    uploads: 1,
    words: 2,
    smallDisk: true,
    async act(run) {
      // Stored again at its size, the capture fits in place on a full disk: the store's file and
      // the room its journal kept still hold it. A long paste once the disk is full leaves the
      // store nowhere to write, and the copy has only the room reserved for it.
      const more = await refusedAfterCheckpoint(run, (notes) => {
        run.disk.fill();
        const pasted = Array.from({ length: 8000 }, (_, i) => `line ${i} of the pasted minutes`).join(' ');
        return typeMirrored(`${notes} ${pasted}`);
      });
      assert.match(captureLog(run.disk), /was sealed into \S+, in the room kept for it in advance, until the next start/);
      emptyRuntimeFolder();
      run.disk.free();
      return more;
    },
  },
  {
    // The page hangs and another program holds the store's lock when the member quits from the
    // tray: nobody can answer the quit, so Kivo keeps the copy sealed on disk and quits by itself.
    name: "a hung page and a locked store at the tray's Quit",
    uploads: 1,
    async act(run) {
      const release = await lockCaptureStore();
      run.cleanup = release;
      const pages = pageProcessPids(run.pid);
      for (const each of pages) kill(each, 'SIGSTOP');
      try {
        const asked = Date.now();
        await quitFromTray(panel);
        await until('the program to end', () => programPids(program).length === 0, 40_000);
        console.log(`# Kivo quit ${Date.now() - asked} ms after the tray's Quit`);
        const sealed = sealings(captureLog()).at(-1);
        assert.ok(sealed && !sealed.startsWith(process.env.XDG_RUNTIME_DIR), `sealed into ${sealed}`);
      } finally {
        for (const each of pages) kill(each, 'SIGKILL');
        release();
      }
      return undefined;
    },
  },
  {
    // The store's disk stops answering mid-write (the page's checkpoint never returns); SIGTERM
    // still ends Kivo within 15 s, and what was typed and said is sealed without the store.
    name: 'a store write that never returns, then a SIGTERM',
    uploads: 1,
    vars: hangingStoreVars,
    async act({ pid, dir, statusFile }) {
      const release = await hangStoreWrites(dir);
      try {
        await endBySigterm(pid, statusFile, ' while a store write hung');
      } finally {
        release();
      }
      return undefined;
    },
  },
  {
    // The same hang, and meanwhile the member types, presses Stop and quits from the tray: the
    // window's thread never waits for the store, so each is answered at once.
    name: "a store write that never returns while the member types, stops and quits from the tray, then a SIGTERM",
    uploads: 1,
    vars: hangingStoreVars,
    async act(run) {
      const release = await hangStoreWrites(run.dir);
      try {
        const notes = await answersWhileStalled(run);
        await endBySigterm(run.pid, run.statusFile, " while a store write hung, after typing, Stop and the tray's Quit");
        return notes;
      } finally {
        release();
      }
    },
  },
  {
    // The data folder (the store, the journals, the first place for a kept copy, the web view's
    // data) stalls as a FUSE home does when its daemon stops: every call into it waits from then
    // on. The window still answers, SIGTERM ends Kivo within 15 s, and the copy is sealed into the
    // state or cache folder, as the data folder's write does not finish in its time.
    name: "the data folder on a FUSE mount whose daemon stops while the member types, stops and quits from the tray, then a SIGTERM",
    uploads: 1,
    fuseData: true,
    async act(run) {
      // Unmapping a shared mapping of a file in the folder writes its dirty pages back through the
      // stopped daemon, and the kernel would hold Kivo in its exit until the daemon ends.
      assert.deepEqual(sharedMappingsIn(run.pid, dataFolder()), [], 'Kivo maps no file of the data folder');
      run.fuse.stall();
      const notes = await answersWhileStalled(run);
      const asked = Date.now();
      kill(run.pid, 'SIGTERM');
      const sealed = await until('the copy to be sealed', () => sealedAtEnd(captureLog(), run.uuid), 14_000);
      assert.ok(folders().slice(1).some((folder) => sealed.startsWith(folder)), `sealed into ${sealed}`);
      console.log(`# the recording was sealed into ${sealed} ${Date.now() - asked} ms after SIGTERM`);
      const ended = await until('the program to end', () => endedAt(run.statusFile), 15_000).catch(() => null);
      // Once its daemon ends, the calls still waiting on the folder fail and whatever waited ends;
      // the folder is as the daemon last wrote it. The end in time is judged after the restart, so
      // that a late end does not hide whether the recording arrived.
      await run.fuse.stop();
      const late = await until('the program to end once the mount is gone', () => endedAt(run.statusFile), 20_000);
      if (!ended) console.log(`# Kivo ended only ${late - asked} ms after SIGTERM, once the FUSE daemon was gone`);
      else console.log(`# Kivo ended ${ended - asked} ms after SIGTERM while the data folder's mount stood still`);
      run.verdict = () => assert.ok(ended && ended - asked < 15_000, `Kivo ended ${(ended ?? late) - asked} ms after SIGTERM${ended ? '' : ', once the mount was gone'}`);
      return notes;
    },
  },
  {
    name: "the page's process killed while recording, and its next page killed while it loads",
    uploads: 1,
    async act({ pid }) {
      const killed = await killPage(pid);
      const next = await until('the next page\'s process', () => pageProcessPids(pid).filter((each) => !killed.includes(each)), 30000);
      for (const each of next) kill(each, 'SIGKILL');
      // Either the web engine ended the whole program over a page process that died while it
      // started (what was unsaved was stored first), or Kivo lives on with a page again. The
      // recording arrives once after the next start either way.
      let paged = 0;
      const outcome = await until('a page again, or the program ended by the web engine', () => {
        if (programPids(program).length === 0) return 'ended';
        paged = pageProcessPids(pid).some((each) => !killed.includes(each) && !next.includes(each)) ? paged + 1 : 0;
        // A page process that lasts two seconds is the page loaded again.
        return paged >= 20 ? 'survived' : null;
      }, 60000);
      if (outcome === 'ended') {
        assert.match(captureLog(), /kept what is unsaved, then ending/);
        return undefined;
      }
      await quitOnceSettled(pid);
      return undefined;
    },
    // A program the web engine ended has no exit code of ours to check.
    anyExit: true,
  },
];

// Kills Kivo outright two seconds after the last word was typed and heard, as a crash would.
async function crash(pid) {
  await pause(2000);
  const pages = webEnginePids(pid);
  kill(pid, 'SIGKILL');
  // Its web processes end once they lose it; a machine that crashes takes them along.
  for (const each of pages) kill(each, 'SIGKILL');
}

// Makes every flush of the capture store's files hang from the next one on, with the library these
// vars preload (tools/e2e/hang_store_writes.c). A sanitizer build wants its runtime first among the
// libraries; the preloaded one is harmless.
function hangingStoreVars(dir) {
  return {
    LD_PRELOAD: process.env.KIVO_HANG_STORE_WRITES,
    KIVO_E2E_HANG_STORE_WHEN: path.join(dir, 'hang-store'),
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ''}verify_asan_link_order=0`,
  };
}
// Waits until a store write hangs (the page's checkpoint comes within 20 s); answers what lets the
// writes after it through again.
async function hangStoreWrites(dir) {
  const trigger = path.join(dir, 'hang-store');
  writeFileSync(trigger, '');
  await until('a store write to hang', () => existsSync(`${trigger}.hung`), 40_000);
  return () => rmSync(trigger, { force: true });
}

// Sends Kivo a SIGTERM and checks that it ended within 15 s; `during` says what held it up.
async function endBySigterm(pid, statusFile, during = '') {
  const asked = Date.now();
  kill(pid, 'SIGTERM');
  const ended = await until('the program to end', () => endedAt(statusFile), 20_000);
  assert.ok(ended - asked < 15_000, `Kivo ended ${ended - asked} ms after SIGTERM`);
  console.log(`# Kivo ended ${ended - asked} ms after SIGTERM${during}`);
}

// While the disk under the store stands still, the window answers: keys typed into the notes land,
// Stop stops the recording in the page, the tray's Quit is answered (the panel's click gets its
// reply from the window's thread) and reaches the page, whose save still waits. Answers the typed
// notes.
async function answersWhileStalled({ pid, notes }) {
  const session = env.session;
  const typed = ' and typed while the disk stood still';
  await session.sendKeys(await session.find('#capture-notes'), typed);
  await until('the keys typed meanwhile to land in the notes', async () => (await session.execute('return composerText().notes;')) === notes + typed, 15_000);
  await session.click(await session.find('#capture-stop'));
  await until('Stop to stop the recording in the page', () => session.execute('return editorRecording === false;'), 15_000);
  // The event carries no payload, so its arrival is counted.
  await session.record('quit-requested');
  await panel.click('Quit Kivo');
  await until("the tray's Quit to reach the page", async () => (await session.heard('quit-requested')).length > 0, 15_000);
  assert.deepEqual(programPids(program), [pid], "Kivo runs on after the tray's Quit, its save waiting on the disk");
  return notes + typed;
}

// The files inside `folder` that process `pid` maps shared, from its /proc maps ("rw-s" and the like).
const sharedMappingsIn = (pid, folder) =>
  readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/))
    .filter(([, perms, , , , file]) => perms?.endsWith('s') && file?.startsWith(`${folder}/`))
    .map(([, perms, , , , file]) => `${perms} ${file}`);

// The notes as the log shows them: whole up to 300 characters, else their start and their length.
const shortened = (notes) =>
  notes.length <= 300 ? JSON.stringify(notes) : `${JSON.stringify(notes.slice(0, 300))}… (${notes.length} characters)`;

// Where the copy of capture `uuid` was sealed when Kivo was told to end, by the log.
const sealedAtEnd = (log, uuid) =>
  [...log.matchAll(new RegExp(`\\[capture\\] recording ${uuid} was sealed into ([^,\\s]+).*? until the next start: Kivo is ending`, 'g'))].at(-1)?.[1];

// Once the page's checkpoint is in the store, types more and says a second line. Answers the
// typed notes.
async function moreAfterCheckpoint({ uuid, notes, disk }) {
  const session = env.session;
  await until('the checkpoint in the store', () => storeHolds(uuid, disk), 40000);
  const more = `${notes} and typed after the checkpoint`;
  await session.execute("setComposerText(null, arguments[0]); document.querySelector('#capture-notes').dispatchEvent(new Event('input', { bubbles: true })); return true;", [more]);
  await speak(env.dir, 'We will meet again next week.', 'mic');
  await until('a second final line', () => session.execute('return liveFinals.length > 1;'), 30000);
  return more;
}

// Types `notes` into the open capture and waits until the backend holds them (its answer to the
// page's mirror of them). Answers the notes.
async function typeMirrored(notes) {
  const held = await env.session.executeAsync(`
    const [text, done] = arguments;
    const send = invoke;
    invoke = (command, args) => {
      const sent = send(command, args);
      if (command === 'keep_capture_draft') {
        invoke = send;
        sent.then(() => done(true), (error) => done(String(error)));
      }
      return sent;
    };
    setComposerText(null, text);
    document.querySelector('#capture-notes').dispatchEvent(new Event('input', { bubbles: true }));`, [notes]);
  assert.equal(held, true, 'the backend holds the notes typed');
  return notes;
}

// Past the page's checkpoint, with more typed and said after it, the store begins to refuse
// (`refuse`, given the notes and answering them when it types more); the page's process is killed, and the copy is sealed on disk (never only in the
// runtime folder). Kivo then gets a SIGTERM and ends within 15 s. Answers the typed notes.
async function refusedAfterCheckpoint(run, refuse) {
  const { pid, disk, statusFile } = run;
  let more = await moreAfterCheckpoint(run);
  await pause(500);
  more = (await refuse(more)) ?? more;
  const before = sealings(captureLog(disk)).length;
  await killPage(pid);
  const sealed = await until('the store to refuse the rescued recording, and its copy sealed', () => sealings(captureLog(disk)).slice(before)[0], 30000);
  assert.ok(!sealed.startsWith(process.env.XDG_RUNTIME_DIR), `sealed only until logout, into ${sealed}`);
  console.log(`# the rescued recording was sealed into ${sealed}`);
  await until('the page to load again', () => pageProcessPids(pid).length > 0, 30000);
  await pause(3000);
  await endBySigterm(pid, statusFile);
  return more;
}

// Quits from the tray once the page runs again (its process is new; the driver's session ended
// with the old one).
async function quitOnceSettled(pid) {
  await until('the page to load again', () => pageProcessPids(pid).length > 0, 60000);
  await pause(3000);
  assert.deepEqual(programPids(program), [pid], 'Kivo survived the page');
  await quitFromTray(panel);
}

// KIVO_QUIT_FLOW_RUNS=N runs every case N times, as the quit flow's file does.
const RUNS = Number(process.env.KIVO_QUIT_FLOW_RUNS || 1);
for (let round = 0; round < RUNS; round++) for (const [index, c] of CASES.entries()) {
  const again = RUNS > 1 ? ` (run ${round + 1})` : '';
  test(`a recording survives ${c.name}: sent ${c.uploads === 1 ? 'exactly once' : 'never'}${again}`, { timeout: 240000, todo: c.todo }, async (t) => {
    await setUp();
    const statusFile = path.join(env.dir, `status-${round}-${index}`);
    const disk = c.smallDisk ? await smallHomeDisk() : null;
    if (c.smallDisk && !disk) {
      const why = 'this machine allows no mount namespace, so the data, state and cache folders cannot be given a small disk';
      // A CI run never passes by skipping the one case that proves a full home keeps the copy.
      assert.notEqual(process.env.CI, 'true', why);
      t.skip(why);
      return;
    }
    const fuse = c.fuseData ? await stoppableDataFolder() : null;
    if (fuse?.why) {
      // Under CI a case that cannot run fails with its reason instead of passing unseen.
      assert.notEqual(process.env.CI, 'true', fuse.why);
      t.skip(fuse.why);
      return;
    }
    const run = { disk, fuse, dir: env.dir };
    try {
      await withinLimit(230_000, () => rescue(c, statusFile, run));
    } finally {
      run.cleanup?.();
      // Its daemon first: what still waits on the stalled folder then fails and can end.
      await fuse?.stop();
      await endCase(env);
      disk?.stop();
    }
  });
}

async function rescue(c, statusFile, run) {
  const { disk, fuse } = run;
  const x = c.ownDisplay ? await startXServer(env.dir) : null;
  if (x) xServers.push(x);
  // Only the first start enters the FUSE mount's namespace: the next sees the data folder as its
  // daemon left it.
  await start(env, panel, statusFile, { x, enter: (disk ?? fuse)?.pid, vars: c.vars?.(env.dir) ?? {} });
  const typed = `notes typed before ${c.name}`;
  const uuid = await recordWithNotes(env, typed);
  const pids = programPids(program);
  assert.equal(pids.length, 1, `one kivo-desktop runs: ${pids}`);
  Object.assign(run, { pid: pids[0], x, uuid, notes: typed, statusFile });
  const notes = (await c.act(run)) ?? typed;
  await until('the program to end', () => programPids(program).length === 0, 60000);
  if (!c.ownDisplay && !c.anyExit) assert.equal(await until('its exit code', () => exitCode(statusFile)), '0');
  await stopDriver(env);

  run.beforeRestart?.();
  await start(env, panel, `${statusFile}-again`, { enter: disk?.pid });
  const released = run.afterRestart?.();
  await expectUploads(env, uuid, notes, c.uploads, { interruptedAt: c.pageKilledMidUpload ? pageKilledAt : undefined });
  await released;
  const [post] = capturePosts(env, uuid);
  if (post) console.log(`# the service got notes ${shortened(post.body.notes)} and ${count(post.body.transcript_jsonl, 'quit flow line')} spoken lines`);
  if (c.words) assert.ok(count(post.body.transcript_jsonl, 'quit flow line') >= c.words, post.body.transcript_jsonl);
  run.verdict?.();
}
