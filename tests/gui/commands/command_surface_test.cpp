// The page's command surface against the registry: argument checking, the settings commands with an
// in-memory credential store and a temporary settings folder, the state and version queries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "session/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "commands/payloads.hpp"
#include "commands/surface_commands.hpp"
#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "diag/version.hpp"
#include "runtime/runtime.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a command registry from a gtest fixture and compares the answers, as exact JSON or error
// text, with what the page should get. A test's `call` passes the command name and JSON arguments
// through the registry to a handler. That handler works on four places the tests then look at: the
// in-memory `ShellState`, the settings file in a temporary folder, the credential backend and the
// events recorded here. Failed saves are judged by all of them, since an error text alone would
// not show a half-done save. Steps inside a test often build on what the previous step stored, so
// their order matters.
struct RecordedEvent {
  std::string name;
  std::string payload;
};

// Keeps events in the order they were sent, so a test can count them and compare their payloads.
// Whole snapshots and single changes are both filed as "state-update" with an empty payload, which
// means a test cannot tell them apart here or look at their content.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override { events.push_back({std::string(name), payload}); }
  void emit_state_update(AppState) override { events.push_back({"state-update", ""}); }
  void emit_state_change(StateChange) override { events.push_back({"state-update", ""}); }
  std::vector<RecordedEvent> events;
};

// The baseline for the save tests, which change one member at a time. It has no `safety`,
// `hotkeys`, `interface` or `theme`, so a plain save also exercises the path where those stay as
// stored. The empty gateway and the null client id are expected to load back as absent values, not
// as an empty string or 0.
json valid_config_payload() {
  return json{{"broker_type", "dxtrade"}, {"base_url", "https://demo.example.com"},
              {"username", "trader"},     {"password", "s3cret"},
              {"gateway_address", ""},    {"client_id", nullptr},
              {"account_id", "ACC-1"},    {"allow_live", false}};
}

// Gives each test its own folder, credential backend, state and registry. Commands under test find
// the folder through the APPDATA variable and the backend through a process-wide setter, so both
// must be in place before the first call.
class CommandSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("ostrevan-cmd-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id and test name keep parallel test processes apart. A folder left by an earlier
    // run with the same id is removed first, because several tests assert that no settings file
    // exists.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ::setenv("APPDATA", folder_.c_str(), 1);
    credentials_ = std::make_shared<MemoryCredentialBackend>();
    set_credential_backend(credentials_);
    register_surface_commands(registry_);
  }
  // The backend was installed through a free function and would otherwise stay in place after the
  // fixture is gone. It is withdrawn before the folder is deleted.
  void TearDown() override {
    set_credential_backend(nullptr);
    fs::remove_all(folder_);
  }

  // The registry runs its argument check as part of this call, so a bad argument comes back as an
  // error without the handler being entered. With no arguments given, an empty object is sent.
  CommandOutcome call(std::string_view name, const json& args = json::object()) {
    return registry_.call(context_, name, args);
  }
  // Must match the path the commands derive from APPDATA. If the two drifted apart, the tests that
  // expect no file would pass without proving anything.
  fs::path config_file() const { return folder_ / "ostrevan" / "config.toml"; }

  fs::path folder_;
  std::shared_ptr<MemoryCredentialBackend> credentials_;
  ShellState state_;
  Runtime runtime_;
  RecordingSink sink_;
  // Declared after the state, sink and runtime because members are initialised in declaration
  // order and the context works on those same objects: a test that sets `state_` sees the change
  // in its next call. `close_window` starts without a callback, which VersionAndWindowClose needs
  // for its failing call.
  ShellContext context_{state_, sink_, runtime_, {}};
  CommandRegistry registry_;
};

TEST_F(CommandSurface, DeclaresEveryCommand) {
  // The whole list is compared in order, so a new command has to be added here at its alphabetical
  // place, not at the end.
  const std::vector<std::string> expected = {"cancel_all",    "cancel_order",     "cancel_queued_order",
                                             "cancel_symbol", "close_position",   "close_symbol_position",
                                             "close_window",  "connect",          "disconnect",
                                             "flatten_all",   "get_config",       "get_hotkeys",
                                             "get_state",     "get_version",      "place_order",
                                             "refresh",       "save_config",      "save_theme",
                                             "search_symbol", "subscribe_quotes", "switch_account"};
  EXPECT_EQ(registry_.names(), expected);
  EXPECT_TRUE(registry_.is_inline("get_version"));
  EXPECT_FALSE(registry_.is_inline("get_state"));
}

