#include "session/session_controller.hpp"

#include <algorithm>
#include <fstream>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <string_view>
#include <utility>
#include <variant>

#include "broker/live_account_guard.hpp"
#include "diag/diag.hpp"
#include "commands/payloads.hpp"
#include "model/json_write.hpp"
#include "session/connect_broker.hpp"
#include "session/order_gates.hpp"
#include "session/order_history_span.hpp"
#include "commands/outbound_queue.hpp"
#include "journal/journal_export.hpp"
#include "session/away_orders.hpp"
#include "session/downloads_folder.hpp"
#include "session/session_text.hpp"
#include "state/app_state.hpp"
#include "state/state_change.hpp"

#include <date/date.h>
#include <nlohmann/json.hpp>

namespace ostrevan {
namespace {

constexpr std::string_view join_prefix = "Task join error: ";
// A stopped pump notices the stop within this, even on a quiet stream.
constexpr std::chrono::milliseconds pump_stop_slice{100};
// How long a stopped pump keeps handing queued orders updates to the journal, and how long a disconnect or
// the program's end waits for that before the journal is told to shut down.
constexpr std::chrono::milliseconds pump_drain_bound{1000};
constexpr std::chrono::milliseconds pump_handover_bound{2000};

// The runtime's own description of a failed worker, without the prefix the runtime adds.
std::string runtime_text(const std::string& join_error) {
  if (std::string_view(join_error).starts_with(join_prefix)) return join_error.substr(join_prefix.size());
  return join_error;
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

struct Fetched {
  std::optional<std::vector<Position>> positions;
  std::optional<std::vector<Order>> orders;
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A status text that says nothing of why a connection ended.
bool plain_status(const std::string& text) {
  return text.empty() || text == "Connected" || text == "Disconnected" || text.starts_with("Connected with client id");
}

// How long the journal of a dropped connection may take to write what it was given before its rows are read.
constexpr std::chrono::milliseconds journal_drain_bound{2000};

// "YYYY-MM-DD HH:MM:SS" in UTC, as the journal writes its times.
std::string journal_time(std::int64_t epoch_ms) {
  const std::chrono::system_clock::time_point t{std::chrono::milliseconds(epoch_ms)};
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(t));
}

}  // namespace

std::chrono::milliseconds reconnect_delay(int attempt, std::chrono::milliseconds max_delay) {
  const int doublings = std::clamp(attempt, 1, 31) - 1;
  const double ms = std::min(1000.0 * std::pow(2.0, doublings), static_cast<double>(max_delay.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

SessionController::SessionController(ShellState& shell, Runtime& runtime, EventSink& events, SessionOptions options)
    : shell_(shell), runtime_(runtime), events_(events), options_(std::move(options)) {
  if (!options_.connect_fn) options_.connect_fn = connect_broker;
  if (!options_.locate_settings) options_.locate_settings = [] { return locate_config(); };
  if (!options_.start_journal) {
    // The journal says on the page when it cannot write, not only in the diagnostics.
    options_.start_journal = [this](const std::filesystem::path& path) {
      return start_order_journal(
          path, [this, owner = journal_owner_](const JournalStatus& status) { on_journal_status(owner, status); });
    };
  }
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.export_folder) {
    options_.export_folder = [](const std::filesystem::path& settings_file) {
      if (auto downloads = downloads_folder()) return *downloads;
      return settings_file.parent_path() / "exports";
    };
  }
  shell_.order_latency.set_publisher([this](const OrderLatency& latency) { publish_latency(latency); });
}

SessionController::~SessionController() {
  shell_.order_latency.set_publisher({});
  closing_.store(true);
  {
    std::lock_guard lock(health_mutex_);
    reconnect_generation_.fetch_add(1);
  }
  reconnect_cv_.notify_all();
  if (auto connection = current_connection()) wake_ticker(*connection);
  // The helper threads reach this object: none may outlive it.
  std::unique_lock lock(helpers_mutex_);
  helpers_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return helpers_ == 0; });
}

void SessionController::helper_started() {
  std::lock_guard lock(helpers_mutex_);
  ++helpers_;
}

void SessionController::helper_done() {
  // Notified with the lock held: once the count is 0 the destructor may end and take the condition variable
  // with it, so nothing of this object is touched once the lock is let go.
  std::lock_guard lock(helpers_mutex_);
  --helpers_;
  helpers_cv_.notify_all();
}

void SessionController::wake_ticker(Connection& connection) {
  { std::lock_guard lock(connection.tick_mutex); }
  connection.tick_cv.notify_all();
}

std::shared_ptr<SessionController::Connection> SessionController::current_connection() const {
  std::lock_guard lock(connection_mutex_);
  return current_;
}

std::shared_future<void> SessionController::latest_journal_finished() const {
  std::lock_guard lock(connection_mutex_);
  return latest_journal_finished_;
}

void SessionController::set_pump_done(Connection& connection, bool done) {
  {
    std::lock_guard lock(connection.pump_mutex);
    connection.pump_done = done;
  }
  connection.pump_cv.notify_all();
}

void SessionController::wait_pump_done(Connection& connection, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(connection.pump_mutex);
  connection.pump_cv.wait_until(lock, deadline, [&] { return connection.pump_done; });
}

bool SessionController::finish_journal(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    connection = current_;
    // The window is gone: the pump stops, and what its stream still holds goes to the journal only.
    shell_.pump_stop.set(true);
  }
  if (connection) wait_pump_done(*connection, deadline);
  std::shared_ptr<OrderLogger> journal;
  std::shared_future<void> finished;
  {
    std::lock_guard lock(connection_mutex_);
    journal = std::move(*shell_.journal.lock());
    finished = latest_journal_finished_;
  }
  if (journal) journal->shutdown();
  journal.reset();
  if (!finished.valid()) return true;
  return finished.wait_until(deadline) == std::future_status::ready;
}

SessionController::Result<void> SessionController::connect() {
  // The trader connects: a reconnect waiting for its next attempt stands down.
  {
    std::lock_guard lock(health_mutex_);
    reconnect_generation_.fetch_add(1);
    reconnecting_.reset();
  }
  reconnect_cv_.notify_all();
  return connect_once();
}

SessionController::Result<void> SessionController::connect_once() {
  std::optional<Config> config = shell_.config.get();
  if (!config) return CommandError{"No config loaded. Press Escape to configure."};

  if (connecting_.exchange(true)) return CommandError{connect_in_progress_text};
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{connecting_};
  if (shell_.connected.get()) return CommandError{already_connected_text};

  // After a connection that dropped by itself: what the journal held of the account's orders before this
  // connection reports them, to list what changed while away.
  std::optional<Lost> lost;
  {
    std::lock_guard lock(health_mutex_);
    lost = lost_;
  }
  std::optional<std::vector<JournalRow>> known;
  std::string journal_note;
  if (lost && !lost->account.empty()) known = journal_orders_of(lost->account, journal_note);

  auto result = connect_body(std::move(*config));
  if (!result) return result;
  {
    std::lock_guard lock(health_mutex_);
    lost_.reset();
    reconnecting_.reset();
  }
  // A disconnect during the first refresh has had the last word.
  if (!shell_.connected.get()) return result;
  emit_health();
  if (lost) {
    after_reconnect(lost->account, lost->at_ms, known,
                    journal_note.empty() ? std::nullopt : std::optional<std::string>(journal_note));
  }
  return result;
}

SessionController::Result<void> SessionController::connect_body(Config config_copy) {
  std::optional<Config> config = std::move(config_copy);

  auto connected = runtime_.run_blocking([this, config = std::move(*config)] { return options_.connect_fn(config); });
  if (!connected) return CommandError{connected.error()};
  if (!*connected) return CommandError{"Connection failed: " + connected->error().text()};
  BrokerConnection connection = std::move(connected->value());

  const auto account = current_account_id(connection.initial_state);
  auto token = std::make_shared<Connection>();
  std::shared_ptr<Broker> broker = connection.broker;
  // The lockout kept beside the journal is read before the broker is in its slot: no caller can place an
  // order before a locked day on file is in force.
  auto settings_file = options_.locate_settings();
  if (settings_file) shell_.loss_lockout.open(order_journal_path(*settings_file).parent_path() / kLossLockoutFileName);
  {
    std::lock_guard lock(connection_mutex_);
    // A connection whose stream ended by itself may still be on record; it must never apply again.
    if (current_) {
      current_->ended.store(true);
      wake_ticker(*current_);
    }
    current_ = token;
    token->last_message_ns.store(steady_ns());
    shell_.broker.set(broker);
    // Quotes of an earlier connection are never fresh; those the connect itself brought arrived just now.
    shell_.quote_clock.forget_all();
    for (const auto& [symbol, quote] : connection.initial_state.prices) shell_.quote_clock.received(symbol);
    {
      auto state = shell_.app_state.lock();
      // The orders of an earlier connection are reported again by this one.
      shell_.working_orders.clear();
      shell_.working_orders.apply_orders(account.value_or(std::string{}), connection.initial_state.orders);
      shell_.working_orders.positions_arrived(account.value_or(std::string{}), connection.initial_state.positions);
      // The session's orders outlive a connection: a reconnection adds to what the session has seen.
      if (state->has_value()) carry_session_orders(connection.initial_state, **state);
      merge_session_orders(connection.initial_state, account.value_or(std::string{}), connection.initial_state.orders);
      *state = connection.initial_state;
      queue_emit(std::move(connection.initial_state));
    }
    shell_.connected.set(true);
    shell_.pump_stop.set(false);
  }

  // The page hears of a lockout before the "Connected".
  if (settings_file) check_loss_lockout();

  emit_status_if_current(token, account);
  drain_emits();
  watch_outbound_queue(token, connection.outbound);

  if (!settings_file) {
    return CommandError{"Failed to determine DB path: config error: " + settings_file.error().text};
  }
  const auto journal_file = order_journal_path(*settings_file);
  {
    std::lock_guard lock(health_mutex_);
    journal_problem_.reset();
  }
  journal_owner_ = token;
  auto journal = options_.start_journal(journal_file);
  if (!journal) return CommandError{"Failed to start order logger: " + journal.error().text};
  {
    std::lock_guard lock(connection_mutex_);
    latest_journal_finished_ = journal->finished;
    // A disconnect that came meanwhile has already emptied the slot; the new journal must not outlive it there.
    if (current_ == token) {
      shell_.journal.set(std::make_shared<OrderLogger>(std::move(journal->logger)));
    } else {
      journal->logger.shutdown();
    }
  }

  fetch_and_apply(broker, token, std::nullopt);
  if (token->ended.load()) {
    // The trader disconnected while the first refresh ran: the stream is closed unread (by the starter's
    // destructor) and no pump starts for a connection that is over.
    return {};
  }

  // std::function needs a copyable job; the holder hands the one-shot starter to the pump.
  auto starter = std::make_shared<std::unique_ptr<StreamStarter>>(std::move(connection.stream));
  running_pumps_.fetch_add(1);
  set_pump_done(*token, false);
  auto pump = [this, token, starter] {
    run_pump(token, std::move(*starter));
    running_pumps_.fetch_sub(1);
  };
  // A thread of its own rather than one of the blocking pool: a stopped pump lingers until its next wake-up
  // (up to the receive time-out), and quick disconnect/connect cycles must not starve the pool that every
  // broker call needs.
  try {
    std::thread(pump).detach();
  } catch (const std::system_error&) {
    runtime_.post_blocking(pump);
  }
  start_health_ticker(token);
  return {};
}

void SessionController::emit_connection_status(bool connected, std::optional<std::string> account, const char* status) {
  events_.emit("connection-status", to_json_text(ConnectionStatusPayload{connected, std::move(account), status}));
}

bool SessionController::emit_status_if_current(const std::shared_ptr<Connection>& connection,
                                               std::optional<std::string> account) {
  // Checked and sent under the lock that disconnect and the stream's end take to end a connection, so a
  // "Connected" of an ended connection can never reach the page after its "Disconnected".
  std::lock_guard lock(connection_mutex_);
  if (!connection || current_ != connection || connection->ended.load()) return false;
  emit_connection_status(true, std::move(account), "Connected");
  return true;
}

void SessionController::release_connection(std::shared_ptr<Broker> broker, std::shared_ptr<OrderLogger> journal) {
  if (broker) {
    // disconnect cannot fail; a worker that ends abnormally changes nothing here.
    (void)runtime_.run_blocking([broker] { broker->disconnect(); });
    broker.reset();
  }
  if (journal) {
    journal->shutdown();
    journal.reset();
  }
}

void SessionController::disconnect() {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<OrderLogger> journal;
  std::shared_ptr<OutboundPacer> outbound;
  std::shared_ptr<Connection> ended;
  bool health_changed = false;
  {
    // The trader ends it: no reconnect goes on, and a dropped connection is no longer on show.
    std::lock_guard lock(health_mutex_);
    reconnect_generation_.fetch_add(1);
    health_changed = lost_.has_value() || reconnecting_.has_value();
    reconnecting_.reset();
    lost_.reset();
  }
  reconnect_cv_.notify_all();
  {
    std::lock_guard lock(connection_mutex_);
    if (current_) {
      current_->ended.store(true);
      wake_ticker(*current_);
    }
    ended = std::move(current_);
    current_.reset();
    shell_.pump_stop.set(true);
    shell_.connected.set(false);
    broker = std::move(*shell_.broker.lock());
    journal = std::move(*shell_.journal.lock());
    outbound = std::move(*shell_.outbound.lock());
  }
  close_outbound_queue(std::move(outbound));
  // The orders updates that reached the program before the disconnect are journaled: the stopped pump hands
  // what its stream still holds to the journal before the journal is told to shut down.
  if (ended) wait_pump_done(*ended, std::chrono::steady_clock::now() + pump_handover_bound);
  release_connection(std::move(broker), std::move(journal));
  // "Disconnected" stays the last word of a disconnect.
  if (health_changed) emit_health();
  emit_connection_status(false, std::nullopt, "Disconnected");
}

void SessionController::cancel_reconnect() {
  {
    std::lock_guard lock(health_mutex_);
    reconnect_generation_.fetch_add(1);
    reconnecting_.reset();
  }
  reconnect_cv_.notify_all();
  emit_health();
}

void SessionController::end_after_stream(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<OrderLogger> journal;
  std::shared_ptr<OutboundPacer> outbound;
  {
    std::lock_guard lock(connection_mutex_);
    connection->ended.store(true);
    wake_ticker(*connection);
    // A disconnect or a later connect has already taken over: nothing of ours is left to release.
    if (current_ != connection) return;
    current_.reset();
    shell_.connected.set(false);
    broker = std::move(*shell_.broker.lock());
    journal = std::move(*shell_.journal.lock());
    outbound = std::move(*shell_.outbound.lock());
  }
  debug_line("gui-ws", "update stream ended; connection closed");
  close_outbound_queue(std::move(outbound));
  release_connection(std::move(broker), std::move(journal));
  // It dropped by itself: the page keeps its last rows, marked stale, with the reason.
  Lost lost;
  lost.reason =
      plain_status(connection->last_status) ? std::string("The broker's update stream ended") : connection->last_status;
  lost.at_ms = epoch_ms_now();
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) lost.account = current_account_id(**state).value_or(std::string{});
  }
  diag_line("session", "connection lost: " + lost.reason);
  bool reconnect = false;
  {
    auto config = shell_.config.lock();
    reconnect = config->has_value() && (*config)->connection.auto_reconnect;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(health_mutex_);
    lost_ = lost;
    generation = reconnect_generation_.fetch_add(1) + 1;
  }
  reconnect_cv_.notify_all();
  emit_health();
  emit_connection_status(false, std::nullopt, "Disconnected");
  if (!reconnect || closing_.load()) return;
  helper_started();
  try {
    std::thread([this, generation] {
      run_reconnect(generation);
      helper_done();
    }).detach();
  } catch (const std::system_error&) {
    helper_done();
  }
}

