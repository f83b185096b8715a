/*
 * Turns a TOML settings file into a Config and a Config back into TOML text. Loading checks that
 * the file exists and is UTF-8, parses it and passes the root table to read_config, whose helpers
 * throw SchemaError; load_config_from and save_config catch that and return it as a ConfigResult
 * error. Saving builds the whole text in memory through render_config before touching the target
 * file. The safety reader, writer and range check walk the same kSafetyFields table, so they agree
 * on keys and limits. Loading can also write: a login pair found in the file goes to
 * save_credentials, and the file is then saved without it.
 */
#include "config/config.hpp"

#include <toml++/toml.h>

#include <boost/throw_exception.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "config/config_platform.hpp"
#include "config/safety_fields.hpp"
#include "util/utf8.hpp"
#include "credentials/credential_store.hpp"

namespace ostrevan {
namespace fs = std::filesystem;

// Boost.System finds this hook by argument-dependent lookup when value() is called on a result
// holding an error, so it must stay in the namespace of ConfigError. It turns the error text into
// a std::runtime_error carrying the caller's location.
void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text), loc);
}

namespace {

constexpr const char* kNoFolderText = "Cannot determine APPDATA directory";

ConfigError make_error(std::string text) { return ConfigError{std::move(text)}; }

// Gives the path as UTF-8 bytes for use in messages. u8string() returns char8_t text, which does
// not convert to std::string, so the bytes are copied one by one; path.string() would use the
// narrow system encoding on Windows.
std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------------------
// Reading

// A fault in the file's contents. Thrown only inside the reader below and turned into the parse error at
// its boundary, so that every check can say what and where in one line.
struct SchemaError {
  std::string text;
};

std::string where(const toml::source_position& begin) {
  if (begin.line == 0) return {};
  return " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
}

std::string where(const toml::node& node) { return where(node.source().begin); }

// The article is part of each name so that wrong_type can place it straight after "found", as in
// "found an integer".
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Builds the full key name for messages: "tui" and "refresh_ms" give "tui.refresh_ms", while an
// empty prefix marks a key of the root table and adds no dot.
std::string dotted(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string name(prefix);
  name += '.';
  name += key;
  return name;
}

// Being noreturn lets a getter end with this call and have no return statement after it, as
// get_number does.
[[noreturn]] void wrong_type(const toml::node& node, const std::string& name, std::string_view expected) {
  throw SchemaError{"`" + name + "` must be " + std::string(expected) + ", found " + std::string(type_name(node)) +
                    where(node)};
}

// An absent table gives null, which callers treat as "keep the defaults" or, for broker, as an
// error; a key of another type throws. The pointer refers into the parsed tree and is valid only
// while the root table lives.
const toml::table* get_table(const toml::table& parent, std::string_view key, std::string_view prefix) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) wrong_type(*node, dotted(prefix, key), "a table");
  return node->as_table();
}

// The getters share one contract: an absent key gives nullopt, so the caller picks the default,
// and a present key of the wrong type throws instead of being ignored. The string is copied out of
// the tree.
std::optional<std::string> get_string(const toml::table& parent, std::string_view key, std::string_view prefix) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_string()) wrong_type(*node, dotted(prefix, key), "a string");
  return node->as_string()->get();
}

// The caller supplies the expected wording because the allowed range differs by key. This function
// checks the type alone; the caller must check the range before narrowing the 64-bit value.
std::optional<std::int64_t> get_integer(const toml::table& parent, std::string_view key, std::string_view prefix,
                                        std::string_view expected) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_integer()) wrong_type(*node, dotted(prefix, key), expected);
  return node->as_integer()->get();
}

// A number: a TOML float, or an integer taken as its floating-point value.
std::optional<double> get_number(const toml::table& parent, std::string_view key, std::string_view prefix) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return std::nullopt;
  if (node->is_floating_point()) return node->as_floating_point()->get();
  // Lets a user write 1 where 1.0 is meant. Integers beyond 2^53 may be rounded to the nearest
  // double.
  if (node->is_integer()) return static_cast<double>(node->as_integer()->get());
  wrong_type(*node, dotted(prefix, key), "a number");
}

std::optional<bool> get_bool(const toml::table& parent, std::string_view key, std::string_view prefix) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_boolean()) wrong_type(*node, dotted(prefix, key), "a boolean");
  return node->as_boolean()->get();
}

