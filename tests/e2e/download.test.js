// The download page in Chromium, served by dayfold-server: as committed (its markers unfilled)
// with no release published and with one published into a releases folder the way
// scripts/publish lays it out, and as publishing fills it. A visitor never sees a marker and
// is offered only downloads that are there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, newPage, REPO, startServer } from './harness.js';

const VERSION = '2.3.4';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';

let browser;
const temps = [];
const servers = [];
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const server of servers) await server.stop();
  for (const dir of temps) rmSync(dir, { recursive: true, force: true });
});

function tempDir(what) {
  const dir = mkdtempSync(join(tmpdir(), `dayfold-${what}-`));
  temps.push(dir);
  return dir;
}

async function serve(options) {
  const server = await startServer(options);
  servers.push(server);
  return server;
}

/**
 * A releases folder as scripts/publish leaves it (feed, update package and its signature,
 * the Debian package), plus the installers named in `more`.
 */
function releasesFolder(more = []) {
  const dir = tempDir('releases');
  const zip = `dayfold-${VERSION}-linux-x86_64.zip`;
  const feed = {
    version: VERSION,
    notes: '',
    pub_date: '2026-01-05T10:00:00Z',
    platforms: { 'linux-x86_64-zip': { url: `https://dayfold.example/desktop/${zip}`, signature: 'c2lnbmF0dXJl' } },
  };
  writeFileSync(join(dir, 'latest.json'), JSON.stringify(feed, null, 2));
  writeFileSync(join(dir, zip), 'PK zip');
  writeFileSync(join(dir, `${zip}.minisig`), 'untrusted comment: signature');
  for (const name of ['Dayfold-linux.deb', ...more]) writeFileSync(join(dir, name), `package ${name}`);
  return dir;
}

/** A copy of the page's folder with the download page filled as publishing fills it. */
function publishedWeb() {
  const dir = tempDir('web');
  cpSync(join(REPO, 'web'), dir, { recursive: true });
  const page = join(dir, 'download/index.html');
  writeFileSync(page, readFileSync(page, 'utf8').replaceAll('{{VERSION}}', VERSION).replaceAll('{{MSI}}', ''));
  return dir;
}

/** The download page of `server`, with dl.js blocked when `script` is false. */
async function openDownload(server, { script = true } = {}) {
  const { context, page, errors } = await newPage(browser, null, { userAgent: LINUX_UA, viewport: { width: 390, height: 844 } });
  if (!script) await context.route('**/download/dl.js', (route) => route.abort());
  await page.goto(server.url + 'download/');
  return { context, page, errors };
}

/** What the visitor sees of the desktop section: version note, release line, downloads per card. */
function shown(page) {
  return page.evaluate(() => {
    const section = document.querySelector('#desktop');
    const seen = (el) => !!el && el.checkVisibility();
    return {
      markers: document.body.innerText.includes('{{'),
      version: seen(section.querySelector('h2 small')) ? section.querySelector('h2 small').innerText : null,
      note: seen(section.querySelector('.release-note')) ? section.querySelector('.release-note').innerText : null,
      cards: Object.fromEntries(
        [...section.querySelectorAll('[data-os]')].map((card) => [
          card.dataset.os,
          [...card.querySelectorAll('a')].filter(seen).map((a) => `${a.textContent.trim()} ${a.getAttribute('href')}`)
            .concat([...card.querySelectorAll(':scope > p')].filter(seen).map((p) => p.innerText).slice(1)),
        ]),
      ),
    };
  });
}

const NOTHING_OFFERED = { mac: [], windows: [], linux: [] };

test('with no release published the page says so, shows no marker and offers no download', async () => {
  const server = await serve();
  const { context, page, errors } = await openDownload(server);
  await page.waitForSelector('#desktop .release-note:not([hidden])');
  assert.deepEqual(await shown(page), {
    markers: false,
    version: null,
    note: 'No desktop release has been published yet. Meanwhile open the web app: it works offline and installs from your browser.',
    cards: NOTHING_OFFERED,
  });
  assert.equal(await page.getAttribute('footer a', 'href'), 'https://dayfold.example/');
  await page.screenshot({ path: join(tmpdir(), 'dayfold-download-none.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a release in the releases folder shows its version and only the downloads that are there', async () => {
  const server = await serve({ releases: releasesFolder(['Dayfold-windows.msi']) });
  const { context, page, errors } = await openDownload(server);
  await page.waitForSelector('#desktop h2 small', { state: 'visible' });
  const seen = await shown(page);
  assert.deepEqual(seen, {
    markers: false,
    version: `version ${VERSION}`,
    note: null,
    cards: {
      mac: ['No download for this system yet.'],
      windows: ['Download .msi ../desktop/Dayfold-windows.msi'],
      linux: ['.deb ../desktop/Dayfold-linux.deb'],
    },
  });
  for (const href of [...seen.cards.windows, ...seen.cards.linux].map((d) => d.split(' ').pop())) {
    const res = await fetch(new URL(href, server.url + 'download/'));
    assert.equal(res.status, 200, href);
  }
  await page.screenshot({ path: join(tmpdir(), 'dayfold-download-release.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});

test('before its script runs, or without it, the page shows no marker and no unchecked download', async () => {
  const server = await serve({ releases: releasesFolder() });
  const { context, page } = await openDownload(server, { script: false });
  await page.waitForLoadState('load');
  assert.deepEqual(await shown(page), { markers: false, version: null, note: null, cards: NOTHING_OFFERED });
  await context.close();
});

test('the page as publishing fills it shows its version at once and drops downloads that are not there', async () => {
  const server = await serve({ web: publishedWeb(), releases: releasesFolder() });

  const bare = await openDownload(server, { script: false });
  await bare.page.waitForLoadState('load');
  assert.deepEqual(await shown(bare.page), {
    markers: false,
    version: `version ${VERSION}`,
    note: null,
    cards: {
      mac: ['Download .dmg ../desktop/Dayfold-mac.dmg'],
      windows: ['Download .exe ../desktop/Dayfold-windows-setup.exe'],
      linux: ['AppImage ../desktop/Dayfold-linux.AppImage', '.deb ../desktop/Dayfold-linux.deb'],
    },
  });
  await bare.context.close();

  const { context, page, errors } = await openDownload(server);
  await page.waitForFunction(() => !document.querySelector('#desktop a[href$=".dmg"]'));
  assert.deepEqual(await shown(page), {
    markers: false,
    version: `version ${VERSION}`,
    note: null,
    cards: {
      mac: ['No download for this system yet.'],
      windows: ['No download for this system yet.'],
      linux: ['.deb ../desktop/Dayfold-linux.deb'],
    },
  });
  assert.deepEqual(errors, []);
  await context.close();
});
