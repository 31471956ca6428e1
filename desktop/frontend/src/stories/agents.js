// The member's coding agent in the Story sources inbox: which agent acts (Claude Code or Codex), the
// one-time agreement each action by each agent needs, kept per member in local storage and taken
// back under "Where notes come from", and the switch between the two agents.

const STORIES_AGENTS = {
  claude: { name: 'Claude Code', company: 'Anthropic' },
  codex: { name: 'Codex', company: 'OpenAI' },
};

// Per action: the storage key's stem, and the copy keys of the texts that list the agreement, take
// it back and say it was taken back.
const STORIES_AGREEMENTS = {
  writeup: { key: 'WriteupOk', heading: 'writeup.setting_h', text: 'writeup.setting', undo: 'writeup.setting_withdraw', undone: 'writeup.withdrawn' },
  group: { key: 'GroupOk', heading: 'themes.setting_h', text: 'themes.setting', undo: 'themes.setting_withdraw', undone: 'themes.withdrawn' },
  story: { key: 'StoryOk', heading: 'preview.setting_h', text: 'preview.setting', undo: 'writeup.setting_withdraw', undone: 'preview.withdrawn' },
};

// The words of a copy key for an agent: where the copy names the agent in its words, Codex has
// keys of its own ("…_codex"); elsewhere {agent} and {company} are filled in.
function storiesAgentT(key, agent, vars) {
  const info = storiesAgentInfo(agent);
  const own = agent === 'codex' && Object.hasOwn(KIVO_STORIES_COPY.copy, key + '_codex') ? key + '_codex' : key;
  return storiesT(own, { agent: info.name, company: info.company, ...vars });
}

// A local-storage key of the signed-in member ("kivo.stories.agent.<tenant>.<member>"), or null
// without an owner: another account on this machine keeps its own choices.
function storiesOwnerKey(stem, owner) {
  const who = owner || (stories.sources && stories.sources.owner);
  return who ? stem + '.' + who.tenantId + '.' + who.memberId : null;
}

function storiesAgentInfo(agent) {
  return STORIES_AGENTS[agent] || STORIES_AGENTS.claude;
}

// The agents installed here, as the backend's probe found them.
function storiesAgentsHere() {
  const snap = stories.sources && stories.sources.snap;
  if (!snap) return [];
  return ['claude', 'codex'].filter((agent) => snap[agent + '_available'] === true);
}

// The agent that acts: the only one here; with both, the member's pick, else the one whose cards
// the inbox has more of (ties go to Claude Code); null when none is installed.
function storiesAgent() {
  const here = storiesAgentsHere();
  if (here.length < 2) return here[0] || null;
  const key = storiesOwnerKey('kivo.stories.agent');
  const picked = key ? store.get(key) : null;
  if (picked === 'claude' || picked === 'codex') return picked;
  let claude = 0;
  let codex = 0;
  for (const note of storiesAllNotes()) {
    const tool = note.tool || note.source_label;
    if (tool === 'Claude Code') claude++;
    else if (tool === 'Codex') codex++;
  }
  return codex > claude ? 'codex' : 'claude';
}

// True while an agent is grouping, writing a card up or writing a story.
function storiesAgentBusy() {
  const inbox = stories.sources && stories.sources.inbox;
  if (!inbox) return false;
  const confirm = inbox.confirm;
  return !!(inbox.grouping || inbox.writingUp || inbox.storyWriting || (confirm && confirm.preview && confirm.preview.phase === 'writing'));
}

// "Use Codex instead" / "Use Claude Code instead", only with both agents here.
function storiesAgentSwitch() {
  if (storiesAgentsHere().length < 2) return null;
  const other = storiesAgent() === 'codex' ? 'claude' : 'codex';
  return el('button', {
    type: 'button', class: 'link-button', 'data-agent-switch': other, disabled: storiesAgentBusy() || null,
    text: storiesT(other === 'codex' ? 'agent.use_codex' : 'agent.use_claude'),
  });
}

