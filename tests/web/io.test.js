// Unit tests of the file formats: the CSV text, the backup checks and round trip (on
// fake-indexeddb), and the printable statement's markup.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { freshModule } from './fresh-db.js';

const io = await freshModule('io.js');
const db = await import('../../web/js/db.js');
const util = await import('../../web/js/util.js');

const entry = (extra = {}) => ({
  id: 'e1', bookId: 'b1', createdAt: '2025-03-07T10:00:00.000Z', type: 'out', amount: 100,
  category: 'Food', mode: 'Cash', date: '2025-03-07', partyId: null, khata: false, note: '',
  status: 'paid', updatedAt: '2025-03-07T10:00:00.000Z', ...extra,
});
const names = { bookName: (id) => ({ b1: 'Shop' })[id], partyName: (id) => ({ p1: 'Ravi' })[id] };
const csvLine = (e) => io.entriesToCSV([e], names).split('\r\n')[1];

describe('CSV text', () => {
  test('starts with a byte-order mark and the header, and every line ends in CR LF', () => {
    const text = io.entriesToCSV([entry(), entry({ id: 'e2' })], names);
    assert.ok(text.startsWith('\uFEFFDate,Book,Type,Amount,Category,Payment mode,Party,Note\r\n'));
    assert.ok(text.endsWith('\r\n'));
    assert.equal(text.split('\r\n').length, 4); // header, two rows, and the empty text after the last CR LF
  });

  const cases = [
    ['a formula note gets an apostrophe', { note: '=SUM(A1)' }, "'=SUM(A1)", 7],
    ['a note starting with minus', { note: '-5 for tea' }, "'-5 for tea", 7],
    ['a category starting with plus', { category: '+Bonus' }, "'+Bonus", 4],
    ['at sign and a comma: apostrophe inside the quotes', { note: '@home, later' }, `"'@home, later"`, 7],
    ['a double quote is doubled inside quotes', { note: 'the "big" one' }, '"the ""big"" one"', 7],
    ['a tab at the start is prefixed', { note: '\tx' }, "'\tx", 7],
    ['a carriage return at the start is prefixed, inside quotes', { note: '\r=1+2' }, `"'\r=1+2"`, 7],
    ['a blank then = is left alone', { note: ' =1' }, ' =1', 7],
    ['a semicolon is left alone', { note: 'a;b' }, 'a;b', 7],
    ['5 paise', { amount: 5 }, '0.05', 3],
    ['100 paise', { amount: 100 }, '1.00', 3],
    ['12345678 paise', { amount: 12345678 }, '123456.78', 3],
    ['a type other than in is Out', { type: 'weird' }, 'Out', 2],
    ['in is In', { type: 'in' }, 'In', 2],
    ['the party by name', { partyId: 'p1' }, 'Ravi', 6],
    ['an unknown party is empty', { partyId: 'gone' }, '', 6],
    ['the book by name', {}, 'Shop', 1],
    ['an unknown book is empty', { bookId: 'gone' }, '', 1],
    ['the date as DD-MM-YYYY', {}, '07-03-2025', 0],
    ['a missing note is empty', { note: undefined }, '', 7],
  ];
  for (const [name, extra, cellText, column] of cases) {
    test(name, () => {
      const line = csvLine(entry(extra));
      // Split on commas outside quotes.
      const cells = line.match(/("([^"]|"")*"|[^,]*)(,|$)/g).map((c) => c.replace(/,$/, ''));
      assert.equal(cells[column], cellText, line);
    });
  }

  test('a row without party or note still has eight cells', () => {
    assert.equal(csvLine(entry()), '07-03-2025,Shop,Out,1.00,Food,Cash,,');
  });

  test('a line break inside a note stays inside one quoted cell', () => {
    const text = io.entriesToCSV([entry({ note: 'one\ntwo' })], names);
    assert.ok(text.includes(',"one\ntwo"\r\n'));
  });
});

const sound = () => ({
  app: 'halvern-dayfold', format: 1, exportedAt: '2025-05-31T20:00:00.000Z',
  books: [{ id: 'b1', name: 'Shop', opening: 0 }],
  entries: [entry()],
  categories: [{ id: 'c1', name: 'Food', kind: 'out', order: 0 }],
  parties: [],
  settings: { currency: '$' },
});

