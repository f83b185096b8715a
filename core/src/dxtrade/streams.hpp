#pragma once
// The platform's push stream: opening it with the session cookies, the start-up phase that collects the
// first snapshot, and the reader thread that turns every message into state updates.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "broker/broker.hpp"
#include "dxtrade/platform/frame.hpp"
#include "dxtrade/platform/ws_session.hpp"

namespace ostrevan::dxtrade {

struct StreamTimings {
  // Upper bounds of the start-up: each window ends at once when the current account's accounts, metrics,
  // positions and orders have all arrived (StartupProgress), and no read runs past its window.
  std::chrono::milliseconds first_window{12'000};  // start-up: waiting for the accounts
  std::chrono::milliseconds second_window{3'000};  // start-up: after the accounts
  std::chrono::milliseconds startup_read{15'000};  // one read during start-up (cut to the window's end)
  std::chrono::milliseconds running_read{5'000};   // one read after start; a time-out sends a Heartbeat
  // After start: a ping after this much silence, and the stream counts as dead (the channel closes, so the
  // shell shows Disconnected with the reason) after this much silence without any frame, a pong or the
  // platform's own heartbeat included. The platform may be quiet for long spells, but it answers pings at
  // once, so a dead link is noticed within `silence_limit` plus the shell's wake-up.
  std::chrono::milliseconds ping_after{1'500};
  std::chrono::milliseconds silence_limit{4'000};
};

// What the start-up has seen of the account the platform has current: its accounts message, and then its
// metrics, positions and orders. A platform sends positions at start and afterwards only on change, and may
// send none at all for an account without positions: a window that waits for them ends at its own bound.
// Pure; one thread.
class StartupProgress {
 public:
  void note(const BrokerUpdate& update);
  // The current account, as the latest accounts (or switch) message named it.
  const std::optional<std::string>& current() const { return current_; }
  bool accounts_seen() const { return accounts_seen_; }
  // Accounts, metrics, positions and orders of the current account have all arrived.
  bool complete() const;
  // The same for `account`, which must also be the current one.
  bool complete_for(const std::string& account) const;

 private:
  bool accounts_seen_ = false;
  std::optional<std::string> current_;
  std::set<std::string> metrics_, positions_, orders_;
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

  // Before start: reads the stream until `done()` holds or `deadline` passes, applying every update to
  // `state` and noting it in `progress` (the wait after an account switch). The stream ending meanwhile is a
  // WebSocket error.
  BrokerResult<void> collect(AppState& state, StartupProgress& progress, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& done);

 private:
  std::unique_ptr<WsSession> session_;
  FrameCarry carry_;
  StreamTimings timings_;
};

struct OpenedStream {
  AppState state;           // the first snapshot, connected, status "Connected"
  std::string tracking_id;  // empty when none was seen
  std::unique_ptr<DxTradeStream> stream;
  StartupProgress progress;  // what the start-up saw
};

// Opens the stream below `base_url` (trailing "/" already removed) with `cookie` as the Cookie header and
// runs the start-up phase: until the accounts have arrived (at most `first_window`), then until the current
// account's metrics, positions and orders have too (at most `second_window` more). Blocks the caller for at
// most the two windows. Errors: the WebSocket kind. Any thread; the result then belongs to the caller.
BrokerResult<OpenedStream> open_push_stream(const std::string& base_url, const std::string& cookie,
                                            const WsOptions& ws_options = {}, const StreamTimings& timings = {});

}  // namespace ostrevan::dxtrade
