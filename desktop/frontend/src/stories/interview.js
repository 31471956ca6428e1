// The story interview: one question at a time, answers saved as the member goes. Each question's
// saves run one after another in order and each sends the text as it is when its turn comes, so an
// older request never overwrites a newer edit.

function storiesInterviewReset() {
  stories.step = 0;
  stories.answers = {};
  stories.answersSaved = {};
  stories.answersTouched = new Set();
  stories.answerQueue = {};
}

function storiesInterviewTurns() {
  const interview = stories.snap && stories.snap.interview;
  return interview && Array.isArray(interview.turns) ? interview.turns.filter((turn) => turn && turn.id != null) : [];
}

// Takes the service's saved answers into fields the member has not touched; entering the
// interview starts at the first question without an answer (else the last).
function storiesInterviewAdopt(before, snap) {
  if (!stories.answers) storiesInterviewReset();
  const story = snap.story || {};
  const same = before && before.mode === 'interview' && before.story && String(before.story.id) === String(story.id);
  if (snap.mode !== 'interview') {
    if (before && before.mode === 'interview') storiesInterviewReset();
    return;
  }
  if (!same) storiesInterviewReset();
  const turns = storiesInterviewTurns();
  for (const turn of turns) {
    const saved = typeof turn.answer === 'string' ? turn.answer : '';
    stories.answersSaved[turn.id] = saved;
    if (!stories.answersTouched.has(String(turn.id))) stories.answers[turn.id] = saved;
  }
  if (!same) {
    const open = turns.findIndex((turn) => !String(stories.answers[turn.id] || '').trim());
    stories.step = open >= 0 ? open : Math.max(0, turns.length - 1);
  }
}

function storiesInterviewStatus(snap) {
  return !storiesInterviewTurns().length && !(snap.story || {}).compose_error ? storiesT('state.questions_pending') : 'Answering questions';
}

function storiesInterviewHtml() {
  const snap = stories.snap;
  const turns = storiesInterviewTurns();
  const wrap = el('div', { class: 'stories-interview' });
  const skip = el('button', { type: 'button', class: 'button', 'data-interview': 'skip', text: 'Skip, just draft it' });
  if (!turns.length) {
    wrap.append((snap.story || {}).compose_error ? skip : el('p', { class: 'hint', text: storiesT('state.questions_pending') }));
    return wrap;
  }
  const step = Math.min(stories.step, turns.length - 1);
  const turn = turns[step];
  const last = step === turns.length - 1;
  const field = el('textarea', {
    id: 'stories-answer', class: 'stories-answer', maxlength: '2000', rows: '6', 'data-answer': String(turn.id), 'data-verbatim': true,
  }, stories.answers[turn.id] || '');
  // Leaving the field saves what it holds.
  field.addEventListener('blur', () => {
    if (storiesStoryId() && stories.snap === snap && !storiesDictation) storiesSaveAnswer(turn.id);
  });
  wrap.append(
    el('p', { class: 'hint', text: (step + 1) + ' of ' + turns.length }),
    el('label', { for: 'stories-answer', class: 'stories-question story-item', text: turn.question || '' }),
    field,
    storiesDictationButton(),
    el('div', { class: 'stories-form-foot' },
      step > 0 ? el('button', { type: 'button', class: 'button', 'data-interview': 'back', text: 'Back' }) : null,
      el('button', { type: 'button', class: 'button primary', 'data-interview': last ? 'draft' : 'next', text: last ? 'Draft it' : 'Next' })),
    el('div', { class: 'stories-row-actions' }, skip,
      el('button', { type: 'button', class: 'button', 'data-interview': 'leave', text: 'Save and leave' }),
      el('button', { type: 'button', class: 'button', 'data-interview': 'archive', text: 'Archive' })),
    el('p', { class: 'hint', text: 'Your answers save as you go. Come back to them any time from Drafts.' }));
  return wrap;
}

