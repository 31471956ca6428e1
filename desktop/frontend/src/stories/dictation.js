// Dictating an interview answer: a microphone-only capture (sound played on this machine is never
// transcribed) whose words land in the answer field for the member to edit. Nothing is recorded or
// uploaded: the capture's result is read for its words and dropped.

// The dictation running now: {turnId, storyId, start (the field's text when it began), phrases,
// phase ("starting" or "live"), cancelled, unlisten}, or null.
let storiesDictation = null;

function storiesDictationText(dictation, words) {
  if (!words) return dictation.start;
  return dictation.start ? dictation.start + ' ' + words : words;
}

// The words of a capture result's transcript: the `text` of each JSON line, joined by spaces.
function storiesTranscriptWords(jsonl) {
  const words = [];
  for (const line of String(jsonl || '').split('\n')) {
    if (!line.trim()) continue;
    try {
      const entry = JSON.parse(line);
      if (entry && typeof entry.text === 'string' && entry.text.trim()) words.push(entry.text.trim());
    } catch {
      // A line that is not JSON carries no words.
    }
  }
  return words.join(' ');
}

function storiesPaintDictation(dictation) {
  const text = storiesDictationText(dictation, dictation.phrases.join(' '));
  stories.answers[dictation.turnId] = text;
  stories.answersTouched.add(String(dictation.turnId));
  const field = $('#stories-answer');
  if (field && field.dataset.answer === String(dictation.turnId)) field.value = text;
}

function storiesDictationRefused(text) {
  stories.storyNotice = text;
  storiesRender();
}

async function storiesStartDictation() {
  const turn = storiesInterviewTurns()[stories.step];
  if (storiesDictation || !turn) return;
  stories.dictationOffer = null;
  // The engine holds one capture: a meeting recording that runs, starts or is still stopping has it.
  if (editorRecording || startUnderWay() || recordingStopping) {
    storiesDictationRefused('Finish your recording first, then dictate.');
    return;
  }
  const dictation = {
    turnId: turn.id, storyId: stories.storyId, start: String(stories.answers[turn.id] || ''), phrases: [], phase: 'starting', cancelled: false, unlisten: null,
  };
  storiesDictation = dictation;
  stories.storyNotice = '';
  storiesRender();
  let settle;
  dictation.settled = new Promise((resolve) => (settle = resolve));
  try {
    await storiesRunDictationStart(dictation);
  } finally {
    settle();
  }
}

// The steps of a start, each ending it when a stop overtook it: the engine's restart check, the
// transcription session, the microphone permission, then the microphone-only capture.
async function storiesRunDictationStart(dictation) {
  const forget = () => {
    if (dictation.unlisten) dictation.unlisten();
    if (storiesDictation === dictation) storiesDictation = null;
  };
  const refuse = (text) => {
    forget();
    if (!dictation.cancelled) storiesDictationRefused(text);
  };
  if (bridge() && (await invokeIsTrue('capture_needs_restart'))) {
    noteCaptureRefusal('restart_needed');
    forget();
    if (dictation.cancelled) return;
    stories.dictationOffer = 'restart';
    storiesRender();
    return;
  }
  if (dictation.cancelled) return forget();
  let session;
  try {
    session = await fetchTranscriptionSession();
  } catch {
    refuse('Couldn’t start dictation — check your connection.');
    return;
  }
  if (dictation.cancelled) return forget();
  if (bridge() && store.get('kivo.permission_primed') !== '1') {
    // The member has not yet been told what kivo listens to: that explanation comes first, and
    // its Continue starts this dictation again.
    noteCaptureRefusal('mic_permission');
    forget();
    storiesRender();
    const storyId = dictation.storyId;
    const turnId = dictation.turnId;
    showPermissionPrimer(() => {
      const now = storiesInterviewTurns()[stories.step];
      if (storiesStoryId() === storyId && now && String(now.id) === String(turnId)) storiesStartDictation();
    });
    return;
  }
  dictation.unlisten = await listen('capture-partial', (payload) => {
    const text = payload && typeof payload.text === 'string' ? payload.text.trim() : '';
    if (!text || storiesDictation !== dictation) return;
    dictation.phrases.push(text);
    storiesPaintDictation(dictation);
  });
  try {
    await invoke('start_capture', { session: { ...(session || {}), sources: 'mic_only', mic_preference: micPref() } });
  } catch (error) {
    refuse(errorText(error) || 'Couldn’t start dictation — try again.');
    return;
  }
  if (dictation.cancelled) {
    // A stop overtook the start: end the capture it just began and keep nothing of it.
    forget();
    await invoke('stop_capture').catch(() => {});
    if (typeof afterCaptureStopped === 'function') afterCaptureStopped();
    return;
  }
  dictation.phase = 'live';
  if (storiesStoryId() === dictation.storyId) storiesRender();
}

