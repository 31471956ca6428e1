// Agent setup card: "Let your coding agent save story seeds". Shows the one-line registrations the
// member runs themselves for Claude Code and Codex with the companion's real path, whether each
// agent runs it, and the switches the program changes only on the member's tap. Self-contained: it
// needs only the copy map and the backend commands; the inbox mounts it with renderSidecarHelp.
'use strict';

const SIDECAR_SWITCH_NAMES = { hook: 'Asking at pull-request time', codex_instructions: 'The Codex instructions', claude_app: 'Kivo in the Claude app' };
const SIDECAR_SWITCH_STATES = { hook: ['on', 'elsewhere', 'no_permission', 'off'], codex_instructions: ['on', 'elsewhere', 'off'], claude_app: ['registered', 'elsewhere', 'missing'] };
const SIDECAR_AGENTS = { claude: 'Claude Code', codex: 'Codex' };
const SIDECAR_COMMANDS = { claude: '/story-seed', codex: '/prompts:story-seed' };

function sidecarT(key, vars) {
  if (typeof storiesT === 'function') return storiesT(key, vars);
  const value = typeof KIVO_STORIES_COPY === 'object' && KIVO_STORIES_COPY.copy[key];
  const text = typeof value === 'string' ? value : value && typeof value.other === 'string' ? value.other : key;
  const v = vars || {};
  return text.replace(/\{(\w+)\}/g, (whole, name) => (Object.prototype.hasOwnProperty.call(v, name) ? String(v[name]) : whole));
}