/** A value nested `n` levels: {a: {a: ... 1}}. */
const nest = (n) => (n === 0 ? 1 : { a: nest(n - 1) });

describe('backup checks', () => {
  const cases = [
    ['null', () => null, 'This is not a Dayfold backup file.'],
    ['another app', (d) => ({ ...d, app: 'other' }), 'This is not a Dayfold backup file.'],
    ['format 2', (d) => ({ ...d, format: 2 }), 'This backup is from a newer version. Update the app first.'],
    ['format "2" taken as a number', (d) => ({ ...d, format: '2' }), 'This backup is from a newer version. Update the app first.'],
    ['no books', (d) => { delete d.books; return d; }, 'Backup is damaged (books missing).'],
    ['entries not a list', (d) => ({ ...d, entries: {} }), 'Backup is damaged (entries missing).'],
    ['a party without id', (d) => ({ ...d, parties: [{ name: 'x' }] }), 'Backup is damaged (parties).'],
    ['a party without id after a missing categories list', (d) => ({ ...d, categories: null, parties: [{}] }), 'Backup is damaged (categories missing).'],
    ['a null book', (d) => ({ ...d, books: [null] }), 'Backup is damaged (books).'],
    ['a numeric entry id', (d) => ({ ...d, entries: [entry({ id: 7 })] }), 'Backup is damaged (entries).'],
    ['an empty id the server refuses', (d) => ({ ...d, categories: [{ id: '' }] }), 'Backup is damaged (categories).'],
    ['an id over 200 characters the server refuses', (d) => ({ ...d, books: [{ id: 'x'.repeat(201) }] }), 'Backup is damaged (books).'],
    ['an id holding NUL the server refuses', (d) => ({ ...d, entries: [entry({ id: 'a\u0000b' })] }), 'Backup is damaged (entries).'],
    ['an entry over 64 KiB the server refuses', (d) => ({ ...d, entries: [entry({ note: '₹'.repeat(22000) })] }), 'Backup is damaged (entries).'],
    ['a category nested 17 levels the server refuses', (d) => ({ ...d, categories: [{ id: 'c', x: nest(16) }] }), 'Backup is damaged (categories).'],
    ['amount 12.5', (d) => ({ ...d, entries: [entry({ amount: 12.5 })] }), 'Backup is damaged (an entry is not valid).'],
    ['date 2025-3-7', (d) => ({ ...d, entries: [entry({ date: '2025-3-7' })] }), 'Backup is damaged (an entry is not valid).'],
    ['type x', (d) => ({ ...d, entries: [entry({ type: 'x' })] }), 'Backup is damaged (an entry is not valid).'],
  ];
  for (const [name, change, message] of cases) {
    test(`${name}: ${message}`, () => {
      assert.throws(() => io.validateBackup(change(sound())), { message });
    });
  }

  const passing = [
    ['format 1', (d) => d],
    ['a missing format', (d) => { delete d.format; return d; }],
    ['amount 0 and a negative amount', (d) => ({ ...d, entries: [entry({ amount: 0 }), entry({ id: 'e2', amount: -5 })] })],
    ['a date outside the calendar', (d) => ({ ...d, entries: [entry({ date: '2024-13-45' })] })],
    ['a record nested 16 levels and one of 64 KiB', (d) => ({ ...d, categories: [{ id: 'c', x: nest(15) }], entries: [entry({ note: 'n'.repeat(65536 - JSON.stringify(entry({ note: '' })).length) })] })],
    ['an id of exactly 200 characters, some of them outside the BMP', (d) => ({ ...d, books: [{ id: '😀'.repeat(200) }] })],
    ['an empty books list beside entries (a device whose books were all deleted elsewhere)', (d) => ({ ...d, books: [] })],
  ];
  for (const [name, change] of passing) {
    test(`${name} passes`, () => {
      const d = change(sound());
      assert.deepEqual(io.validateBackup(d), { books: d.books.length, entries: d.entries.length });
    });
  }
});