// Stops the dictation; the engine's final transcript (which may hold a last phrase no live event
// carried) wins over the live phrases. The field's text is kept either way.
async function storiesStopDictation() {
  const dictation = storiesDictation;
  if (!dictation) return;
  storiesDictation = null;
  if (dictation.phase === 'starting') {
    dictation.cancelled = true;
    return;
  }
  let result = null;
  try {
    result = await invoke('stop_capture');
  } catch {
    result = null;
  }
  // A dictation's take is the story's text, never an unsaved note.
  if (typeof afterCaptureStopped === 'function') afterCaptureStopped();
  if (dictation.unlisten) dictation.unlisten();
  const words = storiesTranscriptWords(result && result.transcript_jsonl) || dictation.phrases.join(' ');
  stories.answers[dictation.turnId] = storiesDictationText(dictation, words);
  stories.answersTouched.add(String(dictation.turnId));
}

// Called when the member leaves the story or a meeting recording is about to start. A start still
// in flight is waited for, so the engine is free when this answers.
async function storiesEndDictation() {
  const dictation = storiesDictation;
  if (!dictation) return;
  const storyId = dictation.storyId;
  await storiesStopDictation();
  if (dictation.settled) await dictation.settled;
  if (currentView() === 'stories' && storiesStoryId() === storyId) storiesRender();
}

// Leaving the Stories view: a dictation ends (its words join the answer it was for) and the answer on
// screen is saved to the service, so nothing dictated or typed lives only in this page.
async function storiesLeaveAnswer() {
  const dictation = storiesDictation;
  if (dictation) await storiesEndDictation();
  if (!storiesStoryId() || !stories.snap || stories.snap.mode !== 'interview') return;
  const turns = storiesInterviewTurns();
  const onScreen = dictation ? turns.find((turn) => String(turn.id) === String(dictation.turnId)) : turns[Math.min(stories.step, turns.length - 1)];
  if (onScreen) await storiesSaveAnswer(onScreen.id);
}

function storiesDictationButton() {
  if (storiesDictation) {
    return el('span', { class: 'stories-dictation' },
      el('button', { type: 'button', class: 'button', 'data-dictate': 'stop', text: 'Stop dictating' }),
      el('span', { class: 'hint', role: 'status', text: ' Listening…' }));
  }
  const dictate = el('button', { type: 'button', class: 'button', 'data-dictate': 'start', text: 'Dictate' });
  if (stories.dictationOffer !== 'restart') return dictate;
  // The capture engine cannot open again until kivo restarts: the restart is offered instead.
  return el('span', { class: 'stories-dictation' }, dictate,
    el('span', { class: 'hint', role: 'status', text: ' kivo needs to restart before it can listen again. ' }),
    el('button', { type: 'button', class: 'button', 'data-dictate': 'restart', text: 'Restart kivo' }));
}

function storiesDictationClick(target) {
  const act = target.dataset.dictate;
  if (!act) return false;
  if (act === 'start') storiesStartDictation();
  else if (act === 'restart') invoke('restart_to_update').catch(() => {});
  else storiesEndDictation();
  return true;
}
