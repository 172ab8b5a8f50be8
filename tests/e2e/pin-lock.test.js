// The app PIN in Chromium on playwright's fake clock: setting it (refused PINs, salts and
// hashes), the lock at start and after a minute hidden, wrong tries and the 30 s wait,
// Forgot PIN, turning it off, and that nothing behind the lock can be reached.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readStore } from './harness.js';
import { entry, ledgerSuite, seed } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

const PIN = '4826';

/** A started page whose clock moves only when the test moves it. */
async function openOnClock(opts) {
  const p = await suite.open(opts);
  await p.page.clock.install();
  await p.page.reload();
  await p.page.waitForSelector('#main');
  await p.page.clock.pauseAt(Date.now() + 60_000);
  return p;
}

const pinRow = async (page) => (await readStore(page, 'settings')).find((r) => r.key === 'pin')?.value;
const toastText = (page) => page.$eval('#toast', (t) => (t.hidden ? null : t.querySelector('span').textContent));
const lockShown = (page) => page.$eval('#lock', (l) => !l.hidden);
const lockError = (page) => page.textContent('#lock-err');

/** Sets the PIN through the More screen's dialog; gives the toast. */
async function setPin(page, pin, again = pin) {
  await page.click('.tabs [data-view="more"]');
  await page.click('#view-more [data-action="pin-set"]');
  await page.fill('#a-pin', pin);
  await page.fill('#a-pin2', again);
  await page.click('#ask-actions button[value="ok"]');
  await page.waitForFunction(() => !document.querySelector('#toast').hidden);
  return toastText(page);
}

/** One try on the lock screen; resolves when the page has answered it. */
async function tryPin(page, pin) {
  await page.$eval('#lock-err', (e) => (e.textContent = ''));
  await page.fill('#lock-pin', pin);
  await page.press('#lock-pin', 'Enter');
  await page.waitForFunction(() => document.querySelector('#lock').hidden || document.querySelector('#lock-err').textContent);
  return (await lockShown(page)) ? lockError(page) : 'unlocked';
}

/** The page is hidden for `ms` on the fake clock, then shown again. */
async function hideFor(page, ms) {
  const visibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await visibility('hidden');
  await page.clock.runFor(ms);
  await visibility('visible');
}

