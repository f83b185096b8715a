// connect_ibkr and the IbkrBroker operations against the fake gateway on loopback.
#include "ibkr/connect.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ibkr/ibkr_broker.hpp"
#include "support/order_tickets.hpp"
#include "support/fake_tws_process.hpp"

namespace ostrevan::ibkr {
namespace {

using namespace std::chrono_literals;
using test::FakeTwsProcess;

Config settings_for(const FakeTwsProcess& tws, std::optional<std::string> account = std::nullopt,
                    bool allow_live = false) {
  Config c;
  c.broker.broker_type = BrokerType::ibkr;
  c.broker.gateway_address = tws.address();
  c.account.id = std::move(account);
  c.account.allow_live = allow_live;
  return c;
}

BrokerConnection connect_ok(const Config& c) {
  auto r = connect_ibkr(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : BrokerConnection{};
}

TEST(ConnectIbkr, DefaultsAndOneClientIdPerRun) {
  // Nothing listens on the default port here: the refused text, with the defaults and its hint.
  Config defaults;
  defaults.broker.broker_type = BrokerType::ibkr;
  auto refused = connect_ibkr(defaults);
  if (refused.has_value()) {
    refused->broker->disconnect();
    GTEST_SKIP() << "something listens on 127.0.0.1:4002 on this machine";
  }
  const std::string text = refused.error().text();
  EXPECT_EQ(text.rfind("config error: Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): ", 0), 0u)
      << text;
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?")) << text;

  // Every later connect of the run uses the configured id again: TWS sends an order's updates only to the
  // client id that placed it.
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    auto conn = connect_ok(settings_for(tws));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conn.broker);
    EXPECT_NE(err.find("[ibkr] connecting to " + tws.address() + " with client_id=2001\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ibkr] connected successfully (server_version=176)\n"), std::string::npos) << err;
    EXPECT_EQ(tws.requests_with_id("71").back().at(2), "2001");
    EXPECT_EQ(conn.initial_state.status, "Connected");
    conn.broker->disconnect();
    ASSERT_TRUE(tws.wait_for_request("71"));
    // Let the gateway see the socket close before the next connect.
    for (int k = 0; k < 50 && !tws.control({{"cmd", "sessions"}})["sessions"].empty(); ++k)
      std::this_thread::sleep_for(20ms);
  }
}

// The configured id is taken (another program is connected with it): TWS answers 326, or on some versions just
// closes the socket right after the session start; the next ids are tried, and the one used is named in the log
// and the status text.
class ClientIdInUse : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientIdInUse, MovesToTheNextAndSaysSo) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", GetParam()});
  ASSERT_TRUE(tws.ok()) << tws.error();
  Config first = settings_for(tws);
  first.broker.client_id = 3001;
  auto holder = connect_ok(first);  // holds 3001
  ASSERT_TRUE(holder.broker);
  Config second = first;
  auto blocker = connect_ok([&] {
    Config c = first;
    c.broker.client_id = 3002;
    return c;
  }());  // and 3002
  ASSERT_TRUE(blocker.broker);
  testing::internal::CaptureStderr();
  auto conn = connect_ok(second);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.broker);
  std::vector<std::string> ids;
  for (const auto& r : tws.requests_with_id("71")) ids.push_back(r.at(2));
  EXPECT_EQ(ids, (std::vector<std::string>{"3001", "3002", "3001", "3002", "3003"}));
  const bool closes = std::string(GetParam()).find("close_on_client_id_in_use") != std::string::npos;
  EXPECT_NE(err.find(closes ? "[ibkr] client_id=3001 is in use (connection reset: TWS/Gateway closed the connection "
                              "right after the session start"
                            : "[ibkr] client_id=3001 is in use (TWS error 326: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ibkr] connected with client_id=3003 because client_id=3001 is in use\n"), std::string::npos)
      << err;
  EXPECT_EQ(conn.initial_state.status, "Connected with client id 3003 (3001 is in use: its orders do not update here)");
  // Its orders carry its own client id.
  auto placed = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 1, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  conn.broker->disconnect();
  holder.broker->disconnect();
  blocker.broker->disconnect();
}

INSTANTIATE_TEST_SUITE_P(TheGatewaysTwoAnswers, ClientIdInUse,
                         ::testing::Values("{}", R"({"close_on_client_id_in_use":true})"));

