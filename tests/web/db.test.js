// Unit tests of the page's store on fake-indexeddb: upgrade, stamping, outbox tracking,
// sending and applying changes, import and failure atomicity. Each test gets an empty
// database and its own copy of the module (fresh-db.js).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { freshModule, rawPut, req, nextMillisecond } from './fresh-db.js';

const fresh = () => freshModule('db.js');
const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const ADDRESS = 'asha@example.com';

const ACCOUNT = { email: ADDRESS, name: 'Asha', token: 't1' };

/** The device signed in, as the sync module stores it; a given listener replaces the store's. */
async function signIn(store, listener) {
  await store.setSetting('account', ACCOUNT);
  store.setChangeListener(listener);
}

/** The device signed out (no account stored); a given listener replaces the store's. */
async function signOutOf(store, listener) {
  await store.del('settings', 'account');
  store.setChangeListener(listener);
}

const entry = (id, extra = {}) => ({ id, bookId: 'b1', createdAt: '2025-01-01T00:00:00.000Z', type: 'out', amount: 100, date: '2025-01-01', ...extra });

describe('opening and upgrading', () => {
  test('a new database gets all six stores with their keys and both plain indexes', async () => {
    const store = await fresh();
    const db = await store.openDB();
    assert.equal(db.name, 'dayfold');
    assert.equal(db.version, 2);
    assert.deepEqual([...db.objectStoreNames].sort(), [...store.STORES].sort());
    const tx = db.transaction(store.STORES);
    const keys = Object.fromEntries(store.STORES.map((s) => [s, tx.objectStore(s).keyPath]));
    assert.deepEqual(keys, { books: 'id', entries: 'id', categories: 'id', parties: 'id', settings: 'key', outbox: 'key' });
    for (const s of store.STORES) {
      const os = tx.objectStore(s);
      assert.equal(os.autoIncrement, false);
      const expected = s === 'entries' || s === 'parties' ? ['bookId'] : [];
      assert.deepEqual([...os.indexNames], expected, s);
      for (const name of expected) {
        const ix = os.index(name);
        assert.deepEqual([ix.keyPath, ix.unique, ix.multiEntry], ['bookId', false, false]);
      }
    }
  });

  test('a version-1 database gains only the outbox and keeps its records', async () => {
    const store = await fresh();
    const open1 = indexedDB.open('dayfold', 1);
    open1.onupgradeneeded = () => {
      const db = open1.result;
      db.createObjectStore('books', { keyPath: 'id' });
      db.createObjectStore('entries', { keyPath: 'id' }).createIndex('bookId', 'bookId');
      db.createObjectStore('categories', { keyPath: 'id' });
      db.createObjectStore('parties', { keyPath: 'id' }).createIndex('bookId', 'bookId');
      db.createObjectStore('settings', { keyPath: 'key' });
    };
    const v1 = await req(open1);
    await rawPut(v1, 'books', [{ id: 'b1', name: 'Shop', opening: 500 }]);
    await rawPut(v1, 'entries', [entry('e1'), entry('e2', { bookId: 'b2' })]);
    await rawPut(v1, 'settings', [{ key: 'pin', value: { salt: 's', hash: 'h' } }]);
    v1.close();

    const db = await store.openDB();
    assert.equal(db.version, 2);
    assert.deepEqual([...db.objectStoreNames].sort(), [...store.STORES].sort());
    assert.deepEqual(await store.getAll('books'), [{ id: 'b1', name: 'Shop', opening: 500 }]);
    assert.deepEqual((await store.getAll('entries', 'bookId', 'b1')).map((e) => e.id), ['e1']);
    assert.deepEqual(await store.getSetting('pin'), { salt: 's', hash: 'h' });
    assert.deepEqual(await store.getOutbox(), []);
  });

  test('every call gives the same connection from one open', async () => {
    const store = await fresh();
    const [a, b] = await Promise.all([store.openDB(), store.openDB()]);
    assert.equal(a, b);
    assert.equal(store.openDB(), store.openDB());
  });

  test('a blocked open fails every store call with the blocked message, also after the other page lets go', async () => {
    const store = await fresh();
    const older = await req(indexedDB.open('dayfold', 1)); // an older page that keeps its connection
    const message = 'Close other tabs of Dayfold and try again.';
    await assert.rejects(store.openDB(), { message });
    await assert.rejects(store.getAll('books'), { message });
    older.close(); // the upgrade now completes, but the page has given up until it reloads
    await nextMillisecond();
    await assert.rejects(store.put('books', { id: 'b1' }), { message });
    await assert.rejects(store.getSetting('theme', 'system'), { message });
  });

  test('an open that the platform refuses fails every later call with the same error', async () => {
    const store = await fresh();
    (await req(indexedDB.open('dayfold', 3))).close(); // a newer version than the page knows
    const err = await store.openDB().catch((e) => e);
    assert.equal(err.name, 'VersionError');
    await assert.rejects(store.getAll('books'), (e) => e === err);
  });

  test('a newer page opening the database makes this one let go without failing', async () => {
    const store = await fresh();
    const db = await store.openDB();
    const newer = await req(indexedDB.open('dayfold', 3));
    assert.equal(newer.version, 3);
    newer.close();
    assert.throws(() => db.transaction('books'), { name: 'InvalidStateError' }); // closed
  });
});

