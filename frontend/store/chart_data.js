// The live chart's data for one symbol: the quotes as this page received them (arrival time, bid, ask, last),
// one-minute bars built from them, and the trader's own fills of the symbol from the session history. Nothing
// comes from the broker's chart history: the chart starts when the symbol was chosen. Pure: time is passed in
// (ms since 1970), no DOM.
import { isNum } from '../rules/prices.js';
import { orderTimeText } from './history.js';

export const MAX_SAMPLES = 4000;      // the newest quotes kept (a quarter of them go at once past it)
export const BAR_MS = 60000;
export const BARS_AFTER_MINUTES = 2;  // complete minutes seen before the bars show

const priced = (v) => isNum(v) && v > 0;

// The price a bar follows: the last trade, else the middle of bid and ask.
export function barPrice(q) {
  if (!q) return null;
  if (priced(q.last)) return q.last;
  if (priced(q.bid) && priced(q.ask)) return (q.bid + q.ask) / 2;
  return null;
}

export function createChartData({ maxSamples = MAX_SAMPLES } = {}) {
  let symbol = null;
  let since = null;       // ms of the first sample
  let t = [];             // seconds, for the chart's time axis
  let bid = [];
  let ask = [];
  let last = [];
  let bars = [];          // { t (the minute's start, s), o, h, l, c }
  let prev = null;        // the quote taken last

  function addBar(sec, price) {
    const start = Math.floor(sec / 60) * 60;
    const b = bars.length > 0 ? bars[bars.length - 1] : null;
    if (b !== null && b.t === start) {
      if (price > b.h) b.h = price;
      if (price < b.l) b.l = price;
      b.c = price;
    } else if (b === null || start > b.t) {
      bars.push({ t: start, o: price, h: price, l: price, c: price });
    }
  }

  return {
    get symbol() {
      return symbol;
    },
    get since() {
      return since;
    },
    get size() {
      return t.length;
    },
    // Starts over for another symbol (or none).
    reset(sym) {
      symbol = sym || null;
      since = null;
      t = [];
      bid = [];
      ask = [];
      last = [];
      bars = [];
      prev = null;
    },
    // Takes the symbol's quote as it stands at `nowMs`; a quote already taken, or one without a price, adds
    // nothing. Returns whether a sample was added.
    add(q, nowMs) {
      if (!q || q === prev) return false;
      if (prev !== null && prev.bid === q.bid && prev.ask === q.ask && prev.last === q.last) {
        prev = q;
        return false;
      }
      const b = priced(q.bid) ? q.bid : null;
      const a = priced(q.ask) ? q.ask : null;
      const l = priced(q.last) ? q.last : null;
      if (b === null && a === null && l === null) return false;
      prev = q;
      if (since === null) since = nowMs;
      const sec = nowMs / 1000;
      t.push(sec);
      bid.push(b);
      ask.push(a);
      last.push(l);
      const p = barPrice(q);
      if (p !== null) addBar(sec, p);
      if (t.length > maxSamples) {
        const drop = Math.ceil(maxSamples / 4);
        t = t.slice(drop);
        bid = bid.slice(drop);
        ask = ask.slice(drop);
        last = last.slice(drop);
        const first = t[0];
        bars = bars.filter((x) => x.t + 60 > first);
      }
      return true;
    },
    // The columns the chart draws: [times, bids, asks, lasts].
    series: () => [t, bid, ask, last],
    // The one-minute bars, once BARS_AFTER_MINUTES whole minutes have been seen; [] before.
    bars(nowMs) {
      if (since === null) return [];
      const whole = Math.floor(nowMs / BAR_MS) - Math.ceil(since / BAR_MS);
      return whole >= BARS_AFTER_MINUTES ? bars : [];
    },
  };
}

// The trader's fills of `symbol` in the session history (Map key -> order): { t (s), price, side, qty } for
// every order with a fill and its average price, a rejected one never.
export function fillMarks(history, symbol) {
  const out = [];
  if (!symbol) return out;
  for (const o of history.values()) {
    if (!o || o.status === 'REJECTED' || typeof o.instrument !== 'string' || o.instrument.toUpperCase() !== symbol) continue;
    if (!isNum(o.filledQuantity) || o.filledQuantity === 0 || !priced(o.averagePrice)) continue;
    const at = Date.parse(orderTimeText(o));
    if (!Number.isFinite(at)) continue;
    out.push({ t: at / 1000, price: o.averagePrice, side: o.side === 'BUY' ? 'BUY' : 'SELL', qty: Math.abs(o.filledQuantity) });
  }
  out.sort((a, b) => a.t - b.t);
  return out;
}
