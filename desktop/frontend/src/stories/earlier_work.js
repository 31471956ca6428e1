// Earlier work and chat exports: bring coding sessions, merged pull requests and a Claude or ChatGPT
// export from before Story sources was switched on into the inbox. All reading, cleaning and
// storing happens in the backend; the pane asks for an estimate, runs the import and says what
// happened. The export is read in place by the backend: the page only ever holds its name.
'use strict';

const STORIES_EARLIER_DAYS_KEY = 'kivo.stories.earlierDays';
const STORIES_IMPORT_CUT_SHORT = 'Reading took too long, so Kivo stopped: bring in again for the rest.';
const STORIES_GH_NOTICE = {
  missing: ' Install the GitHub CLI (gh) to bring in merged pull requests too.',
  failed: ' The GitHub CLI isn’t signed in (or couldn’t be reached), so merged pull requests weren’t read.',
};

function storiesEarlierOpen() {
  const inbox = stories.sources && stories.sources.inbox;
  return !!(inbox && inbox.earlier && inbox.earlier.open);
}

function storiesEarlierDaysFromFilter(filter, now) {
  if (filter.when === 'week') return 7;
  if (filter.when === '30d') return 30;
  if (filter.when === '90d') return 90;
  if (filter.when === 'custom') {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(filter.from || '');
    if (!match) return 0;
    const start = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])).getTime();
    return Math.min(90, Math.max(1, Math.ceil((now - start) / 86400000)));
  }
  return 0;
}

function storiesRangeLabel(days, now) {
  return storiesDateText(new Date(now - days * 86400000)) + ' – ' + storiesDateText(new Date(now));
}

function storiesEstimateKey(days, sessions, prs, otherRepos) {
  return JSON.stringify([days, sessions, prs, otherRepos]);
}

async function storiesAskEstimate(slot, days, sessions, prs, otherRepos) {
  const src = stories.sources;
  const inbox = src.inbox;
  const key = storiesEstimateKey(days, sessions, prs, otherRepos);
  if (inbox[slot] && inbox[slot].key === key) return;
  const estimate = { key, days, loading: true, data: null, failed: false };
  inbox[slot] = estimate;
  let data = null;
  try {
    data = await invoke('story_sources_import_estimate', { days, sessions, prs, otherRepos });
  } catch {
    data = null;
  }
  if (stories.sources !== src || inbox[slot] !== estimate) return;
  estimate.loading = false;
  estimate.data = data && typeof data === 'object' ? data : null;
  estimate.failed = !estimate.data;
  storiesRedrawIfIdle();
}

function storiesEarlierButton() {
  const src = stories.sources;
  const importing = !!src.inbox.importing;
  return el('button', { type: 'button', class: 'button', 'data-earlier-open': '1', disabled: importing || null, text: importing ? 'Reading…' : 'Bring in earlier work' });
}

function storiesEarlierBanner() {
  const src = stories.sources;
  const inbox = src.inbox;
  const now = Date.now();
  const days = storiesEarlierDaysFromFilter(inbox.filter, now);
  if (days <= 3) return null;
  const range = storiesRangeLabel(days, now);
  if (!inbox.importing && (!inbox.estimate || inbox.estimate.key !== storiesEstimateKey(days, true, true, false)))
    setTimeout(() => storiesAskEstimate('estimate', days, true, true, false), 0);
  const estimate = inbox.estimate && inbox.estimate.key === storiesEstimateKey(days, true, true, false) ? inbox.estimate : null;
  let text;
  let bring = false;
  if (inbox.importing) text = 'Reading your earlier work…';
  else if (!estimate || estimate.loading) text = 'Checking for older work from ' + range + '…';
  else if (estimate.failed) {
    text = 'Couldn’t check for older work from ' + range + '.';
    bring = true;
  } else {
    const total = Number(estimate.data.total) || 0;
    const room = Number(estimate.data.room);
    if (!total) text = room > 0 || !Number.isFinite(room) ? 'Nothing older found from ' + range + '.' : storiesT('refusal.inbox_full');
    else if (room === 0) text = storiesT('refusal.inbox_full');
    else {
      text = 'About ' + total + ' older ' + (total === 1 ? 'piece' : 'pieces') + ' of work from ' + range + ' ' + (total === 1 ? 'isn’t' : 'aren’t') + ' in your inbox yet.';
      bring = true;
    }
  }
  return el('div', { class: 'stories-earlier-banner', role: 'status' }, el('span', { text }),
    bring && !inbox.importing ? el('button', { type: 'button', class: 'button', 'data-earlier-bring': String(Math.min(90, days)), text: 'Bring them in' }) : null,
    inbox.importing ? null : el('button', { type: 'button', class: 'link-button', 'data-earlier-choose': String(days), text: 'Choose sources' }));
}