// A gateway that closes every session right after it starts is tried a bounded number of times, and the
// failure says what happened; one that hangs up before its version reply is not retried at all.
TEST(ConnectIbkr, RefusedSessionsAreRetriedABoundedNumberOfTimes) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", R"({"close_on_client_id_in_use":true})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  Config c = settings_for(tws);
  c.broker.client_id = 4001;
  std::vector<BrokerConnection> holders;
  for (int id = 4001; id <= 4010; ++id) {
    Config h = c;
    h.broker.client_id = id;
    holders.push_back(connect_ok(h));
    ASSERT_TRUE(holders.back().broker);
  }
  ASSERT_TRUE(tws.clear_requests());
  auto refused = connect_ibkr(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text().rfind("config error: Failed to connect to TWS/Gateway at " + tws.address() +
                                             " (client_id=4010): connection reset: TWS/Gateway closed the connection "
                                             "right after the session start",
                                         0),
            0u)
      << refused.error().text();
  EXPECT_EQ(tws.requests_with_id("71").size(), 10u);
  for (auto& h : holders) h.broker->disconnect();

  FakeTwsProcess gone({"--refuse-connection"});
  ASSERT_TRUE(gone.ok()) << gone.error();
  ASSERT_FALSE(connect_ibkr(settings_for(gone)).has_value());
  EXPECT_EQ(gone.requests_with_id("71").size(), 0u);
  std::size_t attempts = 0;
  for (const auto& r : gone.requests()) attempts += r.value("kind", "") == "refused";
  EXPECT_EQ(attempts, 1u);
}

TEST(ConnectIbkr, RejectedConnectionHint) {
  FakeTwsProcess tws({"--refuse-connection"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto r = connect_ibkr(settings_for(tws));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().ends_with(
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
      "TWS is running and API connections are enabled."))
      << r.error().text();
}

TEST(ConnectIbkr, ChosenAccountAndLiveGuard) {
  FakeTwsProcess tws({"--accounts", "DU111,U222", "--quote-interval-ms", "0", "--empty"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  struct Case {
    std::optional<std::string> configured;
    bool allow_live;
    std::string chosen;  // empty: the guard refuses
  } cases[] = {
      {"U222", false, ""},       {"U222", true, "U222"}, {"U999", false, "DU111"}, {std::nullopt, false, "DU111"},
      {"du111", false, "DU111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    auto r = connect_ibkr(settings_for(tws, c.configured, c.allow_live));
    if (c.chosen.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, BrokerError::Kind::live_account_guard);
      EXPECT_EQ(r.error().account_id, "U222");
      EXPECT_EQ(r.error().paper_money, false);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->initial_state.current_account->id, c.chosen);
    ASSERT_EQ(r->initial_state.accounts.size(), 2u);
    EXPECT_EQ(r->initial_state.accounts[0].paperMoney, true);
    EXPECT_EQ(r->initial_state.accounts[1].paperMoney, false);
    r->broker->disconnect();
  }
}

TEST(ConnectIbkr, InitialStateFromTheSeededBook) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  const AppState& s = conn.initial_state;
  // AAPL +100 and TSLA -50; MSFT (size 0) dropped; the live account's SPY not shown.
  ASSERT_EQ(s.positions.size(), 2u);
  EXPECT_EQ(s.positions[0].symbol, "AAPL");
  EXPECT_EQ(s.positions[0].quantity, 100);
  EXPECT_EQ(s.positions[1].symbol, "TSLA");
  EXPECT_EQ(s.positions[1].quantity, -50);
  EXPECT_DOUBLE_EQ(*s.positions[1].cost, 50 * 251.40);
  // The account's three open orders (the live account's SPY order is that account's); the two entered by hand
  // (order id 0) stay two records.
  ASSERT_EQ(s.orders.size(), 3u);
  std::set<std::string> ids;
  for (const auto& o : s.orders) ids.insert(*o.orderId);
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& o : s.orders) EXPECT_EQ(o.account, "DU1234567");
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("perm-", 0) == 0; }), 2);
  // Figures: cash in the base currency, not the last ledger row (EUR).
  ASSERT_TRUE(s.metrics.has_value());
  EXPECT_EQ(s.metrics->cashWithoutLoan.has_value(), true);
  ASSERT_TRUE(s.metrics->netLiquidation.has_value());
  EXPECT_GT(*s.metrics->netLiquidation, 0);
  conn.broker->disconnect();
}

