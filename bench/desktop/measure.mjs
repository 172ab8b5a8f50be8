// Measures the desktop program and Chromium's --app mode on the same page, in one run.
// Start: from spawning the process to the page's DOMContentLoaded (every module script of
// the page has been evaluated by then), read from the page's own clock. Memory: peak of the
// summed proportional set size (PSS) of the whole process tree, sampled every 50 ms, and
// the sum of each process's own peak RSS (VmHWM).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const BUILD = process.env.BUILD_DIR || path.join(ROOT, 'build-desktop');
const SERVER = process.env.SERVER || path.join(ROOT, 'build/server/dayfold-server');
const RUNS = Number(process.env.RUNS || 5);
const SETTLE_MS = 1500;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dayfold-bench-'));

function descendants(pid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return all;
}

function kb(file, field) {
  try {
    const m = fs.readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// Samples the tree until stopped; answers the peak PSS sum and the summed VmHWM peaks.
function sampleMemory(pid) {
  let peakPss = 0;
  const hwm = new Map();
  let running = true;
  const loop = (async () => {
    while (running) {
      let pss = 0;
      for (const p of descendants(pid)) {
        pss += kb(`/proc/${p}/smaps_rollup`, 'Pss');
        hwm.set(p, Math.max(hwm.get(p) || 0, kb(`/proc/${p}/status`, 'VmHWM')));
      }
      peakPss = Math.max(peakPss, pss);
      await sleep(50);
    }
  })();
  return async () => {
    running = false;
    await loop;
    return { pssMiB: peakPss / 1024, hwmMiB: [...hwm.values()].reduce((a, b) => a + b, 0) / 1024,
             processes: hwm.size };
  };
}

async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
  });
  return { xvfb, display: `:${display}` };
}

