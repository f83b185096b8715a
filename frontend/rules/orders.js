// The orders the page sends: what a trading hotkey, a position row's Close and the order bar's Send put into
// their command, and how the order bar follows an order once the broker took it. Pure functions of their
// arguments: the callers hand in the quote, the tick and the positions.
import { isNum, plainNum, getLimitPrice, nonPositivePriceText, offTickText } from './prices.js';
import { idText, isFinalStatus } from '../store/history.js';
import { barPosition, closingSide, isListedUnder, positionCloseName, positionLabel, positionSymbol } from '../store/positions.js';

// Quantity a trading hotkey sends: its own, else the order bar's, else 0.
export function hotkeyQuantity(binding, fieldText) {
  if (isNum(binding.quantity) && binding.quantity !== 0) return binding.quantity;
  const n = parseFloat(fieldText);
  return Number.isFinite(n) ? n : 0;
}

// The order a trading hotkey sends, built from the binding, the bar and the quote. An order is
//   { call, args (the command's), symbol, quoteSymbol (whose quote priced it), side, quantity, price, fraction,
//     priced (the price came from the quote), offset, label (the order's name in the confirmations),
//     positionQty (the position it meets), pending (the text while it goes), follow (what the order bar follows
//     once it went), errorPrefix };
// { status } when there is nothing to send. Prices are on the instrument's tick.
// ctx: { symbol (the bar's, trimmed, upper case), quote, tick, positions (the snapshot's list), positionQty (the
// signed quantity held of the symbol, or undefined), qtyText (the bar's quantity field), accountCurrency }.
export function hotkeyOrder(binding, ctx) {
  const { symbol, quote, tick } = ctx;
  const action = binding.action;
  const held = { label: symbol, quoteSymbol: symbol, positionQty: ctx.positionQty ?? 0, errorPrefix: 'Error: ' };
  switch (action) {
    case 'close_position':
    case 'close_half': {
      const fraction = action === 'close_position' ? 1.0 : 0.5;
      const labels = fraction === 1.0 ? ['Closing', 'Closed', 'close of'] : ['Closing half', 'Closed half', 'close of half'];
      // The symbol's own position, named by its position code; a contract listed under the symbol (an option
      // under its underlying) is closed from its own row, never priced from the symbol's quote.
      const target = barPosition(ctx.positions, symbol);
      if (target && target.listed) {
        return { status: `No ${symbol} position of its own: close ${positionLabel(target.listed, ctx.accountCurrency)} from its row` };
      }
      const position = target ? target.position : null;
      const side = closingSide(position ? position.quantity : ctx.positionQty);
      const price = getLimitPrice(quote, side, binding.price_offset, tick);
      const refused = nonPositivePriceText(price);
      if (refused) return { status: refused };
      const at = price !== null ? ` @ ${plainNum(price)}` : '';
      return { ...held, call: 'close_symbol_position', args: { symbol: position ? positionCloseName(position) : symbol, fraction, price },
        symbol, side, quantity: null, price, fraction, priced: price !== null, offset: binding.price_offset,
        pending: `${labels[0]} ${symbol}${at}...`,
        follow: { desc: `${labels[2]} ${symbol}${at}`, symbol, side, quantity: null, close: labels[1] } };
    }
    case 'limit_buy':
    case 'limit_sell': {
      const buy = action === 'limit_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = hotkeyQuantity(binding, ctx.qtyText);
      if (!(quantity > 0)) return { status: 'No quantity' };
      const price = getLimitPrice(quote, side, binding.price_offset, tick);
      if (price === null) return { status: 'No price data' };
      const refused = nonPositivePriceText(price);
      if (refused) return { status: refused };
      return { ...held, call: 'place_order', args: { symbol, side, orderType: 'LIMIT', quantity, price, tif: 'DAY' }, symbol, side,
        quantity, price, fraction: null, priced: true, offset: binding.price_offset,
        pending: `${buy ? 'Buying' : 'Selling'} ${plainNum(quantity)} ${symbol} @ ${plainNum(price)}...`,
        follow: { desc: `${side} ${plainNum(quantity)} ${symbol} @ ${plainNum(price)}`, symbol, side, quantity, close: null } };
    }
    case 'market_buy':
    case 'market_sell': {
      const buy = action === 'market_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = hotkeyQuantity(binding, ctx.qtyText);
      if (!(quantity > 0)) return { status: 'No quantity' };
      return { ...held, call: 'place_order', args: { symbol, side, orderType: 'MARKET', quantity, price: null, tif: 'DAY' }, symbol,
        side, quantity, price: null, fraction: null, priced: false, offset: null,
        pending: `${buy ? 'Buying' : 'Selling'} ${plainNum(quantity)} ${symbol}...`,
        follow: { desc: `${side} ${plainNum(quantity)} ${symbol} MKT`, symbol, side, quantity, close: null } };
    }
    default:
      return { status: `Unknown action: ${action}` };
  }
}

