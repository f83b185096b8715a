#include "bridge/state_delta.hpp"

#include <utility>
#include <vector>

#include "model/json_write.hpp"

namespace ostrevan {

bool state_field_equal(const AppState& a, const AppState& b, StateField f) {
  switch (f) {
    case StateField::current_account: return a.current_account == b.current_account;
    case StateField::accounts: return a.accounts == b.accounts;
    case StateField::metrics: return a.metrics == b.metrics;
    case StateField::positions: return a.positions == b.positions;
    case StateField::orders: return a.orders == b.orders;
    case StateField::instruments: return a.instruments == b.instruments;
    case StateField::prices: return a.prices == b.prices;
    case StateField::connected: return a.connected == b.connected;
    case StateField::status: return a.status == b.status;
  }
  return false;
}

std::string full_state_message(std::uint64_t seq, const AppState& state) {
  std::string out = "{\"event\":\"state-update\",\"seq\":";
  out += std::to_string(seq);
  out += ",\"payload\":{\"state\":";
  write_app_state(out, state);
  out += "}}";
  return out;
}

std::string delta_state_message(std::uint64_t seq, std::uint64_t base, const AppState& previous, const AppState& next) {
  std::string out = "{\"event\":\"state-update\",\"seq\":";
  out += std::to_string(seq);
  out += ",\"base\":";
  out += std::to_string(base);
  out += ",\"delta\":{\"set\":{";

  // Quotes only ever merge by symbol while a connection lasts; a quote that vanished means a new state, and
  // many changed quotes cost less as one key.
  std::vector<std::pair<const std::string*, const PriceQuote*>> changed_quotes;
  std::size_t kept = 0;  // symbols of `next` that `previous` had too
  for (const auto& [symbol, quote] : next.prices) {
    const auto it = previous.prices.find(symbol);
    if (it != previous.prices.end()) ++kept;
    if (it == previous.prices.end() || !(it->second == quote)) changed_quotes.emplace_back(&symbol, &quote);
  }
  const bool quote_vanished = kept < previous.prices.size();
  const bool whole_prices =
      quote_vanished || (changed_quotes.size() > 16 && changed_quotes.size() * 2 > next.prices.size());

  bool first = true;
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto field = static_cast<StateField>(i);
    if (field == StateField::prices ? !whole_prices : state_field_equal(previous, next, field)) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(out, state_field_key(field));
    out += ':';
    write_state_field(out, next, field);
  }
  out += '}';
  if (!whole_prices && !changed_quotes.empty()) {
    out += ",\"prices\":{";
    bool first_quote = true;
    for (const auto& [symbol, quote] : changed_quotes) {
      if (!first_quote) out += ',';
      first_quote = false;
      write_json_string(out, *symbol);
      out += ':';
      write_json(out, *quote);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::string parts_state_message(std::uint64_t seq, std::uint64_t base, const AppState& state, std::uint32_t fields,
                                const std::vector<const PriceQuote*>& quotes) {
  std::string out;
  out.reserve(96 + quotes.size() * 112);
  out += "{\"event\":\"state-update\",\"seq\":";
  out += std::to_string(seq);
  out += ",\"base\":";
  out += std::to_string(base);
  out += ",\"delta\":{\"set\":{";
  bool first = true;
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto field = static_cast<StateField>(i);
    if ((fields & state_field_bit(field)) == 0) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(out, state_field_key(field));
    out += ':';
    write_state_field(out, state, field);
  }
  out += '}';
  if (!quotes.empty()) {
    out += ",\"prices\":{";
    bool first_quote = true;
    for (const auto* quote : quotes) {
      if (!first_quote) out += ',';
      first_quote = false;
      write_json_string(out, quote->symbol);
      out += ':';
      write_json(out, *quote);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace ostrevan
