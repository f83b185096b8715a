/*
 * Drives the order journal through start_order_journal and its logger, then checks the SQLite file
 * it leaves and the lines it writes to standard error. Most tests go through journal_run, which
 * queues the messages, shuts the journal down and waits for its thread, so the file is read after
 * the writer has ended. Reading goes through a separate SQLite connection that returns typed
 * values, so an integer, a real, a text and a NULL never compare equal. Table-driven tests take a
 * new folder per case, which makes row ids start at 1 each time. Two tests fork a child process,
 * one to make thread creation fail and one to be killed while it writes.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "journal/order_journal.hpp"
#include "model/json_write.hpp"
#include "support/temp_dir.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait on the journal thread is bounded by this.
constexpr auto journal_deadline = 20s;

// Adds a constructor without arguments, so the folder can be a fixture member or a plain local.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("journal-test") {}
};

// The test's own view of the database file, through SQLite directly.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;
// A default-built variant holds its first alternative, monostate, which stands for SQL NULL in the
// expected rows.
const Value null{};

// Owns one connection. Errors become exceptions: in most tests they fail the test, while the crash
// test catches them and polls again.
class Sql {
 public:
  explicit Sql(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("test cannot open " + path.string());
    // Lets a statement wait up to five seconds for a lock held by another connection before SQLite
    // reports it as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Sql() { sqlite3_close_v2(db_); }
  // A copy would hold the same handle, and both destructors would close it.
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is allocated by SQLite, so it is copied into a string before being freed and
      // thrown.
      const std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("test SQL failed: " + text);
    }
  }

  // Runs one query and returns its rows in result order. The variant alternative follows the type
  // of the stored value, not the declared type of the column, so 100 written to a REAL column
  // comes back as the double 100.0 and does not equal the integer 100.
  std::vector<Row> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("test SQL failed: ") + sqlite3_errmsg(db_));
    std::vector<Row> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(stmt, i)}); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, i)); break;
          case SQLITE_TEXT:
            // The length comes from SQLite rather than from a terminating zero, so the text is
            // compared in full.
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            break;
          default: row.emplace_back(std::monostate{});
        }
      }
      out.push_back(std::move(row));
    }
    // With a statement still open, sqlite3_close_v2 would only mark the connection for closing and
    // keep it alive.
    sqlite3_finalize(stmt);
    return out;
  }

  // Throws while the orders table does not exist, because the query cannot be prepared; the crash
  // test relies on this when it polls a file that is still being set up.
  std::int64_t count() { return std::get<std::int64_t>(rows("SELECT count(*) FROM orders").at(0).at(0)); }

 private:
  sqlite3* db_ = nullptr;
};

// Prints a value for failure messages. The stream prints 100.0 as "100", so reals carry a mark
// that tells them from the integer 100.
std::string show(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    std::ostringstream s;
    s << *d << "(real)";
    return s.str();
  }
  return "'" + std::get<std::string>(v) + "'";
}

// One line per row, for example "(1, 'A1', NULL)".
std::string show(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    out += "(";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show(row[i]);
    out += ")\n";
  }
  return out;
}

// Sets only the fields that decide replacement, plus the status. An absent id or version reaches
// the table as NULL.
Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
  Order o;
  o.orderId = std::move(id);
  o.version = version;
  o.status = std::move(status);
  return o;
}

struct Message {
  std::string account;
  std::vector<Order> orders;
};

// ASSERT needs a function returning void, and on failure it leaves this helper only; the caller
// goes on with its next line.
void wait_finished(const OrderJournal& journal) {
  ASSERT_EQ(journal.finished.wait_for(journal_deadline), std::future_status::ready) << "journal thread still running";
}

// Runs one journal over `db` with these messages, shuts it down, waits for the thread and returns what it
// wrote to standard error.
std::string journal_run(const fs::path& db, const std::vector<Message>& messages) {
  // Capturing starts before the journal does, because its thread may write the "started" line
  // before start_order_journal returns.
  testing::internal::CaptureStderr();
  auto started = start_order_journal(db);
  if (!started) {
    // googletest allows one stderr capture at a time, so this one has to be ended on the failure
    // path too, or the next CaptureStderr would abort.
    testing::internal::GetCapturedStderr();
    ADD_FAILURE() << started.error().text;
    return {};
  }
  for (const Message& m : messages) started->logger.log_orders(m.account, m.orders);
  // The shutdown request goes in after the messages, and whatever was queued before it is still
  // written. The capture may only end once the thread has finished, or its last line would be
  // missed.
  started->logger.shutdown();
  wait_finished(*started);
  return testing::internal::GetCapturedStderr();
}

// A final newline adds no empty element, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The complete output of a run without trouble. Tests compare the whole list, so any extra error
// line fails them.
std::vector<std::string> normal_run_lines(const fs::path& db) {
  return {"[order-logger] started, db=" + db.string(), "[order-logger] shutting down"};
}

class Journal : public testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path db_ = dir_.path() / "orders.db";
};

TEST_F(Journal, CreatesTheDeclaredTableInWalMode) {
  // No messages are sent, so the table comes from starting the journal and not from the first
  // write.
  EXPECT_EQ(lines_of(journal_run(db_, {})), normal_run_lines(db_));
  Sql sql(db_);
  // WAL mode is stored in the database file, which is why a new connection can see what the
  // journal chose.
  EXPECT_EQ(sql.rows("PRAGMA journal_mode"), (std::vector<Row>{{std::string("wal")}}));
  // name, declared type, not null, default, primary key
  auto r = [](const char* name, const char* type, std::int64_t notnull = 0, Value dflt = null, std::int64_t pk = 0) {
    return Row{std::string(name), std::string(type), notnull, std::move(dflt), pk};
  };
  // Listed in the order the table declares them. A column that is added, dropped or moved has to
  // be changed here as well.
  const std::vector<Row> expected = {
      r("id", "INTEGER", 0, null, 1),
      r("logged_at", "TEXT", 1, std::string("datetime('now')")),
      r("account_id", "TEXT"),
      r("order_id", "TEXT"),
      r("order_chain_id", "TEXT"),
      r("version", "INTEGER"),
      r("instrument", "TEXT"),
      r("side", "TEXT"),
      r("order_type", "TEXT"),
      r("status", "TEXT"),
      r("final_status", "INTEGER"),
      r("quantity", "REAL"),
      r("limit_price", "REAL"),
      r("average_price", "REAL"),
      r("filled_quantity", "REAL"),
      r("tif", "TEXT"),
      r("issue_time", "TEXT"),
      r("transaction_time", "TEXT"),
      r("raw_json", "TEXT"),
      // The stages of an order sent from here.
      r("key_press_ms", "REAL"),
      r("sent_ms", "REAL"),
      r("acknowledged_ms", "REAL"),
      r("first_fill_ms", "REAL"),
  };
  // The word notnull is an SQL keyword in SQLite, so it is quoted to be read as a column name; the
  // same goes for unique below.
  const auto columns = sql.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('orders')");
  EXPECT_EQ(columns, expected) << show(columns);
  // Origin 'u' picks the index that belongs to a UNIQUE constraint, as opposed to one made by
  // CREATE INDEX or for a primary key. The pair it must cover, order_id and version, is what
  // decides when a later report replaces an earlier row.
  EXPECT_EQ(sql.rows("SELECT name FROM pragma_index_info((SELECT name FROM pragma_index_list('orders') "
                     "WHERE \"unique\" = 1 AND origin = 'u'))"),
            (std::vector<Row>{{std::string("order_id")}, {std::string("version")}}));
  // SQLite creates the sqlite_sequence table only when some table uses AUTOINCREMENT, so its
  // presence proves the keyword is there.
  EXPECT_EQ(sql.rows("SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'").size(), 1u)
      << "ids come from AUTOINCREMENT, never reused";
}

TEST_F(Journal, WritesEachFieldToItsColumn) {
  // The numbers that have columns of their own all differ, so two swapped columns would show up.
  // Fields without a column, such as the legs or the action code, can only be seen through
  // raw_json.
  Order full;
  full.account = "ACC-1";
  full.orderId = "123456";
  full.orderCode = "OC-9";
  full.version = 7;
  full.clientOrderId = "cli-1";
  full.actionCode = "NEW";
  full.legCount = 1;
  full.type = "LIMIT";
  full.instrument = "AAPL";
  full.status = "WORKING";
  full.finalStatus = false;
  full.side = "BUY";
  full.tif = "DAY";
  full.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPENING", 187.25, 1.0, 100.0, 40.0, 60.0, 187.2}};
  full.issueTime = "2024-03-01T14:30:05Z";
  full.transactionTime = "2024-03-01T14:31:00Z";
  full.orderChainId = "chain-42";
  full.quantity = 100;
  full.limitPrice = 187.25;
  full.averagePrice = 187.2;
  full.filledQuantity = 40;
  full.remainingQuantity = 60;
  full.timeInForce = "DAY";
  full.createdTime = 1709303405000;

  // What an IBKR order looks like: no version, no final mark, no times; text that needs escaping in JSON.
  Order sparse;
  // The order's own account is not set, yet the row is expected to carry "ACC-1": the account_id
  // column takes the account given with the message.
  sparse.orderId = "42";
  // The column has to hold the quotes and the newline as they are, while raw_json holds them
  // escaped.
  sparse.instrument = "BRK \"B\"\n";
  sparse.side = "SELL";
  sparse.quantity = -0.5;

  // The false finalStatus is expected as the integer 0, and quantity 100 as the real 100.0.
  struct Case {
    const char* name;
    Order order;
    Row expected;  // account_id .. transaction_time
  } cases[] = {
      {"every field present",
       full,
       {std::string("ACC-1"), std::string("123456"), std::string("chain-42"), std::int64_t{7}, std::string("AAPL"),
        std::string("BUY"), std::string("LIMIT"), std::string("WORKING"), std::int64_t{0}, 100.0, 187.25, 187.2, 40.0,
        std::string("DAY"), std::string("2024-03-01T14:30:05Z"), std::string("2024-03-01T14:31:00Z")}},
      {"absent fields are NULL",
       sparse,
       {std::string("ACC-1"), std::string("42"), null, null, std::string("BRK \"B\"\n"), std::string("SELL"), null,
        null, null, -0.5, null, null, null, null, null, null}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    journal_run(db, {{"ACC-1", {c.order}}});
    Sql sql(db);
    const auto rows = sql.rows(
        "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, final_status, "
        "quantity, limit_price, average_price, filled_quantity, tif, issue_time, transaction_time FROM orders");
    EXPECT_EQ(rows, std::vector<Row>{c.expected}) << show(rows);
    // raw_json is the page's form of the order, byte for byte.
    EXPECT_EQ(sql.rows("SELECT raw_json FROM orders"), std::vector<Row>{{to_json_text(c.order)}});
    // The time differs on every run, so only its shape is checked. GLOB yields 1 when the text has
    // the form "YYYY-MM-DD HH:MM:SS".
    const auto logged = sql.rows(
        "SELECT logged_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM orders");
    EXPECT_EQ(logged, std::vector<Row>{{std::int64_t{1}}});
  }
}

TEST_F(Journal, FinalStatusAndAccountIdAsTheyCame) {
  // An optional bool has three states, and all three must stay apart in the table: true is 1,
  // false is 0 and absent is NULL.
  struct Case {
    std::optional<bool> final_status;
    std::string account;
    Value expected_final;
  } cases[] = {
      {true, "A-1", std::int64_t{1}},
      {false, "A-1", std::int64_t{0}},
      {std::nullopt, "A-1", null},
      {true, "", std::int64_t{1}},  // a refresh without a current account: empty text, not NULL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("account '" + c.account + "' final " + show(c.expected_final));
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    Order o = order("O-1", 1);
    o.finalStatus = c.final_status;
    journal_run(db, {{c.account, {o}}});
    // Selecting typeof as well proves that an empty account is stored as text of length zero and
    // not as NULL.
    EXPECT_EQ(Sql(db).rows("SELECT final_status, account_id, typeof(account_id) FROM orders"),
              (std::vector<Row>{{c.expected_final, c.account, std::string("text")}}));
  }
}

// Follows from the unique pair of order_id and version. A repeated pair deletes the old row and
// inserts a new one, so A1 version 3 sent twice leaves a single row with id 2. SQLite treats NULLs
// in a unique index as different from each other, so an order lacking its id or its version never
// collides and each report stays.
TEST_F(Journal, ReplacementKeepsOneRowPerOrderAndVersion) {
  const std::optional<std::int64_t> no_version;
  const std::optional<std::string> no_id;
  struct Case {
    const char* name;
    std::vector<std::vector<Order>> messages;
    std::vector<Row> expected;  // id, order_id, version, status; in id order
  } cases[] = {
      {"same version twice in one message: one row, the later report, a new id",
       {{order("A1", 3, "WORKING"), order("A1", 3, "FILLED")}},
       {{std::int64_t{2}, std::string("A1"), std::int64_t{3}, std::string("FILLED")}}},
      {"same version twice in two messages",
       {{order("A1", 3, "WORKING")}, {order("A1", 3, "FILLED")}},
       {{std::int64_t{2}, std::string("A1"), std::int64_t{3}, std::string("FILLED")}}},
      {"version 4 after 3 adds a row",
       {{order("A1", 3, "WORKING")}, {order("A1", 4, "FILLED")}},
       {{std::int64_t{1}, std::string("A1"), std::int64_t{3}, std::string("WORKING")},
        {std::int64_t{2}, std::string("A1"), std::int64_t{4}, std::string("FILLED")}}},
      {"no version: every report adds a row (IBKR)",
       {{order("B7", no_version, "Submitted")},
        {order("B7", no_version, "Submitted")},
        {order("B7", no_version, "Filled")}},
       {{std::int64_t{1}, std::string("B7"), null, std::string("Submitted")},
        {std::int64_t{2}, std::string("B7"), null, std::string("Submitted")},
        {std::int64_t{3}, std::string("B7"), null, std::string("Filled")}}},
      {"no order id: never replaces",
       {{order(no_id, 1), order(no_id, 1)}},
       {{std::int64_t{1}, null, std::int64_t{1}, std::string("WORKING")},
        {std::int64_t{2}, null, std::int64_t{1}, std::string("WORKING")}}},
      {"an empty list writes nothing", {{}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    std::vector<Message> messages;
    for (const auto& list : c.messages) messages.push_back({"ACC", list});
    // A replacement is normal work, so it must not leave an error line either.
    EXPECT_EQ(lines_of(journal_run(db, messages)), normal_run_lines(db));
    const auto rows = Sql(db).rows("SELECT id, order_id, version, status FROM orders ORDER BY id");
    EXPECT_EQ(rows, c.expected) << show(rows);
  }
}

// The first run gives A1 id 1 and A2 id 2. In the second run A3 gets 3, and the repeated A1
// version 1 removes row 1 and comes back as 4, which leaves 2, 3 and 4. A table that was created
// anew, or ids that started over, would break this sequence.
TEST_F(Journal, LaterRunAppendsToEarlierRows) {
  journal_run(db_, {{"ACC", {order("A1", 1), order("A2", 1)}}});
  journal_run(db_, {{"ACC", {order("A3", 1), order("A1", 1, "FILLED")}}});
  const auto rows = Sql(db_).rows("SELECT id, order_id, status FROM orders ORDER BY id");
  EXPECT_EQ(rows, (std::vector<Row>{{std::int64_t{2}, std::string("A2"), std::string("WORKING")},
                                    {std::int64_t{3}, std::string("A3"), std::string("WORKING")},
                                    {std::int64_t{4}, std::string("A1"), std::string("FILLED")}}))
      << show(rows);
}

// One order of a message is refused by the database (a trigger installed by the test); the other orders of
// that message and the next message are still written, and the refusal is reported once.
TEST_F(Journal, InsertFailureLosesOnlyTheFailingOrder) {
  struct Case {
    const char* name;
    // The way the trigger fails. ABORT and FAIL leave the transaction open, so the journal can go
    // on with the next order; ROLLBACK ends it and takes the rows already inserted with it.
    const char* raise;
    std::vector<std::vector<std::string>> messages;  // order ids; "BAD" is refused
    std::vector<std::string> expected_ids;
  } cases[] = {
      {"abort in the middle of five",
       "ABORT",
       {{"M1", "M2", "BAD", "M4", "M5"}, {"N1", "N2"}},
       {"M1", "M2", "M4", "M5", "N1", "N2"}},
      {"fail in the middle of five", "FAIL", {{"M1", "M2", "BAD", "M4", "M5"}, {"N1"}}, {"M1", "M2", "M4", "M5", "N1"}},
      // ROLLBACK undoes every row written so far in the transaction: they must be written again.
      {"rollback in the middle of five",
       "ROLLBACK",
       {{"M1", "M2", "BAD", "M4", "M5"}, {"N1"}},
       {"M1", "M2", "M4", "M5", "N1"}},
      {"first order of a message", "ABORT", {{"BAD", "M2"}}, {"M2"}},
      {"a message of one", "ABORT", {{"BAD"}, {"N1"}}, {"N1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    journal_run(db, {});  // creates the table the trigger hangs on
    // The trigger is part of the database's schema, so it is still in place when the next
    // journal_run opens the same file.
    Sql(db).exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'BAD' "
                             "BEGIN SELECT RAISE(") +
                 c.raise + ", 'test refuses BAD'); END");
    std::vector<Message> messages;
    for (const auto& ids : c.messages) {
      Message m{"ACC", {}};
      // The ids are distinct within a case, so a missing row is a lost order and never a replaced
      // one.
      for (const auto& id : ids) m.orders.push_back(order(id, 1));
      messages.push_back(std::move(m));
    }
    const auto lines = lines_of(journal_run(db, messages));
    // Exactly one error line is expected, also after ROLLBACK, where M1 and M2 have to be written
    // a second time: the repeat must not report BAD again.
    EXPECT_EQ(lines, (std::vector<std::string>{"[order-logger] started, db=" + db.string(),
                                               "[order-logger] insert error: test refuses BAD",
                                               "[order-logger] shutting down"}));
    std::vector<Row> expected;
    for (const auto& id : c.expected_ids) expected.push_back({id});
    // Sorting by id also checks the order of writing. Rows written again after a rollback must
    // still come before the orders that follow them.
    const auto rows = Sql(db).rows("SELECT order_id FROM orders ORDER BY id");
    EXPECT_EQ(rows, expected) << show(rows);
  }
}

// Another writer holds the database for a moment: the journal waits for it instead of failing.
TEST_F(Journal, WaitsForAnotherWriter) {
  // Creates the table first, because the other connection inserts into it before the second
  // journal starts.
  journal_run(db_, {});
  Sql other(db_);
  // IMMEDIATE takes the write lock at once instead of at the first insert, and it is held until
  // the COMMIT below.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO orders (order_id, version) VALUES ('other', 1)");
  testing::internal::CaptureStderr();
  auto journal = start_order_journal(db_);
  ASSERT_TRUE(journal);
  journal->logger.log_orders("ACC", {order("A1", 1), order("A2", 1)});
  journal->logger.log_orders("ACC", {order("A3", 1)});
  journal->logger.shutdown();
  // With a shutdown already queued, a thread that gave up on the lock would finish early. A
  // timeout here means that it is still waiting.
  EXPECT_EQ(journal->finished.wait_for(300ms), std::future_status::timeout) << "the lock was not waited for";
  other.exec("COMMIT");
  wait_finished(*journal);
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), normal_run_lines(db_));
  // The row 'other' was inserted by the transaction that committed first, so it has the lowest id;
  // the journal's three orders follow in queue order.
  EXPECT_EQ(other.rows("SELECT order_id FROM orders ORDER BY id"),
            (std::vector<Row>{{std::string("other")}, {std::string("A1")}, {std::string("A2")}, {std::string("A3")}}));
}

// Everything queued before the end is written before the thread finishes, in queue order, whether the end
// is a shutdown message or the drop of the last handle.
TEST_F(Journal, DrainsTheQueueBeforeEnding) {
  // Gives 5000 orders, so that the end is likely to be requested while much of the queue is still
  // unwritten.
  constexpr int messages = 200, per_message = 25;
  enum class End { shutdown_message, last_handle_dropped };
  for (End end : {End::shutdown_message, End::last_handle_dropped}) {
    SCOPED_TRACE(end == End::shutdown_message ? "shutdown message" : "last handle dropped");
    TempDir dir;
    const fs::path db = dir.path() / "orders.db";
    testing::internal::CaptureStderr();
    auto journal = start_order_journal(db);
    ASSERT_TRUE(journal);
    std::shared_future<void> finished = journal->finished;
    {
      OrderLogger producer_copy = journal->logger;  // two producers, like the pump and the refresh
      // Both handles are used in turn from this one thread, so the order in the queue is fixed.
      // The ids count upwards without gaps: order 4 of message 3 is 3 * 25 + 4, "O79".
      for (int m = 0; m < messages; ++m) {
        std::vector<Order> list;
        for (int i = 0; i < per_message; ++i) list.push_back(order("O" + std::to_string(m * per_message + i), 1));
        (m % 2 ? producer_copy : journal->logger).log_orders("ACC", std::move(list));
      }
      if (end == End::shutdown_message) producer_copy.shutdown();
    }
    // The copy went away with its scope, so replacing this handle drops the last one that refers
    // to the queue.
    if (end == End::last_handle_dropped) journal->logger = OrderLogger();
    ASSERT_EQ(finished.wait_for(journal_deadline), std::future_status::ready);
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()), normal_run_lines(db));
    Sql sql(db);
    const auto rows = sql.rows("SELECT order_id FROM orders ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(messages * per_message));
    // Row i must be order i, which rules out loss, doubling and reordering at the same time.
    for (int i = 0; i < messages * per_message; ++i)
      ASSERT_EQ(std::get<std::string>(rows[static_cast<std::size_t>(i)][0]), "O" + std::to_string(i));
    // Holds for both endings, and so also for the default-built logger that was put in place of
    // the last handle.
    EXPECT_FALSE(journal->logger.thread_alive());
  }
}

// The database cannot be set up: one thread-error line, and the producers go on as if nothing happened.
TEST_F(Journal, UnusableDatabaseLeavesProducersWorking) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> prepare;  // returns the database path
    std::string expected_line_start;
  } cases[] = {
      {"folder cannot be created (a file in its place)",
       [](const fs::path& dir) {
         // A regular file takes the name that is needed as a folder, so the folder cannot be made.
         std::ofstream(dir / "settings") << "x";
         return dir / "settings" / "orders.db";
       },
       "[order-logger] thread error: Failed to create DB directory: "},
      {"a folder where the file should be",
       [](const fs::path& dir) {
         fs::create_directory(dir / "orders.db");
         return dir / "orders.db";
       },
       "[order-logger] thread error: Failed to open orders DB: "},
      {"not a database",
       [](const fs::path& dir) {
         // SQLite opens such a file without complaint and looks at its contents only when the
         // first statement needs them. The error therefore comes from setting WAL mode and not
         // from opening.
         std::ofstream(dir / "orders.db") << std::string(200, 'x');
         return dir / "orders.db";
       },
       "[order-logger] thread error: Failed to set WAL mode: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = c.prepare(dir.path());
    testing::internal::CaptureStderr();
    auto journal = start_order_journal(db);
    ASSERT_TRUE(journal) << "start returns before the database is touched";
    journal->logger.log_orders("ACC", {order("A1", 1)});
    wait_finished(*journal);
    // After the thread has ended, logging is a silent no-op that neither blocks nor grows a queue.
    for (int i = 0; i < 1000; ++i) journal->logger.log_orders("ACC", {order("A" + std::to_string(i), 1)});
    journal->logger.shutdown();
    EXPECT_FALSE(journal->logger.thread_alive());
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    // Neither "started" nor "shutting down" may appear, and the thousand calls after the end must
    // not add lines of their own.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    // A search limited to position 0 tests for a prefix. What follows the prefix can hold a path
    // or a system message, so it is not compared.
    EXPECT_EQ(lines[0].rfind(c.expected_line_start, 0), 0u) << lines[0];
  }
}

TEST_F(Journal, CreatesMissingFolders) {
  // Two levels are missing, so creating only the last folder would not be enough.
  const fs::path db = dir_.path() / "roaming" / "ostrevan" / "orders.db";
  EXPECT_EQ(lines_of(journal_run(db, {{"ACC", {order("A1", 1)}}})), normal_run_lines(db));
  EXPECT_EQ(Sql(db).count(), 1);
}

TEST_F(Journal, ThreadIsNamedOrderLogger) {
  auto journal = start_order_journal(db_);
  ASSERT_TRUE(journal);
  int named = 0;
  // Linux lists each thread of the process as a folder here, with its name in the file comm. The
  // thread has to be alive while this runs, so shutdown comes afterwards.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    named += comm == "order-logger";
  }
  journal->logger.shutdown();
  testing::internal::CaptureStderr();
  wait_finished(*journal);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(named, 1);
}

TEST(JournalPath, SitsBesideTheSettingsFile) {
  // Only the file name is exchanged. A settings path without a folder gives a journal path without
  // one.
  EXPECT_EQ(order_journal_path("/home/t/.config/ostrevan/config.toml"), fs::path("/home/t/.config/ostrevan/orders.db"));
  EXPECT_EQ(order_journal_path("config.toml"), fs::path("orders.db"));
}

// Runs `body` in a child process and returns its exit status (or -1 when it was killed or did not end).
template <class Body>
int in_child(Body body, std::chrono::seconds limit = 20s) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent, so the child never
  // behaves like a second test program.
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs; a blocking wait could not enforce the
  // limit.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child has been killed and reaped by now, so none is left behind.
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JournalStart, ThreadThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // The child has its own copy of memory, so the error text returns through this pipe. The exit
  // status names the step that stopped it: 2 or 3 when the limit could not be applied, 4 when the
  // journal started after all, 5 when the text was not fully written.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int status = in_child([&] {
    ::close(report[0]);
    // Root is exempt from the process limit, so give the child an ordinary user first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    // With no further processes or threads allowed for this user, creating a thread fails with
    // EAGAIN, whose text is the end of the message expected below.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
    auto journal = start_order_journal(dir.path() / "orders.db");
    if (journal) return 4;
    const std::string& text = journal.error().text;
    return ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5;
  });
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // Reads to the end of the pipe. That end only comes because the parent closed its own writing
  // end first.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  if (status == 2 || status == 3) GTEST_SKIP() << "cannot limit the child's threads here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, "Failed to spawn order-logger thread: Resource temporarily unavailable");
}

// The process dies while the journal writes: the file stays sound and holds whole messages only.
TEST(JournalCrash, KilledProcessLeavesASoundDatabase) {
  constexpr int per_message = 10;
  TempDir dir;
  const fs::path db = dir.path() / "orders.db";
  // The child loops until it is killed and never returns into googletest. The parent only watches
  // the file.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(2);  // the child's lines are of no interest
    auto journal = start_order_journal(db);
    if (!journal) _exit(1);
    for (int m = 0;; ++m) {
      std::vector<Order> list;
      // Each id is unique, such as "O3-7", so nothing is replaced and the row count can only grow.
      for (int i = 0; i < per_message; ++i) list.push_back(order("O" + std::to_string(m) + "-" + std::to_string(i), 1));
      journal->logger.log_orders("ACC", std::move(list));
      if (m % 5 == 4) std::this_thread::sleep_for(1ms);
    }
  }
  // Let it write for a while, then kill it mid-stream.
  const auto deadline = std::chrono::steady_clock::now() + journal_deadline;
  std::int64_t seen = 0;
  while (seen < 500 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    // Sql creates a file that is missing, so opening it too early would put an empty database in
    // the child's way.
    if (fs::exists(db)) {
      try {
        seen = Sql(db).count();
      } catch (const std::exception&) {
        // the table may not exist yet
      }
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the child has been killed and reaped, so a failure here does not leave it
  // running.
  ASSERT_GE(seen, 500) << "the child wrote nothing in time";
  // Opening and reading the file makes SQLite recover whatever the killed process left in the
  // write-ahead log.
  Sql sql(db);
  EXPECT_EQ(sql.rows("PRAGMA integrity_check"), std::vector<Row>{{std::string("ok")}});
  const std::int64_t rows = sql.count();
  // Rows that were seen had been committed, and killing a process does not take back what it has
  // already handed to the system.
  EXPECT_GE(rows, seen);
  // Holds as long as each message is one transaction: 50 messages give 500 rows, and a count of
  // 503 would mean that one was cut.
  EXPECT_EQ(rows % per_message, 0) << "a message was half written";
}

}  // namespace
}  // namespace ostrevan
