// Dayfold's offline worker. At install it stores one release of the page's shell in one cache and
// from then on answers the page's own requests from it. Nothing is added while the page runs, so
// the cache always holds exactly one release; a new release is a new worker (change VERSION), which
// waits until the page sends "SKIP_WAITING" and then replaces the old release's cache.

const VERSION = '1.0.0';
const CACHE = 'dayfold-' + VERSION;

/** Stored at install, relative to this file; the screenshots and site files stay on the network. */
const SHELL = [
  './',
  './index.html',
  './app.css',
  './manifest.webmanifest',
  './js/app.js',
  './js/db.js',
  './js/util.js',
  './js/io.js',
  './js/install.js',
  './js/sync.js',
  './icons/icon.svg',
  './icons/icon-192.png',
  './icons/icon-512.png',
  './icons/maskable-512.png',
  './icons/apple-touch-icon.png',
  './icons/favicon-32.png',
];

/** The download page and installers, the desktop release feed and the account API: network only. */
const NETWORK_ONLY = /\/(download|desktop|api)\//;

self.addEventListener('install', (event) => {
  // Only the first worker of a registration takes over by itself; later ones wait for the page.
  if (!self.registration.active) self.skipWaiting();
  // "reload" bypasses the browser's HTTP cache, so the cache gets exactly this release's files.
  // One failed file fails the install, and the previous release stays in charge.
  event.waitUntil(
    caches.open(CACHE).then((cache) => cache.addAll(SHELL.map((url) => new Request(url, { cache: 'reload' })))),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      for (const name of await caches.keys()) {
        if (name.startsWith('dayfold-') && name !== CACHE) await caches.delete(name);
      }
      // A first visit is controlled at once, without a reload.
      await self.clients.claim();
    })(),
  );
});

self.addEventListener('message', (event) => {
  if (event.data === 'SKIP_WAITING') self.skipWaiting();
});

/** This release's cache, opened once per run of the worker: every answer of a start reads it. */
let shell = null;
const shellCache = () => (shell ??= caches.open(CACHE));

/** The cached copy of `request` in this release's cache, else the network (nothing is stored). */
async function cachedOrNetwork(key, request) {
  const cache = await shellCache();
  return (await cache.match(key)) || fetch(request);
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (NETWORK_ONLY.test(url.pathname)) return;
  if (request.mode === 'navigate') {
    // Every address of the page, whatever its query, is the one page.
    event.respondWith(cachedOrNetwork(new URL('./index.html', self.location.href).href, request));
    return;
  }
  event.respondWith(cachedOrNetwork(request, request));
});
