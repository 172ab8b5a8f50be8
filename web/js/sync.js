// The page's only link to the maker's server: the signed-in account, the account calls and
// two-way sync of the store's outbox. Sync runs in the background and never blocks the
// ledger; one sync runs at a time and every request made meanwhile chains one more after it.
//
// States (shown by the More tab's dot; errors of background syncs show only as a state):
//
//   state      | when                                          | leaves when
//   -----------+-----------------------------------------------+------------------------------
//   "off"      | no account: at start, after sign-out          | sign-in, a start signed in
//   "syncing"  | an exchange with the server is running        | it ends: "ok", "offline", "error"
//   "ok"       | the last sync finished, or signed in online   | the next sync, going offline
//   "offline"  | no answer came, or the browser went offline   | the next sync that succeeds
//   "error"    | the server refused or answered nonsense       | the next sync that succeeds
//
// A refused token (401) signs out: "off", and the page tells the user.
//
// A device signed out with its data kept remembers the account's address: what the user
// deletes meanwhile waits in the outbox (the store keeps those deletions) and goes up at the
// next sign-in to that address, stamped when it was made, so a later change elsewhere still
// wins. A sign-in to another address, removing the data or deleting the account drops them.

import * as db from './db.js';
import { isDesktopApp } from './util.js';

// The desktop host serves the page from its own origin, so it talks to the maker's server.
const DESKTOP_API = 'https://dayfold.example/api';
const OFFLINE_MESSAGE = 'No internet connection. Try again when you are online.';
const SYNC_DELAY_MS = 1200;
const SYNC_EVERY_MS = 60000;
const MAX_EXCHANGES = 50;
const MAX_ROWS = 2000;
const ACCOUNT_KEYS = ['account', 'syncCursor', 'lastSync'];
// The setting that holds the address this device signed out of, keeping its data.
const SIGNED_OUT_KEY = 'signedOutOf';

/** The API base address, fixed when the module loads. */
const API = apiBase();

let account = null;
let status = 'off';
let lastSync = null;
let running = null;
let timer = null;
// Set from a sign-out's last sync until its "logout" is answered: no other sync starts then,
// as it would go out with a token that is being dropped.
let leaving = false;
const listeners = { status() {}, remote() {}, signedOut() {} };

function apiBase() {
  if (isDesktopApp()) return DESKTOP_API;
  let stored = null;
  try {
    stored = globalThis.localStorage?.getItem('df-api');
  } catch {
    // storage can be blocked (sandboxed frames); the page's own address still works
  }
  if (stored) return stored;
  const here = globalThis.location?.href;
  return (here ? new URL('api', here).href : 'api').replace(/\/$/, '');
}

/** "Web" or "Desktop app", a middle dot, and the kind of device the user agent names. */
function deviceLabel() {
  const ua = globalThis.navigator?.userAgent || '';
  let kind = 'Device';
  if (ua.includes('iPhone') || ua.includes('iPad')) kind = 'iPhone/iPad';
  else if (ua.includes('Android')) kind = 'Android';
  else if (ua.includes('Mac')) kind = 'Mac';
  else if (ua.includes('Windows')) kind = 'Windows';
  else if (ua.includes('Linux')) kind = 'Linux';
  return (isDesktopApp() ? 'Desktop app' : 'Web') + ' \u00b7 ' + kind;
}

function isOnline() {
  return globalThis.navigator?.onLine !== false;
}

function isVisible() {
  return typeof document !== 'undefined' && document.visibilityState === 'visible';
}

function setState(next) {
  status = next;
  try {
    listeners.status(status, lastSync);
  } catch {
    // a failing display must not stop the sync engine
  }
}

export function getAccount() {
  return account;
}

export function getStatus() {
  return { status, lastSync };
}

// ---- the account API -------------------------------------------------------------------

function apiError(message, fields) {
  return Object.assign(new Error(message), fields);
}

/**
 * POSTs `body` as JSON to the API path and gives the answer object. Rejects with the
 * offline message (mark `offline`) when no answer arrives, and with the server's `error`
 * text, else "Server error (N).", plus `status`, for any status outside 200-299.
 */
