#include "diag/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace ostrevan {
namespace {

#ifdef _WIN32
// The wide environment is the real one on Windows: the narrow copy is in the ANSI code page, where a valid
// value such as "é" would not read as UTF-8. Valid text there is UTF-16 without an unpaired surrogate.
bool valid_utf16(const wchar_t* s) {
  for (; *s != L'\0'; ++s) {
    const auto unit = static_cast<char16_t>(*s);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const auto next = static_cast<char16_t>(s[1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++s;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}
#else
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid text.
    static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}
#endif

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::string_view tag, std::string_view message) noexcept {
  try {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    std::lock_guard lock(stderr_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A diagnostics line that cannot be built or written is lost; the caller goes on.
  }
}

}  // namespace

bool debug_enabled() noexcept {
  // A function-local static is initialised once under the language's own guard: concurrent first callers
  // wait for the one computation and all see the same value.
  static const bool enabled = [] {
#ifdef _WIN32
    const wchar_t* v = ::_wgetenv(L"OSTREVAN_DEBUG");
    return v != nullptr && valid_utf16(v);
#else
    const char* v = std::getenv("OSTREVAN_DEBUG");
    return v != nullptr && valid_utf8(v);
#endif
  }();
  return enabled;
}

void debug_line(std::string_view tag, std::string_view message) noexcept {
  if (debug_enabled()) write_line(tag, message);
}

void diag_line(std::string_view tag, std::string_view message) noexcept { write_line(tag, message); }

}  // namespace ostrevan
