// What a user sees when they start the desktop program, next to the same page in Chromium's
// --app mode and in a bare WebKitGTK window (the engine with nothing of ours around it).
// Nothing in any of the three programs is instrumented: a watcher outside them grabs the
// screen of a dedicated Xvfb (as large as the window, so the window fills it) every few
// milliseconds and notes each change. From spawning the process:
//   first paint       the first frame in which the page is drawn: more than 1% of the screen
//                     differs from its centre (an empty screen, a mapped but undrawn window
//                     or a window frame alone is not; Chromium's warning bar about
//                     --no-sandbox is switched off with --test-type so that it cannot count);
//   visually complete the first frame equal to the final one. The final frame is the screen
//                     once it has stayed unchanged for SETTLE_MS, taken while the program
//                     and the watcher both still run (the program is ended only afterwards).
// Warm start: every program starts once untimed first, so its profile exists and every file
// it reads is in the page cache; each timed run reuses that profile. Rounds alternate which
// program starts first. Memory: the settled proportional set size (PSS), summed over all the
// program's processes (its process tree and its session), MEMORY_AFTER_MS after visually
// complete. Chromium runs with the web view's GPU setting: no GPU, drawn and composited by the
// CPU (the desktop program's web view never uses hardware acceleration). Each goal is printed
// as met or missed; the exit status is non-zero only when the benchmark could not run.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const ROOT = path.resolve(HERE, '../..');
const BUILD = process.env.BUILD_DIR || path.join(ROOT, 'build-desktop');
const SERVER = process.env.SERVER || path.join(ROOT, 'build/server/dayfold-server');
const RUNS = Number(process.env.RUNS || 5);
const SETTLE_MS = 2000;
const MEMORY_AFTER_MS = 5000;
const SIZE_GOAL_BYTES = 1_000_000; // the program without its embedded page: under 1 MB
const PATIENCE_MS = 30000;
const WIDTH = 1100;
const HEIGHT = 760;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dayfold-bench-'));

// Every process of a program started in a session of its own (`pid` leads it) with a home
// folder of its own (`home`): its descendants, the processes of its session, and those that
// left both (Chromium's crash handlers start sessions of their own under init) but still
// carry its home folder in their environment.
function processesOf(pid, home) {
  const children = new Map();
  const others = [];
  const marker = `\0HOME=${home}\0`;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
      if (Number(fields[3]) === pid || `\0${fs.readFileSync(`/proc/${name}/environ`, 'latin1')}`.includes(marker)) {
        others.push(Number(name));
      }
    } catch { /* gone, or not ours to read */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return [...new Set([...all, ...others])];
}

function kb(file, field) {
  try {
    const m = fs.readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// The PSS of all the program's processes now (pages shared between them counted once).
function memoryNow(pid, home) {
  const pids = processesOf(pid, home);
  const pss = pids.reduce((sum, p) => sum + kb(`/proc/${p}/smaps_rollup`, 'Pss'), 0);
  return { pssMiB: pss / 1024, processes: pids.length };
}

// Ends the program and whatever of it is left, and waits until every process is gone.
async function stopProgram(proc, home) {
  const pids = processesOf(proc.pid, home);
  const exited = proc.exitCode !== null || proc.signalCode !== null ? Promise.resolve()
    : new Promise((r) => proc.on('exit', r));
  proc.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  for (let i = 0; i < 50 && pids.some((p) => fs.existsSync(`/proc/${p}`)); i++) await sleep(100);
  for (const p of pids) {
    try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
  }
  await exited;
}

async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-br',
    '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
  });
  return { xvfb, display: `:${display}` };
}

// The screen watcher, retried a few times (a busy X server can refuse a connection now and
// then); answers the changes seen so far and a way to stop it.
async function watchScreen(display) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startWatcher(display);
    } catch (e) {
      if (attempt === 5) throw e;
      await sleep(200);
    }
  }
}

