// Instruments by symbol: their tick, precision and multiplier price the hotkeys and the figures; their extra
// fields carry the borrow mark. Pure functions of their arguments.

// Symbol (and upper-cased symbol) -> instrument; the first instrument of a symbol wins.
export function indexInstruments(list) {
  const map = new Map();
  for (const inst of Array.isArray(list) ? list : []) {
    if (!inst || typeof inst.symbol !== 'string' || inst.symbol === '') continue;
    if (!map.has(inst.symbol)) map.set(inst.symbol, inst);
    const upper = inst.symbol.toUpperCase();
    if (!map.has(upper)) map.set(upper, inst);
  }
  return map;
}

export function instrumentOf(index, symbol) {
  if (!symbol) return null;
  return index.get(symbol) ?? index.get(String(symbol).toUpperCase()) ?? null;
}

const samePricing = (a, b) => a === b || (!!a && !!b && a.precision === b.precision && a.priceIncrement === b.priceIncrement
  && a.multiplier === b.multiplier);

// The index keys whose instrument prices differently between two indexes (another precision, increment or
// multiplier, or an instrument added or gone): the rows of those symbols are drawn again.
export function repricedSymbols(before, after) {
  const out = new Set();
  for (const [key, inst] of after) if (!samePricing(before.get(key), inst)) out.add(key);
  for (const key of before.keys()) if (!after.has(key)) out.add(key);
  return out;
}

// Borrow mark of an instrument by the same rule the symbol look-up answers with, so the badge never
// flips between the two: the first field whose name contains "EASY_TO_BORROW" decides, "ETB" when it is
// the text "true", "HTB" otherwise; null without such a field.
export function borrowStatus(additionalFields) {
  if (!additionalFields || typeof additionalFields !== 'object') return null;
  for (const [name, value] of Object.entries(additionalFields)) {
    if (name.includes('EASY_TO_BORROW')) return value === 'true' ? 'ETB' : 'HTB';
  }
  return null;
}

// Borrow mark of a symbol from the instruments list: 'ETB', 'HTB', or null when unknown.
export function borrowFromInstruments(instruments, symbol) {
  if (!Array.isArray(instruments) || !symbol) return null;
  const inst = instruments.find((i) => i && i.symbol === symbol);
  return inst ? borrowStatus(inst.additionalFields) : null;
}
