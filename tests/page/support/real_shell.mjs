// Starts the real program in browser mode inside a private D-Bus session with its own unlocked keyring and
// a temporary settings folder, reads the page address from its first line of output, and stops the whole
// process group again.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

export function programPath() {
  const dir = process.env.OSTREVAN_BUILD_DIR || path.join(root, 'build/dev');
  return path.join(path.resolve(root, dir), 'gui/ostrevan-gui');
}

export function programAvailable() {
  try {
    fs.accessSync(programPath(), fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// configToml: text of config.toml to start with, or null for no settings file.
// The start-up bounds are generous: the keyring, the bus and the program all start slowly on a loaded machine.
// Options: appdata, a folder to use as APPDATA instead of a fresh one (left in place at stop: a mount point,
// say); keyring false starts the program without any session bus, as on a desktop whose keyring is gone;
// args, more command-line arguments.
export async function startRealShell(configToml = null, { startTimeoutMs = 30000, appdata: givenAppdata = null, keyring = true, args = [] } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-e2e-'));
  const appdata = givenAppdata ?? path.join(tmp, 'appdata');
  const configPath = path.join(appdata, 'ostrevan', 'config.toml');
  fs.mkdirSync(path.dirname(configPath), { recursive: true });
  if (configToml !== null) fs.writeFileSync(configPath, configToml);
  const busFile = path.join(tmp, 'bus');
  const pidFile = path.join(tmp, 'pid');

  // The inner shell records the private session bus, so secret-tool can ask the same keyring later, and its
  // own pid, which the program takes over through exec: stopping just the program lets the wrapper stop its
  // keyring daemon and bus itself.
  const child = keyring
    ? spawn(path.join(root, 'tests/support/with_keyring.sh'),
      ['sh', '-c', 'printf "%s" "$DBUS_SESSION_BUS_ADDRESS" > "$0"; printf "%s" "$$" > "$1"; shift; exec "$@"', busFile, pidFile, programPath(), '--serve', ...args],
      { env: { ...process.env, APPDATA: appdata }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(programPath(), ['--serve', ...args], {
      env: { ...process.env, APPDATA: appdata, HOME: tmp, XDG_RUNTIME_DIR: tmp, DISPLAY: '', WAYLAND_DISPLAY: '',
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(tmp, 'no-bus')}` },
      detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  if (!keyring) fs.writeFileSync(pidFile, String(child.pid));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const programPid = fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8')) : 0;
      try {
        if (programPid > 0) process.kill(programPid, 'SIGTERM');
        else process.kill(-child.pid, 'SIGTERM');
      } catch { /* already gone */ }
      // Whatever is left of the wrapper's group after a grace period is ended hard.
      const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  };

  const lines = readline.createInterface({ input: child.stdout });
  let url;
  try {
    url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no address within ${startTimeoutMs} ms; stderr: ${stderr}`)), startTimeoutMs);
      lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
      exited.then((code) => { clearTimeout(timer); reject(new Error(`program ended (${code}) before printing its address; stderr: ${stderr}`)); });
    });
    if (!/^http:\/\/127\.0\.0\.1:\d+\//.test(url)) throw new Error(`unexpected first line: ${url}`);
  } catch (e) {
    await stop();
    throw e;
  }
  lines.on('line', () => {});

  return {
    url,
    configPath,
    stderr: () => stderr,
    programPid: () => (fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8')) : 0),
    readConfig: () => (fs.existsSync(configPath) ? fs.readFileSync(configPath, 'utf8') : null),
    secret(user) {
      const bus = fs.readFileSync(busFile, 'utf8');
      try {
        return execFileSync('secret-tool', ['lookup', 'service', 'ostrevan', 'user', user],
          { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, timeout: 20000 }).toString();
      } catch (e) {
        if (e.status === 1) return null; // no such item
        throw e;
      }
    },
    // Ends the keyring daemon behind the program's back (the bus stays), as when the trader's keyring
    // crashes during a session.
    killKeyring() {
      const bus = fs.readFileSync(busFile, 'utf8');
      const out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, timeout: 20000 }).toString();
      const pid = Number(/uint32 (\d+)/.exec(out)[1]);
      process.kill(pid, 'SIGKILL');
      return pid;
    },
    stop,
  };
}
