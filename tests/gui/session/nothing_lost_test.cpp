// Nothing lost: every orders update the platform sent during a run is in "orders.db" afterwards, those that
// reach the program in its last moments included. The simulator records every ORDERS message it hands to the
// stream's socket (--record-sent); the session runs the real DXtrade connector, pump and journal, under a busy
// quote stream while orders are placed and filled. The run ends the moment the last order's update has
// reached the program, by a disconnect or by the program's end (the journal's finish without a disconnect).
//
// Messages on one stream arrive in the order they were sent, so once the last order's update has reached the
// program, so has every message the simulator sent before it: those are what "orders.db" must hold, per
// (order id, version).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/shell_state.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "gui/session/session_fakes.hpp"
#include "runtime/runtime.hpp"
#include "session/session_controller.hpp"
#include "session/trading_commands.hpp"
#include "support/sim_process.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Key = std::pair<std::string, std::int64_t>;  // (order id, version)

// The order ids whose updates have been handed to the pump's queue, as the pump's stream delivers them.
class Arrivals {
 public:
  void note(const update::Orders& orders) {
    {
      std::lock_guard lock(mutex_);
      for (const Order& o : orders.orders) {
        if (o.orderId) ids_.insert(*o.orderId);
      }
    }
    changed_.notify_all();
  }
  bool wait_for_id(const std::string& id, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ids_.contains(id); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ids_;
};

// Starts the connector's real stream and passes every update on to the pump unchanged, noting the orders
// updates once they are in the pump's queue.
class NotingStarter : public StreamStarter {
 public:
  NotingStarter(std::unique_ptr<StreamStarter> inner, std::shared_ptr<Arrivals> arrivals)
      : inner_(std::move(inner)), arrivals_(std::move(arrivals)) {}

  StreamHandle start() override {
    StreamHandle real = inner_->start();
    auto [tx, rx] = make_channel<BrokerUpdate>();
    std::thread([from = std::move(real.updates), to = std::move(tx), arrivals = arrivals_]() mutable {
      for (;;) {
        BrokerUpdate u;
        const auto status = from.recv_for(100ms, u);
        if (status == RecvStatus::closed) return;
        if (status == RecvStatus::timeout) {
          if (!to.receiver_alive()) return;
          continue;
        }
        std::optional<update::Orders> orders;
        if (const auto* o = std::get_if<update::Orders>(&u)) orders = *o;
        if (!to.send(std::move(u))) return;
        if (orders) arrivals->note(*orders);
      }
    }).detach();
    return StreamHandle{std::move(rx), std::move(real.thread)};
  }

 private:
  std::unique_ptr<StreamStarter> inner_;
  std::shared_ptr<Arrivals> arrivals_;
};

std::string id_text(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// The simulator's record: one entry per ORDERS message sent, in send order.
std::vector<std::set<Key>> sent_messages(const std::filesystem::path& record) {
  std::vector<std::set<Key>> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const json entry = json::parse(line);
    std::set<Key> keys;
    for (const json& pair : entry.at("orders")) {
      if (pair.at(0).is_null() || !pair.at(1).is_number_integer()) continue;
      keys.emplace(id_text(pair.at(0)), pair.at(1).get<std::int64_t>());
    }
    out.push_back(std::move(keys));
  }
  return out;
}

std::set<Key> journaled(const std::filesystem::path& db_path) {
  std::set<Key> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    ADD_FAILURE() << "cannot open " << db_path;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT order_id, version FROM orders WHERE version IS NOT NULL", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_int64(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

enum class RunEnd { disconnect, program_end };

class NothingLost : public ::testing::TestWithParam<RunEnd> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    auto backend = std::make_shared<MemoryCredentialBackend>();
    ASSERT_TRUE(backend->write("username", "demo"));
    ASSERT_TRUE(backend->write("password", "demo"));
    set_credential_backend(backend);
    // A busy stream: quotes the pump must work through, and a walk that fills resting orders meanwhile.
    sim_ = std::make_unique<test::SimProcess>(
        std::vector<std::string>{"--quote-rate", "1000", "--record-sent", record_.string()});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    Config config;
    config.broker.base_url = sim_->base_url();
    shell_.config.set(config);
  }

