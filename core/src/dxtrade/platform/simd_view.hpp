#pragma once
// The fast reader: JSON text parsed by simdjson and read through the rules of json_view.hpp.
//
// `fast_parse` accepts only text that parse_json accepts as well, and reads it to the same values: it refuses
// (returns nothing) whenever simdjson refuses the text, a key repeats inside an object, or the nesting is
// deeper than max_json_depth. Callers then take the tree path, which gives the exact verdict and error text;
// the fast path never decides an error. Internal to the readers and the DXtrade stream codec.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "dxtrade/platform/json_view.hpp"

namespace ostrevan {

// The array or object an element is known to be (copied out: a range-for over the result of value_unsafe()
// on a temporary would outlive it).
inline simdjson::dom::array array_of(simdjson::dom::element e) {
  simdjson::dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) return simdjson::dom::array();
  return a;
}
inline simdjson::dom::object object_of(simdjson::dom::element e) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return simdjson::dom::object();
  return o;
}

class SimdView {
 public:
  explicit SimdView(simdjson::dom::element e) : e_(e) {}

  JsonKind kind() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::NULL_VALUE: return JsonKind::null;
      case simdjson::dom::element_type::BOOL: return JsonKind::boolean;
      case simdjson::dom::element_type::INT64: return JsonKind::integer;
      case simdjson::dom::element_type::UINT64:
        // simdjson keeps integers that fit in 64 signed bits as INT64.
        return JsonKind::big_unsigned;
      case simdjson::dom::element_type::DOUBLE: return JsonKind::floating;
      case simdjson::dom::element_type::STRING: return JsonKind::string;
      case simdjson::dom::element_type::ARRAY: return JsonKind::array;
      case simdjson::dom::element_type::OBJECT: return JsonKind::object;
    }
    return JsonKind::null;
  }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  std::int64_t integer() const { return e_.get_int64().value_unsafe(); }
  std::uint64_t big_unsigned() const { return e_.get_uint64().value_unsafe(); }
  double floating() const { return e_.get_double().value_unsafe(); }
  std::string_view string() const { return e_.get_string().value_unsafe(); }
  // Elements of an array.
  std::size_t size() const {
    const simdjson::dom::array a = array_of(e_);
    std::size_t n = a.size();
    if (n < 0xFFFFFF) return n;  // the count saturates there
    n = 0;
    for (auto it = a.begin(); it != a.end(); ++it) ++n;
    return n;
  }
  template <class F>
  bool each_element(F&& f) const {
    for (simdjson::dom::element e : array_of(e_)) {
      if (!f(SimdView(e))) return false;
    }
    return true;
  }
  template <class F>
  bool each_member(F&& f) const {
    for (simdjson::dom::key_value_pair kv : object_of(e_)) {
      if (!f(kv.key, SimdView(kv.value))) return false;
    }
    return true;
  }
  // Finds a member of an object (first match).
  std::optional<SimdView> member(std::string_view key) const {
    for (simdjson::dom::key_value_pair kv : object_of(e_)) {
      if (kv.key == key) return SimdView(kv.value);
    }
    return std::nullopt;
  }
  std::optional<SimdView> element(std::size_t index) const {
    std::size_t i = 0;
    for (simdjson::dom::element e : array_of(e_)) {
      if (i++ == index) return SimdView(e);
    }
    return std::nullopt;
  }
  AnyJson tree() const;
  simdjson::dom::element raw() const { return e_; }

 private:
  simdjson::dom::element e_;
};

// A parsed text that owns its document, so that it can be kept and handed on.
struct FastDocument {
  simdjson::dom::document document;
  simdjson::dom::element root;
};

// Parses `text` into a document of its own (small texts reuse this thread's spare document when nobody holds
// it any more). Null when the text is not one the fast path may read.
std::shared_ptr<const FastDocument> fast_parse(std::string_view text);

}  // namespace ostrevan
