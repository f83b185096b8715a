// Ways out, the hotkey table of the settings, the fill sound and flash, and the live chart, driven with real keys
// and mouse in headless chromium against the stand-in bridge (the shell's own checks of the ways out are in its
// suites, against both peers).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, order, accounts } from './support/fixtures.mjs';
import { open as openPage, emit, answer, callsOf, clearCalls, text, activeId, waitText, frames, connectWith, release } from './support/fake_page.mjs';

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
const bindings = [
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Ctrl+K', action: 'cancel_all', quantity: null, price_offset: null },
  { key: 'Shift+Z', action: 'cancel_symbol', quantity: null, price_offset: null },
  { key: 'Shift+F', action: 'flatten_all', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.05 },
];
const abcQuote = { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 };
const baseConfig = { broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null };
const safetyOff = {
  max_quote_age_s: null, arm_then_send: false, arm_timeout_s: 30, live_account_banner: false, confirm_live_orders: false,
  daily_loss_limit: null, max_order_quantity: null, max_order_buying_power_percent: null, max_price_deviation_percent: null,
  pace_requests: false, dxtrade_requests_per_second: 5,
};
const WARNING = 'rgb(255, 176, 32)';

const wayOutCalls = async (page) => (await page.evaluate(() => window.__fake.calls))
  .filter((c) => ['cancel_all', 'cancel_symbol', 'flatten_all', 'place_order', 'close_symbol_position', 'cancel_order'].includes(c.name))
  .map(({ name, args }) => ({ name, args }));

