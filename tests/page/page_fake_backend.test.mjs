// The page in headless chromium against a recording stand-in for the shell's bridge: rendering of snapshots,
// the session history, the trading hotkeys, the order bar, the buttons and the split. These need broker data
// that the real program only has with a broker behind it; the real program is driven in page_e2e.test.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { state, order } from './support/fixtures.mjs';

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

// Loads the page with the given command answers, waits for the start-up calls and dismisses the splash.
async function open(answers = {}) {
  const { page, consoleErrors } = await newPage(browser, shell.url, { fn: (a) => { window.__fakeInit = { answers: a }; }, arg: answers });
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_state'));
  await dismissSplash(page);
  return { page, consoleErrors };
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const answer = (page, name, a) => page.evaluate(([n, x]) => window.__fake.answer(n, x), [name, a]);
// Answers the held calls of a command and waits until the page has taken the answers in.
async function release(page, name) {
  assert.ok(await page.evaluate((n) => window.__fake.release(n), name) > 0, `no ${name} call was held`);
  await page.waitForFunction((n) => window.__fake.settled(n), name);
}
const callsOf = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name);
const text = (page, sel) => page.locator(sel).textContent();
const connectedStatus = { connected: true, account: 'ACC-1', status: 'Connected' };

async function connectWith(page, st = state()) {
  await emit(page, 'connection-status', connectedStatus);
  await emit(page, 'state-update', { state: st });
  await page.waitForFunction(() => document.getElementById('pos-count').textContent !== '0' || document.getElementById('ord-count').textContent !== '0');
}

async function tableRows(page, body) {
  return page.locator(`#${body} tr`).evaluateAll((rows) => rows.map((r) => ({
    cells: [...r.cells].map((c) => c.textContent),
    colors: [...r.cells].map((c) => c.style.color),
    final: r.classList.contains('final'),
    button: r.querySelector('button')?.textContent ?? null,
  })));
}

