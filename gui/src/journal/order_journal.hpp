#pragma once
// The order journal: a record of every order the session sees, kept in SQLite ("orders.db", table `orders`)
// by one background thread per connection named "order-logger". Besides the order's own fields each row
// carries the stamps of an order sent from here (key press, sent, acknowledged, first fill); a file written
// before those columns existed gets them added (NULL in the old rows) when the journal opens it.
// journal_reader.hpp reads it back.
//
// Producers hold an `OrderLogger` and only queue messages; the thread alone owns the database connection.
// Rows are keyed by (`order_id`, `version`) with insert-or-replace, so the latest report of each version
// wins and orders without a version (or without an id) add a row per report. The database runs in
// write-ahead-log mode, and the messages that have queued up while the thread was busy are committed together
// (at most `journal::max_orders_per_transaction` orders at a time): a crash loses whole queued messages at
// most and never leaves the file damaged or a message half written.
//
// Everything the thread has to say goes to standard error under the "[order-logger]" tag, whatever the debug
// setting: "started, db=<path>", "shutting down", "insert error: <SQLite text>" (one line per order that could
// not be written; the other orders of its message are still written) and "thread error: <text>" (the
// database could not be set up; the thread ends, later messages are dropped, trading goes on).

#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "model/records.hpp"
#include "util/channel.hpp"

namespace ostrevan {

struct JournalError {
  std::string text;
};
// Called by JournalResult<T>::value() on an error; throws std::runtime_error carrying the text.
[[noreturn]] void throw_exception_from_error(const JournalError& e, const boost::source_location& loc);

template <class T>
using JournalResult = boost::system::result<T, JournalError>;

// When an order sent from here went through its stages, as milliseconds since 1970-01-01 UTC (with a
// fraction): the key press (or click) that sent it, the hand-over to the broker, the broker's first word of
// it (its acceptance or its first report, whichever came first) and its first fill. Each absent until known.
struct OrderStamps {
  std::optional<double> key_press_ms;
  std::optional<double> sent_ms;
  std::optional<double> acknowledged_ms;
  std::optional<double> first_fill_ms;
  bool operator==(const OrderStamps&) const = default;
};

// The messages on the journal's queue.
struct JournalLogOrders {
  std::string account_id;  // possibly empty; stored as empty text, never NULL
  std::vector<Order> orders;
};
// The stamps of one order (by account and order id): written into its rows, those there and those to come.
struct JournalLatency {
  std::string account_id;
  std::string order_id;
  OrderStamps stamps;
};
struct JournalShutdown {};
using JournalMessage = std::variant<JournalLogOrders, JournalLatency, JournalShutdown>;

// What the journal thread says of its health, on its own thread: `ok` false with a text when it cannot set up
// its database or cannot write a row ("Failed to open orders DB: ...", "cannot write: database is locked"),
// `ok` true once a write succeeds again after that.
struct JournalStatus {
  bool ok = true;
  std::string text;
};
using JournalStatusFn = std::function<void(const JournalStatus&)>;

// The sending end of the journal's unbounded first-in-first-out queue. Copies share the queue; the thread
// ends once it has taken a shutdown message, or once every handle is gone and the queue is empty. A
// default-constructed handle is empty: every call on it does nothing.
//
// Every member may be called from any thread, never blocks and never fails the caller: once the thread has
// ended, messages are dropped silently.
class OrderLogger {
 public:
  OrderLogger() = default;
  explicit OrderLogger(Sender<JournalMessage> sender) : sender_(std::move(sender)) {}

  // Queues copies of the account id and the orders as one message; does nothing for an empty list.
  void log_orders(std::string_view account_id, const std::vector<Order>& orders) noexcept;
  // The same, taking the list over without copying it.
  void log_orders(std::string account_id, std::vector<Order>&& orders) noexcept;

  // Queues an order's stamps.
  void log_latency(std::string account_id, std::string order_id, const OrderStamps& stamps) noexcept;

  // Queues the shutdown message. Everything queued before it is still written; the caller does not wait.
  void shutdown() noexcept;

  // False once the thread has ended (or for an empty handle). For diagnostics and tests only: a true answer
  // can be stale by the time it is read.
  bool thread_alive() const noexcept;

 private:
  Sender<JournalMessage> sender_;
};

struct OrderJournal {
  OrderLogger logger;
  // Becomes ready when the thread has ended: every row it could write is committed and the database is
  // closed. The product never waits on it (the thread is detached); tests and benchmarks do.
  std::shared_future<void> finished;
};

// Starts the journal on `db_path`: creates the queue, spawns the detached thread named "order-logger" and
// returns before the database is touched (setting up the database is the thread's first job; its failures
// reach standard error and `on_status`). Fails only when the thread cannot be created, with the text
// "Failed to spawn order-logger thread: " + the system's text.
// May be called from any thread.
JournalResult<OrderJournal> start_order_journal(const std::filesystem::path& db_path, JournalStatusFn on_status = {});

// The journal file beside the settings file: `config_file` with its file name replaced by "orders.db".
std::filesystem::path order_journal_path(const std::filesystem::path& config_file);

}  // namespace ostrevan
