// The decisions the trading commands take from the state, the text helpers and the order-history span.

#include <gtest/gtest.h>

#include <clocale>

#include <date/date.h>
#include <date/tz.h>

#include "session/order_history_span.hpp"
#include "session/session_text.hpp"
#include "gui/session/session_fakes.hpp"
#include "session/trading_rules.hpp"

namespace ostrevan {
namespace {

using test::instrument;
using test::position;

TEST(CloseSize, QuantityRuleTable) {
  struct Case {
    double q, fraction;
    const char* side;
    double quantity;
  };
  const Case cases[] = {
      {7, 0.5, "SELL", 4},      // 3.5 rounded up
      {-3, 0.25, "BUY", 1},     // 0.75 rounded up
      {10, 0, "SELL", 1},       // fraction 0: at least 1
      {10, -0.5, "SELL", 1},    // negative fraction: at least 1
      {0.4, 0.5, "SELL", 0.4},  // 1 is not below the position: the whole position
      {100, 1.0, "SELL", 100},  // the whole position
      {100, 2.5, "SELL", 100},  // more than 1 is still the whole position
      {-10, 0.5, "BUY", 5},     {1, 0.5, "SELL", 1},
      {3, 0.999, "SELL", 3},    {100, 0.07, "SELL", 7},  // 0.07 x 100 is 7.000000000000001 in binary: still 7
      {-100, 0.55, "BUY", 55},                           // 55.00000000000001: still 55
      {10, 0.70001, "SELL", 8},                          // really above 7: rounded up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "q=" << c.q << " fraction=" << c.fraction);
    const CloseSize size = close_size(c.q, c.fraction);
    EXPECT_EQ(size.side, c.side);
    EXPECT_DOUBLE_EQ(size.quantity, c.quantity);
  }
}

// Sides are matched by exact case, and a zero or absent quantity gives no effect, since there is
// nothing to close.
TEST(PositionEffect, OnlyTheFirstPositionOfTheSymbolAndExactSides) {
  AppState s;
  // The order of the two AAPL entries matters: the long 100 comes first and decides, so SELL
  // closes and BUY gets no effect although a short 100 follows.
  s.positions = {position("MSFT", 5), position("AAPL", 100),         position("AAPL", -100),
                 position("ZERO", 0), position("NOQ", std::nullopt), position("SHORT", -50)};
  struct Case {
    const char* symbol;
    const char* side;
    std::optional<std::string> effect;
  };
  const Case cases[] = {
      {"AAPL", "SELL", "CLOSING"},   {"AAPL", "BUY", std::nullopt},   {"AAPL", "sell", std::nullopt},
      {"SHORT", "BUY", "CLOSING"},   {"SHORT", "SELL", std::nullopt}, {"ZERO", "SELL", std::nullopt},
      {"NOQ", "SELL", std::nullopt}, {"NONE", "SELL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.side);
    EXPECT_EQ(position_effect_for(s, c.symbol, c.side), c.effect);
  }
}

// A position without a symbol can still be reached by its code. Both kinds of key are
// case-sensitive, and of two positions in one symbol the earlier wins: AAPL gives 7, not 9.
TEST(PositionToClose, BySymbolOrByPositionCodeInListOrder) {
  AppState s;
  s.positions = {position(std::nullopt, 3, "POS-1"), position("AAPL", 7), position("AAPL", 9)};
  // ASSERT stops the test here on null, because the next line dereferences the result.
  ASSERT_NE(position_to_close(s, "POS-1"), nullptr);
  EXPECT_EQ(position_to_close(s, "POS-1")->quantity, 3);
  EXPECT_EQ(position_to_close(s, "AAPL")->quantity, 7);
  EXPECT_EQ(position_to_close(s, "pos-1"), nullptr);
  EXPECT_EQ(position_to_close(s, "MSFT"), nullptr);
}

// The exact pass covers the entire list before the prefix pass starts, so AP is found behind APX.
// Within the prefix pass list order decides: AA gives aapl, though AAPL further on matches too.
// Instruments without a symbol are passed over, even for the empty query.
TEST(LocalSearch, ExactMatchBeforePrefixMatch) {
  struct Case {
    std::vector<Instrument> instruments;
    const char* query;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{instrument("APX"), instrument("AP")}, "AP", "AP"},
      {{instrument("APX"), instrument("APPL")}, "AP", "APX"},
      {{instrument(std::nullopt), instrument("aapl"), instrument("AAPL")}, "AA", "aapl"},  // prefix pass upper-cases
      {{instrument(std::nullopt), instrument("MSFT")}, "", "MSFT"},  // empty query: first with a symbol
      {{instrument("MSFT")}, "AP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    AppState s;
    s.instruments = c.instruments;
    const Instrument* hit = find_local_instrument(s, c.query);
    if (!c.found) {
      EXPECT_EQ(hit, nullptr);
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->symbol, c.found);
    }
  }
}

TEST(Suggestion, ExactSymbolElseFirst) {
  const std::vector<SymbolMatch> matches = {{"1", "APX", "x", {}}, {"2", "AP", "y", {}}};
  EXPECT_EQ(pick_suggestion(matches, "AP").symbol, "AP");
  EXPECT_EQ(pick_suggestion(matches, "A").symbol, "APX");
}

// Only the exact value "true" gives ETB; a matching key with another value, even "TRUE" or an
// empty one, gives HTB. No matching key gives no status, which keeps unknown apart from hard to
// borrow.
TEST(BorrowStatus, FirstKeyContainingEasyToBorrowDecides) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::optional<Map> fields;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Map{}, std::nullopt},
      {Map{{"EASY_TO_BORROW", "false"}}, "HTB"},
      {Map{{"IS_EASY_TO_BORROW", "true"}}, "ETB"},
      {Map{{"EASY_TO_BORROW", "TRUE"}}, "HTB"},
      {Map{{"EASY_TO_BORROW", ""}}, "HTB"},
      {Map{{"easy_to_borrow", "true"}}, std::nullopt},
      {Map{{"SECTOR", "tech"}}, std::nullopt},
      {Map{{"A_EASY_TO_BORROW", "true"}, {"B_EASY_TO_BORROW", "false"}}, "ETB"},  // key order decides
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Instrument inst;
    inst.additionalFields = cases[i].fields;
    EXPECT_EQ(borrow_status(inst), cases[i].status);
  }
}

