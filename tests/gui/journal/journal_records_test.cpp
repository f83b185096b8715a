// The journal as a record of the day: the stamps of the orders sent from here (written into their rows, those
// there and those to come), a file from before the stamp columns (migrated, its rows kept), a journal that
// cannot write (said once, and once more when it writes again), reading the rows back, and the CSV export with
// FIFO P&L per closing order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal_export.hpp"
#include "journal/journal_reader.hpp"
#include "journal/order_journal.hpp"
#include "support/temp_dir.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A cap on waiting for the journal's thread, not an expected duration. It has to outlast the
// journal's busy time-out, because the locked-file test waits for the report that comes after it.
constexpr auto deadline = 40s;
// The bounds are in the text form SQLite's datetime('now') gives and span every four-digit year,
// so a test's rows fall inside whatever the clock says.
const JournalQuery everything{"0000-01-01 00:00:00", "9999-12-31 23:59:59", std::nullopt};

// Returns void because gtest's ASSERT macros need it. A failure in here ends only this helper, and
// the calling test runs on.
void exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message stays null on success. It is copied before sqlite3_free so that the assertion at
  // the end can still print it.
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Leaves the version at Order's default, so two reports of one order differ by status and fill
// only.
Order order(std::string id, std::string status, std::optional<double> filled = std::nullopt) {
  Order o;
  o.orderId = std::move(id);
  o.status = std::move(status);
  o.instrument = "AAPL";
  o.side = "BUY";
  o.quantity = 10;
  o.filledQuantity = filled;
  return o;
}

// The statuses a journal reported, in order.
struct StatusLog {
  // Guards seen: statuses are appended while the test's thread sleeps in wait_for_count, so they
  // come from another thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<JournalStatus> seen;
  // The returned callback holds a bare pointer to this log, so the log must outlive the journal it
  // is given to. The tests wait for the journal to finish before the log goes out of scope.
  JournalStatusFn fn() {
    return [this](const JournalStatus& s) {
      {
        // The lock ends with this inner block, before the notify, so a woken waiter does not run
        // straight into a held mutex.
        std::lock_guard lock(mutex);
        seen.push_back(s);
      }
      cv.notify_all();
    };
  }
  // Counts from the log's creation, not from the call, so a status that arrived earlier satisfies
  // it at once. Returns false if the deadline passes first.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, deadline, [&] { return seen.size() >= n; });
  }
};

class JournalRecords : public testing::Test {
 protected:
  test::TempDir dir_{"journal-records"};
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path db_ = dir_.path() / "orders.db";

  // A failed read is recorded as a non-fatal failure and gives an empty list, so callers assert
  // the size before they index.
  std::vector<JournalRow> rows() {
    auto r = read_journal(db_, everything);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<JournalRow>{};
  }
  // One whole journal session: start, feed, shut down, wait for the end. A second call on the same
  // db_ therefore acts as the next start of the program on an existing file.
  void run(const std::function<void(OrderLogger&)>& feed, JournalStatusFn status = {}) {
    testing::internal::CaptureStderr();
    auto journal = start_order_journal(db_, std::move(status));
    ASSERT_TRUE(journal);
    feed(journal->logger);
    journal->logger.shutdown();
    // Callers read the file straight after run returns, so the journal must be done with it by
    // then.
    ASSERT_EQ(journal->finished.wait_for(deadline), std::future_status::ready);
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(JournalRecords, StampsReachTheRowsBeforeThemAndTheRowsAfterThem) {
  OrderStamps stamps;
  // The fractions here are exact in binary, so the values can be compared with plain equality
  // after their trip through the database.
  stamps.key_press_ms = 1000.25;
  stamps.sent_ms = 1001.5;
  stamps.acknowledged_ms = 1010;
  run([&](OrderLogger& log) {
    log.log_orders("ACC", {order("7", "PLACED")});
    log.log_orders("ACC", {order("8", "PLACED")});
    // Comes after the first row of order 7 and before its second, so one call has to both update a
    // row already there and carry over to a row still to come.
    log.log_latency("ACC", "7", stamps);
    OrderStamps fill;
    fill.first_fill_ms = 1040;
    log.log_orders("ACC", {order("7", "FILLED", 10)});
    // Only the first fill is set here. The three stamps reported before must survive this call
    // instead of being overwritten by its absent values.
    log.log_latency("ACC", "7", fill);
    // Another account's order of the same id is not ours.
    log.log_orders("OTHER", {order("7", "PLACED")});
  });
  const auto all = rows();
  // Each log_orders call leaves its own row, in call order: 7 PLACED, 8 PLACED, 7 FILLED, then the
  // other account's 7. Indexes 0 and 2 are thus the stamped order.
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].stamps.key_press_ms, 1000.25);
    EXPECT_EQ(all[i].stamps.sent_ms, 1001.5);
    EXPECT_EQ(all[i].stamps.acknowledged_ms, 1010);
    EXPECT_EQ(all[i].stamps.first_fill_ms, 1040) << "the later stamp reaches the earlier row too";
  }
  // Order 8 shares the account and the last row shares the id, so a match on either one alone
  // would show up here.
  EXPECT_EQ(all[1].stamps, OrderStamps{});
  EXPECT_EQ(all[3].stamps, OrderStamps{});
}

