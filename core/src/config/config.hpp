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
[[noreturn]] void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc);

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
// when set, otherwise XDG_CONFIG_HOME, otherwise $HOME/.config. "Cannot determine APPDATA directory" when
// none of them gives a folder.
ConfigResult<std::filesystem::path> locate_config();

// Loads the settings (and moves a login name and password found in the file to the credential store).
ConfigResult<Config> load_config();
ConfigResult<Config> load_config_from(const std::filesystem::path& path);

// Writes the whole file (atomically: a temporary file beside it, then renamed over). No path: the located one.
ConfigResult<void> save_config(const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace ostrevan
