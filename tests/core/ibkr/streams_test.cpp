// The three update threads of an IBKR session against the fake gateway: their start, their updates and their
// exits.
#include "ibkr/streams.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ibkr/connect.hpp"
#include "support/order_tickets.hpp"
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
  FakeTwsProcess tws(
      {"--quote-interval-ms", "0", "--pnl-interval-ms", "200", "--faults", R"({"pnl_without_realized": true})"});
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
  auto placed = conn->broker->place_order(test::ticket("AAPL", OrderSide::buy, 7, 1.0));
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
  ASSERT_TRUE(wait_for(handle.updates,
                       [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountMetrics>(u); }));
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

namespace ostrevan::ibkr {
namespace {

// The connection's status text as it goes to the page.
std::optional<std::string> wait_for_status(Receiver<BrokerUpdate>& rx,
                                           const std::function<bool(const std::string&)>& pred) {
  auto u = wait_for(rx, [&](const BrokerUpdate& x) {
    const auto* s = std::get_if<update::StatusText>(&x);
    return s && pred(s->text);
  });
  if (!u) return std::nullopt;
  return std::get<update::StatusText>(*u).text;
}

struct Running {
  BrokerConnection conn;
  StreamHandle handle;
};

Running start_streams(const FakeTwsProcess& tws, ConnectOptions options) {
  auto conn = connect_ibkr(settings_for(tws), options);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
  if (!conn) return {};
  auto handle = conn->stream->start();
  handle.thread.detach();
  return Running{std::move(*conn), std::move(handle)};
}

// A position changes at TWS (a fill elsewhere, a trade in TWS): the open subscription pushes it and the page's
// list follows at once, long before any safety refresh; an account switch shows the other account's list from
// the same subscription.
TEST(IbkrStreams, PositionsFollowTwsPushesAtOnce) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;  // no refresh within the test
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::Positions>(u); }));
  ASSERT_TRUE(tws.control({{"cmd", "set_position"}, {"account", "DU1234567"}, {"symbol", "AAPL"}, {"quantity", 40}})
                  .value("ok", false));
  auto pushed = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* p = std::get_if<update::Positions>(&u);
    if (!p) return false;
    for (const auto& x : p->positions) {
      if (x.symbol == "AAPL" && x.quantity == 40) return true;
    }
    return false;
  });
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(std::get<update::Positions>(*pushed).positions.size(), 2u);  // TSLA kept
  // Closed to 0: gone from the list.
  ASSERT_TRUE(tws.control({{"cmd", "set_position"}, {"account", "DU1234567"}, {"symbol", "AAPL"}, {"quantity", 0}})
                  .value("ok", false));
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) {
    const auto* p = std::get_if<update::Positions>(&u);
    return p && p->positions.size() == 1 && p->positions[0].symbol == "TSLA";
  }));
  ASSERT_TRUE(r.conn.broker->switch_account("U7654321").has_value());
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) {
    const auto* p = std::get_if<update::Positions>(&u);
    return p && p->account_id == "U7654321" && p->positions.size() == 1 && p->positions[0].symbol == "SPY";
  }));
  EXPECT_EQ(tws.requests_with_id("61").size(), 2u);  // connect's fetch and the subscription, nothing more
  r.conn.broker->disconnect();
}

// A refresh TWS does not answer never empties the list: the last one stays and the status text says the
// positions could not be refreshed, until a refresh is answered again.
TEST(IbkrStreams, AnUnansweredRefreshKeepsTheLastPositionsAndSaysSo) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 50ms;
  options.streams.poll_ticks = 4;
  options.client.reply_timeout = 400ms;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::Positions>(u); }));
  ASSERT_TRUE(tws.set_faults(R"({"silent_on":[61]})"));
  bool emptied = false;
  auto stale = wait_for(rx, [&](const BrokerUpdate& u) {
    if (const auto* p = std::get_if<update::Positions>(&u); p && p->positions.empty()) emptied = true;
    const auto* s = std::get_if<update::StatusText>(&u);
    return s && s->text == positions_not_refreshed_text;
  });
  EXPECT_TRUE(stale.has_value());
  EXPECT_FALSE(emptied);
  // Refreshes left unanswered never hold back TWS's pushes: the change shows as it comes.
  ASSERT_TRUE(tws.control({{"cmd", "set_position"}, {"account", "DU1234567"}, {"symbol", "AAPL"}, {"quantity", 40}})
                  .value("ok", false));
  auto pushed = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* p = std::get_if<update::Positions>(&u);
    if (!p) return false;
    for (const auto& x : p->positions) {
      if (x.symbol == "AAPL" && x.quantity == 40) return true;
    }
    return false;
  });
  EXPECT_TRUE(pushed.has_value());
  ASSERT_TRUE(tws.set_faults(R"({"silent_on":null})"));
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t == "Connected"; }));
  r.conn.broker->disconnect();
}

