/*
 * Sets the variable through POSIX setenv, replacing a value already there.
 */
#include "app/environment.hpp"

#include <cstdlib>

namespace ostrevan {

void set_process_environment(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace ostrevan