function storiesOpenEarlier(days) {
  const src = stories.sources;
  if (!src.ready) return;
  const stored = Number(store.get(STORIES_EARLIER_DAYS_KEY));
  const pick = [7, 30, 90].includes(days) ? days : [7, 30, 90].includes(stored) ? stored : 30;
  src.inbox.earlier = { open: true, days: pick, sessions: true, prs: true, onlyMine: true, note: '', export: null };
  storiesEarlierEstimate();
  stories.focusNext = '.stories-earlier-dialog';
  storiesRender();
}

function storiesEarlierEstimate() {
  const earlier = stories.sources.inbox.earlier;
  if (!earlier || !(earlier.sessions || earlier.prs)) return;
  storiesAskEstimate('dialogEstimate', earlier.days, earlier.sessions, earlier.prs, !earlier.onlyMine);
}

function storiesEarlierCurrentEstimate() {
  const inbox = stories.sources.inbox;
  const earlier = inbox.earlier;
  const key = storiesEstimateKey(earlier.days, earlier.sessions, earlier.prs, !earlier.onlyMine);
  return inbox.dialogEstimate && inbox.dialogEstimate.key === key ? inbox.dialogEstimate : null;
}

function storiesEarlierDialog() {
  const src = stories.sources;
  const inbox = src.inbox;
  const earlier = inbox.earlier;
  if (!earlier || !earlier.open) return null;
  const dialog = el('div', { class: 'stories-earlier-dialog stories-confirm', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'stories-earlier-title', tabindex: '-1' });
  const body = el('div', { class: 'stories-confirm-body' }, el('h3', { id: 'stories-earlier-title', text: 'Bring in earlier work' }));
  if (earlier.export) {
    body.append(storiesExportPanel(earlier));
    dialog.append(body);
    return dialog;
  }
  const estimate = storiesEarlierCurrentEstimate();
  const data = estimate && !estimate.loading ? estimate.data : null;
  body.append(el('p', { class: 'subtitle', text: 'Everything is cleaned up on this Mac. Nothing is sent until you choose.' }),
    el('fieldset', {}, el('legend', { text: 'How far back' }),
      [7, 30, 90].map((d) => el('label', { class: 'stories-check' },
        el('input', { type: 'radio', name: 'earlier-days', 'data-earlier-days': String(d), checked: earlier.days === d ? true : null }), ' ' + d + ' days'))),
    el('fieldset', {}, el('legend', { text: 'From' }),
      el('label', { class: 'stories-check' }, el('input', { type: 'checkbox', 'data-earlier-choice': 'sessions', checked: earlier.sessions ? true : null }),
        ' Claude Code and Codex sessions ', el('span', { class: 'hint', text: data && Number.isFinite(Number(data.sessions)) ? data.sessions + ' not looked at yet' : 'On this Mac' })),
      el('label', { class: 'stories-check' }, el('input', { type: 'checkbox', 'data-earlier-choice': 'prs', checked: earlier.prs ? true : null }),
        ' Merged pull requests ', el('span', { class: 'hint', text: 'Read with your GitHub CLI' + (data && data.gh === 'ok' ? ' · ' + data.prs + ' found' : '') })),
      el('div', { class: 'stories-check' }, 'A Claude or ChatGPT export ',
        el('span', { class: 'hint', text: 'The .zip from the export email. Read on this Mac, never uploaded.' }),
        el('button', { type: 'button', class: 'button', 'data-export-pick': '1', disabled: inbox.importing || earlier.pickPending || null, text: 'Choose export…' }),
        // Beside the button that started it, so it is in sight at the smallest window too.
        earlier.picking ? el('div', {},
          el('progress', { max: '100', value: String(earlier.picking.pct), id: 'stories-export-pick-bar' }),
          el('p', { id: 'stories-export-pick-pct', text: 'Reading your export… ' + earlier.picking.pct + '%' })) : null)),
    el('label', { class: 'stories-check' }, el('input', { type: 'checkbox', 'data-earlier-choice': 'onlyMine', checked: earlier.onlyMine ? true : null }),
      ' Only projects you worked on from this Mac'),
    el('p', { class: 'hint', text: 'Other projects will need your eye before sending.' + (data && Number(data.other_repo_prs) > 0 ? ' ' + data.other_repo_prs + ' from other projects.' : '') }));
  if (earlier.prs && data && data.gh === 'missing') body.append(el('p', { class: 'hint', text: 'The GitHub CLI (gh) isn’t on this Mac, so merged pull requests can’t be read. Sessions still can.' }));
  if (earlier.prs && data && data.gh === 'failed') body.append(el('p', { class: 'hint', text: 'The GitHub CLI isn’t signed in (or couldn’t be reached). Run gh auth login, then try again.' }));
  if (earlier.note) body.append(el('p', { class: 'stories-error', role: 'alert', text: earlier.note }));
  const total = data ? Number(data.total) || 0 : null;
  const foot = estimate && estimate.loading ? 'Counting…'
    : data ? 'About ' + total + (total === 1 ? ' item' : ' items') + ' · your inbox has room for ' + data.room + ' more' : '';
  dialog.append(body, el('footer', { class: 'stories-confirm-foot' },
    el('p', { class: 'hint', id: 'stories-earlier-foot', text: foot }),
    el('button', { type: 'button', class: 'button', 'data-earlier-cancel': '1', text: 'Cancel' }),
    el('button', { type: 'button', class: 'button primary', 'data-earlier-run': '1',
      disabled: !(earlier.sessions || earlier.prs) || total === 0 || inbox.importing || null,
      text: total ? 'Bring in ' + total : 'Bring them in' })));
  return dialog;
}

