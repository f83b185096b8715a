// The session history and its first-in-first-out profit and loss.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fmtPnl, realisedText } from '../../../frontend/rules/format.js';
import { FifoBook, HistoryTimeline, computeFifoPnl, fifoOfTimeline, isFinalStatus, mergeHistory, orderKey, orderTimeText, orderedHistory, pnlForOrder, timelineOf, workingOrdersOf } from '../../../frontend/store/history.js';

test('final statuses', () => {
  for (const s of ['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']) assert.equal(isFinalStatus(s), true, s);
  for (const s of ['WORKING', 'PENDING', 'filled', '', null, undefined]) assert.equal(isFinalStatus(s), false, String(s));
});

// A small order builder keeps the history fixtures readable.
function ord(chain, t, side, effect, qty, price, status = 'FILLED', instrument = 'ABC') {
  return {
    orderChainId: chain, orderId: null, instrument, side, type: 'LIMIT', status, transactionTime: t,
    issueTime: null, quantity: qty, filledQuantity: qty, averagePrice: price, legs: [{ positionEffect: effect }],
  };
}

function historyOf(...orders) {
  const h = new Map();
  mergeHistory(h, orders);
  return h;
}

describe('session history', () => {
  test('keys by chain id, else order id; orders with neither are skipped; numbers become text', () => {
    const h = historyOf({ orderChainId: 7, orderId: 1 }, { orderId: 99 }, { orderChainId: null, orderId: null }, {});
    assert.deepEqual([...h.keys()], ['7', '99']);
  });

  test('a later version replaces the earlier one in place and reports a change only when shown fields differ', () => {
    const h = historyOf(ord('A', '2024-03-01T14:00:00Z', 'BUY', 'OPENING', 100, 10, 'WORKING'), ord('B', '2024-03-01T14:01:00Z', 'BUY', 'OPENING', 1, 1));
    const filled = ord('A', '2024-03-01T14:02:00Z', 'BUY', 'OPENING', 100, 10, 'FILLED');
    assert.equal(mergeHistory(h, [filled]), true);
    assert.deepEqual([...h.keys()], ['A', 'B']);
    assert.equal(h.get('A'), filled);
    const copy = { ...filled, legs: [{ positionEffect: 'OPENING' }], version: 9 };
    assert.equal(mergeHistory(h, [copy]), false, 'an equal copy changes nothing shown');
    assert.equal(h.get('A'), copy, 'the newest object is kept all the same');
    assert.equal(mergeHistory(h, [{ ...copy, legs: [{ positionEffect: 'CLOSING' }] }]), true, 'the position effect counts');
  });

  test('with an account, only its orders enter; an order naming no account goes by its snapshot\'s account', () => {
    const mine = { orderChainId: 'm', account: 'A1' };
    const theirs = { orderChainId: 't', account: 'A2' };
    const unnamed = { orderChainId: 'u', account: null };
    const cases = [
      { account: 'A1', snapshot: 'A1', want: ['m', 'u'] },
      { account: 'A1', snapshot: 'A2', want: ['m'] },
      { account: null, snapshot: 'A2', want: ['m', 't', 'u'] },
    ];
    for (const c of cases) {
      const h = new Map();
      mergeHistory(h, [mine, theirs, unnamed], c.account, c.snapshot);
      assert.deepEqual([...h.keys()], c.want, JSON.stringify(c));
    }
  });

  test('orders that vanish from the broker list stay', () => {
    const h = historyOf(ord('A', '2024-03-01T14:00:00Z', 'BUY', 'OPENING', 1, 1));
    mergeHistory(h, []);
    mergeHistory(h, undefined);
    assert.equal(h.size, 1);
  });

  test('ordering: newest first by transaction time, else issue time; ties keep entry order', () => {
    const h = historyOf(
      { orderChainId: 'x', issueTime: '2024-03-01T14:00:00Z' },
      { orderChainId: 'y', transactionTime: '2024-03-01T15:00:00Z', issueTime: '2024-03-01T09:00:00Z' },
      { orderChainId: 'z' },
      { orderChainId: 'w', issueTime: '2024-03-01T14:00:00Z' },
    );
    assert.deepEqual(orderedHistory(h, true).map((o) => o.orderChainId), ['y', 'x', 'w', 'z']);
    assert.deepEqual(orderedHistory(h, false).map((o) => o.orderChainId), ['z', 'x', 'w', 'y']);
  });
});

