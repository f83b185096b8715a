/*
 * Builds "state-update" messages by appending JSON to one string, either from two whole states or
 * from a newer state with marks that say what changed. Comparing and writing are separate steps:
 * the comparison yields one FieldChange per top-level key, and the writers read values from the
 * newer state only, so a removed item is counted but never printed. Single quotes travel beside
 * the marks, in an object of their own. Nothing is kept between calls; the sequence numbers come
 * from the caller.
 */
#include "bridge/state_delta.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/json_write.hpp"

namespace ostrevan {
namespace {

// The stretch between the longest common head and the longest common tail. Items compared by value, so a
// changed item is never missed; one that compares unequal to itself (a NaN) is merely sent again.
template <class T>
FieldChange diff_list(const std::vector<T>& previous, const std::vector<T>& next) {
  const std::size_t shorter = std::min(previous.size(), next.size());
  std::size_t head = 0;
  while (head < shorter && previous[head] == next[head]) ++head;
  // Both lengths must match the head: when one list is merely the start of the other, the head
  // covers the shorter one but the lists still differ.
  if (head == previous.size() && head == next.size()) return {};
  // The tail may not reach into the head, or a repeated value would count twice: [a] to [a, a] has
  // head 1, so tail stays 0 and one item is inserted at 1.
  std::size_t tail = 0;
  while (tail < shorter - head && previous[previous.size() - 1 - tail] == next[next.size() - 1 - tail]) ++tail;
  // Nothing in common at either end, which includes one list being empty. Items shared only in the
  // middle do not count.
  if (head + tail == 0) return {FieldChange::Kind::whole, {}};
  // [a, b, c, d] to [a, x, d] has head 1 and tail 1, giving at 1, remove 2, insert 1.
  return {FieldChange::Kind::splice, {head, previous.size() - head - tail, next.size() - head - tail}};
}

template <class T>
void write_items(std::string& out, const std::vector<T>& list, const ListSplice& s) {
  out += '[';
  // The range is not checked against the list, so the splice must come from a comparison with this
  // very list. A pure removal has insert 0 and writes [].
  for (std::size_t i = s.at; i < s.at + s.insert; ++i) {
    if (i != s.at) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

// `at` and `remove` describe the page's old list, while the items are taken from the new one in
// `state`; the two agree on `at` because everything before it is unchanged.
void write_splice(std::string& out, const AppState& state, StateField f, const ListSplice& s) {
  out += "{\"at\":";
  out += std::to_string(s.at);
  out += ",\"remove\":";
  out += std::to_string(s.remove);
  out += ",\"items\":";
  switch (f) {
    case StateField::accounts: write_items(out, state.accounts, s); break;
    case StateField::positions: write_items(out, state.positions, s); break;
    case StateField::orders: write_items(out, state.orders, s); break;
    case StateField::session_orders: write_items(out, state.session_orders, s); break;
    case StateField::instruments: write_items(out, state.instruments, s); break;
    // Only lists are ever spliced. Every key is named here, so a new list key cannot be left out unnoticed.
    case StateField::current_account:
    case StateField::metrics:
    case StateField::prices:
    case StateField::connected:
    case StateField::status: out += "[]"; break;
  }
  out += '}';
}

// Leaves the outer object and "delta" open; the caller closes both with "}}" after the last part.
void write_message_head(std::string& out, std::uint64_t seq, std::uint64_t base) {
  out += "{\"event\":\"state-update\",\"seq\":";
  out += std::to_string(seq);
  out += ",\"base\":";
  out += std::to_string(base);
  out += ",\"delta\":{";
}

// "set":{...} and, when any, "splice":{...}, for the keys `changes` marks.
void write_changed_fields(std::string& out, const AppState& state, const FieldChanges& changes) {
  // Written even when no key is marked, so that "splice" and "prices" can each start with a comma.
  out += "\"set\":{";
  bool first = true;
  bool any_splice = false;
  for (std::size_t i = 0; i < state_field_count; ++i) {
    // The array index is the StateField value, so the enumerators must run from 0 without gaps up
    // to state_field_count.
    const auto field = static_cast<StateField>(i);
    if (changes[i].kind == FieldChange::Kind::splice) any_splice = true;
    if (changes[i].kind != FieldChange::Kind::whole) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(out, state_field_key(field));
    out += ':';
    write_state_field(out, state, field);
  }
  out += '}';
  if (!any_splice) return;
  out += ",\"splice\":{";
  first = true;
  // A second pass, because the spliced keys go into a separate object that can only begin once
  // "set" is closed.
  for (std::size_t i = 0; i < state_field_count; ++i) {
    if (changes[i].kind != FieldChange::Kind::splice) continue;
    const auto field = static_cast<StateField>(i);
    if (!first) out += ',';
    first = false;
    write_json_string(out, state_field_key(field));
    out += ':';
    write_splice(out, state, field, changes[i].splice);
  }
  out += '}';
}

// "prices":{...}, when any quotes; `symbol_and_quote(item)` gives the key and the quote of one item.
template <class Item, class SymbolAndQuote>
void write_quotes(std::string& out, const std::vector<Item>& quotes, SymbolAndQuote symbol_and_quote) {
  // Leaves the key out altogether instead of writing an empty object.
  if (quotes.empty()) return;
  out += ",\"prices\":{";
  bool first = true;
  for (const auto& item : quotes) {
    const auto [symbol, quote] = symbol_and_quote(item);
    if (!first) out += ',';
    first = false;
    write_json_string(out, *symbol);
    out += ':';
    write_json(out, *quote);
  }
  out += '}';
}

}  // namespace

FieldChange diff_state_field(const AppState& previous, const AppState& next, StateField f) {
  const auto whole_unless = [](bool equal) {
    return equal ? FieldChange{} : FieldChange{FieldChange::Kind::whole, {}};
  };
  switch (f) {
    case StateField::current_account: return whole_unless(previous.current_account == next.current_account);
    case StateField::accounts: return diff_list(previous.accounts, next.accounts);
    case StateField::metrics: return whole_unless(previous.metrics == next.metrics);
    case StateField::positions: return diff_list(previous.positions, next.positions);
    case StateField::orders: return diff_list(previous.orders, next.orders);
    case StateField::instruments: return diff_list(previous.instruments, next.instruments);
    // Compares the whole map; delta_state_message does not come this way for prices, as it looks
    // at quotes one by one.
    case StateField::prices: return whole_unless(previous.prices == next.prices);
    case StateField::connected: return whole_unless(previous.connected == next.connected);
    case StateField::status: return whole_unless(previous.status == next.status);
    case StateField::session_orders: return diff_list(previous.session_orders, next.session_orders);
  }
  // Reached only by a value outside the enumerators; sending the key whole loses no change.
  return {FieldChange::Kind::whole, {}};
}

// Has no "base", since a whole snapshot depends on no earlier message.
std::string full_state_message(std::uint64_t seq, const AppState& state) {
  std::string out = "{\"event\":\"state-update\",\"seq\":";
  out += std::to_string(seq);
  out += ",\"payload\":{\"state\":";
  write_app_state(out, state);
  out += "}}";
  return out;
}

std::string delta_state_message(std::uint64_t seq, std::uint64_t base, const AppState& previous, const AppState& next) {
  // Quotes only ever merge by symbol while a connection lasts; a quote that vanished means a new state, and
  // many changed quotes cost less as one key.
  std::vector<std::pair<const std::string*, const PriceQuote*>> changed_quotes;
  std::size_t kept = 0;  // symbols of `next` that `previous` had too
  for (const auto& [symbol, quote] : next.prices) {
    const auto it = previous.prices.find(symbol);
    if (it != previous.prices.end()) ++kept;
    if (it == previous.prices.end() || !(it->second == quote)) changed_quotes.emplace_back(&symbol, &quote);
  }
  // Comparing sizes alone would miss a swap: {A, B} to {B, C} has equal sizes, but kept is 1 of 2,
  // so A is gone.
  const bool quote_vanished = kept < previous.prices.size();
  // With 20 changed quotes, 30 in all go whole (40 > 30) but 50 in all go singly; up to 16 changed
  // quotes always go singly unless one vanished.
  const bool whole_prices =
      quote_vanished || (changed_quotes.size() > 16 && changed_quotes.size() * 2 > next.prices.size());

  FieldChanges changes{};
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto field = static_cast<StateField>(i);
    if (field == StateField::prices) {
      // Otherwise the key stays `same`, so prices never appear both in "set" and as single quotes.
      if (whole_prices) changes[i].kind = FieldChange::Kind::whole;
    } else {
      changes[i] = diff_state_field(previous, next, field);
    }
  }
  std::string out;
  write_message_head(out, seq, base);
  write_changed_fields(out, next, changes);
  if (!whole_prices) write_quotes(out, changed_quotes, [](const auto& pair) { return pair; });
  out += "}}";
  return out;
}

// Compares nothing, so whatever the caller leaves unmarked is not sent. Prices must not be marked
// whole when quotes are given too, and no quote pointer may be null, as each is dereferenced.
std::string parts_state_message(std::uint64_t seq, std::uint64_t base, const AppState& state,
                                const FieldChanges& changes, const std::vector<const PriceQuote*>& quotes) {
  std::string out;
  // Only an estimate to spare reallocations; 10 quotes reserve 1216 bytes, and a longer message
  // still grows.
  out.reserve(96 + quotes.size() * 112);
  write_message_head(out, seq, base);
  write_changed_fields(out, state, changes);
  write_quotes(out, quotes, [](const PriceQuote* quote) { return std::pair(&quote->symbol, quote); });
  out += "}}";
  return out;
}

}  // namespace ostrevan
