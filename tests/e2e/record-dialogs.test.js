// The book, category and party dialogs in Chromium against the real server: what each
// answer stores and says, a category rename that reaches every book (and changes nothing
// when its write fails part-way), the entry sheet coming back after "+ New", deleting a
// party or a book, and names holding markup shown as text wherever they appear.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, ledgerSuite, seed, texts } from './ledger-fixture.js';
import { readStore } from './harness.js';

const suite = ledgerSuite(before, after);

/** Answers the open generic dialog: fills the given fields, then presses `button`. */
async function answer(page, { name, open, kind, button }) {
  await page.waitForSelector('#ask-dlg[open]');
  if (name !== undefined) await page.fill('#a-name', name);
  if (open !== undefined) await page.fill('#a-open', open);
  if (kind !== undefined) await page.selectOption('#a-kind', kind);
  await page.click(`#ask-actions button:text-is("${button}")`);
  await page.waitForSelector('#ask-dlg', { state: 'hidden' });
}

/** Waits until the toast shows `msg`. */
const toastIs = (page, msg) =>
  page.waitForFunction((m) => !document.querySelector('#toast').hidden && document.querySelector('#toast span')?.textContent === m, msg);

/** Fields of the page's state `S`, read in the page. */
const state = (page, fn) => page.evaluate(`(async () => { const { S } = await import('/js/app.js'); return (${fn})(S); })()`);

/** A store's records, by id. */
const readStoreSorted = async (page, store) => (await readStore(page, store)).sort((a, b) => (a.id < b.id ? -1 : 1));

const tab = (page, view) => page.click(`.tabs [data-view="${view}"]`);

const party = (id, name, bookId = 'book-personal') => ({ id, bookId, name, createdAt: '2025-01-01T00:00:00.000Z' });

describe('books', () => {
  test('the New book dialog: starting balance forms, name checks, Enter, and opening the new book', async () => {
    const { page, errors } = await suite.open();
    const cases = [
      ['minus sign and grouping', { name: '  Shop  ', open: '−2,500' }, { book: 'Shop', opening: -250000 }],
      ['hyphen minus', { name: 'Shop 2', open: '-2500' }, { book: 'Shop 2', opening: -250000 }],
      ['a sum', { name: 'Sum', open: '1000+500' }, { book: 'Sum', opening: 150000 }],
      ['an empty balance is 0', { name: 'Zero', open: '' }, { book: 'Zero', opening: 0 }],
      ['not a number', { name: 'Bad', open: 'abc' }, { toast: 'Starting balance is not a number.' }],
      ['no name', { name: '   ', open: '5' }, { toast: 'A book needs a name.' }],
    ];
    for (const [what, fields, want] of cases) {
      const before = (await readStoreSorted(page, 'books')).length;
      await page.selectOption('#book-select', '__new');
      assert.equal(await page.textContent('#ask-title'), 'New book', what);
      await answer(page, { ...fields, button: 'Create' });
      const books = await readStoreSorted(page, 'books');
      if (want.toast) {
        await toastIs(page, want.toast);
        assert.equal(books.length, before, what);
        continue;
      }
      await toastIs(page, `Book "${want.book}" created and opened.`);
      const made = books.find((b) => b.name === want.book);
      assert.equal(made?.opening, want.opening, what);
      assert.deepEqual(Object.keys(made), ['id', 'name', 'opening', 'createdAt', 'updatedAt'], what);
      assert.equal(await state(page, (S) => S.book.id), made.id, what);
      assert.equal(await page.inputValue('#book-select'), made.id, what);
    }
    // Enter in the name field creates, as "Create" would; cancelling leaves the picker on the open book
    const open = await page.inputValue('#book-select');
    await page.selectOption('#book-select', '__new');
    await page.fill('#a-name', 'By Enter');
    await page.press('#a-name', 'Enter');
    await toastIs(page, 'Book "By Enter" created and opened.');
    const opened = await page.inputValue('#book-select');
    assert.notEqual(opened, open);
    await page.selectOption('#book-select', '__new');
    await answer(page, { button: 'Cancel' });
    assert.equal(await page.inputValue('#book-select'), opened);
    assert.deepEqual(errors, []);
  });

  test('the Edit book dialog shows a negative opening as a plain number and saves the open book', async () => {
    const { page, errors } = await suite.open();
    await seed(page, { book: { opening: -250050 } });
    await tab(page, 'more');
    await page.click('[data-action="book-edit"][data-id="book-personal"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Edit book');
    assert.equal(await page.inputValue('#a-open'), '-2500.5');
    assert.equal(await page.inputValue('#a-name'), 'Personal');
    await answer(page, { name: 'Home', open: '100', button: 'Save' });
    await page.waitForFunction(() => document.querySelector('#book-select option').textContent === 'Home');
    assert.deepEqual(await state(page, (S) => [S.book.name, S.book.opening, S.books.length, S.book === S.books[0]]), ['Home', 10000, 1, true]);
    const [book] = await readStoreSorted(page, 'books');
    assert.deepEqual([book.id, book.name, book.opening], ['book-personal', 'Home', 10000]);
    assert.deepEqual(errors, []);
  });

  test('deleting the open book asks with its entry count, removes its records and opens the oldest remaining book', async () => {
    const { page, errors } = await suite.open();
    const books = [
      { id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' },
      { id: 'b-farm', name: 'Farm', opening: 0, createdAt: '2031-01-01T00:00:00.000Z' },
    ];
    await page.evaluate(async (list) => (await import('/js/db.js')).putMany('books', list), books);
    await seed(page, {
      parties: [party('ps', 'Sita', 'b-shop')],
      entries: [entry({ id: 'x1', bookId: 'b-shop' }), entry({ id: 'x2', bookId: 'b-shop', status: 'expected' }), entry({ id: 'keep' })],
      settings: { activeBookId: 'b-shop' },
    });
    await tab(page, 'more');
    await page.click('[data-action="book-delete"][data-id="b-shop"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Delete book "Shop"?');
    assert.equal(
      await page.textContent('#ask-body'),
      'This deletes the book and its 2 entries from this device. Download a backup first if you may need them.',
    );
    await answer(page, { button: 'Delete' });
    await toastIs(page, 'Book "Shop" deleted.');
    assert.deepEqual(await state(page, (S) => [S.book.id, S.books.map((b) => b.id)]), ['book-personal', ['book-personal', 'b-farm']]);
    assert.deepEqual((await readStoreSorted(page, 'books')).map((b) => b.id), ['b-farm', 'book-personal']);
    assert.deepEqual((await readStoreSorted(page, 'entries')).map((e) => e.id), ['keep']);
    assert.deepEqual(await readStoreSorted(page, 'parties'), []);
    assert.equal(await page.inputValue('#book-select'), 'book-personal');

    // Deleting a book that is not open keeps the open one; "1 entry" in the question; Cancel keeps all.
    await seed(page, { entries: [entry({ id: 'f1', bookId: 'b-farm' })] });
    await tab(page, 'more');
    await page.click('[data-action="book-delete"][data-id="b-farm"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.match(await page.textContent('#ask-body'), /its 1 entry from/);
    await answer(page, { button: 'Cancel' });
    assert.equal((await readStoreSorted(page, 'books')).length, 2);
    await page.click('[data-action="book-delete"][data-id="b-farm"]');
    await answer(page, { button: 'Delete' });
    await toastIs(page, 'Book "Farm" deleted.');
    assert.equal(await state(page, (S) => S.book.id), 'book-personal');
    assert.deepEqual(errors, []);
  });
});

describe('where a deleted book goes', () => {
  test('the delete question adds, only while signed in, that the book goes from the other devices too', async () => {
    const { page, errors } = await suite.open();
    await page.evaluate(async () =>
      (await import('/js/db.js')).put('books', { id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' }));
    await seed(page, { entries: [entry({ id: 'x1', bookId: 'b-shop' })] });
    const cases = [
      ['signed out', null, 'This deletes the book and its 1 entry from this device. Download a backup first if you may need them.'],
      [
        'signed in',
        { email: 'asha@example.com', name: 'Asha', token: 'token' },
        'This deletes the book and its 1 entry from this device. You are signed in, so they are deleted on your other devices too. ' +
          'Download a backup first if you may need them.',
      ],
    ];
    for (const [what, account, body] of cases) {
      // Without the server the stored account stays signed in.
      if (account) await seed(page, { settings: { account } });
      await tab(page, 'more');
      await page.click('[data-action="book-delete"][data-id="b-shop"]');
      await page.waitForSelector('#ask-dlg[open]');
      assert.equal(await page.textContent('#ask-title'), 'Delete book "Shop"?', what);
      assert.equal(await page.textContent('#ask-body'), body, what);
      await answer(page, { button: 'Cancel' });
    }
    assert.equal((await readStore(page, 'books')).length, 2);
    assert.deepEqual(errors, []);
  });
});

describe('categories', () => {
  test('the category dialog: renames reach every book, names are unique ignoring case, one category stays', async () => {
    const { page, errors } = await suite.open();
    await page.evaluate(async () =>
      (await import('/js/db.js')).put('books', { id: 'b2', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' }),
    );
    await seed(page, {
      entries: [
        entry({ id: 'p1', category: 'Food' }),
        entry({ id: 'p2', category: 'Food', status: 'expected' }),
        entry({ id: 'o1', category: 'Food', bookId: 'b2' }),
        entry({ id: 'lc', category: 'food' }),
      ],
    });
    const categoriesOf = async () =>
      Object.fromEntries((await readStoreSorted(page, 'entries')).map((e) => [e.id, e.category]));
    const edit = async (id, fields) => {
      await tab(page, 'more');
      await page.click(`[data-action="cat-edit"][data-id="${id}"]`);
      await answer(page, fields);
    };
    const cases = [
      ['a new name reaches every entry of every book, paid or expected, named exactly so', () => edit('cat-food', { name: 'Meals', button: 'Save' }),
        { entries: { p1: 'Meals', p2: 'Meals', o1: 'Meals', lc: 'food' }, name: 'Meals' }],
      ['a change of letter case is a rename too', () => edit('cat-food', { name: 'MEALS', button: 'Save' }),
        { entries: { p1: 'MEALS', p2: 'MEALS', o1: 'MEALS', lc: 'food' }, name: 'MEALS' }],
      ['a change of kind alone touches no entry', () => edit('cat-food', { kind: 'both', button: 'Save' }),
        { entries: { p1: 'MEALS', p2: 'MEALS', o1: 'MEALS', lc: 'food' }, name: 'MEALS', kind: 'both' }],
      ['another category of the same name ignoring case', () => edit('cat-food', { name: ' travel ', button: 'Save' }),
        { toast: '"Travel" already exists.', name: 'MEALS' }],
      ['a new category named like an existing one', async () => {
        await page.click('[data-action="cat-add"]');
        await answer(page, { name: '  rENT ', button: 'Save' });
      }, { toast: '"Rent" already exists.', count: 12 }],
      ['an empty name', () => edit('cat-food', { name: '  ', button: 'Save' }), { toast: 'A category needs a name.', name: 'MEALS' }],
      ['a new category with blanks inside', async () => {
        await page.click('[data-action="cat-add"]');
        assert.equal(await page.inputValue('#a-kind'), 'out');
        await answer(page, { name: '  Tea   and  snacks ', kind: 'in', button: 'Save' });
      }, { count: 13, added: ['Tea and snacks', 'in', 12] }],
      ['deleting a category keeps the entries named so', () => edit('cat-food', { button: 'Delete' }),
        { toast: 'Category "MEALS" removed. Old entries keep their category name.', count: 12, entries: { p1: 'MEALS', p2: 'MEALS', o1: 'MEALS', lc: 'food' } }],
    ];
    for (const [what, act, want] of cases) {
      await act();
      if (want.toast) await toastIs(page, want.toast);
      const cats = await readStoreSorted(page, 'categories');
      if (want.entries) assert.deepEqual(await categoriesOf(), want.entries, what);
      if (want.name) assert.equal(cats.find((c) => c.id === 'cat-food').name, want.name, what);
      if (want.kind) assert.equal(cats.find((c) => c.id === 'cat-food').kind, want.kind, what);
      if (want.count) assert.equal(cats.length, want.count, what);
      if (want.added) {
        const c = cats.find((x) => x.name === want.added[0]);
        assert.deepEqual([c.kind, c.order], want.added.slice(1), what);
      }
      // memory follows the store: categories and the open book's entries
      assert.deepEqual(
        await state(page, (S) => S.categories.map((c) => c.name).sort()),
        cats.map((c) => c.name).sort(),
        what,
      );
    }
    assert.deepEqual(await state(page, (S) => S.entries.map((e) => e.category).sort()), ['MEALS', 'food']);

    // The last category cannot go.
    await page.evaluate(async () => {
      const db = await import('/js/db.js');
      const all = await db.getAll('categories');
      await db.delMany('categories', all.filter((c) => c.id !== 'cat-rent').map((c) => c.id));
    });
    await page.reload();
    await page.waitForSelector('#day-h');
    await edit('cat-rent', { button: 'Delete' });
    await toastIs(page, 'Keep at least one category.');
    assert.deepEqual((await readStoreSorted(page, 'categories')).map((c) => c.name), ['Rent']);
    assert.deepEqual(errors, []);
  });

  test('a rename whose write fails part-way leaves the category and every entry as they were', async () => {
    const { page } = await suite.open();
    await seed(page, {
      entries: [entry({ id: 'a', category: 'Food' }), entry({ id: 'b', category: 'Food' }), entry({ id: 'c', category: 'Food', bookId: 'other' })],
    });
    const before = { cats: await readStoreSorted(page, 'categories'), entries: await readStoreSorted(page, 'entries') };
    await page.evaluate(() => {
      // The second renamed entry cannot be written, as on a full disk.
      const put = IDBObjectStore.prototype.put;
      let n = 0;
      IDBObjectStore.prototype.put = function (value, ...rest) {
        if (this.name === 'entries' && value?.category === 'Meals' && ++n === 2) {
          throw new DOMException('The disk is full.', 'QuotaExceededError');
        }
        return put.call(this, value, ...rest);
      };
    });
    await tab(page, 'more');
    await page.click('[data-action="cat-edit"][data-id="cat-food"]');
    await answer(page, { name: 'Meals', button: 'Save' });
    await toastIs(page, 'Could not change the category: this device has no storage space left.');
    assert.deepEqual({ cats: await readStoreSorted(page, 'categories'), entries: await readStoreSorted(page, 'entries') }, before);
    assert.ok(await state(page, (S) => S.categories.some((c) => c.name === 'Food') && !S.categories.some((c) => c.name === 'Meals')));
    assert.deepEqual(await state(page, (S) => S.entries.map((e) => e.category)), ['Food', 'Food']);
  });

  test('"+ New" in the entry sheet brings the sheet back as it was, with the new category when it fits', async () => {
    const { page, errors } = await suite.open();
    await seed(page, { entries: [entry({ id: 'old', category: 'Rent', type: 'in', amount: 4200, note: 'april' })] });
    /** What the sheet holds, field by field. */
    const sheet = () =>
      page.evaluate(() => {
        const radio = (n) => document.querySelector(`#entry-form input[name="${n}"]:checked`)?.value ?? null;
        return {
          open: document.querySelector('#entry-dlg').open,
          title: document.querySelector('#entry-title').textContent,
          dataType: document.querySelector('#entry-dlg').dataset.type,
          type: radio('type'),
          status: radio('status'),
          cat: radio('cat'),
          mode: radio('mode'),
          amount: document.querySelector('#f-amt').value,
          date: document.querySelector('#f-date').value,
          party: document.querySelector('#f-party').value,
          note: document.querySelector('#f-note').value,
          khata: document.querySelector('#f-khata').checked,
          focus: document.activeElement.id,
        };
      });
    const compose = async () => {
      await page.click('[data-action="add-out"]');
      await page.click('#entry-form label:has(input[name="status"][value="expected"])');
      await page.fill('#f-amt', '120+30');
      await page.fill('#f-date', '2031-05-06');
      await page.fill('#f-party', 'Ravi');
      await page.click('#f-khata');
      await page.fill('#f-note', 'milk bill');
      await page.click('#entry-form label.chip:has(input[name="mode"][value="UPI"])');
    };
    const composed = {
      open: true, title: 'Money out', dataType: 'out', type: 'out', status: 'expected', mode: 'UPI',
      amount: '120+30', date: '2031-05-06', party: 'Ravi', note: 'milk bill', khata: false, focus: 'f-amt',
    };
    const cases = [
      ['a new category of the sheet\'s type is chosen', { name: 'Snacks', button: 'Save' }, 'Snacks'],
      ['a new category for both types is chosen', { name: 'Gifts', kind: 'both', button: 'Save' }, 'Gifts'],
      ['a new category of the other type is not', { name: 'Tips', kind: 'in', button: 'Save' }, 'first'],
      ['cancelled', { button: 'Cancel' }, 'first'],
    ];
    for (const [what, fields, chosen] of cases) {
      await compose();
      await page.click('[data-action="cat-add-inline"]');
      await page.waitForSelector('#ask-dlg[open]');
      assert.equal(await page.isVisible('#entry-dlg'), false, `${what}: the sheet is closed while the dialog runs`);
      assert.equal(await page.inputValue('#a-kind'), 'out', what);
      await answer(page, fields);
      await page.waitForSelector('#entry-dlg[open]');
      const got = await sheet();
      const first = await page.$eval('#entry-form input[name="cat"]', (el) => el.value);
      assert.deepEqual(got, { ...composed, cat: chosen === 'first' ? first : chosen }, what);
      await page.keyboard.press('Escape');
    }

    // Editing: still the same entry, its type as switched, its stored category when nothing new fits.
    await page.click('#view-day .entries .e-main');
    await page.click('#entry-form label:has(input[name="type"][value="out"])');
    await page.click('[data-action="cat-add-inline"]');
    await answer(page, { button: 'Cancel' });
    await page.waitForSelector('#entry-dlg[open]');
    const got = await sheet();
    assert.deepEqual([got.title, got.type, got.dataType, got.cat, got.amount, got.note], ['Edit entry', 'out', 'out', 'Rent', '42', 'april']);
    assert.equal(await page.isVisible('#f-delete'), true);
    assert.equal(await state(page, (S) => S.editing?.id), 'old');
    assert.deepEqual(errors, []);
  });
});

describe('parties', () => {
  test('adding, renaming and deleting a party', async () => {
    const { page, errors } = await suite.open();
    await seed(page, {
      parties: [party('pr', 'Ravi'), party('ps', 'Sita')],
      entries: [
        entry({ id: 'r1', partyId: 'pr', khata: true }),
        entry({ id: 'r2', partyId: 'pr', khata: true, type: 'in', amount: 500 }),
        entry({ id: 'r3', partyId: 'pr', khata: true, status: 'expected' }),
        entry({ id: 's1', partyId: 'ps', khata: true }),
      ],
    });
    await tab(page, 'khata');
    const title = () => page.textContent('#view-khata h1');
    const partyCount = async () => (await readStoreSorted(page, 'parties')).length;

    // Add: an existing name in another letter case opens that party; blanks are cleaned; empty does nothing.
    await page.click('[data-action="party-add"]');
    await answer(page, { name: '  rAVI ', button: 'Add' });
    await page.waitForSelector('[data-action="party-back"]');
    assert.equal(await title(), 'Ravi');
    assert.equal(await partyCount(), 2);
    await page.click('[data-action="party-back"]');
    await page.click('[data-action="party-add"]');
    await answer(page, { name: '   ', button: 'Add' });
    assert.equal(await title(), 'Parties (udhaar / khata)');
    await page.click('[data-action="party-add"]');
    await answer(page, { name: ' Mohan   Lal ', button: 'Add' });
    await page.waitForSelector('[data-action="party-back"]');
    assert.equal(await title(), 'Mohan Lal');
    const mohan = (await readStoreSorted(page, 'parties')).find((p) => p.name === 'Mohan Lal');
    assert.deepEqual(Object.keys(mohan), ['id', 'bookId', 'name', 'createdAt', 'updatedAt']);
    assert.equal(await state(page, (S) => S.partyOpen), mohan.id);

    // Rename: another party's name in any case is refused; a new one is written, entries untouched.
    await page.click('[data-action="party-rename"]');
    assert.equal(await page.inputValue('#a-name'), 'Mohan Lal');
    await answer(page, { name: 'SITA', button: 'Save' });
    await toastIs(page, 'Another party has that name.');
    assert.equal(await title(), 'Mohan Lal');
    await page.click('[data-action="party-back"]');
    await page.click('.parties button:has-text("Ravi")');
    await page.click('[data-action="party-rename"]');
    await answer(page, { name: 'Ravi  Kumar', button: 'Save' });
    await page.waitForFunction(() => document.querySelector('#view-khata h1').textContent === 'Ravi Kumar');
    assert.equal((await readStoreSorted(page, 'parties')).find((p) => p.id === 'pr').name, 'Ravi Kumar');
    assert.ok((await readStoreSorted(page, 'entries')).filter((e) => e.partyId === 'pr').length === 3);

    // Delete: the question counts paid and expected entries; they stay, without party and khata.
    await page.click('[data-action="party-back"]');
    const cases = [
      ['pr', 'Delete Ravi Kumar?', 'Their 3 entries stay in your ledger without a party name.'],
      ['ps', 'Delete Sita?', 'Their 1 entry stays in your ledger without a party name.'],
      [mohan.id, 'Delete Mohan Lal?', 'This party has no entries.'],
    ];
    for (const [id, q, body] of cases) {
      await page.click(`.parties button[data-id="${id}"]`);
      await page.click('[data-action="party-delete"]');
      await page.waitForSelector('#ask-dlg[open]');
      assert.deepEqual([await page.textContent('#ask-title'), await page.textContent('#ask-body')], [q, body]);
      await answer(page, { button: 'Delete' });
      await page.waitForFunction((pid) => !document.querySelector(`.parties button[data-id="${pid}"]`) && document.querySelector('#view-khata h1').textContent.startsWith('Parties'), id);
    }
    assert.deepEqual(await readStoreSorted(page, 'parties'), []);
    const entries = await readStoreSorted(page, 'entries');
    assert.deepEqual(entries.map((e) => [e.id, e.partyId, e.khata]), [['r1', null, false], ['r2', null, false], ['r3', null, false], ['s1', null, false]]);
    assert.deepEqual(await state(page, (S) => [S.entries.length, S.expected.length, S.partyOpen]), [3, 1, null]);
    assert.deepEqual(errors, []);
  });
});

test('names holding markup show as text in the picker, lists, dialogs and toasts', async () => {
  const { page, errors } = await suite.open();
  const BOOK = '<b id="inj-b">Book</b>';
  const CAT = '<i id="inj-c">Cat</i>';
  const PARTY = '<img id="inj-p" src="x" onerror="window.__ran=1">';
  await seed(page, {
    book: { name: BOOK },
    parties: [party('px', PARTY)],
    entries: [entry({ category: CAT, partyId: 'px', khata: true, note: '<u id="inj-n">n</u>' })],
  });
  await page.evaluate(async (name) => (await import('/js/db.js')).put('categories', { id: 'cx', name, kind: 'out', order: 12 }), CAT);
  await page.reload();
  await page.waitForSelector('#day-h');
  const injected = () => page.evaluate(() => !!document.querySelector('#inj-b, #inj-c, #inj-p, #inj-n') || !!window.__ran);

  assert.equal(await page.textContent('#book-select option'), BOOK);
  await tab(page, 'khata');
  assert.deepEqual(await texts(page, '.parties .p-name'), [PARTY]);
  assert.equal(await page.textContent('.parties .p-av'), '<');
  await page.click('.parties button');
  assert.equal(await page.textContent('#view-khata h1'), PARTY);
  await page.click('[data-action="party-rename"]');
  assert.equal(await page.inputValue('#a-name'), PARTY);
  await answer(page, { name: 'Other', button: 'Cancel' });
  await page.click('[data-action="party-delete"]');
  await page.waitForSelector('#ask-dlg[open]');
  assert.equal(await page.textContent('#ask-title'), `Delete ${PARTY}?`);
  await answer(page, { button: 'Cancel' });
  await tab(page, 'search');
  assert.ok((await texts(page, '#search-form [name="cat"] option')).includes(CAT));
  assert.ok((await texts(page, '#search-form [name="party"] option')).includes(PARTY));
  await tab(page, 'more');
  await page.click('[data-action="cat-edit"][data-id="cx"]');
  assert.equal(await page.inputValue('#a-name'), CAT);
  await answer(page, { button: 'Delete' });
  await toastIs(page, `Category "${CAT}" removed. Old entries keep their category name.`);
  await page.click('[data-action="book-edit"][data-id="book-personal"]');
  assert.equal(await page.inputValue('#a-name'), BOOK);
  await answer(page, { button: 'Cancel' });
  await page.selectOption('#book-select', '__new');
  await answer(page, { name: '<s id="inj-b">New</s>', button: 'Create' });
  await toastIs(page, 'Book "<s id="inj-b">New</s>" created and opened.');
  assert.equal(await injected(), false);
  assert.deepEqual(errors, []);
});
