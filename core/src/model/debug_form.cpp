/*
 * Appends model values to a string as Rust-like debug text, with records as Type { field: value }
 * and optionals as Some(..) or None. A record's append_debug goes to append_record, which walks
 * the described fields and passes each to a Fields object; value() then picks the spelling from
 * the field's type and mostly calls back into append_debug, so nested records recurse. Strings get
 * their quotes and escapes in append_debug_text.
 */
#include "model/debug_form.hpp"

#include <type_traits>

#include "model/describe.hpp"
#include "model/json_write.hpp"
#include "util/number_text.hpp"

namespace ostrevan {
namespace {

// These traits answer at compile time whether a type is an optional or a vector, so that value()
// can branch on a field's shape.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// One field value: plain texts quoted, optional records and lists as Some(..)/None, any-JSON compact.
template <class V>
void value(std::string& out, const V& v) {
  // Apart from std::string and the optional JSON, V must have a value_type: the later conditions
  // name it even where is_optional is false, so a plain number would not compile here.
  if constexpr (std::is_same_v<V, std::string>) {
    append_debug_text(out, v);
  } else if constexpr (std::is_same_v<V, std::optional<AnyJson>>) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    write_json(out, *v);
    out += ')';
  } else if constexpr (is_optional<V>::value && is_vector<typename V::value_type>::value &&
                       !std::is_same_v<typename V::value_type, std::vector<std::string>>) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug_list(out, *v);
    out += ')';
  } else if constexpr (is_optional<V>::value && std::is_class_v<typename V::value_type> &&
                       !std::is_same_v<typename V::value_type, std::string> &&
                       !std::is_same_v<typename V::value_type, std::map<std::string, std::string>>) {
    // An optional list of texts lands here as well, because a vector is a class; it gets its
    // Some(..) here and its brackets from the vector overload. Optional strings and maps are kept
    // out since their overloads write Some(..) themselves, and it would appear twice.
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug(out, *v);
    out += ')';
  } else {
    // Whatever is optional here, such as a number, gets its Some(..) or None from the overload.
    append_debug(out, v);
  }
}

// Appends `name: value` pairs with ", " between them inside "Type { ... }".
class Fields {
 public:
  Fields(std::string& out, std::string_view type) : out_(out) {
    out_ += type;
    out_ += " { ";
  }
  // A copy would write a second closing brace when destroyed.
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  template <class V>
  Fields& operator()(std::string_view name, const V& v) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    value(out_, v);
    return *this;
  }
  // The closing brace comes from the destructor, so the text is complete only once the object has
  // gone out of scope.
  ~Fields() { out_ += " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_debug_text(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // JSON string escaping already gives valid UTF-8 and escapes quote and backslash; only the spelling of
  // control characters differs.
  std::string json;
  write_json_string(json, s);
  out += '"';
  // Leaves out the first and last characters, the quotes of the JSON form, as this function writes
  // its own.
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    const char c = json[i];
    if (c == '\\' && json[i + 1] == 'u') {
      // \u00XX -> \u{x}
      const std::string_view digits(json.data() + i + 4, 2);
      out += "\\u{";
      if (digits[0] != '0') out += digits[0];
      out += digits[1];
      out += '}';
      // Together with the loop's own step this passes the six characters of the escape.
      i += 5;
    } else if (c == '\\' && (json[i + 1] == 'b' || json[i + 1] == 'f')) {
      out += "\\u{";
      out += hex[json[i + 1] == 'b' ? 8 : 0xC];
      out += '}';
      ++i;
    } else if (c == '\\') {
      // Both characters are copied together, so the second backslash of an escaped pair is not
      // taken for the start of another escape.
      out += c;
      out += json[i + 1];
      ++i;
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_debug(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_text(out, *v);
  out += ')';
}

void append_debug(std::string& out, const std::optional<double>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_float(out, *v);
  out += ')';
}

void append_debug(std::string& out, const std::optional<bool>& v) {
  if (!v)
    out += "None";
  else
    out += *v ? "Some(true)" : "Some(false)";
}

void append_debug(std::string& out, const std::optional<std::int64_t>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_integer(out, *v);
  out += ')';
}

void append_debug(std::string& out, const std::optional<std::int32_t>& v) {
  append_debug(out, v ? std::optional<std::int64_t>(*v) : std::nullopt);
}

void append_debug(std::string& out, const std::optional<std::map<std::string, std::string>>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some({";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text.
  for (const auto& [k, val] : *v) {
    if (!first) out += ", ";
    first = false;
    append_debug_text(out, k);
    out += ": ";
    append_debug_text(out, val);
  }
  out += "})";
}

void append_debug(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  bool first = true;
  for (const auto& s : v) {
    if (!first) out += ", ";
    first = false;
    append_debug_text(out, s);
  }
  out += ']';
}

namespace {

// "Type { field: value, ... }" over every field of the record, read-only ones included; a field written only
// when present is left out when absent, as on the page.
template <described R>
void append_record(std::string& out, const R& v) {
  Fields fields(out, Describe<R>::name);
  for_each_field<R>([&](const auto& f) {
    // The presence test is compiled only for members that convert to bool, such as optionals. A
    // string or list has no such conversion and is written even when empty.
    if constexpr (requires { static_cast<bool>(v.*(f.member)); }) {
      // Leaves only the lambda for this field; the walk goes on with the next one.
      if (f.form == WrittenForm::when_present && !(v.*(f.member))) return;
    }
    fields(f.name, v.*(f.member));
  });
}

}  // namespace

// append_record is local to this file, so another record type needs its own overload here to be
// printable from elsewhere.
void append_debug(std::string& out, const Account& v) { append_record(out, v); }
void append_debug(std::string& out, const AccountMetrics& v) { append_record(out, v); }
void append_debug(std::string& out, const PositionKey& v) { append_record(out, v); }
void append_debug(std::string& out, const Position& v) { append_record(out, v); }
void append_debug(std::string& out, const OrderLeg& v) { append_record(out, v); }
void append_debug(std::string& out, const Order& v) { append_record(out, v); }
void append_debug(std::string& out, const Instrument& v) { append_record(out, v); }
void append_debug(std::string& out, const PriceQuote& v) { append_record(out, v); }

}  // namespace ostrevan
