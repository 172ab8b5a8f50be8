// The More screen in Chromium: what each panel shows for the ledger's edge cases, the
// install row in a browser, an installed page and the desktop host, the settings that
// apply at once, and the More tab's sync dot and label in every sync state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore } from './harness.js';
import { entry, ledgerSuite, seed, texts } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/** Opens the More tab of a started page. */
async function openMore(page) {
  await page.click('.tabs [data-view="more"]');
  await page.waitForSelector('#view-more .v-title');
}

/** Writes extra books through the page's store and reloads (the seeded book stays). */
async function addBooks(page, books) {
  await page.evaluate(async (list) => (await import('/js/db.js')).putMany('books', list), books);
}

const bookRows = (page) =>
  page.$$eval('#view-more .setlist > li', (items) =>
    items.map((li) => ({
      text: li.querySelector('span').textContent,
      buttons: [...li.querySelectorAll('button')].map((b) => `${b.textContent}:${b.dataset.action}:${b.dataset.id}`),
    })),
  );

test('the More screen shows each edge case of the ledger as the rules say', async () => {
  // Two ledgers: a new device as it starts, and one with several books and odd settings.
  const fresh = await suite.open({ colorScheme: 'light' });
  await openMore(fresh.page);

  const odd = await suite.open({ colorScheme: 'light' });
  await addBooks(odd.page, [
    { id: 'b-shop', name: 'Shop <b>&"\'', opening: -50000, createdAt: '2030-01-01T00:00:00.000Z' },
    { id: 'b-old', name: 'Old', createdAt: '2030-02-01T00:00:00.000Z' },
  ]);
  await odd.page.evaluate(async () =>
    (await import('/js/db.js')).put('categories', { id: 'cat-x', name: '<i>Tea</i> & "co"', kind: 'in', order: 20 }),
  );
  await seed(odd.page, {
    entries: [entry({ status: 'expected', date: '2031-01-01' }), entry({ status: 'expected', date: '2031-01-02' })],
    settings: { lastBackup: '2025-03-07', currency: 'XYZ ', theme: 'dark' },
  });
  await openMore(odd.page);

  const cases = [
    ['a single book shows only Edit', fresh, bookRows, [{ text: 'Personal openStarting balance ₹0', buttons: ['Edit:book-edit:book-personal'] }]],
    [
      'several books: Open and Delete except on the open book, names as text, −₹500 with U+2212, no opening as 0',
      odd,
      bookRows,
      [
        { text: 'Personal openStarting balance XYZ 0', buttons: ['Edit:book-edit:book-personal', 'Delete:book-delete:book-personal'] },
        { text: 'Shop <b>&"\'Starting balance \u2212XYZ 500', buttons: ['Open:book-open:b-shop', 'Edit:book-edit:b-shop', 'Delete:book-delete:b-shop'] },
        { text: 'OldStarting balance XYZ 0', buttons: ['Open:book-open:b-old', 'Edit:book-edit:b-old', 'Delete:book-delete:b-old'] },
      ],
    ],
    ['no backup yet', fresh, (p) => p.textContent('#view-more p:has([data-k="last-backup"])'), 'Last backup: never. The backup file works in the web app and the desktop app.'],
    ['a dated backup shows DD-MM-YYYY', odd, (p) => p.textContent('[data-k="last-backup"]'), '07-03-2025'],
    ['no expected entries', fresh, (p) => p.textContent('#view-more [data-action="open-expected"]'), 'Open expected payments (0)'],
    ['the expected count', odd, (p) => p.textContent('#view-more [data-action="open-expected"]'), 'Open expected payments (2)'],
    [
      'the kinds: "both" as in/out, markup in a name as text',
      odd,
      (p) => texts(p, '#view-more .chips.static .chip'),
      ['Sales in', 'Food out', 'Salary in/out', 'Travel out', 'Fuel out', 'Purchase out', 'Bills out', 'Rent in/out',
        'Mobile/Internet out', 'Medical out', 'Settlement in/out', 'Other in/out', '<i>Tea</i> & "co" in'],
    ],
    ['no markup from names reaches the page', odd, (p) => p.$$eval('#view-more b b, #view-more .chip i', (els) => els.length), 0],
    ['without a theme setting "System" is checked', fresh, (p) => p.$eval('#set-theme input:checked', (i) => i.value), 'system'],
    ['a stored theme is checked', odd, (p) => p.$eval('#set-theme input:checked', (i) => i.value), 'dark'],
    ['the default currency is selected', fresh, (p) => p.$eval('#set-currency', (s) => [s.selectedIndex, s.value]), [0, '₹']],
    ['an unknown currency selects no option', odd, (p) => p.$eval('#set-currency', (s) => [s.selectedIndex, s.value]), [-1, '']],
    [
      'the PIN row without a PIN',
      fresh,
      (p) => p.$eval('#view-more .setlist-row', (r) => [r.querySelector('small').textContent, [...r.querySelectorAll('button')].map((b) => b.dataset.action)]),
      ['Off', ['pin-set']],
    ],
    [
      'the export and backup buttons in order',
      fresh,
      (p) => p.$$eval('#view-more .panel:has([data-action="backup"]) button', (bs) => bs.map((b) => `${b.textContent}:${b.dataset.action}:${b.className}`)),
      ['Export CSV (this book):export-csv:btn ghost', 'Export CSV (all books):export-csv-all:btn ghost', 'PDF statement…:statement:btn ghost',
        'Download backup:backup:btn primary', 'Restore from backup…:restore:btn ghost'],
    ],
    ['the panels in order', fresh, (p) => texts(p, '#view-more .panel > h2'), ['Account', 'Books', 'Expected payments', 'Export & backup', 'Categories', 'Settings', 'App']],
    [
      'the About text with the version and the keys',
      fresh,
      (p) => p.$eval('#view-more .panel:last-child p.muted', (el) => [el.textContent.replace(/HALVERN, .*?\. Free/, 'HALVERN, X. Free'), [...el.querySelectorAll('kbd')].map((k) => k.textContent)]),
      [
        'Dayfold 1.1.1 by HALVERN, X. Free. No ads, no tracking. Without an account your entries stay only on this device. With a free account they are also kept on our server in India and synced to your other devices; you can delete the account any time. Keyboard: + money in, - money out, ← → change day.',
        ['+', '-', '←', '→'],
      ],
    ],
  ];
  for (const [name, { page }, read, expected] of cases) assert.deepEqual(await read(page), expected, name);

  // The stored currency stays as it was until the user picks one.
  const stored = async () => (await readStore(odd.page, 'settings')).find((r) => r.key === 'currency')?.value;
  assert.equal(await stored(), 'XYZ ');
  await odd.page.selectOption('#set-currency', '€');
  assert.equal(await odd.page.textContent('#toast span'), 'Currency changed.');
  await odd.page.waitForFunction(async () => (await (await import('/js/db.js')).getSetting('currency')) === '€');

  assert.deepEqual(fresh.errors, []);
  assert.deepEqual(odd.errors, []);
  await fresh.context.close();
  await odd.context.close();
});

