// The page's store: one IndexedDB database holding every ledger record on the device.
// Each write call is exactly one transaction; while tracking is on, changes of the synced
// stores are queued in the outbox inside that same transaction, so both commit or neither.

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
 * `seedsRestamped` records that the one-time re-stamping of early seeds ran (app.js).
 * @typedef {object} SettingsRow
 * @property {'currency'|'theme'|'pin'|'lastBackup'|'backupSnooze'|'lastMode'|'accountBannerOff'|'activeBookId'|'account'|'syncCursor'|'lastSync'|'signedOutOf'|'seedsRestamped'} key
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
 */

let dbPromise = null;
// The connection once it is open: writes then make their requests within the call itself,
// so what is stored is the caller's record as it was at the call.
let conn = null;
let tracking = false;
// While signed out of an account whose data this device kept: deletions of synced records
// wait in the outbox for the next sign-in to that account (nothing sends them meanwhile).
let keepingDeletions = false;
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
 * error rather than an uncaught one.
 */
async function runTx(db, names, fill) {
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
  return result;
}

/**
 * Runs `fill` in one readwrite transaction over `names`: at once when the database is open,
 * else once it has opened.
 */
async function write(names, fill) {
  return runTx(conn ?? (await openDB()), names, fill);
}

/**
 * What a write stores of the caller's values: the values themselves when the database is
 * open (their requests are made within the call), else copies taken now, so that a caller
 * changing its objects after the call changes nothing stored.
 */
