// Main page: the Transcript tab. Speaker-labelled paragraphs with their time into the recording;
// naming a speaker; fixing a misheard word on every line or one part (one write at a time, since
// each answer replaces the whole transcript); copying and downloading it as plain text.

let detailTranscript = null;
let transcriptFixOffer = null;
let transcriptForm = null;
let wordFixQueue = Promise.resolve();
let transcriptPaintRest = null;
let nameSearchTimer = null;
let nameSearchTerm = '';

const NAME_SUGGESTIONS_MAX = 6;
const NAME_SEARCH_DELAY_MS = 200;

const UNNAMED_SPEAKERS = new Set(['', 'me', 'them', 'room', 'unknown', 'system']);

function isUnnamedSpeaker(label) {
  return UNNAMED_SPEAKERS.has(String(label == null ? '' : label).trim().toLowerCase());
}

// 4:05, or 1:02:09 from an hour; none when `at` is not a number.
function transcriptTimestamp(at) {
  if (typeof at !== 'number' || !Number.isFinite(at)) return '';
  const total = Math.max(0, Math.floor(at));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h ? h + ':' + String(m).padStart(2, '0') + ':' + s : m + ':' + s;
}

function transcriptParagraphs(model) {
  if (Array.isArray(model.paragraphs) && model.paragraphs.length) return model.paragraphs;
  return (model.utterances || []).map((u, i) => ({ speaker: u.speaker, text: u.text, lines: [i, i] }));
}

// The words of "Heard as" as whole words in any script, in any case, any white space between.
function wordFixPattern(heard) {
  const words = String(heard || '').trim().split(/\s+/).filter(Boolean).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  if (!words.length) return null;
  return new RegExp('(?<![\\p{L}\\p{N}])' + words.join('\\s+') + '(?![\\p{L}\\p{N}])', 'iu');
}

// One line per paragraph: "[4:05] Ada Lovelace: text". In the speaker, a run of ASCII letters,
// digits and "_" that begins with a letter takes a capital; one that begins with a digit is left
// as it is ("3am" stays "3am").
function transcriptPlainText(model) {
  return transcriptParagraphs(model)
    .map((p) => {
      const time = transcriptTimestamp(p.at);
      const speaker = String(p.speaker || '').replace(/[A-Za-z0-9_]+/g, (run) => run[0].toUpperCase() + run.slice(1));
      return (time ? '[' + time + '] ' : '') + (speaker ? speaker + ': ' : '') + (p.text || '');
    })
    .join('\n') + '\n';
}

// Paragraphs drawn until the member asks for more: TRANSCRIPT_ROWS of them or TRANSCRIPT_CHARS
// characters of text, whichever comes first, and at least one; each "Show more" draws as many
// again. What the member unfolded stays drawn when the same meeting's transcript repaints.
const TRANSCRIPT_ROWS = 5000;
const TRANSCRIPT_CHARS = 2000000;
let transcriptShown = { meetingId: null, end: 0 };

function transcriptWindowEnd(paragraphs, from = 0) {
  let end = from;
  let chars = 0;
  while (end < paragraphs.length && end - from < TRANSCRIPT_ROWS && (end === from || chars < TRANSCRIPT_CHARS)) chars += String(paragraphs[end++].text || '').length;
  if (!from && transcriptShown.meetingId === detailTranscript.meetingId) end = Math.min(paragraphs.length, Math.max(end, transcriptShown.end));
  return end;
}

function transcriptEditorOpen(id) {
  return !!transcriptForm && transcriptForm.meetingId === String(id);
}

async function renderTranscript(id) {
  const meetingId = String(id);
  detailTranscript = null;
  transcriptFixOffer = transcriptFixOffer && transcriptFixOffer.meetingId === meetingId ? transcriptFixOffer : null;
  let text = '';
  try {
    const response = await api(apiRoute`meetings/${meetingId}/transcript`);
    if (response.ok) {
      const model = await response.json();
      if (detailMeetingId !== meetingId) return;
      detailTranscript = { meetingId, ...model };
      paintTranscript();
      return;
    }
    text = 'Couldn’t load the transcript.';
  } catch {
    text = 'Offline — reconnect to read the transcript.';
  }
  if (detailMeetingId !== meetingId) return;
  const pane = $('#detail-pane-transcript');
  if (pane) fill(pane, el('p', { class: 'empty-line', text }));
}

