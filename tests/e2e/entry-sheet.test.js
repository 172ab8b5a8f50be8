// The entry sheet in Chromium: recording money in and out from the day view, the sheet's
// checks, party and note rules, editing, delete and mark paid with their Undo, and the
// address shortcuts that open the sheet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore, waitUntil } from './harness.js';
import { entry, figure, ledgerSuite, localDate, seed, shown, texts } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

const FIELD_ORDER = ['id', 'bookId', 'createdAt', 'type', 'amount', 'category', 'mode', 'date', 'partyId', 'khata', 'note', 'status', 'updatedAt'];
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

const chipChecked = (page, group) => page.$eval(`#entry-form input[name="${group}"]:checked`, (r) => r.value).catch(() => null);
const pickChip = (page, group, name) => page.click(`#f-${group} .chip:has(input[value="${name}"])`);
const toastMsg = (page) => page.textContent('#toast span');

/** Fake time that moves only when the test moves it, so Undo toasts never run out. */
async function stopClock(page) {
  await page.clock.install();
  await page.reload();
  await page.waitForSelector('#day-h');
  await page.clock.pauseAt(Date.now() + 60_000);
}

test('a user records money in and money out from the day view with a sum, a new party and a note', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  const today = localDate();

  await page.click('[data-action="add-in"]');
  await page.waitForSelector('#entry-dlg[open]');
  assert.equal(await page.textContent('#entry-title'), 'Money in');
  assert.equal(await page.inputValue('#f-date'), today);
  assert.equal(await chipChecked(page, 'mode'), 'Cash');
  assert.equal(await chipChecked(page, 'cat'), 'Sales');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-amt');
  await page.fill('#f-amt', '120+45*2');
  assert.equal(await page.textContent('#f-amt-hint'), '= ₹210');
  await pickChip(page, 'cats', 'Salary');
  await pickChip(page, 'modes', 'UPI');
  assert.equal(await page.isVisible('#f-khata-wrap'), false);
  await page.fill('#f-party', 'Ravi Traders');
  assert.equal(await page.isChecked('#f-khata'), true);
  await page.fill('#f-note', '  advance for May  ');
  await page.click('#f-save');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
  assert.equal(await toastMsg(page), 'Saved: +₹210 · Salary');

  await page.click('[data-action="add-out"]');
  assert.equal(await page.textContent('#entry-title'), 'Money out');
  assert.equal(await chipChecked(page, 'mode'), 'Cash');
  assert.equal(await chipChecked(page, 'cat'), 'Food');
  await page.fill('#f-amt', '99.5');
  await page.press('#f-amt', 'Enter');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
  assert.equal(await toastMsg(page), 'Saved: −₹99.50 · Food');

  assert.equal(await figure(page, 'in'), '₹210');
  assert.equal(await figure(page, 'out'), '₹99.50');
  assert.equal(await figure(page, 'closing'), '₹110.50');
  assert.deepEqual(await texts(page, '.entries .e-cat'), ['Food', 'Salary khata']);
  assert.deepEqual(await texts(page, '.entries .e-meta'), ['Cash', 'UPI · Ravi Traders · advance for May']);

  const [party] = await readStore(page, 'parties');
  assert.deepEqual(Object.keys(party), ['id', 'bookId', 'name', 'createdAt', 'updatedAt']);
  assert.equal(party.name, 'Ravi Traders');
  // the clock stands still, so both share their time stamps: money in first
  const stored = (await readStore(page, 'entries')).sort((a, b) => a.type.localeCompare(b.type));
  for (const rec of stored) {
    assert.deepEqual(Object.keys(rec), FIELD_ORDER);
    assert.match(rec.createdAt, TIMESTAMP);
    assert.match(rec.updatedAt, TIMESTAMP);
    assert.ok(rec.updatedAt >= rec.createdAt);
  }
  const strip = ({ id, createdAt, updatedAt, ...rest }) => rest;
  assert.deepEqual(stored.map(strip), [
    { bookId: 'book-personal', type: 'in', amount: 21000, category: 'Salary', mode: 'UPI', date: today, partyId: party.id, khata: true, note: 'advance for May', status: 'paid' },
    { bookId: 'book-personal', type: 'out', amount: 9950, category: 'Food', mode: 'Cash', date: today, partyId: null, khata: false, note: '', status: 'paid' },
  ]);

  // the remembered mode preselects next time, also after a reload
  await page.click('[data-action="add-in"]');
  assert.equal(await chipChecked(page, 'mode'), 'UPI');
  await page.reload();
  await page.waitForSelector('#day-h');
  await page.click('[data-action="add-in"]');
  assert.equal(await chipChecked(page, 'mode'), 'UPI');
  assert.deepEqual(await page.$$eval('#party-list option', (os) => os.map((o) => o.value)), ['Ravi Traders']);
  assert.deepEqual(errors, []);
});

