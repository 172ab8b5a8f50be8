// Files in Chromium against the real server: a CSV download read back by Python's csv module,
// a backup restored over a wiped store record for record, the restore dialog's refusals,
// and a printed statement turned into a PDF and read back with pdftotext.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, entry, ledgerSuite, localDate, seed, shown, signUp, syncCall, texts } from './ledger-fixture.js';
import { readStore } from './harness.js';

const suite = ledgerSuite(before, after);
const dir = mkdtempSync(join(tmpdir(), 'dayfold-files-'));

const toastText = (page) => page.waitForSelector('#toast:not([hidden]) span').then((el) => el.textContent());
// The toast says `text`: waited for, as an earlier action's toast may still be up when the
// download or dialog that the test awaited has come.
async function assertToast(page, text) {
  await page
    .waitForFunction((t) => {
      const el = document.querySelector('#toast');
      return !el.hidden && el.querySelector('span')?.textContent === t;
    }, text, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await toastText(page), text);
}
const act = (page, name) => page.evaluate((n) => {
  const b = document.createElement('button');
  b.dataset.action = n;
  b.hidden = true;
  document.body.append(b);
  b.click();
  b.remove();
}, name);

test('an exported CSV reads back in Python: eight columns, amounts, a formula kept as text, a note over two lines', async () => {
  const { page, errors } = await suite.open();
  await seed(page, {
    parties: [{ id: 'p1', bookId: 'book-personal', name: 'Ravi, Sons', createdAt: '2025-01-01T00:00:00.000Z' }],
    entries: [
      entry({ id: 'a', type: 'in', amount: 123450, note: '=SUM(A1)', partyId: 'p1', date: localDate(-1) }),
      entry({ id: 'b', amount: 5, note: 'line one\nline "two"', category: 'Food' }),
    ],
  });
  const download = page.waitForEvent('download');
  await act(page, 'export-csv');
  const file = join(dir, 'export.csv');
  const dl = await download;
  assert.equal(dl.suggestedFilename(), 'dayfold-Personal.csv');
  await dl.saveAs(file);
  await assertToast(page, 'Exported 2 entries.');
  const bytes = readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const rows = JSON.parse(execFileSync('python3', ['-c', `
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f))))`, file]).toString());
  assert.deepEqual(rows, [
    ['Date', 'Book', 'Type', 'Amount', 'Category', 'Payment mode', 'Party', 'Note'],
    [shown(localDate(-1)), 'Personal', 'In', '1234.50', 'Food', 'Cash', 'Ravi, Sons', "'=SUM(A1)"],
    [shown(localDate()), 'Personal', 'Out', '0.05', 'Food', 'Cash', '', 'line one\nline "two"'],
  ]);
  assert.deepEqual(errors, []);
});

test('exports with nothing in them say so and offer no file', async () => {
  const { page } = await suite.open();
  await act(page, 'export-csv');
  await assertToast(page, 'Nothing to export.');
  await act(page, 'export-csv-all');
  await assertToast(page, 'Nothing to export.');
});

test('the all-books export takes expected entries and an entry without dates, and counts them all', async () => {
  const { page } = await suite.open();
  await seed(page, {
    entries: [
      entry({ id: 'paid' }),
      entry({ id: 'exp', status: 'expected' }),
      { ...entry({ id: 'bare' }), date: undefined, createdAt: undefined },
    ],
  });
  const download = page.waitForEvent('download');
  await act(page, 'export-csv-all');
  const dl = await download;
  assert.equal(dl.suggestedFilename(), 'dayfold-all-books.csv');
  const text = readFileSync(await dl.path(), 'utf8');
  assert.equal(text.split('\r\n').length, 5);
  assert.ok(text.split('\r\n')[1].startsWith(',Personal,Out'), 'an entry without a date sorts first');
  await assertToast(page, 'Exported 3 entries.');
});

