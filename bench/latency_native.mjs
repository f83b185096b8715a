// Figures of the native window (WebKitGTK under a virtual X server, not browser mode) end to end on loopback
// (printed, never asserted):
// - quotes: the simulator holds the reference state (500 instruments, 50 positions, 300 orders) and streams
//   quotes at each rate; per rate, quotes delivered, the last quote of each symbol delivered, and p50/p99/max
//   from the simulator handing a quote to its socket to the page's "state-update" listener (after the page's
//   own handler applied it), and to the first animation frame after that; the CPU shares of the shell and of
//   the web processes;
// - stall: the same at --stall-rate while the page's thread is stuck for --stall seconds: the shell's
//   resident size before, at its peak during and after the stall (bounded when the peak stays near the
//   start), and whether the last quote of each symbol reached the page afterwards;
// - start: --starts cold starts of the window (the first one warms the disk cache): from the program's exec
//   to the first frame of the page with its content drawn;
// - hotkey: --presses presses of a limit-buy hotkey, from the keydown in the page to the order's request at
//   the simulator (its clock in whole ms), each press after the order bar answered the last.
// latency_session.mjs measures browser mode the same way.
//
//   node bench/latency_native.mjs [--rates 200,2000,5000,10000] [--seconds 10] [--stall 5] [--stall-rate 5000]
//                                 [--starts 6] [--presses 300] [--skip quotes,stall,start,hotkey] [--gui <program>]
//
// The window runs bench/native_probe.js in its page (OSTREVAN_BENCH_PROBE), told by a first line what to do.
// Needs the built program and simulator (OSTREVAN_BUILD_DIR, default build/dev), xvfb-run and the keyring
// tools. The machine's load average is printed with the figures: run them on a quiet machine.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  root, defaultGuiPath, sleep, clkTck, startSim, cpuTicks, cpuTicksOf, pct, ms, sentQuotes, rssKiB,
} from './session_support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const rates = opt('--rates', '200,2000,5000,10000').split(',').map(Number);
const guiPath = path.resolve(opt('--gui', defaultGuiPath));
const seconds = Number(opt('--seconds', '10'));
const stallSeconds = Number(opt('--stall', '5'));
const stallRate = Number(opt('--stall-rate', '5000'));
const starts = Number(opt('--starts', '6'));
const presses = Number(opt('--presses', '300'));
const skip = new Set(opt('--skip', '').split(',').filter(Boolean));
const probeSource = fs.readFileSync(path.join(root, 'bench/native_probe.js'), 'utf8');
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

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

