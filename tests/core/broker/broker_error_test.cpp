/*
 * Pins the exact text a BrokerError shows, and that reading the value of a failed BrokerResult
 * throws a runtime_error carrying that same text. A change of wording in the error class therefore
 * has to be repeated here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "broker/broker_error.hpp"

namespace ostrevan {
namespace {

TEST(BrokerErrorText, PrefixAndDetailPerKind) {
  // The braces in the login case must come out untouched, so a detail is not treated as a format
  // string. An empty detail still keeps its prefix, an outbound error has none, and the guard
  // tells an unknown paper flag (None) from a known false.
  const struct {
    BrokerError error;
    const char* text;
  } cases[] = {
      {BrokerError::config("No account"), "config error: No account"},
      {BrokerError::login("Login failed: {}"), "login failed: Login failed: {}"},
      {BrokerError::http("HTTP 500 from https://x/api: boom"), "HTTP error: HTTP 500 from https://x/api: boom"},
      {BrokerError::websocket("closed"), "WebSocket error: closed"},
      {BrokerError::json("invalid type: string \"1\", expected f64"),
       "JSON error: invalid type: string \"1\", expected f64"},
      {BrokerError::io("Failed to read JSON: eof"), "IO error: Failed to read JSON: eof"},
      {BrokerError::config(""), "config error: "},
      {BrokerError::outbound("Order cancelled before it was sent"), "Order cancelled before it was sent"},
      {BrokerError::live_account_guard("ACC-1", std::nullopt),
       "live account guard: account ACC-1 is not a paper account (paperMoney=None). "
       "Set allow_live = true to trade on live accounts."},
      {BrokerError::live_account_guard("ACC-1", false),
       "live account guard: account ACC-1 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
      {BrokerError::live_account_guard("ACC-1", true),
       "live account guard: account ACC-1 is not a paper account (paperMoney=Some(true)). "
       "Set allow_live = true to trade on live accounts."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(BrokerErrorText, ValueOfAFailedResultThrowsTheShownText) {
  BrokerResult<int> r = BrokerError::websocket("gone");
  try {
    (void)r.value();
    // Without this the test would pass if value() returned normally, since the check sits in the
    // handler.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WebSocket error: gone");
  }
}

}  // namespace
}  // namespace ostrevan