// A push arriving while a refresh waits for TWS's whole list shows at once, not at the refresh's end.
TEST(IbkrStreams, PushesShowWhileARefreshIsPending) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_tick = 50ms;
  options.streams.poll_ticks = 4;
  options.client.reply_timeout = 60s;  // the refresh stays pending for the whole test
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::Positions>(u); }));
  ASSERT_TRUE(tws.set_faults(R"({"silent_on":[61]})"));
  ASSERT_TRUE(tws.clear_requests());
  ASSERT_TRUE(tws.wait_for_request("61"));
  ASSERT_TRUE(tws.control({{"cmd", "set_position"}, {"account", "DU1234567"}, {"symbol", "AAPL"}, {"quantity", 40}})
                  .value("ok", false));
  auto pushed = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* p = std::get_if<update::Positions>(&u);
    if (!p) return false;
    for (const auto& x : p->positions) {
      if (x.symbol == "AAPL" && x.quantity == 40) return true;
    }
    return false;
  });
  EXPECT_TRUE(pushed.has_value());
  r.conn.broker->disconnect();
}

// TWS's own link: 1100 and 2110 show until 1101/1102; after 1101 (data lost) every subscription is asked for
// again: the quote lines, the P&L stream and the positions.
TEST(IbkrStreams, ConnectivityNoticesShowAndDataLossResubscribes) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(r.conn.broker->subscribe_quotes({"AAPL"}).has_value());
  ASSERT_TRUE(tws.wait_for_request("1"));
  ASSERT_TRUE(tws.wait_for_request("61"));
  auto connectivity = [&](int code) {
    return tws.control({{"cmd", "connectivity"}, {"code", code}}).value("ok", false);
  };
  auto farm_ok = [&] {
    return tws
        .control(
            {{"cmd", "send"}, {"fields", {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}}})
        .value("ok", false);
  };
  auto has = [](const char* code) {
    return [code](const std::string& t) { return t.find(code) != std::string::npos; };
  };
  ASSERT_TRUE(connectivity(1100));
  ASSERT_TRUE(wait_for_status(rx, has("(1100)")));
  // A farm's "OK" ends only the server-link warning (2110), never TWS's lost link to IB (1100).
  ASSERT_TRUE(farm_ok());
  ASSERT_TRUE(connectivity(2110));
  auto both = wait_for_status(rx, [](const std::string& t) {
    return t.find("(1100)") != std::string::npos && t.find("(2110)") != std::string::npos;
  });
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(farm_ok());
  auto one = wait_for_status(rx, [](const std::string& t) { return t.find("(2110)") == std::string::npos; });
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->find("(1100)"), std::string::npos) << *one;
  ASSERT_TRUE(tws.clear_requests());
  ASSERT_TRUE(connectivity(1101));
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t == "Connected"; }));
  EXPECT_TRUE(tws.wait_for_request("1"));   // the quote line again, with a fresh id
  EXPECT_TRUE(tws.wait_for_request("92"));  // the P&L stream
  EXPECT_TRUE(tws.wait_for_request("61"));  // the positions
  ASSERT_TRUE(connectivity(2110));
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t.find("(2110)") != std::string::npos; }));
  ASSERT_TRUE(connectivity(1102));
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t == "Connected"; }));
  r.conn.broker->disconnect();
}

