// Unit tests of the account screens' pure parts under node: `ago` on a mocked clock (in
// India's zone, where a morning sync is still the day before in UTC) and the merge
// clean-up `dedupe` over the records of two devices merged into one store.
import { rawPut } from './fresh-db.js';
import { test, describe, beforeEach, after, mock } from 'node:test';
import assert from 'node:assert/strict';
import { wipeAll, getAll, getOutbox, openDB, setChangeListener, setSetting } from '../../web/js/db.js';
import { S, ago, codeFromText, dedupe, loadAll, SYNC_TEXT } from '../../web/js/app.js';

const savedTz = process.env.TZ;
after(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

describe('ago', () => {
  const NOW = Date.parse('2025-03-06T12:00:00.000Z');
  const before = (ms) => new Date(NOW - ms).toISOString();
  const S_ = 1000;
  const M = 60 * S_;
  const H = 60 * M;

  test('gives "not yet", "just now", minutes, hours, then the local date', () => {
    process.env.TZ = 'Asia/Kolkata';
    mock.timers.enable({ apis: ['Date'], now: NOW });
    try {
      const cases = [
        [null, 'not yet'],
        [undefined, 'not yet'],
        [before(0), 'just now'],
        [before(29 * S_), 'just now'],
        [before(-5 * M), 'just now'], // a time in the future
        [before(30 * S_), '1 min ago'],
        [before(59 * M + 29 * S_), '59 min ago'],
        [before(59 * M + 30 * S_), '1 h ago'],
        [before(90 * M), '2 h ago'],
        [before(23 * H + 59 * M + 29 * S_), '24 h ago'],
        [before(23 * H + 59 * M + 30 * S_), '05-03-2025'],
        // 00:30 on 5 March in India is 19:00 on 4 March in UTC.
        ['2025-03-04T19:00:00.000Z', '05-03-2025'],
        [before(40 * 24 * H), '25-01-2025'],
      ];
      for (const [time, text] of cases) assert.equal(ago(time), text, String(time));
    } finally {
      mock.timers.reset();
    }
  });

  test('the sync states have their texts; "off" has none', () => {
    assert.deepEqual(SYNC_TEXT, {
      off: '',
      syncing: 'Syncing\u2026',
      ok: 'Synced',
      offline: 'Offline: changes will sync when you are back online',
      error: 'Could not sync. Will try again.',
    });
  });
});

describe('codeFromText', () => {
  test('finds the emailed code in what was pasted, or nothing', () => {
    const cases = [
      ['063804', '063804'],
      [' 063804 ', '063804'],
      ['\t063804\n', '063804'],
      ['Your Dayfold code: 063804.', '063804'],
      ['063 804', '063804'],
      ['063-804', '063804'],
      ['code 063804, valid for 15 min', '063804'], // one run of six among other numbers
      ['12:30 063804', '063804'],
      ['063804 or 123456', null], // two codes: which one is unknown
      ['12345', null],
      ['1234567', null],
      ['12 345 67', null],
      ['٠٦٣٨٠٤', null], // other scripts' digits are not the code's digits
      ['', null],
      [null, null],
    ];
    for (const [text, code] of cases) assert.equal(codeFromText(text), code, JSON.stringify(text));
  });
});

describe('dedupe', () => {
  beforeEach(async () => {
    await wipeAll(); // signed out: nothing queued
  });

  /** Signed in as the sync module stores it: deletions are queued and `listener` called. */
  async function signedIn(on, listener) {
    if (on) await setSetting('account', { email: 'asha@example.com', name: 'Asha', token: 't1' });
    else await setSetting('account', null);
    setChangeListener(listener);
  }

  const book = (id, name, extra = {}) => ({ id, name, opening: 0, createdAt: `2025-01-01T00:00:0${id.length % 10}.000Z`, updatedAt: 'u', ...extra });
  const cat = (id, name, kind = 'out') => ({ id, name, kind, order: 1, updatedAt: 'u' });
  const ent = (id, bookId) => ({ id, bookId, createdAt: 'c', type: 'out', amount: 100, category: 'Food', mode: 'Cash', date: '2025-03-01', partyId: null, khata: false, note: '', status: 'paid', updatedAt: 'u' });
  const party = (id, bookId) => ({ id, bookId, name: 'Ravi', createdAt: 'c', updatedAt: 'u' });

  // [case, device A, device B, books kept, categories kept]
  const cases = [
    [
      'categories "Food" and " food " from two devices: the first by id stays, whatever the kinds',
      { categories: [cat('cat-food', 'Food', 'out')] },
      { categories: [cat('b-food', ' food ', 'in'), cat('z-food', 'FOOD', 'both')] },
      null,
      ['b-food'],
    ],
    [
      '"Shop" with entries and an empty "shop": the empty one goes',
      { books: [book('a-shop', 'Shop')], entries: [ent('e1', 'a-shop')] },
      { books: [book('b-shop', 'shop')] },
      ['a-shop'],
      null,
    ],
    [
      'an empty "Shop" and one with a party: the one with the party stays',
      { books: [book('a-shop', 'Shop')] },
      { books: [book('b-shop', 'Shop ')], parties: [party('p1', 'b-shop')] },
      ['b-shop'],
      null,
    ],
    [
      'both empty, neither "book-personal": the first by id stays',
      { books: [book('m-shop', 'Shop')] },
      { books: [book('c-shop', 'Shop')] },
      ['c-shop'],
      null,
    ],
    [
      'both empty, the first by id has a starting balance: the other goes',
      { books: [book('a-shop', 'Shop', { opening: 50000 })] },
      { books: [book('b-shop', 'Shop')] },
      ['a-shop'],
      null,
    ],
    [
      'both empty, the second by id has a starting balance: both stay',
      { books: [book('a-shop', 'Shop')] },
      { books: [book('b-shop', 'Shop', { opening: 50000 })] },
      ['a-shop', 'b-shop'],
      null,
    ],
    [
      'two empty "Personal" books: "book-personal" stays',
      { books: [book('book-personal', 'Personal')] },
      { books: [book('a-personal', 'Personal')] },
      ['book-personal'],
      null,
    ],
    [
      'two used books of one name both stay',
      { books: [book('a-shop', 'Shop')], entries: [ent('e1', 'a-shop')] },
      { books: [book('b-shop', 'Shop')], entries: [ent('e2', 'b-shop')] },
      ['a-shop', 'b-shop'],
      null,
    ],
    [
      'books of other names and a lone book are left alone',
      { books: [book('a-shop', 'Shop'), book('a-home', 'Home')] },
      { books: [book('b-farm', 'Farm')] },
      ['a-home', 'a-shop', 'b-farm'],
      null,
    ],
  ];

  for (const [name, a, b, books, categories] of cases) {
    test(name, async () => {
      const db = await openDB();
      for (const device of [a, b]) {
        for (const [store, list] of Object.entries(device)) await rawPut(db, store, list);
      }
      const catsBefore = (await getAll('categories')).map((c) => c.id).sort();
      const booksBefore = (await getAll('books')).map((x) => x.id).sort();
      await dedupe();
      assert.deepEqual((await getAll('books')).map((x) => x.id).sort(), books ?? booksBefore);
      assert.deepEqual((await getAll('categories')).map((c) => c.id).sort(), categories ?? catsBefore);
      // Nothing else is touched.
      assert.equal((await getAll('entries')).length, (a.entries?.length ?? 0) + (b.entries?.length ?? 0));
    });
  }

  test('while tracked the deletions are queued; the open book dropped opens the oldest book', async () => {
    const db = await openDB();
    await rawPut(db, 'books', [
      book('book-personal', 'Personal', { createdAt: '2025-02-01T00:00:00.000Z' }),
      book('x-personal', 'personal', { createdAt: '2025-03-01T00:00:00.000Z' }),
      book('y-shop', 'Shop', { createdAt: '2025-01-01T00:00:00.000Z' }),
    ]);
    await rawPut(db, 'categories', [cat('cat-food', 'Food'), cat('x-food', 'food')]);
    await setSetting('activeBookId', 'x-personal');
    let notified = 0;
    await signedIn(true, () => notified++);
    await dedupe();
    await signedIn(false);
    assert.deepEqual(
      (await getOutbox()).map((r) => [r.key, r.deleted]),
      [['books:x-personal', true], ['categories:x-food', true]],
    );
    assert.ok(notified > 0, 'the delayed sync is started');
    await loadAll();
    assert.equal(S.book.id, 'y-shop', 'the first book by creation time');
  });

  test('nothing to delete writes nothing', async () => {
    const db = await openDB();
    await rawPut(db, 'books', [book('book-personal', 'Personal')]);
    await rawPut(db, 'categories', [cat('cat-food', 'Food')]);
    let notified = 0;
    await signedIn(true, () => notified++);
    await dedupe();
    await signedIn(false);
    assert.equal(notified, 0);
    assert.deepEqual(await getOutbox(), []);
  });
});
