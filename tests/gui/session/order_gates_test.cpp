// The order gates' rules on hand-made states: which orders only reduce a position, the price an order is
// valued at, the fat-finger refusals and their texts, the day P&L the lockout uses.

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "gui/session/session_fakes.hpp"
#include "session/order_gates.hpp"

namespace ostrevan {
namespace {

// Each side of the quote is set on its own, so a case can leave out the bid, the ask or the last
// price and drive the gates into their fallback.
PriceQuote quote(std::string symbol, std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
  PriceQuote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  q.ask = ask;
  q.last = last;
  return q;
}

// Long 100 AAPL, short 50 MSFT; AAPL quoted 100 / 101 (last 100.5); buying power 160,000.
AppState book() {
  // Every call builds a fresh state, so a test can change its copy, such as the currency or the
  // metrics, without touching the other cases.
  AppState s = test::state_with_account("A");
  s.current_account->currency = "USD";
  // ZERO is a position that is listed but flat. It shows that an entry in the list is not enough
  // for an order to count as reducing.
  s.positions = {test::position("AAPL", 100), test::position("MSFT", -50), test::position("ZERO", 0)};
  s.prices["AAPL"] = quote("AAPL", 100, 101, 100.5);
  // LAST has neither bid nor ask, so only the last price can value an order of it.
  s.prices["LAST"] = quote("LAST", std::nullopt, std::nullopt, 20);
  // NONE has a bid of 0 and nothing else. The zero must be treated as missing, or a market sell
  // would be valued at nothing and pass a value limit.
  s.prices["NONE"] = quote("NONE", 0, std::nullopt, std::nullopt);
  AccountMetrics m;
  // The round figure keeps the sums short: a limit of 25% comes to 40,000.
  m.stockBuyingPower = 160000;
  s.metrics = m;
  return s;
}

// An order of `symbol`, upper-case as the state keys it; `side` is "BUY" or "SELL".
GatedOrder typed(const std::string& symbol, const std::string& side, OrderType type, double quantity,
                 std::optional<double> price) {
  // The side is dereferenced without a check, so only a text that parses may be passed in. The
  // symbol is copied to `upper_symbol` as it stands; nothing here changes its case.
  GatedOrder g;
  g.ticket.symbol = symbol;
  g.ticket.side = *order_side_from(side);
  g.ticket.type = type;
  g.ticket.quantity = quantity;
  g.ticket.price = price;
  g.upper_symbol = symbol;
  return g;
}

// Priced orders are LIMIT orders, the others MARKET ones.
GatedOrder order(std::string symbol, std::string side, double quantity, std::optional<double> price = std::nullopt) {
  // The presence of a price picks the type. The two mixed forms, a MARKET order with a price and a
  // LIMIT order without one, have to be made with `typed`.
  return typed(symbol, side, price ? OrderType::limit : OrderType::market, quantity, price);
}

// Takes the order by value and hands back the changed copy, so it can wrap `order(...)` inside a
// case table. With a multiplier of 100, a buy of 4 at the ask of 101 is worth 4 x 101 x 100 =
// 40,400.
GatedOrder contract(GatedOrder o, double multiplier, std::string currency) {
  o.multiplier = multiplier;
  o.currency = std::move(currency);
  return o;
}

// A reducing order must be on the opposite side of a position and no larger than it. For the long
// 100 the edge lies between SELL 100 and SELL 101, for the short 50 between BUY 50 and BUY 51.
TEST(OrderGates, OnlyAnOrderWithinThePositionOnTheOtherSideReducesIt) {
  struct Case {
    GatedOrder order;
    bool reduces;
  };
  const Case cases[] = {
      {order("AAPL", "SELL", 100), true},  {order("AAPL", "SELL", 40), true},
      {order("AAPL", "SELL", 101), false},  // turns the position round: opens one short
      {order("AAPL", "BUY", 10), false},   {order("MSFT", "BUY", 50), true},
      {order("MSFT", "BUY", 51), false},   {order("MSFT", "SELL", 1), false},
      {order("ZERO", "SELL", 1), false},   {order("TSLA", "SELL", 1), false},
  };
  // One state serves all the cases, so each answer depends on the order alone and not on the
  // orders before it.
  const AppState s = book();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.upper_symbol + " " + std::string(to_text(c.order.ticket.side)) + " " +
                 std::to_string(c.order.ticket.quantity));
    EXPECT_EQ(reduces_position(s, c.order), c.reduces);
  }
}

