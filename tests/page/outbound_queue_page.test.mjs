// The outbound queue's piece of the page against the stand-in bridge: the count on the status line, the list
// of waiting orders with their Cancel buttons, what a refused cancel shows, and the count's end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { open, emit, answer, callsOf, text, waitText, frames, connectedStatus, disconnectedStatus } from './support/fake_page.mjs';

let shell;
let browser;
before(async () => {
  shell = await startFakeShell();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await shell?.close();
});

const T = { timeout: 60000 };
const rowsText = (page) => page.locator('#outbound-queue-list > div').allTextContents();

describe('outbound queue on the status line', () => {
  test('count, list, cancel by click, a refused cancel, and the count going away', T, async () => {
    const { page, consoleErrors } = await open(browser, shell.url);
    await emit(page, 'connection-status', connectedStatus);
    assert.equal(await page.locator('#outbound-queue').isVisible(), false, 'hidden while nothing waits');

    await emit(page, 'outbound-queue', { queued: 3, orders: [
      { id: 'q1', symbol: 'AAPL', side: 'BUY', quantity: 100, price: 187.5 },
      { id: 'q2', symbol: 'MSFT', side: 'SELL', quantity: 5, price: null },
    ] });
    await waitText(page, '#outbound-queue', 'Queued: 3');
    assert.equal(await page.locator('#outbound-queue-list').isVisible(), false, 'the list opens on a click only');

    await page.locator('#outbound-queue').click();
    // The count and the list agree: the waiting request that is not an order is counted in the list too.
    assert.deepEqual(await rowsText(page), ['BUY 100 AAPL @ 187.5Cancel', 'SELL 5 MSFT MKTCancel', '1 other request (quotes, look-ups, cancels)']);
    await page.locator('#outbound-queue-list button[data-queued-id="q2"]').click();
    await page.waitForFunction(() => window.__fake.callsOf('cancel_queued_order').length === 1);
    assert.deepEqual(await callsOf(page, 'cancel_queued_order'), [{ id: 'q2' }]);
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true,
      'neither the count nor the list keeps the focus from the hotkeys');

    // The order left before the click reached the shell.
    await answer(page, 'cancel_queued_order', { error: 'No queued order q1' });
    await page.locator('#outbound-queue-list button[data-queued-id="q1"]').click();
    await waitText(page, '#ob-status', 'Error: No queued order q1');

    // Only market-data requests wait: a count, and no order to take back.
    await emit(page, 'outbound-queue', { queued: 2, orders: [] });
    await waitText(page, '#outbound-queue', 'Queued: 2');
    assert.deepEqual(await rowsText(page), ['2 other requests (quotes, look-ups, cancels)']);

    await emit(page, 'outbound-queue', { queued: 0, orders: [] });
    await frames(page);
    assert.equal(await page.locator('#outbound-queue').isVisible(), false);
    assert.equal(await page.locator('#outbound-queue-list').isVisible(), false, 'the list closes with the count');

    await emit(page, 'outbound-queue', { queued: 1, orders: [{ id: 'q9', symbol: 'TSLA', side: 'BUY', quantity: 1, price: 250 }] });
    await waitText(page, '#outbound-queue', 'Queued: 1');
    await emit(page, 'connection-status', disconnectedStatus);
    await frames(page);
    assert.equal(await page.locator('#outbound-queue').isVisible(), false, 'a connection\'s end clears the count');
    assert.equal(await text(page, '#outbound-queue'), 'Queued: 0');
    assert.deepEqual(consoleErrors.filter((e) => !/404/.test(e)), [], 'no script errors');
  });
});
