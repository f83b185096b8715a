/*
 * Turns calls from the session's threads into messages on a channel and starts the one detached
 * thread that takes them off. start_order_journal splits a new channel: the receiver moves into
 * the thread, the sender into the OrderLogger it returns. The logging calls catch what building or
 * sending a message throws, so a failure costs that message and nothing more.
 */
#include "journal/order_journal.hpp"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "diag/diag.hpp"
#include "journal/journal_writer.hpp"
#include "journal/thread_name.hpp"

namespace ostrevan {

// Boost's result finds this by argument-dependent lookup, so it must stay in JournalError's
// namespace.
void throw_exception_from_error(const JournalError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) noexcept {
  if (orders.empty()) return;
  try {
    sender_.send(JournalLogOrders{std::string(account_id), orders});
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the trader's session must not.
    diag_line(journal::log_tag, std::string("insert error: ") + e.what());
  }
}

void OrderLogger::log_orders(std::string account_id, std::vector<Order>&& orders) noexcept {
  if (orders.empty()) return;
  try {
    // Both arguments are emptied before send runs, so a batch whose send throws cannot be queued
    // again from them.
    sender_.send(JournalLogOrders{std::move(account_id), std::move(orders)});
  } catch (const std::exception& e) {
    diag_line(journal::log_tag, std::string("insert error: ") + e.what());
  }
}

void OrderLogger::log_latency(std::string account_id, std::string order_id, const OrderStamps& stamps) noexcept {
  try {
    sender_.send(JournalLatency{std::move(account_id), std::move(order_id), stamps});
  } catch (...) {
    // Only an allocation can fail here; the stamps are a record, the session must go on.
  }
}

void OrderLogger::shutdown() noexcept {
  try {
    sender_.send(JournalShutdown{});
  } catch (...) {
    // A shutdown that cannot be queued is replaced by the drop of the last handle.
  }
}

bool OrderLogger::thread_alive() const noexcept { return sender_.receiver_alive(); }

JournalResult<OrderJournal> start_order_journal(const std::filesystem::path& db_path, JournalStatusFn on_status) {
  try {
    auto [sender, receiver] = make_channel<JournalMessage>();
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    std::thread thread([receiver = std::move(receiver), path = db_path, done = std::move(done),
                        on_status = std::move(on_status)]() mutable {
      journal::run_journal(std::move(receiver), path, on_status);
      // Follows run_journal's return, so a waiter on `finished` wakes only after the writing has
      // ended.
      done.set_value();
    });
    // Has to come before detach, after which `thread` no longer refers to the running thread.
    journal::set_thread_name(thread, "order-logger");
    thread.detach();
    return OrderJournal{OrderLogger(std::move(sender)), std::move(finished)};
  } catch (const std::exception& e) {
    return JournalError{std::string("Failed to spawn order-logger thread: ") + e.what()};
  }
}

std::filesystem::path order_journal_path(const std::filesystem::path& config_file) {
  std::filesystem::path path = config_file;
  // For example, "conf/settings.json" gives "conf/orders.db".
  path.replace_filename("orders.db");
  return path;
}

}  // namespace ostrevan
