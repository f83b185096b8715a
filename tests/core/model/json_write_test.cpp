/*
 * Checks the hand-written JSON output of the model types against exact texts, nlohmann's parser
 * and the standard number conversions. The writers append to a string, so the helpers start from
 * an empty one and either compare the text or parse it back. Key order is checked separately,
 * because a parsed tree sorts its keys. The later tests cover numbers, strings and free-form
 * trees, and the last one switches the process-wide locale and restores it before checking
 * anything.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "model/json_write.hpp"

namespace ostrevan {
namespace {

// Calls the write_json overload for the record type. The writer appends, so it needs a fresh
// string to give the text of this record alone.
template <class R>
std::string json_of(const R& r) {
  std::string out;
  write_json(out, r);
  return out;
}

std::vector<std::string> keys_in_order(const std::string& json_object) {
  std::vector<std::string> keys;
  // Top-level keys in the order they appear (the tree itself sorts them).
  const auto tree =
      nlohmann::json::parse(json_object, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& v) {
        // The parser reports keys of the outermost object at depth 1, so keys of nested objects
        // are skipped. Returning true keeps each value in the tree.
        if (event == nlohmann::json::parse_event_t::key && depth == 1) keys.push_back(v.get<std::string>());
        return true;
      });
  EXPECT_TRUE(tree.is_object());
  return keys;
}

// The instruments and the three times are filled in on purpose: they are missing from the expected
// list, so writing any of them would break the comparison.
TEST(WriteOrder, TwentyThreeKeysInOrderWithNullsAndNoReadOnlyFields) {
  Order order;
  order.orderId = "1";
  order.quantity = 100;
  order.instruments = nlohmann::json{{"AAPL", 1}};
  order.createdTime = 1;
  order.modifiedTime = 2;
  order.lastFillTime = 3;
  const auto json = json_of(order);
  const std::vector<std::string> expected{"account",
                                          "orderId",
                                          "orderCode",
                                          "version",
                                          "clientOrderId",
                                          "actionCode",
                                          "legCount",
                                          "type",
                                          "instrument",
                                          "status",
                                          "finalStatus",
                                          "side",
                                          "tif",
                                          "legs",
                                          "issueTime",
                                          "transactionTime",
                                          "orderChainId",
                                          "quantity",
                                          "limitPrice",
                                          "averagePrice",
                                          "filledQuantity",
                                          "remainingQuantity",
                                          "timeInForce"};
  EXPECT_EQ(keys_in_order(json), expected);
  const auto tree = nlohmann::json::parse(json);
  // Unset fields must still be present as null. at() throws on an absent key, so a dropped field
  // cannot pass as null.
  for (const auto& key : expected) {
    if (key == "orderId" || key == "quantity") continue;
    EXPECT_TRUE(tree.at(key).is_null()) << key;
  }
  EXPECT_EQ(tree.at("orderId"), "1");
  EXPECT_EQ(tree.at("quantity"), 100);
}

// Default-constructed records are enough, since unset fields are written too. The delayed key is
// the exception: it is left out while unset, but an explicit false writes it just as true does.
TEST(WriteRecords, KeysFollowTheFieldTables) {
  const struct {
    std::string json;
    std::vector<std::string> keys;
  } cases[] = {
      {json_of(Account{}), {"id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency"}},
      {json_of(AccountMetrics{}),
       {"availableFunds", "openPl", "equity", "initialMargin", "maintenanceMargin", "netLiquidation", "cashWithoutLoan",
        "stockBuyingPower", "settledFunds", "dayClosedPl", "dayNetPl", "dayOpenPl"}},
      {json_of(PositionKey{}), {"instrumentId", "positionCode"}},
      {json_of(Position{}),
       {"uid", "accountId", "positionKey", "quantity", "cost", "costBasis", "openCost", "marginRate", "time",
        "modifiedTime", "userLogin", "takeProfit", "stopLoss", "symbol"}},
      {json_of(OrderLeg{}),
       {"instrument", "positionEffect", "price", "legRatio", "quantity", "filledQuantity", "remainingQuantity",
        "averagePrice"}},
      {json_of(Instrument{}),
       {"id", "symbol", "description", "type", "subtype", "currency", "currencyPrecision", "precision", "pipsSize",
        "quantityIncrement", "quantityPrecision", "priceIncrement", "lotSize", "multiplier", "open", "tradingHours",
        "additionalFields"}},
      {json_of(PriceQuote{}), {"symbol", "bid", "ask", "last", "timestamp"}},
      // The delayed mark is written only where a broker set it, so live quotes keep their exact form.
      {json_of(PriceQuote{"X", 1.0, std::nullopt, std::nullopt, 5, true}),
       {"symbol", "bid", "ask", "last", "timestamp", "delayed"}},
      {json_of(PriceQuote{"X", 1.0, std::nullopt, std::nullopt, 5, false}),
       {"symbol", "bid", "ask", "last", "timestamp", "delayed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(keys_in_order(c.json), c.keys);
  }
}

// Pins the whole text, including empty lists as [] and the empty price map as {}. The two raw
// literals join into one string.
TEST(WriteAppState, FreshSnapshotExactly) {
  EXPECT_EQ(to_json(AppState{}),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
            R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected","session_orders":[]})");
}

// The locate destinations, per-account metrics and pending maps are filled so that a leak of any
// of them would add a key to the output.
TEST(WriteAppState, StoreOnlyFieldsNeverWrittenAndFieldsMatchTheWhole) {
  AppState s;
  s.current_account = Account{"A", "CODE", true, std::nullopt, std::vector<std::string>{"STOCK"}, "USD"};
  s.accounts = {*s.current_account};
  s.metrics = AccountMetrics{};
  s.metrics->equity = 1000.5;
  s.positions.push_back(Position{});
  s.orders.push_back(Order{});
  s.instruments.push_back(Instrument{});
  s.prices["AAPL"] = PriceQuote{"AAPL", 1.5, 1.75, std::nullopt, 17};
  s.connected = true;
  s.status = "Connected";
  s.short_locate_destinations = {"X"};
  s.metrics_by_account["A"] = AccountMetrics{};
  s.pending_orders["B"] = {Order{}};
  s.pending_positions["B"] = {Position{}};

  const auto json = to_json(s);
  EXPECT_EQ(keys_in_order(json),
            (std::vector<std::string>{"current_account", "accounts", "metrics", "positions", "orders", "instruments",
                                      "prices", "connected", "status", "session_orders"}));
  // Each key's value equals what write_state_field writes for it.
  const auto tree = nlohmann::json::parse(json);
  // Walks the enum by number, which relies on the StateField values running from 0 to
  // state_field_count - 1 without gaps.
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto f = static_cast<StateField>(i);
    std::string one;
    write_state_field(one, s, f);
    EXPECT_EQ(nlohmann::json::parse(one), tree.at(std::string(state_field_key(f)))) << state_field_key(f);
  }
  // dump() prints the parsed tree with its keys sorted, so ask comes before bid here although the
  // writer puts bid first. No delayed key appears, as it was not set.
  EXPECT_EQ(tree.at("prices").at("AAPL").dump(),
            R"({"ask":1.75,"bid":1.5,"last":null,"symbol":"AAPL","timestamp":17})");
  EXPECT_EQ(tree.at("metrics").at("equity"), 1000.5);
}

// Each text is the shortest one that reads back as the same double. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so the literal itself is already ...992. Negative zero keeps its
// sign. JSON has no infinity or NaN, so these become null.
TEST(WriteNumbers, ShortestRoundTripAndNullWhenNotFinite) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {0.05, "0.05"},
      {-2.5, "-2.5"},
      {100000.0, "100000"},
      {0.001, "0.001"},
      {1e-7, "1e-07"},
      {9007199254740993.0, "9007199254740992"},
      {1e16, "1e+16"},
      {1.5, "1.5"},
      {150.0, "150"},
      {-0.0, "-0"},
      {100.25, "100.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012.5, "123456789012.5"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_json_number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  AccountMetrics m;
  m.equity = std::nan("");
  m.openPl = std::numeric_limits<double>::infinity();
  m.dayNetPl = 2.5;
  // Parsing succeeds only if the non-finite metrics were written as null, since bare nan or inf is
  // not JSON.
  const auto tree = nlohmann::json::parse(json_of(m));
  EXPECT_TRUE(tree.at("equity").is_null());
  EXPECT_TRUE(tree.at("openPl").is_null());
  EXPECT_EQ(tree.at("dayNetPl"), 2.5);
}

// Random bit patterns spread over the whole range of exponents, subnormals included, which random
// decimal values would hardly reach. The fixed seed makes a failure repeatable.
TEST(WriteNumbers, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(20240301);
  std::uniform_int_distribution<std::uint64_t> bits;
  int checked = 0;
  for (int i = 0; i < 100'000; ++i) {
    const auto b = bits(rng);
    double d;
    // Copying the bytes reinterprets the integer as a double without breaking the aliasing rules.
    std::memcpy(&d, &b, sizeof d);
    // Only patterns with all eleven exponent bits set are infinite or NaN, about 1 in 2048, or
    // some 49 of the 100,000. The final count guards against a loop that skips nearly everything.
    if (!std::isfinite(d)) continue;
    std::string out;
    write_json_number(out, d);
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    ++checked;
  }
  EXPECT_GT(checked, 90'000);
}

// The significant digits of a number text: what "shortest round-trip" is about, whatever the notation.
std::string significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Exponent digits are not part of the value's digits. "1e+05" and "100000" both reduce to "1",
    // and "0.050" to "5".
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  // Zero in any spelling has no other digit, so it gets a fixed answer. The sign is dropped here
  // as well.
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Divides an integer of up to eleven digits by a power of ten, as prices and quantities look:
// 12345 with two decimals gives 123.45. Only digits are compared with to_chars, because the
// notation may differ: to_chars gives 100000 as "1e+05", while this writer gives "100000". The
// strtod check covers the sign and magnitude that the digits leave out.
TEST(WriteNumbers, FewDecimalsFastPathHasTheShortestDigits) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> mantissa(-99'999'999'999, 99'999'999'999);
  std::uniform_int_distribution<int> decimals(0, 10);
  const double pow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  for (int i = 0; i < 200'000; ++i) {
    const double d = static_cast<double>(mantissa(rng)) / pow10[decimals(rng)];
    std::string out;
    write_json_number(out, d);
    // The shortest text of a double takes at most 24 characters, so to_chars cannot run out of
    // room.
    char ref[64];
    const auto end = std::to_chars(ref, ref + sizeof ref, d).ptr;
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    ASSERT_EQ(significant_digits(out), significant_digits(std::string(ref, end))) << out << " vs " << ref;
  }
}

// Several inputs put the awkward byte just after eight plain ones, as in "12345678\n", or at the
// very start of a long text, so a scan in blocks of eight is tested at its edges. Each invalid
// byte gets its own U+FFFD: the cut euro sign yields two and the encoded surrogate three. Byte
// 0x7f needs no escape.
TEST(WriteStrings, EscapesAndInvalidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a longer clean run of text", R"("a longer clean run of text")"},
      {"tail holds a quote\"", R"("tail holds a quote\"")"},
      {"long text ending badly \xff", "\"long text ending badly \xef\xbf\xbd\""},
      {"12345678\n", R"("12345678\n")"},
      {"eight ch\"rs then", R"("eight ch\"rs then")"},
      {"\x80 high bit in a clean-looking block of eight",
       "\"\xef\xbf\xbd high bit in a clean-looking block of eight\""},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever the input bytes, the result must be valid JSON, which also requires valid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
}

// The number 18446744073709551615 is the largest unsigned 64-bit value. It would lose digits as a
// double and does not fit a signed integer. Keys come out sorted, so a precedes b.
TEST(WriteAnyJson, CompactAndExact) {
  const AnyJson tree = AnyJson::parse(R"({"b":[1,-2,1.5,true,null,"x\"y"],"a":{"n":18446744073709551615,"f":0.1}})");
  EXPECT_EQ(to_json_text(tree), R"({"a":{"f":0.1,"n":18446744073709551615},"b":[1,-2,1.5,true,null,"x\"y"]})");
}

// A numeric facet with a comma decimal point and dot grouping, as a German desktop would have.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The character's value is the group size, so digits go in threes and 1234567.25 would print as
  // 1.234.567,25.
  std::string do_grouping() const override { return "\3"; }
};

// Writes the same state before and during a locale change and expects identical text. The C++
// global locale and the C locale are switched separately, since streams follow the first and
// printf-style calls the second.
TEST(WriteLocale, NumberTextIgnoresTheGlobalLocale) {
  AppState s;
  s.metrics = AccountMetrics{};
  s.metrics->equity = 1234567.25;
  s.prices["X"] = PriceQuote{"X", 0.5, std::nullopt, std::nullopt, 1700000000000};
  const auto before = to_json(s);

  // The new locale owns the facet and deletes it with its last reference. A locale with a custom
  // facet has no name, so setting it globally leaves the C locale alone.
  const auto old_global = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // Copied into a string, because a later setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string old_c = std::setlocale(LC_ALL, nullptr);
  // Returns null and changes nothing if the locale is not installed. The test then still runs with
  // the C++ facet alone.
  const bool have_german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  const auto during = to_json(s);
  // Both locales go back before the checks, so a failed expectation cannot leave them changed for
  // later tests, whose strtod calls depend on the decimal point.
  std::setlocale(LC_ALL, old_c.c_str());
  std::locale::global(old_global);

  EXPECT_EQ(during, before);
  // Equality alone would also hold if both texts were wrong in the same way, so the exact digits
  // are checked too.
  EXPECT_NE(during.find("\"equity\":1234567.25"), std::string::npos) << during;
  if (!have_german) std::printf("note: de_DE.UTF-8 not installed; checked with a comma-decimal C++ locale only\n");
}

}  // namespace
}  // namespace ostrevan
