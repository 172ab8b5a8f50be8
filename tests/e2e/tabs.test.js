// Two tabs of one device in Chromium (two pages of one browser context share the store): each
// tab shows what the other wrote, without a reload and without coming into view, and keeps
// its place; a sheet or dialog left open while the other tab changed its record saves only
// what was changed in it, and one whose record the other tab deleted does not bring it back.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore } from './harness.js';
import { entry, ledgerSuite, localDate, seed, signUp, syncCall } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/**
 * A started page with `records` seeded and a second tab of it, started too. Each tab carries a
 * mark that a reload would lose. `api` lets the pages reach the server.
 */
async function twoTabs({ api = false, ...records } = {}) {
  const { context, page: one, errors } = await suite.open({ api });
  if (Object.keys(records).length) await seed(one, records);
  const two = await context.newPage();
  two.on('pageerror', (err) => errors.push(err));
  await two.goto(suite.server.url);
  await two.waitForSelector('#day-h');
  for (const page of [one, two]) await page.evaluate(() => (window.notReloaded = true));
  return { context, one, two, errors };
}

const notReloaded = (page) => page.evaluate(() => window.notReloaded === true);

/** Waits until the text of `selector` in `page` holds `text`. */
const showsText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text], { timeout: 5000 });

const toastIs = (page, msg) =>
  page.waitForFunction((m) => !document.querySelector('#toast').hidden && document.querySelector('#toast span')?.textContent === m, msg);

/** Opens the sheet of entry `id` from the day view's row. */
async function openSheet(page, id) {
  await page.click(`#view-day [data-action="edit"][data-id="${id}"]`);
  await page.waitForSelector('#entry-dlg[open]');
}

/** Edits entry `id` in `page`'s sheet: fills the given fields and saves. */
async function editEntry(page, id, fields) {
  await openSheet(page, id);
  for (const [selector, value] of Object.entries(fields)) await page.fill(selector, value);
  await page.click('#f-save');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
}

const storedEntry = async (page, id) => (await readStore(page, 'entries')).find((e) => e.id === id);

