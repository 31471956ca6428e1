// Recorder pill window: follows the stored appearance; its controls arrive with the capture flow.
'use strict';
(function () {
  function applyTheme() {
    let theme = null;
    try {
      theme = window.localStorage.getItem('kivo.theme');
    } catch {
      theme = null;
    }
    if (theme !== 'light' && theme !== 'dark')
      theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
    document.documentElement.dataset.theme = theme;
  }
  applyTheme();
  window.addEventListener('storage', (event) => {
    if (event.key === 'kivo.theme') applyTheme();
  });
})();