function paintTranscript() {
  const pane = $('#detail-pane-transcript');
  const model = detailTranscript;
  if (!pane || !model || model.meetingId !== detailMeetingId) return;
  const paragraphs = transcriptParagraphs(model);
  paintUnnamedSpeakers();
  const tools = el('div', { class: 'transcript-tools' },
    el('button', { type: 'button', class: 'button', id: 'transcript-copy', text: 'Copy', onclick: (event) => copyTranscript(event.currentTarget) }),
    el('button', { type: 'button', class: 'button', id: 'transcript-download', text: 'Download', onclick: downloadTranscriptTxt }));
  if (!paragraphs.length) {
    fill(pane, el('p', { class: 'empty-line', text: (model.utterances || []).length ? 'kivo didn’t pick up anything anyone said in this recording.' : 'Transcript isn’t available for this recording.' }));
    return;
  }
  const naming = !!(model.speaker_edit && model.speaker_edit.can_edit);
  const fixing = !!(model.word_fix && model.word_fix.can_edit);
  const anyUnnamed = paragraphs.some((p) => isUnnamedSpeaker(p.speaker));
  const me = meRecord && meRecord.name ? String(meRecord.name).toLowerCase() : '';
  const hidden = new Set(((model.word_fix && model.word_fix.hidden) || []).map(Number));
  const lineEl = (p, index) => {
    const label = String(p.speaker || '').trim() || 'Speaker';
    const unnamed = isUnnamedSpeaker(p.speaker);
    const who = naming
      ? el('button', { type: 'button', class: 'speaker person-name' + (unnamed ? ' unnamed' : ''), title: 'Who is this? Name this speaker', text: label, onclick: () => openNameForm(index) })
      : el('span', { class: 'speaker person-name' + (unnamed ? ' unnamed' : '') + (label.toLowerCase() === me ? ' me' : ''), text: label });
    return el('div', { class: 'transcript-line', dataset: { index: String(index) } },
      el('div', { class: 'line-head' }, who, el('span', { class: 'fine', text: transcriptTimestamp(p.at) })),
      fixing ? lineTextByStoredLine(p, model, hidden) : longTextNode('p', { class: 'line-text' }, p.text));
  };
  // The first rows at once, then the others of the window in the background; the paragraphs past
  // the window wait under a fold with their count.
  const list = el('div', { class: 'transcript', 'data-verbatim': '' });
  const fold = el('p', { class: 'transcript-fold' });
  let end = transcriptWindowEnd(paragraphs);
  const drawTo = (to) => {
    for (let i = list.children.length; i < Math.min(to, end); i++) list.append(lineEl(paragraphs[i], i));
  };
  const drawRest = () => {
    const jobs = [];
    for (let i = list.children.length; i < end; i++) jobs.push(() => drawTo(i + 1));
    deferRows('transcript', jobs);
  };
  const paintFold = () => {
    const left = paragraphs.length - end;
    if (!left) {
      fold.remove();
      return;
    }
    fill(fold, foldRow('span', {}, countOf(left, 'more paragraph', 'more paragraphs'), 'Show more', () => {
      const first = end;
      end = transcriptWindowEnd(paragraphs, end);
      transcriptShown = { meetingId: model.meetingId, end };
      drawTo(first + FIRST_PAINT_ROWS);
      drawRest();
      paintFold();
      // The focus stays on the fold while paragraphs remain, else goes to the first one it brought.
      if (fold.isConnected) $('button', fold).focus();
      else if (list.children[first]) {
        list.children[first].tabIndex = -1;
        list.children[first].focus();
      }
    }));
  };
  drawTo(FIRST_PAINT_ROWS);
  drawRest();
  paintFold();
  // A form opened on a paragraph not painted yet paints up to it at once.
  transcriptPaintRest = (index) => {
    if (index >= end) {
      end = index + 1;
      transcriptShown = { meetingId: model.meetingId, end };
      paintFold();
    }
    drawTo(index + 1);
    drawRest();
  };
  const fixes = model.word_fix && Array.isArray(model.word_fix.fixes) ? model.word_fix.fixes : [];
  fill(pane,
    tools,
    model.recorded_in_person ? el('p', { class: 'fine', text: 'Recorded as in-person' }) : null,
    fixing ? fixBar() : null,
    naming && anyUnnamed ? el('p', { class: 'fine' }, 'Some speakers aren’t named yet. ', el('strong', { text: 'Click' }), ' a name to say who it was, and kivo updates the notes to match.') : null,
    list,
    paragraphs.length > end ? fold : null,
    fixes.length
      ? el('details', { class: 'fix-list' },
        el('summary', { text: 'Words you fixed (' + fixes.length + ')' }),
        el('ul', {}, fixes.map((fix) => el('li', {},
          el('span', { 'data-verbatim': '', text: '“' + fix.from + '” → “' + fix.to + '”' }),
          el('span', { class: 'fine', text: fix.every_line ? ' every line ' : ' one part ' }),
          el('button', { type: 'button', class: 'link-button', text: 'Undo', onclick: () => undoWordFix(fix) })))))
      : null);
  if (transcriptForm && transcriptForm.meetingId === detailMeetingId) reopenTranscriptForm();
}

