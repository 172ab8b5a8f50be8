// Keyboard shortcuts and the swipe on entry rows in Chromium, driven by real key presses
// and real pointer events (playwright's mouse), plus the dispatch rules around them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore } from './harness.js';
import { entry, ledgerSuite, localDate, seed, shown } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

const sheetTitle = (page) => page.$eval('#entry-dlg', (d) => (d.open ? document.querySelector('#entry-title').textContent : null));
const shownDay = (page) => page.textContent('#day-h .d-main');

/** Escape closes the sheet; Chromium moves the focus out of it a moment later. */
async function escapeSheet(page) {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#entry-dlg').contains(document.activeElement));
}

test('"+", "=", "-" and "_" open the sheet, also from the day picker', async () => {
  const { page, errors } = await suite.open();
  const cases = [
    ['+', null, 'Money in'],
    ['=', null, 'Money in'],
    ['-', null, 'Money out'],
    ['_', null, 'Money out'],
    ['+', '#day-input', 'Money in'],
    ['-', '#day-input', 'Money out'],
  ];
  for (const [key, focus, title] of cases) {
    if (focus) await page.focus(focus);
    await page.keyboard.press(key);
    assert.equal(await sheetTitle(page), title, `${key} from ${focus ?? 'the page'}`);
    assert.equal(await page.inputValue('#f-amt'), '', 'the key is not typed into the sheet');
    await escapeSheet(page);
  }
  assert.deepEqual(errors, []);
});

test('the shortcuts do nothing with Ctrl, Alt or Meta held, over a dialog or the lock, or in another field', async () => {
  const { page, errors } = await suite.open();
  const openAsk = () => page.evaluate(() => import('/js/app.js').then((app) => void app.ask({ title: 'Q' })));
  const showLock = () => page.evaluate(() => (document.querySelector('#lock').hidden = false));
  const hideLock = () => page.evaluate(() => (document.querySelector('#lock').hidden = true));
  // [case, keys pressed, set-up, clean-up]
  const cases = [
    ['Ctrl held', ['Control+Shift+Equal', 'Control+Minus'], null, null],
    ['Alt held', ['Alt+Equal', 'Alt+Minus'], null, null],
    ['Meta held', ['Meta+Equal', 'Meta+Minus'], null, null],
    ['a dialog open', ['+', '-'], openAsk, () => page.keyboard.press('Escape')],
    ['the lock showing', ['+', '-', 'ArrowLeft'], showLock, hideLock],
    ['the focus in the book picker', ['+', '-'], () => page.focus('#book-select'), null],
  ];
  const day = await shownDay(page);
  for (const [name, keys, setUp, cleanUp] of cases) {
    await setUp?.();
    for (const key of keys) await page.keyboard.press(key);
    assert.equal(await sheetTitle(page), null, name);
    await cleanUp?.();
  }
  assert.equal(await shownDay(page), day);
  assert.deepEqual(errors, []);
});

test('arrow keys move the shown day only on the day view and not from the day picker', async () => {
  const { page, errors } = await suite.open();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await shownDay(page), shown(localDate(-2)));
  await page.keyboard.press('ArrowRight');
  assert.equal(await shownDay(page), shown(localDate(-1)));

  await page.focus('#day-input');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await shownDay(page), shown(localDate(-1)));

  await page.click('.xp-card.in');
  await page.keyboard.press('ArrowRight');
  await page.click('[data-action="back-day"]');
  assert.equal(await shownDay(page), shown(localDate(-1)));
  assert.deepEqual(errors, []);
});

test('the day picker sets the shown day and keeps the focus', async () => {
  const { page, errors } = await suite.open();
  await page.fill('#day-input', '2024-02-29');
  assert.equal(await shownDay(page), '29-02-2024');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'day-input');
  assert.deepEqual(errors, []);
});

/**
 * Drags across row `id` from its centre by (dx, dy) with real pointer events. The row itself
 * is measured: its main button may still be sliding from an earlier swipe.
 */