// The search ends at the first symbol match even when that one has no id; it does not go on to the
// second AAPL with id 42.
TEST(InstrumentId, FirstExactSymbolMatch) {
  AppState s;
  s.instruments = {instrument("AAPL", std::nullopt), instrument("AAPL", "42"), instrument("MSFT", "7")};
  EXPECT_EQ(instrument_id_for(s, "AAPL"), std::nullopt);  // the first match's id, absent
  EXPECT_EQ(instrument_id_for(s, "MSFT"), "7");
  EXPECT_EQ(instrument_id_for(s, "msft"), std::nullopt);
}

TEST(SessionText, UnicodeUpperCase) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that follows
  // it. Upper-casing can lengthen the text (sharp s becomes SS), and the invalid byte ff comes out
  // as the replacement character U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"aapl", "AAPL"},
      {"brk.b", "BRK.B"},
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"", ""},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unicode_upper(in), out);
  }
}

// The toolkit sets the process locale from the environment; a trader under tr_TR must still get "IBM".
TEST(SessionText, UpperCaseIgnoresTheProcessLocale) {
  // A null locale only queries. The name is copied into a string because a later setlocale call
  // may overwrite the buffer it returns.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr)
    GTEST_SKIP() << "locale tr_TR.UTF-8 missing (scripts/setup.sh makes it)";
  // Turkish casing would turn "i" into a dotted capital I, so "ibm" would no longer match the
  // symbol. A combining dot already in the input must survive unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ibm", "IBM"},
      {"Ibm", "IBM"},
      {"\xc4\xb1"
       "bm",
       "IBM"} /* dotless i */,
      {"i\xcc\x87", "I\xcc\x87"},
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unicode_upper(in), out);
  }
  // The locale belongs to the whole process, so tests run later would inherit the Turkish one. The
  // loop uses EXPECT, not ASSERT, so a mismatch still reaches this line.
  std::setlocale(LC_ALL, before.c_str());
}

