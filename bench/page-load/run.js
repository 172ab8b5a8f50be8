// Usage: node bench/page-load/run.js [--reps N] [--warm-only]   (needs build/server/dayfold-server and /usr/bin/chromium)
//
// How long the page takes to get a book on screen, in headless Chromium against the real server:
//   1. Reads, at 10,000 and 100,000 entries, in a private in-memory context and in a profile on
//      disk: the floor is a raw IndexedDB getAll through the bookId index timed up to the first
//      read of its result (Chromium builds the records only then, and loadAll cannot skip that),
//      against loadAll and openingFor(last day). Goal: loadAll / floor at most 1.5 at 100,000.
//   2. Cold start on the disk profile: the browser is started anew each round, and the clock
//      runs from the navigation to the first frame after the day view holds the book.
//   3. Warm start of the seeded book (browser running, page visited before), controlled by the
//      offline worker (running, and stopped as after a pause) against the same start from the
//      network on loopback. Goal: worker / network at most 1.0 (the worker must not make the
//      start slower).
// Every figure is printed as min / median / max over the rounds; ratios are of the medians.
// Rounds alternate which variant goes first, to share the noise. Each goal is printed as met or
// missed; the exit status is non-zero only when the benchmark could not run.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, launchProfile as launchWithProfile, newPage, waitUntil } from '../../tests/e2e/harness.js';

