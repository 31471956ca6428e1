// Where a story posts, and the posted story: the channel picker (the list is read from the chat app
// only when opened), sharing a posted story to another channel, and taking it down.
'use strict';

const STORIES_NO_SHARE_TARGET = 'There are no other channels to share it to.';

function storiesAsk(options) {
  return confirmDialog(options);
}

// Reads a channel list into stories[slot]: {loading}, then {channels} or {error}. The answer is
// dropped when the member moved to another story or closed the list meanwhile.
async function storiesLoadChannels(slot, path) {
  const id = stories.storyId;
  const panel = { loading: true, channels: [], error: '', picked: null };
  stories[slot] = panel;
  storiesRender();
  const answer = await storiesRequest('/' + storiesPathId(id) + path, 'GET');
  if (storiesStoryId() !== id || stories[slot] !== panel) return;
  panel.loading = false;
  if (answer.ok) panel.channels = (answer.data && Array.isArray(answer.data.channels) ? answer.data.channels : []).filter((c) => c && c.id != null);
  else panel.error = storiesMessage(answer.data);
  storiesRender();
}

function storiesChannelList(panel, empty, hint, attribute, current) {
  if (panel.loading) return el('p', { class: 'hint', text: 'Loading your channels…' });
  if (panel.error) return el('p', { class: 'stories-error', text: panel.error });
  if (!panel.channels.length) return el('p', { class: 'hint', text: empty });
  return el('div', { class: 'stories-channel-list' }, hint ? el('p', { class: 'hint', text: hint }) : null, panel.channels.map((c) => el('button', {
    type: 'button', class: 'button', [attribute]: String(c.id), 'aria-pressed': current !== undefined ? String(current != null && String(c.id) === String(current)) : null,
  }, c.label || String(c.id), c.central ? el('span', { class: 'stories-channel-tag', text: storiesT('channel.central') }) : null)));
}

// An older service that cannot choose says where it posts; an edit of a posted story updates the
// post where it is. The workspace story channel is never preselected.
function storiesChannelNode() {
  const snap = stories.snap || {};
  const label = snap.channel && snap.channel.label;
  const node = el('div', { class: 'stories-channel' });
  if (!('channel_choosable' in snap)) {
    node.append(el('span', { text: 'Posts to ' + (label || 'the Stories channel') }));
  } else if (!snap.channel_choosable || storiesCompose().editing_posted) {
    node.append(el('span', { text: 'Updates the post in ' + (label || 'its channel') }));
  } else {
    node.append(el('span', { text: storiesT('channel.post_to') }), ' ',
      el('button', { type: 'button', class: 'button', 'data-channels': 'toggle', 'aria-expanded': String(!!stories.channels), text: label || storiesT('channel.choose') }));
    if (stories.channels) {
      node.append(storiesChannelList(stories.channels, storiesT('channel.none'),
        storiesT('channel.pick_hint'), 'data-channel-pick', snap.channel ? snap.channel.id : null));
    }
  }
  return node;
}

