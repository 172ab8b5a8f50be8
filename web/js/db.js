// The page's store: one IndexedDB database holding every ledger record on the device.
// Each write call is exactly one transaction; while the device is signed in, changes of the
// synced stores are queued in the outbox inside that same transaction, so both commit or neither.

export const DB_NAME = 'dayfold';
export const DB_VERSION = 2;
export const STORES = ['books', 'entries', 'categories', 'parties', 'settings', 'outbox'];
/** The stores exchanged with the server, iterated as books, entries, categories, parties. */
export const SYNCED = new Set(['books', 'entries', 'categories', 'parties']);

const BLOCKED_MESSAGE = 'Close other tabs of Dayfold and try again.';

// ---- record shapes -------------------------------------------------------------------
// Fields stand in the order they are written: backups and sync messages show that order.
// Timestamps are UTC ISO text with milliseconds, compared as text; dates are local
// "YYYY-MM-DD"; amounts are integer paise. The store checks no field, and records from a
// backup or the server may carry more fields, which are kept as they are.

/**
 * A ledger (store `books`).
 * @typedef {object} Book
 * @property {string} id "book-personal" for the first book, else a uid
 * @property {string} name trimmed, 1 to 40 characters, not unique
 * @property {number} opening starting balance in paise; may be zero or negative
 * @property {string} createdAt timestamp; books are listed in this order
 * @property {string} updatedAt timestamp, written by the store on every local write
 */

/**
 * One movement of money, paid or expected (store `entries`, index `bookId`).
 * @typedef {object} Entry
 * @property {string} id
 * @property {string} bookId never changed by an edit
 * @property {string} createdAt timestamp; second sort key after `date`
 * @property {'in'|'out'} type
 * @property {number} amount paise, above 0 and at most 1e13
 * @property {string} category the category's name, not its id
 * @property {string} mode "Cash", "UPI", "Card" or "Bank"
 * @property {string} date the day the money moved; the due date of an expected entry
 * @property {string|null} partyId a party of the same book, or null
 * @property {boolean} khata counts in the party's balance; true only with a party
 * @property {string} note trimmed, at most 200 characters
 * @property {'paid'|'expected'} [status] missing counts as paid
 * @property {string} updatedAt timestamp, written by the store
 * @property {string} [dueDate] only on an entry marked paid from expected: its former due date
 */

/**
 * A category, shared by all books (store `categories`).
 * @typedef {object} Category
 * @property {string} id "cat-" + slug for the twelve defaults, else a uid
 * @property {string} name 1 to 30 characters, unique ignoring case
 * @property {'in'|'out'|'both'} kind the entry types that may use it
 * @property {number} order sort position
 * @property {string} updatedAt timestamp, written by the store
 */

/**
 * Someone the book's owner gives money to or gets money from (store `parties`, index `bookId`).
 * @typedef {object} Party
 * @property {string} id
 * @property {string} bookId
 * @property {string} name 1 to 60 characters, unique within its book ignoring case
 * @property {string} createdAt timestamp
 * @property {string} updatedAt timestamp, written by the store
 */

/**
 * One preference of this device (store `settings`); never stamped, queued or synced.
 * `signedOutOf` is the address the device signed out of keeping its data (sync.js);
 * `seedsRestamped` records that the one-time re-stamping of early seeds ran (app.js);
 * `deletedBooks` holds the books the server deleted until a sync's last page settles them.
 * @typedef {object} SettingsRow
 * @property {'currency'|'theme'|'pin'|'lastBackup'|'backupSnooze'|'lastMode'|'accountBannerOff'|'activeBookId'|'account'|'syncCursor'|'lastSync'|'signedOutOf'|'seedsRestamped'|'deletedBooks'} key
 * @property {*} value
 */

/**
 * A change of a synced record waiting to be sent (store `outbox`); a later change of the
 * same record replaces the row. While signed out the outbox holds only the deletions kept
 * for the next sign-in to the same account.
 * @typedef {object} OutboxItem
 * @property {string} key store name + ":" + id
 * @property {'books'|'entries'|'categories'|'parties'} store
 * @property {string} id
 * @property {string} updatedAt the record's stamp, or the time a deletion was queued
 * @property {boolean} deleted
 * @property {Book|Entry|Category|Party|null} data the whole record; null for a deletion
 * @property {string} [keptFor] only on a deletion kept while signed out: the address signed out
 *   of; the next sign-in to exactly that address sends the row without it, any other drops it
 */

let dbPromise = null;
// The connection once it is open: writes then make their requests within the call itself,
// so what is stored is the caller's record as it was at the call.
let conn = null;
let onLocalChange = () => {};
let lastStampMs = 0;

/**
 * The current UTC time as ISO 8601 text with milliseconds (24 characters), strictly later
 * than every earlier stamp of this page: two writes of one record in the same millisecond
 * must differ, or clearing the sent outbox rows would take the newer write for the sent one.
 * A write call takes one stamp for all its records, so the stamps run ahead of the clock
 * only by the number of calls made within one millisecond.
 */
export function stamp() {
  lastStampMs = Math.max(Date.now(), lastStampMs + 1);
  return new Date(lastStampMs).toISOString();
}

// ---- request and transaction wrappers --------------------------------------------

function reqP(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function txDone(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    // A failing request reports here first; the transaction then aborts.
    tx.onerror = (ev) => reject(ev.target.error || tx.error);
    tx.onabort = () => reject(tx.error || new Error('The store transaction was aborted.'));
  });
}

/**
 * Runs `fill(tx, guard)` in one readwrite transaction over `names` and waits for it to
 * commit, giving what `fill` returned. When `fill`, or a request callback wrapped in
 * `guard`, throws (a record without its key, a value that cannot be stored), the
 * transaction is aborted, so nothing of the call is stored, and the call fails with that
 * error rather than an uncaught one. Once it has committed, the device's other tabs hear of
 * it (`announce`), unless `quiet` (a flag, or a function asked after the commit) says that
 * nothing they show changed.
 */
