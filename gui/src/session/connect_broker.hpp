#pragma once
// Connector choice: `broker_type` selects the connect function. Both block until the broker answered; call
// them on a blocking worker, never on a command task or the window's thread.

#include "broker/broker.hpp"
#include "config/config.hpp"

namespace ostrevan {

// ibkr -> connect_ibkr, dxtrade -> connect_dxtrade.
BrokerResult<BrokerConnection> connect_broker(const Config& config);

// This build has no IBKR connector: always the configuration error "IBKR connector is not available in this
// build".
BrokerResult<BrokerConnection> connect_ibkr(const Config& config);

}  // namespace ostrevan
