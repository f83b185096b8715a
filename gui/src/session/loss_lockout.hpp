#pragma once
// The daily loss lockout: once an account's profit and loss for the day falls to minus the set limit, new
// opening orders on that account are refused for the rest of the New York trading day (the calendar date in
// America/New_York: the day rolls at midnight there, so the after-hours session still belongs to the day
// that lost). A lockout is kept in a small JSON file of its own beside the order journal, so a restart of
// the program does not lift it; a lockout of an earlier trading day is void. A P&L that recovers during the
// day does not lift it either, nor does a limit raised or removed in the settings meanwhile.
//
// The file is written (atomically) only when a lockout starts; every other call works from memory. When it
// cannot be written the lockout still holds for the running program, and its text says that it will not
// survive a restart.
//
// The day's P&L it looks at is the day's own (`day_pnl` below): it remembers each account's open P&L at the
// first figures of the trading day, for brokers whose open P&L runs since each position's entry.
// All members may be called from any thread; none of them may be called with a slot lock held when it may
// start a lockout (evaluate writes the file).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_types.hpp"
#include "model/records.hpp"

namespace ostrevan {

// One account locked out for one trading day.
struct LossLockoutRecord {
  std::string account;      // kAnyAccount: the file could not be read, every account is locked that day
  std::string trading_day;  // "2026-12-14", the New York date
  double pnl = 0;           // the day's P&L that set it off
  double limit = 0;         // the limit then in force
  bool operator==(const LossLockoutRecord&) const = default;
};

inline constexpr const char* kAnyAccount = "*";

// What the page is told in "loss-lockout": {"locked": bool, "text": "..."} for the account orders go to.
struct LossLockoutStatus {
  bool locked = false;
  std::string text;  // the refusal text while locked, "" otherwise
  bool operator==(const LossLockoutStatus&) const = default;
};

// The New York calendar date of `now` as "YYYY-MM-DD". Without the time-zone database, the date at UTC-5.
std::string new_york_trading_day(std::chrono::system_clock::time_point now);

// The refusal text of a lockout: "Daily loss limit reached: new opening orders are refused until the next
// trading day (ACC-1: P&L -512.30, limit 500.00)".
std::string loss_lockout_text(const LossLockoutRecord& record);

// The lockout file's JSON text, and the records read back from one (an error text when it is not such a file).
std::string loss_lockout_file_text(const std::vector<LossLockoutRecord>& records);
std::optional<std::vector<LossLockoutRecord>> parse_loss_lockout_file(const std::string& text, std::string& error);

// The file's name; it lives in the journal's folder.
inline constexpr const char* kLossLockoutFileName = "loss_lockout.json";

class LossLockout {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // No clock: the system clock.
  explicit LossLockout(Clock clock = {});
  LossLockout(const LossLockout&) = delete;
  LossLockout& operator=(const LossLockout&) = delete;

  // Tests and benchmarks: the present moment from elsewhere.
  void set_clock(Clock clock);

  // Reads the lockouts kept at `file` and writes there from now on. A missing file holds none. A file that
  // cannot be read or is not a lockout file locks every account for the trading day of its last change (the
  // file is written only when a lockout starts, so it most likely stands for one that is in force); that is
  // reported on the diagnostics log and in the refusal text, which names the file.
  void open(const std::filesystem::path& file);

  // Looks at `account`'s day P&L against `limit` (either absent: nothing new can start) and starts a lockout
  // when the P&L is at or below minus the limit and none is in force for the account today. Returns the
  // status of `account` now (unlocked without an account). When that status differs from the one last
  // reported (a first report only once the gate is on or a lockout is in force), it is emitted as
  // "loss-lockout" on `events` before the call returns.
  LossLockoutStatus evaluate(const std::optional<std::string>& account, std::optional<double> day_pnl,
                             std::optional<double> limit, EventSink* events);

  // `account`'s P&L for the day from its figures (order_gates.hpp `day_pnl`), with the account's open P&L at
  // its first figures of this trading day remembered here (the first call of the day for the account sets it).
  std::optional<double> day_pnl(const std::optional<std::string>& account, const AccountMetrics& metrics);

  // The status last reported, for a page that missed it; nothing while the gate has had nothing to say.
  std::optional<LossLockoutStatus> reported() const;

  // The records in force (tests).
  std::vector<LossLockoutRecord> records() const;

 private:
  std::chrono::system_clock::time_point now() const;
  // The New York trading day of `at`, remembered with its bounds so most calls only compare.  mutex_ held.
  const std::string& trading_day(std::chrono::system_clock::time_point at);
  const LossLockoutRecord* find(const std::string& account) const;  // mutex_ held
  void write_file();                                                // mutex_ held
  std::string status_text(const LossLockoutRecord& record) const;   // mutex_ held

  std::mutex emit_mutex_;  // taken before mutex_, held while a report is emitted
  mutable std::mutex mutex_;
  Clock clock_;
  std::optional<std::filesystem::path> file_;
  std::vector<LossLockoutRecord> records_;
  std::string unreadable_text_;  // the refusal text of a kAnyAccount record
  std::optional<LossLockoutStatus> reported_;
  // Why the file could not be written at the last attempt; empty when it was (or never had to be).
  std::string write_failure_;
  struct OpenPlStart {
    std::string trading_day;
    double open_pl = 0;
  };
  std::map<std::string, OpenPlStart> open_pl_start_;  // by account
  struct Day {
    std::string text;
    std::chrono::system_clock::time_point begin, end;
  };
  std::optional<Day> day_;
};

// "loss-lockout" payload text.
std::string loss_lockout_status_json(const LossLockoutStatus& status);

}  // namespace ostrevan
