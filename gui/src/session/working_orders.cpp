#include "session/working_orders.hpp"

#include <algorithm>
#include <cmath>

#include "session/order_gates.hpp"
#include "session/session_text.hpp"

namespace ostrevan {
namespace {

// Quantities are counts that arrive as binary floats: anything this close to zero is nothing left.
constexpr double kQuantityEpsilon = 1e-9;

// The result is half of the key in both `working_` and `seen_`. Reports that share a chain id
// update one entry, whatever their order ids.
std::optional<std::string> order_key(const Order& order) {
  if (order.orderChainId) return order.orderChainId;
  return order.orderId;
}

std::optional<std::string> order_side(const Order& order) {
  if (order.side == "BUY" || order.side == "SELL") return order.side;
  // Without a usable side text the sign of the quantity decides: -50 is a sell.
  if (order.quantity && *order.quantity != 0) return *order.quantity > 0 ? "BUY" : "SELL";
  return std::nullopt;
}

std::string order_symbol(const Order& order) {
  if (order.instrument) return unicode_upper(*order.instrument);
  if (order.legs) {
    for (const auto& leg : *order.legs) {
      if (leg.instrument) return unicode_upper(*leg.instrument);
    }
  }
  return {};
}

// What is left to trade: the broker's remaining quantity, else the order's size less what filled.
double remaining_of(const Order& order) {
  if (order.remainingQuantity && std::isfinite(*order.remainingQuantity)) return std::fabs(*order.remainingQuantity);
  if (!order.quantity || !std::isfinite(*order.quantity)) return 0;
  const double filled =
      order.filledQuantity && std::isfinite(*order.filledQuantity) ? std::fabs(*order.filledQuantity) : 0;
  return std::max(0.0, std::fabs(*order.quantity) - filled);
}

}  // namespace

bool same_contract(const ContractRef& a, const ContractRef& b) {
  if (a.symbol != b.symbol) return false;
  // An unknown id matches every id, so this is not transitive: a symbol-only reference equals two
  // contracts that do not equal each other. Don't use it to group or key contracts.
  return !a.instrument_id || !b.instrument_id || *a.instrument_id == *b.instrument_id;
}

ReducingSplit split_reducing(double position, std::string_view side, double quantity, double cover) {
  const bool other_side = (position > 0 && side == "SELL") || (position < 0 && side == "BUY");
  // Written as a negated test so that a NaN quantity also ends here, and comes out as 0 and 0.
  if (!other_side || !(quantity > 0)) return {0, std::max(0.0, quantity)};
  // Long 100 with 40 already covered leaves 60, so a sell of 80 splits into 60 reducing and 20
  // opening.
  const double left = std::max(0.0, std::fabs(position) - std::max(0.0, cover));
  const double reducing = std::min(quantity, left);
  const double opening = quantity - reducing;
  return {reducing, opening > kQuantityEpsilon ? opening : 0};
}

std::string already_closing_text(double covered, const std::string& symbol, const WorkingCover& cover) {
  std::string text = "Already closing " + quantity_text(covered) + " " + symbol + ": ";
  const auto& ids = cover.order_ids;
  if (ids.size() == 1) {
    text += "order " + ids[0] + " is working";
  } else if (ids.size() > 1) {
    text += "orders ";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i > 0 ? ", " : "") + ids[i];
    text += " are working";
  }
  if (cover.in_flight > 0) {
    if (!ids.empty()) text += ", and ";
    text += cover.in_flight == 1 ? "an order sent is not reported yet"
                                 : std::to_string(cover.in_flight) + " orders sent are not reported yet";
  }
  if (!cover.filled_ids.empty()) {
    if (!ids.empty() || cover.in_flight > 0) text += ", and ";
    const auto& f = cover.filled_ids;
    std::string names;
    for (std::size_t i = 0; i < f.size(); ++i) names += (i > 0 ? ", " : "") + f[i];
    text += (f.size() == 1 ? "order " : "orders ") + names +
            " filled and the position is not updated yet (connect again if the positions already show it)";
  }
  return text;
}

bool final_order(const Order& order) {
  if (order.finalStatus && *order.finalStatus) return true;
  if (!order.status) return false;
  static const char* const final_statuses[] = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  const std::string status = unicode_upper(*order.status);
  return std::any_of(std::begin(final_statuses), std::end(final_statuses), [&](const char* s) { return status == s; });
}