test('backup, wipe, restore (Replace) gives the store back field for field; the PIN and lastBackup stay', async () => {
  const { page, errors } = await suite.open();
  await seed(page, {
    book: { opening: 25000 },
    parties: [{ id: 'p1', bookId: 'book-personal', name: '<b>Ravi</b>', createdAt: '2025-01-01T00:00:00.000Z' }],
    entries: [entry({ id: 'x1', partyId: 'p1', khata: true }), entry({ id: 'x2', status: 'expected', note: 'ünïcode ₹' })],
    settings: { currency: '$', theme: 'dark' },
  });
  const before = {};
  for (const s of ['books', 'entries', 'categories', 'parties']) before[s] = await readStore(page, s);

  const download = page.waitForEvent('download');
  await act(page, 'backup');
  const dl = await download;
  assert.match(dl.suggestedFilename(), /^dayfold-backup-\d\d-\d\d-\d{4}\.json$/);
  const file = join(dir, dl.suggestedFilename());
  await dl.saveAs(file);
  await assertToast(page, 'Backup saved (2 entries). Keep the file somewhere safe, e.g. Google Drive.');
  const text = readFileSync(file, 'utf8');
  assert.ok(text.startsWith('{\n "app": "halvern-dayfold",\n "format": 1,'));
  assert.ok(text.includes('ünïcode ₹'), 'characters outside ASCII are written as themselves');
  const { settings: kept } = JSON.parse(text);
  assert.equal(kept.currency, '$');
  assert.equal(kept.theme, 'dark');
  assert.deepEqual(Object.keys(kept).filter((k) => !['activeBookId', 'currency', 'theme'].includes(k)), []);
  assert.equal(await readStore(page, 'settings').then((rows) => rows.find((r) => r.key === 'lastBackup')?.value), localDate());

  await page.evaluate(async () => {
    const db = await import('/js/db.js');
    for (const s of ['books', 'entries', 'categories', 'parties']) {
      for (const r of await db.getAll(s)) await db.del(s, r.id);
    }
    await db.setSetting('pin', 'keep-me');
  });
  const chooser = page.waitForEvent('filechooser');
  await act(page, 'restore');
  await (await chooser).setFiles(file);
  await page.waitForSelector('#ask-dlg[open]');
  const body = await page.textContent('#ask-body');
  assert.match(body, /1 book, 2 entries, saved \d\d-\d\d-\d{4}\./);
  await page.click('#ask-dlg button[value="replace"]');
  await page.waitForFunction(() => document.querySelector('#toast span')?.textContent === 'Backup restored.');
  for (const s of ['books', 'entries', 'categories', 'parties']) {
    const strip = (rs) => rs.map((r) => JSON.stringify({ ...r, updatedAt: undefined }));
    assert.deepEqual(strip(await readStore(page, s)), strip(before[s]), s);
  }
  const settings = Object.fromEntries((await readStore(page, 'settings')).map((r) => [r.key, r.value]));
  assert.equal(settings.pin, 'keep-me');
  assert.deepEqual(errors, []);
});

test('the Restore question adds, only while signed in, that the change reaches the other devices', async () => {
  const { page, errors } = await suite.open();
  const file = join(dir, 'question.json');
  writeFileSync(file, JSON.stringify({ app: 'halvern-dayfold', format: 1, books: [{ id: 'b1', name: 'Home' }], entries: [], categories: [], parties: [] }));
  const modes = "Replace removes what is on this device now and loads the backup. Merge keeps current entries and adds the backup's.";
  const cases = [
    ['signed out', null, [modes]],
    ['signed in', { email: 'asha@example.com', name: 'Asha', token: 'token' }, [modes, 'You are signed in, so the change reaches your other devices too.']],
  ];
  for (const [what, account, body] of cases) {
    // Without the server the stored account stays signed in.
    if (account) await seed(page, { settings: { account } });
    const chooser = page.waitForEvent('filechooser');
    await act(page, 'restore');
    await (await chooser).setFiles(file);
    await page.waitForSelector('#ask-dlg[open]');
    assert.deepEqual((await texts(page, '#ask-body p')).slice(1), body, what);
    await page.click('#ask-dlg button[value=""]');
    await page.waitForSelector('#ask-dlg', { state: 'hidden' });
  }
  assert.deepEqual((await readStore(page, 'books')).map((b) => b.id), ['book-personal']);
  assert.deepEqual(errors, []);
});