test('the sheet refuses what it cannot store, says why and stores nothing', async () => {
  const { page, errors } = await suite.open();
  // [case, amount typed, prepare, message, focused field after the save]
  const noCategory = () => page.$$eval('#entry-form input[name="cat"]', (rs) => rs.forEach((r) => (r.checked = false)));
  const noDate = () => page.fill('#f-date', '');
  const cases = [
    ['an empty amount', '', null, 'Enter an amount more than 0.', 'f-amt'],
    ['an unreadable amount', 'abc', null, 'Enter an amount more than 0.', 'f-amt'],
    ['a zero amount', '0', null, 'Enter an amount more than 0.', 'f-amt'],
    ['a negative sum', '5-10', null, 'Enter an amount more than 0.', 'f-amt'],
    ['one paisa more than the largest amount', '100000000000.01', null, 'That amount is too large.', 'f-amt'],
    ['no category', '10', noCategory, 'Pick a category.', 'f-note'],
    ['a malformed date', '10', noDate, 'Pick a date.', 'f-date'],
  ];
  for (const [name, amount, prepare, message, focused] of cases) {
    await page.click('[data-action="add-out"]');
    await page.fill('#f-amt', amount);
    await prepare?.();
    await page.fill('#f-note', 'x');
    await page.press('#f-note', 'Enter');
    assert.equal(await page.textContent('#f-err'), message, name);
    assert.equal(await page.evaluate(() => document.activeElement.id), focused, name);
    assert.equal(await page.isVisible('#entry-dlg'), true, name);
    assert.equal(await page.inputValue('#f-amt'), amount, `${name}: the sheet keeps what was typed`);
    assert.deepEqual(await readStore(page, 'entries'), [], name);
    await page.keyboard.press('Escape');
  }
  // exactly 10^13 paise is accepted; reopening empties the error line
  await page.click('[data-action="add-out"]');
  assert.equal(await page.textContent('#f-err'), '');
  await page.fill('#f-amt', '100000000000');
  await page.press('#f-amt', 'Enter');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
  assert.deepEqual((await readStore(page, 'entries')).map((e) => e.amount), [1e13]);
  assert.equal(await figure(page, 'out'), '₹1,00,00,00,00,000');
  assert.deepEqual(errors, []);
});

test('party names match ignoring case and blanks and are cut at 60; notes are trimmed and cut at 200', async () => {
  const { page, errors } = await suite.open();
  await seed(page, { parties: [{ id: 'p1', bookId: 'book-personal', name: 'Corner Shop', createdAt: '2025-01-01T00:00:00.000Z' }] });
  const long = 'Sharma General and Provision Store of the Old Market Road No 7'; // 63 characters
  // [party typed, khata box, note set, stored partyId (null, 'p1' or 'new'), khata, note, new party name]
  const cases = [
    ['  corner   SHOP ', true, '  tea  ', 'p1', true, 'tea', null],
    ['Corner Shop', false, '', 'p1', false, '', null],
    ['', true, 'n'.repeat(250), null, false, 'n'.repeat(200), null],
    [long, true, '', 'new', true, '', long.slice(0, 60)],
  ];
  for (const [typed, khata, note, partyId, storedKhata, storedNote, newName] of cases) {
    const before = new Set((await readStore(page, 'entries')).map((e) => e.id));
    await page.click('[data-action="add-out"]');
    await page.fill('#f-amt', '10');
    await page.fill('#f-party', typed);
    await page.setChecked('#f-khata', khata, { force: true });
    await page.$eval('#f-note', (el, v) => (el.value = v), note); // past the field's own length limit
    await page.click('#f-save');
    await page.waitForSelector('#entry-dlg', { state: 'hidden' });
    const rec = (await readStore(page, 'entries')).find((e) => !before.has(e.id));
    const parties = await readStore(page, 'parties');
    const made = parties.filter((p) => p.id !== 'p1');
    assert.deepEqual(made.map((p) => p.name), newName ? [newName] : [], `party for "${typed}"`);
    assert.equal(rec.partyId, partyId === 'new' ? made[0].id : partyId, `partyId for "${typed}"`);
    assert.equal(rec.khata, storedKhata, `khata for "${typed}"`);
    assert.equal(rec.note, storedNote);
  }
  assert.deepEqual(errors, []);
});

