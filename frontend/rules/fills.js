// Which orders of the session history have just filled (more of them, or for the first time), for the opt-in
// sound and row flash. Pure: the history and the time are passed in.
import { isNum } from './prices.js';
import { orderTimeText } from '../store/history.js';

// An order first seen already filled counts as a new fill only when its own time is this recent: a page that
// loads, reloads or switches accounts sees the session's old fills without a sound for each.
export const NEW_FILL_WINDOW_MS = 30000;

const filledOf = (o) => (o.status === 'REJECTED' || !isNum(o.filledQuantity) ? 0 : Math.abs(o.filledQuantity));

export function createFillWatch() {
  const seen = new Map();  // order key -> filled quantity last seen
  return {
    // history: Map key -> order; keys: the keys whose orders changed (any iterable), or null for every order;
    // nowMs: the wall clock (ms since 1970). Returns the keys of the orders with a new fill.
    take(history, keys, nowMs) {
      if (seen.size > history.size) {
        // The history was cleared (disconnect, account switch): forget what it no longer holds.
        for (const key of seen.keys()) if (!history.has(key)) seen.delete(key);
      }
      const out = [];
      for (const key of keys === null ? history.keys() : keys) {
        const o = history.get(key);
        if (!o) continue;
        const filled = filledOf(o);
        const before = seen.get(key);
        seen.set(key, filled);
        if (filled <= 0) continue;
        if (before !== undefined) {
          if (filled > before + 1e-9) out.push(key);
          continue;
        }
        const at = Date.parse(orderTimeText(o));
        if (Number.isFinite(at) && Math.abs(nowMs - at) <= NEW_FILL_WINDOW_MS) out.push(key);
      }
      return out;
    },
  };
}
