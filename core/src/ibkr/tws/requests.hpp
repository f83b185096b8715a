#pragma once
// Building the frames the client sends (server version 176 layouts), each a complete frame with its length
// prefix. Text fields are checked: anything but printable ASCII is refused with a TwsError before a byte
// is sent. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"
#include "model/order_ticket.hpp"

namespace ostrevan::ibkr::tws {

// The versions this client speaks: one message layout (176), no protobuf (which begins at 201).
inline constexpr std::int32_t min_client_version = 100;
inline constexpr std::int32_t max_client_version = 176;
inline constexpr std::int32_t required_server_version = 176;

// Request ids start here, far above any order id, so an error's id never names both an order and a request.
inline constexpr std::int32_t first_request_id = 1'000'000'000;

// "API\0" followed by the framed version range "v100..176".
std::string encode_handshake();

TwsResult<std::string> encode_start_api(std::int32_t client_id);
TwsResult<std::string> encode_req_managed_accounts();
TwsResult<std::string> encode_req_ids();
TwsResult<std::string> encode_req_positions();
TwsResult<std::string> encode_cancel_positions();
TwsResult<std::string> encode_req_all_open_orders();
TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags);
TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id);
TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code);
TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id);
TwsResult<std::string> encode_req_current_time();

// A stock routed by SMART in US dollars, resolved by TWS from its symbol.
struct StockContract {
  std::string symbol;
  std::string exchange = "SMART";
  std::string currency = "USD";
};

// A ticket in TWS's words: the action "BUY" or "SELL", the order type "MKT" or "LMT", the time in force "DAY",
// "GTC" or "IOC"; the limit price of a LIMIT ticket (a MARKET one sends none).
std::string_view tws_action(OrderSide side) noexcept;
std::string_view tws_order_type(OrderType type) noexcept;
std::string_view tws_time_in_force(TimeInForce tif) noexcept;
std::optional<double> tws_limit_price(const OrderTicket& order) noexcept;

// The contract of a stock as TWS resolves it from its symbol: conId 0, STK, SMART, USD.
Contract contract_of(const StockContract& stock);

// An order for any contract: a stock by symbol, or the very contract TWS knows by its conId (secType,
// expiry, strike, right, multiplier, exchange and currency as given; a strike of 0 is sent unset). The ticket
// gives the action, quantity, order type, limit price and time in force, `account` the account; every other
// attribute keeps its default, and `transmit` is always 1.
TwsResult<std::string> encode_place_order(std::int32_t order_id, const Contract& contract, const OrderTicket& order,
                                          std::string_view account);
TwsResult<std::string> encode_place_order(std::int32_t order_id, const StockContract& contract,
                                          const OrderTicket& order, std::string_view account);
TwsResult<std::string> encode_cancel_order(std::int32_t order_id);
TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern);
TwsResult<std::string> encode_req_contract_details(std::int32_t req_id, const StockContract& contract);
// Contract details of the contract with this conId (nothing else given: TWS resolves it by the id).
TwsResult<std::string> encode_req_contract_details_by_id(std::int32_t req_id, std::int32_t con_id);
TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const StockContract& contract);
// Market data of the very contract TWS knows by its conId (secType, expiry, strike, right, multiplier, exchange,
// currency, local symbol and trading class as given; a strike of 0 is sent unset).
TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& contract);
TwsResult<std::string> encode_cancel_mkt_data(std::int32_t req_id);
TwsResult<std::string> encode_req_market_data_type(std::int32_t type);

}  // namespace ostrevan::ibkr::tws
