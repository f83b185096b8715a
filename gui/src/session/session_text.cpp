#include "session/session_text.hpp"

#include <glib.h>

#include <cstdio>
#include <memory>

#include "util/number_text.hpp"

namespace ostrevan {

std::string unicode_upper(std::string_view text) {
  const auto length = static_cast<gssize>(text.size());
  std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, &g_free);
  const gchar* source = text.data();
  if (!g_utf8_validate(text.data(), length, nullptr)) {
    valid.reset(g_utf8_make_valid(text.data(), length));
    source = valid.get();
  }
  // A string_view need not be terminated, so the length is passed for the caller's bytes.
  std::unique_ptr<gchar, decltype(&g_free)> upper(
      g_utf8_strup(source, source == text.data() ? length : -1), &g_free);
  if (!upper) return std::string(text);
  return std::string(upper.get());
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

std::string plain_number(double value) { return shortest_text(value); }

}  // namespace ostrevan
