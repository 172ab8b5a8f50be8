// Small helpers shared by the page modules: local calendar dates (never UTC), money in
// integer paise with Indian digit grouping, the amount-field parser, escaping, ids and
// SHA-256. Everything is a plain function of its arguments except the currency prefix.

const nf0 = new Intl.NumberFormat('en-IN', { maximumFractionDigits: 0 });
const nf2 = new Intl.NumberFormat('en-IN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
// Names of months and weekdays are read from a UTC date at noon: no time zone (nor a
// change of zone while the page is open) can move the day being named.
const monthFmt = new Intl.DateTimeFormat('en-IN', { month: 'long', year: 'numeric', timeZone: 'UTC' });
const weekdayFmt = new Intl.DateTimeFormat('en-IN', { weekday: 'long', timeZone: 'UTC' });

// A number in a typed sum: digits with an optional point and decimals, or a point and digits.
const NUMBER = /\d+(?:\.\d*)?|\.\d+/y;

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

let currency = '₹';

// ---- calendar dates -------------------------------------------------------------

export function pad(n) {
  const s = String(n);
  return s.length === 1 ? '0' + s : s;
}

/** Local calendar date YYYY-MM-DD of a time (default now). */
export function isoDate(d = new Date()) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Local midnight of a calendar date; a day past the month's end rolls over. */
export function parseISO(s) {
  const [y, m, d] = s.split('-').map(Number);
  return new Date(y, m - 1, d);
}

/** The calendar date n days later (n may be negative), exact across daylight-saving changes. */
export function addDays(s, n) {
  const d = parseISO(s);
  d.setDate(d.getDate() + n);
  return isoDate(d);
}

/** The month key YYYY-MM n months later (n may be negative). */
export function addMonths(monthKey, n) {
  const [y, m] = monthKey.split('-').map(Number);
  const d = new Date(y, m - 1 + n, 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
}

/**
 * DD-MM-YYYY by moving characters only; the empty text for an empty or missing value, and for
 * one that is not text (a record of the wrong shape from another device or a file).
 */
export function fmtDate(s) {
  if (!s || typeof s !== 'string') return '';
  return `${s.slice(8, 10)}-${s.slice(5, 7)}-${s.slice(0, 4)}`;
}

function utcNoon(s) {
  const [y, m, d] = s.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d, 12));
}

/** "March 2025" for 2025-03. */
export function fmtMonth(monthKey) {
  return monthFmt.format(utcNoon(monthKey + '-01'));
}

/** "Friday" for 2025-03-07. */
export function weekday(s) {
  return weekdayFmt.format(utcNoon(s));
}

export function daysInMonth(monthKey) {
  const [y, m] = monthKey.split('-').map(Number);
  return new Date(y, m, 0).getDate();
}

// ---- money ----------------------------------------------------------------------

/**
 * An amount as every sum and display counts it: the value when it is a whole number (of
 * paise), else 0. Records from another device or a file can carry any value (12.5, "abc",
 * null); such an amount never turns a total into text or NaN.
 */
export function paiseOf(value) {
  return Number.isInteger(value) ? value : 0;
}

/** Sets the prefix written before every amount; empty or missing gives "₹". */
export function setCurrency(prefix) {
  currency = prefix || '₹';
}

export function getCurrency() {
  return currency;
}

/**
 * An amount in paise for display: "−" (U+2212) before negative amounts, "+" before
 * positive ones when `sign` is set, never a sign on zero; decimals only when needed.
 */
export function fmtAmt(paise, { sign = false } = {}) {
  const abs = Math.abs(paise);
  const num = abs % 100 === 0 ? nf0.format(abs / 100) : nf2.format(abs / 100);
  const s = paise < 0 ? '\u2212' : sign && paise > 0 ? '+' : '';
  return s + currency + num;
}

/** Currency units with two decimals, no grouping and no prefix (CSV, edit fields). */
export function plainAmt(paise) {
  const abs = Math.abs(paise);
  return `${paise < 0 ? '-' : ''}${Math.floor(abs / 100)}.${pad(abs % 100)}`;
}

/**
 * What someone typed into an amount field, in paise: a plain number or a quick sum such
 * as "120+45*2" or "3 × 4". Commas, white space and ₹ $ € £ are ignored. Gives NaN for
 * anything else (letters, "−", a dangling operator, division by zero, ...); never throws.
 */
export function parseAmount(input) {
  if (input == null || input === '') return NaN;
  const text = String(input)
    .replace(/[,\s₹$€£]/g, '')
    .replace(/[×xX]/g, '*')
    .replace(/÷/g, '/');
  if (!/^[0-9.+\-*/()]+$/.test(text)) return NaN;

  let pos = 0;
  const fail = () => {
    throw new SyntaxError('not an amount');
  };
  const number = () => {
    NUMBER.lastIndex = pos;
    const m = NUMBER.exec(text);
    if (!m) fail();
    pos += m[0].length;
    return parseFloat(m[0]);
  };
  const factor = () => {
    if (text[pos] === '(') {
      pos++;
      const v = sum();
      if (text[pos] !== ')') fail();
      pos++;
      return v;
    }
    if (text[pos] === '-') {
      pos++;
      return -factor();
    }
    return number();
  };
  const product = () => {
    let v = factor();
    while (text[pos] === '*' || text[pos] === '/') {
      const op = text[pos++];
      const r = factor();
      v = op === '*' ? v * r : v / r;
    }
    return v;
  };
  const sum = () => {
    let v = product();
    while (text[pos] === '+' || text[pos] === '-') {
      const op = text[pos++];
      const r = product();
      v = op === '+' ? v + r : v - r;
    }
    return v;
  };

  let value;
  try {
    value = sum();
  } catch {
    return NaN; // grammar failure, or nesting too deep for the stack
  }
  if (pos !== text.length || !Number.isFinite(value)) return NaN;
  // Math.round rounds halves towards +∞; "+ 0" turns -0 into 0.
  const paise = Math.round(value * 100) + 0;
  return Number.isFinite(paise) ? paise : NaN;
}

/** True when the text, as typed, holds a sum: digit, operator, then a digit or "(". */
export function isExpression(input) {
  return /\d\s*[+\-*/×xX÷]\s*[\d(]/.test(String(input ?? ''));
}

// ---- markup, ids, hashing, host --------------------------------------------------

/**
 * A record's field as text for markup, search, sorting and files: text as it is, a number or
 * true/false written out, and anything else empty (null, missing, or an object or list from a
 * record of the wrong shape, which could even refuse to be turned into text).
 */
export function asText(value) {
  const type = typeof value;
  if (type === 'string') return value;
  return type === 'number' || type === 'boolean' || type === 'bigint' ? String(value) : '';
}

/** `asText` of any value with & < > " ' escaped for markup. */
export function esc(value) {
  return asText(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

/** A random UUID, or "id-" + base-36 time + "-" + up to 8 random base-36 characters. */
export function uid() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const frac = Math.random().toString(36).split('.')[1] || '';
  return 'id-' + Date.now().toString(36) + '-' + frac.slice(0, 8);
}

/** SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits; rejects without Web Crypto. */
export async function sha256(text) {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error('SHA-256 is not available here (the page needs a secure origin)');
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** True inside the desktop host, which injects its objects before any page script runs. */
export function isDesktopApp() {
  if (typeof window === 'undefined') return false;
  return window.desktopHost != null || window.desktopHostInternals != null;
}
