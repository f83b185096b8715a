// The ten session commands as the page calls them through the registry: argument keys, JSON results and the
// texts that reach the page.

#include <gtest/gtest.h>

#include "session/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "gui/session/session_fakes.hpp"
#include "runtime/runtime.hpp"
#include "session/session_commands.hpp"

namespace ostrevan {
namespace {

using test::FakeBroker;

// State and broker are put straight into the shell, without a connect. The cases then go through
// the registry with JSON as the page would send it, and the fake broker's records show what came
// out at the other end.
TEST(SessionCommands, RegisteredHandlersReadThePagesArgumentsAndAnswerInJson) {
  ShellState shell;
  Runtime runtime{2, 4};
  test::RecordingSink sink;
  ShellContext ctx{shell, sink, runtime, {}};
  CommandRegistry registry;
  register_surface_commands(registry);
  install_session_commands(registry);

  auto broker = std::make_shared<FakeBroker>();
  // The one match the search returns. Its last field is left empty and reaches the page as a null
  // `borrow_status`.
  broker->search_result = std::vector<SymbolMatch>{{"1", "MSFT", "Microsoft", {}}};
  AppState s = test::state_with_account("A");
  // P2: the sales of AAPL below are still in flight when a whole close by code goes, and would refuse it.
  s.positions = {test::position("AAPL", 8, "P1"), test::position("MSFT", 4, "P2")};
  // Only AAPL has an instrument here, the one symbol this test places orders for.
  s.instruments = {test::instrument("AAPL")};
  shell.app_state.set(s);
  shell.broker.set(broker);

  // One text field holds either outcome; the prefix "error: " keeps a failed call from matching a
  // result with the same words.
  struct Case {
    const char* command;
    const char* args;
    std::string result;  // JSON text, or the error text after "error: "
  };
  // The cases run in order on one shell and the later ones depend on the earlier. The close of
  // half of AAPL sees 8 held less the 2 already being sold, so it sends 6 x 0.5 = 3; the BUY 2 in
  // between does not raise that. "connect" fails because no config was ever set in this shell.
  const Case cases[] = {
      {"place_order", R"({"symbol":"aapl","side":"SELL","orderType":"LIMIT","quantity":2,"price":1.5,"tif":"GTC"})",
       R"("Order placed")"},
      {"place_order", R"({"symbol":"aapl","side":"BUY","orderType":"MARKET","quantity":2,"price":null,"tif":"DAY"})",
       R"("Order placed")"},
      {"close_symbol_position", R"({"symbol":"aapl","fraction":0.5})", R"("Order placed")"},  // price left out
      {"close_position", R"({"positionCode":"P2","symbol":"MSFT"})", R"("Position closed")"},
      {"cancel_order", R"({"orderChainId":"C9"})", R"("Order cancelled")"},
      {"search_symbol", R"({"query":"msft"})", R"({"symbol":"MSFT","description":"Microsoft","borrow_status":null})"},
      {"subscribe_quotes", R"({"symbols":["AAPL"]})", "null"},
      {"refresh", "{}", "null"},
      {"switch_account", R"({"accountId":"LIVE"})",
       "error: Blocked: LIVE is a live account (enable Allow Live Accounts in config)"},
      {"connect", "{}", "error: No config loaded. Press Escape to configure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto out = registry.call(ctx, c.command, nlohmann::json::parse(c.args));
    // `out` converts to true on success, so a handler that fails still yields a text to compare
    // and the loop goes on.
    EXPECT_EQ(out ? out->text : "error: " + out.error().text, c.result);
  }
  // Three orders, from two "place_order" calls and the close by symbol. The close by position code
  // takes another path and is recorded in `closes`. The check is an `ASSERT` because the lines
  // below index into the list.
  ASSERT_EQ(broker->placed.size(), 3u);
  EXPECT_EQ(broker->placed[0].time_in_force, TimeInForce::gtc);
  EXPECT_EQ(broker->placed[0].price, 1.5);
  // A JSON null for the price arrives as no price, the same as a key that is left out.
  EXPECT_EQ(broker->placed[1].price, std::nullopt);
  // The page sent "aapl"; the broker gets the symbol in upper case.
  EXPECT_EQ(broker->placed[2].symbol, "AAPL");
  // Half of what the SELL 2 before it, sent and not reported yet, leaves of the position of 8.
  EXPECT_EQ(broker->placed[2].quantity, 3);
  EXPECT_EQ(broker->placed[2].price, std::nullopt);
  EXPECT_EQ(broker->closes.at(0), (std::pair<std::string, std::string>{"P2", "MSFT"}));
  // The page sends only the order chain. The account "A" is filled in from the current account in
  // the shell's state.
  EXPECT_EQ(broker->cancels.at(0), (std::pair<std::string, std::string>{"A", "C9"}));

  // Comes last because it ends the session the checks above rely on. The page must be told through
  // an event as well, since the command itself answers only "null".
  const auto gone = registry.call(ctx, "disconnect", nlohmann::json::object());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text, "null");
  EXPECT_EQ(sink.events().back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
  // Exactly one disconnect must reach the broker.
  EXPECT_EQ(broker->disconnects, 1);
}

// The door: orders and closes the broker would misread are refused in the shell, whoever sends them, with a
// text that says what is wrong; nothing reaches the broker.
TEST(SessionCommands, TheDoorRefusesWhatTheBrokerWouldMisread) {
  ShellState shell;
  Runtime runtime{2, 4};
  test::RecordingSink sink;
  ShellContext ctx{shell, sink, runtime, {}};
  CommandRegistry registry;
  register_surface_commands(registry);
  install_session_commands(registry);

  // The empty answer matters for ZZZZ: it is not among the instruments below, so it ends as an
  // unknown symbol.
  auto broker = std::make_shared<FakeBroker>();  // knows no symbol it is asked about
  AppState s = test::state_with_account("A");
  Instrument aapl = test::instrument("AAPL", "1001");
  // Two ticks of different size show that a price is checked against its own instrument's tick and
  // not against a fixed cent.
  aapl.priceIncrement = 0.01;
  Instrument penny = test::instrument("PNNY", "1007");
  penny.priceIncrement = 0.0001;
  Instrument fx = test::instrument("EUR/USD", "1006");
  // A lot of 1,000 makes 1,500 a broken lot and 2,000 a whole one.
  fx.lotSize = 1000;
  fx.quantityIncrement = 1000;
  s.instruments = {aapl, penny, fx};
  // The position gives the refused closes of AAPL something to close, so they fail on their
  // fraction or price and not for want of a position.
  s.positions = {test::position("AAPL", 100)};
  shell.app_state.set(s);
  shell.broker.set(broker);

  // Quantity and price are taken as JSON so that a case can pass null, a whole number or a
  // fraction just as the page could. The defaults make a DAY order for AAPL, and a case names only
  // what differs.
  const auto order = [](const char* side, const char* type, nlohmann::json quantity, nlohmann::json price,
                        const char* tif = "DAY", const char* symbol = "AAPL") {
    return nlohmann::json{{"symbol", symbol},     {"side", side},   {"orderType", type},
                          {"quantity", quantity}, {"price", price}, {"tif", tif}};
  };
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  // Each case breaks one rule and leaves the rest in order, so the text shows which check refused
  // it. On the ticks: 187.123 is 18,712.3 steps of 0.01 and 0.12345 is 1,234.5 steps of 0.0001,
  // neither a whole number. Side, type and time in force must match exactly, so "sell" is refused
  // and not corrected.
  const Case cases[] = {
      {"side in lower case", "place_order", order("sell", "MARKET", 5000, nullptr),
       R"(Order refused: side must be BUY or SELL (got "sell"))"},
      {"a side TWS does not know", "place_order", order("SHORT", "MARKET", 5000, nullptr),
       R"(Order refused: side must be BUY or SELL (got "SHORT"))"},
      {"a stop order", "place_order", order("BUY", "STOP", 1, 180),
       R"(Order refused: order type must be MARKET or LIMIT (got "STOP"))"},
      {"a time in force without its expiry", "place_order", order("BUY", "LIMIT", 1, 180, "GTD"),
       R"(Order refused: time in force must be DAY or GTC (got "GTD"))"},
      {"a negative quantity", "place_order", order("BUY", "MARKET", -5000, nullptr),
       "Order refused: quantity must be greater than 0 (got -5000)"},
      {"no quantity", "place_order", order("SELL", "MARKET", 0, nullptr),
       "Order refused: quantity must be greater than 0 (got 0)"},
      {"a limit order without a price", "place_order", order("BUY", "LIMIT", 1, nullptr),
       "Order refused: a LIMIT order needs a price"},
      {"a negative price", "place_order", order("BUY", "LIMIT", 1, -187),
       "Order refused: price must be greater than 0 (got -187)"},
      {"a price off the tick", "place_order", order("BUY", "LIMIT", 1, 187.123),
       "Order refused: price 187.123 is not a multiple of the tick 0.01 for AAPL"},
      {"a sub-penny price off its tick", "place_order", order("BUY", "LIMIT", 100, 0.12345, "DAY", "PNNY"),
       "Order refused: price 0.12345 is not a multiple of the tick 0.0001 for PNNY"},
      {"part of a lot", "place_order", order("BUY", "MARKET", 1500, nullptr, "DAY", "EUR/USD"),
       "Order refused: quantity 1500 is not a multiple of the lot size 1000 for EUR/USD"},
      {"a symbol the broker does not know", "place_order", order("BUY", "MARKET", 1, nullptr, "DAY", "ZZZZ"),
       "Order refused: unknown symbol ZZZZ"},
      {"a close of no part",
       "close_symbol_position",
       {{"symbol", "AAPL"}, {"fraction", 0}},
       "Order refused: fraction must be greater than 0 (got 0)"},
      {"a close at a negative price",
       "close_symbol_position",
       {{"symbol", "AAPL"}, {"fraction", 1}, {"price", -1}},
       "Order refused: price must be greater than 0 (got -1)"},
      {"a close without a position code",
       "close_position",
       {{"positionCode", ""}, {"symbol", "AAPL"}},
       "Order refused: a position code is needed to close a position"},
      {"a close without a symbol",
       "close_position",
       {{"positionCode", "P1"}, {"symbol", ""}},
       "Order refused: a symbol is needed to close a position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = registry.call(ctx, c.command, c.args);
    // The test stops here if a call succeeds, because there is then no error to read on the next
    // line.
    ASSERT_FALSE(out) << out->text;
    EXPECT_EQ(out.error().text, c.error);
  }
  // Checked once after the whole loop: a refusal text alone would not prove that the order was
  // held back.
  EXPECT_TRUE(broker->placed.empty());
  EXPECT_TRUE(broker->closes.empty());

  // What the door lets through: on the tick and the lot, a sub-penny price on its tick; a price sent with a
  // market order is not passed on.
  for (const auto& args : {order("BUY", "LIMIT", 2000, 1.08, "GTC", "EUR/USD"),
                           order("BUY", "LIMIT", 100, 0.1251, "DAY", "PNNY"), order("SELL", "MARKET", 10, 187.5)}) {
    // These three go through the same command as the refused ones, so the checks are shown not to
    // be too strict. 0.1251 is exactly 1,251 steps of 0.0001, though in binary the division need
    // not come out whole.
    const auto out = registry.call(ctx, "place_order", args);
    ASSERT_TRUE(out) << out.error().text;
  }
  // The list was empty before the loop, so the indexes below follow the order of the three calls.
  ASSERT_EQ(broker->placed.size(), 3u);
  // The price reaches the broker as typed and is not rounded to cents.
  EXPECT_EQ(broker->placed[1].price, 0.1251);
  // The 187.5 sent with the market order is dropped on the way, and the order still goes out as a
  // MARKET one.
  EXPECT_EQ(broker->placed[2].price, std::nullopt);
  EXPECT_EQ(broker->placed[2].type, OrderType::market);
}

}  // namespace
}  // namespace ostrevan