export async function api(path, body) {
  const headers = { 'content-type': 'application/json' };
  if (account) headers.authorization = 'Bearer ' + account.token;
  let text;
  let res;
  try {
    res = await fetch(API + '/' + path, { method: 'POST', headers, body: JSON.stringify(body) });
    text = await res.text();
  } catch {
    // No connection, or it broke before the whole answer came: nothing usable arrived.
    throw apiError(OFFLINE_MESSAGE, { offline: true });
  }
  let data = {};
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === 'object') data = parsed;
  } catch {
    // a body that is not JSON counts as an empty object
  }
  if (res.status < 200 || res.status > 299) {
    const message =
      typeof data.error === 'string' && data.error ? data.error : 'Server error (' + res.status + ').';
    throw apiError(message, { status: res.status });
  }
  return data;
}

// ---- sync ---------------------------------------------------------------------------------

/**
 * Takes the page's callbacks (`status`, `remote`, `signedOut`; a missing one does nothing)
 * and, when an account is stored, turns tracking on, installs the triggers and starts a
 * first sync without waiting for it.
 */
export async function initSync(callbacks = {}) {
  for (const name of Object.keys(listeners)) {
    if (typeof callbacks[name] === 'function') listeners[name] = callbacks[name];
  }
  account = await db.getSetting('account', null);
  lastSync = await db.getSetting('lastSync', null);
  if (!account) {
    db.setKeepingDeletions(!!(await db.getSetting(SIGNED_OUT_KEY, null)));
    setState('off');
    return;
  }
  db.setTracking(true, scheduleSync);
  setState(isOnline() ? 'ok' : 'offline');
  installTriggers();
  syncNow();
}

// Only a page that starts signed in gets these; they stay for the page's life.
function installTriggers() {
  if (typeof window === 'undefined' || typeof document === 'undefined') return;
  window.addEventListener('online', () => syncNow());
  window.addEventListener('offline', () => {
    if (account) setState('offline');
  });
  document.addEventListener('visibilitychange', () => {
    if (isVisible()) syncNow();
  });
  setInterval(() => {
    if (isVisible()) syncNow();
  }, SYNC_EVERY_MS);
}

/** The store's local-change listener: a burst of writes leads to one sync after the last. */
function scheduleSync() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    syncNow();
  }, SYNC_DELAY_MS);
}

/**
 * Syncs now. Without an account it resolves at once; during a sync it waits for that one
 * and then runs one more. Never rejects: the outcome shows in the state.
 */
export function syncNow() {
  if (!account || leaving) return Promise.resolve();
  if (running) return running.then(() => syncNow());
  running = runSync().finally(() => {
    running = null;
  });
  return running;
}

// Thrown when the user signed out while an answer was on its way: that sync ends quietly.
const SESSION_ENDED = Symbol('session ended');

async function runSync() {
  const session = account;
  const check = () => {
    if (account !== session) throw SESSION_ENDED;
  };
  try {
    setState('syncing');
    let cursor = await db.getSetting('syncCursor', 0);
    let changed = 0;
    for (let n = 0; n < MAX_EXCHANGES; n++) {
      check();
      const outbox = await db.getOutbox();
      check(); // a request without the session's token would only be refused
      const sent = outbox.slice(0, MAX_ROWS);
      const answer = await api('sync', { cursor, changes: sent });
      check();
      // A 2xx page that is no sync answer (a captive portal, a wrong "df-api") must not
      // cost the outbox its rows or the device its cursor.
      if (answer.cursor === undefined) throw new Error('The server gave no sync cursor.');
      await db.clearOutbox(sent);
      changed += await db.applyRemote(Array.isArray(answer.changes) ? answer.changes : [], sent);
      check();
      cursor = answer.cursor;
      await db.setSetting('syncCursor', cursor);
      if (answer.more !== true && outbox.length <= sent.length) break;
    }
    check();
    lastSync = new Date().toISOString();
    await db.setSetting('lastSync', lastSync);
    check();
    setState('ok');
    if (changed > 0) await listeners.remote(changed);
  } catch (err) {
    if (err === SESSION_ENDED || account !== session) return;
    if (err?.status === 401) {
      // Silent on purpose: the token is dead either way, and the user is told just below
      // that they were signed out; a leftover row is dropped at the next sign-out.
      await signOut({ quiet: true }).catch(() => {});
      try {
        await listeners.signedOut(err.message);
      } catch {
        // the sign-out itself is done
      }
    } else {
      setState(err?.offline ? 'offline' : 'error');
    }
  }
}

