// The six trading commands against a scripted broker: what reaches the broker, the order of the checks and
// the error texts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "session/shell_state.hpp"
#include "gui/session/session_fakes.hpp"
#include "runtime/runtime.hpp"
#include "session/trading_commands.hpp"
#include "support/environment.hpp"

namespace ostrevan {
namespace {

using test::FakeBroker;
using test::instrument;
using test::position;

const bool debug_on = (ostrevan::test::set_env("OSTREVAN_DEBUG", "1"), true);

// What a close sends: a DAY order that closes, priced (LIMIT) or not (MARKET).
OrderTicket close_sent(std::string symbol, std::optional<std::string> instrument_id, OrderSide side, double quantity,
                       std::optional<double> price) {
  OrderTicket t;
  t.symbol = std::move(symbol);
  t.instrument_id = std::move(instrument_id);
  t.side = side;
  t.type = price ? OrderType::limit : OrderType::market;
  t.quantity = quantity;
  t.price = price;
  t.time_in_force = TimeInForce::day;
  t.position_effect = PositionEffect::closing;
  return t;
}

class TradingCommandsTest : public ::testing::Test {
 protected:
  void connect(AppState s = test::state_with_account("A")) {
    shell.app_state.set(std::move(s));
    shell.broker.set(broker);
  }
  PlaceOrderArgs order(std::string symbol, std::string side, std::optional<double> price = std::nullopt) {
    return PlaceOrderArgs{std::move(symbol), std::move(side), price ? "LIMIT" : "MARKET", 100, price, "DAY"};
  }

  ShellState shell;
  Runtime runtime{2, 4};
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  TradingCommands commands{shell, runtime};
};

TEST_F(TradingCommandsTest, PlaceOrderPassesTheSymbolAsReceivedWithInstrumentIdAndEffect) {
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL", "42"), instrument("MSFT")};
  s.positions = {position("AAPL", 100), position("MSFT", -100)};
  connect(s);

  struct Case {
    const char* symbol;
    const char* side;
    std::optional<std::string> instrument_id, effect;
  };
  const Case cases[] = {
      {"aapl", "SELL", "42", "CLOSING"},
      {"aapl", "BUY", "42", std::nullopt},
      {"msft", "SELL", std::nullopt, std::nullopt},
      {"msft", "BUY", std::nullopt, "CLOSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.side);
    broker->placed.clear();
    auto r = commands.place_order(order(c.symbol, c.side, 12.5));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Order placed");
    ASSERT_EQ(broker->placed.size(), 1u);
    const auto& call = broker->placed[0];
    EXPECT_EQ(call.symbol, c.symbol);
    EXPECT_EQ(to_text(call.side), c.side);
    EXPECT_EQ(call.type, OrderType::limit);
    EXPECT_EQ(call.price, 12.5);
    EXPECT_EQ(call.instrument_id, c.instrument_id);
    EXPECT_EQ(test::effect_of(call), c.effect);
  }
}

TEST_F(TradingCommandsTest, PlaceOrderWithoutStateOrBroker) {
  // A broker but no state: no position effect and no instrument id; the symbol is looked up through the
  // broker, so that an unknown one is refused.
  shell.broker.set(broker);
  broker->info_result = instrument("AAPL", "7");
  ASSERT_TRUE(commands.place_order(order("AAPL", "SELL")));
  EXPECT_EQ(broker->placed.at(0).instrument_id, std::nullopt);
  EXPECT_EQ(broker->placed.at(0).position_effect, std::nullopt);
  EXPECT_EQ(broker->infos, std::vector<std::string>{"AAPL"});

  broker->place_result = BrokerError::http("400 Bad Request: insufficient buying power");
  testing::internal::CaptureStderr();
  auto refused = commands.place_order(order("AAPL", "BUY"));
  const std::string refused_err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "HTTP error: 400 Bad Request: insufficient buying power");  // no prefix
  EXPECT_NE(refused_err.find("[order] FAILED: HTTP error: 400 Bad Request: insufficient buying power\n"),
            std::string::npos)
      << refused_err;

  broker->throw_in_place = true;
  auto crashed = commands.place_order(order("AAPL", "BUY"));
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().text.starts_with("Task join error: ")) << crashed.error().text;

