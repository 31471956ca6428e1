// The story preview of a roll-up in the confirm sheet: the member's own coding agent writes the whole
// story from the cards, here on this machine; the member reads and edits it, and it goes as their
// first draft only when they send. Nothing reaches kivo while the agent writes.

const STORIES_PREVIEW_FAILED = 'Couldn’t write the story. Nothing was sent: try again.';

// Rows enough for the whole story to sit on the sheet without its own scroll bar.
function storiesPreviewRows(text) {
  const lines = String(text || '').split('\n');
  return Math.max(6, lines.reduce((sum, line) => sum + Math.max(1, Math.ceil(line.length / 72)), 0) + 1);
}

function storiesPreviewHtml(confirm, notes) {
  if (notes.length < 2) return null;
  const preview = confirm.preview;
  const agent = storiesAgent();
  if (!preview && !agent) return null;
  const box = el('section', { class: 'stories-preview', 'aria-labelledby': 'stories-preview-title' },
    el('h4', { id: 'stories-preview-title', text: storiesT('preview.h') }));
  if (preview && preview.phase === 'writing') {
    box.append(el('p', { role: 'status', text: storiesAgentT('preview.busy', preview.by) }));
  } else if (preview && preview.phase === 'ready') {
    box.append(
      el('label', { for: 'stories-preview-body', class: 'visually-hidden', text: 'Your story' }),
      el('textarea', {
        id: 'stories-preview-body', class: 'stories-preview-body', maxlength: String(STORIES_PREVIEW_BODY_MAX),
        rows: String(storiesPreviewRows(preview.body)), 'data-preview-body': '1', 'data-verbatim': true,
      }, preview.body),
      el('p', { class: 'hint', text: storiesAgentT('preview.by', preview.by) }),
      el('div', { class: 'stories-row-actions' },
        agent ? el('button', { type: 'button', class: 'button', 'data-preview-write': '1', text: storiesT('preview.again') }) : null,
        el('button', { type: 'button', class: 'button', 'data-preview-drop': '1', text: storiesT('preview.drop') })));
  } else if (confirm.previewAsk === agent) {
    appendPresent(box, storiesAgreementAsk(storiesAgentT('preview.ask', agent), storiesT('preview.ask_yes'), 'story', agent), storiesAgentSwitch());
  } else {
    box.append(
      el('p', { class: 'hint', text: storiesAgentT('preview.lede', agent) }),
      el('div', { class: 'stories-row-actions' },
        el('button', { type: 'button', class: 'button', 'data-preview-write': '1', disabled: stories.sources.inbox.storyWriting || null, text: storiesAgentT('preview.cta', agent) }),
        storiesAgentSwitch()));
  }
  return box;
}

// Runs the agent for the open roll-up. Asks for the member's agreement first unless it is stored or
// was given this moment (a yes counts even when storing it failed);
// one run at a time, even across the sheet being closed and opened again.
async function storiesWriteStory(agent, agreedNow) {
  const src = stories.sources;
  const inbox = src.inbox;
  const confirm = inbox.confirm;
  if (!confirm || !confirm.rollup || !src.owner || inbox.storyWriting) return;
  const notes = storiesConfirmNotes();
  if (notes.length < 2 || !agent || !storiesAgentsHere().includes(agent)) return;
  if (!agreedNow && !storiesAgreed('story', agent)) {
    confirm.previewAsk = agent;
    storiesRender();
    return;
  }
  const owner = src.owner;
  const bearer = getToken();
  const cards = Object.fromEntries(notes.map((note) => [note.id, note.text_hash]));
  const before = confirm.preview && confirm.preview.phase === 'ready' ? confirm.preview : null;
  inbox.storyWriting = true;
  confirm.preview = { phase: 'writing', by: agent };
  confirm.previewAsk = null;
  confirm.previewError = '';
  storiesRender();
  let out = null;
  let error = null;
  try {
    out = await invoke('story_sources_draft_story', {
      ids: notes.filter((note) => !note.held).map((note) => note.id),
      extras: notes.filter((note) => note.held).map((note) => ({ title: note.title || '', text: note.text || '' })),
      theme: confirm.title, tenantId: owner.tenantId, memberId: owner.memberId, agent,
    });
  } catch (failure) {
    const text = typeof failure === 'string' ? failure : failure && failure.message;
    error = typeof text === 'string' && text ? text : STORIES_PREVIEW_FAILED;
  }
  inbox.storyWriting = false;
  if (stories.sources !== src || inbox.confirm !== confirm || !storiesSameOwner(src.owner, owner) || getToken() !== bearer) return;
  const body = out && typeof out.body === 'string' ? out.body : '';
  if (!error && body.trim()) {
    const title = storiesCutCodePoints(String(out.title || '').trim(), 160);
    confirm.preview = { phase: 'ready', by: agent, body, generated: body, claims: Array.isArray(out.claims) ? out.claims : [], title, cards };
    if (!confirm.titleTouched && title) confirm.title = title;
  } else {
    confirm.preview = before;
    confirm.previewError = error || storiesT('preview.empty');
  }
  storiesRender();
}

function storiesPreviewClick(event, target) {
  const confirm = stories.sources.inbox.confirm;
  const d = target.dataset;
  if (!confirm) return false;
  if (d.previewWrite) storiesWriteStory(storiesAgent());
  else if (d.previewDrop) {
    confirm.preview = null;
    confirm.previewError = '';
    storiesRender();
  } else if (d.agreeYes === 'story') {
    // Agrees only for the agent the question named, and only while it is still installed.
    const agent = d.agent;
    confirm.previewAsk = null;
    if (storiesAgentsHere().includes(agent)) {
      storiesAgree('story', agent);
      storiesWriteStory(agent, true);
    } else storiesRender();
  } else if (d.agreeNo === 'story') {
    confirm.previewAsk = null;
    storiesRender();
  } else return false;
  return true;
}
