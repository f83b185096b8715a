// What the page tells the trader and how the keyboard flows, driven with real keys and mouse in headless chromium
// against the stand-in bridge: the style sheet's rules, the symbol field handing the keys back, the price field
// belonging to its symbol, the order bar following an order to its end, cancels in flight, long texts,
// prices at the instrument's tick and precision, and position rows that name their contract.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, order } from './support/fixtures.mjs';
import {
  open as openPage, emit, answer, callsOf, clearCalls, text, activeId, release, waitText, frames, connectWith,
  orderRows,
} from './support/fake_page.mjs';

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

const bindings = [
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_buy', quantity: 1, price_offset: 0.00015 },
  { key: 'Alt+3', action: 'limit_sell', quantity: 100, price_offset: 0.05 },
  { key: 'Alt+4', action: 'limit_buy', quantity: 1, price_offset: 0.01 },
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: 0.01 },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.05 },
];
const abcQuote = { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 };
const WARNING = 'rgb(255, 176, 32)';

const tradeCalls = async (page) => (await page.evaluate(() => window.__fake.calls))
  .filter((c) => ['place_order', 'close_symbol_position'].includes(c.name)).map(({ name, args }) => ({ name, args }));

// Types a symbol into the bar and confirms it with Enter; returns once both look-ups were answered.
async function lookUp(page, typed) {
  const before = (await callsOf(page, 'search_symbol')).length;
  await page.locator('#ob-symbol').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type(typed);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => window.__fake.callsOf('search_symbol').length === n + 2 && window.__fake.settled('search_symbol'), before);
}

