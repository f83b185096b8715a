#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr::tws {

bool is_notice(std::int32_t code) {
  if (code >= 2100 && code <= 2199) return true;
  switch (code) {
    case 1100:
    case 1101:
    case 1102:
    case 399:
    case 404:
    case 434:
    case 10311:
    case 10167:
    case 10090:
    case 10091:
    // Warnings public TWS clients pass over with the order left working: 165 (a data-service message), 492
    // (an order warning), 10349 (time in force set to DAY by the order preset).
    case 165:
    case 492:
    case 10349: return true;
    default: return false;
  }
}

bool is_notice(const ErrorMessage& e) {
  return e.code == 0 || is_notice(e.code) || e.text.find("Warning:") != std::string::npos;
}

bool is_order_notice_if_alive(std::int32_t code) {
  switch (code) {
    case 321:
    case 322:
    case 329:
    case 399: return true;
    default: return false;
  }
}

bool is_action_refusal(std::int32_t code) {
  switch (code) {
    case 104:    // a filled order cannot be changed
    case 135:    // no such order to change or cancel
    case 136:    // the order cannot be cancelled
    case 161:    // cancel refused in the order's current state
    case 10147:  // the order to cancel was not found
    case 10148:  // the order cannot be cancelled in its current state (already pending cancel, finished)
      return true;
    default: return false;
  }
}

bool is_fatal_for_session(std::int32_t code) { return code == 326 || code == 1300; }

}  // namespace ostrevan::ibkr::tws