TEST(ConnectIbkr, StatusBeforeOrAfterTheOpenOrder) {
  for (const bool status_first : {false, true}) {
    SCOPED_TRACE(status_first);
    std::vector<std::string> args = {"--quote-interval-ms", "0"};
    if (status_first) args.push_back("--status-first");
    FakeTwsProcess tws(args);
    ASSERT_TRUE(tws.ok()) << tws.error();
    auto conn = connect_ok(settings_for(tws));
    ASSERT_TRUE(conn.broker);
    ASSERT_FALSE(conn.initial_state.orders.empty());
    // TWS sends the open order first and its status after it: either way the status counts.
    for (const auto& o : conn.initial_state.orders) {
      EXPECT_TRUE(o.filledQuantity.has_value()) << *o.orderId;
      EXPECT_TRUE(o.remainingQuantity.has_value()) << *o.orderId;
    }
    conn.broker->disconnect();
  }
}

TEST(IbkrBroker, PlaceOrderChecksAndWhatIsSent) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  Broker& b = *conn.broker;
  struct Case {
    OrderSide side;
    OrderType type;
    std::optional<double> price;
    TimeInForce tif;
    std::string error;  // empty: placed
    std::string action, wire_type, wire_price, wire_tif;
  } cases[] = {
      {OrderSide::buy, OrderType::market, 123.0, TimeInForce::day, "", "BUY", "MKT", "", "DAY"},
      {OrderSide::sell, OrderType::limit, 150.25, TimeInForce::day, "", "SELL", "LMT", "150.25", "DAY"},
      {OrderSide::sell, OrderType::limit, 150.5, TimeInForce::ioc, "", "SELL", "LMT", "150.5", "IOC"},
      {OrderSide::buy, OrderType::limit, 150.5, TimeInForce::gtc, "", "BUY", "LMT", "150.5", "GTC"},
      {OrderSide::buy, OrderType::limit, std::nullopt, TimeInForce::day,
       "config error: Limit price required for LIMIT orders", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.side)) + " " + std::string(to_text(c.type)) + " " + std::string(to_text(c.tif)));
    ASSERT_TRUE(tws.clear_requests());
    OrderTicket order = test::ticket("AAPL", c.side, 10);
    order.type = c.type;
    order.price = c.price;
    order.time_in_force = c.tif;
    auto r = b.place_order(order);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(tws.wait_for_request("3"));
    const auto sent = tws.requests_with_id("3").at(0);
    ASSERT_EQ(sent.size(), 115u);
    EXPECT_EQ(*r, "Order " + sent[1] + " submitted");
    EXPECT_EQ(sent[3], "AAPL");
    EXPECT_EQ(sent[16], c.action);
    EXPECT_EQ(sent[17], "10");
    EXPECT_EQ(sent[18], c.wire_type);
    EXPECT_EQ(sent[19], c.wire_price);
    EXPECT_EQ(sent[21], c.wire_tif);
    EXPECT_EQ(sent[23], "DU1234567");
    EXPECT_EQ(sent[27], "1");  // transmit
  }
  b.disconnect();
  OrderTicket unpriced = test::ticket("AAPL", OrderSide::buy, 1);
  unpriced.type = OrderType::limit;
  auto after = b.place_order(unpriced);
  EXPECT_EQ(after.error().text(), "config error: Limit price required for LIMIT orders");
  auto gone = b.place_order(test::ticket("AAPL", OrderSide::buy, 1));
  EXPECT_EQ(gone.error().text(), "config error: IBKR client disconnected");
}