describe('computeFifoPnl', () => {
  const T = (m) => `2024-03-01T14:${String(m).padStart(2, '0')}:00Z`;
  const cases = [
    {
      name: 'long exit across two lots',
      orders: [ord('b1', T(1), 'BUY', 'OPENING', 100, 10), ord('b2', T(2), 'BUY', 'OPENING', 100, 11), ord('s1', T(3), 'SELL', 'CLOSING', 150, 12)],
      want: { s1: 250 },
    },
    {
      name: 'short cover',
      orders: [ord('o', T(1), 'SELL', 'OPENING', -100, 10), ord('c', T(2), 'BUY', 'CLOSING', 50, 9)],
      want: { c: 50 },
    },
    {
      name: 'closing without earlier opening fills gets nothing',
      orders: [ord('c', T(1), 'SELL', 'CLOSING', 10, 5)],
      want: {},
    },
    {
      name: 'working or unfilled openings are no lots',
      orders: [ord('o1', T(1), 'BUY', 'OPENING', 100, 10, 'WORKING'), ord('o2', T(2), 'BUY', 'OPENING', 0, 10), ord('c', T(3), 'SELL', 'CLOSING', 10, 11)],
      want: {},
    },
    {
      name: 'lots are consumed in time order by successive closes; a close beyond the lots adds nothing',
      orders: [ord('c2', T(5), 'SELL', 'CLOSING', 100, 13), ord('o1', T(1), 'BUY', 'OPENING', 50, 10), ord('o2', T(2), 'BUY', 'OPENING', 50, 11), ord('c1', T(3), 'SELL', 'CLOSING', 60, 12)],
      want: { c1: 2 * 50 + 1 * 10, c2: 2 * 40 },
    },
    {
      name: 'instruments keep separate lots; a loss is negative',
      orders: [ord('a', T(1), 'BUY', 'OPENING', 10, 20, 'FILLED', 'AAA'), ord('b', T(2), 'BUY', 'OPENING', 10, 5, 'FILLED', 'BBB'), ord('c', T(3), 'SELL', 'CLOSING', 10, 18, 'FILLED', 'AAA')],
      want: { c: -20 },
    },
    {
      name: 'contracts of one symbol (a stock and its option) keep separate lots',
      orders: [{ ...ord('s', T(1), 'BUY', 'OPENING', 100, 187), instrumentId: '265598', secType: 'STK' },
        { ...ord('o', T(2), 'BUY', 'OPENING', 3, 4.85), instrumentId: '600000001', secType: 'OPT' },
        { ...ord('c', T(3), 'SELL', 'CLOSING', 3, 5.1), instrumentId: '600000001', secType: 'OPT' }],
      want: { c: 0.25 * 3 },
    },
    {
      name: "a stock's orders share one lot list whether or not they name the contract",
      orders: [{ ...ord('s', T(1), 'BUY', 'OPENING', 100, 187), instrumentId: '265598', secType: 'STK' },
        ord('c', T(2), 'SELL', 'CLOSING', 100, 188)],
      want: { c: 100 },
    },
    {
      name: 'an empty lot list after full use gives no entry for a later close',
      orders: [ord('o', T(1), 'BUY', 'OPENING', 10, 10), ord('c1', T(2), 'SELL', 'CLOSING', 10, 11), ord('c2', T(3), 'SELL', 'CLOSING', 5, 12)],
      want: { c1: 10 },
    },
    {
      name: 'a close is never matched against a lot opened after it (overnight long closed, then a short)',
      orders: [ord('x', T(1), 'SELL', 'CLOSING', -100, 11), ord('y', T(2), 'SELL', 'OPENING', -100, 12), ord('z', T(3), 'BUY', 'CLOSING', 100, 11)],
      want: { z: 100 },
    },
    {
      name: 'at the same time text the opening counts first, whatever order the keys came in',
      orders: [ord('c', T(1), 'SELL', 'CLOSING', 10, 12), ord('o', T(1), 'BUY', 'OPENING', 10, 10)],
      want: { c: 20 },
    },
    {
      name: 'lots of one account never close another account\'s order',
      orders: [{ ...ord('o', T(1), 'BUY', 'OPENING', 100, 10), account: 'A1' }, { ...ord('c', T(2), 'SELL', 'CLOSING', 100, 10.9), account: 'A2' }],
      want: {},
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = Object.fromEntries(computeFifoPnl(historyOf(...c.orders)));
      assert.deepEqual(Object.keys(got).sort(), Object.keys(c.want).sort());
      for (const [k, v] of Object.entries(c.want)) assert.ok(Math.abs(got[k] - v) < 1e-9, `${k}: ${got[k]} vs ${v}`);
    });
  }

  test('shown by chain id only: an order keyed by its order id shows nothing', () => {
    const open = ord('o', T(1), 'BUY', 'OPENING', 10, 10);
    const close = { ...ord(null, T(2), 'SELL', 'CLOSING', 10, 11), orderId: 'id-9' };
    const pnl = computeFifoPnl(historyOf(open, close));
    assert.equal(pnl.get('id-9'), 1 * 10);
    assert.equal(pnlForOrder(pnl, close), null);
    assert.equal(pnlForOrder(pnl, open), null);
  });

  test('rendered as signed text with two decimals', () => {
    const pnl = computeFifoPnl(historyOf(ord('b1', T(1), 'BUY', 'OPENING', 100, 10), ord('b2', T(2), 'BUY', 'OPENING', 100, 11), ord('s1', T(3), 'SELL', 'CLOSING', 150, 12)));
    assert.equal(fmtPnl(pnlForOrder(pnl, { orderChainId: 's1' })), '+250.00');
    assert.equal(fmtPnl(0), '+0.00');
    assert.equal(fmtPnl(-3.5), '-3.50');
    assert.equal(fmtPnl(null), '--');
  });
});

