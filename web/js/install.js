// Installing the page and keeping it offline: which system and browser this is, the install steps
// for it, the browser's one-tap prompt, and the service worker with its "new version" offer.
// Detection reads the user-agent text, which browsers may dress up; a wrong guess only shows the
// wrong steps, never hides the Install button from a browser tab.

import { isDesktopApp } from './util.js';

/** The browser's kept install prompt (a "beforeinstallprompt" event), usable once, or null. */
let deferred = null;

/** The user-agent text, read once at load. */
const ua = globalThis.navigator?.userAgent ?? '';

/** Set when the user accepted a new version: the next change of controlling worker reloads once. */
let wantReload = false;

/** When the last update check of the worker ran (ms), and how often returning to the page may check. */
let lastCheck = 0;
const CHECK_EVERY_MS = 30 * 60 * 1000;

export const SHARE_ICON =
  '<svg class="ii" viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3v12M7.5 7.5 12 3l4.5 4.5"/>' +
  '<path d="M8 11H6v10h12V11h-2"/></svg>';
export const MENU_ICON =
  '<svg class="ii" viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="currentColor" stroke="none">' +
  '<circle cx="12" cy="5" r="2"/><circle cx="12" cy="12" r="2"/><circle cx="12" cy="19" r="2"/></svg>';

const matches = (query) => typeof globalThis.matchMedia === 'function' && globalThis.matchMedia(query).matches;

/**
 * True when the page runs installed: inside the desktop program, as a home-screen or desktop web
 * app (standalone, window-controls-overlay or minimal-ui display), or as an iOS home-screen app.
 * Full screen alone does not count: a browser tab can be full screen.
 */
export function isStandalone() {
  return (
    isDesktopApp() ||
    matches('(display-mode: standalone)') ||
    matches('(display-mode: window-controls-overlay)') ||
    matches('(display-mode: minimal-ui)') ||
    globalThis.navigator?.standalone === true
  );
}

/**
 * The system and browser named by a user-agent text. `navPlatform` and `touchPoints` are the
 * browser's `navigator.platform` and `maxTouchPoints`: an iPad presents itself as a Mac
 * ("MacIntel") and only its touch points give it away. The browser tests run in this order
 * because Edge, Samsung Internet and Opera texts also hold "Chrome/" and "Safari/".
 */
export function platformOf(text, navPlatform = '', touchPoints = 0) {
  const ios = /iPad|iPhone|iPod/.test(text) || (navPlatform === 'MacIntel' && touchPoints > 1);
  const android = /android/i.test(text);
  const mac = text.includes('Macintosh') && !ios;
  const windows = text.includes('Windows');
  const linux = text.includes('Linux') && !android;
  const BROWSERS = [
    ['edge', ['EdgiOS', 'EdgA', 'Edg/']],
    ['samsung', ['SamsungBrowser']],
    ['opera', ['OPR/', 'OPiOS', 'Opera']],
    ['firefox', ['FxiOS', 'Firefox/']],
    ['chrome', ['CriOS', 'Chrome/']],
    ['safari', ['Safari/']],
  ];
  const browser = BROWSERS.find(([, marks]) => marks.some((m) => text.includes(m)))?.[0] ?? 'other';
  const os = ios ? 'ios' : android ? 'android' : mac ? 'mac' : windows ? 'windows' : linux ? 'linux' : 'other';
  return { os, browser, desktop: mac || windows || linux };
}

/** This browser's system and browser: {os, browser, desktop}. */
export function platform() {
  const nav = globalThis.navigator;
  return platformOf(ua, nav?.platform ?? '', nav?.maxTouchPoints ?? 0);
}

/**
 * The install sheet for a system and browser: {title, steps, desktop}. Each step is trusted
 * markup from this file (names of buttons in `b`, the inline icons); `desktop` says whether the
 * sheet offers the desktop program.
 */
