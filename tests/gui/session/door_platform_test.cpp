// The door against the peers, through the command surface as any caller (the page, a second tab, a holder
// of the browser-mode token) reaches it: orders and closes that a platform or TWS would misread are refused
// in the shell with a clear text, and nothing of them reaches the peer. A well-formed order still goes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "session/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "gui/session/session_fakes.hpp"
#include "gui/session/peer_session.hpp"
#include "runtime/runtime.hpp"
#include "session/connect_broker.hpp"
#include "session/session_commands.hpp"
#include "support/fake_tws_process.hpp"
#include "support/sim_process.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json order(const char* symbol, const char* side, const char* type, json quantity, json price, const char* tif = "DAY") {
  return json{{"symbol", symbol},     {"side", side},   {"orderType", type},
              {"quantity", quantity}, {"price", price}, {"tif", tif}};
}

// One call and the refusal it must get. The args go to the registry as they stand, and error is
// compared as a whole text, so a change of wording in the shell has to be repeated here.
struct Refused {
  const char* name;
  const char* command;
  json args;
  std::string error;
};

// The calls both peers must never see, with the texts the caller gets.
std::vector<Refused> refused_calls(const char* unknown_symbol) {
  return {
      {"side in lower case", "place_order", order("AAPL", "sell", "MARKET", 5000, nullptr),
       R"(Order refused: side must be BUY or SELL (got "sell"))"},
      {"a side the broker does not know", "place_order", order("AAPL", "SHORT", "MARKET", 10, nullptr),
       R"(Order refused: side must be BUY or SELL (got "SHORT"))"},
      {"a stop order", "place_order", order("AAPL", "BUY", "STOP", 1, 180),
       R"(Order refused: order type must be MARKET or LIMIT (got "STOP"))"},
      {"a negative quantity", "place_order", order("AAPL", "BUY", "MARKET", -5000, nullptr),
       "Order refused: quantity must be greater than 0 (got -5000)"},
      {"no quantity", "place_order", order("AAPL", "SELL", "MARKET", 0, nullptr),
       "Order refused: quantity must be greater than 0 (got 0)"},
      {"a limit order without a price", "place_order", order("AAPL", "BUY", "LIMIT", 1, nullptr),
       "Order refused: a LIMIT order needs a price"},
      {"a price below 0", "place_order", order("AAPL", "BUY", "LIMIT", 1, -187.5),
       "Order refused: price must be greater than 0 (got -187.5)"},
      {"a price off the tick", "place_order", order("AAPL", "BUY", "LIMIT", 1, 187.123),
       "Order refused: price 187.123 is not a multiple of the tick 0.01 for AAPL"},
      {"a price far below one tick, which is on no tick", "place_order", order("AAPL", "SELL", "LIMIT", 1, 1e-9),
       "Order refused: price 0.000000001 is not a multiple of the tick 0.01 for AAPL"},
      {"an unknown symbol", "place_order", order(unknown_symbol, "BUY", "MARKET", 1, nullptr),
       std::string("Order refused: unknown symbol ") + unknown_symbol},
      {"a close of a negative part",
       "close_symbol_position",
       {{"symbol", "AAPL"}, {"fraction", -1}},
       "Order refused: fraction must be greater than 0 (got -1)"},
      {"a close at no price",
       "close_symbol_position",
       {{"symbol", "AAPL"}, {"fraction", 1}, {"price", 0}},
       "Order refused: price must be greater than 0 (got 0)"},
      {"a close without a position code",
       "close_position",
       {{"positionCode", ""}, {"symbol", "AAPL"}},
       "Order refused: a position code is needed to close a position"},
  };
}

class DoorWithPeer : public test::PeerSession {
 protected:
  // An ASSERT in a helper returns from the helper only: the first call that is accepted ends this
  // loop, and the test itself goes on to its check of what the peer saw.
  void run_refused(const std::vector<Refused>& calls) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      const auto out = registry_.call(ctx_, c.command, c.args);
      // The streamed text is evaluated only on failure, which is the one case in which out holds a
      // value to read.
      ASSERT_FALSE(out) << out->text;
      EXPECT_EQ(out.error().text, c.error);
    }
  }
};

