// Starts the fake gateway (ostrevan-fake-tws) for node tests, reads its two address lines, talks to its
// control port (JSON lines) and stops it again. Every wait is bounded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

export function fakeTwsPath() {
  const dir = process.env.OSTREVAN_BUILD_DIR || path.join(root, 'build/dev');
  return path.join(path.resolve(root, dir), 'peers/fake_tws/ostrevan-fake-tws');
}

export function fakeTwsAvailable() {
  try {
    fs.accessSync(fakeTwsPath(), fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// args: extra command-line arguments (see peers/fake_tws/README.md).
export async function startFakeTws(args = [], { startTimeoutMs = 15000 } = {}) {
  // --exit-with-parent: a test process that dies never leaves its gateway behind.
  const child = spawn(fakeTwsPath(), ['--port', '0', '--exit-with-parent', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
  };
  let address; let control;
  try {
    [address, control] = await new Promise((resolve, reject) => {
      const got = [];
      const timer = setTimeout(() => reject(new Error(`fake gateway printed no addresses in ${startTimeoutMs} ms; stderr: ${stderr}`)), startTimeoutMs);
      lines.on('line', (line) => {
        got.push(line.trim());
        if (got.length === 2) { clearTimeout(timer); resolve(got); }
      });
      exited.then((code) => { clearTimeout(timer); reject(new Error(`fake gateway ended (${code}); stderr: ${stderr}`)); });
    });
  } catch (e) {
    await stop();
    throw e;
  }
  const port = Number(address.split(':')[1]);
  const controlPort = Number(control.replace(/^control /, '').split(':')[1]);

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
    stderr: () => stderr,
    command,
    setFaults: (faults) => command({ cmd: 'faults', set: faults }),
    requests: async () => (await command({ cmd: 'requests' })).requests,
    // Received messages with this message id, as field lists.
    messages: async (id) => (await command({ cmd: 'requests' })).requests
      .filter((r) => r.kind === 'message' && r.id === String(id)).map((r) => r.fields),
    state: () => command({ cmd: 'state' }),
    stop,
  };
}
