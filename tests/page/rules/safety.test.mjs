// The settings dialog's values as the shell takes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SAFETY_DEFAULTS, SAFETY_FIELDS, parseClientId, readSafetyFields, sameSafety } from '../../../frontend/rules/safety.js';

test('client id text', () => {
  assert.deepEqual(['', '  ', '0012', '7', '-3', 'abc'].map(parseClientId), [null, null, 12, 7, -3, null]);
});

test('safety fields of the settings dialog', () => {
  const blank = Object.fromEntries(SAFETY_FIELDS.map(([k, kind]) => [k, kind === 'bool' ? false : { text: '', badInput: false }]));
  assert.deepEqual(readSafetyFields(blank), { safety: SAFETY_DEFAULTS }, 'empty fields: off or the default');
  const cases = [
    [{ max_quote_age_s: { text: '2.5' } }, { safety: { ...SAFETY_DEFAULTS, max_quote_age_s: 2.5 } }],
    [{ arm_then_send: true, arm_timeout_s: { text: ' 3 ' } }, { safety: { ...SAFETY_DEFAULTS, arm_then_send: true, arm_timeout_s: 3 } }],
    [{ max_order_buying_power_percent: { text: '1000' } }, { safety: { ...SAFETY_DEFAULTS, max_order_buying_power_percent: 1000 } }],
    [{ max_quote_age_s: { text: '0' } }, { error: 'Max quote age (s) must be a number above 0' }],
    [{ daily_loss_limit: { text: '-100' } }, { error: 'Daily loss limit must be a number above 0' }],
    [{ max_order_quantity: { text: '', badInput: true } }, { error: 'Max order quantity must be a number above 0' }],
    [{ max_order_buying_power_percent: { text: '1000.5' } }, { error: 'Max order value (% of buying power) must be at most 1000' }],
    [{ dxtrade_requests_per_second: { text: '0' } }, { error: 'DXtrade requests per second must be a number above 0' }],
  ];
  for (const [over, want] of cases) assert.deepEqual(readSafetyFields({ ...blank, ...over }), want, JSON.stringify(over));
  assert.ok(sameSafety({ ...SAFETY_DEFAULTS }, SAFETY_DEFAULTS));
  assert.ok(!sameSafety({ ...SAFETY_DEFAULTS, pace_requests: true }, SAFETY_DEFAULTS));
});
