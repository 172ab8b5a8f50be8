// Sync in Chromium against the real server: two browser contexts signed in to one account
// see each other's entries, a refused token signs the page out with a toast, and a page
// that starts signed in follows the browser going offline and online until it signs out.
// Sign-in goes through the page's own sync module, as the account dialog does.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readStore } from './harness.js';
import { until } from '../web/server-harness.js';
import { PASSWORD, ledgerSuite, signUp as signUpOn, syncCall as call } from './ledger-fixture.js';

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
    await waitInPage(a.page, async () => (await (await import('/js/db.js')).getOutbox()).length === 0, 'the delayed sync');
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

    // The page's own listeners were added at start-up, so they have run when this one runs.
    const goOffline = async (offline) => {
      const name = offline ? 'offline' : 'online';
      await a.page.evaluate((n) => {
        window.networkEvent = new Promise((r) => addEventListener(n, r, { once: true }));
      }, name);
      await a.context.setOffline(offline);
      await a.page.evaluate(() => window.networkEvent);
    };
    await goOffline(true);
    assert.equal(await tabState(a.page), 'offline');
    await goOffline(false);
    await a.page.waitForFunction(() => document.querySelector('[data-view="more"]').dataset.sync === 'ok');

    await call(a.page, 'signOut');
    assert.equal(await tabState(a.page), 'off');
    await goOffline(true);
    assert.equal(await tabState(a.page), 'off');
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });
});
