// The page's one store: the latest snapshot and what the page keeps of it (quotes, positions, the session's
// order history, instruments, the accounts), with what changed since the views last drew. A change the bridge
// reports (store/receiver.js) is taken as it says: the keys it replaced, the stretch of a list it changed, the
// quotes it carried. A whole snapshot (the first one, a resend after a lost message) is compared with what the
// store holds, here and nowhere else. Pure: no DOM, no bridge; time is passed in.
import { createHistory, idText, isFinalStatus, pnlForOrder } from './history.js';
import { createQuotes } from './quotes.js';
import { cachePositions, positionRowKeys } from './positions.js';
import { indexInstruments, instrumentOf, repricedSymbols } from './instruments.js';
import { instrumentTick, priceDecimals } from '../rules/prices.js';
import { latencyKey } from './health.js';

// Whether two JSON values are equal (objects key by key, arrays item by item).
export function sameJson(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !sameJson(a[k], b[k])) return false;
  return true;
}

// What the views have to draw (see takeChanges). `all`: everything, as after a reset; the sets name the rows
// (position row keys, history keys) and quote symbols to draw again.
function noChanges(all) {
  return { all, status: false, metrics: false, account: false, accounts: false, instruments: false, positions: false,
    positionRows: new Set(), allPositionRows: false, orders: false, orderRows: new Set(), symbols: new Set(), cancelsEnded: [] };
}

const accountIdOf = (st) => (st && st.current_account && st.current_account.id !== undefined && st.current_account.id !== null
  ? String(st.current_account.id) : null);
const currencyOf = (st) => (st && st.current_account && typeof st.current_account.currency === 'string' ? st.current_account.currency : null);

