/*
 * Converts JSON values to typed fields and whole records, driven by each record's field list.
 * read_record finds the index of a key or array position and jumps through field_readers to
 * read_field_at, where read_member picks the rule by mode and type at compile time; nested records
 * and lists come back in through read_record and read_list. Inside a record, a failure travels as
 * false plus a filled ReadError, which stops the walk at the first problem and becomes a
 * ReadResult at the end. Views do not own what they show, so the parsed value must outlive them.
 */
#pragma once
// The reading rules of json_read.hpp written once over a read-only JSON value ("view"), so that the same
// rules read a parsed tree (TreeView) and the fast reader's document (SimdView in dxtrade/platform/simd_view.hpp).
//
// A view offers kind(), boolean(), integer() (any integer that fits in 64 signed bits), big_unsigned() (the
// rest up to 2^64-1), floating(), string(), size(), each_element(f), each_member(f) and tree() (a copy as a
// parsed tree). each_* stop when f returns false and then return false.
//
// Internal to the readers and the DXtrade stream codec.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/describe.hpp"
#include "dxtrade/platform/json_read.hpp"
#include "model/json_write.hpp"
#include "util/number_text.hpp"

namespace ostrevan {

// Integers are split by range and not by sign: integer covers all that fits in std::int64_t, and
// big_unsigned holds just the values above that, so a reader can treat the second as out of range.
enum class JsonKind : std::uint8_t { null, boolean, integer, big_unsigned, floating, string, array, object };

// A pointer to a node of the tree, cheap to pass by value. The accessors do not check the type
// themselves, so kind() has to be asked first.
class TreeView {
 public:
  explicit TreeView(const AnyJson& j) : j_(&j) {}

  JsonKind kind() const {
    switch (j_->type()) {
      case AnyJson::value_t::null: return JsonKind::null;
      case AnyJson::value_t::boolean: return JsonKind::boolean;
      case AnyJson::value_t::number_integer: return JsonKind::integer;
      // The parser stores non-negative integers as unsigned, so 5 arrives here and must still
      // count as integer; 9223372036854775808, one above the signed maximum, is big_unsigned.
      case AnyJson::value_t::number_unsigned:
        return j_->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? JsonKind::big_unsigned
                   : JsonKind::integer;
      case AnyJson::value_t::number_float: return JsonKind::floating;
      case AnyJson::value_t::string: return JsonKind::string;
      case AnyJson::value_t::array: return JsonKind::array;
      case AnyJson::value_t::object: return JsonKind::object;
      default: return JsonKind::null;  // binary and discarded never come out of parse_json
    }
  }
  bool boolean() const { return j_->get<bool>(); }
  std::int64_t integer() const {
    // The cast keeps the value, provided kind() said integer, as that rules out unsigned values
    // above the signed maximum.
    return j_->is_number_unsigned() ? static_cast<std::int64_t>(j_->get<std::uint64_t>()) : j_->get<std::int64_t>();
  }
  std::uint64_t big_unsigned() const { return j_->get<std::uint64_t>(); }
  double floating() const { return j_->get<double>(); }
  // The view points into the tree's own string; readers that keep the text copy it.
  std::string_view string() const { return j_->get_ref<const std::string&>(); }
  std::size_t size() const { return j_->size(); }
  template <class F>
  bool each_element(F&& f) const {
    // Needs an array: on any other type get_ptr gives a null pointer, which is then dereferenced.
    // each_member needs an object in the same way.
    for (const auto& e : *j_->get_ptr<const AnyJson::array_t*>()) {
      if (!f(TreeView(e))) return false;
    }
    return true;
  }
  template <class F>
  bool each_member(F&& f) const {
    for (const auto& [k, v] : *j_->get_ptr<const AnyJson::object_t*>()) {
      if (!f(std::string_view(k), TreeView(v))) return false;
    }
    return true;
  }
  // A deep copy, so its cost grows with the value; json() gives the node itself.
  AnyJson tree() const { return *j_; }
  const AnyJson& json() const { return *j_; }

