// The page's trading gates: which are on (from the settings' safety table), what an armed order and a live
// confirmation show, the quote's age, and the two gates that hold an order back as state machines with the
// time passed in (milliseconds of any monotonic clock). Timers that wake them are the caller's.
import { isNum } from './prices.js';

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

// Age of a quote as the quote line shows it.
export function quoteAgeText(ageS) {
  return `${ageS.toFixed(1)} s`;
}

// The age as shown, to a tenth of a second. Rounded, an age just past the limit would read as the limit itself
// ("2.0 s" against 2 s): past the limit it rounds up then.
export function shownQuoteAgeS(ageS, limitS) {
  if (!isNum(limitS) || !isNum(ageS) || ageS <= limitS) return ageS;
  const shown = Number(ageS.toFixed(1));
  return shown <= limitS ? Math.ceil(ageS * 10) / 10 : shown;
}

// The refusal of a price-rule order when its quote is older than the limit; null when it may go.
export function staleQuoteText(symbol, ageS, limitS) {
  if (!isNum(limitS) || !isNum(ageS) || ageS <= limitS) return null;
  return `Quote for ${symbol} is ${shownQuoteAgeS(ageS, limitS).toFixed(1)} s old`;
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

export function liveConfirmText(o) {
  return `LIVE account ${o.account ?? '?'}: ${orderSummary(o)}`;
}

// How far the market has moved from an armed order's reference price, in the order's price decimals.
export function armDriftText(armedRef, nowRef, decimals = 2, tick = 0.01) {
  if (!isNum(armedRef) || !isNum(nowRef)) return '';
  const delta = nowRef - armedRef;
  if (Math.abs(delta) < tick / 2) return `Market unchanged since armed (${nowRef.toFixed(decimals)})`;
  return `Market moved ${delta > 0 ? '+' : '-'}${Math.abs(delta).toFixed(decimals)} since armed (now ${nowRef.toFixed(decimals)})`;
}

// Arm, then send: the first press of a trading key holds its order and shows it; the same key again (or Enter)
// sends exactly that order; it expires after its time-out. States: idle (`armed` null) or armed with
// { key, order, shown, ref (the price it is measured against), until }.
export class Arming {
  constructor() {
    this.armed = null;
  }

  arm(key, order, shown, ref, now, timeoutS) {
    this.armed = { key, order, shown, ref, until: now + timeoutS * 1000 };
    return this.armed;
  }

  // Whether the armed order's time is up at `now`.
  expired(now) {
    return this.armed !== null && now >= this.armed.until;
  }

  // The armed order, taken out (the gate is idle again), or null.
  take() {
    const a = this.armed;
    this.armed = null;
    return a;
  }
}

// The confirmation of an order on a live account: idle (`asking` null) or asking with { shown, order }. Only a
// fresh, plain Enter confirms; Escape cancels; every other key is taken and does nothing.
export class LiveConfirm {
  constructor() {
    this.asking = null;
  }

  ask(shown, order) {
    this.asking = { shown, order };
    return this.asking;
  }

  take() {
    const a = this.asking;
    this.asking = null;
    return a;
  }
}