describe('local writes and reads', () => {
  test('writes to synced stores stamp each record, replacing the caller’s updatedAt, and give back copies', async () => {
    const store = await fresh();
    const records = [entry('e1', { updatedAt: '1999-01-01T00:00:00.000Z' }), entry('e2', { updatedAt: 'x' })];
    const before = new Date().toISOString();
    await store.putMany('entries', records);
    for (const r of records) {
      assert.match(r.updatedAt, ISO);
      assert.ok(r.updatedAt >= before);
    }
    records[0].amount = 999; // changing the caller's object later changes nothing stored
    const stored = await store.getAll('entries');
    assert.deepEqual(stored.map((r) => [r.id, r.amount, r.updatedAt]), [['e1', 100, records[0].updatedAt], ['e2', 100, records[1].updatedAt]]);
    stored[0].amount = 1; // reads are fresh copies too
    assert.equal((await store.get('entries', 'e1')).amount, 100);
    assert.equal(await store.get('entries', 'missing'), undefined);
  });

  for (const open of [true, false]) {
    test(`a write stores the records as they were at the call, also when the caller changes them at once (database ${open ? 'open' : 'not open yet'})`, async () => {
      const store = await fresh();
      if (open) await store.openDB();
      await signIn(store, () => {});
      const e = entry('e1');
      const data = { books: [{ id: 'b1', name: 'Shop' }], settings: { lastMode: { in: 'UPI', out: 'Cash' } } };
      const pin = { salt: 's', hash: 'h' };
      const writes = [store.put('entries', e), store.importAll(data), store.setSetting('pin', pin)];
      e.amount = 999;
      data.books[0].name = 'Changed';
      data.settings.lastMode.in = 'Card';
      pin.hash = 'changed';
      await Promise.all(writes);
      assert.match(e.updatedAt, ISO, 'the caller’s object still carries the stamp');
      assert.equal((await store.get('entries', 'e1')).amount, 100);
      assert.equal((await store.get('books', 'b1')).name, 'Shop');
      const rows = await store.getOutbox();
      assert.deepEqual(rows.map((r) => r.data.amount ?? r.data.name), ['Shop', 100]);
      assert.deepEqual([await store.getSetting('lastMode'), await store.getSetting('pin')], [{ in: 'UPI', out: 'Cash' }, { salt: 's', hash: 'h' }]);
    });
  }

  test('seeded records carry the never-changed stamp, lose to any real change, and a later edit stamps them anew', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    const seeded = [{ id: 'cat-food', name: 'Food', kind: 'out', order: 1 }];
    await store.seedMany('categories', seeded);
    assert.deepEqual(await store.getAll('categories'), [{ id: 'cat-food', name: 'Food', kind: 'out', order: 1, updatedAt: store.SEEDED_AT }]);
    assert.deepEqual(await store.getOutbox(), [], 'seeding queues nothing, also while signed in');
    await store.queueEverything(); // what a sign-in does
    assert.deepEqual((await store.getOutbox()).map((r) => [r.key, r.updatedAt]), [['categories:cat-food', store.SEEDED_AT]]);
    // The account's copy, however old, replaces the seeded one, even while the seed waits to go up.
    const theirs = { store: 'categories', id: 'cat-food', updatedAt: '2000-01-01T00:00:00.000Z', deleted: false, data: { id: 'cat-food', name: 'Meals', kind: 'out', order: 1 } };
    assert.equal(await store.applyRemote([theirs]), 1);
    assert.equal((await store.get('categories', 'cat-food')).name, 'Meals');
    // A local edit of a seeded record is a change like any other.
    await store.seedMany('categories', seeded);
    await store.put('categories', { ...seeded[0], name: 'Eating out' });
    assert.ok((await store.get('categories', 'cat-food')).updatedAt > theirs.updatedAt);
  });

  test('settings and outbox rows are never stamped', async () => {
    const store = await fresh();
    await store.put('settings', { key: 'theme', value: 'dark' });
    await store.setSetting('currency', '$');
    const row = { key: 'books:b1', store: 'books', id: 'b1', updatedAt: 'old', deleted: false, data: null };
    await store.put('outbox', row);
    assert.deepEqual(await store.getAll('settings'), [{ key: 'currency', value: '$' }, { key: 'theme', value: 'dark' }]);
    assert.deepEqual(await store.getOutbox(), [row]);
  });

  test('getSetting gives the fallback only when there is no row', async () => {
    const store = await fresh();
    await store.setSetting('lastSync', null);
    assert.equal(await store.getSetting('lastSync', 'never'), null);
    assert.equal(await store.getSetting('theme', 'system'), 'system');
    assert.equal(await store.getSetting('theme'), undefined);
    await store.del('settings', 'lastSync');
    assert.equal(await store.getSetting('lastSync', 'never'), 'never');
  });

  test('readPages gives each store in pages of at most the size, in key order, ending each with a last page', async () => {
    const store = await fresh();
    const db = await store.openDB();
    await rawPut(db, 'entries', ['e5', 'e1', 'e4', 'e2', 'e3'].map((id) => entry(id)));
    await rawPut(db, 'books', [{ id: 'b2' }, { id: 'b1' }]);
    await rawPut(db, 'settings', [{ key: 'theme', value: 'dark' }]);
    const seen = [];
    await store.readPages(['books', 'entries', 'parties', 'settings'], 2, (name, page, last) => {
      seen.push([name, page.map((r) => r.id ?? r.key), last]);
    });
    assert.deepEqual(seen, [
      ['books', ['b1', 'b2'], false],
      ['books', [], true],
      ['entries', ['e1', 'e2'], false],
      ['entries', ['e3', 'e4'], false],
      ['entries', ['e5'], true],
      ['parties', [], true],
      ['settings', ['theme'], true],
    ]);
    const boom = new Error('visit failed');
    await assert.rejects(store.readPages(['entries'], 2, () => { throw boom; }), boom);
  });

  test('getAll through an index gives only the matching records in key order', async () => {
    const store = await fresh();
    await store.putMany('parties', [{ id: 'p3', bookId: 'b1' }, { id: 'p1', bookId: 'b1' }, { id: 'p2', bookId: 'b2' }]);
    assert.deepEqual((await store.getAll('parties', 'bookId', 'b1')).map((p) => p.id), ['p1', 'p3']);
    assert.deepEqual((await store.getAll('parties')).map((p) => p.id), ['p1', 'p2', 'p3']);
  });
});

describe('change tracking', () => {
  test('signed out, writes queue nothing and call no listener', async () => {
    const store = await fresh();
    let calls = 0;
    await signIn(store, () => calls++);
    await signOutOf(store);
    await store.put('entries', entry('e1'));
    await store.del('entries', 'e1');
    assert.deepEqual(await store.getOutbox(), []);
    assert.equal(calls, 0);
  });

  test('saving twice leaves one row with the second version, and deleting turns it into a deletion', async () => {
    const store = await fresh();
    let calls = 0;
    await signIn(store, () => calls++);
    const e = entry('e1');
    await store.put('entries', e);
    await nextMillisecond();
    await store.put('entries', { ...e, amount: 250 });
    let rows = await store.getOutbox();
    assert.equal(rows.length, 1);
    const saved = await store.get('entries', 'e1');
    assert.deepEqual(rows[0], { key: 'entries:e1', store: 'entries', id: 'e1', updatedAt: saved.updatedAt, deleted: false, data: saved });
    assert.equal(rows[0].data.amount, 250);

    await nextMillisecond();
    await store.del('entries', 'e1');
    rows = await store.getOutbox();
    assert.equal(rows.length, 1);
    assert.deepEqual({ ...rows[0], updatedAt: 'T' }, { key: 'entries:e1', store: 'entries', id: 'e1', updatedAt: 'T', deleted: true, data: null });
    assert.match(rows[0].updatedAt, ISO);
    assert.ok(rows[0].updatedAt > saved.updatedAt, 'a deletion carries the time it was queued');
    assert.equal(calls, 3);
  });

  test('settings writes and outbox deletions never queue, even while tracking', async () => {
    const store = await fresh();
    let calls = 0;
    await signIn(store, () => calls++);
    await store.setSetting('theme', 'dark');
    await store.put('settings', { key: 'currency', value: '$' });
    await store.del('settings', 'theme');
    await store.delMany('outbox', ['entries:e1']);
    assert.deepEqual(await store.getOutbox(), []);
    assert.equal(calls, 0);
  });

  test('an empty write on a tracked store still calls the listener once', async () => {
    const store = await fresh();
    let calls = 0;
    await signIn(store, () => calls++);
    await store.putMany('books', []);
    assert.equal(calls, 1);
    await store.delMany('parties', []);
    assert.equal(calls, 2);
  });

  test('deleting a key that has no record still queues its deletion', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    await store.delMany('parties', ['p9', 'p8']);
    assert.deepEqual((await store.getOutbox()).map((r) => [r.key, r.deleted, r.data]), [['parties:p8', true, null], ['parties:p9', true, null]]);
  });

  test('setChangeListener without a function keeps the current one', async () => {
    const store = await fresh();
    let calls = 0;
    await signIn(store, () => calls++);
    await signOutOf(store);
    await signIn(store);
    await store.put('books', { id: 'b1' });
    assert.equal(calls, 1);
  });

  test('a listener that throws or rejects does not fail the write', async () => {
    const store = await fresh();
    await signIn(store, () => {
      throw new Error('listener broke');
    });
    await store.put('books', { id: 'b1' });
    await signIn(store, () => Promise.reject(new Error('listener broke later')));
    await store.put('books', { id: 'b2' });
    assert.equal((await store.getOutbox()).length, 2);
  });

  test('getOutbox lists books, then categories, entries and parties, each by id', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    await store.put('parties', { id: 'a', bookId: 'b1' });
    await store.putMany('entries', [entry('z'), entry('a')]);
    await store.put('categories', { id: 'c' });
    await store.put('books', { id: 'y' });
    assert.deepEqual((await store.getOutbox()).map((r) => r.key), ['books:y', 'categories:c', 'entries:a', 'entries:z', 'parties:a']);
  });
});

