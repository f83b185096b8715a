// Long tables in headless chromium against the stand-in bridge, driven with the real wheel, mouse and keys: a
// table of thousands of orders lays out only the rows around the view, a row scrolled into view cancels its own
// order, the Tab key walks the Cancel buttons past the rows laid out, the row tint alternates and stays put
// when an order is added on top, and the positions table does the same for an account with many positions.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeShell } from './support/fake_shell.mjs';
import { launchBrowser } from './support/browser.mjs';
import { state, order } from './support/fixtures.mjs';
import { open as openPage, emit, callsOf, text, frames, connectWith } from './support/fake_page.mjs';

let shell;
let browser;

before(async () => {
  shell = await startFakeShell();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await shell?.close();
});

const T = { timeout: 120000 };
const open = (answers) => openPage(browser, shell.url, answers);

// n working orders c0..c(n-1), one second apart: the newest (highest number) is shown on top.
const manyOrders = (n, from = 0) => Array.from({ length: n }, (_, k) => {
  const i = from + k;
  return order({ orderChainId: `c${i}`, status: 'WORKING', side: i % 2 ? 'SELL' : 'BUY', quantity: 10, limitPrice: 10 + (i % 50) / 100,
    issueTime: new Date(Date.UTC(2024, 2, 1, 9, 0, i)).toISOString() });
});

// Per row laid out: its Cancel button's order chain, else its first cell.
const laidOut = (page, body = 'orders-body') => page.evaluate((b) => [...document.getElementById(b).rows].map((r) => r.querySelector('button')?.dataset.chain ?? r.cells[0].textContent), body);
const tinted = (page, body = 'orders-body') => page.evaluate((b) => [...document.getElementById(b).rows].map((r) => r.classList.contains('even')), body);

// Rolls the wheel over a table until the selector is laid out; returns how many turns it took. A turn scrolls
// less than the rows laid out around the view, so no row is passed over.
async function wheelTo(page, wrapSelector, selector, deltaY) {
  const box = await page.locator(wrapSelector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let turn = 0; turn < 400; turn += 1) {
    if (await page.locator(selector).count() > 0) return turn;
    await page.mouse.wheel(0, deltaY);
    await frames(page);
  }
  assert.fail(`${selector} never came into view`);
}

describe('a table of 5,000 orders', () => {
  test('lays out only the rows around the view; a row scrolled into view cancels its own order', T, async () => {
    const { page, consoleErrors } = await open();
    await connectWith(page, state({ orders: manyOrders(5000) }));
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5000');
    await frames(page);
    const first = await laidOut(page);
    assert.ok(first.length > 10 && first.length < 200, `${first.length} rows laid out`);
    assert.deepEqual(first.slice(0, 3), ['c4999', 'c4998', 'c4997']);
    // The space of the rows left out keeps the scroll range of the whole table.
    const range = await page.locator('#orders-section .table-wrap').evaluate((w) => w.scrollHeight);
    assert.ok(range > 5000 * 15, `scroll range ${range} px`);

    await wheelTo(page, '#orders-section .table-wrap', '#orders-body button[data-chain="c2500"]', 1500);
    const rows = await laidOut(page);
    assert.ok(rows.length < 200, `${rows.length} rows laid out in the middle`);
    // Consecutive rows, newest first, around the row reached.
    const numbers = rows.map((c) => Number(c.slice(1)));
    assert.ok(numbers.every((v, i) => i === 0 || v === numbers[i - 1] - 1), 'the rows laid out are consecutive');
    const button = page.locator('#orders-body button[data-chain="c2500"]');
    await button.scrollIntoViewIfNeeded();
    await button.click();
    assert.deepEqual(await callsOf(page, 'cancel_order'), [{ orderChainId: 'c2500' }]);
    await page.waitForFunction(() => document.querySelector('#orders-body button[data-chain="c2500"]')?.textContent === 'Cancelling\u2026');

    // Back to the top: the newest rows are laid out again.
    await wheelTo(page, '#orders-section .table-wrap', '#orders-body button[data-chain="c4999"]', -20000);
    assert.deepEqual(consoleErrors.filter((e) => !/404/.test(e)), []);
  });

  test('the Tab key walks the Cancel buttons past the rows first laid out, and Enter cancels the focused one', T, async () => {
    const { page } = await open();
    await connectWith(page, state({ orders: manyOrders(5000) }));
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5000');
    await frames(page);
    const firstCount = (await laidOut(page)).length;
    await page.locator('#orders-body button[data-chain="c4999"]').focus();
    for (let i = 0; i < firstCount + 20; i += 1) {
      await page.keyboard.press('Tab');
      if (i % 10 === 9) await frames(page);
    }
    const focused = await page.evaluate(() => document.activeElement?.dataset?.chain ?? null);
    assert.equal(focused, `c${4999 - firstCount - 20}`);
    await page.keyboard.press('Enter');
    assert.deepEqual(await callsOf(page, 'cancel_order'), [{ orderChainId: focused }]);
  });

  test('PageDown from a focused row scrolls on past the rows first laid out, and the page keys still act', T, async () => {
    const { page } = await open();
    await connectWith(page, state({ orders: manyOrders(5000) }));
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5000');
    await frames(page);
    const firstCount = (await laidOut(page)).length;
    await page.locator('#orders-body button[data-chain="c4999"]').focus();
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press('PageDown');
      await frames(page);
    }
    const { scrolled, rowHeight, focus } = await page.evaluate(() => {
      const wrap = document.querySelector('#orders-section .table-wrap');
      const row = document.getElementById('orders-body').rows[0];
      return { scrolled: wrap.scrollTop, rowHeight: row.getBoundingClientRect().height, focus: document.activeElement?.className ?? '' };
    });
    assert.ok(scrolled > (firstCount + 60) * rowHeight, `scrolled ${scrolled} px, rows ${rowHeight} px high`);
    assert.equal(focus, 'table-wrap', 'the scroll box holds the focus once the focused row left');
    const rows = await laidOut(page);
    assert.ok(!rows.includes('c4999') && rows.length < 200);
    await page.keyboard.press('b');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'ob-symbol');
  });

  test('a new order on top: one row more at the top, the rows below keep their elements and their tint', T, async () => {
    const { page } = await open();
    const base = state({ orders: manyOrders(5000) });
    await connectWith(page, base);
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5000');
    await frames(page);
    await page.evaluate(() => { for (const r of document.getElementById('orders-body').rows) r.__kept = r.className; });
    const before = await laidOut(page);
    const tintBefore = await tinted(page);
    assert.ok(tintBefore.every((t, i) => i === 0 || t !== tintBefore[i - 1]), 'the tint alternates');

    const observed = page.evaluate(() => new Promise((resolve) => {
      const body = document.getElementById('orders-body');
      let attributeChanges = 0;
      const obs = new MutationObserver((list) => {
        for (const m of list) if (m.type === 'attributes' && m.target.parentElement === body) attributeChanges += 1;
      });
      obs.observe(body, { attributes: true, subtree: true, attributeFilter: ['class'] });
      window.__stopObserving = () => { obs.disconnect(); resolve(attributeChanges); };
    }));
    await emit(page, 'state-update', { state: { ...base, orders: [...base.orders, ...manyOrders(1, 5000)] } });
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5001');
    await frames(page);
    await page.evaluate(() => window.__stopObserving());
    assert.equal(await observed, 0, 'no row below the new one changed its class');
    const after = await laidOut(page);
    assert.equal(after[0], 'c5000');
    assert.deepEqual(after.slice(1, before.length - 1), before.slice(0, before.length - 2));
    const kept = await page.evaluate(() => [...document.getElementById('orders-body').rows].slice(1).every((r) => r.__kept === r.className));
    assert.ok(kept, 'the rows below are the same elements with the same classes');
    const tintAfter = await tinted(page);
    assert.notEqual(tintAfter[0], tintAfter[1], 'the new row takes the tint the alternation gives it');

    // The tint is the theme's row colour, on every second row.
    const backgrounds = await page.evaluate(() => [...document.getElementById('orders-body').rows].slice(0, 4).map((r) => getComputedStyle(r).backgroundColor));
    const even = backgrounds.filter((b) => b === 'rgba(255, 255, 255, 0.04)').length;
    assert.equal(even, 2, backgrounds.join(' | '));
  });

  test('stays responsive: the page keys act and further orders land on top while the table is long', T, async () => {
    const { page, consoleErrors } = await open();
    let st = state({ orders: manyOrders(5000) });
    await connectWith(page, st);
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5000');
    for (let k = 0; k < 20; k += 1) {
      st = { ...st, orders: [...st.orders, ...manyOrders(1, 5000 + k)] };
      await emit(page, 'state-update', { state: st });
    }
    await page.waitForFunction(() => document.getElementById('ord-count').textContent === '5020');
    await frames(page);
    assert.equal((await laidOut(page))[0], 'c5019');
    assert.ok((await laidOut(page)).length < 200);
    await page.keyboard.press('b');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'ob-symbol');
    assert.deepEqual(consoleErrors.filter((e) => !/404/.test(e)), []);
  });
});

