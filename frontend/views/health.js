// What the page shows of the connection's health: the age of the broker's last message beside the status
// text (in the warning colour once it is old), a journal that cannot write, the reconnect's countdown with its
// Cancel, the banner over a dropped connection's rows, and the list of the orders that changed while away.
import { el, setText } from './dom.js';
import { awayLines, messageAge, reconnectText, staleText } from '../store/health.js';

export function createHealthView() {
  let reconnect = null;
  let countdown = null;

  function drawReconnect() {
    const box = el('reconnect-box');
    const text = reconnectText(reconnect, Date.now());
    setText(el('reconnect-text'), text);
    el('reconnect-text').title = text;
    box.hidden = reconnect === null;
  }

  function setReconnect(r) {
    reconnect = r;
    drawReconnect();
    // The countdown runs on the page's clock between the shell's messages.
    if (r !== null && !r.connecting) {
      if (countdown === null) countdown = setInterval(drawReconnect, 250);
    } else if (countdown !== null) {
      clearInterval(countdown);
      countdown = null;
    }
  }

  return {
    // h: readHealth's record (null: nothing known).
    show(h) {
      const age = messageAge(h);
      const ageBox = el('status-age');
      ageBox.hidden = age === null;
      setText(ageBox, age === null ? '' : age.text);
      ageBox.classList.toggle('old', age !== null && age.old);
      const journal = h ? h.journal : null;
      const jBox = el('journal-warning');
      setText(jBox, journal ?? '');
      jBox.title = journal ?? '';
      jBox.hidden = journal === null;
      setReconnect(h ? h.reconnect : null);
    },

    // The dropped connection's rows are marked stale (lost: { reason, atMs }), or current again (null).
    showStale(lost) {
      const banner = el('stale-banner');
      setText(banner, staleText(lost));
      banner.hidden = !lost;
      for (const id of ['positions-section', 'orders-section']) el(id).classList.toggle('stale', !!lost);
    },

    showAway(payload) {
      const a = awayLines(payload);
      if (a === null) return;
      setText(el('away-orders-title'), a.title);
      const list = el('away-orders-list');
      const frag = document.createDocumentFragment();
      for (const line of a.lines) {
        const li = document.createElement('li');
        li.textContent = line;
        frag.appendChild(li);
      }
      list.replaceChildren(frag);
      el('away-orders').hidden = false;
    },

    hideAway() {
      el('away-orders').hidden = true;
      el('away-orders-list').replaceChildren();
    },
  };
}