// For word fixes a paragraph is drawn one span per stored line, so that a selection can be tied
// to one line; when the lines do not give the paragraph's text exactly it stays one block.
// A paragraph too long to draw at once is drawn as one block, a part at a time.
function lineTextByStoredLine(p, model, hidden) {
  const utterances = model.utterances || [];
  const text = String(p.text || '');
  if (isLongText(text)) return longTextNode('p', { class: 'line-text' }, text);
  const shown = paragraphLines(p).filter((i) => !hidden.has(i) && utterances[i]);
  const joined = shown.map((i) => String(utterances[i].text || '')).join(' ');
  if (!shown.length || joined !== text) return el('p', { class: 'line-text', text });
  const parts = [];
  shown.forEach((i, n) => {
    if (n) parts.push(' ');
    parts.push(el('span', { class: 'stored-line', dataset: { line: String(i) }, text: String(utterances[i].text || '') }));
  });
  return el('p', { class: 'line-text' }, parts);
}

function fixBar() {
  const offer = transcriptFixOffer && transcriptFixOffer.meetingId === detailMeetingId ? transcriptFixOffer : null;
  return el('div', { class: 'fix-bar' },
    offer
      ? el('div', { class: 'banner fix-offer' },
        el('span', { 'data-verbatim': '', text: 'Changed “' + offer.fix.from + '” to “' + offer.fix.to + '” on ' + (offer.changed === 1 ? '1 line' : offer.changed + ' lines') + '.' }), ' ',
        offer.notes_offer ? el('button', { type: 'button', class: 'button', text: 'Update the recap with this', onclick: (event) => updateRecapWithFixes(event.currentTarget) }) : null,
        el('button', { type: 'button', class: 'link-button', text: 'Undo', onclick: () => undoWordFix(offer.fix) }),
        el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Dismiss', text: '×', onclick: () => {
          transcriptFixOffer = null;
          paintTranscript();
        } }))
      : null,
    el('p', { class: 'fine' }, 'Misheard a name? Select it to fix it. ', el('button', { type: 'button', class: 'link-button', id: 'fix-word', text: 'Fix a word', onclick: () => openFixForm(null) })));
}

// ---- The Details pane's unnamed speakers -------------------------------------------------------