BrokerConfig read_broker(const toml::table& table) {
  BrokerConfig broker;
  // An absent broker_type leaves the default of BrokerConfig in place. The match is exact and
  // case-sensitive, so "IBKR" is rejected.
  if (auto type = get_string(table, "broker_type", "broker")) {
    if (*type == "dxtrade") {
      broker.broker_type = BrokerType::dxtrade;
    } else if (*type == "ibkr") {
      broker.broker_type = BrokerType::ibkr;
    } else {
      // Dereferencing the second lookup is fine because get_string has just found this key; the
      // other range errors in these readers rely on the same fact.
      throw SchemaError{"`broker.broker_type` must be \"dxtrade\" or \"ibkr\", found \"" + *type + "\"" +
                        where(*table.get("broker_type"))};
    }
  }
  auto base_url = get_string(table, "base_url", "broker");
  // base_url is the one required key in this table. With no node to point at, the error gives the
  // position of the table itself.
  if (!base_url) throw SchemaError{"missing key `broker.base_url` in table `broker`" + where(table)};
  broker.base_url = std::move(*base_url);
  broker.gateway_address = get_string(table, "gateway_address", "broker");
  if (auto id = get_integer(table, "client_id", "broker", "a 32-bit integer")) {
    // The range is tested on the 64-bit value before the cast. 3000000000, for example, is
    // reported as it was written instead of wrapping to a negative id.
    if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
      throw SchemaError{"`broker.client_id` must be a 32-bit integer, found " + std::to_string(*id) +
                        where(*table.get("client_id"))};
    broker.client_id = static_cast<std::int32_t>(*id);
  }
  broker.username = get_string(table, "username", "broker");
  broker.password = get_string(table, "password", "broker");
  return broker;
}

AccountConfig read_account(const toml::table& table) {
  AccountConfig account;
  account.id = get_string(table, "id", "account");
  // An absent key counts as false, so live accounts must be allowed explicitly in the file.
  account.allow_live = get_bool(table, "allow_live", "account").value_or(false);
  return account;
}

TuiConfig read_tui(const toml::table& table) {
  TuiConfig tui;
  if (auto refresh = get_integer(table, "refresh_ms", "tui", "a non-negative integer")) {
    // Must come before the cast to unsigned, where -1 would become 18446744073709551615. When the
    // key is absent, refresh_ms keeps the default of TuiConfig.
    if (*refresh < 0)
      throw SchemaError{"`tui.refresh_ms` must not be negative, found " + std::to_string(*refresh) +
                        where(*table.get("refresh_ms"))};
    tui.refresh_ms = static_cast<std::uint64_t>(*refresh);
  }
  tui.debug_log = get_string(table, "debug_log", "tui");
  return tui;
}

// Shortest text that reads back as the same double, in TOML's float syntax. Not the TOML library's own
// float output: the packaged build prints 17 significant digits (0.05 becomes 0.050000000000000003).
std::string float_text(double value) {
  // to_chars may give forms such as "-nan" or "nan(ind)", so the special values are spelled out
  // here in the words TOML accepts.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest form of a double takes at most 24 characters, so 64 is ample and the error code
  // of to_chars needs no check.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Without a point or an exponent TOML would read the text as an integer. 2 becomes "2.0", while
  // 1e+20 already counts as a float and stays as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// What is wrong with a `safety` number, or nothing when it is a positive finite number (no larger than
// `at_most` when that is set).
std::optional<std::string> positive_error(std::string_view key, double value, double at_most = 0) {
  // An at_most of 0 means no upper limit. The limit itself is allowed: with at_most 5, the value 5
  // passes and 7.5 gives "must be a positive number no larger than 5.0, found 7.5".
  const bool too_big = at_most > 0 && value > at_most;
  if (std::isfinite(value) && value > 0 && !too_big) return std::nullopt;
  std::string expected = "a positive number";
  if (at_most > 0) expected += " no larger than " + float_text(at_most);
  return "`safety." + std::string(key) + "` must be " + expected + ", found " + float_text(value);
}

// A positive finite number, or nothing when the key is absent.
std::optional<double> get_positive(const toml::table& table, std::string_view key, double at_most = 0) {
  auto value = get_number(table, key, "safety");
  if (!value) return std::nullopt;
  // positive_error knows no file position, so it is added here; safety_error uses the same text
  // without one.
  if (auto error = positive_error(key, *value, at_most)) throw SchemaError{*error + where(*table.get(key))};
  return value;
}

SafetyConfig read_safety(const toml::table& table) {
  SafetyConfig safety;
  for (const SafetyField& field : kSafetyFields) {
    // A field's member is a variant of member pointers, and the bool alternative marks an on/off
    // key. Other fields are read as numbers.
    if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
      // flag points to a member pointer, so the expression dereferences it once to get the member
      // pointer and then applies that to safety.
      safety.** flag = get_bool(table, field.key, "safety").value_or(false);
    } else {
      // An absent number is passed on as nullopt, so "not set" remains distinct from any value;
      // zero in the file is an error, not a way to switch a limit off.
      set_safety_number(safety, field, get_positive(table, field.key, field.at_most));
    }
  }
  return safety;
}

