// Stories copy: the built-in words of the Stories surfaces, one map shared with the web and the chat
// app. The service may serve a newer map; storiesMergeCopy decides which of its values count.
'use strict';

const KIVO_STORIES_COPY = {
  version: 18,
  copy: {
    'inbox.title': 'Story sources',
    'inbox.tab_sort': 'To sort',
    'inbox.tab_skipped': 'Skipped',
    'inbox.empty': 'Nothing to sort',
    'inbox.empty_mac': 'A coding session shows up here about 20 minutes after it ends, and a merged pull request once it merges. Seeds your agent saves land here too.',
    'inbox.no_matches': 'No matches',
    'inbox.no_matches_hint': 'Nothing in your story sources fits this search.',
    'inbox.clear_filters': 'Clear filters',
    'inbox.select_seen': 'Select the {n} you’ve seen',
    'inbox.not_read_sr': ' (not read yet)',
    'inbox.shortcuts_on': 'j and k move, x select, s skip, Enter open, u undo (while the list has focus)',
    'inbox.shortcuts_off': 'Keyboard shortcuts are off.',
    'filter.search': 'Search your work',
    'filter.project': 'Project',
    'filter.source': 'Source',
    'filter.when': 'When',
    'filter.any_project': 'Any project',
    'filter.any_source': 'Any source',
    'filter.any_time': 'Any time',
    'filter.no_project': 'No project',
    'filter.when_week': 'This week',
    'filter.when_30': 'Last 30 days',
    'filter.when_90': 'Last 90 days',
    'filter.when_custom': 'Custom range…',
    'filter.clear_all': 'Clear all',
    'filter.chip': '{name}: {value}',
    'row.needs_eye': 'Needs your eye',
    'row.skip': 'Skip',
    'row.delete_now': 'Delete now',
    'row.delete_ask': 'Delete for good?',
    'row.delete': 'Delete',
    'row.keep': 'Keep',
    'row.send': 'Send to kivo',
    'selection.count': '{n} selected',
    'selection.hidden': '{n} hidden by filters',
    'selection.show_them': 'Show them',
    'selection.clear_hidden': 'Clear hidden',
    'selection.clear': 'Clear',
    'selection.cleared': 'Selection cleared',
    'selection.skip': 'Skip',
    'selection.send': 'Send {n} to kivo',
    'selection.offline': 'You’re offline. Your ticks are kept for when you’re back.',
    'selection.paused': 'Sending is paused until you agree to the new terms.',
    'rollup.action': 'Tell these as one story',
    'rollup.too_many': 'Up to {max} in one story.',
    'confirm.title_label': 'Story title',
    'confirm.title_label_optional': 'Story title (optional)',
    'confirm.title_placeholder': 'What I shipped this week',
    'confirm.title_send': 'Send {n} to kivo?',
    'confirm.title_rollup': 'Tell these {n} as one story?',
    'confirm.lede_send': 'Each becomes a story idea.',
    'confirm.lede_rollup': 'They become one story idea, drafted from all of them.',
    'confirm.cleaned_mac': 'Read each one as it will go, cleaned up on this Mac; the marked spots were taken out.',
    'confirm.cleaned_held': 'Read each one as it will go, cleaned up by kivo when it was saved from Claude or ChatGPT; the marked spots were taken out.',
    'confirm.cleaned_mixed': 'Read each one as it will go: notes from this Mac were cleaned up here, seeds from Claude or ChatGPT by kivo when they were saved; the marked spots were taken out.',
    'confirm.your_ok': 'Sending is your OK for every one listed here, and you have 10 seconds to undo.',
    'confirm.ready': { one: 'Read. Ready to send.', other: 'All {n} read. Ready to send.' },
    'confirm.read_one': 'Scroll through it to read it before you send.',
    'confirm.read_progress': '{read} of {n} read · {last}',
    'confirm.read_last': { one: 'Scroll to read the last one', other: 'Scroll to read the last {n}' },
    'confirm.parts_read': '{read} of {total} parts read',
    'confirm.cancel': 'Cancel',
    'confirm.send': 'Send {n} to kivo',
    'confirm.send_rollup': 'Tell them as one story',
    'draft_now.label': 'Draft it now',
    'draft_now.hint': { one: 'kivo starts writing as soon as it arrives. Off, it waits in Ideas.', other: 'kivo starts writing as soon as they arrive. Off, they wait in Ideas.' },
    'draft_now.deferred': {
      one: 'Saved as an idea. You’ve drafted a lot this hour, so this one waits for you in Ideas.',
      other: 'Saved as {n} ideas. You’ve drafted a lot this hour, so these wait for you in Ideas.',
    },
    'countdown.open_draft': 'Open the draft',
    'countdown.seconds': { one: '1 second', other: '{n} seconds' },
    'countdown.counting': 'Sending {n} in {seconds}',
    'countdown.counting_sr': 'Sending {n} in {seconds}. You can undo.',
    'countdown.undo': 'Undo',
    'countdown.sending': 'Sending…',
    'countdown.sent': 'Sent {n}',
    'countdown.view_ideas': 'View ideas',
    'countdown.partial': { one: '{sent} sent · 1 needs another look', other: '{sent} sent · {again} need another look' },
    'countdown.failed': 'Couldn’t send. Your ticks are kept.',
    'countdown.send_again': 'Send again',
    'countdown.dismiss': 'Dismiss',
    'countdown.skipped': 'Skipped {n}',
    'countdown.skipped_sr': 'Skipped {n}. You can undo.',
    'refusal.already_cleared': 'This one was already cleared.',
    'refusal.changed_since_read': 'This one changed. Read it again.',
    'shelf.promise_mac': 'Skipped work never leaves your Mac. It stays here for 30 days in case you change your mind, then it’s gone.',
    'shelf.promise_held': 'Seeds from Claude and ChatGPT were saved with kivo, not on this Mac. Skipped, they stay set aside there until they clear, and only you can see them.',
    'shelf.empty': 'Nothing skipped.',
    'shelf.unskip': 'Un-skip',
    'shelf.skipped_on': 'Skipped {day}',
    'shelf.gone_in': { one: 'gone in 1 day', other: 'gone in {n} days' },
    'tray.sources': { one: 'Story sources · 1 to sort', other: 'Story sources · {n} to sort' },
    'weekly.shipped': { one: 'You shipped 1 thing. A minute to go through it?', other: 'You shipped {n} things. A minute to go through them?' },
    'weekly.sort': { one: '1 piece of work to sort. A minute to go through it?', other: '{n} pieces of work to sort. A minute to go through them?' },
    'weekly.heading': 'Weekly nudge',
    'weekly.about': 'One nudge on Friday afternoon, from your Mac or in Slack, only when something is waiting.',
    'weekly.mute': 'Mute the weekly nudge',
    'weekly.muted_until': 'The weekly nudge is muted until {date}, on your Mac and in Slack.',
    'weekly.muted_done': 'Muted for 4 weeks, on your Mac and in Slack.',
    'weekly.unmute': 'Turn it back on',
    'weekly.unmuted_done': 'The weekly nudge is back on.',
    'themes.by_theme': 'By theme',
    'themes.by_day': 'By day',
    'sidecar.title': 'Let your coding agent save story seeds',
    'sidecar.lede': 'Claude Code or Codex can save a short note about your work at the end of a session. It stays on this Mac until you review it here, and nothing is shared unless you tick it.',
    'sidecar.status.registered': 'Registered',
    'sidecar.status.elsewhere': 'Registered to another copy of Kivo',
    'sidecar.status.missing': 'Not yet',
    'sidecar.hook.on': 'Kivo asks Claude Code to save a story seed once a branch has a pull request, once for each piece of work. You still review every seed here.',
    'sidecar.hook.on_button': 'Stop asking',
    'sidecar.hook.elsewhere': 'Kivo’s pull-request reminder points at another copy of Kivo.',
    'sidecar.hook.elsewhere_button': 'Point the reminder at this copy',
    'sidecar.hook.no_permission': 'Kivo asks Claude Code at pull-request time, but you took away its permission to save without asking, so Claude Code asks you first each time. Kivo leaves that as you set it.',
    'sidecar.hook.no_permission_button': 'Stop asking',
    'sidecar.hook.off': 'Ask at pull-request time: once a branch has a pull request, Kivo asks Claude Code to save the work as a story seed while it still knows why. Once for each piece of work.',
    'sidecar.hook.off_button': 'Turn on',
    'sidecar.codex_instructions.on': 'Codex’s instructions ask it to save a story seed after it opens a pull request.',
    'sidecar.codex_instructions.on_button': 'Remove from Codex instructions',
    'sidecar.codex_instructions.elsewhere': 'Your Codex instructions have an older Kivo note.',
    'sidecar.codex_instructions.elsewhere_button': 'Update it',
    'sidecar.codex_instructions.off': 'After Codex opens a pull request, it saves the work as a story seed. Kivo adds a short, marked note to your Codex instructions and changes nothing else.',
    'sidecar.codex_instructions.off_button': 'Add to Codex instructions',
    'sidecar.claude_app.registered': 'Ask Claude to save a story seed when you finish something worth telling. Restart the Claude app if it was open.',
    'sidecar.claude_app.registered_button': 'Remove from the Claude app',
    'sidecar.claude_app.elsewhere': 'The Claude app runs another copy of Kivo.',
    'sidecar.claude_app.elsewhere_button': 'Point the Claude app at this copy',
    'sidecar.claude_app.missing': 'Chats and Projects in the Claude app can save story seeds here too. Kivo adds one entry to the app’s settings and changes nothing else.',
    'sidecar.claude_app.missing_button': 'Add to the Claude app',
    'sidecar.workspace_off': 'Your workspace has switched off asking at pull-request time. You can still save seeds yourself.',
    'sidecar.workspace_off_left': 'Your workspace has switched off asking at pull-request time, but Kivo couldn’t take it out of Claude Code’s settings. It stays silent; take it out here.',
  },
};

