// Live profit and loss on the page, in headless chromium against the stand-in bridge: the positions' Last, Market
// Value and Unrealised P&L from the latest quotes, the session's FIFO realised P&L and round trips in the orders
// header, the order bar's line about its symbol's position and working orders, and the titles that say which
// figures are the page's FIFO and which are the broker's.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, order } from './support/fixtures.mjs';
import { open as openPage, emit, waitText, frames, connectWith } from './support/fake_page.mjs';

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
const open = (answers) => openPage(browser, shell.url, answers);
const cells = (page, body) => page.evaluate((b) => [...document.getElementById(b).rows].map((r) => [...r.cells].map((c) => c.textContent)), body);
const POSITIVE = 'rgb(51, 255, 119)';
const NEGATIVE = 'rgb(255, 68, 85)';

describe('positions marked at the latest quote', () => {
  test('the columns stay and three follow them; figures long and short; a quote moves them in the same row', T, async () => {
    const { page } = await open();
    const st = state({ prices: { ABC: { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 } } });
    await connectWith(page, st);
    await frames(page);
    const heads = await page.locator('#positions-section th').evaluateAll((ths) => ths.map((t) => [t.textContent, t.title]));
    assert.deepEqual(heads.map(([h]) => h), ['Symbol', 'Qty', 'Cost', 'Cost Basis', 'Action', 'Last', 'Market Value', 'Unrealised P&L']);
    assert.match(heads[7][1], /computed here.*Not the broker's/s);
    assert.deepEqual(await cells(page, 'positions-body'), [
      ['ABC', '100.0', '1000.00', '10.00', 'Close', '10.02', '1002.00', '+2.00'],
      ['XYZ', '-100.0', '-500.00', '5.00', 'Close', '--', '--', '--'],
      ['PC-FLAT', '0.0', '--', '--', '', '--', '--', '--'],
    ]);
    await page.evaluate(() => { document.getElementById('positions-body').rows[0].__kept = true; });
    await emit(page, 'state-update', { state: { ...st, prices: { ABC: { symbol: 'ABC', bid: 9.8, ask: 9.9, last: 9.85, timestamp: 2 }, XYZ: { symbol: 'XYZ', bid: 4, ask: 4.1, last: null, timestamp: 2 } } } });
    await waitText(page, '#positions-body tr:nth-child(1) td:nth-child(8)', '-15.00');
    assert.deepEqual((await cells(page, 'positions-body')).map((r) => r.slice(5)), [['9.85', '985.00', '-15.00'], ['4.05', '-405.00', '+95.00'], ['--', '--', '--']]);
    const look = await page.evaluate(() => [...document.getElementById('positions-body').rows].slice(0, 2).map((r) => getComputedStyle(r.cells[7]).color));
    assert.deepEqual(look, [NEGATIVE, POSITIVE]);
    assert.equal(await page.evaluate(() => document.getElementById('positions-body').rows[0].__kept), true, 'the row is kept; only its figures changed');

    // The bridge keeps the quote table object and replaces a symbol's quote inside it: the figures follow.
    await page.evaluate((snap) => {
      const prices = { ABC: { symbol: 'ABC', bid: 10, ask: 10.1, last: 10.1, timestamp: 3 } };
      window.__fake.emitRaw('state-update', { state: { ...snap, prices } });
      return new Promise((resolve) => requestAnimationFrame(() => {
        prices.ABC = { symbol: 'ABC', bid: 10.2, ask: 10.3, last: 10.25, timestamp: 4 };
        window.__fake.emitRaw('state-update', { state: { ...snap, prices } });
        resolve();
      }));
    }, st);
    await waitText(page, '#positions-body tr:nth-child(1) td:nth-child(8)', '+25.00');
  });
});

describe('the session\'s realised P&L', () => {
  test('the orders header sums the FIFO column and counts round trips as positions come back to flat', T, async () => {
    const { page } = await open();
    const st = state();
    await connectWith(page, st);
    await waitText(page, '#ord-realised', 'Realised (FIFO) +250.00 \u00b7 0 round trips');
    assert.match(await page.locator('#ord-realised').getAttribute('title'), /first-in-first-out.*not the broker's Day RPL/s);
    assert.match(await page.locator('#orders-section th:nth-child(7)').getAttribute('title'), /^FIFO P&L/);
    assert.match(await page.locator('#metrics-bar .metric:nth-child(4) .metric-label').getAttribute('title'), /^The broker's/);
    // The rest of the lot closes at a loss: one round trip, the header the sum of the column.
    const close = order({ orderChainId: 's2', side: 'SELL', effect: 'CLOSING', quantity: -50, filledQuantity: -50, averagePrice: 9, transactionTime: '2024-03-01T14:05:00Z' });
    await emit(page, 'state-update', { state: { ...st, orders: [...st.orders, close] } });
    await waitText(page, '#ord-realised', 'Realised (FIFO) +150.00 \u00b7 1 round trip');
    const column = (await cells(page, 'orders-body')).map((r) => r[6]).filter((v) => v !== '--').map(Number);
    assert.deepEqual(column, [-100, 250]);
    assert.equal(await page.locator('#ord-realised').evaluate((e) => getComputedStyle(e).color), POSITIVE);
  });
});

describe('the order bar\'s symbol', () => {
  test('shows its position with its unrealised P&L and its working orders, following the symbol typed', T, async () => {
    const { page } = await open({ search_symbol: { value: { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' } } });
    const st = state();
    await connectWith(page, st);
    await page.keyboard.press('b');
    await page.keyboard.type('abc');
    await waitText(page, '#ob-holding', 'Position: long 100 @ 10.00 \u00b7 Unrealised +2.00 \u00b7 Working 1: SELL 5 ABC @ 15.5');
    // The working order fills: the line follows the history.
    await emit(page, 'state-update', { state: { ...st, orders: st.orders.map((o) => (o.orderChainId === 'w1' ? { ...o, status: 'FILLED', filledQuantity: -5, averagePrice: 15.5 } : o)) } });
    await waitText(page, '#ob-holding', 'Position: long 100 @ 10.00 \u00b7 Unrealised +2.00 \u00b7 No working orders');
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    await page.keyboard.type('xyz');
    await waitText(page, '#ob-holding', 'Position: short 100 @ 5.00 \u00b7 No working orders');
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    await page.keyboard.type('qq');
    await waitText(page, '#ob-holding', 'No position \u00b7 No working orders');
  });
});
