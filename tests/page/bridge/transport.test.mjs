// The browser-mode transport of the page's bridge, with a stand-in WebSocket: while the link to the shell is
// down, an order (or any command that acts on the broker) fails at once instead of going out seconds later
// when the link comes back; reads still wait for it; a link that comes back asks the shell for the state and
// the connection status as they are now.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const here = new URL('.', import.meta.url);
// Built as the shell builds the served bridge.js: the parts in order, `export`s removed, in one function.
function bridgeSource() {
  const parts = ['../../../frontend/store/receiver.js', '../../../frontend/bridge/transport.js'];
  let text = "(function () {\n'use strict';\n";
  for (const p of parts) text += readFileSync(new URL(p, here), 'utf8').replace(/(^|\n)export /g, '$1') + '\n';
  return text + '})();\n';
}

function loadPage(webkit = undefined, document = undefined) {
  const sockets = [];
  const timers = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      sockets.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    open() {
      this.onopen();
    }
    drop() {
      this.onclose();
    }
  }
  const window = { location: { href: 'http://127.0.0.1:9000/index.html?token=t', protocol: 'http:' }, webkit };
  const context = vm.createContext({
    window,
    ...(document ? { document } : {}),
    WebSocket: FakeSocket,
    URL,
    JSON,
    console,
    setTimeout: (fn) => timers.push(fn),
    clearTimeout: () => {},
  });
  vm.runInContext(bridgeSource(), context);
  return { bridge: window.ostrevan, window, sockets, reconnect: () => timers.shift()() };
}

test('commands while the link is down: orders fail at once, reads wait', { timeout: 10000 }, async () => {
  const { bridge, sockets, reconnect } = loadPage();
  // Before the first open, the page's start-up reads wait for the link.
  const state = bridge.invoke('get_state');
  sockets[0].open();
  assert.deepEqual(sockets[0].sent[0], { hello: 1 });
  assert.equal(sockets[0].sent[1].cmd, 'get_state');
  sockets[0].onmessage({ data: JSON.stringify({ id: sockets[0].sent[1].id, ok: true, result: null }) });
  assert.equal(await state, null);

  sockets[0].drop();
  for (const cmd of ['place_order', 'close_symbol_position', 'close_position', 'cancel_order', 'switch_account', 'connect']) {
    await assert.rejects(bridge.invoke(cmd, {}), (e) => e === 'No connection to ostrevan: the command was not sent', cmd);
  }
  const later = bridge.invoke('get_hotkeys');

  reconnect();
  sockets[1].open();
  // Back again: the shell is asked for everything the page may have missed; only the read went out.
  assert.deepEqual(sockets[1].sent[0], { hello: 1, resume: 1 });
  assert.deepEqual(sockets[1].sent.slice(1).map((m) => m.cmd), ['get_hotkeys']);
  sockets[1].onmessage({ data: JSON.stringify({ id: sockets[1].sent[1].id, ok: true, result: [] }) });
  assert.deepEqual(await later, []);
});

const whole = (seq, bid) => ({ event: 'state-update', seq, payload: { state: { prices: { A: { symbol: 'A', bid } } } } });
const status = (connected) => ({
  event: 'connection-status',
  payload: { connected, account: connected ? 'X' : null, status: connected ? 'Connected' : 'Disconnected' },
});

// A get_state answer read at an older state than the page holds (it crossed a newer update, or a
// "Disconnected") must not bring that older state, or "connected", back.
test('a get_state answer older than the state held gives way to it', { timeout: 10000 }, async () => {
  const { bridge, sockets } = loadPage();
  sockets[0].open();
  const statuses = [];
  bridge.listen('connection-status', (e) => statuses.push(e.payload.status));
  const reply = (id, seq, bid) => ({
    id, ok: true, seq, result: { connected: true, account: 'X', state: { prices: { A: { symbol: 'A', bid } } } },
  });
  const cases = [
    { name: 'older than the state and the "Disconnected" held', seq: 3, want: { connected: false, account: null, bid: 5 } },
    { name: 'as new as the state held', seq: 5, want: { connected: true, account: 'X', bid: 3 } },
  ];
  sockets[0].onmessage({ data: JSON.stringify([[{ welcome: 1 }, whole(5, 5), status(false)]]) });
  assert.deepEqual(statuses, ['Disconnected']);
  for (const c of cases) {
    const answer = bridge.invoke('get_state');
    const call = sockets[0].sent.at(-1);
    assert.equal(call.cmd, 'get_state');
    sockets[0].onmessage({ data: JSON.stringify(reply(call.id, c.seq, 3)) });
    const got = await answer;
    assert.equal(got.connected, c.want.connected, c.name);
    assert.equal(got.account, c.want.account, c.name);
    assert.equal(got.state.prices.A.bid, c.want.bid, c.name);
  }
});

// The window hands over the text of each message, as the socket does: one message, or several in an array,
// with the answer to a hello (itself an array) among them, reach the listeners in order.
test('the window transport takes message texts, batches and hello answers in order', { timeout: 10000 }, () => {
  const posted = [];
  const { bridge, window } = loadPage({ messageHandlers: { bridge: { postMessage: (t) => posted.push(JSON.parse(t)) } } });
  assert.deepEqual(posted, [{ hello: 1 }]);
  const seen = [];
  bridge.listen('state-update', (e) => seen.push(`state ${e.payload.state.prices.A.bid}`));
  bridge.listen('connection-status', (e) => seen.push(e.payload.status));
  bridge.listen('outbound-queue', (e) => seen.push(`queued ${e.payload.queued}`));
  const delta = { event: 'state-update', seq: 2, base: 1, delta: { set: { orders: [] }, prices: { A: { symbol: 'A', bid: 2 } } } };
  const hello = [{ welcome: 1 }, whole(1, 1), { event: 'outbound-queue', payload: { queued: 1, orders: [] } }, status(true)];
  window.__ostrevanReceive(JSON.stringify([hello, delta]));
  window.__ostrevanReceive(JSON.stringify(status(false)));
  assert.deepEqual(seen, ['state 1', 'queued 1', 'Connected', 'state 2', 'Disconnected']);
  assert.deepEqual(posted.slice(1), [{ ready: 1 }], 'welcomed, and no resync asked');
});

// The page's own scripts (a module, run after bridge.js) register their listeners before the document is
// loaded: the hello waits for that, so its answer (the connection status, the outbound queue) is not lost.
test('the hello waits until the page has loaded', { timeout: 10000 }, () => {
  const document = {
    readyState: 'loading',
    loaded: [],
    addEventListener(name, fn) { if (name === 'DOMContentLoaded') this.loaded.push(fn); },
  };
  const posted = [];
  loadPage({ messageHandlers: { bridge: { postMessage: (t) => posted.push(JSON.parse(t)) } } }, document);
  const { sockets } = loadPage(undefined, document);
  assert.deepEqual(posted, []);
  assert.equal(sockets.length, 0);
  for (const fn of document.loaded) fn();
  assert.deepEqual(posted, [{ hello: 1 }]);
  assert.equal(sockets.length, 1);
});
