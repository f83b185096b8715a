#pragma once
// Readable debug forms of the records for diagnostics lines, e.g.
//   PriceQuote { symbol: "AAPL", bid: Some(1.5), ask: None, last: None, timestamp: Some(1700000000000) }
// Optional values are written None or Some(value); texts in double quotes with backslash escapes; floats in
// shortest round-trip form with ".0" on whole values; any-JSON values as compact JSON.
// Pure functions (append to `out`); any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace ostrevan {

// "text" with \" \\ \n \r \t escaped, other control characters as \u{..}, invalid UTF-8 as U+FFFD.
void append_debug_text(std::string& out, std::string_view text);

// None / Some("text"), None / Some(1.5), None / Some(true), None / Some(12).
void append_debug(std::string& out, const std::optional<std::string>& v);
void append_debug(std::string& out, const std::optional<double>& v);
void append_debug(std::string& out, const std::optional<bool>& v);
void append_debug(std::string& out, const std::optional<std::int64_t>& v);
void append_debug(std::string& out, const std::optional<std::int32_t>& v);
// None / Some({"KEY": "value", ...}).
void append_debug(std::string& out, const std::optional<std::map<std::string, std::string>>& v);
// ["a", "b"].
void append_debug(std::string& out, const std::vector<std::string>& v);

void append_debug(std::string& out, const Account& v);
void append_debug(std::string& out, const AccountMetrics& v);
void append_debug(std::string& out, const PositionKey& v);
void append_debug(std::string& out, const Position& v);
void append_debug(std::string& out, const OrderLeg& v);
void append_debug(std::string& out, const Order& v);
void append_debug(std::string& out, const Instrument& v);
void append_debug(std::string& out, const PriceQuote& v);

// [a, b, ...]; stops adding elements once `out` is longer than `budget` bytes and then writes ", ..]".
template <class R>
void append_debug_list(std::string& out, const std::vector<R>& v, std::size_t budget = std::string::npos) {
  out += '[';
  bool first = true;
  for (const auto& r : v) {
    if (out.size() > budget) {
      out += ", ..";
      break;
    }
    if (!first) out += ", ";
    first = false;
    append_debug(out, r);
  }
  out += ']';
}

template <class R>
std::string debug_string_of(const R& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace ostrevan