TEST_F(JournalRecords, AFileFromBeforeTheStampColumnsKeepsItsRowsAndGainsTheColumns) {
  // The table as the first form of the journal declared it, with one row.
  exec(db_,
       "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
       "account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, "
       "order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL, "
       "filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, "
       "UNIQUE(order_id, version));"
       "INSERT INTO orders (account_id, order_id, status, raw_json) VALUES ('ACC', 'OLD-1', 'FILLED', '{}');");
  // Read before any journal touched it: the stamps are absent.
  auto before = read_journal(db_, everything);
  // This read runs on the old table as it stands, so read_journal must cope with missing stamp
  // columns itself and cannot count on a journal having migrated the file.
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].order_id, "OLD-1");
  EXPECT_EQ((*before)[0].stamps, OrderStamps{});

  OrderStamps stamps;
  stamps.sent_ms = 5;
  run([&](OrderLogger& log) {
    log.log_orders("ACC", {order("NEW-1", "PLACED")});
    log.log_latency("ACC", "NEW-1", stamps);
  });
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].order_id, "OLD-1");
  EXPECT_EQ(all[0].status, "FILLED");
  EXPECT_EQ(all[1].stamps.sent_ms, 5);
  // A second open finds the columns there and adds nothing.
  run([](OrderLogger& log) { log.log_orders("ACC", {order("NEW-2", "PLACED")}); });
  // Two rows from before plus NEW-2: reopening a migrated file neither fails nor loses rows.
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(JournalRecords, AJournalThatCannotWriteSaysSoOnceAndAgainWhenItWrites) {
  // The lock holder below inserts into orders, which fails unless an earlier session has created
  // the table.
  run([](OrderLogger& log) { log.log_orders("ACC", {order("0", "PLACED")}); });  // the table exists
  StatusLog log;
  // Another program holds the write lock: the journal waits its busy time-out, then reports.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the open transaction keeps it until the
  // ROLLBACK, which also discards the row 'X'.
  ASSERT_EQ(
      sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO orders (account_id) VALUES ('X');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  testing::internal::CaptureStderr();
  auto journal = start_order_journal(db_, log.fn());
  ASSERT_TRUE(journal);
  journal->logger.log_orders("ACC", {order("1", "PLACED")});
  // Kept in a variable and asserted only after the rollback and close, so a failed wait cannot
  // leave the test with the lock still held.
  const bool failed = log.wait_for_count(1);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(failed);
  // Sent only once the lock is gone, so this write can succeed and bring the recovery status.
  journal->logger.log_orders("ACC", {order("2", "PLACED")});
  ASSERT_TRUE(log.wait_for_count(2));
  journal->logger.shutdown();
  // The exact count below is meaningful only after the journal has ended, when no further status
  // can arrive.
  ASSERT_EQ(journal->finished.wait_for(deadline), std::future_status::ready);
  testing::internal::GetCapturedStderr();
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.seen.size(), 2u) << "one failure, however many rows fail, then one recovery";
  EXPECT_FALSE(log.seen[0].ok);
  EXPECT_NE(log.seen[0].text.find("database is locked"), std::string::npos) << log.seen[0].text;
  EXPECT_TRUE(log.seen[1].ok);
}

TEST_F(JournalRecords, AJournalThatCannotOpenItsFileSaysWhy) {
  StatusLog log;
  fs::create_directories(db_);  // a folder where the file should be
  // run asserts that a journal was returned, so a file that cannot be opened must be reported
  // through the status callback and not by a null result.
  run([](OrderLogger&) {}, log.fn());
  ASSERT_TRUE(log.wait_for_count(1));
  std::lock_guard lock(log.mutex);
  EXPECT_FALSE(log.seen[0].ok);
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(log.seen[0].text.rfind("Failed to open orders DB: ", 0), 0u) << log.seen[0].text;
}

