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
// A refused token (401) signs out: "off", and the page tells the user; but only when that
// token is still the device's: another tab may have signed out, or in to another account, since.
//
// The store holds the session (the settings `account` and `signedOutOf`); `account` here is
// this tab's copy, taken up again from the store at every sync, so a tab that missed another
// tab's sign-in or sign-out follows it rather than undoing it.
//
// A device signed out with its data kept remembers the account's address: what the user
// deletes meanwhile waits in the outbox (the store keeps those deletions, marked with the
// address) and goes up at the next sign-in to that address, stamped when it was made, so a
// later change elsewhere still wins. A sign-in to another address, removing the data or
// deleting the account drops them. Addresses are compared exactly as the server gave them
// (it has normalised them already).

import * as db from './db.js';
import { isDesktopApp } from './util.js';

// The desktop host serves the page from its own origin, so it talks to the maker's server.
const DESKTOP_API = 'https://dayfold.example/api';
const OFFLINE_MESSAGE = 'No internet connection. Try again when you are online.';
const SYNC_DELAY_MS = 1200;
const SYNC_EVERY_MS = 60000;
const MAX_EXCHANGES = 50;
const MAX_ROWS = 2000;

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
// The token of the account whose deletion is on its way: a refused token then keeps nothing.
let deleting = null;
// Removes the sync triggers; set while signed in.
let triggers = null;
const listeners = { status() {}, remote() {}, signedOut() {}, switched() {} };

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

/**
 * This tab's account once it has taken up the stored one: another tab of the device may have
 * signed in, out, or in to another account since this tab last looked.
 */
export function currentAccount() {
  return current();
}

/** Where a change made now goes, read from the store (`db.changesReach`). */
export const changesReach = db.changesReach;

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
 * Takes the page's callbacks (`status`, `remote`, `signedOut`, and `switched` (account or
 * null) when this tab took up another tab's sign-in or sign-out; a missing one does nothing)
 * and, when an account is stored, installs the triggers and starts a first sync without
 * waiting for it.
 */
export async function initSync(callbacks = {}) {
  for (const name of Object.keys(listeners)) {
    if (typeof callbacks[name] === 'function') listeners[name] = callbacks[name];
  }
  // Also while signed out: a write is queued once another tab has signed in.
  db.setChangeListener(scheduleSync);
  account = await db.getSetting(db.ACCOUNT_KEY, null);
  lastSync = await db.getSetting('lastSync', null);
  if (!account) {
    setState('off');
    return;
  }
  setState(isOnline() ? 'ok' : 'offline');
  startTriggers();
  syncNow();
}

/**
 * While signed in, however the page came to be: going online and coming into view start a
 * sync, and so does every minute in view; going offline shows. Signing out removes them.
 */
function startTriggers() {
  if (triggers || typeof window === 'undefined' || typeof document === 'undefined') return;
  const online = () => syncNow();
  const offline = () => {
    if (account) setState('offline');
  };
  const visible = () => {
    if (isVisible()) syncNow();
  };
  window.addEventListener('online', online);
  window.addEventListener('offline', offline);
  document.addEventListener('visibilitychange', visible);
  const every = setInterval(visible, SYNC_EVERY_MS);
  triggers = () => {
    window.removeEventListener('online', online);
    window.removeEventListener('offline', offline);
    document.removeEventListener('visibilitychange', visible);
    clearInterval(every);
  };
}

function stopTriggers() {
  triggers?.();
  triggers = null;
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
  if (leaving) return Promise.resolve();
  if (running) return running.then(() => syncNow());
  running = runSync().finally(() => {
    running = null;
  });
  return running;
}

// Thrown when the session ended while an answer was on its way (this tab signed out, or
// another tab signed out or in to another account): that sync ends quietly.
const SESSION_ENDED = Symbol('session ended');

/**
 * The rows of one request: the first `MAX_ROWS` of the outbox in its order. While more rows
 * wait than one request carries, the deletions of books wait for the request that takes the
 * last rows: a book's deletion then reaches the server after the deletions of its entries and
 * parties, so no device takes it in while records it covers are still on their way, and keeps
 * the book for them (`db.storeAnswer`).
 */
function rowsToSend(outbox) {
  if (outbox.length <= MAX_ROWS) return outbox;
  const first = outbox.filter((r) => !(r.store === 'books' && r.deleted === true)).slice(0, MAX_ROWS);
  return first.length ? first : outbox.slice(0, MAX_ROWS);
}

/**
 * This tab's account once it has taken up what the store holds: another tab of the device
 * may have signed in, out, or in to another account since this tab last looked.
 */
async function current() {
  const stored = await db.getSetting(db.ACCOUNT_KEY, null);
  if ((stored?.token ?? null) !== (account?.token ?? null)) await takeUp(stored);
  return account;
}

async function takeUp(stored) {
  account = db.isAccount(stored) ? stored : null;
  if (account) {
    lastSync = await db.getSetting('lastSync', null);
    startTriggers();
    setState(isOnline() ? 'ok' : 'offline');
  } else {
    forget();
  }
  try {
    await listeners.switched(account);
  } catch {
    // the page draws itself again at its next change
  }
}