test('a damaged file shows "Could not restore" with its reason and changes nothing', async () => {
  const { page } = await suite.open();
  await seed(page, { entries: [entry({ id: 'stay' })] });
  const cases = [
    ['not-json.json', '{ nope', null],
    ['format2.json', JSON.stringify({ app: 'halvern-dayfold', format: 2 }), 'This backup is from a newer version. Update the app first.'],
    ['long-id.json', JSON.stringify({ app: 'halvern-dayfold', books: [{ id: 'b'.repeat(300) }], entries: [], categories: [], parties: [] }), 'Backup is damaged (books).'],
  ];
  for (const [name, content, message] of cases) {
    const file = join(dir, name);
    writeFileSync(file, content);
    const chooser = page.waitForEvent('filechooser');
    await act(page, 'restore');
    await (await chooser).setFiles(file);
    await page.waitForSelector('#ask-dlg[open]');
    assert.equal(await page.textContent('#ask-title'), 'Could not restore');
    if (message) assert.equal((await page.textContent('#ask-body')).trim(), message);
    await page.click('#ask-dlg button[value=""]');
    await page.waitForSelector('#ask-dlg:not([open])', { state: 'attached' });
  }
  assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['stay']);
});

test('a printed month statement reads back from the PDF: title, range, sums, rows and footer', async () => {
  const { page, errors } = await suite.open();
  await seed(page, {
    book: { opening: 100000 },
    entries: [
      entry({ id: 'm1', type: 'in', amount: 50000, date: '2024-02-01', category: 'Sales' }),
      entry({ id: 'm2', amount: 20000, date: '2024-02-29', note: 'leap day' }),
      entry({ id: 'before', amount: 10000, date: '2024-01-15' }),
      entry({ id: 'exp', amount: 7000, date: '2024-02-10', status: 'expected' }),
    ],
  });
  await page.evaluate(async () => {
    window.print = () => {};
    const app = await import('/js/app.js');
    await app.printStatement('2024-02-01', '2024-02-29');
  });
  await page.emulateMedia({ media: 'print' });
  // The heading's line height and the small type of the party and note line, as printed.
  assert.deepEqual(
    await page.evaluate(() => {
      const h1 = getComputedStyle(document.querySelector('#print-area .st h1'));
      const small = getComputedStyle(document.querySelector('#print-area .st td small'));
      return { headingLineHeight: Math.round((parseFloat(h1.lineHeight) / parseFloat(h1.fontSize)) * 1000) / 1000, small: small.fontSize };
    }),
    { headingLineHeight: 1.2, small: '14px' },
  );
  const pdf = join(dir, 'statement.pdf');
  writeFileSync(pdf, await page.pdf({ format: 'A4' }));
  const text = execFileSync('pdftotext', ['-layout', pdf, '-']).toString();
  for (const want of [
    'Statement 01-02-2024 to 29-02-2024', 'Personal · 2 entries · Printed', 'Opening', 'Closing',
    '₹900', '₹500', '₹200', '₹1,200', '01-02-2024', '29-02-2024', 'leap day',
    '2 entries · Made with Dayfold (dayfold.example)',
  ]) {
    assert.ok(text.includes(want), `${want} in:\n${text}`);
  }
  assert.ok(!text.includes('₹70'), 'expected entries never appear');
  assert.ok(!text.includes('Parties'), 'nothing but the print area is printed, not the tabs');
  assert.deepEqual(errors, []);
});

