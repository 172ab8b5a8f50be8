// Browser tests of the offline worker against the real server: install on the first visit,
// the "Update" offer of a new release, the timed update check, what the worker answers (and
// what it never answers), the page with the network gone, and where no worker may be registered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { REPO, launchBrowser, launchProfile, newPage, startServer, waitUntil } from './harness.js';
import { ledgerSuite } from './ledger-fixture.js';

const SHELL_SIZE = 16;

/** Counts the page's loads (sessionStorage outlives a reload) and register() calls. */
const COUNT_LOADS = () => {
  sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') || 0) + 1));
  const register = ServiceWorkerContainer.prototype.register;
  window.registerCalls = 0;
  ServiceWorkerContainer.prototype.register = function (...args) {
    window.registerCalls += 1;
    return register.apply(this, args);
  };
};
const loads = (page) => page.evaluate(() => Number(sessionStorage.getItem('loads')));
const controlled = (page) => waitUntil(page, () => navigator.serviceWorker.controller?.state === 'activated');
const started = (page) => waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
const toastText = (page) => page.evaluate(() => (document.querySelector('#toast').hidden ? '' : document.querySelector('#toast span').textContent));

/** A copy of the page's folder, so that a test can publish a new release into it. */
function webCopy() {
  const dir = mkdtempSync(join(tmpdir(), 'dayfold-web-'));
  cpSync(join(REPO, 'web'), dir, { recursive: true });
  return dir;
}

function publishVersion(web, version) {
  const file = join(web, 'sw.js');
  const text = readFileSync(file, 'utf8');
  const next = text.replace(/const VERSION = '[^']*';/, `const VERSION = '${version}';`);
  assert.notEqual(next, text, 'sw.js holds a VERSION line');
  writeFileSync(file, next);
}

// The shared server and browser of this file.
const suite = ledgerSuite(before, after);