function takeNow(values) {
  return conn ? values : structuredClone(values);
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

// ---- tracking ----------------------------------------------------------------------

/** Turns tracking on or off; a given listener replaces the current one. */
export function setTracking(on, listener) {
  tracking = !!on;
  if (typeof listener === 'function') onLocalChange = listener;
}

/**
 * Keeps deletions of synced records in the outbox while tracking is off: set while the device
 * is signed out of an account whose data it kept, so that what the user deletes meanwhile
 * reaches that account at the next sign-in to it (whose `queueEverything` adds the records
 * that exist). A write of a record drops its kept deletion: the record is there again.
 * Nothing is sent and no listener is called for these rows.
 */
export function setKeepingDeletions(on) {
  keepingDeletions = !!on;
}

function touched(store) {
  return tracking && SYNCED.has(store);
}

/** Whether deletions in `store` go into the outbox: while tracked, or kept for a later sign-in. */
function deletionsQueued(store) {
  return (tracking || keepingDeletions) && SYNCED.has(store);
}

/** Whether a write in `store` must drop a kept deletion of the same record. */
function keptDeletionsDropped(store) {
  return !tracking && keepingDeletions && SYNCED.has(store);
}

/**
 * Drops the record's outbox row when it is a kept deletion. Any other row was queued by
 * another tab of this device that has signed in since, and still has to go up.
 */
function dropKeptDeletion(tx, guard, store, id) {
  const outbox = tx.objectStore('outbox');
  const key = store + ':' + id;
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

function queue(tx, store, id, updatedAt, deleted, data) {
  tx.objectStore('outbox').put({ key: store + ':' + id, store, id, updatedAt, deleted, data });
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

export function getOutbox() {
  return getAll('outbox');
}

/**
 * The distinct `bookId` values of the entries and parties, each once, in key order. Walks the
 * two `bookId` indexes one value at a time, never their records, so a book of 100,000
 * entries costs one step; used to find records whose book is gone.
 */
export async function bookIdsInUse() {
  const db = await openDB();
  const tx = db.transaction(['entries', 'parties'], 'readonly');
  const done = txDone(tx);
  const ids = new Set();
  for (const store of ['entries', 'parties']) {
    const req = tx.objectStore(store).index('bookId').openKeyCursor(null, 'nextunique');
    req.onsuccess = () => {
      const cursor = req.result;
      if (!cursor) return;
      ids.add(cursor.key);
      cursor.continue();
    };
  }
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
 * `updatedAt` (the caller's objects carry it afterwards); while tracked, each is queued.
 */
export function putMany(store, values) {
  return writeMany(store, values, SYNCED.has(store) ? stamp() : null);
}

/**
 * The `updatedAt` of a record that a device made up by itself (its first book, the default
 * categories) and nobody has changed since: older than every real change, so that any copy
 * of the account, edited or not, wins over it in both directions of a sync. A local edit
 * stamps the record anew and makes it a real change like any other.
 */
export const SEEDED_AT = '1970-01-01T00:00:00.000Z';

/** `putMany` for records the device makes up by itself: stamped `SEEDED_AT` instead of now. */
export function seedMany(store, values) {
  return writeMany(store, values, SEEDED_AT);
}

async function writeMany(store, values, updatedAt) {
  if (updatedAt !== null) for (const v of values) v.updatedAt = updatedAt;
  const records = takeNow(values);
  const db = conn ?? (await openDB());
  const tracked = touched(store);
  const dropKept = keptDeletionsDropped(store);
  await runTx(db, tracked || dropKept ? [store, 'outbox'] : [store], (tx, guard) => {
    const os = tx.objectStore(store);
    for (const r of records) {
      os.put(r);
      if (tracked) queue(tx, store, r.id, r.updatedAt, false, r);
      else if (dropKept) dropKeptDeletion(tx, guard, store, r.id);
    }
  });
  if (touched(store)) notify();
}

export function del(store, key) {
  return delMany(store, [key]);
}

/**
 * Deletes the keys in one transaction; while tracked (or while deletions are kept for a later
 * sign-in), each deletion is queued, missing keys too.
 */
export async function delMany(store, keys) {
  const now = stamp();
  const db = conn ?? (await openDB());
  const queued = deletionsQueued(store);
  await runTx(db, queued ? [store, 'outbox'] : [store], (tx) => {
    const os = tx.objectStore(store);
    for (const k of keys) {
      os.delete(k);
      if (queued) queue(tx, store, k, now, true, null);
    }
  });
  if (touched(store)) notify();
}

/**
 * Deletes a book with every entry and party of it in one transaction, so that a failure
 * part-way leaves all of them as they were. Records are read inside the transaction, so
 * one that arrived meanwhile goes too. Gives the number of entries deleted.
 */
export async function deleteBookWithRecords(bookId) {
  const now = stamp();
  const db = conn ?? (await openDB());
  const queued = deletionsQueued('books');
  const scope = queued ? ['books', 'entries', 'parties', 'outbox'] : ['books', 'entries', 'parties'];
  const deleted = { entries: 0 };
  await runTx(db, scope, (tx, guard) => {
    for (const store of ['entries', 'parties']) {
      const os = tx.objectStore(store);
      os.index('bookId').getAllKeys(bookId).onsuccess = guard((ev) => {
        for (const k of ev.target.result) {
          os.delete(k);
          if (queued) queue(tx, store, k, now, true, null);
          if (store === 'entries') deleted.entries += 1;
        }
      });
    }
    tx.objectStore('books').delete(bookId);
    if (queued) queue(tx, 'books', bookId, now, true, null);
  });
  if (touched('books')) notify();
  return deleted.entries;
}

/**
 * Writes `category` (stamped like `putMany`) and gives every entry of every book whose
 * category is exactly `oldName` the category's name, all in one transaction: the entries
 * are read inside it, so a rename never misses or undoes a change written meanwhile, and a
 * failure leaves the category and every entry as they were. Resolves with the number of
 * entries renamed; calls the listener once when tracked.
 */
export async function renameCategory(category, oldName) {
  const now = stamp();
  category.updatedAt = now;
  const [record] = takeNow([category]);
  const db = conn ?? (await openDB());
  const tracked = touched('categories');
  const renamed = { count: 0 };
  const scope = tracked ? ['categories', 'entries', 'outbox'] : ['categories', 'entries'];
  await runTx(db, scope, (tx, guard) => {
    tx.objectStore('categories').put(record);
    if (tracked) queue(tx, 'categories', record.id, now, false, record);
    const entries = tx.objectStore('entries');
    entries.getAll().onsuccess = guard((ev) => {
      for (const e of ev.target.result) {
        if (e.category !== oldName) continue;
        // The fields keep their order: `category` in place, `updatedAt` last when new.
        const copy = { ...e, category: record.name, updatedAt: now };
        entries.put(copy);
        if (tracked) queue(tx, 'entries', copy.id, now, false, copy);
        renamed.count += 1;
      }
    });
  });
  if (touched('categories')) notify();
  return renamed.count;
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
 * the local records the data lacks while tracking, or keeping them while deletions are kept
 * for a later sign-in); merge mode keeps local records the data lacks. Every incoming record
 * is stamped now and queued; settings rows the data does not name stay, and the outbox is
 * never cleared.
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
  await write(STORES, (tx, guard) => {
    for (const store of SYNCED) {
      const incoming = taken.lists[store];
      const os = tx.objectStore(store);
      const tracked = touched(store);
      const kept = keptDeletionsDropped(store);
      if (replace) {
        if (deletionsQueued(store)) {
          const ids = new Set(incoming.map((r) => r?.id));
          // Requests run in the order they are made: these keys are read before the clear.
          os.getAllKeys().onsuccess = guard((ev) => {
            for (const k of ev.target.result) if (!ids.has(k)) queue(tx, store, k, now, true, null);
          });
        }
        os.clear();
      }
      for (const r of incoming) {
        os.put(r);
        if (tracked) queue(tx, store, r.id, r.updatedAt, false, r);
        else if (kept) dropKeptDeletion(tx, guard, store, r.id);
      }
    }
    const rows = tx.objectStore('settings');
    for (const [key, value] of Object.entries(taken.settings)) rows.put({ key, value });
  });
  if (tracking) notify();
}

/** Clears all six stores; tracking and the listener stay as they are. */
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
  return write(['outbox'], (tx, guard) => {
    const os = tx.objectStore('outbox');
    for (const s of sent) {
      os.get(s.key).onsuccess = guard((ev) => {
        const cur = ev.target.result;
        if (cur && cur.updatedAt === s.updatedAt && cur.deleted === s.deleted) os.delete(s.key);
      });
    }
  });
}

/** Queues every synced record (used at sign-in), stamping records that have no `updatedAt`. */
export function queueEverything() {
  const now = stamp();
  return write([...SYNCED, 'outbox'], (tx, guard) => {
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
  });
}

/**
 * Applies the server's changes, newest `updatedAt` winning (the server's copy on a tie),
 * and gives how many records changed. A change loses to a newer row waiting in the
 * outbox; a remote deletion otherwise always removes the local record. Nothing is
 * queued and the listener is not called, so applied changes never go back, with one
 * exception: a book whose deletion left behind entries or parties that it cannot have
 * covered is kept (`keptBooks`). `sent` is the outbox rows that went up in the same
 * exchange as `changes` (none when left out).
 */
export async function applyRemote(changes, sent = []) {
  let count = 0;
  let kept = 0;
  const sentWrites = new Set();
  for (const row of sent) if (row && row.deleted !== true) sentWrites.add(row.key);
  // The local copy of each book that a change of this batch deleted, with the deletion's stamp.
  const deletedBooks = new Map();
  await write([...SYNCED, 'outbox'], (tx, guard) => {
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
                count++;
                if (c.store === 'books') deletedBooks.set(c.id, { book: local, at: c.updatedAt });
              }
            } else if (
              c.data && typeof c.data === 'object' &&
              !(local && local.updatedAt && local.updatedAt > c.updatedAt)
            ) {
              os.put({ ...c.data, id: c.id, updatedAt: c.updatedAt });
              count++;
              if (c.store === 'books') deletedBooks.delete(c.id);
            }
            next();
          });
        });
        return;
      }
      keptBooks(tx, guard, deletedBooks, sentWrites, () => {
        kept++;
      });
    };
    next();
  });
  // The kept books wait in the outbox: the usual delayed sync sends them.
  if (kept > 0 && tracking) notify();
  return count;
}

