// The trading gates on the page, driven with real key and mouse events in headless chromium against the
// stand-in bridge: the quote's age and the refusal of price-rule orders on a stale quote, arm-then-send,
// the live-account badge and confirmation, the settings dialog's safety fields and the loss-lockout mark.
// The gates are set the way the shell reports them: a `safety` object in get_config's answer.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, accounts } from './support/fixtures.mjs';
import {
  open as openPage, emit, answer, callsOf, clearCalls, text, activeId, waitText, frames, connectWith, disconnectedStatus,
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

const bindings = [
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_buy', quantity: 1, price_offset: 0.05 },
  { key: 'Shift+M', action: 'market_buy', quantity: 5, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.05 },
  { key: 'Shift+H', action: 'fill_half_bp', quantity: null, price_offset: null },
];
const abcQuote = { symbol: 'ABC', bid: 10, ask: 10.05, last: 10.02, timestamp: 1 };
const abc = { symbol: 'ABC', description: 'Abc Corp', borrow_status: 'ETB' };
const baseConfig = { broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null };
const defaults = {
  max_quote_age_s: null, arm_then_send: false, arm_timeout_s: 5, live_account_banner: false, confirm_live_orders: false,
  daily_loss_limit: null, max_order_quantity: null, max_order_buying_power_percent: null, max_price_deviation_percent: null,
  pace_requests: false, dxtrade_requests_per_second: 5,
};
const withSafety = (safety) => ({ value: { ...baseConfig, safety: { ...defaults, ...safety } } });

// Connected with the gates given, ABC looked up in the bar and the focus on the Send button (outside any field).
async function trading(safety, st = state({ prices: { ABC: abcQuote } })) {
  const { page, consoleErrors } = await openPage(browser, shell.url, { get_hotkeys: { value: bindings }, search_symbol: { value: abc }, get_config: withSafety(safety) });
  await connectWith(page, st);
  await page.locator('#ob-symbol').click();
  await page.keyboard.type('ABC');
  await page.keyboard.press('Enter');
  await waitText(page, '#ob-symbol-name', 'Abc Corp');
  await page.waitForFunction(() => window.__fake.callsOf('search_symbol').length === 2 && window.__fake.settled('search_symbol'));
  await page.locator('#ob-send').focus();
  await clearCalls(page);
  return { page, consoleErrors };
}

const tradeCalls = async (page) => (await page.evaluate(() => window.__fake.calls))
  .filter((c) => ['place_order', 'close_symbol_position'].includes(c.name)).map(({ name, args }) => ({ name, args }));

// Changes the gates at run time, as a save in the settings dialog does.
async function setGates(page, safety) {
  await answer(page, 'get_config', withSafety(safety));
  await emit(page, 'hotkeys-updated', null);
  await page.waitForFunction(() => window.__fake.settled('get_config'));
}

const ageOf = async (page) => {
  const t = await text(page, '#ob-quote-age');
  const m = /^(\d+\.\d) s$/.exec(t);
  assert.ok(m, `age text "${t}"`);
  return Number(m[1]);
};

const sellAbc = { name: 'place_order', args: { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' } };

describe('quote age', () => {
  test('past the limit the quote line warns and every price-rule order refuses; market and typed-price orders go', T, async () => {
    const { page } = await trading({ max_quote_age_s: 0.3 });
    await page.waitForFunction(() => document.getElementById('ob-quote').classList.contains('quote-stale'));
    assert.ok(await ageOf(page) >= 0.3, "the age is shown to a tenth, so a quote just past 0.3 s reads 0.3 s");
    const cases = [
      { act: () => page.keyboard.press('Alt+1'), status: /^Quote for ABC is \d+\.\d s old$/ },
      { act: () => page.keyboard.press('Shift+X'), status: /^Quote for ABC is \d+\.\d s old$/ },
      { act: () => page.keyboard.press('Shift+H'), status: /^Quote for ABC is \d+\.\d s old$/ },
      { act: () => page.click('#positions-body tr:nth-child(1) button'), status: /^Close error: Quote for ABC is \d+\.\d s old$/ },
    ];
    for (const c of cases) {
      await page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
      await c.act();
      await page.waitForFunction(() => document.getElementById('ob-status').textContent !== '');
      assert.match(await text(page, '#ob-status'), c.status);
    }
    assert.equal(await page.locator('#ob-qty').inputValue(), '1', 'the buying-power fill priced nothing');
    assert.deepEqual(await tradeCalls(page), [], 'nothing sent on the stale quote');

    await page.keyboard.press('Shift+M');
    await waitText(page, '#ob-status', 'Placed BUY 5 ABC MKT');
    await page.fill('#ob-price', '9.5');
    await page.click('#ob-send');
    await waitText(page, '#ob-status', 'Order sent');
    assert.deepEqual((await tradeCalls(page)).map((c) => [c.args.orderType, c.args.price]), [['MARKET', null], ['LIMIT', 9.5]]);
  });

  test('the age counts from the last new quote: a resent unchanged quote does not make it young', T, async () => {
    const { page } = await trading({ max_quote_age_s: 60 });
    await page.waitForFunction(() => /^(0\.[5-9]|[1-9]\d*\.\d) s$/.test(document.getElementById('ob-quote-age').textContent));
    const before = await ageOf(page);
    await emit(page, 'state-update', { state: state({ prices: { ABC: { ...abcQuote } } }) });
    await frames(page);
    await page.waitForFunction((b) => Number.parseFloat(document.getElementById('ob-quote-age').textContent) > b, before);
    await emit(page, 'state-update', { state: state({ prices: { ABC: { ...abcQuote, bid: 10.01 } } }) });
    await page.waitForFunction((b) => Number.parseFloat(document.getElementById('ob-quote-age').textContent) < b, before);
    assert.equal(await page.locator('#ob-quote').evaluate((e) => e.classList.contains('quote-stale')), false);
  });

  test('a looser limit set at run time lets the same quote trade; without the gate no age is shown', T, async () => {
    const { page } = await trading({ max_quote_age_s: 0.3 });
    await page.waitForFunction(() => document.getElementById('ob-quote').classList.contains('quote-stale'));
    await setGates(page, { max_quote_age_s: 600 });
    await page.waitForFunction(() => !document.getElementById('ob-quote').classList.contains('quote-stale'));
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    await setGates(page, {});
    await page.waitForFunction(() => document.getElementById('ob-quote-age').textContent === '');
    assert.equal(await text(page, '#ob-quote'), '10.00 / 10.05Last: 10.02');
  });
});

describe('arm, then send', () => {
  const armedLine = 'ARMED: SELL 1 ABC @ 10.00 LMT \u00b7 acct ACC-1 \u00b7 ETB \u00b7 closes 1 of long 100 \u2014 press again or Enter to send, Esc to cancel';
  const armedShown = (page) => page.locator('#ob-armed').isVisible();

  test('the first press shows the exact order; the same key again sends it at the armed price', T, async () => {
    const { page } = await trading({ arm_then_send: true, arm_timeout_s: 60 });
    // Held: the first press arms, its auto-repeats neither send nor disarm.
    await page.keyboard.down('Alt');
    for (let i = 0; i < 4; i += 1) await page.keyboard.down('1');
    await page.keyboard.up('1');
    await page.keyboard.up('Alt');
    await waitText(page, '#ob-armed', armedLine);
    assert.ok(await armedShown(page));
    assert.deepEqual(await tradeCalls(page), [], 'arming sends nothing');
    // A new quote does not re-price the armed order.
    await emit(page, 'state-update', { state: state({ prices: { ABC: { ...abcQuote, bid: 11, ask: 11.05 } } }) });
    await frames(page);
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    assert.deepEqual(await tradeCalls(page), [sellAbc]);
    assert.equal(await armedShown(page), false);
  });

  test('a quote that went stale while the order was armed refuses the send', T, async () => {
    const { page } = await trading({ arm_then_send: true, arm_timeout_s: 60, max_quote_age_s: 600 });
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-armed', armedLine);
    await setGates(page, { arm_then_send: true, arm_timeout_s: 60, max_quote_age_s: 0.3 });
    await page.waitForFunction(() => document.getElementById('ob-quote').classList.contains('quote-stale'));
    assert.ok(await armedShown(page), 'still armed');
    await page.keyboard.press('Alt+1');
    await page.waitForFunction(() => /^Quote for ABC is \d+\.\d s old$/.test(document.getElementById('ob-status').textContent));
    assert.equal(await armedShown(page), false);
    assert.deepEqual(await tradeCalls(page), []);
  });

  test('Enter sends; its auto-repeats press nothing else (not the focused Send button)', T, async () => {
    const { page } = await trading({ arm_then_send: true, arm_timeout_s: 60 });
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-armed', armedLine);
    assert.equal(await activeId(page), 'ob-send');
    for (let i = 0; i < 3; i += 1) await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    await frames(page);
    assert.deepEqual(await tradeCalls(page), [sellAbc], 'one order, and no order from the Send button');
  });

  test('Escape, another trading key, a new symbol, a disconnect and the time-out disarm, and nothing else happens', T, async () => {
    const { page } = await trading({ arm_then_send: true, arm_timeout_s: 60 });
    const cases = [
      { name: 'Escape', act: () => page.keyboard.press('Escape'), status: 'Disarmed' },
      { name: 'another trading key', act: () => page.keyboard.press('Alt+2'), status: 'Disarmed' },
      { name: 'a market key', act: () => page.keyboard.press('Shift+M'), status: 'Disarmed' },
      { name: 'a new symbol', act: async () => { await page.locator('#ob-symbol').click(); await page.keyboard.type('D'); }, status: 'Disarmed: symbol changed' },
    ];
    for (const c of cases) {
      await page.locator('#ob-symbol').fill('ABC');
      await page.locator('#ob-send').focus();
      await page.keyboard.press('Alt+1');
      await waitText(page, '#ob-armed', armedLine);
      await c.act();
      await waitText(page, '#ob-status', c.status);
      assert.equal(await armedShown(page), false, c.name);
    }
    await frames(page);
    assert.deepEqual(await tradeCalls(page), [], 'the disarming key did not trade');
    assert.equal(await page.locator('#config-modal').isVisible(), false, 'Escape did not open the settings');

    // Page keys that are no trading keys leave the order armed; the time-out does not.
    await page.locator('#ob-symbol').fill('ABC');
    await page.locator('#ob-send').focus();
    await setGates(page, { arm_then_send: true, arm_timeout_s: 0.5 });
    await page.keyboard.press('Alt+1');
    await page.keyboard.press('t');
    assert.ok(await armedShown(page), 'a theme change keeps it armed');
    await waitText(page, '#ob-status', 'Armed order expired');
    assert.equal(await armedShown(page), false);
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-armed', armedLine);
    assert.deepEqual(await tradeCalls(page), [], 'after the time-out the key arms again');

    await emit(page, 'connection-status', disconnectedStatus);
    await page.waitForFunction(() => document.getElementById('ob-armed').hidden);
    await page.keyboard.press('Enter');
    await frames(page);
    assert.deepEqual(await tradeCalls(page), []);
  });
});

describe('live account', () => {
  const live = state({ current_account: accounts[1], prices: { ABC: abcQuote } });

  test('the badge marks a live account only', T, async () => {
    const { page } = await trading({ live_account_banner: true }, live);
    await page.waitForFunction(() => !document.getElementById('live-badge').hidden);
    assert.equal(await text(page, '#live-badge'), 'LIVE');
    await emit(page, 'state-update', { state: state({ prices: { ABC: abcQuote } }) });
    await page.waitForFunction(() => document.getElementById('live-badge').hidden);
    await emit(page, 'state-update', { state: live });
    await page.waitForFunction(() => !document.getElementById('live-badge').hidden);
    await emit(page, 'connection-status', disconnectedStatus);
    await page.waitForFunction(() => document.getElementById('live-badge').hidden);
  });

  test('every order asks for a confirmation that the hotkey itself cannot give', T, async () => {
    const { page } = await trading({ confirm_live_orders: true }, live);
    const box = page.locator('#live-confirm');
    const cases = [
      { name: 'hotkey, Enter', open: () => page.keyboard.press('Alt+1'), confirm: () => page.keyboard.press('Enter'), call: { ...sellAbc } },
      { name: 'Send button, click', open: () => page.click('#ob-send'), confirm: () => page.click('#live-confirm-send'),
        call: { name: 'place_order', args: { symbol: 'ABC', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 9.9, tif: 'DAY' } } },
      { name: 'row Close, Enter', open: () => page.click('#positions-body tr:nth-child(1) button'), confirm: () => page.keyboard.press('Enter'),
        call: { name: 'close_symbol_position', args: { symbol: 'PC-ABC', fraction: 1, price: 10 } } },
    ];
    await page.fill('#ob-price', '9.9');
    for (const c of cases) {
      await clearCalls(page);
      await page.locator('#ob-send').focus();
      await c.open();
      await box.waitFor({ state: 'visible' });
      assert.match(await text(page, '#live-confirm-text'), /^LIVE account ACC-2: /, c.name);
      // The hotkey pressed again, held, or another key: nothing goes.
      await page.keyboard.press('Alt+1');
      await page.keyboard.down('Alt');
      for (let i = 0; i < 3; i += 1) await page.keyboard.down('1');
      await page.keyboard.up('1');
      await page.keyboard.up('Alt');
      await page.keyboard.press('Shift+M');
      await frames(page);
      assert.deepEqual(await tradeCalls(page), [], `${c.name}: nothing before the confirmation`);
      await c.confirm();
      await box.waitFor({ state: 'hidden' });
      await page.waitForFunction(() => window.__fake.settled('place_order') && window.__fake.settled('close_symbol_position'));
      assert.deepEqual(await tradeCalls(page), [c.call], c.name);
    }

    await clearCalls(page);
    await page.keyboard.press('Alt+1');
    await box.waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'hidden' });
    await waitText(page, '#ob-status', 'Cancelled');
    assert.equal(await page.locator('#config-modal').isVisible(), false);
    assert.deepEqual(await tradeCalls(page), []);

    // A paper account sends at once.
    await emit(page, 'state-update', { state: state({ prices: { ABC: abcQuote } }) });
    await frames(page);
    await page.keyboard.press('Alt+1');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
  });

  test('armed and live: the second press opens the confirmation, a fresh Enter sends', T, async () => {
    const { page } = await trading({ arm_then_send: true, arm_timeout_s: 60, confirm_live_orders: true }, live);
    await page.keyboard.press('Alt+1');
    await page.locator('#ob-armed').waitFor({ state: 'visible' });
    assert.match(await text(page, '#ob-armed'), /acct ACC-2 \(LIVE\)/);
    for (let i = 0; i < 3; i += 1) await page.keyboard.down('Enter'); // the second press, held
    await page.keyboard.up('Enter');
    await page.locator('#live-confirm').waitFor({ state: 'visible' });
    await page.keyboard.press('Alt+1');
    await frames(page);
    assert.deepEqual(await tradeCalls(page), [], 'neither the held Enter nor the hotkey confirmed');
    await page.keyboard.press('Enter');
    await waitText(page, '#ob-status', 'Placed SELL 1 ABC @ 10');
    assert.deepEqual(await tradeCalls(page), [sellAbc]);
  });
});

describe('settings dialog and lockout mark', () => {
  const fieldIds = Object.keys(defaults).map((k) => `#cfg-safety-${k.replaceAll('_', '-')}`);
  const fieldValues = (page) => Promise.all(fieldIds.map((id) => page.locator(id).evaluate((e) => (e.type === 'checkbox' ? e.checked : e.value))));

  test('the safety fields fill from get_config and go back in save_config; bad numbers are refused in the dialog', T, async () => {
    const stored = { max_quote_age_s: 2.5, arm_then_send: true, live_account_banner: true, daily_loss_limit: 500, max_order_buying_power_percent: 50 };
    const { page } = await openPage(browser, shell.url, { get_config: withSafety(stored) });
    await page.keyboard.press('Escape');
    await page.locator('#config-modal').waitFor({ state: 'visible' });
    assert.deepEqual(await fieldValues(page), ['2.5', true, '5', true, false, '500', '', '50', '', false, '5']);

    await page.fill('#cfg-safety-max-order-quantity', '0');
    await page.click('#cfg-save');
    await waitText(page, '#cfg-safety-error', 'Max order quantity must be a number above 0');
    assert.deepEqual(await callsOf(page, 'save_config'), []);

    await page.fill('#cfg-safety-max-order-quantity', '1000');
    await page.fill('#cfg-safety-max-quote-age-s', '');
    await page.click('#cfg-safety-confirm-live-orders');
    await page.locator('#cfg-url').focus();
    await page.keyboard.press('Enter');
    await page.locator('#config-modal').waitFor({ state: 'hidden' });
    const [{ config }] = await callsOf(page, 'save_config');
    assert.deepEqual(config.safety, { ...defaults, ...stored, max_quote_age_s: null, confirm_live_orders: true, max_order_quantity: 1000 });
  });

  test('settings without a safety table save without one unless a gate was set', T, async () => {
    const { page } = await openPage(browser, shell.url);
    for (const set of [false, true]) {
      await page.keyboard.press('Escape');
      await page.locator('#config-modal').waitFor({ state: 'visible' });
      assert.deepEqual(await fieldValues(page), [''].concat([false, '5', false, false, '', '', '', '', false, '5']));
      if (set) await page.click('#cfg-safety-pace-requests');
      await page.click('#cfg-save');
      await page.locator('#config-modal').waitFor({ state: 'hidden' });
    }
    const saved = await callsOf(page, 'save_config');
    assert.equal('safety' in saved[0].config, false);
    assert.deepEqual(saved[1].config.safety, { ...defaults, pace_requests: true });
  });

  test('the loss lockout shows its text while locked', T, async () => {
    const { page } = await openPage(browser, shell.url);
    await emit(page, 'loss-lockout', { locked: true, text: 'Daily loss limit reached: opening orders refused until the next trading day' });
    await waitText(page, '#loss-lockout', 'Daily loss limit reached: opening orders refused until the next trading day');
    assert.ok(await page.locator('#loss-lockout').isVisible());
    await emit(page, 'loss-lockout', { locked: false, text: '' });
    await page.locator('#loss-lockout').waitFor({ state: 'hidden' });
  });
});
