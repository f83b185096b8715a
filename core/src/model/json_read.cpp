/*
 * Reads JSON text or an already parsed tree into the typed records. parse_json builds the tree
 * through TreeBuilder, and read_record then matches it against the record's Schema, a table that
 * pairs each field name with a reading function. Those functions mostly go through the json_mode
 * readers, which decide how strict a field is. Failures travel up as a ReadError, with the
 * innermost field's name added on the way, and the first one ends the whole read.
 */
#include "model/json_read.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "model/json_write.hpp"
#include "util/number_text.hpp"

namespace ostrevan {

// Called by Boost's result when value() is asked of a failed read; only the text is carried into
// the exception.
void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

namespace {

using Json = AnyJson;

ReadError fail(std::string text) { return ReadError{std::move(text)}; }

// Builds texts such as: invalid type: integer `5`, expected a string. The caller adds the field
// name, if there is one.
ReadError type_error(const Json& v, std::string_view expected) {
  std::string t = "invalid type: ";
  t += describe_json(v);
  t += ", expected ";
  t += expected;
  return fail(std::move(t));
}

// Builds the tree from parser events so that a key repeated inside one object is caught: the tree's own
// parser keeps the last value silently. The event parser is iterative, and the depth bound keeps every later
// recursive walk over the tree (copy, compare, write) shallow.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The parser goes on while a handler returns true. put() gives back the address of the stored
  // value, so these scalar handlers do not stop the parse.
  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) {
    // JSON text has no form for infinity or NaN, so neither may enter the tree.
    if (!std::isfinite(v)) {
      error_ = "number out of range";
      return false;
    }
    return put(Json(v)) != nullptr;
  }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  // The parser's handler interface demands this method, though JSON text has no binary values.
  bool binary(binary_t&) {
    error_ = "binary values are not JSON text";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    auto* obj = stack_.back()->get_ptr<Json::object_t*>();
    // Inserts a null placeholder at once and points slot_ at it; the value event that follows
    // fills it. A failed insert means the key was already there.
    auto [it, inserted] = obj->try_emplace(k);
    if (!inserted) {
      error_ = "duplicate field `";
      append_valid_utf8(error_, k);
      error_ += '`';
      return false;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    // slot_ needs no restoring: the enclosing object's next value is preceded by its own key
    // event, and arrays do not use it.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Runs for errors the parser itself finds. When a handler above returns false, the parser just
  // stops, so that handler's text in error_ stays.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The parser quotes the bytes it stopped at, which may be the invalid UTF-8 it rejects.
    error_.clear();
    append_valid_utf8(error_, what);
    return false;
  }

  // Empties the builder; call it once, after a successful parse.
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool open(Json::value_t kind) {
    // Counts the containers already open, so exactly max_json_depth levels are accepted and the
    // next one is refused.
    if (stack_.size() >= max_json_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    // The empty container is stored in its final place first and then filled there through the
    // pointer, so closing it only pops the stack.
    Json* v = put(Json(kind));
    stack_.push_back(v);
    return true;
  }

  // Stores a value where the parser currently stands: as the root, at the end of the open array,
  // or in the slot of the last key. The returned pointer holds until the same parent receives
  // another element.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto* arr = top->get_ptr<Json::array_t*>();
      arr->push_back(std::move(v));
      return &arr->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  // The open containers, outermost first. A parent gets no new element while a child is open, so
  // growing an array cannot move a container that is still on the stack.
  std::vector<Json*> stack_;
  // Where the value of the last key belongs; meaningful only between a key and its value.
  Json* slot_ = nullptr;
  std::string error_;
};

// Moves a reader's result into the record. A null in the JSON arrives here as an empty optional
// and clears the field; on failure the field is left alone and the error goes to `err`.
template <class T>
bool assign(std::optional<T>& field, ReadResult<std::optional<T>>&& r, ReadError& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

// One readable field of a record: its JSON name and how to read it into the record.
template <class R>
struct Field {
  std::string_view name;
  // A plain function pointer, so the lambdas in the tables must not capture anything. On failure
  // it fills the error and returns false.
  bool (*read)(R&, const Json&, ReadError&);
};

// In these macros `f` is both the JSON key and the member name, so a member renamed on its own no
// longer compiles, and renaming both changes the accepted JSON.
#define STRICT_TEXT(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::strict_text(v), e); }}
#define STRICT_NUMBER(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::strict_number(v), e); }}
#define STRICT_INTEGER(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::strict_integer(v), e); }}
#define STRICT_FLAG(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::strict_flag(v), e); }}
#define INT32(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::int32(v), e); }}
#define TEXT_LIST(R, f)                                                                   \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) {                                    \
             return assign(r.f, json_mode::strict_text_list(v), e);                       \
           }}
#define TEXT_MAP(R, f) \
  Field<R>{#f, [](R& r, const Json& v, ReadError& e) { return assign(r.f, json_mode::text_map(v), e); }}
// Cannot fail: a value of another type, such as the text "1.5", leaves the field absent instead of
// rejecting the record.
#define LENIENT(R, f)                               \
  Field<R>{#f, [](R& r, const Json& v, ReadError&) { \
             r.f = json_mode::lenient_number(v);     \
             return true;                            \
           }}
// Takes ids in either form: 42 and "42" both end up as the text 42.
#define TEXT_OR_NUMBER(R, f)                        \
  Field<R>{#f, [](R& r, const Json& v, ReadError&) { \
             r.f = json_mode::text_or_number(v);     \
             return true;                            \
           }}
