// Usage: node bench/views/run.js [--reps N] [case ...]   (needs build/server/dayfold-server and /usr/bin/chromium)
// Times the page's view rebuilds on one big book in headless Chromium and prints, per named case,
// the median and 95th percentile in ms, its goal, and where a case has one, the ratio to a floor
// measured in the same run; each goal is printed as met or missed (the exit status is non-zero
// only when the benchmark could not run). The book: 100,000 paid entries over three years
// (2023-2025), 500 parties, 20 categories, made from a fixed seed, written through the page's own
// store, then the page is reloaded so the views work on what loading gives. Cases run the page's
// own functions.
//
// To add a case, add a row to CASES: `run(page, reps)` gives { samples: [ms...] } (and, for a
// case compared with a floor, `floor: [ms...]`), timed inside the page.
import { startServer, launchBrowser, newPage, waitUntil } from '../../tests/e2e/harness.js';

const repsArg = process.argv.indexOf('--reps');
const REPS = repsArg > 0 ? Number(process.argv[repsArg + 1]) : 30;
const only = process.argv.slice(2).filter((a, i, all) => !a.startsWith('--') && all[i - 1] !== '--reps');

const ENTRIES = 100_000;
const PARTIES = 500;
const CATEGORIES = 20;

/** Writes the book into the page's store, in chunks, from a fixed seed. */
function fill(page) {
  return page.evaluate(
    async ({ ENTRIES, PARTIES, CATEGORIES }) => {
      const db = await import('/js/db.js');
      // mulberry32: small, fast and even enough that no party or day is favoured by accident
      let seed = 20231;
      const rnd = () => {
        seed = (seed + 0x6d2b79f5) | 0;
        let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
      };
      const pick = (list) => list[Math.floor(rnd() * list.length)];
      const firstNames = ['Asha', 'Ravi', 'Sita', 'Mohan', 'Kiran', 'Bala', 'Nisha', 'Arjun', 'Meena', 'Farhan'];
      const kinds = ['Kirana', 'Traders', 'Dairy', 'Hardware', 'Tailor', 'Medicals', 'Sweets', 'Auto', 'Textiles', 'Bakery'];
      const parties = [];
      for (let i = 0; i < PARTIES; i++) {
        parties.push({ id: `party-${i}`, bookId: 'book-personal', name: `${pick(firstNames)} ${pick(kinds)} ${i}`, createdAt: '2023-01-01T00:00:00.000Z' });
      }
      await db.putMany('parties', parties);
      const cats = [];
      for (let i = 0; i < CATEGORIES; i++) cats.push({ id: `cat-b${i}`, name: `Category ${i}`, kind: 'both', order: 12 + i });
      await db.putMany('categories', cats);
      const notes = ['', '', '', 'stock for shop', 'weekly milk', 'rent paid', 'diesel', 'school fees', 'repair', 'gift'];
      const day0 = Date.UTC(2023, 0, 1);
      const CHUNK = 10_000;
      for (let c = 0; c < ENTRIES; c += CHUNK) {
        const list = [];
        for (let i = c; i < Math.min(ENTRIES, c + CHUNK); i++) {
          const day = Math.floor(rnd() * 1095);
          const withParty = rnd() < 0.6;
          list.push({
            id: `e${i}`,
            bookId: 'book-personal',
            createdAt: new Date(day0 + day * 86400000 + Math.floor(rnd() * 86400000)).toISOString(),
            type: rnd() < 0.3 ? 'in' : 'out',
            amount: 100 * (1 + Math.floor(rnd() * 5000)) + (rnd() < 0.2 ? 50 : 0),
            category: `Category ${Math.floor(rnd() * CATEGORIES)}`,
            mode: pick(['Cash', 'UPI', 'Card', 'Bank']),
            date: new Date(day0 + day * 86400000).toISOString().slice(0, 10),
            partyId: withParty ? `party-${Math.floor(rnd() * PARTIES)}` : null,
            khata: withParty && rnd() < 0.8,
            note: pick(notes),
            status: 'paid',
          });
        }
        await db.putMany('entries', list);
      }
    },
    { ENTRIES, PARTIES, CATEGORIES },
  );
}

/** Times `fn` `reps` times inside the page, each on a clean heap; gives the samples in ms. */
const TIMER = `
  window.__time = (fn, reps) => {
    const out = [];
    for (let i = 0; i < reps; i++) {
      gc();
      const t0 = performance.now();
      fn(i);
      out.push(performance.now() - t0);
    }
    return out;
  };`;

// Queries typed letter by letter into the search box, as a user would.
const QUERIES = ['stock 15', 'asha', 'rent 2024', '05-2024', 'diesel 3'];

