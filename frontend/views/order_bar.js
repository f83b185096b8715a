// The order bar: the symbol with its name, borrow mark and quote line, the quote's age, the line about the
// symbol's position and working orders, the side, type, quantity, price and time in force, the status text,
// the armed order's line, and the live confirmation over the page.
import { el, setText } from './dom.js';
import { STATUS_FADE_MS, barHoldingText, statusKind } from '../rules/format.js';
import { autoFillBase, isNum, roundToTick } from '../rules/prices.js';
import { quoteAgeText } from '../rules/gates.js';
import { workingOrdersOf } from '../store/history.js';
import { barPosition, positionLabel } from '../store/positions.js';
import { borrowFromInstruments } from '../store/instruments.js';

// toolbar: where a message goes while the bar is hidden; figuresOf(position): the live figures of a position.
export function createOrderBar(store, toolbar, figuresOf) {
  let side = 'BUY';
  let statusFadeTimer = null;
  let statusClearTimer = null;
  let onError = () => {};
  // The symbol the name line and the borrow badge were filled for by a look-up.
  let shownSymbol = null;
  // The symbol the quote line was drawn for (null: the line was emptied).
  let quoteSymbol = null;
  // The bar's symbol the price field belongs to: the field empties when the symbol changes.
  let priceSymbol = '';
  // The working orders of the holding line, looked up again when the history or the symbol changed.
  let working = { sym: null, orders: [] };

  const symbol = () => el('ob-symbol').value.trim().toUpperCase();

  // The order bar's status; while the bar is hidden (not connected) a message also goes to the toolbar's
  // status text, where the trader can see it. A text wraps rather than being cut; failures are in the warning
  // colour; a text fades after a while (a failure stays longer) unless a newer one replaced it.
  function setStatus(text, kind = statusKind(text)) {
    const box = el('ob-status');
    clearTimeout(statusFadeTimer);
    clearTimeout(statusClearTimer);
    box.textContent = text;
    box.title = text;
    box.className = text ? `st-${kind}` : '';
    if (kind === 'error') onError();
    if (text) {
      statusFadeTimer = setTimeout(() => {
        box.classList.add('fading');
        statusClearTimer = setTimeout(() => {
          box.textContent = '';
          box.title = '';
          box.className = '';
        }, 1000);
      }, STATUS_FADE_MS[kind] ?? STATUS_FADE_MS.info);
    }
    if (text && el('order-bar').style.display === 'none') toolbar.setStatus(text, kind);
  }

  function clearBorrowBadge() {
    el('ob-borrow').textContent = '';
    el('ob-borrow').className = '';
  }

  function setBorrowBadge(status) {
    el('ob-borrow').textContent = status;
    el('ob-borrow').className = status === 'ETB' ? 'etb' : 'htb';
  }

  function clearQuote() {
    quoteSymbol = null;
    el('ob-quote').replaceChildren();
  }

  function drawQuote(sym) {
    const box = el('ob-quote');
    const q = store.quoteOf(sym);
    quoteSymbol = q ? sym : null;
    if (!q || (!isNum(q.bid) && !isNum(q.ask) && !isNum(q.last))) {
      box.replaceChildren();
      return;
    }
    const d = store.decimalsFor(sym, [q.bid, q.ask, q.last]);
    const step = String(store.tickOf(sym));
    if (el('ob-price').step !== step) el('ob-price').step = step;
    const frag = document.createDocumentFragment();
    const line = document.createElement('div');
    if (isNum(q.bid)) {
      const s = document.createElement('span');
      s.className = 'q-bid';
      s.textContent = q.bid.toFixed(d);
      line.appendChild(s);
    }
    if (isNum(q.bid) && isNum(q.ask)) {
      const s = document.createElement('span');
      s.className = 'q-sep';
      s.textContent = ' / ';
      line.appendChild(s);
    }
    if (isNum(q.ask)) {
      const s = document.createElement('span');
      s.className = 'q-ask';
      s.textContent = q.ask.toFixed(d);
      line.appendChild(s);
    }
    frag.appendChild(line);
    if (isNum(q.last)) {
      const last = document.createElement('div');
      last.className = 'q-last';
      last.textContent = `Last: ${q.last.toFixed(d)}`;
      frag.appendChild(last);
    }
    if (q.delayed === true) {
      // The broker has no live data for this account: the trader must know these prices lag the market.
      const mark = document.createElement('div');
      mark.className = 'q-delayed';
      mark.textContent = 'delayed';
      frag.appendChild(mark);
    }
    box.replaceChildren(frag);
  }

  function clearSymbolDisplay() {
    shownSymbol = null;
    el('ob-symbol-name').textContent = '';
    clearBorrowBadge();
    clearQuote();
  }

  // The order bar's line about its symbol: the position held (with its unrealised profit and loss) and the
  // working orders.
  function drawHolding(sym, historyChanged) {
    if (!sym) {
      setText(el('ob-holding'), '');
      return;
    }
    if (working.sym !== sym || historyChanged) {
      working = { sym, orders: workingOrdersOf(store.history.timeline.keys, store.history.orders, sym) };
    }
    const st = store.state;
    const hit = barPosition(st && Array.isArray(st.positions) ? st.positions : [], sym);
    let held = null;
    if (hit && hit.position) {
      const p = hit.position;
      const f = figuresOf(p);
      const mult = store.multiplierOf(p.symbol);
      const m = mult !== null && mult > 0 ? mult : 1;
      const average = isNum(p.costBasis) ? (store.broker === 'ibkr' ? p.costBasis / m : p.costBasis) : null;
      held = { quantity: p.quantity, average, pnl: f.pnl };
    } else if (hit && hit.listed) {
      held = { quantity: hit.listed.quantity, average: null, pnl: null, label: positionLabel(hit.listed, store.accountCurrency()) };
    }
    setText(el('ob-holding'), barHoldingText(held, working.orders, store.decimalsFor(sym, [held?.average])));
  }

  return {
    symbol,
    // The field's text as typed, trimmed: what a look-up asks for.
    symbolText: () => el('ob-symbol').value.trim(),
    blurSymbol: () => el('ob-symbol').blur(),
    get side() {
      return side;
    },
    // Called whenever a failure is shown.
    set onError(fn) {
      onError = fn;
    },
    setStatus,
    get symbolShown() {
      return shownSymbol;
    },
    get borrowShown() {
      return el('ob-borrow').textContent;
    },
    setSide(s) {
      side = s;
      el('ob-buy').classList.toggle('active', s === 'BUY');
      el('ob-sell').classList.toggle('active', s === 'SELL');
    },
    // Only the bar's symbol's own quote fills the field, on the instrument's tick and in its decimals.
    autoFillPrice(s) {
      const sym = symbol();
      if (!sym) return;
      const q = store.quoteOf(sym);
      const base = autoFillBase(q, s);
      if (base === null) return;
      el('ob-price').value = roundToTick(base, store.tickOf(sym)).toFixed(store.decimalsFor(sym, [q.bid, q.ask, q.last]));
      priceSymbol = sym;
    },
    // Selected, so that typing replaces the symbol instead of adding to it.
    focusSymbol() {
      el('ob-symbol').focus();
      el('ob-symbol').select();
    },
    // The field's text changed: a price belongs to the symbol it was set for, and what was shown for the
    // previous text does not describe the new one.
    symbolEdited() {
      const sym = symbol();
      if (sym !== priceSymbol) {
        el('ob-price').value = '';
        priceSymbol = sym;
      }
      if (sym !== shownSymbol) clearSymbolDisplay();
    },
    // What a look-up found for the bar's symbol: r is the search result or null.
    showLookup(sym, r) {
      if (r) {
        shownSymbol = sym;
        el('ob-symbol-name').textContent = r.description || sym;
        if (r.borrow_status) setBorrowBadge(r.borrow_status);
        else clearBorrowBadge();
        drawQuote(sym);
      } else {
        shownSymbol = null;
        el('ob-symbol-name').textContent = '';
        clearBorrowBadge();
      }
    },
    lookupFailed() {
      el('ob-symbol-name').textContent = '';
    },
    clearSymbolDisplay,
    clearQuote,
    // The price field's look and state follow the order type, from the first paint on.
    typeChanged() {
      const limit = el('ob-type').value === 'LIMIT';
      el('ob-price').disabled = !limit;
      el('ob-price').style.opacity = limit ? '1' : '0.4';
    },
    fields: () => ({ symbol: symbol(), side, orderType: el('ob-type').value, tif: el('ob-tif').value, qtyText: el('ob-qty').value,
      priceText: el('ob-price').value }),
    get qtyText() {
      return el('ob-qty').value;
    },
    setQuantity(n) {
      el('ob-qty').value = String(n);
    },
    setSending(on) {
      el('ob-send').disabled = on;
    },

    // The quote's age beside the quote line (refreshed by a timer): one text node, nothing else is redrawn.
    // ageS: seconds or null (no age to show); stale: past the limit.
    showQuoteAge(ageS, stale) {
      const box = el('ob-quote-age');
      const text = ageS === null ? '' : quoteAgeText(ageS);
      if (box.textContent !== text) box.textContent = text;
      if (el('ob-quote').classList.contains('quote-stale') !== stale) {
        el('ob-quote').classList.toggle('quote-stale', stale);
        box.classList.toggle('quote-stale', stale);
      }
    },
    get quoteShown() {
      return el('ob-quote').childElementCount > 0;
    },

    showArmed(text, timeoutS) {
      const bar = el('ob-armed');
      bar.textContent = text;
      bar.style.setProperty('--arm-s', `${timeoutS}s`);
      bar.hidden = false;
      el('order-bar').classList.add('armed');
    },
    hideArmed() {
      el('ob-armed').hidden = true;
      el('ob-armed').textContent = '';
      el('ob-armed-drift').hidden = true;
      el('ob-armed-drift').textContent = '';
      el('order-bar').classList.remove('armed');
    },
    // How far the market has moved from the armed price, below the armed line.
    showArmDrift(text) {
      const box = el('ob-armed-drift');
      if (box.textContent !== text) box.textContent = text;
      box.hidden = text === '';
    },

    showLiveConfirm(text) {
      el('live-confirm-text').textContent = text;
      el('live-confirm').style.display = '';
      el('live-confirm-send').focus();
    },
    hideLiveConfirm() {
      el('live-confirm').style.display = 'none';
      if (document.activeElement && el('live-confirm').contains(document.activeElement)) document.activeElement.blur();
    },

    // What the frame draws of the bar: the quote line when the symbol's quote changed (or the line was drawn
    // for another symbol), the borrow mark and the prices in the instrument's precision when the instruments
    // changed, and the holding line.
    draw(ch) {
      const sym = symbol();
      if (sym && store.quoteOf(sym) && (quoteSymbol !== sym || ch.symbols.has(sym))) drawQuote(sym);
      if (ch.instruments && sym) {
        const st = store.state;
        const mark = borrowFromInstruments(st && st.instruments, sym);
        if (mark) setBorrowBadge(mark);
        // The precision may have come with the instrument: the quote line is drawn again in it.
        if (store.quoteOf(sym)) drawQuote(sym);
      }
      drawHolding(sym, ch.all || ch.orders);
    },
    // The connection ended: nothing of it stays in the bar.
    clear() {
      setText(el('ob-holding'), '');
    },
  };
}
