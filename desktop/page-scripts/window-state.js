// The window-state component's page interface; the page is granted none of its commands.
(() => {
  'use strict';
  const host = window.desktopHost;
  if (!host) return;
  const invoke = window.desktopHostInternals.invoke;
  host.windowState = Object.freeze({
    filename: () => invoke('plugin:window-state|filename'),
    restoreState: (label, flags) => invoke('plugin:window-state|restore_state', { label, flags }),
    saveWindowState: (flags) => invoke('plugin:window-state|save_window_state', { flags }),
  });
})();
