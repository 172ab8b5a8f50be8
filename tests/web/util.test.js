// Unit tests of the page helpers: money formats, the amount parser, escaping, dates in the
// process's own zone, ids and hashing. Dates under daylight-saving zones: util-dates.test.js.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  pad, fmtDate, fmtMonth, weekday, daysInMonth, addMonths, setCurrency, getCurrency, fmtAmt,
  plainAmt, parseAmount, isExpression, esc, uid, sha256, isDesktopApp,
} from '../../web/js/util.js';

const MINUS = '\u2212';

/** Runs fn while the global `crypto` is replaced by `value` (as on an insecure page). */
async function withCrypto(value, fn) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  Object.defineProperty(globalThis, 'crypto', { value, configurable: true, writable: true });
  try {
    return await fn();
  } finally {
    Object.defineProperty(globalThis, 'crypto', saved);
  }
}

describe('amounts for display', () => {
  afterEach(() => setCurrency('₹'));

  const cases = [
    // [paise, options, prefix, shown]
    [10000000, {}, '₹', '₹1,00,000'],
    [1e13, {}, '₹', '₹1,00,00,00,00,000'],
    [123456789, {}, '₹', '₹12,34,567.89'],
    [12345, {}, '₹', '₹123.45'],
    [5000, {}, '₹', '₹50'],
    [5, {}, '₹', '₹0.05'],
    [-5050, {}, '₹', `${MINUS}₹50.50`],
    [300, { sign: true }, '₹', '+₹3'],
    [-300, { sign: true }, '₹', `${MINUS}₹3`],
    [0, { sign: true }, '₹', '₹0'],
    [0, {}, '₹', '₹0'],
    [-100000, {}, 'AED ', `${MINUS}AED 1,000`],
    [150, {}, '$', '$1.50'],
  ];
  for (const [paise, opts, prefix, shown] of cases) {
    test(`${paise} paise${opts.sign ? ' with sign' : ''} behind "${prefix}" shows as ${shown}`, () => {
      setCurrency(prefix);
      assert.equal(fmtAmt(paise, opts), shown);
    });
  }

  test('an empty or missing currency brings back the rupee sign', () => {
    for (const v of ['', undefined, null]) {
      setCurrency('$');
      setCurrency(v);
      assert.equal(getCurrency(), '₹');
      assert.equal(fmtAmt(100), '₹1');
    }
  });

  const plain = [[5, '0.05'], [123450, '1234.50'], [0, '0.00'], [-5050, '-50.50'], [1e13, '100000000000.00']];
  for (const [paise, text] of plain) {
    test(`plainAmt of ${paise} is ${text}`, () => assert.equal(plainAmt(paise), text));
  }
});

describe('typed amounts', () => {
  const accepted = [
    ['120+45*2', 21000],
    ['10/4*2', 500],
    ['-2*3', -600],
    ['5-10', -500],
    ['(1+2)*3', 900],
    ['2*-3', -600],
    ['--5', 500],
    ['1,250.50', 125050],
    ['₹ 300', 30000],
    ['$1,000', 100000],
    ['€5 + £5', 1000],
    ['3x4', 1200],
    ['3 × 4', 1200],
    ['3X4', 1200],
    ['10÷4', 250],
    ['1 000', 100000],
    ['12.', 1200],
    ['12.+3', 1500],
    ['.5', 50],
    ['0012', 1200],
    ['0', 0],
    ['-0', 0],
    ['1.005', 100],
    ['0.1+0.2', 30],
    ['19.99', 1999],
    ['0.125', 13],
    ['-0.125', -12],
    ['((7))', 700],
    [12.5, 1250],
  ];
  for (const [input, paise] of accepted) {
    test(`"${input}" reads as ${paise} paise`, () => assert.equal(parseAmount(input), paise));
  }

  const refused = [
    '', null, undefined, 'abc', 'AED 10', 'Rs 10', `${MINUS}5`, '+5', '5+', '()', '(2+3', '2(3)',
    '(2)3', '1.2.3', '1e5', '5/0', '0/0', '.', '5*', '*5', '2**3', ')', '1)', 'Infinity',
    '('.repeat(100000) + '1' + ')'.repeat(100000),
  ];
  for (const input of refused) {
    const label = typeof input === 'string' && input.length > 20 ? 'a deeply nested sum' : `"${input}"`;
    test(`${label} is not an amount`, () => assert.ok(Number.isNaN(parseAmount(input))));
  }

  const sums = [
    ['120+45', true],
    ['12 x 3', true],
    ['12X3', true],
    ['₹100 + 20', true],
    ['2*(3+4)', true],
    ['10÷2', true],
    ['-5', false],
    ['5-', false],
    ['1,200', false],
    ['12', false],
    ['x5', false],
    ['', false],
    [undefined, false],
  ];
  for (const [input, isSum] of sums) {
    test(`"${input}" ${isSum ? 'is' : 'is not'} a sum`, () => assert.equal(isExpression(input), isSum));
  }
});

