// Order journal: how many orders per second reach the disk, and what a producer pays to queue them.
#if __has_include("journal/order_journal.hpp")

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal/order_journal.hpp"

namespace ostrevan {
namespace {

namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path db() const { return path_ / "orders.db"; }

 private:
  fs::path path_;
};

// A DXtrade-like order with every column filled.
Order sample_order(std::int64_t n) {
  Order o;
  o.account = "ACC-1";
  o.orderId = std::to_string(1000000 + n);
  o.orderCode = "OC" + std::to_string(n);
  o.version = 1;
  o.type = "LIMIT";
  o.instrument = "AAPL";
  o.status = "WORKING";
  o.finalStatus = false;
  o.side = n % 2 ? "BUY" : "SELL";
  o.tif = "DAY";
  o.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPENING", 187.25, 1.0, 100.0, 0.0, 100.0, std::nullopt}};
  o.issueTime = "2024-03-01T14:30:05Z";
  o.transactionTime = "2024-03-01T14:30:05Z";
  o.orderChainId = std::to_string(2000000 + n);
  o.quantity = 100;
  o.limitPrice = 187.25;
  o.filledQuantity = 0;
  o.remainingQuantity = 100;
  o.timeInForce = "DAY";
  return o;
}

// Orders per message as the argument: 1 is the stream's usual orders update, 50 a refresh's list. The time
// runs from the first message queued until the thread has committed the last row and closed the file.
void BM_JournalThroughput(benchmark::State& state) {
  const auto per_message = static_cast<int>(state.range(0));
  constexpr int total = 20000;
  std::vector<Order> orders;
  for (int i = 0; i < total; ++i) orders.push_back(sample_order(i));
  for (auto _ : state) {
    BenchDir dir;
    const auto start = std::chrono::steady_clock::now();
    auto journal = start_order_journal(dir.db());
    if (!journal) {
      state.SkipWithError(journal.error().text.c_str());
      return;
    }
    for (int i = 0; i < total; i += per_message)
      journal->logger.log_orders("ACC-1", std::vector<Order>(orders.begin() + i, orders.begin() + i + per_message));
    journal->logger.shutdown();
    journal->finished.wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_JournalThroughput)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// What the state pump pays per orders update: the copy and the enqueue, never the disk.
void BM_JournalLogOrdersCall(benchmark::State& state) {
  BenchDir dir;
  auto journal = start_order_journal(dir.db());
  if (!journal) {
    state.SkipWithError(journal.error().text.c_str());
    return;
  }
  const std::vector<Order> update{sample_order(1)};
  for (auto _ : state) journal->logger.log_orders("ACC-1", update);
  journal->logger.shutdown();
  journal->finished.wait();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalLogOrdersCall)->Iterations(200000);  // bounded: the queue holds what the disk has not taken yet

}  // namespace
}  // namespace ostrevan

#endif
