#pragma once
// Writing the trading records and the snapshot as JSON, streamed straight into a string (no tree).
//
// Keys in the records' field order; every absent value as null; non-finite numbers as null; other floats in
// shortest round-trip form and integers as digits, independent of the global or C locale. Strings are escaped
// for JSON (quote, backslash, control characters); bytes that are not valid UTF-8 are written as U+FFFD so the
// output is always valid JSON text. `Order` writes its twenty-three page keys only; `AppState` writes its nine
// snake_case keys and never the store-only fields. Writing never fails.
//
// Every function here is pure (appends to `out`) and may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace ostrevan {

void write_json(std::string& out, const Account& v);
void write_json(std::string& out, const AccountMetrics& v);
void write_json(std::string& out, const PositionKey& v);
void write_json(std::string& out, const Position& v);
void write_json(std::string& out, const OrderLeg& v);
void write_json(std::string& out, const Order& v);
void write_json(std::string& out, const Instrument& v);
void write_json(std::string& out, const PriceQuote& v);
// A parsed tree ("any JSON" fields), compact.
void write_json(std::string& out, const AnyJson& v);

// The snapshot: {"current_account":..,"accounts":..,"metrics":..,"positions":..,"orders":..,
// "instruments":..,"prices":..,"connected":..,"status":..,"session_orders":..}.
void write_app_state(std::string& out, const AppState& state);
std::string to_json(const AppState& state);

// Any record as a fresh string.
template <class Record>
std::string to_json_text(const Record& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// The snapshot's top-level keys, in written order; used by the shell to send only what changed.
enum class StateField : std::uint8_t {
  current_account,
  accounts,
  metrics,
  positions,
  orders,
  instruments,
  prices,
  connected,
  status,
  session_orders,
};
inline constexpr std::size_t state_field_count = 10;

constexpr std::uint32_t state_field_bit(StateField f) { return 1u << static_cast<unsigned>(f); }
inline constexpr std::uint32_t all_state_fields = (1u << state_field_count) - 1;

// The key as written ("current_account", ...).
std::string_view state_field_key(StateField f);

// Writes the value of one top-level key of the snapshot (not the key itself).
void write_state_field(std::string& out, const AppState& state, StateField f);

// Building blocks, shared with other writers of this program.
void write_json_string(std::string& out, std::string_view text);
// Copies text, replacing each byte that is not part of valid UTF-8 by U+FFFD (for texts bound for logs).
void append_valid_utf8(std::string& out, std::string_view text);
// Shortest round-trip form; null when not finite.
void write_json_number(std::string& out, double v);
void write_json_integer(std::string& out, std::int64_t v);

}  // namespace ostrevan
