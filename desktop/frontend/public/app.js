// Stand-in for the front end: shows the program's name and the version the bridge reports.
(function () {
  'use strict';
  document.documentElement.dataset.hashedScript = 'ran';
  const version = document.getElementById('version');
  window.kivo.app
    .getVersion()
    .then((text) => {
      version.textContent = 'Version ' + text;
      document.documentElement.dataset.ready = 'true';
    })
    .catch((error) => {
      version.textContent = String(error);
    });
})();