describe('sending and receiving changes', () => {
  test('clearOutbox drops sent rows, keeps rows changed meanwhile and passes over missing ones', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    await store.putMany('entries', [entry('e1'), entry('e2'), entry('e3')]);
    const sent = await store.getOutbox();
    await nextMillisecond();
    await store.put('entries', entry('e2', { amount: 7 })); // changed while the request was on its way
    await store.del('entries', 'e3'); // deleted meanwhile
    await store.delMany('outbox', ['entries:e1']);
    await store.clearOutbox([...sent, { key: 'books:gone', updatedAt: 'x', deleted: false }]);
    const left = await store.getOutbox();
    assert.deepEqual(left.map((r) => [r.key, r.deleted]), [['entries:e2', false], ['entries:e3', true]]);
    assert.equal(left[0].data.amount, 7);
  });

  test('storeAnswer stores a sync answer only for the session still stored, and then all of it', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    await store.putMany('entries', [entry('e1')]);
    const sent = await store.getOutbox();
    const changes = [{ store: 'entries', id: 'r1', updatedAt: '2030-01-01T00:00:00.000Z', deleted: false, data: entry('r1') }];
    const state = async () => ({
      outbox: (await store.getOutbox()).map((r) => r.key),
      entries: (await store.getAll('entries')).map((e) => e.id),
      cursor: await store.getSetting('syncCursor', 0),
    });
    // Another tab signed in to another account while the answer was on its way.
    await store.setSetting('account', { ...ACCOUNT, email: 'other@example.com', token: 't2' });
    const before = await state();
    assert.equal(await store.storeAnswer({ token: ACCOUNT.token, sent, changes, cursor: 9 }), null);
    assert.deepEqual(await state(), before, 'nothing of the old session\'s answer is stored');

    assert.equal(await store.storeAnswer({ token: 't2', sent, changes, cursor: 9 }), 1);
    assert.deepEqual(await state(), { outbox: [], entries: ['e1', 'r1'], cursor: 9 });
  });

  test('clearOutbox removes a sent deletion that is still waiting, but not one that replaced a sent write of the same time', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    await store.del('books', 'b1');
    const T = '2025-01-01T00:00:00.000Z';
    await store.put('outbox', { key: 'books:b2', store: 'books', id: 'b2', updatedAt: T, deleted: true, data: null });
    const sent = await store.getOutbox();
    await store.clearOutbox([sent[0], { ...sent[1], deleted: false, data: { id: 'b2' } }]);
    assert.deepEqual((await store.getOutbox()).map((r) => r.key), ['books:b2']);
  });

  test('queueEverything queues every synced record, stamping those without updatedAt, and calls no listener', async () => {
    const store = await fresh();
    const db = await store.openDB();
    await rawPut(db, 'books', [{ id: 'b1', updatedAt: '2024-01-01T00:00:00.000Z' }, { id: 'b2' }]);
    await rawPut(db, 'entries', [entry('e1', { updatedAt: '' })]);
    await rawPut(db, 'settings', [{ key: 'theme', value: 'dark' }]);
    let calls = 0;
    await signOutOf(store, () => calls++);
    await store.queueEverything();
    const rows = await store.getOutbox();
    assert.deepEqual(rows.map((r) => r.key), ['books:b1', 'books:b2', 'entries:e1']);
    assert.equal(rows[0].updatedAt, '2024-01-01T00:00:00.000Z');
    for (const r of rows) {
      assert.match(r.updatedAt, ISO);
      assert.equal(r.deleted, false);
      assert.deepEqual(r.data, await store.get(r.store, r.id)); // stamped records were written back
    }
    assert.equal(calls, 0);
  });

  describe('applyRemote', () => {
    const OLD = '2020-01-01T00:00:00.000Z';
    const MID = '2022-01-01T00:00:00.000Z';
    const NEW = '2024-01-01T00:00:00.000Z';
    const change = (over) => ({ store: 'entries', id: 'e1', updatedAt: MID, deleted: false, data: entry('e1', { amount: 555 }), ...over });

    // [name, local record (or null), waiting outbox row updatedAt (or null), change, count, stored amount or null]
    const cases = [
      ['a change for settings changes and counts nothing', null, null, change({ store: 'settings', id: 'theme', data: { key: 'theme', value: 'x' } }), 0, null],
      ['a change with a numeric id changes and counts nothing', null, null, change({ id: 7 }), 0, null],
      ['a deletion of a missing record counts nothing', null, null, change({ deleted: true, data: null }), 0, null],
      ['a deletion of a present record counts 1 even when the local copy is newer', NEW, null, change({ deleted: true, data: null }), 1, null],
      ['an update of a missing record is written', null, null, change(), 1, 555],
      ['an update with the same updatedAt as the local record is written', MID, null, change(), 1, 555],
      ['an update newer than the local record is written', OLD, null, change(), 1, 555],
      ['an update older than the local record is skipped', NEW, null, change(), 0, 100],
      ['an update older than the waiting outbox row is skipped', OLD, NEW, change(), 0, 100],
      ['a deletion older than the waiting outbox row is skipped', OLD, NEW, change({ deleted: true, data: null }), 0, 100],
      ['an update as new as the waiting outbox row is written', OLD, MID, change(), 1, 555],
      ['an update without data is skipped', OLD, null, change({ data: null }), 0, 100],
      ['an update whose data is not an object is skipped', OLD, null, change({ data: 'text' }), 0, 100],
      ['an update over a local record without updatedAt is written', '', null, change(), 1, 555],
    ];
    for (const [name, localAt, waitingAt, ch, count, amount] of cases) {
      test(name, async () => {
        const store = await fresh();
        const db = await store.openDB();
        if (localAt !== null) await rawPut(db, 'entries', [entry('e1', localAt ? { updatedAt: localAt } : {})]);
        const waiting = waitingAt && { key: 'entries:e1', store: 'entries', id: 'e1', updatedAt: waitingAt, deleted: false, data: null };
        if (waiting) await rawPut(db, 'outbox', [waiting]);
        let calls = 0;
        await signIn(store, () => calls++);
        assert.equal(await store.applyRemote([ch]), count);
        const stored = await store.get('entries', 'e1');
        assert.equal(stored ? stored.amount : null, amount);
        assert.deepEqual(await store.getOutbox(), waiting ? [waiting] : [], 'no outbox row is added or removed');
        assert.equal(calls, 0);
        if (count && !ch.deleted) assert.equal(stored.updatedAt, ch.updatedAt);
      });
    }

    test('the change’s id and updatedAt override the ones inside its data, which is otherwise kept whole', async () => {
      const store = await fresh();
      const data = { id: 'other', extra: { kept: true }, updatedAt: OLD, bookId: 'b1' };
      assert.equal(await store.applyRemote([{ store: 'parties', id: 'p1', updatedAt: NEW, deleted: false, data }]), 1);
      assert.deepEqual(await store.getAll('parties'), [{ id: 'p1', extra: { kept: true }, updatedAt: NEW, bookId: 'b1' }]);
      assert.equal(await store.get('parties', 'other'), undefined);
    });

    test('changes apply in order, each seeing the ones before it', async () => {
      const store = await fresh();
      const count = await store.applyRemote([
        { store: 'books', id: 'b1', updatedAt: NEW, deleted: false, data: { name: 'New' } },
        { store: 'books', id: 'b1', updatedAt: OLD, deleted: false, data: { name: 'Old' } },
        { store: 'books', id: 'b2', updatedAt: OLD, deleted: false, data: { name: 'Gone' } },
        { store: 'books', id: 'b2', updatedAt: MID, deleted: true, data: null },
        null,
        { store: 'nope', id: 'x' },
      ]);
      assert.equal(count, 3);
      assert.deepEqual(await store.getAll('books'), [{ name: 'New', id: 'b1', updatedAt: NEW }]);
    });

    describe('a book deleted while records it did not cover are left', () => {
      const book = { id: 'b1', name: 'Shop', opening: 500, createdAt: OLD, updatedAt: OLD };
      const gone = (store, id) => ({ store, id, updatedAt: MID, deleted: true, data: null });
      const JUST_AFTER = '2022-01-01T00:00:00.001Z';
      const sentRow = (id) => ({ key: 'entries:' + id, store: 'entries', id, updatedAt: OLD, deleted: false, data: entry(id) });

      // [name, local entries, local parties, changes, rows sent in the same exchange, book kept]
      const cases = [
        ['an entry written after the deletion keeps the book',
          [entry('seen', { updatedAt: OLD }), entry('late', { updatedAt: NEW })], [],
          [gone('books', 'b1'), gone('entries', 'seen')], [], true],
        ['an entry that went up in the same exchange and is still here keeps the book',
          [entry('mine', { updatedAt: OLD })], [], [gone('books', 'b1')], [sentRow('mine')], true],
        ['a party written after the deletion keeps the book',
          [], [{ id: 'p1', bookId: 'b1', name: 'Ravi', updatedAt: NEW }], [gone('books', 'b1')], [], true],
        ['entries the deletion covered go with it',
          [entry('s1', { updatedAt: OLD }), entry('s2', { updatedAt: OLD })], [],
          [gone('books', 'b1'), gone('entries', 's1'), gone('entries', 's2')], [], false],
        ['an entry sent in the exchange whose deletion came back in the answer goes with it',
          [entry('mine', { updatedAt: OLD })], [], [gone('books', 'b1'), gone('entries', 'mine')], [sentRow('mine')], false],
        ['an older entry whose own deletion may still come in a later answer does not keep it',
          [entry('older', { updatedAt: OLD })], [], [gone('books', 'b1')], [], false],
        ['a book written again later in the same answer is not kept over that copy',
          [entry('late', { updatedAt: NEW })], [],
          [gone('books', 'b1'), { store: 'books', id: 'b1', updatedAt: NEW, deleted: false, data: { ...book, name: 'Shop 2' } }], [], false],
      ];
      for (const [name, entries, parties, changes, sent, kept] of cases) {
        test(name, async () => {
          const store = await fresh();
          const db = await store.openDB();
          await rawPut(db, 'books', [book]);
          await rawPut(db, 'entries', entries);
          await rawPut(db, 'parties', parties);
          let calls = 0;
          await signIn(store, () => calls++);
          await store.applyRemote(changes, sent);
          await expectBookKept(store, book, JUST_AFTER, kept, calls);
        });
      }
    });
  });
});

