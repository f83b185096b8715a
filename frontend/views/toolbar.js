// The top of the page and its foot: the status line and connect button, the account selector and description,
// the live and loss-lockout marks, the five figures, the time of the last update and the version.
import { el, signColor } from './dom.js';
import { accountDescription, accountOptionLabel, brokerLabel, fmtNum, statusKind } from '../rules/format.js';
import { isNum } from '../rules/prices.js';
import { isLiveAccount } from '../rules/gates.js';

const METRIC_IDS = ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'];

// The connection's own status text (the state's `status`): anything but the plain words is a warning the
// trader must see (the broker lost its link, positions could not be refreshed, why the connection ended).
export const plainStatus = (text) => !text || text === 'Connected' || text === 'Disconnected';

export function createToolbar(store) {
  let brokerText = 'Disconnected';
  let accountIdsKey = null;  // comma-joined ids the selector was last built from
  let stampTimer = null;

  // The toolbar's status text; a failure is drawn in the warning colour.
  function setStatus(text, kind = statusKind(text)) {
    const box = el('status-text');
    box.textContent = text;
    box.classList.remove('warning');
    box.classList.toggle('st-error', kind === 'error');
  }

  function showConnectionNote(text) {
    if (!store.connected) return;
    if (plainStatus(text)) {
      setStatus(brokerText);
      return;
    }
    el('status-text').textContent = text;
    el('status-text').classList.remove('st-error');
    el('status-text').classList.add('warning');
  }

  function showWarning(text) {
    el('status-text').textContent = text;
    el('status-text').classList.add('warning');
  }

  function showConnectedLook() {
    const connected = store.connected;
    el('status-dot').className = connected ? 'connected' : 'disconnected';
    brokerText = connected ? brokerLabel(store.broker) : 'Disconnected';
    setStatus(brokerText);
    el('connect-btn').textContent = connected ? 'Disconnect' : 'Connect';
    el('connect-btn').className = connected ? 'connected' : '';
    el('order-bar').style.display = connected ? '' : 'none';
    el('account-select').style.display = connected ? '' : 'none';
    if (connected && store.state) showConnectionNote(store.state.status);
  }

  function drawMetrics(m) {
    if (!m) {
      for (const id of METRIC_IDS) {
        el(id).textContent = '--';
        el(id).style.color = '';
      }
      return;
    }
    el('m-equity').textContent = fmtNum(m.equity);
    el('m-bp').textContent = fmtNum(m.stockBuyingPower);
    el('m-margin').textContent = fmtNum(m.initialMargin);
    const openPl = isNum(m.openPl) ? m.openPl : 0;
    const dayRpl = isNum(m.dayClosedPl) ? m.dayClosedPl : 0;
    el('m-openpl').textContent = fmtNum(openPl);
    el('m-openpl').style.color = signColor(openPl);
    el('m-dayrpl').textContent = fmtNum(dayRpl);
    el('m-dayrpl').style.color = signColor(dayRpl);
  }

  function drawAccountSelect(accounts, current) {
    if (!Array.isArray(accounts) || accounts.length === 0) return;
    const sel = el('account-select');
    const key = accounts.map((a) => a.id).join(',');
    if (key !== accountIdsKey) {
      const frag = document.createDocumentFragment();
      for (const a of accounts) {
        const opt = document.createElement('option');
        opt.value = a.id;
        opt.textContent = accountOptionLabel(a);
        frag.appendChild(opt);
      }
      sel.replaceChildren(frag);
      accountIdsKey = key;
    }
    if (current && sel.value !== current.id) sel.value = current.id;
  }

  function showLiveBadge() {
    const g = store.gates;
    el('live-badge').hidden = !(g !== null && g.liveBanner && store.connected && isLiveAccount(store.currentAccount()));
  }

  return {
    setStatus,
    showConnectionNote,
    showWarning,
    showConnectedLook,
    showLiveBadge,
    selectAccount(id) {
      el('account-select').value = id;
    },
    setConnectBusy(busy) {
      el('connect-btn').disabled = busy;
    },
    get connectBusy() {
      return el('connect-btn').disabled;
    },
    showLossLockout(payload) {
      const box = el('loss-lockout');
      const locked = !!(payload && payload.locked === true);
      box.textContent = locked ? String(payload.text ?? 'Loss limit reached') : '';
      box.title = box.textContent;
      box.hidden = !locked;
    },
    setVersion(v) {
      el('version-badge').textContent = `v${v}`;
    },
    // The time stamp changes at most once a second: one second after the first update of a burst.
    stamp() {
      if (stampTimer !== null) return;
      stampTimer = setTimeout(() => {
        stampTimer = null;
        el('last-update').textContent = `Updated: ${new Date().toLocaleTimeString()}`;
      }, 1000);
    },
    // The figures of the snapshot, as the store says they changed.
    draw(ch, st) {
      if (ch.all || ch.status) showConnectionNote(st.status);
      if (ch.all || ch.metrics) drawMetrics(st.metrics);
      if (ch.all || ch.account) {
        if (st.current_account) el('account-desc').textContent = accountDescription(st.current_account);
        showLiveBadge();
      }
      // The selector is also put back where a choice left it on another account than the one shown.
      if (ch.all || ch.accounts || (st.current_account && el('account-select').value !== st.current_account.id)) {
        drawAccountSelect(st.accounts, st.current_account);
      }
    },
    // The connection ended: nothing of its account stays on show.
    clear() {
      if (stampTimer !== null) {
        clearTimeout(stampTimer);
        stampTimer = null;
      }
      el('account-select').replaceChildren();
      accountIdsKey = null;
      el('account-desc').textContent = '';
      drawMetrics(null);
      el('last-update').textContent = '--';
    },
  };
}
