// The outbound queue on the status line: how many requests the shell holds back to stay under the broker's
// rate, and on a click the waiting orders, each of which can be taken back before it leaves.
import { $ } from './dom.js';
import { otherRequestsText, outboundOrderText, outboundQueueCounts } from '../rules/format.js';

// onCancel(id): the trader took back the waiting order `id`.
export function createOutboundQueue(onCancel) {
  const count = $('outbound-queue');
  const list = $('outbound-queue-list');
  let queue = { queued: 0, orders: [] };
  let rowsKey = null;  // the orders the list was last drawn from: redrawn only when they change

  // The count and the list tell the same: every waiting request is either an order row or counted in the line
  // of the other requests (quotes, look-ups, cancels) below them.
  function render() {
    const { total, others } = outboundQueueCounts(queue.queued, queue.orders.length);
    count.hidden = !(total > 0);
    count.textContent = `Queued: ${total}`;
    if (!(total > 0)) list.hidden = true;
    // A row under the pointer stays the same element while only the count moves, so a click is never lost.
    const key = `${others}\u0001${JSON.stringify(queue.orders)}`;
    if (key === rowsKey) return;
    rowsKey = key;
    list.replaceChildren();
    if (others > 0) {
      const rest = document.createElement('div');
      rest.className = 'oq-empty';
      rest.textContent = otherRequestsText(others);
      list.append(rest);  // stays last: the order rows go before it
    } else if (queue.orders.length === 0) {
      const empty = document.createElement('div');
      empty.className = 'oq-empty';
      empty.textContent = 'No orders waiting';
      list.append(empty);
    }
    for (const o of queue.orders) {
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

  // The controls never take the focus, so a trading key pressed next still reaches the hotkeys.
  for (const node of [count, list]) node.addEventListener('mousedown', (e) => e.preventDefault());
  count.addEventListener('click', () => { list.hidden = !list.hidden; });
  list.addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-queued-id]');
    if (btn) onCancel(btn.dataset.queuedId);
  });
  render();

  return {
    // The "outbound-queue" event's payload (null: nothing waits, as after the connection ended).
    show(payload) {
      const queued = payload && Number.isInteger(payload.queued) && payload.queued > 0 ? payload.queued : 0;
      const orders = payload && Array.isArray(payload.orders) ? payload.orders : [];
      queue = { queued, orders };
      render();
    },
  };
}
