// What the trader's orders do: a hotkey, the order bar's Send and a position row's Close become an order
// (rules/orders.js), pass the page's gates (arming, the live confirmation, the quote's age), go to the shell,
// and are then followed in the order bar until they end; a cancel shows on its row until its order ends; the
// symbol look-up fills the bar. The order itself, and whether it may go, is decided in the shell.
import { invoke } from '../bridge/shell.js';
import { errorText } from '../rules/format.js';
import { autoFillBase, getLimitPrice, isNum, plainNum, qtyFromBuyingPower } from '../rules/prices.js';
import { barOrder, findFollowedOrder, hotkeyOrder, orderDescription, orderNotice, orderProgress, orderRefOf, rowCloseOrder } from '../rules/orders.js';
import { Arming, LiveConfirm, armDriftText, armedText, isLiveAccount, liveConfirmText, safetyGates, shownQuoteAgeS, staleQuoteText } from '../rules/gates.js';
import { borrowFromInstruments } from '../store/instruments.js';
import { lastInputAt } from '../views/input_clock.js';

// The orders carry the moment of the press that sent them, for their latency (beside the command's
// arguments, which stay what the order is).
const ORDER_CALLS = new Set(['place_order', 'close_symbol_position']);
const pressOf = (call) => {
  const at = lastInputAt();
  return ORDER_CALLS.has(call) && at !== null ? { pressedAt: at } : undefined;
};

// How long a cancel's button stays "Cancelling…" when no final status of its order comes.
const CANCEL_WAIT_MS = 15000;

const now = () => performance.now();

