// Sync in Chromium against the real server: two browser contexts signed in to one account
// see each other's entries, a refused token signs the page out with a toast, a page that
// starts signed in follows the browser going offline and online until it signs out, and
// what a device deletes while signed out reaches its account at the next sign-in (and no
// other account). Sign-in goes through the page's own sync module, as the account dialog
// does, except where the test is about the screens.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readStore } from './harness.js';
import { until } from '../web/server-harness.js';
import {
  PASSWORD, entry, ledgerSuite, localDate, seed, setNetwork, signUp as signUpOn, syncCall as call,
} from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/** A new context with the page started (its ledger loaded), talking to the server. */
async function openPage() {
  const p = await suite.open({ api: true });
  await waitForStart(p.page);
  return p;
}

/** Waits until `fn` (run in the page, awaited there) gives a true value. */
function waitInPage(page, fn, what) {
  return until(() => page.evaluate(fn), what);
}

function waitForStart(page) {
  return waitInPage(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal', 'start-up');
}

const signUp = (page, email) => signUpOn(suite, page, email);

async function addEntry(page, id, amount) {
  await page.evaluate(async ([entryId, paise]) => {
    const db = await import('/js/db.js');
    await db.put('entries', {
      id: entryId, bookId: 'book-personal', createdAt: db.stamp(), type: 'in', amount: paise, category: 'Sales',
      mode: 'Cash', date: '2025-03-01', partyId: null, khata: false, note: '', status: 'paid',
    });
  }, [id, amount]);
}

/** The ids of the open book's paid entries as the page holds them in memory. */
function shownEntries(page) {
  return page.evaluate(async () => (await import('/js/app.js')).S.entries.map((e) => e.id).sort());
}

const tabState = (page) => page.getAttribute('[data-view="more"]', 'data-sync');

/** Waits until the toast shows exactly `text`. */
const toastIs = (page, text) =>
  page.waitForFunction((t) => !document.querySelector('#toast').hidden && document.querySelector('#toast span')?.textContent === t, text);

/** Waits until `page`'s outbox is empty: its delayed sync has sent what it held. */
const outboxEmpty = (page, what = 'the delayed sync') =>
  waitInPage(page, async () => (await (await import('/js/db.js')).getOutbox()).length === 0, what);

describe('sync between browsers (dayfold-server on loopback)', () => {
  test('two browsers signed in to one account see each other\'s entries after a sync', async () => {
    const email = `two-browsers.${process.pid}@example.com`;
    const a = await openPage();
    const b = await openPage();
    await signUp(a.page, email);
    const signedIn = await call(b.page, 'login', email, PASSWORD);
    assert.equal(signedIn.account.email, email);

    // A's write goes up by itself, 1200 ms after it; B asks for a sync.
    await addEntry(a.page, 'from-a', 12500);
    await outboxEmpty(a.page);
    await call(b.page, 'syncNow');
    assert.equal((await readStore(b.page, 'entries')).find((e) => e.id === 'from-a')?.amount, 12500);
    assert.deepEqual(await shownEntries(b.page), ['from-a']);

    await addEntry(b.page, 'from-b', 700);
    await call(b.page, 'syncNow');
    await call(a.page, 'syncNow');
    assert.deepEqual(await shownEntries(a.page), ['from-a', 'from-b']);
    assert.equal(await tabState(a.page), 'ok');
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.context.close();
    await b.context.close();
  });

  test('a token the server refuses signs the page out with the server\'s text, keeping the entries', async () => {
    const a = await openPage();
    const { token } = await signUp(a.page, `refused.${process.pid}@example.com`);
    const res = await fetch(suite.server.url + 'api/logout', {
      method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token }, body: '{}',
    });
    assert.equal(res.status, 200);
    await addEntry(a.page, 'kept', 900);
    await call(a.page, 'syncNow');

    assert.equal(await a.page.textContent('#toast span'), 'Your sign-in has ended. Sign in again.');
    assert.equal(await a.page.isVisible('#toast'), true);
    assert.equal(await call(a.page, 'getAccount'), null);
    assert.equal(await tabState(a.page), 'off');
    assert.deepEqual((await readStore(a.page, 'entries')).map((e) => e.id), ['kept']);
    assert.deepEqual(await readStore(a.page, 'outbox'), []);
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });

  test('a page that starts signed in follows the browser offline and online until it signs out', async () => {
    const a = await openPage();
    await signUp(a.page, `triggers.${process.pid}@example.com`);
    await a.page.reload();
    await waitForStart(a.page);
    await a.page.waitForFunction(() => document.querySelector('[data-view="more"]').dataset.sync === 'ok');

    await setNetwork(a, true);
    assert.equal(await tabState(a.page), 'offline');
    await setNetwork(a, false);
    await a.page.waitForFunction(() => document.querySelector('[data-view="more"]').dataset.sync === 'ok');

    await call(a.page, 'signOut');
    assert.equal(await tabState(a.page), 'off');
    await setNetwork(a, true);
    assert.equal(await tabState(a.page), 'off');
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });

  describe('deletions made signed out, keeping the data', () => {
    const question = async (page) => {
      await page.waitForSelector('#ask-dlg[open]');
      return { title: await page.textContent('#ask-title'), body: await page.textContent('#ask-body') };
    };
    const answer = async (page, value) => {
      await page.click(`#ask-actions button[value="${value}"]`);
      await page.waitForSelector('#ask-dlg', { state: 'hidden' });
    };
    const ids = async (page, store) => (await readStore(page, store)).map((r) => r.id).sort();
    const ledger = async (page) => ({ books: await ids(page, 'books'), entries: await ids(page, 'entries'), parties: await ids(page, 'parties') });

    /** "Sign out" on the More screen, keeping the data. */
    async function signOutKeeping(page) {
      await page.click('.tabs [data-view="more"]');
      await page.click('#view-more [data-action="sign-out"]');
      await answer(page, 'keep');
      await toastIs(page, 'Signed out.');
    }

    /** Signs in through the account dialog, as the user does. */
    async function signInWithDialog(page, email) {
      await page.click('.tabs [data-view="more"]');
      await page.click('#view-more [data-action="auth-login"]');
      await page.fill('#au-email', email);
      await page.fill('#au-pass', PASSWORD);
      await page.click('#auth-go');
      await toastIs(page, `Signed in as ${email}. Your books are synced.`);
    }

    /** A signed-up page holding the books "Personal" and "Shop", entries in both and a party. */
    async function filledPage(email) {
      const p = await openPage();
      await signUp(p.page, email);
      await p.page.evaluate(async () => (await import('/js/db.js')).put('books', {
        id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z',
      }));
      await seed(p.page, {
        parties: [{ id: 'pa-ravi', bookId: 'book-personal', name: 'Ravi', createdAt: '2025-01-01T00:00:00.000Z' }],
        entries: [
          entry({ id: 's1', bookId: 'b-shop' }), entry({ id: 's2', bookId: 'b-shop', status: 'expected' }),
          entry({ id: 'p-keep' }), entry({ id: 'p-undo', amount: 4500 }), entry({ id: 'p-edit', amount: 700 }),
        ],
      });
      await call(p.page, 'syncNow');
      return p;
    }
    const FULL = { books: ['b-shop', 'book-personal'], entries: ['p-edit', 'p-keep', 'p-undo', 's1', 's2'], parties: ['pa-ravi'] };

    test('stay deleted on both devices at the next sign-in, and an entry edited on the other device afterwards comes back', async () => {
      const email = `signed-out-deletions.${process.pid}@example.com`;
      const a = await filledPage(email);
      const b = await openPage();
      await call(b.page, 'login', email, PASSWORD);
      assert.deepEqual(await ledger(b.page), FULL);

      await signOutKeeping(a.page);
      // The book "Shop" with its entries, asked as before signing in.
      await a.page.click('#view-more [data-action="book-delete"][data-id="b-shop"]');
      assert.deepEqual(await question(a.page), {
        title: 'Delete book "Shop"?',
        body: 'This deletes the book and its 2 entries from this device. ' +
          `When you sign in as ${email} again, they are deleted on your other devices too. Download a backup first if you may need them.`,
      });
      await answer(a.page, 'ok');
      await toastIs(a.page, 'Book "Shop" deleted.');
      // An entry of the other book; another one deleted and brought back with Undo.
      await a.page.click('.tabs [data-view="day"]');
      for (const id of ['p-edit', 'p-undo']) {
        await a.page.click(`.e-main[data-id="${id}"]`);
        await a.page.click('#f-delete');
        await a.page.waitForSelector(`.e-main[data-id="${id}"]`, { state: 'detached' });
      }
      await a.page.click('#toast button:text("Undo")');
      await a.page.waitForSelector('.e-main[data-id="p-undo"]');
      // The party.
      await a.page.click('.tabs [data-view="khata"]');
      await a.page.click('[data-action="party-open"][data-id="pa-ravi"]');
      await a.page.click('[data-action="party-delete"]');
      await answer(a.page, 'ok');
      await a.page.waitForSelector('[data-action="party-open"][data-id="pa-ravi"]', { state: 'detached' });
      const left = { books: ['book-personal'], entries: ['p-keep', 'p-undo'], parties: [] };
      assert.deepEqual(await ledger(a.page), left);

      // The second device changes the deleted entry afterwards: the newer change wins.
      await b.page.evaluate(async () => {
        const db = await import('/js/db.js');
        await db.put('entries', { ...(await db.get('entries', 'p-edit')), amount: 9900 });
      });
      await call(b.page, 'syncNow');

      await signInWithDialog(a.page, email);
      await call(b.page, 'syncNow');
      const kept = { ...left, entries: ['p-edit', 'p-keep', 'p-undo'] };
      assert.deepEqual(await ledger(a.page), kept, 'the first device');
      assert.deepEqual(await ledger(b.page), kept, 'the second device');
      for (const p of [a, b]) {
        assert.equal((await readStore(p.page, 'entries')).find((e) => e.id === 'p-edit').amount, 9900);
        assert.deepEqual(await shownEntries(p.page), ['p-edit', 'p-keep', 'p-undo']);
      }
      assert.deepEqual(await readStore(a.page, 'outbox'), []);
      assert.deepEqual([...a.errors, ...b.errors], []);
      await a.context.close();
      await b.context.close();
    });

    /** The books each entry is shown under, as the page holds them: entry id -> book name. */
    const booksOfEntries = (page) => page.evaluate(async () => {
      const app = await import('/js/app.js');
      const db = await import('/js/db.js');
      const out = {};
      for (const e of await db.getAll('entries')) out[e.id] = app.bookName(e.bookId);
      return out;
    });

    /** Opens the book in the picker and gives the ids of the entries the day view shows. */
    async function dayRows(page, bookId) {
      await page.click('.tabs [data-view="day"]');
      // The picker's own step, awaited: the book's entries are loaded and drawn when it ends.
      await page.evaluate(async (id) => (await import('/js/app.js')).switchBook(id), bookId);
      assert.equal(await page.inputValue('#book-select'), bookId);
      return page.$$eval('#view-day .e-main', (els) => els.map((el) => el.dataset.id).sort());
    }

    test('a book deleted while signed out comes back with the entry another device added to it meanwhile', async () => {
      const email = `book-kept.${process.pid}@example.com`;
      const a = await filledPage(email);
      const b = await openPage();
      await call(b.page, 'login', email, PASSWORD);

      await signOutKeeping(a.page);
      await a.page.click('#view-more [data-action="book-delete"][data-id="b-shop"]');
      await answer(a.page, 'ok');
      await toastIs(a.page, 'Book "Shop" deleted.');
      // Meanwhile the second device, signed in, adds an entry to Shop.
      await b.page.evaluate(async (e) => (await import('/js/db.js')).put('entries', e), entry({ id: 'late', bookId: 'b-shop', createdAt: new Date().toISOString() }));
      await call(b.page, 'syncNow');

      // The first device signs in again: the new entry comes down without its book, and shows
      // in a book of its own rather than nowhere, in the views and in the CSV's Book cell.
      await signInWithDialog(a.page, email);
      assert.deepEqual(await ids(a.page, 'books'), ['book-personal']);
      assert.deepEqual(await booksOfEntries(a.page), { 'p-edit': 'Personal', 'p-keep': 'Personal', 'p-undo': 'Personal', late: 'Recovered entries' });
      assert.deepEqual(await dayRows(a.page, 'b-shop'), ['late']);
      const csv = await a.page.evaluate(async () => (await (await import('/js/app.js')).allBooksCSV()).text);
      assert.match(csv, /,Recovered entries,Out,100(\.00)?,/);

      // The second device applies the deletion; the entry it did not cover keeps the book there,
      // which goes up again and comes back to the first device by name.
      await call(b.page, 'syncNow');
      await outboxEmpty(b.page);
      await call(a.page, 'syncNow');
      const kept = { books: ['b-shop', 'book-personal'], entries: ['late', 'p-edit', 'p-keep', 'p-undo'], parties: ['pa-ravi'] };
      for (const [what, p] of [['the first device', a], ['the second device', b]]) {
        assert.deepEqual(await ledger(p.page), kept, what);
        assert.equal((await booksOfEntries(p.page)).late, 'Shop', what);
        assert.deepEqual(await dayRows(p.page, 'b-shop'), ['late'], what);
      }
      assert.deepEqual([...a.errors, ...b.errors], []);
      await a.context.close();
      await b.context.close();
    });

    test('an entry a new device made in its first book reaches the account that deleted that book, and shows there', async () => {
      const email = `first-book-kept.${process.pid}@example.com`;
      const c = await openPage();
      await signUp(c.page, email);
      await c.page.evaluate(async () => {
        const db = await import('/js/db.js');
        await db.put('books', { id: 'b-home', name: 'Home', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
        await db.setSetting('activeBookId', 'b-home');
        await db.deleteBookWithRecords('book-personal');
      });
      await call(c.page, 'syncNow');
      await outboxEmpty(c.page);

      // A new device: its first book "Personal", stamped as seeded, and an entry in it.
      const f = await openPage();
      await f.page.evaluate(async (e) => (await import('/js/db.js')).put('entries', e), entry({ id: 'fresh', createdAt: new Date().toISOString() }));
      await signInWithDialog(f.page, email);
      await outboxEmpty(f.page);
      await call(c.page, 'syncNow');
      for (const [what, p] of [['the new device', f], ['the account\'s device', c]]) {
        assert.deepEqual(await ids(p.page, 'books'), ['b-home', 'book-personal'], what);
        assert.deepEqual(await booksOfEntries(p.page), { fresh: 'Personal' }, what);
        assert.deepEqual(await dayRows(p.page, 'book-personal'), ['fresh'], what);
      }
      assert.deepEqual([...c.errors, ...f.errors], []);
      await c.context.close();
      await f.context.close();
    });

    test('the book and restore questions say where the change goes, in every state of the account', async () => {
      const email = `questions.${process.pid}@example.com`;
      const dir = mkdtempSync(join(tmpdir(), 'dayfold-questions-'));
      const file = join(dir, 'backup.json');
      writeFileSync(file, JSON.stringify({ app: 'halvern-dayfold', format: 1, books: [{ id: 'b1', name: 'Home' }], entries: [], categories: [], parties: [] }));
      const book = 'This deletes the book and its 1 entry from this device. ';
      const backup = 'Download a backup first if you may need them.';
      const modes = "Replace removes what is on this device now and loads the backup. Merge keeps current entries and adds the backup's.";
      const today = { book: book + backup, restore: [modes] };
      const asked = async (page) => {
        // A second book with an entry, unless the device holds it already.
        await page.evaluate(async (e) => {
          const db = await import('/js/db.js');
          if (await db.get('books', 'b-shop')) return;
          await db.put('books', { id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
          await db.put('entries', e);
          const app = await import('/js/app.js');
          await app.loadAll();
          app.render();
        }, entry({ id: 'shop-1', bookId: 'b-shop' }));
        await page.click('.tabs [data-view="more"]');
        await page.click('#view-more [data-action="book-delete"][data-id="b-shop"]');
        const bookBody = (await question(page)).body;
        await answer(page, '');
        const chooser = page.waitForEvent('filechooser');
        await page.click('#view-more [data-action="restore"]');
        await (await chooser).setFiles(file);
        await page.waitForSelector('#ask-dlg[open]');
        const restore = (await page.$$eval('#ask-body p', (ps) => ps.map((p) => p.textContent))).slice(1);
        await answer(page, '');
        return { book: bookBody, restore };
      };

      const p = await openPage();
      assert.deepEqual(await asked(p.page), today, 'never signed in');
      await signUp(p.page, email);
      assert.deepEqual(await asked(p.page), {
        book: book + 'You are signed in, so they are deleted on your other devices too. ' + backup,
        restore: [modes, 'You are signed in, so the change reaches your other devices too.'],
      }, 'signed in');
      await signOutKeeping(p.page);
      assert.deepEqual(await asked(p.page), {
        book: book + `When you sign in as ${email} again, they are deleted on your other devices too. ` + backup,
        restore: [modes, `When you sign in as ${email} again, the change reaches your other devices too.`],
      }, 'signed out, keeping the data');
      await signInWithDialog(p.page, email);
      await p.page.click('#view-more [data-action="sign-out"]');
      await Promise.all([p.page.waitForEvent('load'), answer(p.page, 'remove')]);
      await waitForStart(p.page);
      assert.deepEqual(await asked(p.page), today, 'signed out, removing the data');
      assert.deepEqual(p.errors, []);
      await p.context.close();
      rmSync(dir, { recursive: true, force: true });
    });

    test('a sign-in to another address deletes nothing in that account', async () => {
      const a = await filledPage(`deleted-for-x.${process.pid}@example.com`);
      // The other account, on a device of its own, holds the book "Personal" and the
      // category "Food" that every device seeds alike.
      const otherEmail = `not-deleted-in-y.${process.pid}@example.com`;
      const c = await openPage();
      await signUp(c.page, otherEmail);
      const seeded = async (page) => ({
        personal: !!(await readStore(page, 'books')).find((b) => b.id === 'book-personal'),
        food: !!(await readStore(page, 'categories')).find((x) => x.id === 'cat-food'),
      });
      assert.deepEqual(await seeded(c.page), { personal: true, food: true });

      const deletionsSent = [];
      a.page.on('request', (r) => {
        if (!r.url().endsWith('/api/sync')) return;
        for (const change of r.postDataJSON().changes) if (change.deleted) deletionsSent.push(change.key);
      });
      await signOutKeeping(a.page);
      await a.page.click('#view-more [data-action="book-delete"][data-id="book-personal"]');
      await answer(a.page, 'ok');
      await toastIs(a.page, 'Book "Personal" deleted.');
      await a.page.click('#view-more [data-action="cat-edit"][data-id="cat-food"]');
      await answer(a.page, 'del');
      assert.deepEqual(await seeded(a.page), { personal: false, food: false });

      await signInWithDialog(a.page, otherEmail);
      await call(c.page, 'syncNow');
      assert.deepEqual(await seeded(c.page), { personal: true, food: true }, 'the other account keeps them');
      assert.deepEqual(await seeded(a.page), { personal: true, food: true }, 'and they come down to this device');
      assert.deepEqual(deletionsSent, []);
      assert.deepEqual(await readStore(a.page, 'outbox'), []);
      assert.deepEqual([...a.errors, ...c.errors], []);
      await a.context.close();
      await c.context.close();
    });
  });

  describe('two tabs of one device, and the triggers after a sign-in in the page', () => {
    const email = (what) => `${what}.${process.pid}@example.com`;
    const account = (page) => call(page, 'getAccount');
    const setting = (page, key) => page.evaluate(async (k) => (await import('/js/db.js')).getSetting(k, undefined), key);

    /**
     * A second tab of `p`'s browser (the same store), started. A `missing` tab hears nothing of
     * the other tabs' writes: it stands for a tab whose news of them has not arrived yet.
     */
    async function secondTab(p, { missing = false } = {}) {
      const page = await p.context.newPage();
      page.on('pageerror', (err) => p.errors.push(err));
      if (missing) await page.addInitScript(() => delete globalThis.BroadcastChannel);
      await page.goto(suite.server.url);
      await waitForStart(page);
      return page;
    }

    /** The keys of the deletions that `page` sends to the server from now on. */
    function watchDeletions(page) {
      const sent = [];
      page.on('request', (r) => {
        if (!r.url().endsWith('/api/sync')) return;
        for (const change of r.postDataJSON().changes) if (change.deleted) sent.push(change.key);
      });
      return sent;
    }

    test('a tab that missed a sign-out and a sign-in to another account leaves that sign-in alone, and its entry reaches it', async () => {
      const b = await openPage();
      await signUp(b.page, email('tab-b'));
      const a = await openPage();
      await signUp(a.page, email('tab-a'));
      const stale = await secondTab(a, { missing: true });
      await waitInPage(stale, async () => (await import('/js/sync.js')).getAccount()?.email, 'the tab signed in at start');
      assert.equal((await account(stale)).email, email('tab-a'));

      await call(a.page, 'signOut'); // keeping the data
      await call(a.page, 'login', email('tab-b'), PASSWORD);
      const signedIn = await account(a.page);
      // The tab still showing the first account adds an entry; its delayed sync sends it.
      await addEntry(stale, 'from-the-stale-tab', 4200);
      await outboxEmpty(stale, 'the entry sent');

      await call(b.page, 'syncNow');
      assert.equal((await readStore(b.page, 'entries')).find((e) => e.id === 'from-the-stale-tab')?.amount, 4200);
      assert.deepEqual(await setting(a.page, 'account'), signedIn, 'the sign-in stays');
      assert.equal(await setting(a.page, 'signedOutOf'), undefined);
      assert.deepEqual(await account(a.page), signedIn);
      assert.deepEqual(await account(stale), signedIn, 'the stale tab took it up');
      await call(a.page, 'syncNow');
      assert.equal(await tabState(a.page), 'ok');
      assert.deepEqual([...a.errors, ...b.errors], []);
      await a.context.close();
      await b.context.close();
    });

    test('"Sign out" in a tab that missed a sign-in to another account ends nothing and does not say "Signed out."', async () => {
      const a = await openPage();
      await signUp(a.page, email('stale-out-a'));
      const stale = await secondTab(a, { missing: true });
      // Its sync at start is over: nothing tells it of the sign-in to come.
      await stale.waitForFunction(() => document.querySelector('[data-view="more"]')?.dataset.sync === 'ok');
      await call(a.page, 'signOut'); // keeping the data
      await signUp(a.page, email('stale-out-b'));
      const signedIn = await account(a.page);

      await stale.click('.tabs [data-view="more"]');
      await stale.click('#view-more [data-action="sign-out"]');
      await stale.click('#ask-actions button[value="keep"]');
      // The tab takes up the other sign-in and draws it; a toast would be up by then.
      await stale.waitForFunction(
        (to) => document.querySelector('#view-more [data-k="acct-email"]')?.textContent === to,
        email('stale-out-b'),
      );
      const shown = await stale.$eval('#toast', (t) => (t.hidden ? null : t.querySelector('span')?.textContent));
      assert.notEqual(shown, 'Signed out.');
      assert.deepEqual(await setting(a.page, 'account'), signedIn, 'the sign-in stays');
      assert.deepEqual(a.errors, []);
      await a.context.close();
    });

    test('a tab that missed another tab\'s sign-out asks the book question as the device now is', async () => {
      const a = await openPage();
      await signUp(a.page, email('stale-question'));
      const stale = await secondTab(a, { missing: true });
      await waitInPage(stale, async () => (await import('/js/sync.js')).getAccount()?.email, 'the tab signed in at start');
      await call(a.page, 'signOut'); // keeping the data: deletions are kept for this address
      await stale.evaluate(async () => {
        const db = await import('/js/db.js');
        await db.put('books', { id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
        const app = await import('/js/app.js');
        await app.loadAll();
        app.render();
      });
      await stale.click('.tabs [data-view="more"]');
      await stale.click('#view-more [data-action="book-delete"][data-id="b-shop"]');
      await stale.waitForSelector('#ask-dlg[open]');
      assert.equal(
        await stale.textContent('#ask-body'),
        'This deletes the book and its 0 entries from this device. ' +
          `When you sign in as ${email('stale-question')} again, they are deleted on your other devices too. ` +
          'Download a backup first if you may need them.',
      );
      assert.deepEqual(a.errors, []);
      await a.context.close();
    });

    test('after "Delete all data" while signed out, a tab that missed it deletes a category that reaches no account', async () => {
      const c = await openPage();
      await signUp(c.page, email('wiped-other'));
      const a = await openPage();
      await signUp(a.page, email('wiped'));
      await call(a.page, 'signOut'); // keeping the data: deletions are kept for this address
      const missed = await secondTab(a, { missing: true });
      const sent = [a.page, missed].map(watchDeletions);

      await a.page.click('.tabs [data-view="more"]');
      await a.page.click('#view-more [data-action="wipe"]');
      await Promise.all([a.page.waitForEvent('load'), a.page.click('#ask-actions button[value="ok"]')]);
      await waitForStart(a.page);
      // The other tab still shows the ledger from before and deletes the category "Food".
      await missed.click('.tabs [data-view="more"]');
      await missed.click('#view-more [data-action="cat-edit"][data-id="cat-food"]');
      await missed.waitForSelector('#ask-dlg[open]');
      await missed.click('#ask-actions button[value="del"]');
      await missed.waitForSelector('#view-more [data-action="cat-edit"][data-id="cat-food"]', { state: 'detached' });
      assert.deepEqual(await readStore(a.page, 'outbox'), [], 'nothing is kept');

      await call(a.page, 'login', email('wiped-other'), PASSWORD);
      await call(c.page, 'syncNow');
      assert.ok((await readStore(c.page, 'categories')).some((x) => x.id === 'cat-food'), 'the other account keeps "Food"');
      assert.deepEqual(sent.flat(), []);
      assert.deepEqual([...a.errors, ...c.errors], []);
      await a.context.close();
      await c.context.close();
    });

    test('"Delete all data" in a tab that missed a sign-in asks as the device now is and signs that account out first', async () => {
      const a = await openPage();
      const stale = await secondTab(a, { missing: true });
      const { token } = await signUp(a.page, email('stale-wipe'));
      await addEntry(a.page, 'before-the-wipe', 1500);

      await stale.click('.tabs [data-view="more"]');
      await stale.click('#view-more [data-action="wipe"]');
      await stale.waitForSelector('#ask-dlg[open]');
      assert.match(await stale.textContent('#ask-body'), /You will be signed out; your online copy stays in your account/);
      await Promise.all([stale.waitForEvent('load'), stale.click('#ask-actions button[value="ok"]')]);
      await waitForStart(stale);

      // The sign-out went first: the entry reached the account and the token was dropped.
      const res = await fetch(suite.server.url + 'api/sync', {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
        body: JSON.stringify({ cursor: 0, changes: [] }),
      });
      assert.equal(res.status, 401);
      const other = await openPage();
      await call(other.page, 'login', email('stale-wipe'), PASSWORD);
      assert.ok((await readStore(other.page, 'entries')).some((e) => e.id === 'before-the-wipe'));
      assert.equal(await setting(stale, 'account'), undefined);
      assert.deepEqual([...a.errors, ...other.errors], []);
      await a.context.close();
      await other.context.close();
    });

    test('after a sign-in in the page, going online and coming into view sync by themselves; after signing out they do not', async () => {
      // Counts the page's sync requests as they are made.
      const countSyncs = () => {
        window.syncCalls = 0;
        const send = window.fetch;
        window.fetch = (url, ...rest) => {
          if (String(url).endsWith('/sync')) window.syncCalls += 1;
          return send(url, ...rest);
        };
      };
      const a = await suite.open({ api: true, initScript: countSyncs });
      await waitForStart(a.page);
      const syncs = () => a.page.evaluate(() => window.syncCalls);
      const intoView = () => a.page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });

      await signUp(a.page, email('triggers-in-page'));
      await a.page.waitForFunction(() => document.querySelector('[data-view="more"]').dataset.sync === 'ok');
      await setNetwork(a, true);
      assert.equal(await tabState(a.page), 'offline');
      let before = await syncs();
      await setNetwork(a, false);
      await waitInPage(a.page, () => document.querySelector('[data-view="more"]').dataset.sync === 'ok', 'the sync on going online');
      assert.ok((await syncs()) > before, 'going online synced');
      before = await syncs();
      await intoView();
      await until(async () => (await syncs()) > before, 'the sync on coming into view');

      await call(a.page, 'signOut');
      before = await syncs();
      await setNetwork(a, true);
      assert.equal(await tabState(a.page), 'off');
      await setNetwork(a, false);
      await intoView();
      // A sync that a trigger started would be running now: this call ends after it.
      await call(a.page, 'syncNow');
      assert.equal(await syncs(), before);
      assert.equal(await tabState(a.page), 'off');
      assert.deepEqual(a.errors, []);
      await a.context.close();
    });
  });
  describe('books lost to other devices', () => {
    /**
     * Lets `p`'s next `link.allow` sync requests through and fails the ones after (as if the
     * device lost its connection), until `allow` is raised again.
     */
    async function syncLink(p) {
      const link = { allow: Infinity };
      await p.context.route('**/api/sync', (route) => {
        if (link.allow <= 0) return route.abort();
        link.allow -= 1;
        return route.continue();
      });
      return link;
    }

    /** Deletes a book on the More screen, answering the question. */
    async function deleteBookOn(page, id, name) {
      await page.click('.tabs [data-view="more"]');
      await page.click(`#view-more [data-action="book-delete"][data-id="${id}"]`);
      await page.waitForSelector('#ask-dlg[open]');
      await page.click('#ask-actions button[value="ok"]');
      await toastIs(page, `Book "${name}" deleted.`);
    }

    /** The books the page shows (stored or recovered), as [id, name], and the store's. */
    const books = async (page) => ({
      shown: await page.evaluate(async () => (await import('/js/app.js')).S.books.map((b) => [b.id, b.name])),
      stored: (await readStore(page, 'books')).map((b) => [b.id, b.name]),
    });
    const food = async (page) => {
      const c = (await readStore(page, 'categories')).find((x) => x.id === 'cat-food');
      return [c?.name, c?.kind];
    };

    test('a device whose every book another device deleted records an entry into a real book, and both devices end alike', async () => {
      const email = `no-book-left.${process.pid}@example.com`;
      const a = await openPage();
      await signUp(a.page, email);
      await a.page.evaluate(async () => {
        const db = await import('/js/db.js');
        await db.put('books', { id: 'b-shop', name: 'Shop', opening: 0, createdAt: '2030-01-01T00:00:00.000Z' });
        // The user's own "Food": renamed, and of another kind.
        await db.put('categories', { ...(await db.get('categories', 'cat-food')), name: 'Groceries', kind: 'both' });
      });
      await call(a.page, 'syncNow');
      const b = await openPage();
      await call(b.page, 'login', email, PASSWORD);
      for (const p of [a, b]) {
        await p.page.reload();
        await waitForStart(p.page);
      }
      const linkA = await syncLink(a);

      // A, cut off, deletes "Shop" while B deletes "Personal"; then both sync.
      linkA.allow = 0;
      await deleteBookOn(a.page, 'b-shop', 'Shop');
      await deleteBookOn(b.page, 'book-personal', 'Personal');
      await outboxEmpty(b.page);
      linkA.allow = Infinity;
      await call(a.page, 'syncNow');
      await call(b.page, 'syncNow');
      for (const p of [a, b]) assert.deepEqual(await books(p.page), { shown: [], stored: [] });

      // B starts again: it is no new device, and keeps the user's category as it is.
      await b.page.reload();
      await b.page.waitForSelector('#day-h');
      assert.deepEqual(await books(b.page), { shown: [], stored: [] });
      assert.deepEqual(await food(b.page), ['Groceries', 'both']);

      // A records an entry.
      await a.page.click('.tabs [data-view="day"]');
      await a.page.click('[data-action="add-out"]');
      await a.page.fill('#f-amt', '250');
      await a.page.click('#f-cats .chip:has(input[value="Groceries"])');
      await a.page.click('#f-save');
      await a.page.waitForSelector('#entry-dlg', { state: 'hidden' });
      await toastIs(a.page, 'Saved: −₹250 · Groceries');
      const [made] = (await books(a.page)).stored;
      assert.equal(made[1], 'Personal');
      assert.deepEqual((await readStore(a.page, 'entries')).map((e) => [e.bookId, e.amount]), [[made[0], 25000]]);

      await outboxEmpty(a.page);
      await call(b.page, 'syncNow');
      await call(a.page, 'syncNow');
      for (const [what, p] of [['A', a], ['B', b]]) {
        assert.deepEqual(await books(p.page), { shown: [made], stored: [made] }, what);
        assert.deepEqual(await food(p.page), ['Groceries', 'both'], what);
        assert.deepEqual(await shownEntries(p.page), (await readStore(a.page, 'entries')).map((e) => e.id), what);
      }
      assert.deepEqual([...a.errors, ...b.errors], []);
      await a.context.close();
      await b.context.close();
    });

    test('the last stored book offers no Delete while a book of entries whose own is gone shows beside it', async () => {
      const p = await openPage();
      await p.page.evaluate(async (e) => (await import('/js/db.js')).put('entries', e), entry({ id: 'lost', bookId: 'gone' }));
      await p.page.reload();
      await waitForStart(p.page);
      await p.page.click('.tabs [data-view="more"]');
      const deletable = () => p.page.$$eval('#view-more [data-action="book-delete"]', (els) => els.map((el) => el.dataset.id));
      assert.deepEqual(await books(p.page), { shown: [['gone', 'Recovered entries'], ['book-personal', 'Personal']], stored: [['book-personal', 'Personal']] });
      assert.deepEqual(await deletable(), ['gone']);
      await deleteBookOn(p.page, 'gone', 'Recovered entries');
      assert.deepEqual(await books(p.page), { shown: [['book-personal', 'Personal']], stored: [['book-personal', 'Personal']] });
      assert.deepEqual(await readStore(p.page, 'entries'), []);
      assert.deepEqual(await deletable(), []);
      assert.deepEqual(p.errors, []);
      await p.context.close();
    });

    test('two devices that each made a book of one name end with one of it, holding the sale made in it', async () => {
      const email = `one-stall.${process.pid}@example.com`;
      // A's "Stall" reaches the account; then, cut off, A records a sale in it.
      const a = await openPage();
      await signUp(a.page, email);
      await a.page.evaluate(async () => (await import('/js/db.js')).put('books', {
        id: 'stall-2', name: 'Stall', opening: 0, createdAt: '2030-01-01T00:00:00.000Z',
      }));
      await call(a.page, 'syncNow');
      const linkA = await syncLink(a);
      linkA.allow = 0;
      await a.page.evaluate(async (e) => (await import('/js/db.js')).put('entries', e), entry({ id: 'sale', bookId: 'stall-2', createdAt: new Date().toISOString() }));

      // B made its own, empty "Stall", whose id sorts first. It signs in: the clean-up keeps
      // B's and deletes A's, and then B loses its link before that deletion goes up.
      const b = await openPage();
      await b.page.evaluate(async () => (await import('/js/db.js')).put('books', {
        id: 'stall-1', name: 'Stall', opening: 0, createdAt: '2030-01-02T00:00:00.000Z',
      }));
      const linkB = await syncLink(b);
      linkB.allow = 1;
      await call(b.page, 'login', email, PASSWORD);
      assert.deepEqual((await readStore(b.page, 'books')).map((x) => x.id).filter((id) => id.startsWith('stall')), ['stall-1']);
      assert.deepEqual((await readStore(b.page, 'outbox')).map((r) => [r.key, r.deleted]), [['books:stall-2', true]]);

      // A syncs its sale; B syncs again; then each once more, until nothing waits.
      linkA.allow = Infinity;
      await call(a.page, 'syncNow');
      await outboxEmpty(a.page);
      linkB.allow = Infinity;
      await call(b.page, 'syncNow');
      for (let pass = 0; pass < 3; pass++) {
        for (const p of [a, b]) {
          await call(p.page, 'syncNow');
          await outboxEmpty(p.page);
        }
      }
      for (const [what, p] of [['A', a], ['B', b]]) {
        const shown = await p.page.evaluate(async () => {
          const app = await import('/js/app.js');
          return { books: app.S.books.map((x) => x.name).sort(), sale: app.bookName('stall-2') };
        });
        assert.deepEqual(shown, { books: ['Personal', 'Stall'], sale: 'Stall' }, what);
        assert.deepEqual((await readStore(p.page, 'books')).map((x) => x.id).sort(), ['book-personal', 'stall-2'], what);
        assert.deepEqual((await readStore(p.page, 'entries')).map((e) => [e.id, e.bookId]), [['sale', 'stall-2']], what);
      }
      assert.deepEqual([...a.errors, ...b.errors], []);
      await a.context.close();
      await b.context.close();
    });
  });
});
