#pragma once
// connect_ibkr: the whole connection to TWS or IB Gateway (client id, handshake, managed accounts, chosen
// account, live-account guard, the three fetches, the order-update and P&L subscriptions) and the
// BrokerConnection handed to the shell.
//
// Blocks the calling worker thread for the whole sequence. Every failure is a configuration error, except the
// live-account guard. Callable from any thread. Every connect uses the configured client id (or 2001); only
// when TWS answers that it is in use (326) are the next ids tried, and the one used is logged and named in
// the state's status text.

#include <chrono>
#include <cstdint>

#include "broker/outbound_pacer.hpp"

#include "broker/broker.hpp"
#include "config/config.hpp"
#include "ibkr/streams.hpp"
#include "ibkr/tws/client.hpp"

namespace ostrevan::ibkr {

// The pace of every message to TWS when the `pace_requests` setting is on. TWS allows 50 a second, counted
// as it reads them: a message read a few milliseconds late lands in the next second. So at most 45 leave in
// any 1.1 s (room for the handshake's frames, which go before the pacer, and 100 ms of reading delay), and
// at most 5 in any 122 ms, so no full window leaves at once.
inline constexpr PaceRule tws_pace_rule{45, std::chrono::milliseconds(1100), 5};

// Knobs the settings file does not have, for tests and benchmarks.
struct ConnectOptions {
  tws::ClientOptions client;
  StreamTimings streams;
};

// The number of connect attempts so far in this process (no longer part of the client id).
std::uint32_t connection_counter_value();

}  // namespace ostrevan::ibkr

namespace ostrevan {

BrokerResult<BrokerConnection> connect_ibkr(const Config& config);
BrokerResult<BrokerConnection> connect_ibkr(const Config& config, const ibkr::ConnectOptions& options);

}  // namespace ostrevan
