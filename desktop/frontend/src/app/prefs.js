// Main page: the Preferences dialog for this computer (start on login, microphone).

const loginStartup = { state: null, busy: false, error: '', layer: null, returnFocus: null };

function validLoginState(answer) {
  return answer && typeof answer.supported === 'boolean' ? answer : null;
}

function paintLoginStartup() {
  const layer = loginStartup.layer;
  if (!layer) return;
  const toggle = $('#pref-login-switch', layer);
  const status = $('#pref-login-status', layer);
  const state = loginStartup.state;
  const supported = !!state && state.supported;
  toggle.textContent = loginStartup.busy ? 'Checking…' : state && state.enabled ? 'On' : 'Off';
  toggle.setAttribute('aria-checked', state && state.enabled ? 'true' : 'false');
  // While a change or a read is under way the switch only refuses presses: a disabled button would
  // drop the keyboard's focus, and the member who pressed it with Enter would lose their place.
  toggle.disabled = !loginStartup.busy && !supported;
  toggle.setAttribute('aria-disabled', loginStartup.busy ? 'true' : 'false');
  status.textContent = loginStartup.error
    ? loginStartup.error
    : loginStartup.busy
      ? 'Checking this Mac’s login-item setting…'
      : state && !state.supported
        ? 'This copy cannot register a login item. Use an installed kivo app, not a bare development binary or a disk-image copy.'
        : 'Open kivo automatically when you log in to this Mac. This setting only applies to this Mac.';
}

async function refreshLoginStartup() {
  if (!loginStartup.layer || loginStartup.busy) return;
  loginStartup.error = '';
  loginStartup.busy = true;
  paintLoginStartup();
  try {
    loginStartup.state = validLoginState(await invoke('login_startup_status'));
  } catch {
    loginStartup.state = null;
    loginStartup.error = 'Couldn’t read the login-item setting from this Mac. Close and reopen Preferences to try again.';
  }
  loginStartup.busy = false;
  paintLoginStartup();
}

async function changeLoginStartup() {
  const state = loginStartup.state;
  if (loginStartup.busy || !state || !state.supported) return;
  loginStartup.error = '';
  loginStartup.busy = true;
  paintLoginStartup();
  try {
    loginStartup.state = validLoginState(await invoke('set_login_startup', { enabled: !state.enabled }));
  } catch (failure) {
    // Never show an assumed value: read back what the system holds now.
    try {
      loginStartup.state = validLoginState(await invoke('login_startup_status'));
    } catch {
      loginStartup.state = null;
    }
    const text = errorText(failure);
    loginStartup.error = ('Couldn’t change start on login. ' + (text || 'Check System Settings → General → Login Items and try again.')).slice(0, 500);
    notify(loginStartup.error, 'error');
  }
  loginStartup.busy = false;
  paintLoginStartup();
}

function micChoice(value, label) {
  return el('label', { class: 'pref-option' },
    el('input', {
      type: 'radio',
      name: 'pref-mic',
      value,
      onchange: () => {
        setMicPref(value);
        if (editorRecording) notify('Your next recording will use this.', 'info');
      },
    }),
    ' ', label);
}

function closeDesktopPreferences() {
  const { layer, returnFocus } = loginStartup;
  if (!layer) return;
  loginStartup.layer = null;
  layer.remove();
  giveFocusBack(returnFocus);
}

function openDesktopPreferences(focusControl) {
  if (loginStartup.layer) {
    const target = (focusControl && $(focusControl, loginStartup.layer)) || $('#pref-done', loginStartup.layer);
    target.focus();
    return;
  }
  loginStartup.returnFocus = document.activeElement;
  const dialog = el(
    'div',
    { class: 'dialog preferences', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pref-title' },
    el('h2', { id: 'pref-title', text: 'Preferences' }),
    el(
      'div',
      { class: 'pref-row' },
      el('div', { class: 'pref-label' }, el('strong', { text: 'Start on login' }), el('p', { id: 'pref-login-status', class: 'pref-help' })),
      el('button', { type: 'button', id: 'pref-login-switch', class: 'switch', role: 'switch', onclick: changeLoginStartup }),
    ),
    el(
      'div',
      { class: 'pref-row', id: 'pref-mic-row' },
      el('div', { class: 'pref-label' },
        el('strong', { text: 'Microphone' }),
        el('p', { class: 'pref-help', text: 'Which mic kivo records from on this Mac. Automatic uses this Mac’s own mic while a headset is the input. Applies to your next recording.' })),
      el('div', { class: 'pref-choice', role: 'radiogroup', 'aria-label': 'Microphone' },
        micChoice('auto', 'Automatic'),
        micChoice('system', 'Same as ' + osName())),
    ),
    el('div', { class: 'dialog-buttons' },
      el('button', { type: 'button', id: 'pref-done', class: 'button primary', text: 'Done', onclick: closeDesktopPreferences })),
  );
  const layer = el('div', { class: 'modal-layer', id: 'preferences' }, dialog);
  holdDialogKeys(layer, dialog, closeDesktopPreferences);
  loginStartup.layer = layer;
  document.body.append(layer);
  syncMicPicker();
  paintLoginStartup();
  ((focusControl && $(focusControl, layer)) || $('#pref-done', layer)).focus();
  refreshLoginStartup();
}

let loginStartupWired = false;

function wireLoginStartup() {
  if (loginStartupWired || !bridge()) return;
  loginStartupWired = true;
  window.addEventListener('focus', () => {
    if (loginStartup.layer) refreshLoginStartup();
  });
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key === ',') {
      event.preventDefault();
      openDesktopPreferences();
    }
  });
}
