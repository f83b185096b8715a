// Closes against the peers when the peer's messages come in the order a real platform or TWS sends them,
// through the command surface as any caller reaches it. A close must never turn a position round: not when
// the order that fills it is reported before the position shows the fill, not when a refresh puts back
// positions older than the stream's, and not when a close of the whole position goes while a working close
// already covers part of it. And a close goes in the lots the broker takes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"
#include "gui/session/session_fakes.hpp"
#include "gui/session/peer_session.hpp"
#include "runtime/runtime.hpp"
#include "session/connect_broker.hpp"
#include "session/session_commands.hpp"
#include "session/shell_state.hpp"
#include "support/fake_tws_process.hpp"
#include "support/sim_process.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class PeerCloses : public test::PeerSession {
 public:
  json state() {
    const auto st = registry_.call(ctx_, "get_state", json::object());
    if (!st) return json();
    return json::parse(st->text)["state"];
  }

  // Waits (bounded) until `pred` holds for the shell's state.
  bool wait_state(const std::function<bool(const json&)>& pred, std::chrono::milliseconds bound = 15s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const json s = state();
      if (s.is_object() && pred(s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  CommandOutcome close(const std::string& symbol, double fraction, json price) {
    return registry_.call(ctx_, "close_symbol_position",
                          {{"symbol", symbol}, {"fraction", fraction}, {"price", price}});
  }
};

double position_of(const json& s, const std::string& symbol) {
  for (const auto& p : s["positions"]) {
    if (p.value("symbol", json()).is_string() && p["symbol"] == symbol && p["quantity"].is_number()) {
      return p["quantity"].get<double>();
    }
  }
  return 0;
}

int order_posts(const test::SimProcess& sim) {
  int n = 0;
  for (const auto& r : sim.requests()) n += r.at("target") == "/api/orders/single";
  return n;
}

// The platform reports a fill on the order (ORDERS) and the changed position on a message of its own
// (POSITIONS), which may come later. A close that filled, wholly or in part, but whose position has not moved
// yet still closes that much: a second close in between must not sell the same shares again.
void dxtrade_second_close_while_the_position_lags(PeerCloses& t, double filled) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_NO_FATAL_FAILURE(t.connect_to_sim(sim));
  ASSERT_TRUE(t.wait_state([](const json& s) { return position_of(s, "AAPL") == 80; }));

  // The demo account holds AAPL +80 with a working SELL 30: a close sends the 50 left, resting above the
  // market.
  ASSERT_TRUE(sim.clear_requests());
  const auto first = t.close("AAPL", 1, 300);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(order_posts(sim), 1);

  // The platform reports that order filled (or partly); its POSITIONS message has not come yet.
  json orders;
  const json st = sim.state();
  for (const auto& a : st["accounts"]) {
    if (a["id"] == "1001") orders = a["orders"];
  }
  ASSERT_TRUE(orders.is_array());
  json* placed = nullptr;
  for (auto& o : orders) {
    if (o["status"] == "PLACED" && o["quantity"] == -50) placed = &o;
  }
  ASSERT_NE(placed, nullptr) << orders.dump();
  const std::string chain = (*placed)["orderChainId"].get<std::string>();
  const bool whole = filled == 50;
  const std::string status = whole ? "FILLED" : "PLACED";
  (*placed)["status"] = status;
  (*placed)["statusDescription"] = whole ? "Filled" : "Partially filled";
  (*placed)["filledQuantity"] = filled;
  (*placed)["remainingQuantity"] = 50 - filled;
  (*placed)["averagePrice"] = 300;
  (*placed)["fillPrice"] = "300";
  (*placed)["version"] = (*placed)["version"].get<int>() + 1;
  ASSERT_TRUE(sim.push(json{{"accountId", "1001"}, {"body", orders}, {"type", "ORDERS"}}.dump()));
  ASSERT_TRUE(t.wait_state([&](const json& s) {
    for (const auto& o : s["orders"]) {
      if (o.value("orderChainId", json()) == chain && o.value("status", json()) == status &&
          o.value("filledQuantity", json()) == filled) {
        return true;
      }
    }
    return false;
  })) << "the shell never saw the fill";
  ASSERT_EQ(position_of(t.state(), "AAPL"), 80) << "the position moved already: the race was not set up";

  // Of the 80, 50 are sold or still selling and 30 are covered by the working SELL 30: nothing is left.
  const auto second = t.close("AAPL", 1, nullptr);
  EXPECT_FALSE(second) << "a second close went out: " << second->text;
  EXPECT_EQ(order_posts(sim), 1) << "the platform got a second close of shares already sold";
}

TEST_F(PeerCloses, DXtradeCloseFilledBeforeItsPositionMovesIsStillCounted) {
  dxtrade_second_close_while_the_position_lags(*this, 50);
}

TEST_F(PeerCloses, DXtradeClosePartlyFilledBeforeItsPositionMovesIsStillCounted) {
  dxtrade_second_close_while_the_position_lags(*this, 20);
}

// A close at market fills at once; the platform reports the fill on ORDERS and its POSITIONS lag for as long
// as they lag (no bound): every close meanwhile is refused, and once the position shows the sale it is
// absorbed, nothing counted twice.
TEST_F(PeerCloses, DXtradeClosesWhileThePositionsLagAreRefusedHoweverLongTheyLag) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_sim(sim));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "AAPL") == 80; }));
  ASSERT_TRUE(sim.set_faults(R"({"hold_positions": true})"));
  ASSERT_TRUE(sim.clear_requests());

  const auto first = close("AAPL", 1, nullptr);  // 50 at market: the working SELL 30 covers the rest
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(wait_state([&](const json& s) {
    for (const auto& o : s["orders"]) {
      if (o.value("status", json()) == "FILLED" && o.value("filledQuantity", json()) == 50) return true;
    }
    return false;
  })) << "the fill never came: "
      << state()["orders"].dump();
  std::this_thread::sleep_for(6s);  // longer than any bound a timer would set
  ASSERT_EQ(position_of(state(), "AAPL"), 80) << "the positions were not held back";
  const auto second = close("AAPL", 1, nullptr);
  EXPECT_FALSE(second) << "a second close went out while the positions lagged: " << second->text;
  EXPECT_EQ(order_posts(sim), 1);

  ASSERT_TRUE(sim.set_faults(R"({"hold_positions": false})"));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "AAPL") == 30; })) << state()["positions"].dump();
  // 30 held, the SELL 30 works on them: still nothing to close, and a half close says so too.
  const auto third = close("AAPL", 0.5, nullptr);
  ASSERT_FALSE(third) << third->text;
  EXPECT_EQ(third.error().text.rfind("Already closing 30 AAPL: order ", 0), 0u) << third.error().text;
  EXPECT_EQ(third.error().text.find("filled"), std::string::npos)
      << "the absorbed fill still counts: " << third.error().text;
}

