/*
 * Cuts the incoming byte stream into payloads, reads typed fields out of them and builds outgoing
 * frames. Received bytes gather in one buffer, and next() hands out one payload per call, which a
 * FieldReader then walks front to back. On the way out, numbers become text that passes through
 * str(), and finish() fills in the length. Reader and writer both keep just their first error, so
 * a run of calls can be checked once at the end.
 */
#include "ibkr/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace ostrevan::ibkr::tws {

// Boost's result calls this hook when value() is asked of a result that holds an error.
void throw_exception_from_error(const TwsError& e, const boost::source_location&) { throw std::runtime_error(e.text); }

// Overwrites four bytes in place, so `out` must already reach offset + 4. A length of 300 (0x12C)
// is written as 00 00 01 2C.
void put_length_prefix(std::string& out, std::size_t offset, std::size_t length) {
  out[offset + 0] = static_cast<char>((length >> 24) & 0xFF);
  out[offset + 1] = static_cast<char>((length >> 16) & 0xFF);
  out[offset + 2] = static_cast<char>((length >> 8) & 0xFF);
  out[offset + 3] = static_cast<char>(length & 0xFF);
}

std::uint32_t read_length_prefix(const char* p) {
  // Plain char may be signed; a byte of 0x80 or more would then sign-extend and spoil the higher
  // bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Gives at most one payload per call, so call it until it returns nothing. On an error nothing is
// consumed, and the next call reports the same error.
TwsResult<std::optional<std::string>> FrameBuffer::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) {
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return std::optional<std::string>{};
  }
  const std::uint32_t length = read_length_prefix(buffer_.data() + start_);
  // Checked before waiting for the body; otherwise a broken prefix would have the buffer wait for
  // up to 4 GB.
  if (length > max_frame_payload) {
    return TwsError{"bad message length " + std::to_string(length) + " (the largest a frame may carry is " +
                    std::to_string(max_frame_payload) + " bytes)"};
  }
  if (available < 4 + std::size_t{length}) return std::optional<std::string>{};
  // The payload is copied out before the buffer is compacted, since compacting moves or drops
  // those bytes. A 5-byte payload advances start_ by 9.
  std::optional<std::string> payload(std::in_place, buffer_, start_ + 4, length);
  start_ += 4 + length;
  // Compact once the consumed head dominates, so a long session does not grow the buffer.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    // The bytes moved are fewer than those dropped: with start_ at 70000 in a buffer of 100000,
    // 30000 bytes move down.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return payload;
}

// Leaves room for the length prefix, which is known only in finish().
FieldWriter::FieldWriter() { out_.assign(4, '\0'); }

FieldWriter& FieldWriter::str(std::string_view text) {
  ++fields_;
  if (!error_) {
    for (const char c : text) {
      // As unsigned, a byte such as 0xC3 is reported as 195 and not as a negative number.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 || u > 0x7E) && c != '\t' && c != '\r' && c != '\n') {
        error_ =
            TwsError{"field " + std::to_string(fields_) +
                     " holds a character TWS cannot take (only printable ASCII is allowed): byte " + std::to_string(u)};
        break;
      }
    }
  }
  // Appended even after a refusal; finish() returns the error before it looks at out_.
  out_.append(text);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::raw(std::string_view text) { return str(text); }

