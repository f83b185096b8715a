#include "journal/journal_writer.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "diag/diag.hpp"
#include "model/json_write.hpp"

namespace ostrevan::journal {
namespace {

std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

int bind_optional_text(Statement& s, int index, const std::optional<std::string>& v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}

int bind_optional_real(Statement& s, int index, const std::optional<double>& v) {
  return v ? s.bind_double(index, *v) : s.bind_null(index);
}

int bind_optional_integer(Statement& s, int index, const std::optional<std::int64_t>& v) {
  return v ? s.bind_int64(index, *v) : s.bind_null(index);
}

bool is_busy(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void insert_error_line(std::string_view error) noexcept {
  try {
    diag_line(log_tag, "insert error: " + std::string(error));
  } catch (...) {
  }
}

}  // namespace

bool JournalWriter::open(const std::filesystem::path& db_path, std::string& error) {
  const std::filesystem::path parent = db_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      error = "Failed to create DB directory: " + ec.message();
      return false;
    }
  }
  std::string detail;
  if (Database::open(utf8_text(db_path), db_, detail) != SQLITE_OK) {
    error = "Failed to open orders DB: " + detail;
    return false;
  }
  db_.busy_timeout(5000);
  if (db_.exec(wal_sql, detail) != SQLITE_OK) {
    error = "Failed to set WAL mode: " + detail;
    return false;
  }
  if (db_.exec(create_table_sql, detail) != SQLITE_OK) {
    error = "Failed to create orders table: " + detail;
    return false;
  }
  return true;
}

bool JournalWriter::prepare_insert() {
  if (insert_.is_prepared()) return true;
  if (db_.prepare(insert_sql, insert_) == SQLITE_OK) return true;
  insert_error_line(db_.error_text());
  return false;
}

int JournalWriter::insert(const std::string& account_id, const Order& order, std::string& error) {
  raw_json_.clear();
  try {
    write_json(raw_json_, order);
  } catch (...) {
    raw_json_.clear();  // a record that cannot be written is stored with empty text
  }
  Statement& s = insert_;
  int rc = SQLITE_OK;
  const auto bind = [&rc](int result) {
    if (rc == SQLITE_OK) rc = result;
  };
  bind(s.bind_text(1, account_id));
  bind(bind_optional_text(s, 2, order.orderId));
  bind(bind_optional_text(s, 3, order.orderChainId));
  bind(bind_optional_integer(s, 4, order.version));
  bind(bind_optional_text(s, 5, order.instrument));
  bind(bind_optional_text(s, 6, order.side));
  bind(bind_optional_text(s, 7, order.type));
  bind(bind_optional_text(s, 8, order.status));
  bind(order.finalStatus ? s.bind_int64(9, *order.finalStatus ? 1 : 0) : s.bind_null(9));
  bind(bind_optional_real(s, 10, order.quantity));
  bind(bind_optional_real(s, 11, order.limitPrice));
  bind(bind_optional_real(s, 12, order.averagePrice));
  bind(bind_optional_real(s, 13, order.filledQuantity));
  bind(bind_optional_text(s, 14, order.tif));
  bind(bind_optional_text(s, 15, order.issueTime));
  bind(bind_optional_text(s, 16, order.transactionTime));
  bind(s.bind_text(17, raw_json_));
  if (rc == SQLITE_OK) {
    rc = s.run();
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = db_.error_text();
  s.reset();
  return rc;
}

void JournalWriter::write(std::span<const JournalLogOrders> messages) {
  std::size_t orders = 0;
  for (const JournalLogOrders& m : messages) orders += m.orders.size();
  if (orders == 0 || !prepare_insert()) return;
  // The messages that have queued up go to the disk in one commit instead of one commit per row: a commit
  // waits for the disk, an insert does not. A crash still loses whole messages only.
  try {
    if (orders > 1 && write_in_one_transaction(messages)) return;
  } catch (...) {
    abandon_transaction();  // never leave the next messages inside this transaction
    throw;
  }
  for (const JournalLogOrders& m : messages) write_row_by_row(m);
}

bool JournalWriter::write_in_one_transaction(std::span<const JournalLogOrders> messages) {
  std::string error;
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here, not half-way.
  if (db_.exec("BEGIN IMMEDIATE", error) != SQLITE_OK) return false;
  std::vector<std::string> failures;
  for (const JournalLogOrders& message : messages) {
    for (const Order& order : message.orders) {
      if (insert(message.account_id, order, error) == SQLITE_OK) continue;
      // Most failures undo only the one statement; some (disk full, I/O, a trigger's RAISE(ROLLBACK)) undo
      // the whole transaction, and then the rows written so far are gone and must be written again.
      if (!db_.in_transaction()) return false;
      failures.push_back(std::move(error));
    }
  }
  if (db_.exec("COMMIT", error) != SQLITE_OK) {
    abandon_transaction();
    return false;
  }
  for (const std::string& failure : failures) insert_error_line(failure);
  return true;
}

void JournalWriter::write_row_by_row(const JournalLogOrders& message) {
  std::string error;
  for (const Order& order : message.orders) {
    const int rc = insert(message.account_id, order, error);
    if (rc == SQLITE_OK) continue;
    insert_error_line(error);
    // Another writer has held the database for the whole busy time-out: the next rows would wait just as
    // long for the same answer.
    if (is_busy(rc)) return;
  }
}

void JournalWriter::abandon_transaction() noexcept {
  if (!db_.in_transaction()) return;
  std::string ignored;
  db_.exec("ROLLBACK", ignored);
}

void run_journal(Receiver<JournalMessage> receiver, const std::filesystem::path& db_path) noexcept {
  try {
    JournalWriter writer;
    std::string error;
    if (!writer.open(db_path, error)) {
      diag_line(log_tag, "thread error: " + error);
      return;  // the receiver goes with this frame: later messages are dropped at the sender
    }
    diag_line(log_tag, "started, db=" + utf8_text(db_path));
    std::vector<JournalLogOrders> batch;
    for (bool ending = false; !ending;) {
      batch.clear();
      std::optional<JournalMessage> message = receiver.recv();
      std::size_t orders = 0;
      // Take whatever else is queued already, up to a shutdown message: everything before it is written.
      while (message && std::holds_alternative<JournalLogOrders>(*message)) {
        orders += std::get<JournalLogOrders>(*message).orders.size();
        batch.push_back(std::move(std::get<JournalLogOrders>(*message)));
        if (orders >= max_orders_per_transaction) break;
        message = receiver.try_recv();
        if (!message) break;
      }
      ending = message && std::holds_alternative<JournalShutdown>(*message);
      if (batch.empty()) break;  // shutdown, or every sender gone with nothing left
      try {
        writer.write(batch);
      } catch (const std::exception& e) {
        insert_error_line(e.what());
      }
    }
    diag_line(log_tag, "shutting down");
  } catch (const std::exception& e) {
    try {
      diag_line(log_tag, std::string("thread error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    diag_line(log_tag, "thread error: unknown failure");
  }
}

}  // namespace ostrevan::journal