// Connected, the focus outside any field; `symbol`: looked up in the bar first.
async function connected({ config = baseConfig, symbol = null, st = state({ prices: { ABC: abcQuote } }), answers = {} } = {}) {
  const { page, consoleErrors } = await openPage(browser, shell.url, {
    get_hotkeys: { value: bindings }, get_config: { value: config },
    search_symbol: { value: { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' } }, ...answers,
  });
  await connectWith(page, st);
  if (symbol) {
    await page.locator('#ob-symbol').click();
    await page.keyboard.type(symbol);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.callsOf('search_symbol').length >= 1 && window.__fake.settled('search_symbol'));
  }
  await page.locator('#ob-send').focus();
  await clearCalls(page);
  return { page, consoleErrors };
}

describe('ways out from the keyboard', () => {
  test('cancel all needs no symbol, goes once however long the key is held, and the bar says what became of each order', T, async () => {
    const result = { text: 'Cancel sent for 1 of 2 orders; failed: w2 XYZ: HTTP error: 409 order already filled',
      sent: [{ id: 'w1', symbol: 'ABC' }], skipped: [], failed: [{ id: 'w2', symbol: 'XYZ', error: 'HTTP error: 409 order already filled' }] };
    const { page } = await connected({ answers: { cancel_all: { value: result, hold: true } } });
    await page.keyboard.down('Control');
    await page.keyboard.down('k');
    await page.keyboard.down('k');  // the auto-repeat of a held key
    await page.keyboard.down('k');
    await page.keyboard.up('k');
    await page.keyboard.up('Control');
    await waitText(page, '#ob-status', 'Cancelling all working orders\u2026');
    await release(page, 'cancel_all');
    await waitText(page, '#ob-status', result.text);
    assert.deepEqual(await wayOutCalls(page), [{ name: 'cancel_all', args: {} }]);
    assert.equal(await page.locator('#ob-status').evaluate((e) => getComputedStyle(e).color), WARNING, 'a failure is in the warning colour');
    // The cancel that went shows on its row until its order ends.
    const button = page.locator('#orders-body button[data-chain="w1"]');
    assert.equal(await button.textContent(), 'Cancelling\u2026');
    assert.equal(await button.isDisabled(), true);
  });

  test('cancel symbol cancels the bar symbol\'s orders only, and asks for a symbol first', T, async () => {
    const { page } = await connected({ answers: { cancel_symbol: { value: { text: 'Cancel sent for 1 order', sent: [{ id: 'w1', symbol: 'ABC' }], skipped: [], failed: [] } } } });
    await page.keyboard.press('Shift+Z');
    await waitText(page, '#ob-status', 'Enter symbol first');
    assert.deepEqual(await wayOutCalls(page), []);
    await page.locator('#ob-symbol').click();
    await page.keyboard.type('abc');
    // Typed into the symbol field, the key is a letter, not the way out.
    await page.keyboard.press('Shift+Z');
    assert.equal(await page.locator('#ob-symbol').inputValue(), 'abcZ');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    assert.equal(await activeId(page), '', 'Enter hands the keys back');
    await page.keyboard.press('Shift+Z');
    await waitText(page, '#ob-status', 'Cancel sent for 1 order');
    assert.deepEqual(await wayOutCalls(page), [{ name: 'cancel_symbol', args: { symbol: 'ABC' } }]);
  });

  test('flatten goes at once, also past an armed order; on a live account with the confirmation on it asks first', T, async () => {
    const flat = { text: 'Close sent for 1 of 2 positions; already closing: XYZ', sent: [{ id: 'PC-ABC', symbol: 'ABC' }], skipped: [{ id: 'PC-XYZ', symbol: 'XYZ', reason: 'Already closing 100 XYZ: order c9 is working' }], failed: [] };
    const armed = { value: { ...baseConfig, safety: { ...safetyOff, arm_then_send: true } } };
    const { page } = await connected({ config: armed.value, symbol: 'ABC', answers: { flatten_all: { value: flat } } });
    await page.keyboard.press('Alt+1');
    assert.equal(await page.locator('#ob-armed').isVisible(), true, 'the limit sell is armed');
    await page.keyboard.press('Shift+F');
    await waitText(page, '#ob-status', flat.text);
    assert.equal(await page.locator('#ob-armed').isVisible(), false, 'the way out dropped the armed order');
    assert.deepEqual(await wayOutCalls(page), [{ name: 'flatten_all', args: {} }]);
    await page.keyboard.press('Alt+1');
    assert.deepEqual(await wayOutCalls(page), [{ name: 'flatten_all', args: {} }], 'the next trading key arms again, nothing sent');

    // A live account with every order confirmed: flatten names what it closes, and only a fresh Enter sends it.
    await page.keyboard.press('Escape');
    await answer(page, 'get_config', { value: { ...baseConfig, safety: { ...safetyOff, confirm_live_orders: true } } });
    await emit(page, 'hotkeys-updated', null);
    await page.waitForFunction(() => window.__fake.settled('get_config'));
    await emit(page, 'state-update', { state: state({ current_account: accounts[1], prices: { ABC: abcQuote } }) });
    await clearCalls(page);
    await page.keyboard.press('Shift+F');
    await waitText(page, '#live-confirm-text', 'LIVE account ACC-2: FLATTEN ALL \u00b7 close 2 positions at market (long 100 ABC, short 100 XYZ)');
    await page.keyboard.press('Shift+F');
    assert.deepEqual(await wayOutCalls(page), [], 'the same key cannot confirm');
    await page.keyboard.press('Enter');
    await waitText(page, '#ob-status', flat.text);
    assert.deepEqual(await wayOutCalls(page), [{ name: 'flatten_all', args: {} }]);
  });

  test('the help splash lists the ways out; a failed command says so', T, async () => {
    const { page } = await connected({ answers: { flatten_all: { error: 'Not connected' } } });
    await page.keyboard.press('Shift+?');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').style.display !== 'none');
    const rows = await page.locator('#splash-trading .splash-row').evaluateAll((rs) => rs.map((r) => r.textContent));
    assert.deepEqual(rows, ['Alt+1Limit Sell (1)', 'Ctrl+KCancel All', 'Shift+ZCancel Symbol', 'Shift+FFlatten All', 'Shift+XClose Position']);
    await page.evaluate(() => new Promise((r) => { setTimeout(r, 60); }));
    await page.keyboard.press('Shift');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').style.display === 'none');
    await page.keyboard.press('Shift+F');
    await waitText(page, '#ob-status', 'Error: Not connected');
  });
});

describe('the hotkey table of the settings', () => {
  const cfgWithUi = { ...baseConfig, interface: { fill_sound: true, fill_flash: false } };

  async function openSettings(page) {
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('config-modal').style.display !== 'none'
      && document.getElementById('cfg-hotkeys-body').rows.length > 0);
  }
  const keysShown = (page) => page.locator('#cfg-hotkeys-body .hk-key').evaluateAll((bs) => bs.map((b) => b.textContent));

  test('add, change and remove bindings; a key bound twice is refused naming it and both actions; the save carries the table', T, async () => {
    const { page } = await connected({ config: cfgWithUi });
    await openSettings(page);
    assert.deepEqual(await keysShown(page), ['Alt+1', 'Ctrl+K', 'Shift+Z', 'Shift+F', 'Shift+X']);
    assert.equal(await page.locator('#cfg-interface-fill-sound').isChecked(), true);
    assert.equal(await page.locator('#cfg-interface-fill-flash').isChecked(), false);

    // A new row waits for its key at once; modifiers alone do not bind, and the press trades nothing.
    await page.locator('#cfg-hotkey-add').click();
    const added = page.locator('#cfg-hotkeys-body tr').last();
    assert.equal(await added.locator('.hk-key').textContent(), 'Press a key\u2026');
    await page.keyboard.down('Shift');
    assert.equal(await added.locator('.hk-key').textContent(), 'Press a key\u2026');
    await page.keyboard.press('X');
    await page.keyboard.up('Shift');
    assert.equal(await added.locator('.hk-key').textContent(), 'Shift+X');
    await added.locator('.hk-action').selectOption('flatten_all');
    await page.locator('#cfg-save').click();
    await waitText(page, '#cfg-hotkeys-error', 'Shift+X is bound twice: Close Position and Flatten All');
    assert.deepEqual(await callsOf(page, 'save_config'), [], 'nothing saved');
    assert.equal(await page.locator('#config-modal').isVisible(), true);

    // Escape while a key is awaited leaves the key as it was and keeps the dialog open.
    await added.locator('.hk-key').click();
    await page.keyboard.press('Escape');
    assert.equal(await added.locator('.hk-key').textContent(), 'Shift+X');
    assert.equal(await page.locator('#config-modal').isVisible(), true);
    // Rebind it by keyboard (Space on the focused button), then change a quantity and remove a row by mouse.
    await added.locator('.hk-key').focus();
    await page.keyboard.press('Space');
    await page.keyboard.press('Control+Shift+L');
    assert.equal(await added.locator('.hk-key').textContent(), 'Ctrl+Shift+L');
    assert.equal(await page.locator('#cfg-hotkeys-error').textContent(), '', 'the error goes with the change');
    await page.locator('#cfg-hotkeys-body tr').first().locator('.hk-qty').fill('3');
    await page.locator('#cfg-hotkeys-body tr').nth(2).locator('.hk-remove').click();
    await page.locator('#cfg-interface-fill-flash').check();
    await page.locator('#cfg-save').click();
    await page.waitForFunction(() => window.__fake.callsOf('save_config').length === 1);
    const [{ config }] = await callsOf(page, 'save_config');
    assert.deepEqual(config.hotkeys, [
      { key: 'Alt+1', action: 'limit_sell', quantity: 3, price_offset: 0.05 },
      { key: 'Ctrl+K', action: 'cancel_all', quantity: null, price_offset: null },
      { key: 'Shift+F', action: 'flatten_all', quantity: null, price_offset: null },
      { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.05 },
      { key: 'Ctrl+Shift+L', action: 'flatten_all', quantity: null, price_offset: null },
    ]);
    assert.deepEqual(config.interface, { fill_sound: true, fill_flash: true });
    await page.waitForFunction(() => document.getElementById('config-modal').style.display === 'none');

    // The hotkeys reload from the shell on "hotkeys-updated": the new key trades.
    await answer(page, 'get_hotkeys', { value: config.hotkeys });
    await answer(page, 'flatten_all', { value: { text: 'No positions to close', sent: [], skipped: [], failed: [] } });
    await emit(page, 'hotkeys-updated', null);
    await page.waitForFunction(() => window.__fake.settled('get_hotkeys'));
    await clearCalls(page);
    await page.keyboard.press('Control+Shift+L');
    await waitText(page, '#ob-status', 'No positions to close');
  });

  test('a row left without a key, or with a quantity below 0, is refused before the save', T, async () => {
    const { page } = await connected();
    await openSettings(page);
    await page.locator('#cfg-hotkey-add').click();
    await page.keyboard.press('Tab');  // leaves the key unset
    await page.locator('#cfg-save').click();
    await waitText(page, '#cfg-hotkeys-error', 'Hotkey 6 has no key: click its key and press the key to bind');
    await page.locator('#cfg-hotkeys-body tr').last().locator('.hk-remove').click();
    await page.locator('#cfg-hotkeys-body tr').first().locator('.hk-qty').fill('-2');
    await page.keyboard.press('Enter');  // Enter in a field submits the form
    await waitText(page, '#cfg-hotkeys-error', "Hotkey 1 (Alt+1): the quantity must be a number of 0 or more, or empty for the order bar's");
    assert.deepEqual(await callsOf(page, 'save_config'), []);
  });
});