/**
 * Checks the end of a book's deletion: `kept`, the local copy stamped `justAfter` the deletion,
 * queued, and the delayed sync asked for once (`calls`); else no such copy and nothing queued.
 */
async function expectBookKept(store, book, justAfter, kept, calls) {
  const books = await store.getAll('books');
  if (kept) {
    const keptCopy = { ...book, updatedAt: justAfter };
    assert.deepEqual(books, [keptCopy], 'the local copy, stamped just after the deletion');
    assert.deepEqual(await store.getOutbox(), [
      { key: 'books:' + book.id, store: 'books', id: book.id, updatedAt: justAfter, deleted: false, data: keptCopy },
    ]);
    assert.equal(calls, 1, 'the delayed sync is asked for');
  } else {
    assert.ok(books.every((b) => b.updatedAt !== justAfter));
    assert.deepEqual(await store.getOutbox(), []);
    assert.equal(calls, 0);
  }
}

describe('a book the server deleted is kept, once every page of the answer is in, while records of it are left', () => {
  const OLD = '2020-01-01T00:00:00.000Z';
  const MID = '2022-01-01T00:00:00.000Z';
  const NEW = '2024-01-01T00:00:00.000Z';
  const JUST_AFTER = '2022-01-01T00:00:00.001Z';
  const book = { id: 'b1', name: 'Stall', opening: 0, createdAt: OLD, updatedAt: OLD };
  const gone = (store, id) => ({ store, id, updatedAt: MID, deleted: true, data: null });
  const sentRow = (id) => ({ key: 'entries:' + id, store: 'entries', id, updatedAt: OLD, deleted: false, data: entry(id) });
  const page = (changes, more, sent = []) => ({ changes, more, sent });

  // [name, local entries, local parties, the answers one after another, book kept at the end]
  const cases = [
    ['an entry the deleting device never saw keeps it once the last page is in',
      [entry('unseen', { updatedAt: OLD })], [], [page([gone('books', 'b1')], true), page([], false)], true],
    ['an entry that went up in an earlier exchange than the deletion keeps it',
      [entry('sale', { updatedAt: OLD })], [], [page([], false, [sentRow('sale')]), page([gone('books', 'b1')], false)], true],
    ['a party left keeps it',
      [], [{ id: 'p1', bookId: 'b1', name: 'Ravi', updatedAt: OLD }], [page([gone('books', 'b1')], false)], true],
    ['entries whose deletions come on a later page go with it',
      [entry('s1', { updatedAt: OLD }), entry('s2', { updatedAt: OLD })], [],
      [page([gone('books', 'b1'), gone('entries', 's1')], true), page([gone('entries', 's2')], false)], false],
    ['a book written again on a later page is left as that copy',
      [entry('unseen', { updatedAt: OLD })], [],
      [page([gone('books', 'b1')], true), page([{ store: 'books', id: 'b1', updatedAt: NEW, deleted: false, data: { ...book, name: 'Stall 2' } }], false)], false],
  ];
  for (const [name, entries, parties, answers, kept] of cases) {
    test(name, async () => {
      const store = await fresh();
      const db = await store.openDB();
      await rawPut(db, 'books', [book]);
      await rawPut(db, 'entries', entries);
      await rawPut(db, 'parties', parties);
      let calls = 0;
      await signIn(store, () => calls++);
      let changed = 0;
      for (const [i, a] of answers.entries()) {
        // Each answer may be the last of a sync that stopped there: the next sync goes on.
        changed += await store.storeAnswer({ token: ACCOUNT.token, cursor: i + 1, ...a });
        if (a.more) assert.deepEqual(await store.getOutbox(), [], 'nothing is decided while pages wait');
      }
      await expectBookKept(store, book, JUST_AFTER, kept, calls);
      assert.ok(changed > 0, 'the page draws the ledger again');
      assert.equal(await store.getSetting('deletedBooks'), undefined, 'nothing is left to settle');
    });
  }
});

