// Three devices, each the page's own db.js and sync.js with a store of its own, edit, delete
// and sync one account in random orders against the real dayfold-server, while a proxy
// loses some answers after the server has acted on them. After a quiet round of syncs
// every device and the server must hold the same records. The seeds are fixed so that
// a failure replays (up to the network's own timing).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { newDevice, signIn, signUp, snapshot, startProxy, startServer } from './server-harness.js';

const SEEDS = [
  3, 17, 42, 101, 256, 333, 512, 777, 1001, 1234, 2024, 2718,
  3141, 4096, 5000, 6174, 7919, 8128, 9001, 9973, 12345, 31337, 65535, 99991,
];
const STEPS = 45;
const LOSS = 0.25;
const PASSWORD = 'correct horse 1';

let server;
let lostAnswers = 0;

before(async () => {
  server = await startServer();
});
after(async () => {
  await server.stop();
});

/** mulberry32: a small seeded generator of numbers in [0, 1). */
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Every write here runs in a later millisecond than the one before: two versions of a
// record with the same `updatedAt` cannot be told apart by the outbox or the server (the
// same-millisecond case is a test of its own in sync.test.js).
let lastWrite = 0;
async function laterMillisecond() {
  while (Date.now() <= lastWrite) await new Promise((r) => setTimeout(r, 1));
}

/** A device as a new page would set itself up: the seeded book and a few default categories. */
async function firstStart(api) {
  const dev = await newDevice(api);
  await dev.db.put('books', { id: 'book-personal', name: 'Personal', opening: 0, createdAt: dev.db.stamp() });
  await dev.db.putMany('categories', ['Sales', 'Food', 'Other'].map((name, order) => ({
    id: 'cat-' + name.toLowerCase(), name, kind: 'both', order,
  })));
  return dev;
}

async function run(seed) {
  const random = generator(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  let lossy = true;
  let made = 0;
  const newId = (kind) => `${kind}-${seed}-${++made}`;

  const devices = [];
  const proxies = [];
  try {
    for (let i = 0; i < 3; i++) {
      const lose = generator(seed * 7 + i);
      const p = await startProxy(server.url, (e) => {
        if (!lossy || e.path !== 'sync' || lose() >= LOSS) return undefined;
        lostAnswers++;
        return 'drop';
      });
      proxies.push(p);
      await laterMillisecond();
      devices.push(await firstStart(p.api));
      lastWrite = Date.now();
    }
    const email = `converge-${seed}.${process.pid}@example.com`;
    await signUp(devices[0], server, email, PASSWORD);
    for (const dev of devices.slice(1)) await signIn(dev, server, email, PASSWORD);
    // Syncs run only where the test starts them, not 1200 ms after each write.
    for (const dev of devices) dev.db.setChangeListener(() => {});

    const pending = [];
    const ops = [
      [4, async ({ db }) => {
        const books = await db.getAll('books');
        if (!books.length) return;
        const book = pick(books);
        const parties = await db.getAll('parties', 'bookId', book.id);
        const party = random() < 0.3 && parties.length ? pick(parties) : null;
        await db.put('entries', {
          id: newId('e'), bookId: book.id, createdAt: db.stamp(), type: pick(['in', 'out']),
          amount: 1 + Math.floor(random() * 100000), category: pick(['Sales', 'Food', 'Other']), mode: 'Cash',
          date: `2025-0${1 + Math.floor(random() * 9)}-1${Math.floor(random() * 10)}`, partyId: party?.id ?? null,
          khata: !!party, note: '', status: random() < 0.2 ? 'expected' : 'paid',
        });
      }],
      [4, async ({ db }) => {
        const store = pick(['entries', 'entries', 'parties', 'books', 'categories']);
        const records = await db.getAll(store);
        if (!records.length) return;
        const r = pick(records);
        if (store === 'entries') Object.assign(r, { amount: 1 + Math.floor(random() * 100000), note: `edit ${made++}` });
        else r.name = `${r.name.split(' ')[0]} ${made++}`;
        await db.put(store, r);
      }],
      [2, async ({ db }) => {
        const store = pick(['entries', 'entries', 'entries', 'parties', 'categories', 'books']);
        const records = await db.getAll(store);
        if (records.length) await db.del(store, pick(records).id);
      }],
      [1, async ({ db }) => {
        const books = await db.getAll('books');
        if (!books.length) return;
        await db.put('parties', { id: newId('p'), bookId: pick(books).id, name: `Party ${made}`, createdAt: db.stamp() });
      }],
      [1, async ({ db }) => {
        await db.put('books', { id: newId('b'), name: `Book ${made}`, opening: 0, createdAt: db.stamp() });
      }],
      [4, async ({ sync }) => {
        pending.push(sync.syncNow());
      }],
      [1, async () => {
        await Promise.all(pending.splice(0));
      }],
    ];
    const total = ops.reduce((s, [w]) => s + w, 0);
    for (let step = 0; step < STEPS; step++) {
      let r = random() * total;
      const [, op] = ops.find(([w]) => (r -= w) < 0);
      await laterMillisecond();
      await op(pick(devices));
      lastWrite = Date.now();
    }

    // The quiet round: no answer is lost. Passes go on until one in which no device had
    // anything to send, before or after its sync: the server then stood still while every
    // device took all it holds. (A device that applies a book's deletion keeps the book when
    // entries the deletion did not cover are left; that book waits in its outbox.)
    lossy = false;
    await Promise.all(pending.splice(0));
    const waiting = async () => (await Promise.all(devices.map((d) => d.db.getOutbox()))).some((rows) => rows.length);
    for (let pass = 0, sending = true; sending; pass++) {
      assert.ok(pass < 5, 'the devices settle within five quiet passes');
      sending = await waiting();
      for (const dev of devices) {
        await dev.sync.syncNow();
        assert.equal(dev.sync.getStatus().status, 'ok');
      }
      if (await waiting()) sending = true;
    }

    const observer = await newDevice(proxies[0].api);
    await signIn(observer, server, email, PASSWORD);
    const expected = await snapshot(observer.db);
    for (const [i, dev] of devices.entries()) {
      assert.deepEqual(await dev.db.getOutbox(), [], `device ${i} sent everything`);
      assert.deepEqual(await snapshot(dev.db), expected, `device ${i} holds what the server holds`);
    }
    assert.ok(expected.books.length + expected.entries.length > 0);
  } finally {
    for (const p of proxies) await p.stop();
  }
}

describe('three devices converge on one account (dayfold-server on loopback)', () => {
  for (const seed of SEEDS) {
    test(`after random edits, deletions and lost answers all hold the server's records (seed ${seed})`, () => run(seed));
  }
  test('some answers were lost on the way', () => {
    assert.ok(lostAnswers > 0);
  });
});
