// An IBKR session end to end: the real program in browser mode, driven through its page in headless chromium,
// connected to the fake TWS gateway (paper account DU1234567 with positions and working orders, two of them
// entered by hand with order id 0; live account U7654321). Connect, figures, positions, orders, a hotkey
// market order that fills, a limit order cancelled from its row, the live-account guard on switch and on
// connect, and the journal rows. One gateway and one program for the file; the tests run in order.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath, journalSql } from './support/real_shell.mjs';
import { until } from './support/fault_harness.mjs';
import { startFakeTws, fakeTwsAvailable, fakeTwsPath } from './support/peers.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}` : false;
const T = { timeout: 120000, skip };

const config = (address, account = 'DU1234567', clientId = 2001) => `[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${address}"
client_id = ${clientId}

[account]
id = "${account}"
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "market_buy"
quantity = 10
`;

// The protocol notes' golden market order at server version 176 (IB's own client).
const GOLDEN_MKT = '3|43|0|MSFT|STK|||||SMART||USD|||||SELL|10|MKT|||GTC||DU1234567||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0||';

let tws; let shell; let browser; let page; let dbPath;
// Set when the program was built without the IBKR connector: the rest of the file is then skipped.
let notBuiltIn = null;
const text = (sel) => page.locator(sel).textContent();
const connected = async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected';
const sql = (q) => journalSql(dbPath, q);
const rows = (q) => { const out = sql(q); return out ? JSON.parse(out) : []; };
const orderRows = () => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => ({
  cells: [...tr.children].map((td) => td.textContent),
  chain: tr.querySelector('button[data-chain]')?.dataset.chain ?? null,
})));

async function pressHotkey(combo) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