// Quotes and backslashes inside a text are escaped. A whole number keeps its ".0" in the optional
// form (150.0) but loses it as a plain number (100).
TEST(SessionText, OptionalForms) {
  EXPECT_EQ(optional_text(std::nullopt), "None");
  EXPECT_EQ(optional_text(std::string("a\"b\\c")), "Some(\"a\\\"b\\\\c\")");
  EXPECT_EQ(optional_map(std::nullopt), "None");
  EXPECT_EQ(optional_map(std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}, {"K", "v"}}),
            "Some({\"EASY_TO_BORROW\": \"false\", \"K\": \"v\"})");
  EXPECT_EQ(optional_float(std::nullopt), "None");
  EXPECT_EQ(optional_float(12.5), "Some(12.5)");
  EXPECT_EQ(optional_float(150.0), "Some(150.0)");
  EXPECT_EQ(plain_number(100), "100");
  EXPECT_EQ(plain_number(0.5), "0.5");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");  // a plain decimal never takes an exponent
  EXPECT_EQ(plain_number(1e-7), "0.0000001");
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  return date::sys_days{date::year{y} / m / d} + std::chrono::hours(h) + std::chrono::minutes(min);
}

// The span holds its ends as milliseconds since the epoch; the times used here are whole minutes,
// so the cast loses nothing.
std::int64_t ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(OrderHistorySpan, NewYorkMidnightToNow) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::chrono::system_clock::time_point from;
  };
  // The UTC offset must be the one in force at midnight, not at the current time. On 10 March
  // 12:00 UTC is already EDT (UTC-4), but midnight was EST (UTC-5), so the span starts at 05:00
  // UTC, not 04:00.
  const Case cases[] = {
      {"summer (EDT)", utc(2024, 7, 15, 14, 30), utc(2024, 7, 15, 4, 0)},
      {"winter (EST)", utc(2024, 1, 15, 18, 0), utc(2024, 1, 15, 5, 0)},
      {"late evening: still yesterday in New York", utc(2024, 1, 16, 3, 0), utc(2024, 1, 15, 5, 0)},
      {"daylight-saving start day (midnight was EST)", utc(2024, 3, 10, 12, 0), utc(2024, 3, 10, 5, 0)},
      {"daylight-saving end day (midnight was EDT)", utc(2024, 11, 3, 12, 0), utc(2024, 11, 3, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(new_york_order_history_span(c.now), (OrderHistorySpan{ms(c.from), ms(c.now)}));
  }
}

TEST(OrderHistorySpan, MidnightSkippedByDaylightSavingGivesEighteenHours) {
  // Santiago moves its clocks from 24:00 to 01:00: 2023-09-03 has no 00:00.
  const auto* zone = date::locate_zone("America/Santiago");
  const auto now = utc(2023, 9, 3, 12, 0);
  // With no midnight to start from, the span reaches back 18 hours from now: from 12:00 UTC on 3
  // September to 18:00 UTC on the 2nd.
  EXPECT_EQ(order_history_span(now, *zone), (OrderHistorySpan{ms(now - std::chrono::hours(18)), ms(now)}));
  // The day after has its midnight again (UTC-3).
  const auto next = utc(2023, 9, 4, 12, 0);
  EXPECT_EQ(order_history_span(next, *zone), (OrderHistorySpan{ms(utc(2023, 9, 4, 3, 0)), ms(next)}));
}

}  // namespace
}  // namespace ostrevan
