#pragma once
// The page's view of a paced connection's outbound queue: the "outbound-queue" event payload and the
// cancel_queued_order command.

#include <string>

#include <nlohmann/json.hpp>

#include "broker/outbound_pacer.hpp"
#include "commands/command_types.hpp"

namespace ostrevan {

// {"queued": N, "orders": [{"id", "symbol", "side", "quantity", "price" (null for a market order)}]}
std::string outbound_queue_json(const OutboundQueueView& view);

// cancel_queued_order {"id"}: null when the waiting order was taken out of the queue (its place_order then
// fails with "Order cancelled before it was sent"); the error "No queued order <id>" when no order waits
// under that id (it left already, or the connection is not paced). Never waits on the broker.
CommandOutcome cancel_queued_order_command(ShellContext& context, const nlohmann::json& args);

}  // namespace ostrevan
