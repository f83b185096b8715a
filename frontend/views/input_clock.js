// When the trader last pressed a key or a mouse button on the page, as milliseconds since 1970-01-01 UTC: the
// stamp an order carries of the press that sent it (the order's latency starts there).
let last = null;

export function watchInput(doc = document) {
  const stamp = (e) => { last = performance.timeOrigin + e.timeStamp; };
  doc.addEventListener('keydown', stamp, true);
  doc.addEventListener('mousedown', stamp, true);
}

export const lastInputAt = () => last;