test('editing keeps id, book and creation time, and a new date moves the day view to it', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  const original = entry({ id: 'ed', amount: 10000, createdAt: '2025-02-01T09:00:00.000Z', note: 'lunch' });
  await seed(page, { entries: [original, entry({ id: 'gone', category: 'Snacks', mode: 'Cheque' })] });

  await page.click('.e-main[data-id="gone"]');
  assert.equal(await page.textContent('#entry-title'), 'Edit entry');
  assert.deepEqual(await page.$$eval('#f-cats .chip input', (rs) => rs.slice(0, 2).map((r) => [r.value, r.checked])), [
    ['Snacks', true],
    ['Food', false],
  ]);
  assert.equal(await chipChecked(page, 'mode'), null);
  await page.keyboard.press('Escape');

  await page.click('.e-main[data-id="ed"]');
  assert.equal(await page.isVisible('#f-delete'), true);
  assert.equal(await page.isVisible('#f-again'), false);
  assert.equal(await page.inputValue('#f-amt'), '100');
  assert.equal(await page.inputValue('#f-note'), 'lunch');
  await page.fill('#f-amt', '150.5');
  await page.fill('#f-date', localDate(-1));
  await page.click('#f-save');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });

  assert.equal(await toastMsg(page), `Updated: −₹150.50 · Food · ${shown(localDate(-1))}`);
  assert.equal(await page.textContent('#day-h .d-main'), shown(localDate(-1)));
  assert.deepEqual(await page.$$eval('.entries > li', (ls) => ls.map((l) => l.dataset.id)), ['ed']);
  const stored = (await readStore(page, 'entries')).find((e) => e.id === 'ed');
  assert.deepEqual(withoutUpdated(stored), { ...withoutUpdated(original), amount: 15050, date: localDate(-1) });
  assert.ok(stored.updatedAt > original.createdAt);
  assert.deepEqual(errors, []);
});

function withoutUpdated({ updatedAt, ...rest }) {
  return rest;
}

test('editing an entry without a mode shows none chosen and stores "Cash"; a new entry takes the last mode', async () => {
  const { page, errors } = await suite.open();
  const { mode, ...missing } = entry({ id: 'missing' });
  await seed(page, { entries: [entry({ id: 'blank', mode: '' }), missing], settings: { lastMode: { in: 'UPI', out: 'Card' } } });

  await page.click('[data-action="add-out"]');
  assert.equal(await chipChecked(page, 'mode'), 'Card', 'a new entry');
  await page.keyboard.press('Escape');
  for (const id of ['blank', 'missing']) {
    await page.click(`.e-main[data-id="${id}"]`);
    assert.equal(await chipChecked(page, 'mode'), null, id);
    await page.click('#f-save');
    await page.waitForSelector('#entry-dlg', { state: 'hidden' });
    assert.equal((await readStore(page, 'entries')).find((e) => e.id === id).mode, 'Cash', id);
  }
  assert.deepEqual(errors, []);
});

test('the sheet opens at its title every time, however far the last one was scrolled (390 × 844)', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 390, height: 844 } });
  await seed(page, { entries: [entry({ id: 'ed', note: 'lunch' })] });
  const sheet = page.locator('#entry-dlg');

  /** Scrolls the open sheet with the mouse wheel to its end, where the note field is. */
  const scrollToEnd = async () => {
    const box = await sheet.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 100);
    await page.mouse.wheel(0, 3000);
    await page.waitForFunction(() => {
      const d = document.querySelector('#entry-dlg');
      return d.scrollTop > 0 && d.scrollTop >= d.scrollHeight - d.clientHeight - 1;
    });
  };
  /** Where the open sheet stands: its offset, and whether its title is inside it. */
  const top = () =>
    page.evaluate(() => {
      const d = document.querySelector('#entry-dlg');
      return { scrollTop: d.scrollTop, title: document.querySelector('#entry-title').getBoundingClientRect().top >= d.getBoundingClientRect().top };
    });
  const AT_TOP = { scrollTop: 0, title: true };

  await page.click('[data-action="add-out"]');
  assert.ok(await sheet.evaluate((d) => d.scrollHeight > d.clientHeight + 100), 'the sheet is taller than the screen');
  await page.fill('#f-amt', '25');
  await scrollToEnd();
  await page.fill('#f-note', 'chai');
  await page.click('#f-save');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });

  await page.click('[data-action="add-out"]');
  assert.deepEqual(await top(), AT_TOP, 'Money out after a save from the note field');
  await scrollToEnd();
  await page.keyboard.press('Escape');
  await page.click('.e-main[data-id="ed"]');
  assert.deepEqual(await top(), AT_TOP, 'Edit after a sheet closed at its end');
  await scrollToEnd();
  await page.keyboard.press('Escape');

  await page.click('[data-action="add-in"]');
  assert.deepEqual(await top(), AT_TOP, 'Money in');
  await page.fill('#f-amt', '40');
  await scrollToEnd();
  await page.click('#f-again');
  await page.waitForFunction(() => document.querySelector('#f-amt').value === '');
  assert.deepEqual(await top(), AT_TOP, 'the next entry of Save & add another');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-amt');
  assert.deepEqual(errors, []);
});