describe('importing and wiping', () => {
  const localData = async (store) => {
    const db = await store.openDB();
    await rawPut(db, 'books', [{ id: 'b1', name: 'Mine' }, { id: 'b2', name: 'Kept?' }]);
    await rawPut(db, 'entries', [entry('e1')]);
    await rawPut(db, 'settings', ['pin', 'account', 'lastBackup', 'theme'].map((key) => ({ key, value: key })));
  };
  const backup = () => ({
    books: [{ id: 'b1', name: 'From backup', updatedAt: 'old' }, { id: 'b3', name: 'New' }],
    categories: [{ id: 'c1', name: 'Food' }],
    settings: { theme: 'dark', currency: '$', activeBookId: 'b3' },
  });

  for (const replace of [true, false]) {
    test(`${replace ? 'replace' : 'merge'} mode with tracking on queues ${replace ? 'deletions only for local records the data lacks' : 'no deletion'} and a write for every incoming record`, async () => {
      const store = await fresh();
      await localData(store);
      let calls = 0;
      await signIn(store, () => calls++);
      const data = backup();
      const before = new Date().toISOString();
      await store.importAll(data, { replace });

      const books = await store.getAll('books');
      assert.deepEqual(books.map((b) => [b.id, b.name]), replace ? [['b1', 'From backup'], ['b3', 'New']] : [['b1', 'From backup'], ['b2', 'Kept?'], ['b3', 'New']]);
      assert.deepEqual((await store.getAll('entries')).map((e) => e.id), replace ? [] : ['e1']);
      for (const b of data.books) {
        assert.ok(b.updatedAt >= before && ISO.test(b.updatedAt), 'incoming records carry the time of the import');
      }
      const rows = Object.fromEntries((await store.getOutbox()).map((r) => [r.key, r]));
      const expectedKeys = ['books:b1', 'books:b3', 'categories:c1', ...(replace ? ['books:b2', 'entries:e1'] : [])].sort();
      assert.deepEqual(Object.keys(rows).sort(), expectedKeys);
      assert.deepEqual(rows['books:b1'].data, { id: 'b1', name: 'From backup', updatedAt: data.books[0].updatedAt });
      if (replace) assert.deepEqual([rows['books:b2'].deleted, rows['entries:e1'].data], [true, null]);

      const settings = Object.fromEntries((await store.getAll('settings')).map((r) => [r.key, r.value]));
      assert.deepEqual(settings, { pin: 'pin', account: ACCOUNT, lastBackup: 'lastBackup', theme: 'dark', currency: '$', activeBookId: 'b3' });
      assert.equal(calls, 1);
    });
  }

  test('importing with tracking off queues nothing and keeps the outbox', async () => {
    const store = await fresh();
    await store.put('outbox', { key: 'books:x', store: 'books', id: 'x', updatedAt: 'T', deleted: true, data: null });
    await store.importAll({ books: [{ id: 'b1' }] }, { replace: true });
    assert.deepEqual((await store.getOutbox()).map((r) => r.key), ['books:x']);
    assert.deepEqual((await store.getAll('books')).map((b) => b.id), ['b1']);
  });

  test('wipeAll empties all six stores, the account with them, and keeps the listener', async () => {
    const store = await fresh();
    await localData(store);
    let calls = 0;
    await signIn(store, () => calls++);
    await store.put('parties', { id: 'p1', bookId: 'b1' });
    await store.wipeAll();
    for (const s of store.STORES) assert.deepEqual(await store.getAll(s), [], s);
    assert.equal(calls, 1);
    await store.put('books', { id: 'b8' });
    assert.deepEqual([await store.getOutbox(), calls], [[], 1], 'signed out by the wipe');
    await signIn(store);
    await store.put('books', { id: 'b9' });
    assert.equal(calls, 2);
  });
});

describe('a failing write stores nothing, queues nothing and fails with the cause', () => {
  const failures = [
    ['putMany with a record lacking its key', 'DataError', (s) => s.putMany('entries', [entry('ok'), { bookId: 'b1' }])],
    ['putMany with a value that cannot be stored', 'DataCloneError', (s) => s.putMany('entries', [entry('ok'), entry('bad', { note: () => {} })])],
    ['delMany with a key that is not a key', 'DataError', (s) => s.delMany('entries', ['e0', {}])],
    ['importAll with a record lacking its id', 'DataError', (s) => s.importAll({ books: [{ id: 'nb' }], entries: [{ amount: 1 }] }, { replace: true })],
    ['applyRemote with data that cannot be stored', 'DataCloneError', (s) => s.applyRemote([
      { store: 'books', id: 'nb', updatedAt: 'T', deleted: false, data: {} },
      { store: 'entries', id: 'e0', updatedAt: 'T', deleted: true },
      { store: 'entries', id: 'bad', updatedAt: 'T', deleted: false, data: { f: () => {} } },
    ])],
    ['clearOutbox with a row lacking its key', 'DataError', (s) => s.clearOutbox([{ key: 'entries:e0', updatedAt: 'x', deleted: false }, {}])],
  ];
  for (const [name, errorName, run] of failures) {
    test(name, async () => {
      const store = await fresh();
      let calls = 0;
      await signIn(store, () => calls++);
      await store.put('entries', entry('e0'));
      const before = { entries: await store.getAll('entries'), books: await store.getAll('books'), outbox: await store.getOutbox() };
      calls = 0;
      await assert.rejects(run(store), { name: errorName });
      const after = { entries: await store.getAll('entries'), books: await store.getAll('books'), outbox: await store.getOutbox() };
      assert.deepEqual(after, before);
      assert.equal(calls, 0);
    });
  }

});

