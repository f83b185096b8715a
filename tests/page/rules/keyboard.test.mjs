// Key normalisation and the hotkey map.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { buildHotkeyMap, normalizeKeyEvent } from '../../../frontend/rules/keyboard.js';

describe('normalizeKeyEvent', () => {
  const cases = [
    { name: 'shift+1 on a US layout', ev: { key: '!', shiftKey: true }, want: 'Shift+!' },
    { name: 'shift+c', ev: { key: 'C', shiftKey: true }, want: 'Shift+C' },
    { name: 'alt+1', ev: { key: '1', altKey: true }, want: 'Alt+1' },
    { name: 'plain lower-case letter is raised', ev: { key: 't' }, want: 'T' },
    { name: 'modifier order is Ctrl, Alt, Shift', ev: { key: 'x', shiftKey: true, altKey: true, ctrlKey: true }, want: 'Ctrl+Alt+Shift+X' },
    { name: 'meta is not a modifier', ev: { key: 'k', metaKey: true }, want: 'K' },
    { name: 'named key kept as is', ev: { key: 'F5', ctrlKey: true }, want: 'Ctrl+F5' },
    { name: 'multi-letter key not raised', ev: { key: 'Enter' }, want: 'Enter' },
    { name: 'question mark', ev: { key: '?', shiftKey: true }, want: 'Shift+?' },
    { name: 'non-Latin letter kept', ev: { key: 'é' }, want: 'é' },
    ...['Control', 'Alt', 'Shift', 'Meta'].map((key) => ({ name: `bare ${key}`, ev: { key, shiftKey: key === 'Shift' }, want: null })),
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(normalizeKeyEvent({ ctrlKey: false, altKey: false, shiftKey: false, ...c.ev }), c.want));
  }
});

test('hotkey map: a repeated key keeps the first place with the later binding', () => {
  const m = buildHotkeyMap([
    { key: 'Alt+1', action: 'limit_sell' }, { key: 'Shift+C', action: 'close_half' }, { key: 'Alt+1', action: 'market_sell' },
  ]);
  assert.deepEqual([...m.keys()], ['Alt+1', 'Shift+C']);
  assert.equal(m.get('Alt+1').action, 'market_sell');
  assert.equal(buildHotkeyMap(null).size, 0);
});
