// Helpers shared by the session benchmarks (latency_session.mjs, soak.mjs): the simulator and the program on
// loopback, chromium with a probe in the page that records when each quote and key press arrived, the quote
// send times read back from the simulator, percentiles and process figures from /proc.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { startSimulator } from '../tests/page/support/peers.mjs';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const buildDir = path.resolve(root, process.env.OSTREVAN_BUILD_DIR || 'build/dev');
export const defaultGuiPath = path.join(buildDir, 'gui/ostrevan-gui');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const clkTck = 100; // USER_HZ on Linux

export function firstLines(child, n, what) {
  const lines = readline.createInterface({ input: child.stdout });
  const got = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no output`)), 20000);
    lines.on('line', (l) => { got.push(l.trim()); if (got.length === n) { clearTimeout(timer); resolve(got); } });
    child.once('exit', (c) => { clearTimeout(timer); reject(new Error(`${what} ended (${c})`)); });
  });
}

// The simulator with the demo account and its quote times in microseconds, streaming `rate` quotes a second;
// `reference`: the reference state (500 instruments, 50 positions, 300 orders).
export function startSim(rate, reference, extraArgs = []) {
  const args = ['--demo', '--quote-date-us', '--quote-rate', String(rate), '--seed', '3', ...extraArgs];
  if (reference) args.push('--reference-state');
  return startSimulator(args);
}

// The program in browser mode against a DXtrade platform at `base`, with its own keyring and settings folder;
// hotkeys: extra TOML appended.
export function startProgram(base, guiPath = defaultGuiPath, hotkeys = '') {
  return startProgramWithSettings(`[broker]
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1
price_offset = -50
${hotkeys}`, guiPath);
}

// The program in browser mode with the given settings file, its own keyring and settings folder.
export async function startProgramWithSettings(configToml, guiPath = defaultGuiPath) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-'));
  const appdata = path.join(tmp, 'appdata');
  fs.mkdirSync(path.join(appdata, 'ostrevan'), { recursive: true });
  fs.writeFileSync(path.join(appdata, 'ostrevan', 'config.toml'), configToml);
  const pidFile = path.join(tmp, 'pid');
  const child = spawn(path.join(root, 'tests/support/with_keyring.sh'),
    ['sh', '-c', 'printf "%s" "$$" > "$0"; exec "$@"', pidFile, guiPath, '--serve'],
    { env: { ...process.env, APPDATA: appdata }, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  const [url] = await firstLines(child, 1, 'program');
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  const dbPath = path.join(appdata, 'ostrevan', 'orders.db');
  return {
    url, pid, appdata, dbPath,
    async stop() {
      const exited = new Promise((r) => child.once('exit', r));
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      await exited;
      clearTimeout(t);
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

export function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

// Recorded in the page: for every price in a "state-update" message, when the page's WebSocket handler got
// it; the bytes of those messages; and the moment of every key press. A message may carry several changes
// (a JSON array).
export function pageProbe() {
  window.__quotes = [];
  window.__keys = [];
  window.__stateBytes = 0;
  const now = () => (performance.timeOrigin + performance.now()) * 1000; // epoch microseconds
  document.addEventListener('keydown', (e) => { if (e.key === '!') window.__keys.push(now()); }, true);
  const Native = window.WebSocket;
  window.WebSocket = function (...args) {
    const ws = new Native(...args);
    ws.addEventListener('message', (ev) => {
      const t = now();
      if (typeof ev.data !== 'string' || !ev.data.includes('state-update')) return;
      window.__stateBytes += ev.data.length;
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      for (const one of Array.isArray(m) ? m : [m]) {
        if (!one || one.event !== 'state-update') continue;
        const prices = (one.delta && (one.delta.prices || (one.delta.set && one.delta.set.prices))) ||
          (one.payload && one.payload.state && one.payload.state.prices) || {};
        for (const q of Object.values(prices)) if (q && q.timestamp) window.__quotes.push([q.symbol, q.timestamp, t]);
      }
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, Native);
}

// A second listener beside the page: a plain WebSocket client in this process that records, like the page's
// probe, when each quote arrived. With the page's figures beside it, it tells whether a latency tail is the
// shell's (both see it) or the browser's (only the page does).
export async function rawListener(pageUrl) {
  const u = new URL('ws', pageUrl);
  u.protocol = 'ws:';
  const ws = new WebSocket(u.href, { origin: new URL(pageUrl).origin, perMessageDeflate: false });
  const quotes = [];
  ws.on('message', (data) => {
    const t = (performance.timeOrigin + performance.now()) * 1000;
    const text = data.toString();
    if (!text.includes('state-update')) return;
    let m;
    try { m = JSON.parse(text); } catch { return; }
    for (const one of Array.isArray(m) ? m : [m]) {
      if (!one || one.event !== 'state-update') continue;
      const prices = (one.delta && (one.delta.prices || (one.delta.set && one.delta.set.prices))) ||
        (one.payload && one.payload.state && one.payload.state.prices) || {};
      for (const q of Object.values(prices)) if (q && q.timestamp) quotes.push([q.symbol, q.timestamp, t]);
    }
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.send(JSON.stringify({ hello: 1 }));
  return { quotes, close: () => ws.close() };
}

// CPU ticks of several processes together (those gone count as 0).
export function cpuTicksOf(pids) {
  let n = 0;
  for (const p of pids) { try { n += cpuTicks(p); } catch { /* gone */ } }
  return n;
}

// Takes what the page's probe recorded so far, as one string: handing the page's array of arrays to the
// driver makes it walk every entry on the page's main thread (over a second for a minute at 2,000 quotes/s),
// which stalls the very handler whose times are recorded. Drain often, while quotes flow.
export async function drainQuotes(page) {
  const text = await page.evaluate(() => window.__quotes.splice(0).map((q) => q.join('|')).join('\n'));
  if (!text) return [];
  return text.split('\n').map((line) => {
    const [sym, ts, t] = line.split('|');
    return [sym, Number(ts), Number(t)];
  });
}

export const pct = (xs, p) => { if (!xs.length) return NaN; const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
export const ms = (us) => (us / 1000).toFixed(2);

export async function launch() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-pw-'));
  const ctx = await chromium.launchPersistentContext(path.join(home, 'p'), {
    executablePath: '/usr/bin/chromium', headless: true, env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  return { ctx, home, close: async () => { await ctx.close(); fs.rmSync(home, { recursive: true, force: true }); } };
}

export async function connectPage(ctx, url) {
  const page = await ctx.newPage();
  await page.addInitScript(pageProbe);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
  await page.keyboard.press('Shift');
  await page.locator('#connect-btn').click();
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'connected', null, { timeout: 30000 });
  return page;
}

// The simulator's send time of every quote from `since` on, read from its ring of recent quotes in pages;
// pull() reads what was sent since the last call (call it every few seconds: the ring is finite).
export function sentQuotes(sim, since) {
  const sent = new Map();
  let total = 0;
  let from = since;
  return {
    sent,
    get total() { return total; },
    async pull() {
      for (;;) {
        const stats = await sim.get(`/__sim/stats?since=${from}&limit=20000`);
        const qs = stats.quotes || [];
        // A quote still queued at the simulator has no send time yet: read it again next time.
        const ready = qs.findIndex((q) => !(q.sent_epoch_us > 0));
        const done = ready < 0 ? qs : qs.slice(0, ready);
        for (const q of done) sent.set(`${q.symbol}|${q.date}`, q.sent_epoch_us);
        total += done.length;
        if (done.length === 0) break;
        from = done[done.length - 1].seq;
        if (done.length < qs.length) break;
      }
    },
    // Latencies (µs) of another listener's receipts, leaving the sends for match().
    latencies(seen) {
      const lat = [];
      for (const [sym, ts, t] of seen) {
        const s = sent.get(`${sym}|${ts}`);
        if (s !== undefined) lat.push(t - s);
      }
      return lat;
    },
    // Latencies (µs) of the page's receipts [symbol, date, time] matched to their send; matched ones are
    // forgotten.
    match(seen) {
      const lat = [];
      for (const [sym, ts, t] of seen) {
        const key = `${sym}|${ts}`;
        const s = sent.get(key);
        if (s === undefined) continue;
        lat.push(t - s);
        sent.delete(key);
      }
      return lat;
    },
  };
}

// Resident memory of a process in KiB (0 when it is gone).
export function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The renderer processes of a browser started by launch() (found by its profile folder).
export function rendererPids(home) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let cmd;
    try { cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8'); } catch { continue; }
    if (cmd.includes('--type=renderer') && cmd.includes(home)) pids.push(Number(d));
  }
  return pids;
}