// A small pseudo-random generator, so a failing history can be made again from its seed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// A history of fills and working orders over a few instruments, with times that often repeat.
function randomHistory(seed, n) {
  const r = rng(seed);
  const h = new Map();
  for (let i = 0; i < n; i += 1) {
    const opening = r() < 0.55;
    const side = r() < 0.5 ? 'BUY' : 'SELL';
    const filled = r() < 0.8;
    const key = `k${i}`;
    h.set(key, { orderChainId: key, account: r() < 0.9 ? 'A' : 'B', instrument: ['ABC', 'XYZ', 'QQ'][Math.floor(r() * 3)], side,
      status: filled ? 'FILLED' : (r() < 0.5 ? 'WORKING' : 'CANCELED'), averagePrice: filled ? 10 + Math.floor(r() * 100) / 10 : null,
      filledQuantity: filled ? (side === 'SELL' ? -1 : 1) * (1 + Math.floor(r() * 5)) * 10 : 0,
      transactionTime: `2024-03-01T10:${String(Math.floor(r() * 20)).padStart(2, '0')}:00Z`, legs: [{ positionEffect: opening ? 'OPENING' : 'CLOSING' }] });
  }
  return h;
}

// The FIFO profit and loss by the rule as written: sort the whole history, then one pass.
function fifoByTheRule(history) {
  const rank = (o) => (o.legs[0].positionEffect === 'OPENING' ? 0 : 1);
  const keys = [...history.keys()];
  const list = keys.map((k, i) => [history.get(k), i]);
  list.sort(([a, ia], [b, ib]) => (a.transactionTime !== b.transactionTime ? (a.transactionTime < b.transactionTime ? -1 : 1) : (rank(a) - rank(b)) || ia - ib));
  const lots = new Map();
  const pnl = new Map();
  for (const [o] of list) {
    if (o.status !== 'FILLED' || !o.filledQuantity) continue;
    const lk = `${o.account}\u0001${o.instrument}`;
    if (!lots.has(lk)) lots.set(lk, []);
    const l = lots.get(lk);
    if (o.legs[0].positionEffect === 'OPENING') {
      l.push({ price: o.averagePrice, remaining: Math.abs(o.filledQuantity) });
      continue;
    }
    if (l.length === 0) continue;
    let q = Math.abs(o.filledQuantity);
    let t = 0;
    while (q > 0 && l.length > 0) {
      const m = Math.min(q, l[0].remaining);
      t += (o.side === 'BUY' ? l[0].price - o.averagePrice : o.averagePrice - l[0].price) * m;
      l[0].remaining -= m;
      q -= m;
      if (l[0].remaining <= 0.0001) l.shift();
    }
    pnl.set(o.orderChainId, t);
  }
  return pnl;
}

