// Writes a long random sequence of state changes as the bridge sends them to one page, one JSON object per
// line, for delta_replay.mjs to put back together with the page's own code:
//   {"to_page": <message>}            a message the page receives
//   {"expect": <state>, "lost": b}    the state get_state returns after this step; "lost": the step's message
//                                     never reached the page
// The page's reactions that need the shell are played here: a reload attaches a new page, and after a lost
// message the page's request for the whole state is answered.
// Usage: bridge_delta_trace <seed> <steps>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>

#include "session/shell_state.hpp"
#include "bridge/bridge_hub.hpp"
#include "commands/command_registry.hpp"
#include "model/json_write.hpp"
#include "runtime/runtime.hpp"
#include "state/state_change.hpp"

namespace ostrevan {
namespace {

class TracePage final : public PageConnection {
 public:
  void send(std::string message) override {
    if (drop_next) {
      drop_next = false;
      return;
    }
    std::cout << "{\"to_page\":" << message << "}\n";
  }
  bool drop_next = false;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  double number() {
    switch (pick(12)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return 0.1 + 0.2;
      case 2: return -0.0;
      case 3: return 1e21;
      default: return std::round(std::uniform_real_distribution<double>(-1000, 1000)(rng_) * 100) / 100;
    }
  }
  std::optional<double> maybe_number() {
    if (pick(5) == 0) return std::nullopt;
    return number();
  }
  std::string symbol() {
    static const char* names[] = {"AAPL",
                                  "MSFT",
                                  "T",
                                  "BRK.B",
                                  "\xc3\x9c"
                                  "BER",
                                  "Q\"UOTE",
                                  "__proto__",
                                  "constructor"};
    const auto i = pick(60);
    if (i < std::size(names)) return names[i];
    return "S" + std::to_string(i);
  }
  PriceQuote quote(const std::string& sym) {
    return PriceQuote{sym, maybe_number(), maybe_number(), maybe_number(),
                      pick(3) == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(pick(1 << 30))};
  }
  Order order() {
    Order o;
    o.orderId = std::to_string(pick(20));
    o.orderChainId = o.orderId;
    o.instrument = symbol();
    o.side = pick(2) ? "BUY" : "SELL";
    o.quantity = number();
    o.limitPrice = maybe_number();
    o.status = pick(2) ? "WORKING" : "COMPLETED";
    o.version = static_cast<std::int64_t>(pick(5));
    return o;
  }
  Account account() {
    Account a;
    a.id = "ACC-" + std::to_string(pick(4));
    a.paperMoney = pick(2) == 1;
    return a;
  }

  // One random change of `s`, in the proportions of a busy trading session. Returns what the pump would hand
  // the bridge for it when the change is one the state store reports by itself (quotes, an order list);
  // nothing when the step goes as a whole snapshot (a new connection, a refresh).
  std::optional<StateChange> change(AppState& s) {
    const auto roll = pick(100);
    if (roll < 55) {
      const auto sym = symbol();
      s.prices[sym] = quote(sym);
      if (pick(2) == 0) return std::nullopt;
      StateChange c;
      c.quotes.push_back(s.prices[sym]);
      return c;
    } else if (roll < 65) {
      if (s.orders.empty() || pick(3) == 0) {
        s.orders.push_back(order());
      } else if (pick(4) == 0) {
        s.orders.insert(s.orders.begin() + pick(static_cast<unsigned>(s.orders.size())), order());
      } else if (pick(2) == 0) {
        s.orders[pick(static_cast<unsigned>(s.orders.size()))] = order();
      } else {
        s.orders.erase(s.orders.begin() + pick(static_cast<unsigned>(s.orders.size())));
      }
      if (pick(2) == 0) return std::nullopt;
      StateChange c;
      c.fields = state_field_bit(StateField::orders);
      c.values.orders = s.orders;
      return c;
    } else if (roll < 75) {
      if (pick(6) == 0) {
        s.metrics.reset();
      } else {
        AccountMetrics m;
        m.equity = maybe_number();
        m.stockBuyingPower = maybe_number();
        m.openPl = maybe_number();
        s.metrics = m;
      }
    } else if (roll < 80) {
      if (!s.positions.empty() && pick(2) == 0) {
        s.positions[pick(static_cast<unsigned>(s.positions.size()))].quantity = number();
        return std::nullopt;
      }
      s.positions.clear();
      for (unsigned i = pick(4); i > 0; --i) {
        Position p;
        p.symbol = symbol();
        p.quantity = number();
        p.positionKey = PositionKey{p.symbol, "P" + std::to_string(i)};
        s.positions.push_back(p);
      }
    } else if (roll < 84) {
      s.accounts.push_back(account());
      s.current_account = pick(4) == 0 ? std::nullopt : std::optional<Account>(account());
    } else if (roll < 88) {
      Instrument in;
      in.symbol = symbol();
      in.additionalFields = std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", pick(2) ? "true" : "false"}};
      s.instruments.push_back(in);
    } else if (roll < 91) {
      s.connected = !s.connected;
      s.status = s.connected ? "Connected" : "Disconnected";
    } else if (roll < 95) {
      std::map<std::string, PriceQuote> burst;
      for (int i = 0; i < 40; ++i) {
        const auto sym = symbol();
        s.prices[sym] = quote(sym);
        burst[sym] = s.prices[sym];
      }
      if (pick(2) == 0) return std::nullopt;
      StateChange c;
      for (auto& [sym, q] : burst) c.quotes.push_back(q);
      return c;
    } else if (roll < 97) {
      s = AppState{};  // a new connection
    } else {
      // A step that changes nothing (a refresh that fetched the same lists).
    }
    return std::nullopt;
  }

  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

int run(unsigned seed, int steps) {
  ShellState shell_state;
  Runtime runtime(1, 1);
  CommandRegistry registry;
  BridgeHub hub(registry, runtime);
  ShellContext context{shell_state, hub, runtime, {}};
  hub.bind(context);
  auto page = std::make_shared<TracePage>();
  auto page_id = hub.attach(page);

  Generator gen(seed);
  AppState state;
  bool previous_lost = false;
  for (int step = 0; step < steps; ++step) {
    auto change = gen.change(state);
    const auto event = gen.pick(100);
    if (event == 0 && !previous_lost) {
      // The page reloads (or its socket reconnects): a new page that has seen nothing.
      hub.detach(page_id);
      page = std::make_shared<TracePage>();
      page_id = hub.attach(page);
      std::cout << "{\"reload\":true}\n";
    }
    const bool lose = !previous_lost && event == 1;
    page->drop_next = lose;
    if (change) {
      hub.emit_state_change(std::move(*change));
    } else {
      hub.emit_state_update(state);
    }
    if (previous_lost) {
      // The page saw a change it could not apply and asked for the whole state.
      hub.on_message(page_id, R"({"resync":1})");
    }
    std::cout << "{\"expect\":" << to_json(state) << ",\"lost\":" << (lose ? "true" : "false") << "}\n";
    previous_lost = lose;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace
}  // namespace ostrevan

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bridge_delta_trace <seed> <steps>\n";
    return 2;
  }
  return ostrevan::run(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)), std::atoi(argv[2]));
}
