// The session as the page sees it: the shell's events taken into the store, connect, disconnect, refresh and
// the account switch, the settings (dialog, hotkeys, gates, theme) and the page's start-up.
import { invoke } from '../bridge/shell.js';
import { brokerLabel, errorText, switchErrorText } from '../rules/format.js';
import { buildHotkeyMap } from '../rules/keyboard.js';
import { plainStatus } from '../views/toolbar.js';
import { readHealth } from '../store/health.js';

const now = () => performance.now();

export function createSession({ store, toolbar, bar, tables, settings, splash, theme, trading, frame, chart, health }) {
  let settingsOpening = false;
  // The shell's latest word on the connection's health (store/health.js readHealth), or null.
  let lastHealth = null;

  // The connection dropped by itself: its rows stay on show, stale, with the reason; nothing can be priced or
  // sent from them.
  function keepStale(lost) {
    store.dropped(lost);
    trading.dropGatedOrders('Disarmed');
    trading.forgetFollowed();
    bar.clearQuote();
    health.showStale(lost);
    toolbar.showWarning(`Disconnected \u2014 ${lost.reason}`);
    frame.request();
  }

  function absorb(st, changes) {
    const r = store.absorb(st, changes, now());
    if (r.accountChanged) trading.dropGatedOrders('Disarmed: account changed');
    frame.request();
  }

  // Quotes of an ended connection, or from before an account switch, must not price an order: the caches and
  // the quote line are emptied and fill again from the next connection's snapshots.
  function forgetQuotes() {
    store.forgetQuotes();
    bar.clearQuote();
    if (chart) chart.clear();
    trading.dropGatedOrders('Disarmed');
    trading.forgetFollowed();
  }

  async function loadHotkeys() {
    try {
      store.hotkeys = buildHotkeyMap(await invoke('get_hotkeys'));
    } catch (e) {
      // A failed reload must not leave the previous bindings trading.
      store.hotkeys = new Map();
      console.error('get_hotkeys failed:', errorText(e));
    }
  }

  function reloadGates() {
    invoke('get_config').then(trading.applyGates).catch((e) => console.error('get_config failed:', errorText(e)));
  }

  const session = {
    onStateUpdate(payload, changes) {
      const st = payload && payload.state;
      if (!st) return;
      absorb(st, changes);
      toolbar.stamp();
    },

    onConnectionStatus(payload) {
      if (!payload) return;
      const wasShowing = store.connected || store.stale !== null;
      store.connected = payload.connected === true;
      toolbar.showConnectedLook();
      toolbar.showLiveBadge();
      toolbar.setConnectBusy(false);
      if (store.connected) {
        store.reconnected();
        health.showStale(null);
        // The new connection (or account) knows nothing of the bar's symbol yet: look it up again, which
        // subscribes its quotes.
        const q = bar.symbolText();
        if (q) trading.lookupSymbol(q);
        return;
      }
      // Lost rather than ended by the trader: the last positions and orders stay, marked stale.
      const lost = lastHealth !== null ? lastHealth.lost : null;
      if (lost !== null && wasShowing && store.state) {
        keepStale(lost);
        return;
      }
      health.showStale(null);
      // Why the connection ended, when the broker said: it stays in view.
      const st = store.state;
      if (st && !plainStatus(st.status)) toolbar.showWarning(`Disconnected \u2014 ${st.status}`);
      // A snapshot still waiting for its frame belongs to the session that just ended.
      store.disconnected();
      forgetQuotes();
      bar.setStatus('');
      toolbar.clear();
      tables.clear();
      bar.clear();
    },

    onHotkeysUpdated() {
      loadHotkeys();
      reloadGates();
    },

    onLossLockout: (payload) => toolbar.showLossLockout(payload),

    onHealth(payload) {
      const h = readHealth(payload);
      if (h === null) return;
      lastHealth = h;
      health.show(h);
      // A reconnect that failed: the reason it gives stands beside the stale rows' banner.
      if (!h.connected && store.stale !== null && h.lost === null) {
        // The shell forgot the dropped connection (the trader disconnected): its rows go.
        store.disconnected();
        health.showStale(null);
        toolbar.clear();
        tables.clear();
        bar.clear();
      }
    },

    onAwayOrders: (payload) => health.showAway(payload),

    onOrderLatency(payload) {
      store.takeLatency(payload);
      frame.request();
    },

    cancelReconnect() {
      invoke('cancel_reconnect').catch((e) => toolbar.setStatus(`Error: ${errorText(e)}`));
    },

    async connect() {
      toolbar.setConnectBusy(true);
      try {
        const cfg = await invoke('get_config');
        store.broker = (cfg && cfg.broker_type) || 'dxtrade';
        settings.setBroker(store.broker);
        toolbar.setStatus(`Connecting to ${brokerLabel(store.broker)}\u2026`);
        await invoke('connect');
      } catch (e) {
        toolbar.setStatus(`Error: ${errorText(e)}`);
        toolbar.setConnectBusy(false);
      }
    },

    async disconnect() {
      toolbar.setConnectBusy(true);
      store.clearHistory();
      frame.flush();
      forgetQuotes();
      try {
        await invoke('disconnect');
      } catch (e) {
        toolbar.setStatus(`Error: ${errorText(e)}`);
      }
      toolbar.setConnectBusy(false);
    },

    toggleConnection: () => (store.connected ? session.disconnect() : session.connect()),

    async refresh() {
      toolbar.setStatus('Refreshing\u2026');
      try {
        await invoke('refresh');
        toolbar.setStatus('Refreshed');
      } catch (e) {
        toolbar.setStatus(`Refresh error: ${errorText(e)}`);
      }
    },

    // Choosing another account clears the session history and switches.
    async chooseAccount(accountId) {
      store.beginSwitch(accountId);
      frame.flush();
      forgetQuotes();
      toolbar.setStatus('Switching\u2026');
      try {
        await invoke('switch_account', { accountId });
      } catch (e) {
        // Nothing changed at the broker: the selector and the history go back to the account the data
        // belongs to.
        if (store.switchFailed(accountId)) {
          if (store.dataAccount !== null) toolbar.selectAccount(store.dataAccount);
          if (store.state) frame.request();
        }
        toolbar.setStatus(switchErrorText(e));
      }
    },

    async openSettings() {
      if (settingsOpening) return;
      settingsOpening = true;
      try {
        const [cfg, bindings] = await Promise.all([invoke('get_config'), invoke('get_hotkeys')]);
        settings.fill(cfg, bindings);
      } catch (e) {
        console.error('get_config failed:', errorText(e));
      } finally {
        settingsOpening = false;
      }
      settings.show();
    },

    async saveSettings() {
      const r = settings.read();
      if (r.error) return;
      try {
        await invoke('save_config', { config: r.config });
        toolbar.setStatus('Config saved');
        settings.close();
        reloadGates();
      } catch (err) {
        toolbar.setStatus(`Save failed: ${errorText(err)}`);
      }
    },

    cycleTheme() {
      const next = theme.next();
      theme.apply(next.name);
      invoke('save_theme', { theme: next.name }).catch((e) => console.error('save_theme failed:', errorText(e)));
      bar.setStatus(`Theme: ${next.label}`);
    },

    closeWindow() {
      invoke('close_window').catch((err) => console.error('close_window failed:', errorText(err)));
    },

    showSplash: () => splash.show(store.hotkeys),

    cancelQueuedOrder(id) {
      invoke('cancel_queued_order', { id }).catch((e) => bar.setStatus(`Error: ${errorText(e)}`));
    },

    // Start-up: the version, the hotkeys, the settings (broker, theme, gates), the help splash, and the state the
    // shell holds (a page loaded while connected shows the connection at once).
    async start() {
      invoke('get_version')
        .then((v) => toolbar.setVersion(v))
        .catch((e) => console.error('get_version failed:', errorText(e)));
      await loadHotkeys();
      try {
        const cfg = await invoke('get_config');
        if (cfg && typeof cfg.broker_type === 'string' && cfg.broker_type) store.broker = cfg.broker_type;
        if (cfg && typeof cfg.theme === 'string') theme.apply(cfg.theme);
        trading.applyGates(cfg);
      } catch (e) {
        console.error('get_config failed:', errorText(e));
      }
      session.showSplash();
      try {
        session.onHealth(await invoke('get_connection_health'));
        const latencies = await invoke('get_order_latency');
        if (Array.isArray(latencies)) for (const rec of latencies) store.takeLatency(rec);
      } catch (e) {
        console.error('get_connection_health failed:', errorText(e));
      }
      try {
        const s = await invoke('get_state');
        if (s && s.connected === true && s.state) {
          store.connected = true;
          toolbar.showConnectedLook();
          absorb(s.state, null);
        } else if (s && s.state && lastHealth !== null && lastHealth.lost !== null) {
          // Loaded while a dropped connection is on show: its last rows, stale.
          absorb(s.state, null);
          keepStale(lastHealth.lost);
        }
      } catch (e) {
        console.error('get_state failed:', errorText(e));
      }
    },
  };
  return session;
}
