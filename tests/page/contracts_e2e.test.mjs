// Contracts and the session's orders end to end, with real keys and clicks in headless chromium against the
// real program in browser mode:
// - IBKR (the fake gateway with an option and a future listed, as TWS lists them, under their underlying's
//   symbol, and a stock order entered by hand in TWS that covers the AAPL stock): the stock and the option
//   of AAPL are two rows; the stock's Close is refused naming the working order, the option's Close sells
//   the option itself (its conId) priced from its own quote; a page that missed a message, the same page
//   reloaded and a second tab show the same orders table and FIFO column.
// - DXtrade (the simulator): a sub-penny stock is shown and traded at its own four-decimal tick.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath } from './support/real_shell.mjs';
import { startFakeTws, fakeTwsAvailable, fakeTwsPath, simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';
import { until } from './support/fault_harness.mjs';

const skipIb = !programAvailable() ? `program not built: ${programPath()}`
  : !fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}` : false;
const skipDx = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;
const T = (skip) => ({ timeout: 120000, skip });

const hotkeys = `
[[hotkeys]]
key = "Shift+!"
action = "market_buy"
quantity = 10

[[hotkeys]]
key = "Alt+1"
action = "market_sell"
quantity = 10

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 100
price_offset = 0
`;

const ibkrConfig = (address) => `[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${address}"

[account]
id = "DU1234567"
allow_live = false
${hotkeys}`;

const dxConfig = (base) => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false
${hotkeys}`;

// A page of the program's address; `route` (optional) sits between the page and the program's socket.
async function openPage(browser, url, route) {
  const page = await browser.ctx.newPage();
  page.setDefaultTimeout(15000);
  if (route) await page.routeWebSocket(/.*/, route);
  await page.goto(url);
  await dismissSplash(page);
  return page;
}

const text = (page, sel) => page.locator(sel).textContent();
const connected = async (page) => (await page.locator('#status-dot').getAttribute('class')) === 'connected';

async function pressHotkey(page, combo) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

async function chooseSymbol(page, symbol) {
  await page.locator('#ob-symbol').fill(symbol);
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => / \/ /.test(document.getElementById('ob-quote').textContent), null, { timeout: 30000 });
}

const positionRows = (page) => page.evaluate(() => [...document.querySelectorAll('#positions-body tr')].map((tr) => ({
  cells: [...tr.children].map((td) => td.textContent),
  close: tr.querySelector('button[data-symbol]')?.dataset.symbol ?? null,
})));

// The orders table as a trader reads it: symbol, side, type, quantity, limit, fill, FIFO P&L, status.
const orderTable = (page) => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')]
  .map((tr) => [...tr.children].slice(0, 8).map((td) => td.textContent)));