void SessionController::run_reconnect(std::uint64_t generation) {
  std::chrono::milliseconds max_delay{30'000};
  {
    auto config = shell_.config.lock();
    if (config->has_value()) {
      max_delay =
          std::chrono::milliseconds(static_cast<std::int64_t>((*config)->connection.reconnect_max_delay_s * 1000.0));
    }
  }
  std::optional<std::string> last_error;
  for (int attempt = 1;; ++attempt) {
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(
        static_cast<double>(reconnect_delay(attempt, max_delay).count()) * options_.reconnect_delay_scale));
    {
      std::unique_lock lock(health_mutex_);
      if (reconnect_generation_.load() != generation || closing_.load()) return;
      reconnecting_ = Reconnecting{attempt, epoch_ms_now() + static_cast<double>(delay.count()), false, last_error};
    }
    emit_health();
    {
      std::unique_lock lock(health_mutex_);
      reconnect_cv_.wait_for(lock, delay,
                             [&] { return reconnect_generation_.load() != generation || closing_.load(); });
      if (reconnect_generation_.load() != generation || closing_.load()) return;
      if (reconnecting_) reconnecting_->connecting = true;
    }
    emit_health();
    diag_line("session", "reconnect attempt " + std::to_string(attempt));
    auto connected = connect_once();
    if (connected) return;
    // The trader connected meanwhile, or is connecting: nothing left to do here.
    if (connected.error().text == already_connected_text || connected.error().text == connect_in_progress_text) {
      if (shell_.connected.get()) return;
    }
    last_error = connected.error().text;
    diag_line("session", "reconnect attempt " + std::to_string(attempt) + " failed: " + *last_error);
  }
}

