// The fake gateway against an independent TWS API client for Node (@stoqey/ib 1.6.10): it must speak the
// protocol as others implement it, not only as our own client expects. The requests that client sends are
// also compared, field for field, with the layouts of the protocol notes (the frames IB's own client sends).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { IBApi, EventName, SecType, OrderAction, OrderType } from '@stoqey/ib';
import { startFakeTws, fakeTwsAvailable } from './support/peers.mjs';

const skip = fakeTwsAvailable() ? false : 'build ostrevan-fake-tws first';
const MAX_DOUBLE = /^1\.7976931348623157[eE]\+?308$/;

// Waits for one event (optionally the first one that passes `accept`), bounded.
function once(api, event, { accept = () => true, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { api.off(event, handler); reject(new Error(`no ${event} in ${timeoutMs} ms`)); }, timeoutMs);
    function handler(...args) {
      if (!accept(...args)) return;
      clearTimeout(timer);
      api.off(event, handler);
      resolve(args);
    }
    api.on(event, handler);
  });
}

// Collects events until `endEvent` arrives.
function collect(api, event, endEvent, { accept = () => true, endAccept = () => true, timeoutMs = 10000 } = {}) {
  const items = [];
  const handler = (...args) => { if (accept(...args)) items.push(args); };
  api.on(event, handler);
  return once(api, endEvent, { accept: endAccept, timeoutMs }).finally(() => api.off(event, handler)).then(() => items);
}

// The protocol notes' golden limit order at server version 176, as IB's own client writes it.
const GOLDEN_LMT = '3|42|0|AAPL|STK|||||SMART||USD|||||BUY|100|LMT|150.25||DAY||DU1234567||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0||'.split('|');
// Spellings of "left at its default" that clients use interchangeably.
const isDefault = (v) => v === '' || v === '0' || v === '-1' || v === '2147483647' || MAX_DOUBLE.test(v);

let tws;
let api;
let orderId;
let errors = [];

before(async () => {
  if (skip) return;
  tws = await startFakeTws(['--quote-interval-ms', '0', '--pnl-interval-ms', '0']);
  api = new IBApi({ host: '127.0.0.1', port: tws.port });
  api.on(EventName.error, (err, code, reqId) => errors.push({ message: err?.message, code, reqId }));
  const ready = Promise.all([once(api, EventName.nextValidId), once(api, EventName.managedAccounts)]);
  api.connect(2001);
  const [[id], [accounts]] = await ready;
  orderId = id;
  assert.equal(accounts, 'DU1234567,U7654321');
});

after(async () => {
  if (api) api.disconnect();
  if (tws) await tws.stop();
});

test('the client negotiates 176 from its own range and starts with its client id', { skip }, async () => {
  const rec = await tws.requests();
  const version = rec.find((r) => r.kind === 'version');
  assert.match(version.fields[0], /^v100\.\.\d+/);
  assert.equal(api.serverVersion, 176);
  const start = rec.find((r) => r.kind === 'message' && r.id === '71');
  assert.deepEqual(start.fields, ['71', '2', '2001', '']);
  assert.ok(orderId >= 1);
});

test('managed accounts on request', { skip }, async () => {
  const got = once(api, EventName.managedAccounts);
  api.reqManagedAccts();
  const [accounts] = await got;
  assert.deepEqual(accounts.split(',').filter(Boolean), ['DU1234567', 'U7654321']);
});

test('positions of every account, the closed one with size 0, then the end', { skip }, async () => {
  const items = collect(api, EventName.position, EventName.positionEnd);
  api.reqPositions();
  const positions = await items;
  api.cancelPositions();
  const seen = positions.map(([account, contract, pos, avgCost]) => [account, contract.symbol, Number(pos), avgCost]);
  assert.deepEqual(seen, [
    ['DU1234567', 'AAPL', 100, 187.25],
    ['DU1234567', 'TSLA', -50, 251.4],
    ['DU1234567', 'MSFT', 0, 0],
    ['U7654321', 'SPY', 20, 498.1],
  ]);
  assert.equal(positions[0][1].conId, 265598);
});

