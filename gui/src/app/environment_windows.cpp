#include "app/environment.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace ostrevan {

namespace {

std::wstring widen(const char* text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace

// Both the C runtime's copy (which _wgetenv reads) and the process environment block (which child processes
// inherit).
void set_process_environment(const char* name, const char* value) {
  const std::wstring n = widen(name), v = widen(value);
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
}

}  // namespace ostrevan
