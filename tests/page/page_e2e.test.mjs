// The page served by the real program in browser mode, in headless chromium: first paint, the help splash's
// timing, the settings dialog's round trip into the settings file and the keyring, theme cycling written to
// the settings file, the hotkey reload after a save, and keys typed into fields. Each test starts its own
// program with its own settings folder and keyring.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, newPage, dismissSplash, ARTIFACTS } from './support/browser.mjs';
import { startRealShell, programAvailable, programPath } from './support/real_shell.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';

const skip = programAvailable() ? false : `program not built: ${programPath()}`;
const T = { timeout: 90000, skip };
const simSkip = skip || (simulatorAvailable() ? false : `simulator not built: ${simulatorPath()}`);

const BASE_CONFIG = `[broker]
broker_type = "dxtrade"
base_url = "https://demo.example-platform.test"

[account]
allow_live = false
`;

let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs body(page, shell, frames) against a fresh program; frames collects the commands the page sent.
// initScript ({ fn, arg }) runs in the page before its own scripts.
async function withProgram(configToml, body, initScript = null) {
  const shell = await startRealShell(configToml);
  try {
    const frames = [];
    const watch = (ws) => ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(f.payload);
        if (m.cmd) frames.push(m);
      } catch { /* not ours */ }
    });
    const { page, consoleErrors } = await newPage(browser, shell.url, initScript, (p) => p.on('websocket', watch));
    const sent = (name) => frames.filter((m) => m.cmd === name);
    await body(page, shell, sent, consoleErrors);
  } catch (e) {
    e.message += `\nprogram stderr:\n${shell.stderr()}`;
    throw e;
  } finally {
    await shell.stop();
  }
}

// Polls a condition of the test process (files, recorded frames) for up to ms; generous, since the program
// and chromium may both run late on a loaded machine.
async function until(fn, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!fn() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  return fn();
}

const text = (page, sel) => page.locator(sel).textContent();
const splashShown = (page) => page.locator('#hotkey-splash').isVisible();

// Init script: once the page fills the splash, looks whether it is still open 3.3 s and 4.5 s later. The
// timers are set in the very task that opened the splash, so they fall due before and after the splash's
// own 4 s timer, and the page runs them in that order however late a loaded machine fires them.
function splashProbe() {
  const observer = new MutationObserver(() => {
    const app = document.getElementById('splash-app');
    if (!app || app.childElementCount === 0) return;
    observer.disconnect();
    const open = () => {
      const overlay = document.getElementById('hotkey-splash');
      return overlay.style.display !== 'none' && !overlay.classList.contains('closing');
    };
    const after = (ms) => new Promise((resolve) => { setTimeout(() => resolve(open()), ms); });
    window.__splashOpen = { at3300: after(3300), at4500: after(4500) };
  });
  observer.observe(document, { childList: true, subtree: true });
}

