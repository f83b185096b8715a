// Putting "state-update" messages back together on the page side (see gui/src/bridge/state_delta.hpp for the
// messages), and saying what each one changed, read from the message itself. Pure logic with no reference to
// the page, so node's test runner can import it; the build puts it into the served bridge.js before
// bridge/transport.js.

// The list `list` with `splice.remove` items at `splice.at` replaced by `splice.items`, as a new array (the
// items themselves are not copied); null when the splice does not fit the list.
function spliceList(list, splice) {
  if (!Array.isArray(list) || splice === null || typeof splice !== 'object' || !Array.isArray(splice.items)) return null;
  const { at, remove, items } = splice;
  if (!Number.isInteger(at) || !Number.isInteger(remove) || at < 0 || remove < 0 || at + remove > list.length) return null;
  const out = list.slice(0, at);
  for (const item of items) out.push(item);
  for (let i = at + remove; i < list.length; i += 1) out.push(list[i]);
  return out;
}

// The new lists of a change's `splice` member, keyed as there; null when one does not fit `state`.
function splicedLists(state, delta) {
  const splices = delta && delta.splice;
  const lists = [];
  if (!splices) return lists;
  for (const key of Object.keys(splices)) {
    const list = spliceList(state[key], splices[key]);
    if (list === null) return null;
    lists.push([key, list]);
  }
  return lists;
}

// What a state handed to the listeners changed since the one before it:
//   { whole: true }  - a whole state: anything may have changed;
//   { whole: false, set, splices, prices } - `set`: the top-level keys replaced whole (a Set); `splices`: per list
//     key, the stretch that changed ({ at, remove, insert }: `insert` items at `at` of the new list took the place of
//     `remove` items); `prices`: the symbols whose quote came.
// Changes applied one after the other on a state not yet handed out add up; a list changed twice counts as
// replaced whole.
export const WHOLE_CHANGE = Object.freeze({ whole: true });

function noteChange(changes, delta) {
  if (changes !== null && changes.whole) return changes;
  const out = changes ?? { whole: false, set: new Set(), splices: new Map(), prices: new Set() };
  if (!delta) return out;
  if (delta.set) {
    for (const key of Object.keys(delta.set)) {
      out.set.add(key);
      out.splices.delete(key);
    }
  }
  if (delta.splice) {
    for (const key of Object.keys(delta.splice)) {
      if (out.set.has(key) || out.splices.has(key)) {
        out.splices.delete(key);
        out.set.add(key);
        continue;
      }
      const { at, remove, items } = delta.splice[key];
      out.splices.set(key, { at, remove, insert: items.length });
    }
  }
  if (delta.prices) for (const symbol of Object.keys(delta.prices)) out.prices.add(symbol);
  return out;
}

// True when a change message carries only quotes (no whole key, no list change).
export function isQuotesOnly(message) {
  const delta = message && message.payload === undefined ? message.delta : null;
  if (!delta) return false;
  if (delta.splice && Object.keys(delta.splice).length !== 0) return false;
  return !delta.set || Object.keys(delta.set).length === 0;
}

// Keeps the page's copy of the state. `receive(message)` takes a "state-update" message and returns the
// complete state to hand to the listeners, or null when the message could not be applied (the page missed
// one; `requestResync()` is then called once, and the shell answers with the whole state) or is a whole state
// older than the one held (ignored).
// `receive(message, true)` is the page's fast path. It changes the state it returned last in place instead of
// copying it, as long as `handedOut()` has not been called since (call it before giving a state to the
// listeners), and it puts quotes into the quote table in place, so a quote costs the same whatever the size
// of the table: the `prices` object is replaced only when a message replaces the whole table, and a state
// already handed out sees later quotes in its `prices`. Everything else of a handed-out state stays as it was.
// `handedOut()` returns what the states returned since the last call changed (see noteChange), or null when
// none was returned.
export function createStateReceiver(requestResync) {
  let state = null;
  let seq = null;
  let waitingForWhole = false;
  let ownState = false;   // `state` was made here and nobody else holds it yet
  let ownPrices = false;  // likewise `state.prices`
  let changes = null;
  return {
    receive(message, reuse = false) {
      if (message.payload !== undefined) {
        // A whole state older than the one held never replaces it (null: nothing to hand out).
        if (seq !== null && Number.isInteger(message.seq) && message.seq < seq) return null;
        waitingForWhole = false;
        seq = message.seq;
        state = message.payload && message.payload.state !== undefined ? message.payload.state : null;
        ownState = false;
        ownPrices = false;
        changes = WHOLE_CHANGE;
        return state;
      }
      const delta = message.delta;
      const lists = state === null || seq === null || message.base !== seq ? null : splicedLists(state, delta);
      if (lists === null) {
        state = null;
        seq = null;
        if (!waitingForWhole) {
          waitingForWhole = true;
          requestResync();
        }
        return null;
      }
      if (!reuse || !ownState) {
        state = { ...state };
        ownState = reuse;
        if (!reuse) ownPrices = false;
      }
      const set = delta && delta.set;
      if (set) {
        for (const key of Object.keys(set)) {
          state[key] = set[key];
          if (key === 'prices') ownPrices = false;
        }
      }
      for (const [key, list] of lists) state[key] = list;
      if (delta && delta.prices) {
        if (!reuse || !ownPrices) {
          state.prices = { ...(state.prices || {}) };
          ownPrices = reuse;
        }
        const prices = state.prices;
        for (const symbol of Object.keys(delta.prices)) {
          // Plain assignment to "__proto__" would change the object's prototype instead of adding a key.
          if (symbol === '__proto__') {
            Object.defineProperty(prices, symbol, { value: delta.prices[symbol], writable: true, enumerable: true, configurable: true });
          } else {
            prices[symbol] = delta.prices[symbol];
          }
        }
      }
      seq = message.seq;
      changes = noteChange(changes, delta);
      return state;
    },
    handedOut() {
      ownState = false;
      const out = changes;
      changes = null;
      return out;
    },
    // The number of the message the state it holds belongs to (null when it holds none), and that state.
    seq() {
      return seq;
    },
    state() {
      return state;
    },
    // The connection to the shell was renewed: the next message must carry the whole state.
    reset() {
      state = null;
      seq = null;
      waitingForWhole = false;
      ownState = false;
      ownPrices = false;
      changes = null;
    },
  };
}
