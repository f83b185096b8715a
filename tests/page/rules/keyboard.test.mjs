// Key normalisation, the hotkey map, and the dispatcher that makes a key press one action or none.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { buildHotkeyMap, createKeyboard, normalizeKeyEvent } from '../../../frontend/rules/keyboard.js';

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

describe('the keyboard dispatcher: a press becomes one action or none', () => {
  const bindings = buildHotkeyMap([{ key: 'Alt+1', action: 'limit_sell' }, { key: 'Shift+!', action: 'limit_buy' },
    { key: 'Ctrl+K', action: 'cancel_all' }]);
  const page = (over = {}) => ({ splashOpen: false, liveConfirmOpen: false, armedKey: null, modalOpen: false, targetIsField: false,
    focusInField: false, connected: true, connectBusy: false, hotkeys: bindings, ...over });
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, repeat: false, ...mods });
  const held = { repeat: true };
  const armed = { armedKey: 'Alt+1' };
  const field = { focusInField: true, targetIsField: true };
  // [name, key, page, prevent, action type (null: none)]
  const cases = [
    ['the splash takes every key itself', key('t'), { splashOpen: true }, false, null],
    ['Escape opens the settings', key('Escape'), {}, true, 'open-config'],
    ['Escape leaves a field first', key('Escape'), field, true, 'leave-field'],
    ['Escape closes the open settings', key('Escape'), { modalOpen: true, ...field }, true, 'close-config'],
    ['a held Escape acts once', key('Escape', held), {}, true, null],
    ['Ctrl+W closes the window', key('w', { ctrlKey: true }), {}, true, 'close-window'],
    ['Ctrl+W from a field too', key('w', { ctrlKey: true }), field, true, 'close-window'],
    ['a hotkey trades', key('1', { altKey: true }), {}, true, 'hotkey'],
    ['a held hotkey trades once', key('1', { altKey: true, ...held }), {}, true, null],
    ['a hotkey typed into a field does nothing', key('1', { altKey: true }), field, false, null],
    ['a hotkey with the settings open does nothing', key('1', { altKey: true }), { modalOpen: true }, false, null],
    ['"?" opens the splash', key('?', { shiftKey: true }), {}, true, 'splash'],
    ['"t" cycles the theme, connected or not', key('t'), { connected: false }, true, 'theme'],
    ['shift+T is no page key', key('T', { shiftKey: true }), {}, false, null],
    ['ctrl+t is no page key', key('t', { ctrlKey: true }), {}, false, null],
    ['meta+t is no page key', key('t', { metaKey: true }), {}, false, null],
    ['"c" connects while disconnected', key('c'), { connected: false }, false, 'connect'],
    ['"c" while connected does nothing', key('c'), {}, false, null],
    ['"c" while a connect is under way does nothing', key('c'), { connected: false, connectBusy: true }, false, null],
    ['"d" disconnects while connected', key('d'), {}, false, 'disconnect'],
    ['"d" while disconnected does nothing', key('d'), { connected: false }, false, null],
    ['"b" picks the buy side', key('b'), {}, true, 'side'],
    ['"s" while disconnected does nothing', key('s'), { connected: false }, false, null],
    ['"r" refreshes', key('r'), {}, true, 'refresh'],
    ['"r" while disconnected does nothing', key('r'), { connected: false }, false, null],
    ['a letter typed into a field does nothing', key('b'), field, false, null],
    ['live: a fresh Enter confirms', key('Enter'), { liveConfirmOpen: true }, true, 'live-confirm'],
    ['live: a held Enter does not', key('Enter', held), { liveConfirmOpen: true }, true, null],
    ['live: shift+Enter does not', key('Enter', { shiftKey: true }), { liveConfirmOpen: true }, true, null],
    ['live: the hotkey itself cannot confirm', key('1', { altKey: true }), { liveConfirmOpen: true, ...armed }, true, null],
    ['live: Escape cancels', key('Escape'), { liveConfirmOpen: true }, true, 'live-cancel'],
    ['live: every other key is taken', key('t'), { liveConfirmOpen: true }, true, null],
    ['armed: the same key again sends', key('1', { altKey: true }), armed, true, 'fire-armed'],
    ['armed: Enter sends', key('Enter'), armed, true, 'fire-armed'],
    ['armed: ctrl+Enter does not', key('Enter', { ctrlKey: true }), armed, false, null],
    ['armed: a held key neither sends nor disarms', key('1', { altKey: true, ...held }), armed, true, null],
    ['armed: Escape disarms', key('Escape'), armed, true, 'disarm'],
    ['armed: Escape in a field disarms too', key('Escape'), { ...armed, ...field }, true, 'disarm'],
    ['armed: another trading key disarms and does not trade', key('!', { shiftKey: true }), armed, true, 'disarm'],
    ['armed: a page key acts as ever', key('t'), armed, true, 'theme'],
    ['armed: a way out acts at once (and drops the armed order itself)', key('k', { ctrlKey: true }), armed, true, 'hotkey'],
    ['armed: a held way out acts once', key('k', { ctrlKey: true, ...held }), armed, true, null],
    ['armed: keys typed into a field are typing', key('1', { altKey: true }), { ...armed, ...field }, false, null],
    ['armed: Escape with the settings open closes them', key('Escape'), { ...armed, modalOpen: true }, true, 'close-config'],
  ];
  for (const [name, e, over, prevent, type] of cases) {
    test(name, () => {
      const r = createKeyboard().keydown(e, page(over));
      assert.deepEqual([r.prevent, r.action ? r.action.type : null], [prevent, type]);
    });
  }

  test('the action carries what it needs', () => {
    const k = createKeyboard();
    assert.equal(k.keydown(key('1', { altKey: true }), page()).action.binding.action, 'limit_sell');
    assert.equal(k.keydown(key('s'), page()).action.side, 'SELL');
  });

  test('a key that moved the focus, or sent the armed order, types nothing with its auto-repeats until released', () => {
    const sequences = [
      ['"b" then its repeats in the symbol field it focused', key('b'), page(), key('b', held), page(field)],
      ['Enter that sent the armed order, then its repeats on the focused button', key('Enter'), page(armed), key('Enter', held), page()],
    ];
    for (const [name, first, before, repeat, after] of sequences) {
      const k = createKeyboard();
      assert.ok(k.keydown(first, before).action, name);
      for (let i = 0; i < 3; i += 1) assert.deepEqual(k.keydown(repeat, after), { prevent: true, action: null }, name);
      k.keyup({ key: first.key });
      assert.equal(k.keydown(repeat, after).prevent, false, `${name}: released, the key is the field's or nobody's`);
    }
  });
});