async function trading(answers = {}, st = state({ prices: { ABC: abcQuote } })) {
  const { page, consoleErrors } = await open({ get_hotkeys: { value: bindings }, search_symbol: { value: { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' } }, ...answers });
  await connectWith(page, st);
  await lookUp(page, 'ABC');
  await clearCalls(page);
  return { page, consoleErrors };
}

describe('the style sheet and the outbound queue', () => {
  test('every rule applies; the list opens over the page and agrees with the count', T, async () => {
    const { page, consoleErrors } = await open();
    await connectWith(page);
    const orders = [
      { id: 'q1', symbol: 'AAPL', side: 'BUY', quantity: 100, price: 187.5 },
      { id: 'q2', symbol: 'MSFT', side: 'SELL', quantity: 5, price: null },
      { id: 'q3', symbol: 'TSLA', side: 'BUY', quantity: 1, price: 241.7 },
    ];
    await emit(page, 'outbound-queue', { queued: 4, orders });
    await waitText(page, '#outbound-queue', 'Queued: 4');
    // A rule written after the confirmation hint's: it applies only when that rule is closed.
    assert.equal(await page.locator('#outbound-queue').evaluate((e) => getComputedStyle(e).borderTopLeftRadius), '10px');
    const layout = () => page.evaluate(() => ['metrics-bar', 'order-bar', 'main-area'].map((id) => document.getElementById(id).getBoundingClientRect().top));
    const before = await layout();
    await page.locator('#outbound-queue').click();
    assert.equal(await page.locator('#outbound-queue-list').isVisible(), true);
    assert.equal(await page.locator('#outbound-queue-list').evaluate((e) => getComputedStyle(e).position), 'absolute');
    assert.deepEqual(await layout(), before, 'the open list pushes nothing down');
    assert.deepEqual(await page.locator('#outbound-queue-list > div').allTextContents(), [
      'BUY 100 AAPL @ 187.5Cancel', 'SELL 5 MSFT MKTCancel', 'BUY 1 TSLA @ 241.7Cancel', '1 other request (quotes, look-ups, cancels)',
    ]);
    assert.deepEqual(consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
  });
});

describe('the keyboard flows', () => {
  test('Enter confirms the symbol and gives the keys back: the next hotkey trades, types nothing', T, async () => {
    const { page } = await trading();
    await page.locator('#ob-symbol').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('abc');
    await page.keyboard.press('Enter');
    assert.notEqual(await activeId(page), 'ob-symbol');
    await page.keyboard.press('Shift+!');
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 1);
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'abc', 'no "!" typed');
    assert.deepEqual((await callsOf(page, 'place_order'))[0], { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10.01, tif: 'DAY' });
    assert.notEqual(await text(page, '#ob-quote'), '', 'the quote stays');
  });

  test('Escape leaves a field; a second Escape opens the settings', T, async () => {
    const { page } = await trading();
    for (const field of ['#ob-qty', '#ob-symbol', '#ob-price']) {
      await page.locator(field).click();
      await page.keyboard.press('Escape');
      assert.equal(await activeId(page), '', `${field} left`);
      assert.equal(await page.locator('#config-modal').isVisible(), false);
    }
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('config-modal').style.display === '');
  });

  test('the price field belongs to its symbol; "b" and "s" fill it from that symbol\'s quote only; its look follows the type', T, async () => {
    const { page } = await trading();
    assert.deepEqual([await page.locator('#ob-price').isDisabled(), await page.locator('#ob-price').evaluate((e) => e.style.opacity)], [false, '1'],
      'LIMIT is chosen: the field looks enabled');
    await page.keyboard.press('b');
    assert.equal(await page.locator('#ob-price').inputValue(), '10.05');
    await page.keyboard.type('xyz'); // "b" selected the symbol: typing replaces it
    assert.equal(await page.locator('#ob-price').inputValue(), '', 'another symbol, no price of the last one');
    await page.keyboard.press('Enter');
    await page.keyboard.press('b');
    assert.equal(await page.locator('#ob-price').inputValue(), '', 'no quote for XYZ: nothing filled');
    await page.keyboard.press('Enter');
    await page.locator('#ob-send').click();
    await waitText(page, '#ob-status', 'Enter price');
    assert.deepEqual(await tradeCalls(page), [], 'the old price is never sent for the new symbol');

    await page.locator('#ob-type').selectOption('MARKET');
    assert.deepEqual([await page.locator('#ob-price').isDisabled(), await page.locator('#ob-price').evaluate((e) => e.style.opacity)], [true, '0.4']);
  });
});

describe('feedback that tells the truth', () => {
  const base = order({ instrument: 'ABC', side: 'SELL', type: 'LIMIT', quantity: -100, limitPrice: 10, filledQuantity: 0, issueTime: '2024-03-01T15:00:00Z', effect: 'OPENING' });
  const withOrders = (...orders) => ({ state: state({ prices: { ABC: abcQuote }, orders }) });

  test('placed, working, partly filled, filled at its price: a fill is claimed only once it is seen', T, async () => {
    const { page } = await trading({ place_order: { value: '{"orderId":30000001,"updateOrderId":30000001}' } });
    await page.keyboard.press('Alt+3');
    await waitText(page, '#ob-status', 'Placed SELL 100 ABC @ 10');
    const ours = { ...base, orderId: '30000001', orderChainId: '1' };
    // Another order of the same symbol and side is not ours.
    const other = { ...base, orderId: '30000002', orderChainId: '2', status: 'FILLED', filledQuantity: -100, averagePrice: 9 };
    const steps = [
      [[other, { ...ours, status: 'PLACED' }], 'Placed SELL 100 ABC @ 10'],
      [[{ ...ours, status: 'WORKING' }], 'Working SELL 100 ABC @ 10'],
      [[{ ...ours, status: 'WORKING', filledQuantity: -40, averagePrice: 10.01 }], 'Partly filled SELL 100 ABC @ 10: 40 of 100 @ 10.01'],
      [[{ ...ours, status: 'FILLED', filledQuantity: -100, averagePrice: 10.02, transactionTime: '2024-03-01T15:00:05Z' }], 'Sold 100 ABC @ 10.02'],
    ];
    for (const [orders, want] of steps) {
      await emit(page, 'state-update', withOrders(...orders));
      await waitText(page, '#ob-status', want);
    }
    assert.notEqual(await page.locator('#ob-status').evaluate((e) => getComputedStyle(e).color), WARNING);
  });

  test('a rejection says so with the broker\'s reason, in the warning colour; the row never looks like a fill', T, async () => {
    const { page } = await trading({ place_order: { value: 'Order 17 submitted' } });
    await page.keyboard.press('Alt+3');
    await waitText(page, '#ob-status', 'Placed SELL 100 ABC @ 10');
    await emit(page, 'state-update', withOrders({ ...base, orderId: '17', orderChainId: '17', status: 'REJECTED', statusDescription: 'Insufficient margin', averagePrice: 10 }));
    await waitText(page, '#ob-status', 'Rejected SELL 100 ABC @ 10: Insufficient margin');
    assert.equal(await page.locator('#ob-status').evaluate((e) => getComputedStyle(e).color), WARNING);
    const row = (await orderRows(page)).find((r) => r.cells[7] === 'REJECTED: Insufficient margin');
    assert.deepEqual([row.cells[5], row.cells[6], row.cancel], ['--', '--', null]);
    const look = await page.locator('#orders-body tr.rejected td.status').evaluate((e) => [getComputedStyle(e).color, e.title]);
    assert.deepEqual(look, [WARNING, 'Insufficient margin']);
  });

  test('a failure is in the warning colour and shown whole at 1280 px; a status fades', T, async () => {
    const refusal = 'Order refused: value $187,000.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) for SELL 1000 AAPL LIMIT 1.87, valued at the bid 187.00';
    const { page } = await trading({ place_order: { error: refusal } });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', `Error: ${refusal}`);
    const shown = (sel) => page.locator(sel).evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { whole: e.scrollWidth <= e.clientWidth && r.right <= window.innerWidth, color: getComputedStyle(e).color };
    });
    assert.deepEqual(await shown('#ob-status'), { whole: true, color: WARNING });

    const lockout = 'Daily loss limit reached: day P&L -1,250.00 is below -1,000.00; opening orders are refused until the next trading day (closing orders still go)';
    await emit(page, 'loss-lockout', { locked: true, text: lockout });
    await waitText(page, '#loss-lockout', lockout);
    assert.equal((await shown('#loss-lockout')).whole, true, 'the lockout banner is not cut');

    await answer(page, 'place_order', { value: null });
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === '', null, { timeout: 20000 });
  });

  test('a cancel in flight disables its button and says "Cancelling…" until the order ends', T, async () => {
    const { page } = await trading({ cancel_order: { value: 'ok', hold: true } }, state({ prices: { ABC: abcQuote } }));
    const button = page.locator('#orders-body button[data-chain="w1"]');
    await button.click();
    await waitText(page, '#ob-status', 'Cancelling SELL 5 ABC @ 15.5\u2026');
    assert.deepEqual([await button.textContent(), await button.isDisabled()], ['Cancelling\u2026', true]);
    await button.click({ force: true });
    await release(page, 'cancel_order');
    assert.equal((await callsOf(page, 'cancel_order')).length, 1, 'one cancel for two clicks');
    assert.deepEqual([await button.textContent(), await button.isDisabled()], ['Cancelling\u2026', true], 'still waiting for the broker\'s report');

    const st = state({ prices: { ABC: abcQuote } });
    st.orders = st.orders.map((o) => (o.orderChainId === 'w1' ? { ...o, status: 'CANCELED', transactionTime: '2024-03-01T14:05:00Z' } : o));
    await emit(page, 'state-update', { state: st });
    await waitText(page, '#ob-status', 'Cancelled SELL 5 ABC @ 15.5');
    assert.equal(await button.count(), 0);
  });

  test('the arm line shows how far the market has moved from the armed price', T, async () => {
    const config = { broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null,
      safety: { max_quote_age_s: null, arm_then_send: true, arm_timeout_s: 30, live_account_banner: false, confirm_live_orders: false, daily_loss_limit: null,
        max_order_quantity: null, max_order_buying_power_percent: null, pace_requests: false, dxtrade_requests_per_second: 5 } };
    const { page } = await trading({ get_config: { value: config } });
    await page.keyboard.press('Alt+1');
    await page.locator('#ob-armed').waitFor({ state: 'visible' });
    await waitText(page, '#ob-armed-drift', 'Market unchanged since armed (10.00)');
    await emit(page, 'state-update', { state: state({ prices: { ABC: { ...abcQuote, bid: 10.05, ask: 10.1, timestamp: 2 } } }) });
    await waitText(page, '#ob-armed-drift', 'Market moved +0.05 since armed (now 10.05)');
    await page.keyboard.press('Alt+1');
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 1);
    assert.equal((await callsOf(page, 'place_order'))[0].price, 10, 'sent at the armed price the line showed');
    assert.equal(await page.locator('#ob-armed-drift').isVisible(), false);
  });
});

