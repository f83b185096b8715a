#pragma once
// The socket protocol's wire format: length-prefixed frames of NUL-terminated text fields.
//
// - `FrameBuffer` collects bytes as they arrive from the socket and hands out whole frame payloads.
// - `FieldWriter` builds one outgoing frame; it refuses text TWS cannot take (anything outside printable
//   ASCII, a NUL above all, which would split the field and shift every field after it).
// - `FieldReader` walks the fields of one incoming payload; a missing or unreadable field marks the reader
//   failed with a text that says which field, what was expected and what was seen, and the message is dropped.
//
// Pure, no input or output; each object belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace ostrevan::ibkr::tws {

struct TwsError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const TwsError& e, const boost::source_location& loc);

template <class T>
using TwsResult = boost::system::result<T, TwsError>;

// Largest payload a frame may announce; a longer one means the stream is broken.
inline constexpr std::size_t max_frame_payload = 0xFFFFFF;

// The text of an unset double as IB's own clients write it.
inline constexpr std::string_view max_double_text = "1.7976931348623157e+308";
inline constexpr std::int32_t unset_int = 2147483647;

class FrameBuffer {
 public:
  // Appends bytes read from the socket.
  void append(const char* data, std::size_t size) { buffer_.append(data, size); }
  void append(std::string_view data) { buffer_.append(data); }

  // The next whole payload, nothing while the frame is incomplete, or an error when the length prefix is
  // beyond `max_frame_payload` (the stream cannot be resynchronised after that).
  TwsResult<std::optional<std::string>> next();

  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The 4-byte big-endian length prefix.
void put_length_prefix(std::string& out, std::size_t offset, std::size_t length);
std::uint32_t read_length_prefix(const char* p);

class FieldWriter {
 public:
  FieldWriter();

  FieldWriter& str(std::string_view text);
  FieldWriter& i32(std::int64_t v);
  FieldWriter& boolean(bool v) { return i32(v ? 1 : 0); }
  // Shortest round-trip text in plain (non-exponent) notation: 150.25, 100, 0.5.
  FieldWriter& dbl(double v);
  FieldWriter& opt_dbl(std::optional<double> v) { return v ? dbl(*v) : str({}); }
  FieldWriter& empty() { return str({}); }
  FieldWriter& raw(std::string_view text);  // an already formatted field (e.g. max_double_text)

  // The complete frame (length prefix and payload), or the first refused field.
  TwsResult<std::string> finish();

 private:
  std::string out_;
  std::optional<TwsError> error_;
  int fields_ = 0;
};

// Decodes Java-style \uXXXX escapes (TWS escapes non-ASCII text this way in error texts and long names)
// into UTF-8; malformed escapes are kept as they stand.
std::string decode_java_escapes(std::string_view text);

class FieldReader {
 public:
  explicit FieldReader(std::string_view payload, std::string_view message_name = {});

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  bool at_end() const { return pos_ >= payload_.size(); }
  // Fields read so far (the message id counts as field 1).
  int position() const { return index_; }
  void set_message_name(std::string_view name) { message_ = name; }

  std::string_view view(const char* what);
  std::string str(const char* what) { return std::string(view(what)); }
  void skip(int count = 1);
  // Empty reads as 0.
  std::int32_t i32(const char* what);
  std::int64_t i64(const char* what);
  bool boolean(const char* what) { return i32(what) != 0; }
  // Empty reads as 0.
  double dbl(const char* what);
  // Empty or the max double text reads as absent.
  std::optional<double> opt_dbl(const char* what);
  // Decimal quantities: empty and the sentinels of the integer and double maxima read as absent.
  std::optional<double> decimal(const char* what);
  // A count field: an integer in [0, max]; anything else fails the message.
  std::int32_t count(const char* what, std::int32_t max);

  void fail(std::string text);

 private:
  std::string_view payload_;
  std::size_t pos_ = 0;
  int index_ = 0;
  std::string_view message_;
  std::optional<std::string> error_;
  std::string_view last_what_;
  void fail_field(const char* what, std::string_view expected, std::string_view seen);
};

}  // namespace ostrevan::ibkr::tws