// One row per distinct unnamed label (case folded), for the members who may name speakers; "Name"
// opens the naming form on that speaker's first paragraph.
function unnamedSpeakersHtml() {
  const model = detailTranscript;
  const box = el('div', { id: 'detail-unnamed' });
  if (!model || model.meetingId !== detailMeetingId || !(model.speaker_edit && model.speaker_edit.can_edit)) return box;
  const seen = new Map();
  transcriptParagraphs(model).forEach((p, index) => {
    if (!isUnnamedSpeaker(p.speaker)) return;
    const label = String(p.speaker || '').trim();
    const key = label.toLowerCase();
    if (!seen.has(key)) seen.set(key, { label: label || 'Speaker', index });
  });
  if (!seen.size) return box;
  fill(box, el('ul', { class: 'people-list unnamed-speakers' }, [...seen.values()].map(({ label, index }) => el('li', {},
    el('span', { class: 'face small unnamed-face', 'aria-hidden': 'true', text: '?' }),
    el('span', { class: 'person-name unnamed', text: label }),
    el('button', { type: 'button', class: 'link-button', text: 'Name', 'aria-label': 'Name ' + label, onclick: () => nameSpeakerFromDetails(index) })))));
  return box;
}

function paintUnnamedSpeakers() {
  const box = $('#detail-unnamed');
  if (box) box.replaceWith(unnamedSpeakersHtml());
}

function nameSpeakerFromDetails(index) {
  selectDetailTab('transcript', { focus: false });
  openNameForm(index);
}

// ---- Naming a speaker -------------------------------------------------------------------------

function closeTranscriptForm() {
  transcriptForm = null;
  clearTimeout(nameSearchTimer);
  nameSearchTerm = '';
  for (const form of $$('.transcript-form')) form.remove();
}

function reopenTranscriptForm() {
  const form = transcriptForm;
  if (form.kind === 'name') openNameForm(form.index, form);
  else openFixForm(form.index, form);
}

function paragraphLines(p) {
  const [first, last] = Array.isArray(p.lines) ? p.lines : [0, -1];
  const out = [];
  for (let i = first; i <= last; i++) out.push(i);
  return out;
}

function openNameForm(index, kept) {
  const model = detailTranscript;
  const p = transcriptParagraphs(model)[index];
  if (!p) return;
  for (const form of $$('.transcript-form')) form.remove();
  transcriptForm = { kind: 'name', meetingId: detailMeetingId, index };
  const label = String(p.speaker || '').trim();
  const sameSpeaker = (model.utterances || []).filter((u) => String(u.speaker || '').trim().toLowerCase() === label.toLowerCase()).length;
  const lines = paragraphLines(p);
  const field = el('input', { type: 'text', class: 'field', maxlength: 80, placeholder: 'A name, or search your workspace', 'aria-label': 'Who is speaking?', value: kept && kept.value != null ? kept.value : isUnnamedSpeaker(label) ? '' : label });
  const every = el('input', { type: 'radio', name: 'name-scope', value: 'every', checked: true });
  const part = el('input', { type: 'radio', name: 'name-scope', value: 'part' });
  const save = el('button', { type: 'button', class: 'button primary', text: 'Save' });
  const suggestions = el('ul', { class: 'people-results name-suggestions', role: 'listbox', 'aria-label': 'Suggestions', hidden: true });
  const form = el('div', { class: 'transcript-form', role: 'group', 'aria-label': 'Name this speaker' },
    el('label', { class: 'field-label' }, 'Who is speaking?', field),
    suggestions,
    el('label', {}, every, ' Every line from ' + (label || 'Speaker') + ' (' + sameSpeaker + ')'),
    el('label', {}, part, ' Just this ' + (lines.length > 1 ? 'part' : 'line')),
    el('p', { class: 'fine', text: 'Leave it empty to take the name off. Naming someone doesn’t share the meeting with them.' }),
    el('div', { class: 'editor-buttons' }, el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: () => closeTranscriptForm() }), save));
  const suggest = () => suggestSpeakerNames(field, suggestions, label);
  field.addEventListener('focus', suggest);
  // A pick keeps the focus in the field (its press does not take it), so leaving closes the list.
  field.addEventListener('blur', () => {
    suggestions.hidden = true;
  });
  field.addEventListener('input', () => {
    if (transcriptForm) transcriptForm.value = field.value;
    suggest();
  });
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeTranscriptForm();
  });
  save.addEventListener('click', () => saveSpeakerName(p, label, field.value.trim(), part.checked ? lines : null, save));
  let row = $('.transcript-line[data-index="' + index + '"]');
  if (!row && transcriptPaintRest) {
    transcriptPaintRest(index);
    row = $('.transcript-line[data-index="' + index + '"]');
  }
  if (row) row.after(form);
  field.focus();
}

