// The TWS gateway misbehaving while the whole program runs: the real program in browser mode, its page in
// headless chromium, the fake gateway. One row per fault, each in a fresh gateway and program: what the trader
// sees (a clear text, never a success that did not happen), the action ends within its bound, get_state is
// answered within a second while the fault is on, and a later connect works once the fault is gone.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { programAvailable, programPath } from './support/real_shell.mjs';
import { startFakeTws, fakeTwsAvailable, fakeTwsPath } from './support/peers.mjs';
import {
  until, openSession, text, isConnected, whileResponsive, connectFromPage, laterConnectWorks, orderFromBar,
} from './support/fault_harness.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}` : false;

const config = (address) => `[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${address}"
client_id = 2001

[account]
id = "DU1234567"
allow_live = false
`;

const orderRows = (page) => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => ({
  cells: [...tr.children].map((td) => td.textContent),
  chain: tr.querySelector('button[data-chain]')?.dataset.chain ?? null,
})));

// A limit order of ours far from the market, working at the gateway; resolves with its row.
async function workingOrder(page) {
  const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 3, price: 1 });
  assert.match(shown, /^Order sent$/);
  const row = await until(async () => (await orderRows(page)).find((o) => o.cells[0] === 'AAPL' && o.cells[3] === '3.0' &&
    o.cells[7] === 'WORKING' && o.chain), 30000);
  assert.ok(row, JSON.stringify(await orderRows(page)));
  return row;
}

// The cancel the trader clicks; resolves with the order bar's text once the answer is in.
async function cancelFromRow(page, chain) {
  // Every text the bar shows is kept: a connection that ends right after the answer clears the bar (and the
  // tables), and the answer is still what the trader was shown.
  await page.evaluate(() => {
    const box = document.getElementById('ob-status');
    box.textContent = '';
    window.__cancelTexts = [];
    window.__cancelWatch?.disconnect();
    window.__cancelWatch = new MutationObserver(() => window.__cancelTexts.push(box.textContent));
    window.__cancelWatch.observe(box, { childList: true, characterData: true, subtree: true });
  });
  await page.locator(`#orders-body button[data-chain="${chain}"]`).click();
  // The row may go (a connection that ended) before the cancel's answer arrives: the answer has 10 s more.
  let wentAt = null;
  return until(async () => {
    // "Cancelling …" is shown while the cancel is in flight; the answer comes after it.
    const t = await page.evaluate(() => window.__cancelTexts.find((x) => x && !x.startsWith('Cancelling ')) ?? null);
    if (t) return t;
    if ((await orderRows(page)).some((o) => o.chain === chain)) return null;
    wentAt ??= Date.now();
    return Date.now() - wentAt > 10000 ? 'the row went' : null;
  }, 120000);
}

const FALSE_SUCCESS = /^(Bought|Sold|Order sent|Placed|Working|Partly filled|Connected|Closed)/;

const acts = {
  async connect({ page }) {
    const r = await connectFromPage(page, 120000);
    return { text: r.status, connected: r.connected };
  },
  async order({ page }) {
    const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 });
    await until(async () => /^(Error|Disconnected)/.test(await text(page, '#status-text')) || !await isConnected(page), 2000);
    return { text: shown, connected: await isConnected(page) };
  },
  async cancel({ page, order }) {
    const shown = await cancelFromRow(page, order.chain);
    return { text: shown, connected: await isConnected(page) };
  },
  // A running session whose gateway goes quiet: nothing but waiting (the connector probes by itself).
  async quietSession({ page }) {
    await until(async () => !await isConnected(page), 60000);
    return { text: await text(page, '#status-text'), connected: await isConnected(page) };
  },
  // The cancel of an order id the gateway does not know (a row left from a session the gateway forgot).
  async cancelUnknown({ page }) {
    const shown = await page.evaluate(() => window.ostrevan.invoke('cancel_order', { orderChainId: '424242' }).then(
      (r) => `ok ${JSON.stringify(r)}`, (e) => `Cancel error: ${e}`));
    return { text: shown, connected: await isConnected(page) };
  },
};

