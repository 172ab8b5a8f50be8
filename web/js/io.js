// Files in and out of the page: saving a text file (a download, or the desktop host's Save
// dialog), picking a file, the CSV and backup formats, and the printable statement. Builders
// are pure functions of their inputs; only `saveFile`, `pickFile`, `printHTML` and the
// backup's store calls touch the world, so the formats are tested without a browser.

import { esc, fmtAmt, fmtDate, isDesktopApp, isoDate, plainAmt } from './util.js';
import { STORES, getAll, importAll } from './db.js';

export { STORES };

/** The maker's web-site domain, named in a printed statement's footer. */
export const MAKER_DOMAIN = 'dayfold.example';

// ---- saving and picking files ---------------------------------------------------------

/**
 * Hands a whole text file to the user. Desktop host: the saved path, or false when the Save
 * dialog was cancelled; a failed save rejects with the host's text. Browser: offers a
 * download and gives `name` (where it goes is the browser's matter).
 */
export async function saveFile(name, text, mime) {
  if (isDesktopApp()) {
    const path = await window.desktopHost.command('save_file', { name, contents: text });
    return typeof path === 'string' && path !== '' ? path : false;
  }
  const url = URL.createObjectURL(new Blob([text], { type: mime }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 4000);
  return name;
}

/**
 * Lets the user choose one file. The chosen File, or null when the chooser was closed
 * without one. Never rejects; a browser that fires no "cancel" leaves it pending.
 */
export function pickFile(accept) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.style.display = 'none';
    let done = false;
    const finish = (file) => {
      if (done) return;
      done = true;
      input.remove();
      resolve(file);
    };
    input.addEventListener('change', () => finish(input.files?.[0] ?? null));
    input.addEventListener('cancel', () => finish(null));
    document.body.append(input);
    input.click();
  });
}

// ---- CSV ----------------------------------------------------------------------------------

const CSV_HEADER = ['Date', 'Book', 'Type', 'Amount', 'Category', 'Payment mode', 'Party', 'Note'];

/**
 * One CSV cell: a leading = + - @ tab or CR gets an apostrophe so that no spreadsheet runs
 * it as a formula; then quotes when it holds a quote, comma, LF or CR.
 */
