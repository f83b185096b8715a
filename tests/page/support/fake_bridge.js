// Stand-in for the shell's bridge in the page tests that need broker data the real program cannot
// produce without a broker. Commands answer from a table the test sets through window.__fakeInit (an
// init script) or window.__fake at run time; every call is recorded; events are emitted by the test.
// An answer with `hold: true` waits until the test calls __fake.release(name), so a test can look at the
// page while a command is in flight however slow the machine is; a call's `settled` turns true once its
// answer is given and the page's own reaction to it has run.
(() => {
  const init = window.__fakeInit || {};
  const calls = [];
  const held = [];
  const listeners = new Map();
  const answers = Object.assign({
    get_version: { value: '0.9.0 (deadbeef)' },
    get_hotkeys: { value: [] },
    get_config: { value: { broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null } },
    get_state: { value: { connected: false, account: null, state: null } },
  }, init.answers || {});
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  window.__fake = {
    calls,
    answer(name, answer) { answers[name] = answer; },
    emit(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload: clone(payload) });
    },
    // Hands the very object to the listeners, as the bridge does for fields that did not change.
    emitRaw(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload });
    },
    callsOf(name) { return calls.filter((c) => c.name === name).map((c) => c.args); },
    // Answers every held call of that command; returns how many there were.
    release(name) {
      const due = held.filter((h) => h.name === name);
      for (const h of due) held.splice(held.indexOf(h), 1);
      for (const h of due) h.settle();
      return due.length;
    },
    settled(name) { return calls.filter((c) => c.name === name).every((c) => c.settled); },
  };

  window.ostrevan = {
    invoke(name, args) {
      const call = { name, args: clone(args), at: performance.now(), settled: false };
      calls.push(call);
      const a = answers[name] || { value: null };
      return new Promise((resolve, reject) => {
        const settle = () => {
          if (a.error !== undefined) reject(a.error); else resolve(clone(a.value));
          // The page's continuations of this answer are microtasks of the current task; a later task sees
          // them done.
          setTimeout(() => { call.settled = true; }, 0);
        };
        if (a.hold) held.push({ name, settle });
        else if (a.delayMs) setTimeout(settle, a.delayMs);
        else settle();
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => {
        const list = listeners.get(event);
        list.splice(list.indexOf(handler), 1);
      };
    },
  };
})();