async function runTx(db, names, fill, { quiet = false } = {}) {
  const tx = db.transaction(names, 'readwrite');
  const done = txDone(tx);
  let failure = null;
  const abortWith = (err) => {
    failure ??= err;
    try {
      tx.abort();
    } catch {
      // already finished or aborted
    }
  };
  const guard = (fn) => (ev) => {
    try {
      fn(ev);
    } catch (err) {
      abortWith(err);
    }
  };
  let result;
  try {
    result = fill(tx, guard);
  } catch (err) {
    abortWith(err);
  }
  try {
    await done;
  } catch (err) {
    throw failure ?? err;
  }
  if (!(typeof quiet === 'function' ? quiet() : quiet)) announce(names);
  return result;
}

/**
 * Runs `fill` in one readwrite transaction over `names`: at once when the database is open,
 * else once it has opened.
 */
async function write(names, fill, options) {
  return runTx(conn ?? (await openDB()), names, fill, options);
}

// ---- the device's other tabs -------------------------------------------------------------
// Tabs of one device share this store, and each shows what it holds. Every committed write
// (all of them pass `runTx`) is announced on one BroadcastChannel; a channel never hears its
// own messages, so only the other tabs do, and they read the store again. A burst of writes
// makes a burst of messages: the listener coalesces them.

let channel; // made at the first use; null where the platform has no BroadcastChannel
let commits = 0;

function tabChannel() {
  if (channel === undefined) {
    try {
      channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(DB_NAME) : null;
      // Under node (unit tests) an open channel must not keep the process alive.
      channel?.unref?.();
    } catch {
      channel = null;
    }
  }
  return channel;
}

function announce(stores) {
  commits += 1;
  try {
    tabChannel()?.postMessage({ stores: [...stores] });
  } catch {
    // the write has committed; a tab that missed it catches up at its next message or start
  }
}

/**
 * Calls `listener({stores})` after each write that another tab of this device committed,
 * `stores` naming the stores of its transaction. Does nothing where the platform cannot tell.
 */
export function onOtherTabsWrite(listener) {
  tabChannel()?.addEventListener('message', (ev) => listener(ev.data ?? {}));
}

/**
 * How many announced writes this tab has committed: a reader that finds the count changed
 * across its reads may have read some stores before this tab's own write and some after.
 */
export const ownWrites = () => commits;

/**
 * What a write stores of the caller's values: copies taken at the call, so that a caller
 * changing its objects afterwards changes nothing stored or queued (the outbox rows are made
 * once the transaction has read how changes are recorded).
 */
function takeNow(values) {
  return structuredClone(values);
}

// ---- opening and upgrading -------------------------------------------------------

function upgrade(db, oldVersion) {
  if (oldVersion < 1) {
    db.createObjectStore('books', { keyPath: 'id' });
    db.createObjectStore('entries', { keyPath: 'id' }).createIndex('bookId', 'bookId');
    db.createObjectStore('categories', { keyPath: 'id' });
    db.createObjectStore('parties', { keyPath: 'id' }).createIndex('bookId', 'bookId');
    db.createObjectStore('settings', { keyPath: 'key' });
  }
  if (oldVersion < 2) db.createObjectStore('outbox', { keyPath: 'key' });
}

function reloadPage() {
  // Under node (unit tests) there is no page to reload.
  if (typeof location !== 'undefined' && typeof location.reload === 'function') location.reload();
}

/**
 * Opens the database once per page life. Every later call gives the first call's promise,
 * failed ones included: after a failure the page never retries until it is reloaded.
 */
export function openDB() {
  if (dbPromise) return dbPromise;
  dbPromise = new Promise((resolve, reject) => {
    let blocked = false;
    let req;
    try {
      if (!globalThis.indexedDB) throw new Error('This browser offers no IndexedDB');
      req = globalThis.indexedDB.open(DB_NAME, DB_VERSION);
    } catch (err) {
      reject(err);
      return;
    }
    req.onupgradeneeded = (ev) => upgrade(req.result, ev.oldVersion);
    req.onsuccess = () => {
      const db = req.result;
      if (blocked) {
        // The page already gave up; let the other page keep the database.
        db.close();
        return;
      }
      db.onversionchange = () => {
        db.close();
        reloadPage();
      };
      conn = db;
      resolve(db);
    };
    req.onerror = () => reject(req.error);
    req.onblocked = () => {
      blocked = true;
      reject(new Error(BLOCKED_MESSAGE));
    };
  });
  return dbPromise;
}

// ---- how changes are recorded ----------------------------------------------------------
// Several tabs share this store, and one of them may sign in or out while another writes.
// So whether a change of a synced record waits in the outbox is read from the settings inside
// the write's own transaction, never from a tab's memory:
//   `account` stored                  -> the change is queued for that account;
//   else `signedOutOf` holds an address -> a deletion is kept for it (its row carries the
//                                          address in `keptFor`), a write drops such a row;
//   else                                -> nothing is queued.

/** The setting that holds the signed-in Account. */
export const ACCOUNT_KEY = 'account';
/** The setting that holds the address the device signed out of, keeping its data. */
export const SIGNED_OUT_KEY = 'signedOutOf';
/** Every setting of a signed-in session; a sign-out deletes them all. */
const SESSION_KEYS = [ACCOUNT_KEY, 'syncCursor', 'lastSync'];
/**
 * The setting that holds this device's key for each address it signed in to ({address: key}):
 * the server lets a login that shows it through whatever strangers guess at the address. Not
 * a setting of the session: a sign-out keeps it; clearing the device's data removes it.
 */
const DEVICE_KEYS_KEY = 'deviceKeys';
const isKeyList = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** Whether a stored `account` setting is a signed-in Account. */
export const isAccount = (v) => !!v && typeof v === 'object' && typeof v.token === 'string';
const isAddress = (v) => typeof v === 'string' && v !== '';

