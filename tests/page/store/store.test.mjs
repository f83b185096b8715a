// The page's store on plain snapshots: what it says changed, taken from the bridge's change messages where it
// has them and found by comparing where it has a whole snapshot; the history per account; the quote cache.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../../frontend/store/store.js';
import { createStateReceiver } from '../../../frontend/store/receiver.js';
import { state, order, accounts } from '../support/fixtures.mjs';

// A store fed through the real receiver, as the bridge feeds the page: whole() and change() return what the
// store says changed (takeChanges), flattened for comparison.
function fed(first = state()) {
  const store = createStore();
  const receiver = createStateReceiver(() => assert.fail('no resync expected'));
  let seq = 0;
  const take = () => {
    const c = store.takeChanges();
    return { ...c, positionRows: [...c.positionRows].sort(), orderRows: [...c.orderRows].sort(), symbols: [...c.symbols].sort() };
  };
  const feed = (message, now) => {
    const st = receiver.receive(message, true);
    const r = store.absorb(st, receiver.handedOut(), now);
    return { ...r, ...take() };
  };
  return {
    store,
    take,
    whole: (st, now = 0) => feed({ event: 'state-update', seq: ++seq, payload: { state: st } }, now),
    change: (delta, now = 0) => feed({ event: 'state-update', seq: seq + 1, base: seq++, delta: { set: {}, ...delta } }, now),
    first: feed({ event: 'state-update', seq: ++seq, payload: { state: first } }, 0),
  };
}

const flags = (c) => Object.keys(c).filter((k) => c[k] === true).sort();

describe('what changed, from a change message', () => {
  const st = state();
  const cases = [
    { name: 'one quote: its symbol, no row', delta: { prices: { ABC: { ...st.prices.ABC, bid: 10.01 } } },
      want: { flags: [], positionRows: [], orderRows: [], symbols: ['ABC'] } },
    { name: 'a position changed in place: its row only', delta: { splice: { positions: { at: 0, remove: 1, items: [{ ...st.positions[0], quantity: 95 }] } } },
      want: { flags: ['positions'], positionRows: ['PC-ABC'], orderRows: [], symbols: [] } },
    { name: 'the positions list replaced: every row', delta: { set: { positions: [st.positions[1]] } },
      want: { flags: ['allPositionRows', 'positions'], positionRows: [], orderRows: [], symbols: [] } },
    { name: 'a new order: its row', delta: { splice: { orders: { at: 4, remove: 0, items: [order({ orderChainId: 'n1', status: 'WORKING', issueTime: '2024-03-01T15:00:00Z' })] } } },
      want: { flags: ['orders'], positionRows: [], orderRows: ['n1'], symbols: [] } },
    { name: 'the status and the figures', delta: { set: { status: 'TWS lost its link', metrics: { ...st.metrics, equity: 1 } } },
      want: { flags: ['metrics', 'status'], positionRows: [], orderRows: [], symbols: [] } },
    { name: 'the account\'s currency: every position row (their labels name foreign currencies)',
      delta: { set: { current_account: { ...st.current_account, currency: 'EUR' } } },
      want: { flags: ['account', 'allPositionRows', 'positions'], positionRows: [], orderRows: [], symbols: [] } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const f = fed();
      assert.equal(f.first.all, true, 'the first snapshot draws everything');
      const got = f.change(c.delta);
      assert.deepEqual({ flags: flags(got).filter((k) => k !== 'accountChanged'), positionRows: got.positionRows, orderRows: got.orderRows,
        symbols: got.symbols }, c.want);
    });
  }

  test('an order of the list that the change did not name is not read again', () => {
    const f = fed();
    // The list is the receiver's; an item outside the stretch is, by the message, unchanged.
    f.store.state.orders[3] = { ...f.store.state.orders[3], status: 'FILLED' };
    const got = f.change({ splice: { orders: { at: 0, remove: 0, items: [order({ orderChainId: 'n2', issueTime: '2024-03-01T08:00:00Z' })] } } });
    assert.deepEqual(got.orderRows, ['n2']);
  });

  test('a fill older than the rest moves the P&L of the closes after it: their rows too', () => {
    const f = fed(state({ orders: [order({ orderChainId: 's1', side: 'SELL', effect: 'CLOSING', quantity: -100, filledQuantity: -100, averagePrice: 12,
      transactionTime: '2024-03-01T14:03:00Z' })] }));
    assert.equal(f.store.pnlOf({ orderChainId: 's1' }), null);
    const got = f.change({ splice: { orders: { at: 1, remove: 0, items: [order({ orderChainId: 'b1', quantity: 100, filledQuantity: 100, averagePrice: 10,
      transactionTime: '2024-03-01T14:01:00Z' })] } } });
    assert.deepEqual(got.orderRows, ['b1', 's1']);
    assert.equal(f.store.pnlOf({ orderChainId: 's1' }), 200);
  });

  test('the session\'s own order list wins over the broker\'s when the shell sends one', () => {
    const f = fed(state({ session_orders: [order({ orderChainId: 'kept', status: 'WORKING', issueTime: '2024-03-01T09:00:00Z' })] }));
    assert.deepEqual(f.store.history.timeline.keys, ['kept']);
    assert.deepEqual(f.change({ set: { orders: [] } }).orderRows, [], 'the broker\'s list alone changes no row');
  });
});

