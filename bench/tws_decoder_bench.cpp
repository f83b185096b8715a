// TWS message decoding figures (goal: at least 1,000,000 typical messages per second on one core).
//
// BM_TwsDecode: decode_message on a mix like a busy session's (per 10 messages: 6 tickPrice, 3 orderStatus,
// 1 position), payloads already cut out of their frames.
// BM_TwsFramesAndDecode: the same mix as one byte stream fed through FrameBuffer in 64 KiB reads, then decoded:
// the reader thread's work per message, without the socket.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ibkr/tws/decoder.hpp"
#include "ibkr/tws/wire.hpp"

namespace {

std::string payload(const std::string& fields) {
  std::string out = fields;
  for (char& c : out) {
    if (c == '|') c = '\0';
  }
  out.push_back('\0');
  return out;
}

std::vector<std::string> typical_mix() {
  const std::string ticks[] = {"1|6|1001|1|185.50|300|1",  "1|6|1001|2|185.52|200|1", "1|6|1002|4|412.07|100|0",
                               "1|6|1003|1|251.38|1200|3", "1|6|1003|2|251.41|900|3", "1|6|1001|4|185.51|100|0"};
  const std::string statuses[] = {"3|5|PreSubmitted|0|100|0|600745656|0|0|2001||0",
                                  "3|5|Submitted|40|60|185.51|600745656|0|185.51|2001||0",
                                  "3|5|Filled|100|0|185.505|600745656|0|185.5|2001||0"};
  std::vector<std::string> out;
  for (const auto& t : ticks) out.push_back(payload(t));
  for (const auto& s : statuses) out.push_back(payload(s));
  out.push_back(payload("61|3|DU1234567|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|-500|196.77"));
  return out;
}

void BM_TwsDecode(benchmark::State& state) {
  const auto mix = typical_mix();
  std::size_t decoded = 0;
  for (auto _ : state) {
    for (const auto& p : mix) {
      auto m = ostrevan::ibkr::tws::decode_message(p);
      benchmark::DoNotOptimize(m);
      ++decoded;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
}
BENCHMARK(BM_TwsDecode);

void BM_TwsFramesAndDecode(benchmark::State& state) {
  const auto mix = typical_mix();
  std::string stream;
  std::size_t per_stream = 0;
  while (stream.size() < (1u << 20)) {
    for (const auto& p : mix) {
      std::string f(4, '\0');
      ostrevan::ibkr::tws::put_length_prefix(f, 0, p.size());
      stream += f + p;
      ++per_stream;
    }
  }
  std::size_t decoded = 0;
  for (auto _ : state) {
    ostrevan::ibkr::tws::FrameBuffer frames;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      frames.append(std::string_view(stream).substr(at, 65536));
      while (true) {
        auto next = frames.next();
        if (!next || !*next) break;
        auto m = ostrevan::ibkr::tws::decode_message(**next);
        benchmark::DoNotOptimize(m);
        ++decoded;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
  state.counters["messages_per_pass"] = static_cast<double>(per_stream);
}
BENCHMARK(BM_TwsFramesAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
