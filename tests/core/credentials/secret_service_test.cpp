// The Secret Service backend against a real gnome-keyring on a private D-Bus session. Run only through
// tests/support/with_keyring.sh (ctest does that): it gives the process its own bus, keyring and HOME.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credential_store.hpp"

namespace {

using namespace ostrevan;

// Runs a shell command and returns what it printed (both streams).
std::string run(const std::string& command) {
  std::string out;
  // popen hands back standard output only, so the redirect sends error output down the same pipe.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // A pipe that cannot be opened gives the same empty text as a command that printed nothing. The
  // exit status is not returned either, so callers judge by the text.
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
  return n;
}

class SecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Never against the user's own keyring.
    const char* home = std::getenv("HOME");
    // A failed ASSERT here returns before the clear below and keeps GoogleTest from running the
    // test body, so no entry is deleted or overwritten under another HOME.
    ASSERT_TRUE(home != nullptr && std::string(home).find("ostrevan-keyring.") != std::string::npos)
        << "run this test through tests/support/with_keyring.sh";
    // Null selects the platform backend. The entries are then cleared so that each test starts
    // without any.
    set_credential_backend(nullptr);
    (void)run("secret-tool clear service ostrevan");
  }
};

TEST_F(SecretServiceTest, SavedValuesLoadBackExactly) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  // The store is not cleared between rows, so the empty row also shows that empty values replace
  // the earlier ones. The NUL row passes its length, 6 + 1 + 5 = 12, because a plain literal would
  // end at "before".
  const Case cases[] = {
      {"plain", "alice", "s3cret"},
      {"non-ASCII", "Zoë Ångström", "пароль 🔑 密码"},
      {"empty", "", ""},
      {"spaces and line breaks", " padded ", "two\nlines\t"},
      {"embedded NUL byte", "nul", std::string("before\0after", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_credentials(c.username, c.password);
    ASSERT_TRUE(saved) << saved.error().text;
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->first, c.username);
    EXPECT_EQ(loaded->second, c.password);
  }
}

TEST_F(SecretServiceTest, SavingAgainReplacesAndOtherToolsSeeBothEntries) {
  ASSERT_TRUE(save_credentials("first", "one"));
  ASSERT_TRUE(save_credentials("second", "two"));
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, (std::pair<std::string, std::string>{"second", "two"}));

  const std::string listing = run("secret-tool search --all service ostrevan");
  // One entry for the login name and one for the password. Had the second save added entries
  // instead of replacing them, there would be four.
  EXPECT_EQ(count(listing, "attribute.service = ostrevan"), 2u) << listing;
  EXPECT_EQ(count(listing, "attribute.user = username"), 1u) << listing;
  EXPECT_EQ(count(listing, "attribute.user = password"), 1u) << listing;
  EXPECT_NE(listing.find("secret = second"), std::string::npos) << listing;
  EXPECT_NE(listing.find("secret = two"), std::string::npos) << listing;
}

TEST_F(SecretServiceTest, MissingEntries) {
  auto fresh = load_credentials();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text, "Failed to load username from keyring: No matching entry found in secure storage");

  // An entry made by hand with the same attributes is found too.
  run("printf trader | secret-tool store --label=by-hand service ostrevan user username");
  // The name is now found, so the load gets one step further and fails at the password. printf
  // adds no line break, so the stored secret is exactly "trader".
  auto only_name = load_credentials();
  ASSERT_FALSE(only_name);
  EXPECT_EQ(only_name.error().text, "Failed to load password from keyring: No matching entry found in secure storage");
  // The failed load returns only its error, so the name is read straight from the backend.
  auto name = platform_credential_backend()->read("username");
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, "trader");
}

// Over the limit nothing is written for that value; a login name saved before it stays.
TEST_F(SecretServiceTest, ValuesOverTheLimitAreRefused) {
  const std::string key = "\xF0\x9F\x94\x91";  // two UTF-16 code units
  std::string emoji_640;
  for (int i = 0; i < 640; ++i) emoji_640 += key;
  struct Case {
    const char* name;
    std::string password;
    bool fits;
  };
  // Every refused row comes to 1281 units (1281, 1279 + 2, 1280 + 1), so one expected text serves
  // them all.
  const Case cases[] = {
      {"1280 letters", std::string(1280, 'a'), true},
      {"640 emoji", emoji_640, true},
      {"1281 letters", std::string(1281, 'a'), false},
      {"1279 letters and an emoji", std::string(1279, 'a') + key, false},
      {"640 emoji and a letter", emoji_640 + "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both entries back to known values, so that a refused password can be told from one
    // written by an earlier row.
    ASSERT_TRUE(save_credentials("old-name", "old-password"));
    auto saved = save_credentials("new-name", c.password);
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded) << loaded.error().text;
    // Holds for refused rows as well, since the login name is written before the password is
    // checked.
    EXPECT_EQ(loaded->first, "new-name");
    if (c.fits) {
      EXPECT_TRUE(saved) << saved.error().text;
      EXPECT_EQ(loaded->second, c.password);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text,
                "Failed to save password to keyring: The value is too long for secure storage: 1281 UTF-16 code "
                "units, at most 1280 fit");
      EXPECT_EQ(loaded->second, "old-password");
    }
  }
}

// The settings dialog and a login may reach the store at the same moment.
TEST_F(SecretServiceTest, CallsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own slot, so no
  // lock is needed.
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &errors] {
      // A thread stops after the first round that leaves an error, and that text is reported
      // below.
      for (int i = 0; i < 5 && errors[t].empty(); ++i) {
        const std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (auto saved = save_credentials(value, value); !saved) errors[t] = saved.error().text;
        if (auto loaded = load_credentials(); !loaded) errors[t] = loaded.error().text;
      }
    });
  }
  // The slots may be read only once all the threads have ended.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded) << loaded.error().text;
  // Which thread saved last is not fixed, so only the letter that all the values share is checked.
  EXPECT_EQ(loaded->first.substr(0, 1), "t");
}

}  // namespace
