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

// Trading gates that stop expensive mistakes. Every gate is off by default; a file without a `safety` table
// behaves exactly as one written before the table existed. Absent limits are off.
struct SafetyConfig {
  // Price-rule orders (hotkeys, closes priced from the quote) refuse a quote older than this; the quote line
  // turns to a warning colour past it. The shell refuses every priced order (a limit order, a priced close)
  // whose symbol's quote is older, delayed, or not yet received on this connection and account.
  std::optional<double> max_quote_age_s;
  // A trading hotkey first shows its order in the order bar; the same key again or Enter sends it.
  bool arm_then_send = false;
  double arm_timeout_s = 5.0;  // an armed order expires after this long
  // The top bar marks a live (not paper) account in a warning colour.
  bool live_account_banner = false;
  // Every order on a live account asks for a confirmation.
  bool confirm_live_orders = false;
  // Positive amount in the account's currency: once the day's realised plus open P&L falls to minus this,
  // opening orders are refused until the next New York trading day.
  std::optional<double> daily_loss_limit;
  // Orders above this quantity are refused.
  std::optional<double> max_order_quantity;
  // Orders whose value (quantity x the larger of the order's price and the side of the market it trades
  // against, x the contract's multiplier) exceeds this percentage of buying power are refused.
  std::optional<double> max_order_buying_power_percent;
  // Outbound requests are paced: TWS at most 50 messages per second, DXtrade trading requests at the rate
  // below; the excess waits in a queue shown on the status line.
  bool pace_requests = false;
  double dxtrade_requests_per_second = 5.0;
  // Limit orders priced further than this percentage from the quote's reference side (the ask for a buy, the
  // bid for a sell, else the last price) are refused.
  std::optional<double> max_price_deviation_percent;
  bool operator==(const SafetyConfig&) const = default;
};

// How the page tells the trader of a fill, beyond its text. Both off by default; a file without an
// `interface` table behaves as before the table existed.
struct InterfaceConfig {
  bool fill_sound = false;  // a short tone made by the page
  bool fill_flash = false;  // the order's row flashes briefly
  bool operator==(const InterfaceConfig&) const = default;
};

// How the program deals with a connection that drops by itself (the broker closed it, or the link went
// silent). Off by default: a dropped connection stays down until the trader connects again.
struct ConnectionConfig {
  // Connect again by itself, waiting 1 s, then 2, 4, 8 ... up to `reconnect_max_delay_s` between attempts,
  // until it succeeds or the trader cancels; the account shown before the drop is restored.
  bool auto_reconnect = false;
  double reconnect_max_delay_s = 30.0;
  bool operator==(const ConnectionConfig&) const = default;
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
  SafetyConfig safety;
  InterfaceConfig interface_settings;  // the `interface` table
  ConnectionConfig connection;
  bool operator==(const Config&) const = default;
};

// The first `safety` number that is not a positive finite number (a percentage also at most 1000), in the
// words the settings file's errors use without the place: "`safety.daily_loss_limit` must be a positive
// number, found -5.0". Nothing when every set number is valid. Pure; any thread.
std::optional<std::string> safety_error(const SafetyConfig& safety);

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
// 32 bits, a hotkey without `key` or `action`, a negative `refresh_ms`, a `safety` limit or rate that is not
// a positive number (a percentage also at most 1000).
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