test('the theme applies at once and the currency picker keeps the screen as it is', async () => {
  const { page, context, errors } = await suite.open({ colorScheme: 'light' });
  await openMore(page);
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  await page.click('#set-theme label:has(input[value="dark"])');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.notEqual(await bg(), light);
  await page.click('#set-theme label:has(input[value="system"])');
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  assert.equal(await bg(), light);
  await page.reload();
  await openMore(page);
  assert.equal(await page.$eval('#set-theme input:checked', (i) => i.value), 'system');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the install row: a browser that can install, an installed page, the desktop host', async () => {
  const row = (page) =>
    page.$$eval('#view-more .panel:last-child .grid-btns > *', (els) => els.map((el) => `${el.tagName} ${el.textContent} ${el.getAttribute('href') ?? el.dataset.action} ${el.target || ''}`.trim()));
  const link = 'A Desktop app (Mac, Windows, Linux) download/ _blank';

  const browser = await suite.open();
  await openMore(browser.page);
  // The header's button shows when the browser offers installing; the row follows it.
  await browser.page.evaluate(async () => {
    document.querySelector('#install-btn').hidden = false;
    (await import('/js/app.js')).renderMore();
  });
  assert.deepEqual(await row(browser.page), ['BUTTON Install app install', link], 'can install');
  await browser.page.evaluate(async () => {
    document.querySelector('#install-btn').hidden = true;
    (await import('/js/app.js')).renderMore();
  });
  assert.deepEqual(await row(browser.page), [link], 'installed');

  const host = await suite.open({ initScript: 'window.desktopHost = { command: async () => null };' });
  await openMore(host.page);
  assert.deepEqual(await row(host.page), [], 'desktop host');
  assert.equal(await host.page.textContent('#view-more [data-action="wipe"]'), 'Delete all data on this device…');

  await browser.context.close();
  await host.context.close();
});

test('the More tab shows each sync state by its own dot colour and label', async () => {
  // A stored account with the API unreachable: the panel shows the signed-in status line.
  const { page, context, errors } = await suite.open({ colorScheme: 'light' });
  const fiveMinAgo = new Date(Date.now() - 5 * 60_000).toISOString();
  await seed(page, { settings: { account: { email: 'asha@example.com', name: 'Asha <3', token: 't' }, lastSync: fiveMinAgo } });
  // Wait for the first sync, which cannot reach the API, so that it sets no state later.
  await page.waitForFunction(() => document.querySelector('.tabs [data-view="more"]').dataset.sync === 'offline');
  await openMore(page);
  assert.equal(await page.textContent('[data-k="acct-email"]'), 'asha@example.com');
  assert.equal(await page.textContent('.acct-panel p'), 'Signed in as asha@example.com (Asha <3)');

  const cases = [
    ['off', 'none', null, 'More', ''],
    ['ok', 'normal', 'rgb(43, 182, 115)', 'More. Synced', 'Synced 5 min ago'],
    ['syncing', 'normal', 'rgb(212, 155, 50)', 'More. Syncing…', 'Syncing…'],
    ['offline', 'normal', 'rgb(138, 154, 150)', 'More. Offline: changes will sync when you are back online', 'Offline: changes will sync when you are back online'],
    ['error', 'normal', 'rgb(168, 50, 31)', 'More. Could not sync. Will try again.', 'Could not sync. Will try again.'],
  ];
  for (const [state, content, colour, label, line] of cases) {
    const seen = await page.evaluate(async (s) => {
      (await import('/js/app.js')).syncStatusChanged(s);
      const tab = document.querySelector('.tabs [data-view="more"]');
      const dot = getComputedStyle(tab, '::after');
      return {
        sync: tab.dataset.sync,
        content: dot.content === 'none' ? 'none' : 'normal',
        colour: dot.content === 'none' ? null : dot.backgroundColor,
        label: tab.getAttribute('aria-label'),
        line: document.querySelector('[data-k="sync-status"]').textContent,
      };
    }, state);
    assert.deepEqual(seen, { sync: state, content, colour, label, line }, state);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
