#include "journal/journal_writer.hpp"

#include <exception>
#include <optional>
#include <set>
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
  } catch (...) {}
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
  if (!add_missing_columns(detail)) {
    error = "Failed to migrate orders table: " + detail;
    return false;
  }
  return true;
}

bool JournalWriter::add_missing_columns(std::string& error) {
  std::set<std::string> present;
  {
    Statement info;
    if (db_.prepare("PRAGMA table_info(orders)", info) != SQLITE_OK) {
      error = db_.error_text();
      return false;
    }
    int rc = SQLITE_OK;
    while ((rc = info.step()) == SQLITE_ROW) present.insert(info.column_text(1));
    if (rc != SQLITE_DONE) {
      error = db_.error_text();
      return false;
    }
  }
  std::vector<std::string_view> missing;
  for (std::string_view column : stamp_columns) {
    if (!present.contains(std::string(column))) missing.push_back(column);
  }
  if (missing.empty()) return true;
  // All or nothing: a file is never left with some of the columns (another program's journal thread may be
  // opening it at the same time; the write lock taken first makes the second one find them there).
  if (db_.exec("BEGIN IMMEDIATE", error) != SQLITE_OK) return false;
  for (std::string_view column : missing) {
    const std::string sql = "ALTER TABLE orders ADD COLUMN " + std::string(column) + " REAL";
    if (db_.exec(sql.c_str(), error) != SQLITE_OK) {
      // Added meanwhile by the other opener: its columns are the same ones.
      if (error.find("duplicate column") != std::string::npos) continue;
      abandon_transaction();
      return false;
    }
  }
  if (db_.exec("COMMIT", error) != SQLITE_OK) {
    abandon_transaction();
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
  OrderStamps stamps;
  if (order.orderId) {
    if (auto it = stamps_.find({account_id, *order.orderId}); it != stamps_.end()) stamps = it->second;
  }
  bind(bind_optional_real(s, 18, stamps.key_press_ms));
  bind(bind_optional_real(s, 19, stamps.sent_ms));
  bind(bind_optional_real(s, 20, stamps.acknowledged_ms));
  bind(bind_optional_real(s, 21, stamps.first_fill_ms));
  if (rc == SQLITE_OK) {
    rc = s.run();
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = db_.error_text();
  s.reset();
  return rc;
}

bool JournalWriter::write(std::span<const JournalLogOrders> messages, std::string& error) {
  std::size_t orders = 0;
  for (const JournalLogOrders& m : messages) orders += m.orders.size();
  if (orders == 0) return true;
  last_error_.clear();
  if (!prepare_insert()) {
    error = db_.error_text();
    return false;
  }
  // The messages that have queued up go to the disk in one commit instead of one commit per row: a commit
  // waits for the disk, an insert does not. A crash still loses whole messages only.
  try {
    if (orders > 1 && write_in_one_transaction(messages)) {
      if (last_error_.empty()) return true;
      error = last_error_;
      return false;
    }
  } catch (...) {
    abandon_transaction();  // never leave the next messages inside this transaction
    throw;
  }
  last_error_.clear();
  for (const JournalLogOrders& m : messages) write_row_by_row(m);
  if (last_error_.empty()) return true;
  error = last_error_;
  return false;
}

bool JournalWriter::write_stamps(const JournalLatency& latency, std::string& error) {
  OrderStamps& kept = stamps_[{latency.account_id, latency.order_id}];
  const auto take = [](std::optional<double>& to, const std::optional<double>& from) {
    if (from) to = from;
  };
  take(kept.key_press_ms, latency.stamps.key_press_ms);
  take(kept.sent_ms, latency.stamps.sent_ms);
  take(kept.acknowledged_ms, latency.stamps.acknowledged_ms);
  take(kept.first_fill_ms, latency.stamps.first_fill_ms);
  if (!stamp_.is_prepared() && db_.prepare(stamp_sql, stamp_) != SQLITE_OK) {
    error = db_.error_text();
    return false;
  }
  Statement& s = stamp_;
  int rc = SQLITE_OK;
  const auto bind = [&rc](int result) {
    if (rc == SQLITE_OK) rc = result;
  };
  bind(s.bind_text(1, latency.account_id));
  bind(s.bind_text(2, latency.order_id));
  bind(bind_optional_real(s, 3, kept.key_press_ms));
  bind(bind_optional_real(s, 4, kept.sent_ms));
  bind(bind_optional_real(s, 5, kept.acknowledged_ms));
  bind(bind_optional_real(s, 6, kept.first_fill_ms));
  if (rc == SQLITE_OK) {
    rc = s.run();
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = db_.error_text();
  s.reset();
  return rc == SQLITE_OK;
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
  if (!failures.empty()) last_error_ = failures.back();
  return true;
}

void JournalWriter::write_row_by_row(const JournalLogOrders& message) {
  std::string error;
  for (const Order& order : message.orders) {
    const int rc = insert(message.account_id, order, error);
    if (rc == SQLITE_OK) continue;
    insert_error_line(error);
    last_error_ = error;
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

void run_journal(Receiver<JournalMessage> receiver, const std::filesystem::path& db_path,
                 const JournalStatusFn& on_status) noexcept {
  // Said once per change: a failure, and ok again after it.
  bool failing = false;
  const auto report = [&](bool ok, const std::string& text) noexcept {
    if (ok == !failing || !on_status) {
      failing = !ok;
      return;
    }
    failing = !ok;
    try {
      on_status(JournalStatus{ok, text});
    } catch (...) {}
  };
  try {
    JournalWriter writer;
    std::string error;
    if (!writer.open(db_path, error)) {
      diag_line(log_tag, "thread error: " + error);
      report(false, error);
      return;  // the receiver goes with this frame: later messages are dropped at the sender
    }
    diag_line(log_tag, "started, db=" + utf8_text(db_path));
    std::vector<JournalLogOrders> batch;
    for (bool ending = false; !ending;) {
      batch.clear();
      std::optional<JournalMessage> message = receiver.recv();
      std::size_t orders = 0;
      // Take whatever else is queued already, up to a shutdown message: everything before it is written.
      // An order's stamps wait for the rows queued before them, so that they find those rows.
      while (message && std::holds_alternative<JournalLogOrders>(*message)) {
        orders += std::get<JournalLogOrders>(*message).orders.size();
        batch.push_back(std::move(std::get<JournalLogOrders>(*message)));
        if (orders >= max_orders_per_transaction) break;
        message = receiver.try_recv();
        if (!message) break;
      }
      ending = message && std::holds_alternative<JournalShutdown>(*message);
      const JournalLatency* latency = message ? std::get_if<JournalLatency>(&*message) : nullptr;
      if (batch.empty() && latency == nullptr) break;  // shutdown, or every sender gone with nothing left
      try {
        bool ok = true;
        error.clear();
        if (!batch.empty()) ok = writer.write(batch, error);
        if (latency != nullptr && !writer.write_stamps(*latency, error)) {
          insert_error_line(error);
          ok = false;
        }
        report(ok, error.empty() ? std::string("cannot write") : "cannot write: " + error);
      } catch (const std::exception& e) {
        insert_error_line(e.what());
        report(false, std::string("cannot write: ") + e.what());
      }
    }
    diag_line(log_tag, "shutting down");
  } catch (const std::exception& e) {
    try {
      diag_line(log_tag, std::string("thread error: ") + e.what());
      report(false, e.what());
    } catch (...) {}
  } catch (...) {
    diag_line(log_tag, "thread error: unknown failure");
  }
}

}  // namespace ostrevan::journal
