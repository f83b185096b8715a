// Two closes with the first still working, end to end: the real program in browser mode against the DXtrade
// platform simulator, driven with real keys and clicks in headless chromium. The second close (hotkey or row)
// sends nothing and says which order already closes the position; once that order is cancelled, a close goes.
// Two closes in quick succession while the platform's positions lag behind its fill reports send one order.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath } from './support/real_shell.mjs';
import { until } from './support/fault_harness.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;
const T = { timeout: 120000, skip };

const config = (base) => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 10
price_offset = 0.5

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 10
price_offset = 0.5

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"
`;

let sim; let shell; let browser; let page;
const text = (sel) => page.locator(sel).textContent();
const orderRequests = async () => (await sim.get('/__sim/requests'))
  .filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single'))
  .map((r) => JSON.parse(r.body));
const connected = async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected';

async function pressHotkey(combo) {
  // Hotkeys act only while no field has the focus.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

async function chooseSymbol(symbol) {
  await page.locator('#ob-symbol').fill(symbol);
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 30000 });
}


const positionOf = (symbol) => page.evaluate((s) => {
  for (const tr of document.querySelectorAll('#positions-body tr')) {
    if (tr.children[0].textContent === s) return Number(tr.children[1].textContent);
  }
  return null;
}, symbol);

describe('closes against the simulator', { skip }, () => {
  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '40', '--seed', '7']);
    shell = await startRealShell(config(sim.base));
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    if (shell) {
      if (process.env.SESSION_E2E_VERBOSE) process.stderr.write(shell.stderr());
      await shell.stop();
    }
    await sim?.stop();
  });

  test('a second close while the first works sends nothing and names the working order', T, async () => {
    await page.locator('#connect-btn').click();
    assert.ok(await until(connected, 60000), `not connected: ${await text('#status-text')}\n${shell.stderr()}`);
    assert.ok(await until(async () => (await positionOf('TSLA')) !== null), 'the demo TSLA position is shown');
    const qty = await positionOf('TSLA');
    assert.ok(qty !== 0);
    await chooseSymbol('TSLA');
    const bid = await page.evaluate(() => Number(document.getElementById('ob-quote').textContent.split('/')[0].trim()));
    // The whole position offered far from the market: a close that rests.
    await page.locator(qty > 0 ? '#ob-sell' : '#ob-buy').click();
    await page.locator('#ob-type').selectOption('LIMIT');
    await page.locator('#ob-qty').fill(String(Math.abs(qty)));
    await page.locator('#ob-price').fill((qty > 0 ? bid * 3 : bid / 3).toFixed(2));
    await page.locator('#ob-send').click();
    assert.ok(await until(async () => (await text('#ob-status')) === 'Order sent'), await text('#ob-status'));
    const resting = () => page.evaluate(() => {
      for (const tr of document.querySelectorAll('#orders-body tr')) {
        const b = tr.querySelector('button[data-chain]');
        if (tr.children[0].textContent === 'TSLA' && b) return b.dataset.chain;
      }
      return null;
    });
    const chain = await until(resting);
    assert.ok(chain, 'the resting close is listed with a Cancel button');

    const before = (await orderRequests()).length;
    await pressHotkey('Shift+C');
    // The hotkey's failure text comes after "Error: ", the row's after "Close error: ".
    const already = (prefix) => new RegExp(`^${prefix}: Already closing ${Math.abs(qty)} TSLA: order ${chain} is working$`);
    assert.ok(await until(async () => already('Error').test(await text('#ob-status'))), await text('#ob-status'));
    await page.locator('#positions-body tr', { hasText: 'TSLA' }).locator('button').click();
    assert.ok(await until(async () => already('Close error').test(await text('#ob-status'))), await text('#ob-status'));
    assert.equal((await orderRequests()).length, before, 'nothing reached the platform');
    assert.equal(await positionOf('TSLA'), qty, 'the position is as it was');

    await page.locator(`#orders-body button[data-chain="${chain}"]`).click();
    assert.ok(await until(async () => (await resting()) === null), 'the resting close is cancelled');
    await pressHotkey('Shift+C');
    assert.ok(await until(async () => /^(Placed close of half TSLA|Working \S+ \S+ TSLA|Closed half \S+ TSLA)/.test(await text('#ob-status'))),
      await text('#ob-status'));
    assert.equal((await orderRequests()).length, before + 1);
  });

  // The platform reports a fill on the order before the position moves, and the position may lag long.
  test('two closes in quick succession while the positions lag send one order', T, async () => {
    assert.ok(await until(async () => (await positionOf('AAPL')) === 80), 'the demo AAPL +80 is shown');
    await chooseSymbol('AAPL');
    await sim.faults({ hold_positions: true });
    try {
      const before = (await orderRequests()).length;
      // AAPL +80 with the demo's SELL 30 working: the first close sells the 50 left at market, and fills.
      await pressHotkey('Shift+X');
      await pressHotkey('Shift+X');
      assert.ok(await until(async () => /^Error: Already closing 80 AAPL: /.test(await text('#ob-status'))), await text('#ob-status'));
      assert.ok(await until(async () => (await orderRequests()).length === before + 1), 'the first close went');
      // Its fill is in the orders table; the position is still the old one. A close now still sends nothing.
      assert.ok(await until(async () => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')]
        .some((tr) => tr.children[0].textContent === 'AAPL' && /fill/i.test(tr.textContent)))), 'the fill is shown');
      assert.equal(await positionOf('AAPL'), 80, 'the positions were held back');
      // Once the shell has the close's fill (the table may show another AAPL fill first), a close still sends
      // nothing and names the fill the positions do not show yet.
      assert.ok(await until(async () => {
        await page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
        await pressHotkey('Shift+X');
        await until(async () => (await text('#ob-status')) !== '', 5000);
        return /^Error: Already closing 80 AAPL: .*filled/.test(await text('#ob-status'));
      }), await text('#ob-status'));
      assert.equal((await orderRequests()).length, before + 1, 'no second close reached the platform');
    } finally {
      await sim.faults({ hold_positions: false });
    }
    assert.ok(await until(async () => (await positionOf('AAPL')) === 30), `AAPL: ${await positionOf('AAPL')}`);
  });
});