describe('escaping', () => {
  const cases = [
    ['R&D <b>', 'R&amp;D &lt;b&gt;'],
    [`"quoted" 'single'`, '&quot;quoted&quot; &#39;single&#39;'],
    ['&lt;', '&amp;lt;'],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [42, '42'],
    ['plain', 'plain'],
  ];
  for (const [input, out] of cases) {
    test(`esc of ${JSON.stringify(input) ?? 'undefined'} is ${JSON.stringify(out)}`, () => assert.equal(esc(input), out));
  }
});

describe('dates by position and by calendar', () => {
  test('pad adds a zero to one digit only', () => {
    assert.deepEqual([7, 0, 12, 123].map(pad), ['07', '00', '12', '123']);
  });

  const shown = [['2025-03-07', '07-03-2025'], ['', ''], [undefined, ''], [null, '']];
  for (const [iso, text] of shown) {
    test(`fmtDate of ${iso} is "${text}"`, () => assert.equal(fmtDate(iso), text));
  }

  const months = [['2025-01', -1, '2024-12'], ['2025-12', 1, '2026-01'], ['2025-03', -15, '2023-12'], ['2025-03', 0, '2025-03'], ['2024-01', 24, '2026-01']];
  for (const [from, n, to] of months) {
    test(`addMonths of ${from} and ${n} is ${to}`, () => assert.equal(addMonths(from, n), to));
  }

  const lengths = [['2024-02', 29], ['2025-02', 28], ['2000-02', 29], ['1900-02', 28], ['2025-01', 31], ['2025-04', 30], ['2025-12', 31]];
  for (const [m, days] of lengths) {
    test(`${m} has ${days} days`, () => assert.equal(daysInMonth(m), days));
  }

  test('month and weekday names are written the en-IN way', () => {
    assert.equal(fmtMonth('2025-03'), 'March 2025');
    assert.equal(weekday('2025-03-07'), 'Friday');
    assert.equal(weekday('2024-12-31'), 'Tuesday');
  });
});

describe('ids, hashing and the desktop host', () => {
  test('uid gives a version-4 UUID where the platform offers one', () => {
    const ids = new Set(Array.from({ length: 100 }, uid));
    assert.equal(ids.size, 100);
    for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test('uid falls back to "id-", the base-36 time and random characters without randomUUID', async () => {
    const before = Date.now();
    const ids = await withCrypto({}, () => Array.from({ length: 50 }, uid));
    for (const id of ids) {
      const m = /^id-([0-9a-z]+)-([0-9a-z]{0,8})$/.exec(id);
      assert.ok(m, id);
      const time = parseInt(m[1], 36);
      assert.ok(time >= before && time <= Date.now(), id);
    }
    assert.ok(new Set(ids).size > 45);
  });

  test('uid falls back without any Web Crypto, even when the random fraction is zero', async (t) => {
    t.mock.method(Math, 'random', () => 0);
    assert.match(await withCrypto(undefined, uid), /^id-[0-9a-z]+-$/);
  });

  const digests = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['₹', 'd8c3e87cd7f5b7d388f9dc1e35ccee09640ef3dca63d449d9ef59fc323a87a20'],
  ];
  for (const [text, hex] of digests) {
    test(`sha256 of "${text}" is the digest of its UTF-8 bytes`, async () => assert.equal(await sha256(text), hex));
  }

  test('sha256 is rejected where the platform offers no digest', async () => {
    await withCrypto({}, () => assert.rejects(sha256('abc')));
  });

  test('isDesktopApp is false without a window and in a plain page, true with either host object', () => {
    assert.equal(isDesktopApp(), false);
    for (const [objects, expected] of [[{}, false], [{ desktopHost: {} }, true], [{ desktopHostInternals: {} }, true]]) {
      globalThis.window = objects;
      try {
        assert.equal(isDesktopApp(), expected);
      } finally {
        delete globalThis.window;
      }
    }
  });
});