// Keeps the value as JSON whatever its type; null becomes an absent field, not a stored JSON null.
#define ANY(R, f)                                   \
  Field<R>{#f, [](R& r, const Json& v, ReadError&) { \
             if (v.is_null())                        \
               r.f.reset();                          \
             else                                    \
               r.f = v;                              \
             return true;                            \
           }}

// Each specialisation supplies `name`, used in error texts, and `fields`. The order of `fields`
// matters, because records may also come as arrays read by position.
template <class R>
struct Schema;

template <class R, std::size_t N>
bool read_field(R& record, const std::array<Field<R>, N>& fields, std::size_t index, const Json& v,
                ReadError& err) {
  if (fields[index].read(record, v, err)) return true;
  // Name the innermost field once; outer records leave the text as it is.
  if (err.text.find(" at `") == std::string::npos) {
    // The nested read has already added its name when the error gets here. A number in a leg's
    // `instrument` is therefore reported at `instrument`, not at `legs`.
    err.text += " at `";
    err.text += fields[index].name;
    err.text += '`';
  }
  return false;
}

// Accepts a record as an object, matched by key, or as an array, matched by position. Members not
// mentioned stay at their defaults, and the first bad field discards the whole record.
template <class R>
ReadResult<R> read_record(const Json& json) {
  const auto& fields = Schema<R>::fields;
  R record{};
  ReadError err;
  if (json.is_object()) {
    for (const auto& [key, value] : *json.get_ptr<const Json::object_t*>()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field runs through the loop without effect, so unknown members are
        // ignored.
        if (fields[i].name != key) continue;
        if (!read_field(record, fields, i, value, err)) return err;
        break;
      }
    }
    return record;
  }
  if (json.is_array()) {
    const auto& arr = *json.get_ptr<const Json::array_t*>();
    // A shorter array is accepted and leaves the trailing fields absent; a longer one has values
    // with no field to go to.
    if (arr.size() > fields.size()) {
      return fail("invalid length " + std::to_string(arr.size()) + ", expected struct " +
                  std::string(Schema<R>::name) + " with " + std::to_string(fields.size()) + " elements");
    }
    // Element i belongs to fields[i], so reordering a Schema table changes how arrays are read.
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!read_field(record, fields, i, arr[i], err)) return err;
    }
    return record;
  }
  return type_error(json, "struct " + std::string(Schema<R>::name));
}

