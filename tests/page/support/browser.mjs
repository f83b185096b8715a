// Headless Debian chromium through playwright-core, in a throw-away profile and HOME.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const ARTIFACTS = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../test-artifacts');

export async function launchBrowser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevan-pw-'));
  const ctx = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 620 },
    env: { ...process.env, HOME: home },
    timeout: 30000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const errors = [];
  ctx.on('weberror', (e) => errors.push(String(e.error())));
  return {
    ctx,
    errors,
    async close() {
      await ctx.close().catch(() => {});
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// A fresh tab for each test (earlier ones are closed). onPage runs before the page is loaded.
export async function newPage(browser, url, initScript, onPage) {
  const page = await browser.ctx.newPage();
  for (const p of browser.ctx.pages()) if (p !== page) await p.close();
  // Waits on the page involve chromium and, in the end-to-end tests, the program and its threads: a loaded
  // machine may take seconds for what normally takes milliseconds. A passing wait returns at once.
  page.setDefaultTimeout(15000);
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  // A failed load is reported by its address; the console line alone does not name it. The browser's own
  // favicon request is no page file.
  page.on('response', (r) => {
    if (r.status() >= 400 && !new URL(r.url()).pathname.endsWith('/favicon.ico')) consoleErrors.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  if (initScript) await page.addInitScript(initScript.fn, initScript.arg);
  if (onPage) onPage(page);
  await page.goto(url, { waitUntil: 'load' });
  return { page, consoleErrors };
}

// Closes the help splash the page opens at start-up. The splash takes its closing key only after a short
// arming timer of its own; a wall-clock pause before the key can end before that timer fires on a loaded
// machine, and the key is lost. A page timer set once the splash is filled falls due after the arming
// timer, and the page runs due timers in that order however late: once it has fired, the splash listens.
// (Should the splash close by itself first, the key is harmless and the wait below still holds.)
export async function dismissSplash(page) {
  await page.waitForFunction(() => document.getElementById('splash-app').childElementCount > 0);
  await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 60); }));
  await page.keyboard.press('Shift');
  await page.waitForFunction(() => document.getElementById('hotkey-splash').style.display === 'none');
}