TEST(IbkrBroker, CancelOrder) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  Broker& b = *conn.broker;
  for (const char* bad : {"abc", "", "12 ", "99999999999", "1.5"}) {
    auto r = b.cancel_order("DU1234567", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("config error: Invalid order ID: ") + bad);
  }
  // A resting limit order of ours: cancelled, the id read as given.
  auto placed = b.place_order(test::ticket("AAPL", OrderSide::buy, 5, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  auto cancelled = b.cancel_order("DU1234567", "+" + id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
  // Cancelled again: TWS refuses, and so do we instead of claiming success.
  auto again = b.cancel_order("DU1234567", id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text().rfind("config error: Failed to cancel order: TWS error ", 0), 0u)
      << again.error().text();
  // Orders entered by hand and another client's order are refused before anything is sent.
  ASSERT_TRUE(tws.clear_requests());
  std::string manual, foreign;
  for (const auto& o : conn.initial_state.orders) {
    if (o.orderId->rfind("perm-", 0) == 0) manual = *o.orderId;
    if (*o.orderId == "12") foreign = *o.orderChainId;
  }
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(foreign.empty());
  auto m = b.cancel_order("DU1234567", manual);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().text().find("was entered in TWS"), std::string::npos) << m.error().text();
  auto f = b.cancel_order("DU1234567", foreign);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "config error: Order 12 was placed by API client 7; only that client can cancel it");
  EXPECT_TRUE(tws.requests_with_id("4").empty());
  b.disconnect();
  EXPECT_EQ(b.cancel_order("DU1234567", "-5").error().text(), "config error: IBKR client disconnected");
}

// TWS order ids are unique only per client id: another client's order 12 and ours are two orders. A bare id
// names our own order of that number, whichever of them was seen last; one that only another client holds is
// refused before anything is sent.
TEST(IbkrBroker, ABareOrderIdNamesOurOwnOrder) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--next-order-id", "12"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  Broker& b = *conn.broker;
  auto placed = b.place_order(test::ticket("AAPL", OrderSide::buy, 5, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  ASSERT_EQ(placed->rfind("Order 12 submitted", 0), 0u) << *placed;
  // A refresh lists client 7's order 12 after ours.
  ASSERT_TRUE(b.get_orders().has_value());
  ASSERT_TRUE(tws.clear_requests());
  auto theirs_only = b.cancel_order("DU1234567", "13");  // client 7's order in the other account
  ASSERT_FALSE(theirs_only.has_value());
  EXPECT_EQ(theirs_only.error().text(),
            "config error: Order 13 was placed by API client 7; only that client can cancel it");
  EXPECT_TRUE(tws.requests_with_id("4").empty());
  auto ours = b.cancel_order("DU1234567", "12");
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  EXPECT_EQ(*ours, "Order 12 cancelled");
  b.disconnect();
}

// A gateway that keeps its socket open but stops answering: the fetches of connect and a cancel each end at
// the reply bound instead of holding their caller for good.
TEST(IbkrBroker, AGatewayThatStopsAnsweringHoldsNoCallerPastTheReplyBound) {
  ConnectOptions options;
  options.client.reply_timeout = 1500ms;
  // Each fetch of connect that gets no answer gives up at the bound and leaves its part of the state empty,
  // as a failed fetch does; the connect goes on.
  for (const char* silent_on : {"61", "16", "62"}) {
    SCOPED_TRACE(silent_on);
    FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", std::string(R"({"silent_on":[)") + silent_on + "]}"});
    ASSERT_TRUE(tws.ok()) << tws.error();
    const auto start = std::chrono::steady_clock::now();
    auto r = connect_ibkr(settings_for(tws), options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_GE(took, 1500ms) << "the unanswered fetch waited its bound";
    EXPECT_LT(took, 15s);
    if (std::string(silent_on) == "61") {
      // The page is told the positions could not be had; a later fetch that fails is an error, never an
      // empty list that would wipe the positions shown.
      EXPECT_EQ(r->initial_state.status, positions_not_refreshed_text);
      auto again = r->broker->get_positions();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().text(), std::string("config error: ") + positions_not_refreshed_text);
    } else {
      EXPECT_EQ(r->initial_state.status, "Connected");
    }
    r->broker->disconnect();
  }

  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ibkr(settings_for(tws), options);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  Broker& b = *conn->broker;
  auto placed = b.place_order(test::ticket("AAPL", OrderSide::buy, 5, 1.0));
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  ASSERT_TRUE(tws.set_faults(R"({"silent_on":[4]})"));
  auto cancel = b.cancel_order("DU1234567", id);
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().text(), "config error: Failed to cancel order: TWS did not confirm the cancel of order " +
                                       id + " within 1 s; it may still take effect");
  b.disconnect();
}