// The Close of a position row: that very position, named by its position code, on the side that reduces it,
// priced off its own contract's quote (none for a contract without one: the close goes at market).
// ctx: { positions, positionQty(symbol) (the signed quantity held, or undefined), quoteOf(symbol), tickOf(symbol),
// accountCurrency }. Returns an order (see hotkeyOrder) or { status }.
export function rowCloseOrder(name, ctx) {
  const positions = Array.isArray(ctx.positions) ? ctx.positions : [];
  const p = positions.find((x) => x && positionCloseName(x) === name) ?? null;
  const symbol = p ? positionSymbol(p) : name;
  // The raw symbol first: a position whose symbol is not upper case would otherwise be closed on the wrong side's price.
  const qty = p && isNum(p.quantity) ? p.quantity : (ctx.positionQty(symbol) ?? ctx.positionQty(symbol.toUpperCase()));
  const side = closingSide(qty);
  const own = p && isListedUnder(p) ? p.localSymbol.trim() : symbol;
  const quoteSymbol = ctx.quoteOf(own) || !p || isListedUnder(p) ? own : own.toUpperCase();
  const price = getLimitPrice(ctx.quoteOf(quoteSymbol), side, 0.05, ctx.tickOf(quoteSymbol));
  const refused = nonPositivePriceText(price);
  if (refused) return { status: `Close error: ${refused}` };
  const label = p ? positionLabel(p, ctx.accountCurrency) : symbol;
  const at = price !== null ? ` @ ${plainNum(price)}` : '';
  return { call: 'close_symbol_position', args: { symbol: name, fraction: 1.0, price }, symbol, quoteSymbol, label,
    side, quantity: null, price, fraction: 1.0, priced: price !== null, offset: 0.05, positionQty: qty ?? 0, pending: null,
    follow: { desc: `close of ${label}${at}`, symbol: String(symbol).toUpperCase(), side, quantity: null, close: 'Closed' },
    errorPrefix: 'Close error: ' };
}

// The order of the order bar's Send, from its fields: { symbol (trimmed, upper case), side, orderType, tif, qtyText,
// priceText }, inst: the symbol's instrument or null. Returns an order (see hotkeyOrder) or { status, kind }.
export function barOrder(fields, inst) {
  const { symbol, side, orderType, tif } = fields;
  const quantity = parseFloat(fields.qtyText);
  if (!symbol) return { status: 'Enter symbol' };
  if (!(quantity > 0)) return { status: 'Enter quantity' };
  let price = null;
  if (orderType === 'LIMIT') {
    price = parseFloat(fields.priceText);
    if (!(price > 0)) return { status: 'Enter price' };
    const offTick = offTickText(price, inst, symbol);
    if (offTick) return { status: offTick, kind: 'error' };
  }
  const at = price === null ? ' MKT' : ` @ ${plainNum(price)}`;
  return { call: 'place_order', args: { symbol, side, orderType, quantity, price, tif }, symbol, quoteSymbol: symbol, label: symbol,
    side, quantity, price, fraction: null, priced: false, offset: null, positionQty: null, pending: 'Sending...',
    follow: { desc: `${side} ${plainNum(quantity)} ${symbol}${at}`, symbol, side, quantity, close: null, sent: true },
    errorPrefix: 'Error: ' };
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
// the send), symbol, side, quantity }. Returns [key, order] or null.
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