// Suggestions for the naming field: the names the service knows were there that contain the typed
// text (all of them when it is empty), other than the label itself; from two characters on, a
// moment later, the workspace's people not already listed, with their e-mail.
function suggestSpeakerNames(field, list, label) {
  const model = detailTranscript;
  const typed = field.value.trim();
  const needle = typed.toLowerCase();
  const current = label.toLowerCase();
  const known = model && model.speaker_edit && Array.isArray(model.speaker_edit.suggestions) ? model.speaker_edit.suggestions : [];
  const names = [];
  for (const name of known) {
    const text = String(name == null ? '' : name).trim();
    const folded = text.toLowerCase();
    if (!text || folded === current || !folded.includes(needle) || names.some((held) => held.name.toLowerCase() === folded)) continue;
    names.push({ name: text });
    if (names.length >= NAME_SUGGESTIONS_MAX) break;
  }
  const pick = (name) => {
    field.value = name;
    if (transcriptForm) transcriptForm.value = name;
    list.hidden = true;
    list.replaceChildren();
    field.focus();
  };
  const paint = (entries) => {
    fill(list, entries.map((entry) => el('li', {},
      el('button', { type: 'button', role: 'option', class: 'people-result', onmousedown: (event) => event.preventDefault(), onclick: () => pick(entry.name) },
        el('span', { class: 'person-name', text: entry.name }),
        entry.email ? el('span', { class: 'fine', 'data-verbatim': '', text: entry.email }) : null))));
    list.hidden = !entries.length;
  };
  paint(names);
  clearTimeout(nameSearchTimer);
  nameSearchTerm = typed;
  if (typed.length < 2) return;
  nameSearchTimer = setTimeout(async () => {
    const body = await readOkOrNull('/api/desktop/v1/people?q=' + encodeURIComponent(typed));
    // An answer for text the member has since changed, or for a form that closed, is dropped.
    if (nameSearchTerm !== typed || !list.isConnected || document.activeElement !== field || !body || !Array.isArray(body.people)) return;
    const people = [];
    for (const person of body.people) {
      const name = String((person && person.name) || '').trim();
      const folded = name.toLowerCase();
      if (!name || folded === current || names.some((held) => held.name.toLowerCase() === folded) || people.some((held) => held.name.toLowerCase() === folded)) continue;
      people.push({ name, email: person.email || '' });
      if (people.length >= NAME_SUGGESTIONS_MAX) break;
    }
    paint([...names, ...people]);
  }, NAME_SEARCH_DELAY_MS);
}