test('a range dialog with From after To says so and prints nothing', async () => {
  const { page } = await suite.open();
  await page.evaluate(() => { window.print = () => { window.printed = true; }; });
  await act(page, 'statement');
  await page.waitForSelector('#ask-dlg[open]');
  await page.fill('#a-from', '2025-03-10');
  await page.fill('#a-to', '2025-03-01');
  await page.click('#ask-dlg button[value="ok"]');
  await assertToast(page, 'Pick a valid date range.');
  assert.equal(await page.evaluate(() => window.printed), undefined);
});

test('a restored file syncs to the real server: a second device signed in to the account gets its records', async () => {
  const email = `restore.${process.pid}@example.com`;
  const first = await suite.open({ api: true });
  await signUp(suite, first.page, email, { name: 'Tester' });
  const file = join(dir, 'to-sync.json');
  writeFileSync(file, JSON.stringify({
    app: 'halvern-dayfold', format: 1, exportedAt: '2025-05-31T20:00:00.000Z',
    books: [{ id: 'bk-restored', name: 'Restored', opening: 0, createdAt: '2025-01-01T00:00:00.000Z' }],
    entries: [entry({ id: 'en-restored', bookId: 'bk-restored', note: 'from the file' })],
    categories: [], parties: [], settings: {},
  }));
  const chooser = first.page.waitForEvent('filechooser');
  await act(first.page, 'restore');
  await (await chooser).setFiles(file);
  await first.page.click('#ask-dlg button[value="merge"]');
  await first.page.waitForFunction(() => document.querySelector('#toast span')?.textContent === 'Backup restored.');
  await first.page.evaluate(async () => (await import('/js/sync.js')).syncNow());
  assert.equal(await first.page.evaluate(async () => (await import('/js/sync.js')).getStatus().status), 'ok');

  const second = await suite.open({ api: true });
  assert.equal((await syncCall(second.page, 'login', email, PASSWORD)).account?.email, email);
  await second.page.evaluate(async () => (await import('/js/sync.js')).syncNow());
  const ids = (await readStore(second.page, 'entries')).map((e) => e.id);
  assert.ok(ids.includes('en-restored'), `second device has ${ids}`);
  assert.deepEqual([...first.errors, ...second.errors], []);
});

