#pragma once
// Locale-independent number text: std::to_chars gives the shortest form that reads back to the same double.
// Pure functions; any thread.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrevan {

// Shortest round-trip text of a finite double ("1.5", "150", "1e+21"); "inf"/"-inf"/"nan" otherwise.
inline void append_shortest(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline std::string shortest_text(double v) {
  std::string s;
  append_shortest(s, v);
  return s;
}

// The form diagnostics lines use for a float: shortest round-trip, with ".0" kept on whole values so a
// float reads as a float ("100.0", "1.5", "1e+21", "inf", "NaN").
inline void append_debug_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  const auto start = out.size();
  append_shortest(out, v);
  if (!std::isfinite(v)) return;
  if (std::string_view(out).substr(start).find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace ostrevan
