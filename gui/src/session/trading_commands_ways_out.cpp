// The ways out: cancel every working order (of the account, or of one symbol) and close every position. Each
// is made of the single commands, cancel_order and close_symbol_position, so it meets exactly their checks.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "broker/outbound_pacer.hpp"
#include "model/json_write.hpp"
#include "session/session_text.hpp"
#include "session/trading_commands.hpp"
#include "session/trading_rules.hpp"
#include "session/working_orders.hpp"
#include "state/app_state.hpp"

namespace ostrevan {
namespace {

std::string order_key(const Order& o) {
  if (o.orderChainId && !o.orderChainId->empty()) return *o.orderChainId;
  return o.orderId.value_or(std::string{});
}

// Whether an order trades `upper`: its instrument or its own local symbol, upper-cased.
bool order_of_symbol(const Order& o, const std::string& upper) {
  if (o.instrument && unicode_upper(*o.instrument) == upper) return true;
  return o.localSymbol && unicode_upper(*o.localSymbol) == upper;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// "C-7 AAPL: <text>; C-8 MSFT: <text>"
std::string items_text(const std::vector<WayOutItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    out += item.id;
    if (!item.symbol.empty() && item.symbol != item.id) out += ' ' + item.symbol;
    out += ": " + item.text;
  }
  return out;
}

void write_items(std::string& out, const char* key, const std::vector<WayOutItem>& items, const char* text_key) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    write_json_string(out, items[i].id);
    out += ",\"symbol\":";
    write_json_string(out, items[i].symbol);
    if (text_key != nullptr) {
      out += ",\"";
      out += text_key;
      out += "\":";
      write_json_string(out, items[i].text);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string to_json_text(const WayOutResult& r) {
  std::string out = "{\"text\":";
  write_json_string(out, r.text);
  write_items(out, "sent", r.sent, nullptr);
  write_items(out, "skipped", r.skipped, "reason");
  write_items(out, "failed", r.failed, "error");
  out += '}';
  return out;
}

TradingCommands::CommandResult<WayOutResult> TradingCommands::cancel_all() { return cancel_working(std::string{}); }

TradingCommands::CommandResult<WayOutResult> TradingCommands::cancel_symbol(const std::string& symbol) {
  const std::string upper = unicode_upper(symbol);
  if (upper.find_first_not_of(" \t") == std::string::npos)
    return CommandError{"Order refused: a symbol is needed to cancel its orders"};
  return cancel_working(upper);
}

TradingCommands::CommandResult<WayOutResult> TradingCommands::cancel_working(const std::string& upper_symbol) {
  // The same order of checks as cancel_order, before anything is read.
  auto b = broker();
  if (!b) return b.error();
  std::vector<WayOutItem> targets;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"No account ID available"};
    const AppState& s = **state;
    const std::optional<std::string> account = current_account_id(s);
    if (!account) return CommandError{"No account ID available"};
    // The session's orders as last reported (what the orders table lists), the latest list over them: on TWS
    // an orders update carries only the orders it changed.
    std::vector<const Order*> latest;
    std::unordered_map<std::string, std::size_t> at;
    auto take = [&](const Order& o, bool needs_account) {
      if (needs_account ? !(o.account && *o.account == *account)
                        : (o.account && !o.account->empty() && *o.account != *account))
        return;
      std::string key = order_key(o);
      if (key.empty()) return;
      const auto [it, added] = at.try_emplace(std::move(key), latest.size());
      if (added)
        latest.push_back(&o);
      else
        latest[it->second] = &o;
    };
    for (const Order& o : s.session_orders) take(o, true);
    for (const Order& o : s.orders) take(o, false);
    for (const Order* o : latest) {
      if (final_order(*o)) continue;
      if (!upper_symbol.empty() && !order_of_symbol(*o, upper_symbol)) continue;
      targets.push_back(WayOutItem{order_key(*o), o->instrument.value_or(std::string{}), {}});
    }
  }
  WayOutResult result;
  // Orders still waiting in the outbound queue come out of it first: none of them may leave for the broker
  // after the trader asked for the orders to stop, nor while the cancels below go one by one.
  std::size_t withdrawn = 0;
  if (const std::shared_ptr<OutboundPacer> outbound = shell_.outbound.get()) {
    for (const QueuedOrder& q : outbound->view().orders) {
      if (!upper_symbol.empty() && unicode_upper(q.order.symbol) != upper_symbol) continue;
      // False when it left meanwhile: it is then the broker's, and listed with the orders once reported.
      if (!outbound->cancel(q.id)) continue;
      result.sent.push_back(WayOutItem{q.id, q.order.symbol, {}});
      ++withdrawn;
    }
  }
  const std::string which = upper_symbol.empty() ? "" : upper_symbol + " ";
  const std::string queue_text =
      withdrawn == 0 ? "" : count_text(withdrawn, "queued order", "queued orders") + " taken out of the outbound queue";
  if (targets.empty()) {
    result.text = withdrawn == 0 ? "No working " + which + "orders to cancel" : queue_text;
    return result;
  }
  for (auto& item : targets) {
    auto r = cancel_order(item.id);
    if (r) {
      result.sent.push_back(std::move(item));
    } else {
      item.text = r.error().text;
      result.failed.push_back(std::move(item));
    }
  }
  const std::size_t cancelled = result.sent.size() - withdrawn;
  if (result.failed.empty()) {
    result.text = "Cancel sent for " + count_text(cancelled, "order", "orders");
  } else {
    result.text =
        "Cancel sent for " + std::to_string(cancelled) + " of " + count_text(targets.size(), "order", "orders");
  }
  if (withdrawn != 0) result.text += "; " + queue_text;
  if (!result.failed.empty()) result.text += "; failed: " + items_text(result.failed);
  return result;
}

TradingCommands::CommandResult<WayOutResult> TradingCommands::flatten_all() {
  auto b = broker();
  if (!b) return b.error();
  std::vector<WayOutItem> targets;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"Not connected"};
    const AppState& s = **state;
    if (!current_account_id(s)) return CommandError{"No account ID available"};
    std::unordered_set<std::string> seen;
    for (const Position& p : s.positions) {
      if (p.quantity.value_or(0.0) == 0) continue;
      const std::string symbol = p.symbol.value_or(std::string{});
      // The position code names this very contract; a position without one is named by its symbol.
      std::string name = p.positionKey && p.positionKey->positionCode && !p.positionKey->positionCode->empty()
                             ? *p.positionKey->positionCode
                             : symbol;
      if (name.empty() || !seen.insert(name).second) continue;
      std::string label = listed_under_name(p).value_or(symbol);
      targets.push_back(WayOutItem{std::move(name), std::move(label), {}});
    }
  }
  WayOutResult result;
  if (targets.empty()) {
    result.text = "No positions to close";
    return result;
  }
  for (auto& item : targets) {
    bool covered = false;
    auto r = close_symbol(item.id, 1.0, std::nullopt, &covered);
    if (r) {
      result.sent.push_back(std::move(item));
    } else {
      item.text = r.error().text;
      (covered ? result.skipped : result.failed).push_back(std::move(item));
    }
  }
  std::string text = "Close sent for " + (result.failed.empty() && result.skipped.empty()
                                              ? count_text(result.sent.size(), "position", "positions")
                                              : std::to_string(result.sent.size()) + " of " +
                                                    count_text(targets.size(), "position", "positions"));
  if (!result.skipped.empty()) {
    std::string names;
    for (const auto& item : result.skipped)
      names += (names.empty() ? "" : ", ") + (item.symbol.empty() ? item.id : item.symbol);
    text += "; already closing: " + names;
  }
  if (!result.failed.empty()) text += "; failed: " + items_text(result.failed);
  result.text = std::move(text);
  return result;
}

}  // namespace ostrevan
