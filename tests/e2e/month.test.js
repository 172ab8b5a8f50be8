// The month view in Chromium: one table of fixture books over the month's edge cases (its
// cards, the chart's geometry, the category breakdown and the days list), an entry whose
// date is no calendar day, and the ways out of the view (days, chart columns, categories).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, ledgerSuite } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/**
 * Replaces the seeded book's entries by `entries` (and its opening by `opening`), shows
 * `month` with the category tab `tab` and gives what the month view shows.
 */
async function showMonth(page, { entries = [], opening = 0, month, tab = 'out' }) {
  await page.evaluate(
    async ({ entries, opening, month, tab }) => {
      const db = await import('/js/db.js');
      const app = await import('/js/app.js');
      await db.delMany('entries', (await db.getAll('entries')).map((e) => e.id));
      await db.put('books', { ...(await db.get('books', 'book-personal')), opening });
      await db.putMany('entries', entries);
      await app.loadAll();
      Object.assign(app.S, { month, monthTab: tab, view: 'month' });
      app.render();
    },
    { entries, opening, month, tab },
  );
  return page.evaluate(() => {
    const v = document.querySelector('#view-month');
    const all = (sel, root = v) => [...root.querySelectorAll(sel)];
    const text = (el) => el?.textContent.trim() ?? null;
    const svg = v.querySelector('svg.daychart');
    const num = (el, a) => Number(el.getAttribute(a));
    return {
      title: text(v.querySelector('h1.m-title')),
      cards: Object.fromEntries(all('[data-k]').map((el) => [el.dataset.k, text(el)])),
      cardNotes: all('.xp-card small').map(text),
      viewBox: svg.getAttribute('viewBox'),
      baseline: [...svg.querySelector(':scope > line').attributes].map((a) => `${a.name}=${a.value}`).join(' '),
      columns: all('g', svg).map((g) => ({
        day: g.dataset.day,
        title: text(g.querySelector('title')),
        hit: ['x', 'y', 'width', 'height'].map((a) => num(g.querySelector('rect.hit'), a)),
      })),
      bars: all('rect.b-in, rect.b-out', svg).map((r) => [
        r.closest('g').dataset.day.slice(8), r.getAttribute('class'), num(r, 'x'), num(r, 'y'), num(r, 'width'), num(r, 'height'), r.getAttribute('rx'),
      ]),
      legend: all('.chart-legend > span').map(text),
      pressed: all('[data-action="month-tab"]').map((b) => [b.dataset.tab, b.getAttribute('aria-pressed')]),
      cats: all('.catbars button').map((b) => [
        b.dataset.cat, text(b.querySelector('.cb-top > span')), text(b.querySelector('.cb-top > span + span')).replace(/\s+/g, ' '), b.querySelector('.cb-bar i').style.width, b.className,
      ]),
      catsNote: text(v.querySelector('.catbars ~ p, .panel-h + p.muted')),
      days: all('.daylist button').map((b) => [
        b.dataset.day, text(b.querySelector('b')), text(b.querySelector('small')), text(b.querySelector('.dl-amts .in')), text(b.querySelector('.dl-amts .out')),
      ]),
      daysNote: text(all('.panel').at(-1).querySelector(':scope > p.muted')),
      buttons: all('.btn-row button').map((b) => [text(b), b.dataset.action, b.disabled]),
    };
  });
}

const inE = (date, amount, fields = {}) => entry({ type: 'in', date, amount, category: 'Sales', ...fields });
const outE = (date, amount, fields = {}) => entry({ type: 'out', date, amount, ...fields });

