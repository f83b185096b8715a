// One quote through the shell at the reference state: from `apply_update` to the bytes handed to the page's
// connection. The "whole" case is the earlier path (copy the page-visible state, let the bridge compare it
// with the copy it sent before), kept as the yardstick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "session/shell_state.hpp"
#include "bridge/bridge_hub.hpp"
#include "commands/command_registry.hpp"
#include "reference_state.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/state_change.hpp"
#include "model/json_write.hpp"

namespace ostrevan::bench {
namespace {

// Counts what reaches the transport and drops it, as a connected page that keeps up would.
class CountingPage final : public PageConnection {
 public:
  void send(std::string message) override {
    bytes += message.size();
    ++messages;
  }
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

struct QuotePath {
  ShellState shell;
  Runtime runtime{1, 1};
  CommandRegistry registry;
  BridgeHub hub{registry, runtime};
  ShellContext context{shell, hub, runtime, {}};
  std::shared_ptr<CountingPage> page = std::make_shared<CountingPage>();
  AppState state = reference_state();

  QuotePath() {
    hub.bind(context);
    hub.attach(page);
    hub.emit_state_update(visible_copy(state));  // the page's first, whole state
    page->bytes = 0;
    page->messages = 0;
  }
};

PriceQuote next_quote(int i) {
  // Every quote differs from the one before for its symbol, so every one is sent.
  return PriceQuote{symbol_of(i % 500), 101.5 + (i % 977) * 0.01, 101.52 + (i % 977) * 0.01, std::nullopt,
                    1709303405999 + i};
}

void report(benchmark::State& st, const CountingPage& page) {
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes_per_quote"] = benchmark::Counter(static_cast<double>(page.bytes) /
                                                      static_cast<double>(std::max<std::size_t>(1, page.messages)));
}

void BM_quote_to_page_transport(benchmark::State& st) {
  QuotePath path;
  int i = 0;
  for (auto _ : st) {
    auto change = apply_update_with_change(path.state, update::PriceUpdate{next_quote(i++)});
    path.hub.emit_state_change(std::move(*change));
  }
  report(st, *path.page);
}
BENCHMARK(BM_quote_to_page_transport);

void BM_quote_to_page_transport_whole_snapshot(benchmark::State& st) {
  QuotePath path;
  int i = 0;
  for (auto _ : st) {
    apply_update(path.state, update::PriceUpdate{next_quote(i++)});
    path.hub.emit_state_update(visible_copy(path.state));
  }
  report(st, *path.page);
}
BENCHMARK(BM_quote_to_page_transport_whole_snapshot)->Unit(benchmark::kMicrosecond);

// One order of the reference state's 300 changes (a status update, as the platform sends it: the whole list
// again). The list arrives as a copy, as a parsed message would.
void BM_order_change_to_page_transport(benchmark::State& st) {
  QuotePath path;
  std::string whole_key;
  write_state_field(whole_key, path.state, StateField::orders);
  int i = 0;
  for (auto _ : st) {
    auto orders = path.state.orders;
    auto& order = orders[150];
    order.status = (i++ % 2 == 0) ? "COMPLETED" : "WORKING";
    auto change = apply_update_with_change(path.state, update::Orders{"ACC-1001", std::move(orders)});
    path.hub.emit_state_change(std::move(*change));
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes_per_change"] = benchmark::Counter(
      static_cast<double>(path.page->bytes) / static_cast<double>(std::max<std::size_t>(1, path.page->messages)));
  st.counters["whole_list_bytes"] = benchmark::Counter(static_cast<double>(whole_key.size()));
}
BENCHMARK(BM_order_change_to_page_transport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrevan::bench