describe('renaming a category', () => {
  const food = { id: 'c1', name: 'Food', kind: 'out', order: 1 };
  const seedEntries = (store) =>
    store.putMany('entries', [
      entry('a', { category: 'Food', note: 'lunch' }),
      entry('b', { bookId: 'b2', category: 'Food', status: 'expected' }),
      entry('c', { category: 'food' }),
      entry('d', { category: 'Travel' }),
    ]);

  test('writes the category and renames the entries of every book named exactly the old name, in one call', async () => {
    const store = await fresh();
    await store.put('categories', { ...food });
    await seedEntries(store);
    let calls = 0;
    await signIn(store, () => calls++);
    const renamed = { ...food, name: 'Meals' };
    assert.equal(await store.renameCategory(renamed, 'Food'), 2);
    assert.equal(calls, 1);
    assert.match(renamed.updatedAt, ISO);
    assert.deepEqual(await store.getAll('categories'), [renamed]);
    const byId = Object.fromEntries((await store.getAll('entries')).map((e) => [e.id, e]));
    assert.deepEqual([byId.a.category, byId.b.category, byId.c.category, byId.d.category], ['Meals', 'Meals', 'food', 'Travel']);
    // the fields keep their order, and the renamed entries carry the category's stamp
    assert.deepEqual(Object.keys(byId.a), Object.keys(entry('x', { category: '', note: '', updatedAt: '' })));
    assert.equal(byId.a.updatedAt, renamed.updatedAt);
    assert.deepEqual(
      (await store.getOutbox()).map((r) => [r.key, r.data?.category ?? r.data?.name]),
      [['categories:c1', 'Meals'], ['entries:a', 'Meals'], ['entries:b', 'Meals']],
    );
  });

  test('a write failing part-way leaves the category and every entry as they were', async () => {
    const store = await fresh();
    await store.put('categories', { ...food });
    await seedEntries(store);
    await signIn(store, () => {});
    const before = { categories: await store.getAll('categories'), entries: await store.getAll('entries'), outbox: await store.getOutbox() };
    // The second renamed entry cannot be written, as on a full disk.
    const put = IDBObjectStore.prototype.put;
    let entryPuts = 0;
    IDBObjectStore.prototype.put = function (value, ...rest) {
      if (this.name === 'entries' && ++entryPuts === 2) throw new DOMException('The disk is full.', 'QuotaExceededError');
      return put.call(this, value, ...rest);
    };
    try {
      await assert.rejects(store.renameCategory({ ...food, name: 'Meals' }, 'Food'), { name: 'QuotaExceededError' });
    } finally {
      IDBObjectStore.prototype.put = put;
    }
    assert.equal(entryPuts, 2);
    const after = { categories: await store.getAll('categories'), entries: await store.getAll('entries'), outbox: await store.getOutbox() };
    assert.deepEqual(after, before);
  });
});

describe('persistent storage', () => {
  const cases = [
    ['no storage API', undefined, []],
    ['already persistent', { persisted: async () => true, persist: async () => assert.fail('asked again') }, ['persisted']],
    ['asks when not persistent yet', { persisted: async () => false, persist: async () => true }, ['persisted', 'persist']],
    ['a refusing platform', { persisted: async () => false, persist: async () => { throw new Error('denied'); } }, ['persisted', 'persist']],
    ['a throwing check', { persisted: () => { throw new Error('boom'); }, persist: async () => true }, ['persisted']],
  ];
  for (const [name, storage, calledExpected] of cases) {
    test(`persist never fails: ${name}`, async () => {
      const store = await fresh();
      const called = [];
      const spy = storage && Object.fromEntries(Object.entries(storage).map(([k, f]) => [k, (...a) => (called.push(k), f(...a))]));
      const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
      Object.defineProperty(globalThis, 'navigator', { value: { storage: spy }, configurable: true, writable: true });
      try {
        assert.equal(await store.persist(), undefined);
      } finally {
        if (saved) Object.defineProperty(globalThis, 'navigator', saved);
        else delete globalThis.navigator;
      }
      assert.deepEqual(called, calledExpected);
    });
  }
});

describe('deleting a book with its records', () => {
  const seedBooks = async (store) => {
    await store.putMany('books', [{ id: 'b1', name: 'Shop' }, { id: 'b2', name: 'Home' }]);
    await store.putMany('entries', [entry('a'), entry('b'), entry('c', { bookId: 'b2' })]);
    await store.putMany('parties', [{ id: 'p1', bookId: 'b1', name: 'Ravi' }, { id: 'p2', bookId: 'b2', name: 'Asha' }]);
  };

  test('takes the book, its entries and its parties, queues their deletions, and leaves the other book', async () => {
    const store = await fresh();
    await seedBooks(store);
    let calls = 0;
    await signIn(store, () => calls++);
    assert.equal(await store.deleteBookWithRecords('b1'), 2);
    assert.equal(calls, 1);
    assert.deepEqual((await store.getAll('books')).map((b) => b.id), ['b2']);
    assert.deepEqual((await store.getAll('entries')).map((e) => e.id), ['c']);
    assert.deepEqual((await store.getAll('parties')).map((p) => p.id), ['p2']);
    assert.deepEqual(
      (await store.getOutbox()).map((r) => [r.key, r.deleted]).sort(),
      [['books:b1', true], ['entries:a', true], ['entries:b', true], ['parties:p1', true]],
    );
  });

  test('the last stored book is not deleted, also when a book of records whose own is gone still shows', async () => {
    const store = await fresh();
    await store.putMany('books', [{ id: 'b1', name: 'Shop' }]);
    await store.putMany('entries', [entry('a'), entry('lost', { bookId: 'gone' })]);
    await signIn(store, () => {});
    const all = async () => ({ books: await store.getAll('books'), entries: await store.getAll('entries'), outbox: await store.getOutbox() });
    const before = await all();
    assert.equal(await store.deleteBookWithRecords('b1'), null);
    assert.deepEqual(await all(), before);
  });

  test('a failure part-way leaves the book, its entries, its parties and the outbox as they were', async () => {
    const store = await fresh();
    await seedBooks(store);
    await signIn(store, () => {});
    const all = async () => ({ books: await store.getAll('books'), entries: await store.getAll('entries'), parties: await store.getAll('parties'), outbox: await store.getOutbox() });
    const before = await all();
    const del = IDBObjectStore.prototype.delete;
    IDBObjectStore.prototype.delete = function (key) {
      if (this.name === 'parties') throw new DOMException('The disk is full.', 'QuotaExceededError');
      return del.call(this, key);
    };
    try {
      await assert.rejects(store.deleteBookWithRecords('b1'), { name: 'QuotaExceededError' });
    } finally {
      IDBObjectStore.prototype.delete = del;
    }
    assert.deepEqual(await all(), before);
  });
});

