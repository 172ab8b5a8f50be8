// Unit tests of the install module's detection: system and browser from real user-agent texts,
// the install sheet chosen for each, and whether the page counts as running installed.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { installSteps, isStandalone, platformOf } from '../../web/js/install.js';

const UA = {
  safariMac:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15',
  safariIphone:
    'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1',
  chromeIphone:
    'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/123.0.6312.52 Mobile/15E148 Safari/604.1',
  edgeIpad:
    'Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 EdgiOS/123.2420.56 Mobile/15E148 Safari/605.1.15',
  firefoxIpod:
    'Mozilla/5.0 (iPod touch; CPU iPhone OS 15_8 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/124.0 Mobile/15E148 Safari/605.1.15',
  chromeAndroid:
    'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36',
  samsungAndroid:
    'Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 Chrome/121.0.0.0 Mobile Safari/537.36',
  firefoxAndroid: 'Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0',
  edgeAndroid:
    'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36 EdgA/124.0.2478.64',
  operaAndroid:
    'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36 OPR/81.1.4292.78446',
  edgeWindows:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0',
  firefoxWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0',
  ie11Windows: 'Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko',
  chromeMac:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  firefoxMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14.4; rv:125.0) Gecko/20100101 Firefox/125.0',
  chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  operaLinux:
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 OPR/110.0.0.0',
  firefoxLinux: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0',
  epiphanyLinux:
    'Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15 Epiphany/46.0',
  chromebook:
    'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  curl: 'curl/8.5.0',
};

/** Which of the nine install sheets a result is, told apart by title and first step. */
function sheetOf({ title, steps }) {
  const first = steps[0];
  if (title === 'Add to Home Screen') return first.includes('at the bottom (iPad: top right)') ? 1 : 2;
  if (title === 'Install on Android') {
    if (first.startsWith('Tap the menu <svg')) return 3;
    if (first.startsWith('Tap the menu (\u2630)')) return 4;
    if (first.startsWith('Tap the browser menu <svg')) return 5;
  }
  if (title === 'Add to Dock') return 6;
  if (title === 'Get the desktop app') return 7;
  if (title === 'Install Dayfold' && first.startsWith('Click the install icon')) return 8;
  if (title === 'Install Dayfold' && first.startsWith('Open your browser menu')) return 9;
  return 0;
}

describe('system, browser and install sheet from the user-agent text', () => {
  const cases = [
    // [name, user agent, navigator.platform, touch points, os, browser, desktop, sheet, desktop block]
    ['iPad that says Macintosh, with touch', UA.safariMac, 'MacIntel', 5, 'ios', 'safari', false, 1, false],
    ['Safari on a Mac (no touch)', UA.safariMac, 'MacIntel', 0, 'mac', 'safari', true, 6, true],
    ['a Mac with one touch point is still a Mac', UA.safariMac, 'MacIntel', 1, 'mac', 'safari', true, 6, true],
    ['Safari on iPhone', UA.safariIphone, 'iPhone', 5, 'ios', 'safari', false, 1, false],
    ['Chrome on iPhone', UA.chromeIphone, 'iPhone', 5, 'ios', 'chrome', false, 2, false],
    ['Edge on iPad', UA.edgeIpad, 'iPad', 5, 'ios', 'edge', false, 2, false],
    ['Firefox on iPod', UA.firefoxIpod, 'iPhone', 5, 'ios', 'firefox', false, 2, false],
    ['Chrome on Android', UA.chromeAndroid, 'Linux armv81', 5, 'android', 'chrome', false, 5, false],
    ['Samsung Internet (its text holds Chrome/)', UA.samsungAndroid, 'Linux armv81', 5, 'android', 'samsung', false, 4, false],
    ['Firefox on Android', UA.firefoxAndroid, 'Linux armv81', 5, 'android', 'firefox', false, 3, false],
    ['Edge on Android', UA.edgeAndroid, 'Linux armv81', 5, 'android', 'edge', false, 5, false],
    ['Opera on Android', UA.operaAndroid, 'Linux armv81', 5, 'android', 'opera', false, 5, false],
    ['Edge on Windows', UA.edgeWindows, 'Win32', 0, 'windows', 'edge', true, 8, true],
    ['Firefox on Windows', UA.firefoxWindows, 'Win32', 0, 'windows', 'firefox', true, 7, true],
    ['an unknown browser on Windows', UA.ie11Windows, 'Win32', 0, 'windows', 'other', true, 9, true],
    ['Chrome on a Mac', UA.chromeMac, 'MacIntel', 0, 'mac', 'chrome', true, 8, true],
    ['Firefox on a Mac', UA.firefoxMac, 'MacIntel', 0, 'mac', 'firefox', true, 7, true],
    ['Chrome on Linux', UA.chromeLinux, 'Linux x86_64', 0, 'linux', 'chrome', true, 8, true],
    ['Opera on Linux (its text holds Chrome/)', UA.operaLinux, 'Linux x86_64', 0, 'linux', 'opera', true, 8, true],
    ['Firefox on Linux', UA.firefoxLinux, 'Linux x86_64', 0, 'linux', 'firefox', true, 7, true],
    ['a Safari-like browser on Linux', UA.epiphanyLinux, 'Linux x86_64', 0, 'linux', 'safari', true, 9, true],
    ['Chrome on a Chromebook (no "Linux" in the text)', UA.chromebook, 'Linux x86_64', 0, 'other', 'chrome', false, 8, false],
    ['an unrecognised system and browser', UA.curl, '', 0, 'other', 'other', false, 9, false],
  ];
  for (const [name, ua, navPlatform, touch, os, browser, desktop, sheet, block] of cases) {
    test(name, () => {
      const p = platformOf(ua, navPlatform, touch);
      assert.deepEqual(p, { os, browser, desktop });
      const steps = installSteps(p);
      assert.equal(sheetOf(steps), sheet);
      assert.equal(Boolean(steps.desktop), block);
    });
  }

  test('"Android" is found in any letter case', () => {
    assert.equal(platformOf('Mozilla/5.0 (Linux; U; android 2.3.6) Version/4.0 Mobile Safari/533.1').os, 'android');
  });
});