async function storiesSourcesImport(days, sessions, prs, otherRepos) {
  const src = stories.sources;
  const inbox = src.inbox;
  if (!src.owner || inbox.importing) return;
  const owner = src.owner;
  store.set(STORIES_EARLIER_DAYS_KEY, String(days));
  inbox.importing = true;
  if (inbox.earlier) inbox.earlier.open = false;
  src.notice = '';
  storiesRender();
  let result = null;
  let failure = '';
  try {
    result = await invoke('story_sources_import', { days, sessions, prs, otherRepos, tenantId: owner.tenantId, memberId: owner.memberId });
  } catch (error) {
    failure = (typeof error === 'string' && error) || 'Couldn’t bring in earlier work — try again.';
  }
  if (stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
  inbox.importing = false;
  if (failure) src.notice = failure;
  else {
    storiesAdoptSnapshot(result);
    const outcome = (result && result.outcome) || {};
    const added = Number(outcome.added) || 0;
    const gh = STORIES_GH_NOTICE[outcome.gh] || '';
    // The import's deadline passed: what was read is in, the rest waits for the next import.
    const cut = outcome.cut_short === true;
    if (outcome.full) src.notice = (added ? 'Brought in ' + added + '. ' : '') + storiesT('refusal.inbox_full');
    else if (added) src.notice = 'Brought in ' + added + ' from your earlier work.' + (cut ? ' ' + STORIES_IMPORT_CUT_SHORT : outcome.more ? ' There’s more: bring in older when you’re ready.' : '') + gh;
    else src.notice = (cut ? STORIES_IMPORT_CUT_SHORT : 'Nothing older found.') + gh;
  }
  inbox.estimate = null;
  inbox.dialogEstimate = null;
  storiesPaintSourcesBadge();
  storiesRender();
}

// ---- Chat exports ------------------------------------------------------------------------------------------

function storiesLocalDay(date) {
  return date.getFullYear() + '-' + String(date.getMonth() + 1).padStart(2, '0') + '-' + String(date.getDate()).padStart(2, '0');
}

async function storiesExportPick() {
  const src = stories.sources;
  const inbox = src.inbox;
  const earlier = inbox.earlier;
  if (!earlier || !earlier.open || inbox.importing) return;
  const seq = (inbox.pickSeq = (inbox.pickSeq || 0) + 1);
  let picked;
  // While the chosen archive is read, its progress shows in the dialog (see storiesExportProgress).
  earlier.pickPending = true;
  earlier.picking = null;
  try {
    picked = await invoke('story_sources_export_pick');
  } catch (error) {
    earlier.pickPending = false;
    earlier.picking = null;
    if (stories.sources !== src || inbox.pickSeq !== seq || inbox.earlier !== earlier) return;
    earlier.note = typeof error === 'string' && /account/i.test(error) ? error : 'Couldn’t open the file picker. Try again.';
    storiesRender();
    return;
  }
  earlier.pickPending = false;
  const wasReading = !!earlier.picking;
  earlier.picking = null;
  if (stories.sources !== src || inbox.pickSeq !== seq || inbox.earlier !== earlier || !earlier.open || !picked) {
    if (wasReading) storiesRender();
    return;
  }
  const now = new Date();
  const projects = picked.info && Array.isArray(picked.info.projects) ? picked.info.projects : [];
  earlier.export = {
    ...picked, from: storiesLocalDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 90)), to: storiesLocalDay(now),
    chosen: new Set(projects.map((p) => p.id)), unfiled: true, reading: false, pct: 0, said: 0, error: picked.error || '',
  };
  storiesRender();
}

