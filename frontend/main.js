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
let historyDirty = false;
let fifoPnl = new Map();
let drawnQuote = null;
let instrumentsDirty = false;
let lastInstrumentsRef;
const drawn = { metricsRef: undefined, metricsSig: undefined, positionsRef: undefined, positionsSig: undefined,
  accountRef: undefined, accountsRef: undefined };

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
  'cfg-safety-error']) {
  el[id] = $(id);
}

const setStatus = (text) => { el['status-text'].textContent = text; };
// The order bar's status; while the bar is hidden (not connected) a message also goes to the toolbar's
// status text, where the trader can see it. The tooltip carries a text too long for the room.
const setObStatus = (text) => {
  const box = el['ob-status'];
  box.textContent = text;
  box.title = text;
  if (text && el['order-bar'].style.display === 'none') setStatus(text);
};
const obSymbol = () => el['ob-symbol'].value.trim().toUpperCase();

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
// key -> {tr, sig}; a key seen twice in one list gets a counter so both rows stay.
function syncRows(body, rows, items, keyOf, sigOf, build) {
  const next = new Map();
  let cursor = body.firstChild;
  for (const item of items) {
    let key = keyOf(item);
    if (next.has(key)) {
      let n = 2;
      while (next.has(`${key}\u0003${n}`)) n += 1;
      key = `${key}\u0003${n}`;
    }
    const sig = sigOf(item);
    let row = rows.get(key);
    if (!row || row.sig !== sig) row = { tr: build(item), sig };
    next.set(key, row);
    if (row.tr === cursor) {
      cursor = cursor.nextSibling;
    } else {
      body.insertBefore(row.tr, cursor);
    }
  }
  // Everything from the cursor on is a row no longer listed or one that was built again.
  while (cursor) {
    const stale = cursor;
    cursor = cursor.nextSibling;
    stale.remove();
  }
  rows.clear();
  for (const [key, row] of next) rows.set(key, row);
}

const positionRows = new Map();
const orderRows = new Map();

function positionRowSig(p) {
  return [L.positionSymbol(p), p.quantity, p.cost, p.costBasis].join('\u0001');
}

function positionRow(p) {
  const tr = document.createElement('tr');
  const sym = L.positionSymbol(p);
  const qty = isNum(p.quantity) ? p.quantity : 0;
  tr.appendChild(cell(sym));
  const qtyCell = cell(qty.toFixed(1), 'num');
  qtyCell.style.color = signColor(qty);
  tr.appendChild(qtyCell);
  tr.appendChild(cell(L.fmtNum(p.cost), 'num'));
  tr.appendChild(cell(L.fmtNum(p.costBasis), 'num'));
  const action = cell('', 'action');
  if (qty !== 0) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Close';
    btn.dataset.symbol = sym;
    action.appendChild(btn);
  }
  tr.appendChild(action);
  return tr;
}

function updatePositions(positions) {
  const list = (Array.isArray(positions) ? positions : []).filter((p) => p);
  el['pos-count'].textContent = String(Array.isArray(positions) ? positions.length : 0);
  syncRows(el['positions-body'], positionRows, list, L.positionSymbol, positionRowSig, positionRow);
  el['positions-empty'].style.display = list.length > 0 ? 'none' : '';
}

function timeOfDay(text) {
  if (!text) return '--';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '--' : d.toLocaleTimeString();
}

function orderRowSig(o) {
  const pnl = L.pnlForOrder(fifoPnl, o);
  return [o.instrument, o.side, o.type, o.quantity, o.limitPrice, o.averagePrice, pnl, o.status,
    L.orderTimeText(o), o.orderChainId].join('\u0001');
}

function orderRow(o) {
  const tr = document.createElement('tr');
  const final = L.isFinalStatus(o.status);
  if (final) tr.className = 'final';
  tr.appendChild(cell(o.instrument || '?'));
  const side = cell(o.side || '?', 'side');
  side.style.color = o.side === 'BUY' ? 'var(--positive)' : 'var(--negative)';
  tr.appendChild(side);
  tr.appendChild(cell(o.type || '?'));
  tr.appendChild(cell(Math.abs(isNum(o.quantity) ? o.quantity : 0).toFixed(1), 'num'));
  tr.appendChild(cell(L.fmtNum(o.limitPrice), 'num'));
  tr.appendChild(cell(L.fmtNum(o.averagePrice), 'num'));
  const pnl = L.pnlForOrder(fifoPnl, o);
  const pnlCell = cell(L.fmtPnl(pnl), 'num pnl');
  if (pnl !== null) pnlCell.style.color = signColor(pnl);
  tr.appendChild(pnlCell);
  tr.appendChild(cell(o.status || '?'));
  tr.appendChild(cell(timeOfDay(L.orderTimeText(o))));
  const action = cell('', 'action');
  if (o.orderChainId !== null && o.orderChainId !== undefined && !final) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Cancel';
    btn.dataset.chain = String(o.orderChainId);
    action.appendChild(btn);
  }
  tr.appendChild(action);
  return tr;
}