TEST_F(DoorWithPeer, DXtradePlatformSeesNoneOfTheRefusedOrders) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_sim(sim));
  ASSERT_TRUE(sim.clear_requests());

  auto calls = refused_calls("ZZZZ");
  calls.push_back({"part of a lot", "place_order", order("EUR/USD", "BUY", "MARKET", 1500, nullptr),
                   "Order refused: quantity 1500 is not a multiple of the lot size 1000 for EUR/USD"});
  calls.push_back({"a sub-penny price off its tick", "place_order", order("PNNY", "BUY", "LIMIT", 100, 0.12345),
                   "Order refused: price 0.12345 is not a multiple of the tick 0.0001 for PNNY"});
  calls.push_back({"a time in force the connector cannot carry", "place_order",
                   order("AAPL", "BUY", "LIMIT", 1, 180, "IOC"),
                   R"(Order refused: time in force must be DAY or GTC (got "IOC"))"});
  run_refused(calls);
  for (const auto& r : sim.requests()) {
    const std::string target = r.at("target");
    EXPECT_TRUE(target.rfind("/api/orders/", 0) != 0 && target.rfind("/api/prospectiveMetrics/", 0) != 0 &&
                target.rfind("/api/positions/close", 0) != 0)
        << target << " reached the platform";
  }

  // On the tick of the sub-penny stock the order goes.
  const auto placed = registry_.call(ctx_, "place_order", order("PNNY", "BUY", "LIMIT", 100, 0.1234));
  ASSERT_TRUE(placed) << placed.error().text;
  int orders = 0;
  for (const auto& r : sim.requests()) orders += r.at("target") == "/api/orders/single";
  EXPECT_EQ(orders, 1);
}

TEST_F(DoorWithPeer, TwsSeesNoneOfTheRefusedOrders) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws));

  auto calls = refused_calls("ZZZZQ");
  calls.push_back({"a time in force TWS would turn into a day order", "place_order",
                   order("AAPL", "BUY", "LIMIT", 1, 180, "GTD"),
                   R"(Order refused: time in force must be DAY, GTC or IOC (got "GTD"))"});
  calls.push_back({"a fraction of a share, which TWS takes from no API client", "place_order",
                   order("AAPL", "BUY", "MARKET", 0.5, nullptr),
                   "Order refused: quantity 0.5 is not a multiple of the lot size 1 for AAPL"});
  run_refused(calls);
  EXPECT_TRUE(tws.requests_with_id("3").empty()) << "a placeOrder reached the gateway";

  // A well-formed order goes, once; the symbol looked up for it is not asked again.
  const auto placed = registry_.call(ctx_, "place_order", order("AAPL", "BUY", "LIMIT", 1, 150.25));
  ASSERT_TRUE(placed) << placed.error().text;
  ASSERT_TRUE(tws.wait_for_request("3"));
  const auto details = tws.requests_with_id("9").size();
  ASSERT_TRUE(registry_.call(ctx_, "place_order", order("AAPL", "SELL", "LIMIT", 1, 150.25)));
  EXPECT_EQ(tws.requests_with_id("9").size(), details);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (tws.requests_with_id("3").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tws.requests_with_id("3").size(), 2u);
}

