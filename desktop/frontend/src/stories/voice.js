// Your voice: the writing samples and style rules kivo writes with, the rules it learned from the
// member's edits, and past writing to use as a sample. Every change answers the new card.
'use strict';

const STORIES_PAST_WRITING_PREVIEW = 220;

function storiesVoiceState() {
  if (!stories.voice) stories.voice = { card: null, error: false, notice: '', drafts: {}, adding: null, lastAdded: {} };
  return stories.voice;
}

function storiesVoiceLimits() {
  const limits = (storiesVoiceState().card || {}).limits || {};
  return { rule: Number(limits.rule_chars) || 200, sample: Number(limits.sample_chars) || 1500 };
}

async function storiesLoadVoice() {
  const voice = storiesVoiceState();
  voice.notice = '';
  if (!stories.voiceReturn) stories.feltOffStory = null;
  if (!voice.card) storiesRender();
  const answer = await storiesRequest('/voice', 'GET');
  if (stories.screen !== 'voice') return;
  voice.error = !answer.ok;
  if (answer.ok) voice.card = answer.data || {};
  storiesRender();
}

// Sends one voice change; the answer is the new card. Returns whether it was taken.
async function storiesVoiceChange(path, method, body, done) {
  const voice = storiesVoiceState();
  const answer = await storiesRequest('/voice' + path, method, body);
  if (stories.screen !== 'voice') return false;
  if (answer.ok) {
    if (answer.data && typeof answer.data === 'object' && Array.isArray(answer.data.rules)) voice.card = answer.data;
    voice.notice = done || '';
  } else if (stories.suggestionEdit != null && path.startsWith('/suggestions/')) {
    // A refusal of an edited rule stays beside the field, with the member's text kept.
    stories.suggestionError = storiesMessage(answer.data);
  } else {
    voice.notice = storiesMessage(answer.data);
  }
  storiesRender();
  return answer.ok;
}

function storiesVoiceField(name, tag, max, placeholder) {
  return el(tag, {
    class: tag === 'textarea' ? 'stories-answer' : 'input', 'data-voice-field': name, maxlength: String(max),
    placeholder, rows: tag === 'textarea' ? '5' : null, 'data-verbatim': true, value: tag === 'input' ? storiesVoiceState().drafts[name] || '' : null,
  }, tag === 'textarea' ? storiesVoiceState().drafts[name] || '' : null);
}

function storiesVoiceList(items, empty) {
  if (!items.length) return el('p', { class: 'hint', text: empty });
  return el('ul', { class: 'stories-voice-list' }, items.map((item) => el('li', {}, el('span', { class: 'story-item', text: item.text || '' }), ' ',
    el('button', { type: 'button', class: 'link-button', 'data-voice-remove': String(item.id), text: 'Remove' }))));
}

function storiesVoiceSuggestion(item) {
  const id = String(item.id);
  if (stories.suggestionEdit === id) {
    return el('li', { class: 'stories-voice-edit' }, el('label', { text: 'Edit this rule' }, ' ', storiesVoiceField('suggestion', 'input', storiesVoiceLimits().rule, '')),
      el('button', { type: 'button', class: 'button', 'data-suggestion-save': id, text: 'Save and keep' }),
      el('button', { type: 'button', class: 'link-button', 'data-suggestion-cancel': id, text: 'Cancel' }),
      stories.suggestionError ? el('p', { class: 'stories-error', role: 'alert', text: stories.suggestionError }) : null);
  }
  return el('li', {}, el('span', { class: 'story-item', text: item.text || '' }),
    item.because ? el('p', { class: 'hint', text: item.because }) : null,
    el('button', { type: 'button', class: 'button', 'data-suggestion-keep': id, text: 'Keep' }),
    el('button', { type: 'button', class: 'button', 'data-suggestion-edit': id, text: 'Edit' }),
    el('button', { type: 'button', class: 'link-button', 'data-suggestion-dismiss': id, text: 'Dismiss' }));
}

function storiesVoiceScreen() {
  const voice = storiesVoiceState();
  const wrap = el('div', { class: 'stories-voice' }, storiesBackPill(), el('h2', { text: 'Your voice' }),
    el('p', { class: 'hint', text: 'Samples and rules shape how kivo writes for you. Style only: nothing here is ever used as a fact.' }));
  if (voice.error) {
    wrap.append(storiesLoadFailure('your voice card', 'voice'));
    return wrap;
  }
  const card = voice.card;
  if (!card) {
    wrap.append(el('p', { class: 'stories-loading', text: 'Loading…' }));
    return wrap;
  }
  if (voice.notice) wrap.append(el('p', { class: 'stories-notice', role: 'status', text: voice.notice }));
  const limits = storiesVoiceLimits();
  if (stories.feltOffStory != null) {
    wrap.append(el('section', { class: 'stories-voice-felt' }, el('label', { text: 'What felt off?' }, ' ', storiesVoiceField('felt', 'input', limits.rule, '')),
      el('button', { type: 'button', class: 'button', 'data-voice-add': 'felt', text: 'Send' })));
  }
  const list = (key) => (Array.isArray(card[key]) ? card[key].filter((x) => x && x.id != null) : []);
  wrap.append(el('section', {}, el('h3', { text: 'Rules' }), storiesVoiceList(list('rules'), 'No rules yet.'),
    el('label', { text: 'Add a rule' }, ' ', storiesVoiceField('rule', 'input', limits.rule, 'Shorter sentences')),
    el('button', { type: 'button', class: 'button', 'data-voice-add': 'rule', text: 'Add' })));
  const suggestions = list('suggestions');
  if (suggestions.length) {
    wrap.append(el('section', {}, el('h3', { text: 'Suggestions from your edits' }),
      el('p', { class: 'hint', text: 'kivo noticed how you changed a draft before posting. Keep the ones that sound like you.' }),
      el('ul', { class: 'stories-voice-list' }, suggestions.map(storiesVoiceSuggestion))));
  }
  wrap.append(el('section', {}, el('h3', { text: 'Samples' }), storiesVoiceList(list('samples'), 'No samples yet.'),
    el('label', { text: 'Paste something you wrote' }, ' ', storiesVoiceField('sample', 'textarea', limits.sample, '')),
    el('button', { type: 'button', class: 'button', 'data-voice-add': 'sample', text: 'Add' })));
  const past = Array.isArray(card.past_writing) ? card.past_writing.filter((x) => x && x.key != null) : [];
  if (past.length) {
    wrap.append(el('section', {}, el('h3', { text: 'Show kivo how you write' }), el('ul', { class: 'stories-voice-list' }, past.map((item) => el('li', {},
      el('strong', { text: item.label || '' }), el('p', { class: 'story-item', text: storiesClip(item.text, STORIES_PAST_WRITING_PREVIEW) }),
      el('button', { type: 'button', class: 'button', 'data-voice-writing': String(item.key), text: 'Use this' }))))));
  }
  return wrap;
}

