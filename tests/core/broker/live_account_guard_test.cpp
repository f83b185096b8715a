/*
 * Runs a table of accounts and allow_live settings through live_guard_refusal and
 * live_guard_allows, requiring the two to agree and each refusal to match its text exactly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/live_account_guard.hpp"

namespace ostrevan {
namespace {

// An unset flag differs from false: the refusal prints None for one and Some(false) for the other.
Account account(std::optional<bool> paper) { return Account{"ACC-1", "ACC-1", paper, {}, {}, {}}; }

TEST(LiveAccountGuard, OnlyPaperAccountsUnlessLiveIsAllowed) {
  const struct {
    const char* name;
    std::optional<Account> current;
    bool allow_live;
    const char* refusal;  // null: the account may be traded
  } cases[] = {
      {"paper account", account(true), false, nullptr},
      {"live account", account(false), false,
       "live account guard: account ACC-1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
       "trade on live accounts."},
      {"no paper flag counts as live", account(std::nullopt), false,
       "live account guard: account ACC-1 is not a paper account (paperMoney=None). Set allow_live = true to trade "
       "on live accounts."},
      {"no current account", std::nullopt, false,
       "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      {"live account with allow_live", account(false), true, nullptr},
      {"no current account with allow_live", std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = live_guard_refusal(c.current, c.allow_live);
    // live_guard_allows takes a pointer, so an empty optional is passed as nullptr.
    EXPECT_EQ(live_guard_allows(c.current ? &*c.current : nullptr, c.allow_live), c.refusal == nullptr);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only on failure, when refused holds a value, so an empty
      // optional is not dereferenced.
      EXPECT_FALSE(refused) << refused->text();
    } else {
      // ASSERT leaves the test when there is no refusal, which keeps the dereferences below valid
      // but skips the remaining rows.
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->kind, BrokerError::Kind::live_account_guard);
      EXPECT_EQ(refused->text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace ostrevan
