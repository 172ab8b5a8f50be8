// Unit tests of the month view's figures under node: the rounding of bar heights and
// percentages, the month's slice of the sorted paid list, the category breakdown and the
// per-day records, with dates that are no calendar day kept apart from the chart's days.
import './fresh-db.js';
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { S, catBreakdown, monthChart, monthDaysOf, monthEntries, openingFor, paidBefore, roundShare } from '../../web/js/app.js';

let n = 0;
const e = (date, type, amount, category = 'Food') => ({ id: `e${++n}`, date, type, amount, category });

describe('roundShare: round(part / whole × scale), halves up', () => {
  // [part, whole, scale, expected]
  const cases = [
    [10000, 1080000, 54, 1], // ₹100 of ₹10,800: exactly half a unit rounds up
    [9900, 1080000, 54, 0], // ₹99: under half a unit
    [1080000, 1080000, 54, 54],
    [0, 1, 54, 0],
    [1, 200, 100, 1], // 0.5 %
    [1, 201, 100, 0], // just under 0.5 %
    [400, 100400, 100, 0],
    [30000, 100000, 100, 30],
    [1e15, 3e15, 100, 33], // beyond 2^53 once scaled: computed exactly all the same
    [5e15, 1e16, 54, 27],
    [0.5, 1, 54, 27], // not whole paise: rounded as a number
  ];
  for (const [part, whole, scale, want] of cases) {
    test(`${part} of ${whole} at ${scale} is ${want}`, () => assert.equal(roundShare(part, whole, scale), want));
  }
});

describe('the month of a sorted paid list', () => {
  const list = [
    e(undefined, 'out', 1),
    e('2025-01-31', 'out', 2),
    e('2025-02-01', 'in', 3),
    e('2025-02-28', 'out', 4),
    e('2025-02-30', 'out', 5),
    e('2025-03-01', 'out', 6),
  ];
  // [month, ids]
  const cases = [
    ['2025-02', ['e3', 'e4', 'e5']],
    ['2025-01', ['e2']],
    ['2025-03', ['e6']],
    ['2024-12', []],
    ['2025-04', []],
  ];
  for (const [m, ids] of cases) {
    test(`${m} holds ${ids.join(', ') || 'nothing'}`, () => assert.deepEqual(monthEntries(m, list).map((x) => x.id), ids));
  }
});

describe('catBreakdown', () => {
  test('sums per category name as stored, largest first, equal sums in first-occurrence order', () => {
    const list = [
      e('2025-03-01', 'out', 500, 'Rent'),
      e('2025-03-02', 'out', 200, 'Food'),
      e('2025-03-03', 'in', 900, 'Sales'),
      e('2025-03-04', 'out', 300, 'Food'),
      e('2025-03-05', 'out', 100, 'Old name'),
      e('2025-03-06', 'refund', 50, 'Odd type'), // counted with money out, as the totals count it
    ];
    assert.deepEqual(catBreakdown(list, 'out'), [['Rent', 500], ['Food', 500], ['Old name', 100], ['Odd type', 50]]);
    assert.deepEqual(catBreakdown(list, 'in'), [['Sales', 900]]);
    assert.deepEqual(catBreakdown([], 'out'), []);
  });
});

describe('the days of a month', () => {
  test('one record per calendar day; dates that are no day of the month stand apart', () => {
    const list = [
      e('2025-02-01', 'in', 100),
      e('2025-02-01', 'out', 40),
      e('2025-02-28', 'out', 7),
      e('2025-02-30', 'out', 5),
      e('2025-02-00', 'in', 3),
      e('2025-02-3', 'in', 2),
      e('2025-02-30', 'in', 1),
    ];
    const { days, odd } = monthDaysOf('2025-02', list);
    assert.equal(days.length, 28);
    assert.deepEqual(days[0], { in: 100, out: 40, n: 2 });
    assert.deepEqual(days[27], { in: 0, out: 7, n: 1 });
    assert.equal(days.reduce((s, d) => s + d.n, 0), 3);
    assert.deepEqual(Object.fromEntries(odd), {
      '2025-02-30': { in: 1, out: 5, n: 2 },
      '2025-02-00': { in: 3, out: 0, n: 1 },
      '2025-02-3': { in: 2, out: 0, n: 1 },
    });
  });

  test('leap February has 29 days, other months 28 to 31', () => {
    for (const [m, len] of [['2024-02', 29], ['2025-02', 28], ['2025-04', 30], ['2025-12', 31], ['2100-02', 28], ['2000-02', 29]]) {
      assert.equal(monthDaysOf(m, []).days.length, len, m);
    }
  });

  test('the chart of an empty month divides by 1 and draws no bar', () => {
    const svg = monthChart('2025-03', monthDaysOf('2025-03', []).days);
    assert.match(svg, /viewBox="0 0 372 120"/);
    assert.equal((svg.match(/<g /g) || []).length, 31);
    assert.doesNotMatch(svg, /b-in|b-out/);
  });
});

describe('the opening of a month', () => {
  test('paidBefore gives what openingFor adds, for every kind of date, and follows a new list', () => {
    const list = [
      e(undefined, 'in', 1),
      e('2025-01-31', 'out', 20),
      e('2025-02-01', 'in', 300),
      e('2025-02-30', 'out', 4000),
      e('2025-03-01', 'in', 50000),
      e('2025-03-01', 'out', 600000),
    ];
    S.book = { id: 'b', opening: 7 };
    S.entries = list;
    for (const day of ['2024-12-01', '2025-01-31', '2025-02-01', '2025-03-01', '2025-03-02', '2025-04-01']) {
      assert.equal(7 + paidBefore(day), openingFor(day), day);
    }
    // lists as saving, editing, deleting and undoing leave them
    const changed = [
      ['one more at the end', [...list, e('2025-03-05', 'in', 9)]],
      ['one edited in the middle', list.map((x, i) => (i === 2 ? { ...x, amount: 301 } : x))],
      ['one deleted', list.filter((_, i) => i !== 1)],
      ['one inserted before others', [list[0], e('2025-01-01', 'out', 8), ...list.slice(1)]],
      ['the same records anew', list.slice()],
      ['an empty list', []],
    ];
    for (const [name, next] of changed) {
      S.entries = next;
      for (const day of ['2025-01-31', '2025-02-01', '2025-03-01', '2025-04-01']) {
        assert.equal(7 + paidBefore(day), openingFor(day), `${name}, ${day}`);
      }
    }
    // a list changed in place (which the page never does) is summed again whole
    const same = [...list];
    S.entries = same;
    paidBefore('2025-04-01');
    same.splice(2, 1, { ...list[2], amount: 1 });
    same.push(e('2025-03-09', 'in', 5));
    assert.equal(7 + paidBefore('2025-04-01'), openingFor('2025-04-01'));
  });
});
