// The positions and orders tables. Rows are kept per key: a row is built again only when the store names it as
// changed, and moved only when the order changed, so a busy account redraws the one row a fill touched instead
// of the whole table. Long tables lay out only the rows in view and a margin: a padding row above and below
// stands for the rest.
import { $, el, cell, setText, signColor } from './dom.js';
import { fmtNum, fmtPnl, realisedText } from '../rules/format.js';
import { fmtPrice, isNum } from '../rules/prices.js';
import { rejectReason } from '../rules/orders.js';
import { isFinalStatus, orderKey, orderTimeText } from '../store/history.js';
import { positionCloseName, positionFigures, positionLabel, quoteSymbol } from '../store/positions.js';
import { latencyText, staleRefusal } from '../store/health.js';

// A row of a connection that dropped keeps its button, which refuses with a text instead of acting.
function markStale(btn, action) {
  btn.setAttribute('aria-disabled', 'true');
  btn.dataset.stale = staleRefusal(action);
  btn.title = btn.dataset.stale;
}

// Tables up to this many rows are laid out whole; longer ones lay out the rows in view and this margin.
export const WHOLE_TABLE_ROWS = 400;
export const WINDOW_MARGIN_ROWS = 40;

// The rows [start, end) to lay out of a table of `count` rows, scrolled by `scrollTop` px (measured from the
// first row) in a view `viewHeight` px high with rows `rowHeight` px high.
export function tableWindow(count, scrollTop, viewHeight, rowHeight) {
  if (count <= WHOLE_TABLE_ROWS || !(rowHeight > 0)) return { start: 0, end: count };
  const first = Math.max(0, Math.floor(Math.max(0, scrollTop) / rowHeight));
  const shown = Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1;
  const start = Math.max(0, Math.min(first, count - shown) - WINDOW_MARGIN_ROWS);
  const end = Math.min(count, first + shown + WINDOW_MARGIN_ROWS);
  return { start, end };
}

// The rows are a fixed height (one line of text), measured once from a drawn row.
const DEFAULT_ROW_PX = 22;

function tableView(name, requestDraw) {
  const body = $(`${name}-body`);
  const wrap = body.closest('.table-wrap');
  const v = { body, wrap, head: body.parentElement.tHead, padTop: $(`${name}-pad-top`), padBottom: $(`${name}-pad-bottom`),
    rowHeight: null, headHeight: 0, scrollTop: 0, viewHeight: 0, count: 0, start: 0, end: 0, pads: [0, 0], moved: false };
  const windowed = () => v.count > WHOLE_TABLE_ROWS;
  wrap.addEventListener('scroll', () => {
    v.scrollTop = wrap.scrollTop;
    if (!windowed()) return;
    v.moved = true;
    requestDraw();
  }, { passive: true });
  new ResizeObserver(() => {
    v.viewHeight = wrap.clientHeight;
    if (!windowed()) return;
    v.moved = true;
    requestDraw();
  }).observe(wrap);
  v.requestDraw = requestDraw;
  return v;
}

// The rows of the list to lay out now: [start, end).
function viewRange(v, count) {
  v.count = count;
  v.moved = false;
  const r = tableWindow(count, v.scrollTop - v.headHeight, v.viewHeight, v.rowHeight ?? DEFAULT_ROW_PX);
  v.start = r.start;
  v.end = r.end;
  return r;
}

// Runs a redraw of a table's rows; when it removed the row that held the focus (its row scrolled out of the
// rows laid out), the focus goes to the table's scroll box, so the keys that were scrolling it go on doing so.
function keepingFocus(v, redraw) {
  const had = document.activeElement;
  const inside = had && had !== document.body && v.body.contains(had);
  redraw();
  if (inside && !v.body.contains(had)) v.wrap.focus({ preventScroll: true });
}

function setPad(pad, px) {
  const hide = !(px > 0);
  if (pad.hidden !== hide) pad.hidden = hide;
  if (!hide) pad.rows[0].cells[0].style.height = `${px}px`;
}

// After the rows are in place: the padding of the rows left out, and the row height once there is a row to
// measure (a long table drawn before that is drawn again with the measured height).
function placePads(v) {
  if (v.count > WHOLE_TABLE_ROWS && v.rowHeight === null && v.body.firstChild) {
    const h = v.body.firstChild.getBoundingClientRect().height;
    if (h > 0) {
      v.rowHeight = h;
      v.headHeight = v.head ? v.head.getBoundingClientRect().height : 0;
      v.moved = true;
      v.requestDraw();
    }
  }
  const rh = v.rowHeight ?? DEFAULT_ROW_PX;
  const top = v.start * rh;
  const bottom = (v.count - v.end) * rh;
  if (v.pads[0] !== top) setPad(v.padTop, top);
  if (v.pads[1] !== bottom) setPad(v.padBottom, bottom);
  v.pads = [top, bottom];
}