TEST_F(JournalRecords, LatestPerOrderTakesTheLastReportAndTheEarliestStamps) {
  std::vector<JournalRow> in(3);
  in[0].account_id = "A";
  in[0].order_chain_id = "C1";
  in[0].status = "PLACED";
  in[0].stamps.sent_ms = 10;
  in[1].account_id = "B";
  in[1].order_chain_id = "C1";  // another account's chain of the same id
  in[1].status = "PLACED";
  in[2].account_id = "A";
  in[2].order_chain_id = "C1";
  in[2].status = "FILLED";
  in[2].stamps.first_fill_ms = 30;
  // Orders are keyed by account and chain together. Rows 0 and 2 merge into one entry with the
  // status of row 2, sent 10 from row 0 and first fill 30 from row 2. That entry keeps the place
  // of its first row, ahead of account B.
  const auto out = latest_per_order(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].status, "FILLED");
  EXPECT_EQ(out[0].stamps.sent_ms, 10);
  EXPECT_EQ(out[0].stamps.first_fill_ms, 30);
  EXPECT_EQ(out[1].account_id, "B");
}

// ---- The CSV export

JournalRow fill(std::string account, std::string chain, std::string side, std::string effect, double qty, double price,
                std::string time, std::string status = "FILLED", std::string extra = "") {
  JournalRow r;
  r.account_id = std::move(account);
  // Copied, not moved, because the chain id is needed again on the next line.
  r.order_id = chain;
  r.order_chain_id = chain;
  r.instrument = "AAPL";
  r.side = std::move(side);
  r.order_type = "LIMIT";
  r.status = std::move(status);
  r.quantity = qty;
  // Filled in whatever the status, so the REJECTED case carries a filled quantity of 100 and only
  // its status can keep it from becoming a lot.
  r.filled_quantity = qty;
  r.average_price = price;
  r.transaction_time = std::move(time);
  // The extra text is spliced in after the legs array, at the top level of the object, so it must
  // begin with a comma. With none, CLOSING gives {"legs":[{"positionEffect":"CLOSING"}]}.
  r.raw_json = R"({"legs":[{"positionEffect":")" + effect + "\"}]" + extra + "}";
  return r;
}

// The fifo_pnl field of each line, by order chain id.
std::map<std::string, std::string> pnl_by_chain(const std::string& csv) {
  std::map<std::string, std::string> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    // Lines end in CRLF and getline removes only the LF; the CR would otherwise stick to the last
    // field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f;
    std::string cur;
    // A plain split that knows nothing of quotes, enough only while no field of the test rows
    // contains a comma.
    for (char c : line) {
      if (c == ',') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    f.push_back(cur);
    // Counting from 0, field 2 is the chain id and field 14 the P&L. A shorter line is skipped, so
    // its order is missing from the map and the comparison fails.
    if (f.size() > 14) out[f[2]] = f[14];
  }
  return out;
}

