#pragma once
// Setting and removing environment variables in a test process, on Linux and on Windows (where the C runtime
// has no setenv). The one place of the tests that knows the difference.

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrevan::test {

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// True when the test runs on wine rather than on Windows itself (wine's ntdll says its version).
inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace ostrevan::test
