// Prices and quantities: the instrument's tick and decimals, rounding, the limit price of a hotkey or a close,
// the price "b"/"s" put into the order bar, and a buying-power fill. Pure functions of their arguments.

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// A figure that is there and not 0 (a quote side of 0 means none).
const present = (v) => isNum(v) && v !== 0;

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
