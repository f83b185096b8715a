// The resizable split between the positions and the orders: dragging the handle moves the height from one
// section to the other, neither below 15 % of the room. Not remembered across reloads.
import { el } from './dom.js';

export function wireSplit() {
  let drag = null;

  el('resize-handle').addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const handle = el('resize-handle');
    const avail = el('main-area').clientHeight - handle.offsetHeight;
    if (avail <= 0) return;
    drag = {
      y: e.clientY,
      avail,
      pos: el('positions-section').offsetHeight / avail,
      ord: el('orders-section').offsetHeight / avail,
    };
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
  });

  document.addEventListener('mousemove', (e) => {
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
    el('positions-section').style.flex = `${pos} 1 0px`;
    el('orders-section').style.flex = `${ord} 1 0px`;
  });

  document.addEventListener('mouseup', () => {
    if (!drag) return;
    drag = null;
    el('resize-handle').classList.remove('dragging');
    document.body.classList.remove('resizing');
  });
}
