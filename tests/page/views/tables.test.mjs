// The rows a long table lays out.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { WHOLE_TABLE_ROWS, WINDOW_MARGIN_ROWS, tableWindow } from '../../../frontend/views/tables.js';

describe('windowed tables', () => {
  test('short tables are whole; long ones the rows in view and a margin, clamped to the list', () => {
    const M = WINDOW_MARGIN_ROWS;
    const cases = [
      { count: 50, top: 0, want: [0, 50] },
      { count: WHOLE_TABLE_ROWS, top: 5000, want: [0, WHOLE_TABLE_ROWS] },
      { count: 5000, top: 0, want: [0, 11 + M] },
      { count: 5000, top: 2000, want: [100 - M, 111 + M] },
      { count: 5000, top: 2010, want: [100 - M, 111 + M] },
      { count: 5000, top: 5000 * 20, want: [5000 - 11 - M, 5000] },
      { count: 5000, top: -50, want: [0, 11 + M] },
    ];
    for (const c of cases) {
      const w = tableWindow(c.count, c.top, 200, 20);
      assert.deepEqual([w.start, w.end], c.want, JSON.stringify(c));
    }
    assert.deepEqual(tableWindow(5000, 0, 200, 0), { start: 0, end: 5000 }, 'no row height yet: nothing to window by');
  });
});
