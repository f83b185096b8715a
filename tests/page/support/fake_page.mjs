// Driving the page against the stand-in bridge: loading it with given command answers, sending events,
// answering held calls and reading what the page called and shows.
import assert from 'node:assert/strict';
import { newPage, dismissSplash } from './browser.mjs';
import { state } from './fixtures.mjs';

// Loads the page with the given command answers, waits for the start-up calls and dismisses the splash.
export async function open(browser, url, answers = {}) {
  const { page, consoleErrors } = await newPage(browser, url, { fn: (a) => { window.__fakeInit = { answers: a }; }, arg: answers });
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_state'));
  await dismissSplash(page);
  return { page, consoleErrors };
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const answer = (page, name, a) => page.evaluate(([n, x]) => window.__fake.answer(n, x), [name, a]);
export const callsOf = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name);
export const clearCalls = (page) => page.evaluate(() => { window.__fake.calls.length = 0; });
export const text = (page, sel) => page.locator(sel).textContent();
export const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? '');

// Answers the held calls of a command and waits until the page has taken the answers in.
export async function release(page, name) {
  assert.ok(await page.evaluate((n) => window.__fake.release(n), name) > 0, `no ${name} call was held`);
  await page.waitForFunction((n) => window.__fake.settled(n), name);
}

// Waits for an element's text; a miss reports what was there instead.
export async function waitText(page, sel, want) {
  await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want])
    .catch(async () => assert.fail(`${sel} shows "${await text(page, sel)}", expected "${want}"`));
}

// Two animation frames: whatever the page draws from the events sent so far has been drawn.
export const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

export const connectedStatus = { connected: true, account: 'ACC-1', status: 'Connected' };
export const disconnectedStatus = { connected: false, account: null, status: 'Disconnected' };

export async function connectWith(page, st = state()) {
  await emit(page, 'connection-status', connectedStatus);
  await emit(page, 'state-update', { state: st });
  await page.waitForFunction(() => document.getElementById('pos-count').textContent !== '0' || document.getElementById('ord-count').textContent !== '0');
}

// The orders table as cell texts, with whether each row has a Cancel button.
export function orderRows(page) {
  return page.locator('#orders-body tr').evaluateAll((rows) => rows.map((r) => ({
    cells: [...r.cells].map((c) => c.textContent),
    cancel: r.querySelector('button')?.dataset.chain ?? null,
  })));
}