async function saveSpeakerName(p, from, to, lines, button) {
  const id = detailMeetingId;
  button.textContent = 'Saving…';
  button.disabled = true;
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/speakers`, { method: 'PATCH', body: JSON.stringify(lines ? { from, to, lines } : { from, to, line: null }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (detailMeetingId !== id) return;
  if (!response || !response.ok) {
    button.textContent = 'Save';
    button.disabled = false;
    notify(answer.message || 'Couldn’t save the name — check your connection and try again.');
    if (response && response.status === 409) renderTranscript(id);
    return;
  }
  closeTranscriptForm();
  if (Array.isArray(answer.utterances)) detailTranscript.utterances = answer.utterances;
  if (Array.isArray(answer.paragraphs)) detailTranscript.paragraphs = answer.paragraphs;
  if (to && detailTranscript.speaker_edit) detailTranscript.speaker_edit.suggestions = [to, ...(detailTranscript.speaker_edit.suggestions || []).filter((name) => name !== to)];
  paintTranscript();
  if (answer.notes === 'queued') {
    notify(to ? 'Named ' + to + '. kivo is updating the notes to match.' : 'Name taken off. kivo is updating the notes to match.', 'info');
    watchSummary(id);
  } else if (answer.notes === 'limited') notify('Name saved. The notes will pick it up the next time kivo rewrites them.', 'info');
  else notify(to ? 'Named ' + to + '.' : 'Name taken off.', 'info');
}

// ---- Fixing a word ----------------------------------------------------------------------------

function openFixForm(index, kept) {
  const model = detailTranscript;
  const p = index == null ? null : transcriptParagraphs(model)[index];
  for (const form of $$('.transcript-form')) form.remove();
  const within = kept && Number.isInteger(kept.within) ? kept.within : null;
  transcriptForm = { kind: 'fix', meetingId: detailMeetingId, index, within, heard: kept && kept.heard, should: kept && kept.should };
  const heard = el('input', { type: 'text', class: 'field', maxlength: 60, placeholder: 'Dovrel', 'aria-label': 'Heard as', value: kept && kept.heard ? kept.heard : '' });
  const should = el('input', { type: 'text', class: 'field', maxlength: 80, placeholder: 'Ilvaren', 'aria-label': 'Should be', value: kept && kept.should ? kept.should : '' });
  const every = el('input', { type: 'radio', name: 'fix-scope', value: 'every', checked: true });
  const part = el('input', { type: 'radio', name: 'fix-scope', value: 'part' });
  const count = el('span', {});
  const recount = () => {
    const pattern = wordFixPattern(heard.value);
    count.textContent = ' Every line (' + (pattern ? (model.utterances || []).filter((u) => pattern.test(u.text || '')).length : 0) + ')';
    if (transcriptForm) Object.assign(transcriptForm, { heard: heard.value, should: should.value });
  };
  heard.addEventListener('input', recount);
  should.addEventListener('input', recount);
  recount();
  const fix = el('button', { type: 'button', class: 'button primary', id: 'fix-submit', text: 'Fix' });
  const form = el('div', { class: 'transcript-form', role: 'group', 'aria-label': 'Fix a word' },
    el('label', { class: 'field-label' }, 'Heard as', heard),
    el('label', { class: 'field-label' }, 'Should be', should),
    p ? el('div', {}, el('label', {}, every, count), el('label', {}, part, ' Just this part')) : null,
    el('p', { class: 'fine', text: 'The words as heard are kept, and you can undo this. A fix on every line carries forward: a name to later meetings with that person, any other word to your own recordings (never from a confidential meeting).' }),
    el('div', { class: 'editor-buttons' }, el('button', { type: 'button', class: 'button', text: 'Cancel', onclick: () => closeTranscriptForm() }), fix));
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeTranscriptForm();
  });
  fix.addEventListener('click', () => {
    const from = heard.value.trim();
    const to = should.value.trim();
    if (!from || !to) {
      notify('Type the words as heard and what they should be.');
      return;
    }
    const body = { from, to, revision: model.word_fix ? model.word_fix.revision : undefined };
    if (p && part.checked) body.lines = paragraphLines(p);
    if (p && within != null) body.within = within;
    fix.textContent = 'Fixing…';
    fix.disabled = true;
    queueWordFix(() => submitWordFix(model.meetingId, body, fix));
  });
  const row = p ? $('.transcript-line[data-index="' + index + '"]') : $('#detail-pane-transcript .fix-bar');
  if (row) row.after(form);
  heard.focus();
}

// Transcript writes run one at a time, in the order asked; a failed one does not stop the queue.
function queueWordFix(run) {
  wordFixQueue = wordFixQueue.then(run, run).catch(() => {});
  return wordFixQueue;
}

function adoptTranscriptAnswer(answer) {
  if (!answer || !Array.isArray(answer.utterances)) return false;
  detailTranscript.utterances = answer.utterances;
  if (Array.isArray(answer.paragraphs)) detailTranscript.paragraphs = answer.paragraphs;
  detailTranscript.word_fix = {
    ...(detailTranscript.word_fix || {}),
    fixes: Array.isArray(answer.fixes) ? answer.fixes : (answer.word_fix && answer.word_fix.fixes) || [],
    notes_offer: answer.notes_offer !== undefined ? answer.notes_offer : answer.word_fix && answer.word_fix.notes_offer,
    revision: answer.revision !== undefined ? answer.revision : answer.word_fix && answer.word_fix.revision,
    hidden: answer.hidden || (answer.word_fix && answer.word_fix.hidden) || [],
  };
  return true;
}

async function submitWordFix(meetingId, body, button) {
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${meetingId}/transcript/fixes`, { method: 'POST', body: JSON.stringify(body) });
    answer = await response.json().catch(() => null);
  } catch {
    response = null;
  }
  if (detailMeetingId !== meetingId) return;
  if (!response || !response.ok) {
    button.textContent = 'Fix';
    button.disabled = false;
    notify((answer && answer.message) || 'Couldn’t fix that word — check your connection and try again.');
    if (response && response.status === 409) renderTranscript(meetingId);
    return;
  }
  closeTranscriptForm();
  if (!adoptTranscriptAnswer(answer) || !answer.fix) {
    renderTranscript(meetingId);
    return;
  }
  transcriptFixOffer = { meetingId, fix: answer.fix, changed: Number(answer.changed) || 0, notes_offer: !!answer.notes_offer };
  paintTranscript();
}