TEST_F(CommandSurface, ArgumentsAreCheckedBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    json args;
    const char* error;  // nullptr: passes the check
  };
  // Names are matched with their case, so `accountid` does not count as `accountId`, while an
  // unknown extra argument passes. Null arguments count as an empty object, but an array is
  // refused. One wrong element fails a whole string array. With only `safety` sent, the complaint
  // is about `config.broker_type`: the required member is reported ahead of the wrongly typed
  // table. The check looks at presence and type, so a quantity of 0.5 gets through.
  const Case cases[] = {
      {"place_order",
       {{"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}, {"tif", "DAY"}},
       "place_order: missing argument `symbol`"},
      {"place_order",
       {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", "1"}, {"tif", "DAY"}},
       "place_order: argument `quantity` must be a number"},
      {"place_order",
       {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}, {"price", "1.5"}, {"tif", "DAY"}},
       "place_order: argument `price` must be a number or null"},
      {"place_order",
       {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 0.5}, {"tif", "DAY"}},
       nullptr},
      {"switch_account", json::object(), "switch_account: missing argument `accountId`"},
      {"switch_account", {{"accountid", "A"}}, "switch_account: missing argument `accountId`"},
      {"subscribe_quotes",
       {{"symbols", {"AAPL", 5}}},
       "subscribe_quotes: argument `symbols` must be an array of strings"},
      {"subscribe_quotes", {{"symbols", json::array()}}, nullptr},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}, nullptr},
      {"cancel_order", {{"orderChainId", 17}}, "cancel_order: argument `orderChainId` must be a string"},
      {"cancel_queued_order", json::object(), "cancel_queued_order: missing argument `id`"},
      {"cancel_queued_order", {{"id", 3}}, "cancel_queued_order: argument `id` must be a string"},
      {"save_theme", {{"theme", nullptr}}, "save_theme: argument `theme` must be a string"},
      {"save_config", json::object(), "save_config: missing argument `config`"},
      {"save_config", {{"config", "x"}}, "save_config: argument `config` must be an object"},
      {"save_config", {{"config", {{"safety", 5}}}}, "save_config: missing argument `config.broker_type`"},
      {"get_state", {{"unknown", 1}}, nullptr},
      {"get_state", json::array(), "get_state: the arguments must be one JSON object"},
      {"get_state", nullptr, nullptr},
      {"no_such_command", json::object(), "Unknown command `no_such_command`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Calls the check by itself, so a passing case does not go on to run a command such as
    // `place_order` or `save_config`.
    const auto error = registry_.check(c.command, c.args);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, c.error);
    }
  }
}

TEST_F(CommandSurface, SessionCommandsWaitForTheirHandlers) {
  // The session commands are declared, with names and argument checks, before anything can carry
  // them out. A call in that state must end in a clear error and not look like an unknown command.
  for (const auto& name : session_command_names()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(registry_.contains(name));
  }
  const auto r = call("connect");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connect is not available yet");

  // A handler installed later keeps the declared check and sees an omitted number-or-null as null.
  json seen;
  // The lambda writes to a local by reference, which works because `call` has run the handler by
  // the time it returns.
  ASSERT_TRUE(registry_.set_handler("close_symbol_position", [&](ShellContext&, const json& args) {
    seen = args;
    return command_string("closed");
  }));
  const auto closed = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "\"closed\"");
  ASSERT_TRUE(seen.contains("price"));
  EXPECT_TRUE(seen["price"].is_null());
  // Installing a handler does not replace the declared check: without `fraction` the call is
  // refused before the new handler sees it.
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}}).error().text,
            "close_symbol_position: missing argument `fraction`");
  // Handlers can be attached to declared names alone. A name the registry does not know yields
  // false and no new command.
  EXPECT_FALSE(registry_.set_handler("no_such_command", nullptr));
}

