// Faults that would send an order nobody meant, for another symbol or at a stale price, or show a wrong
// figure, driven with real key and mouse events in headless chromium against the stand-in bridge: held keys,
// modifiers, focus left in a drop-down, look-ups, reconnections and account switches.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, order, accounts } from './support/fixtures.mjs';
import {
  open as openPage, emit, callsOf, clearCalls, text, activeId, release, waitText, frames, connectWith,
  connectedStatus, disconnectedStatus, orderRows,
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
  { key: 'Alt+2', action: 'limit_buy', quantity: 1, price_offset: 0.05 },
  { key: 'Shift+M', action: 'market_buy', quantity: 5, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.05 },
];
const quotes = {
  ABC: { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 },
  PNY: { symbol: 'PNY', bid: 0.03, ask: 0.04, last: 0.04, timestamp: 1 },
};
const abc = { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' };

// Connected with the bindings and quotes above, the symbol typed into the bar and the focus outside any field.
async function trading(symbol = 'ABC', answers = {}) {
  const { page } = await open({ get_hotkeys: { value: bindings }, search_symbol: { value: abc }, ...answers });
  await connectWith(page, state({ prices: quotes }));
  if (symbol) await lookUp(page, symbol);
  await page.locator('#ob-send').focus();
  await clearCalls(page);
  return page;
}

// Types a symbol into the bar and presses Enter; returns once the at-once and the debounced look-ups have
// both been answered, so no look-up (or its quote subscription) comes in later.
async function lookUp(page, typed) {
  const before = (await callsOf(page, 'search_symbol')).length;
  await page.locator('#ob-symbol').click();
  await page.keyboard.type(typed);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => window.__fake.callsOf('search_symbol').length === n + 2 && window.__fake.settled('search_symbol'), before);
}

// Picks the next account the way a trader does: a click opens the list, the arrow and Enter choose in it.
async function chooseNextAccount(page) {
  await page.locator('#account-select').click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
}

const tradeCalls = async (page) => (await page.evaluate(() => window.__fake.calls))
  .filter((c) => ['place_order', 'close_symbol_position'].includes(c.name)).map(({ name, args }) => ({ name, args }));

describe('keyboard', () => {
  test('a held trading hotkey sends one order per press', T, async () => {
    const page = await trading();
    await page.keyboard.down('Alt');
    for (let i = 0; i < 4; i += 1) await page.keyboard.down('1'); // one press, three auto-repeats
    await page.keyboard.up('1');
    await page.keyboard.up('Alt');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    await frames(page);
    assert.equal((await callsOf(page, 'place_order')).length, 1, 'one order for one press');
    await page.keyboard.press('Alt+1');
    await page.waitForFunction(() => window.__fake.callsOf('place_order').length === 2);
  });

  test('held page keys act once; a held "b" types nothing into the symbol field it focused', T, async () => {
    const page = await trading();
    for (const key of ['t', 'r']) {
      for (let i = 0; i < 3; i += 1) await page.keyboard.down(key);
      await page.keyboard.up(key);
    }
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Refreshed');
    await frames(page);
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'terminal', 'one theme step');
    assert.deepEqual(await callsOf(page, 'save_theme'), [{ theme: 'terminal' }]);
    assert.equal((await callsOf(page, 'refresh')).length, 1);

    for (let i = 0; i < 3; i += 1) await page.keyboard.down('b');
    await page.keyboard.up('b');
    assert.equal(await activeId(page), 'ob-symbol');
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'ABC', 'the repeats type nothing');
  });

  test('page keys act only without Ctrl, Alt or Meta', T, async () => {
    const { page } = await open();
    for (const key of ['Control+c', 'Alt+c', 'Meta+c']) await page.keyboard.press(key);
    await frames(page);
    assert.deepEqual(await callsOf(page, 'connect'), [], 'no connect');
    await connectWith(page);
    await page.locator('#ob-send').focus();
    for (const key of ['Alt+d', 'Control+d', 'Control+s', 'Alt+s', 'Alt+b', 'Meta+r', 'Control+r', 'Alt+t', 'Control+t', 'Alt+?']) {
      await page.keyboard.press(key);
    }
    await frames(page);
    assert.deepEqual(await callsOf(page, 'disconnect'), [], 'no disconnect');
    assert.deepEqual(await callsOf(page, 'refresh'), [], 'no refresh');
    assert.equal(await page.locator('html').getAttribute('data-theme'), null, 'no theme change');
    assert.equal(await page.locator('#ob-buy').getAttribute('class'), 'side-btn buy active', 'still BUY');
    assert.equal(await activeId(page), 'ob-send', 'the focus stayed');
    assert.equal(await page.locator('#hotkey-splash').isVisible(), false);
    await page.keyboard.press('s');
    assert.equal(await page.locator('#ob-sell').getAttribute('class'), 'side-btn sell active', 'the plain key still acts');
  });

  test('"s" selects the symbol, so typing replaces it', T, async () => {
    const page = await trading();
    await page.keyboard.press('s');
    await page.keyboard.type('xyz');
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'xyz');
  });
});

