// Unit tests of the screens module's core: seeding a device, loading the ledger into `S`
// and the figures computed from it. Under node the module does not start the page, so
// the functions are called directly on fake-indexeddb, emptied before each test.
import { rawPut } from './fresh-db.js';
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { wipeAll, setSetting, getAll, getSetting, openDB, SEEDED_AT } from '../../web/js/db.js';
import {
  S, seedIfEmpty, loadAll, loadBook, openingFor, totals, partyBalances,
  signed, plural, partyName, bookName, DEFAULT_CATS, MODES, CURRENCIES, APP_VERSION,
  monthEntries, monthDaysOf, catBreakdown, paidBefore, allBooksCSV, entryItem, searchText, dedupe,
} from '../../web/js/app.js';
import { statementHTML } from '../../web/js/io.js';

const DEFAULT_IDS = [
  ['cat-sales', 'Sales', 'in'], ['cat-food', 'Food', 'out'], ['cat-salary', 'Salary', 'both'],
  ['cat-travel', 'Travel', 'out'], ['cat-fuel', 'Fuel', 'out'], ['cat-purchase', 'Purchase', 'out'],
  ['cat-bills', 'Bills', 'out'], ['cat-rent', 'Rent', 'both'], ['cat-mobile-internet', 'Mobile/Internet', 'out'],
  ['cat-medical', 'Medical', 'out'], ['cat-settlement', 'Settlement', 'both'], ['cat-other', 'Other', 'both'],
];

const e = (id, date, createdAt, extra = {}) => ({ id, bookId: 'b1', createdAt, type: 'out', amount: 100, category: 'Food', mode: 'Cash', date, partyId: null, khata: false, note: '', status: 'paid', ...extra });

beforeEach(async () => {
  await wipeAll();
  Object.assign(S, { books: [], book: null, entries: [], expected: [], categories: [], parties: [] });
});

describe('constants', () => {
  test('the modes, currencies and version are the ones the screens offer', () => {
    assert.equal(APP_VERSION, '1.1.1');
    assert.deepEqual(MODES, ['Cash', 'UPI', 'Card', 'Bank']);
    assert.deepEqual(CURRENCIES.map((c) => c.prefix), ['₹', '$', '€', '£', 'AED ', 'SAR ', 'Rs ']);
    assert.equal(CURRENCIES[4].label, 'UAE dirham (AED)');
    assert.deepEqual(DEFAULT_CATS.map((c) => [c.name, c.kind]), DEFAULT_IDS.map(([, n, k]) => [n, k]));
  });
});

