#pragma once
// Hand-made payloads for the codec tests: fields joined with '|' in the text, NUL-terminated on the wire.

#include <string>
#include <string_view>

namespace ostrevan::ibkr::tws::test {

// "a|b|" style text to the payload bytes: every '|' becomes a NUL; a final NUL is added unless `open`.
inline std::string payload(std::string_view fields, bool open = false) {
  std::string out(fields);
  for (char& c : out) {
    if (c == '|') c = '\0';
  }
  if (!open) out.push_back('\0');
  return out;
}

// A whole frame: 4-byte big-endian length, then the payload.
inline std::string frame(std::string_view fields) {
  const std::string p = payload(fields);
  std::string out(4, '\0');
  out[0] = static_cast<char>((p.size() >> 24) & 0xFF);
  out[1] = static_cast<char>((p.size() >> 16) & 0xFF);
  out[2] = static_cast<char>((p.size() >> 8) & 0xFF);
  out[3] = static_cast<char>(p.size() & 0xFF);
  return out + p;
}

// Payload bytes back to the '|' form (for readable comparisons of what we encode).
inline std::string fields_text(std::string_view payload_bytes) {
  std::string out(payload_bytes);
  if (!out.empty() && out.back() == '\0') out.pop_back();
  for (char& c : out) {
    if (c == '\0') c = '|';
  }
  return out;
}

}  // namespace ostrevan::ibkr::tws::test