describe('drop-downs give the keys back to the page', () => {
  test('after a choice the focus leaves the drop-down; a key meant for the page never switches the account', T, async () => {
    const page = await trading('ABC', { switch_account: { value: null, hold: true } });
    // The order type chosen in its list: the focus goes back to the page and the hotkey acts.
    await page.locator('#ob-type').click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#ob-type').inputValue(), 'MARKET');
    assert.notEqual(await activeId(page), 'ob-type');
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');

    // The account list opened with the mouse and closed without a choice keeps the focus; an arrow key or
    // a letter then goes to the page, not to the account selector.
    await page.locator('#account-select').click();
    await page.keyboard.press('Escape');
    assert.equal(await activeId(page), 'account-select');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('a');
    await page.keyboard.press('Alt+2');
    await waitText(page, '#ob-status', 'Placed BUY 1 ABC @ 10.05');
    assert.deepEqual(await callsOf(page, 'switch_account'), []);
    assert.equal(await page.locator('#account-select').inputValue(), 'ACC-1');

    // The time in force list likewise: a letter does not change it.
    await page.locator('#ob-tif').click();
    await page.keyboard.press('Escape');
    await page.keyboard.press('g');
    assert.equal(await page.locator('#ob-tif').inputValue(), 'DAY');

    // A choice made in the account list does switch, and gives the focus back.
    await chooseNextAccount(page);
    await page.waitForFunction(() => window.__fake.callsOf('switch_account').length === 1);
    assert.deepEqual(await callsOf(page, 'switch_account'), [{ accountId: 'ACC-2' }]);
    assert.notEqual(await activeId(page), 'account-select');
  });
});

describe('the symbol traded is the symbol shown', () => {
  test('a look-up that found another symbol shows nothing of it; an edit clears what was shown at once', T, async () => {
    const page = await trading(null);
    await lookUp(page, 'ab');
    assert.deepEqual([await text(page, '#ob-symbol-name'), await text(page, '#ob-borrow'), await text(page, '#ob-quote')], ['', '', '']);
    assert.deepEqual(await callsOf(page, 'subscribe_quotes'), [], 'no quotes for a symbol the order would not carry');
    await page.locator('#ob-send').focus();
    await page.keyboard.press('Shift+M');
    await waitText(page, '#ob-status', 'Placed BUY 5 AB MKT');

    await page.locator('#ob-symbol').click();
    await page.keyboard.press('End');
    await page.keyboard.type('c');
    await waitText(page, '#ob-symbol-name', 'Abc Corp');
    assert.deepEqual([await text(page, '#ob-borrow'), await text(page, '#ob-quote')], ['ETB', '10.00 / 10.05Last: 10.02']);
    assert.deepEqual(await callsOf(page, 'subscribe_quotes'), [{ symbols: ['ABC'] }]);

    await page.keyboard.type('d');
    assert.deepEqual([await text(page, '#ob-symbol-name'), await text(page, '#ob-borrow'), await text(page, '#ob-quote')], ['', '', '']);
  });

  test('the borrow badge keeps the look-up\'s mark when a snapshot lists the instrument', T, async () => {
    const page = await trading(null);
    await lookUp(page, 'abc');
    await waitText(page, '#ob-borrow', 'ETB');
    await emit(page, 'state-update', { state: state({ prices: quotes, instruments: [{ id: '1', symbol: 'ABC', description: 'Abc Corp', additionalFields: { IS_EASY_TO_BORROW: 'true' } }] }) });
    await frames(page);
    assert.deepEqual([await text(page, '#ob-borrow'), await page.locator('#ob-borrow').getAttribute('class')], ['ETB', 'etb']);
  });
});

