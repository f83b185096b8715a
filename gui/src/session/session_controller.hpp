#pragma once
// The session controller: the one broker connection the program may have at a time.
//
// It carries out the page's `connect`, `disconnect`, `refresh` and `switch_account`, keeps the shell's copy
// of the trading state in `ShellState`, starts and stops the order journal, and runs one state pump per
// connection: a blocking loop that drains the connector's update stream, journals every `Orders` update,
// applies each update with `apply_update` and sends one "state-update" per applied update, carrying only what
// the update changed. On connect it loads the daily loss lockout kept beside the journal, and it hands the
// lockout the account's figures after every update that may change them (metrics, accounts, a switch) and
// after every refresh, so "loss-lockout" reaches the page when the state of the lockout changes. The pump runs on a
// thread of its own, so pumps that are winding down never hold the blocking pool that broker calls need.
//
// Every connect and every broker call runs on the runtime's blocking pool and is awaited; no slot lock is
// held across a broker call, an emit or a JSON write; the only nesting of slot locks is `app_state` then
// `journal`.
//
// Each connection carries its own end flag. A pump stops for good when its own connection has ended
// (disconnect, stream closed) even if a later connect has already cleared the shared `pump_stop`, and it
// checks that flag under the `app_state` lock before every apply, so an old stream can never write into a
// later connection's state. A `connect` while a connection is up (or while another connect runs) is refused
// with a text; nothing is replaced. When the connector's stream ends by itself, the connection is over: the
// pump releases it as `disconnect` would and tells the page "Disconnected".
//
// All members may be called from any thread except the window's event loop (they block on broker calls).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/system/result.hpp>

#include "session/shell_state.hpp"
#include "broker/broker.hpp"
#include "config/config.hpp"
#include "journal/journal_reader.hpp"
#include "journal/order_journal.hpp"
#include "session/order_latency.hpp"
#include "runtime/runtime.hpp"
#include "commands/command_types.hpp"

namespace ostrevan {

// Texts of the refused second connect.
inline constexpr const char* already_connected_text = "Already connected. Disconnect first.";
inline constexpr const char* connect_in_progress_text = "A connection attempt is already in progress.";

// The status line marks the broker's last message as old past this (the age is shown all the time).
inline constexpr std::chrono::milliseconds message_stale_after{3000};

// The wait before reconnect attempt `attempt` (1, 2, ...): 1 s, 2 s, 4 s, ... up to `max_delay`.
std::chrono::milliseconds reconnect_delay(int attempt, std::chrono::milliseconds max_delay);

struct SessionOptions {
  // Runs the connector that the settings select (blocking). Default: connect_broker.
  std::function<BrokerResult<BrokerConnection>(const Config&)> connect_fn;
  // Full path of the settings file, beside which the journal lives. Default: locate_config.
  std::function<ConfigResult<std::filesystem::path>()> locate_settings;
  // Starts the order journal on a path. Default: start_order_journal.
  std::function<JournalResult<OrderJournal>(const std::filesystem::path&)> start_journal;
  // The present moment, for the order-history span. Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // How long the pump waits for an update before it looks at its stop flags.
  std::chrono::milliseconds pump_wait{5000};
  // How often "connection-health" tells the page the age of the broker's last message while connected.
  std::chrono::milliseconds health_interval{1000};
  // The reconnect waits (tests shorten them): attempt n waits reconnect_delay(n, max) x this scale.
  double reconnect_delay_scale = 1.0;
  // Where a saved export goes. Default: the user's download folder, else "exports" beside the settings file.
  std::function<std::filesystem::path(const std::filesystem::path& settings_file)> export_folder;
};

class SessionController {
 public:
  SessionController(ShellState& shell, Runtime& runtime, EventSink& events, SessionOptions options = {});
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;
  // Waits (up to 10 s) for its health ticker and reconnect threads to end; call disconnect first.
  ~SessionController();

  // Results of the commands: null, or the error text.
  template <class T>
  using Result = boost::system::result<T, CommandError>;

  // Errors: "No config loaded. Press Escape to configure.", already_connected_text, connect_in_progress_text,
  // "Task join error: ...", "Connection failed: " + broker error, "Failed to determine DB path: ...",
  // "Failed to start order logger: ...". Blocks until the connector answered.
  Result<void> connect();

  // Never fails; also without a connection (it still reports "Disconnected"). Ends a reconnect under way, and
  // forgets a connection that dropped (the page stops showing its last rows as stale).
  void disconnect();