  shell.broker.set(nullptr);
  testing::internal::CaptureStderr();
  auto r = commands.place_order(order("AAPL", "BUY", 150.0));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Not connected");
  EXPECT_NE(err.find("[order] place_order: symbol=AAPL side=BUY type=LIMIT qty=100 price=Some(150.0) tif=DAY\n"),
            std::string::npos)
      << err;
  // With IBKR settings, not connected: an IOC order is one TWS takes, so what is missing is the connection.
  Config ibkr;
  ibkr.broker.broker_type = BrokerType::ibkr;
  shell.config.set(ibkr);
  EXPECT_EQ(commands.place_order(PlaceOrderArgs{"AAPL", "BUY", "MARKET", 1, std::nullopt, "IOC"}).error().text,
            "Not connected");
  EXPECT_NE(err.find("[order] instrument_id=None position_effect=None\n"), std::string::npos) << err;
  // No broker was asked, so there is no broker answer to log.
  EXPECT_EQ(err.find("[order] FAILED"), std::string::npos) << err;
}

// The gates refuse before the broker is asked; an order that only reduces a position, the close commands
// and cancels always pass.
TEST_F(TradingCommandsTest, GatesRefuseBeforeTheBrokerAndLetEveryWayOutThrough) {
  Config config;
  config.safety.max_order_quantity = 1000;
  config.safety.daily_loss_limit = 500;
  shell.config.set(config);
  test::RecordingSink sink;
  TradingCommands gated{shell, runtime, &sink};
  AppState s = test::state_with_account("A");
  s.positions = {position("AAPL", 2000, "P1")};
  s.instruments = {instrument("AAPL")};
  AccountMetrics metrics;
  metrics.dayNetPl = -100;
  s.metrics = metrics;
  connect(s);

  const std::string too_many =
      "Order refused: quantity 5,000 is above the maximum of 1,000 (safety.max_order_quantity)";
  const std::string locked =
      "Daily loss limit reached: new opening orders are refused until the next trading day (A: P&L -600.00, "
      "limit 500.00)";
  struct Case {
    const char* name;
    const char* side;
    double quantity;
    double day_pnl;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"within every limit", "BUY", 10, -100, std::nullopt},
      {"too many shares", "BUY", 5000, -100, too_many},
      {"too many shares, but only reducing the position", "SELL", 1500, -100, std::nullopt},
      {"turning the position round opens with what is beyond it", "SELL", 5000, -100,
       "Order refused: quantity 3,000 is above the maximum of 1,000 (safety.max_order_quantity); 2,000 of the "
       "5,000 reduce the position"},
      {"the day's loss reaches the limit", "BUY", 10, -600, locked},
      {"locked: reducing still passes", "SELL", 1500, -600, std::nullopt},
      {"locked: the lockout is named before the size", "SELL", 5000, -600, locked},
      {"locked even after the P&L recovered", "BUY", 1, 250, locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto state = shell.app_state.lock();
      (*state)->metrics->dayNetPl = c.day_pnl;
    }
    // The fake broker never reports its orders: each case starts with none working.
    shell.working_orders.clear();
    broker->placed.clear();
    auto r = gated.place_order(PlaceOrderArgs{"aapl", c.side, "LIMIT", c.quantity, 10.0, "DAY"});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
      EXPECT_TRUE(broker->placed.empty());
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(broker->placed.size(), 1u);
    }
  }
  EXPECT_EQ(sink.count("loss-lockout"), 2u) << "unlocked at the first order, then locked";

  shell.working_orders.clear();
  broker->placed.clear();
  EXPECT_TRUE(gated.close_symbol_position("aapl", 1, std::nullopt));
  shell.working_orders.clear();  // the close above is still in flight: it would cover the position
  EXPECT_TRUE(gated.close_position("P1", "AAPL"));
  EXPECT_TRUE(gated.cancel_order("CH-1"));
  EXPECT_EQ(broker->placed.size(), 1u);
  EXPECT_EQ(broker->placed.at(0).quantity, 2000);

  // A broker but no state yet: the quantity limit still holds (the symbol is known through a look-up).
  shell.app_state.set(std::nullopt);
  broker->info_result = instrument("AAPL");
  broker->placed.clear();
  auto r = gated.place_order(PlaceOrderArgs{"aapl", "SELL", "LIMIT", 5000, 10.0, "DAY"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, too_many);
  EXPECT_TRUE(broker->placed.empty());
}

TEST_F(TradingCommandsTest, CloseSymbolPositionChecksAndOrder) {
  // No state: "Not connected" even with a broker.
  shell.broker.set(broker);
  auto r = commands.close_symbol_position("AAPL", 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Not connected");

  AppState s = test::state_with_account("A");
  s.positions = {position("SHORT", -10), position("FLAT", 0), position("NOQ", std::nullopt),
                 position(std::nullopt, 6, "POS-9")};
  s.instruments = {instrument("SHORT", "77")};
  connect(s);

  struct Case {
    const char* symbol;
    double fraction;
    std::optional<double> price;
    std::optional<std::string> error;
    OrderTicket sent;
  };
  const Case cases[] = {
      {"short", 0.5, std::nullopt, std::nullopt, close_sent("SHORT", "77", OrderSide::buy, 5, std::nullopt)},
      {"short", 0.5, 12.34, std::nullopt, close_sent("SHORT", "77", OrderSide::buy, 5, 12.34)},
      {"pos-9", 1.0, std::nullopt, std::nullopt, close_sent("POS-9", std::nullopt, OrderSide::sell, 6, std::nullopt)},
      {"msft", 1.0, std::nullopt, "No position found for msft", {}},
      {"flat", 0.5, std::nullopt, "Position for flat has zero quantity", {}},
      {"noq", 0.5, std::nullopt, "Position for noq has zero quantity", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    shell.working_orders.clear();  // each close as if the one before had been reported and filled
    broker->placed.clear();
    auto result = commands.close_symbol_position(c.symbol, c.fraction, c.price);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, *c.error);
      EXPECT_TRUE(broker->placed.empty());
      continue;
    }
    ASSERT_TRUE(result);
    ASSERT_EQ(broker->placed.size(), 1u);
    const auto& call = broker->placed[0];
    EXPECT_EQ(call.symbol, c.sent.symbol);
    EXPECT_EQ(call.side, c.sent.side);
    EXPECT_EQ(call.type, c.sent.type);
    EXPECT_EQ(call.quantity, c.sent.quantity);
    EXPECT_EQ(call.price, c.sent.price);
    EXPECT_EQ(call.time_in_force, c.sent.time_in_force);
    EXPECT_EQ(call.position_effect, c.sent.position_effect);
    EXPECT_EQ(call.instrument_id, c.sent.instrument_id);
  }

  // With a state but no broker, the position checks come first.
  shell.broker.set(nullptr);
  EXPECT_EQ(commands.close_symbol_position("msft", 1, std::nullopt).error().text, "No position found for msft");
  EXPECT_EQ(commands.close_symbol_position("short", 1, std::nullopt).error().text, "Not connected");
}