// A limit order is valued at the higher of its own price and the quote on its side: a buy at 99
// counts as 101, a buy at 250 as 250. This keeps a mistyped low price from making an order look
// small.
TEST(OrderGates, ReferencePriceOfAnOrder) {
  struct Case {
    const char* name;
    GatedOrder order;
    std::optional<double> price;
  };
  // The quote's side is the ask for a buy and the bid for a sell, and the last price steps in when
  // that side is missing. An order with no usable price gives an empty result, never 0.
  const Case cases[] = {
      {"a limit order above the market is valued at its own price", order("AAPL", "BUY", 1, 250), 250},
      {"a sell priced far below the market is valued at the bid it fills at", order("AAPL", "SELL", 1, 1.87), 100},
      {"a buy priced below the ask is valued at the ask", order("AAPL", "BUY", 1, 99), 101},
      {"a limit order without a quote at its own price", order("TSLA", "SELL", 1, 7), 7},
      {"a market buy at the ask", order("AAPL", "BUY", 1), 101},
      {"a market sell at the bid", order("AAPL", "SELL", 1), 100},
      {"a market order ignores a price sent with it", typed("AAPL", "BUY", OrderType::market, 1, 5.0), 101},
      {"no bid or ask: the last price", order("LAST", "SELL", 1), 20},
      {"a zero bid is no price", order("NONE", "SELL", 1), std::nullopt},
      {"a limit order without a price falls back to the quote",
       typed("AAPL", "SELL", OrderType::limit, 1, std::nullopt), 100},
      {"no quote", order("TSLA", "BUY", 1), std::nullopt},
  };
  const AppState s = book();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a missing price and a price of 0 are different answers.
    EXPECT_EQ(reference_price(s, c.order), c.price);
  }
}

