// Usage: node bench/files/run.js [--reps N] [--entries N]
//   (needs build/server/dayfold-server, or DAYFOLD_SERVER_BIN, and /usr/bin/chromium)
// Fills a store with 100,000 entries in headless Chromium and prints, as min/median/max in ms
// over the rounds, against floors measured in the same run on the same records:
//   CSV of all books (the page's allBooksCSV)   vs raw getAll + one join of the same fields
//   backup file (makeBackup, its Blob)           vs raw getAll of the four lists + one JSON.stringify
//   restore, Replace (restoreBackup)             vs raw clear + put of the same records in one transaction
// and the peak memory growth during a backup and a restore against the file's size (Linux: VmHWM
// after resetting it through /proc/PID/clear_refs). A backup is measured as the page saves it, up
// to the Blob that the download is offered from, kept alive until the peak is read; a Blob's bytes
// can sit in the renderer or in the browser process, so its figure is the renderer's peak growth
// plus the browser process's (their sum bounds the peak of both together from above). A restore
// counts the renderer's; the browser process's growth (IndexedDB's write) is shown beside it.
import { readFileSync, writeFileSync, readdirSync } from 'node:fs';
import { startServer, launchBrowser, newPage, waitUntil } from '../../tests/e2e/harness.js';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const REPS = arg('--reps', 5);
const ENTRIES = arg('--entries', 100_000);
const GOAL_TIME = 1.5;
const GOAL_MEMORY = 3;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return { min: s[0], median: s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2, max: s[s.length - 1] };
};
const fmt = ({ min, median, max }) => `${median.toFixed(0).padStart(6)} (${min.toFixed(0)}–${max.toFixed(0)})`;

async function fill(page, count) {
  await page.evaluate(async (count) => {
    const db = await import('/js/db.js');
    const cats = ['Food', 'Sales', 'Travel', 'Bills', 'Rent', 'Other'];
    const modes = ['Cash', 'UPI', 'Card', 'Bank'];
    const parties = Array.from({ length: 500 }, (_, i) => ({
      id: crypto.randomUUID(), bookId: 'book-personal', name: `Party ${i}`, createdAt: new Date(Date.UTC(2022, 0, 1) + i).toISOString(),
    }));
    await db.putMany('parties', parties);
    const day0 = Date.UTC(2022, 0, 1);
    for (let i = 0; i < count; i += 5000) {
      const list = [];
      for (let j = i; j < Math.min(count, i + 5000); j++) {
        list.push({
          id: crypto.randomUUID(), bookId: 'book-personal', createdAt: new Date(day0 + j * 60000).toISOString(),
          type: j % 3 ? 'out' : 'in', amount: 100 + (j % 50000), category: cats[j % 6], mode: modes[j % 4],
          date: new Date(day0 + Math.floor(Math.random() * 1095) * 86400000).toISOString().slice(0, 10),
          partyId: j % 5 ? null : parties[j % 500].id, khata: j % 10 === 0, note: j % 4 ? '' : `note, "${j}"`,
          status: j % 50 ? 'paid' : 'expected',
        });
      }
      await db.putMany('entries', list);
    }
  }, count);
}

/** Runs one named case in the page and gives its time in ms. */
function time(page, name) {
  return page.evaluate(async (name) => {
    const app = await import('/js/app.js');
    const io = await import('/js/io.js');
    const conn = await new Promise((res, rej) => {
      const open = indexedDB.open('dayfold');
      open.onerror = () => rej(open.error);
      open.onsuccess = () => res(open.result);
    });
    const rawAll = (store) =>
      new Promise((res, rej) => {
        const r = conn.transaction(store).objectStore(store).getAll();
        r.onsuccess = () => res(r.result);
        r.onerror = () => rej(r.error);
      });
    const cases = {
      csv: async () => (await app.allBooksCSV()).text.length,
      csvFloor: async () => {
        const rows = (await rawAll('entries')).map((e) =>
          [e.date, e.bookId, e.type, e.amount, e.category, e.mode, e.partyId, e.note].join(','));
        return rows.join('\r\n').length;
      },
      // What the Backup button does before the download: the file as a Blob, kept (as the
      // download keeps it) until the peak has been read.
      backup: async () => {
        window.benchBlob = (await io.makeBackup()).file;
        return window.benchBlob.size;
      },
      backupFloor: async () => {
        const data = {};
        for (const s of ['books', 'entries', 'categories', 'parties']) data[s] = await rawAll(s);
        return JSON.stringify(data, null, 1).length;
      },
      restore: async () => {
        await io.restoreBackup(window.benchBackup, true);
      },
      restoreFloor: async () => {
        const data = window.benchBackup;
        await new Promise((res, rej) => {
          const tx = conn.transaction(['books', 'entries', 'categories', 'parties', 'settings'], 'readwrite');
          for (const s of ['books', 'entries', 'categories', 'parties']) {
            const os = tx.objectStore(s);
            os.clear();
            for (const r of data[s]) os.put(r);
          }
          tx.oncomplete = res;
          tx.onerror = () => rej(tx.error);
        });
      },
      // The restore cases write into the file's object; each round restores a fresh copy.
      prepare: async () => {
        window.benchBackup = JSON.parse(window.benchText);
      },
      unprepare: async () => {
        window.benchBackup = null;
      },
      release: async () => {
        window.benchBlob = null;
      },
    };
    gc();
    const t0 = performance.now();
    await cases[name]();
    const ms = performance.now() - t0;
    conn.close();
    return ms;
  }, name);
}

