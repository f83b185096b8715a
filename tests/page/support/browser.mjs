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
  page.setDefaultTimeout(5000);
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