describe('deletions kept while signed out, for the next sign-in', () => {
  // A device signed out keeping its data: no account stored, the address signed out of stored.
  async function signedOutDevice() {
    const store = await fresh();
    await store.putMany('books', [{ id: 'b1', name: 'Shop' }, { id: 'b2', name: 'Home' }]);
    await store.putMany('entries', [entry('a'), entry('b'), entry('c', { bookId: 'b2' })]);
    await store.putMany('parties', [{ id: 'p1', bookId: 'b1', name: 'Ravi' }, { id: 'p2', bookId: 'b2', name: 'Asha' }]);
    await store.put('categories', { id: 'c1', name: 'Tea' });
    let calls = 0;
    await signOutOf(store, () => calls++);
    await store.setSetting('signedOutOf', ADDRESS);
    return { store, calls: () => calls };
  }
  const rows = async (store) => (await store.getOutbox()).map((r) => [r.key, r.deleted, r.data]);

  test('every way of deleting keeps a deletion stamped when it was made; writes queue nothing; no listener runs', async () => {
    const { store, calls } = await signedOutDevice();
    const before = store.stamp();
    await store.deleteBookWithRecords('b1');
    await store.del('entries', 'c');
    await store.delMany('categories', ['c1']);
    await store.put('entries', entry('new', { bookId: 'b2' }));
    await store.setSetting('theme', 'dark');
    await store.del('settings', 'theme');
    assert.deepEqual(await rows(store), [
      ['books:b1', true, null], ['categories:c1', true, null], ['entries:a', true, null], ['entries:b', true, null],
      ['entries:c', true, null], ['parties:p1', true, null],
    ]);
    for (const r of await store.getOutbox()) {
      assert.match(r.updatedAt, ISO);
      assert.ok(r.updatedAt > before, 'the time of the deletion');
    }
    assert.equal(calls(), 0);
  });

  test('a record written again (the toast\'s Undo, a restore) is no longer kept as deleted', async () => {
    const { store } = await signedOutDevice();
    const c = await store.get('entries', 'c');
    await store.del('entries', 'c');
    await store.put('entries', c); // Undo
    await store.delMany('books', ['b1', 'b2']);
    await store.importAll({ books: [{ id: 'b2', name: 'Home' }] }); // merge brings b2 back
    assert.deepEqual(await rows(store), [['books:b1', true, null]]);
  });

  test('a write while signed out leaves a waiting change that another tab, signed in, queued', async () => {
    // Another tab of this device signed in since: its queued changes of records that this
    // tab (which still takes itself for signed out) writes must still go up.
    const { store } = await signedOutDevice();
    const at = '2025-02-01T00:00:00.000Z';
    const waiting = (id) => ({ key: `entries:${id}`, store: 'entries', id, updatedAt: at, deleted: false, data: entry(id, { updatedAt: at }) });
    await rawPut(await store.openDB(), 'outbox', [waiting('a'), waiting('b')]);
    await store.put('entries', entry('a', { note: 'this tab' }));
    await store.importAll({ entries: [entry('b')] });
    assert.deepEqual(await store.getOutbox(), [waiting('a'), waiting('b')]);
  });

  test('Replace keeps a deletion of every local record the backup lacks', async () => {
    const { store, calls } = await signedOutDevice();
    await store.importAll({ books: [{ id: 'b2', name: 'Home' }], entries: [entry('c', { bookId: 'b2' })] }, { replace: true });
    assert.deepEqual(await rows(store), [
      ['books:b1', true, null], ['categories:c1', true, null], ['entries:a', true, null], ['entries:b', true, null],
      ['parties:p1', true, null], ['parties:p2', true, null],
    ]);
    assert.equal(calls(), 0);
  });

  test('at sign-in the kept deletions go with every record that is there, keeping their times', async () => {
    const { store } = await signedOutDevice();
    await store.del('entries', 'a');
    const [kept] = await store.getOutbox();
    await nextMillisecond();
    await store.queueEverything();
    const out = await store.getOutbox();
    assert.deepEqual(out.map((r) => [r.key, r.deleted]), [
      ['books:b1', false], ['books:b2', false], ['categories:c1', false], ['entries:a', true], ['entries:b', false],
      ['entries:c', false], ['parties:p1', false], ['parties:p2', false],
    ]);
    assert.deepEqual(out.find((r) => r.key === 'entries:a'), kept);
  });

  test('with nothing kept (a device that never signed in), deleting queues nothing', async () => {
    const { store } = await signedOutDevice();
    await store.del('settings', 'signedOutOf');
    await store.deleteBookWithRecords('b1');
    await store.del('entries', 'c');
    await store.importAll({ books: [] }, { replace: true });
    assert.deepEqual(await store.getOutbox(), []);
  });

  test('while tracking, deletions are queued and writes queued as ever', async () => {
    const { store } = await signedOutDevice();
    await signIn(store);
    await store.del('entries', 'a');
    await store.put('entries', entry('b'));
    assert.deepEqual((await store.getOutbox()).map((r) => [r.key, r.deleted]), [['entries:a', true], ['entries:b', false]]);
  });
});

describe('an edit saved while another tab changed or deleted its record', () => {
  // The sheet opened on `before`; another tab then changed `meanwhile` (or deleted the record),
  // and the sheet saves `after`. What is stored then, as a table.
  const before = entry('e1', { category: 'Rent', note: '', status: 'expected', dueDate: '2025-01-05' });
  const cases = [
    {
      what: 'only the note changed here: the amount changed there stays',
      meanwhile: { amount: 900 },
      after: { ...before, note: 'paid by cheque' },
      stored: { ...before, amount: 900, note: 'paid by cheque' },
    },
    {
      what: 'both changed the amount: this save, the later one, wins; the other tab\'s note stays',
      meanwhile: { amount: 900, note: 'from there' },
      after: { ...before, amount: 700 },
      stored: { ...before, amount: 700, note: 'from there' },
    },
    {
      what: 'a field the edit removes goes, one it adds goes after the others',
      meanwhile: { mode: 'UPI' },
      after: (({ dueDate, ...rest }) => ({ ...rest, status: 'paid', paidBy: 'Asha' }))(before),
      stored: (({ dueDate, ...rest }) => ({ ...rest, mode: 'UPI', status: 'paid', paidBy: 'Asha' }))(before),
      keys: [...Object.keys(before).filter((k) => k !== 'dueDate'), 'mode', 'updatedAt', 'paidBy'],
    },
    {
      what: 'an object field that is equal as data counts as unchanged',
      meanwhile: { tags: { a: 1, b: 2 } },
      after: { ...before, tags: { b: 2, a: 1 }, note: 'x' },
      base: { ...before, tags: { b: 2, a: 1 } },
      stored: { ...before, tags: { a: 1, b: 2 }, note: 'x' },
    },
  ];

  for (const c of cases) {
    test(c.what, async () => {
      const store = await fresh();
      const base = c.base ?? before;
      await store.put('entries', { ...base });
      await store.put('entries', { ...base, ...c.meanwhile });
      const [prior] = await store.getAll('entries');
      let calls = 0;
      await signIn(store, () => calls++);
      await nextMillisecond();
      const saved = await store.saveEdit('entries', base, c.after);
      const [stored] = await store.getAll('entries');
      assert.deepEqual({ ...stored, updatedAt: undefined }, { ...c.stored, updatedAt: undefined });
      // Fields keep the stored order; a new one goes last (after `updatedAt`, as `dueDate` does).
      assert.deepEqual(Object.keys(stored), c.keys ?? Object.keys(prior));
      assert.deepEqual(saved, stored);
      assert.match(stored.updatedAt, ISO);
      assert.deepEqual((await store.getOutbox()).map((r) => [r.key, r.data]), [['entries:e1', stored]]);
      assert.equal(calls, 1);
    });
  }

  test('an edit that changed nothing writes nothing and gives the record as stored', async () => {
    const store = await fresh();
    await store.put('entries', { ...before, amount: 900 });
    const [stored] = await store.getAll('entries');
    await signIn(store, () => assert.fail('nothing to send'));
    await nextMillisecond();
    assert.deepEqual(await store.saveEdit('entries', before, { ...before, updatedAt: 'later' }), stored);
    assert.deepEqual(await store.getAll('entries'), [stored]);
    assert.deepEqual(await store.getOutbox(), []);
  });

  test('a record deleted meanwhile is not brought back, and its deletion still goes up', async () => {
    const store = await fresh();
    await store.putMany('entries', [{ ...before }, entry('e2')]);
    await signIn(store, () => {});
    await store.del('entries', 'e1');
    const deletion = await store.getOutbox();
    const saved = await store.saveEdits('entries', [
      { before, after: { ...before, note: 'too late' } },
      { before: entry('e2'), after: entry('e2', { note: 'kept' }) },
    ]);
    assert.equal(saved[0], null);
    assert.equal(saved[1].note, 'kept');
    assert.deepEqual((await store.getAll('entries')).map((e) => e.id), ['e2']);
    assert.deepEqual((await store.getOutbox()).filter((r) => r.id === 'e1'), deletion);
  });

  test('a category renamed while another tab changed its kind keeps that kind and renames the entries of its stored name', async () => {
    const store = await fresh();
    const food = { id: 'c1', name: 'Food', kind: 'out', order: 1 };
    await store.put('categories', { ...food });
    await store.putMany('entries', [entry('a', { category: 'Food' }), entry('b', { category: 'Travel' })]);
    await store.put('categories', { ...food, kind: 'both' });
    assert.equal(await store.renameCategory({ ...food, name: 'Meals' }, 'Food', food), 1);
    assert.deepEqual((await store.getAll('categories')).map((c) => [c.name, c.kind]), [['Meals', 'both']]);
    assert.deepEqual((await store.getAll('entries')).map((e) => e.category), ['Meals', 'Travel']);

    // Deleted meanwhile: nothing written, the entries keep their text.
    await store.del('categories', 'c1');
    const meals = { ...food, name: 'Meals' };
    assert.equal(await store.renameCategory({ ...meals, name: 'Dining' }, 'Meals', meals), null);
    assert.deepEqual(await store.getAll('categories'), []);
    assert.deepEqual((await store.getAll('entries')).map((e) => e.category), ['Meals', 'Travel']);
  });
});

