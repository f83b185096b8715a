#pragma once
// The orders that may still change a position: per account and contract, what is working at the broker and
// what the shell has sent and the broker has not reported yet, on each side.
//
// Fed from two places: the state pump hands it every orders update (apply_orders), and the trading commands
// tell it of each order they send (begin_send) and of the broker's answer (answered). An order sent leaves
// the "in flight" count when the broker refuses it, when its first report arrives (matched by account,
// contract, side and quantity, oldest first), when a complete list of the account's open orders (a refresh's
// fetch), fetched after the broker accepted it, holds no report of it, or when the connection ends. No
// timer drops an accepted order: a push stream may lag, and a close forgotten too early lets a second close
// turn the position round.
// A reported order counts with its remaining quantity until its status is final. What it fills after it was
// first seen counts too, until the positions show it: the broker reports a fill on the order before the
// position moves on a message of its own, and a close judged in between would close the position a second
// time. A fill is absorbed as its contract's position moves in its direction (positions_arrived compares each
// list with the one before), oldest fill first; nothing forgets it on a timer, however long the positions lag.
// A fill reported after its position already moved stays counted (a close then sends less, never too much)
// until a refresh's positions, fetched after the fill was reported, show the account as it is.
//
// From that, closing cover: how much of a position the working orders on its other side already close; a
// close sizes from the rest, and an order reduces a position only for the part the rest still covers.
//
// Locks itself; every member may be called from any thread. It calls nothing outside itself, so it may be
// called with any slot lock held.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/records.hpp"

namespace ostrevan {

// A contract as far as it is known: the upper-cased symbol and, where known, the broker's instrument id
// (DXtrade instrument id, TWS conId). Two references name the same contract when the symbols are equal and
// the ids are equal or one of them is unknown: an order reported by symbol alone counts against every
// contract of that symbol, which errs on the side of closing less.
struct ContractRef {
  std::string symbol;
  std::optional<std::string> instrument_id;
  bool operator==(const ContractRef&) const = default;
};
bool same_contract(const ContractRef& a, const ContractRef& b);

// What the working and in-flight orders of one side of one contract add up to.
struct WorkingCover {
  double quantity = 0;
  std::vector<std::string> order_ids;   // reported orders, by chain id (else order id), oldest first
  std::size_t in_flight = 0;            // sent, not yet reported
  std::vector<std::string> filled_ids;  // filled, the positions not updated yet
};

// How much of an order of `side` and `quantity` reduces a position of signed size `position` when working
// closing orders already cover `cover` of it; the rest opens (or adds to) a position.
struct ReducingSplit {
  double reducing = 0;
  double opening = 0;
};
ReducingSplit split_reducing(double position, std::string_view side, double quantity, double cover);

// "Already closing 100 AAPL: order C-7 is working", "...: orders C-7, C-8 are working",
// "...: an order sent is not reported yet". `covered`: how much the cover closes (at most the position).
std::string already_closing_text(double covered, const std::string& symbol, const WorkingCover& cover);

// Whether an order's status means it will not trade any more.
bool final_order(const Order& order);

class WorkingOrders {
 public:
  using Ticket = std::uint64_t;

  // Forgets everything (a new connection reports its orders again).
  void clear();

  // An orders update of `account` (orders that name their own account count for that one). Orders without
  // a chain id and an order id are ignored. `complete`: the list is every open order of the account (a
  // refresh's fetch), so a working order of the account that it leaves out is working no more, and an
  // accepted order sent that it does not report is no longer open either.
  // `fetched_after`: for a complete list, the mark() taken before it was fetched; an order accepted after
  // that mark may be missing from the list only because the list is older, and stays.
  void apply_orders(const std::string& account, const std::vector<Order>& orders, bool complete = false,
                    std::optional<std::uint64_t> fetched_after = std::nullopt);
  // The whole positions list of `account` as it now stands (empty account: the current one). Each fill
  // counted is absorbed by the move of its contract's position in its direction since the list before.
  // `fetched_after`: the list is a refresh's, fetched after that mark(): the fills reported before the mark
  // are in it.
  void positions_arrived(const std::string& account, const std::vector<Position>& positions,
                         std::optional<std::uint64_t> fetched_after = std::nullopt);
  // A point in the sequence of answers and fills, taken before a complete list is fetched.
  std::uint64_t mark();

  // An order the shell is about to send; `side` "BUY" or "SELL".
  Ticket begin_send(const std::string& account, ContractRef contract, const std::string& side, double quantity);
  // The broker's answer to the order of `ticket`: a refusal releases it at once; an acceptance keeps it
  // until its report arrives or a complete list leaves it out. Unknown tickets (already reported) are ignored.
  void answered(Ticket ticket, bool accepted);

  // The working and in-flight orders of `side` on `contract` in `account`, `except` one in-flight ticket
  // (an order asking about itself).
  WorkingCover cover(const std::string& account, const ContractRef& contract, std::string_view side,
                     std::optional<Ticket> except = std::nullopt);

 private:
  struct Working {
    std::string account;
    ContractRef contract;
    std::string side;
    double remaining = 0;
    std::string id;
    std::uint64_t seq = 0;  // first seen, for the order of the ids
  };
  struct InFlight {
    std::string account;
    ContractRef contract;
    std::string side;
    double quantity = 0;
    std::optional<std::uint64_t> accepted;  // the answer's place in the sequence of answers
  };

  // A fill that the positions may not show yet.
  struct Unbooked {
    std::string account;
    ContractRef contract;
    std::string side;
    double quantity = 0;
    std::string id;
    std::uint64_t at = 0;  // its place in the sequence of answers and fills
  };
  // One contract's size in the last positions list of an account.
  struct Held {
    ContractRef contract;
    double quantity = 0;
  };

  std::mutex mutex_;
  std::map<std::string, Working> working_;         // by account + order key; only orders still working
  std::map<std::string, double> filled_;           // by account + order key: the fill last reported
  std::vector<Unbooked> unbooked_;                 // oldest first
  std::map<std::string, std::vector<Held>> held_;  // by account: the last positions list
  std::unordered_set<std::string> seen_;           // every order key reported so far
  std::map<std::string, std::string>
      lent_ids_;                          // by account + order key: the contract id an order sent here was sent for
  std::map<Ticket, InFlight> in_flight_;  // by ticket, oldest first
  Ticket next_ticket_ = 1;
  std::uint64_t next_seq_ = 1;
  std::uint64_t answers_ = 0;
};

}  // namespace ostrevan