FieldWriter& FieldWriter::i32(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return str(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

FieldWriter& FieldWriter::dbl(double v) {
  if (!std::isfinite(v)) {
    // This path bypasses str(), so it counts the field itself to keep later field numbers right.
    ++fields_;
    if (!error_) error_ = TwsError{"field " + std::to_string(fields_) + " is not a finite number"};
    out_.push_back('\0');
    return *this;
  }
  // Fixed notation can be long: a value near 5e-324 takes more than 320 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return str(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Moves the buffer out on success, so a writer yields one frame and this must be the last call.
TwsResult<std::string> FieldWriter::finish() {
  if (error_) return *error_;
  const std::size_t length = out_.size() - 4;
  if (length > max_frame_payload) return TwsError{"message too long"};
  put_length_prefix(out_, 0, length);
  return TwsResult<std::string>(boost::system::in_place_value, std::move(out_));
}

std::string decode_java_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The size of the code point picks one to four bytes: 0x20AC becomes E2 82 AC.
  auto put_utf8 = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  // Returns the 16-bit value of the escape at `at`, or -1. The bounds test comes first, so a
  // position past the end may be asked for.
  auto read4 = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex(text[at + 2 + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (std::size_t i = 0; i < text.size();) {
    const int unit = read4(i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    std::size_t used = 6;
    // Characters above 0xFFFF arrive as two escapes: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
    // 0x1F600, and both are consumed. A high half without its partner consumes only its own six
    // characters, so what follows is read afresh.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int low = read4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        used = 12;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    put_utf8(cp);
    i += used;
  }
  return out;
}

// Keeps views, not copies: the payload must outlive the reader and the views it returns.
FieldReader::FieldReader(std::string_view payload, std::string_view message_name)
    : payload_(payload), message_(message_name) {}

void FieldReader::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

// The wording of `expected` decides the ending: texts that start with "expected" get the seen
// value even when it is empty, while "is missing" gets none.
void FieldReader::fail_field(const char* what, std::string_view expected, std::string_view seen) {
  if (error_) return;
  std::string t;
  if (!message_.empty()) {
    t.append(message_);
    t.append(": ");
  }
  t += "field " + std::to_string(index_) + " (" + what + ") ";
  t.append(expected);
  if (!seen.empty() || expected.rfind("expected", 0) == 0) {
    t += ", saw '";
    t.append(seen.substr(0, 40));
    t += "'";
  }
  error_ = std::move(t);
}

// An empty view means either an empty field or a failure, so failed() tells them apart. The index
// rises before the checks, so an error names the field being attempted.
std::string_view FieldReader::view(const char* what) {
  if (error_) return {};
  ++index_;
  if (pos_ >= payload_.size()) {
    fail_field(what, "is missing (the message ends early)", {});
    return {};
  }
  const std::size_t nul = payload_.find('\0', pos_);
  if (nul == std::string_view::npos) {
    fail_field(what, "is not terminated (the message ends inside it)", {});
    pos_ = payload_.size();
    return {};
  }
  const std::string_view field = payload_.substr(pos_, nul - pos_);
  pos_ = nul + 1;
  return field;
}

void FieldReader::skip(int count) {
  for (int i = 0; i < count && !error_; ++i) view("skipped");
}

namespace {
template <class Int>
bool parse_int(std::string_view s, Int& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses trailing characters, so "12x" is not read as 12.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range) return false;
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !std::isnan(out);
}

// The comparison also holds for positive infinity.
bool is_max_double(double v) { return v >= std::numeric_limits<double>::max(); }
}  // namespace

std::int32_t FieldReader::i32(const char* what) {
  const std::string_view s = view(what);
  if (error_) return 0;
  std::int32_t v = 0;
  if (!parse_int(s, v)) {
    fail_field(what, "expected a 32-bit integer", s);
    return 0;
  }
  return v;
}

std::int64_t FieldReader::i64(const char* what) {
  const std::string_view s = view(what);
  if (error_) return 0;
  std::int64_t v = 0;
  if (!parse_int(s, v)) {
    fail_field(what, "expected a 64-bit integer", s);
    return 0;
  }
  return v;
}

double FieldReader::dbl(const char* what) {
  const std::string_view s = view(what);
  if (error_) return 0;
  double v = 0;
  if (!parse_double(s, v)) {
    fail_field(what, "expected a number", s);
    return 0;
  }
  return v;
}

std::optional<double> FieldReader::opt_dbl(const char* what) {
  const std::string_view s = view(what);
  if (error_ || s.empty()) return std::nullopt;
  double v = 0;
  if (!parse_double(s, v)) {
    fail_field(what, "expected a number", s);
    return std::nullopt;
  }
  if (is_max_double(v)) return std::nullopt;
  return v;
}

std::optional<double> FieldReader::decimal(const char* what) {
  const std::string_view s = view(what);
  if (error_ || s.empty()) return std::nullopt;
  // Compared as text, because as a double 9223372036854775807 rounds to 2^63 and would pass for a
  // real quantity.
  if (s == "2147483647" || s == "9223372036854775807" || s == "-9223372036854775808") return std::nullopt;
  double v = 0;
  if (!parse_double(s, v)) {
    fail_field(what, "expected a decimal number", s);
    return std::nullopt;
  }
  if (is_max_double(v) || std::isinf(v)) return std::nullopt;
  return v;
}

std::int32_t FieldReader::count(const char* what, std::int32_t max) {
  const std::string_view s = view(what);
  if (error_) return 0;
  std::int32_t v = 0;
  if (!parse_int(s, v) || v < 0 || v > max) {
    // A failed count returns 0, so a loop over it does not run.
    fail_field(what, "expected a count from 0 to " + std::to_string(max), s);
    return 0;
  }
  return v;
}

}  // namespace ostrevan::ibkr::tws