// ---- sign-in, sign-out and the account calls ----------------------------------------------

/** Lower-cased text of an address; anything else reads as no address. */
const addressKey = (email) => (typeof email === 'string' ? email.toLowerCase() : '');

/**
 * Signs the device in with a "login", "verify" or "reset" answer. The deletions kept since
 * signing out of the same address go up with everything else; those kept for another
 * account are dropped first, so they never reach this one.
 */
async function startSession(answer) {
  const next = { email: answer.user?.email, name: answer.user?.name, token: answer.token };
  // Dropped before the account is taken: a sync that a trigger starts meanwhile (going
  // online, the page becoming visible, the timer) must not find them.
  const left = await db.getSetting(SIGNED_OUT_KEY, null);
  if (left !== null && addressKey(left) !== addressKey(next.email)) {
    db.setKeepingDeletions(false);
    await dropOutbox(() => true);
  }
  account = next;
  await db.setSetting('account', next);
  await db.setSetting('syncCursor', 0);
  await db.queueEverything();
  db.setTracking(true, scheduleSync);
  db.setKeepingDeletions(false);
  if (left !== null) await db.del('settings', SIGNED_OUT_KEY);
  await syncNow();
  return next;
}

/** Deletes the outbox rows for which `drop(row)` is true. */
async function dropOutbox(drop) {
  const keys = (await db.getOutbox()).filter(drop).map((row) => row.key);
  if (keys.length) await db.delMany('outbox', keys);
}

export function register(name, email, password) {
  return api('register', { name, email, password });
}

/** Gives {account} when the server signed the user in, else its answer (a code is needed). */
export async function login(email, password) {
  const answer = await api('login', { email, password, device: deviceLabel() });
  if (!answer.token) return answer;
  return { account: await startSession(answer) };
}

export async function verify(email, code) {
  return startSession(await api('verify', { email, code, device: deviceLabel() }));
}

export function resend(email, purpose) {
  return api('resend', { email, purpose });
}

export function forgot(email) {
  return api('forgot', { email });
}

export async function reset(email, code, password) {
  return startSession(await api('reset', { email, code, password, device: deviceLabel() }));
}

/**
 * Signs out: unless `quiet`, a last sync and "logout" first (their failures ignored).
 * Drops the account's settings; `local` also wipes the device. Keeping the data, the device
 * remembers the address and keeps the deletions that did not go up (offline, a refused
 * token) for the next sign-in to it; every other unsent row goes, as the records it names
 * are still here for that sign-in to send.
 */
export function signOut({ local = false, quiet = false } = {}) {
  return endSession({ local, quiet, remember: !local });
}

async function endSession({ local, quiet, remember }) {
  // The last sync below sends what a pending timer would have sent.
  clearTimeout(timer);
  timer = null;
  const leavingAccount = account;
  if (account && !quiet) {
    await syncNow();
    leaving = true;
    try {
      await api('logout', {});
    } catch {
      // a token the server could not drop simply stays unused
    }
  }
  account = null;
  leaving = false;
  db.setTracking(false);
  clearTimeout(timer);
  timer = null;
  // Without an account signed in there is nothing to leave: deletions kept from an earlier
  // sign-out stay as they are.
  if (leavingAccount) {
    const email = remember ? addressKey(leavingAccount.email) : '';
    db.setKeepingDeletions(!!email);
    if (email) await db.setSetting(SIGNED_OUT_KEY, email);
    else await db.del('settings', SIGNED_OUT_KEY);
    await db.delMany('settings', ACCOUNT_KEYS);
    await dropOutbox((row) => !email || row.deleted !== true);
  } else {
    await db.delMany('settings', ACCOUNT_KEYS);
  }
  if (local) await db.wipeAll();
  lastSync = null;
  setState('off');
}

/**
 * Deletes the account on the server, then signs this device out keeping its records; nothing
 * is kept for the account that is gone.
 */
export async function deleteAccount(password) {
  await api('account/delete', { password });
  await endSession({ local: false, quiet: true, remember: false });
}
