#include "app/startup.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "diag/version.hpp"

namespace ostrevan {

int run_program(int argc, char** argv) {
  CLI::App app{"Corvantis Trader GUI", "ostrevan-gui"};
  bool debug = false;
  app.add_flag("-d,--debug", debug, "Enable debug logging to stderr");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  if (debug) ::setenv("OSTREVAN_DEBUG", "1", 1);
  std::cout << "ostrevan v" << version_text() << '\n';
  return 0;
}

}  // namespace ostrevan
