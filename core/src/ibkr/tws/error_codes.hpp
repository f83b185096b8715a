#pragma once
// Which ERR_MSG codes are notices (the request or order goes on) and which end the request they name.

#include <cstdint>

#include "ibkr/tws/messages.hpp"

namespace ostrevan::ibkr::tws {

// Codes after which the request or order goes on: the farm connection notices (2104, 2106, 2158 ...) and
// every warning 2100-2199, the connectivity messages 1100-1102, order warnings that leave the order alive
// (399, 404 shares held for a locate, 434, 10311, 2109, 2137), the delayed-data and partial-entitlement
// notices (10167, 10090, 10091), and the warnings 165, 492 and 10349 (TIF set to DAY by a preset).
bool is_notice(std::int32_t code);
// The same for a whole message: also every message TWS words as a warning (its text holds "Warning:", as in
// "Order Message: ... Warning: your order will not be placed at the exchange until ..."), and one without a
// code (0), which TWS sends for information. Public TWS clients class these as warnings too.
bool is_notice(const ErrorMessage& e);

// Codes that name an order TWS may still work or may have refused, as their texts tell: 321 and 322 (a
// request TWS could not validate or process: read-only mode, an attribute refused, or a warning about the
// order), 329 (an order change refused, or a warning) and 399 (an order message: a warning or part of a
// rejection). For an order they are notices only while it lives: a live status makes them notices beside the
// order; a refusal status, or no status at all, makes them the refusal. A text worded as a warning is a notice.
bool is_order_notice_if_alive(std::int32_t code);

// Codes refusing a cancel or change of an order, which leaves the order as it was (working, cancelled,
// filled): 104, 135, 136, 161, 10147, 10148.
bool is_action_refusal(std::int32_t code);

// Connectivity between TWS and IB's servers: lost (1100), restored with data lost (1101) or kept (1102);
// 2110 TWS's own link to the server broken (restored with 1102 or 2104 ...).
inline constexpr std::int32_t connectivity_lost_code = 1100;
inline constexpr std::int32_t connectivity_restored_data_lost_code = 1101;
inline constexpr std::int32_t connectivity_restored_code = 1102;
inline constexpr std::int32_t server_link_broken_code = 2110;

// Codes that end the session itself: client id in use, socket port changed.
bool is_fatal_for_session(std::int32_t code);

// Cancel confirmation (sent with the order id after a cancel).
inline constexpr std::int32_t order_cancelled_code = 202;

}  // namespace ostrevan::ibkr::tws
