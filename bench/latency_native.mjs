// Figures of the native window (WebKitGTK under a virtual X server, not browser mode) end to end on loopback
// (printed, never asserted): the simulator holds the reference state (500 instruments, 50 positions, 300
// orders) and streams quotes at each rate; per rate, quotes delivered, and p50/p99/max from the simulator
// handing a quote to its socket to the page's "state-update" listener (after the page's own handler applied
// it), and to the first animation frame after that; the shell's CPU share and the page process's.
// latency_session.mjs measures browser mode the same way.
//
//   node bench/latency_native.mjs [--rates 200,2000,5000,10000] [--seconds 10] [--gui <program>]
//
// The window runs bench/native_probe.js in its page (OSTREVAN_BENCH_PROBE), which connects and records when
// each quote reached the listener and the next frame. Needs the built program and simulator
// (OSTREVAN_BUILD_DIR, default build/dev), xvfb-run and the keyring tools.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  root, defaultGuiPath, sleep, clkTck, startSim, cpuTicks, cpuTicksOf, pct, ms, sentQuotes,
} from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const rates = opt('--rates', '200,2000,5000,10000').split(',').map(Number);
const guiPath = path.resolve(opt('--gui', defaultGuiPath));
const seconds = Number(opt('--seconds', '10'));
const probeScript = path.join(root, 'bench/native_probe.js');

// Every process below `pid` (the window's web and network processes).
function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let kids = [];
    try {
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        kids.push(...fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
      }
    } catch { /* gone */ }
    for (const k of kids) { out.push(k); walk(k); }
  };
  walk(pid);
  return out;
}

