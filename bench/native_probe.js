// Runs inside the native window's page for latency_native.mjs (handed over through OSTREVAN_BENCH_PROBE; the
// window appends what it posts to the "probe" handler to a file, a line per message). Times are epoch
// microseconds of this process's clock.
//
// The benchmark puts a line `const BENCH = {...};` before this script to choose what it does:
// - always: {shown} once the page has drawn its first frame with its content in it;
// - connect (default true): connects, then records for every quote that reaches the page's "state-update"
//   listeners when it did (after the page's own handler has applied it) and when the first animation frame
//   after that began: {handled: [[symbol, quote time, t], ...]}, {framed: [...]};
// - stall: {at, ms}: `at` ms after connecting, the page's thread is kept busy for `ms` (as a page stuck in a
//   long task would be): {stalled: [start, end]};
// - presses: N: types the bench's symbol into the order bar, waits for its quote and presses the hotkey N
//   times (a keydown as the keyboard would give it), each after the order bar has answered the last and a
//   pause: {keys: [t, ...]} at the end, then {pressed: N}.
(() => {
/* global BENCH */
  const cfg = typeof BENCH === 'object' && BENCH !== null ? BENCH : {};
  const now = () => (performance.timeOrigin + performance.now()) * 1000;
  const post = (o) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(o));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const last = new Map();  // symbol -> the quote time last seen
  let handled = [];  // [symbol, quote time, when the listener got it]
  let framed = [];   // [symbol, quote time, when the next frame began]
  let framePending = [];

  function onState(e) {
    const t = now();
    const prices = e && e.payload && e.payload.state && e.payload.state.prices;
    if (!prices) return;
    for (const symbol in prices) {
      const q = prices[symbol];
      if (!q || !q.timestamp || last.get(symbol) === q.timestamp) continue;
      last.set(symbol, q.timestamp);
      if (framePending.length === 0) {
        requestAnimationFrame(() => {
          const frame = now();
          for (const r of framePending) framed.push([r[0], r[1], frame]);
          framePending = [];
        });
      }
      framePending.push([symbol, q.timestamp]);
      handled.push([symbol, q.timestamp, t]);
    }
  }

  const ready = () => window.ostrevan && document.getElementById('splash-app') &&
    document.getElementById('splash-app').childElementCount > 0;

  async function waitFor(test, ms = 30000) {
    const until = Date.now() + ms;
    while (!test()) {
      if (Date.now() > until) return false;
      await sleep(5);
    }
    return true;
  }

  // The hotkey of the benchmark's settings ("Shift+!") as the keyboard gives it, to whatever has the focus.
  function pressHotkey() {
    const target = document.activeElement || document.body;
    const init = { key: '!', code: 'Digit1', shiftKey: true, bubbles: true, cancelable: true, composed: true };
    target.dispatchEvent(new KeyboardEvent('keydown', init));
    target.dispatchEvent(new KeyboardEvent('keyup', init));
  }

  async function presses(n) {
    const symbol = document.getElementById('ob-symbol');
    symbol.focus();
    symbol.value = cfg.symbol || 'AAPL';
    symbol.dispatchEvent(new Event('input', { bubbles: true }));
    symbol.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
    if (!await waitFor(() => document.getElementById('ob-quote').textContent.trim() !== '')) {
      post({ error: 'no quote in the order bar' });
      return;
    }
    if (document.activeElement) document.activeElement.blur();
    const status = document.getElementById('ob-status');
    const keys = [];
    const answers = [];
    for (let i = 0; i < n; i++) {
      status.textContent = '';
      keys.push(now());
      pressHotkey();
      if (!await waitFor(() => /^(Placed|Working|Partly filled|Bought|Error)/.test(status.textContent), 10000)) {
        post({ error: `press ${i + 1}: the order bar did not answer` });
        break;
      }
      answers.push(status.textContent);
      await sleep(cfg.pauseMs ?? 100);
    }
    post({ keys, answers });
    post({ pressed: keys.length });
  }

  function start() {
    if (!ready()) {
      setTimeout(start, 10);
      return;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => {
      // Where the start went: the page's navigation began at timeOrigin; its document was parsed and its
      // scripts run by the end of DOMContentLoaded.
      const nav = performance.getEntriesByType('navigation')[0];
      const at = (ms) => (performance.timeOrigin + ms) * 1000;
      post({
        shown: now(), origin: performance.timeOrigin * 1000,
        responseEnd: nav ? at(nav.responseEnd) : null, loaded: nav ? at(nav.domContentLoadedEventEnd) : null,
      });
    }));
    if (cfg.connect === false) return;
    // Registered after the page's own listener: it runs once the page has taken the state in.
    window.ostrevan.listen('state-update', onState);
    window.ostrevan.invoke('connect').then(
      () => {
        post({ connected: true });
        if (cfg.stall) {
          setTimeout(() => {
            const begin = now();
            const until = performance.now() + cfg.stall.ms;
            while (performance.now() < until) { /* the page is stuck */ }
            post({ stalled: [begin, now()] });
          }, cfg.stall.at);
        }
        if (cfg.presses) presses(cfg.presses);
      },
      (e) => post({ error: String(e) }));
    setInterval(() => {
      if (handled.length > 0) post({ handled });
      if (framed.length > 0) post({ framed });
      handled = [];
      framed = [];
    }, 250);
  }
  start();
})();
