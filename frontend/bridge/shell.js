// The page's calls into the shell, through the bridge script (bridge.js, which publishes window.ostrevan):
// commands by name with their arguments, and listeners for the shell's events.

// The command's result; rejects with its error text (or "bridge unavailable"). `meta`: { pressedAt } of an
// order, the moment of the press that sent it (epoch ms), which travels beside the arguments.
export function invoke(name, args = {}, meta = undefined) {
  const bridge = window.ostrevan;
  if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('bridge unavailable');
  try {
    return Promise.resolve(meta === undefined ? bridge.invoke(name, args) : bridge.invoke(name, args, meta));
  } catch (e) {
    return Promise.reject(e);
  }
}

// handler(payload, changes) for every event of that name; `changes` is what a "state-update" changed, when the
// bridge says (undefined otherwise). A handler that throws is reported and the next event comes all the same.
export function listen(event, handler) {
  const bridge = window.ostrevan;
  if (!bridge || typeof bridge.listen !== 'function') {
    console.error('bridge unavailable: cannot listen to', event);
    return;
  }
  bridge.listen(event, (ev) => {
    try {
      handler(ev ? ev.payload : undefined, ev ? ev.changes : undefined);
    } catch (e) {
      console.error(`${event} handler failed`, e);
    }
  });
}
