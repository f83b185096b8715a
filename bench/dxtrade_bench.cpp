// DXtrade push stream figures.
//
// BM_DxtradeSplitAndDispatch: frames per second through split_frame + dispatch for a QUOTE-heavy mix like a
// busy session's (per 100 frames: 88 QUOTE, 6 TRADE, 3 ACCOUNT_METRICS, 1 ORDERS, 1 POSITIONS, 1 unknown).
//
// BM_DxtradeChunkedInstruments: one INSTRUMENTS message of several megabytes (20,000 instruments) cut into
// 1 KB WebSocket messages, reassembled and dispatched; bytes per second of the whole message.
//
// BM_DxtradeQuoteLatency/<rate>: starts the platform simulator (OSTREVAN_SIM, or the one built beside this
// program), connects, streams quotes at <rate> per second and measures, per quote, the time from the
// simulator handing the QUOTE frame to its socket to the PriceUpdate leaving the update channel (both
// clocks are CLOCK_MONOTONIC). Counters: median_us, p99_us, matched.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.hpp"
#include "credentials/memory_credential_backend.hpp"
#include "dxtrade/connect.hpp"
#include "dxtrade/platform/dispatch.hpp"
#include "dxtrade/platform/frame.hpp"
#include "dxtrade/platform/http_agent.hpp"

// Passed to posix_spawn so that the simulator inherits this process's environment.
extern char** environ;

namespace {

using namespace ostrevan;
using namespace ostrevan::dxtrade;

// Writes the length, a bar and the text. The count comes from message_length, not text.size(), so
// it follows the platform code's own way of counting.
std::string framed(const std::string& text) { return std::to_string(message_length(text)) + "|" + text; }

std::vector<std::string> frame_mix() {
  const std::string quote =
      R"({"accountId":null,"body":[{"symbol":"AAPL","bid":189.12,"ask":189.14,"markPrice":189.13,"date":1700000000123}],"type":"QUOTE"})";
  const std::string trade =
      R"({"accountId":null,"body":[{"symbol":"MSFT","last":402.5,"volume":1200,"quantity":100,"time":1700000000456,"lastDirection":1}],"type":"TRADE"})";
  const std::string metrics =
      R"({"accountId":"1001","body":{"accountId":"1001","allMetrics":{"availableFunds":98000.5,"openPl":-120.25,"equity":100120.75,"initialMargin":2000,"maintenanceMargin":1500,"netLiquidation":100120.75,"cashWithoutLoan":98000.5,"stockBuyingPower":392000,"settledFunds":98000.5,"dayClosedPl":55.5,"dayNetPl":-64.75,"dayOpenPl":-120.25}},"type":"ACCOUNT_METRICS"})";
  // Three orders, 1000 to 1002. averagePrice is the string "NaN" and the leg's symbol is null,
  // with AAPL named only under instruments, so the reader meets these forms and not just plain
  // numbers and names.
  std::string orders = R"({"accountId":"1001","body":[)";
  for (int i = 0; i < 3; ++i) {
    if (i) orders += ",";
    orders +=
        R"({"orderId":)" + std::to_string(1000 + i) + R"(,"accountId":"1001","orderChainId":"C-)" + std::to_string(i) +
        R"(","status":"WORKING","createdTime":1700000000000,"modifiedTime":1700000001000,"quantity":-100,"remainingQuantity":100,"filledQuantity":0,"type":"LIMIT","limitPrice":190.5,"averagePrice":"NaN","timeInForce":"DAY","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"instrumentId":7,"symbol":null}],"instruments":{"AAPL":{}}})";
  }
  orders += R"(],"type":"ORDERS"})";
  const std::string positions =
      R"({"accountId":"1001","body":[{"uid":"p1","accountId":"1001","positionKey":{"instrumentId":7,"positionCode":"PC1"},"quantity":200,"cost":37800,"costBasis":189,"marginRate":0.25,"time":1700000000000,"modifiedTime":1700000000000,"userLogin":"demo","takeProfit":null,"stopLoss":null}],"type":"POSITIONS"})";
  const std::string unknown =
      R"({"accountId":"1001","body":[{"uid":"p1","margin":1,"plOpen":2}],"type":"POSITION_METRICS"})";
  std::vector<std::string> frames;
  for (int i = 0; i < 100; ++i) {
    // The bounds are cumulative: 0 to 87 are quotes, 88 to 93 trades, 94 to 96 metrics. Changing
    // one kind's share moves the bounds after it.
    if (i < 88)
      frames.push_back(framed(quote));
    else if (i < 94)
      frames.push_back(framed(trade));
    else if (i < 97)
      frames.push_back(framed(metrics));
    else if (i == 97)
      frames.push_back(framed(orders));
    else if (i == 98)
      frames.push_back(framed(positions));
    else
      frames.push_back(framed(unknown));
  }
  // Index 50 moves to the front, so the frames at 88 to 99 land on 38 to 49, with quotes before
  // and after them.
  std::rotate(frames.begin(), frames.begin() + 50, frames.end());  // spread the rare kinds
  return frames;
}