const procStatus = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
const parentOf = (pid) => Number(/PPid:\s+(\d+)/.exec(procStatus(pid))[1]);
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(procStatus(pid))[1]);

/**
 * This run's browser process (found by the marker switch it was started with) and, among its
 * renderers, the one with the most memory: the page's (the browser has one page open). Other
 * browsers on the machine are never measured.
 */
function ourProcesses(marker) {
  let browserPid = null;
  const renderers = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('chromium')) continue;
      if (cmd.includes(marker) && !cmd.includes('--type=')) browserPid = Number(pid);
      else if (cmd.includes('--type=renderer')) renderers.push(Number(pid));
    } catch { /* gone */ }
  }
  if (!browserPid) return null;
  const descends = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 8; p = parentOf(p), hops++) if (p === browserPid) return true;
    return false;
  };
  let renderer = null;
  for (const pid of renderers) {
    try {
      if (descends(pid) && (!renderer || kib(pid, 'VmRSS') > kib(renderer, 'VmRSS'))) renderer = pid;
    } catch { /* gone */ }
  }
  return renderer ? { browser: browserPid, renderer } : null;
}

/** Peak RSS growth (bytes) of the renderer and of the browser process while case `name` runs. */
async function peakGrowth(page, pids, name) {
  await time(page, 'release');
  await page.evaluate(() => gc());
  const growth = {};
  const before = {};
  for (const [what, pid] of Object.entries(pids)) {
    writeFileSync(`/proc/${pid}/clear_refs`, '5'); // resets VmHWM to the present RSS
    before[what] = kib(pid, 'VmRSS');
  }
  await time(page, name);
  for (const [what, pid] of Object.entries(pids)) growth[what] = (kib(pid, 'VmHWM') - before[what]) * 1024;
  await time(page, 'release');
  return growth;
}

const server = await startServer();
const MARKER = `--dayfold-files-bench=${process.pid}`;
const browser = await launchBrowser({ extraArgs: ['--js-flags=--expose-gc', MARKER] });
let failed = false;
try {
  const { page, errors } = await newPage(browser, server.url);
  await waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
  await fill(page, ENTRIES);
  // The page as its user has it: the book of 100,000 entries loaded and drawn.
  await page.reload();
  await waitUntil(page, async (n) => (await import('/js/app.js')).S.entries.length > n * 0.9, ENTRIES, { timeout: 60_000 });
  const fileBytes = await page.evaluate(async () => {
    const io = await import('/js/io.js');
    window.benchText = await (await io.makeBackup()).file.text();
    return new TextEncoder().encode(window.benchText).length;
  });
  const pairs = [['csv', 'csvFloor'], ['backup', 'backupFloor'], ['restore', 'restoreFloor']];
  const runs = Object.fromEntries(pairs.flat().map((n) => [n, []]));
  for (let i = 0; i < REPS + 1; i++) {
    for (const [a, b] of pairs) {
      // Alternate which of the pair goes first, so that neither always meets the other's garbage.
      for (const name of i % 2 ? [b, a] : [a, b]) {
        if (name.startsWith('restore')) await time(page, 'prepare');
        const ms = await time(page, name);
        if (i > 0) runs[name].push(ms); // the first round warms up
      }
    }
  }
  console.log(`files benchmark: ${ENTRIES} entries, backup file ${(fileBytes / 1048576).toFixed(1)} MiB, ${REPS} rounds; ms as median (min–max)`);
  console.log('case       page                 floor                ratio (medians)   goal');
  for (const [a, b] of pairs) {
    const sa = stats(runs[a]);
    const sb = stats(runs[b]);
    const ratio = sa.median / sb.median;
    const verdict = ratio > GOAL_TIME ? 'goal missed' : 'goal met';
    console.log(`${a.padEnd(9)}  ${fmt(sa).padEnd(19)}  ${fmt(sb).padEnd(19)}  ${ratio.toFixed(2).padStart(15)}   ≤ ${GOAL_TIME}: ${verdict}`);
    if (ratio > GOAL_TIME) failed = true;
  }
  const pids = ourProcesses(MARKER);
  if (pids) {
    const mib = (b) => (b / 1048576).toFixed(1);
    const times = (b) => `${(b / fileBytes).toFixed(2)}×`;
    // The backup's goal counts both processes (the Blob's bytes may sit in either); the
    // restore's counts the renderer, the page's own memory: the browser process then holds
    // the store's write, which is IndexedDB's matter.
    const cases = [
      ['backup, Blob included', 'backup', (g) => g.renderer + g.browser],
      ['restore', 'restore', (g) => g.renderer],
    ];
    for (const [label, name, counted] of cases) {
      // Only the restore holds the file's object; the backup runs beside the page's own memory.
      await time(page, name === 'restore' ? 'prepare' : 'unprepare');
      const g = await peakGrowth(page, pids, name);
      const bytes = counted(g);
      const verdict = bytes / fileBytes > GOAL_MEMORY ? 'goal missed' : 'goal met';
      console.log(
        `peak growth during ${label}: ${mib(bytes)} MiB, ${times(bytes)} the file (≤ ${GOAL_MEMORY}×: ${verdict}); ` +
          `renderer ${mib(g.renderer)} MiB ${times(g.renderer)}, browser process ${mib(g.browser)} MiB ${times(g.browser)}`,
      );
      if (bytes / fileBytes > GOAL_MEMORY) failed = true;
    }
  } else {
    console.log('peak memory: this run\'s browser and renderer processes were not found under /proc');
  }
  if (errors.length) throw errors[0];
} finally {
  await browser.close();
  await server.stop();
}
if (failed) console.log('a goal was missed');