describe('rendering a snapshot', () => {
  test('metrics, positions, orders with P&L, account description and selector', T, async () => {
    const { page, consoleErrors } = await open();
    await connectWith(page, state({ metrics: { ...state().metrics, equity: null, openPl: null } }));

    assert.deepEqual(
      await page.evaluate(() => ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => [document.getElementById(id).textContent, document.getElementById(id).style.color])),
      [['--', ''], ['10000.00', ''], ['0.00', 'var(--positive)'], ['-12.50', 'var(--negative)'], ['1200.00', '']],
    );

    assert.equal(await text(page, '#pos-count'), '3');
    const pos = await tableRows(page, 'positions-body');
    assert.deepEqual(pos.map((r) => r.cells.slice(0, 4)), [['ABC', '100.0', '1000.00', '10.00'], ['XYZ', '-100.0', '-500.00', '5.00'], ['PC-FLAT', '0.0', '--', '--']]);
    assert.deepEqual(pos.map((r) => [r.colors[1], r.button]), [['var(--positive)', 'Close'], ['var(--negative)', 'Close'], ['var(--positive)', null]]);
    assert.equal(await page.locator('#positions-empty').isVisible(), false);

    assert.equal(await text(page, '#ord-count'), '4');
    const ord = await tableRows(page, 'orders-body');
    assert.deepEqual(ord.map((r) => r.cells.slice(0, 8)), [
      ['ABC', 'SELL', 'LIMIT', '5.0', '15.50', '--', '--', 'WORKING'],
      ['ABC', 'SELL', 'LIMIT', '150.0', '--', '12.00', '+250.00', 'FILLED'],
      ['ABC', 'BUY', 'LIMIT', '100.0', '--', '11.00', '--', 'FILLED'],
      ['ABC', 'BUY', 'LIMIT', '100.0', '--', '10.00', '--', 'FILLED'],
    ]);
    assert.deepEqual(ord.map((r) => [r.final, r.button, r.colors[1]]), [
      [false, 'Cancel', 'var(--negative)'], [true, null, 'var(--negative)'], [true, null, 'var(--positive)'], [true, null, 'var(--positive)'],
    ]);
    assert.equal(ord[1].colors[6], 'var(--positive)');
    assert.match(ord[0].cells[8], /\d/, 'time of day shown');

    assert.equal(await text(page, '#account-desc'), 'DEMO1 · Paper · STOCK/OPTION · USD');
    assert.deepEqual(await page.locator('#account-select option').evaluateAll((o) => o.map((x) => [x.value, x.textContent])),
      [['ACC-1', 'ACC-1 · DEMO1 · Paper'], ['ACC-2', 'ACC-2 · LIVE2 · Live']]);
    assert.equal(await page.locator('#account-select').inputValue(), 'ACC-1');
    assert.equal(await page.locator('#order-bar').isVisible(), true);
    assert.equal(await page.locator('#status-dot').getAttribute('class'), 'connected');
    assert.equal(await text(page, '#status-text'), 'dxTrade');
    assert.deepEqual(consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
  });

  test('missing fields render as "--" or "?" and never stop the rows', T, async () => {
    const { page } = await open();
    const bare = { orderChainId: 'q', orderId: null, instrument: null, side: null, type: null, status: null, quantity: null, limitPrice: null, averagePrice: null, transactionTime: 'garbage', issueTime: null, legs: null };
    await connectWith(page, state({ metrics: null, positions: [{ symbol: null, positionKey: null, quantity: null, cost: null, costBasis: null }], orders: [bare] }));
    assert.deepEqual((await tableRows(page, 'positions-body')).map((r) => r.cells.slice(0, 4)), [['?', '0.0', '--', '--']]);
    assert.deepEqual((await tableRows(page, 'orders-body')).map((r) => [r.cells.slice(0, 9), r.button]),
      [[['?', '?', '?', '0.0', '--', '--', '--', '?', '--'], 'Cancel']]);
    assert.equal(await text(page, '#m-equity'), '--');
  });

  test('session history: a version replaces its row, vanished orders stay, disconnection empties and reconnection restores', T, async () => {
    const { page } = await open();
    const working = order({ orderChainId: 'c1', status: 'WORKING', quantity: 10, limitPrice: 5, issueTime: '2024-03-01T14:00:00Z' });
    const other = order({ orderChainId: 'c2', status: 'WORKING', quantity: 1, limitPrice: 6, issueTime: '2024-03-01T13:00:00Z' });
    await connectWith(page, state({ orders: [working, other] }));
    await emit(page, 'state-update', { state: state({ orders: [{ ...working, status: 'FILLED', transactionTime: '2024-03-01T14:05:00Z' }] }) });
    await page.waitForFunction(() => document.querySelector('#orders-body tr')?.classList.contains('final'));
    let rows = await tableRows(page, 'orders-body');
    assert.deepEqual(rows.map((r) => [r.cells[7], r.final, r.button]), [['FILLED', true, null], ['WORKING', false, 'Cancel']]);

    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.deepEqual([await text(page, '#ord-count'), await text(page, '#pos-count'), await text(page, '#last-update'), await text(page, '#m-bp')], ['0', '0', '--', '--']);
    assert.equal(await page.locator('#orders-empty').isVisible(), true);
    assert.equal(await page.locator('#order-bar').isVisible(), false);
    assert.equal(await page.locator('#account-select option').count(), 0);

    await emit(page, 'connection-status', connectedStatus);
    await emit(page, 'state-update', { state: state({ orders: [] }) });
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '2');
  });

  test('a page that loads late, reloads or opens as a second tab shows the shell\'s session orders, not only the last batch', T, async () => {
    // The shell's state after a stream that listed one order per update: `orders` holds only the last one.
    const opened = order({ orderChainId: 'c1', status: 'FILLED', side: 'BUY', quantity: 10, filledQuantity: 10, averagePrice: 10, issueTime: '2024-03-01T13:00:00Z', transactionTime: '2024-03-01T13:00:01Z' });
    const closed = order({ orderChainId: 'c2', status: 'FILLED', side: 'SELL', effect: 'CLOSING', quantity: 10, filledQuantity: 10, averagePrice: 12, issueTime: '2024-03-01T14:00:00Z', transactionTime: '2024-03-01T14:00:01Z' });
    const resting = order({ orderChainId: 'c3', status: 'WORKING', side: 'BUY', quantity: 5, limitPrice: 9, issueTime: '2024-03-01T15:00:00Z' });
    const st = state({ orders: [resting], session_orders: [opened, closed, resting] });
    const seen = [];
    const { page } = await open();
    await connectWith(page, st);
    seen.push(await tableRows(page, 'orders-body'));
    await page.reload();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_state'));
    await dismissSplash(page);
    await connectWith(page, st);
    seen.push(await tableRows(page, 'orders-body'));
    const { page: second } = await open();
    await connectWith(second, st);
    seen.push(await tableRows(second, 'orders-body'));
    for (const rows of seen) {
      assert.deepEqual(rows.map((r) => [r.cells[0], r.cells[1], r.cells[6], r.cells[7], r.button]), [
        ['ABC', 'BUY', '--', 'WORKING', 'Cancel'],
        ['ABC', 'SELL', '+20.00', 'FILLED', null],
        ['ABC', 'BUY', '--', 'FILLED', null],
      ]);
    }
    await second.close();
  });

  test('a burst of ten updates changes the time stamp once, a second after the first', T, async () => {
    const { page } = await open();
    await page.evaluate(() => {
      window.__stampChanges = 0;
      new MutationObserver(() => { window.__stampChanges += 1; }).observe(document.getElementById('last-update'), { childList: true, characterData: true, subtree: true });
    });
    await emit(page, 'connection-status', connectedStatus);
    const first = await page.evaluate((st) => {
      for (let i = 0; i < 10; i += 1) window.__fake.emit('state-update', { state: { ...st, metrics: { ...st.metrics, equity: 1000 + i } } });
      return document.getElementById('last-update').textContent;
    }, state());
    assert.equal(first, '--');
    await page.waitForFunction(() => document.getElementById('last-update').textContent.startsWith('Updated: '));
    await page.waitForTimeout(1300);
    assert.equal(await page.evaluate(() => window.__stampChanges), 1);
    // Drawing waits for an animation frame, which a loaded machine may give late: two more frames and it ran.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await text(page, '#m-equity'), '1009.00', 'the latest snapshot is drawn');
  });

  test('a burst of snapshots: every order reaches the history, the tables are redrawn once', T, async () => {
    const { page } = await open();
    await connectWith(page, state({ orders: [order({ orderChainId: 'first', issueTime: '2024-03-01T09:00:00Z' })] }));
    const result = await page.evaluate(({ base, st }) => new Promise((resolve) => {
      const body = document.getElementById('orders-body');
      let swaps = 0;
      new MutationObserver(() => { swaps += 1; }).observe(body, { childList: true });
      // Each snapshot carries only the newest order, as a broker list that forgets older ones would.
      for (let i = 0; i < 300; i += 1) {
        const o = { ...base, orderChainId: `c${i}`, status: 'WORKING', issueTime: `2024-03-01T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z` };
        window.__fake.emit('state-update', { state: { ...st, orders: [o], prices: { ABC: { symbol: 'ABC', bid: i, ask: i + 1, last: null, timestamp: i } } } });
      }
      requestAnimationFrame(() => requestAnimationFrame(() => resolve({ swaps, rows: body.rows.length })));
    }), { base: order({}), st: state() });
    assert.equal(result.rows, 301);
    assert.equal(result.swaps, 1);
    assert.equal(await text(page, '#ord-count'), '301');
  });

  test('an update rebuilds only the rows whose data changed and keeps the others in place', T, async () => {
    const { page } = await open();
    const st = state();
    await connectWith(page, st);
    const tag = () => page.evaluate(() => {
      for (const body of ['positions-body', 'orders-body']) {
        [...document.getElementById(body).rows].forEach((r, i) => { r.__tag = `${body}:${i}`; });
      }
    });
    const tags = () => page.evaluate(() => ['positions-body', 'orders-body'].map((body) => [...document.getElementById(body).rows].map((r) => r.__tag ?? null)));
    await tag();
    // One position moves, the working order fills, an older cancelled order arrives and XYZ's position is gone.
    const positions = [{ ...st.positions[0], quantity: 95 }, st.positions[2]];
    const orders = [...st.orders.slice(0, 3), { ...st.orders[3], status: 'FILLED', averagePrice: 15.5 },
      order({ orderChainId: 'early', side: 'BUY', status: 'CANCELED', quantity: 10, issueTime: '2024-03-01T13:00:00Z' })];
    await emit(page, 'state-update', { state: { ...st, positions, orders, prices: { ABC: { ...st.prices.ABC, bid: 10.01 } } } });
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5');
    assert.deepEqual(await tags(), [
      [null, 'positions-body:2'],
      [null, 'orders-body:1', 'orders-body:2', 'orders-body:3', null],
    ]);
    const pos = await tableRows(page, 'positions-body');
    assert.deepEqual(pos.map((r) => r.cells.slice(0, 2)), [['ABC', '95.0'], ['PC-FLAT', '0.0']]);
    const ord = await tableRows(page, 'orders-body');
    assert.deepEqual(ord.map((r) => [r.cells[0], r.cells[7], r.button]), [['ABC', 'FILLED', null], ['ABC', 'FILLED', null], ['ABC', 'FILLED', null], ['ABC', 'FILLED', null], ['ABC', 'CANCELED', null]]);
  });

  test('a snapshot without state is ignored; a disconnection drops a snapshot still waiting for its frame', T, async () => {
    const { page } = await open();
    await emit(page, 'state-update', {});
    await page.evaluate((s) => {
      window.__fake.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
      window.__fake.emit('state-update', { state: s });
      window.__fake.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    }, state());
    await page.waitForTimeout(200);
    assert.deepEqual([await text(page, '#ord-count'), await text(page, '#pos-count'), await text(page, '#m-bp')], ['0', '0', '--']);
  });
});