// Puts the rows of `keys` (with their `items`) into `body` in that order. `rows` maps key -> { tr, item, tint };
// a row is built again when it is new or `rebuild(key)` says its data changed. Rows no longer listed go
// first, so a window that slides by a few rows removes and adds only those. tintOf(i) says whether the i-th
// row carries the row tint; the class is set only on rows whose tint changed.
function syncRows(body, rows, keys, items, rebuild, build, tintOf) {
  const next = new Map();
  for (let i = 0; i < keys.length; i += 1) {
    const key = keys[i];
    const item = items[i];
    let row = rows.get(key);
    if (!row || rebuild(key)) row = { tr: build(item), item, tint: undefined };
    row.item = item;
    const tint = tintOf(i);
    if (row.tint !== tint) {
      row.tr.classList.toggle('even', tint);
      row.tint = tint;
    }
    next.set(key, row);
  }
  for (const [key, row] of rows) {
    if (next.get(key) !== row) row.tr.remove();
  }
  let cursor = body.firstChild;
  for (const row of next.values()) {
    if (row.tr === cursor) {
      cursor = cursor.nextSibling;
    } else {
      body.insertBefore(row.tr, cursor);
    }
  }
  // Anything left after the cursor is not one of ours.
  while (cursor) {
    const stale = cursor;
    cursor = cursor.nextSibling;
    stale.remove();
  }
  rows.clear();
  for (const [key, row] of next) rows.set(key, row);
}

function timeOfDay(text) {
  if (!text) return '--';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '--' : d.toLocaleTimeString();
}

const ALL = () => true;