describe('quotes of an earlier connection or account', () => {
  test('are forgotten on disconnection and on an account switch; the bar\'s symbol is subscribed again', T, async () => {
    const page = await trading(null, { switch_account: { value: null, hold: true } });
    await lookUp(page, 'abc');
    await waitText(page, '#ob-quote', '10.00 / 10.05Last: 10.02');
    await page.locator('#ob-send').focus();

    await emit(page, 'connection-status', disconnectedStatus);
    assert.equal(await text(page, '#ob-quote'), '');
    await clearCalls(page);
    await emit(page, 'connection-status', connectedStatus);
    await emit(page, 'state-update', { state: state({ prices: {} }) });
    await page.waitForFunction(() => window.__fake.callsOf('subscribe_quotes').length === 1);
    assert.deepEqual(await callsOf(page, 'subscribe_quotes'), [{ symbols: ['ABC'] }]);
    await frames(page);
    assert.equal(await text(page, '#ob-quote'), '');
    await page.keyboard.press('Alt+2');
    await waitText(page, '#ob-status', 'No price data');

    await emit(page, 'state-update', { state: state({ prices: { ABC: { symbol: 'ABC', bid: 20, ask: 20.1, last: null, timestamp: 2 } } }) });
    await waitText(page, '#ob-quote', '20.00 / 20.10');
    await chooseNextAccount(page);
    await page.waitForFunction(() => window.__fake.callsOf('switch_account').length === 1);
    assert.equal(await text(page, '#ob-quote'), '');
    await page.keyboard.press('Alt+2');
    await waitText(page, '#ob-status', 'No price data');
    assert.deepEqual(await tradeCalls(page), []);
  });
});

describe('limit prices', () => {
  const long = state().positions[0];
  const cases = [
    { name: 'limit sell hotkey', act: (p) => p.keyboard.press('Alt+1'), status: 'Limit price -0.01 is not above 0: nothing sent' },
    { name: 'close hotkey of a long', act: (p) => p.keyboard.press('Shift+X'), status: 'Limit price -0.01 is not above 0: nothing sent' },
    { name: 'close button of a long', act: (p) => p.click('#positions-body tr:nth-child(1) button'), status: 'Close error: Limit price -0.01 is not above 0: nothing sent' },
  ];
  for (const c of cases) {
    test(`a computed limit of zero or below is refused: ${c.name}`, T, async () => {
      const { page } = await open({ get_hotkeys: { value: bindings } });
      await connectWith(page, state({ prices: quotes, positions: [{ ...long, symbol: 'PNY', quantity: 100 }] }));
      await page.locator('#ob-symbol').fill('PNY');
      await page.locator('#ob-send').focus();
      await clearCalls(page);
      await c.act(page);
      await waitText(page, '#ob-status', c.status);
      assert.deepEqual(await tradeCalls(page), []);
    });
  }
});

describe('accounts', () => {
  const t = (m) => `2024-03-01T14:${String(m).padStart(2, '0')}:00Z`;
  const acc1Open = order({ orderChainId: 'a1', account: 'ACC-1', side: 'BUY', quantity: 100, filledQuantity: 100, averagePrice: 10, transactionTime: t(1) });
  const acc1Working = order({ orderChainId: 'w1', account: 'ACC-1', side: 'SELL', status: 'WORKING', quantity: 5, limitPrice: 15.5, issueTime: t(2) });
  const acc2Close = order({ orderChainId: 'c2', account: 'ACC-2', side: 'SELL', effect: 'CLOSING', quantity: -100, filledQuantity: -100, averagePrice: 10.9, transactionTime: t(3) });

  test('after a switch only the new account\'s orders enter the history and its P&L', T, async () => {
    const { page } = await open({ switch_account: { value: null } });
    await connectWith(page, state({ orders: [acc1Open, acc1Working] }));
    await chooseNextAccount(page);
    await page.waitForFunction(() => window.__fake.settled('switch_account') && window.__fake.callsOf('switch_account').length === 1);
    // A quote tick before the broker reports the switch: the old account's unchanged list.
    await emit(page, 'state-update', { state: state({ orders: [acc1Open, acc1Working], prices: quotes }) });
    await frames(page);
    assert.equal(await text(page, '#ord-count'), '0');

    await emit(page, 'state-update', { state: state({ current_account: accounts[1], orders: [acc1Open, acc1Working, acc2Close] }) });
    await waitText(page, '#ord-count', '1');
    const rows = await orderRows(page);
    assert.deepEqual(rows.map((r) => [r.cells[0], r.cells[1], r.cells[6], r.cancel]), [['ABC', 'SELL', '--', null]]);
    assert.equal(await page.locator('#account-select').inputValue(), 'ACC-2');

    // A reconnection that lands in another account starts that account's history.
    await emit(page, 'connection-status', disconnectedStatus);
    await emit(page, 'connection-status', connectedStatus);
    await emit(page, 'state-update', { state: state({ orders: [acc1Open, acc2Close] }) });
    await page.waitForFunction(() => document.querySelector('#orders-body tr td')?.textContent === 'ABC' && document.getElementById('ord-count').textContent === '1');
    assert.deepEqual((await orderRows(page)).map((r) => [r.cells[1], r.cells[5]]), [['BUY', '10.00']]);
  });

  const refusals = [
    { name: 'refused by the live-account guard', error: 'Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)', status: 'Switch failed: Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)' },
    { name: 'refused by the broker', error: 'Switch failed: HTTP error: 500 Internal Server Error', status: 'Switch failed: HTTP error: 500 Internal Server Error' },
  ];
  for (const r of refusals) {
    test(`a switch ${r.name}: the selector and the history stay with the account shown; one prefix`, T, async () => {
      const { page } = await open({ switch_account: { error: r.error, hold: true } });
      await connectWith(page);
      await chooseNextAccount(page);
      await page.waitForFunction(() => window.__fake.callsOf('switch_account').length === 1);
      assert.equal(await text(page, '#ord-count'), '0');
      await release(page, 'switch_account');
      await waitText(page, '#status-text', r.status);
      assert.equal(await page.locator('#account-select').inputValue(), 'ACC-1');
      await waitText(page, '#ord-count', '4');
      assert.equal(await text(page, '#account-desc'), 'DEMO1 · Paper · STOCK/OPTION · USD');
    });
  }
});