test('a deleted entry comes back whole with Undo', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  const original = entry({ id: 'del', amount: 4500, category: 'Fuel', partyId: null, note: 'petrol' });
  await seed(page, { entries: [original] });
  await page.click('.e-main[data-id="del"]');
  await page.click('#f-delete');
  await page.waitForSelector('.entries', { state: 'detached' });
  assert.equal(await page.isVisible('#entry-dlg'), false);
  assert.deepEqual(await readStore(page, 'entries'), []);
  assert.equal(await toastMsg(page), 'Deleted ₹45 · Fuel');
  await page.click('#toast button:text("Undo")');
  await page.waitForSelector('.e-main[data-id="del"]');
  const [back] = await readStore(page, 'entries');
  assert.deepEqual(withoutUpdated(back), withoutUpdated(original));
  assert.equal(await figure(page, 'out'), '₹45');
  assert.deepEqual(errors, []);
});

test('mark paid dates an expected entry today and keeps its due date; Undo restores it; expected never counts', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  const due = localDate(-3);
  const original = entry({ id: 'xp', type: 'in', amount: 30000, category: 'Sales', date: due, status: 'expected' });
  await seed(page, { entries: [original, entry({ id: 'xp2', date: localDate(-5), amount: 700, status: 'expected' })] });
  assert.deepEqual([await figure(page, 'opening'), await figure(page, 'in'), await figure(page, 'closing')], ['₹0', '₹0', '₹0']);

  await page.click('.xp-card.in');
  await page.click('#view-expected .mark-paid[data-id="xp"]');
  await page.waitForSelector('#view-expected [data-id="xp"]', { state: 'detached' });
  assert.equal(await toastMsg(page), 'Marked paid today: +₹300 · Sales');
  let stored = (await readStore(page, 'entries')).find((e) => e.id === 'xp');
  assert.deepEqual([stored.status, stored.date, stored.dueDate], ['paid', localDate(), due]);
  assert.equal(Object.keys(stored).at(-1), 'dueDate');

  await page.click('[data-action="back-day"]');
  assert.equal(await figure(page, 'in'), '₹300');
  await page.click('#toast button:text("Undo")');
  await page.waitForSelector('.entries', { state: 'detached' });
  stored = (await readStore(page, 'entries')).find((e) => e.id === 'xp');
  assert.deepEqual(withoutUpdated(stored), withoutUpdated(original));
  assert.equal(await figure(page, 'in'), '₹0');
  assert.equal(await figure(page, 'closing'), '₹0');
  assert.deepEqual(errors, []);
});