describe('install sheets', () => {
  test('the icons stand in the steps with the spaces around them', () => {
    const ios = installSteps({ os: 'ios', browser: 'safari', desktop: false }).steps[0];
    assert.match(ios, /^Tap the <b>Share<\/b> button <svg class="ii"[^>]*aria-hidden="true"[^]*<\/svg> at the bottom/);
    const chrome = installSteps({ os: 'windows', browser: 'chrome', desktop: true }).steps[1];
    assert.match(chrome, /^or open the browser menu <svg class="ii"[^]*<\/svg> \u2192 <b>Cast, save and share<\/b>/);
  });

  test('the Mac sheet\'s first step has no final full stop', () => {
    assert.equal(installSteps({ os: 'mac', browser: 'safari', desktop: true }).steps[0], 'In the menu bar choose <b>File \u2192 Add to Dock\u2026</b>');
  });
});

describe('running installed', () => {
  const saved = {
    matchMedia: Object.getOwnPropertyDescriptor(globalThis, 'matchMedia'),
    navigator: Object.getOwnPropertyDescriptor(globalThis, 'navigator'),
    window: Object.getOwnPropertyDescriptor(globalThis, 'window'),
  };
  afterEach(() => {
    for (const [key, desc] of Object.entries(saved)) {
      if (desc) Object.defineProperty(globalThis, key, desc);
      else delete globalThis[key];
    }
  });

  /** Pretends to be a browser showing the page in `mode`, with iOS's `standalone` flag and a host object. */
  function pretend({ mode = 'browser', standalone, host = false }) {
    const define = (key, value) => Object.defineProperty(globalThis, key, { value, configurable: true, writable: true });
    define('matchMedia', (query) => ({ matches: query === `(display-mode: ${mode})` }));
    define('navigator', standalone === undefined ? {} : { standalone });
    define('window', host ? { desktopHost: {} } : {});
  }

  const cases = [
    // [display mode, navigator.standalone, desktop host, installed]
    ['browser', undefined, false, false],
    ['standalone', undefined, false, true],
    ['window-controls-overlay', undefined, false, true],
    ['minimal-ui', undefined, false, true],
    ['fullscreen', undefined, false, false],
    ['browser', true, false, true],
    ['browser', false, false, false],
    ['browser', 'yes', false, false],
    ['browser', undefined, true, true],
  ];
  for (const [mode, standalone, host, installed] of cases) {
    test(`display ${mode}, navigator.standalone ${standalone}, ${host ? 'in' : 'outside'} the desktop program: ${installed ? 'installed' : 'a browser tab'}`, () => {
      pretend({ mode, standalone, host });
      assert.equal(isStandalone(), installed);
    });
  }
});