// TWS reports a fill with execDetails and orderStatus on the order stream and the position on the
// positions subscription, which may come later. A close in between must not sell the same shares again.
TEST_F(PeerCloses, TwsCloseFilledBeforeItsPositionMovesIsStillCounted) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--empty"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_TRUE(tws.control({{"cmd", "set_position"},
                           {"account", "DU1234567"},
                           {"symbol", "MSFT"},
                           {"quantity", 100},
                           {"avg_cost", 400}})["ok"]
                  .get<bool>());
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "MSFT") == 100; }));

  ASSERT_TRUE(tws.clear_requests());
  const auto first = close("MSFT", 1, 999);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(tws.wait_for_request("3"));
  const auto sent = tws.requests_with_id("3");
  ASSERT_EQ(sent.size(), 1u);
  const std::string order_id = sent[0][1];

  // The order's fill as TWS reports it on the order stream (the status), before the position push.
  std::string perm_id;
  const json book = tws.state();
  for (const auto& o : book["orders"]) {
    if (std::to_string(o.value("order_id", 0)) == order_id) perm_id = std::to_string(o.value("perm_id", 0));
  }
  ASSERT_FALSE(perm_id.empty()) << "order " << order_id << ": " << book.dump();
  const json filled = {"3", order_id, "Filled", "100", "0", "999", perm_id, "0", "999", "2001", "", "0"};
  ASSERT_TRUE(tws.control({{"cmd", "send"}, {"fields", filled}})["ok"].get<bool>());
  ASSERT_TRUE(wait_state([&](const json& s) {
    for (const auto& o : s["orders"]) {
      if (o.value("orderId", json()) == order_id && o.value("status", json()) == "FILLED") return true;
    }
    return false;
  })) << "the shell never saw the fill: "
      << state()["orders"].dump();
  ASSERT_EQ(position_of(state(), "MSFT"), 100) << "the position moved already: the race was not set up";

  const auto second = close("MSFT", 1, nullptr);
  EXPECT_FALSE(second) << "a second close went out: " << second->text;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tws.requests_with_id("3").size(), 1u) << "TWS got a second close of shares already sold";
}

