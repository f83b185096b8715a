// Ways out and the chart end to end: the real program in browser mode against the DXtrade platform simulator,
// driven with real keys in headless chromium. Flatten closes every position once (pressed again, it closes
// nothing twice), cancel-all cancels what rests, and the chart, bundled into the program, draws under the
// program's own content security policy.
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
key = "Ctrl+Shift+F"
action = "flatten_all"

[[hotkeys]]
key = "Ctrl+Shift+K"
action = "cancel_all"
`;

let sim; let shell; let browser; let page; let consoleErrors;
const text = (sel) => page.locator(sel).textContent();
const requests = async (method, prefix) => (await sim.get('/__sim/requests')).filter((r) => r.method === method && r.target.startsWith(prefix));
const connected = async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected';
const heldPositions = () => page.evaluate(() => [...document.querySelectorAll('#positions-body tr')]
  .filter((tr) => Number(tr.children[1].textContent) !== 0).length);

async function pressHotkey(combo) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

describe('ways out against the simulator', { skip }, () => {
  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '40', '--seed', '7']);
    shell = await startRealShell(config(sim.base));
    browser = await launchBrowser();
    ({ page, consoleErrors } = await newPage(browser, shell.url));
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

  test('the chart draws the bar symbol from the program\'s own page files', T, async () => {
    await page.locator('#connect-btn').click();
    assert.ok(await until(connected, 60000), `not connected: ${await text('#status-text')}\n${shell.stderr()}`);
    await page.locator('#ob-symbol').fill('AAPL');
    await page.locator('#ob-symbol').press('Enter');
    assert.ok(await until(async () => Number(await page.locator('#chart-panel').getAttribute('data-samples')) >= 3, 30000),
      `the chart got no quotes: ${await text('#chart-caption')}`);
    assert.equal(await page.locator('#chart canvas').count(), 1);
    assert.match(await text('#chart-caption'), /^AAPL: bid\/ask band and last from the quotes received here since/);
    assert.deepEqual(consoleErrors.filter((e) => !/favicon|Failed to load resource/.test(e)), []);
  });

  test('cancel all cancels what rests; flatten closes each position once, pressed twice', T, async () => {
    // A buy far below the market rests.
    await page.locator('#ob-buy').click();
    await page.locator('#ob-type').selectOption('LIMIT');
    await page.locator('#ob-qty').fill('1');
    const bid = await page.evaluate(() => Number(document.getElementById('ob-quote').textContent.split('/')[0].trim()));
    await page.locator('#ob-price').fill((bid / 2).toFixed(2));
    await page.locator('#ob-send').click();
    assert.ok(await until(async () => (await text('#ob-status')) === 'Order sent'), await text('#ob-status'));
    const resting = () => page.locator('#orders-body button[data-chain]').count();
    assert.ok(await until(async () => (await resting()) > 0), 'the resting order is listed');
    const cancelsBefore = (await requests('DELETE', '/api/orders/cancel')).length;
    await pressHotkey('Control+Shift+K');
    assert.ok(await until(async () => /^Cancel sent for \d+ orders?$/.test(await text('#ob-status'))), await text('#ob-status'));
    assert.ok(await until(async () => (await resting()) === 0), 'nothing rests any more');
    assert.ok((await requests('DELETE', '/api/orders/cancel')).length > cancelsBefore);

    const held = await heldPositions();
    assert.ok(held >= 2, 'the demo account holds positions');
    const before = (await requests('POST', '/api/orders/single')).length;
    await pressHotkey('Control+Shift+F');
    await pressHotkey('Control+Shift+F');
    assert.ok(await until(async () => (await heldPositions()) === 0, 30000), 'every position is closed');
    assert.equal((await requests('POST', '/api/orders/single')).length - before, held, 'one close per position, none twice');
  });
});
