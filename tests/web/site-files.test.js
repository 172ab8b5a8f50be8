// Checks of the site files against each other: a shell file missing from the folder fails the
// worker's whole install, an image whose pixels differ from the manifest's "sizes" is dropped by
// browsers, and the release number and the site's address each live in two files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../../web/', import.meta.url));
const read = (name) => readFileSync(join(WEB, name), 'utf8');
const worker = read('sw.js');

/** Width and height of a PNG file, from its header. */
function pngSize(name) {
  const bytes = readFileSync(join(WEB, name));
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${name} is a PNG file`);
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
}

test('every file of the worker\'s shell is in the page\'s folder', () => {
  const shell = JSON.parse(worker.match(/const SHELL = (\[[^\]]*\]);/)[1].replace(/'/g, '"').replace(/,\s*\]/, ']'));
  assert.equal(shell.length, 16);
  for (const url of shell) {
    const file = url === './' ? 'index.html' : url.slice(2);
    assert.ok(existsSync(join(WEB, file)), `${url} exists`);
  }
});

test('version.json names the release of the worker', () => {
  const version = worker.match(/const VERSION = '([^']+)';/)[1];
  assert.equal(read('version.json'), `{ "version": "${version}" }\n`);
});

test('the manifest\'s icons and screenshots exist at the sizes it gives', () => {
  const manifest = JSON.parse(read('manifest.webmanifest'));
  const images = [...manifest.icons, ...manifest.screenshots, ...manifest.shortcuts.flatMap((s) => s.icons)];
  assert.equal(images.length, 8);
  for (const { src, sizes, type } of images) {
    if (type === 'image/svg+xml') assert.ok(existsSync(join(WEB, src)), src);
    else assert.equal(pngSize(src), sizes, src);
  }
  // The page's other icons.
  assert.equal(pngSize('icons/apple-touch-icon.png'), '180x180');
  assert.equal(pngSize('icons/favicon-32.png'), '32x32');
});

test('robots.txt points at the sitemap, and both name the same site', () => {
  const robots = read('robots.txt').split('\n');
  assert.deepEqual(robots.slice(0, 3), ['User-agent: *', 'Allow: /', 'Disallow: /api/']);
  assert.equal(robots.length, 5); // four lines, each ended by a line feed
  const sitemapUrl = new URL(robots[3].replace(/^Sitemap: /, ''));
  assert.equal(sitemapUrl.pathname, '/sitemap.xml');
  const locs = [...read('sitemap.xml').matchAll(/<loc>([^<]+)<\/loc>/g)].map((m) => m[1]);
  assert.deepEqual(locs, [`${sitemapUrl.origin}/`, `${sitemapUrl.origin}/download/`]);
  assert.match(read('sitemap.xml'), /^<\?xml version="1\.0" encoding="UTF-8"\?>\n<urlset xmlns="http:\/\/www\.sitemaps\.org\/schemas\/sitemap\/0\.9">/);
});