describe('trading hotkeys', () => {
  const bindings = [
    { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
    { key: 'Shift+!', action: 'limit_buy', quantity: null, price_offset: 0.01 },
    { key: 'Shift+M', action: 'market_buy', quantity: 3, price_offset: null },
    { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: 0.02 },
    { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
    { key: 'Shift+H', action: 'fill_half_bp', quantity: null, price_offset: null },
    { key: 'Shift+F', action: 'fill_full_bp', quantity: null, price_offset: null },
    { key: 'Shift+Z', action: 'explode', quantity: null, price_offset: null },
  ];
  const quotes = {
    ABC: { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 },
    LOW: { symbol: 'LOW', bid: 0, ask: 41.25, last: 9.99, timestamp: 1 },
  };

  async function ready(symbol, { connected = true, answers = {} } = {}) {
    const { page } = await open({ get_hotkeys: { value: bindings }, ...answers });
    if (connected) await connectWith(page, state({ prices: quotes }));
    else await emit(page, 'state-update', { state: state({ prices: quotes }) });
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    if (symbol !== null) {
      await page.evaluate((s) => { document.getElementById('ob-symbol').value = s; }, symbol);
    }
    await page.locator('#ob-send').focus();
    return page;
  }

  const cases = [
    { name: 'limit sell off the ask', sym: ' abc ', key: 'Alt+1', call: ['place_order', { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }], status: 'Placed SELL 1 ABC @ 10' },
    { name: 'limit buy: zero bid uses last, quantity from the field', sym: 'LOW', qty: '7', key: 'Shift+!', call: ['place_order', { symbol: 'LOW', side: 'BUY', orderType: 'LIMIT', quantity: 7, price: 10, tif: 'DAY' }], status: 'Placed BUY 7 LOW @ 10' },
    { name: 'limit without a quote', sym: 'NOQ', key: 'Alt+1', call: null, status: 'No price data' },
    { name: 'limit without quantity', sym: 'ABC', qty: '0', key: 'Shift+!', call: null, status: 'No quantity' },
    { name: 'market buy sends price null', sym: 'NOQ', key: 'Shift+M', call: ['place_order', { symbol: 'NOQ', side: 'BUY', orderType: 'MARKET', quantity: 3, price: null, tif: 'DAY' }], status: 'Placed BUY 3 NOQ MKT' },
    { name: 'close half of a long sells off the ask', sym: 'ABC', key: 'Shift+C', call: ['close_symbol_position', { symbol: 'PC-ABC', fraction: 0.5, price: 10.03 }], status: 'Placed close of half ABC @ 10.03' },
    { name: 'close a short without a quote sends no price', sym: 'XYZ', key: 'Shift+X', call: ['close_symbol_position', { symbol: 'PC-XYZ', fraction: 1, price: null }], status: 'Placed close of XYZ' },
    { name: 'half buying power', sym: 'LOW', key: 'Shift+H', call: null, status: '50% BP = 121 shares @ $41.25', qtyAfter: '121' },
    { name: 'full buying power', sym: 'LOW', key: 'Shift+F', call: null, status: '100% BP = 242 shares @ $41.25', qtyAfter: '242' },
    { name: 'buying power without a price', sym: 'NOQ', key: 'Shift+F', call: null, status: 'No price data' },
    { name: 'unknown action', sym: 'ABC', key: 'Shift+Z', call: null, status: 'Unknown action: explode' },
    { name: 'no symbol', sym: '', key: 'Alt+1', call: null, status: 'Enter symbol first' },
    { name: 'not connected', sym: 'ABC', key: 'Alt+1', call: null, status: 'Not connected', connected: false },
    { name: 'command failure', sym: 'ABC', key: 'Alt+1', call: ['place_order', { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }], status: 'Error: Not connected', answers: { place_order: { error: 'Not connected' } } },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      const page = await ready(c.sym, { connected: c.connected !== false, answers: c.answers });
      if (c.qty !== undefined) await page.evaluate((q) => { document.getElementById('ob-qty').value = q; }, c.qty);
      await page.keyboard.press(c.key);
      await page.waitForFunction((s) => document.getElementById('ob-status').textContent === s, c.status)
        .catch(async () => assert.fail(`status is "${await text(page, '#ob-status')}", expected "${c.status}"`));
      const calls = (await page.evaluate(() => window.__fake.calls)).filter((x) => x.name !== 'subscribe_quotes').map(({ name, args }) => ({ name, args }));
      assert.deepEqual(calls, c.call ? [{ name: c.call[0], args: c.call[1] }] : []);
      if (c.qtyAfter) assert.equal(await page.locator('#ob-qty').inputValue(), c.qtyAfter);
    });
  }

  test('the status shows the action in flight', T, async () => {
    // Held answers: the status is read while the command is surely still in flight.
    const page = await ready('ABC', { answers: { place_order: { value: 'ok', hold: true }, close_symbol_position: { value: 'ok', hold: true } } });
    await page.keyboard.press('Alt+1');
    assert.equal(await text(page, '#ob-status'), 'Selling 1 ABC @ 10...');
    await release(page, 'place_order');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent.startsWith('Placed SELL'));
    await page.keyboard.press('Shift+C');
    assert.equal(await text(page, '#ob-status'), 'Closing half ABC @ 10.03...');
    await release(page, 'close_symbol_position');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent.startsWith('Placed close of half'));
    await page.keyboard.press('Shift+M');
    assert.equal(await text(page, '#ob-status'), 'Buying 3 ABC...');
  });

  test('keys typed into a field never trade', T, async () => {
    const page = await ready('ABC');
    await page.locator('#ob-qty').fill('');
    await page.keyboard.press('Alt+1');
    await page.keyboard.type('5');
    await page.locator('#ob-symbol').focus();
    await page.keyboard.type('tbsrc');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#ob-qty').inputValue(), '5');
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'ABCtbsrc');
    assert.equal(await page.locator('html').getAttribute('data-theme'), null);
    const names = (await page.evaluate(() => window.__fake.calls)).map((x) => x.name);
    assert.deepEqual(names.filter((n) => n !== 'search_symbol' && n !== 'subscribe_quotes'), []);
  });

  test('"b" and "s" pick the side, fill the opposite side of the quote and focus the symbol', T, async () => {
    const page = await ready('ABC');
    await page.keyboard.press('s');
    assert.equal(await page.locator('#ob-price').inputValue(), '10.00');
    assert.equal(await page.locator('#ob-sell').getAttribute('class'), 'side-btn sell active');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ob-symbol');
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'ABC', 'the key is not typed');
    await page.locator('#ob-send').focus();
    await page.keyboard.press('b');
    assert.equal(await page.locator('#ob-price').inputValue(), '10.05');
    assert.equal(await page.locator('#ob-buy').getAttribute('class'), 'side-btn buy active');
    assert.equal(await page.locator('#ob-sell').getAttribute('class'), 'side-btn sell');
  });

  test('hotkeys are reloaded on "hotkeys-updated"', T, async () => {
    const page = await ready('ABC');
    await answer(page, 'get_hotkeys', { value: [{ key: 'Alt+1', action: 'market_sell', quantity: 4, price_offset: null }] });
    await emit(page, 'hotkeys-updated', null);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_hotkeys'));
    await page.waitForTimeout(50);
    await page.keyboard.press('Alt+1');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Placed SELL 4 ABC MKT');

    // A reload that fails leaves no hotkeys at all, not the previous ones.
    await answer(page, 'get_hotkeys', { error: 'boom' });
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    await emit(page, 'hotkeys-updated', null);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_hotkeys'));
    await page.waitForTimeout(50);
    await page.keyboard.press('Alt+1');
    await page.waitForTimeout(200);
    assert.deepEqual(await callsOf(page, 'place_order'), []);
  });
});