void SessionController::after_reconnect(const std::string& account, double lost_at_ms,
                                        const std::optional<std::vector<JournalRow>>& known,
                                        const std::optional<std::string>& journal_note) {
  std::optional<std::string> note = journal_note;
  if (!account.empty()) {
    bool listed = false;
    std::optional<std::string> now;
    {
      auto state = shell_.app_state.lock();
      if (state->has_value()) {
        now = current_account_id(**state);
        for (const Account& a : (*state)->accounts) listed = listed || a.id == account;
      }
    }
    // The account the trader was looking at comes back (the settings' account is the connect's own choice).
    if (listed && now != account) {
      if (auto switched = switch_account(account); !switched) {
        note = "Could not show account " + account + " again: " + switched.error().text;
      }
    }
  }
  std::vector<Order> orders;
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) orders = (*state)->orders;
  }
  std::vector<AwayChange> changes;
  if (known) changes = away_changes(account, latest_per_order(*known), orders);
  events_.emit("away-orders", away_orders_json(account, lost_at_ms, changes, note));
}

std::optional<std::vector<JournalRow>> SessionController::journal_orders_of(const std::string& account,
                                                                            std::string& note) {
  auto settings_file = options_.locate_settings();
  if (!settings_file) {
    note = "The order journal could not be found, so the orders that changed while away are not listed";
    return std::nullopt;
  }
  // The ended connection's journal writes what it was given first.
  const std::shared_future<void> finished = latest_journal_finished();
  if (finished.valid()) (void)finished.wait_for(journal_drain_bound);
  const auto span = new_york_order_history_span(options_.clock());
  JournalQuery query;
  query.from_utc = journal_time(span.from_ms);
  query.to_utc = "9999-12-31 23:59:59";
  query.account_id = account;
  auto rows = read_journal(order_journal_path(*settings_file), query);
  if (!rows) {
    note = rows.error().text + "; the orders that changed while away are not listed";
    return std::nullopt;
  }
  return std::move(*rows);
}

