// The session end to end: the real program in browser mode, driven through its page in headless chromium,
// connected to the DXtrade platform simulator with a seeded paper account. Connect from the page, a hotkey
// limit order that fills and its closing order with P&L, the same orders in orders.db, close half, cancel,
// the account switch behind the live-account guard, disconnect and reconnect, and the simulator closing the
// stream. One simulator and one program for the whole file; the tests run in order and build on each other.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath, journalSql } from './support/real_shell.mjs';
import { until } from './support/fault_harness.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;
const T = { timeout: 120000, skip };

const config = (base) => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 10
price_offset = 0.5

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 10
price_offset = 0.5

[[hotkeys]]
key = "Shift+C"
action = "close_half"
`;

let sim; let shell; let browser; let page; let dbPath;
const text = (sel) => page.locator(sel).textContent();
const orderRequests = async () => (await sim.get('/__sim/requests'))
  .filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single'))
  .map((r) => JSON.parse(r.body));
const simOrderIds = async () => new Set([...JSON.stringify(await sim.get('/__sim/state'))
  .matchAll(/"orderId":"?([\w.-]+)"?/g)].map((m) => m[1]));
// The journal writes at the same time: wait for its lock rather than fail on it.
const sql = (q) => journalSql(dbPath, q);
const rows = (q) => { const out = sql(q); return out ? JSON.parse(out) : []; };
const connected = async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected';
const disconnected = async () => (await page.locator('#status-dot').getAttribute('class')) === 'disconnected';

async function pressHotkey(combo) {
  // Hotkeys act only while no field has the focus.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

async function chooseSymbol(symbol) {
  await page.locator('#ob-symbol').fill(symbol);
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 30000 });
}

describe('session against the simulator', { skip }, () => {
  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '40', '--seed', '7']);
    shell = await startRealShell(config(sim.base));
    dbPath = path.join(path.dirname(shell.configPath), 'orders.db');
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    // The splash must be gone before the hotkey tests, or it would swallow their first key.
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    if (shell) {
      if (process.env.SESSION_E2E_VERBOSE) process.stderr.write(shell.stderr());
      await shell.stop();
    }
    await sim?.stop();
  });

  test('connect from the page: account, positions and quotes arrive', T, async () => {
    await page.locator('#connect-btn').click();
    assert.ok(await until(connected, 60000), `not connected: ${await text('#status-text')}\n${shell.stderr()}`);
    assert.equal(await text('#connect-btn'), 'Disconnect');
    assert.ok(await until(async () => Number(await text('#pos-count')) >= 2), 'the demo positions are shown');
    assert.ok(await page.locator('#account-select').isVisible());
    await chooseSymbol('AAPL');
  });

  test('a hotkey limit order fills; the closing order shows its P&L; both are in orders.db', T, async () => {
    const before = (await orderRequests()).length;
    const idsBefore = await simOrderIds();
    await pressHotkey('Shift+!');
    assert.ok(await until(async () => /^Bought 10 AAPL @ /.test(await text('#ob-status'))), await text('#ob-status'));
    await pressHotkey('Alt+1');
    assert.ok(await until(async () => /^Sold 10 AAPL @ /.test(await text('#ob-status'))), await text('#ob-status'));

    const sent = (await orderRequests()).slice(before);
    assert.equal(sent.length, 2, JSON.stringify(sent));
    const ours = [...await until(async () => {
      const fresh = [...await simOrderIds()].filter((id) => !idsBefore.has(id));
      return fresh.length === 2 ? fresh : null;
    })];
    assert.equal(ours.length, 2, 'the simulator holds the two new orders');

    // The orders table: a filled BUY and a filled SELL of 10 AAPL; the SELL closes and carries a P&L.
    const sellPnl = await until(async () => page.evaluate(() => {
      for (const tr of document.querySelectorAll('#orders-body tr')) {
        const c = [...tr.children].map((td) => td.textContent);
        if (c[0] === 'AAPL' && c[1] === 'SELL' && c[2] === 'LIMIT' && c[3] === '10.0' && c[7] === 'FILLED') return c[6];
      }
      return null;
    }));
    assert.ok(sellPnl && /^[+-]\d+\.\d\d$/.test(sellPnl), `P&L of the closing order: ${sellPnl}`);

    // The journal: both orders, filled, with the account and the raw JSON; each version once.
    const idList = ours.map((id) => `'${id.replace(/'/g, "''")}'`).join(',');
    const journaled = await until(() => {
      const r = rows(`SELECT order_id, version, side, status, account_id, raw_json FROM orders WHERE order_id IN (${idList})`);
      const filledSides = new Set(r.filter((x) => x.status === 'FILLED').map((x) => x.side));
      return filledSides.has('BUY') && filledSides.has('SELL') ? r : null;
    });
    assert.ok(journaled, `orders.db: ${sql(`SELECT order_id, version, side, status FROM orders WHERE order_id IN (${idList})`)}`);
    for (const r of journaled) {
      assert.ok(r.account_id, 'account id stored');
      assert.equal(String(JSON.parse(r.raw_json).orderId), r.order_id);
    }
    const dup = rows('SELECT order_id, version, COUNT(*) AS n FROM orders WHERE version IS NOT NULL GROUP BY order_id, version HAVING n > 1');
    assert.deepEqual(dup, [], 'one row per order version');
  });

  test('close half of a position from its hotkey', T, async () => {
    const qty = await page.evaluate(() => {
      for (const tr of document.querySelectorAll('#positions-body tr')) {
        if (tr.children[0].textContent === 'TSLA') return Number(tr.children[1].textContent);
      }
      return null;
    });
    assert.ok(qty !== null && qty !== 0, 'the demo TSLA position is shown');
    await chooseSymbol('TSLA');
    const before = (await orderRequests()).length;
    await pressHotkey('Shift+C');
    assert.ok(await until(async () => /^Closed half \d+ TSLA @ /.test(await text('#ob-status'))), await text('#ob-status'));
    const sent = (await orderRequests()).slice(before);
    assert.equal(sent.length, 1);
    const body = JSON.stringify(sent[0]);
    assert.ok(body.includes(String(Math.ceil(Math.abs(qty) / 2))), body);
    assert.ok(body.includes(qty > 0 ? 'SELL' : 'BUY'), body);
    assert.ok(await until(async () => page.evaluate((half) => {
      for (const tr of document.querySelectorAll('#positions-body tr')) {
        if (tr.children[0].textContent === 'TSLA') return Math.abs(Number(tr.children[1].textContent)) === half;
      }
      return false;
    }, Math.abs(qty) - Math.ceil(Math.abs(qty) / 2))), 'the position shrank by half');
  });

  test('cancel a working order from its row', T, async () => {
    await chooseSymbol('AAPL');
    await page.locator('#ob-buy').click();
    await page.locator('#ob-type').selectOption('LIMIT');
    await page.locator('#ob-qty').fill('3');
    await page.locator('#ob-price').fill('1.00');
    await page.locator('#ob-send').click();
    assert.ok(await until(async () => (await text('#ob-status')) === 'Order sent'), await text('#ob-status'));
    // Our order: AAPL BUY LIMIT 3 at 1.00, working ("PLACED") with a Cancel button.
    const ours = () => page.evaluate(() => {
      for (const tr of document.querySelectorAll('#orders-body tr')) {
        const c = [...tr.children].map((td) => td.textContent);
        if (c[0] === 'AAPL' && c[1] === 'BUY' && c[3] === '3.0' && Number(c[4]) === 1) {
          return { status: c[7], chain: tr.querySelector('button[data-chain]')?.dataset.chain ?? null };
        }
      }
      return null;
    });
    const working = await until(async () => { const o = await ours(); return o && o.chain ? o : null; });
    assert.ok(working, `the working order has a Cancel button: ${JSON.stringify(await ours())}`);
    await page.locator(`#orders-body button[data-chain="${working.chain}"]`).click();
    assert.ok(await until(async () => (await ours())?.status === 'CANCELED'), JSON.stringify(await ours()));
    assert.equal((await ours()).chain, null, 'a cancelled order has no Cancel button');
    assert.ok(await until(async () => (await sim.get('/__sim/requests')).some((r) => r.target.startsWith('/api/orders/cancel'))));
  });

  test('account switch: a live account is blocked, a paper account switches', T, async () => {
    const options = await page.locator('#account-select option').evaluateAll((os) => os.map((o) => o.value));
    assert.ok(options.includes('2001') && options.includes('1002'), options.join(','));
    await page.locator('#account-select').selectOption('2001');
    assert.ok(await until(async () => /Blocked: 2001 is a live account/.test(await page.locator('body').textContent())),
      'the live guard speaks');
    const switchesTo = async (id) => (await sim.get('/__sim/requests'))
      .filter((r) => r.target.startsWith('/api/accounts/switch') && (r.target + r.body).includes(id)).length;
    assert.equal(await switchesTo('2001'), 0, 'nothing sent for the live account');

    await page.locator('#account-select').selectOption('1002');
    assert.ok(await until(async () => (await switchesTo('1002')) === 1), 'the switch reaches the simulator');
    assert.ok(await until(async () => (await page.locator('#account-select').inputValue()) === '1002'));
    assert.ok(await until(async () => (await text('#pos-count')) === '0'), 'the paper account 1002 has no positions');
  });

  test('disconnect and reconnect: the new connection shows live state again', T, async () => {
    await page.locator('#connect-btn').click();
    assert.ok(await until(disconnected));
    assert.equal(await text('#status-text'), 'Disconnected');
    await page.locator('#connect-btn').click();
    assert.ok(await until(connected, 60000), shell.stderr());
    assert.ok(await until(async () => Number(await text('#pos-count')) >= 1), 'positions of the login account again');
    const stamp = await text('#last-update');
    assert.ok(await until(async () => (await text('#last-update')) !== stamp), 'quotes keep flowing');
  });

  test('the simulator closing the stream tells the page the connection ended', T, async () => {
    await sim.post('/__sim/faults', { close_stream: true });
    assert.ok(await until(disconnected), 'the page learns the connection ended');
    assert.equal(await text('#connect-btn'), 'Connect');
    await page.locator('#connect-btn').click();
    assert.ok(await until(connected, 60000), 'and can connect again');
  });
});
