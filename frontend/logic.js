// Pure page logic: no DOM, no bridge. main.js and the node tests import it.

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

export const THEMES = [
  { name: 'default', label: 'Default' },
  { name: 'terminal', label: 'Terminal Green' },
  { name: 'cyberpunk', label: 'Neon Cyberpunk' },
  { name: 'blood', label: 'Blood Red' },
  { name: 'metal', label: 'Metal' },
];

export const ACTION_LABELS = {
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% Buying Power',
  fill_full_bp: '100% Buying Power',
};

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

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// Returns the key text hotkeys are stored under ("Ctrl+Alt+Shift+X"), or null for a bare modifier press.
export function normalizeKeyEvent(e) {
  const key = e.key;
  if (key === undefined || key === null || key === '' || MODIFIER_KEYS.has(key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(/^[a-zA-Z]$/.test(key) ? key.toUpperCase() : key);
  return parts.join('+');
}

// Half-up rounding to cents. The product x*100 is first cleaned of binary noise (1.005*100 is
// 100.49999999999999), otherwise a price exactly on a half cent would round down.
export function roundCents(x) {
  const scaled = Number((x * 100).toFixed(6));
  return Math.round(scaled) / 100;
}

const present = (v) => isNum(v) && v !== 0;

// Limit price for hotkeys and closes: a buy is priced off the bid, a sell off the ask (the last price
// standing in for a missing or zero side), moved by the offset. Null when there is nothing to price from.
// The result is on the instrument's tick (a cent when the instrument names none).
export function getLimitPrice(quote, side, offset, tick = 0.01) {
  if (!quote) return null;
  const off = isNum(offset) ? offset : 0;
  if (side === 'BUY') {
    const base = present(quote.bid) ? quote.bid : quote.last;
    return isNum(base) ? roundToTick(base + off, tick) : null;
  }
  const base = present(quote.ask) ? quote.ask : quote.last;
  return isNum(base) ? roundToTick(base - off, tick) : null;
}

// A computed limit price at or below zero is never sent: the text that says so, or null for a price that
// may go out (an absent price is no limit and is judged by its caller).
export function nonPositivePriceText(price) {
  if (price === null || price === undefined || price > 0) return null;
  return `Limit price ${price} is not above 0: nothing sent`;
}

// Price put into the order bar on "b"/"s": the side of the book that would fill at once.
export function autoFillBase(quote, side) {
  if (!quote) return null;
  const primary = side === 'BUY' ? quote.ask : quote.bid;
  const base = present(primary) ? primary : quote.last;
  return isNum(base) ? base : null;
}

// Whole shares that buying power × fraction buys at the ask (or last). Returns { qty, price } or { error }.
export function qtyFromBuyingPower(buyingPower, fraction, quote) {
  if (!isNum(buyingPower) || buyingPower <= 0) return { error: 'No buying power data' };
  const price = quote ? (present(quote.ask) ? quote.ask : quote.last) : null;
  if (!isNum(price) || price <= 0) return { error: 'No price data' };
  // The small allowance keeps an exact quotient (4125 / 41.25) from flooring to one share less.
  const qty = Math.floor((buyingPower * fraction) / price + 1e-9);
  if (qty <= 0) return { error: 'Qty too small' };
  return { qty, price };
}

export function isFinalStatus(status) {
  return typeof status === 'string' && FINAL_STATUSES.has(status);
}

const idText = (v) => (v === null || v === undefined ? null : String(v));

export function orderKey(order) {
  return idText(order.orderChainId) ?? idText(order.orderId);
}

export function orderTimeText(order) {
  return order.transactionTime || order.issueTime || '';
}

const positionEffect = (o) => (Array.isArray(o.legs) && o.legs.length > 0 && o.legs[0] ? o.legs[0].positionEffect : null);

// The fields the orders table and the profit and loss read: an order whose fields here did not change
// needs neither a redraw nor a new profit and loss pass. Compared in place: no per-order allocation, since
// a busy stream hands over the whole order list with every snapshot.
const SHOWN_FIELDS = ['orderChainId', 'orderId', 'instrument', 'side', 'type', 'quantity', 'limitPrice', 'averagePrice',
  'filledQuantity', 'status', 'transactionTime', 'issueTime', 'statusReason'];

export function sameShownFields(a, b) {
  if (a === b) return true;
  for (const f of SHOWN_FIELDS) if (a[f] !== b[f]) return false;
  return positionEffect(a) === positionEffect(b);
}

// Whether an order belongs to the account the history is kept for. An order that names its account is
// judged by that name; one that names none by the account of the snapshot it came in. Without a history
// account every order belongs.
export function belongsToAccount(order, account, snapshotAccount) {
  if (account === null || account === undefined) return true;
  const own = idText(order.account) ?? idText(snapshotAccount);
  return own === String(account);
}

// Merges one snapshot's orders into the session history (Map key -> order); keys keep the place they
// first entered at. With an account, orders of any other account are left out (snapshotAccount: the
// account the snapshot shows, which stands for orders that name none). Returns true when anything the
// table shows changed; `touched`, when given, collects the keys of those orders (new keys in the order they
// entered the history).
// `previous`, when given, is the list merged last under the same account: an order object at the same place in
// both lists was merged then and is passed over without a look-up.
export function mergeHistory(history, orders, account = null, snapshotAccount = account, touched = null, previous = null) {
  let changed = false;
  const list = orders || [];
  const same = Array.isArray(previous) ? Math.min(previous.length, list.length) : 0;
  for (let i = 0; i < list.length; i += 1) {
    const order = list[i];
    if (i < same && order === previous[i]) continue;
    if (!order || !belongsToAccount(order, account, snapshotAccount)) continue;
    const key = orderKey(order);
    if (key === null) continue;
    const prev = history.get(key);
    if (prev === order) continue;  // the same object as before: a list change kept this order as it was
    if (prev === undefined || !sameShownFields(prev, order)) {
      changed = true;
      if (touched) touched.add(key);
    }
    history.set(key, order);
  }
  return changed;
}

// History in time order; equal times keep the order their keys entered the history (the sort is stable).
export function orderedHistory(history, descending) {
  const list = Array.from(history.values());
  list.sort((a, b) => {
    const ta = orderTimeText(a);
    const tb = orderTimeText(b);
    if (ta === tb) return 0;
    return (ta < tb) === descending ? 1 : -1;
  });
  return list;
}

// A rejected order never counts as a fill, whatever figures it carries.
function isFifoFill(o, effect) {
  return o.status !== 'REJECTED' && typeof o.instrument === 'string' && positionEffect(o) === effect && isNum(o.averagePrice)
    && isNum(o.filledQuantity) && o.filledQuantity !== 0 && isFinalStatus(o.status);
}

// First-in-first-out profit and loss of every closing fill in the history, keyed by order key. One pass in
// time order, so a close is matched only against lots opened before it (an opening and a closing with the
// same time text count the opening first); lots are kept per account and instrument.
export function computeFifoPnl(history) {
  return fifoOfTimeline(timelineOf(history).keys, history).pnl;
}

// Profit and loss shown on an order's row: looked up by its chain id only.
export function pnlForOrder(pnl, order) {
  const chain = idText(order.orderChainId);
  if (chain === null) return null;
  const v = pnl.get(chain);
  return v === undefined ? null : v;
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

// A later binding of the same key replaces the earlier one but keeps its place (Map.set semantics).
export function buildHotkeyMap(bindings) {
  const map = new Map();
  for (const b of Array.isArray(bindings) ? bindings : []) {
    if (b && typeof b.key === 'string') map.set(b.key, b);
  }
  return map;
}

export function hotkeyLabel(binding) {
  let label = ACTION_LABELS[binding.action] ?? String(binding.action);
  if (isNum(binding.quantity) && binding.quantity !== 0) label += ` (${binding.quantity})`;
  return label;
}

// The order bar's text after a placement: "Order sent", and a notice the broker gave with its confirmation
// (the part after " \u2014 ", e.g. a short sale held for a locate).
export function orderSentText(confirmation) {
  return `Order sent${orderNotice(confirmation)}`;
}

// The notice a broker gave with its confirmation (" \u2014 TWS notice 404: ..."), with its separator; '' when none.
export function orderNotice(confirmation) {
  const sep = ' \u2014 ';
  const at = typeof confirmation === 'string' ? confirmation.indexOf(sep) : -1;
  return at >= 0 ? confirmation.slice(at) : '';
}

export function positionSymbol(p) {
  return p.symbol || (p.positionKey && p.positionKey.positionCode) || '?';
}

// Symbol -> signed quantity of the symbol's own position; a contract listed under the symbol (an option
// under its underlying) stands in only where the symbol has no position of its own.
export function cachePositions(positions) {
  const cache = new Map();
  const own = new Set();
  for (const p of positions || []) {
    if (!p || typeof p.symbol !== 'string' || p.symbol === '') continue;
    const listed = isListedUnder(p);
    if (own.has(p.symbol) || (listed && cache.has(p.symbol))) continue;
    cache.set(p.symbol, isNum(p.quantity) ? p.quantity : 0);
    if (!listed) own.add(p.symbol);
  }
  return cache;
}

export function closingSide(cachedQty) {
  return isNum(cachedQty) && cachedQty > 0 ? 'SELL' : 'BUY';
}

// Borrow mark of an instrument by the same rule the symbol look-up answers with, so the badge never
// flips between the two: the first field whose name contains "EASY_TO_BORROW" decides, "ETB" when it is
// the text "true", "HTB" otherwise; null without such a field.
export function borrowStatus(additionalFields) {
  if (!additionalFields || typeof additionalFields !== 'object') return null;
  for (const [name, value] of Object.entries(additionalFields)) {
    if (name.includes('EASY_TO_BORROW')) return value === 'true' ? 'ETB' : 'HTB';
  }
  return null;
}

// Borrow mark of a symbol from the instruments list: 'ETB', 'HTB', or null when unknown.
export function borrowFromInstruments(instruments, symbol) {
  if (!Array.isArray(instruments) || !symbol) return null;
  const inst = instruments.find((i) => i && i.symbol === symbol);
  return inst ? borrowStatus(inst.additionalFields) : null;
}

export function themeIndex(name) {
  const i = THEMES.findIndex((t) => t.name === name);
  return i < 0 ? 0 : i;
}

// Quantity a trading hotkey sends: its own, else the order bar's, else 0.
export function hotkeyQuantity(binding, fieldText) {
  if (isNum(binding.quantity) && binding.quantity !== 0) return binding.quantity;
  const n = parseFloat(fieldText);
  return Number.isFinite(n) ? n : 0;
}

// The client id as the settings dialog sends it: base-10 integer, or null for an empty field.
export function parseClientId(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const n = parseInt(t, 10);
  return Number.isNaN(n) ? null : n;
}

// The shell's switch command already says "Switch failed: " for a broker refusal; the page adds the
// prefix only to the texts that lack it.
export function switchErrorText(e) {
  const t = errorText(e);
  return t.startsWith('Switch failed: ') ? t : `Switch failed: ${t}`;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------------------------------------------------
// Trading gates

// The page's gates from the settings payload's `safety` object, or null when none of them is on (the hot path
// then checks nothing else). Limits that are absent, not numbers or not above 0 are off.
export function safetyGates(config) {
  const s = config && typeof config.safety === 'object' ? config.safety : null;
  if (!s) return null;
  const positive = (v) => (isNum(v) && v > 0 ? v : null);
  const gates = {
    maxQuoteAgeS: positive(s.max_quote_age_s),
    armThenSend: s.arm_then_send === true,
    armTimeoutS: positive(s.arm_timeout_s) ?? 5,
    liveBanner: s.live_account_banner === true,
    confirmLive: s.confirm_live_orders === true,
  };
  return gates.maxQuoteAgeS !== null || gates.armThenSend || gates.liveBanner || gates.confirmLive ? gates : null;
}

// A live account is one not marked as paper money; an unknown account is not called live.
export function isLiveAccount(account) {
  return !!account && account.paperMoney !== true;
}

// Whether a quote carries other prices than the one seen before it: a snapshot that resends an unchanged
// quote (a new object with the same figures) is no new quote.
export function quoteChanged(prev, q) {
  if (prev === q) return false;
  if (!prev || !q) return true;
  return prev.bid !== q.bid || prev.ask !== q.ask || prev.last !== q.last || prev.timestamp !== q.timestamp
    || prev.delayed !== q.delayed;
}

// Age of a quote as the quote line shows it.
export function quoteAgeText(ageS) {
  return `${ageS.toFixed(1)} s`;
}

// The refusal of a price-rule order when its quote is older than the limit; null when it may go.
export function staleQuoteText(symbol, ageS, limitS) {
  if (!isNum(limitS) || !isNum(ageS) || ageS <= limitS) return null;
  // Rounded, an age just past the limit would read as the limit itself ("2.0 s" against 2 s): it rounds up then.
  let shown = Number(ageS.toFixed(1));
  if (shown <= limitS) shown = Math.ceil(ageS * 10) / 10;
  return `Quote for ${symbol} is ${shown.toFixed(1)} s old`;
}

// What an order does to the position it meets: "opens", "adds to long 200", "closes 100 of long 200",
// "closes long 200", "closes long 200, opens short 50". A close carries a fraction instead of a quantity.
export function positionEffectText(side, quantity, positionQty, fraction = null) {
  if (!isNum(positionQty) || positionQty === 0) return fraction !== null ? 'no position' : 'opens';
  const held = positionQty > 0 ? 'long' : 'short';
  const size = Math.abs(positionQty);
  if (fraction !== null) return fraction >= 1 ? `closes ${held} ${size}` : `closes half of ${held} ${size}`;
  if ((side === 'BUY') === (positionQty > 0)) return `adds to ${held} ${size}`;
  if (quantity < size) return `closes ${quantity} of ${held} ${size}`;
  if (quantity === size) return `closes ${held} ${size}`;
  return `closes ${held} ${size}, opens ${held === 'long' ? 'short' : 'long'} ${quantity - size}`;
}

// One line that names an order exactly: "SELL 100 AAPL @ 187.45 LMT · acct ACC-1 · ETB · closes long 200".
// order: { side, quantity, symbol, price (null = market), fraction (closes only), account, live, borrow,
// positionQty }.
export function orderSummary(o) {
  const size = o.fraction === null || o.fraction === undefined ? String(o.quantity) : (o.fraction >= 1 ? 'all' : 'half');
  const price = isNum(o.price) ? `@ ${o.price.toFixed(2)} LMT` : 'MKT';
  const acct = `acct ${o.account ?? '?'}${o.live ? ' (LIVE)' : ''}`;
  return [`${o.side} ${size} ${o.symbol} ${price}`, acct, o.borrow || 'borrow ?',
    positionEffectText(o.side, o.quantity, o.positionQty, o.fraction ?? null)].join(' \u00b7 ');
}

export function armedText(o) {
  return `ARMED: ${orderSummary(o)} \u2014 press again or Enter to send, Esc to cancel`;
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

// ---------------------------------------------------------------------------------------------------------
// Prices at the instrument's tick

// Decimals a number is written with, read from a cleaned text so binary noise (0.1 + 0.2) does not count.
export function decimalsOf(x) {
  if (!isNum(x)) return 0;
  const s = Math.abs(x).toFixed(10).replace(/0+$/, '');
  const dot = s.indexOf('.');
  return dot < 0 ? 0 : s.length - dot - 1;
}

// The instrument's price step: its price increment, else one unit of its last price decimal, else a cent.
export function instrumentTick(inst) {
  if (inst && isNum(inst.priceIncrement) && inst.priceIncrement > 0) return inst.priceIncrement;
  if (inst && Number.isInteger(inst.precision) && inst.precision >= 0 && inst.precision <= 10) {
    return Number((10 ** -inst.precision).toFixed(inst.precision));
  }
  return 0.01;
}

// Decimals prices of an instrument are shown with: its precision (or its increment's decimals), at least two.
// Without instrument data the figures themselves decide (up to six), so a sub-penny quote is never cut to
// cents on screen.
export function priceDecimals(inst, values = []) {
  if (inst && Number.isInteger(inst.precision) && inst.precision >= 0) return Math.min(10, Math.max(2, inst.precision));
  if (inst && isNum(inst.priceIncrement) && inst.priceIncrement > 0) return Math.max(2, decimalsOf(inst.priceIncrement));
  let d = 2;
  for (const v of values) d = Math.max(d, Math.min(6, decimalsOf(v)));
  return d;
}

export function fmtPrice(v, decimals = 2) {
  return isNum(v) ? v.toFixed(decimals) : '--';
}

// Half-up rounding to a whole number of ticks; the quotient is cleaned of binary noise first (10.005 / 0.01 is
// 1000.4999999999999), and the result is cut to the tick's decimals so 1251 × 0.0001 reads 0.1251.
export function roundToTick(x, tick = 0.01) {
  const t = isNum(tick) && tick > 0 ? tick : 0.01;
  const steps = Math.round(Number((x / t).toFixed(6)));
  return Number((steps * t).toFixed(Math.min(10, decimalsOf(t))));
}

// A number as the status texts write it: plain, without binary noise (10.020000000000001 reads 10.02).
export function plainNum(v) {
  return isNum(v) ? String(Number(v.toFixed(8))) : '?';
}

// ---------------------------------------------------------------------------------------------------------
// Following a placed order

// The broker's reference of an order in a command's confirmation: DXtrade answers with JSON carrying
// "orderId", IBKR with "Order <id> submitted". Null when the text names none.
export function orderRefOf(confirmation) {
  let c = confirmation;
  if (typeof c === 'string') {
    const t = c.trim();
    if (t.startsWith('{')) {
      try {
        c = JSON.parse(t);
      } catch {
        return null;
      }
    } else {
      const m = /\bOrder\s+(\S+)\s+(?:submitted|placed)\b/i.exec(t);
      return m ? m[1] : null;
    }
  }
  if (c && typeof c === 'object') return idText(c.orderId) ?? idText(c.orderChainId);
  return null;
}

const upperText = (v) => (typeof v === 'string' ? v.toUpperCase() : null);

// The order a followed action became, from the session history: the key it was found under before, else
// the broker's reference, else the first order that entered the history after the send with the action's
// symbol, side and (when known) quantity; never an order held before the send. f: { key, ref, known (keys held at
// the send), symbol, side, quantity }.
// Returns [key, order] or null.
export function findFollowedOrder(history, f) {
  if (f.key !== null && f.key !== undefined) {
    const o = history.get(f.key);
    return o ? [f.key, o] : null;
  }
  if (f.ref !== null && f.ref !== undefined) {
    // An order held before the send is never the one it made: TWS order ids are unique only per API client,
    // so another client's order may carry the same id.
    for (const [key, o] of history) {
      if (f.known && f.known.has(key)) continue;
      if (idText(o.orderId) === f.ref || idText(o.orderChainId) === f.ref) return [key, o];
    }
  }
  for (const [key, o] of history) {
    if (f.known && f.known.has(key)) continue;
    if (upperText(o.instrument) !== f.symbol) continue;
    if (f.side && o.side !== f.side) continue;
    if (isNum(f.quantity) && isNum(o.quantity) && Math.abs(o.quantity) !== f.quantity) continue;
    return [key, o];
  }
  return null;
}

const FILLED_STATUSES = new Set(['FILLED', 'COMPLETED']);
const CANCELLED_STATUSES = new Set(['CANCELLED', 'CANCELED']);
// Statuses of an order the broker took but has not yet put to work.
const ACCEPTED_STATUSES = new Set(['PLACED', 'PENDING', 'NEW', 'PENDING_NEW', 'PENDINGSUBMIT', 'PRESUBMITTED', 'APIPENDING']);

// The broker's reason of a rejection, where the order carries one.
export function rejectReason(o) {
  for (const f of ['statusReason', 'rejectReason', 'statusDescription', 'reason', 'text']) {
    if (typeof o[f] === 'string' && o[f].trim() !== '' && o[f].toUpperCase() !== 'REJECTED') return o[f].trim();
  }
  return null;
}

// "SELL 100 ABC @ 10.03" or "BUY 3 ABC MKT" from the order as the broker reports it.
export function orderDescription(o) {
  const qty = isNum(o.quantity) ? plainNum(Math.abs(o.quantity)) : '?';
  const price = isNum(o.limitPrice) ? ` @ ${plainNum(o.limitPrice)}` : (o.type === 'MARKET' ? ' MKT' : '');
  return `${o.side || '?'} ${qty} ${o.instrument || '?'}${price}`;
}

// What the order bar says of a followed action. f: { desc (what was sent), symbol, side, close (null, or the
// label "Closed" / "Closed half"), cancel (a cancel in flight) }; o: the order it became, or null while none is
// seen. Returns { text, kind ('info' | 'done' | 'error'), final }.
export function orderProgress(f, o) {
  // What the bar says while the order is taken but not filled: the order bar's Send says "Order sent", a
  // hotkey or a close says what it placed; a notice the broker gave with its confirmation stands beside it.
  const notice = f.notice ?? '';
  const sentText = f.sent ? `Order sent${notice}` : null;
  if (!o) return { text: f.cancel ? `Cancelling ${f.desc}\u2026` : (sentText ?? `Placed ${f.desc}${notice}`), kind: 'info', final: false };
  const status = typeof o.status === 'string' ? o.status.toUpperCase() : '';
  const desc = orderDescription(o);
  const qty = isNum(o.quantity) ? Math.abs(o.quantity) : null;
  const filled = isNum(o.filledQuantity) ? Math.abs(o.filledQuantity) : 0;
  const avg = isNum(o.averagePrice) && o.averagePrice !== 0 ? ` @ ${plainNum(o.averagePrice)}` : '';
  const symbol = o.instrument || f.symbol;
  if (status === 'REJECTED') {
    const why = rejectReason(o);
    return { text: `Rejected ${desc}${why ? `: ${why}` : ''}`, kind: 'error', final: true };
  }
  if (FILLED_STATUSES.has(status)) {
    const n = plainNum(filled > 0 ? filled : qty);
    const label = f.close ?? ((o.side || f.side) === 'BUY' ? 'Bought' : 'Sold');
    return { text: `${label} ${n} ${symbol}${avg}`, kind: 'done', final: true };
  }
  if (CANCELLED_STATUSES.has(status) || status === 'EXPIRED') {
    const word = status === 'EXPIRED' ? 'Expired' : 'Cancelled';
    const part = filled > 0 ? `: ${plainNum(filled)} of ${plainNum(qty)} filled${avg}` : '';
    return { text: `${word} ${desc}${part}`, kind: 'info', final: true };
  }
  if (isFinalStatus(status)) return { text: `${status} ${desc}`, kind: 'info', final: true };
  if (f.cancel) return { text: `Cancelling ${desc}\u2026`, kind: 'info', final: false };
  if (filled > 0 && (qty === null || filled < qty)) {
    return { text: `Partly filled ${desc}: ${plainNum(filled)} of ${plainNum(qty)}${avg}`, kind: 'info', final: false };
  }
  if (sentText !== null) return { text: sentText, kind: 'info', final: false };
  if (ACCEPTED_STATUSES.has(status) || status === '') return { text: `Placed ${desc}${notice}`, kind: 'info', final: false };
  return { text: `Working ${desc}${notice}`, kind: 'info', final: false };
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

// How far the market has moved from an armed order's reference price, in the order's price decimals.
export function armDriftText(armedRef, nowRef, decimals = 2, tick = 0.01) {
  if (!isNum(armedRef) || !isNum(nowRef)) return '';
  const delta = nowRef - armedRef;
  if (Math.abs(delta) < tick / 2) return `Market unchanged since armed (${nowRef.toFixed(decimals)})`;
  return `Market moved ${delta > 0 ? '+' : '-'}${Math.abs(delta).toFixed(decimals)} since armed (now ${nowRef.toFixed(decimals)})`;
}

// ---------------------------------------------------------------------------------------------------------
// Positions as contracts

// Whether a position is a contract listed under another's symbol (an option under its underlying).
export function isListedUnder(p) {
  return !!p && typeof p.localSymbol === 'string' && p.localSymbol.trim() !== '' && p.localSymbol.trim() !== p.symbol;
}

// The name a position's close goes out under: its position code, which the shell matches to that very
// position, else its symbol.
export function positionCloseName(p) {
  const code = p && p.positionKey ? idText(p.positionKey.positionCode) : null;
  return code !== null && code !== '' ? code : positionSymbol(p);
}

// The symbol cell: the symbol, the contract's local symbol where it differs (an option), and the contract's
// currency where it is not the account's.
export function positionLabel(p, accountCurrency) {
  let label = positionSymbol(p);
  if (isListedUnder(p)) label = p.localSymbol.trim().toUpperCase().startsWith(String(p.symbol ?? '').toUpperCase()) ? p.localSymbol.trim() : `${label} ${p.localSymbol.trim()}`;
  if (typeof p.currency === 'string' && p.currency !== '' && accountCurrency && p.currency !== accountCurrency) label += ` ${p.currency}`;
  return label;
}

// The position the order bar's close keys act on: the symbol's own (not a contract listed under it) with a
// quantity. { position } when there is one; { listed } when the symbol is held only as another contract; null
// when it is not held at all.
export function barPosition(positions, symbol) {
  let listed = null;
  for (const p of positions || []) {
    if (!p || typeof p.symbol !== 'string' || p.symbol.toUpperCase() !== symbol) continue;
    if (!isNum(p.quantity) || p.quantity === 0) continue;
    if (!isListedUnder(p)) return { position: p };
    listed = listed ?? p;
  }
  return listed ? { listed } : null;
}

// ---------------------------------------------------------------------------------------------------------
// Outbound queue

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

// The refusal of a typed limit price that is not a whole number of the instrument's ticks, or null when it is
// on the tick. Only an instrument that names its tick is checked: without one, any price may go (the shell
// checks again).
export function offTickText(price, inst, symbol) {
  if (!isNum(price) || !inst) return null;
  const named = (isNum(inst.priceIncrement) && inst.priceIncrement > 0) || (Number.isInteger(inst.precision) && inst.precision >= 0);
  if (!named) return null;
  const tick = instrumentTick(inst);
  const steps = Number((price / tick).toFixed(6));
  if (Number.isInteger(steps)) return null;
  return `Price ${plainNum(price)} is off the tick of ${plainNum(tick)} for ${symbol}`;
}

// ---------------------------------------------------------------------------------------------------------
// The session history in table order, kept as it changes

// Keys of the session history in the order the orders table shows them: time text descending, equal times in
// the order their keys entered the history. A change re-places only the orders it touched (a binary search
// and one splice), so a new order costs the same in a history of 50 as in one of 5,000.
export class HistoryTimeline {
  constructor() {
    this.keys = [];
    this.time = new Map();
    this.seq = new Map();
    this.nextSeq = 0;
  }

  get size() {
    return this.keys.length;
  }

  clear() {
    this.keys = [];
    this.time.clear();
    this.seq.clear();
    this.nextSeq = 0;
  }

  // Whether (ta, sa) is shown above (tb, sb).
  static above(ta, sa, tb, sb) {
    return ta !== tb ? ta > tb : sa < sb;
  }

  // The first index whose key is shown below (t, s).
  lowerBound(t, s) {
    let lo = 0;
    let hi = this.keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      const k = this.keys[mid];
      if (HistoryTimeline.above(this.time.get(k), this.seq.get(k), t, s)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Puts a key where its order's time text belongs; keys new to the timeline must come in the order they
  // entered the history. A key already placed moves only when its time text changed.
  place(key, timeText) {
    const t = timeText || '';
    const had = this.time.get(key);
    if (had === t) return;
    if (had !== undefined) {
      this.keys.splice(this.lowerBound(had, this.seq.get(key)), 1);
    } else {
      this.seq.set(key, this.nextSeq);
      this.nextSeq += 1;
    }
    this.time.set(key, t);
    this.keys.splice(this.lowerBound(t, this.seq.get(key)), 0, key);
  }
}

// A timeline of a whole history (keys in their entry order).
export function timelineOf(history) {
  const line = new HistoryTimeline();
  for (const [key, o] of history) line.place(key, orderTimeText(o));
  return line;
}

// First-in-first-out lots and results of the fills seen so far: fills are added oldest first (see
// fifoOfTimeline), and fills newer than every fill added so far can be added later without going over the
// history again. pnl: order key -> total of a closing fill; realised: their sum; roundTrips: how many times a
// position opened this session went back to flat; keys: the fills added; lastTime: the newest fill's time text.
export class FifoBook {
  constructor() {
    this.lots = new Map();
    this.pnl = new Map();
    this.keys = new Set();
    this.realised = 0;
    this.roundTrips = 0;
    this.lastTime = null;
  }

  static isFill(o) {
    return !!o && (isFifoFill(o, 'OPENING') || isFifoFill(o, 'CLOSING'));
  }

  add(o) {
    if (!FifoBook.isFill(o)) return;
    const key = orderKey(o);
    this.keys.add(key);
    const t = orderTimeText(o);
    if (this.lastTime === null || t > this.lastTime) this.lastTime = t;
    // A contract listed under another's symbol (an option under its underlying) names its own id: its lots
    // are its own.
    const lotKey = `${idText(o.account) ?? ''}\u0001${o.instrument}\u0001${idText(o.instrumentId) ?? ''}`;
    let list = this.lots.get(lotKey);
    if (positionEffect(o) === 'OPENING') {
      if (!list) this.lots.set(lotKey, (list = []));
      list.push({ price: o.averagePrice, remaining: Math.abs(o.filledQuantity) });
      return;
    }
    if (!list || list.length === 0) return;
    let qty = Math.abs(o.filledQuantity);
    let total = 0;
    while (qty > 0 && list.length > 0) {
      const lot = list[0];
      const matched = Math.min(qty, lot.remaining);
      total += (o.side === 'BUY' ? lot.price - o.averagePrice : o.averagePrice - lot.price) * matched;
      lot.remaining -= matched;
      qty -= matched;
      if (lot.remaining <= 0.0001) list.shift();
    }
    if (list.length === 0) this.roundTrips += 1;
    this.pnl.set(key, total);
    this.realised += total;
  }

  // Adds the orders of a change when that keeps the book what a pass over the whole history would give: none of
  // them was a fill already added, and every new fill is newer than all fills added. Returns false (book
  // unchanged) when the history must be gone over again.
  addNewer(orders) {
    const fills = [];
    for (const o of orders) {
      if (this.keys.has(orderKey(o))) return false;
      if (!FifoBook.isFill(o)) continue;
      if (this.lastTime !== null && !(orderTimeText(o) > this.lastTime)) return false;
      fills.push(o);
    }
    // Oldest first; among equal times the openings first, then as given (the order the keys entered the history).
    const rank = (o) => (positionEffect(o) === 'OPENING' ? 0 : 1);
    fills.sort((a, b) => {
      const ta = orderTimeText(a);
      const tb = orderTimeText(b);
      if (ta !== tb) return ta < tb ? -1 : 1;
      return rank(a) - rank(b);
    });
    for (const o of fills) this.add(o);
    return true;
  }
}

// First-in-first-out profit and loss of the closing fills, walking the timeline from its oldest end; orders of
// one time text count their openings first. Returns the FifoBook of the whole history.
export function fifoOfTimeline(keys, history) {
  const book = new FifoBook();
  let end = keys.length;
  while (end > 0) {
    // One group of equal time texts: keys[start, end), shown in entry order.
    const t = orderTimeText(history.get(keys[end - 1]));
    let start = end - 1;
    while (start > 0 && orderTimeText(history.get(keys[start - 1])) === t) start -= 1;
    for (let i = start; i < end; i += 1) {
      const o = history.get(keys[i]);
      if (positionEffect(o) === 'OPENING') book.add(o);
    }
    for (let i = start; i < end; i += 1) {
      const o = history.get(keys[i]);
      if (positionEffect(o) !== 'OPENING') book.add(o);
    }
    end = start;
  }
  return book;
}

// The session's realised profit and loss as the orders header shows it.
export function realisedText(realised, roundTrips) {
  return `Realised (FIFO) ${fmtPnl(realised)} \u00b7 ${roundTrips} round trip${roundTrips === 1 ? '' : 's'}`;
}

// The working (not final) orders of a symbol, newest first.
export function workingOrdersOf(keys, history, symbol) {
  const out = [];
  if (!symbol) return out;
  for (const key of keys) {
    const o = history.get(key);
    if (!o || isFinalStatus(o.status) || upperText(o.instrument) !== symbol) continue;
    out.push(o);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Windowed tables

// Tables up to this many rows are laid out whole; longer ones lay out the rows in view and this margin.
export const WHOLE_TABLE_ROWS = 400;
export const WINDOW_MARGIN_ROWS = 40;

// The rows [start, end) to lay out of a table of `count` rows, scrolled by `scrollTop` px (measured from the
// first row) in a view `viewHeight` px high with rows `rowHeight` px high.
export function tableWindow(count, scrollTop, viewHeight, rowHeight) {
  if (count <= WHOLE_TABLE_ROWS || !(rowHeight > 0)) return { start: 0, end: count };
  const first = Math.max(0, Math.floor(Math.max(0, scrollTop) / rowHeight));
  const shown = Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1;
  const start = Math.max(0, Math.min(first, count - shown) - WINDOW_MARGIN_ROWS);
  const end = Math.min(count, first + shown + WINDOW_MARGIN_ROWS);
  return { start, end };
}

// ---------------------------------------------------------------------------------------------------------
// Live figures of a position

// The price a position is marked at: the last trade, else the middle of a two-sided quote.
export function markPrice(quote) {
  if (!quote) return null;
  if (present(quote.last)) return quote.last;
  if (present(quote.bid) && present(quote.ask)) return (quote.bid + quote.ask) / 2;
  return null;
}

// Last, market value and unrealised profit and loss of a position from its symbol's latest quote:
// value = quantity × last × multiplier, unrealised = (last − average cost) × quantity × multiplier. The
// average cost is the position's cost basis; a broker whose cost basis already includes the multiplier (TWS
// reports it so for derivatives) has it divided out. A contract listed under another's symbol (an option
// under its underlying) is never marked with the symbol's quote. Fields that cannot be known are null.
export function positionFigures(p, quote, { multiplier = null, costIncludesMultiplier = false } = {}) {
  const none = { last: null, value: null, pnl: null };
  if (!p || isListedUnder(p)) return none;
  const last = markPrice(quote);
  if (last === null) return none;
  const m = isNum(multiplier) && multiplier > 0 ? multiplier : 1;
  const q = isNum(p.quantity) ? p.quantity : 0;
  const value = q * last * m;
  let avg = null;
  if (isNum(p.costBasis) && p.costBasis !== 0) avg = costIncludesMultiplier ? p.costBasis / m : p.costBasis;
  else if (isNum(p.cost) && q !== 0) avg = Math.abs(p.cost) / Math.abs(q) / (costIncludesMultiplier ? m : 1);
  const pnl = avg === null ? null : (last - avg) * q * m;
  return { last, value, pnl };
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
