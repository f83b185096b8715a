// Pure page logic: key normalisation, price rule, buying-power fill, session history and its
// first-in-first-out profit and loss, and the small formatters the renderers rely on.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../frontend/logic.js';

describe('normalizeKeyEvent', () => {
  const cases = [
    { name: 'shift+1 on a US layout', ev: { key: '!', shiftKey: true }, want: 'Shift+!' },
    { name: 'shift+c', ev: { key: 'C', shiftKey: true }, want: 'Shift+C' },
    { name: 'alt+1', ev: { key: '1', altKey: true }, want: 'Alt+1' },
    { name: 'plain lower-case letter is raised', ev: { key: 't' }, want: 'T' },
    { name: 'modifier order is Ctrl, Alt, Shift', ev: { key: 'x', shiftKey: true, altKey: true, ctrlKey: true }, want: 'Ctrl+Alt+Shift+X' },
    { name: 'meta is not a modifier', ev: { key: 'k', metaKey: true }, want: 'K' },
    { name: 'named key kept as is', ev: { key: 'F5', ctrlKey: true }, want: 'Ctrl+F5' },
    { name: 'multi-letter key not raised', ev: { key: 'Enter' }, want: 'Enter' },
    { name: 'question mark', ev: { key: '?', shiftKey: true }, want: 'Shift+?' },
    { name: 'non-Latin letter kept', ev: { key: 'é' }, want: 'é' },
    ...['Control', 'Alt', 'Shift', 'Meta'].map((key) => ({ name: `bare ${key}`, ev: { key, shiftKey: key === 'Shift' }, want: null })),
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(L.normalizeKeyEvent({ ctrlKey: false, altKey: false, shiftKey: false, ...c.ev }), c.want));
  }
});

describe('getLimitPrice', () => {
  const cases = [
    { name: 'sell off the ask less the offset', q: { bid: 10, ask: 10.05 }, side: 'SELL', off: 0.05, want: 10 },
    { name: 'buy off the bid plus the offset', q: { bid: 10, ask: 10.05 }, side: 'BUY', off: 0.05, want: 10.05 },
    { name: 'zero bid falls back to last', q: { bid: 0, ask: 10.05, last: 9.99 }, side: 'BUY', off: 0.01, want: 10 },
    { name: 'absent ask falls back to last', q: { bid: 10, ask: null, last: 10.2 }, side: 'SELL', off: 0.05, want: 10.15 },
    { name: 'absent offset counts as 0', q: { bid: 12.34, ask: 12.4 }, side: 'BUY', off: null, want: 12.34 },
    { name: 'half cent rounds up despite binary noise', q: { bid: 1.0, ask: 1.1 }, side: 'BUY', off: 0.005, want: 1.01 },
    { name: 'sum with float noise lands on the cent', q: { bid: 0.1, ask: 0.3 }, side: 'BUY', off: 0.2, want: 0.3 },
    { name: 'no base at all', q: { bid: 0, ask: 0, last: null }, side: 'BUY', off: 0.05, want: null },
    { name: 'no quote', q: undefined, side: 'SELL', off: 0.05, want: null },
  ];
  for (const c of cases) test(c.name, () => assert.equal(L.getLimitPrice(c.q, c.side, c.off), c.want));
});

describe('autoFillBase takes the opposite side from the price rule', () => {
  const q = { bid: 10, ask: 10.05, last: 10.02 };
  const cases = [
    { side: 'BUY', q, want: 10.05 },
    { side: 'SELL', q, want: 10 },
    { side: 'BUY', q: { bid: 10, ask: 0, last: 10.02 }, want: 10.02 },
    { side: 'SELL', q: { bid: null, ask: 10.05, last: 10.02 }, want: 10.02 },
    { side: 'SELL', q: { bid: null, ask: 10.05, last: null }, want: null },
    { side: 'BUY', q: undefined, want: null },
  ];
  for (const [i, c] of cases.entries()) test(`case ${i}: ${c.side}`, () => assert.equal(L.autoFillBase(c.q, c.side), c.want));
});

describe('qtyFromBuyingPower', () => {
  const cases = [
    { name: '50% of 10000 at 41.25', bp: 10000, f: 0.5, q: { ask: 41.25 }, want: { qty: 121, price: 41.25 } },
    { name: '100% of 10000 at 41.25', bp: 10000, f: 1, q: { ask: 41.25 }, want: { qty: 242, price: 41.25 } },
    { name: 'exact quotient is not floored away', bp: 4125, f: 1, q: { ask: 41.25 }, want: { qty: 100, price: 41.25 } },
    { name: 'zero ask uses last', bp: 1000, f: 1, q: { ask: 0, last: 9.99 }, want: { qty: 100, price: 9.99 } },
    { name: 'no buying power', bp: null, f: 0.5, q: { ask: 1 }, want: { error: 'No buying power data' } },
    { name: 'negative buying power', bp: -5, f: 0.5, q: { ask: 1 }, want: { error: 'No buying power data' } },
    { name: 'no quote', bp: 100, f: 0.5, q: undefined, want: { error: 'No price data' } },
    { name: 'no ask and no last', bp: 100, f: 0.5, q: { bid: 5 }, want: { error: 'No price data' } },
    { name: 'too small', bp: 10, f: 0.5, q: { ask: 41.25 }, want: { error: 'Qty too small' } },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(L.qtyFromBuyingPower(c.bp, c.f, c.q), c.want));
});