TEST_F(CommandSurface, WithoutSettingsFile) {
  const auto config = call("get_config");
  ASSERT_TRUE(config);
  // Without settings the text members come out as empty strings, while `client_id` and `theme` are
  // null. The comparison is on text, so member order is checked too, and no `safety` table may
  // appear.
  EXPECT_EQ(config->text, R"({"broker_type":"dxtrade","base_url":"","username":"","password":"","gateway_address":"",)"
                          R"("client_id":null,"account_id":"","allow_live":false,"theme":null})");
  EXPECT_EQ(call("get_hotkeys")->text, "[]");

  // With no settings to change, the theme save succeeds quietly. Creating a file here would leave
  // settings on disk that hold nothing but a theme.
  ASSERT_TRUE(call("save_theme", {{"theme", "metal"}}));
  EXPECT_FALSE(fs::exists(config_file())) << "save_theme wrote a file without settings";

  const auto saved = call("save_config", {{"config", valid_config_payload()}});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->text, "null");
  EXPECT_TRUE(fs::exists(config_file()));
  // The new settings carry the empty hotkey list of "no settings", not the defaults.
  EXPECT_EQ(call("get_hotkeys")->text, "[]");
  // One event after two saving commands: the save of the settings announces the hotkeys, the theme
  // save sends nothing. The payload is a JSON null, so the hotkeys themselves are not carried by
  // the event.
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].name, "hotkeys-updated");
  EXPECT_EQ(sink_.events[0].payload, "null");

  EXPECT_EQ(call("get_config")->text,
            R"({"broker_type":"dxtrade","base_url":"https://demo.example.com","username":"trader",)"
            R"("password":")" +
                std::string(kStoredPasswordPlaceholder) +
                R"(","gateway_address":"","client_id":null,"account_id":"ACC-1","allow_live":false,)"
                R"("theme":null})");
}

// get_config never hands the stored password to the page (in browser mode any page holding the token could
// read it): it shows a stand-in, and save_config given the stand-in back keeps the stored password.
TEST_F(CommandSurface, StoredPasswordStaysInTheStore) {
  const std::string placeholder(kStoredPasswordPlaceholder);
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // in the store before; nullopt: no entry
    std::string shown;                  // get_config's `password`
    std::string sent;                   // save_config's `password`
    std::optional<std::string> after;   // in the store after; nullopt: the save fails
  };
  const Case cases[] = {
      {"kept when the stand-in comes back", "s3cret", placeholder, placeholder, "s3cret"},
      {"replaced when a new one is typed", "s3cret", placeholder, "n3w pass", "n3w pass"},
      {"cleared when sent empty", "s3cret", placeholder, "", ""},
      {"an empty stored password shows empty", "", "", "", ""},
      {"no entry shows empty", std::nullopt, "", "typed", "typed"},
      {"the stand-in with nothing stored fails the save", std::nullopt, "", placeholder, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty store, since the save in the previous case has written
    // entries. The settings themselves are not reset. In the first case none have been saved yet,
    // which shows that the password state comes from the store and not from the settings.
    credentials_ = std::make_shared<MemoryCredentialBackend>();
    set_credential_backend(credentials_);
    if (c.stored) {
      ASSERT_TRUE(credentials_->write("username", "trader"));
      ASSERT_TRUE(credentials_->write("password", *c.stored));
    }
    const auto shown = call("get_config");
    ASSERT_TRUE(shown);
    EXPECT_EQ(json::parse(shown->text).at("password"), c.shown);
    // An empty string is found at position 0 of any text, so the search would fail for an empty
    // password. For "s3cret" it checks the complete reply, not just the `password` member.
    if (c.stored && !c.stored->empty()) {
      EXPECT_EQ(shown->text.find(*c.stored), std::string::npos);
    }

    json payload = valid_config_payload();
    payload["password"] = c.sent;
    const auto saved = call("save_config", {{"config", payload}});
    if (!c.after) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text, "Failed to save credentials: Failed to load username from keyring: " +
                                        std::string(kMissingCredentialText));
      EXPECT_FALSE(credentials_->stored("password"));
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(credentials_->stored("password"), c.after);
    EXPECT_EQ(credentials_->stored("username"), "trader");
  }
}