describe('prices at the instrument\'s tick and precision', () => {
  test('a sub-penny stock shows its decimals; hotkeys and "s" price on the tick, half up', T, async () => {
    const instruments = [
      { id: '7', symbol: 'PNY', description: 'Penny Inc', precision: 4, priceIncrement: 0.0001 },
      { id: '8', symbol: 'NKL', description: 'Nickel Co', precision: 2, priceIncrement: 0.05 },
    ];
    const prices = { PNY: { symbol: 'PNY', bid: 0.1234, ask: 0.1251, last: 0.124, timestamp: 1 }, NKL: { symbol: 'NKL', bid: 10.02, ask: 10.04, last: 10.03, timestamp: 1 } };
    const orders = [order({ orderChainId: 'p1', instrument: 'PNY', side: 'BUY', status: 'WORKING', quantity: 1, limitPrice: 0.1236, issueTime: '2024-03-01T15:00:00Z' })];
    const { page } = await open({ get_hotkeys: { value: bindings }, search_symbol: { value: { symbol: 'PNY', description: 'Penny Inc', borrow_status: null } } });
    await connectWith(page, state({ instruments, prices, orders }));
    await lookUp(page, 'PNY');
    await waitText(page, '#ob-quote', '0.1234 / 0.1251Last: 0.1240');
    assert.equal((await orderRows(page))[0].cells[4], '0.1236');
    await clearCalls(page);
    await page.keyboard.press('Alt+2');
    await page.keyboard.press('s');
    assert.equal(await page.locator('#ob-price').inputValue(), '0.1234');
    await page.keyboard.press('Escape');

    await answer(page, 'search_symbol', { value: { symbol: 'NKL', description: 'Nickel Co', borrow_status: null } });
    await lookUp(page, 'NKL');
    await page.keyboard.press('Alt+4');
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 2);
    assert.deepEqual((await callsOf(page, 'place_order')).map((a) => a.price), [0.1236, 10.05]);
    await waitText(page, '#ob-status', 'Placed BUY 1 NKL @ 10.05');

    // A typed price off the tick is refused on the page before anything goes; one on it goes.
    await page.locator('#ob-price').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('10.03');
    await page.locator('#ob-send').click();
    await waitText(page, '#ob-status', 'Price 10.03 is off the tick of 0.05 for NKL');
    assert.equal((await callsOf(page, 'place_order')).length, 2);
    await page.locator('#ob-price').fill('10.1');
    await page.locator('#ob-send').click();
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 3);
    assert.equal((await callsOf(page, 'place_order'))[2].price, 10.1);
  });
});

