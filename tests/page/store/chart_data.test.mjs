// The live chart's data: samples of the quotes as they arrived, one-minute bars once two whole minutes have
// been seen, the trader's fills of the symbol, and a bounded memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barPrice, createChartData, fillMarks } from '../../../frontend/store/chart_data.js';

const T0 = Date.parse('2025-03-03T15:00:30Z');
const q = (bid, ask, last) => ({ bid, ask, last });

test('a quote is sampled once, with no price as a gap, and a quote without any price adds nothing', () => {
  const d = createChartData();
  d.reset('AAPL');
  const first = q(10, 10.05, 10.02);
  assert.equal(d.add(first, T0), true);
  assert.equal(d.add(first, T0 + 10), false, 'the same quote object');
  assert.equal(d.add(q(10, 10.05, 10.02), T0 + 20), false, 'a resend with the same figures');
  assert.equal(d.add(q(0, 10.06, null), T0 + 30), true);
  assert.equal(d.add(q(null, null, null), T0 + 40), false);
  assert.deepEqual(d.series(), [[T0 / 1000, (T0 + 30) / 1000], [10, null], [10.05, 10.06], [10.02, null]]);
  assert.equal(d.since, T0);
  d.reset('MSFT');
  assert.deepEqual([d.symbol, d.size, d.since], ['MSFT', 0, null]);
});

test('bars follow the last trade (the middle without one) per minute of arrival, shown after two whole minutes', () => {
  const d = createChartData();
  d.reset('AAPL');
  const ticks = [[0, q(10, 10.1, 10.05)], [10e3, q(10, 10.2, null)], [20e3, q(9.9, 10, 9.95)],
    [40e3, q(10, 10.1, 10.3)], [70e3, q(10, 10.1, 10.2)], [100e3, q(10, 10.1, 10.4)]];
  for (const [ms, quote] of ticks) d.add(quote, T0 + ms);
  assert.deepEqual(d.bars(T0 + 100e3), [], 'one whole minute seen (15:01)');
  assert.deepEqual(d.bars(T0 + 150e3), [
    { t: Date.parse('2025-03-03T15:00:00Z') / 1000, o: 10.05, h: 10.1, l: 9.95, c: 9.95 },
    { t: Date.parse('2025-03-03T15:01:00Z') / 1000, o: 10.3, h: 10.3, l: 10.2, c: 10.2 },
    { t: Date.parse('2025-03-03T15:02:00Z') / 1000, o: 10.4, h: 10.4, l: 10.4, c: 10.4 },
  ]);
  assert.equal(barPrice(q(0, 10, null)), null);
});

test('memory stays bounded: the oldest quarter of the samples goes at once, with the bars before them', () => {
  const d = createChartData({ maxSamples: 8 });
  d.reset('X');
  for (let i = 0; i < 9; i += 1) d.add(q(10 + i, 11 + i, null), T0 + i * 60e3);
  assert.equal(d.size, 7);
  assert.equal(d.series()[0][0], (T0 + 2 * 60e3) / 1000);
  assert.equal(d.bars(T0 + 20 * 60e3).length, 7);
});

test("fill marks: the symbol's fills with their price and side, a rejected order never", () => {
  const orders = [
    { instrument: 'aapl', side: 'BUY', filledQuantity: 100, averagePrice: 10.02, status: 'FILLED', transactionTime: '2025-03-03T15:01:00Z' },
    { instrument: 'AAPL', side: 'SELL', filledQuantity: -40, averagePrice: 10.5, status: 'WORKING', transactionTime: '2025-03-03T15:00:10Z' },
    { instrument: 'AAPL', side: 'SELL', filledQuantity: 10, averagePrice: 10.5, status: 'REJECTED', transactionTime: '2025-03-03T15:02:00Z' },
    { instrument: 'AAPL', side: 'BUY', filledQuantity: 0, averagePrice: null, status: 'WORKING', transactionTime: '2025-03-03T15:02:00Z' },
    { instrument: 'MSFT', side: 'BUY', filledQuantity: 5, averagePrice: 300, status: 'FILLED', transactionTime: '2025-03-03T15:02:00Z' },
  ];
  const h = new Map(orders.map((o, i) => [String(i), o]));
  assert.deepEqual(fillMarks(h, 'AAPL'), [
    { t: Date.parse('2025-03-03T15:00:10Z') / 1000, price: 10.5, side: 'SELL', qty: 40 },
    { t: Date.parse('2025-03-03T15:01:00Z') / 1000, price: 10.02, side: 'BUY', qty: 100 },
  ]);
  assert.deepEqual(fillMarks(h, null), []);
});