ConnectionConfig read_connection(const toml::table& table) {
  ConnectionConfig connection;
  connection.auto_reconnect = get_bool(table, "auto_reconnect", "connection").value_or(false);
  if (auto delay = get_number(table, "reconnect_max_delay_s", "connection")) {
    // isfinite is tested first because NaN compares false with both bounds and would otherwise
    // slip through. Both ends are allowed, so 1 and 3600 pass while 0.5 fails.
    if (!std::isfinite(*delay) || *delay < 1 || *delay > 3600) {
      throw SchemaError{"`connection.reconnect_max_delay_s` must be a number from 1 to 3600, found " +
                        float_text(*delay) + where(*table.get("reconnect_max_delay_s"))};
    }
    connection.reconnect_max_delay_s = *delay;
  }
  return connection;
}

// Takes the node rather than a table because hotkeys is an array. Both [[hotkeys]] tables and an
// inline array of tables arrive here in that form, and an empty array gives an empty list.
std::vector<HotkeyBinding> read_hotkeys(const toml::node& node) {
  if (!node.is_array()) wrong_type(node, "hotkeys", "an array of tables");
  std::vector<HotkeyBinding> hotkeys;
  const toml::array& array = *node.as_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The zero-based index becomes the prefix for the getters, so a fault in the second entry is
    // reported as, for example, "hotkeys[1].key".
    const std::string name = "hotkeys[" + std::to_string(i) + "]";
    const toml::node& element = array[i];
    if (!element.is_table()) wrong_type(element, name, "a table");
    const toml::table& table = *element.as_table();
    HotkeyBinding binding;
    auto key = get_string(table, "key", name);
    if (!key) throw SchemaError{"missing key `" + name + ".key`" + where(element)};
    auto action = get_string(table, "action", name);
    if (!action) throw SchemaError{"missing key `" + name + ".action`" + where(element)};
    binding.key = std::move(*key);
    binding.action = std::move(*action);
    binding.quantity = get_number(table, "quantity", name);
    binding.price_offset = get_number(table, "price_offset", name);
    hotkeys.push_back(std::move(binding));
  }
  return hotkeys;
}

InterfaceConfig read_interface(const toml::table& table) {
  InterfaceConfig ui;
  ui.fill_sound = get_bool(table, "fill_sound", "interface").value_or(false);
  ui.fill_flash = get_bool(table, "fill_flash", "interface").value_or(false);
  return ui;
}

// Reads the tables in a fixed order and stops at the first fault, so one error is reported per
// load. Only broker is required. Keys that no reader asks for are ignored without a message, and
// every value is copied, so the result does not depend on the parsed tree.
Config read_config(const toml::table& root) {
  Config config;
  const toml::table* broker = get_table(root, "broker", "");
  if (broker == nullptr) throw SchemaError{"missing table `broker`"};
  config.broker = read_broker(*broker);
  if (const toml::table* account = get_table(root, "account", "")) config.account = read_account(*account);
  if (const toml::table* tui = get_table(root, "tui", "")) config.tui = read_tui(*tui);
  // Absence and emptiness differ here: no hotkeys key brings in the default set, while "hotkeys =
  // []" means the user wants none.
  if (const toml::node* hotkeys = root.get("hotkeys"))
    config.hotkeys = read_hotkeys(*hotkeys);
  else
    config.hotkeys = default_hotkeys();
  config.theme = get_string(root, "theme", "");
  if (const toml::table* safety = get_table(root, "safety", "")) config.safety = read_safety(*safety);
  if (const toml::table* ui = get_table(root, "interface", "")) config.interface_settings = read_interface(*ui);
  if (const toml::table* connection = get_table(root, "connection", "")) {
    config.connection = read_connection(*connection);
  }
  return config;
}

// ---------------------------------------------------------------------------------------------------------
// Writing

// Strings and integers are formatted by the TOML library (escapes; never the process locale); the layout
// is ours, because the library orders keys alphabetically.
class Renderer {
 public:
  // A new stream takes the global C++ locale, which may group digits; the classic locale does not.
  Renderer() { out_.imbue(std::locale::classic()); }

