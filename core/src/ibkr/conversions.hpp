#pragma once
// What TWS reports, turned into the shared trading records. Pure; any thread.

#include <cstdint>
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

// `Position` for a position report (size signed; cost = |size| x average cost).
Position position_from_report(const tws::PositionMessage& report);

// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT", others as sent.
std::string map_order_type(const std::string& code);
// "GTC", "IOC", "GTD"; everything else (DAY, OPG, FOK, DTC, AUC ...) "DAY".
std::string map_tif(const std::string& tif);
// The status word of a TWS status text (PendingCancel -> PENDINGCANCEL, Inactive -> REJECTED ...).
std::string map_order_status(const std::string& status);
// "Stock", "Option" ... or Other("XYZ").
std::string security_type_name(const std::string& code);

// The text an order is known by (`orderId` and `orderChainId`). TWS order ids are unique only per API client
// and are 0 for every order entered by hand in TWS (negative once bound by client 0), so such orders are
// keyed by their TWS-wide permId instead: "perm-<permId>". Positive ids keep their decimal text.
std::string order_key(std::int32_t order_id, std::int64_t perm_id);
inline constexpr std::string_view perm_key_prefix = "perm-";

// `Order` for an open order and, when one is known, the latest status of the same order.
Order convert_open_order(const tws::OpenOrderMessage& open, const tws::OrderStatusMessage* status);

// The summary tags of one account to `AccountMetrics` (nothing when no tag of the account parsed as a
// number). A tag that arrives once per currency (the $LEDGER:ALL rows) is taken in the account's base
// currency: the row marked BASE, else the USD row, else the last row; among rows of one currency the last
// wins.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                   const std::string& account);

// The thirty tags asked for, joined with ",".
const std::string& summary_tags();

SymbolMatch symbol_match_from(const tws::ContractDescription& d);
Instrument instrument_from_details(const tws::ContractDetailsMessage& d);

// Reads a decimal number text ("100000.00", "-1", "1e3"); nothing for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace ostrevan::ibkr
