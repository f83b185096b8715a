// Runs inside the native window's page for latency_native.mjs (handed over through OSTREVAN_BENCH_PROBE; the
// window appends what it posts to the "probe" handler to a file). Connects once the page is up, then records
// for every quote that reaches the page's "state-update" listeners when it did (after the page's own handler
// has applied it) and when the first animation frame after that began, in epoch microseconds.
(() => {
  const now = () => (performance.timeOrigin + performance.now()) * 1000;
  const post = (o) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(o));
  const last = new Map();  // symbol -> the quote time last seen
  let handled = [];  // [symbol, quote time, when the listener got it]
  let framed = [];   // [symbol, quote time, when the next frame began]
  let framePending = [];

  function onState(e) {
    const t = now();
    const prices = e && e.payload && e.payload.state && e.payload.state.prices;
    if (!prices) return;
    let fresh = false;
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
      fresh = true;
    }
    return fresh;
  }

  function start() {
    if (!window.ostrevan || !document.getElementById('splash-app') ||
        document.getElementById('splash-app').childElementCount === 0) {
      setTimeout(start, 50);
      return;
    }
    // Registered after the page's own listener: it runs once the page has taken the state in.
    window.ostrevan.listen('state-update', onState);
    window.ostrevan.invoke('connect').then(
      () => post({ connected: true }),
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
