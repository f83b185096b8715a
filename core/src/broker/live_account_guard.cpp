/*
 * Turns the paper-or-live rule into a yes or no, and a no into the error that names the account.
 */
#include "broker/live_account_guard.hpp"

namespace ostrevan {

bool live_guard_allows(const Account* account, bool allow_live) noexcept {
  return allow_live || (account != nullptr && account->paperMoney == std::optional<bool>(true));
}

std::optional<BrokerError> live_guard_refusal(const std::optional<Account>& current, bool allow_live) {
  // With `allow_live` set, even a missing account is let through.
  if (live_guard_allows(current ? &*current : nullptr, allow_live)) return std::nullopt;
  if (!current) return BrokerError::live_account_guard("unknown", std::nullopt);
  return BrokerError::live_account_guard(current->id, current->paperMoney);
}

}  // namespace ostrevan
