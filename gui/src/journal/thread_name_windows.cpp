/*
 * Names a thread on Windows by widening the name and passing it to SetThreadDescription, if the
 * system has it.
 */
#include "journal/thread_name.hpp"

#include <windows.h>
#include <pthread.h>

#include <string>

namespace ostrevan::journal {

void set_thread_name(std::thread& thread, const char* name) noexcept {
  // SetThreadDescription is looked up, not linked: Windows before 10 (1607) has none.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  std::wstring wide;
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (const char* p = name; *p != '\0'; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  // The native handle is a pthread_t here, while SetThreadDescription needs the Windows HANDLE
  // behind it.
  const HANDLE handle = pthread_gethandle(thread.native_handle());
  if (handle != nullptr) (void)set(handle, wide.c_str());
}

}  // namespace ostrevan::journal