// The oldest lot is used up first: selling 150 at 12 takes 100 bought at 10 (200) and 50 bought at
// 11 (50), so 250. A short earns as the price falls: 50 x (10 - 9) = 50. An empty field means
// there is no P&L to state, which is not the same as 0.
TEST(JournalCsv, FifoPnlOfEachClosingOrderFollowsTheOrdersTable) {
  struct Case {
    const char* name;
    std::vector<JournalRow> rows;
    // Openings are listed too, with an empty value, so comparing whole maps also catches a P&L put
    // on an opening.
    std::map<std::string, std::string> pnl;
  } cases[] = {
      {"two lots, one close across both",
       {fill("A", "O1", "BUY", "OPENING", 100, 10, "2024-05-01T14:00:00Z"),
        fill("A", "O2", "BUY", "OPENING", 100, 11, "2024-05-01T14:01:00Z"),
        fill("A", "C1", "SELL", "CLOSING", 150, 12, "2024-05-01T14:02:00Z")},
       {{"O1", ""}, {"O2", ""}, {"C1", "250"}}},
      {"a short covered",
       {fill("A", "O1", "SELL", "OPENING", 100, 10, "2024-05-01T14:00:00Z"),
        fill("A", "C1", "BUY", "CLOSING", 50, 9, "2024-05-01T14:02:00Z")},
       {{"O1", ""}, {"C1", "50"}}},
      {"a close without an opening of this span has none",
       {fill("A", "C1", "SELL", "CLOSING", 10, 12, "2024-05-01T14:02:00Z")},
       {{"C1", ""}}},
      {"a rejected opening adds no lot",
       {fill("A", "O1", "BUY", "OPENING", 100, 10, "2024-05-01T14:00:00Z", "REJECTED"),
        fill("A", "C1", "SELL", "CLOSING", 100, 12, "2024-05-01T14:02:00Z")},
       {{"O1", ""}, {"C1", ""}}},
      {"an opening of the same time counts first",
       {fill("A", "C1", "SELL", "CLOSING", 10, 12, "2024-05-01T14:00:00Z"),
        fill("A", "O1", "BUY", "OPENING", 10, 10, "2024-05-01T14:00:00Z")},
       {{"O1", ""}, {"C1", "20"}}},
      {"accounts keep their own lots",
       {fill("A", "O1", "BUY", "OPENING", 10, 10, "2024-05-01T14:00:00Z"),
        fill("B", "C1", "SELL", "CLOSING", 10, 12, "2024-05-01T14:01:00Z")},
       {{"O1", ""}, {"C1", ""}}},
      {"an option under its stock's symbol keeps its own lots",
       {fill("A", "O1", "BUY", "OPENING", 100, 10, "2024-05-01T14:00:00Z"),
        fill("A", "C1", "SELL", "CLOSING", 1, 5, "2024-05-01T14:01:00Z", "FILLED",
             R"(,"secType":"OPT","instrumentId":600000001)")},
       {{"O1", ""}, {"C1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalCsv csv = journal_csv(c.rows);
    EXPECT_EQ(csv.orders, c.pnl.size());
    EXPECT_EQ(pnl_by_chain(csv.text), c.pnl) << csv.text;
  }
}

TEST(JournalCsv, OneLinePerOrderOldestFirstWithItsLatencies) {
  std::vector<JournalRow> rows = {fill("A", "O2", "BUY", "OPENING", 10, 10, "2024-05-01T14:05:00Z", "PLACED"),
                                  fill("A", "O1", "BUY", "OPENING", 10, 10, "2024-05-01T14:00:00Z"),
                                  fill("A", "O2", "BUY", "OPENING", 10, 10.5, "2024-05-01T14:06:00Z")};
  // The stamps of O2 are split over its two rows, so the ack to fill time appears only if the
  // export merges them.
  rows[0].stamps.key_press_ms = 100;
  rows[0].stamps.sent_ms = 100.84;
  rows[0].stamps.acknowledged_ms = 112.5;
  rows[2].stamps.first_fill_ms = 142.5;
  const std::string text = journal_csv(rows).text;
  std::istringstream in(text);
  std::string header, first, second, rest;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  // This also shows that nothing follows the line end of the last order.
  EXPECT_FALSE(std::getline(in, rest)) << "O2 once, as last reported";
  EXPECT_EQ(header, std::string(journal_csv_header) + "\r");
  EXPECT_EQ(first.rfind("A,O1,O1,AAPL,BUY,LIMIT,10,", 0), 0u) << first;
  EXPECT_NE(second.find(",10.5,FILLED,"), std::string::npos) << second;
  // 100.84 - 100 = 0.84 is written 0.8, 112.5 - 100.84 = 11.66 is written 11.7, and 142.5 - 112.5
  // = 30 has no trailing decimal.
  EXPECT_NE(second.find(",0.8,11.7,30,"), std::string::npos)
      << "key press -> sent, sent -> ack, ack -> fill: " << second;
}

// A leading =, +, - or @ would make a spreadsheet evaluate the text, so an apostrophe goes in
// front. Commas, quotes and line breaks call for surrounding quotes, with inner quotes doubled.
// When both apply, the apostrophe ends up inside the quotes.
TEST(JournalCsv, FieldsAreQuotedAndFormulasDefused) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AAPL", "AAPL"},
      {"Société Générale, Paris", "\"Société Générale, Paris\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-cmd", "'-cmd"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csv_text_field(c.in), c.out);
  }
}

TEST(JournalCsv, TheSpanIsNewYorkTradingDays) {
  // An empty end date means a single day.
  auto day = export_span("2024-07-01", "");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->from_utc, "2024-07-01 04:00:00") << "midnight in New York in summer";
  EXPECT_EQ(day->to_utc, "2024-07-02 04:00:00");
  EXPECT_EQ(day->file_name, "ostrevan-orders-2024-07-01.csv");
  auto range = export_span("2024-01-30", "2024-02-02");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->from_utc, "2024-01-30 05:00:00");
  // The end bound is the midnight after the last day, so 2 February is covered in full. In winter
  // New York is five hours behind UTC, hence 05:00 here against 04:00 in July.
  EXPECT_EQ(range->to_utc, "2024-02-03 05:00:00");
  EXPECT_EQ(range->file_name, "ostrevan-orders-2024-01-30-to-2024-02-02.csv");

  // 2024-02-30 has the right shape but is no real day. The last range is 365 + 366 = 731 days,
  // over the limit of 366. Dates become part of the file name, so path text must be refused as
  // well.
  struct Bad {
    const char* from;
    const char* to;
    const char* text;
  } bad[] = {
      {"2024-02-30", "", "Export refused: a date must be YYYY-MM-DD (got \"2024-02-30\")"},
      {"../../etc", "", "Export refused: a date must be YYYY-MM-DD (got \"../../etc\")"},
      {"2024-05-02", "2024-05-01", "Export refused: the range ends before it starts"},
      {"2023-01-01", "2024-12-31", "Export refused: at most 366 days at once"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.from);
    auto r = export_span(b.from, b.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.text);
  }
}

}  // namespace
}  // namespace ostrevan