describe('order bar', () => {
  async function ready(answers = {}) {
    const { page } = await open(answers);
    await connectWith(page, state());
    await page.evaluate(() => { window.__fake.calls.length = 0; });
    return page;
  }

  test('send: checks in order, then the command with the bar\'s values', T, async () => {
    const page = await ready({ place_order: { value: 'ok', hold: true } });
    const steps = [
      { sym: '', qty: '1', price: '', status: 'Enter symbol' },
      { sym: 'abc', qty: '', price: '', status: 'Enter quantity' },
      { sym: 'abc', qty: '-1', price: '', status: 'Enter quantity' },
      { sym: 'abc', qty: '2', price: '0', status: 'Enter price' },
    ];
    for (const s of steps) {
      await page.evaluate((x) => {
        document.getElementById('ob-symbol').value = x.sym;
        document.getElementById('ob-qty').value = x.qty;
        document.getElementById('ob-price').value = x.price;
      }, s);
      await page.click('#ob-send');
      assert.equal(await text(page, '#ob-status'), s.status);
    }
    assert.deepEqual(await callsOf(page, 'place_order'), []);

    await page.evaluate(() => { document.getElementById('ob-price').value = '10.5'; });
    await page.click('#ob-sell');
    await page.selectOption('#ob-tif', 'GTC');
    await page.click('#ob-send');
    assert.equal(await text(page, '#ob-status'), 'Sending...');
    assert.equal(await page.locator('#ob-send').isDisabled(), true);
    await answer(page, 'place_order', { value: 'ok' });
    await release(page, 'place_order');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Order sent');
    assert.equal(await page.locator('#ob-send').isDisabled(), false);

    assert.equal(await page.locator('#ob-price').evaluate((e) => e.style.opacity), '1', 'a LIMIT order\'s price field looks enabled from the start');
    await page.selectOption('#ob-type', 'MARKET');
    assert.equal(await page.locator('#ob-price').isDisabled(), true);
    await page.click('#ob-send');
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 2);
    assert.deepEqual(await callsOf(page, 'place_order'), [
      { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 2, price: 10.5, tif: 'GTC' },
      { symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 2, price: null, tif: 'GTC' },
    ]);
    await page.selectOption('#ob-type', 'LIMIT');
    assert.deepEqual([await page.locator('#ob-price').isDisabled(), await page.locator('#ob-price').evaluate((e) => e.style.opacity)], [false, '1']);

    await answer(page, 'place_order', { error: 'Order rejected' });
    await page.click('#ob-send');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Error: Order rejected');
  });

  test('symbol lookup is debounced; Enter looks up at once; the result fills name, badge and quote', T, async () => {
    const page = await ready({ search_symbol: { value: { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'HTB' } } });
    // Typed inside the page, 60 ms apart, so the machine's load cannot stretch the gaps.
    const lastInput = await page.evaluate(() => new Promise((resolve) => {
      const field = document.getElementById('ob-symbol');
      field.focus();
      const word = 'abc';
      let i = 0;
      const step = () => {
        i += 1;
        field.value = word.slice(0, i);
        field.dispatchEvent(new Event('input', { bubbles: true }));
        if (i < word.length) setTimeout(step, 60);
        else resolve(performance.now());
      };
      step();
    }));
    await page.waitForFunction(() => window.__fake.callsOf('search_symbol').length === 1);
    const lookups = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'search_symbol'));
    assert.deepEqual(lookups.map((c) => c.args), [{ query: 'abc' }]);
    assert.ok(lookups[0].at - lastInput >= 340, `looked up ${lookups[0].at - lastInput} ms after the last edit`);
    await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent === 'Abc Corp');
    assert.deepEqual([await text(page, '#ob-borrow'), await page.locator('#ob-borrow').getAttribute('class')], ['HTB', 'htb']);
    assert.equal(await text(page, '#ob-quote'), '10.00 / 10.05Last: 10.02');
    assert.deepEqual(await callsOf(page, 'subscribe_quotes'), [{ symbols: ['ABC'] }]);

    await answer(page, 'search_symbol', { value: null });
    await page.locator('#ob-symbol').fill(' zzz ');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('search_symbol').length >= 2);
    assert.deepEqual((await callsOf(page, 'search_symbol'))[1], { query: 'zzz' });
    await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent === '' && document.getElementById('ob-borrow').textContent === '');
    assert.deepEqual(await callsOf(page, 'place_order'), [], 'Enter never sends');
    // The debounced lookup still runs; a loaded machine may fire its timer late.
    await page.waitForFunction(() => window.__fake.callsOf('search_symbol').length === 3);
    await page.waitForTimeout(200);
    assert.equal((await callsOf(page, 'search_symbol')).length, 3);

    await page.locator('#ob-symbol').fill('');
    await page.waitForTimeout(450);
    assert.equal((await callsOf(page, 'search_symbol')).length, 3, 'an empty field looks nothing up');
  });

  test('a late answer to an older lookup does not label the newer symbol', T, async () => {
    const page = await ready({ search_symbol: { value: { symbol: 'OLD', description: 'Old Inc', borrow_status: null }, hold: true } });
    await page.locator('#ob-symbol').fill('old');
    await page.locator('#ob-symbol').press('Enter');
    await answer(page, 'search_symbol', { value: { symbol: 'NEW', description: 'New Inc', borrow_status: 'ETB' } });
    await page.locator('#ob-symbol').fill('new');
    await page.locator('#ob-symbol').press('Enter');
    await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent === 'New Inc');
    // The older lookup answers only now, after the newer one, whatever the machine's speed.
    await release(page, 'search_symbol');
    assert.equal(await text(page, '#ob-symbol-name'), 'New Inc');
    assert.equal(await page.locator('#ob-borrow').getAttribute('class'), 'etb');
  });

  test('quotes: the newest snapshot counts at once; a symbol missing from a newer snapshot keeps its quote', T, async () => {
    const page = await ready();
    await page.evaluate(() => { document.getElementById('ob-symbol').value = 'ABC'; });
    await page.locator('#ob-send').focus();
    // Emitted and used before any frame could run.
    const price = await page.evaluate((st) => {
      window.__fake.emit('state-update', { state: { ...st, prices: { ABC: { symbol: 'ABC', bid: 20, ask: 20.5, last: null, timestamp: 3 } } } });
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true, cancelable: true }));
      return document.getElementById('ob-price').value;
    }, state());
    assert.equal(price, '20.00');
    await emit(page, 'state-update', { state: state({ prices: {} }) });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.locator('#ob-send').focus();
    await page.keyboard.press('b');
    assert.equal(await page.locator('#ob-price').inputValue(), '20.50');

    // Two snapshots inside one frame: the second lacks the symbol, the first one's quote still counts.
    const sameFrame = await page.evaluate((st) => {
      window.__fake.emit('state-update', { state: { ...st, prices: { ABC: { symbol: 'ABC', bid: 30, ask: 30.5, last: null, timestamp: 4 } } } });
      window.__fake.emit('state-update', { state: { ...st, prices: {} } });
      document.getElementById('ob-send').focus();
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', bubbles: true, cancelable: true }));
      return document.getElementById('ob-price').value;
    }, state());
    assert.equal(sameFrame, '30.50');
  });

  test('a snapshot redraws the quote line and the borrow badge for the bar\'s symbol', T, async () => {
    const page = await ready();
    await page.evaluate(() => { document.getElementById('ob-symbol').value = 'abc'; });
    await emit(page, 'state-update', { state: state({ prices: { ABC: { symbol: 'ABC', bid: 11, ask: null, last: null, timestamp: 2 } } }) });
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent === '11.00');
    assert.deepEqual([await text(page, '#ob-borrow'), await page.locator('#ob-borrow').getAttribute('class')], ['ETB', 'etb']);
  });
});

