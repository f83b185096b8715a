// No secret leaves the places meant for it: a whole session with both brokers (connect, an order, an account
// switch, the settings saved, debug diagnostics on), then the diagnostics output, the settings file, the
// journal and every other file under the settings folder, and the page's DOM (with its fields' values) are
// searched for the password, the session cookies and the CSRF token. The secrets are taken from the
// simulator's side: what the program actually sent it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { programAvailable, programPath } from './support/real_shell.mjs';
import { simulatorAvailable, simulatorPath, startSimulator } from './support/peers.mjs';
import { startFakeTws, fakeTwsAvailable } from './support/peers.mjs';
import {
  until, openSession, text, connectFromPage, disconnectFromPage, orderFromBar,
} from './support/fault_harness.mjs';

const skip = !programAvailable() ? `program not built: ${programPath()}`
  : !simulatorAvailable() ? `simulator not built: ${simulatorPath()}`
    : !fakeTwsAvailable() ? 'fake gateway not built' : false;

const PASSWORD = 'Pw-7q2Zk9-Unique';

function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

async function saveFromDialog(page, fill) {
  await page.keyboard.press('Escape');
  await page.locator('#cfg-broker').waitFor({ state: 'visible' });
  await fill();
  await page.locator('#cfg-save').click();
  await until(async () => /^(Config saved|Save failed: )/.test(await text(page, '#status-text')), 60000);
  return text(page, '#status-text');
}

describe('secrets stay out of logs, files and the page', { skip }, () => {
  let browser; let sim; let tws; let session;
  before(async () => {
    browser = await launchBrowser();
    sim = await startSimulator(['--demo', '--quote-rate', '20', '--password', PASSWORD]);
    tws = await startFakeTws(['--quote-interval-ms', '250']);
  });
  after(async () => {
    await session?.close();
    await tws?.stop();
    await sim?.stop();
    await browser?.close();
  });

  test('a session with both brokers leaves no password, cookie or CSRF token behind', { timeout: 180000 }, async () => {
    session = await openSession(browser, `[broker]
broker_type = "dxtrade"
base_url = "${sim.base}"
username = "demo"
password = "${PASSWORD}"

[account]
allow_live = false
`, { args: ['--debug'] });
    const { page, shell } = session;

    // DXtrade: connect, an order, a switch, the settings saved with the password typed again.
    let up = await connectFromPage(page);
    assert.ok(up.connected, up.status);
    assert.match(await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 }), /^Order sent$/);
    await page.locator('#account-select').selectOption('1002');
    assert.ok(await until(async () => (await page.locator('#account-select').inputValue()) === '1002' &&
      !/^Switching/.test(await text(page, '#status-text'))));
    assert.equal(await saveFromDialog(page, () => page.locator('#cfg-pass').fill(PASSWORD)), 'Config saved');
    await disconnectFromPage(page);

    // IBKR: the settings switched to the gateway, connect, an order.
    assert.equal(await saveFromDialog(page, async () => {
      await page.locator('#cfg-broker').selectOption('ibkr');
      await page.locator('#cfg-gateway').fill(tws.address);
      await page.locator('#cfg-client-id').fill('2001');
    }), 'Config saved');
    up = await connectFromPage(page);
    if (!/not available in this build/.test(up.status)) {
      assert.ok(up.connected, up.status);
      assert.match(await orderFromBar(page, { symbol: 'AAPL', quantity: 2, price: 1.5 }), /^Order sent$/);
    }

    // The secrets, as the simulator saw them.
    const requests = await sim.get('/__sim/requests');
    const secrets = new Map([['password', PASSWORD]]);
    for (const r of requests) {
      for (const [name, value] of r.headers) {
        if (name.toLowerCase() === 'x-csrf-token' && value) secrets.set('CSRF token', value);
        if (name.toLowerCase() === 'cookie') {
          for (const pair of value.split(';')) {
            const [k, ...v] = pair.trim().split('=');
            const val = v.join('=').replace(/^"|"$/g, '');
            if (val.length >= 8) secrets.set(`cookie ${k}`, val);
          }
        }
      }
    }
    assert.ok(secrets.has('CSRF token'), 'the program sent a CSRF token');
    assert.ok([...secrets.keys()].some((k) => k.startsWith('cookie JSESSIONID')), 'the program sent its session cookie');

    // Every place a secret must not be.
    const places = new Map();
    places.set('diagnostics', shell.stderr());
    assert.match(shell.stderr(), /\[order\] POST /, 'debug diagnostics were on');
    const folder = path.dirname(shell.configPath);
    // The journal writes at its own pace: let it finish what it has before the files are read.
    await disconnectFromPage(page);
    for (const f of filesUnder(folder)) places.set(path.relative(folder, f), fs.readFileSync(f).toString('latin1'));
    assert.ok(places.has('config.toml') && places.has('orders.db'), [...places.keys()].join(', '));
    places.set('page DOM', await page.content());
    places.set('page fields', (await page.evaluate(() => [...document.querySelectorAll('input, textarea, select')]
      .map((e) => `${e.id}=${e.value}`))).join('\n'));
    await page.keyboard.press('Escape'); // the settings dialog open, as the trader would look at it
    await page.locator('#cfg-broker').waitFor({ state: 'visible' });
    places.set('settings dialog', (await page.evaluate(() => [...document.querySelectorAll('#config-modal input')]
      .map((e) => `${e.id}=${e.value}`))).join('\n'));

    const found = [];
    for (const [what, secret] of secrets) {
      for (const [where, content] of places) if (content.includes(secret)) found.push(`${what} in ${where}`);
    }
    assert.deepEqual(found, [], `secrets checked: ${[...secrets.keys()].join(', ')}`);
  });
});