// A symbol the state does not list is looked up once per connection; one the broker does not know is refused.
TEST_F(TradingCommandsTest, ASymbolOutsideTheStateIsLookedUpOncePerConnection) {
  connect();
  broker->info_result = instrument("AAPL", "42");
  ASSERT_TRUE(commands.place_order(order("aapl", "BUY", 10.0)));
  ASSERT_TRUE(commands.place_order(order("AAPL", "SELL", 10.0)));
  EXPECT_EQ(broker->infos, std::vector<std::string>{"AAPL"});
  EXPECT_EQ(broker->placed.at(1).instrument_id, std::nullopt) << "the state lists no id";

  broker->info_result = BrokerError::http("HTTP 404 from /api/instruments/info: not found");
  auto unknown = commands.place_order(order("zzzz", "BUY", 10.0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "Order refused: unknown symbol zzzz");
  EXPECT_EQ(broker->placed.size(), 2u);
  (void)commands.place_order(order("zzzz", "BUY", 10.0));
  EXPECT_EQ(broker->infos.size(), 3u) << "a failed look-up is not kept";

  // Another connection asks again.
  auto other = std::make_shared<FakeBroker>();
  other->info_result = instrument("AAPL", "43");
  shell.broker.set(other);
  ASSERT_TRUE(commands.place_order(order("AAPL", "BUY", 10.0)));
  EXPECT_EQ(other->infos, std::vector<std::string>{"AAPL"});
  EXPECT_EQ(other->placed.at(0).symbol, "AAPL");
}

// A close sends the instrument's lot and tick: the size rounded up to whole lots (never beyond the position),
// a price computed from the quote rounded half up to the tick.
TEST_F(TradingCommandsTest, ClosesGoOutAtTheInstrumentsLotAndTick) {
  Instrument penny = instrument("PNNY");
  penny.priceIncrement = 0.0001;
  penny.precision = 4;
  Instrument fx = instrument("EUR/USD");
  fx.quantityIncrement = 1000;
  fx.precision = 5;
  AppState s = test::state_with_account("A");
  s.instruments = {penny, fx, instrument("AAPL")};
  s.positions = {position("PNNY", 10000), position("EUR/USD", -3000), position("AAPL", 7), position("ODD", 2500)};
  connect(s);
  Instrument odd = instrument("ODD");
  odd.lotSize = 1000;
  broker->info_result = odd;  // not in the state: looked up

  struct Case {
    const char* symbol;
    double fraction;
    std::optional<double> price;
    double quantity;
    std::optional<double> sent_price;
  };
  const Case cases[] = {
      {"PNNY", 1.0, 0.12345, 10000, 0.1235},
      {"PNNY", 0.5, 0.1251, 5000, 0.1251},
      {"AAPL", 0.5, 187.125, 4, 187.13},  // nothing said: cents
      {"EUR/USD", 0.5, std::nullopt, 2000, std::nullopt},
      {"EUR/USD", 0.1, 1.084554, 1000, 1.08455},
      {"EUR/USD", 1.0, std::nullopt, 3000, std::nullopt},
      {"ODD", 0.5, std::nullopt, 2000, std::nullopt},
      {"ODD", 0.9, std::nullopt, 2500, std::nullopt},  // three lots would be more than the position
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + std::to_string(c.fraction));
    broker->placed.clear();
    shell.working_orders.clear();  // each case closes the position as it stands, not what is left of it
    ASSERT_TRUE(commands.close_symbol_position(c.symbol, c.fraction, c.price));
    ASSERT_EQ(broker->placed.size(), 1u);
    EXPECT_EQ(broker->placed[0].quantity, c.quantity);
    EXPECT_EQ(broker->placed[0].price, c.sent_price);
  }
  // A price that rounds to nothing at the tick never goes out as a limit of 0.
  broker->placed.clear();
  shell.working_orders.clear();
  auto zero = commands.close_symbol_position("AAPL", 1.0, 0.004);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text,
            "Order refused: the close price rounds to 0.00 at the tick 0.01; a price must be greater than 0");
  EXPECT_TRUE(broker->placed.empty());
}

// With the quote-age gate on, every priced order needs a live quote; a market order and a market close
// always go, so a trader can get out with a dead feed.
TEST_F(TradingCommandsTest, PricedOrdersNeedALiveQuote) {
  Config config;
  config.safety.max_quote_age_s = 5;
  shell.config.set(config);
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL"), instrument("TSLA"), instrument("SPY")};
  s.positions = {position("AAPL", 100)};
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const char* symbol : {"AAPL", "TSLA", "SPY"}) {
    PriceQuote q;
    q.symbol = symbol;
    q.bid = 10;
    q.ask = 10.01;
    s.prices[symbol] = q;
  }
  s.prices["TSLA"].timestamp = now_ms - 60000;  // the platform's own time: a minute ago
  s.prices["SPY"].delayed = true;
  connect(s);
  shell.quote_clock.forget_all();
  for (const char* symbol : {"TSLA", "SPY"}) shell.quote_clock.received(symbol);

  struct Case {
    const char* name;
    std::function<TradingCommands::CommandResult<std::string>()> call;
    std::optional<std::string> refusal;  // a prefix
  };
  const Case cases[] = {
      {"a limit order on a quote of an earlier connection",
       [&] { return commands.place_order(order("AAPL", "BUY", 10.0)); },
       "Order refused: no live quote for AAPL (safety.max_quote_age_s)"},
      {"a priced close on it", [&] { return commands.close_symbol_position("AAPL", 1, 9.95); },
       "Order refused: no live quote for AAPL (safety.max_quote_age_s)"},
      {"a limit order on a quote the platform stamped a minute ago",
       [&] { return commands.place_order(order("TSLA", "BUY", 10.0)); }, "Order refused: the quote for TSLA is 60."},
      {"delayed data", [&] { return commands.place_order(order("SPY", "SELL", 10.0)); },
       "Order refused: the quote for SPY is delayed (safety.max_quote_age_s)"},
      {"a market order", [&] { return commands.place_order(order("TSLA", "BUY")); }, std::nullopt},
      {"a market close", [&] { return commands.close_symbol_position("AAPL", 1, std::nullopt); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker->placed.clear();
    auto r = c.call();
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind(*c.refusal, 0), 0u) << r.error().text;
      EXPECT_TRUE(broker->placed.empty());
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(broker->placed.size(), 1u);
    }
  }
  // A quote that arrives now is live.
  shell.quote_clock.received("AAPL");
  EXPECT_TRUE(commands.place_order(order("AAPL", "BUY", 10.0)));
}