describe('positions are contracts', () => {
  const pos = (symbol, qty, code, extra = {}) => ({ uid: code, accountId: 'ACC-1', positionKey: { instrumentId: null, positionCode: code }, quantity: qty, cost: null,
    costBasis: null, openCost: null, marginRate: null, time: null, modifiedTime: null, userLogin: null, takeProfit: null, stopLoss: null, symbol, ...extra });
  const stock = pos('AAPL', 3, 'C265598', { localSymbol: 'AAPL', currency: 'USD' });
  const option = pos('AAPL', -1, 'C123', { localSymbol: 'AAPL  250117C00190000', currency: 'USD' });
  const euro = pos('SAP', 10, 'C9', { localSymbol: 'SAP', currency: 'EUR' });
  const aapl = { AAPL: { symbol: 'AAPL', bid: 190, ask: 190.1, last: 190.05, timestamp: 1 } };

  test('two rows of one symbol are shown apart; each Close names its own position; the close key takes the stock', T, async () => {
    const { page } = await open({ get_hotkeys: { value: bindings }, search_symbol: { value: { symbol: 'AAPL', description: 'Apple', borrow_status: null } } });
    await connectWith(page, state({ positions: [stock, option, euro], prices: aapl, orders: [] }));
    assert.deepEqual((await page.locator('#positions-body tr').evaluateAll((rows) => rows.map((r) => r.cells[0].textContent))),
      ['AAPL', 'AAPL  250117C00190000', 'SAP EUR']);
    await lookUp(page, 'AAPL');
    await clearCalls(page);
    await page.click('#positions-body tr:nth-child(2) button');
    await page.click('#positions-body tr:nth-child(1) button');
    await page.keyboard.press('Shift+X');
    await page.waitForFunction(() => window.__fake.callsOf('close_symbol_position').length === 3);
    assert.deepEqual(await callsOf(page, 'close_symbol_position'), [
      { symbol: 'C123', fraction: 1, price: null }, // the option: never priced off the stock's quote
      { symbol: 'C265598', fraction: 1, price: 190.05 },
      { symbol: 'C265598', fraction: 1, price: 190.05 },
    ]);

    // Held only as the option: the close key of the bar's symbol refuses rather than close the option blind.
    await emit(page, 'state-update', { state: state({ positions: [option], prices: aapl, orders: [] }) });
    await frames(page);
    await clearCalls(page);
    await page.keyboard.press('Shift+X');
    await waitText(page, '#ob-status', 'No AAPL position of its own: close AAPL  250117C00190000 from its row');
    assert.deepEqual(await tradeCalls(page), []);
  });

  test('positions without the optional contract fields render and close by symbol', T, async () => {
    const { page } = await open();
    const bare = { ...pos('XYZ', 5, null), positionKey: null };
    await connectWith(page, state({ positions: [bare], orders: [] }));
    assert.equal(await page.locator('#positions-body tr td').first().textContent(), 'XYZ');
    await page.click('#positions-body tr:nth-child(1) button');
    await page.waitForFunction(() => window.__fake.callsOf('close_symbol_position').length === 1);
    assert.deepEqual(await callsOf(page, 'close_symbol_position'), [{ symbol: 'XYZ', fraction: 1, price: null }]);
  });
});