// TWS losing its link while the connect-time fetches run (nothing watches the session notices yet): the page
// still shows the 1100 once the streams start, and 1102 ends it.
TEST(IbkrStreams, ALinkLostDuringTheConnectShowsOnceTheStreamsStart) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_TRUE(tws.set_faults(R"({"delay_on":{"61":600}})"));
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto connecting = std::async(std::launch::async, [&] { return connect_ibkr(settings_for(tws), options); });
  ASSERT_TRUE(tws.wait_for_request("61"));
  ASSERT_TRUE(tws.control({{"cmd", "connectivity"}, {"code", 1100}}).value("ok", false));
  auto conn = connecting.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto handle = conn->stream->start();
  handle.thread.detach();
  auto& rx = handle.updates;
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t.find("(1100)") != std::string::npos; }));
  ASSERT_TRUE(tws.control({{"cmd", "connectivity"}, {"code", 1102}}).value("ok", false));
  EXPECT_TRUE(wait_for_status(rx, [](const std::string& t) { return t == "Connected"; }));
  conn->broker->disconnect();
}

// A socket that goes silent is asked for the time; no answer ends the connection with a reason the page is
// given. A gateway that answers keeps the connection.
TEST(IbkrStreams, ASilentGatewayIsProbedAndEnded) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
    ASSERT_TRUE(tws.ok()) << tws.error();
    ConnectOptions options;
    options.streams.poll_ticks = 600;
    options.streams.order_idle = 20ms;
    options.streams.idle_probe = 300ms;
    options.streams.probe_answer = 300ms;
    auto r = start_streams(tws, options);
    ASSERT_TRUE(r.conn.broker);
    auto& rx = r.handle.updates;
    if (!answers) ASSERT_TRUE(tws.set_faults(R"({"silent":true})"));
    if (answers) {
      ASSERT_TRUE(tws.wait_for_request("49"));
      std::this_thread::sleep_for(1500ms);
      BrokerUpdate u;
      EXPECT_NE(rx.recv_for(10ms, u), RecvStatus::closed);
      EXPECT_TRUE(std::static_pointer_cast<IbkrBroker>(r.conn.broker)->client_handle().has_value());
    } else {
      auto ended =
          wait_for_status(rx, [](const std::string& t) { return t.find("stopped answering") != std::string::npos; });
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended,
                "TWS/Gateway stopped answering (no reply to a time request within 300 ms); the connection was ended");
      EXPECT_TRUE(all_threads_ended(rx));
    }
    r.conn.broker->disconnect();
  }
}

// Order updates as TWS sends them: a status for an order of the connect-time snapshot placed by another
// client, a refusal after TWS took the order, each order under its own account.
TEST(IbkrStreams, StatusOnlyUpdatesAndLateRefusalsReachTheirOrders) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  // Order 12 of client 7 (from the snapshot): a status alone, as a master client would get it.
  std::int64_t perm = 0;
  const auto book = tws.state();
  for (const auto& o : book["orders"]) {
    if (o["order_id"] == 12) perm = o["perm_id"].get<std::int64_t>();
  }
  ASSERT_NE(perm, 0);
  ASSERT_TRUE(
      tws.control({{"cmd", "send"},
                   {"fields", {"3", "12", "Cancelled", "0", "50", "0", std::to_string(perm), "0", "0", "7", "", "0"}}})
          .value("ok", false));
  auto cancelled = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].orderChainId == "7:12";
  });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(std::get<update::Orders>(*cancelled).orders[0].status, "CANCELLED");

  // One of ours, taken by TWS and refused later.
  auto placed = r.conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 3, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  ASSERT_TRUE(tws.control({{"cmd", "send"}, {"fields", {"4", "2", id, "201", "Order rejected - reason:margin", ""}}})
                  .value("ok", false));
  auto rejected = wait_for(rx, [&](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].orderId == id && o->orders[0].status == "REJECTED";
  });
  ASSERT_TRUE(rejected.has_value());
  const auto& orders = std::get<update::Orders>(*rejected);
  EXPECT_EQ(orders.account_id, "DU1234567");
  EXPECT_EQ(orders.orders[0].statusReason, "TWS error 201: Order rejected - reason:margin");
  r.conn.broker->disconnect();
}