test('entries of the wrong shape from another device: views, search, exports and statements work, and the backup restores', async () => {
  const email = `odd-records.${process.pid}@example.com`;
  const { page, errors } = await suite.open({ api: true });
  await signUp(suite, page, email);

  // A second client of the account sends what the server passes on unread.
  const call = async (path, body, token) => {
    const headers = { 'content-type': 'application/json' };
    if (token) headers.authorization = `Bearer ${token}`;
    const res = await fetch(`${suite.server.url}api/${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
    assert.equal(res.status, 200, path);
    return res.json();
  };
  const { token } = await call('login', { email, password: PASSWORD, device: 'test' });
  const now = new Date().toISOString();
  const sent = [
    entry({ id: 'good', type: 'in', amount: 150000, note: 'salary' }),
    entry({ id: 'date-number', date: 20250307, note: 'odd a' }),
    entry({ id: 'date-object', date: { y: 2025, m: 3 }, note: 'odd b' }),
    entry({ id: 'amount-fraction', amount: 12.5, note: 'odd c' }),
    entry({ id: 'amount-text', amount: 'abc', note: 'odd d' }),
  ];
  await call('sync', { cursor: 0, changes: sent.map((data) => ({ store: 'entries', id: data.id, updatedAt: now, deleted: false, data })) }, token);
  await syncCall(page, 'syncNow');
  assert.equal((await readStore(page, 'entries')).length, sent.length);

  // Every view, and every keystroke of a search.
  for (const view of ['day', 'month', 'khata', 'more', 'search']) await page.click(`.tabs [data-view="${view}"]`);
  for (const text of ['o', 'od', 'odd', 'odd ', '']) await page.fill('#search-form input[name="q"]', text);
  assert.equal(await page.textContent('#search-out .res-sum b'), '5 entries');
  assert.equal(await page.textContent('#search-out .res-sum .in'), 'In ₹1,500');
  assert.equal(await page.textContent('#search-out .res-sum .out'), 'Out ₹200', 'amounts of the wrong shape count 0');
  await page.click('.tabs [data-view="day"]');
  // Entries without a readable date count before every day, like entries without a date.
  assert.deepEqual(
    [await page.textContent('#view-day [data-k="opening"]'), await page.textContent('#view-day [data-k="closing"]')],
    ['−₹200', '₹1,300'],
  );

  // Exports: the odd dates have an empty Date cell, the odd amounts read 0.00.
  for (const [action, name] of [['export-csv-all', 'dayfold-all-books.csv'], ['export-csv', 'dayfold-Personal.csv']]) {
    const download = page.waitForEvent('download');
    await act(page, action);
    const dl = await download;
    assert.equal(dl.suggestedFilename(), name);
    const rows = readFileSync(await dl.path(), 'utf8').split('\r\n').slice(1, -1).map((l) => l.split(','));
    assert.deepEqual(rows.map((r) => [r[0] === '' ? 'no date' : 'date', r[3], r[7]]).sort((x, y) => x[2].localeCompare(y[2])), [
      ['no date', '100.00', 'odd a'], ['no date', '100.00', 'odd b'], ['date', '0.00', 'odd c'], ['date', '0.00', 'odd d'], ['date', '1500.00', 'salary'],
    ], action);
    await assertToast(page, 'Exported 5 entries.');
  }

  // Statements of the month and of the search results.
  await page.evaluate(() => { window.print = () => {}; });
  await act(page, 'month-print');
  await page.waitForFunction(() => document.querySelectorAll('#print-area .st-tab tbody tr').length === 3);
  await page.click('.tabs [data-view="search"]');
  await page.click('#search-out [data-action="search-print"]');
  await page.waitForFunction(() => document.querySelectorAll('#print-area .st-tab tbody tr').length === 5);

  // The backup leaves out what its restore would refuse, says so, and restores here.
  const download = page.waitForEvent('download');
  await act(page, 'backup');
  const file = join(dir, 'odd-records.json');
  await (await download).saveAs(file);
  await assertToast(page, 'Backup saved (1 entry; 4 damaged records left out). Keep the file somewhere safe, e.g. Google Drive.');
  const chooser = page.waitForEvent('filechooser');
  await act(page, 'restore');
  await (await chooser).setFiles(file);
  await page.waitForSelector('#ask-dlg[open]');
  assert.match(await page.textContent('#ask-body'), /1 book, 1 entry, saved/);
  await page.click('#ask-dlg button[value="replace"]');
  await page.waitForFunction(() => document.querySelector('#toast span')?.textContent === 'Backup restored.');
  assert.deepEqual((await readStore(page, 'entries')).map((e) => e.id), ['good']);
  assert.deepEqual(errors, []);
});

test('inside the desktop host the backup reaches save_file as the file\'s text', async () => {
  const { page, errors } = await suite.open({
    initScript: `window.desktopHost = { command: async (name, args) => {
      (window.hostCalls ??= []).push({ name, type: typeof args.contents, contents: args.contents });
      return '/home/me/Downloads/' + args.name;
    } };`,
  });
  await seed(page, { entries: [entry({ id: 'd1', note: 'ünï ₹' }), entry({ id: 'd2', date: 20250101 })] });
  await act(page, 'backup');
  await assertToast(page, 'Backup saved (1 entry; 1 damaged record left out). Keep the file somewhere safe, e.g. Google Drive.');
  const [saved] = await page.evaluate(() => window.hostCalls);
  assert.equal(saved.name, 'save_file');
  assert.equal(saved.type, 'string');
  const data = JSON.parse(saved.contents);
  assert.deepEqual(data.entries.map((e) => e.id), ['d1']);
  const again = await page.evaluate(async () => (await (await import('/js/io.js')).makeBackup()).file.text());
  assert.equal(saved.contents, again.replace(/"exportedAt": "[^"]*"/, `"exportedAt": "${data.exportedAt}"`));
  assert.deepEqual(errors, []);
});