describe('IBKR session against the fake gateway', { skip }, () => {
  before(async () => {
    tws = await startFakeTws(['--quote-interval-ms', '250', '--pnl-interval-ms', '500']);
    // A working order of this program's client id from an earlier session whose order id (13) is also the id
    // of another API client's seeded SPY order: order ids are unique only per client id.
    await tws.command({ cmd: 'add_order', client_id: 2001, order_id: 13, symbol: 'MSFT', action: 'SELL', quantity: 7, limit_price: 999 });
    shell = await startRealShell(config(tws.address));
    dbPath = path.join(path.dirname(shell.configPath), 'orders.db');
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    if (shell) {
      if (process.env.SESSION_E2E_VERBOSE) process.stderr.write(shell.stderr());
      await shell.stop();
    }
    await tws?.stop();
  });

  test('connect: accounts, figures, positions and the working orders arrive', T, async (t) => {
    await page.locator('#connect-btn').click();
    await until(async () => (await connected()) || /not available in this build/.test(await text('#status-text')), 60000);
    if (/IBKR connector is not available in this build/.test(await text('#status-text'))) {
      notBuiltIn = 'the program was built without the IBKR connector';
      t.skip(notBuiltIn);
      return;
    }
    assert.ok(await until(connected, 60000), `not connected: ${await text('#status-text')}\n${shell.stderr()}`);
    assert.match(shell.stderr(), /\[ibkr\] connecting to 127\.0\.0\.1:\d+ with client_id=2001/);
    // "Connected" comes before the first state is drawn (at the next frame): wait for the accounts.
    const accountOptions = async () =>
      (await page.locator('#account-select option').evaluateAll((os) => os.map((o) => o.value))).sort();
    await until(async () => (await accountOptions()).length === 2);
    assert.deepEqual(await accountOptions(), ['DU1234567', 'U7654321']);
    assert.equal(await page.locator('#account-select').inputValue(), 'DU1234567');
    // AAPL +100 and TSLA -50; the closed MSFT position (size 0) and the live account's SPY are not shown.
    assert.ok(await until(async () => (await text('#pos-count')) === '2'), `positions: ${await text('#pos-count')}`);
    const symbols = await page.locator('#positions-body tr td:first-child').allTextContents();
    assert.deepEqual(symbols.sort(), ['AAPL', 'TSLA']);
    // Figures from the account summary (in the base currency) and the P&L stream.
    assert.ok(await until(async () => /\d/.test(await text('#m-equity')) && /\d/.test(await text('#m-bp'))),
      `figures: ${await text('#metrics-bar')}`);
    // The seeded positions are well in profit: an open P&L of 0 would be a row of the wrong ledger currency.
    const figure = async (sel) => Number((await text(sel)).replace(/[^0-9.-]/g, ''));
    assert.ok(await until(async () => Math.abs(await figure('#m-openpl')) > 1), `open P&L: ${await text('#m-openpl')}`);
    assert.ok(await figure('#m-equity') > 90000, `equity: ${await text('#m-equity')}`);
    // Both orders entered by hand (order id 0) are shown as two orders, not merged into one.
    const byHand = await until(async () => {
      const r = (await orderRows()).filter((o) => (o.cells[0] === 'AAPL' && o.cells[1] === 'SELL' && o.cells[3] === '100.0') ||
        (o.cells[0] === 'TSLA' && o.cells[1] === 'BUY' && o.cells[3] === '10.0'));
      return r.length === 2 ? r : null;
    });
    assert.ok(byHand, JSON.stringify(await orderRows()));
  });

  test('a hotkey market order reaches the gateway as a placeOrder and fills', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await page.locator('#ob-symbol').fill('AAPL');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent.trim() !== '', null, { timeout: 30000 });
    // Quotes come from market data (reqMktData): the quote line fills and keeps moving.
    assert.ok(await until(async () => / \/ /.test(await text('#ob-quote'))), `quote line: ${await text('#ob-quote')}`);
    const mkt = await tws.messages(1);
    assert.ok(mkt.some((m) => m.length === 20 && m[4] === 'AAPL' && m[5] === 'STK' && m[10] === 'SMART'), JSON.stringify(mkt));
    // The look-up's requests as the protocol notes give them (request ids are the client's own).
    const search = (await tws.messages(81)).at(-1);
    assert.deepEqual([search.length, search[0], search[2]], [3, '81', 'AAPL']);
    for (const d of await tws.messages(9)) {
      const golden9 = '9|8|ID|0|AAPL|STK|||||SMART||USD|||0|||'.split('|');
      golden9[2] = d[2];
      assert.deepEqual(d, golden9, 'reqContractDetails');
    }
    const before = (await tws.messages(3)).length;
    await pressHotkey('Shift+!');
    assert.ok(await until(async () => /^Bought 10 AAPL/.test(await text('#ob-status'))), await text('#ob-status'));
    const placed = (await tws.messages(3)).slice(before);
    assert.equal(placed.length, 1);
    const f = placed[0];
    assert.equal(f.length, 115, 'placeOrder at server version 176');
    assert.deepEqual([f[3], f[4], f[9], f[11], f[16], f[17], f[18], f[19], f[21], f[23], f[27]],
      ['AAPL', 'STK', 'SMART', 'USD', 'BUY', '10', 'MKT', '', 'DAY', 'DU1234567', '1']);
    // Field for field the frame of the protocol notes (IB's own client), with this order's values put in.
    const golden = GOLDEN_MKT.split('|');
    Object.assign(golden, { 1: f[1], 3: 'AAPL', 16: 'BUY', 17: '10', 21: 'DAY', 23: 'DU1234567' });
    const differing = f.map((v, i) => (v === golden[i] ? null : `#${i + 1}: ${v} vs ${golden[i]}`)).filter(Boolean);
    assert.deepEqual(differing, [], 'placeOrder as the protocol notes give it');
    const id = f[1];
    assert.ok(await until(async () => (await orderRows()).some((o) => o.cells[0] === 'AAPL' && o.cells[1] === 'BUY' &&
      o.cells[2] === 'MARKET' && o.cells[3] === '10.0' && o.cells[7] === 'FILLED')), JSON.stringify(await orderRows()));
    const journaled = await until(() => {
      const r = rows(`SELECT order_id, status, side, account_id FROM orders WHERE order_id = '${id}'`);
      return r.some((x) => x.status === 'FILLED') ? r : null;
    });
    assert.ok(journaled, `orders.db: ${sql('SELECT order_id, status, side, account_id FROM orders')}`);
    for (const r of journaled) {
      assert.equal(r.account_id, 'DU1234567');
      assert.equal(r.side, 'BUY');
    }
  });

  test('a limit order rests and is cancelled from its row', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await page.locator('#ob-buy').click();
    await page.locator('#ob-type').selectOption('LIMIT');
    await page.locator('#ob-qty').fill('3');
    await page.locator('#ob-price').fill('1.00');
    await page.locator('#ob-send').click();
    assert.ok(await until(async () => (await text('#ob-status')) === 'Order sent'), await text('#ob-status'));
    const ours = async () => (await orderRows()).find((o) => o.cells[0] === 'AAPL' && o.cells[1] === 'BUY' &&
      o.cells[3] === '3.0' && Number(o.cells[4]) === 1);
    const working = await until(async () => { const o = await ours(); return o && o.chain && o.cells[7] === 'WORKING' ? o : null; });
    assert.ok(working, JSON.stringify(await ours()));
    await page.locator(`#orders-body button[data-chain="${working.chain}"]`).click();
    assert.ok(await until(async () => (await ours())?.cells[7] === 'CANCELLED'), JSON.stringify(await ours()));
    // The row's key carries this program's client id; the cancel names the TWS order id.
    const [clientId, orderId] = working.chain.split(':');
    assert.equal(clientId, '2001');
    const cancels = await tws.messages(4);
    assert.deepEqual(cancels, [['4', '1', orderId, '']], 'one cancel, for the order shown, as the protocol notes give it');
    const journaled = await until(() => rows(`SELECT status FROM orders WHERE order_chain_id = '${working.chain}'`)
      .some((x) => x.status === 'CANCELLED'));
    assert.ok(journaled, sql(`SELECT order_id, order_chain_id, status FROM orders WHERE order_id = '${orderId}'`));
  });

  test('without a live market-data subscription the quote line fills from delayed data', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await tws.setFaults({ no_live_data: true });
    try {
      await page.locator('#ob-symbol').fill('NVDA');
      await page.locator('#ob-symbol').press('Enter');
      assert.ok(await until(async () => / \/ /.test(await text('#ob-quote')) &&
        (await text('#ob-symbol-name')) === 'NVIDIA CORP'), `quote line: ${await text('#ob-quote')}`);
      assert.ok(await until(async () => /delayed/.test(await text('#ob-quote'))),
        `the quote line says the prices are delayed: ${await text('#ob-quote')}`);
      const sent = (await tws.requests()).filter((r) => r.kind === 'message');
      assert.ok(sent.some((r) => r.fields.join('|') === '59|1|3' || r.fields.join('|') === '59|1|4'), 'delayed data asked for');
      const nvda = sent.filter((r) => r.id === '1' && r.fields[4] === 'NVDA');
      assert.ok(nvda.length >= 2, 'asked again after the refusal (354)');
      assert.notEqual(nvda[0].fields[2], nvda.at(-1).fields[2], 'with a fresh request id');
    } finally {
      await tws.setFaults({ no_live_data: null });
    }
  });

  test('an order entered by hand is never cancelled through another order id', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    const manual = (await orderRows()).find((o) => o.cells[0] === 'TSLA' && o.cells[1] === 'BUY' && o.cells[3] === '10.0');
    assert.ok(manual, 'the manual TSLA order is shown');
    const before = (await tws.messages(4)).length;
    if (manual.chain) {
      await page.locator(`#orders-body button[data-chain="${manual.chain}"]`).click();
      assert.ok(await until(async () => /^Cancel error: /.test(await text('#ob-status'))), await text('#ob-status'));
    }
    const sent = (await tws.messages(4)).slice(before);
    assert.deepEqual(sent, [], 'no cancel request reaches the gateway for an order this client cannot cancel');
  });

  test('orders of two API clients never merge: each row keeps its client, and each cancel hits its own', T,
    async (t) => {
      if (notBuiltIn) { t.skip(notBuiltIn); return; }
      // Our MSFT order 13 (client 2001, an earlier session) and client 7's SPY order 13 (the live account's,
      // not shown here) are two orders; client 7's MSFT order 12 is shown, keyed by its own client.
      const find = async (chain) => (await orderRows()).find((o) => o.chain === chain && o.cells[7] === 'WORKING');
      const ours = await until(() => find('2001:13'), 10000);
      assert.ok(ours, `our order 13 is shown: ${JSON.stringify(await orderRows())}`);
      assert.deepEqual([ours.cells[0], ours.cells[1]], ['MSFT', 'SELL']);
      const theirs = await find('7:12');
      assert.ok(theirs, `client 7's order 12 is shown apart: ${JSON.stringify(await orderRows())}`);
      const before = (await tws.messages(4)).length;
      await page.locator('#orders-body button[data-chain="7:12"]').click();
      assert.ok(await until(async () => /^Cancel error: .*API client 7/.test(await text('#ob-status'))), await text('#ob-status'));
      assert.deepEqual((await tws.messages(4)).slice(before), [], 'another client\'s order is not cancelled from here');
      await page.locator('#orders-body button[data-chain="2001:13"]').click();
      assert.ok(await until(async () => (await find('2001:13')) === undefined));
      assert.deepEqual((await tws.messages(4)).slice(before), [['4', '1', '13', '']]);
      const atGateway = (await tws.state()).orders;
      assert.equal(atGateway.find((o) => o.symbol === 'SPY').status, 'Submitted', 'client 7\'s order 13 still works');
      assert.equal(atGateway.find((o) => o.client_id === 2001 && o.order_id === 13).status, 'Cancelled');
    });

  test('a position TWS pushes on the open subscription shows in the table, with no fetch answered', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    const tslaQty = async () => {
      const rowsNow = await page.locator('#positions-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
      const r = rowsNow.find((c) => c[0] === 'TSLA');
      return r ? r[1] : null;
    };
    assert.equal(await tslaQty(), '-50.0');
    // Every whole-list request goes unanswered: only the push can bring the change.
    await tws.setFaults({ silent_on: [61] });
    try {
      await tws.command({ cmd: 'set_position', account: 'DU1234567', symbol: 'TSLA', quantity: -20 });
      assert.ok(await until(async () => (await tslaQty()) === '-20.0'), `TSLA: ${await tslaQty()}`);
    } finally {
      await tws.setFaults({ silent_on: null });
    }
    await tws.command({ cmd: 'set_position', account: 'DU1234567', symbol: 'TSLA', quantity: -50 });
    assert.ok(await until(async () => (await tslaQty()) === '-50.0'));
  });

  test('a short sale held for a locate is sent: the notice stands beside "Order sent"', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await tws.setFaults({ hold_for_locate: ['GME'] });
    try {
      await page.locator('#ob-symbol').fill('GME');
      await page.locator('#ob-symbol').press('Enter');
      await page.waitForFunction(() => /GAMESTOP/.test(document.getElementById('ob-symbol-name').textContent), null, { timeout: 30000 });
      await page.locator('#ob-sell').click();
      await page.locator('#ob-type').selectOption('MARKET');
      await page.locator('#ob-qty').fill('10');
      await page.locator('#ob-send').click();
      const status = await until(async () => {
        const s = await text('#ob-status');
        return /^Order sent/.test(s) ? s : null;
      });
      assert.equal(status, 'Order sent \u2014 TWS notice 404: Order held while securities are located.');
      const row = await until(async () => (await orderRows()).find((o) => o.cells[0] === 'GME' && o.cells[1] === 'SELL'));
      assert.ok(row && row.chain, 'the held order is shown, working and cancellable');
    } finally {
      await tws.setFaults({ hold_for_locate: null });
    }
  });

  test('a refusal after TWS took an order shows in its row with the reason', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await page.locator('#ob-symbol').fill('AMD');
    await page.locator('#ob-symbol').press('Enter');
    await page.locator('#ob-buy').click();
    await page.locator('#ob-type').selectOption('LIMIT');
    await page.locator('#ob-qty').fill('2');
    await page.locator('#ob-price').fill('1.00');
    await page.locator('#ob-send').click();
    assert.ok(await until(async () => (await text('#ob-status')) === 'Order sent'), await text('#ob-status'));
    const amd = async () => (await orderRows()).find((o) => o.cells[0] === 'AMD' && o.cells[3] === '2.0');
    const working = await until(async () => { const o = await amd(); return o && o.cells[7] === 'WORKING' ? o : null; });
    assert.ok(working, JSON.stringify(await orderRows()));
    const orderId = working.chain.split(':')[1];
    await tws.command({ cmd: 'send', fields: ['4', '2', orderId, '201', 'Order rejected - reason:insufficient margin', ''] });
    const rejected = await until(async () => { const o = await amd(); return o && /^REJECTED/.test(o.cells[7]) ? o : null; });
    assert.ok(rejected, JSON.stringify(await amd()));
    assert.equal(rejected.cells[7], 'REJECTED: TWS error 201: Order rejected - reason:insufficient margin');
    assert.equal(rejected.chain, null, 'a rejected order has no Cancel');
  });

  test('TWS losing its link shows in the status line, in the warning colour, until it is restored', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    const line = async () => ({
      text: await text('#status-text'),
      warning: await page.locator('#status-text').evaluate((e) => e.classList.contains('warning')),
      color: await page.locator('#status-text').evaluate((e) => getComputedStyle(e).color),
    });
    const calm = await line();
    assert.equal(calm.warning, false, JSON.stringify(calm));
    for (const [lost, restored] of [[1100, 1101], [2110, 1102]]) {
      await tws.command({ cmd: 'connectivity', code: lost });
      const shown = await until(async () => { const l = await line(); return l.text.includes(`(${lost})`) ? l : null; });
      assert.ok(shown, JSON.stringify(await line()));
      assert.equal(shown.warning, true);
      assert.notEqual(shown.color, calm.color, 'the warning colour');
      assert.ok(await connected());
      const before = (await tws.messages(1)).length;
      await tws.command({ cmd: 'connectivity', code: restored });
      assert.ok(await until(async () => (await line()).text === calm.text), JSON.stringify(await line()));
      assert.equal((await line()).warning, false);
      if (restored === 1101) {
        // Data lost: the quote line is asked for again.
        assert.ok(await until(async () => (await tws.messages(1)).length > before), 'market data asked for again');
      }
    }
  });

  test('switching to the live account is refused; nothing changes', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    await page.locator('#account-select').selectOption('U7654321');
    assert.ok(await until(async () => /Blocked: U7654321 is a live account/.test(await page.locator('body').textContent())),
      'the live guard speaks');
    assert.ok(await until(async () => (await page.locator('#account-select').inputValue()) === 'DU1234567'));
    assert.ok(await connected());
  });

  test('connecting with the live account configured is refused by the guard', T, async (t) => {
    if (notBuiltIn) { t.skip(notBuiltIn); return; }
    // A second program beside the first: its own client id, or the gateway refuses it (326).
    const liveShell = await startRealShell(config(tws.address, 'U7654321', 2101));
    const { page: livePage } = await newPage(browser, liveShell.url);
    try {
      await dismissSplash(livePage);
      await livePage.locator('#connect-btn').click();
      const status = await until(async () => {
        const t = await livePage.locator('#status-text').textContent();
        return /live account guard: account U7654321 is not a paper account \(paperMoney=Some\(false\)\)/.test(t) ? t : null;
      }, 60000);
      assert.ok(status, `${await livePage.locator('#status-text').textContent()}\n${liveShell.stderr()}`);
      assert.equal(await livePage.locator('#status-dot').getAttribute('class'), 'disconnected');
    } finally {
      await liveShell.stop();
      ({ page } = await newPage(browser, shell.url));
    }
  });
});