test('final statuses', () => {
  for (const s of ['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']) assert.equal(L.isFinalStatus(s), true, s);
  for (const s of ['WORKING', 'PENDING', 'filled', '', null, undefined]) assert.equal(L.isFinalStatus(s), false, String(s));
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
  L.mergeHistory(h, orders);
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
    assert.equal(L.mergeHistory(h, [filled]), true);
    assert.deepEqual([...h.keys()], ['A', 'B']);
    assert.equal(h.get('A'), filled);
    const copy = { ...filled, legs: [{ positionEffect: 'OPENING' }], version: 9 };
    assert.equal(L.mergeHistory(h, [copy]), false, 'an equal copy changes nothing shown');
    assert.equal(h.get('A'), copy, 'the newest object is kept all the same');
    assert.equal(L.mergeHistory(h, [{ ...copy, legs: [{ positionEffect: 'CLOSING' }] }]), true, 'the position effect counts');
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
      L.mergeHistory(h, [mine, theirs, unnamed], c.account, c.snapshot);
      assert.deepEqual([...h.keys()], c.want, JSON.stringify(c));
    }
  });

  test('orders that vanish from the broker list stay', () => {
    const h = historyOf(ord('A', '2024-03-01T14:00:00Z', 'BUY', 'OPENING', 1, 1));
    L.mergeHistory(h, []);
    L.mergeHistory(h, undefined);
    assert.equal(h.size, 1);
  });

  test('ordering: newest first by transaction time, else issue time; ties keep entry order', () => {
    const h = historyOf(
      { orderChainId: 'x', issueTime: '2024-03-01T14:00:00Z' },
      { orderChainId: 'y', transactionTime: '2024-03-01T15:00:00Z', issueTime: '2024-03-01T09:00:00Z' },
      { orderChainId: 'z' },
      { orderChainId: 'w', issueTime: '2024-03-01T14:00:00Z' },
    );
    assert.deepEqual(L.orderedHistory(h, true).map((o) => o.orderChainId), ['y', 'x', 'w', 'z']);
    assert.deepEqual(L.orderedHistory(h, false).map((o) => o.orderChainId), ['z', 'x', 'w', 'y']);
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
      orders: [{ ...ord('s', T(1), 'BUY', 'OPENING', 100, 187), instrumentId: '265598' },
        { ...ord('o', T(2), 'BUY', 'OPENING', 3, 4.85), instrumentId: '600000001' },
        { ...ord('c', T(3), 'SELL', 'CLOSING', 3, 5.1), instrumentId: '600000001' }],
      want: { c: 0.25 * 3 },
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
      const got = Object.fromEntries(L.computeFifoPnl(historyOf(...c.orders)));
      assert.deepEqual(Object.keys(got).sort(), Object.keys(c.want).sort());
      for (const [k, v] of Object.entries(c.want)) assert.ok(Math.abs(got[k] - v) < 1e-9, `${k}: ${got[k]} vs ${v}`);
    });
  }

  test('shown by chain id only: an order keyed by its order id shows nothing', () => {
    const open = ord('o', T(1), 'BUY', 'OPENING', 10, 10);
    const close = { ...ord(null, T(2), 'SELL', 'CLOSING', 10, 11), orderId: 'id-9' };
    const pnl = L.computeFifoPnl(historyOf(open, close));
    assert.equal(pnl.get('id-9'), 1 * 10);
    assert.equal(L.pnlForOrder(pnl, close), null);
    assert.equal(L.pnlForOrder(pnl, open), null);
  });

  test('rendered as signed text with two decimals', () => {
    const pnl = L.computeFifoPnl(historyOf(ord('b1', T(1), 'BUY', 'OPENING', 100, 10), ord('b2', T(2), 'BUY', 'OPENING', 100, 11), ord('s1', T(3), 'SELL', 'CLOSING', 150, 12)));
    assert.equal(L.fmtPnl(L.pnlForOrder(pnl, { orderChainId: 's1' })), '+250.00');
    assert.equal(L.fmtPnl(0), '+0.00');
    assert.equal(L.fmtPnl(-3.5), '-3.50');
    assert.equal(L.fmtPnl(null), '--');
  });
});