describe('the history kept in table order', () => {
  test('the timeline matches a full sort after every change, whatever order the changes come in', () => {
    for (const seed of [1, 2, 3, 4, 5]) {
      const r = rng(seed * 7);
      const history = new Map();
      const line = new HistoryTimeline();
      for (let step = 0; step < 300; step += 1) {
        const touched = new Set();
        const batch = [];
        for (let k = 0; k < 1 + Math.floor(r() * 3); k += 1) {
          // New keys mostly, now and then a known key whose time text moves (a fill stamps a new time).
          const key = history.size > 0 && r() < 0.3 ? `k${Math.floor(r() * history.size)}` : `k${history.size + batch.length}`;
          batch.push({ orderChainId: key, instrument: 'ABC', side: 'BUY', status: 'WORKING',
            issueTime: `2024-03-01T10:${String(Math.floor(r() * 60)).padStart(2, '0')}:00Z` });
        }
        mergeHistory(history, batch, null, null, touched);
        for (const key of touched) line.place(key, orderTimeText(history.get(key)));
        assert.deepEqual(line.keys, orderedHistory(history, true).map(orderKey), `seed ${seed}, step ${step}`);
      }
    }
  });

  test('a merge passes over the orders a previous list held at the same place, and looks at the others', () => {
    const a = { orderChainId: 'a', status: 'WORKING', issueTime: '1' };
    const b = { orderChainId: 'b', status: 'WORKING', issueTime: '2' };
    const history = new Map();
    const first = [a, b];
    mergeHistory(history, first);
    const b2 = { ...b, status: 'FILLED' };
    const touched = new Set();
    assert.equal(mergeHistory(history, [a, b2], null, null, touched, first), true);
    assert.deepEqual([...touched], ['b']);
    assert.equal(history.get('b'), b2);
    // A list whose order moved: the objects at other places are looked at again (and are unchanged).
    assert.equal(mergeHistory(history, [b2, a], null, null, new Set(), [a, b2]), false);
  });

  test('FIFO over the timeline equals the rule applied to the whole sorted history', () => {
    for (const seed of [11, 12, 13, 14, 15, 16]) {
      const h = randomHistory(seed, 120);
      assert.deepEqual(computeFifoPnl(h), fifoByTheRule(h), `seed ${seed}`);
    }
  });

  test('fills added as they come give the book a pass over the whole history gives', () => {
    for (const seed of [21, 22, 23]) {
      const all = randomHistory(seed, 150);
      const history = new Map();
      const line = new HistoryTimeline();
      let book = new FifoBook();
      let incremental = 0;
      for (const [key, o] of all) {
        history.set(key, o);
        line.place(key, orderTimeText(o));
        if (book.addNewer([o])) incremental += 1;
        else book = fifoOfTimeline(line.keys, history);
        const full = fifoOfTimeline(line.keys, history);
        assert.deepEqual(book.pnl, full.pnl, `seed ${seed} at ${key}`);
        assert.equal(book.roundTrips, full.roundTrips);
        assert.ok(Math.abs(book.realised - full.realised) < 1e-9);
      }
      assert.ok(incremental > 0);
    }
    // A fill already in the book that changes, or a fill older than the newest, needs the whole pass.
    const open = { orderChainId: 'o', instrument: 'ABC', side: 'BUY', status: 'FILLED', averagePrice: 10, filledQuantity: 10, transactionTime: '2', legs: [{ positionEffect: 'OPENING' }] };
    const book = new FifoBook();
    assert.equal(book.addNewer([open]), true);
    assert.equal(book.addNewer([{ ...open, averagePrice: 11 }]), false);
    assert.equal(book.addNewer([{ ...open, orderChainId: 'p', transactionTime: '1' }]), false);
    assert.equal(book.addNewer([{ ...open, orderChainId: 'w', status: 'WORKING', transactionTime: '0' }]), true, 'a working order changes nothing');
  });

  test('realised P&L and round trips: a round trip is a position back to flat', () => {
    const f = (key, side, effect, qty, price, t) => [key, { orderChainId: key, instrument: 'ABC', side, status: 'FILLED', averagePrice: price,
      filledQuantity: side === 'SELL' ? -qty : qty, transactionTime: t, legs: [{ positionEffect: effect }] }];
    const h = new Map([
      f('b1', 'BUY', 'OPENING', 100, 10, '1'),
      f('s1', 'SELL', 'CLOSING', 50, 11, '2'),
      f('s2', 'SELL', 'CLOSING', 50, 12, '3'),
      f('ss', 'SELL', 'OPENING', 10, 20, '4'),
      f('bc', 'BUY', 'CLOSING', 10, 19, '5'),
      f('b2', 'BUY', 'OPENING', 10, 5, '6'),
    ]);
    const book = fifoOfTimeline(timelineOf(h).keys, h);
    assert.equal(book.realised, 50 + 100 + 10);
    assert.equal(book.roundTrips, 2);
    assert.equal(realisedText(book.realised, book.roundTrips), 'Realised (FIFO) +160.00 \u00b7 2 round trips');
    assert.equal(realisedText(-3, 1), 'Realised (FIFO) -3.00 \u00b7 1 round trip');
  });

  test('working orders of a symbol, newest first', () => {
    const h = new Map([
      ['a', { orderChainId: 'a', instrument: 'abc', status: 'WORKING', side: 'BUY', quantity: 1, limitPrice: 9, issueTime: '1' }],
      ['b', { orderChainId: 'b', instrument: 'ABC', status: 'FILLED', side: 'BUY', quantity: 1, issueTime: '2' }],
      ['c', { orderChainId: 'c', instrument: 'ABC', status: 'PLACED', side: 'SELL', quantity: -2, limitPrice: 11, issueTime: '3' }],
      ['d', { orderChainId: 'd', instrument: 'XYZ', status: 'WORKING', side: 'BUY', quantity: 1, issueTime: '4' }],
    ]);
    assert.deepEqual(workingOrdersOf(timelineOf(h).keys, h, 'ABC').map((o) => o.orderChainId), ['c', 'a']);
    assert.deepEqual(workingOrdersOf(timelineOf(h).keys, h, ''), []);
  });
});
