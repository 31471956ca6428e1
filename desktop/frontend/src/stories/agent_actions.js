// Grouping the inbox into themes and writing one card up with the member's coding agent. Both run
// in the backend on this machine, each only after the member's one-time agreement for that agent;
// the agent's last grouping is kept per member and laid out before the pane's own themes.

const STORIES_THEMES_KEY = 'kivo.stories.themes';

// The agent's last grouping of the signed-in member: {at, by, themes: [{name, value, ids}]}, or null.
function storiesStoredGrouping() {
  const key = storiesOwnerKey(STORIES_THEMES_KEY);
  const saved = key ? store.json(key, null) : null;
  if (!saved || typeof saved !== 'object' || !Array.isArray(saved.themes) || (saved.by !== 'claude' && saved.by !== 'codex')) return null;
  return saved;
}

// The agent's themes kept to the visible cards (each card placed once, a theme below two dropped).
function storiesAgentThemes(visible) {
  const stored = storiesStoredGrouping();
  if (!stored) return [];
  const shown = new Set(visible.map((note) => note.id));
  const placed = new Set();
  const themes = [];
  for (const theme of stored.themes) {
    if (!theme || !Array.isArray(theme.ids)) continue;
    const ids = theme.ids.map(String).filter((id) => shown.has(id) && !placed.has(id));
    if (ids.length < 2) continue;
    for (const id of ids) placed.add(id);
    themes.push({ key: storiesThemeKey(ids), name: String(theme.name || ''), value: String(theme.value || ''), ids, by: stored.by });
  }
  return themes;
}

// This machine's cards in view that the member has seen: held seeds are the service's and never
// go to an agent.
function storiesGroupIds() {
  return storiesVisibleNotes().filter((note) => !note.held && storiesIsSeen(note)).map((note) => note.id);
}

function storiesGroupBand() {
  const src = stories.sources;
  const inbox = src.inbox;
  const agent = storiesAgent();
  const ids = storiesGroupIds();
  if (!src.ready || !agent || ids.length < 2) return null;
  const band = el('div', { class: 'stories-band' });
  if (inbox.grouping) {
    band.append(el('p', { role: 'status', text: storiesAgentT('themes.grouping', inbox.grouping) }));
    return band;
  }
  if (inbox.groupAsk && inbox.groupAskAgent === agent) {
    appendPresent(band, storiesAgreementAsk(storiesAgentT('themes.ask', agent), storiesT('themes.ask_yes'), 'group', agent), storiesAgentSwitch());
    return band;
  }
  const stored = storiesStoredGrouping();
  let text = storiesAgentT('themes.group_lede', agent);
  if (stored) {
    const placed = new Set(stored.themes.flatMap((theme) => (theme && Array.isArray(theme.ids) ? theme.ids.map(String) : [])));
    const since = ids.filter((id) => !placed.has(id)).length;
    text = storiesAgentT('themes.grouped', stored.by, { when: formatDate(stored.at, 'day') });
    if (since) text += ' ' + storiesT('themes.new_since', { n: since });
  }
  band.append(el('p', { text }), el('div', { class: 'stories-row-actions' },
    el('button', { type: 'button', class: 'button', 'data-group-agent': agent, text: stored && stored.by === agent ? storiesT('themes.group_again') : storiesAgentT('themes.group_cta', agent) }),
    storiesAgentSwitch()));
  return band;
}

