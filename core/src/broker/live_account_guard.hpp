#pragma once
// The live-account guard: an account is traded only when it is a paper account, unless the settings allow live
// accounts (`allow_live`). Both connects apply it to the connection's current account, and the session to the
// account it is asked to switch to. Pure; any thread.

#include <optional>

#include "broker/broker_error.hpp"
#include "model/records.hpp"

namespace ostrevan {

// True when the guard lets `account` be traded: `allow_live` is set, or the account's `paperMoney` is true
// (absent counts as live). No account (null) is never a paper account.
bool live_guard_allows(const Account* account, bool allow_live) noexcept;

// The guard at connect, on the connection's current account: nothing when it lets the account be traded,
// otherwise the guard's error naming the account and its `paperMoney` flag, or the account "unknown" without
// a flag when there is no current account.
std::optional<BrokerError> live_guard_refusal(const std::optional<Account>& current, bool allow_live);

}  // namespace ostrevan
