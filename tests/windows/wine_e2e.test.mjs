// The Windows program end to end under wine: ostrevan-gui.exe --serve, driven through its page by Debian's
// chromium on Linux, against the fake TWS gateway (connect, figures, an order, its cancel, the journal rows)
// and against the platform simulator over plain http:// on loopback (the login with the credentials moved
// from the settings file into the Credential Manager, quotes, an order). The peers are the Linux builds
// (OSTREVAN_BUILD_DIR); the program is OSTREVAN_WINDOWS_BUILD_DIR/bin/ostrevan-gui.exe; WINEPREFIX names
// a prefix the caller has started (scripts/test.sh).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launchBrowser, newPage, dismissSplash } from '../page/support/browser.mjs';
import { startFakeTws, fakeTwsAvailable, fakeTwsPath } from '../page/support/fake_tws.mjs';
import { startSimulator, simulatorPath } from '../page/support/real_shell.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const windowsBuild = path.resolve(root, process.env.OSTREVAN_WINDOWS_BUILD_DIR || 'build/windows');
const exe = path.join(windowsBuild, 'bin/ostrevan-gui.exe');
const wine = '/usr/lib/wine/wine64';
const skip = !fs.existsSync(exe) ? `Windows program not built: ${exe}`
  : !fs.existsSync(wine) ? 'wine is not installed'
    : !process.env.WINEPREFIX ? 'WINEPREFIX is not set (scripts/test.sh starts one)'
      : !fakeTwsAvailable() ? `fake gateway not built: ${fakeTwsPath()}`
        : !fs.existsSync(simulatorPath()) ? `simulator not built: ${simulatorPath()}` : false;
const T = { timeout: 180000, skip };

async function until(fn, ms = 45000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) return v;
    await new Promise((r) => setTimeout(r, 150));
  }
}

// Wine sets APPDATA from its registry (HKCU\Volatile Environment) for every program, whatever the Linux
// environment says, so the roaming folder is redirected there, as a Windows profile's can be.
function setRoamingFolder(windowsPath) {
  execFileSync(wine, ['reg', 'add', 'HKCU\\Volatile Environment', '/v', 'APPDATA', '/d', windowsPath, '/f'],
    { env: { ...process.env, WINEDEBUG: '-all' }, timeout: 60000, stdio: 'ignore' });
}

