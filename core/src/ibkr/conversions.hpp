#pragma once
// What TWS reports, turned into the shared trading records. Pure; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.hpp"
#include "ibkr/tws/messages.hpp"
#include "model/records.hpp"

namespace ostrevan::ibkr {

// `Account` for a TWS account code: paper money when the code begins with the capital letters DU.
Account account_from_code(const std::string& code);

// `Position` for a position report (size signed; cost = |size| x average cost), keyed by its contract: two
// contracts of one symbol (a stock and its option) are two positions, told apart by local symbol, security
// type and currency.
Position position_from_report(const tws::PositionMessage& report);

// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT", others as sent.
std::string map_order_type(const std::string& code);
// "GTC", "IOC", "GTD"; everything else (DAY, OPG, FOK, DTC, AUC ...) "DAY".
std::string map_tif(const std::string& tif);
// The status word of a TWS status text (PendingCancel -> PENDINGCANCEL, Inactive -> REJECTED ...).
std::string map_order_status(const std::string& status);
// "Stock", "Option" ... or Other("XYZ").
std::string security_type_name(const std::string& code);

// The key an order is known by (`orderChainId`, and what a cancel names). TWS order ids are unique only per
// API client and are 0 for every order entered by hand in TWS (negative once bound by client 0), so the key
// carries the client id: "<clientId>:<orderId>"; orders with id 0 (or negative: bound by client 0) are keyed
// by their TWS-wide permId: "perm-<permId>". `orderId` keeps the id the trader knows (the TWS order id; the perm key for id 0).
std::string order_key(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id);
std::string visible_order_id(std::int32_t order_id, std::int64_t perm_id);
inline constexpr std::string_view perm_key_prefix = "perm-";

// `Order` for an open order and, when one is known, the latest status of the same order.
Order convert_open_order(const tws::OpenOrderMessage& open, const tws::OrderStatusMessage* status);

// The orders of `account` (an order without an account counts as any account's), in their order.
std::vector<Order> orders_of_account(std::vector<Order> orders, const std::string& account);

// Whether TWS status text `status` ends an order (Filled, Cancelled, ApiCancelled, Inactive).
bool is_terminal_status(const std::string& status);
// The status to keep when `next` arrives for an order whose last status was `prev`: TWS repeats statuses and
// may send an older one late, so a status never takes an order back from an end (Filled, Cancelled,
// Inactive) to working, and the filled quantity never shrinks.
tws::OrderStatusMessage merged_status(const tws::OrderStatusMessage& prev, const tws::OrderStatusMessage& next);

// The summary tags of one account to `AccountMetrics` (nothing when no tag of the account parsed as a
// number). A tag that arrives once per currency (the $LEDGER:ALL rows) is taken in the account's base
// currency: the row marked BASE, else the USD row, else the last row; among rows of one currency the last
// wins.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                   const std::string& account);

// Each account's base currency: the currency of its NetLiquidation row (TWS gives an account's own figures in
// its base currency; the ledger's per-currency rows are not looked at).
std::map<std::string, std::string> base_currencies(const std::vector<tws::AccountSummaryRow>& rows);

// The thirty tags asked for, joined with ",".
const std::string& summary_tags();

SymbolMatch symbol_match_from(const tws::ContractDescription& d);
// The quantity step an order for the contract must keep: the size increment its details give (else the minimum
// size), never below one unit except for currencies and crypto (the API places no fractional stock, option or
// future order); one unit where the details give nothing. Nothing only for a currency or crypto without rules.
std::optional<double> order_size_step(const tws::ContractDetailsMessage& d);
// `Instrument` from contract details: id = conId, the long name as description, the minimum tick as price
// increment, order_size_step as quantity increment, the multiplier, the trading hours joined by "; ".
Instrument instrument_from_details(const tws::ContractDetailsMessage& d);

// Reads a decimal number text ("100000.00", "-1", "1e3"); nothing for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace ostrevan::ibkr