describe('texts', () => {
  test('number text', () => {
    assert.deepEqual([null, undefined, 0, 1234567.891, -2].map(L.fmtNum), ['--', '--', '0.00', '1234567.89', '-2.00']);
  });

  test('broker labels', () => {
    assert.deepEqual(['dxtrade', 'ibkr', 'other'].map(L.brokerLabel), ['dxTrade', 'IBKR', 'other']);
  });

  test('account description and option label leave out empty parts', () => {
    const cases = [
      { acc: { id: '1', accountCode: 'DU1', paperMoney: true, tradeAssetTypes: ['STK', 'OPT'], currency: 'USD' }, desc: 'DU1 · Paper · STK/OPT · USD', opt: '1 · DU1 · Paper' },
      { acc: { id: '2', accountCode: null, paperMoney: false, tradeAssetTypes: [], currency: null }, desc: 'Live', opt: '2 · Live' },
      { acc: { id: '3', paperMoney: null }, desc: 'Live', opt: '3 · Live' },
    ];
    for (const c of cases) {
      assert.equal(L.accountDescription(c.acc), c.desc);
      assert.equal(L.accountOptionLabel(c.acc), c.opt);
    }
  });

  test('hotkey labels', () => {
    const cases = [
      [{ action: 'limit_buy', quantity: 2 }, 'Limit Buy (2)'],
      [{ action: 'limit_sell', quantity: 1.5 }, 'Limit Sell (1.5)'],
      [{ action: 'close_half', quantity: null }, 'Close Half'],
      [{ action: 'market_buy', quantity: 0 }, 'Market Buy'],
      [{ action: 'fill_half_bp' }, '50% Buying Power'],
      [{ action: 'fill_full_bp' }, '100% Buying Power'],
      [{ action: 'explode', quantity: 3 }, 'explode (3)'],
    ];
    for (const [b, want] of cases) assert.equal(L.hotkeyLabel(b), want);
  });
});

test('hotkey map: a repeated key keeps the first place with the later binding', () => {
  const m = L.buildHotkeyMap([
    { key: 'Alt+1', action: 'limit_sell' }, { key: 'Shift+C', action: 'close_half' }, { key: 'Alt+1', action: 'market_sell' },
  ]);
  assert.deepEqual([...m.keys()], ['Alt+1', 'Shift+C']);
  assert.equal(m.get('Alt+1').action, 'market_sell');
  assert.equal(L.buildHotkeyMap(null).size, 0);
});

test('hotkey quantity: binding, else field, else 0', () => {
  const cases = [
    [{ quantity: 5 }, '10', 5],
    [{ quantity: 0 }, '10', 10],
    [{ quantity: null }, '2.5', 2.5],
    [{}, '', 0],
    [{}, 'abc', 0],
  ];
  for (const [b, field, want] of cases) assert.equal(L.hotkeyQuantity(b, field), want);
});

test('client id text', () => {
  assert.deepEqual(['', '  ', '0012', '7', '-3', 'abc'].map(L.parseClientId), [null, null, 12, 7, -3, null]);
});

test('position cache, closing side and symbol fallback', () => {
  const cache = L.cachePositions([{ symbol: 'AAA', quantity: 100 }, { symbol: 'BBB', quantity: -5 }, { symbol: '', quantity: 3 }, { symbol: 'CCC' }]);
  assert.deepEqual([...cache], [['AAA', 100], ['BBB', -5], ['CCC', 0]]);
  assert.deepEqual(['AAA', 'BBB', 'CCC', 'ZZZ'].map((s) => L.closingSide(cache.get(s))), ['SELL', 'BUY', 'BUY', 'BUY']);
  assert.deepEqual([{ symbol: 'X' }, { symbol: '', positionKey: { positionCode: 'P1' } }, {}].map(L.positionSymbol), ['X', 'P1', '?']);
});

