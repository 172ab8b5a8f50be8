// The sync module under node against the real dayfold-server on loopback (its own SQLite
// file). A proxy in front of the server fails, holds or rewrites chosen answers where the
// real server cannot be made to: a 500, a lost answer, an endless "more".

import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBObjectStore } from 'fake-indexeddb';
import {
  closedPort, newDevice, readCode, signIn, signUp, snapshot, startProxy, startServer, until,
} from './server-harness.js';

const OFFLINE = 'No internet connection. Try again when you are online.';
const PASSWORD = 'correct horse 1';

let server;
const stops = [];
let accounts = 0;
const newEmail = () => `user${++accounts}.${process.pid}@example.com`;

before(async () => {
  server = await startServer();
});
after(async () => {
  for (const stop of stops) await stop();
  await server.stop();
});

// Devices made by a test are signed out quietly (no request, pending sync timer cleared) when
// the test ends, so that no delayed sync of one test lands in the next one.
const liveDevices = [];
afterEach(async () => {
  for (const dev of liveDevices.splice(0)) await dev.sync.signOut({ quiet: true }).catch(() => {});
});

async function proxy(decide) {
  const p = await startProxy(server.url, decide);
  stops.push(p.stop);
  return p;
}

/** A device behind its own proxy, watching its states; signed up unless `signedIn` is false. */
async function device({ decide, signedIn = true } = {}) {
  const p = await proxy((e) => decide?.(e));
  const dev = await newDevice(p.api);
  liveDevices.push(dev);
  dev.proxy = p;
  dev.states = [];
  dev.signedOutWith = [];
  await dev.sync.initSync({
    status: (s, last) => dev.states.push([s, last]),
    signedOut: (m) => dev.signedOutWith.push(m),
  });
  if (signedIn) {
    dev.email = newEmail();
    await signUp(dev, server, dev.email, PASSWORD);
  }
  return dev;
}

const setting = (dev, key) => dev.db.getSetting(key, undefined);
const entry = (id, extra = {}) => ({
  id, bookId: 'book-personal', createdAt: '2025-01-01T00:00:00.000Z', type: 'out', amount: 100,
  category: 'Food', mode: 'Cash', date: '2025-01-01', partyId: null, khata: false, note: '',
  status: 'paid', ...extra,
});

