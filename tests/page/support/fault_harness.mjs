// What every row of the fault matrix needs beside its peer (peers.mjs): the real program in browser mode, its
// page in headless chromium, the trader's actions through the page, and the checks each row makes while its
// fault is on.
// Every wait is bounded; a passing wait returns at once.
import assert from 'node:assert/strict';
import { dismissSplash } from './browser.mjs';
import { startRealShell } from './real_shell.mjs';

export const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

export async function until(fn, ms = 30000, stepMs = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) return v;
    await sleep(stepMs);
  }
}

// The program with these settings and a page of its own on it (rows run side by side in one browser), the
// splash closed. close() ends both.
export async function openSession(browser, configToml, shellOptions = {}) {
  const shell = await startRealShell(configToml, shellOptions);
  let page;
  try {
    page = await browser.ctx.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(shell.url, { waitUntil: 'load' });
    await dismissSplash(page);
    return { shell, page, async close() { await page.close().catch(() => {}); await shell.stop(); } };
  } catch (e) {
    await page?.close().catch(() => {});
    await shell.stop();
    throw e;
  }
}

export const text = (page, sel) => page.locator(sel).textContent();
export const isConnected = async (page) => (await page.locator('#status-dot').getAttribute('class')) === 'connected';

// How long the shell takes to answer get_state, measured inside the page (the browser driver's own delay is
// not the program's).
export function getStateMs(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    await window.ostrevan.invoke('get_state');
    return performance.now() - t0;
  });
}

// Runs the trader's action while asking get_state every 300 ms; returns the action's result, how long it took
// and the slowest get_state. The action must end within boundMs.
export async function whileResponsive(page, boundMs, action) {
  let done = false;
  const samples = [];
  const probe = (async () => {
    while (!done) {
      samples.push(await getStateMs(page));
      await sleep(300);
    }
  })();
  const t0 = Date.now();
  let result;
  try {
    result = await Promise.race([
      action(),
      sleep(boundMs).then(() => { throw new Error(`the action did not end within ${boundMs} ms`); }),
    ]);
  } finally {
    done = true;
    await probe.catch(() => {});
  }
  samples.push(await getStateMs(page));
  return { result, ms: Date.now() - t0, slowest: Math.max(...samples), samples: samples.length };
}

// Clicks Connect and waits until the page says connected or shows an error.
export async function connectFromPage(page, boundMs = 60000) {
  // An error text left from an earlier attempt is not this attempt's answer: wait for the "Connecting" text
  // first (the page shows it before it asks the shell).
  await page.evaluate(() => { document.getElementById('status-text').textContent = ''; });
  await page.locator('#connect-btn').click();
  await until(async () => (await isConnected(page)) || /^Error/.test(await text(page, '#status-text')), boundMs);
  return { connected: await isConnected(page), status: await text(page, '#status-text') };
}

export async function disconnectFromPage(page) {
  if (!await isConnected(page)) return;
  await page.locator('#connect-btn').click();
  assert.ok(await until(async () => !await isConnected(page)), 'the page shows the disconnect');
}

// The last check of every row: with the fault gone, a new connection comes up.
export async function laterConnectWorks(page, stderr) {
  await disconnectFromPage(page);
  await until(async () => (await text(page, '#connect-btn')) === 'Connect' && !await page.locator('#connect-btn').isDisabled());
  const after = await connectFromPage(page);
  assert.ok(after.connected, `a later connect: ${after.status}\n${stderr()}`);
}

export async function chooseSymbol(page, symbol) {
  await page.locator('#ob-symbol').fill(symbol);
  await page.locator('#ob-symbol').press('Enter');
  await page.waitForFunction(() => document.getElementById('ob-symbol-name').textContent.trim() !== '', null, { timeout: 30000 });
}

// A limit order from the order bar; resolves with the bar's text once it is no longer "Sending...".
export async function orderFromBar(page, { symbol, side = 'BUY', quantity = 1, price = 1 }) {
  await chooseSymbol(page, symbol);
  await page.locator(side === 'BUY' ? '#ob-buy' : '#ob-sell').click();
  await page.locator('#ob-type').selectOption('LIMIT');
  await page.locator('#ob-qty').fill(String(quantity));
  await page.locator('#ob-price').fill(String(price));
  // Every text the bar shows is kept: a connection that ends right after the answer clears the bar, and the
  // answer is still what the trader was shown.
  await page.evaluate(() => {
    window.__barTexts = [];
    if (!window.__barWatch) {
      const box = document.getElementById('ob-status');
      window.__barWatch = new MutationObserver(() => window.__barTexts.push(box.textContent));
      window.__barWatch.observe(box, { childList: true, characterData: true, subtree: true });
    }
  });
  await page.locator('#ob-send').click();
  const shown = () => page.evaluate(() => window.__barTexts.find((t) => !/^(Sending\.\.\.)?$/.test(t)) ?? null);
  return (await until(shown, 120000)) ?? text(page, '#ob-status');
}

