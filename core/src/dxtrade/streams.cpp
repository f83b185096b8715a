#include "dxtrade/streams.hpp"

#include <algorithm>

#include "diag/diag.hpp"
#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/url.hpp"
#include "state/app_state.hpp"

namespace ostrevan::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// How the session words a connection silent past its limit ("no message and no pong ...").
constexpr std::string_view silence_verdict = "no message";

// Why the stream ended, as the page shows it beside "Disconnected".
std::string closed_reason(const WsMessage& m) {
  std::string text = "The platform closed the push stream";
  if (!m.error.empty() && m.error != "closed") text += " (" + m.error + ")";
  return text;
}

void reader_loop(std::unique_ptr<WsSession> session, FrameCarry carry, StreamTimings timings, Sender<BrokerUpdate> tx) {
  const std::chrono::milliseconds read_timeout = timings.running_read;
  session->watch_silence(timings.ping_after, timings.silence_limit);
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope &&)> sink = [&updates](WsEnvelope&& e) { dispatch_message(e, updates); };
  // The last word before the channel closes: the shell shows it as the reason the connection ended.
  const auto end_with = [&](std::string reason) {
    debug_line("ws", reason);
    (void)tx.send(update::StatusText{std::move(reason)});
    session->close();
  };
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
      case WsRead::other: break;
      case WsRead::closed: end_with(closed_reason(m)); return;
      case WsRead::error:
        // The silence watch's own verdict reads as it stands; any other failure is the stream's.
        end_with(m.error.starts_with(silence_verdict) ? "No message" + m.error.substr(silence_verdict.size())
                                                      : "The push stream failed: " + m.error);
        return;
    }
  }
}

// One read of the start-up, cut to what is left of `deadline`; false when the stream ended (`error` says how).
// Every update goes to `state` and `progress`; `accounts` tells whether this message brought accounts.
enum class StartupRead { nothing, text, ended };
StartupRead startup_read(WsSession& session, FrameCarry& carry, AppState& state, StartupProgress& progress,
                         Clock::time_point deadline, std::chrono::milliseconds read_bound,
                         std::optional<std::string>& tracking, bool take_tracking, bool& accounts, std::string& error) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto wait = std::clamp(left, std::chrono::milliseconds(1), read_bound);
  WsMessage m = session.read(wait);
  if (m.kind == WsRead::timeout || m.kind == WsRead::other) return StartupRead::nothing;
  if (m.kind != WsRead::text) {
    error = m.kind == WsRead::closed ? std::string("closed") : m.error;
    return StartupRead::ended;
  }
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope &&)> sink = [&updates](WsEnvelope&& e) { dispatch_message(e, updates); };
  auto id = split_frame(m.text, carry, sink);
  if (id && (take_tracking || !tracking)) tracking = std::move(id);
  accounts = false;
  for (BrokerUpdate& u : updates) {
    accounts = accounts || std::holds_alternative<update::Accounts>(u);
    progress.note(u);
    apply_update(state, std::move(u));
  }
  return StartupRead::text;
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
  auto deadline = Clock::now() + timings.first_window;
  while (Clock::now() < deadline) {
    bool accounts = false;
    std::string error;
    const bool first_window = !out.progress.accounts_seen();
    const auto got = startup_read(**session, carry, out.state, out.progress, deadline, timings.startup_read, tracking,
                                  first_window, accounts, error);
    if (got == StartupRead::ended) {
      debug_line("ws", "Stream ended during start-up: " + error);
      // Handing over a stream that has already ended would show a connection that is over before it began,
      // and without the accounts the guard could only speak of an unknown account.
      return BrokerError::websocket("the push stream ended during start-up (" + error + ")");
    }
    if (accounts && first_window) deadline = Clock::now() + timings.second_window;
    // Everything the account's first picture needs is in: waiting longer only delays the trader.
    if (out.progress.complete()) break;
  }

  out.state.connected = true;
  out.state.status = "Connected";
  out.tracking_id = tracking.value_or(std::string());
  out.stream = std::make_unique<DxTradeStream>(std::move(*session), std::move(carry), timings);
  return out;
}

BrokerResult<void> DxTradeStream::collect(AppState& state, StartupProgress& progress, Clock::time_point deadline,
                                          const std::function<bool()>& done) {
  if (!session_) return BrokerError::websocket("the push stream is closed");
  std::optional<std::string> ignored;
  while (!done() && Clock::now() < deadline) {
    bool accounts = false;
    std::string error;
    if (startup_read(*session_, carry_, state, progress, deadline, timings_.startup_read, ignored, false, accounts,
                     error) == StartupRead::ended) {
      return BrokerError::websocket("the push stream ended during start-up (" + error + ")");
    }
  }
  return {};
}

void StartupProgress::note(const BrokerUpdate& update) {
  if (const auto* a = std::get_if<update::Accounts>(&update)) {
    accounts_seen_ = true;
    if (a->current_account) current_ = a->current_account->id;
  } else if (const auto* s = std::get_if<update::AccountSwitched>(&update)) {
    if (!s->account_id.empty()) current_ = s->account_id;
  } else if (const auto* m = std::get_if<update::AccountMetrics>(&update)) {
    metrics_.insert(m->account_id);
  } else if (const auto* p = std::get_if<update::Positions>(&update)) {
    positions_.insert(p->account_id);
  } else if (const auto* o = std::get_if<update::Orders>(&update)) {
    orders_.insert(o->account_id);
  }
}

bool StartupProgress::complete() const { return current_ && complete_for(*current_); }

bool StartupProgress::complete_for(const std::string& account) const {
  return accounts_seen_ && current_ == account && metrics_.contains(account) && positions_.contains(account) &&
         orders_.contains(account);
}

}  // namespace ostrevan::dxtrade
