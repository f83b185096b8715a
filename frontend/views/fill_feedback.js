// The opt-in signs of a fill beyond its text: a short tone made here with the Web Audio API (no sound file),
// and a brief flash of the order's row. Both off unless the settings' `interface` table turns them on.
import { createFillWatch } from '../rules/fills.js';

export function createFillFeedback(store, tables) {
  const watch = createFillWatch();
  let sound = false;
  let flash = false;
  let audio = null;

  function context() {
    if (audio === null) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return null;
      audio = new Ctx();
    }
    if (audio.state === 'suspended') audio.resume().catch(() => {});
    return audio;
  }

  // A browser lets a page make sound only after the trader has pressed a key or clicked in it.
  const unlock = () => { if (sound) context(); };
  document.addEventListener('keydown', unlock, true);
  document.addEventListener('pointerdown', unlock, true);

  // Two short rising notes for a buy, falling for a sell.
  function tone(side) {
    const a = context();
    if (a === null) return;
    const notes = side === 'BUY' ? [660, 990] : [990, 660];
    const t0 = a.currentTime + 0.01;
    notes.forEach((hz, i) => {
      const osc = a.createOscillator();
      const gain = a.createGain();
      const start = t0 + i * 0.09;
      osc.type = 'sine';
      osc.frequency.value = hz;
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.exponentialRampToValueAtTime(0.25, start + 0.01);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.08);
      osc.connect(gain).connect(a.destination);
      osc.start(start);
      osc.stop(start + 0.09);
    });
  }

  return {
    // From the settings payload's `interface` object.
    configure(ui) {
      sound = !!ui && ui.fill_sound === true;
      flash = !!ui && ui.fill_flash === true;
      if (sound) unlock();
    },
    // What a frame's changes filled: the rows flash, and one tone sounds for the frame.
    onFrame(ch) {
      if (!(ch.all || ch.orders)) return;
      const history = store.history.orders;
      const filled = watch.take(history, ch.all ? null : ch.orderRows, Date.now());
      if (filled.length === 0 || (!sound && !flash)) return;
      if (flash) for (const key of filled) tables.flashOrder(key);
      if (sound) tone(history.get(filled[filled.length - 1]).side);
    },
  };
}
