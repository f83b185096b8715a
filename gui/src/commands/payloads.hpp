#pragma once
// The payload records of the page boundary and their JSON text, members in the page's order.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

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
  // The `interface` table (fill sound and flash): sent only when one is on; a save without it keeps the
  // stored table.
  std::optional<InterfaceConfig> interface_settings;
  // save_config only (get_config never sends them; the page reads them with get_hotkeys): the whole hotkey
  // table as edited in the settings dialog. A save without them keeps the stored bindings.
  std::optional<std::vector<HotkeyBinding>> hotkeys;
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

// The hotkey table of a save, [{"key","action","quantity","price_offset"}, ...] (quantity and price_offset numbers,
// null or absent): the bindings, or the text of the first fault, "hotkeys[2]: key must be a non-empty text",
// "key Shift+X is bound twice (close_position and flatten_all)". A quantity must not be negative (0 means the
// order bar's quantity) and numbers must be finite. Actions are not checked: the page reports unknown ones.
boost::system::result<std::vector<HotkeyBinding>, std::string> hotkeys_from_json(const nlohmann::json& list);

// Reads a ConfigPayload from an argument object already checked by the command registry. A `safety` object
// is read key by key: a missing key keeps its default, null turns a limit off (and leaves a rate or time-out
// at its default). The numbers are not range-checked here: see safety_error.
ConfigPayload config_payload_from_json(const nlohmann::json& object);

// The new settings of a save from the page: broker and account from the payload, the terminal section at its
// defaults, the theme carried over, the hotkeys, the gates and the interface table from the payload or else
// the stored ones, no login name or password. The payload's hotkeys must have passed hotkeys_from_json.
Config config_from_payload(const ConfigPayload& payload, std::vector<HotkeyBinding> hotkeys,
                           std::optional<std::string> theme, SafetyConfig stored_safety = {},
                           InterfaceConfig stored_interface = {});

}  // namespace ostrevan