test('FIFO: a morning close of an overnight long is not matched against a short opened later', T, async () => {
  const { page } = await open();
  const at = (h) => `2024-03-01T${h}:00:00Z`;
  await connectWith(page, state({
    orders: [
      order({ orderChainId: 'x', side: 'SELL', effect: 'CLOSING', quantity: -100, filledQuantity: -100, averagePrice: 11, transactionTime: at('09') }),
      order({ orderChainId: 'y', side: 'SELL', effect: 'OPENING', quantity: -100, filledQuantity: -100, averagePrice: 12, transactionTime: at('10') }),
      order({ orderChainId: 'z', side: 'BUY', effect: 'CLOSING', quantity: 100, filledQuantity: 100, averagePrice: 11, transactionTime: at('11') }),
    ],
  }));
  await waitText(page, '#ord-count', '3');
  assert.deepEqual((await orderRows(page)).map((r) => r.cells[6]), ['+100.00', '--', '--']);
});

test('the broker label shows the connected broker, not the dialog\'s unsaved choice', T, async () => {
  const { page } = await open();
  await connectWith(page);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
  await page.locator('#cfg-broker').click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#cfg-broker').inputValue(), 'ibkr');
  await page.click('#cfg-cancel');
  await emit(page, 'connection-status', connectedStatus); // as after an account switch
  assert.equal(await text(page, '#status-text'), 'dxTrade');
});

describe('feedback where the trader looks', () => {
  test('with the order bar hidden, messages show in the toolbar', T, async () => {
    const page = await trading();
    await emit(page, 'connection-status', disconnectedStatus);
    assert.equal(await page.locator('#order-bar').isVisible(), false);
    await page.keyboard.press('Alt+1');
    await waitText(page, '#status-text', 'Not connected');
    await page.keyboard.press('t');
    await waitText(page, '#status-text', 'Theme: Terminal Green');
    assert.equal(await page.locator('#status-text').isVisible(), true);
  });

  test('a long status text gets the row\'s room and a tooltip', T, async () => {
    const long = 'Order rejected: insufficient buying power';
    const page = await trading('ABC', { place_order: { error: long } });
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', `Error: ${long}`);
    const box = await page.locator('#ob-status').evaluate((e) => ({ title: e.title, fits: e.scrollWidth <= e.clientWidth, width: e.clientWidth }));
    assert.equal(box.title, `Error: ${long}`);
    assert.ok(box.fits, `the text is cut at ${box.width} px`);
  });
});

describe('settings dialog', () => {
  test('with IBKR chosen the gateway field has the focus and Enter saves', T, async () => {
    const { page } = await open({ get_config: { value: { broker_type: 'ibkr', base_url: '', username: '', password: '', gateway_address: '127.0.0.1:4002', client_id: 7, account_id: '', allow_live: false, theme: null } } });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('config-modal').style.display === '');
    assert.equal(await activeId(page), 'cfg-gateway');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('save_config').length === 1);
    assert.equal((await callsOf(page, 'save_config'))[0].config.client_id, 7);
  });

  test('the password is hidden again at the next opening', T, async () => {
    const { page } = await open();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
    await page.click('#cfg-pass-toggle');
    assert.equal(await page.locator('#cfg-pass').getAttribute('type'), 'text');
    await page.click('#cfg-cancel');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
    assert.equal(await page.locator('#cfg-pass').getAttribute('type'), 'password');
  });
});
