// Figures of the page's own share of a hotkey order, with the trading gates off and on (printed, never
// asserted): from the key event's time stamp to the page's call of place_order, in headless chromium against
// the stand-in bridge, while quotes stream into the page (500 symbols in the quote table). The gates measured
// on are the ones that let the order go at once on a paper account: quote age and the live-account badge.
//
//   node bench/page_hotkey_gates.mjs [--presses 200] [--quotes-per-frame 4]
import { startFakeShell } from '../tests/page/support/fake_shell.mjs';
import { launchBrowser } from '../tests/page/support/browser.mjs';
import { state } from '../tests/page/support/fixtures.mjs';
import { open, connectWith } from '../tests/page/support/fake_page.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? Number(argv[i + 1]) : dflt; };
const presses = opt('--presses', 200);
const quotesPerFrame = opt('--quotes-per-frame', 4);

const safetyOn = {
  max_quote_age_s: 600, arm_then_send: false, arm_timeout_s: 5, live_account_banner: true, confirm_live_orders: false,
  daily_loss_limit: null, max_order_quantity: null, max_order_buying_power_percent: null, pace_requests: false, dxtrade_requests_per_second: 5,
};

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function run(browser, url, safety) {
  const prices = { ABC: { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 } };
  for (let i = 0; i < 499; i += 1) prices[`SYM${i}`] = { symbol: `SYM${i}`, bid: 5, ask: 5.01, last: 5, timestamp: 1 };
  const config = { broker_type: 'dxtrade', ...(safety ? { safety } : {}) };
  const { page } = await open(browser, url, {
    get_hotkeys: { value: [{ key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 }] },
    search_symbol: { value: { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' } },
    get_config: { value: config },
  });
  await connectWith(page, state({ prices }));
  await page.locator('#ob-symbol').fill('ABC');
  await page.locator('#ob-send').focus();
  // A quote stream: every frame some symbols get a new quote object in the same table, as the bridge's fast
  // path hands them in, and the page gets the snapshot.
  await page.evaluate(([p, snap, n]) => {
    let tick = 0;
    const step = () => {
      tick += 1;
      for (let k = 0; k < n; k += 1) {
        const sym = k === 0 ? 'ABC' : `SYM${(tick * n + k) % 499}`;
        p[sym] = { symbol: sym, bid: 10 + (tick % 7) / 100, ask: 10.05 + (tick % 7) / 100, last: 10, timestamp: tick };
      }
      window.__fake.emitRaw('state-update', { state: { ...snap, prices: p } });
      window.__benchRaf = requestAnimationFrame(step);
    };
    window.__benchRaf = requestAnimationFrame(step);
  }, [prices, state({ prices }), quotesPerFrame]);
  await page.evaluate(() => {
    window.__keyAt = [];
    document.addEventListener('keydown', (e) => { if (e.key === '1') window.__keyAt.push(e.timeStamp); }, true);
  });
  for (let i = 0; i < presses; i += 1) {
    await page.keyboard.press('Alt+1');
    await page.waitForFunction((n) => window.__fake.callsOf('place_order').length >= n, i + 1);
  }
  const gaps = await page.evaluate(() => {
    const calls = window.__fake.calls.filter((c) => c.name === 'place_order');
    return calls.map((c, i) => c.at - window.__keyAt[i]);
  });
  await page.evaluate(() => cancelAnimationFrame(window.__benchRaf));
  await page.close();
  return gaps.sort((a, b) => a - b);
}

const shell = await startFakeShell();
const browser = await launchBrowser();
try {
  console.log(`key event -> place_order call in the page (${presses} presses, ${quotesPerFrame} new quotes per frame, 500 symbols)`);
  console.log('| gates | median ms | p99 ms | max ms |');
  console.log('|---|---|---|---|');
  for (const [name, safety] of [['off', null], ['on (quote age, live badge)', safetyOn], ['off', null], ['on (quote age, live badge)', safetyOn]]) {
    const g = await run(browser, shell.url, safety);
    console.log(`| ${name} | ${pct(g, 50).toFixed(3)} | ${pct(g, 99).toFixed(3)} | ${g.at(-1).toFixed(3)} |`);
  }
} finally {
  await browser.close();
  await shell.close();
}
