// Outbound pacer: what a request pays to pass the pacer when nothing waits (the everyday case of an order),
// against calling the send directly.
#include <benchmark/benchmark.h>

#include <chrono>

#include "broker/outbound_pacer.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

// The send itself, without a pacer: the baseline.
void BM_SendDirect(benchmark::State& state) {
  int sent = 0;
  std::function<void()> send = [&sent] { ++sent; };
  for (auto _ : state) {
    send();
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_SendDirect);

// A non-blocking send through the pacer (every TWS message but orders): a request every 30 ms of pacer time,
// so the window always has room.
void BM_PacerSubmitLeavesAtOnce(benchmark::State& state) {
  OutboundPacer pacer(PaceRule{45, 1s, 0});
  int sent = 0;
  auto now = OutboundPacer::Clock::now();
  for (auto _ : state) {
    OutboundPacer::Request r;
    r.lane = OutboundLane::trading;
    r.release = [&sent] { ++sent; };
    pacer.submit(std::move(r), now);
    now += 30ms;
    benchmark::DoNotOptimize(sent);
  }
  if (pacer.view().queued != 0) state.SkipWithError("a request waited");
}
BENCHMARK(BM_PacerSubmitLeavesAtOnce);

// The blocking turn an order takes (TWS orders, every DXtrade trading request), with its queue entry, on the
// real clock; the limit is out of reach (a window of 1 ms keeps its record short) so nothing ever waits.
void BM_PacerWaitTurnAtOnce(benchmark::State& state) {
  OutboundPacer pacer(PaceRule{1'000'000'000, 1ms, 0});
  pacer.start();
  OrderTicket order;
  order.symbol = "AAPL";
  order.type = OrderType::limit;
  order.quantity = 100;
  order.price = 187.5;
  for (auto _ : state) {
    auto refused = pacer.wait_turn(OutboundLane::trading, QueuedOrder{{}, order});
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_PacerWaitTurnAtOnce);

}  // namespace
}  // namespace ostrevan