test('an Undo after opening another book puts the entry back in its own book only', async () => {
  // [what is undone, how it is done]
  const cases = [
    ['a delete', async (page) => {
      await page.click('.e-main[data-id="a"]');
      await page.click('#f-delete');
    }],
    ['a mark paid', (page) => page.click('#view-day .mark-paid[data-id="x"]')],
  ];
  for (const [name, act] of cases) {
    const { page, context, errors } = await suite.open();
    await stopClock(page);
    await page.evaluate(async () => {
      const db = await import('/js/db.js');
      await db.put('books', { id: 'shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
    });
    await seed(page, { entries: [entry({ id: 'a' }), entry({ id: 'x', status: 'expected' })] });
    await act(page);
    await page.selectOption('#book-select', 'shop');
    await page.waitForSelector('#view-day .empty');
    await page.click('#toast button:text("Undo")');
    await waitUntil(page, async () => {
      const db = await import('/js/db.js');
      const all = await db.getAll('entries');
      return all.length === 2 && all.every((e) => e.status === (e.id === 'x' ? 'expected' : 'paid'));
    });
    assert.deepEqual(await page.$$eval('#view-day [data-id]', (els) => els.map((el) => el.dataset.id)), [], name);
    await page.selectOption('#book-select', 'book-personal');
    await page.waitForSelector('.entries .e-main[data-id="a"]');
    assert.deepEqual(await page.$$eval('#view-day .xp-list .e-main', (els) => els.map((el) => el.dataset.id)), ['x'], name);
    assert.deepEqual(errors, [], name);
    await context.close();
  }
});

test('the sheet presets its date by where it opens, switches categories with the type and adds another', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  await seed(page, { entries: [entry({ id: 'old', type: 'in', category: 'Rent', date: '2020-01-01' })] });

  // the day view's shown day; the expected view: today for paid, today + 7 for expected
  await page.click('[data-action="day-prev"]');
  await page.keyboard.press('+');
  assert.equal(await page.inputValue('#f-date'), localDate(-1));
  await page.keyboard.press('Escape');
  await page.click('.xp-card.in');
  await page.click('[data-action="add-exp-in"]');
  assert.deepEqual(
    [await page.inputValue('#f-date'), await page.textContent('#f-date-label'), await chipChecked(page, 'status'), await page.isVisible('#f-status-hint')],
    [localDate(7), 'Due date', 'expected', true],
  );
  await page.click('#f-status label:has(input[value="paid"])');
  assert.deepEqual([await page.inputValue('#f-date'), await page.textContent('#f-date-label')], [localDate(7), 'Date']);
  await page.keyboard.press('Escape');
  await page.click('[data-action="back-day"]');
  await page.click('[data-action="day-today"]');

  // most used first; a category of the new type's kind stays chosen, others give way
  await page.click('[data-action="add-out"]');
  await pickChip(page, 'cats', 'Food');
  await page.click('#f-type .seg-in');
  assert.equal(await page.textContent('#entry-title'), 'Money in');
  assert.equal(await page.getAttribute('#entry-dlg', 'data-type'), 'in');
  assert.deepEqual(await page.$$eval('#f-cats input', (rs) => rs.map((r) => r.value)), ['Rent', 'Sales', 'Salary', 'Settlement', 'Other']);
  assert.equal(await chipChecked(page, 'cat'), 'Rent');
  await pickChip(page, 'cats', 'Salary');
  await page.click('#f-type .seg-out');
  assert.equal(await chipChecked(page, 'cat'), 'Salary');

  // Save & add another keeps type, status, category, mode, date and khata box
  await pickChip(page, 'modes', 'Card');
  await page.fill('#f-amt', '40');
  await page.fill('#f-party', 'Asha');
  await page.fill('#f-note', 'tiffin');
  await page.setChecked('#f-khata', false);
  await page.click('#f-again');
  await page.waitForFunction(() => document.querySelector('#f-amt').value === '');
  assert.equal(await page.isVisible('#entry-dlg'), true);
  assert.deepEqual(
    [await chipChecked(page, 'type'), await chipChecked(page, 'status'), await chipChecked(page, 'cat'), await chipChecked(page, 'mode')],
    ['out', 'paid', 'Salary', 'Card'],
  );
  assert.deepEqual([await page.inputValue('#f-party'), await page.inputValue('#f-note'), await page.isChecked('#f-khata')], ['', '', false]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-amt');
  await page.fill('#f-amt', '2,000');
  await page.click('#f-save');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
  const made = (await readStore(page, 'entries')).filter((e) => e.id !== 'old').map((e) => [e.amount, e.category, e.mode, e.khata]);
  assert.deepEqual(made.sort(), [[200000, 'Salary', 'Card', false], [4000, 'Salary', 'Card', false]]);
  assert.deepEqual(errors, []);
});

test('the address shortcut opens the sheet and is cut back to the path', async () => {
  // [query, sheet title or null, address afterwards keeps the query]
  const cases = [
    ['?add=out#top', 'Money out', false],
    ['?add=in', 'Money in', false],
    ['?add=zzz', null, false],
    ['?add=', null, true],
  ];
  for (const [query, title, kept] of cases) {
    const { page, context, errors } = await suite.open({ path: query });
    if (title) {
      await page.waitForSelector('#entry-dlg[open]');
      assert.equal(await page.textContent('#entry-title'), title, query);
      assert.equal(await chipChecked(page, 'type'), title === 'Money in' ? 'in' : 'out');
    } else {
      assert.equal(await page.isVisible('#entry-dlg'), false, query);
    }
    assert.equal(page.url(), suite.server.url + (kept ? query : ''), query);
    assert.deepEqual(errors, [], query);
    await context.close();
  }
});
