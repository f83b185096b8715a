// split_frame + dispatch on arbitrary bytes. The first byte chooses where the input is cut into two
// WebSocket messages, and then into three-byte pieces, so the held-tail paths are exercised too. Nothing may
// crash, hang or leak, and every envelope read by the fast reader dispatches to exactly what the same envelope
// with its body as a tree dispatches to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/frame.hpp"
#include "state/app_state.hpp"

namespace {

using namespace ostrevan;
using namespace ostrevan::dxtrade;

std::string text_of(const std::vector<BrokerUpdate>& updates) {
  std::string out;
  for (const auto& u : updates) out += debug_string(u) + "\n";
  return out;
}

// Checks each envelope's dispatch both ways.
struct Seen {
  std::vector<std::string> envelopes;
  void add(WsEnvelope&& e) {
    std::vector<BrokerUpdate> fast;
    dispatch_message(e, fast);
    WsEnvelope tree = e;
    tree.body = e.body_tree();
    tree.parsed.reset();
    std::vector<BrokerUpdate> slow;
    dispatch_message(tree, slow);
    if (text_of(fast) != text_of(slow)) std::abort();
    envelopes.push_back(e.type);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  FrameCarry carry;
  std::vector<ostrevan::BrokerUpdate> updates;
  const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) { dispatch_message(e, updates); };
  (void)split_frame(all.substr(0, cut), carry, sink);
  (void)split_frame(all.substr(cut), carry, sink);
  (void)split_frame(all);
  (void)message_length(all);

  Seen two;
  FrameCarry carry_two;
  const std::function<void(WsEnvelope &&)> sink_two = [&](WsEnvelope&& e) { two.add(std::move(e)); };
  (void)split_frame(all, carry_two, sink_two);
  Seen pieces;
  FrameCarry carry_pieces;
  const std::function<void(WsEnvelope &&)> sink_pieces = [&](WsEnvelope&& e) { pieces.add(std::move(e)); };
  for (std::size_t at = 0; at < all.size(); at += 3) (void)split_frame(all.substr(at, 3), carry_pieces, sink_pieces);
  return 0;
}