  // key is the bare name written to the file, and name is the full one used in the error. The
  // UTF-8 check is needed because kFlags lets non-ASCII characters through unescaped, and invalid
  // bytes would make the file unreadable.
  void string_key(std::string_view key, const std::string& value, const std::string& name) {
    if (!is_valid_utf8(value)) throw SchemaError{"`" + name + "` is not valid UTF-8 text"};
    out_ << key << " = " << toml::toml_formatter{toml::value<std::string>{value}, kFlags} << '\n';
  }
  void integer_key(std::string_view key, std::int64_t value) {
    out_ << key << " = " << toml::toml_formatter{toml::value<std::int64_t>{value}, kFlags} << '\n';
  }
  void number_key(std::string_view key, double value) { out_ << key << " = " << float_text(value) << '\n'; }
  void bool_key(std::string_view key, bool value) { out_ << key << " = " << (value ? "true" : "false") << '\n'; }
  void header(std::string_view text) {
    // Puts a blank line between sections but none at the top of the file, where nothing has been
    // written yet.
    if (out_.tellp() > 0) out_ << '\n';
    out_ << text << '\n';
  }
  void raw(std::string_view text) { out_ << text; }

  std::string text() const { return out_.str(); }

 private:
  // Basic (double-quoted) strings only, so the file reads the same in every editor.
  static constexpr auto kFlags = toml::format_flags::allow_unicode_strings;
  std::ostringstream out_;
};

// The text is built from Config alone, so comments and unknown keys of an earlier file do not
// carry over. The broker username and password are deliberately absent from the keys written
// below. Throws SchemaError when a value cannot be expressed.
std::string render_config(const Config& config) {
  Renderer r;
  // Plain keys must come before the first table.
  if (config.theme) r.string_key("theme", *config.theme, "theme");
  // An empty list is written out, or the next load would bring back the default set.
  if (config.hotkeys.empty()) r.raw("hotkeys = []\n");

  r.header("[broker]");
  r.string_key("broker_type", config.broker.broker_type == BrokerType::ibkr ? "ibkr" : "dxtrade", "broker.broker_type");
  r.string_key("base_url", config.broker.base_url, "broker.base_url");
  if (config.broker.gateway_address)
    r.string_key("gateway_address", *config.broker.gateway_address, "broker.gateway_address");
  if (config.broker.client_id) r.integer_key("client_id", *config.broker.client_id);

  r.header("[account]");
  if (config.account.id) r.string_key("id", *config.account.id, "account.id");
  r.bool_key("allow_live", config.account.allow_live);

  r.header("[tui]");
  // TOML integers are signed 64-bit, while refresh_ms is unsigned, so the upper half of its range
  // would turn negative in the cast below.
  if (config.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw SchemaError{"`tui.refresh_ms` " + std::to_string(config.tui.refresh_ms) + " does not fit in a TOML integer"};
  r.integer_key("refresh_ms", static_cast<std::int64_t>(config.tui.refresh_ms));
  if (config.tui.debug_log) r.string_key("debug_log", *config.tui.debug_log, "tui.debug_log");

  // Written only when a gate is set, so a file that never had the table keeps its exact form.
  if (config.safety != SafetyConfig{}) {
    r.header("[safety]");
    // Once the table is written, each on/off key appears in it, false included, but a number
    // appears only when it is set. A written 0 would be rejected by get_positive on the next load.
    for (const SafetyField& field : kSafetyFields) {
      if (const auto* flag = std::get_if<bool SafetyConfig::*>(&field.member)) {
        r.bool_key(field.key, config.safety.**flag);
      } else if (auto value = safety_number(config.safety, field)) {
        r.number_key(field.key, *value);
      }
    }
  }

  // Leaving the table out loses nothing when the settings equal the defaults.
  if (config.interface_settings != InterfaceConfig{}) {
    r.header("[interface]");
    r.bool_key("fill_sound", config.interface_settings.fill_sound);
    r.bool_key("fill_flash", config.interface_settings.fill_flash);
  }

  // Likewise only when set.
  if (config.connection != ConnectionConfig{}) {
    r.header("[connection]");
    r.bool_key("auto_reconnect", config.connection.auto_reconnect);
    r.number_key("reconnect_max_delay_s", config.connection.reconnect_max_delay_s);
  }

  for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
    const HotkeyBinding& binding = config.hotkeys[i];
    const std::string name = "hotkeys[" + std::to_string(i) + "]";
    // Each double-bracket header appends one entry to the array, so the list order survives a save
    // and a load. This form and the "hotkeys = []" line above exclude each other, since TOML
    // forbids defining the key twice.
    r.header("[[hotkeys]]");
    r.string_key("key", binding.key, name + ".key");
    r.string_key("action", binding.action, name + ".action");
    // Unset optionals are left out, and get_number then gives nullopt again on the next load.
    if (binding.quantity) r.number_key("quantity", *binding.quantity);
    if (binding.price_offset) r.number_key("price_offset", *binding.price_offset);
  }
  std::string text = r.text();

  // Never replace a good file with one the next start could not read.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The position refers to the generated text, not to a file on disk.
    throw SchemaError{"the written text does not read back: " + std::string(e.description()) + where(e.source().begin)};
  }
  return text;
}

}  // namespace