Order working_order(std::string chain, std::string side, double quantity, std::string status = "WORKING",
                    double filled = 0) {
  Order o = test::order(std::move(chain), "A");
  o.instrument = "AAPL";
  o.side = std::move(side);
  o.quantity = quantity;
  o.filledQuantity = filled;
  o.remainingQuantity = quantity - filled;
  o.status = std::move(status);
  return o;
}

// A close sizes from what the working closes leave of the position, and sends nothing when they cover it
// all; an order reduces only for that rest.
TEST_F(TradingCommandsTest, ClosesAndGatesCountTheOrdersAlreadyClosing) {
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL")};
  s.positions = {position("AAPL", 100)};
  connect(s);
  // A positions update, as the pump applies it: the fills it moved by are in the position now.
  shell.working_orders.positions_arrived("A", s.positions);
  auto set_position = [&](double q) {
    (*shell.app_state.lock())->positions = {position("AAPL", q)};
    shell.working_orders.positions_arrived("A", {position("AAPL", q)});
  };

  // The first close goes out whole; the fake broker does not report it, so it stays in flight.
  ASSERT_TRUE(commands.close_symbol_position("aapl", 1, std::nullopt));
  struct Step {
    const char* name;
    std::vector<Order> reports;
    double position;
    double fraction;
    std::optional<std::string> error;
    double sent = 0;
  };
  const Step steps[] = {
      {"a second close while the first is in flight",
       {},
       100,
       1,
       "Already closing 100 AAPL: an order sent is not reported yet"},
      {"the first reported working, named by its id",
       {working_order("C-7", "SELL", 100)},
       100,
       0.5,
       "Already closing 100 AAPL: order C-7 is working"},
      {"partly filled: what remains still covers the position",
       {working_order("C-7", "SELL", 100, "WORKING", 40)},
       60,
       1,
       "Already closing 60 AAPL: order C-7 is working"},
      {"cancelled: the half close sizes from the position again",
       {working_order("C-7", "SELL", 100, "CANCELLED", 40)},
       60,
       0.5,
       std::nullopt,
       30},
      {"with the last close (30) in flight and 20 of another working, the half close takes half of the 10 left",
       {working_order("C-8", "SELL", 20)},
       60,
       0.5,
       std::nullopt,
       5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    shell.working_orders.apply_orders("A", step.reports);
    set_position(step.position);
    broker->placed.clear();
    auto r = commands.close_symbol_position("aapl", step.fraction, std::nullopt);
    if (step.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *step.error);
      EXPECT_TRUE(broker->placed.empty());
    } else {
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_EQ(broker->placed.size(), 1u);
      EXPECT_EQ(broker->placed[0].side, OrderSide::sell);
      EXPECT_EQ(broker->placed[0].quantity, step.sent);
    }
  }

  // Position 60; C-8 (20) and the last close (20) work on it: a SELL of 50 reduces by 20 and opens 30, so
  // it is no close and meets the quantity limit with those 30.
  shell.working_orders.clear();
  shell.working_orders.apply_orders("A", {working_order("C-8", "SELL", 20), working_order("C-9", "SELL", 20)});
  Config config;
  config.safety.max_order_quantity = 25;
  shell.config.set(config);
  broker->placed.clear();
  auto over = commands.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 50, 10.0, "DAY"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text,
            "Order refused: quantity 30 is above the maximum of 25 (safety.max_order_quantity); 20 of the 50 "
            "reduce the position");
  auto within = commands.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 20, 10.0, "DAY"});
  ASSERT_TRUE(within) << within.error().text;
  EXPECT_EQ(broker->placed.at(0).position_effect, PositionEffect::closing);
  auto beyond = commands.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 20, 10.0, "DAY"});
  ASSERT_TRUE(beyond) << beyond.error().text;
  EXPECT_EQ(broker->placed.at(1).position_effect, std::nullopt) << "the position is covered: this one opens";
}

