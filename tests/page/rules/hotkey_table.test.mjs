// The settings dialog's hotkey table read into the bindings save_config takes: each key bound once, numbers
// read as the shell takes them, and the row at fault named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bindableKey, readHotkeyRows } from '../../../frontend/rules/hotkey_table.js';

const row = (key, action, quantityText = '', offsetText = '', bad = {}) => ({ key, action, quantityText, offsetText, ...bad });

test('rows become bindings in their order, empty numbers as null', () => {
  assert.deepEqual(readHotkeyRows([row('Shift+X', 'flatten_all'), row('Alt+1', 'limit_sell', '2', ' 0.05 '), row('Ctrl+K', 'cancel_all', '0', '-0.1')]), {
    hotkeys: [
      { key: 'Shift+X', action: 'flatten_all', quantity: null, price_offset: null },
      { key: 'Alt+1', action: 'limit_sell', quantity: 2, price_offset: 0.05 },
      { key: 'Ctrl+K', action: 'cancel_all', quantity: 0, price_offset: -0.1 },
    ],
  });
  assert.deepEqual(readHotkeyRows([]), { hotkeys: [] });
});

test('a table the shell would refuse names the row and why', () => {
  const cases = [
    ['a key bound twice names the key and both actions',
      [row('Shift+X', 'close_position'), row('Ctrl+K', 'cancel_all'), row('Shift+X', 'flatten_all')],
      { error: 'Shift+X is bound twice: Close Position and Flatten All', row: 2 }],
    ['an unknown action is named by its own text', [row('A', 'dance'), row('A', 'limit_buy')],
      { error: 'A is bound twice: dance and Limit Buy', row: 1 }],
    ['a row without a key', [row('A', 'limit_buy'), row('', 'cancel_all')],
      { error: 'Hotkey 2 has no key: click its key and press the key to bind', row: 1 }],
    ['a negative quantity', [row('A', 'limit_buy', '-5')],
      { error: "Hotkey 1 (A): the quantity must be a number of 0 or more, or empty for the order bar's", row: 0 }],
    ['a quantity field holding text it cannot read', [row('A', 'limit_buy', '', '', { quantityBad: true })],
      { error: "Hotkey 1 (A): the quantity must be a number of 0 or more, or empty for the order bar's", row: 0 }],
    ['an offset that is no number', [row('A', 'limit_buy', '', 'abc')],
      { error: 'Hotkey 1 (A): the price offset must be a number, or empty', row: 0 }],
  ];
  for (const [name, rows, want] of cases) assert.deepEqual(readHotkeyRows(rows), want, name);
});

test('a press binds its normalised key; Escape, Tab and Enter keep their meaning in the dialog', () => {
  assert.equal(bindableKey('Ctrl+Shift+K', 'K'), 'Ctrl+Shift+K');
  assert.equal(bindableKey('F9', 'F9'), 'F9');
  for (const [norm, key] of [[null, 'Shift'], ['Escape', 'Escape'], ['Shift+Tab', 'Tab'], ['Ctrl+Enter', 'Enter']]) {
    assert.equal(bindableKey(norm, key), null, key);
  }
});