// Quoted for a POSIX shell only when it holds anything beyond the characters a shell leaves alone.
function sidecarShellQuote(text) {
  const value = String(text);
  if (value && /^[A-Za-z0-9_/.,:@%+=-]+$/.test(value)) return value;
  return "'" + value.replace(/'/g, "'\\''") + "'";
}

// A TOML basic string.
function sidecarTomlString(text) {
  let out = '"';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    if (ch === '\\') out += '\\\\';
    else if (ch === '"') out += '\\"';
    else if (ch === '\b') out += '\\b';
    else if (ch === '\t') out += '\\t';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\f') out += '\\f';
    else if (ch === '\r') out += '\\r';
    else if (code < 0x20 || code === 0x7f) out += '\\u' + code.toString(16).toUpperCase().padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

function sidecarClaudeLine(status) {
  return 'claude mcp add --scope user ' + status.server_name + ' -- ' + sidecarShellQuote(status.path);
}

function sidecarCodexLines(status) {
  return ['[mcp_servers.' + status.server_name + ']', 'command = ' + sidecarTomlString(status.path)];
}

function sidecarRegistration(value) {
  return value === 'registered' || value === 'elsewhere' ? value : 'missing';
}

function sidecarSwitchState(feature, value) {
  const states = SIDECAR_SWITCH_STATES[feature];
  return states.includes(value) ? value : states[states.length - 1];
}

function sidecarSwitchIsOn(state) {
  return state === 'on' || state === 'registered' || state === 'no_permission';
}

const sidecarErrors = new Map(); // button key -> backend sentence shown in its place

function sidecarAnnounce(host, text) {
  if (typeof storiesAnnounce === 'function') {
    storiesAnnounce(text);
    return;
  }
  let node = host.querySelector('.sidecar-live');
  if (!node) {
    node = el('div', { class: 'sidecar-live visually-hidden', role: 'status', 'aria-live': 'polite' });
    host.append(node);
  }
  node.textContent = text;
}

function sidecarCopyButton(text, agent) {
  const button = el('button', { type: 'button', class: 'button', 'aria-label': 'Copy the ' + agent + ' setup', text: 'Copy' });
  button.addEventListener('click', () => {
    const done = () => {
      button.textContent = 'Copied';
    };
    try {
      navigator.clipboard.writeText(text).then(done, () => {});
    } catch {
      // Clipboard failures are silent.
    }
  });
  return button;
}

function sidecarErrorOr(key, button) {
  const error = sidecarErrors.get(key);
  return error ? el('p', { class: 'stories-error', role: 'alert', 'data-sidecar-error': key, text: error }) : button;
}

function sidecarSwitchRow(host, feature, state) {
  const on = sidecarSwitchIsOn(state);
  const key = 'switch:' + feature;
  const button = el('button', { type: 'button', class: 'button', 'data-sidecar-switch': feature, 'data-sidecar-on': on ? 'false' : 'true', text: sidecarT('sidecar.' + feature + '.' + state + '_button') });
  return el('div', { class: 'sidecar-row', 'data-sidecar-row': feature },
    el('p', { text: sidecarT('sidecar.' + feature + '.' + state) }), sidecarErrorOr(key, button));
}

function sidecarCommandRow(agent, value) {
  const name = SIDECAR_COMMANDS[agent];
  if (value === 'added') return el('p', { class: 'sidecar-row', text: name + ' is added. Type it at the end of a session to save that work as a story seed.' });
  if (value === 'theirs') return el('p', { class: 'sidecar-row', text: 'You already have a ' + name + ' command of your own, so Kivo left it as it is.' });
  const key = 'command:' + agent;
  return el('div', { class: 'sidecar-row', 'data-sidecar-row': 'command-' + agent },
    el('p', { text: 'Add ' + name + ': at the end of a session it asks the agent to write the work as a story (the problem, what you did, a decision, the result).' }),
    sidecarErrorOr(key, el('button', { type: 'button', class: 'button', 'data-sidecar-add': agent, text: 'Add ' + name })));
}

function sidecarBadge(registration) {
  if (registration === 'registered') return el('span', { class: 'chip ok', text: '✓ ' + sidecarT('sidecar.status.registered') });
  if (registration === 'elsewhere') return el('span', { class: 'chip warn', text: sidecarT('sidecar.status.elsewhere') });
  return el('span', { class: 'chip', text: sidecarT('sidecar.status.missing') });
}

function sidecarHelpNode(host, status) {
  const card = el('section', { class: 'sidecar-card', 'aria-labelledby': 'sidecar-title' },
    el('h4', { id: 'sidecar-title', text: sidecarT('sidecar.title') }),
    el('p', { class: 'subtitle', text: sidecarT('sidecar.lede') }));
  if (!status || typeof status !== 'object') {
    card.append(el('p', { text: 'This is set up from Kivo for Mac.' }));
    return card;
  }
  if (!status.path) {
    card.append(el('p', { text: 'This build of Kivo doesn’t include the story-seed helper. Install the latest Kivo for Mac to set it up.' }));
    return card;
  }
  const hookOff = host.dataset.hookOff === 'true';
  for (const agent of ['claude', 'codex']) {
    const registration = sidecarRegistration(status[agent]);
    const block = el('div', { class: 'sidecar-agent', 'data-sidecar-agent': agent },
      el('h5', {}, SIDECAR_AGENTS[agent], ' ', sidecarBadge(registration)));
    const lines = agent === 'claude' ? [sidecarClaudeLine(status)] : sidecarCodexLines(status);
    block.append(el('p', { text: agent === 'claude' ? 'Run this once in Terminal:' : 'Add this to ~/.codex/config.toml:' }));
    if (registration === 'elsewhere') block.append(el('p', { text: 'Set it up again with the line below to point it at this copy.' }));
    block.append(el('pre', { class: 'sidecar-line', 'data-verbatim': true, 'data-sidecar-line': agent, text: lines.join('\n') }),
      sidecarCopyButton(lines.join('\n'), SIDECAR_AGENTS[agent]));
    if (registration === 'registered') block.append(sidecarCommandRow(agent, status[agent + '_command']));
    const feature = agent === 'claude' ? 'hook' : 'codex_instructions';
    const state = sidecarSwitchState(feature, status[feature]);
    if (feature === 'hook' && hookOff) {
      if (state === 'off') block.append(el('p', { class: 'sidecar-row', text: sidecarT('sidecar.workspace_off') }));
      else block.append(el('div', { class: 'sidecar-row', 'data-sidecar-row': 'hook' },
        el('p', { text: sidecarT('sidecar.workspace_off_left') }),
        sidecarErrorOr('switch:hook', el('button', { type: 'button', class: 'button', 'data-sidecar-switch': 'hook', 'data-sidecar-on': 'false', text: 'Take it out' }))));
    } else if (registration === 'registered' || state !== 'off') {
      block.append(sidecarSwitchRow(host, feature, state));
    }
    card.append(block);
  }
  // The Claude app is not made for Linux: there the row shows only where a copy of it keeps its
  // folder, and never asks the member to install it.
  const appWanted = status.claude_app_present || KivoPlatformCopy.wordsFor(document.documentElement.dataset.platform) !== 'linux';
  if (typeof status.claude_app_present === 'boolean' && appWanted) {
    const block = el('div', { class: 'sidecar-agent', 'data-sidecar-agent': 'claude_app' });
    if (!status.claude_app_present) {
      block.append(el('h5', { text: 'Claude app' }), el('p', { text: 'Install the Claude app to save story seeds from its chats and Projects.' }));
    } else {
      const state = sidecarSwitchState('claude_app', status.claude_app);
      block.append(el('h5', {}, 'Claude app', ' ', sidecarBadge(sidecarRegistration(state))), sidecarSwitchRow(host, 'claude_app', state));
    }
    card.append(block);
  }
  card.append(el('button', { type: 'button', class: 'link-button', 'data-sidecar-check': '1', text: 'Check again' }));
  return card;
}

// The status the card was last drawn from. Every redraw of the inbox makes a new, empty host; it is
// drawn from this at once, so the card never blinks out while its status is asked again.
let sidecarLast = null;

// Draws the card unless the host already shows one drawn from the same status, switch and errors,
// which leaves the card, and the focus in it, alone.
function sidecarDraw(host, status) {
  const drawnFrom = JSON.stringify([status, host.dataset.hookOff, [...sidecarErrors]]);
  if (host.__sidecarDrawnFrom === drawnFrom && host.firstChild) return;
  host.replaceChildren(sidecarHelpNode(host, status));
  host.__sidecarDrawnFrom = drawnFrom;
  if (!host.__sidecarWired) {
    host.__sidecarWired = true;
    host.addEventListener('click', (event) => sidecarClick(host, event));
  }
}

function sidecarDrawLast(host) {
  if (sidecarLast) sidecarDraw(host, sidecarLast.status);
}

async function renderSidecarHelp(container, focusAfter) {
  if (!container) return;
  const generation = (container.__sidecarGeneration = (container.__sidecarGeneration || 0) + 1);
  let status = null;
  try {
    status = await invoke('story_sidecar_status');
  } catch {
    status = null;
  }
  if (container.__sidecarGeneration !== generation || !container.isConnected) return;
  sidecarLast = { status };
  sidecarDraw(container, status);
  if (focusAfter) {
    const target = $(focusAfter.button, container) || $(focusAfter.row, container) || $('[data-sidecar-check]', container);
    if (target) {
      if (!target.hasAttribute('tabindex') && target.tagName !== 'BUTTON') target.setAttribute('tabindex', '-1');
      target.focus();
    }
  }
}

async function sidecarClick(container, event) {
  const button = event.target.closest('button');
  if (!button || !container.contains(button)) return;
  const d = button.dataset;
  if (d.sidecarCheck) {
    sidecarErrors.clear();
    renderSidecarHelp(container);
    return;
  }
  if (!d.sidecarAdd && !d.sidecarSwitch) return;
  // What the click changes in place (a disabled button, an error in its stead) goes with the next
  // drawing, whatever the status says.
  container.__sidecarDrawnFrom = null;
  event.stopPropagation();
  button.disabled = true;
  const key = d.sidecarAdd ? 'command:' + d.sidecarAdd : 'switch:' + d.sidecarSwitch;
  try {
    if (d.sidecarAdd) await invoke('story_sidecar_add_command', { agent: d.sidecarAdd });
    else await invoke('story_sidecar_set', { feature: d.sidecarSwitch, on: d.sidecarOn === 'true' });
  } catch (error) {
    const text = typeof error === 'string' && error ? error : error && error.message;
    sidecarErrors.set(key, text || (d.sidecarAdd ? 'Kivo couldn’t add the command.' : 'Kivo couldn’t change that setting. Nothing was changed.'));
    const replacement = el('p', { class: 'stories-error', role: 'alert', 'data-sidecar-error': key, text: sidecarErrors.get(key) });
    button.replaceWith(replacement);
    return;
  }
  sidecarErrors.delete(key);
  if (d.sidecarSwitch) {
    const feature = d.sidecarSwitch;
    await renderSidecarHelp(container, { button: '[data-sidecar-switch="' + feature + '"]', row: '[data-sidecar-row="' + feature + '"]' });
    sidecarAnnounce(container, SIDECAR_SWITCH_NAMES[feature] + ' is ' + (d.sidecarOn === 'true' ? 'on' : 'off') + '.');
  } else {
    await renderSidecarHelp(container);
  }
}
