// The connection's health as the page shows it, from the shell's "connection-health" payload: the age of the
// broker's last message, a connection that dropped by itself (its last rows stay on show, stale), the
// reconnect's countdown, a journal that cannot write; and the latency of each order sent. Pure: no DOM, no
// bridge; the time is passed in.

// A payload the page can rely on, or null.
export function readHealth(p) {
  if (!p || typeof p !== 'object') return null;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const lost = p.lost && typeof p.lost === 'object' && typeof p.lost.reason === 'string'
    ? { reason: p.lost.reason, atMs: num(p.lost.at_ms), account: typeof p.lost.account === 'string' ? p.lost.account : '' } : null;
  const r = p.reconnect && typeof p.reconnect === 'object' ? p.reconnect : null;
  return {
    connected: p.connected === true,
    ageMs: num(p.last_message_age_ms),
    staleAfterMs: num(p.stale_after_ms) ?? 3000,
    lost,
    reconnect: r === null ? null : { attempt: num(r.attempt) ?? 1, atMs: num(r.at_ms), connecting: r.connecting === true,
      lastError: typeof r.last_error === 'string' ? r.last_error : null },
    journal: typeof p.journal === 'string' && p.journal !== '' ? p.journal : null,
  };
}

// "0.4 s", "12 s", "3 min": the age of the broker's last message.
export function ageText(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  if (ms < 10000) return `${(Math.max(0, ms) / 1000).toFixed(1)} s`;
  if (ms < 120000) return `${Math.round(ms / 1000)} s`;
  return `${Math.round(ms / 60000)} min`;
}

// What the status line says of the last message, and whether it is old.
export function messageAge(h) {
  if (h === null || !h.connected || h.ageMs === null) return null;
  return { text: `last message ${ageText(h.ageMs)} ago`, old: h.ageMs > h.staleAfterMs };
}

const clock = (ms) => (ms === null ? '' : new Date(ms).toLocaleTimeString());

// The banner over a dropped connection's rows.
export function staleText(lost) {
  if (!lost) return '';
  const at = lost.atMs === null ? '' : ` at ${clock(lost.atMs)}`;
  return `Connection lost${at}: ${lost.reason}. The positions and orders below are as they stood then and may have changed; reconnect to trade.`;
}

// The refusal of a stale row's button.
export function staleRefusal(action) {
  return `Not connected: ${action} needs a live connection (the row is from before the connection was lost). Reconnect first.`;
}

// "Reconnecting in 4 s (attempt 3) · last try: Connection failed: …", or "Reconnecting… (attempt 3)".
export function reconnectText(r, nowMs) {
  if (!r) return '';
  const last = r.lastError ? ` \u00b7 last try: ${r.lastError}` : '';
  if (r.connecting || r.atMs === null) return `Reconnecting\u2026 (attempt ${r.attempt})${last}`;
  const s = Math.max(0, Math.ceil((r.atMs - nowMs) / 1000));
  return `Reconnecting in ${s} s (attempt ${r.attempt})${last}`;
}

// The "away-orders" payload: the title and the lines of what changed while the connection was down.
export function awayLines(p) {
  if (!p || typeof p !== 'object') return null;
  const orders = Array.isArray(p.orders) ? p.orders.filter((o) => o && typeof o.text === 'string') : [];
  const since = typeof p.since_ms === 'number' ? ` since ${clock(p.since_ms)}` : '';
  const title = orders.length === 0
    ? `Reconnected: no order changed while away${since}`
    : `Reconnected: ${orders.length} order${orders.length === 1 ? '' : 's'} changed while away${since}`;
  const lines = orders.map((o) => o.text);
  if (typeof p.note === 'string' && p.note !== '') lines.push(p.note);
  return { title, lines };
}

// ---- Latency

const stage = (from, to) => (typeof from === 'number' && typeof to === 'number' ? to - from : null);
const msText = (v) => (v < 10 ? `${v.toFixed(1)} ms` : `${Math.round(v)} ms`);

// The order row's tooltip: "key press → sent 0.8 ms · sent → acknowledged 12 ms · acknowledged → first fill 31 ms".
export function latencyText(rec) {
  if (!rec) return '';
  const parts = [];
  const add = (label, v) => { if (v !== null) parts.push(`${label} ${msText(v)}`); };
  add('key press \u2192 sent', stage(rec.key_press_ms, rec.sent_ms));
  add('sent \u2192 acknowledged', stage(rec.sent_ms, rec.acknowledged_ms));
  add('acknowledged \u2192 first fill', stage(rec.acknowledged_ms, rec.first_fill_ms));
  return parts.length === 0 ? '' : `Latency: ${parts.join(' \u00b7 ')}`;
}

export const latencyKey = (account, orderId) => `${account ?? ''}\u0001${orderId}`;