function storiesExportWindow(panel) {
  const parse = (text, end) => {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
    if (!match) return null;
    const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), end ? 23 : 0, end ? 59 : 0, end ? 59 : 0);
    return Math.floor(day.getTime() / 1000);
  };
  const from = parse(panel.from, false);
  const to = parse(panel.to, true);
  return from !== null && to !== null && from <= to ? { from, to } : null;
}

function storiesExportLinked(panel) {
  const info = panel.info || {};
  return info.vendor === 'claude' && info.projects_linked === true && Array.isArray(info.projects) && info.projects.length > 0;
}

function storiesExportPanel(earlier) {
  const panel = earlier.export;
  const wrap = el('section', { class: 'stories-export', 'aria-labelledby': 'stories-export-h' }, el('h4', { id: 'stories-export-h', text: 'Bring in a chat export' }));
  if (panel.error) {
    wrap.append(el('p', { role: 'alert', class: 'stories-export-error', tabindex: '-1', text: 'Couldn’t read this export' }),
      el('p', { text: panel.error }),
      el('p', { text: (panel.name || 'That file') + ' is still where it was. Nothing was copied or sent.' }),
      el('div', { class: 'stories-form-foot' },
        el('button', { type: 'button', class: 'button', 'data-export-back': '1', text: 'Back' }),
        el('button', { type: 'button', class: 'button', 'data-export-pick': '1', text: 'Choose another file' })));
    return wrap;
  }
  const info = panel.info || {};
  const vendor = info.vendor === 'chatgpt' ? 'ChatGPT' : 'Claude';
  const off = panel.reading || null;
  const today = storiesLocalDay(new Date());
  wrap.append(el('p', {}, el('span', { class: 'story-item', text: panel.name || '' }), ' · ' + vendor + ' export. Read on this Mac, never copied or uploaded. Nothing is sent until you choose.'),
    el('fieldset', {}, el('legend', { text: 'Chats started between' }),
      el('span', { class: 'date-line' }, 'From ', dateField({ value: panel.from, max: today, label: 'From', disabled: off, dataset: { exportDate: 'from' } })),
      el('span', { class: 'date-line' }, 'To ', dateField({ value: panel.to, max: today, label: 'To', disabled: off, dataset: { exportDate: 'to' } }))));
  const linked = storiesExportLinked(panel);
  if (linked) {
    wrap.append(el('fieldset', {}, el('legend', { text: 'Projects' }),
      info.projects.map((project) => el('label', { class: 'stories-check' },
        el('input', { type: 'checkbox', 'data-export-project': project.id, checked: panel.chosen.has(project.id) ? true : null, disabled: off }), ' ',
        el('span', { class: 'story-item', text: project.name }))),
      el('label', { class: 'stories-check' }, el('input', { type: 'checkbox', 'data-export-unfiled': '1', checked: panel.unfiled ? true : null, disabled: off }), ' Chats outside a Project')));
  } else if (info.vendor === 'claude' && Array.isArray(info.projects) && info.projects.length) {
    wrap.append(el('p', { class: 'hint', text: 'This export doesn’t say which Project each chat was in, so every chat in these dates is looked at.' }));
  }
  wrap.append(el('p', { class: 'hint', text: 'One card for each chat where you wrote at least 5 messages, headed by your first ask.' }));
  if (earlier.note) wrap.append(el('p', { class: 'stories-error', role: 'alert', text: earlier.note }));
  if (panel.reading) {
    wrap.append(el('progress', { max: '100', value: String(panel.pct), id: 'stories-export-bar' }),
      el('p', { id: 'stories-export-pct', text: 'Reading your export… ' + panel.pct + '%' }));
  }
  const windowOk = !!storiesExportWindow(panel);
  const somethingChosen = !linked || panel.unfiled || panel.chosen.size > 0;
  const keep = Number(panel.keep) || 0;
  let foot = '';
  if (!panel.reading) {
    if (!windowOk) foot = 'Choose a start date on or before the end date.';
    else if (!somethingChosen) foot = 'Choose at least one Project.';
    else foot = keep > 0 ? 'Up to ' + keep + ' this time · your inbox has room for ' + panel.room + ' more' : storiesT('refusal.inbox_full');
  }
  wrap.append(el('div', { class: 'stories-form-foot' },
    el('p', { class: 'hint', text: foot }),
    el('button', { type: 'button', class: 'button', 'data-export-back': '1', disabled: off, text: 'Back' }),
    el('button', { type: 'button', class: 'button primary', 'data-export-run': '1', disabled: off || !windowOk || keep <= 0 || !somethingChosen || null,
      text: panel.reading ? 'Reading…' : 'Bring them in' })));
  return wrap;
}