// [case, fixture book, checks of what the view shows]
const CASES = [
  [
    'a month without paid entries shows only the baseline and empty columns, and says so',
    { month: '2025-03', opening: 5000, entries: [inE('2025-02-10', 20000), outE('2025-04-01', 700), entry({ status: 'expected', date: '2025-03-03' })] },
    (v) => {
      assert.equal(v.title, 'March 2025');
      assert.equal(v.cards['m-opening'], '₹250');
      assert.equal(v.cards['m-closing'], '₹250');
      assert.equal(v.cards['m-in'], '₹0');
      assert.equal(v.cards['m-out'], '₹0');
      assert.equal(v.viewBox, '0 0 372 120');
      assert.equal(v.baseline, 'x1=0 y1=60 x2=372 y2=60');
      assert.equal(v.columns.length, 31);
      v.columns.forEach((c, i) => assert.deepEqual(c.hit, [12 * i, 0, 12, 120]));
      assert.equal(v.columns[4].day, '2025-03-05');
      assert.equal(v.columns[4].title, '05-03-2025: in ₹0, out ₹0');
      assert.deepEqual(v.bars, []);
      assert.deepEqual(v.legend, ['1', 'In Out', '31']);
      assert.equal(v.catsNote, 'No money out this month.');
      assert.equal(v.daysNote, 'No entries this month.');
      assert.deepEqual(v.buttons, [['CSV', 'month-csv', false], ['PDF / Print', 'month-print', false]]);
    },
  ],
  [
    'the In tab of an empty month says "No money in this month."',
    { month: '2025-03', tab: 'in' },
    (v) => {
      assert.equal(v.catsNote, 'No money in this month.');
      assert.deepEqual(v.pressed, [['out', 'false'], ['in', 'true']]);
    },
  ],
  [
    'a day with money in and out has an in-bar above and an out-bar below the baseline in one column',
    { month: '2025-03', entries: [inE('2025-03-05', 30000), outE('2025-03-05', 25000)] },
    (v) => {
      assert.deepEqual(v.bars, [['05', 'b-in', 50, 6, 8, 54, '1.5'], ['05', 'b-out', 50, 60, 8, 45, '1.5']]);
      assert.equal(v.columns[4].title, '05-03-2025: in ₹300, out ₹250');
      assert.deepEqual(v.days, [['2025-03-05', '05-03-2025', 'Wednesday · 2 entries', '+₹300', '−₹250']]);
    },
  ],
  [
    'with the largest day at ₹10,800 a day of ₹100 gets one unit and a day of ₹99 none',
    { month: '2025-03', entries: [outE('2025-03-01', 1080000), outE('2025-03-02', 10000), outE('2025-03-03', 9900), inE('2025-03-04', 10000)] },
    (v) => {
      assert.deepEqual(v.bars, [
        ['01', 'b-out', 2, 60, 8, 54, '1.5'],
        ['02', 'b-out', 14, 60, 8, 1, '1.5'],
        ['04', 'b-in', 38, 59, 8, 1, '1.5'],
      ]);
      // only days with entries, the latest first; a day with only money out has an empty in line
      assert.deepEqual(v.days.map((d) => d[0]), ['2025-03-04', '2025-03-03', '2025-03-02', '2025-03-01']);
      assert.deepEqual(v.days[1].slice(3), ['', '−₹99']);
    },
  ],
  [
    'February of a leap year has 29 columns in a view box 348 units wide',
    { month: '2024-02', entries: [inE('2024-02-29', 500)] },
    (v) => {
      assert.equal(v.title, 'February 2024');
      assert.equal(v.viewBox, '0 0 348 120');
      assert.equal(v.columns.length, 29);
      assert.equal(v.columns[28].day, '2024-02-29');
      assert.deepEqual(v.columns[28].hit, [336, 0, 12, 120]);
      assert.deepEqual(v.bars, [['29', 'b-in', 338, 6, 8, 54, '1.5']]);
      assert.deepEqual(v.legend, ['1', 'In Out', '29']);
    },
  ],
  [
    'categories with equal sums keep the order of their first entry in the month; one under 0.5 % reads 0% with a 1 % bar',
    {
      month: '2025-03',
      entries: [
        outE('2025-03-03', 50000, { category: 'Food', createdAt: '2025-01-01T00:00:00.000Z' }),
        outE('2025-03-02', 50000, { category: 'Rent', createdAt: '2025-03-02T00:00:00.000Z' }),
        outE('2025-03-04', 400, { category: 'Bills' }),
        outE('2025-03-06', 100, { category: 'Travel' }),
        inE('2025-03-06', 99999),
      ],
    },
    (v) => {
      assert.deepEqual(v.cats, [
        ['Rent', 'Rent', '₹500 50%', '50%', 'cb out'],
        ['Food', 'Food', '₹500 50%', '50%', 'cb out'],
        ['Bills', 'Bills', '₹4 0%', '1%', 'cb out'],
        ['Travel', 'Travel', '₹1 0%', '1%', 'cb out'],
      ]);
    },
  ],
  [
    'Food ₹300 and Rent ₹700 out read 30% and 70%, Rent first; the In tab weighs against money in',
    {
      month: '2025-03',
      tab: 'in',
      entries: [outE('2025-03-01', 30000, { category: 'Food' }), outE('2025-03-02', 70000, { category: 'Rent' }), inE('2025-03-03', 10000), inE('2025-03-04', 30000, { category: 'Salary' })],
    },
    (v) => {
      assert.deepEqual(v.cats.map((c) => c.slice(1)), [['Salary', '₹300 75%', '75%', 'cb in'], ['Sales', '₹100 25%', '25%', 'cb in']]);
    },
  ],
  [
    'the Out tab of the same month',
    {
      month: '2025-03',
      entries: [outE('2025-03-01', 30000, { category: 'Food' }), outE('2025-03-02', 70000, { category: 'Rent' }), inE('2025-03-03', 10000)],
    },
    (v) => {
      assert.deepEqual(v.cats.map((c) => c.slice(1, 3)), [['Rent', '₹700 70%'], ['Food', '₹300 30%']]);
      assert.deepEqual(v.pressed, [['out', 'true'], ['in', 'false']]);
      assert.equal(v.cards['m-closing'], '−₹900');
    },
  ],
  [
    'the expected cards count only expected entries due in the month, overdue ones too',
    {
      month: '2025-03',
      entries: [
        entry({ type: 'in', status: 'expected', date: '2025-03-10', amount: 4000 }),
        entry({ type: 'in', status: 'expected', date: '2025-03-31', amount: 6000 }),
        entry({ type: 'out', status: 'expected', date: '2025-04-01', amount: 9000 }),
        entry({ type: 'in', status: 'expected', date: '2025-02-28', amount: 9000 }),
      ],
    },
    (v) => {
      assert.equal(v.cards['m-xp-in'], '₹100');
      assert.equal(v.cards['m-xp-out'], '₹0');
      assert.deepEqual(v.cardNotes, ['2 items due this month', '0 items due this month']);
      assert.equal(v.cards['m-in'], '₹0');
    },
  ],
  [
    'a paid entry dated 30-02 counts in the month, is listed as no calendar date and has no column',
    {
      month: '2025-02',
      entries: [outE('2025-02-28', 10000), outE('2025-02-30', 25000, { category: 'Rent' }), outE('2025-03-01', 100)],
    },
    (v) => {
      assert.equal(v.viewBox, '0 0 336 120');
      assert.equal(v.columns.length, 28);
      assert.deepEqual(v.bars, [['28', 'b-out', 326, 60, 8, 54, '1.5']]);
      assert.equal(v.cards['m-out'], '₹350');
      assert.equal(v.cards['m-closing'], '−₹350');
      assert.deepEqual(v.cats.map((c) => c.slice(1, 3)), [['Rent', '₹250 71%'], ['Food', '₹100 29%']]);
      assert.deepEqual(v.days, [
        ['2025-02-30', '30-02-2025', 'not a calendar date · 1 entry', '', '−₹250'],
        ['2025-02-28', '28-02-2025', 'Friday · 1 entry', '', '−₹100'],
      ]);
    },
  ],
  [
    'the month after it opens with that entry counted',
    { month: '2025-03', entries: [outE('2025-02-28', 10000), outE('2025-02-30', 25000)] },
    (v) => assert.equal(v.cards['m-opening'], '−₹350'),
  ],
  [
    'names holding markup show as text',
    { month: '2025-03', entries: [outE('2025-03-01', 100, { category: '<b>Tea</b> & "snacks"' })] },
    (v) => assert.deepEqual(v.cats.map((c) => c.slice(0, 2)), [['<b>Tea</b> & "snacks"', '<b>Tea</b> & "snacks"']]),
  ],
];