describe('a fill: the opt-in sound and flash', () => {
  // Counts the tones the page starts (headless chromium has no speakers to listen to).
  const countTones = () => {
    window.__tones = [];
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function createOscillator() {
      const osc = make.call(this);
      const start = osc.start.bind(osc);
      osc.start = (...a) => { window.__tones.push(osc.frequency.value); return start(...a); };
      return osc;
    };
  };
  const now = () => new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');

  for (const [name, ui, wantFlash, wantTones] of [
    ['both on: the row flashes and a tone sounds, once per fill', { fill_sound: true, fill_flash: true }, true, true],
    ['both off (the default): neither', null, false, false],
  ]) {
    test(name, T, async () => {
      const config = ui ? { ...baseConfig, interface: ui } : baseConfig;
      const { page } = await openPage(browser, shell.url, { get_hotkeys: { value: bindings }, get_config: { value: config } });
      await page.evaluate(countTones);
      await connectWith(page);
      await page.locator('#ob-send').click();  // a click lets the page make sound
      const working = order({ orderChainId: 'n1', side: 'BUY', status: 'WORKING', quantity: 10, filledQuantity: 0, issueTime: now() });
      const st = (o) => state({ orders: [...state().orders, o] });
      await emit(page, 'state-update', { state: st(working) });
      await frames(page);
      await emit(page, 'state-update', { state: st({ ...working, status: 'FILLED', filledQuantity: 10, averagePrice: 10.01, transactionTime: now() }) });
      await frames(page);
      const flashed = await page.locator('#orders-body tr.fill-flash').count();
      const tones = await page.evaluate(() => window.__tones.length);
      assert.equal(flashed, wantFlash ? 1 : 0);
      assert.equal(tones > 0, wantTones);
      if (wantFlash) {
        await page.waitForFunction(() => document.querySelectorAll('#orders-body tr.fill-flash').length === 0, null, { timeout: 5000 });
        // The same figures again are no new fill.
        await emit(page, 'state-update', { state: st({ ...working, status: 'FILLED', filledQuantity: 10, averagePrice: 10.01, transactionTime: now(), version: 2 }) });
        await frames(page);
        assert.equal(await page.locator('#orders-body tr.fill-flash').count(), 0);
        assert.equal(await page.evaluate(() => window.__tones.length), tones);
      }
    });
  }
});

