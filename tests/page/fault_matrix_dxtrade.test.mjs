// The DXtrade platform misbehaving while the whole program runs: the real program in browser mode, its page in
// headless chromium, the platform simulator. One row per fault; each row runs in a fresh simulator and program
// and checks what the trader sees (a clear text, never a success that did not happen), that the action ends
// within its bound, that get_state is answered within a second while the fault is on, and that a later connect
// works once the fault is gone. Rows run a few at a time: the long ones wait out the program's own limits.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { programAvailable, programPath } from './support/real_shell.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';
import {
  until, openSession, text, isConnected, whileResponsive, connectFromPage, laterConnectWorks,
  chooseSymbol, orderFromBar,
} from './support/fault_harness.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;

const config = (base) => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false
`;

// What the trader does while the fault is on. Each resolves with the text the trader reads afterwards.
const acts = {
  async connect({ page }) {
    const r = await connectFromPage(page);
    return { text: r.status, connected: r.connected };
  },
  // Nothing: the fault comes to the trader; waits until the page no longer shows the connection up.
  async waitForTheEnd({ page }) {
    await until(async () => !await isConnected(page), 120000);
    return { text: await text(page, '#status-text'), connected: await isConnected(page) };
  },
  // The stream keeps its connection: a quote set at the platform afterwards still reaches the page.
  async quotesStillArrive({ page, sim }) {
    const bid = 123.45;
    // The demo's own AAPL quotes replace this one within a fraction of a second: look often after each
    // post, and keep the text that showed it.
    let shown = '';
    await until(async () => {
      await sim.post('/__sim/quote', { symbol: 'AAPL', bid, ask: bid + 0.1 });
      return until(async () => (shown = await text(page, '#ob-quote')).includes(String(bid)), 1000, 20);
    }, 20000);
    return { text: shown, connected: await isConnected(page) };
  },
  async order({ page }) {
    const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 });
    return { text: shown, connected: await isConnected(page) };
  },
  async switchTo1002({ page }) {
    await page.locator('#account-select').selectOption('1002');
    await until(async () => !/^Switching/.test(await text(page, '#status-text')), 60000);
    return { text: await text(page, '#status-text'), connected: await isConnected(page), account: await page.locator('#account-select').inputValue() };
  },
};

// Shown as a success that did not happen: an order bar or status text that reports a fill, a sent order or a
// connection.
const FALSE_SUCCESS = /^(Bought|Sold|Order sent|Placed|Working|Partly filled|Connected|Closed)/;

const rows = [
  // --- the push stream
  {
    name: 'the stream closes in the middle of a message',
    async fault(sim) {
      // The first part of a message whose announced length is far longer, then a normal close.
      await sim.pushRaw('400|{"accountId":null,"body":[{"symbol":"AAPL","bid":1');
      await sim.faults({ close_stream: true });
    },
    act: acts.waitForTheEnd, bound: 30000, expect: /^Disconnected \u2014 The platform closed the push stream/, connectedAfter: false,
  },
  {
    name: 'the stream drops its TCP connection without a close',
    fault: (sim) => sim.faults({ close_stream: 'drop' }),
    act: acts.waitForTheEnd, bound: 30000, expect: /^Disconnected \u2014 The push stream failed: /, connectedAfter: false,
  },
  {
    name: 'the stream closes right after its handshake',
    connectFirst: false,
    fault: (sim) => sim.faults({ close_after_handshake: true }),
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: WebSocket error: /, connectedAfter: false,
  },
  {
    // The program's silence limit (ping after 1.5 s, give up after 4 s of nothing) ends it, and says why.
    name: 'the stream goes silent: no message, no pong, no close',
    fault: (sim) => sim.faults({ stall_stream: true }),
    act: acts.waitForTheEnd, bound: 75000,
    expect: /^Disconnected \u2014 No message and no pong from the platform for 4 s: the connection is dead/, connectedAfter: false,
  },
  {
    name: 'malformed parts of every kind are skipped and the stream goes on',
    fault: (sim) => sim.faults({ malformed: true }),
    act: acts.quotesStillArrive, bound: 30000, expect: /123\.45/, connectedAfter: true,
  },
  {
    // Such a prefix is not taken as a length: the message is dropped instead of waited for.
    name: 'a message announcing more than 64 MiB is dropped, not waited for',
    fault: (sim) => sim.pushRaw(`${70 * 1024 * 1024}|{"accountId":null,"body":[`),
    act: acts.quotesStillArrive, bound: 30000, expect: /123\.45/, connectedAfter: true,
  },
  {
    name: 'messages split across WebSocket messages and packed several to one',
    fault: (sim) => sim.faults({ split_messages: true, messages_per_frame: 3 }),
    act: acts.quotesStillArrive, bound: 30000, expect: /123\.45/, connectedAfter: true,
  },
  // --- REST
  {
    name: 'an order answered 400',
    fault: (sim) => sim.faults({ rest_error_status: 400, rest_error_paths: ['/api/orders/single', '/api/prospectiveMetrics'] }),
    act: acts.order, bound: 30000, expect: /^Error: .*400/, connectedAfter: true,
  },
  {
    name: 'an order answered 503',
    fault: (sim) => sim.faults({ rest_error_status: 503, rest_error_paths: ['/api/orders/single', '/api/prospectiveMetrics'] }),
    act: acts.order, bound: 30000, expect: /^Error: .*503/, connectedAfter: true,
  },
  {
    // The answer comes, but only after the program's 30-second limit.
    name: 'an order answered after the REST time limit',
    fault: (sim) => sim.faults({ rest_delay_ms: 34000, rest_error_paths: [] }),
    act: acts.order, bound: 75000, expect: /^Error: .*(time|Timeout)/i, connectedAfter: true,
  },
  {
    name: 'an order never answered',
    fault: (sim) => sim.faults({ rest_delay_ms: 600000 }),
    act: acts.order, bound: 75000, expect: /^Error: .*(time|Timeout)/i, connectedAfter: true,
  },
  {
    name: 'an order accepted whose update never arrives',
    // The platform answers with an order id it never reports on the stream.
    fault: (sim) => sim.faults({ rest_reply: { '/api/orders/single': '{"orderId":987654,"updateOrderId":987655}' } }),
    act: acts.order, bound: 30000, expect: /^Order sent$/, allowSuccess: true, connectedAfter: true,
    async extra({ page }) {
      // Sent is all the page may claim: no row of that order, and nothing filled.
      const body = await text(page, '#orders-body');
      assert.ok(!body.includes('987654'), body);
    },
  },
  // --- login and the session
  {
    name: 'the login is refused',
    connectFirst: false,
    fault: (sim) => sim.faults({ reject_login: true }),
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: login failed: /, connectedAfter: false,
  },
  {
    name: 'the login is answered 403 with a page',
    connectFirst: false,
    fault: (sim) => sim.faults({ reject_login: 403 }),
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: (login failed|HTTP error): .*403/, connectedAfter: false,
  },
  {
    name: 'the login page carries no CSRF token',
    connectFirst: false,
    fault: (sim) => sim.faults({ no_csrf_token: true }),
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: HTTP error: HTTP 403 .*accounts\/switch.*CSRF/, connectedAfter: false,
  },
  {
    name: 'every page redirects to itself',
    connectFirst: false,
    fault: (sim) => sim.faults({ redirect: 'loop' }),
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: HTTP error: .*redirect/i, connectedAfter: false,
  },
  {
    name: 'the switch is refused',
    fault: (sim) => sim.faults({ rest_error_status: 403, rest_error_paths: ['/api/accounts/switch'] }),
    act: acts.switchTo1002, bound: 60000, expect: /^Switch failed: .*403/, connectedAfter: true,
    async extra({ result }) {
      assert.equal(result.account, '1001', 'the selector goes back to the account the data belongs to');
    },
  },
];

const CLEAR = {
  rest_error_status: 0, rest_error_paths: [], rest_delay_ms: 0, rest_reply: {}, reject_login: false,
  no_csrf_token: false, redirect: false, close_after_handshake: false, split_messages: false, messages_per_frame: 1,
};

describe('DXtrade faults, end to end', { skip, concurrency: 3 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const row of rows) {
    test(row.name, { timeout: 240000 }, async () => {
      const sim = await startSimulator(['--demo', '--quote-rate', '20', '--seed', '11']);
      let session;
      try {
        session = await openSession(browser, config(sim.base));
        const { page, shell } = session;
        const ctx = { page, sim, shell };
        if (row.connectFirst !== false) {
          const up = await connectFromPage(page);
          assert.ok(up.connected, `connect before the fault: ${up.status}\n${shell.stderr()}`);
          await chooseSymbol(page, 'AAPL');
        }
        await row.fault(sim);
        const run = await whileResponsive(page, row.bound, () => row.act(ctx));
        const result = run.result;
        assert.match(result.text, row.expect, `what the trader sees\n${shell.stderr().slice(-3000)}`);
        if (!row.allowSuccess) assert.doesNotMatch(result.text, FALSE_SUCCESS);
        assert.equal(result.connected, row.connectedAfter, `connected after the fault: ${result.text}`);
        assert.ok(run.slowest < 1000, `get_state took ${run.slowest.toFixed(0)} ms during the fault`);
        if (row.extra) await row.extra({ ...ctx, result });
        await sim.faults(CLEAR);
        await laterConnectWorks(page, shell.stderr);
      } finally {
        await session?.close();
        await sim.stop();
      }
    });
  }
});
