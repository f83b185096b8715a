// The credential operations and the size rule, against the in-memory backend (no keyring needed).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"

namespace {

using namespace ostrevan;

// The count is of copies, not bytes: repeat("é", 1280) gives 2560 bytes but only 1280 UTF-16 code
// units.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kKey = "\xF0\x9F\x94\x91";  // U+1F511, two UTF-16 code units

// The limit is counted neither in bytes nor in characters. A "€" takes three bytes but one unit,
// so 1280 of them pass at 3840 bytes; an emoji takes two units, so 640 of them fill the limit
// exactly.
TEST(CredentialSecretCheck, CountsUtf16CodeUnits) {
  struct Case {
    const char* name;
    std::string secret;
    std::optional<std::string> error;
  };
  // The rows sit right at the edge: 1279 letters and an emoji make 1279 + 2 = 1281 units, one too
  // many. The malformed rows each break UTF-8 in another way: a lead byte with nothing after it,
  // an encoded surrogate, a two-byte form of a one-byte character, and an emoji without its last
  // byte.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"1280 ASCII", std::string(1280, 'a'), std::nullopt},
      {"1281 ASCII", std::string(1281, 'a'),
       "The value is too long for secure storage: 1281 UTF-16 code units, at most 1280 fit"},
      {"1280 two-byte characters", repeat("é", 1280), std::nullopt},
      {"1280 three-byte characters", repeat("€", 1280), std::nullopt},
      {"640 emoji are 1280 units", repeat(kKey, 640), std::nullopt},
      {"640 emoji and a letter", repeat(kKey, 640) + "a",
       "The value is too long for secure storage: 1281 UTF-16 code units, at most 1280 fit"},
      {"1279 letters and an emoji", std::string(1279, 'a') + kKey,
       "The value is too long for secure storage: 1281 UTF-16 code units, at most 1280 fit"},
      {"not UTF-8", "caf\xE9", "The value is not valid UTF-8 text and cannot be kept in secure storage"},
      {"encoded surrogate", "\xED\xA0\x80", "The value is not valid UTF-8 text and cannot be kept in secure storage"},
      {"overlong slash", "\xC0\xAF", "The value is not valid UTF-8 text and cannot be kept in secure storage"},
      {"cut-off emoji", kKey.substr(0, 3), "The value is not valid UTF-8 text and cannot be kept in secure storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_credential_secret(c.secret);
    // The ASSERT has to come before the error text is read, since a successful result holds no
    // error. A failed ASSERT also leaves the whole test, so the rows after it do not run.
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
    }
  }
}

// The backend is a process-wide setting, so it is installed before each test and reset afterwards;
// otherwise a later test would inherit this one's store. GoogleTest builds a new fixture object
// per test, so store_ starts out empty.
class CredentialStoreTest : public testing::Test {
 protected:
  void SetUp() override { set_credential_backend(store_); }
  void TearDown() override { set_credential_backend(nullptr); }
  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
};

// The values are checked twice, through the load and directly in the store, which also pins the
// entry names "username" and "password".
TEST_F(CredentialStoreTest, SaveThenLoad) {
  ASSERT_TRUE(save_credentials("trader", "pässwörd"));
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->first, "trader");
  EXPECT_EQ(loaded->second, "pässwörd");
  EXPECT_EQ(store_->stored("username"), "trader");
  EXPECT_EQ(store_->stored("password"), "pässwörd");
}

