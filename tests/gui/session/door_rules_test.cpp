// The door's pure rules: prices at the instrument's tick (and the float representation that must not trip
// them) and the quote-age clock with clocks the test moves.

#include <gtest/gtest.h>

#include <chrono>

#include "session/order_validation.hpp"
#include "session/price_tick.hpp"
#include "session/quote_clock.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// An absent argument leaves that field without a value, as for an instrument whose platform does
// not state it.
Instrument with_tick(std::optional<double> increment, std::optional<std::int32_t> precision) {
  Instrument i;
  i.symbol = "X";
  i.priceIncrement = increment;
  i.precision = precision;
  return i;
}

// The increment wins over the decimals: 0.25 with 2 decimals gives 0.25, not 0.01. Three decimals
// alone give 0.001, compared with a small tolerance because it may be computed. An increment of 0
// counts as absent, since a price cannot be divided by it, and so does a null instrument.
TEST(PriceTick, TheInstrumentsIncrementElseItsDecimalsElseCents) {
  const Instrument four = with_tick(0.0001, 4), quarter = with_tick(0.25, 2), decimals = with_tick(std::nullopt, 3),
                   nothing = with_tick(std::nullopt, std::nullopt), zero = with_tick(0.0, std::nullopt);
  EXPECT_EQ(price_tick(&four), 0.0001);
  EXPECT_EQ(price_tick(&quarter), 0.25);
  EXPECT_DOUBLE_EQ(price_tick(&decimals), 0.001);
  EXPECT_EQ(price_tick(&nothing), 0.01);
  EXPECT_EQ(price_tick(&zero), 0.01);
  EXPECT_EQ(price_tick(nullptr), 0.01);
}

TEST(PriceTick, RoundsHalfUpAndTellsAPriceOnTheTick) {
  struct Case {
    double price, tick, rounded;
    bool on;
  };
  // Halves go up in ticks: 100.375 at 0.25 is 401.5 ticks, so 402 ticks or 100.5, while 100.3 is
  // 401.2 ticks and falls to 401, or 100.25.
  const Case cases[] = {
      {187.125, 0.01, 187.13, false},  // stored a hair below the half: still up
      {187.124, 0.01, 187.12, false},   {187.12, 0.01, 187.12, true},
      {0.1, 0.01, 0.1, true},  // 0.1 / 0.01 is 10.000000000000002
      {0.07, 0.01, 0.07, true},         {1.15, 0.05, 1.15, true},
      {0.12345, 0.0001, 0.1235, false}, {0.1234, 0.0001, 0.1234, true},
      {0.1251, 0.0001, 0.1251, true},   {1.08455, 0.00001, 1.08455, true},
      {100.3, 0.25, 100.25, false},     {100.375, 0.25, 100.5, false},
      {12345.67, 0.01, 12345.67, true}, {1.1, 0.01, 1.1, true},  // 110.00000000000001 ticks: binary noise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " at " + std::to_string(c.tick));
    // Compared exactly: the rounded price must be the same double as the decimal literal, with no
    // residue from multiplying ticks back.
    EXPECT_EQ(round_to_tick(c.price, c.tick), c.rounded);
    EXPECT_EQ(on_tick(c.price, c.tick), c.on);
  }
  // This is 1000000000.3 ticks; a tolerance that grew with the price could take the 0.3 for binary
  // noise.
  EXPECT_FALSE(on_tick(10000000.003, 0.01)) << "a third of a tick off, however large the price";
  // At 0.0000001 ticks the nearest whole number is 0, so closeness to a whole number is not
  // enough: that number must be at least 1.
  EXPECT_FALSE(on_tick(1e-9, 0.01)) << "nearer 0 than the first tick: on no tick";
  EXPECT_TRUE(on_tick(0.0001, 0.0001)) << "the first tick itself";
  EXPECT_EQ(tick_text(0.0001), "0.0001");
  EXPECT_EQ(tick_text(0.25), "0.25");
  EXPECT_EQ(tick_text(0.01), "0.01");
  EXPECT_EQ(tick_price_text(0.1234, 0.0001), "0.1234");
  // The text has the decimals of the tick but never fewer than two, hence 187.10 and, at a tick of
  // 1, 5.00.
  EXPECT_EQ(tick_price_text(187.1, 0.01), "187.10");
  EXPECT_EQ(tick_price_text(5, 1), "5.00");
}

// A quantity is at least one whole lot; a remainder counts in units of the lot, however large the quantity.
TEST(LotSize, AQuantityIsAWholeNumberOfLotsAndAtLeastOne) {
  struct Case {
    double lot, quantity;
    bool whole;
  };
  const Case cases[] = {
      {1, 3, true},       {1, 1e-12, false},       // zero lots
      {1, 0.4, false},    {1, 1e9 + 0.05, false},  // a twentieth of a lot off
      {0.1, 0.3, true},                            // 2.9999999999999996 lots: binary noise
      {1000, 3000, true}, {1000, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quantity) + " of lot " + std::to_string(c.lot));
    Instrument i;
    i.symbol = "X";
    i.lotSize = c.lot;
    OrderTicket order;
    order.symbol = "X";
    order.quantity = c.quantity;
    // An empty result means the order is accepted, so its negation is compared with the expected
    // verdict.
    EXPECT_EQ(!instrument_refusal("X", i, order), c.whole);
  }
  // A quantity of hundreds of digits is shown short.
  Instrument lot;
  // The instrument and the ticket carry no symbol here, so the X in the text comes from the first
  // argument.
  lot.lotSize = 1;
  OrderTicket tiny;
  tiny.quantity = 1e-300;
  EXPECT_EQ(instrument_refusal("X", lot, tiny),
            "Order refused: quantity 1e-300 is not a multiple of the lot size 1 for X");
}

