// The outbound queue end to end: the real program in browser mode with paced requests, connected to the
// DXtrade platform simulator at one trading request a second. A burst of hotkey orders waits in the queue,
// whose count shows on the status line; one order cancelled from the page's list never reaches the
// simulator and its hotkey reports why, while the others go out in turn.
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

[safety]
pace_requests = true
dxtrade_requests_per_second = 1

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 10
price_offset = -5
`;

let sim; let shell; let browser; let page;
const text = (sel) => page.locator(sel).textContent();
const posts = async (prefix) => (await sim.requests()).filter((r) => r.method === 'POST' && r.target.startsWith(prefix));

describe('outbound queue against the simulator', { skip }, () => {
  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '10', '--seed', '7']);
    shell = await startRealShell(config(sim.base));
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    await sim?.stop();
  });

  test('a burst of hotkey orders queues; one cancelled from the page never reaches the platform', T, async () => {
    await page.locator('#connect-btn').click();
    assert.ok(await until(async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected', 60000),
      `not connected: ${await text('#status-text')}\n${shell.stderr()}`);
    await page.locator('#ob-symbol').fill('AAPL');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 30000 });
    assert.equal(await page.locator('#outbound-queue').isVisible(), false, 'no count while nothing waits');
    // Every status the order bar shows, since later orders overwrite the earlier ones' texts.
    await page.evaluate(() => {
      window.__obHistory = [];
      const box = document.getElementById('ob-status');
      new MutationObserver(() => window.__obHistory.push(box.textContent))
        .observe(box, { childList: true, characterData: true, subtree: true });
    });
    const checksBefore = (await posts('/api/prospectiveMetrics/orders/single')).length;
    const ordersBefore = (await posts('/api/orders/single')).length;

    // Four orders at once: each needs two requests (pre-check, order) at one a second.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+!');
    assert.ok(await until(async () => /^Queued: [1-9]\d*$/.test(await text('#outbound-queue'))),
      `the count shows: "${await text('#outbound-queue')}"`);

    await page.locator('#outbound-queue').click();
    const rows = page.locator('#outbound-queue-list button[data-queued-id]');
    assert.ok(await until(async () => (await rows.count()) >= 2), 'the waiting orders are listed');
    assert.match(await page.locator('#outbound-queue-list .oq-row').last().textContent(), /^BUY 10 AAPL @ \d+(\.\d+)?Cancel$/);
    const lastId = await rows.last().getAttribute('data-queued-id');
    await page.locator(`#outbound-queue-list button[data-queued-id="${lastId}"]`).click();
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true,
      'the list keeps no focus, so the next trading key still reaches the hotkeys');

    assert.ok(await until(() => page.evaluate(() => window.__obHistory.includes('Error: Order cancelled before it was sent'))),
      `the cancelled hotkey says why: ${JSON.stringify(await page.evaluate(() => window.__obHistory))}`);
    assert.equal(await page.locator(`#outbound-queue-list button[data-queued-id="${lastId}"]`).count(), 0);

    // The other three go out in turn; then nothing waits and the count is gone.
    assert.ok(await until(async () => (await page.evaluate(() => window.__obHistory.filter((t) => /^(Placed BUY 10 AAPL|Working BUY 10 AAPL|Bought 10 AAPL)/.test(t)).length)) >= 3, 60000),
      JSON.stringify(await page.evaluate(() => window.__obHistory)));
    assert.ok(await until(async () => !(await page.locator('#outbound-queue').isVisible())), 'the count is hidden at 0');
    assert.equal((await posts('/api/orders/single')).length - ordersBefore, 3);
    assert.equal((await posts('/api/prospectiveMetrics/orders/single')).length - checksBefore, 3,
      'not even the cancelled order\'s pre-check was sent');

    // An id that already left is refused with a text.
    const refused = await page.evaluate((id) => window.ostrevan.invoke('cancel_queued_order', { id }).then(() => 'null', (e) => String(e?.message ?? e)), lastId);
    assert.match(refused, new RegExp(`No queued order ${lastId}`));
  });
});
