#include "app/startup.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "app/environment.hpp"
#include "session/shell_state.hpp"
#include "bridge/bridge_hub.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "config/config.hpp"
#include "diag/diag.hpp"
#include "diag/version.hpp"
#include "runtime/runtime.hpp"
#include "session/session_commands.hpp"
#include "window/window_shell.hpp"

namespace ostrevan {

namespace {

// CLI11 lets a flag take "--debug=true"; the program's flags take no value at all.
bool has_flag_value(int argc, char** argv, const char* flag) {
  const std::size_t n = std::strlen(flag);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strncmp(argv[i], flag, n) == 0 && argv[i][n] == '=') return true;
  }
  return false;
}

}  // namespace

std::optional<CommandLine> parse_command_line(int argc, char** argv, int& exit_status) {
  CLI::App app{"Corvantis Trader GUI", "ostrevan-gui"};
  CommandLine line;
  app.add_flag("-d,--debug", line.debug, "Enable debug logging to stderr")->disable_flag_override();
  int port = 0;
  auto* serve = app.add_option("--serve", port,
                               "Open no window: serve the page to a web browser on 127.0.0.1 at PORT (a free port "
                               "when omitted) and print the address to open, with its access token")
                    ->expected(0, 1)
                    ->check(CLI::Range(1, 65535))
                    ->type_name("[=PORT]");
  try {
    if (has_flag_value(argc, argv, "--debug")) throw CLI::ArgumentMismatch::FlagOverride("debug");
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    exit_status = app.exit(e) == 0 ? 0 : 2;
    return std::nullopt;
  }
  if (serve->count() > 0) line.serve_port = static_cast<std::uint16_t>(port);
  return line;
}

int run_program(int argc, char** argv) {
  // 1. The command line; nothing has started yet when it ends the process.
  int exit_status = 0;
  const auto line = parse_command_line(argc, argv, exit_status);
  if (!line) return exit_status;

  // 2. Before anything can ask debug_enabled().
  if (line->debug) set_process_environment("OSTREVAN_DEBUG", "1");

  // 3. Silent on failure: the page then shows the defaults and connect says what is missing.
  std::optional<Config> loaded;
  if (auto config = load_config()) loaded = std::move(*config);

  // 4. The shell: commands, bridge, window.
  ShellState state(std::move(loaded));
  Runtime runtime;
  CommandRegistry registry;
  register_surface_commands(registry);
  const SessionEnd end_session = install_session_commands(registry);
  BridgeHub hub(registry, runtime);
  ShellContext context{state, hub, runtime, {}};
  hub.bind(context);

  WindowSettings settings;
  std::unique_ptr<WindowShell> window;
  if (!line->serve_port && !native_window_possible()) {
    diag_line("shell", "no display (DISPLAY and WAYLAND_DISPLAY are unset): serving the page to a web browser instead");
  }
  if (line->serve_port || !native_window_possible()) {
    // The address is the first line on standard output, flushed at once: whoever started us waits for it.
    window = make_browser_window(settings, hub, line->serve_port.value_or(0),
                                 [](const std::string& address) { std::cout << address << std::endl; });
  } else {
    window = make_native_window(settings, hub);
  }
  if (auto created = window->create(); !created) {
    diag_line("shell", created.error().text);
    return 1;
  }
  context.close_window = [w = window.get()] { return w->close(); };

  // 5b. The title; a failure is ignored.
  window->set_title(std::string("ostrevan v") + version_text());

  // 6. Until the window closes. The process ends here without waiting for workers or connections: a
  // blocked broker call must not keep a closed window's process alive. Only the order journal is waited for,
  // a few seconds at most, so the rows it was given (and a batch it is writing) reach the disk.
  const int status = window->run();
  if (!end_session(std::chrono::seconds(3))) diag_line("shell", "the order journal did not finish in time");
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrevan
