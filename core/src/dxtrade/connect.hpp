#pragma once
// connect_dxtrade: the whole connection to a DXtrade platform (login page, login, push stream, account
// switch, live-account guard) and the BrokerConnection handed to the shell.
//
// Blocks the calling worker thread for the whole sequence: several seconds (the start-up phase of the
// push stream and a 2-second wait after the account switch). Callable from any thread; connections share
// nothing.
//
// Base URL: https:// is required; plain http:// is accepted only for a loopback host (127.0.0.0/8, ::1,
// localhost), so that the password never crosses a network unencrypted. Any other address fails with a
// configuration error.
//
// Certificate authorities: the system's. When the environment variable OSTREVAN_CA_FILE names a PEM file,
// the certificates in that file are trusted instead (for a private platform or a test authority); TLS
// certificates and host names are always verified.

#include <chrono>
#include <string>

#include "broker/broker.hpp"
#include "config/config.hpp"
#include "dxtrade/platform/http_agent.hpp"
#include "dxtrade/streams.hpp"

namespace ostrevan::dxtrade {

// Knobs the settings file does not have, for tests and benchmarks.
struct ConnectOptions {
  AgentOptions agent;  // ca_file empty: OSTREVAN_CA_FILE, else the system's authorities
  WsOptions websocket;
  StreamTimings stream;
  std::chrono::milliseconds switch_wait{2'000};
};

}  // namespace ostrevan::dxtrade

namespace ostrevan {

// Errors (BrokerError): configuration (base URL refused, credentials unreadable, the configured account not
// current on the platform after the switch: "account <id> could not be made the current account: ..."), HTTP (login page, login,
// account switch), IO (unreadable login page, login reply not JSON), login (not successful), WebSocket
// (push stream), live-account guard.
BrokerResult<BrokerConnection> connect_dxtrade(const Config& config);
BrokerResult<BrokerConnection> connect_dxtrade(const Config& config, const dxtrade::ConnectOptions& options);

}  // namespace ostrevan
