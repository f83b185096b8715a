#pragma once
// Setting a variable in the process's own environment (where every component reads it). Main thread, before
// other threads start.

namespace ostrevan {

void set_process_environment(const char* name, const char* value);

}  // namespace ostrevan
