// Failures the user must see, in Chromium: a store write that fails (a full disk, or the
// store closed under the page) shows what failed and why, stores nothing half-made, leaves
// the screen as the store has it, and the page goes on working.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, ledgerSuite, localDate, seed } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

// Wraps the platform's put so a test can make writes to one store fail as a full disk does.
const FULL_DISK = () => {
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (...args) {
    if (globalThis.failPutsOf === this.name) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    return put.apply(this, args);
  };
};

/** Reads a store without the page's module, whose connection a test may have closed. */
function rawStore(page, store) {
  return page.evaluate(
    (name) =>
      new Promise((res, rej) => {
        const open = indexedDB.open('dayfold');
        open.onerror = () => rej(open.error);
        open.onsuccess = () => {
          const req = open.result.transaction(name).objectStore(name).getAll();
          req.onsuccess = () => {
            open.result.close();
            res(req.result);
          };
        };
      }),
    store,
  );
}

const toastText = (page) => page.textContent('#toast span');

/** Hides the toast, does `act`, and gives the text of the toast it brings up. */
async function toastAfter(page, act) {
  await page.evaluate(() => (document.querySelector('#toast').hidden = true));
  await act();
  await page.waitForFunction(() => !document.querySelector('#toast').hidden);
  return toastText(page);
}

test('a save that meets a full disk says so, stores nothing, and the next save works', async () => {
  const { page, errors } = await suite.open({ initScript: FULL_DISK });
  const logged = [];
  page.on('console', (m) => m.type() === 'error' && logged.push(m.text()));

  await page.evaluate(() => (globalThis.failPutsOf = 'entries'));
  await page.click('[data-action="add-out"]');
  await page.fill('#f-amt', '250');
  await page.fill('#f-party', 'Corner Shop');
  await page.press('#f-amt', 'Enter');
  const message = 'Could not save the entry: this device has no storage space left.';
  await page.waitForFunction((m) => document.querySelector('#f-err').textContent === m, message);
  assert.equal(await toastText(page), message);
  assert.equal(await page.isVisible('#entry-dlg'), true, 'the sheet stays open with what was typed');
  assert.equal(await page.inputValue('#f-amt'), '250');
  assert.deepEqual(await rawStore(page, 'entries'), []);
  assert.deepEqual(await rawStore(page, 'outbox'), []);
  assert.deepEqual(await page.evaluate(async () => (await import('/js/app.js')).S.entries), []);
  assert.equal(await page.textContent('[data-k="out"]'), '₹0');
  assert.ok(logged.some((t) => t.includes('Could not save the entry')), 'the error is logged');

  await page.evaluate(() => (globalThis.failPutsOf = null));
  await page.press('#f-amt', 'Enter');
  await page.waitForSelector('#entry-dlg', { state: 'hidden' });
  assert.equal(await toastText(page), 'Saved: −₹250 · Food');
  assert.equal((await rawStore(page, 'entries')).length, 1);
  assert.equal(await page.textContent('[data-k="out"]'), '₹250');
  assert.deepEqual(errors, [], 'no failure went uncaught');
});

