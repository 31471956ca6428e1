// Main page: rewriting a recap and proposing changes to it. The service's writer works on a draft,
// private to the member, beside the recap everyone reads; nothing changes until the member accepts
// all of it or the changes they picked. A queued draft is polled every 2.5 s and given up on after
// 6 minutes. Members also keep their own recap templates here.

const RECAP_DRAFT_POLL_MS = 2500;
const RECAP_DRAFT_POLL_MAX_MS = 360000;
const RECAP_TEMPLATE_SECTIONS_MAX = 10;
const RECAP_LENGTHS = [['short', 'Short'], ['standard', 'Standard'], ['detailed', 'Detailed']];
const SAVE_OR_DISCARD_FIRST = 'Save or discard your changes to the recap first.';
const CHANGE_KIND_LABELS = { tldr: 'TL;DR', decision: 'Decision', open_question: 'Open question', theme: 'Topic', point: 'Point', sentiment: 'Mood' };
const CHANGE_ACTION_LABELS = { add: 'Add', remove: 'Remove', change: 'Change' };

let recapDraftState = null; // {id, draft, view, picks, started, timer, replied}
// The meeting's Ask box registers here to hear the writer's answer to a change request, once per
// draft: (meeting id, text).
let recapChangeReplyHook = null;
let askModeState = { meetingId: null, mode: 'ask' };
let recapTemplates = null;
let rewriteMenu = null;

function recapDraftOpenFor(meetingId) {
  return !!recapDraftState && recapDraftState.id === String(meetingId);
}

function stopRecapDraftPoll() {
  if (recapDraftState && recapDraftState.timer) clearTimeout(recapDraftState.timer);
  if (recapDraftState) recapDraftState.timer = null;
}

function dropRecapDraft() {
  stopRecapDraftPoll();
  recapDraftState = null;
}

// ---- The rewrite menu ------------------------------------------------------------------------------

async function loadRecapTemplates() {
  if (recapTemplates) return recapTemplates;
  const body = await readOkOrNull('/api/desktop/v1/recap-templates');
  if (!body || !Array.isArray(body.templates)) return null;
  recapTemplates = body.templates.filter((template) => template && typeof template.key === 'string');
  return recapTemplates;
}

function recapTemplateBlurb(template) {
  if (template.description) return template.description;
  const titles = (Array.isArray(template.sections) ? template.sections : []).map((section) => section && section.title).filter(Boolean);
  return titles.length ? titles.join(', ') : 'TL;DR, decisions, action items, topics';
}

function closeRewriteMenu(focusBack) {
  if (!rewriteMenu) return;
  const { node, anchor, outside } = rewriteMenu;
  node.remove();
  document.removeEventListener('click', outside, true);
  rewriteMenu = null;
  if (focusBack && anchor && document.contains(anchor)) anchor.focus();
}

async function openRewriteMenu(anchor) {
  if (rewriteMenu) {
    closeRewriteMenu(false);
    return;
  }
  if (draftChangesSomething()) {
    notify(SAVE_OR_DISCARD_FIRST);
    return;
  }
  const meetingId = detailMeetingId;
  const node = el('div', { class: 'menu rewrite-menu', role: 'menu' }, el('p', { class: 'fine', text: 'Loading templates…' }));
  const outside = (event) => {
    if (!node.contains(event.target) && event.target !== anchor) closeRewriteMenu(false);
  };
  node.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.stopPropagation();
    closeRewriteMenu(true);
  });
  rewriteMenu = { node, anchor, outside };
  document.addEventListener('click', outside, true);
  (anchor.parentElement || document.body).append(node);
  const list = await loadRecapTemplates();
  if (!rewriteMenu || rewriteMenu.node !== node || detailMeetingId !== meetingId) return;
  const templatesOf = (source) => (list || []).filter((template) => template.source === source);
  const row = (template, editable) => el('div', { class: 'rewrite-row' },
    el('button', {
      type: 'button', role: 'menuitem', class: 'rewrite-pick', dataset: { key: template.key },
      onclick: () => {
        closeRewriteMenu(false);
        openRewriteOptions(meetingId, template);
      },
    }, el('span', { class: 'template-name', text: template.name || 'Template' }), el('span', { class: 'fine', text: recapTemplateBlurb(template) })),
    editable ? el('button', { type: 'button', class: 'icon-button', 'aria-label': 'Edit ' + (template.name || 'template'), text: '✎', onclick: () => { closeRewriteMenu(false); openRecapTemplateEditor(template, meetingId); } }) : null);
  const group = (title, items, editable) => (items.length ? el('div', { class: 'rewrite-group' }, el('h4', { text: title }), items.map((template) => row(template, editable))) : null);
  const currentKey = detailSummaryEdit && detailSummaryEdit.template && detailSummaryEdit.template.key;
  fill(node,
    group('Rewrite as', templatesOf('kivo'), false),
    group('Workspace', templatesOf('workspace'), false),
    group('Mine', templatesOf('personal'), true),
    el('button', { type: 'button', role: 'menuitem', class: 'rewrite-pick', id: 'rewrite-new-template', onclick: () => { closeRewriteMenu(false); openRecapTemplateEditor(null, meetingId); } },
      el('span', { text: 'New template…' }), el('span', { class: 'fine', text: 'Your own layout, only you see it' })),
    el('button', {
      type: 'button', role: 'menuitem', class: 'rewrite-pick', id: 'rewrite-tidy',
      onclick: () => {
        closeRewriteMenu(false);
        requestRecapDraft(meetingId, 'rewrite', { template: currentKey || 'kivo:general', length: 'standard', request: '', keep_edits: true });
      },
    }, el('span', { text: 'Just tidy it' }), el('span', { class: 'fine', text: 'Same layout, a fresh pass on the transcript' })));
  const first = $('[role="menuitem"]', node);
  if (first) first.focus();
}