describe('short tables', () => {
  test('are laid out whole, the tint on every second row from the top of the positions', T, async () => {
    const { page } = await open();
    await connectWith(page);
    await frames(page);
    assert.deepEqual(await laidOut(page), ['w1', 'ABC', 'ABC', 'ABC']);
    const t = await tinted(page);
    assert.ok(t.every((v, i) => i === 0 || v !== t[i - 1]), `orders tint ${t}`);
    assert.deepEqual(await tinted(page, 'positions-body'), [false, true, false]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('orders-pad-top').hidden, document.getElementById('orders-pad-bottom').hidden]), [true, true]);
  });
});

describe('an account with 1,000 positions', () => {
  test('lays out the positions around the view; a Close button scrolled into view closes its own position', T, async () => {
    const { page } = await open();
    const positions = Array.from({ length: 1000 }, (_, i) => ({ ...state().positions[0], uid: `u${i}`, symbol: `S${i}`,
      positionKey: { instrumentId: String(i), positionCode: `PC-${i}` }, quantity: 10 + i }));
    await connectWith(page, state({ positions, orders: [] }));
    await page.waitForFunction(() => document.getElementById('pos-count').textContent === '1000');
    await frames(page);
    const rows = await laidOut(page, 'positions-body');
    assert.ok(rows.length < 200, `${rows.length} position rows laid out`);
    assert.deepEqual(rows.slice(0, 2), ['S0', 'S1']);
    await wheelTo(page, '#positions-section .table-wrap', '#positions-body button[data-symbol="PC-700"]', 1500);
    const t = await tinted(page, 'positions-body');
    const firstShown = await page.evaluate(() => document.getElementById('positions-body').rows[0].cells[0].textContent);
    // Tinted: every second position from the top of the list, wherever the rows laid out begin.
    assert.equal(t[0], Number(firstShown.slice(1)) % 2 === 1);
    assert.ok(t.every((v, i) => i === 0 || v !== t[i - 1]));
    const close = page.locator('#positions-body button[data-symbol="PC-700"]');
    await close.scrollIntoViewIfNeeded();
    await close.click();
    await page.waitForFunction(() => window.__fake.callsOf('close_symbol_position').length === 1);
    assert.deepEqual((await callsOf(page, 'close_symbol_position'))[0].symbol, 'PC-700');
    assert.match(await text(page, '#ob-status'), /S700/);
  });
});