test('all open orders decode, manual ones with order id 0 and their own permIds', { skip }, async () => {
  const statuses = collect(api, EventName.orderStatus, EventName.openOrderEnd);
  const items = collect(api, EventName.openOrder, EventName.openOrderEnd);
  api.reqAllOpenOrders();
  const orders = await items;
  await statuses;
  assert.equal(orders.length, 4);
  const manual = orders.filter(([id]) => id === 0);
  assert.equal(manual.length, 2);
  assert.notEqual(manual[0][2].permId, manual[1][2].permId);
  const [, contract, order, state] = orders[0];
  assert.equal(contract.symbol, 'MSFT');
  assert.equal(order.action, 'BUY');
  assert.equal(Number(order.totalQuantity), 50);
  assert.equal(order.lmtPrice, 400);
  assert.equal(order.clientId, 7);
  assert.equal(state.status, 'Submitted');
});

test('account summary with ledger rows per currency', { skip }, async () => {
  const items = collect(api, EventName.accountSummary, EventName.accountSummaryEnd,
    { accept: (reqId) => reqId === 9001, endAccept: (reqId) => reqId === 9001 });
  api.reqAccountSummary(9001, 'All', 'NetLiquidation,$LEDGER:ALL');
  const rows = await items;
  api.cancelAccountSummary(9001);
  const upl = rows.filter(([, account, tag]) => account === 'DU1234567' && tag === 'UnrealizedPnL').map((r) => r[4]);
  assert.deepEqual(upl, ['BASE', 'USD', 'EUR']);
});

test('P&L for the paper account', { skip }, async () => {
  const got = once(api, EventName.pnl, { accept: (reqId) => reqId === 9002 });
  api.reqPnL(9002, 'DU1234567');
  const [, daily, unrealized, realized] = await got;
  api.cancelPnL(9002);
  assert.equal(typeof daily, 'number');
  assert.ok(Number.isFinite(unrealized));
  assert.equal(realized, 0);
});

test('a limit order is placed, rests, and is cancelled; its bytes match the protocol notes', { skip }, async () => {
  const id = orderId++;
  const contract = { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' };
  const order = { action: OrderAction.BUY, orderType: OrderType.LMT, totalQuantity: 100, lmtPrice: 150.25, tif: 'DAY', account: 'DU1234567', transmit: true };
  const submitted = once(api, EventName.orderStatus, { accept: (oid, status) => oid === id && status === 'Submitted' });
  api.placeOrder(id, contract, order);
  const [, , filled, remaining, , permId] = await submitted;
  assert.equal(Number(filled), 0);
  assert.equal(Number(remaining), 100);
  assert.ok(permId > 0);

  const [sent] = (await tws.messages(3)).filter((f) => f[1] === String(id));
  assert.equal(sent.length, GOLDEN_LMT.length, 'placeOrder field count at 176');
  const golden = [...GOLDEN_LMT];
  golden[1] = String(id);
  const differences = [];
  sent.forEach((v, i) => {
    if (v === golden[i]) return;
    if (isDefault(v) && isDefault(golden[i])) return;
    differences.push(`#${i + 1}: ${JSON.stringify(v)} vs ${JSON.stringify(golden[i])}`);
  });
  assert.deepEqual(differences, [], 'fields that differ beyond the spelling of a default');
  // The fields an order sets are identical, transmit included.
  for (const i of [3, 4, 9, 11, 16, 17, 18, 19, 21, 23, 27]) assert.equal(sent[i], golden[i], `field #${i + 1}`);

  const cancelled = once(api, EventName.orderStatus, { accept: (oid, status) => oid === id && status === 'Cancelled' });
  api.cancelOrder(id);
  await cancelled;
  const [cancel] = (await tws.messages(4)).filter((f) => f[2] === String(id));
  assert.deepEqual(cancel, ['4', '1', String(id), '']);
});

test('a market order fills with execution and commission reports', { skip }, async () => {
  const id = orderId++;
  const contract = { symbol: 'MSFT', secType: SecType.STK, exchange: 'SMART', currency: 'USD' };
  const order = { action: OrderAction.SELL, orderType: OrderType.MKT, totalQuantity: 10, tif: 'GTC', account: 'DU1234567', transmit: true };
  const exec = once(api, EventName.execDetails, { accept: (reqId, c, e) => e.orderId === id });
  const commission = once(api, EventName.commissionReport);
  const filled = once(api, EventName.orderStatus, { accept: (oid, status) => oid === id && status === 'Filled' });
  api.placeOrder(id, contract, order);
  const [reqId, , execution] = await exec;
  assert.equal(reqId, -1);
  assert.equal(execution.side, 'SLD');
  await filled;
  const [report] = await commission;
  assert.equal(report.execId, execution.execId);
});

test('a cancel of an unknown order gets error 10147 for that id', { skip }, async () => {
  errors = [];
  const id = 999999;
  const got = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no error 10147')), 10000);
    const poll = setInterval(() => {
      const e = errors.find((x) => x.code === 10147 && x.reqId === id);
      if (e) { clearInterval(poll); clearTimeout(timer); resolve(e); }
    }, 20);
  });
  api.cancelOrder(id);
  await got;
});