function storiesExportNotice(outcome) {
  const vendor = outcome.vendor === 'claude' ? 'Claude' : outcome.vendor === 'chatgpt' ? 'ChatGPT' : 'chat';
  const added = Number(outcome.added) || 0;
  let text;
  if (outcome.full) text = (added ? 'Brought in ' + added + '. ' : '') + storiesT('refusal.inbox_full');
  else if (added) text = 'Brought in ' + added + (added === 1 ? ' chat' : ' chats') + ' from your ' + vendor + ' export.' + (outcome.more ? ' There’s more: bring it in again once you’ve sorted some.' : '');
  else text = 'Nothing new from your ' + vendor + ' export in those dates.';
  const short = Number(outcome.short) || 0;
  const unreadable = Number(outcome.unreadable) || 0;
  if (short) text += ' ' + short + ' shorter ' + (short === 1 ? 'chat was' : 'chats were') + ' left out (under 5 messages from you).';
  if (unreadable) text += ' ' + unreadable + ' ' + (unreadable === 1 ? 'chat couldn’t be read and was' : 'chats couldn’t be read and were') + ' skipped.';
  return text;
}

async function storiesExportImport() {
  const src = stories.sources;
  const inbox = src.inbox;
  const earlier = inbox.earlier;
  const panel = earlier && earlier.export;
  if (!src.owner || !panel || !panel.info || inbox.importing) return;
  const range = storiesExportWindow(panel);
  if (!range) return;
  const owner = src.owner;
  const linked = storiesExportLinked(panel);
  inbox.importing = true;
  panel.reading = true;
  panel.pct = 0;
  panel.said = 0;
  panel.error = '';
  earlier.note = '';
  src.notice = '';
  storiesRender();
  let result = null;
  let failure = '';
  try {
    result = await invoke('story_sources_export_import', {
      from: range.from, to: range.to, projects: linked ? [...panel.chosen] : null, includeUnfiled: linked ? panel.unfiled : true,
      tenantId: owner.tenantId, memberId: owner.memberId,
    });
  } catch (error) {
    failure = (typeof error === 'string' && error) || 'Couldn’t bring in that export. Try again.';
  }
  if (stories.sources !== src || !storiesSameOwner(src.owner, owner)) return;
  inbox.importing = false;
  panel.reading = false;
  const open = inbox.earlier === earlier && earlier.open;
  if (failure) {
    if (open) earlier.note = failure;
    else src.notice = failure;
  } else if (result && result.export_error) {
    storiesAdoptSnapshot(result);
    if (open) {
      panel.error = result.export_error;
      stories.focusNext = '.stories-export-error';
    } else src.notice = result.export_error;
  } else {
    storiesAdoptSnapshot(result);
    inbox.earlier = null;
    src.notice = storiesExportNotice((result && result.outcome) || {});
    storiesPaintSourcesBadge();
  }
  storiesRender();
}