// Covers the two limits, quantity and share of buying power, each alone and then together. An
// empty refusal means the order may go.
TEST(OrderGates, FatFingerRefusals) {
  SafetyConfig quantity_limit;
  quantity_limit.max_order_quantity = 1000;
  SafetyConfig value_limit;
  value_limit.max_order_buying_power_percent = 25;  // 40,000 of 160,000
  // Starts as a copy of the value limit, so both gates are on and the order in which they are
  // checked can be seen.
  SafetyConfig both = value_limit;
  both.max_order_quantity = 1000;
  AppState no_buying_power = book();
  // With the metrics gone the share cannot be worked out. The gate must then refuse, since letting
  // the order pass would switch the limit off unnoticed.
  no_buying_power.metrics.reset();
  AppState euros = book();
  // Only the account's currency changes. The limit stays the same number, and the amounts are
  // written with "EUR" behind them in place of the "$" in front.
  euros.current_account->currency = "EUR";

  struct Case {
    const char* name;
    SafetyConfig safety;
    AppState state;
    GatedOrder order;
    std::optional<std::string> refusal;
  };
  // Both limits are inclusive: 1,000 shares pass, and so does SELL 400 at 100, which is worth
  // exactly 40,000. BUY 400 at 100 is valued at the ask, 400 x 101 = 40,400, and is refused. In
  // the case with both limits the value of 5,000,000 is too high as well, yet only the quantity is
  // reported.
  const Case cases[] = {
      {"every gate off", SafetyConfig{}, book(), order("AAPL", "BUY", 1e6, 1e6), std::nullopt},
      {"at the quantity limit", quantity_limit, book(), order("AAPL", "BUY", 1000), std::nullopt},
      {"above the quantity limit", quantity_limit, book(), order("AAPL", "BUY", 5000),
       "Order refused: quantity 5,000 is above the maximum of 1,000 (safety.max_order_quantity)"},
      {"a fractional quantity", quantity_limit, book(), order("AAPL", "BUY", 1000.5),
       "Order refused: quantity 1,000.5 is above the maximum of 1,000 (safety.max_order_quantity)"},
      {"value within the share", value_limit, book(), order("AAPL", "BUY", 396), std::nullopt},  // 39,996
      {"value at the share", value_limit, book(), order("AAPL", "SELL", 400, 100), std::nullopt},
      {"a buy limit under the ask is valued at the ask", value_limit, book(), order("AAPL", "BUY", 400, 100),
       "Order refused: value $40,400.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) "
       "(safety.max_order_buying_power_percent)"},
      {"value above the share at the ask", value_limit, book(), order("AAPL", "BUY", 400),
       "Order refused: value $40,400.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) "
       "(safety.max_order_buying_power_percent)"},
      {"a limit order at its own price", value_limit, book(), order("AAPL", "SELL", 200, 260),
       "Order refused: value $52,000.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) "
       "(safety.max_order_buying_power_percent)"},
      {"the account's currency", value_limit, euros, order("AAPL", "SELL", 200, 260),
       "Order refused: value 52,000.00 EUR is above the limit of 40,000.00 EUR (25% of buying power 160,000.00 "
       "EUR) (safety.max_order_buying_power_percent)"},
      {"no price to value the order at", value_limit, book(), order("TSLA", "BUY", 1),
       "Order refused: the value of the order cannot be known without a price for TSLA "
       "(safety.max_order_buying_power_percent)"},
      {"no buying power", value_limit, no_buying_power, order("AAPL", "BUY", 1),
       "Order refused: the value of the order cannot be checked without the account's buying power "
       "(safety.max_order_buying_power_percent)"},
      {"a typo far below the bid is valued at the bid", value_limit, book(), order("AAPL", "SELL", 1000, 1.0),
       "Order refused: value $100,000.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) "
       "(safety.max_order_buying_power_percent)"},
      {"the contract's multiplier counts", value_limit, book(), contract(order("AAPL", "BUY", 4, 100), 100, "USD"),
       "Order refused: value $40,400.00 is above the limit of $40,000.00 (25% of buying power $160,000.00) "
       "(safety.max_order_buying_power_percent)"},
      {"another currency is named, not converted", value_limit, book(),
       contract(order("AAPL", "BUY", 400, 110), 1, "EUR"),
       "Order refused: value 44,000.00 EUR is above the limit of $40,000.00 (25% of buying power $160,000.00; EUR "
       "not converted to USD) (safety.max_order_buying_power_percent)"},
      {"the quantity limit is named first", both, book(), order("AAPL", "BUY", 5000, 1000),
       "Order refused: quantity 5,000 is above the maximum of 1,000 (safety.max_order_quantity)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a change in wording, rounding or the named setting fails here
    // too.
    EXPECT_EQ(fat_finger_refusal(c.safety, c.state, c.order), c.refusal);
  }
}

// The deviation is the distance from the reference as a percentage of that reference: the bid for
// a sell, the ask for a buy, the last price when neither is quoted.
TEST(OrderGates, PriceDeviationFromTheSideOfTheMarket) {
  SafetyConfig ten;
  ten.max_price_deviation_percent = 10;
  // The refusals share this ending. The text before it is wrapped in `std::string` because two C
  // strings cannot be joined with `+`.
  constexpr const char* setting = " (safety.max_price_deviation_percent)";
  struct Case {
    const char* name;
    SafetyConfig safety;
    GatedOrder order;
    std::optional<std::string> refusal;
  };
  // For the sell at 1.87 the sum is (100 - 1.87) / 100 = 98.13%, for the buy at 1,870 it is (1,870
  // - 101) / 101 = 1751.49%. A distance of exactly 10% passes, as the sell at 90 shows. Without a
  // quote a limit order is refused, while a market order passes because it has no price to
  // compare.
  const Case cases[] = {
      {"the gate off", SafetyConfig{}, order("AAPL", "SELL", 1, 1.87), std::nullopt},
      {"a sell at the bid", ten, order("AAPL", "SELL", 1, 100), std::nullopt},
      {"a sell exactly 10% under the bid", ten, order("AAPL", "SELL", 1, 90), std::nullopt},
      {"a buy within 10% over the ask", ten, order("AAPL", "BUY", 1, 111.1), std::nullopt},
      {"a typo far below the bid", ten, order("AAPL", "SELL", 1, 1.87),
       std::string("Order refused: price 1.87 is 98.13% from the bid 100 for AAPL, above the limit of 10%") + setting},
      {"a buy far over the ask", ten, order("AAPL", "BUY", 1, 1870),
       std::string("Order refused: price 1,870 is 1751.49% from the ask 101 for AAPL, above the limit of 10%") +
           setting},
      {"no bid or ask: the last price", ten, order("LAST", "BUY", 1, 30),
       std::string("Order refused: price 30 is 50.00% from the last price 20 for LAST, above the limit of 10%") +
           setting},
      {"no quote: cannot be checked", ten, order("TSLA", "BUY", 1, 30),
       std::string("Order refused: the price cannot be checked without a quote for TSLA") + setting},
      {"a market order has no price to check", ten, order("TSLA", "BUY", 1), std::nullopt},
  };
  const AppState s = book();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(price_deviation_refusal(c.safety, s, c.order), c.refusal);
  }
}

