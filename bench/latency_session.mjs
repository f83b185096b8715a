// Figures of the session end to end on loopback (printed, never asserted):
// - quote to page: the simulator holds the reference state (500 instruments, 50 positions, 300 orders) and
//   streams quotes at each rate; from the simulator handing a quote to its socket to the page's WebSocket
//   handler receiving the message that carries it: delivered/sent, median, 99th percentile and maximum,
//   bytes on the page's socket per quote, the shell's CPU share, and whether a backlog grows (latency early
//   vs. late in the run); and, as latency_native.mjs measures the native window, to the page's
//   "state-update" listener (after the page's own handler applied it) and to the first animation frame after
//   that;
// - hotkey to simulator: from the key press in the page to the order request reaching the simulator, each
//   press after the order bar answered the last.
//
//   node bench/latency_session.mjs [--rates 200,2000,5000] [--seconds 10] [--presses 300] [--gui <program>]
//                                  [--gates] [--pace] [--raw] [--symbol AAPL]
// --raw adds a plain WebSocket listener in this process beside the page, to tell the shell's share of a
// latency tail from the browser's. Each row also gives the CPU shares of the simulator and the page's renderer.
// --gates turns on the order gates that sit on the order path (loss lockout, both fat-finger limits) with
// limits the orders stay within, to compare with a run without them. --pace turns the outbound pacer on.
// --symbol puts that symbol into the order bar for the quote runs, so its quote line and live chart draw while
// the quotes stream (compare a build with and without the chart this way).
// Needs the built program and simulator (OSTREVAN_BUILD_DIR, default build/dev), chromium and the keyring tools.
// --gui runs another build of the program against the same simulator (to compare builds).
import os from 'node:os';
import path from 'node:path';
import {
  defaultGuiPath, sleep, clkTck, startSim, startProgram, cpuTicks, pct, ms, launch, connectPage, sentQuotes,
  rawListener, cpuTicksOf, rendererPids,
} from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const rates = opt('--rates', '200,2000,5000').split(',').map(Number);
const guiPath = path.resolve(opt('--gui', defaultGuiPath));
const seconds = Number(opt('--seconds', '10'));
const presses = Number(opt('--presses', '300'));
const safetyLines = [];
if (argv.includes('--gates')) {
  safetyLines.push('daily_loss_limit = 1000000', 'max_order_quantity = 100000', 'max_order_buying_power_percent = 1000');
}
if (argv.includes('--pace')) safetyLines.push('pace_requests = true');
const gatesTable = safetyLines.length > 0 ? `\n[safety]\n${safetyLines.join('\n')}\n` : '';

const table = [];

// In the page, beside the socket probe: for every quote that reaches the page's "state-update" listeners,
// when it did (registered after the page's own listener, so after the page applied it) and when the first
// animation frame after that began, in epoch microseconds; taken as text by drainFrames().
function frameProbe() {
  const now = () => (performance.timeOrigin + performance.now()) * 1000;
  const last = new Map();
  let pending = [];
  window.__handled = [];
  window.__framed = [];
  const onState = (e) => {
    const t = now();
    const prices = e && e.payload && e.payload.state && e.payload.state.prices;
    if (!prices) return;
    for (const symbol in prices) {
      const q = prices[symbol];
      if (!q || !q.timestamp || last.get(symbol) === q.timestamp) continue;
      last.set(symbol, q.timestamp);
      if (pending.length === 0) {
        requestAnimationFrame(() => {
          const frame = now();
          for (const r of pending) window.__framed.push(`${r}|${frame}`);
          pending = [];
        });
      }
      pending.push(`${symbol}|${q.timestamp}`);
      window.__handled.push(`${symbol}|${q.timestamp}|${t}`);
    }
  };
  const start = () => {
    const splash = document.getElementById('splash-app');
    if (!window.ostrevan || !splash || splash.childElementCount === 0) {
      setTimeout(start, 20);
      return;
    }
    window.ostrevan.listen('state-update', onState);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}

// What the frame probe recorded since the last call: [[symbol, quote time, t], ...] for the listener and
// for the frame.
async function drainFrames(page) {
  const text = await page.evaluate(() => [window.__handled.splice(0).join('\n'), window.__framed.splice(0).join('\n')]);
  const rows = (t) => (t ? t.split('\n').map((l) => { const [sym, ts, at] = l.split('|'); return [sym, Number(ts), Number(at)]; }) : []);
  return { handled: rows(text[0]), framed: rows(text[1]) };
}

async function quoteRun(browser, rate) {
  const sim = await startSim(0, true);
  const prog = await startProgram(sim.base, guiPath);
  try {
    const page = await connectPage(browser.ctx, prog.url);
    await page.waitForFunction(() => window.__quotes !== undefined, null, { timeout: 10000 });
    const barSymbol = opt('--symbol', null);
    if (barSymbol) {
      await page.locator('#ob-symbol').fill(barSymbol);
      await page.locator('#ob-symbol').press('Enter');
      await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent.trim() !== '', null, { timeout: 10000 });
    }
    await sleep(1500);
    await page.evaluate(() => { window.__quotes.length = 0; window.__stateBytes = 0; });
    const stats0 = await sim.get('/__sim/stats?limit=1');
    const since = stats0.quotes_sent ?? 0;
    const raw = argv.includes('--raw') ? await rawListener(prog.url) : null;
    const renderers = rendererPids(browser.home);
    const cpu0 = cpuTicks(prog.pid); const t0 = Date.now();
    const other0 = [cpuTicks(sim.child.pid), cpuTicksOf(renderers)];
    const collector = sentQuotes(sim, since);
    await drainFrames(page);
    const handled = [];
    const framed = [];
    const pull = async () => {
      await collector.pull();
      const got = await drainFrames(page);
      handled.push(...got.handled);
      framed.push(...got.framed);
    };
    await sim.post('/__sim/quote-rate', { rate });
    for (let left = seconds * 1000; left > 0; left -= 8000) {
      await sleep(Math.min(8000, left));
      await pull();
    }
    await sim.post('/__sim/quote-rate', { rate: 0 });
    const cpu1 = cpuTicks(prog.pid); const t1 = Date.now();
    const other1 = [cpuTicks(sim.child.pid), cpuTicksOf(renderers)];
    const share = (a, b) => ((b - a) / clkTck) / ((t1 - t0) / 1000) * 100;
    await sleep(2000); // let the tail arrive
    await pull();
    const seen = await page.evaluate(() => window.__quotes);
    const stateBytes = await page.evaluate(() => window.__stateBytes);
    if (raw) raw.close();
    const rawLat = raw ? collector.latencies(raw.quotes) : [];
    const toHandler = collector.latencies(handled);
    const toFrame = collector.latencies(framed);
    const lat = collector.match(seen);
    const total = collector.total;
    const half = Math.floor(lat.length / 2);
    const cpu = ((cpu1 - cpu0) / clkTck) / ((t1 - t0) / 1000) * 100;
    const row = {
      rate, sent: total, delivered: lat.length,
      p50: pct(lat, 0.5), p99: pct(lat, 0.99), max: pct(lat, 1),
      early: pct(lat.slice(0, half), 0.5), late: pct(lat.slice(half), 0.5),
      bytesPerQuote: stateBytes / Math.max(1, lat.length), cpu,
      simCpu: share(other0[0], other1[0]), pageCpu: share(other0[1], other1[1]),
      h99: pct(toHandler, 0.99), f50: pct(toFrame, 0.5), f99: pct(toFrame, 0.99), fmax: pct(toFrame, 1),
      load: os.loadavg().map((x) => x.toFixed(2)).join(' '),
    };
    table.push(row);
    console.log(`rate ${rate}/s for ${((t1 - t0) / 1000).toFixed(1)}s: quotes sent ${total}, delivered to the page ${lat.length}` +
      ` (${(100 * lat.length / Math.max(1, total)).toFixed(1)}%)`);
    console.log(`  quote -> page: median ${ms(row.p50)} ms, p99 ${ms(row.p99)} ms, max ${ms(row.max)} ms`);
    console.log(`  quote -> page handler: median ${ms(pct(toHandler, 0.5))} ms, p99 ${ms(row.h99)} ms; ` +
      `-> next frame: median ${ms(row.f50)} ms, p99 ${ms(row.f99)} ms, max ${ms(row.fmax)} ms (load ${row.load})`);
    console.log(`  first half median ${ms(row.early)} ms, second half median ${ms(row.late)} ms` +
      ' (no growing backlog when these stay close)');
    console.log(`  ${row.bytesPerQuote.toFixed(0)} bytes per quote on the page's socket; shell CPU ${cpu.toFixed(1)}% of one core`);
    console.log(`  simulator CPU ${row.simCpu.toFixed(1)}%, page renderer CPU ${row.pageCpu.toFixed(1)}%`);
    if (raw) {
      console.log(`  plain listener: ${rawLat.length} delivered, median ${ms(pct(rawLat, 0.5))} ms, p99 ${ms(pct(rawLat, 0.99))} ms,` +
        ` max ${ms(pct(rawLat, 1))} ms`);
    }
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

function printTable() {
  if (!table.length) return;
  console.log('\n| quotes/s | delivered/sent | p50 ms | p99 ms | max ms | handler p99 ms | frame p50 / p99 ms | bytes/quote | shell CPU | 1st/2nd half p50 ms | load |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of table) {
    console.log(`| ${r.rate} | ${r.delivered}/${r.sent} | ${ms(r.p50)} | ${ms(r.p99)} | ${ms(r.max)} | ${ms(r.h99)} | ` +
      `${ms(r.f50)} / ${ms(r.f99)} | ${r.bytesPerQuote.toFixed(0)} | ${r.cpu.toFixed(1)} % | ${ms(r.early)} / ${ms(r.late)} | ${r.load} |`);
  }
}

async function hotkeyRun(browser) {
  const sim = await startSim(20);
  const prog = await startProgram(sim.base, guiPath, gatesTable);
  try {
    const page = await connectPage(browser.ctx, prog.url);
    await page.locator('#ob-symbol').fill('AAPL');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 10000 });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await fetch(`${sim.control}/__sim/requests`, { method: 'DELETE' });
    await page.evaluate(() => { window.__keys.length = 0; });
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press('Shift+!');
      await page.waitForFunction((n) => /^(Placed|Working|Partly filled|Bought|Error)/.test(document.getElementById('ob-status').textContent) && window.__keys.length === n,
        i + 1, { timeout: 10000 });
      await page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
      await sleep(100);
    }
    const keys = await page.evaluate(() => window.__keys);
    const reqs = (await sim.get('/__sim/requests')).filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single'));
    const d = [];
    for (let i = 0; i < Math.min(keys.length, reqs.length); i++) d.push(reqs[i].time_ms * 1000 - keys[i]);
    console.log(`hotkey -> order at the simulator (${d.length} presses, limit orders with the pre-check first, load ` +
      `${os.loadavg().map((x) => x.toFixed(2)).join(' ')}): median ${ms(pct(d, 0.5))} ms, p99 ${ms(pct(d, 0.99))} ms, ` +
      `max ${ms(pct(d, 1))} ms (simulator clock in whole ms)`);
    // Where the slow presses fall (a cold first press, or scattered) says where to look.
    const worst = d.map((v, i) => [v, i + 1]).sort((a, b) => b[0] - a[0]).slice(0, 5);
    console.log(`slowest presses: ${worst.map(([v, i]) => `#${i} ${ms(v)} ms`).join(', ')}`);
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

const browser = await launch();
await browser.ctx.addInitScript(frameProbe);
try {
  for (const r of rates) await quoteRun(browser, r);
  printTable();
  if (presses > 0) await hotkeyRun(browser);
} finally {
  await browser.close();
}
