// Main page: the open meeting's own actions beyond the ⋮ menu's plain ones: merging a private
// recording into a shared meeting, linking a calendar event, the suggestion that a recording
// belongs to a meeting, the energy tap, Copy link and the Notetaker switch.

// ---- Merge and link a calendar event --------------------------------------------------------

async function mergeCandidates(id) {
  let rows = capturesLoaded && capturesCache.length ? capturesCache : null;
  if (!rows) {
    const body = await readOkOrNull('/api/desktop/v1/timeline');
    rows = body && Array.isArray(body.items) ? body.items : [];
  }
  return rows
    .filter((row) => row && String(row.id) !== id && audienceOf(row) !== 'private')
    .sort((a, b) => (parseMs(b.captured_at) || 0) - (parseMs(a.captured_at) || 0));
}

function pickerModal(title, placeholder, rows, optionText, extra, buttonText, required, onPick) {
  const select = el('select', { class: 'field', 'aria-label': placeholder },
    el('option', { value: '', text: placeholder }),
    rows.map((row) => el('option', { value: String(row.id), text: optionText(row) })));
  return openActionModal(title, el('div', { class: 'picker-body' }, select, extra ? extra(select) : null), buttonText, () => {
    if (!select.value) return false;
    onPick(select.value);
    return true;
  }, { fields: true, required });
}

async function openMergeModal(meeting) {
  const id = String(meeting.id);
  const rows = await mergeCandidates(id);
  if (detailMeetingId !== id) return;
  const title = audienceT('merge.title');
  if (!rows.length) {
    openActionModal(title, audienceT('merge.none'), 'Close', () => true);
    return;
  }
  const when = (row) => {
    const at = parseMs(row.captured_at);
    return Number.isNaN(at) ? '' : ' · ' + formatDate(at, 'weekdayDayTime');
  };
  pickerModal(title, 'Select a meeting…', rows, (row) => (row.title || 'Untitled meeting') + when(row), (select) => {
    const who = el('p', { class: 'fine merge-who' });
    select.addEventListener('change', () => {
      const picked = rows.find((row) => String(row.id) === select.value);
      who.textContent = picked ? audienceConfirm(picked) : '';
    });
    return [el('p', { class: 'fine', text: audienceT('merge.description') }), who];
  }, 'Merge', 'Choose a meeting.', (target) => runMeetingAction(id, 'merge-into', { target_meeting_id: target }));
}

async function openLinkCalendarModal(id) {
  const body = await readOkOrNull(apiRoute`meetings/${id}/calendar-candidates`);
  if (detailMeetingId !== id) return;
  const events = body && Array.isArray(body.events) ? body.events : [];
  if (!events.length) {
    openActionModal('Link calendar event', 'No upcoming events found. Connect your Google or Outlook calendar under Integrations, then try again.', 'Close', () => true);
    return;
  }
  pickerModal('Link calendar event', 'Select an event…', events, (event) => event.label || '', () => el('p', { class: 'fine', text: 'Upcoming events from your connected calendar.' }),
    'Link', 'Choose an event.', (eventId) => runMeetingAction(id, 'link-calendar', { calendar_event_id: eventId }));
}

// ---- The link suggestion ------------------------------------------------------------------------

