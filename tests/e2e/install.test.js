// Browser tests of the install route: the header's Install button with the browser's one-tap
// prompt and with the steps sheet for this device, and the download page's "Your device" card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, waitUntil } from './harness.js';
import { ledgerSuite } from './ledger-fixture.js';

const UA = {
  chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  safariMac:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15',
  firefoxWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0',
  edgeWindows:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0',
  chromebook:
    'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  chromeAndroid:
    'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36',
  unknown: 'Mozilla/5.0 (Plan 9; rv:1.0) Gecko Abaco/2.0',
};

// The shared server and browser of this file.
const suite = ledgerSuite(before, after);

/**
 * A page whose browser reports `ua`, `navPlatform` and `touchPoints` from its first script on
 * (as the device itself would), opened at `path`.
 */
async function openAs(path, { ua, navPlatform = '', touchPoints = 0 }) {
  const { context, page, errors } = await newPage(suite.browser, null);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setUserAgentOverride', { userAgent: ua, platform: navPlatform });
  if (touchPoints) await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: touchPoints });
  await page.goto(suite.server.url + path);
  return { context, page, errors };
}

const started = (page) => waitUntil(page, async () => (await import('/js/app.js')).S.book?.id === 'book-personal');

const sheet = (page) =>
  page.evaluate(() => ({
    open: document.querySelector('#install-dlg').open,
    title: document.querySelector('#install-title').textContent,
    steps: document.querySelectorAll('#install-steps li').length,
    desktop: !document.querySelector('#install-desktop').hidden,
  }));

test('the Install button shows the kept one-tap prompt once, stays after the install, and the next tap opens the steps', async () => {
  const { context, page, errors } = await openAs('', { ua: UA.chromeLinux, navPlatform: 'Linux x86_64' });
  try {
    await started(page);
    assert.ok(await page.isVisible('#install-btn'), 'a browser tab shows the button before any prompt');

    // The browser hands over its prompt; a user who accepts it installs the app.
    const cancelled = await page.evaluate(() => {
      window.prompts = 0;
      const ev = new Event('beforeinstallprompt', { cancelable: true });
      ev.prompt = () => {
        window.prompts += 1;
        return Promise.resolve();
      };
      ev.userChoice = Promise.resolve({ outcome: 'accepted', platform: 'web' });
      window.dispatchEvent(ev);
      return ev.defaultPrevented;
    });
    assert.equal(cancelled, true, "the browser's own banner stays away");
    await page.click('#install-btn');
    await waitUntil(page, () => window.prompts === 1);
    await page.evaluate(() => window.dispatchEvent(new Event('appinstalled')));
    assert.equal((await sheet(page)).open, false, 'the prompt did the work');
    assert.ok(await page.isVisible('#install-btn'), 'the tab that installed is still a browser tab');

    // The prompt is spent: the next tap opens the steps for Chrome on Linux.
    await page.click('#install-btn');
    await waitUntil(page, () => document.querySelector('#install-dlg').open);
    assert.deepEqual(await sheet(page), { open: true, title: 'Install Dayfold', steps: 3, desktop: true });
    assert.equal(await page.evaluate(() => window.prompts), 1);
    await page.click('#install-dlg button[value="close"] >> text=OK');
    assert.equal((await sheet(page)).open, false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('without a prompt the Install button opens the steps for the device', async () => {
  const cases = [
    // [device, navigator.platform, touch points, title, steps, desktop block]
    ['iPad that says Macintosh', UA.safariMac, 'MacIntel', 5, 'Add to Home Screen', 3, false],
    ['Safari on a Mac', UA.safariMac, 'MacIntel', 0, 'Add to Dock', 2, true],
    ['Firefox on Windows', UA.firefoxWindows, 'Win32', 0, 'Get the desktop app', 2, true],
    ['Chrome on a Chromebook', UA.chromebook, 'Linux x86_64', 0, 'Install Dayfold', 3, false],
    ['Chrome on Android', UA.chromeAndroid, 'Linux armv81', 5, 'Install on Android', 2, false],
  ];
  for (const [device, ua, navPlatform, touchPoints, title, steps, desktop] of cases) {
    const { context, page, errors } = await openAs('', { ua, navPlatform, touchPoints });
    try {
      await started(page);
      await page.click('#install-btn');
      await waitUntil(page, () => document.querySelector('#install-dlg').open);
      assert.deepEqual(await sheet(page), { open: true, title, steps, desktop }, device);
      // The share and menu icons sit in the text of a step, 1.3 times its letters' size.
      const icons = await page.$$eval('#install-steps svg', (list) =>
        list.map((svg) => svg.getBoundingClientRect().width / parseFloat(getComputedStyle(svg.closest('li')).fontSize)),
      );
      assert.ok(icons.every((em) => Math.abs(em - 1.3) < 0.01), `${device}: inline icons of 1.3 em, got ${icons}`);
      assert.deepEqual(errors, [], device);
    } finally {
      await context.close();
    }
  }
});

test('the download page marks the visitor\'s own system as "Your device"', async () => {
  const cases = [
    // [device, navigator.platform, touch points, marked card or null]
    ['iPad that says Macintosh', UA.safariMac, 'MacIntel', 5, 'ios'],
    ['Safari on a Mac', UA.safariMac, 'MacIntel', 0, 'mac'],
    ['Edge on Windows', UA.edgeWindows, 'Win32', 0, 'windows'],
    ['Chrome on Android', UA.chromeAndroid, 'Linux armv81', 5, 'android'],
    ['Chrome on Linux', UA.chromeLinux, 'Linux x86_64', 0, 'linux'],
    ['an unrecognised system', UA.unknown, '', 0, null],
  ];
  for (const [device, ua, navPlatform, touchPoints, marked] of cases) {
    const { context, page, errors } = await openAs('download/', { ua, navPlatform, touchPoints });
    try {
      const rec = await page.evaluate(() =>
        [...document.querySelectorAll('.card.rec')].map((card) => ({
          os: card.dataset.os,
          tags: [...card.querySelectorAll('h3 .rec-tag')].map((t) => t.textContent),
        })),
      );
      assert.deepEqual(rec, marked ? [{ os: marked, tags: ['Your device'] }] : [], device);
      assert.deepEqual(errors, [], device);
    } finally {
      await context.close();
    }
  }
});