const rows = [
  {
    name: 'the gateway refuses the connection',
    connectFirst: false, faults: { refuse_connection: true },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    name: 'the gateway hangs up in the middle of the positions fetch',
    connectFirst: false, faults: { close_on: 61, close_mode: 'partial' },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    name: 'the gateway hangs up in the middle of the open orders fetch',
    connectFirst: false, faults: { close_on: 16, close_mode: 'partial' },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: |^Disconnected$/, connectedAfter: false,
  },
  {
    name: 'the gateway hangs up in the middle of the account summary',
    connectFirst: false, faults: { close_on: 62, close_mode: 'partial' },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    name: 'the gateway hangs up in the middle of a placeOrder',
    faults: { close_on: 3, close_mode: 'partial' },
    // The gateway's first answer may have come before the hang-up (then TWS has the order); otherwise the
    // trader is told to look in TWS.
    act: acts.order, bound: 60000, expect: /^(Error: .*connection to TWS ended before TWS confirmed order|Order sent$)/,
    allowSuccess: true, connectedAfter: false,
  },
  {
    name: 'the gateway hangs up in the middle of a cancel',
    withOrder: true, faults: { close_on: 4, close_mode: 'partial' },
    act: acts.cancel, bound: 60000, expect: /^Cancel error: /, connectedAfter: false,
  },
  {
    // The handshake has a 30-second limit.
    name: 'the gateway answers nothing at all, not even its version',
    connectFirst: false, faults: { silent: true },
    act: acts.connect, bound: 90000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    // The fetch gives up at the 30-second reply bound; the figures stay empty and the session goes on.
    name: 'the gateway goes silent on the account summary during connect',
    connectFirst: false, faults: { silent_on: [62] },
    act: acts.connect, bound: 90000, expect: /./, allowSuccess: true, connectedAfter: true,
  },
  {
    name: 'the gateway goes silent on a cancel',
    withOrder: true, faults: { silent_on: [4] },
    act: acts.cancel, bound: 90000, expect: /^Cancel error: /, connectedAfter: true,
  },
  {
    // No message for 1.5 s brings a time request; no answer within 2.5 s ends the connection, and the page says why.
    name: 'the gateway goes quiet on a running session: probed, then ended with the reason shown',
    faults: { silent: true },
    act: acts.quietSession, bound: 90000, expect: /^Disconnected \u2014 TWS\/Gateway stopped answering \(no reply to a time request within 2.5 s\)/,
    connectedAfter: false,
  },
  {
    name: 'a truncated frame in the positions answer',
    connectFirst: false, faults: { bad_frame_on: 61, bad_frame: 'truncated' },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    name: 'an oversized frame (16 MiB announced) in the open orders answer',
    connectFirst: false, faults: { bad_frame_on: 16, bad_frame: 'oversized' },
    act: acts.connect, bound: 60000, expect: /^Error: Connection failed: /, connectedAfter: false,
  },
  {
    name: 'an order rejected with error 201',
    faults: { reject_orders: 'no trading permissions' },
    act: acts.order, bound: 30000, expect: /^Error: (config error: )?Failed to place order: TWS error 201: Order rejected/, connectedAfter: true,
  },
  {
    name: 'a cancel of an id the gateway does not know (error 10147)',
    act: acts.cancelUnknown, bound: 30000, expect: /^Cancel error: .*10147/, connectedAfter: true,
  },
  {
    name: 'a cancel of an order that has filled (error 161)',
    withOrder: true,
    async before({ tws, order }) {
      // The order fills at the gateway while the trader's click is on its way.
      const st = await tws.state();
      const [clientId, orderId] = order.chain.split(':');
      const at = st.orders.find((o) => String(o.order_id) === orderId && String(o.client_id) === clientId);
      assert.ok(at, JSON.stringify(st.orders));
      await tws.setFaults({ silent_on: [] });
      await tws.command({ cmd: 'fill', perm_id: at.perm_id });
    },
    act: async ({ page, order }) => {
      const shown = await page.evaluate((chain) => window.ostrevan.invoke('cancel_order', { orderChainId: chain }).then(
        (r) => `ok ${JSON.stringify(r)}`, (e) => `Cancel error: ${e}`), order.chain);
      return { text: shown, connected: await isConnected(page) };
    },
    bound: 30000, expect: /^Cancel error: .*(161|filled)/, connectedAfter: true,
  },
];

describe('IBKR faults, end to end', { skip, concurrency: 3 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const row of rows) {
    test(row.name, { timeout: 240000 }, async (t) => {
      const tws = await startFakeTws(['--quote-interval-ms', '250']);
      let session;
      try {
        session = await openSession(browser, config(tws.address));
        const { page, shell } = session;
        const ctx = { page, tws, shell };
        if (row.connectFirst !== false) {
          const up = await connectFromPage(page);
          if (/not available in this build/.test(up.status)) { t.skip('the program was built without the IBKR connector'); return; }
          assert.ok(up.connected, `connect before the fault: ${up.status}\n${shell.stderr()}`);
        }
        if (row.withOrder) ctx.order = await workingOrder(page);
        if (row.before) await row.before(ctx);
        if (row.faults) await tws.setFaults(row.faults);
        const run = await whileResponsive(page, row.bound, () => row.act(ctx));
        const result = run.result;
        assert.match(result.text, row.expect, `what the trader sees\n${shell.stderr().slice(-3000)}`);
        if (!row.allowSuccess) assert.doesNotMatch(result.text, FALSE_SUCCESS);
        if (row.connectedAfter === false) {
          assert.ok(await until(async () => !await isConnected(page), 15000), `the page still shows the connection up: ${result.text}`);
        } else {
          assert.ok(await isConnected(page), `the connection stays up: ${result.text}`);
        }
        assert.ok(run.slowest < 1000, `get_state took ${run.slowest.toFixed(0)} ms during the fault`);
        if (row.extra) await row.extra({ ...ctx, result });
        const clear = Object.fromEntries(Object.keys(row.faults ?? {}).map((k) => [k, null]));
        if (Object.keys(clear).length) await tws.setFaults(clear);
        await laterConnectWorks(page, shell.stderr);
      } finally {
        await session?.close();
        await tws.stop();
      }
    });
  }
});
