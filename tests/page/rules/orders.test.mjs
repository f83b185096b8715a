// What a hotkey sends and how the order bar follows a placed order.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { statusKind } from '../../../frontend/rules/format.js';
import { armDriftText } from '../../../frontend/rules/gates.js';
import { findFollowedOrder, hotkeyQuantity, orderProgress, orderRefOf, orderSentText } from '../../../frontend/rules/orders.js';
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
