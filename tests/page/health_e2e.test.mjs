// A connection that shows its health, end to end: the real program in browser mode, driven in headless
// chromium with real keys and clicks, against the platform simulator and the fake TWS gateway. The age of the
// broker's last message (amber when the platform goes quiet), each order's latency in its row's tooltip and
// in orders.db, the day's export as CSV, a dropped connection whose last rows stay on show marked stale (their
// buttons refuse), the reconnect with its countdown and Cancel and the list of what changed while away, and a
// journal that cannot write. The tests of one describe run in order and build on each other.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, newPage, dismissSplash } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath, journalSql } from './support/real_shell.mjs';
import { until } from './support/fault_harness.mjs';
import { fakeTwsAvailable, fakeTwsPath, simulatorAvailable, simulatorPath, startFakeTws, startSimulator } from './support/peers.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;
const skipTws = skip || (!fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}` : false);
const T = { timeout: 150000, skip };

const dxtradeConfig = (base, extra = '') => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
username = "demo"
password = "demo"

[account]
allow_live = false
${extra}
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
key = "Shift+@"
action = "limit_buy"
quantity = 5
price_offset = -50
`;

const text = (page, sel) => page.locator(sel).textContent();
const connected = async (page) => (await page.locator('#status-dot').getAttribute('class')) === 'connected';
const disconnected = async (page) => (await page.locator('#status-dot').getAttribute('class')) === 'disconnected';
const visible = (page, sel) => page.locator(sel).isVisible();

async function pressHotkey(page, combo) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(combo);
}

async function chooseSymbol(page, symbol) {
  await page.locator('#ob-symbol').fill(symbol);
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-quote').textContent.trim() !== '', null, { timeout: 30000 });
}

async function connectFromThePage(page, shell) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('c');
  assert.ok(await until(() => connected(page), 60000), `not connected: ${await text(page, '#status-text')}\n${shell.stderr()}`);
}

// The cells of the orders table's rows, with each row's tooltip.
const orderRows = (page) => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => ({
  cells: [...tr.cells].map((c) => c.textContent), title: tr.title })));

// One CSV line split into its fields (the lines here hold no quoted commas).
const csvFields = (line) => line.replace(/\r$/, '').split(',');