  // Stops the reconnect attempts after a dropped connection (an attempt in flight that still succeeds is
  // disconnected again). The dropped connection stays on show as stale. Never fails.
  void cancel_reconnect();

  // The connection's health as the page shows it (the "connection-health" payload): {"connected",
  // "last_message_age_ms" (null while not connected), "stale_after_ms", "lost" (null, or {"reason", "at_ms",
  // "account"}: the connection dropped by itself), "reconnect" (null, or {"attempt", "at_ms", "in_ms",
  // "connecting", "last_error"}), "journal" (null, or the text of a journal that cannot write)}.
  std::string health_json();

  // The journal's orders of the New York trading days `from` to `to` ("YYYY-MM-DD"; `to` empty: `from` alone)
  // as CSV (journal/journal_export.hpp): {"file_name", "rows", "csv", "path"}. With `save` the shell also
  // writes it into the user's download folder (else the settings folder's "exports"), under the file name
  // (" (2)", " (3)" ... added rather than replacing a file), and "path" names it; the page never names a path.
  // Errors: the date texts of export_span, "Export failed: " + the journal's or the file system's text.
  Result<std::string> export_journal(const std::string& from, const std::string& to, bool save);

  // Fetches positions and orders (only from a broker that fetches them: Broker::fetches_positions_and_orders;
  // otherwise the lists the stream delivered stay) and requests the day's order history; failures only reach
  // the diagnostics log.
  void refresh_state();

  // Errors: "Blocked: <id> is a live account (enable Allow Live Accounts in config)", "Not connected" (also
  // when the connection ended while the broker switched: no status is sent and nothing refreshed),
  // "Task join error: ...", "Switch failed: " + broker error. The refresh that follows a switch tags what it
  // fetched with the switched-to account.
  Result<void> switch_account(const std::string& account_id);

  // Number of state pumps still running (tests and benchmarks).
  std::size_t running_pumps() const noexcept { return running_pumps_.load(); }

  // The journal of the latest connection, to wait until it has drained (tests and benchmarks).
  std::shared_future<void> latest_journal_finished() const;

  // At the program's end: stops the pump (which hands the orders updates still queued on its stream to the
  // journal), sends the current connection's journal its shutdown (the connection itself is left as it is)
  // and waits up to `bound` for the latest journal thread to commit what it was given and close the database.
  // True when it did (or there was no journal). Any thread but the pump's.
  bool finish_journal(std::chrono::milliseconds bound);

 private:
  struct Connection {
    std::atomic<bool> ended{false};
    // When the broker's last message (anything but the connector's idle heartbeat) reached the pump:
    // steady-clock nanoseconds.
    std::atomic<std::int64_t> last_message_ns{0};
    // The connection's latest status text from its stream: why it ended, when it ended by itself. Pump only.
    std::string last_status;
    // The health ticker of this connection waits on this.
    std::mutex tick_mutex;
    std::condition_variable tick_cv;
    // False while this connection's pump runs. Once stopped, the pump hands the orders updates still queued
    // on its stream to the journal before it says done, so the journal's shutdown must wait for it.
    std::mutex pump_mutex;
    std::condition_variable pump_cv;
    bool pump_done = true;
  };
  // Waits until `connection`'s pump has handed over what it held (or `deadline` passes).
  static void wait_pump_done(Connection& connection, std::chrono::steady_clock::time_point deadline);
  static void set_pump_done(Connection& connection, bool done);