TEST_F(CommandSurface, SaveConfigMapsThePayload) {
  struct Case {
    const char* name;
    json changes;
    BrokerType broker;
    std::optional<std::string> gateway;
    std::optional<std::int32_t> client_id;
    std::optional<std::string> account;
  };
  // The broker name is compared exactly: "ibkr" selects IBKR, "IBKR" falls back to dxtrade. The id
  // case is the lowest 32-bit value; the expected side is written as -2147483647 - 1 because
  // 2147483648 does not fit an int before the minus is applied. An empty account id is stored as
  // no account.
  const Case cases[] = {
      {"upper-case IBKR stores dxtrade", {{"broker_type", "IBKR"}}, BrokerType::dxtrade, {}, {}, "ACC-1"},
      {"ibkr with gateway and id",
       {{"broker_type", "ibkr"}, {"gateway_address", "127.0.0.1:4002"}, {"client_id", 7}},
       BrokerType::ibkr,
       "127.0.0.1:4002",
       7,
       "ACC-1"},
      {"negative 32-bit id", {{"client_id", -2147483648LL}}, BrokerType::dxtrade, {}, -2147483647 - 1, "ACC-1"},
      {"empty account removes it", {{"account_id", ""}, {"theme", "ignored"}}, BrokerType::dxtrade, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = valid_config_payload();
    // Changes are laid over a new baseline each time, so the gateway and id 7 of the second case
    // are overwritten by the empty and null values of the third and do not carry over.
    payload.update(c.changes);
    const auto saved = call("save_config", {{"config", payload}});
    ASSERT_TRUE(saved) << saved.error().text;
    const auto loaded = load_config_from(config_file());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->broker.broker_type, c.broker);
    EXPECT_EQ(loaded->broker.gateway_address, c.gateway);
    EXPECT_EQ(loaded->broker.client_id, c.client_id);
    EXPECT_EQ(loaded->account.id, c.account);
    EXPECT_FALSE(loaded->theme) << "save_config must not take the theme from the payload";
    // Reading the file back must give the same settings the running program holds. A value that
    // was lost or altered in writing would otherwise show up only after a restart.
    EXPECT_EQ(*state_.config.get(), *loaded);
  }
}

// The gates travel in an optional `safety` object: absent from get_config while every gate is off, all ten
// keys once one is set; a save without the object keeps the stored table.
TEST_F(CommandSurface, SafetyTableThroughTheSettingsCommands) {
  // Turns an absent table into a JSON null, so one comparison covers both "absent" and "these
  // values". It uses EXPECT and not ASSERT because the fatal form returns without a value, which a
  // lambda returning json cannot do.
  const auto shown_safety = [this]() -> json {
    const auto shown = call("get_config");
    EXPECT_TRUE(shown);
    const json parsed = json::parse(shown->text);
    return parsed.contains("safety") ? parsed.at("safety") : json();
  };
  struct Step {
    const char* name;
    std::optional<json> sent;  // the `safety` member of the save; nullopt: left out
    json shown;                // get_config's `safety` after the save; null: absent
  };
  const json all_set = {{"max_quote_age_s", 2.5},
                        {"arm_then_send", true},
                        {"arm_timeout_s", 3},
                        {"live_account_banner", true},
                        {"confirm_live_orders", true},
                        {"daily_loss_limit", 500},
                        {"max_order_quantity", 1000},
                        {"max_order_buying_power_percent", 25},
                        {"max_price_deviation_percent", 10},
                        {"pace_requests", true},
                        {"dxtrade_requests_per_second", 2}};
  // What remains after sending `max_order_quantity` 1000 alone: other limits are null, switches
  // are false, and the timeout and request rate take their default of 5.
  const json one_limit = {{"max_quote_age_s", nullptr},
                          {"arm_then_send", false},
                          {"arm_timeout_s", 5},
                          {"live_account_banner", false},
                          {"confirm_live_orders", false},
                          {"daily_loss_limit", nullptr},
                          {"max_order_quantity", 1000},
                          {"max_order_buying_power_percent", nullptr},
                          {"max_price_deviation_percent", nullptr},
                          {"pace_requests", false},
                          {"dxtrade_requests_per_second", 5}};
  // The steps run on one stored configuration, so they cannot be reordered. A table that is sent
  // replaces the stored one and is not merged into it: after `all_set`, sending just the quantity
  // takes `daily_loss_limit` from 500 to null and `arm_timeout_s` from 3 to 5. Leaving the member
  // out or sending null keeps the table, while an empty object clears it.
  const Step steps[] = {
      {"nothing set shows no table", std::nullopt, nullptr},
      {"every key set", all_set, all_set},
      {"a save without the table keeps it", std::nullopt, all_set},
      {"null keeps the stored table too", json(nullptr), all_set},
      {"missing keys take their defaults", json{{"max_order_quantity", 1000}}, one_limit},
      {"null turns a limit off and keeps a rate at its default",
       json{{"max_order_quantity", 1000}, {"daily_loss_limit", nullptr}, {"dxtrade_requests_per_second", nullptr}},
       one_limit},
      {"an empty table turns every gate off", json::object(), nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    json payload = valid_config_payload();
    if (step.sent) payload["safety"] = *step.sent;
    const auto saved = call("save_config", {{"config", payload}});
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(shown_safety(), step.shown);
    const auto loaded = load_config_from(config_file());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->safety, state_.config.get()->safety);
  }
  // The exact text: the table follows the theme, absent limits as null.
  {
    json payload = valid_config_payload();
    payload["safety"] = {{"max_order_quantity", 1000}};
    ASSERT_TRUE(call("save_config", {{"config", payload}}));
    const std::string text = call("get_config")->text;
    // The comparisons above parse the reply, and nlohmann::json does not keep member order, so
    // order and number format are checked on the text. The slice runs from `theme` to the end and
    // includes both closing braces, proving that nothing follows the table.
    EXPECT_EQ(text.substr(text.find(R"("theme")")),
              R"("theme":null,"safety":{"max_quote_age_s":null,"arm_then_send":false,"arm_timeout_s":5,)"
              R"("live_account_banner":false,"confirm_live_orders":false,"daily_loss_limit":null,)"
              R"("max_order_quantity":1000,"max_order_buying_power_percent":null,)"
              R"("max_price_deviation_percent":null,"pace_requests":false,)"
              R"("dxtrade_requests_per_second":5}})");
  }
}

