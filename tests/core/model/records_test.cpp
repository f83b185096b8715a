/*
 * Checks the pure text helpers of the model against fixed inputs: milliseconds to UTC text, the
 * filling of an order's missing time texts from its millisecond fields, and the debug form of
 * records. The first two tests run tables, and SCOPED_TRACE names the failing time in the first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "model/debug_form.hpp"
#include "model/records.hpp"

namespace ostrevan {
namespace {

TEST(TimeText, FloorDivisionAndRange) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1709303405000, "2024-03-01T14:30:05Z"},
      {1709303405999, "2024-03-01T14:30:05Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {-86'400'000, "1969-12-31T00:00:00Z"},
      {-86'400'001, "1969-12-30T23:59:59Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {max, ""},
      {min, ""},
  };
  // Seconds are rounded down, not toward zero, so times before 1970 land in the earlier second:
  // -1001 ms is -1.001 s, which floors to -2 s and gives 23:59:58. The extreme int64 values give
  // an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(time_text_from_millis(c.millis), c.text);
  }
}

TEST(FillOrderTimes, CompletesOnlyWhatIsMissing) {
  using O = std::optional<std::int64_t>;
  using T = std::optional<std::string>;
  // Each row gives the two texts already set, the three times, then the two texts wanted. A time
  // of 0 counts as present, and the last fill goes before the modified time: 1000 and 2000 give
  // 00:00:02.
  const struct {
    T issue;
    T transaction;
    O created, modified, last_fill;
    T want_issue;
    T want_transaction;
  } cases[] = {
      {{}, {}, 0, {}, {}, "1970-01-01T00:00:00Z", {}},         {{}, {}, {}, 1000, 2000, {}, "1970-01-01T00:00:02Z"},
      {{}, {}, {}, 1000, {}, {}, "1970-01-01T00:00:01Z"},      {{}, {}, {}, {}, -1, {}, "1969-12-31T23:59:59Z"},
      {"kept", "kept too", 0, 1000, 2000, "kept", "kept too"}, {{}, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Order o;
    o.issueTime = c.issue;
    o.transactionTime = c.transaction;
    o.createdTime = c.created;
    o.modifiedTime = c.modified;
    o.lastFillTime = c.last_fill;
    fill_order_times(o);
    EXPECT_EQ(o.issueTime, c.want_issue);
    EXPECT_EQ(o.transactionTime, c.want_transaction);
  }
}

TEST(DebugForm, OptionalsTextsAndFloats) {
  PriceQuote q{"A\"B", 1.5, std::nullopt, 100.0, 17};
  EXPECT_EQ(debug_string_of(q),
            R"(PriceQuote { symbol: "A\"B", bid: Some(1.5), ask: None, last: Some(100.0), timestamp: Some(17) })");
  Instrument i;
  i.symbol = "X\n";
  i.additionalFields = std::map<std::string, std::string>{{"K", "true"}};
  const auto text = debug_string_of(i);
  EXPECT_NE(text.find(R"(symbol: Some("X\n"))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(additionalFields: Some({"K": "true"}))"), std::string::npos) << text;
  std::string ctl;
  append_debug_text(ctl, std::string("\x01\x7f", 2));
  // Byte 0x01 is written as an escape, while 0x7f passes through unchanged.
  EXPECT_EQ(ctl, "\"\\u{1}\x7f\"");
}

}  // namespace
}  // namespace ostrevan