// The program under wine with its own settings folder, in a folder whose name has a blank and a non-ASCII
// letter; wine's Z: drive is the Linux root. Resolves once the program has printed its address.
async function startWindowsShell(configToml) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-wine-'));
  const appdata = path.join(tmp, 'Roaming J\u00fcrgen');
  const configPath = path.join(appdata, 'ostrevan', 'config.toml');
  fs.mkdirSync(path.dirname(configPath), { recursive: true });
  fs.writeFileSync(configPath, configToml);
  setRoamingFolder('Z:' + appdata.replaceAll('/', '\\'));
  const child = spawn(wine, [exe, '--serve'], {
    env: { ...process.env, WINEDEBUG: '-all', OSTREVAN_DEBUG: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 60 s; stderr: ${stderr}`)), 60000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`ended (${code}) before its address; stderr: ${stderr}`)); });
  });
  lines.on('line', () => {});
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
  return {
    url,
    configPath,
    dbPath: path.join(path.dirname(configPath), 'orders.db'),
    stderr: () => stderr,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// The journal is read once the program has ended (SQLite's locks under wine are not the Linux ones).
const rows = (db, q) => {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 10000', '-json', db, q], { timeout: 30000 }).toString().trim();
  return out ? JSON.parse(out) : [];
};

function pageHelpers(page) {
  const text = (sel) => page.locator(sel).textContent();
  return {
    text,
    connected: async () => (await page.locator('#status-dot').getAttribute('class')) === 'connected',
    orderRows: () => page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => ({
      cells: [...tr.children].map((td) => td.textContent),
      chain: tr.querySelector('button[data-chain]')?.dataset.chain ?? null,
    }))),
    async chooseSymbol(symbol) {
      await page.locator('#ob-symbol').fill(symbol);
      await page.locator('#ob-symbol').press('Enter');
      await page.waitForFunction(() => / \/ /.test(document.getElementById('ob-quote').textContent), null, { timeout: 45000 });
    },
    async limitOrder(side, qty, price) {
      await page.locator(side === 'BUY' ? '#ob-buy' : '#ob-sell').click();
      await page.locator('#ob-type').selectOption('LIMIT');
      await page.locator('#ob-qty').fill(String(qty));
      await page.locator('#ob-price').fill(price);
      await page.locator('#ob-send').click();
    },
    // The page's own close, as the window's close: the program ends after its journal has finished.
    closeWindow: () => page.evaluate(() => window.ostrevan.invoke('close_window', {}).catch(() => null)),
  };
}

describe('the Windows program under wine', { skip }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('IBKR: connect, figures, a limit order and its cancel, the journal rows', T, async () => {
    const tws = await startFakeTws(['--quote-interval-ms', '250', '--pnl-interval-ms', '500']);
    const shell = await startWindowsShell(`[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${tws.address}"
client_id = 2001

[account]
id = "DU1234567"
allow_live = false
`);
    try {
      const { page } = await newPage(browser, shell.url);
      await dismissSplash(page);
      const h = pageHelpers(page);
      await page.locator('#connect-btn').click();
      assert.ok(await until(h.connected, 90000), `not connected: ${await h.text('#status-text')}\n${shell.stderr()}`);
      assert.ok(await until(async () => (await h.text('#pos-count')) === '2'), `positions: ${await h.text('#pos-count')}`);
      assert.ok(await until(async () => /\d/.test(await h.text('#m-equity')) && /\d/.test(await h.text('#m-bp'))),
        `figures: ${await h.text('#metrics-bar')}`);
      await h.chooseSymbol('AAPL');

      await h.limitOrder('BUY', 3, '1.00');
      assert.ok(await until(async () => (await h.text('#ob-status')) === 'Order sent'), await h.text('#ob-status'));
      const ours = async () => (await h.orderRows()).find((o) => o.cells[0] === 'AAPL' && o.cells[1] === 'BUY' &&
        o.cells[3] === '3.0' && Number(o.cells[4]) === 1);
      const working = await until(async () => { const o = await ours(); return o && o.chain && o.cells[7] === 'WORKING' ? o : null; });
      assert.ok(working, JSON.stringify(await h.orderRows()));
      const placed = (await tws.messages(3)).filter((m) => m[3] === 'AAPL' && m[16] === 'BUY' && m[17] === '3');
      assert.equal(placed.length, 1, 'one placeOrder reached the gateway');
      await page.locator(`#orders-body button[data-chain="${working.chain}"]`).click();
      assert.ok(await until(async () => (await ours())?.cells[7] === 'CANCELLED'), JSON.stringify(await ours()));
      const orderId = working.chain.split(':')[1];
      assert.deepEqual(await tws.messages(4), [['4', '1', orderId, '']], 'one cancel, for the order shown');

      await h.closeWindow();
      const code = await Promise.race([shell.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
      assert.equal(code, 0, `the program ends with the window: ${code}\n${shell.stderr()}`);
      const journal = rows(shell.dbPath, `SELECT status, account_id, side FROM orders WHERE order_id = '${orderId}'`);
      assert.ok(journal.some((r) => r.status === 'CANCELLED' && r.account_id === 'DU1234567' && r.side === 'BUY'),
        JSON.stringify(journal));
      assert.match(shell.stderr(), /\[order-logger\] started, db=Z:\\/);
    } finally {
      await shell.stop();
      await tws.stop();
    }
  });

  test('DXtrade over http:// on loopback: the login from the Credential Manager, quotes, an order', T, async () => {
    const sim = await startSimulator(['--demo', '--quote-rate', '20', '--seed', '3']);
    const shell = await startWindowsShell(`[broker]
broker_type = "dxtrade"
base_url = "${sim.baseUrl}"
username = "demo"
password = "demo"

[account]
allow_live = false
`);
    try {
      // At start the login name and password move from the file into the Credential Manager.
      assert.ok(await until(() => !/password/.test(fs.readFileSync(shell.configPath, 'utf8')), 30000),
        `the settings file still holds the password:\n${fs.readFileSync(shell.configPath, 'utf8')}\n${shell.stderr()}`);
      const { page } = await newPage(browser, shell.url);
      await dismissSplash(page);
      const h = pageHelpers(page);
      await page.locator('#connect-btn').click();
      assert.ok(await until(h.connected, 90000), `not connected: ${await h.text('#status-text')}\n${shell.stderr()}`);
      assert.ok(await until(async () => Number(await h.text('#pos-count')) >= 1), 'the demo positions are shown');
      await h.chooseSymbol('AAPL');
      const stamp = await h.text('#ob-quote');
      assert.ok(await until(async () => (await h.text('#ob-quote')) !== stamp), 'quotes keep coming');

      await h.limitOrder('BUY', 2, '1.00');
      assert.ok(await until(async () => (await h.text('#ob-status')) === 'Order sent'), `${await h.text('#ob-status')}\n${shell.stderr()}`);
      const sent = (await (await fetch(`${sim.controlUrl}/__sim/requests`)).json())
        .filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single')).map((r) => JSON.parse(r.body));
      assert.equal(sent.length, 1, JSON.stringify(sent));
      assert.match(JSON.stringify(sent[0]), /AAPL/);
      assert.ok(await until(async () => (await h.orderRows()).some((o) => o.cells[0] === 'AAPL' && o.cells[3] === '2.0')),
        JSON.stringify(await h.orderRows()));
    } finally {
      await shell.stop();
      await sim.stop();
    }
  });
});
