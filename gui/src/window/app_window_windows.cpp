// The window on Windows: browser mode shown in an app window of the trader's browser. The shell serves the
// page on 127.0.0.1 (window/browser_window.cpp) and opens it with Edge's --app window when Edge is installed
// (a profile of its own, so the window is a browser process of ours), otherwise in the default browser
// through the shell. The program stays in the console it was started from and prints the address there too.
//
// The session ends, as when the native window closes, when
//  - the Edge process we started has ended and no page is connected (its window was closed), or
//  - a page had been connected and none has been for `page_gone_grace` (the default browser's tab was
//    closed; a reload or a dropped link reconnects well within it), or
//  - Ctrl-C, Ctrl-Break, the console window closing, log-off or shut-down.
// Edge and everything it started end with the program (a job object that kills on close).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/bridge_hub.hpp"
#include "diag/diag.hpp"
#include "window/window_shell.hpp"

namespace ostrevan {

namespace {

constexpr auto page_gone_grace = std::chrono::seconds(10);
constexpr auto watch_period = std::chrono::milliseconds(200);

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

bool file_exists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring environment(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? std::wstring(value) : std::wstring();
}

// Edge's msedge.exe: where its installer registers it (App Paths, per user then per machine), else its usual
// folders.
std::optional<std::wstring> find_edge() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2] = {0};
    DWORD size = sizeof value;
    if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
      std::wstring path(value);
      if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
      if (file_exists(path)) return path;
    }
  }
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const std::wstring folder = environment(base);
    if (folder.empty()) continue;
    const std::wstring path = folder + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (file_exists(path)) return path;
  }
  return std::nullopt;
}

// The profile folder of the app window: %LOCALAPPDATA%\ostrevan\browser.
std::wstring edge_profile() {
  std::wstring base = environment(L"LOCALAPPDATA");
  if (base.empty()) {
    wchar_t* known = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK) base = known;
    if (known != nullptr) ::CoTaskMemFree(known);
  }
  if (base.empty()) return {};
  const std::wstring folder = base + L"\\ostrevan";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder + L"\\browser";
}

// One argument, quoted by the rules the C runtime's command-line parser undoes.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// The one window of the process, for the console's handler.
std::atomic<class AppWindow*> console_owner{nullptr};

class AppWindow final : public WindowShell {
 public:
  AppWindow(WindowSettings settings, BridgeHub& hub) : WindowShell(settings, hub) {
    server_ = make_browser_window(std::move(settings), hub, 0, [this](const std::string& address) { opened(address); });
  }

  ~AppWindow() override {
    stop_watch();
    if (job_ != nullptr) ::CloseHandle(job_);  // ends the browser we started, if it still runs
    if (edge_process_ != nullptr) ::CloseHandle(edge_process_);
    AppWindow* self = this;
    console_owner.compare_exchange_strong(self, nullptr);
  }

  // The console's handler: every event asks the window to close. For the console closing, log-off and
  // shut-down the system ends the process when the handler returns, so it waits for the session's end (the
  // main thread ends the process) for the few seconds Windows allows.
  static BOOL WINAPI on_console_event(DWORD event) {
    AppWindow* self = console_owner.load();
    if (self == nullptr) return FALSE;
    diag_line("window", event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT
                            ? "interrupted: ending the session"
                            : "the console is closing: ending the session");
    (void)self->close();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(4500);
    return TRUE;
  }

 protected:
  ShellResult create_impl() override {
    if (auto created = server_->create(); !created) return created;
    AppWindow* none = nullptr;
    if (console_owner.compare_exchange_strong(none, this)) ::SetConsoleCtrlHandler(&AppWindow::on_console_event, TRUE);
    return {};
  }

  int run_impl() override {
    watcher_ = std::thread([this] { watch(); });
    const int status = server_->run();
    stop_watch();
    return status;
  }

  void set_title_impl(const std::string&) override {
    // The page's own <title> names the browser's window.
  }

  ShellResult close_impl() override { return server_->close(); }

 private:
  // The server is listening: print the address and open it.
  void opened(const std::string& address) {
    std::cout << address << std::endl;
    if (const auto edge = find_edge()) {
      if (start_edge(*edge, address)) return;
    }
    const std::wstring url = widen(address);
    const auto rc =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
      diag_line("window", "could not open the default browser (error " + std::to_string(rc) +
                              "): open the address above in a browser");
    } else {
      diag_line("window", "opened the page in the default browser; closing its tab ends the session");
    }
  }

  bool start_edge(const std::wstring& edge, const std::string& address) {
    std::wstring command = quoted(edge) + L" --app=" + quoted(widen(address)) + L" --no-first-run" +
                           L" --no-default-browser-check --window-size=" + std::to_wstring(settings().width) + L"," +
                           std::to_wstring(settings().height);
    if (const std::wstring profile = edge_profile(); !profile.empty())
      command += L" --user-data-dir=" + quoted(profile);
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    if (job_ != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(edge.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &process)) {
      diag_line("window", "could not start " + narrow(edge) + " (error " + std::to_string(::GetLastError()) + ")");
      return false;
    }
    if (job_ != nullptr) ::AssignProcessToJobObject(job_, process.hProcess);
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    {
      std::lock_guard lock(mutex_);
      edge_process_ = process.hProcess;
    }
    diag_line("window", "opened the page in an Edge app window");
    return true;
  }

  // Every `watch_period`: has the page's window gone?
  void watch() {
    bool had_page = false;
    bool edge_gone = false;
    bool edge_handed_over = false;  // ended before any page connected: a running Edge of the profile shows it
    std::optional<std::chrono::steady_clock::time_point> empty_since;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      watch_wake_.wait_for(lock, watch_period);
      if (stopping_) break;
      const bool pages = hub().page_count() > 0;
      const auto now = std::chrono::steady_clock::now();
      had_page = had_page || pages;
      if (pages) {
        empty_since.reset();
      } else if (!empty_since) {
        empty_since = now;
      }
      if (!edge_gone && edge_process_ != nullptr && ::WaitForSingleObject(edge_process_, 0) == WAIT_OBJECT_0) {
        edge_gone = true;
        edge_handed_over = !had_page;
      }
      // Our Edge process ended with its window; after a hand-over, the page's own coming and going decides.
      const bool window_closed = edge_gone && !edge_handed_over && !pages;
      const bool page_gone = had_page && empty_since && now - *empty_since >= page_gone_grace;
      if (window_closed || page_gone) {
        lock.unlock();
        diag_line("window", "the page's window was closed: ending the session");
        (void)server_->close();
        return;
      }
    }
  }

  void stop_watch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  }

  std::unique_ptr<WindowShell> server_;
  std::thread watcher_;
  std::mutex mutex_;
  std::condition_variable watch_wake_;
  bool stopping_ = false;
  HANDLE edge_process_ = nullptr;
  HANDLE job_ = nullptr;
};

}  // namespace

bool native_window_possible() { return true; }

std::unique_ptr<WindowShell> make_native_window(WindowSettings settings, BridgeHub& hub) {
  return std::make_unique<AppWindow>(std::move(settings), hub);
}

}  // namespace ostrevan
