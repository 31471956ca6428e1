// The compose screen of a story: the draft as it will read when posted, the facts to tick, what is
// left before approval, the channel it posts to, and approving and posting the exact revision shown.
'use strict';

const STORIES_BAR_HIDDEN_KINDS = new Set(['gaps', 'claims', 'notes', 'blocks']);

function storiesCompose() {
  const snap = stories.snap;
  return (snap && snap.compose) || {};
}

// Ticks copied from a failed post's approval come back once per approval; a tick the member
// clicked is theirs and stays. Ticks for claims no longer in the draft are dropped.
function storiesClaimsAdopt(snap) {
  if (!stories.claims) stories.claims = new Set();
  if (!stories.claimsSeeded) stories.claimsSeeded = new Set();
  const compose = snap.compose;
  if (!compose) return;
  const seedFor = compose.claims_confirmed_for != null ? String(compose.claims_confirmed_for) : null;
  if (seedFor !== (stories.claimsSeed ?? null)) {
    for (const hash of stories.claimsSeeded) stories.claims.delete(hash);
    stories.claimsSeeded = new Set();
    if (seedFor !== null) {
      for (const hash of Array.isArray(compose.claims_confirmed) ? compose.claims_confirmed : []) {
        if (stories.claims.has(hash)) continue;
        stories.claims.add(hash);
        stories.claimsSeeded.add(hash);
      }
    }
    stories.claimsSeed = seedFor;
  }
  const present = new Set((Array.isArray(compose.claims) ? compose.claims : []).map((claim) => claim.hash));
  for (const hash of [...stories.claims]) if (!present.has(hash)) stories.claims.delete(hash);
}

function storiesClaimsToggle(hash, on) {
  if (!stories.claims) stories.claims = new Set();
  if (stories.claimsSeeded) stories.claimsSeeded.delete(hash);
  if (on) stories.claims.add(hash);
  else stories.claims.delete(hash);
}

// The service computes readiness with nothing ticked; the pane counts the member's ticks in.
function storiesReadiness() {
  const compose = storiesCompose();
  const readiness = compose.readiness || {};
  const claims = Array.isArray(compose.claims) ? compose.claims : [];
  const ticked = claims.filter((claim) => stories.claims && stories.claims.has(claim.hash)).length;
  const unticked = claims.length - ticked;
  const left = [];
  for (const item of Array.isArray(readiness.left) ? readiness.left : []) {
    if (!item || item.kind !== 'claims') {
      if (item) left.push(item);
      continue;
    }
    if (unticked > 0) left.push({ ...item, label: unticked === 1 ? 'Check 1 claim' : 'Check ' + unticked + ' claims' });
  }
  if (stories.conflict) left.push({ kind: 'conflict', label: 'Choose a version' });
  let count = typeof readiness.count === 'string' ? readiness.count : readiness.count != null ? String(readiness.count) : '';
  if (/\b\d+ of \d+ checked\b/.test(count)) count = count.replace(/\b\d+(?= of \d+ checked\b)/, String(ticked));
  return { left, count, ready: left.length === 0 };
}

function storiesClaimHint() {
  const item = ((storiesCompose().readiness || {}).left || []).find((x) => x && x.kind === 'claims');
  return (item && item.hint) || "Tick each fact once you've made sure it's true.";
}

function storiesSentenceNode(sentence, compose) {
  const node = el('span', { class: 'story-sentence' });
  for (const part of Array.isArray(sentence.parts) ? sentence.parts : []) {
    if (part.type === 'gap') {
      const question = (Array.isArray(compose.gaps) ? compose.gaps : [])[part.gap];
      node.append(el('button', { type: 'button', class: 'link-button story-gap', 'data-gap': String(part.gap), text: 'Missing: ' + (question || part.text || '') }));
    } else if (part.type === 'lead') {
      node.append(el('strong', { text: part.text || '' }));
    } else {
      node.append(document.createTextNode(part.text || ''));
    }
  }
  if (sentence.claim) {
    node.classList.add('story-claim');
    node.dataset.claim = sentence.claim;
    if (stories.claims && stories.claims.has(sentence.claim)) node.classList.add('is-ticked');
  }
  return node;
}