// A stock and an option of one symbol, as TWS lists them (the option under its underlying's symbol), with a
// working stock order entered by hand in TWS: each close trades its own contract, the stock's working order
// never blocks the option's close, and a future's priced close goes at the future's own tick.
TEST_F(DoorWithPeer, TwsStockAndOptionOfOneSymbolCloseApart) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--with-derivatives"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws));
  ASSERT_TRUE(tws.clear_requests());
  auto close = [&](const char* name, double fraction, json price) {
    return registry_.call(ctx_, "close_symbol_position", {{"symbol", name}, {"fraction", fraction}, {"price", price}});
  };
  // The stock's 100 are covered by the SELL 100 entered in TWS.
  const auto stock = close("265598", 1, nullptr);
  ASSERT_FALSE(stock);
  EXPECT_EQ(stock.error().text.rfind("Already closing 100 AAPL: order perm-", 0), 0u) << stock.error().text;
  const auto by_symbol = close("AAPL", 1, nullptr);
  ASSERT_FALSE(by_symbol);
  EXPECT_EQ(by_symbol.error().text, "Several positions of AAPL hold different contracts: close one from its row");
  EXPECT_TRUE(tws.requests_with_id("3").empty());

  // Half the option: 2 contracts of its own (whole contracts, rounded up), at market.
  const auto option = close("600000001", 0.5, nullptr);
  ASSERT_TRUE(option) << option.error().text;
  ASSERT_TRUE(tws.wait_for_request("3"));
  auto sent = tws.requests_with_id("3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(sent[0].begin() + 2, sent[0].begin() + 6),
            (std::vector<std::string>{"600000001", "AAPL", "OPT", "20261218"}));
  EXPECT_EQ(sent[0][16], "SELL");
  EXPECT_EQ(sent[0][17], "2");

  // The future's priced close, once its own quote came: at its tick of 0.25, half up, not at cents.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto st = registry_.call(ctx_, "get_state", json::object());
    ASSERT_TRUE(st);
    const json state = json::parse(st->text);
    if (state["state"].is_object() && state["state"]["prices"].contains("ESZ6")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no quote of the future itself";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(tws.clear_requests());
  const auto future = close("600000002", 1, 5400.37);
  ASSERT_TRUE(future) << future.error().text;
  ASSERT_TRUE(tws.wait_for_request("3"));
  sent = tws.requests_with_id("3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], "600000002");
  EXPECT_EQ(sent[0][16], "BUY");
  EXPECT_EQ(sent[0][18], "LMT");
  EXPECT_EQ(sent[0][19], "5400.25");
}

}  // namespace
}  // namespace ostrevan

namespace ostrevan {
namespace {

// What the ways out asked the peer, through the command surface as any caller reaches them.
json way_out(CommandRegistry& registry, ShellContext& ctx, const char* command, json args = json::object()) {
  const auto r = registry.call(ctx, command, args);
  EXPECT_TRUE(r) << command << ": " << r.error().text;
  return r ? json::parse(r->text) : json();
}

// The shell's state as get_state gives it, once `ready` holds (bounded).
json state_when(CommandRegistry& registry, ShellContext& ctx, const std::function<bool(const json&)>& ready) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const json s = json::parse(registry.call(ctx, "get_state", json::object())->text);
    if (s["state"].is_object() && ready(s["state"])) return s["state"];
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the state never got there";
      return s["state"];
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool has_working(const json& state, const std::string& symbol) {
  static const std::set<std::string> final_statuses = {"FILLED",   "COMPLETED", "CANCELLED",
                                                       "CANCELED", "REJECTED",  "EXPIRED"};
  for (const auto& o : state["session_orders"]) {
    if (o["instrument"] == symbol && o["status"].is_string() &&
        !final_statuses.contains(o["status"].get<std::string>()))
      return true;
  }
  return false;
}

TEST_F(DoorWithPeer, DXtradeWaysOutCancelTheWorkingOrdersAndCloseEveryPositionOnce) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_sim(sim));
  // A buy far below the market works; cancel_symbol of another symbol leaves it.
  {
    const auto placed = registry_.call(ctx_, "place_order", order("SPY", "BUY", "LIMIT", 1, 100));
    ASSERT_TRUE(placed) << placed.error().text;
  }
  state_when(registry_, ctx_, [](const json& s) { return has_working(s, "SPY"); });
  ASSERT_TRUE(sim.clear_requests());
  EXPECT_EQ(way_out(registry_, ctx_, "cancel_symbol", {{"symbol", "RKLB"}})["text"],
            "No working RKLB orders to cancel");
  const json cancelled = way_out(registry_, ctx_, "cancel_all");
  EXPECT_EQ(cancelled["failed"], json::array()) << cancelled.dump();
  EXPECT_GE(cancelled["sent"].size(), 1u);
  int cancels = 0;
  for (const auto& r : sim.requests()) cancels += r.at("target").get<std::string>().rfind("/api/orders/cancel", 0) == 0;
  EXPECT_EQ(cancels, static_cast<int>(cancelled["sent"].size()));
  state_when(registry_, ctx_, [](const json& s) { return !has_working(s, "SPY"); });

