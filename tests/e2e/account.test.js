// The account from the More screen in Chromium against the real server, with the codes read
// from the server's mail drop: create and confirm, sign in from a second browser, wrong
// codes and addresses, sending a code again, a new password, signing out, deleting the
// account and deleting all data. What the page shows for a refusal is the server's text.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, readStore, waitUntil } from './harness.js';
import { readCode, until } from '../web/server-harness.js';
import { ledgerSuite, localDate, setNetwork } from './ledger-fixture.js';

const PASSWORD = 'correct horse 1';
const NEW_PASSWORD = 'battery staple 2';

// The shared server and browser; the pages are opened here, to watch their API calls.
const suite = ledgerSuite(before, after);

let mails = 0;
/** A fresh address for each scenario. */
const address = (what) => `${what}.${process.pid}.${++mails}@example.com`;

/** Calls the server's API from the test itself. */
async function api(path, body, token) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = 'Bearer ' + token;
  const res = await fetch(suite.server.url + 'api/' + path, { method: 'POST', headers, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json().catch(() => ({})) };
}

/** A confirmed account made straight through the API. */
async function createAccount(email, password = PASSWORD) {
  assert.equal((await api('register', { name: 'Asha', email, password })).status, 200);
  const code = await readCode(suite.server.dataDir, email);
  assert.equal((await api('verify', { email, code, device: 'test' })).status, 200);
}

/** A started page in a context of its own; `requests` lists the API calls it makes. */
async function openPage() {
  const p = await newPage(suite.browser, suite.server.url);
  p.requests = [];
  p.page.on('request', (r) => {
    if (r.url().includes('/api/')) p.requests.push({ path: r.url().split('/api/')[1], body: r.postDataJSON() });
  });
  await waitUntil(p.page, async () => !!(await import('/js/app.js')).S.book);
  await p.page.waitForSelector('#day-h');
  return p;
}

async function openAuthFrom(page, action) {
  await page.click('.tabs [data-view="more"]');
  await page.click(`#view-more [data-action="${action}"]`);
  await page.waitForSelector('#auth-dlg[open]');
}

/** Clicks the main button and gives the server's answer to `path` ({status, body}). */
async function submit(page, path) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/' + path)),
    page.click('#auth-go'),
  ]);
  const answer = { status: res.status(), body: await res.json().catch(() => ({})) };
  await page.waitForFunction(() => !document.querySelector('#auth-go').disabled);
  return answer;
}

const NOT_SENT =
  'Some changes have not reached your account yet. Go online and try again, or sign out and keep them on this device.';

const errLine = (page) => page.textContent('#auth-err');
const title = (page) => page.textContent('#auth-title');
const toastText = (page) => page.$eval('#toast', (t) => (t.hidden ? null : t.querySelector('span').textContent));
const syncState = (page) => page.getAttribute('.tabs [data-view="more"]', 'data-sync');

/** Waits until the toast is up showing exactly `text`. */
async function waitForToast(page, text) {
  await page.waitForFunction(
    (t) => !document.querySelector('#toast').hidden && document.querySelector('#toast span')?.textContent === t,
    text,
  );
}

/** Signs in through the dialog's "Sign in" step. */
async function signIn(page, email, password = PASSWORD) {
  await openAuthFrom(page, 'auth-login');
  await page.fill('#au-email', email);
  await page.fill('#au-pass', password);
  await submit(page, 'login');
  await waitForToast(page, `Signed in as ${email}. Your books are synced.`);
}

/** Writes a paid entry through the page's store (tracked while signed in). */
function addEntry(page, id, amount = 12500) {
  return page.evaluate(
    async ([entryId, paise]) => {
      const db = await import('/js/db.js');
      await db.put('entries', {
        id: entryId, bookId: 'book-personal', createdAt: db.stamp(), type: 'in', amount: paise, category: 'Sales',
        mode: 'Cash', date: '2025-03-01', partyId: null, khata: false, note: '', status: 'paid',
      });
    },
    [id, amount],
  );
}

const token = (page) => page.evaluate(async () => (await import('/js/sync.js')).getAccount()?.token ?? null);

/** A fresh confirmed account and a page signed in to it; `email` is the account's address. */
async function signedInPage(what) {
  const email = address(what);
  await createAccount(email);
  const p = await openPage();
  await signIn(p.page, email);
  return { ...p, email };
}