function updateOrders() {
  if (historyDirty) {
    fifoPnl = L.computeFifoPnl(sessionOrders);
    historyDirty = false;
  }
  const list = L.orderedHistory(sessionOrders, true);
  el['ord-count'].textContent = String(list.length);
  syncRows(el['orders-body'], orderRows, list, (o) => String(L.orderKey(o)), orderRowSig, orderRow);
  el['orders-empty'].style.display = list.length > 0 ? 'none' : '';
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
  const frag = document.createDocumentFragment();
  const line = document.createElement('div');
  if (isNum(q.bid)) {
    const s = document.createElement('span');
    s.className = 'q-bid';
    s.textContent = q.bid.toFixed(2);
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
    s.textContent = q.ask.toFixed(2);
    line.appendChild(s);
  }
  frag.appendChild(line);
  if (isNum(q.last)) {
    const last = document.createElement('div');
    last.className = 'q-last';
    last.textContent = `Last: ${q.last.toFixed(2)}`;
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
  return positions.map((p) => (p ? [L.positionSymbol(p), p.quantity, p.cost, p.costBasis].join('\u0001') : '')).join('\u0002');
}

const METRIC_FIELDS = ['equity', 'stockBuyingPower', 'initialMargin', 'openPl', 'dayClosedPl'];
const metricsSignature = (m) => (m ? METRIC_FIELDS.map((f) => m[f]).join('\u0001') : null);

// Everything that must see every snapshot: the caches the hotkeys read and the session history.
function absorbSnapshot(st) {
  if (st.metrics) currentMetrics = st.metrics;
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
  if (L.mergeHistory(sessionOrders, orders, historyAccountId, dataAccountId)) historyDirty = true;
  lastOrdersRef = orders;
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
  }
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
  if (instrumentsDirty) {
    instrumentsDirty = false;
    if (sym) {
      const mark = L.borrowFromInstruments(st.instruments, sym);
      if (mark) setBorrowBadge(mark);
    }
  }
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
  fifoPnl = new Map();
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

function autoFillPrice(side) {
  const sym = obSymbol();
  if (!sym) return;
  const base = L.autoFillBase(quoteOf(sym), side);
  if (base !== null) el['ob-price'].value = base.toFixed(2);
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
  try {
    await invoke('place_order', args);
    setObStatus('Order sent');
  } catch (e) {
    setObStatus(`Error: ${L.errorText(e)}`);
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
  // What was shown for the previous text does not describe the new one.
  if (obSymbol() !== shownSymbol) clearSymbolDisplay();
  if (armed !== null && armed.o.symbol !== obSymbol()) disarm('Disarmed: symbol changed');
  const q = el['ob-symbol'].value.trim();
  if (!q) return;
  lookupTimer = setTimeout(() => {
    lookupTimer = null;
    lookupSymbol(q);
  }, 350);
}

function onSymbolKeyDown(e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  const q = el['ob-symbol'].value.trim();
  if (q) lookupSymbol(q);
}

function onTypeChange() {
  const limit = el['ob-type'].value === 'LIMIT';
  el['ob-price'].disabled = !limit;
  el['ob-price'].style.opacity = limit ? '1' : '0.4';
}

// ---------------------------------------------------------------------------------------------------------
// Trading actions

const plain = (n) => String(n);

function fillQtyFromBP(fraction) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  const bp = currentMetrics ? currentMetrics.stockBuyingPower : null;
  const r = L.qtyFromBuyingPower(bp, fraction, quoteOf(symbol));
  if (r.error) return setObStatus(r.error);
  const stale = gates !== null ? staleQuote(symbol) : null;
  if (stale) return setObStatus(stale);
  el['ob-qty'].value = String(r.qty);
  setObStatus(`${Math.round(fraction * 100)}% BP = ${r.qty} shares @ $${r.price.toFixed(2)}`);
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
// arguments, the texts shown while it goes and once it went, and whether its price came from the quote;
// { status } when there is nothing to send.
function hotkeyOrder(binding, symbol) {
  const action = binding.action;
  switch (action) {
    case 'close_position':
    case 'close_half': {
      const fraction = action === 'close_position' ? 1.0 : 0.5;
      const labels = fraction === 1.0 ? ['Closing', 'Closed'] : ['Closing half', 'Closed half'];
      const side = L.closingSide(cachedPositions.get(symbol));
      const price = L.getLimitPrice(quoteOf(symbol), side, binding.price_offset);
      const refused = L.nonPositivePriceText(price);
      if (refused) return { status: refused };
      return { call: 'close_symbol_position', args: { symbol, fraction, price }, symbol, side, quantity: null, price, fraction,
        priced: price !== null,
        pending: `${labels[0]} ${symbol}${price !== null ? ` @ ${plain(price)}` : ''}...`, done: `${labels[1]} ${symbol}` };
    }
    case 'limit_buy':
    case 'limit_sell': {
      const buy = action === 'limit_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = L.hotkeyQuantity(binding, el['ob-qty'].value);
      if (!(quantity > 0)) return { status: 'No quantity' };
      const price = L.getLimitPrice(quoteOf(symbol), side, binding.price_offset);
      if (price === null) return { status: 'No price data' };
      const refused = L.nonPositivePriceText(price);
      if (refused) return { status: refused };
      return { call: 'place_order', args: { symbol, side, orderType: 'LIMIT', quantity, price, tif: 'DAY' }, symbol, side, quantity, price,
        fraction: null, priced: true,
        pending: `${buy ? 'Buying' : 'Selling'} ${plain(quantity)} ${symbol} @ ${plain(price)}...`,
        done: `${buy ? 'Bought' : 'Sold'} ${plain(quantity)} ${symbol} @ ${plain(price)}` };
    }
    case 'market_buy':
    case 'market_sell': {
      const buy = action === 'market_buy';
      const side = buy ? 'BUY' : 'SELL';
      const quantity = L.hotkeyQuantity(binding, el['ob-qty'].value);
      if (!(quantity > 0)) return { status: 'No quantity' };
      return { call: 'place_order', args: { symbol, side, orderType: 'MARKET', quantity, price: null, tif: 'DAY' }, symbol, side, quantity,
        price: null, fraction: null, priced: false,
        pending: `${buy ? 'Buying' : 'Selling'} ${plain(quantity)} ${symbol}...`, done: `${buy ? 'Bought' : 'Sold'} ${plain(quantity)} ${symbol}` };
    }
    default:
      return { status: `Unknown action: ${action}` };
  }
}

// The call goes out in the same task as the key press: nothing is awaited before it.
async function sendHotkeyOrder(o) {
  setObStatus(o.pending);
  try {
    await invoke(o.call, o.args);
    setObStatus(o.done);
  } catch (e) {
    setObStatus(`Error: ${L.errorText(e)}`);
  }
}

async function closePositionRow(symbol) {
  // The raw symbol first: a position whose symbol is not upper case would otherwise be closed on the wrong side's price.
  const side = L.closingSide(cachedPositions.get(symbol) ?? cachedPositions.get(symbol.toUpperCase()));
  const price = L.getLimitPrice(quoteOf(symbol) ?? quoteOf(symbol.toUpperCase()), side, 0.05);
  const refused = L.nonPositivePriceText(price);
  if (refused) return setObStatus(`Close error: ${refused}`);
  if (gates !== null) {
    const stale = price !== null ? staleQuote(quoteOf(symbol) ? symbol : symbol.toUpperCase()) : null;
    if (stale) return setObStatus(`Close error: ${stale}`);
    if (gates.confirmLive && liveAccountNow()) {
      return askLiveConfirm({ ...describeOrder(symbol, side, null, price), fraction: 1.0 }, () => sendRowClose(symbol, price));
    }
  }
  return sendRowClose(symbol, price);
}

async function sendRowClose(symbol, price) {
  try {
    await invoke('close_symbol_position', { symbol, fraction: 1.0, price });
    setObStatus(`Closed ${symbol}`);
  } catch (e) {
    setObStatus(`Close error: ${L.errorText(e)}`);
  }
}

async function cancelOrder(orderChainId) {
  try {
    await invoke('cancel_order', { orderChainId });
  } catch (e) {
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
  armed = { key, o, shown, send, timer: setTimeout(() => disarm('Armed order expired'), gates.armTimeoutS * 1000) };
}

function disarm(status) {
  if (armed === null) return;
  clearTimeout(armed.timer);
  armed = null;
  el['ob-armed'].hidden = true;
  el['ob-armed'].textContent = '';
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

function focusInField() {
  const a = document.activeElement;
  if (!a) return false;
  const tag = a.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || a.isContentEditable;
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
    if (configModalOpen) closeConfigModal();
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

function renderOutboundQueue() {
  const count = $('outbound-queue');
  const list = $('outbound-queue-list');
  const n = outboundQueue.queued;
  count.hidden = !(n > 0);
  count.textContent = `Queued: ${n}`;
  if (!(n > 0)) list.hidden = true;
  // A row under the pointer stays the same element while only the count moves, so a click is never lost.
  const key = JSON.stringify(outboundQueue.orders);
  if (key === outboundRowsKey) return;
  outboundRowsKey = key;
  list.replaceChildren();
  if (outboundQueue.orders.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'oq-empty';
    empty.textContent = 'No orders waiting';
    list.append(empty);
    return;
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
    list.append(row);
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
start();