  std::shared_ptr<Connection> current_connection() const;
  // connect() without ending a reconnect under way (the reconnect's own attempts).
  Result<void> connect_once();
  Result<void> connect_body(Config config);
  // After a connection that dropped: the account shown then comes back and the orders that changed meanwhile
  // are listed ("away-orders"); `known` is what the journal held of that account's orders.
  void after_reconnect(const std::string& account, double lost_at_ms,
                       const std::optional<std::vector<JournalRow>>& known,
                       const std::optional<std::string>& journal_note);
  // The journal's rows of today for `account`, once the ended connection's journal has written them.
  std::optional<std::vector<JournalRow>> journal_orders_of(const std::string& account, std::string& note);
  void start_health_ticker(const std::shared_ptr<Connection>& connection);
  void run_reconnect(std::uint64_t generation);
  void emit_health();
  void on_journal_status(const std::weak_ptr<Connection>& connection, const JournalStatus& status);
  void publish_latency(const OrderLatency& latency);
  void helper_started();
  void helper_done();
  static void wake_ticker(Connection& connection);
  // The refresh: positions and orders (when the broker fetches them) and the day's order history. Lists are
  // tagged with `account_id`, or with the state's current account when none is given. Nothing is applied or
  // emitted once `connection` has ended.
  void fetch_and_apply(const std::shared_ptr<Broker>& broker, const std::shared_ptr<Connection>& connection,
                       std::optional<std::string> account_id);
  // "connection-status" Connected, only while `connection` is the current one. False when it is not.
  bool emit_status_if_current(const std::shared_ptr<Connection>& connection, std::optional<std::string> account);
  void emit_full_snapshot();
  // Feeds the daily loss lockout the current account's day P&L (with no slot lock held).
  void check_loss_lockout();
  void emit_connection_status(bool connected, std::optional<std::string> account, const char* status);
  void run_pump(std::shared_ptr<Connection> connection, std::unique_ptr<StreamStarter> starter);
  bool stop_requested(const Connection& connection);
  void end_after_stream(const std::shared_ptr<Connection>& connection);
  void release_connection(std::shared_ptr<Broker> broker, std::shared_ptr<OrderLogger> journal);
  // The paced connection's queue: its changes go to the page as "outbound-queue"; it is offered to
  // cancel_queued_order while `connection` is current, and shut down when the connection ends.
  void watch_outbound_queue(const std::shared_ptr<Connection>& connection, std::shared_ptr<OutboundPacer> outbound);
  void close_outbound_queue(std::shared_ptr<OutboundPacer> outbound);

  ShellState& shell_;
  Runtime& runtime_;
  EventSink& events_;
  SessionOptions options_;

  // Guards `current_` and makes the store and release steps of connect, disconnect and the stream's end one
  // unit each; taken before any slot lock and never held across a broker call. The one emit made under it is
  // a "Connected" status (emit_status_if_current): emitting only queues, and it keeps that status from
  // overtaking the "Disconnected" of the same connection.
  mutable std::mutex connection_mutex_;
  std::shared_ptr<Connection> current_;
  std::shared_future<void> latest_journal_finished_;
  std::atomic<bool> connecting_{false};
  // Positions lists the stream delivered, counted: a refresh whose positions were fetched before the
  // stream's latest list keeps the stream's.
  std::atomic<std::uint64_t> streamed_positions_{0};
  std::atomic<std::size_t> running_pumps_{0};

  // What the page is told of the connection's health beyond the age of the last message.
  struct Lost {
    std::string reason;
    double at_ms = 0;
    std::string account;  // the account shown when it dropped (empty when none)
  };
  struct Reconnecting {
    int attempt = 1;
    double at_ms = 0;         // when the attempt starts (epoch ms)
    bool connecting = false;  // the attempt is under way
    std::optional<std::string> last_error;
  };
  std::mutex health_mutex_;
  std::optional<Lost> lost_;                    // guarded by health_mutex_
  std::optional<Reconnecting> reconnecting_;    // guarded by health_mutex_
  std::optional<std::string> journal_problem_;  // guarded by health_mutex_
  // Each reconnect run has its generation; cancelling or a disconnect moves it on, which ends the run.
  std::atomic<std::uint64_t> reconnect_generation_{0};
  std::condition_variable reconnect_cv_;  // with health_mutex_
  // The connection the next journal started belongs to (connect sets it just before starting it).
  std::weak_ptr<Connection> journal_owner_;
  // The helper threads (health tickers, reconnects) still running; the destructor waits for none.
  std::atomic<bool> closing_{false};
  std::mutex helpers_mutex_;
  std::condition_variable helpers_cv_;
  int helpers_ = 0;

  // What the page is sent, in the order it was taken: queued while the app_state lock is held, handed to the
  // sink by whoever drains the queue, one drainer at a time. A change only fits on top of everything taken
  // before it, so nothing may overtake (a refresh's snapshot, the pump's change).
  using Emit = std::variant<AppState, StateChange>;
  void queue_emit(Emit what);    // with the app_state lock held
  void drain_emits();            // with no slot lock held
  std::mutex queue_mutex_;       // taken inside the app_state lock, never the other way round
  std::deque<Emit> emit_queue_;  // guarded by queue_mutex_
  std::mutex emit_mutex_;        // held while draining
};

}  // namespace ostrevan
