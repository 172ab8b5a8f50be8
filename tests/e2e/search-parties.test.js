// The search and parties views in Chromium against the real server: the search results
// block (300 rows, totals over all, the empty and cleared states, the category options),
// typing into the search box without losing focus or caret, the parties list and a party's
// page, and a party deleted on another device while its page is open.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PASSWORD, entry, figure, ledgerSuite, seed, shown, signUp, syncCall, texts } from './ledger-fixture.js';
import { waitUntil } from './harness.js';

const suite = ledgerSuite(before, after);

const party = (id, name) => ({ id, bookId: 'book-personal', name, createdAt: '2025-01-01T00:00:00.000Z' });
const pad = (n) => String(n).padStart(2, '0');

/** Opens a tab by its `data-view`. */
const tab = (page, view) => page.click(`.tabs [data-view="${view}"]`);

/** Sets a search control as a user would: typed text, a picked option or a picked date. */
async function setFilter(page, name, value) {
  const sel = `#search-form [name="${name}"]`;
  if ((await page.$eval(sel, (el) => el.tagName)) === 'SELECT') await page.selectOption(sel, value);
  else await page.fill(sel, value);
}

describe('search', () => {
  test('the results block: count and totals over all results, 300 rows, and the empty and cleared states', async () => {
    const { page, errors } = await suite.open();
    // 301 paid entries over 2024 (one a day from 1 Jan), money in on even days; one expected entry.
    const entries = [];
    for (let i = 0; i < 301; i++) {
      const d = new Date(Date.UTC(2024, 0, 1 + i)).toISOString().slice(0, 10);
      entries.push(entry({ id: `s${pad(i).padStart(3, '0')}`, date: d, type: i % 2 ? 'out' : 'in', amount: 100 * (i + 1) }));
    }
    entries.push(entry({ id: 'exp', date: '2024-05-05', status: 'expected', amount: 99900 }));
    await seed(page, { entries, settings: { accountBannerOff: true } });
    await tab(page, 'search');

    // in: entries 0, 2, ..., 300 (amounts 1, 3, ..., 301 rupees); out: 2, 4, ..., 300 rupees
    const cases = [
      ['no filter', {}, { sum: '301 entries In ₹22,801 Out ₹22,650 Net ₹151', rows: 300, note: true, clear: false, off: false }],
      ['a query of spaces', { q: '   ' }, { sum: '301 entries In ₹22,801 Out ₹22,650 Net ₹151', rows: 300, note: true, clear: true, off: false }],
      ['no result', { q: 'no such thing' }, { sum: '0 entries In ₹0 Out ₹0 Net ₹0', rows: 0, note: false, clear: true, off: true, nothing: true }],
      ['From = To', { from: '2024-01-02', to: '2024-01-02' }, { sum: '1 entry In ₹0 Out ₹2 Net −₹2', rows: 1, note: false, clear: true, off: false }],
      ['From later than To', { from: '2024-03-01', to: '2024-02-01' }, { sum: '0 entries In ₹0 Out ₹0 Net ₹0', rows: 0, note: false, clear: true, off: true, nothing: true }],
    ];
    for (const [name, filters, want] of cases) {
      if (await page.$('[data-action="search-clear"]')) await page.click('[data-action="search-clear"]');
      for (const [k, v] of Object.entries(filters)) await setFilter(page, k, v);
      const sum = (await texts(page, '.res-sum > span')).join(' ');
      assert.equal(sum, want.sum, name);
      assert.equal((await page.$$('#search-out .entries > li')).length, want.rows, name);
      assert.equal(await page.isVisible('text=Showing the latest 300. Narrow the filters to see others.'), want.note, name);
      assert.equal(!!(await page.$('[data-action="search-clear"]')), want.clear, name);
      for (const action of ['search-csv', 'search-print']) {
        assert.equal(await page.isDisabled(`[data-action="${action}"]`), want.off, `${name}: ${action}`);
      }
      assert.equal(await page.isVisible('#search-out .empty >> text=Nothing found.'), !!want.nothing, name);
    }

    // The newest 300 are listed, newest first, each row with its date.
    await page.click('[data-action="search-clear"]');
    const rowIds = await page.$$eval('#search-out .entries > li', (els) => els.map((el) => el.dataset.id));
    assert.deepEqual([rowIds[0], rowIds[299]], ['s300', 's001']);
    assert.match(await page.textContent('#search-out .entries > li .e-meta'), new RegExp(`^${shown('2024-10-27')} · Cash`));
    // "Clear filters" empties the form too
    assert.deepEqual(await page.$$eval('#search-form [name]', (els) => els.map((el) => el.value)), ['', '', '', '', '', '', '']);
    assert.deepEqual(errors, []);
  });

  test('the category filter offers names only old entries carry, in character code order', async () => {
    const { page, errors } = await suite.open();
    await seed(page, {
      entries: [entry({ category: 'apple' }), entry({ category: 'Zebra' }), entry({ category: 'Old <i>stuff</i>' })],
    });
    await tab(page, 'search');
    const names = await texts(page, '#search-form [name="cat"] option');
    assert.equal(names[0], 'All');
    assert.ok(names.includes('Old <i>stuff</i>'), 'a deleted category that entries still carry');
    assert.ok(names.indexOf('apple') > names.indexOf('Zebra'), 'apple sorts after Zebra');
    assert.ok(names.indexOf('Zebra') > names.indexOf('Travel'));
    assert.deepEqual(names.slice(1), [...names.slice(1)].sort());
    await setFilter(page, 'cat', 'Old <i>stuff</i>');
    assert.equal(await page.textContent('.res-sum b'), '1 entry');
    // the filters live on across tabs
    await tab(page, 'day');
    await tab(page, 'search');
    assert.equal(await page.inputValue('#search-form [name="cat"]'), 'Old <i>stuff</i>');
    // another book offers only what its own entries carry
    await page.evaluate(async () => {
      const db = await import('/js/db.js');
      await db.put('books', { id: 'b2', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
      await db.put('entries', { id: 'b2e', bookId: 'b2', createdAt: '2025-01-01T00:00:00.000Z', type: 'in', amount: 100, category: 'Walnut', mode: 'Cash', date: '2025-01-01', partyId: null, khata: false, note: '', status: 'paid' });
    });
    await page.reload();
    await page.waitForSelector('#day-h');
    await tab(page, 'search');
    await page.selectOption('#book-select', 'b2');
    await page.waitForFunction(() => [...document.querySelectorAll('#search-form [name="cat"] option')].some((o) => o.value === 'Walnut'));
    const other = await texts(page, '#search-form [name="cat"] option');
    assert.ok(!other.includes('apple') && !other.includes('Old <i>stuff</i>'), other.join(', '));
    assert.deepEqual(errors, []);
  });

  test('typing into the search box letter by letter keeps its focus and caret while the results follow', async () => {
    const { page, errors } = await suite.open();
    await seed(page, {
      entries: [
        entry({ id: 'rent', category: 'Rent', amount: 500000 }),
        entry({ id: 'note', note: '500 rent' }),
        entry({ id: 'food', amount: 12000 }),
      ],
    });
    await tab(page, 'search');
    await page.click('#search-form [name="q"]');
    await page.evaluate(() => {
      window.__box = document.querySelector('#search-form [name="q"]');
    });
    const counts = [];
    const query = 'rent 500';
    for (let i = 0; i < query.length; i++) {
      await page.keyboard.type(query[i]);
      const state = await page.evaluate(() => ({
        same: document.activeElement === window.__box,
        value: window.__box.value,
        caret: [window.__box.selectionStart, window.__box.selectionEnd],
      }));
      assert.deepEqual(state, { same: true, value: query.slice(0, i + 1), caret: [i + 1, i + 1] }, `after "${query.slice(0, i + 1)}"`);
      counts.push(await page.textContent('.res-sum b'));
    }
    assert.equal(counts[0], '2 entries', 'r');
    assert.equal(counts.at(-1), '2 entries', 'rent 500');
    assert.equal(counts[5], '2 entries', 'rent 5');
    // a letter typed in the middle keeps the caret right after it
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('1');
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement === window.__box, window.__box.value, window.__box.selectionStart]),
      [true, 'rent 5100', 7],
    );
    assert.equal(await page.textContent('.res-sum b'), '0 entries');
    // Enter neither reloads nor moves; "+" types a "+"
    await page.evaluate(() => (window.__alive = true));
    await page.keyboard.press('Enter');
    await page.keyboard.type('+');
    assert.deepEqual(
      await page.evaluate(() => [window.__alive, location.search, document.activeElement === window.__box, window.__box.value]),
      [true, '', true, 'rent 51+00'],
    );
    assert.equal(await page.isVisible('#entry-dlg'), false);
    assert.deepEqual(errors, []);
  });
});