// The clock under test reads both times through callbacks into the fixture, so a test ages a quote
// by moving a member instead of sleeping. Steady time measures the age since arrival, wall time
// the age of the quote's own stamp, and each moves without the other.
class QuoteClockTest : public ::testing::Test {
 protected:
  PriceQuote quote(std::optional<std::int64_t> stamp = std::nullopt, std::optional<bool> delayed = std::nullopt) {
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 100;
    q.ask = 100.05;
    q.timestamp = stamp;
    q.delayed = delayed;
    return q;
  }
  std::int64_t wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  }

  // Starts at the clock's epoch, so an arrival recorded at time zero must still count as received.
  std::chrono::steady_clock::time_point steady{};
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 15h;
  QuoteClock clock{[this] { return steady; }, [this] { return wall; }};
};

TEST_F(QuoteClockTest, TheOlderOfArrivalAndTheQuotesOwnTime) {
  SafetyConfig five;
  five.max_quote_age_s = 5;
  const auto fresh = quote();
  // Holding a quote is not enough: without a recorded arrival it has no age, and the gate refuses
  // instead of letting it through.
  EXPECT_EQ(clock.age_s("AAPL", &fresh), std::nullopt) << "never received on this connection";
  EXPECT_EQ(quote_age_refusal(five, clock, "AAPL", &fresh),
            "Order refused: no live quote for AAPL (safety.max_quote_age_s)");

  clock.received("AAPL");
  steady += 2s;
  EXPECT_EQ(clock.age_s("AAPL", &fresh), 2.0);
  EXPECT_EQ(quote_age_refusal(five, clock, "AAPL", &fresh), std::nullopt);

  struct Case {
    const char* name;
    PriceQuote q;
    std::optional<double> age;
  };
  // The arrival is 2 s old in every case, so 7.0 shows that the stamp decided and 2.0 that the
  // arrival did. A stamp is a bare integer, so its unit has to be told from its size: for this
  // date about 1.8e9 in seconds, 1.8e12 in milliseconds, 1.8e15 in microseconds and 1.8e18 in
  // nanoseconds.
  const Case cases[] = {
      {"stamped in milliseconds, older than its arrival", quote(wall_ms() - 7000), 7.0},
      {"stamped in microseconds", quote((wall_ms() - 7000) * 1000), 7.0},
      {"stamped in nanoseconds", quote((wall_ms() - 7000) * 1'000'000), 7.0},
      {"stamped in nanoseconds, ahead of this machine", quote((wall_ms() + 60000) * 1'000'000), 2.0},
      {"stamped in seconds", quote(wall_ms() / 1000 - 7), 7.0},
      {"a platform clock ahead: the arrival counts", quote(wall_ms() + 60000), 2.0},
      {"delayed data is no live quote", quote(wall_ms(), true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock.age_s("AAPL", &c.q), c.age);
  }
  // 7.02 s is shown as 7.1: the age is rounded up to a tenth, so one just past the limit never
  // reads as equal to it.
  const auto old = quote(wall_ms() - 7020);
  EXPECT_EQ(quote_age_refusal(five, clock, "AAPL", &old),
            "Order refused: the quote for AAPL is 7.1 s old, older than 5 s (safety.max_quote_age_s)");
  const auto delayed = quote(std::nullopt, true);
  EXPECT_EQ(quote_age_refusal(five, clock, "AAPL", &delayed),
            "Order refused: the quote for AAPL is delayed (safety.max_quote_age_s)");
  // A default configuration sets no maximum age, so even a delayed quote passes.
  EXPECT_EQ(quote_age_refusal(SafetyConfig{}, clock, "AAPL", &delayed), std::nullopt) << "the gate off";
}

TEST_F(QuoteClockTest, ACancelledStreamOrAnotherConnectionLeavesNoFreshQuote) {
  const auto q = quote();
  clock.received("AAPL");
  clock.received("TSLA");
  // The quote itself stays unchanged throughout; only the recorded arrivals are dropped, and that
  // alone takes its age away until the next arrival.
  clock.keep_only({"TSLA"});
  EXPECT_EQ(clock.age_s("AAPL", &q), std::nullopt);
  EXPECT_EQ(clock.age_s("TSLA", &q), 0.0);
  clock.forget_all();
  EXPECT_EQ(clock.age_s("TSLA", &q), std::nullopt);
  clock.received("TSLA");
  EXPECT_EQ(clock.age_s("TSLA", &q), 0.0);
  // A recorded arrival without a quote gives no age either; both are needed.
  EXPECT_EQ(clock.age_s("TSLA", nullptr), std::nullopt);
}

}  // namespace
}  // namespace ostrevan
