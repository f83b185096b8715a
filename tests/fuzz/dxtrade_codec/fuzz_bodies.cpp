// The stream's body readers: the first byte picks a message kind, the rest is the body's JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrevan::dxtrade;
  static const char* const kinds[] = {
      "ACCOUNTS", "ACCOUNT_SWITCHED", "ACCOUNT_METRICS",           "ORDERS",      "POSITIONS", "QUOTE",
      "TRADE",    "SUMMARY",          "SHORT_LOCATE_DESTINATIONS", "INSTRUMENTS", "UNKNOWN"};
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto body = ostrevan::parse_json(text);
  if (!body) return 0;
  WsEnvelope e;
  e.type = kinds[data[0] % (sizeof(kinds) / sizeof(kinds[0]))];
  e.account_id = data[0] & 0x80 ? ostrevan::AnyJson(42) : ostrevan::AnyJson("ACC-1");
  e.body = std::move(*body);
  (void)dispatch_message(e);
  // The same text as a whole envelope.
  (void)read_envelope(text);
  return 0;
}