  // Flatten: one market close per position; pressed again before the closes are reported, nothing goes twice.
  const json positions =
      state_when(registry_, ctx_, [](const json& s) { return s["positions"].size() >= 2; })["positions"];
  std::size_t held = 0;
  for (const auto& p : positions) held += p["quantity"].is_number() && p["quantity"].get<double>() != 0;
  ASSERT_TRUE(sim.clear_requests());
  const json flat = way_out(registry_, ctx_, "flatten_all");
  EXPECT_EQ(flat["sent"].size(), held) << flat.dump();
  EXPECT_EQ(flat["failed"], json::array()) << flat.dump();
  const json again = way_out(registry_, ctx_, "flatten_all");
  EXPECT_EQ(again["sent"], json::array()) << again.dump();
  int closes = 0;
  for (const auto& r : sim.requests()) closes += r.at("target") == "/api/orders/single";
  EXPECT_EQ(closes, static_cast<int>(held));
}

// The seeded book: AAPL +100 covered by a SELL 100 entered by hand, TSLA −50 with a BUY 10 entered by hand, and
// orders of other clients that this client may not cancel.
TEST_F(DoorWithPeer, TwsWaysOutCancelOurOrdersAndNameTheOnesTwsRefuses) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  ASSERT_NO_FATAL_FAILURE(connect_to_tws(tws));
  ASSERT_TRUE(registry_.call(ctx_, "place_order", order("AMD", "BUY", "LIMIT", 1, 1.5)));
  state_when(registry_, ctx_, [](const json& s) { return has_working(s, "AMD"); });
  ASSERT_TRUE(tws.clear_requests());

  const json amd = way_out(registry_, ctx_, "cancel_symbol", {{"symbol", "amd"}});
  EXPECT_EQ(amd["text"], "Cancel sent for 1 order") << amd.dump();
  ASSERT_TRUE(tws.wait_for_request("4"));
  EXPECT_EQ(tws.requests_with_id("4").size(), 1u);
  state_when(registry_, ctx_, [](const json& s) { return !has_working(s, "AMD"); });

  // What is left works for other clients and by hand: each refusal is named with its text, none stops the rest.
  const json all = way_out(registry_, ctx_, "cancel_all");
  EXPECT_EQ(all["sent"], json::array()) << all.dump();
  EXPECT_GE(all["failed"].size(), 3u) << all.dump();
  for (const auto& f : all["failed"]) EXPECT_FALSE(f["error"].get<std::string>().empty()) << f.dump();

  ASSERT_TRUE(tws.clear_requests());
  const json flat = way_out(registry_, ctx_, "flatten_all");
  EXPECT_EQ(flat["text"], "Close sent for 1 of 2 positions; already closing: AAPL") << flat.dump();
  ASSERT_TRUE(tws.wait_for_request("3"));
  auto sent = tws.requests_with_id("3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][16], "BUY");
  EXPECT_EQ(sent[0][17], "40") << "the hand-entered BUY 10 already closes 10 of the 50";
  EXPECT_EQ(sent[0][18], "MKT");
  const json again = way_out(registry_, ctx_, "flatten_all");
  EXPECT_EQ(again["text"], "Close sent for 0 of 2 positions; already closing: AAPL, TSLA") << again.dump();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tws.requests_with_id("3").size(), 1u);
}

}  // namespace
}  // namespace ostrevan
