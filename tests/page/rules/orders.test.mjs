// What a hotkey, a row's Close and the order bar's Send put into their command, and how the order bar follows a
// placed order.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { statusKind } from '../../../frontend/rules/format.js';
import { armDriftText } from '../../../frontend/rules/gates.js';
import { barOrder, findFollowedOrder, hotkeyOrder, hotkeyQuantity, orderProgress, orderRefOf, orderSentText, rowCloseOrder } from '../../../frontend/rules/orders.js';
import { computeFifoPnl } from '../../../frontend/store/history.js';

test('hotkey quantity: binding, else field, else 0', () => {
  const cases = [
    [{ quantity: 5 }, '10', 5],
    [{ quantity: 0 }, '10', 10],
    [{ quantity: null }, '2.5', 2.5],
    [{}, '', 0],
    [{}, 'abc', 0],
  ];
  for (const [b, field, want] of cases) assert.equal(hotkeyQuantity(b, field), want);
});

describe('following a placed order', () => {
  test('the broker\'s reference in a confirmation', () => {
    assert.equal(orderRefOf('{"orderId":30000001,"updateOrderId":30000001}'), '30000001');
    assert.equal(orderRefOf('Order 17 submitted'), '17');
    assert.equal(orderRefOf('ok'), null);
    assert.equal(orderRefOf(null), null);
    assert.equal(orderRefOf('{broken'), null);
  });

  const hist = (...orders) => new Map(orders.map((o) => [String(o.orderChainId ?? o.orderId), o]));
  const old = { orderChainId: 'c0', orderId: '9', instrument: 'ABC', side: 'SELL', quantity: -1 };
  const mine = { orderChainId: 'c1', orderId: '30000001', instrument: 'ABC', side: 'SELL', quantity: -1 };
  test('found by reference, else as the first new order of its symbol, side and size', () => {
    const h = hist(old, mine);
    assert.deepEqual(findFollowedOrder(h, { ref: '30000001', symbol: 'ABC', side: 'SELL' }), ['c1', mine]);
    assert.deepEqual(findFollowedOrder(h, { ref: null, known: new Set(['c0']), symbol: 'ABC', side: 'SELL', quantity: 1 }), ['c1', mine]);
    assert.equal(findFollowedOrder(h, { ref: null, known: new Set(['c0']), symbol: 'ABC', side: 'SELL', quantity: 2 }), null);
    assert.equal(findFollowedOrder(h, { ref: null, known: new Set(['c0', 'c1']), symbol: 'ABC', side: 'SELL' }), null);
    assert.equal(findFollowedOrder(h, { key: 'c9' }), null);
  });

  test('an order of another API client with the same id, held before the send, is not the one followed', () => {
    const theirs = { orderChainId: '7:12', orderId: '12', instrument: 'MSFT', side: 'BUY', quantity: 50 };
    const ours = { orderChainId: '2001:12', orderId: '12', instrument: 'AAPL', side: 'BUY', quantity: 1 };
    const h = hist(theirs, ours);
    assert.deepEqual(findFollowedOrder(h, { ref: '12', known: new Set(['7:12']), symbol: 'AAPL', side: 'BUY' }), ['2001:12', ours]);
  });

  const f = { desc: 'SELL 100 ABC @ 10', symbol: 'ABC', side: 'SELL', close: null };
  const o = (over) => ({ instrument: 'ABC', side: 'SELL', type: 'LIMIT', quantity: -100, limitPrice: 10, filledQuantity: 0, averagePrice: null, ...over });
  const cases = [
    { name: 'none seen yet', f, o: null, want: ['Placed SELL 100 ABC @ 10', 'info', false] },
    { name: 'taken, not yet working', f, o: o({ status: 'PLACED' }), want: ['Placed SELL 100 ABC @ 10', 'info', false] },
    { name: 'working', f, o: o({ status: 'WORKING' }), want: ['Working SELL 100 ABC @ 10', 'info', false] },
    { name: 'partly filled', f, o: o({ status: 'WORKING', filledQuantity: -40, averagePrice: 10.01 }), want: ['Partly filled SELL 100 ABC @ 10: 40 of 100 @ 10.01', 'info', false] },
    { name: 'filled at its price', f, o: o({ status: 'FILLED', filledQuantity: -100, averagePrice: 10.02 }), want: ['Sold 100 ABC @ 10.02', 'done', true] },
    { name: 'a close filled', f: { ...f, close: 'Closed half' }, o: o({ status: 'COMPLETED', filledQuantity: -50, averagePrice: 10 }), want: ['Closed half 50 ABC @ 10', 'done', true] },
    { name: 'rejected with the reason', f, o: o({ status: 'REJECTED', statusDescription: 'Insufficient margin', averagePrice: 10 }), want: ['Rejected SELL 100 ABC @ 10: Insufficient margin', 'error', true] },
    { name: 'rejected without a reason', f, o: o({ status: 'REJECTED' }), want: ['Rejected SELL 100 ABC @ 10', 'error', true] },
    { name: 'cancelled after a partial fill', f, o: o({ status: 'CANCELED', filledQuantity: -40, averagePrice: 10 }), want: ['Cancelled SELL 100 ABC @ 10: 40 of 100 filled @ 10', 'info', true] },
    { name: 'a cancel in flight', f: { ...f, cancel: true }, o: o({ status: 'WORKING' }), want: ['Cancelling SELL 100 ABC @ 10\u2026', 'info', false] },
    { name: 'market order', f, o: o({ status: 'WORKING', type: 'MARKET', limitPrice: null }), want: ['Working SELL 100 ABC MKT', 'info', false] },
  ];
  for (const c of cases) {
    test(`progress: ${c.name}`, () => {
      const p = orderProgress(c.f, c.o);
      assert.deepEqual([p.text, p.kind, p.final], c.want);
    });
  }

  test('a rejected order never counts as a fill in the FIFO P&L', () => {
    const h = new Map([
      ['o', { orderChainId: 'o', instrument: 'ABC', side: 'BUY', status: 'FILLED', averagePrice: 10, filledQuantity: 100, transactionTime: '2024-03-01T10:00:00Z', legs: [{ positionEffect: 'OPENING' }] }],
      ['r', { orderChainId: 'r', instrument: 'ABC', side: 'SELL', status: 'REJECTED', averagePrice: 12, filledQuantity: -100, transactionTime: '2024-03-01T11:00:00Z', legs: [{ positionEffect: 'CLOSING' }] }],
    ]);
    assert.equal(computeFifoPnl(h).has('r'), false);
  });

  test('status kinds', () => {
    for (const t of ['Error: x', 'Close error: x', 'No price data', 'Enter symbol', 'Rejected SELL 1 ABC', 'Quote for ABC is 3.0 s old']) assert.equal(statusKind(t), 'error', t);
    for (const t of ['Placed SELL 1 ABC @ 10', 'Theme: Metal', 'Sending...']) assert.equal(statusKind(t), 'info', t);
  });

  test('the arm line\'s drift', () => {
    assert.equal(armDriftText(10, 10.05, 2, 0.01), 'Market moved +0.05 since armed (now 10.05)');
    assert.equal(armDriftText(0.1234, 0.1231, 4, 0.0001), 'Market moved -0.0003 since armed (now 0.1231)');
    assert.equal(armDriftText(10, 10, 2, 0.01), 'Market unchanged since armed (10.00)');
    assert.equal(armDriftText(null, 10), '');
  });
});