describe('page served by the program', () => {
  test('first paint: disconnected look, version, splash; no script or policy errors; screenshot', T, async () => {
    await withProgram(null, async (page, shell, sent, consoleErrors) => {
      assert.equal(await page.title(), 'ostrevan');
      await page.waitForFunction(() => document.getElementById('version-badge').textContent !== '');
      assert.match(await text(page, '#version-badge'), /^v\d+\.\d+\.\d+ \([0-9a-f]{8}[^)]*\)$/);
      // The version comes back on its own; the splash is filled two answers later (hotkeys, settings).
      await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
      assert.equal(await splashShown(page), true);
      assert.equal(await text(page, '#splash-trading'), 'No hotkeys configured', 'no settings file: no hotkeys');
      assert.deepEqual([await text(page, '#status-text'), await text(page, '#connect-btn'), await page.locator('#status-dot').getAttribute('class')],
        ['Disconnected', 'Connect', 'disconnected']);
      for (const id of ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin', 'last-update']) assert.equal(await text(page, `#${id}`), '--', id);
      assert.deepEqual([await page.locator('#order-bar').isVisible(), await page.locator('#account-select').isVisible()], [false, false]);
      assert.deepEqual([await text(page, '#pos-count'), await text(page, '#ord-count')], ['0', '0']);
      assert.ok(await until(() => sent('get_state').length === 1), 'the state is asked for once');
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, 'page-first-paint.png') });
      await dismissSplash(page);
      await page.screenshot({ path: path.join(ARTIFACTS, 'page-disconnected.png') });

      // Without settings a connect fails and says so in the status text.
      await page.keyboard.press('c');
      await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Error: '));
      assert.equal(await page.locator('#connect-btn').isDisabled(), false);
      assert.deepEqual(consoleErrors.filter((e) => !e.startsWith('Failed to load resource')), []);
    });
  });

  test('help splash: closes itself after 4 s, reopens on "?", closes on a key; later keys act normally', T, async () => {
    await withProgram(BASE_CONFIG, async (page) => {
      await page.waitForFunction(() => window.__splashOpen !== undefined);
      // Default hotkeys (the file has no hotkeys key) are listed with their labels.
      assert.match(await text(page, '#splash-trading'), /Shift\+!Limit Buy \(1\)/);
      assert.equal(await page.evaluate(() => window.__splashOpen.at3300), true, 'still open before 4 s');
      assert.equal(await page.evaluate(() => window.__splashOpen.at4500), false, 'closed by itself after 4 s');
      await page.waitForFunction(() => document.getElementById('hotkey-splash').style.display === 'none');

      // Looked at 600 ms after the "?" by a timer that the key's own task sets, so before the reopened
      // splash's 4 s timer however late.
      await page.evaluate(() => {
        window.__staysOpen = new Promise((resolve) => {
          const probe = (e) => {
            if (e.key !== '?') return;
            window.removeEventListener('keydown', probe, true);
            setTimeout(() => {
              const overlay = document.getElementById('hotkey-splash');
              resolve(overlay.style.display !== 'none' && !overlay.classList.contains('closing'));
            }, 600);
          };
          window.addEventListener('keydown', probe, true);
        });
      });
      await page.keyboard.press('?');
      assert.equal(await page.evaluate(() => window.__staysOpen), true, 'reopened right after closing by itself, and stays');
      await page.keyboard.press('x');
      await page.waitForFunction(() => document.getElementById('hotkey-splash').style.display === 'none');
      assert.equal(await page.locator('html').getAttribute('data-theme'), null);

      // The first key after a close is handled by the page, and typing in a field types.
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
      await page.locator('#cfg-url').fill('');
      await page.keyboard.type('q');
      assert.equal(await page.locator('#cfg-url').inputValue(), 'q');
    }, { fn: splashProbe });
  });

  test('settings dialog: shows the settings, saves them to the file and the keyring, reloads the hotkeys', T, async () => {
    await withProgram(`${BASE_CONFIG}\n[[hotkeys]]\nkey = "Alt+1"\naction = "limit_sell"\nquantity = 1\nprice_offset = 0.05\n`, async (page, shell, sent) => {
      await dismissSplash(page);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
      assert.equal(await page.locator('#config-modal').isVisible(), true);
      assert.deepEqual([await page.locator('#cfg-broker').inputValue(), await page.locator('#cfg-url').inputValue(), await page.locator('#cfg-user').inputValue(),
        await page.locator('#cfg-account').inputValue(), await page.locator('#cfg-allow-live').isChecked()],
      ['dxtrade', 'https://demo.example-platform.test', '', '', false]);

      await page.fill('#cfg-url', ' https://trade.example-platform.test ');
      await page.fill('#cfg-user', 'trader7');
      await page.fill('#cfg-pass', 's3cret pass');
      await page.fill('#cfg-account', 'ACC-42');
      await page.check('#cfg-allow-live');
      await page.click('#cfg-pass-toggle');
      assert.equal(await page.locator('#cfg-pass').getAttribute('type'), 'text');
      const hotkeyLoadsBefore = sent('get_hotkeys').length;
      await page.click('#cfg-save');
      await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Config saved');
      assert.equal(await page.locator('#config-modal').isVisible(), false);

      const toml = shell.readConfig();
      assert.match(toml, /base_url\s*=\s*["']https:\/\/trade\.example-platform\.test["']/);
      assert.match(toml, /id\s*=\s*["']ACC-42["']/);
      assert.match(toml, /allow_live\s*=\s*true/);
      assert.match(toml, /Alt\+1/, 'hotkeys carried over');
      assert.doesNotMatch(toml, /trader7|s3cret/, 'no credentials in the file');
      assert.equal(shell.secret('username'), 'trader7');
      assert.equal(shell.secret('password'), 's3cret pass');

      // "hotkeys-updated" makes the page load the hotkeys again.
      await until(() => sent('get_hotkeys').length > hotkeyLoadsBefore);
      assert.equal(sent('get_hotkeys').length, hotkeyLoadsBefore + 1);

      // Reopening shows what was saved; the password stays in the keyring: the field holds a stand-in, and
      // the page never sees the stored text.
      const reopen = async () => {
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => document.getElementById('cfg-user').value === 'trader7');
        await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
      };
      const pageHolds = (secret) => page.evaluate((s) => document.documentElement.outerHTML.includes(s) ||
        [...document.querySelectorAll('input')].some((i) => i.value.includes(s)), secret);
      const save = async () => {
        await page.click('#cfg-save');
        await page.waitForFunction(() => document.getElementById('config-modal').style.display === 'none');
      };
      await reopen();
      const standIn = await page.locator('#cfg-pass').inputValue();
      assert.notEqual(standIn, '');
      assert.equal(await pageHolds('s3cret pass'), false);
      // Saved untouched, and after passing through the field with Tab: the stored password stays.
      await save();
      assert.equal(shell.secret('password'), 's3cret pass');
      await reopen();
      await page.focus('#cfg-user');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.activeElement.id === 'cfg-pass');
      assert.equal(await page.locator('#cfg-pass').inputValue(), '', 'the field empties for typing');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.locator('#cfg-pass').inputValue(), standIn, 'left empty, the stand-in is back');
      await save();
      assert.equal(shell.secret('password'), 's3cret pass');
      // A new password typed into the field replaces it.
      await reopen();
      await page.click('#cfg-pass');
      await page.keyboard.type('n3w pass');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('config-modal').style.display === 'none');
      assert.equal(shell.secret('password'), 'n3w pass');
      assert.equal(await pageHolds('n3w pass'), false, 'the typed password is gone from the page');

      // Cancel keeps the file.
      const saved = shell.readConfig();
      await reopen();
      assert.equal(await page.locator('#cfg-url').inputValue(), 'https://trade.example-platform.test');
      await page.fill('#cfg-url', 'https://other.example');
      await page.click('#cfg-cancel');
      assert.equal(await page.locator('#config-modal').isVisible(), false);
      assert.equal(shell.readConfig(), saved);
    });
  });

  test('theme: applied from the settings at start, cycled with "t" and written to the file', T, async () => {
    await withProgram(`theme = "blood"\n${BASE_CONFIG}`, async (page, shell, sent) => {
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'blood');
      await dismissSplash(page);
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(await bg(), 'rgb(13, 0, 0)');
      const expected = ['metal', 'default', 'terminal', 'cyberpunk', 'blood'];
      const labels = ['Metal', 'Default', 'Terminal Green', 'Neon Cyberpunk', 'Blood Red'];
      for (const [i, name] of expected.entries()) {
        await page.keyboard.press('t');
        assert.equal(await page.locator('html').getAttribute('data-theme'), name === 'default' ? null : name);
        assert.equal(await text(page, '#ob-status'), `Theme: ${labels[i]}`);
        const want = name === 'default' ? null : name;
        const fileTheme = () => {
          const m = /^theme\s*=\s*["']([^"']*)["']/m.exec(shell.readConfig() || '');
          return m ? m[1] : null;
        };
        await until(() => fileTheme() === want);
        assert.equal(fileTheme(), want, `file after switching to ${name}`);
      }
      // The recorded frames reach this process on their own way, not with the file.
      await until(() => sent('save_theme').length >= expected.length);
      assert.deepEqual(sent('save_theme').map((m) => m.args.theme), expected);
      assert.equal(await bg(), 'rgb(13, 0, 0)');
      await page.keyboard.press('t');
      assert.equal(await bg(), 'rgb(26, 26, 26)', 'metal');
    });
  });

  test('keys typed into the dialog\'s fields fire no hotkey or page key', T, async () => {
    await withProgram(BASE_CONFIG, async (page, shell, sent) => {
      await dismissSplash(page);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement.id === 'cfg-url');
      await page.locator('#cfg-url').fill('');
      await page.keyboard.type('tc?bsrd');
      await page.keyboard.press('Shift+C');
      await page.keyboard.press('Alt+1');
      assert.equal(await page.locator('#cfg-url').inputValue(), 'tc?bsrdC');
      assert.equal(await page.locator('html').getAttribute('data-theme'), null);
      assert.equal(await splashShown(page), false);
      assert.equal(await text(page, '#ob-status'), '');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#config-modal').isVisible(), false);
      assert.deepEqual([sent('save_theme').length, sent('connect').length], [0, 0]);
      // The same key outside a field does act.
      await page.keyboard.press('t');
      assert.equal(await page.locator('html').getAttribute('data-theme'), 'terminal');
    });
  });

  test('connected to the platform simulator: tables fill, an order from the bar appears, hotkey and quote line, disconnect', { timeout: 150000, skip: simSkip }, async () => {
    const sim = await startSimulator(['--demo', '--quote-rate', '0']);
    try {
      const config = `[broker]\nbroker_type = "dxtrade"\nbase_url = "${sim.base}"\nusername = "demo"\npassword = "demo"\n\n[account]\nid = "1001"\nallow_live = false\n`;
      await withProgram(config, async (page, shell) => {
        await dismissSplash(page);
        await page.keyboard.press('c');
        await page.waitForFunction(() => document.getElementById('status-dot').className === 'connected', null, { timeout: 40000 });
        assert.equal(await text(page, '#status-text'), 'dxTrade');
        assert.equal(await page.locator('#order-bar').isVisible(), true);
        await page.waitForFunction(() => Number(document.getElementById('pos-count').textContent) >= 2 && Number(document.getElementById('ord-count').textContent) >= 1, null, { timeout: 15000 });
        await page.waitForFunction(() => document.getElementById('m-equity').textContent !== '--', null, { timeout: 15000 });
        assert.ok((await page.locator('#account-select option').evaluateAll((o) => o.map((x) => x.value))).includes('1001'));
        assert.equal(await page.locator('#account-select').inputValue(), '1001');
        assert.match(await text(page, '#account-desc'), /Paper/);
        const positions = await page.locator('#positions-body tr td:first-child').allTextContents();
        assert.ok(positions.includes('AAPL') && positions.includes('TSLA'), positions.join(','));

        // A quote set on the platform reaches the quote line of the bar's symbol.
        await page.locator('#ob-symbol').fill('aapl');
        await page.locator('#ob-symbol').press('Enter');
        await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent !== '', null, { timeout: 10000 });
        const quote = await fetch(new URL('/__sim/quote', sim.base), { method: 'POST', body: JSON.stringify({ symbol: 'AAPL', bid: 201.1, ask: 201.2 }) });
        assert.equal(quote.status, 200);
        await page.waitForFunction(() => /201\.10.*201\.20/.test(document.getElementById('ob-quote').textContent), null, { timeout: 10000 });

        // A market order from the bar shows up in the orders table.
        const before = Number(await text(page, '#ord-count'));
        await page.selectOption('#ob-type', 'MARKET');
        await page.fill('#ob-qty', '3');
        await page.click('#ob-send');
        // The order bar claims the fill only once the platform reports it, at the fill's price.
        await page.waitForFunction(() => document.getElementById('ob-status').textContent === 'Bought 3 AAPL @ 201.2', null, { timeout: 10000 })
          .catch(async () => assert.fail(`order bar says "${await text(page, '#ob-status')}"`));
        await page.waitForFunction((n) => Number(document.getElementById('ord-count').textContent) > n, before, { timeout: 10000 });
        const top = await page.locator('#orders-body tr:first-child td').allTextContents();
        assert.deepEqual(top.slice(0, 4), ['AAPL', 'BUY', 'MARKET', '3.0']);

        // A default hotkey (Alt+1: limit sell 1 at the ask less 0.05) outside any field.
        await page.locator('#ob-send').focus();
        await page.keyboard.press('Alt+1');
        // Below the bid's reach it rests: placed, not sold.
        await page.waitForFunction(() => /^(Placed|Working) SELL 1 AAPL @ 201\.15$/.test(document.getElementById('ob-status').textContent), null, { timeout: 10000 })
          .catch(async () => assert.fail(`order bar says "${await text(page, '#ob-status')}"`));
        await page.screenshot({ path: path.join(ARTIFACTS, 'page-connected.png') });

        await page.keyboard.press('d');
        await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Disconnected', null, { timeout: 10000 });
        assert.deepEqual([await text(page, '#pos-count'), await text(page, '#ord-count'), await text(page, '#m-equity')], ['0', '0', '--']);
        assert.equal(await page.locator('#order-bar').isVisible(), false);
      });
    } finally {
      await sim.stop();
    }
  });
});
