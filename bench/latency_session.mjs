// Figures of the session end to end on loopback (printed, never asserted):
// - quote to page: the simulator holds the reference state (500 instruments, 50 positions, 300 orders) and
//   streams quotes at each rate; from the simulator handing a quote to its socket to the page's WebSocket
//   handler receiving the message that carries it: delivered/sent, median, 99th percentile and maximum,
//   bytes on the page's socket per quote, the shell's CPU share, and whether a backlog grows (latency early
//   vs. late in the run);
// - hotkey to simulator: from the key press in the page to the order request reaching the simulator.
//
//   node bench/latency_session.mjs [--rates 200,2000,5000] [--seconds 10] [--presses 20] [--gui <program>] [--pace]
// Needs the built program and simulator (OSTREVAN_BUILD_DIR, default build/dev), chromium and the keyring tools.
// --gui runs another build of the program against the same simulator (to compare builds).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const buildDir = path.resolve(root, process.env.OSTREVAN_BUILD_DIR || 'build/dev');
const simPath = path.join(buildDir, 'peers/dxtrade_sim/ostrevan-sim');

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const rates = opt('--rates', '200,2000,5000').split(',').map(Number);
const guiPath = path.resolve(opt('--gui', path.join(buildDir, 'gui/ostrevan-gui')));
const seconds = Number(opt('--seconds', '10'));
const presses = Number(opt('--presses', '20'));
// --pace: the settings turn the outbound pacer on (to compare the hotkey figure with and without it).
const paceTable = argv.includes('--pace') ? '\n[safety]\npace_requests = true\n' : '';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const clkTck = 100; // USER_HZ on Linux