test('orderSentText: a notice the broker gave with its confirmation stands beside "Order sent"', () => {
  for (const [confirmation, want] of [
    ['Order 5 submitted', 'Order sent'],
    ['Order 5 submitted \u2014 TWS notice 404: Order held while securities are located.',
      'Order sent \u2014 TWS notice 404: Order held while securities are located.'],
    [null, 'Order sent'],
    [undefined, 'Order sent'],
    [{ orderId: 5 }, 'Order sent'],
  ]) {
    assert.equal(orderSentText(confirmation), want, String(confirmation));
  }
});

describe('the order a hotkey sends', () => {
  const quote = { bid: 10, ask: 10.05, last: 10.02 };
  const long = { symbol: 'ABC', quantity: 100, positionKey: { positionCode: 'PC-ABC' } };
  const option = { symbol: 'ABC', quantity: -1, positionKey: { positionCode: 'PC-OPT' }, localSymbol: 'ABC 250117C00010000' };
  const ctx = (over = {}) => ({ symbol: 'ABC', quote, tick: 0.01, positions: [long], positionQty: 100, qtyText: '7', accountCurrency: 'USD', ...over });
  // [name, binding, ctx overrides, what to compare: the command and its arguments, the text while it goes; or the refusal]
  const cases = [
    ['limit sell off the ask', { action: 'limit_sell', quantity: 1, price_offset: 0.05 }, {},
      ['place_order', { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }, 'Selling 1 ABC @ 10...']],
    ['limit buy off the last when the bid is 0', { action: 'limit_buy', quantity: 1, price_offset: 0.01 }, { quote: { bid: 0, ask: 10.05, last: 9.99 } },
      ['place_order', { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }, 'Buying 1 ABC @ 10...']],
    ['the quantity field when the binding has none', { action: 'market_buy', quantity: null }, {},
      ['place_order', { symbol: 'ABC', side: 'BUY', orderType: 'MARKET', quantity: 7, price: null, tif: 'DAY' }, 'Buying 7 ABC...']],
    ['a market order needs no quote', { action: 'market_sell', quantity: 5 }, { quote: null },
      ['place_order', { symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 5, price: null, tif: 'DAY' }, 'Selling 5 ABC...']],
    ['close: the position by its code, on the side that reduces it', { action: 'close_position', price_offset: 0.05 }, {},
      ['close_symbol_position', { symbol: 'PC-ABC', fraction: 1, price: 10 }, 'Closing ABC @ 10...']],
    ['close half of a short, without a quote at market', { action: 'close_half' }, { positions: [{ ...long, quantity: -100 }], positionQty: -100, quote: null },
      ['close_symbol_position', { symbol: 'PC-ABC', fraction: 0.5, price: null }, 'Closing half ABC...']],
    ['close of a symbol the snapshot does not list goes by the symbol', { action: 'close_position' }, { positions: null, positionQty: 100 },
      ['close_symbol_position', { symbol: 'ABC', fraction: 1, price: 10.05 }, 'Closing ABC @ 10.05...']],
    ['no quantity', { action: 'limit_buy', quantity: null }, { qtyText: '' }, 'No quantity'],
    ['no price to price from', { action: 'limit_buy', quantity: 1 }, { quote: null }, 'No price data'],
    ['a price at or below 0', { action: 'limit_sell', quantity: 1, price_offset: 20 }, {}, 'Limit price -9.95 is not above 0: nothing sent'],
    ['only an option held under the symbol', { action: 'close_position' }, { positions: [option], positionQty: -1 },
      'No ABC position of its own: close ABC 250117C00010000 from its row'],
    ['an action the page does not know', { action: 'explode' }, {}, 'Unknown action: explode'],
  ];
  for (const [name, binding, over, want] of cases) {
    test(name, () => {
      const o = hotkeyOrder(binding, ctx(over));
      assert.deepEqual(typeof want === 'string' ? o.status : [o.call, o.args, o.pending], want);
    });
  }

  test('what the order bar follows once it went', () => {
    const o = hotkeyOrder({ action: 'limit_sell', quantity: 1, price_offset: 0.05 }, ctx());
    assert.deepEqual(o.follow, { desc: 'SELL 1 ABC @ 10', symbol: 'ABC', side: 'SELL', quantity: 1, close: null });
    assert.deepEqual([o.priced, o.positionQty], [true, 100]);
    assert.equal(hotkeyOrder({ action: 'close_half' }, ctx()).follow.close, 'Closed half');
  });
});