// A refresh takes TWS's positions first and its open orders after them. A close that fills while the open
// orders are still awaited is pushed on the positions subscription (size 0) and reported filled; the refresh
// must not then put back the positions it fetched before the fill, with no working order left to cover them:
// a close of that phantom position sells short (and nothing corrects it until the next safety refresh).
TEST_F(PeerCloses, TwsRefreshNeverPutsBackAPositionThatFilledWhileItRan) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--empty"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_TRUE(tws.control({{"cmd", "set_position"},
                           {"account", "DU1234567"},
                           {"symbol", "MSFT"},
                           {"quantity", 100},
                           {"avg_cost", 400}})["ok"]
                  .get<bool>());
  Config config;
  config.broker.broker_type = BrokerType::ibkr;
  config.broker.gateway_address = tws.address();
  shell_.config.set(config);
  install([](const Config& c) {
    ibkr::ConnectOptions o;
    o.client.reply_timeout = 3s;  // a bound the test can wait out
    return connect_ibkr(c, o);
  });
  const auto connected = registry_.call(ctx_, "connect", json::object());
  ASSERT_TRUE(connected) << connected.error().text;
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "MSFT") == 100; }));
  const auto first = close("MSFT", 1, 999);
  ASSERT_TRUE(first) << first.error().text;
  long long perm = 0;
  const json book = tws.state();
  for (const auto& o : book["orders"]) perm = o.value("perm_id", 0LL);
  ASSERT_NE(perm, 0);

  // TWS is slow with the open orders of the refresh; the close fills meanwhile.
  ASSERT_TRUE(tws.set_faults(R"({"silent_on": [16]})"));
  ASSERT_TRUE(tws.clear_requests());
  std::thread refresh([&] { (void)registry_.call(ctx_, "refresh", json::object()); });
  const bool asked = tws.wait_for_request("16");
  if (asked) {
    (void)tws.control({{"cmd", "fill"}, {"perm_id", perm}});
    (void)wait_state([](const json& s) { return position_of(s, "MSFT") == 0; }, 2s);
  }
  refresh.join();
  ASSERT_TRUE(asked) << "the refresh never asked for the open orders";
  ASSERT_TRUE(tws.set_faults(R"({"silent_on": null})"));

  EXPECT_EQ(position_of(state(), "MSFT"), 0) << "the refresh put back the position as it was before the fill";
  ASSERT_TRUE(tws.clear_requests());
  const auto second = close("MSFT", 1, nullptr);
  EXPECT_FALSE(second) << "a close of the sold position went out: " << second->text;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tws.requests_with_id("3").empty()) << "TWS got a sale of 100 MSFT the account no longer holds";
}

