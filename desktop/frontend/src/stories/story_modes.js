// The story screens that hold no draft yet or no longer: an idea with its sources, the draft being
// written, a story the member said is not one, and an archived or expired one.
'use strict';

function storiesActionButton(path, text, primary) {
  return el('button', { type: 'button', class: primary ? 'button primary' : 'button', 'data-story-mode': path, text });
}

function storiesModeHtml() {
  const snap = stories.snap;
  const story = snap.story || {};
  const wrap = el('div', { class: 'stories-mode' });
  if (snap.mode === 'idea') {
    const signals = Array.isArray(snap.signals) ? snap.signals.filter((x) => x && x.id != null) : [];
    wrap.append(el('h3', { text: 'Where this came from' }), el('ul', { class: 'stories-voice-list' }, signals.map((signal) => el('li', {},
      el('strong', { text: [signal.label, signal.title].filter(Boolean).join(' · ') }), el('p', { class: 'story-item', text: signal.text || '' }),
      snap.can_leave_out ? el('button', { type: 'button', class: 'link-button', 'data-leave-out': String(signal.id), text: 'Leave this out' }) : null))),
    el('div', { class: 'stories-form-foot' }, storiesActionButton('tell', 'Tell it', true), storiesActionButton('not-a-story', 'Not a story')));
  } else if (snap.mode === 'drafting') {
    if (!story.compose_error) wrap.append(el('p', { class: 'hint', text: storiesT('state.drafting') }), el('div', { class: 'stories-placeholder' }));
  } else if (snap.mode === 'dismissed') {
    wrap.append(el('p', { text: 'You said this one isn’t a story.' }), storiesActionButton('reopen', 'Bring it back'));
  } else if (snap.mode === 'archived' && snap.bring_back === 'unarchive') {
    wrap.append(el('p', { text: 'Archived. It’s kept here, off your drafts. Nothing was deleted.' }), storiesActionButton('unarchive', 'Bring it back'),
      el('div', { class: 'stories-story-body story-item', text: snap.body || 'Your answers so far are kept with it.' }));
  } else if (snap.mode === 'archived') {
    wrap.append(el('p', { text: 'That idea expired. Start it fresh?' }),
      el('button', { type: 'button', class: 'button', 'data-start-fresh': '1', text: 'Start it fresh' }));
  } else {
    return null;
  }
  return wrap;
}

async function storiesModeClick(target) {
  const d = target.dataset;
  if (d.storyMode) {
    await storiesAct('/' + d.storyMode);
  } else if (d.leaveOut !== undefined) {
    const answer = await storiesAct('/rollup/leave-out', { signal_id: d.leaveOut });
    if (answer.ok && storiesStoryId()) {
      stories.storyNotice = 'Left out. It’s back where it came from.';
      storiesRender();
    }
  } else if (d.startFresh) {
    // A new story with the same title and no notes.
    stories.newTitle = ((stories.snap && stories.snap.story) || {}).title || '';
    stories.newNotes = '';
    await storiesSubmitNew();
  } else {
    return false;
  }
  return true;
}