test('the page is installable, and a first visit installs, activates and controls it with no toast and no reload', async () => {
  // Chromium reports a fresh incognito-like context as never installable: use a profile on disk.
  const profile = mkdtempSync(join(tmpdir(), 'dayfold-profile-'));
  const context = await launchProfile(profile);
  try {
    await context.addInitScript(COUNT_LOADS);
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    let navigations = 0;
    page.on('framenavigated', (frame) => frame === page.mainFrame() && (navigations += 1));
    await page.goto(suite.server.url);
    await controlled(page);
    await started(page);

    const cached = await page.evaluate(async () => {
      const names = await caches.keys();
      const keys = await (await caches.open(names[0])).keys();
      return { names, paths: keys.map((r) => new URL(r.url).pathname) };
    });
    assert.deepEqual(cached.names, ['dayfold-1.0.0']);
    assert.equal(cached.paths.length, SHELL_SIZE);
    assert.ok(cached.paths.includes('/js/install.js') && cached.paths.includes('/icons/maskable-512.png'));
    assert.ok(!cached.paths.some((p) => /sw\.js|version\.json|screen-|download/.test(p)), 'nothing outside the shell');

    const cdp = await context.newCDPSession(page);
    assert.deepEqual((await cdp.send('Page.getInstallabilityErrors')).installabilityErrors, []);
    const manifest = await cdp.send('Page.getAppManifest');
    assert.deepEqual(manifest.errors, []);

    assert.equal(await toastText(page), '');
    assert.equal(await loads(page), 1);
    assert.equal(navigations, 1);
    assert.equal(await page.evaluate(() => window.registerCalls), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
});

test('a new release waits behind a sticky "Update" toast; a later toast replaces it, the next start offers it again, and "Update" reloads exactly once', async () => {
  const web = webCopy();
  const own = await startServer({ web });
  const { context, page, errors } = await newPage(suite.browser, null, { initScript: COUNT_LOADS });
  try {
    let navigations = 0;
    page.on('framenavigated', (frame) => frame === page.mainFrame() && (navigations += 1));
    await page.clock.install();
    await page.goto(own.url);
    await controlled(page);
    await started(page);
    // Caches of an older release and of someone else on the same origin.
    await page.evaluate(async () => {
      await caches.open('dayfold-0.9.0');
      await caches.open('other-app');
    });

    publishVersion(web, '1.0.1');
    await page.reload(); // the start registers again, which finds the changed worker
    await waitUntil(page, () => document.querySelector('#toast span')?.textContent === 'A new version of Dayfold is ready.');
    assert.equal(await page.textContent('#toast .btn'), 'Update');
    await page.clock.runFor(120_000);
    assert.equal(await toastText(page), 'A new version of Dayfold is ready.', 'the offer stays until tapped');

    // Another message replaces the offer; the new worker keeps waiting for the next start.
    await page.evaluate(async () => (await import('/js/app.js')).toast('Saved.'));
    assert.equal(await toastText(page), 'Saved.');
    await page.reload();
    await waitUntil(page, () => document.querySelector('#toast span')?.textContent === 'A new version of Dayfold is ready.');
    assert.equal(await loads(page), 3);
    assert.deepEqual((await page.evaluate(() => caches.keys())).sort(), ['dayfold-0.9.0', 'dayfold-1.0.0', 'dayfold-1.0.1', 'other-app']);

    const reloaded = page.waitForEvent('load');
    await page.click('#toast .btn');
    await reloaded;
    await controlled(page);
    await started(page);
    await waitUntil(page, async () => (await caches.keys()).length === 2);
    assert.deepEqual((await page.evaluate(() => caches.keys())).sort(), ['dayfold-1.0.1', 'other-app']);
    const after = await page.evaluate(async () => {
      const reg = await navigator.serviceWorker.getRegistration();
      return { waiting: reg.waiting, url: navigator.serviceWorker.controller.scriptURL };
    });
    assert.equal(after.waiting, null);
    assert.equal(await toastText(page), '');
    // Still one load per start: the visit, two reloads by hand and the one the update made.
    await page.clock.runFor(5_000);
    assert.equal(await loads(page), 4);
    assert.equal(navigations, 4);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
    rmSync(web, { recursive: true, force: true });
  }
});

test('returning to the page checks for a new release only after more than 30 minutes, then waits another 30', async () => {
  const SPY_UPDATE = () => {
    window.updateChecks = 0;
    const update = ServiceWorkerRegistration.prototype.update;
    ServiceWorkerRegistration.prototype.update = function (...args) {
      window.updateChecks += 1;
      return update.apply(this, args);
    };
  };
  const { context, page, errors } = await newPage(suite.browser, null, { initScript: SPY_UPDATE });
  try {
    const t0 = new Date('2026-12-12T10:00:00').getTime();
    // The fake clock keeps ticking from t0: the start's few seconds stay far from the minute margins.
    await page.clock.install({ time: t0 });
    await page.goto(suite.server.url);
    await controlled(page);
    await started(page);
    /** Hides the page and brings it back `minutes` after the start (the tab switch the user makes). */
    const returnAt = async (minutes) => {
      await page.clock.setSystemTime(t0 + minutes * 60_000);
      return page.evaluate(() => {
        for (const state of ['hidden', 'visible']) {
          Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }
        return window.updateChecks;
      });
    };
    // [minutes after the start, update checks so far]
    const cases = [
      [29, 0],
      [31, 1],
      [32, 1],
      [60, 1],
      [62, 2],
    ];
    for (const [minutes, checks] of cases) assert.equal(await returnAt(minutes), checks, `at ${minutes} minutes`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the worker never answers the account API, another origin or the download folder', async () => {
  const { context, page, errors } = await newPage(suite.browser, suite.server.url);
  try {
    await controlled(page);
    const answered = new Map();
    page.on('response', (r) => answered.set(`${r.request().method()} ${r.url()}`, r.fromServiceWorker()));
    const other = suite.server.url.replace('127.0.0.1', 'localhost'); // same server, another origin
    const requests = [
      ['GET', suite.server.url + 'app.css', true], // a shell file, as a check that the worker answers at all
      ['POST', suite.server.url + 'api/login', false],
      ['GET', suite.server.url + 'api/sync', false],
      ['GET', other + 'app.css', false],
      ['GET', suite.server.url + 'download/', false],
    ];
    await page.evaluate(async (list) => {
      for (const [method, url] of list) {
        const init = method === 'POST' ? { method, body: '{}', headers: { 'Content-Type': 'application/json' } } : { mode: 'no-cors' };
        await fetch(url, init).catch(() => {});
      }
    }, requests);
    for (const [method, url, fromWorker] of requests) {
      const key = `${method} ${url}`;
      // Response events reach the test on their own channel; wait for each to arrive.
      for (let tries = 0; !answered.has(key) && tries < 100; tries++) await new Promise((res) => setTimeout(res, 20));
      assert.ok(answered.has(key), `${key} seen`);
      assert.equal(answered.get(key), fromWorker, `${key} ${fromWorker ? 'answered' : 'not answered'} by the worker`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('with the network gone, "./?add=in" opens the page and its entry sheet, "download" shows the page and "download/" fails', async () => {
  const own = await startServer();
  const { context, page, errors } = await newPage(suite.browser, own.url);
  try {
    await controlled(page);
    await own.stop(); // nothing answers on that port any more

    await page.goto(own.url + '?add=in');
    await waitUntil(page, () => document.querySelector('#entry-dlg')?.open);
    assert.equal(await page.evaluate(() => document.querySelector('input[name="type"]:checked')?.value), 'in');
    assert.equal(new URL(page.url()).search, '', 'the address is cut back to its path');

    await page.goto(own.url + 'download');
    await started(page);
    assert.ok(await page.isVisible('#day-h'), 'the cached page answers "/download" without the slash');

    // Files outside the shell are not kept: they fail like any request without a network.
    assert.equal(await page.evaluate(() => fetch('version.json').then(() => 'answered', () => 'failed')), 'failed');
    assert.deepEqual(errors, []);
    await assert.rejects(page.goto(own.url + 'download/'), /ERR_CONNECTION_REFUSED|ERR_FAILED/);
  } finally {
    await context.close();
  }
});

test('no worker is registered inside the desktop program or on a page opened from a file', async () => {
  // The desktop program injects its host object before the page's scripts run.
  const HOST = () => {
    window.desktopHost = { command: () => Promise.reject(new Error('not in this test')) };
  };
  const desktop = await newPage(suite.browser, null, { initScript: `(${COUNT_LOADS})(); (${HOST})();` });
  try {
    await desktop.page.goto(suite.server.url);
    await started(desktop.page);
    assert.equal(await desktop.page.evaluate(() => window.registerCalls), 0);
    assert.deepEqual(await desktop.page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0);
    assert.ok(await desktop.page.isHidden('#install-btn'), 'no Install button in the desktop program');
    assert.deepEqual(desktop.errors, []);
  } finally {
    await desktop.context.close();
  }

  // Module scripts load from files only with this flag.
  const fileBrowser = await launchBrowser({ extraArgs: ['--allow-file-access-from-files'] });
  try {
    const { page, errors } = await newPage(fileBrowser, null, { initScript: COUNT_LOADS });
    await page.goto('file://' + join(REPO, 'web/index.html'));
    await waitUntil(page, () => document.querySelector('#day-h'));
    await waitUntil(page, () => !document.querySelector('#install-btn').hidden); // start-up passed its install steps
    assert.equal(await page.evaluate(() => window.registerCalls), 0);
    assert.deepEqual(errors, []);
  } finally {
    await fileBrowser.close();
  }
});
