// The screens module, the only script that index.html loads: it starts the page, keeps the
// ledger's state `S` in memory and draws every view from it. Figures are recomputed from
// the in-memory lists on every draw, with no cache, so they can never go stale.

import {
  addDays, addMonths, asText, daysInMonth, esc, fmtAmt, fmtDate, fmtMonth, getCurrency, isDesktopApp, isExpression, isoDate,
  pad, paiseOf, parseAmount, setCurrency, sha256, uid, weekday,
} from './util.js';
import {
  bookIdsInUse, del, delMany, deleteBookWithRecords, getAll, getOutbox, getSetting, onOtherTabsWrite, openDB, ownWrites, persist,
  put, putFirstBook, renameCategory, saveEdit, saveEdits, seedMany, seedStore, setSetting, stamp, wipeAll,
} from './db.js';
import {
  changesReach, currentAccount, deleteAccount, forgot, getAccount, getStatus, initSync, login, register, resend, reset, signOut,
  syncNow, verify,
} from './sync.js';
import { initInstall, initServiceWorker, installSteps, platform, runInstall } from './install.js';
import {
  backupName, entriesToCSV, makeBackup, pickFile, printHTML, restoreBackup, saveFile, statementHTML,
  validateBackup,
} from './io.js';

// ==== core section: constants, state, start-up, loading and figures ====

export const APP_VERSION = '1.1.1';

export const MODES = ['Cash', 'UPI', 'Card', 'Bank'];

/** The categories a new device starts with; the position becomes `order`. */
export const DEFAULT_CATS = [
  { name: 'Sales', kind: 'in' },
  { name: 'Food', kind: 'out' },
  { name: 'Salary', kind: 'both' },
  { name: 'Travel', kind: 'out' },
  { name: 'Fuel', kind: 'out' },
  { name: 'Purchase', kind: 'out' },
  { name: 'Bills', kind: 'out' },
  { name: 'Rent', kind: 'both' },
  { name: 'Mobile/Internet', kind: 'out' },
  { name: 'Medical', kind: 'out' },
  { name: 'Settlement', kind: 'both' },
  { name: 'Other', kind: 'both' },
];

/** Currency prefixes offered by the currency setting; three end in a space on purpose. */
export const CURRENCIES = [
  { prefix: '₹', label: 'Indian rupee (₹)' },
  { prefix: '$', label: 'Dollar ($)' },
  { prefix: '€', label: 'Euro (€)' },
  { prefix: '£', label: 'Pound (£)' },
  { prefix: 'AED ', label: 'UAE dirham (AED)' },
  { prefix: 'SAR ', label: 'Saudi riyal (SAR)' },
  { prefix: 'Rs ', label: 'Rupee (Rs)' },
];

/** What `S.settings` holds for the keys without a stored row. */
const DEFAULT_SETTINGS = { currency: '₹', theme: 'system' };

/** The page's state; the screens read and write its fields directly. */
export const S = {
  books: [],
  book: null,
  entries: [], // the open book's paid entries, by date, then createdAt
  expected: [], // the open book's expected entries, same order
  categories: [],
  parties: [],
  settings: { ...DEFAULT_SETTINGS },
  view: 'day',
  day: isoDate(),
  month: isoDate().slice(0, 7),
  monthTab: 'out',
  search: { q: '', type: '', cat: '', mode: '', party: '', from: '', to: '' },
  partyOpen: null,
  editing: null,
  lastMode: { in: 'Cash', out: 'Cash' },
};

/** The settings read into `S.settings`. */
const START_SETTINGS = ['currency', 'theme', 'pin', 'lastBackup', 'backupSnooze', 'lastMode', 'accountBannerOff'];

const PERSONAL_BOOK_ID = 'book-personal';

const collator = new Intl.Collator();

// ---- small shared functions ---------------------------------------------------------

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// Records from another device or a file can hold fields of any type. Every figure reads an
// amount through `paiseOf` (a value that is no whole number counts 0) and every date through
// `dateOf` (a value that is not text counts as no date: it sorts first, shows on no day and in
// no month, and counts in the balance like an entry without a date), so no view, export or
// statement throws on such a record and all of them count it alike.

/** The entry's `date` when it is text, else the empty text. */
export const dateOf = (e) => (typeof e.date === 'string' ? e.date : '');

/** The entry's amount with its direction: positive for money in, negative otherwise. */
export const signed = (e) => (e.type === 'in' ? paiseOf(e.amount) : -paiseOf(e.amount));

/** Name of one of the open book's parties; the empty text for an empty or unknown id. */
export function partyName(id) {
  if (!id) return '';
  return asText(S.parties.find((p) => p.id === id)?.name);
}

/** Name of a book in `S.books`; the empty text when there is none. */
export function bookName(id) {
  return asText(S.books.find((b) => b.id === id)?.name);
}

/** "1 entry", "2 entries", "0 entries". */
export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// ---- start-up ---------------------------------------------------------------------------

/** The message text of an error, or the thrown value itself as text. */
function errorText(err) {
  return err && err.message ? err.message : String(err);
}

/** Writes a two-line notice into the main area; `hint` follows the error text. */
function showFailure(title, err, hint) {
  const main = $('main');
  if (!main) return;
  const text = errorText(err);
  // Platform messages often end with a full stop already; avoid "..".
  const detail = text.endsWith('.') ? `${text} ${hint}` : `${text}. ${hint}`;
  main.innerHTML = `<div class="empty"><p>${esc(title)}</p><p class="muted">${esc(detail)}</p></div>`;
}

/**
 * Starts the page, each step waiting for the one before. Without storage the page shows
 * why and stops. A failure of a later step is logged and, while no view has been drawn
 * yet, shown in the main area, so the page never sits empty without a reason.
 */
async function init() {
  // step 1: the desktop host's mark, also when the store then fails
  if (isDesktopApp()) document.documentElement.classList.add('desktop-app');

  // step 2: without storage nothing below can work
  try {
    await openDB();
  } catch (err) {
    showFailure('Dayfold cannot open its storage.', err, 'Private browsing windows may block it.');
    return;
  }

  let drawn = false;
  try {
    // step 3: the answer is never needed
    persist();

    // steps 4-7: settings, currency and theme
    applySettings(await readSettings());

    // steps 8-9: seed a new device, then load the ledger
    await seedIfEmpty();
    await loadAll();

    // step 10
    bindEvents();
    // step 11: the sync engine; merged changes are cleaned of duplicates before loading
    await initSync({
      status: syncStatusChanged,
      remote: async () => {
        await dedupe();
        await showStored();
      },
      signedOut: (message) => {
        render();
        toast(message || 'You were signed out.');
      },
      // Another tab signed in or out: this one shows the device as it now is.
      switched: () => showStored(),
    });
    // step 12: the Install button shows in every browser tab, never when running installed
    initInstall({
      onChange: ({ show }) => {
        $('#install-btn').hidden = !show;
      },
    });
    // step 13: the offline worker; a waiting new version is offered until tapped or replaced
    initServiceWorker({
      onUpdate: (apply) => toast('A new version of Dayfold is ready.', { action: 'Update', onAction: apply, ms: 0 }),
    });
    // step 14: with a PIN the first view is drawn by the unlock, never behind the lock
    if (S.settings.pin) showLock();
    else render();
    drawn = true;
    followOtherTabs();

    // steps 15-16: the address shortcuts "?add=in" and "?add=out"
    const add = new URLSearchParams(location.search).get('add');
    // step 15
    if ((add === 'in' || add === 'out') && !S.settings.pin) openEntry({ type: add });
    if (add) history.replaceState(history.state, '', location.pathname);
  } catch (err) {
    console.error('Dayfold could not start:', err);
    if (!drawn) showFailure('Dayfold could not start.', err, 'Reload the page to try again.');
  }
}

/**
 * A new device, one whose store holds no record of any kind, gets the book "Personal" (made
 * active) and the default categories; a device with books but no categories (a database of an
 * early version) gets the categories. Any other device is left as it is, also one that lost
 * every book to another device's deletions: seeding it again would write over the user's own
 * records and reach no other device; its first recorded entry makes a real book instead. The
 * store is read and seeded in one transaction (`seedStore`), so seeding never writes over a
 * record. Runs before sync starts, so nothing is queued. What is seeded is stamped as never
 * changed (`seedMany`): at a sign-in it goes up with everything else, but never replaces the
 * account's copies (a book renamed or a category changed on another device), and the
 * account's copies replace it; once the user changes a seeded record here, that change wins
 * like any other.
 */
export async function seedIfEmpty() {
  const book = { id: PERSONAL_BOOK_ID, name: 'Personal', opening: 0, createdAt: stamp() };
  const seeded = await seedStore((n) => {
    if (n.books + n.entries + n.categories + n.parties === 0) {
      return { books: [book], categories: defaultCategories(), settings: { activeBookId: PERSONAL_BOOK_ID } };
    }
    return n.books > 0 && n.categories === 0 ? { categories: defaultCategories() } : null;
  });
  if (seeded) return;
  const [books, categories] = await Promise.all([getAll('books'), getAll('categories')]);
  if (books.length && categories.length) await restampEarlySeedsOnce(books, categories);
}

/** The longest a first start takes from dating the book "Personal" to writing the categories. */
const SEEDING_MS = 5000;

// The setting that records that the re-stamping below has run on this device.
const SEEDS_RESTAMPED = 'seedsRestamped';

/**
 * Devices that started before seeded records were stamped as never changed hold them stamped
 * with the time of their first start, which can outvote the account's older changes at a
 * sign-in. The first start that finds books and categories (every start of such a device
 * since) re-stamps them once, then records that it ran: what is seeded from then on carries
 * the never-changed stamp already.
 */
async function restampEarlySeedsOnce(books, categories) {
  if (await getSetting(SEEDS_RESTAMPED, false)) return;
  await restampEarlySeeds(books, categories);
  await setSetting(SEEDS_RESTAMPED, true);
}

/**
 * The first book and the default categories that are still exactly as seeding wrote them
 * (every field, in order) and were stamped within moments of the book's creation (its
 * `createdAt` never changes) were seeded and never touched: they get the never-changed stamp
 * (so does such an untouched seed that another older device sent, which changes only its
 * stamp here). Anything a user changed is left as it is.
 */
async function restampEarlySeeds(books, categories) {
  const book = books.find((b) => b.id === PERSONAL_BOOK_ID);
  const from = Date.parse(asText(book?.createdAt));
  if (!Number.isFinite(from)) return;
  const seededThen = (r) => {
    const at = Date.parse(asText(r.updatedAt));
    return at >= from && at - from <= SEEDING_MS;
  };
  const asSeeded = (r, seeded) => JSON.stringify(r) === JSON.stringify({ ...seeded, updatedAt: r.updatedAt });
  if (seededThen(book) && asSeeded(book, { id: PERSONAL_BOOK_ID, name: 'Personal', opening: 0, createdAt: book.createdAt })) {
    await seedMany('books', [book]);
  }
  const defaults = new Map(defaultCategories().map((c) => [c.id, c]));
  const cats = categories.filter((c) => defaults.has(c.id) && seededThen(c) && asSeeded(c, defaults.get(c.id)));
  if (cats.length) await seedMany('categories', cats);
}

/** The 12 default category records, without `updatedAt`. */
function defaultCategories() {
  return DEFAULT_CATS.map((c, order) => ({
    id: 'cat-' + c.name.toLowerCase().replace(/[^a-z]+/g, '-'),
    name: c.name,
    kind: c.kind,
    order,
  }));
}

// ---- loading -------------------------------------------------------------------------

/** Text order; a missing field (from a backup or the server) counts as the empty text. */
function byText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Book and same-day entry order: by createdAt. */
const byCreated = (a, b) => byText(asText(a.createdAt), asText(b.createdAt));

/** Party order: by name. */
const byName = (a, b) => collator.compare(asText(a.name), asText(b.name));

/** Categories by `order` (missing counts as 99), then name. */
const byCatOrder = (a, b) => (a.order ?? 99) - (b.order ?? 99) || byName(a, b);

/** Entry order of the in-memory lists: by date, then createdAt (missing fields sort first). */
export function byDate(a, b) {
  const da = dateOf(a);
  const db = dateOf(b);
  if (da !== db) return da < db ? -1 : 1;
  return byCreated(a, b);
}

/**
 * Splits entries into paid and expected, each in `byDate` order, ties kept in
 * the given order. A whole book can hold 100,000 entries: grouping them by day and sorting
 * only the days and each day's few entries costs far fewer comparisons than one big sort.
 */
function splitByDay(entries) {
  const days = new Map();
  for (const e of entries) {
    const day = dateOf(e);
    const list = days.get(day);
    if (list) list.push(e);
    else days.set(day, [e]);
  }
  const paid = [];
  const expected = [];
  for (const day of [...days.keys()].sort()) {
    const list = days.get(day);
    if (list.length > 1) list.sort(byCreated);
    for (const e of list) (e.status === 'expected' ? expected : paid).push(e);
  }
  return [paid, expected];
}

/**
 * Loads every book (recovered ones included, `readBooks`) and category and the open book:
 * the book of `activeBookId`, else the oldest. With no book at all (the server deleted them
 * while the page was open) there is no open book and its lists are empty; the next start
 * seeds a book again.
 */
export async function loadAll() {
  Object.assign(S, await readLedger());
}

/**
 * What `loadAll` puts into `S`: {books, book, categories, entries, expected, parties}. The open
 * book is the one of id `keepId` while it is stored, else as `loadAll` says.
 */
async function readLedger(keepId = null) {
  const [books, activeId, categories] = await Promise.all([
    readBooks(),
    getSetting('activeBookId', null),
    getAll('categories'),
  ]);
  const book = books.find((b) => keepId !== null && b.id === keepId) || books.find((b) => b.id === activeId) || books[0] || null;
  categories.sort(byCatOrder);
  return { books, book, categories, ...(await readBook(book)) };
}

/** The name of a book that holds records whose own book is gone. */
const RECOVERED_BOOK_NAME = 'Recovered entries';

/**
 * Every stored book, plus a recovered book for each book id that entries or parties still
 * carry but no stored book has (its deletion reached this device, or came from a device that
 * never saw them), so that nothing typed drops out of view; all by `createdAt`. A recovered
 * book takes the lost book's id, so its records need no change and every device shows them
 * under the same book; it is not stored until the user edits it, and a copy of the lost book
 * that another device brings back takes its place. Its `createdAt` is the earliest of its
 * records', so it keeps its place in the list.
 */
export async function readBooks() {
  const [books, inUse] = await Promise.all([getAll('books'), bookIdsInUse()]);
  const stored = new Set(books.map((b) => b.id));
  const recovered = new Set();
  for (const id of inUse) {
    if (typeof id !== 'string' || stored.has(id)) continue;
    const records = [...(await getAll('entries', 'bookId', id)), ...(await getAll('parties', 'bookId', id))];
    // Gone again meanwhile (a sync deleted them): nothing to show.
    if (!records.length) continue;
    const createdAt = records.map((r) => asText(r.createdAt)).reduce((a, b) => (b < a ? b : a));
    books.push({ id, name: RECOVERED_BOOK_NAME, opening: 0, createdAt });
    recovered.add(id);
  }
  recoveredIds = recovered;
  return books.sort(byCreated);
}

// The ids of the recovered books of the last `readBooks`: shown, but not stored.
let recoveredIds = new Set();

/** Whether the book is stored, not only shown for records whose own book is gone. */
const isStored = (book) => !!book && !recoveredIds.has(book.id);

/**
 * Whether the user may delete the book: only while another stored book stays, so the device
 * never deletes its last one; a recovered book does not count.
 */
function canDeleteBook(book) {
  return S.books.some((b) => b !== book && isStored(b));
}

/** Loads the open book's entries (paid and expected, each by date, then createdAt) and parties. */
export async function loadBook() {
  Object.assign(S, await readBook(S.book));
}

/** What `loadBook` puts into `S` for `book`: {entries, expected, parties}; empty lists without one. */
async function readBook(book) {
  if (!book) return { entries: [], expected: [], parties: [] };
  const [entries, parties] = await Promise.all([
    getAll('entries', 'bookId', book.id),
    getAll('parties', 'bookId', book.id),
  ]);
  const [paid, expected] = splitByDay(entries);
  return { entries: paid, expected, parties: parties.sort(byName) };
}

/** The settings `S.settings` caches, as stored: the defaults of `S` and every key with a row. */
async function readSettings() {
  const settings = { ...DEFAULT_SETTINGS };
  for (const row of await getAll('settings')) {
    if (START_SETTINGS.includes(row?.key) && row.value !== undefined) settings[row.key] = row.value;
  }
  return settings;
}

/** Takes `settings` (`readSettings`) into `S` and applies its currency and theme. */
function applySettings(settings) {
  S.settings = settings;
  if (settings.lastMode) S.lastMode = settings.lastMode;
  setCurrency(settings.currency);
  applyTheme();
}

// ---- following the device's other tabs ----------------------------------------------------
// Every tab shows what the store holds. When another tab's write has committed (the store's
// message), this tab takes up the device's account as stored, reads the settings and the
// ledger again and draws them where the user is: the same view, day, month, open book and
// party, scroll offset and focused field. Sheets and dialogs are not views: what is typed in
// them stays, and their saves write only the fields changed in them (`saveEdit`).

// Messages that come within this time are followed by one reading of the store.
const FOLLOW_DELAY_MS = 100;
const following = { timer: 0, busy: false, again: false };

function followOtherTabs() {
  onOtherTabsWrite(() => {
    if (following.busy) following.again = true;
    else if (!following.timer) following.timer = setTimeout(followStore, FOLLOW_DELAY_MS);
  });
}

async function followStore() {
  following.timer = 0;
  following.busy = true;
  try {
    do {
      following.again = false;
      try {
        // Another tab's sign-in or sign-out first: this tab's next write must go where it says.
        // Taking one up draws the store already (the `switched` callback).
        const was = getAccount();
        await currentAccount();
        if (getAccount() === was) await showStored();
      } catch (err) {
        // The next message reads the store again; the tab keeps showing what it had.
        console.error('Dayfold could not show another tab\'s change:', err);
      }
    } while (following.again);
  } finally {
    following.busy = false;
  }
}