export function createTables(store, requestDraw) {
  const positionsView = tableView('positions', requestDraw);
  const ordersView = tableView('orders', requestDraw);
  const positionRows = new Map();
  const orderRows = new Map();
  // Orders whose row flashes for a fill: key -> the timer that ends it (a row rebuilt meanwhile keeps it).
  const flashing = new Map();
  const FLASH_MS = 1200;

  // A contract listed under another's symbol (an option under its underlying) has quotes of its own.
  const positionQuote = (p) => {
    const sym = quoteSymbol(p);
    return store.quoteOf(sym) ?? store.quoteOf(sym.toUpperCase());
  };

  // How the position's figures are computed for the broker in use: TWS's average cost of a derivative
  // includes its multiplier.
  const figuresOf = (p, quote = positionQuote(p)) => positionFigures(p, quote,
    { multiplier: store.multiplierOf(quoteSymbol(p)), costIncludesMultiplier: store.broker === 'ibkr' });

  function positionRow(p) {
    const tr = document.createElement('tr');
    const qty = isNum(p.quantity) ? p.quantity : 0;
    tr.appendChild(cell(positionLabel(p, store.accountCurrency())));
    const qtyCell = cell(qty.toFixed(1), 'num');
    qtyCell.style.color = signColor(qty);
    tr.appendChild(qtyCell);
    tr.appendChild(cell(fmtNum(p.cost), 'num'));
    tr.appendChild(cell(fmtPrice(p.costBasis, store.decimalsFor(p.symbol, [p.costBasis])), 'num'));
    const action = cell('', 'action');
    if (qty !== 0) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = 'Close';
      // The close names this very position (its position code), not whichever position carries the symbol.
      btn.dataset.symbol = positionCloseName(p);
      if (store.stale) markStale(btn, `closing ${positionLabel(p, store.accountCurrency())}`);
      action.appendChild(btn);
    }
    tr.appendChild(action);
    // Last, market value and unrealised profit and loss: filled from the quotes (drawFigures).
    for (let i = 0; i < 3; i += 1) tr.appendChild(cell('--', 'num live'));
    return tr;
  }

  // The live cells of the position rows laid out, written only where their text changed: every row, or (with
  // `symbols`) the rows whose quote is among the symbols that changed.
  function drawFigures(symbols = null) {
    for (const row of positionRows.values()) {
      const p = row.item;
      if (symbols !== null) {
        const sym = quoteSymbol(p);
        if (!symbols.has(sym) && !symbols.has(sym.toUpperCase())) continue;
      }
      const f = figuresOf(p);
      const texts = [fmtPrice(f.last, store.decimalsFor(quoteSymbol(p), [f.last])), fmtNum(f.value), fmtPnl(f.pnl)];
      const cells = row.tr.cells;
      const n = cells.length;
      for (let i = 0; i < 3; i += 1) setText(cells[n - 3 + i], texts[i]);
      const color = f.pnl === null ? '' : signColor(f.pnl);
      if (cells[n - 1].style.color !== color) cells[n - 1].style.color = color;
    }
  }

  // Rows in order received; the tint on every second row from the top.
  function drawPositions(rebuild) {
    const { items, keys } = store.positionRows();
    setText(el('pos-count'), String(store.positionCount));
    const { start, end } = viewRange(positionsView, items.length);
    keepingFocus(positionsView, () => syncRows(el('positions-body'), positionRows, keys.slice(start, end), items.slice(start, end),
      rebuild, positionRow, (i) => (start + i) % 2 === 1));
    placePads(positionsView);
    drawFigures();
    el('positions-empty').style.display = items.length > 0 ? 'none' : '';
  }

  function orderRow(o) {
    const tr = document.createElement('tr');
    const final = isFinalStatus(o.status);
    const rejected = o.status === 'REJECTED';
    if (final) tr.className = rejected ? 'final rejected' : 'final';
    if (flashing.size > 0 && flashing.has(orderKey(o))) tr.classList.add('fill-flash');
    // How long the order took at each stage, for the orders sent from here.
    const latency = latencyText(store.latencyOf(o));
    if (latency) tr.title = latency;
    const d = store.decimalsFor(o.instrument, [o.limitPrice, o.averagePrice]);
    tr.appendChild(cell(o.instrument || '?'));
    const side = cell(o.side || '?', 'side');
    side.style.color = o.side === 'BUY' ? 'var(--positive)' : 'var(--negative)';
    tr.appendChild(side);
    tr.appendChild(cell(o.type || '?'));
    tr.appendChild(cell(Math.abs(isNum(o.quantity) ? o.quantity : 0).toFixed(1), 'num'));
    tr.appendChild(cell(fmtPrice(o.limitPrice, d), 'num'));
    // A rejected order shows no fill price, whatever the broker put there.
    tr.appendChild(cell(rejected ? '--' : fmtPrice(o.averagePrice, d), 'num'));
    const pnl = rejected ? null : store.pnlOf(o);
    const pnlCell = cell(fmtPnl(pnl), 'num pnl');
    if (pnl !== null) pnlCell.style.color = signColor(pnl);
    tr.appendChild(pnlCell);
    const reason = rejectReason(o);
    const status = cell(reason ? `${o.status || '?'}: ${reason}` : (o.status || '?'), rejected ? 'status rejected' : 'status');
    if (reason || rejected) status.title = reason ?? 'Rejected by the broker';
    tr.appendChild(status);
    tr.appendChild(cell(timeOfDay(orderTimeText(o))));
    const action = cell('', 'action');
    if (o.orderChainId !== null && o.orderChainId !== undefined && !final) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.dataset.chain = String(o.orderChainId);
      const inFlight = store.isCancelling(btn.dataset.chain);
      btn.textContent = inFlight ? 'Cancelling\u2026' : 'Cancel';
      btn.disabled = inFlight;
      if (store.stale) markStale(btn, `cancelling ${o.instrument || 'the order'}`);
      action.appendChild(btn);
    }
    tr.appendChild(action);
    return tr;
  }

  // Rows newest first. The tint counts from the oldest order, so a new order at the top leaves every row's tint
  // as it was.
  function drawOrders(rebuild) {
    const history = store.history;
    const keys = history.timeline.keys;
    const n = keys.length;
    const book = history.book;
    setText(el('ord-count'), String(n));
    setText(el('ord-realised'), n > 0 ? realisedText(book.realised, book.roundTrips) : '');
    const tone = n > 0 && book.realised !== 0 ? signColor(book.realised) : '';
    if (el('ord-realised').style.color !== tone) el('ord-realised').style.color = tone;
    const { start, end } = viewRange(ordersView, n);
    const shown = keys.slice(start, end);
    keepingFocus(ordersView, () => syncRows(el('orders-body'), orderRows, shown, shown.map((key) => history.orders.get(key)),
      rebuild, orderRow, (i) => (n - start - i) % 2 === 0));
    placePads(ordersView);
    el('orders-empty').style.display = n > 0 ? 'none' : '';
  }

  return {
    // Draws what the store says changed (and the rows a scroll brought into view).
    draw(ch) {
      const positionsChanged = ch.all || ch.positions || ch.allPositionRows || ch.positionRows.size > 0;
      if (positionsChanged || positionsView.moved) {
        drawPositions(ch.all || ch.allPositionRows ? ALL : (key) => ch.positionRows.has(key));
      } else if (ch.symbols.size > 0 && positionRows.size > 0) {
        drawFigures(ch.symbols);
      }
      if (ch.all || ch.orders || ordersView.moved) drawOrders(ch.all ? ALL : (key) => ch.orderRows.has(key));
    },
    // The connection ended: both tables empty, with their counts at 0 and their empty messages.
    clear() {
      el('positions-body').replaceChildren();
      el('orders-body').replaceChildren();
      positionRows.clear();
      orderRows.clear();
      for (const v of [positionsView, ordersView]) {
        v.count = 0;
        v.start = 0;
        v.end = 0;
        placePads(v);
      }
      el('ord-realised').textContent = '';
      el('pos-count').textContent = '0';
      el('ord-count').textContent = '0';
      el('positions-empty').style.display = '';
      el('orders-empty').style.display = '';
    },
    // The figures a position row shows, for the order bar's line about its symbol.
    figuresOf,
    // A fill: the order's row flashes briefly.
    flashOrder(key) {
      clearTimeout(flashing.get(key));
      const row = orderRows.get(key);
      if (row) {
        row.tr.classList.remove('fill-flash');
        void row.tr.offsetWidth;  // restarts the animation of a row that flashes again
        row.tr.classList.add('fill-flash');
      }
      flashing.set(key, setTimeout(() => {
        flashing.delete(key);
        const r = orderRows.get(key);
        if (r) r.tr.classList.remove('fill-flash');
      }, FLASH_MS));
    },
  };
}
