// The texts the views write.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { THEMES, accountDescription, accountOptionLabel, brokerLabel, fmtNum, hotkeyLabel, switchErrorText, themeIndex } from '../../../frontend/rules/format.js';

describe('texts', () => {
  test('number text', () => {
    assert.deepEqual([null, undefined, 0, 1234567.891, -2].map(fmtNum), ['--', '--', '0.00', '1234567.89', '-2.00']);
  });

  test('broker labels', () => {
    assert.deepEqual(['dxtrade', 'ibkr', 'other'].map(brokerLabel), ['dxTrade', 'IBKR', 'other']);
  });

  test('account description and option label leave out empty parts', () => {
    const cases = [
      { acc: { id: '1', accountCode: 'DU1', paperMoney: true, tradeAssetTypes: ['STK', 'OPT'], currency: 'USD' }, desc: 'DU1 · Paper · STK/OPT · USD', opt: '1 · DU1 · Paper' },
      { acc: { id: '2', accountCode: null, paperMoney: false, tradeAssetTypes: [], currency: null }, desc: 'Live', opt: '2 · Live' },
      { acc: { id: '3', paperMoney: null }, desc: 'Live', opt: '3 · Live' },
    ];
    for (const c of cases) {
      assert.equal(accountDescription(c.acc), c.desc);
      assert.equal(accountOptionLabel(c.acc), c.opt);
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
    for (const [b, want] of cases) assert.equal(hotkeyLabel(b), want);
  });
});

test('switch failures carry one prefix', () => {
  const cases = [
    ['Switch failed: HTTP error: 500', 'Switch failed: HTTP error: 500'],
    ['Blocked: 7 is a live account (enable Allow Live Accounts in config)', 'Switch failed: Blocked: 7 is a live account (enable Allow Live Accounts in config)'],
    ['Not connected', 'Switch failed: Not connected'],
  ];
  for (const [error, want] of cases) assert.equal(switchErrorText(error), want);
});

test('theme index: unknown names fall back to 0', () => {
  assert.deepEqual(['default', 'terminal', 'metal', 'neon', '', null].map(themeIndex), [0, 1, 4, 0, 0, 0]);
  assert.deepEqual(THEMES.map((t) => t.name), ['default', 'terminal', 'cyberpunk', 'blood', 'metal']);
});
