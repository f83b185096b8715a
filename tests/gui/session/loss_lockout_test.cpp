// The daily loss lockout with a clock the test moves: when it starts, that recovery does not lift it, that
// the New York day's end does, what the page is told, and the file beside the journal across a restart
// (kept, an earlier day's ignored, a corrupt one kept locked for its own day).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "gui/session/session_fakes.hpp"
#include "session/loss_lockout.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Time = std::chrono::system_clock::time_point;

// 2026-12-14 15:00 New York (20:00 UTC, standard time).
const Time afternoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 20h;

constexpr const char* locked_text =
    "Daily loss limit reached: new opening orders are refused until the next trading day (A: P&L -512.30, "
    "limit 500.00)";

class LossLockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A lockout as a fresh start of the program would have it.
  std::unique_ptr<LossLockout> restart() {
    auto l = std::make_unique<LossLockout>([this] { return now; });
    l->open(file);
    return l;
  }
  std::vector<json> lockout_events() const {
    std::vector<json> out;
    for (const auto& e : sink.events()) {
      if (e.name == "loss-lockout") out.push_back(json::parse(e.payload));
    }
    return out;
  }

  fs::path dir = fs::temp_directory_path() / ("ostrevan-lockout-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / kLossLockoutFileName;
  Time now = afternoon;
  test::RecordingSink sink;
};

TEST(NewYorkTradingDay, RollsAtMidnightNewYorkTime) {
  struct Case {
    Time at;
    const char* day;
  };
  const Case cases[] = {
      {afternoon, "2026-12-14"},
      {std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 4h + 59min, "2026-12-14"},  // 23:59 NY
      {std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h, "2026-12-15"},
      {std::chrono::sys_days{std::chrono::year{2026} / 7 / 15} + 3h + 59min, "2026-07-14"},  // summer: UTC-4
      {std::chrono::sys_days{std::chrono::year{2026} / 7 / 15} + 4h, "2026-07-15"},
  };
  for (const auto& c : cases) EXPECT_EQ(new_york_trading_day(c.at), c.day);
}

