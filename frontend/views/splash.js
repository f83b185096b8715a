// The help splash: the page's keys and the loaded hotkeys, shown at start and on "?". It closes by itself after
// 4 s, or on the first key pressed once it has been open for 50 ms; that key does nothing else.
import { el } from './dom.js';
import { APP_KEYS, hotkeyLabel } from '../rules/format.js';

function splashRow(key, action) {
  const row = document.createElement('div');
  row.className = 'splash-row';
  const k = document.createElement('span');
  k.className = 'splash-key';
  k.textContent = key;
  const a = document.createElement('span');
  a.className = 'splash-action';
  a.textContent = action;
  row.append(k, a);
  return row;
}

export function createSplash() {
  let open = false;
  let closeTimer = null;
  let armTimer = null;
  let hideTimer = null;
  let keyListener = null;

  function fill(hotkeys) {
    el('splash-app').replaceChildren(...APP_KEYS.map(([k, a]) => splashRow(k, a)));
    if (hotkeys.size === 0) {
      const none = document.createElement('div');
      none.className = 'splash-row splash-action';
      none.textContent = 'No hotkeys configured';
      el('splash-trading').replaceChildren(none);
    } else {
      el('splash-trading').replaceChildren(...Array.from(hotkeys.values(), (b) => splashRow(b.key, hotkeyLabel(b))));
    }
  }

  function disarmKey() {
    if (keyListener) {
      window.removeEventListener('keydown', keyListener, true);
      keyListener = null;
    }
  }

  function dismiss() {
    if (!open) return;
    open = false;
    clearTimeout(closeTimer);
    clearTimeout(armTimer);
    disarmKey();
    const overlay = el('hotkey-splash');
    overlay.classList.add('closing');
    hideTimer = setTimeout(() => {
      overlay.style.display = 'none';
      overlay.classList.remove('closing');
    }, 300);
  }

  return {
    get isOpen() {
      return open;
    },
    show(hotkeys) {
      fill(hotkeys);
      // A reopen right after a close must not be hidden by the previous close's fade-out.
      clearTimeout(hideTimer);
      clearTimeout(closeTimer);
      clearTimeout(armTimer);
      disarmKey();
      const overlay = el('hotkey-splash');
      overlay.classList.remove('closing');
      const panel = overlay.querySelector('.splash-panel');
      panel.style.animation = 'none';
      overlay.style.display = '';
      void panel.offsetWidth; // restarts the fade-in
      panel.style.animation = '';
      open = true;
      closeTimer = setTimeout(dismiss, 4000);
      armTimer = setTimeout(() => {
        armTimer = null;
        if (!open) return;
        keyListener = (e) => {
          // The dismissing key does nothing else: capture phase, propagation stopped.
          e.preventDefault();
          e.stopPropagation();
          clearTimeout(closeTimer);
          dismiss();
        };
        window.addEventListener('keydown', keyListener, true);
      }, 50);
    },
    dismiss,
  };
}