describe('parties', () => {
  test('the list orders who owes most first and settled parties last by name, with the two cards', async () => {
    const { page, errors } = await suite.open();
    await seed(page, {
      parties: [party('pa', 'Asha'), party('pb', 'Bala'), party('pt', 'Tailor'), party('pm', 'Milkman'), party('pn', 'Nakul')],
      entries: [
        // Asha owes 500: you gave 700, you got 200, both khata
        entry({ partyId: 'pa', khata: true, amount: 70000 }),
        entry({ partyId: 'pa', khata: true, type: 'in', amount: 20000 }),
        // you owe Bala 800
        entry({ partyId: 'pb', khata: true, type: 'in', amount: 80000 }),
        // Nakul's entries are not khata, and his expected one never counts: settled
        entry({ partyId: 'pn', khata: false, amount: 90000 }),
        entry({ partyId: 'pn', khata: true, amount: 5000, status: 'expected' }),
      ],
    });
    await tab(page, 'khata');
    assert.equal(await page.textContent('#view-khata h1'), 'Parties (udhaar / khata)');
    assert.equal(await figure(page, 'get'), '₹500');
    assert.equal(await figure(page, 'give'), '₹800');
    assert.deepEqual(await texts(page, '.parties .p-name'), ['Bala', 'Asha', 'Milkman', 'Nakul', 'Tailor']);
    assert.deepEqual(await texts(page, '.parties .p-bal'), ['₹800you will give', '₹500you will get', 'Settled', 'Settled', 'Settled']);
    assert.deepEqual(await page.$$eval('.parties .p-bal', (els) => els.map((el) => el.className)), ['p-bal out', 'p-bal in', 'p-bal', 'p-bal', 'p-bal']);
    assert.deepEqual(await texts(page, '.parties .p-av'), ['B', 'A', 'M', 'N', 'T']);
    assert.deepEqual(errors, []);
  });

  test('a party page: balance card, Settle up, Statement, expected and paid lists', async () => {
    const { page, errors } = await suite.open();
    await seed(page, {
      parties: [party('pa', 'Asha'), party('pb', 'Bala'), party('pn', 'Nakul'), party('pe', 'Esha'), party('px', 'Xavier')],
      entries: [
        entry({ id: 'a1', partyId: 'pa', khata: true, amount: 70000, date: '2025-02-01' }),
        entry({ id: 'a2', partyId: 'pa', khata: true, type: 'in', amount: 20000, date: '2025-02-03' }),
        entry({ id: 'a3', partyId: 'pa', khata: false, amount: 99900, date: '2025-02-02' }),
        entry({ id: 'b1', partyId: 'pb', khata: true, type: 'in', amount: 80000 }),
        entry({ id: 'n1', partyId: 'pn', khata: false, amount: 90000 }),
        entry({ id: 'e1', partyId: 'pe', khata: true, amount: 5000, status: 'expected', date: '2030-01-02' }),
        entry({ id: 'e2', partyId: 'pe', khata: true, type: 'in', amount: 6000, status: 'expected', date: '2030-01-01' }),
      ],
    });
    await tab(page, 'khata');
    const pageOf = async (name) => {
      await page.click(`.parties button:has-text("${name}")`);
      await page.waitForSelector('[data-action="party-back"]');
      const info = {
        title: await page.textContent('#view-khata h1'),
        card: await page.textContent('#view-khata .cards'),
        cardClass: await page.getAttribute('#view-khata .cards > div', 'class'),
        settle: !!(await page.$('[data-action="party-settle"]')),
        statementOff: await page.isDisabled('[data-action="party-print"]'),
        expected: await page.$$eval('#view-khata .xp-list .e-main', (els) => els.map((el) => el.dataset.id)),
        paid: await page.$$eval('#view-khata .entries > li', (els) => els.map((el) => el.dataset.id)),
        empty: await page.isVisible('text=No entries with this party yet.'),
      };
      await page.click('[data-action="party-back"]');
      return info;
    };
    const cases = [
      ['Asha owes', 'Asha', { title: 'Asha', card: 'Asha will pay you₹500', cardClass: 'card in', settle: true, statementOff: false, expected: [], paid: ['a2', 'a3', 'a1'], empty: false }],
      ['the user owes Bala', 'Bala', { title: 'Bala', card: 'You will pay Bala₹800', cardClass: 'card out', settle: true, statementOff: false, expected: [], paid: ['b1'], empty: false }],
      ['entries without khata list but do not count', 'Nakul', { title: 'Nakul', card: 'All settled₹0', cardClass: 'card', settle: false, statementOff: false, expected: [], paid: ['n1'], empty: false }],
      ['only expected entries', 'Esha', { title: 'Esha', card: 'All settled₹0', cardClass: 'card', settle: false, statementOff: true, expected: ['e2', 'e1'], paid: [], empty: true }],
      ['no entries', 'Xavier', { title: 'Xavier', card: 'All settled₹0', cardClass: 'card', settle: false, statementOff: true, expected: [], paid: [], empty: true }],
    ];
    for (const [name, who, want] of cases) assert.deepEqual(await pageOf(who), want, name);

    // the khata tag marks the entries that count
    await page.click('.parties button:has-text("Asha")');
    assert.deepEqual(await texts(page, '#view-khata .entries .tag'), ['khata', 'khata']);
    // Settle up on a party the user owes: money out of the balance, category Settlement
    await page.click('[data-action="party-back"]');
    await page.click('.parties button:has-text("Bala")');
    await page.click('[data-action="party-settle"]');
    assert.deepEqual(
      await page.evaluate(() => [
        document.querySelector('#entry-form input[name="type"]:checked').value,
        document.querySelector('#f-amt').value,
        document.querySelector('#entry-form input[name="cat"]:checked').value,
        document.querySelector('#f-party').value,
      ]),
      ['out', '800', 'Settlement', 'Bala'],
    );
    await page.keyboard.press('Escape');
    // the Parties tab keeps the open page; any other tab forgets it
    await tab(page, 'khata');
    assert.equal(await page.textContent('#view-khata h1'), 'Bala');
    await tab(page, 'day');
    await tab(page, 'khata');
    assert.equal(await page.textContent('#view-khata h1'), 'Parties (udhaar / khata)');
    assert.deepEqual(errors, []);
  });

  test('a book without parties shows the empty box', async () => {
    const { page, errors } = await suite.open();
    await tab(page, 'khata');
    assert.deepEqual(await texts(page, '#view-khata .empty p'), [
      'No parties yet.',
      'When you give or get money from someone, type their name in the Party box. Their balance shows here.',
    ]);
    assert.equal(await figure(page, 'get'), '₹0');
    assert.deepEqual(errors, []);
  });

  test('a party deleted on another device while its page is open gives way to the list at the next sync', async () => {
    // Two devices signed in to one account, through the real server's sync.
    const email = `party-gone.${process.pid}@example.com`;
    const a = await suite.open({ api: true });
    const b = await suite.open({ api: true });
    await signUp(suite, a.page, email);
    await syncCall(b.page, 'login', email, PASSWORD);

    await a.page.evaluate(async () => {
      const db = await import('/js/db.js');
      await db.put('parties', { id: 'kiran', bookId: 'book-personal', name: 'Kiran', createdAt: db.stamp() });
    });
    await syncCall(a.page, 'syncNow');
    await syncCall(b.page, 'syncNow');
    await waitUntil(b.page, async () => (await import('/js/app.js')).S.parties.length === 1);
    await tab(b.page, 'khata');
    await b.page.click('.parties button:has-text("Kiran")');
    assert.equal(await b.page.textContent('#view-khata h1'), 'Kiran');

    await a.page.evaluate(async () => (await import('/js/db.js')).del('parties', 'kiran'));
    await syncCall(a.page, 'syncNow');
    await syncCall(b.page, 'syncNow');
    await b.page.waitForSelector('#view-khata .empty');
    assert.equal(await b.page.textContent('#view-khata h1'), 'Parties (udhaar / khata)');
    assert.equal(await b.page.evaluate(async () => (await import('/js/app.js')).S.partyOpen), null);
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });
});
