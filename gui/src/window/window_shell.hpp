#pragma once
// The window shell: one window showing the embedded page with the script bridge (bridge/bridge_hub.hpp).
//
// One non-virtual interface; each platform's backend lives in its own file (*_linux.cpp, *_windows.cpp) and
// overrides only the protected *_impl hooks. A second backend, browser mode, opens no window and serves the
// same page and bridge to a web browser on the loopback interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "commands/command_types.hpp"

namespace ostrevan {

class BridgeHub;

// The fixed settings handed to the shell at start-up.
struct WindowSettings {
  std::string label = "main";
  std::string title = "ostrevan";
  std::string start_page = "index.html";
  std::string app_id = "com.corvantis.ostrevan";
  int width = 1000;
  int height = 620;
  int min_width = 900;
  int min_height = 500;
  bool resizable = true;
};

using ShellResult = boost::system::result<void, CommandError>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Builds the window (browser mode: binds the listening socket). Main thread, once, before run().
  ShellResult create() { return create_impl(); }
  // Runs the event loop until the window is closed; returns the process exit status. Main thread.
  int run() { return run_impl(); }
  // Any thread; the change is carried out on the event loop's thread. Failures are ignored.
  void set_title(const std::string& title) { set_title_impl(title); }
  // Any thread: asks the event loop to close the window, which ends run(). Error: the shell's text.
  ShellResult close() { return close_impl(); }

  const WindowSettings& settings() const noexcept { return settings_; }

 protected:
  WindowShell(WindowSettings settings, BridgeHub& hub) : settings_(std::move(settings)), hub_(hub) {}
  BridgeHub& hub() noexcept { return hub_; }

  virtual ShellResult create_impl() = 0;
  virtual int run_impl() = 0;
  virtual void set_title_impl(const std::string& title) = 0;
  virtual ShellResult close_impl() = 0;

 private:
  WindowSettings settings_;
  BridgeHub& hub_;
};

// True when the platform can show a window at all (on Linux: DISPLAY or WAYLAND_DISPLAY is set).
bool native_window_possible();

// The platform's window with its web view (WebKitGTK on Linux).
std::unique_ptr<WindowShell> make_native_window(WindowSettings settings, BridgeHub& hub);

// Browser mode: serves the page on 127.0.0.1:`port` (0: a free port). run() first calls `announce` with the
// address to open, which carries the access token ("http://127.0.0.1:PORT/<token>/"), then serves.
std::unique_ptr<WindowShell> make_browser_window(WindowSettings settings, BridgeHub& hub, std::uint16_t port,
                                                 std::function<void(const std::string& address)> announce);

}  // namespace ostrevan