/** Sets the listener called after every committed write that queued changes for the account. */
export function setChangeListener(listener) {
  if (typeof listener === 'function') onLocalChange = listener;
}

/**
 * Reads, inside `tx` (which must hold `settings`), how this write's changes are recorded and
 * calls `then(mode)` there: {send: true} while an account is stored, {keptFor: address} while
 * signed out of an address keeping deletions, else null.
 */
function readMode(tx, guard, then) {
  const rows = tx.objectStore('settings');
  const signedIn = rows.get(ACCOUNT_KEY);
  rows.get(SIGNED_OUT_KEY).onsuccess = guard((ev) => {
    const address = ev.target.result?.value;
    if (isAccount(signedIn.result?.value)) then({ send: true });
    else then(isAddress(address) ? { keptFor: address } : null);
  });
}

/**
 * Where a change made now goes, read in one transaction (another tab may have signed in or out
 * since this one looked): {signedIn: true} while an account is stored, else {keptFor} with the
 * address whose account receives the deletions at the next sign-in to it, or null.
 */
export async function changesReach() {
  let reach = null;
  await write(
    ['settings'],
    (tx, guard) =>
      readMode(tx, guard, (mode) => {
        reach = { signedIn: mode?.send === true, keptFor: mode?.keptFor ?? null };
      }),
    { quiet: true },
  );
  return reach;
}

/** The scope of a write to `store` with `also` stores: plus outbox and settings when synced. */
function scopeOf(store, also = []) {
  return SYNCED.has(store) ? [store, ...also, 'outbox', 'settings'] : [store, ...also];
}

/**
 * Records the deletion of `id` as `mode` says: queued for the account, kept for the address
 * signed out of, or not at all.
 */
function recordDeletion(tx, mode, store, id, at) {
  if (mode?.send) queue(tx, store, id, at, true, null);
  else if (mode?.keptFor) queue(tx, store, id, at, true, null, mode.keptFor);
}

/**
 * Records the write of `record` as `mode` says: queued for the account; while deletions are
 * kept, a kept deletion of the record goes (it is there again). Any other row was queued by
 * a tab signed in since, and still has to go up.
 */
function recordWrite(tx, guard, mode, store, record) {
  if (mode?.send) {
    queue(tx, store, record.id, record.updatedAt, false, record);
    return;
  }
  if (!mode?.keptFor) return;
  const outbox = tx.objectStore('outbox');
  const key = store + ':' + record.id;
  outbox.get(key).onsuccess = guard((ev) => {
    if (ev.target.result?.deleted === true) outbox.delete(key);
  });
}

function notify() {
  try {
    const r = onLocalChange();
    // Silent on purpose: the write has committed and the user's record is safe; the
    // listener is the sync scheduler, whose own outcome shows in the sync state.
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // the write has committed; a failing listener must not fail it
  }
}

function queue(tx, store, id, updatedAt, deleted, data, keptFor) {
  const row = { key: store + ':' + id, store, id, updatedAt, deleted, data };
  if (keptFor !== undefined) row.keptFor = keptFor;
  tx.objectStore('outbox').put(row);
}

// ---- reads -------------------------------------------------------------------------

/** Every record of a store, or those whose `index` value equals `key`; ascending key order. */
export async function getAll(store, index, key) {
  const db = await openDB();
  const os = db.transaction(store, 'readonly').objectStore(store);
  return reqP(index ? os.index(index).getAll(key) : os.getAll());
}

export async function get(store, key) {
  const db = await openDB();
  return reqP(db.transaction(store, 'readonly').objectStore(store).get(key));
}

/** The setting's value, or `fallback` when there is no row (a stored null stays null). */
export async function getSetting(key, fallback) {
  const row = await get('settings', key);
  return row === undefined ? fallback : row.value;
}

/** This device's key for `email` (exactly as the server gave the address), or null. */
export async function deviceKeyFor(email) {
  const keys = await getSetting(DEVICE_KEYS_KEY, null);
  const key = isKeyList(keys) && Object.hasOwn(keys, email) ? keys[email] : null;
  return typeof key === 'string' && key !== '' ? key : null;
}

export function getOutbox() {
  return getAll('outbox');
}

/**
 * The distinct `bookId` values of the entries and parties, each once, in key order. Steps
 * through the two `bookId` indexes one value at a time (the first record past the last value
 * seen), so a book of 100,000 entries costs one read; used to find records whose book is gone.
 * No key cursor: WebKit fails to open a unique one on an index.
 */
