#!/usr/bin/env node
// Takes the web app manifest's two install screenshots from the running page: the day view on a
// 390 × 844 phone and the month view on a 1280 × 800 screen, with a small sample book on a fixed
// date. Needs the server built (scripts/test or DAYFOLD_SERVER_BIN) and /usr/bin/chromium.
// Run again when the look changes: node scripts/make-screenshots.mjs, then commit the two PNGs.
import { join } from 'node:path';
import { REPO, launchBrowser, newPage, startServer, waitUntil } from '../tests/e2e/harness.js';

const DAY = '2026-12-12';
const NOW = new Date(`${DAY}T18:30:00`);

/** A sample shop's month: a few entries on the shown day, some on earlier days. */
function sampleEntries() {
  const rows = [
    [12, 'in', 485000, 'Sales', 'UPI', 'Counter sales'],
    [12, 'in', 120000, 'Sales', 'Cash', ''],
    [12, 'out', 64000, 'Purchase', 'Cash', 'Vegetables from mandi'],
    [12, 'out', 18000, 'Food', 'UPI', 'Tea and snacks'],
    [12, 'out', 35000, 'Fuel', 'Card', ''],
    [11, 'in', 392000, 'Sales', 'UPI', ''],
    [11, 'out', 150000, 'Rent', 'Bank', 'Shop rent'],
    [10, 'in', 275000, 'Sales', 'Cash', ''],
    [9, 'out', 42000, 'Bills', 'UPI', 'Electricity'],
    [8, 'in', 310000, 'Sales', 'UPI', ''],
    [6, 'out', 90000, 'Purchase', 'Bank', 'Stock'],
    [5, 'out', 29900, 'Mobile/Internet', 'UPI', ''],
    [3, 'in', 228000, 'Sales', 'Cash', ''],
    [2, 'out', 55000, 'Travel', 'Cash', ''],
  ];
  return rows.map(([day, type, amount, category, mode, note], i) => ({
    id: `sample-${i + 1}`,
    bookId: 'book-personal',
    createdAt: new Date(Date.UTC(2026, 11, day, 4, i)).toISOString(),
    type,
    amount,
    category,
    mode,
    date: `2026-12-${String(day).padStart(2, '0')}`,
    partyId: null,
    khata: false,
    note,
    status: 'paid',
  }));
}

async function shoot(browser, url, { width, height, view, file }) {
  const { context, page } = await newPage(browser, null, {
    viewport: { width, height },
    deviceScaleFactor: 1,
  });
  await page.clock.setFixedTime(NOW);
  await page.goto(url);
  await waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');
  await page.evaluate(async (entries) => {
    const db = await import('/js/db.js');
    await db.putMany('entries', entries);
    await db.put('books', { id: 'book-personal', name: 'Shop', opening: 1250000, createdAt: '2026-11-01T04:00:00.000Z' });
    await db.setSetting('accountBannerOff', true);
  }, sampleEntries());
  await page.reload();
  await waitUntil(page, async () => (await import('/js/app.js')).S.entries.length > 0);
  if (view !== 'day') await page.click(`.tabs [data-view="${view}"]`);
  // An installed app shows no Install button and no toast.
  await page.evaluate(() => {
    document.querySelector('#install-btn').hidden = true;
    document.querySelector('#toast').hidden = true;
  });
  await page.screenshot({ path: join(REPO, 'web/icons', file) });
  await context.close();
  console.log(`make-screenshots: wrote web/icons/${file} (${width}×${height}, ${view} view)`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  await shoot(browser, server.url, { width: 390, height: 844, view: 'day', file: 'screen-phone.png' });
  await shoot(browser, server.url, { width: 1280, height: 800, view: 'month', file: 'screen-wide.png' });
} finally {
  await browser.close();
  await server.stop();
}
