// Unit tests of the search over the open book's paid entries: every filter, the word rule
// over each entry's search text (amounts as plain rupees, dates as DD-MM-YYYY), the order
// of the results, and prepared search texts that follow renamed parties and replaced entries.
import './fresh-db.js';
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { S, searchResults, searchText } from '../../web/js/app.js';

let n = 0;
const e = (id, fields = {}) => ({
  id,
  bookId: 'b1',
  createdAt: `2025-01-01T10:00:${String(++n % 60).padStart(2, '0')}.000Z`,
  type: 'out',
  amount: 10000,
  category: 'Food',
  mode: 'Cash',
  date: '2025-04-10',
  partyId: null,
  khata: false,
  note: '',
  status: 'paid',
  ...fields,
});

// Paid entries of the open book in the order `S.entries` keeps: by date, then createdAt.
const ENTRIES = [
  e('rent5000', { category: 'Rent', amount: 500000, date: '2025-03-01' }),
  e('note500rent', { category: 'Other', amount: 1000, note: '500 rent', date: '2025-03-02' }),
  e('onlyRent', { category: 'Rent', amount: 20000, date: '2025-03-03' }),
  e('only500', { amount: 50000, date: '2025-03-04', mode: 'UPI' }),
  e('oneFifty', { amount: 150, date: '2025-04-01', mode: 'Card' }),
  e('twelveHundred', { type: 'in', category: 'Sales', amount: 120000, date: '2025-04-02', partyId: 'p1', khata: true }),
  e('isoNote', { amount: 12345, note: 'Paid 2025-03 bill', date: '2025-04-03', partyId: 'p2' }),
  e('sameDayEarly', { date: '2025-04-05', createdAt: '2025-04-05T08:00:00.000Z' }),
  e('sameDayLate', { date: '2025-04-05', createdAt: '2025-04-05T09:00:00.000Z', category: 'food' }),
  { id: 'bare', bookId: 'b1', createdAt: '2025-04-06T00:00:00.000Z', type: 'out', amount: 700, category: 'Misc', date: '2025-04-06' },
];
const ALL = ENTRIES.map((x) => x.id).reverse();
const PARTIES = [
  { id: 'p1', bookId: 'b1', name: 'Ramesh Traders' },
  { id: 'p2', bookId: 'b1', name: 'Asha' },
];

const EMPTY = { q: '', type: '', cat: '', mode: '', party: '', from: '', to: '' };

beforeEach(() => {
  S.entries = ENTRIES.slice();
  S.parties = PARTIES.map((p) => ({ ...p }));
  S.search = { ...EMPTY };
});

const ids = () => searchResults().map((x) => x.id);

describe('search text', () => {
  test('joins category, note, mode, party, plain rupees and DD-MM-YYYY in lower case', () => {
    S.parties = PARTIES;
    assert.equal(searchText(ENTRIES[5]), 'sales  cash ramesh traders 1200 02-04-2025');
    assert.equal(searchText(ENTRIES[4]), 'food  card  1.5 01-04-2025');
    assert.equal(searchText(ENTRIES[6]), 'food paid 2025-03 bill cash asha 123.45 03-04-2025');
    assert.equal(searchText(ENTRIES[9]), 'misc    7 06-04-2025', 'missing note, mode and party give empty parts');
  });
});