void BM_DxtradeSplitAndDispatch(benchmark::State& state) {
  const auto frames = frame_mix();
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  FrameCarry carry;
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) { dispatch_message(e, updates); };
  for (auto _ : state) {
    for (const auto& f : frames) {
      // Clearing keeps the vector's capacity, so later frames reuse its memory; without it the
      // updates of earlier frames would pile up.
      updates.clear();
      (void)split_frame(f, carry, sink);
      benchmark::DoNotOptimize(updates.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DxtradeSplitAndDispatch);

std::string instruments_message(int count) {
  std::string body = R"({"accountId":null,"type":"INSTRUMENTS","body":[)";
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    const std::string n = std::to_string(i);
    body += R"({"id":)" + std::to_string(5000 + i) + R"(,"symbol":"SYM)" + n +
            R"(","description":"Reference Holdings Incorporated Class A )" + n +
            R"(","type":"STOCK","subtype":"COMMON","currency":"USD","currencyPrecision":2,"precision":2,)"
            R"("pipsSize":0.01,"quantityIncrement":1,"quantityPrecision":0,"priceIncrement":0.01,"lotSize":1,)"
            R"("multiplier":1,"open":true,"tradingHours":"09:30-16:00 America/New_York","additionalFields":)"
            R"({"VELOCITY_EASY_TO_BORROW":"true","VISION_EASY_TO_BORROW":"false"}})";
  }
  body += "]}";
  return framed(body);
}

