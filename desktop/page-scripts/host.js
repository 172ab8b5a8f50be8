// The host's page interface, injected before the page's own scripts: `desktopHostInternals`
// carries commands to the host over the back end's transport; `desktopHost` is the
// public interface, of which the page uses only `desktopHost.command(name, args)`.
(() => {
  'use strict';
  if (window.desktopHostInternals) return;
  // The back end's transport, taken out of the page's reach before any page script runs.
  const post = window.__dayfoldPost;
  if (typeof post !== 'function') return;
  delete window.__dayfoldPost;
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
    return post(message).then(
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
