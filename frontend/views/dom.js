// Small helpers every view uses: the page's elements by id, table cells, text written only when it changed.

export const $ = (id) => document.getElementById(id);

// The page's elements by id, looked up once.
const cache = new Map();
export function el(id) {
  let node = cache.get(id);
  if (node === undefined) {
    node = document.getElementById(id);
    cache.set(id, node);
  }
  return node;
}

export function cell(text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

export const setText = (node, text) => {
  if (node.textContent !== text) node.textContent = text;
};

export const signColor = (v) => (v >= 0 ? 'var(--positive)' : 'var(--negative)');

// Whether keys pressed in the element are typing: a text or number field, a text area, a choice box.
export function isField(a) {
  if (!a || !a.tagName) return false;
  const tag = a.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || a.isContentEditable;
}

export const focusInField = () => isField(document.activeElement);

// A drop-down of the page keeps no focus: after a choice it gives the focus back, and a key pressed while it
// still has the focus (the mouse opened it and nothing was chosen) is meant for the page, never for the
// drop-down (an arrow key or a letter would otherwise switch the account or the order type).
export function releaseFocusOf(select) {
  select.addEventListener('change', () => select.blur());
  select.addEventListener('keydown', (e) => {
    if (e.key === 'Tab') return;
    e.preventDefault();
    select.blur();
  });
}