// TWS refuses an order with an error message alone (no open order, no status): the placement reports it
// instead of "submitted", since no order update would ever show the refusal.
TEST(IbkrBroker, AnOrderRefusedByTwsIsAFailedPlacement) {
  struct Case {
    const char* faults;
    const char* expected;
  } cases[] = {
      {R"({"reject_orders":"no trading permissions"})",
       "config error: Failed to place order: TWS error 201: Order rejected - reason:no trading permissions"},
      {R"({"read_only":true})", "config error: Failed to place order: TWS error 321: "},
  };
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_TRUE(tws.set_faults(c.faults));
    auto r = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 5, 1.0));
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().text().rfind(c.expected, 0), 0u) << r.error().text();
    ASSERT_TRUE(tws.set_faults(R"({"reject_orders":null,"read_only":null})"));
  }
  auto ok = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 5, 1.0));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  conn.broker->disconnect();
}

// Orders placed from many threads at once: every id reaches TWS above every id before it, with the outbound
// pacer and without, so TWS (which refuses any other id with 103) takes every one.
TEST(IbkrBroker, OrderIdsReachTwsInOrderFromManyThreads) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    FakeTwsProcess tws({"--quote-interval-ms", "0"});
    ASSERT_TRUE(tws.ok()) << tws.error();
    Config c = settings_for(tws);
    c.safety.pace_requests = paced;
    auto conn = connect_ok(c);
    ASSERT_TRUE(conn.broker);
    ASSERT_TRUE(tws.clear_requests());
    constexpr int threads = 8;
    constexpr int each = 6;
    std::vector<std::thread> workers;
    std::atomic<int> failed{0};
    std::mutex texts_mutex;
    std::vector<std::string> texts;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto r = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 1, 1.0));
          if (!r) {
            ++failed;
            std::lock_guard lock(texts_mutex);
            texts.push_back(r.error().text());
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed.load(), 0) << (texts.empty() ? "" : texts.front());
    const auto sent = tws.requests_with_id("3");
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(threads * each));
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_LT(std::stoi(sent[i - 1][1]), std::stoi(sent[i][1])) << "frame " << i;
    }
    conn.broker->disconnect();
  }
}

// A notice that leaves the order alive is no failure: a short sale TWS holds for a locate (404, sent before
// its first answer) is placed, and the notice goes with the confirmation.
TEST(IbkrBroker, ANoticeBeforeTheFirstAnswerIsNoFailure) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", R"({"hold_for_locate":["GME"]})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  auto r = conn.broker->place_order(test::ticket("GME", OrderSide::sell, 100));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->starts_with("Order ")) << *r;
  EXPECT_NE(r->find(" submitted \u2014 TWS notice 404: Order held while securities are located."), std::string::npos)
      << *r;
  // A refusal is still one.
  ASSERT_TRUE(tws.set_faults(R"({"reject_orders":"no shorting"})"));
  auto refused = conn.broker->place_order(test::ticket("GME", OrderSide::sell, 100));
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(tws.set_faults(R"({"reject_orders":null})"));

  // Codes that are warnings for an order TWS then works: a notice beside the confirmation.
  struct Case {
    const char* warning;
    const char* notice;
  } cases[] = {
      {R"({"code":321,"text":"Error validating request.-'bx' : cause - the price is 5% off the market"})",
       " submitted \u2014 TWS notice 321: Error validating request.-'bx' : cause - the price is 5% off the market"},
      {R"({"code":329,"text":"Order modify failed. Cannot change to the new order type"})",
       " submitted \u2014 TWS notice 329: Order modify failed. Cannot change to the new order type"},
      {R"({"code":399,"text":"Order Message:\nBUY 1 AAPL SMART\nWarning: your order will not be placed at the exchange until 09:30"})",
       " submitted \u2014 TWS notice 399: Order Message:\nBUY 1 AAPL SMART\nWarning: your order will not be placed"},
      {R"({"code":2137,"text":"The order would cross a resting order of yours"})",
       " submitted \u2014 TWS notice 2137: The order would cross a resting order of yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(tws.set_faults(std::string(R"({"order_warning":)") + c.warning + "}"));
    auto r = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 1, 1.0));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_NE(r->find(c.notice), std::string::npos) << *r;
  }
  conn.broker->disconnect();
}

