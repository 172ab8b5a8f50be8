// The generic dialog and the toast in Chromium: what `ask` and `confirmAsk` answer for each
// way of closing, and how long toasts stay (on playwright's fake clock, no real waiting).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ledgerSuite } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/** Opens `ask` (or `confirmAsk`) inside the page; the answer lands in window.__answer. */
function startAsk(page, fn, args) {
  return page.evaluate(
    async ([fn, args]) => {
      const app = await import('/js/app.js');
      window.__answer = undefined;
      app[fn](...args).then((v) => (window.__answer = v));
    },
    [fn, args],
  );
}
const answer = async (page) => {
  await page.waitForFunction(() => window.__answer !== undefined);
  return page.evaluate(() => window.__answer);
};

const QUESTION = {
  title: 'Rename',
  body: '<label class="field"><span>Name</span><input name="n"></label>',
  actions: [
    { label: 'Save', value: 'save', cls: 'primary' },
    { label: 'Skip', value: 'skip' },
    { label: 'Cancel', value: '' },
  ],
};

test('ask answers the chosen action, and the empty text for Escape, the backdrop and Cancel', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 800, height: 700 } });
  const cases = [
    ['the second action', () => page.click('#ask-actions button:text("Skip")'), 'skip'],
    ['Enter in a body field', () => page.press('#ask-body input', 'Enter'), 'save'],
    ['Escape', () => page.keyboard.press('Escape'), ''],
    ['a tap on the backdrop', () => page.mouse.click(5, 5), ''],
    ['Cancel', () => page.click('#ask-actions button:text("Cancel")'), ''],
  ];
  for (const [how, act, expected] of cases) {
    await startAsk(page, 'ask', [QUESTION]);
    await page.waitForSelector('#ask-dlg[open]');
    // the first action stands right-most
    const xs = await page.$$eval('#ask-actions button', (bs) => bs.map((b) => b.getBoundingClientRect().x));
    assert.ok(xs[0] > xs[1] && xs[1] > xs[2], `button order ${xs}`);
    assert.equal(await page.evaluate(() => document.activeElement.name), 'n', 'the body field takes the focus');
    await act();
    assert.equal(await answer(page), expected, how);
    assert.equal(await page.isVisible('#ask-dlg'), false, how);
  }
  // the body stays in the page after closing
  assert.equal(await page.$$eval('#ask-body input', (els) => els.length), 1);
  assert.deepEqual(errors, []);
});

test('confirmAsk is true only for its first action and shows its body as text', async () => {
  const { page, errors } = await suite.open();
  for (const [button, expected] of [['Delete', true], ['Cancel', false]]) {
    await startAsk(page, 'confirmAsk', ['Delete book?', 'All of <b>Shop</b> goes.']);
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-body p'), 'All of <b>Shop</b> goes.');
    assert.equal(await page.getAttribute('#ask-actions button:first-child', 'class'), 'btn danger');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
    await page.click(`#ask-actions button:text("${button}")`);
    assert.equal(await answer(page), expected, button);
  }
  assert.deepEqual(errors, []);
});

function showToast(page, msg, opts) {
  return page.evaluate(
    async ([msg, opts]) => {
      const app = await import('/js/app.js');
      window.__acted = 0;
      app.toast(msg, { ...opts, ...(opts?.action ? { onAction: () => (window.__acted += 1) } : {}) });
    },
    [msg, opts],
  );
}
/** Fake time that moves only when the test moves it. */
async function stopClock(page) {
  await page.clock.install();
  await page.reload();
  await page.waitForSelector('#day-h');
  await page.clock.pauseAt(Date.now() + 60_000);
}
const toastText = (page) => page.$eval('#toast', (t) => (t.hidden ? null : t.textContent));

test('toasts stay their time: 4500 ms by default, at least 7000 ms with an action, until dismissed with 0', async () => {
  const { page: p, errors } = await suite.open();
  await stopClock(p);
  // [options, still shown at (ms), hidden at (ms)]
  const cases = [
    [{}, 4499, 4500],
    [{ ms: 1000 }, 999, 1000],
    [{ action: 'Undo', ms: 3000 }, 6999, 7000],
    [{ action: 'Undo', ms: 9000 }, 8999, 9000],
    [{ action: 'Undo' }, 6999, 7000],
  ];
  for (const [opts, shownAt, hiddenAt] of cases) {
    await showToast(p, 'Saved', opts);
    await p.clock.runFor(shownAt);
    assert.notEqual(await toastText(p), null, `${JSON.stringify(opts)} at ${shownAt} ms`);
    await p.clock.runFor(hiddenAt - shownAt);
    assert.equal(await toastText(p), null, `${JSON.stringify(opts)} at ${hiddenAt} ms`);
  }
  await showToast(p, 'A new version of Dayfold is ready.', { action: 'Update', ms: 0 });
  await p.clock.runFor(600_000);
  assert.equal(await toastText(p), 'A new version of Dayfold is ready.Update×');
  await p.click('#toast .toast-x');
  assert.equal(await toastText(p), null);
  assert.deepEqual(errors, []);
});

test('a second toast replaces the first with its action and timer, and shows markup as text', async () => {
  const { page, errors } = await suite.open();
  await stopClock(page);
  await showToast(page, 'Deleted ₹50 · Food', { action: 'Undo' });
  await page.clock.runFor(4000);
  await showToast(page, 'Currency <b>changed</b>.', {});
  assert.equal(await page.textContent('#toast span'), 'Currency <b>changed</b>.');
  assert.equal(await page.$$eval('#toast button', (bs) => bs.map((b) => b.textContent).join()), '×');
  await page.clock.runFor(4499); // the first toast's 7000 ms have passed; the second stays
  assert.equal(await toastText(page), 'Currency <b>changed</b>.×');
  await page.clock.runFor(1);
  assert.equal(await toastText(page), null);

  // the action button hides the toast and runs the action once
  await showToast(page, 'Deleted ₹50 · Food', { action: 'Undo' });
  assert.equal(await page.getAttribute('#toast .toast-x', 'aria-label'), 'Dismiss');
  await page.click('#toast button:text("Undo")');
  assert.equal(await toastText(page), null);
  assert.equal(await page.evaluate(() => window.__acted), 1);
  assert.deepEqual(errors, []);
});