describe('what changed, from a whole snapshot', () => {
  test('compared with what the store holds: the rows and quotes that read differently, nothing else', () => {
    const st = state();
    const f = fed(st);
    const copy = JSON.parse(JSON.stringify(st));
    const same = f.whole(copy);
    assert.deepEqual([flags(same), same.positionRows, same.orderRows, same.symbols], [['instruments'], [], [], []],
      'a resent copy: only the instruments are looked at again (the borrow mark)');
    const next = JSON.parse(JSON.stringify(st));
    next.positions[0].quantity = 95;
    next.positions.splice(1, 1);
    next.orders[3].status = 'FILLED';
    next.prices.XYZ = { symbol: 'XYZ', bid: 5, ask: 5.1, last: null, timestamp: 2 };
    const got = f.whole(next);
    assert.deepEqual([got.positionRows, got.orderRows, got.symbols], [['PC-ABC'], ['w1'], ['XYZ']]);
    assert.ok(got.positions && got.orders && !got.metrics && !got.status);
  });

  test('another account currency names every position row (their labels name foreign currencies)', () => {
    const f = fed();
    const got = f.whole(state({ current_account: { ...accounts[0], currency: 'EUR' } }));
    assert.deepEqual([got.account, got.allPositionRows], [true, true]);
  });

  test('an instrument that prices differently names the rows of its symbol', () => {
    const f = fed();
    const repriced = f.whole(state({ instruments: [{ id: '1', symbol: 'ABC', precision: 4, additionalFields: {} }] }));
    assert.deepEqual([repriced.positionRows, repriced.orderRows], [['PC-ABC'], ['b1', 'b2', 's1', 'w1']]);
    assert.equal(f.store.decimalsFor('ABC', []), 4);
    assert.equal(f.store.tickOf('abc'), 0.0001, 'by the upper-cased symbol too');
  });
});

describe('the history per account', () => {
  const acc2 = { ...state(), current_account: accounts[1], orders: [order({ orderChainId: 'x1', account: 'ACC-2', issueTime: '2024-03-01T09:00:00Z' })] };

  test('a snapshot of another account that nobody chose starts a new history', () => {
    const f = fed();
    assert.equal(f.store.history.size, 4);
    const got = f.whole(acc2);
    assert.equal(got.accountChanged, true);
    assert.deepEqual(f.store.history.timeline.keys, ['x1']);
  });

  test('a chosen switch keeps the old account\'s orders out until the chosen account shows; a failed one brings them back', () => {
    const f = fed();
    f.store.beginSwitch('ACC-2');
    f.change({ splice: { orders: { at: 4, remove: 0, items: [order({ orderChainId: 'late', issueTime: '2024-03-01T15:00:00Z' })] } } });
    assert.equal(f.store.history.size, 0, 'still the old account\'s data');
    assert.equal(f.store.switchFailed('ACC-1'), false, 'another switch is not this one');
    assert.equal(f.store.switchFailed('ACC-2'), true);
    f.take();
    assert.deepEqual(f.store.history.timeline.keys, ['late', 'w1', 's1', 'b2', 'b1']);

    f.store.beginSwitch('ACC-2');
    f.whole(acc2);
    assert.deepEqual(f.store.history.timeline.keys, ['x1']);
  });

  test('a disconnection keeps the history; the next snapshot is drawn whole', () => {
    const f = fed();
    f.store.disconnected();
    assert.equal(f.store.state, null);
    assert.equal(f.store.history.size, 4);
    assert.equal(f.whole(state()).all, true);
  });
});

describe('the quote cache', () => {
  test('one quote per symbol; a symbol missing from a newer table keeps its quote; forgotten quotes come back whole', () => {
    const f = fed();
    f.change({ set: { prices: { XYZ: { symbol: 'XYZ', bid: 5, ask: 5.1, last: null, timestamp: 2 } } } });
    assert.equal(f.store.quoteOf('ABC').bid, 10, 'kept');
    assert.equal(f.store.quoteOf('XYZ').bid, 5);
    f.store.forgetQuotes();
    assert.equal(f.store.quoteOf('XYZ'), null);
    const got = f.change({ set: { status: 'Connected again' } });
    assert.deepEqual(got.symbols, ['XYZ'], 'the next snapshot\'s table, though the change named no quote');
    assert.equal(f.store.quoteOf('XYZ').bid, 5);
  });

  test('a quote\'s age runs from its last new figures, with the time passed in', () => {
    const f = fed();
    const q = f.store.state.prices.ABC;
    assert.equal(f.store.quoteAgeS('ABC', 1500), 1.5);
    f.change({ prices: { ABC: { ...q } } }, 1500);
    assert.equal(f.store.quoteAgeS('ABC', 2000), 2, 'the same figures again are no new quote');
    f.change({ prices: { ABC: { ...q, timestamp: 9 } } }, 2000);
    assert.equal(f.store.quoteAgeS('ABC', 2500), 0.5);
    f.store.restampQuotes(3000);
    assert.equal(f.store.quoteAgeS('ABC', 3000), 0);
    assert.equal(f.store.quoteAgeS('NONE', 3000), null);
  });
});

test('a cancel in flight names its row until its order is final', () => {
  const f = fed();
  f.store.setCancelling('w1', true);
  assert.deepEqual(f.take().orderRows, ['w1']);
  assert.ok(f.store.isCancelling('w1'));
  const got = f.change({ splice: { orders: { at: 3, remove: 1, items: [{ ...f.store.state.orders[3], status: 'CANCELED' }] } } });
  assert.deepEqual([got.orderRows, got.cancelsEnded], [['w1'], ['w1']]);
  assert.equal(f.store.isCancelling('w1'), false);
});