describe('seeding a device', () => {
  test('an empty device gets the book "Personal", makes it active and gets the 12 default categories', async () => {
    await seedIfEmpty();
    const [book] = await getAll('books');
    assert.deepEqual({ ...book, createdAt: 'T', updatedAt: 'T' }, { id: 'book-personal', name: 'Personal', opening: 0, createdAt: 'T', updatedAt: 'T' });
    assert.match(book.createdAt, /Z$/);
    assert.equal(await getSetting('activeBookId'), 'book-personal');
    const cats = (await getAll('categories')).sort((a, b) => a.order - b.order);
    assert.deepEqual(cats.map((c) => [c.id, c.name, c.kind]), DEFAULT_IDS);
    assert.deepEqual(cats.map((c) => c.order), [...Array(12).keys()]);
    // Stamped as never changed: the account's copies of them win at a sign-in.
    assert.equal(book.updatedAt, SEEDED_AT);
    assert.ok(cats.every((c) => c.updatedAt === SEEDED_AT));
  });

  test('a device with books but no categories gets the categories and keeps its books', async () => {
    const db = await openDB();
    await rawPut(db, 'books', [{ id: 'b1', name: 'Shop', opening: 5, createdAt: 'x', updatedAt: 'y' }]);
    await seedIfEmpty();
    assert.deepEqual(await getAll('books'), [{ id: 'b1', name: 'Shop', opening: 5, createdAt: 'x', updatedAt: 'y' }]);
    assert.equal((await getAll('categories')).length, 12);
    assert.equal(await getSetting('activeBookId'), undefined);
  });

  // A device that holds anything else (its books deleted by another device, say) is no new
  // device: seeding it would write over the user's records and reach no other device.
  // [name, records stored before the start]
  const notNew = [
    ['books and categories', { books: [{ id: 'b1', name: 'Shop' }], categories: [{ id: 'c1', name: 'Mine', kind: 'both', order: 0 }] }],
    ['only the user\'s own categories, a default among them renamed and of another kind', {
      categories: [
        { id: 'cat-food', name: 'Groceries', kind: 'both', order: 1, updatedAt: '2025-02-01T00:00:00.000Z' },
        { id: 'c1', name: 'Mine', kind: 'in', order: 12, updatedAt: '2025-02-01T00:00:00.000Z' },
      ],
    }],
    ['only entries whose book is gone', { entries: [e('x1', '2025-01-02', 'T')] }],
    ['only a party whose book is gone', { parties: [{ id: 'p1', bookId: 'gone', name: 'Ravi' }] }],
  ];
  for (const [name, stored] of notNew) {
    test(`a device holding ${name} is not seeded: nothing is written`, async () => {
      const db = await openDB();
      for (const store of ['books', 'entries', 'categories', 'parties']) await rawPut(db, store, stored[store] ?? []);
      const all = async () => Object.fromEntries(
        await Promise.all(['books', 'entries', 'categories', 'parties', 'settings'].map(async (s) => [s, await getAll(s)])),
      );
      const before = await all();
      await seedIfEmpty();
      const after = await all();
      // The one-time re-stamping of early seeds records that it ran; nothing else changes.
      after.settings = after.settings.filter((r) => r.key !== 'seedsRestamped');
      assert.deepEqual(after, before);
    });
  }

  test('what a device seeded before the never-changed stamp, and nobody touched, gets that stamp at start', async () => {
    const T = '2025-06-01T10:00:00.000Z';
    const soon = '2025-06-01T10:00:00.004Z';
    const later = '2025-06-01T11:00:00.000Z';
    const cat = (id, name, kind, order, updatedAt, extra = {}) => ({ id, name, kind, order, ...extra, updatedAt });
    const db = await openDB();
    await rawPut(db, 'books', [
      { id: 'book-personal', name: 'Personal', opening: 0, createdAt: T, updatedAt: '2025-06-01T10:00:00.001Z' },
      { id: 'b-shop', name: 'Shop', opening: 0, createdAt: T, updatedAt: soon },
    ]);
    await rawPut(db, 'categories', [
      cat('cat-sales', 'Sales', 'in', 0, soon), // untouched
      cat('cat-food', 'Meals', 'out', 1, later), // renamed
      cat('cat-salary', 'Salary', 'both', 2, later), // changed and changed back: a real change
      cat('cat-travel', 'Travel', 'out', 3, soon, { extra: 1 }), // not as seeded
      cat('cat-fuel', 'Fuel', 'in', 4, soon), // another kind
      cat('my-rent', 'Rent', 'both', 7, soon), // not a default id
    ]);
    await seedIfEmpty();
    const at = Object.fromEntries([...(await getAll('books')), ...(await getAll('categories'))].map((r) => [r.id, r.updatedAt]));
    assert.deepEqual(at, {
      'book-personal': SEEDED_AT, 'b-shop': soon,
      'cat-sales': SEEDED_AT, 'cat-food': later, 'cat-salary': later, 'cat-travel': soon, 'cat-fuel': soon, 'my-rent': soon,
    });
    // Field order stays as stored.
    assert.deepEqual(Object.keys((await getAll('books'))[1]), ['id', 'name', 'opening', 'createdAt', 'updatedAt']);

    // A book "Personal" changed later (its name changed and changed back) keeps its stamp.
    await wipeAll();
    await rawPut(db, 'books', [{ id: 'book-personal', name: 'Personal', opening: 0, createdAt: T, updatedAt: later }]);
    await rawPut(db, 'categories', [cat('cat-sales', 'Sales', 'in', 0, soon)]);
    await seedIfEmpty();
    assert.deepEqual([(await getAll('books'))[0].updatedAt, (await getAll('categories'))[0].updatedAt], [later, SEEDED_AT]);
  });

  test('the re-stamping runs once per device: later starts leave even early-looking seeds alone', async () => {
    const T = '2025-06-01T10:00:00.000Z';
    const soon = '2025-06-01T10:00:00.004Z';
    const db = await openDB();
    await rawPut(db, 'books', [{ id: 'book-personal', name: 'Personal', opening: 0, createdAt: T, updatedAt: soon }]);
    await rawPut(db, 'categories', [{ id: 'cat-sales', name: 'Sales', kind: 'in', order: 0, updatedAt: soon }]);
    await seedIfEmpty();
    assert.equal((await getAll('books'))[0].updatedAt, SEEDED_AT);
    assert.equal(await getSetting('seedsRestamped'), true);
    // A start after that one: such a record (say, sent by a device that still runs an old
    // version) keeps its stamp.
    await rawPut(db, 'categories', [{ id: 'cat-food', name: 'Food', kind: 'out', order: 1, updatedAt: soon }]);
    await seedIfEmpty();
    assert.equal((await getAll('categories')).find((c) => c.id === 'cat-food').updatedAt, soon);
  });

});