export async function bookIdsInUse() {
  const db = await openDB();
  const tx = db.transaction(['entries', 'parties'], 'readonly');
  const done = txDone(tx);
  const ids = new Set();
  const from = (store, range) => {
    const req = tx.objectStore(store).index('bookId').getAll(range, 1);
    req.onsuccess = () => {
      const [record] = req.result;
      if (!record) return;
      ids.add(record.bookId);
      from(store, IDBKeyRange.lowerBound(record.bookId, true));
    };
  };
  // From the least key there is: every value of the index.
  for (const store of ['entries', 'parties']) from(store, IDBKeyRange.lowerBound(-Infinity));
  await done;
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/**
 * Reads `stores`, in this order, in one read-only transaction (one moment's state of all of
 * them), at most `size` records at a time in key order: `visit(store, records, last)` gets each
 * page, `last` true on the store's final page, and an empty store gives one empty last page.
 * `visit` runs inside the transaction and must not wait; only one page is held at a time, so a
 * caller that turns each page into something smaller never holds a whole store. When `visit`
 * throws, the reading stops and the call fails with that error.
 */
export async function readPages(stores, size, visit) {
  const db = await openDB();
  const tx = db.transaction(stores, 'readonly');
  const done = txDone(tx);
  let failure = null;
  const readFrom = (k, after) => {
    if (k === stores.length) return;
    const os = tx.objectStore(stores[k]);
    const req = os.getAll(after === undefined ? null : IDBKeyRange.lowerBound(after, true), size);
    req.onsuccess = () => {
      try {
        const page = req.result;
        const last = page.length < size;
        visit(stores[k], page, last);
        if (last) readFrom(k + 1);
        else readFrom(k, page[page.length - 1][os.keyPath]);
      } catch (err) {
        failure ??= err;
        try {
          tx.abort();
        } catch {
          // already finished
        }
      }
    };
  };
  readFrom(0);
  try {
    await done;
  } catch (err) {
    throw failure ?? err;
  }
}

// ---- local writes ------------------------------------------------------------------

export function put(store, value) {
  return putMany(store, [value]);
}

/**
 * Writes the records in one transaction. Records of the synced stores get a fresh
 * `updatedAt` (the caller's objects carry it afterwards) and are recorded as the stored
 * state says (queued while signed in).
 */
export function putMany(store, values) {
  return writeMany(store, values, SYNCED.has(store) ? stamp() : null, true);
}

/**
 * The `updatedAt` of a record that a device made up by itself (its first book, the default
 * categories) and nobody has changed since: older than every real change, so that any copy
 * of the account, edited or not, wins over it in both directions of a sync. A local edit
 * stamps the record anew and makes it a real change like any other.
 */
export const SEEDED_AT = '1970-01-01T00:00:00.000Z';

/**
 * `putMany` for records the device makes up by itself: stamped `SEEDED_AT` instead of now,
 * and never queued (the next sign-in, `beginSession`, queues them with the rest).
 */
export function seedMany(store, values) {
  return writeMany(store, values, SEEDED_AT, false);
}

/**
 * Seeds the device in one transaction: `decide` gets the number of records in each of the four
 * synced stores ({books, entries, categories, parties}), read inside it, and gives null or what
 * to write: {books, categories} (lists, written as `seedMany` does; only into stores that hold
 * nothing, so seeding never writes over a record) and {settings} (an object of key and value).
 * Gives what was written, or null.
 */
export async function seedStore(decide) {
  let written = null;
  await write([...SYNCED, 'settings'], (tx, guard) => {
    const counts = {};
    let left = SYNCED.size;
    for (const store of SYNCED) {
      tx.objectStore(store).count().onsuccess = guard((ev) => {
        counts[store] = ev.target.result;
        if (--left > 0) return;
        const plan = decide(counts);
        if (!plan) return;
        for (const store of ['books', 'categories']) {
          const list = plan[store] ?? [];
          if (list.length && counts[store] !== 0) throw new Error(`Seeding would write over the ${store} stored.`);
          for (const r of takeNow(list)) tx.objectStore(store).add({ ...r, updatedAt: SEEDED_AT });
        }
        const rows = tx.objectStore('settings');
        for (const [key, value] of Object.entries(plan.settings ?? {})) rows.put(takeNow({ key, value }));
        written = plan;
      });
    }
  });
  return written;
}

async function writeMany(store, values, updatedAt, recorded) {
  if (updatedAt !== null) for (const v of values) v.updatedAt = updatedAt;
  const records = takeNow(values);
  const db = conn ?? (await openDB());
  const synced = recorded && SYNCED.has(store);
  let mode = null;
  await runTx(db, synced ? scopeOf(store) : [store], (tx, guard) => {
    const os = tx.objectStore(store);
    for (const r of records) os.put(r);
    if (!synced) return;
    readMode(tx, guard, (m) => {
      mode = m;
      for (const r of records) recordWrite(tx, guard, mode, store, r);
    });
  });
  if (mode?.send) notify();
}

export function del(store, key) {
  return delMany(store, [key]);
}

/**
 * Deletes the keys in one transaction; each deletion of a synced record is recorded as the
 * stored state says (queued while signed in, kept while signed out of an address), missing
 * keys too.
 */
export async function delMany(store, keys) {
  const now = stamp();
  const db = conn ?? (await openDB());
  const list = [...keys];
  let mode = null;
  await runTx(db, scopeOf(store), (tx, guard) => {
    const os = tx.objectStore(store);
    for (const k of list) os.delete(k);
    if (!SYNCED.has(store)) return;
    readMode(tx, guard, (m) => {
      mode = m;
      for (const k of list) recordDeletion(tx, mode, store, k, now);
    });
  });
  if (mode?.send) notify();
}

/**
 * Deletes a book with every entry and party of it in one transaction, so that a failure
 * part-way leaves all of them as they were. Records are read inside the transaction, so
 * one that arrived meanwhile goes too. Gives the number of entries deleted, or null, deleting
 * nothing, when no other book is stored (another tab deleted it meanwhile): the device keeps
 * at least one stored book; a book only shown for records whose own is gone does not count.
 */
export async function deleteBookWithRecords(bookId) {
  const now = stamp();
  const db = conn ?? (await openDB());
  const deleted = { entries: 0 };
  let mode = null;
  await runTx(db, scopeOf('books', ['entries', 'parties']), (tx, guard) => {
    const books = tx.objectStore('books');
    books.getAllKeys().onsuccess = guard((ev) => {
      if (!ev.target.result.some((k) => k !== bookId)) {
        deleted.entries = null;
        return;
      }
      readMode(tx, guard, (m) => {
        mode = m;
        for (const store of ['entries', 'parties']) {
          const os = tx.objectStore(store);
          os.index('bookId').getAllKeys(bookId).onsuccess = guard((ev2) => {
            for (const k of ev2.target.result) {
              os.delete(k);
              recordDeletion(tx, mode, store, k, now);
              if (store === 'entries') deleted.entries += 1;
            }
          });
        }
        books.delete(bookId);
        recordDeletion(tx, mode, 'books', bookId, now);
      });
    });
  });
  if (mode?.send) notify();
  return deleted.entries;
}

/**
 * Stores `book` (stamped and recorded like `put`) only when the store holds no book at all,
 * in one transaction: where a device has lost every book, recording something makes a real
 * book that every device gets. Gives whether it was written; false when another tab or a sync
 * stored a book meanwhile.
 */
export async function putFirstBook(book) {
  book.updatedAt = stamp();
  const [record] = takeNow([book]);
  const db = conn ?? (await openDB());
  let mode = null;
  let written = false;
  await runTx(db, scopeOf('books'), (tx, guard) => {
    const books = tx.objectStore('books');
    books.count().onsuccess = guard((ev) => {
      if (ev.target.result > 0) return;
      books.put(record);
      written = true;
      readMode(tx, guard, (m) => {
        mode = m;
        recordWrite(tx, guard, mode, 'books', record);
      });
    });
  });
  if (mode?.send) notify();
  return written;
}

/**
 * Writes `category` (stamped like `putMany`) and gives every entry of every book whose
 * category is exactly `oldName` the category's name, all in one transaction: the entries
 * are read inside it, so a rename never misses or undoes a change written meanwhile, and a
 * failure leaves the category and every entry as they were. Resolves with the number of
 * entries renamed; calls the listener once when the changes were queued.
 * With `before` (the category as the editor was given it) only what the edit changed is
 * written, onto the category as stored (`saveEdits`), and the entries renamed are those of
 * the stored name; when no such category is stored any more, nothing is written and the call
 * resolves with null.
 */
export async function renameCategory(category, oldName, before = null) {
  const now = stamp();
  category.updatedAt = now;
  const [record] = takeNow([category]);
  const changes = before ? fieldChanges(before, record) : null;
  const db = conn ?? (await openDB());
  const renamed = { count: 0 };
  let mode = null;
  const rename = (tx, guard, written, from) => {
    tx.objectStore('categories').put(written);
    recordWrite(tx, guard, mode, 'categories', written);
    if (written.name === from) return;
    const entries = tx.objectStore('entries');
    entries.getAll().onsuccess = guard((ev) => {
      for (const e of ev.target.result) {
        if (e.category !== from) continue;
        // The fields keep their order: `category` in place, `updatedAt` last when new.
        const copy = { ...e, category: written.name, updatedAt: now };
        entries.put(copy);
        recordWrite(tx, guard, mode, 'entries', copy);
        renamed.count += 1;
      }
    });
  };
  const gone = () => renamed.count === null;
  await runTx(
    db,
    scopeOf('categories', ['entries']),
    (tx, guard) => {
      readMode(tx, guard, (m) => {
        mode = m;
        if (!changes) {
          rename(tx, guard, record, oldName);
          return;
        }
        tx.objectStore('categories').get(record.id).onsuccess = guard((ev) => {
          const stored = ev.target.result;
          if (stored === undefined) {
            renamed.count = null;
            return;
          }
          rename(tx, guard, { ...withChanges(stored, changes), updatedAt: now }, stored.name);
        });
      });
    },
    { quiet: gone },
  );
  if (mode?.send && !gone()) notify();
  return renamed.count;
}

// ---- edits of records that may have changed meanwhile ------------------------------------
// A sheet or dialog can stay open while another tab, or a sync, changes or deletes the record
// it edits. Its save writes only the fields its user changed, onto the record as the save's
// own transaction reads it: the other change stays, and a record deleted meanwhile is not
// brought back (the caller tells the user).

/** Whether two stored values are equal as data: objects field by field, in any order. */
function sameValue(a, b) {
  if (Object.is(a, b)) return true;
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && sameValue(a[k], b[k]));
}