describe('connection health against the simulator', { skip }, () => {
  let sim; let shell; let browser; let page; let dbPath;
  const sql = (q) => journalSql(dbPath, q);
  const rows = (q) => { const out = sql(q); return out ? JSON.parse(out) : []; };

  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '40', '--seed', '11']);
    shell = await startRealShell(dxtradeConfig(sim.base));
    dbPath = path.join(path.dirname(shell.configPath), 'orders.db');
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    await sim?.stop();
  });

  test('the status line shows the age of the last message and turns amber while the platform says nothing', T, async () => {
    await connectFromThePage(page, shell);
    assert.ok(await until(async () => /^last message \d+(\.\d)? s ago$/.test(await text(page, '#status-age'))), await text(page, '#status-age'));
    assert.equal(await page.locator('#status-age.old').count(), 0, 'quotes flow: the last message is young');
    // Quiet, but alive: the platform answers the pings, so the connection stays up while the age grows.
    await sim.faults({ silent_stream: true });
    assert.ok(await until(async () => (await page.locator('#status-age.old').count()) === 1, 30000), await text(page, '#status-age'));
    assert.ok(await connected(page), 'a quiet platform that answers pings is not dead');
    await sim.faults({ silent_stream: false });
    assert.ok(await until(async () => (await page.locator('#status-age.old').count()) === 0, 30000), 'young again once messages come');
  });

  test('an order sent with a hotkey shows its latency in its row\'s tooltip and in orders.db', T, async () => {
    await chooseSymbol(page, 'AAPL');
    await pressHotkey(page, 'Shift+!');
    assert.ok(await until(async () => /^Bought 10 AAPL @ /.test(await text(page, '#ob-status'))), await text(page, '#ob-status'));
    const row = await until(async () => (await orderRows(page)).find((r) => r.cells[0] === 'AAPL' && r.cells[1] === 'BUY'
      && r.cells[7].startsWith('FILLED') && /first fill/.test(r.title)));
    assert.ok(row, JSON.stringify(await orderRows(page)));
    assert.match(row.title, /^Latency: key press \u2192 sent [\d.]+ ms \u00b7 sent \u2192 acknowledged [\d.]+ ms \u00b7 acknowledged \u2192 first fill [\d.]+ ms$/);
    const stamped = await until(() => rows('SELECT key_press_ms, sent_ms, acknowledged_ms, first_fill_ms FROM orders '
      + 'WHERE first_fill_ms IS NOT NULL ORDER BY id DESC LIMIT 1')[0]);
    assert.ok(stamped, 'the journal has the stamps');
    const { key_press_ms: k, sent_ms: s, acknowledged_ms: a, first_fill_ms: f } = stamped;
    assert.ok(k <= s && s <= a && a <= f, JSON.stringify(stamped));
    // The closing order for the export.
    await pressHotkey(page, 'Alt+1');
    assert.ok(await until(async () => /^Sold 10 AAPL @ /.test(await text(page, '#ob-status'))), await text(page, '#ob-status'));
  });

  test('the export of the day as CSV carries the closing order\'s FIFO P&L as the orders table shows it', T, async () => {
    const sell = await until(async () => (await orderRows(page)).find((r) => r.cells[0] === 'AAPL' && r.cells[1] === 'SELL'
      && r.cells[7].startsWith('FILLED') && r.cells[6] !== '--'));
    assert.ok(sell, JSON.stringify(await orderRows(page)));
    await page.locator('#export-btn').click();
    assert.ok(await visible(page, '#export-modal'));
    // Escape from the date field closes the dialog; the export button opens it again.
    await page.keyboard.press('Escape');
    assert.ok(await until(async () => !await visible(page, '#export-modal')), 'Escape closes the dialog');
    await page.locator('#export-btn').click();
    const downloaded = page.waitForEvent('download', { timeout: 30000 });
    await page.locator('#export-from').press('Enter');
    const download = await downloaded;
    assert.match(download.suggestedFilename(), /^ostrevan-orders-\d{4}-\d{2}-\d{2}\.csv$/);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    const lines = csv.split('\n').filter((l) => l !== '');
    assert.equal(csvFields(lines[0]).join(','), 'account,order_id,order_chain_id,instrument,side,order_type,quantity,limit_price,'
      + 'filled_quantity,average_price,status,time_in_force,time,position_effect,fifo_pnl,key_press_to_sent_ms,'
      + 'sent_to_acknowledged_ms,acknowledged_to_first_fill_ms,logged_at');
    const closing = lines.slice(1).map(csvFields).filter((f) => f[3] === 'AAPL' && f[4] === 'SELL' && f[13] === 'CLOSING');
    assert.ok(closing.length >= 1, csv);
    const last = closing[closing.length - 1];
    assert.equal(Number(last[14]).toFixed(2), sell.cells[6].replace(/^\+/, ''), `${last.join(',')} vs the table's ${sell.cells[6]}`);
    assert.match(await text(page, '#export-status'), /^Exported \d+ orders? as ostrevan-orders-/);
    await page.locator('#export-cancel').click();
  });

  test('the platform closes the stream: the last rows stay, marked stale, with the reason; their buttons refuse', T, async () => {
    const positions = Number(await text(page, '#pos-count'));
    const orders = Number(await text(page, '#ord-count'));
    assert.ok(positions >= 1 && orders >= 2);
    const closesBefore = (await sim.requests()).filter((r) => r.target.startsWith('/api/orders/single')).length;
    await sim.faults({ close_stream: true });
    assert.ok(await until(() => disconnected(page)));
    assert.equal(await text(page, '#status-text'), 'Disconnected \u2014 The platform closed the push stream');
    assert.ok(await visible(page, '#stale-banner'));
    assert.match(await text(page, '#stale-banner'), /^Connection lost at .+: The platform closed the push stream\. The positions and orders below are as they stood then/);
    assert.equal(Number(await text(page, '#pos-count')), positions, 'the positions stay on show');
    assert.equal(await page.locator('#positions-body tr').count(), positions);
    assert.equal(Number(await text(page, '#ord-count')), orders, 'the orders stay on show');
    // The stale row's button is aria-disabled, not disabled: a click still reaches it and says why it refuses
    // (the automation's own wait for an enabled element would never end, so the click is forced).
    await page.locator('#positions-body button').first().click({ force: true });
    assert.match(await text(page, '#status-text'), /^Not connected: closing \S+ needs a live connection \(the row is from before the connection was lost\)\. Reconnect first\.$/);
    assert.equal((await sim.requests()).filter((r) => r.target.startsWith('/api/orders/single')).length, closesBefore, 'nothing was sent');

    // The trader connects again: the rows are current, and what changed meanwhile is listed.
    await connectFromThePage(page, shell);
    assert.ok(await until(async () => !await visible(page, '#stale-banner')), 'no longer stale');
    assert.equal(await page.locator('#positions-body button[aria-disabled="true"]').count(), 0);
    assert.ok(await until(() => visible(page, '#away-orders')), 'the orders that changed while away are listed');
    assert.match(await text(page, '#away-orders-title'), /^Reconnected: (no order|\d+ orders?) changed while away since /);
    await page.locator('#away-orders-dismiss').click();
    assert.ok(!await visible(page, '#away-orders'));
  });

  test('a journal that cannot write says so on the page, and stops saying so once it writes again', T, async () => {
    // Another program holds the journal's write lock for as long as its input stays open.
    const holder = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'ignore', 'ignore'] });
    holder.stdin.write('BEGIN IMMEDIATE;\nINSERT INTO orders (account_id) VALUES (\'lock\');\n');
    try {
      await chooseSymbol(page, 'AAPL');
      await pressHotkey(page, 'Shift+!');
      assert.ok(await until(async () => await visible(page, '#journal-warning'), 60000), 'the page says the journal cannot write');
      assert.equal(await text(page, '#journal-warning'), 'Order journal: cannot write: database is locked. Orders are not being recorded.');
    } finally {
      holder.stdin.end();
      await new Promise((r) => { holder.once('exit', r); setTimeout(r, 10000); });
    }
    await pressHotkey(page, 'Alt+1');
    assert.ok(await until(async () => !await visible(page, '#journal-warning'), 60000), 'writing again: the warning goes');
  });
});