TEST_F(LossLockoutTest, StartsAtTheLimitAndRefusesForTheRestOfTheDay) {
  struct Case {
    const char* name;
    std::optional<double> pnl;
    std::optional<double> limit;
    bool locked;
  };
  const Case cases[] = {
      {"above minus the limit", -499.99, 500, false}, {"gains", 1200, 500, false},
      {"no figures yet", std::nullopt, 500, false},   {"the gate is off", -100000, std::nullopt, false},
      {"at minus the limit", -500, 500, true},        {"below it", -512.3, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossLockout lockout([this] { return now; });
    const auto status = lockout.evaluate(std::string("A"), c.pnl, c.limit, nullptr);
    EXPECT_EQ(status.locked, c.locked);
    EXPECT_EQ(lockout.records().size(), c.locked ? 1u : 0u);
    // Another account is not touched.
    EXPECT_FALSE(lockout.evaluate(std::string("B"), 0.0, c.limit, nullptr).locked);
  }
}

TEST_F(LossLockoutTest, RecoveryKeepsItAndTheNextDayLiftsIt) {
  auto lockout = restart();
  EXPECT_FALSE(lockout->evaluate(std::string("A"), -100.0, 500.0, &sink).locked);
  EXPECT_EQ(lockout->evaluate(std::string("A"), -512.3, 500.0, &sink), (LossLockoutStatus{true, locked_text}));

  now += 2h;
  EXPECT_TRUE(lockout->evaluate(std::string("A"), 300.0, 500.0, &sink).locked) << "the P&L recovered";
  EXPECT_TRUE(lockout->evaluate(std::string("A"), 300.0, 5000.0, &sink).locked) << "the limit was raised";
  EXPECT_TRUE(lockout->evaluate(std::string("A"), 300.0, std::nullopt, &sink).locked) << "the gate was turned off";
  EXPECT_FALSE(lockout->evaluate(std::string("B"), 300.0, 500.0, &sink).locked) << "another account";
  EXPECT_TRUE(lockout->evaluate(std::string("A"), 300.0, 500.0, &sink).locked);

  now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h;  // midnight in New York
  EXPECT_FALSE(lockout->evaluate(std::string("A"), -100.0, 500.0, &sink).locked);
  // The page heard of each change once: the first word of the gate, the lockout, the other account, back
  // to the locked one, and the new day.
  const std::vector<json> expected = {{{"locked", false}, {"text", ""}},
                                      {{"locked", true}, {"text", locked_text}},
                                      {{"locked", false}, {"text", ""}},
                                      {{"locked", true}, {"text", locked_text}},
                                      {{"locked", false}, {"text", ""}}};
  EXPECT_EQ(lockout_events(), expected);
  EXPECT_EQ(lockout->reported(), (LossLockoutStatus{false, ""}));
}

TEST_F(LossLockoutTest, SaysNothingWhileTheGateIsOff) {
  auto lockout = restart();
  EXPECT_FALSE(lockout->evaluate(std::string("A"), -1e9, std::nullopt, &sink).locked);
  EXPECT_FALSE(lockout->reported());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LossLockoutTest, SurvivesARestartOnTheSameDayOnly) {
  {
    auto lockout = restart();
    ASSERT_TRUE(lockout->evaluate(std::string("A"), -512.3, 500.0, nullptr).locked);
  }
  ASSERT_TRUE(fs::exists(file));
  const json kept = json::parse(std::ifstream(file));
  EXPECT_EQ(
      kept,
      (json{{"lockouts", {{{"account", "A"}, {"tradingDay", "2026-12-14"}, {"pnl", -512.3}, {"limit", 500.0}}}}}));

  now += 6h;  // 21:00 New York, same day; the limit is gone from the settings and the P&L is fine
  EXPECT_EQ(restart()->evaluate(std::string("A"), 10.0, std::nullopt, nullptr), (LossLockoutStatus{true, locked_text}));

  now += 4h;  // 01:00 New York the next day: the file's lockout is void
  auto next_day = restart();
  EXPECT_FALSE(next_day->evaluate(std::string("A"), 10.0, 500.0, nullptr).locked);
  EXPECT_TRUE(next_day->records().empty());
}

TEST_F(LossLockoutTest, UnreadableFileKeepsEveryAccountLockedForItsDay) {
  struct Case {
    const char* name;
    std::string contents;
    const char* why;
  };
  const Case cases[] = {
      {"cut short", R"({"lockouts":[{"account":"A","tradi)", "not valid JSON"},
      {"another shape", R"([1,2])", "no \"lockouts\" list"},
      {"a record without its day", R"({"lockouts":[{"account":"A","pnl":-1,"limit":1}]})",
       "a lockout without its account, trading day, P&L and limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.contents;
    // Written just now (the real clock): locked today for whichever account.
    LossLockout lockout;
    lockout.open(file);
    const auto status = lockout.evaluate(std::string("Z"), 100.0, std::nullopt, nullptr);
    EXPECT_TRUE(status.locked);
    EXPECT_EQ(status.text, "Daily loss limit: the lockout file " + file.string() + " cannot be read (" + c.why +
                               "), so new opening orders are refused until the next trading day");

    // The same file last written on an earlier day stands for an earlier day's lockout.
    fs::last_write_time(file, fs::file_time_type::clock::now() - 72h);
    LossLockout later;
    later.open(file);
    EXPECT_FALSE(later.evaluate(std::string("Z"), 100.0, std::nullopt, nullptr).locked);
  }
}

TEST_F(LossLockoutTest, AFileThatCannotBeWrittenStillLocksThisRunAndSaysSo) {
  file = dir / "missing-folder-is-a-file" / kLossLockoutFileName;
  std::ofstream(dir / "missing-folder-is-a-file") << "x";
  auto lockout = restart();
  const auto status = lockout->evaluate(std::string("A"), -512.3, 500.0, &sink);
  EXPECT_TRUE(status.locked);
  EXPECT_EQ(status.text.rfind(
                std::string(locked_text) + ". The lockout file " + file.string() + " could not be written (", 0),
            0u)
      << status.text;
  EXPECT_TRUE(status.text.ends_with("), so this lockout will not survive a restart of the program")) << status.text;
  EXPECT_TRUE(lockout->evaluate(std::string("A"), 0.0, 500.0, nullptr).locked);
  ASSERT_FALSE(lockout_events().empty());
  EXPECT_EQ(lockout_events().back().at("text"), status.text) << "the page is told";
}

// The day's own P&L: the open P&L runs since each position's entry, so only its change since the account's
// first figures of the trading day counts; the broker's own day figures win where given.
TEST_F(LossLockoutTest, DayPnlCountsTheOpenPnlFromTheDaysFirstFigures) {
  LossLockout lockout([this] { return now; });
  const auto figures = [](std::optional<double> closed, std::optional<double> open) {
    AccountMetrics m;
    m.dayClosedPl = closed;
    m.openPl = open;
    return m;
  };
  const std::optional<std::string> a("A"), b("B");
  EXPECT_EQ(lockout.day_pnl(a, figures(0, -5000)), 0.0) << "yesterday's position, 5,000 down since entry";
  EXPECT_EQ(lockout.day_pnl(a, figures(0, -5200)), -200.0);
  EXPECT_EQ(lockout.day_pnl(a, figures(-5150, 0)), -150.0) << "closed today at a further 150 loss";
  EXPECT_EQ(lockout.day_pnl(b, figures(0, -300)), 0.0) << "each account has its own start";
  AccountMetrics broker_day = figures(-100, -5000);
  broker_day.dayOpenPl = -20;
  EXPECT_EQ(lockout.day_pnl(a, broker_day), -120.0);
  broker_day.dayNetPl = -90;
  EXPECT_EQ(lockout.day_pnl(a, broker_day), -90.0);

  now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h;  // the next New York day
  EXPECT_EQ(lockout.day_pnl(a, figures(0, -800)), 0.0);
  EXPECT_EQ(lockout.day_pnl(a, figures(0, -900)), -100.0);
}

}  // namespace
}  // namespace ostrevan
