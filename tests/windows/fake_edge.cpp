// A stand-in for Edge's msedge.exe in the app-window test: writes its command line to the file named by
// OSTREVAN_FAKE_EDGE_LOG, loads the page it was given (--app=URL) and attaches to the bridge as the page would
// (its WebSocket), stays a moment, then goes: the window closing.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dxtrade/platform/http_agent.hpp"
#include "dxtrade/platform/ws_session.hpp"

namespace {

std::string narrow(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  const std::string command = narrow(::GetCommandLineW());
  if (const char* log = std::getenv("OSTREVAN_FAKE_EDGE_LOG"); log != nullptr) {
    if (std::FILE* f = std::fopen(log, "w")) {
      std::fputs(command.c_str(), f);
      std::fclose(f);
    }
  }
  const auto at = command.find("--app=\"");
  if (at == std::string::npos) return 3;
  const auto start = at + 7;
  const std::string url = command.substr(start, command.find('"', start) - start);  // http://127.0.0.1:P/<token>/
  const std::string origin = url.substr(0, url.find('/', 7));

  ostrevan::dxtrade::HttpAgent agent;
  auto page = agent.request("GET", url, {}, std::nullopt);
  if (!page || page->status != 200 || page->body.find("<html") == std::string::npos) return 4;
  auto ws = ostrevan::dxtrade::connect_websocket("ws" + url.substr(4) + "ws", "", origin, {});
  if (!ws) return 5;
  (*ws)->read(std::chrono::milliseconds(1500));
  (*ws)->close();
  return 0;
}
