// Feeds arbitrary bytes to the JSON reader and every record reader, then checks what the store and the writer
// make of whatever was read: nothing may crash, and everything written must be valid JSON text. The fast
// reader must take only text the tree reader accepts, read it to the same tree, and the text readers must
// give what the tree readers give (the same records or the same error text).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "model/debug_form.hpp"
#include "dxtrade/platform/json_read.hpp"
#include "model/json_write.hpp"
#include "dxtrade/platform/simd_view.hpp"
#include "state/app_state.hpp"

namespace {

using namespace ostrevan;

void must_be_json(const std::string& text) {
  if (!nlohmann::json::accept(text)) std::abort();
}

template <class R>
void round_trip(const R& record) {
  std::string out;
  write_json(out, record);
  must_be_json(out);
}

template <class R>
std::string records_text(const ReadResult<std::vector<R>>& r) {
  if (!r) return "error: " + r.error().text;
  std::string out;
  for (const auto& e : *r) {
    if constexpr (std::is_same_v<R, DxTradeAccount>) {
      write_json(out, to_account(e));
      out += compact_json(e.id);
    } else {
      out += debug_string_of(e);
    }
  }
  return out;
}

template <class R, class TextReader, class TreeReader>
void same_both_ways(std::string_view text, const ReadResult<AnyJson>& tree, TextReader from_text,
                    TreeReader from_tree) {
  const std::string a = records_text<R>(from_text(text));
  const std::string b = tree ? records_text<R>(from_tree(*tree)) : "error: " + tree.error().text;
  if (a != b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json(text);
  if (const auto fast = fast_parse(text)) {
    if (!tree || SimdView(fast->root).tree() != *tree) std::abort();
  }
  same_both_ways<Order>(
      text, tree, [](std::string_view t) { return read_orders(t); }, [](const AnyJson& j) { return read_orders(j); });
  same_both_ways<Instrument>(
      text, tree, [](std::string_view t) { return read_instruments(t); },
      [](const AnyJson& j) { return read_instruments(j); });
  same_both_ways<Position>(
      text, tree, [](std::string_view t) { return read_positions(t); },
      [](const AnyJson& j) { return read_positions(j); });
  same_both_ways<DxTradeAccount>(
      text, tree, [](std::string_view t) { return read_dxtrade_accounts(t); },
      [](const AnyJson& j) { return read_dxtrade_accounts(j); });
  if (!tree) return 0;
  const AnyJson& j = *tree;
  must_be_json(compact_json(j));

  AppState state;
  if (auto r = read_order(j)) {
    fill_order_times(*r);
    round_trip(*r);
  }
  if (auto r = read_position(j)) round_trip(*r);
  if (auto r = read_instrument(j)) round_trip(*r);
  if (auto r = read_account_metrics(j)) {
    round_trip(*r);
    apply_update(state, update::AccountMetrics{"A", *r});
  }
  if (auto r = read_dxtrade_account(j)) round_trip(to_account(*r));
  if (auto r = read_dxtrade_accounts(j)) {
    update::Accounts u;
    for (const auto& a : *r) u.available_accounts.push_back(to_account(a));
    if (!u.available_accounts.empty()) u.current_account = u.available_accounts.front();
    apply_update(state, std::move(u));
  }
  if (auto r = read_instruments(j)) apply_update(state, update::Instruments{std::move(*r)});
  if (auto r = read_positions(j)) apply_update(state, update::Positions{"", std::move(*r)});
  if (auto r = read_orders(j)) {
    for (auto& o : *r) fill_order_times(o);
    BrokerUpdate u = update::Orders{"", std::move(*r)};
    (void)debug_string(u, 200);
    apply_update(state, std::move(u));
  }
  must_be_json(to_json(state));
  return 0;
}