export function installSteps(p = platform()) {
  const { os, browser } = p;
  if (os === 'ios' && browser === 'safari') {
    return {
      title: 'Add to Home Screen',
      steps: [
        `Tap the <b>Share</b> button ${SHARE_ICON} at the bottom (iPad: top right).`,
        'Scroll down and tap <b>Add to Home Screen</b>.',
        'Tap <b>Add</b>. Dayfold opens full screen and works offline.',
      ],
    };
  }
  if (os === 'ios') {
    return {
      title: 'Add to Home Screen',
      steps: [
        `Tap the <b>Share</b> button ${SHARE_ICON} (in Chrome it is next to the address bar; in other browsers it may be in the ${MENU_ICON} menu).`,
        'Tap <b>Add to Home Screen</b>.',
        'If you do not see it, open this page in <b>Safari</b> and do the same there.',
      ],
    };
  }
  if (os === 'android' && browser === 'firefox') {
    return {
      title: 'Install on Android',
      steps: [`Tap the menu ${MENU_ICON}.`, 'Tap <b>Install</b> (or <b>Add to Home screen</b>).'],
    };
  }
  if (os === 'android' && browser === 'samsung') {
    return {
      title: 'Install on Android',
      steps: ['Tap the menu (\u2630) at the bottom.', 'Tap <b>Add page to</b> \u2192 <b>Home screen</b>.'],
    };
  }
  if (os === 'android') {
    return {
      title: 'Install on Android',
      steps: [`Tap the browser menu ${MENU_ICON}.`, 'Tap <b>Install app</b> or <b>Add to Home screen</b>.'],
    };
  }
  if (os === 'mac' && browser === 'safari') {
    return {
      title: 'Add to Dock',
      steps: [
        'In the menu bar choose <b>File \u2192 Add to Dock\u2026</b>',
        'Click <b>Add</b>. Or download the Mac app below.',
      ],
      desktop: true,
    };
  }
  if (browser === 'firefox') {
    return {
      title: 'Get the desktop app',
      steps: [
        'Firefox on computers cannot install web apps.',
        'Download the free desktop app below, or open this page in Chrome or Edge and click <b>Install</b>.',
      ],
      desktop: true,
    };
  }
  if (browser === 'chrome' || browser === 'edge' || browser === 'opera') {
    return {
      title: 'Install Dayfold',
      steps: [
        'Click the install icon at the right end of the address bar,',
        `or open the browser menu ${MENU_ICON} \u2192 <b>Cast, save and share</b> / <b>Apps</b> \u2192 <b>Install Dayfold</b>.`,
        'You can also download the desktop app below.',
      ],
      desktop: p.desktop,
    };
  }
  return {
    title: 'Install Dayfold',
    steps: [
      'Open your browser menu and choose <b>Install</b> or <b>Add to Home screen</b>.',
      'Or download the desktop app below.',
    ],
    desktop: p.desktop,
  };
}

/**
 * Watches for the browser's install prompt, a finished install and a change of display mode, and
 * calls `onChange({show, oneTap})` now and after each: `show` while the page runs in a browser tab,
 * `oneTap` while a one-tap prompt is kept.
 */
export function initInstall({ onChange }) {
  const report = () => onChange({ show: !isStandalone(), oneTap: deferred !== null });
  addEventListener('beforeinstallprompt', (ev) => {
    ev.preventDefault(); // keeps the browser's own banner away; the Install button shows the prompt
    deferred = ev;
    report();
  });
  addEventListener('appinstalled', () => {
    deferred = null;
    report();
  });
  globalThis.matchMedia?.('(display-mode: standalone)').addEventListener?.('change', report);
  report();
}

/**
 * Shows the kept one-tap prompt: resolves "accepted" or "dismissed", or "manual" when none is
 * kept. The prompt is spent before it shows, so a second call resolves "manual". Rejects when
 * the browser's prompt fails.
 */
export async function runInstall() {
  if (!deferred) return 'manual';
  const ev = deferred;
  deferred = null;
  await ev.prompt();
  const { outcome } = await ev.userChoice;
  return outcome;
}

/**
 * Registers the offline worker and calls `onUpdate(apply)` when a new version waits; `apply()`
 * lets it take over, and the page then reloads once. Does nothing inside the desktop program, in
 * a browser without service workers and on a page opened from a file. Never throws; failures of
 * registration and update checks leave the page working without a worker.
 */
export function initServiceWorker({ onUpdate }) {
  if (isDesktopApp() || !('serviceWorker' in navigator) || location.protocol === 'file:') return;
  const sw = navigator.serviceWorker;
  // The first install also changes the controller; only an accepted update reloads.
  sw.addEventListener('controllerchange', () => {
    if (!wantReload) return;
    wantReload = false;
    location.reload();
  });
  sw.register('./sw.js').then(
    (reg) => {
      const offer = (worker) =>
        onUpdate(() => {
          wantReload = true;
          worker.postMessage('SKIP_WAITING');
        });
      // On a first visit the page is not controlled yet, so nothing is offered.
      const watched = new WeakSet();
      const watch = (worker) => {
        if (watched.has(worker)) return;
        watched.add(worker);
        worker.addEventListener('statechange', () => {
          if (worker.state === 'installed' && sw.controller) offer(worker);
        });
      };
      if (reg.waiting && sw.controller) offer(reg.waiting);
      // A worker may be installing already when the registration answers, and its
      // "updatefound" may have fired before this listened.
      if (reg.installing) watch(reg.installing);
      reg.addEventListener('updatefound', () => {
        if (reg.installing) watch(reg.installing);
      });
      lastCheck = Date.now();
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState !== 'visible' || Date.now() - lastCheck <= CHECK_EVERY_MS) return;
        lastCheck = Date.now();
        // Silent on purpose: a check for a new version that fails (offline, server away)
        // leaves the running version working, and the next visible page tries again.
        reg.update().catch(() => {});
      });
    },
    () => {},
  );
}