void BM_DxtradeChunkedInstruments(benchmark::State& state) {
  const std::string message = instruments_message(20000);
  constexpr std::size_t piece = 1024;
  std::vector<BrokerUpdate> updates;
  const std::function<void(WsEnvelope &&)> sink = [&](WsEnvelope&& e) { dispatch_message(e, updates); };
  for (auto _ : state) {
    // A new carry per iteration, so that a remainder from an incomplete pass cannot spill into the
    // next.
    FrameCarry carry;
    updates.clear();
    // The string_view cuts pieces without copying, and substr shortens the last one: a message of
    // 2500 bytes would go in as 1024, 1024 and 452.
    for (std::size_t at = 0; at < message.size(); at += piece) {
      (void)split_frame(std::string_view(message).substr(at, piece), carry, sink);
    }
    const auto* batch = updates.size() == 1 ? std::get_if<update::Instruments>(&updates[0]) : nullptr;
    if (!batch || batch->instruments.size() != 20000) state.SkipWithError("the batch did not come through whole");
    benchmark::DoNotOptimize(updates.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_DxtradeChunkedInstruments)->Unit(benchmark::kMillisecond);

// ---- quote latency through the simulator ----

std::string sim_path() {
  if (const char* p = std::getenv("OSTREVAN_SIM"); p && *p) return p;
  // Found from the program's own path and not the working directory: a program at build/bench/x
  // leads to build/peers/dxtrade_sim/ostrevan-sim.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / "peers" / "dxtrade_sim" / "ostrevan-sim").string();
}

struct Sim {
  pid_t pid = -1;
  std::string base_url;
  ~Sim() {
    // The test also protects other processes: kill with pid -1 would signal every process this
    // user may signal. waitpid then reaps the child, so no zombie stays behind.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // True only once the simulator has printed a line that starts with http. If that fails after a
  // successful spawn, pid stays set and the destructor still stops the child.
  bool start() {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = sim_path();
    std::vector<std::string> args = {path, "--port", "0", "--quote-rate", "0", "--quote-date-us", "--seed", "1"};
    std::vector<char*> argv;
    // posix_spawn wants writable pointers and a null at the end. They point into args, which must
    // stay alive and unchanged until the call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      // After a failed spawn the value of pid is unspecified, so it goes back to -1 to keep the
      // destructor from signalling an unrelated process.
      pid = -1;
      ::close(out[0]);
      return false;
    }
    // The parent has closed its write end, so read returns 0 and the loop ends if the simulator
    // exits before printing a newline; otherwise it would block for good.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') base_url += c;
    ::close(out[0]);  // the simulator writes nothing more on standard output
    return base_url.rfind("http", 0) == 0;
  }
};

void BM_DxtradeQuoteLatency(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  // Declared first and so destroyed last: the simulator outlives the connection and the control
  // agent.
  Sim sim;
  if (!sim.start()) {
    state.SkipWithError(("cannot start the simulator at " + sim_path()).c_str());
    return;
  }
  auto backend = std::make_shared<MemoryCredentialBackend>();
  (void)backend->write("username", "demo");
  (void)backend->write("password", "demo");
  set_credential_backend(backend);
  Config config;
  config.broker.base_url = sim.base_url;
  ConnectOptions options;
  options.switch_wait = std::chrono::milliseconds(100);
  options.stream.second_window = std::chrono::milliseconds(300);
  auto conn = connect_dxtrade(config, options);
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  StreamHandle handle = conn->stream->start();
  HttpAgent control;

  std::unordered_map<std::int64_t, std::int64_t> received;  // quote date -> steady ns when taken out
  for (auto _ : state) {
    (void)control.request("POST", sim.base_url + "/__sim/quote-rate", {}, "{\"rate\":" + std::to_string(rate) + "}");
    // At 200 per second the 6 s window asks for about 1,200 quotes, at 2000 the 4 s window for
    // about 8,000; both fit in the 65,536 entries requested from the statistics below.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(rate >= 1000 ? 4 : 6);
    while (std::chrono::steady_clock::now() < end) {
      BrokerUpdate u;
      // The 100 ms limit lets the loop notice its end time when nothing arrives. The clock is read
      // before the update is examined, so those checks do not count as latency.
      if (handle.updates.recv_for(std::chrono::milliseconds(100), u) != RecvStatus::value) continue;
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      if (auto* p = std::get_if<update::PriceUpdate>(&u); p && p->quote.timestamp && p->quote.bid) {
        // emplace keeps the first arrival if a date comes twice.
        received.emplace(*p->quote.timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      }
    }
    (void)control.request("POST", sim.base_url + "/__sim/quote-rate", {}, "{\"rate\":0}");
  }
  auto stats = control.request("GET", sim.base_url + "/__sim/stats?limit=65536", {}, std::nullopt);
  std::vector<double> latencies_us;
  if (stats && stats->status == 200) {
    const auto j = nlohmann::json::parse(stats->body, nullptr, false);
    if (j.is_object() && j.contains("quotes")) {
      for (const auto& q : j["quotes"]) {
        const auto it = received.find(q.value("date", std::int64_t{0}));
        const auto sent = q.value("sent_ns", std::int64_t{0});
        // Nanoseconds to microseconds: sent at 5,000,000 and received at 5,180,000 gives 180.
        // Quotes that were not received, or have no send time, are left out.
        if (it != received.end() && sent > 0) latencies_us.push_back(static_cast<double>(it->second - sent) / 1000.0);
      }
    }
  }
  // The reading end of the channel is given up before the join, which blocks until the stream
  // thread ends.
  handle.updates = Receiver<BrokerUpdate>();
  handle.thread.join();
  // Needed before the figures: with no samples, size() - 1 would wrap round and the indexing would
  // read past the end.
  if (latencies_us.empty()) {
    state.SkipWithError("no quote matched");
    return;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["matched"] = static_cast<double>(latencies_us.size());
  // For an even count this is the upper of the two middle values: 8 samples give index 4. The p99
  // of 200 samples is index 198.
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
}
// One iteration, as the body itself runs for a fixed number of seconds. Real time, as this thread
// mostly waits and its CPU time would say little.
BENCHMARK(BM_DxtradeQuoteLatency)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