// The accounts' currency is what TWS gives their figures in, not a fixed USD.
TEST(ConnectIbkr, BaseCurrencyComesFromTws) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", R"({"base_currency":"EUR"})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  ASSERT_TRUE(conn.initial_state.current_account.has_value());
  EXPECT_EQ(conn.initial_state.current_account->currency, "EUR");
  for (const auto& a : conn.initial_state.accounts) EXPECT_EQ(a.currency, "EUR") << a.id;
  conn.broker->disconnect();
}

// A position is a contract: the stock and the option of one symbol are two positions keyed by conId and told
// apart by their description; an order with an instrument id trades that very contract (conId, secType,
// expiry, strike, right, multiplier, exchange), never a SMART/USD stock stand-in.
TEST(IbkrBroker, AnInstrumentIdTradesThatVeryContract) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  std::map<std::string, Position> by_key;
  for (const auto& p : conn.initial_state.positions) by_key[*p.positionKey->instrumentId] = p;
  ASSERT_EQ(by_key.size(), 4u);
  const Position& stock = by_key.at("265598");
  const Position& option = by_key.at("600000001");
  const Position& future = by_key.at("600000002");
  EXPECT_EQ(stock.symbol, "AAPL");
  EXPECT_EQ(option.symbol, "AAPL");
  EXPECT_EQ(option.positionKey->positionCode, "600000001");
  EXPECT_EQ(option.localSymbol, "AAPL  261218C00200000");
  EXPECT_EQ(option.secType, "OPT");
  EXPECT_EQ(option.currency, "USD");
  EXPECT_EQ(stock.secType, "STK");
  EXPECT_EQ(future.symbol, "ES");
  EXPECT_EQ(future.localSymbol, "ESZ6");
  EXPECT_EQ(option.quantity, 3);
  EXPECT_DOUBLE_EQ(*option.costBasis, 485);  // TWS's average cost of a derivative includes the multiplier

  struct Case {
    std::string symbol, side, instrument_id;
    std::string error;  // empty: placed
    // conId, secType, expiry, strike, right, multiplier, exchange (fields 3-10 of placeOrder)
    std::vector<std::string> contract;
  } cases[] = {
      {"AAPL", "SELL", "600000001", "", {"600000001", "AAPL", "OPT", "20261218", "200", "C", "100", "SMART"}},
      {"ES", "BUY", "600000002", "", {"600000002", "ES", "FUT", "20261218", "", "", "50", "CME"}},
      {"AAPL", "SELL", "265598", "", {"265598", "AAPL", "STK", "", "", "", "", "SMART"}},
      {"MSFT",
       "SELL",
       "600000001",
       "config error: Contract 600000001 is AAPL  261218C00200000, not MSFT; nothing was sent",
       {}},
      {"AAPL", "SELL", "abc", "config error: Unknown TWS contract id abc for AAPL", {}},
      {"AAPL",
       "SELL",
       "999",
       "config error: Contract details failed: TWS error 200: No security definition has been found for the request",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.instrument_id);
    ASSERT_TRUE(tws.clear_requests());
    auto r =
        conn.broker->place_order(test::ticket(c.symbol, *order_side_from(c.side), 1, std::nullopt, c.instrument_id));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(tws.requests_with_id("3").empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->find("Failed"), std::string::npos) << *r;
    const auto sent = tws.requests_with_id("3");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 115u);
    EXPECT_EQ(std::vector<std::string>(sent[0].begin() + 2, sent[0].begin() + 10), c.contract);
    EXPECT_EQ(sent[0][11], "USD");
  }
  // The gateway took them: the option position went from 3 to 2, the future from -1 to 0.
  const auto book = tws.state();
  for (const auto& p : book["positions"]) {
    if (p["symbol"] == "AAPL  261218C00200000") EXPECT_EQ(p["quantity"], 2);
    if (p["symbol"] == "ESZ6") EXPECT_EQ(p["quantity"], 0);
  }
  conn.broker->disconnect();
}