// Two positions of one symbol (a stock and an option of it, as TWS lists them): a close trades the
// position's own contract, an order is judged against the position of its own contract.
TEST_F(TradingCommandsTest, ClosesAndOrdersNameTheirContractNotTheSymbol) {
  AppState s = test::state_with_account("A");
  Position option = position("AAPL", 3, "555001");
  option.positionKey->instrumentId = "555001";
  Position stock = position("AAPL", 100, "265598");
  stock.positionKey->instrumentId = "265598";
  s.positions = {option, stock};  // the option first: the first position of the symbol is the wrong one
  s.instruments = {instrument("AAPL", "265598")};
  connect(s);

  struct Case {
    const char* named;
    std::optional<std::string> error;
    double quantity = 0;
    std::optional<std::string> instrument_id{};
  };
  const Case cases[] = {
      {"555001", std::nullopt, 3, "555001"},
      {"265598", std::nullopt, 100, "265598"},
      {"aapl", "Several positions of aapl hold different contracts: close one from its row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    broker->placed.clear();
    auto r = commands.close_symbol_position(c.named, 1, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
      EXPECT_TRUE(broker->placed.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(broker->placed.size(), 1u);
    EXPECT_EQ(broker->placed[0].symbol, "AAPL") << "the position's symbol, not the code it was named by";
    EXPECT_EQ(broker->placed[0].side, OrderSide::sell);
    EXPECT_EQ(broker->placed[0].quantity, c.quantity);
    EXPECT_EQ(broker->placed[0].instrument_id, c.instrument_id);
  }

  // The option's close, still in flight, covers nothing of the stock; and a stock order is judged against
  // the stock position (100), not against the option's 3.
  shell.working_orders.clear();
  ASSERT_TRUE(commands.close_symbol_position("555001", 1, std::nullopt));
  Config config;
  config.safety.max_order_quantity = 50;
  shell.config.set(config);
  broker->placed.clear();
  auto r = commands.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 100, 10.0, "DAY"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(broker->placed.at(0).instrument_id, "265598");
  EXPECT_EQ(broker->placed.at(0).position_effect, PositionEffect::closing);
}

// An option listed under its underlying's symbol is priced and checked only from a quote of its own: the
// underlying's says nothing of its price. Without one a priced close is refused and a market close goes; with
// one the price goes out at the option's own tick.
TEST_F(TradingCommandsTest, AContractListedUnderItsUnderlyingIsPricedFromItsOwnQuote) {
  AppState s = test::state_with_account("A");
  Position option = position("AAPL", 3, "555001");
  option.positionKey->instrumentId = "555001";
  option.localSymbol = "AAPL  261218C00200000";
  s.positions = {option};
  s.prices["AAPL"] = PriceQuote{"AAPL", 187.0, 187.02, 187.01, std::nullopt, std::nullopt};
  connect(s);
  Instrument contract = instrument("AAPL", "555001");
  contract.priceIncrement = 0.05;
  broker->info_result = contract;

  auto priced = commands.close_symbol_position("555001", 1, 186.95);
  ASSERT_FALSE(priced);
  EXPECT_EQ(priced.error().text,
            "Order refused: no quote for AAPL  261218C00200000 itself, so a price for its close "
            "cannot be checked; close it at market instead");
  EXPECT_TRUE(broker->placed.empty());
  ASSERT_TRUE(commands.close_symbol_position("555001", 1, std::nullopt));
  ASSERT_EQ(broker->placed.size(), 1u);
  EXPECT_EQ(broker->placed[0].type, OrderType::market);

  // Its own quote, young enough for the gate: the close goes at the option's tick (4.87 -> 4.85).
  shell.working_orders.clear();
  broker->placed.clear();
  Config config;
  config.safety.max_quote_age_s = 5;
  shell.config.set(config);
  {
    auto state = shell.app_state.lock();
    (*state)->prices["AAPL  261218C00200000"] =
        PriceQuote{"AAPL  261218C00200000", 4.85, 4.9, 4.87, std::nullopt, std::nullopt};
  }
  auto stale = commands.close_symbol_position("555001", 1, 4.87);
  ASSERT_FALSE(stale) << "its quote never arrived on this connection";
  EXPECT_EQ(stale.error().text, "Order refused: no live quote for AAPL  261218C00200000 (safety.max_quote_age_s)");
  shell.quote_clock.received("AAPL  261218C00200000");
  auto r = commands.close_symbol_position("555001", 1, 4.87);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(broker->placed.size(), 1u);
  EXPECT_EQ(broker->placed[0].price, 4.85);
  EXPECT_EQ(broker->placed[0].instrument_id, "555001");
  // On TWS the page's next subscription leaves that quote fresh: the contract streams whatever the page asks,
  // while the symbols the page no longer asks for stop.
  broker->name = "ibkr";
  shell.quote_clock.received("AAPL");
  ASSERT_TRUE(commands.subscribe_quotes({"MSFT"}));
  const PriceQuote any{"X", 1.0, 1.0, 1.0, std::nullopt, std::nullopt};
  EXPECT_TRUE(shell.quote_clock.age_s("AAPL  261218C00200000", &any).has_value());
  EXPECT_FALSE(shell.quote_clock.age_s("AAPL", &any).has_value());
}

// Whether the command's order came to wait in the queue (not when the command ended without sending).
template <class Result>
bool queued(const OutboundPacer& pacer, std::future<Result>& command) {
  while (pacer.view().orders.empty()) {
    if (command.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      auto r = command.get();
      ADD_FAILURE() << "the command ended without queueing: " << (r ? *r : r.error().text);
      return false;
    }
  }
  return true;
}

// An order that has to wait in the outbound queue is judged again as it leaves: what changed meanwhile
// can stop it there, and nothing reaches the broker.
TEST_F(TradingCommandsTest, AWaitingOrderIsJudgedAgainWhereItLeaves) {
  Config config;
  config.safety.max_order_quantity = 50;
  config.safety.daily_loss_limit = 500;
  shell.config.set(config);
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL"), instrument("MSFT")};
  AccountMetrics metrics;
  metrics.dayNetPl = -100;
  s.metrics = metrics;

  struct Case {
    const char* name;
    std::function<TradingCommands::CommandResult<std::string>()> send;
    std::function<void()> meanwhile;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a close, while another close of 60 came to work",
       [&] { return commands.close_symbol_position("AAPL", 1, std::nullopt); },
       [&] { shell.working_orders.apply_orders("A", {working_order("C-7", "SELL", 60)}); },
       "Already closing 60 AAPL: order C-7 is working"},
      {"a reducing sell, while the position was sold elsewhere",
       [&] {
         return commands.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 100, 10.0, "DAY"});
       },
       [&] { (*shell.app_state.lock())->positions.clear(); },
       "Order refused: quantity 100 is above the maximum of 50 (safety.max_order_quantity)"},
      {"a close that still holds goes", [&] { return commands.close_symbol_position("AAPL", 1, std::nullopt); }, [] {},
       std::nullopt},
      {"a buy, while the day's loss reached the limit",
       [&] {
         return commands.place_order(PlaceOrderArgs{"AAPL", "BUY", "LIMIT", 10, 10.0, "DAY"});
       },
       [&] { (*shell.app_state.lock())->metrics->dayNetPl = -600; },
       "Daily loss limit reached: new opening orders are refused until the next trading day (A: P&L -600.00, "
       "limit 500.00)"},  // last: the lockout holds for the rest of the day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.positions = {position("AAPL", 100)};
    connect(s);
    shell.working_orders.clear();
    // One request per hour, and this hour's is taken: the next order waits.
    auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, std::chrono::hours(1), 0});
    broker->pacer = pacer;
    ASSERT_TRUE(commands.place_order(PlaceOrderArgs{"MSFT", "BUY", "MARKET", 1, std::nullopt, "DAY"}));
    broker->placed.clear();

    auto result = std::async(std::launch::async, c.send);
    ASSERT_TRUE(queued(*pacer, result));
    c.meanwhile();
    pacer->release_due(std::chrono::steady_clock::now() + std::chrono::hours(2));
    auto r = result.get();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(broker->placed.size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, *c.error);
    EXPECT_TRUE(broker->placed.empty());
    for (const char* side : {"BUY", "SELL"}) {
      EXPECT_EQ(shell.working_orders.cover("A", ContractRef{"AAPL", std::nullopt}, side).in_flight, 0u)
          << "a refused order is no longer in flight";
    }
  }
}

