// Shared helpers for the browser tests: the real server on loopback and Debian's Chromium.
//
//   startServer({ web, data, releases } = {}) -> { url, dataDir, stop(), log }
//       Starts dayfold-server (env DAYFOLD_SERVER_BIN, default <repo>/build/server/dayfold-server)
//       on 127.0.0.1 with a free port, serving `web` (default the repo's web/) with `data`
//       (default a fresh temporary folder, removed again by stop()) and, when given, the
//       desktop releases folder `releases` under /desktop/. `url` ends with "/".
//       stop() sends SIGTERM and waits for the exit (SIGKILL after 5 s); calling it twice is fine.
//       `log` holds the server's last stderr lines.
//   launchBrowser({ extraArgs } = {}) -> playwright Browser
//       Headless /usr/bin/chromium with the team's flags (plus `extraArgs`, for benchmarks);
//       every launch gets a fresh profile.
//   newPage(browser, url, { initScript, ...contextOptions } = {}) -> { context, page, errors }
//       A new context (storage of its own) and page; `initScript` (function or source text)
//       runs before every page script; `url`, when given, is opened. `errors` collects the
//       page's uncaught errors, so a test can end with assert.deepEqual(errors, []).
//   readStore(page, store) -> records of one store, read through the page's own js/db.js.
//   waitUntil(page, fn, arg, { timeout }) -> the first truthy result of page.evaluate(fn, arg),
//       polled every 50 ms (default timeout 10 s). Use it for async conditions such as
//       `async () => (await import('/js/app.js')).S.book`: page.waitForFunction treats the
//       promise an async function returns as truthy and does not wait.
//
// Servers still running when the test process exits are killed.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SERVER_BIN = process.env.DAYFOLD_SERVER_BIN || join(REPO, 'build/server/dayfold-server');
const START_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 5_000;
const READY = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/;

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export async function startServer({ web = join(REPO, 'web'), data, releases } = {}) {
  if (!existsSync(SERVER_BIN)) {
    throw new Error(`dayfold-server not found at ${SERVER_BIN}: build it first or set DAYFOLD_SERVER_BIN`);
  }
  const ownData = !data;
  const dataDir = data || mkdtempSync(join(tmpdir(), 'dayfold-e2e-'));
  const args = ['--listen', '127.0.0.1:0', '--web', web, '--data', dataDir];
  if (releases) args.push('--releases', releases);
  const child = spawn(SERVER_BIN, args, {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  const exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })));
  exited.then(() => running.delete(child));

  const log = []; // the server's stderr, kept for error messages
  let url;
  try {
    url = await new Promise((res, rej) => {
      let buffered = '';
      const timer = setTimeout(() => rej(new Error(`dayfold-server did not report its address within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
      child.once('error', (err) => {
        clearTimeout(timer);
        rej(err);
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        rej(new Error(`dayfold-server ended before it was ready (code ${code}, signal ${signal})`));
      });
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (chunk) => {
        buffered += chunk;
        let nl;
        while ((nl = buffered.indexOf('\n')) >= 0) {
          const line = buffered.slice(0, nl).replace(/\r$/, '');
          buffered = buffered.slice(nl + 1);
          log.push(line);
          if (log.length > 200) log.shift();
          const m = READY.exec(line);
          if (m) {
            clearTimeout(timer);
            res(m[1]);
          }
        }
      });
    });
  } catch (err) {
    child.kill('SIGKILL');
    await exited;
    if (ownData) rmSync(dataDir, { recursive: true, force: true });
    err.message += log.length ? `\nserver output:\n${log.join('\n')}` : '';
    throw err;
  }

  let stopping = null;
  const stop = () => {
    stopping ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
        await exited;
        clearTimeout(timer);
      }
      if (ownData) rmSync(dataDir, { recursive: true, force: true });
    })();
    return stopping;
  };
  return { url, dataDir, stop, log };
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser({ extraArgs = [] } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

/** The same browser with a profile on disk in `dir`: a persistent context (playwright's `options`). */
export function launchProfile(dir, { extraArgs = [], ...options } = {}) {
  return chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30_000,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    ...options,
  });
}

export async function newPage(browser, url, { initScript, ...contextOptions } = {}) {
  const context = await browser.newContext(contextOptions);
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(15_000);
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  if (url) await page.goto(url);
  return { context, page, errors };
}

export function readStore(page, store) {
  // Through the page's own store module: the same connection as the page, and no risk of
  // creating the database at a wrong version when the page has not opened it yet.
  return page.evaluate(async (name) => {
    const db = await import(new URL('/js/db.js', location.href).href);
    return db.getAll(name);
  }, store);
}

export async function waitUntil(page, fn, arg, { timeout = 10_000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`waitUntil: condition not met within ${timeout} ms: ${fn}`);
    await new Promise((res) => setTimeout(res, 50));
  }
}
