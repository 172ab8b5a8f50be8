// The day view in Chromium against the real server: figures, lists and relative day names
// of a seeded book, the two banners, the expected-payments view with its due badges, and
// escaping of record texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, figure, ledgerSuite, localDate, seed, shown, texts, weekdayOf } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

const ids = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.dataset.id));

test('the day view shows opening, money in and out, closing and both lists of the shown day', async () => {
  const { page, errors } = await suite.open();
  const d = localDate();
  await seed(page, {
    book: { opening: 100000 },
    settings: { accountBannerOff: true },
    entries: [
      entry({ id: 'before-in', type: 'in', amount: 50000, date: localDate(-3) }),
      entry({ id: 'before-out', amount: 20000, date: localDate(-1) }),
      { ...entry({ id: 'no-status', amount: 1000, date: localDate(-4) }), status: undefined },
      entry({ id: 'exp-before', type: 'in', amount: 99900, date: localDate(-2), status: 'expected' }),
      entry({ id: 'at-10', type: 'in', amount: 30000, createdAt: '2025-03-01T10:00:00.000Z' }),
      entry({ id: 'at-12', amount: 12345, createdAt: '2025-03-01T12:00:00.000Z' }),
      entry({ id: 'at-11', type: 'in', amount: 5000, createdAt: '2025-03-01T11:00:00.000Z' }),
      entry({ id: 'exp-09', amount: 20000, createdAt: '2025-03-01T09:00:00.000Z', status: 'expected' }),
      entry({ id: 'exp-08', type: 'in', amount: 10000, createdAt: '2025-03-01T08:00:00.000Z', status: 'expected' }),
      entry({ id: 'exp-later', amount: 5000, date: localDate(5), status: 'expected' }),
      entry({ id: 'after', type: 'in', amount: 70000, date: localDate(1) }),
    ],
  });

  // opening = 1000 + 500 - 200 - 10 (the entry without status counts as paid); expected never
  assert.equal(await figure(page, 'opening'), '₹1,290');
  assert.equal(await figure(page, 'in'), '₹350');
  assert.equal(await figure(page, 'out'), '₹123.45');
  assert.equal(await figure(page, 'closing'), '₹1,516.55');
  assert.equal(await figure(page, 'xp-in'), '₹1,099');
  assert.equal(await figure(page, 'xp-out'), '₹250');
  assert.deepEqual(await texts(page, '.xp-card small'), ['2 items · 2 due', '2 items · 1 due']);

  assert.equal(await page.textContent('.list-h'), '3 entries · tap an entry to edit or delete');
  assert.deepEqual(await ids(page, '.entries > li'), ['at-12', 'at-11', 'at-10']);
  assert.deepEqual(await texts(page, '.entries .e-amt'), ['−₹123.45', '+₹50', '+₹300']);
  assert.deepEqual(await ids(page, '.xp-list .e-main'), ['exp-08', 'exp-09']);
  assert.equal(await page.textContent('.xp-h'), 'Expected on this day · not in balance');

  assert.equal(await page.textContent('#day-h .d-main'), shown(d));
  assert.equal(await page.textContent('#day-h .d-sub'), `${weekdayOf(d)} · Today`);
  assert.equal(await page.getAttribute('#day-input', 'aria-label'), `Choose a day (now ${shown(d)})`);
  assert.equal(await page.$('[data-action="day-today"]'), null);
  assert.deepEqual(errors, []);
});

test('day navigation names yesterday and tomorrow, shows the weekday further away and offers a way back', async () => {
  const { page, errors } = await suite.open();
  await seed(page, { book: { opening: -5000 } });
  const cases = [
    ['day-prev', -1, ' · Yesterday'],
    ['day-prev', -2, ''],
    ['day-today', 0, ' · Today'],
    ['day-next', 1, ' · Tomorrow'],
    ['day-next', 2, ''],
  ];
  for (const [action, offset, word] of cases) {
    await page.click(`[data-action="${action}"]`);
    const d = localDate(offset);
    assert.equal(await page.textContent('#day-h .d-main'), shown(d), action);
    assert.equal(await page.textContent('#day-h .d-sub'), weekdayOf(d) + word, action);
    assert.equal(await page.isVisible('[data-action="day-today"]'), offset !== 0, `Back to today at ${offset}`);
  }
  // a negative balance shows with the minus sign, and an empty day says so
  assert.equal(await figure(page, 'closing'), '−₹50');
  assert.deepEqual(await texts(page, '#view-day .empty p'), ['No entries on this day.', 'Tap Money in or Money out to add one.']);
  assert.deepEqual(errors, []);
});

