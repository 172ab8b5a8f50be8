// Files in and out of the page: saving a text file (a download, or the desktop host's Save
// dialog), picking a file, the CSV and backup formats, and the printable statement. Builders
// are pure functions of their inputs; only `saveFile`, `pickFile`, `printHTML` and the
// backup's store calls touch the world, so the formats are tested without a browser.

import { asText, esc, fmtAmt, fmtDate, isDesktopApp, isoDate, paiseOf, plainAmt } from './util.js';
import { STORES, importAll, readPages } from './db.js';

export { STORES };

/** The maker's web-site domain, named in a printed statement's footer. */
export const MAKER_DOMAIN = 'dayfold.example';

// ---- saving and picking files ---------------------------------------------------------

/**
 * Hands a whole file to the user; `contents` is its text, or a Blob of its UTF-8 bytes (a
 * large file built in pieces). Desktop host: the saved path, or false when the Save dialog was
 * cancelled; a failed save rejects with the host's text. Browser: offers a download and gives
 * `name` (where it goes is the browser's matter).
 */
export async function saveFile(name, contents, mime) {
  if (isDesktopApp()) {
    // The host's command takes the text itself.
    const text = typeof contents === 'string' ? contents : await contents.text();
    const path = await window.desktopHost.command('save_file', { name, contents: text });
    return typeof path === 'string' && path !== '' ? path : false;
  }
  // A Blob part is taken by reference, not copied.
  const url = URL.createObjectURL(new Blob([contents], { type: mime }));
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
  let s = asText(value);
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
        plainAmt(paiseOf(e.amount)),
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

/** Records read from the store per step of a backup: the most a backup holds at once. */
const BACKUP_PAGE = 200;
/** Bytes of file text collected before they become one Blob part. */
const BLOB_PART = 1 << 20;

/** `text` with every line after the first indented by `pad` (JSON text has no raw line break inside a string). */
const indent = (text, pad) => text.replace(/\n/g, '\n' + pad);

/**
 * Builds a file's bytes piece by piece: text is written as UTF-8 into one buffer, which
 * becomes a Blob part (the Blob copies the bytes) each time it is full, so a large file leaves
 * neither large texts nor buffers behind. The bytes are those of the whole text in one Blob.
 */
function blobWriter() {
  const encoder = new TextEncoder();
  const buffer = new Uint8Array(BLOB_PART);
  const parts = [];
  let used = 0;
  const flush = () => {
    if (used) parts.push(new Blob([buffer.subarray(0, used)]));
    used = 0;
  };
  return {
    write(text) {
      // A UTF-16 unit takes at most 3 bytes in UTF-8.
      if (text.length * 3 > BLOB_PART - used) flush();
      if (text.length * 3 > BLOB_PART) parts.push(new Blob([text]));
      else used += encoder.encodeInto(text, buffer.subarray(used)).written;
    },
    done(type) {
      flush();
      return new Blob(parts, { type });
    },
  };
}

/**
 * The backup file of the device's ledger: every record whole and in key order, and the kept
 * settings. The file is built a store page at a time, so the records are never all in memory
 * at once; its text is exactly that of JSON.stringify of the whole object with an indent of one
 * space. A record that a restore would refuse (an entry with a date or amount of the wrong
 * shape, from another device; a record the server would not take) is left out, so a backup
 * made here always restores here. Gives {file: Blob, entries: the entries in it, leftOut: how
 * many records were left out}.
 */
export async function makeBackup() {
  const out = blobWriter();
  out.write(
    `{\n "app": ${JSON.stringify(BACKUP_APP)},\n "format": ${JSON.stringify(BACKUP_FORMAT)},\n` +
      ` "exportedAt": ${JSON.stringify(new Date().toISOString())}`,
  );
  const kept = {};
  let leftOut = 0;
  const settings = {};
  await readPages([...RECORD_LISTS, 'settings'], BACKUP_PAGE, (store, page, last) => {
    if (store === 'settings') {
      for (const row of page) if (KEPT_SETTINGS.includes(row.key)) settings[row.key] = row.value;
      return;
    }
    if (kept[store] === undefined) {
      kept[store] = 0;
      out.write(`,\n ${JSON.stringify(store)}: [`);
    }
    const sound = page.filter((r) => soundRecord(r) && (store !== 'entries' || soundEntry(r)));
    const text = listText(sound);
    leftOut += page.length - sound.length + text.refused;
    if (text.count) {
      out.write(kept[store] ? ',\n' : '\n');
      out.write(text.json);
      kept[store] += text.count;
    }
    if (last) out.write(kept[store] ? '\n ]' : ']');
  });
  out.write(`,\n "settings": ${indent(JSON.stringify(settings, null, 1), ' ')}\n}`);
  return { file: out.done('application/json'), entries: kept.entries, leftOut };
}

// JSON.stringify of {x: [...]} with an indent of one space writes the list's elements at the
// indent they have inside the backup's top-level lists; only the wrapper is cut off.
const LIST_HEAD = '{\n "x": [\n'.length;
const LIST_TAIL = '\n ]\n}'.length;

/**
 * The records as the elements of one of the backup's lists: {json: their text, joined by
 * ",\n", count}, and how many were `refused` because JSON cannot write them (such as a BigInt),
 * so one odd record never stops the whole backup.
 */
function listText(records) {
  if (!records.length) return { json: '', count: 0, refused: 0 };
  try {
    const whole = JSON.stringify({ x: records }, null, 1);
    return { json: whole.slice(LIST_HEAD, whole.length - LIST_TAIL), count: records.length, refused: 0 };
  } catch {
    const written = records.filter((r) => {
      try {
        JSON.stringify(r);
        return true;
      } catch {
        return false;
      }
    });
    if (written.length === records.length) throw new Error('The backup could not be written.');
    return { ...listText(written), refused: records.length - written.length };
  }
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
  // A character takes one or two UTF-16 units.
  if (id.length <= MAX_ID_CHARS) return true;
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

/**
 * At least the UTF-8 bytes of `value`'s compact JSON text, counted up to a little past `cap`:
 * every UTF-16 unit of a text counted as 6 (an escape like \u0000), every other plain value
 * as 25. Reads the value without writing it.
 */
function jsonBound(value, cap) {
  if (typeof value === 'string') return 2 + 6 * value.length;
  if (value === null || typeof value !== 'object' || value instanceof Date) return 30;
  let n = 2;
  for (const key in value) {
    n += 4 + 6 * key.length + jsonBound(value[key], cap - n);
    if (n > cap) break;
  }
  return n;
}

/** A record the server's sync takes whole: not too large and not nested too deeply. */
function syncableRecord(r) {
  if (depth(r, MAX_RECORD_DEPTH) > MAX_RECORD_DEPTH) return false;
  // Most records are far below the limit; only a large one is written out to be measured.
  if (jsonBound(r, MAX_RECORD_BYTES) <= MAX_RECORD_BYTES) return true;
  let text;
  try {
    text = JSON.stringify(r);
  } catch {
    return true; // what JSON cannot write is the writer's matter (see `listText`)
  }
  // A UTF-16 unit takes at most 3 bytes in UTF-8, so only long texts need counting.
  return text.length * 3 <= MAX_RECORD_BYTES || new TextEncoder().encode(text).length <= MAX_RECORD_BYTES;
}

const DATE_SHAPE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;

/** Check 4 of `validateBackup`: an element of a record list that a restore takes. */
function soundRecord(r) {
  return !!r && syncableId(r.id) && syncableRecord(r);
}

/** Check 5 of `validateBackup`: an entry of a known type, an integer amount and a date's shape. */
function soundEntry(e) {
  return (
    (e.type === 'in' || e.type === 'out') &&
    Number.isInteger(e.amount) &&
    typeof e.date === 'string' &&
    DATE_SHAPE.test(e.date)
  );
}

/**
 * Checks a backup file's object before anything is touched; the counts {books, entries},
 * or an Error with the message the restore dialog shows. The first failing check wins.
 * A file without books passes: it is what a device whose books were all deleted elsewhere
 * saves, and its entries and parties show in a recovered book once restored, as they did
 * where the file was made.
 */
export function validateBackup(data) {
  if (!data || data.app !== BACKUP_APP) throw new Error('This is not a Dayfold backup file.');
  if (Number(data.format) > BACKUP_FORMAT) {
    throw new Error('This backup is from a newer version. Update the app first.');
  }
  for (const list of RECORD_LISTS) {
    if (!Array.isArray(data[list])) throw damaged(`${list} missing`);
    for (const r of data[list]) if (!soundRecord(r)) throw damaged(list);
  }
  for (const e of data.entries) if (!soundEntry(e)) throw damaged('an entry is not valid');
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
    const paise = paiseOf(e.amount);
    if (isIn) {
      moneyIn += paise;
      balance += paise;
    } else {
      moneyOut += paise;
      balance -= paise;
    }
    const party = e.partyId ? partyName(e.partyId) || '' : '';
    const extra = [asText(party), asText(e.note)].filter(Boolean).join(' · ');
    const amount = esc(fmtAmt(paise));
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