function openRewriteOptions(meetingId, template) {
  const lengths = el('div', { class: 'chip-row', role: 'radiogroup', 'aria-label': 'Length' }, RECAP_LENGTHS.map(([value, label]) =>
    el('label', { class: 'filter-chip' }, el('input', { type: 'radio', name: 'recap-length', value, checked: value === 'standard' }), ' ' + label)));
  const request = el('textarea', { class: 'field', maxlength: '500', 'aria-label': 'Anything else?' });
  const keep = el('input', { type: 'checkbox', checked: true });
  const body = el('div', { class: 'rewrite-options' },
    el('h4', { text: 'Length' }), lengths,
    el('label', { class: 'field-label' }, 'Anything else? ', el('span', { class: 'fine', text: '(optional)' }), request),
    el('label', {}, keep, ' Keep my edits ', el('span', { class: 'fine', text: 'Owners and lines changed by hand stay.' })),
    el('p', { class: 'fine', text: 'Applies to this recap only. 3 rewrites per 10 minutes on this meeting.' }));
  openActionModal('Rewrite as ' + (template.name || 'General'), body, 'Rewrite', () => {
    const length = ($('input[name="recap-length"]:checked', body) || {}).value || 'standard';
    requestRecapDraft(meetingId, 'rewrite', { template: template.key, length, request: request.value.trim().slice(0, 500), keep_edits: keep.checked });
    return true;
  }, { fields: true });
}

// ---- Drafts ------------------------------------------------------------------------------------------

