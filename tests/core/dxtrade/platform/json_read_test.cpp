/*
 * Checks how JSON text becomes typed records: which values each kind of field accepts, the exact
 * error texts, and the limits on depth, numbers and encoding. Most tests are tables of rows run
 * through check, which calls read_field to read one record, write it back and pick out one field.
 * The later tests feed the same text to the text readers and to the tree readers and require equal
 * records or equal errors. The tree reader sets the standard there, so a change to the accepted
 * input or to an error text has to be made on both paths. Apart from the locale test, which
 * changes process-wide settings and restores them, the tests share no state.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

#include "dxtrade/platform/json_read.hpp"
#include "model/json_write.hpp"

namespace ostrevan {
namespace {

// Reads `json` as the named record, writes it back and returns the written value of `field` as compact JSON,
// or the reader's error text. Reading and writing are checked together, so a field read in the wrong mode or
// written under the wrong key both show.
std::string read_field(std::string_view record, std::string_view json, std::string_view field) {
  std::string written;
  // Returns empty text on success and leaves the JSON in written; otherwise it returns the error,
  // which read_field passes on unchanged.
  auto write = [&](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().text;
    write_json(written, *r);
    return {};
  };
  std::string err;
  if (record == "order")
    err = write(read_order(json));
  else if (record == "leg")
    err = write(read_order_leg(json));
  else if (record == "position")
    err = write(read_position(json));
  else if (record == "key")
    err = write(read_position_key(json));
  else if (record == "instrument")
    err = write(read_instrument(json));
  else if (record == "metrics")
    err = write(read_account_metrics(json));
  else if (record == "account") {
    // An account is converted with to_account before it is written, so the account rows test the
    // reader and the conversion together.
    auto r = read_dxtrade_account(json);
    if (!r) return "error: " + r.error().text;
    write_json(written, to_account(*r));
  } else {
    ADD_FAILURE() << "unknown record " << record;
  }
  if (!err.empty()) return err;
  const auto tree = nlohmann::json::parse(written);
  // Kept apart from null: a field that is absent in the input is normally written as null, while
  // this result means the writer has no such key.
  if (!tree.contains(field)) return "not written";
  // The tree keeps object keys sorted, so expected objects in the tables must list their keys in
  // alphabetical order whatever the order in the input.
  return tree.at(std::string(field)).dump();
}

struct FieldCase {
  // Set with __LINE__ in each row, because a failure inside the shared check function would
  // otherwise point at check and not at the row.
  int line;
  const char* record;
  const char* json;
  const char* field;
  const char* expected;  // written value as compact JSON, or "error: " + the start of the error text
};

// Runs one row. Errors are compared only up to the length of the expected text, so a row can give
// just the start of a long message; written values must match in full.
void check(const FieldCase& c) {
  SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.json);
  const auto got = read_field(c.record, c.json, c.field);
  const std::string expected = c.expected;
  if (expected.rfind("error: ", 0) == 0) {
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// A strict field takes its own type, null or absence, and anything else fails the whole record.
// Null is allowed for the field itself but not inside it: a null map value or a null list element
// is an error.
TEST(ReadingModes, StrictFieldsAcceptOnlyTheirType) {
  // Integers that do not fit fail in two ways. 9223372036854775808 is one above the signed maximum
  // but still fits an unsigned 64-bit number, so it is an integer with an invalid value.
  // 99999999999999999999 fits neither, is parsed as floating point and so has the wrong type. 7.0
  // is refused too, since the written form decides and not the value.
  const FieldCase cases[] = {
      // text
      {__LINE__, "order", R"({"status":"WORKING"})", "status", R"("WORKING")"},
      {__LINE__, "order", R"({"status":null})", "status", "null"},
      {__LINE__, "order", R"({})", "status", "null"},
      {__LINE__, "order", R"({"status":5})", "status", "error: invalid type: integer `5`, expected a string"},
      {__LINE__, "position", R"({"symbol":["A"]})", "symbol", "error: invalid type: sequence"},
      // number (an integer is a number)
      {__LINE__, "position", R"({"quantity":-5})", "quantity", "-5"},
      {__LINE__, "position", R"({"quantity":2.25})", "quantity", "2.25"},
      {__LINE__, "position", R"({"quantity":"5"})", "quantity", R"(error: invalid type: string "5", expected f64)"},
      {__LINE__, "position", R"({"cost":true})", "cost", "error: invalid type: boolean `true`"},
      {__LINE__, "metrics", R"({"equity":"100"})", "equity", R"(error: invalid type: string "100")"},
      {__LINE__, "metrics", R"({"equity":100,"dayClosedPl":-3.5})", "dayClosedPl", "-3.5"},
      {__LINE__, "instrument", R"({"lotSize":{}})", "lotSize", "error: invalid type: map"},
      // integer
      {__LINE__, "order", R"({"version":7})", "version", "7"},
      {__LINE__, "order", R"({"version":-9223372036854775808})", "version", "-9223372036854775808"},
      {__LINE__, "order", R"({"version":7.5})", "version", "error: invalid type: floating point `7.5`"},
      {__LINE__, "order", R"({"version":7.0})", "version", "error: invalid type: floating point `7.0`"},
      {__LINE__, "order", R"({"legCount":"2"})", "legCount", "error: invalid type: string"},
      {__LINE__, "order", R"({"version":9223372036854775808})", "version", "error: invalid value: integer"},
      {__LINE__, "position", R"({"time":99999999999999999999})", "time", "error: invalid type: floating point"},
      // flag
      {__LINE__, "order", R"({"finalStatus":false})", "finalStatus", "false"},
      {__LINE__, "order", R"({"finalStatus":"true"})", "finalStatus", "error: invalid type: string"},
      {__LINE__, "instrument", R"({"open":1})", "open", "error: invalid type: integer `1`, expected a boolean"},
      // list of texts, map of texts
      {__LINE__, "account", R"({"id":"A","tradeAssetTypes":["STOCK","OPTION"]})", "tradeAssetTypes",
       R"(["STOCK","OPTION"])"},
      {__LINE__, "account", R"({"id":"A","tradeAssetTypes":["STOCK",1]})", "tradeAssetTypes",
       "error: invalid type: integer `1`, expected a string"},
      {__LINE__, "account", R"({"id":"A","tradeAssetTypes":"STOCK"})", "tradeAssetTypes",
       "error: invalid type: string"},
      {__LINE__, "instrument", R"({"additionalFields":{"VISION_EASY_TO_BORROW":"true","B":""}})", "additionalFields",
       R"({"B":"","VISION_EASY_TO_BORROW":"true"})"},
      {__LINE__, "instrument", R"({"additionalFields":{"A":true}})", "additionalFields",
       "error: invalid type: boolean `true`, expected a string"},
      {__LINE__, "instrument", R"({"additionalFields":{"A":null}})", "additionalFields", "error: invalid type: null"},
      {__LINE__, "instrument", R"({"additionalFields":[]})", "additionalFields", "error: invalid type: sequence"},
      // nested record and list of records
      {__LINE__, "position", R"({"positionKey":{"instrumentId":7,"positionCode":"P1"}})", "positionKey",
       R"({"instrumentId":"7","positionCode":"P1"})"},
      {__LINE__, "position", R"({"positionKey":{"positionCode":7}})", "positionKey", "error: invalid type: integer"},
      {__LINE__, "position", R"({"positionKey":"P1"})", "positionKey", "error: invalid type: string"},
      {__LINE__, "order", R"({"legs":[{"positionEffect":3}]})", "legs", "error: invalid type: integer"},
      {__LINE__, "order", R"({"legs":{}})", "legs", "error: invalid type: map, expected a sequence"},
      {__LINE__, "order", R"({"legs":[null]})", "legs", "error: invalid type: null, expected struct OrderLeg"},
      {__LINE__, "order", R"({"legs":[]})", "legs", "[]"},
  };
  for (const auto& c : cases) check(c);
}

// These fields turn a value of the wrong type into null instead of rejecting the record, so one
// odd price does not lose an order. The leg rows show it: the text price becomes null while the
// quantity 3 beside it is still read.
TEST(ReadingModes, LenientNumbersNeverFail) {
  const FieldCase cases[] = {
      {__LINE__, "order", R"({"quantity":"100"})", "quantity", "null"},
      {__LINE__, "order", R"({"quantity":true})", "quantity", "null"},
      {__LINE__, "order", R"({"limitPrice":[1]})", "limitPrice", "null"},
      {__LINE__, "order", R"({"averagePrice":{"v":1}})", "averagePrice", "null"},
      {__LINE__, "order", R"({"quantity":-100})", "quantity", "-100"},
      {__LINE__, "order", R"({"filledQuantity":0.1})", "filledQuantity", "0.1"},
      {__LINE__, "order", R"({"remainingQuantity":99999999999999999999})", "remainingQuantity", "1e+20"},
      {__LINE__, "leg", R"({"price":"1.5","quantity":3})", "price", "null"},
      {__LINE__, "leg", R"({"price":"1.5","quantity":3})", "quantity", "3"},
      {__LINE__, "leg", R"({"legRatio":1,"averagePrice":false})", "averagePrice", "null"},
  };
  for (const auto& c : cases) check(c);
}

// Text is taken without its quotes and any other value as compact JSON with sorted keys, so
// {"z":1,"b":null} comes out with b first. Null stays null and does not become the text "null".
// The largest unsigned 64-bit number keeps all its digits, which a detour through double would
// lose.
TEST(ReadingModes, TextOrNumberGivesTheTextOfAnyValue) {
  const FieldCase cases[] = {
      {__LINE__, "order", R"({"orderId":123456789,"orderChainId":"A-17"})", "orderId", R"("123456789")"},
      {__LINE__, "order", R"({"orderId":123456789,"orderChainId":"A-17"})", "orderChainId", R"("A-17")"},
      {__LINE__, "order", R"({"orderId":true})", "orderId", R"("true")"},
      {__LINE__, "order", R"({"orderId":null})", "orderId", "null"},
      {__LINE__, "order", R"({"orderId":1.5})", "orderId", R"("1.5")"},
      {__LINE__, "order", R"({"orderId":-42})", "orderId", R"("-42")"},
      {__LINE__, "order", R"({"orderId":18446744073709551615})", "orderId", R"("18446744073709551615")"},
      {__LINE__, "order", R"({"orderChainId":[1,"a",{"z":1,"b":null}]})", "orderChainId",
       R"("[1,\"a\",{\"b\":null,\"z\":1}]")"},
      {__LINE__, "key", R"({"instrumentId":1001})", "instrumentId", R"("1001")"},
      {__LINE__, "instrument", R"({"id":"1001"})", "id", R"("1001")"},
      {__LINE__, "instrument", R"({"id":1001})", "id", R"("1001")"},
  };
  for (const auto& c : cases) check(c);
}

// Both ends of the range are accepted, -2147483648 and 2147483647, and one step below the lower
// end is an invalid value. As with the 64-bit fields, 2.0 is refused for its type although it is a
// whole number.
TEST(ReadingModes, Int32AcceptsOnlyIntegersInRange) {
  const FieldCase cases[] = {
      {__LINE__, "instrument", R"({"precision":2})", "precision", "2"},
      {__LINE__, "instrument", R"({"precision":2.0})", "precision",
       "error: invalid type: floating point `2.0`, expected i32"},
      {__LINE__, "instrument", R"({"precision":3000000000})", "precision",
       "error: invalid value: integer `3000000000`"},
      {__LINE__, "instrument", R"({"currencyPrecision":-2147483648})", "currencyPrecision", "-2147483648"},
      {__LINE__, "instrument", R"({"currencyPrecision":-2147483649})", "currencyPrecision", "error: invalid value"},
      {__LINE__, "instrument", R"({"quantityPrecision":2147483647})", "quantityPrecision", "2147483647"},
      {__LINE__, "instrument", R"({"quantityPrecision":"2"})", "quantityPrecision", "error: invalid type: string"},
  };
  for (const auto& c : cases) check(c);
}

// Nested values, nulls included, pass through without being interpreted. Instruments is read into
// the order but has no key in the written form, hence the last row.
TEST(ReadingModes, AnyJsonIsKeptUnchanged) {
  const FieldCase cases[] = {
      {__LINE__, "position", R"({"takeProfit":{"price":1.5,"legs":[1,null,"x"]}})", "takeProfit",
       R"({"legs":[1,null,"x"],"price":1.5})"},
      {__LINE__, "position", R"({"stopLoss":"none"})", "stopLoss", R"("none")"},
      {__LINE__, "position", R"({"stopLoss":null})", "stopLoss", "null"},
      {__LINE__, "order", R"({"instruments":{"AAPL":{}}})", "instruments", "not written"},
  };
  for (const auto& c : cases) check(c);
}

// The key must be present, yet its value may be null, which gives an empty id and not an absent
// one. That differs from the order ids above, where null stays null.
TEST(DxTradeAccount, IdBecomesTextAndIsRequired) {
  const FieldCase cases[] = {
      {__LINE__, "account", R"({"id":42})", "id", R"("42")"},
      {__LINE__, "account", R"({"id":null})", "id", R"("")"},
      {__LINE__, "account", R"({"id":"ACC-1"})", "id", R"("ACC-1")"},
      {__LINE__, "account", R"({"id":2.5})", "id", R"("2.5")"},
      {__LINE__, "account", R"({"id":{"b":1,"a":[true]}})", "id", R"("{\"a\":[true],\"b\":1}")"},
      {__LINE__, "account", R"({"accountCode":"X"})", "id", "error: missing field `id`"},
      {__LINE__, "account", R"({"id":1,"paperMoney":"yes"})", "id", "error: invalid type: string"},
      {__LINE__, "account", R"({"id":1,"accountCode":"C1","paperMoney":true,"cashType":"MARGIN","currency":"USD"})",
       "paperMoney", "true"},
      {__LINE__, "account", R"({"id":1,"accountCode":"C1","paperMoney":true,"cashType":"MARGIN","currency":"USD"})",
       "cashType", R"("MARGIN")"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ToAccount, OtherFieldsCarryOver) {
  // Built by hand instead of read, so this covers the conversion alone: the id, still a JSON
  // number here, becomes text and the other five values are copied as they are.
  DxTradeAccount d{nlohmann::json(42), "CODE", false, "CASH", std::vector<std::string>{"STOCK"}, "EUR"};
  const Account a = to_account(d);
  EXPECT_EQ(a, (Account{"42", "CODE", false, "CASH", std::vector<std::string>{"STOCK"}, "EUR"}));
}

// An array is matched to the fields in order. A short one leaves the remaining fields null, while
// one with more elements than the record has fields is an error: three values for the two fields
// of a key.
TEST(RecordShape, UnknownKeysIgnoredArraysReadPositionallyOtherValuesRejected) {
  const FieldCase cases[] = {
      {__LINE__, "key", R"({"instrumentId":"1","extra":{"deep":[1,2]}})", "instrumentId", R"("1")"},
      {__LINE__, "key", R"([5,"P-9"])", "positionCode", R"("P-9")"},
      {__LINE__, "key", R"([5])", "positionCode", "null"},
      {__LINE__, "key", R"([5,"P",3])", "positionCode", "error: invalid length 3"},
      {__LINE__, "key", R"("P")", "positionCode", "error: invalid type: string \"P\", expected struct PositionKey"},
      {__LINE__, "order", R"(null)", "orderId", "error: invalid type: null, expected struct Order"},
      {__LINE__, "metrics", R"(12)", "equity", "error: invalid type: integer `12`, expected struct AccountMetrics"},
  };
  for (const auto& c : cases) check(c);
}

// A numeric facet with a comma decimal point and dot grouping, as a German desktop would have.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(ReadLocale, NumbersIgnoreTheGlobalLocale) {
  // The new locale takes ownership of the facet and deletes it when no longer used, so there is no
  // matching delete. The call returns the previous global locale, which is needed to restore it.
  const auto old_global = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // Copied into a string, because later setlocale calls may overwrite the buffer behind the
  // returned pointer.
  const std::string old_c = std::setlocale(LC_ALL, nullptr);
  // The C locale is changed as well, since functions such as strtod follow it and not the C++ one.
  // Where this locale is not installed the call changes nothing, and only the C++ half of the test
  // takes effect.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  auto reread = read_account_metrics(R"({"equity":1234567.25})");
  // Both locales are restored before any assertion: a failing ASSERT returns at once and would
  // leave the German settings in place for the tests that run afterwards.
  std::setlocale(LC_ALL, old_c.c_str());
  std::locale::global(old_global);

  ASSERT_TRUE(reread);
  // An exact comparison is fine here, since a number ending in .25 has an exact binary form.
  EXPECT_EQ(reread->equity, 1234567.25);
}

// A repeat is refused wherever it occurs, even under a key that the record would ignore and inside
// a value kept as plain JSON. The record reader must report the same text as the parser, so both
// are checked for each row.
TEST(ParseJson, RepeatedKeysAreRejectedAtAnyDepth) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"orderId":1,"orderId":2})", "duplicate field `orderId`"},
      {R"({"legs":[{"price":1,"price":1}]})", "duplicate field `price`"},
      {R"({"takeProfit":{"a":{"b":1,"b":2}}})", "duplicate field `b`"},
      {R"({"unknownKey":1,"unknownKey":1})", "duplicate field `unknownKey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto tree = parse_json(c.json);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text, c.error);
    auto order = read_order(c.json);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().text, c.error);
  }
  // The same key in two sibling objects is not a repeat.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])"));
}

// Text counts as valid when append_valid_utf8 copies it without a change.
bool valid_utf8(const std::string& s) {
  std::string copy;
  append_valid_utf8(copy, s);
  return copy == s;
}

TEST(ParseJson, HostileInputIsAnErrorNeverACrash) {
  // The limit is inclusive: max_json_depth open brackets are read and one more is refused.
  const std::string deep_ok = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
  const std::string too_deep = std::string(max_json_depth + 1, '[') + std::string(max_json_depth + 1, ']');
  // A million brackets that are never closed. The expected error is the depth limit and not a
  // parse error, which shows that reading stops at the limit instead of recursing to the end of
  // the text.
  const std::string very_deep(1'000'000, '[');
  // The same check through nested objects, which reach the limit by keys and values instead of
  // list elements.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += R"({"a":)";
    return s;
  }();
  const struct {
    std::string json;
    bool ok;
    const char* error_start;
  } cases[] = {
      {deep_ok, true, ""},
      {too_deep, false, "recursion limit exceeded"},
      {very_deep, false, "recursion limit exceeded"},
      {deep_objects, false, "recursion limit exceeded"},
      {"1e400", false, "number overflow"},
      {"-1e400", false, "number overflow"},
      {"99999999999999999999", true, ""},
      {"\"\xff\xfe\"", false, "parse error"},
      {"{\"a\xc0\xaf\":1}", false, "parse error"},
      {R"("\ud800")", false, "parse error"},
      {"", false, "parse error"},
      {"{\"a\":", false, "parse error"},
      {"{} x", false, "parse error"},
      {"[1,]", false, "parse error"},
      {"NaN", false, "parse error"},
      {std::string("\"a\0b\"", 5), false, "parse error"},
  };
  for (const auto& c : cases) {
    // Shortened because some inputs run to a million characters.
    SCOPED_TRACE(c.json.substr(0, 40));
    auto tree = parse_json(c.json);
    EXPECT_EQ(static_cast<bool>(tree), c.ok);
    if (!tree) {
      // Finding the expected text at position 0 means that the message starts with it; what
      // follows may vary.
      EXPECT_EQ(tree.error().text.rfind(c.error_start, 0), 0u) << tree.error().text;
      // Some of these inputs are themselves invalid UTF-8, so an error that quoted them unchanged
      // would fail here.
      EXPECT_TRUE(valid_utf8(tree.error().text)) << "error texts go into log lines";
    }
  }
}

// A list is all or nothing: the good first order is not returned when the second one fails. The
// error is the one of the bad field, without a position in the list.
TEST(ListReaders, OneBadElementFailsTheList) {
  auto orders = read_orders(R"([{"orderId":1},{"orderId":2,"version":"x"}])");
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error().text.rfind("invalid type: string \"x\", expected i64", 0), 0u);

  auto ok = read_orders(R"([{"orderId":1},{"orderId":"2"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].orderId, "2");

  // A single record, or null, is not accepted in place of a list, but an empty list is.
  EXPECT_FALSE(read_positions(R"({"uid":"p"})"));
  EXPECT_FALSE(read_instruments("null"));
  EXPECT_TRUE(read_instruments("[]"));

  auto accounts = read_dxtrade_accounts(R"([{"id":1},{"accountCode":"x"}])");
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().text, "missing field `id`");
}

// Covers a record that both paths read without trouble; the larger comparison further down deals
// with the awkward input.
TEST(ListReaders, TreeAndTextOverloadsAgree) {
  const std::string text = R"([{"id":7,"symbol":"AAPL","precision":2,"additionalFields":{"K":"V"}}])";
  auto tree = parse_json(text);
  ASSERT_TRUE(tree);
  auto from_tree = read_instruments(*tree);
  auto from_text = read_instruments(text);
  ASSERT_TRUE(from_tree);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_tree, *from_text);
  EXPECT_EQ((*from_text)[0].id, "7");
  EXPECT_EQ((*from_text)[0].precision, 2);
}

// The text readers parse with the fast reader and hand everything it does not take to the tree reader. Either
// way the result must be the one the tree reader gives: the same records, or the same error text.
template <class Result>
std::string outcome(const Result& r) {
  // Reduces a result to text, so that records of any type, and errors, can be compared with a
  // plain string comparison.
  if (!r) return "error: " + r.error().text;
  std::string out;
  for (const auto& e : *r) {
    // Chooses at compile time: record types that write_json accepts are written directly, and the
    // account type goes through to_account. That conversion turns both 42 and "42" into the same
    // text, which is why the original id is added behind it.
    if constexpr (requires { write_json(out, e); }) {
      write_json(out, e);
    } else {
      write_json(out, to_account(e));
      out += compact_json(e.id);  // the id as it came, not only its text
    }
    // The written form alone could hide differences in these two fields, so they are added for the
    // record types that have them. An absent createdTime shows as -1 and absent instruments as a
    // dash.
    if constexpr (requires { e.createdTime; }) out += compact_json(AnyJson(e.createdTime.value_or(-1)));
    if constexpr (requires { e.instruments; }) out += e.instruments ? compact_json(*e.instruments) : "-";
  }
  return out;
}

// The expected side parses to a tree first. If that already fails, its error is what the text
// reader has to report, word for word.
template <class TextReader, class TreeReader>
void expect_same(const std::string& text, TextReader from_text, TreeReader from_tree) {
  const std::string got = outcome(from_text(std::string_view(text)));
  auto tree = parse_json(text);
  const std::string want = tree ? outcome(from_tree(*tree)) : "error: " + tree.error().text;
  EXPECT_EQ(got, want);
}

// Wraps the value 1 in depth levels inside an order's instruments. The outer list and the order
// object add two more, so a depth of 126 makes 128 levels in all and 127 makes 129.
std::string nest(int depth, const char* open, const char* close) {
  std::string s = R"([{"orderId":1,"instruments":)";
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s + "}]";
}

// Expected results are not spelled out, since only agreement with the tree reader counts. The
// texts aim at places where two parsers tend to part: negative zero, underflow, integers at the
// 64-bit edges, escapes, a byte order mark, control characters, trailing text, positional arrays
// and deep nesting.
TEST(ListReaders, FastReaderAgreesWithTheTreeReader) {
  const std::string texts[] = {
      R"([{"orderId":7,"account":"A","version":3,"legs":[{"price":1.5,"quantity":"x"}],"quantity":-0,)"
      R"("limitPrice":1e-400,"instruments":{"AAPL":{"z":[1,2.5,-3,true,null]}},"createdTime":1709303405000}])",
      // Two bad fields: the tree reader reports the first in key order, whatever the text order.
      R"([{"version":"x","account":5}])",
      R"([{"orderId":1,"instruments":{"A":{"x":1,"x":2}}}])",
      R"([{"orderId":1},{"orderId":1,"orderId":2}])",
      R"([{"version":9223372036854775808}])",
      R"([{"version":9223372036854775807,"orderChainId":18446744073709551615,"orderId":-0}])",
      R"([{"orderId":18446744073709551616,"quantity":123456789012345678901234567890}])",
      R"([{"orderId":"\u00e9\ud83d\ude00\n\"","account":"caf\u00e9"}])",
      "[{\"orderId\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}]",
      "\xef\xbb\xbf[{\"orderId\":1}]",
      "[{\"orderId\":\"a\x01\"}]",
      R"([{"orderId":"\ud800"}])",
      "[{\"orderId\":\"\xff\"}]",
      R"([{"quantity":1e400}])",
      "  [ {\"orderId\" : 1 } ]  ",
      "[{\"orderId\":1}] x",
      R"([["A","7","OC",1]])",
      R"([[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,null,null]])",
      nest(126, "[", "]"),
      nest(127, "[", "]"),
      nest(126, R"({"a":)", "}"),
      nest(127, R"({"a":)", "}"),
      R"([{"id":1,"precision":2147483648,"additionalFields":{"K":"V","J":1}}])",
      R"([{"id":null,"accountCode":"X"},{"id":{"b":1,"a":[2]}}])",
      R"([{"accountCode":"X"}])",
      "[]",
      "null",
  };
  // Every text goes through all four list readers, including those it was not written for. An
  // order read as an account, for example, must fail with the same message on both paths.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    // The lambdas pick the overload; the bare name read_orders stands for several functions, so
    // the template could not deduce its argument.
    expect_same(
        text, [](std::string_view t) { return read_orders(t); }, [](const AnyJson& j) { return read_orders(j); });
    expect_same(
        text, [](std::string_view t) { return read_instruments(t); },
        [](const AnyJson& j) { return read_instruments(j); });
    expect_same(
        text, [](std::string_view t) { return read_positions(t); }, [](const AnyJson& j) { return read_positions(j); });
    expect_same(
        text, [](std::string_view t) { return read_dxtrade_accounts(t); },
        [](const AnyJson& j) { return read_dxtrade_accounts(j); });
  }
  // The deepest nesting the tree reader accepts is read; one level more is refused with its text.
  EXPECT_TRUE(read_orders(nest(max_json_depth - 2, "[", "]")));
  // With the two outer levels this comes to max_json_depth + 1. The error text is checked outright
  // here, because agreement between the readers alone would not show what they agree on.
  auto too_deep = read_orders(nest(max_json_depth - 1, "[", "]"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text, "recursion limit exceeded");
}

}  // namespace
}  // namespace ostrevan
