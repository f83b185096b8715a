// The settings dialog's values as the shell takes them: the client id and the safety table. Pure functions of
// the fields' texts.

// The client id as the settings dialog sends it: base-10 integer, or null for an empty field.
export function parseClientId(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const n = parseInt(t, 10);
  return Number.isNaN(n) ? null : n;
}

// The settings dialog's safety fields: [key, kind, label]; a number field left empty is off (limits) or the
// default (arm_timeout_s, dxtrade_requests_per_second).
export const SAFETY_FIELDS = [
  ['max_quote_age_s', 'number', 'Max quote age (s)'],
  ['arm_then_send', 'bool', 'Arm, then send'],
  ['arm_timeout_s', 'number', 'Armed order expires after (s)'],
  ['live_account_banner', 'bool', 'Mark live accounts'],
  ['confirm_live_orders', 'bool', 'Confirm every order on a live account'],
  ['daily_loss_limit', 'number', 'Daily loss limit'],
  ['max_order_quantity', 'number', 'Max order quantity'],
  ['max_order_buying_power_percent', 'number', 'Max order value (% of buying power)'],
  ['max_price_deviation_percent', 'number', 'Max limit price distance from the market (%)'],
  ['pace_requests', 'bool', 'Pace outbound requests'],
  ['dxtrade_requests_per_second', 'number', 'DXtrade requests per second'],
];

export const SAFETY_DEFAULTS = {
  max_quote_age_s: null, arm_then_send: false, arm_timeout_s: 5, live_account_banner: false,
  confirm_live_orders: false, daily_loss_limit: null, max_order_quantity: null,
  max_order_buying_power_percent: null, max_price_deviation_percent: null, pace_requests: false,
  dxtrade_requests_per_second: 5,
};

// Reads the dialog's safety fields. values: key -> check box state (bool) or field text (string; badInput
// marks text the number field could not read). Returns { safety } or { error } naming the first bad field.
export function readSafetyFields(values) {
  const safety = {};
  for (const [key, kind, label] of SAFETY_FIELDS) {
    const v = values[key];
    if (kind === 'bool') {
      safety[key] = v === true;
      continue;
    }
    const t = String(v?.text ?? '').trim();
    if (t === '' && !v?.badInput) {
      safety[key] = SAFETY_DEFAULTS[key];
      continue;
    }
    const n = Number(t);
    if (v?.badInput || t === '' || !Number.isFinite(n) || n <= 0) return { error: `${label} must be a number above 0` };
    if (key === 'max_order_buying_power_percent' && n > 1000) return { error: `${label} must be at most 1000` };
    safety[key] = n;
  }
  return { safety };
}

export function sameSafety(a, b) {
  return SAFETY_FIELDS.every(([key]) => (a?.[key] ?? null) === (b?.[key] ?? null));
}