test('the month view shows each fixture book as it should', async () => {
  const { page, errors } = await suite.open();
  for (const [name, book, check] of CASES) {
    const shown = await showMonth(page, book);
    try {
      check(shown);
    } catch (err) {
      err.message = `${name}: ${err.message}`;
      throw err;
    }
  }
  assert.deepEqual(errors, []);
});

const S = (page, field) => page.evaluate(async (f) => (await import('/js/app.js')).S[f], field);

test('the month buttons, the type switch and the ways out of the month view', async () => {
  const { page, errors } = await suite.open();
  await showMonth(page, {
    month: '2025-01',
    entries: [outE('2025-01-07', 5000, { category: 'Rent' }), inE('2025-01-09', 2000), outE('2025-02-30', 300)],
  });

  // January goes back to December of the year before, and on again
  await page.click('[data-action="month-prev"]');
  assert.equal(await page.textContent('.m-title'), 'December 2024');
  assert.equal(await S(page, 'month'), '2024-12');
  await page.click('[data-action="month-next"]');
  await page.click('[data-action="month-next"]');
  assert.equal(await page.textContent('.m-title'), 'February 2025');
  await page.click('[data-action="month-prev"]');

  await page.click('[data-action="month-tab"][data-tab="in"]');
  assert.equal(await S(page, 'monthTab'), 'in');
  assert.deepEqual(await page.$$eval('.catbars [data-cat]', (bs) => bs.map((b) => b.dataset.cat)), ['Sales']);
  await page.click('[data-action="month-tab"][data-tab="out"]');

  // a category leads to the search of that category of that type in that month
  await page.click('[data-action="cat-search"][data-cat="Rent"]');
  assert.equal(await S(page, 'view'), 'search');
  assert.deepEqual(await S(page, 'search'), { q: '', type: 'out', cat: 'Rent', mode: '', party: '', from: '2025-01-01', to: '2025-01-31' });
  assert.equal(await page.$eval('#view-search', (el) => el.hidden), false);

  // a day row leads to that day
  await page.click('.tabs [data-view="month"]');
  assert.equal(await page.textContent('.m-title'), 'January 2025', 'the shown month is kept');
  await page.click('[data-action="goto-day"][data-day="2025-01-09"]');
  assert.equal(await S(page, 'view'), 'day');
  assert.equal(await page.textContent('#day-h .d-main'), '09-01-2025');

  // so does any point of a chart column, also one without money
  await page.click('.tabs [data-view="month"]');
  const box = await page.locator('.daychart g[data-day="2025-01-20"] rect.hit').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + 10);
  assert.equal(await S(page, 'view'), 'day');
  assert.equal(await S(page, 'day'), '2025-01-20');

  // the entry dated 30-02 can be reached from its row and is there to be corrected
  await page.click('.tabs [data-view="month"]');
  await page.click('[data-action="month-next"]');
  await page.click('[data-action="goto-day"][data-day="2025-02-30"]');
  assert.equal(await page.locator('#view-day .entries .entry').count(), 1);
  assert.deepEqual(errors, []);
});