describe('loading the ledger', () => {
  async function store({ books = [], entries = [], categories = [], parties = [], active } = {}) {
    const db = await openDB();
    await rawPut(db, 'books', books);
    await rawPut(db, 'entries', entries);
    await rawPut(db, 'categories', categories);
    await rawPut(db, 'parties', parties);
    if (active !== undefined) await setSetting('activeBookId', active);
  }
  const BOOKS = [
    { id: 'b2', name: 'Shop', opening: 0, createdAt: '2025-02-01T00:00:00.000Z' },
    { id: 'b1', name: 'Home', opening: 1000, createdAt: '2025-01-01T00:00:00.000Z' },
    { id: 'b3', name: 'Later', opening: 0, createdAt: '2025-03-01T00:00:00.000Z' },
  ];

  const opens = [['the active book', 'b2', 'b2'], ['the oldest without a setting', undefined, 'b1'], ['the oldest when the setting names no book', 'gone', 'b1']];
  for (const [name, active, expected] of opens) {
    test(`opens ${name}`, async () => {
      await store({ books: BOOKS, active });
      await loadAll();
      assert.deepEqual(S.books.map((b) => b.id), ['b1', 'b2', 'b3']);
      assert.equal(S.book.id, expected);
      assert.equal(S.book, S.books.find((b) => b.id === expected));
    });
  }

  test('sorts categories by order, then by name, a missing order counting as 99', async () => {
    await store({
      books: BOOKS,
      categories: [
        { id: 'a', name: 'Zeta', order: 1 }, { id: 'b', name: 'alpha', order: 1 }, { id: 'c', name: 'None' },
        { id: 'd', name: 'Big', order: 100 }, { id: 'e', name: 'At99', order: 99 }, { id: 'f', name: 'First', order: 0 },
      ],
    });
    await loadAll();
    assert.deepEqual(S.categories.map((c) => c.name), ['First', 'alpha', 'Zeta', 'At99', 'None', 'Big']);
  });

  test('splits the open book’s entries into paid and expected, each by date, then creation time', async () => {
    await store({
      books: BOOKS,
      active: 'b1',
      entries: [
        e('x1', '2025-01-02', '2025-01-02T10:00:00.000Z'),
        e('x2', '2025-01-01', '2025-01-05T00:00:00.000Z'),
        e('x3', '2025-01-01', '2025-01-01T00:00:00.000Z', { status: undefined }),
        e('x4', '2025-01-03', '2025-01-01T00:00:00.000Z', { status: 'expected' }),
        e('x5', '2024-12-30', '2025-01-01T00:00:00.000Z', { status: 'expected' }),
        e('x6', '2025-01-01', '2025-01-01T00:00:00.000Z', { bookId: 'b2' }),
      ],
      parties: [{ id: 'p1', bookId: 'b1', name: 'ravi' }, { id: 'p2', bookId: 'b1', name: 'Asha' }, { id: 'p3', bookId: 'b2', name: 'Other' }],
    });
    await loadAll();
    assert.deepEqual(S.entries.map((x) => x.id), ['x3', 'x2', 'x1']);
    assert.deepEqual(S.expected.map((x) => x.id), ['x5', 'x4']);
    assert.deepEqual(S.parties.map((p) => p.name), ['Asha', 'ravi']);

    S.book = S.books.find((b) => b.id === 'b2');
    await loadBook();
    assert.deepEqual([S.entries.map((x) => x.id), S.expected, S.parties.map((p) => p.id)], [['x6'], [], ['p3']]);
  });

  test('records without createdAt or date still load, sorting first', async () => {
    await store({
      books: [...BOOKS, { id: 'b0', name: 'Restored' }],
      active: 'b1',
      entries: [e('late', '2025-01-02', '2025-01-02T00:00:00.000Z'), e('nodate', undefined, '2025-01-01T00:00:00.000Z'), e('nocreated', '2025-01-02', undefined)],
    });
    await loadAll();
    assert.deepEqual(S.books.map((b) => b.id), ['b0', 'b1', 'b2', 'b3']);
    assert.deepEqual(S.entries.map((x) => x.id), ['nodate', 'nocreated', 'late']);
    assert.equal(openingFor('2025-01-01'), 1000 - 100, 'an entry without a date counts as an early one');
  });

  test('with no book at all there is no open book and every list and figure is empty', async () => {
    await store({ categories: [{ id: 'c', name: 'Food', order: 0 }], active: 'b1' });
    S.entries = [e('stale', '2025-01-01', 'T')];
    S.parties = [{ id: 'p' }];
    await loadAll();
    assert.deepEqual([S.books, S.book, S.entries, S.expected, S.parties], [[], null, [], [], []]);
    assert.equal(S.categories.length, 1);
    assert.equal(openingFor('2030-01-01'), 0);
    assert.deepEqual([...partyBalances()], []);
  });
});

