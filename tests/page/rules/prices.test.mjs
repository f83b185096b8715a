// The price rule, the price "b"/"s" fill in, the buying-power fill, and prices at the instrument's tick.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { autoFillBase, fmtPrice, getLimitPrice, instrumentTick, nonPositivePriceText, offTickText, priceDecimals, qtyFromBuyingPower, roundToTick } from '../../../frontend/rules/prices.js';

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
  for (const c of cases) test(c.name, () => assert.equal(getLimitPrice(c.q, c.side, c.off), c.want));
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
  for (const [i, c] of cases.entries()) test(`case ${i}: ${c.side}`, () => assert.equal(autoFillBase(c.q, c.side), c.want));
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
  for (const c of cases) test(c.name, () => assert.deepEqual(qtyFromBuyingPower(c.bp, c.f, c.q), c.want));
});

test('a computed limit price of zero or below is refused with a text', () => {
  const cases = [[-0.01, 'Limit price -0.01 is not above 0: nothing sent'], [0, 'Limit price 0 is not above 0: nothing sent'], [0.01, null], [null, null]];
  for (const [price, want] of cases) assert.equal(nonPositivePriceText(price), want, String(price));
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
  for (const c of roundCases) test(`roundToTick: ${c.why}`, () => assert.equal(roundToTick(c.x, c.tick), c.want));

  test('getLimitPrice lands on the tick', () => {
    assert.equal(getLimitPrice({ bid: 0.1234, ask: 0.1251 }, 'BUY', 0.00015, 0.0001), 0.1236);
    assert.equal(getLimitPrice({ bid: 10.02, ask: 10.04 }, 'BUY', 0.01, 0.05), 10.05);
    assert.equal(getLimitPrice({ bid: 0.1234, ask: 0.1251 }, 'BUY', 0), 0.12, 'cents where the instrument says nothing');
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
      assert.equal(instrumentTick(c.inst), c.tick);
      assert.equal(priceDecimals(c.inst), c.decimals);
    });
  }

  test('without an instrument the figures decide the decimals, two to six', () => {
    assert.equal(priceDecimals(null, [0.1234, 0.1251]), 4);
    assert.equal(priceDecimals(null, [187.45, 0.1 + 0.2]), 2);
    assert.equal(priceDecimals(null, [1.23456789]), 6);
    assert.equal(fmtPrice(0.1234, 4), '0.1234');
    assert.equal(fmtPrice(null, 4), '--');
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
  for (const c of cases) test(`${c.price} on ${JSON.stringify(c.inst)}`, () => assert.equal(offTickText(c.price, c.inst, 'NKL'), c.want));
});
