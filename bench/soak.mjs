// Soak run (not a CI test; figures printed, never asserted): the program in browser mode against the
// simulator holding the reference state (500 instruments, 50 positions, 300 orders), quotes at a steady rate,
// a hotkey limit order every few seconds (resting far from the market), for a given time. Every minute: the
// resident memory of the shell and of the page's renderer, the quotes sent and delivered to the page, the
// quote-to-page latency percentiles of that minute (a growing backlog shows as rising latency and a falling
// delivered share). At the end: memory drift after the first minute, and the orders sent against the orders
// the journal ("orders.db") holds.
//
//   node bench/soak.mjs [--minutes 30] [--rate 2000] [--order-every 3 (0: no orders)] [--gui <program>]
// Needs the built program and simulator (OSTREVAN_BUILD_DIR, default build/dev), chromium, sqlite3 and the
// keyring tools. Goals: resident memory drift < 5 % after the first minute, no backlog, every order journaled.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  defaultGuiPath, sleep, startSim, startProgram, pct, ms, launch, connectPage, sentQuotes, rssKiB, rendererPids,
  drainQuotes,
} from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const minutes = Number(opt('--minutes', '30'));
const rate = Number(opt('--rate', '2000'));
const orderEvery = Number(opt('--order-every', '3'));
const guiPath = path.resolve(opt('--gui', defaultGuiPath));

const mib = (kib) => (kib / 1024).toFixed(1);
const sql = (db, q) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, q], { timeout: 60000 }).toString().trim();
const orderIdsAtSim = async (sim) => new Set((await sim.get('/__sim/state')).accounts
  ?.flatMap((a) => (a.orders || []).map((o) => String(o.orderId))) ?? []);

const browser = await launch();
const sim = await startSim(0, true);
// The hotkey of startProgram: a limit buy of 1 at 50 below the market, which rests.
const prog = await startProgram(sim.base, guiPath);
let stopping = false;
try {
  const page = await connectPage(browser.ctx, prog.url);
  await page.locator('#ob-symbol').fill('AAPL');
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 30000 });
  const initialOrders = await orderIdsAtSim(sim);
  await sleep(1500);
  await page.evaluate(() => { window.__quotes.length = 0; });
  const since = (await sim.get('/__sim/stats?limit=1')).quotes_sent ?? 0;
  const collector = sentQuotes(sim, since);
  await sim.post('/__sim/quote-rate', { rate });

  // Orders every few seconds, from the page as the trader would.
  let pressed = 0;
  const orders = (async () => {
    while (!stopping && orderEvery > 0) {
      await sleep(orderEvery * 1000);
      if (stopping) break;
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('Shift+!');
      pressed += 1;
    }
  })();

  console.log(`soak: ${minutes} min at ${rate} quotes/s, ${orderEvery > 0 ? `an order every ${orderEvery} s` : 'no orders'}; shell pid ${prog.pid}`);
  console.log('\n| minute | shell RSS MiB | page RSS MiB | quotes sent | delivered | p50 ms | p99 ms | max ms | orders |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  const rows = [];
  let sentBefore = 0;
  for (let minute = 1; minute <= minutes; minute++) {
    // The page's record is drained every 2 s (small, as one string), the simulator's send times every 10 s.
    const seen = [];
    for (let s = 0; s < 60; s += 2) {
      await sleep(2000);
      for (const q of await drainQuotes(page)) seen.push(q);
      if (s % 10 === 8) await collector.pull();
    }
    const lat = collector.match(seen);
    const row = {
      minute,
      shell: rssKiB(prog.pid),
      page: rendererPids(browser.home).reduce((sum, pid) => sum + rssKiB(pid), 0),
      sent: collector.total - sentBefore,
      delivered: lat.length,
      p50: pct(lat, 0.5), p99: pct(lat, 0.99), max: pct(lat, 1),
      orders: pressed,
    };
    sentBefore = collector.total;
    rows.push(row);
    console.log(`| ${row.minute} | ${mib(row.shell)} | ${mib(row.page)} | ${row.sent} | ${row.delivered} | ${ms(row.p50)} | ` +
      `${ms(row.p99)} | ${ms(row.max)} | ${row.orders} |`);
  }
  stopping = true;
  await orders;
  await sim.post('/__sim/quote-rate', { rate: 0 });
  await sleep(3000); // the last orders' updates reach the journal

  const drift = (key) => {
    if (rows.length < 2) return 'n/a';
    const base = rows[0][key];
    const last = rows[rows.length - 1][key];
    return `${mib(base)} -> ${mib(last)} MiB (${(100 * (last - base) / base).toFixed(1)} %)`;
  };
  console.log(`\nresident memory after the first minute: shell ${drift('shell')}; page ${drift('page')}`);
  const half = Math.floor(rows.length / 2);
  const avg = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  console.log(`median latency, first half of the minutes ${ms(avg(rows.slice(0, half).map((r) => r.p50)))} ms, ` +
    `second half ${ms(avg(rows.slice(half).map((r) => r.p50)))} ms (no growing backlog when these stay close)`);

  const ours = [...await orderIdsAtSim(sim)].filter((id) => !initialOrders.has(id));
  const quoted = ours.map((id) => `'${id.replace(/'/g, "''")}'`).join(',') || "''";
  const journaled = Number(sql(prog.dbPath, `SELECT COUNT(DISTINCT order_id) FROM orders WHERE order_id IN (${quoted})`));
  const requests = (await sim.get('/__sim/requests')).filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single')).length;
  console.log(`orders: ${pressed} hotkey presses, ${requests} order requests at the simulator, ${ours.length} new orders there, ` +
    `${journaled} of them in orders.db`);
} finally {
  stopping = true;
  await prog.stop();
  await sim.stop();
  await browser.close();
}
