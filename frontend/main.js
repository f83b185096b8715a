// The page: wires the store, the views and the actions to the page's elements and the shell's events. It holds
// no state of its own: the store has the data (store/), the views what they drew (views/), the actions what is
// under way (actions/); the rules they share are pure (rules/).
import { listen } from './bridge/shell.js';
import { createStore } from './store/store.js';
import { createKeyboard } from './rules/keyboard.js';
import { el, focusInField, isField, releaseFocusOf } from './views/dom.js';
import { createFrame } from './views/frame.js';
import { createToolbar } from './views/toolbar.js';
import { createTables } from './views/tables.js';
import { createOrderBar } from './views/order_bar.js';
import { createSettings } from './views/settings.js';
import { createSplash } from './views/splash.js';
import { createTheme } from './views/theme.js';
import { createOutboundQueue } from './views/outbound_queue.js';
import { createChart } from './views/chart.js';
import { createFillFeedback } from './views/fill_feedback.js';
import { createHealthView } from './views/health.js';
import { createExport } from './views/export.js';
import { watchInput } from './views/input_clock.js';
import { wireSplit } from './views/split.js';
import { createTrading } from './actions/trading.js';
import { createSession } from './actions/session.js';

const store = createStore();
const toolbar = createToolbar(store);
const frame = createFrame(() => {
  const st = store.state;
  if (!st) return;
  const ch = store.takeChanges();
  toolbar.draw(ch, st);
  tables.draw(ch);
  bar.draw(ch);
  trading.onFrame(ch);
  fills.onFrame(ch);
  chart.draw(ch, bar.symbol());
});
const tables = createTables(store, frame.request);
const fills = createFillFeedback(store, tables);
const chart = createChart(store);
const bar = createOrderBar(store, toolbar, tables.figuresOf);
const settings = createSettings();
const splash = createSplash();
const theme = createTheme();
const trading = createTrading({ store, bar, toolbar, frame, fills });
const health = createHealthView();
const session = createSession({ store, toolbar, bar, tables, settings, splash, theme, trading, frame, chart, health });
const exporter = createExport();
const keyboard = createKeyboard();

// What each action of the keyboard dispatcher does.
const keyActions = {
  'live-confirm': () => trading.confirmLiveOrder(),
  'live-cancel': () => trading.closeLiveConfirm('Cancelled'),
  'fire-armed': () => trading.fireArmed(),
  disarm: () => trading.disarm('Disarmed'),
  'close-config': () => (exporter.isOpen ? exporter.close() : settings.close()),
  'leave-field': (a, e) => e.target.blur(),
  'open-config': () => session.openSettings(),
  'close-window': () => session.closeWindow(),
  hotkey: (a) => trading.dispatchHotkey(a.binding),
  splash: () => session.showSplash(),
  theme: () => session.cycleTheme(),
  connect: () => session.connect(),
  disconnect: () => session.disconnect(),
  refresh: () => session.refresh(),
  side: (a) => {
    bar.setSide(a.side);
    bar.autoFillPrice(a.side);
    bar.focusSymbol();
  },
};

function onKeyDown(e) {
  const r = keyboard.keydown(e, {
    splashOpen: splash.isOpen, liveConfirmOpen: trading.liveConfirmOpen, armedKey: trading.armedKey, modalOpen: settings.isOpen || exporter.isOpen,
    targetIsField: isField(e.target), focusInField: focusInField(), connected: store.connected, connectBusy: toolbar.connectBusy,
    hotkeys: store.hotkeys,
  });
  if (r.prevent) e.preventDefault();
  if (r.action !== null) keyActions[r.action.type](r.action, e);
}

el('connect-btn').addEventListener('click', session.toggleConnection);
el('account-select').addEventListener('change', () => session.chooseAccount(el('account-select').value));
el('ob-buy').addEventListener('click', () => bar.setSide('BUY'));
el('ob-sell').addEventListener('click', () => bar.setSide('SELL'));
el('ob-type').addEventListener('change', bar.typeChanged);
el('ob-send').addEventListener('click', trading.placeBarOrder);
el('ob-symbol').addEventListener('input', trading.symbolEdited);
// Enter confirms the symbol and hands the keys back to the page, so the next key is a hotkey, not a letter;
// Enter never sends an order.
el('ob-symbol').addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  trading.symbolConfirmed();
  bar.blurSymbol();
});
for (const id of ['account-select', 'ob-type', 'ob-tif']) releaseFocusOf(el(id));
// A row of a connection that was lost refuses with a text (its button says why).
const staleRow = (btn) => {
  if (!btn.dataset.stale) return false;
  toolbar.setStatus(btn.dataset.stale, 'error');
  return true;
};
el('positions-body').addEventListener('click', (e) => {
  const btn = e.target.closest('button[data-symbol]');
  if (btn && !staleRow(btn)) trading.closePositionRow(btn.dataset.symbol);
});
el('orders-body').addEventListener('click', (e) => {
  const btn = e.target.closest('button[data-chain]');
  if (btn && !staleRow(btn)) trading.cancelOrder(btn.dataset.chain);
});
el('reconnect-cancel').addEventListener('click', session.cancelReconnect);
el('away-orders-dismiss').addEventListener('click', health.hideAway);
el('export-btn').addEventListener('click', exporter.open);
watchInput();
el('cfg-cancel').addEventListener('click', settings.close);
el('config-form').addEventListener('submit', (e) => {
  e.preventDefault();
  session.saveSettings();
});
wireSplit();
document.addEventListener('keydown', onKeyDown);
document.addEventListener('keyup', keyboard.keyup);

listen('connection-status', session.onConnectionStatus);
listen('state-update', session.onStateUpdate);
listen('hotkeys-updated', session.onHotkeysUpdated);
listen('loss-lockout', session.onLossLockout);
listen('connection-health', session.onHealth);
listen('away-orders', session.onAwayOrders);
listen('order-latency', session.onOrderLatency);
el('live-confirm-send').addEventListener('click', trading.confirmLiveOrder);
el('live-confirm-cancel').addEventListener('click', () => trading.closeLiveConfirm('Cancelled'));

const outboundQueue = createOutboundQueue(session.cancelQueuedOrder);
listen('outbound-queue', outboundQueue.show);
// A connection's end fails whatever waited; the count goes with it.
listen('connection-status', (p) => { if (!p || p.connected !== true) outboundQueue.show(null); });

bar.typeChanged();
session.start();
