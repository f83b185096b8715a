#pragma once

#include <cstdint>
#include <optional>

namespace ostrevan {

struct CommandLine {
  bool debug = false;
  // Browser mode: the port asked for (0 = any free port); nothing = open the window.
  std::optional<std::uint16_t> serve_port;
};

// Parses the command line. Nothing when the process must end now: after --help (exit_status 0, help printed)
// or a usage error (exit_status 2, the parser's message printed).
std::optional<CommandLine> parse_command_line(int argc, char** argv, int& exit_status);

// Program entry: parses the command line, applies --debug, loads the settings and runs the shell until the
// window closes; the process then ends. Returns the exit status only when the shell never ran (0 after
// --help, 2 after a usage error, 1 when the window could not be built).
int run_program(int argc, char** argv);

}  // namespace ostrevan