async function drag(page, id, dx, dy = 0, { release = true } = {}) {
  const box = await page.locator(`.entry[data-id="${id}"]`).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 10 });
  if (release) await page.mouse.up();
}
const rowState = (page, id) =>
  page.$eval(`.entry[data-id="${id}"]`, (row) => ({
    open: row.classList.contains('open'),
    dragging: row.classList.contains('dragging'),
    delTab: row.querySelector('.e-del').tabIndex,
  }));
const CLOSED = { open: false, dragging: false, delTab: -1 };
const OPEN = { open: true, dragging: false, delTab: 0 };

test('a row swiped past 56 px opens its Delete button; shorter swipes spring back; the ending click opens nothing', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 400, height: 800 } });
  await seed(page, {
    settings: { accountBannerOff: true },
    entries: [
      entry({ id: 'a', createdAt: '2025-01-01T12:00:00.000Z' }),
      entry({ id: 'b', createdAt: '2025-01-01T11:00:00.000Z' }),
    ],
  });
  // [swipe, start open, dx, dy, state afterwards]
  const cases = [
    ['40 px left', false, -40, 0, CLOSED],
    ['60 px left', false, -60, 0, OPEN],
    ['50 px right on an open row', true, 50, 0, CLOSED],
    ['20 px right and 15 px down', false, 20, 15, CLOSED],
    ['200 px left', false, -200, 0, OPEN],
  ];
  for (const [name, startOpen, dx, dy, after] of cases) {
    if (startOpen) await drag(page, 'a', -80);
    assert.equal((await rowState(page, 'a')).open, startOpen, name);
    await drag(page, 'a', dx, dy);
    assert.deepEqual(await rowState(page, 'a'), after, name);
    const isSwipe = Math.abs(dx) > 12 && Math.abs(dx) > 1.5 * Math.abs(dy);
    // a press that never became a swipe clicks as usual: the sheet opens on the entry
    assert.equal(await sheetTitle(page), isSwipe ? null : 'Edit entry', name);
    if (!isSwipe) await escapeSheet(page);
    await page.mouse.click(5, 300); // a press outside the rows closes every open row
    assert.deepEqual(await rowState(page, 'a'), CLOSED, `${name}: closed again`);
  }

  // while dragging, the row follows the pointer and holds at -140 px
  await drag(page, 'a', -200, 0, { release: false });
  assert.deepEqual(await page.$eval('.entry[data-id="a"]', (r) => [r.className, r.querySelector('.e-main').style.transform]), [
    'entry dragging',
    'translateX(-140px)',
  ]);
  await page.mouse.up();
  assert.equal(await page.$eval('.entry[data-id="a"] .e-main', (b) => b.style.transform), '');

  // a second row's press closes the first
  await drag(page, 'b', -70, 0, { release: false });
  assert.deepEqual(await rowState(page, 'a'), CLOSED);
  await page.mouse.up();
  assert.deepEqual(await rowState(page, 'b'), OPEN);
  assert.deepEqual(errors, []);
});

test('the revealed Delete button is reachable with Tab and deletes the entry with an Undo toast', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 400, height: 800 } });
  await seed(page, { settings: { accountBannerOff: true }, entries: [entry({ id: 'a', amount: 2500 })] });
  await drag(page, 'a', -60);
  await page.focus('[data-action="add-out"]');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'e-del');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.entry', { state: 'detached' });
  assert.deepEqual(await readStore(page, 'entries'), []);
  assert.equal(await page.textContent('#toast span'), 'Deleted ₹25 · Food');
  assert.equal(await sheetTitle(page), null);
  assert.deepEqual(errors, []);
});

test('close buttons, Cancel and a tap on the backdrop close the sheet without saving', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 800, height: 700 } });
  for (const close of [
    () => page.click('#entry-dlg .sheet-head [data-close]'),
    () => page.click('#entry-dlg .sheet-actions [data-close]'),
    () => page.mouse.click(5, 5),
  ]) {
    await page.click('[data-action="add-in"]');
    await page.fill('#f-amt', '10');
    await close();
    assert.equal(await sheetTitle(page), null);
  }
  assert.deepEqual(await readStore(page, 'entries'), []);
  assert.deepEqual(errors, []);
});
