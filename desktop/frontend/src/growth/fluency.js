// AI fluency: the member's own local AI-coding work reflected back as growth evidence. Nothing is
// scanned until the member opts in; the scan and its redaction run in the backend; nothing uploads
// until the member has seen exactly what would go and taps Upload; only the summary leaves.
'use strict';

function fluencyEmpty() {
  return {
    available: false, enrolled: false, enrolledAt: null, teamViewAvailable: false, teamShare: false, lastScan: null,
    uploaded: false, restored: false, busy: false, availableTools: [], selectedTools: [], status: '', statusTone: '',
  };
}

let fluency = fluencyEmpty();

// The status is read again when the window gains focus, at most this often, while the workspace
// offers AI fluency to this member.
const FLUENCY_FOCUS_RECHECK_MS = 300000;
let fluencyCapable = false;
let fluencyCheckedAt = 0;

function fluencyApplyCapability(on) {
  fluencyCapable = !!on;
  const item = $('#account-menu [data-action="fluency"]');
  if (item) item.hidden = !on;
  if (!on && currentView() === 'fluency') switchView('home');
  else if (on && currentView() === 'fluency') renderFluency();
}

function resetFluencySession() {
  fluency = fluencyEmpty();
  fluencyCapable = false;
  fluencyCheckedAt = 0;
  const view = $('section.view[data-view="fluency"]');
  if (view) view.replaceChildren();
}

function fluencySay(text, tone) {
  fluency.status = text;
  fluency.statusTone = tone || '';
  if (tone === 'warn') notifyError(text);
  paintFluency();
}

async function refreshFluencyStatus() {
  const bearer = getToken();
  fluencyCheckedAt = Date.now();
  const answer = await apiJson('ai-fluency/enrollment', 'GET');
  if (getToken() !== bearer || !answer.ok) return;
  const d = answer.data;
  fluency.available = d.available === true;
  fluency.enrolled = d.enrolled === true;
  fluency.enrolledAt = d.enrolled_at || null;
  fluency.teamViewAvailable = d.team_view_available === true;
  fluency.teamShare = d.team_share === true;
  if (!fluency.lastScan && d.last_upload && d.last_upload.profile) {
    fluency.lastScan = { aggregate: d.last_upload, insights: d.last_upload.profile, withheld: null };
    fluency.uploaded = true;
    fluency.restored = true;
    fluency.availableTools = Array.isArray(d.last_upload.tools) ? d.last_upload.tools : [];
  }
  const item = $('#account-menu [data-action="fluency"]');
  if (item) item.hidden = !fluency.available;
}

async function renderFluency() {
  paintFluency();
  await refreshFluencyStatus();
  paintFluency();
}

async function fluencyOnce(work) {
  if (fluency.busy) return;
  fluency.busy = true;
  try {
    await work();
  } finally {
    fluency.busy = false;
    paintFluency();
  }
}

function scanFluency() {
  return fluencyOnce(async () => {
    const bearer = getToken();
    fluencySay('Scanning your AI work on this device…');
    let result = null;
    try {
      result = await invoke('ai_fluency_scan', { days: 30, tools: fluency.selectedTools });
    } catch {
      result = null;
    }
    if (getToken() !== bearer) return;
    if (!result || typeof result !== 'object') {
      fluency.lastScan = null;
      fluencySay('Couldn’t scan on this device.', 'warn');
      return;
    }
    fluency.lastScan = result;
    fluency.availableTools = Array.isArray(result.available_tools) ? result.available_tools : [];
    fluency.uploaded = false;
    fluency.restored = false;
    telemetry('desktop_ai_fluency_preview');
    // The scan's deadline passed: the profile stands on the sources read before it.
    fluencySay(result.cut_short === true ? 'The scan took too long and stopped early, so this profile leaves out some of your work. Scan again to try for all of it.' : '');
  });
}

