/*
 * Connects to TWS or Gateway and hands back a first snapshot of one account together with the
 * broker and the streams that carry on from it. The order matters: a client id is settled, an
 * account is chosen and put to the live guard, and only then are order updates, positions, orders,
 * the summary and P&L requested. Each result goes into the snapshot through apply_update. A failed
 * connect, account list or stream start ends the attempt with a config error, while a failed
 * position or order fetch only leaves that part out of the snapshot.
 */
#include "ibkr/connect.hpp"

#include <atomic>

#include "broker/live_account_guard.hpp"
#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "state/app_state.hpp"

namespace ostrevan::ibkr {

namespace {
// Counts calls to connect_ibkr, failed ones included; the further client ids tried within one call
// do not add to it.
std::atomic<std::uint32_t> connection_counter{0};

// TWS's refusal of a client id already connected, as the client reports it: error 326, or on some versions
// the socket closed right after the session start.
constexpr std::string_view client_id_in_use_prefix = "TWS error 326:";
// Searching backwards from position 0 can match only at the very start, so an error that merely
// mentions either text further on is not taken for a refused id.
bool client_id_refused(const std::string& error) {
  return error.rfind(client_id_in_use_prefix, 0) == 0 || error.rfind(tws::session_start_closed_text, 0) == 0;
}
// How many ids after the configured one are tried when TWS refuses it.
constexpr int max_client_id_tries = 9;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6 address]:port".
std::optional<HostPort> split_address(const std::string& address) {
  // For "[::1]:4002" the "]:" is found at 4, which gives host "::1" and port "4002". With nothing
  // after the colon the address is refused.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos || close + 2 >= address.size()) return std::nullopt;
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return std::nullopt;
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

// Matches parts of the error text, case included, and the first match wins. An unknown error gets
// an empty hint, so it can be appended unconditionally.
std::string hint_for(const std::string& error) {
  if (error.find("fill whole buffer") != std::string::npos || error.find("connection reset") != std::string::npos) {
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
           "that TWS is running and API connections are enabled.";
  }
  if (error.find("Connection refused") != std::string::npos || error.find("No connection") != std::string::npos) {
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  }
  return {};
}
}  // namespace

std::uint32_t connection_counter_value() { return connection_counter.load(); }

}  // namespace ostrevan::ibkr