function linkSuggestionHtml(meeting) {
  const s = meeting.link_suggestion;
  if (!s || typeof s !== 'object' || s.id == null) return null;
  const title = el('strong', { class: 'meeting-title', text: s.title || 'Untitled meeting' });
  const buttons = [];
  const button = (text, primary, run) => {
    const b = el('button', { type: 'button', class: 'button' + (primary ? ' primary' : ''), text, onclick: () => run(b) });
    buttons.push(b);
    return b;
  };
  const share = () => button(s.exact && !s.recorded_outside ? audienceT('promote.button') : s.exact ? 'Yes, share it into this meeting' : 'Share into this meeting', true, (b) =>
    openConfirmModal(audienceT('promote.title'), s.confirm || audienceT('promote.body'), audienceT('promote.action'), false, () => linkSuggested(meeting, s, true, b, buttons)));
  const dismiss = (text) => button(text, false, (b) => dismissSuggestion(meeting, b, buttons));
  let words;
  if (s.exact && s.recorded_outside) {
    words = ['Is this ', title, '? ' + String(s.recorded_outside) + ' Until you say so, only you can read it.'];
    share();
    dismiss('No, it’s another call');
  } else if (s.exact) {
    words = ['Your own recording of ', title, '. Only you can read it.'];
    share();
  } else {
    const at = parseMs(s.starts_at);
    words = ['This looks like ', title, Number.isNaN(at) ? '' : ' at ' + formatTime(s.starts_at)];
    if (s.shares) share();
    else button('Link to calendar event', true, (b) => linkSuggested(meeting, s, false, b, buttons));
    dismiss('Not this meeting');
  }
  return el('div', { class: 'banner link-suggestion' }, el('p', {}, words), el('div', { class: 'banner-buttons' }, buttons));
}

function lockButtons(buttons, locked) {
  for (const b of buttons) b.disabled = locked;
}

async function linkSuggested(meeting, s, sharing, pressed, buttons) {
  const id = String(meeting.id);
  const label = pressed.textContent;
  lockButtons(buttons, true);
  pressed.textContent = sharing ? 'Sharing…' : 'Linking…';
  let response = null;
  let answer = {};
  try {
    response = await api(apiRoute`meetings/${id}/link-event`, { method: 'POST', body: JSON.stringify(sharing ? { target_meeting_id: s.id, share: true } : { target_meeting_id: s.id }) });
    answer = await response.json().catch(() => ({}));
  } catch {
    response = null;
  }
  if (!response) {
    notify('Offline — couldn’t do that.');
  } else {
    notify(answer.message || (response.ok ? 'Linked.' : 'That didn’t work.'), response.ok ? 'info' : 'error');
  }
  if (!response || !response.ok) {
    pressed.textContent = label;
    lockButtons(buttons, false);
    return;
  }
  // An answer that lands after the member moved on never takes them back to the meeting.
  if (answer.target_id != null && String(answer.target_id) !== id) {
    dropCapture(id);
    if (detailShowing(id)) openCapture(String(answer.target_id));
  } else if (detailShowing(id)) {
    openCapture(id, null, { keepPlace: true });
  }
}

async function dismissSuggestion(meeting, pressed, buttons) {
  const id = String(meeting.id);
  lockButtons(buttons, true);
  try {
    const response = await api(apiRoute`meetings/${id}/link-event`, { method: 'DELETE' });
    if (response.ok) {
      if (detailShowing(id)) openCapture(id, null, { keepPlace: true });
      return;
    }
    notify('That didn’t work.');
  } catch {
    notify('Offline — couldn’t do that.');
  }
  lockButtons(buttons, false);
}

// ---- The energy tap -----------------------------------------------------------------------------

function energyTapHtml() {
  const meeting = detailMeeting;
  const energy = meeting && meeting.energy;
  if (!energy || typeof energy !== 'object') return null;
  if (energy.noted) return el('p', { class: 'fine energy-noted', text: typeof energy.noted === 'string' ? energy.noted : 'Noted.' });
  const options = Array.isArray(energy.options) ? energy.options.filter((option) => option && option.value != null) : [];
  if (!options.length) return null;
  const buttons = options.map((option) => el('button', { type: 'button', class: 'button', dataset: { energy: String(option.value) }, text: option.label || String(option.value), onclick: () => tapEnergy(String(meeting.id), option.value, buttons) }));
  return el('div', { class: 'energy-tap' }, el('p', { text: 'How did this one leave you?' }), el('div', { class: 'energy-options' }, buttons), el('p', { class: 'fine', text: 'Only you see this' }));
}