describe('records whose book is gone', () => {
  const stored = async ({ books = [], entries = [], parties = [] }) => {
    const db = await openDB();
    for (const [name, list] of [['books', books], ['entries', entries], ['parties', parties]]) await rawPut(db, name, list);
  };
  const home = { id: 'b1', name: 'Home', opening: 0, createdAt: '2025-01-01T00:00:00.000Z' };
  const cases = [
    ['entries of a lost book show in a recovered book of that id, dated by its oldest record', {
      books: [home],
      entries: [e('h1', '2025-01-01', '1'), e('l1', '2025-01-02', '2025-03-01T00:00:00.000Z', { bookId: 'lost' }),
        e('l2', '2025-01-01', '2025-02-01T00:00:00.000Z', { bookId: 'lost', status: 'expected' })],
    }, [home, { id: 'lost', name: 'Recovered entries', opening: 0, createdAt: '2025-02-01T00:00:00.000Z' }],
    { lost: [['l2'], ['l1']] }],
    ['a party alone keeps its lost book in view', {
      books: [home],
      parties: [{ id: 'p1', bookId: 'gone', name: 'Ravi', createdAt: '2024-01-01T00:00:00.000Z' }],
    }, [{ id: 'gone', name: 'Recovered entries', opening: 0, createdAt: '2024-01-01T00:00:00.000Z' }, home], {}],
    ['with no stored book at all the recovered one opens', {
      entries: [e('x1', '2025-01-01', 'T')],
    }, [{ id: 'b1', name: 'Recovered entries', opening: 0, createdAt: 'T' }], { b1: [[], ['x1']] }],
    ['a book that is stored is never doubled', { books: [home], entries: [e('h1', '2025-01-01', '1')] }, [home], {}],
  ];
  for (const [name, data, books, shown] of cases) {
    test(name, async () => {
      await stored(data);
      await loadAll();
      assert.deepEqual(S.books, books);
      for (const [id, [expected, paid]] of Object.entries(shown)) {
        S.book = S.books.find((b) => b.id === id);
        await loadBook();
        assert.deepEqual([S.expected.map((x) => x.id), S.entries.map((x) => x.id)], [expected, paid]);
      }
      // Shown only: nothing is written until the user edits the book.
      assert.deepEqual((await getAll('books')).map((b) => b.id), (data.books ?? []).map((b) => b.id));
    });
  }

  test('the all-books CSV names the recovered book in the Book cell', async () => {
    await stored({ entries: [e('l1', '2025-01-02', '2', { bookId: 'lost' })] });
    await loadAll();
    const { text } = await allBooksCSV();
    assert.match(text, /\r\n02-01-2025,Recovered entries,/);
  });
});