test('a day row, a chart column and a category bar open their view at its top (390 × 844)', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 390, height: 844 } });
  // Every day of January has an entry (a long days list) and the 9th thirty more (a long day
  // view and a long search), so every view here is taller than the screen.
  const entries = Array.from({ length: 31 }, (_, i) => outE(`2025-01-${String(i + 1).padStart(2, '0')}`, 1000 * (i + 1)));
  for (let i = 0; i < 30; i++) entries.push(outE('2025-01-09', 500, { category: 'Rent' }));
  await showMonth(page, { month: '2025-01', entries });

  const ways = [
    // [way out, what is clicked, the opened view's heading]
    ['a day row', '[data-action="goto-day"][data-day="2025-01-09"]', '#day-h'],
    ['a chart column', '.daychart g[data-day="2025-01-09"] rect.hit', '#day-h'],
    ['a category bar', '[data-action="cat-search"][data-cat="Rent"]', '#view-search .v-title'],
  ];
  for (const [way, target, heading] of ways) {
    await page.click('.tabs [data-view="month"]');
    // Scroll the month view with the mouse wheel until the target stands in mid-screen.
    const top = await page.locator(target).evaluate((el) => el.getBoundingClientRect().top);
    await page.mouse.move(195, 420);
    await page.mouse.wheel(0, top - 380);
    await page.waitForFunction((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return window.scrollY > 0 && r.top > 80 && r.bottom < 700;
    }, target);
    await page.click(target, { position: { x: 5, y: 10 } }); // above a chart column's bars
    const after = await page.evaluate((sel) => ({ scrollY: window.scrollY, heading: document.querySelector(sel).getBoundingClientRect().top >= 0 }), heading);
    assert.deepEqual(after, { scrollY: 0, heading: true }, way);
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 400), `${way}: the opened view is long`);
  }
  assert.deepEqual(errors, []);
});
