// The process is killed (SIGKILL) at random moments while it writes: the order journal during a busy stream of
// order updates, the settings file during a loop of saves. Ten kills each. After every kill the database must
// pass SQLite's integrity check and hold every row a reader saw committed before the kill, and the settings
// file must load and be one of the versions saved, whole.
//
// The moments come from a random seed printed with every failure; OSTREVAN_CRASH_SEED replays one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "journal/order_journal.hpp"
#include "support/temp_dir.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kills = 10;
// Each journal message: this many new orders, plus the next version of one earlier order and a repeated
// report of a version already written (an insert-or-replace over a committed row).
constexpr int new_per_message = 6;

class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("crash-test") {}
};

std::uint32_t crash_seed() {
  if (const char* fixed = std::getenv("OSTREVAN_CRASH_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
  return std::random_device{}();
}

using Key = std::pair<std::string, std::int64_t>;  // (order_id, version)

// A reader of the file with its own connection, as another program would open it.
class Reader {
 public:
  explicit Reader(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Reader() { sqlite3_close_v2(db_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Adds the (order_id, version) of every row committed after row `after_id`; moves `after_id` to the last
  // row read. False when the table cannot be read yet.
  bool keys_after(std::int64_t& after_id, std::set<Key>& out) {
    if (db_ == nullptr) return false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, order_id, version FROM orders WHERE id > ?1 ORDER BY id", -1, &stmt,
                           nullptr) != SQLITE_OK) {
      return false;
    }
    sqlite3_bind_int64(stmt, 1, after_id);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      after_id = sqlite3_column_int64(stmt, 0);
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), sqlite3_column_int64(stmt, 2));
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
  }

  std::string integrity() {
    sqlite3_stmt* stmt = nullptr;
    std::string text = "cannot run the check";
    if (db_ && sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
      text.clear();
      while (sqlite3_step(stmt) == SQLITE_ROW) text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

Order order(std::string id, std::int64_t version) {
  Order o;
  o.orderId = std::move(id);
  o.version = version;
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.status = "WORKING";
  o.quantity = 100;
  o.limitPrice = 187.25;
  return o;
}

std::string id_of(int message, int index) { return "M" + std::to_string(message) + "-" + std::to_string(index); }

// The child: the real journal under a stream of order updates as fast as it takes them, until killed.
[[noreturn]] void journal_child(const fs::path& db) {
  ::close(2);  // its start line is of no interest
  auto journal = start_order_journal(db);
  if (!journal) _exit(1);
  for (int m = 0;; ++m) {
    std::vector<Order> list;
    for (int i = 0; i < new_per_message; ++i) list.push_back(order(id_of(m, i), 1));
    if (m > 0) {
      list.push_back(order(id_of(m - 1, 0), 2));
      list.push_back(order(id_of(m - 1, 1), 1));
    }
    journal->logger.log_orders("1001", std::move(list));
    if (m % 4 == 3) std::this_thread::sleep_for(1ms);  // a busy stream, not a bulk load
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(CrashJournal, KilledAtRandomMomentsKeepsEveryCommittedRow) {
  const std::uint32_t seed = crash_seed();
  SCOPED_TRACE("OSTREVAN_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  const fs::path db = dir.path() / "orders.db";
  std::set<Key> seen;  // committed rows seen by the reader, over every run so far

  for (int run = 0; run < kills; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run + 1));
    // Every run appends to the file of the runs before it, as the program does from one session to the next.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) journal_child(db);

    // The kill falls somewhere between the database's creation and a few thousand rows in.
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<>(5, 400)(random));
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::set<Key> before = seen;
    std::int64_t last_id = 0;
    std::unique_ptr<Reader> reader;
    while (std::chrono::steady_clock::now() < kill_at || before.size() == seen.size()) {
      if (std::chrono::steady_clock::now() > give_up) break;
      if (!reader && fs::exists(db)) reader = std::make_unique<Reader>(db);
      if (reader) (void)reader->keys_after(last_id, before);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 3)(random)));
    }
    reader.reset();
    kill_and_reap(pid);
    ASSERT_GT(before.size(), seen.size()) << "the child wrote nothing before its kill";

    Reader after_kill(db);
    ASSERT_EQ(after_kill.integrity(), "ok");
    std::set<Key> after;
    std::int64_t from = 0;
    ASSERT_TRUE(after_kill.keys_after(from, after));
    std::size_t missing = 0;
    for (const Key& k : before) missing += after.count(k) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "rows committed before the kill are gone (" << before.size() << " seen)";

    // Messages are whole: a message's new orders are all there or none of them.
    for (const Key& k : after) {
      const std::string& id = k.first;
      const auto dash = id.find('-');
      const int m = std::stoi(id.substr(1, dash - 1));
      for (int i = 0; i < new_per_message; ++i) {
        EXPECT_TRUE(after.count({id_of(m, i), 1}))
            << "message " << m << " was half written: " << id_of(m, i) << " missing";
      }
    }
    seen = std::move(after);
  }
}

Config numbered_config(int n) {
  Config config;
  config.broker.base_url = "https://trade.example.com/" + std::to_string(n);
  config.account.id = std::to_string(1000 + n);
  config.tui.refresh_ms = static_cast<std::uint64_t>(n);
  // A long enough file that a save is more than one write.
  for (int i = 0; i < 40; ++i) config.hotkeys.push_back({"Ctrl+" + std::to_string(i), "buy", 100.0 + n, std::nullopt});
  return config;
}

TEST(CrashSettings, KilledDuringSavesLeavesAWholeFile) {
  const std::uint32_t seed = crash_seed();
  SCOPED_TRACE("OSTREVAN_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(save_config(numbered_config(0), file));

  for (int run = 0; run < kills; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run + 1));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 1;; ++n) {
        if (!save_config(numbered_config(n), file)) _exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(1, 150)(random)));
    kill_and_reap(pid);

    auto loaded = load_config_from(file);
    ASSERT_TRUE(loaded) << loaded.error().text;
    const int n = static_cast<int>(loaded->tui.refresh_ms);
    EXPECT_EQ(*loaded, numbered_config(n)) << "the file is not one whole save";
  }
  // A kill between writing the new text and putting it in place may leave that text beside the file; it is
  // never the file the program loads.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.toml" || (name.front() == '.' && name.ends_with(".tmp"))) << name;
  }
}

}  // namespace
}  // namespace ostrevan