describe('backup and restore on the store', () => {
  test('backup → wipe → restore gives the same records field for field, and only the kept settings', async () => {
    await db.openDB();
    await db.putMany('books', [{ id: 'b1', name: 'Shop', opening: 500, createdAt: '2025-01-01T00:00:00.000Z' }]);
    await db.putMany('entries', [entry(), entry({ id: 'e2', status: 'expected', unknownField: 1 })]);
    await db.put('categories', { id: 'c1', name: 'Food', kind: 'out', order: 0 });
    for (const [k, v] of [['pin', 'h'], ['currency', '$'], ['theme', 'dark'], ['lastBackup', '2025-01-01'], ['activeBookId', 'b1']]) {
      await db.setSetting(k, v);
    }
    const made = await io.makeBackup();
    assert.deepEqual([made.entries, made.leftOut, made.file.type], [2, 0, 'application/json']);
    const backup = JSON.parse(await made.file.text());
    assert.deepEqual(Object.keys(backup), ['app', 'format', 'exportedAt', 'books', 'entries', 'categories', 'parties', 'settings']);
    assert.deepEqual(backup.settings, { activeBookId: 'b1', currency: '$', theme: 'dark' });
    assert.deepEqual(backup.parties, []);
    const before = structuredClone(backup);

    await db.wipeAll();
    await db.setSetting('pin', 'device-pin');
    await io.restoreBackup(backup, true);
    const after = JSON.parse(await (await io.makeBackup()).file.text());
    for (const list of ['books', 'entries', 'categories', 'parties']) {
      // Restored records are stamped anew; everything else, field order included, is as it was.
      const strip = (rs) => rs.map((r) => JSON.stringify({ ...r, updatedAt: undefined }));
      assert.deepEqual(strip(after[list]), strip(before[list]), list);
    }
    assert.equal(await db.getSetting('pin'), 'device-pin');
  });

  test('a backup made where every book was deleted elsewhere restores there, its records again under their lost book', async () => {
    await db.wipeAll();
    // The device shows only a recovered book: entries and a party whose book "gone" is not stored.
    await db.putMany('entries', [entry({ bookId: 'gone' }), entry({ id: 'e2', bookId: 'gone', partyId: 'p1', khata: true })]);
    await db.put('parties', { id: 'p1', bookId: 'gone', name: 'Ravi' });
    await db.put('categories', { id: 'cat-food', name: 'Groceries', kind: 'both', order: 1 });
    const backup = JSON.parse(await (await io.makeBackup()).file.text());
    assert.deepEqual(backup.books, []);
    assert.deepEqual(io.validateBackup(backup), { books: 0, entries: 2 });

    for (const replace of [true, false]) {
      await db.wipeAll();
      if (!replace) await db.put('books', { id: 'b-home', name: 'Home' });
      await io.restoreBackup(structuredClone(backup), replace);
      assert.deepEqual((await db.getAll('entries')).map((e) => [e.id, e.bookId]), [['e1', 'gone'], ['e2', 'gone']]);
      assert.deepEqual((await db.getAll('parties')).map((x) => x.id), ['p1']);
      assert.deepEqual((await db.getAll('categories')).map((c) => c.name), ['Groceries']);
      assert.deepEqual((await db.getAll('books')).map((b) => b.id), replace ? [] : ['b-home']);
      assert.deepEqual(await db.bookIdsInUse(), ['gone'], 'shown in the recovered book again');
    }
  });

  test('merge keeps the file copy on a shared id; replace removes what the file lacks', async () => {
    await db.wipeAll();
    await db.putMany('books', [{ id: 'b1', name: 'Local' }, { id: 'b2', name: 'Only here' }]);
    const file = { ...sound(), books: [{ id: 'b1', name: 'From file' }] };
    await io.restoreBackup(structuredClone(file), false);
    const merged = await db.getAll('books');
    assert.deepEqual(merged.map((b) => [b.id, b.name]), [['b1', 'From file'], ['b2', 'Only here']]);
    await io.restoreBackup(structuredClone(file), true);
    assert.deepEqual((await db.getAll('books')).map((b) => b.id), ['b1']);
  });

  test('a settings member that is text fails before anything is written', async () => {
    await db.wipeAll();
    await db.put('books', { id: 'keep', name: 'Keep' });
    await assert.rejects(io.restoreBackup({ ...sound(), settings: 'abc' }, true));
    assert.deepEqual((await db.getAll('books')).map((b) => b.id), ['keep']);
  });

  // The file as it was made before it was built in pieces: every list read whole, one
  // JSON.stringify of the whole object.
  async function wholeText(exportedAt) {
    const data = { app: io.BACKUP_APP, format: io.BACKUP_FORMAT, exportedAt };
    for (const list of ['books', 'entries', 'categories', 'parties']) data[list] = await db.getAll(list);
    const settings = {};
    for (const row of await db.getAll('settings')) {
      if (['activeBookId', 'currency', 'theme'].includes(row.key)) settings[row.key] = row.value;
    }
    data.settings = settings;
    return JSON.stringify(data, null, 1);
  }
  const exportedAtOf = (text) => JSON.parse(text).exportedAt;

  test('the file built in pieces is byte for byte the text of the whole object, across many pages', async () => {
    await db.wipeAll();
    const odd = [
      entry({ id: 'e-odd', note: 'line\nbreak, "quotes", tab\t, ₹ ünï 😀 \u2028 </script>', extra: { deep: [1, { x: null }], empty: {} }, list: [] }),
      entry({ id: 'e-nothing', note: undefined, partyId: null, unknown: true }),
    ];
    const many = Array.from({ length: 2345 }, (_, i) => entry({ id: `e${String(i).padStart(5, '0')}`, amount: i, note: i % 7 ? '' : `n${i}` }));
    await db.putMany('entries', [...odd, ...many]);
    await db.putMany('books', [{ id: 'b1', name: 'Shop ₹', opening: -5, createdAt: '2025-01-01T00:00:00.000Z' }]);
    await db.putMany('parties', [{ id: 'p1', bookId: 'b1', name: 'Ravi', createdAt: 'x' }]);
    // categories stay empty: an empty list is written []
    for (const [k, v] of [['currency', 'AED '], ['theme', 'dark'], ['pin', 'secret'], ['activeBookId', 'b1']]) await db.setSetting(k, v);

    const made = await io.makeBackup();
    const text = await made.file.text();
    assert.equal(text, await wholeText(exportedAtOf(text)));
    assert.ok(text.includes('"categories": [],'));
    assert.deepEqual([made.entries, made.leftOut], [2347, 0]);

    // No settings at all, and every list empty, too.
    await db.wipeAll();
    const empty = await (await io.makeBackup()).file.text();
    assert.equal(empty, await wholeText(exportedAtOf(empty)));
    assert.ok(empty.endsWith('"parties": [],\n "settings": {}\n}'));
  });

  // [what is wrong, the record, its store]
  const refused = [
    ['an entry dated by a number', entry({ id: 'bad-date-n', date: 20250307 }), 'entries'],
    ['an entry dated by an object', entry({ id: 'bad-date-o', date: { y: 2025 } }), 'entries'],
    ['an entry dated 2025-3-7', entry({ id: 'bad-date-s', date: '2025-3-7' }), 'entries'],
    ['an entry of 12.5 paise', entry({ id: 'bad-amt-f', amount: 12.5 }), 'entries'],
    ['an entry whose amount is text', entry({ id: 'bad-amt-t', amount: '100' }), 'entries'],
    ['an entry of another type', entry({ id: 'bad-type', type: 'gift' }), 'entries'],
    ['a party with an id over 200 characters', { id: 'p'.repeat(201), bookId: 'b1', name: 'Long' }, 'parties'],
    ['a category over 64 KiB', { id: 'c-big', name: 'Big', note: '₹'.repeat(22000) }, 'categories'],
    ['a book nested 17 levels', { id: 'b-deep', name: 'Deep', x: nest(16) }, 'books'],
    ['a party holding a value JSON cannot write', { id: 'p-big', bookId: 'b1', name: 'Big', n: 10n }, 'parties'],
  ];
  test('a backup leaves out every record its restore would refuse, says how many, and restores here', async () => {
    await db.wipeAll();
    await db.putMany('books', [{ id: 'b1', name: 'Shop', opening: 0, createdAt: '2025-01-01T00:00:00.000Z' }]);
    await db.putMany('entries', [entry({ id: 'good-1' }), entry({ id: 'good-2', amount: 0 })]);
    for (const [, record, store] of refused) await db.put(store, record);

    const made = await io.makeBackup();
    assert.deepEqual([made.entries, made.leftOut], [2, refused.length]);
    const text = await made.file.text();
    const data = JSON.parse(text);
    assert.deepEqual(io.validateBackup(data), { books: 1, entries: 2 });
    // Everything else is written exactly as before: the sound records, in key order.
    for (const [, record, store] of refused) await db.del(store, record.id);
    assert.equal(text, await wholeText(data.exportedAt));

    await io.restoreBackup(data, true);
    assert.deepEqual((await db.getAll('entries')).map((e) => e.id), ['good-1', 'good-2']);
  });

  test('the backup name is today as DD-MM-YYYY', () => {
    assert.equal(io.backupName(), `dayfold-backup-${util.fmtDate(util.isoDate())}.json`);
  });
});

