// The member's coding agent in the Story sources inbox: which agent acts (Claude Code or Codex), the
// one-time agreement each action by each agent needs, kept per member in local storage and taken
// back under "Where notes come from", and the switch between the two agents.

const STORIES_AGENTS = {
  claude: { name: 'Claude Code', company: 'Anthropic' },
  codex: { name: 'Codex', company: 'OpenAI' },
};

// Per action: the storage key's stem, and the texts that list the agreement and take it back.
const STORIES_AGREEMENTS = {
  writeup: {
    key: 'WriteupOk',
    heading: (a) => 'Write-ups with ' + a.name,
    text: (a) => 'You agreed that “Write it up with ' + a.name + '” sends a card’s text to ' + a.company + ' through your ' + a.name + ', without asking each time.',
    undo: 'Ask me first again',
    undone: (a) => 'Write-ups with ' + a.name + ' will ask you first again.',
  },
  group: {
    key: 'GroupOk',
    heading: (a) => 'Grouping with ' + a.name,
    text: (a) => 'You agreed that “Group with ' + a.name + '” sends your cards’ titles and a few lines from each to ' + a.company + ' through your ' + a.name + ', without asking each time.',
    undo: 'Ask me each time',
    undone: (a) => 'Grouping with ' + a.name + ' will ask you first again.',
  },
  story: {
    key: 'StoryOk',
    heading: (a) => 'Stories written with ' + a.name,
    text: (a) => 'You agreed that “Write the story with ' + a.name + '” sends the text of every card you tell as one story to ' + a.company + ' through your ' + a.name + ', without asking each time.',
    undo: 'Ask me first again',
    undone: (a) => 'Writing a story with ' + a.name + ' will ask you first again.',
  },
};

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
    text: 'Use ' + storiesAgentInfo(other).name + ' instead',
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

// The question asked before an agent's first use for `action`; answered by the element's
// data-agree-yes / data-agree-no buttons.
function storiesAgreementAsk(text, yes, action, agent) {
  return el('div', { class: 'stories-ask', role: 'group', 'aria-label': text },
    el('p', { text }),
    el('div', { class: 'stories-row-actions' },
      el('button', { type: 'button', class: 'button primary', 'data-agree-yes': action, 'data-agent': agent, text: yes }),
      el('button', { type: 'button', class: 'button', 'data-agree-no': action, text: action === 'story' ? 'Not now' : 'Cancel' })));
}

// Every stored agreement of the member with the link that takes it back.
function storiesAgreementsHtml() {
  if (!stories.sources || !stories.sources.owner) return null;
  const rows = [];
  for (const agent of Object.keys(STORIES_AGENTS)) {
    for (const [action, words] of Object.entries(STORIES_AGREEMENTS)) {
      if (!storiesAgreed(action, agent)) continue;
      const info = storiesAgentInfo(agent);
      rows.push(el('div', { class: 'stories-agreement' },
        el('h4', { text: words.heading(info) }),
        el('p', { text: words.text(info) }),
        el('button', { type: 'button', class: 'link-button', 'data-agree-forget': action, 'data-agent': agent, text: words.undo })));
    }
  }
  return rows.length ? el('div', { class: 'stories-agreements' }, rows) : null;
}

function storiesForgetAgreement(action, agent) {
  const key = storiesOwnerKey('kivo.stories.' + agent + STORIES_AGREEMENTS[action].key);
  if (key) store.remove(key);
  stories.sources.notice = STORIES_AGREEMENTS[action].undone(storiesAgentInfo(agent));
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
