/*
 * Turns a snapshot of the outbound queue into the page's JSON and takes a waiting order out by the
 * id that JSON gave it.
 */
#include "commands/outbound_queue.hpp"

#include "session/shell_state.hpp"

namespace ostrevan {

std::string outbound_queue_json(const OutboundQueueView& view) {
  nlohmann::json orders = nlohmann::json::array();
  for (const auto& o : view.orders) {
    orders.push_back({{"id", o.id},
                      {"symbol", o.order.symbol},
                      {"side", std::string(to_text(o.order.side))},
                      {"quantity", o.order.quantity},
                      {"price", o.order.price ? nlohmann::json(*o.order.price) : nlohmann::json(nullptr)}});
  }
  const nlohmann::json payload = {{"queued", view.queued}, {"orders", std::move(orders)}};
  // Invalid UTF-8 in a text is replaced; the default handler would throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandOutcome cancel_queued_order_command(ShellContext& context, const nlohmann::json& args) {
  const auto id = args.at("id").get<std::string>();
  // The shared pointer keeps the pacer alive through the cancel, even if the connection's slot is
  // emptied meanwhile.
  const std::shared_ptr<OutboundPacer> outbound = context.state.outbound.get();
  if (!outbound || !outbound->cancel(id)) return command_error("No queued order " + id);
  return command_null();
}

}  // namespace ostrevan