// A reading that overlapped this tab's own writes is read again, at most this many times.
const READS_PER_SHOW = 3;

/**
 * Reads the settings and the ledger again and draws them, keeping the user's place: the open
 * book stays open while it is stored. A reading that overlapped a write of this tab (some of
 * its stores read before that write, some after) is read again, so that write shows too.
 */
async function showStored() {
  let settings;
  let ledger;
  for (let n = 0; n < READS_PER_SHOW; n++) {
    const writes = ownWrites();
    settings = await readSettings();
    ledger = await readLedger(S.book?.id ?? null);
    if (ownWrites() === writes) break;
  }
  applySettings(settings);
  Object.assign(S, ledger);
  // The lock's unlock draws the view; nothing is drawn behind it.
  if (!lockShown()) renderInPlace();
}

/**
 * `render()` that leaves the user where they were: the window's scroll offset, and focus
 * (with the caret) in the same field of the view when one had it.
 */
function renderInPlace() {
  const y = window.scrollY;
  const view = $('#view-' + S.view);
  const el = document.activeElement;
  const field = el && view?.contains(el) && (el.id || el.name) ? el : null;
  const place = field && { id: field.id, name: field.name, caret: caretOf(field) };
  render();
  if (place) {
    const again = place.id ? document.getElementById(place.id) : $(`[name="${CSS.escape(place.name)}"]`, view);
    if (again && view.contains(again)) {
      again.focus({ preventScroll: true });
      if (place.caret) {
        try {
          again.setSelectionRange(...place.caret);
        } catch {
          // a field without a caret (a date or a select)
        }
      }
    }
  }
  if (window.scrollY !== y) window.scrollTo(0, y);
}

/** The field's selection as [start, end], or null where it has none. */
function caretOf(field) {
  try {
    return typeof field.selectionStart === 'number' ? [field.selectionStart, field.selectionEnd] : null;
  } catch {
    return null;
  }
}

/** "light" or "dark" is set on the root element; anything else follows the system. */
export function applyTheme() {
  const theme = S.settings.theme;
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
}

// ---- figures (open book, integer paise) ------------------------------------------------

/** The open book's opening plus every paid entry dated before `date` (0 without a book). */
export function openingFor(date) {
  let sum = paiseOf(S.book?.opening);
  for (const e of S.entries) {
    // Sorted by date, so the walk stops at the first entry on or after the day. An entry
    // without a date sorted first, as the empty text, and counts like an early one.
    if (dateOf(e) >= date) break;
    sum += signed(e);
  }
  return sum;
}

/** Money in and money out of a list of entries: { tin, tout }. */
export function totals(list) {
  let tin = 0;
  let tout = 0;
  for (const e of list) {
    if (e.type === 'in') tin += paiseOf(e.amount);
    else tout += paiseOf(e.amount);
  }
  return { tin, tout };
}

/**
 * Each party of the open book mapped to its balance, in `S.parties` order: paid khata
 * entries only; money out to the party raises it (they owe the user), money in lowers it.
 */
export function partyBalances() {
  const map = new Map(S.parties.map((p) => [p.id, 0]));
  for (const e of S.entries) {
    if (e.khata === true && map.has(e.partyId)) map.set(e.partyId, map.get(e.partyId) - signed(e));
  }
  return map;
}

// Start-up runs once the module has loaded; module scripts run after the document is
// parsed, so the page's elements exist. Under node (unit tests) there is no page to start.
if (typeof document !== 'undefined') init();

// ==== end of core section ====

// ==== views: icons, dialogs and toasts, day view, banners, expected payments ====
// Every view is rebuilt as one markup text from `S`; record texts go in through `esc`,
// amounts through `fmtAmt` (as markup: `amtHtml`, which escapes it).

/**
 * An amount as markup: `fmtAmt`, escaped, because the currency prefix is a stored setting
 * that a restored backup file may set to any text.
 */
export const amtHtml = (paise, opts) => esc(fmtAmt(paise, opts));

/**
 * A figure card's `strong`: the amount with its length in `--chars`, which the style sheet
 * uses to keep a long amount on one line within the card.
 */
export function figureHtml(paise, k) {
  const text = fmtAmt(paise);
  return `<strong data-k="${esc(k)}" style="--chars:${text.length}">${esc(text)}</strong>`;
}

const TYPE_NAME = { in: 'Money in', out: 'Money out' };

/** Moves the shown day by `n` days and redraws only the day view. */
function moveDay(n) {
  S.day = addDays(S.day, n);
  renderDay();
}

const icon = (d) => `<svg class="ic" viewBox="0 0 24 24" aria-hidden="true" focusable="false">${d}</svg>`;

/** Inline line icons used by the views. */
export const IC = {
  in: icon('<path d="M17 7 7 17M7 9v8h8"/>'),
  out: icon('<path d="M7 17 17 7M9 7h8v8"/>'),
  prev: icon('<path d="m15 6-6 6 6 6"/>'),
  next: icon('<path d="m9 6 6 6-6 6"/>'),
  cal: icon('<rect x="3.5" y="5" width="17" height="15.5" rx="2.5"/><path d="M3.5 10h17M8 3v4M16 3v4"/>'),
};


// ---- dialogs and toasts ----------------------------------------------------------------

const ASK_DEFAULT_ACTIONS = [
  { label: 'OK', value: 'ok', cls: 'primary' },
  { label: 'Cancel', value: '' },
];

/**
 * Opens the generic modal dialog. `body` is markup (callers escape user text); each action
 * is { label, value, cls }. Resolves with the value of the button that closed it, or the
 * empty text for Escape, a tap on the backdrop or any other way of closing.
 */
export function ask({ title = '', body = '', actions = ASK_DEFAULT_ACTIONS, onOpen } = {}) {
  const dlg = $('#ask-dlg');
  $('#ask-title').textContent = title;
  $('#ask-body').innerHTML = body;
  // Buttons without a type submit the dialog form, which closes it with their value.
  $('#ask-actions').innerHTML = actions
    .map((a) => `<button class="btn ${esc(a.cls || 'ghost')}" value="${esc(a.value)}">${esc(a.label)}</button>`)
    .join('');
  dlg.returnValue = '';
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue), { once: true });
    dlg.showModal();
    onOpen?.(dlg);
    ($('#ask-body input, #ask-body select') || $('#ask-actions button'))?.focus();
  });
}

/** A yes-or-no question; `body` is plain text. True only when the first action was chosen. */
export async function confirmAsk(title, body, label = 'Delete', cls = 'danger') {
  const answer = await ask({
    title,
    body: `<p>${esc(body)}</p>`,
    actions: [
      { label, value: 'ok', cls },
      { label: 'Cancel', value: '' },
    ],
  });
  return answer === 'ok';
}

let toastTimer = 0;

/**
 * Shows one message at a time; a new one replaces the old with its action and timer.
 * Hidden after `ms` (at least 7000 ms with an action button); `ms` 0 keeps it until it
 * is dismissed, used or replaced.
 */
export function toast(msg, { action, onAction, ms = 4500 } = {}) {
  const el = $('#toast');
  clearTimeout(toastTimer);
  el.innerHTML =
    `<span>${esc(msg)}</span>` +
    (action ? `<button type="button" class="btn small">${esc(action)}</button>` : '') +
    '<button type="button" class="toast-x" aria-label="Dismiss">×</button>';
  const hide = () => {
    clearTimeout(toastTimer);
    el.hidden = true;
  };
  if (action) {
    el.querySelector('.btn').addEventListener('click', () => {
      hide();
      if (onAction) guarded(action.toLowerCase() === 'undo' ? 'undo that' : 'finish that', onAction);
    });
  }
  el.querySelector('.toast-x').addEventListener('click', hide);
  el.hidden = false;
  if (ms !== 0) toastTimer = setTimeout(hide, action ? Math.max(ms, 7000) : ms);
}

// ---- view switch and book picker ---------------------------------------------------------

const VIEWS = ['day', 'month', 'search', 'khata', 'more', 'expected'];

// The rebuild function of each view; a view without one keeps its section as it is.
const VIEW_RENDER = {
  month: () => renderMonth(),
  more: () => renderMore(),
  day: () => renderDay(),
  search: () => renderSearch(),
  khata: () => renderKhata(),
  expected: () => renderExpected(),
};

