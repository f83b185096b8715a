#include "session/session_text.hpp"

#include <glib.h>

#include <charconv>
#include <cstdio>
#include <system_error>
#include <memory>

#include "util/number_text.hpp"

namespace ostrevan {

std::string unicode_upper(std::string_view text) {
  const auto length = static_cast<gssize>(text.size());
  std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, &g_free);
  std::string_view source = text;
  if (!g_utf8_validate(text.data(), length, nullptr)) {
    valid.reset(g_utf8_make_valid(text.data(), length));
    source = valid.get();
  }
  // g_utf8_strup follows the process locale (set by the toolkit at start-up): under a Turkish locale "i" would
  // become "İ" and the symbol would match nothing. The default Unicode mapping is used instead: every
  // character on its own (the default upper-case mapping depends on no context), with the two characters
  // whose mapping the locale changes ("i", and the combining dot above that Lithuanian drops) mapped here.
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size();) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    const gchar* start = source.data() + i;
    const gchar* next = g_utf8_next_char(start);
    const auto size = static_cast<std::size_t>(next - start);
    if (g_utf8_get_char(start) == 0x0307) {
      out.append(start, size);
    } else {
      std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(start, static_cast<gssize>(size)), &g_free);
      if (upper) out += upper.get();
      else out.append(start, size);
    }
    i += size;
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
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
  return std::string(buf, r.ptr);
}

}  // namespace ostrevan