test('actions on a store closed under the page say what failed and leave the screen as stored', async () => {
  const { page, errors } = await suite.open();
  const today = localDate();
  await seed(page, {
    entries: [entry({ id: 'paid', amount: 5000 }), entry({ id: 'xp', type: 'in', status: 'expected', date: today, amount: 7000 })],
  });
  await page.evaluate(async () => (await (await import('/js/db.js')).openDB()).close());

  // [what the user does, the message's start]
  const cases = [
    [() => page.click('.xp-item [data-action="mark-paid"]'), 'Could not mark the entry paid: '],
    [
      async () => {
        await page.click('.entry [data-action="edit"]');
        await page.click('#f-delete');
      },
      'Could not delete the entry: ',
    ],
    [
      async () => {
        await page.click('[data-action="add-in"]');
        await page.fill('#f-amt', '10');
        await page.click('#f-save');
      },
      'Could not save the entry: ',
    ],
  ];
  for (const [act, start] of cases) {
    const msg = await toastAfter(page, act);
    assert.ok(msg.startsWith(start) && msg.length > start.length + 3, `${start}… with a reason, got "${msg}"`);
    if (await page.isVisible('#entry-dlg')) await page.keyboard.press('Escape');
    // the day still shows what the store holds
    assert.equal(await page.textContent('[data-k="out"]'), '₹50');
    assert.equal(await page.textContent('[data-k="in"]'), '₹0');
    assert.equal(await page.locator('.xp-item').count(), 1);
  }
  const stored = await rawStore(page, 'entries');
  assert.deepEqual(stored.map((e) => [e.id, e.status]).sort(), [['paid', 'paid'], ['xp', 'expected']]);

  // the page keeps working: days move, tabs switch
  await page.click('[data-action="day-prev"]');
  assert.equal(await page.isVisible('[data-action="day-today"]'), true);
  await page.click('.tabs [data-view="more"]');
  assert.equal(await page.$eval('#view-more', (el) => el.hidden), false);
  assert.deepEqual(errors, [], 'no failure went uncaught');
});

test('backups and exports on a store closed under the page say which of them failed', async () => {
  const { page, errors } = await suite.open();
  await seed(page, { entries: [entry({ id: 'paid', amount: 5000 })] });
  await page.click('.tabs [data-view="more"]');
  await page.waitForSelector('#view-more .v-title');
  await page.evaluate(async () => (await (await import('/js/db.js')).openDB()).close());

  // [the More screen's button, the message's start]
  const cases = [
    ['backup', 'Could not save the backup: '],
    ['export-csv-all', 'Could not export the CSV file: '],
  ];
  for (const [action, start] of cases) {
    const msg = await toastAfter(page, () => page.click(`#view-more [data-action="${action}"]`));
    assert.ok(msg.startsWith(start) && msg.length > start.length + 3, `${start}… with a reason, got "${msg}"`);
  }
  assert.equal(await page.textContent('[data-k="last-backup"]'), 'never', 'no backup is recorded');
  assert.deepEqual(errors, [], 'no failure went uncaught');
});

test('a PIN change or turn-off that cannot be stored leaves the PIN as stored, on screen too', async () => {
  const { page, errors } = await suite.open();
  const settingsPin = () => page.evaluate(async () => (await import('/js/app.js')).S.settings.pin);
  const pinLine = () => page.textContent('#view-more .setlist-row small');
  await page.click('.tabs [data-view="more"]');
  await page.click('#view-more [data-action="pin-set"]');
  await page.fill('#a-pin', '4826');
  await page.fill('#a-pin2', '4826');
  await page.click('#ask-actions button[value="ok"]');
  await page.waitForFunction(() => document.querySelector('#view-more .setlist-row small')?.textContent.startsWith('On'));
  const stored = (await rawStore(page, 'settings')).find((r) => r.key === 'pin').value;
  await page.evaluate(async () => (await (await import('/js/db.js')).openDB()).close());

  // [what the user does, the message's start]
  const cases = [
    [
      async () => {
        await page.click('#view-more [data-action="pin-set"]');
        await page.fill('#a-pin', '1111');
        await page.fill('#a-pin2', '1111');
        await page.click('#ask-actions button[value="ok"]');
      },
      'Could not save the PIN: ',
    ],
    [
      async () => {
        await page.click('#view-more [data-action="pin-off"]');
        await page.click('#ask-actions button[value="ok"]');
      },
      'Could not turn off the PIN: ',
    ],
  ];
  for (const [act, start] of cases) {
    const msg = await toastAfter(page, act);
    assert.ok(msg.startsWith(start), `${start}…, got "${msg}"`);
    assert.deepEqual(await settingsPin(), stored, `${start}the page keeps the stored PIN`);
    assert.equal(await pinLine(), 'On: asked when the app opens.');
  }
  assert.deepEqual(errors, [], 'no failure went uncaught');
});
