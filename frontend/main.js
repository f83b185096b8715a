import * as L from './logic.js';

const $ = (id) => document.getElementById(id);
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// ---------------------------------------------------------------------------------------------------------
// Bridge

function invoke(name, args = {}) {
  const bridge = window.ostrevan;
  if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('bridge unavailable');
  try {
    return Promise.resolve(bridge.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function listen(event, handler) {
  const bridge = window.ostrevan;
  if (!bridge || typeof bridge.listen !== 'function') {
    console.error('bridge unavailable: cannot listen to', event);
    return;
  }
  bridge.listen(event, (ev) => {
    try {
      handler(ev ? ev.payload : undefined);
    } catch (e) {
      console.error(`${event} handler failed`, e);
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Page-wide state

let connected = false;
let configModalOpen = false;
let currentBrokerLabel = 'Disconnected';
let splashOpen = false;
let hotkeyMap = new Map();
let updatePending = false;
const sessionOrders = new Map(); // order key -> latest Order under that key
const currentPrices = new Map();
// The newest snapshot's quote table. A busy stream replaces it with every event, so copying it into
// currentPrices waits for the frame, or for a newer table replacing one not yet copied; lookups read it
// first (quoteOf), so they are never late.
let latestPrices = null;
let pricesMerged = true;
let currentMetrics = null;
let cachedPositions = new Map();
let currentThemeIndex = 0;

let activeSide = 'BUY';
let accountIdsKey = null; // comma-joined ids the selector was last built from
// The broker of the connection, as the settings said when it was started: the dialog's unsaved choice is
// not the broker in use.
let brokerInUse = 'dxtrade';
// Accounts: the one the latest snapshot shows, the one the session history is kept for, and the one a
// switch chosen in the selector is waiting for (null when none is under way).
let dataAccountId = null;
let historyAccountId = null;
let switchTarget = null;
// The symbol the name line and the borrow badge were filled for by a look-up.
let shownSymbol = null;
// A page key that moved the focus into a field: its auto-repeats must not type into that field.
let heldFocusKey = null;

// Snapshot processing runs on every event; drawing runs at most once per animation frame from the latest
// snapshot. The "last seen" references and signatures below let both skip work whose inputs did not change.
let latestState = null;
let frameRequested = false;
let lastPositionsRef;
let lastOrdersRef;
let mergedContext = null;
let historyDirty = false;
// The history's keys in table order, kept as orders come (see L.HistoryTimeline), and the keys of the orders
// a snapshot changed since the last draw.
const timeline = new L.HistoryTimeline();
const touchedKeys = new Set();
// Bumped whenever the history's shown fields change: what is derived from the history is computed once per bump.
let historyVersion = 0;
let fifoPnl = new Map();
// First-in-first-out lots and results of the history: a change that only adds fills newer than all before it
// is added to it; any other change goes over the whole history again.
let fifoBook = new L.FifoBook();
let drawnQuote = null;
let instrumentsDirty = false;
let lastInstrumentsRef;
const drawn = { metricsRef: undefined, metricsSig: undefined, positionsRef: undefined, positionsSig: undefined,
  accountRef: undefined, accountsRef: undefined, status: undefined };

let stampTimer = null;

// Trading gates from the settings' safety table; null while every gate the page runs is off, so the hotkey
// path checks nothing more than that.
let gates = null;
// The safety table the settings dialog was filled from (null: the settings had none).
let safetyShown = null;
// When each symbol's quote arrived: symbol -> { quote, at } with at in performance.now() time.
const quoteSeen = new Map();
let quoteAgeTimer = null;
// The order a trading hotkey armed ({ key, o: the order, shown: what the line shows of it, send, timer }),
// and the order waiting for its live-account confirmation ({ shown, send }).
let armed = null;
let liveConfirm = null;

// Instruments by symbol (and upper-cased symbol): their tick and precision price the hotkeys and the figures.
let instrumentBySymbol = new Map();
// The action the order bar follows until its order is final: { desc, symbol, side, quantity, close, cancel,
// ref (the broker's reference from the confirmation), known (history keys at the send), key, shown }.
let followed = null;
// Cancels in flight: order chain id -> the timer that gives the button back if no final status comes.
const cancelling = new Map();
const CANCEL_WAIT_MS = 15000;
// The bar's symbol the price field belongs to: the field empties when the symbol changes.
let priceSymbol = '';

// ---------------------------------------------------------------------------------------------------------
// Elements

const el = {};
for (const id of ['connect-btn', 'status-dot', 'status-text', 'account-select', 'account-desc', 'm-equity', 'm-bp',
  'm-openpl', 'm-dayrpl', 'm-margin', 'order-bar', 'ob-symbol', 'ob-borrow', 'ob-symbol-name', 'ob-quote', 'ob-buy',
  'ob-sell', 'ob-type', 'ob-qty', 'ob-price', 'ob-tif', 'ob-send', 'ob-status', 'main-area', 'positions-section',
  'resize-handle', 'orders-section', 'pos-count', 'ord-count', 'positions-body', 'orders-body', 'positions-empty',
  'orders-empty', 'last-update', 'version-badge', 'hotkey-splash', 'splash-app', 'splash-trading', 'config-modal',
  'config-form', 'cfg-broker', 'cfg-url', 'cfg-user', 'cfg-pass', 'cfg-pass-toggle', 'cfg-account', 'cfg-gateway',
  'cfg-client-id', 'cfg-allow-live', 'cfg-cancel', 'cfg-dxtrade-fields', 'cfg-ibkr-fields', 'ob-quote-age', 'ob-armed',
  'live-badge', 'loss-lockout', 'live-confirm', 'live-confirm-text', 'live-confirm-send', 'live-confirm-cancel',
  'cfg-safety-error', 'ob-armed-drift', 'ob-holding', 'ord-realised']) {
  el[id] = $(id);
}

// The toolbar's status text; a failure is drawn in the warning colour.
const setStatus = (text, kind = L.statusKind(text)) => {
  const box = el['status-text'];
  box.textContent = text;
  box.classList.remove('warning');
  box.classList.toggle('st-error', kind === 'error');
};
// The connection's own status text (the state's `status`): anything but the plain words is a warning the
// trader must see (the broker lost its link, positions could not be refreshed, why the connection ended).
const plainStatus = (text) => !text || text === 'Connected' || text === 'Disconnected';
function showConnectionNote(text) {
  if (!connected) return;
  if (plainStatus(text)) {
    setStatus(currentBrokerLabel);
    return;
  }
  el['status-text'].textContent = text;
  el['status-text'].classList.remove('st-error');
  el['status-text'].classList.add('warning');
}

// The order bar's status; while the bar is hidden (not connected) a message also goes to the toolbar's
// status text, where the trader can see it. A text wraps rather than being cut; failures are in the warning
// colour; a text fades after a while (a failure stays longer) unless a newer one replaced it.
let statusFadeTimer = null;
let statusClearTimer = null;
const setObStatus = (text, kind = L.statusKind(text)) => {
  const box = el['ob-status'];
  clearTimeout(statusFadeTimer);
  clearTimeout(statusClearTimer);
  box.textContent = text;
  box.title = text;
  box.className = text ? `st-${kind}` : '';
  // A failure is the news: no later progress of an earlier order writes over it.
  if (kind === 'error') followed = null;
  if (text) {
    statusFadeTimer = setTimeout(() => {
      box.classList.add('fading');
      statusClearTimer = setTimeout(() => {
        box.textContent = '';
        box.title = '';
        box.className = '';
      }, 1000);
    }, L.STATUS_FADE_MS[kind] ?? L.STATUS_FADE_MS.info);
  }
  if (text && el['order-bar'].style.display === 'none') setStatus(text, kind);
};
const obSymbol = () => el['ob-symbol'].value.trim().toUpperCase();

const instrumentOf = (symbol) => (symbol ? instrumentBySymbol.get(symbol) ?? instrumentBySymbol.get(String(symbol).toUpperCase()) ?? null : null);
const tickOf = (symbol) => L.instrumentTick(instrumentOf(symbol));
const decimalsFor = (symbol, values) => L.priceDecimals(instrumentOf(symbol), values);

function indexInstruments(list) {
  instrumentsVersion += 1;
  const map = new Map();
  for (const inst of Array.isArray(list) ? list : []) {
    if (!inst || typeof inst.symbol !== 'string' || inst.symbol === '') continue;
    if (!map.has(inst.symbol)) map.set(inst.symbol, inst);
    const upper = inst.symbol.toUpperCase();
    if (!map.has(upper)) map.set(upper, inst);
  }
  instrumentBySymbol = map;
}

function cell(text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

const signColor = (v) => (v >= 0 ? 'var(--positive)' : 'var(--negative)');

// ---------------------------------------------------------------------------------------------------------
// Renderers

const METRIC_IDS = ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'];

function updateMetrics(m) {
  if (!m) {
    for (const id of METRIC_IDS) {
      el[id].textContent = '--';
      el[id].style.color = '';
    }
    return;
  }
  el['m-equity'].textContent = L.fmtNum(m.equity);
  el['m-bp'].textContent = L.fmtNum(m.stockBuyingPower);
  el['m-margin'].textContent = L.fmtNum(m.initialMargin);
  const openPl = isNum(m.openPl) ? m.openPl : 0;
  const dayRpl = isNum(m.dayClosedPl) ? m.dayClosedPl : 0;
  el['m-openpl'].textContent = L.fmtNum(openPl);
  el['m-openpl'].style.color = signColor(openPl);
  el['m-dayrpl'].textContent = L.fmtNum(dayRpl);
  el['m-dayrpl'].style.color = signColor(dayRpl);
}

// Table rows are kept per key: a row is built again only when what it shows changed, and moved only when the
// order changed, so a busy account redraws the one row a fill touched instead of the whole table. `rows` maps
// key -> {tr, sig, item, tint}; a key seen twice in one list gets a counter so both rows stay. Rows no longer
// listed go first, so a window that slides by a few rows removes and adds only those. tintOf(item, i) says
// whether the i-th item carries the row tint; the class is set only on rows whose tint changed.
function syncRows(body, rows, items, keyOf, sigOf, build, tintOf) {
  const next = new Map();
  let i = 0;
  for (const item of items) {
    let key = keyOf(item);
    if (next.has(key)) {
      let n = 2;
      while (next.has(`${key}\u0003${n}`)) n += 1;
      key = `${key}\u0003${n}`;
    }
    const sig = sigOf(item);
    let row = rows.get(key);
    if (!row || row.sig !== sig) row = { tr: build(item), sig, item, tint: undefined };
    row.item = item;
    const tint = tintOf(item, i);
    if (row.tint !== tint) {
      row.tr.classList.toggle('even', tint);
      row.tint = tint;
    }
    next.set(key, row);
    i += 1;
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

// ---------------------------------------------------------------------------------------------------------
// Long tables lay out only the rows in view and a margin: a padding row above and below stands for the rest.
// The rows are a fixed height (one line of text), measured once from a drawn row.

const DEFAULT_ROW_PX = 22;

function tableView(name) {
  const body = $(`${name}-body`);
  const wrap = body.closest('.table-wrap');
  const v = { body, wrap, head: body.parentElement.tHead, padTop: $(`${name}-pad-top`), padBottom: $(`${name}-pad-bottom`),
    rowHeight: null, headHeight: 0, scrollTop: 0, viewHeight: 0, count: 0, start: 0, end: 0, pads: [0, 0], moved: false };
  const windowed = () => v.count > L.WHOLE_TABLE_ROWS;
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
  return v;
}

// The rows of the list to lay out now: [start, end).
function viewRange(v, count) {
  v.count = count;
  v.moved = false;
  const r = L.tableWindow(count, v.scrollTop - v.headHeight, v.viewHeight, v.rowHeight ?? DEFAULT_ROW_PX);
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
  if (v.count > L.WHOLE_TABLE_ROWS && v.rowHeight === null && v.body.firstChild) {
    const h = v.body.firstChild.getBoundingClientRect().height;
    if (h > 0) {
      v.rowHeight = h;
      v.headHeight = v.head ? v.head.getBoundingClientRect().height : 0;
      v.moved = true;
      requestDraw();
    }
  }
  const rh = v.rowHeight ?? DEFAULT_ROW_PX;
  const top = v.start * rh;
  const bottom = (v.count - v.end) * rh;
  if (v.pads[0] !== top) setPad(v.padTop, top);
  if (v.pads[1] !== bottom) setPad(v.padBottom, bottom);
  v.pads = [top, bottom];
}

const positionRows = new Map();
const orderRows = new Map();
const positionsView = tableView('positions');
const ordersView = tableView('orders');
// The positions the table lists (the latest snapshot's, without holes).
let positionList = [];

const accountCurrency = () => {
  const acc = currentAccount();
  return acc && typeof acc.currency === 'string' ? acc.currency : null;
};

function positionRowSig(p) {
  return [L.positionLabel(p, accountCurrency()), L.positionCloseName(p), p.quantity, p.cost, p.costBasis,
    decimalsFor(p.symbol, [p.costBasis])].join('\u0001');
}

function positionRow(p) {
  const tr = document.createElement('tr');
  const qty = isNum(p.quantity) ? p.quantity : 0;
  tr.appendChild(cell(L.positionLabel(p, accountCurrency())));
  const qtyCell = cell(qty.toFixed(1), 'num');
  qtyCell.style.color = signColor(qty);
  tr.appendChild(qtyCell);
  tr.appendChild(cell(L.fmtNum(p.cost), 'num'));
  tr.appendChild(cell(L.fmtPrice(p.costBasis, decimalsFor(p.symbol, [p.costBasis])), 'num'));
  const action = cell('', 'action');
  if (qty !== 0) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Close';
    // The close names this very position (its position code), not whichever position carries the symbol.
    btn.dataset.symbol = L.positionCloseName(p);
    action.appendChild(btn);
  }
  tr.appendChild(action);
  // Last, market value and unrealised profit and loss: filled from the quotes (drawPositionFigures).
  for (let i = 0; i < 3; i += 1) tr.appendChild(cell('--', 'num live'));
  return tr;
}

// Rows in order received; the tint on every second row from the top.
function drawPositionRows() {
  const { start, end } = viewRange(positionsView, positionList.length);
  keepingFocus(positionsView, () => syncRows(el['positions-body'], positionRows, positionList.slice(start, end), L.positionCloseName,
    positionRowSig, positionRow, (p, i) => (start + i) % 2 === 1));
  placePads(positionsView);
  drawPositionFigures();
}

function updatePositions(positions) {
  positionList = (Array.isArray(positions) ? positions : []).filter((p) => p);
  setText(el['pos-count'], String(Array.isArray(positions) ? positions.length : 0));
  drawPositionRows();
  el['positions-empty'].style.display = positionList.length > 0 ? 'none' : '';
}

const setText = (node, text) => {
  if (node.textContent !== text) node.textContent = text;
};

const positionQuote = (p) => {
  const sym = L.positionSymbol(p);
  return quoteOf(sym) ?? quoteOf(sym.toUpperCase());
};

// How the position's figures are computed for the broker in use: TWS's average cost of a derivative
// includes its multiplier.
function figuresOf(p, quote = positionQuote(p)) {
  const inst = instrumentOf(L.positionSymbol(p));
  return L.positionFigures(p, quote, { multiplier: inst && isNum(inst.multiplier) ? inst.multiplier : null,
    costIncludesMultiplier: brokerInUse === 'ibkr' });
}

// The live cells of the position rows laid out, written only where their text changed. A row is looked at
// again only when its quote is another object than the one it was drawn from (the bridge replaces a symbol's
// quote object when the quote changes, within the same table object), or when `all` says so.
function drawPositionFigures(all = true) {
  for (const row of positionRows.values()) {
    const p = row.item;
    const quote = positionQuote(p);
    if (!all && row.quote === quote) continue;
    row.quote = quote;
    const f = figuresOf(p, quote);
    const texts = [L.fmtPrice(f.last, decimalsFor(p.symbol, [f.last])), L.fmtNum(f.value), L.fmtPnl(f.pnl)];
    const cells = row.tr.cells;
    const n = cells.length;
    for (let i = 0; i < 3; i += 1) setText(cells[n - 3 + i], texts[i]);
    const color = f.pnl === null ? '' : signColor(f.pnl);
    if (cells[n - 1].style.color !== color) cells[n - 1].style.color = color;
  }
}

function timeOfDay(text) {
  if (!text) return '--';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '--' : d.toLocaleTimeString();
}

// The part of an order row's signature its order object alone decides, kept per object (and instrument list):
// a frame looks at every row laid out, most of them unchanged.
const orderSigCache = new WeakMap();
let instrumentsVersion = 0;

function orderRowSig(o) {
  let c = orderSigCache.get(o);
  if (c === undefined || c.v !== instrumentsVersion) {
    c = { v: instrumentsVersion, sig: [o.instrument, o.side, o.type, o.quantity, o.limitPrice, o.averagePrice, o.status,
      L.orderTimeText(o), o.orderChainId, L.rejectReason(o), decimalsFor(o.instrument, [o.limitPrice, o.averagePrice])].join('\u0001') };
    orderSigCache.set(o, c);
  }
  const pnl = L.pnlForOrder(fifoPnl, o);
  const chain = o.orderChainId === null || o.orderChainId === undefined ? null : String(o.orderChainId);
  return `${c.sig}\u0001${pnl}\u0001${chain !== null && cancelling.has(chain)}`;
}

function orderRow(o) {
  const tr = document.createElement('tr');
  const final = L.isFinalStatus(o.status);
  const rejected = o.status === 'REJECTED';
  if (final) tr.className = rejected ? 'final rejected' : 'final';
  const d = decimalsFor(o.instrument, [o.limitPrice, o.averagePrice]);
  tr.appendChild(cell(o.instrument || '?'));
  const side = cell(o.side || '?', 'side');
  side.style.color = o.side === 'BUY' ? 'var(--positive)' : 'var(--negative)';
  tr.appendChild(side);
  tr.appendChild(cell(o.type || '?'));
  tr.appendChild(cell(Math.abs(isNum(o.quantity) ? o.quantity : 0).toFixed(1), 'num'));
  tr.appendChild(cell(L.fmtPrice(o.limitPrice, d), 'num'));
  // A rejected order shows no fill price, whatever the broker put there.
  tr.appendChild(cell(rejected ? '--' : L.fmtPrice(o.averagePrice, d), 'num'));
  const pnl = rejected ? null : L.pnlForOrder(fifoPnl, o);
  const pnlCell = cell(L.fmtPnl(pnl), 'num pnl');
  if (pnl !== null) pnlCell.style.color = signColor(pnl);
  tr.appendChild(pnlCell);
  const reason = L.rejectReason(o);
  const status = cell(reason ? `${o.status || '?'}: ${reason}` : (o.status || '?'), rejected ? 'status rejected' : 'status');
  if (reason || rejected) status.title = reason ?? 'Rejected by the broker';
  tr.appendChild(status);
  tr.appendChild(cell(timeOfDay(L.orderTimeText(o))));
  const action = cell('', 'action');
  if (o.orderChainId !== null && o.orderChainId !== undefined && !final) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.dataset.chain = String(o.orderChainId);
    const inFlight = cancelling.has(btn.dataset.chain);
    btn.textContent = inFlight ? 'Cancelling\u2026' : 'Cancel';
    btn.disabled = inFlight;
    action.appendChild(btn);
  }
  tr.appendChild(action);
  return tr;
}

// Rows newest first. The tint counts from the oldest order, so a new order at the top leaves every row's tint
// as it was.
function drawOrderRows() {
  const keys = timeline.keys;
  const n = keys.length;
  const { start, end } = viewRange(ordersView, n);
  const shown = [];
  for (let i = start; i < end; i += 1) shown.push(keys[i]);
  keepingFocus(ordersView, () => syncRows(el['orders-body'], orderRows, shown, (key) => key, (key) => orderRowSig(sessionOrders.get(key)),
    (key) => orderRow(sessionOrders.get(key)), (key, i) => (n - start - i) % 2 === 0));
  placePads(ordersView);
}

function updateOrders() {
  // A cancel in flight ends with its order: a final status gives the row its final look, without a button.
  for (const [chain, timer] of cancelling) {
    const o = sessionOrders.get(chain);
    if (o && L.isFinalStatus(o.status)) {
      clearTimeout(timer);
      cancelling.delete(chain);
    }
  }
  if (historyDirty) {
    const changed = [];
    for (const key of touchedKeys) {
      const o = sessionOrders.get(key);
      if (!o) continue;
      timeline.place(key, L.orderTimeText(o));
      changed.push(o);
    }
    touchedKeys.clear();
    // The order the bar follows may have moved on with this change.
    if (followed !== null) showFollow();
    if (!fifoBook.addNewer(changed)) fifoBook = L.fifoOfTimeline(timeline.keys, sessionOrders);
    fifoPnl = fifoBook.pnl;
    historyDirty = false;
    historyVersion += 1;
  }
  const n = timeline.size;
  setText(el['ord-count'], String(n));
  setText(el['ord-realised'], n > 0 ? L.realisedText(fifoBook.realised, fifoBook.roundTrips) : '');
  const tone = n > 0 && fifoBook.realised !== 0 ? signColor(fifoBook.realised) : '';
  if (el['ord-realised'].style.color !== tone) el['ord-realised'].style.color = tone;
  drawOrderRows();
  el['orders-empty'].style.display = n > 0 ? 'none' : '';
}

function updateAccountInfo(acc) {
  if (!acc) return;
  el['account-desc'].textContent = L.accountDescription(acc);
}

function updateAccountSelect(accounts, current) {
  if (!Array.isArray(accounts) || accounts.length === 0) return;
  const sel = el['account-select'];
  const key = accounts.map((a) => a.id).join(',');
  if (key !== accountIdsKey) {
    const frag = document.createDocumentFragment();
    for (const a of accounts) {
      const opt = document.createElement('option');
      opt.value = a.id;
      opt.textContent = L.accountOptionLabel(a);
      frag.appendChild(opt);
    }
    sel.replaceChildren(frag);
    accountIdsKey = key;
  }
  if (current && sel.value !== current.id) sel.value = current.id;
}

function clearBorrowBadge() {
  el['ob-borrow'].textContent = '';
  el['ob-borrow'].className = '';
}

function setBorrowBadge(status) {
  el['ob-borrow'].textContent = status;
  el['ob-borrow'].className = status === 'ETB' ? 'etb' : 'htb';
}

function updateQuoteDisplay(symbol) {
  const box = el['ob-quote'];
  const q = quoteOf(symbol);
  drawnQuote = q || null;
  if (!q || (!isNum(q.bid) && !isNum(q.ask) && !isNum(q.last))) {
    box.replaceChildren();
    return;
  }
  const d = decimalsFor(symbol, [q.bid, q.ask, q.last]);
  const step = String(tickOf(symbol));
  if (el['ob-price'].step !== step) el['ob-price'].step = step;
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

// ---------------------------------------------------------------------------------------------------------
// Snapshots

function positionsSignature(positions) {
  return positions.map((p) => (p ? [L.positionSymbol(p), p.quantity, p.cost, p.costBasis, p.localSymbol, p.currency,
    L.positionCloseName(p)].join('\u0001') : '')).join('\u0002') + `\u0002${accountCurrency()}`;
}

const METRIC_FIELDS = ['equity', 'stockBuyingPower', 'initialMargin', 'openPl', 'dayClosedPl'];
const metricsSignature = (m) => (m ? METRIC_FIELDS.map((f) => m[f]).join('\u0001') : null);

// Everything that must see every snapshot: the caches the hotkeys read and the session history.
function absorbSnapshot(st) {
  // Figures absent (a switch to an account whose figures have not come yet): none, never the old account's.
  if (st.metrics !== undefined) currentMetrics = st.metrics || null;
  if (Array.isArray(st.positions) && st.positions !== lastPositionsRef) {
    cachedPositions = L.cachePositions(st.positions);
    lastPositionsRef = st.positions;
  }
  followAccount(st);
  mergeOrdersOf(st);
  if (st.prices && typeof st.prices === 'object' && st.prices !== latestPrices) {
    // Two snapshots inside one frame: keep the older one's quotes before it is replaced.
    mergePrices();
    latestPrices = st.prices;
    pricesMerged = false;
  }
  // The instrument list is long and rarely changes: look the borrow mark up again only when a new list came.
  if (Array.isArray(st.instruments) && st.instruments !== lastInstrumentsRef) {
    lastInstrumentsRef = st.instruments;
    instrumentsDirty = true;
    indexInstruments(st.instruments);
  }
  if (gates !== null && gates.maxQuoteAgeS !== null) stampQuotes(st.prices);
  latestState = st;
  requestDraw();
}

// The session history belongs to one account: the one the snapshots show, or the one chosen in the selector
// from the choice on. A snapshot of another account that nobody chose (a reconnection to another account)
// starts a new history. While a chosen switch waits for the broker's report, the snapshots still show the
// old account: its orders stay out.
function followAccount(st) {
  const acc = st.current_account && st.current_account.id !== undefined && st.current_account.id !== null
    ? String(st.current_account.id) : null;
  if (acc !== dataAccountId) {
    lastOrdersRef = undefined;
    if (dataAccountId !== null) dropGatedOrders('Disarmed: account changed');
  }
  dataAccountId = acc;
  if (switchTarget !== null) {
    if (acc !== switchTarget) return;
    switchTarget = null;
  }
  if (acc === null || acc === historyAccountId) return;
  if (historyAccountId !== null) clearHistory();
  historyAccountId = acc;
}

// The shell keeps the session's orders whole (`session_orders`): a page that loaded late, reloaded or missed
// a message shows the same history as one that saw every snapshot. `orders` only when a shell sends none.
function mergeOrdersOf(st) {
  const orders = Array.isArray(st.session_orders) ? st.session_orders : Array.isArray(st.orders) ? st.orders : [];
  if (orders === lastOrdersRef) return;
  // The list merged before counts only when it was merged for the same accounts.
  const context = `${historyAccountId}\u0001${dataAccountId}`;
  const previous = context === mergedContext ? lastOrdersRef : null;
  if (L.mergeHistory(sessionOrders, orders, historyAccountId, dataAccountId, touchedKeys, previous)) historyDirty = true;
  lastOrdersRef = orders;
  mergedContext = context;
}

function requestDraw() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(drawFrame);
}

function drawFrame() {
  frameRequested = false;
  const st = latestState;
  if (!st) return;
  if (st.status !== drawn.status) {
    drawn.status = st.status;
    showConnectionNote(st.status);
  }
  if (st.metrics !== drawn.metricsRef) {
    drawn.metricsRef = st.metrics;
    const sig = metricsSignature(st.metrics);
    if (sig !== drawn.metricsSig) {
      drawn.metricsSig = sig;
      updateMetrics(st.metrics);
    }
  }
  const positions = Array.isArray(st.positions) ? st.positions : [];
  if (positions !== drawn.positionsRef) {
    drawn.positionsRef = positions;
    const sig = positionsSignature(positions);
    if (sig !== drawn.positionsSig) {
      drawn.positionsSig = sig;
      updatePositions(positions);
    }
  }
  if (historyDirty || el['orders-body'].dataset.drawn !== '1') {
    updateOrders();
    el['orders-body'].dataset.drawn = '1';
  } else if (ordersView.moved) {
    drawOrderRows();
  }
  if (positionsView.moved) drawPositionRows();
  if (st.current_account !== drawn.accountRef) {
    drawn.accountRef = st.current_account;
    updateAccountInfo(st.current_account);
    showLiveBadge();
  }
  if (st.accounts !== drawn.accountsRef || (st.current_account && el['account-select'].value !== st.current_account.id)) {
    drawn.accountsRef = st.accounts;
    updateAccountSelect(st.accounts, st.current_account);
  }
  const sym = obSymbol();
  mergePrices();
  if (sym) {
    const q = quoteOf(sym);
    if (q && q !== drawnQuote) updateQuoteDisplay(sym);
  }
  if (positionRows.size > 0) drawPositionFigures(false);
  drawHolding(sym, positions);
  if (instrumentsDirty) {
    instrumentsDirty = false;
    if (sym) {
      const mark = L.borrowFromInstruments(st.instruments, sym);
      if (mark) setBorrowBadge(mark);
      // The precision may have come with the instrument: the quote line is drawn again in it.
      if (quoteOf(sym)) updateQuoteDisplay(sym);
    }
    // So are the tables' prices.
    updatePositions(positions);
    updateOrders();
  }
  if (armed !== null) showArmDrift();
}

// What the order bar's holding line was drawn from: { sym, version (of the history), working }.
let holdingWorking = { sym: null, version: -1, working: [] };

// The order bar's line about its symbol: the position held (with its unrealised profit and loss) and the
// working orders. The working orders are looked up again only when the history or the symbol changed.
function drawHolding(sym, positions) {
  if (!sym) {
    setText(el['ob-holding'], '');
    return;
  }
  if (holdingWorking.sym !== sym || holdingWorking.version !== historyVersion) {
    holdingWorking = { sym, version: historyVersion, working: L.workingOrdersOf(timeline.keys, sessionOrders, sym) };
  }
  const hit = L.barPosition(positions, sym);
  let held = null;
  if (hit && hit.position) {
    const p = hit.position;
    const f = figuresOf(p);
    const inst = instrumentOf(p.symbol);
    const m = inst && isNum(inst.multiplier) && inst.multiplier > 0 ? inst.multiplier : 1;
    const average = isNum(p.costBasis) ? (brokerInUse === 'ibkr' ? p.costBasis / m : p.costBasis) : null;
    held = { quantity: p.quantity, average, pnl: f.pnl };
  } else if (hit && hit.listed) {
    held = { quantity: hit.listed.quantity, average: null, pnl: null, label: L.positionLabel(hit.listed, accountCurrency()) };
  }
  setText(el['ob-holding'], L.barHoldingText(held, holdingWorking.working, decimalsFor(sym, [held?.average])));
}

function quoteOf(symbol) {
  if (latestPrices && Object.prototype.hasOwnProperty.call(latestPrices, symbol)) return latestPrices[symbol];
  return currentPrices.get(symbol);
}

// Symbols missing from a newer snapshot keep their last quote.
function mergePrices() {
  if (pricesMerged || !latestPrices) return;
  for (const s in latestPrices) currentPrices.set(s, latestPrices[s]);
  pricesMerged = true;
}

// Quotes of an ended connection, or from before an account switch, must not price an order: the caches and
// the quote line are emptied and fill again from the next connection's snapshots.
function forgetQuotes() {
  currentPrices.clear();
  latestPrices = null;
  pricesMerged = true;
  drawnQuote = null;
  el['ob-quote'].replaceChildren();
  quoteSeen.clear();
  dropGatedOrders('Disarmed');
  forgetFollowed();
}

// What the order bar follows, and the cancels in flight, belong to the connection and account they were made on.
function forgetFollowed() {
  followed = null;
  for (const timer of cancelling.values()) clearTimeout(timer);
  cancelling.clear();
}

// Forget what was drawn so the next snapshot draws everything again.
function forgetDrawn() {
  for (const k of Object.keys(drawn)) drawn[k] = undefined;
  delete el['orders-body'].dataset.drawn;
  lastPositionsRef = undefined;
  lastOrdersRef = undefined;
  lastInstrumentsRef = undefined;
}

function scheduleStamp() {
  if (updatePending) return;
  updatePending = true;
  stampTimer = setTimeout(() => {
    stampTimer = null;
    updatePending = false;
    el['last-update'].textContent = `Updated: ${new Date().toLocaleTimeString()}`;
  }, 1000);
}

function onStateUpdate(payload) {
  const st = payload && payload.state;
  if (!st) return;
  absorbSnapshot(st);
  scheduleStamp();
}

function clearHistory() {
  sessionOrders.clear();
  timeline.clear();
  touchedKeys.clear();
  fifoPnl = new Map();
  fifoBook = new L.FifoBook();
  historyDirty = true;
  lastOrdersRef = undefined;
  updateOrders();
}

function showConnectedLook() {
  el['status-dot'].className = connected ? 'connected' : 'disconnected';
  currentBrokerLabel = connected ? L.brokerLabel(brokerInUse) : 'Disconnected';
  setStatus(currentBrokerLabel);
  el['connect-btn'].textContent = connected ? 'Disconnect' : 'Connect';
  el['connect-btn'].className = connected ? 'connected' : '';
  el['order-bar'].style.display = connected ? '' : 'none';
  el['account-select'].style.display = connected ? '' : 'none';
  if (connected && latestState) showConnectionNote(latestState.status);
}

function onConnectionStatus(payload) {
  if (!payload) return;
  connected = payload.connected === true;
  showConnectedLook();
  showLiveBadge();
  el['connect-btn'].disabled = false;
  if (connected) {
    // The new connection (or account) knows nothing of the bar's symbol yet: look it up again, which
    // subscribes its quotes.
    const q = el['ob-symbol'].value.trim();
    if (q) lookupSymbol(q);
    return;
  }
  // Why the connection ended, when the broker said: it stays in view.
  const reason = latestState && !plainStatus(latestState.status) ? latestState.status : null;
  if (reason) {
    el['status-text'].textContent = `Disconnected \u2014 ${reason}`;
    el['status-text'].classList.add('warning');
  }
  // A snapshot still waiting for its frame belongs to the session that just ended.
  latestState = null;
  switchTarget = null;
  forgetQuotes();
  if (stampTimer !== null) {
    clearTimeout(stampTimer);
    stampTimer = null;
    updatePending = false;
  }
  setObStatus('');
  el['account-select'].replaceChildren();
  accountIdsKey = null;
  el['account-desc'].textContent = '';
  updateMetrics(null);
  el['positions-body'].replaceChildren();
  el['orders-body'].replaceChildren();
  positionRows.clear();
  orderRows.clear();
  positionList = [];
  for (const v of [positionsView, ordersView]) {
    v.count = 0;
    v.start = 0;
    v.end = 0;
    placePads(v);
  }
  el['ord-realised'].textContent = '';
  el['ob-holding'].textContent = '';
  el['pos-count'].textContent = '0';
  el['ord-count'].textContent = '0';
  el['positions-empty'].style.display = '';
  el['orders-empty'].style.display = '';
  el['last-update'].textContent = '--';
  forgetDrawn();
}

// ---------------------------------------------------------------------------------------------------------
// Hotkeys, splash, themes

async function loadHotkeys() {
  try {
    hotkeyMap = L.buildHotkeyMap(await invoke('get_hotkeys'));
  } catch (e) {
    // A failed reload must not leave the previous bindings trading.
    hotkeyMap = new Map();
    console.error('get_hotkeys failed:', L.errorText(e));
  }
}

function splashRow(key, action) {
  const row = document.createElement('div');
  row.className = 'splash-row';
  const k = document.createElement('span');
  k.className = 'splash-key';
  k.textContent = key;
  const a = document.createElement('span');
  a.className = 'splash-action';
  a.textContent = action;
  row.append(k, a);
  return row;
}

function fillSplash() {
  el['splash-app'].replaceChildren(...L.APP_KEYS.map(([k, a]) => splashRow(k, a)));
  if (hotkeyMap.size === 0) {
    const none = document.createElement('div');
    none.className = 'splash-row splash-action';
    none.textContent = 'No hotkeys configured';
    el['splash-trading'].replaceChildren(none);
  } else {
    el['splash-trading'].replaceChildren(...Array.from(hotkeyMap.values(), (b) => splashRow(b.key, L.hotkeyLabel(b))));
  }
}

let splashCloseTimer = null;
let splashArmTimer = null;
let splashHideTimer = null;
let splashKeyListener = null;

function disarmSplashKey() {
  if (splashKeyListener) {
    window.removeEventListener('keydown', splashKeyListener, true);
    splashKeyListener = null;
  }
}

function showSplash() {
  fillSplash();
  // A reopen right after a close must not be hidden by the previous close's fade-out.
  clearTimeout(splashHideTimer);
  clearTimeout(splashCloseTimer);
  clearTimeout(splashArmTimer);
  disarmSplashKey();
  const overlay = el['hotkey-splash'];
  overlay.classList.remove('closing');
  const panel = overlay.querySelector('.splash-panel');
  panel.style.animation = 'none';
  overlay.style.display = '';
  void panel.offsetWidth; // restarts the fade-in
  panel.style.animation = '';
  splashOpen = true;
  splashCloseTimer = setTimeout(dismissSplash, 4000);
  splashArmTimer = setTimeout(() => {
    splashArmTimer = null;
    if (!splashOpen) return;
    splashKeyListener = (e) => {
      // The dismissing key does nothing else: capture phase, propagation stopped.
      e.preventDefault();
      e.stopPropagation();
      clearTimeout(splashCloseTimer);
      dismissSplash();
    };
    window.addEventListener('keydown', splashKeyListener, true);
  }, 50);
}

function dismissSplash() {
  if (!splashOpen) return;
  splashOpen = false;
  clearTimeout(splashCloseTimer);
  clearTimeout(splashArmTimer);
  disarmSplashKey();
  const overlay = el['hotkey-splash'];
  overlay.classList.add('closing');
  splashHideTimer = setTimeout(() => {
    overlay.style.display = 'none';
    overlay.classList.remove('closing');
  }, 300);
}

function applyTheme(name) {
  if (!name || name === 'default') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', name);
  currentThemeIndex = L.themeIndex(name);
}

function cycleTheme() {
  const next = L.THEMES[(currentThemeIndex + 1) % L.THEMES.length];
  applyTheme(next.name);
  invoke('save_theme', { theme: next.name }).catch((e) => console.error('save_theme failed:', L.errorText(e)));
  setObStatus(`Theme: ${next.label}`);
}

// ---------------------------------------------------------------------------------------------------------
// Order bar

function setSide(side) {
  activeSide = side;
  el['ob-buy'].classList.toggle('active', side === 'BUY');
  el['ob-sell'].classList.toggle('active', side === 'SELL');
}

// Only the bar's symbol's own quote fills the field, on the instrument's tick and in its decimals.
function autoFillPrice(side) {
  const sym = obSymbol();
  if (!sym) return;
  const q = quoteOf(sym);
  const base = L.autoFillBase(q, side);
  if (base === null) return;
  el['ob-price'].value = L.roundToTick(base, tickOf(sym)).toFixed(decimalsFor(sym, [q.bid, q.ask, q.last]));
  priceSymbol = sym;
}

async function handlePlaceOrder() {
  const symbol = obSymbol();
  const orderType = el['ob-type'].value;
  const tif = el['ob-tif'].value;
  const quantity = parseFloat(el['ob-qty'].value);
  if (!symbol) return setObStatus('Enter symbol');
  if (!(quantity > 0)) return setObStatus('Enter quantity');
  let price = null;
  if (orderType === 'LIMIT') {
    price = parseFloat(el['ob-price'].value);
    if (!(price > 0)) return setObStatus('Enter price');
    const offTick = L.offTickText(price, instrumentOf(symbol), symbol);
    if (offTick) return setObStatus(offTick, 'error');
  }
  const args = { symbol, side: activeSide, orderType, quantity, price, tif };
  if (gates !== null && gates.confirmLive && liveAccountNow()) {
    return askLiveConfirm(describeOrder(symbol, activeSide, quantity, price), () => sendBarOrder(args));
  }
  return sendBarOrder(args);
}

async function sendBarOrder(args) {
  setObStatus('Sending...');
  el['ob-send'].disabled = true;
  const at = args.price === null ? ' MKT' : ` @ ${plain(args.price)}`;
  try {
    await sendFollowed('place_order', args, { desc: `${args.side} ${plain(args.quantity)} ${args.symbol}${at}`, symbol: args.symbol,
      side: args.side, quantity: args.quantity, close: null, sent: true });
  } finally {
    el['ob-send'].disabled = false;
  }
}

let lookupTimer = null;
let lookupSeq = 0;

async function lookupSymbol(query) {
  // Only the newest lookup may write: an older answer arriving late would label the wrong symbol.
  const seq = ++lookupSeq;
  try {
    const r = await invoke('search_symbol', { query });
    if (seq !== lookupSeq) return;
    if (r) {
      const sym = r.symbol || query.toUpperCase();
      // An order carries the field's text: a look-up that found another symbol (ap -> AAPL) must not
      // label the field with that symbol's name, badge or quote.
      if (sym !== obSymbol()) {
        clearSymbolDisplay();
        return;
      }
      shownSymbol = sym;
      el['ob-symbol-name'].textContent = r.description || sym;
      if (r.borrow_status) setBorrowBadge(r.borrow_status);
      else clearBorrowBadge();
      updateQuoteDisplay(sym);
      if (connected) invoke('subscribe_quotes', { symbols: [sym] }).catch(() => {});
    } else {
      shownSymbol = null;
      el['ob-symbol-name'].textContent = '';
      clearBorrowBadge();
    }
  } catch (e) {
    if (seq !== lookupSeq) return;
    el['ob-symbol-name'].textContent = '';
  }
}

function clearSymbolDisplay() {
  shownSymbol = null;
  el['ob-symbol-name'].textContent = '';
  clearBorrowBadge();
  drawnQuote = null;
  el['ob-quote'].replaceChildren();
}

function onSymbolInput() {
  clearTimeout(lookupTimer);
  lookupTimer = null;
  // A price belongs to the symbol it was set for: another symbol starts with an empty field.
  if (obSymbol() !== priceSymbol) {
    el['ob-price'].value = '';
    priceSymbol = obSymbol();
  }
  // What was shown for the previous text does not describe the new one.
  if (obSymbol() !== shownSymbol) clearSymbolDisplay();
  if (armed !== null && armed.o.symbol !== obSymbol()) disarm('Disarmed: symbol changed');
  // The holding line follows the symbol.
  requestDraw();
  const q = el['ob-symbol'].value.trim();
  if (!q) return;
  lookupTimer = setTimeout(() => {
    lookupTimer = null;
    lookupSymbol(q);
  }, 350);
}

// Enter confirms the symbol and hands the keys back to the page, so the next key is a hotkey, not a letter.
function onSymbolKeyDown(e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  const q = el['ob-symbol'].value.trim();
  if (q) lookupSymbol(q);
  el['ob-symbol'].blur();
}

// The price field's look and state follow the order type, from the first paint on.
function onTypeChange() {
  const limit = el['ob-type'].value === 'LIMIT';
  el['ob-price'].disabled = !limit;
  el['ob-price'].style.opacity = limit ? '1' : '0.4';
}

// ---------------------------------------------------------------------------------------------------------
// Trading actions

const plain = (n) => L.plainNum(n);

function fillQtyFromBP(fraction) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  const bp = currentMetrics ? currentMetrics.stockBuyingPower : null;
  const r = L.qtyFromBuyingPower(bp, fraction, quoteOf(symbol));
  if (r.error) return setObStatus(r.error);
  const stale = gates !== null ? staleQuote(symbol) : null;
  if (stale) return setObStatus(stale);
  el['ob-qty'].value = String(r.qty);
  setObStatus(`${Math.round(fraction * 100)}% BP = ${r.qty} shares @ $${r.price.toFixed(decimalsFor(symbol, [r.price]))}`);
}

function dispatchHotkey(binding) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  if (!connected) return setObStatus('Not connected');
  const action = binding.action;
  if (action === 'fill_half_bp') return fillQtyFromBP(0.5);
  if (action === 'fill_full_bp') return fillQtyFromBP(1.0);
  const o = hotkeyOrder(binding, symbol);
  if (o.status) return setObStatus(o.status);
  if (gates !== null) return gateHotkeyOrder(o, binding.key);
  return sendHotkeyOrder(o);
}

// The order a trading hotkey sends, built from the binding, the bar and the quote: the command and its
// arguments, the text shown while it goes, what the order bar follows once it went, and whether its price
// came from the quote; { status } when there is nothing to send. Prices are on the instrument's tick.
function hotkeyOrder(binding, symbol) {
  const action = binding.action;
  const tick = tickOf(symbol);
  switch (action) {
    case 'close_position':
    case 'close_half': {
      const fraction = action === 'close_position' ? 1.0 : 0.5;
      const labels = fraction === 1.0 ? ['Closing', 'Closed', 'close of'] : ['Closing half', 'Closed half', 'close of half'];
      // The symbol's own position, named by its position code; a contract listed under the symbol (an option
      // under its underlying) is closed from its own row, never priced from the symbol's quote.
      const target = L.barPosition(latestState ? latestState.positions : null, symbol);
      if (target && target.listed) {
        return { status: `No ${symbol} position of its own: close ${L.positionLabel(target.listed, accountCurrency())} from its row` };
      }
      const held = target ? target.position : null;
      const side = L.closingSide(held ? held.quantity : cachedPositions.get(symbol));
      const price = L.getLimitPrice(quoteOf(symbol), side, binding.price_offset, tick);
      const refused = L.nonPositivePriceText(price);
      if (refused) return { status: refused };
      const at = price !== null ? ` @ ${plain(price)}` : '';
      return { call: 'close_symbol_position', args: { symbol: held ? L.positionCloseName(held) : symbol, fraction, price }, symbol, side,
        quantity: null, price, fraction, priced: price !== null, offset: binding.price_offset,
        pending: `${labels[0]} ${symbol}${at}...`,
        follow: { desc: `${labels[2]} ${symbol}${at}`, symbol, side, quantity: null, close: labels[1] } };
    }
    case 'limit_buy':
    case 'limit_sell': {
      const buy = action === 'limit_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = L.hotkeyQuantity(binding, el['ob-qty'].value);
      if (!(quantity > 0)) return { status: 'No quantity' };
      const price = L.getLimitPrice(quoteOf(symbol), side, binding.price_offset, tick);
      if (price === null) return { status: 'No price data' };
      const refused = L.nonPositivePriceText(price);
      if (refused) return { status: refused };
      return { call: 'place_order', args: { symbol, side, orderType: 'LIMIT', quantity, price, tif: 'DAY' }, symbol, side, quantity, price,
        fraction: null, priced: true, offset: binding.price_offset,
        pending: `${buy ? 'Buying' : 'Selling'} ${plain(quantity)} ${symbol} @ ${plain(price)}...`,
        follow: { desc: `${side} ${plain(quantity)} ${symbol} @ ${plain(price)}`, symbol, side, quantity, close: null } };
    }
    case 'market_buy':
    case 'market_sell': {
      const buy = action === 'market_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = L.hotkeyQuantity(binding, el['ob-qty'].value);
      if (!(quantity > 0)) return { status: 'No quantity' };
      return { call: 'place_order', args: { symbol, side, orderType: 'MARKET', quantity, price: null, tif: 'DAY' }, symbol, side, quantity,
        price: null, fraction: null, priced: false, offset: null,
        pending: `${buy ? 'Buying' : 'Selling'} ${plain(quantity)} ${symbol}...`,
        follow: { desc: `${side} ${plain(quantity)} ${symbol} MKT`, symbol, side, quantity, close: null } };
    }
    default:
      return { status: `Unknown action: ${action}` };
  }
}

// Sends an order command and then follows what it became: "Placed …" once the broker took it, then the
// order's own progress from the state updates (working, partly filled, filled at its price, rejected with the
// broker's reason, cancelled). A fill is never claimed before one is seen. The call goes out in the same task
// as the caller: nothing is awaited before it.
async function sendFollowed(call, args, follow, errorPrefix = 'Error: ') {
  // The newest action owns the order bar.
  followed = null;
  const pending = invoke(call, args);
  // Orders already in the history are not this one.
  const known = new Set(sessionOrders.keys());
  try {
    const confirmation = await pending;
    startFollow({ ...follow, known, ref: L.orderRefOf(confirmation), notice: L.orderNotice(confirmation) });
    return true;
  } catch (e) {
    setObStatus(`${errorPrefix}${L.errorText(e)}`, 'error');
    return false;
  }
}

function startFollow(f) {
  followed = { cancel: false, key: null, shown: null, ...f };
  showFollow();
}

// Shows the followed action's progress when it changed; a final status ends the following.
function showFollow() {
  const f = followed;
  if (f === null) return;
  const hit = L.findFollowedOrder(sessionOrders, f);
  if (hit) f.key = hit[0];
  const p = L.orderProgress(f, hit ? hit[1] : null);
  if (p.text !== f.shown) {
    f.shown = p.text;
    setObStatus(p.text, p.kind);
  }
  if (p.final) followed = null;
}

async function sendHotkeyOrder(o) {
  setObStatus(o.pending);
  return sendFollowed(o.call, o.args, o.follow);
}

// The Close of a position row: that very position, named by its position code, on the side that reduces it,
// priced off its own contract's quote (none for a contract without one: the close goes at market).
async function closePositionRow(name) {
  const positions = latestState && Array.isArray(latestState.positions) ? latestState.positions : [];
  const p = positions.find((x) => x && L.positionCloseName(x) === name) ?? null;
  const symbol = p ? L.positionSymbol(p) : name;
  // The raw symbol first: a position whose symbol is not upper case would otherwise be closed on the wrong side's price.
  const qty = p && isNum(p.quantity) ? p.quantity : (cachedPositions.get(symbol) ?? cachedPositions.get(symbol.toUpperCase()));
  const side = L.closingSide(qty);
  const own = p && L.isListedUnder(p) ? p.localSymbol.trim() : symbol;
  const quoteSymbol = quoteOf(own) || !p || L.isListedUnder(p) ? own : own.toUpperCase();
  const price = L.getLimitPrice(quoteOf(quoteSymbol), side, 0.05, tickOf(quoteSymbol));
  const refused = L.nonPositivePriceText(price);
  if (refused) return setObStatus(`Close error: ${refused}`);
  const label = p ? L.positionLabel(p, accountCurrency()) : symbol;
  if (gates !== null) {
    const stale = price !== null ? staleQuote(quoteSymbol) : null;
    if (stale) return setObStatus(`Close error: ${stale}`);
    if (gates.confirmLive && liveAccountNow()) {
      return askLiveConfirm({ ...describeOrder(label, side, null, price), fraction: 1.0, positionQty: qty ?? 0 },
        () => sendRowClose(name, label, symbol, side, price));
    }
  }
  return sendRowClose(name, label, symbol, side, price);
}

async function sendRowClose(name, label, symbol, side, price) {
  const at = price !== null ? ` @ ${plain(price)}` : '';
  return sendFollowed('close_symbol_position', { symbol: name, fraction: 1.0, price },
    { desc: `close of ${label}${at}`, symbol: String(symbol).toUpperCase(), side, quantity: null, close: 'Closed' }, 'Close error: ');
}

// A cancel in flight disables its button ("Cancelling…") until the order's final status comes, or for a
// while when none comes, so the trader can try again; the order bar then follows the order to its end.
async function cancelOrder(orderChainId) {
  if (cancelling.has(orderChainId)) return;
  followed = null;
  const o = sessionOrders.get(orderChainId);
  const desc = o ? L.orderDescription(o) : `order ${orderChainId}`;
  cancelling.set(orderChainId, setTimeout(() => {
    cancelling.delete(orderChainId);
    updateOrders();
  }, CANCEL_WAIT_MS));
  updateOrders();
  setObStatus(`Cancelling ${desc}\u2026`);
  try {
    await invoke('cancel_order', { orderChainId });
    startFollow({ desc, symbol: o ? String(o.instrument ?? '').toUpperCase() : '', side: o ? o.side : null, quantity: null,
      close: null, cancel: true, key: orderChainId, shown: `Cancelling ${desc}\u2026` });
  } catch (e) {
    clearTimeout(cancelling.get(orderChainId));
    cancelling.delete(orderChainId);
    updateOrders();
    setObStatus(`Cancel error: ${L.errorText(e)}`);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Connection

async function handleConnect() {
  const btn = el['connect-btn'];
  btn.disabled = true;
  try {
    const cfg = await invoke('get_config');
    brokerInUse = (cfg && cfg.broker_type) || 'dxtrade';
    el['cfg-broker'].value = brokerInUse;
    setStatus(`Connecting to ${L.brokerLabel(brokerInUse)}\u2026`);
    await invoke('connect');
  } catch (e) {
    setStatus(`Error: ${L.errorText(e)}`);
    btn.disabled = false;
  }
}

async function handleDisconnect() {
  const btn = el['connect-btn'];
  btn.disabled = true;
  clearHistory();
  forgetQuotes();
  try {
    await invoke('disconnect');
  } catch (e) {
    setStatus(`Error: ${L.errorText(e)}`);
  }
  btn.disabled = false;
}

async function handleRefresh() {
  setStatus('Refreshing\u2026');
  try {
    await invoke('refresh');
    setStatus('Refreshed');
  } catch (e) {
    setStatus(`Refresh error: ${L.errorText(e)}`);
  }
}

async function onAccountChosen() {
  const sel = el['account-select'];
  const accountId = sel.value;
  clearHistory();
  forgetQuotes();
  switchTarget = accountId;
  historyAccountId = accountId;
  setStatus('Switching\u2026');
  try {
    await invoke('switch_account', { accountId });
  } catch (e) {
    // Nothing changed at the broker: the selector and the history go back to the account the data
    // belongs to.
    if (switchTarget === accountId) {
      switchTarget = null;
      historyAccountId = dataAccountId;
      lastOrdersRef = undefined;
      if (dataAccountId !== null) sel.value = dataAccountId;
      if (latestState) {
        mergeOrdersOf(latestState);
        requestDraw();
      }
    }
    setStatus(L.switchErrorText(e));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Settings dialog

function showBrokerGroup() {
  const dx = el['cfg-broker'].value === 'dxtrade';
  el['cfg-dxtrade-fields'].style.display = dx ? '' : 'none';
  el['cfg-ibkr-fields'].style.display = dx ? 'none' : '';
}

let configOpening = false;
// The stored password never reaches the page: get_config sends a stand-in, and the stand-in goes back
// unchanged (the backend then keeps the stored password) unless the trader types a new one. The field empties
// when it takes focus and shows the stand-in again when left empty.
let shownPassword = '';

async function openConfigModal() {
  if (configOpening) return;
  configOpening = true;
  try {
    const c = await invoke('get_config');
    const text = (v) => (typeof v === 'string' ? v : '');
    el['cfg-broker'].value = (c && c.broker_type) || 'dxtrade';
    el['cfg-url'].value = text(c && c.base_url);
    el['cfg-user'].value = text(c && c.username);
    shownPassword = text(c && c.password);
    el['cfg-pass'].value = shownPassword;
    el['cfg-gateway'].value = text(c && c.gateway_address);
    el['cfg-account'].value = text(c && c.account_id);
    el['cfg-client-id'].value = c && isNum(c.client_id) ? String(c.client_id) : '';
    el['cfg-allow-live'].checked = !!(c && c.allow_live === true);
    fillSafetyFields(c);
  } catch (e) {
    console.error('get_config failed:', L.errorText(e));
  } finally {
    configOpening = false;
  }
  showBrokerGroup();
  // A password shown at the last opening is hidden again.
  el['cfg-pass'].type = 'password';
  el['config-modal'].style.display = '';
  configModalOpen = true;
  // The first field of the group on show: a hidden field takes no focus, and Enter would not save.
  (el['cfg-broker'].value === 'dxtrade' ? el['cfg-url'] : el['cfg-gateway']).focus();
}

function closeConfigModal() {
  el['config-modal'].style.display = 'none';
  configModalOpen = false;
  el['cfg-pass'].type = 'password';
  el['cfg-pass'].value = '';  // a typed password does not stay in the page
  if (document.activeElement && el['config-modal'].contains(document.activeElement)) document.activeElement.blur();
}

async function onConfigSubmit(e) {
  e.preventDefault();
  const config = {
    broker_type: el['cfg-broker'].value,
    base_url: el['cfg-url'].value.trim(),
    username: el['cfg-user'].value.trim(),
    password: el['cfg-pass'].value === '' ? shownPassword : el['cfg-pass'].value,
    gateway_address: el['cfg-gateway'].value.trim(),
    client_id: L.parseClientId(el['cfg-client-id'].value),
    account_id: el['cfg-account'].value.trim(),
    allow_live: el['cfg-allow-live'].checked,
  };
  const safety = readSafetyFields();
  if (safety.error) {
    el['cfg-safety-error'].textContent = safety.error;
    return;
  }
  el['cfg-safety-error'].textContent = '';
  if (safety.safety) config.safety = safety.safety;
  try {
    await invoke('save_config', { config });
    setStatus('Config saved');
    closeConfigModal();
    reloadGates();
  } catch (err) {
    setStatus(`Save failed: ${L.errorText(err)}`);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Trading gates

// Learns the gates from a settings payload (start-up, after a save, on "hotkeys-updated").
function applyGates(cfg) {
  gates = L.safetyGates(cfg);
  const ageGate = gates !== null && gates.maxQuoteAgeS !== null;
  if (ageGate && quoteAgeTimer === null) {
    // Quotes already held count from now: their arrival was not recorded while the gate was off.
    stampQuotes(latestPrices);
    quoteAgeTimer = setInterval(showQuoteAge, 200);
  } else if (!ageGate && quoteAgeTimer !== null) {
    clearInterval(quoteAgeTimer);
    quoteAgeTimer = null;
  }
  showQuoteAge();
  if (gates === null || !gates.armThenSend) disarm(null);
  if (gates === null || !gates.confirmLive) closeLiveConfirm(null);
  showLiveBadge();
}

function reloadGates() {
  invoke('get_config').then(applyGates).catch((e) => console.error('get_config failed:', L.errorText(e)));
}

// A quote's age is measured from when the page received it, not from the quote's own time stamp: TWS ticks
// carry none, and a platform's clock is not this machine's. A quote resent unchanged is no new quote.
function stampQuotes(prices) {
  if (!prices || typeof prices !== 'object') return;
  const now = performance.now();
  for (const s in prices) {
    const q = prices[s];
    const seen = quoteSeen.get(s);
    if (seen === undefined) quoteSeen.set(s, { quote: q, at: now });
    else if (seen.quote !== q) {
      if (L.quoteChanged(seen.quote, q)) seen.at = now;
      seen.quote = q;
    }
  }
}

// Seconds since the symbol's quote arrived, or null without a quote.
function quoteAgeS(symbol) {
  const q = quoteOf(symbol);
  if (!q) return null;
  let seen = quoteSeen.get(symbol);
  if (seen === undefined || (seen.quote !== q && L.quoteChanged(seen.quote, q))) {
    seen = { quote: q, at: performance.now() };
    quoteSeen.set(symbol, seen);
  }
  return (performance.now() - seen.at) / 1000;
}

// The refusal text of a price-rule order for the symbol, or null when its quote is young enough.
function staleQuote(symbol) {
  if (gates === null || gates.maxQuoteAgeS === null) return null;
  return L.staleQuoteText(symbol, quoteAgeS(symbol), gates.maxQuoteAgeS);
}

// The age beside the quote line, refreshed by a timer: one text node, nothing else is redrawn.
function showQuoteAge() {
  const box = el['ob-quote-age'];
  const on = gates !== null && gates.maxQuoteAgeS !== null;
  const sym = obSymbol();
  const age = on && sym && el['ob-quote'].childElementCount > 0 ? quoteAgeS(sym) : null;
  const text = age === null ? '' : L.quoteAgeText(age);
  if (box.textContent !== text) box.textContent = text;
  const stale = age !== null && age > gates.maxQuoteAgeS;
  if (el['ob-quote'].classList.contains('quote-stale') !== stale) {
    el['ob-quote'].classList.toggle('quote-stale', stale);
    box.classList.toggle('quote-stale', stale);
  }
}

const currentAccount = () => (latestState ? latestState.current_account : null);
const liveAccountNow = () => connected && L.isLiveAccount(currentAccount());

function showLiveBadge() {
  el['live-badge'].hidden = !(gates !== null && gates.liveBanner && liveAccountNow());
}

function onLossLockout(payload) {
  const box = el['loss-lockout'];
  const locked = !!(payload && payload.locked === true);
  box.textContent = locked ? String(payload.text ?? 'Loss limit reached') : '';
  box.title = box.textContent;
  box.hidden = !locked;
}

function borrowOf(symbol) {
  if (symbol === shownSymbol && el['ob-borrow'].textContent) return el['ob-borrow'].textContent;
  return L.borrowFromInstruments(latestState && latestState.instruments, symbol);
}

// What the armed line and the live confirmation show of an order.
function describeOrder(symbol, side, quantity, price, fraction = null) {
  return { symbol, side, quantity, price, fraction, account: dataAccountId, live: L.isLiveAccount(currentAccount()),
    borrow: borrowOf(symbol), positionQty: cachedPositions.get(symbol) ?? 0 };
}

// A hotkey's order with a gate on: refused on a stale quote, armed, held for the live confirmation, or sent.
function gateHotkeyOrder(o, key) {
  const stale = o.priced ? staleQuote(o.symbol) : null;
  if (stale) return setObStatus(stale);
  const shown = () => describeOrder(o.symbol, o.side, o.quantity, o.price, o.fraction);
  if (gates.armThenSend) return arm(key, shown(), () => sendHotkeyOrder(o), o);
  if (gates.confirmLive && liveAccountNow()) return askLiveConfirm(shown(), () => sendHotkeyOrder(o));
  return sendHotkeyOrder(o);
}

function arm(key, shown, send, o) {
  disarm(null);
  const bar = el['ob-armed'];
  bar.textContent = L.armedText(shown);
  bar.style.setProperty('--arm-s', `${gates.armTimeoutS}s`);
  bar.hidden = false;
  el['order-bar'].classList.add('armed');
  setObStatus('');
  armed = { key, o, shown, send, timer: setTimeout(() => disarm('Armed order expired'), gates.armTimeoutS * 1000),
    ref: armReference(o) };
  showArmDrift();
}

// The price an armed order is measured against: its own price for one priced off the quote, else the side of
// the book it would trade against.
function armReference(o) {
  if (o.priced) return o.price;
  return L.autoFillBase(quoteOf(o.symbol), o.side);
}

// How far the market has moved from the armed price, below the armed line, redrawn with the quotes.
function showArmDrift() {
  const box = el['ob-armed-drift'];
  let text = '';
  if (armed !== null && isNum(armed.ref)) {
    const o = armed.o;
    const q = quoteOf(o.symbol);
    const now = o.priced ? L.getLimitPrice(q, o.side, o.offset, tickOf(o.symbol)) : L.autoFillBase(q, o.side);
    text = L.armDriftText(armed.ref, now, decimalsFor(o.symbol, q ? [q.bid, q.ask, q.last] : []), tickOf(o.symbol));
  }
  if (box.textContent !== text) box.textContent = text;
  box.hidden = text === '';
}

function disarm(status) {
  if (armed === null) return;
  clearTimeout(armed.timer);
  armed = null;
  el['ob-armed'].hidden = true;
  el['ob-armed'].textContent = '';
  el['ob-armed-drift'].hidden = true;
  el['ob-armed-drift'].textContent = '';
  el['order-bar'].classList.remove('armed');
  if (status !== null) setObStatus(status);
}

// Sends exactly the order that was shown: its price is the armed one, not a new one from a later quote, since
// the trader approved what the line said. The quote must still be young enough: a feed that stopped while
// the order was armed refuses it.
function fireArmed() {
  const a = armed;
  disarm(null);
  const stale = a.o.priced ? staleQuote(a.o.symbol) : null;
  if (stale) return setObStatus(stale);
  if (gates.confirmLive && liveAccountNow()) return askLiveConfirm(a.shown, a.send);
  return a.send();
}

function askLiveConfirm(shown, send) {
  closeLiveConfirm(null);
  liveConfirm = { shown, send };
  el['live-confirm-text'].textContent = `LIVE account ${shown.account ?? '?'}: ${L.orderSummary(shown)}`;
  el['live-confirm'].style.display = '';
  el['live-confirm-send'].focus();
  setObStatus('Confirm the live order: Enter sends, Esc cancels');
}

function closeLiveConfirm(status) {
  if (liveConfirm === null) return;
  liveConfirm = null;
  el['live-confirm'].style.display = 'none';
  if (document.activeElement && el['live-confirm'].contains(document.activeElement)) document.activeElement.blur();
  if (status !== null) setObStatus(status);
}

function confirmLiveOrder() {
  const c = liveConfirm;
  if (c === null) return undefined;
  closeLiveConfirm(null);
  return c.send();
}

// An armed or unconfirmed order belongs to the symbol, account and connection it was made for.
function dropGatedOrders(status) {
  disarm(status);
  closeLiveConfirm(status === null ? null : 'Cancelled');
}

const plainKey = (e) => !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;

// Keys while an order is armed or waits for its live confirmation; returns true when the key was taken here.
// One press has one effect: the key that disarms does nothing else, and held keys (auto-repeats) never send.
function onGateKey(e) {
  if (liveConfirm !== null) {
    // The box takes every key: a trading key, held or pressed again, cannot confirm; only a fresh Enter can.
    e.preventDefault();
    if (e.repeat) return true;
    if (e.key === 'Escape') closeLiveConfirm('Cancelled');
    else if (e.key === 'Enter' && plainKey(e)) confirmLiveOrder();
    return true;
  }
  if (armed === null || configModalOpen) return false;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (!e.repeat) disarm('Disarmed');
    return true;
  }
  if (focusInField()) return false;
  if (e.repeat) {
    e.preventDefault();
    return true;
  }
  const norm = L.normalizeKeyEvent(e);
  if (norm === null) return false;
  if (norm === armed.key || (e.key === 'Enter' && plainKey(e))) {
    e.preventDefault();
    heldFocusKey = e.key; // its auto-repeats must not press a focused button
    fireArmed();
    return true;
  }
  if (hotkeyMap.has(norm)) {
    e.preventDefault();
    disarm('Disarmed');
    return true;
  }
  return false;
}

// The settings dialog's safety fields (ids cfg-safety-<key with dashes>).
const safetyInput = (key) => $(`cfg-safety-${key.replaceAll('_', '-')}`);

function fillSafetyFields(c) {
  safetyShown = c && c.safety && typeof c.safety === 'object' ? c.safety : null;
  const s = safetyShown || L.SAFETY_DEFAULTS;
  for (const [key, kind] of L.SAFETY_FIELDS) {
    const input = safetyInput(key);
    if (kind === 'bool') input.checked = s[key] === true;
    else input.value = isNum(s[key]) ? String(s[key]) : '';
  }
  el['cfg-safety-error'].textContent = '';
}

// { safety } to send (absent when the dialog leaves the settings without a table), or { error }.
function readSafetyFields() {
  const values = {};
  for (const [key, kind] of L.SAFETY_FIELDS) {
    const input = safetyInput(key);
    values[key] = kind === 'bool' ? input.checked : { text: input.value, badInput: input.validity.badInput };
  }
  const r = L.readSafetyFields(values);
  if (r.error) return r;
  if (safetyShown === null && L.sameSafety(r.safety, L.SAFETY_DEFAULTS)) return {};
  return r;
}

// ---------------------------------------------------------------------------------------------------------
// Keyboard map

function isField(a) {
  if (!a || !a.tagName) return false;
  const tag = a.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || a.isContentEditable;
}

function focusInField() {
  return isField(document.activeElement);
}

// Every key acts once per physical press: auto-repeats of a held key are swallowed wherever they would act.
// Page keys act only without Ctrl, Alt or Meta (those combinations are hotkeys or nothing).
function onKeyDown(e) {
  if (splashOpen) return;
  if ((armed !== null || liveConfirm !== null) && onGateKey(e)) return;
  if (!e.repeat) heldFocusKey = null;
  if (e.repeat && heldFocusKey !== null && e.key === heldFocusKey) {
    e.preventDefault();
    return;
  }
  if (e.key === 'Escape') {
    e.preventDefault();
    if (e.repeat) return;
    // Escape leaves a field first (the keys go back to the page); a second Escape opens the settings.
    if (configModalOpen) closeConfigModal();
    else if (isField(e.target)) e.target.blur();
    else openConfigModal();
    return;
  }
  if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    if (e.repeat) return;
    invoke('close_window').catch((err) => console.error('close_window failed:', L.errorText(err)));
    return;
  }
  if (configModalOpen) return;
  if (focusInField()) return;
  const norm = L.normalizeKeyEvent(e);
  if (norm !== null && hotkeyMap.has(norm)) {
    e.preventDefault();
    if (!e.repeat) dispatchHotkey(hotkeyMap.get(norm));
    return;
  }
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  switch (e.key) {
    case '?':
      e.preventDefault();
      if (!e.repeat) showSplash();
      return;
    case 't':
      e.preventDefault();
      if (!e.repeat) cycleTheme();
      return;
    case 'c':
      // A connect already under way keeps the button disabled; the key follows the button.
      if (!e.repeat && !connected && !el['connect-btn'].disabled) handleConnect();
      return;
    case 'd':
      if (!e.repeat && connected && !el['connect-btn'].disabled) handleDisconnect();
      return;
    case 'b':
    case 's':
      if (!connected) return;
      e.preventDefault();
      if (e.repeat) return;
      setSide(e.key === 'b' ? 'BUY' : 'SELL');
      autoFillPrice(activeSide);
      // Selected, so that typing replaces the symbol instead of adding to it.
      el['ob-symbol'].focus();
      el['ob-symbol'].select();
      heldFocusKey = e.key;
      return;
    case 'r':
      if (!connected) return;
      e.preventDefault();
      if (!e.repeat) handleRefresh();
      break;
    default:
  }
}

function onKeyUp(e) {
  if (e.key === heldFocusKey) heldFocusKey = null;
}

// A drop-down of the page keeps no focus: after a choice it gives the focus back, and a key pressed while
// it still has the focus (the mouse opened it and nothing was chosen) is meant for the page, never for
// the drop-down (an arrow key or a letter would otherwise switch the account or the order type).
function releaseFocusOf(select) {
  select.addEventListener('change', () => select.blur());
  select.addEventListener('keydown', (e) => {
    if (e.key === 'Tab') return;
    e.preventDefault();
    select.blur();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Resizable split

let drag = null;

function onHandleDown(e) {
  if (e.button !== 0) return;
  e.preventDefault();
  const handle = el['resize-handle'];
  const avail = el['main-area'].clientHeight - handle.offsetHeight;
  if (avail <= 0) return;
  drag = {
    y: e.clientY,
    avail,
    pos: el['positions-section'].offsetHeight / avail,
    ord: el['orders-section'].offsetHeight / avail,
  };
  handle.classList.add('dragging');
  document.body.classList.add('resizing');
}

function onDragMove(e) {
  if (!drag) return;
  const delta = (e.clientY - drag.y) / drag.avail;
  let pos = drag.pos + delta;
  let ord = drag.ord - delta;
  if (pos < 0.15) {
    pos = 0.15;
    ord = 0.85;
  } else if (ord < 0.15) {
    ord = 0.15;
    pos = 0.85;
  }
  el['positions-section'].style.flex = `${pos} 1 0px`;
  el['orders-section'].style.flex = `${ord} 1 0px`;
}

function onDragEnd() {
  if (!drag) return;
  drag = null;
  el['resize-handle'].classList.remove('dragging');
  document.body.classList.remove('resizing');
}

// ---------------------------------------------------------------------------------------------------------
// Wiring and start-up

function wire() {
  el['connect-btn'].addEventListener('click', () => (connected ? handleDisconnect() : handleConnect()));
  el['account-select'].addEventListener('change', onAccountChosen);
  el['ob-buy'].addEventListener('click', () => setSide('BUY'));
  el['ob-sell'].addEventListener('click', () => setSide('SELL'));
  el['ob-type'].addEventListener('change', onTypeChange);
  el['ob-send'].addEventListener('click', handlePlaceOrder);
  el['ob-symbol'].addEventListener('input', onSymbolInput);
  el['ob-symbol'].addEventListener('keydown', onSymbolKeyDown);
  for (const id of ['account-select', 'ob-type', 'ob-tif']) releaseFocusOf(el[id]);
  el['positions-body'].addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-symbol]');
    if (btn) closePositionRow(btn.dataset.symbol);
  });
  el['orders-body'].addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-chain]');
    if (btn) cancelOrder(btn.dataset.chain);
  });
  el['cfg-broker'].addEventListener('change', showBrokerGroup);
  el['cfg-pass-toggle'].addEventListener('click', () => {
    el['cfg-pass'].type = el['cfg-pass'].type === 'password' ? 'text' : 'password';
  });
  el['cfg-pass'].addEventListener('focus', () => {
    if (shownPassword && el['cfg-pass'].value === shownPassword) el['cfg-pass'].value = '';
  });
  el['cfg-pass'].addEventListener('blur', () => {
    if (el['cfg-pass'].value === '') el['cfg-pass'].value = shownPassword;
  });
  el['cfg-cancel'].addEventListener('click', closeConfigModal);
  el['config-form'].addEventListener('submit', onConfigSubmit);
  el['resize-handle'].addEventListener('mousedown', onHandleDown);
  document.addEventListener('mousemove', onDragMove);
  document.addEventListener('mouseup', onDragEnd);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);

  listen('connection-status', onConnectionStatus);
  listen('state-update', onStateUpdate);
  listen('hotkeys-updated', () => {
    loadHotkeys();
    reloadGates();
  });
  listen('loss-lockout', onLossLockout);
  el['live-confirm-send'].addEventListener('click', confirmLiveOrder);
  el['live-confirm-cancel'].addEventListener('click', () => closeLiveConfirm('Cancelled'));
}

async function start() {
  invoke('get_version')
    .then((v) => { el['version-badge'].textContent = `v${v}`; })
    .catch((e) => console.error('get_version failed:', L.errorText(e)));
  await loadHotkeys();
  try {
    const cfg = await invoke('get_config');
    if (cfg && typeof cfg.broker_type === 'string' && cfg.broker_type) brokerInUse = cfg.broker_type;
    if (cfg && typeof cfg.theme === 'string') applyTheme(cfg.theme);
    applyGates(cfg);
  } catch (e) {
    console.error('get_config failed:', L.errorText(e));
  }
  showSplash();
  try {
    const s = await invoke('get_state');
    if (s && s.connected === true && s.state) {
      connected = true;
      showConnectedLook();
      absorbSnapshot(s.state);
    }
  } catch (e) {
    console.error('get_state failed:', L.errorText(e));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Outbound queue: requests the shell holds back to stay under the broker's rate. The status line shows how
// many wait; a click lists the waiting orders, each of which can be taken back before it leaves.

let outboundQueue = { queued: 0, orders: [] };
let outboundRowsKey = null; // the orders the list was last drawn from: redrawn only when they change

function outboundOrderText(o) {
  const price = isNum(o.price) ? ` @ ${plain(o.price)}` : ' MKT';
  return `${o.side} ${plain(o.quantity)} ${o.symbol}${price}`;
}

// The count and the list tell the same: every waiting request is either an order row or counted in the line
// of the other requests (quotes, look-ups, cancels) below them.
function renderOutboundQueue() {
  const count = $('outbound-queue');
  const list = $('outbound-queue-list');
  const { total, others } = L.outboundQueueCounts(outboundQueue.queued, outboundQueue.orders.length);
  count.hidden = !(total > 0);
  count.textContent = `Queued: ${total}`;
  if (!(total > 0)) list.hidden = true;
  // A row under the pointer stays the same element while only the count moves, so a click is never lost.
  const key = `${others}\u0001${JSON.stringify(outboundQueue.orders)}`;
  if (key === outboundRowsKey) return;
  outboundRowsKey = key;
  list.replaceChildren();
  if (others > 0) {
    const rest = document.createElement('div');
    rest.className = 'oq-empty';
    rest.textContent = L.otherRequestsText(others);
    list.append(rest);  // stays last: the order rows go before it
  } else if (outboundQueue.orders.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'oq-empty';
    empty.textContent = 'No orders waiting';
    list.append(empty);
  }
  for (const o of outboundQueue.orders) {
    const row = document.createElement('div');
    row.className = 'oq-row';
    const text = document.createElement('span');
    text.textContent = outboundOrderText(o);
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.tabIndex = -1;
    cancel.textContent = 'Cancel';
    cancel.dataset.queuedId = String(o.id);
    row.append(text, cancel);
    list.insertBefore(row, others > 0 ? list.lastChild : null);
  }
}

function onOutboundQueue(payload) {
  const queued = payload && Number.isInteger(payload.queued) && payload.queued > 0 ? payload.queued : 0;
  const orders = payload && Array.isArray(payload.orders) ? payload.orders : [];
  outboundQueue = { queued, orders };
  renderOutboundQueue();
}

async function cancelQueuedOrder(id) {
  try {
    await invoke('cancel_queued_order', { id });
  } catch (e) {
    setObStatus(`Error: ${L.errorText(e)}`);
  }
}

function wireOutboundQueue() {
  const count = $('outbound-queue');
  const list = $('outbound-queue-list');
  // The controls never take the focus, so a trading key pressed next still reaches the hotkeys.
  for (const node of [count, list]) node.addEventListener('mousedown', (e) => e.preventDefault());
  count.addEventListener('click', () => { list.hidden = !list.hidden; });
  list.addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-queued-id]');
    if (btn) cancelQueuedOrder(btn.dataset.queuedId);
  });
  listen('outbound-queue', onOutboundQueue);
  // A connection's end fails whatever waited; the count goes with it.
  listen('connection-status', (p) => { if (!p || p.connected !== true) onOutboundQueue(null); });
  renderOutboundQueue();
}

wire();
wireOutboundQueue();
onTypeChange();
start();