async function tapEnergy(id, value, buttons) {
  lockButtons(buttons, true);
  let answer = null;
  try {
    const response = await api(apiRoute`meetings/${id}/energy`, { method: 'POST', body: JSON.stringify({ energy: value }) });
    answer = response.ok ? await response.json().catch(() => null) : null;
  } catch {
    answer = null;
  }
  if (answer && answer.energy && answer.energy.noted && detailMeetingId === id && detailMeeting) {
    detailMeeting.energy = { ...detailMeeting.energy, ...answer.energy };
    const row = $('.energy-tap');
    const noted = energyTapHtml();
    if (row && noted) row.replaceWith(noted);
    return;
  }
  lockButtons(buttons, false);
}

// ---- Copy link ----------------------------------------------------------------------------------

function copyLinkButton(meeting) {
  if (!(meeting.share && meeting.share.can_share === true)) return null;
  return el('button', { type: 'button', class: 'button', id: 'detail-copy-link', text: 'Copy link', onclick: (event) => copyMeetingLink(meeting, event.currentTarget) });
}

async function copyMeetingLink(meeting, button) {
  const id = String(meeting.id);
  const tab = typeof noteShareState !== 'undefined' && noteShareState && noteShareState.id === id ? noteShareState.data : null;
  let link = tab || meeting.share || {};
  if (!(link.active && link.url)) {
    button.disabled = true;
    let answer = null;
    let offline = false;
    try {
      const response = await api(apiRoute`meetings/${id}/share`, { method: 'POST' });
      answer = response.ok ? await response.json().catch(() => null) : null;
    } catch {
      offline = true;
    }
    button.disabled = false;
    if (!answer || !answer.url) {
      notify(offline ? 'You’re offline, so kivo couldn’t make a link.' : 'Couldn’t make a link. Try again in a moment.');
      return;
    }
    link = { ...meeting.share, ...answer };
    meeting.share = link;
    // The Share tab shows the same link: it now says the link is on.
    if (tab && noteShareState.id === id) {
      noteShareState.data = { ...tab, ...answer };
      paintNoteShare();
    }
  }
  // A link the member manages was handed out: the service hears of it (best effort), as from
  // the Share tab.
  const manages = typeof link.can_manage === 'boolean' ? link.can_manage : meeting.is_owner !== false;
  if (manages) noteLinkShared(id, link.url);
  if (!(await copyText(link.url))) {
    notify('Couldn’t copy the link. It’s on the Share tab.');
    return;
  }
  const audiences = { invited: 'Only people invited', workspace: 'Anyone in your workspace', public: 'Anyone with the link' };
  const label = audiences[link.audience];
  notify(label ? 'Link copied. Who can open it: ' + label.toLowerCase() + '.' : 'Link copied.', 'info');
}

// ---- The Notetaker switch -----------------------------------------------------------------------

function notetakerSwitchHtml(meeting) {
  const a = meeting.actions || {};
  if (!a.is_scheduled || !(meeting.series_id || a.has_series)) return null;
  const on = !!a.bot_recording_enabled;
  const organizer = !!a.is_organizer;
  const toggle = el('button', {
    type: 'button',
    role: 'switch',
    class: 'switch notetaker-switch',
    id: 'detail-notetaker',
    'aria-checked': String(on),
    disabled: !organizer || menuActionRunning,
    title: organizer ? null : 'Only the organizer can change this for the series.',
    text: on ? 'Notetaker on' : 'Notetaker off',
  });
  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    await runMeetingAction(String(meeting.id), 'bot', { bot_recording_enabled: !on, capture_av_enabled: !!a.capture_av_enabled });
    if (toggle.isConnected) toggle.disabled = false;
  });
  const hint = !organizer
    ? null
    : on
      ? el('span', { class: 'fine', text: 'kivo’s notetaker can be sent to meetings in this series. Click to turn it off.' })
      : el('span', { class: 'fine', text: 'Let anyone on these meetings send kivo’s notetaker to a call.' });
  return el('div', { class: 'notetaker-row' }, toggle, hint);
}
