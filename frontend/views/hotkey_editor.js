// The hotkey table of the settings dialog: one row per binding (key, action, quantity, price offset) that the
// trader can change, add and remove. A key is set by clicking its button and pressing the key (with its
// modifiers); Escape, Enter or Tab leave the key as it was. Reading the rows checks that each key is bound once
// (rules/hotkey_table.js).
import { el } from './dom.js';
import { HOTKEY_ACTIONS, actionLabel } from '../rules/format.js';
import { bindableKey, readHotkeyRows } from '../rules/hotkey_table.js';
import { normalizeKeyEvent } from '../rules/keyboard.js';
import { isNum } from '../rules/prices.js';

const NO_KEY = 'Set key';
const WAITING = 'Press a key\u2026';

function numberField(cls, placeholder, title, value) {
  const input = document.createElement('input');
  input.type = 'number';
  input.step = 'any';
  input.className = cls;
  input.placeholder = placeholder;
  input.title = title;
  input.value = isNum(value) ? String(value) : '';
  return input;
}

export function createHotkeyEditor() {
  const body = el('cfg-hotkeys-body');
  // The key button waiting for a key press, and its listener.
  let recording = null;
  // The table as it was filled, in the form read() gives: a save sends the table only when it changed.
  let filled = '[]';

  function stopRecording() {
    if (recording === null) return;
    const { button, listener } = recording;
    recording = null;
    window.removeEventListener('keydown', listener, true);
    button.classList.remove('recording');
    button.textContent = button.dataset.key || NO_KEY;
  }

  function record(button) {
    stopRecording();
    const listener = (e) => {
      // The press is the dialog's own: no hotkey, no page key, no Escape closing the dialog.
      if (e.key === 'Tab') {
        stopRecording();
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      const norm = normalizeKeyEvent(e);
      if (norm === null) return;  // a modifier alone: wait for the key it goes with
      const key = bindableKey(norm, e.key);
      if (key !== null) {
        button.dataset.key = key;
        el('cfg-hotkeys-error').textContent = '';
      }
      stopRecording();
    };
    recording = { button, listener };
    button.classList.add('recording');
    button.textContent = WAITING;
    window.addEventListener('keydown', listener, true);
  }

  function actionChoice(action) {
    const select = document.createElement('select');
    select.className = 'hk-action';
    const actions = HOTKEY_ACTIONS.includes(action) || !action ? HOTKEY_ACTIONS : [...HOTKEY_ACTIONS, action];
    for (const a of actions) {
      const opt = document.createElement('option');
      opt.value = a;
      opt.textContent = actionLabel(a);
      select.appendChild(opt);
    }
    select.value = action || HOTKEY_ACTIONS[0];
    return select;
  }

  function addRow(b) {
    const tr = document.createElement('tr');
    const keyCell = document.createElement('td');
    const key = document.createElement('button');
    key.type = 'button';
    key.className = 'hk-key';
    key.title = 'Click, then press the key to bind (with Ctrl, Alt or Shift held as wanted)';
    key.dataset.key = b.key || '';
    key.textContent = b.key || NO_KEY;
    key.addEventListener('click', () => record(key));
    key.addEventListener('blur', () => { if (recording !== null && recording.button === key) stopRecording(); });
    keyCell.appendChild(key);
    const actionCell = document.createElement('td');
    actionCell.appendChild(actionChoice(b.action));
    const qtyCell = document.createElement('td');
    // No `min`: the form's own validation would block the save without saying which hotkey is wrong.
    qtyCell.appendChild(numberField('hk-qty', 'bar', "Quantity to send; empty or 0 uses the order bar's", b.quantity));
    const offCell = document.createElement('td');
    offCell.appendChild(numberField('hk-offset', 'none', 'Price offset for limit orders and closes', b.price_offset));
    const removeCell = document.createElement('td');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'hk-remove';
    remove.textContent = '\u00d7';
    remove.title = 'Remove this hotkey';
    remove.addEventListener('click', () => {
      if (recording !== null && recording.button === key) stopRecording();
      tr.remove();
      el('cfg-hotkeys-error').textContent = '';
    });
    removeCell.appendChild(remove);
    tr.append(keyCell, actionCell, qtyCell, offCell, removeCell);
    body.appendChild(tr);
    return tr;
  }

  el('cfg-hotkey-add').addEventListener('click', () => {
    const tr = addRow({ key: '', action: HOTKEY_ACTIONS[0] });
    // The new row's key waits for its press at once.
    const key = tr.querySelector('.hk-key');
    key.focus();
    record(key);
  });

  return {
    // Fills the rows from the bindings as get_hotkeys sends them.
    fill(bindings) {
      stopRecording();
      body.replaceChildren();
      for (const b of Array.isArray(bindings) ? bindings : []) if (b && typeof b.key === 'string') addRow(b);
      el('cfg-hotkeys-error').textContent = '';
      const r = readRows();
      filled = r.error === undefined ? JSON.stringify(r.hotkeys) : null;
    },
    stopRecording,
    // { hotkeys } for save_config (absent when the table is as it was filled), or { error } (shown under the
    // table; the row at fault is marked).
    read() {
      stopRecording();
      const r = readRows();
      el('cfg-hotkeys-error').textContent = r.error ?? '';
      if (r.error !== undefined) return { error: r.error };
      return JSON.stringify(r.hotkeys) === filled ? {} : { hotkeys: r.hotkeys };
    },
  };

  function readRows() {
    const trs = [...body.rows];
    const rows = trs.map((tr) => {
      const qty = tr.querySelector('.hk-qty');
      const off = tr.querySelector('.hk-offset');
      return { key: tr.querySelector('.hk-key').dataset.key, action: tr.querySelector('.hk-action').value,
        quantityText: qty.value, quantityBad: qty.validity.badInput, offsetText: off.value, offsetBad: off.validity.badInput };
    });
    const r = readHotkeyRows(rows);
    trs.forEach((tr, i) => tr.classList.toggle('hk-bad', r.error !== undefined && r.row === i));
    return r;
  }
}