TEST_F(TradingCommandsTest, CancelChecksTheConnectionBeforeTheAccount) {
  struct Case {
    const char* name;
    bool broker;
    std::optional<AppState> state;
    std::string error;
  };
  AppState no_account;
  const Case cases[] = {
      {"nothing", false, std::nullopt, "Not connected"},
      {"state without broker", false, test::state_with_account("A"), "Not connected"},
      {"broker without state", true, std::nullopt, "No account ID available"},
      {"broker, state without account", true, no_account, "No account ID available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.broker.set(c.broker ? broker : nullptr);
    shell.app_state.set(c.state);
    auto r = commands.cancel_order("CH-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(broker->cancels.empty());

  connect();
  auto r = commands.cancel_order("CH-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Order cancelled");
  EXPECT_EQ(broker->cancels.at(0), (std::pair<std::string, std::string>{"A", "CH-1"}));
}

// The ways out ask for every order or position one by one: one refusal stops none of the others, and the
// result says which went and which failed with the broker's own text.
TEST_F(TradingCommandsTest, WaysOutCancelEveryWorkingOrderOfTheAccountOrOfOneSymbol) {
  for (auto run :
       {+[](TradingCommands& c) { return c.cancel_all(); }, +[](TradingCommands& c) { return c.flatten_all(); },
        +[](TradingCommands& c) { return c.cancel_symbol("AAPL"); }}) {
    auto r = run(commands);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not connected");
  }

  AppState s = test::state_with_account("A");
  auto msft = working_order("C-2", "BUY", 10);
  msft.instrument = "MSFT";
  auto other_account = working_order("C-4", "SELL", 5);
  other_account.account = "B";
  s.orders = {working_order("C-1", "SELL", 100), msft, working_order("C-3", "SELL", 100, "FILLED", 100), other_account,
              working_order("C-1", "SELL", 100)};
  connect(s);
  broker->cancel_results["C-2"] = BrokerError::http("409 Conflict: order is already filled");

  auto all = commands.cancel_all();
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(broker->cancels, (std::vector<std::pair<std::string, std::string>>{{"A", "C-1"}, {"A", "C-2"}}))
      << "final orders, another account's and a repeated chain are not cancelled";
  EXPECT_EQ(all->text,
            "Cancel sent for 1 of 2 orders; failed: C-2 MSFT: HTTP error: 409 Conflict: order is already filled");
  EXPECT_EQ(
      to_json_text(*all),
      R"({"text":"Cancel sent for 1 of 2 orders; failed: C-2 MSFT: HTTP error: 409 Conflict: order is already filled",)"
      R"("sent":[{"id":"C-1","symbol":"AAPL"}],"skipped":[],)"
      R"("failed":[{"id":"C-2","symbol":"MSFT","error":"HTTP error: 409 Conflict: order is already filled"}]})");

  struct Case {
    const char* symbol;
    std::vector<std::string> cancelled;
    std::string text;
  };
  const Case cases[] = {
      {"aapl", {"C-1"}, "Cancel sent for 1 order"},
      {"TSLA", {}, "No working TSLA orders to cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    broker->cancels.clear();
    auto r = commands.cancel_symbol(c.symbol);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->text, c.text);
    std::vector<std::string> sent;
    for (const auto& [account, chain] : broker->cancels) sent.push_back(chain);
    EXPECT_EQ(sent, c.cancelled);
  }
  EXPECT_EQ(commands.cancel_symbol(" ").error().text, "Order refused: a symbol is needed to cancel its orders");

  (*shell.app_state.lock())->orders.clear();
  EXPECT_EQ(commands.cancel_all()->text, "No working orders to cancel");
}

// Orders that wait in the outbound queue when the trader cancels their symbol or everything are taken out of
// the queue then, before the broker's cancels go: none of them reaches the broker afterwards.
TEST_F(TradingCommandsTest, WaysOutTakeTheWaitingOrdersOutOfTheOutboundQueue) {
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL"), instrument("MSFT")};
  s.orders = {working_order("C-1", "SELL", 100)};
  connect(s);
  // One request per hour, and this hour's is taken: the next orders wait.
  auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, std::chrono::hours(1), 0});
  broker->pacer = pacer;
  shell.outbound.set(pacer);
  ASSERT_TRUE(commands.place_order(PlaceOrderArgs{"MSFT", "BUY", "MARKET", 1, std::nullopt, "DAY"}));
  broker->placed.clear();
  std::future<TradingCommands::CommandResult<std::string>> msft, aapl, late;
  // However the test ends, no order is left waiting for its turn.
  struct ShutDown {
    OutboundPacer& pacer;
    ~ShutDown() { pacer.shut_down(); }
  } shut_down{*pacer};
  msft = std::async(std::launch::async, [&] {
    return commands.place_order(PlaceOrderArgs{"MSFT", "BUY", "LIMIT", 5, 10.0, "DAY"});
  });
  ASSERT_TRUE(queued(*pacer, msft));
  aapl = std::async(std::launch::async, [&] {
    return commands.place_order(PlaceOrderArgs{"AAPL", "BUY", "LIMIT", 7, 10.0, "DAY"});
  });
  while (pacer->view().orders.size() < 2) {
    ASSERT_NE(aapl.wait_for(std::chrono::milliseconds(1)), std::future_status::ready) << "the AAPL order did not wait";
  }

  struct Case {
    const char* name;
    std::function<TradingCommands::CommandResult<WayOutResult>()> run;
    std::future<TradingCommands::CommandResult<std::string>>* taken;
    std::string text;
  };
  const Case cases[] = {
      {"cancel_symbol leaves another symbol's waiting order", [&] { return commands.cancel_symbol("aapl"); }, &aapl,
       "Cancel sent for 1 order; 1 queued order taken out of the outbound queue"},
      {"cancel_all", [&] { return commands.cancel_all(); }, &msft,
       "Cancel sent for 1 order; 1 queued order taken out of the outbound queue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker->cancels.clear();
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(broker->cancels, (std::vector<std::pair<std::string, std::string>>{{"A", "C-1"}}));
    ASSERT_EQ(c.taken->wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the order still waits";
    auto placed = c.taken->get();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text, "Order cancelled before it was sent");
  }
  EXPECT_TRUE(pacer->view().orders.empty());
  pacer->release_due(std::chrono::steady_clock::now() + std::chrono::hours(2));
  EXPECT_TRUE(broker->placed.empty()) << "nothing left the queue after the ways out";

  // With only queued orders, the way out says what it took out rather than that nothing was working.
  (*shell.app_state.lock())->orders.clear();
  late = std::async(std::launch::async, [&] {
    return commands.place_order(PlaceOrderArgs{"MSFT", "SELL", "LIMIT", 3, 11.0, "DAY"});
  });
  ASSERT_TRUE(queued(*pacer, late));
  auto r = commands.cancel_all();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->text, "1 queued order taken out of the outbound queue");
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the order still waits";
  EXPECT_FALSE(late.get());
  EXPECT_EQ(commands.cancel_all()->text, "No working orders to cancel");
}

// Flatten closes every position at market through the close's own checks: a position that working closes
// already cover is left alone, and pressing it again never closes a position twice. The gates let it through.
TEST_F(TradingCommandsTest, FlattenClosesEveryPositionOnceWhateverTheGates) {
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("AAPL"), instrument("MSFT"), instrument("IBM")};
  s.positions = {position("AAPL", 100, "P1"), position("MSFT", -50, "P2"), position("ZERO", 0, "P3"),
                 position("IBM", 10, "P4")};
  connect(s);
  auto ibm_close = working_order("C-9", "SELL", 10);
  ibm_close.instrument = "IBM";
  shell.working_orders.apply_orders("A", {ibm_close});
  broker->place_results["MSFT"] = BrokerError::http("400 Bad Request: market closed");
  Config config;
  config.safety.max_order_quantity = 1;
  config.safety.daily_loss_limit = 1;
  config.safety.max_quote_age_s = 1;
  shell.config.set(config);

  auto first = commands.flatten_all();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->text,
            "Close sent for 1 of 3 positions; already closing: IBM; failed: P2 MSFT: HTTP error: 400 Bad Request: "
            "market closed");
  ASSERT_EQ(broker->placed.size(), 2u);
  EXPECT_EQ(broker->placed[0].symbol, "AAPL");
  EXPECT_EQ(broker->placed[0].side, OrderSide::sell);
  EXPECT_EQ(broker->placed[0].quantity, 100);
  EXPECT_EQ(broker->placed[0].type, OrderType::market);
  EXPECT_EQ(broker->placed[0].position_effect, PositionEffect::closing);
  EXPECT_EQ(broker->placed[1].side, OrderSide::buy);
  EXPECT_EQ(broker->placed[1].quantity, 50);

  // The AAPL close is accepted and not reported yet: a second press leaves it alone and tries MSFT again.
  broker->placed.clear();
  auto second = commands.flatten_all();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text,
            "Close sent for 0 of 3 positions; already closing: AAPL, IBM; failed: P2 MSFT: HTTP error: 400 Bad "
            "Request: market closed");
  ASSERT_EQ(broker->placed.size(), 1u);
  EXPECT_EQ(broker->placed[0].symbol, "MSFT");
  ASSERT_EQ(second->skipped.size(), 2u);
  EXPECT_EQ(second->skipped[0].text, "Already closing 100 AAPL: an order sent is not reported yet");

  (*shell.app_state.lock())->positions = {position("ZERO", 0, "P3")};
  EXPECT_EQ(commands.flatten_all()->text, "No positions to close");
}

