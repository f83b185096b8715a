// The session's order history: every order seen under its key (chain id, else order id), kept in table order
// (newest first) as it changes, with the first-in-first-out profit and loss of its closing fills. Pure: no DOM,
// no bridge.
import { isNum } from '../rules/prices.js';

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

export function isFinalStatus(status) {
  return typeof status === 'string' && FINAL_STATUSES.has(status);
}

export const idText = (v) => (v === null || v === undefined ? null : String(v));

export function orderKey(order) {
  return idText(order.orderChainId) ?? idText(order.orderId);
}

export function orderTimeText(order) {
  return order.transactionTime || order.issueTime || '';
}

export const positionEffect = (o) => (Array.isArray(o.legs) && o.legs.length > 0 && o.legs[0] ? o.legs[0].positionEffect : null);

// The fields the orders table, the order bar's progress and the profit and loss read: an order whose fields here
// did not change needs neither a redraw nor a new profit and loss pass. Compared in place: no per-order
// allocation, since a whole snapshot hands over the whole order list.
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

// Merges orders into the session history (Map key -> order); keys keep the place they first entered at. With
// an account, orders of any other account are left out (snapshotAccount: the account the snapshot shows, which
// stands for orders that name none). Returns true when anything the table shows changed; `touched`, when
// given, collects the keys of those orders (new keys in the order they entered the history).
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

// A rejected order never counts as a fill, whatever figures it carries.
function isFifoFill(o, effect) {
  return o.status !== 'REJECTED' && typeof o.instrument === 'string' && positionEffect(o) === effect && isNum(o.averagePrice)
    && isNum(o.filledQuantity) && o.filledQuantity !== 0 && isFinalStatus(o.status);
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
    // A contract listed under another's symbol (an option or a future under its underlying) keeps lots of its
    // own, named by its contract id; a stock's orders share one list whether or not they name the contract.
    const ownContract = typeof o.secType === 'string' && o.secType !== 'STK' ? idText(o.instrumentId) ?? '' : '';
    const lotKey = `${idText(o.account) ?? ''}\u0001${o.instrument}\u0001${ownContract}`;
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

const upperText = (v) => (typeof v === 'string' ? v.toUpperCase() : null);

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

// The history as the page keeps it: orders merge in as they come (`merge`, which says which keys the table
// must draw again); the table order and the profit and loss follow when they are read (`settle`), so a burst
// of snapshots costs one pass, not one per snapshot.
export function createHistory() {
  const orders = new Map();
  const timeline = new HistoryTimeline();
  const unsettled = new Set();
  let book = new FifoBook();
  return {
    orders,
    timeline,
    get book() {
      return book;
    },
    get size() {
      return timeline.size;
    },
    // Merges orders (see mergeHistory); returns the keys whose shown fields changed, or null when none did.
    merge(list, account, snapshotAccount, previous = null) {
      const touched = new Set();
      if (!mergeHistory(orders, list, account, snapshotAccount, touched, previous)) return null;
      for (const key of touched) unsettled.add(key);
      return touched;
    },
    // Places the orders merged since the last call and brings the profit and loss up to date. Returns the keys
    // of the orders whose profit and loss changed (the merged ones aside), or null when nothing was merged.
    settle() {
      if (unsettled.size === 0) return null;
      const changed = [];
      for (const key of unsettled) {
        const o = orders.get(key);
        if (!o) continue;
        timeline.place(key, orderTimeText(o));
        changed.push(o);
      }
      unsettled.clear();
      const before = book.pnl;
      const moved = new Set();
      if (!book.addNewer(changed)) {
        book = fifoOfTimeline(timeline.keys, orders);
        for (const [key, v] of book.pnl) if (before.get(key) !== v) moved.add(key);
        for (const key of before.keys()) if (!book.pnl.has(key)) moved.add(key);
      }
      return moved;
    },
    clear() {
      orders.clear();
      timeline.clear();
      unsettled.clear();
      book = new FifoBook();
    },
  };
}