// Never an edit's own: the record's key, and the stamp that the store writes.
const NOT_EDITED = new Set(['id', 'updatedAt']);

/**
 * What an edit changed between the record it was given (`before`) and the one it would store
 * (`after`): {set, unset}. `set` holds, in `after`'s order, each field whose value differs
 * from `before`'s or that `before` lacks; `unset` names each field of `before` that `after`
 * lacks. `id` and `updatedAt` never count.
 */
function fieldChanges(before, after) {
  const set = {};
  const unset = [];
  for (const [k, v] of Object.entries(after)) {
    if (!NOT_EDITED.has(k) && !(Object.hasOwn(before, k) && sameValue(before[k], v))) set[k] = v;
  }
  for (const k of Object.keys(before)) if (!NOT_EDITED.has(k) && !Object.hasOwn(after, k)) unset.push(k);
  return { set, unset };
}

/**
 * `stored` with `changes` (`fieldChanges`) made, as a new record: its fields keep their order
 * and a changed one its place; a new field goes after the others and an unset one goes.
 */
function withChanges(stored, { set, unset }) {
  const next = { ...stored, ...set };
  for (const k of unset) delete next[k];
  return next;
}

const changesNothing = ({ set, unset }) => unset.length === 0 && Object.keys(set).length === 0;

/**
 * Saves edits of records of a synced `store`, each {before, after}: the record as the editor
 * was given it, and as the editor would store it (same `id`). In one transaction each record
 * is read as stored, gets exactly the fields that `after` changes from `before`, and is
 * stamped and recorded like any write; a record the edit left as it was is not written. Gives,
 * per edit in order, the record as now stored, or null where none of that id is stored any
 * more (deleted meanwhile): nothing is written for it.
 */
