#pragma once
// The payload records of the page boundary and their JSON text, members in the page's order.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "model/records.hpp"

namespace ostrevan {

// Result of get_state: {"connected", "account", "state"}.
struct StatePayload {
  bool connected = false;
  std::optional<std::string> account;
  std::optional<AppState> state;
};

// Payload of "connection-status": {"connected", "account", "status"}.
struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> account;
  std::string status;  // "Connected" or "Disconnected"
};

// Result of search_symbol: {"symbol", "description", "borrow_status"}.
struct SymbolInfo {
  std::string symbol;
  std::string description;
  std::optional<std::string> borrow_status;  // "ETB", "HTB" or null
};

// What get_config sends in `password` when a password is stored: the stored one never goes to the page (any
// page holding the browser-mode token could read it). save_config given this text back keeps the stored
// password; any other text replaces it.
inline constexpr std::string_view kStoredPasswordPlaceholder =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // twelve U+2022

// Result of get_config, argument of save_config.
struct ConfigPayload {
  std::string broker_type = "dxtrade";
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
  // The trading gates. get_config sends them only when one is set (the payload keeps its old form
  // otherwise); a save without them keeps the stored table.
  std::optional<SafetyConfig> safety;
};

std::string to_json_text(const StatePayload& p);
std::string to_json_text(const ConnectionStatusPayload& p);
// "state-update" payload: {"state": <AppState>}.
std::string state_update_payload_json(const AppState& state);
std::string to_json_text(const SymbolInfo& p);
std::string to_json_text(const ConfigPayload& p);
// The hotkey list as sent: [{"key","action","quantity","price_offset"}, ...], absent values as null.
std::string hotkeys_json(const std::vector<HotkeyBinding>& hotkeys);

// The settings as the page sees them (defaults when none are loaded), with the two credential texts.
ConfigPayload config_payload_from(const std::optional<Config>& config, std::string username, std::string password);

// Reads a ConfigPayload from an argument object already checked by the command registry. A `safety` object
// is read key by key: a missing key keeps its default, null turns a limit off (and leaves a rate or time-out
// at its default). The numbers are not range-checked here: see safety_error.
ConfigPayload config_payload_from_json(const nlohmann::json& object);

// The new settings of a save from the page: broker and account from the payload, the terminal section at its
// defaults, hotkeys and theme carried over, the gates from the payload or else `stored_safety`, no login
// name or password.
Config config_from_payload(const ConfigPayload& payload, std::vector<HotkeyBinding> hotkeys,
                           std::optional<std::string> theme, SafetyConfig stored_safety = {});

}  // namespace ostrevan