test('matching symbols and contract details', { skip }, async () => {
  const samples = once(api, EventName.symbolSamples, { accept: (reqId) => reqId === 9003 });
  api.reqMatchingSymbols(9003, 'AAP');
  const [, descriptions] = await samples;
  assert.deepEqual(descriptions.map((d) => d.contract.symbol), ['AAPL', 'AAP']);
  assert.equal(descriptions[0].contract.primaryExch ?? descriptions[0].contract.primaryExchange, 'NASDAQ');
  const sent81 = (await tws.messages(81)).find((f) => f[1] === '9003');
  assert.deepEqual(sent81, ['81', '9003', 'AAP']);

  const details = collect(api, EventName.contractDetails, EventName.contractDetailsEnd,
    { accept: (reqId) => reqId === 9004, endAccept: (reqId) => reqId === 9004 });
  api.reqContractDetails(9004, { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' });
  const list = await details;
  assert.equal(list.length, 1);
  const [, d] = list[0];
  assert.equal(d.contract.conId, 265598);
  assert.equal(d.minTick, 0.01);
  assert.equal(d.longName, 'APPLE INC');
  assert.equal(d.timeZoneId, 'US/Eastern');
  const sent9 = (await tws.messages(9)).find((f) => f[2] === '9004');
  const golden9 = '9|8|9004|0|AAPL|STK|||||SMART||USD|||0|||'.split('|');
  assert.equal(sent9.length, golden9.length);
  sent9.forEach((v, i) => assert.ok(v === golden9[i] || (isDefault(v) && isDefault(golden9[i])), `reqContractDetails #${i + 1}: ${v} vs ${golden9[i]}`));
});

test('the client reported no error beyond the ones asked for', { skip }, async () => {
  assert.deepEqual(errors.filter((e) => e.code !== 10147), []);
});

// The behaviours a real TWS shows that the connector now relies on, read by the independent client from a
// second gateway (with derivative positions): an option and a future listed under their underlying's
// symbol, position pushes on an open subscription, openOrder before orderStatus, an order for a contract
// named by its conId, 404 for a short sale held for a locate, connectivity notices, 103 and 326.
test('what a real TWS does, read by the independent client', { skip }, async (t) => {
  const gw = await startFakeTws(['--quote-interval-ms', '0', '--pnl-interval-ms', '0', '--with-derivatives']);
  const ib = new IBApi({ host: '127.0.0.1', port: gw.port });
  const errs = [];
  const infos = [];
  ib.on(EventName.error, (err, code, reqId) => errs.push({ message: err?.message, code, reqId }));
  ib.on(EventName.info, (message, code) => infos.push({ message, code }));
  const ready = once(ib, EventName.nextValidId);
  ib.connect(2001);
  let [next] = await ready;
  const waitFor = async (pred, what) => {
    const deadline = Date.now() + 10000;
    while (!pred()) {
      if (Date.now() > deadline) throw new Error(`no ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  try {
    await t.test('an option and a future under their underlying\'s symbol, then pushes on the open subscription', async () => {
      const first = collect(ib, EventName.position, EventName.positionEnd);
      ib.reqPositions();
      const positions = await first;
      const option = positions.find(([, c]) => c.secType === 'OPT');
      const future = positions.find(([, c]) => c.secType === 'FUT');
      assert.ok(option && future, JSON.stringify(positions.map(([, c]) => c)));
      assert.deepEqual([option[1].symbol, option[1].localSymbol, option[1].strike, option[1].right, option[1].multiplier,
        option[1].lastTradeDateOrContractMonth, option[1].conId, Number(option[2]), option[3]],
      ['AAPL', 'AAPL  261218C00200000', 200, 'C', 100, '20261218', 600000001, 3, 485]);
      assert.deepEqual([future[1].symbol, future[1].localSymbol, future[1].exchange ?? '', Number(future[2])], ['ES', 'ESZ6', '', -1]);
      const pushed = once(ib, EventName.position, { accept: (account, c, pos) => c.conId === 265598 && Number(pos) === 60 });
      await gw.command({ cmd: 'set_position', account: 'DU1234567', symbol: 'AAPL', quantity: 60 });
      await pushed;
      ib.cancelPositions();
    });

    await t.test('an order for the option by its conId: openOrder comes before its orderStatus', async () => {
      const id = next++;
      const seen = [];
      const onOpen = (oid) => { if (oid === id) seen.push('openOrder'); };
      const onStatus = (oid) => { if (oid === id) seen.push('orderStatus'); };
      ib.on(EventName.openOrder, onOpen);
      ib.on(EventName.orderStatus, onStatus);
      const filled = once(ib, EventName.orderStatus, { accept: (oid, status) => oid === id && status === 'Filled' });
      ib.placeOrder(id, { conId: 600000001, secType: SecType.OPT, exchange: 'SMART', currency: 'USD' },
        { action: OrderAction.SELL, orderType: OrderType.MKT, totalQuantity: 1, tif: 'DAY', account: 'DU1234567', transmit: true });
      await filled;
      ib.off(EventName.openOrder, onOpen);
      ib.off(EventName.orderStatus, onStatus);
      assert.equal(seen[0], 'openOrder');
      assert.equal(seen[1], 'orderStatus');
    });

    await t.test('a short sale held for a locate: notice 404 for the order, which stays PreSubmitted, held', async () => {
      await gw.setFaults({ hold_for_locate: ['GME'] });
      const id = next++;
      const held = once(ib, EventName.orderStatus, { accept: (oid) => oid === id });
      ib.placeOrder(id, { symbol: 'GME', secType: SecType.STK, exchange: 'SMART', currency: 'USD' },
        { action: OrderAction.SELL, orderType: OrderType.MKT, totalQuantity: 100, tif: 'DAY', account: 'DU1234567', transmit: true });
      const [, status, , , , , , , , whyHeld] = await held;
      assert.equal(status, 'PreSubmitted');
      assert.equal(whyHeld, 'locate');
      await waitFor(() => errs.some((e) => e.code === 404 && e.reqId === id), 'notice 404');
      await gw.setFaults({ hold_for_locate: null });
    });

    await t.test('connectivity notices 1100, 1101, 1102 and 2110 on command, with id -1', async () => {
      for (const code of [1100, 1101, 1102, 2110]) {
        await gw.command({ cmd: 'connectivity', code });
        await waitFor(() => infos.some((i) => i.code === code), `notice ${code}`);
      }
      assert.match(infos.find((i) => i.code === 1100).message, /Connectivity between IB and Trader Workstation has been lost/);
    });

    await t.test('103 for an order id not above every id used before', async () => {
      const used = next - 2;  // the filled option order (the held one would be modified, as TWS does)
      ib.placeOrder(used, { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' },
        { action: OrderAction.BUY, orderType: OrderType.LMT, lmtPrice: 1, totalQuantity: 1, tif: 'DAY', account: 'DU1234567', transmit: true });
      await waitFor(() => errs.some((e) => e.code === 103 && e.reqId === used), 'error 103');
    });

    await t.test('contract details give a stock\'s size rules in fractions, a derivative\'s in whole contracts', async () => {
      const rules = {};
      for (const [reqId, contract] of [[9101, { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' }],
        [9102, { conId: 600000002 }]]) {
        const got = collect(ib, EventName.contractDetails, EventName.contractDetailsEnd,
          { accept: (id) => id === reqId, endAccept: (id) => id === reqId });
        ib.reqContractDetails(reqId, contract);
        const [[, d]] = await got;
        rules[d.contract.secType] = [Number(d.minSize), Number(d.sizeIncrement), d.minTick];
      }
      assert.deepEqual(rules, { STK: [0.0001, 0.0001, 0.01], FUT: [1, 1, 0.25] });
    });

    await t.test('a fractional quantity is refused with 10243, as TWS refuses every API client', async () => {
      const id = next++;
      ib.placeOrder(id, { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' },
        { action: OrderAction.BUY, orderType: OrderType.LMT, lmtPrice: 1, totalQuantity: 0.5, tif: 'DAY', account: 'DU1234567', transmit: true });
      await waitFor(() => errs.some((e) => e.code === 10243 && e.reqId === id), 'error 10243');
    });

    await t.test('quotes of a contract asked for by its conId at its own exchange', async () => {
      const bid = once(ib, EventName.tickPrice, { accept: (id, field) => id === 9103 && field === 1 });
      ib.reqMktData(9103, { conId: 600000002, secType: SecType.FUT, exchange: 'CME', currency: 'USD' }, '', false, false);
      const [, , price] = await bid;
      assert.ok(price > 5000 && price < 6000, `the future's own price: ${price}`);
      ib.cancelMktData(9103);
    });

    await t.test('a corrected execution comes again with the execId\'s last part counted up', async () => {
      const id = next++;
      const execs = [];
      const onExec = (reqId, contract, execution) => { if (execution.orderId === id) execs.push(execution); };
      ib.on(EventName.execDetails, onExec);
      ib.placeOrder(id, { symbol: 'MSFT', secType: SecType.STK, exchange: 'SMART', currency: 'USD' },
        { action: OrderAction.BUY, orderType: OrderType.MKT, totalQuantity: 3, tif: 'DAY', account: 'DU1234567', transmit: true });
      await waitFor(() => execs.length === 1, 'the execution');
      await gw.command({ cmd: 'correct', perm_id: execs[0].permId, price: 400.5 });
      await waitFor(() => execs.length === 2, 'the correction');
      ib.off(EventName.execDetails, onExec);
      const base = (e) => e.execId.slice(0, e.execId.lastIndexOf('.'));
      assert.equal(base(execs[1]), base(execs[0]));
      assert.ok(execs[1].execId > execs[0].execId, `${execs[0].execId} then ${execs[1].execId}`);
      assert.deepEqual([execs[1].shares, execs[1].price], [3, 400.5]);
    });

    await t.test('326 for a client id already connected', async () => {
      const second = new IBApi({ host: '127.0.0.1', port: gw.port });
      const seen = [];
      second.on(EventName.error, (err, code) => seen.push(code));
      second.on(EventName.info, (message, code) => seen.push(code));
      second.connect(2001);
      try {
        await waitFor(() => seen.includes(326), 'error 326');
      } finally {
        second.disconnect();
      }
    });

    await t.test('or, as some versions do, the socket closed right after the session start', async () => {
      await gw.setFaults({ close_on_client_id_in_use: true });
      const second = new IBApi({ host: '127.0.0.1', port: gw.port });
      const seen = [];
      second.on(EventName.error, (err, code) => seen.push(code));
      second.on(EventName.info, (message, code) => seen.push(code));
      const closed = once(second, EventName.disconnected);
      second.connect(2001);
      try {
        await closed;
        assert.ok(!seen.includes(326), JSON.stringify(seen));
      } finally {
        second.disconnect();
        await gw.setFaults({ close_on_client_id_in_use: null });
      }
    });
  } finally {
    ib.disconnect();
    await gw.stop();
  }
});
