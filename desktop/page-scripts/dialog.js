// The dialog component's page interface and its replacements of alert and confirm. None of
// its commands is granted to the page, so both come to nothing.
(() => {
  'use strict';
  const host = window.desktopHost;
  if (!host) return;
  const invoke = window.desktopHostInternals.invoke;
  const message = (text, options = {}) => invoke('plugin:dialog|message', { message: String(text), ...options });
  host.dialog = Object.freeze({
    message,
    ask: (text, options = {}) => message(text, { buttons: 'YesNo', ...options }).then((r) => r === 'Yes'),
    confirm: (text, options = {}) => message(text, { buttons: 'OkCancel', ...options }).then((r) => r === 'Ok'),
    open: (options = {}) => invoke('plugin:dialog|open', { options }),
    save: (options = {}) => invoke('plugin:dialog|save', { options }),
  });
  window.alert = (text) => { message(text).catch(() => {}); };
  window.confirm = (text) => host.dialog.confirm(text);
})();
