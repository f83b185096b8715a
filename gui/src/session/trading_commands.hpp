#pragma once
// The six trading commands: thin steps between the page and the connected `Broker`. Each reads the few facts
// the broker needs from the shell's copy of the trading state (instrument id, whether an order closes a
// position, the position to close, the account id), asks the order gates where they apply, makes the broker call on the runtime's blocking pool and
// turns the outcome into the command's result or error text. None of them changes `ShellState`; locks are
// taken one at a time, only for short reads, and never held across a broker call.
//
// Every member blocks until the broker answered: call from a command task, never from the window's thread.

#include <optional>
#include <string>
#include <vector>

#include "app/shell_state.hpp"
#include "runtime/runtime.hpp"
#include "commands/command_types.hpp"
#include "commands/payloads.hpp"

namespace ostrevan {

struct PlaceOrderArgs {
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0;
  std::optional<double> price;
  std::string tif;
};

class TradingCommands {
 public:
  template <class T>
  using CommandResult = boost::system::result<T, CommandError>;

  // `events` receives "loss-lockout" when an order finds the lockout's state changed (none: not told).
  TradingCommands(ShellState& shell, Runtime& runtime, EventSink* events = nullptr)
      : shell_(shell), runtime_(runtime), events_(events) {}

  // The connector's confirmation text, or its error text unchanged; "Not connected"; "Task join error: ...".
  // The `safety` gates set in the settings are asked first, in this order, and their refusal text is the
  // error (the broker never sees such an order): the daily loss lockout refuses every order that does more
  // than reduce a position; the fat-finger limits refuse too large a quantity or value, except for orders
  // that only reduce a position (session/order_gates.hpp has the texts).
  CommandResult<std::string> place_order(const PlaceOrderArgs& args);

  // Closes `fraction` of the first position of `symbol` (by symbol or position code). Errors: "Not connected",
  // "No position found for <symbol>", "Position for <symbol> has zero quantity", the connector's text.
  CommandResult<std::string> close_symbol_position(const std::string& symbol, double fraction,
                                                   std::optional<double> price);

  CommandResult<std::string> close_position(const std::string& position_code, const std::string& symbol);

  // "Not connected" is checked before "No account ID available".
  CommandResult<std::string> cancel_order(const std::string& order_chain_id);

  // Local instruments first, then the broker's suggestions, then its instrument details; nothing found is a
  // null result, not an error. Fails only with "Not connected" or "Task join error: ...".
  CommandResult<std::optional<SymbolInfo>> search_symbol(const std::string& query);

  // "Subscribe failed: " + the connector's text.
  CommandResult<void> subscribe_quotes(const std::vector<std::string>& symbols);

 private:
  CommandResult<std::shared_ptr<Broker>> broker() const;

  ShellState& shell_;
  Runtime& runtime_;
  EventSink* events_;
};

}  // namespace ostrevan
