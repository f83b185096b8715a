// Positions as contracts: the name a row closes, its label, the bar's own position, the signed quantity per
// symbol, and the live figures from a quote. Pure functions of their arguments.
import { isNum } from '../rules/prices.js';
import { idText } from './history.js';

export function positionSymbol(p) {
  return p.symbol || (p.positionKey && p.positionKey.positionCode) || '?';
}

// Whether a position is a contract listed under another's symbol (an option under its underlying).
export function isListedUnder(p) {
  return !!p && typeof p.localSymbol === 'string' && p.localSymbol.trim() !== '' && p.localSymbol.trim() !== p.symbol;
}

// The name a position's quotes come under: a contract listed under another's symbol has its own (its local
// symbol); any other, its symbol.
export function quoteSymbol(p) {
  return isListedUnder(p) ? p.localSymbol.trim() : positionSymbol(p);
}

// Symbol -> signed quantity of the symbol's own position; a contract listed under the symbol (an option
// under its underlying) stands in only where the symbol has no position of its own.
export function cachePositions(positions) {
  const cache = new Map();
  const own = new Set();
  for (const p of positions || []) {
    if (!p || typeof p.symbol !== 'string' || p.symbol === '') continue;
    const listed = isListedUnder(p);
    if (own.has(p.symbol) || (listed && cache.has(p.symbol))) continue;
    cache.set(p.symbol, isNum(p.quantity) ? p.quantity : 0);
    if (!listed) own.add(p.symbol);
  }
  return cache;
}

export function closingSide(cachedQty) {
  return isNum(cachedQty) && cachedQty > 0 ? 'SELL' : 'BUY';
}

// The name a position's close goes out under: its position code, which the shell matches to that very
// position, else its symbol.
export function positionCloseName(p) {
  const code = p && p.positionKey ? idText(p.positionKey.positionCode) : null;
  return code !== null && code !== '' ? code : positionSymbol(p);
}

// The symbol cell: the symbol, the contract's local symbol where it differs (an option), and the contract's
// currency where it is not the account's.
export function positionLabel(p, accountCurrency) {
  let label = positionSymbol(p);
  if (isListedUnder(p)) label = p.localSymbol.trim().toUpperCase().startsWith(String(p.symbol ?? '').toUpperCase()) ? p.localSymbol.trim() : `${label} ${p.localSymbol.trim()}`;
  if (typeof p.currency === 'string' && p.currency !== '' && accountCurrency && p.currency !== accountCurrency) label += ` ${p.currency}`;
  return label;
}

// The position the order bar's close keys act on: the symbol's own (not a contract listed under it) with a
// quantity. { position } when there is one; { listed } when the symbol is held only as another contract; null
// when it is not held at all.
export function barPosition(positions, symbol) {
  let listed = null;
  for (const p of positions || []) {
    if (!p || typeof p.symbol !== 'string' || p.symbol.toUpperCase() !== symbol) continue;
    if (!isNum(p.quantity) || p.quantity === 0) continue;
    if (!isListedUnder(p)) return { position: p };
    listed = listed ?? p;
  }
  return listed ? { listed } : null;
}

// The row keys of a position list: each position's close name, a repeated name with a counter, so both rows
// stay. `repeated` says whether any name came twice.
export function positionRowKeys(list) {
  const keys = [];
  const seen = new Map();  // name -> how many times it came
  let repeated = false;
  for (const p of list) {
    const name = positionCloseName(p);
    const n = (seen.get(name) ?? 0) + 1;
    seen.set(name, n);
    if (n > 1) repeated = true;
    keys.push(n > 1 ? `${name}\u0003${n}` : name);
  }
  return { keys, repeated };
}

// The price a position is marked at: the last trade, else the middle of a two-sided quote.
export function markPrice(quote) {
  if (!quote) return null;
  const present = (v) => isNum(v) && v !== 0;
  if (present(quote.last)) return quote.last;
  if (present(quote.bid) && present(quote.ask)) return (quote.bid + quote.ask) / 2;
  return null;
}

// Last, market value and unrealised profit and loss of a position from its symbol's latest quote:
// value = quantity × last × multiplier, unrealised = (last − average cost) × quantity × multiplier. The
// average cost is the position's cost basis; a broker whose cost basis already includes the multiplier (TWS
// reports it so for derivatives) has it divided out. The position's own multiplier comes first. A contract
// listed under another's symbol (an option under its underlying) is marked only with its own quote (one
// that names its local symbol), and its value and P&L only with a known multiplier. Fields that cannot be
// known are null.
export function positionFigures(p, quote, { multiplier = null, costIncludesMultiplier = false } = {}) {
  const none = { last: null, value: null, pnl: null };
  if (!p) return none;
  const listed = isListedUnder(p);
  if (listed && !(quote && quote.symbol === quoteSymbol(p))) return none;
  const last = markPrice(quote);
  if (last === null) return none;
  const known = [p.multiplier, multiplier].find((v) => isNum(v) && v > 0);
  if (listed && known === undefined) return { last, value: null, pnl: null };
  const m = known ?? 1;
  const q = isNum(p.quantity) ? p.quantity : 0;
  const value = q * last * m;
  let avg = null;
  if (isNum(p.costBasis) && p.costBasis !== 0) avg = costIncludesMultiplier ? p.costBasis / m : p.costBasis;
  else if (isNum(p.cost) && q !== 0) avg = Math.abs(p.cost) / Math.abs(q) / (costIncludesMultiplier ? m : 1);
  const pnl = avg === null ? null : (last - avg) * q * m;
  return { last, value, pnl };
}