void SessionController::start_health_ticker(const std::shared_ptr<Connection>& connection) {
  helper_started();
  auto tick = [this, connection] {
    for (;;) {
      {
        std::unique_lock lock(connection->tick_mutex);
        connection->tick_cv.wait_for(lock, options_.health_interval,
                                     [&] { return connection->ended.load() || closing_.load(); });
      }
      if (connection->ended.load() || closing_.load()) break;
      emit_health();
    }
    helper_done();
  };
  try {
    std::thread(tick).detach();
  } catch (const std::system_error&) {
    helper_done();
  }
}

std::string SessionController::health_json() {
  const auto connection = current_connection();
  const bool up = connection && !connection->ended.load() && shell_.connected.get();
  nlohmann::json j;
  j["connected"] = up;
  if (up) {
    const std::int64_t age_ns = std::max<std::int64_t>(0, steady_ns() - connection->last_message_ns.load());
    j["last_message_age_ms"] = age_ns / 1'000'000;
  } else {
    j["last_message_age_ms"] = nullptr;
  }
  j["stale_after_ms"] = message_stale_after.count();
  std::lock_guard lock(health_mutex_);
  if (lost_) {
    j["lost"] = {{"reason", lost_->reason}, {"at_ms", lost_->at_ms}, {"account", lost_->account}};
  } else {
    j["lost"] = nullptr;
  }
  if (reconnecting_) {
    const double in = std::max(0.0, reconnecting_->at_ms - epoch_ms_now());
    j["reconnect"] = {{"attempt", reconnecting_->attempt},
                      {"at_ms", reconnecting_->at_ms},
                      {"in_ms", static_cast<std::int64_t>(in)},
                      {"connecting", reconnecting_->connecting},
                      {"last_error", reconnecting_->last_error ? nlohmann::json(*reconnecting_->last_error)
                                                               : nlohmann::json(nullptr)}};
  } else {
    j["reconnect"] = nullptr;
  }
  j["journal"] = journal_problem_ ? nlohmann::json(*journal_problem_) : nlohmann::json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SessionController::Result<std::string> SessionController::export_journal(const std::string& from, const std::string& to,
                                                                         bool save) {
  auto span = export_span(from, to);
  if (!span) return CommandError{span.error()};
  auto settings_file = options_.locate_settings();
  if (!settings_file) return CommandError{"Export failed: " + settings_file.error().text};
  JournalQuery query;
  query.from_utc = span->from_utc;
  query.to_utc = span->to_utc;
  auto rows = read_journal(order_journal_path(*settings_file), query);
  if (!rows) return CommandError{"Export failed: " + rows.error().text};
  const JournalCsv csv = journal_csv(*rows);
  nlohmann::json out = {{"file_name", span->file_name}, {"rows", csv.orders}, {"csv", csv.text}, {"path", nullptr}};
  if (save) {
    // A folder the trader knows, and a name the shell makes: nothing the page sends becomes part of a path.
    const std::filesystem::path folder = options_.export_folder(*settings_file);
    // One export at a time picks its name and writes: two at once (a second tab, another window) would take
    // the same free name and the same part file, and one would fail or land over the other.
    static std::mutex saving;
    std::lock_guard lock(saving);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return CommandError{"Export failed: cannot create " + folder.string() + ": " + ec.message()};
    const std::string stem = span->file_name.substr(0, span->file_name.size() - 4);
    std::filesystem::path target = folder / span->file_name;
    for (int n = 2; std::filesystem::exists(target, ec) && n < 1000; ++n) {
      target = folder / (stem + " (" + std::to_string(n) + ").csv");
    }
    // Whole or not at all: written beside it, then renamed into place.
    const std::filesystem::path temp = folder / ("." + target.filename().string() + ".part");
    {
      std::ofstream file(temp, std::ios::binary | std::ios::trunc);
      file.write(csv.text.data(), static_cast<std::streamsize>(csv.text.size()));
      file.flush();
      if (!file) {
        std::filesystem::remove(temp, ec);
        return CommandError{"Export failed: cannot write " + target.string()};
      }
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) {
      std::filesystem::remove(temp, ec);
      return CommandError{"Export failed: cannot write " + target.string() + ": " + ec.message()};
    }
    out["path"] = target.string();
  }
  return Result<std::string>(boost::system::in_place_value,
                             out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void SessionController::emit_health() { events_.emit("connection-health", health_json()); }

void SessionController::on_journal_status(const std::weak_ptr<Connection>& owner, const JournalStatus& status) {
  const auto connection = owner.lock();
  if (!connection || connection->ended.load()) return;
  {
    std::lock_guard lock(health_mutex_);
    if (status.ok) {
      journal_problem_.reset();
    } else {
      journal_problem_ = "Order journal: " + status.text + ". Orders are not being recorded.";
    }
  }
  emit_health();
}

void SessionController::publish_latency(const OrderLatency& latency) {
  {
    auto journal = shell_.journal.lock();
    if (*journal) (*journal)->log_latency(latency.account_id, latency.order_id, latency.stamps);
  }
  events_.emit("order-latency", order_latency_json(latency));
}

void SessionController::fetch_and_apply(const std::shared_ptr<Broker>& broker,
                                        const std::shared_ptr<Connection>& connection,
                                        std::optional<std::string> account_id) {
  const auto span = new_york_order_history_span(options_.clock());
  // Orders accepted from here on may be missing from the open orders fetched below only because the list
  // is older than they are.
  const std::uint64_t fetched_after = shell_.working_orders.mark();
  const std::uint64_t streamed_before = streamed_positions_.load();
  auto fetched = runtime_.run_blocking([broker, span] {
    Fetched out;
    // A connector that learns positions and orders only from its stream has nothing to fetch: applying its
    // empty lists would wipe what the stream delivered (and with it every order's closing effect).
    if (broker->fetches_positions_and_orders()) {
      auto positions = broker->get_positions();
      if (positions) {
        out.positions = std::move(*positions);
      } else {
        diag_line("refresh", "get_positions failed: " + positions.error().text());
      }
      auto orders = broker->get_orders();
      if (orders) {
        out.orders = std::move(*orders);
      } else {
        diag_line("refresh", "get_orders failed: " + orders.error().text());
      }
    }
    auto history = broker->request_order_history(span.from_ms, span.to_ms);
    if (!history) diag_line("refresh", "request_order_history failed: " + history.error().text());
    return out;
  });
  if (!fetched) {
    diag_line("refresh", "task join error: " + runtime_text(fetched.error()));
    return;
  }
  // A connection that ended while the fetches ran has said "Disconnected"; redrawing its state now would
  // contradict that (and its lists must not land in a later connection's state).
  if (connection && connection->ended.load()) return;
  if (fetched->positions || fetched->orders) {
    auto state = shell_.app_state.lock();
    if (state->has_value() && !(connection && connection->ended.load())) {
      AppState& s = **state;
      // After a switch the lists belong to the account the broker switched to, which the state may not show
      // yet (the stream reports the switch on its own time).
      const std::string account = account_id ? *account_id : current_account_id(s).value_or(std::string{});
      // Positions the stream delivered while the fetches ran are newer than the fetched ones (a fill
      // meanwhile): putting the older list back would show a position that is gone.
      if (fetched->positions && streamed_positions_.load() != streamed_before) {
        diag_line("refresh", "positions fetched kept out: the stream delivered newer ones meanwhile");
        fetched->positions.reset();
      }
      if (fetched->positions) {
        shell_.working_orders.positions_arrived(account, *fetched->positions, fetched_after);
        apply_update(s, update::Positions{account, std::move(*fetched->positions)});
      }
      if (fetched->orders) {
        {
          auto journal = shell_.journal.lock();
          if (*journal) (*journal)->log_orders(account, *fetched->orders);
        }
        shell_.working_orders.apply_orders(account, *fetched->orders, /*complete=*/true, fetched_after);
        apply_update(s, update::Orders{account, std::move(*fetched->orders)});
      }
    }
  }
  emit_full_snapshot();
  check_loss_lockout();
}

void SessionController::check_loss_lockout() {
  std::optional<double> limit;
  {
    auto config = shell_.config.lock();
    if (config->has_value()) limit = (*config)->safety.daily_loss_limit;
  }
  std::optional<std::string> account;
  std::optional<AccountMetrics> metrics;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return;
    account = current_account_id(**state);
    metrics = (*state)->metrics;
  }
  std::optional<double> pnl;
  if (metrics) pnl = shell_.loss_lockout.day_pnl(account, *metrics);
  shell_.loss_lockout.evaluate(account, pnl, limit, &events_);
}

void SessionController::emit_full_snapshot() {
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) queue_emit(visible_copy(**state));
  }
  drain_emits();
}

