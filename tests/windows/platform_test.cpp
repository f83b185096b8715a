// The Windows side of the program, run under wine: the Credential Manager for real, the settings folder from
// APPDATA with a name outside the ANSI code page, the order journal there, the New York day rule with the
// time-zone data beside the program, and the system's case tables and random source.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <sqlite3.h>

#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "journal/order_journal.hpp"
#include "session/loss_lockout.hpp"
#include "session/order_history_span.hpp"
#include "session/session_text.hpp"
#include "window/random_source.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder whose name Windows' narrow (ANSI) calls cannot spell: "Jürgen 日本 🔑".
const std::wstring kAwkwardName = L"J\u00fcrgen \u65e5\u672c \U0001F511";

std::wstring read_env(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v != nullptr ? std::wstring(v) : std::wstring();
}

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name), old_(read_env(name)) {
    ::_wputenv_s(name, value.c_str());
  }
  ~ScopedEnv() { ::_wputenv_s(name_, old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

class AwkwardFolder {
 public:
  AwkwardFolder() {
    path_ = fs::temp_directory_path() /
            (L"ostrevan-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter_++)) /
            kAwkwardName;
    fs::create_directories(path_);
  }
  ~AwkwardFolder() {
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void delete_credential(const std::wstring& target) { ::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0); }

// The entries are the user's, one set for every process: cases in parallel processes take turns.
class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_ = ::CreateMutexW(nullptr, FALSE, L"ostrevan-test-credential-manager");
    ASSERT_NE(turn_, nullptr);
    const DWORD waited = ::WaitForSingleObject(turn_, 60000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
    set_credential_backend(nullptr);  // the platform's: the Credential Manager
    clear();
  }
  void TearDown() override {
    clear();
    if (turn_ != nullptr) {
      ::ReleaseMutex(turn_);
      ::CloseHandle(turn_);
    }
  }
  static void clear() {
    delete_credential(L"username.ostrevan");
    delete_credential(L"password.ostrevan");
  }

 private:
  HANDLE turn_ = nullptr;
};

TEST_F(CredentialManager, StoreReadReplaceAndTheMissingEntry) {
  // Nothing stored yet: the missing-entry text behind the username's prefix.
  auto none = load_credentials();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Failed to load username from keyring: No matching entry found in secure storage");

  struct Case {
    const char* name;
    std::string user, password;
  };
  const Case cases[] = {
      {"ascii", "demo", "demo"},
      {"non-ASCII login name", "J\xc3\xbcrgen.\xe6\x97\xa5\xe6\x9c\xac@example.com", "p\xc3\xa4ss \xf0\x9f\x94\x91"},
      {"empty values", "", ""},
      {"the largest secret", "u", std::string(1280, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_credentials(c.user, c.password));
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->first, c.user);
    EXPECT_EQ(loaded->second, c.password);
  }

  // Filed as the platform's own tools show it: generic, under "<user>.ostrevan", the secret as UTF-16LE.
  ASSERT_TRUE(save_credentials("J\xc3\xbcrgen", "pw"));
  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(::CredReadW(L"username.ostrevan", CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(std::wstring(raw->UserName), L"username");
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  ASSERT_EQ(raw->CredentialBlobSize, 12u);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw->CredentialBlob), 6), L"J\u00fcrgen");
  ::CredFree(raw);

  // The password alone removed: the login name still loads, the password's prefix names what is missing.
  delete_credential(L"password.ostrevan");
  auto half = load_credentials();
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text, "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(CredentialManager, RefusesWhatEveryBackendRefusesWithTheSameTexts) {
  ASSERT_TRUE(save_credentials("kept", "kept-password"));
  struct Case {
    const char* name;
    std::string user, password, text;
  };
  const std::string emoji = "\xf0\x9f\x94\x91";  // two UTF-16 code units
  std::string long_by_pairs;
  for (int i = 0; i < 641; ++i) long_by_pairs += emoji;
  const Case cases[] = {
      {"password too long", "kept", std::string(1281, 'x'),
       "Failed to save password to keyring: The value is too long for secure storage: 1281 UTF-16 code units, at most "
       "1280 fit"},
      {"surrogate pairs count twice", long_by_pairs, "p",
       "Failed to save username to keyring: The value is too long for secure storage: 1282 UTF-16 code units, at most "
       "1280 fit"},
      {"not UTF-8", "\xff\xfe", "p",
       "Failed to save username to keyring: The value is not valid UTF-8 text and cannot be kept in secure storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_credentials(c.user, c.password);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.text);
  }
  // The login name written before the password failed stays; nothing else changed.
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, "kept");
  EXPECT_EQ(loaded->second, "kept-password");
}

TEST(SettingsFolder, ComesFromAppDataWithANameOutsideTheAnsiCodePage) {
  AwkwardFolder folder;
  ScopedEnv appdata(L"APPDATA", folder.path().wstring());
  auto located = locate_config();
  ASSERT_TRUE(located) << located.error().text;
  EXPECT_EQ(*located, folder.path() / L"ostrevan" / L"config.toml");

  Config config;
  config.broker.base_url = "http://127.0.0.1:9";
  config.account.id = "ACC-\xc3\xa9";
  config.theme = "metal";
  ASSERT_TRUE(save_config(config));
  EXPECT_TRUE(fs::exists(folder.path() / L"ostrevan" / L"config.toml"));
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->broker.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(loaded->account.id, config.account.id);
  EXPECT_EQ(loaded->theme, config.theme);

  // The error texts name the folder in UTF-8.
  fs::remove(folder.path() / L"ostrevan" / L"config.toml");
  auto missing = load_config();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos)
      << missing.error().text;

  ScopedEnv unset(L"APPDATA", L"");
  auto none = locate_config();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Cannot determine APPDATA directory");
}

TEST(OrderJournal, WritesOrdersDbInAFolderOutsideTheAnsiCodePage) {
  AwkwardFolder folder;
  const fs::path db = order_journal_path(folder.path() / L"new" / L"config.toml");
  auto journal = start_order_journal(db);
  ASSERT_TRUE(journal) << journal.error().text;
  std::vector<Order> orders(3);
  for (int i = 0; i < 3; ++i) {
    orders[i].orderId = "O-" + std::to_string(i);
    orders[i].version = 1;
    orders[i].instrument = "\xc3\x89LAN";
  }
  journal->logger.log_orders("ACC-1", orders);
  journal->logger.shutdown();
  ASSERT_EQ(journal->finished.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(fs::exists(db));

  sqlite3* handle = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(reinterpret_cast<const char*>(db.u8string().c_str()), &handle, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(handle, "SELECT COUNT(*), MIN(instrument), MIN(account_id) FROM orders", -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "\xc3\x89LAN");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "ACC-1");
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
}

TEST(TimeZones, NewYorkFromTheDataBesideTheProgram) {
  const date::time_zone* ny = date::locate_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  using date::sys_days;
  struct Case {
    date::sys_seconds when;
    int offset_hours;
    const char* abbrev;
  };
  const Case cases[] = {
      {sys_days(date::year{2026} / 1 / 15) + 12h, -5, "EST"},
      {sys_days(date::year{2026} / 7 / 15) + 12h, -4, "EDT"},
      // The spring change in 2026: 2 a.m. local on March 8 (07:00 UTC).
      {sys_days(date::year{2026} / 3 / 8) + 6h + 59min, -5, "EST"},
      {sys_days(date::year{2026} / 3 / 8) + 7h, -4, "EDT"},
  };
  for (const auto& c : cases) {
    const auto info = ny->get_info(c.when);
    EXPECT_EQ(info.offset, std::chrono::hours(c.offset_hours)) << date::format("%F %T", c.when);
    EXPECT_EQ(info.abbrev, c.abbrev);
  }
  // The trading day rolls at midnight New York time, not UTC.
  const auto evening = sys_days(date::year{2026} / 7 / 15) + 23h + 30min;  // 19:30 in New York
  EXPECT_EQ(new_york_trading_day(evening), "2026-07-15");
  EXPECT_EQ(new_york_trading_day(evening + 1h), "2026-07-15");          // 20:30 there
  EXPECT_EQ(new_york_trading_day(evening + 4h + 30min), "2026-07-16");  // midnight there
}

TEST(TextAndRandom, TheSystemsCaseTablesAndRandomSource) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ibm", "IBM"},
      {"brk.b", "BRK.B"},
      {"\xc3\xa9lan", "\xc3\x89LAN"},  // élan
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},  // the sharp s expands as on Linux
      {"\xff"
       "a",
       "\xef\xbf\xbd"
       "A"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.in), c.out) << c.in;

  const std::string a = random_hex(16), b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrevan
