// Putting "state-update" messages back together on the page side (see bridge/state_delta.hpp for the
// messages). Pure logic with no reference to the page, so node's test runner can import it; the shell builds
// bridge.js from this file and bridge_main.js.

// Applies one change to the snapshot `state` and returns the new snapshot. `state` itself is left untouched:
// keys that did not change keep the very same objects, so a listener may skip work by comparing them.
export function applyStateDelta(state, delta) {
  const next = { ...state };
  const set = delta && delta.set;
  if (set) {
    for (const key of Object.keys(set)) next[key] = set[key];
  }
  if (delta && delta.prices) {
    next.prices = { ...(next.prices || {}), ...delta.prices };
  }
  return next;
}

// Keeps the page's copy of the state. `receive(message)` takes a "state-update" message and returns the
// complete state to hand to the listeners, or null when the message could not be applied (the page missed
// one); `requestResync()` is then called once, and the shell answers with the whole state.
export function createStateReceiver(requestResync) {
  let state = null;
  let seq = null;
  let waitingForWhole = false;
  return {
    receive(message) {
      if (message.payload !== undefined) {
        waitingForWhole = false;
        seq = message.seq;
        state = message.payload && message.payload.state !== undefined ? message.payload.state : null;
        return state;
      }
      if (state === null || seq === null || message.base !== seq) {
        state = null;
        seq = null;
        if (!waitingForWhole) {
          waitingForWhole = true;
          requestResync();
        }
        return null;
      }
      state = applyStateDelta(state, message.delta);
      seq = message.seq;
      return state;
    },
    // The connection to the shell was renewed: the next message must carry the whole state.
    reset() {
      state = null;
      seq = null;
      waitingForWhole = false;
    },
  };
}
