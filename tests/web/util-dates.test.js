// Calendar-date helpers in time zones with daylight saving. The zone is switched through
// process.env.TZ, which node applies at once; this file runs in a process of its own.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { isoDate, parseISO, addDays } from '../../web/js/util.js';

const savedTz = process.env.TZ;
after(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

// Each zone with days around its clock changes. São Paulo (2018) moved its clocks at
// midnight, so on 2018-11-04 local midnight did not exist at all.
const ZONES = {
  'Europe/Berlin': ['2025-03-30', '2025-10-26'],
  'America/New_York': ['2025-03-09', '2025-11-02'],
  'America/Sao_Paulo': ['2018-11-04', '2019-02-17'],
  'Asia/Kolkata': ['2025-03-30'],
};

const STEPS = [
  ['2024-02-28', 1, '2024-02-29'],
  ['2024-02-29', 1, '2024-03-01'],
  ['2025-02-28', 1, '2025-03-01'],
  ['2024-12-31', 1, '2025-01-01'],
  ['2025-01-01', -1, '2024-12-31'],
  ['2025-03-01', -1, '2025-02-28'],
  ['2025-01-31', 30, '2025-03-02'],
  ['2025-01-01', 365, '2026-01-01'],
  ['2024-01-01', 366, '2025-01-01'],
  ['2025-06-15', 0, '2025-06-15'],
];

for (const [zone, changeDays] of Object.entries(ZONES)) {
  describe(`in ${zone}`, () => {
    const useZone = () => {
      process.env.TZ = zone;
    };

    for (const [from, n, to] of STEPS) {
      test(`addDays of ${from} and ${n} is ${to}`, () => {
        useZone();
        assert.equal(addDays(from, n), to);
      });
    }

    test('every day around a clock change is followed by the next calendar day', () => {
      useZone();
      for (const change of changeDays) {
        // Walk a week forwards and back across the change, one day at a time.
        let day = addDays(change, -3);
        const seen = [day];
        for (let i = 0; i < 6; i++) seen.push((day = addDays(day, 1)));
        const [y, m, d] = change.split('-').map(Number);
        const expected = Array.from({ length: 7 }, (_, i) => {
          const t = new Date(Date.UTC(y, m - 1, d - 3 + i));
          return t.toISOString().slice(0, 10);
        });
        assert.deepEqual(seen, expected);
        for (let i = 6; i > 0; i--) assert.equal(addDays(seen[i], -1), seen[i - 1]);
      }
    });

    test('parseISO gives the local start of the day and isoDate reads it back', () => {
      useZone();
      for (const change of changeDays) {
        const t = parseISO(change);
        assert.equal(isoDate(t), change);
        assert.ok(t.getHours() <= 1, `${change} starts at ${t.getHours()}:00`);
      }
    });

    test('isoDate uses the local calendar, not UTC', () => {
      useZone();
      // 23:30 UTC on New Year's Eve: already 1 January east of UTC, still 31 December west.
      const t = new Date('2024-12-31T23:30:00Z');
      const local = t.getTimezoneOffset() < 0 ? '2025-01-01' : '2024-12-31';
      assert.equal(isoDate(t), local);
    });

    test('parseISO rolls a day past the month end into the next month', () => {
      useZone();
      assert.equal(isoDate(parseISO('2024-02-30')), '2024-03-01');
    });
  });
}