function undoWordFix(fix) {
  const meetingId = detailMeetingId;
  queueWordFix(async () => {
    let response = null;
    let answer = {};
    try {
      response = await api(apiRoute`meetings/${meetingId}/transcript/fixes/${fix.id}`, { method: 'DELETE' });
      answer = await response.json().catch(() => null);
    } catch {
      response = null;
    }
    if (detailMeetingId !== meetingId) return;
    if (!response || !response.ok) {
      notify((answer && answer.message) || 'Couldn’t undo that fix — check your connection and try again.');
      if (response && response.status === 409) renderTranscript(meetingId);
      return;
    }
    if (transcriptFixOffer && transcriptFixOffer.fix.id === fix.id) transcriptFixOffer = null;
    if (adoptTranscriptAnswer(answer)) paintTranscript();
    else renderTranscript(meetingId);
    notify('Fix taken off.', 'info');
  });
}

async function updateRecapWithFixes(button) {
  const meetingId = detailMeetingId;
  button.textContent = 'Updating…';
  button.disabled = true;
  let answer = null;
  try {
    const response = await api(apiRoute`meetings/${meetingId}/transcript/fixes/notes`, { method: 'POST' });
    answer = response.ok ? await response.json().catch(() => ({})) : null;
  } catch {
    answer = null;
  }
  if (!answer) {
    button.textContent = 'Update the recap with this';
    button.disabled = false;
    notify('Couldn’t update the recap — check your connection and try again.');
    return;
  }
  transcriptFixOffer = null;
  for (const offer of $$('.chat-word-fix .recap-offer')) offer.remove();
  paintTranscript();
  if (answer.notes === 'queued') {
    notify('kivo is updating the notes with the fixed word.', 'info');
    watchSummary(meetingId);
  } else if (answer.notes === 'limited') notify('Saved. The notes pick up the fix the next time kivo rewrites them.', 'info');
  else notify('No recap to update yet.', 'info');
}

// ---- A fix proposed by an Ask answer ------------------------------------------------------------