describe('search results', () => {
  const cases = [
    ['no filter lists every paid entry, newest first (later created first within a day)', {}, ALL],
    ['both words must match, in any order and anywhere', { q: 'rent 500' }, ['note500rent', 'rent5000']],
    ['the words in the other order find the same', { q: '500 RENT' }, ['note500rent', 'rent5000']],
    ['1.5 finds ₹1.50', { q: '1.5' }, ['oneFifty']],
    ['1.50 does not find ₹1.50', { q: '1.50' }, []],
    ['1200 finds ₹1,200', { q: '1200' }, ['twelveHundred']],
    ['1,200 does not find ₹1,200', { q: '1,200' }, []],
    ['123.45 finds ₹123.45', { q: '123.45' }, ['isoNote']],
    ['03-2025 finds all of March 2025', { q: '03-2025' }, ['only500', 'onlyRent', 'note500rent', 'rent5000']],
    ['2025-03 finds only the note that holds it', { q: '2025-03' }, ['isoNote']],
    ['a party is found by its name', { q: 'traders' }, ['twelveHundred']],
    ['a query of spaces filters nothing', { q: '   ' }, ALL],
    ['leading, trailing and inner runs of white space split words', { q: '\t rent \n 5000 ' }, ['rent5000']],
    ['no result', { q: 'zzz' }, []],
    ['type', { type: 'in' }, ['twelveHundred']],
    ['category is exact and case-sensitive', { cat: 'Food' }, ['sameDayEarly', 'isoNote', 'oneFifty', 'only500']],
    ['a lower-case category name', { cat: 'food' }, ['sameDayLate']],
    ['payment mode', { mode: 'UPI' }, ['only500']],
    ['party', { party: 'p2' }, ['isoNote']],
    ['From = To finds exactly that day', { from: '2025-04-05', to: '2025-04-05' }, ['sameDayLate', 'sameDayEarly']],
    ['From and To are inclusive', { from: '2025-03-04', to: '2025-04-01' }, ['oneFifty', 'only500']],
    ['From later than To finds nothing', { from: '2025-04-05', to: '2025-03-01' }, []],
    ['filters and words together', { q: 'rent', cat: 'Rent', to: '2025-03-02' }, ['rent5000']],
  ];
  for (const [name, filters, expected] of cases) {
    test(name, () => {
      S.search = { ...EMPTY, ...filters };
      assert.deepEqual(ids(), expected);
    });
  }
});

describe('prepared search texts follow changes', () => {
  test('a party renamed in place is found by its new name at the next search', () => {
    S.search = { ...EMPTY, q: 'asha' };
    assert.deepEqual(ids(), ['isoNote']);
    S.parties[1].name = 'Bhavna';
    assert.deepEqual(ids(), []);
    S.search.q = 'bhavna';
    assert.deepEqual(ids(), ['isoNote']);
  });

  test('an entry replaced by an edited copy is found by its new note; a deleted one is gone', () => {
    S.search = { ...EMPTY, q: 'lunch' };
    assert.deepEqual(ids(), []);
    S.entries = S.entries.map((x) => (x.id === 'only500' ? { ...x, note: 'Lunch with team' } : x));
    assert.deepEqual(ids(), ['only500']);
    S.entries = S.entries.filter((x) => x.id !== 'only500');
    assert.deepEqual(ids(), []);
  });

  test('a party deleted from the book no longer matches its entries', () => {
    S.search = { ...EMPTY, q: 'ramesh' };
    assert.deepEqual(ids(), ['twelveHundred']);
    S.parties = S.parties.filter((p) => p.id !== 'p1');
    assert.deepEqual(ids(), []);
  });
});

