// Positions as contracts and their live figures.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { barHoldingText, outboundQueueCounts } from '../../../frontend/rules/format.js';
import { barPosition, cachePositions, closingSide, positionCloseName, positionFigures, positionLabel, positionSymbol } from '../../../frontend/store/positions.js';

test('position cache, closing side and symbol fallback', () => {
  const cache = cachePositions([{ symbol: 'AAA', quantity: 100 }, { symbol: 'BBB', quantity: -5 }, { symbol: '', quantity: 3 }, { symbol: 'CCC' }]);
  assert.deepEqual([...cache], [['AAA', 100], ['BBB', -5], ['CCC', 0]]);
  assert.deepEqual(['AAA', 'BBB', 'CCC', 'ZZZ'].map((s) => closingSide(cache.get(s))), ['SELL', 'BUY', 'BUY', 'BUY']);
  assert.deepEqual([{ symbol: 'X' }, { symbol: '', positionKey: { positionCode: 'P1' } }, {}].map(positionSymbol), ['X', 'P1', '?']);
});

describe('positions as contracts', () => {
  const stock = { symbol: 'AAPL', quantity: 3, positionKey: { positionCode: 'C265598' }, localSymbol: 'AAPL', currency: 'USD' };
  const option = { symbol: 'AAPL', quantity: -1, positionKey: { positionCode: 'C123' }, localSymbol: 'AAPL  250117C00190000', currency: 'USD' };
  test('labels, close names and the bar\'s own position', () => {
    assert.equal(positionLabel(stock, 'USD'), 'AAPL');
    assert.equal(positionLabel(option, 'USD'), 'AAPL  250117C00190000');
    assert.equal(positionLabel({ symbol: 'ES', localSymbol: 'ESZ6', currency: 'EUR' }, 'USD'), 'ESZ6 EUR');
    assert.equal(positionLabel({ symbol: 'NQ', localSymbol: 'MNQZ6' }, 'USD'), 'NQ MNQZ6');
    assert.equal(positionLabel({ symbol: 'X' }, 'USD'), 'X', 'the optional fields may be missing');
    assert.equal(positionCloseName(option), 'C123');
    assert.equal(positionCloseName({ symbol: 'ABC', positionKey: null }), 'ABC');
    assert.deepEqual(barPosition([option, stock], 'AAPL'), { position: stock });
    assert.deepEqual(barPosition([option], 'AAPL'), { listed: option });
    assert.equal(barPosition([option], 'MSFT'), null);
    assert.deepEqual([...cachePositions([option, stock])], [['AAPL', 3]], 'the stock\'s size, not the option\'s');
  });

  test('the outbound queue\'s count and list agree', () => {
    assert.deepEqual(outboundQueueCounts(4, 3), { total: 4, others: 1 });
    assert.deepEqual(outboundQueueCounts(2, 3), { total: 3, others: 0 });
    assert.deepEqual(outboundQueueCounts(null, 0), { total: 0, others: 0 });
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
      { name: '... its own quote marks it, with its own multiplier (TWS: the cost basis includes it)',
        p: pos({ localSymbol: 'ABC 250117C00010000', quantity: 3, costBasis: 150, cost: 450, multiplier: 100 }),
        q: { symbol: 'ABC 250117C00010000', last: 2 }, opts: { costIncludesMultiplier: true }, want: { last: 2, value: 600, pnl: 150 } },
      { name: '... and without a known multiplier, its last only', p: pos({ localSymbol: 'ABC 250117C00010000' }),
        q: { symbol: 'ABC 250117C00010000', last: 2 }, want: { last: 2, value: null, pnl: null } },
    ];
    for (const c of cases) {
      const f = positionFigures(c.p, c.q, c.opts);
      for (const k of ['last', 'value', 'pnl']) {
        if (c.want[k] === null) assert.equal(f[k], null, `${c.name}: ${k}`);
        else assert.ok(Math.abs(f[k] - c.want[k]) < 1e-9, `${c.name}: ${k} ${f[k]} != ${c.want[k]}`);
      }
    }
  });

  test('the order bar\'s holding line', () => {
    const w = [{ side: 'BUY', quantity: 100, instrument: 'ABC', limitPrice: 9.5 }, { side: 'SELL', quantity: -5, instrument: 'ABC', type: 'MARKET' }];
    assert.equal(barHoldingText({ quantity: -100, average: 5, pnl: 95 }, w),
      'Position: short 100 @ 5.00 \u00b7 Unrealised +95.00 \u00b7 Working 2: BUY 100 ABC @ 9.5, SELL 5 ABC MKT');
    assert.equal(barHoldingText(null, []), 'No position \u00b7 No working orders');
    assert.equal(barHoldingText({ quantity: 2, average: null, pnl: null, label: 'ABC 250117C00010000' }, []),
      'Position: long 2 ABC 250117C00010000 \u00b7 No working orders');
    const many = Array.from({ length: 5 }, () => w[0]);
    assert.match(barHoldingText(null, many), /^No position · Working 5: (BUY 100 ABC @ 9.5, ){2}BUY 100 ABC @ 9.5, \+2 more$/);
  });
});
