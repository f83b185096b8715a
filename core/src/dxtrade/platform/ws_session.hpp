#pragma once
// One WebSocket client connection (Boost.Beast on Linux, plain TCP for ws://, TLS for wss://; WinHTTP's WebSocket
// API on Windows, whose silence watch is the system's keep-alive: see ws_session_windows.cpp).
//
// The session owns its socket and the io_context that drives it; it is used by one thread at a time
// (the connecting thread during start-up, then the stream's reader thread). Reads are asynchronous
// underneath so that they can time out: a read that times out stays pending and its message is delivered
// by the next call, so nothing is lost to a time-out.

#include <chrono>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

namespace ostrevan::dxtrade {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // Largest WebSocket message accepted; a larger one ends the connection.
  std::size_t max_message = 64u * 1024u * 1024u;
};

enum class WsRead { text, other, timeout, closed, error };

struct WsMessage {
  WsRead kind = WsRead::error;
  std::string text;   // the message for `text`
  std::string error;  // the client's description for `error` (and the close reason for `closed`)
};

class WsSession {
 public:
  virtual ~WsSession() = default;

  // Waits up to `timeout` for the next message. With the silence watch on, a connection that has been silent
  // past its limit (no message, no pong) gives `error` ("no message and no pong from the platform for N s: ...").
  virtual WsMessage read(std::chrono::milliseconds timeout) = 0;

  // Turns on the silence watch, counting from now: after `ping_after` without any frame from the peer, read
  // sends one ping; after `limit` without any frame (a pong included), the connection counts as dead. A
  // living peer answers pings at once even when it has nothing to say. Call before the first read of the
  // running phase.
  virtual void watch_silence(std::chrono::milliseconds ping_after, std::chrono::milliseconds limit) = 0;

  // Sends a close frame (waiting a moment for the peer's answer) and drops the connection. Idempotent;
  // never throws.
  virtual void close() noexcept = 0;
};

// Connects and upgrades, with TCP keep-alive on the socket. The upgrade request carries, in this order: Host (the URL's authority), Cookie,
// Origin, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key, and nothing else.
// Errors: "Failed to build WS request: <reason>" for a URL that cannot form a request, otherwise the
// client's description of the failed step.
boost::system::result<std::unique_ptr<WsSession>, std::string> connect_websocket(const std::string& url,
                                                                                 const std::string& cookie,
                                                                                 const std::string& origin,
                                                                                 const WsOptions& options);

}  // namespace ostrevan::dxtrade