const CASES = [
  {
    // The floor: writing the same markup into the section, the parse that any rebuild of the
    // view as one markup text costs; the rest is finding the month and adding it up.
    name: 'renderMonth (busiest month)',
    goal: { median: 16, p95: 16 },
    run: (page, reps) =>
      page.evaluate(async (reps) => {
        const app = await import('/js/app.js');
        const counts = new Map();
        for (const e of app.S.entries) counts.set(e.date.slice(0, 7), (counts.get(e.date.slice(0, 7)) || 0) + 1);
        const [month, rows] = [...counts].sort((a, b) => b[1] - a[1])[0];
        Object.assign(app.S, { view: 'month', month, monthTab: 'out' });
        app.render();
        const section = document.querySelector('#view-month');
        const markup = section.innerHTML;
        const samples = [];
        const floor = [];
        const withLayout = [];
        // Each sample replaces a view that was laid out, as on screen: taking it down is part
        // of the cost, for the floor too.
        for (let i = 0; i < reps; i++) {
          void section.offsetHeight;
          samples.push(...window.__time(() => app.renderMonth(), 1));
          void section.offsetHeight;
          floor.push(...window.__time(() => (section.innerHTML = markup), 1));
          void section.offsetHeight;
          withLayout.push(...window.__time(() => {
            app.renderMonth();
            return section.offsetHeight; // style and layout, as the next frame would do them
          }, 1));
        }
        // The first draw after an edit of an entry half-way down the list: the sums after it
        // are made again (a save of a recent entry costs less).
        const entries = app.S.entries;
        const k = entries.length >> 1;
        const changed = window.__time(() => {
          app.S.entries = entries.map((e, j) => (j === k ? { ...e } : e));
          app.renderMonth();
        }, Math.min(reps, 10));
        app.S.entries = entries;
        const mid = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
        const p95 = (xs) => xs.sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(0.95 * xs.length))];
        return {
          samples,
          floor,
          note:
            `${month}, ${rows} paid entries; with style and layout: median ${mid(withLayout).toFixed(1)}, ` +
            `p95 ${p95(withLayout).toFixed(1)}; first draw after editing an entry half-way down: median ${mid(changed).toFixed(1)}`,
        };
      }, reps),
  },
  {
    name: 'renderKhata (parties list, 500 parties)',
    goal: { median: 16 },
    run: (page, reps) =>
      page.evaluate(async (reps) => {
        const app = await import('/js/app.js');
        app.S.view = 'khata';
        app.S.partyOpen = null;
        app.render();
        return { samples: window.__time(() => app.renderKhata(), reps) };
      }, reps),
  },
  {
    name: 'renderParty (busiest party)',
    goal: { median: 16 },
    run: (page, reps) =>
      page.evaluate(async (reps) => {
        const app = await import('/js/app.js');
        const counts = new Map();
        for (const e of app.S.entries) if (e.partyId) counts.set(e.partyId, (counts.get(e.partyId) || 0) + 1);
        const [id, rows] = [...counts].sort((a, b) => b[1] - a[1])[0];
        app.S.view = 'khata';
        app.S.partyOpen = id;
        app.render();
        const v = app.partyBalances().get(id);
        const samples = window.__time(() => app.renderParty(id, v), reps);
        app.S.partyOpen = null;
        return { samples, note: `${rows} paid entries listed` };
      }, reps),
  },
  {
    name: 'search keystroke (input event -> results rebuilt)',
    goal: { median: 25, p95: 50, floorRatio: 3 },
    run: (page, reps) =>
      page.evaluate(
        async ({ reps, QUERIES }) => {
          const app = await import('/js/app.js');
          app.S.view = 'search';
          for (const k of Object.keys(app.S.search)) app.S.search[k] = '';
          app.render();
          const box = document.querySelector('#search-form [name="q"]');
          const type = (text) => {
            box.value = text;
            box.dispatchEvent(new Event('input', { bubbles: true }));
          };
          type('x'); // the search texts are prepared once per list; not part of a keystroke
          // The floor: one loop of `includes` over the same entries' prepared search texts.
          const texts = app.S.entries.map((e) => app.searchText(e));
          const samples = [];
          const floor = [];
          let sink = 0;
          for (let r = 0; r < Math.max(1, Math.round(reps / 10)); r++) {
            for (const q of QUERIES) {
              type('');
              for (let i = 1; i <= q.length; i++) {
                const text = q.slice(0, i);
                samples.push(...window.__time(() => type(text), 1));
                const word = text.trim().split(/\s+/).at(-1);
                floor.push(...window.__time(() => {
                  for (let j = 0; j < texts.length; j++) if (texts[j].includes(word)) sink++;
                }, 1));
              }
            }
          }
          // The same keystrokes with the style and layout that the next frame does.
          const laidOut = [];
          for (const q of QUERIES) {
            type('');
            for (let i = 1; i <= q.length; i++) {
              laidOut.push(...window.__time(() => {
                type(q.slice(0, i));
                return document.body.offsetHeight;
              }, 1));
            }
          }
          type('');
          const mid = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
          const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(0.95 * xs.length))];
          return {
            samples,
            floor,
            note: `${QUERIES.length} queries typed letter by letter${sink ? '' : ' (no floor hits?)'}; ` +
              `with style and layout: median ${mid(laidOut).toFixed(1)}, p95 ${p95(laidOut).toFixed(1)}`,
          };
        },
        { reps, QUERIES },
      ),
  },
  {
    name: 'search keystroke after one entry changed',
    goal: {},
    run: (page, reps) =>
      page.evaluate(async (reps) => {
        const app = await import('/js/app.js');
        app.S.view = 'search';
        app.render();
        const box = document.querySelector('#search-form [name="q"]');
        const samples = window.__time((i) => {
          // What saving an edited entry leaves: a new list holding one new record.
          const k = (i * 7919) % app.S.entries.length;
          app.S.entries = app.S.entries.map((e, j) => (j === k ? { ...e, note: `edited ${i}` } : e));
          box.value = i % 2 ? 'stock' : 'stoc';
          box.dispatchEvent(new Event('input', { bubbles: true }));
        }, Math.min(reps, 10));
        box.value = '';
        box.dispatchEvent(new Event('input', { bubbles: true }));
        return { samples, note: 'includes copying the 100,000-entry list, as the entry sheet does' };
      }, reps),
  },
  {
    name: 'search first keystroke on a freshly loaded book',
    goal: {},
    run: (page, reps) =>
      page.evaluate(async (reps) => {
        const app = await import('/js/app.js');
        const idle = () => new Promise((res) => requestIdleCallback(res, { timeout: 2000 }));
        const first = async (waitIdle) => {
          await app.loadAll(); // every record a new object: the columns and texts are made anew
          app.S.view = 'day';
          app.render();
          gc();
          const t0 = performance.now();
          app.S.view = 'search';
          app.render();
          const view = performance.now() - t0;
          if (waitIdle) await idle();
          const box = document.querySelector('#search-form [name="q"]');
          const t1 = performance.now();
          box.value = 's';
          box.dispatchEvent(new Event('input', { bubbles: true }));
          const key = performance.now() - t1;
          box.value = '';
          box.dispatchEvent(new Event('input', { bubbles: true }));
          return { view, key };
        };
        const n = Math.min(reps, 5);
        const ready = [];
        const cold = [];
        const views = [];
        for (let i = 0; i < n; i++) {
          const a = await first(true);
          ready.push(a.key);
          views.push(a.view);
          cold.push((await first(false)).key);
        }
        const med = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
        return {
          samples: ready,
          note: `texts made while idle; opening the view ${med(views).toFixed(1)}, a keystroke before idle ${med(cold).toFixed(1)}`,
        };
      }, reps),
  },
];

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const server = await startServer();
// gc() lets every sample start on a clean heap, not on the garbage of the one before.
const browser = await launchBrowser({ extraArgs: ['--js-flags=--expose-gc'] });
try {
  const { page, errors } = await newPage(browser, server.url, { viewport: { width: 1280, height: 900 } });
  await waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
  await fill(page);
  await page.reload();
  await waitUntil(page, async (n) => (await import('/js/app.js')).S.entries.length === n, ENTRIES, { timeout: 120_000 });
  await page.evaluate(TIMER);
  console.log(`views benchmark: ${ENTRIES} paid entries over 2023-2025, ${PARTIES} parties, ${CATEGORIES} + 12 categories; ms`);
  for (const c of CASES) {
    if (only.length && !only.some((o) => c.name.startsWith(o))) continue;
    await c.run(page, Math.max(3, Math.round(REPS / 5))); // warm-up
    const { samples, floor, note } = await c.run(page, REPS);
    const med = median(samples);
    const p95 = quantile(samples, 0.95);
    let line = `${c.name}: median ${med.toFixed(1)}, p95 ${p95.toFixed(1)} (${samples.length} samples)`;
    const missed = [];
    if (c.goal.median !== undefined && med > c.goal.median) missed.push(`median > ${c.goal.median}`);
    if (c.goal.p95 !== undefined && p95 > c.goal.p95) missed.push(`p95 > ${c.goal.p95}`);
    if (floor) {
      const fm = median(floor);
      const ratio = med / fm;
      line += `; floor median ${fm.toFixed(1)}, p95 ${quantile(floor, 0.95).toFixed(1)}; ratio ${ratio.toFixed(2)}`;
      if (c.goal.floorRatio !== undefined && ratio > c.goal.floorRatio) missed.push(`ratio > ${c.goal.floorRatio}`);
    }
    const goals = Object.entries(c.goal).map(([k, v]) => `${k} ${v}`).join(', ');
    console.log(line + (note ? `; ${note}` : ''));
    console.log(`  goal: ${goals || 'none (reported)'}${missed.length ? ` — missed: ${missed.join(', ')}` : goals ? ' — met' : ''}`);
  }
  if (errors.length) throw errors[0];
} finally {
  await browser.close();
  await server.stop();
}