describe('the order of a position row\'s Close', () => {
  const quotes = { ABC: { bid: 10, ask: 10.05 }, 'ABC 250117C00010000': { bid: 1, ask: 1.2 }, xyz: { bid: 5, ask: 5.1 } };
  const ctx = (positions) => ({ positions, positionQty: (s) => ({ ABC: 100 })[s], quoteOf: (s) => quotes[s] ?? null, tickOf: () => 0.01,
    accountCurrency: 'USD' });
  const cases = [
    ['a long sells off the ask', 'PC-ABC', [{ symbol: 'ABC', quantity: 100, positionKey: { positionCode: 'PC-ABC' } }],
      [{ symbol: 'PC-ABC', fraction: 1, price: 10 }, 'close of ABC @ 10', 'SELL']],
    ['a short buys off the bid', 'PC-ABC', [{ symbol: 'ABC', quantity: -5, positionKey: { positionCode: 'PC-ABC' } }],
      [{ symbol: 'PC-ABC', fraction: 1, price: 10.05 }, 'close of ABC @ 10.05', 'BUY']],
    ['an option is priced off its own contract', 'PC-OPT', [{ symbol: 'ABC', quantity: -1, positionKey: { positionCode: 'PC-OPT' }, localSymbol: 'ABC 250117C00010000' }],
      [{ symbol: 'PC-OPT', fraction: 1, price: 1.05 }, 'close of ABC 250117C00010000 @ 1.05', 'BUY']],
    ['a lower-case symbol finds its upper-case quote', 'xyz', [{ symbol: 'xyz', quantity: 3 }], [{ symbol: 'xyz', fraction: 1, price: 5.05 }, 'close of xyz @ 5.05', 'SELL']],
    ['a contract without a quote closes at market', 'PC-Q', [{ symbol: 'QQQ', quantity: 2, positionKey: { positionCode: 'PC-Q' } }],
      [{ symbol: 'PC-Q', fraction: 1, price: null }, 'close of QQQ', 'SELL']],
    ['a name the list no longer holds goes by the held quantity', 'ABC', [], [{ symbol: 'ABC', fraction: 1, price: 10 }, 'close of ABC @ 10', 'SELL']],
  ];
  for (const [name, rowName, positions, want] of cases) {
    test(name, () => {
      const o = rowCloseOrder(rowName, ctx(positions));
      assert.deepEqual([o.args, o.follow.desc, o.side], want);
      assert.equal(o.errorPrefix, 'Close error: ');
    });
  }
});