describe('sync engine against dayfold-server', () => {
  test('without an account the state is off, writes are not queued and syncNow sends nothing', async () => {
    const dev = await device({ signedIn: false });
    await dev.db.put('entries', entry('e1'));
    await dev.sync.syncNow();
    assert.deepEqual(dev.states, [['off', null]]);
    assert.equal(dev.sync.getAccount(), null);
    assert.deepEqual(await dev.db.getOutbox(), []);
    assert.equal(dev.proxy.log.length, 0);
  });

  test('an outbox of 4500 rows goes up as 2000, 2000 and 500 rows in key order, and comes down whole elsewhere', async () => {
    const dev = await device({ signedIn: false });
    await dev.db.putMany('parties', Array.from({ length: 6 }, (_, i) => ({ id: `p${i}`, bookId: 'b0', name: `P${i}` })));
    await dev.db.putMany('entries', Array.from({ length: 4480 }, (_, i) => entry(`e${i}`, { bookId: 'b0' })));
    const categories = Array.from({ length: 12 }, (_, i) => ({ id: `c${i}`, name: `C${i}`, kind: 'out', order: i }));
    await dev.db.putMany('categories', categories);
    await dev.db.putMany('books', [{ id: 'b0', name: 'Shop', opening: 0 }, { id: 'b1', name: 'Home', opening: 500 }]);
    const email = newEmail();
    await signUp(dev, server, email, PASSWORD);

    const sent = dev.proxy.syncs().map((e) => e.body.changes);
    assert.deepEqual(sent.map((rows) => rows.length), [2000, 2000, 500]);
    const keys = sent.flat().map((r) => r.key);
    assert.deepEqual(keys, [...keys].sort());
    assert.deepEqual([keys[0], keys[2], keys[14], keys[4494]], ['books:b0', 'categories:c0', 'entries:e0', 'parties:p0']);
    for (const e of dev.proxy.syncs()) assert.deepEqual(Object.keys(e.body), ['cursor', 'changes']);
    assert.equal(dev.proxy.syncs()[0].body.cursor, 0);
    assert.deepEqual(Object.keys(sent[0][0]), ['key', 'store', 'id', 'updatedAt', 'deleted', 'data']);
    assert.deepEqual(await dev.db.getOutbox(), []);
    assert.equal(dev.sync.getStatus().status, 'ok');

    const other = await device({ signedIn: false });
    await signIn(other, server, email, PASSWORD);
    assert.deepEqual(await snapshot(other.db), await snapshot(dev.db));
  });

  test('a server that always answers more gets exactly 50 requests, then the state is ok with lastSync stored', async () => {
    let endless = false;
    const alwaysMore = { rewrite: (a) => ({ ...a, more: true }) };
    const dev = await device({ decide: (e) => (endless && e.path === 'sync' ? alwaysMore : undefined) });
    const before = dev.proxy.syncs().length;
    endless = true;
    await dev.sync.syncNow();
    assert.equal(dev.proxy.syncs().length - before, 50);
    const { status, lastSync } = dev.sync.getStatus();
    assert.equal(status, 'ok');
    assert.match(lastSync, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(await setting(dev, 'lastSync'), lastSync);
    assert.deepEqual(dev.states.at(-1), ['ok', lastSync]);
  });

  test('three syncNow calls during one sync lead to three further syncs, one after another', async () => {
    let release = null;
    const dev = await device({
      decide: (e) => (e.path === 'sync' && release === undefined ? new Promise((r) => { release = r; }) : undefined),
    });
    const before = dev.proxy.syncs().length;
    release = undefined; // hold the next sync's request
    const first = dev.sync.syncNow();
    await until(() => release, 'the held request');
    const further = [dev.sync.syncNow(), dev.sync.syncNow(), dev.sync.syncNow()];
    release();
    await Promise.all([first, ...further]);
    assert.equal(dev.proxy.syncs().length - before, 4);
    assert.equal(dev.proxy.maxInFlight(), 1);
  });

  test('a sign-out while an answer is on its way leaves the device signed out', async () => {
    let held = null;
    let release = null;
    const dev = await device({ decide: (e) => (e.path === 'sync' && held ? held : undefined) });
    held = new Promise((r) => { release = r; });
    const syncing = dev.sync.syncNow();
    await until(() => release && dev.proxy.syncs().length === 2, 'the held request');
    await dev.sync.signOut({ quiet: true });
    held = null;
    release();
    await syncing;
    assert.deepEqual(dev.sync.getStatus(), { status: 'off', lastSync: null });
    assert.deepEqual(dev.states.at(-1), ['off', null]);
    for (const key of ['account', 'syncCursor', 'lastSync']) assert.equal(await setting(dev, key), undefined, key);
    assert.deepEqual(dev.signedOutWith, []);
  });

  test('a sign-out sends one last sync, then "logout", and no sync after it', async () => {
    let held = null;
    let release = null;
    const dev = await device({ decide: (e) => (e.path === 'logout' && held ? held : undefined) });
    held = new Promise((r) => { release = r; });
    await dev.db.put('entries', entry('last')); // its sync would start 1200 ms later
    const leaving = dev.sync.signOut();
    await until(() => dev.proxy.log.at(-1)?.path === 'logout', 'the held logout');
    dev.sync.syncNow(); // the minute's timer or the page becoming visible, while "logout" waits
    await new Promise((r) => setTimeout(r, 1400)); // past the write's own sync delay
    release();
    await leaving;
    await new Promise((r) => setTimeout(r, 100));
    const paths = dev.proxy.log.map((e) => e.path);
    assert.deepEqual(paths.slice(paths.lastIndexOf('sync')), ['sync', 'logout']);
    assert.deepEqual(dev.proxy.syncs().at(-1).body.changes.map((r) => r.key), ['entries:last']);
    assert.equal(dev.sync.getStatus().status, 'off');
  });

  test('a burst of local writes leads to one sync 1200 ms after the last of them', async (t) => {
    const dev = await device();
    const before = dev.proxy.syncs().length;
    t.mock.timers.enable({ apis: ['setTimeout'] });
    for (const id of ['a', 'b', 'c']) {
      await dev.db.put('entries', entry(id));
      t.mock.timers.tick(1000);
    }
    t.mock.timers.tick(199);
    assert.notEqual(dev.sync.getStatus().status, 'syncing');
    t.mock.timers.tick(1);
    assert.equal(dev.sync.getStatus().status, 'syncing');
    t.mock.timers.reset();
    await until(() => dev.sync.getStatus().status === 'ok', 'the delayed sync');
    const syncs = dev.proxy.syncs().slice(before);
    assert.equal(syncs.length, 1);
    assert.deepEqual(syncs[0].body.changes.map((r) => r.key), ['entries:a', 'entries:b', 'entries:c']);
  });

  describe('a refused token signs the device out quietly, keeping its records', () => {
    const cases = [
      {
        name: 'the server refuses a token that was logged out elsewhere',
        async refuse(dev) {
          const { token } = dev.sync.getAccount();
          const res = await fetch(server.api + '/logout', {
            method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token }, body: '{}',
          });
          assert.equal(res.status, 200);
        },
        message: (dev) => dev.proxy.syncs().at(-1).answer.error,
      },
      {
        name: 'a 401 without a body',
        refuse(dev, flags) {
          flags.refuse = true;
        },
        message: () => 'Server error (401).',
      },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const flags = { refuse: false };
        const dev = await device({ decide: (e) => (flags.refuse && e.path === 'sync' ? { status: 401 } : undefined) });
        await c.refuse(dev, flags);
        await dev.db.put('entries', entry('kept'));
        await dev.sync.syncNow();
        const message = c.message(dev);
        assert.ok(message);
        assert.equal(dev.proxy.syncs().at(-1).status, 401);
        assert.deepEqual(dev.signedOutWith, [message]);
        assert.equal(dev.sync.getAccount(), null);
        assert.deepEqual(dev.sync.getStatus(), { status: 'off', lastSync: null });
        for (const key of ['account', 'syncCursor', 'lastSync']) assert.equal(await setting(dev, key), undefined, key);
        assert.deepEqual(await dev.db.getOutbox(), []);
        assert.equal((await dev.db.get('entries', 'kept')).amount, 100);
        await dev.db.put('entries', entry('after'));
        assert.deepEqual(await dev.db.getOutbox(), [], 'tracking is off');
      });
    }
  });

  test(
    'an edit made in the same millisecond as the version on its way still reaches the server',
    async (t) => {
      let held = null;
      let release = null;
      const dev = await device({ decide: (e) => (e.path === 'sync' && held ? held : undefined) });
      t.mock.timers.enable({ apis: ['Date'], now: Date.now() });
      await dev.db.put('entries', entry('twice', { amount: 1 }));
      held = new Promise((r) => { release = r; });
      const syncing = dev.sync.syncNow();
      await until(() => dev.proxy.syncs().at(-1)?.body.changes.length === 1, 'the held request');
      await dev.db.put('entries', entry('twice', { amount: 2 }));
      held = null;
      release();
      await syncing;
      t.mock.timers.reset();
      await dev.sync.syncNow();
      const peer = await device({ signedIn: false });
      await signIn(peer, server, dev.email, PASSWORD);
      assert.equal((await peer.db.get('entries', 'twice')).amount, 2);
    },
  );

  test('a 500 without a body ends in error and keeps what the completed exchange stored', async () => {
    let exchange = 0;
    let failing = false;
    const dev = await device({
      decide: (e) => {
        if (!failing || e.path !== 'sync') return undefined;
        exchange++;
        return exchange === 1 ? { rewrite: (a) => ({ ...a, more: true }) } : { status: 500 };
      },
    });
    const peer = await device({ signedIn: false });
    await signIn(peer, server, dev.email, PASSWORD);
    await peer.db.put('entries', entry('from-peer'));
    await peer.sync.syncNow();
    await dev.db.put('entries', entry('mine'));
    failing = true;
    await dev.sync.syncNow();

    const [done, failed] = dev.proxy.syncs().slice(-2);
    assert.equal(failed.status, 500);
    assert.notDeepEqual(done.answer.cursor, done.body.cursor, 'the completed exchange moved the cursor');
    assert.equal(dev.sync.getStatus().status, 'error');
    assert.deepEqual(await setting(dev, 'syncCursor'), done.answer.cursor);
    assert.deepEqual(failed.body.cursor, done.answer.cursor);
    assert.deepEqual(await dev.db.getOutbox(), [], 'the rows of the completed exchange were dropped');
    assert.ok(await dev.db.get('entries', 'from-peer'), 'its changes were applied');

    failing = false;
    await dev.sync.syncNow();
    assert.equal(dev.sync.getStatus().status, 'ok');
  });

  test('a book deleted with more records than one request carries goes up after them, and no other device keeps it', async () => {
    // Sync requests that still go through; the ones after them get a 500 the server never sees.
    let allow = Infinity;
    const dev = await device({ decide: (e) => (e.path === 'sync' && allow-- <= 0 ? { status: 500 } : undefined) });
    await dev.db.putMany('books', [
      { id: 'big', name: 'Shop', opening: 0, createdAt: '2025-01-01T00:00:00.000Z' },
      { id: 'home', name: 'Home', opening: 0, createdAt: '2025-01-01T00:00:00.000Z' },
    ]);
    await dev.db.putMany('entries', Array.from({ length: 2100 }, (_, i) => entry(`e${String(i).padStart(4, '0')}`, { bookId: 'big' })));
    await dev.sync.syncNow();
    const peer = await device({ signedIn: false });
    await signIn(peer, server, dev.email, PASSWORD);
    assert.equal((await peer.db.getAll('entries', 'bookId', 'big')).length, 2100);

    // The first request goes up; the link breaks before the second. The other device syncs between.
    dev.db.setChangeListener(() => {});
    assert.equal(await dev.db.deleteBookWithRecords('big'), 2100);
    const before = dev.proxy.syncs().length;
    allow = 1;
    await dev.sync.syncNow();
    const [first, failed] = dev.proxy.syncs().slice(before);
    assert.equal(failed.status, 500);
    assert.equal(first.body.changes.length, 2000);
    assert.ok(first.body.changes.every((r) => r.store === 'entries'), 'the book\'s deletion waits for the last request');
    await peer.sync.syncNow();
    assert.ok(await peer.db.get('books', 'big'), 'the book stays while its records are still there');

    allow = Infinity;
    await dev.sync.syncNow();
    assert.deepEqual(await dev.db.getOutbox(), []);
    await peer.sync.syncNow();
    await dev.sync.syncNow();
    for (const d of [dev, peer]) {
      assert.equal(await d.db.get('books', 'big'), undefined);
      assert.deepEqual(await d.db.getAll('entries', 'bookId', 'big'), []);
      assert.deepEqual(await d.db.getOutbox(), []);
    }
  });

  test('a 2xx answer that is not a sync answer keeps the outbox and the cursor', async () => {
    let portal = false;
    const page = { status: 200, body: '<html>Sign in to the Wi-Fi</html>' };
    const dev = await device({ decide: () => (portal ? page : undefined) });
    const cursor = await setting(dev, 'syncCursor');
    await dev.db.put('entries', entry('waiting'));
    portal = true;
    await dev.sync.syncNow();
    assert.equal(dev.sync.getStatus().status, 'error');
    assert.deepEqual((await dev.db.getOutbox()).map((r) => r.key), ['entries:waiting']);
    assert.deepEqual(await setting(dev, 'syncCursor'), cursor);
  });

  test('a sign-in whose first sync fails still gives the account', async () => {
    for (const [decide, state] of [[() => ({ status: 503 }), 'error'], [() => 'drop', 'offline']]) {
      const email = newEmail();
      const dev = await device({ signedIn: false, decide: (e) => (e.path === 'sync' ? decide() : undefined) });
      const account = await signUp(dev, server, email, PASSWORD);
      assert.equal(account.email, email);
      assert.deepEqual(dev.sync.getAccount(), account);
      assert.equal(dev.sync.getStatus().status, state);
    }
  });

  test('a page that starts signed in syncs at once, from ok or offline', async () => {
    const dev = await device();
    for (const [onLine, first] of [[true, 'ok'], [false, 'offline']]) {
      Object.defineProperty(globalThis, 'navigator', { value: { onLine, userAgent: 'Test' }, configurable: true });
      try {
        const page = await newDevice(dev.proxy.api, { idb: dev.idb });
        const states = [];
        await page.sync.initSync({ status: (s) => states.push(s) });
        assert.deepEqual(page.sync.getAccount(), dev.sync.getAccount());
        await until(() => states.at(-1) === 'ok', 'the first sync');
        assert.deepEqual(states, [first, 'syncing', 'ok']);
      } finally {
        delete globalThis.navigator;
      }
    }
  });
});

