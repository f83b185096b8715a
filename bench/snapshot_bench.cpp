// Serialising the snapshot (the hot path: one snapshot per applied update), against the same snapshot built
// as a plain nlohmann DOM and dumped; applying updates; reading broker bodies.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "dxtrade/platform/json_read.hpp"
#include "model/json_write.hpp"
#include "reference_state.hpp"
#include "state/app_state.hpp"

namespace ostrevan::bench {
namespace {

using nlohmann::json;

// An empty optional becomes JSON null, so its key stays in the object instead of going missing.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The dom overloads turn one record type each into a tree. nlohmann reads such a braced list as an
// object because its entries are pairs that start with a string. Its default object sorts the
// keys, so the order written here does not show in the dumped text.
json dom(const Account& a) {
  return json{{"id", a.id},
              {"accountCode", opt(a.accountCode)},
              {"paperMoney", opt(a.paperMoney)},
              {"cashType", opt(a.cashType)},
              {"tradeAssetTypes", opt(a.tradeAssetTypes)},
              {"currency", opt(a.currency)}};
}
json dom(const AccountMetrics& m) {
  return json{{"availableFunds", opt(m.availableFunds)},
              {"openPl", opt(m.openPl)},
              {"equity", opt(m.equity)},
              {"initialMargin", opt(m.initialMargin)},
              {"maintenanceMargin", opt(m.maintenanceMargin)},
              {"netLiquidation", opt(m.netLiquidation)},
              {"cashWithoutLoan", opt(m.cashWithoutLoan)},
              {"stockBuyingPower", opt(m.stockBuyingPower)},
              {"settledFunds", opt(m.settledFunds)},
              {"dayClosedPl", opt(m.dayClosedPl)},
              {"dayNetPl", opt(m.dayNetPl)},
              {"dayOpenPl", opt(m.dayOpenPl)}};
}
// positionKey is tested before its parts are read, and the other branch is spelled json(nullptr)
// because both sides of the conditional need a common type.
json dom(const Position& p) {
  return json{{"uid", opt(p.uid)},
              {"accountId", opt(p.accountId)},
              {"positionKey", p.positionKey ? json{{"instrumentId", opt(p.positionKey->instrumentId)},
                                                   {"positionCode", opt(p.positionKey->positionCode)}}
                                            : json(nullptr)},
              {"quantity", opt(p.quantity)},
              {"cost", opt(p.cost)},
              {"costBasis", opt(p.costBasis)},
              {"openCost", opt(p.openCost)},
              {"marginRate", opt(p.marginRate)},
              {"time", opt(p.time)},
              {"modifiedTime", opt(p.modifiedTime)},
              {"userLogin", opt(p.userLogin)},
              {"takeProfit", p.takeProfit ? *p.takeProfit : json(nullptr)},
              {"stopLoss", p.stopLoss ? *p.stopLoss : json(nullptr)},
              {"symbol", opt(p.symbol)}};
}
json dom(const OrderLeg& l) {
  return json{{"instrument", opt(l.instrument)},
              {"positionEffect", opt(l.positionEffect)},
              {"price", opt(l.price)},
              {"legRatio", opt(l.legRatio)},
              {"quantity", opt(l.quantity)},
              {"filledQuantity", opt(l.filledQuantity)},
              {"remainingQuantity", opt(l.remainingQuantity)},
              {"averagePrice", opt(l.averagePrice)}};
}
json dom(const Order& o) {
  // A missing leg list stays null, while a list that is present but empty becomes []. The two
  // remain distinct in the output.
  json legs = nullptr;
  if (o.legs) {
    legs = json::array();
    for (const auto& l : *o.legs) legs.push_back(dom(l));
  }
  return json{{"account", opt(o.account)},
              {"orderId", opt(o.orderId)},
              {"orderCode", opt(o.orderCode)},
              {"version", opt(o.version)},
              {"clientOrderId", opt(o.clientOrderId)},
              {"actionCode", opt(o.actionCode)},
              {"legCount", opt(o.legCount)},
              {"type", opt(o.type)},
              {"instrument", opt(o.instrument)},
              {"status", opt(o.status)},
              {"finalStatus", opt(o.finalStatus)},
              {"side", opt(o.side)},
              {"tif", opt(o.tif)},
              {"legs", std::move(legs)},
              {"issueTime", opt(o.issueTime)},
              {"transactionTime", opt(o.transactionTime)},
              {"orderChainId", opt(o.orderChainId)},
              {"quantity", opt(o.quantity)},
              {"limitPrice", opt(o.limitPrice)},
              {"averagePrice", opt(o.averagePrice)},
              {"filledQuantity", opt(o.filledQuantity)},
              {"remainingQuantity", opt(o.remainingQuantity)},
              {"timeInForce", opt(o.timeInForce)}};
}
json dom(const Instrument& i) {
  return json{{"id", opt(i.id)},
              {"symbol", opt(i.symbol)},
              {"description", opt(i.description)},
              {"type", opt(i.type)},
              {"subtype", opt(i.subtype)},
              {"currency", opt(i.currency)},
              {"currencyPrecision", opt(i.currencyPrecision)},
              {"precision", opt(i.precision)},
              {"pipsSize", opt(i.pipsSize)},
              {"quantityIncrement", opt(i.quantityIncrement)},
              {"quantityPrecision", opt(i.quantityPrecision)},
              {"priceIncrement", opt(i.priceIncrement)},
              {"lotSize", opt(i.lotSize)},
              {"multiplier", opt(i.multiplier)},
              {"open", opt(i.open)},
              {"tradingHours", opt(i.tradingHours)},
              {"additionalFields", opt(i.additionalFields)}};
}
json dom(const PriceQuote& q) {
  return json{{"symbol", q.symbol},
              {"bid", opt(q.bid)},
              {"ask", opt(q.ask)},
              {"last", opt(q.last)},
              {"timestamp", opt(q.timestamp)}};
}
// The record overloads have to be declared above this template: argument-dependent lookup at
// instantiation searches the records' own namespace and not this one. An empty list gives [].
template <class R>
json dom_list(const std::vector<R>& v) {
  json a = json::array();
  for (const auto& r : v) a.push_back(dom(r));
  return a;
}
// The prices start as an object, so a state without prices gives {} and not null, and each quote
// is keyed by its symbol. Every record is copied into the tree before dumping, which is part of
// what the baseline costs.
json dom(const AppState& s) {
  json prices = json::object();
  for (const auto& [sym, q] : s.prices) prices[sym] = dom(q);
  return json{{"current_account", s.current_account ? dom(*s.current_account) : json(nullptr)},
              {"accounts", dom_list(s.accounts)},
              {"metrics", s.metrics ? dom(*s.metrics) : json(nullptr)},
              {"positions", dom_list(s.positions)},
              {"orders", dom_list(s.orders)},
              {"instruments", dom_list(s.instruments)},
              {"prices", std::move(prices)},
              {"connected", s.connected},
              {"status", s.status}};
}

// Built on the first call and then shared by the benchmarks of this program. It is const, so those
// that apply updates take their own copy and cannot disturb the others.
const AppState& state() {
  static const AppState s = reference_state();
  return s;
}

// Each iteration gets a new string, so growing and freeing its memory is part of the time.
void BM_snapshot_write(benchmark::State& st) {
  const auto& s = state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = to_json(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
  st.SetItemsProcessed(st.iterations());
  st.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_snapshot_write)->Unit(benchmark::kMicrosecond);

// The same, reusing the output buffer (what a caller that keeps its string gets).
void BM_snapshot_write_reused_buffer(benchmark::State& st) {
  const auto& s = state();
  std::string out;
  for (auto _ : st) {
    // clear keeps the capacity in practice, so once the first pass has grown the buffer, later
    // passes write into it again. Without it snapshot would follow snapshot in one string, and
    // out.size() below would no longer be the size of one.
    out.clear();
    write_app_state(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(out.size()) * st.iterations());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_snapshot_write_reused_buffer)->Unit(benchmark::kMicrosecond);

void BM_snapshot_nlohmann_dom_baseline(benchmark::State& st) {
  const auto& s = state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    // The timed part covers building the tree, dumping it and destroying it, as the temporary goes
    // at the end of this statement.
    auto text = dom(s).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
  st.SetItemsProcessed(st.iterations());
  st.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_snapshot_nlohmann_dom_baseline)->Unit(benchmark::kMicrosecond);

// Only the key a price update changes (the shell's per-field transport).
void BM_snapshot_prices_field(benchmark::State& st) {
  const auto& s = state();
  std::string out;
  for (auto _ : st) {
    out.clear();
    // Writes the whole map of 500 prices, although a price update names a single symbol.
    write_state_field(out, s, StateField::prices);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(out.size()) * st.iterations());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_snapshot_prices_field)->Unit(benchmark::kMicrosecond);

void BM_apply_price_update(benchmark::State& st) {
  // A private copy, since apply_update changes the state it is given.
  AppState s = state();
  int i = 0;
  for (auto _ : st) {
    // The symbols run from SYM0 to SYM499 and then round again. All have a price in the state
    // already, so this is the case of a known symbol and not a new one. Making the symbol string
    // is timed too.
    PriceQuote q{symbol_of(i++ % 500), 101.5, std::nullopt, 101.52, 1709303405999};
    benchmark::DoNotOptimize(apply_update(s, update::PriceUpdate{std::move(q)}));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_apply_price_update);

void BM_apply_orders_300(benchmark::State& st) {
  AppState s = state();
  const update::Orders u{"ACC-1001", state().orders};
  for (auto _ : st) {
    // The update is moved into apply_update, so each pass needs a fresh one; copying 300 orders
    // with the clock stopped keeps that cost out. What is left of the copy is destroyed after the
    // clock runs again.
    st.PauseTiming();
    BrokerUpdate copy = u;
    st.ResumeTiming();
    benchmark::DoNotOptimize(apply_update(s, std::move(copy)));
  }
  st.SetItemsProcessed(st.iterations() * 300);
}
BENCHMARK(BM_apply_orders_300)->Unit(benchmark::kMicrosecond);

void BM_apply_instruments_500(benchmark::State& st) {
  AppState s = state();
  const update::Instruments u{state().instruments};
  for (auto _ : st) {
    // Each of the 500 instruments carries several strings and a map of additional fields; copying
    // them with the clock running would weigh on the figure.
    st.PauseTiming();
    BrokerUpdate copy = u;
    st.ResumeTiming();
    benchmark::DoNotOptimize(apply_update(s, std::move(copy)));
  }
  st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(BM_apply_instruments_500)->Unit(benchmark::kMicrosecond);

// Makes input for the readers with the same writer the snapshot uses. The comma goes before each
// element but the first: an empty list gives [], two elements give [a,b].
template <class R>
std::string json_array_of(const std::vector<R>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_json(out, v[i]);
  }
  out += ']';
  return out;
}

void BM_read_orders_body_300(benchmark::State& st) {
  // A broker body: the written orders plus the read-only time fields the stream carries.
  auto tree = json::parse(json_array_of(state().orders));
  // Done before the loop, so this parsing and dumping is not timed. All orders get the same two
  // times.
  for (auto& o : tree) {
    o["createdTime"] = 1709303405000;
    o["modifiedTime"] = 1709303465000;
  }
  const auto text = tree.dump();
  for (auto _ : st) {
    auto r = read_orders(text);
    // A result with fewer orders counts as a failure too, so a reader that skipped entries cannot
    // pass as a fast one.
    if (!r || r->size() != 300) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
  st.SetItemsProcessed(st.iterations() * 300);
}
BENCHMARK(BM_read_orders_body_300)->Unit(benchmark::kMicrosecond);

void BM_read_instruments_body_500(benchmark::State& st) {
  // No fields are added here: the text goes from the writer straight to the reader.
  const auto text = json_array_of(state().instruments);
  for (auto _ : st) {
    auto r = read_instruments(text);
    if (!r || r->size() != 500) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
  st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(BM_read_instruments_body_500)->Unit(benchmark::kMicrosecond);

// Copying the state, as the shell does before emitting it.
void BM_state_deep_copy(benchmark::State& st) {
  for (auto _ : st) {
    // state() hands out a reference, so this line makes the copy; destroying it at the end of the
    // pass is timed as well.
    AppState copy = state();
    benchmark::DoNotOptimize(copy.orders.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_state_deep_copy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrevan::bench
