/*
 * Builds the strings that the order and search diagnostics print for text, optional values and
 * numbers; the optional text and map forms both rely on quoted_text for escaping.
 */
#include "session/session_text.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "util/number_text.hpp"

namespace ostrevan {

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Plain char may be signed: a UTF-8 byte such as 0xc3 would then be negative, pass the c <
    // 0x20 test and be escaped instead of copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + quoted_text(*value) + ")";
}

std::string optional_map(const std::optional<std::map<std::string, std::string>>& value) {
  if (!value) return "None";
  std::string out = "Some({";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text; an empty one gives Some({}).
  for (const auto& [key, val] : *value) {
    if (!first) out += ", ";
    first = false;
    out += quoted_text(key);
    out += ": ";
    out += quoted_text(val);
  }
  out += "})";
  return out;
}

std::string optional_float(const std::optional<double>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  append_debug_float(out, *value);
  out += ')';
  return out;
}

std::string plain_number(double value) {
  // Fixed notation with the shortest digits that read back: never an exponent, even for 1e21 or 1e-7.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return shortest_text(value);
  // to_chars writes no terminating null, so r.ptr must mark the end.
  return std::string(buf, r.ptr);
}

}  // namespace ostrevan