describe('the device\'s other tabs', () => {
  /** Waits until `list` holds `n` items (at most 5 s), and gives it. */
  async function heardUpTo(list, n) {
    const end = Date.now() + 5000;
    while (list.length < n) {
      if (Date.now() > end) assert.fail(`heard ${list.length} of ${n} messages`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return list;
  }

  /** Another tab's ear: what the store announces on the device's channel. */
  function listen() {
    const heard = [];
    const channel = new BroadcastChannel('dayfold');
    channel.onmessage = (ev) => heard.push(ev.data.stores);
    return { upTo: (n) => heardUpTo(heard, n), close: () => channel.close() };
  }

  test('every committed write is announced to the other tabs; a read, or a write that changed nothing shown, is not', async () => {
    const store = await fresh();
    await signIn(store, () => {});
    const other = listen();
    try {
      await store.put('entries', entry('e1'));
      await store.changesReach();
      await store.clearOutbox(await store.getOutbox());
      await store.applyRemote([]);
      await store.saveEdit('entries', entry('e1'), entry('e1'));
      await store.saveEdit('entries', entry('e9'), entry('e9', { note: 'gone' }));
      await store.setSetting('theme', 'dark');
      await assert.rejects(store.put('entries', { no: 'key' }));
      await store.wipeAll();
      assert.deepEqual(await other.upTo(3), [
        ['entries', 'outbox', 'settings'],
        ['settings'],
        ['books', 'entries', 'categories', 'parties', 'settings', 'outbox'],
      ]);
    } finally {
      other.close();
    }
  });

  test('a tab hears the writes of another tab, never its own', async () => {
    const here = await fresh();
    const heard = [];
    here.onOtherTabsWrite?.((msg) => heard.push(msg.stores));
    await here.put('books', { id: 'b1' });
    const there = await fresh();
    await there.put('books', { id: 'b2' });
    await here.setSetting('theme', 'dark');
    // Messages arrive in the order they were sent: once the last one is in, the others are too.
    await there.setSetting('currency', '$');
    await heardUpTo(heard, 2);
    assert.deepEqual(heard, [['books', 'outbox', 'settings'], ['settings']]);
    assert.equal(here.ownWrites(), 2);
  });
});

describe('ending a session that removes the device\'s data', () => {
  // A device signed in with a book sent, a cursor and a last sync; `waiting` is what was saved
  // after the sign-out's last sync (in this tab or another) and so still waits to go up.
  async function signedInDevice(waiting) {
    const store = await fresh();
    await signIn(store);
    await store.put('books', { id: 'b1', name: 'Shop' });
    await store.put('entries', entry('sent'));
    await store.clearOutbox(await store.getOutbox());
    await store.setSetting('syncCursor', 7);
    await store.setSetting('lastSync', '2025-01-01T00:00:00.000Z');
    await waiting(store);
    return store;
  }
  const settings = async (store) => Object.fromEntries((await store.getAll('settings')).map((r) => [r.key, r.value]));
  const ids = async (store, name) => (await store.getAll(name)).map((r) => r.id);

  const cases = [
    {
      what: 'with nothing waiting, every store is emptied',
      waiting: async () => {},
      outcome: 'wiped',
      entries: [],
      settings: {},
      outbox: [],
    },
    {
      what: 'an entry saved meanwhile keeps every record and signs out of the address',
      waiting: (store) => store.put('entries', entry('meanwhile')),
      outcome: 'kept',
      entries: ['meanwhile', 'sent'],
      settings: { signedOutOf: ADDRESS },
      outbox: [],
    },
    {
      what: 'a deletion made meanwhile is kept for the address, as at a sign-out keeping the data',
      waiting: (store) => store.del('entries', 'sent'),
      outcome: 'kept',
      entries: [],
      settings: { signedOutOf: ADDRESS },
      outbox: [['entries:sent', true, ADDRESS]],
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const store = await signedInDevice(c.waiting);
      assert.equal(await store.endSession({ token: ACCOUNT.token, wipe: true }), c.outcome);
      assert.deepEqual(await ids(store, 'entries'), c.entries);
      assert.deepEqual(await ids(store, 'books'), c.outcome === 'wiped' ? [] : ['b1']);
      assert.deepEqual(await settings(store), c.settings);
      assert.deepEqual((await store.getOutbox()).map((r) => [r.key, r.deleted, r.keptFor]), c.outbox);
    });
  }

  test('another session stored meanwhile is left as it is, its waiting change too', async () => {
    const store = await signedInDevice((s) => s.put('entries', entry('theirs')));
    assert.equal(await store.endSession({ token: 'an older token', wipe: true }), 'other');
    assert.deepEqual(await ids(store, 'entries'), ['sent', 'theirs']);
    assert.deepEqual((await settings(store)).account, ACCOUNT);
    assert.deepEqual((await store.getOutbox()).map((r) => r.key), ['entries:theirs']);
  });
});