function lineReader(stream) {
  let buffer = '';
  const waiting = [];
  stream.on('data', (d) => {
    buffer += d;
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, i);
      buffer = buffer.slice(i + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  return () => new Promise((resolve) => waiting.push(resolve));
}

const DCL = `return performance.timeOrigin +
  performance.getEntriesByType('navigation')[0].domContentLoadedEventStart;`;

async function runDayfold(env) {
  const t0 = performance.timeOrigin + performance.now();
  const probe = spawn(path.join(BUILD, 'desktop/tests/dayfold-gui-probe'), [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const stop = sampleMemory(probe.pid);
  const next = lineReader(probe.stdout);
  const ask = (line) => { const r = next(); probe.stdin.write(line + '\n'); return r; };
  await ask('wait-page');
  const loaded = (await ask('eval ' + JSON.stringify(DCL))).value;
  await sleep(SETTLE_MS);
  const memory = await stop();
  await ask('close');
  await new Promise((r) => probe.on('exit', r));
  return { startMs: loaded - t0, ...memory };
}

async function runChromium(env, url, profile) {
  const t0 = performance.timeOrigin + performance.now();
  const proc = spawn('/usr/bin/chromium', [
    `--app=${url}`, `--user-data-dir=${profile}`, '--remote-debugging-port=0', '--no-sandbox',
    '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--password-store=basic', '--window-size=1100,760'], { env, stdio: 'ignore' });
  const stop = sampleMemory(proc.pid);
  const portFile = path.join(profile, 'DevToolsActivePort');
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').includes('\n')) await sleep(20);
  const port = fs.readFileSync(portFile, 'utf8').split('\n')[0];
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  let page;
  while (!(page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)))) await sleep(20);
  await page.waitForLoadState('domcontentloaded');
  const loaded = await page.evaluate(`(() => { ${DCL} })()`);
  await sleep(SETTLE_MS);
  const memory = await stop();
  await browser.close().catch(() => {});
  proc.kill('SIGTERM');
  await new Promise((r) => proc.on('exit', r));
  fs.rmSync(portFile, { force: true });
  return { startMs: loaded - t0, ...memory };
}

function sizes() {
  const bin = path.join(BUILD, 'dayfold');
  const stripped = path.join(tmp, 'dayfold-stripped');
  execFileSync('strip', ['-o', stripped, bin]);
  const nm = execFileSync('nm', ['-S', '-C', bin], { encoding: 'utf8' });
  const blob = nm.split('\n').find((l) => l.includes('kEmbeddedBlob'));
  const assets = blob ? parseInt(blob.trim().split(/\s+/)[1], 16) : 0;
  const total = fs.statSync(stripped).size;
  return { total, assets, without: total - assets };
}

async function main() {
  const { xvfb, display } = await startXvfb();
  const home = (name) => {
    const dir = path.join(tmp, name);
    for (const d of ['home', 'config', 'data', 'cache', 'runtime']) fs.mkdirSync(path.join(dir, d), { recursive: true, mode: 0o700 });
    return { HOME: `${dir}/home`, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
             XDG_CACHE_HOME: `${dir}/cache`, XDG_RUNTIME_DIR: `${dir}/runtime` };
  };
  const base = { PATH: process.env.PATH, DISPLAY: display, NO_AT_BRIDGE: '1' };
  const server = spawn(SERVER, ['--listen', '127.0.0.1:0', '--web', path.join(ROOT, 'web'), '--data', path.join(tmp, 'server-data')], { stdio: ['ignore', 'ignore', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    server.stderr.on('data', (d) => { text += d; const m = text.match(/listening on (http:\/\/\S+)/); if (m) resolve(m[1]); });
    server.on('exit', () => reject(new Error('dayfold-server did not start: ' + text)));
  });

  const results = { dayfold: [], chromium: [] };
  const dayfoldEnv = { ...base, ...home('dayfold'), DAYFOLD_NO_UPDATES: '' };
  const chromiumEnv = { ...base, ...home('chromium') };
  const profile = path.join(tmp, 'chromium-profile');
  await runDayfold(dayfoldEnv);  // first start creates the profile; not counted
  await runChromium(chromiumEnv, url + 'index.html', profile);
  for (let i = 0; i < RUNS; i++) {
    results.dayfold.push(await runDayfold(dayfoldEnv));
    results.chromium.push(await runChromium(chromiumEnv, url + 'index.html', profile));
  }
  server.kill();
  xvfb.kill();

  const s = sizes();
  const summary = (rs) => ({
    start: median(rs.map((r) => r.startMs)),
    pss: Math.max(...rs.map((r) => r.pssMiB)),
    hwm: Math.max(...rs.map((r) => r.hwmMiB)),
    procs: Math.max(...rs.map((r) => r.processes)),
  });
  const d = summary(results.dayfold);
  const c = summary(results.chromium);
  const f = (x) => x.toFixed(1);
  console.log(`dayfold binary (stripped): ${(s.total / 1024).toFixed(0)} KiB with assets, ` +
              `${(s.without / 1024).toFixed(0)} KiB without (minus the ${(s.assets / 1024).toFixed(0)} KiB Brotli asset blob); goal < 1024 KiB`);
  console.log(`runs: ${RUNS} each, after one untimed first start per program`);
  console.log(`                          dayfold   chromium --app   ratio`);
  console.log(`start to DOMContentLoaded ${f(d.start).padStart(7)} ms ${f(c.start).padStart(10)} ms   ${(d.start / c.start).toFixed(2)}`);
  console.log(`peak PSS, process tree    ${f(d.pss).padStart(7)} MiB${f(c.pss).padStart(10)} MiB  ${(d.pss / c.pss).toFixed(2)}`);
  console.log(`sum of peak RSS (VmHWM)   ${f(d.hwm).padStart(7)} MiB${f(c.hwm).padStart(10)} MiB  ${(d.hwm / c.hwm).toFixed(2)}`);
  console.log(`processes                 ${String(d.procs).padStart(7)}    ${String(c.procs).padStart(10)}`);
  console.log(`start runs (ms): dayfold ${results.dayfold.map((r) => f(r.startMs)).join(' ')} | chromium ${results.chromium.map((r) => f(r.startMs)).join(' ')}`);
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