export async function saveEdits(store, edits) {
  const now = stamp();
  const list = takeNow(edits.map(({ before, after }) => ({ id: after.id, changes: fieldChanges(before, after) })));
  const db = conn ?? (await openDB());
  const saved = list.map(() => null);
  let wrote = false;
  let mode = null;
  await runTx(
    db,
    scopeOf(store),
    (tx, guard) => {
      readMode(tx, guard, (m) => {
        mode = m;
        const os = tx.objectStore(store);
        list.forEach(({ id, changes }, i) => {
          os.get(id).onsuccess = guard((ev) => {
            const stored = ev.target.result;
            if (stored === undefined) return;
            if (changesNothing(changes)) {
              saved[i] = stored;
              return;
            }
            const record = { ...withChanges(stored, changes), updatedAt: now };
            os.put(record);
            recordWrite(tx, guard, mode, store, record);
            saved[i] = record;
            wrote = true;
          });
        });
      });
    },
    { quiet: () => !wrote },
  );
  if (wrote && mode?.send) notify();
  return saved;
}

/** `saveEdits` of one record: the record as now stored, or null when it is stored no more. */
export async function saveEdit(store, before, after) {
  return (await saveEdits(store, [{ before, after }]))[0];
}

export async function setSetting(key, value) {
  const row = takeNow({ key, value });
  return write(['settings'], (tx) => {
    tx.objectStore('settings').put(row);
  });
}

// ---- whole-store operations ----------------------------------------------------------

/**
 * Loads backup data. Replace mode empties each synced store first (queueing deletions of
 * the local records the data lacks while signed in, or keeping them while signed out of an
 * address); merge mode keeps local records the data lacks. Every incoming record is stamped
 * now and recorded like a write; settings rows the data does not name stay, and the outbox
 * is never cleared.
 */
export async function importAll(data, { replace = false } = {}) {
  const now = stamp();
  const lists = {};
  for (const store of SYNCED) {
    lists[store] = Array.isArray(data?.[store]) ? data[store] : [];
    for (const r of lists[store]) r.updatedAt = now;
  }
  const settings = data?.settings && typeof data.settings === 'object' ? data.settings : {};
  const taken = takeNow({ lists, settings });
  let mode = null;
  await write(STORES, (tx, guard) => {
    // Read first: the data's own settings rows are written after it, and the replaced
    // stores' keys below are answered after it.
    readMode(tx, guard, (m) => {
      mode = m;
      for (const store of SYNCED) {
        for (const r of taken.lists[store]) recordWrite(tx, guard, mode, store, r);
      }
    });
    for (const store of SYNCED) {
      const incoming = taken.lists[store];
      const os = tx.objectStore(store);
      if (replace) {
        const ids = new Set(incoming.map((r) => r?.id));
        // Requests run in the order they are made: these keys are read before the clear.
        os.getAllKeys().onsuccess = guard((ev) => {
          for (const k of ev.target.result) if (!ids.has(k)) recordDeletion(tx, mode, store, k, now);
        });
        os.clear();
      }
      for (const r of incoming) os.put(r);
    }
    const rows = tx.objectStore('settings');
    for (const [key, value] of Object.entries(taken.settings)) rows.put({ key, value });
  });
  if (mode?.send) notify();
}

/** Clears all six stores (the device is then signed in to nothing); the listener stays. */
export function wipeAll() {
  return write(STORES, (tx) => {
    for (const s of STORES) tx.objectStore(s).clear();
  });
}

/**
 * Drops the rows that were sent, except those that changed meanwhile (a newer write or
 * a deletion replaced them): a row goes only when its `updatedAt` and `deleted` still match.
 */
export function clearOutbox(sent) {
  // Only the outbox changes, which no tab shows.
  return write(['outbox'], (tx, guard) => clearRows(tx, guard, sent), { quiet: true });
}

function clearRows(tx, guard, sent) {
  const os = tx.objectStore('outbox');
  for (const s of sent) {
    os.get(s.key).onsuccess = guard((ev) => {
      const cur = ev.target.result;
      if (cur && cur.updatedAt === s.updatedAt && cur.deleted === s.deleted) os.delete(s.key);
    });
  }
}

/** Queues every synced record (used at sign-in), stamping records that have no `updatedAt`. */
export function queueEverything() {
  const now = stamp();
  return write([...SYNCED, 'outbox'], (tx, guard) => queueAll(tx, guard, now));
}

function queueAll(tx, guard, now) {
  for (const store of SYNCED) {
    const os = tx.objectStore(store);
    os.getAll().onsuccess = guard((ev) => {
      for (const r of ev.target.result) {
        if (!r.updatedAt) {
          r.updatedAt = now;
          os.put(r);
        }
        queue(tx, store, r.id, r.updatedAt, false, r);
      }
    });
  }
}

/**
 * Signs the store in to `account` ({email, name, token}, stored as given) in one transaction:
 * of the rows waiting in the outbox only those of this very address stay (deletions kept since
 * signing out of it, or changes of a session of it that another tab holds), as plain rows;
 * rows kept for another address, for none, or queued for another account that is stored go.
 * Then the account, a cursor of 0 and every synced record are stored and queued, and the
 * address signed out of is forgotten. Addresses are compared exactly as the server gave them.
 * `deviceKey`, when given, becomes the device's key for the address (`DEVICE_KEYS_KEY`).
 */
export function beginSession(account, deviceKey = null) {
  const now = stamp();
  const next = takeNow(account);
  return write([...SYNCED, 'outbox', 'settings'], (tx, guard) => {
    const rows = tx.objectStore('settings');
    const outbox = tx.objectStore('outbox');
    const signedIn = rows.get(ACCOUNT_KEY);
    const left = rows.get(SIGNED_OUT_KEY);
    const keys = rows.get(DEVICE_KEYS_KEY);
    outbox.getAll().onsuccess = guard((ev) => {
      const stored = signedIn.result?.value;
      // A row without `keptFor` belongs to the account stored, else (rows an earlier page kept
      // while signed out) to the address signed out of.
      const owner = isAccount(stored) ? stored.email : left.result?.value;
      for (const row of ev.target.result) {
        const kept = Object.hasOwn(row, 'keptFor');
        const to = kept ? row.keptFor : owner;
        if (!isAddress(to) || to !== next.email) outbox.delete(row.key);
        else if (kept) {
          const { keptFor, ...plain } = row;
          outbox.put(plain);
        }
      }
      rows.put({ key: ACCOUNT_KEY, value: next });
      if (typeof deviceKey === 'string' && deviceKey !== '' && isAddress(next.email)) {
        const known = keys.result?.value;
        const value = { ...(isKeyList(known) ? known : {}), [next.email]: deviceKey };
        rows.put({ key: DEVICE_KEYS_KEY, value });
      }
      rows.put({ key: 'syncCursor', value: 0 });
      rows.delete('lastSync');
      rows.delete(SIGNED_OUT_KEY);
      queueAll(tx, guard, now);
    });
  });
}

