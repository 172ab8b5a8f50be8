// Start-up of the page in Chromium against the real server: seeding a new device, a reload
// that seeds nothing, a device with books but no categories, the address cut-back, and the
// message shown when the storage cannot be opened (refused, wrong version, blocked by a tab).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore, waitUntil } from './harness.js';
import { ledgerSuite } from './ledger-fixture.js';

// A same-origin page that does not load the app, to prepare the database before start-up.
const PREP_PATH = '__prep';

// Start-up itself is under test here, so pages are opened by hand on the suite's browser.
const suite = ledgerSuite(before, after);

/** A new context and page on the suite's browser, at `path` of the server when given. */
async function openAt(path, opts) {
  const p = await suite.newPage(opts);
  if (path !== null) await p.page.goto(suite.server.url + path);
  return p;
}

/**
 * Waits until start-up has loaded the ledger with `book` as the open book and the given
 * numbers of paid entries and parties (seeding, which comes before, has then finished).
 */
async function waitForLedger(page, { book, entries = 0, parties = 0 }) {
  await waitUntil(
    page,
    async (want) => {
      const { S } = await import('/js/app.js');
      return S.book?.id === want.book && S.entries.length === want.entries && S.parties.length === want.parties;
    },
    { book, entries, parties },
  );
}

/** Opens the empty preparation page of the server's origin in a new context. */
async function prepPage(opts) {
  const p = await openAt(null, opts);
  await p.page.route(`**/${PREP_PATH}`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>prep</title>' }),
  );
  await p.page.goto(suite.server.url + PREP_PATH);
  return p;
}

/** Creates the database at `version` with the stores of version 1 and the given records. */
function createDatabase(page, version, records) {
  return page.evaluate(
    ({ version, records }) =>
      new Promise((res, rej) => {
        const open = indexedDB.open('dayfold', version);
        open.onupgradeneeded = () => {
          const db = open.result;
          db.createObjectStore('books', { keyPath: 'id' });
          db.createObjectStore('entries', { keyPath: 'id' }).createIndex('bookId', 'bookId');
          db.createObjectStore('categories', { keyPath: 'id' });
          db.createObjectStore('parties', { keyPath: 'id' }).createIndex('bookId', 'bookId');
          db.createObjectStore('settings', { keyPath: 'key' });
          for (const [store, list] of Object.entries(records)) {
            for (const r of list) open.transaction.objectStore(store).put(r);
          }
        };
        open.onsuccess = () => {
          open.result.close();
          res();
        };
        open.onerror = () => rej(open.error);
      }),
    { version, records },
  );
}

const CATEGORIES = [
  ['cat-sales', 'Sales', 'in'], ['cat-food', 'Food', 'out'], ['cat-salary', 'Salary', 'both'],
  ['cat-travel', 'Travel', 'out'], ['cat-fuel', 'Fuel', 'out'], ['cat-purchase', 'Purchase', 'out'],
  ['cat-bills', 'Bills', 'out'], ['cat-rent', 'Rent', 'both'], ['cat-mobile-internet', 'Mobile/Internet', 'out'],
  ['cat-medical', 'Medical', 'out'], ['cat-settlement', 'Settlement', 'both'], ['cat-other', 'Other', 'both'],
];