void SessionController::queue_emit(Emit what) {
  std::lock_guard lock(queue_mutex_);
  emit_queue_.push_back(std::move(what));
}

void SessionController::drain_emits() {
  std::lock_guard drain(emit_mutex_);
  for (;;) {
    std::optional<Emit> next;
    {
      std::lock_guard lock(queue_mutex_);
      if (emit_queue_.empty()) return;
      next.emplace(std::move(emit_queue_.front()));
      emit_queue_.pop_front();
    }
    if (auto* snapshot = std::get_if<AppState>(&*next)) {
      events_.emit_state_update(std::move(*snapshot));
    } else {
      events_.emit_state_change(std::move(std::get<StateChange>(*next)));
    }
  }
}

void SessionController::refresh_state() {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    broker = shell_.broker.get();
    connection = current_;
  }
  if (!broker) return;
  fetch_and_apply(broker, connection, std::nullopt);
}

SessionController::Result<void> SessionController::switch_account(const std::string& account_id) {
  debug_line("gui-switch", "switch_account called: target=" + account_id);

  bool allow_live = false;
  {
    auto config = shell_.config.lock();
    allow_live = config->has_value() && (*config)->account.allow_live;
  }
  if (!allow_live) {
    bool allowed = false;
    {
      auto state = shell_.app_state.lock();
      const Account* target = nullptr;
      if (state->has_value()) {
        for (const auto& account : (*state)->accounts) {
          if (account.id != account_id) continue;
          target = &account;
          break;
        }
      }
      allowed = live_guard_allows(target, allow_live);
    }
    if (!allowed) {
      return CommandError{"Blocked: " + account_id + " is a live account (enable Allow Live Accounts in config)"};
    }
  }

  std::shared_ptr<Broker> broker;
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    broker = shell_.broker.get();
    connection = current_;
  }
  if (!broker) return CommandError{"Not connected"};

  debug_line("gui-switch", "calling handle.switch_account...");
  auto switched = runtime_.run_blocking([broker, account_id] { return broker->switch_account(account_id); });
  if (!switched) return CommandError{switched.error()};
  if (!*switched) {
    const std::string text = switched->error().text();
    debug_line("gui-switch", "switch failed: " + text);
    return CommandError{"Switch failed: " + text};
  }
  debug_line("gui-switch", "switch succeeded");
  // Quotes seen under the earlier account are never fresh for this one.
  shell_.quote_clock.forget_all();
  // The connection that made the call may have ended (or been replaced) while the broker answered: the page
  // has been told "Disconnected" and must not see this connection as up again.
  debug_line("gui-switch", "emitting connection-status for account=" + account_id);
  if (!emit_status_if_current(connection, account_id)) {
    debug_line("gui-switch", "connection ended during the switch; no status sent");
    return CommandError{"Not connected"};
  }
  fetch_and_apply(broker, connection, account_id);
  return {};
}