test('refused PINs and a mismatch change nothing; each save makes a new salt and hash', async () => {
  const { page, context, errors } = await suite.open();
  const refused = [
    ['123', '123', 'PIN must be 4 to 8 digits.'],
    ['12a4', '12a4', 'PIN must be 4 to 8 digits.'],
    ['12 4', '12 4', 'PIN must be 4 to 8 digits.'],
    [' 1234', ' 1234', 'PIN must be 4 to 8 digits.'],
    ['１２３４', '１２３４', 'PIN must be 4 to 8 digits.'], // digits, but not ASCII ones
    ['1234', '1235', 'The two PINs do not match.'],
  ];
  for (const [pin, again, message] of refused) {
    assert.equal(await setPin(page, pin, again), message, `${pin} / ${again}`);
    assert.equal(await pinRow(page), undefined, `${pin} / ${again} saves nothing`);
  }
  assert.equal(await page.textContent('#view-more .setlist-row small'), 'Off');

  const saved = [];
  for (const title of ['Set app PIN', 'Change PIN']) {
    await page.click('#view-more [data-action="pin-set"]');
    assert.equal(await page.textContent('#ask-title'), title);
    await page.fill('#a-pin', '97531');
    await page.fill('#a-pin2', '97531');
    await page.click('#ask-actions button[value="ok"]');
    await page.waitForFunction(() => document.querySelector('#toast span')?.textContent === 'PIN is on.');
    saved.push(await pinRow(page));
    await page.click('#toast .toast-x');
  }
  const [a, b] = saved;
  assert.notEqual(a.salt, b.salt);
  assert.notEqual(a.hash, b.hash);
  for (const { salt, hash } of saved) {
    assert.deepEqual(Object.keys(saved[0]), ['salt', 'hash']);
    assert.equal(hash, createHash('sha256').update(salt + '97531', 'utf8').digest('hex'));
  }
  assert.ok(!JSON.stringify(await readStore(page, 'settings')).includes('97531'), 'the PIN itself is stored nowhere');
  assert.equal(await page.textContent('#view-more .setlist-row small'), 'On: asked when the app opens.');
  assert.equal(await lockShown(page), false, 'no lock right after saving');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the lock: wrong tries, the 30 s wait, a reload, a minute hidden, turning it off', async () => {
  const { page, context, errors } = await openOnClock();
  await seed(page, { entries: [entry()] });
  await setPin(page, PIN);
  await page.reload();
  await page.waitForSelector('#lock:not([hidden])');
  assert.equal(await page.$eval('#view-day', (v) => v.innerHTML), '', 'no view is drawn behind the lock at start');
  await page.clock.runFor(50);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lock-pin');

  // [what, PIN typed, answer, fake time to move on before the try]
  const steps = [
    ['4 wrong tries, then the right one', '0000', 'Wrong PIN.'],
    ['', '1111', 'Wrong PIN.'],
    ['', '2222', 'Wrong PIN.'],
    ['', '3333', 'Wrong PIN.'],
    ['', PIN, 'unlocked'],
    ['hidden 59 s: no lock', 'hide', 59_000],
    ['hidden 61 s: locked again', 'hide', 61_000],
    ['the count started again: 5 wrong tries', '0001', 'Wrong PIN.'],
    ['', '0002', 'Wrong PIN.'],
    ['', '0003', 'Wrong PIN.'],
    ['', '0004', 'Wrong PIN.'],
    ['', '0005', 'Wrong PIN.'],
    ['the sixth try, right, is refused', PIN, 'Too many tries. Wait 30 seconds.', 0],
    ['still refused 29.5 s later', PIN, 'Too many tries. Wait 1 seconds.', 29_500],
    ['after the wait 4 more wrong tries do not start a wait', '0006', 'Wrong PIN.', 500],
    ['', '0007', 'Wrong PIN.'],
    ['', '0008', 'Wrong PIN.'],
    ['', '0009', 'Wrong PIN.'],
    ['', PIN, 'unlocked'],
  ];
  let what = '';
  for (const [name, pin, answer, wait = 0] of steps) {
    what = name || what;
    if (pin === 'hide') {
      // An open entry sheet is closed by the lock.
      await page.click('[data-action="add-in"]');
      await page.fill('#f-amt', '55');
      await hideFor(page, answer);
      const locked = answer > 60_000;
      assert.equal(await lockShown(page), locked, what);
      assert.equal(await page.$eval('#entry-dlg', (d) => d.open), !locked, `${what}: the sheet`);
      if (!locked) await page.click('#entry-dlg [data-close]');
      continue;
    }
    await page.clock.runFor(wait);
    assert.equal(await tryPin(page, pin), answer, `${what}: ${pin}`);
    if (answer === 'Wrong PIN.') assert.equal(await page.inputValue('#lock-pin'), '', `${what}: the field is emptied`);
    if (answer.startsWith('Too many')) assert.equal(await page.inputValue('#lock-pin'), pin, `${what}: the field keeps its text`);
  }
  assert.equal(await page.$eval('#view-day', (v) => v.querySelectorAll('.entry').length), 1, 'the unlock draws the view');
  assert.equal(await page.$eval('main', (m) => m.inert), false);

  // A reload during the wait lets tries in at once.
  await hideFor(page, 61_000);
  for (const pin of ['1', '2', '3', '4', '5'].map((d) => d.repeat(4))) assert.equal(await tryPin(page, pin), 'Wrong PIN.');
  assert.equal(await tryPin(page, PIN), 'Too many tries. Wait 30 seconds.');
  await page.reload();
  await page.waitForSelector('#lock:not([hidden])');
  assert.equal(await tryPin(page, PIN), 'unlocked');

  // Turned off: no lock at the next start.
  await page.click('.tabs [data-view="more"]');
  await page.click('#view-more [data-action="pin-off"]');
  assert.equal(await page.textContent('#ask-title'), 'Turn off the PIN?');
  assert.equal(await page.textContent('#ask-body'), 'Anyone using this device will be able to open your ledger.');
  await page.click('#ask-actions button[value="ok"]');
  await page.waitForFunction(() => document.querySelector('#view-more .setlist-row small')?.textContent === 'Off');
  assert.equal(await pinRow(page), undefined);
  await page.reload();
  await page.waitForSelector('#day-h');
  assert.equal(await lockShown(page), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('while locked nothing behind the lock is reached: Tab, keys, ?add=in, the back button', async () => {
  const { page, context, errors } = await suite.open();
  await setPin(page, PIN);
  // A toast with an action button is up when the lock comes.
  await page.evaluate(async () => (await import('/js/app.js')).toast('Entry deleted.', { action: 'Undo', ms: 0 }));
  await page.goto(suite.server.url + '?add=in');
  await page.waitForSelector('#lock:not([hidden])');
  assert.equal(page.url(), suite.server.url, 'the address is cut back');
  assert.equal(await page.$eval('#entry-dlg', (d) => d.open), false, '?add=in opens no sheet');
  await page.evaluate(async () => (await import('/js/app.js')).toast('Entry deleted.', { action: 'Undo', ms: 0 }));

  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el === document.body ? 'body' : `${el.closest('#lock') ? 'lock' : 'BEHIND'} ${el.tagName} ${el.id || el.className}`;
  });
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    assert.notEqual((await focused()).split(' ')[0], 'BEHIND', `Tab ${i}`);
  }
  // The shortcuts, from the PIN field and from nowhere in particular. (From the lock's own
  // "Forgot PIN?" button, Enter rightly opens its question: where the Tabs above end depends on
  // where focus was when they began, so the keys start from a known place.)
  for (const from of ['#lock-pin', null]) {
    await page.evaluate((sel) => (sel ? document.querySelector(sel).focus() : document.activeElement?.blur()), from);
    for (const key of ['+', '-', '=', 'ArrowLeft', 'Enter', ' ', 'Escape']) {
      await page.keyboard.press(key);
    }
    assert.equal(await page.$$eval('dialog[open]', (d) => d.length), 0, `no key opened a dialog (from ${from ?? 'the page'})`);
  }
  assert.deepEqual(
    await page.$$eval('body > header, body > nav, body > main, #toast', (els) => els.map((el) => el.inert)),
    [true, true, true, true],
  );
  // Focus cannot be forced behind it either, nor a click reach a tab.
  await page.evaluate(() => document.querySelector('.tabs [data-view="more"]').focus());
  assert.notEqual((await focused()).split(' ')[0], 'BEHIND');
  await page.mouse.click(20, 20);

  await page.goBack();
  await page.waitForSelector('#lock:not([hidden])');
  assert.equal(await page.$eval('#entry-dlg', (d) => d.open), false, 'back shows the lock again, no sheet');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Forgot PIN while signed in empties the device and sends nothing to the server', async () => {
  const { page, context, errors } = await suite.open();
  await seed(page, {
    book: { name: 'Personal' },
    entries: [entry()],
    settings: { account: { email: 'asha@example.com', name: 'Asha', token: 't' }, syncCursor: 7, lastSync: '2025-01-01T00:00:00.000Z' },
  });
  await setPin(page, PIN);
  await page.reload();
  await page.waitForSelector('#lock:not([hidden])');
  await page.waitForFunction(() => document.querySelector('.tabs [data-view="more"]').dataset.sync === 'offline');

  const sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/')) sent.push(r.url());
  });
  // Cancelled: the lock comes back.
  await page.click('#lock-forgot');
  assert.equal(await page.textContent('#ask-title'), 'Forgot your PIN?');
  assert.equal(await page.$eval('main', (m) => m.inert), true, 'the page stays inert under the question');
  await page.click('#ask-actions button[value=""]');
  await page.waitForSelector('#lock:not([hidden])');

  await page.click('#lock-forgot');
  assert.equal(await page.textContent('#ask-actions button[value="ok"]'), 'Delete all data');
  await Promise.all([page.waitForEvent('load'), page.click('#ask-actions button[value="ok"]')]);
  await page.waitForSelector('#day-h');
  assert.equal(await lockShown(page), false);
  assert.deepEqual((await readStore(page, 'books')).map((b) => b.id), ['book-personal']);
  assert.deepEqual(await readStore(page, 'entries'), []);
  assert.deepEqual((await readStore(page, 'settings')).map((r) => r.key).sort(), ['activeBookId']);
  assert.equal(await page.evaluate(async () => (await import('/js/sync.js')).getAccount()), null);
  assert.deepEqual(sent, [], 'no request reached for the server');
  assert.deepEqual(errors, []);
  await context.close();
});