test('borrow mark from instruments: the look-up\'s rule, the first field naming EASY_TO_BORROW decides', () => {
  const inst = [
    { symbol: 'AAA', additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } },
    { symbol: 'BBB', additionalFields: { VISION_EASY_TO_BORROW: 'true' } },
    { symbol: 'CCC', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false' } },
    { symbol: 'DDD', additionalFields: null },
    { symbol: 'FFF', additionalFields: { IS_EASY_TO_BORROW: 'true' } },
    { symbol: 'GGG', additionalFields: { SECTOR: 'tech' } },
    { symbol: 'HHH', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false', VISION_EASY_TO_BORROW: 'true' } },
    { symbol: 'III', additionalFields: { EASY_TO_BORROW: 'TRUE' } },
  ];
  assert.deepEqual(['AAA', 'BBB', 'CCC', 'DDD', 'EEE', 'FFF', 'GGG', 'HHH', 'III'].map((s) => L.borrowFromInstruments(inst, s)),
    ['ETB', 'ETB', 'HTB', null, null, 'ETB', null, 'HTB', 'HTB']);
});

test('a computed limit price of zero or below is refused with a text', () => {
  const cases = [[-0.01, 'Limit price -0.01 is not above 0: nothing sent'], [0, 'Limit price 0 is not above 0: nothing sent'], [0.01, null], [null, null]];
  for (const [price, want] of cases) assert.equal(L.nonPositivePriceText(price), want, String(price));
});

test('switch failures carry one prefix', () => {
  const cases = [
    ['Switch failed: HTTP error: 500', 'Switch failed: HTTP error: 500'],
    ['Blocked: 7 is a live account (enable Allow Live Accounts in config)', 'Switch failed: Blocked: 7 is a live account (enable Allow Live Accounts in config)'],
    ['Not connected', 'Switch failed: Not connected'],
  ];
  for (const [error, want] of cases) assert.equal(L.switchErrorText(error), want);
});

test('theme index: unknown names fall back to 0', () => {
  assert.deepEqual(['default', 'terminal', 'metal', 'neon', '', null].map(L.themeIndex), [0, 1, 4, 0, 0, 0]);
  assert.deepEqual(L.THEMES.map((t) => t.name), ['default', 'terminal', 'cyberpunk', 'blood', 'metal']);
});

describe('trading gates', () => {
  test('gates from the settings payload: none on is null, bad limits are off', () => {
    const cases = [
      { safety: undefined, want: null },
      { safety: null, want: null },
      { safety: { ...L.SAFETY_DEFAULTS }, want: null },
      { safety: { ...L.SAFETY_DEFAULTS, daily_loss_limit: 500, pace_requests: true }, want: null }, // not the page's gates
      { safety: { ...L.SAFETY_DEFAULTS, max_quote_age_s: 0 }, want: null },
      { safety: { ...L.SAFETY_DEFAULTS, max_quote_age_s: '2' }, want: null },
      { safety: { max_quote_age_s: 2.5 }, want: { maxQuoteAgeS: 2.5, armThenSend: false, armTimeoutS: 5, liveBanner: false, confirmLive: false } },
      { safety: { arm_then_send: true, arm_timeout_s: -1 }, want: { maxQuoteAgeS: null, armThenSend: true, armTimeoutS: 5, liveBanner: false, confirmLive: false } },
      { safety: { confirm_live_orders: true, live_account_banner: true, arm_timeout_s: 2 }, want: { maxQuoteAgeS: null, armThenSend: false, armTimeoutS: 2, liveBanner: true, confirmLive: true } },
    ];
    for (const c of cases) assert.deepEqual(L.safetyGates({ broker_type: 'dxtrade', safety: c.safety }), c.want, JSON.stringify(c.safety));
  });

  test('live accounts: anything not marked paper', () => {
    const cases = [[{ paperMoney: true }, false], [{ paperMoney: false }, true], [{ paperMoney: null }, true], [{}, true], [null, false]];
    for (const [acc, want] of cases) assert.equal(L.isLiveAccount(acc), want, JSON.stringify(acc));
  });

  test('a quote is new only when a figure changed', () => {
    const q = { bid: 1, ask: 2, last: 1.5, timestamp: 7 };
    const cases = [
      [q, q, false], [q, { ...q }, false], [null, q, true], [q, { ...q, bid: 1.01 }, true], [q, { ...q, ask: null }, true],
      [q, { ...q, last: 1.6 }, true], [q, { ...q, timestamp: 8 }, true], [q, { ...q, delayed: true }, true],
    ];
    for (const [a, b, want] of cases) assert.equal(L.quoteChanged(a, b), want, `${JSON.stringify(a)} -> ${JSON.stringify(b)}`);
  });

  test('stale quote text: one decimal, refused only past the limit', () => {
    const cases = [[3.24, 2, 'Quote for AAPL is 3.2 s old'], [2, 2, null], [1.99, 2, null], [2.05, 2, 'Quote for AAPL is 2.1 s old'], [50, null, null]];
    for (const [age, limit, want] of cases) assert.equal(L.staleQuoteText('AAPL', age, limit), want, `${age} vs ${limit}`);
    assert.equal(L.quoteAgeText(0.44), '0.4 s');
  });

  test('what an order does to the position', () => {
    const cases = [
      ['SELL', 100, 0, null, 'opens'],
      ['BUY', 100, 200, null, 'adds to long 200'],
      ['SELL', 100, -50, null, 'adds to short 50'],
      ['SELL', 100, 200, null, 'closes 100 of long 200'],
      ['SELL', 200, 200, null, 'closes long 200'],
      ['BUY', 80, -50, null, 'closes short 50, opens long 30'],
      ['SELL', null, 200, 1, 'closes long 200'],
      ['BUY', null, -200, 0.5, 'closes half of short 200'],
      ['SELL', null, 0, 1, 'no position'],
    ];
    for (const [side, qty, pos, fraction, want] of cases) assert.equal(L.positionEffectText(side, qty, pos, fraction), want, want);
  });

  test('the armed line names the order exactly', () => {
    const o = { side: 'SELL', quantity: 100, symbol: 'AAPL', price: 187.45, fraction: null, account: 'ACC-1', live: false, borrow: 'ETB', positionQty: 200 };
    assert.equal(L.armedText(o), 'ARMED: SELL 100 AAPL @ 187.45 LMT \u00b7 acct ACC-1 \u00b7 ETB \u00b7 closes 100 of long 200 \u2014 press again or Enter to send, Esc to cancel');
    assert.equal(L.orderSummary({ ...o, side: 'BUY', price: null, live: true, borrow: null, positionQty: 0 }), 'BUY 100 AAPL MKT \u00b7 acct ACC-1 (LIVE) \u00b7 borrow ? \u00b7 opens');
    assert.equal(L.orderSummary({ ...o, quantity: null, fraction: 0.5, price: 10 }), 'SELL half AAPL @ 10.00 LMT \u00b7 acct ACC-1 \u00b7 ETB \u00b7 closes half of long 200');
  });

  test('safety fields of the settings dialog', () => {
    const blank = Object.fromEntries(L.SAFETY_FIELDS.map(([k, kind]) => [k, kind === 'bool' ? false : { text: '', badInput: false }]));
    assert.deepEqual(L.readSafetyFields(blank), { safety: L.SAFETY_DEFAULTS }, 'empty fields: off or the default');
    const cases = [
      [{ max_quote_age_s: { text: '2.5' } }, { safety: { ...L.SAFETY_DEFAULTS, max_quote_age_s: 2.5 } }],
      [{ arm_then_send: true, arm_timeout_s: { text: ' 3 ' } }, { safety: { ...L.SAFETY_DEFAULTS, arm_then_send: true, arm_timeout_s: 3 } }],
      [{ max_order_buying_power_percent: { text: '1000' } }, { safety: { ...L.SAFETY_DEFAULTS, max_order_buying_power_percent: 1000 } }],
      [{ max_quote_age_s: { text: '0' } }, { error: 'Max quote age (s) must be a number above 0' }],
      [{ daily_loss_limit: { text: '-100' } }, { error: 'Daily loss limit must be a number above 0' }],
      [{ max_order_quantity: { text: '', badInput: true } }, { error: 'Max order quantity must be a number above 0' }],
      [{ max_order_buying_power_percent: { text: '1000.5' } }, { error: 'Max order value (% of buying power) must be at most 1000' }],
      [{ dxtrade_requests_per_second: { text: '0' } }, { error: 'DXtrade requests per second must be a number above 0' }],
    ];
    for (const [over, want] of cases) assert.deepEqual(L.readSafetyFields({ ...blank, ...over }), want, JSON.stringify(over));
    assert.ok(L.sameSafety({ ...L.SAFETY_DEFAULTS }, L.SAFETY_DEFAULTS));
    assert.ok(!L.sameSafety({ ...L.SAFETY_DEFAULTS, pace_requests: true }, L.SAFETY_DEFAULTS));
  });
});

describe('prices at the instrument\'s tick', () => {
  const roundCases = [
    { x: 10.005, tick: 0.01, want: 10.01, why: 'half a cent rounds up' },
    { x: 10.0049, tick: 0.01, want: 10, why: 'below half rounds down' },
    { x: 0.12355, tick: 0.0001, want: 0.1236, why: 'sub-penny tick, half up' },
    { x: 10.03, tick: 0.05, want: 10.05, why: 'nickel tick' },
    { x: 10.02, tick: 0.05, want: 10, why: 'nickel tick, down' },
    { x: 187.4523, tick: undefined, want: 187.45, why: 'no tick: cents' },
  ];
  for (const c of roundCases) test(`roundToTick: ${c.why}`, () => assert.equal(L.roundToTick(c.x, c.tick), c.want));

  test('getLimitPrice lands on the tick', () => {
    assert.equal(L.getLimitPrice({ bid: 0.1234, ask: 0.1251 }, 'BUY', 0.00015, 0.0001), 0.1236);
    assert.equal(L.getLimitPrice({ bid: 10.02, ask: 10.04 }, 'BUY', 0.01, 0.05), 10.05);
    assert.equal(L.getLimitPrice({ bid: 0.1234, ask: 0.1251 }, 'BUY', 0), 0.12, 'cents where the instrument says nothing');
  });

  const tickCases = [
    { inst: { priceIncrement: 0.0001, precision: 4 }, tick: 0.0001, decimals: 4 },
    { inst: { priceIncrement: 0.05 }, tick: 0.05, decimals: 2 },
    { inst: { precision: 3 }, tick: 0.001, decimals: 3 },
    { inst: { precision: 0, priceIncrement: 1 }, tick: 1, decimals: 2 },
    { inst: {}, tick: 0.01, decimals: 2 },
    { inst: null, tick: 0.01, decimals: 2 },
  ];
  for (const c of tickCases) {
    test(`tick and decimals of ${JSON.stringify(c.inst)}`, () => {
      assert.equal(L.instrumentTick(c.inst), c.tick);
      assert.equal(L.priceDecimals(c.inst), c.decimals);
    });
  }

  test('without an instrument the figures decide the decimals, two to six', () => {
    assert.equal(L.priceDecimals(null, [0.1234, 0.1251]), 4);
    assert.equal(L.priceDecimals(null, [187.45, 0.1 + 0.2]), 2);
    assert.equal(L.priceDecimals(null, [1.23456789]), 6);
    assert.equal(L.fmtPrice(0.1234, 4), '0.1234');
    assert.equal(L.fmtPrice(null, 4), '--');
  });
});

describe('following a placed order', () => {
  test('the broker\'s reference in a confirmation', () => {
    assert.equal(L.orderRefOf('{"orderId":30000001,"updateOrderId":30000001}'), '30000001');
    assert.equal(L.orderRefOf('Order 17 submitted'), '17');
    assert.equal(L.orderRefOf('ok'), null);
    assert.equal(L.orderRefOf(null), null);
    assert.equal(L.orderRefOf('{broken'), null);
  });

  const hist = (...orders) => new Map(orders.map((o) => [String(o.orderChainId ?? o.orderId), o]));
  const old = { orderChainId: 'c0', orderId: '9', instrument: 'ABC', side: 'SELL', quantity: -1 };
  const mine = { orderChainId: 'c1', orderId: '30000001', instrument: 'ABC', side: 'SELL', quantity: -1 };
  test('found by reference, else as the first new order of its symbol, side and size', () => {
    const h = hist(old, mine);
    assert.deepEqual(L.findFollowedOrder(h, { ref: '30000001', symbol: 'ABC', side: 'SELL' }), ['c1', mine]);
    assert.deepEqual(L.findFollowedOrder(h, { ref: null, known: new Set(['c0']), symbol: 'ABC', side: 'SELL', quantity: 1 }), ['c1', mine]);
    assert.equal(L.findFollowedOrder(h, { ref: null, known: new Set(['c0']), symbol: 'ABC', side: 'SELL', quantity: 2 }), null);
    assert.equal(L.findFollowedOrder(h, { ref: null, known: new Set(['c0', 'c1']), symbol: 'ABC', side: 'SELL' }), null);
    assert.equal(L.findFollowedOrder(h, { key: 'c9' }), null);
  });

  test('an order of another API client with the same id, held before the send, is not the one followed', () => {
    const theirs = { orderChainId: '7:12', orderId: '12', instrument: 'MSFT', side: 'BUY', quantity: 50 };
    const ours = { orderChainId: '2001:12', orderId: '12', instrument: 'AAPL', side: 'BUY', quantity: 1 };
    const h = hist(theirs, ours);
    assert.deepEqual(L.findFollowedOrder(h, { ref: '12', known: new Set(['7:12']), symbol: 'AAPL', side: 'BUY' }), ['2001:12', ours]);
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
      const p = L.orderProgress(c.f, c.o);
      assert.deepEqual([p.text, p.kind, p.final], c.want);
    });
  }

  test('a rejected order never counts as a fill in the FIFO P&L', () => {
    const h = new Map([
      ['o', { orderChainId: 'o', instrument: 'ABC', side: 'BUY', status: 'FILLED', averagePrice: 10, filledQuantity: 100, transactionTime: '2024-03-01T10:00:00Z', legs: [{ positionEffect: 'OPENING' }] }],
      ['r', { orderChainId: 'r', instrument: 'ABC', side: 'SELL', status: 'REJECTED', averagePrice: 12, filledQuantity: -100, transactionTime: '2024-03-01T11:00:00Z', legs: [{ positionEffect: 'CLOSING' }] }],
    ]);
    assert.equal(L.computeFifoPnl(h).has('r'), false);
  });

  test('status kinds', () => {
    for (const t of ['Error: x', 'Close error: x', 'No price data', 'Enter symbol', 'Rejected SELL 1 ABC', 'Quote for ABC is 3.0 s old']) assert.equal(L.statusKind(t), 'error', t);
    for (const t of ['Placed SELL 1 ABC @ 10', 'Theme: Metal', 'Sending...']) assert.equal(L.statusKind(t), 'info', t);
  });

  test('the arm line\'s drift', () => {
    assert.equal(L.armDriftText(10, 10.05, 2, 0.01), 'Market moved +0.05 since armed (now 10.05)');
    assert.equal(L.armDriftText(0.1234, 0.1231, 4, 0.0001), 'Market moved -0.0003 since armed (now 0.1231)');
    assert.equal(L.armDriftText(10, 10, 2, 0.01), 'Market unchanged since armed (10.00)');
    assert.equal(L.armDriftText(null, 10), '');
  });
});