// Queues a save of one answer behind that question's earlier saves.
function storiesSaveAnswer(turnId) {
  const id = stories.storyId;
  const queue = (stories.answerQueue[turnId] || Promise.resolve(true)).then(() => storiesSendAnswer(id, turnId));
  stories.answerQueue[turnId] = queue;
  return queue;
}

async function storiesSendAnswer(id, turnId) {
  if (storiesStoryId() !== id) return false;
  const text = String(stories.answers[turnId] || '');
  const previous = String(stories.answersSaved[turnId] || '');
  if (text.trim() === previous.trim()) return true;
  // Recorded before sending, so a second tap sends nothing more.
  stories.answersSaved[turnId] = text;
  const answer = await storiesRequest('/' + storiesPathId(id) + '/interview/answer', 'POST', { turn_id: turnId, answer: text });
  if (storiesStoryId() !== id) return false;
  if (answer.ok) return true;
  if (stories.answersSaved[turnId] === text) stories.answersSaved[turnId] = previous;
  stories.storyNotice = storiesMessage(answer.data);
  storiesRender();
  return false;
}

function storiesInterviewInput(event) {
  const turnId = event.target.dataset.answer;
  if (turnId === undefined) return false;
  const turn = storiesInterviewTurns().find((t) => String(t.id) === turnId);
  if (!turn) return true;
  stories.answers[turn.id] = event.target.value;
  stories.answersTouched.add(String(turn.id));
  return true;
}

// The target is fixed at the tap, so two quick taps while the microphone closes move one step.
async function storiesInterviewMove(by) {
  const turns = storiesInterviewTurns();
  const left = turns[Math.min(stories.step, turns.length - 1)];
  const target = Math.max(0, Math.min(turns.length - 1, stories.step + by));
  await storiesStopDictation();
  stories.step = target;
  stories.focusNext = '#stories-answer';
  storiesRender();
  if (left) await storiesSaveAnswer(left.id);
}

// "Draft it" and "Skip, just draft it": answers the member emptied are cleared on the service
// first, then the round goes with the answers that hold words (none for a skip).
async function storiesInterviewDraft(skip) {
  const id = stories.storyId;
  await storiesStopDictation();
  const turns = storiesInterviewTurns();
  for (const turn of turns) {
    const emptied = !String(stories.answers[turn.id] || '').trim() && String(stories.answersSaved[turn.id] || '').trim();
    if (emptied && !(await storiesSaveAnswer(turn.id))) return;
  }
  const answers = skip ? [] : turns
    .map((turn) => ({ turn_id: turn.id, answer: String(stories.answers[turn.id] || '').trim() }))
    .filter((entry) => entry.answer);
  const answer = await storiesRequest('/' + storiesPathId(id) + '/answers', 'POST', { answers });
  if (storiesStoryId() !== id) return;
  if (answer.ok) {
    stories.storyNotice = '';
    storiesAdopt(answer.data, !stories.editing);
  } else {
    stories.storyNotice = storiesMessage(answer.data);
    storiesRender();
  }
}

// Stops a dictation (its words stay) and saves every answer of the round; true when all landed and
// the member is still on the same story.
async function storiesInterviewSaveAll() {
  const id = stories.storyId;
  await storiesStopDictation();
  const saved = await Promise.all(storiesInterviewTurns().map((turn) => storiesSaveAnswer(turn.id)));
  return storiesStoryId() === id && saved.every(Boolean);
}

async function storiesInterviewLeave() {
  if (!(await storiesInterviewSaveAll())) return;
  stories.notice = 'Saved. Your answers are waiting in Drafts.';
  storiesOpen('drafts');
}

function storiesInterviewClick(target) {
  if (storiesDictationClick(target)) return true;
  const act = target.dataset.interview;
  if (!act || !stories.snap || stories.snap.mode !== 'interview') return false;
  if (act === 'next') storiesInterviewMove(1);
  else if (act === 'back') storiesInterviewMove(-1);
  else if (act === 'draft' || act === 'skip') storiesInterviewDraft(act === 'skip');
  else if (act === 'leave') storiesInterviewLeave();
  else if (act === 'archive') storiesArchive();
  return true;
}
