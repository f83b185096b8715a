// The page's trading gates with the real program and both brokers' test peers, driven in headless chromium:
// without a safety table an order goes at once; gates set in the settings dialog reach the settings file and
// the page; on a live DXtrade account the top bar says LIVE and every order waits for its confirmation; a
// price-rule order refuses a quote that stopped moving; on the fake gateway's live account an order is armed,
// confirmed and only then placed. One program per broker; the tests of a broker run in order.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath } from './support/real_shell.mjs';
import { until } from './support/fault_harness.mjs';
import { startFakeTws, fakeTwsAvailable, fakeTwsPath, simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';

const base = !programAvailable() ? `program not built: ${programPath()}` : false;
const skipDx = base || (!simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false);
const skipIb = base || (!fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}` : false);

function session() {
  const s = { shell: null, browser: null, page: null };
  s.text = (sel) => s.page.locator(sel).textContent();
  s.connect = async () => {
    await s.page.locator('#connect-btn').click();
    const ok = await until(async () => (await s.page.locator('#status-dot').getAttribute('class')) === 'connected', 60000);
    assert.ok(ok, `not connected: ${await s.text('#status-text')}\n${s.shell.stderr()}`);
  };
  s.lookUp = async (symbol) => {
    await s.page.locator('#ob-symbol').fill(symbol);
    await s.page.locator('#ob-symbol').press('Enter');
    assert.ok(await until(async () => / \/ /.test(await s.text('#ob-quote'))), `quote line: ${await s.text('#ob-quote')}`);
  };
  s.press = async (combo) => {
    // Trading keys act only while no field has the focus.
    await s.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await s.page.keyboard.press(combo);
  };
  s.open = async (configToml) => {
    s.shell = await startRealShell(configToml);
    s.browser = await launchBrowser();
    ({ page: s.page } = await newPage(s.browser, s.shell.url));
    await dismissSplash(s.page);
  };
  s.close = async () => {
    await s.browser?.close();
    if (s.shell) {
      if (process.env.SESSION_E2E_VERBOSE) process.stderr.write(s.shell.stderr());
      await s.shell.stop();
    }
  };
  return s;
}

describe('DXtrade: gates set in the dialog, live account, stale quote', { skip: skipDx }, () => {
  const T = { timeout: 120000 };
  const s = session();
  let sim;
  // Quotes never move unless the test sets one (--quote-rate 0): a quote only ages.
  before(async () => {
    sim = await startSimulator(['--quote-rate', '0']);
    await s.open(`[broker]
broker_type = "dxtrade"
base_url = "${sim.base}"
username = "demo"
password = "demo"

[account]
id = "1001"
allow_live = false

[[hotkeys]]
key = "Shift+M"
action = "market_buy"
quantity = 1

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1
`);
  });
  after(async () => {
    await s.close();
    await sim?.stop();
  });
  const control = (p, body) => fetch(sim.control + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
  const orderBodies = async () => (await control('/__sim/requests'))
    .filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single')).map((r) => JSON.parse(r.body));

  test('without a safety table an order goes at once', T, async () => {
    await s.connect();
    await s.lookUp('AAPL');
    await s.press('Shift+M');
    assert.ok(await until(async () => /^Bought 1 AAPL @ /.test(await s.text('#ob-status'))), await s.text('#ob-status'));
    assert.equal((await orderBodies()).length, 1);
    assert.equal(await s.page.locator('#live-confirm').isVisible(), false);
  });

  test('the dialog writes the safety table; on the live account the bar says LIVE and orders wait for Enter', T, async () => {
    const page = s.page;
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('Escape');
    await page.locator('#config-modal').waitFor({ state: 'visible' });
    await page.click('#cfg-allow-live');
    await page.click('#cfg-safety-live-account-banner');
    await page.click('#cfg-safety-confirm-live-orders');
    await page.fill('#cfg-safety-max-quote-age-s', '2');
    await page.click('#cfg-save');
    await page.locator('#config-modal').waitFor({ state: 'hidden' });
    const saved = s.shell.readConfig();
    assert.match(saved, /\[safety\]/, saved);
    assert.match(saved, /live_account_banner = true/);
    assert.match(saved, /confirm_live_orders = true/);
    assert.match(saved, /max_quote_age_s = 2/);
    assert.equal(await page.locator('#live-badge').isVisible(), false, 'a paper account is not marked');

    // The simulator's live account is the last in the list.
    await page.locator('#account-select').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    assert.ok(await until(() => page.locator('#live-badge').isVisible()), `status: ${await s.text('#status-text')}`);
    await s.lookUp('AAPL');

    const before = (await orderBodies()).length;
    await s.press('Shift+M');
    await page.locator('#live-confirm').waitFor({ state: 'visible' });
    await page.keyboard.press('Shift+M');
    assert.equal((await orderBodies()).length, before, 'the hotkey again does not confirm');
    await page.keyboard.press('Enter');
    assert.ok(await until(async () => /^Bought 1 AAPL @ /.test(await s.text('#ob-status'))), await s.text('#ob-status'));
    const bodies = await orderBodies();
    assert.equal(bodies.length, before + 1);
    assert.match(JSON.stringify(bodies.at(-1)), /2001/, 'placed on the live account');
  });

  test('a quote that stopped moving refuses the limit hotkey; a new quote lets it through', T, async () => {
    const page = s.page;
    await page.waitForFunction(() => document.getElementById('ob-quote').classList.contains('quote-stale'), null, { timeout: 30000 });
    const before = (await orderBodies()).length;
    await s.press('Alt+1');
    assert.ok(await until(async () => /^Quote for AAPL is \d+\.\d s old$/.test(await s.text('#ob-status'))), await s.text('#ob-status'));
    assert.equal(await page.locator('#live-confirm').isVisible(), false);

    await control('/__sim/quote', { symbol: 'AAPL', bid: 150, ask: 150.1 });
    await page.waitForFunction(() => !document.getElementById('ob-quote').classList.contains('quote-stale'), null, { timeout: 30000 });
    await s.press('Alt+1');
    await page.locator('#live-confirm').waitFor({ state: 'visible' });
    await page.keyboard.press('Enter');
    assert.ok(await until(async () => /^((Placed|Working) SELL 1 AAPL @ 150\.1|Sold 1 AAPL @ 150\.1)$/.test(await s.text('#ob-status'))), await s.text('#ob-status'));
    assert.equal((await orderBodies()).length, before + 1);
  });
});

describe('IBKR: a live account, armed then confirmed', { skip: skipIb }, () => {
  const T = { timeout: 120000 };
  const s = session();
  let tws;
  before(async () => {
    tws = await startFakeTws(['--quote-interval-ms', '250']);
    await s.open(`[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${tws.address}"
client_id = 2001

[account]
id = "U7654321"
allow_live = true

[safety]
arm_then_send = true
arm_timeout_s = 60
live_account_banner = true
confirm_live_orders = true

[[hotkeys]]
key = "Shift+!"
action = "market_buy"
quantity = 10
`);
  });
  after(async () => {
    await s.close();
    await tws?.stop();
  });

  test('the bar says LIVE; the hotkey arms, the second press asks, Enter places', T, async (t) => {
    await s.page.locator('#connect-btn').click();
    await until(async () => (await s.page.locator('#status-dot').getAttribute('class')) === 'connected'
      || /not available in this build/.test(await s.text('#status-text')), 60000);
    if (/not available in this build/.test(await s.text('#status-text'))) {
      t.skip('the program was built without the IBKR connector');
      return;
    }
    assert.ok(await until(() => s.page.locator('#live-badge').isVisible()), `status: ${await s.text('#status-text')}`);
    await s.lookUp('MSFT');
    const before = (await tws.messages(3)).length;
    await s.press('Shift+!');
    await s.page.locator('#ob-armed').waitFor({ state: 'visible' });
    assert.match(await s.text('#ob-armed'), /^ARMED: BUY 10 MSFT MKT · acct U7654321 \(LIVE\) · /);
    await s.page.keyboard.press('Shift+!');
    await s.page.locator('#live-confirm').waitFor({ state: 'visible' });
    assert.equal((await tws.messages(3)).length, before, 'nothing placed before the confirmation');
    await s.page.keyboard.press('Enter');
    assert.ok(await until(async () => /^Bought 10 MSFT/.test(await s.text('#ob-status'))), await s.text('#ob-status'));
    const placed = (await tws.messages(3)).slice(before);
    assert.equal(placed.length, 1);
    assert.deepEqual([placed[0][3], placed[0][16], placed[0][17], placed[0][18], placed[0][23]], ['MSFT', 'BUY', '10', 'MKT', 'U7654321']);
  });
});
