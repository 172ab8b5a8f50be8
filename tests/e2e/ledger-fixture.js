// The browser tests' one fixture: a server and a browser per test file (`ledgerSuite`),
// pages started on it, an account signed up through the real server, local calendar dates
// relative to today, Entry records with every field, and seeding a context's store through
// the page's own store module (the page must have started once so its database exists).
import { launchBrowser, newPage, startServer } from './harness.js';

export const PASSWORD = 'correct horse 1';

const pad = (n) => String(n).padStart(2, '0');

/** Local calendar date `offset` days from today (the browser shares this machine's zone). */
export function localDate(offset = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** DD-MM-YYYY, as the page shows dates. */
export const shown = (iso) => `${iso.slice(8, 10)}-${iso.slice(5, 7)}-${iso.slice(0, 4)}`;

export const weekdayOf = (iso) =>
  new Intl.DateTimeFormat('en-IN', { weekday: 'long' }).format(new Date(`${iso}T12:00:00`));

let n = 0;
/** A paid money-out entry of the seeded book unless `fields` say otherwise. */
export function entry(fields = {}) {
  n += 1;
  return {
    id: `e${n}`,
    bookId: 'book-personal',
    createdAt: `2025-01-01T10:00:${pad(n % 60)}.000Z`,
    type: 'out',
    amount: 10000,
    category: 'Food',
    mode: 'Cash',
    date: localDate(),
    partyId: null,
    khata: false,
    note: '',
    status: 'paid',
    ...fields,
  };
}

/**
 * Starts one server and one browser for a test file (node:test's `before` and `after`).
 * `server` and `browser` are set once `before` has run; `open` gives a started page and
 * `newPage` a context and page of that browser that have not opened anything yet.
 */
export function ledgerSuite(before, after) {
  const ctx = {};
  before(async () => {
    ctx.server = await startServer();
    ctx.browser = await launchBrowser();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.server?.stop();
  });
  ctx.newPage = (opts) => newPage(ctx.browser, null, opts);
  /**
   * A fresh context on the page, started and drawn; `path` is appended to the address.
   * Without `api` the account API is unreachable, so a stored account stays signed in
   * and nothing is synced; with it the page talks to the suite's server.
   */
  ctx.open = async ({ path = '', api = false, ...opts } = {}) => {
    const { context, page, errors } = await newPage(ctx.browser, null, opts);
    if (!api) await context.route('**/api/**', (route) => route.abort());
    await page.goto(ctx.server.url + path);
    await page.waitForSelector('#day-h');
    return { context, page, errors };
  };
  return ctx;
}

/**
 * Takes `p`'s browser ({context, page}) offline or back online and waits until its page has
 * seen the event; the page's own listeners were added before this one, so they have run by then.
 */
export async function setNetwork(p, offline) {
  const name = offline ? 'offline' : 'online';
  await p.page.evaluate((n) => {
    window.networkEvent = new Promise((r) => addEventListener(n, r, { once: true }));
  }, name);
  await p.context.setOffline(offline);
  await p.page.evaluate(() => window.networkEvent);
}

/** Calls an export of the page's sync module with `args`, as the account screens do. */
export function syncCall(page, name, ...args) {
  return page.evaluate(async ([fn, list]) => (await import('/js/sync.js'))[fn](...list), [name, args]);
}

/**
 * Registers an account on the suite's server from `page` and verifies it with the code
 * from the server's mail folder; the page is then signed in. Gives the account.
 */
export async function signUp(suite, page, email, { name = 'Asha', password = PASSWORD } = {}) {
  // Loaded only here: that module also installs a module hook for its node "devices".
  const { readCode } = await import('../web/server-harness.js');
  await syncCall(page, 'register', name, email, password);
  return syncCall(page, 'verify', email, await readCode(suite.server.dataDir, email));
}

/**
 * Writes records and settings through the page's store and reloads the page. `book`
 * fields are merged into the seeded book "Personal".
 */
export async function seed(page, { book, entries = [], parties = [], settings = {} } = {}) {
  await page.evaluate(
    async ({ book, entries, parties, settings }) => {
      const db = await import('/js/db.js');
      if (book) await db.put('books', { ...(await db.get('books', 'book-personal')), ...book });
      if (parties.length) await db.putMany('parties', parties);
      if (entries.length) await db.putMany('entries', entries);
      for (const [key, value] of Object.entries(settings)) await db.setSetting(key, value);
    },
    { book, entries, parties, settings },
  );
  await page.reload();
  await page.waitForSelector('#day-h');
}

/** Texts of the elements matching `selector`, trimmed. */
export function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((el) => el.textContent.trim()));
}

/** The figure of a card by its `data-k` marker. */
export function figure(page, k) {
  return page.textContent(`[data-k="${k}"]`);
}