// The program with its window under a virtual X server, its own keyring and settings, and the probe told
// `probe` (see native_probe.js). `base`: the platform's address; `toml`: more settings. Resolves once the page
// is shown (and connected, unless the probe does not connect).
async function startNative(base, probe = {}, toml = '') {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-bench-native-'));
  const appdata = path.join(tmp, 'appdata');
  fs.mkdirSync(path.join(appdata, 'ostrevan'), { recursive: true });
  fs.writeFileSync(path.join(appdata, 'ostrevan', 'config.toml'),
    `[broker]\nbase_url = "${base ?? 'http://127.0.0.1:9'}"\nusername = "demo"\npassword = "demo"\n\n` +
    `[account]\nallow_live = false\n${toml}`);
  const pidFile = path.join(tmp, 'pid');
  const execFile = path.join(tmp, 'exec');
  const probeFile = path.join(tmp, 'probe.js');
  fs.writeFileSync(probeFile, `const BENCH = ${JSON.stringify(probe)};\n${probeSource}`);
  const probeOut = path.join(tmp, 'probe.jsonl');
  fs.writeFileSync(probeOut, '');
  // The inner shell notes its pid (the program's, through exec) and the moment of the exec. Before it, the
  // session's accessibility bus is started, as a desktop session has it running before any program starts
  // (the window's toolkit connects to it as it starts).
  const desktop = 'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 || true; ';
  const child = spawn(path.join(root, 'tests/support/with_keyring.sh'),
    ['xvfb-run', '-a', '-s', '-screen 0 1280x800x24', 'sh', '-c',
      `${desktop}printf "%s" "$$" > "$0"; date +%s%N > "$1"; shift; exec "$@"`, pidFile, execFile, guiPath],
    {
      env: { ...process.env, APPDATA: appdata, OSTREVAN_BENCH_PROBE: probeFile, OSTREVAN_BENCH_PROBE_OUT: probeOut },
      detached: true, stdio: ['ignore', 'ignore', 'ignore'],
    });
  let offset = 0;
  let pending = '';
  const records = [];  // every record read so far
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
    const got = lines.filter(Boolean).map((l) => JSON.parse(l));
    records.push(...got.filter((r) => !r.handled && !r.framed));
    return got;
  };
  const stop = async () => {
    const exited = new Promise((r) => child.once('exit', r));
    let pid = 0;
    try { pid = Number(fs.readFileSync(pidFile, 'utf8')); } catch { /* not yet */ }
    try { if (pid) process.kill(pid, 'SIGTERM'); else process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
    const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    await exited;
    clearTimeout(t);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  // Waits (bounded) for a probe record that `test` accepts.
  const waitRecord = async (test, what, bound = 60000) => {
    const deadline = Date.now() + bound;
    for (;;) {
      const found = records.find(test);
      if (found) return found;
      const err = records.find((r) => r.error);
      if (err) throw new Error(`${what}: ${err.error}`);
      if (Date.now() > deadline) throw new Error(`${what}: nothing from the page`);
      await sleep(20);
      read();
    }
  };
  let pid = 0;
  try {
    const shown = await waitRecord((r) => r.shown, 'the page was not shown');
    if (probe.connect !== false) await waitRecord((r) => r.connected, 'the window did not connect');
    pid = Number(fs.readFileSync(pidFile, 'utf8')) || 0;
    const execNs = BigInt(fs.readFileSync(execFile, 'utf8').trim());
    const execUs = Number(execNs / 1000n);
    const phases = { navigation: shown.origin - execUs, document: shown.loaded - shown.origin, page: shown.shown - shown.loaded };
    return { pid, read, records, waitRecord, stop, startUs: shown.shown - execUs, phases };
  } catch (e) {
    await stop();
    throw e;
  }
}

const table = [];
const figures = [];  // [what, figure] for the summary

// Quotes at `rate` for `secs`; with `stall`, the page is stuck for stall.ms after stall.at ms of quotes, and the
// shell's resident size is sampled throughout.
async function quoteRun(rate, secs, stall = null) {
  const sim = await startSim(0, true);
  const prog = await startNative(sim.base, stall ? { stall } : {});
  try {
    await sleep(1500);
    prog.read();
    const stats0 = await sim.get('/__sim/stats?limit=1');
    const collector = sentQuotes(sim, stats0.quotes_sent ?? 0);
    const pages = descendants(prog.pid);
    const cpu0 = cpuTicks(prog.pid); const page0 = cpuTicksOf(pages); const t0 = Date.now();
    const handler = [];
    const frame = [];
    const rss = [];  // [epoch µs, shell KiB, web processes KiB]
    const sample = setInterval(() => {
      rss.push([Date.now() * 1000, rssKiB(prog.pid), pages.reduce((n, p) => n + rssKiB(p), 0)]);
    }, 100);
    const take = () => {
      for (const r of prog.read()) {
        if (r.handled) handler.push(...r.handled);
        if (r.framed) frame.push(...r.framed);
      }
    };
    await sim.post('/__sim/quote-rate', { rate });
    for (let left = secs * 1000; left > 0; left -= 2000) {
      await sleep(Math.min(2000, left));
      await collector.pull();
      take();
    }
    await sim.post('/__sim/quote-rate', { rate: 0 });
    const cpu1 = cpuTicks(prog.pid); const page1 = cpuTicksOf(pages); const t1 = Date.now();
    await sleep(2000); // the tail
    clearInterval(sample);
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
      cpu: share(cpu0, cpu1), pageCpu: share(page0, page1), load: load(),
    };
    const what = stall ? `rate ${rate}/s with the page stuck for ${stall.ms / 1000} s` : `rate ${rate}/s`;
    console.log(`${what} for ${((t1 - t0) / 1000).toFixed(1)}s (load ${row.load}): quotes sent ${row.sent}, delivered to the page ${row.delivered}` +
      ` (${(100 * row.delivered / Math.max(1, row.sent)).toFixed(1)}%; the others replaced by a newer quote of their symbol` +
      ` before the page's turn); the last quote of each symbol: ${lastSeen}/${lastOfSymbol.size}`);
    console.log(`  quote -> page handler: median ${ms(row.p50)} ms, p99 ${ms(row.p99)} ms, max ${ms(row.max)} ms`);
    console.log(`  quote -> next frame:   median ${ms(row.f50)} ms, p99 ${ms(row.f99)} ms, max ${ms(row.fmax)} ms`);
    console.log(`  shell CPU ${row.cpu.toFixed(1)}% of one core, web processes ${row.pageCpu.toFixed(1)}%`);
    if (!stall) {
      table.push(row);
      return;
    }
    const stalled = prog.records.find((r) => r.stalled);
    if (!stalled) {
      console.log('  the page never reported its stall');
      return;
    }
    const [from, to] = stalled.stalled;
    const mib = (k) => (k / 1024).toFixed(1);
    const before = rss.filter(([t]) => t < from);
    const during = rss.filter(([t]) => t >= from && t <= to);
    const after = rss.filter(([t]) => t > to);
    const startKiB = before.length ? before[before.length - 1][1] : NaN;
    const peakKiB = Math.max(...during.map((r) => r[1]));
    const endKiB = after.length ? after[after.length - 1][1] : NaN;
    const webStart = before.length ? before[before.length - 1][2] : NaN;
    const webPeak = Math.max(...during.map((r) => r[2]));
    // Quotes sent while the page was stuck, and how long after the stall the page had caught up.
    console.log(`  page stuck for ${((to - from) / 1e6).toFixed(2)} s: shell resident ${mib(startKiB)} MiB before, ` +
      `peak ${mib(peakKiB)} MiB during (${peakKiB >= startKiB ? '+' : ''}${mib(peakKiB - startKiB)}), ${mib(endKiB)} MiB after; ` +
      `web processes ${mib(webStart)} MiB before, peak ${mib(webPeak)} MiB`);
    figures.push(['page stuck 5 s at ' + rate + '/s: shell resident growth', `${mib(peakKiB - startKiB)} MiB ` +
      `(${mib(startKiB)} → peak ${mib(peakKiB)} → ${mib(endKiB)} MiB); last quote of each symbol ${lastSeen}/${lastOfSymbol.size}; load ${row.load}`]);
  } finally {
    await prog.stop();
    await sim.stop();
  }
}

