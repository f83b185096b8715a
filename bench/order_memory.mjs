// The shell's memory per order held (printed, never asserted; goal: at most 2 KiB an order): the program in
// browser mode with the page connected, against the simulator's demo account, is handed the session's orders
// in ORDERS messages of --batch new orders each, as a busy day adds them, up to --orders in all. After each
// message has been taken in (and the page has drawn it), the shell's resident size is read; the figure is the
// growth from no added orders to the last step, per order, and the least-squares slope over every step.
// Resident size includes what the allocator keeps of freed buffers (the messages in hand), so it is an upper
// bound of what the orders themselves hold.
//
//   node bench/order_memory.mjs [--orders 5000] [--batch 500] [--settle 2] [--gui <program>]
// Needs the built program and simulator (OSTREVAN_BUILD_DIR, default build/dev), chromium and the keyring tools.
import os from 'node:os';
import path from 'node:path';
import { defaultGuiPath, sleep, startSim, startProgram, launch, connectPage, rssKiB } from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const total = Number(opt('--orders', '5000'));
const batch = Number(opt('--batch', '500'));
const settleMs = Number(opt('--settle', '2')) * 1000;
const guiPath = path.resolve(opt('--gui', defaultGuiPath));
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

const browser = await launch();
const sim = await startSim(0, false);
const prog = await startProgram(sim.base, guiPath);
try {
  const page = await connectPage(browser.ctx, prog.url);
  const account = (await sim.get('/__sim/state')).accounts.find((a) => (a.orders || []).length > 0);
  if (!account) throw new Error('the simulator holds no order to copy');
  const template = account.orders.find((o) => o.status === 'COMPLETED') ?? account.orders[0];
  // Order ids far above the simulator's own, one chain per order, as the platform writes them.
  const make = (i) => ({ ...template, orderId: 900000000 + i, orderChainId: 900000000 + i, version: 1 });
  // The page counts what it was handed; the step is taken in once the page has drawn the new history.
  await page.evaluate(() => {
    window.__ordersSeen = 0;
    window.ostrevan.listen('state-update', () => { window.__ordersSeen += 1; });
  });

  await sleep(settleMs);
  const steps = [[0, rssKiB(prog.pid)]];
  console.log(`shell memory per order held: ${total} orders in ORDERS messages of ${batch} (load ${load()}); shell pid ${prog.pid}`);
  console.log('\n| orders added | shell RSS KiB | growth KiB | per order bytes |');
  console.log('|---|---|---|---|');
  console.log(`| 0 | ${steps[0][1]} | 0 | - |`);
  for (let added = 0; added < total;) {
    const n = Math.min(batch, total - added);
    const body = Array.from({ length: n }, (_, k) => make(added + k));
    await sim.post(`/__sim/push?account=${encodeURIComponent(account.id)}`, { accountId: account.id, body, type: 'ORDERS' });
    added += n;
    await sleep(settleMs);
    const kib = rssKiB(prog.pid);
    steps.push([added, kib]);
    const growth = kib - steps[0][1];
    console.log(`| ${added} | ${kib} | ${growth} | ${((growth * 1024) / added).toFixed(0)} |`);
  }
  // The shell held them: the session's orders as the page's own answer to get_state lists them.
  const held = await page.evaluate(async () => {
    const st = await window.ostrevan.invoke('get_state');
    const s = st && st.state ? st.state : st;
    const out = {};
    for (const [k, v] of Object.entries(s || {})) if (Array.isArray(v)) out[k] = v.length;
    return out;
  });
  const n = steps.length;
  const mx = steps.reduce((a, [x]) => a + x, 0) / n;
  const my = steps.reduce((a, [, y]) => a + y, 0) / n;
  const slope = steps.reduce((a, [x, y]) => a + (x - mx) * (y - my), 0) / steps.reduce((a, [x]) => a + (x - mx) ** 2, 0);
  const last = steps[n - 1];
  console.log(`\nlists in the shell's state afterwards: ${Object.entries(held).map(([k, v]) => `${k} ${v}`).join(', ')}`);
  console.log(`shell memory per order held: ${((last[1] - steps[0][1]) * 1024 / last[0]).toFixed(0)} bytes from 0 to ${last[0]} ` +
    `orders, slope ${(slope * 1024).toFixed(0)} bytes an order (goal <= 2048); load ${load()}`);
} finally {
  await prog.stop();
  await sim.stop();
  await browser.close();
}