describe('figures', () => {
  const book = (opening) => ({ id: 'b1', name: 'Home', opening, createdAt: 'T' });
  const paid = [
    e('a', '2025-01-01', '1', { type: 'in', amount: 10000 }),
    e('b', '2025-01-01', '2', { amount: 2500 }),
    e('c', '2025-01-03', '1', { type: 'in', amount: 700 }),
    e('d', '2025-01-05', '1', { amount: 100, status: undefined }),
  ];

  const openings = [
    ['before every entry gives the opening', 5000, '2024-12-31', 5000],
    ['on the first day leaves out that day’s entries', 5000, '2025-01-01', 5000],
    ['the day after counts the earlier days', 5000, '2025-01-02', 12500],
    ['after every entry counts all, an entry without status included', 5000, '2025-02-01', 13100],
    ['with a negative opening', -20000, '2025-01-04', -11800],
    ['without an opening starts at 0', undefined, '2025-01-02', 7500],
  ];
  for (const [name, opening, date, expected] of openings) {
    test(`openingFor ${name}`, () => {
      Object.assign(S, { book: book(opening), entries: paid, expected: [e('x', '2024-01-01', '1', { status: 'expected', type: 'in', amount: 99999 })] });
      assert.equal(openingFor(date), expected);
    });
  }

  test('totals sums money in and everything else', () => {
    assert.deepEqual(totals(paid), { tin: 10700, tout: 2600 });
    assert.deepEqual(totals([]), { tin: 0, tout: 0 });
  });

  test('signed, plural, partyName and bookName', () => {
    assert.deepEqual([signed({ type: 'in', amount: 5 }), signed({ type: 'out', amount: 5 })], [5, -5]);
    assert.deepEqual([plural(1, 'entry', 'entries'), plural(2, 'entry', 'entries'), plural(0, 'entry', 'entries')], ['1 entry', '2 entries', '0 entries']);
    Object.assign(S, { parties: [{ id: 'p1', name: 'Asha' }], books: [{ id: 'b1', name: 'Home' }] });
    assert.deepEqual([partyName('p1'), partyName(''), partyName(null), partyName('p9')], ['Asha', '', '', '']);
    assert.deepEqual([bookName('b1'), bookName('b9')], ['Home', '']);
  });

  test('party balances count only paid khata entries: ₹500 out and ₹200 in give ₹300 to get', () => {
    const k = (id, partyId, type, amount, extra = {}) => e(id, '2025-01-01', id, { partyId, type, amount, khata: true, ...extra });
    Object.assign(S, {
      parties: [{ id: 'p2', name: 'Asha' }, { id: 'p1', name: 'Ravi' }, { id: 'p3', name: 'Sunil' }, { id: 'p4', name: 'Tara' }],
      entries: [
        k('1', 'p1', 'out', 50000), k('2', 'p1', 'in', 20000),
        k('3', 'p3', 'out', 900, { khata: false }),
        k('4', 'p4', 'in', 300),
        k('5', 'elsewhere', 'out', 100),
      ],
      expected: [k('6', 'p2', 'out', 4000, { status: 'expected' })],
    });
    const map = partyBalances();
    assert.deepEqual([...map], [['p2', 0], ['p1', 30000], ['p3', 0], ['p4', -300]]);
  });
});

