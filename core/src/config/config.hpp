#pragma once
// The settings file: records, locate, load, save, default hotkeys.
//
// Every error is a text (shown to the user after "config error: "). Functions are safe to call from any
// thread; they share no state except the file itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace ostrevan {

struct ConfigError {
  std::string text;
};
// Called by ConfigResult::value() on an error: throws std::runtime_error carrying the text.
[[noreturn]] void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc);

// Note: a ConfigError can be built from a text, so a ConfigResult<std::string> (or <path>) cannot take a
// plain `return text;`: write `return ConfigResult<std::string>(boost::system::in_place_value, text);`.
template <class T>
using ConfigResult = boost::system::result<T, ConfigError>;

enum class BrokerType { dxtrade, ibkr };

struct BrokerConfig {
  BrokerType broker_type = BrokerType::dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // Read only to move them into the credential store; never written, always absent after a load.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;
  bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;
  bool operator==(const HotkeyBinding&) const = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;
  bool operator==(const Config&) const = default;
};

// The six bindings used when the file has no `hotkeys` key, as a fresh list.
std::vector<HotkeyBinding> default_hotkeys();

// Full path of "config.toml": <settings folder>/ostrevan/config.toml, where the settings folder is APPDATA
// when set, otherwise XDG_CONFIG_HOME (when absolute), otherwise $HOME/.config (Windows: APPDATA only); an
// empty value or one that is not valid text counts as unset. "Cannot determine APPDATA directory" when none
// of them gives a folder.
ConfigResult<std::filesystem::path> locate_config();

// Loads the settings from the located path (load_config) or from `path` (load_config_from). Errors:
// "Cannot determine APPDATA directory"; "Config file not found: <path>. Copy config.example.toml to <path>";
// "Failed to read <path>: <system text>"; "Failed to parse <path>: <what and where>" for malformed TOML,
// a wrong value type, a missing `broker` table or `base_url`, an unknown `broker_type`, a `client_id` outside
// 32 bits, a hotkey without `key` or `action`, a negative `refresh_ms`.
// A login name and password both present and non-empty in the file are moved to the credential store and
// the file is rewritten without them (failures of that step are ignored). The returned settings never hold
// `broker.username` / `broker.password`. Blocks on the file and, when cleaning, on the credential store.
ConfigResult<Config> load_config();
ConfigResult<Config> load_config_from(const std::filesystem::path& path);

// Writes the whole file; no path means the located one. The file is replaced atomically (a temporary file
// beside it, flushed, then renamed over), so on any failure the old file is left as it was. Errors:
// "Cannot determine APPDATA directory"; "Failed to create config directory <dir>: <system text>";
// "Failed to serialize config: <text>" (a text that is not valid UTF-8, say); "Failed to write <path>:
// <system text>". `broker.username` / `broker.password` are never written. Concurrent saves to one path
// leave the file whole with one of them.
ConfigResult<void> save_config(const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace ostrevan