async function runSync() {
  // Shown at once: the store is read first, and the page expects the state as the sync starts.
  const believed = account;
  if (believed) setState('syncing');
  let session;
  try {
    session = await current();
  } catch {
    setState('error');
    return;
  }
  if (!session) return;
  const check = () => {
    if (account !== session) throw SESSION_ENDED;
  };
  try {
    if (session !== believed) setState('syncing');
    let cursor = await db.getSetting('syncCursor', 0);
    let changed = 0;
    for (let n = 0; n < MAX_EXCHANGES; n++) {
      check();
      const outbox = await db.getOutbox();
      check(); // a request without the session's token would only be refused
      const sent = rowsToSend(outbox);
      const answer = await api('sync', { cursor, changes: sent });
      check();
      // A 2xx page that is no sync answer (a captive portal, a wrong "df-api") must not
      // cost the outbox its rows or the device its cursor.
      if (answer.cursor === undefined) throw new Error('The server gave no sync cursor.');
      const stored = await db.storeAnswer({
        token: session.token,
        sent,
        changes: Array.isArray(answer.changes) ? answer.changes : [],
        cursor: answer.cursor,
        more: answer.more === true,
      });
      // Another tab's session took the store over while the answer was on its way: not its answer.
      if (stored === null) {
        await current();
        throw SESSION_ENDED;
      }
      changed += stored;
      check();
      cursor = answer.cursor;
      if (answer.more !== true && outbox.length <= sent.length) break;
    }
    check();
    lastSync = new Date().toISOString();
    await db.setSetting('lastSync', lastSync);
    check();
    setState('ok');
    if (changed > 0) await listeners.remote(changed);
  } catch (err) {
    if (err === SESSION_ENDED || account !== session) {
      // Another tab signed in to another account meanwhile: that one syncs now.
      if (account && account !== session) syncNow();
      return;
    }
    if (err?.status === 401) await refused(session, err.message);
    else setState(err?.offline ? 'offline' : 'error');
  }
}

/**
 * The server refused `session`'s token. When the store still holds that session, the device
 * signs out keeping its data (and the deletions not sent, for the same address), and the page
 * is told; while that account is being deleted nothing is kept and the deletion's own answer
 * tells the user. When the store holds another state, this tab takes it up and ends nothing.
 */
async function refused(session, message) {
  const gone = deleting === session.token;
  let ended = 'ended';
  try {
    ended = await db.endSession({ token: session.token, keepFor: gone ? null : session.email });
  } catch {
    // Silent on purpose: the token is dead either way, and the user is told just below
    // that they were signed out; the next sync finds the stored account again.
  }
  if (ended === 'other') {
    await current();
    if (account) syncNow();
    return;
  }
  forget();
  if (gone) return;
  try {
    await listeners.signedOut(message);
  } catch {
    // the sign-out itself is done
  }
}

/** This tab's side of a session that ended: no account, no triggers, no pending sync. */
function forget() {
  account = null;
  clearTimeout(timer);
  timer = null;
  stopTriggers();
  lastSync = null;
  setState('off');
}

// ---- sign-in, sign-out and the account calls ----------------------------------------------

/**
 * Signs the device in with a "login", "verify" or "reset" answer. The deletions kept since
 * signing out of the same address go up with everything else; those kept for another
 * account are dropped in the same transaction that stores the account, so they never reach
 * this one. The answer's device key is kept for the address in that transaction too.
 */
async function startSession(answer) {
  const next = { email: answer.user?.email, name: answer.user?.name, token: answer.token };
  await db.beginSession(next, typeof answer.deviceKey === 'string' ? answer.deviceKey : null);
  account = next;
  db.setChangeListener(scheduleSync);
  startTriggers();
  await syncNow();
  return next;
}

export function register(name, email, password) {
  return api('register', { name, email, password });
}

/**
 * Gives {account} when the server signed the user in, else its answer (a code is needed).
 * Sends the device's key for this address, when it has one: the server then lets this device
 * in whatever others have guessed at the address.
 */
export async function login(email, password) {
  const deviceKey = await db.deviceKeyFor(email);
  const body = { email, password, device: deviceLabel() };
  if (deviceKey) body.deviceKey = deviceKey;
  const answer = await api('login', body);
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
 * are still here for that sign-in to send. A wipe that finds changes waiting after all (one
 * saved while the sign-out ran) signs out keeping the data in the same way. When another
 * tab has signed out, or in to another account, since this tab looked, this tab takes that
 * state up and ends nothing. Gives "ended" (signed out keeping the data), "wiped", "kept"
 * (`local` asked, but changes waited: the data stays) or "other" (nothing ended here).
 */
export function signOut({ local = false, quiet = false } = {}) {
  return endSession(account, { local, quiet, remember: !local });
}

async function endSession(session, { local, quiet, remember, address = null }) {
  // The last sync below sends what a pending timer would have sent.
  clearTimeout(timer);
  timer = null;
  if (session && account === session && !quiet) {
    await syncNow();
    // That sync found another tab's sign-in or sign-out and took it up: not this tab's to end.
    if (account !== session) return 'other';
    leaving = true;
    try {
      await api('logout', {});
    } catch {
      // a token the server could not drop simply stays unused
    }
  }
  leaving = false;
  if (account === session) forget();
  if (!session) {
    // Nothing of an account to end here: `local` still empties the device.
    if (!local) return 'other';
    await db.wipeAll();
    return 'wiped';
  }
  const ended = await db.endSession({
    token: session.token, address, keepFor: remember ? session.email : null, wipe: local,
  });
  if (ended === 'other') await current();
  return ended;
}

/**
 * Deletes the account on the server, then signs this device out keeping its records; nothing
 * is kept for the account that is gone, also when a sync met the refused token first (in
 * this tab or another) and signed the device out of its address meanwhile.
 */
export async function deleteAccount(password) {
  const session = account;
  deleting = session?.token ?? null;
  try {
    await api('account/delete', { password });
  } finally {
    deleting = null;
  }
  await endSession(session, { local: false, quiet: true, remember: false, address: session?.email ?? null });
}