// Progress never goes backwards and stays below 100 % until the run answers. The pick's look at
// the archive reports as the import does ("step": "pick"); its bar appears with its first report.
function storiesExportProgress(payload) {
  const earlier = stories.sources && stories.sources.inbox.earlier;
  if (!earlier || !payload || !(Number(payload.total) > 0)) return;
  const picking = payload.step === 'pick';
  let state = earlier.export;
  if (picking) {
    if (!earlier.open || !earlier.pickPending) return;
    if (!earlier.picking) {
      earlier.picking = { pct: 0, said: 0 };
      storiesRender();
    }
    state = earlier.picking;
  } else if (!state || !state.reading) return;
  state.pct = Math.max(state.pct, Math.min(99, Math.floor((Number(payload.read) / Number(payload.total)) * 100)));
  const bar = $(picking ? '#stories-export-pick-bar' : '#stories-export-bar');
  if (bar) bar.value = state.pct;
  const label = $(picking ? '#stories-export-pick-pct' : '#stories-export-pct');
  if (label) label.textContent = 'Reading your export… ' + state.pct + '%';
  const quarter = Math.floor(state.pct / 25) * 25;
  if (quarter > state.said && quarter < 100) {
    state.said = quarter;
    storiesAnnounce('Reading your export, ' + quarter + '%');
  }
}

function storiesEarlierEscape() {
  const inbox = stories.sources.inbox;
  if (!storiesEarlierOpen()) return false;
  if (inbox.earlier.export && inbox.earlier.export.reading) return true;
  inbox.earlier = null;
  storiesRender();
  return true;
}

function storiesEarlierClick(event, target) {
  const src = stories.sources;
  const inbox = src.inbox;
  const earlier = inbox.earlier;
  const d = target.dataset;
  if (d.earlierOpen) storiesOpenEarlier(null);
  else if (d.earlierChoose) storiesOpenEarlier(Number(d.earlierChoose));
  else if (d.earlierBring) storiesSourcesImport(Number(d.earlierBring), true, true, false);
  else if (d.earlierCancel) {
    if (!(earlier && earlier.export && earlier.export.reading)) inbox.earlier = null;
    storiesRender();
  } else if (d.earlierRun && earlier) storiesSourcesImport(earlier.days, earlier.sessions, earlier.prs, !earlier.onlyMine);
  else if (d.earlierDays && earlier) {
    earlier.days = Number(d.earlierDays);
    storiesEarlierEstimate();
    storiesRender();
  } else if (d.earlierChoice && earlier) {
    earlier[d.earlierChoice] = target.checked;
    storiesEarlierEstimate();
    storiesRender();
  } else if (d.exportPick) storiesExportPick();
  else if (d.exportBack && earlier && !inbox.importing) {
    earlier.export = null;
    storiesRender();
  } else if (d.exportRun) storiesExportImport();
  else if (d.exportProject && earlier && earlier.export) {
    if (target.checked) earlier.export.chosen.add(d.exportProject);
    else earlier.export.chosen.delete(d.exportProject);
    storiesRender();
  } else if (d.exportUnfiled && earlier && earlier.export) {
    earlier.export.unfiled = target.checked;
    storiesRender();
  } else return false;
  return true;
}

function storiesEarlierChange(event) {
  const earlier = stories.sources && stories.sources.inbox.earlier;
  const d = event.target.dataset;
  if (!earlier || !earlier.export || !d.exportDate) return false;
  earlier.export[d.exportDate] = event.target.value;
  storiesRender();
  return true;
}

function storiesWireEarlier() {
  listen('story-export-progress', storiesExportProgress);
}
