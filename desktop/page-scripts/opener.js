// The opener component's page interface and its link-click handling: a click that asks for a
// new window on a web, mail or phone address is sent to the opener (not granted to the page).
(() => {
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