export function createStore() {
  const history = createHistory();
  const quotes = createQuotes();
  let state = null;           // the latest snapshot; null before the first and after the connection ended
  let metrics = null;         // the latest metrics record (a snapshot without the key keeps it)
  let positions = [];         // the snapshot's positions without holes, and their row keys
  let positionKeys = [];
  let positionCount = 0;      // as the snapshot lists them
  let positionQty = new Map();
  let instruments = new Map();
  // The account the snapshots show, the one the session history is kept for, and the one a switch chosen in
  // the selector waits for (null when none is under way).
  let dataAccount = null;
  let historyAccount = null;
  let switchTarget = null;
  // The order list merged last, from which key of the snapshot, for which accounts; null list: merge it whole.
  let merged = { list: null, source: null, context: null };
  let quotesForgotten = false;
  const cancelling = new Set();
  // The stages of the orders sent from this program, by account and order id (the shell's "order-latency").
  const latency = new Map();
  // A connection that dropped by itself: { reason, atMs, account } while its last rows stay on show.
  let stale = null;
  let pending = noChanges(true);

  function clearHistory() {
    history.clear();
    merged.list = null;
    pending.orders = true;
  }

  // The session history belongs to one account: the one the snapshots show, or the one chosen in the selector
  // from the choice on. A snapshot of another account that nobody chose (a reconnection to another account)
  // starts a new history. While a chosen switch waits for the broker's report, the snapshots still show the old
  // account: its orders stay out. Returns whether the data's account changed from one to another.
  function followAccount(st) {
    const acc = accountIdOf(st);
    let changed = false;
    if (acc !== dataAccount) {
      merged.list = null;
      changed = dataAccount !== null;
    }
    dataAccount = acc;
    if (switchTarget !== null) {
      if (acc !== switchTarget) return changed;
      switchTarget = null;
    }
    if (acc === null || acc === historyAccount) return changed;
    if (historyAccount !== null) clearHistory();
    historyAccount = acc;
    return changed;
  }

  // The shell keeps the session's orders whole (`session_orders`): a page that loaded late, reloaded or missed a
  // message shows the same history as one that saw every snapshot. `orders` only when a shell sends none.
  function mergeOrders(st, change) {
    const source = Array.isArray(st.session_orders) ? 'session_orders' : Array.isArray(st.orders) ? 'orders' : null;
    const list = source !== null ? st[source] : [];
    const context = `${historyAccount}\u0001${dataAccount}`;
    const same = merged.list !== null && merged.context === context;
    let touched = null;
    if (change !== null && same && merged.source === source) {
      const splice = source !== null && !change.set.has(source) ? change.splices.get(source) : undefined;
      if (splice !== undefined) {
        touched = history.merge(list.slice(splice.at, splice.at + splice.insert), historyAccount, dataAccount);
      } else if (source !== null && change.set.has(source)) {
        touched = history.merge(list, historyAccount, dataAccount, merged.list);
      }
    } else if (!(same && list === merged.list)) {
      touched = history.merge(list, historyAccount, dataAccount, same ? merged.list : null);
    }
    merged = { list, source, context };
    if (touched === null) return;
    pending.orders = true;
    for (const key of touched) pending.orderRows.add(key);
  }

  // A whole snapshot's list that is the very list of the one before (objects are never changed in place) is
  // unchanged.
  function takePositions(st, prev, change, currencyChanged) {
    const listed = Array.isArray(st.positions);
    const named = change === null ? prev === null || st.positions !== prev.positions
      : change.set.has('positions') || change.splices.has('positions');
    if (listed && named) positionQty = cachePositions(st.positions);
    if (!named && !currencyChanged) return;
    const list = listed ? st.positions : [];
    const items = list.filter((p) => p);
    const { keys, repeated } = positionRowKeys(items);
    const splice = change !== null && !change.set.has('positions') ? change.splices.get('positions') : undefined;
    if (currencyChanged || repeated || items.length !== list.length || (change !== null && splice === undefined)) {
      pending.allPositionRows = true;
    } else if (change !== null) {
      for (let i = splice.at; i < splice.at + splice.insert; i += 1) pending.positionRows.add(keys[i]);
    } else {
      const before = new Map(positionKeys.map((k, i) => [k, positions[i]]));
      for (let i = 0; i < keys.length; i += 1) {
        if (!sameJson(before.get(keys[i]), items[i])) pending.positionRows.add(keys[i]);
      }
    }
    const moved = keys.length !== positionKeys.length || keys.some((k, i) => k !== positionKeys[i]);
    if (moved || pending.allPositionRows || pending.positionRows.size > 0 || list.length !== positionCount) pending.positions = true;
    positions = items;
    positionKeys = keys;
    positionCount = list.length;
  }

  function takeInstruments(st, prev, change) {
    if (!Array.isArray(st.instruments)) return;
    if (change === null ? prev !== null && st.instruments === prev.instruments
      : !change.set.has('instruments') && !change.splices.has('instruments')) return;
    const next = indexInstruments(st.instruments);
    const repriced = repricedSymbols(instruments, next);
    instruments = next;
    pending.instruments = true;
    if (repriced.size === 0) return;
    const hit = (s) => typeof s === 'string' && (repriced.has(s) || repriced.has(s.toUpperCase()));
    positions.forEach((p, i) => { if (hit(p.symbol)) pending.positionRows.add(positionKeys[i]); });
    for (const [key, o] of history.orders) {
      if (hit(o.instrument)) {
        pending.orders = true;
        pending.orderRows.add(key);
      }
    }
  }

  const store = {
    history,
    get state() {
      return state;
    },
    get metrics() {
      return metrics;
    },
    get dataAccount() {
      return dataAccount;
    },
    get positionCount() {
      return positionCount;
    },
    // Session facts the page learns from the shell's events and the settings.
    connected: false,
    broker: 'dxtrade',
    hotkeys: new Map(),
    gates: null,

    // Takes a snapshot in. `change`: what the bridge says it changed (see store/receiver.js), or null/undefined
    // when it did not say (a whole snapshot). Returns { accountChanged } (the data's account moved from one
    // account to another).
    absorb(st, change, now) {
      const prev = state;
      const ch = !change || change.whole || prev === null ? null : change;
      const named = (key) => ch === null || ch.set.has(key) || ch.splices.has(key);
      if (ch === null ? prev === null || prev.status !== st.status : named('status')) pending.status = true;
      // Figures absent (a switch to an account whose figures have not come yet): none, never the old account's.
      if (st.metrics !== undefined) metrics = st.metrics || null;
      if (ch === null ? prev === null || !sameJson(prev.metrics, st.metrics) : named('metrics')) pending.metrics = true;
      if (ch === null ? prev === null || !sameJson(prev.current_account, st.current_account) : named('current_account')) pending.account = true;
      if (ch === null ? prev === null || !sameJson(prev.accounts, st.accounts) : named('accounts')) pending.accounts = true;
      const currencyChanged = prev !== null && currencyOf(prev) !== currencyOf(st);
      state = st;
      const accountChanged = followAccount(st);
      mergeOrders(st, ch);
      takePositions(st, prev, ch, currencyChanged);
      const whole = ch === null || ch.set.has('prices') || quotesForgotten;
      quotesForgotten = false;
      const symbols = whole ? quotes.absorb(st.prices, null, now) : ch.prices.size > 0 ? quotes.absorb(st.prices, ch.prices, now) : null;
      if (symbols !== null) for (const s of symbols) pending.symbols.add(s);
      takeInstruments(st, prev, ch);
      return { accountChanged };
    },

    // What changed since the last call, for the views to draw; the session history's table order and profit and
    // loss are brought up to date first, and cancels whose order reached a final status end (`cancelsEnded`).
    takeChanges() {
      const moved = history.settle();
      if (moved !== null) {
        pending.orders = true;
        for (const key of moved) pending.orderRows.add(key);
      }
      for (const chain of cancelling) {
        const o = history.orders.get(chain);
        if (o && isFinalStatus(o.status)) {
          cancelling.delete(chain);
          pending.cancelsEnded.push(chain);
          pending.orders = true;
          pending.orderRows.add(chain);
        }
      }
      const out = pending;
      pending = noChanges(false);
      return out;
    },

    // The connection ended: the snapshot goes, so does every quote; the session history stays. The next snapshot
    // is drawn whole.
    disconnected() {
      state = null;
      stale = null;
      switchTarget = null;
      positions = [];
      positionKeys = [];
      positionCount = 0;
      merged.list = null;
      store.forgetQuotes();
      pending = noChanges(true);
    },
    // Quotes of an ended connection, or from before an account switch, must not price an order; they fill again
    // from the next snapshot's quote table.
    forgetQuotes() {
      quotes.clear();
      quotesForgotten = true;
    },
    clearHistory,
    // A switch chosen in the selector: the history is the chosen account's from now on (see followAccount).
    beginSwitch(accountId) {
      clearHistory();
      switchTarget = accountId;
      historyAccount = accountId;
    },
    // Nothing changed at the broker: the history goes back to the account the data belongs to, with its orders.
    switchFailed(accountId) {
      if (switchTarget !== accountId) return false;
      switchTarget = null;
      historyAccount = dataAccount;
      merged.list = null;
      if (state !== null) mergeOrders(state, null);
      return true;
    },

    // ---- A dropped connection and the orders' latency

    get stale() {
      return stale;
    },
    // The connection dropped by itself: its snapshot, positions and order history stay on show, marked stale
    // (every row is drawn again with its buttons refusing); the quotes go, so nothing is priced from them.
    dropped(lost) {
      stale = lost;
      switchTarget = null;
      store.forgetQuotes();
      pending = noChanges(true);
    },
    // A new connection is up: the rows are current again.
    reconnected() {
      if (stale === null) return;
      stale = null;
      pending = noChanges(true);
    },
    takeLatency(rec) {
      if (!rec || rec.orderId === undefined || rec.orderId === null) return;
      const id = String(rec.orderId);
      latency.set(latencyKey(rec.account, id), rec);
      for (const [key, o] of history.orders) {
        if (idText(o.orderId) !== id) continue;
        pending.orders = true;
        pending.orderRows.add(key);
      }
    },
    latencyOf(order) {
      if (!order || order.orderId === undefined || order.orderId === null) return null;
      const id = String(order.orderId);
      const own = order.account ?? dataAccount;
      return latency.get(latencyKey(own, id)) ?? latency.get(latencyKey(dataAccount, id)) ?? null;
    },

    quoteOf: (symbol) => quotes.get(symbol),
    quoteAgeS: (symbol, now) => (quotes.get(symbol) ? quotes.ageS(symbol, now) : null),
    restampQuotes: (now) => quotes.restamp(now),
    instrumentOf: (symbol) => instrumentOf(instruments, symbol),
    tickOf: (symbol) => instrumentTick(instrumentOf(instruments, symbol)),
    decimalsFor: (symbol, values) => priceDecimals(instrumentOf(instruments, symbol), values),
    multiplierOf(symbol) {
      const inst = instrumentOf(instruments, symbol);
      return inst && typeof inst.multiplier === 'number' && Number.isFinite(inst.multiplier) ? inst.multiplier : null;
    },
    positionQty: (symbol) => positionQty.get(symbol),
    // The positions the table lists, with their row keys.
    positionRows: () => ({ items: positions, keys: positionKeys }),
    snapshotPositions: () => (state && Array.isArray(state.positions) ? state.positions : null),
    currentAccount: () => (state ? state.current_account : null),
    accountCurrency: () => currencyOf(state),
    pnlOf: (order) => pnlForOrder(history.book.pnl, order),

    // Cancels in flight, by order chain id: their row shows "Cancelling…" until the order's final status.
    isCancelling: (chain) => cancelling.has(chain),
    setCancelling(chain, on) {
      if (cancelling.has(chain) === on) return;
      if (on) cancelling.add(chain);
      else cancelling.delete(chain);
      pending.orders = true;
      pending.orderRows.add(chain);
    },
    forgetCancels() {
      for (const chain of cancelling) pending.orderRows.add(chain);
      cancelling.clear();
    },
  };
  return store;
}