describe('positions as contracts', () => {
  const stock = { symbol: 'AAPL', quantity: 3, positionKey: { positionCode: 'C265598' }, localSymbol: 'AAPL', currency: 'USD' };
  const option = { symbol: 'AAPL', quantity: -1, positionKey: { positionCode: 'C123' }, localSymbol: 'AAPL  250117C00190000', currency: 'USD' };
  test('labels, close names and the bar\'s own position', () => {
    assert.equal(L.positionLabel(stock, 'USD'), 'AAPL');
    assert.equal(L.positionLabel(option, 'USD'), 'AAPL  250117C00190000');
    assert.equal(L.positionLabel({ symbol: 'ES', localSymbol: 'ESZ6', currency: 'EUR' }, 'USD'), 'ESZ6 EUR');
    assert.equal(L.positionLabel({ symbol: 'NQ', localSymbol: 'MNQZ6' }, 'USD'), 'NQ MNQZ6');
    assert.equal(L.positionLabel({ symbol: 'X' }, 'USD'), 'X', 'the optional fields may be missing');
    assert.equal(L.positionCloseName(option), 'C123');
    assert.equal(L.positionCloseName({ symbol: 'ABC', positionKey: null }), 'ABC');
    assert.deepEqual(L.barPosition([option, stock], 'AAPL'), { position: stock });
    assert.deepEqual(L.barPosition([option], 'AAPL'), { listed: option });
    assert.equal(L.barPosition([option], 'MSFT'), null);
    assert.deepEqual([...L.cachePositions([option, stock])], [['AAPL', 3]], 'the stock\'s size, not the option\'s');
  });

  test('the outbound queue\'s count and list agree', () => {
    assert.deepEqual(L.outboundQueueCounts(4, 3), { total: 4, others: 1 });
    assert.deepEqual(L.outboundQueueCounts(2, 3), { total: 3, others: 0 });
    assert.deepEqual(L.outboundQueueCounts(null, 0), { total: 0, others: 0 });
  });
});