/** Refreshes the book picker, shows the current view's section, marks its tab, rebuilds it. */
export function render() {
  renderBooks();
  for (const v of VIEWS) $('#view-' + v).hidden = v !== S.view;
  for (const tab of $$('.tabs [data-view]')) {
    if (tab.dataset.view === S.view) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  VIEW_RENDER[S.view]?.();
}

/** Goes to another view, drawn from its top as a tab opens it; the old offset was the old view's. */
export function showView(view) {
  S.view = view;
  render();
  window.scrollTo(0, 0);
}

export function renderBooks() {
  const sel = $('#book-select');
  sel.innerHTML =
    S.books
      .map((b) => `<option value="${esc(b.id)}"${b.id === S.book?.id ? ' selected' : ''}>${esc(b.name)}</option>`)
      .join('') + '<option value="__new">+ New book…</option>';
  if (S.book) sel.value = S.book.id;
}

// ---- rows -------------------------------------------------------------------------------

const typeOf = (e) => (e.type === 'in' ? 'in' : 'out');

/** Joins the non-empty parts with " · ", each escaped; a non-breaking space when none. */
function metaLine(parts) {
  return parts.filter(Boolean).map(esc).join(' · ') || '&nbsp;';
}

/** One entry row: the swipe-revealed Delete button under the row's main (edit) button. */
export function entryItem(e, showDate = false) {
  const t = typeOf(e);
  const id = esc(e.id);
  const date = fmtDate(e.date);
  const label =
    `${TYPE_NAME[t]} ${fmtAmt(paiseOf(e.amount))}, ${asText(e.category)}` +
    `${showDate ? ', ' + date : ''}. Edit`;
  const tag = e.khata && e.partyId ? ' <span class="tag">khata</span>' : '';
  return (
    `<li class="entry" data-id="${id}">` +
    `<button type="button" class="e-del" data-action="delete" data-id="${id}" tabindex="-1" aria-label="Delete entry">Delete</button>` +
    `<button type="button" class="e-main" data-action="edit" data-id="${id}" aria-label="${esc(label)}">` +
    `<span class="e-ic ${t}">${IC[t]}</span>` +
    `<span class="e-body"><span class="e-cat">${esc(e.category)}${tag}</span>` +
    `<span class="e-meta">${metaLine([showDate && date, e.mode, partyName(e.partyId), e.note])}</span></span>` +
    `<span class="e-amt ${t}">${amtHtml(signed(e), { sign: true })}</span>` +
    '</button></li>'
  );
}

/** Due badge against today's date at render time (not the shown day). */
export function dueLabel(e) {
  const today = isoDate();
  const due = dateOf(e); // an entry without a date counts as overdue, as it sorts first
  if (due < today) return `<span class="due over">Overdue · ${esc(fmtDate(due))}</span>`;
  if (due === today) return '<span class="due today">Due today</span>';
  return `<span class="due">Due ${esc(fmtDate(due))}</span>`;
}

/** One expected-payment row: the entry part (edit) and its "Mark paid" button. */
export function expItem(e) {
  const t = typeOf(e);
  const id = esc(e.id);
  const label =
    `${t === 'in' ? 'Expected to get' : 'Expected to pay'} ${fmtAmt(paiseOf(e.amount))}, ${asText(e.category)}, ` +
    `due ${fmtDate(e.date)}. Edit`;
  return (
    '<li class="xp-item">' +
    `<button type="button" class="e-main" data-action="edit" data-id="${id}" aria-label="${esc(label)}">` +
    `<span class="e-ic ${t}">${IC[t]}</span>` +
    `<span class="e-body"><span class="e-cat">${esc(e.category)} ${dueLabel(e)}</span>` +
    `<span class="e-meta">${metaLine([e.mode, partyName(e.partyId), e.note])}</span></span>` +
    `<span class="e-amt ${t}">${amtHtml(paiseOf(e.amount))}<small>${t === 'in' ? 'to get' : 'to pay'}</small></span>` +
    '</button>' +
    `<button type="button" class="btn small primary mark-paid" data-action="mark-paid" data-id="${id}">Mark paid</button>` +
    '</li>'
  );
}

// ---- expected payments -------------------------------------------------------------------

/** Totals of expected entries: `get` (money in) and `pay` (all others), in paise. */
export function expTotals(list = S.expected) {
  const { tin, tout } = totals(list);
  return { get: tin, pay: tout };
}

/**
 * The "Expected in" and "Expected out" cards over `list`. `k` prefixes their `data-k`
 * markers; `note` (e.g. "due this month") replaces the count-and-due second line.
 */
export function expectedCards(list, k, note) {
  const today = isoDate();
  return ['in', 'out']
    .map((t) => {
      const items = list.filter((e) => typeOf(e) === t);
      const n = items.length;
      const due = items.filter((e) => dateOf(e) <= today).length;
      const total = items.reduce((sum, e) => sum + paiseOf(e.amount), 0);
      let second;
      if (note) second = `${plural(n, 'item', 'items')} ${esc(note)}`;
      else if (n > 0) second = plural(n, 'item', 'items') + (due > 0 ? ` · <b class="over-txt">${due} due</b>` : '');
      else second = 'not in balance';
      return (
        `<button type="button" class="card xp-card ${t}" data-action="open-expected" ` +
        `aria-label="Expected ${t} ${amtHtml(total)}. Open expected payments">` +
        `<span>Expected ${t}</span>${figureHtml(total, `${k}xp-${t}`)}` +
        `<small>${second}</small></button>`
      );
    })
    .join('');
}

/** The day view's block of expected entries due on `d`, oldest first; empty when none. */
export function dueToday(d) {
  const due = S.expected.filter((e) => e.date === d);
  if (!due.length) return '';
  return (
    '<h2 class="list-h xp-h">Expected on this day <small class="muted">· not in balance</small></h2>' +
    `<ul class="xp-list">${due.map((e) => expItem(e)).join('')}</ul>`
  );
}

const EXPECTED_GROUPS = [
  ['Overdue', (due, today) => due < today],
  ['Due today', (due, today) => due === today],
  ['Coming up', (due, today) => due > today],
];

export function renderExpected() {
  const today = isoDate();
  const { get, pay } = expTotals();
  let html =
    `<p><button type="button" class="btn link" data-action="back-day">${IC.prev} Back</button></p>` +
    '<h1 class="v-title">Expected payments</h1>' +
    '<p class="muted">Money you will get or pay later. It is not in your balance until you tap <b>Mark paid</b>; then it is added on that day.</p>' +
    '<div class="cards two">' +
    `<div class="card in"><span>You will get</span>${figureHtml(get, 'xp-get')}</div>` +
    `<div class="card out"><span>You will pay</span>${figureHtml(pay, 'xp-pay')}</div>` +
    '</div>' +
    '<div class="add-row">' +
    '<button type="button" class="btn-big in" data-action="add-exp-in"><span aria-hidden="true">+</span> To get</button>' +
    '<button type="button" class="btn-big out" data-action="add-exp-out"><span aria-hidden="true">−</span> To pay</button>' +
    '</div>';
  if (S.expected.length) {
    for (const [name, test] of EXPECTED_GROUPS) {
      const rows = S.expected.filter((e) => test(dateOf(e), today));
      if (!rows.length) continue;
      html +=
        `<h2 class="list-h">${name} <small class="muted">(${rows.length})</small></h2>` +
        `<ul class="xp-list">${rows.map((e) => expItem(e)).join('')}</ul>`;
    }
  } else {
    html +=
      '<div class="empty"><p>No expected payments.</p>' +
      '<p class="muted">Add money you are waiting for, or bills you must pay later.</p></div>';
  }
  $('#view-expected').innerHTML = html;
}

// ---- banners -----------------------------------------------------------------------------

/** Account reminder below the add buttons: only while signed out and not hidden for good. */
export function accountBanner() {
  if (getAccount() || S.settings.accountBannerOff) return '';
  return (
    '<div class="banner acct" role="note">' +
    '<p><b>Keep it online, free:</b> safe if you lose your phone, same books on every device.</p>' +
    '<div><button type="button" class="btn small primary" data-action="auth-register">Create account</button>' +
    '<button type="button" class="btn small ghost" data-action="auth-login">Sign in</button>' +
    '<button type="button" class="btn small ghost" data-action="acct-banner-off" aria-label="Hide this">×</button></div>' +
    '</div>'
  );
}

/**
 * Backup reminder at the top of the day view: signed out, at least 15 paid entries in the
 * open book, not snoozed past today, and no backup within the last 14 days.
 */
export function backupBanner() {
  if (getAccount()) return '';
  if (S.entries.length < 15) return '';
  const today = isoDate();
  const { backupSnooze, lastBackup } = S.settings;
  if (backupSnooze && backupSnooze > today) return '';
  if (lastBackup && lastBackup >= addDays(today, -14)) return '';
  return (
    '<div class="banner" role="note">' +
    '<p><b>Keep a backup.</b> Your entries live only on this device.</p>' +
    '<div><button type="button" class="btn small primary" data-action="backup">Download backup</button>' +
    '<button type="button" class="btn small ghost" data-action="snooze-backup">Later</button></div>' +
    '</div>'
  );
}

// ---- day view -----------------------------------------------------------------------------

const figureCard = (label, cls, k, amount) =>
  `<div class="${cls}"><span>${label}</span>${figureHtml(amount, k)}</div>`;

export function renderDay() {
  const d = S.day;
  const today = isoDate();
  const rel =
    d === today ? 'Today' : d === addDays(today, -1) ? 'Yesterday' : d === addDays(today, 1) ? 'Tomorrow' : '';
  const shown = esc(fmtDate(d));
  // S.entries is sorted by date, then createdAt: the day's slice reversed is newest first.
  const list = S.entries.filter((e) => e.date === d).reverse();
  const opening = openingFor(d);
  const { tin, tout } = totals(list);

  let html =
    backupBanner() +
    '<div class="daynav">' +
    `<button type="button" class="icon-btn lg" data-action="day-prev" aria-label="Previous day">${IC.prev}</button>` +
    '<div class="date-pick">' +
    `<h1 id="day-h"><span class="d-main">${shown}</span>` +
    `<span class="d-sub">${esc(weekday(d))}${rel ? ' · ' + rel : ''}</span></h1>` +
    `<span class="d-cal">${IC.cal}</span>` +
    `<input type="date" id="day-input" value="${esc(d)}" aria-label="Choose a day (now ${shown})">` +
    '</div>' +
    `<button type="button" class="icon-btn lg" data-action="day-next" aria-label="Next day">${IC.next}</button>` +
    '</div>' +
    (d !== today
      ? '<p class="center"><button type="button" class="btn link" data-action="day-today">Back to today</button></p>'
      : '') +
    '<div class="cards" aria-label="Day totals">' +
    figureCard('Opening', 'card', 'opening', opening) +
    figureCard('Money in', 'card in', 'in', tin) +
    figureCard('Money out', 'card out', 'out', tout) +
    figureCard('Closing', 'card close', 'closing', opening + tin - tout) +
    expectedCards(S.expected, '') +
    '</div>' +
    '<div class="add-row">' +
    '<button type="button" class="btn-big in" data-action="add-in"><span aria-hidden="true">+</span> Money in</button>' +
    '<button type="button" class="btn-big out" data-action="add-out"><span aria-hidden="true">−</span> Money out</button>' +
    '</div>' +
    accountBanner();
  if (list.length) {
    html +=
      `<h2 class="list-h">${plural(list.length, 'entry', 'entries')} ` +
      '<small class="muted hide-sm">· tap an entry to edit or delete</small></h2>' +
      `<ul class="entries">${list.map((e) => entryItem(e)).join('')}</ul>`;
  } else {
    html +=
      '<div class="empty"><p>No entries on this day.</p>' +
      '<p class="muted">Tap <b>Money in</b> or <b>Money out</b> to add one.</p></div>';
  }
  html += dueToday(d);
  $('#view-day').innerHTML = html;
}

// ==== month view ====
// One calendar month of the open book: its figures, a chart of every day, the spending or
// income by category and the days that have entries. Paid entries only; expected ones
// show only in the two expected cards. Everything is rebuilt as one markup text per draw.

const CHART_DAY = 12; // chart units per day
const CHART_H = 120;
const CHART_BASE = 60; // the baseline; money in grows up from it, money out down
const CHART_BAR = 54; // the tallest bar

/** The day number of a "YYYY-MM-DD" text (its last two digits), else 0. */
function dayOfMonth(date) {
  if (date.length !== 10 || date[4] !== '-' || date[7] !== '-') return 0;
  const a = date.charCodeAt(8) - 48;
  const b = date.charCodeAt(9) - 48;
  return a >= 0 && a <= 9 && b >= 0 && b <= 9 ? a * 10 + b : 0;
}

/**
 * round(part / whole × scale) with halves rounded up, computed on integers so that a share
 * that is exactly a half (₹100 of ₹10,800 is half a chart unit) never lands on the wrong
 * side through a floating-point error. `whole` must be above 0.
 */
export function roundShare(part, whole, scale) {
  if (Number.isInteger(part) && Number.isInteger(whole)) {
    const num = part * scale * 2 + whole;
    if (Number.isSafeInteger(num) && Number.isSafeInteger(whole * 2)) return Math.floor(num / (whole * 2));
    return Number((BigInt(part) * BigInt(scale) * 2n + BigInt(whole)) / (BigInt(whole) * 2n));
  }
  return Math.floor((part / whole) * scale + 0.5); // amounts that are not whole paise (outside data)
}

/** First index of the date-sorted `entries` whose date text is not before `key`. */
function firstFrom(entries, key) {
  let lo = 0;
  let hi = entries.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (dateOf(entries[mid]) < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Running sums of the paid list, kept for the list they were made from: `S.entries` is
// replaced, never changed in place, whenever an entry changes (a changed entry is a new
// record). Walking 100,000 records scattered in memory to the month's first day costs
// several frames; with the sums the opening is one halving search. A new list keeps the
// sums of the records it shares, in place, with the last one (compared by reference, which
// reads only the lists), so a save of a recent entry sums only the few after it.
const running = { list: null, length: 0, sums: null };

/** The sum of the paid entries dated before `date`: what `openingFor` adds to the book's opening. */
export function paidBefore(date) {
  const list = S.entries;
  if (running.list !== list || running.length !== list.length) {
    const sums = new Float64Array(list.length + 1);
    let i = 0;
    const old = running.list;
    if (old && old !== list) {
      const n = Math.min(running.length, old.length, list.length);
      while (i < n && old[i] === list[i]) i++;
      sums.set(running.sums.subarray(0, i + 1));
    }
    for (; i < list.length; i++) sums[i + 1] = sums[i] + signed(list[i]);
    Object.assign(running, { list, length: list.length, sums });
  }
  return running.sums[firstFrom(list, date)];
}

/**
 * The paid entries of month `m` ("YYYY-MM"): those whose date begins with it, in the
 * order of `entries` (sorted by date, so they stand together and are found by halving).
 */
export function monthEntries(m, entries = S.entries) {
  const from = firstFrom(entries, m);
  const list = [];
  for (let i = from; i < entries.length; i++) {
    const date = dateOf(entries[i]);
    if (!date.startsWith(m)) break;
    list.push(entries[i]);
  }
  return list;
}

/**
 * [category name, sum] of the entries of `list` of `type` ("in", or "out" for all
 * others, as `totals` counts them), largest sum first; equal sums keep the order in which
 * the categories first occur in `list`. Names are taken as stored, so renamed and deleted
 * categories keep their own lines.
 */
export function catBreakdown(list, type) {
  const sums = new Map();
  for (const e of list) {
    if (typeOf(e) !== type) continue;
    sums.set(e.category, (sums.get(e.category) || 0) + paiseOf(e.amount));
  }
  // Array sort is stable: equal sums stay in first-occurrence order.
  return [...sums].sort((a, b) => b[1] - a[1]);
}

/**
 * The figures of month `m` from its paid entries `list` (see `monthEntries`): `days`, one
 * record { in, out, n } per calendar day (day 1 first), and `odd`, the dates of the list
 * that are no calendar day of the month (such as 30-02), each with its own record. Odd
 * dates count in the month's totals and categories and are listed with the days, but have
 * no column in the chart.
 */
export function monthDaysOf(m, list) {
  const n = daysInMonth(m);
  const days = Array.from({ length: n }, () => ({ in: 0, out: 0, n: 0 }));
  const odd = new Map();
  for (const e of list) {
    const date = dateOf(e);
    const d = dayOfMonth(date);
    let rec;
    if (d >= 1 && d <= n) rec = days[d - 1];
    else {
      rec = odd.get(date);
      if (!rec) odd.set(date, (rec = { in: 0, out: 0, n: 0 }));
    }
    rec[typeOf(e)] += paiseOf(e.amount);
    rec.n += 1;
  }
  return { days, odd };
}

/** The chart's drawing: one column per day, in-bars above the baseline, out-bars below. */
export function monthChart(m, days) {
  const w = CHART_DAY * days.length;
  let max = 1; // an empty month divides by 1
  for (const d of days) max = Math.max(max, d.in, d.out);
  let groups = '';
  days.forEach((d, i) => {
    const day = `${m}-${pad(i + 1)}`;
    const x = CHART_DAY * i;
    const hi = roundShare(d.in, max, CHART_BAR);
    const ho = roundShare(d.out, max, CHART_BAR);
    groups +=
      `<g data-day="${esc(day)}"><title>${esc(`${fmtDate(day)}: in ${fmtAmt(d.in)}, out ${fmtAmt(d.out)}`)}</title>` +
      `<rect class="hit" x="${x}" y="0" width="${CHART_DAY}" height="${CHART_H}"/>` +
      (hi > 0 ? `<rect class="b-in" x="${x + 2}" y="${CHART_BASE - hi}" width="8" height="${hi}" rx="1.5"/>` : '') +
      (ho > 0 ? `<rect class="b-out" x="${x + 2}" y="${CHART_BASE}" width="8" height="${ho}" rx="1.5"/>` : '') +
      '</g>';
  });
  return (
    `<svg class="daychart" viewBox="0 0 ${w} ${CHART_H}" preserveAspectRatio="none" aria-hidden="true">` +
    `<line x1="0" y1="${CHART_BASE}" x2="${w}" y2="${CHART_BASE}"/>${groups}</svg>`
  );
}

/** The category lines of the month for `S.monthTab`, against the month's total of that type. */
function monthCats(list, total) {
  const t = S.monthTab === 'in' ? 'in' : 'out';
  const pairs = catBreakdown(list, t);
  if (!pairs.length) return `<p class="muted">No money ${t} this month.</p>`;
  return (
    '<ul class="catbars">' +
    pairs
      .map(([name, sum]) => {
        const pct = total > 0 ? roundShare(sum, total, 100) : 0;
        return (
          `<li><button type="button" data-action="cat-search" data-cat="${esc(name)}" class="cb ${t}">` +
          `<span class="cb-top"><span>${esc(name)}</span><span>${amtHtml(sum)} <small>${pct}%</small></span></span>` +
          `<span class="cb-bar"><i style="width:${Math.max(pct, 1)}%"></i></span></button></li>`
        );
      })
      .join('') +
    '</ul>'
  );
}

/** One row of the days list; an odd date says so where the weekday would stand. */
function monthDayRow(date, rec, real) {
  const what = real ? weekday(date) : 'not a calendar date';
  return (
    `<li><button type="button" data-action="goto-day" data-day="${esc(date)}">` +
    `<span><b>${esc(fmtDate(date))}</b><small>${esc(what)} · ${plural(rec.n, 'entry', 'entries')}</small></span>` +
    '<span class="dl-amts">' +
    `<span class="in">${rec.in ? '+' + amtHtml(rec.in) : ''}</span>` +
    `<span class="out">${rec.out ? '−' + amtHtml(rec.out) : ''}</span>` +
    '</span></button></li>'
  );
}

/** Rebuilds the month view for `S.month` and `S.monthTab`. */
export function renderMonth() {
  const m = S.month;
  const list = monthEntries(m);
  const opening = paiseOf(S.book?.opening) + paidBefore(m + '-01'); // openingFor, without the walk
  const { days, odd } = monthDaysOf(m, list);
  // Every entry of the list is in exactly one day record: their sums are the month's totals.
  let tin = 0;
  let tout = 0;
  for (const rec of [...days, ...odd.values()]) {
    tin += rec.in;
    tout += rec.out;
  }
  const expected = S.expected.filter((e) => dateOf(e).startsWith(m));
  const tab = S.monthTab === 'in' ? 'in' : 'out';

  // Days with entries, the last first; an odd date stands by its text among them.
  const rows = [...odd].map(([date, rec]) => [date, rec, false]);
  days.forEach((rec, i) => rec.n && rows.push([`${m}-${pad(i + 1)}`, rec, true]));
  rows.sort((a, b) => byText(b[0], a[0]));

  const seg = (t, label) =>
    `<button type="button" data-action="month-tab" data-tab="${t}" aria-pressed="${tab === t}">${label}</button>`;
  $('#view-month').innerHTML =
    '<div class="daynav">' +
    `<button type="button" class="icon-btn lg" data-action="month-prev" aria-label="Previous month">${IC.prev}</button>` +
    `<h1 class="m-title">${esc(fmtMonth(m))}</h1>` +
    `<button type="button" class="icon-btn lg" data-action="month-next" aria-label="Next month">${IC.next}</button>` +
    '</div>' +
    '<div class="cards" aria-label="Month totals">' +
    figureCard('Opening', 'card', 'm-opening', opening) +
    figureCard('Money in', 'card in', 'm-in', tin) +
    figureCard('Money out', 'card out', 'm-out', tout) +
    figureCard('Closing', 'card close', 'm-closing', opening + tin - tout) +
    expectedCards(expected, 'm-', 'due this month') +
    '</div>' +
    '<div class="panel"><h2>Every day this month</h2>' +
    monthChart(m, days) +
    '<div class="chart-legend"><span>1</span>' +
    '<span><i class="lg-in"></i>In <i class="lg-out"></i>Out</span>' +
    `<span>${days.length}</span></div></div>` +
    '<div class="panel"><div class="panel-h"><h2>By category</h2>' +
    `<div class="seg mini" role="group" aria-label="Show">${seg('out', 'Out')}${seg('in', 'In')}</div></div>` +
    monthCats(list, tab === 'in' ? tin : tout) +
    '</div>' +
    '<div class="panel"><div class="panel-h"><h2>Days</h2><div class="btn-row">' +
    '<button type="button" class="btn small ghost" data-action="month-csv">CSV</button>' +
    '<button type="button" class="btn small ghost" data-action="month-print">PDF / Print</button>' +
    '</div></div>' +
    (rows.length
      ? `<ul class="daylist">${rows.map(([date, rec, real]) => monthDayRow(date, rec, real)).join('')}</ul>`
      : '<p class="muted">No entries this month.</p>') +
    '</div>';
}

/** Moves the shown month by `n` and redraws only the month view. */
function moveMonth(n) {
  S.month = addMonths(S.month, n);
  renderMonth();
}

const MONTH_ACTIONS = {
  'month-prev': () => moveMonth(-1),
  'month-next': () => moveMonth(1),
  'month-tab': (el) => {
    S.monthTab = el.dataset.tab === 'in' ? 'in' : 'out';
    renderMonth();
  },
  // The search view lists that category's entries of the shown type in the month.
  'cat-search': (el) => {
    const [from, to] = monthRange(S.month);
    S.search = { q: '', type: S.monthTab, cat: el.dataset.cat ?? '', mode: '', party: '', from, to };
    showView('search');
  },
  'goto-day': (el) => {
    S.day = el.dataset.day;
    showView('day');
  },
};

// ==== end of month view ====

// ==== entry sheet: add, edit, delete and mark paid ====

/** The entry with that id among the open book's paid, then expected entries. */
export function findEntry(id) {
  return S.entries.find((e) => e.id === id) || S.expected.find((e) => e.id === id);
}

/**
 * Puts a written entry into the list its status says, replacing any copy, both kept sorted.
 * An entry of another book only leaves the lists: an Undo can run after the user opened
 * another book while its toast showed.
 */
export function placeEntry(entry) {
  S.entries = S.entries.filter((e) => e.id !== entry.id);
  S.expected = S.expected.filter((e) => e.id !== entry.id);
  if (entry.bookId !== S.book?.id) return;
  (entry.status === 'expected' ? S.expected : S.entries).push(entry);
  S.entries.sort(byDate);
  S.expected.sort(byDate);
}

/** Categories for a type (its kind or "both"), most used in the open book's paid entries first. */
export function catsFor(type) {
  const uses = new Map();
  for (const e of S.entries) if (e.type === type) uses.set(e.category, (uses.get(e.category) || 0) + 1);
  // Array sort is stable, so equal counts keep the stored category order.
  return S.categories
    .filter((c) => c.kind === type || c.kind === 'both')
    .sort((a, b) => (uses.get(b.name) || 0) - (uses.get(a.name) || 0));
}

const chip = (group, value, checked) =>
  `<label class="chip"><input type="radio" name="${group}" value="${esc(value)}"${checked ? ' checked' : ''}>` +
  `<span>${esc(value)}</span></label>`;

/**
 * Category chips of a type. A `chosen` name outside the type's list (deleted, renamed or
 * of the other type) goes first so an edited entry keeps it; without one the first is chosen.
 */
export function fillCats(type, chosen) {
  const names = catsFor(type).map((c) => c.name);
  if (chosen && !names.includes(chosen)) names.unshift(chosen);
  const pick = chosen || names[0];
  $('#f-cats .chips').innerHTML =
    names.map((n) => chip('cat', n, n === pick)).join('') +
    '<button type="button" class="chip add" data-action="cat-add-inline">+ New</button>';
}

/** The four mode chips; a mode that is not one of them leaves none chosen. */
export function fillModes(mode) {
  $('#f-modes .chips').innerHTML = MODES.map((m) => chip('mode', m, m === mode)).join('');
}

const formRadio = (name) => $(`#entry-form input[name="${name}"]:checked`)?.value;
const AMOUNT_HINT = 'You can type a sum, e.g. 120+45';
const MAX_AMOUNT = 1e13; // paise

/**
 * Opens the sheet for a new entry (`type`, `party`, `amount` in paise, `category`, `khata`,
 * `expected` preset it) or for editing `entry`.
 */
export function openEntry({
  type = 'out',
  entry = null,
  party = null,
  amount = null,
  category = null,
  khata = true,
  expected = false,
} = {}) {
  S.editing = entry;
  sheet.gone = false;
  const t = entry ? typeOf(entry) : type;
  const form = $('#entry-form');
  form.reset();
  $('#entry-title').textContent = entry ? 'Edit entry' : TYPE_NAME[t];
  $(`#entry-form input[name="type"][value="${t}"]`).checked = true;
  const isExpected = entry ? entry.status === 'expected' : expected;
  $(`#entry-form input[name="status"][value="${isExpected ? 'expected' : 'paid'}"]`).checked = true;
  $('#f-cur').textContent = getCurrency().trim();
  // Rupees as a plain number: 150050 paise is "1500.5", 10000 is "100".
  const paise = entry ? entry.amount : amount || null;
  $('#f-amt').value = Number.isInteger(paise) ? String(paise / 100) : '';
  fillCats(t, entry ? entry.category : category);
  // An edited entry shows its own mode, none when it has none (saving then stores "Cash").
  fillModes(entry ? entry.mode : S.lastMode[t] || 'Cash');
  let date;
  if (entry) date = entry.date ?? '';
  else if (S.view === 'day' && !expected) date = S.day;
  else if (expected) date = addDays(isoDate(), 7);
  else date = isoDate();
  $('#f-date').value = date;
  $('#f-party').value = entry ? partyName(entry.partyId) : party ? party.name : '';
  sheet.partyShown = $('#f-party').value;
  $('#f-khata').checked = entry ? entry.khata === true : khata;
  $('#f-note').value = entry ? (entry.note ?? '') : '';
  $('#party-list').innerHTML = S.parties.map((p) => `<option value="${esc(p.name)}"></option>`).join('');
  $('#f-delete').hidden = !entry;
  $('#f-again').hidden = !!entry;
  $('#f-err').textContent = '';
  syncEntryForm();
  const dlg = $('#entry-dlg');
  dlg.dataset.type = t;
  if (!dlg.open) dlg.showModal();
  sheetToTop();
}

/** The sheet keeps its scroll offset while closed: every new form starts at its title. */
function sheetToTop() {
  $('#entry-dlg').scrollTop = 0;
  $('#f-amt').focus();
}

/** Brings the khata row, the expected hint, the date label and the sum hint in line with the fields. */
export function syncEntryForm() {
  $('#f-khata-wrap').hidden = !$('#f-party').value.trim();
  const isExpected = formRadio('status') === 'expected';
  $('#f-status-hint').hidden = !isExpected;
  $('#f-date-label').textContent = isExpected ? 'Due date' : 'Date';
  $('#entry-dlg').classList.toggle('is-expected', isExpected);
  const text = $('#f-amt').value;
  const sum = parseAmount(text);
  const hint = isExpression(text) && !Number.isNaN(sum) ? '= ' + fmtAmt(sum) : AMOUNT_HINT;
  const hintEl = $('#f-amt-hint');
  if (hintEl.textContent !== hint) hintEl.textContent = hint; // a live region: announce changes only
}

/** The type radios changed: recolour, retitle a new entry, refill the category chips. */
function switchEntryType(t) {
  $('#entry-dlg').dataset.type = t;
  if (!S.editing) $('#entry-title').textContent = TYPE_NAME[t];
  const cur = formRadio('cat');
  const keep = cur && S.categories.some((c) => c.name === cur && (c.kind === t || c.kind === 'both'));
  fillCats(t, keep ? cur : null);
}

/** The name of the book that a device without any book records into. */
const FIRST_BOOK_NAME = 'Personal';

/**
 * Makes sure there is an open book to record into. A device whose every book was deleted
 * (by its other devices, say) gets a real book "Personal", stamped now and, while signed in,
 * queued, so every device gets it; unless another tab or a sync stored a book meanwhile, which
 * then opens. Resolves with the open book.
 */
async function bookToRecordInto() {
  if (S.book) return S.book;
  const book = { id: uid(), name: FIRST_BOOK_NAME, opening: 0, createdAt: stamp() };
  if (await putFirstBook(book)) await setSetting('activeBookId', book.id);
  await loadAll();
  if (!S.book) throw new Error('No book could be made to record into.');
  return S.book;
}

/** The party of that name in the open book (ignoring case), created and stored when missing. */
async function partyFor(name) {
  await bookToRecordInto();
  let party = S.parties.find((p) => sameName(p.name, name));
  if (!party) {
    party = { id: uid(), bookId: S.book.id, name, createdAt: stamp() };
    await put('parties', party);
    S.parties.push(party);
    S.parties.sort(byName);
  }
  return party;
}

let saving = false;

// What the open sheet needs beyond `S.editing` (the entry as it was when the sheet opened):
// the party name it showed, and whether a save found the edited entry deleted meanwhile.
const sheet = { partyShown: '', gone: false };

/** The party field's text as a name: trimmed, each run of white space one blank, 60 characters. */

const GONE_ENTRY = 'This entry was deleted in another tab or on another device. Save again to add it back.';

/**
 * Checks the sheet and stores the entry. Resolves false when a check failed (its message
 * is in the error line, the sheet stays as typed) or while an earlier save is still writing.
 * `again` keeps the sheet open for the next new entry.
 * An edit writes only the fields changed in the sheet, onto the entry as stored (another tab
 * or a sync may have changed it since the sheet opened). When the entry was deleted meanwhile
 * nothing is written: the sheet stays open as typed and says so, and a second save adds the
 * entry back, as typed, under its own id.
 */
export async function saveEntry(again = false) {
  if (saving) return false;
  const type = formRadio('type') === 'in' ? 'in' : 'out';
  const amount = parseAmount($('#f-amt').value);
  const fail = (msg, field) => {
    $('#f-err').textContent = msg;
    field?.focus();
    return false;
  };
  if (!(amount > 0)) return fail('Enter an amount more than 0.', $('#f-amt'));
  if (amount > MAX_AMOUNT) return fail('That amount is too large.', $('#f-amt'));
  const category = formRadio('cat');
  if (!category) return fail('Pick a category.');
  const date = $('#f-date').value;
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return fail('Pick a date.', $('#f-date'));

  saving = true;
  try {
    await bookToRecordInto();
    const mode = formRadio('mode') || 'Cash';
    const editing = S.editing;
    const name = cleanName($('#f-party').value, 60);
    // An edit whose party field still shows the entry's party keeps that party, also when
    // another tab renamed it meanwhile.
    const keepParty = editing && name !== '' && name === cleanName(sheet.partyShown, 60);
    const partyId = keepParty ? (editing.partyId ?? null) : name ? (await partyFor(name)).id : null;
    const status = formRadio('status') === 'expected' ? 'expected' : 'paid';
    const now = stamp();
    const typed = {
      ...(editing ?? { id: uid(), bookId: S.book.id, createdAt: now }),
      type,
      amount,
      category,
      mode,
      date,
      partyId,
      khata: partyId !== null && $('#f-khata').checked,
      note: $('#f-note').value.trim().slice(0, 200),
      status,
      updatedAt: now,
    };
    let rec = typed;
    const readded = editing && sheet.gone;
    if (editing && !readded) {
      rec = await saveEdit('entries', editing, typed);
      if (!rec) {
        sheet.gone = true;
        dropEntry(editing.id);
        $('#f-err').textContent = GONE_ENTRY;
        return false;
      }
    } else {
      await put('entries', typed);
    }

    S.lastMode[type] = mode;
    S.settings.lastMode = S.lastMode;
    // Silent on purpose: the entry is saved; the mode to preselect next time is a guess
    // the user never chose, and a message about it would only alarm.
    setSetting('lastMode', S.lastMode).catch(() => {});
    sheet.gone = false;
    placeEntry(rec);
    // What is stored now, which holds what another tab changed in fields the sheet left alone.
    const stored = { in: rec.type === 'in', amount: fmtAmt(paiseOf(rec.amount)), date: dateOf(rec), category: asText(rec.category) };
    if (S.view === 'day' && rec.status !== 'expected' && stored.date) S.day = stored.date;

    if (rec.status === 'expected') {
      toast(`Expected: ${stored.in ? 'to get' : 'to pay'} ${stored.amount} · due ${fmtDate(stored.date)}. Not in your balance yet.`);
    } else {
      toast(
        `${editing && !readded ? 'Updated' : 'Saved'}: ${stored.in ? '+' : '−'}${stored.amount} · ${stored.category}` +
          (stored.date !== isoDate() ? ` · ${fmtDate(stored.date)}` : ''),
      );
    }

    if (again) {
      S.editing = null;
      $('#f-amt').value = '';
      $('#f-note').value = '';
      $('#f-party').value = '';
      $('#f-err').textContent = '';
      syncEntryForm();
      sheetToTop();
    } else {
      $('#entry-dlg').close();
    }
    render();
    return true;
  } finally {
    saving = false;
  }
}

/** Deletes the entry at once; the toast's Undo writes the same record back. */
export async function deleteEntry(id) {
  const entry = findEntry(id);
  if (!entry) return;
  await del('entries', entry.id);
  dropEntry(entry.id);
  toast(`Deleted ${fmtAmt(paiseOf(entry.amount))} · ${asText(entry.category)}`, {
    action: 'Undo',
    onAction: async () => {
      await put('entries', entry);
      placeEntry(entry);
      render();
    },
  });
}

/**
 * Marks an expected entry paid today, keeping its due date; the toast's Undo restores it. Both
 * write only the fields they change, onto the entry as stored; an entry deleted meanwhile
 * stays deleted and the toast says so.
 */
export async function markPaid(id) {
  const entry = S.expected.find((e) => e.id === id);
  if (!entry) return;
  const before = { ...entry };
  const paid = { ...entry, status: 'paid', date: isoDate(), dueDate: entry.date, updatedAt: stamp() };
  const stored = await saveEdit('entries', entry, paid);
  if (!stored) {
    dropEntry(id);
    toast(GONE_FOR_GOOD);
    return;
  }
  placeEntry(stored);
  render();
  toast(`Marked paid today: ${entry.type === 'in' ? '+' : '−'}${fmtAmt(paiseOf(entry.amount))} · ${asText(entry.category)}`, {
    action: 'Undo',
    onAction: async () => {
      const back = await saveEdit('entries', paid, before);
      if (!back) {
        dropEntry(id);
        toast(GONE_FOR_GOOD);
        return;
      }
      placeEntry(back);
      render();
    },
  });
}

const GONE_FOR_GOOD = 'This entry was deleted in another tab or on another device.';

/** Takes an entry that is stored no more out of the lists, and draws. */
function dropEntry(id) {
  S.entries = S.entries.filter((e) => e.id !== id);
  S.expected = S.expected.filter((e) => e.id !== id);
  render();
}

// ==== settings and account: More screen, PIN lock, account screens, merge clean-up ====
// The More screen is rebuilt whole from `S` like every view; only the account panel's sync
// line changes in place. The PIN hides the screens and encrypts nothing: the lock makes
// everything behind it inert, so neither pointer, keyboard nor focus can reach the ledger.

/** The maker named in the About text. */
const MAKER = { company: 'Quillmoss Tally Works LLP', city: 'Varenpur' };

const btn = (label, action, cls, id) =>
  `<button type="button" class="btn ${cls}" data-action="${action}"${id === undefined ? '' : ` data-id="${esc(id)}"`}>${label}</button>`;

function booksPanel() {
  const items = S.books
    .map((b) => {
      const open = b.id === S.book?.id;
      return (
        `<li><span><b>${esc(b.name)}</b>${open ? ' <span class="tag">open</span>' : ''}` +
        `<small>Starting balance ${amtHtml(paiseOf(b.opening))}</small></span>` +
        '<span class="btn-row">' +
        (open ? '' : btn('Open', 'book-open', 'small ghost', b.id)) +
        btn('Edit', 'book-edit', 'small ghost', b.id) +
        (canDeleteBook(b) ? btn('Delete', 'book-delete', 'small ghost danger-text', b.id) : '') +
        '</span></li>'
      );
    })
    .join('');
  return (
    '<div class="panel"><h2>Books</h2>' +
    '<p class="muted">Keep separate ledgers, for example Personal and Shop. Each book has its own entries and parties.</p>' +
    `<ul class="setlist">${items}</ul>` +
    btn('+ Add book', 'book-add', 'ghost') +
    '</div>'
  );
}

const KIND_TEXT = { both: 'in/out' };

function settingsPanel() {
  const { currency, pin } = S.settings;
  const theme = ['light', 'dark'].includes(S.settings.theme) ? S.settings.theme : 'system';
  const options = CURRENCIES.map(
    (c) => `<option value="${esc(c.prefix)}"${c.prefix === currency ? ' selected' : ''}>${esc(c.label)}</option>`,
  ).join('');
  const radios = [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']]
    .map(([v, label]) => `<label><input type="radio" name="theme" value="${v}"${v === theme ? ' checked' : ''}><span>${label}</span></label>`)
    .join('');
  return (
    '<div class="panel"><h2>Settings</h2>' +
    `<label class="field"><span>Currency</span><select id="set-currency">${options}</select></label>` +
    `<fieldset class="field"><legend>Appearance</legend><div class="seg" id="set-theme">${radios}</div></fieldset>` +
    '<div class="setlist-row"><span><b>App PIN</b>' +
    `<small>${pin ? 'On: asked when the app opens.' : 'Off'}</small></span><span class="btn-row">` +
    (pin ? btn('Change', 'pin-set', 'small ghost') + btn('Turn off', 'pin-off', 'small ghost danger-text') : btn('Set PIN', 'pin-set', 'small primary')) +
    '</span></div></div>'
  );
}

function appPanel() {
  const installShown = !$('#install-btn')?.hidden;
  return (
    '<div class="panel"><h2>App</h2><div class="grid-btns">' +
    (installShown ? btn('Install app', 'install', 'primary') : '') +
    (isDesktopApp() ? '' : '<a class="btn ghost" href="download/" target="_blank" rel="noopener">Desktop app (Mac, Windows, Linux)</a>') +
    '</div>' +
    `<p class="muted">Dayfold ${esc(APP_VERSION)} by HALVERN, ${esc(MAKER.company)}, ${esc(MAKER.city)}. ` +
    'Free. No ads, no tracking. Without an account your entries stay only on this device. ' +
    'With a free account they are also kept on our server in India and synced to your other devices; you can delete the account any time. ' +
    'Keyboard: <kbd>+</kbd> money in, <kbd>-</kbd> money out, <kbd>←</kbd> <kbd>→</kbd> change day.</p>' +
    btn('Delete all data on this device…', 'wipe', 'ghost danger-text') +
    '</div>'
  );
}

/** Builds the whole More screen from `S`; reads nothing from the store. */
export function renderMore() {
  const lastBackup = S.settings.lastBackup ? fmtDate(S.settings.lastBackup) : 'never';
  const cats = S.categories
    .map((c) => `<li><button type="button" class="chip" data-action="cat-edit" data-id="${esc(c.id)}">${esc(c.name)} <small>${esc(KIND_TEXT[c.kind] ?? c.kind)}</small></button></li>`)
    .join('');
  const view = $('#view-more');
  view.innerHTML =
    '<h1 class="v-title">More</h1>' +
    accountPanel() +
    booksPanel() +
    '<div class="panel"><h2>Expected payments</h2>' +
    '<p class="muted">Money to get or pay later, kept out of your balance until marked paid.</p>' +
    btn(`Open expected payments (${S.expected.length})`, 'open-expected', 'ghost') +
    '</div>' +
    '<div class="panel"><h2>Export &amp; backup</h2><div class="grid-btns">' +
    btn('Export CSV (this book)', 'export-csv', 'ghost') +
    btn('Export CSV (all books)', 'export-csv-all', 'ghost') +
    btn('PDF statement…', 'statement', 'ghost') +
    btn('Download backup', 'backup', 'primary') +
    btn('Restore from backup…', 'restore', 'ghost') +
    '</div>' +
    `<p class="muted">Last backup: <span data-k="last-backup">${esc(lastBackup)}</span>. The backup file works in the web app and the desktop app.</p>` +
    '</div>' +
    `<div class="panel"><h2>Categories</h2><ul class="chips static">${cats}</ul>` +
    btn('+ Add category', 'cat-add', 'ghost') +
    '</div>' +
    settingsPanel() +
    appPanel();
  // A select shows its first option when none is marked; a stored prefix that matches no
  // row must leave the picker empty rather than claim "₹".
  if (!CURRENCIES.some((c) => c.prefix === S.settings.currency)) $('#set-currency', view).selectedIndex = -1;
}

// ---- PIN lock -----------------------------------------------------------------------------

const PIN_DIGITS = /^[0-9]{4,8}$/;
const RELOCK_AFTER_MS = 60_000;
const MAX_FAILS = 5;
const WAIT_MS = 30_000;

/** The lock's own state; a reload starts it afresh, so a reload lets tries in at once. */
const lockState = { hiddenAt: 0, fails: 0, waitUntil: 0, busy: false };

const pinHash = (salt, pin) => sha256(salt + pin);

const lockShown = () => !$('#lock').hidden;

/**
 * While the lock shows, everything behind it is inert: the header, tab bar and main area,
 * and also the skip link and the toast, whose buttons (Undo) would otherwise stay in the
 * Tab order. Dialogs are left alone: the Forgot PIN question needs one.
 */
function setBehindInert(on) {
  for (const el of $$('body > header, body > nav, body > main, body > .skip, #toast')) el.inert = on;
}

export function showLock() {
  $('#lock').hidden = false;
  setBehindInert(true);
  $('#lock-pin').value = '';
  $('#lock-err').textContent = '';
  setTimeout(() => $('#lock-pin').focus(), 50);
}

/** The lock form's submit: one try, unless tries are refused for the moment. */
export async function tryUnlock(ev) {
  ev.preventDefault();
  if (lockState.busy) return; // one try at a time, so a double Enter is not two tries
  const field = $('#lock-pin');
  const err = $('#lock-err');
  const now = Date.now();
  if (now < lockState.waitUntil) {
    err.textContent = `Too many tries. Wait ${Math.ceil((lockState.waitUntil - now) / 1000)} seconds.`;
    return;
  }
  const pin = S.settings.pin;
  lockState.busy = true;
  let right;
  try {
    right = !pin || (await pinHash(pin.salt, field.value)) === pin.hash;
  } finally {
    lockState.busy = false;
  }
  if (right) {
    lockState.fails = 0;
    $('#lock').hidden = true;
    setBehindInert(false);
    render();
    return;
  }
  lockState.fails += 1;
  if (lockState.fails >= MAX_FAILS) {
    lockState.waitUntil = Date.now() + WAIT_MS;
    lockState.fails = 0;
  }
  err.textContent = 'Wrong PIN.';
  field.value = '';
  field.focus();
}

/** Hidden for more than a minute: close every dialog and lock again. */
function relockOnReturn() {
  if (document.visibilityState === 'hidden') {
    lockState.hiddenAt = Date.now();
    return;
  }
  if (!S.settings.pin || !lockState.hiddenAt || Date.now() - lockState.hiddenAt <= RELOCK_AFTER_MS || lockShown()) return;
  for (const dlg of $$('dialog[open]')) dlg.close();
  showLock();
}

/**
 * Forgot PIN: the only way back in is an empty device. The sync engine is stopped without
 * a word to the server (no last sync, no sign-out request), so an answer still on its way
 * cannot write into the emptied store before the reload.
 */
async function forgotPin() {
  $('#lock').hidden = true;
  const yes = await confirmAsk(
    'Forgot your PIN?',
    'The PIN cannot be recovered. You can delete all data on this device and start again (then restore a backup file if you have one).',
    'Delete all data',
  );
  if (!yes) {
    showLock();
    return;
  }
  await signOut({ local: true, quiet: true });
  await wipeAll();
  location.reload();
}

/** Set or change the PIN; checked after the dialog has closed, reported by toast. */
export async function pinDialog() {
  const field = (id, caption) =>
    `<label class="field"><span>${caption}</span><input id="${id}" type="password" inputmode="numeric" maxlength="8" autocomplete="new-password"></label>`;
  const answer = await ask({
    title: S.settings.pin ? 'Change PIN' : 'Set app PIN',
    body:
      '<p class="muted">The PIN hides your ledger from others using this device. It does not encrypt the data. If you forget it, the only way in is to delete all data, so keep a backup.</p>' +
      field('a-pin', 'New PIN (4 to 8 digits)') +
      field('a-pin2', 'Repeat PIN'),
    actions: [
      { label: 'Save PIN', value: 'ok', cls: 'primary' },
      { label: 'Cancel', value: '' },
    ],
  });
  if (answer !== 'ok') return;
  const pin = $('#a-pin').value;
  const again = $('#a-pin2').value;
  if (!PIN_DIGITS.test(pin)) {
    toast('PIN must be 4 to 8 digits.');
    return;
  }
  if (again !== pin) {
    toast('The two PINs do not match.');
    return;
  }
  const salt = uid();
  const value = { salt, hash: await pinHash(salt, pin) };
  // Stored first: a write that fails must not leave the page asking for a PIN the store lacks.
  await setSetting('pin', value);
  S.settings.pin = value;
  toast('PIN is on.');
  render();
}

async function pinOff() {
  if (!(await confirmAsk('Turn off the PIN?', 'Anyone using this device will be able to open your ledger.', 'Turn off'))) return;
  await del('settings', 'pin');
  S.settings.pin = null;
  render();
}

// ---- account: sync state, panel and dialog ------------------------------------------------

export const SYNC_TEXT = {
  off: '',
  syncing: 'Syncing…',
  ok: 'Synced',
  offline: 'Offline: changes will sync when you are back online',
  error: 'Could not sync. Will try again.',
};

/** How long ago a UTC ISO time was: "not yet", "just now", "N min ago", "N h ago" or its local date. */
export function ago(time) {
  if (!time) return 'not yet';
  const m = Math.round((Date.now() - new Date(time).getTime()) / 60_000);
  if (!(m >= 1)) return 'just now'; // also a time in the future
  if (m < 60) return `${m} min ago`;
  if (m < 1440) return `${Math.round(m / 60)} h ago`;
  return fmtDate(isoDate(new Date(time)));
}

function syncLine(state) {
  return state === 'ok' ? 'Synced ' + ago(getStatus().lastSync) : (SYNC_TEXT[state] ?? '');
}

/** The sync engine's status callback: the More tab's dot and label, and the panel's line. */
export function syncStatusChanged(state) {
  const tab = $('.tabs [data-view="more"]');
  if (tab) {
    tab.setAttribute('data-sync', state);
    tab.setAttribute('aria-label', state === 'off' ? 'More' : 'More. ' + (SYNC_TEXT[state] ?? ''));
  }
  const line = $('[data-k="sync-status"]');
  if (line) line.textContent = syncLine(state);
}

export function accountPanel() {
  const acct = getAccount();
  let html = '<div class="panel acct-panel"><h2>Account</h2>';
  if (!acct) {
    html +=
      '<p class="muted">Use Dayfold without an account, or create a <b>free account</b> to keep your books online: they stay safe if you lose your phone and show the same on phone, web and computer.</p>' +
      '<div class="btn-row">' +
      btn('Create free account', 'auth-register', 'primary') +
      btn('Sign in', 'auth-login', 'ghost') +
      '</div>';
  } else {
    html +=
      `<p>Signed in as <b data-k="acct-email">${esc(acct.email)}</b>${acct.name ? ` (${esc(acct.name)})` : ''}</p>` +
      `<p class="muted"><span data-k="sync-status">${esc(syncLine(getStatus().status))}</span></p>` +
      '<div class="btn-row">' +
      btn('Sync now', 'sync-now', 'small ghost') +
      btn('Sign out', 'sign-out', 'small ghost') +
      btn('Delete account', 'delete-account', 'small ghost danger-text') +
      '</div>';
  }
  return html + '</div>';
}

/** The dialog's step and the address last typed; both outlive the dialog. */
const authState = { step: 'login', email: '' };

const authField = (id, caption, attrs) =>
  `<label class="field"><span>${caption}</span><input id="${id}" ${attrs}></label>`;
const emailField = () =>
  authField('au-email', 'Email', `type="email" autocomplete="email" inputmode="email" value="${esc(authState.email)}" required`);
const codeField = () =>
  authField('au-code', 'Code', 'inputmode="numeric" autocomplete="one-time-code" maxlength="6" pattern="[0-9]*" required');
const newPassField = (caption) =>
  authField('au-pass', caption, 'type="password" autocomplete="new-password" minlength="8" required');

const RESEND = 'resend';

/** The five steps: title, main button, alternative link and its target, body. */
const AUTH = {
  register: {
    title: 'Create free account',
    go: 'Create account',
    alt: ['Have an account? Sign in', 'login'],
    body: () =>
      '<p class="muted">Your books are kept online and synced to your other devices. Entries already on this device are added to the account.</p>' +
      authField('au-name', 'Your name', 'autocomplete="name" maxlength="60"') +
      emailField() +
      newPassField('Password (8 or more characters)'),
  },
  login: {
    title: 'Sign in',
    go: 'Sign in',
    alt: ['New here? Create free account', 'register'],
    body: () =>
      emailField() +
      authField('au-pass', 'Password', 'type="password" autocomplete="current-password" required') +
      '<p><button type="button" class="btn link" data-auth-step="forgot">Forgot password?</button></p>',
  },
  verify: {
    title: 'Check your email',
    go: 'Confirm',
    alt: ['Send the code again', RESEND],
    body: () =>
      `<p>We sent a 6-digit code to <b>${esc(authState.email)}</b>. It may take a minute; check spam too.</p>` + codeField(),
  },
  forgot: {
    title: 'Reset password',
    go: 'Send code',
    alt: ['Back to sign in', 'login'],
    body: () => '<p class="muted">We will email you a code to set a new password.</p>' + emailField(),
  },
  reset: {
    title: 'Set a new password',
    go: 'Save password',
    alt: ['Send the code again', RESEND],
    body: () =>
      `<p>If <b>${esc(authState.email)}</b> has an account, we sent it a 6-digit code.</p>` +
      codeField() +
      newPassField('New password (8 or more characters)'),
  },
};

/** Shows the account dialog at `step`; a change of step keeps it open. */
export function openAuth(step) {
  const row = AUTH[step];
  if (!row) return;
  // A call that ends after the page locked again must not open a dialog over the lock.
  if (!$('#auth-dlg').open && lockShown()) return;
  authState.step = step;
  $('#auth-title').textContent = row.title;
  $('#auth-body').innerHTML = row.body();
  $('#auth-go').textContent = row.go;
  $('#auth-alt').textContent = row.alt[0];
  $('#auth-err').textContent = '';
  const dlg = $('#auth-dlg');
  if (!dlg.open) dlg.showModal();
  // The first field that still needs typing; a remembered address needs none.
  const empty = $$('#auth-body input').find((i) => !i.getAttribute('value'));
  if (empty) empty.focus();
  else if (document.activeElement?.closest('#auth-body')) document.activeElement.blur();
}

const EMAIL_RE = /^\S+@\S+\.\S+$/;
const CODE_RE = /^[0-9]{6}$/;

/**
 * The emailed code in pasted text: its one run of exactly six digits ("Code: 063804."), else
 * all its digits when they are six (" 063 804 "); null when it holds no such code.
 */
export function codeFromText(text) {
  const runs = String(text ?? '').match(/[0-9]+/g) ?? [];
  const six = runs.filter((run) => run.length === 6);
  if (six.length === 1) return six[0];
  const digits = runs.join('');
  return digits.length === 6 ? digits : null;
}
const authValue = (id) => $('#' + id)?.value ?? '';


/** The account form's submit: checks on the page first, then one call to the server. */
export async function authSubmit(ev) {
  ev.preventDefault();
  const step = authState.step;
  const err = $('#auth-err');
  if ($('#au-email')) authState.email = authValue('au-email').trim().toLowerCase();
  const email = authState.email;
  const pass = authValue('au-pass');
  const code = authValue('au-code').trim();
  if (['register', 'login', 'forgot'].includes(step) && !EMAIL_RE.test(email)) {
    err.textContent = 'Enter your email address.';
    return;
  }
  if ((step === 'register' || step === 'reset') && pass.length < 8) {
    err.textContent = 'Use a password of at least 8 characters.';
    return;
  }
  if ((step === 'verify' || step === 'reset') && !CODE_RE.test(code)) {
    err.textContent = 'Enter the 6-digit code from the email.';
    return;
  }
  const go = $('#auth-go');
  go.disabled = true;
  err.textContent = '';
  try {
    if (step === 'register') {
      await register(authValue('au-name').trim(), email, pass);
      openAuth('verify');
    } else if (step === 'login') {
      const result = await login(email, pass);
      if (result.account) await signedIn(result.account);
      else openAuth('verify');
    } else if (step === 'verify') {
      await signedIn(await verify(email, code));
    } else if (step === 'forgot') {
      await forgot(email);
      openAuth('reset');
    } else if (step === 'reset') {
      await signedIn(await reset(email, code, pass));
    }
  } catch (e) {
    authFailed(e);
  } finally {
    go.disabled = false;
  }
}

/** A refused account call: a 409 (the address is taken or confirmed already) turns to Sign in; the message goes under the fields. */
function authFailed(e) {
  if (e?.status === 409) openAuth('login');
  $('#auth-err').textContent = errorText(e);
}

/** After every sign-in: the merged ledger is cleaned, reloaded and drawn. */
export async function signedIn(account) {
  $('#auth-dlg').close();
  await dedupe();
  await loadAll();
  S.partyOpen = null;
  render();
  toast(`Signed in as ${account.email}. Your books are synced.`);
}

/** The account dialog's own listeners; bound once with the page's. */
export function bindAuth() {
  $('#auth-form').addEventListener('submit', (ev) => guarded('finish that', () => authSubmit(ev)));
  $('#auth-alt').addEventListener('click', async () => {
    const target = AUTH[authState.step]?.alt[1];
    if (target !== RESEND) {
      openAuth(target);
      return;
    }
    try {
      await resend(authState.email, authState.step === 'reset' ? 'reset' : 'verify');
      $('#auth-err').textContent = '';
      toast('A new code is on its way.');
    } catch (e) {
      authFailed(e);
    }
  });
  $('#auth-body').addEventListener('click', (ev) => {
    const link = ev.target instanceof Element ? ev.target.closest('[data-auth-step]') : null;
    if (link) openAuth(link.dataset.authStep);
  });
  // A code copied from a mail often brings blanks or words along, and the field's limit of six
  // characters would cut the code itself: such a paste fills in the six digits alone.
  $('#auth-body').addEventListener('paste', (ev) => {
    if (ev.target?.id !== 'au-code') return;
    const code = codeFromText(ev.clipboardData?.getData('text/plain'));
    if (!code) return;
    ev.preventDefault();
    ev.target.value = code;
  });
}

const NOT_SENT =
  'Some changes have not reached your account yet. Go online and try again, or sign out and keep them on this device.';

/**
 * Sends the changes that wait, when any do; whether some still wait after that (offline, the
 * server refusing). A refused token met meanwhile signs the device out (and says so).
 */
async function sendWaiting() {
  if (!(await getOutbox()).length) return false;
  await syncNow();
  return (await getOutbox()).length > 0;
}

async function signOutAction() {
  // The question says where the ledger is: what waits is sent first, and only what still
  // waits after that makes the device the only place of it.
  const waiting = await sendWaiting();
  // A refused token signed the device out during that sync, or another tab signed out
  // meanwhile: there is nothing left to sign out of.
  if (!getAccount()) return;
  const answer = await ask({
    title: 'Sign out?',
    body: waiting
      ? '<p>Some changes on this device have not reached your account yet. If you keep them on this device, they go to the account you sign in to next.</p>'
      : '<p>Your ledger stays safe in your account. Keep a copy on this device too?</p>',
    actions: [
      { label: 'Sign out, keep on device', value: 'keep', cls: 'primary' },
      { label: 'Sign out and remove from device', value: 'remove', cls: 'ghost danger-text' },
      { label: 'Cancel', value: '' },
    ],
  });
  if (answer === 'keep') {
    await signOut({ local: false });
    render();
    // A tab that missed another tab's sign-in takes that sign-in up and ends nothing.
    if (!getAccount()) toast('Signed out.');
  } else if (answer === 'remove') {
    const outcome = await removeFromDevice();
    if (outcome !== 'kept') location.reload();
  }
}

/**
 * Signs the stored session out and empties the device, once everything on it has reached the
 * account: what waits is sent first, and while changes still wait (offline, the server
 * refusing) the device keeps everything and stays signed in. A change saved while the
 * sign-out runs (in this tab or another) is found by the wipe itself, in its own transaction:
 * the device then signs out keeping its data. Gives "wiped", "kept" (nothing removed) or
 * "other" (another tab signed in to another account meanwhile, which this tab now shows).
 */
async function removeFromDevice() {
  const waiting = await sendWaiting();
  // A refused token signed the device out during that sync (and said so): what it had not
  // sent lives only here now.
  if (!getAccount()) return 'kept';
  if (waiting) {
    toast(NOT_SENT, { ms: 0 });
    return 'kept';
  }
  const outcome = await signOut({ local: true });
  if (outcome === 'wiped') return outcome;
  render();
  if (outcome === 'kept') {
    toast(NOT_SENT, { ms: 0 });
    return outcome;
  }
  // The sign-out's last sync met a refused token (and said so), or another tab signed out
  // meanwhile: the device is signed out keeping its data, which nothing removes now.
  return getAccount() ? 'other' : 'kept';
}

async function deleteAccountAction() {
  const answer = await ask({
    title: 'Delete your account?',
    body:
      '<p>Your account and the online copy of all your books are deleted from our server. Entries on this device stay until you delete them. This cannot be undone.</p>' +
      '<label class="field"><span>Your password</span><input id="a-pass" type="password" autocomplete="current-password"></label>',
    actions: [
      { label: 'Delete account', value: 'ok', cls: 'danger' },
      { label: 'Cancel', value: '' },
    ],
  });
  if (answer !== 'ok') return;
  try {
    await deleteAccount($('#a-pass').value);
  } catch (e) {
    toast(errorText(e));
    return;
  }
  render();
  toast('Account deleted. Entries on this device are kept.');
}

async function wipeAction() {
  // Signed in, the question promises that the online copy stays: what waits is sent first,
  // and while something still waits nothing is asked, for nothing would be removed.
  let { signedIn: signed } = await changesReach();
  if (signed && (await sendWaiting())) {
    if (getAccount()) {
      toast(NOT_SENT, { ms: 0 });
      return;
    }
    ({ signedIn: signed } = await changesReach());
  }
  const yes = await confirmAsk(
    'Delete all data?',
    'Every book, entry, party and setting on this device is removed. This cannot be undone.' +
      (signed
        ? ' You will be signed out; your online copy stays in your account (use Delete account to remove it).'
        : ' Download a backup first if you may need it.'),
    'Delete everything',
  );
  if (!yes) return;
  // Signed in, a normal sign-out empties the device: the last changes go up and the token is
  // dropped on the server. The session is the stored one, which may be another tab's sign-in
  // that this tab missed, and another tab may sign in or out while it ends.
  while (await currentAccount()) {
    const outcome = await removeFromDevice();
    if (outcome === 'kept') return;
    if (outcome === 'wiped') {
      location.reload();
      return;
    }
  }
  await wipeAll();
  location.reload();
}

/** The action rows of this section, merged into `ACTIONS`. */
const MORE_ACTIONS = {
  'pin-set': () => pinDialog(),
  'pin-off': () => pinOff(),
  'auth-register': () => openAuth('register'),
  'auth-login': () => openAuth('login'),
  'sync-now': async () => {
    await syncNow();
    if (S.view === 'more') renderMore();
  },
  'sign-out': () => signOutAction(),
  'delete-account': () => deleteAccountAction(),
  wipe: () => wipeAction(),
};

/** The lock's listeners and the account dialog's; called once by `bindEvents`. */
function bindMore() {
  $('#lock-form').addEventListener('submit', (ev) => guarded('unlock', () => tryUnlock(ev)));
  $('#lock-forgot').addEventListener('click', () => guarded('delete all data', forgotPin));
  document.addEventListener('visibilitychange', relockOnReturn);
  bindAuth();
}

// ---- merge clean-up -----------------------------------------------------------------------

const nameKey = (name) => asText(name).trim().toLowerCase();

/**
 * Removes what two devices created twice: categories of the same name (the first by id is
 * kept, whatever the kinds) and empty books of the same name. A book with entries, parties
 * or a starting balance is never dropped, and every group keeps one book. The deletions
 * are ordinary tracked writes, so while signed in they reach the account too.
 */
export async function dedupe() {
  const cats = (await getAll('categories')).sort((a, b) => collator.compare(asText(a.id), asText(b.id)));
  const seenCats = new Set();
  const dropCats = [];
  for (const c of cats) {
    const key = nameKey(c.name);
    if (seenCats.has(key)) dropCats.push(c.id);
    else seenCats.add(key);
  }
  if (dropCats.length) await delMany('categories', dropCats);

  const books = await getAll('books');
  const groups = new Map();
  for (const b of books) {
    const key = nameKey(b.name);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(b);
  }
  // Every merge runs this: the entries are read only when two books share a name.
  if (groups.size === books.length) return;
  const used = new Set();
  for (const store of ['entries', 'parties']) for (const r of await getAll(store)) used.add(r.bookId);
  const dropBooks = [];
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const keep =
      group.find((b) => used.has(b.id)) || group.find((b) => b.id === PERSONAL_BOOK_ID) || group[0];
    for (const b of group) if (b !== keep && !used.has(b.id) && !b.opening) dropBooks.push(b.id);
  }
  if (dropBooks.length && dropBooks.length < books.length) await delMany('books', dropBooks);
}

// ==== end of settings and account ====

// ==== search and parties ====
// The search view filters the open book's paid entries on every keystroke; the parties view
// lists every party with its balance, or one party's page. A book can hold 100,000 entries,
// and reading that many scattered records costs more than a frame, so both views work on
// columns of the entries and on search texts prepared once per list (below); a keystroke
// costs one substring test per entry and word, and fewer while the user types on.

const SEARCH_FIELDS = ['q', 'type', 'cat', 'mode', 'party', 'from', 'to'];
const SEARCH_LIMIT = 300;

/**
 * An entry's search text, lower-cased: category, note, mode, party name, the amount in
 * rupees as a plain number (10000 paise "100", 150 "1.5") and the date as DD-MM-YYYY.
 * Missing parts are empty.
 */
export function searchText(e, party = partyName(e.partyId)) {
  const rupees = String(paiseOf(e.amount) / 100);
  const date = fmtDate(dateOf(e));
  return `${asText(e.category)} ${asText(e.note)} ${asText(e.mode)} ${party} ${rupees} ${date}`.toLowerCase();
}

// The open book's paid entries as columns. A keystroke then reads small arrays instead of
// 100,000 records scattered in memory (each visit to one costs a cache miss). `S.entries` is
// replaced, never changed in place, whenever an entry changes, so the list itself says when to
// build again; a new list that mostly holds the same records (after one save or delete) takes
// their columns and texts from the last one by comparing references, without reading them.
// Values are interned as numbers (codes) that compare exactly as the values do; code maps only
// grow, so codes stay valid from one list to the next. Dates are ranked in text order, so
// "before From" is one comparison of numbers.
const ix = {
  list: null,
  items: null, // a copy of `list` as it was indexed
  length: 0,
  isIn: null, // 1 for money in
  amount: null,
  khata: null, // 1 when `khata` is true
  type: null, // codes of `type`, `category`, `mode`, `partyId` and the date text, with their maps
  cat: null,
  mode: null,
  party: null,
  date: null,
  dates: null, // every date text with a code, sorted
  rankOfCode: null, // date code to its place in `dates`
  texts: null, // search texts, made at the first search (they also need the party names)
  missing: null, // positions whose text is still to make
  names: null, // the party names the texts were made with
};

// A record is looked for this many places ahead in the last list (records deleted since), and
// past this many new records in one list a plain build is as quick.
const REUSE_LOOKAHEAD = 8;
const REUSE_LIMIT = 2000;

/** A column of codes over `n` records and its value-to-code map (shared with the last list's). */
function codeColumn(n, codes = new Map()) {
  return { codes, col: new Int32Array(n) };
}

function codeOf(column, value) {
  let c = column.codes.get(value);
  if (c === undefined) column.codes.set(value, (c = column.codes.size));
  return c;
}

/** Columns for `list`, taking what it can from `old` (null for a plain build); null when too much changed. */
function buildIndex(list, old) {
  const n = list.length;
  const next = {
    list,
    // The records as they stand now: the walk below must not see a later change of `list`.
    items: list.slice(),
    length: n,
    isIn: new Uint8Array(n),
    amount: new Float64Array(n),
    khata: new Uint8Array(n),
    type: codeColumn(n, old?.type.codes),
    cat: codeColumn(n, old?.cat.codes),
    mode: codeColumn(n, old?.mode.codes),
    party: codeColumn(n, old?.party.codes),
    date: codeColumn(n, old?.date.codes),
    dates: null,
    rankOfCode: null,
    texts: old?.texts ? new Array(n) : null,
    missing: [],
    names: old?.texts ? old.names : null,
  };
  // The list is sorted by date, so most records share the date of the one before.
  let lastDate = null;
  let lastDateCode = -1;
  const read = (i, e) => {
    const t = e.type;
    next.isIn[i] = t === 'in' ? 1 : 0;
    next.type.col[i] = codeOf(next.type, t);
    next.amount[i] = paiseOf(e.amount);
    next.khata[i] = e.khata === true ? 1 : 0;
    next.cat.col[i] = codeOf(next.cat, e.category);
    next.mode.col[i] = codeOf(next.mode, e.mode);
    next.party.col[i] = codeOf(next.party, e.partyId);
    const d = dateOf(e);
    if (d !== lastDate) {
      lastDate = d;
      lastDateCode = codeOf(next.date, d);
    }
    next.date.col[i] = lastDateCode;
    if (next.texts) next.missing.push(i);
  };
  const copy = (i, j) => {
    next.isIn[i] = old.isIn[j];
    next.type.col[i] = old.type.col[j];
    next.amount[i] = old.amount[j];
    next.khata[i] = old.khata[j];
    next.cat.col[i] = old.cat.col[j];
    next.mode.col[i] = old.mode.col[j];
    next.party.col[i] = old.party.col[j];
    next.date.col[i] = old.date.col[j];
    if (next.texts) {
      next.texts[i] = old.texts[j];
      if (next.texts[i] === undefined) next.missing.push(i);
    }
  };
  if (old) {
    const prev = old.items;
    let j = 0;
    let made = 0;
    for (let i = 0; i < n; i++) {
      const e = list[i];
      if (j < prev.length && prev[j] !== e) {
        for (let d = 1; d <= REUSE_LOOKAHEAD && j + d < prev.length; d++) {
          if (prev[j + d] === e) {
            j += d;
            break;
          }
        }
      }
      if (j < prev.length && prev[j] === e) {
        copy(i, j);
        j += 1;
      } else {
        if (++made > REUSE_LIMIT) return null;
        read(i, e);
      }
    }
  } else {
    for (let i = 0; i < n; i++) read(i, list[i]);
  }
  if (old && next.date.codes.size === old.dates.length) {
    next.dates = old.dates;
    next.rankOfCode = old.rankOfCode;
  } else {
    next.dates = [...next.date.codes.keys()].sort();
    next.rankOfCode = new Int32Array(next.dates.length);
    next.dates.forEach((d, r) => (next.rankOfCode[next.date.codes.get(d)] = r));
  }
  return next;
}

/** The columns of `S.entries`, built again only when the list is another one. */
function ledgerIndex() {
  const list = S.entries;
  if (ix.list === list && ix.length === list.length) return ix;
  const next = (ix.list && buildIndex(list, ix)) || buildIndex(list, null);
  Object.assign(ix, next);
  last.hits = null;
  return ix;
}

/** Party id to name, as `partyName` resolves it: the first party with the id wins. */
function partyNames() {
  const names = new Map();
  for (const p of S.parties) if (!names.has(p.id)) names.set(p.id, p.name ?? '');
  return names;
}

function sameNames(a, b) {
  if (!a || a.size !== b.size) return false;
  for (const [id, name] of b) if (a.get(id) !== name) return false;
  return true;
}

/** The party name a text uses for an id: `partyName`'s answer, from `names`. */
const nameIn = (names, id) => (id && names.get(id)) || '';

/**
 * The search texts of the index's list, in its order: the missing ones made, and when a
 * party's name changed since they were made, those of that party's entries made again.
 */
function searchTexts(index) {
  const names = partyNames();
  const list = index.items;
  if (!index.texts) {
    const texts = new Array(index.length);
    for (let i = 0; i < index.length; i++) texts[i] = searchText(list[i], nameIn(names, list[i].partyId));
    Object.assign(index, { texts, missing: [], names });
    last.hits = null;
    return texts;
  }
  const texts = index.texts;
  if (!sameNames(index.names, names)) {
    const { codes, col } = index.party;
    const renamed = new Uint8Array(codes.size);
    for (const [id, c] of codes) if (nameIn(index.names, id) !== nameIn(names, id)) renamed[c] = 1;
    for (let i = 0; i < index.length; i++) {
      if (renamed[col[i]]) texts[i] = searchText(list[i], nameIn(names, list[i].partyId));
    }
    index.names = names;
    last.hits = null;
  }
  for (const i of index.missing) texts[i] = searchText(list[i], nameIn(names, list[i].partyId));
  index.missing = [];
  return texts;
}

/** Number of sorted `dates` that are less than `d` (text order). */
function rankBelow(dates, d) {
  let lo = 0;
  let hi = dates.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (dates[mid] < d) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The last search: its filters, words and hits. When the next search has the same filters
// and each of the last words lies inside one of its words (typing on), every hit of the new
// search was a hit of the last one, so only those are tested again.
const last = { index: null, texts: null, key: '', words: [], hits: null };


/**
 * Positions in `S.entries` of the entries passing every filter of `S.search`, newest first
 * (descending), with their money in and out.
 */
function searchHits() {
  const f = S.search;
  const index = ledgerIndex();
  const q = String(f.q ?? '').trim().toLowerCase();
  const words = q ? q.split(/\s+/) : [];
  const texts = words.length ? searchTexts(index) : null;
  const want = (column, value) => (value ? (column.codes.has(value) ? column.codes.get(value) : -2) : -1);
  const type = want(index.type, f.type);
  const cat = want(index.cat, f.cat);
  const mode = want(index.mode, f.mode);
  const party = want(index.party, f.party);
  // Ranks r with from <= date <= to: r >= fromRank and r < toRank.
  const fromRank = f.from ? rankBelow(index.dates, f.from) : 0;
  let toRank = index.dates.length;
  if (f.to) {
    toRank = rankBelow(index.dates, f.to);
    if (index.dates[toRank] === f.to) toRank += 1;
  }
  const bounded = !!(f.from || f.to);
  const key = [f.type, f.cat, f.mode, f.party, f.from, f.to].join('\u0000');
  const narrowing =
    last.hits !== null &&
    last.index === index &&
    last.key === key &&
    (last.words.length === 0 || last.texts === texts) &&
    last.words.every((w) => words.some((nw) => nw.includes(w)));
  const candidates = narrowing ? last.hits : null;
  const n = candidates ? candidates.length : index.length;

  const hits = [];
  let tin = 0;
  let tout = 0;
  for (let k = 0; k < n; k++) {
    const i = candidates ? candidates[k] : index.length - 1 - k;
    if (type !== -1 && index.type.col[i] !== type) continue;
    if (cat !== -1 && index.cat.col[i] !== cat) continue;
    if (mode !== -1 && index.mode.col[i] !== mode) continue;
    if (party !== -1 && index.party.col[i] !== party) continue;
    if (bounded) {
      const r = index.rankOfCode[index.date.col[i]];
      if (r < fromRank || r >= toRank) continue;
    }
    if (texts) {
      const t = texts[i];
      let all = true;
      for (const w of words) {
        if (!t.includes(w)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
    }
    hits.push(i);
    if (index.isIn[i]) tin += index.amount[i];
    else tout += index.amount[i];
  }
  Object.assign(last, { index, texts, key, words, hits });
  return { hits, tin, tout };
}

/**
 * The open book's paid entries that pass every filter of `S.search`, newest first. Every
 * word of the query (split at white space) must occur in the entry's search text.
 */
export function searchResults() {
  const { hits } = searchHits();
  return hits.map((i) => ix.items[i]);
}

/**
 * `partyBalances()` from the columns: the same map (every party of the open book, in
 * `S.parties` order, to its balance over paid khata entries), summed in the same order.
 */
export function khataBalances() {
  const index = ledgerIndex();
  const { codes, col } = index.party;
  const sums = new Float64Array(codes.size);
  for (let i = 0; i < index.length; i++) {
    if (index.khata[i]) sums[col[i]] -= index.isIn[i] ? index.amount[i] : -index.amount[i];
  }
  const balances = new Map();
  for (const p of S.parties) {
    const c = codes.get(p.id);
    balances.set(p.id, c === undefined ? 0 : sums[c]);
  }
  return balances;
}

/** The open book's paid entries that name party `id`, newest first. */
function paidWithParty(id) {
  const index = ledgerIndex();
  const c = index.party.codes.get(id);
  const out = [];
  if (c === undefined) return out;
  for (let i = index.length - 1; i >= 0; i--) if (index.party.col[i] === c) out.push(index.items[i]);
  return out;
}

const option = (value, text, current) =>
  `<option value="${esc(value)}"${value === current ? ' selected' : ''}>${esc(text)}</option>`;

/** Category names for the filter: every category and every name the paid entries carry, by character code. */
function searchCategoryNames() {
  const names = new Set();
  for (const c of S.categories) if (typeof c.name === 'string' && c.name) names.add(c.name);
  // The code map may also hold names of records no longer in the list: take the used codes.
  const { codes, col } = ledgerIndex().cat;
  const used = new Uint8Array(codes.size);
  for (let i = 0; i < col.length; i++) used[col[i]] = 1;
  for (const [name, c] of codes) if (used[c] && typeof name === 'string' && name) names.add(name);
  return [...names].sort();
}

export function renderSearch() {
  const f = S.search;
  const field = (caption, control, cls = 'field') => `<label class="${cls}"><span>${caption}</span>${control}</label>`;
  const select = (name, options) => `<select name="${name}">${options.join('')}</select>`;
  $('#view-search').innerHTML =
    '<h1 class="v-title">Search &amp; filter</h1>' +
    '<form id="search-form" class="filters" role="search">' +
    '<label class="field full"><span class="sr-only">Search</span>' +
    `<input type="search" name="q" value="${esc(f.q)}" placeholder="Search note, party, amount…" autocomplete="off"></label>` +
    field(
      'Type',
      select('type', [option('', 'In and out', f.type), option('in', 'Money in', f.type), option('out', 'Money out', f.type)]),
    ) +
    field('Category', select('cat', [option('', 'All', f.cat), ...searchCategoryNames().map((n) => option(n, n, f.cat))])) +
    field('Paid by', select('mode', [option('', 'All', f.mode), ...MODES.map((m) => option(m, m, f.mode))])) +
    field('Party', select('party', [option('', 'All', f.party), ...S.parties.map((p) => option(p.id, p.name, f.party))])) +
    field('From', `<input type="date" name="from" value="${esc(f.from)}">`) +
    field('To', `<input type="date" name="to" value="${esc(f.to)}">`) +
    '</form><div id="search-out"></div>';
  renderSearchResults();
  // A new list needs its search texts made once (a long task on a big book): make them while
  // the page is idle, so the first keystroke finds them ready.
  globalThis.requestIdleCallback?.(() => {
    if (S.view === 'search') searchTexts(ledgerIndex());
  });
}

/** Rebuilds the results under the search form: summary, buttons, the newest 300 rows. */
export function renderSearchResults() {
  const out = $('#search-out');
  if (!out) return;
  const { hits, tin, tout } = searchHits();
  const count = hits.length;
  const filtered = SEARCH_FIELDS.some((k) => S.search[k]);
  const off = count ? '' : ' disabled';
  let html =
    '<div class="res-sum" aria-live="polite">' +
    `<span><b>${plural(count, 'entry', 'entries')}</b></span>` +
    `<span class="in">In ${amtHtml(tin)}</span>` +
    `<span class="out">Out ${amtHtml(tout)}</span>` +
    `<span>Net ${amtHtml(tin - tout)}</span>` +
    '</div>' +
    '<div class="btn-row">' +
    (filtered ? '<button type="button" class="btn small ghost" data-action="search-clear">Clear filters</button>' : '') +
    '<span class="grow"></span>' +
    `<button type="button" class="btn small ghost" data-action="search-csv"${off}>CSV</button>` +
    `<button type="button" class="btn small ghost" data-action="search-print"${off}>PDF / Print</button>` +
    '</div>';
  html += count ? '<ul class="entries"></ul>' : '<div class="empty"><p>Nothing found.</p></div>';
  if (count > SEARCH_LIMIT) {
    html += '<p class="muted center">Showing the latest 300. Narrow the filters to see others.</p>';
  }
  out.innerHTML = html;
  if (count) {
    const shown = hits.slice(0, SEARCH_LIMIT).map((i) => ix.items[i]);
    $('#search-out .entries').append(...resultRows(shown));
  }
}

// The result rows last shown, by their markup. A row whose markup is the same again is
// moved rather than parsed again: same markup, same row, so the list is what a rebuild
// from markup would give, while typing on parses only the rows that are new.
let rowsByMarkup = new Map();

/** Row elements for `entries` (entry rows with dates), reusing the last ones that are unchanged. */
function resultRows(entries) {
  const marks = entries.map((e) => entryItem(e, true));
  const rows = new Array(marks.length);
  const fresh = [];
  const kept = new Map();
  for (let k = 0; k < marks.length; k++) {
    const li = rowsByMarkup.get(marks[k]);
    // A row left open or dragged by a swipe is not as its markup says: make it anew.
    if (li && li.className === 'entry' && !kept.has(marks[k])) {
      rows[k] = li;
      kept.set(marks[k], li);
    } else {
      fresh.push(k);
    }
  }
  if (fresh.length) {
    const tpl = document.createElement('template');
    tpl.innerHTML = fresh.map((k) => marks[k]).join('');
    const made = [...tpl.content.children];
    fresh.forEach((k, j) => {
      rows[k] = made[j];
      kept.set(marks[k], made[j]);
    });
  }
  rowsByMarkup = kept;
  return rows;
}

/** The search form's input listener: every filter from the form, then only the results. */
function onSearchInput(ev) {
  const form = ev.target instanceof Element ? ev.target.closest('#search-form') : null;
  if (!form) return;
  for (const k of SEARCH_FIELDS) {
    const control = form.elements.namedItem(k);
    S.search[k] = control && 'value' in control ? String(control.value) : '';
  }
  renderSearchResults();
}

// ---- parties -------------------------------------------------------------------------------

/** The party whose page is open in the parties view, or nothing. */
const openParty = () => S.parties.find((p) => p.id === S.partyOpen);

/** The first character of a name in upper case (a whole code point, so emoji stay whole). */
function initial(name) {
  const first = asText(name).codePointAt(0);
  return first === undefined ? '' : String.fromCodePoint(first).toUpperCase();
}

/** Rebuilds the parties view: the open party's page, else every party by who owes most. */
export function renderKhata() {
  const balances = khataBalances();
  if (S.partyOpen && !S.parties.some((p) => p.id === S.partyOpen)) S.partyOpen = null;
  if (S.partyOpen) {
    renderParty(S.partyOpen, balances.get(S.partyOpen) || 0);
    return;
  }
  let get = 0;
  let give = 0;
  for (const v of balances.values()) {
    if (v > 0) get += v;
    else give -= v;
  }
  const rows = S.parties
    .map((p) => ({ p, v: balances.get(p.id) || 0 }))
    .sort((a, b) => Math.abs(b.v) - Math.abs(a.v) || collator.compare(asText(a.p.name), asText(b.p.name)));

  let html =
    '<h1 class="v-title">Parties <small class="muted">(udhaar / khata)</small></h1>' +
    '<div class="cards two">' +
    `<div class="card in"><span>You will get</span>${figureHtml(get, 'get')}</div>` +
    `<div class="card out"><span>You will give</span>${figureHtml(give, 'give')}</div>` +
    '</div>' +
    '<div class="btn-row"><span class="grow"></span>' +
    '<button type="button" class="btn small primary" data-action="party-add">+ Add party</button></div>';
  if (rows.length) {
    html += '<ul class="parties">';
    for (const { p, v } of rows) {
      const cls = v > 0 ? ' in' : v < 0 ? ' out' : '';
      const bal = v === 0 ? 'Settled' : `${amtHtml(Math.abs(v))}<small>${v > 0 ? 'you will get' : 'you will give'}</small>`;
      html +=
        `<li><button type="button" class="party" data-action="party-open" data-id="${esc(p.id)}">` +
        `<span class="p-av" aria-hidden="true">${esc(initial(p.name))}</span>` +
        `<span class="p-name">${esc(p.name)}</span>` +
        `<span class="p-bal${cls}">${bal}</span></button></li>`;
    }
    html += '</ul>';
  } else {
    html +=
      '<div class="empty"><p>No parties yet.</p>' +
      '<p class="muted">When you give or get money from someone, type their name in the <b>Party</b> box. Their balance shows here.</p></div>';
  }
  $('#view-khata').innerHTML = html;
}

/**
 * Rebuilds the parties view as the page of party `id`, whose balance is `v` paise. Its
 * paid list holds every paid entry naming the party, khata or not, newest first.
 */
export function renderParty(id, v) {
  const name = S.parties.find((p) => p.id === id)?.name ?? '';
  const paid = paidWithParty(id);
  const expected = S.expected.filter((e) => e.partyId === id);
  const cls = v > 0 ? 'card in' : v < 0 ? 'card out' : 'card';
  const says = v > 0 ? `${esc(name)} will pay you` : v < 0 ? `You will pay ${esc(name)}` : 'All settled';

  let html =
    `<p><button type="button" class="btn link" data-action="party-back">${IC.prev} All parties</button></p>` +
    `<h1 class="v-title">${esc(name)}</h1>` +
    `<div class="cards one"><div class="${cls}"><span>${says}</span>${figureHtml(Math.abs(v), 'party-bal')}</div></div>` +
    '<div class="add-row">' +
    '<button type="button" class="btn-big out" data-action="party-gave"><span aria-hidden="true">−</span> You gave</button>' +
    '<button type="button" class="btn-big in" data-action="party-got"><span aria-hidden="true">+</span> You got</button>' +
    '</div>' +
    '<div class="btn-row">' +
    (v !== 0 ? '<button type="button" class="btn small primary" data-action="party-settle">Settle up</button>' : '') +
    '<span class="grow"></span>' +
    `<button type="button" class="btn small ghost" data-action="party-print"${paid.length ? '' : ' disabled'}>Statement</button>` +
    '<button type="button" class="btn small ghost" data-action="party-rename">Rename</button>' +
    '<button type="button" class="btn small ghost danger-text" data-action="party-delete">Delete</button>' +
    '</div>';
  if (expected.length) {
    html +=
      '<h2 class="list-h">Expected <small class="muted">· not in balance</small></h2>' +
      `<ul class="xp-list">${expected.map((e) => expItem(e)).join('')}</ul>`;
  }
  html += '<button type="button" class="btn ghost add-xp" data-action="party-exp">+ Add expected payment</button>';
  if (paid.length) {
    html += `<h2 class="list-h">Paid</h2><ul class="entries">${paid.map((e) => entryItem(e, true)).join('')}</ul>`;
  } else {
    html += '<div class="empty"><p>No entries with this party yet.</p></div>';
  }
  $('#view-khata').innerHTML = html;
}

/** Actions of the search and parties views (their files and print buttons are the io glue's). */
const SEARCH_PARTY_ACTIONS = {
  'search-clear': () => {
    for (const k of SEARCH_FIELDS) S.search[k] = '';
    renderSearch();
  },
  'party-open': (el) => {
    S.partyOpen = el.dataset.id;
    renderKhata();
    // The page starts at the top, not where the row was, and not under the sticky header.
    $('#main').focus({ preventScroll: true });
    window.scrollTo(0, 0);
  },
  'party-back': () => {
    S.partyOpen = null;
    renderKhata();
  },
};

// ==== end of search and parties ====

// ==== record dialogs: books, categories and parties ====
// Small dialogs on `ask`. Their checks run after the dialog has closed and report by toast;
// nothing is written when a check fails, and `S` changes only after the writes before it
// have succeeded (a failing write rejects, and the caller's failure report takes over).

const CANCEL = { label: 'Cancel', value: '' };

/** A labelled field of the generic dialog's body; `control` is markup. */
const dlgField = (caption, control) => `<label class="field"><span>${esc(caption)}</span>${control}</label>`;

/** A name as typed: trimmed, each run of white space one blank, at most `max` characters. */
const cleanName = (text, max) => String(text ?? '').trim().replace(/\s+/g, ' ').slice(0, max);

const sameName = (a, b) => asText(a).toLowerCase() === asText(b).toLowerCase();

/** What a dialog says when the record it saves was deleted while it was open; nothing was saved. */
const goneMeanwhile = (what) => `This ${what} was deleted in another tab or on another device, so nothing was saved.`;

/** Opens another book (the oldest when the id names none) and draws it. */
export async function switchBook(id) {
  S.book = S.books.find((b) => b.id === id) || S.books[0] || null;
  await setSetting('activeBookId', S.book?.id ?? null);
  S.partyOpen = null;
  S.search.party = '';
  await loadBook();
  render();
}

async function reloadBooks() {
  S.books = await readBooks();
}

/** The New book dialog when `book` is null, else the Edit book dialog for it. */
export async function bookDialog(book = null) {
  const opening = paiseOf(book?.opening);
  const answer = await ask({
    title: book ? 'Edit book' : 'New book',
    body:
      dlgField(
        'Name',
        `<input id="a-name" maxlength="40" autocomplete="off" placeholder="e.g. Shop" value="${esc(book?.name ?? '')}">`,
      ) +
      dlgField(
        'Starting balance (money you had when you began)',
        `<input id="a-open" inputmode="decimal" autocomplete="off" placeholder="0" value="${opening ? esc(String(opening / 100)) : ''}">`,
      ),
    actions: [{ label: book ? 'Save' : 'Create', value: 'ok', cls: 'primary' }, CANCEL],
  });
  if (answer !== 'ok') return;
  const name = $('#a-name').value.trim().slice(0, 40);
  if (!name) {
    toast('A book needs a name.');
    return;
  }
  const openText = $('#a-open').value.trim().replace(/^\u2212/, '-');
  const paise = openText === '' ? 0 : parseAmount(openText);
  if (Number.isNaN(paise)) {
    toast('Starting balance is not a number.');
    return;
  }
  if (!book) {
    const created = { id: uid(), name, opening: paise, createdAt: stamp() };
    await put('books', created);
    await reloadBooks();
    await switchBook(created.id);
    toast(`Book "${name}" created and opened.`);
    return;
  }
  const edited = { ...book, name, opening: paise };
  // A recovered book is not stored yet: editing it stores it. A stored one takes only what
  // the dialog changed, onto the book as stored now.
  if (!isStored(book)) await put('books', edited);
  else if (!(await saveEdit('books', book, edited))) toast(goneMeanwhile('book'));
  await reloadBooks();
  if (S.book) S.book = S.books.find((b) => b.id === S.book.id) || S.book;
  render();
}

/**
 * The New category dialog (kind preselected from `presetType`) when `cat` is null, else the
 * Edit category dialog with its Delete button. Resolves with the saved category, or null.
 * A new name reaches every entry of every book that carries the old one, in one transaction
 * with the category itself.
 */
export async function categoryDialog(cat = null, presetType = null) {
  const kind = cat?.kind || presetType || 'out';
  const kinds = [
    ['out', 'Money out'],
    ['in', 'Money in'],
    ['both', 'Both'],
  ];
  const answer = await ask({
    title: cat ? 'Edit category' : 'New category',
    body:
      dlgField('Name', `<input id="a-name" maxlength="30" autocomplete="off" value="${esc(cat?.name ?? '')}">`) +
      dlgField('Used for', `<select id="a-kind">${kinds.map(([v, text]) => option(v, text, kind)).join('')}</select>`),
    actions: [
      { label: 'Save', value: 'ok', cls: 'primary' },
      ...(cat ? [{ label: 'Delete', value: 'del', cls: 'ghost danger-text' }] : []),
      CANCEL,
    ],
  });
  if (answer === 'del' && cat) {
    if (S.categories.length <= 1) {
      toast('Keep at least one category.');
      return null;
    }
    await del('categories', cat.id);
    S.categories = S.categories.filter((c) => c.id !== cat.id);
    toast(`Category "${asText(cat.name)}" removed. Old entries keep their category name.`);
    render();
    return null;
  }
  if (answer !== 'ok') return null;
  const name = cleanName($('#a-name').value, 30);
  const newKind = $('#a-kind').value;
  if (!name) {
    toast('A category needs a name.');
    return null;
  }
  const clash = S.categories.find((c) => c.id !== cat?.id && sameName(c.name, name));
  if (clash) {
    toast(`"${asText(clash.name)}" already exists.`);
    return null;
  }
  const saved = cat ? { ...cat, name, kind: newKind } : { id: uid(), name, kind: newKind, order: S.categories.length };
  let stored = saved;
  if (cat && cat.name !== name) {
    if ((await renameCategory(saved, cat.name, cat)) === null) stored = null;
    await loadBook();
  } else if (cat) {
    stored = await saveEdit('categories', cat, saved);
  } else {
    await put('categories', saved);
  }
  S.categories = (await getAll('categories')).sort(byCatOrder);
  render();
  if (!stored) toast(goneMeanwhile('category'));
  return stored;
}

/**
 * The entry sheet's "+ New" chip: closes the sheet, runs the New category dialog, and
 * opens the sheet again as it was, with the new category chosen when it fits the type.
 * The sheet comes back also when the dialog's write fails, so nothing typed is lost.
 */
async function addCategoryFromSheet() {
  const type = formRadio('type') === 'in' ? 'in' : 'out';
  const kept = {
    editing: S.editing,
    expected: formRadio('status') === 'expected',
    amount: $('#f-amt').value,
    date: $('#f-date').value,
    party: $('#f-party').value,
    note: $('#f-note').value,
    khata: $('#f-khata').checked,
    mode: formRadio('mode'),
  };
  $('#entry-dlg').close();
  let cat = null;
  try {
    cat = await categoryDialog(null, type);
  } finally {
    openEntry({ type, entry: kept.editing, expected: kept.expected });
    $(`#entry-form input[name="type"][value="${type}"]`).checked = true;
    $('#entry-dlg').dataset.type = type;
    if (!kept.editing) $('#entry-title').textContent = TYPE_NAME[type];
    $(`#entry-form input[name="status"][value="${kept.expected ? 'expected' : 'paid'}"]`).checked = true;
    $('#f-amt').value = kept.amount;
    $('#f-date').value = kept.date;
    $('#f-party').value = kept.party;
    $('#f-note').value = kept.note;
    $('#f-khata').checked = kept.khata;
    fillModes(kept.mode);
    const fits = cat && (cat.kind === type || cat.kind === 'both');
    fillCats(type, fits ? cat.name : (kept.editing?.category ?? null));
    syncEntryForm();
    $('#f-amt').focus();
  }
}

/** The Add party dialog: opens the party of that name (ignoring case), created when new. */
async function addParty() {
  const answer = await ask({
    title: 'Add party',
    body: dlgField('Name', '<input id="a-name" maxlength="60" autocomplete="off" placeholder="Person or shop name">'),
    actions: [{ label: 'Add', value: 'ok', cls: 'primary' }, CANCEL],
  });
  if (answer !== 'ok') return;
  const name = cleanName($('#a-name').value, 60);
  if (!name) return;
  S.partyOpen = (await partyFor(name)).id;
  renderKhata();
}

/** The Rename party dialog for the open party; entries point to it by id and stay. */
async function renameParty() {
  const party = openParty();
  if (!party) return;
  const answer = await ask({
    title: 'Rename party',
    body: dlgField('Name', `<input id="a-name" maxlength="60" autocomplete="off" value="${esc(party.name)}">`),
    actions: [{ label: 'Save', value: 'ok', cls: 'primary' }, CANCEL],
  });
  if (answer !== 'ok') return;
  const name = cleanName($('#a-name').value, 60);
  if (!name) return;
  if (S.parties.some((p) => p !== party && sameName(p.name, name))) {
    toast('Another party has that name.');
    return;
  }
  const stored = await saveEdit('parties', party, { ...party, name });
  if (!stored) toast(goneMeanwhile('party'));
  await loadBook();
  renderKhata();
}

/** Deletes the open party after a question; its entries stay, without party and out of khata. */
async function deleteParty() {
  const party = openParty();
  if (!party) return;
  const list = [...S.entries, ...S.expected].filter((e) => e.partyId === party.id);
  const body = list.length
    ? `Their ${list.length === 1 ? '1 entry stays' : `${list.length} entries stay`} in your ledger without a party name.`
    : 'This party has no entries.';
  if (!(await confirmAsk(`Delete ${asText(party.name)}?`, body))) return;
  // Only the party goes from each entry: what another tab changed in it meanwhile stays.
  if (list.length) await saveEdits('entries', list.map((e) => ({ before: e, after: { ...e, partyId: null, khata: false } })));
  await del('parties', party.id);
  await loadBook();
  S.partyOpen = null;
  renderKhata();
}

/**
 * Deletes a book after a question: the book with its entries and parties, in one transaction;
 * then the oldest remaining book opens when it was the open one. Offered only while another
 * stored book stays (`canDeleteBook`); without one it does nothing, and the store refuses to
 * delete the last stored book even when another tab deleted the other one meanwhile.
 */
async function deleteBook(id) {
  const book = S.books.find((b) => b.id === id);
  if (!book || !canDeleteBook(book)) return;
  const count = (await getAll('entries', 'bookId', id)).length;
  // From the store, not this tab's memory: another tab may have signed in or out meanwhile.
  const { signedIn, keptFor } = await changesReach();
  const ok = await confirmAsk(
    `Delete book "${asText(book.name)}"?`,
    `This deletes the book and its ${plural(count, 'entry', 'entries')} from this device. ` +
      (signedIn
        ? 'You are signed in, so they are deleted on your other devices too. '
        : keptFor
          ? `When you sign in as ${keptFor} again, they are deleted on your other devices too. `
          : '') +
      'Download a backup first if you may need them.',
  );
  if (!ok) return;
  // One transaction, which also takes entries a sync brought while the question was open.
  if ((await deleteBookWithRecords(id)) === null) {
    await loadAll();
    render();
    toast('Keep at least one book.');
    return;
  }
  S.books = S.books.filter((b) => b.id !== id);
  await switchBook(S.book?.id === id ? S.books[0]?.id : S.book?.id);
  toast(`Book "${asText(book.name)}" deleted.`);
}

const RECORD_ACTIONS = {
  'book-add': () => bookDialog(null),
  'book-edit': (el) => {
    const book = S.books.find((b) => b.id === el.dataset.id);
    return book ? bookDialog(book) : undefined;
  },
  'book-open': (el) => switchBook(el.dataset.id),
  'book-delete': (el) => deleteBook(el.dataset.id),
  'cat-add': () => categoryDialog(null, 'out'),
  'cat-edit': (el) => {
    const cat = S.categories.find((c) => c.id === el.dataset.id);
    return cat ? categoryDialog(cat) : undefined;
  },
  'cat-add-inline': () => addCategoryFromSheet(),
  'party-add': () => addParty(),
  'party-rename': () => renameParty(),
  'party-delete': () => deleteParty(),
};

// ==== end of record dialogs ====

// ==== files: CSV export, backup and restore, statements ====
// The glue between the views and the io module: which entries go out, under which name,
// and what the user is told. A cancelled Save dialog says nothing; a failed one says why.

const CSV_TYPE = 'text/csv;charset=utf-8';

/** The message of a rejection: its `message`, or the rejected value itself. */
function reason(err) {
  return err?.message || String(err);
}

function csvFor(list) {
  return entriesToCSV(list, { bookName, partyName });
}

/** Saves the CSV text of `list` and tells the outcome; never rejects. */
async function saveCSV(text, count, name) {
  try {
    if (await saveFile(name, text, CSV_TYPE)) toast(`Exported ${plural(count, 'entry', 'entries')}.`);
  } catch (err) {
    toast(reason(err));
  }
}

export async function exportCSV(list, name) {
  if (!list.length) {
    toast('Nothing to export.');
    return;
  }
  await saveCSV(csvFor(list), list.length, name);
}

/**
 * The CSV text of every entry of every book, paid and expected, by date then creation time,
 * with its count. An entry that lacks either field (from an old backup or another device)
 * sorts as if it were empty text, so it comes first among its equals and never stops the
 * export.
 */
export async function allBooksCSV() {
  // One sort key per entry: date, NUL, creation time; NUL sorts below every other character,
  // so this orders as comparing the date and then the creation time.
  const keyed = (await getAll('entries')).map((e) => [`${dateOf(e)}\u0000${asText(e.createdAt)}`, e]);
  keyed.sort((a, b) => byText(a[0], b[0]));
  const entries = keyed.map((k) => k[1]);
  const parties = new Map((await getAll('parties')).map((p) => [p.id, p.name]));
  const text = entries.length ? entriesToCSV(entries, { bookName, partyName: (id) => parties.get(id) || '' }) : '';
  return { text, count: entries.length };
}

async function exportAllCSV() {
  const { text, count } = await allBooksCSV();
  if (!count) {
    toast('Nothing to export.');
    return;
  }
  await saveCSV(text, count, 'dayfold-all-books.csv');
}

/** The open book's name for file names and statements. */
function openBookName() {
  return S.book?.name ?? '';
}

export async function doBackup() {
  const backup = await makeBackup();
  let saved;
  try {
    saved = await saveFile(backupName(), backup.file, 'application/json');
  } catch (err) {
    toast(reason(err));
    return;
  }
  if (!saved) return;
  S.settings.lastBackup = isoDate();
  await setSetting('lastBackup', S.settings.lastBackup);
  // Records a restore would refuse (wrong-shaped ones from another device) are not in the file.
  const left = backup.leftOut ? `; ${plural(backup.leftOut, 'damaged record', 'damaged records')} left out` : '';
  toast(
    `Backup saved (${plural(backup.entries, 'entry', 'entries')}${left}). Keep the file somewhere safe, e.g. Google Drive.`,
    backup.leftOut ? { ms: 9000 } : undefined,
  );
  render();
}

/** The local calendar date of an ISO time as DD-MM-YYYY, or '' when it reads as no time. */
function savedOn(iso) {
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? '' : fmtDate(isoDate(t));
}

export async function doRestore() {
  const file = await pickFile('.json,application/json');
  if (!file) return;
  try {
    const data = JSON.parse(await file.text());
    const counts = validateBackup(data);
    const saved = data.exportedAt ? savedOn(data.exportedAt) : '';
    const { signedIn, keptFor } = await changesReach();
    const answer = await ask({
      title: 'Restore backup',
      body:
        `<p>File: <b>${esc(file.name)}</b><br>${plural(counts.books, 'book', 'books')}, ` +
        `${plural(counts.entries, 'entry', 'entries')}${saved ? `, saved ${saved}` : ''}.</p>` +
        '<p><b>Replace</b> removes what is on this device now and loads the backup. ' +
        "<b>Merge</b> keeps current entries and adds the backup's.</p>" +
        (signedIn
          ? '<p>You are signed in, so the change reaches your other devices too.</p>'
          : keptFor
            ? `<p>When you sign in as ${esc(keptFor)} again, the change reaches your other devices too.</p>`
            : ''),
      actions: [
        { label: 'Replace', value: 'replace', cls: 'danger' },
        { label: 'Merge', value: 'merge', cls: 'primary' },
        { label: 'Cancel', value: '' },
      ],
    });
    if (!answer) return;
    await restoreBackup(data, answer === 'replace');
  } catch (err) {
    await ask({
      title: 'Could not restore',
      body: `<p>${esc(err?.message || 'The file could not be read.')}</p>`,
      actions: [{ label: 'OK', value: '', cls: 'primary' }],
    });
    return;
  }
  for (const key of ['currency', 'theme']) {
    const value = await getSetting(key);
    if (value !== undefined) S.settings[key] = value;
  }
  setCurrency(S.settings.currency);
  applyTheme();
  await loadAll();
  S.partyOpen = null;
  render();
  toast('Backup restored.');
}

/** Prints a statement of `list`, or of the open book's paid entries from `from` to `to`. */
export async function printStatement(from, to, list, title) {
  const entries = list ?? S.entries.filter((e) => dateOf(e) >= from && dateOf(e) <= to);
  const html = statementHTML({
    title: title ?? `Statement ${fmtDate(from)} to ${fmtDate(to)}`,
    subtitle: `${openBookName()} · ${plural(entries.length, 'entry', 'entries')}`,
    entries,
    opening: list ? 0 : openingFor(from),
    bookName: openBookName(),
    partyName,
  });
  try {
    await printHTML(html);
  } catch (err) {
    toast(`Could not print: ${reason(err)}`);
  }
}

function monthRange(m) {
  return [`${m}-01`, `${m}-${pad(daysInMonth(m))}`];
}

export async function statementDialog() {
  const [first, last] = monthRange(S.month);
  const answer = await ask({
    title: 'PDF statement',
    body:
      '<p class="muted">Opens the print window. Choose <b>Save as PDF</b> there to keep a PDF.</p>' +
      '<div class="row2">' +
      `<label class="field"><span>From</span><input type="date" id="a-from" value="${first}"></label>` +
      `<label class="field"><span>To</span><input type="date" id="a-to" value="${last}"></label>` +
      '</div>',
    actions: [
      { label: 'Open', value: 'ok', cls: 'primary' },
      { label: 'Cancel', value: '' },
    ],
  });
  if (answer !== 'ok') return;
  const from = document.getElementById('a-from').value;
  const to = document.getElementById('a-to').value;
  if (!from || !to || from > to) {
    toast('Pick a valid date range.');
    return;
  }
  await printStatement(from, to);
}

const FILE_ACTIONS = {
  'export-csv': () => exportCSV(S.entries, `dayfold-${openBookName()}.csv`),
  'export-csv-all': () => exportAllCSV(),
  'month-csv': () =>
    exportCSV(
      S.entries.filter((e) => dateOf(e).startsWith(S.month)),
      `dayfold-${openBookName()}-${S.month}.csv`,
    ),
  'search-csv': () => exportCSV(searchResults().slice().reverse(), `dayfold-${openBookName()}-search.csv`),
  statement: () => statementDialog(),
  'month-print': () => printStatement(...monthRange(S.month)),
  'search-print': () => printStatement('', '', searchResults().slice().reverse(), 'Search results'),
  'party-print': () => {
    const party = S.parties.find((p) => p.id === S.partyOpen);
    if (!party) return undefined;
    const list = S.entries.filter((e) => e.partyId === party.id);
    return printStatement('', '', list, `Party statement: ${asText(party.name)}`);
  },
  backup: () => doBackup(),
  restore: () => doRestore(),
};

// ==== end of files ====

// ==== install and offline ====

/**
 * The Install button and the action "install": the browser's one-tap prompt when one is kept,
 * else the install steps for this system and browser. Rejects when the browser's prompt fails.
 */
export async function doInstall() {
  if ((await runInstall()) !== 'manual') return; // the browser's prompt did the work
  const { title, steps, desktop } = installSteps(platform());
  $('#install-title').textContent = title;
  // The steps are the install module's own markup (button names in <b>, inline icons), no outside text.
  $('#install-steps').innerHTML = steps.map((step) => `<li>${step}</li>`).join('');
  $('#install-desktop').hidden = !desktop;
  $('#install-dlg').showModal();
}

/** A failed browser prompt says nothing to the user: the browser showed what it had. */
const startInstall = () =>
  doInstall().catch((err) => console.error('The browser could not show its install prompt:', err));

const INSTALL_ACTIONS = {
  install: () => startInstall(),
};

// ==== end of install and offline ====

// ==== actions, keys and swipe ====

// ---- failures ------------------------------------------------------------------------------
// Every action, submit and toast action starts through `guarded`, so a failure (a full
// disk, a closed or blocked store, a bug) is caught once, here: the user is told what
// failed and why, the error is logged, and the open book is read back from the store, so
// what the screen shows is what was really stored.

/**
 * What each action does, as in "Could not {what}: {reason}". An action without a row
 * reads "Could not finish that: {reason}"; add a row with each new action.
 */
const ACTION_FAILS = {
  delete: 'delete the entry',
  'mark-paid': 'mark the entry paid',
  'snooze-backup': 'hide the backup reminder',
  'acct-banner-off': 'hide the account reminder',
  'pin-set': 'save the PIN',
  'pin-off': 'turn off the PIN',
  'sync-now': 'sync',
  'sign-out': 'sign out',
  'delete-account': 'delete the account',
  wipe: 'delete all data',
  'book-add': 'create the book',
  'book-edit': 'save the book',
  'book-open': 'open the book',
  'book-delete': 'delete the book',
  'cat-add': 'save the category',
  'cat-edit': 'change the category',
  'cat-add-inline': 'save the category',
  'party-add': 'add the party',
  'party-rename': 'rename the party',
  'party-delete': 'delete the party',
  backup: 'save the backup',
  restore: 'restore the backup',
  'export-csv': 'export the CSV file',
  'export-csv-all': 'export the CSV file',
  'month-csv': 'export the CSV file',
  'search-csv': 'export the CSV file',
  statement: 'print the statement',
  'month-print': 'print the statement',
  'search-print': 'print the statement',
  'party-print': 'print the statement',
  install: 'install the app',
};

/** A readable reason for a failure; a full disk gets the words a user knows. */
export function failureReason(err) {
  if (err?.name === 'QuotaExceededError') return 'this device has no storage space left.';
  const text = errorText(err);
  return /[.!?]$/.test(text) ? text : text + '.';
}

/** Tells the user that `what` failed and why, logs the error and reloads the open book. */
export async function reportFailure(what, err) {
  console.error(`Could not ${what}:`, err);
  const msg = `Could not ${what}: ${failureReason(err)}`;
  toast(msg, { ms: 0 });
  // A modal dialog covers the toast: the entry sheet shows the message in its error line.
  if ($('#entry-dlg')?.open) $('#f-err').textContent = msg;
  try {
    await loadAll();
    render();
  } catch (reloadErr) {
    // The store itself is gone (closed or blocked): the screen keeps what it showed.
    console.error('Could not reload the book from the store:', reloadErr);
  }
}

/** Runs `fn` (sync or async); a throw or a rejection goes to `reportFailure(what, …)`. */
export async function guarded(what, fn) {
  try {
    return await fn();
  } catch (err) {
    await reportFailure(what, err);
    return undefined;
  }
}

/** Handlers of the buttons' `data-action` names, called with the element and the click event. */
const ACTIONS = {
  ...MONTH_ACTIONS,
  ...MORE_ACTIONS,
  ...FILE_ACTIONS,
  ...SEARCH_PARTY_ACTIONS,
  ...RECORD_ACTIONS,
  ...INSTALL_ACTIONS,
  // day view, banners and entry rows
  'add-in': () => openEntry({ type: 'in' }),
  'add-out': () => openEntry({ type: 'out' }),
  edit: (el) => {
    const entry = findEntry(el.dataset.id);
    if (entry) openEntry({ entry });
  },
  delete: (el) => deleteEntry(el.dataset.id),
  'day-prev': () => moveDay(-1),
  'day-next': () => moveDay(1),
  'day-today': () => {
    S.day = isoDate();
    renderDay();
  },
  'open-expected': () => showView('expected'),
  'snooze-backup': async () => {
    S.settings.backupSnooze = addDays(isoDate(), 7);
    await setSetting('backupSnooze', S.settings.backupSnooze);
    renderDay();
  },
  'acct-banner-off': async () => {
    S.settings.accountBannerOff = true;
    await setSetting('accountBannerOff', true);
    renderDay();
  },
  // expected payments
  'mark-paid': (el) => markPaid(el.dataset.id),
  'back-day': () => showView('day'),
  'add-exp-in': () => openEntry({ type: 'in', expected: true }),
  'add-exp-out': () => openEntry({ type: 'out', expected: true }),
  // a party's page
  'party-gave': () => {
    const party = openParty();
    if (party) openEntry({ type: 'out', party, category: 'Other' });
  },
  'party-got': () => {
    const party = openParty();
    if (party) openEntry({ type: 'in', party, category: 'Other' });
  },
  'party-settle': () => {
    const party = openParty();
    const balance = party ? partyBalances().get(party.id) || 0 : 0;
    if (balance === 0) return;
    openEntry({ type: balance > 0 ? 'in' : 'out', amount: Math.abs(balance), party, category: 'Settlement' });
  },
  'party-exp': () => {
    const party = openParty();
    if (party) openEntry({ type: 'in', expected: true, party, category: 'Other' });
  },
};

/** The one delegated click listener: action buttons, then tabs, then the month chart's bars. */
function onClick(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const el = target.closest('[data-action]');
  if (el) {
    if (el.disabled) return;
    // The click that ends a swipe neither edits nor deletes.
    if (swipe.justSwiped && el.closest('.entry')) {
      swipe.justSwiped = false;
      return;
    }
    const name = el.dataset.action;
    if (Object.hasOwn(ACTIONS, name)) guarded(ACTION_FAILS[name] ?? 'finish that', () => ACTIONS[name](el, ev));
    return;
  }
  const tab = target.closest('.tabs [data-view]');
  if (tab) {
    if (tab.dataset.view !== 'khata') S.partyOpen = null; // the Parties tab keeps an open party's page
    showView(tab.dataset.view);
    return;
  }
  const bar = target.closest('.daychart [data-day]');
  if (bar) {
    S.day = bar.dataset.day;
    showView('day');
  }
}

/** "+"/"=" and "-"/"_" open the sheet; ← and → move the shown day on the day view. */
function onKey(ev) {
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
  if ($('dialog[open]') || !$('#lock').hidden) return;
  const inDayInput = ev.target?.id === 'day-input';
  if (ev.target instanceof Element && ev.target.matches('input, select, textarea') && !inDayInput) return;
  if (ev.key === '+' || ev.key === '=') {
    ev.preventDefault();
    openEntry({ type: 'in' });
  } else if (ev.key === '-' || ev.key === '_') {
    ev.preventDefault();
    openEntry({ type: 'out' });
  } else if ((ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') && S.view === 'day' && !inDayInput) {
    moveDay(ev.key === 'ArrowLeft' ? -1 : 1);
  }
}

/** Binds every listener of the page once, at start-up. */
export function bindEvents() {
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKey);

  $('#install-btn').addEventListener('click', startInstall);
  $('#book-select').addEventListener('change', (ev) => {
    const value = ev.target.value;
    if (value === '__new') {
      ev.target.value = S.book?.id ?? '';
      guarded('create the book', () => bookDialog(null));
    } else {
      guarded('open the book', () => switchBook(value));
    }
  });

  // Listeners on the document serve elements that the views rebuild.
  document.addEventListener('input', onSearchInput);
  document.addEventListener('submit', (ev) => {
    if (ev.target.id === 'search-form') ev.preventDefault(); // Enter neither reloads nor moves
  });
  document.addEventListener('change', (ev) => {
    const el = ev.target;
    if (el.id === 'day-input') {
      if (!el.value) return;
      S.day = el.value;
      renderDay();
      $('#day-input').focus();
    } else if (el.id === 'set-currency') {
      S.settings.currency = el.value;
      setCurrency(el.value);
      toast('Currency changed.');
      guarded('save the currency', () => setSetting('currency', el.value));
    } else if (el.name === 'theme' && el.closest('#set-theme')) {
      S.settings.theme = el.value;
      applyTheme();
      guarded('save the appearance', () => setSetting('theme', el.value));
    }
  });
  document.addEventListener('click', (ev) => {
    if (ev.target.id !== 'day-input') return;
    try {
      ev.target.showPicker?.();
    } catch {
      // the browser may refuse, e.g. without a user gesture; the field still works
    }
  });

  const form = $('#entry-form');
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    guarded('save the entry', () => saveEntry(false));
  });
  $('#f-again').addEventListener('click', () => guarded('save the entry', () => saveEntry(true)));
  $('#f-delete').addEventListener('click', () => {
    const entry = S.editing;
    $('#entry-dlg').close();
    if (entry) guarded('delete the entry', () => deleteEntry(entry.id));
  });
  form.addEventListener('change', (ev) => {
    if (ev.target.name === 'type') switchEntryType(ev.target.value);
  });
  form.addEventListener('input', syncEntryForm);

  for (const btn of $$('[data-close]')) btn.addEventListener('click', () => btn.closest('dialog')?.close());
  for (const dlg of $$('dialog')) {
    // A click whose target is the dialog itself is a tap on the dimmed backdrop.
    dlg.addEventListener('click', (ev) => {
      if (ev.target === dlg) dlg.close();
    });
  }

  initSwipe();
  bindMore();
}

// ---- swipe on entry rows ------------------------------------------------------------------

const SWIPE_START = 12; // px of movement before a drag is decided
const SWIPE_OPEN = -56; // released left of this, the row opens
const SWIPE_MAX = -140;
const ROW_OPEN = -96; // the width of the Delete button

/** The one swipe state of the page. */
const swipe = { el: null, x0: 0, y0: 0, dx: 0, active: false, justSwiped: false };

function setRowOpen(row, open) {
  row.classList.toggle('open', open);
  const delBtn = row.querySelector('.e-del');
  if (delBtn) delBtn.tabIndex = open ? 0 : -1;
}

function closeRows(except) {
  for (const row of $$('#main .entry.open')) if (row !== except) setRowOpen(row, false);
}

/** Binds the swipe that reveals an entry row's Delete button. */
export function initSwipe() {
  const main = $('#main');
  main.addEventListener('pointerdown', (ev) => {
    const row = ev.target.closest('.entry');
    if (!row || (ev.pointerType === 'mouse' && ev.button !== 0)) {
      closeRows();
      swipe.el = null;
      return;
    }
    if (ev.target.closest('.e-del')) return; // the Delete button gets its click
    closeRows(row);
    Object.assign(swipe, { el: row, x0: ev.clientX, y0: ev.clientY, dx: 0, active: false });
  });
  main.addEventListener('pointermove', (ev) => {
    if (!swipe.el) return;
    const dx = ev.clientX - swipe.x0;
    const dy = ev.clientY - swipe.y0;
    if (!swipe.active) {
      if (Math.abs(dx) > SWIPE_START && Math.abs(dx) > 1.5 * Math.abs(dy)) {
        swipe.active = true;
        swipe.el.classList.add('dragging');
      } else {
        if (Math.abs(dy) > SWIPE_START) swipe.el = null; // a vertical scroll, not a swipe
        return;
      }
    }
    const base = swipe.el.classList.contains('open') ? ROW_OPEN : 0;
    swipe.dx = Math.min(0, Math.max(SWIPE_MAX, base + dx));
    swipe.el.querySelector('.e-main').style.transform = `translateX(${swipe.dx}px)`;
  });
  const end = () => {
    const row = swipe.el;
    if (!row) return;
    swipe.el = null;
    row.classList.remove('dragging');
    row.querySelector('.e-main').style.transform = '';
    if (swipe.active) {
      swipe.active = false;
      swipe.justSwiped = true;
      setTimeout(() => (swipe.justSwiped = false), 350);
      setRowOpen(row, swipe.dx < SWIPE_OPEN);
    }
  };
  main.addEventListener('pointerup', end);
  main.addEventListener('pointercancel', end);
}
