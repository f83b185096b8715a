#pragma once
// Connector choice: `broker_type` selects the connect function. Both block until the broker answered; call
// them on a worker thread, never on the window's thread.

#include "broker/broker.hpp"
#include "config/config.hpp"

namespace ostrevan {

// ibkr -> connect_ibkr, dxtrade -> connect_dxtrade.
BrokerResult<BrokerConnection> connect_broker(const Config& config);

}  // namespace ostrevan
