// The page's one quote cache: symbol -> the latest quote and when a new quote last arrived for it. A symbol
// missing from a newer snapshot keeps its last quote. Time is passed in (milliseconds, any monotonic clock).

// Whether a quote carries other prices than the one seen before it: a snapshot that resends an unchanged
// quote (a new object with the same figures) is no new quote.
export function quoteChanged(prev, q) {
  if (prev === q) return false;
  if (!prev || !q) return true;
  return prev.bid !== q.bid || prev.ask !== q.ask || prev.last !== q.last || prev.timestamp !== q.timestamp
    || prev.delayed !== q.delayed;
}

export function createQuotes() {
  const entries = new Map();  // symbol -> { quote, at }
  const put = (symbol, quote, now, changed) => {
    const e = entries.get(symbol);
    if (e === undefined) {
      entries.set(symbol, { quote, at: now });
      changed.add(symbol);
      return;
    }
    if (e.quote === quote) return;
    if (quoteChanged(e.quote, quote)) e.at = now;
    e.quote = quote;
    changed.add(symbol);
  };
  return {
    get(symbol) {
      const e = entries.get(symbol);
      return e === undefined ? null : e.quote;
    },
    // Takes the quotes of `symbols` from the snapshot's quote table (the ones a change named); every symbol of
    // the table when `symbols` is null, where only the ones with other figures count as changed. Returns the
    // changed symbols.
    absorb(table, symbols, now) {
      const changed = new Set();
      if (!table || typeof table !== 'object') return changed;
      if (symbols !== null) {
        for (const s of symbols) if (Object.prototype.hasOwnProperty.call(table, s)) put(s, table[s], now, changed);
        return changed;
      }
      for (const s of Object.keys(table)) {
        const q = table[s];
        const e = entries.get(s);
        if (e !== undefined && !quoteChanged(e.quote, q)) {
          e.quote = q;
          continue;
        }
        put(s, q, now, changed);
      }
      return changed;
    },
    // Seconds since the symbol's last new quote, or null without a quote.
    ageS(symbol, now) {
      const e = entries.get(symbol);
      return e === undefined || !e.quote ? null : (now - e.at) / 1000;
    },
    // Every quote held counts as new from now (their arrival was not watched until now).
    restamp(now) {
      for (const e of entries.values()) e.at = now;
    },
    clear() {
      entries.clear();
    },
  };
}