// Each paragraph's lines in order; consecutive bullet lines form one list, the others are joined
// by line breaks. A service without lines gives one line per paragraph.
function storiesParagraphNode(paragraph, compose) {
  const sentences = Array.isArray(paragraph.sentences) ? paragraph.sentences : [];
  const lines = Array.isArray(paragraph.lines) ? paragraph.lines : [{ bullet: false, sentences: sentences.map((_, i) => i) }];
  const wrap = el('div', { class: 'story-paragraph' });
  let text = null;
  let list = null;
  for (const line of lines) {
    const parts = (Array.isArray(line.sentences) ? line.sentences : []).map((i) => sentences[i]).filter(Boolean)
      .flatMap((s, i) => (i ? [' ', storiesSentenceNode(s, compose)] : [storiesSentenceNode(s, compose)]));
    if (line.bullet) {
      text = null;
      if (!list) wrap.append((list = el('ul')));
      list.append(el('li', {}, parts));
    } else {
      list = null;
      if (text) text.append(el('br'));
      else wrap.append((text = el('p')));
      text.append(...parts);
    }
  }
  const flags = Array.isArray(compose.flags) ? compose.flags : [];
  for (const ref of Array.isArray(paragraph.flags) ? paragraph.flags : []) {
    const flag = flags.find((f) => f.key === ref.key);
    if (!flag) continue;
    wrap.append(el('div', { class: 'story-flag' }, el('strong', { text: flag.label || '' }), ' ', el('span', { text: flag.note || '' }), ' ',
      el('button', { type: 'button', class: 'link-button', 'data-flag-accept': flag.hash || '', 'data-flag-kind': flag.kind || '', text: 'Keep as is' }),
      el('button', { type: 'button', class: 'link-button', 'data-compose': 'edit', text: 'Fix' })));
  }
  return wrap;
}

function storiesComposeHtml(editor) {
  const snap = stories.snap;
  const compose = storiesCompose();
  const wrap = el('div', { class: 'stories-compose' });
  if (compose.offer && compose.offer.id != null) {
    wrap.append(el('div', { class: 'stories-consent' }, el('p', { text: 'A rewrite finished.' }),
      el('button', { type: 'button', class: 'button', 'data-offer-use': String(compose.offer.id), text: 'Use it' }),
      el('button', { type: 'button', class: 'button', 'data-offer-keep': String(compose.offer.id), text: 'Keep mine' })));
  }
  const paragraphs = Array.isArray(compose.paragraphs) ? compose.paragraphs : [];
  if (stories.editing || !paragraphs.length) {
    wrap.append(editor);
    wrap.append(el('button', { type: 'button', class: 'button', 'data-compose': 'done', text: 'Done' }));
  } else {
    wrap.append(el('div', { class: 'story-draft story-item' }, paragraphs.map((p) => storiesParagraphNode(p, compose))),
      el('div', { class: 'stories-form-foot' }, el('button', { type: 'button', class: 'button', 'data-compose': 'edit', text: 'Edit' }),
        compose.can_ask_more ? el('button', { type: 'button', class: 'button', 'data-compose': 'ask-more', text: 'Ask me more' }) : null,
        el('button', { type: 'button', class: 'button', 'data-compose': 'rewrite-open', text: 'Ask for a rewrite' })));
  }
  if (stories.rewriteOpen) {
    wrap.append(el('div', { class: 'stories-compose-form' }, el('label', { for: 'stories-rewrite', text: 'How should it change?' }),
      el('textarea', { id: 'stories-rewrite', maxlength: '300', rows: '3', placeholder: 'Shorter, and lead with the result', 'data-compose-field': 'rewriteDraft', 'data-verbatim': true }, stories.rewriteDraft || ''),
      el('div', { class: 'stories-form-foot' }, el('button', { type: 'button', class: 'button primary', 'data-compose': 'rewrite', text: 'Rewrite' }),
        el('button', { type: 'button', class: 'link-button', 'data-compose': 'rewrite-close', text: 'Cancel' }))));
  }
  const gaps = Array.isArray(compose.gaps) ? compose.gaps : [];
  if (stories.gapOpen != null && gaps[stories.gapOpen] != null) {
    wrap.append(el('div', { class: 'stories-compose-form' }, el('label', { for: 'stories-gap', text: 'Missing: ' + gaps[stories.gapOpen] }),
      el('textarea', { id: 'stories-gap', maxlength: '2000', rows: '4', 'data-compose-field': 'gapDraft', 'data-verbatim': true }, stories.gapDraft || ''),
      el('div', { class: 'stories-form-foot' }, el('button', { type: 'button', class: 'button primary', 'data-compose': 'gap-add', text: 'Add' }),
        el('button', { type: 'button', class: 'button', 'data-compose': 'gap-drop', text: 'Leave it out' }),
        el('button', { type: 'button', class: 'link-button', 'data-compose': 'gap-close', text: 'Cancel' }))));
  }
  const claims = Array.isArray(compose.claims) ? compose.claims : [];
  if (claims.length) {
    wrap.append(el('section', { class: 'story-claims' }, el('h3', { text: 'Check the facts' }), el('p', { class: 'hint', text: storiesClaimHint() }),
      claims.map((claim) => el('label', { class: 'story-claim-row' },
        el('input', { type: 'checkbox', 'data-claim-tick': claim.hash, checked: !!(stories.claims && stories.claims.has(claim.hash)) }), ' ', claim.text || ''))));
  }
  const blocks = Array.isArray(compose.blocks) ? compose.blocks : [];
  if (blocks.length) wrap.append(el('ul', { class: 'stories-error' }, blocks.map((b) => el('li', { text: (b && b.message) || '' }))));
  const notes = compose.writing_notes;
  if (notes) {
    const findings = Array.isArray(notes.findings) ? notes.findings : [];
    let head = (notes.words || 0) + ' words';
    if (findings.length) head += ' · ' + findings.length + (findings.length === 1 ? ' note' : ' notes');
    wrap.append(el('section', { class: 'story-notes' }, el('h3', { text: 'Writing notes' }), el('p', { class: 'hint', text: head }),
      findings.slice(0, 12).map((f) => el('p', {}, el('strong', { text: f.label || '' }), ' “' + (f.text || '') + '” ', el('span', { class: 'hint', text: f.hint || '' }))),
      findings.length ? el('button', { type: 'button', class: 'button', 'data-compose': 'fix-notes', text: 'Ask kivo to fix these' }) : null));
  }
  const prov = snap.provenance;
  if (prov) {
    wrap.append(el('aside', { class: 'story-rail' }, el('h3', { text: 'Where this came from' }),
      el('p', { text: 'Your words' + (prov.words != null ? ': ' + prov.words : '') }),
      el('p', { text: 'Sources' }), el('ul', {}, (Array.isArray(prov.sources) ? prov.sources : []).map((s) => el('li', { text: [s.label, s.title].filter(Boolean).join(' · ') }))),
      prov.kivo ? el('p', { text: 'kivo’s part: ' + prov.kivo }) : null));
  }
  wrap.append(storiesComposeBar());
  return wrap;
}