// Every order names its contract, also one this session did not send (entered by hand, another client's):
// a working stock order is never taken for an order of the option listed under the same symbol. The look-ups
// give each contract's own rules: its tick, and whole shares or contracts only, which TWS insists on for an
// API client whatever the stock's own size rules allow.
TEST(IbkrBroker, OrdersAndLookupsNameTheContractAndItsRules) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  ASSERT_TRUE(tws.control({{"cmd", "add_order"},
                           {"symbol", "AAPL  261218C00200000"},
                           {"action", "SELL"},
                           {"quantity", 1},
                           {"limit_price", 9.5}})
                  .value("ok", false));
  auto orders = conn.broker->get_orders();
  ASSERT_TRUE(orders.has_value()) << orders.error().text();
  std::map<std::string, std::string> contract_of;  // local symbol -> instrument id, of the orders entered by hand
  for (const auto& o : *orders) {
    if (o.orderId->rfind("perm-", 0) != 0) continue;
    ASSERT_TRUE(o.localSymbol.has_value() && o.instrumentId.has_value() && o.secType.has_value());
    contract_of[*o.localSymbol] = *o.instrumentId + " " + *o.secType;
  }
  EXPECT_EQ(contract_of["AAPL"], "265598 STK");
  EXPECT_EQ(contract_of["AAPL  261218C00200000"], "600000001 OPT");

  struct Case {
    std::string symbol;
    std::optional<std::string> id;
    std::optional<double> tick, step, multiplier;
    std::string error;
  } cases[] = {
      {"AAPL", std::nullopt, 0.01, 1, std::nullopt, ""},
      {"AAPL", "265598", 0.01, 1, std::nullopt, ""},
      {"AAPL", "600000001", 0.01, 1, 100, ""},
      {"ES", "600000002", 0.25, 1, 50, ""},
      {"MSFT", "600000001", {}, {}, {}, "config error: Contract 600000001 is AAPL  261218C00200000, not MSFT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.id.value_or("-"));
    auto info = conn.broker->get_contract_info(c.symbol, c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->priceIncrement, c.tick);
    EXPECT_EQ(info->quantityIncrement, c.step);
    EXPECT_EQ(info->multiplier, c.multiplier);
  }
  // What reaches TWS anyway is refused there as TWS refuses it.
  auto fractional = conn.broker->place_order(test::ticket("AAPL", OrderSide::buy, 0.5, 1.0));
  ASSERT_FALSE(fractional.has_value());
  EXPECT_EQ(fractional.error().text().rfind("config error: Failed to place order: TWS error 10243: ", 0), 0u)
      << fractional.error().text();
  conn.broker->disconnect();
}

TEST(IbkrBroker, LookupsAndClosePosition) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws));
  ASSERT_TRUE(conn.broker);
  Broker& b = *conn.broker;
  auto found = b.search_symbols("AAP");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().type, "Stock");
  auto none = b.search_symbols("QQQQQQ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto info = b.get_instrument_info("AAPL");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->symbol, "AAPL");
  EXPECT_EQ(info->priceIncrement, 0.01);
  EXPECT_FALSE(info->multiplier.has_value());
  EXPECT_EQ(info->type, "Stock");
  auto unknown = b.get_instrument_info("NOPE");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(
      unknown.error().text(),
      "config error: Contract details failed: TWS error 200: No security definition has been found for the request");
  EXPECT_EQ(b.close_position("x", "AAPL").error().text(), "config error: Use close_symbol_position for AAPL instead");
  EXPECT_EQ(b.broker_name(), "ibkr");
  b.disconnect();
  EXPECT_EQ(b.search_symbols("A").error().text(), "config error: IBKR client disconnected");
  EXPECT_EQ(b.get_instrument_info("A").error().text(), "config error: IBKR client disconnected");
}

TEST(IbkrBroker, SwitchAccountGetListsAndDisconnectTwice) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto conn = connect_ok(settings_for(tws, std::nullopt, true));
  ASSERT_TRUE(conn.broker);
  Broker& b = *conn.broker;
  ASSERT_TRUE(b.switch_account("U7654321").has_value());
  auto positions = b.get_positions();
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ(positions->front().symbol, "SPY");
  auto orders = b.get_orders();
  ASSERT_TRUE(orders.has_value());
  ASSERT_EQ(orders->size(), 1u);  // the switched-to account's own
  EXPECT_EQ(orders->front().instrument, "SPY");
  testing::internal::CaptureStderr();
  b.disconnect();
  b.disconnect();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(
          "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client dropped, subscriptions will unblock\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(b.get_positions().error().text(), "config error: IBKR client disconnected");
  EXPECT_EQ(b.get_orders().error().text(), "config error: IBKR client disconnected");
  EXPECT_TRUE(b.switch_account("DU1234567").has_value());
}

}  // namespace
}  // namespace ostrevan::ibkr