describe('reconnect with backoff against the simulator', { skip }, () => {
  let sim; let shell; let browser; let page;
  const upgrades = async () => (await sim.requests()).filter((r) => r.target.startsWith('/client/connector')).length;

  before(async () => {
    sim = await startSimulator(['--demo', '--quote-rate', '20', '--seed', '12']);
    shell = await startRealShell(dxtradeConfig(sim.base, '\n[connection]\nauto_reconnect = true\nreconnect_max_delay_s = 2\n'));
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    await sim?.stop();
  });

  test('a dropped connection counts down, reconnects and lists the order that filled while away', T, async () => {
    await connectFromThePage(page, shell);
    await chooseSymbol(page, 'AAPL');
    // A buy far below the market rests.
    await pressHotkey(page, 'Shift+@');
    assert.ok(await until(async () => /^(Placed|Working) BUY 5 AAPL/.test(await text(page, '#ob-status'))), await text(page, '#ob-status'));
    const limit = await until(async () => {
      const r = (await orderRows(page)).find((o) => o.cells[0] === 'AAPL' && o.cells[1] === 'BUY' && o.cells[3] === '5.0' && !o.cells[7].startsWith('FILLED'));
      return r ? Number(r.cells[4]) : null;
    });
    assert.ok(limit > 0);

    await sim.faults({ upgrade_status: 503 });
    await sim.faults({ close_stream: true });
    assert.ok(await until(() => disconnected(page)));
    assert.ok(await visible(page, '#stale-banner'));
    assert.ok(await until(async () => /^Reconnecting in \d+ s \(attempt 1\)$/.test(await text(page, '#reconnect-text'))), await text(page, '#reconnect-text'));
    assert.ok(await until(async () => /^Reconnecting in \d+ s \(attempt 2\) \u00b7 last try: Connection failed: /.test(await text(page, '#reconnect-text')), 30000),
      await text(page, '#reconnect-text'));
    // Meanwhile the market comes down through the limit: the order fills while nobody listens.
    await sim.post('/__sim/quote', { symbol: 'AAPL', bid: limit - 1.1, ask: limit - 1 });
    await sim.faults({ upgrade_status: 0 });
    assert.ok(await until(() => connected(page), 60000), `${await text(page, '#reconnect-text')}\n${shell.stderr()}`);
    assert.ok(!await visible(page, '#reconnect-box'));
    assert.ok(!await visible(page, '#stale-banner'));
    assert.ok(await until(() => visible(page, '#away-orders')));
    const lines = await page.locator('#away-orders-list li').allTextContents();
    assert.ok(lines.some((l) => /^AAPL BUY 5: \S+ \u2192 FILLED 5 @ /.test(l)), JSON.stringify(lines));
  });

  test('Cancel stops the reconnect: no more attempts, the rows stay stale until the trader connects', T, async () => {
    await sim.faults({ upgrade_status: 503 });
    await sim.faults({ close_stream: true });
    assert.ok(await until(() => disconnected(page)));
    assert.ok(await until(() => visible(page, '#reconnect-box')));
    await page.locator('#reconnect-cancel').click();
    assert.ok(await until(async () => !await visible(page, '#reconnect-box')), 'the countdown goes');
    const after = await upgrades();
    // Longer than the waits before the next attempts (1 s, then 2 s).
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(await upgrades(), after, 'no attempt after Cancel');
    assert.ok(await visible(page, '#stale-banner'), 'the dropped rows stay on show');
    await sim.faults({ upgrade_status: 0 });
    await connectFromThePage(page, shell);
    assert.ok(await until(async () => !await visible(page, '#stale-banner')));
  });
});

