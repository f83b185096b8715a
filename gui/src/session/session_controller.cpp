#include "session/session_controller.hpp"

#include <algorithm>
#include <exception>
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
#include "session/session_text.hpp"
#include "state/app_state.hpp"
#include "state/state_change.hpp"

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

}  // namespace

SessionController::SessionController(ShellState& shell, Runtime& runtime, EventSink& events,
                                     SessionOptions options)
    : shell_(shell), runtime_(runtime), events_(events), options_(std::move(options)) {
  if (!options_.connect_fn) options_.connect_fn = connect_broker;
  if (!options_.locate_settings) options_.locate_settings = [] { return locate_config(); };
  if (!options_.start_journal) options_.start_journal = start_order_journal;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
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
  std::optional<Config> config = shell_.config.get();
  if (!config) return CommandError{"No config loaded. Press Escape to configure."};

  if (connecting_.exchange(true)) return CommandError{connect_in_progress_text};
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{connecting_};
  if (shell_.connected.get()) return CommandError{already_connected_text};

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
    if (current_) current_->ended.store(true);
    current_ = token;
    shell_.broker.set(broker);
    // Quotes of an earlier connection are never fresh; those the connect itself brought arrived just now.
    shell_.quote_clock.forget_all();
    for (const auto& [symbol, quote] : connection.initial_state.prices) shell_.quote_clock.received(symbol);
    {
      auto state = shell_.app_state.lock();
      // The orders of an earlier connection are reported again by this one.
      shell_.working_orders.clear();
      shell_.working_orders.apply_orders(account.value_or(std::string{}), connection.initial_state.orders);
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
  return {};
}

void SessionController::emit_connection_status(bool connected, std::optional<std::string> account,
                                               const char* status) {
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
  {
    std::lock_guard lock(connection_mutex_);
    if (current_) current_->ended.store(true);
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
  emit_connection_status(false, std::nullopt, "Disconnected");
}

void SessionController::end_after_stream(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Broker> broker;
  std::shared_ptr<OrderLogger> journal;
  std::shared_ptr<OutboundPacer> outbound;
  {
    std::lock_guard lock(connection_mutex_);
    connection->ended.store(true);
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
  emit_connection_status(false, std::nullopt, "Disconnected");
}

void SessionController::fetch_and_apply(const std::shared_ptr<Broker>& broker,
                                        const std::shared_ptr<Connection>& connection,
                                        std::optional<std::string> account_id) {
  const auto span = new_york_order_history_span(options_.clock());
  // Orders accepted from here on may be missing from the open orders fetched below only because the list
  // is older than they are.
  const std::uint64_t fetched_after = shell_.working_orders.mark();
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
      if (fetched->positions) apply_update(s, update::Positions{account, std::move(*fetched->positions)});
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
            shell_.working_orders.positions_arrived(positions->account_id);
          }
          auto change = apply_update_with_change(s, std::move(update));
          applied = change.has_value();
          // A quote arrives now; a switch leaves every quote held behind.
          if (quote_symbol) shell_.quote_clock.received(*quote_symbol);
          if (switched && applied) shell_.quote_clock.forget_all();
          if (debug) {
            debug_line("gui-ws", "event=" + label + " applied=" + bool_text(applied) +
                                     " account_before=" + optional_text(before) +
                                     " account_after=" + optional_text(current_account_id(s)));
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