describe('a typed limit price off the tick', () => {
  const cases = [
    { price: 10.05, inst: { priceIncrement: 0.05 }, want: null },
    { price: 10.03, inst: { priceIncrement: 0.05 }, want: 'Price 10.03 is off the tick of 0.05 for NKL' },
    { price: 0.1234, inst: { precision: 4 }, want: null },
    { price: 0.12345, inst: { precision: 4 }, want: 'Price 0.12345 is off the tick of 0.0001 for NKL' },
    { price: 0.12345, inst: {}, want: null, why: 'an instrument that names no tick is not checked' },
    { price: 0.12345, inst: null, want: null },
    { price: 1.1, inst: { priceIncrement: 0.01 }, want: null, why: 'binary noise is no offence' },
  ];
  for (const c of cases) test(`${c.price} on ${JSON.stringify(c.inst)}`, () => assert.equal(L.offTickText(c.price, c.inst, 'NKL'), c.want));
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
    assert.equal(L.orderSentText(confirmation), want, String(confirmation));
  }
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
      const line = new L.HistoryTimeline();
      for (let step = 0; step < 300; step += 1) {
        const touched = new Set();
        const batch = [];
        for (let k = 0; k < 1 + Math.floor(r() * 3); k += 1) {
          // New keys mostly, now and then a known key whose time text moves (a fill stamps a new time).
          const key = history.size > 0 && r() < 0.3 ? `k${Math.floor(r() * history.size)}` : `k${history.size + batch.length}`;
          batch.push({ orderChainId: key, instrument: 'ABC', side: 'BUY', status: 'WORKING',
            issueTime: `2024-03-01T10:${String(Math.floor(r() * 60)).padStart(2, '0')}:00Z` });
        }
        L.mergeHistory(history, batch, null, null, touched);
        for (const key of touched) line.place(key, L.orderTimeText(history.get(key)));
        assert.deepEqual(line.keys, L.orderedHistory(history, true).map(L.orderKey), `seed ${seed}, step ${step}`);
      }
    }
  });

  test('a merge passes over the orders a previous list held at the same place, and looks at the others', () => {
    const a = { orderChainId: 'a', status: 'WORKING', issueTime: '1' };
    const b = { orderChainId: 'b', status: 'WORKING', issueTime: '2' };
    const history = new Map();
    const first = [a, b];
    L.mergeHistory(history, first);
    const b2 = { ...b, status: 'FILLED' };
    const touched = new Set();
    assert.equal(L.mergeHistory(history, [a, b2], null, null, touched, first), true);
    assert.deepEqual([...touched], ['b']);
    assert.equal(history.get('b'), b2);
    // A list whose order moved: the objects at other places are looked at again (and are unchanged).
    assert.equal(L.mergeHistory(history, [b2, a], null, null, new Set(), [a, b2]), false);
  });

  test('FIFO over the timeline equals the rule applied to the whole sorted history', () => {
    for (const seed of [11, 12, 13, 14, 15, 16]) {
      const h = randomHistory(seed, 120);
      assert.deepEqual(L.computeFifoPnl(h), fifoByTheRule(h), `seed ${seed}`);
    }
  });

  test('fills added as they come give the book a pass over the whole history gives', () => {
    for (const seed of [21, 22, 23]) {
      const all = randomHistory(seed, 150);
      const history = new Map();
      const line = new L.HistoryTimeline();
      let book = new L.FifoBook();
      let incremental = 0;
      for (const [key, o] of all) {
        history.set(key, o);
        line.place(key, L.orderTimeText(o));
        if (book.addNewer([o])) incremental += 1;
        else book = L.fifoOfTimeline(line.keys, history);
        const full = L.fifoOfTimeline(line.keys, history);
        assert.deepEqual(book.pnl, full.pnl, `seed ${seed} at ${key}`);
        assert.equal(book.roundTrips, full.roundTrips);
        assert.ok(Math.abs(book.realised - full.realised) < 1e-9);
      }
      assert.ok(incremental > 0);
    }
    // A fill already in the book that changes, or a fill older than the newest, needs the whole pass.
    const open = { orderChainId: 'o', instrument: 'ABC', side: 'BUY', status: 'FILLED', averagePrice: 10, filledQuantity: 10, transactionTime: '2', legs: [{ positionEffect: 'OPENING' }] };
    const book = new L.FifoBook();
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
    const book = L.fifoOfTimeline(L.timelineOf(h).keys, h);
    assert.equal(book.realised, 50 + 100 + 10);
    assert.equal(book.roundTrips, 2);
    assert.equal(L.realisedText(book.realised, book.roundTrips), 'Realised (FIFO) +160.00 \u00b7 2 round trips');
    assert.equal(L.realisedText(-3, 1), 'Realised (FIFO) -3.00 \u00b7 1 round trip');
  });

  test('working orders of a symbol, newest first', () => {
    const h = new Map([
      ['a', { orderChainId: 'a', instrument: 'abc', status: 'WORKING', side: 'BUY', quantity: 1, limitPrice: 9, issueTime: '1' }],
      ['b', { orderChainId: 'b', instrument: 'ABC', status: 'FILLED', side: 'BUY', quantity: 1, issueTime: '2' }],
      ['c', { orderChainId: 'c', instrument: 'ABC', status: 'PLACED', side: 'SELL', quantity: -2, limitPrice: 11, issueTime: '3' }],
      ['d', { orderChainId: 'd', instrument: 'XYZ', status: 'WORKING', side: 'BUY', quantity: 1, issueTime: '4' }],
    ]);
    assert.deepEqual(L.workingOrdersOf(L.timelineOf(h).keys, h, 'ABC').map((o) => o.orderChainId), ['c', 'a']);
    assert.deepEqual(L.workingOrdersOf(L.timelineOf(h).keys, h, ''), []);
  });
});

