// Runs the page's sync module under node against the real dayfold-server: the server on
// loopback with its own data folder, a proxy in front of it that can fail, hold or lose
// chosen answers, and "devices" that each own a separate store and module instance.

import { readdir, readFile } from 'node:fs/promises';
import http from 'node:http';
import { register } from 'node:module';
import { join } from 'node:path';
import { IDBFactory } from 'fake-indexeddb';
import { startServer as startE2EServer } from '../e2e/harness.js';

// A module imported with "?device=N" passes the same query on to the page modules it
// imports, so each device gets its own db.js and sync.js with their own module state.
const DEVICE_HOOK = `export async function resolve(spec, ctx, next) {
  const found = await next(spec, ctx);
  const parent = ctx.parentURL ? new URL(ctx.parentURL) : null;
  if (!parent || !parent.searchParams.has('device') || !/^\\.\\.?\\//.test(spec)) return found;
  const url = new URL(found.url);
  url.search = parent.search;
  return { ...found, url: url.href };
}`;
register('data:text/javascript,' + encodeURIComponent(DEVICE_HOOK));

/** The real server (tests/e2e/harness.js) with `url` without its trailing "/" and `api`. */
export async function startServer() {
  const server = await startE2EServer();
  const url = server.url.replace(/\/$/, '');
  return { ...server, url, api: url + '/api' };
}

const readMails = new Set();

/**
 * The 6-digit code of the next mail to `email` that the server writes into its mail folder
 * (it writes after answering, so this waits for it). Each mail is read once: call this
 * once per code that an action sends.
 */
export async function readCode(dataDir, email) {
  const dir = join(dataDir, 'mail');
  let code = null;
  await until(async () => {
    const names = (await readdir(dir).catch(() => [])).filter((n) => n.endsWith('.eml')).sort();
    for (const name of names) {
      if (readMails.has(dir + name)) continue;
      const text = await readFile(join(dir, name), 'utf8');
      const [head, ...body] = text.split('\r\n\r\n');
      if (!new RegExp(`^To: (.*<)?${email.replace(/[.+]/g, '\\$&')}>?\\s*$`, 'mi').test(head)) continue;
      readMails.add(dir + name);
      code = /\b(\d{6})\b/.exec(body.join('\n'))?.[1];
      return true;
    }
    return false;
  }, `a mail to ${email}`);
  return code;
}

/** A loopback port that nothing listens on. */
export async function closedPort() {
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

/**
 * A proxy in front of `target`. For each request `decide({path, body})` may give:
 * nothing (pass it on), "drop" (pass it on, then cut the connection before the answer
 * reaches the client), {status, body} (answer that instead, the server never sees it),
 * {rewrite(answer)} (pass on and change the JSON answer) or a promise of one of these
 * (to hold the request). Every request is logged with its answer.
 */
export async function startProxy(target, decide = () => undefined) {
  const log = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const server = http.createServer(async (req, res) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const raw = Buffer.concat(chunks);
      let body = null;
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        // logged as null
      }
      const entry = { path: req.url.replace(/^\/api\//, ''), body, headers: req.headers };
      log.push(entry);
      const action = await decide(entry);
      if (action && 'status' in action) {
        entry.status = action.status;
        res.writeHead(action.status, { 'content-type': 'application/json' });
        res.end(action.body ?? '');
        return;
      }
      const headers = { 'content-type': req.headers['content-type'] || 'application/json' };
      if (req.headers.authorization) headers.authorization = req.headers.authorization;
      const up = await fetch(target + req.url, { method: req.method, headers, body: raw });
      let text = await up.text();
      entry.status = up.status;
      try {
        entry.answer = JSON.parse(text);
      } catch {
        entry.answer = null;
      }
      if (action === 'drop') {
        entry.dropped = true;
        req.socket.destroy();
        return;
      }
      if (action?.rewrite && entry.answer) {
        entry.answer = action.rewrite(entry.answer);
        text = JSON.stringify(entry.answer);
      }
      res.writeHead(up.status, { 'content-type': 'application/json' });
      res.end(text);
    } catch (err) {
      res.destroy(err);
    } finally {
      inFlight--;
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    api: `http://127.0.0.1:${server.address().port}/api`,
    log,
    syncs: () => log.filter((e) => e.path === 'sync'),
    maxInFlight: () => maxInFlight,
    stop: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

let devices = 0;

/**
 * A fresh page under node: its own db.js and sync.js, its API base given through the
 * page's "df-api" storage key, and its own IndexedDB (or `idb`, to load the same device
 * again as after a page reload). Gives {db, sync, idb}.
 */
export async function newDevice(api, { idb = new IDBFactory() } = {}) {
  const tag = ++devices;
  globalThis.localStorage = { getItem: (k) => (k === 'df-api' ? api : null) };
  const sync = await import(`../../web/js/sync.js?device=${tag}`);
  const db = await import(`../../web/js/db.js?device=${tag}`);
  delete globalThis.localStorage;
  // db.js takes the factory at its first open and keeps that connection.
  const before = globalThis.indexedDB;
  globalThis.indexedDB = idb;
  await db.openDB();
  globalThis.indexedDB = before;
  return { db, sync, idb };
}

/** Registers `email` and confirms it with the mailed code; the device is then signed in. */
export async function signUp(device, server, email, password = 'correct horse 1') {
  await device.sync.register('Tester', email, password);
  const code = await readCode(server.dataDir, email);
  return device.sync.verify(email, code);
}

/** The four synced stores of a device, each sorted by id. */
export async function snapshot(db) {
  const out = {};
  for (const store of ['books', 'entries', 'categories', 'parties']) {
    out[store] = (await db.getAll(store)).sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }
  return out;
}

/** Signs an existing account in on the device, confirming with the mailed code when asked. */
export async function signIn(device, server, email, password = 'correct horse 1') {
  const result = await device.sync.login(email, password);
  if (result.account) return result.account;
  return device.sync.verify(email, await readCode(server.dataDir, email));
}

/** Waits until `check()` holds, looking again every few milliseconds (at most 10 s). */
export async function until(check, what = 'the condition') {
  for (let i = 0; i < 2000; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`gave up waiting for ${what}`);
}