describe('seeding a device (Chromium, real server)', () => {
  test('the first start stores the book "Personal", makes it active and stores the 12 default categories; a reload adds nothing', async () => {
    const { context, page, errors } = await openAt('');
    try {
      await waitForLedger(page, { book: 'book-personal' });
      const books = await readStore(page, 'books');
      assert.equal(books.length, 1);
      assert.deepEqual(Object.keys(books[0]), ['id', 'name', 'opening', 'createdAt', 'updatedAt']);
      assert.deepEqual([books[0].id, books[0].name, books[0].opening], ['book-personal', 'Personal', 0]);
      const cats = (await readStore(page, 'categories')).sort((a, b) => a.order - b.order);
      assert.deepEqual(cats.map((c) => [c.id, c.name, c.kind]), CATEGORIES);
      assert.deepEqual(cats.map((c) => c.order), [...Array(12).keys()]);
      const settings = await readStore(page, 'settings');
      assert.deepEqual(settings, [{ key: 'activeBookId', value: 'book-personal' }]);
      assert.deepEqual(await readStore(page, 'outbox'), [], 'seeding queues nothing');

      await page.reload();
      await waitForLedger(page, { book: 'book-personal' });
      assert.deepEqual(await readStore(page, 'books'), books, 'nothing rewritten: updatedAt unchanged');
      assert.deepEqual((await readStore(page, 'categories')).sort((a, b) => a.order - b.order), cats);
      // The first start that finds books and categories records that the one-time re-stamping
      // of early seeds ran (here it changed nothing); later starts add nothing more.
      const marked = [...settings, { key: 'seedsRestamped', value: true }];
      assert.deepEqual(await readStore(page, 'settings'), marked);
      await page.reload();
      await waitForLedger(page, { book: 'book-personal' });
      assert.deepEqual(await readStore(page, 'settings'), marked);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a device with books but no categories (an old version-1 database) gets the categories and keeps its books and settings', async () => {
    const { context, page, errors } = await prepPage();
    try {
      const shop = { id: 'b-shop', name: 'Shop', opening: 2500, createdAt: '2024-05-01T10:00:00.000Z', updatedAt: '2024-05-01T10:00:00.000Z' };
      const entry = { id: 'e1', bookId: 'b-shop', createdAt: '2024-05-01T10:00:00.000Z', type: 'in', amount: 100, category: 'Sales', mode: 'Cash', date: '2024-05-01', partyId: null, khata: false, note: '', status: 'paid', updatedAt: '2024-05-01T10:00:00.000Z' };
      await createDatabase(page, 1, { books: [shop], entries: [entry], settings: [{ key: 'theme', value: 'dark' }] });
      await page.goto(suite.server.url);
      await waitForLedger(page, { book: 'b-shop', entries: 1 });
      assert.deepEqual(await readStore(page, 'books'), [shop]);
      assert.deepEqual(await readStore(page, 'entries'), [entry]);
      assert.equal((await readStore(page, 'categories')).length, 12);
      assert.deepEqual(await readStore(page, 'settings'), [{ key: 'theme', value: 'dark' }], 'no activeBookId is written');
      const state = await page.evaluate(async () => {
        const { S } = await import('/js/app.js');
        return { entries: S.entries.map((e) => e.id), theme: document.documentElement.dataset.theme };
      });
      assert.deepEqual(state, { entries: ['e1'], theme: 'dark' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('the address shortcut parameter (Chromium, real server)', () => {
  const cases = [
    ['?add=in', '/'],
    ['?add=out#x', '/'],
    ['?add=other&b=1', '/'],
    ['?add=', '/?add='],
    ['?other=1', '/?other=1'],
  ];
  for (const [query, left] of cases) {
    test(`opening ${query} leaves the address ${left}`, async () => {
      const { context, page, errors } = await openAt(query);
      try {
        // Start-up draws the day view and then, in the same run, handles the address.
        await page.waitForSelector('#day-h');
        const where = await page.evaluate(() => ({ path: location.pathname + location.search + location.hash, length: history.length }));
        // History: the new page's about:blank, then this address; no entry was added.
        assert.deepEqual(where, { path: left, length: 2 });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('storage that cannot be opened (Chromium, real server)', () => {
  const PRIVATE = 'Private browsing windows may block it.';

  /** The two paragraphs of the notice in the main area, and the root's classes. */
  async function notice(page) {
    await page.waitForSelector('main > div.empty > p.muted');
    return page.evaluate(() => ({
      paragraphs: [...document.querySelectorAll('main > div.empty > p')].map((p) => [p.className, p.textContent]),
      rootClass: document.documentElement.className,
    }));
  }

  test('a refused open shows the storage message with the platform’s reason, and marks the desktop host', async () => {
    const initScript = () => {
      window.desktopHostInternals = {};
      IDBFactory.prototype.open = function () {
        throw new DOMException('The user denied permission to access the database', 'UnknownError');
      };
    };
    const { context, page, errors } = await openAt('', { initScript });
    try {
      assert.deepEqual(await notice(page), {
        paragraphs: [['', 'Dayfold cannot open its storage.'], ['muted', `The user denied permission to access the database. ${PRIVATE}`]],
        rootClass: 'desktop-app',
      });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a database of a newer version shows the platform’s error and seeds nothing', async () => {
    const { context, page, errors } = await prepPage();
    try {
      await createDatabase(page, 5, {});
      await page.goto(suite.server.url);
      const { paragraphs, rootClass } = await notice(page);
      assert.equal(paragraphs[0][1], 'Dayfold cannot open its storage.');
      assert.match(paragraphs[1][1], new RegExp(`version.*${PRIVATE.replace('.', '\\.')}$`, 'i'));
      assert.equal(rootClass, '');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('an older tab that keeps the database open blocks the upgrade: "Close other tabs of Dayfold and try again."', async () => {
    const { context, page: older, errors } = await prepPage();
    try {
      // The older tab holds a version-1 connection and ignores the request to let go.
      await createDatabase(older, 1, { books: [{ id: 'b1', name: 'Old', createdAt: 'x' }] });
      await older.evaluate(() => new Promise((res) => {
        const open = indexedDB.open('dayfold', 1);
        open.onsuccess = () => {
          window.keep = open.result;
          res();
        };
      }));
      const page = await context.newPage();
      page.on('pageerror', (err) => errors.push(err));
      await page.goto(suite.server.url);
      assert.deepEqual((await notice(page)).paragraphs, [
        ['', 'Dayfold cannot open its storage.'],
        ['muted', `Close other tabs of Dayfold and try again. ${PRIVATE}`],
      ]);
      // Every later store call of that page fails the same way, also once the old tab let go.
      await older.evaluate(() => window.keep.close());
      const later = await page.evaluate(async () => {
        const db = await import('/js/db.js');
        return db.getAll('books').then(() => 'opened', (e) => e.message);
      });
      assert.equal(later, 'Close other tabs of Dayfold and try again.');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
