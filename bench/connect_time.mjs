// How long a connect takes on loopback (printed, never asserted): from the page's `connect` command to its
// answer (the connection is up, the first refresh done and the positions and orders shown), and to the moment
// the page shows the account's positions and orders. Goal: <= 1 s against the platform simulator and the fake
// TWS gateway.
//
//   node bench/connect_time.mjs [--runs 10]
// Needs the built program and peers (OSTREVAN_BUILD_DIR, default build/dev), chromium and the keyring tools.
// Cases: DXtrade with the account current after login configured (no reopen), with another account
// configured (switch, wait for the platform to report it, stream opened again), the same for an account
// without positions on a platform that sends no POSITIONS for it (the start-up waits for them up to its
// window), and IBKR.
import os from 'node:os';
import { startFakeTws } from '../tests/page/support/peers.mjs';
import { launch, startProgramWithSettings, startSim, pct } from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const runs = Number(opt('--runs', '10'));

const dxtrade = (base, account) => `[broker]
base_url = "${base}"
username = "demo"
password = "demo"

[account]
id = "${account}"
allow_live = false
`;
const ibkr = (address) => `[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "${address}"

[account]
id = "DU1234567"
allow_live = false
`;

// One connect from the page: the command's answer, and when the tables show the account (measured in the page).
async function timeConnect(page) {
  return page.evaluate(async () => {
    const rows = () => document.getElementById('orders-body').childElementCount + document.getElementById('positions-body').childElementCount;
    const t0 = performance.now();
    let shown = null;
    const watch = new MutationObserver(() => { if (shown === null && rows() > 0) shown = performance.now() - t0; });
    watch.observe(document.getElementById('main-area'), { childList: true, subtree: true });
    await window.ostrevan.invoke('connect');
    const answered = performance.now() - t0;
    const until = performance.now() + 3000;
    while (shown === null && rows() === 0 && performance.now() < until) await new Promise((r) => setTimeout(r, 5));
    watch.disconnect();
    if (shown === null && rows() > 0) shown = performance.now() - t0;
    return { answered, shown };
  });
}

async function measure(label, settings, browser) {
  const prog = await startProgramWithSettings(settings);
  try {
    const page = await browser.ctx.newPage();
    await page.goto(prog.url);
    await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
    await page.keyboard.press('Shift');
    const answered = [];
    const shown = [];
    for (let i = 0; i < runs + 1; i += 1) {
      const t = await timeConnect(page);
      // The first connect also starts the keyring and the journal's file: not counted.
      if (i > 0) {
        answered.push(t.answered);
        if (t.shown !== null) shown.push(t.shown);
      }
      await page.evaluate(() => window.ostrevan.invoke('disconnect'));
      await page.waitForFunction(() => document.getElementById('status-dot').className === 'disconnected');
    }
    const f = (xs, p) => (xs.length ? pct(xs, p).toFixed(0) : '--');
    console.log(`${label.padEnd(46)} answer median ${f(answered, 0.5).padStart(5)} ms  max ${f(answered, 1).padStart(5)} ms   `
      + `tables shown median ${f(shown, 0.5).padStart(5)} ms  max ${f(shown, 1).padStart(5)} ms`);
    await page.close();
  } finally {
    await prog.stop();
  }
}

const browser = await launch();
console.log(`connect on loopback, ${runs} runs each; load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
try {
  const sim = await startSim(5, false);
  try {
    await measure('DXtrade, account current after login', dxtrade(sim.base, '1001'), browser);
    await measure('DXtrade, another account (switch, reopen)', dxtrade(sim.base, '1002'), browser);
  } finally {
    await sim.stop();
  }
  const quiet = await startSim(5, false, ['--faults', '{"no_empty_positions": true}', '--login-account', '1002']);
  try {
    await measure('DXtrade, no POSITIONS for an empty account', dxtrade(quiet.base, '1002'), browser);
  } finally {
    await quiet.stop();
  }
  const tws = await startFakeTws(['--quote-interval-ms', '250', '--pnl-interval-ms', '1000']);
  try {
    await measure('IBKR (fake gateway)', ibkr(tws.address), browser);
  } finally {
    await tws.stop();
  }
} finally {
  await browser.close();
}
