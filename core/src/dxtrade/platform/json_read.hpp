#pragma once
// Reading the trading records from broker JSON.
//
// Two steps: `parse_json` turns text into a tree (rejecting repeated keys at any depth, nesting deeper than
// `max_json_depth`, invalid UTF-8, numbers outside the double range and trailing characters), and the
// `read_*` functions turn a tree into records by the per-field reading modes:
//   strict          the JSON type must match (an integer is accepted where a number is expected);
//   lenient number  a JSON number gives its value, any other value gives an absent field;
//   text-or-number  a string gives itself, a number its decimal text (shortest round-trip for floats),
//                   true/false, arrays and objects their compact JSON text;
//   int32           an integer that fits in 32 signed bits, anything else numeric is an error;
//   any JSON        kept as a tree, unchanged.
// A missing key or a JSON null always gives an absent field. Keys a record does not name are ignored. A record
// given as a JSON array instead of an object is read positionally, in the order of its fields.
//
// Failure is a `ReadError` whose text names the problem: "duplicate field `k`", "missing field `id`", a type
// mismatch beginning "invalid type:", an out-of-range integer beginning "invalid value:", or the parser's own
// description of malformed text. One bad field fails the whole record, and a bad element the whole list.
//
// The text overloads read through simdjson (dxtrade/platform/simd_view.hpp) and hand whatever that path does not take,
// every error included, to parse_json and the tree reader: the result is always exactly theirs, only faster.
// The fields each record reads, and in which mode, are its field list in records.hpp.
//
// Every function here is pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "model/records.hpp"

namespace ostrevan {

struct ReadError {
  std::string text;
};

// Called by ReadResult<T>::value() on an error; throws std::runtime_error carrying the text.
[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

template <class T>
using ReadResult = boost::system::result<T, ReadError>;

// Deepest nesting of arrays and objects that parse_json accepts; deeper input is an error, never a crash.
inline constexpr std::size_t max_json_depth = 128;

// Parses one JSON value (surrounding white space allowed, nothing else after it).
ReadResult<AnyJson> parse_json(std::string_view text);

// Records from an already parsed tree.
ReadResult<Order> read_order(const AnyJson& json);
ReadResult<OrderLeg> read_order_leg(const AnyJson& json);
ReadResult<Position> read_position(const AnyJson& json);
ReadResult<PositionKey> read_position_key(const AnyJson& json);
ReadResult<Instrument> read_instrument(const AnyJson& json);
ReadResult<AccountMetrics> read_account_metrics(const AnyJson& json);
ReadResult<DxTradeAccount> read_dxtrade_account(const AnyJson& json);

// Lists from a JSON array (null is not a list here: callers decide what a missing body means).
ReadResult<std::vector<Order>> read_orders(const AnyJson& json);
ReadResult<std::vector<Position>> read_positions(const AnyJson& json);
ReadResult<std::vector<Instrument>> read_instruments(const AnyJson& json);
ReadResult<std::vector<DxTradeAccount>> read_dxtrade_accounts(const AnyJson& json);

// The same from JSON text (parse_json, then the reader). Overloaded for string_view, std::string and C
// strings so that a call with text never competes with the tree overload.
#define OSTREVAN_TEXT_READER(Result, name)                                             \
  Result name(std::string_view text);                                                  \
  inline Result name(const std::string& text) { return name(std::string_view(text)); } \
  inline Result name(const char* text) { return name(std::string_view(text)); }
OSTREVAN_TEXT_READER(ReadResult<Order>, read_order)
OSTREVAN_TEXT_READER(ReadResult<OrderLeg>, read_order_leg)
OSTREVAN_TEXT_READER(ReadResult<Position>, read_position)
OSTREVAN_TEXT_READER(ReadResult<PositionKey>, read_position_key)
OSTREVAN_TEXT_READER(ReadResult<Instrument>, read_instrument)
OSTREVAN_TEXT_READER(ReadResult<AccountMetrics>, read_account_metrics)
OSTREVAN_TEXT_READER(ReadResult<DxTradeAccount>, read_dxtrade_account)
OSTREVAN_TEXT_READER(ReadResult<std::vector<Order>>, read_orders)
OSTREVAN_TEXT_READER(ReadResult<std::vector<Position>>, read_positions)
OSTREVAN_TEXT_READER(ReadResult<std::vector<Instrument>>, read_instruments)
OSTREVAN_TEXT_READER(ReadResult<std::vector<DxTradeAccount>>, read_dxtrade_accounts)
#undef OSTREVAN_TEXT_READER

// Single-value reading modes, for connector code that reads its own wire records with the same rules.
// Each returns the absent value for null. Error texts name the value and the expected type, not the key.
namespace json_mode {
ReadResult<std::optional<std::string>> strict_text(const AnyJson& v);
ReadResult<std::optional<double>> strict_number(const AnyJson& v);
ReadResult<std::optional<std::int64_t>> strict_integer(const AnyJson& v);
ReadResult<std::optional<bool>> strict_flag(const AnyJson& v);
ReadResult<std::optional<std::int32_t>> int32(const AnyJson& v);
ReadResult<std::optional<std::vector<std::string>>> strict_text_list(const AnyJson& v);
ReadResult<std::optional<std::map<std::string, std::string>>> text_map(const AnyJson& v);
std::optional<double> lenient_number(const AnyJson& v);
std::optional<std::string> text_or_number(const AnyJson& v);
}  // namespace json_mode

// `DxTradeAccount` → `Account`: null id gives "", a string itself, a number its decimal text, anything else
// its compact JSON text; the other fields carry over.
Account to_account(const DxTradeAccount& a);

// Text of a JSON value the way ids are normalised: null gives "", a string itself, a number its decimal text
// (floats shortest round-trip), anything else its compact JSON text.
std::string json_id_text(const AnyJson& v);

// Compact JSON text of a tree (no spaces; numbers shortest round-trip; invalid UTF-8 replaced by U+FFFD).
std::string compact_json(const AnyJson& v);

// Short description of a JSON value as used in "invalid type:" texts, e.g. `string "100"`, `floating point
// `2.5``, `map`.
std::string describe_json(const AnyJson& v);

}  // namespace ostrevan