// Asks the writer for a draft; true once the service took it.
async function requestRecapDraft(meetingId, mode, input) {
  if (draftChangesSomething()) {
    notify(SAVE_OR_DISCARD_FIRST);
    return false;
  }
  const id = String(meetingId);
  const token = getToken();
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/summary/drafts`, { method: 'POST', body: JSON.stringify({ mode, ...input }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (getToken() !== token || detailMeetingId !== id) return false;
  if (!response || !response.ok || !answer || !answer.draft) {
    notify((answer && answer.message) || 'kivo couldn’t start on that. Check your connection and try again.');
    return false;
  }
  showRecapDraft(id, answer.draft);
  selectDetailTab('summary');
  return true;
}

function showRecapDraft(meetingId, draft) {
  const id = String(meetingId);
  const same = recapDraftState && recapDraftState.id === id && recapDraftState.draft.id === draft.id;
  stopRecapDraftPoll();
  recapDraftState = same
    ? { ...recapDraftState, draft: { ...draft, stale: !!recapDraftState.draft.stale }, timer: null }
    : { id, draft, view: draft.mode === 'change' ? 'changes' : 'side', picks: {}, started: Date.now(), timer: null, replied: false };
  if (draft.mode === 'change' && draft.status !== 'queued' && !recapDraftState.replied) {
    recapDraftState.replied = true;
    if (typeof recapChangeReplyHook === 'function') recapChangeReplyHook(id, recapChangeReply(draft));
  }
  paintSummaryPane(id);
  if (draft.status === 'queued') scheduleRecapDraftPoll();
}

function scheduleRecapDraftPoll() {
  const state = recapDraftState;
  state.timer = setTimeout(() => pollRecapDraft(state), RECAP_DRAFT_POLL_MS);
}

async function pollRecapDraft(state) {
  if (recapDraftState !== state || detailMeetingId !== state.id) return;
  state.timer = null;
  if (Date.now() - state.started > RECAP_DRAFT_POLL_MAX_MS) {
    state.draft = { ...state.draft, status: 'failed' };
    paintSummaryPane(state.id);
    return;
  }
  const body = await readOkOrNull(apiRoute`meetings/${state.id}/summary/drafts/current`);
  if (recapDraftState !== state || detailMeetingId !== state.id) return;
  if (body && body.draft === null) {
    dropRecapDraft();
    paintSummaryPane(state.id);
    return;
  }
  const draft = body && body.draft;
  if (draft && draft.id === state.draft.id && draft.status !== 'queued') {
    showRecapDraft(state.id, draft);
    return;
  }
  scheduleRecapDraftPoll();
}

// An editor opening a meeting picks up a draft left there, which may still be being written.
async function resumeRecapDraft(meetingId) {
  const id = String(meetingId);
  if (recapDraftOpenFor(id)) return;
  const token = getToken();
  const body = await readOkOrNull(apiRoute`meetings/${id}/summary/drafts/current`);
  if (getToken() !== token || detailMeetingId !== id || recapDraftOpenFor(id)) return;
  if (body && body.draft && typeof body.draft === 'object') showRecapDraft(id, body.draft);
}

// Opening a meeting drops a draft of another one; an editor of a meeting with a recap picks up a
// draft left on it.
function recapMeetingOpened(meetingId) {
  const id = String(meetingId);
  if (recapDraftState && recapDraftState.id !== id) dropRecapDraft();
  if (canEditRecap() && detailSummary) resumeRecapDraft(id);
}

// The answer to a change request, as the meeting's chat thread shows it.
function recapChangeReply(draft) {
  if (draft.status === 'failed') return 'I couldn’t work on that one. Try again in a moment.';
  const changes = Array.isArray(draft.changes) ? draft.changes : [];
  const lines = [draft.reply || (changes.length ? 'Here’s what I’d change, above.' : 'I didn’t find anything to change.')];
  for (const skipped of Array.isArray(draft.skipped) ? draft.skipped : []) lines.push('I left out “' + (skipped.request || '') + '”: ' + (skipped.reason || ''));
  return lines.join('\n');
}

function discardRecapDraft() {
  const state = recapDraftState;
  if (!state) return;
  dropRecapDraft();
  paintSummaryPane(state.id);
  api(apiRoute`meetings/${state.id}/summary/drafts/${state.draft.id}`, { method: 'DELETE' }).catch(() => {});
}

function retryRecapDraft() {
  const state = recapDraftState;
  if (!state) return;
  const draft = state.draft;
  if (draft.mode === 'change') requestRecapDraft(state.id, 'change', { request: draft.request || '' });
  else {
    requestRecapDraft(state.id, 'rewrite', {
      template: (draft.template && draft.template.key) || 'kivo:general',
      length: draft.length || 'standard',
      request: draft.request || '',
      keep_edits: draft.keep_edits !== false,
    });
  }
}

async function acceptRecapDraft(picked) {
  const state = recapDraftState;
  if (!state || state.draft.status !== 'ready' || detailMeetingId !== state.id) return;
  if (draftChangesSomething()) {
    notify(SAVE_OR_DISCARD_FIRST);
    return;
  }
  const ids = Object.entries(state.picks).filter(([, choice]) => choice === 'accept').map(([id]) => id);
  if (picked && !ids.length) return;
  const previousId = detailSummaryEdit ? detailSummaryEdit.summary_id : null;
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${state.id}/summary/drafts/${state.draft.id}/accept`, picked ? { method: 'POST', body: JSON.stringify({ changes: ids }) } : { method: 'POST' });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (recapDraftState !== state || detailMeetingId !== state.id) return;
  if (response && response.ok && answer && answer.summary) {
    dropRecapDraft();
    adoptRecap(answer);
    paintSummaryPane(state.id);
    notify('Accepted. Everyone in this meeting now sees the new version.', 'info', previousId ? { label: 'Undo', run: () => restoreRecapVersion(previousId, null, true) } : null);
    return;
  }
  if (response && response.status === 409 && answer && answer.error === 'changed') {
    state.draft = { ...state.draft, stale: true };
    paintSummaryPane(state.id);
  }
  notify((answer && answer.message) || 'Couldn’t accept that. Check your connection and try again.');
}

