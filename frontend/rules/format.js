// The page's texts: numbers, labels, the splash's lists, status kinds and the error texts of failed commands.
// Pure functions of their arguments.
import { isNum, plainNum } from './prices.js';
import { orderDescription } from './orders.js';

export const THEMES = [
  { name: 'default', label: 'Default' },
  { name: 'terminal', label: 'Terminal Green' },
  { name: 'cyberpunk', label: 'Neon Cyberpunk' },
  { name: 'blood', label: 'Blood Red' },
  { name: 'metal', label: 'Metal' },
];

export function themeIndex(name) {
  const i = THEMES.findIndex((t) => t.name === name);
  return i < 0 ? 0 : i;
}

export const ACTION_LABELS = {
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% Buying Power',
  fill_full_bp: '100% Buying Power',
  cancel_all: 'Cancel All',
  cancel_symbol: 'Cancel Symbol',
  flatten_all: 'Flatten All',
};

// The actions the settings dialog offers for a hotkey, in its order.
export const HOTKEY_ACTIONS = Object.keys(ACTION_LABELS);

export const actionLabel = (action) => ACTION_LABELS[action] ?? String(action);

export const APP_KEYS = [
  ['Esc', 'Config'],
  ['c', 'Connect'],
  ['d', 'Disconnect'],
  ['b', 'Buy mode'],
  ['s', 'Sell mode'],
  ['r', 'Refresh'],
  ['t', 'Cycle theme'],
  ['?', 'This screen'],
];

export function hotkeyLabel(binding) {
  let label = actionLabel(binding.action);
  if (isNum(binding.quantity) && binding.quantity !== 0) label += ` (${binding.quantity})`;
  return label;
}

export function fmtNum(v) {
  return isNum(v) ? v.toFixed(2) : '--';
}

export function fmtPnl(v) {
  if (!isNum(v)) return '--';
  return (v >= 0 ? '+' : '') + v.toFixed(2);
}

export function brokerLabel(type) {
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type ?? '');
}

export function accountDescription(acc) {
  const parts = [];
  if (acc.accountCode) parts.push(acc.accountCode);
  parts.push(acc.paperMoney ? 'Paper' : 'Live');
  if (Array.isArray(acc.tradeAssetTypes) && acc.tradeAssetTypes.length > 0) parts.push(acc.tradeAssetTypes.join('/'));
  if (acc.currency) parts.push(acc.currency);
  return parts.join(' \u00b7 ');
}

export function accountOptionLabel(acc) {
  return [acc.id, acc.accountCode, acc.paperMoney ? 'Paper' : 'Live'].filter((p) => p).join(' \u00b7 ');
}

// The session's realised profit and loss as the orders header shows it.
export function realisedText(realised, roundTrips) {
  return `Realised (FIFO) ${fmtPnl(realised)} \u00b7 ${roundTrips} round trip${roundTrips === 1 ? '' : 's'}`;
}

// The order bar's line about its symbol: the position held and the working orders.
// held: { quantity, average, pnl, label (a contract listed under the symbol) } or null; working: orders
// (newest first).
export function barHoldingText(held, working, decimals = 2) {
  const parts = [];
  if (held && isNum(held.quantity) && held.quantity !== 0) {
    const side = held.quantity > 0 ? 'long' : 'short';
    const at = isNum(held.average) ? ` @ ${held.average.toFixed(decimals)}` : '';
    const what = held.label ? ` ${held.label}` : '';
    parts.push(`Position: ${side} ${plainNum(Math.abs(held.quantity))}${what}${at}`);
    if (isNum(held.pnl)) parts.push(`Unrealised ${fmtPnl(held.pnl)}`);
  } else {
    parts.push('No position');
  }
  if (working.length === 0) {
    parts.push('No working orders');
  } else {
    const shown = working.slice(0, 3).map((o) => orderDescription(o)).join(', ');
    const more = working.length > 3 ? `, +${working.length - 3} more` : '';
    parts.push(`Working ${working.length}: ${shown}${more}`);
  }
  return parts.join(' \u00b7 ');
}

// The count the status line shows and how many of the waiting requests are not orders: every waiting request
// is either an order row of the list or one of those.
export function outboundQueueCounts(queued, orderCount) {
  const q = Number.isInteger(queued) && queued > 0 ? queued : 0;
  const total = Math.max(q, orderCount);
  return { total, others: total - orderCount };
}

export function otherRequestsText(n) {
  return `${n} other request${n === 1 ? '' : 's'} (quotes, look-ups, cancels)`;
}

// A waiting order of the outbound queue: "BUY 10 ABC @ 9.5" or "SELL 3 ABC MKT".
export function outboundOrderText(o) {
  const price = isNum(o.price) ? ` @ ${plainNum(o.price)}` : ' MKT';
  return `${o.side} ${plainNum(o.quantity)} ${o.symbol}${price}`;
}

// How long a status stays before it fades, by kind (ms); an error stays longer.
export const STATUS_FADE_MS = { info: 8000, done: 8000, error: 30000 };

const REFUSAL_TEXTS = new Set(['Enter symbol', 'Enter symbol first', 'Enter quantity', 'Enter price', 'No quantity',
  'No price data', 'No buying power data', 'Qty too small', 'Not connected']);

// The kind of a status text the callers did not name: refusals and failures are errors.
export function statusKind(text) {
  if (REFUSAL_TEXTS.has(text)) return 'error';
  if (/^(Error|Close error|Cancel error|Switch failed|Save failed|Refresh error|Rejected|Unknown action)\b/.test(text)) return 'error';
  if (/^Limit price .* nothing sent$|^Quote for .* old$|^Order refused|^No .* position/.test(text)) return 'error';
  return 'info';
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The shell's switch command already says "Switch failed: " for a broker refusal; the page adds the
// prefix only to the texts that lack it.
export function switchErrorText(e) {
  const t = errorText(e);
  return t.startsWith('Switch failed: ') ? t : `Switch failed: ${t}`;
}