describe('the live chart', () => {
  test('charts the bar symbol from the quotes received, marks the fills, says where its data come from, fetches nothing', T, async () => {
    const requests = [];
    const { page, consoleErrors } = await connected({ symbol: 'ABC' });
    page.on('request', (r) => requests.push(r.url()));
    assert.equal(await page.locator('#chart-panel').isVisible(), true);
    for (let i = 1; i <= 6; i += 1) {
      await emit(page, 'state-update', { state: state({ prices: { ABC: { ...abcQuote, bid: 10 + i / 100, ask: 10.05 + i / 100, last: 10.02 + i / 100, timestamp: 1 + i } } }) });
      await frames(page);
    }
    await page.waitForFunction(() => Number(document.getElementById('chart-panel').dataset.samples) >= 6, null, { timeout: 5000 });
    assert.equal(await page.locator('#chart canvas').count(), 1);
    const caption = await text(page, '#chart-caption');
    assert.match(caption, /^ABC: bid\/ask band and last from the quotes received here since \d\d:\d\d:\d\d, not the broker's history · 1-min bars after 2 whole minutes · ▲▼ your fills: 3$/);
    // Another symbol starts over; none hides the chart.
    await page.locator('#ob-symbol').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('XYZ');
    await waitText(page, '#chart-caption', 'XYZ: waiting for its first quote in this window');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.getElementById('chart-panel').hidden);
    assert.deepEqual(requests.filter((u) => !u.startsWith(new URL(shell.url).origin)), [], 'nothing from elsewhere');
    // The favicon the browser asks for by itself is no page file.
    assert.deepEqual(consoleErrors.filter((e) => !/favicon|Failed to load resource/.test(e)), [], 'the content security policy let everything run');
  });
});
