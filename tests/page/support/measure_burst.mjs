// Prints what a busy quote stream costs the page: time spent handling "state-update" events for a large
// snapshot (500 orders, 300 instruments, 500 quotes, 50 positions), in two shapes:
//   kept  - unchanged fields keep their objects between events and one quote changes (what the bridge's
//           change-based transport hands the page);
//   fresh - every event is a freshly parsed whole snapshot (first event, reconnect, or the window's path).
// Run: node tests/page/support/measure_burst.mjs   (needs /usr/bin/chromium)
import { startFakeShell } from './fake_shell.mjs';
import { launchBrowser, newPage } from './browser.mjs';
import { state, order } from './fixtures.mjs';

const N = 2000;
const big = state();
big.orders = Array.from({ length: 500 }, (_, i) => order({
  orderChainId: `c${i}`, instrument: `S${i % 100}`, side: i % 2 ? 'SELL' : 'BUY', effect: i % 2 ? 'CLOSING' : 'OPENING',
  quantity: 100, filledQuantity: 100, averagePrice: 10 + (i % 7), status: i % 5 ? 'FILLED' : 'WORKING',
  transactionTime: `2024-03-01T1${Math.floor(i / 60) % 10}:${String(i % 60).padStart(2, '0')}:00Z`,
}));
big.instruments = Array.from({ length: 300 }, (_, i) => ({ id: String(i), symbol: `S${i}`, description: `Stock ${i}`, additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } }));
big.prices = Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`S${i}`, { symbol: `S${i}`, bid: 10, ask: 10.05, last: 10.02, timestamp: 0 }]));
big.positions = Array.from({ length: 50 }, (_, i) => ({ ...state().positions[0], symbol: `S${i}`, quantity: 100 + i }));

const shell = await startFakeShell();
const browser = await launchBrowser();
try {
  const { page } = await newPage(browser, shell.url);
  await page.waitForTimeout(300);
  await page.keyboard.press('Shift');
  const figures = await page.evaluate(({ st, n }) => new Promise((resolve) => {
    window.__fake.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    window.__fake.emit('state-update', { state: st });
    document.getElementById('ob-symbol').value = 'S1';
    const body = document.getElementById('orders-body');
    let draws = 0;
    new MutationObserver(() => { draws += 1; }).observe(body, { childList: true });
    const text = JSON.stringify(st);
    const emit = (payload) => window.__fake.emitRaw('state-update', payload);
    requestAnimationFrame(() => {
      // The snapshots are built first (that is the bridge's work); only the page's handling is timed.
      let cur = JSON.parse(text);
      const snaps = [];
      for (let i = 0; i < n; i += 1) {
        const sym = `S${i % 500}`;
        cur = { ...cur, prices: { ...cur.prices, [sym]: { symbol: sym, bid: 10 + i / 1000, ask: 10.05, last: 10.02, timestamp: i } } };
        snaps.push(cur);
      }
      const t0 = performance.now();
      for (const snap of snaps) emit({ state: snap });
      const kept = performance.now() - t0;
      // Parsing is the transport's cost, not the page's: parse first, time the handling only.
      const parsed = Array.from({ length: n / 10 }, () => JSON.parse(text));
      const t1 = performance.now();
      for (const p of parsed) emit({ state: p });
      const fresh = performance.now() - t1;
      requestAnimationFrame(() => resolve({ keptUs: (kept / n) * 1000, freshUs: (fresh / (n / 10)) * 1000, draws }));
    });
  }), { st: big, n: N });
  console.log(`events: ${N} with kept identity, ${N / 10} fresh snapshots`);
  console.log(`per event, kept identity : ${figures.keptUs.toFixed(1)} us`);
  console.log(`per event, fresh snapshot: ${figures.freshUs.toFixed(1)} us`);
  console.log(`orders table redraws during the burst: ${figures.draws}`);
} finally {
  await browser.close();
  await shell.close();
}