TEST_F(TradingCommandsTest, ClosePositionAndSubscribePassThrough) {
  EXPECT_EQ(commands.close_position("P1", "AAPL").error().text, "Not connected");
  EXPECT_EQ(commands.subscribe_quotes({"AAPL"}).error().text, "Not connected");
  AppState s = test::state_with_account("A");
  s.positions = {position("AAPL", 100, "P1")};
  connect(s);
  EXPECT_EQ(*commands.close_position("P1", "aapl"), "Position closed");
  EXPECT_EQ(broker->closes.at(0), (std::pair<std::string, std::string>{"P1", "aapl"}));
  broker->close_result = BrokerError::config("closing positions is not supported");
  shell.working_orders.clear();
  EXPECT_EQ(commands.close_position("P1", "aapl").error().text, "config error: closing positions is not supported");
}

// A close by position code names a position of the state and never goes out again over a close already
// working or in flight on it; while it waits for its report, a close by symbol sees it too.
TEST_F(TradingCommandsTest, ClosePositionChecksThePositionAndWhatAlreadyClosesIt) {
  AppState s = test::state_with_account("A");
  s.positions = {position("AAPL", 100, "P1"), position("MSFT", 0, "P2"), position("TSLA", 80, "P3")};
  connect(s);
  Order tsla_close = working_order("C-8", "SELL", 30);
  tsla_close.instrument = "TSLA";
  struct Case {
    const char* name;
    std::vector<Order> working;
    std::function<TradingCommands::CommandResult<std::string>()> call;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"an unknown code", {}, [&] { return commands.close_position("P9", "AAPL"); }, "No position found for P9"},
      {"a flat position",
       {},
       [&] { return commands.close_position("P2", "MSFT"); },
       "Position for P2 has zero quantity"},
      {"the first close goes", {}, [&] { return commands.close_position("P1", "AAPL"); }, std::nullopt},
      {"accepted, not reported: a second one does not go",
       {},
       [&] { return commands.close_position("P1", "AAPL"); },
       "Already closing 100 AAPL: an order sent is not reported yet"},
      {"nor a close by symbol",
       {},
       [&] { return commands.close_symbol_position("AAPL", 1, std::nullopt); },
       "Already closing 100 AAPL: an order sent is not reported yet"},
      {"its report arrives: the close stays counted, named by its id",
       {working_order("C-7", "SELL", 100)},
       [&] { return commands.close_position("P1", "AAPL"); },
       "Already closing 100 AAPL: order C-7 is working"},
      // The broker closes all of it: once the working close fills, the account would hold the other side.
      {"a working close covers part of it: the whole close does not go",
       {tsla_close},
       [&] { return commands.close_position("P3", "TSLA"); },
       "Already closing 30 TSLA: order C-8 is working; close the other 50 with a close of TSLA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.working_orders.apply_orders("A", c.working);
    broker->closes.clear();
    broker->placed.clear();
    auto r = c.call();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
      EXPECT_TRUE(broker->closes.empty());
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(broker->closes.size(), 1u);
    }
    EXPECT_TRUE(broker->placed.empty());
  }
}

