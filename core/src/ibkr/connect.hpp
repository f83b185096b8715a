#pragma once
// connect_ibkr: the whole connection to TWS or IB Gateway (client id, handshake, managed accounts, chosen
// account, live-account guard, the three fetches, the order-update and P&L subscriptions) and the
// BrokerConnection handed to the shell.
//
// Blocks the calling worker thread for the whole sequence. Every failure is a configuration error, except the
// live-account guard. Callable from any thread; connections share nothing but the process-wide connection
// counter that numbers the client ids (configured id, or 2001, plus the number of earlier attempts).

#include <cstdint>

#include "broker/broker.hpp"
#include "config/config.hpp"
#include "ibkr/streams.hpp"
#include "ibkr/tws/client.hpp"

namespace ostrevan::ibkr {

// Knobs the settings file does not have, for tests and benchmarks.
struct ConnectOptions {
  tws::ClientOptions client;
  StreamTimings streams;
};

// The value the next attempt will add to the client id (the number of attempts so far in this process).
std::uint32_t connection_counter_value();

}  // namespace ostrevan::ibkr

namespace ostrevan {

BrokerResult<BrokerConnection> connect_ibkr(const Config& config);
BrokerResult<BrokerConnection> connect_ibkr(const Config& config, const ibkr::ConnectOptions& options);

}  // namespace ostrevan
