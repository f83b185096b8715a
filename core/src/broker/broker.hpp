#pragma once
// The contract between the shell and the connectors.
//
// Every operation blocks the calling thread until the broker answers. The shell calls them only on worker
// threads, possibly several at once on one Broker and while the connector's own threads run; each
// connector serialises what it must. Operations never touch the shell's AppState: changes reach it as
// BrokerUpdate messages through the stream, or through the lists get_positions/get_orders return when the
// connector fetches them (fetches_positions_and_orders).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_error.hpp"
#include "broker/outbound_pacer.hpp"
#include "model/order_ticket.hpp"
#include "model/records.hpp"
#include "state/broker_update.hpp"
#include "util/channel.hpp"

namespace ostrevan {

struct Config;

// One search result; each field absent when the broker's source record lacks it.
struct SymbolMatch {
  std::optional<std::string> instrument_id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  bool operator==(const SymbolMatch&) const = default;
};

class Broker {
 public:
  virtual ~Broker() = default;

  // 1. Sends the order the door made; returns the confirmation text.
  virtual BrokerResult<std::string> place_order(const OrderTicket& order) = 0;
  // 2.
  virtual BrokerResult<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) = 0;
  // 3.
  virtual BrokerResult<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
  // 4. `text` is already upper-cased by the shell.
  virtual BrokerResult<std::vector<SymbolMatch>> search_symbols(const std::string& text) = 0;
  // 5.
  virtual BrokerResult<Instrument> get_instrument_info(const std::string& symbol) = 0;
  // 6.
  virtual BrokerResult<void> switch_account(const std::string& account_id) = 0;
  // 7.
  virtual BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  // 8.
  virtual BrokerResult<std::vector<Position>> get_positions() = 0;
  // 9.
  virtual BrokerResult<std::vector<Order>> get_orders() = 0;
  // 10. "dxtrade" or "ibkr".
  virtual std::string broker_name() const = 0;
  // 11. Milliseconds since 1970-01-01 UTC.
  virtual BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  // 12. Cannot fail.
  virtual void disconnect() noexcept = 0;

  // The instrument of one contract of `symbol`: the one `instrument_id` names, where a broker lists several
  // contracts under one symbol (TWS: a stock and its options, by conId); the symbol's own instrument
  // otherwise (the default). Blocks for the broker's answer; any thread.
  virtual BrokerResult<Instrument> get_contract_info(const std::string& symbol,
                                                     const std::optional<std::string>& instrument_id) {
    (void)instrument_id;
    return get_instrument_info(symbol);
  }

  // Whether get_positions and get_orders fetch the account's lists from the broker. A connector that learns
  // them only from its update stream answers false: its two fetches return nothing useful, and the shell's
  // refresh then neither calls them nor replaces the lists the stream delivered (an empty list applied there
  // would wipe the positions that decide whether an order opens or closes). A connector that asks its broker
  // (a socket request answered with the current lists) answers true. Never blocks; any thread.
  virtual bool fetches_positions_and_orders() const { return true; }
};

// What a started stream hands over: the receiving end of the update channel and the connector's first
// thread (never joined by the shell; detached when the pump ends).
struct StreamHandle {
  Receiver<BrokerUpdate> updates;
  std::thread thread;
};

// One-shot start of a connector's update threads. A starter that is never called starts nothing.
class StreamStarter {
 public:
  virtual ~StreamStarter() = default;
  virtual StreamHandle start() = 0;
};

struct BrokerConnection {
  AppState initial_state;
  std::shared_ptr<Broker> broker;
  std::unique_ptr<StreamStarter> stream;
  // The connection's outbound queue when its requests are paced (the `pace_requests` setting); null
  // otherwise. The connector shuts it down when the connection ends.
  std::shared_ptr<OutboundPacer> outbound;
};

}  // namespace ostrevan
