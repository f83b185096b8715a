#include "dxtrade/streams.hpp"

#include "diag/diag.hpp"
#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/url.hpp"
#include "state/app_state.hpp"

namespace ostrevan::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

void reader_loop(std::unique_ptr<WsSession> session, FrameCarry carry, StreamTimings timings,
                 Sender<BrokerUpdate> tx) {
  const std::chrono::milliseconds read_timeout = timings.running_read;
  session->watch_silence(timings.ping_after, timings.silence_limit);
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope&&)> sink = [&updates](WsEnvelope&& e) { dispatch_message(e, updates); };
  while (true) {
    WsMessage m = session->read(read_timeout);
    switch (m.kind) {
      case WsRead::text: {
        updates.clear();
        (void)split_frame(m.text, carry, sink);  // a tracking id is of no use any more
        for (BrokerUpdate& u : updates) {
          if (!tx.send(std::move(u))) {
            session->close();
            return;
          }
        }
        break;
      }
      case WsRead::timeout:
        if (!tx.send(update::Heartbeat{})) {
          session->close();
          return;
        }
        break;
      case WsRead::other:
        break;
      case WsRead::closed:
        debug_line("ws", "Stream closed by the platform");
        session->close();
        return;
      case WsRead::error:
        debug_line("ws", "Stream read error: " + m.error);
        session->close();
        return;
    }
  }
}

}  // namespace

DxTradeStream::DxTradeStream(std::unique_ptr<WsSession> session, FrameCarry carry, const StreamTimings& timings)
    : session_(std::move(session)), carry_(std::move(carry)), timings_(timings) {}

DxTradeStream::~DxTradeStream() { close(); }

void DxTradeStream::close() noexcept {
  if (session_) {
    session_->close();
    session_.reset();
  }
}

StreamHandle DxTradeStream::start() {
  auto [tx, rx] = make_channel<BrokerUpdate>();
  StreamHandle handle{std::move(rx), {}};
  if (!session_) return handle;  // started before, or closed: the channel is closed at once
  handle.thread = std::thread(reader_loop, std::move(session_), std::move(carry_), timings_, std::move(tx));
  return handle;
}

BrokerResult<OpenedStream> open_push_stream(const std::string& base_url, const std::string& cookie,
                                            const WsOptions& ws_options, const StreamTimings& timings) {
  auto session = connect_websocket(stream_url(base_url), cookie, base_url, ws_options);
  if (!session) return BrokerError::websocket(session.error());

  OpenedStream out;
  FrameCarry carry;
  std::optional<std::string> tracking;
  bool accounts_seen = false;
  auto deadline = Clock::now() + timings.first_window;
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope&&)> sink = [&updates](WsEnvelope&& e) { dispatch_message(e, updates); };

  while (Clock::now() < deadline) {
    WsMessage m = (*session)->read(timings.startup_read);
    if (m.kind == WsRead::timeout || m.kind == WsRead::other) continue;
    if (m.kind != WsRead::text) {
      const std::string how = m.kind == WsRead::closed ? std::string("closed") : m.error;
      debug_line("ws", "Stream ended during start-up: " + how);
      // Handing over a stream that has already ended would show a connection that is over before it began,
      // and without the accounts the guard could only speak of an unknown account.
      return BrokerError::websocket("the push stream ended during start-up (" + how + ")");
    }
    updates.clear();
    auto id = split_frame(m.text, carry, sink);
    if (id && (!accounts_seen || !tracking)) tracking = std::move(id);
    bool had_accounts = false;
    for (BrokerUpdate& u : updates) {
      had_accounts = had_accounts || std::holds_alternative<update::Accounts>(u);
      apply_update(out.state, std::move(u));
    }
    if (had_accounts && !accounts_seen) {
      accounts_seen = true;
      deadline = Clock::now() + timings.second_window;
    }
  }

  out.state.connected = true;
  out.state.status = "Connected";
  out.tracking_id = tracking.value_or(std::string());
  out.stream = std::make_unique<DxTradeStream>(std::move(*session), std::move(carry), timings);
  return out;
}

}  // namespace ostrevan::dxtrade