bool SessionController::stop_requested(const Connection& connection) {
  return connection.ended.load() || shell_.pump_stop.get();
}

void SessionController::run_pump(std::shared_ptr<Connection> connection, std::unique_ptr<StreamStarter> starter) {
  StreamHandle handle;
  bool stream_ended = false;
  // The pump's own hold on the journal: a disconnect empties the session's slot before the pump has handed
  // over the orders updates still queued on its stream.
  const std::shared_ptr<OrderLogger> journal = shell_.journal.get();
  const auto log_orders = [&journal](const BrokerUpdate& update) {
    if (const auto* orders = std::get_if<update::Orders>(&update)) {
      if (journal) journal->log_orders(orders->account_id, orders->orders);
    }
  };
  // Once stopped, nothing more is applied or shown, but every orders update that reached the program is
  // journaled: those queued behind the one in hand (and what the stream delivers meanwhile, for a bounded time).
  const auto drain_to_journal = [&handle, &log_orders] {
    const auto until = std::chrono::steady_clock::now() + pump_drain_bound;
    while (std::chrono::steady_clock::now() < until) {
      auto next = handle.updates.try_recv();
      if (!next) break;
      log_orders(*next);
    }
  };
  const auto wait_slice = std::min(options_.pump_wait, pump_stop_slice);
  try {
    handle = starter->start();
    starter.reset();
    bool ended_while_applying = false;
    for (;;) {
      BrokerUpdate update;
      const auto status = handle.updates.recv_for(wait_slice, update);
      if (status == RecvStatus::closed) {
        stream_ended = true;
        break;
      }
      if (stop_requested(*connection)) {
        if (status == RecvStatus::value) log_orders(update);
        drain_to_journal();
        break;
      }
      if (status == RecvStatus::timeout) continue;

      // Anything but the connector's own idle tick is a message from the broker.
      if (!std::holds_alternative<update::Heartbeat>(update)) connection->last_message_ns.store(steady_ns());
      if (const auto* text = std::get_if<update::StatusText>(&update)) connection->last_status = text->text;
      if (const auto* orders = std::get_if<update::Orders>(&update)) {
        for (const Order& o : orders->orders) shell_.order_latency.reported(orders->account_id, o);
      }

      log_orders(update);

      const bool debug = debug_enabled();
      const std::string label = debug ? debug_string(update, 200) : std::string{};
      // The figures and the account the daily loss lockout looks at; quotes never change them.
      const bool account_figures = std::holds_alternative<update::AccountMetrics>(update) ||
                                   std::holds_alternative<update::Accounts>(update) ||
                                   std::holds_alternative<update::AccountSwitched>(update);
      // For the quote-age gate's clock, stamped once the update is in the state.
      const auto* price = std::get_if<update::PriceUpdate>(&update);
      const std::optional<std::string> quote_symbol = price ? std::optional(price->quote.symbol) : std::nullopt;
      const bool switched = std::holds_alternative<update::AccountSwitched>(update);

      bool applied = false;
      std::string emit_line;
      {
        auto state = shell_.app_state.lock();
        // Checked under the lock that a later connect takes to replace the state: once this connection has
        // ended, nothing from its stream is applied any more.
        if (connection->ended.load()) {
          ended_while_applying = true;
          break;
        }
        if (!state->has_value()) {
          if (debug) debug_line("gui-ws", "event=" + label + " — no state to apply to");
        } else {
          AppState& s = **state;
          const auto before = debug ? current_account_id(s) : std::nullopt;
          // Every orders update counts, whichever account it is for: the working orders are kept per account.
          if (const auto* orders = std::get_if<update::Orders>(&update)) {
            shell_.working_orders.apply_orders(orders->account_id, orders->orders);
          } else if (const auto* positions = std::get_if<update::Positions>(&update)) {
            streamed_positions_.fetch_add(1);
            // A list that names no account is the current account's.
            shell_.working_orders.positions_arrived(
                positions->account_id.empty() ? current_account_id(s).value_or(std::string{}) : positions->account_id,
                positions->positions);
          }
          auto change = apply_update_with_change(s, std::move(update));
          applied = change.has_value();
          // A quote arrives now; a switch leaves every quote held behind.
          if (quote_symbol) shell_.quote_clock.received(*quote_symbol);
          if (switched && applied) shell_.quote_clock.forget_all();
          if (debug) {
            debug_line("gui-ws", "event=" + label + " applied=" + bool_text(applied) + " account_before=" +
                                     optional_text(before) + " account_after=" + optional_text(current_account_id(s)));
          }
          if (applied) {
            queue_emit(std::move(*change));
            if (debug) {
              emit_line = "emitting state-update: account=" + optional_text(current_account_id(s)) +
                          " metrics=" + bool_text(s.metrics.has_value()) +
                          " positions=" + std::to_string(s.positions.size()) +
                          " orders=" + std::to_string(s.orders.size());
            }
          }
        }
      }
      if (applied) {
        if (debug) debug_line("gui-ws", emit_line);
        drain_emits();
        if (account_figures) check_loss_lockout();
      }
    }
    if (ended_while_applying) drain_to_journal();
  } catch (const std::exception& e) {
    diag_line("gui-ws", std::string("state pump failed: ") + e.what());
    stream_ended = true;
  }
  handle.updates = Receiver<BrokerUpdate>{};
  if (handle.thread.joinable()) handle.thread.detach();
  set_pump_done(*connection, true);
  if (stream_ended) end_after_stream(connection);
}

void SessionController::watch_outbound_queue(const std::shared_ptr<Connection>& connection,
                                             std::shared_ptr<OutboundPacer> outbound) {
  if (!outbound) return;
  outbound->set_observer(
      [&events = events_](const OutboundQueueView& view) { events.emit("outbound-queue", outbound_queue_json(view)); });
  {
    std::lock_guard lock(connection_mutex_);
    if (current_ == connection && !connection->ended.load()) {
      shell_.outbound.set(std::move(outbound));
      return;
    }
  }
  // The connection ended meanwhile: nothing may leave this queue any more.
  close_outbound_queue(std::move(outbound));
}

void SessionController::close_outbound_queue(std::shared_ptr<OutboundPacer> outbound) {
  // Before the broker lets go of its connection: an order still waiting must fail now, not leave the queue
  // on a connection the trader has ended while a worker still holds it.
  if (outbound) outbound->shut_down(outbound_closed_text);
}

}  // namespace ostrevan