function cell(value) {
  let s = value == null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /["\n\r,]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

/**
 * The CSV text of `entries` in the given order: U+FEFF, a header row and one row per entry,
 * every line ending in CR LF. Amounts are plain numbers and are never quoted.
 */
export function entriesToCSV(entries, { bookName, partyName }) {
  const lines = [CSV_HEADER.map(cell).join(',')];
  for (const e of entries) {
    lines.push(
      [
        cell(fmtDate(e.date)),
        cell(bookName(e.bookId) || ''),
        cell(e.type === 'in' ? 'In' : 'Out'),
        plainAmt(e.amount),
        cell(e.category),
        cell(e.mode),
        cell(e.partyId ? partyName(e.partyId) || '' : ''),
        cell(e.note ?? ''),
      ].join(','),
    );
  }
  return '\uFEFF' + lines.join('\r\n') + '\r\n';
}

// ---- backup and restore --------------------------------------------------------------------

export const BACKUP_APP = 'halvern-dayfold';
export const BACKUP_FORMAT = 1;

/** The settings a backup carries, in the store's key order; never the PIN or the account. */
const KEPT_SETTINGS = ['activeBookId', 'currency', 'theme'];
const RECORD_LISTS = ['books', 'entries', 'categories', 'parties'];

/**
 * The longest record id the maker's server takes (characters). A restored record with an
 * id the server refuses would be queued for sync and hold up every later sync of the
 * account, so such a file is refused as damaged before anything is written.
 */
export const MAX_ID_CHARS = 200;
/** The largest record the server takes: its JSON text in UTF-8 bytes, and its nesting. */
export const MAX_RECORD_BYTES = 64 * 1024;
export const MAX_RECORD_DEPTH = 16;

/** Everything of the device's ledger, records whole and in key order. */
export async function makeBackup() {
  const data = { app: BACKUP_APP, format: BACKUP_FORMAT, exportedAt: new Date().toISOString() };
  for (const store of RECORD_LISTS) data[store] = await getAll(store);
  const settings = {};
  for (const row of await getAll('settings')) {
    if (KEPT_SETTINGS.includes(row.key)) settings[row.key] = row.value;
  }
  data.settings = settings;
  return data;
}

/** "dayfold-backup-" + today's local date as DD-MM-YYYY + ".json". */
export function backupName() {
  return `dayfold-backup-${fmtDate(isoDate())}.json`;
}

function damaged(what) {
  return new Error(`Backup is damaged (${what}).`);
}

/** An id the server's sync takes: text of 1 to MAX_ID_CHARS characters without NUL. */
function syncableId(id) {
  if (typeof id !== 'string' || id === '' || id.includes('\u0000')) return false;
  let n = 0;
  for (const _ of id) if (++n > MAX_ID_CHARS) return false;
  return true;
}

/** Nesting of a value: 1 for an object or list holding only plain values, 0 for a plain value. */
function depth(value, limit) {
  if (value === null || typeof value !== 'object') return 0;
  if (limit <= 0) return 1;
  let deepest = 0;
  for (const v of Object.values(value)) deepest = Math.max(deepest, depth(v, limit - 1));
  return deepest + 1;
}

/** A record the server's sync takes whole: not too large and not nested too deeply. */
function syncableRecord(r) {
  if (depth(r, MAX_RECORD_DEPTH) > MAX_RECORD_DEPTH) return false;
  const text = JSON.stringify(r);
  // A UTF-16 unit takes at most 3 bytes in UTF-8, so only long texts need counting.
  return text.length * 3 <= MAX_RECORD_BYTES || new TextEncoder().encode(text).length <= MAX_RECORD_BYTES;
}

const DATE_SHAPE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;

/**
 * Checks a backup file's object before anything is touched; the counts {books, entries},
 * or an Error with the message the restore dialog shows. The first failing check wins.
 */
export function validateBackup(data) {
  if (!data || data.app !== BACKUP_APP) throw new Error('This is not a Dayfold backup file.');
  if (Number(data.format) > BACKUP_FORMAT) {
    throw new Error('This backup is from a newer version. Update the app first.');
  }
  for (const list of RECORD_LISTS) {
    if (!Array.isArray(data[list])) throw damaged(`${list} missing`);
    for (const r of data[list]) if (!r || !syncableId(r.id) || !syncableRecord(r)) throw damaged(list);
  }
  for (const e of data.entries) {
    if ((e.type !== 'in' && e.type !== 'out') || !Number.isInteger(e.amount)) {
      throw damaged('an entry is not valid');
    }
    if (typeof e.date !== 'string' || !DATE_SHAPE.test(e.date)) {
      throw damaged('an entry is not valid');
    }
  }
  if (data.books.length === 0) throw new Error('Backup has no books.');
  return { books: data.books.length, entries: data.entries.length };
}

/**
 * Writes a checked backup into the store in one transaction: `replace` empties the four
 * record stores first, a merge writes over records with the same id. Only the kept
 * settings that the file carries are written.
 */
export async function restoreBackup(data, replace) {
  validateBackup(data);
  const settings = {};
  const from = data.settings;
  if (from) {
    // A settings member that is text, a number or true fails here, before anything is written.
    for (const key of KEPT_SETTINGS) if (key in from) settings[key] = from[key];
  }
  await importAll({ ...data, settings }, { replace });
}

// ---- statements and printing ----------------------------------------------------------------

/**
 * The markup of a printable statement: heading, the four sums, one row per entry with its
 * running balance from `opening`, and a footer. Every text goes through `esc`.
 */
export function statementHTML({ title, subtitle, entries, opening, bookName, partyName }) {
  let balance = opening;
  let moneyIn = 0;
  let moneyOut = 0;
  const rows = entries.map((e) => {
    const isIn = e.type === 'in';
    if (isIn) {
      moneyIn += e.amount;
      balance += e.amount;
    } else {
      moneyOut += e.amount;
      balance -= e.amount;
    }
    const party = e.partyId ? partyName(e.partyId) || '' : '';
    const extra = [party, e.note || ''].filter(Boolean).join(' · ');
    const amount = esc(fmtAmt(e.amount));
    return (
      `<tr><td>${esc(fmtDate(e.date))}</td>` +
      `<td>${esc(e.category)}${extra ? `<br><small>${esc(extra)}</small>` : ''}</td>` +
      `<td>${esc(e.mode)}</td>` +
      `<td class="n">${isIn ? amount : ''}</td><td class="n">${isIn ? '' : amount}</td>` +
      `<td class="n">${esc(fmtAmt(balance))}</td></tr>`
    );
  });
  const closing = opening + moneyIn - moneyOut;
  const n = entries.length;
  const body = rows.length
    ? rows.join('')
    : '<tr><td colspan="6">No entries in this period.</td></tr>';
  return (
    '<div class="st">' +
    '<header class="st-head"><div><strong>Dayfold</strong> <span>by HALVERN</span></div>' +
    `<div>${esc(bookName)}</div></header>` +
    `<h1>${esc(title)}</h1>` +
    `<p class="st-sub">${esc(subtitle)} · Printed ${esc(fmtDate(isoDate()))}</p>` +
    '<table class="st-sum"><tr><th>Opening</th><th>Money in</th><th>Money out</th><th>Closing</th></tr>' +
    `<tr><td>${esc(fmtAmt(opening))}</td><td>${esc(fmtAmt(moneyIn))}</td>` +
    `<td>${esc(fmtAmt(moneyOut))}</td><td>${esc(fmtAmt(closing))}</td></tr></table>` +
    '<table class="st-tab"><thead><tr><th>Date</th><th>Details</th><th>Mode</th>' +
    '<th class="n">In</th><th class="n">Out</th><th class="n">Balance</th></tr></thead>' +
    `<tbody>${body}</tbody></table>` +
    `<p class="st-foot">${n} ${n === 1 ? 'entry' : 'entries'} · Made with Dayfold (${esc(MAKER_DOMAIN)})</p>` +
    '</div>'
  );
}

/**
 * Puts `html` into the print area and starts printing: the desktop host's print command, or
 * the browser's print dialog. Inside the host a refusal rejects with the host's text.
 */
export async function printHTML(html) {
  document.getElementById('print-area').innerHTML = html;
  if (isDesktopApp()) {
    await window.desktopHost.command('print_page');
    return;
  }
  window.print();
}