test('the backup and account banners show exactly under their conditions', async () => {
  const paid = (count) => Array.from({ length: count }, (_, i) => entry({ id: `p${i}`, date: '2020-01-01' }));
  const expected = [1, 2, 3].map((i) => entry({ id: `x${i}`, date: localDate(i), status: 'expected' }));
  const account = { email: 'a@example.com', name: 'A', token: 't' };
  // [case, paid entries, settings, backup banner shown, account banner shown]
  const cases = [
    ['14 paid and 3 expected entries', 14, {}, false, true],
    ['15 paid entries', 15, {}, true, true],
    ['a backup 14 days ago', 15, { lastBackup: localDate(-14) }, false, true],
    ['a backup 15 days ago', 15, { lastBackup: localDate(-15) }, true, true],
    ['snoozed until today', 15, { backupSnooze: localDate() }, true, true],
    ['snoozed until tomorrow', 15, { backupSnooze: localDate(1) }, false, true],
    ['the account banner hidden for good', 15, { accountBannerOff: true }, true, false],
    ['signed in', 15, { account }, false, false],
    ['signed in with the banner flags unset', 14, { account, accountBannerOff: false }, false, false],
  ];
  for (const [name, count, settings, backup, acct] of cases) {
    const { page, context, errors } = await suite.open();
    await seed(page, { entries: [...paid(count), ...expected], settings });
    assert.equal(await page.isVisible('.banner:not(.acct)'), backup, `backup banner: ${name}`);
    assert.equal(await page.isVisible('.banner.acct'), acct, `account banner: ${name}`);
    assert.deepEqual(errors, [], name);
    await context.close();
  }
});

test('"Later" snoozes the backup banner for seven days and "×" hides the account banner for good', async () => {
  const { page, errors } = await suite.open();
  await seed(page, { entries: Array.from({ length: 15 }, (_, i) => entry({ id: `p${i}`, date: '2020-01-01' })) });
  await page.click('[data-action="snooze-backup"]');
  await page.waitForSelector('.banner:not(.acct)', { state: 'detached' });
  await page.click('[data-action="acct-banner-off"]');
  await page.waitForSelector('.banner.acct', { state: 'detached' });
  const stored = await page.evaluate(async () => {
    const db = await import('/js/db.js');
    return [await db.getSetting('backupSnooze'), await db.getSetting('accountBannerOff')];
  });
  assert.deepEqual(stored, [localDate(7), true]);
  await page.reload();
  await page.waitForSelector('#day-h');
  assert.equal(await page.$('.banner'), null);
  assert.deepEqual(errors, []);
});

test('the expected view lists overdue, due-today and coming-up payments, each oldest first', async () => {
  const { page, errors } = await suite.open();
  await seed(page, {
    entries: [
      entry({ id: 'over-b', date: localDate(-1), status: 'expected', createdAt: '2025-01-01T00:00:00.000Z' }),
      entry({ id: 'over-a', date: localDate(-3), status: 'expected', createdAt: '2025-05-01T00:00:00.000Z' }),
      entry({ id: 'today', type: 'in', amount: 25000, status: 'expected' }),
      entry({ id: 'up-b', date: localDate(9), status: 'expected', createdAt: '2025-02-02T00:00:00.000Z' }),
      entry({ id: 'up-a', date: localDate(9), status: 'expected', createdAt: '2025-02-01T00:00:00.000Z' }),
      entry({ id: 'paid', amount: 99999 }),
    ],
  });
  await page.click('.xp-card.in');
  assert.equal(await page.isVisible('#view-day'), false);
  assert.deepEqual(await texts(page, '#view-expected h2.list-h'), ['Overdue (2)', 'Due today (1)', 'Coming up (2)']);
  assert.deepEqual(await ids(page, '#view-expected .e-main'), ['over-a', 'over-b', 'today', 'up-a', 'up-b']);
  assert.equal(await figure(page, 'xp-get'), '₹250');
  assert.equal(await figure(page, 'xp-pay'), '₹400');
  assert.equal(await page.$('.tabs [aria-current]'), null);

  // without due-today entries that group is left out
  await page.click('#view-expected .mark-paid[data-id="today"]');
  await page.waitForSelector('#view-expected [data-id="today"]', { state: 'detached' });
  assert.deepEqual(await texts(page, '#view-expected h2.list-h'), ['Overdue (2)', 'Coming up (2)']);

  await page.click('[data-action="back-day"]');
  assert.equal(await page.isVisible('#view-day'), true);
  assert.equal(await page.getAttribute('.tabs [data-view="day"]', 'aria-current'), 'page');
  assert.deepEqual(errors, []);
});