// The sources are tried in order: the broker's net figure, then closed plus the day's open P&L,
// then closed plus the change in open P&L since the start of the day.
TEST(OrderGates, DayPnlIsTheDaysOwn) {
  struct Case {
    const char* name;
    // The tables fill these by position, so their order here must match the rows. `open_at_start`
    // is not part of the metrics; it goes to `day_pnl` as an argument of its own.
    std::optional<double> net, closed, day_open, open, open_at_start;
    std::optional<double> pnl;
  };
  // In the third row the open P&L moved from -200 to -250, so the day is -100 + (-50) = -150. In
  // the first row the other figures would also give -150, so -700 can only come from the net
  // figure. A missing closed figure counts as 0 when an open change is known, but with no figures
  // at all the result is empty.
  const Case cases[] = {
      {"the broker's own day figure wins", -700, -100, -50, -200, -150, -700},
      {"the broker's open P&L of the day", std::nullopt, -100, -50, -2000, std::nullopt, -150},
      {"open P&L since the day's first figures", std::nullopt, -100, std::nullopt, -250, -200, -150},
      {"an older position's loss since entry is not today's", std::nullopt, std::nullopt, std::nullopt, -5000, -5000,
       0},
      {"a held position recovering today counts as a gain", std::nullopt, 0, std::nullopt, -4000, -5000, 1000},
      {"no start known: the open P&L has not moved yet", std::nullopt, -100, std::nullopt, -200, std::nullopt, -100},
      {"realised only", std::nullopt, -100, std::nullopt, std::nullopt, std::nullopt, -100},
      {"no figure of the day", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New metrics for each case keep a figure left out of one row from being filled by the row
    // before.
    AccountMetrics m;
    m.dayNetPl = c.net;
    m.dayClosedPl = c.closed;
    m.dayOpenPl = c.day_open;
    m.openPl = c.open;
    EXPECT_EQ(day_pnl(m, c.open_at_start), c.pnl);
  }
}

// German texts use a comma for decimals and a point for groups, so a formatter that followed the C
// locale would change these results.
TEST(OrderGates, NumberTextsIgnoreTheLocale) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  // The text is copied because a later call to `setlocale` may overwrite the buffer that `before`
  // points to.
  const std::string saved = before ? before : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may be missing; the texts must not change either way
  EXPECT_EQ(quantity_text(1234567.25), "1,234,567.25");
  EXPECT_EQ(quantity_text(999), "999");
  EXPECT_EQ(quantity_text(0.5), "0.5");
  EXPECT_EQ(amount_text(-5120.3), "-5,120.30");
  // The amount rounds to zero, and the minus sign must go with it: "-0.00" would be wrong.
  EXPECT_EQ(amount_text(-0.001), "0.00");
  // Without a currency the amount is written in "$", with the minus sign before the symbol.
  EXPECT_EQ(money_text(-1234.5, std::nullopt), "-$1,234.50");
  EXPECT_EQ(money_text(100, "USD"), "$100.00");
  // Only the first character is checked, so the text for an infinite amount itself is left open.
  EXPECT_EQ(money_text(std::numeric_limits<double>::infinity(), std::nullopt).substr(0, 1), "$");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one. The `EXPECT` checks above do not leave the test early, so a failed one still gets here.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace ostrevan