// ---- The Summary pane while a draft is open ---------------------------------------------------

function changeValue(value) {
  if (value == null) return '';
  if (typeof value !== 'object') return String(value);
  if (Array.isArray(value.points) || value.title !== undefined) {
    const count = Array.isArray(value.points) ? value.points.length : 0;
    return (value.title || '') + (value.owner ? ' (' + value.owner + ')' : '') + ' · ' + count + (count === 1 ? ' point' : ' points');
  }
  return (value.text || '') + (value.owner ? ' (' + value.owner + ')' : '');
}

function changeRow(state, change) {
  const where = (CHANGE_ACTION_LABELS[change.action] || 'Change') + ' · ' + (CHANGE_KIND_LABELS[change.kind] || 'Line') +
    (change.kind === 'point' && change.topic ? ' in “' + change.topic + '”' : '');
  const choice = state.picks[change.id] || null;
  const toggle = (value, label) => el('button', {
    type: 'button', class: 'filter-chip', 'aria-pressed': String(choice === value), dataset: { pick: value }, text: label,
    onclick: () => {
      if (state.picks[change.id] === value) delete state.picks[change.id];
      else state.picks[change.id] = value;
      paintSummaryPane(state.id);
    },
  });
  return el('li', { class: 'draft-change', dataset: { changeId: String(change.id) } },
    el('p', { class: 'fine', text: where }),
    change.before != null ? el('del', { text: changeValue(change.before) }) : null,
    change.after != null ? el('ins', { text: changeValue(change.after) }) : null,
    el('div', { class: 'chip-row' }, toggle('keep', 'Keep'), toggle('accept', 'Accept')));
}

function recapDraftPane() {
  const state = recapDraftState;
  const draft = state.draft;
  const templateName = (draft.template && draft.template.name) || 'General';
  if (draft.status === 'queued') {
    return el('div', { class: 'recap-status draft-pane' },
      el('h3', { text: draft.mode === 'change' ? 'kivo is working on your changes…' : 'kivo is rewriting the recap as ' + templateName + '…' }),
      el('p', { text: 'The recap stays as it is until you accept.' }),
      el('button', { type: 'button', class: 'button', text: 'Discard', onclick: discardRecapDraft }));
  }
  if (draft.status !== 'ready') {
    return el('div', { class: 'recap-status draft-pane' },
      el('h3', { text: 'kivo couldn’t finish this one.' }),
      el('div', { class: 'dialog-buttons' },
        el('button', { type: 'button', class: 'button primary', text: 'Try again', onclick: retryRecapDraft }),
        el('button', { type: 'button', class: 'button', text: 'Discard', onclick: discardRecapDraft })));
  }
  const changes = Array.isArray(draft.changes) ? draft.changes : [];
  const rewrite = draft.mode !== 'change';
  const skipped = Array.isArray(draft.skipped) ? draft.skipped.length : 0;
  const picked = Object.values(state.picks).filter((choice) => choice === 'accept').length;
  const blocked = !!draft.stale || !changes.length;
  const title = rewrite ? 'kivo’s ' + templateName + ' rewrite' : changes.length + (changes.length === 1 ? ' change' : ' changes') + ' proposed';
  const bar = el('div', { class: 'draft-bar' },
    el('strong', { text: title }),
    el('span', { class: 'fine', text: (!rewrite && skipped ? skipped + ' left out · ' : '') + 'nothing changes until you accept' }),
    rewrite ? el('div', { class: 'chip-row', role: 'group' },
      ['side', 'changes'].map((view) => el('button', {
        type: 'button', class: 'filter-chip', dataset: { view }, 'aria-pressed': String(state.view === view), text: view === 'side' ? 'Side by side' : 'Changes only',
        onclick: () => {
          state.view = view;
          paintSummaryPane(state.id);
        },
      })),
      el('button', { type: 'button', class: 'link-button', text: 'Try again', onclick: retryRecapDraft })) : null,
    el('button', { type: 'button', class: 'button', id: 'draft-discard', text: rewrite ? 'Discard' : 'Keep it as it is', onclick: discardRecapDraft }),
    state.view === 'changes' && picked ? el('button', { type: 'button', class: 'button', id: 'draft-accept-picked', disabled: blocked, text: 'Accept ' + picked + ' picked', onclick: () => acceptRecapDraft(true) }) : null,
    el('button', { type: 'button', class: 'button primary', id: 'draft-accept-all', disabled: blocked, text: rewrite ? 'Accept for everyone' : 'Accept all', onclick: () => acceptRecapDraft(false) }));
  const parts = [bar];
  if (draft.stale) parts.push(el('p', { class: 'banner', role: 'alert', text: 'The recap changed since kivo started, so this can’t be accepted. Try again to start from the latest.' }));
  if (state.view === 'side') {
    parts.push(el('div', { class: 'recap-columns draft-side' },
      el('section', {}, el('h3', { text: 'Now' }), recapBody(liveRecap(), false, true)),
      el('section', {}, el('h3', { text: 'Proposed · ' + templateName }), recapBody(normaliseRecap(draft.proposed), false, true))));
  } else if (!changes.length) {
    parts.push(el('p', { class: 'empty-line', text: 'kivo’s version matches the recap as it is.' }));
  } else {
    parts.push(el('ul', { class: 'draft-changes' }, changes.map((change) => changeRow(state, change))));
  }
  return el('div', { class: 'draft-pane' }, parts);
}

