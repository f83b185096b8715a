// The test peers, for every page test and bench script: the DXtrade platform simulator (ostrevan-sim) and the
// fake TWS gateway (ostrevan-fake-tws), each started on a free loopback port, read from its two address lines,
// driven through its control port, and stopped again. Every wait is bounded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const buildDir = () => path.resolve(root, process.env.OSTREVAN_BUILD_DIR || 'build/dev');

const executable = (file) => {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

// Starts a peer program and reads its two address lines (the peer's own, then "control <address>"). What it
// writes to standard error is kept (its last 64 KiB) for the failure texts.
async function startPeer(what, file, args, startTimeoutMs) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-65536); });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
  };
  const lines = readline.createInterface({ input: child.stdout });
  try {
    // Both lines come in one write, so one listener takes both.
    const [own, control] = await new Promise((resolve, reject) => {
      const got = [];
      const timer = setTimeout(() => reject(new Error(`${what} printed no addresses in ${startTimeoutMs} ms; stderr: ${stderr}`)), startTimeoutMs);
      lines.on('line', (line) => {
        got.push(line.trim());
        if (got.length === 2) { clearTimeout(timer); resolve(got); }
      });
      exited.then((code) => { clearTimeout(timer); reject(new Error(`${what} ended (${code}); stderr: ${stderr}`)); });
    });
    // Whatever it prints later is read and dropped, so its pipe never fills.
    lines.removeAllListeners('line');
    lines.on('line', () => {});
    return { child, own, control: control.replace(/^control /, ''), stderr: () => stderr, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

export const simulatorPath = () => path.join(buildDir(), 'peers/dxtrade_sim/ostrevan-sim');
export const simulatorAvailable = () => executable(simulatorPath());

// The platform simulator (demo/demo unless args say otherwise; see peers/dxtrade_sim). Resolves with
//   base (the platform's address), control (the control API's), child, stderr(),
//   get(path) / post(path, body): the control API's JSON answer (null for an empty one), failing on an HTTP error,
//   faults(f): POST /__sim/faults, pushRaw(text): one unframed WebSocket text message on every stream,
//   requests(): the requests the platform received, stop().
export async function startSimulator(args = [], { startTimeoutMs = 30000 } = {}) {
  const peer = await startPeer('the simulator', simulatorPath(), ['--port', '0', ...args], startTimeoutMs);
  const call = async (method, p, body, raw = false) => {
    const r = await fetch(peer.control + p, {
      method, body: body === undefined ? undefined : raw ? body : JSON.stringify(body), signal: AbortSignal.timeout(15000),
    });
    const t = await r.text();
    if (!r.ok) throw new Error(`simulator ${method} ${p}: ${r.status} ${t}`);
    return t ? JSON.parse(t) : null;
  };
  return {
    base: peer.own,
    control: peer.control,
    child: peer.child,
    stderr: peer.stderr,
    get: (p) => call('GET', p),
    post: (p, body) => call('POST', p, body),
    faults: (f) => call('POST', '/__sim/faults', f),
    pushRaw: (text) => call('POST', '/__sim/push?raw=1', text, true),
    requests: () => call('GET', '/__sim/requests'),
    stop: peer.stop,
  };
}

export const fakeTwsPath = () => path.join(buildDir(), 'peers/fake_tws/ostrevan-fake-tws');
export const fakeTwsAvailable = () => executable(fakeTwsPath());

// The fake gateway; args: extra command-line arguments (see peers/fake_tws/README.md). Resolves with its
// address, host, port and control port, stderr(), command(cmd) (one JSON line each way), setFaults(f),
// requests(), messages(id) (the received messages of that id, as field lists), state() and stop().
export async function startFakeTws(args = [], { startTimeoutMs = 15000 } = {}) {
  // --exit-with-parent: a test process that dies never leaves its gateway behind.
  const peer = await startPeer('the fake gateway', fakeTwsPath(), ['--port', '0', '--exit-with-parent', ...args], startTimeoutMs);
  const address = peer.own;
  const port = Number(address.split(':')[1]);
  const controlPort = Number(peer.control.split(':')[1]);

  // One command per connection keeps the helper simple; the gateway answers with one line.
  const command = (cmd, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const sock = net.connect(controlPort, '127.0.0.1');
    let buf = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`control ${cmd.cmd} timed out`)); }, timeoutMs);
    sock.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        sock.end();
        const reply = JSON.parse(buf.slice(0, nl));
        if (reply.ok) resolve(reply); else reject(new Error(reply.error));
      }
    });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
    sock.write(JSON.stringify(cmd) + '\n');
  });

  return {
    address,
    host: '127.0.0.1',
    port,
    controlPort,
    child: peer.child,
    stderr: peer.stderr,
    command,
    setFaults: (faults) => command({ cmd: 'faults', set: faults }),
    requests: async () => (await command({ cmd: 'requests' })).requests,
    messages: async (id) => (await command({ cmd: 'requests' })).requests
      .filter((r) => r.kind === 'message' && r.id === String(id)).map((r) => r.fields),
    state: () => command({ cmd: 'state' }),
    stop: peer.stop,
  };
}
