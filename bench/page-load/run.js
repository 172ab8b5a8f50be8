// Usage: node bench/page-load/run.js [--reps N]   (needs build/server/dayfold-server and /usr/bin/chromium)
// Fills one book with 10,000 and then 100,000 entries in headless Chromium and prints the medians of
// a raw IndexedDB getAll through the bookId index (the floor), loadAll and openingFor(last day), and loadAll / raw getAll.
//
// The page is loaded from the real server, so loadAll is the page's own code on a real store;
// the raw read uses a connection of its own. Rounds alternate which read goes first, to share noise.
import { startServer, launchBrowser, newPage, waitUntil } from '../../tests/e2e/harness.js';

const SIZES = [10_000, 100_000];
const GOAL = 1.5;
const repsArg = process.argv.indexOf('--reps');
const REPS = repsArg > 0 ? Number(process.argv[repsArg + 1]) : 11;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** Adds `count` entries to the open book (and a tenth as many to a second book), in chunks. */
function fill(page, from, count) {
  return page.evaluate(
    async ({ from, count }) => {
      const db = await import('/js/db.js');
      const { S } = await import('/js/app.js');
      const bookId = S.book.id;
      const cats = ['Food', 'Sales', 'Travel', 'Bills', 'Rent', 'Other'];
      const modes = ['Cash', 'UPI', 'Card', 'Bank'];
      const day0 = Date.UTC(2021, 0, 1);
      const make = (i, book) => {
        // Dates spread over about four years in random order, as after merging devices.
        const day = new Date(day0 + Math.floor(Math.random() * 1460) * 86400000).toISOString().slice(0, 10);
        return {
          id: crypto.randomUUID(),
          bookId: book,
          createdAt: new Date(day0 + i * 60000).toISOString(),
          type: i % 3 ? 'out' : 'in',
          amount: 100 + (i % 50000),
          category: cats[i % cats.length],
          mode: modes[i % modes.length],
          date: day,
          partyId: null,
          khata: false,
          note: i % 4 ? '' : 'note ' + i,
          status: i % 50 ? 'paid' : 'expected',
        };
      };
      const CHUNK = 5000;
      for (let i = 0; i < count; i += CHUNK) {
        const list = [];
        for (let j = i; j < Math.min(count, i + CHUNK); j++) {
          list.push(make(from + j, bookId));
          if (j % 10 === 0) list.push(make(from + j, 'other-book'));
        }
        await db.putMany('entries', list);
      }
    },
    { from, count },
  );
}

/**
 * One round: raw getAll, loadAll and openingFor(last day), each in milliseconds. `rawFirst`
 * alternates between rounds, so that garbage left by one read does not always fall on the other.
 */
function measure(page, rawFirst) {
  return page.evaluate(async (rawFirst) => {
    const app = await import('/js/app.js');
    const bookId = app.S.book.id;
    const conn = await new Promise((res, rej) => {
      const open = indexedDB.open('dayfold');
      open.onerror = () => rej(open.error);
      open.onsuccess = () => res(open.result);
    });
    const rawRead = () =>
      new Promise((res, rej) => {
        gc();
        const t0 = performance.now();
        const r = conn.transaction('entries').objectStore('entries').index('bookId').getAll(bookId);
        r.onsuccess = () => res({ ms: performance.now() - t0, count: r.result.length });
        r.onerror = () => rej(r.error);
      });
    const load = async () => {
      gc();
      const t0 = performance.now();
      await app.loadAll();
      return performance.now() - t0;
    };
    let raw;
    let loadMs;
    if (rawFirst) {
      raw = await rawRead();
      loadMs = await load();
    } else {
      loadMs = await load();
      raw = await rawRead();
    }
    conn.close();
    const last = app.S.entries[app.S.entries.length - 1].date;
    const loops = 20;
    const t0 = performance.now();
    let sum = 0;
    for (let i = 0; i < loops; i++) sum += app.openingFor(last);
    const opening = (performance.now() - t0) / loops;
    return { raw: raw.ms, count: raw.count, load: loadMs, opening, sum, loaded: app.S.entries.length + app.S.expected.length };
  }, rawFirst);
}

const server = await startServer();
// gc() lets every timed read start on a clean heap, not on the garbage of the one before.
const browser = await launchBrowser({ extraArgs: ['--js-flags=--expose-gc'] });
let failed = false;
try {
  const { page, errors } = await newPage(browser, server.url);
  await waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
  let have = 0;
  console.log(`page-load benchmark, ${REPS} runs per size, medians in ms`);
  console.log('entries   raw getAll   loadAll   openingFor(last day)   loadAll / raw getAll');
  for (const size of SIZES) {
    await fill(page, have, size - have);
    have = size;
    await measure(page, true); // warm-up
    const runs = [];
    for (let i = 0; i < REPS; i++) runs.push(await measure(page, i % 2 === 0));
    if (runs.some((r) => r.count !== size || r.loaded !== size)) throw new Error(`expected ${size} entries, read ${runs[0].count}, loaded ${runs[0].loaded}`);
    const raw = median(runs.map((r) => r.raw));
    const load = median(runs.map((r) => r.load));
    const opening = median(runs.map((r) => r.opening));
    const ratio = load / raw;
    console.log(
      `${String(size).padStart(7)}   ${raw.toFixed(1).padStart(10)}   ${load.toFixed(1).padStart(7)}   ${opening.toFixed(2).padStart(20)}   ${ratio.toFixed(2).padStart(20)}`,
    );
    if (size === 100_000 && ratio > GOAL) {
      console.log(`goal missed: loadAll / raw getAll at 100,000 entries is ${ratio.toFixed(2)}, goal at most ${GOAL}`);
      failed = true;
    }
  }
  if (errors.length) throw errors[0];
} finally {
  await browser.close();
  await server.stop();
}
process.exitCode = failed ? 1 : 0;