// TWS silent past the placement wait (the order counts as sent), then refusing it: the refusal still reaches
// the order's row, as REJECTED with TWS's reason.
TEST(IbkrStreams, ARefusalAfterThePlacementWaitShowsOnTheOrdersRow) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  options.client.placement_wait = 200ms;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(tws.set_faults(R"({"silent_on":[3]})"));
  auto placed = r.conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 3, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  ASSERT_TRUE(tws.control({{"cmd", "send"}, {"fields", {"4", "2", id, "201", "Order rejected - reason:margin", ""}}})
                  .value("ok", false));
  auto rejected = wait_for(rx, [&](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].orderId == id && o->orders[0].status == "REJECTED";
  });
  ASSERT_TRUE(rejected.has_value());
  const auto& row = std::get<update::Orders>(*rejected).orders[0];
  EXPECT_EQ(row.statusReason, "TWS error 201: Order rejected - reason:margin");
  EXPECT_EQ(row.instrument, "AAPL");
  EXPECT_EQ(row.quantity, 3);
  r.conn.broker->disconnect();
}

// After a switch the P&L stream is that of the new account, and its figures are fetched anew: the switch says
// so (cached figures dropped), and no figures of the old account follow it.
TEST(IbkrStreams, ThePnlStreamFollowsTheAccount) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "100"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountMetrics>(u); }));
  ASSERT_TRUE(r.conn.broker->switch_account("U7654321").has_value());
  auto switched =
      wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountSwitched>(u); });
  ASSERT_TRUE(switched.has_value());
  EXPECT_TRUE(std::get<update::AccountSwitched>(*switched).drop_cached_metrics);
  auto fresh = wait_for(rx, [&](const BrokerUpdate& u) {
    const auto* m = std::get_if<update::AccountMetrics>(&u);
    return m && m->account_id == "U7654321";
  });
  EXPECT_TRUE(fresh.has_value());
  bool asked = false;
  for (const auto& req : tws.requests_with_id("92")) asked = asked || req.at(2) == "U7654321";
  EXPECT_TRUE(asked);
  r.conn.broker->disconnect();
}

// TWS ending the P&L request with an error never ends the P&L for the session: the next switch asks again and
// its figures come.
TEST(IbkrStreams, ThePnlStreamOutlivesAnErrorOnItsRequest) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "100"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) { return std::holds_alternative<update::AccountMetrics>(u); }));
  const auto asked = tws.requests_with_id("92");
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(
      tws.control({{"cmd", "send"}, {"fields", {"4", "2", asked.back().at(1), "321", "Error validating request", ""}}})
          .value("ok", false));
  ASSERT_TRUE(r.conn.broker->switch_account("U7654321").has_value());
  auto fresh = wait_for(rx, [&](const BrokerUpdate& u) {
    const auto* m = std::get_if<update::AccountMetrics>(&u);
    return m && m->account_id == "U7654321";
  });
  EXPECT_TRUE(fresh.has_value());
  r.conn.broker->disconnect();
}

// The subscription's first answer comes one report at a time: the list the page sees is whole from the start
// (connect's list, updated by the reports), never one or two positions while the rest are on their way, when a
// close by symbol would find the one contract shown and trade it.
TEST(IbkrStreams, ThePositionsListIsWholeWhileTheFirstAnswerArrives) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  ASSERT_EQ(r.conn.initial_state.positions.size(), 4u);
  std::vector<std::size_t> sizes;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    BrokerUpdate u;
    if (r.handle.updates.recv_for(50ms, u) != RecvStatus::value) continue;
    if (const auto* p = std::get_if<update::Positions>(&u)) sizes.push_back(p->positions.size());
  }
  ASSERT_FALSE(sizes.empty());
  for (const auto n : sizes) EXPECT_EQ(n, 4u);
  r.conn.broker->disconnect();
}

