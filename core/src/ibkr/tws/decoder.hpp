#pragma once
// Reading one frame payload into a message record (server version 176 layouts).
//
// A payload whose message id is not read here gives `Unhandled` (the frame is skipped, never resynchronised
// by scanning). A payload that ends early, holds a number that is not a number or an absurd count gives a
// TwsError naming the message and the field; the caller drops that frame and keeps the stream. Fields after
// the last one the connector needs are not looked at (newer servers append fields). Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"

namespace ostrevan::ibkr::tws {

TwsResult<Incoming> decode_message(std::string_view payload);

// The server's answer to the version announcement: its version and connection time.
struct ServerHello {
  std::int32_t server_version = 0;
  std::string connection_time;
};
TwsResult<ServerHello> decode_server_hello(std::string_view payload);

}  // namespace ostrevan::ibkr::tws
