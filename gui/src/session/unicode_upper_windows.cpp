// Unicode upper-casing on Windows: the system's invariant case tables (the same for every user locale, so
// "ibm" is "IBM" under a Turkish one too). They map one UTF-16 unit to one; the sharp s, the one expanding
// mapping a symbol or a status is likely to hold, becomes "SS" here as it does on Linux. Invalid UTF-8 turns
// into U+FFFD on the way in.
#include <windows.h>

#include <string>

#include "session/session_text.hpp"

namespace ostrevan {

std::string unicode_upper(std::string_view text) {
  if (text.empty()) return {};
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_size <= 0) return std::string(text);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_size);
  std::wstring expanded;
  expanded.reserve(wide.size());
  for (const wchar_t c : wide) {
    if (c == L'\u00DF') {
      expanded += L"SS";
    } else {
      expanded += c;
    }
  }
  std::wstring upper(expanded.size(), L'\0');
  const int mapped =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, expanded.data(), static_cast<int>(expanded.size()),
                      upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (mapped <= 0)
    upper = expanded;
  else
    upper.resize(static_cast<std::size_t>(mapped));
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, upper.data(), static_cast<int>(upper.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string(text);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, upper.data(), static_cast<int>(upper.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace ostrevan
