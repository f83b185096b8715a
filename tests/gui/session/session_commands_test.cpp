// The ten session commands as the page calls them through the registry: argument keys, JSON results and the
// texts that reach the page.

#include <gtest/gtest.h>

#include "app/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "commands/surface_commands.hpp"
#include "gui/session/session_fakes.hpp"
#include "runtime/runtime.hpp"
#include "session/session_commands.hpp"

namespace ostrevan {
namespace {

using test::FakeBroker;

TEST(SessionCommands, RegisteredHandlersReadThePagesArgumentsAndAnswerInJson) {
  ShellState shell;
  Runtime runtime{2, 4};
  test::RecordingSink sink;
  ShellContext ctx{shell, sink, runtime, {}};
  CommandRegistry registry;
  register_surface_commands(registry);
  install_session_commands(registry);

  auto broker = std::make_shared<FakeBroker>();
  broker->search_result = std::vector<SymbolMatch>{{"1", "MSFT", "Microsoft", {}}};
  AppState s = test::state_with_account("A");
  s.positions = {test::position("AAPL", 8)};
  shell.app_state.set(s);
  shell.broker.set(broker);

  struct Case {
    const char* command;
    const char* args;
    std::string result;  // JSON text, or the error text after "error: "
  };
  const Case cases[] = {
      {"place_order",
       R"({"symbol":"aapl","side":"SELL","orderType":"LIMIT","quantity":2,"price":1.5,"tif":"GTC"})",
       R"("Order placed")"},
      {"place_order", R"({"symbol":"aapl","side":"BUY","orderType":"MARKET","quantity":2,"price":null,"tif":"DAY"})",
       R"("Order placed")"},
      {"close_symbol_position", R"({"symbol":"aapl","fraction":0.5})", R"("Order placed")"},  // price left out
      {"close_position", R"({"positionCode":"P1","symbol":"AAPL"})", R"("Position closed")"},
      {"cancel_order", R"({"orderChainId":"C9"})", R"("Order cancelled")"},
      {"search_symbol", R"({"query":"msft"})", R"({"symbol":"MSFT","description":"Microsoft","borrow_status":null})"},
      {"subscribe_quotes", R"({"symbols":["AAPL"]})", "null"},
      {"refresh", "{}", "null"},
      {"switch_account", R"({"accountId":"LIVE"})",
       "error: Blocked: LIVE is a live account (enable Allow Live Accounts in config)"},
      {"connect", "{}", "error: No config loaded. Press Escape to configure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto out = registry.call(ctx, c.command, nlohmann::json::parse(c.args));
    EXPECT_EQ(out ? out->text : "error: " + out.error().text, c.result);
  }
  ASSERT_EQ(broker->placed.size(), 3u);
  EXPECT_EQ(broker->placed[0].tif, "GTC");
  EXPECT_EQ(broker->placed[0].price, 1.5);
  EXPECT_EQ(broker->placed[1].price, std::nullopt);
  EXPECT_EQ(broker->placed[2].symbol, "AAPL");
  // Half of what the SELL 2 before it, sent and not reported yet, leaves of the position of 8.
  EXPECT_EQ(broker->placed[2].quantity, 3);
  EXPECT_EQ(broker->placed[2].price, std::nullopt);
  EXPECT_EQ(broker->closes.at(0), (std::pair<std::string, std::string>{"P1", "AAPL"}));
  EXPECT_EQ(broker->cancels.at(0), (std::pair<std::string, std::string>{"A", "C9"}));

  const auto gone = registry.call(ctx, "disconnect", nlohmann::json::object());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text, "null");
  EXPECT_EQ(sink.events().back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(broker->disconnects, 1);
}

}  // namespace
}  // namespace ostrevan
