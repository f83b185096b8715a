/*
 * Turns records, free-form JSON trees and the application snapshot into JSON text appended to a
 * caller's string. The public functions mostly wrap that string in a Writer and pass the value to
 * the put overloads, which are picked by member type and call one another down to strings, numbers
 * and literals. Record keys come from compile-time field descriptions, while snapshot keys come
 * from a table here. While a Writer lives, the string is longer than its real content; the
 * destructor cuts it back, so the text may be read once the Writer is gone.
 */
#include "model/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "model/describe.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace ostrevan {
namespace {

// Bytes that cannot be copied through as they are: control characters, quote, backslash and every non-ASCII
// byte (checked for valid UTF-8).
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> t{};
  // 0x7F stays unmarked, since JSON allows it unescaped.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr auto special = make_special();

// Length of the well-formed UTF-8 character starting at s[i], or 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const Utf8Char c = decode_utf8(s, i);
  return c.status == Utf8Char::Status::valid ? c.bytes : 0;
}

// Appends into the caller's string through a raw cursor: the string is grown ahead of the writes and cut to
// the written length at the end, so each piece of output is a bounds check and a copy, nothing more.
class Writer {
 public:
  // Existing content is kept and writing starts behind it. Spare capacity is taken into the size
  // at once: an empty string reserved to 5000 becomes at least 5000 long, and no reallocation
  // happens until that is used up. The resize fills the spare bytes, so one Writer per document
  // costs less than one per small piece.
  explicit Writer(std::string& s) : s_(s) {
    const auto base = s_.size();
    s_.resize(std::max(s_.capacity(), base + 256));
    p_ = s_.data() + base;
    end_ = s_.data() + s_.size();
  }
  // A copy would hold its own cursor into the same string, and its destructor would cut the text
  // at the wrong place.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  template <std::size_t N>
  void lit(const char (&text)[N]) {
    // N counts the terminating zero, which must not reach the output: "null" has N = 5 and copies
    // 4 bytes.
    reserve(N - 1);
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void ch(char c) {
    reserve(1);
    *p_++ = c;
  }
  // A text whose length is known when compiling: the copy is a few moves.
  template <std::size_t N>
  void fixed(const char* text) {
    reserve(N);
    std::memcpy(p_, text, N);
    p_ += N;
  }
  void raw(std::string_view text) {
    reserve(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void number(double v) {
    // format_double gets no end pointer, so the room has to be ensured before the call.
    reserve(max_double_chars);
    if (!std::isfinite(v)) {
      std::memcpy(p_, "null", 4);
      p_ += 4;
      return;
    }
    p_ = format_double(p_, v);
  }
  void integer(std::int64_t v) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    reserve(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  void unsigned_integer(std::uint64_t v) {
    reserve(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  void string(std::string_view s);

 private:
  void grow(std::size_t n) {
    // The resize may move the buffer, so the position is kept as an offset and both pointers are
    // rebuilt. With size 256, used 250 and n 600, doubling gives 512, which is too small, so the
    // new size is 250 + 600 + 256 = 1106.
    const auto used = static_cast<std::size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() * 2, used + n + 256));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  // The cursor stays between the start of the string's data and end_; bytes before it are finished
  // output, bytes after it are filler.
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// True when one of the eight bytes needs attention: below 0x20, quote, backslash or non-ASCII.
inline bool any_special(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte gives 0xFF, whose high bit survives the mask. The borrow can
  // also flag the byte above it, but only when a real zero exists, so the yes-or-no answer stays
  // exact. The XOR below turns a quote or backslash into such a zero.
  auto has_zero = [](std::uint64_t y) { return (y - ones) & ~y & highs; };
  // 0x1F - 0x20 wraps to 0xFF and is flagged, while 0x20 - 0x20 is 0 and passes.
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')) | (x & highs)) != 0;
}

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Worst case: every byte becomes a six-character escape.
  reserve(2 + 6 * s.size());
  // The single reservation covers the whole string, so the loop writes through a local cursor
  // without bounds checks. Nothing in the loop may call reserve, because a move of the buffer
  // would leave this cursor dangling.
  char* p = p_;
  *p++ = '"';
  const char* in = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy clean runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, in + i, 8);
      // The block is left uncopied and the code below handles one character of it; the outer loop
      // then tries a block again from the new position.
      if (any_special(x)) break;
      std::memcpy(p, in + i, 8);
      p += 8;
      i += 8;
    }
    if (i >= n) break;
    // A short clean tail: check the last eight bytes (overlapping what was already copied) in one go.
    if (n >= 8 && n - i < 8) {
      std::uint64_t x;
      std::memcpy(&x, in + n - 8, 8);
      if (!any_special(x)) {
        std::memcpy(p, in + i, n - i);
        p += n - i;
        break;
      }
    }
    // A plain char may be negative, which would index outside the table.
    const auto c = static_cast<unsigned char>(in[i]);
    if (!special[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto len = utf8_sequence(s, i);
      if (len != 0) {
        std::memcpy(p, in + i, len);
        p += len;
        i += len;
      } else {
        // Input advances by one byte, so a cut-off sequence such as E2 82 gives two replacement
        // characters. Three bytes out for one in stays within the reserved six.
        std::memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not part of valid UTF-8
        p += 3;
        ++i;
      }
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
    }
    ++i;
  }
  *p++ = '"';
  p_ = p;
}

// Declared ahead because the optional and container overloads below call these before their
// definitions.
void put(Writer& w, const AnyJson& v);
template <described R>
void put(Writer& w, const R& v);

// For the types named explicitly from here on, the plain overloads win over the vector and
// optional templates further down. An empty optional becomes null, whereas an empty container
// becomes [] or {}.
void put(Writer& w, const std::string& v) { w.string(v); }
void put(Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.lit("null");
}
void put(Writer& w, const std::optional<double>& v) {
  if (v)
    w.number(*v);
  else
    w.lit("null");
}
void put(Writer& w, const std::optional<std::int64_t>& v) {
  if (v)
    w.integer(*v);
  else
    w.lit("null");
}
void put(Writer& w, const std::optional<std::int32_t>& v) {
  if (v)
    w.integer(*v);
  else
    w.lit("null");
}
void put(Writer& w, const std::optional<bool>& v) {
  if (!v)
    w.lit("null");
  else if (*v)
    w.lit("true");
  else
    w.lit("false");
}
void put(Writer& w, const std::optional<AnyJson>& v) {
  if (v)
    put(w, *v);
  else
    w.lit("null");
}
void put(Writer& w, const std::vector<std::string>& v) {
  w.ch('[');
  bool first = true;
  for (const auto& s : v) {
    if (!first) w.ch(',');
    first = false;
    w.string(s);
  }
  w.ch(']');
}
void put(Writer& w, const std::optional<std::vector<std::string>>& v) {
  if (v)
    put(w, *v);
  else
    w.lit("null");
}
void put(Writer& w, const std::optional<std::map<std::string, std::string>>& v) {
  if (!v) {
    w.lit("null");
    return;
  }
  w.ch('{');
  bool first = true;
  for (const auto& [k, val] : *v) {
    if (!first) w.ch(',');
    first = false;
    w.string(k);
    w.ch(':');
    w.string(val);
  }
  w.ch('}');
}
template <class R>
void put(Writer& w, const std::vector<R>& v) {
  w.ch('[');
  bool first = true;
  for (const auto& r : v) {
    if (!first) w.ch(',');
    first = false;
    put(w, r);
  }
  w.ch(']');
}
template <class R>
void put(Writer& w, const std::optional<R>& v) {
  if (v)
    put(w, *v);
  else
    w.lit("null");
}

// The map is unordered, so the order of symbols is unspecified and equal maps may give different
// text.
void put_prices(Writer& w, const std::unordered_map<std::string, PriceQuote>& m) {
  w.ch('{');
  bool first = true;
  for (const auto& [symbol, quote] : m) {
    if (!first) w.ch(',');
    first = false;
    w.string(symbol);
    w.ch(':');
    put(w, quote);
  }
  w.ch('}');
}

// Indexed by StateField, so the order must match the enum. A missing entry would still compile and
// leave an empty key at the end.
constexpr std::array<std::string_view, state_field_count> state_keys{
    "current_account", "accounts", "metrics",   "positions", "orders",
    "instruments",     "prices",   "connected", "status",    "session_orders",
};

// Index of the first field a record writes.
template <class R>
inline constexpr std::size_t first_written = [] {
  std::size_t i = 0;
  // field_count stands for "none found yet". If field 0 is not of the written form and fields 1
  // and 2 are, the result is 1.
  std::size_t first = field_count<R>;
  for_each_field<R>([&](const auto& f) {
    if (first == field_count<R> && f.form == WrittenForm::written) first = i;
    ++i;
  });
  return first;
}();

// A record: its written fields in field order, each as its key text and value (read-only fields never).
template <described R>
void put(Writer& w, const R& v) {
  // The opening brace is written together with the first written field, so a record without one
  // would produce a lone closing brace.
  static_assert(first_written<R> < field_count<R>, "a record writes at least one field");
  for_each_field_index<R>([&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    constexpr const auto& f = field_at<R, i>;
    if constexpr (f.form == WrittenForm::written) {
      if constexpr (i == first_written<R>) {
        w.ch('{');
        // The separated text carries the comma, key and colon. Here its leading comma is skipped
        // because the brace takes its place, and no run-time "first" flag is needed.
        w.fixed<f.separated.size() - 1>(f.separated.data() + 1);
      } else {
        w.fixed<f.separated.size()>(f.separated.data());
      }
      put(w, v.*(f.member));
    } else if constexpr (f.form == WrittenForm::when_present) {
      // An optional key placed earlier would put its comma and text before the opening brace.
      static_assert(i > first_written<R>, "a record's first written field is always written");
      // An absent value drops the key altogether, unlike an empty optional in a written field,
      // which keeps its key with null.
      if (v.*(f.member)) {
        w.fixed<f.separated.size()>(f.separated.data());
        put(w, v.*(f.member));
      }
    }
  });
  w.ch('}');
}

// Trees come from parse_json (depth-bounded) or from code, so the recursion stays shallow.
void put(Writer& w, const AnyJson& v) {
  switch (v.type()) {
    case AnyJson::value_t::null: w.lit("null"); break;
    case AnyJson::value_t::boolean:
      if (v.get<bool>())
        w.lit("true");
      else
        w.lit("false");
      break;
    case AnyJson::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
    // Kept apart from signed integers, since values above the signed 64-bit maximum would not
    // survive the conversion.
    case AnyJson::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); break;
    case AnyJson::value_t::number_float: w.number(v.get<double>()); break;
    case AnyJson::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case AnyJson::value_t::array: {
      w.ch('[');
      bool first = true;
      for (const auto& e : *v.get_ptr<const AnyJson::array_t*>()) {
        if (!first) w.ch(',');
        first = false;
        put(w, e);
      }
      w.ch(']');
      break;
    }
    case AnyJson::value_t::object: {
      w.ch('{');
      bool first = true;
      for (const auto& [k, e] : *v.get_ptr<const AnyJson::object_t*>()) {
        if (!first) w.ch(',');
        first = false;
        w.string(k);
        w.ch(':');
        put(w, e);
      }
      w.ch('}');
      break;
    }
    // Neither kind has a JSON form, so null keeps the surrounding text valid.
    case AnyJson::value_t::binary:
    case AnyJson::value_t::discarded: w.lit("null"); break;
  }
}

// Writes the bare value without its key. A new StateField needs a case here, otherwise
// write_app_state would emit a key with nothing after the colon.
void put_state_field(Writer& w, const AppState& s, StateField f) {
  switch (f) {
    case StateField::current_account: put(w, s.current_account); break;
    case StateField::accounts: put(w, s.accounts); break;
    case StateField::metrics: put(w, s.metrics); break;
    case StateField::positions: put(w, s.positions); break;
    case StateField::orders: put(w, s.orders); break;
    case StateField::instruments: put(w, s.instruments); break;
    case StateField::prices: put_prices(w, s.prices); break;
    case StateField::connected:
      if (s.connected)
        w.lit("true");
      else
        w.lit("false");
      break;
    case StateField::status: w.string(s.status); break;
    case StateField::session_orders: put(w, s.session_orders); break;
  }
}

}  // namespace

// The text must not view out's own storage, because the Writer resizes out before reading it.
void write_json_string(std::string& out, std::string_view s) {
  Writer w(out);
  w.string(s);
}

void append_valid_utf8(std::string& out, std::string_view s) {
  // Start of the stretch not yet copied. For "ab", a stray FF and "cd", the loop appends "ab" and
  // U+FFFD, sets run to 3, and the final append adds "cd". Quotes and control characters pass
  // unescaped.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto len = utf8_sequence(s, i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

void write_json_number(std::string& out, double v) {
  Writer w(out);
  w.number(v);
}

void write_json_integer(std::string& out, std::int64_t v) { append_integer(out, v); }

// A new record type needs a line in this list as well as its declaration in the header, or callers
// fail to link.
#define OSTREVAN_WRITE_JSON(Record)                    \
  void write_json(std::string& out, const Record& v) { \
    Writer w(out);                                     \
    put(w, v);                                         \
  }
OSTREVAN_WRITE_JSON(Account)
OSTREVAN_WRITE_JSON(AccountMetrics)
OSTREVAN_WRITE_JSON(PositionKey)
OSTREVAN_WRITE_JSON(Position)
OSTREVAN_WRITE_JSON(OrderLeg)
OSTREVAN_WRITE_JSON(Order)
OSTREVAN_WRITE_JSON(Instrument)
OSTREVAN_WRITE_JSON(PriceQuote)
OSTREVAN_WRITE_JSON(AnyJson)
#undef OSTREVAN_WRITE_JSON

std::string_view state_field_key(StateField f) { return state_keys[static_cast<std::size_t>(f)]; }

void write_state_field(std::string& out, const AppState& s, StateField f) {
  Writer w(out);
  put_state_field(w, s, f);
}

void write_app_state(std::string& out, const AppState& s) {
  Writer w(out);
  w.ch('{');
  for (std::size_t i = 0; i < state_field_count; ++i) {
    if (i != 0) w.ch(',');
    w.ch('"');
    // Keys go out unescaped, which holds as long as the table has only plain letters and
    // underscores.
    w.raw(state_keys[i]);
    w.lit("\":");
    // Relies on the enum counting up from 0 without gaps.
    put_state_field(w, s, static_cast<StateField>(i));
  }
  w.ch('}');
}

std::string to_json(const AppState& s) {
  std::string out;
  // Roughly what a busy snapshot needs, so the buffer grows at most once or twice.
  out.reserve(1024 + 800 * (s.orders.size() + s.instruments.size()) + 450 * s.positions.size() + 120 * s.prices.size());
  write_app_state(out, s);
  return out;
}

}  // namespace ostrevan
