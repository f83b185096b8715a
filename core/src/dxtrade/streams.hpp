#pragma once
// The platform's push stream: opening it with the session cookies, the start-up phase that collects the
// first snapshot, and the reader thread that turns every message into state updates.

#include <chrono>
#include <memory>
#include <string>

#include "broker/broker.hpp"
#include "dxtrade/platform/frame.hpp"
#include "dxtrade/platform/ws_session.hpp"

namespace ostrevan::dxtrade {

struct StreamTimings {
  std::chrono::milliseconds first_window{12'000};   // start-up: waiting for the accounts
  std::chrono::milliseconds second_window{3'000};   // start-up: after the accounts
  std::chrono::milliseconds startup_read{15'000};   // one read during start-up
  std::chrono::milliseconds running_read{5'000};    // one read after start; a time-out sends a Heartbeat
  // After start: a ping after this much silence, and the stream counts as ended (the channel closes, so the
  // shell shows Disconnected) after this much silence without any message or pong. The platform may be quiet
  // for long spells, but it answers pings.
  std::chrono::milliseconds ping_after{10'000};
  std::chrono::milliseconds silence_limit{30'000};
};

// The connector's StreamStarter: holds the open stream until the shell starts it.
class DxTradeStream final : public StreamStarter {
 public:
  DxTradeStream(std::unique_ptr<WsSession> session, FrameCarry carry, const StreamTimings& timings);
  ~DxTradeStream() override;

  // Starts the reader thread (at most once; a second call returns an empty handle). The thread sends
  // every update into the returned channel in order, a Heartbeat after each silent read time-out, and ends
  // (closing the stream) on a close message, a read error, a connection silent past the limit, or when the
  // receiving end is gone.
  StreamHandle start() override;

  // Closes the stream without starting it (used when the connect sequence reopens it). Idempotent.
  void close() noexcept;

 private:
  std::unique_ptr<WsSession> session_;
  FrameCarry carry_;
  StreamTimings timings_;
};

struct OpenedStream {
  AppState state;           // the first snapshot, connected, status "Connected"
  std::string tracking_id;  // empty when none was seen
  std::unique_ptr<DxTradeStream> stream;
};

// Opens the stream below `base_url` (trailing "/" already removed) with `cookie` as the Cookie header and
// runs the start-up phase. Blocks the caller for up to the two windows plus one read each. Errors: the
// WebSocket kind. Any thread; the result then belongs to the caller.
BrokerResult<OpenedStream> open_push_stream(const std::string& base_url, const std::string& cookie,
                                            const WsOptions& ws_options = {}, const StreamTimings& timings = {});

}  // namespace ostrevan::dxtrade
