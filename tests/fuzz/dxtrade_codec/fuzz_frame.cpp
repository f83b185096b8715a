// split_frame + dispatch on arbitrary bytes. The first byte chooses where the input is cut into two
// WebSocket messages, so the held-tail path is exercised too. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dxtrade/dispatch.hpp"
#include "dxtrade/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrevan::dxtrade;
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  FrameCarry carry;
  std::vector<ostrevan::BrokerUpdate> updates;
  const std::function<void(WsEnvelope&&)> sink = [&](WsEnvelope&& e) { dispatch_message(e, updates); };
  (void)split_frame(all.substr(0, cut), carry, sink);
  (void)split_frame(all.substr(cut), carry, sink);
  (void)split_frame(all);
  (void)utf16_length(all);
  return 0;
}