// Drawn under a meeting's Ask answer that proposes a word fix: "Fix it" and "Not now" while
// proposed, else the line that says what was decided.
function chatWordFixHtml(meetingId, messageId, proposal) {
  if (!proposal || typeof proposal !== 'object') return null;
  const from = String(proposal.from || '');
  const to = String(proposal.to || '');
  const box = el('div', { class: 'chat-word-fix' },
    from && to ? el('p', { class: 'fine' }, 'Heard as “', el('span', { 'data-verbatim': '', text: from }), '”, should be “', el('span', { 'data-verbatim': '', text: to }), '”.') : null);
  const decided = (applied) => el('p', { class: 'chat-word-fix-done', text: applied ? 'Fixed in the transcript.' : 'Left as it was.' });
  if (proposal.status !== 'proposed') {
    box.append(decided(proposal.status === 'applied'));
    return box;
  }
  if (messageId == null) return box;
  const fix = el('button', { type: 'button', class: 'button primary', text: 'Fix it' });
  const skip = el('button', { type: 'button', class: 'button', text: 'Not now' });
  const buttons = el('div', { class: 'chat-word-fix-buttons' }, fix, skip);
  box.append(buttons);
  const answer = (apply) => {
    fix.disabled = true;
    skip.disabled = true;
    queueWordFix(() => answerChatWordFix(String(meetingId), String(messageId), apply, { box, buttons, fix, skip, proposal, decided }));
  };
  fix.addEventListener('click', () => answer(true));
  skip.addEventListener('click', () => answer(false));
  return box;
}

async function answerChatWordFix(meetingId, messageId, apply, ui) {
  let response = null;
  let result = null;
  try {
    response = await api(apiRoute`meetings/${meetingId}/chat/${messageId}/word-fix`, { method: 'POST', body: JSON.stringify({ apply }) });
    result = await response.json().catch(() => null);
  } catch {
    response = null;
  }
  if (!response || !response.ok) {
    notify((result && result.message) || 'Couldn’t fix that word — check your connection and try again.');
    // A 409: the proposal was answered elsewhere or the transcript moved on; nothing to press.
    if (response && response.status === 409) ui.buttons.remove();
    else {
      ui.fix.disabled = false;
      ui.skip.disabled = false;
    }
    return;
  }
  ui.proposal.status = apply ? 'applied' : 'declined';
  const offer = apply && result && result.notes_offer;
  ui.buttons.replaceWith(...[ui.decided(apply),
    offer ? el('button', { type: 'button', class: 'button recap-offer', text: 'Update the recap with this', onclick: (event) => updateRecapWithFixes(event.currentTarget) }) : null].filter(Boolean));
  if (!apply || detailMeetingId !== meetingId) return;
  if (result && result.fix) transcriptFixOffer = { meetingId, fix: result.fix, changed: Number(result.changed) || 0, notes_offer: !!result.notes_offer };
  if (detailTranscript && detailTranscript.meetingId === meetingId && adoptTranscriptAnswer(result)) paintTranscript();
  else renderTranscript(meetingId);
}

// ---- Copy and download ------------------------------------------------------------------------

function transcriptFileName(title) {
  const base = String(title || 'transcript').replace(/[^A-Za-z0-9_.-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 60);
  return (base || 'transcript') + '-transcript.txt';
}

async function downloadTranscriptTxt() {
  if (!detailTranscript || detailTranscript.meetingId !== detailMeetingId) {
    notify('Transcript still loading — try again in a moment.', 'info');
    return;
  }
  const filename = transcriptFileName(detailTitle);
  const text = transcriptPlainText(detailTranscript);
  if (!bridge()) {
    const link = el('a', { href: URL.createObjectURL(new Blob([text], { type: 'text/plain' })), download: filename });
    link.click();
    return;
  }
  try {
    const saved = await invoke('save_transcript', { filename, text });
    notify('Saved to Downloads as ' + saved, 'info');
    telemetry('desktop_transcript_downloaded');
  } catch {
    notify('Couldn’t save the transcript — try Copy instead.');
  }
}

async function copyTranscript(button) {
  if (!detailTranscript || detailTranscript.meetingId !== detailMeetingId) {
    notify('Transcript still loading — try again in a moment.', 'info');
    return;
  }
  if (await copyPlain(button, transcriptPlainText(detailTranscript), 'Couldn’t copy the transcript — try Download instead.')) telemetry('desktop_transcript_copied');
}

onMemberReset(() => {
  detailTranscript = null;
  transcriptFixOffer = null;
  transcriptForm = null;
});