function storiesComposeBar() {
  const compose = storiesCompose();
  const { left, count, ready } = storiesReadiness();
  const others = left.filter((item) => !STORIES_BAR_HIDDEN_KINDS.has(item.kind)).map((item) => item.label || '');
  const bar = el('div', { class: 'stories-bar', id: 'stories-bar' });
  if (typeof storiesChannelNode === 'function') bar.append(storiesChannelNode());
  bar.append(el('span', { class: 'stories-bar-count', text: count }));
  if (others.length) bar.append(el('span', { class: 'stories-bar-left hint', text: others.join(' · ') }));
  if (compose.dirty && !stories.editing) bar.append(el('button', { type: 'button', class: 'button', 'data-compose': 'done', text: 'Done' }));
  bar.append(compose.editing_posted
    ? el('button', { type: 'button', class: 'button', 'data-compose': 'discard-edit', text: 'Discard edit' })
    : el('button', { type: 'button', class: 'button', 'data-compose': 'archive', text: 'Archive' }));
  bar.append(el('button', {
    type: 'button', class: 'button primary', 'data-compose': 'approve', disabled: !ready || stories.editing,
    text: compose.approve_label || 'Approve and post',
  }));
  return bar;
}

function storiesRepaintBar() {
  const bar = $('#stories-bar');
  if (bar) bar.replaceWith(storiesComposeBar());
  for (const node of $$('.story-claim')) node.classList.toggle('is-ticked', !!(stories.claims && stories.claims.has(node.dataset.claim)));
}

// One story action: the answer is the fresh snapshot, 202 while checks run, or 409 "stale" when
// another device changed the text. Answers for a story the member left are ignored.
async function storiesAct(path, body, method) {
  const id = stories.storyId;
  const answer = await storiesRequest('/' + storiesPathId(id) + path, method || 'POST', body || {});
  if (storiesStoryId() !== id) return answer;
  if (answer.ok && answer.status !== 202) {
    stories.storyNotice = '';
    // An answer without a snapshot (an older service) is followed by a fresh read.
    if (answer.data && typeof answer.data === 'object' && answer.data.mode) storiesAdopt(answer.data, !stories.editing);
    else await storiesLoadStory(id, true);
  } else if (answer.status === 202) {
    stories.storyNotice = storiesMessage(answer.data, 'Checking… (approve unlocks when done)');
    await storiesLoadStory(id, true);
  } else if (answer.status === 409 && answer.data && answer.data.error === 'stale') {
    stories.conflict = { body: answer.data.server_body || '', version: answer.data.server_version };
    storiesRender();
  } else {
    stories.storyNotice = storiesMessage(answer.data);
    storiesRender();
  }
  return answer;
}

