// The live chart of the order bar's symbol: the bid/ask band and the last price as this window received them,
// one-minute bars once enough has been seen, and the trader's own fills marked. Drawn with uPlot (bundled
// into the page files at build time, vendor/uPlot.iife.min.js), at most once per animation frame and at most
// every REDRAW_MS: a burst of quotes costs one sample per frame and one redraw.
import { el } from './dom.js';
import { BARS_AFTER_MINUTES, createChartData, fillMarks } from '../store/chart_data.js';

export const REDRAW_MS = 250;

const two = (n) => String(n).padStart(2, '0');
const clock = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};

function palette() {
  const css = getComputedStyle(document.documentElement);
  const v = (name, dflt) => css.getPropertyValue(name).trim() || dflt;
  return { pos: v('--positive', '#33ff77'), neg: v('--negative', '#ff4455'), accent: v('--accent', '#5599ff'),
    text: v('--text-muted', '#999'), grid: v('--border-color', '#2a2a2a'), primary: v('--text-primary', '#f0f0f0') };
}

export function createChart(store) {
  const data = createChartData();
  const panel = el('chart-panel');
  const box = el('chart');
  let plot = null;
  let colors = null;
  let marks = [];
  let bars = [];
  let dirty = false;
  let drawnAt = -Infinity;
  let trailing = null;
  const Plot = window.uPlot;

  // The bars and the fills are drawn over the series by a hook of their own.
  function drawExtras(u) {
    const ctx = u.ctx;
    ctx.save();
    const { left, top, width, height } = u.bbox;
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    if (bars.length > 0) {
      const w = Math.max(1, (u.valToPos(60, 'x', true) - u.valToPos(0, 'x', true)) * 0.6);
      for (const b of bars) {
        const x = u.valToPos(b.t + 30, 'x', true);
        const up = b.c >= b.o;
        ctx.strokeStyle = ctx.fillStyle = up ? colors.pos : colors.neg;
        ctx.globalAlpha = 0.45;
        ctx.beginPath();
        ctx.moveTo(x, u.valToPos(b.h, 'y', true));
        ctx.lineTo(x, u.valToPos(b.l, 'y', true));
        ctx.stroke();
        const yo = u.valToPos(b.o, 'y', true);
        const yc = u.valToPos(b.c, 'y', true);
        ctx.fillRect(x - w / 2, Math.min(yo, yc), w, Math.max(1, Math.abs(yc - yo)));
      }
      ctx.globalAlpha = 1;
    }
    const s = 5 * devicePixelRatio;
    for (const m of marks) {
      const x = u.valToPos(m.t, 'x', true);
      const y = u.valToPos(m.price, 'y', true);
      ctx.fillStyle = m.side === 'BUY' ? colors.pos : colors.neg;
      ctx.strokeStyle = colors.primary;
      ctx.beginPath();
      if (m.side === 'BUY') {
        ctx.moveTo(x, y - s);
        ctx.lineTo(x - s, y + s);
        ctx.lineTo(x + s, y + s);
      } else {
        ctx.moveTo(x, y + s);
        ctx.lineTo(x - s, y - s);
        ctx.lineTo(x + s, y - s);
      }
      ctx.closePath();
      ctx.fill();
      ctx.stroke();
    }
    ctx.restore();
  }

  function make() {
    colors = palette();
    const c = () => colors;
    const opts = {
      width: Math.max(200, box.clientWidth || 420),
      height: 110,
      legend: { show: false },
      cursor: { show: false },
      select: { show: false },
      scales: { x: { time: true } },
      axes: [
        { stroke: () => c().text, grid: { stroke: () => c().grid, width: 1 }, ticks: { show: false }, size: 20, space: 80, font: '10px monospace',
          // Seconds only while the ticks are less than a minute apart.
          values: (u, splits) => splits.map((v) => clock(v * 1000).slice(0, splits.length > 1 && splits[1] - splits[0] < 60 ? 8 : 5)) },
        { stroke: () => c().text, grid: { stroke: () => c().grid, width: 1 }, ticks: { show: false }, size: 52, font: '10px monospace' },
      ],
      series: [
        {},
        { label: 'Bid', stroke: () => c().pos, width: 1, spanGaps: true, points: { show: false } },
        { label: 'Ask', stroke: () => c().neg, width: 1, spanGaps: true, points: { show: false } },
        { label: 'Last', stroke: () => c().accent, width: 1.5, spanGaps: true, points: { show: false } },
      ],
      bands: [{ series: [2, 1], fill: 'rgba(128, 128, 128, 0.18)' }],
      hooks: { draw: [drawExtras] },
    };
    plot = new Plot(opts, data.series(), box);
  }

  function caption() {
    const sym = data.symbol;
    if (data.since === null) return `${sym}: waiting for its first quote in this window`;
    const what = bars.length > 0 ? '1-min bars, bid/ask band and last' : 'bid/ask band and last';
    const later = bars.length > 0 ? '' : ` \u00b7 1-min bars after ${BARS_AFTER_MINUTES} whole minutes`;
    return `${sym}: ${what} from the quotes received here since ${clock(data.since)}, not the broker's history${later}`
      + ` \u00b7 \u25b2\u25bc your fills: ${marks.length}`;
  }

  function redraw() {
    trailing = null;
    dirty = false;
    drawnAt = performance.now();
    const now = Date.now();
    bars = data.bars(now);
    marks = fillMarks(store.history.orders, data.symbol);
    const text = caption();
    if (el('chart-caption').textContent !== text) el('chart-caption').textContent = text;
    if (Plot === undefined || data.size === 0) {
      if (plot !== null) plot.setData(data.series());
      return;
    }
    if (plot === null) make();
    colors = palette();
    plot.setData(data.series());
    el('chart-panel').dataset.samples = String(data.size);
  }

  function request() {
    if (!dirty) return;
    const wait = REDRAW_MS - (performance.now() - drawnAt);
    if (wait <= 0) {
      clearTimeout(trailing);
      redraw();
    } else if (trailing === null) {
      trailing = setTimeout(() => requestAnimationFrame(() => { if (dirty) redraw(); else trailing = null; }), wait);
    }
  }

  window.addEventListener('resize', () => {
    if (plot !== null) plot.setSize({ width: Math.max(200, box.clientWidth || 420), height: 110 });
  });

  return {
    // A frame's changes with the order bar's symbol ('' for none): the quote sampled, the fills re-read.
    draw(ch, symbol) {
      const sym = symbol || null;
      if (sym !== data.symbol) {
        data.reset(sym);
        panel.hidden = sym === null;
        dirty = sym !== null;
        if (sym !== null) el('chart-caption').textContent = `${sym}: waiting for its first quote in this window`;
      }
      if (sym === null) return;
      if ((ch.all || ch.symbols.has(sym)) && data.add(store.quoteOf(sym), Date.now())) dirty = true;
      if (ch.all || ch.orders) dirty = true;
      request();
    },
    // Quotes of an ended connection or another account: the chart starts over.
    clear() {
      data.reset(null);
      panel.hidden = true;
      if (plot !== null) plot.setData(data.series());
    },
  };
}