function storiesAgreed(action, agent) {
  const key = storiesOwnerKey('kivo.stories.' + agent + STORIES_AGREEMENTS[action].key);
  return !!key && store.get(key) === 'yes';
}

// Stores the member's yes; the action runs even when storing fails (the next time asks again).
function storiesAgree(action, agent) {
  const key = storiesOwnerKey('kivo.stories.' + agent + STORIES_AGREEMENTS[action].key);
  if (key) store.set(key, 'yes');
}

const STORIES_AGREEMENT_NO = { writeup: 'writeup.ask_no', group: 'themes.ask_no', story: 'preview.ask_no' };

// The question asked before an agent's first use for `action`; answered by the element's
// data-agree-yes / data-agree-no buttons.
function storiesAgreementAsk(text, yes, action, agent) {
  return el('div', { class: 'stories-ask', role: 'group', 'aria-label': text },
    el('p', { text }),
    el('div', { class: 'stories-row-actions' },
      el('button', { type: 'button', class: 'button primary', 'data-agree-yes': action, 'data-agent': agent, text: yes }),
      el('button', { type: 'button', class: 'button', 'data-agree-no': action, text: storiesT(STORIES_AGREEMENT_NO[action]) })));
}

// Every stored agreement of the member with the link that takes it back.
function storiesAgreementsHtml() {
  if (!stories.sources || !stories.sources.owner) return null;
  const rows = [];
  for (const agent of Object.keys(STORIES_AGENTS)) {
    for (const [action, words] of Object.entries(STORIES_AGREEMENTS)) {
      if (!storiesAgreed(action, agent)) continue;
      rows.push(el('div', { class: 'stories-agreement' },
        el('h4', { text: storiesAgentT(words.heading, agent) }),
        el('p', { text: storiesAgentT(words.text, agent) }),
        el('button', { type: 'button', class: 'link-button', 'data-agree-forget': action, 'data-agent': agent, text: storiesT(words.undo) })));
    }
  }
  return rows.length ? el('div', { class: 'stories-agreements' }, rows) : null;
}

function storiesForgetAgreement(action, agent) {
  const key = storiesOwnerKey('kivo.stories.' + agent + STORIES_AGREEMENTS[action].key);
  if (key) store.remove(key);
  stories.sources.notice = storiesAgentT(STORIES_AGREEMENTS[action].undone, agent);
  storiesRender();
}

// A withdrawal forgets the owner's stored agent grouping.
function storiesThemesForget(owner) {
  const key = storiesOwnerKey('kivo.stories.themes', owner);
  if (key) store.remove(key);
}

// The backend's agents probe finished: list again so the snapshot says which agents are here.
async function storiesAgentsReady() {
  const src = stories.sources;
  if (!src || !src.owner) return;
  const generation = storiesSourcesGeneration;
  const bearer = getToken();
  const owner = src.owner;
  let out;
  try {
    out = await invoke('story_sources_list', {});
  } catch {
    return;
  }
  if (stories.sources !== src || generation !== storiesSourcesGeneration || getToken() !== bearer || !storiesSameOwner(src.owner, owner)) return;
  storiesAdoptSnapshot(out);
  storiesPaintSourcesBadge();
  if (stories.screen === 'sources') storiesRedrawIfIdle();
}

function storiesAgentsClick(event, target) {
  const src = stories.sources;
  const d = target.dataset;
  if (d.agentSwitch) {
    const key = storiesOwnerKey('kivo.stories.agent');
    if (key && !storiesAgentBusy()) store.set(key, d.agentSwitch);
    src.inbox.groupAsk = false;
    src.inbox.writeupAsk = null;
    if (src.inbox.confirm) src.inbox.confirm.previewAsk = null;
    storiesRender();
    return true;
  }
  if (d.agreeForget) {
    storiesForgetAgreement(d.agreeForget, d.agent);
    return true;
  }
  return typeof storiesAgentActionsClick === 'function' && storiesAgentActionsClick(event, target);
}

function storiesWireAgents() {
  listen('story-sources-agents', () => storiesAgentsReady());
}
