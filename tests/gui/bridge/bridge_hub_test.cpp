// The bridge between page and commands: replies, events, and the numbering and fall-backs of "state-update".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_hub.hpp"
#include "app/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "runtime/runtime.hpp"

namespace ostrevan {
namespace {

using nlohmann::json;

class FakePage final : public PageConnection {
 public:
  void send(std::string message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(json::parse(message));
    }
    arrived_.notify_all();
  }
  // Waits (bounded, generously: replies come from the pool's threads) until `count` messages arrived; returns
  // them all.
  std::vector<json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> messages_;
};

AppState state_with_quote(const std::string& symbol, double bid) {
  AppState s;
  s.prices[symbol] = PriceQuote{symbol, bid, std::nullopt, std::nullopt, std::nullopt};
  return s;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add("echo", {{{"text", ArgType::string, {}}}},
                  [](ShellContext&, const json& args) { return command_string(args["text"].get<std::string>()); });
    registry_.add("version", {{}, true}, [](ShellContext&, const json&) { return command_string("inline"); });
    registry_.add("broken", {}, [](ShellContext&, const json&) -> CommandOutcome { throw std::runtime_error("boom"); });
    hub_.bind(context_);
    page_id_ = hub_.attach(page_);
  }

  ShellState state_;
  Runtime runtime_{2, 2};
  CommandRegistry registry_;
  BridgeHub hub_{registry_, runtime_};
  ShellContext context_{state_, hub_, runtime_, {}};
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>();
  std::uint64_t page_id_ = 0;
};

TEST_F(Bridge, CommandCallsAreAnswered) {
  struct Case {
    const char* message;
    json reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"text":"hi","extra":1}})", {{"id", 1}, {"ok", true}, {"result", "hi"}}},
      {R"({"id":2,"cmd":"echo","args":{}})",
       {{"id", 2}, {"ok", false}, {"error", "echo: missing argument `text`"}}},
      {R"({"id":3,"cmd":"nope"})", {{"id", 3}, {"ok", false}, {"error", "Unknown command `nope`"}}},
      {R"({"id":4,"cmd":"broken","args":{}})", {{"id", 4}, {"ok", false}, {"error", "Task join error: boom"}}},
      {R"({"id":5,"cmd":7})", {{"id", 5}, {"ok", false}, {"error", "The command name must be a string"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    hub_.on_message(page_id_, c.message);
    const auto got = page_->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.reply);
    page_->take();
  }
}

TEST_F(Bridge, InlineCommandsAnswerOnTheCallingThread) {
  hub_.on_message(page_id_, R"({"id":9,"cmd":"version"})");
  const auto got = page_->take();  // no waiting: the reply must already be there
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"], "inline");
}

// Broker calls may hang up to their time-out: however many do, every other command is answered at once.
TEST_F(Bridge, HangingBrokerCommandsHoldBackNoOther) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  registry_.add("slow_broker_call", CommandSpec{{}, false, true}, [&](ShellContext&, const json&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return command_null();
  });
  for (int i = 0; i < 8; ++i) {
    hub_.on_message(page_id_, R"({"id":)" + std::to_string(100 + i) + R"(,"cmd":"slow_broker_call"})");
  }
  hub_.on_message(page_id_, R"({"id":1,"cmd":"echo","args":{"text":"now"}})");
  const auto got = page_->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(page_->wait_for(9).size(), 9u);
}

// A page whose link dropped may have missed a "Disconnected": when it comes back it gets the whole state and
// the connection status as they are now (a page that merely loads gets its welcome only).
TEST_F(Bridge, AResumedPageGetsTheWholeStateAndTheConnectionStatus) {
  hub_.emit_state_update(state_with_quote("AAPL", 1.5));
  page_->take();
  struct Case {
    const char* name;
    bool connected;
    json status;
  } cases[] = {
      {"disconnected meanwhile", false, json::parse(R"({"connected":false,"account":null,"status":"Disconnected"})")},
      {"still connected", true, json::parse(R"({"connected":true,"account":"A","status":"Connected"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s = state_with_quote("AAPL", 1.5);
    s.current_account = Account{};
    s.current_account->id = "A";
    state_.app_state.set(s);
    state_.connected.set(c.connected);
    hub_.on_message(page_id_, R"({"hello":1,"resume":1})");
    const auto got = page_->take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], json::parse(R"({"welcome":1})"));
    EXPECT_EQ(got[1]["event"], "state-update");
    EXPECT_TRUE(got[1]["payload"].contains("state")) << "the whole state, not a change against one the page lost";
    EXPECT_EQ(got[2], (json{{"event", "connection-status"}, {"payload", c.status}}));
  }
  hub_.on_message(page_id_, R"({"hello":1})");
  EXPECT_EQ(page_->take().size(), 1u);
}

TEST_F(Bridge, MalformedMessagesAreDropped) {
  for (const char* bad : {"not json", "[1,2]", R"({"cmd":"echo","args":{"text":"x"}})",
                          R"({"id":"1","cmd":"echo","args":{"text":"x"}})", "{}"}) {
    SCOPED_TRACE(bad);
    hub_.on_message(page_id_, bad);
  }
  hub_.on_message(page_id_ + 100, R"({"id":1,"cmd":"version"})");  // a page that is not attached
  EXPECT_TRUE(page_->take().empty());
}

TEST_F(Bridge, EventsReachEveryPage) {
  auto second = std::make_shared<FakePage>();
  const auto second_id = hub_.attach(second);
  hub_.emit("hotkeys-updated", "null");
  for (auto* page : {page_.get(), second.get()}) {
    const auto got = page->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"event", "hotkeys-updated"}, {"payload", nullptr}}));
  }
  hub_.detach(second_id);
  hub_.emit("connection-status", R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(page_->take().size(), 1u);
  EXPECT_TRUE(second->take().empty());
}

TEST_F(Bridge, StateUpdatesAreNumberedAndFallBackToTheWholeState) {
  hub_.emit_state_update(state_with_quote("AAPL", 1.0));
  hub_.emit_state_update(state_with_quote("AAPL", 2.0));
  auto got = page_->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["seq"], 1);
  EXPECT_EQ(got[0]["payload"]["state"]["prices"]["AAPL"]["bid"], 1.0);
  EXPECT_EQ(got[1]["seq"], 2);
  EXPECT_EQ(got[1]["base"], 1);
  EXPECT_EQ(got[1]["delta"], (json{{"set", json::object()},
                                   {"prices", {{"AAPL", {{"symbol", "AAPL"}, {"bid", 2.0}, {"ask", nullptr},
                                                         {"last", nullptr}, {"timestamp", nullptr}}}}}}));

  // A page that missed something asks; it gets the latest whole state at once, numbered as it was.
  hub_.on_message(page_id_, R"({"resync":1})");
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 2);
  EXPECT_EQ(got[0]["payload"]["state"]["prices"]["AAPL"]["bid"], 2.0);

  // A reloaded page says hello: the next update is whole again; a page attached late starts whole too.
  hub_.on_message(page_id_, R"({"hello":1})");
  const auto welcome = page_->take();
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0], (json{{"welcome", 1}}));
  auto late = std::make_shared<FakePage>();
  hub_.attach(late);
  hub_.emit_state_update(state_with_quote("AAPL", 3.0));
  for (auto* page : {page_.get(), late.get()}) {
    got = page->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["seq"], 3);
    EXPECT_TRUE(got[0].contains("payload"));
  }
}

}  // namespace
}  // namespace ostrevan