// Used by read_config when the file has no hotkeys key. The next save writes these entries out in
// full, so a later change to this list does not affect files that have been saved since.
std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

ConfigResult<fs::path> locate_config() {
  std::optional<fs::path> base = settings_base_folder();
  if (!base) return make_error(kNoFolderText);
  // in_place_value: a path also converts to the error record (through its string), so say which is meant.
  return ConfigResult<fs::path>(boost::system::in_place_value, *base / "ostrevan" / "config.toml");
}

ConfigResult<Config> load_config() {
  auto path = locate_config();
  // Only the error is passed on, because the two result types hold different values.
  if (!path) return path.error();
  return load_config_from(*path);
}

// Applies the limits of get_positive to a SafetyConfig already in memory. Returns the first fault
// in kSafetyFields order, or nullopt when the set numbers all pass; a field without a value is
// skipped.
std::optional<std::string> safety_error(const SafetyConfig& safety) {
  for (const SafetyField& field : kSafetyFields) {
    const auto value = safety_number(safety, field);
    if (!value) continue;
    if (auto error = positive_error(field.key, *value, field.at_most)) return error;
  }
  return std::nullopt;
}

ConfigResult<Config> load_config_from(const fs::path& path) {
  const std::string shown = path_text(path);

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A failure to query the path is reported in the same way as a missing file, with the hint to
  // copy the example.
  if (ec || !fs::exists(status))
    return make_error("Config file not found: " + shown + ". Copy config.example.toml to " + shown);

  std::string text;
  if (const std::error_code read_error = read_whole_file(path, text))
    return make_error("Failed to read " + shown + ": " + read_error.message());
  if (!is_valid_utf8(text)) return make_error("Failed to read " + shown + ": the file is not valid UTF-8 text");

  Config config;
  try {
    // The path is given to the parser as the source name. root needs to live only until
    // read_config returns.
    const toml::table root = toml::parse(text, shown);
    config = read_config(root);
  } catch (const toml::parse_error& e) {
    return make_error("Failed to parse " + shown + ": " + std::string(e.description()) + where(e.source().begin));
  } catch (const SchemaError& e) {
    return make_error("Failed to parse " + shown + ": " + e.text);
  }

  // A login name and password left in the file move to the credential store, and the file is rewritten
  // without them. Only a complete pair moves; a failure of either step leaves the file for a later start.
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  // Both fields are emptied whether or not the pair can be moved, so the returned Config does not
  // carry the login in any case.
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    // The order matters: the file is rewritten only after the store has accepted the pair, or the
    // sole copy could be lost. A failed rewrite is ignored because the loaded settings are still
    // usable.
    if (save_credentials(*username, *password)) (void)save_config(config, path);
  }
  return config;
}

// With no explicit path the standard location is used. Each failure is returned as an error and
// leaves the later steps undone.
ConfigResult<void> save_config(const Config& config, const std::optional<fs::path>& explicit_path) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    auto located = locate_config();
    if (!located) return located.error();
    path = std::move(*located);
  }

  const fs::path folder = path.parent_path();
  // A bare file name such as "config.toml" has an empty parent, and there is then no folder to
  // create. A folder that already exists is not an error.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error("Failed to create config directory " + path_text(folder) + ": " + ec.message());
  }

  std::string text;
  try {
    // Rendering comes before the replacement, so a value that cannot be written leaves the
    // existing file as it was.
    text = render_config(config);
  } catch (const SchemaError& e) {
    return make_error("Failed to serialize config: " + e.text);
  }

  if (const std::error_code ec = replace_file_atomically(path, text))
    return make_error("Failed to write " + path_text(path) + ": " + ec.message());
  return {};
}

}  // namespace ostrevan
