// Cancels and closes first, against both peers, through the bridge as the page reaches the shell, on a paced
// connection: a burst of orders waits in the outbound queue, every one of them listed and cancellable there;
// a cancel and a close sent after the burst reach the peer before the burst has drained; the connection's end
// fails whatever still waits with the queue's text, and nothing of it reaches the peer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/shell_state.hpp"
#include "bridge/bridge_hub.hpp"
#include "broker/outbound_pacer.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "gui/session/peer_session.hpp"
#include "runtime/runtime.hpp"
#include "session/connect_broker.hpp"
#include "session/session_commands.hpp"
#include "support/fake_tws_process.hpp"
#include "support/sim_process.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The page: every reply and event, in order.
class RecordingPage final : public PageConnection {
 public:
  void send(std::string message) override {
    auto parsed = json::parse(message, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      if (parsed.is_object() && parsed.contains("id")) replies_[parsed["id"].get<int>()] = parsed;
      if (parsed.is_object() && parsed.value("event", "") == "outbound-queue") queues_.push_back(parsed["payload"]);
    }
    arrived_.notify_all();
  }
  // The reply to call `id`, waiting for it (bounded); null when none came.
  json reply(int id, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, bound, [&] { return replies_.count(id) > 0; });
    const auto it = replies_.find(id);
    return it == replies_.end() ? json() : it->second;
  }
  std::vector<json> queues() {
    std::lock_guard lock(mutex_);
    return queues_;
  }
  // Waits (bounded) until an "outbound-queue" event satisfies `pred`; that payload, or null.
  json queue_where(const std::function<bool(const json&)>& pred, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mutex_);
    json found;
    arrived_.wait_for(lock, bound, [&] {
      for (const auto& q : queues_) {
        if (pred(q)) {
          found = q;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, json> replies_;
  std::vector<json> queues_;
};

json order(const char* symbol, const char* side, double quantity, double price) {
  return json{{"symbol", symbol},     {"side", side},   {"orderType", "LIMIT"},
              {"quantity", quantity}, {"price", price}, {"tif", "DAY"}};
}

// Polls `test` (bounded) until it holds.
bool eventually(const std::function<bool()>& test, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!test()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Where `what` first comes in `seen`, and whether `later` comes after it.
bool comes_after(const std::vector<std::string>& seen, const std::string& what, const std::string& later) {
  const auto first = std::find(seen.begin(), seen.end(), what);
  return first != seen.end() && std::find(first, seen.end(), later) != seen.end();
}

std::string error_of(const json& reply) {
  return reply.is_object() && !reply.value("ok", false) ? reply.value("error", "") : "";
}

class OrdersFirstWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_shared<MemoryCredentialBackend>();
    ASSERT_TRUE(backend->write("username", "demo"));
    ASSERT_TRUE(backend->write("password", "demo"));
    set_credential_backend(backend);
    register_surface_commands(registry_);
    hub_.bind(ctx_);
    page_id_ = hub_.attach(page_);
  }
  void TearDown() override {
    (void)registry_.call(ctx_, "disconnect", json::object());
    if (end_) (void)end_(10s);
    hub_.detach(page_id_);
    runtime_.stop();
    std::filesystem::remove_all(dir_);
  }

  void install(std::function<BrokerResult<BrokerConnection>(const Config&)> connect_fn) {
    SessionOptions o;
    o.connect_fn = std::move(connect_fn);
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, dir_ / "config.toml");
    };
    o.pump_wait = 500ms;
    end_ = install_session_commands(registry_, std::move(o));
  }

  // Sends a command call as the page does; its id.
  int call(const std::string& name, const json& args) {
    const int id = next_id_++;
    hub_.on_message(page_id_, json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
    return id;
  }
  json call_and_wait(const std::string& name, const json& args) { return page_->reply(call(name, args)); }

  // The chain id of an order of the state that was not there before (waiting for it, bounded).
  std::string new_order_chain(const std::set<std::string>& before) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      {
        auto state = shell_.app_state.lock();
        if (state->has_value()) {
          for (const auto& o : (*state)->orders) {
            if (o.orderChainId && before.count(*o.orderChainId) == 0 && o.finalStatus != true) return *o.orderChainId;
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  std::set<std::string> chains() {
    std::set<std::string> out;
    auto state = shell_.app_state.lock();
    if (state->has_value()) {
      for (const auto& o : (*state)->orders) {
        if (o.orderChainId) out.insert(*o.orderChainId);
      }
    }
    return out;
  }

  // The burst's replies once every one has come.
  std::vector<json> replies(const std::vector<int>& ids) {
    std::vector<json> out;
    for (int id : ids) out.push_back(page_->reply(id));
    return out;
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ostrevan-orders-first-" + std::to_string(::getpid()));
  ShellState shell_;
  Runtime runtime_{2, 8};
  CommandRegistry registry_;
  BridgeHub hub_{registry_, runtime_};
  ShellContext ctx_{shell_, hub_, runtime_, {}};
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
  std::uint64_t page_id_ = 0;
  SessionEnd end_;
  int next_id_ = 1;
};

TEST_F(OrdersFirstWithPeer, DXtradePlatformGetsTheCancelAndTheCloseBeforeTheBurst) {
  test::SimProcess sim({"--demo", "--quote-rate", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  Config config;
  config.broker.base_url = sim.base_url();
  config.safety.pace_requests = true;
  config.safety.dxtrade_requests_per_second = 2;  // an order (pre-check and order) a second
  shell_.config.set(config);
  install(test::connect_dxtrade_quickly);
  const json connected = call_and_wait("connect", json::object());
  ASSERT_TRUE(connected.value("ok", false)) << connected.dump();

  const auto before = chains();
  const json resting = call_and_wait("place_order", order("AAPL", "BUY", 1, 101));
  ASSERT_TRUE(resting.value("ok", false)) << resting.dump();
  const std::string chain = new_order_chain(before);
  ASSERT_FALSE(chain.empty()) << "the resting order is not in the state";
  ASSERT_TRUE(sim.clear_requests());

  std::vector<int> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(call("place_order", order("AAPL", "BUY", 1, 100)));
  const int cancel = call("cancel_order", {{"orderChainId", chain}});
  const int close = call("close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 0.5}});

  // All but the first order wait: each is listed, the fifth and the sixth too.
  const json full = page_->queue_where([](const json& q) { return q["orders"].size() >= 5; });
  ASSERT_FALSE(full.is_null()) << "the waiting orders were never all listed";
  EXPECT_EQ(full["orders"].size(), 5u);
  for (const auto& o : full["orders"]) {
    EXPECT_EQ(o["symbol"], "AAPL");
    EXPECT_EQ(o["quantity"], 1);
    EXPECT_EQ(o["price"], 100);
  }

  const json cancelled = page_->reply(cancel);
  ASSERT_TRUE(cancelled.value("ok", false)) << cancelled.dump();
  const json closed = page_->reply(close);
  ASSERT_TRUE(closed.value("ok", false)) << closed.dump();

  // At the platform: the cancel and the close came before the burst had drained.
  const auto arrivals = [&sim] {
    std::vector<std::string> seen;  // "check AAPL", "order AAPL", "cancel", "check TSLA", "order TSLA", ...
    for (const auto& r : sim.requests()) {
      const std::string target = r.value("target", "");
      const std::string body = r.value("body", "");
      const std::string symbol = body.find("TSLA") != std::string::npos ? "TSLA" : "AAPL";
      if (target.rfind("/api/orders/cancel", 0) == 0) seen.push_back("cancel");
      if (target == "/api/orders/single") seen.push_back("order " + symbol);
      if (target == "/api/prospectiveMetrics/orders/single") seen.push_back("check " + symbol);
    }
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return comes_after(arrivals(), "order TSLA", "check AAPL"); }))
      << "no order of the burst came after the close: " << testing::PrintToString(arrivals());
  auto seen = arrivals();
  EXPECT_TRUE(comes_after(seen, "cancel", "check AAPL")) << testing::PrintToString(seen);
  EXPECT_LE(std::count(seen.begin(), std::find(seen.begin(), seen.end(), "cancel"), "check AAPL"), 1)
      << "at most the first order of the burst went before the cancel: " << testing::PrintToString(seen);

  // The last order listed is taken back; then the connection ends with the rest still waiting.
  const std::string last = full["orders"].back()["id"];
  const json taken = call_and_wait("cancel_queued_order", {{"id", last}});
  EXPECT_EQ(taken, (json{{"id", taken["id"]}, {"ok", true}, {"result", nullptr}}));
  ASSERT_TRUE(call_and_wait("disconnect", json::object()).value("ok", false));
  const auto answers = replies(burst);
  seen = arrivals();

  // Every order of the burst was sent, taken back, or failed with the queue's text; only those sent reached
  // the platform, and none of those that waited to the end (not even its pre-check).
  int sent = 0, taken_back = 0, ended = 0;
  for (const auto& a : answers) {
    const std::string error = error_of(a);
    if (a.value("ok", false)) {
      ++sent;
    } else if (error == outbound_cancelled_text) {
      ++taken_back;
    } else if (error == outbound_closed_text) {
      ++ended;
    } else {
      ADD_FAILURE() << a.dump();
    }
  }
  EXPECT_EQ(taken_back, 1);
  EXPECT_GE(ended, 2) << "the connection ended while the burst still waited";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "order AAPL"), sent);
  EXPECT_LE(std::count(seen.begin(), seen.end(), "check AAPL"), sent + 1) << "at most one was half-sent";
  const auto queues = page_->queues();
  ASSERT_FALSE(queues.empty());
  EXPECT_EQ(queues.back(), json::parse(R"({"queued": 0, "orders": []})"));
}

TEST_F(OrdersFirstWithPeer, TwsGetsTheCancelAndTheCloseBeforeTheBurst) {
  test::FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  Config config;
  config.broker.broker_type = BrokerType::ibkr;
  config.broker.gateway_address = tws.address();
  config.safety.pace_requests = true;
  shell_.config.set(config);
  install(connect_broker);
  const json connected = call_and_wait("connect", json::object());
  ASSERT_TRUE(connected.value("ok", false)) << connected.dump();

  const auto before = chains();
  const json resting = call_and_wait("place_order", order("AAPL", "BUY", 1, 151));
  ASSERT_TRUE(resting.value("ok", false)) << resting.dump();
  const std::string chain = new_order_chain(before);
  ASSERT_FALSE(chain.empty()) << "the resting order is not in the state";
  ASSERT_TRUE(tws.clear_requests());

  // Five messages may leave in any 122 ms: forty orders take the best part of a second.
  const int count = 40;
  std::vector<int> burst;
  for (int i = 0; i < count; ++i) burst.push_back(call("place_order", order("AAPL", "BUY", 1, 150)));
  const int cancel = call("cancel_order", {{"orderChainId", chain}});
  const int close = call("close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 0.5}});

  const json full = page_->queue_where([](const json& q) { return q["orders"].size() >= 30; });
  ASSERT_FALSE(full.is_null()) << "the waiting orders were never all listed";
  const std::string last = full["orders"].back()["id"];
  const json taken = call_and_wait("cancel_queued_order", {{"id", last}});
  EXPECT_TRUE(taken.value("ok", false)) << taken.dump();

  const json cancelled = page_->reply(cancel);
  EXPECT_TRUE(cancelled.value("ok", false)) << cancelled.dump();
  const json closed = page_->reply(close);
  EXPECT_TRUE(closed.value("ok", false)) << closed.dump();

  // At the gateway: the cancel (4) and the close (a TSLA placeOrder, 3) came before the burst had drained.
  const auto arrivals = [&tws] {
    std::vector<std::string> seen;
    for (const auto& r : tws.requests()) {
      if (r.value("kind", "") != "message") continue;
      const std::string id = r.value("id", "");
      const auto fields = r.value("fields", std::vector<std::string>{});
      if (id == "4") seen.push_back("cancel");
      if (id == "3") {
        const bool tsla = std::find(fields.begin(), fields.end(), "TSLA") != fields.end();
        seen.push_back(tsla ? "close" : "order");
      }
    }
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return comes_after(arrivals(), "close", "order"); }))
      << "no order of the burst came after the close: " << testing::PrintToString(arrivals());
  EXPECT_TRUE(comes_after(arrivals(), "cancel", "order")) << testing::PrintToString(arrivals());
  ASSERT_TRUE(call_and_wait("disconnect", json::object()).value("ok", false));
  const auto answers = replies(burst);
  const auto seen = arrivals();

  int sent = 0, taken_back = 0, ended = 0;
  for (const auto& a : answers) {
    const std::string error = error_of(a);
    if (a.value("ok", false)) {
      ++sent;
    } else if (error == outbound_cancelled_text) {
      ++taken_back;
    } else if (error == outbound_closed_text) {
      ++ended;
    } else if (error.rfind("Failed to place order: the connection to TWS ended", 0) != 0 && error != "Not connected") {
      // Otherwise it was on its way as the connection ended: TWS may have it, or it found no connection.
      ADD_FAILURE() << a.dump();
    }
  }
  EXPECT_EQ(taken_back, 1);
  EXPECT_GE(ended, 1) << "the connection ended while the burst still waited";
  const auto reached = std::count(seen.begin(), seen.end(), "order");
  EXPECT_GE(reached, sent);
  EXPECT_LE(reached, count - taken_back - ended) << "an order that failed in the queue reached the gateway";
}

}  // namespace
}  // namespace ostrevan