/**
 * Ends the stored session in one transaction, only when it is the caller's: the stored
 * account's token is `token`, or, with `address`, no account is stored and the device is
 * signed out of `address` (an account deleted after a refused token signed the device out).
 * Deletes the session's settings. With `keepFor` (an address) the device is then signed out
 * of it: the unsent deletions are kept for it and every other row goes (its record is still
 * here for the next sign-in to send); without, the address is forgotten and every row goes.
 * `wipe` clears every store as well, but only when nothing waits in the outbox for the
 * stored account: a change saved while the sign-out ran (in this tab or another) would be
 * lost, so then the device is signed out of the account's address keeping its data instead.
 * Gives "ended", "wiped", "kept" (a wipe that found changes waiting), or "other", changing
 * nothing, when the store holds another state (another tab signed out, or in to another
 * account, meanwhile).
 */
export async function endSession({ token, address = null, keepFor = null, wipe = false }) {
  let outcome = 'other';
  await write(wipe ? STORES : ['settings', 'outbox'], (tx, guard) => {
    const rows = tx.objectStore('settings');
    const outbox = tx.objectStore('outbox');
    const signedIn = rows.get(ACCOUNT_KEY);
    const left = rows.get(SIGNED_OUT_KEY);
    // The last look at the outbox, in the transaction that would clear it.
    outbox.count().onsuccess = guard((ev) => {
      const stored = signedIn.result?.value;
      const ours = isAccount(stored) ? stored.token === token : isAddress(address) && left.result?.value === address;
      if (!ours) return;
      const waiting = isAccount(stored) && ev.target.result > 0;
      const keep = wipe && waiting ? stored.email : keepFor;
      outcome = wipe ? (waiting ? 'kept' : 'wiped') : 'ended';
      for (const key of SESSION_KEYS) rows.delete(key);
      if (!isAddress(keep)) {
        rows.delete(SIGNED_OUT_KEY);
        if (wipe && !waiting) for (const s of STORES) tx.objectStore(s).clear();
        else outbox.clear();
        return;
      }
      rows.put({ key: SIGNED_OUT_KEY, value: keep });
      outbox.getAll().onsuccess = guard((ev2) => {
        for (const row of ev2.target.result) {
          if (row.deleted === true) outbox.put({ ...row, keptFor: keep });
          else outbox.delete(row.key);
        }
      });
    });
  });
  return outcome;
}

/**
 * Applies the server's changes, newest `updatedAt` winning (the server's copy on a tie),
 * and gives how many records changed. A change loses to a newer row waiting in the
 * outbox; a remote deletion otherwise always removes the local record. Nothing is
 * queued and the listener is not called, so applied changes never go back, with one
 * exception: a book whose deletion would leave entries or parties here without their book
 * is kept (`settleDeletedBooks`). `sent` is the outbox rows that went up in the same
 * exchange as `changes` (none when left out); `more` says whether the server holds further
 * changes after these (so by default another page may still follow).
 */
export async function applyRemote(changes, sent = [], { more = true } = {}) {
  const result = { count: 0, kept: 0 };
  await write([...SYNCED, 'outbox', 'settings'], (tx, guard) => applyChanges(tx, guard, changes, sent, more, result), {
    quiet: () => result.count === 0,
  });
  // The kept books wait in the outbox: the usual delayed sync sends them.
  if (result.kept > 0) notify();
  return result.count;
}

/**
 * Stores one sync answer for the session of `token`, in one transaction: the `sent` rows
 * leave the outbox (`clearOutbox`), `changes` are applied (`applyRemote`, `more` being the
 * answer's flag that further changes wait on the server) and `cursor` is kept. Gives the
 * number of records changed, or null, storing nothing, when the store no longer holds that
 * session: another tab signed out, or in to another account, while the answer was on its
 * way, and that account's outbox and cursor are not this answer's.
 */
export async function storeAnswer({ token, sent, changes, cursor, more = false }) {
  const result = { count: 0, kept: 0 };
  let ours = false;
  await write([...SYNCED, 'outbox', 'settings'], (tx, guard) => {
    const rows = tx.objectStore('settings');
    rows.get(ACCOUNT_KEY).onsuccess = guard((ev) => {
      const stored = ev.target.result?.value;
      if (!isAccount(stored) || stored.token !== token) return;
      ours = true;
      clearRows(tx, guard, sent);
      applyChanges(tx, guard, changes, sent, more, result);
      rows.put({ key: 'syncCursor', value: cursor });
    });
    // An answer that changed no record moved only the outbox and the cursor, which no tab shows.
  }, { quiet: () => result.count === 0 });
  if (!ours) return null;
  if (result.kept > 0) notify();
  return result.count;
}

