#pragma once
// The six trading commands: thin steps between the page and the connected `Broker`. Each reads the few facts
// the broker needs from the shell's copy of the trading state (instrument id, whether an order closes a
// position, the position to close, the account id), asks the order gates where they apply, makes the broker call on the runtime's blocking pool and
// turns the outcome into the command's result or error text. None of them changes `ShellState`; locks are
// taken one at a time, only for short reads, and never held across a broker call.
//
// Every member blocks until the broker answered: call from a command task, never from the window's thread.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "session/shell_state.hpp"
#include "runtime/runtime.hpp"
#include "commands/command_types.hpp"
#include "commands/payloads.hpp"
#include "session/order_validation.hpp"

namespace ostrevan {

// What a way out (cancel_all, cancel_symbol, flatten_all) did, order by order or position by position: `id` is
// the order's chain id (else its order id) or the position's code (else its symbol).
struct WayOutItem {
  std::string id;
  std::string symbol;
  std::string text;  // the broker's text of a failure, or why an item was left alone
};
struct WayOutResult {
  std::string text;                 // one line for the order bar, the same for every caller
  std::vector<WayOutItem> sent;     // cancels the broker took, closes it accepted, orders taken out of the
                                    // outbound queue before they left (by their queue id)
  std::vector<WayOutItem> skipped;  // positions already being closed in full
  std::vector<WayOutItem> failed;   // refused by the broker or the shell, with the text
};
// {"text", "sent": [{"id","symbol"}], "skipped": [{"id","symbol","reason"}], "failed": [{"id","symbol","error"}]}
std::string to_json_text(const WayOutResult& r);

class TradingCommands {
 public:
  template <class T>
  using CommandResult = boost::system::result<T, CommandError>;

  // `events` receives "loss-lockout" when an order finds the lockout's state changed (none: not told).
  TradingCommands(ShellState& shell, Runtime& runtime, EventSink* events = nullptr)
      : shell_(shell), runtime_(runtime), events_(events) {}

  // The connector's confirmation text, or its error text unchanged; "Not connected"; "Task join error: ...".
  // First the door (session/order_validation.hpp): side, order type and time in force the broker takes, a
  // quantity above 0 on the instrument's lot, a LIMIT price above 0 on its tick, a symbol the broker knows
  // (the state's instruments, else one look-up through the broker, kept for the connection); a price sent
  // with a MARKET order is dropped. Then the `safety` gates set in the settings, and their refusal text is
  // the error (the broker never sees such an order): the daily loss lockout refuses every order that does
  // more than reduce a position; the fat-finger limits and the price deviation refuse, except for orders
  // that only reduce a position (session/order_gates.hpp has the texts); the quote age refuses every priced
  // order whose quote is not live (session/quote_clock.hpp).
  // `key_press_ms`: when the trader pressed the key (or clicked) that sent it, as the page says (epoch
  // milliseconds); a record of the order's latency (session/order_latency.hpp), nothing more.
  CommandResult<std::string> place_order(const PlaceOrderArgs& args, std::optional<double> key_press_ms = std::nullopt);

  // Closes `fraction` of the first position of `symbol` (by symbol or position code). The fraction must be
  // above 0 and a price, where given, above 0; the size is brought onto the lot of the position's own contract
  // and the price onto its tick (half up). A priced close needs a live quote when the quote-age gate is on; a
  // contract listed under another's symbol (an option under its underlying) is priced and checked only from a
  // quote of its own (under its local symbol): without one a priced close is refused, a market close goes. Errors:
  // "Not connected", "No position found for <symbol>", "Position for <symbol> has zero quantity", the
  // connector's text.
  CommandResult<std::string> close_symbol_position(const std::string& symbol, double fraction,
                                                   std::optional<double> price,
                                                   std::optional<double> key_press_ms = std::nullopt);

  // Both texts must be non-empty.
  CommandResult<std::string> close_position(const std::string& position_code, const std::string& symbol);

  // "Not connected" is checked before "No account ID available".
  CommandResult<std::string> cancel_order(const std::string& order_chain_id);

  // Local instruments first, then the broker's suggestions, then its instrument details; nothing found is a
  // null result, not an error. Fails only with "Not connected" or "Task join error: ...".
  CommandResult<std::optional<SymbolInfo>> search_symbol(const std::string& query);

  // "Subscribe failed: " + the connector's text.
  CommandResult<void> subscribe_quotes(const std::vector<std::string>& symbols);

  // Ways out. Each asks the broker once per order or position, one after the other, and says what became of
  // each; one failure stops nothing. "Not connected" and "No account ID available" as cancel_order.
  //
  // cancel_all: every working order of the current account (the session's orders as last reported, the latest
  // orders list over them; orders not in a final status, each by its chain id, else its order id), through
  // cancel_order; first, the orders still waiting in the outbound queue are taken out of it, so none leaves.
  CommandResult<WayOutResult> cancel_all();
  // cancel_symbol: the same for the orders of one symbol (compared upper-cased with the order's instrument
  // and local symbol). An empty symbol is refused.
  CommandResult<WayOutResult> cancel_symbol(const std::string& symbol);
  // flatten_all: closes every position of the current account with a quantity, each named by its position
  // code, at market, through close_symbol_position: the same checks as any close (the working orders that
  // already close a position are counted, so a position being closed is not closed twice; the gates let
  // closes through). A position whose working closes already cover it is skipped, not failed.
  CommandResult<WayOutResult> flatten_all();

 private:
  CommandResult<std::shared_ptr<Broker>> broker() const;
  // close_symbol_position; `already_closing` is set when it was refused because working closes cover the position.
  CommandResult<std::string> close_symbol(const std::string& symbol, double fraction, std::optional<double> price,
                                          bool* already_closing, std::optional<double> key_press_ms = std::nullopt);
  // The cancels of cancel_all / cancel_symbol: `symbol` empty for every order.
  CommandResult<WayOutResult> cancel_working(const std::string& upper_symbol);
  std::optional<std::string> lookup_instrument_id(const std::string& upper);
  // The instrument of `upper` looked up through the broker (kept per connection); nothing when the broker
  // does not know the symbol.
  CommandResult<std::optional<Instrument>> known_instrument(const std::shared_ptr<Broker>& b, const std::string& upper);
  // The same for one contract of the symbol (the one `instrument_id` names; Broker::get_contract_info).
  CommandResult<std::optional<Instrument>> known_contract(const std::shared_ptr<Broker>& b, const std::string& upper,
                                                          const std::optional<std::string>& instrument_id);

  ShellState& shell_;
  Runtime& runtime_;
  EventSink* events_;
  std::mutex looked_up_mutex_;
  std::weak_ptr<Broker> looked_up_for_;  // the connection the instruments below were looked up on
  std::unordered_map<std::string, Instrument> looked_up_;
};

}  // namespace ostrevan