// A status TWS sends while connect's fetches are still running (here while the account summary is answered)
// waits for the order stream instead of falling between the snapshot and the stream's start.
TEST(IbkrStreams, AStatusDuringTheConnectFetchesReachesTheStream) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--faults", R"({"delay_on":{"62":600}})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  // An order of this client id from an earlier session.
  const auto added = tws.control({{"cmd", "add_order"},
                                  {"client_id", 2001},
                                  {"order_id", 40},
                                  {"symbol", "MSFT"},
                                  {"action", "SELL"},
                                  {"quantity", 7},
                                  {"limit_price", 999}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto connecting = std::async(std::launch::async, [&] { return start_streams(tws, options); });
  ASSERT_TRUE(tws.wait_for_request("62"));
  ASSERT_TRUE(tws.control({{"cmd", "set_order_status"}, {"perm_id", added["perm_id"]}, {"status", "Cancelled"}})
                  .value("ok", false));
  auto r = connecting.get();
  ASSERT_TRUE(r.conn.broker);
  ASSERT_TRUE(wait_for(r.handle.updates, [](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].orderChainId == "2001:40" && o->orders[0].status == "CANCELLED";
  }));
  r.conn.broker->disconnect();
}

// TWS corrects an execution (the same execution again, its execId's last part counted up): the order's fill
// is the corrected one, never counted twice.
TEST(IbkrStreams, ACorrectedExecutionReplacesTheOneItCorrects) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--empty"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  auto& rx = r.handle.updates;
  // A resting order of 10, of which 4 fill, then the fill's price is corrected.
  auto placed = r.conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 10, 150.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  std::int64_t perm = 0;
  const auto book = tws.state();
  for (const auto& o : book["orders"]) perm = o["perm_id"].get<std::int64_t>();
  const auto filled = tws.control({{"cmd", "fill"}, {"perm_id", perm}, {"quantity", 4}, {"price", 150.0}});
  ASSERT_TRUE(filled.value("ok", false)) << filled.dump();
  ASSERT_TRUE(wait_for(rx, [](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].filledQuantity == 4;
  }));
  ASSERT_TRUE(tws.control({{"cmd", "correct"}, {"perm_id", perm}, {"price", 149.9}}).value("ok", false));
  auto corrected = wait_for(rx, [](const BrokerUpdate& u) {
    const auto* o = std::get_if<update::Orders>(&u);
    return o && o->orders.size() == 1 && o->orders[0].averagePrice &&
           std::abs(*o->orders[0].averagePrice - 149.9) < 1e-9;
  });
  ASSERT_TRUE(corrected.has_value());
  const Order& o = std::get<update::Orders>(*corrected).orders[0];
  EXPECT_EQ(o.filledQuantity, 4);
  EXPECT_EQ(o.remainingQuantity, 6);
  EXPECT_EQ(o.status, "WORKING");
  r.conn.broker->disconnect();
}

// The options and futures held stream their own quotes, each under its local symbol, without the page asking:
// TWS lists them under their underlying's symbol, whose quote says nothing of their price.
TEST(IbkrStreams, TheContractsHeldStreamTheirOwnQuotes) {
  FakeTwsProcess tws({"--quote-interval-ms", "100", "--pnl-interval-ms", "0", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ConnectOptions options;
  options.streams.poll_ticks = 600;
  auto r = start_streams(tws, options);
  ASSERT_TRUE(r.conn.broker);
  std::map<std::string, double> bids;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (bids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    BrokerUpdate u;
    if (r.handle.updates.recv_for(200ms, u) != RecvStatus::value) continue;
    if (const auto* p = std::get_if<update::PriceUpdate>(&u); p && p->quote.bid) bids[p->quote.symbol] = *p->quote.bid;
  }
  ASSERT_EQ(bids.size(), 2u);
  EXPECT_NEAR(bids["AAPL  261218C00200000"], 5.2, 1.0) << "the option's own price, not the stock's";
  EXPECT_NEAR(bids["ESZ6"], 5400, 50);
  // Asked by conId, at the exchange each trades at.
  std::set<std::string> asked;
  for (const auto& f : tws.requests_with_id("1")) asked.insert(f.at(3) + " " + f.at(5) + " " + f.at(10));
  EXPECT_EQ(asked, (std::set<std::string>{"600000001 OPT SMART", "600000002 FUT CME"}));
  // The page's own subscriptions leave them streaming.
  ASSERT_TRUE(r.conn.broker->subscribe_quotes({"MSFT"}).has_value());
  EXPECT_TRUE(tws.requests_with_id("2").empty()) << "a held contract's line was cancelled";
  r.conn.broker->disconnect();
}

}  // namespace
}  // namespace ostrevan::ibkr