/**
 * Keeps books that a remote deletion removed but that still hold records it cannot have
 * covered. The device that deletes a book deletes, with the same stamp, every entry and party
 * of it that it holds, so the deletion covers exactly those; what is left here once the whole
 * batch is applied is either one whose own deletion has not arrived yet (a later page of the
 * answer) or one the deleting device never saw. Only the second kind keeps the book, and only
 * where that is certain:
 *   - the record was written after the deletion (`updatedAt` later than the deletion's), or
 *   - it went up in this very exchange and is still here: had the server held it deleted, the
 *     answer would have carried that deletion, so the server keeps it as it is.
 * Such a book is written again as it was and queued, so that it comes back on every device
 * together with those records; a record that the deletion did cover stays deleted. Its stamp
 * is the deletion's plus one millisecond: later than the deletion, so it wins over it on the
 * server, and the same on every device that keeps the book, so the server takes a second copy
 * as a repeat instead of a newer change that has to go round once more. Records left without
 * a book in any other way are shown in a recovered book (app.js) rather than hidden. `onKept`
 * is called once per book kept.
 */
function keptBooks(tx, guard, deletedBooks, sentWrites, onKept) {
  for (const [id, { book, at }] of deletedBooks) {
    const uncovered = (store, r) => asStamp(r.updatedAt) > asStamp(at) || sentWrites.has(store + ':' + r.id);
    let pending = 2;
    let keep = false;
    for (const store of ['entries', 'parties']) {
      tx.objectStore(store).index('bookId').getAll(id).onsuccess = guard((ev) => {
        keep ||= ev.target.result.some((r) => uncovered(store, r));
        if (--pending > 0 || !keep) return;
        const after = justAfter(at);
        const record = { ...book, updatedAt: after };
        tx.objectStore('books').put(record);
        queue(tx, 'books', id, after, false, record);
        onKept();
      });
    }
  }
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