  void TearDown() override {
    controller_.disconnect();
    EXPECT_TRUE(controller_.finish_journal(30s));
    std::filesystem::remove_all(dir_);
  }

  SessionOptions options() {
    SessionOptions o;
    o.connect_fn = [arrivals = arrivals_](const Config& c) -> BrokerResult<BrokerConnection> {
      dxtrade::ConnectOptions d;
      d.switch_wait = 200ms;
      d.stream.second_window = 500ms;
      d.stream.startup_read = 1s;
      auto connected = connect_dxtrade(c, d);
      if (!connected) return connected;
      connected->stream = std::make_unique<NotingStarter>(std::move(connected->stream), arrivals);
      return connected;
    };
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, dir_ / "config.toml");
    };
    return o;
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ostrevan-nothing-lost-" + std::to_string(::getpid()));
  std::filesystem::path record_ = dir_ / "sent.jsonl";
  std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
  std::unique_ptr<test::SimProcess> sim_;
  ShellState shell_;
  Runtime runtime_{2, 8};
  test::RecordingSink sink_;
  SessionController controller_{shell_, runtime_, sink_, options()};
  TradingCommands trading_{shell_, runtime_};
};

TEST_P(NothingLost, EveryUpdateThatReachedTheProgramIsJournaled) {
  ASSERT_TRUE(controller_.connect());

  // Market orders fill at once, limits near the market fill as the walk crosses them, far ones rest. The
  // run ends as soon as the last one's update has reached the program.
  std::string last_id;
  for (int i = 0; i < 24; ++i) {
    PlaceOrderArgs args{i % 2 ? "AAPL" : "TSLA", i % 3 ? "BUY" : "SELL", "MARKET", 1.0 + i, std::nullopt, "DAY"};
    if (i % 4 == 1) {
      args.order_type = "LIMIT";
      args.price = args.side == "BUY" ? 1.0 : 99999.0;
    }
    auto placed = trading_.place_order(args);
    ASSERT_TRUE(placed) << placed.error().text;
    last_id = id_text(json::parse(*placed).at("orderId"));  // the platform's reply, as it stands
  }
  ASSERT_TRUE(arrivals_->wait_for_id(last_id, 30s)) << "the last order's update never reached the program";
  if (GetParam() == RunEnd::disconnect) {
    controller_.disconnect();
  }
  ASSERT_TRUE(controller_.finish_journal(30s)) << "the journal did not finish";

  const auto messages = sent_messages(record_);
  std::set<Key> arrived;  // every message sent up to and including the first that carries the last order
  std::set<Key> sent;
  bool reached_last = false;
  for (const auto& m : messages) {
    sent.insert(m.begin(), m.end());
    if (reached_last) continue;
    arrived.insert(m.begin(), m.end());
    for (const Key& k : m) reached_last = reached_last || k.first == last_id;
  }
  ASSERT_TRUE(reached_last) << "the simulator recorded no update of order " << last_id;
  ASSERT_GT(arrived.size(), 24u);

  const std::set<Key> rows = journaled(dir_ / "orders.db");
  std::vector<Key> missing;
  for (const Key& k : arrived) {
    if (!rows.contains(k)) missing.push_back(k);
  }
  std::string shown;
  for (const Key& k : missing) shown += " " + k.first + "/v" + std::to_string(k.second);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << arrived.size()
                               << " (order id, version) pairs sent are not in orders.db:" << shown;
  for (const Key& k : rows) {
    EXPECT_TRUE(sent.contains(k)) << "orders.db holds " << k.first << "/v" << k.second << ", which was never sent";
  }
}

INSTANTIATE_TEST_SUITE_P(RunEnds, NothingLost, ::testing::Values(RunEnd::disconnect, RunEnd::program_end),
                         [](const auto& info) {
                           return info.param == RunEnd::disconnect ? "Disconnect" : "ProgramEnd";
                         });

}  // namespace
}  // namespace ostrevan
