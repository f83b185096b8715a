// Figures of an IBKR session on loopback (printed, never asserted): from a trading hotkey pressed in the page
// to the placeOrder message reaching the fake TWS gateway (its receipt time, epoch microseconds, taken when the
// bytes are read from the socket: an upper bound of "leaving the program's socket"). Goal: p99 <= 3 ms on a quiet
// machine (300 presses).
//
//   node bench/latency_ibkr.mjs [--presses 300] [--warmup 10] [--pace]
// Needs the built program and fake gateway (OSTREVAN_BUILD_DIR, default build/dev), chromium and the keyring
// tools. Market orders of 1 share: the gateway fills each at once, so the order stream and the journal work
// between presses as they would in a session.
import fs from 'node:fs';
import os from 'node:os';
import { startFakeTws } from '../tests/page/support/peers.mjs';
import { sleep, startProgramWithSettings, launch, pct, ms } from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const presses = Number(opt('--presses', '300'));
const warmup = Number(opt('--warmup', '10'));
// --pace: the settings turn the outbound pacer on (to compare the hotkey figure with and without it).
const paceTable = argv.includes('--pace') ? '\n[safety]\npace_requests = true\n' : '';

const startProgram = (address) => startProgramWithSettings(`[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${address}"

[account]
id = "DU1234567"
allow_live = false
${paceTable}
[[hotkeys]]
key = "Shift+!"
action = "market_buy"
quantity = 1
`);

// In the page: the moment of every key press, and of every place_order command handed to the bridge's socket
// (splits the figure into the page's share and the program's).
function pageProbe() {
  window.__keys = [];
  window.__sends = [];
  const now = () => (performance.timeOrigin + performance.now()) * 1000; // epoch microseconds
  document.addEventListener('keydown', (e) => { if (e.key === '!') window.__keys.push(now()); }, true);
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('place_order')) window.__sends.push(now());
    return send.call(this, data);
  };
}

const browser = await launch();
const ctx = browser.ctx;
const tws = await startFakeTws(['--quote-interval-ms', '250', '--pnl-interval-ms', '1000']);
const prog = await startProgram(tws.address);
try {
  const page = await ctx.newPage();
  await page.addInitScript(pageProbe);
  await page.goto(prog.url);
  await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
  await page.keyboard.press('Shift');
  await page.locator('#connect-btn').click();
  await page.waitForFunction(() => document.getElementById('status-dot').className === 'connected', null, { timeout: 60000 });
  await page.locator('#ob-symbol').fill('AAPL');
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent.trim() !== '', null, { timeout: 30000 });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await sleep(1000);
  await tws.command({ cmd: 'clear_requests' });
  await page.evaluate(() => { window.__keys.length = 0; window.__sends.length = 0; });
  for (let i = 0; i < warmup + presses; i++) {
    await page.keyboard.press('Shift+!');
    try {
      await page.waitForFunction((n) => /^(Placed|Working|Partly filled|Bought|Error)/.test(document.getElementById('ob-status').textContent) && window.__keys.length === n,
        i + 1, { timeout: 10000 });
    } catch (e) {
      const got = (await tws.requests()).filter((r) => r.kind === 'message' && r.id === '3').length;
      throw new Error(`press ${i + 1}: the order bar says "${await page.locator('#ob-status').textContent()}", ` +
        `${await page.evaluate(() => window.__keys.length)} key presses seen, ${got} orders at the gateway (${e.message})`);
    }
    await page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
    await sleep(100);
  }
  const keys = await page.evaluate(() => window.__keys);
  const sends = await page.evaluate(() => window.__sends);
  const placed = (await tws.requests()).filter((r) => r.kind === 'message' && r.id === '3');
  const d = []; const inPage = []; const inProgram = [];
  for (let i = warmup; i < Math.min(keys.length, placed.length); i++) {
    d.push(placed[i].time_us - keys[i]);
    if (sends.length === keys.length) {
      inPage.push(sends[i] - keys[i]);
      inProgram.push(placed[i].time_us - sends[i]);
    }
  }
  console.log(`hotkey -> placeOrder at the fake gateway (${d.length} presses after ${warmup} warm-up, market orders):` +
    ` median ${ms(pct(d, 0.5))} ms, p99 ${ms(pct(d, 0.99))} ms, max ${ms(pct(d, 1))} ms` +
    (placed.length !== keys.length ? ` (presses ${keys.length}, orders received ${placed.length})` : ''));
  if (inPage.length) {
    console.log(`  key -> bridge send in the page: median ${ms(pct(inPage, 0.5))} ms, p99 ${ms(pct(inPage, 0.99))} ms;` +
      ` bridge send -> placeOrder at the gateway: median ${ms(pct(inProgram, 0.5))} ms, p99 ${ms(pct(inProgram, 0.99))} ms`);
  }
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`  load average during the run: ${load} (${os.cpus().length} cores)`);
} finally {
  await prog.stop();
  await tws.stop();
  await browser.close();
}