describe('windowed tables', () => {
  test('short tables are whole; long ones the rows in view and a margin, clamped to the list', () => {
    const M = L.WINDOW_MARGIN_ROWS;
    const cases = [
      { count: 50, top: 0, want: [0, 50] },
      { count: L.WHOLE_TABLE_ROWS, top: 5000, want: [0, L.WHOLE_TABLE_ROWS] },
      { count: 5000, top: 0, want: [0, 11 + M] },
      { count: 5000, top: 2000, want: [100 - M, 111 + M] },
      { count: 5000, top: 2010, want: [100 - M, 111 + M] },
      { count: 5000, top: 5000 * 20, want: [5000 - 11 - M, 5000] },
      { count: 5000, top: -50, want: [0, 11 + M] },
    ];
    for (const c of cases) {
      const w = L.tableWindow(c.count, c.top, 200, 20);
      assert.deepEqual([w.start, w.end], c.want, JSON.stringify(c));
    }
    assert.deepEqual(L.tableWindow(5000, 0, 200, 0), { start: 0, end: 5000 }, 'no row height yet: nothing to window by');
  });
});

describe('live figures of a position', () => {
  const pos = (over) => ({ symbol: 'ABC', quantity: 100, cost: 1000, costBasis: 10, ...over });
  test('last, market value and unrealised P&L, long and short, by broker and multiplier', () => {
    const cases = [
      { name: 'long, last', p: pos({}), q: { bid: 10.4, ask: 10.6, last: 10.5 }, want: { last: 10.5, value: 1050, pnl: 50 } },
      { name: 'short gains as the price falls', p: pos({ quantity: -100, cost: -500, costBasis: 5 }), q: { last: 4.05 }, want: { last: 4.05, value: -405, pnl: 95 } },
      { name: 'no last: the middle of the quote', p: pos({}), q: { bid: 9.9, ask: 10.1, last: null }, want: { last: 10, value: 1000, pnl: 0 } },
      { name: 'a one-sided quote marks nothing', p: pos({}), q: { bid: 9.9, ask: null, last: 0 }, want: { last: null, value: null, pnl: null } },
      { name: 'no quote', p: pos({}), q: null, want: { last: null, value: null, pnl: null } },
      { name: 'multiplier, cost basis per unit', p: pos({ quantity: 2, costBasis: 1.5, cost: 300 }), q: { last: 2 }, opts: { multiplier: 100 },
        want: { last: 2, value: 400, pnl: 100 } },
      { name: 'TWS: the cost basis includes the multiplier', p: pos({ quantity: -2, costBasis: 150, cost: 300 }), q: { last: 1 },
        opts: { multiplier: 100, costIncludesMultiplier: true }, want: { last: 1, value: -200, pnl: 100 } },
      { name: 'no cost basis: the cost per unit', p: pos({ costBasis: null, cost: 1000 }), q: { last: 11 }, want: { last: 11, value: 1100, pnl: 100 } },
      { name: 'no cost at all: value only', p: pos({ costBasis: null, cost: null }), q: { last: 11 }, want: { last: 11, value: 1100, pnl: null } },
      { name: 'an option listed under its underlying is never marked with the underlying\'s quote', p: pos({ localSymbol: 'ABC 250117C00010000' }),
        q: { last: 11 }, want: { last: null, value: null, pnl: null } },
    ];
    for (const c of cases) {
      const f = L.positionFigures(c.p, c.q, c.opts);
      for (const k of ['last', 'value', 'pnl']) {
        if (c.want[k] === null) assert.equal(f[k], null, `${c.name}: ${k}`);
        else assert.ok(Math.abs(f[k] - c.want[k]) < 1e-9, `${c.name}: ${k} ${f[k]} != ${c.want[k]}`);
      }
    }
  });

  test('the order bar\'s holding line', () => {
    const w = [{ side: 'BUY', quantity: 100, instrument: 'ABC', limitPrice: 9.5 }, { side: 'SELL', quantity: -5, instrument: 'ABC', type: 'MARKET' }];
    assert.equal(L.barHoldingText({ quantity: -100, average: 5, pnl: 95 }, w),
      'Position: short 100 @ 5.00 \u00b7 Unrealised +95.00 \u00b7 Working 2: BUY 100 ABC @ 9.5, SELL 5 ABC MKT');
    assert.equal(L.barHoldingText(null, []), 'No position \u00b7 No working orders');
    assert.equal(L.barHoldingText({ quantity: 2, average: null, pnl: null, label: 'ABC 250117C00010000' }, []),
      'Position: long 2 ABC 250117C00010000 \u00b7 No working orders');
    const many = Array.from({ length: 5 }, () => w[0]);
    assert.match(L.barHoldingText(null, many), /^No position · Working 5: (BUY 100 ABC @ 9.5, ){2}BUY 100 ABC @ 9.5, \+2 more$/);
  });
});
