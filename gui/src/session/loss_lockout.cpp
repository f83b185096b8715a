/*
 * Keeps one record per account locked out and decides from them whether opening orders are
 * refused. `open` loads the records, `day_pnl` works out the figure to judge, and `evaluate` drops
 * records of other days, adds a new one at the limit, saves the file and emits the status if it
 * changed. `mutex_` guards the shared state; `emit_mutex_` is taken before it and keeps reports in
 * order.
 */
#include "session/loss_lockout.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/config_platform.hpp"
#include "diag/diag.hpp"
#include "session/order_gates.hpp"

namespace ostrevan {
namespace {

// The lookup runs once; a failure is remembered as null for the rest of the process, and callers
// then use their fallback.
const date::time_zone* new_york_zone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

std::string day_text(date::local_days day) { return date::format("%F", day); }

// The trading day of the file's last change, or today's when the file system cannot say.
std::string trading_day_of_file(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const auto changed = std::filesystem::last_write_time(file, ec);
  if (ec) return new_york_trading_day(now);
  // The file clock may count from another epoch and in other ticks than the system clock, so both
  // are converted before the day is taken.
  const auto when = std::chrono::file_clock::to_sys(changed);
  return new_york_trading_day(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
}

}  // namespace

std::string new_york_trading_day(std::chrono::system_clock::time_point now) {
  if (const date::time_zone* zone = new_york_zone()) {
    try {
      return day_text(date::floor<date::days>(zone->to_local(now)));
    } catch (const std::exception&) {
      // fall through to the fixed offset
    }
  }
  // Subtracting five hours gives New York's winter time: 04:30 UTC on 15 December becomes 23:30 on
  // the 14th, so the day is still the 14th.
  const auto local =
      date::local_time<std::chrono::system_clock::duration>((now - std::chrono::hours(5)).time_since_epoch());
  return day_text(date::floor<date::days>(local));
}

std::string loss_lockout_text(const LossLockoutRecord& record) {
  return "Daily loss limit reached: new opening orders are refused until the next trading day (" + record.account +
         ": P&L " + amount_text(record.pnl) + ", limit " + amount_text(record.limit) + ")";
}

std::string loss_lockout_file_text(const std::vector<LossLockoutRecord>& records) {
  nlohmann::json lockouts = nlohmann::json::array();
  for (const auto& r : records) {
    // The all-accounts record stays in memory: it stands for an unreadable file, and its zero
    // figures are no account's loss.
    if (r.account == kAnyAccount) continue;
    lockouts.push_back({{"account", r.account}, {"tradingDay", r.trading_day}, {"pnl", r.pnl}, {"limit", r.limit}});
  }
  return nlohmann::json{{"lockouts", lockouts}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<LossLockoutRecord>> parse_loss_lockout_file(const std::string& text, std::string& error) {
  // With exceptions switched off, bad input comes back as a discarded value, which is tested next.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  const auto lockouts = doc.is_object() ? doc.find("lockouts") : doc.end();
  if (!doc.is_object() || lockouts == doc.end() || !lockouts->is_array()) {
    error = "no \"lockouts\" list";
    return std::nullopt;
  }
  std::vector<LossLockoutRecord> out;
  for (const auto& entry : *lockouts) {
    const auto field = [&entry](const char* key) -> const nlohmann::json* {
      if (!entry.is_object()) return nullptr;
      const auto it = entry.find(key);
      return it == entry.end() ? nullptr : &*it;
    };
    const auto* account = field("account");
    const auto* day = field("tradingDay");
    const auto* pnl = field("pnl");
    const auto* limit = field("limit");
    if (!account || !account->is_string() || !day || !day->is_string() || !pnl || !pnl->is_number() || !limit ||
        !limit->is_number()) {
      // One incomplete entry rejects the whole file, so `open` locks every account instead of
      // silently losing a lockout.
      error = "a lockout without its account, trading day, P&L and limit";
      return std::nullopt;
    }
    out.push_back({account->get<std::string>(), day->get<std::string>(), pnl->get<double>(), limit->get<double>()});
  }
  return out;
}

std::string loss_lockout_status_json(const LossLockoutStatus& status) {
  return nlohmann::json{{"locked", status.locked}, {"text", status.text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LossLockout::LossLockout(Clock clock) : clock_(std::move(clock)) {}

void LossLockout::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// Called with `mutex_` held, because `set_clock` replaces the clock under that lock.
std::chrono::system_clock::time_point LossLockout::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void LossLockout::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // Set before reading, so later lockouts are written to this path even when the read fails.
  file_ = file;
  std::string text;
  const std::error_code read = read_whole_file(file, text);
  if (read == std::errc::no_such_file_or_directory) return;
  std::string why;
  std::optional<std::vector<LossLockoutRecord>> loaded;
  if (read) {
    why = read.message();
  } else {
    loaded = parse_loss_lockout_file(text, why);
  }
  if (!loaded) {
    diag_line("lockout", "cannot read " + file.string() + ": " + why + "; opening orders stay refused today");
    // If the file last changed on an earlier trading day, the record carries that day and the next
    // `evaluate` erases it, so an old damaged file locks nothing today.
    const std::string day = trading_day_of_file(file, now());
    unreadable_text_ = "Daily loss limit: the lockout file " + file.string() + " cannot be read (" + why +
                       "), so new opening orders are refused until the next trading day";
    if (!find(kAnyAccount)) records_.push_back({kAnyAccount, day, 0, 0});
    return;
  }
  // What this run has recorded stays, whatever the file says (a write that failed, say).
  for (auto& record : *loaded) {
    const bool known = std::any_of(records_.begin(), records_.end(), [&](const LossLockoutRecord& r) {
      return r.account == record.account && r.trading_day == record.trading_day;
    });
    // Records of earlier days are taken in too; `evaluate` drops them before it looks for a
    // lockout.
    if (!known) records_.push_back(std::move(record));
  }
}

// The returned reference points into `day_`, so a later call that replaces the day also changes
// the text behind it.
const std::string& LossLockout::trading_day(std::chrono::system_clock::time_point at) {
  if (day_ && at >= day_->begin && at < day_->end) return day_->text;
  const date::time_zone* zone = new_york_zone();
  Day day;
  day.text = new_york_trading_day(at);
  try {
    if (zone == nullptr) throw std::runtime_error("no time zone");
    const auto midnight = date::floor<date::days>(zone->to_local(at));
    day.begin = zone->to_sys(midnight, date::choose::earliest);
    // The end is the next local midnight, not begin plus 24 hours, since a day with a clock change
    // lasts 23 or 25 hours. `earliest` settles a midnight that is ambiguous or skipped without
    // throwing.
    day.end = zone->to_sys(midnight + date::days{1}, date::choose::earliest);
  } catch (const std::exception&) {
    // Not kept: every call works the day out afresh.
    day.begin = day.end = at;
  }
  day_ = std::move(day);
  return day_->text;
}

// The pointer leads into `records_` and must not be used after a record is added or erased.
const LossLockoutRecord* LossLockout::find(const std::string& account) const {
  for (const auto& r : records_) {
    if (r.account == account) return &r;
  }
  return nullptr;
}

void LossLockout::write_file() {
  if (!file_) return;
  std::error_code ec;
  // The error is not examined here; the result of the write below decides whether the lockout
  // counts as saved.
  std::filesystem::create_directories(file_->parent_path(), ec);
  if (const auto failed = replace_file_atomically(*file_, loss_lockout_file_text(records_))) {
    // The lockout holds for this run all the same; only a restart would forget it, and the page is told so.
    diag_line("lockout", "cannot write " + file_->string() + ": " + failed.message());
    write_failure_ = failed.message();
  } else {
    write_failure_.clear();
  }
}

// The text depends on the last write attempt, so a later successful write shortens it, and
// `evaluate` then reports the change.
std::string LossLockout::status_text(const LossLockoutRecord& record) const {
  std::string text = loss_lockout_text(record);
  if (!write_failure_.empty() && file_) {
    text += ". The lockout file " + file_->string() + " could not be written (" + write_failure_ +
            "), so this lockout will not survive a restart of the program";
  }
  return text;
}

std::optional<double> LossLockout::day_pnl(const std::optional<std::string>& account, const AccountMetrics& metrics) {
  std::optional<double> start;
  // A starting figure is needed only when the broker gives open P&L and neither of the day's own
  // figures.
  if (metrics.openPl && !metrics.dayNetPl && !metrics.dayOpenPl && std::isfinite(*metrics.openPl)) {
    std::lock_guard lock(mutex_);
    const std::string& today = trading_day(now());
    auto& remembered = open_pl_start_[account.value_or(std::string{})];
    // The first figure of the day is kept: if open P&L is -200 at first and -500 later, `start`
    // stays -200 until the trading day changes.
    if (remembered.trading_day != today) remembered = {today, *metrics.openPl};
    start = remembered.open_pl;
  }
  // The namespace is spelled out because the plain name would find this member instead of the free
  // function.
  return ostrevan::day_pnl(metrics, start);
}

LossLockoutStatus LossLockout::evaluate(const std::optional<std::string>& account, std::optional<double> day_pnl,
                                        std::optional<double> limit, EventSink* events) {
  // Held across the emit so two reports never reach the page in the other order; the state lock is let go
  // first, because the sink takes the bridge's lock, under which a resuming page asks `reported`.
  std::lock_guard emitting(emit_mutex_);
  std::unique_lock lock(mutex_);
  // The gate off and nothing in force: the order path pays for no more than this.
  if (!limit && records_.empty() && !reported_) return {};
  const std::string& today = trading_day(now());
  // This is what ends a lockout: at the first call of a new trading day yesterday's records go.
  std::erase_if(records_, [&](const LossLockoutRecord& r) { return r.trading_day != today; });

  LossLockoutStatus status;
  if (account) {
    const LossLockoutRecord* record = find(*account);
    // The limit itself already locks: with a limit of 500, -500.00 starts a lockout and -499.99
    // does not. An existing record skips the test, so a recovered P&L changes nothing.
    if (!record && limit && day_pnl && std::isfinite(*day_pnl) && *day_pnl <= -*limit) {
      records_.push_back({*account, today, *day_pnl, *limit});
      // Taken only after the insertion, which may move the records in memory.
      record = &records_.back();
      diag_line("lockout", loss_lockout_text(*record));
      write_file();
    }
    if (record) {
      // The account's own lockout goes before the unreadable-file one, so its text shows the
      // actual figures.
      status = {true, status_text(*record)};
    } else if (find(kAnyAccount) != nullptr) {
      status = {true, unreadable_text_};
    }
  }
  const bool gate_speaks = reported_ || status.locked || limit;
  // Text counts as well as the flag, so moving from one locked account to another is reported
  // again.
  if (!gate_speaks || reported_ == status) return status;
  // Stored before the lock is released, so a page that asks `reported` during the emit already
  // gets the new status.
  reported_ = status;
  lock.unlock();
  if (events != nullptr) events->emit("loss-lockout", loss_lockout_status_json(status));
  return status;
}

std::optional<LossLockoutStatus> LossLockout::reported() const {
  std::lock_guard lock(mutex_);
  return reported_;
}

// Until the next `evaluate`, the copy may still hold records of an earlier day.
std::vector<LossLockoutRecord> LossLockout::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace ostrevan
