// What the order gates add to an order on the reference state (50 positions, 500 prices): the fat-finger
// rule with both limits set, the position check every gated order makes, and the daily loss lockout at order
// time with the gate on (no lockout, the day already known) and off.

#include <benchmark/benchmark.h>

#include "reference_state.hpp"
#include "session/loss_lockout.hpp"
#include "session/order_gates.hpp"

namespace ostrevan::bench {
namespace {

GatedOrder last_symbol_order(const AppState& state) {
  GatedOrder order;
  order.upper_symbol = state.positions.back().symbol.value_or("SYM0");
  order.ticket.symbol = order.upper_symbol;
  order.ticket.side = OrderSide::buy;
  order.ticket.type = OrderType::market;
  order.ticket.quantity = 100;
  return order;
}

void BM_FatFingerBothLimits(benchmark::State& bm) {
  AppState state = reference_state();
  SafetyConfig safety;
  safety.max_order_quantity = 10000;
  safety.max_order_buying_power_percent = 100;
  const GatedOrder order = last_symbol_order(state);
  for (auto _ : bm) {
    benchmark::DoNotOptimize(reduces_position(state, order));
    benchmark::DoNotOptimize(fat_finger_refusal(safety, state, order));
  }
}
BENCHMARK(BM_FatFingerBothLimits);

void BM_LossLockoutAtOrderTime(benchmark::State& bm) {
  const bool gate_on = bm.range(0) != 0;
  LossLockout lockout;
  const std::optional<std::string> account = std::string("1001");
  const std::optional<double> limit = gate_on ? std::optional<double>(5000) : std::nullopt;
  for (auto _ : bm) benchmark::DoNotOptimize(lockout.evaluate(account, -120.5, limit, nullptr));
  bm.SetLabel(gate_on ? "gate on" : "gate off");
}
BENCHMARK(BM_LossLockoutAtOrderTime)->Arg(1)->Arg(0);

}  // namespace
}  // namespace ostrevan::bench