void WorkingOrders::clear() {
  std::lock_guard lock(mutex_);
  working_.clear();
  seen_.clear();
  lent_ids_.clear();
  in_flight_.clear();
  filled_.clear();
  unbooked_.clear();
  held_.clear();
}

void WorkingOrders::positions_arrived(const std::string& account, const std::vector<Position>& positions,
                                      std::optional<std::uint64_t> fetched_after) {
  std::lock_guard lock(mutex_);
  std::vector<Held> now;
  for (const auto& p : positions) {
    if (!p.quantity || !std::isfinite(*p.quantity)) continue;
    now.push_back(Held{ContractRef{p.symbol ? unicode_upper(*p.symbol) : std::string{},
                                   p.positionKey ? p.positionKey->instrumentId : std::nullopt},
                       *p.quantity});
  }
  auto size_in = [](const std::vector<Held>& list, const ContractRef& contract) {
    double q = 0;
    for (const Held& h : list) {
      if (same_contract(h.contract, contract)) q += h.quantity;
    }
    return q;
  };
  // A list that names no account is the current account's, whichever that is.
  auto mine = [&](const Unbooked& u) { return account.empty() || u.account == account; };
  if (fetched_after) {
    std::erase_if(unbooked_, [&](const Unbooked& u) { return mine(u) && u.at <= *fetched_after; });
  }
  const auto before = held_.find(account);
  if (before != held_.end()) {
    // How far each contract's position moved, spent on its fills oldest first: a move the fills of one side
    // explain is theirs, whatever else the list says.
    struct Moved {
      ContractRef contract;
      std::string side;
      double left = 0;  // what is still to spend of the move in that side's direction
    };
    std::vector<Moved> moved;
    for (Unbooked& u : unbooked_) {
      if (!mine(u)) continue;
      // One move per contract and side, whichever fills name its id: a move is never spent twice.
      auto it = std::find_if(moved.begin(), moved.end(),
                             [&](const Moved& m) { return same_contract(m.contract, u.contract) && m.side == u.side; });
      if (it == moved.end()) {
        const double delta = size_in(now, u.contract) - size_in(before->second, u.contract);
        moved.push_back(Moved{u.contract, u.side, std::max(0.0, u.side == "BUY" ? delta : -delta)});
        it = std::prev(moved.end());
      }
      const double spent = std::min(it->left, u.quantity);
      u.quantity -= spent;
      it->left -= spent;
    }
    std::erase_if(unbooked_, [](const Unbooked& u) { return u.quantity <= kQuantityEpsilon; });
  }
  held_[account] = std::move(now);
}

std::uint64_t WorkingOrders::mark() {
  std::lock_guard lock(mutex_);
  return answers_;
}

