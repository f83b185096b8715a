#include "diag/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/utf8.hpp"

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
    return v != nullptr && is_valid_utf8(v);
#endif
  }();
  return enabled;
}

void debug_line(std::string_view tag, std::string_view message) noexcept {
  if (debug_enabled()) write_line(tag, message);
}

void diag_line(std::string_view tag, std::string_view message) noexcept { write_line(tag, message); }

}  // namespace ostrevan
