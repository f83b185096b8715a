// The settings dialog's hotkey table: the rows as the trader edits them, read into the bindings save_config
// takes, with the check that each key is bound once. Pure.
import { actionLabel } from './format.js';

// rows: [{ key, action, quantityText, offsetText, quantityBad, offsetBad }] (the *Bad flags: the number field
// holds text it cannot read). Returns { hotkeys } or { error, row } (the index of the row at fault).
export function readHotkeyRows(rows) {
  const hotkeys = [];
  const seen = new Map();  // key -> index
  for (let i = 0; i < rows.length; i += 1) {
    const r = rows[i];
    const n = i + 1;
    const key = typeof r.key === 'string' ? r.key : '';
    if (key === '') return { error: `Hotkey ${n} has no key: click its key and press the key to bind`, row: i };
    if (typeof r.action !== 'string' || r.action === '') return { error: `Hotkey ${n} (${key}) has no action`, row: i };
    const quantity = readNumber(r.quantityText, r.quantityBad);
    if (quantity === undefined || (quantity !== null && quantity < 0)) {
      return { error: `Hotkey ${n} (${key}): the quantity must be a number of 0 or more, or empty for the order bar's`, row: i };
    }
    const offset = readNumber(r.offsetText, r.offsetBad);
    if (offset === undefined) return { error: `Hotkey ${n} (${key}): the price offset must be a number, or empty`, row: i };
    if (seen.has(key)) {
      const first = hotkeys[seen.get(key)];
      return { error: `${key} is bound twice: ${actionLabel(first.action)} and ${actionLabel(r.action)}`, row: i };
    }
    seen.set(key, hotkeys.length);
    hotkeys.push({ key, action: r.action, quantity, price_offset: offset });
  }
  return { hotkeys };
}

// null for an empty field, the number, or undefined when the text is no finite number.
function readNumber(text, bad) {
  if (bad) return undefined;
  const t = typeof text === 'string' ? text.trim() : '';
  if (t === '') return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : undefined;
}

// The key a press binds in the dialog: the page's normalised form, or null for a press that binds nothing
// (a modifier alone; Escape, Tab and Enter keep their meaning in the dialog).
export function bindableKey(norm, key) {
  if (norm === null || key === 'Escape' || key === 'Tab' || key === 'Enter') return null;
  return norm;
}