describe('IBKR: contracts of one symbol, and the session orders on every page', { skip: skipIb }, () => {
  let tws; let shell; let browser; let page;
  before(async () => {
    tws = await startFakeTws(['--quote-interval-ms', '200', '--pnl-interval-ms', '500', '--with-derivatives']);
    shell = await startRealShell(ibkrConfig(tws.address));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (shell) {
      if (process.env.SESSION_E2E_VERBOSE) process.stderr.write(shell.stderr());
      await shell.stop();
    }
    await tws?.stop();
  });

  test('the stock and the option of AAPL are two rows, each closed as its own contract', T(skipIb), async () => {
    page = await openPage(browser, shell.url);
    await page.locator('#connect-btn').click();
    assert.ok(await until(() => connected(page), 60000), `not connected: ${await text(page, '#status-text')}\n${shell.stderr()}`);
    // The option and the future, listed under their underlying's symbol, are rows of their own, with their
    // contract's name.
    const rows = await until(async () => {
      const r = await positionRows(page);
      return r.length === 4 ? r : null;
    });
    assert.ok(rows, JSON.stringify(await positionRows(page)));
    const byClose = Object.fromEntries(rows.map((r) => [r.close, r.cells]));
    assert.equal(byClose['265598'][0], 'AAPL');
    assert.equal(byClose['600000001'][0], 'AAPL  261218C00200000');
    assert.equal(byClose['600000002'][0], 'ESZ6');
    // Each is marked from its own quote (streamed under its local symbol), its multiplier counted: Last,
    // Market Value and Unrealised P&L are figures, not "--".
    const figures = await until(async () => {
      const r = await positionRows(page);
      const marked = (close) => {
        const row = r.find((x) => x.close === close);
        return row && row.cells.slice(-3).every((t) => /\d/.test(t)) ? row.cells.slice(-3) : null;
      };
      const option = marked('600000001');
      const future = marked('600000002');
      return option && future ? { option, future } : null;
    }, 30000);
    assert.ok(figures, JSON.stringify(await positionRows(page)));
    // An option of 3 contracts at a few dollars is worth hundreds to a few thousand, never a few dollars.
    const optionValue = Number(figures.option[1].replace(/[^\d.-]/g, ''));
    assert.ok(optionValue > 300 && optionValue < 5000, `option market value ${figures.option[1]}`);

    // The stock is covered by the SELL 100 entered in TWS: its Close sends nothing and names that order.
    await tws.command({ cmd: 'clear_requests' });
    await page.locator('#positions-body button[data-symbol="265598"]').click();
    assert.ok(await until(async () => /^Close error: Already closing 100 AAPL: order perm-\d+ is working$/.test(await text(page, '#ob-status'))),
      await text(page, '#ob-status'));
    // The option's Close sells the option, priced from its own quote, never the stock.
    await page.locator('#positions-body button[data-symbol="600000001"]').click();
    const placed = await until(async () => (await tws.requests()).filter((r) => r.kind === 'message' && r.id === '3'));
    assert.ok(placed.length === 1, `${placed.length} orders; status: ${await text(page, '#ob-status')}`);
    const f = placed[0].fields;
    assert.deepEqual([f[2], f[4], f[16], f[17]], ['600000001', 'OPT', 'SELL', '3']);
    if (f[18] === 'LMT') {
      const price = Number(f[19]);
      assert.ok(price > 2 && price < 10, `an option's price, not the stock's: ${price}`);
    }
    assert.ok(await until(async () => {
      const r = await positionRows(page);
      return r.length === 3 && !r.some((x) => x.close === '600000001');
    }), 'the option position is closed');
  });

  test('a page that missed a message, the same page reloaded and a second tab show the same orders and FIFO', T(skipIb), async () => {
    // The first page misses one state message after the sell (the one that reports its fill).
    let drop = false;
    let dropped = 0;
    const route = (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => {
        if (drop && typeof m === 'string' && m.includes('"state-update"') && m.includes('FILLED')) {
          drop = false;
          dropped += 1;
          return;
        }
        ws.send(m);
      });
    };
    await page.close();
    page = await openPage(browser, shell.url, route);
    assert.ok(await until(() => connected(page), 60000), 'the page joins the running session');
    await chooseSymbol(page, 'MSFT');
    await pressHotkey(page, 'Shift+!');
    assert.ok(await until(async () => /^Bought 10 MSFT/.test(await text(page, '#ob-status'))), await text(page, '#ob-status'));
    drop = true;
    await pressHotkey(page, 'Alt+1');
    assert.ok(await until(async () => dropped === 1), 'a message was dropped');
    // The closing sell shows its FIFO P&L once the page has caught up.
    const sold = async (p) => (await orderTable(p)).find((r) => r[0] === 'MSFT' && r[1] === 'SELL' && r[7] === 'FILLED');
    assert.ok(await until(async () => { const r = await sold(page); return r && /^[+-]\d+\.\d\d$/.test(r[6]); }),
      JSON.stringify(await orderTable(page)));
    const first = await orderTable(page);

    const second = await openPage(browser, shell.url);
    assert.ok(await until(async () => JSON.stringify(await orderTable(second)) === JSON.stringify(first)),
      `second tab:\n${JSON.stringify(await orderTable(second))}\nfirst page:\n${JSON.stringify(first)}`);
    await page.reload();
    await dismissSplash(page);
    assert.ok(await until(async () => JSON.stringify(await orderTable(page)) === JSON.stringify(first)),
      `reloaded:\n${JSON.stringify(await orderTable(page))}\nbefore:\n${JSON.stringify(first)}`);
    await second.close();
  });
});

describe('DXtrade: a sub-penny stock at its own tick', { skip: skipDx }, () => {
  let sim; let shell; let browser; let page;
  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '0']);
    shell = await startRealShell(dxConfig(sim.base));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    await sim?.stop();
  });

  test('PNNY shows four decimals and a hotkey buys at its bid of 0.1234, not at cents', T(skipDx), async () => {
    page = await openPage(browser, shell.url);
    await page.locator('#connect-btn').click();
    assert.ok(await until(() => connected(page), 60000), `not connected: ${await text(page, '#status-text')}\n${shell.stderr()}`);
    await chooseSymbol(page, 'PNNY');
    assert.match(await text(page, '#ob-quote'), /^0\.1234 \/ 0\.1251/);
    await pressHotkey(page, 'Shift+@');
    const orders = async () => (await sim.get('/__sim/requests'))
      .filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single')).map((r) => JSON.parse(r.body));
    const sent = await until(async () => { const o = await orders(); return o.length ? o : null; });
    assert.ok(sent, `no order reached the platform; status: ${await text(page, '#ob-status')}`);
    assert.equal(sent[0].limitPrice, 0.1234);
    assert.equal(sent[0].quantity, 100);
  });
});