// store: the page's store; bar, toolbar: the views; frame: { request, flush } of the drawing.
// fills: the fill feedback (views/fill_feedback.js), configured with the gates.
export function createTrading({ store, bar, toolbar, frame, fills }) {
  // The action the order bar follows until its order is final: { desc, symbol, side, quantity, close, cancel,
  // ref (the broker's reference from the confirmation), known (history keys at the send), key, shown }.
  let followed = null;
  const arming = new Arming();
  let armTimer = null;
  const liveConfirm = new LiveConfirm();
  const cancelTimers = new Map();  // order chain id -> the timer that gives the button back
  let quoteAgeTimer = null;
  let lookupTimer = null;
  let lookupSeq = 0;

  // A failure is the news: no later progress of an earlier order writes over it.
  bar.onError = () => { followed = null; };
  const status = (text, kind) => bar.setStatus(text, kind);

  const gates = () => store.gates;
  const liveAccountNow = () => store.connected && isLiveAccount(store.currentAccount());

  // The refusal text of a price-rule order for the symbol, or null when its quote is young enough.
  function staleQuote(symbol) {
    const g = gates();
    if (g === null || g.maxQuoteAgeS === null) return null;
    return staleQuoteText(symbol, store.quoteAgeS(symbol, now()), g.maxQuoteAgeS);
  }

  function borrowOf(symbol) {
    if (symbol === bar.symbolShown && bar.borrowShown) return bar.borrowShown;
    const st = store.state;
    return borrowFromInstruments(st && st.instruments, symbol);
  }

  // What the armed line and the live confirmation show of an order.
  function describe(o) {
    return { symbol: o.label, side: o.side, quantity: o.quantity, price: o.price, fraction: o.fraction, account: store.dataAccount,
      live: isLiveAccount(store.currentAccount()), borrow: borrowOf(o.label), positionQty: o.positionQty ?? store.positionQty(o.label) ?? 0 };
  }

  // Shows the followed action's progress when it changed; a final status ends the following.
  function showFollow() {
    const f = followed;
    if (f === null) return;
    const hit = findFollowedOrder(store.history.orders, f);
    if (hit) f.key = hit[0];
    const p = orderProgress(f, hit ? hit[1] : null);
    if (p.text !== f.shown) {
      f.shown = p.text;
      status(p.text, p.kind);
    }
    if (p.final) followed = null;
  }

  function startFollow(f) {
    followed = { cancel: false, key: null, shown: null, ...f };
    showFollow();
  }

  // Sends an order's command and then follows what it became: "Placed …" once the broker took it, then the
  // order's own progress from the state updates (working, partly filled, filled at its price, rejected with the
  // broker's reason, cancelled). A fill is never claimed before one is seen. The call goes out in the same task
  // as the caller: nothing is awaited before it.
  async function send(o) {
    // The newest action owns the order bar.
    followed = null;
    const pending = invoke(o.call, o.args, pressOf(o.call));
    // Orders already in the history are not this one.
    const known = new Set(store.history.orders.keys());
    try {
      const confirmation = await pending;
      startFollow({ ...o.follow, known, ref: orderRefOf(confirmation), notice: orderNotice(confirmation) });
      return true;
    } catch (e) {
      status(`${o.errorPrefix}${errorText(e)}`, 'error');
      return false;
    }
  }

  function sendHotkeyOrder(o) {
    status(o.pending);
    return send(o);
  }

  async function sendBarOrder(o) {
    status(o.pending);
    bar.setSending(true);
    try {
      await send(o);
    } finally {
      bar.setSending(false);
    }
  }

  // ---- Arm, then send

  // The price an armed order is measured against: its own price for one priced off the quote, else the side of
  // the book it would trade against.
  const armReference = (o) => (o.priced ? o.price : autoFillBase(store.quoteOf(o.symbol), o.side));

  // How far the market has moved from the armed price, redrawn with the quotes.
  function showArmDrift() {
    let text = '';
    const a = arming.armed;
    if (a !== null && isNum(a.ref)) {
      const o = a.order;
      const q = store.quoteOf(o.symbol);
      const tick = store.tickOf(o.symbol);
      const ref = o.priced ? getLimitPrice(q, o.side, o.offset, tick) : autoFillBase(q, o.side);
      text = armDriftText(a.ref, ref, store.decimalsFor(o.symbol, q ? [q.bid, q.ask, q.last] : []), tick);
    }
    bar.showArmDrift(text);
  }

  function disarm(statusText) {
    if (arming.armed === null) return;
    clearTimeout(armTimer);
    arming.take();
    bar.hideArmed();
    if (statusText !== null) status(statusText);
  }

  function arm(key, o) {
    disarm(null);
    const g = gates();
    const shown = describe(o);
    bar.showArmed(armedText(shown), g.armTimeoutS);
    status('');
    arming.arm(key, o, shown, armReference(o), now(), g.armTimeoutS);
    armTimer = setTimeout(() => disarm('Armed order expired'), g.armTimeoutS * 1000);
    showArmDrift();
  }

  // Sends exactly the order that was shown: its price is the armed one, not a new one from a later quote, since
  // the trader approved what the line said. The quote must still be young enough: a feed that stopped while
  // the order was armed refuses it; so does an order past its time-out whose timer has not run yet.
  function fireArmed() {
    if (arming.expired(now())) {
      disarm('Armed order expired');
      return undefined;
    }
    const a = arming.armed;
    disarm(null);
    const stale = a.order.priced ? staleQuote(a.order.symbol) : null;
    if (stale) return status(stale);
    if (gates().confirmLive && liveAccountNow()) return askLiveConfirm(a.shown, () => sendHotkeyOrder(a.order));
    return sendHotkeyOrder(a.order);
  }

  // ---- Live confirmation

  function closeLiveConfirm(statusText) {
    if (liveConfirm.asking === null) return;
    liveConfirm.take();
    bar.hideLiveConfirm();
    if (statusText !== null) status(statusText);
  }

  function askLiveConfirm(shown, go) {
    askLiveConfirmText(liveConfirmText(shown), go, shown);
  }

  function askLiveConfirmText(text, go, shown = null) {
    closeLiveConfirm(null);
    liveConfirm.ask(shown, go);
    bar.showLiveConfirm(text);
    status('Confirm the live order: Enter sends, Esc cancels');
  }

  function confirmLiveOrder() {
    const c = liveConfirm.asking;
    if (c === null) return undefined;
    closeLiveConfirm(null);
    return c.order();
  }

  // An armed or unconfirmed order belongs to the symbol, account and connection it was made for.
  function dropGatedOrders(statusText) {
    disarm(statusText);
    closeLiveConfirm(statusText === null ? null : 'Cancelled');
  }

  // ---- Quote age

  // The age beside the quote line, refreshed by a timer.
  function showQuoteAge() {
    const g = gates();
    const on = g !== null && g.maxQuoteAgeS !== null;
    const sym = bar.symbol();
    const age = on && sym && bar.quoteShown ? store.quoteAgeS(sym, now()) : null;
    // A stale age never reads as the limit itself.
    bar.showQuoteAge(age === null ? null : shownQuoteAgeS(age, g.maxQuoteAgeS), age !== null && age > g.maxQuoteAgeS);
  }

  // ---- Ways out

  // What the shell did (its own text, the same for every caller); a failure of any item is an error to see.
  // The cancels that went show "Cancelling…" on their rows until their orders end.
  async function runWayOut(call, args, pending) {
    followed = null;
    status(pending);
    try {
      const r = await invoke(call, args);
      if (call !== 'flatten_all' && r && Array.isArray(r.sent)) {
        for (const item of r.sent) markCancelling(item.id);
        frame.flush();
      }
      const failed = r && Array.isArray(r.failed) && r.failed.length > 0;
      status(r && typeof r.text === 'string' ? r.text : 'Done', failed ? 'error' : 'done');
    } catch (e) {
      status(`Error: ${errorText(e)}`, 'error');
    }
  }

  // Flatten sends orders: on a live account with the confirmation on, it asks first, as any order does.
  function flattenAll() {
    const positions = (store.snapshotPositions() || []).filter((p) => p && isNum(p.quantity) && p.quantity !== 0);
    const go = () => runWayOut('flatten_all', {}, 'Flattening\u2026');
    const g = gates();
    if (g !== null && g.confirmLive && liveAccountNow()) {
      const names = positions.slice(0, 4).map((p) => `${p.quantity > 0 ? 'long' : 'short'} ${plainNum(Math.abs(p.quantity))} ${p.symbol ?? '?'}`);
      const more = positions.length > 4 ? `, +${positions.length - 4} more` : '';
      return askLiveConfirmText(`LIVE account ${store.dataAccount ?? '?'}: FLATTEN ALL \u00b7 close ${positions.length} position${positions.length === 1 ? '' : 's'} at market (${names.join(', ')}${more})`, go);
    }
    return go();
  }

  function markCancelling(chain) {
    if (store.isCancelling(chain)) return;
    store.setCancelling(chain, true);
    cancelTimers.set(chain, setTimeout(() => {
      cancelTimers.delete(chain);
      store.setCancelling(chain, false);
      frame.flush();
    }, CANCEL_WAIT_MS));
  }

  // ---- Orders

  function fillQtyFromBP(fraction) {
    const symbol = bar.symbol();
    if (!symbol) return status('Enter symbol first');
    const bp = store.metrics ? store.metrics.stockBuyingPower : null;
    const r = qtyFromBuyingPower(bp, fraction, store.quoteOf(symbol));
    if (r.error) return status(r.error);
    const stale = gates() !== null ? staleQuote(symbol) : null;
    if (stale) return status(stale);
    bar.setQuantity(r.qty);
    return status(`${Math.round(fraction * 100)}% BP = ${r.qty} shares @ $${r.price.toFixed(store.decimalsFor(symbol, [r.price]))}`);
  }

  // A hotkey's order with a gate on: refused on a stale quote, armed, held for the live confirmation, or sent.
  function gateHotkeyOrder(o, key) {
    const stale = o.priced ? staleQuote(o.symbol) : null;
    if (stale) return status(stale);
    const g = gates();
    if (g.armThenSend) return arm(key, o);
    if (g.confirmLive && liveAccountNow()) return askLiveConfirm(describe(o), () => sendHotkeyOrder(o));
    return sendHotkeyOrder(o);
  }

  async function lookupSymbol(query) {
    // Only the newest lookup may write: an older answer arriving late would label the wrong symbol.
    const seq = ++lookupSeq;
    try {
      const r = await invoke('search_symbol', { query });
      if (seq !== lookupSeq) return;
      if (!r) {
        bar.showLookup(null, null);
        return;
      }
      const sym = r.symbol || query.toUpperCase();
      // An order carries the field's text: a look-up that found another symbol (ap -> AAPL) must not label the
      // field with that symbol's name, badge or quote.
      if (sym !== bar.symbol()) {
        bar.clearSymbolDisplay();
        return;
      }
      bar.showLookup(sym, r);
      if (store.connected) invoke('subscribe_quotes', { symbols: [sym] }).catch(() => {});
    } catch {
      if (seq !== lookupSeq) return;
      bar.lookupFailed();
    }
  }

  return {
    get armedKey() {
      return arming.armed === null ? null : arming.armed.key;
    },
    get liveConfirmOpen() {
      return liveConfirm.asking !== null;
    },

    dispatchHotkey(binding) {
      const symbol = bar.symbol();
      // The ways out of the whole account need no symbol: they go at once (no arming: getting out is never
      // held back), through the shell's checks like any order.
      if (binding.action === 'cancel_all' || binding.action === 'flatten_all') {
        if (!store.connected) return status('Not connected');
        disarm(null);
        if (binding.action === 'cancel_all') return runWayOut('cancel_all', {}, 'Cancelling all working orders\u2026');
        return flattenAll();
      }
      if (!symbol) return status('Enter symbol first');
      if (!store.connected) return status('Not connected');
      if (binding.action === 'cancel_symbol') {
        disarm(null);
        return runWayOut('cancel_symbol', { symbol }, `Cancelling the working ${symbol} orders\u2026`);
      }
      if (binding.action === 'fill_half_bp') return fillQtyFromBP(0.5);
      if (binding.action === 'fill_full_bp') return fillQtyFromBP(1.0);
      const o = hotkeyOrder(binding, { symbol, quote: store.quoteOf(symbol), tick: store.tickOf(symbol), positions: store.snapshotPositions(),
        positionQty: store.positionQty(symbol), qtyText: bar.qtyText, accountCurrency: store.accountCurrency() });
      if (o.status) return status(o.status);
      if (gates() !== null) return gateHotkeyOrder(o, binding.key);
      return sendHotkeyOrder(o);
    },

    placeBarOrder() {
      const fields = bar.fields();
      const o = barOrder(fields, store.instrumentOf(fields.symbol));
      if (o.status) return status(o.status, o.kind);
      const g = gates();
      if (g !== null && g.confirmLive && liveAccountNow()) return askLiveConfirm(describe(o), () => sendBarOrder(o));
      return sendBarOrder(o);
    },

    closePositionRow(name) {
      const o = rowCloseOrder(name, { positions: store.snapshotPositions(), positionQty: store.positionQty, quoteOf: store.quoteOf,
        tickOf: store.tickOf, accountCurrency: store.accountCurrency() });
      if (o.status) return status(o.status);
      const g = gates();
      if (g !== null) {
        const stale = o.price !== null ? staleQuote(o.quoteSymbol) : null;
        if (stale) return status(`Close error: ${stale}`);
        if (g.confirmLive && liveAccountNow()) return askLiveConfirm(describe(o), () => send(o));
      }
      return send(o);
    },

    // A cancel in flight disables its button ("Cancelling…") until the order's final status comes, or for a
    // while when none comes, so the trader can try again; the order bar then follows the order to its end.
    async cancelOrder(chain) {
      if (store.isCancelling(chain)) return;
      followed = null;
      const o = store.history.orders.get(chain);
      const desc = o ? orderDescription(o) : `order ${chain}`;
      store.setCancelling(chain, true);
      cancelTimers.set(chain, setTimeout(() => {
        cancelTimers.delete(chain);
        store.setCancelling(chain, false);
        frame.flush();
      }, CANCEL_WAIT_MS));
      frame.flush();
      status(`Cancelling ${desc}\u2026`);
      try {
        await invoke('cancel_order', { orderChainId: chain });
        startFollow({ desc, symbol: o ? String(o.instrument ?? '').toUpperCase() : '', side: o ? o.side : null, quantity: null,
          close: null, cancel: true, key: chain, shown: `Cancelling ${desc}\u2026` });
      } catch (e) {
        clearTimeout(cancelTimers.get(chain));
        cancelTimers.delete(chain);
        store.setCancelling(chain, false);
        frame.flush();
        status(`Cancel error: ${errorText(e)}`);
      }
    },

    fireArmed,
    disarm,
    confirmLiveOrder,
    closeLiveConfirm,
    dropGatedOrders,

    // What the order bar follows, and the cancels in flight, belong to the connection and account they were
    // made on.
    forgetFollowed() {
      followed = null;
      for (const timer of cancelTimers.values()) clearTimeout(timer);
      cancelTimers.clear();
      store.forgetCancels();
    },

    // Learns the gates from a settings payload (start-up, after a save, on "hotkeys-updated").
    applyGates(cfg) {
      if (fills) fills.configure(cfg && cfg.interface);
      store.gates = safetyGates(cfg);
      const g = store.gates;
      const ageGate = g !== null && g.maxQuoteAgeS !== null;
      if (ageGate && quoteAgeTimer === null) {
        // Quotes already held count from now: their arrival was not watched while the gate was off.
        store.restampQuotes(now());
        quoteAgeTimer = setInterval(showQuoteAge, 200);
      } else if (!ageGate && quoteAgeTimer !== null) {
        clearInterval(quoteAgeTimer);
        quoteAgeTimer = null;
      }
      showQuoteAge();
      if (g === null || !g.armThenSend) disarm(null);
      if (g === null || !g.confirmLive) closeLiveConfirm(null);
      toolbar.showLiveBadge();
    },

    lookupSymbol,
    // Every edit of the symbol field cancels a pending look-up and schedules one of the new text 350 ms later.
    symbolEdited() {
      clearTimeout(lookupTimer);
      lookupTimer = null;
      bar.symbolEdited();
      if (arming.armed !== null && arming.armed.order.symbol !== bar.symbol()) disarm('Disarmed: symbol changed');
      // The holding line follows the symbol.
      frame.request();
      const q = bar.symbolText();
      if (!q) return;
      lookupTimer = setTimeout(() => {
        lookupTimer = null;
        lookupSymbol(q);
      }, 350);
    },
    // Enter in the symbol field: looked up at once (a pending look-up is not cancelled).
    symbolConfirmed() {
      const q = bar.symbolText();
      if (q) lookupSymbol(q);
    },

    // What the trading side does with a frame's changes: cancels whose order ended give their timer back, the
    // followed order's progress, the armed order's drift.
    onFrame(ch) {
      for (const chain of ch.cancelsEnded) {
        clearTimeout(cancelTimers.get(chain));
        cancelTimers.delete(chain);
      }
      if (followed !== null && (ch.all || ch.orders)) showFollow();
      if (arming.armed !== null) showArmDrift();
    },
  };
}
