// Layout and themes in Chromium: the tab bar against the side rail, cards per row, dialogs
// as bottom sheets or centred cards, the header's Install label, the small-phone rules,
// and the light, dark and system themes with the system scheme emulated.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { entry, ledgerSuite, seed } from './ledger-fixture.js';

const suite = ledgerSuite(before, after);

/** Measures, at the current width, what the layout rules decide. */
function measure(page) {
  return page.evaluate(async () => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const tabs = rect('.tabs');
    const cards = [...document.querySelectorAll('#view-day .cards > *')];
    const perRow = cards.filter((c) => c.offsetTop === cards[0].offsetTop).length;
    const installLabel = rect('#install-btn span').width > 1;
    const xp = document.querySelector('#view-day .xp-item');
    const markPaidBelow = rect('#view-day .xp-item .mark-paid').top >= rect('#view-day .xp-item .e-main').bottom;
    const dlg = document.querySelector('#entry-dlg');
    dlg.showModal();
    const d = dlg.getBoundingClientRect();
    const style = getComputedStyle(dlg);
    const sheet =
      Math.abs(d.bottom - innerHeight) < 1 && style.borderBottomLeftRadius === '0px' && style.borderTopLeftRadius === '20px'
        ? 'bottom sheet'
        : style.borderBottomLeftRadius === '20px' && Math.abs(d.top - (innerHeight - d.bottom)) < 1
          ? 'centred card'
          : 'other';
    const rowStacked = Math.abs(rect('#f-date').left - rect('#f-party').left) < 1;
    dlg.close();
    return {
      rail: tabs.width === 104 && tabs.left === 0 && tabs.top === 60,
      bottomBar: Math.abs(tabs.bottom - innerHeight) < 1 && tabs.width === innerWidth,
      bodyBottom: getComputedStyle(document.body).paddingBottom,
      perRow,
      sheet,
      installLabel,
      rowStacked,
      markPaidBelow: xp ? markPaidBelow : null,
      sideScroll: document.documentElement.scrollWidth > innerWidth,
    };
  });
}

test('the layout follows the width at each breakpoint', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 900, height: 800 } });
  await seed(page, {
    entries: [entry({ id: 'x', type: 'in', status: 'expected', note: 'a very long note '.repeat(20) }), entry({ note: 'x'.repeat(300) })],
  });
  await page.evaluate(() => (document.querySelector('#install-btn').hidden = false));
  // [width, side rail, cards per row, dialog, Install label shown, row2 stacked, Mark paid below]
  const cases = [
    [360, false, 2, 'bottom sheet', false, true, true],
    [400, false, 2, 'bottom sheet', false, false, true],
    [401, false, 2, 'bottom sheet', true, false, true],
    [619, false, 2, 'bottom sheet', true, false, true],
    [620, false, 3, 'bottom sheet', true, false, true],
    [639, false, 3, 'bottom sheet', true, false, true],
    [640, false, 3, 'centred card', true, false, true],
    [641, false, 3, 'centred card', true, false, false],
    [899, false, 3, 'centred card', true, false, false],
    [900, true, 3, 'centred card', true, false, false],
  ];
  for (const [width, rail, perRow, sheet, installLabel, rowStacked, markPaidBelow] of cases) {
    await page.setViewportSize({ width, height: 800 });
    const m = await measure(page);
    assert.deepEqual(
      m,
      {
        rail,
        bottomBar: !rail,
        bodyBottom: rail ? '0px' : '64px',
        perRow,
        sheet,
        installLabel,
        rowStacked,
        markPaidBelow,
        sideScroll: false,
      },
      `at ${width} px`,
    );
  }
  assert.deepEqual(errors, []);
});

test('the hidden attribute wins over display rules of classes', async () => {
  const { page, errors } = await suite.open();
  const shown = await page.evaluate(() => {
    // A browser tab shows the Install button; hide it again to test the rule.
    document.querySelector('#install-btn').hidden = true;
    return ['#f-khata-wrap', '#install-desktop', '#install-btn', '#lock', '#toast', '#view-month'].map(
      (sel) => getComputedStyle(document.querySelector(sel)).display,
    );
  });
  assert.deepEqual(shown, Array(6).fill('none'));
  assert.deepEqual(errors, []);
});

const LIGHT_BG = 'rgb(243, 248, 246)';
const DARK_BG = 'rgb(6, 23, 20)';

test('the theme setting forces light or dark, and "system" follows the system scheme live', async () => {
  // [theme setting, system scheme, page background]
  const cases = [
    ['system', 'light', LIGHT_BG],
    ['system', 'dark', DARK_BG],
    ['light', 'dark', LIGHT_BG],
    ['dark', 'light', DARK_BG],
    ['light', 'light', LIGHT_BG],
    ['dark', 'dark', DARK_BG],
  ];
  for (const [theme, scheme, bg] of cases) {
    const { page, context, errors } = await suite.open({ colorScheme: scheme });
    await seed(page, {
      settings: { theme },
      entries: Array.from({ length: 15 }, (_, i) => entry({ id: `p${i}`, date: '2020-01-01' })),
    });
    const look = () =>
      page.evaluate(() => ({
        bg: getComputedStyle(document.body).backgroundColor,
        banner: getComputedStyle(document.querySelector('.banner:not(.acct)')).backgroundColor,
      }));
    // the backup banner keeps its light gold in every theme
    assert.deepEqual(await look(), { bg, banner: 'rgb(251, 241, 220)' }, `${theme} in a ${scheme} system`);
    if (theme === 'system') {
      const other = scheme === 'light' ? 'dark' : 'light';
      await page.emulateMedia({ colorScheme: other });
      assert.equal((await look()).bg, other === 'dark' ? DARK_BG : LIGHT_BG, `system switched to ${other}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('at 390 px a wrapped button keeps room above and below its label, and the dark "+ New" chip reads like a link', async () => {
  const { page, errors } = await suite.open({ viewport: { width: 390, height: 844 } });
  await page.click('.tabs [data-view="more"]');
  const desktop = await page.$eval('#view-more a[href="download/"]', (a) => {
    const text = document.createRange();
    text.selectNodeContents(a);
    const lines = text.getClientRects().length;
    const box = a.getBoundingClientRect();
    const label = text.getBoundingClientRect();
    return { lines, above: label.top - box.top, below: box.bottom - label.bottom };
  });
  assert.ok(desktop.lines >= 2 && desktop.above >= 8 && desktop.below >= 8, JSON.stringify(desktop));

  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await page.click('.tabs [data-view="day"]');
  await page.click('[data-action="add-out"]');
  const chip = await page.$eval('#f-cats .chip.add', (el) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const link = document.createElement('a');
    document.body.append(link);
    const linkColour = getComputedStyle(link).color;
    link.remove();
    const style = getComputedStyle(el);
    const [hi, lo] = [lum(style.color), lum(style.backgroundColor)].sort((a, b) => b - a);
    return { sameAsLink: style.color === linkColour, contrast: (hi + 0.05) / (lo + 0.05) };
  });
  assert.equal(chip.sameAsLink, true);
  assert.ok(chip.contrast >= 4.5, `contrast ${chip.contrast}`);
  assert.deepEqual(errors, []);
});