// ---- The Ask box's modes ------------------------------------------------------------------------

// Offered only to editors of a meeting that has a recap. The same meeting keeps its mode; another
// meeting starts in Ask.
function askModeFor(meetingId) {
  if (askModeState.meetingId !== String(meetingId)) askModeState = { meetingId: String(meetingId), mode: 'ask' };
  return askModeState.mode;
}

function setAskMode(meetingId, mode) {
  askModeState = { meetingId: String(meetingId), mode: mode === 'change' ? 'change' : 'ask' };
}

function askModeSettings(mode) {
  return mode === 'change'
    ? { placeholder: 'Tell kivo what to change in the recap…', max: 500, button: 'Propose' }
    : { placeholder: 'Ask about this meeting…', max: 1000, button: 'Ask' };
}

function askModesNode(meetingId, onChange) {
  if (!canEditRecap() || !detailSummary || detailMeetingId !== String(meetingId)) return null;
  const current = askModeFor(meetingId);
  return el('div', { class: 'chip-row ask-modes', role: 'radiogroup', 'aria-label': 'Ask or change the recap' },
    [['ask', 'Ask'], ['change', 'Change recap']].map(([mode, label]) => el('button', {
      type: 'button', role: 'radio', class: 'filter-chip', dataset: { askMode: mode }, 'aria-checked': String(current === mode), text: label,
      onclick: () => {
        setAskMode(meetingId, mode);
        if (typeof onChange === 'function') onChange(mode, askModeSettings(mode));
      },
    })));
}

// A Change submit: true only when the service took it (the box then shows the text as the
// member's question and empties).
async function proposeRecapChange(meetingId, text) {
  const request = String(text == null ? '' : text).trim().slice(0, 500);
  if (!request) return false;
  return requestRecapDraft(meetingId, 'change', { request });
}

// ---- Recap templates of the member's own ------------------------------------------------------