function uploadFluency() {
  return fluencyOnce(async () => {
    if (!fluency.lastScan) return;
    const bearer = getToken();
    fluencySay('Uploading the redacted summary…');
    // Only the aggregate ever leaves: the insights and what was withheld stay here.
    const answer = await apiJson('ai-fluency/sessions', 'POST', fluency.lastScan.aggregate || {});
    if (getToken() !== bearer) return;
    if (answer.status === 202) {
      telemetry('desktop_ai_fluency_upload');
      fluency.uploaded = true;
      fluencySay('Shared with kivo, which is reflecting on it now — see “How you build with AI” on your standing.', 'ok');
    } else if (answer.status === 0) fluencySay('Upload failed — check your connection and try again.', 'warn');
    else fluencySay('kivo couldn’t accept that upload — try scanning again.', 'warn');
  });
}

function fluencyEnrol(on) {
  return fluencyOnce(async () => {
    const bearer = getToken();
    const answer = await apiJson('ai-fluency/enrollment', on ? 'POST' : 'DELETE');
    if (getToken() !== bearer) return;
    if (answer.ok) {
      fluency.enrolled = on;
      if (!on) {
        fluency.lastScan = null;
        fluency.uploaded = false;
        fluency.restored = false;
      }
      telemetry(on ? 'desktop_ai_fluency_enroll' : 'desktop_ai_fluency_deleted');
      fluencySay('');
      return;
    }
    const verb = on ? 'Could not turn it on' : 'Could not turn it off';
    fluencySay(verb + (answer.status === 0 ? ' — check your connection.' : ' — try again.'), 'warn');
  });
}

function fluencyTeamShare(on) {
  return fluencyOnce(async () => {
    const bearer = getToken();
    const answer = await apiJson('ai-fluency/team-share', on ? 'POST' : 'DELETE');
    if (getToken() !== bearer) return;
    if (answer.ok) {
      fluency.teamShare = on;
      telemetry('desktop_ai_fluency_team_share', { on: on ? 1 : 0 });
      return;
    }
    fluencySay('Could not update team sharing' + (answer.status === 0 ? ' — check your connection.' : ' — try again.'), 'warn');
  });
}

// Unticking the last tool does nothing (no tools would mean every tool); ticking every tool again
// is the same as all tools.
function fluencyToggleTool(tool) {
  const all = fluency.availableTools;
  const current = fluency.selectedTools.length ? fluency.selectedTools.slice() : all.slice();
  const next = current.includes(tool) ? current.filter((t) => t !== tool) : current.concat([tool]);
  if (!next.length) {
    paintFluency();
    return;
  }
  fluency.selectedTools = all.every((t) => next.includes(t)) ? [] : next;
  scanFluency();
}

function fluencyHour(hour) {
  const h = Number(hour) % 12 === 0 ? 12 : Number(hour) % 12;
  return h + (Number(hour) < 12 ? 'am' : 'pm');
}

function fluencyInsights(scan) {
  const p = (scan && scan.insights) || {};
  const muscle = ['Synthesis', 'Leverage', 'Judgment', 'Influence'].includes(p.muscle) ? p.muscle : 'Leverage';
  const cards = [];
  if (p.working_style) cards.push(['Working style', p.working_style, '']);
  if (Number(p.avg_prompt_words) > 0) cards.push(['Prompt length', p.avg_prompt_words + ' words', 'on average']);
  if (Number(p.prompts_per_session) > 0) cards.push(['How much you talk to it', String(Math.round(p.prompts_per_session * 10) / 10), 'prompts a session']);
  if (p.steering_pct != null) cards.push(['How often you steer', p.steering_pct + '%', 'you redirect mid-run']);
  if (p.peak_hour != null) cards.push(['When you build', fluencyHour(p.peak_hour), p.night_owl ? 'a night-owl streak' : 'your peak hour']);
  if (Number(p.commit_count) > 0) cards.push(['Shipped', String(p.commit_count), 'commits this window']);
  if (p.cryptic_prompt) cards.push(['Your most cryptic prompt', '“' + p.cryptic_prompt + '”', 'the agent figured it out anyway']);
  return el('section', { class: 'fluency-insights' },
    el('span', { class: 'chip', text: muscle }), p.archetype ? el('h3', { text: p.archetype }) : null, p.archetype_blurb ? el('p', { text: p.archetype_blurb }) : null,
    el('h4', { text: 'How you work with AI' }),
    el('div', { class: 'fluency-cards' }, cards.map(([head, value, foot]) => el('div', { class: 'fluency-card' }, el('h5', { text: head }), el('p', { class: 'story-item', text: value }), foot ? el('p', { class: 'hint', text: foot }) : null))),
    el('p', { class: 'hint', text: 'Your prompts, your code and the cryptic-prompt card stay on this Mac; only the summary uploads.' }));
}

