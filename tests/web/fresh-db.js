// Test support: a fresh, empty IndexedDB (fake-indexeddb) and a fresh copy of a page module
// that opens it. The store module opens its database once per load, so each test loads
// its own copy through a distinct query string.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';

let loads = 0;

/** Replaces the global indexedDB by an empty one and loads `web/js/<name>` anew. */
export async function freshModule(name) {
  globalThis.indexedDB = new IDBFactory();
  return import(new URL(`../../web/js/${name}?fresh=${++loads}`, import.meta.url).href);
}

/** Promise of an IndexedDB request's result. */
export function req(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

/** Writes records straight into a store, bypassing the page's stamping and tracking. */
export async function rawPut(db, store, records) {
  const tx = db.transaction(store, 'readwrite');
  for (const r of records) tx.objectStore(store).put(r);
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onabort = () => reject(tx.error);
  });
}

/** Lets the clock move on, so that the next stamp is later than the last one. */
export const nextMillisecond = () => new Promise((resolve) => setTimeout(resolve, 2));