describe('deletions made while signed out keeping the data (dayfold-server)', () => {
  const pause = () => new Promise((r) => setTimeout(r, 5));
  const ids = async (dev, store) => (await dev.db.getAll(store)).map((r) => r.id).sort();
  const ledger = async (dev) => ({ books: await ids(dev, 'books'), entries: await ids(dev, 'entries'), parties: await ids(dev, 'parties') });
  const FULL = { books: ['home', 'shop'], entries: ['h1', 'h2', 's1', 's2'], parties: ['p1'] };

  /** Writes the books "Shop" (two entries) and "Home" (two entries and a party) on a device. */
  async function fill(dev) {
    await dev.db.putMany('books', [{ id: 'shop', name: 'Shop' }, { id: 'home', name: 'Home' }]);
    await dev.db.putMany('entries', ['s1', 's2'].map((id) => entry(id, { bookId: 'shop' })));
    await dev.db.putMany('entries', ['h1', 'h2'].map((id) => entry(id, { bookId: 'home' })));
    await dev.db.put('parties', { id: 'p1', bookId: 'home', name: 'Ravi' });
    await dev.sync.syncNow();
  }

  /** A signed-in device with the ledger above, and a second device of the same account. */
  async function pair() {
    const a = await device();
    await fill(a);
    const b = await device({ signedIn: false });
    await signIn(b, server, a.email, PASSWORD);
    assert.deepEqual(await ledger(b), FULL);
    return { a, b };
  }

  /** Deletes the book "Shop" with its entries, the entry h1 and the party p1. */
  async function deleteSome(dev) {
    await dev.db.deleteBookWithRecords('shop');
    await dev.db.del('entries', 'h1');
    await dev.db.del('parties', 'p1');
  }

  test('reach the account at the next sign-in to it, also after a reload; a later change elsewhere wins', async () => {
    const { a, b } = await pair();
    await a.sync.signOut();
    assert.equal(await setting(a, 'signedOutOf'), a.email);
    // The page loaded again while signed out keeps deletions all the same.
    const page = await newDevice(a.proxy.api, { idb: a.idb });
    liveDevices.push(page);
    await page.sync.initSync({});
    await deleteSome(page);
    // An entry deleted and brought back by the toast's Undo is not deleted anywhere.
    const h2 = await page.db.get('entries', 'h2');
    await page.db.del('entries', 'h2');
    await page.db.put('entries', h2);
    assert.deepEqual((await page.db.getOutbox()).map((r) => r.key),
      ['books:shop', 'entries:h1', 'entries:s1', 'entries:s2', 'parties:p1']);
    await pause();
    await b.db.put('entries', { ...(await b.db.get('entries', 'h1')), amount: 999 }); // after the deletion
    await b.sync.syncNow();

    await signIn(page, server, a.email, PASSWORD);
    await b.sync.syncNow();
    const left = { books: ['home'], entries: ['h1', 'h2'], parties: [] };
    assert.deepEqual(await ledger(page), left);
    assert.deepEqual(await ledger(b), left);
    assert.equal((await page.db.get('entries', 'h1')).amount, 999, 'the newer change came back');
    assert.deepEqual(await page.db.getOutbox(), []);
    assert.equal(await setting(page, 'signedOutOf'), undefined);
    const sent = a.proxy.syncs().find((e) => e.body.changes.some((c) => c.deleted));
    assert.deepEqual(sent.body.changes.filter((c) => c.deleted).map((c) => c.key),
      ['books:shop', 'entries:h1', 'entries:s1', 'entries:s2', 'parties:p1']);
  });

  test('a sign-in to another address deletes nothing there, and they are dropped for good', async () => {
    const { a, b } = await pair();
    // Another account holds records of the same ids (the seeded ones are alike on every device).
    const other = await device();
    await fill(other);
    await pause();
    await a.sync.signOut();
    await deleteSome(a);
    await signIn(a, server, other.email, PASSWORD);
    await other.sync.syncNow();
    assert.deepEqual(await ledger(other), FULL);
    assert.deepEqual(await ledger(a), FULL, 'the other account\'s records came down');
    assert.ok(a.proxy.syncs().every((e) => e.body.changes.every((c) => !c.deleted)), 'no deletion was sent');

    // Back to the first account: nothing of it is deleted either.
    await a.sync.signOut();
    await signIn(a, server, b.sync.getAccount().email, PASSWORD);
    await b.sync.syncNow();
    assert.deepEqual(await ledger(b), FULL);
  });

  test('a sync that starts while the sign-in to another address is under way sends none of them', async () => {
    const a = await device();
    await fill(a);
    const other = await device();
    await fill(other);
    await pause();
    await a.sync.signOut();
    await deleteSome(a);
    // A page that started signed in also syncs on going online, on becoming visible and every
    // minute: such a sync can start at any moment of a later sign-in, as soon as it has an account.
    const signingIn = signIn(a, server, other.email, PASSWORD);
    while (!a.sync.getAccount()) await new Promise((r) => setImmediate(r));
    const racing = a.sync.syncNow();
    await signingIn;
    await racing;
    await other.sync.syncNow();
    assert.ok(a.proxy.syncs().every((e) => e.body.changes.every((c) => !c.deleted)), 'no deletion was sent');
    assert.deepEqual(await ledger(other), FULL);
  });

  test('deletions that could not go up before the sign-out are kept too', async () => {
    const cases = [
      ['the server cannot be reached', (flags) => { flags.down = true; }, (dev) => dev.sync.signOut()],
      ['the server refuses the token', (flags) => { flags.refuse = true; }, (dev) => dev.sync.syncNow()],
    ];
    for (const [what, fail, signOut] of cases) {
      const flags = { down: false, refuse: false };
      const a = await device({
        decide: (e) => (flags.down ? { status: 503 } : flags.refuse && e.path === 'sync' ? { status: 401 } : undefined),
      });
      await fill(a);
      fail(flags);
      await a.db.del('entries', 'h1');
      await a.db.put('entries', entry('new'));
      await signOut(a);
      assert.equal(a.sync.getAccount(), null, what);
      assert.deepEqual((await a.db.getOutbox()).map((r) => [r.key, r.deleted]), [['entries:h1', true]], what);
      flags.down = flags.refuse = false;
      await signIn(a, server, a.email, PASSWORD);
      const peer = await device({ signedIn: false });
      await signIn(peer, server, a.email, PASSWORD);
      assert.deepEqual((await ledger(peer)).entries, ['h2', 'new', 's1', 's2'], what);
    }
  });

  test('removing the data or deleting the account keeps nothing', async () => {
    for (const leave of [(dev) => dev.sync.signOut({ local: true }), (dev) => dev.sync.deleteAccount(PASSWORD)]) {
      const a = await device();
      await fill(a);
      await leave(a);
      assert.equal(await setting(a, 'signedOutOf'), undefined);
      await a.db.putMany('books', [{ id: 'x' }, { id: 'y' }]);
      await a.db.del('books', 'x');
      assert.deepEqual(await a.db.getOutbox(), []);
    }
  });
});

