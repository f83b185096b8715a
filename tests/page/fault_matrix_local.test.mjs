// The trader's own machine misbehaving while the whole program runs: the keyring gone or killed, the settings
// folder read-only, the settings file corrupt, the journal locked by another writer, not writable, or on a full
// disk. The real program in browser mode, its page in headless chromium, the DXtrade simulator as the broker.
// Each row: what the trader sees (a clear text, never a success that did not happen), the action ends within its
// bound, get_state is answered within a second meanwhile, the settings file is never left half-written, and a
// later connect works. The read-only and full-disk rows need a small tmpfs; they are skipped, with the reason,
// where this process may not mount one.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { programAvailable, programPath } from './support/real_shell.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';
import {
  until, openSession, text, isConnected, whileResponsive, connectFromPage, laterConnectWorks,
  orderFromBar,
} from './support/fault_harness.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}` : false;

const config = (base, withCredentials = true) => `[broker]
broker_type = "dxtrade"
base_url = "${base}"
${withCredentials ? 'username = "demo"\npassword = "demo"\n' : ''}
[account]
allow_live = false
`;

// A tmpfs of the given size to serve as APPDATA; null (with the reason) where mounting is not permitted.
function mountTmpfs(sizeKiB) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-tmpfs-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${sizeKiB}k,mode=0755`, 'tmpfs', dir], { stdio: 'pipe', timeout: 10000 });
  } catch (e) {
    fs.rmdirSync(dir);
    return { dir: null, reason: `cannot mount a tmpfs here: ${String(e.stderr || e.message).trim()}` };
  }
  return {
    dir,
    // A read-only view of a folder inside it: files the program holds open stay writable through the old
    // view (a remount of the whole tmpfs would be refused while they are open), everything it opens by
    // path from now on is read-only.
    readOnly(sub) {
      const target = path.join(dir, sub);
      execFileSync('mount', ['--bind', target, target], { timeout: 10000 });
      execFileSync('mount', ['-o', 'remount,bind,ro', target], { timeout: 10000 });
    },
    unmount() {
      for (;;) {
        try { execFileSync('umount', ['-l', dir], { stdio: 'pipe', timeout: 10000 }); } catch { break; }
      }
      try { fs.rmdirSync(dir); } catch { /* busy: left for the system */ }
    },
  };
}
const probe = mountTmpfs(64);
const tmpfsSkip = probe.dir ? false : probe.reason;
probe.unmount?.();

// The settings dialog: open it, change the password, save; resolves with the status text.
async function saveSettings(page, password = 'demo') {
  await page.keyboard.press('Escape');
  await page.locator('#cfg-url').waitFor({ state: 'visible' });
  await page.locator('#cfg-pass').fill(password);
  await page.locator('#cfg-save').click();
  await until(async () => /^(Config saved|Save failed: )/.test(await text(page, '#status-text')), 120000);
  const shown = await text(page, '#status-text');
  if (await page.locator('#cfg-cancel').isVisible()) await page.locator('#cfg-cancel').click();
  return shown;
}

// A sqlite3 process that takes the journal's write lock and holds it until released.
function holdJournalLock(dbPath) {
  const child = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stdin.write('PRAGMA journal_mode=WAL;\nBEGIN EXCLUSIVE;\nINSERT INTO orders(account_id) VALUES(\'lock\');\nSELECT \'held\';\n');
  return {
    held: () => until(() => out.includes('held'), 15000),
    async release() {
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin.end('ROLLBACK;\n.quit\n');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

const journalRows = (dbPath) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath, 'SELECT COUNT(*) FROM orders'],
  { timeout: 30000 }).toString().trim();

// Shown as a success that did not happen.
const FALSE_SUCCESS = /^(Config saved|Connected)/;

const rows = [
  {
    name: 'no keyring at all (no session bus): connect and save say why',
    shell: { keyring: false },
    credentialsInFile: false,
    connectFirst: false,
    async act({ page }) {
      const connect = await connectFromPage(page);
      const save = await saveSettings(page, 'new-secret');
      return { texts: [connect.status, save], connected: connect.connected };
    },
    bound: 90000,
    expect: [/^Error: Connection failed: config error: Failed to load username from keyring: The Secret Service is not available/,
      /^Save failed: .*Failed to save username to keyring: The Secret Service is not available/],
    laterConnect: 'without a keyring the login has no credentials: no connect can work',
  },
  {
    name: 'the keyring daemon is killed during the session and comes back locked: saving says why',
    async act({ page, shell }) {
      shell.killKeyring();
      const save = await saveSettings(page, 'other-secret');
      return { texts: [save], connected: await isConnected(page) };
    },
    bound: 90000,
    // The bus starts a new daemon on demand, with its keyring locked and no prompt possible: the program must
    // reach it on a new session (not keep failing on the dead daemon's one) and say the keyring is locked.
    expect: [/^Save failed: .*Failed to save username to keyring: Cannot create an item in a locked collection$/],
    laterConnect: 'the password just saved is wrong for the simulator',
  },
  {
    name: 'the settings file is corrupt: connect says so, and saving the settings repairs it',
    configText: 'this is [ not toml = \n\u0000\u0001 garbage',
    connectFirst: false,
    async act({ page, sim }) {
      const connect = await connectFromPage(page);
      await page.keyboard.press('Escape');
      await page.locator('#cfg-url').waitFor({ state: 'visible' });
      await page.locator('#cfg-url').fill(sim.base);
      await page.locator('#cfg-user').fill('demo');
      await page.locator('#cfg-pass').fill('demo');
      await page.locator('#cfg-save').click();
      await until(async () => /^(Config saved|Save failed: )/.test(await text(page, '#status-text')), 60000);
      return { texts: [connect.status, await text(page, '#status-text')], connected: connect.connected };
    },
    bound: 90000,
    expect: [/^Error: No config loaded\. Press Escape to configure\.$/, /^Config saved$/],
    allowSuccess: true,
  },
  {
    name: 'the settings folder is read-only: saving says why and the file stays whole',
    tmpfsKiB: 4096,
    async before({ mount }) { mount.readOnly('ostrevan'); },
    async act({ page }) {
      const save = await saveSettings(page, 'demo');
      return { texts: [save], connected: await isConnected(page) };
    },
    bound: 60000,
    expect: [/^Save failed: /],
  },
  {
    name: 'the journal is locked by another writer: orders still go and show; the journal says it could not write',
    async before({ dbPath }) {
      // The journal creates its table at the first connect; lock it afterwards, as another program would.
      await until(() => fs.existsSync(dbPath), 15000);
    },
    async act({ page, dbPath, shell }) {
      const lock = holdJournalLock(dbPath);
      await lock.held();
      const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 });
      await until(() => /\[order-logger\] insert error: .*locked/.test(shell.stderr()), 30000);
      await lock.release();
      return { texts: [shown], connected: await isConnected(page) };
    },
    bound: 90000,
    expect: [/^Order sent$/],
    allowSuccess: true,
    async check({ shell }) {
      assert.match(shell.stderr(), /\[order-logger\] insert error: .*locked/, 'the journal says it could not write');
    },
  },
  {
    name: 'the journal cannot be opened (its path is taken by a folder): trading goes on',
    async before({ dbPath, page }) {
      await page.locator('#connect-btn').click(); // disconnect; the journal of the next connect is the one that fails
      await until(async () => !await isConnected(page));
      for (const f of ['', '-wal', '-shm']) fs.rmSync(dbPath + f, { recursive: true, force: true });
      fs.mkdirSync(dbPath);
      const up = await connectFromPage(page);
      assert.ok(up.connected, up.status);
    },
    async act({ page, shell }) {
      const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 });
      await until(() => /\[order-logger\] thread error: /.test(shell.stderr()), 15000);
      return { texts: [shown], connected: await isConnected(page) };
    },
    bound: 60000,
    expect: [/^Order sent$/],
    allowSuccess: true,
    async check({ shell }) {
      assert.match(shell.stderr(), /\[order-logger\] thread error: Failed to open orders DB/);
    },
  },
  {
    name: 'the disk is full: orders still go, saving the settings says why and the file stays whole',
    tmpfsKiB: 2048,
    async before({ mount, shell }) {
      // The journal opens its database on its own thread: the disk fills once it has, so that the rows, not
      // the opening, meet the full disk.
      await until(() => /\[order-logger\] started/.test(shell.stderr()), 30000);
      // Fill what is left of the small disk.
      const filler = path.join(mount.dir, 'filler');
      const fd = fs.openSync(filler, 'w');
      const block = Buffer.alloc(64 * 1024, 7);
      try { for (;;) fs.writeSync(fd, block); } catch { /* ENOSPC: full */ }
      try { for (;;) fs.writeSync(fd, block.subarray(0, 512)); } catch { /* full to the last block */ }
      fs.closeSync(fd);
    },
    async act({ page }) {
      const shown = await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 });
      const save = await saveSettings(page, 'demo');
      await page.evaluate(() => window.ostrevan.invoke('save_theme', { theme: 'Solarized Dark' }).catch(() => {}));
      return { texts: [shown, save], connected: await isConnected(page) };
    },
    bound: 90000,
    expect: [/^Order sent$/, /^(Save failed: |Config saved$)/],
    allowSuccess: true,
    async check({ shell, mount }) {
      assert.match(shell.stderr(), /\[order-logger\] insert error: database or disk is full/, 'the journal says why it lost rows');
      fs.rmSync(path.join(mount.dir, 'filler'));
    },
  },
];

describe('local faults, end to end', { skip, concurrency: 2 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const row of rows) {
    const rowSkip = row.tmpfsKiB ? tmpfsSkip : false;
    test(row.name, { timeout: 240000, skip: rowSkip }, async () => {
      const sim = await startSimulator(['--demo', '--quote-rate', '20', '--seed', '5']);
      const mount = row.tmpfsKiB ? mountTmpfs(row.tmpfsKiB) : null;
      let session;
      try {
        const settings = row.configText ?? config(sim.base, row.credentialsInFile !== false);
        session = await openSession(browser, settings, { ...(row.shell ?? {}), ...(mount ? { appdata: mount.dir } : {}) });
        const { page, shell } = session;
        const dbPath = path.join(path.dirname(shell.configPath), 'orders.db');
        const ctx = { page, sim, shell, mount, dbPath };
        if (row.connectFirst !== false) {
          const up = await connectFromPage(page);
          assert.ok(up.connected, `connect before the fault: ${up.status}\n${shell.stderr()}`);
        }
        const settingsBefore = shell.readConfig();
        if (row.before) await row.before(ctx);
        const run = await whileResponsive(page, row.bound, () => row.act(ctx));
        const result = run.result;
        assert.equal(result.texts.length, row.expect.length);
        result.texts.forEach((shown, i) => {
          assert.match(shown, row.expect[i], `what the trader sees (${i})\n${shell.stderr().slice(-3000)}`);
          if (!row.allowSuccess) assert.doesNotMatch(shown, FALSE_SUCCESS);
        });
        assert.ok(run.slowest < 1000, `get_state took ${run.slowest.toFixed(0)} ms during the fault`);
        // A failed save leaves the settings file as it was; a successful one leaves a whole file.
        const settingsAfter = shell.readConfig();
        if (result.texts.some((t) => /^Save failed: /.test(t)) && !result.texts.includes('Config saved')) {
          assert.equal(settingsAfter, settingsBefore, 'the settings file after a failed save');
        }
        if (settingsAfter !== null && row.configText === undefined) assert.match(settingsAfter, /\[broker\]/);
        if (row.check) await row.check({ ...ctx, result });
        if (row.laterConnect === undefined) {
          await laterConnectWorks(page, shell.stderr);
          if (fs.existsSync(dbPath) && fs.statSync(dbPath).isFile()) {
            // Every row that could write at all ends with the orders in the journal. The journal creates its
            // file first and its table just after: a query in between finds no table yet.
            const rowsNow = () => { try { return Number(journalRows(dbPath)); } catch { return 0; } };
            assert.ok(await until(async () => rowsNow() > 0, 20000), 'journal rows');
          }
        }
      } finally {
        await session?.close();
        await sim.stop();
        mount?.unmount();
      }
    });
  }
});


