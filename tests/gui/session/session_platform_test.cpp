// The session with the DXtrade connector against the platform simulator, which behaves as a platform does:
// positions and orders at the stream's start, afterwards only when they change. What the trader sees after
// connect and after a refresh, and the closing effect of an order taken from it, must come from that stream.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "session/shell_state.hpp"
#include "state/app_state.hpp"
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

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::optional<double> quantity_of(const AppState& s, const std::string& symbol) {
  for (const auto& p : s.positions) {
    if (p.symbol == symbol) return p.quantity;
  }
  return std::nullopt;
}

class SessionWithPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_shared<MemoryCredentialBackend>();
    ASSERT_TRUE(backend->write("username", "demo"));
    ASSERT_TRUE(backend->write("password", "demo"));
    set_credential_backend(backend);
    sim_ = std::make_unique<test::SimProcess>(std::vector<std::string>{"--demo", "--quote-rate", "0"});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    Config config;
    config.broker.base_url = sim_->base_url();
    shell_.config.set(config);
  }

  void TearDown() override {
    controller_.disconnect();
    EXPECT_TRUE(eventually([&] { return controller_.running_pumps() == 0; }));
    std::filesystem::remove_all(dir_);
  }

  SessionOptions options() {
    SessionOptions o;
    o.connect_fn = [](const Config& c) {
      dxtrade::ConnectOptions d;
      d.switch_wait = 200ms;
      d.stream.second_window = 500ms;
      d.stream.startup_read = 1s;
      return connect_dxtrade(c, d);
    };
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, dir_ / "config.toml");
    };
    o.pump_wait = 500ms;
    return o;
  }

  // The order bodies the platform received, in order.
  std::vector<json> order_bodies() {
    std::vector<json> out;
    for (const auto& r : sim_->requests()) {
      if (r.at("target") == "/api/orders/single") out.push_back(json::parse(r.at("body").get<std::string>()));
    }
    return out;
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ostrevan-platform-" + std::to_string(::getpid()));
  std::unique_ptr<test::SimProcess> sim_;
  ShellState shell_;
  Runtime runtime_{2, 8};
  test::RecordingSink sink_;
  SessionController controller_{shell_, runtime_, sink_, options()};
  TradingCommands trading_{shell_, runtime_};
};

TEST_F(SessionWithPlatform, PositionsTheStreamSentSurviveConnectAndRefresh) {
  ASSERT_TRUE(controller_.connect());
  // The platform sent the account's positions once, at the stream's start.
  const auto held = quantity_of(*shell_.app_state.get(), "AAPL");
  ASSERT_TRUE(held && *held > 0) << "the long AAPL position of the account is shown after connect";
  ASSERT_TRUE(sink_.last_state());
  EXPECT_EQ(quantity_of(*sink_.last_state(), "AAPL"), held);

  // A limit sell of the held long closes it; one far above the market rests, so no position changes and the
  // platform sends no POSITIONS.
  auto placed = trading_.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", 1, 9999.0, "DAY"});
  ASSERT_TRUE(placed) << placed.error().text;
  auto bodies = order_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].dump().find(R"("positionEffect":"OPENING")"), std::string::npos) << bodies[0].dump();
  EXPECT_NE(bodies[0].dump().find(R"("positionEffect":"CLOSING")"), std::string::npos) << bodies[0].dump();

  // A refresh requests the history and keeps what the stream delivered.
  const auto history_before = sim_->requests().size();
  controller_.refresh_state();
  EXPECT_EQ(quantity_of(*shell_.app_state.get(), "AAPL"), held);
  EXPECT_EQ(quantity_of(*sink_.last_state(), "AAPL"), held);
  bool history_sent = false;
  const auto all = sim_->requests();
  for (std::size_t i = history_before; i < all.size(); ++i) {
    history_sent = history_sent || all[i].at("target").get<std::string>().rfind("/api/orders/historyToOrders", 0) == 0;
  }
  EXPECT_TRUE(history_sent);

  // Closing half finds the position in the state (whatever the platform then makes of the order).
  auto closed = trading_.close_symbol_position("AAPL", 0.5, 9999.0);
  if (!closed) {
    EXPECT_NE(closed.error().text, "No position found for AAPL");
  }
  EXPECT_EQ(order_bodies().size(), 2u);
}

// The gates sit above the connector: a refused order never reaches the platform, a reducing one does.
TEST_F(SessionWithPlatform, ARefusedOrderNeverReachesThePlatform) {
  Config config = *shell_.config.get();
  config.safety.max_order_quantity = 10;
  shell_.config.set(config);
  ASSERT_TRUE(controller_.connect());
  const auto held = quantity_of(*shell_.app_state.get(), "AAPL");
  ASSERT_TRUE(held && *held > 10) << "the demo account holds more than ten AAPL";

  auto refused = trading_.place_order(PlaceOrderArgs{"AAPL", "BUY", "LIMIT", 1000, 1.0, "DAY"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Order refused: quantity 1,000 is above the maximum of 10 (safety.max_order_quantity)");
  EXPECT_TRUE(order_bodies().empty());

  // Reducing: the part of the position that the demo account's own working sells do not already close.
  const auto account = current_account_id(*shell_.app_state.get()).value_or(std::string{});
  const double closing = shell_.working_orders.cover(account, ContractRef{"AAPL", std::nullopt}, "SELL").quantity;
  ASSERT_GT(*held - closing, 10);
  auto reducing = trading_.place_order(PlaceOrderArgs{"AAPL", "SELL", "LIMIT", *held - closing, 9999.0, "DAY"});
  ASSERT_TRUE(reducing) << reducing.error().text;
  EXPECT_EQ(order_bodies().size(), 1u);
}

}  // namespace
}  // namespace ostrevan