describe('tabs of one device share one state of the account (dayfold-server)', () => {
  const ids = async (dev, store) => (await dev.db.getAll(store)).map((r) => r.id).sort();
  const deletionsSent = (dev, from = 0) =>
    dev.proxy.syncs().slice(from).flatMap((e) => e.body.changes.filter((c) => c.deleted).map((c) => c.key));

  /** A second tab of `dev`'s device: the same store, module state of its own, behind its own proxy. */
  async function secondTab(dev, decide) {
    const p = await proxy((e) => decide?.(e));
    const tab = await newDevice(p.api, { idb: dev.idb });
    liveDevices.push(tab);
    tab.proxy = p;
    tab.signedOutWith = [];
    await tab.sync.initSync({ signedOut: (m) => tab.signedOutWith.push(m) });
    return tab;
  }

  test('a tab whose token is refused after another tab signed in elsewhere ends nothing, and its entry reaches that account', async () => {
    let held = null;
    let release = null;
    const a = await device();
    const b = await device();
    const stale = await secondTab(a, (e) => (e.path === 'sync' && held ? held : undefined));
    assert.equal(stale.sync.getAccount().email, a.email);
    held = new Promise((r) => { release = r; });
    const syncing = stale.sync.syncNow();
    await until(() => release && stale.proxy.syncs().length === 1, 'the held request');
    // The first tab signs out, keeping the data, and signs in to another account.
    await a.sync.signOut();
    await signIn(a, server, b.email, PASSWORD);
    held = null;
    release();
    await syncing;
    assert.equal(stale.proxy.syncs()[0].status, 401, 'the old token was refused');
    assert.deepEqual(stale.signedOutWith, []);
    assert.equal(stale.sync.getAccount().email, b.email, 'the tab took up the sign-in');
    assert.deepEqual(await setting(a, 'account'), a.sync.getAccount(), 'the sign-in stays');
    assert.equal(await setting(a, 'signedOutOf'), undefined);

    await stale.db.put('entries', entry('from-the-stale-tab'));
    await stale.sync.syncNow();
    await b.sync.syncNow();
    assert.ok(await b.db.get('entries', 'from-the-stale-tab'), 'the entry reached the account signed in');
    assert.deepEqual(await a.db.getOutbox(), []);
  });

  test('deleting the account keeps nothing for its address, also when a sync met the refused token before the answer', async () => {
    for (const where of ['this tab', 'another tab']) {
      let release = null;
      let deletedOnServer = null;
      // The server deletes the account at once; its answer is held back.
      const a = await device({
        decide: async (e) => {
          if (e.path !== 'account/delete') return undefined;
          const res = await fetch(server.api + '/account/delete', {
            method: 'POST', headers: { 'content-type': 'application/json', authorization: e.headers.authorization }, body: JSON.stringify(e.body),
          });
          const body = await res.text();
          deletedOnServer = res.status;
          await new Promise((r) => { release = r; });
          return { status: res.status, body };
        },
      });
      const tab = where === 'this tab' ? a : await secondTab(a);
      await a.db.putMany('books', [{ id: 'shop', name: 'Shop' }, { id: 'home', name: 'Home' }]);
      await a.sync.syncNow();
      await a.db.del('books', 'shop'); // waits in the outbox
      const deleting = a.sync.deleteAccount(PASSWORD);
      await until(() => deletedOnServer === 200, 'the deletion on the server');
      await tab.sync.syncNow(); // meets the refused token
      release();
      await deleting;
      assert.deepEqual([a.sync.getAccount(), tab.sync.getAccount()], [null, null], where);
      // A tab that missed all this deletes a record too.
      await tab.db.del('books', 'home');
      // Nothing waits for a later account at the same address: no address, no row.
      assert.equal(await setting(a, 'signedOutOf'), undefined, where);
      assert.deepEqual(await a.db.getOutbox(), [], where);
      assert.deepEqual(await a.sync.changesReach(), { signedIn: false, keptFor: null }, where);
    }
  });

  test('a removal from the device that stops part-way leaves nothing that reaches another account', async () => {
    const flags = { down: false };
    const a = await device({ decide: (e) => (flags.down && e.path === 'sync' ? { status: 503 } : undefined) });
    await a.db.putMany('books', [{ id: 'shop', name: 'Shop' }, { id: 'home', name: 'Home' }]);
    await a.sync.syncNow();
    flags.down = true;
    await a.db.del('books', 'shop'); // cannot go up
    // The tab is closed before the outbox is emptied.
    const { clear, delete: remove } = IDBObjectStore.prototype;
    const closed = () => new DOMException('The tab was closed.', 'AbortError');
    IDBObjectStore.prototype.clear = function (...args) {
      if (this.name === 'outbox') throw closed();
      return clear.apply(this, args);
    };
    IDBObjectStore.prototype.delete = function (...args) {
      if (this.name === 'outbox') throw closed();
      return remove.apply(this, args);
    };
    try {
      await a.sync.signOut({ local: true }).catch(() => {});
    } finally {
      Object.assign(IDBObjectStore.prototype, { clear, delete: remove });
    }
    flags.down = false;
    const other = await device();
    await other.db.putMany('books', [{ id: 'shop', name: 'Shop' }]);
    await other.sync.syncNow();
    const before = a.proxy.syncs().length;
    await signIn(a, server, other.email, PASSWORD);
    await other.sync.syncNow();
    assert.ok((await ids(other, 'books')).includes('shop'));
    assert.deepEqual(deletionsSent(a, before), []);
  });

  test('addresses the server keeps apart are two: deletions kept for one never reach the other', async () => {
    // The server lowers only the letters A to Z: these are two accounts.
    const upper = `\u00c4rzte.${process.pid}@example.com`;
    const lower = `\u00e4rzte.${process.pid}@example.com`;
    const other = await device({ signedIn: false });
    await signUp(other, server, lower, PASSWORD);
    const a = await device({ signedIn: false });
    assert.equal((await signUp(a, server, upper, PASSWORD)).email, upper);
    for (const dev of [a, other]) {
      await dev.db.putMany('books', [{ id: 'shop', name: 'Shop' }]);
      await dev.sync.syncNow();
    }
    await a.sync.signOut();
    await a.db.del('books', 'shop');
    await signIn(a, server, lower, PASSWORD);
    await other.sync.syncNow();
    assert.deepEqual(await ids(other, 'books'), ['shop']);
    assert.deepEqual(deletionsSent(a), []);
  });
});

