#pragma once
// Names a thread for the operating system's tools (process listings, debuggers, crash reports).

#include <thread>

namespace ostrevan::journal {

// Gives `thread` the name `name` (at most 15 characters on Linux). A failure is ignored: the name is only a
// help for people looking at the process. Call from the thread that owns `thread`, before it is detached.
void set_thread_name(std::thread& thread, const char* name) noexcept;

}  // namespace ostrevan::journal
