#pragma once
// Installs the handlers of the connection and trading commands (connect, disconnect, refresh,
// switch_account, search_symbol, subscribe_quotes, place_order, cancel_order, close_position,
// close_symbol_position, and the ways out cancel_all, cancel_symbol, flatten_all) into a registry where the command surface has already declared them with their
// arguments. Call once at start-up, before the first page connects.
//
// The handlers share one session controller, created on the first command with the shell's state, runtime and
// event sink from the command's context (a process has exactly one of each).

#include <chrono>
#include <functional>

#include "commands/command_registry.hpp"
#include "session/session_controller.hpp"

namespace ostrevan {

// What the shell calls when its window has closed: the order journal gets its shutdown and is waited for up
// to `bound`, so the rows queued or being written are committed before the process ends. True when the
// journal finished (or none ever ran).
using SessionEnd = std::function<bool(std::chrono::milliseconds bound)>;

SessionEnd install_session_commands(CommandRegistry& registry, SessionOptions options = {});

}  // namespace ostrevan