describe('the order of the order bar\'s Send', () => {
  const fields = (over) => ({ symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', tif: 'GTC', qtyText: '10', priceText: '9.5', ...over });
  const cases = [
    ['a limit order', {}, null, { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 10, price: 9.5, tif: 'GTC' }],
    ['a market order sends no price', { orderType: 'MARKET' }, null, { symbol: 'ABC', side: 'BUY', orderType: 'MARKET', quantity: 10, price: null, tif: 'GTC' }],
    ['no symbol first', { symbol: '', qtyText: '' }, null, 'Enter symbol'],
    ['then the quantity', { qtyText: '0' }, null, 'Enter quantity'],
    ['then a limit order\'s price', { priceText: '' }, null, 'Enter price'],
    ['a price off the instrument\'s tick', { priceText: '9.53' }, { priceIncrement: 0.05 }, 'Price 9.53 is off the tick of 0.05 for ABC'],
  ];
  for (const [name, over, inst, want] of cases) {
    test(name, () => {
      const o = barOrder(fields(over), inst);
      assert.deepEqual(typeof want === 'string' ? o.status : o.args, want);
    });
  }
  test('follows as "Order sent"', () => {
    const o = barOrder(fields({}), null);
    assert.equal(orderProgress({ ...o.follow, notice: '' }, null).text, 'Order sent');
    assert.equal(barOrder(fields({ priceText: '9.53' }), { priceIncrement: 0.05 }).kind, 'error');
  });
});
