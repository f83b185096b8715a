#pragma once
// Helpers of the WinHTTP backends (http_agent_windows.cpp, ws_session_windows.cpp): text conversions, owned
// handles, the texts of WinHTTP's errors, the proxy rule. Windows only.

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <string_view>

namespace ostrevan::dxtrade::winhttp {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

struct HandleCloser {
  void operator()(HINTERNET h) const noexcept {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The system's description of a WinHTTP (or Windows) error code, with the code: "The operation timed out
// (WinHTTP error 12002)".
std::string error_text(DWORD code);

// A session: the system's proxy settings where Windows has them (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, else
// the configured WinHTTP proxy), never the environment's. `agent` empty: no User-Agent header.
Handle open_session(std::string_view agent);

// Loopback addresses never go through a proxy; WinHTTP's cookie engine and its redirects are off (the agent
// keeps its own cookies and follows redirects hop by hop itself).
void prepare_request(HINTERNET request, bool loopback);

}  // namespace ostrevan::dxtrade::winhttp