// A close of the whole position at the platform (positions/close) while a working close covers part of it:
// the platform closes all of the position, and the working order then opens the other way.
TEST_F(PeerCloses, DXtradeWholeCloseWithAPartlyCoveringWorkingOrderIsRefused) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_sim(sim));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "AAPL") == 80; }));
  ASSERT_TRUE(sim.clear_requests());

  // AAPL +80 (position 4000001) with a working SELL 30.
  const auto closed = registry_.call(ctx_, "close_position", {{"positionCode", "4000001"}, {"symbol", "AAPL"}});
  int closes = 0;
  for (const auto& r : sim.requests()) closes += r.at("target") == "/api/positions/close";
  EXPECT_EQ(closes, 0) << "the platform closed all 80 while a SELL 30 still works: "
                       << (closed ? closed->text : closed.error().text);
}

// TWS holds fractional shares (fractional trading, reinvested dividends) but takes no fractional order from an
// API client (10243). A whole close of 10.5 shares must not go as 10.5: it would be refused every time, and
// the trader could never close the position from here.
TEST_F(PeerCloses, TwsWholeCloseOfAFractionalPositionGoesInWholeShares) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--empty"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_TRUE(tws.control({{"cmd", "set_position"},
                           {"account", "DU1234567"},
                           {"symbol", "AAPL"},
                           {"quantity", 10.5},
                           {"avg_cost", 187}})["ok"]
                  .get<bool>());
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "AAPL") == 10.5; }));
  ASSERT_TRUE(tws.clear_requests());

  const auto closed = close("AAPL", 1, nullptr);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_NE(closed->text.find("0.5 AAPL left: a fraction of a share can only be closed in TWS"), std::string::npos)
      << closed->text;
  ASSERT_TRUE(tws.wait_for_request("3"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(tws.requests_with_id("3").size(), 1u);
  EXPECT_EQ(tws.requests_with_id("3")[0][17], "10") << "the whole shares go";
  for (const auto& f : tws.requests_with_id("3")) {
    EXPECT_EQ(f[17].find('.'), std::string::npos)
        << "a fractional order went to TWS: " << f[16] << " " << f[17] << "; the close answered "
        << (closed ? closed->text : closed.error().text);
  }
}

// An order by symbol on TWS is a stock order. With an option of the symbol held as well (TWS lists it under the
// underlying's symbol), a sale of the stock held still reduces the stock position: it passes the size limit
// as any reducing order does (and the loss lockout), as it did before the option was bought.
TEST_F(PeerCloses, TwsStockSaleStillReducesWhenAnOptionOfItIsHeld) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--empty", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_TRUE(tws.control({{"cmd", "set_position"},
                           {"account", "DU1234567"},
                           {"symbol", "AAPL"},
                           {"quantity", 100},
                           {"avg_cost", 187}})["ok"]
                  .get<bool>());
  SafetyConfig safety;
  safety.max_order_quantity = 5;
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws, safety));
  ASSERT_TRUE(wait_state([](const json& s) { return position_of(s, "AAPL") == 100; }));
  const json sale = {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "LIMIT"},
                     {"quantity", 10},   {"price", 199},   {"tif", "DAY"}};
  const auto alone = registry_.call(ctx_, "place_order", sale);
  ASSERT_TRUE(alone) << "with the stock alone the sale reduces: " << alone.error().text;

  ASSERT_TRUE(tws.control({{"cmd", "set_position"},
                           {"account", "DU1234567"},
                           {"symbol", "AAPL  261218C00200000"},
                           {"quantity", 3},
                           {"avg_cost", 485}})["ok"]
                  .get<bool>());
  ASSERT_TRUE(wait_state([](const json& s) { return s["positions"].size() == 2; }));
  const auto beside = registry_.call(ctx_, "place_order", sale);
  EXPECT_TRUE(beside) << "the option beside the stock made the stock sale an opening one: " << beside.error().text;
}

}  // namespace
}  // namespace ostrevan