function applyChanges(tx, guard, changes, sent, more, result) {
  const sentWrites = new Set();
  for (const row of sent) if (row && row.deleted !== true) sentWrites.add(row.key);
  // The local copy of each book that a change of this batch deleted, with the deletion's stamp.
  const deletedBooks = new Map();
  const outbox = tx.objectStore('outbox');
  let i = 0;
  // One change at a time: a later change of the same record must see the earlier one.
  const next = () => {
    while (i < changes.length) {
      const c = changes[i++];
      if (!c || !SYNCED.has(c.store) || typeof c.id !== 'string') continue;
      outbox.get(c.store + ':' + c.id).onsuccess = guard((ev) => {
        const waiting = ev.target.result;
        if (waiting && waiting.updatedAt > c.updatedAt) return next();
        const os = tx.objectStore(c.store);
        os.get(c.id).onsuccess = guard((ev2) => {
          const local = ev2.target.result;
          if (c.deleted === true) {
            if (local !== undefined) {
              os.delete(c.id);
              result.count++;
              if (c.store === 'books') deletedBooks.set(c.id, { book: local, at: c.updatedAt });
            }
          } else if (
            c.data && typeof c.data === 'object' &&
            !(local && local.updatedAt && local.updatedAt > c.updatedAt)
          ) {
            os.put({ ...c.data, id: c.id, updatedAt: c.updatedAt });
            result.count++;
          }
          next();
        });
      });
      return;
    }
    settleDeletedBooks(tx, guard, deletedBooks, sentWrites, !more, () => {
      result.kept++;
      result.count++;
    });
  };
  next();
}

/**
 * The setting that holds the books deleted by the server's changes while further changes may
 * still wait on the server: [{id, book: the local copy, at: the deletion's stamp}], in the
 * order the deletions came. Never synced; a sync's last page settles them.
 */
const DELETED_BOOKS_KEY = 'deletedBooks';

/**
 * Keeps books that a remote deletion removed while records of them are still here. The device
 * that deletes a book deletes, with the same stamp, every entry and party of it that it holds,
 * so the deletion covers exactly those, and their own deletions may come on a later page of the
 * answer. So the books deleted by this page join those of earlier pages (kept in the settings,
 * so an interrupted sync goes on where it stopped), and once the last page is applied (`last`)
 * each of them that is still missing is kept when any entry or party of it is left here: one
 * the deleting device never saw, or one changed here since. Before the last page a book is kept
 * only where that is already certain:
 *   - a record of it was written after the deletion (`updatedAt` later than the deletion's), or
 *   - a record of it went up in this very exchange and is still here: had the server held it
 *     deleted, the answer would have carried that deletion, so the server keeps it as it is.
 * A kept book is written again as it was and queued, so that it comes back on every device
 * together with those records; a record that the deletion did cover stays deleted. Its stamp
 * is the deletion's plus one millisecond: later than the deletion, so it wins over it on the
 * server, and the same on every device that keeps the book, so the server takes a second copy
 * as a repeat instead of a newer change that has to go round once more. A book written again
 * by a later change is no longer missing and is left as it is. Records left without a book in
 * any other way are shown in a recovered book (app.js) rather than hidden. `onKept` is called
 * once per book kept.
 */
function settleDeletedBooks(tx, guard, deletedBooks, sentWrites, last, onKept) {
  const rows = tx.objectStore('settings');
  rows.get(DELETED_BOOKS_KEY).onsuccess = guard((ev) => {
    const earlier = Array.isArray(ev.target.result?.value) ? ev.target.result.value : [];
    const waiting = new Map();
    for (const d of earlier) if (d && typeof d.id === 'string') waiting.set(d.id, d);
    // A later deletion of the same book replaces the earlier one.
    for (const [id, { book, at }] of deletedBooks) {
      waiting.delete(id);
      waiting.set(id, { id, book, at });
    }
    if (waiting.size === 0) return;
    const left = [];
    let pending = waiting.size;
    const done = () => {
      if (--pending > 0) return;
      if (left.length) rows.put({ key: DELETED_BOOKS_KEY, value: left });
      else rows.delete(DELETED_BOOKS_KEY);
    };
    for (const d of waiting.values()) {
      settleBook(tx, guard, d, sentWrites, last, (verdict) => {
        if (verdict === 'kept') onKept();
        else if (verdict === 'open') left.push(d);
        done();
      });
    }
  });
}

/**
 * Settles one deleted book `d` ({id, book, at}): gives 'kept' when it was written again, 'open'
 * when it waits for a later page, 'gone' when it stays deleted or came back by itself.
 */
function settleBook(tx, guard, { id, book, at }, sentWrites, last, then) {
  const books = tx.objectStore('books');
  books.get(id).onsuccess = guard((ev) => {
    if (ev.target.result !== undefined) return then('gone');
    const uncovered = (store, r) => asStamp(r.updatedAt) > asStamp(at) || sentWrites.has(store + ':' + r.id);
    let reads = 2;
    let held = false;
    let certain = false;
    for (const store of ['entries', 'parties']) {
      tx.objectStore(store).index('bookId').getAll(id).onsuccess = guard((ev2) => {
        const records = ev2.target.result;
        held ||= records.length > 0;
        certain ||= records.some((r) => uncovered(store, r));
        if (--reads > 0) return;
        if (!(certain || (last && held))) return then(last ? 'gone' : 'open');
        const after = justAfter(at);
        const record = { ...book, updatedAt: after };
        books.put(record);
        queue(tx, 'books', id, after, false, record);
        then('kept');
      });
    }
  });
}

/** The stamp one millisecond after `at`; a fresh stamp when `at` reads as no time. */
function justAfter(at) {
  const ms = Date.parse(asStamp(at));
  return Number.isFinite(ms) ? new Date(ms + 1).toISOString() : stamp();
}

/** A stamp as text; anything else (a damaged record) compares as the oldest. */
const asStamp = (value) => (typeof value === 'string' ? value : '');

/** Asks the browser to keep the data under storage pressure; never fails. */
export async function persist() {
  try {
    const storage = globalThis.navigator?.storage;
    if (!storage || typeof storage.persist !== 'function') return;
    if (typeof storage.persisted === 'function' && (await storage.persisted())) return;
    await storage.persist();
  } catch {
    // the answer is never needed
  }
}
