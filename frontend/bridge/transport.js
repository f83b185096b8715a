// The page's side of the script bridge: publishes window.ostrevan = { invoke, listen }.
//   invoke(name, args[, meta]) -> Promise of the command's JSON result; rejects with the error text (a string).
//     meta { pressedAt }: when the trader pressed the key that sent an order (epoch ms), sent as "pressed_at".
//   listen(event, handler) -> function that unregisters; handler({ event, payload }) for every event; a
//     "state-update" also carries `changes`, what the state changed since the one handed out before it
//     (store/receiver.js).
// In the window the messages travel through the web view's script message handler; in browser mode over one
// WebSocket to the address this page was served from, reopened whenever it drops.
// (A classic script, not a module: the build serves it as bridge.js, after store/receiver.js, in one function.)

const listeners = new Map();
const pending = new Map();
let nextId = 1;

function deliver(event, payload, changes) {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(changes === undefined ? { event, payload } : { event, payload, changes });
    } catch (err) {
      console.error('ostrevan: listener for ' + event + ' failed', err);
    }
  }
}

const receiver = createStateReceiver(() => transport.send({ resync: 1 }));
let lastStatus = null;  // the payload of the last "connection-status"

// The answer to get_state says which numbered state message it was read at. One older than the state the page
// holds never replaces it: the page gets what it holds, with the connection as it was last told it.
function freshest(result, seq) {
  const held = receiver.seq();
  if (result === null || typeof result !== 'object' || !Number.isInteger(seq) || held === null || held <= seq) {
    return result;
  }
  const out = { connected: result.connected, account: result.account, state: receiver.state() };
  if (lastStatus !== null) {
    out.connected = lastStatus.connected === true;
    out.account = lastStatus.account === undefined ? null : lastStatus.account;
  }
  receiver.handedOut();
  return out;
}

function onMessage(message) {
  if (message === null || typeof message !== 'object') return;
  if (message.id !== undefined) {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.seq === undefined ? message.result : freshest(message.result, message.seq));
    else call.reject(typeof message.error === 'string' ? message.error : String(message.error));
    return;
  }
  if (message.welcome !== undefined) {
    transport.send({ ready: 1 });
    return;
  }
  if (message.event === 'state-update') {
    const state = receiver.receive(message, true);
    if (state === null) return;
    deliver('state-update', { state }, receiver.handedOut());
    return;
  }
  if (typeof message.event !== 'string') return;
  if (message.event === 'connection-status' && message.payload !== null && typeof message.payload === 'object') {
    lastStatus = message.payload;
  }
  deliver(message.event, message.payload === undefined ? null : message.payload);
}

// Arrays within the array (the shell's answer to a hello is one) spread out in place.
function flatten(data) {
  if (!data.some(Array.isArray)) return data;
  const out = [];
  const add = (m) => {
    if (Array.isArray(m)) m.forEach(add);
    else out.push(m);
  };
  data.forEach(add);
  return out;
}

// One message from the shell, or several as an array (sent together when they were ready together). A run
// of quote-only changes reaches the listeners once, as the state after the last of them; every other change
// reaches them on its own, in order.
function onMessages(input) {
  if (!Array.isArray(input)) {
    onMessage(input);
    return;
  }
  const data = flatten(input);
  let waiting = null;  // state not yet given to the listeners
  const flush = () => {
    if (waiting === null) return;
    const state = waiting;
    waiting = null;
    deliver('state-update', { state }, receiver.handedOut());
  };
  for (const message of data) {
    if (message !== null && typeof message === 'object' && message.event === 'state-update') {
      const state = receiver.receive(message, true);
      if (state === null) {
        flush();
        continue;
      }
      waiting = state;
      if (!isQuotesOnly(message)) flush();
      continue;
    }
    flush();
    onMessage(message);
  }
  flush();
}

// Runs `fn` once the page's own scripts have run (module scripts run before DOMContentLoaded), so the answer
// to the hello (the connection status, the outbound queue) finds the page's listeners in place.
function whenLoaded(fn) {
  if (typeof document === 'undefined' || document.readyState !== 'loading') {
    fn();
    return;
  }
  document.addEventListener('DOMContentLoaded', () => fn(), { once: true });
}

function failPending(text) {
  for (const call of pending.values()) call.reject(text);
  pending.clear();
}

function webViewTransport(handler) {
  // The shell calls this with the text of every message, as the socket would hand it over; not writable, so no
  // other script can replace it.
  const receive = (data) => {
    if (typeof data !== 'string') {
      onMessages(data);
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch (err) {
      console.error('ostrevan: unreadable message from the shell', err);
      return;
    }
    onMessages(message);
  };
  Object.defineProperty(window, '__ostrevanReceive', { value: receive, writable: false, configurable: false });
  return {
    send(message) {
      handler.postMessage(JSON.stringify(message));
    },
  };
}

function webSocketTransport() {
  const url = new URL('ws', window.location.href);
  url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  let socket = null;
  let open = false;
  let everOpen = false;
  let delay = 250;
  const queue = [];

  function connect() {
    socket = new WebSocket(url.href);
    socket.onopen = () => {
      open = true;
      delay = 250;
      receiver.reset();
      // The shell answers with the whole state, the outbound queue, the connection status and the loss
      // lockout as they are now, so an event missed while the link was down (a "Disconnected" above all) is
      // never lost.
      socket.send(JSON.stringify(everOpen ? { hello: 1, resume: 1 } : { hello: 1 }));
      everOpen = true;
      while (queue.length > 0) socket.send(queue.shift());
    };
    socket.onmessage = (e) => {
      let message;
      try {
        message = JSON.parse(e.data);
      } catch (err) {
        console.error('ostrevan: unreadable message from the shell', err);
        return;
      }
      onMessages(message);
    };
    socket.onclose = () => {
      const wasOpen = open;
      open = false;
      socket = null;
      // A call in flight may or may not have run: never repeat it, report it.
      if (wasOpen) failPending('Connection to ostrevan lost');
      receiver.reset();
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    };
  }
  whenLoaded(connect);
  return {
    send(message) {
      const text = JSON.stringify(message);
      // hello and resync only make sense on the socket they belong to.
      if (open) {
        socket.send(text);
      } else if (message.cmd !== undefined) {
        // An order, cancel or switch sent seconds late, whenever the link comes back, could act on a market
        // that has moved: it fails now. Reads and settings wait for the link.
        if (actsOnTheBroker.has(message.cmd)) throw linkDownText;
        queue.push(text);
      }
    },
  };
}

const linkDownText = 'No connection to ostrevan: the command was not sent';
const actsOnTheBroker = new Set([
  'connect',
  'switch_account',
  'place_order',
  'close_symbol_position',
  'close_position',
  'cancel_order',
]);

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
const transport = handler ? webViewTransport(handler) : webSocketTransport();
if (handler) whenLoaded(() => transport.send({ hello: 1 }));

function invoke(name, args, meta) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      const message = { id, cmd: String(name), args: args === undefined ? {} : args };
      // When the press that sent an order happened, beside its arguments.
      if (meta && typeof meta.pressedAt === 'number' && Number.isFinite(meta.pressedAt)) message.pressed_at = meta.pressedAt;
      transport.send(message);
    } catch (err) {
      pending.delete(id);
      reject(String(err));
    }
  });
}

function listen(event, handlerFn) {
  if (typeof handlerFn !== 'function') throw new TypeError('listen needs a function');
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = (e) => handlerFn(e);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

Object.defineProperty(window, 'ostrevan', {
  value: Object.freeze({ invoke, listen }),
  writable: false,
  configurable: false,
});
