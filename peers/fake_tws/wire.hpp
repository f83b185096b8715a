// The gateway's own reading and writing of the socket protocol: length-prefixed frames of NUL-terminated text
// fields. Written for this peer alone; it shares nothing with the program's client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevan::fake_tws {

// Largest payload either side accepts (16 MiB - 1).
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;
// The text the protocol uses for an unset double.
inline constexpr std::string_view kMaxDouble = "1.7976931348623157E308";
inline constexpr std::string_view kMaxInt = "2147483647";

// Builds one outgoing message: every field is followed by a NUL; frame() adds the 4-byte big-endian length.
class Message {
 public:
  Message() = default;
  explicit Message(int id) { add(id); }

  Message& add(std::string_view text);
  Message& add(const char* text) { return add(std::string_view(text)); }
  Message& add(const std::string& text) { return add(std::string_view(text)); }
  Message& add(int value);
  Message& add(long long value);
  Message& add(bool value) { return add(value ? 1 : 0); }
  // Shortest text that reads back as the same double, with "." whatever the locale.
  Message& add(double value);
  Message& empty() { return add(std::string_view{}); }
  template <typename T>
  Message& operator<<(const T& v) {
    return add(v);
  }

  const std::string& payload() const { return payload_; }
  std::size_t field_count() const { return fields_; }
  // Length prefix plus payload.
  std::string frame() const;

 private:
  std::string payload_;
  std::size_t fields_ = 0;
};

// Length prefix of `n` bytes in network order.
std::string length_prefix(std::uint32_t n);

// Splits a payload into its fields; the piece after the last NUL is dropped. A payload that does not end with
// NUL yields its last piece as a field too (a client's sloppy frame is still recorded as sent).
std::vector<std::string> split_fields(std::string_view payload);

// Number formatting shared by the message builders.
std::string format_double(double v);
std::string format_price(double v);  // two decimals, as TWS prints prices in reports

// Lenient readers of request fields: nullopt when the text is not a whole number / a number.
std::optional<long long> read_int(std::string_view text);
std::optional<double> read_double(std::string_view text);

}  // namespace ostrevan::fake_tws