function storiesPostedHtml() {
  const snap = stories.snap;
  const posted = snap.posted || {};
  const channel = posted.channel_label || 'its channel';
  const wrap = el('div', { class: 'stories-posted' }, el('div', { class: 'stories-story-body story-item', text: posted.body || snap.body || '' }));
  for (const share of Array.isArray(posted.shares) ? posted.shares : []) {
    wrap.append(el('p', { class: 'hint', text: (share.pending ? 'Sharing to ' : 'Shared to ') + (share.label || '') }));
  }
  const actions = el('div', { class: 'stories-form-foot' });
  if (posted.can_share && !posted.retracting) {
    if (posted.central_share && posted.central_share.id != null) {
      actions.append(el('button', { type: 'button', class: 'button', 'data-share-to': String(posted.central_share.id), text: storiesT('channel.share_to', { channel: posted.central_share.label || '' }) }));
    }
    actions.append(el('button', { type: 'button', class: 'button', 'data-share': 'toggle', text: 'Share to another channel' }));
  }
  if (posted.permalink) actions.append(el('button', { type: 'button', class: 'button', 'data-permalink': '1', text: storiesT('posted.view') }));
  if (!posted.retracting) {
    actions.append(el('button', { type: 'button', class: 'button', 'data-posted': 'edit', text: 'Edit' }),
      el('button', { type: 'button', class: 'button danger', 'data-posted': 'retract', text: 'Retract' }));
  }
  wrap.append(actions);
  const share = stories.share;
  if (share && posted.can_share && !posted.retracting) {
    const picked = share.picked && share.channels.find((c) => String(c.id) === share.picked);
    wrap.append(picked
      ? el('div', { class: 'stories-share-confirm' },
        el('button', { type: 'button', class: 'button primary', 'data-share-to': String(picked.id), text: storiesT('channel.share_to', { channel: picked.label || '' }) }),
        el('button', { type: 'button', class: 'link-button', 'data-share': 'again', text: 'Pick another' }))
      : storiesChannelList(share, STORIES_NO_SHARE_TARGET, '', 'data-share-pick', undefined));
  }
  if (posted.ask_sounds_like) {
    wrap.append(el('div', { class: 'stories-sounds-like' }, el('span', { text: 'Sounds like you?' }), ' ',
      el('button', { type: 'button', class: 'button', 'data-sounds-like': 'yes', text: 'Yes' }),
      el('button', { type: 'button', class: 'button', 'data-sounds-like': 'no', text: 'Not quite' })));
  }
  const replies = Array.isArray(posted.replies) ? posted.replies : [];
  const count = Number(posted.reply_count) || replies.length;
  const reactions = Array.isArray(posted.reactions) ? posted.reactions : [];
  if (count || reactions.length) {
    wrap.append(el('section', { class: 'stories-thread' }, el('h3', { text: storiesT('posted.thread_heading') }),
      count ? el('p', { class: 'hint', text: count === 1 ? '1 reply' : count + ' replies' }) : null,
      reactions.length ? el('p', {}, reactions.map((r) => el('span', { class: 'pill', text: (r.emoji || '') + ' ' + (r.count || 0) }))) : null,
      replies.map((r) => el('p', {}, el('strong', { text: r.name || '' }), ' ', r.text || '')),
      Number(posted.more_replies) > 0 ? el('p', { class: 'hint', text: storiesT('posted.more_replies', { n: posted.more_replies }) }) : null));
  }
  return wrap;
}

async function storiesRetract() {
  const label = (stories.snap.posted || {}).channel_label || 'its channel';
  const yes = await storiesAsk({
    title: 'Take this story down?', text: 'It comes down from ' + label + ' for everyone, along with any shares of it.',
    confirm: 'Retract', destructive: true,
  });
  if (yes) storiesAct('/retract');
}

async function storiesChannelsClick(target) {
  const d = target.dataset;
  if (d.channels === 'toggle') {
    if (stories.channels) {
      stories.channels = null;
      storiesRender();
    } else storiesLoadChannels('channels', '/channels');
  } else if (d.channelPick !== undefined) {
    const answer = await storiesAct('/channel', { channel_id: d.channelPick }, 'PUT');
    if (answer.ok && storiesStoryId()) {
      stories.channels = null;
      storiesRender();
    }
  } else if (d.share === 'toggle') {
    if (stories.share) {
      stories.share = null;
      storiesRender();
    } else storiesLoadChannels('share', '/share-targets');
  } else if (d.share === 'again' && stories.share) {
    stories.share.picked = null;
    storiesRender();
  } else if (d.sharePick !== undefined && stories.share) {
    stories.share.picked = d.sharePick;
    storiesRender();
  } else if (d.shareTo !== undefined) {
    // Only the id goes: the service checks the channel again.
    const answer = await storiesAct('/share', { channel_id: d.shareTo });
    if (answer.ok) stories.share = null;
  } else if (d.permalink) {
    const link = (stories.snap.posted || {}).permalink;
    if (typeof link === 'string' && /^https:\/\//i.test(link)) openExternal(link);
  } else if (d.posted === 'edit') {
    const answer = await storiesAct('/edit-posted');
    if (answer.ok && storiesStoryId()) {
      stories.editing = true;
      stories.focusNext = '#stories-editor';
      storiesRender();
    }
  } else if (d.posted === 'retract') {
    storiesRetract();
  } else {
    return false;
  }
  return true;
}
