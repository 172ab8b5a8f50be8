// What must fit the screen, in Chromium, judged by the elements' visible boxes: the entry
// sheet's error line is seen without scrolling when a check fails, the sheet's actions
// stay on the screen and clear of the field being typed in, and amounts in the figure
// cards never break inside themselves.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, ledgerSuite, seed } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

const SCREENS = [
  ['phone', { width: 390, height: 844 }],
  ['wide', { width: 1280, height: 800 }],
];

/**
 * Where the element is on screen and whether it is what a user sees at its centre
 * (not covered by anything, such as the sheet's sticky actions).
 */
function seen(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      inside: r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
      uncovered: !!top && (top === el || el.contains(top)),
      box: [Math.round(r.top), Math.round(r.bottom)],
    };
  }, selector);
}

test('a failed check in the entry sheet is seen without scrolling, and the actions stay on screen', async () => {
  for (const [name, viewport] of SCREENS) {
    const { page, errors, context } = await suite.open({ viewport });
    await page.click('[data-action="add-out"]');
    const save = await seen(page, '#f-save');
    assert.ok(save.inside && save.uncovered, `${name}: Save is whole on screen ${JSON.stringify(save)}`);

    // [what is typed, the message]
    for (const [amount, message] of [['', 'Enter an amount more than 0.'], ['abc', 'Enter an amount more than 0.'], ['-5', 'Enter an amount more than 0.']]) {
      await page.fill('#f-amt', amount);
      await page.click('#f-save');
      assert.equal(await page.textContent('#f-err'), message);
      const err = await seen(page, '#f-err');
      assert.ok(err.inside && err.uncovered, `${name}, "${amount}": the message is on screen and not covered ${JSON.stringify(err)}`);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'f-amt');
    }

    // the field being typed in is never under the actions
    for (const field of ['#f-note', '#f-party', '#f-date']) {
      await page.focus(field);
      const box = await seen(page, field);
      assert.ok(box.inside && box.uncovered, `${name}: ${field} shows clear of the actions ${JSON.stringify(box)}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

/** Each figure card's amount in `view`: its text, its number of lines, whether it fits its card. */
function cardFigures(page, view) {
  return page.$$eval(`#view-${view} .card > strong`, (els) =>
    els.map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      const card = el.parentElement.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      const text = range.getBoundingClientRect();
      return { k: el.dataset.k, text: el.textContent, lines, fits: text.right <= card.right - 1 && box.left >= card.left };
    }),
  );
}

test('huge totals stay on one line inside their cards on a phone', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 390, height: 844 } });
  await seed(page, {
    book: { opening: -99999999999999 },
    parties: [{ id: 'p1', bookId: 'book-personal', name: 'Corner Shop', createdAt: '2025-01-01T00:00:00.000Z' }],
    entries: [
      entry({ amount: 1e13, partyId: 'p1', khata: true }),
      entry({ type: 'in', amount: 1e13 - 1 }),
      entry({ type: 'in', amount: 1e13, status: 'expected' }),
    ],
  });
  // [view, how to get there, number of cards, one amount that must be among them]
  const views = [
    ['day', null, 6, '−₹9,99,99,99,99,999.99'],
    ['month', () => page.click('.tabs [data-view="month"]'), 6, '₹99,99,99,99,999.99'],
    ['khata', () => page.click('.tabs [data-view="khata"]'), 2, '₹1,00,00,00,00,000'],
    ['khata', () => page.click('.parties button'), 1, '₹1,00,00,00,00,000'],
  ];
  for (const [view, go, count, shown] of views) {
    await go?.();
    const cards = await cardFigures(page, view);
    assert.equal(cards.length, count, `${view}: ${JSON.stringify(cards)}`);
    assert.ok(cards.some((c) => c.text === shown), `${view}: ${JSON.stringify(cards)}`);
    for (const c of cards) {
      assert.equal(c.lines, 1, `${view}: ${c.k} "${c.text}" is one line`);
      assert.ok(c.fits, `${view}: ${c.k} "${c.text}" stays inside its card`);
    }
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > innerWidth), false, `${view}: no sideways scrolling`);
  }
  assert.deepEqual(errors, []);
});