describe('statement markup', () => {
  const st = (extra) => io.statementHTML({
    title: 'Statement 01-02-2024 to 29-02-2024', subtitle: 'Shop · 2 entries', entries: [],
    opening: 1000, bookName: 'Shop', partyName: (id) => ({ p1: 'Ravi <b>' })[id], ...extra,
  });
  const rows = (html) => [...html.matchAll(/<tbody>(.*)<\/tbody>/g)][0][1].split('</tr>').filter(Boolean);

  test('no entries: one spanning row, equal opening and closing, 0 entries in the footer', () => {
    const html = st();
    assert.deepEqual(rows(html), ['<tr><td colspan="6">No entries in this period.</td>']);
    assert.match(html, /<td>₹10<\/td><td>₹0<\/td><td>₹0<\/td><td>₹10<\/td>/);
    assert.match(html, /<p class="st-foot">0 entries · Made with Dayfold \(dayfold\.example\)<\/p>/);
  });

  test('running balance, in and out columns, closing equal to the last balance', () => {
    const html = st({ entries: [entry({ type: 'in', amount: 500 }), entry({ id: 'e2', amount: 2000 })] });
    const [first, second] = rows(html);
    assert.match(first, /<td class="n">₹5<\/td><td class="n"><\/td><td class="n">₹15<\/td>/);
    assert.match(second, /<td class="n"><\/td><td class="n">₹20<\/td><td class="n">−₹5<\/td>/);
    assert.match(html, /<td>₹10<\/td><td>₹5<\/td><td>₹20<\/td><td>−₹5<\/td>/);
  });

  test('party and note under the category in small type, escaped; a note alone stands alone', () => {
    const [withBoth] = rows(st({ entries: [entry({ partyId: 'p1', note: 'tea & <i>' })] }));
    assert.match(withBoth, /<td>Food<br><small>Ravi &lt;b&gt; · tea &amp; &lt;i&gt;<\/small><\/td>/);
    const [noteOnly] = rows(st({ entries: [entry({ note: 'tea' })] }));
    assert.match(noteOnly, /<td>Food<br><small>tea<\/small><\/td>/);
    const [plain] = rows(st({ entries: [entry()] }));
    assert.match(plain, /<td>Food<\/td>/);
  });

  test('one entry reads "1 entry"; title, subtitle and book name are escaped', () => {
    const html = st({ title: '<x>', subtitle: 'A & B', bookName: '<Shop>', entries: [entry()] });
    assert.match(html, /1 entry · Made with/);
    assert.match(html, /<h1>&lt;x&gt;<\/h1>/);
    assert.match(html, /<p class="st-sub">A &amp; B · Printed \d\d-\d\d-\d{4}<\/p>/);
    assert.match(html, /<div>&lt;Shop&gt;<\/div><\/header>/);
  });
});
