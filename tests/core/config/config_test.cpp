/*
 * Runs the settings code against real TOML files in a temporary folder and checks what it loads,
 * refuses, writes and leaves on disk. The fixture points APPDATA at that folder, so a test puts
 * text at `path_`, calls `load_config` or `save_config` without a path, and both reach that same
 * file through the environment. Most loading and saving tests walk a table of cases that overwrite
 * one file in turn, with `SCOPED_TRACE` naming the case that failed. Error texts are mostly
 * compared word for word, so changing a message in the settings code means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrevan;

// Reads in binary mode so that comparisons see the exact bytes. A path that cannot be opened gives
// an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, since the fixture only computes `path_` and makes nothing
// below its root. The stream is a temporary, so it is flushed and closed at the end of that
// statement and the file is complete when the caller goes on to load it. Existing contents are
// replaced.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives bare file names, sorted because `directory_iterator` promises no order; callers compare
// the result with an exact list to show that no extra file was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps one environment variable as it was before the test.
class EnvGuard {
 public:
  // The value is copied into a string because the pointer from `getenv` may stop being valid once
  // `setenv` changes the variable. Only the pointer to the name is kept, so the name must outlive
  // the guard; the string literals used below do.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // A variable that was unset is removed again instead of being set to an empty string, because
  // the two are different states of the environment.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A null pointer removes the variable, while "" leaves it set but empty. The tests of the folder
  // search need both states.
  void set(const char* value) {
    if (value)
      ::setenv(name_, value, 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional: the variable did not exist when the guard was made.
  std::optional<std::string> old_;
};

// Every test gets its own APPDATA folder and an in-memory credential store, so nothing touches the user's
// settings or keyring.
class ConfigTest : public testing::Test {
 protected:
  // `mkdtemp` overwrites the X's in place, so the pattern has to be a writable array and not a
  // pointer to a literal. A fatal assertion here makes googletest skip the test body, so no test
  // runs without its own folder.
  void SetUp() override {
    char pattern[] = "/tmp/ostrevan-config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    appdata_.set((root_ / "appdata").c_str());
    // Must match what the search derives from APPDATA, namely `<APPDATA>/ostrevan/config.toml`.
    // Nothing is created here: a test that writes no file starts with neither the file nor its
    // folder.
    path_ = root_ / "appdata" / "ostrevan" / "config.toml";
    store_ = std::make_shared<MemoryCredentialBackend>();
    set_credential_backend(store_);
  }
  // Takes the in-memory store out of the process-wide setting before the next test. The
  // `error_code` overload keeps a failed clean-up from throwing. The environment comes back a
  // little later, when the guard members are destroyed with the fixture object.
  void TearDown() override {
    set_credential_backend(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // "Failed to parse <path>: " and the rest, for comparing error texts.
  std::string parse_error(const std::string& detail) const {
    return "Failed to parse " + path_.string() + ": " + detail;
  }

  fs::path root_;
  fs::path path_;
  // The guards record the old values while the fixture is being constructed, which is before
  // `SetUp` changes APPDATA. googletest builds a new fixture for each test, so changes to any of
  // the three variables end with the test that made them.
  EnvGuard appdata_{"APPDATA"};
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
  std::shared_ptr<MemoryCredentialBackend> store_;
};

constexpr const char* kMinimal = "[broker]\nbase_url = \"https://demo.example.com\"\n";

TEST_F(ConfigTest, MinimalFileLoadsWithEveryDefault) {
  write_text(path_, kMinimal);
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().text;

  // Only the address and the hotkeys are filled in; every other field is compared with what a
  // default-constructed `Config` holds. A changed default therefore passes here unless it is one
  // of those spelled out below.
  Config expected;
  expected.broker.base_url = "https://demo.example.com";
  expected.hotkeys = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(loaded->broker.broker_type, BrokerType::dxtrade);
  EXPECT_EQ(loaded->tui.refresh_ms, 100u);
  EXPECT_FALSE(loaded->account.allow_live);
  EXPECT_EQ(default_hotkeys(), expected.hotkeys);
}

// Files that load, each with the one fact it shows.
TEST_F(ConfigTest, AcceptedFiles) {
  struct Case {
    const char* name;
    std::string toml;
    // Receives the loaded settings. The lambdas return nothing because a fatal `ASSERT_` expands
    // to a plain `return`; it leaves the lambda only, and the loop goes on to the next case.
    std::function<void(const Config&)> check;
  };
  const std::string base = kMinimal;
  // The first case marks a distinction the loader has to keep: `hotkeys = []` means no hotkeys,
  // while a file that doesn't mention hotkeys gets the six defaults.
  const Case cases[] = {
      {"empty hotkeys array stays empty", "hotkeys = []\n" + base,
       [](const Config& c) { EXPECT_TRUE(c.hotkeys.empty()); }},
      {"ibkr in lower case", "[broker]\nbase_url = \"x\"\nbroker_type = \"ibkr\"\n",
       [](const Config& c) { EXPECT_EQ(c.broker.broker_type, BrokerType::ibkr); }},
      {"client_id 7", base + "client_id = 7\n", [](const Config& c) { EXPECT_EQ(c.broker.client_id, 7); }},
      {"client_id at both 32-bit ends", base + "client_id = -2147483648\n",
       [](const Config& c) { EXPECT_EQ(c.broker.client_id, INT32_MIN); }},
      {"client_id 2147483647", base + "client_id = 2147483647\n",
       [](const Config& c) { EXPECT_EQ(c.broker.client_id, INT32_MAX); }},
      {"integer quantity is a number", base + "[[hotkeys]]\nkey = \"Alt+Q\"\naction = \"limit_buy\"\nquantity = 100\n",
       [](const Config& c) {
         // The size is checked fatally first, so that a wrong count doesn't lead to indexing past
         // the end of the vector.
         ASSERT_EQ(c.hotkeys.size(), 1u);
         EXPECT_EQ(c.hotkeys[0].quantity, 100.0);
         EXPECT_EQ(c.hotkeys[0].price_offset, std::nullopt);
       }},
      {"inline hotkey tables", "hotkeys = [{key = \"A\", action = \"market_buy\", price_offset = -1}]\n" + base,
       [](const Config& c) {
         ASSERT_EQ(c.hotkeys.size(), 1u);
         EXPECT_EQ(c.hotkeys[0].price_offset, -1.0);
       }},
      {"unknown action text is kept", base + "[[hotkeys]]\nkey = \"B\"\naction = \"dance\"\n",
       [](const Config& c) { EXPECT_EQ(c.hotkeys.at(0).action, "dance"); }},
      {"refresh_ms zero", base + "[tui]\nrefresh_ms = 0\ndebug_log = \"/tmp/x.log\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.tui.refresh_ms, 0u);
         EXPECT_EQ(c.tui.debug_log, "/tmp/x.log");
       }},
      {"account table", base + "[account]\nid = \"ACC-1\"\nallow_live = true\n",
       [](const Config& c) {
         EXPECT_EQ(c.account.id, "ACC-1");
         EXPECT_TRUE(c.account.allow_live);
       }},
      {"unknown keys and tables are ignored", "colour = 3\n" + base + "extra = true\n[other]\nx = 1\n",
       [](const Config& c) { EXPECT_EQ(c.broker.base_url, "https://demo.example.com"); }},
      {"theme and non-ASCII text", "theme = \"metal\"\n" + base + "gateway_address = \"hôte:4002\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.theme, "metal");
         EXPECT_EQ(c.broker.gateway_address, "hôte:4002");
       }},
      {"no safety table: every gate off", base, [](const Config& c) { EXPECT_EQ(c.safety, SafetyConfig{}); }},
      {"safety table with integers for numbers",
       base + "[safety]\nmax_quote_age_s = 2\narm_then_send = true\ndaily_loss_limit = 500\n"
              "max_order_buying_power_percent = 25\npace_requests = true\ndxtrade_requests_per_second = 2\n",
       [](const Config& c) {
         EXPECT_EQ(c.safety.max_quote_age_s, 2.0);
         EXPECT_TRUE(c.safety.arm_then_send);
         // Not in the file: a table that sets some keys leaves its other fields at their defaults,
         // here 5.0 seconds, false and no value.
         EXPECT_EQ(c.safety.arm_timeout_s, 5.0);
         EXPECT_FALSE(c.safety.confirm_live_orders);
         EXPECT_EQ(c.safety.daily_loss_limit, 500.0);
         EXPECT_EQ(c.safety.max_order_quantity, std::nullopt);
         EXPECT_EQ(c.safety.max_order_buying_power_percent, 25.0);
         EXPECT_TRUE(c.safety.pace_requests);
         EXPECT_EQ(c.safety.dxtrade_requests_per_second, 2.0);
       }},
      {"interface table", base + "[interface]\nfill_flash = true\n",
       [](const Config& c) {
         EXPECT_FALSE(c.interface_settings.fill_sound);
         EXPECT_TRUE(c.interface_settings.fill_flash);
       }},
      {"no interface table: no sound, no flash", base,
       [](const Config& c) { EXPECT_EQ(c.interface_settings, InterfaceConfig{}); }},
      {"no connection table: no reconnect", base, [](const Config& c) { EXPECT_EQ(c.connection, ConnectionConfig{}); }},
      {"connection table", base + "[connection]\nauto_reconnect = true\nreconnect_max_delay_s = 60\n",
       [](const Config& c) {
         EXPECT_TRUE(c.connection.auto_reconnect);
         EXPECT_EQ(c.connection.reconnect_max_delay_s, 60.0);
       }},
      {"byte order mark at the start", "\xEF\xBB\xBF" + base,
       [](const Config& c) { EXPECT_EQ(c.broker.base_url, "https://demo.example.com"); }},
  };
  // Each round overwrites the same file. A case that doesn't load ends the whole test, because
  // there would be no settings to check, so the cases after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.toml);
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().text;
    c.check(*loaded);
  }
}

// Files that fail the whole load; the text says what is wrong and, where it can, where.
TEST_F(ConfigTest, RejectedFiles) {
  struct Case {
    const char* name;
    std::string toml;
    std::string detail;  // the text after "Failed to parse <path>: "
  };
  const std::string base = kMinimal;  // lines 1-2
  const Case cases[] = {
      {"broker_type in upper case", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n",
       "`broker.broker_type` must be \"dxtrade\" or \"ibkr\", found \"IBKR\" (line 2, column 15)"},
      {"client_id past 32 bits", base + "client_id = 3000000000\n",
       "`broker.client_id` must be a 32-bit integer, found 3000000000 (line 3, column 13)"},
      {"client_id below 32 bits", base + "client_id = -2147483649\n",
       "`broker.client_id` must be a 32-bit integer, found -2147483649 (line 3, column 13)"},
      {"client_id as a float", base + "client_id = 7.0\n",
       "`broker.client_id` must be a 32-bit integer, found a float (line 3, column 13)"},
      {"negative refresh_ms", base + "[tui]\nrefresh_ms = -5\n",
       "`tui.refresh_ms` must not be negative, found -5 (line 4, column 14)"},
      {"no broker table", "[account]\nid = \"a\"\n", "missing table `broker`"},
      {"no base_url", "[broker]\nbroker_type = \"dxtrade\"\n",
       "missing key `broker.base_url` in table `broker` (line 1, column 1)"},
      {"hotkey without key", base + "[[hotkeys]]\naction = \"limit_buy\"\n",
       "missing key `hotkeys[0].key` (line 3, column 1)"},
      {"second hotkey without action", base + "[[hotkeys]]\nkey = \"A\"\naction = \"x\"\n[[hotkeys]]\nkey = \"B\"\n",
       "missing key `hotkeys[1].action` (line 6, column 1)"},
      {"base_url not a string", "[broker]\nbase_url = 5\n",
       "`broker.base_url` must be a string, found an integer (line 2, column 12)"},
      {"allow_live not a boolean", base + "[account]\nallow_live = \"yes\"\n",
       "`account.allow_live` must be a boolean, found a string (line 4, column 14)"},
      {"quantity not a number", base + "[[hotkeys]]\nkey = \"A\"\naction = \"b\"\nquantity = \"1\"\n",
       "`hotkeys[0].quantity` must be a number, found a string (line 6, column 12)"},
      {"theme not a string", "theme = 3\n" + base, "`theme` must be a string, found an integer (line 1, column 9)"},
      {"hotkeys not an array", "hotkeys = \"none\"\n" + base,
       "`hotkeys` must be an array of tables, found a string (line 1, column 11)"},
      {"hotkey not a table", "hotkeys = [1]\n" + base,
       "`hotkeys[0]` must be a table, found an integer (line 1, column 12)"},
      {"broker not a table", "broker = \"dxtrade\"\n", "`broker` must be a table, found a string (line 1, column 10)"},
      {"zero quote age", base + "[safety]\nmax_quote_age_s = 0\n",
       "`safety.max_quote_age_s` must be a positive number, found 0.0 (line 4, column 19)"},
      {"negative loss limit", base + "[safety]\ndaily_loss_limit = -500\n",
       "`safety.daily_loss_limit` must be a positive number, found -500.0 (line 4, column 20)"},
      {"percentage past 1000", base + "[safety]\nmax_order_buying_power_percent = 5000\n",
       "`safety.max_order_buying_power_percent` must be a positive number no larger than 1000.0, found 5000.0 "
       "(line 4, column 34)"},
      {"rate not finite", base + "[safety]\ndxtrade_requests_per_second = inf\n",
       "`safety.dxtrade_requests_per_second` must be a positive number, found inf (line 4, column 31)"},
      {"arm flag as text", base + "[safety]\narm_then_send = \"yes\"\n",
       "`safety.arm_then_send` must be a boolean, found a string (line 4, column 17)"},
      {"fill sound as text", base + "[interface]\nfill_sound = \"on\"\n",
       "`interface.fill_sound` must be a boolean, found a string (line 4, column 14)"},
      {"safety not a table", "safety = true\n" + base, "`safety` must be a table, found a boolean (line 1, column 10)"},
      {"reconnect delay below a second", base + "[connection]\nreconnect_max_delay_s = 0.5\n",
       "`connection.reconnect_max_delay_s` must be a number from 1 to 3600, found 0.5 (line 4, column 25)"},
      {"reconnect flag as text", base + "[connection]\nauto_reconnect = \"yes\"\n",
       "`connection.auto_reconnect` must be a boolean, found a string (line 4, column 18)"},
      {"username not a string", base + "username = 12\n",
       "`broker.username` must be a string, found an integer (line 3, column 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.toml);
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, parse_error(c.detail));
  }
}

// Syntax errors come from the TOML reader; the text keeps its description and adds the position.
TEST_F(ConfigTest, MalformedTomlNamesLineAndColumn) {
  struct Case {
    const char* name;
    std::string toml;
    std::string position;
  };
  // Only the line is pinned, not the column or the wording, since both come from the parser. In
  // the repeated-key and repeated-table cases the position is that of the second occurrence.
  const Case cases[] = {
      {"unterminated string", "[broker]\nbase_url = \"https://x\n", "(line 2, column"},
      {"stray text after a value", "[broker]\nbase_url = \"x\" 8\n", "(line 2, column"},
      {"repeated key", "[broker]\nbase_url = \"x\"\nbase_url = \"y\"\n", "(line 3, column"},
      {"repeated table", "[broker]\nbase_url = \"x\"\n[broker]\n", "(line 3, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.toml);
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    const std::string& text = loaded.error().text;
    // `rfind` with position 0 can only match at the very start, so this is a "starts with" test.
    EXPECT_EQ(text.rfind(parse_error(""), 0), 0u) << text;
    EXPECT_NE(text.find(c.position), std::string::npos) << text;
    EXPECT_GT(text.size(), parse_error("").size() + 20) << "no description in: " << text;
  }
}

// The blocks share one path and run in order, each starting from what the one before left: nothing
// at all, then a folder, then a file with bad text, then a file that may not be read.
TEST_F(ConfigTest, FileThatCannotBeFoundOrRead) {
  const std::string shown = path_.string();
  {
    SCOPED_TRACE("no file");
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "Config file not found: " + shown + ". Copy config.example.toml to " + shown);
  }
  {
    SCOPED_TRACE("a folder where the file should be");
    // Creates `config.toml` itself as a folder, parents included. It has to be removed at the end
    // of the block, or the next `write_text` could not create a file of that name.
    fs::create_directories(path_);
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text,
              "Failed to read " + shown + ": " + std::error_code(EISDIR, std::system_category()).message());
    fs::remove(path_);
  }
  {
    SCOPED_TRACE("not UTF-8");
    // The single byte E9 opens a three-byte sequence in UTF-8, but a quotation mark follows it, so
    // the text is invalid.
    write_text(path_, "[broker]\nbase_url = \"caf\xE9\"\n");
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "Failed to read " + shown + ": the file is not valid UTF-8 text");
  }
  // Root may read a file whatever its permission bits say, so the refusal can only be provoked as
  // an ordinary user.
  if (::geteuid() != 0) {
    SCOPED_TRACE("no read permission");
    write_text(path_, kMinimal);
    ::chmod(path_.c_str(), 0);
    auto loaded = load_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text,
              "Failed to read " + shown + ": " + std::error_code(EACCES, std::system_category()).message());
  }
}

TEST_F(ConfigTest, LocateFollowsAppdataThenXdgThenHome) {
  struct Case {
    const char* name;
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;  // nullopt: "Cannot determine APPDATA directory"
  };
  // A null pointer leaves the variable unset and "" sets it to nothing. The byte FF never occurs
  // in UTF-8, so that APPDATA value is passed over and the search moves on to XDG_CONFIG_HOME. A
  // relative XDG_CONFIG_HOME is passed over too, and only the HOME route adds `.config` to the
  // path.
  const Case cases[] = {
      {"APPDATA wins", "/a/roaming", "/x", "/h", "/a/roaming/ostrevan/config.toml"},
      {"empty APPDATA counts as unset", "", "/x", "/h", "/x/ostrevan/config.toml"},
      {"APPDATA not UTF-8 counts as unset", "/a/\xff", "/x", "/h", "/x/ostrevan/config.toml"},
      {"relative XDG_CONFIG_HOME is ignored", nullptr, "rel/conf", "/h", "/h/.config/ostrevan/config.toml"},
      {"HOME last", nullptr, nullptr, "/h", "/h/.config/ostrevan/config.toml"},
      {"nothing set", nullptr, nullptr, nullptr, std::nullopt},
      {"everything empty", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set in every round, so no case inherits a value from the one before
    // or from the machine running the test.
    appdata_.set(c.appdata);
    xdg_.set(c.xdg);
    home_.set(c.home);
    auto located = locate_config();
    if (c.expected) {
      ASSERT_TRUE(located) << located.error().text;
      EXPECT_EQ(located->string(), *c.expected);
    } else {
      ASSERT_FALSE(located);
      EXPECT_EQ(located.error().text, "Cannot determine APPDATA directory");
    }
  }
}

// Loading and saving both report the search's own text unchanged, without a "Failed to ..." prefix
// in front of it.
TEST_F(ConfigTest, WithoutAnyFolderLoadAndSaveFail) {
  appdata_.set(nullptr);
  xdg_.set(nullptr);
  home_.set(nullptr);
  auto loaded = load_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "Cannot determine APPDATA directory");
  Config config;
  config.broker.base_url = "x";
  auto saved = save_config(config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Cannot determine APPDATA directory");
}

// The cleaning at load: a complete pair moves to the credential store and leaves the file; anything less
// changes nothing anywhere. The in-memory settings never carry either value.
TEST_F(ConfigTest, LoginDataInTheFileMovesToTheCredentialStore) {
  struct Case {
    const char* name;
    std::string broker_lines;
    // Runs on the fresh store before the load, to make one coming write fail; null where the store
    // should behave normally.
    std::function<void(MemoryCredentialBackend&)> prepare;
    bool file_rewritten;
    std::optional<std::string> stored_username;
    std::optional<std::string> stored_password;
  };
  // The cases also pin the order of the writes: the login name goes first. If the name is refused,
  // nothing is stored; if the password is refused, the name stays in the store. Either way the
  // file keeps both values, so the password is never lost and a later load still finds the
  // complete pair.
  const Case cases[] = {
      {"both values", "username = \"trader\"\npassword = \"pässwörd\"\n", nullptr, true, "trader", "pässwörd"},
      {"only the login name", "username = \"trader\"\n", nullptr, false, std::nullopt, std::nullopt},
      {"only the password", "password = \"pw\"\n", nullptr, false, std::nullopt, std::nullopt},
      {"empty password", "username = \"trader\"\npassword = \"\"\n", nullptr, false, std::nullopt, std::nullopt},
      {"store refuses the login name", "username = \"trader\"\npassword = \"pw\"\n",
       [](MemoryCredentialBackend& s) { s.fail_next_write("username", "locked"); }, false, std::nullopt, std::nullopt},
      {"store refuses the password", "username = \"trader\"\npassword = \"pw\"\n",
       [](MemoryCredentialBackend& s) { s.fail_next_write("password", "locked"); }, false, "trader", std::nullopt},
      {"password too long for the store", "username = \"trader\"\npassword = \"" + std::string(1281, 'p') + "\"\n",
       nullptr, false, "trader", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that a pair stored or a failure prepared in an earlier round
    // cannot affect this one.
    store_ = std::make_shared<MemoryCredentialBackend>();
    set_credential_backend(store_);
    if (c.prepare) c.prepare(*store_);
    // The login lines sit between other broker keys, so `client_id` coming back as 9 shows that
    // what follows them is still read. The comment line at the top makes the byte comparison below
    // stricter: a file written anew from the settings would be unlikely to reproduce it.
    const std::string original = "# my settings\n" + std::string(kMinimal) + c.broker_lines + "client_id = 9\n";
    write_text(path_, original);

    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().text;
    // Expected in every case, including those where the file still contains the values.
    EXPECT_EQ(loaded->broker.username, std::nullopt);
    EXPECT_EQ(loaded->broker.password, std::nullopt);
    EXPECT_EQ(loaded->broker.client_id, 9);
    EXPECT_EQ(store_->stored("username"), c.stored_username);
    EXPECT_EQ(store_->stored("password"), c.stored_password);

    const std::string after = read_text(path_);
    if (c.file_rewritten) {
      EXPECT_EQ(after.find("username"), std::string::npos) << after;
      EXPECT_EQ(after.find("password"), std::string::npos) << after;
      // Loads the rewritten file once more: taking the login lines out must not have changed any
      // other setting.
      auto reloaded = load_config();
      ASSERT_TRUE(reloaded) << reloaded.error().text;
      EXPECT_EQ(*reloaded, *loaded);
    } else {
      EXPECT_EQ(after, original);
    }
  }
}

// A base for the saving tests, with values that need care in TOML: quotation marks, backslashes, a
// negative integer, and a whole number that must stay a float. The safety, interface and
// connection settings keep their defaults and the login data is unset, which the comparisons after
// a reload rely on. The tests also change `hotkeys[0]` and `hotkeys[1]` directly, so there must be
// at least two.
Config full_config() {
  Config c;
  c.theme = "metal";
  c.broker.broker_type = BrokerType::ibkr;
  c.broker.base_url = "https://trade.example.com/";
  c.broker.gateway_address = "127.0.0.1:4002";
  c.broker.client_id = -17;
  c.account.id = "ACC \"7\"";
  c.account.allow_live = true;
  c.tui.refresh_ms = 250;
  c.tui.debug_log = "C:\\logs\\ostrevan.log";
  c.hotkeys = {{"Shift+!", "limit_buy", 100.0, std::nullopt}, {"Alt+1", "limit_sell", 0.1, 0.05}};
  return c;
}

TEST_F(ConfigTest, SaveWritesTheDocumentedLayout) {
  Config c = full_config();
  // Login data set in memory must not reach the file; the exact text below has no line for either
  // value.
  c.broker.username = "never";
  c.broker.password = "written";
  ASSERT_TRUE(save_config(c));
  // The expected text also fixes what is left out: tables whose settings are all at their
  // defaults, and optional values that are unset, such as the first hotkey's `price_offset`. The
  // quantity 100 is written as 100.0 so that it remains a TOML float.
  EXPECT_EQ(read_text(path_),
            "theme = \"metal\"\n"
            "\n[broker]\n"
            "broker_type = \"ibkr\"\n"
            "base_url = \"https://trade.example.com/\"\n"
            "gateway_address = \"127.0.0.1:4002\"\n"
            "client_id = -17\n"
            "\n[account]\n"
            "id = \"ACC \\\"7\\\"\"\n"
            "allow_live = true\n"
            "\n[tui]\n"
            "refresh_ms = 250\n"
            "debug_log = \"C:\\\\logs\\\\ostrevan.log\"\n"
            "\n[[hotkeys]]\n"
            "key = \"Shift+!\"\n"
            "action = \"limit_buy\"\n"
            "quantity = 100.0\n"
            "\n[[hotkeys]]\n"
            "key = \"Alt+1\"\n"
            "action = \"limit_sell\"\n"
            "quantity = 0.1\n"
            "price_offset = 0.05\n");
}

// Whatever is saved reads back as the same settings.
TEST_F(ConfigTest, SaveThenLoadGivesTheSameSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  // Each case alters a copy of `full_config()`; the minimal one replaces it completely. Clearing
  // the hotkeys is a real test of the writer: if the file simply omitted them, the next load would
  // bring back the six defaults and the comparison would fail.
  const Case cases[] = {
      {"minimal",
       [](Config& c) {
         c = Config{};
         c.broker.base_url = "u";
         c.hotkeys = default_hotkeys();
       }},
      {"everything set", [](Config&) {}},
      {"no hotkeys at all", [](Config& c) { c.hotkeys.clear(); }},
      {"no theme", [](Config& c) { c.theme.reset(); }},
      {"empty texts",
       [](Config& c) {
         c.theme = "";
         c.broker.base_url = "";
         c.account.id = "";
       }},
      {"awkward text",
       [](Config& c) {
         // TOML does not allow raw control characters such as 01 and 7F in a string, so they have
         // to be escaped. The runs of three quotation marks would end a multi-line string early if
         // the writer chose that form without escaping them.
         c.broker.base_url = "line\nbreak\ttab \"quote\" back\\slash \x01 \x7f ''' \"\"\" é 🔑";
         c.hotkeys[0].key = "Ctrl+Alt+Shift+'";
       }},
      {"awkward numbers",
       [](Config& c) {
         c.hotkeys[0].quantity = 1e-7;
         c.hotkeys[0].price_offset = -0.0;
         // Has more digits than a double can hold, so the nearest double is what gets stored. The
         // writer must print enough digits, up to 17 significant ones, for the reader to arrive at
         // that same double.
         c.hotkeys[1].quantity = 123456789.123456789;
         c.hotkeys[1].price_offset = 1e300;
       }},
      {"every gate set",
       [](Config& c) { c.safety = SafetyConfig{0.75, true, 2.5, true, true, 1250.5, 1000, 33.3, true, 0.5}; }},
      {"one gate set, the rest at their defaults", [](Config& c) { c.safety.live_account_banner = true; }},
      {"fill sound and flash",
       [](Config& c) {
         c.interface_settings = InterfaceConfig{true, true};
       }},
      {"reconnect on",
       [](Config& c) {
         c.connection = ConnectionConfig{true, 12.5};
       }},
      {"extreme integers",
       [](Config& c) {
         c.broker.client_id = INT32_MIN;
         // The largest signed 64-bit value, and so the largest that fits the integer range TOML
         // expects; one more is refused, as the test of failed saves shows.
         c.tui.refresh_ms = static_cast<std::uint64_t>(INT64_MAX);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = full_config();
    c.change(config);
    auto saved = save_config(config);
    ASSERT_TRUE(saved) << saved.error().text;
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().text << "\n" << read_text(path_);
    EXPECT_EQ(*loaded, config) << read_text(path_);
  }
}

// The theme switch re-saves the settings held in memory: the two tui values survive it, and the theme goes
// above the first table or disappears.
TEST_F(ConfigTest, ThemeResaveKeepsTuiValues) {
  write_text(path_, std::string(kMinimal) + "[tui]\nrefresh_ms = 250\ndebug_log = \"/var/log/o.log\"\n");
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().text;

  Config config = *loaded;
  config.theme = "metal";
  ASSERT_TRUE(save_config(config));
  const std::string text = read_text(path_);
  // The theme has to be at the very top because in TOML a bare key after a table header belongs to
  // that table, and the theme would no longer be read as a top-level key.
  EXPECT_EQ(text.rfind("theme = \"metal\"\n", 0), 0u) << text;
  auto with_theme = load_config();
  ASSERT_TRUE(with_theme);
  EXPECT_EQ(with_theme->theme, "metal");
  EXPECT_EQ(with_theme->tui.refresh_ms, 250u);
  EXPECT_EQ(with_theme->tui.debug_log, "/var/log/o.log");

  config.theme.reset();
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(read_text(path_).find("theme"), std::string::npos);
  auto without_theme = load_config();
  ASSERT_TRUE(without_theme);
  EXPECT_EQ(*without_theme, config);
}

TEST_F(ConfigTest, SaveCreatesMissingFolders) {
  appdata_.set((root_ / "a" / "b" / "c").c_str());
  Config config = full_config();
  ASSERT_TRUE(save_config(config));
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / "b" / "c" / "ostrevan" / "config.toml"));

  // The same creation of folders is needed when the caller names the path, which bypasses the
  // environment search altogether.
  const fs::path explicit_path = root_ / "x" / "y" / "settings.toml";
  ASSERT_TRUE(save_config(config, explicit_path));
  auto loaded = load_config_from(explicit_path);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, config);
}

TEST_F(ConfigTest, FolderThatCannotBeCreated) {
  // A regular file stands where a parent folder is needed, so creating the folder fails for root
  // as well, which a permission bit would not achieve. The system's own reason is only required to
  // be present, not compared.
  write_text(root_ / "blocker", "a file, not a folder");
  const fs::path path = root_ / "blocker" / "ostrevan" / "config.toml";
  auto saved = save_config(full_config(), path);
  ASSERT_FALSE(saved);
  const std::string prefix = "Failed to create config directory " + (root_ / "blocker" / "ostrevan").string() + ": ";
  EXPECT_EQ(saved.error().text.rfind(prefix, 0), 0u) << saved.error().text;
  EXPECT_GT(saved.error().text.size(), prefix.size());
}

// Runs `body` in a forked child (for process-wide limits) and returns the text it produced.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child ends with `_exit`, which skips exit handlers and the flushing of output buffers
  // copied from the parent; otherwise the child would carry on as a second test run. Assertions
  // that fail in `body` would not reach the parent either, so the result has to travel back as
  // text.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string text = body();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reads until the pipe reports its end, which happens only when no write end is open any more;
  // that is why the parent closes its own copy first. Reading before waiting also matters: a child
  // with more text than the pipe holds would block in `write` while the parent blocked in
  // `waitpid`.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A save that fails at any step leaves the previous file exactly as it was and no stray file beside it.
TEST_F(ConfigTest, FailedSaveLeavesTheOldFileIntact) {
  // The comment line is part of the evidence: saving writes only settings, so a file that still
  // has it at the end was never replaced.
  write_text(path_, "# hand-written\n" + std::string(kMinimal));
  const std::string before = read_text(path_);
  const std::string shown = path_.string();

  {
    SCOPED_TRACE("text that is not UTF-8 cannot be rendered");
    Config config = full_config();
    config.broker.base_url = "caf\xE9";
    auto saved = save_config(config);
    ASSERT_FALSE(saved);
    // The message names the setting at fault, and the failure comes before anything on disk has
    // changed.
    EXPECT_EQ(saved.error().text, "Failed to serialize config: `broker.base_url` is not valid UTF-8 text");
  }
  {
    SCOPED_TRACE("refresh_ms past TOML integers");
    Config config = full_config();
    config.tui.refresh_ms = static_cast<std::uint64_t>(INT64_MAX) + 1;
    auto saved = save_config(config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text.rfind("Failed to serialize config: `tui.refresh_ms` ", 0), 0u) << saved.error().text;
  }
  {
    SCOPED_TRACE("the disk refuses the data");
    // RLIMIT_FSIZE makes every write past 16 bytes fail, even for root.
    const std::string text = in_child([] {
      // Going over the limit sends SIGXFSZ, which by default kills the process. With the signal
      // ignored, the write fails with EFBIG instead and `save_config` can report it. The limit
      // covers regular files only, so the resulting text still gets through the pipe.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto saved = save_config(full_config());
      return saved ? std::string("saved") : saved.error().text;
    });
    EXPECT_EQ(text, "Failed to write " + shown + ": " + std::error_code(EFBIG, std::system_category()).message());
  }
  if (::geteuid() != 0) {
    // Renaming a new file over a read-only one needs permission on the folder alone and would
    // succeed, so this demands that the file's own protection is respected as well. Root is left
    // out because the bits don't bind it.
    SCOPED_TRACE("read-only file");
    ::chmod(path_.c_str(), 0444);
    auto saved = save_config(full_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text,
              "Failed to write " + shown + ": " + std::error_code(EACCES, std::system_category()).message());
    ::chmod(path_.c_str(), 0644);
  }
  EXPECT_EQ(read_text(path_), before);
  // Checked after all the failures together, so a temporary file left by any one of them would
  // show up here.
  EXPECT_EQ(names_in(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, ReplacingKeepsPermissionsAndSymbolicLinks) {
  write_text(path_, kMinimal);
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(save_config(full_config()));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries. With a common umask of 022 a
  // newly created file would get 0644, so 0600 shows that the old permissions were carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The target is in a different folder from the link, so the last check can tell whether anything
  // stray was left next to the link.
  const fs::path real = root_ / "dotfiles" / "ostrevan.toml";
  write_text(real, kMinimal);
  // A link cannot be created over an existing name, so the file from the first half has to go
  // first.
  fs::remove(path_);
  fs::create_symlink(real, path_);
  ASSERT_TRUE(save_config(full_config()));
  // Replacing the link itself with a regular file would also look like a successful save. The link
  // must survive, and the target must hold the new settings.
  EXPECT_TRUE(fs::is_symlink(path_));
  auto loaded = load_config_from(real);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, full_config());
  EXPECT_EQ(names_in(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

// A comma-decimal locale must not leak into the file or the reading of it.
TEST_F(ConfigTest, NumbersIgnoreTheProcessLocale) {
  // Under this facet a stream would write 2.5 as "2,5" and 1234567 as "1.234.567", both of which
  // would damage the file.
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale takes ownership of the facet and deletes it when it is no longer used. This
  // changes what C++ streams do; the C locale, which governs functions such as `printf` and
  // `strtod`, is switched separately below.
  const std::locale old_global = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // Copied into a string because the returned text belongs to the C library and a later
  // `setlocale` may overwrite it.
  const std::string old_c = std::setlocale(LC_ALL, nullptr);
  const bool have_c_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;

  Config config = full_config();
  config.tui.refresh_ms = 1234567;
  config.hotkeys[1].quantity = 2.5;
  // Results are only collected here and judged after both locales are restored. A fatal assertion
  // at this point would return from the test with the comma locale still active for the tests that
  // follow.
  auto saved = save_config(config);
  const std::string text = read_text(path_);
  auto loaded = load_config();

  std::setlocale(LC_ALL, old_c.c_str());
  std::locale::global(old_global);

  if (!have_c_locale) std::cout << "[ note ] de_DE.UTF-8 is not installed; only the C++ locale was changed\n";
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_NE(text.find("refresh_ms = 1234567\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quantity = 2.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("price_offset = 0.05\n"), std::string::npos) << text;
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, config);
}

TEST_F(ConfigTest, ValueOfAFailedResultThrowsWithTheText) {
  appdata_.set(nullptr);
  xdg_.set(nullptr);
  home_.set(nullptr);
  // Asking a failed result for its value throws, and the exception carries the same text as
  // `error().text`. `FAIL` is reached only if nothing was thrown.
  try {
    (void)locate_config().value();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot determine APPDATA directory");
  }
}

}  // namespace
