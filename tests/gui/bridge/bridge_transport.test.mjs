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
  const parts = ['../../../gui/src/bridge/state_delta.mjs', '../../../gui/src/bridge/bridge_main.js'];
  let text = "(function () {\n'use strict';\n";
  for (const p of parts) text += readFileSync(new URL(p, here), 'utf8').replace(/(^|\n)export /g, '$1') + '\n';
  return text + '})();\n';
}

function loadPage() {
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
  const window = { location: { href: 'http://127.0.0.1:9000/index.html?token=t', protocol: 'http:' } };
  const context = vm.createContext({
    window,
    WebSocket: FakeSocket,
    URL,
    JSON,
    console,
    setTimeout: (fn) => timers.push(fn),
    clearTimeout: () => {},
  });
  vm.runInContext(bridgeSource(), context);
  return { bridge: window.ostrevan, sockets, reconnect: () => timers.shift()() };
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