describe('the fast paths give what the plain rules give', () => {
  // A seeded random book: odd amounts, missing fields, unknown and repeated party ids.
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const book = () => {
    const parties = [
      { id: 'pa', name: 'Asha Stores' }, { id: 'pb', name: 'Bala' }, { id: 'pc', name: 'Chand & Co' },
      { id: 'pa', name: 'Shadow of Asha' }, // a repeated id: the first one counts
    ];
    const entries = [];
    for (let i = 0; i < 600; i++) {
      entries.push(e(`r${i}`, {
        type: pick(['in', 'out', 'out']),
        amount: pick([150, 10000, 12345, 500000, 99, 1]),
        category: pick(['Food', 'food', 'Rent', 'Sales', undefined]),
        mode: pick(['Cash', 'UPI', undefined]),
        date: pick(['2025-03-01', '2025-03-15', '2025-04-01', '2024-12-31', undefined]),
        partyId: pick(['pa', 'pb', 'pc', 'gone', null, null]),
        khata: pick([true, false, undefined]),
        note: pick(['', 'stock 15', 'rent paid', 'Tea']),
      }));
    }
    return { parties, entries };
  };

  test('khataBalances equals partyBalances', async () => {
    const { khataBalances, partyBalances } = await import('../../web/js/app.js');
    const { parties, entries } = book();
    S.parties = parties;
    S.entries = entries;
    assert.deepEqual([...khataBalances()], [...partyBalances()]);
    S.entries = entries.slice(0, 100);
    assert.deepEqual([...khataBalances()], [...partyBalances()]);
  });

  test('after saves, edits, deletions and a book switch the columns follow the list', async () => {
    const { khataBalances, partyBalances, byDate } = await import('../../web/js/app.js');
    const { parties, entries } = book();
    S.parties = parties;
    S.entries = entries.slice().sort(byDate);
    const names = new Map();
    for (const p of parties) if (!names.has(p.id)) names.set(p.id, p.name);
    const plain = (f) =>
      S.entries.filter((x) => (!f.from || (x.date ?? '') >= f.from) && (!f.to || (x.date ?? '') <= f.to) && (!f.cat || x.category === f.cat) &&
        f.q.trim().toLowerCase().split(/\s+/).filter(Boolean).every((w) => searchText(x, names.get(x.partyId) ?? '').includes(w)))
        .reverse().map((x) => x.id);
    const check = (what) => {
      for (const f of [{ q: 'stock' }, { q: 'asha 1' }, { from: '2025-03-15', q: 'a' }, { to: '2025-01-01' }, { cat: 'Tea', q: '' }, { from: '2026-01-01' }]) {
        S.search = { ...EMPTY, ...f };
        assert.deepEqual(ids(), plain(S.search), `${what}: ${JSON.stringify(f)}`);
      }
      assert.deepEqual([...khataBalances()], [...partyBalances()], what);
    };
    // The entry sheet's ways of changing the list: a new list each time.
    const place = (x) => {
      S.entries = S.entries.filter((y) => y.id !== x.id);
      S.entries.push(x);
      S.entries.sort(byDate);
    };
    check('first build');
    place(e('new1', { date: '2026-02-02', category: 'Tea', note: 'stock tea', partyId: 'pc', khata: true, amount: 777 }));
    check('a saved entry on a new date and category');
    place({ ...S.entries[10], note: 'asha 15', khata: true, partyId: 'pa' });
    check('an edited entry');
    place({ ...S.entries[20], date: '2024-01-01' });
    check('an entry moved to another date');
    S.entries = S.entries.filter((_, i) => i % 97 !== 3);
    check('several deletions');
    place(e('new2', { note: 'stock two', date: '2025-03-15' }));
    S.search = { ...EMPTY };
    searchResults(); // columns for this list, but no texts made for its new entry yet
    place(e('new3', { note: 'stock three', date: '2025-03-16' }));
    check('two saves, the first one never searched for words');
    S.entries.push(e('inPlace', { date: '2025-01-05', note: 'stock pushed', partyId: 'pb', khata: true }));
    S.entries.sort(byDate);
    check('an entry pushed into the same list, which is then sorted in place');
    S.entries = S.entries.slice(0, 50).map((x) => ({ ...x }));
    check('another book');
  });

  test('searching as the user types, deletes and changes filters gives the plain rule\'s results each time', () => {
    const { parties, entries } = book();
    S.parties = parties;
    S.entries = entries;
    const names = new Map();
    for (const p of parties) if (!names.has(p.id)) names.set(p.id, p.name);
    // The plain rule, entry by entry.
    const plain = (f) => {
      const words = f.q.trim().toLowerCase().split(/\s+/).filter(Boolean);
      return entries.filter((x) => {
        if (f.type && x.type !== f.type) return false;
        if (f.cat && x.category !== f.cat) return false;
        if (f.mode && x.mode !== f.mode) return false;
        if (f.party && x.partyId !== f.party) return false;
        if (f.from && (x.date ?? '') < f.from) return false;
        if (f.to && (x.date ?? '') > f.to) return false;
        const text = searchText(x, names.get(x.partyId) ?? '');
        return words.every((w) => text.includes(w));
      }).reverse().map((x) => x.id);
    };
    const typed = (text) => [...text].map((_, i) => text.slice(0, i + 1));
    const steps = [
      ...typed('stock 1'), 'stock ', 'stock', 'sto', ...typed('rent 5'), '  ', 'asha', 'asha s',
      { type: 'in' }, 'a', 'as', { cat: 'Food' }, 'asha', { from: '2025-03-15' }, 'as', { to: '2025-03-15' }, 'a',
      { type: '', cat: '', from: '', to: '' }, 'a', { party: 'pa' }, 'shadow', 'asha', { party: 'gone' }, 'a', { party: '' },
      { mode: 'UPI' }, '1.5', '1', '123.45', { mode: '' }, '03-2025', '03-20', '2025-03',
    ];
    for (const step of steps) {
      if (typeof step === 'string') S.search.q = step;
      else Object.assign(S.search, step);
      assert.deepEqual(ids(), plain(S.search), JSON.stringify(S.search));
    }
    // a party renamed in place while the user types on: its entries now match
    S.search = { ...EMPTY, q: 'k' };
    assert.deepEqual(ids(), plain(S.search));
    S.parties[1].name = 'Kiran';
    names.set('pb', 'Kiran');
    S.search.q = 'ki';
    assert.deepEqual(ids(), plain(S.search));
    assert.ok(ids().length > 0);
  });
});