describe('device keys (dayfold-server)', () => {
  const loginsTo = (dev, email) => dev.proxy.log.filter((e) => e.path === 'login' && e.body.email === email);

  test('the key is stored at sign-in, kept by sign-out, sent with the next login to that address and not to another', async () => {
    const other = newEmail();
    await signUp(await device({ signedIn: false }), server, other, PASSWORD);
    const dev = await device();
    const key = dev.proxy.log.find((e) => e.path === 'verify').answer.deviceKey;
    assert.equal(typeof key, 'string');
    assert.deepEqual(await setting(dev, 'deviceKeys'), { [dev.email]: key });
    assert.deepEqual(Object.keys(await setting(dev, 'account')), ['email', 'name', 'token']);

    await dev.sync.signOut();
    assert.deepEqual(await setting(dev, 'deviceKeys'), { [dev.email]: key }, 'a sign-out keeps it');

    // A stranger's wrong passwords hold the address; the key still lets this device in.
    for (let i = 0; i < 6; i++) {
      await fetch(server.api + '/login', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ email: dev.email, password: 'a wrong guess', device: 'Web · Linux' }),
      });
    }
    const back = await dev.sync.login(dev.email, PASSWORD);
    assert.equal(back.account.email, dev.email);
    assert.equal(loginsTo(dev, dev.email).at(-1).body.deviceKey, key);
    assert.equal(loginsTo(dev, dev.email).at(-1).status, 200);

    await dev.sync.signOut();
    await dev.sync.login(other, PASSWORD);
    assert.equal(loginsTo(dev, other).length, 1);
    assert.equal(Object.hasOwn(loginsTo(dev, other)[0].body, 'deviceKey'), false, 'not sent to another address');
    const otherKey = loginsTo(dev, other)[0].answer.deviceKey;
    assert.deepEqual(await setting(dev, 'deviceKeys'), { [dev.email]: key, [other]: otherKey });
  });

  test('"Delete all data" removes the keys with everything else', async () => {
    const dev = await device();
    assert.ok(await dev.db.deviceKeyFor(dev.email));
    // What the "wipe" action does while signed in.
    await dev.sync.signOut({ local: true });
    await dev.db.wipeAll();
    assert.equal(await setting(dev, 'deviceKeys'), undefined);
    await dev.sync.login(dev.email, PASSWORD);
    assert.equal(Object.hasOwn(dev.proxy.log.filter((e) => e.path === 'login').at(-1).body, 'deviceKey'), false);
  });
});