TEST_F(TradingCommandsTest, SubscribePassesThrough) {
  connect();

  ASSERT_TRUE(commands.subscribe_quotes({"aapl", "aapl"}));
  ASSERT_TRUE(commands.subscribe_quotes({}));
  EXPECT_EQ(broker->subscriptions, (std::vector<std::vector<std::string>>{{"aapl", "aapl"}, {}}));
  broker->subscribe_result = BrokerError::http("500");
  EXPECT_EQ(commands.subscribe_quotes({"X"}).error().text, "Subscribe failed: HTTP error: 500");
}

TEST_F(TradingCommandsTest, SearchFallsBackFromLocalToSuggestionsToInstrumentDetails) {
  Instrument htb = instrument("AP", "1");
  htb.description = "Ap Corp";
  htb.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}};
  AppState s = test::state_with_account("A");
  s.instruments = {instrument("APX"), htb};
  connect(s);

  auto local = commands.search_symbol("ap");
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->symbol, "AP");
  EXPECT_EQ((*local)->description, "Ap Corp");
  EXPECT_EQ((*local)->borrow_status, "HTB");
  EXPECT_TRUE(broker->searches.empty());

  // Not local: the suggestion whose symbol matches, else the first; no borrow mark.
  broker->search_result = std::vector<SymbolMatch>{{"9", "MSFTX", "Other", {}}, {"8", "MSFT", "Microsoft", {}}};
  auto suggested = commands.search_symbol("msft");
  ASSERT_TRUE(suggested && *suggested);
  EXPECT_EQ((*suggested)->symbol, "MSFT");
  EXPECT_EQ((*suggested)->borrow_status, std::nullopt);
  EXPECT_EQ(broker->searches.back(), "MSFT");

  // Suggestions fail or are empty: instrument details, with the borrow mark.
  Instrument etb = instrument("QQQ");
  etb.additionalFields = std::map<std::string, std::string>{{"IS_EASY_TO_BORROW", "true"}};
  broker->info_result = etb;
  for (auto suggestions : {BrokerResult<std::vector<SymbolMatch>>(BrokerError::http("500")),
                           BrokerResult<std::vector<SymbolMatch>>(std::vector<SymbolMatch>{})}) {
    broker->search_result = suggestions;
    auto info = commands.search_symbol("qqq");
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->symbol, "QQQ");
    EXPECT_EQ((*info)->description, "");
    EXPECT_EQ((*info)->borrow_status, "ETB");
    EXPECT_EQ(broker->infos.back(), "QQQ");
  }

  // Both fail: a null result, not an error.
  broker->info_result = BrokerError::http("404 Not Found");
  auto none = commands.search_symbol("zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  shell.broker.set(nullptr);
  EXPECT_EQ(commands.search_symbol("zzz").error().text, "Not connected");
  EXPECT_TRUE(*commands.search_symbol("apx"));  // local hits need no broker
}

}  // namespace
}  // namespace ostrevan
