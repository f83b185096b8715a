#pragma once
// Which ERR_MSG codes are notices (the request or order goes on) and which end the request they name.

#include <cstdint>

namespace ostrevan::ibkr::tws {

// Farm connection notices (2104, 2106, 2158 ...), warnings 2100-2169, the connectivity messages
// 1100-1102, order warnings (399, 10311, 2109, 2137), the delayed-data and partial-entitlement notices
// (10167, 10090, 10091).
bool is_notice(std::int32_t code);

// Codes that end the session itself: client id in use, socket port changed.
bool is_fatal_for_session(std::int32_t code);

// Cancel confirmation (sent with the order id after a cancel).
inline constexpr std::int32_t order_cancelled_code = 202;

}  // namespace ostrevan::ibkr::tws