describe('buttons and selector', () => {
  test('cancel and close buttons call their commands and report failures', T, async () => {
    const { page } = await open({ cancel_order: { error: 'too late' } });
    await connectWith(page);
    await page.click('#orders-body button');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Cancel error: too late');
    assert.deepEqual(await callsOf(page, 'cancel_order'), [{ orderChainId: 'w1' }]);

    await page.click('#positions-body tr:nth-child(1) button');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Placed close of ABC @ 10');
    await answer(page, 'close_symbol_position', { error: 'no position' });
    await page.click('#positions-body tr:nth-child(2) button');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Close error: no position');
    assert.deepEqual(await callsOf(page, 'close_symbol_position'), [
      { symbol: 'PC-ABC', fraction: 1, price: 10 },
      { symbol: 'PC-XYZ', fraction: 1, price: null },
    ]);
  });

  test('choosing an account clears the history and switches; failure is shown', T, async () => {
    const { page } = await open({ switch_account: { error: 'live account refused', hold: true } });
    await connectWith(page);
    await page.selectOption('#account-select', 'ACC-2');
    assert.equal(await text(page, '#status-text'), 'Switching…');
    assert.equal(await text(page, '#ord-count'), '0');
    await release(page, 'switch_account');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Switch failed: live account refused');
    assert.deepEqual(await callsOf(page, 'switch_account'), [{ accountId: 'ACC-2' }]);
  });

  test('connect, refresh and disconnect through keys and the button', T, async () => {
    const { page } = await open({
      get_config: { value: { broker_type: 'ibkr', base_url: '', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null } },
      connect: { error: 'Connection failed: login failed: bad password' },
      refresh: { value: null, hold: true },
    });
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Error: Connection failed: login failed: bad password');
    assert.equal(await page.locator('#connect-btn').isDisabled(), false);

    await answer(page, 'connect', { value: null, hold: true });
    await page.click('#connect-btn');
    await page.waitForFunction(() => window.__fake.callsOf('connect').length === 2);
    assert.equal(await text(page, '#status-text'), 'Connecting to IBKR…');
    await release(page, 'connect');
    assert.equal(await page.locator('#connect-btn').isDisabled(), true, 'stays disabled until the status event');
    await connectWith(page);
    assert.deepEqual([await text(page, '#status-text'), await text(page, '#connect-btn'), await page.locator('#connect-btn').getAttribute('class')], ['IBKR', 'Disconnect', 'connected']);

    await page.keyboard.press('r');
    assert.equal(await text(page, '#status-text'), 'Refreshing…');
    await release(page, 'refresh');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Refreshed');

    await page.keyboard.press('d');
    await page.waitForFunction(() => window.__fake.callsOf('disconnect').length === 1);
    assert.equal(await text(page, '#ord-count'), '0', 'the session history is cleared');
    await emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await emit(page, 'connection-status', connectedStatus);
    await emit(page, 'state-update', { state: state({ orders: [] }) });
    await page.waitForTimeout(100);
    assert.equal(await text(page, '#ord-count'), '0');
    assert.equal((await callsOf(page, 'connect')).length, 2);
  });

  test('dragging the split to the top stops at 15 %', T, async () => {
    const { page } = await open();
    const box = await page.locator('#resize-handle').boundingBox();
    const area = await page.locator('#main-area').boundingBox();
    await page.mouse.move(box.x + 50, box.y + 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 50, area.y - 200, { steps: 5 });
    await page.mouse.up();
    const h = await page.evaluate(() => ({
      pos: document.getElementById('positions-section').getBoundingClientRect().height,
      avail: document.getElementById('main-area').clientHeight - document.getElementById('resize-handle').offsetHeight,
    }));
    assert.ok(Math.abs(h.pos / h.avail - 0.15) < 0.01, `positions at ${h.pos / h.avail}`);
  });
});