test('without expected payments the expected view shows only the empty box after the add buttons', async () => {
  const { page, errors } = await suite.open();
  assert.deepEqual(await texts(page, '.xp-card small'), ['not in balance', 'not in balance']);
  assert.equal(await figure(page, 'xp-in'), '₹0');
  await page.click('.xp-card.out');
  const after = await page.$$eval('#view-expected > *', (els) => els.slice(5).map((el) => el.className));
  assert.deepEqual(after, ['empty']);
  assert.deepEqual(await texts(page, '#view-expected .empty p'), [
    'No expected payments.',
    'Add money you are waiting for, or bills you must pay later.',
  ]);
  assert.deepEqual(errors, []);
});

test('due badges read overdue, due today and due with the date, whichever day is shown', async () => {
  const { page, errors } = await suite.open();
  await seed(page, {
    entries: [
      entry({ id: 'y', date: localDate(-1), status: 'expected' }),
      entry({ id: 't', date: localDate(), status: 'expected' }),
      entry({ id: 'n', date: localDate(1), status: 'expected' }),
    ],
  });
  const badge = (id) =>
    page.$eval(`#view-expected [data-id="${id}"] .due`, (el) => [el.className, el.textContent]);
  await page.click('.xp-card.in');
  assert.deepEqual(await badge('y'), ['due over', `Overdue · ${shown(localDate(-1))}`]);
  assert.deepEqual(await badge('t'), ['due today', 'Due today']);
  assert.deepEqual(await badge('n'), ['due', `Due ${shown(localDate(1))}`]);

  await page.click('[data-action="back-day"]');
  await page.click('[data-action="day-prev"]');
  assert.equal(await page.textContent('#view-day .xp-list .due'), `Overdue · ${shown(localDate(-1))}`);
  await page.click('[data-action="day-next"]');
  await page.click('[data-action="day-next"]');
  assert.equal(await page.textContent('#view-day .xp-list .due'), `Due ${shown(localDate(1))}`);
  assert.deepEqual(errors, []);
});

test('record texts holding markup show as text and run nothing', async () => {
  const { page, errors } = await suite.open();
  const markup = {
    book: '<img src=x onerror="window.__ran=1">Shop',
    category: '<b>Cat</b>',
    party: '<script>window.__ran=2</script>',
    note: '"><img src=x onerror=window.__ran=3>',
    currency: '<img src=x onerror="window.__ran=4">',
  };
  await seed(page, {
    book: { name: markup.book },
    settings: { currency: markup.currency },
    parties: [{ id: 'p1', bookId: 'book-personal', name: markup.party, createdAt: '2025-01-01T00:00:00.000Z' }],
    entries: [
      entry({ id: 'm1', category: markup.category, partyId: 'p1', khata: true, note: markup.note }),
      entry({ id: 'm2', category: markup.category, partyId: 'p1', note: markup.note, status: 'expected' }),
    ],
  });
  assert.equal(await page.textContent('#book-select option:first-child'), markup.book);
  assert.equal(await page.textContent('.entries .e-cat'), `${markup.category} khata`);
  assert.equal(await page.textContent('.entries .e-meta'), `Cash · ${markup.party} · ${markup.note}`);
  assert.equal(await page.textContent('.xp-list .e-meta'), `Cash · ${markup.party} · ${markup.note}`);
  assert.match(await page.getAttribute('.entries .e-main', 'aria-label'), /, <b>Cat<\/b>\. Edit$/);
  // a currency prefix holding markup (a restored file may set any) shows as text too
  assert.equal(await figure(page, 'out'), `${markup.currency}100`);
  assert.equal(await page.textContent('.entries .e-amt'), `−${markup.currency}100`);
  await page.click('.xp-card.in');
  assert.equal(await page.$$eval('main img, main script, main b:not(.over-txt)', (els) => els.length), 2);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(errors, []);
});