describe('connection health against the fake gateway', { skip: skipTws }, () => {
  let tws; let shell; let browser; let page;

  before(async () => {
    tws = await startFakeTws(['--quote-interval-ms', '250', '--pnl-interval-ms', '1000']);
    shell = await startRealShell(`[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${tws.address}"

[account]
id = "DU1234567"
allow_live = false
`);
    browser = await launchBrowser();
    ({ page } = await newPage(browser, shell.url));
    await dismissSplash(page);
  });
  after(async () => {
    await browser?.close();
    await shell?.stop();
    await tws?.stop();
  });

  test('the gateway goes silent: the connection ends with the reason, the rows stay stale and Cancel refuses', { ...T, skip: skipTws }, async () => {
    await connectFromThePage(page, shell);
    assert.ok(await until(async () => (await page.locator('#orders-body button[data-chain]').count()) >= 1), 'working orders with Cancel');
    const orders = Number(await text(page, '#ord-count'));
    await tws.setFaults({ silent: true });
    assert.ok(await until(() => disconnected(page), 60000));
    assert.match(await text(page, '#status-text'), /^Disconnected \u2014 TWS\/Gateway stopped answering \(no reply to a time request within 2\.5 s\)/);
    assert.equal(Number(await text(page, '#ord-count')), orders, 'the orders stay on show');
    await page.locator('#orders-body button[data-chain]').first().click({ force: true });
    assert.match(await text(page, '#status-text'), /^Not connected: cancelling \S+ needs a live connection/);
    assert.equal((await tws.messages(4)).length, 0, 'no cancel reached the gateway');
  });
});