 private:
  const AnyJson* j_;
};

namespace read_rules {

inline ReadError fail(std::string text) { return ReadError{std::move(text)}; }

// To be called after is_number(), since every other kind falls through to floating(). Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
template <class View>
double number_of(const View& v) {
  switch (v.kind()) {
    case JsonKind::integer: return static_cast<double>(v.integer());
    case JsonKind::big_unsigned: return static_cast<double>(v.big_unsigned());
    default: return v.floating();
  }
}

inline bool is_number(JsonKind k) {
  return k == JsonKind::integer || k == JsonKind::big_unsigned || k == JsonKind::floating;
}

template <class View>
std::string describe(const View& v) {
  std::string out;
  switch (v.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case JsonKind::integer:
      out = "integer `";
      append_integer(out, v.integer());
      out += '`';
      return out;
    case JsonKind::big_unsigned:
      out = "integer `";
      append_unsigned(out, v.big_unsigned());
      out += '`';
      return out;
    case JsonKind::floating:
      out = "floating point `";
      append_debug_float(out, v.floating());
      out += '`';
      return out;
    case JsonKind::string: {
      const std::string_view s = v.string();
      out = "string ";
      // Long texts are cut: the description goes into log lines.
      constexpr std::size_t limit = 64;
      // The limit counts bytes, not characters, and is applied before quoting and escaping, so the
      // output can be longer.
      if (s.size() <= limit) {
        write_json_string(out, s);
      } else {
        // Steps back while the first byte to be cut is a UTF-8 continuation byte. If a two-byte
        // character fills bytes 63 and 64, the cut moves from 64 to 63 and the character is left
        // out whole, not halved.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        write_json_string(out, s.substr(0, cut));
        out += "...";
      }
      return out;
    }
    case JsonKind::array: return "sequence";
    case JsonKind::object: return "map";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "unknown value";
}

template <class View>
ReadError type_error(const View& v, std::string_view expected) {
  std::string t = "invalid type: ";
  t += describe(v);
  t += ", expected ";
  t += expected;
  return fail(std::move(t));
}

template <class View>
std::string id_text(const View& v) {
  std::string out;
  switch (v.kind()) {
    case JsonKind::null: break;
    case JsonKind::string: out = v.string(); break;
    case JsonKind::integer: append_integer(out, v.integer()); break;
    case JsonKind::big_unsigned: append_unsigned(out, v.big_unsigned()); break;
    case JsonKind::floating: append_shortest(out, v.floating()); break;
    // Booleans, arrays and objects end here and are copied into a tree first, because the writer
    // takes a tree and not a view.
    default: write_json(out, v.tree()); break;
  }
  return out;
}

// Three outcomes that callers must keep apart: an empty optional for null, a filled one for a
// string, and an error for any other type. The other strict readers follow the same pattern.
template <class View>
ReadResult<std::optional<std::string>> strict_text(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<std::string>{};
  if (k == JsonKind::string) return std::optional<std::string>(std::in_place, v.string());
  return type_error(v, "a string");
}

template <class View>
ReadResult<std::optional<double>> strict_number(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<double>{};
  if (is_number(k)) return std::optional<double>(number_of(v));
  return type_error(v, "f64");
}

template <class View>
ReadResult<std::optional<std::int64_t>> strict_integer(const View& v) {
  switch (v.kind()) {
    case JsonKind::null: return std::optional<std::int64_t>{};
    case JsonKind::integer: return std::optional<std::int64_t>(v.integer());
    // The type is right and only the range is wrong, hence "invalid value" and not "invalid type".
    // 9223372036854775808 ends here.
    case JsonKind::big_unsigned: {
      std::string t = "invalid value: integer `";
      append_unsigned(t, v.big_unsigned());
      t += "`, expected i64";
      return fail(std::move(t));
    }
    default: return type_error(v, "i64");
  }
}

template <class View>
ReadResult<std::optional<bool>> strict_flag(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<bool>{};
  if (k == JsonKind::boolean) return std::optional<bool>(v.boolean());
  return type_error(v, "a boolean");
}

template <class View>
ReadResult<std::optional<std::int32_t>> int32(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<std::int32_t>{};
  // A float is refused by type even when it is whole: 3.0 is an error, not 3.
  if (k != JsonKind::integer && k != JsonKind::big_unsigned) return type_error(v, "i32");
  if (k == JsonKind::integer) {
    const std::int64_t s = v.integer();
    if (s >= std::numeric_limits<std::int32_t>::min() && s <= std::numeric_limits<std::int32_t>::max()) {
      return std::optional<std::int32_t>(static_cast<std::int32_t>(s));
    }
  }
  // Reached by integers of either kind that miss the range: 2147483648 fits in 64 bits but is one
  // too large here.
  std::string t = "invalid value: integer `";
  if (k == JsonKind::integer)
    append_integer(t, v.integer());
  else
    append_unsigned(t, v.big_unsigned());
  t += "`, expected i32";
  return fail(std::move(t));
}

template <class View>
ReadResult<std::optional<TextList>> strict_text_list(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<TextList>{};
  if (k != JsonKind::array) return type_error(v, "a sequence");
  TextList out;
  out.reserve(v.size());
  ReadError err;
  // The callback cannot return the error itself, so it leaves it in err and stops the walk with
  // false. The elements gathered up to then are discarded.
  const bool ok = v.each_element([&](const auto& e) {
    if (e.kind() != JsonKind::string) {
      err = type_error(e, "a string");
      return false;
    }
    out.emplace_back(e.string());
    return true;
  });
  if (!ok) return err;
  return std::optional<TextList>(std::move(out));
}

template <class View>
ReadResult<std::optional<TextMap>> text_map(const View& v) {
  const JsonKind k = v.kind();
  if (k == JsonKind::null) return std::optional<TextMap>{};
  if (k != JsonKind::object) return type_error(v, "a map");
  TextMap out;
  ReadError err;
  const bool ok = v.each_member([&](std::string_view key, const auto& value) {
    if (value.kind() != JsonKind::string) {
      err = type_error(value, "a string");
      return false;
    }
    // emplace does not overwrite, so the first value stays if a key is given twice.
    out.emplace(std::string(key), std::string(value.string()));
    return true;
  });
  if (!ok) return err;
  return std::optional<TextMap>(std::move(out));
}

// Null and a wrong type look alike to the caller: the string "12.5" gives an absent value, not
// 12.5 and not an error.
template <class View>
std::optional<double> lenient_number(const View& v) {
  if (is_number(v.kind())) return number_of(v);
  return std::nullopt;
}

template <class View>
std::optional<std::string> text_or_number(const View& v) {
  // Null has to be caught before id_text, which turns it into an empty string; here an empty
  // result means that the JSON held "".
  if (v.kind() == JsonKind::null) return std::nullopt;
  return id_text(v);
}

// ---- records, by their description ----

template <class T>
struct is_optional : std::false_type {};
// read_record takes a field as required exactly when this trait is false for its type.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Declared ahead because read_member calls both for nested fields, while they in turn reach
// read_member through the field readers.
template <class R, class View>
ReadResult<R> read_record(const View& json);
template <class R, class View>
ReadResult<std::vector<R>> read_list(const View& json);

// Passes a reader's result on: the field is overwritten on success and left untouched on failure,
// when the error moves to err instead.
template <class T>
bool assign(T& field, ReadResult<T>&& r, ReadError& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

// One field's value by its type and reading mode.
template <ReadMode mode, class T, class View>
bool read_member(T& field, const View& v, ReadError& e) {
  if constexpr (mode == ReadMode::any) {
    if constexpr (is_optional<T>::value) {
      // An optional field turns null into absent; a field that is not optional keeps the null as a
      // tree value.
      if (v.kind() == JsonKind::null)
        field.reset();
      else
        field = v.tree();
    } else {
      field = v.tree();
    }
    return true;
  } else if constexpr (mode == ReadMode::lenient) {
    static_assert(std::is_same_v<T, std::optional<double>>, "lenient reads numbers");
    field = lenient_number(v);
    return true;
  } else if constexpr (mode == ReadMode::text_or_number) {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "text-or-number reads into text");
    field = text_or_number(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::optional<std::string> text;
    if (!assign(text, strict_text(v), e)) return false;
    // strict_text accepts null as absent, but this field has no way to be absent, so the error is
    // made here: "invalid type: null, expected a string".
    if (!text) {
      e = type_error(v, "a string");
      return false;
    }
    field = std::move(*text);
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return assign(field, strict_text(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return assign(field, strict_number(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return assign(field, strict_integer(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
    return assign(field, int32(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return assign(field, strict_flag(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<TextList>>) {
    return assign(field, strict_text_list(v), e);
  } else if constexpr (std::is_same_v<T, std::optional<TextMap>>) {
    return assign(field, text_map(v), e);
  } else if constexpr (is_optional<T>::value && is_vector<typename T::value_type>::value) {
    using Element = typename T::value_type::value_type;
    // Tested before the call, because read_list itself rejects null. The branch for nested records
    // does the same for read_record.
    if (v.kind() == JsonKind::null) {
      field.reset();
      return true;
    }
    auto r = read_list<Element>(v);
    if (!r) {
      e = std::move(r.error());
      return false;
    }
    field = std::move(*r);
    return true;
  } else if constexpr (is_optional<T>::value && described<typename T::value_type>) {
    if (v.kind() == JsonKind::null) {
      field.reset();
      return true;
    }
    auto r = read_record<typename T::value_type>(v);
    if (!r) {
      e = std::move(r.error());
      return false;
    }
    field = std::move(*r);
    return true;
  } else {
    // The condition depends on T, so it fires only when a field type without a rule is
    // instantiated and not whenever the header is included.
    static_assert(!sizeof(T), "no reading rule for this field type");
  }
}

// One instance exists per record type, view and field index, which gives all fields the same
// signature and lets them share a table.
template <class R, class View, std::size_t I>
bool read_field_at(R& record, const View& v, ReadError& e) {
  constexpr const auto& f = field_at<R, I>;
  if (read_member<f.mode>(record.*(f.member), v, e)) return true;
  // Name the innermost field once; outer records leave the text as it is.
  if (e.text.find(" at `") == std::string::npos) {
    e.text += " at `";
    e.text += f.name;
    e.text += '`';
  }
  return false;
}

template <class R, class View>
using FieldReader = bool (*)(R&, const View&, ReadError&);

// Built at compile time in the order of the field list, so an index from FieldLookup or an array
// position selects the matching reader without a chain of comparisons.
template <class R, class View>
inline constexpr auto field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldReader<R, View>, sizeof...(I)>{&read_field_at<R, View, I>...};
}
(std::make_index_sequence<field_count<R>>{});

// Bit per field that must be present (its member is not optional).
template <class R>
inline constexpr std::uint64_t required_fields = [] {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    // With three fields of which the first and third are not optional, bits 0 and 2 are set and
    // the mask is 5.
    if (!is_optional<T>::value) bits |= std::uint64_t{1} << i;
    ++i;
  });
  return bits;
}();

template <class R>
ReadError missing_field(std::uint64_t missing) {
  std::size_t i = 0;
  std::string_view name;
  for_each_field<R>([&](const auto& f) {
    // Takes the lowest set bit, so the field that comes first in the list is named: a mask of 6
    // reports field 1, though field 2 is missing as well.
    if (name.empty() && (missing >> i & 1)) name = f.name;
    ++i;
  });
  return fail("missing field `" + std::string(name) + "`");
}

template <class R, class View>
ReadResult<R> read_record(const View& json) {
  // The masks have 64 bits; a record with more fields would shift past the end.
  static_assert(field_count<R> <= 64);
  constexpr auto& readers = field_readers<R, View>;
  // Value-initialised, so fields that the JSON does not mention keep their defaults.
  R record{};
  ReadError err;
  std::uint64_t seen = 0;
  const JsonKind k = json.kind();
  if (k == JsonKind::object) {
    const bool ok = json.each_member([&](std::string_view key, const View& value) {
      const std::size_t i = FieldLookup<R>::find(key);
      if (i == FieldLookup<R>::npos) return true;
      // Marked before the value is read, so a key holding null counts as present: a required text
      // field then fails on its type and not as missing.
      seen |= std::uint64_t{1} << i;
      return readers[i](record, value, err);
    });
    if (!ok) return err;
  } else if (k == JsonKind::array) {
    const std::size_t n = json.size();
    // Too many elements are refused up front, which also keeps the reader index below within the
    // table. A shorter array is accepted here: two elements of three set seen to 3, and if the
    // mask of required fields is 5, bit 2 remains and that field is reported missing.
    if (n > field_count<R>) {
      return fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(Describe<R>::name) +
                  " with " + std::to_string(field_count<R>) + " elements");
    }
    std::size_t i = 0;
    const bool ok = json.each_element([&](const View& value) {
      seen |= std::uint64_t{1} << i;
      return readers[i++](record, value, err);
    });
    if (!ok) return err;
  } else {
    // Null ends here too: a record by itself has no absent form.
    return type_error(json, "struct " + std::string(Describe<R>::name));
  }
  // For a record with optional fields only, the check is dropped at compile time.
  if constexpr (required_fields<R> != 0) {
    if (const std::uint64_t missing = required_fields<R> & ~seen; missing != 0) return missing_field<R>(missing);
  }
  return record;
}

// Each element goes through read_record, so a null element fails the list as any other wrong type
// would; an empty array gives an empty list.
template <class R, class View>
ReadResult<std::vector<R>> read_list(const View& json) {
  if (json.kind() != JsonKind::array) return type_error(json, "a sequence");
  std::vector<R> out;
  out.reserve(json.size());
  ReadError err;
  const bool ok = json.each_element([&](const View& element) {
    auto r = read_record<R>(element);
    if (!r) {
      err = std::move(r.error());
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  // The records read before the bad element are dropped with out, and the caller gets just the
  // error.
  if (!ok) return err;
  return out;
}

}  // namespace read_rules
}  // namespace ostrevan