function storiesCopyPlaceholders(text) {
  const names = new Set();
  const values = typeof text === 'string' ? [text] : text && typeof text === 'object' ? [text.one, text.other] : [];
  for (const value of values) if (typeof value === 'string') for (const match of value.matchAll(/\{(\w+)\}/g)) names.add(match[1]);
  return names;
}

function storiesCopyValueOk(value) {
  if (typeof value === 'string') return true;
  return !!value && typeof value === 'object' && !Array.isArray(value) && typeof value.other === 'string';
}

// A served map counts only when it is well formed and not older than the built-in one; a served value
// that needs a placeholder the built-in value does not have is left out, because nothing here would
// fill it.
function storiesMergeCopy(builtIn, served) {
  const ok = served && typeof served === 'object' && Number.isInteger(served.version) &&
    served.copy && typeof served.copy === 'object' && !Array.isArray(served.copy);
  if (!ok || served.version < builtIn.version) return { version: builtIn.version, copy: { ...builtIn.copy } };
  const copy = { ...builtIn.copy };
  for (const [key, value] of Object.entries(served.copy)) {
    if (!storiesCopyValueOk(value)) continue;
    const known = storiesCopyPlaceholders(builtIn.copy[key]);
    const wanted = storiesCopyPlaceholders(value);
    if ([...wanted].some((name) => !known.has(name))) continue;
    copy[key] = value;
  }
  return { version: served.version, copy };
}