// One bad element fails the whole list. Null is refused here, unlike in optional_list.
template <class R>
ReadResult<std::vector<R>> read_list(const Json& json) {
  if (!json.is_array()) return type_error(json, "a sequence");
  const auto& arr = *json.get_ptr<const Json::array_t*>();
  std::vector<R> out;
  out.reserve(arr.size());
  for (const auto& element : arr) {
    auto r = read_record<R>(element);
    if (!r) return std::move(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Optional nested records and lists of records (null gives absent).
template <class R>
ReadResult<std::optional<R>> optional_record(const Json& v) {
  if (v.is_null()) return std::optional<R>{};
  auto r = read_record<R>(v);
  if (!r) return std::move(r.error());
  return std::optional<R>(std::move(*r));
}
// Null and an empty array stay distinct: the first gives an absent list, the second a present list
// with no elements.
template <class R>
ReadResult<std::optional<std::vector<R>>> optional_list(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<R>>{};
  auto r = read_list<R>(v);
  if (!r) return std::move(r.error());
  return std::optional<std::vector<R>>(std::move(*r));
}

// As an array, [123, "P1"] reads as instrumentId 123, kept as text, and positionCode P1.
template <>
struct Schema<PositionKey> {
  static constexpr std::string_view name = "PositionKey";
  static inline const std::array fields{
      TEXT_OR_NUMBER(PositionKey, instrumentId),
      STRICT_TEXT(PositionKey, positionCode),
  };
};

template <>
struct Schema<Position> {
  static constexpr std::string_view name = "Position";
  static inline const std::array fields{
      STRICT_TEXT(Position, uid),
      STRICT_TEXT(Position, accountId),
      Field<Position>{"positionKey",
                      [](Position& r, const Json& v, ReadError& e) {
                        // No macro covers nested records, so the lambda is written out. The key
                        // object may itself be null, which leaves positionKey absent.
                        return assign(r.positionKey, optional_record<PositionKey>(v), e);
                      }},
      STRICT_NUMBER(Position, quantity),
      STRICT_NUMBER(Position, cost),
      STRICT_NUMBER(Position, costBasis),
      STRICT_NUMBER(Position, openCost),
      STRICT_NUMBER(Position, marginRate),
      STRICT_INTEGER(Position, time),
      STRICT_INTEGER(Position, modifiedTime),
      STRICT_TEXT(Position, userLogin),
      ANY(Position, takeProfit),
      ANY(Position, stopLoss),
      STRICT_TEXT(Position, symbol),
  };
};

// Only the two text fields can reject a leg; a price or quantity of the wrong type just reads as
// absent.
template <>
struct Schema<OrderLeg> {
  static constexpr std::string_view name = "OrderLeg";
  static inline const std::array fields{
      STRICT_TEXT(OrderLeg, instrument),     STRICT_TEXT(OrderLeg, positionEffect),
      LENIENT(OrderLeg, price),              LENIENT(OrderLeg, legRatio),
      LENIENT(OrderLeg, quantity),           LENIENT(OrderLeg, filledQuantity),
      LENIENT(OrderLeg, remainingQuantity),  LENIENT(OrderLeg, averagePrice),
  };
};

// Strictness varies by field: prices and quantities are lenient and the two numeric-or-text ids
// take either form, while flags, times and other texts reject the order when their type is wrong.
template <>
struct Schema<Order> {
  static constexpr std::string_view name = "Order";
  static inline const std::array fields{
      STRICT_TEXT(Order, account),
      TEXT_OR_NUMBER(Order, orderId),
      STRICT_TEXT(Order, orderCode),
      STRICT_INTEGER(Order, version),
      STRICT_TEXT(Order, clientOrderId),
      STRICT_TEXT(Order, actionCode),
      STRICT_INTEGER(Order, legCount),
      STRICT_TEXT(Order, type),
      STRICT_TEXT(Order, instrument),
      STRICT_TEXT(Order, status),
      STRICT_FLAG(Order, finalStatus),
      STRICT_TEXT(Order, side),
      STRICT_TEXT(Order, tif),
      Field<Order>{"legs",
                   [](Order& r, const Json& v, ReadError& e) {
                     // Legs are read as full records, so a single invalid leg fails the order.
                     return assign(r.legs, optional_list<OrderLeg>(v), e);
                   }},
      STRICT_TEXT(Order, issueTime),
      STRICT_TEXT(Order, transactionTime),
      TEXT_OR_NUMBER(Order, orderChainId),
      LENIENT(Order, quantity),
      LENIENT(Order, limitPrice),
      LENIENT(Order, averagePrice),
      LENIENT(Order, filledQuantity),
      LENIENT(Order, remainingQuantity),
      STRICT_TEXT(Order, timeInForce),
      ANY(Order, instruments),
      STRICT_INTEGER(Order, createdTime),
      STRICT_INTEGER(Order, modifiedTime),
      STRICT_INTEGER(Order, lastFillTime),
  };
};

// The precisions must be whole numbers within 32 bits, and every value inside additionalFields
// must be text; otherwise the instrument is rejected.
template <>
struct Schema<Instrument> {
  static constexpr std::string_view name = "Instrument";
  static inline const std::array fields{
      TEXT_OR_NUMBER(Instrument, id),
      STRICT_TEXT(Instrument, symbol),
      STRICT_TEXT(Instrument, description),
      STRICT_TEXT(Instrument, type),
      STRICT_TEXT(Instrument, subtype),
      STRICT_TEXT(Instrument, currency),
      INT32(Instrument, currencyPrecision),
      INT32(Instrument, precision),
      STRICT_NUMBER(Instrument, pipsSize),
      STRICT_NUMBER(Instrument, quantityIncrement),
      INT32(Instrument, quantityPrecision),
      STRICT_NUMBER(Instrument, priceIncrement),
      STRICT_NUMBER(Instrument, lotSize),
      STRICT_NUMBER(Instrument, multiplier),
      STRICT_FLAG(Instrument, open),
      STRICT_TEXT(Instrument, tradingHours),
      TEXT_MAP(Instrument, additionalFields),
  };
};

// All fields are strict numbers, so one figure sent as text fails the whole record. Null is still
// accepted as absent.
template <>
struct Schema<AccountMetrics> {
  static constexpr std::string_view name = "AccountMetrics";
  static inline const std::array fields{
      STRICT_NUMBER(AccountMetrics, availableFunds),    STRICT_NUMBER(AccountMetrics, openPl),
      STRICT_NUMBER(AccountMetrics, equity),            STRICT_NUMBER(AccountMetrics, initialMargin),
      STRICT_NUMBER(AccountMetrics, maintenanceMargin), STRICT_NUMBER(AccountMetrics, netLiquidation),
      STRICT_NUMBER(AccountMetrics, cashWithoutLoan),   STRICT_NUMBER(AccountMetrics, stockBuyingPower),
      STRICT_NUMBER(AccountMetrics, settledFunds),      STRICT_NUMBER(AccountMetrics, dayClosedPl),
      STRICT_NUMBER(AccountMetrics, dayNetPl),          STRICT_NUMBER(AccountMetrics, dayOpenPl),
  };
};

// `id` is required but may be null, so presence is tracked beside the record.
struct DxTradeAccountRead {
  DxTradeAccount account;
  // Set by the `id` reader even when the value is null, which the record alone could not tell from
  // a missing key.
  bool has_id = false;
};

// Bears the name of the public record, so errors do not mention the helper. The members sit one
// level down in `account`, which the macros cannot reach, hence the written-out lambdas.
template <>
struct Schema<DxTradeAccountRead> {
  static constexpr std::string_view name = "DxTradeAccount";
  static inline const std::array fields{
      Field<DxTradeAccountRead>{"id",
                                [](DxTradeAccountRead& r, const Json& v, ReadError&) {
                                  // Stored without a null check, since null is an allowed id.
                                  r.account.id = v;
                                  r.has_id = true;
                                  return true;
                                }},
      Field<DxTradeAccountRead>{"accountCode",
                                [](DxTradeAccountRead& r, const Json& v, ReadError& e) {
                                  return assign(r.account.accountCode, json_mode::strict_text(v), e);
                                }},
      Field<DxTradeAccountRead>{"paperMoney",
                                [](DxTradeAccountRead& r, const Json& v, ReadError& e) {
                                  return assign(r.account.paperMoney, json_mode::strict_flag(v), e);
                                }},
      Field<DxTradeAccountRead>{"cashType",
                                [](DxTradeAccountRead& r, const Json& v, ReadError& e) {
                                  return assign(r.account.cashType, json_mode::strict_text(v), e);
                                }},
      Field<DxTradeAccountRead>{"tradeAssetTypes",
                                [](DxTradeAccountRead& r, const Json& v, ReadError& e) {
                                  return assign(r.account.tradeAssetTypes, json_mode::strict_text_list(v), e);
                                }},
      Field<DxTradeAccountRead>{"currency",
                                [](DxTradeAccountRead& r, const Json& v, ReadError& e) {
                                  return assign(r.account.currency, json_mode::strict_text(v), e);
                                }},
  };
};

ReadResult<DxTradeAccount> read_dxtrade_account_impl(const Json& json) {
  auto r = read_record<DxTradeAccountRead>(json);
  if (!r) return std::move(r.error());
  // Runs after the fields are read, so a wrong type elsewhere is reported before a missing id. An
  // empty object or empty array ends here.
  if (!r->has_id) return fail("missing field `id`");
  return std::move(r->account);
}

// The tree lives only for this call, so the reader must return values that do not point into it.
template <class T, class Reader>
ReadResult<T> from_text(std::string_view text, Reader reader) {
  auto tree = parse_json(text);
  if (!tree) return std::move(tree.error());
  return reader(*tree);
}

}  // namespace

ReadResult<AnyJson> parse_json(std::string_view text) {
  TreeBuilder builder;
  // Strict mode demands that the text end after one value: `{} x` is an error, and so are
  // comments.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return ReadResult<AnyJson>(boost::system::in_place_error,
                               fail(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
  }
  // Spelled out: the tree converts implicitly to almost anything, the error type included.
  return ReadResult<AnyJson>(boost::system::in_place_value, builder.take());
}

// These overloads take a parsed tree and pick the Schema by record type; the text overloads
// generated further down parse first and then call them.
ReadResult<Order> read_order(const AnyJson& json) { return read_record<Order>(json); }
ReadResult<OrderLeg> read_order_leg(const AnyJson& json) { return read_record<OrderLeg>(json); }
ReadResult<Position> read_position(const AnyJson& json) { return read_record<Position>(json); }
ReadResult<PositionKey> read_position_key(const AnyJson& json) { return read_record<PositionKey>(json); }
ReadResult<Instrument> read_instrument(const AnyJson& json) { return read_record<Instrument>(json); }
ReadResult<AccountMetrics> read_account_metrics(const AnyJson& json) { return read_record<AccountMetrics>(json); }
ReadResult<DxTradeAccount> read_dxtrade_account(const AnyJson& json) { return read_dxtrade_account_impl(json); }

ReadResult<std::vector<Order>> read_orders(const AnyJson& json) { return read_list<Order>(json); }
ReadResult<std::vector<Position>> read_positions(const AnyJson& json) { return read_list<Position>(json); }
ReadResult<std::vector<Instrument>> read_instruments(const AnyJson& json) { return read_list<Instrument>(json); }
// Cannot use read_list, because each element also needs the check that `id` is present.
ReadResult<std::vector<DxTradeAccount>> read_dxtrade_accounts(const AnyJson& json) {
  if (!json.is_array()) return type_error(json, "a sequence");
  std::vector<DxTradeAccount> out;
  out.reserve(json.size());
  for (const auto& element : json) {
    auto r = read_dxtrade_account_impl(element);
    if (!r) return std::move(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Inside the lambda the argument is an AnyJson, so name(j) picks the tree overload by exact match
// and does not call the text overload again.
#define OSTREVAN_TEXT_READER_IMPL(T, name) \
  ReadResult<T> name(std::string_view text) { \
    return from_text<T>(text, [](const AnyJson& j) { return name(j); }); \
  }
OSTREVAN_TEXT_READER_IMPL(Order, read_order)
OSTREVAN_TEXT_READER_IMPL(OrderLeg, read_order_leg)
OSTREVAN_TEXT_READER_IMPL(Position, read_position)
OSTREVAN_TEXT_READER_IMPL(PositionKey, read_position_key)
OSTREVAN_TEXT_READER_IMPL(Instrument, read_instrument)
OSTREVAN_TEXT_READER_IMPL(AccountMetrics, read_account_metrics)
OSTREVAN_TEXT_READER_IMPL(DxTradeAccount, read_dxtrade_account)
OSTREVAN_TEXT_READER_IMPL(std::vector<Order>, read_orders)
OSTREVAN_TEXT_READER_IMPL(std::vector<Position>, read_positions)
OSTREVAN_TEXT_READER_IMPL(std::vector<Instrument>, read_instruments)
OSTREVAN_TEXT_READER_IMPL(std::vector<DxTradeAccount>, read_dxtrade_accounts)
#undef OSTREVAN_TEXT_READER_IMPL

namespace json_mode {

// A number is not turned into text here; fields that allow that use text_or_number.
ReadResult<std::optional<std::string>> strict_text(const AnyJson& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get_ref<const std::string&>());
  return type_error(v, "a string");
}

ReadResult<std::optional<double>> strict_number(const AnyJson& v) {
  if (v.is_null()) return std::optional<double>{};
  // Integers count as numbers too and are widened to double, so one beyond 2^53 may lose its last
  // digits.
  if (v.is_number()) return std::optional<double>(v.get<double>());
  return type_error(v, "f64");
}

ReadResult<std::optional<std::int64_t>> strict_integer(const AnyJson& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  // The parser stores non-negative integers as unsigned and negative ones as signed. This test
  // must come first, because is_number_integer() is true for both kinds. 9223372036854775808 is
  // refused here, where a plain cast would turn it negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      std::string t = "invalid value: integer `";
      append_unsigned(t, u);
      t += "`, expected i64";
      return fail(std::move(t));
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  // Floating-point values end here even when whole, so 5.0 is refused.
  return type_error(v, "i64");
}

// Only true, false and null pass; 0, 1 and the text "true" are type errors.
ReadResult<std::optional<bool>> strict_flag(const AnyJson& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>(v.get<bool>());
  return type_error(v, "a boolean");
}

ReadResult<std::optional<std::int32_t>> int32(const AnyJson& v) {
  if (v.is_null()) return std::optional<std::int32_t>{};
  if (v.is_number_integer()) {  // signed or unsigned
    bool fits = false;
    std::int64_t s = 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      // A value that is too large is replaced by 0 only to avoid a wrapped conversion; `fits` is
      // false, so that 0 is not returned.
      s = static_cast<std::int64_t>(fits ? u : 0);
    } else {
      s = v.get<std::int64_t>();
      fits = s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max();
    }
    // Accepts -2147483648 to 2147483647; one step beyond either end gives the invalid value error.
    if (fits) return std::optional<std::int32_t>(static_cast<std::int32_t>(s));
    std::string t = "invalid value: integer `";
    t += v.dump();
    t += "`, expected i32";
    return fail(std::move(t));
  }
  return type_error(v, "i32");
}

ReadResult<std::optional<std::vector<std::string>>> strict_text_list(const AnyJson& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Null is allowed for the list as a whole but not for an element inside it.
    if (!e.is_string()) return type_error(e, "a string");
    out.push_back(e.get_ref<const std::string&>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

ReadResult<std::optional<std::map<std::string, std::string>>> text_map(const AnyJson& v) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!v.is_object()) return type_error(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return type_error(value, "a string");
    // Hinting at the end makes each insert cheap when the keys arrive sorted; in another order the
    // map would still be right, only slower to build.
    out.emplace_hint(out.end(), key, value.get_ref<const std::string&>());
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// Says nothing about why a value is absent: null, text and containers all give the same empty
// result.
std::optional<double> lenient_number(const AnyJson& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> text_or_number(const AnyJson& v) {
  if (v.is_null()) return std::nullopt;
  // Not limited to text and numbers: a boolean or a container becomes its compact JSON text.
  return json_id_text(v);
}

}  // namespace json_mode

// Strings are returned without quotes and null as empty text, so an id can be compared or printed
// directly.
std::string json_id_text(const AnyJson& v) {
  std::string out;
  switch (v.type()) {
    case Json::value_t::null: break;
    case Json::value_t::string: out = v.get_ref<const std::string&>(); break;
    case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: append_unsigned(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_shortest(out, v.get<double>()); break;
    default: write_json(out, v); break;
  }
  return out;
}

// Unlike json_id_text, this keeps the JSON form, so a string keeps its quotes and null is written
// out.
std::string compact_json(const AnyJson& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Scalars are shown with their value, containers only by kind, so a large array or object does not
// fill the error text.
std::string describe_json(const AnyJson& v) {
  std::string out;
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      out = "integer `";
      append_integer(out, v.get<std::int64_t>());
      out += '`';
      return out;
    case Json::value_t::number_unsigned:
      out = "integer `";
      append_unsigned(out, v.get<std::uint64_t>());
      out += '`';
      return out;
    case Json::value_t::number_float:
      out = "floating point `";
      append_debug_float(out, v.get<double>());
      out += '`';
      return out;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out = "string ";
      // Long texts are cut: the description goes into log lines.
      constexpr std::size_t limit = 64;
      if (s.size() <= limit) {
        write_json_string(out, s);
      } else {
        // Steps back to the start of a UTF-8 character so that none is split: if a two-byte
        // character starts at byte 63, byte 64 is its second half and the cut moves to 63.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        write_json_string(out, std::string_view(s).substr(0, cut));
        // Added after the string has been written, so the dots are not part of the quoted value.
        out += "...";
      }
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: return "discarded value";
  }
  // Reached only for a type value outside the cases above.
  return "unknown value";
}

}  // namespace ostrevan