async function storiesGroupThemes(agent, agreedNow) {
  const src = stories.sources;
  const inbox = src.inbox;
  const ids = storiesGroupIds();
  if (!src.owner || inbox.grouping || ids.length < 2 || !agent || !storiesAgentsHere().includes(agent)) return;
  if (!agreedNow && !storiesAgreed('group', agent)) {
    inbox.groupAsk = true;
    inbox.groupAskAgent = agent;
    storiesRender();
    return;
  }
  const owner = src.owner;
  const bearer = getToken();
  const generation = storiesGroupingGeneration;
  inbox.grouping = agent;
  inbox.groupAsk = false;
  src.notice = '';
  storiesRender();
  const result = await storiesSourcesInvoke('story_sources_group_themes', { ids, tenantId: owner.tenantId, memberId: owner.memberId, agent });
  inbox.grouping = false;
  if (generation !== storiesGroupingGeneration || stories.sources !== src || !storiesSameOwner(src.owner, owner) || getToken() !== bearer) return;
  if (result.ok) {
    const themes = (Array.isArray(result.out) ? result.out : [])
      .filter((theme) => theme && typeof theme.name === 'string' && theme.name.trim() && Array.isArray(theme.ids) && theme.ids.length >= 2)
      .map((theme) => ({ name: theme.name, value: typeof theme.value === 'string' ? theme.value : '', ids: theme.ids.map(String) }));
    store.set(storiesOwnerKey(STORIES_THEMES_KEY, owner), JSON.stringify({ at: Date.now(), by: agent, themes }));
    inbox.group = 'theme';
    src.notice = themes.length ? storiesAgentT('themes.done', agent, { n: themes.length }) : storiesAgentT('themes.none', agent);
  }
  storiesRender();
}

// ---- Writing one card up ---------------------------------------------------------------------------------------------

function storiesCanWriteUp(note) {
  return !!note && !note.held && !String(note.written_by || '').includes('agent') && !!storiesAgent();
}

// The drawer's write-up button, or the agreement question in its place.
function storiesWriteupButton(note) {
  const inbox = stories.sources.inbox;
  if (!storiesCanWriteUp(note)) return null;
  const agent = storiesAgent();
  if (inbox.writeupAsk === note.id && inbox.writeupAskAgent === agent) {
    return storiesAgreementAsk(storiesAgentT('writeup.ask', agent), storiesT('writeup.ask_yes'), 'writeup', agent);
  }
  return el('button', {
    type: 'button', class: 'button', 'data-writeup': note.id, disabled: inbox.writingUp ? true : null,
    text: inbox.writingUp === note.id ? storiesT('writeup.busy') : storiesAgentT('writeup.cta', agent),
  });
}

async function storiesWriteUp(id, agent, agreedNow) {
  const src = stories.sources;
  const inbox = src.inbox;
  if (!src.owner || inbox.writingUp || !agent || !storiesAgentsHere().includes(agent) || !storiesCanWriteUp(storiesNoteById(id))) return;
  if (!agreedNow && !storiesAgreed('writeup', agent)) {
    inbox.writeupAsk = id;
    inbox.writeupAskAgent = agent;
    storiesRender();
    return;
  }
  const owner = src.owner;
  inbox.writingUp = id;
  inbox.writeupAsk = null;
  storiesRender();
  const result = await storiesSourcesInvoke('story_sources_write_up', { id, tenantId: owner.tenantId, memberId: owner.memberId, agent });
  inbox.writingUp = null;
  if (stories.sources !== src) return;
  if (result.ok) {
    src.notice = storiesAgentT('writeup.done', agent);
    stories.focusNext = '#stories-drawer h3';
  } else stories.focusNext = '[data-writeup="' + CSS.escape(id) + '"]';
  storiesRender();
}

function storiesAgentActionsClick(event, target) {
  const src = stories.sources;
  const inbox = src.inbox;
  const d = target.dataset;
  if (d.groupAgent) storiesGroupThemes(storiesAgent());
  else if (d.writeup) storiesWriteUp(d.writeup, storiesAgent());
  else if (d.agreeYes === 'group' || d.agreeYes === 'writeup') {
    // Agrees only for the agent the question named, and only while it is still here.
    const agent = d.agent;
    const card = inbox.writeupAsk;
    inbox.groupAsk = false;
    inbox.writeupAsk = null;
    if (!storiesAgentsHere().includes(agent) || (d.agreeYes === 'writeup' && !storiesCanWriteUp(storiesNoteById(card)))) {
      storiesRender();
      return true;
    }
    storiesAgree(d.agreeYes, agent);
    if (d.agreeYes === 'group') storiesGroupThemes(agent, true);
    else storiesWriteUp(card, agent, true);
  } else if (d.agreeNo === 'group' || d.agreeNo === 'writeup') {
    inbox.groupAsk = false;
    inbox.writeupAsk = null;
    storiesRender();
  } else return false;
  return true;
}