function fluencyPreview(scan) {
  const a = scan.aggregate || {};
  const w = scan.withheld || {};
  const details = el('details', { class: 'fluency-preview' }, el('summary', { text: 'See exactly what would upload — nothing leaves your Mac until you tap Upload' }));
  if (!(a.tools || []).length && !a.sessions_count) {
    details.append(el('p', { text: 'No local AI-coding activity found in the last 30 days. Once you\'ve worked with a supported tool (Claude Code or git), scan again.' }));
    return details;
  }
  const profile = a.profile || {};
  details.append(el('div', { class: 'fluency-columns' },
    el('section', {}, el('h5', { text: 'Uploads to kivo' }),
      el('p', { text: (a.sessions_count || 0) + ' sessions · ' + (a.active_days || 0) + ' active days' }),
      el('p', { text: a.period_start && a.period_end ? a.period_start + ' → ' + a.period_end : 'recent activity' }),
      el('p', { text: (a.tools || []).join(', ') }),
      el('p', { text: [profile.archetype, profile.muscle, profile.working_style].filter(Boolean).join(' · ') })),
    el('section', {}, el('h5', { text: 'Stays on your device' }),
      el('p', { text: (w.prompt_count || 0) + ' full prompts and responses · ' + (w.source_files || 0) + ' source files · ' + (w.code_diffs || 0) + ' code diffs' }),
      el('p', { class: 'hint', text: 'The prompt text, paths and the cryptic-prompt card stay local.' }))));
  return details;
}