// Cold starts: from the program's exec to the first frame of the page with its content (no connect).
async function startRun(n) {
  const times = [];
  const phases = [];
  for (let i = 0; i < n; i++) {
    const prog = await startNative(null, { connect: false });
    times.push(prog.startUs);
    phases.push(prog.phases);
    await prog.stop();
  }
  const median = (k) => ms(pct(phases.slice(1).map((p) => p[k]), 0.5));
  console.log(`  median of the warm starts: exec -> navigation begins ${median('navigation')} ms, -> document loaded ` +
    `${median('document')} ms, -> page drawn with its content ${median('page')} ms`);
  const warm = times.slice(1);
  console.log(`start to page shown (load ${load()}): ${times.map((t) => ms(t)).join(', ')} ms; the first warms the cache`);
  figures.push(['cold start to page shown, warm disk cache', `median ${ms(pct(warm, 0.5))} ms, max ${ms(pct(warm, 1))} ms ` +
    `of ${warm.length} starts; load ${load()}`]);
}

// Hotkey presses: from the keydown in the page to the order request at the simulator.
async function hotkeyRun(n) {
  const sim = await startSim(20);
  const prog = await startNative(sim.base, { presses: n, symbol: 'AAPL' },
    '\n[[hotkeys]]\nkey = "Shift+!"\naction = "limit_buy"\nquantity = 1\nprice_offset = -50\n');
  try {
    await fetch(`${sim.ctl}/__sim/requests`, { method: 'DELETE' });
    const done = await prog.waitRecord((r) => r.pressed !== undefined, 'the presses did not finish', n * 2000 + 30000);
    const { keys, answers } = prog.records.find((r) => r.keys);
    await sleep(500);
    const reqs = (await sim.get('/__sim/requests')).filter((r) => r.method === 'POST' && r.target.startsWith('/api/orders/single'));
    // Each press with the first order request after it and before the next press (the simulator's clock
    // counts whole milliseconds and the page's clock may too, so a request up to 2 ms before the press still
    // counts as its own).
    const d = [];
    const missed = [];
    let next = 0;
    for (let i = 0; i < keys.length; i++) {
      const until = i + 1 < keys.length ? keys[i + 1] : Infinity;
      while (next < reqs.length && reqs[next].time_ms * 1000 < keys[i] - 2000) next += 1;
      if (next < reqs.length && reqs[next].time_ms * 1000 < until) {
        d.push(Math.max(0, reqs[next].time_ms * 1000 - keys[i]));
        next += 1;
      } else {
        missed.push(`#${i + 1} "${answers[i]}"`);
      }
    }
    if (missed.length) console.log(`  presses that sent no order: ${missed.slice(0, 5).join(', ')}${missed.length > 5 ? ' …' : ''}`);
    console.log(`hotkey -> order at the simulator (${d.length} of ${done.pressed} presses, load ${load()}): median ${ms(pct(d, 0.5))} ms, ` +
      `p99 ${ms(pct(d, 0.99))} ms, max ${ms(pct(d, 1))} ms (simulator clock in whole ms)`);
    const worst = d.map((v, i) => [v, i + 1]).sort((a, b) => b[0] - a[0]).slice(0, 5);
    console.log(`  slowest presses: ${worst.map(([v, i]) => `#${i} ${ms(v)} ms`).join(', ')}`);
    figures.push(['hotkey -> order at the simulator, native window', `p99 ${ms(pct(d, 0.99))} ms, median ${ms(pct(d, 0.5))} ms ` +
      `of ${d.length} presses; load ${load()}`]);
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
if (!skip.has('quotes')) for (const r of rates) await quoteRun(r, seconds);
if (!skip.has('stall') && stallSeconds > 0) await quoteRun(stallRate, stallSeconds + 6, { at: 3000, ms: stallSeconds * 1000 });
if (!skip.has('start') && starts > 0) await startRun(starts);
if (!skip.has('hotkey') && presses > 0) await hotkeyRun(presses);
if (table.length) {
  console.log('\nnative window');
  console.log('| quotes/s | delivered/sent | last per symbol | handler p50 / p99 / max ms | frame p50 / p99 / max ms | shell CPU | web CPU | load |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of table) {
    console.log(`| ${r.rate} | ${r.delivered}/${r.sent} | ${r.lastSeen}/${r.symbols} | ${ms(r.p50)} / ${ms(r.p99)} / ${ms(r.max)} | ` +
      `${ms(r.f50)} / ${ms(r.f99)} / ${ms(r.fmax)} | ${r.cpu.toFixed(1)} % | ${r.pageCpu.toFixed(1)} % | ${r.load} |`);
  }
}
if (figures.length) {
  console.log('');
  for (const [what, figure] of figures) console.log(`${what}: ${figure}`);
}
