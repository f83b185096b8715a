// Unicode upper-casing on Linux: GLib's case tables.
#include <glib.h>

#include <memory>

#include "session/session_text.hpp"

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
      if (upper)
        out += upper.get();
      else
        out.append(start, size);
    }
    i += size;
  }
  return out;
}

}  // namespace ostrevan