/** "Sign out" then "remove from device", which ends in a reload of the emptied page. */
async function removeFromDevice(page) {
  await Promise.all([
    page.waitForEvent('load'),
    (async () => {
      await page.click('#view-more [data-action="sign-out"]');
      await page.click('#ask-actions button[value="remove"]');
    })(),
  ]);
  await page.waitForSelector('#day-h');
}

/** The ids of the account's entries, as a second browser signing in to it sees them. */
async function entriesInAccount(email) {
  const b = await openPage();
  await signIn(b.page, email);
  const ids = (await readStore(b.page, 'entries')).map((e) => e.id);
  assert.deepEqual(b.errors, [], 'the second browser');
  await b.context.close();
  return ids;
}

describe('the account in Chromium (dayfold-server on loopback)', { concurrency: true }, () => {
  test('create an account, confirm the emailed code, and see its entry in a second browser', async () => {
    const a = await openPage();
    const { page } = a;
    await addEntry(page, 'before-sign-up');
    await openAuthFrom(page, 'auth-register');
    assert.equal(await title(page), 'Create free account');
    assert.equal(await page.textContent('#auth-go'), 'Create account');
    assert.equal(await page.textContent('#auth-alt'), 'Have an account? Sign in');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'au-name');

    // Checks on the page send nothing.
    const checks = [
      [' asha ', PASSWORD, 'Enter your email address.'],
      ['asha@example', PASSWORD, 'Enter your email address.'],
      ['as ha@example.com', PASSWORD, 'Enter your email address.'],
      ['asha@example.com', '1234567', 'Use a password of at least 8 characters.'],
    ];
    for (const [email, password, message] of checks) {
      await page.fill('#au-email', email);
      await page.fill('#au-pass', password);
      await page.click('#auth-go');
      assert.equal(await errLine(page), message, `${email} / ${password}`);
    }
    assert.deepEqual(a.requests, []);

    const email = address('sign-up');
    await page.fill('#au-name', ' Asha ');
    await page.fill('#au-email', `  ${email.toUpperCase()} `);
    await page.fill('#au-pass', PASSWORD);
    assert.equal((await submit(page, 'register')).status, 200);
    assert.deepEqual(a.requests.at(-1), { path: 'register', body: { name: 'Asha', email, password: PASSWORD } });
    assert.equal(await title(page), 'Check your email');
    assert.equal(await page.textContent('#auth-body p'), `We sent a 6-digit code to ${email}. It may take a minute; check spam too.`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'au-code');

    const code = await readCode(suite.server.dataDir, email);
    for (const bad of ['12345', '12a456', '12 345']) {
      await page.fill('#au-code', bad);
      await page.click('#auth-go');
      assert.equal(await errLine(page), 'Enter the 6-digit code from the email.', bad);
    }
    const wrong = code.replace(/^./, (d) => String((Number(d) + 1) % 10));
    await page.fill('#au-code', wrong);
    const refused = await submit(page, 'verify');
    assert.equal(refused.status, 400);
    assert.equal(await errLine(page), refused.body.error, 'the server\'s own text');
    assert.equal(await title(page), 'Check your email', 'the step stays');

    // Blanks around the code (as a one-time-code autofill may leave them; typing stops at
    // the field's 6 characters) are dropped.
    await page.$eval('#au-code', (el, value) => (el.value = value), ` ${code} `);
    await submit(page, 'verify');
    assert.deepEqual(a.requests.findLast((r) => r.path === 'verify').body, { email, code, device: 'Web \u00b7 Linux' });
    await waitForToast(page, `Signed in as ${email}. Your books are synced.`);
    assert.equal(await page.$eval('#auth-dlg', (d) => d.open), false);
    await page.waitForFunction(() => document.querySelector('.tabs [data-view="more"]').dataset.sync === 'ok');
    assert.equal(await page.getAttribute('.tabs [data-view="more"]', 'aria-label'), 'More. Synced');
    assert.equal(await page.textContent('#view-more .acct-panel p'), `Signed in as ${email} (Asha)`);
    assert.equal(await page.textContent('[data-k="sync-status"]'), 'Synced just now');
    assert.deepEqual(await page.evaluate(async () => (await (await import('/js/db.js')).getOutbox()).length), 0);

    // "Sync now" syncs.
    const syncs = a.requests.filter((r) => r.path === 'sync').length;
    await page.click('#view-more [data-action="sync-now"]');
    await until(() => a.requests.filter((r) => r.path === 'sync').length > syncs, 'the sync of "Sync now"');

    const b = await openPage();
    await signIn(b.page, email);
    assert.ok(
      (await b.page.evaluate(async () => (await import('/js/app.js')).S.entries.map((e) => e.id))).includes('before-sign-up'),
      'the second browser shows the first one\'s entry',
    );
    assert.equal(await syncState(b.page), 'ok');
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });

  test('two devices that made the same book and category keep one of each after syncing', async () => {
    const email = address('merge');
    await createAccount(email);
    const put = (page, store, record) =>
      page.evaluate(async ([s, r]) => (await import('/js/db.js')).put(s, r), [store, record]);
    const names = (page) =>
      page.evaluate(async () => {
        const { S } = await import('/js/app.js');
        return { book: S.book.id, books: S.books.map((b) => b.id), tea: S.categories.filter((c) => /tea/i.test(c.name)).map((c) => c.id) };
      });

    const a = await openPage();
    await put(a.page, 'books', { id: 'a-shop', name: 'Shop', opening: 0, createdAt: '2020-01-01T00:00:00.000Z' });
    await put(a.page, 'categories', { id: 'cat-a-tea', name: 'Tea', kind: 'out', order: 20 });
    await signIn(a.page, email);

    // The second device opens its own empty "shop" and signs in: its copy goes.
    const b = await openPage();
    await put(b.page, 'books', { id: 'b-shop', name: ' shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
    await put(b.page, 'categories', { id: 'cat-b-tea', name: 'tea ', kind: 'in', order: 21 });
    await b.page.evaluate(async () => (await import('/js/db.js')).setSetting('activeBookId', 'b-shop'));
    await b.page.reload();
    await b.page.waitForSelector('#day-h');
    await signIn(b.page, email);
    assert.deepEqual(await names(b.page), { book: 'a-shop', books: ['a-shop', 'book-personal'], tea: ['cat-a-tea'] }, 'the open book went: the oldest opens');

    // The first device gets the second's books and then its deletions through the remote callback.
    await until(async () => (await b.page.evaluate(async () => (await (await import('/js/db.js')).getOutbox()).length)) === 0, 'the deletions to go up');
    await a.page.evaluate(async () => (await import('/js/sync.js')).syncNow());
    assert.deepEqual(await names(a.page), { book: 'book-personal', books: ['a-shop', 'book-personal'], tea: ['cat-a-tea'] });

    // Duplicates that arrive by sync are cleaned before the ledger is loaded again.
    await put(b.page, 'books', { id: 'b-shop2', name: 'SHOP', opening: 0, createdAt: '2031-01-01T00:00:00.000Z' });
    await put(b.page, 'categories', { id: 'cat-b-tea2', name: 'Tea', kind: 'both', order: 22 });
    await b.page.evaluate(async () => (await import('/js/sync.js')).syncNow());
    await a.page.evaluate(async () => (await import('/js/sync.js')).syncNow());
    assert.deepEqual(await names(a.page), { book: 'book-personal', books: ['a-shop', 'book-personal'], tea: ['cat-a-tea'] });
    assert.deepEqual(
      (await readStore(a.page, 'books')).map((x) => x.id).sort(),
      ['a-shop', 'book-personal'],
      'the store too, not only the screen',
    );
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });

  test('devices signing in, also after removing their copy, never revert the book and categories changed on another', async () => {
    const email = address('seeded');
    await createAccount(email);
    const syncOn = (page) => page.evaluate(async () => (await import('/js/sync.js')).syncNow());
    /** What the page shows of the seeded book and two default categories, and what its store holds. */
    const ledger = (page) =>
      page.evaluate(async () => {
        const { S } = await import('/js/app.js');
        const db = await import('/js/db.js');
        const cat = (id) => S.categories.find((c) => c.id === id)?.name;
        const stored = await db.get('books', 'book-personal');
        return {
          book: [S.book.name, S.book.opening],
          stored: [stored.name, stored.opening],
          food: cat('cat-food'),
          rent: cat('cat-rent'),
          opening: document.querySelector('#view-day [data-k="opening"]')?.textContent,
        };
      });
    const fresh = { book: ['Personal', 0], stored: ['Personal', 0], food: 'Food', rent: 'Rent', opening: '₹0' };

    // A changes the seeded book and "Food", has an entry from yesterday, then signs in.
    const a = await openPage();
    await a.page.evaluate(async (yesterday) => {
      const db = await import('/js/db.js');
      await db.put('books', { ...(await db.get('books', 'book-personal')), name: 'Home', opening: 525050 });
      await db.renameCategory({ ...(await db.get('categories', 'cat-food')), name: 'Meals' }, 'Food');
      await db.put('entries', {
        id: 'pay', bookId: 'book-personal', createdAt: db.stamp(), type: 'in', amount: 192000, category: 'Salary',
        mode: 'Cash', date: yesterday, partyId: null, khata: false, note: '', status: 'paid',
      });
    }, localDate(-1));
    await a.page.reload();
    await a.page.waitForSelector('#day-h');
    const changed = { book: ['Home', 525050], stored: ['Home', 525050], food: 'Meals', rent: 'Rent', opening: '₹7,170.50' };
    assert.deepEqual(await ledger(a.page), changed);
    await signIn(a.page, email);
    await a.page.click('.tabs [data-view="day"]');

    // B starts later, so its own "Personal" and "Food" are newer than A's changes; signing in
    // takes the account's.
    const b = await openPage();
    await b.page.click('.tabs [data-view="day"]');
    assert.deepEqual(await ledger(b.page), fresh);
    await signIn(b.page, email);
    await b.page.click('.tabs [data-view="day"]');
    assert.deepEqual(await ledger(b.page), changed, 'the device that signed in');
    await syncOn(a.page);
    assert.deepEqual(await ledger(a.page), changed, 'the first device after its next sync');

    // "Sign out and remove from device", then sign in again: the device seeds anew and the
    // account's copies win again.
    await b.page.click('.tabs [data-view="more"]');
    await removeFromDevice(b.page);
    assert.deepEqual(await ledger(b.page), fresh);
    await signIn(b.page, email);
    await b.page.click('.tabs [data-view="day"]');
    assert.deepEqual(await ledger(b.page), changed, 'signed in again after removing');
    await syncOn(a.page);
    await a.page.reload();
    await a.page.waitForSelector('#day-h');
    assert.deepEqual(await ledger(a.page), changed, 'the first device, from its store');

    // A seeded record changed on a device before it signs in is a real change and wins.
    const c = await openPage();
    await c.page.evaluate(async () => {
      const db = await import('/js/db.js');
      await db.renameCategory({ ...(await db.get('categories', 'cat-rent')), name: 'House rent' }, 'Rent');
    });
    await signIn(c.page, email);
    await c.page.click('.tabs [data-view="day"]');
    assert.deepEqual(await ledger(c.page), { ...changed, rent: 'House rent' });
    await until(async () => (await c.page.evaluate(async () => (await (await import('/js/db.js')).getOutbox()).length)) === 0, 'C\'s change to go up');
    await syncOn(a.page);
    assert.deepEqual(await ledger(a.page), { ...changed, rent: 'House rent' });
    assert.deepEqual([...a.errors, ...b.errors, ...c.errors], []);
    await a.context.close();
    await b.context.close();
    await c.context.close();
  });

  test('registering a taken address leads to "Sign in" with the server\'s message', async () => {
    const email = address('taken');
    await createAccount(email);
    const { page, context, errors } = await openPage();
    await openAuthFrom(page, 'auth-register');
    await page.fill('#au-email', email);
    await page.fill('#au-pass', PASSWORD);
    const answer = await submit(page, 'register');
    assert.equal(answer.status, 409);
    assert.equal(await title(page), 'Sign in');
    assert.equal(await errLine(page), answer.body.error);
    assert.equal(await page.inputValue('#au-email'), email);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'au-pass');

    // A wrong password on "Sign in" is refused by the server, in its words.
    await page.fill('#au-pass', 'not the password');
    const wrong = await submit(page, 'login');
    assert.equal(wrong.status, 401);
    assert.equal(await errLine(page), wrong.body.error);
    assert.equal(await syncState(page), 'off', 'a refused sign-in signs nobody in');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('forgotten password: a code, a new password, then sign in with it', async () => {
    const email = address('forgot');
    await createAccount(email);
    const p = await openPage();
    const { page } = p;
    await openAuthFrom(page, 'auth-login');
    await page.fill('#au-email', ` ${email} `);
    await page.click('#auth-body [data-auth-step="forgot"]');
    assert.equal(await title(page), 'Reset password');
    assert.equal(await page.inputValue('#au-email'), '', 'the address is remembered only when a step is submitted');
    await page.fill('#au-email', email);
    await submit(page, 'forgot');
    assert.equal(await title(page), 'Set a new password');
    assert.equal(await page.textContent('#auth-body p'), `If ${email} has an account, we sent it a 6-digit code.`);

    // "Send the code again" asks for a reset code; right after the first the server says wait.
    const [res] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/resend')), page.click('#auth-alt')]);
    assert.deepEqual(p.requests.at(-1), { path: 'resend', body: { email, purpose: 'reset' } });
    assert.equal(res.status(), 429);
    await page.waitForFunction(() => document.querySelector('#auth-err').textContent);
    assert.equal(await errLine(page), (await res.json()).error);

    const code = await readCode(suite.server.dataDir, email);
    // A code pasted from a mail with blanks or words around it gives its six digits; the
    // field's limit of six characters stays and cuts only what holds no such code.
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.server.url });
    const pastes = [
      [' 063804 ', '063804'],
      ['Your Dayfold code: 063804.', '063804'],
      ['063 804', '063804'],
      ['code 063804, valid for 15 min', '063804'],
      ['hello there', 'hello '],
      [` ${code} `, code],
    ];
    for (const [text, value] of pastes) {
      await page.fill('#au-code', '');
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await page.focus('#au-code');
      await page.keyboard.press('Control+V');
      assert.equal(await page.inputValue('#au-code'), value, JSON.stringify(text));
    }
    assert.equal(await page.getAttribute('#au-code', 'maxlength'), '6');
    await page.fill('#au-pass', '1234567');
    await page.click('#auth-go');
    assert.equal(await errLine(page), 'Use a password of at least 8 characters.');
    await page.fill('#au-pass', NEW_PASSWORD);
    await submit(page, 'reset');
    assert.equal(p.requests.findLast((r) => r.path === 'reset').body.code, code, 'the pasted code');
    await waitForToast(page, `Signed in as ${email}. Your books are synced.`);

    // Sign out keeping the data, then in again with the new password.
    await page.click('#view-more [data-action="sign-out"]');
    await page.click('#ask-actions button[value="keep"]');
    await waitForToast(page, 'Signed out.');
    await openAuthFrom(page, 'auth-login');
    assert.equal(await page.inputValue('#au-email'), email, 'the address is remembered');
    await page.fill('#au-pass', PASSWORD);
    assert.equal((await submit(page, 'login')).status, 401, 'the old password is gone');
    await page.fill('#au-pass', NEW_PASSWORD);
    await submit(page, 'login');
    await waitForToast(page, `Signed in as ${email}. Your books are synced.`);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('"Send the code again" on "Check your email": the server\'s wait at once, a new code a minute later', async () => {
    const p = await openPage();
    const { page } = p;
    const email = address('resend');
    await openAuthFrom(page, 'auth-register');
    await page.fill('#au-email', email);
    await page.fill('#au-pass', PASSWORD);
    await submit(page, 'register');
    const first = await readCode(suite.server.dataDir, email);
    const sentAt = Date.now();

    const resend = () => Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/resend')), page.click('#auth-alt')]);
    const [early] = await resend();
    assert.deepEqual(p.requests.at(-1), { path: 'resend', body: { email, purpose: 'verify' } });
    assert.equal(early.status(), 429);
    await page.waitForFunction(() => document.querySelector('#auth-err').textContent);
    assert.equal(await errLine(page), (await early.json()).error);

    // The server sends at most one code a minute to an address.
    await new Promise((r) => setTimeout(r, Math.max(0, sentAt + 61_000 - Date.now())));
    const [late] = await resend();
    assert.equal(late.status(), 200);
    await waitForToast(page, 'A new code is on its way.');
    assert.equal(await errLine(page), '');
    const second = await readCode(suite.server.dataDir, email);
    assert.match(second, /^\d{6}$/);
    await page.fill('#au-code', second);
    await submit(page, 'verify');
    await waitForToast(page, `Signed in as ${email}. Your books are synced.`);
    assert.ok(first);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('the code step of an address confirmed on another device turns to "Sign in" with the server\'s message', async () => {
    const p = await openPage();
    const { page } = p;
    /** Registers on the dialog's "Create free account" step, then confirms the mailed code elsewhere; the page stays on "Check your email". */
    async function confirmedElsewhere(what) {
      const email = address(what);
      await page.fill('#au-email', email);
      await page.fill('#au-pass', PASSWORD);
      await submit(page, 'register');
      assert.equal(await title(page), 'Check your email');
      const code = await readCode(suite.server.dataDir, email);
      assert.equal((await api('verify', { email, code, device: 'phone' })).status, 200);
      return { email, code };
    }
    async function expectSignInStep(answer, email) {
      assert.equal(answer.status, 409);
      assert.equal(answer.body.error, 'This address is already confirmed. Sign in.');
      await page.waitForFunction(() => document.querySelector('#auth-title').textContent === 'Sign in');
      assert.equal(await errLine(page), answer.body.error);
      assert.equal(await page.inputValue('#au-email'), email);
    }

    // "Confirm" with the code that was already used.
    await openAuthFrom(page, 'auth-register');
    const first = await confirmedElsewhere('confirmed-verify');
    await page.fill('#au-code', first.code);
    await expectSignInStep(await submit(page, 'verify'), first.email);
    await page.click('#auth-alt');
    assert.equal(await title(page), 'Create free account');

    // "Send the code again".
    const second = await confirmedElsewhere('confirmed-resend');
    const [res] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/resend')), page.click('#auth-alt')]);
    await expectSignInStep({ status: res.status(), body: await res.json() }, second.email);
    await page.fill('#au-pass', PASSWORD);
    await submit(page, 'login');
    await waitForToast(page, `Signed in as ${second.email}. Your books are synced.`);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('signing out keeps the device\'s data or removes it', async () => {
    const p = await signedInPage('sign-out');
    const { page, email } = p;
    await addEntry(page, 'kept');
    await page.click('#view-more [data-action="sign-out"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Sign out?');
    await page.click('#ask-actions button[value="keep"]');
    await waitForToast(page, 'Signed out.');
    assert.equal(await syncState(page), 'off');
    assert.equal(await page.getAttribute('.tabs [data-view="more"]', 'aria-label'), 'More');
    assert.equal(await page.textContent('#view-more .acct-panel [data-action="auth-register"]'), 'Create free account');
    assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['kept']);
    assert.deepEqual(p.requests.slice(-2).map((r) => r.path), ['sync', 'logout'], 'the last change went up first');

    await signIn(page, email);
    await removeFromDevice(page);
    assert.deepEqual(await readStore(page, 'entries'), []);
    assert.deepEqual((await readStore(page, 'books')).map((b) => b.id), ['book-personal']);
    assert.equal(await syncState(page), 'off');
    // The entry is still in the account.
    assert.deepEqual(await entriesInAccount(email), ['kept']);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('offline, "remove from device" keeps changes the account lacks and stays signed in', async () => {
    const p = await signedInPage('sign-out-offline');
    const { page, context, email } = p;
    await context.route('**/api/**', (route) => route.abort());
    await addEntry(page, 'not-yet-sent');
    await page.click('#view-more [data-action="sign-out"]');
    await page.click('#ask-actions button[value="remove"]');
    await waitForToast(page, NOT_SENT);
    assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['not-yet-sent']);
    assert.equal((await readStore(page, 'outbox')).length, 1, 'the change still waits to go up');
    assert.ok(await token(page), 'still signed in');

    // Back online the same choice sends the change first, then empties the device.
    await context.unroute('**/api/**');
    await removeFromDevice(page);
    assert.deepEqual(await readStore(page, 'entries'), []);
    assert.deepEqual(await entriesInAccount(email), ['not-yet-sent']);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('offline with a change waiting, "Sign out" says it has not reached the account, and "remove" refuses', async () => {
    const p = await signedInPage('waiting-sign-out');
    const { page } = p;
    await setNetwork(p, true);
    await addEntry(page, 'offline-777', 77700);

    await page.click('#view-more [data-action="sign-out"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Sign out?');
    assert.equal(
      await page.textContent('#ask-body'),
      'Some changes on this device have not reached your account yet. If you keep them on this device, they go to the account you sign in to next.',
    );
    assert.deepEqual(
      await page.$$eval('#ask-actions button', (bs) => bs.map((b) => [b.value, b.textContent])),
      [['keep', 'Sign out, keep on device'], ['remove', 'Sign out and remove from device'], ['', 'Cancel']],
    );
    await page.click('#ask-actions button[value="remove"]');
    await waitForToast(page, NOT_SENT);
    assert.ok(await token(page), 'still signed in');
    assert.equal((await readStore(page, 'outbox')).length, 1);

    // Back online the change goes up before the question, which then says so.
    await setNetwork(p, false);
    await page.click('#view-more [data-action="sign-out"]');
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-body'), 'Your ledger stays safe in your account. Keep a copy on this device too?');
    assert.deepEqual(await readStore(page, 'outbox'), [], 'sent before asking');
    await page.click('#ask-actions button[value="keep"]');
    await waitForToast(page, 'Signed out.');
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('offline with a change waiting, "Delete all data" keeps everything, stays signed in and says why', async () => {
    const p = await signedInPage('waiting-wipe');
    const { page, email } = p;
    await setNetwork(p, true);
    await addEntry(page, 'offline-777', 77700);

    // It tries to send first; what still waits means nothing would be removed, so it asks nothing.
    await page.click('#view-more [data-action="wipe"]');
    await waitForToast(page, NOT_SENT);
    assert.equal(await page.$('#ask-dlg[open]'), null, 'no question whose promise would not hold');
    assert.deepEqual((await readStore(page, 'entries')).map((e) => [e.id, e.amount]), [['offline-777', 77700]]);
    assert.equal((await readStore(page, 'outbox')).length, 1, 'the change still waits to go up');
    assert.ok(await token(page), 'still signed in');
    assert.equal(await page.textContent('#view-more [data-k="acct-email"]'), email);

    // Back online the same choice sends the change first, then empties the device.
    await setNetwork(p, false);
    await Promise.all([
      page.waitForEvent('load'),
      (async () => {
        await page.click('#view-more [data-action="wipe"]');
        await page.click('#ask-actions button[value="ok"]');
      })(),
    ]);
    await page.waitForSelector('#day-h');
    assert.deepEqual(await readStore(page, 'entries'), []);
    assert.deepEqual(await entriesInAccount(email), ['offline-777']);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('an entry saved in another tab while the data is being removed is kept, and the device signs out keeping its data', async () => {
    const ways = [
      ['"Sign out and remove from device"', 'sign-out', 'remove'],
      ['"Delete all data"', 'wipe', 'ok'],
    ];
    for (const [way, action, choice] of ways) {
      const p = await signedInPage('saved-meanwhile');
      const { page, context, email } = p;
      const other = await context.newPage();
      other.on('pageerror', (err) => p.errors.push(err));
      await other.goto(suite.server.url);
      await waitUntil(other, async () => (await import('/js/sync.js')).getAccount()?.email);
      // The other tab's own sync cannot send the entry: only the removal's last look finds it.
      await other.route('**/api/sync', (route) => route.abort());
      // The sign-out's "logout" is held until the entry is saved.
      let asked;
      const logoutAsked = new Promise((res) => { asked = res; });
      let release;
      const released = new Promise((res) => { release = res; });
      await context.route('**/api/logout', async (route) => {
        asked();
        await released;
        await route.continue();
      });

      await page.click(`#view-more [data-action="${action}"]`);
      await page.click(`#ask-actions button[value="${choice}"]`);
      await logoutAsked;
      await addEntry(other, 'meanwhile', 30000);
      release();
      await waitForToast(page, NOT_SENT);
      assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['meanwhile'], way);
      assert.equal(await token(page), null, way);
      assert.equal(await syncState(page), 'off', way);
      const signedOutOf = await page.evaluate(async () => (await import('/js/db.js')).getSetting('signedOutOf', null));
      assert.equal(signedOutOf, email, way);
      assert.equal(await page.textContent('#view-more .acct-panel [data-action="auth-login"]'), 'Sign in', way);

      // The next sign-in takes it to the account.
      await context.unroute('**/api/logout');
      await signIn(page, email);
      assert.deepEqual(await entriesInAccount(email), ['meanwhile'], way);
      assert.deepEqual(p.errors, [], way);
      await p.context.close();
    }
  });

  test('a refused token at "Sign out" or at "remove from device" signs out and keeps the device\'s data', async () => {
    const cases = [
      // With a change waiting, "Sign out" tries to send it before asking, and meets the refusal.
      ['at "Sign out"', async (page, context) => {
        await context.unroute('**/api/**');
        await page.click('#view-more [data-action="sign-out"]');
        await page.waitForFunction(() => document.querySelector('.tabs [data-view="more"]')?.dataset.sync === 'off');
        assert.equal(await page.$('#ask-dlg[open]'), null, 'nothing left to ask');
      }],
      // The network comes back while the question is open.
      ['at "remove from device"', async (page, context) => {
        await page.click('#view-more [data-action="sign-out"]');
        await page.waitForSelector('#ask-dlg[open]');
        await context.unroute('**/api/**');
        // The removal would end in a reload; a second without one means the page kept its data.
        const reload = page.waitForEvent('load', { timeout: 1000 }).then(() => 'reloaded', () => 'stayed');
        await page.click('#ask-actions button[value="remove"]');
        assert.equal(await reload, 'stayed');
      }],
    ];
    for (const [where, meet] of cases) {
      const p = await signedInPage('sign-out-refused');
      const { page, context } = p;
      await context.route('**/api/**', (route) => route.abort());
      await addEntry(page, 'only-here');
      // The entry's own sync fails offline first; else it could meet the dropped token before
      // the click below and sign out by itself.
      await page.waitForFunction(() => document.querySelector('.tabs [data-view="more"]')?.dataset.sync === 'offline');
      assert.equal((await api('logout', {}, await token(page))).status, 200, 'the token is dropped elsewhere');
      await meet(page, context);
      assert.equal(await syncState(page), 'off', where);
      assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['only-here'], where);
      assert.equal(await token(page), null, where);
      assert.deepEqual(p.errors, [], where);
      await p.context.close();
    }
  });

  test('deleting the account: a wrong password is refused by toast; then the address and the token are gone', async () => {
    const p = await signedInPage('delete');
    const { page, email } = p;
    const oldToken = await token(page);

    const deleteWith = async (password) => {
      await page.click('#view-more [data-action="delete-account"]');
      assert.equal(await page.textContent('#ask-title'), 'Delete your account?');
      await page.fill('#a-pass', password);
      const [res] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/account/delete')),
        page.click('#ask-actions button[value="ok"]'),
      ]);
      return { status: res.status(), body: await res.json().catch(() => ({})) };
    };
    const refused = await deleteWith('not the password');
    assert.equal(refused.status, 403);
    await waitForToast(page, refused.body.error);
    assert.equal(await token(page), oldToken, 'still signed in');

    await deleteWith(PASSWORD);
    await waitForToast(page, 'Account deleted. Entries on this device are kept.');
    assert.equal(await syncState(page), 'off');
    assert.equal(await token(page), null);
    assert.equal((await api('sync', { cursor: 0, changes: [] }, oldToken)).status, 401, 'the token is dead');
    assert.equal((await api('login', { email, password: PASSWORD, device: 'test' })).status, 401);
    assert.equal((await api('register', { name: '', email, password: PASSWORD })).status, 200, 'the address is free again');
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });

  test('"Delete all data" while signed in sends the pending changes, signs out and starts afresh', async () => {
    const p = await signedInPage('wipe');
    const { page, email } = p;
    const oldToken = await token(page);
    await page.click('#view-more [data-action="wipe"]');
    // What the sign-in queued may still wait: it is sent before the question.
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Delete all data?');
    assert.equal(
      await page.textContent('#ask-body'),
      'Every book, entry, party and setting on this device is removed. This cannot be undone. You will be signed out; your online copy stays in your account (use Delete account to remove it).',
    );
    // A change made just before, still waiting for its delayed sync.
    await addEntry(page, 'last-minute');
    await Promise.all([page.waitForEvent('load'), page.click('#ask-actions button[value="ok"]')]);
    await page.waitForSelector('#day-h');
    assert.deepEqual(await readStore(page, 'entries'), []);
    assert.deepEqual((await readStore(page, 'settings')).map((r) => r.key), ['activeBookId']);
    assert.equal((await api('sync', { cursor: 0, changes: [] }, oldToken)).status, 401, 'the token was dropped');

    assert.deepEqual(await entriesInAccount(email), ['last-minute']);
    assert.deepEqual(p.errors, []);
    await p.context.close();
  });
});