// Approves the exact revision on screen, to the channel the member was shown, with their ticks.
// The save first may cut a new revision, so the story is read again before posting.
async function storiesPost() {
  const id = stories.storyId;
  if (!(await storiesFlushSave())) return;
  await storiesLoadStory(id, true);
  if (storiesStoryId() !== id || !stories.snap || stories.snap.mode !== 'compose' || !storiesReadiness().ready) {
    storiesRender();
    return;
  }
  const snap = stories.snap;
  await storiesAct('/post', {
    revision_id: (snap.story || {}).current_revision_id ?? null,
    working_version: stories.version,
    channel_id: snap.channel && snap.channel.id != null ? snap.channel.id : '',
    claims_confirmed: [...(stories.claims || [])],
  });
}

// Actions that depend on the text save it first and stop when the save fails; the body is built
// after the save, which may have moved the working version on.
async function storiesActSaved(path, body) {
  if (!(await storiesFlushSave())) return null;
  return storiesAct(path, typeof body === 'function' ? body() : body);
}

function storiesComposeInput(event) {
  const field = event.target.dataset && event.target.dataset.composeField;
  if (field !== 'rewriteDraft' && field !== 'gapDraft') return false;
  stories[field] = event.target.value;
  return true;
}

async function storiesArchive() {
  const interview = stories.snap && stories.snap.mode === 'interview';
  const yes = await storiesAsk({
    title: 'Archive this story?',
    text: 'It leaves your drafts' + (interview ? ', with the answers you have typed' : '') + '. Nothing is deleted, and you can bring it back from Archived.',
    confirm: 'Archive', destructive: false,
  });
  if (!yes) return;
  if (!interview) {
    await storiesActSaved('/archive', {});
    return;
  }
  // The typed answers go with the story: each is saved first, and a refused save keeps the story
  // (and the member's words) where they are.
  if (await storiesInterviewSaveAll()) await storiesAct('/archive', {});
}

async function storiesComposeForm(action) {
  const questions = storiesCompose().gaps || [];
  if (action === 'rewrite-open' || action === 'rewrite-close') {
    stories.rewriteOpen = action === 'rewrite-open';
    if (stories.rewriteOpen) stories.focusNext = '#stories-rewrite';
  } else if (action === 'gap-close') {
    stories.gapOpen = null;
  } else if (action === 'rewrite') {
    const instruction = String(stories.rewriteDraft || '').trim();
    if (!instruction) return;
    const answer = await storiesActSaved('/rewrite', { instruction });
    if (!answer || !answer.ok) return;
    stories.rewriteOpen = false;
    stories.rewriteDraft = '';
    stories.storyNotice = 'Rewriting. Keep working; it will be offered here when it is ready.';
  } else if (action === 'gap-add' || action === 'gap-drop') {
    const question = questions[stories.gapOpen];
    const answerText = String(stories.gapDraft || '');
    if (action === 'gap-add' && !answerText.trim()) return;
    const answer = await storiesActSaved(action === 'gap-add' ? '/missing' : '/missing/drop',
      action === 'gap-add' ? { question, answer: answerText } : { question });
    if (!answer || !answer.ok) return;
    stories.gapOpen = null;
    stories.gapDraft = '';
  }
  storiesRender();
}

async function storiesComposeClick(target) {
  const d = target.dataset;
  if (d.gap !== undefined) {
    if (stories.gapOpen !== Number(d.gap)) stories.gapDraft = '';
    stories.gapOpen = Number(d.gap);
    stories.focusNext = '#stories-gap';
    storiesRender();
    return true;
  }
  if (d.claimTick !== undefined) {
    storiesClaimsToggle(d.claimTick, target.checked);
    storiesRepaintBar();
    return true;
  }
  if (d.flagAccept !== undefined) {
    storiesAct('/flags/accept', { hash: d.flagAccept, kind: d.flagKind });
    return true;
  }
  if (d.offerUse !== undefined) {
    if (await storiesFlushSave()) storiesAct('/offers/' + storiesPathId(d.offerUse) + '/use', { working_version: stories.version });
    return true;
  }
  if (d.offerKeep !== undefined) {
    storiesAct('/offers/' + storiesPathId(d.offerKeep) + '/keep-mine');
    return true;
  }
  const action = d.compose;
  if (!action) return false;
  if (action === 'edit') {
    stories.editing = true;
    stories.focusNext = '#stories-editor';
    storiesRender();
  } else if (action === 'done') {
    if (!(await storiesFlushSave())) return true;
    stories.editing = false;
    await storiesAct('/checkpoint', { working_version: stories.version });
  } else if (action === 'discard-edit') {
    stories.editing = false;
    await storiesAct('/discard-edit');
  } else if (action === 'approve') {
    await storiesPost();
  } else if (action === 'ask-more' || action === 'fix-notes') {
    await storiesActSaved('/' + action, {});
  } else if (action === 'archive') {
    await storiesArchive();
  } else {
    await storiesComposeForm(action);
  }
  return true;
}