void WorkingOrders::apply_orders(const std::string& account, const std::vector<Order>& orders, bool complete,
                                 std::optional<std::uint64_t> fetched_after) {
  std::lock_guard lock(mutex_);
  // The accepted orders of the account still waiting for their report: a complete list that does not
  // report them (no first report of theirs in it) says they are no longer open.
  std::unordered_set<Ticket> unreported;
  if (complete) {
    for (const auto& [ticket, f] : in_flight_) {
      if (f.accepted && f.account == account && (!fetched_after || *f.accepted <= *fetched_after)) {
        unreported.insert(ticket);
      }
    }
    std::unordered_set<std::string> listed;
    for (const auto& order : orders) {
      if (const auto id = order_key(order)) listed.insert((order.account ? *order.account : account) + '\x01' + *id);
    }
    std::erase_if(working_,
                  [&](const auto& entry) { return entry.second.account == account && !listed.contains(entry.first); });
  }
  for (const auto& order : orders) {
    const auto id = order_key(order);
    if (!id) continue;
    const std::string owner = order.account ? *order.account : account;
    const std::string key = owner + '\x01' + *id;
    const auto side = order_side(order);
    // The order's own contract where the broker names it (a TWS order carries its conId); else by symbol.
    ContractRef contract{order_symbol(order), order.instrumentId};

    const double filled =
        order.filledQuantity && std::isfinite(*order.filledQuantity) ? std::fabs(*order.filledQuantity) : 0;
    // Every later report of an order sent here keeps the contract it was sent for, so its fills count on it.
    if (!contract.instrument_id) {
      if (const auto lent = lent_ids_.find(key); lent != lent_ids_.end()) contract.instrument_id = lent->second;
    }
    if (side && seen_.insert(key).second) {
      // The first report of an order: what it filled before is in the positions already, unless it is an
      // order sent here, whose fills are all news to them. The oldest order sent that it can be lends it
      // its contract and stops counting as in flight.
      double booked = filled;
      const double size = order.quantity ? std::fabs(*order.quantity) : remaining_of(order);
      for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
        const InFlight& f = it->second;
        if (f.account != owner || f.side != *side || !same_contract(f.contract, contract)) continue;
        if (std::fabs(f.quantity - size) > kQuantityEpsilon * std::max(1.0, size)) continue;
        if (!contract.instrument_id && f.contract.instrument_id) {
          contract.instrument_id = f.contract.instrument_id;
          lent_ids_[key] = *f.contract.instrument_id;
        }
        unreported.erase(it->first);
        in_flight_.erase(it);
        booked = 0;
        break;
      }
      filled_.try_emplace(key, booked);
    }
    // A new fill counts until the positions show it.
    if (const auto known = filled_.find(key); known != filled_.end() && side) {
      if (filled > known->second + kQuantityEpsilon) {
        unbooked_.push_back(Unbooked{owner, contract, *side, filled - known->second, *id, ++answers_});
      }
      known->second = std::max(known->second, filled);
    }

    const double remaining = remaining_of(order);
    if (!side || final_order(order) || remaining <= kQuantityEpsilon) {
      working_.erase(key);
      continue;
    }
    auto [it, inserted] = working_.try_emplace(key);
    Working& w = it->second;
    if (inserted) {
      w.seq = next_seq_++;
      w.account = owner;
      w.contract = std::move(contract);
    } else if (w.contract.symbol != contract.symbol ||
               (contract.instrument_id && w.contract.instrument_id != contract.instrument_id)) {
      w.contract = std::move(contract);
    }
    w.side = *side;
    w.remaining = remaining;
    w.id = *id;
  }
  for (const Ticket ticket : unreported) in_flight_.erase(ticket);
}

// Call before the order goes out: a report that came before the ticket would find nothing to
// match, and the ticket would then count on top of the working order.
WorkingOrders::Ticket WorkingOrders::begin_send(const std::string& account, ContractRef contract,
                                                const std::string& side, double quantity) {
  std::lock_guard lock(mutex_);
  const Ticket ticket = next_ticket_++;
  in_flight_.emplace(ticket, InFlight{account, std::move(contract), side, std::fabs(quantity), std::nullopt});
  return ticket;
}

void WorkingOrders::answered(Ticket ticket, bool accepted) {
  std::lock_guard lock(mutex_);
  const auto it = in_flight_.find(ticket);
  // The report may overtake the answer and have removed the ticket already.
  if (it == in_flight_.end()) return;
  if (!accepted) {
    in_flight_.erase(it);
    return;
  }
  // Numbering starts at 1, so a mark of 0 lies before every acceptance.
  it->second.accepted = ++answers_;
}

WorkingCover WorkingOrders::cover(const std::string& account, const ContractRef& contract, std::string_view side,
                                  std::optional<Ticket> except) {
  std::lock_guard lock(mutex_);
  WorkingCover out;
  for (const Unbooked& u : unbooked_) {
    if (u.account != account || u.side != side || !same_contract(u.contract, contract)) continue;
    out.quantity += u.quantity;
    if (std::find(out.filled_ids.begin(), out.filled_ids.end(), u.id) == out.filled_ids.end())
      out.filled_ids.push_back(u.id);
  }
  std::vector<const Working*> found;
  for (const auto& [key, w] : working_) {
    if (w.account == account && w.side == side && same_contract(w.contract, contract)) found.push_back(&w);
  }
  std::sort(found.begin(), found.end(), [](const Working* a, const Working* b) { return a->seq < b->seq; });
  for (const Working* w : found) {
    out.quantity += w->remaining;
    out.order_ids.push_back(w->id);
  }
  for (const auto& [ticket, f] : in_flight_) {
    if (except && ticket == *except) continue;
    if (f.account == account && f.side == side && same_contract(f.contract, contract)) {
      out.quantity += f.quantity;
      ++out.in_flight;
    }
  }
  return out;
}

}  // namespace ostrevan
