#pragma once

namespace ostrevan {

// Program entry: parses the command line, applies --debug, loads the settings and runs the shell until the
// window closes. Returns the process exit status (0 after --help, 2 after a usage error).
int run_program(int argc, char** argv);

}  // namespace ostrevan