const SIZES = [10_000, 100_000];
const READ_GOAL = 1.5;
const WORKER_GOAL = 1.0;
const repsArg = process.argv.indexOf('--reps');
const REPS = repsArg > 0 ? Number(process.argv[repsArg + 1]) : 11;
const WARM_ONLY = process.argv.includes('--warm-only'); // part 3 alone, for work on the worker

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => {
  const s = sorted(xs);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
/** "min / median / max" of a list of milliseconds, in a column of fixed width. */
const spread = (xs, digits = 1) => {
  const s = sorted(xs);
  return `${s[0].toFixed(digits)} / ${median(s).toFixed(digits)} / ${s[s.length - 1].toFixed(digits)}`.padStart(26);
};

// The browser tests' browser with a profile on disk, and the page's garbage collector exposed.
const launchProfile = (dir, options = {}) => launchWithProfile(dir, { extraArgs: ['--js-flags=--expose-gc'], ...options });

/**
 * Runs in the page before its scripts: `window.drawn` resolves with the time (ms after the
 * navigation started) of the first frame after the day view received the book's markup.
 */
const WATCH_DRAWN = () => {
  window.drawn = new Promise((res) => {
    const obs = new MutationObserver(() => {
      const day = document.getElementById('view-day');
      if (!day || !document.getElementById('day-h')) return;
      obs.disconnect();
      requestAnimationFrame(() => res(performance.now()));
    });
    obs.observe(document, { subtree: true, childList: true });
  });
};
const drawnAt = (page) => page.evaluate(() => window.drawn);
const started = (page) => waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal', undefined, { timeout: 60_000 });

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
 * One round of reads: the floor (raw getAll up to the first read of its result), loadAll and
 * openingFor(last day), in milliseconds. `rawFirst` alternates between rounds, so that garbage
 * left by one read does not always fall on the other.
 */
function measureReads(page, rawFirst) {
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
        r.onsuccess = () => {
          const list = r.result; // the records are built here, on the first read
          res({ ms: performance.now() - t0, count: list.length });
        };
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

/** Measures the reads of a book of `size` entries and prints one row (and the goal at 100,000). */
async function readRow(page, label, size) {
  await measureReads(page, true); // warm-up
  const runs = [];
  for (let i = 0; i < REPS; i++) runs.push(await measureReads(page, i % 2 === 0));
  if (runs.some((r) => r.count !== size || r.loaded !== size)) {
    throw new Error(`expected ${size} entries, read ${runs[0].count}, loaded ${runs[0].loaded}`);
  }
  const ratio = median(runs.map((r) => r.load)) / median(runs.map((r) => r.raw));
  console.log(
    `${label.padEnd(10)} ${String(size).padStart(7)} ${spread(runs.map((r) => r.raw))} ${spread(runs.map((r) => r.load))} ${spread(runs.map((r) => r.opening), 2)} ${ratio.toFixed(2).padStart(8)}`,
  );
  if (size === 100_000) {
    goal(`loadAll / floor at 100,000 entries (${label}) ${ratio.toFixed(2)}, goal at most ${READ_GOAL}`, ratio <= READ_GOAL);
  }
}

/** Prints one goal as met or missed. A missed goal is a figure to report, not a failure to run. */
function goal(text, met) {
  console.log(`goal ${met ? 'met' : 'missed'}: ${text}`);
}

/** The cold start of the profile in `dir`: a new browser each round, navigation to book drawn. */
async function coldStarts(dir, url) {
  const times = [];
  for (let i = 0; i < REPS; i++) {
    const context = await launchProfile(dir);
    try {
      await context.addInitScript(WATCH_DRAWN);
      const page = context.pages()[0] ?? (await context.newPage());
      await page.goto(url);
      times.push(await drawnAt(page));
    } finally {
      await context.close();
    }
  }
  return times;
}

/** One warm start in a running browser: a new tab on the page, navigation to book drawn. */
async function warmStart(context, url) {
  const page = await context.newPage();
  try {
    await page.goto(url);
    return await drawnAt(page);
  } finally {
    await page.close();
  }
}

const server = await startServer();
const dirs = [];
const tempDir = (name) => {
  const dir = mkdtempSync(join(tmpdir(), `dayfold-bench-${name}-`));
  dirs.push(dir);
  return dir;
};
try {
  console.log(`page-load benchmark, ${REPS} rounds per figure, min / median / max in ms`);

  // 1 and 2: reads in memory and on disk, and the cold start of the disk profile at each size.
  if (!WARM_ONLY) await readsAndColdStarts();

  // 3: warm start of the seeded book, worker against network.
  const withWorker = await launchProfile(tempDir('worker'));
  const network = await launchProfile(tempDir('network'), { serviceWorkers: 'block' });
  try {
    for (const context of [withWorker, network]) {
      await context.addInitScript(WATCH_DRAWN);
      const page = context.pages()[0] ?? (await context.newPage());
      await page.goto(server.url);
      await started(page);
    }
    const first = withWorker.pages()[0];
    await waitUntil(first, () => navigator.serviceWorker.controller?.state === 'activated');
    const controlled = await warmStartControlled(withWorker, server.url);
    if (!controlled) throw new Error('the warm start with the worker was not controlled by it');
    // Chromium stops a worker that idles for about 30 s; a start after a pause wakes it first.
    const cdp = await withWorker.newCDPSession(first);
    await cdp.send('ServiceWorker.enable');
    const VARIANTS = {
      worker: () => warmStart(withWorker, server.url),
      'worker asleep': async () => {
        await cdp.send('ServiceWorker.stopAllWorkers');
        return warmStart(withWorker, server.url);
      },
      network: () => warmStart(network, server.url),
    };
    const names = Object.keys(VARIANTS);
    const times = Object.fromEntries(names.map((name) => [name, []]));
    for (let i = 0; i < 2; i++) for (const name of names) await VARIANTS[name](); // warm-up
    for (let i = 0; i < REPS; i++) {
      const order = names.map((_, k) => names[(i + k) % names.length]); // each variant leads in turn
      for (const name of order) times[name].push(await VARIANTS[name]());
    }
    console.log('\nwarm start of the seeded book (browser running, page visited before): navigation to the book drawn');
    console.log(`from the worker's cache       ${spread(times.worker)}`);
    console.log(`the same, worker woken first  ${spread(times['worker asleep'])}`);
    console.log(`from the network (no worker)  ${spread(times.network)}`);
    for (const name of ['worker', 'worker asleep']) {
      const ratio = median(times[name]) / median(times.network);
      console.log(`${name} / network (medians) ${ratio.toFixed(2)}`);
      goal(`${name} / network ${ratio.toFixed(2)}, goal at most ${WORKER_GOAL}`, ratio <= WORKER_GOAL);
    }
  } finally {
    await withWorker.close();
    await network.close();
  }
} finally {
  await server.stop();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
}

/** Whether a new tab of `context` on `url` is controlled by the worker (checked once, untimed). */
async function warmStartControlled(context, url) {
  const page = await context.newPage();
  try {
    await page.goto(url);
    return await page.evaluate(() => navigator.serviceWorker.controller !== null);
  } finally {
    await page.close();
  }
}

/** Parts 1 and 2. */
async function readsAndColdStarts() {
  console.log('\nreads: floor = raw getAll through the bookId index, up to the first read of its result');
  console.log(`store      entries ${'floor'.padStart(26)} ${'loadAll'.padStart(26)} ${'openingFor(last day)'.padStart(26)} loadAll/floor`);
  const memory = await launchBrowser({ extraArgs: ['--js-flags=--expose-gc'] });
  try {
    const { page, errors } = await newPage(memory, server.url);
    await started(page);
    let have = 0;
    for (const size of SIZES) {
      await fill(page, have, size - have);
      have = size;
      await readRow(page, 'in memory', size);
    }
    if (errors.length) throw errors[0];
  } finally {
    await memory.close();
  }
  const profile = tempDir('profile');
  const cold = [];
  let have = 0;
  for (const size of SIZES) {
    const context = await launchProfile(profile);
    try {
      const page = context.pages()[0] ?? (await context.newPage());
      await page.goto(server.url);
      await started(page);
      await fill(page, have, size - have);
      have = size;
      await readRow(page, 'on disk', size);
    } finally {
      await context.close();
    }
    cold.push([size, await coldStarts(profile, server.url)]);
  }
  console.log('\ncold start (disk profile, browser started anew): navigation to the book drawn');
  for (const [size, times] of cold) console.log(`on disk    ${String(size).padStart(7)} ${spread(times)}`);
}