function firstLines(child, n, what) {
  const lines = readline.createInterface({ input: child.stdout });
  const got = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no output`)), 20000);
    lines.on('line', (l) => { got.push(l.trim()); if (got.length === n) { clearTimeout(timer); resolve(got); } });
    child.once('exit', (c) => { clearTimeout(timer); reject(new Error(`${what} ended (${c})`)); });
  });
}

async function startSim(rate, reference) {
  const args = ['--port', '0', '--demo', '--quote-date-us', '--quote-rate', String(rate), '--seed', '3'];
  if (reference) args.push('--reference-state');
  const child = spawn(simPath, args,
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const [base, control] = await firstLines(child, 2, 'simulator');
  const ctl = control.replace(/^control /, '');
  return {
    child, base, ctl,
    get: async (p) => (await fetch(ctl + p)).json(),
    post: async (p, b) => (await fetch(ctl + p, { method: 'POST', body: JSON.stringify(b) })).json(),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
    },
  };
}

async function startProgram(base) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-'));
  const appdata = path.join(tmp, 'appdata');
  fs.mkdirSync(path.join(appdata, 'ostrevan'), { recursive: true });
  fs.writeFileSync(path.join(appdata, 'ostrevan', 'config.toml'), `[broker]
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false
${paceTable}
[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1
price_offset = -50
`);
  const pidFile = path.join(tmp, 'pid');
  const child = spawn(path.join(root, 'tests/support/with_keyring.sh'),
    ['sh', '-c', 'printf "%s" "$$" > "$0"; exec "$@"', pidFile, guiPath, '--serve'],
    { env: { ...process.env, APPDATA: appdata }, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  const [url] = await firstLines(child, 1, 'program');
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  return {
    url, pid,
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

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

// Recorded in the page: for every price in a "state-update" message, when the page's WebSocket handler got
// it; the bytes of those messages; and the moment of every key press. A message may carry several changes
// (a JSON array).
function pageProbe() {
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

const pct = (xs, p) => { if (!xs.length) return NaN; const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (us) => (us / 1000).toFixed(2);

async function launch() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-pw-'));
  const ctx = await chromium.launchPersistentContext(path.join(home, 'p'), {
    executablePath: '/usr/bin/chromium', headless: true, env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  return { ctx, close: async () => { await ctx.close(); fs.rmSync(home, { recursive: true, force: true }); } };
}

async function connectPage(ctx, url) {
  const page = await ctx.newPage();
  await page.addInitScript(pageProbe);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
  await page.keyboard.press('Shift');
  await page.locator('#connect-btn').click();
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'connected', null, { timeout: 30000 });
  return page;
}

const table = [];

async function quoteRun(browser, rate) {
  const sim = await startSim(0, true);
  const prog = await startProgram(sim.base);
  try {
    const page = await connectPage(browser.ctx, prog.url);
    await page.waitForFunction(() => window.__quotes !== undefined, null, { timeout: 10000 });
    await sleep(1500);
    await page.evaluate(() => { window.__quotes.length = 0; window.__stateBytes = 0; });
    const stats0 = await sim.get('/__sim/stats?limit=1');
    const since = stats0.quotes_sent ?? 0;
    const cpu0 = cpuTicks(prog.pid); const t0 = Date.now();
    const sent = new Map();
    let total = 0;
    let from = since;
    // The simulator keeps a ring of recent quotes: read it every few seconds, in pages.
    const pull = async () => {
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
    };
    await sim.post('/__sim/quote-rate', { rate });
    for (let left = seconds * 1000; left > 0; left -= 8000) {
      await sleep(Math.min(8000, left));
      await pull();
    }
    await sim.post('/__sim/quote-rate', { rate: 0 });
    const cpu1 = cpuTicks(prog.pid); const t1 = Date.now();
    await sleep(2000); // let the tail arrive
    await pull();
    const seen = await page.evaluate(() => window.__quotes);
    const stateBytes = await page.evaluate(() => window.__stateBytes);
    const lat = [];
    for (const [sym, ts, t] of seen) {
      const s = sent.get(`${sym}|${ts}`);
      if (s === undefined) continue;
      lat.push(t - s);
      sent.delete(`${sym}|${ts}`);
    }
    const half = Math.floor(lat.length / 2);
    const cpu = ((cpu1 - cpu0) / clkTck) / ((t1 - t0) / 1000) * 100;
    const row = {
      rate, sent: total, delivered: lat.length,
      p50: pct(lat, 0.5), p99: pct(lat, 0.99), max: pct(lat, 1),
      early: pct(lat.slice(0, half), 0.5), late: pct(lat.slice(half), 0.5),
      bytesPerQuote: stateBytes / Math.max(1, lat.length), cpu,
    };
    table.push(row);
    console.log(`rate ${rate}/s for ${((t1 - t0) / 1000).toFixed(1)}s: quotes sent ${total}, delivered to the page ${lat.length}` +
      ` (${(100 * lat.length / Math.max(1, total)).toFixed(1)}%)`);
    console.log(`  quote -> page: median ${ms(row.p50)} ms, p99 ${ms(row.p99)} ms, max ${ms(row.max)} ms`);
    console.log(`  first half median ${ms(row.early)} ms, second half median ${ms(row.late)} ms` +
      ' (no growing backlog when these stay close)');
    console.log(`  ${row.bytesPerQuote.toFixed(0)} bytes per quote on the page's socket; shell CPU ${cpu.toFixed(1)}% of one core`);
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

function printTable() {
  if (!table.length) return;
  console.log('\n| quotes/s | delivered/sent | p50 ms | p99 ms | max ms | bytes/quote | shell CPU | 1st/2nd half p50 ms |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of table) {
    console.log(`| ${r.rate} | ${r.delivered}/${r.sent} | ${ms(r.p50)} | ${ms(r.p99)} | ${ms(r.max)} | ` +
      `${r.bytesPerQuote.toFixed(0)} | ${r.cpu.toFixed(1)} % | ${ms(r.early)} / ${ms(r.late)} |`);
  }
}

async function hotkeyRun(browser) {
  const sim = await startSim(20);
  const prog = await startProgram(sim.base);
  try {
    const page = await connectPage(browser.ctx, prog.url);
    await page.locator('#ob-symbol').fill('AAPL');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 10000 });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await fetch(`${sim.ctl}/__sim/requests`, { method: 'DELETE' });
    await page.evaluate(() => { window.__keys.length = 0; });
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press('Shift+!');
      await page.waitForFunction((n) => /^(Bought|Error)/.test(document.getElementById('ob-status').textContent) && window.__keys.length === n,
        i + 1, { timeout: 10000 });
      await page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
      await sleep(100);
    }
    const keys = await page.evaluate(() => window.__keys);
    const reqs = (await sim.get('/__sim/requests')).filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single'));
    const d = [];
    for (let i = 0; i < Math.min(keys.length, reqs.length); i++) d.push(reqs[i].time_ms * 1000 - keys[i]);
    console.log(`hotkey -> order at the simulator (${d.length} presses, limit orders with the pre-check first):` +
      ` median ${ms(pct(d, 0.5))} ms, p99 ${ms(pct(d, 0.99))} ms (simulator clock in whole ms)`);
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

const browser = await launch();
try {
  for (const r of rates) await quoteRun(browser, r);
  printTable();
  if (presses > 0) await hotkeyRun(browser);
} finally {
  await browser.close();
}
