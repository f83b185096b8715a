// The page's work for one new order row, with 50 and with 5,000 orders in the session history (printed, never
// asserted; goal: at most 4 ms with 5,000 orders), in headless chromium against the stand-in bridge.
//
// Each sample hands the page a snapshot whose order list is the previous one plus one new working order (the
// unchanged orders keep their objects, as the bridge's change-based transport hands them), and times:
//   handler - the page's "state-update" handler (history merge),
//   draw    - the page's drawing in the next animation frame;
//   layout  - the style and layout it leaves to do (forced by reading a size once the page's frame callback ran);
//   frame   - draw and layout;
//   total   - the two together;
//   quote   - for reference, the whole of the same measure for a snapshot that changes one quote and no order
//             (every second sample is one).
//
//   node bench/page_order_rows.mjs [--samples 200] [--sizes 50,5000]
import { startFakeShell } from '../tests/page/support/fake_shell.mjs';
import { launchBrowser } from '../tests/page/support/browser.mjs';
import { state, order } from '../tests/page/support/fixtures.mjs';
import { open, connectWith } from '../tests/page/support/fake_page.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const samples = Number(opt('--samples', 100));
const sizes = String(opt('--sizes', '50,5000')).split(',').map(Number);

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const fmt = (v) => v.toFixed(2).padStart(7);

async function run(browser, url, size) {
  const { page } = await open(browser, url);
  const base = order({ status: 'WORKING', quantity: 10, limitPrice: 10.25 });
  const st = state({ orders: [] });
  await connectWith(page, { ...st, orders: [order({ orderChainId: 'seed', issueTime: '2024-03-01T08:00:00.000Z' })] });
  return page.evaluate(([b, snap, n, count]) => new Promise((resolve) => {
    const make = (i) => ({ ...b, orderChainId: `c${i}`, side: i % 2 ? 'SELL' : 'BUY', instrument: `S${i % 40}`,
      legs: [{ ...b.legs[0], instrument: `S${i % 40}`, positionEffect: i % 3 ? 'OPENING' : 'CLOSING' }],
      status: i % 4 ? 'FILLED' : 'WORKING', filledQuantity: i % 4 ? 10 : 0, averagePrice: i % 4 ? 10 + (i % 9) / 10 : null,
      issueTime: new Date(Date.UTC(2024, 2, 1, 9, 0, i)).toISOString() });
    let orders = Array.from({ length: n }, (_, i) => make(i));
    window.__fake.emitRaw('state-update', { state: { ...snap, orders } });
    const handler = [];
    const frame = [];
    const draw = [];
    const quoteFrames = [];
    let tick = 0;
    let next = n;
    let frameStart = 0;
    const wrap = document.querySelector('#orders-section .table-wrap');
    const one = () => {
      if (handler.length === count) {
        resolve({ handler, frame, draw, quoteFrames, rows: document.getElementById('orders-body').rows.length, shown: document.getElementById('ord-count').textContent });
        return;
      }
      // Every second sample changes a quote only: the frame's cost without a new row, for reference.
      const quoteOnly = (handler.length + quoteFrames.length) % 2 === 1;
      if (!quoteOnly) {
        orders = [...orders, make(next)];
        next += 1;
      }
      const payload = { state: { ...snap, orders, prices: { ...snap.prices, ABC: { ...snap.prices.ABC, bid: 10 + tick / 1000, timestamp: tick } } } };
      tick += 1;
      // Runs in the frame before the page's own callback (registered first) and marks the frame's start.
      requestAnimationFrame(() => { frameStart = performance.now(); });
      const t0 = performance.now();
      window.__fake.emitRaw('state-update', payload);
      const spent = performance.now() - t0;
      // Registered after the page's: the page has drawn; what it left (style, layout) is done by the read.
      requestAnimationFrame(() => {
        const drawn = performance.now() - frameStart;
        void wrap.getBoundingClientRect().height;
        void document.getElementById('orders-body').offsetHeight;
        const all = performance.now() - frameStart;
        if (quoteOnly) {
          quoteFrames.push(spent + all);
        } else {
          handler.push(spent);
          draw.push(drawn);
          frame.push(all);
        }
        setTimeout(one, 0);
      });
    };
    // Two frames for the first drawing of the whole list to settle.
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(one, 0)));
  }), [base, st, size, samples]);
}

const shell = await startFakeShell();
const browser = await launchBrowser();
try {
  console.log(`one new order row per frame, ${samples} samples per size (ms of page work; goal <= 4 ms at 5,000)`);
  console.log('orders   part       p50      p95      max');
  for (const size of sizes) {
    const r = await run(browser, shell.url, size);
    const total = r.handler.map((h, i) => h + r.frame[i]);
    const layout = r.frame.map((f, i) => f - r.draw[i]);
    for (const [name, list] of [['handler', r.handler], ['draw', r.draw], ['layout', layout], ['frame', r.frame], ['total', total],
      ['quote', r.quoteFrames]]) {
      const s = [...list].sort((a, b) => a - b);
      console.log(`${String(size).padStart(6)}   ${name.padEnd(8)} ${fmt(pct(s, 50))}  ${fmt(pct(s, 95))}  ${fmt(s[s.length - 1])}`);
    }
    console.log(`         (history ${size} to ${r.shown} orders, ${r.rows} rows laid out at the end)`);
  }
} finally {
  await browser.close();
  await shell.close();
}
