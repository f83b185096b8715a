#pragma once
// Turning one push-stream envelope into state updates, and completing the orders the platform sends.
// Pure apart from the debug lines; safe from any thread.

#include <string>
#include <vector>

#include "dxtrade/platform/frame.hpp"
#include "state/broker_update.hpp"

namespace ostrevan::dxtrade {

// Appends the updates of one envelope to `out`, in body order. Unknown kinds and unreadable bodies add
// nothing (they are written to the debug log).
void dispatch_message(const WsEnvelope& envelope, std::vector<BrokerUpdate>& out);
std::vector<BrokerUpdate> dispatch_message(const WsEnvelope& envelope);

// Fills account, instrument, side, tif and the two time texts of an order from what the platform sent.
void complete_order(Order& order, const std::string& envelope_account_id);

}  // namespace ostrevan::dxtrade