describe('entries of the wrong shape, from another device or a file', () => {
  // A date that is not text counts as no date; an amount that is no whole number counts 0.
  const odd = [
    e('num-date', 20250301, '1', { type: 'in', amount: 5000 }),
    e('obj-date', { y: 2025 }, '2', { type: 'in', amount: 7000 }),
    e('frac', '2025-03-02', '3', { amount: 12.5 }),
    e('text-amt', '2025-03-02', '4', { amount: '100' }),
    e('null-amt', '2025-03-03', '5', { amount: null, createdAt: 17 }),
    e('good', '2025-03-03', '6', { amount: 300 }),
  ];

  test('load, sort and count like entries without a date or with an amount of 0', async () => {
    const db = await openDB();
    await rawPut(db, 'books', [{ id: 'b1', name: 'Home', opening: 'lots', createdAt: 'T' }]);
    await rawPut(db, 'entries', odd);
    await loadAll();
    assert.deepEqual(S.entries.map((x) => x.id), ['num-date', 'obj-date', 'frac', 'text-amt', 'null-amt', 'good']);
    const figures = {
      opening: openingFor('2025-03-01'),
      closing: openingFor('2025-04-01'),
      before: paidBefore('2025-03-03'),
      totals: totals(S.entries),
      month: monthEntries('2025-03').map((x) => x.id),
      days: monthDaysOf('2025-03', monthEntries('2025-03')).days.slice(0, 3).map((d) => [d.in, d.out, d.n]),
      cats: catBreakdown(S.entries, 'out'),
    };
    assert.deepEqual(figures, {
      opening: 12000,
      closing: 11700,
      before: 12000,
      totals: { tin: 12000, tout: 300 },
      month: ['frac', 'text-amt', 'null-amt', 'good'],
      days: [[0, 0, 0], [0, 0, 2], [0, 300, 2]],
      cats: [['Food', 300]],
    });
  });

  test('text fields that are objects, even ones that refuse to become text, read as empty everywhere', async () => {
    const odd = JSON.parse('{"toString":1}'); // String(odd) throws
    const db = await openDB();
    await rawPut(db, 'books', [{ id: 'b1', name: odd, opening: 0, createdAt: 'T' }]);
    await rawPut(db, 'categories', [
      { id: 'c1', name: odd, kind: 'out', order: 1, updatedAt: 'T' },
      { id: 'c2', name: 'Food', kind: 'out', order: 1, updatedAt: 'T' },
    ]);
    await rawPut(db, 'parties', [
      { id: 'p1', bookId: 'b1', name: odd, createdAt: 'T' },
      { id: 'p2', bookId: 'b1', name: 'Asha', createdAt: 'T' },
    ]);
    await rawPut(db, 'entries', [e('x', '2025-03-01', '1', { category: odd, mode: odd, note: odd, partyId: 'p1', khata: true })]);
    await loadAll(); // sorts the categories and parties by name
    assert.deepEqual([partyName('p1'), bookName('b1')], ['', '']);
    assert.match(entryItem(S.entries[0]), /aria-label="Money out ₹1, \. Edit"/);
    assert.equal(searchText(S.entries[0]), '    1 01-03-2025');
    assert.equal((await allBooksCSV()).text.split('\r\n')[1], '01-03-2025,,Out,1.00,,,,');
    const st = statementHTML({ title: 't', subtitle: '', entries: S.entries, opening: 0, bookName, partyName });
    assert.match(st, /<td>01-03-2025<\/td><td><\/td><td><\/td>/);
    await dedupe();
    assert.equal((await getAll('categories')).length, 2);
  });

  test('the all-books CSV takes them, with an empty date cell and an amount of 0.00', async () => {
    const db = await openDB();
    await rawPut(db, 'books', [{ id: 'b1', name: 'Home', opening: 0, createdAt: 'T' }]);
    await rawPut(db, 'entries', odd);
    await loadAll();
    const { text, count } = await allBooksCSV();
    assert.equal(count, odd.length);
    const lines = text.split('\r\n').slice(1, -1);
    assert.deepEqual(lines.map((l) => [l.split(',')[0], l.split(',')[3]]), [
      ['', '50.00'], ['', '70.00'], ['02-03-2025', '0.00'], ['02-03-2025', '0.00'], ['03-03-2025', '0.00'], ['03-03-2025', '3.00'],
    ]);
  });
});
