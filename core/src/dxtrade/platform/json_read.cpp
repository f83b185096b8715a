/*
 * Turns broker JSON into records by choosing a parser and handing the parsed value to the shared
 * rules in read_rules. Text is tried first with fast_parse and a SimdView; if either the parse or
 * the read fails, parse_json builds a tree through TreeBuilder and the same rules run again over a
 * TreeView. The overloads that take a tree start at that last step. No state is kept between
 * calls, since each parse has its own builder.
 */
#include "dxtrade/platform/json_read.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "dxtrade/platform/json_view.hpp"
#include "model/json_write.hpp"
#include "dxtrade/platform/simd_view.hpp"
#include "util/number_text.hpp"

namespace ostrevan {

// Has to stay in the namespace of ReadError: Boost's result finds it by argument-dependent lookup
// when value() is called on an error.
void throw_exception_from_error(const ReadError& e, const boost::source_location&) { throw std::runtime_error(e.text); }

namespace {

using Json = AnyJson;

// Local shorthand that keeps error construction to one expression.
ReadError fail(std::string text) { return ReadError{std::move(text)}; }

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

  // Every event handler answers true to go on and false to stop the parse. put() returns the
  // address of the stored value, so these calls go on.
  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) {
    // JSON has no way to write infinity or NaN, so such a value could not be written back as a
    // number.
    if (!std::isfinite(v)) {
      error_ = "number out of range";
      return false;
    }
    return put(Json(v)) != nullptr;
  }
  // The parser hands over its own buffer by reference and allows it to be moved from, which saves
  // a copy.
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  // The parser's event interface requires this handler, although JSON text itself has no binary
  // values.
  bool binary(binary_t&) {
    error_ = "binary values are not JSON text";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  // Creates the member with a null value and points slot_ at it, for the value event that follows.
  // In {"a":1,"a":2} the second key finds "a" already there, inserts nothing and stops the parse
  // with "duplicate field `a`".
  bool key(string_t& k) {
    auto* obj = stack_.back()->get_ptr<Json::object_t*>();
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
  // slot_ may still point into the closed object, but the enclosing object gets a new key event,
  // which sets slot_ again, before its next value.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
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

  // Moves the tree out, so it is to be called once, after a successful parse.
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool open(Json::value_t kind) {
    // Tested before anything is added: 128 containers may be open at once, and the opening of a
    // 129th is refused.
    if (stack_.size() >= max_json_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Json* v = put(Json(kind));
    // The pointer stays valid while the container is open, because events change only the
    // innermost one: an enclosing array cannot grow, and so cannot move its elements, until this
    // one is closed.
    stack_.push_back(v);
    return true;
  }

  // Stores a value where the parser currently stands: as the root, at the end of the open array,
  // or in the member that key() prepared. Returns its address, which open() needs for the stack.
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
  // The open containers, outermost first, as pointers into root_; empty before the first value and
  // after the last container closes.
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

// The text readers: the fast reader first; whatever it does not take (an error of any kind included) goes the
// tree way, which gives the verdict and the exact error text.
template <class T, class FastReader, class TreeReader>
ReadResult<T> from_text(std::string_view text, FastReader fast, TreeReader tree_reader) {
  // An error from the fast route is thrown away and the text is read again from the start, so bad
  // input costs two passes.
  if (const auto doc = fast_parse(text)) {
    auto r = fast(SimdView(doc->root));
    if (r) return r;
  }
  auto tree = parse_json(text);
  if (!tree) return std::move(tree.error());
  return tree_reader(TreeView(*tree));
}

// A function object instead of a function template, so that from_text can take one type and call
// it with a SimdView or a TreeView.
template <class R>
struct ListOf {
  template <class View>
  ReadResult<std::vector<R>> operator()(const View& v) const {
    return read_rules::read_list<R>(v);
  }
};
template <class R>
struct RecordOf {
  template <class View>
  ReadResult<R> operator()(const View& v) const {
    return read_rules::read_record<R>(v);
  }
};

}  // namespace

// On failure the text comes from the builder, whether it was set by a handler that refused a value
// or by parse_error; the generic text is for the case where neither left one.
ReadResult<AnyJson> parse_json(std::string_view text) {
  TreeBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    return ReadResult<AnyJson>(boost::system::in_place_error,
                               fail(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
  }
  // Spelled out: the tree converts implicitly to almost anything, the error type included.
  return ReadResult<AnyJson>(boost::system::in_place_value, builder.take());
}

// This group reads trees that are already parsed, so max_json_depth and the check for repeated
// keys are not applied here: they belong to parse_json.
ReadResult<Order> read_order(const AnyJson& json) { return RecordOf<Order>{}(TreeView(json)); }
ReadResult<OrderLeg> read_order_leg(const AnyJson& json) { return RecordOf<OrderLeg>{}(TreeView(json)); }
ReadResult<Position> read_position(const AnyJson& json) { return RecordOf<Position>{}(TreeView(json)); }
ReadResult<PositionKey> read_position_key(const AnyJson& json) { return RecordOf<PositionKey>{}(TreeView(json)); }
ReadResult<Instrument> read_instrument(const AnyJson& json) { return RecordOf<Instrument>{}(TreeView(json)); }
ReadResult<AccountMetrics> read_account_metrics(const AnyJson& json) {
  return RecordOf<AccountMetrics>{}(TreeView(json));
}
ReadResult<DxTradeAccount> read_dxtrade_account(const AnyJson& json) {
  return RecordOf<DxTradeAccount>{}(TreeView(json));
}

ReadResult<std::vector<Order>> read_orders(const AnyJson& json) { return ListOf<Order>{}(TreeView(json)); }
ReadResult<std::vector<Position>> read_positions(const AnyJson& json) { return ListOf<Position>{}(TreeView(json)); }
ReadResult<std::vector<Instrument>> read_instruments(const AnyJson& json) {
  return ListOf<Instrument>{}(TreeView(json));
}
ReadResult<std::vector<DxTradeAccount>> read_dxtrade_accounts(const AnyJson& json) {
  return ListOf<DxTradeAccount>{}(TreeView(json));
}

// Defines the string_view overload, to which the header's inline overloads for std::string and C
// strings forward. The same reader type is passed twice, once for each route of from_text.
#define OSTREVAN_TEXT_READER_IMPL(T, Reader, name) \
  ReadResult<T> name(std::string_view text) { return from_text<T>(text, Reader{}, Reader{}); }
// A type with a comma in it, such as a map, would be split into two macro arguments and needs an
// alias first.
OSTREVAN_TEXT_READER_IMPL(Order, RecordOf<Order>, read_order)
OSTREVAN_TEXT_READER_IMPL(OrderLeg, RecordOf<OrderLeg>, read_order_leg)
OSTREVAN_TEXT_READER_IMPL(Position, RecordOf<Position>, read_position)
OSTREVAN_TEXT_READER_IMPL(PositionKey, RecordOf<PositionKey>, read_position_key)
OSTREVAN_TEXT_READER_IMPL(Instrument, RecordOf<Instrument>, read_instrument)
OSTREVAN_TEXT_READER_IMPL(AccountMetrics, RecordOf<AccountMetrics>, read_account_metrics)
OSTREVAN_TEXT_READER_IMPL(DxTradeAccount, RecordOf<DxTradeAccount>, read_dxtrade_account)
OSTREVAN_TEXT_READER_IMPL(std::vector<Order>, ListOf<Order>, read_orders)
OSTREVAN_TEXT_READER_IMPL(std::vector<Position>, ListOf<Position>, read_positions)
OSTREVAN_TEXT_READER_IMPL(std::vector<Instrument>, ListOf<Instrument>, read_instruments)
OSTREVAN_TEXT_READER_IMPL(std::vector<DxTradeAccount>, ListOf<DxTradeAccount>, read_dxtrade_accounts)
#undef OSTREVAN_TEXT_READER_IMPL

namespace json_mode {

// These wrappers put a tree behind a TreeView, so connector code gets the same rules and error
// texts as record fields.
ReadResult<std::optional<std::string>> strict_text(const AnyJson& v) { return read_rules::strict_text(TreeView(v)); }
ReadResult<std::optional<double>> strict_number(const AnyJson& v) { return read_rules::strict_number(TreeView(v)); }
ReadResult<std::optional<std::int64_t>> strict_integer(const AnyJson& v) {
  return read_rules::strict_integer(TreeView(v));
}
ReadResult<std::optional<bool>> strict_flag(const AnyJson& v) { return read_rules::strict_flag(TreeView(v)); }
ReadResult<std::optional<std::int32_t>> int32(const AnyJson& v) { return read_rules::int32(TreeView(v)); }
ReadResult<std::optional<std::vector<std::string>>> strict_text_list(const AnyJson& v) {
  return read_rules::strict_text_list(TreeView(v));
}
ReadResult<std::optional<std::map<std::string, std::string>>> text_map(const AnyJson& v) {
  return read_rules::text_map(TreeView(v));
}
std::optional<double> lenient_number(const AnyJson& v) { return read_rules::lenient_number(TreeView(v)); }
std::optional<std::string> text_or_number(const AnyJson& v) { return read_rules::text_or_number(TreeView(v)); }

}  // namespace json_mode

std::string json_id_text(const AnyJson& v) { return read_rules::id_text(TreeView(v)); }

// The values are matched to Account by position, so their order has to follow that of its fields.
Account to_account(const DxTradeAccount& a) {
  return Account{json_id_text(a.id), a.accountCode, a.paperMoney, a.cashType, a.tradeAssetTypes, a.currency};
}

std::string compact_json(const AnyJson& v) {
  std::string out;
  write_json(out, v);
  return out;
}

std::string describe_json(const AnyJson& v) {
  // These two must be caught first: TreeView::kind() reports both as null, and the description
  // would read "null".
  if (v.is_binary()) return "bytes";
  if (v.is_discarded()) return "discarded value";
  return read_rules::describe(TreeView(v));
}

}  // namespace ostrevan
