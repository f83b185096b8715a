// Which orders have just filled, for the opt-in sound and flash: more filled than last seen, or first seen
// filled with a time of its own that is recent; old fills seen at a load or an account switch are no news.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NEW_FILL_WINDOW_MS, createFillWatch } from '../../../frontend/rules/fills.js';

const NOW = Date.parse('2025-03-03T15:00:00Z');
const at = (msAgo) => new Date(NOW - msAgo).toISOString().replace(/\.\d{3}Z$/, 'Z');
const order = (id, filled, status = 'WORKING', msAgo = 0) => ({ orderChainId: id, filledQuantity: filled, status, transactionTime: at(msAgo) });
const hist = (...orders) => new Map(orders.map((o) => [o.orderChainId, o]));

test('a fill is news once: when more fills, or when an order first seen has just filled', () => {
  const w = createFillWatch();
  assert.deepEqual(w.take(hist(order('A', 0), order('OLD', 100, 'FILLED', NEW_FILL_WINDOW_MS + 5000)), null, NOW), [],
    'nothing filled yet, and an old fill seen at the load');
  const steps = [
    ['partly filled', hist(order('A', 40)), ['A'], ['A']],
    ['the same figures again', hist(order('A', 40)), ['A'], []],
    ['filled in full', hist(order('A', 100, 'FILLED')), ['A'], ['A']],
    ['a market order first seen filled', hist(order('A', 100, 'FILLED'), order('B', 10, 'FILLED', 2000)), ['B'], ['B']],
    ['a rejected order never fills', hist(order('C', 10, 'REJECTED')), ['C'], []],
    ['a short fill reported negative', hist(order('D', -5, 'FILLED')), ['D'], ['D']],
  ];
  for (const [name, h, keys, want] of steps) assert.deepEqual(w.take(h, keys, NOW), want, name);
});

test('after the history is cleared, an order seen again counts as first seen', () => {
  const w = createFillWatch();
  w.take(hist(order('A', 100, 'FILLED')), null, NOW);
  assert.deepEqual(w.take(new Map(), [], NOW), []);
  assert.deepEqual(w.take(hist(order('A', 100, 'FILLED', NEW_FILL_WINDOW_MS + 1)), ['A'], NOW), [], 'old: no news');
  assert.deepEqual(w.take(hist(order('B', 5, 'FILLED', 1000)), ['B'], NOW), ['B']);
});
