// The updater component's page interface; the page is granted none of its commands.
(() => {
  'use strict';
  const host = window.desktopHost;
  if (!host) return;
  const invoke = window.desktopHostInternals.invoke;
  host.updater = Object.freeze({
    check: (options = {}) => invoke('plugin:updater|check', options),
    download: (options = {}) => invoke('plugin:updater|download', options),
    install: (options = {}) => invoke('plugin:updater|install', options),
    downloadAndInstall: (options = {}) => invoke('plugin:updater|download_and_install', options),
  });
})();