function paintFluency() {
  const view = $('section.view[data-view="fluency"]');
  if (!view) return;
  const off = fluency.busy || null;
  const parts = [];
  if (!fluency.available) {
    parts.push(el('h2', { text: 'AI fluency isn\'t on for your workspace yet' }),
      el('p', { text: 'When an admin turns it on, kivo can reflect your own local AI-coding work back to you as growth evidence — always private to you, always opt-in.' }));
  } else if (!fluency.enrolled) {
    parts.push(el('h2', { text: 'See your AI work as growth evidence' }),
      el('p', { text: 'kivo can look at how you work with AI coding tools on this Mac and reflect it back through the Leverage muscle.' }),
      el('ul', {}, [
        ['On your device.', 'The scan and redaction run locally; raw prompts, responses, code and diffs never leave your Mac.'],
        ['Nothing sent without your tap.', 'You review exactly what would upload, every time.'],
        ['One wedge, not a verdict.', 'AI work never sets your band on its own; it prompts you to log a real outcome a colleague can vouch for.'],
        ['Yours to remove.', 'Turn it off any time and delete everything kivo derived.'],
      ].map(([head, text]) => el('li', {}, el('strong', { text: head }), ' ' + text))),
      el('button', { type: 'button', class: 'button primary', 'data-fluency': 'enrol', disabled: off, text: 'Turn on AI fluency' }));
  } else {
    const scan = fluency.lastScan;
    const card = el('section', { class: 'fluency-card-main' }, el('h2', { text: 'Your AI work' }),
      el('p', { text: 'Scan the last 30 days of your local AI-coding activity. Your profile is built on your Mac — you\'ll see exactly what would upload before anything leaves it.' }));
    if (scan && !fluency.uploaded) card.append(
      el('button', { type: 'button', class: 'button primary', 'data-fluency': 'upload', disabled: off, text: 'Upload to kivo' }),
      el('button', { type: 'button', class: 'button', 'data-fluency': 'scan', disabled: off, text: 'Re-scan' }),
      el('button', { type: 'button', class: 'button', 'data-fluency': 'discard', disabled: off, text: 'Discard' }));
    else if (scan) appendPresent(card, el('span', { class: 'chip ok', text: 'Shared with kivo' }),
      // The restored profile asks for a re-scan in its own words, so it offers one.
      fluency.restored ? el('button', { type: 'button', class: 'button', 'data-fluency': 'scan', disabled: off, text: 'Re-scan' }) : null,
      el('button', { type: 'button', class: 'button', 'data-fluency': 'discard', disabled: off, text: 'Clear' }));
    else card.append(el('button', { type: 'button', class: 'button primary', 'data-fluency': 'scan', disabled: off, text: 'Scan my recent AI work' }));
    card.append(el('p', { id: 'fluency-status', class: 'hint' + (fluency.statusTone ? ' ' + fluency.statusTone : ''), role: 'status', text: fluency.status }));
    if (scan && fluency.restored) card.append(el('p', { class: 'hint', text: 'Your last shared profile — Re-scan to refresh it from this week\'s work.' }));
    if (scan && !fluency.restored && fluency.availableTools.length) {
      card.append(el('fieldset', {}, el('legend', { text: 'Include sessions from ' + (fluency.selectedTools.length ? 'selected tools' : 'all tools') + ':' }),
        fluency.availableTools.map((tool) => el('label', { class: 'stories-check' },
          el('input', { type: 'checkbox', 'data-fluency-tool': tool, disabled: off, checked: !fluency.selectedTools.length || fluency.selectedTools.includes(tool) ? true : null }), ' ' + tool))));
    }
    parts.push(card);
    if (scan) parts.push(fluencyInsights(scan));
    if (scan && !fluency.restored) parts.push(fluencyPreview(scan));
    if (fluency.teamViewAvailable) parts.push(el('label', { class: 'stories-check' },
      el('input', { type: 'checkbox', 'data-fluency': 'team', disabled: off, checked: fluency.teamShare ? true : null }),
      ' Include my AI work in my team\'s aggregate. Anonymous and pooled: your manager sees a team-wide count and muscle mix only when at least 5 teammates opt in.'));
    parts.push(el('button', { type: 'button', class: 'link-button', 'data-fluency': 'off', disabled: off, text: 'Turn off and delete my AI fluency data' }));
  }
  view.replaceChildren(...parts);
}

async function fluencyAskOff() {
  const yes = await confirmDialog({
    title: 'Turn off AI fluency?',
    text: 'Everything kivo derived from your AI work is deleted — your profile, your archetype, and the reflection on /me/standing. This can’t be undone.',
    confirm: 'Turn it off and delete', destructive: true,
  });
  if (yes) fluencyEnrol(false);
}

function wireFluency() {
  const view = $('section.view[data-view="fluency"]');
  if (!view) return;
  viewArrivals.fluency = renderFluency;
  view.addEventListener('click', (event) => {
    const target = event.target.closest('button, input[type="checkbox"]');
    if (!target) return;
    const act = target.dataset.fluency;
    if (target.dataset.fluencyTool) fluencyToggleTool(target.dataset.fluencyTool);
    else if (act === 'enrol') fluencyEnrol(true);
    else if (act === 'off') fluencyAskOff();
    else if (act === 'scan') scanFluency();
    else if (act === 'upload') uploadFluency();
    else if (act === 'team') fluencyTeamShare(target.checked);
    else if (act === 'discard') {
      fluency.lastScan = null;
      fluency.uploaded = false;
      fluency.restored = false;
      paintFluency();
    }
  });
  onMemberRecord((record) => {
    const on = !!(record && record.capabilities && record.capabilities.ai_fluency === true);
    fluencyApplyCapability(on);
  });
  onMemberReset(() => resetFluencySession());
  window.addEventListener('focus', () => {
    if (fluencyCapable && getToken() && Date.now() - fluencyCheckedAt >= FLUENCY_FOCUS_RECHECK_MS) refreshFluencyStatus();
  });
}

wireFluency();