function storiesVoiceInput(event) {
  const name = event.target.dataset && event.target.dataset.voiceField;
  if (!name) return false;
  storiesVoiceState().drafts[name] = event.target.value;
  return true;
}

// Enter in a one-line field (a rule, what felt off, a suggestion's new words) presses the button
// beside it, as in any one-field form.
function storiesVoiceKey(event) {
  if (event.key !== 'Enter' || event.isComposing || !event.target.matches('input[data-voice-field]')) return false;
  const button = event.target.closest('label') && event.target.closest('label').nextElementSibling;
  if (!button || button.tagName !== 'BUTTON') return false;
  event.preventDefault();
  button.click();
  return true;
}

// One add at a time: presses while one is on its way send nothing. The same words added again right
// after, while the card still holds them, are the one rule or sample already there: the field only
// clears.
async function storiesVoiceAdd(kind) {
  const voice = storiesVoiceState();
  const text = String(voice.drafts[kind] || '').trim();
  if (!text || voice.adding) return;
  const list = { rule: 'rules', sample: 'samples' }[kind];
  const held = list && voice.card && Array.isArray(voice.card[list]) ? voice.card[list] : [];
  if (voice.lastAdded[kind] === text && held.some((item) => item && String(item.text || '').trim() === text)) {
    voice.drafts[kind] = '';
    storiesRender();
    return;
  }
  voice.adding = kind;
  let ok;
  try {
    if (kind === 'felt') {
      const storyId = stories.feltOffStory;
      ok = await storiesVoiceChange('/rules', 'POST', { text, story_id: storyId }, 'Thanks. kivo will write the next one with that in mind.');
      if (ok) stories.feltOffStory = null;
    } else {
      ok = await storiesVoiceChange(kind === 'rule' ? '/rules' : '/samples', 'POST', { text });
    }
  } finally {
    voice.adding = null;
  }
  if (ok) {
    voice.lastAdded[kind] = text;
    voice.drafts[kind] = '';
    storiesRender();
  }
}

async function storiesVoiceClick(target) {
  const d = target.dataset;
  const voice = storiesVoiceState();
  if (d.storiesRetry === 'voice') storiesLoadVoice();
  else if (d.voiceAdd) storiesVoiceAdd(d.voiceAdd);
  else if (d.voiceRemove !== undefined) storiesVoiceChange('/' + storiesPathId(d.voiceRemove), 'DELETE');
  else if (d.voiceWriting !== undefined) storiesVoiceChange('/writing', 'POST', { keys: [d.voiceWriting] });
  else if (d.suggestionKeep !== undefined) storiesVoiceChange('/suggestions/' + storiesPathId(d.suggestionKeep) + '/keep', 'POST', undefined, 'Kept. Your next draft will follow it.');
  else if (d.suggestionDismiss !== undefined) storiesVoiceChange('/suggestions/' + storiesPathId(d.suggestionDismiss) + '/dismiss', 'POST');
  else if (d.suggestionEdit !== undefined) {
    const item = ((voice.card && voice.card.suggestions) || []).find((s) => String(s.id) === d.suggestionEdit);
    stories.suggestionEdit = d.suggestionEdit;
    stories.suggestionError = '';
    voice.drafts.suggestion = item ? item.text || '' : '';
    stories.focusNext = '[data-voice-field="suggestion"]';
    storiesRender();
  } else if (d.suggestionCancel !== undefined) {
    stories.suggestionEdit = null;
    storiesRender();
  } else if (d.suggestionSave !== undefined) {
    const text = String(voice.drafts.suggestion || '').trim();
    if (!text) return true;
    stories.suggestionError = '';
    if (await storiesVoiceChange('/suggestions/' + storiesPathId(d.suggestionSave) + '/keep', 'POST', { text }, 'Kept. Your next draft will follow it.')) {
      stories.suggestionEdit = null;
      storiesRender();
    }
  } else return false;
  return true;
}

// "Sounds like you?" on a posted story; after "Not quite" the voice card opens asking what felt off.
async function storiesSoundsLike(yes) {
  const snap = stories.snap;
  const answer = await storiesAct('/sounds-like', { yes });
  if (yes || !answer.ok || !snap) return;
  const story = snap.story || {};
  stories.feltOffStory = story.id;
  storiesOpen('voice', { story: { id: story.id, title: story.title } });
}
