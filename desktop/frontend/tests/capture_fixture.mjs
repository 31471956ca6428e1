// Page tests of recording: the main page signed in as a member of the stand-in service, with a
// scripted capture engine and the in-memory capture store answering the backend's commands, and
// the page clock installed so that checkpoints, refreshes and quit deadlines run on virtual time.

import assert from 'node:assert/strict';

import { captureStore } from './capture_store_fake.mjs';
import { pauseClock } from './harness.mjs';

// The capture engine as the backend answers for it. A test scripts what the next start and stop
// answer; `stopGate` (a promise) holds a stop until the test resolves it.
export function fakeEngine() {
  const e = {
    starts: [],
    stops: 0,
    refreshes: [],
    startError: null,
    stopError: null,
    stopGate: null,
    result: { transcript_jsonl: '', duration_seconds: 0, speakers: [] },
    answers: {
      capture_needs_restart: () => false,
      start_capture: ({ session }) => {
        e.starts.push(session);
        if (e.startError) throw e.startError;
        return null;
      },
      stop_capture: async () => {
        e.stops++;
        if (e.stopGate) await e.stopGate;
        if (e.stopError) throw e.stopError;
        return e.result;
      },
      pause_capture: () => null,
      resume_capture: () => null,
      refresh_capture_session: ({ session }) => {
        e.refreshes.push(session);
        return null;
      },
      capture_log: () => null,
      set_capture_unsaved: () => null,
      keep_capture_draft: () => null,
      set_recorder_indicator: () => null,
      set_tray_recording: () => null,
      notify_capture_problem: () => null,
      clear_capture_problem: () => null,
      notify_record_failed: () => null,
      open_sound_input_settings: () => null,
      set_speaker_names: () => false,
      accessibility_trusted: () => false,
      request_accessibility: () => false,
      open_accessibility_settings: () => {
        throw 'speaker names need macOS';
      },
      meeting_app_running: () => false,
      cancel_quit: () => null,
      quit_app: () => null,
      cancel_catchup: () => {
        throw 'no catch-up running';
      },
    },
  };
  return e;
}

// A transcript line as the engine writes it.
export const line = (speaker, text, at) => JSON.stringify({ speaker, text, at });

// Opens index.html signed in as `member` (the bearer comes from the credential store), with the
// permission explanation already accepted unless `primed` is false.
export async function openCapturePage(h, { member = 'u-ada', engine = fakeEngine(), store = captureStore(), storage = {}, answers = {}, primed = true, paused = true } = {}) {
  const token = member ? h.service.tokenFor(member) : null;
  const p = await h.openPage({
    answers: {
      ...store.answers,
      ...engine.answers,
      load_auth_token: () => ({ token, seq: 1 }),
      ...answers,
    },
    storage: { ...(primed ? { 'kivo.permission_primed': '1' } : {}), ...storage },
    beforeLoad: ({ page }) => page.clock.install(),
  });
  if (paused) await pauseClock(p);
  if (member) await p.page.waitForFunction(() => !!meMemberId);
  return { ...p, engine, store, token };
}

// Starts a recording from the New note button and waits until the engine runs.
export async function startNote(p) {
  await p.page.click('#new-note');
  await p.page.waitForFunction(() => editorRecording === true);
}

// The engine's final line event, as the backend emits it.
export function hear(p, speaker, text, at, item = 'item_' + Math.random().toString(16).slice(2)) {
  return p.emit('capture-partial', { speaker, text, at, item_id: item });
}

export { toasts } from './meetings_fixture.mjs';
export const calls = (p, command) => p.bridge.calls.filter((call) => call.command === command).map((call) => call.args);

export const unsavedFlag = (p) => calls(p, 'set_capture_unsaved').at(-1)?.unsaved;
export const outbox = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('kivo.outbox') || '[]'));

// The backend's copy as the page's keep_capture_draft messages build it: each capture id with the
// parts kept, or 'gone' once the page called it safe.
export function backendCopies(p) {
  const copies = new Map();
  for (const { draft } of calls(p, 'keep_capture_draft')) {
    if (draft.gone) {
      copies.set(draft.uuid, 'gone');
      continue;
    }
    const copy = copies.get(draft.uuid) ?? { takes: [] };
    assert.notEqual(copy, 'gone', 'a capture called safe is never mirrored again');
    if (draft.head) copy.head = draft.head;
    if ('notes' in draft) copy.notes = draft.notes;
    if (draft.notes_edit) {
      const { from, to, text } = draft.notes_edit;
      copy.notes = copy.notes.slice(0, from) + text + copy.notes.slice(to);
    }
    if ('takes_from' in draft) copy.takes = copy.takes.slice(0, draft.takes_from).concat(draft.takes);
    for (const key of ['notes_at', 'take_running', 'take_offset_seconds']) if (key in draft) copy[key] = draft[key];
    copies.set(draft.uuid, copy);
  }
  return copies;
}