describe('two tabs of one device', () => {
  test('a change in one tab shows in the other without a reload or focus, where the other tab was', async () => {
    const yesterday = localDate(-1);
    const { context, one, two, errors } = await twoTabs({ entries: [entry({ id: 'lunch', amount: 50000, date: yesterday })] });
    // Both tabs stand on yesterday.
    await two.click('#view-day [data-action="day-prev"]');
    await showsText(two, '#view-day', '₹500');
    await one.click('#view-day [data-action="day-prev"]');

    await editEntry(one, 'lunch', { '#f-amt': '900' });
    await showsText(two, '#view-day', '₹900');
    assert.equal(await two.evaluate(async () => (await import('/js/app.js')).S.day), yesterday, 'the same day');

    // A setting, and a book made and opened in tab one: tab two keeps its own open book.
    await one.click('.tabs [data-view="more"]');
    await one.selectOption('#set-currency', '$');
    await showsText(two, '#view-day', '$900');
    await one.selectOption('#book-select', '__new');
    await one.fill('#a-name', 'Shop');
    await one.click('#ask-actions button[value="ok"]');
    await two.waitForFunction(() => [...document.querySelectorAll('#book-select option')].some((o) => o.textContent === 'Shop'));
    assert.equal(await two.$eval('#book-select', (s) => s.selectedOptions[0].textContent), 'Personal');
    assert.equal(await two.isVisible('#view-day'), true);

    // A record from elsewhere of any shape is drawn like the rest, without a page error.
    await one.evaluate(async (day) => {
      const db = await import('/js/db.js');
      await db.put('entries', { id: 'odd', bookId: 'book-personal', amount: 'lots', date: day, note: 7, createdAt: null });
    }, yesterday);
    await two.waitForSelector('#view-day [data-id="odd"]', { timeout: 5000 });

    // A deletion.
    await one.selectOption('#book-select', 'book-personal');
    await one.click('.tabs [data-view="day"]');
    await openSheet(one, 'lunch');
    await one.click('#f-delete');
    await two.waitForSelector('#view-day [data-id="lunch"]', { state: 'detached', timeout: 5000 });

    assert.equal(await notReloaded(two), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a sign-in, a sign-out and a sign-in to another account in one tab show in the other (dayfold-server)', async () => {
    const { context, one, two, errors } = await twoTabs({ api: true });
    const address = (what) => `${what}.${process.pid}@example.com`;
    await two.click('.tabs [data-view="more"]');
    await two.waitForSelector('#view-more [data-action="auth-login"]');

    await signUp(suite, one, address('tabs-x'));
    await showsText(two, '#view-more [data-k="acct-email"]', address('tabs-x'));
    await syncCall(one, 'signOut');
    await two.waitForSelector('#view-more [data-action="auth-login"]', { timeout: 5000 });
    await signUp(suite, one, address('tabs-y'));
    await showsText(two, '#view-more [data-k="acct-email"]', address('tabs-y'));
    assert.equal((await syncCall(two, 'getAccount'))?.email, address('tabs-y'), 'tab two writes for the account shown');

    assert.equal(await notReloaded(two), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a sheet left open while the other tab changed the amount saves only its note and keeps that amount', async () => {
    const { context, one, two, errors } = await twoTabs({ entries: [entry({ id: 'rent', amount: 50000, category: 'Rent' })] });
    await openSheet(two, 'rent');
    await two.fill('#f-note', 'paid by cheque');

    await editEntry(one, 'rent', { '#f-amt': '900' });
    // Tab two draws the change behind its sheet, which stays open as typed.
    await showsText(two, '#view-day', '₹900');
    assert.equal(await two.isVisible('#entry-dlg[open]'), true);
    assert.equal(await two.inputValue('#f-note'), 'paid by cheque');
    assert.equal(await two.inputValue('#f-amt'), '500');

    await two.click('#f-save');
    await two.waitForSelector('#entry-dlg', { state: 'hidden' });
    await toastIs(two, 'Updated: −₹900 · Rent');
    const stored = await storedEntry(one, 'rent');
    assert.deepEqual([stored.amount, stored.note], [90000, 'paid by cheque']);
    await showsText(one, '#view-day', 'paid by cheque');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a sheet whose entry the other tab deleted says so and does not bring it back; a second save adds it back as typed', async () => {
    const { context, one, two, errors } = await twoTabs({ entries: [entry({ id: 'fuel', amount: 30000, category: 'Fuel' })] });
    await openSheet(two, 'fuel');
    await two.fill('#f-note', 'full tank');

    await openSheet(one, 'fuel');
    await one.click('#f-delete');
    await two.waitForSelector('#view-day [data-id="fuel"]', { state: 'detached', timeout: 5000 });

    await two.click('#f-save');
    await showsText(two, '#f-err', 'This entry was deleted in another tab or on another device. Save again to add it back.');
    assert.equal(await two.isVisible('#entry-dlg[open]'), true);
    assert.equal(await two.inputValue('#f-note'), 'full tank');
    assert.equal(await storedEntry(one, 'fuel'), undefined, 'not brought back');
    assert.equal(await two.$('#view-day [data-id="fuel"]'), null);

    await two.click('#f-save');
    await two.waitForSelector('#entry-dlg', { state: 'hidden' });
    const back = await storedEntry(one, 'fuel');
    assert.deepEqual([back?.amount, back?.note], [30000, 'full tank']);
    await one.waitForSelector('#view-day [data-id="fuel"]', { timeout: 5000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('record dialogs left open save only what was changed in them, and never bring back a deleted record', async () => {
    const cases = [
      {
        what: 'the book dialog saves its name and keeps the starting balance the other tab set',
        open: (page) => page.click('.tabs [data-view="more"]').then(() => page.click('[data-action="book-edit"][data-id="book-personal"]')),
        field: ['#a-name', 'Home'],
        meanwhile: async (db) => db.put('books', { ...(await db.get('books', 'book-personal')), opening: 25000 }),
        check: async (page) => {
          const book = (await readStore(page, 'books')).find((b) => b.id === 'book-personal');
          assert.deepEqual([book.name, book.opening], ['Home', 25000]);
        },
      },
      {
        what: 'the category dialog saves its new name and keeps the kind the other tab set',
        open: (page) => page.click('.tabs [data-view="more"]').then(() => page.click('[data-action="cat-edit"][data-id="cat-food"]')),
        field: ['#a-name', 'Meals'],
        meanwhile: async (db) => db.put('categories', { ...(await db.get('categories', 'cat-food')), kind: 'both' }),
        check: async (page) => {
          const cat = (await readStore(page, 'categories')).find((c) => c.id === 'cat-food');
          assert.deepEqual([cat.name, cat.kind], ['Meals', 'both']);
        },
      },
      {
        what: 'the rename dialog of a party the other tab deleted stores nothing and says so',
        open: (page) =>
          page
            .click('.tabs [data-view="khata"]')
            .then(() => page.click('[data-action="party-open"][data-id="p-ravi"]'))
            .then(() => page.click('[data-action="party-rename"]')),
        field: ['#a-name', 'Ravi Kumar'],
        meanwhile: (db) => db.del('parties', 'p-ravi'),
        check: async (page) => {
          await toastIs(page, 'This party was deleted in another tab or on another device, so nothing was saved.');
          assert.deepEqual(await readStore(page, 'parties'), []);
        },
      },
    ];
    for (const c of cases) {
      const parties = [{ id: 'p-ravi', bookId: 'book-personal', name: 'Ravi', createdAt: '2025-01-01T00:00:00.000Z' }];
      const { context, one, two, errors } = await twoTabs({ parties });
      await c.open(two);
      await two.waitForSelector('#ask-dlg[open]');
      await two.fill(...c.field);
      await one.evaluate(`(async () => { const db = await import('/js/db.js'); await (${c.meanwhile})(db); })()`);
      await two.click('#ask-actions button[value="ok"]');
      await two.waitForSelector('#ask-dlg', { state: 'hidden' });
      await c.check(two);
      assert.deepEqual(errors, [], c.what);
      await context.close();
    }
  });
});
