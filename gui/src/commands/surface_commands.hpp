#pragma once
// The page's seventeen commands: their argument declarations, and the handlers of the settings commands,
// the hotkey list, the state query, the version query and the window close.
//
// The connection and trading commands (connect, disconnect, refresh, switch_account, search_symbol,
// subscribe_quotes, place_order, cancel_order, close_position, close_symbol_position) are declared with
// their arguments but answer "<name> is not available yet" until the session controller installs its
// handlers with CommandRegistry::set_handler.

#include "commands/command_registry.hpp"

namespace ostrevan {

void register_surface_commands(CommandRegistry& registry);

// The names of the ten commands whose handlers belong to the session controller.
const std::vector<std::string>& session_command_names();

}  // namespace ostrevan
