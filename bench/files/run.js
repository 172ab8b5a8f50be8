// Usage: node bench/files/run.js [--reps N] [--entries N]
//   (needs build/server/dayfold-server, or DAYFOLD_SERVER_BIN, and /usr/bin/chromium)
// Fills a store with 100,000 entries in headless Chromium and prints, as min/median/max in ms
// over the rounds, against floors measured in the same run on the same records:
//   CSV of all books (the page's allBooksCSV)   vs raw getAll + one join of the same fields
//   backup text (makeBackup + JSON.stringify)    vs raw getAll of the four lists + one JSON.stringify
//   restore, Replace (restoreBackup)             vs raw clear + put of the same records in one transaction
// and the renderer's peak memory growth during a backup and a restore against the file's size
// (Linux: VmHWM after resetting it through /proc/PID/clear_refs).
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
      backup: async () => JSON.stringify(await io.makeBackup(), null, 1).length,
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
    };
    gc();
    const t0 = performance.now();
    await cases[name]();
    const ms = performance.now() - t0;
    conn.close();
    return ms;
  }, name);
}

/** The renderer process with the most memory (the page's; the browser has one page open). */
function rendererPid() {
  let best = null;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('chromium') || !cmd.includes('--type=renderer')) continue;
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      if (!best || rss > best.rss) best = { pid, rss };
    } catch { /* gone */ }
  }
  return best?.pid;
}
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function peakGrowth(page, pid, name) {
  await page.evaluate(() => gc());
  writeFileSync(`/proc/${pid}/clear_refs`, '5'); // resets VmHWM to the present RSS
  const before = kib(pid, 'VmRSS');
  await time(page, name);
  return (kib(pid, 'VmHWM') - before) * 1024;
}

const server = await startServer();
const browser = await launchBrowser({ extraArgs: ['--js-flags=--expose-gc'] });
let failed = false;
try {
  const { page, errors } = await newPage(browser, server.url);
  await waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
  await fill(page, ENTRIES);
  const fileBytes = await page.evaluate(async () => {
    const io = await import('/js/io.js');
    window.benchText = JSON.stringify(await io.makeBackup(), null, 1);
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
    console.log(`${a.padEnd(9)}  ${fmt(sa).padEnd(19)}  ${fmt(sb).padEnd(19)}  ${ratio.toFixed(2).padStart(15)}   ≤ ${GOAL_TIME}`);
    if (ratio > GOAL_TIME) failed = true;
  }
  const pid = rendererPid();
  if (pid) {
    await time(page, 'prepare');
    const backupPeak = await peakGrowth(page, pid, 'backup');
    const restorePeak = await peakGrowth(page, pid, 'restore');
    for (const [name, bytes] of [['backup', backupPeak], ['restore', restorePeak]]) {
      const ratio = bytes / fileBytes;
      console.log(`peak renderer growth during ${name}: ${(bytes / 1048576).toFixed(1)} MiB, ${ratio.toFixed(2)}× the file (goal ≤ ${GOAL_MEMORY}×)`);
      if (ratio > GOAL_MEMORY) failed = true;
    }
  } else {
    console.log('peak memory: no renderer process found under /proc');
  }
  if (errors.length) throw errors[0];
} finally {
  await browser.close();
  await server.stop();
}
if (failed) console.log('a goal was missed');
