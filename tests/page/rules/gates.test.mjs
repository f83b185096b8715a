// The page's trading gates.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Arming, armedText, isLiveAccount, orderSummary, positionEffectText, quoteAgeText, safetyGates, shownQuoteAgeS, staleQuoteText } from '../../../frontend/rules/gates.js';
import { SAFETY_DEFAULTS } from '../../../frontend/rules/safety.js';
import { quoteChanged } from '../../../frontend/store/quotes.js';

describe('trading gates', () => {
  test('gates from the settings payload: none on is null, bad limits are off', () => {
    const cases = [
      { safety: undefined, want: null },
      { safety: null, want: null },
      { safety: { ...SAFETY_DEFAULTS }, want: null },
      { safety: { ...SAFETY_DEFAULTS, daily_loss_limit: 500, pace_requests: true }, want: null }, // not the page's gates
      { safety: { ...SAFETY_DEFAULTS, max_quote_age_s: 0 }, want: null },
      { safety: { ...SAFETY_DEFAULTS, max_quote_age_s: '2' }, want: null },
      { safety: { max_quote_age_s: 2.5 }, want: { maxQuoteAgeS: 2.5, armThenSend: false, armTimeoutS: 5, liveBanner: false, confirmLive: false } },
      { safety: { arm_then_send: true, arm_timeout_s: -1 }, want: { maxQuoteAgeS: null, armThenSend: true, armTimeoutS: 5, liveBanner: false, confirmLive: false } },
      { safety: { confirm_live_orders: true, live_account_banner: true, arm_timeout_s: 2 }, want: { maxQuoteAgeS: null, armThenSend: false, armTimeoutS: 2, liveBanner: true, confirmLive: true } },
    ];
    for (const c of cases) assert.deepEqual(safetyGates({ broker_type: 'dxtrade', safety: c.safety }), c.want, JSON.stringify(c.safety));
  });

  test('live accounts: anything not marked paper', () => {
    const cases = [[{ paperMoney: true }, false], [{ paperMoney: false }, true], [{ paperMoney: null }, true], [{}, true], [null, false]];
    for (const [acc, want] of cases) assert.equal(isLiveAccount(acc), want, JSON.stringify(acc));
  });

  test('a quote is new only when a figure changed', () => {
    const q = { bid: 1, ask: 2, last: 1.5, timestamp: 7 };
    const cases = [
      [q, q, false], [q, { ...q }, false], [null, q, true], [q, { ...q, bid: 1.01 }, true], [q, { ...q, ask: null }, true],
      [q, { ...q, last: 1.6 }, true], [q, { ...q, timestamp: 8 }, true], [q, { ...q, delayed: true }, true],
    ];
    for (const [a, b, want] of cases) assert.equal(quoteChanged(a, b), want, `${JSON.stringify(a)} -> ${JSON.stringify(b)}`);
  });

  test('stale quote text: one decimal, refused only past the limit', () => {
    const cases = [[3.24, 2, 'Quote for AAPL is 3.2 s old'], [2, 2, null], [1.99, 2, null], [2.05, 2, 'Quote for AAPL is 2.1 s old'], [50, null, null]];
    for (const [age, limit, want] of cases) assert.equal(staleQuoteText('AAPL', age, limit), want, `${age} vs ${limit}`);
    assert.equal(quoteAgeText(0.44), '0.4 s');
    // The quote line's age past the limit never reads as the limit itself.
    for (const [age, limit, want] of [[0.31, 0.3, 0.4], [0.36, 0.3, 0.4], [0.52, 0.3, 0.5], [0.25, 0.3, 0.25], [0.31, null, 0.31]]) {
      assert.equal(shownQuoteAgeS(age, limit), want, `${age} vs ${limit}`);
    }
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
    for (const [side, qty, pos, fraction, want] of cases) assert.equal(positionEffectText(side, qty, pos, fraction), want, want);
  });

  test('the armed line names the order exactly', () => {
    const o = { side: 'SELL', quantity: 100, symbol: 'AAPL', price: 187.45, fraction: null, account: 'ACC-1', live: false, borrow: 'ETB', positionQty: 200 };
    assert.equal(armedText(o), 'ARMED: SELL 100 AAPL @ 187.45 LMT \u00b7 acct ACC-1 \u00b7 ETB \u00b7 closes 100 of long 200 \u2014 press again or Enter to send, Esc to cancel');
    assert.equal(orderSummary({ ...o, side: 'BUY', price: null, live: true, borrow: null, positionQty: 0 }), 'BUY 100 AAPL MKT \u00b7 acct ACC-1 (LIVE) \u00b7 borrow ? \u00b7 opens');
    assert.equal(orderSummary({ ...o, quantity: null, fraction: 0.5, price: 10 }), 'SELL half AAPL @ 10.00 LMT \u00b7 acct ACC-1 \u00b7 ETB \u00b7 closes half of long 200');
  });

});

test('an armed order expires at its time-out, measured on the clock it was armed on', () => {
  const arming = new Arming();
  assert.equal(arming.expired(0), false, 'nothing armed');
  arming.arm('Alt+1', { symbol: 'ABC' }, null, 10, 1000, 5);
  for (const [now, want] of [[1000, false], [5999, false], [6000, true], [60000, true]]) assert.equal(arming.expired(now), want, String(now));
  assert.deepEqual(arming.take().order, { symbol: 'ABC' });
  assert.equal(arming.armed, null);
  assert.equal(arming.expired(60000), false);
});
