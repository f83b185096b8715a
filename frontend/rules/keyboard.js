// The page's one keyboard dispatcher: a key press becomes one action or none. Auto-repeats, modifiers, the
// focus, the open dialogs and the held orders are decided here; the caller runs the action. Pure: the caller
// describes the press and the page, nothing here reads the DOM.

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// The hotkey actions that get the trader out: they are never held back by an armed order.
export const WAYS_OUT = new Set(['cancel_all', 'cancel_symbol', 'flatten_all']);

// Returns the key text hotkeys are stored under ("Ctrl+Alt+Shift+X"), or null for a bare modifier press.
export function normalizeKeyEvent(e) {
  const key = e.key;
  if (key === undefined || key === null || key === '' || MODIFIER_KEYS.has(key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(/^[a-zA-Z]$/.test(key) ? key.toUpperCase() : key);
  return parts.join('+');
}

// A later binding of the same key replaces the earlier one but keeps its place (Map.set semantics).
export function buildHotkeyMap(bindings) {
  const map = new Map();
  for (const b of Array.isArray(bindings) ? bindings : []) {
    if (b && typeof b.key === 'string') map.set(b.key, b);
  }
  return map;
}

const plainKey = (e) => !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;

// The actions a key press can become ({ type, ... }):
//   live-confirm, live-cancel   the live confirmation's Enter and Escape
//   fire-armed, disarm          the armed order sent, or dropped ("Disarmed")
//   close-config, open-config, leave-field (Escape), close-window (Ctrl+W)
//   hotkey { binding }          a trading hotkey
//   splash, theme, connect, disconnect, refresh, side { side } (b and s)
const NONE = Object.freeze({ prevent: false, action: null });
const taken = (action = null) => ({ prevent: true, action });

// Keeps the one thing the dispatcher remembers between presses: the key that moved the focus into a field (b,
// s) or fired an armed order, whose auto-repeats must not type into that field or press the focused button.
export function createKeyboard() {
  let heldKey = null;

  // Keys while an order is armed or waits for its live confirmation; null when the key is not taken here. One
  // press has one effect: the key that disarms does nothing else, and held keys (auto-repeats) never send.
  function gateKey(e, page) {
    if (page.liveConfirmOpen) {
      // The box takes every key: a trading key, held or pressed again, cannot confirm; only a fresh Enter can.
      if (e.repeat) return taken();
      if (e.key === 'Escape') return taken({ type: 'live-cancel' });
      if (e.key === 'Enter' && plainKey(e)) return taken({ type: 'live-confirm' });
      return taken();
    }
    if (page.armedKey === null || page.modalOpen) return null;
    if (e.key === 'Escape') return taken(e.repeat ? null : { type: 'disarm' });
    if (page.focusInField) return null;
    if (e.repeat) return taken();
    const norm = normalizeKeyEvent(e);
    if (norm === null) return null;
    if (norm === page.armedKey || (e.key === 'Enter' && plainKey(e))) {
      heldKey = e.key;  // its auto-repeats must not press a focused button
      return taken({ type: 'fire-armed' });
    }
    if (page.hotkeys.has(norm)) {
      const binding = page.hotkeys.get(norm);
      // A way out acts at once; it drops the armed order itself.
      if (WAYS_OUT.has(binding.action)) return taken({ type: 'hotkey', binding });
      return taken({ type: 'disarm' });
    }
    return null;
  }

  return {
    // e: { key, ctrlKey, altKey, shiftKey, metaKey, repeat }; page: { splashOpen, liveConfirmOpen, armedKey (the
    // armed order's key or null), modalOpen, targetIsField (the press came from a field), focusInField,
    // connected, connectBusy (the connect button is disabled), hotkeys (Map of key text -> binding) }.
    // Returns { prevent (suppress the default action), action (or null) }.
    keydown(e, page) {
      // While the help splash is open its own listener takes the key.
      if (page.splashOpen) return NONE;
      if (page.armedKey !== null || page.liveConfirmOpen) {
        const r = gateKey(e, page);
        if (r !== null) return r;
      }
      if (!e.repeat) heldKey = null;
      if (e.repeat && heldKey !== null && e.key === heldKey) return taken();
      if (e.key === 'Escape') {
        if (e.repeat) return taken();
        // Escape leaves a field first (the keys go back to the page); a second Escape opens the settings.
        if (page.modalOpen) return taken({ type: 'close-config' });
        return taken({ type: page.targetIsField ? 'leave-field' : 'open-config' });
      }
      if (e.ctrlKey && e.key === 'w') return taken(e.repeat ? null : { type: 'close-window' });
      if (page.modalOpen || page.focusInField) return NONE;
      const norm = normalizeKeyEvent(e);
      if (norm !== null && page.hotkeys.has(norm)) return taken(e.repeat ? null : { type: 'hotkey', binding: page.hotkeys.get(norm) });
      // Page keys act only without Ctrl, Alt or Meta (those combinations are hotkeys or nothing); with shift
      // the letters do not match (the shifted forms can only be hotkeys).
      if (e.ctrlKey || e.altKey || e.metaKey) return NONE;
      switch (e.key) {
        case '?':
          return taken(e.repeat ? null : { type: 'splash' });
        case 't':
          return taken(e.repeat ? null : { type: 'theme' });
        case 'c':
          // A connect already under way keeps the button disabled; the key follows the button.
          return { prevent: false, action: !e.repeat && !page.connected && !page.connectBusy ? { type: 'connect' } : null };
        case 'd':
          return { prevent: false, action: !e.repeat && page.connected && !page.connectBusy ? { type: 'disconnect' } : null };
        case 'b':
        case 's':
          if (!page.connected) return NONE;
          if (e.repeat) return taken();
          // The symbol field takes the focus: this key's auto-repeats must not type into it.
          heldKey = e.key;
          return taken({ type: 'side', side: e.key === 'b' ? 'BUY' : 'SELL' });
        case 'r':
          if (!page.connected) return NONE;
          return taken(e.repeat ? null : { type: 'refresh' });
        default:
          return NONE;
      }
    },
    keyup(e) {
      if (e.key === heldKey) heldKey = null;
    },
  };
}