async function startWatcher(display) {
  const watcher = spawn(path.join(tmp, 'pixels'), [], { env: { DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  const changes = [];
  let buffer = '';
  watcher.stdout.on('data', (d) => {
    buffer += d;
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      const [at, hash, drawn] = buffer.slice(0, i).split(' ');
      buffer = buffer.slice(i + 1);
      changes.push({ at: Number(at), hash, drawn: drawn === '1' });
    }
  });
  const exited = new Promise((r) => watcher.on('exit', r));
  while (!changes.length) {
    if (await Promise.race([exited.then(() => true), sleep(5).then(() => false)])) {
      throw new Error('the screen watcher could not start');
    }
  }
  return { changes, stop: () => watcher.kill('SIGKILL') };
}

async function timeStart(display, command, args, env) {
  const name = path.basename(command);
  const screen = await watchScreen(display);
  for (let i = 0; i < 40 && screen.changes.at(-1).drawn; i++) await sleep(50);
  if (screen.changes.at(-1).drawn) {
    screen.stop();
    throw new Error('the screen is not empty before the start');
  }
  const t0 = now();
  // A session of its own, so that every process of the program can be found and ended.
  const proc = spawn(command, args, { env, stdio: 'ignore', detached: true });
  try {
    const running = () => proc.exitCode === null && proc.signalCode === null;
    const started = Date.now();
    while (Date.now() - started < PATIENCE_MS && running()) {
      await sleep(50);
      const last = screen.changes.at(-1);
      const painted = screen.changes.some((c) => c.at >= t0 && c.drawn);
      if (painted && now() - last.at >= SETTLE_MS) break;
    }
    // The final frame, taken now: the program still shows its window and the watcher still runs.
    const final = screen.changes.at(-1);
    if (!running()) throw new Error(`${name} ended during its start`);
    const seen = screen.changes.filter((c) => c.at >= t0);
    const first = seen.find((c) => c.drawn);
    if (!first) throw new Error(`${name} painted nothing in ${PATIENCE_MS} ms`);
    if (!final.drawn) throw new Error(`${name}'s screen was empty at the end of its start`);
    const settled = now() - final.at >= SETTLE_MS;
    const complete = seen.find((c) => c.hash === final.hash) ?? final;
    await sleep(Math.max(0, complete.at + MEMORY_AFTER_MS - now()));
    if (!running()) throw new Error(`${name} ended after its start`);
    const memory = memoryNow(proc.pid, env.HOME);
    return { firstPaint: first.at - t0, visuallyComplete: complete.at - t0, settled, ...memory };
  } finally {
    screen.stop();
    await stopProgram(proc, env.HOME);
  }
}

function sizes() {
  const bin = path.join(BUILD, 'dayfold');
  const stripped = path.join(tmp, 'dayfold-stripped');
  execFileSync('strip', ['-o', stripped, bin]);
  const nm = execFileSync('nm', ['-S', '-C', bin], { encoding: 'utf8' });
  // The page's Brotli blob is the larger of the two embedded blobs (the other: page scripts).
  const assets = Math.max(0, ...nm.split('\n').filter((l) => l.includes('kEmbeddedBlob'))
    .map((l) => parseInt(l.trim().split(/\s+/)[1], 16)));
  const total = fs.statSync(stripped).size;
  return { total, assets, without: total - assets };
}

async function main() {
  execFileSync('cc', ['-O2', '-o', path.join(tmp, 'pixels'), path.join(HERE, 'pixels.c'), '-lX11', '-lXext']);
  const webkitFlags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-o', path.join(tmp, 'bare-webkit'), path.join(HERE, 'bare_webkit.c'), ...webkitFlags]);

  const { xvfb, display } = await startXvfb();
  const home = (name) => {
    const dir = path.join(tmp, name);
    for (const d of ['home', 'config', 'data', 'cache', 'runtime']) fs.mkdirSync(path.join(dir, d), { recursive: true, mode: 0o700 });
    return { HOME: `${dir}/home`, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
             XDG_CACHE_HOME: `${dir}/cache`, XDG_RUNTIME_DIR: `${dir}/runtime` };
  };
  const base = { PATH: process.env.PATH, DISPLAY: display, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' };
  const server = spawn(SERVER, ['--listen', '127.0.0.1:0', '--web', path.join(ROOT, 'web'), '--data', path.join(tmp, 'server-data')], { stdio: ['ignore', 'ignore', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    server.stderr.on('data', (d) => { text += d; const m = text.match(/listening on (http:\/\/\S+)/); if (m) resolve(m[1]); });
    server.on('exit', () => reject(new Error('dayfold-server did not start: ' + text)));
  });
  const page = url + 'index.html';
  const profile = path.join(tmp, 'chromium-profile');
  const programs = {
    dayfold: [path.join(BUILD, 'dayfold'), [], { ...base, ...home('dayfold'), DAYFOLD_NO_UPDATES: '' }],
    chromium: ['/usr/bin/chromium', [`--app=${page}`, `--user-data-dir=${profile}`, '--no-sandbox', '--test-type',
      '--disable-gpu', '--disable-gpu-compositing', '--disable-quic', '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--password-store=basic', '--window-position=0,0', `--window-size=${WIDTH},${HEIGHT}`],
    { ...base, ...home('chromium') }],
    webkit: [path.join(tmp, 'bare-webkit'), [page], { ...base, ...home('webkit') }],
  };
  const results = Object.fromEntries(Object.keys(programs).map((k) => [k, []]));
  xvfb.on('exit', (code, signal) => console.error(`Xvfb ended (${code ?? signal})`));
  for (const [name, [cmd, args, env]] of Object.entries(programs)) {
    const r = await timeStart(display, cmd, args, env);
    console.error(`untimed first start of ${name}: first paint ${r.firstPaint.toFixed(0)} ms`);
  }
  const names = Object.keys(programs);
  for (let i = 0; i < RUNS; i++) {
    // Each program leads in turn, so that none always follows the same one.
    for (const name of names.map((_, k) => names[(i + k) % names.length])) {
      const [cmd, args, env] = programs[name];
      results[name].push(await timeStart(display, cmd, args, env));
    }
  }
  server.kill();
  xvfb.kill();

  const s = sizes();
  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
  const summary = (rs) => ({
    firstPaint: median(rs.map((r) => r.firstPaint)),
    visuallyComplete: median(rs.map((r) => r.visuallyComplete)),
    pss: median(rs.map((r) => r.pssMiB)),
    procs: Math.max(...rs.map((r) => r.processes)),
  });
  const d = summary(results.dayfold);
  const c = summary(results.chromium);
  const w = summary(results.webkit);
  const f = (x) => x.toFixed(0);
  const row = (label, key, unit) => console.log(
    `${label.padEnd(26)}${f(d[key]).padStart(7)} ${unit}${f(c[key]).padStart(10)} ${unit}${f(w[key]).padStart(10)} ${unit}` +
    `   ${(d[key] / c[key]).toFixed(2).padStart(5)}   ${(d[key] / w[key]).toFixed(2).padStart(5)}`);
  console.log(`dayfold binary (stripped): ${(s.total / 1024).toFixed(0)} KiB with assets, ` +
              `${(s.without / 1024).toFixed(0)} KiB without (minus the ${(s.assets / 1024).toFixed(0)} KiB Brotli asset blob)`);
  console.log(`warm start: ${RUNS} timed runs each, after one untimed start per program (profiles exist, files in the page cache)`);
  console.log('times from spawn, by the screen\'s pixels; medians. Memory: PSS of all the program\'s processes ' +
              `${MEMORY_AFTER_MS / 1000} s after visually complete, median. Chromium: no GPU (as the web view)`);
  console.log(`${''.padEnd(26)}dayfold    chromium --app  bare webkit   vs chromium  vs webkit`);
  row('first paint', 'firstPaint', 'ms ');
  row('visually complete', 'visuallyComplete', 'ms ');
  row('settled PSS, all processes', 'pss', 'MiB');
  console.log(`${'processes'.padEnd(26)}${String(d.procs).padStart(7)}    ${String(c.procs).padStart(10)}    ${String(w.procs).padStart(10)}`);
  for (const [name, rs] of Object.entries(results)) {
    console.log(`${name.padEnd(9)} first paint ${sorted(rs.map((r) => r.firstPaint)).map(f).join(' ')} | visually complete ${sorted(rs.map((r) => r.visuallyComplete)).map(f).join(' ')} | PSS ${sorted(rs.map((r) => r.pssMiB)).map(f).join(' ')}`);
    const unsettled = rs.filter((r) => !r.settled).length;
    if (unsettled) console.log(`${name.padEnd(9)} ${unsettled} of ${rs.length} starts never held still for ${SETTLE_MS} ms in ${PATIENCE_MS} ms; their last frame counts as final`);
  }
  const goal = (text, met) => console.log(`goal ${met ? 'met' : 'missed'}: ${text}`);
  goal(`dayfold without its embedded page ${(s.without / 1e6).toFixed(2)} MB, under ${SIZE_GOAL_BYTES / 1e6} MB`, s.without < SIZE_GOAL_BYTES);
  goal(`first paint ${(d.firstPaint / c.firstPaint).toFixed(2)}× Chromium's, at most 1.00×`, d.firstPaint <= c.firstPaint);
  goal(`visually complete ${(d.visuallyComplete / c.visuallyComplete).toFixed(2)}× Chromium's, at most 1.00×`, d.visuallyComplete <= c.visuallyComplete);
  goal(`settled PSS ${(d.pss / c.pss).toFixed(2)}× Chromium's, at most 1.00×`, d.pss <= c.pss);
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
