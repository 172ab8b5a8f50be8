// The page-side halves of the host: `desktopHostInternals` carries commands to the host
// through a reply-capable message channel; `desktopHost` is the public interface. Component
// scripts only add members that send their commands; the page is granted none of them.
#include "page_scripts.hpp"

namespace dayfold {
namespace {

constexpr std::string_view kHostInterface = R"JS((() => {
  'use strict';
  if (window.desktopHostInternals) return;
  const channel = window.webkit.messageHandlers.dayfoldHost;
  const callbacks = new Map();
  let nextCallback = 1;
  const errorText = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(message).then(
      (answer) => (answer === undefined ? null : answer),
      (e) => { throw errorText(e); });
  }
  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  }
  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }
  function unregisterCallback(id) { callbacks.delete(id); }

  Object.defineProperty(window, 'desktopHostInternals', {
    value: Object.freeze({ invoke, transformCallback, runCallback, unregisterCallback }),
  });

  async function listen(event, handler) {
    const id = transformCallback((e) => handler(e));
    const eventId = await invoke('plugin:event|listen', { event, handler: id });
    return () => { unregisterCallback(id); return invoke('plugin:event|unlisten', { event, eventId }); };
  }
  const event = Object.freeze({
    listen,
    once: (event, handler) => {
      let stop = null;
      return listen(event, (e) => { if (stop) stop(); handler(e); }).then((s) => (stop = s));
    },
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
  });
  const windowCommand = (name) => (label) => invoke('plugin:window|' + name, label ? { label } : {});
  const win = Object.freeze({
    title: windowCommand('title'),
    innerSize: windowCommand('inner_size'),
    outerSize: windowCommand('outer_size'),
    innerPosition: windowCommand('inner_position'),
    outerPosition: windowCommand('outer_position'),
    scaleFactor: windowCommand('scale_factor'),
    isMaximized: windowCommand('is_maximized'),
    isMinimized: windowCommand('is_minimized'),
    isFullscreen: windowCommand('is_fullscreen'),
    isFocused: windowCommand('is_focused'),
    isVisible: windowCommand('is_visible'),
    toggleMaximize: windowCommand('internal_toggle_maximize'),
    getAll: () => invoke('plugin:window|get_all_windows'),
    currentMonitor: windowCommand('current_monitor'),
    availableMonitors: () => invoke('plugin:window|available_monitors'),
  });
  const path = Object.freeze({
    join: (...paths) => invoke('plugin:path|join', { paths }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    normalize: (path) => invoke('plugin:path|normalize', { path }),
    dirname: (path) => invoke('plugin:path|dirname', { path }),
    basename: (path, ext) => invoke('plugin:path|basename', { path, ext }),
    extname: (path) => invoke('plugin:path|extname', { path }),
    isAbsolute: (path) => invoke('plugin:path|is_absolute', { path }),
    resolveDirectory: (directory, path) => invoke('plugin:path|resolve_directory', { directory, path }),
    sep: () => invoke('plugin:path|sep'),
  });
  const app = Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
  });
  Object.defineProperty(window, 'desktopHost', {
    value: { command: invoke, event, window: win, path, app },
  });
})();
)JS";

constexpr std::string_view kDialogInterface = R"JS((() => {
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
)JS";

constexpr std::string_view kOpenerInterface = R"JS((() => {
  'use strict';
  const host = window.desktopHost;
  if (!host) return;
  const invoke = window.desktopHostInternals.invoke;
  const openUrl = (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith });
  host.opener = Object.freeze({
    openUrl,
    openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  });
  const TAKEN = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof Node && el.nodeName.toUpperCase() === 'A');
    if (!a || !a.href) return;
    const base = document.querySelector('base');
    const target = a.target || (base ? base.target : '');
    if (!(target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!TAKEN.includes(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch(() => {});
  });
})();
)JS";

constexpr std::string_view kUpdaterInterface = R"JS((() => {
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
)JS";

constexpr std::string_view kWindowStateInterface = R"JS((() => {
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
)JS";

}  // namespace

std::array<std::string_view, 5> page_scripts() {
  return {kHostInterface, kDialogInterface, kOpenerInterface, kUpdaterInterface,
          kWindowStateInterface};
}

}  // namespace dayfold