describe('settings dialog payload', () => {
  test('trimmed texts, client id read as an integer, failure keeps the dialog open', T, async () => {
    const { page } = await open({ save_config: { error: 'Failed to save config: disk full' } });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
    await page.fill('#cfg-url', '  https://x.example  ');
    await page.fill('#cfg-user', ' bob ');
    await page.fill('#cfg-pass', ' p w ');
    await page.fill('#cfg-account', '');
    await page.selectOption('#cfg-broker', 'ibkr');
    assert.deepEqual([await page.locator('#cfg-dxtrade-fields').isVisible(), await page.locator('#cfg-ibkr-fields').isVisible()], [false, true]);
    await page.fill('#cfg-gateway', ' 127.0.0.1:4002 ');
    await page.fill('#cfg-client-id', '0012');
    await page.locator('#cfg-client-id').press('Enter');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Save failed: Failed to save config: disk full');
    assert.equal(await page.locator('#config-modal').isVisible(), true);
    await answer(page, 'save_config', { value: null });
    await page.fill('#cfg-client-id', '');
    await page.click('#cfg-save');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Config saved');
    assert.equal(await page.locator('#config-modal').isVisible(), false);
    const base = { broker_type: 'ibkr', base_url: 'https://x.example', username: 'bob', password: ' p w ', gateway_address: '127.0.0.1:4002', account_id: '', allow_live: false };
    assert.deepEqual(await callsOf(page, 'save_config'), [{ config: { ...base, client_id: 12 } }, { config: { ...base, client_id: null } }]);
  });
});