namespace ostrevan {

using namespace ibkr;

BrokerResult<BrokerConnection> connect_ibkr(const Config& config) { return connect_ibkr(config, ConnectOptions{}); }

BrokerResult<BrokerConnection> connect_ibkr(const Config& config, const ConnectOptions& options) {
  const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
  // Every connect of the run uses the configured client id: TWS sends an order's updates only to the client
  // id that placed it, and cancels only from it. Only when TWS says the id is in use are the next ones tried.
  connection_counter.fetch_add(1);
  const auto configured_id = static_cast<std::int32_t>(config.broker.client_id.value_or(2001));
  std::int32_t client_id = configured_id;
  diag_line("ibkr", "connecting to " + address + " with client_id=" + std::to_string(client_id));

  // Captures by reference, so the message names the client id tried last, not the configured one.
  auto fail_connect = [&](const std::string& error) {
    return BrokerError::config("Failed to connect to TWS/Gateway at " + address +
                               " (client_id=" + std::to_string(client_id) + "): " + error + hint_for(error));
  };
  const auto hp = split_address(address);
  if (!hp) return fail_connect("invalid address (expected host:port)");
  std::shared_ptr<OutboundPacer> pacer;
  // With pacing switched off the pacer stays null, and it is passed on to the client and the
  // caller that way.
  auto new_pacer = [&] {
    pacer.reset();
    if (config.safety.pace_requests) {
      pacer = std::make_shared<OutboundPacer>(tws_pace_rule);
      pacer->start();
    }
  };
  new_pacer();
  auto connected = tws::TwsClient::connect(hp->host, hp->port, client_id, options.client, pacer);
  // At most ten ids are tried in all: a configured 2001 can go up to 2010. Any error other than a
  // refused id ends the loop at once.
  for (int tried = 1; !connected && client_id_refused(connected.error().text) && tried <= max_client_id_tries;
       ++tried) {
    diag_line("ibkr", "client_id=" + std::to_string(client_id) + " is in use (" + connected.error().text +
                          "); trying client_id=" + std::to_string(client_id + 1));
    ++client_id;
    new_pacer();  // the refused connection shut its queue down
    connected = tws::TwsClient::connect(hp->host, hp->port, client_id, options.client, pacer);
  }
  if (!connected) return fail_connect(connected.error().text);
  std::shared_ptr<tws::TwsClient> client = std::move(*connected);
  diag_line("ibkr", "connected successfully (server_version=" + std::to_string(client->server_version()) + ")");
  std::string status = "Connected";
  if (client_id != configured_id) {
    status = "Connected with client id " + std::to_string(client_id) + " (" + std::to_string(configured_id) +
             " is in use: its orders do not update here)";
    diag_line("ibkr", "connected with client_id=" + std::to_string(client_id) +
                          " because client_id=" + std::to_string(configured_id) + " is in use");
  }

  auto accounts = client->managed_accounts();
  if (!accounts) return BrokerError::config("Failed to get managed accounts: " + accounts.error().text);
  if (accounts->empty()) return BrokerError::config("No managed accounts returned by TWS");

  // The first managed account stands unless the configured id exactly equals one in the list.
  std::string chosen = accounts->front();
  if (config.account.id) {
    for (const auto& a : *accounts) {
      if (a == *config.account.id) {
        chosen = a;
        break;
      }
    }
  }
  std::vector<Account> available;
  for (const auto& a : *accounts) available.push_back(account_from_code(a));
  AppState state;
  // Has to come before the guard, which reads the current account from the state.
  apply_update(state, update::Accounts{account_from_code(chosen), available});

  if (auto refused = live_guard_refusal(state.current_account, config.account.allow_live)) return *refused;

  // Filled by the open-orders fetch below and then shared with the broker, which so starts out
  // with what the fetch recorded.
  auto owners = std::make_shared<OrderOwners>();
  auto book = std::make_shared<OrderBook>();
  // The order-update stream listens from before the fetches: a status TWS sends while they run (a fill, a
  // cancel) waits for the stream's start instead of being lost between the snapshot and the stream.
  auto order_updates = client->order_updates();
  if (!order_updates) return BrokerError::config("Failed to start order update stream: " + order_updates.error().text);
  // A failure here does not end the connect: the broker gets a status note further down, and the
  // streams start from an empty list.
  auto reports = fetch_position_reports(*client);
  if (reports) {
    if (auto positions = positions_for(*reports, chosen); !positions.empty()) {
      apply_update(state, update::Positions{chosen, std::move(positions)});
    }
  }
  if (auto orders = fetch_open_orders(*client, owners.get(), book.get()); orders) {
    if (auto mine = orders_of_account(std::move(*orders), chosen); !mine.empty()) {
      apply_update(state, update::Orders{chosen, std::move(mine)});
    }
  }
  auto summary = fetch_account_summary_and_currencies(*client, chosen);
  if (!summary.base_currencies.empty()) {
    // The accounts' base currencies as TWS gives them.
    for (auto& a : available) {
      if (auto it = summary.base_currencies.find(a.id); it != summary.base_currencies.end()) a.currency = it->second;
    }
    // The first Accounts update went in before the currencies were known, so a second one carries
    // them, for the current account as well as the list.
    Account current = account_from_code(chosen);
    if (auto it = summary.base_currencies.find(chosen); it != summary.base_currencies.end())
      current.currency = it->second;
    apply_update(state, update::Accounts{current, available});
  }
  if (summary.metrics) {
    apply_update(state, update::AccountMetrics{chosen, *summary.metrics});
  }
  auto pnl = client->pnl(client->next_request_id(), chosen, "");
  if (!pnl) return BrokerError::config("Failed to start P&L stream: " + pnl.error().text);

  // The client is given away here, so everything asked of it directly, such as the two streams and
  // the fetches, must come earlier.
  auto broker = std::make_shared<IbkrBroker>(std::move(client), chosen, owners, book);
  broker->set_base_status(status);
  if (reports) {
    // Takes the contracts of every report, not just those of the chosen account.
    for (const auto& r : *reports) broker->remember_contract(r.contract);
  } else {
    broker->set_status_note(positions_note, positions_not_refreshed_text);
  }
  // Read after the base status and any note are set, so the snapshot's first status line can
  // reflect both.
  state.status = broker->status_text();
  // The reports are moved out here, so this must stay behind the loop that remembers their
  // contracts.
  auto streams = std::make_unique<IbkrStreams>(std::move(*order_updates), std::move(*pnl), broker, options.streams,
                                               reports ? std::move(*reports) : std::vector<tws::PositionMessage>{});
  return BrokerConnection{std::move(state), std::move(broker), std::move(streams), std::move(pacer)};
}

}  // namespace ostrevan