describe('account calls against dayfold-server', () => {
  test('each call succeeds or rejects with the text the page shows, and sends its fields in order', async () => {
    const dev = await device({ signedIn: false });
    const { sync, db } = dev;
    const email = newEmail();
    const lastError = () => dev.proxy.log.at(-1).answer?.error;
    const rejects = async (promise, status) => {
      const err = await promise.then(() => assert.fail('expected a refusal'), (e) => e);
      assert.ok(lastError(), 'the server gave a text');
      assert.equal(err.message, lastError());
      if (status) assert.equal(err.status, status);
      return err;
    };

    assert.equal(typeof (await sync.register('Asha', email, PASSWORD)), 'object');
    const code = await readCode(server.dataDir, email);

    const unconfirmed = await sync.login(email, PASSWORD);
    assert.equal(unconfirmed.token, undefined);
    assert.equal(unconfirmed.account, undefined);
    assert.equal(sync.getAccount(), null);
    assert.equal(await setting(dev, 'account'), undefined);

    await rejects(sync.verify(email, code === '000000' ? '111111' : '000000'), 400);
    assert.equal(await setting(dev, 'account'), undefined);
    await rejects(sync.resend(email, 'verify'), 429);
    const account = await sync.verify(email, code);
    assert.deepEqual(Object.keys(account), ['email', 'name', 'token']);
    assert.deepEqual([account.email, account.name], [email, 'Asha']);
    assert.deepEqual(await setting(dev, 'account'), account);
    assert.deepEqual(sync.getAccount(), account);
    assert.equal(sync.getStatus().status, 'ok');
    await rejects(sync.register('Asha', email, PASSWORD), 409);

    await db.put('entries', entry('before-sign-out'));
    await sync.signOut();
    const [lastSync, logout] = dev.proxy.log.slice(-2);
    assert.deepEqual(lastSync.body.changes.map((r) => r.key), ['entries:before-sign-out']);
    assert.equal(logout.path, 'logout');
    assert.equal(logout.headers.authorization, 'Bearer ' + account.token);
    for (const key of ['account', 'syncCursor', 'lastSync']) assert.equal(await setting(dev, key), undefined, key);
    assert.ok(await db.get('entries', 'before-sign-out'));

    await rejects(sync.login(email, 'wrong password'), 401);
    const again = await sync.login(email, PASSWORD);
    assert.equal(again.account.email, email);
    const requests = dev.proxy.log.length;
    await sync.signOut({ quiet: true, local: true });
    assert.equal(dev.proxy.log.length, requests, 'a quiet sign-out sends nothing');
    assert.deepEqual(await snapshot(db), { books: [], entries: [], categories: [], parties: [] });

    await sync.forgot(email);
    const resetCode = await readCode(server.dataDir, email);
    await rejects(sync.resend(email, 'reset'), 429);
    await rejects(sync.reset(email, resetCode === '000000' ? '111111' : '000000', 'new password 2'), 400);
    const renewed = await sync.reset(email, resetCode, 'new password 2');
    assert.equal(renewed.email, email);
    assert.equal(sync.getAccount().token, renewed.token);

    await db.put('entries', entry('stays'));
    await rejects(sync.deleteAccount('wrong password'), 403);
    assert.deepEqual(sync.getAccount(), renewed);
    await sync.deleteAccount('new password 2');
    assert.equal(sync.getAccount(), null);
    assert.equal(sync.getStatus().status, 'off');
    assert.ok(await db.get('entries', 'stays'));
    await rejects(sync.login(email, 'new password 2'));

    const fields = {
      register: ['name', 'email', 'password'],
      login: ['email', 'password', 'device'],
      verify: ['email', 'code', 'device'],
      resend: ['email', 'purpose'],
      forgot: ['email'],
      reset: ['email', 'code', 'password', 'device'],
      sync: ['cursor', 'changes'],
      logout: [],
      'account/delete': ['password'],
    };
    // Once the device holds a key for the address (from the first sign-in on), every login to
    // it sends the key last.
    const firstKey = dev.proxy.log.findIndex((e) => e.answer?.deviceKey);
    for (const [i, e] of dev.proxy.log.entries()) {
      const keyed = e.path === 'login' && i > firstKey;
      assert.deepEqual(Object.keys(e.body), keyed ? [...fields.login, 'deviceKey'] : fields[e.path], e.path);
      assert.equal(e.headers['content-type'], 'application/json');
    }
    assert.deepEqual(
      dev.proxy.log.filter((e) => e.path === 'resend').map((e) => e.body.purpose),
      ['verify', 'reset'],
    );
  });

  test('every call rejects with the offline text when the server cannot be reached', async () => {
    const dev = await newDevice(`http://127.0.0.1:${await closedPort()}/api`);
    const calls = [
      () => dev.sync.register('A', 'a@example.com', PASSWORD),
      () => dev.sync.login('a@example.com', PASSWORD),
      () => dev.sync.verify('a@example.com', '123456'),
      () => dev.sync.resend('a@example.com', 'verify'),
      () => dev.sync.forgot('a@example.com'),
      () => dev.sync.reset('a@example.com', '123456', PASSWORD),
      () => dev.sync.api('sync', { cursor: 0, changes: [] }),
    ];
    for (const call of calls) {
      const err = await call().then(() => assert.fail('expected a failure'), (e) => e);
      assert.equal(err.message, OFFLINE);
      assert.equal(err.offline, true);
    }
    assert.equal(dev.sync.getAccount(), null);
  });

  test('answers that are not plain JSON read as the page expects', async () => {
    const answers = [
      { answer: { status: 502, body: '<html>Bad gateway</html>' }, message: 'Server error (502).', status: 502 },
      { answer: { status: 429, body: '{"error":""}' }, message: 'Server error (429).', status: 429 },
      { answer: { status: 400, body: '{"error":"Enter your email."}' }, message: 'Enter your email.', status: 400 },
      { answer: { status: 200, body: 'OK' }, result: {} },
      { answer: { status: 204, body: '' }, result: {} },
    ];
    for (const a of answers) {
      const p = await proxy(() => a.answer);
      const dev = await newDevice(p.api);
      const got = await dev.sync.forgot('a@example.com').then((r) => ({ r }), (e) => ({ e }));
      if (a.result) assert.deepEqual(got.r, a.result);
      else assert.deepEqual([got.e.message, got.e.status, got.e.offline], [a.message, a.status, undefined]);
    }
  });

  test('the device label names the host and the kind of device', async () => {
    const labels = [
      ['Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile', false, 'Web · Android'],
      ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', false, 'Web · iPhone/iPad'],
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Safari', false, 'Web · Mac'],
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120', true, 'Desktop app · Windows'],
      ['Mozilla/5.0 (X11; Linux x86_64)', false, 'Web · Linux'],
      ['curl/8.0', false, 'Web · Device'],
    ];
    const p = await proxy(() => ({ status: 401, body: '{"error":"Wrong email or password."}' }));
    const dev = await newDevice(p.api);
    for (const [userAgent, desktop, label] of labels) {
      Object.defineProperty(globalThis, 'navigator', { value: { userAgent }, configurable: true });
      if (desktop) globalThis.window = { desktopHost: {} };
      try {
        await dev.sync.login('a@example.com', 'x').catch(() => {});
        await dev.sync.verify('a@example.com', '123456').catch(() => {});
        await dev.sync.reset('a@example.com', '123456', 'x').catch(() => {});
      } finally {
        delete globalThis.navigator;
        delete globalThis.window;
      }
      assert.deepEqual(p.log.slice(-3).map((e) => e.body.device), [label, label, label], userAgent);
    }
  });

  test('the API base comes from "df-api", the page address or the desktop host', async () => {
    const bases = [
      { storage: 'http://10.0.0.5:8080/api', href: 'https://dayfold.example/app/', url: 'http://10.0.0.5:8080/api/forgot' },
      { storage: '', href: 'https://dayfold.example/app/index.html', url: 'https://dayfold.example/app/api/forgot' },
      { storage: null, href: 'http://localhost:3000/', url: 'http://localhost:3000/api/forgot' },
      { storage: 'http://x/api', href: 'http://localhost:3000/', desktop: true, url: 'https://dayfold.example/api/forgot' },
    ];
    const realFetch = globalThis.fetch;
    let n = 0;
    try {
      for (const b of bases) {
        const urls = [];
        globalThis.fetch = async (url) => {
          urls.push(url);
          throw new TypeError('fetch failed');
        };
        globalThis.localStorage = { getItem: (k) => (k === 'df-api' ? b.storage : null) };
        globalThis.location = { href: b.href };
        if (b.desktop) globalThis.window = { desktopHostInternals: {} };
        const sync = await import(`../../web/js/sync.js?base=${++n}`);
        delete globalThis.window;
        await assert.rejects(sync.forgot('a@example.com'), { message: OFFLINE });
        assert.deepEqual(urls, [b.url]);
      }
    } finally {
      globalThis.fetch = realFetch;
      delete globalThis.localStorage;
      delete globalThis.location;
      delete globalThis.window;
    }
  });
});