// Each failure names the step; a failed password write keeps the new login name and the old password.
TEST_F(CredentialStoreTest, FailuresCarryTheStepAndTheStoreText) {
  struct Case {
    const char* name;
    // Fills the store directly, without going through save_credentials, and may arm one failure;
    // null leaves the store empty.
    std::function<void(MemoryCredentialBackend&)> prepare;
    bool save;             // otherwise load
    std::string password;  // what the save writes after the login name "new-u"
    std::string expected_error;
    // In both of these fields nullopt means that no such entry exists after the call.
    std::optional<std::string> username_after;
    std::optional<std::string> password_after;
  };
  const Case cases[] = {
      {"fresh store", nullptr, false, "",
       "Failed to load username from keyring: No matching entry found in secure storage", std::nullopt, std::nullopt},
      {"only a login name", [](MemoryCredentialBackend& s) { (void)s.write("username", "u"); }, false, "",
       "Failed to load password from keyring: No matching entry found in secure storage", "u", std::nullopt},
      {"unreadable password",
       [](MemoryCredentialBackend& s) {
         (void)s.write("username", "u");
         (void)s.write("password", "p");
         // Armed after the entries are written; the failure touches only the read, so "p" is still
         // expected in the store afterwards.
         s.fail_next_read("password", "locked");
       },
       false, "", "Failed to load password from keyring: locked", "u", "p"},
      {"login name refused",
       [](MemoryCredentialBackend& s) {
         (void)s.write("username", "old-u");
         (void)s.write("password", "old-p");
         s.fail_next_write("username", "store is locked");
       },
       true, "new-p", "Failed to save username to keyring: store is locked", "old-u", "old-p"},
      {"password refused after the login name",
       [](MemoryCredentialBackend& s) {
         (void)s.write("username", "old-u");
         (void)s.write("password", "old-p");
         // The login name is written first and succeeds, so this row ends with the mixed pair
         // "new-u" and "old-p".
         s.fail_next_write("password", "store is locked");
       },
       true, "new-p", "Failed to save password to keyring: store is locked", "new-u", "old-p"},
      {"password too long",
       [](MemoryCredentialBackend& s) {
         (void)s.write("username", "old-u");
         (void)s.write("password", "old-p");
       },
       true, std::string(1281, 'p'),
       "Failed to save password to keyring: The value is too long for secure storage: 1281 UTF-16 code units, at "
       "most 1280 fit",
       "new-u", "old-p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own backend, so entries and armed failures cannot leak into the next. It
    // must be installed again, because the setting still refers to the previous one.
    store_ = std::make_shared<MemoryCredentialBackend>();
    set_credential_backend(store_);
    // Calling an empty std::function would throw, hence the test.
    if (c.prepare) c.prepare(*store_);
    if (c.save) {
      auto saved = save_credentials("new-u", c.password);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text, c.expected_error);
    } else {
      auto loaded = load_credentials();
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text, c.expected_error);
    }
    // Checked after failed loads too: they must leave the prepared entries as they were.
    EXPECT_EQ(store_->stored("username"), c.username_after);
    EXPECT_EQ(store_->stored("password"), c.password_after);
  }
}

TEST_F(CredentialStoreTest, NullBackendRestoresThePlatformOne) {
  EXPECT_EQ(credential_backend(), store_);
  set_credential_backend(nullptr);
  EXPECT_EQ(credential_backend(), platform_credential_backend());
}

// Saves and loads from several threads while the backend is being replaced: every call sees one whole
// backend (run under the tsan preset to check the slot itself).
TEST_F(CredentialStoreTest, CallsFromManyThreadsWhileTheBackendChanges) {
  auto other = std::make_shared<MemoryCredentialBackend>();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string u = "user" + std::to_string(t), p = "pw" + std::to_string(i);
        // Only failed saves are counted. A load may meet a backend that was just installed and has
        // no entries yet, so its result says nothing.
        if (!save_credentials(u, p)) ++failures;
        (void)load_credentials();
      }
    });
  }
  // Even rounds install other, odd rounds store_. The loop ends only when stop is set, which
  // happens after the workers are joined, so the swapping spans all their calls.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) set_credential_backend(i % 2 ? store_ : other);
  });
  for (auto& th : threads) th.join();
  // Must come before the join, or the swapper would never end.
  stop = true;
  swapper.join();
  EXPECT_EQ(failures, 0);
  // Each successful save writes two entries, so 4 threads with 200 saves make 1600 writes. How
  // they split between the two backends depends on timing; only the sum is fixed.
  EXPECT_EQ(store_->successful_writes() + other->successful_writes(), 4u * 200u * 2u);
}

}  // namespace