// The dialog does not show the connection table: a save from the page keeps it as the file had it.
TEST_F(CommandSurface, SaveFromThePageKeepsTheConnectionTable) {
  ASSERT_TRUE(call("save_config", {{"config", valid_config_payload()}}));
  Config with = *state_.config.get();
  with.connection = ConnectionConfig{true, 45};
  // Changes the settings in memory and not in the file. The second save therefore has to take the
  // table from memory and write it out, and the reload from disk shows that it did.
  state_.config.set(with);
  ASSERT_TRUE(call("save_config", {{"config", valid_config_payload()}}));
  const auto loaded = load_config_from(config_file());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->connection, (ConnectionConfig{true, 45}));
  EXPECT_EQ(state_.config.get()->connection, (ConnectionConfig{true, 45}));
}

TEST_F(CommandSurface, BadSafetyValuesFailBeforeAnythingIsSaved) {
  struct Case {
    json safety;
    const char* error;
  };
  // Two stages refuse these values. Wrong types are caught by the argument check and start with
  // "save_config: argument"; values of the right type but out of range are caught later and start
  // with "Failed to save config:". Zero is refused as well as negative numbers, and numbers are
  // printed as floating point, so -5 appears as -5.0.
  const Case cases[] = {
      {5, "save_config: argument `config.safety` must be an object or null"},
      {{{"arm_then_send", "yes"}}, "save_config: argument `config.safety.arm_then_send` must be a boolean"},
      {{{"max_order_quantity", "1000"}},
       "save_config: argument `config.safety.max_order_quantity` must be a number or null"},
      {{{"daily_loss_limit", -5}},
       "Failed to save config: `safety.daily_loss_limit` must be a positive number, found -5.0"},
      {{{"arm_timeout_s", 0}}, "Failed to save config: `safety.arm_timeout_s` must be a positive number, found 0.0"},
      {{{"max_order_buying_power_percent", 1000.5}},
       "Failed to save config: `safety.max_order_buying_power_percent` must be a positive number no larger than "
       "1000.0, found 1000.5"},
      {{{"dxtrade_requests_per_second", -0.5}},
       "Failed to save config: `safety.dxtrade_requests_per_second` must be a positive number, found -0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.safety.dump());
    json payload = valid_config_payload();
    payload["safety"] = c.safety;
    const auto r = call("save_config", {{"config", payload}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // The range check has to come before the credential write, otherwise a refused save would
    // still have changed the stored login.
    EXPECT_EQ(credentials_->successful_writes(), 0u);
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(sink_.events.empty());
  }
  json payload = valid_config_payload();
  // The upper bound is inclusive: 1000 is accepted where 1000.5 was refused.
  payload["safety"] = {{"max_order_buying_power_percent", 1000}};
  EXPECT_TRUE(call("save_config", {{"config", payload}}));
}

// The settings dialog's hotkey table goes through save_config: the whole table replaces the stored one (an
// empty table stays empty), a save without it keeps the stored one, and a table the page could not use is
// refused before anything is saved.
TEST_F(CommandSurface, HotkeyTableThroughSaveConfig) {
  Config before;
  before.broker.base_url = "https://old.example.com";
  // Starts with the default bindings so that the first step shows them being replaced, not added
  // to.
  before.hotkeys = default_hotkeys();
  state_.config.set(before);
  // The first entry leaves out `quantity` and `price_offset` and the second sends them as null.
  // Both must come back as null.
  const json table =
      json::array({{{"key", "Ctrl+K"}, {"action", "cancel_all"}},
                   {{"key", "Shift+X"}, {"action", "flatten_all"}, {"quantity", nullptr}, {"price_offset", nullptr}},
                   {{"key", "Alt+1"}, {"action", "limit_sell"}, {"quantity", 2}, {"price_offset", 0.05}}});
  const char* as_sent = R"([{"key":"Ctrl+K","action":"cancel_all","quantity":null,"price_offset":null},)"
                        R"({"key":"Shift+X","action":"flatten_all","quantity":null,"price_offset":null},)"
                        R"({"key":"Alt+1","action":"limit_sell","quantity":2,"price_offset":0.05}])";
  struct Step {
    const char* name;
    std::optional<json> sent;
    std::string shown;
  };
  // Each step relies on the table left by the one before: the two saves without a table must still
  // show the edited one. An empty array is a real table with no bindings, and must not bring back
  // the defaults.
  const Step steps[] = {
      {"the edited table replaces the stored one", table, as_sent},
      {"a save without a table keeps it", std::nullopt, as_sent},
      {"null keeps it too", json(nullptr), as_sent},
      {"an empty table stays empty", json::array(), "[]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    json payload = valid_config_payload();
    if (step.sent) payload["hotkeys"] = *step.sent;
    // Cleared for each save so that the count of one below belongs to this save alone. The event
    // is sent even when the save left the hotkeys as they were.
    sink_.events.clear();
    const auto saved = call("save_config", {{"config", payload}});
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(call("get_hotkeys")->text, step.shown);
    const auto loaded = load_config_from(config_file());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->hotkeys, state_.config.get()->hotkeys);
    ASSERT_EQ(sink_.events.size(), 1u);
    EXPECT_EQ(sink_.events[0].name, "hotkeys-updated");
  }

  struct Bad {
    json hotkeys;
    const char* error;
  };
  // In the first case the repeated key sits at positions 0 and 2 with another binding between
  // them, so the search for duplicates covers more than neighbours. The message names both
  // actions. Other errors give the index of the entry, and a single object in place of the array
  // is refused.
  const Bad bad[] = {
      {json::array({{{"key", "Shift+X"}, {"action", "close_position"}},
                    {{"key", "Ctrl+K"}, {"action", "cancel_all"}},
                    {{"key", "Shift+X"}, {"action", "flatten_all"}}}),
       "Failed to save config: key Shift+X is bound twice (close_position and flatten_all)"},
      {json::array({{{"key", ""}, {"action", "cancel_all"}}}),
       "Failed to save config: hotkeys[0]: key must be a non-empty text"},
      {json::array({{{"key", "K"}}}), "Failed to save config: hotkeys[0]: action must be a non-empty text"},
      {json::array({{{"key", "K"}, {"action", "limit_buy"}, {"quantity", -1}}}),
       "Failed to save config: hotkeys[0]: quantity must be a number of 0 or more, or null"},
      {json::array({{{"key", "K"}, {"action", "limit_buy"}, {"quantity", "2"}}}),
       "Failed to save config: hotkeys[0]: quantity must be a number of 0 or more, or null"},
      {json::array({{{"key", "K"}, {"action", "limit_buy"}, {"price_offset", true}}}),
       "Failed to save config: hotkeys[0]: price_offset must be a number or null"},
      {json::array({"Shift+X"}), "Failed to save config: hotkeys[0] must be an object"},
      {json{{"key", "K"}}, "Failed to save config: hotkeys must be an array of hotkey objects"},
  };
  // The steps above have already saved a file and credentials. The file is removed and the write
  // count noted, so that any trace of a refused save can be seen.
  fs::remove(config_file());
  const auto writes = credentials_->successful_writes();
  for (const auto& c : bad) {
    SCOPED_TRACE(c.hotkeys.dump());
    json payload = valid_config_payload();
    payload["hotkeys"] = c.hotkeys;
    sink_.events.clear();
    const auto r = call("save_config", {{"config", payload}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(credentials_->successful_writes(), writes);
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(sink_.events.empty());
  }
}

// The fill sound and flash live in the `interface` table: shown only when one is on, kept by a save without
// them and by the theme save.
TEST_F(CommandSurface, InterfaceTableThroughTheSettingsCommands) {
  // An absent table reads as JSON null, so the test can compare "not shown" and "shown with these
  // values" in the same way.
  auto shown = [this]() -> json {
    const json parsed = json::parse(call("get_config")->text);
    return parsed.contains("interface") ? parsed.at("interface") : json();
  };
  json payload = valid_config_payload();
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  EXPECT_EQ(shown(), json()) << "nothing on: the payload keeps its old form";
  payload["interface"] = {{"fill_sound", true}};
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  // The switch that was not sent counts as off, but it is listed once the table is shown at all.
  EXPECT_EQ(shown(), (json{{"fill_sound", true}, {"fill_flash", false}}));
  payload.erase("interface");
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  // The theme save writes the settings again, so it too could lose the table. The check after it
  // covers this save and the plain one before it.
  ASSERT_TRUE(call("save_theme", {{"theme", "metal"}}));
  EXPECT_EQ(shown(), (json{{"fill_sound", true}, {"fill_flash", false}}));
  const auto loaded = load_config_from(config_file());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->interface_settings.fill_sound);
  EXPECT_FALSE(loaded->interface_settings.fill_flash);
  payload["interface"] = {{"fill_sound", "yes"}};
  EXPECT_EQ(call("save_config", {{"config", payload}}).error().text,
            "save_config: argument `config.interface.fill_sound` must be a boolean");
}

TEST_F(CommandSurface, SaveConfigKeepsHotkeysAndThemeAndResetsTheRest) {
  Config before;
  before.broker.base_url = "https://old.example.com";
  // Values unlike the defaults, so the comparison with `TuiConfig{}` below can tell a reset from a
  // value that was kept.
  before.tui.refresh_ms = 250;
  before.tui.debug_log = "x.log";
  before.hotkeys = default_hotkeys();
  before.theme = "metal";
  state_.config.set(before);
  ASSERT_TRUE(call("save_config", {{"config", valid_config_payload()}}));
  const auto after = *state_.config.get();
  EXPECT_EQ(after.hotkeys, default_hotkeys());
  EXPECT_EQ(after.theme, "metal");
  EXPECT_EQ(after.tui, TuiConfig{});
  // The payload did contain a username and password. They belong in the credential store and must
  // not reach the settings object, which is written to a plain file.
  EXPECT_FALSE(after.broker.username);
  EXPECT_FALSE(after.broker.password);
}

TEST_F(CommandSurface, BadClientIdFailsBeforeAnythingIsSaved) {
  // A fraction, a value above the 32-bit maximum of 2147483647, one just below the minimum of
  // -2147483648, a number sent as text, and a boolean. None may be rounded, cut down or converted
  // into an id.
  const json bad_ids[] = {1.5, 3000000000LL, -2147483649LL, "7", true};
  for (const auto& id : bad_ids) {
    SCOPED_TRACE(id.dump());
    json payload = valid_config_payload();
    payload["client_id"] = id;
    const auto r = call("save_config", {{"config", payload}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "save_config: argument `config.client_id` must be an integer within 32 bits or null");
    EXPECT_EQ(credentials_->successful_writes(), 0u);
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(sink_.events.empty());
  }
  json without_id = valid_config_payload();
  // An id that is left out is treated like null, so this save goes through.
  without_id.erase("client_id");
  EXPECT_TRUE(call("save_config", {{"config", without_id}}));
}

TEST_F(CommandSurface, CredentialFailureStopsTheSave) {
  // Credentials are written before the settings file. When the password write fails, the save
  // stops there: no file, no settings in memory and no event.
  credentials_->fail_next_write("password", "the keyring is locked");
  const auto r = call("save_config", {{"config", valid_config_payload()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to save credentials: Failed to save password to keyring: the keyring is locked");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(state_.config.get());
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(CommandSurface, FileWriteFailureKeepsTheNewCredentials) {
  Config before;
  before.broker.base_url = "https://old.example.com";
  state_.config.set(before);
  // A file where the settings folder should be: the folder cannot be created.
  std::ofstream(folder_ / "ostrevan") << "not a folder";
  const auto r = call("save_config", {{"config", valid_config_payload()}});
  ASSERT_FALSE(r);
  // Compares just the start of the message, as the rest is the reason for the failed write.
  // `rfind` with position 0 is a starts-with test.
  EXPECT_EQ(r.error().text.rfind("Failed to save config: ", 0), 0u) << r.error().text;
  // The login was stored before the file write failed, and it is not rolled back. The settings in
  // memory stay as they were, so the new credentials stand beside the old settings until a save
  // succeeds.
  EXPECT_EQ(credentials_->stored("username"), "trader");
  EXPECT_EQ(credentials_->stored("password"), "s3cret");
  EXPECT_EQ(state_.config.get(), before);
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(CommandSurface, SaveThemeWithSettings) {
  Config before;
  before.broker.base_url = "https://old.example.com";
  before.tui.refresh_ms = 250;
  state_.config.set(before);
  struct Case {
    const char* theme;
    std::optional<std::string> stored;
  };
  // "default" and the empty string both mean no theme and are stored as absent. Each follows a
  // real theme name, so the case shows a stored theme being removed and not just one that was
  // never set.
  const Case cases[] = {{"metal", "metal"}, {"default", std::nullopt}, {"ocean", "ocean"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    ASSERT_TRUE(call("save_theme", {{"theme", c.theme}}));
    EXPECT_EQ(state_.config.get()->theme, c.stored);
    const auto loaded = load_config_from(config_file());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->theme, c.stored);
    // Unlike `save_config`, which resets the `tui` values, the theme save must leave the rest of
    // the settings alone.
    EXPECT_EQ(loaded->tui.refresh_ms, 250u);
  }
}

TEST_F(CommandSurface, HotkeysAsSent) {
  Config c;
  c.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  // Set in memory without a file, so `get_hotkeys` must answer from there. A quantity of 1.0 is
  // written as 1, and an absent value as null.
  state_.config.set(c);
  EXPECT_EQ(call("get_hotkeys")->text,
            R"([{"key":"Alt+1","action":"limit_sell","quantity":1,"price_offset":0.05},)"
            R"({"key":"Shift+X","action":"close_position","quantity":null,"price_offset":null}])");
}

TEST_F(CommandSurface, GetStateBeforeAndAfterAConnection) {
  EXPECT_EQ(call("get_state")->text, R"({"connected":false,"account":null,"state":null})");

  AppState s;
  s.current_account = Account{"ACC-9", {}, true, {}, {}, {}};
  state_.app_state.set(s);
  const auto after = json::parse(call("get_state")->text);
  // Having a state does not imply a connection: the flag is a separate value and stays false until
  // it is set below. The account id is taken from the state's current account.
  EXPECT_EQ(after["connected"], false);
  EXPECT_EQ(after["account"], "ACC-9");
  EXPECT_EQ(after["state"]["current_account"]["id"], "ACC-9");
  // Plain json sorts its members and would put `account` first whatever was sent. The ordered type
  // keeps the order of the text.
  const auto order = nlohmann::ordered_json::parse(call("get_state")->text);
  EXPECT_EQ(order.begin().key(), "connected");

  state_.connected.set(true);
  EXPECT_EQ(json::parse(call("get_state")->text)["connected"], true);
}

TEST_F(CommandSurface, VersionAndWindowClose) {
  EXPECT_EQ(call("get_version")->text, json(version_text()).dump());

  // With no callback set there is no window to close, and the command must report an error and not
  // claim success.
  const auto no_window = call("close_window");
  ASSERT_FALSE(no_window);
  int closes = 0;
  // The context is passed with each call, so a callback set after the commands were registered
  // takes effect at once.
  context_.close_window = [&]() -> boost::system::result<void, CommandError> {
    ++closes;
    return {};
  };
  EXPECT_EQ(call("close_window")->text, "null");
  EXPECT_EQ(closes, 1);
  // The callback's own error text must reach the page unchanged.
  context_.close_window = []() -> boost::system::result<void, CommandError> {
    return boost::system::result<void, CommandError>(boost::system::in_place_error, CommandError{"busy"});
  };
  EXPECT_EQ(call("close_window").error().text, "busy");
}

}  // namespace
}  // namespace ostrevan
