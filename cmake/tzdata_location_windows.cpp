// Where date's time-zone database is on Windows (there is no system copy of the IANA files there): the folder
// named by OSTREVAN_TZDATA, else the folder "tzdata" beside the running program. Set before main, so the first
// look-up of a zone, from whatever thread, finds it.
//
// date opens its files with narrow names, which Windows reads in the ANSI code page: a folder whose name that
// code page cannot spell is handed over by its short (8.3) name instead.
#include <windows.h>

#include <string>

#include <date/tz.h>

extern "C" {
// Referenced by the linker option of the date-tz target, so this file is part of every program that links it.
extern int ostrevan_tzdata_anchor;
int ostrevan_tzdata_anchor = 0;
}

namespace {

bool to_ansi(const std::wstring& wide, std::string& out) {
  if (wide.empty()) return false;
  BOOL lossy = FALSE;
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, &lossy);
  return !lossy;
}

std::wstring tzdata_folder() {
  if (const wchar_t* named = ::_wgetenv(L"OSTREVAN_TZDATA"); named != nullptr && *named != L'\0') return named;
  std::wstring exe(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (length == 0 || length >= exe.size()) return L"tzdata";
  exe.resize(length);
  const auto slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + L"tzdata";
}

const bool installed = [] {
  const std::wstring folder = tzdata_folder();
  std::string narrow;
  if (!to_ansi(folder, narrow)) {
    std::wstring short_name(32768, L'\0');
    const DWORD n = ::GetShortPathNameW(folder.c_str(), short_name.data(), static_cast<DWORD>(short_name.size()));
    if (n > 0 && n < short_name.size()) {
      short_name.resize(n);
      to_ansi(short_name, narrow);
    }
  }
  if (!narrow.empty()) date::set_install(narrow);
  return true;
}();

}  // namespace
