// The three update threads of an IBKR session against the fake gateway: their start, their updates and their
// exits.
#include "ibkr/streams.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "ibkr/connect.hpp"
#include "support/fake_tws_process.hpp"

namespace ostrevan::ibkr {
namespace {

using namespace std::chrono_literals;
using test::FakeTwsProcess;

constexpr auto bound = 20s;

Config settings_for(const FakeTwsProcess& tws) {
  Config c;
  c.broker.broker_type = BrokerType::ibkr;
  c.broker.gateway_address = tws.address();
  return c;
}

// Receives until `pred` holds for an update, within the bound.
template <class Pred>
std::optional<BrokerUpdate> wait_for(Receiver<BrokerUpdate>& rx, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerUpdate u;
    const auto st = rx.recv_for(200ms, u);
    if (st == RecvStatus::closed) return std::nullopt;
    if (st == RecvStatus::value && pred(u)) return u;
  }
  return std::nullopt;
}

// All senders gone: every thread has ended (the channel closes once the last sending end is dropped).
bool all_threads_ended(Receiver<BrokerUpdate>& rx) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerUpdate u;
    if (rx.recv_for(200ms, u) == RecvStatus::closed) return true;
  }
  return false;
}

TEST(IbkrStreams, OrderUpdatesPnlAndPositionsThenExits) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "200", "--faults",
                      R"({"pnl_without_realized": true})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 20ms;
  auto conn = connect_ibkr(settings_for(tws), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto handle = conn->stream->start();
  handle.thread.detach();
  auto& rx = handle.updates;

  // P&L: realized absent on the wire gives 0; summary figures are filled in.
  auto metrics = wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountMetrics>(u); });
  ASSERT_TRUE(metrics.has_value());
  const auto& m = std::get<update::AccountMetrics>(*metrics);
  EXPECT_EQ(m.account_id, "DU1234567");
  EXPECT_EQ(m.metrics.dayClosedPl, 0.0);
  EXPECT_TRUE(m.metrics.dayNetPl.has_value());
  EXPECT_TRUE(m.metrics.netLiquidation.has_value());

  // Positions polled for the current account.
  auto positions = wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::Positions>(u); });
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(std::get<update::Positions>(*positions).positions.size(), 2u);

  // A resting order: its open order, then its status with filled and remaining quantities.
  auto placed = conn->broker->place_order("AAPL", "BUY", "LIMIT", 7, 1.0, "DAY", std::nullopt, std::nullopt);
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  auto with_quantities = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].quantity == 7 && o->orders[0].remainingQuantity.has_value();
  });
  ASSERT_TRUE(with_quantities.has_value());
  const auto& order = std::get<update::Orders>(*with_quantities).orders[0];
  EXPECT_EQ(order.remainingQuantity, 7);
  EXPECT_EQ(order.filledQuantity, 0);

  testing::internal::CaptureStderr();
  conn->broker->disconnect();
  conn->broker.reset();
  const bool ended = all_threads_ended(rx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
}

// TWS sends nothing for a switch of ours: the stream itself reports it, before anything of the new account, or
// the state would keep showing the old account while orders go to the new one.
TEST(IbkrStreams, ASwitchIsReportedOnTheStreamBeforeTheNewAccountsLists) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 20ms;
  auto conn = connect_ibkr(settings_for(tws), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto handle = conn->stream->start();
  handle.thread.detach();
  auto& rx = handle.updates;

  ASSERT_TRUE(conn->broker->switch_account("U7654321").has_value());
  auto seen = wait_for(rx, [](const BrokerUpdate& u) {
    return std::holds_alternative<update::AccountSwitched>(u) ||
           (std::holds_alternative<update::Positions>(u) && std::get<update::Positions>(u).account_id == "U7654321");
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(std::holds_alternative<update::AccountSwitched>(*seen));
  EXPECT_EQ(std::get<update::AccountSwitched>(*seen).account_id, "U7654321");

  conn->broker->disconnect();
  conn->broker.reset();
  EXPECT_TRUE(all_threads_ended(rx));
}

TEST(IbkrStreams, DisconnectEndsThePositionSubscriptionWithinATick) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ibkr(settings_for(tws));  // the real timings: a safety refresh every ten seconds
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE(tws.clear_requests());
  auto handle = conn->stream->start();
  handle.thread.detach();
  ASSERT_TRUE(tws.wait_for_request("61"));  // the subscription, kept open
  const auto start = std::chrono::steady_clock::now();
  conn->broker->disconnect();
  conn->broker.reset();
  EXPECT_TRUE(all_threads_ended(handle.updates));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a tick, not the ten-second refresh
  EXPECT_EQ(tws.requests_with_id("61").size(), 1u);
}

// The gateway hangs up on a running session: every thread ends and the channel closes, so the shell learns
// the connection is over (a channel left open would show a dead connection as up).
TEST(IbkrStreams, TheGatewayHangingUpEndsEveryThread) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "100"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 20ms;
  auto conn = connect_ibkr(settings_for(tws), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  testing::internal::CaptureStderr();
  auto handle = conn->stream->start();
  handle.thread.detach();
  ASSERT_TRUE(wait_for(handle.updates, [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountMetrics>(u); }));
  ASSERT_TRUE(tws.control({{"cmd", "close"}}).value("ok", false));
  EXPECT_TRUE(all_threads_ended(handle.updates));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ibkr] order update stream ended: "), std::string::npos) << err;
  auto after = conn->broker->get_positions();
  ASSERT_FALSE(after.has_value()) << "the broker let go of the dead client";
  EXPECT_EQ(after.error().text(), "config error: IBKR client disconnected");
}

TEST(IbkrStreams, ThreadsEndWhenTheShellDropsTheReceiver) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "100"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 10ms;
  options.streams.poll_ticks = 1;
  auto conn = connect_ibkr(settings_for(tws), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  testing::internal::CaptureStderr();
  auto handle = conn->stream->start();
  { auto dropped = std::move(handle.updates); }
  // The polling thread ends at its next send.
  auto joined = std::async(std::launch::async, [&] { handle.thread.join(); });
  EXPECT_EQ(joined.wait_for(bound), std::future_status::ready);
  conn->broker->disconnect();
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace ostrevan::ibkr