// The program with its window under a virtual X server, its own keyring and settings, and the probe.
async function startNative(base) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-native-'));
  const appdata = path.join(tmp, 'appdata');
  fs.mkdirSync(path.join(appdata, 'ostrevan'), { recursive: true });
  fs.writeFileSync(path.join(appdata, 'ostrevan', 'config.toml'),
    `[broker]\nbase_url = "${base}"\nusername = "demo"\npassword = "demo"\n\n[account]\nallow_live = false\n`);
  const pidFile = path.join(tmp, 'pid');
  const probeOut = path.join(tmp, 'probe.jsonl');
  fs.writeFileSync(probeOut, '');
  const child = spawn(path.join(root, 'tests/support/with_keyring.sh'),
    ['xvfb-run', '-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', 'printf "%s" "$$" > "$0"; exec "$@"', pidFile, guiPath],
    {
      env: { ...process.env, APPDATA: appdata, OSTREVAN_BENCH_PROBE: probeScript, OSTREVAN_BENCH_PROBE_OUT: probeOut },
      detached: true, stdio: ['ignore', 'ignore', 'ignore'],
    });
  let offset = 0;
  let pending = '';
  // New probe records since the last call.
  const read = () => {
    const fd = fs.openSync(probeOut, 'r');
    const size = fs.fstatSync(fd).size;
    const buf = Buffer.alloc(size - offset);
    fs.readSync(fd, buf, 0, buf.length, offset);
    fs.closeSync(fd);
    offset = size;
    const text = pending + buf.toString('utf8');
    const lines = text.split('\n');
    pending = lines.pop();
    return lines.filter(Boolean).map((l) => JSON.parse(l));
  };
  const deadline = Date.now() + 60000;
  let pid = 0;
  for (;;) {
    if (Date.now() > deadline) throw new Error('the window did not connect');
    if (!pid && fs.existsSync(pidFile)) pid = Number(fs.readFileSync(pidFile, 'utf8')) || 0;
    const got = read();
    const err = got.find((r) => r.error);
    if (err) throw new Error(`connect failed: ${err.error}`);
    if (got.some((r) => r.connected) && pid) break;
    await sleep(100);
  }
  return {
    pid, read,
    async stop() {
      const exited = new Promise((r) => child.once('exit', r));
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      await exited;
      clearTimeout(t);
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

const table = [];

async function quoteRun(rate) {
  const sim = await startSim(0, true);
  const prog = await startNative(sim.base);
  try {
    await sleep(1500);
    prog.read();
    const stats0 = await sim.get('/__sim/stats?limit=1');
    const collector = sentQuotes(sim, stats0.quotes_sent ?? 0);
    const pages = descendants(prog.pid);
    const cpu0 = cpuTicks(prog.pid); const page0 = cpuTicksOf(pages); const t0 = Date.now();
    const handler = [];
    const frame = [];
    const take = () => {
      for (const r of prog.read()) {
        if (r.handled) handler.push(...r.handled);
        if (r.framed) frame.push(...r.framed);
      }
    };
    await sim.post('/__sim/quote-rate', { rate });
    for (let left = seconds * 1000; left > 0; left -= 4000) {
      await sleep(Math.min(4000, left));
      await collector.pull();
      take();
    }
    await sim.post('/__sim/quote-rate', { rate: 0 });
    const cpu1 = cpuTicks(prog.pid); const page1 = cpuTicksOf(pages); const t1 = Date.now();
    await sleep(2000); // the tail
    await collector.pull();
    take();
    // The page is handed the newest quote of each symbol (a quote replaced before the page's next turn is not
    // lost): the last quote sent for each symbol must reach it.
    const lastOfSymbol = new Map();
    for (const [key, sentAt] of collector.sent) {
      const sym = key.slice(0, key.lastIndexOf('|'));
      const had = lastOfSymbol.get(sym);
      if (!had || had[1] < sentAt) lastOfSymbol.set(sym, [key, sentAt]);
    }
    // Some quotes reach the page with their time in whole milliseconds rather than microseconds: matched to
    // the send of that millisecond.
    const byMs = new Map();
    for (const key of collector.sent.keys()) {
      const cut = key.lastIndexOf('|');
      byMs.set(`${key.slice(0, cut)}|${Math.floor(Number(key.slice(cut + 1)) / 1000)}`, key);
    }
    const full = (rows) => rows.map(([sym, ts, t]) => {
      if (collector.sent.has(`${sym}|${ts}`)) return [sym, ts, t];
      const key = byMs.get(`${sym}|${ts}`);
      return key ? [sym, key.slice(key.lastIndexOf('|') + 1), t] : [sym, ts, t];
    });
    const toFrame = collector.latencies(full(frame));
    const toHandler = collector.match(full(handler));
    let lastSeen = 0;
    for (const [key] of lastOfSymbol.values()) if (!collector.sent.has(key)) lastSeen += 1;
    const share = (a, b) => ((b - a) / clkTck) / ((t1 - t0) / 1000) * 100;
    const row = {
      rate, sent: collector.total, delivered: toHandler.length, lastSeen, symbols: lastOfSymbol.size,
      p50: pct(toHandler, 0.5), p99: pct(toHandler, 0.99), max: pct(toHandler, 1),
      f50: pct(toFrame, 0.5), f99: pct(toFrame, 0.99), fmax: pct(toFrame, 1),
      cpu: share(cpu0, cpu1), pageCpu: share(page0, page1),
    };
    table.push(row);
    console.log(`rate ${rate}/s for ${((t1 - t0) / 1000).toFixed(1)}s: quotes sent ${row.sent}, delivered to the page ${row.delivered}` +
      ` (${(100 * row.delivered / Math.max(1, row.sent)).toFixed(1)}%; the others replaced by a newer quote of their symbol` +
      ` before the page's turn); the last quote of each symbol: ${lastSeen}/${lastOfSymbol.size}`);
    console.log(`  quote -> page handler: median ${ms(row.p50)} ms, p99 ${ms(row.p99)} ms, max ${ms(row.max)} ms`);
    console.log(`  quote -> next frame:   median ${ms(row.f50)} ms, p99 ${ms(row.f99)} ms, max ${ms(row.fmax)} ms`);
    console.log(`  shell CPU ${row.cpu.toFixed(1)}% of one core, web processes ${row.pageCpu.toFixed(1)}%`);
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

try {
  execFileSync('which', ['xvfb-run'], { stdio: 'ignore' });
} catch {
  console.error('xvfb-run is needed');
  process.exit(2);
}
for (const r of rates) await quoteRun(r);
if (table.length) {
  console.log(`\nnative window, load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log('| quotes/s | delivered/sent | last per symbol | handler p50 / p99 / max ms | frame p50 / p99 / max ms | shell CPU | web CPU |');
  console.log('|---|---|---|---|---|---|---|');
  for (const r of table) {
    console.log(`| ${r.rate} | ${r.delivered}/${r.sent} | ${r.lastSeen}/${r.symbols} | ${ms(r.p50)} / ${ms(r.p99)} / ${ms(r.max)} | ` +
      `${ms(r.f50)} / ${ms(r.f99)} / ${ms(r.fmax)} | ${r.cpu.toFixed(1)} % | ${r.pageCpu.toFixed(1)} % |`);
  }
}