function openRecapTemplateEditor(template, meetingId) {
  const editing = !!template;
  const name = el('input', { type: 'text', class: 'field', maxlength: '80', 'aria-label': 'Name', value: editing ? template.name || '' : '' });
  const description = el('input', { type: 'text', class: 'field', maxlength: '240', 'aria-label': 'Description', value: editing ? template.description || '' : '' });
  const instructions = el('textarea', { class: 'field', maxlength: '1000', 'aria-label': 'How should kivo write it?' });
  instructions.value = editing ? template.instructions || '' : '';
  const rows = el('ul', { class: 'section-rows' });
  const limit = el('p', { class: 'fine', hidden: true, text: 'Up to ' + RECAP_TEMPLATE_SECTIONS_MAX + ' sections.' });
  const syncRemovers = () => {
    const removers = $$('.section-remove', rows);
    for (const button of removers) button.disabled = removers.length === 1;
  };
  const addRow = (title, guidance) => {
    const row = el('li', { class: 'section-row' },
      el('input', { type: 'text', class: 'field section-title', maxlength: '80', 'aria-label': 'Section title', value: title || '' }),
      el('input', { type: 'text', class: 'field section-guidance', maxlength: '240', 'aria-label': 'What goes in it', value: guidance || '' }),
      el('button', { type: 'button', class: 'icon-button section-remove', 'aria-label': 'Remove section', text: '×', onclick: () => { row.remove(); limit.hidden = true; syncRemovers(); } }));
    rows.append(row);
    syncRemovers();
  };
  const sections = editing && Array.isArray(template.sections) && template.sections.length ? template.sections : [{ title: '', guidance: '' }];
  for (const section of sections.slice(0, RECAP_TEMPLATE_SECTIONS_MAX)) addRow(section.title, section.guidance);
  const add = el('button', {
    type: 'button', class: 'link-button', id: 'recap-template-add', text: '+ Add section',
    onclick: () => {
      if (rows.children.length >= RECAP_TEMPLATE_SECTIONS_MAX) {
        limit.hidden = false;
        return;
      }
      addRow('', '');
    },
  });
  const fromTopics = editing ? null : el('button', {
    type: 'button', class: 'link-button', text: 'Start from this recap’s topics',
    onclick: () => {
      const topics = liveRecap().themes.map((theme) => theme.title).filter(Boolean).slice(0, RECAP_TEMPLATE_SECTIONS_MAX);
      if (!topics.length) return;
      rows.replaceChildren();
      for (const title of topics) addRow(title, '');
    },
  });
  const problem = el('p', { class: 'gate-error', role: 'alert', hidden: true });
  const body = el('div', { class: 'recap-template-editor' },
    el('p', { class: 'fine', text: 'Only you see it. Use it on any meeting you can edit. Templates shape the layout and tone; the facts still come only from the meeting.' }),
    el('label', { class: 'field-label' }, 'Name', name),
    el('label', { class: 'field-label' }, 'Description', description),
    el('h4', { text: 'Sections' }), rows, add, limit, fromTopics,
    el('label', { class: 'field-label' }, 'How should kivo write it?', instructions),
    problem,
    editing ? el('button', { type: 'button', class: 'link-button danger', text: 'Delete', onclick: () => deleteRecapTemplate(template, () => modal.close()) }) : null);
  const modal = openActionModal(editing ? 'Edit recap template' : 'New recap template', body, editing ? 'Save' : 'Save and rewrite', async () => {
    const fields = {
      name: name.value.trim(),
      description: description.value.trim(),
      sections: $$('.section-row', rows).map((row) => ({ title: $('.section-title', row).value.trim(), guidance: $('.section-guidance', row).value.trim() })).filter((section) => section.title || section.guidance),
      instructions: instructions.value.trim(),
    };
    const refuse = (text) => {
      problem.textContent = text;
      problem.hidden = false;
      return false;
    };
    if (!fields.name) return refuse('Give it a name.');
    if (!fields.sections.some((section) => section.title)) return refuse('Add at least one section.');
    let response = null;
    let answer = {};
    try {
      response = await api(editing ? apiRoute`recap-templates/${template.key}` : '/api/desktop/v1/recap-templates', { method: editing ? 'PATCH' : 'POST', body: JSON.stringify(fields) });
      answer = await response.json().catch(() => ({}));
    } catch {
      response = null;
    }
    if (!response || !response.ok || !answer || !answer.template) return refuse((answer && answer.message) || 'Couldn’t save the template. Check your connection and try again.');
    recapTemplates = null;
    if (editing) notify('Template saved.', 'info');
    else if (detailMeetingId === String(meetingId)) openRewriteOptions(String(meetingId), answer.template);
    return true;
  }, { fields: true });
}

function deleteRecapTemplate(template, closeEditor) {
  openConfirmModal('Delete this template?', '“' + (template.name || '') + '” goes for good. Recaps already written with it stay as they are.', 'Delete', true, async () => {
    let response = null;
    let answer = {};
    try {
      response = await api(apiRoute`recap-templates/${template.key}`, { method: 'DELETE' });
      answer = await response.json().catch(() => ({}));
    } catch {
      response = null;
    }
    if (!response || !response.ok) {
      notify((answer && answer.message) || 'Couldn’t delete the template. Try again in a moment.');
      return;
    }
    recapTemplates = null;
    closeEditor();
    notify('Template deleted.', 'info');
  });
}

function resetRecapAiState() {
  dropRecapDraft();
  recapTemplates = null;
  closeRewriteMenu(false);
}

onMemberReset(resetRecapAiState);
