// The TWS message decoder on arbitrary bytes: frame splitting (the first byte chooses the size of the reads
// the bytes arrive in), decoding of every payload, and the conversions of what decoded. Nothing may crash,
// hang or leak; a bad frame is an error, never undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "ibkr/conversions.hpp"
#include "ibkr/tws/decoder.hpp"
#include "ibkr/tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrevan::ibkr;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  tws::FrameBuffer frames;
  for (std::size_t at = 0; at < all.size(); at += step) {
    frames.append(all.substr(at, step));
    while (true) {
      auto next = frames.next();
      if (!next || !*next) break;
      auto m = tws::decode_message(**next);
      if (!m) continue;
      if (const auto* o = std::get_if<tws::OpenOrderMessage>(&*m)) (void)convert_open_order(*o, nullptr);
      if (const auto* p = std::get_if<tws::PositionMessage>(&*m)) (void)position_from_report(*p);
      if (const auto* d = std::get_if<tws::ContractDetailsMessage>(&*m)) (void)instrument_from_details(*d);
      if (const auto* r = std::get_if<tws::AccountSummaryRow>(&*m)) (void)metrics_from_summary({*r}, r->account);
      if (const auto* s = std::get_if<tws::SymbolSamples>(&*m)) {
        for (const auto& c : s->contracts) (void)symbol_match_from(c);
      }
    }
  }
  // The payload read whole, too (the decoder must not rely on the framing).
  (void)tws::decode_message(all);
  (void)tws::decode_server_hello(all);
  (void)tws::decode_java_escapes(all);
  return 0;
}
